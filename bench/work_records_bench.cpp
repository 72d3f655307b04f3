// The agent's two record stores beside the plain SQLite work they cannot avoid, in the same run on
// the same kind of file and with the same settings: an observation appended to the work provenance
// ledger (the request read and checked, the receipt built and written canonically, the chain's tip
// read, three inserts in one immediate transaction with rollback journal and synchronous FULL, and
// the checkpoint beside it) against a raw insert of the same three rows; a smart offload preview
// created (the request written canonically, classified, the decision sealed, one insert under WAL
// and synchronous FULL) against a raw insert of the same row. Then the open of a large ledger
// (--events=N, default 1,000,000) from its checkpoint against an open that verifies the whole
// chain, and that whole verification as the owner's background thread runs it. The ratios are
// printed after the table, with the load average.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/machine_figures.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/documents/smart_offload/testing/requests.hpp"
#include "vellox-razod-agent/src/documents/work_provenance/testing/observations.hpp"
#include "vellox-razod-agent/src/stores/smart_offload_store/smart_offload_store.hpp"
#include "vellox-razod-agent/src/stores/work_provenance/work_provenance_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace so = vellox_razod_agent::smart_offload;
namespace sh = vellox_razod_agent::store_health;
namespace wp = vellox_razod_agent::work_provenance;
using base::sqlite::Connection;
using Clock = std::chrono::steady_clock;

// A fixed time, so the receipts and requests built from it don't depend on when the benchmark
// runs.
constexpr std::uint64_t NOW = 1700000000;

// Uses the same artifact name as rows_for, so the store and the raw insert are given the same
// observation for the same `n`.
std::string body_of(std::uint64_t n) {
  return wp::testing::body_of(wp::testing::archive_observation("artifact-" + std::to_string(n)));
}

// The three rows the ledger writes for observation `n` after the event `previous`.
struct LedgerRows {
  // Ties the rows together: the event and the observation both carry it.
  std::string receipt_id;
  // This event's hash, which the caller passes as `previous` when it builds the next rows.
  std::string event;
  // SHA-256 of `body`, stored as the event's payload hash and as the idempotency row's request
  // hash.
  std::string digest;
  std::string body;
  std::string receipt;
  wp::WorkObservationRequest request;
};
// The steps depend on each other: the body gives the digest, the digest and contributor give the
// receipt id, these and `previous` give the event hash, and the receipt records them all. Rows
// must therefore be built in sequence order. For the first event `previous` is empty and the
// receipt gets nullopt. std::get throws if the receipt can't be written canonically.
LedgerRows rows_for(std::uint64_t n, const std::string& contributor, const std::string& previous) {
  LedgerRows rows;
  rows.request = wp::testing::archive_observation("artifact-" + std::to_string(n));
  rows.body = wp::testing::body_of(rows.request);
  rows.digest = base::sha256_hex(base::as_bytes(rows.body));
  rows.receipt_id = wp::receipt_id(contributor, rows.digest);
  rows.event = wp::event_sha256(previous, n, "observation", rows.receipt_id, rows.digest);
  rows.receipt = std::get<std::string>(wp::canonical_document(wp::observation_receipt(
      rows.request, contributor, rows.receipt_id, n,
      previous.empty() ? std::nullopt : std::optional<std::string>(previous), rows.event, NOW)));
  return rows;
}

// Opens no transaction of its own; the caller decides how many rows share a commit.
// RawInsertObservation commits after each observation, measure_open once for the whole ledger.
void insert_rows(Connection& db, std::uint64_t n, const std::string& contributor,
                 const std::string& previous, const LedgerRows& rows) {
  db.execute(
      "INSERT INTO work_provenance_event(sequence,event_kind,receipt_id,previous_event_sha256,"
      "event_sha256,payload_sha256,receipt_json) VALUES(?1,?2,?3,?4,?5,?6,?7)",
      {static_cast<std::int64_t>(n), "observation", rows.receipt_id,
       previous.empty() ? base::sqlite::Value() : base::sqlite::Value(previous), rows.event,
       rows.digest, base::to_bytes(rows.receipt)});
  db.execute(
      "INSERT INTO work_provenance_observation(receipt_id,contributor_subject_sha256,"
      "product_family,profile_namespace,work_class,subject_sha256,artifact_sha256,"
      "artifact_bytes,evidence_kind,evidence_receipt_id,request_json) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      {rows.receipt_id, contributor, "quarn", rows.request.profile_namespace,
       rows.request.work_class, rows.request.subject_sha256, rows.request.artifact_sha256,
       static_cast<std::int64_t>(rows.request.artifact_bytes), rows.request.evidence_kind,
       rows.request.evidence_receipt_id, base::to_bytes(rows.body)});
  // The key has the same form as the one LedgerAppend passes to the store, so both benchmarks
  // write keys of equal length and order.
  db.execute(
      "INSERT INTO work_provenance_idempotency(operation,idempotency_key,request_sha256,"
      "receipt_json) VALUES(?1,?2,?3,?4)",
      {"observation", "observation-key-" + std::to_string(n), rows.digest,
       base::to_bytes(rows.receipt)});
}

