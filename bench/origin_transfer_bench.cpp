// The hub HTTP origin adapter against the fake hub over TLS on loopback, beside `curl --range` of
// the same file into /dev/null in the same run: a 64 MiB file read whole through the adapter into
// a writer that discards it, against the curl program fetching the same range from the same
// server. The redirect HEAD chain is measured on its own: a head that follows the hub's redirect
// to its content host (two round trips) against a head answered by the hub itself (one). The
// ratios are printed after the table.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"

namespace {

namespace hf = vellox_razod_agent::huggingface_http;
using vellox_razod_agent::origin::OriginFile;

constexpr char REPO[] = "owner/model";
constexpr char REV[] = "0123456789abcdef0123456789abcdef01234567";
// 67108864 bytes at full size, 65536 at the small one.
const std::size_t FILE_BYTES = bench::sized<std::size_t>(64u << 20, 64u << 10);

// Keeps only a count, so the read is not charged for storage while a short transfer can still be
// noticed.
class Discard final : public vellox_razod_agent::origin_transfer::ByteWriter {
 public:
  void write_all(base::ByteView data) override { bytes += data.size(); }
  std::uint64_t bytes = 0;
};

struct Fixture {
  // Declared before the hub, which takes its path on construction; members are destroyed in
  // reverse, so the hub is gone before its folder is.
  base::testing::TempDir dir;
  hf::testing::FakeOrigin hub{dir.path()};
  std::string content;
  OriginFile big, direct, redirected;

  Fixture() {
    content.resize(FILE_BYTES);
    // A fixed pattern that repeats every 251 bytes: 0, 131, then 262 % 251 = 11.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    big = add("weights.bin", content, false);
    direct = add("config.json", "{\"a\":1}", false);
    redirected = add("tokenizer.json", "{\"b\":2}", true);
  }
  // Registers the data with the hub and returns the matching description. Size and hash come from
  // the same bytes the hub serves, so the two cannot disagree.
  OriginFile add(const std::string& path, const std::string& data, bool via_cdn) {
    hub.add_file(REPO, REV, path,
                 {.content = data, .via_cdn = via_cdn, .linked_size_on_redirect = false});
    OriginFile file;
    file.artifact_id = std::string(64, 'a');
    file.path = path;
    file.origin_path = path;
    file.bytes = data.size();
    file.sha256 = base::sha256_hex(base::as_bytes(data));
    return file;
  }
  // Each call makes a new adapter. The benchmarks call it before their loops, so creation is not
  // timed and all iterations share one adapter.
  std::shared_ptr<hf::HuggingFaceHttpAdapter> adapter() {
    return hf::HuggingFaceHttpAdapter::create(hub.settings(), REPO, REV, std::nullopt);
  }
};

// One hub serves all benchmarks, so the adapter and curl fetch from the same server.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void AdapterRangeRead(benchmark::State& state) {
  Fixture& f = fixture();
  const auto adapter = f.adapter();
  for (auto _ : state) {
    // A new sink for each iteration, so the count starts at zero and can be compared with the file
    // size.
    Discard sink;
    adapter->read_range(f.big, 0, f.big.bytes, "bench-read", sink);
    if (sink.bytes != f.big.bytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.big.bytes));
}

void CurlRangeRead(benchmark::State& state) {
  Fixture& f = fixture();
  // The URL keeps the name hub.test, and --connect-to below sends the connection to the loopback
  // port; curl still checks the certificate against that name.
  const std::string url =
      std::string("https://hub.test/") + REPO + "/resolve/" + REV + "/" + f.big.origin_path;
  if (::access("/usr/bin/curl", X_OK) != 0) {
    state.SkipWithError("curl is not installed: its baseline is skipped");
    return;
  }
  for (auto _ : state) {
    // Every iteration pays for a new process and a new TLS connection. The range includes its last
    // byte, so 67108864 bytes are asked for as 0-67108863, and -f turns an HTTP error into a
    // failing exit status.
    auto child = base::process::Child::spawn(
        {.argv = {"/usr/bin/curl", "-s", "-f", "--cacert", f.hub.ca_path().string(), "--connect-to",
                  "hub.test:443:127.0.0.1:" + std::to_string(f.hub.port()), "--range",
                  "0-" + std::to_string(f.big.bytes - 1), "-o", "/dev/null", url}});
    if (!child.wait().success()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.big.bytes));
}

void HeadAnsweredByTheHub(benchmark::State& state) {
  Fixture& f = fixture();
  const auto adapter = f.adapter();
  for (auto _ : state) benchmark::DoNotOptimize(adapter->head(f.direct));
}

void HeadThroughTheRedirect(benchmark::State& state) {
  Fixture& f = fixture();
  const auto adapter = f.adapter();
  for (auto _ : state) benchmark::DoNotOptimize(adapter->head(f.redirected));
}

// Wall time is used because much of the work happens outside the benchmark thread; its CPU time
// would miss the curl process entirely.
BENCHMARK(AdapterRangeRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CurlRangeRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HeadAnsweredByTheHub)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HeadThroughTheRedirect)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by the bare function name, without the suffix that UseRealTime adds to the printed
    // name, so the lookups in Finalize match. Both sides of each pair report milliseconds, so the
    // units cancel.
    for (const Run& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [measured, baseline] :
         std::map<std::string, std::string>{{"AdapterRangeRead", "CurlRangeRead"},
                                            {"HeadThroughTheRedirect", "HeadAnsweredByTheHub"}}) {
      const auto m = times_.find(measured), b = times_.find(baseline);
      // A filter can leave out either side of a pair, and a baseline of zero cannot be divided by;
      // such pairs print nothing.
      if (m == times_.end() || b == times_.end() || b->second == 0) continue;
      // Above 1 means slower than the baseline: 90 ms against 60 ms prints 1.50.
      std::printf("%-24s %8.2f x %s\n", measured.c_str(), m->second / b->second, baseline.c_str());
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter replaces the default console one; it still prints the usual table through
  // its base class.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
