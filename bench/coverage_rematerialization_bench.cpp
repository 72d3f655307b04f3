// A coverage rematerialization of a 64 MiB object through the fake coordination server over TLS on
// loopback (request document, attestation verification, restore record, fetch with its checks,
// digest, the 64 KiB windows of the answer), beside a plain TLS copy of the same bytes from the
// same server with the same HTTP client in the same run. The ratio is printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "base/http_client.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/documents/coverage/testing/issuer.hpp"
#include "vellox-razod-agent/src/stores/coverage/authorizer.hpp"
#include "vellox-razod-agent/src/transfer/coverage_http/testing/fake_coordination.hpp"

namespace {

namespace coverage = vellox_razod_agent::coverage;
namespace ch = vellox_razod_agent::coverage_http;
namespace ct = coverage::testing;

// The second value is the smoke size: 64 KiB instead of 64 MiB.
const std::size_t OBJECT_BYTES = bench::sized<std::size_t>(64u << 20, 64u << 10);

std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// State shared by both benchmarks. Members initialise in declaration order, so dir must stay ahead
// of server, which is built from its path; destruction runs in reverse, so the authorizer goes
// before the server and the directory.
struct Fixture {
  base::testing::TempDir dir;
  ch::testing::FakeCoordination server{dir.path()};
  std::string content;
  coverage::CoverageAttestationEnvelope restore;
  std::unique_ptr<coverage::StoredCoverageAuthorizer> authorizer;

  Fixture() {
    content.resize(OBJECT_BYTES);
    // 251 is prime, so the bytes (0, 131, 11, ...) repeat only after 251 positions. A 64 KiB
    // window is not a multiple of that: each starts 25 positions further into the pattern, so
    // neighbouring windows differ.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    auto opened = coverage::SqliteCoverageAuthorizationStore::open(dir.path() /
                                                                   coverage::COVERAGE_STORE_FILE);
    // std::get throws if open returned its other alternative, so a store that did not open ends
    // the setup here.
    authorizer = std::make_unique<coverage::StoredCoverageAuthorizer>(
        std::move(std::get<std::unique_ptr<coverage::SqliteCoverageAuthorizationStore>>(opened)),
        ct::test_keyring(), std::string(ct::TEST_ISSUER));
    authorizer->with_fetcher(ch::HttpsCoveragePlacementFetcher::create(server.settings()));
    // The removal is authorized and then committed by its attestation id before the restore for
    // the same content and asset is issued.
    const auto removal = ct::issue({.content = content, .asset = "bench", .issued = now()});
    authorizer->authorize(ct::authorization_request(removal), now());
    authorizer->commit(ct::commit_request(removal.payload.attestation_id), now());
    restore = ct::issue({.content = content, .asset = "bench", .issued = now(), .lifetime = 899});
    // The plain copy asks for this same placement id, so both benchmarks need the content held
    // under it.
    server.hold(restore.payload.placements[0].placement_id, content);
  }
};

// Built on the first call and then reused. Both benchmarks call it ahead of their timed loop,
// which keeps the setup out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void Rematerialization(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string request = ct::restore_request(f.restore);
  for (auto _ : state) {
    coverage::Rematerialized result = f.authorizer->rematerialize_owned(request, now());
    auto* owned = std::get_if<std::unique_ptr<coverage::OwnedRematerializedAsset>>(&result);
    if (!owned) {
      state.SkipWithError("rematerialization failed");
      return;
    }
    // Draining the body is part of the timed work, so the cost of producing the windows counts.
    coverage::RematerializedBody body = (*owned)->into_body();
    std::uint64_t seen = 0;
    while (auto window = body.next()) seen += window->size();
    if (seen != f.content.size()) state.SkipWithError("short object");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.content.size()));
}

void PlainTlsCopy(benchmark::State& state) {
  Fixture& f = fixture();
  const ch::CoverageFetcherSettings settings = f.server.settings();
  for (auto _ : state) {
    std::uint64_t seen = 0;
    base::http_client::Request request;
    request.url = std::string("https://") + ch::testing::fake::COORDINATION_HOST + "/plain/" +
                  f.restore.payload.placements[0].placement_id;
    request.tls = settings.tls.get();
    request.connect_to = settings.connect_to;
    request.max_body_bytes = f.content.size();
    // Chunks are only counted, not kept or hashed, so the baseline stays close to bare transfer
    // cost.
    request.on_body = [&](base::ByteView chunk) { seen += chunk.size(); };
    const auto response = base::http_client::perform(request);
    if (response.status != 200 || seen != f.content.size()) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.content.size()));
}

// Wall time is used because CPU time of the benchmark thread would leave out waits on the loopback
// connection.
BENCHMARK(Rematerialization)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainTlsCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // function_name is the bare name, without the "/real_time" suffix that UseRealTime adds to the
    // printed one, so the lookups in Finalize match.
    for (const Run& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto m = times_.find("Rematerialization"), b = times_.find("PlainTlsCopy");
    // A benchmark filter can leave one of the two out, and then no ratio is printed. Both times
    // are per iteration in milliseconds: 300 against 150 prints 2.00.
    if (m != times_.end() && b != times_.end() && b->second > 0) {
      std::printf("%-24s %8.2f x %s\n", "Rematerialization", m->second / b->second, "PlainTlsCopy");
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
