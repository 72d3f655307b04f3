// The hot paths of the agent's download state database, each beside the plain SQLite work it
// cannot avoid, in the same run on the same kind of file (WAL, synchronous FULL): the enqueue of a
// download (checks, two canonical documents and their digests, one immediate transaction) against
// a raw insert of the same row bytes; a record replacement (the row read back and checked, the new
// record encoded with its digest, a generation-guarded update) against a raw update of the same
// bytes; and the listing of 1,000 stored downloads with every document checked against a raw
// select of the same rows, and the in-memory list document of the agent against a copy of its
// records. The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace {

namespace repo = vellox_razod_agent::repository;
namespace st = vellox_razod_agent::state;

// One fixed time for created_at in all rows, so the raw select's ORDER BY created_at, id falls
// through to the id.
constexpr char CREATED[] = "2026-12-28T05:43:13.120Z";

// Formats n as 32 hex digits with leading zeros, so 255 becomes thirty zeros followed by ff. The
// fixed width makes text order equal numeric order, and the buffer holds 33 bytes for the closing
// null.
std::string download_id(std::uint64_t n) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032llx", static_cast<unsigned long long>(n));
  return digits;
}

// Only the repository name depends on n, so two numbers give two different commands, while the
// same number rebuilds an equal one. The benchmarks rely on this when they call it again instead
// of keeping the first result.
st::PullCommand command(std::uint64_t n) {
  return st::PullCommand::huggingface("owner/model-" + std::to_string(n), "main", st::Mode::Auto,
                                      st::Target::Cache);
}

// Copies the text into a byte vector, so the raw statements bind documents as bytes and not as
// strings. The raw benchmarks pay for this copy inside the timed part.
base::Bytes blob(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

// A database with the agent's schema and settings, opened raw.
struct RawDatabase {
  // Declared before the connection because members are built in this order and the initializer
  // below already needs the path. Destruction runs in reverse, so the connection closes before its
  // directory goes away.
  base::testing::TempDir dir;
  base::sqlite::Connection connection;
  RawDatabase()
      : connection([this] {
          // Called for its effect on the file: it creates the download_state table that the raw
          // statements use. The returned repository is dropped at once, before the raw connection
          // opens.
          repo::SqliteStateRepository::open_selected(dir.path() / "agent-state.db", std::nullopt);
          // With implicit transactions off, the benchmarks issue BEGIN IMMEDIATE and COMMIT
          // themselves.
          base::sqlite::Connection c = base::sqlite::Connection::open(
              dir.path() / "agent-state.db", {.implicit_transactions = false});
          // SQLite keeps foreign_keys and synchronous per connection, so what the repository had
          // set does not carry over and must be set again. Without FULL the raw side would skip
          // syncs at commit, and the ratios would compare different guarantees.
          c.execute_statements(
              "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; PRAGMA journal_mode=WAL;");
          return c;
        }()) {}
};

// The baseline of RepositoryInsert. Google Benchmark may call the function several times while it
// looks for an iteration count; each call gets a new database, so n can start again from zero
// without meeting an existing id or key.
void RawInsertDownload(benchmark::State& state) {
  RawDatabase db;
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    // The record and both encoded documents are made with the clock stopped, which leaves the
    // transaction and the binding of its values as the measured work.
    state.PauseTiming();
    const st::DownloadRecord record =
        st::DownloadRecord::queued(command(n), download_id(n), CREATED);
    const repo::EncodedDocument c = repo::encode_document(command(n).to_json());
    const repo::EncodedDocument r = repo::encode_document(record.to_json());
    state.ResumeTiming();
    // IMMEDIATE takes the write lock at the start of the transaction, not at the first write.
    db.connection.execute_statements("BEGIN IMMEDIATE");
    // Seven values fill nine columns: the generation is the literal 0, and ?7 is used for both
    // created_at and updated_at, which are equal for a new row.
    db.connection.execute(
        "INSERT INTO download_state (id, idempotency_key, command_json, command_sha256, "
        "record_json, record_sha256, generation, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?7)",
        {record.id, "key-" + std::to_string(n), blob(c.bytes), c.sha256, blob(r.bytes), r.sha256,
         record.created_at});
    db.connection.execute_statements("COMMIT");
  }
}