// A ledger made by the store, then written to through a raw connection with its settings.
struct RawLedger {
  // Declaration order matters: the initializer of `db` uses `dir` and assigns `contributor`, so
  // both must be constructed before it. On destruction the connection goes first and the directory
  // last.
  base::testing::TempDir dir;
  std::string contributor;
  Connection db;
  RawLedger()
      : db([this] {
          (void)wp::WorkProvenanceStore::open(dir.path() / "work-provenance");
          Connection c =
              Connection::open(dir.path() / "work-provenance" / "work-provenance.sqlite3",
                               {.busy_timeout_ms = 5000, .implicit_transactions = false});
          // SQLite keeps synchronous, foreign_keys and temp_store per connection, so what the
          // store set on its own connection doesn't carry over to this one. Without them the raw
          // inserts would run under other durability rules and the ratio would compare unlike
          // work.
          c.execute_statements(
              "PRAGMA journal_mode=DELETE;PRAGMA journal_size_limit=0;PRAGMA synchronous=FULL;"
              "PRAGMA foreign_keys=ON;PRAGMA temp_store=MEMORY;");
          // Taken from the identity row already in the ledger, since the receipt ids are derived
          // from it.
          contributor =
              c.query_one("SELECT contributor_subject_sha256 FROM work_provenance_identity")
                  ->
                  operator[](0)
                  .text();
          return c;
        }()) {}
};

// Google Benchmark may call this function several times while it settles on an iteration count;
// each call starts a new ledger at event 1.
void RawInsertObservation(benchmark::State& state) {
  RawLedger ledger;
  std::string previous;
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    // Hashing and writing the documents is left out of the time, so the baseline is only the
    // transaction and its three inserts.
    state.PauseTiming();
    const LedgerRows rows = rows_for(n, ledger.contributor, previous);
    state.ResumeTiming();
    ledger.db.execute_statements("BEGIN IMMEDIATE");
    insert_rows(ledger.db, n, ledger.contributor, previous, rows);
    ledger.db.execute_statements("COMMIT");
    // Moves the chain on: the next event must name this one's hash as its predecessor.
    previous = rows.event;
  }
}

void LedgerAppend(benchmark::State& state) {
  base::testing::TempDir dir;
  auto opened = wp::WorkProvenanceStore::open(dir.path() / "work-provenance");
  // A reference into the variant, so `opened` has to outlive the loop. std::get throws if the open
  // failed.
  auto& store = std::get<wp::WorkProvenanceStore>(opened);
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    // Only the request text and its key are made outside the timing. Hashing, building the receipt
    // and linking the chain stay inside record_observation, and are what the ratio to the raw
    // insert shows.
    state.PauseTiming();
    const std::string body = body_of(n);
    const std::string key = "observation-key-" + std::to_string(n);
    state.ResumeTiming();
    auto receipt = store.record_observation(body, key, NOW);
    if (!std::holds_alternative<wp::WorkObservationReceipt>(receipt)) {
      state.SkipWithError("the ledger refused an observation");
      return;
    }
  }
}

// The id changes with `n`, so within one database every request is a new one.
so::SmartOffloadPreviewRequest preview_request(std::uint64_t n) {
  return so::testing::k2k_request(NOW, "req-" + std::to_string(n));
}

