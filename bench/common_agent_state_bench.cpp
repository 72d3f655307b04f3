// The hot paths of the common agent state, each beside the plain SQLite work it cannot avoid,
// measured in the same run on the same kind of file (rollback journal, synchronous FULL): a
// claim's reserve and release (two immediate transactions with their checks) against a raw insert
// and update of the same row text; the permission check a running claim or lease asks over and
// over (a deferred read of the owner, the preferences and every held claim) against a raw select
// of those rows; an operation's authorization (purge, revocation check, nonce insert) against
// a raw nonce insert. Both sides of each pair are fsync-bound or read-bound alike, so the ratio is
// what the checks cost. The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"

namespace {

namespace pc = vellox_razod_agent::platform_contract;
namespace pr = vellox_razod_agent::physical_resources;

constexpr std::uint64_t NOW = 1'800'000'000;

std::string hex(char c) { return std::string(64, c); }

std::string counter_id(std::uint64_t n) {
  char digits[65];
  std::snprintf(digits, sizeof digits, "%064llx", static_cast<unsigned long long>(n));
  return digits;
}

struct Fixture {
  base::testing::TempDir dir;
  std::unique_ptr<pc::CommonAgentStateStore> store;
  pr::PhysicalResourceBudget budget;
  Fixture() {
    pc::CommonAgentStateError error(pc::CommonAgentStateError::Kind::Storage);
    store = pc::CommonAgentStateStore::open(dir.path() / "state-v1" / "common-agent-state.sqlite",
                                            error);
    if (!store || store->activate_resource_owner(hex('e'), hex('b'), NOW)) std::abort();
    budget.owner_epoch = hex('e');
    budget.captured_unix = NOW;
    budget.capacity.cpu_threads = 4096;
    budget.capacity.ram_bytes = 1ULL << 50;
  }
  pr::ResourceClaimRequest request(std::uint64_t n) const {
    pr::ResourceClaimRequest r;
    r.reservation_id = counter_id(n);
    r.context_sha256 = hex('c');
    r.resources.ram_bytes = 1 << 20;
    return r;
  }
};

// A raw database with the same settings and the claims table's shape.
base::sqlite::Connection raw_database(const std::filesystem::path& path) {
  auto db = base::sqlite::Connection::open(path, {.implicit_transactions = false});
  db.execute_script(
      "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA temp_store=MEMORY;"
      "CREATE TABLE IF NOT EXISTS claims(reservation_id TEXT PRIMARY KEY, request_json TEXT, "
      "lifecycle TEXT, held_json TEXT, revision INTEGER);"
      "CREATE TABLE IF NOT EXISTS nonces(nonce TEXT PRIMARY KEY, expires_unix INTEGER);");
  return db;
}

void RawInsertThenUpdate(benchmark::State& state) {
  base::testing::TempDir dir;
  auto db = raw_database(dir.path() / "raw.sqlite");
  Fixture shape;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto request = shape.request(++n);
    db.execute("BEGIN IMMEDIATE");
    db.execute("INSERT INTO claims VALUES(?1,?2,'RESERVED',?3,1)",
               {request.reservation_id, pr::write_record(request.to_json()),
                pr::held_json(request.resources)});
    db.execute("COMMIT");
    db.execute("BEGIN IMMEDIATE");
    db.execute(
        "UPDATE claims SET lifecycle='RELEASED',held_json=?2,revision=2 WHERE reservation_id=?1",
        {request.reservation_id, std::string(pr::RELEASED_HELD_JSON)});
    db.execute("COMMIT");
  }
}

void ReserveThenRelease(benchmark::State& state) {
  Fixture f;
  std::uint64_t n = 0;
  const pr::ResourceReleaseProof proof{
      .kind = pr::ResourceReleaseProof::Kind::Reserved, .custody_sha256 = {}, .in_process = {}};
  for (auto _ : state) {
    pr::ResourceError error{};
    const auto claim = f.store->reserve_physical_resources(f.request(++n), f.budget, NOW, error);
    if (!claim || !f.store->release_physical_resources(hex('e'), claim->request.reservation_id, 1,
                                                       proof, NOW, error)) {
      state.SkipWithError("reserve or release failed");
      return;
    }
  }
}

// With 64 held claims beside the one asked about.
constexpr int HELD = 64;

