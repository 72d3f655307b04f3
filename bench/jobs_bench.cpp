// The job queue at 1k and 100k jobs in the table: per-job cost of enqueue, claim and list. The
// queries follow their indexes, so the cost per job must not grow with the table; the figure that
// matters is the ratio of the two sizes, measured in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "bench/smoke.hpp"
#include "vellox/console/jobs/internal.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace {

using namespace vellox::console;
using Clock = std::chrono::steady_clock;

const int MEASURED = bench::sized(500, 5);  // jobs enqueued and claimed per measurement
const int LISTS = bench::sized(200, 2);     // list calls per measurement

struct Costs {
  double enqueue_us, claim_us, list_us, active_list_us;
};

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A table of `total` jobs, mostly finished, with a tail still waiting, as a long-lived console has.
void fill(const database::Database& db, int total) {
  jobs::detail::in_session(db, jobs::detail::Begin::Immediate, [&](jobs::detail::Conn& conn) {
    for (int i = 0; i < total; ++i) {
      const std::string id = "filler" + std::to_string(i);
      char at[40];
      std::snprintf(at, sizeof at, "2026-%02d-%02dT%02d:%02d:%02d.%06dZ", 1 + i % 12, 1 + i % 28,
                    i % 24, i % 60, (i / 60) % 60, i % 1000000);
      const bool waiting = i % 100 == 0;
      conn.exec(
          "INSERT INTO job (id, workspace_id, idempotency_key, operation, artifact_id, status, "
          "stage, parameters_json, created_at, finished_at) VALUES (?, 'local', ?, 'verify', ?, "
          "?, ?, '{}', ?, ?)",
          {id, id, "artifact" + std::to_string(i % 500), waiting ? "queued" : "completed",
           waiting ? "queued" : "completed", std::string(at),
           waiting ? jobs::detail::SqlValue(nullptr) : jobs::detail::SqlValue(std::string(at))});
      conn.exec(
          "INSERT INTO job_event (job_id, event_type, data_json, created_at) VALUES (?, 'status', "
          "'{}', ?)",
          {id, std::string(at)});
    }
  });
}

Costs measure(const std::filesystem::path& folder, int total) {
  std::filesystem::remove_all(folder);
  const database::Database db(folder / "console.db");
  const jobs::JobRepository repo(db);
  fill(db, total);
  // A running service always has some connection open; without one, every session's close would
  // checkpoint and remove the write-ahead log, which is the file system's cost, not the queue's.
  base::sqlite::Connection keep = db.connect();

  Clock::time_point start = Clock::now();
  for (int i = 0; i < MEASURED; ++i) {
    jobs::EnqueueRequest request;
    request.operation = "verify";
    request.artifact_id = "measured";
    request.idempotency_key = "measured-" + std::to_string(i);
    repo.enqueue(request);
  }
  const double enqueue_us = micros_since(start) / MEASURED;

  start = Clock::now();
  for (int i = 0; i < MEASURED; ++i) {
    if (!repo.claim_next()) throw std::runtime_error("nothing to claim");
  }
  const double claim_us = micros_since(start) / MEASURED;

  jobs::ListOptions options;
  start = Clock::now();
  std::size_t listed = 0;
  for (int i = 0; i < LISTS; ++i) listed += repo.list(options).size();
  const double list_us = micros_since(start) / static_cast<double>(listed);

  options.active_only = true;
  start = Clock::now();
  listed = 0;
  for (int i = 0; i < LISTS; ++i) listed += repo.list(options).size();
  const double active_list_us = micros_since(start) / static_cast<double>(listed);
  keep.close();
  std::filesystem::remove_all(folder);
  return {enqueue_us, claim_us, list_us, active_list_us};
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::temp_directory_path() /
                     ("vellox-jobs-bench-" + std::to_string(::getpid()));
  const Costs small = measure(folder, bench::sized(1000, 10));
  const Costs large = measure(folder, bench::sized(100000, 20));
  std::printf("per-job cost in microseconds    1k jobs   100k jobs   ratio\n");
  const auto line = [](const char* name, double a, double b) {
    std::printf("%-30s %9.1f %11.1f %7.2f\n", name, a, b, b / a);
  };
  line("enqueue", small.enqueue_us, large.enqueue_us);
  line("claim_next", small.claim_us, large.claim_us);
  line("list (50 newest)", small.list_us, large.list_us);
  line("list (active only)", small.active_list_us, large.active_list_us);
  return 0;
}