// Here the command and the record are built inside the timed loop, and insert does its own
// encoding, so the ratio to RawInsertDownload covers this work as well as the write.
void RepositoryInsert(benchmark::State& state) {
  base::testing::TempDir dir;
  repo::SqliteStateRepository repository =
      repo::SqliteStateRepository::open_selected(dir.path() / "agent-state.db", std::nullopt);
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    const st::PullCommand pull = command(n);
    repository.insert("key-" + std::to_string(n), pull,
                      st::DownloadRecord::queued(pull, download_id(n), CREATED));
  }
}

// Takes the record by value and changes the copy, so callers can derive each new state from the
// same queued record. Zero gives the queued state without a start time; both callers begin at 1
// and so always get the resolving state.
st::DownloadRecord progressed(st::DownloadRecord record, std::uint64_t n) {
  record.status = n == 0 ? st::DownloadStatus::Queued : st::DownloadStatus::Resolving;
  record.stage = std::string(st::json_text(record.status));
  // The milliseconds run from 100 to 999, so they keep three digits and the document keeps its
  // length: n = 1 gives .101, n = 899 gives .999 and n = 900 wraps to .100. Neighbouring values of
  // n differ, so each update writes a changed record.
  if (n > 0) record.started_at = "2026-12-28T05:43:14." + std::to_string(100 + n % 900) + "Z";
  return record;
}

void RawUpdateRecord(benchmark::State& state) {
  RawDatabase db;
  const st::DownloadRecord record = st::DownloadRecord::queued(command(1), download_id(1), CREATED);
  const repo::EncodedDocument c = repo::encode_document(command(1).to_json());
  const repo::EncodedDocument r = repo::encode_document(record.to_json());
  db.connection.execute(
      "INSERT INTO download_state (id, idempotency_key, command_json, command_sha256, "
      "record_json, record_sha256, generation, created_at, updated_at) "
      "VALUES (?1, 'key', ?2, ?3, ?4, ?5, 0, ?6, ?6)",
      {record.id, blob(c.bytes), c.sha256, blob(r.bytes), r.sha256, record.created_at});
  // Mirrors the generation stored in the row. The first pass writes 1 where 0 is stored, the next
  // writes 2 where 1 is stored. It must advance once per update, or the WHERE clause would match
  // no row and the loop would time an update that changes nothing.
  std::int64_t generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const repo::EncodedDocument next =
        repo::encode_document(progressed(record, generation + 1).to_json());
    state.ResumeTiming();
    db.connection.execute_statements("BEGIN IMMEDIATE");
    db.connection.execute(
        "UPDATE download_state SET record_json = ?1, record_sha256 = ?2, generation = ?3, "
        "updated_at = ?4 WHERE id = ?5 AND generation = ?6",
        {blob(next.bytes), next.sha256, generation + 1, CREATED, record.id, generation});
    db.connection.execute_statements("COMMIT");
    ++generation;
  }
}

// The row is inserted before the loop, so only replace and the small cost of progressed are timed.
// Unlike the raw update, the caller passes no generation.
void RepositoryReplace(benchmark::State& state) {
  base::testing::TempDir dir;
  repo::SqliteStateRepository repository =
      repo::SqliteStateRepository::open_selected(dir.path() / "agent-state.db", std::nullopt);
  const st::DownloadRecord record = st::DownloadRecord::queued(command(1), download_id(1), CREATED);
  repository.insert("key", command(1), record);
  std::uint64_t n = 0;
  for (auto _ : state) repository.replace(progressed(record, ++n), std::nullopt);
}

// 1,000 queued downloads written in one transaction.
void fill(const std::filesystem::path& path) {
  // Creates the schema and drops the repository; the rows then go in through a plain connection.
  repo::SqliteStateRepository::open_selected(path, std::nullopt);
  base::sqlite::Connection c = base::sqlite::Connection::open(path);
  // A single transaction means one commit for all rows, where a commit per row would make the
  // setup much slower.
  c.execute_statements("BEGIN");
  for (std::uint64_t n = 1; n <= st::MAX_DOWNLOADS; ++n) {
    const st::DownloadRecord record =
        st::DownloadRecord::queued(command(n), download_id(n), CREATED);
    const repo::EncodedDocument cmd = repo::encode_document(command(n).to_json());
    const repo::EncodedDocument rec = repo::encode_document(record.to_json());
    c.execute(
        "INSERT INTO download_state (id, idempotency_key, command_json, command_sha256, "
        "record_json, record_sha256, generation, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?7)",
        {record.id, "key-" + std::to_string(n), blob(cmd.bytes), cmd.sha256, blob(rec.bytes),
         rec.sha256, record.created_at});
  }
  // Needed before the connection closes, because SQLite rolls back an open transaction and the
  // listing benchmarks would then find an empty table.
  c.commit();
}

