// The agent program's start-up as its launcher sees it: from exec to the owner's ready line on an
// empty shared root (quarn, observability off), against the work it cannot avoid, measured in the
// same run: a SHA-256 of its own executable (the election hashes it) plus the opening of the two
// SQLite stores the owner creates. The ratio is printed after the table; the launcher allows 15 s.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace {

namespace fs = std::filesystem;

// The baseline of the ratio. The temporary directory is made inside the timed loop, so both stores
// are created from nothing in each iteration, and making and removing the directory counts as
// well.
void SelfHashAndStoreOpens(benchmark::State& state) {
  std::array<char, 65536> block{};
  for (auto _ : state) {
    base::testing::TempDir dir;
    std::ifstream in(VELLOX_AGENT_PROGRAM, std::ios::binary);
    base::Sha256 digest;
    // The last block is usually short: read then fails but gcount still tells how many bytes
    // arrived, and they must be hashed too. A file of 100000 bytes gives 65536, then 34464 with
    // the stream already failed, then 0, which ends the loop.
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
      digest.update(
          base::ByteView(reinterpret_cast<const std::uint8_t*>(block.data()), in.gcount()));
    }
    benchmark::DoNotOptimize(digest.finish_hex());
    // Resolves symbolic links in the temporary path, so both stores are opened by their real
    // location.
    const fs::path sd = fs::canonical(dir.path());
    auto repository = vellox_razod_agent::repository::SqliteStateRepository::open_selected(
        sd / "agent-state.db", std::nullopt);
    benchmark::DoNotOptimize(repository);
    vellox_razod_agent::platform_contract::CommonAgentStateError error(
        vellox_razod_agent::platform_contract::CommonAgentStateError::Kind::Storage);
    auto common = vellox_razod_agent::platform_contract::CommonAgentStateStore::open(
        sd / "common-agent-state.sqlite", error);
    // An empty result means failure. The loop may be left early here because SkipWithError has
    // already marked the run as failed.
    if (!common) {
      state.SkipWithError("the common agent state did not open");
      break;
    }
  }
}

// Times one start by hand: the clock covers the spawn, the handing over of the token and the wait
// for the ready line. Making the directory and the token beforehand, and killing the child
// afterwards, stay outside the figure.
void ExecToOwnerReadyLine(benchmark::State& state) {
  for (auto _ : state) {
    base::testing::TempDir dir;
    // Only the parent is resolved, since fs::canonical throws for a path that does not exist. The
    // "shared" directory is left for the program to create.
    const fs::path root = fs::canonical(dir.path()) / "shared";
    // 32 random bytes become 64 hex digits, and the newline ends the line: 65 bytes in all.
    const std::string token = base::hex_encode(base::crypto::random_bytes(32)) + "\n";
    const auto start = std::chrono::steady_clock::now();
    // The environment holds nothing but HOME, so settings of the calling shell do not reach the
    // program. Its stderr is discarded because nobody reads it here, and a full pipe would block
    // the child.
    base::process::Child child = base::process::Child::spawn(
        {.argv = {VELLOX_AGENT_PROGRAM, "--shared-root", root.string(), "--state-database",
                  (root / "state-v1" / "agent-state.db").string(), "--catalog",
                  (dir.path() / "catalog").string(), "--catalog-publisher", "/bin/true",
                  "--app-version", "1.0.0", "--app-build", "1", "--product-namespace", "quarn",
                  "--disable-observability"},
         .environment = {{"HOME", dir.path().string()}},
         .stdin_spec = {.kind = base::process::Stream::Pipe},
         .stdout_spec = {.kind = base::process::Stream::Pipe},
         .stderr_spec = {.kind = base::process::Stream::Null},
         .kill_with_parent = true});
    // Anything short of the full 65 bytes counts as failure, as the child would otherwise wait for
    // the rest of the line and use up the whole timeout.
    if (::write(child.stdin_pipe().get(), token.data(), token.size()) !=
        static_cast<ssize_t>(token.size())) {
      state.SkipWithError("the token line was not taken");
      break;
    }
    const auto ready =
        base::testing::read_line(child.stdout_pipe().get(), std::chrono::seconds(15));
    // The clock is read before the result is checked, so the handling of the line adds nothing to
    // the time.
    const auto took = std::chrono::steady_clock::now() - start;
    if (!ready) {
      state.SkipWithError("no ready line within 15 seconds");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // The start is all that is measured, so there is no orderly shutdown. The wait reaps the child
    // before the temporary directory is removed at the end of the iteration, so it no longer has
    // files open there.
    child.send_signal(SIGKILL);
    child.wait();
  }
}

BENCHMARK(SelfHashAndStoreOpens)->Unit(benchmark::kMillisecond);
// UseManualTime makes the library take the value given to SetIterationTime instead of its own
// clock. The count is fixed, since each iteration starts a whole process.
BENCHMARK(ExecToOwnerReadyLine)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sized(20, 1));

// Keeps every run's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The key is the bare function name, without suffixes such as "/manual_time" that the printed
    // name carries, so Finalize can look it up. A later run of the same name replaces the earlier
    // one.
    for (const Run& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto m = times_.find("ExecToOwnerReadyLine");
    const auto b = times_.find("SelfHashAndStoreOpens");
    // A filter on the command line can leave out either benchmark, and then no ratio is printed.
    // Both report in milliseconds, so the units cancel: 120 ms against 40 ms prints 3.00.
    if (m == times_.end() || b == times_.end() || b->second == 0) return;
    std::printf("%-24s %8.2f x %s\n", m->first.c_str(), m->second / b->second, b->first.c_str());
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