void RawInsertPreview(benchmark::State& state) {
  base::testing::TempDir dir;
  const fs::path path = dir.path() / "agent-state.db";
  (void)so::SqliteSmartOffloadStore::open_selected(path);
  Connection db = Connection::open(path, {.busy_timeout_ms = 5000, .implicit_transactions = false});
  // Set again here because these are settings of a connection, not of the file the store has just
  // created.
  db.execute_statements(
      "PRAGMA foreign_keys=ON;PRAGMA synchronous=FULL;PRAGMA trusted_schema=OFF;"
      "PRAGMA secure_delete=ON;");
  db.query_one("PRAGMA journal_mode=WAL;");
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    // Classifying the request and writing both documents happen off the clock, leaving the
    // transaction, the byte copies and one hash of the decision to be timed.
    state.PauseTiming();
    const auto request = preview_request(n);
    const std::string request_json = so::testing::canonical_text(request);
    const auto decision =
        std::get<so::SmartOffloadPreviewDecision>(so::classify_smart_offload_preview(request));
    const std::string decision_json = std::get<std::string>(so::canonical_document(decision));
    state.ResumeTiming();
    // The write lock is taken up front, so the lookup and the insert run under the same lock. The
    // lookup finds no row, as the id is new, and its result is dropped; it is there for its cost.
    db.execute_statements("BEGIN IMMEDIATE");
    (void)db.query_one(
        "SELECT request_json,request_sha256,decision_json,decision_sha256 FROM "
        "smart_offload_preview WHERE product=?1 AND request_id=?2",
        {"quarn", request.request_id});
    db.execute(
        "INSERT INTO smart_offload_preview(plan_id,product,request_id,request_json,"
        "request_sha256,decision_json,decision_sha256,created_unix,expires_unix) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
        {decision.plan_id, "quarn", request.request_id, base::to_bytes(request_json),
         decision.plan_id, base::to_bytes(decision_json),
         base::sha256_hex(base::as_bytes(decision_json)), static_cast<std::int64_t>(NOW),
         static_cast<std::int64_t>(decision.expires_unix)});
    db.execute_statements("COMMIT");
  }
}

// Only the request is built off the clock; all that create_preview does counts. A refusal ends the
// benchmark with an error, so a failed call never passes for a fast one.
void PreviewCreate(benchmark::State& state) {
  base::testing::TempDir dir;
  auto opened = so::SqliteSmartOffloadStore::open_selected(dir.path() / "agent-state.db");
  auto& store = std::get<so::SqliteSmartOffloadStore>(opened);
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    state.PauseTiming();
    const auto request = preview_request(n);
    state.ResumeTiming();
    if (!std::holds_alternative<so::SmartOffloadPreviewDecision>(store.create_preview(request))) {
      state.SkipWithError("the store refused a preview");
      return;
    }
  }
}

// The function names are also the keys by which RatioReporter pairs the results, so a rename has
// to be made there too. Both sides of a pair use the same unit and least time: 3 seconds, or one
// iteration in a smoke run.
BENCHMARK(RawInsertObservation)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(3.0));
BENCHMARK(LedgerAppend)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(3.0));
BENCHMARK(RawInsertPreview)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(3.0));
BENCHMARK(PreviewCreate)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(3.0));

// Collects times as the runs are reported and prints the ratios once all are done.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by the bare function name, because the full benchmark name also carries the least time
    // set above and wouldn't match the pairs below. Real time is used rather than CPU time, since
    // waiting for the disk to sync is part of a commit's cost.
    for (const Run& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [measured, baseline] : std::map<std::string, std::string>{
             {"LedgerAppend", "RawInsertObservation"}, {"PreviewCreate", "RawInsertPreview"}}) {
      const auto m = times_.find(measured), b = times_.find(baseline);
      // A benchmark left out by a filter has no entry, so its pair is skipped. Otherwise 300 us
      // over 200 us prints as 1.50.
      if (m == times_.end() || b == times_.end() || b->second == 0) continue;
      std::printf("%-14s %6.2f x %s\n", measured.c_str(), m->second / b->second, baseline.c_str());
    }
  }

 private:
  std::map<std::string, double> times_;
};

// An explicit --events= also overrides the small figure of a smoke run. Text that is no number
// reads as 0 and becomes 2, so the ledger is never empty and has at least one link between events.
std::uint64_t events_requested(int argc, char** argv) {
  std::uint64_t events = bench::sized<std::uint64_t>(1000000, 200);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--events=")) events = std::strtoull(argv[i] + 9, nullptr, 10);
  }
  return events < 2 ? 2 : events;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The open of a ledger of `events` observations from its checkpoint and without one.
