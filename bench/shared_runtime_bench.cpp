// The shared root's hot paths, each beside the plain work it cannot avoid, measured in the same
// run: an election (the agent hashes its own executable, then takes the lock and writes or reads
// the root's files) against a bare SHA-256 of the same executable; the custody check every common
// compute operation asks first against a bare lstat of the same directory chain. The ratios are
// printed after the table.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"

namespace {

namespace sro = vellox_razod_agent::shared_runtime_owner;
namespace fs = std::filesystem;

const std::string TOKEN(64, 'a');

void RawSelfHash(benchmark::State& state) {
  const fs::path executable = base::process::current_executable();
  std::array<char, 65536> block{};
  for (auto _ : state) {
    std::ifstream in(executable, std::ios::binary);
    base::Sha256 digest;
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
      digest.update(
          base::ByteView(reinterpret_cast<const std::uint8_t*>(block.data()), in.gcount()));
    }
    benchmark::DoNotOptimize(digest.finish_hex());
  }
}

void ElectAndRelease(benchmark::State& state) {
  base::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "shared";
  for (auto _ : state) {
    auto election = sro::elect_shared_runtime(root, TOKEN, 2);
    if (!std::holds_alternative<sro::SharedRuntimeElection>(election)) {
      state.SkipWithError("election failed");
      break;
    }
  }
}

void RawLstatChain(benchmark::State& state) {
  base::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "shared";
  fs::create_directories(root);
  for (auto _ : state) {
    for (fs::path at = root;; at = at.parent_path()) {
      struct stat status {};
      benchmark::DoNotOptimize(::lstat(at.c_str(), &status));
      if (!at.has_relative_path()) break;
    }
  }
}

void VerifyRetainedCustody(benchmark::State& state) {
  base::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "shared";
  auto election = sro::elect_shared_runtime(root, TOKEN, 2);
  const auto owner = std::get<std::shared_ptr<sro::SharedRuntimeOwner>>(
      std::get<sro::SharedRuntimeElection>(election));
  for (auto _ : state) benchmark::DoNotOptimize(owner->verify_retained_custody());
}

BENCHMARK(RawSelfHash)->Unit(benchmark::kMillisecond);
BENCHMARK(ElectAndRelease)->Unit(benchmark::kMillisecond);
BENCHMARK(RawLstatChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(VerifyRetainedCustody)->Unit(benchmark::kMicrosecond);

// Keeps every run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [measured, baseline] : std::map<std::string, std::string>{
             {"ElectAndRelease", "RawSelfHash"}, {"VerifyRetainedCustody", "RawLstatChain"}}) {
      const auto m = times_.find(measured), b = times_.find(baseline);
      if (m == times_.end() || b == times_.end() || b->second == 0) continue;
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
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