void RawSelectThousand(benchmark::State& state) {
  base::testing::TempDir dir;
  fill(dir.path() / "agent-state.db");
  base::sqlite::Connection c = base::sqlite::Connection::open(dir.path() / "agent-state.db");
  for (auto _ : state) {
    // Names the document and digest columns explicitly, so their bytes are really read out of the
    // file. The result is built and freed in each iteration.
    const auto rows = c.query(
        "SELECT idempotency_key, command_json, command_sha256, record_json, record_sha256, "
        "resolution_json, resolution_sha256, transport_plan_json, transport_plan_sha256, "
        "origin_plan_json, origin_plan_sha256, signed_resolution_json, signed_resolution_sha256, "
        "active_closure, generation FROM download_state ORDER BY created_at, id");
    benchmark::DoNotOptimize(rows.size());
  }
}

void RepositoryListThousand(benchmark::State& state) {
  base::testing::TempDir dir;
  fill(dir.path() / "agent-state.db");
  repo::SqliteStateRepository repository =
      repo::SqliteStateRepository::open_selected(dir.path() / "agent-state.db", std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(repository.list().size());
}

// The in-memory list document against a plain copy of the same records.
void CopyThousandRecords(benchmark::State& state) {
  std::vector<st::DownloadRecord> records;
  for (std::uint64_t n = 1; n <= st::MAX_DOWNLOADS; ++n) {
    records.push_back(st::DownloadRecord::queued(command(n), download_id(n), CREATED));
  }
  for (auto _ : state) {
    // Copies each record with its strings. Handing the data pointer to DoNotOptimize keeps the
    // compiler from dropping the otherwise unused copy.
    std::vector<st::DownloadRecord> copy = records;
    benchmark::DoNotOptimize(copy.data());
  }
}

void AgentDownloadsThousand(benchmark::State& state) {
  base::testing::TempDir dir;
  fill(dir.path() / "agent-state.db");
  // The agent is built over the filled database before the loop, so opening the file and
  // constructing the agent stay out of the measured time.
  st::Agent agent = st::Agent::with_repository(
      st::testing::test_resolver(), std::make_unique<st::SystemIds>(0),
      st::PRODUCT_CACHE_LIMIT_BYTES, st::Mode::Auto,
      repo::SqliteStateRepository::open_selected(dir.path() / "agent-state.db", std::nullopt));
  for (auto _ : state) benchmark::DoNotOptimize(agent.downloads().downloads.size());
}

// Both benchmarks of a pair must keep the same unit. RatioReporter divides times that are already
// converted to it, so milliseconds over microseconds would be wrong by a factor of 1,000.
BENCHMARK(RawInsertDownload)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(2.0));
BENCHMARK(RepositoryInsert)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(2.0));
BENCHMARK(RawUpdateRecord)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(2.0));
BENCHMARK(RepositoryReplace)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(2.0));
BENCHMARK(RawSelectThousand)->Unit(benchmark::kMillisecond);
BENCHMARK(RepositoryListThousand)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyThousandRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(AgentDownloadsThousand)->Unit(benchmark::kMicrosecond);

// Keeps every run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The function name leaves out suffixes such as the minimum time, so it matches the plain
    // names looked up in Finalize. A later run with the same name replaces the earlier time.
    for (const Run& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [measured, baseline] :
         std::map<std::string, std::string>{{"RepositoryInsert", "RawInsertDownload"},
                                            {"RepositoryReplace", "RawUpdateRecord"},
                                            {"RepositoryListThousand", "RawSelectThousand"},
                                            {"AgentDownloadsThousand", "CopyThousandRecords"}}) {
      const auto m = times_.find(measured), b = times_.find(baseline);
      // A filter on the command line can leave out one half of a pair; that pair is then skipped,
      // as is one whose baseline time is zero.
      if (m == times_.end() || b == times_.end() || b->second == 0) continue;
      // Above 1 means slower than the baseline: 300 against 200 prints 1.50 x.
      std::printf("%-26s %8.2f x %s\n", measured.c_str(), m->second / b->second, baseline.c_str());
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Written out instead of BENCHMARK_MAIN because the reporter has to be passed in.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