void RawSelectClaim(benchmark::State& state) {
  base::testing::TempDir dir;
  auto db = raw_database(dir.path() / "raw.sqlite");
  Fixture shape;
  db.execute("BEGIN IMMEDIATE");
  for (int i = 1; i <= HELD + 1; ++i) {
    const auto request = shape.request(i);
    db.execute("INSERT INTO claims VALUES(?1,?2,'ACTIVE',?3,1)",
               {request.reservation_id, pr::write_record(request.to_json()),
                pr::held_json(request.resources)});
  }
  db.execute("COMMIT");
  // The same rows the check must read: the claim and every other held one.
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        db.query("SELECT request_json,held_json,revision FROM claims WHERE lifecycle<>'RELEASED' "
                 "ORDER BY reservation_id"));
  }
}

void ClaimExecutionPermitted(benchmark::State& state) {
  Fixture f;
  for (int i = 1; i <= HELD + 1; ++i) {
    pr::ResourceError error{};
    if (!f.store->reserve_physical_resources(f.request(i), f.budget, NOW, error)) std::abort();
  }
  const std::string id = counter_id(1);
  for (auto _ : state) {
    pr::ResourceError error{};
    const auto permitted = f.store->resource_execution_permitted(id, 1, f.budget, NOW, error);
    if (!permitted || !*permitted) {
      state.SkipWithError("not permitted");
      return;
    }
  }
}

void RawNonceInsert(benchmark::State& state) {
  base::testing::TempDir dir;
  auto db = raw_database(dir.path() / "raw.sqlite");
  std::uint64_t n = 0;
  for (auto _ : state) {
    db.execute("BEGIN");
    db.execute("INSERT OR IGNORE INTO nonces VALUES(?1,?2)", {counter_id(++n), NOW + 600});
    db.execute("COMMIT");
  }
}

void AuthorizeOperation(benchmark::State& state) {
  Fixture f;
  const auto contract = pc::ProductAdapterContract::canonical(pc::CommonAgentProduct::Quarn);
  pc::ProductOperationAuthorizationRequest request;
  request.format = "vellox-common-agent-operation-request";
  request.version = 1;
  request.authority = {.adapter_version = 1,
                       .audience = contract.audience,
                       .authority_domain = contract.authority_domain,
                       .authority_id = "authority-1",
                       .expires_unix = NOW + 3600,
                       .format = "vellox-common-agent-product-authority",
                       .issued_unix = NOW - 60,
                       .product = pc::CommonAgentProduct::Quarn,
                       .revision_id = "revision-1",
                       .version = 1};
  request.operation = {.adapter_version = 1,
                       .audience = contract.audience,
                       .authority_domain = contract.authority_domain,
                       .authority_id = "authority-1",
                       .expires_unix = NOW + 600,
                       .format = "vellox-common-agent-operation",
                       .issued_unix = NOW - 60,
                       .nonce = {},
                       .operation_schema = "quarn.localize.pipeline.v1",
                       .product = pc::CommonAgentProduct::Quarn,
                       .revision_id = "revision-1",
                       .version = 1};
  std::uint64_t n = 0;
  for (auto _ : state) {
    request.operation.nonce = counter_id(++n);
    pc::CommonAgentStateError error(pc::CommonAgentStateError::Kind::Storage);
    if (!f.store->authorize_operation(request, NOW, error)) {
      state.SkipWithError("refused");
      return;
    }
  }
}

BENCHMARK(RawInsertThenUpdate)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(2.0));
BENCHMARK(ReserveThenRelease)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(2.0));
BENCHMARK(RawSelectClaim)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClaimExecutionPermitted)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawNonceInsert)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(2.0));
BENCHMARK(AuthorizeOperation)->Unit(benchmark::kMicrosecond)->MinTime(bench::min_time(2.0));

// Keeps every run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [measured, baseline] :
         std::map<std::string, std::string>{{"ReserveThenRelease", "RawInsertThenUpdate"},
                                            {"ClaimExecutionPermitted", "RawSelectClaim"},
                                            {"AuthorizeOperation", "RawNonceInsert"}}) {
      const auto m = times_.find(measured), b = times_.find(baseline);
      if (m == times_.end() || b == times_.end() || b->second == 0) continue;
      std::printf("%-26s %8.2f x %s\n", measured.c_str(), m->second / b->second, baseline.c_str());
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