int measure_open(std::uint64_t events) {
  // Builds the ledger through the raw connection, then times three things on it: an open with the
  // checkpoint, an open without it, and the full verification. Returns 0, or 1 if an open or the
  // verification fails.
  RawLedger ledger;
  const fs::path folder = ledger.dir.path() / "work-provenance";
  const fs::path checkpoint = sh::checkpoint_path(folder / wp::DATABASE_FILE);
  const auto built = Clock::now();
  std::string previous;
  // One transaction for the whole build, so there is a single synced commit instead of one per
  // event, which at a million events would dominate the run.
  ledger.db.execute_statements("BEGIN IMMEDIATE");
  for (std::uint64_t n = 1; n <= events; ++n) {
    const LedgerRows rows = rows_for(n, ledger.contributor, previous);
    insert_rows(ledger.db, n, ledger.contributor, previous, rows);
    previous = rows.event;
  }
  ledger.db.execute_statements("COMMIT");
  // Closed before the file is measured and before the store opens it, so no second connection is
  // left on the database.
  ledger.db.close();
  std::printf("ledger of %llu events built in %.1f s (%.0f MiB)\n",
              static_cast<unsigned long long>(events), seconds_since(built),
              static_cast<double>(fs::file_size(folder / wp::DATABASE_FILE)) / 1048576.0);
  // The raw inserts leave the checkpoint alone, so the tip is recorded by hand: the last sequence
  // number and, in `previous`, the last event's hash.
  sh::write_checkpoint(checkpoint, {events, previous});
  // Each open once to warm the page cache alike, then measured.
  const auto timed_open = [&](bool with_checkpoint) {
    // Removed before the clock starts, so the deletion isn't counted. The time is also read before
    // `opened` is destroyed, which leaves out closing the store. A failed open returns -1, which
    // no real duration can be, and is checked after all the opens.
    if (!with_checkpoint) fs::remove(checkpoint);
    const auto start = Clock::now();
    auto opened = wp::WorkProvenanceStore::open(folder);
    const double took = seconds_since(start);
    return std::holds_alternative<wp::WorkProvenanceStore>(opened) ? took : -1.0;
  };
  (void)timed_open(true);
  const double from_checkpoint = timed_open(true);
  const double whole = timed_open(false);  // writes the checkpoint again
  // A further open, kept alive because the verification below is obtained from this store.
  auto opened = wp::WorkProvenanceStore::open(folder);
  if (from_checkpoint < 0 || whole < 0 ||
      !std::holds_alternative<wp::WorkProvenanceStore>(opened)) {
    std::fprintf(stderr, "the ledger did not open\n");
    return 1;
  }
  const auto verifying = Clock::now();
  base::StopEvent stop;
  // full_verification gives a callable that runs here on this thread. Nothing sets `stop`, so it
  // isn't cut short, and a result that tests true means failure.
  if (std::get<wp::WorkProvenanceStore>(opened).full_verification()(stop)) {
    std::fprintf(stderr, "the ledger did not verify\n");
    return 1;
  }
  const double background = seconds_since(verifying);
  std::printf("open from the checkpoint   %10.2f ms\n", from_checkpoint * 1e3);
  std::printf("open verifying every event %10.2f ms  (%.0f x the checkpoint's)\n", whole * 1e3,
              from_checkpoint > 0 ? whole / from_checkpoint : 0.0);
  // For example, 2 s over 1000000 events prints as 2000.00 ms and 2.00 us per event.
  std::printf("background verification    %10.2f ms  (%.2f us per event)\n", background * 1e3,
              background * 1e6 / static_cast<double>(events));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before the library handles the arguments, which removes its own flags from argv.
  const std::uint64_t events = events_requested(argc, argv);
  benchmark::Initialize(&argc, argv);
  std::printf("load average before: %s\n", bench::load_average().c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Runs after the benchmarks, so building the large ledger doesn't disturb their times. Its
  // status becomes the exit code, but the closing load average is printed even on failure.
  const int status = measure_open(events);
  std::printf("load average after: %s\n", bench::load_average().c_str());
  return status;
}
