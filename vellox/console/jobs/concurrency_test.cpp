/*
 * Stress tests the job queue with concurrent callers, then checks the stored rows and event log
 * against what those callers did. One test runs the same enqueue, cancel and claim routine in
 * forked processes and in threads over one database, gathers the claimed ids through files and
 * vectors, and compares them with job, event and receipt counts. The other lets pause, resume and
 * acknowledge calls race on one claimed job, then replays its events to see that they form a valid
 * sequence ending in the stored state.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "vellox/console/testing/jobs_test_support.hpp"

namespace vellox::console::jobs::testing {
namespace {

constexpr int JOBS_PER_PRODUCER = 40;
constexpr int SHARED_KEYS = 10;

// Enqueues its own jobs and a share of keys every producer uses, cancels some, and claims and
// completes whatever waits. Returns the ids it claimed.
std::vector<std::string> produce_and_work(const database::Database& db, const std::string& name) {
  JobRepository repo(db);
  std::vector<std::string> claimed;
  auto work_one = [&] {
    std::optional<Json> job = repo.claim_next();
    if (!job) return false;
    const std::string id = job->find("id")->as_string();
    claimed.push_back(id);
    repo.advance(id, "verifying", 10);
    repo.complete(id, Json(JsonObject{{"by", name}}), {.progress_bytes = 10});
    return true;
  };
  for (int i = 0; i < JOBS_PER_PRODUCER; ++i) {
    EnqueueRequest own = make_request("verify", "a", name + "-" + std::to_string(i));
    const std::string id = repo.enqueue(own).job.find("id")->as_string();
    // Six producers ask for shared-0 to shared-9 a total of 240 times, yet the test expects these
    // keys to add only ten jobs.
    EnqueueRequest shared =
        make_request("verify", "a", "shared-" + std::to_string(i % SHARED_KEYS));
    shared.parameters = JsonObject{{"n", i % SHARED_KEYS}};
    repo.enqueue(shared);
    // Cancels eight of the producer's 40 own jobs. Another producer may already have claimed the
    // job, so both outcomes of the race occur.
    if (i % 5 == 0) repo.request_cancel(id);
    work_one();
  }
  // Each producer drains the queue after its own last enqueue, so no job is left waiting once all
  // have returned, even if one of them saw an empty queue early.
  while (work_one()) {
  }
  return claimed;
}

TEST_F(JobsTest, ThreadsAndProcessesShareOneQueue) {
  constexpr int PROCESSES = 3;
  constexpr int THREADS = 3;
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    // Forks before this test starts its threads: a child gets only the calling thread and could
    // inherit a lock that another thread held.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through files and its exit status, since a test failure recorded in its
    // own memory would not reach the parent. Ending with _exit leaves the fixture's teardown to
    // the parent.
    if (pid == 0) {
      int status = 0;
      try {
        const std::string name = "process" + std::to_string(p);
        std::vector<std::string> claimed = produce_and_work(db, name);
        std::ofstream out(dir / (name + ".claimed"));
        for (const std::string& id : claimed) out << id << "\n";
        // A buffered write may fail only when it is flushed, so the stream is closed before its
        // state is tested.
        out.close();
        if (!out) status = 2;
      } catch (const std::exception& e) {
        std::ofstream(dir / ("process" + std::to_string(p) + ".error")) << e.what();
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  // Sized before the threads start, so each thread writes its own element and needs no lock.
  std::vector<std::vector<std::string>> thread_claims(THREADS);
  std::vector<std::string> thread_errors(THREADS);
  {
    // The jthread destructors join at the end of this block, so the results are complete when read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        try {
          thread_claims[t] = produce_and_work(db, "thread" + std::to_string(t));
        } catch (const std::exception& e) {
          thread_errors[t] = e.what();
        }
      });
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (const std::string& error : thread_errors) EXPECT_EQ(error, "");
  for (int p = 0; p < PROCESSES; ++p) {
    std::ifstream error(dir / ("process" + std::to_string(p) + ".error"));
    if (error) ADD_FAILURE() << std::string(std::istreambuf_iterator<char>(error), {});
  }

  std::vector<std::string> claimed;
  for (const auto& claims : thread_claims)
    claimed.insert(claimed.end(), claims.begin(), claims.end());
  for (int p = 0; p < PROCESSES; ++p) {
    std::ifstream in(dir / ("process" + std::to_string(p) + ".claimed"));
    for (std::string id; std::getline(in, id);) claimed.push_back(id);
  }
  // Each job is claimed once.
  const std::set<std::string> distinct(claimed.begin(), claimed.end());
  EXPECT_EQ(distinct.size(), claimed.size());

  // (3 + 3) * 40 own jobs + 10 shared ones = 250.
  const std::int64_t jobs = (PROCESSES + THREADS) * JOBS_PER_PRODUCER + SHARED_KEYS;
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job"), jobs);
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job WHERE status NOT IN ('completed', "
                  "'cancelled')"),
            0);
  // No event is lost: one enqueue event per job, one claim event per claim, one completion per
  // receipt.
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job_event WHERE event_type = 'status' AND "
                  "data_json LIKE '%\"status\":\"queued\"%'"),
            jobs);
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job_event WHERE event_type = 'status' AND "
                  "data_json LIKE '%\"status\":\"analyzing\"%'"),
            static_cast<std::int64_t>(claimed.size()));
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job WHERE status = 'completed'"),
            static_cast<std::int64_t>(claimed.size()));
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM receipt"),
            static_cast<std::int64_t>(claimed.size()));
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job_event WHERE event_type = 'completed'"),
            static_cast<std::int64_t>(claimed.size()));
  // A cancelled job must never have been claimed, because these workers complete what they claim
  // even if a cancel was requested meanwhile.
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job WHERE status = 'cancelled' AND attempts > 0"),
            0);
}

TEST_F(JobsTest, ConcurrentPauseControlsNeverLogAStalePause) {
  const std::string id = enqueue("local_models_reclaim", "k");
  repo.claim_next();
  {
    std::vector<std::jthread> threads;
    std::vector<std::function<void()>> roles = {
        [&] { repo.request_pause(id); }, [&] { repo.resume(id); },
        [&] { repo.acknowledge_pause(id); }, [&] { repo.acknowledge_pause(id); }};
    for (const auto& role : roles) {
      // The role is copied because the vector of roles is destroyed before the threads are joined.
      threads.emplace_back([&, role] {
        JobRepository own(db);
        for (int i = 0; i < 60; ++i) role();
      });
    }
  }
  // Replay the log: a "paused" event only while a pause is requested and not yet acknowledged,
  // a "resumed" only while one is requested.
  bool requested = false, acknowledged = false;
  std::vector<Json> events;
  // Reads the log page by page, passing the last sequence seen, until a page comes back empty.
  for (std::int64_t after = 0;;) {
    std::vector<Json> page = repo.events(id, after);
    if (page.empty()) break;
    after = *page.back().find("sequence")->to_int64();
    events.insert(events.end(), page.begin(), page.end());
  }
  for (const Json& event : events) {
    const std::string type = event.find("event")->as_string();
    if (type == "pause_requested") {
      // A second request without a resume between them would mean that two callers both logged the
      // same change from 0 to 1.
      EXPECT_FALSE(requested);
      requested = true;
      acknowledged = false;
    } else if (type == "paused") {
      EXPECT_TRUE(requested && !acknowledged)
          << "stale pause at " << *event.find("sequence")->to_int64();
      acknowledged = true;
    } else if (type == "resumed") {
      EXPECT_TRUE(requested);
      requested = acknowledged = false;
    }
  }
  // The replayed flags must end up equal to the row, which shows that each logged event matches a
  // stored change.
  const ControlState state = *repo.control_state(id);
  EXPECT_EQ(state.pause_requested, requested);
  EXPECT_EQ(state.paused, requested && acknowledged);
}

}  // namespace
}  // namespace vellox::console::jobs::testing
