// Publication of a staged public model into the service's catalog: the agent's publisher driving
// `vellox-service --razod-catalog-publish` (program re-check, process group, bounded reader, the
// answer's checks) against running the same executable directly with the same request. Each
// iteration stages a fresh copy of the model into a fresh catalog outside the timing. The ratio is
// printed after the table.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/models/catalog_publisher/catalog_publisher.hpp"
#include "vellox-razod-agent/src/models/catalog_publisher/testing/staged_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace cp = vellox_razod_agent::catalog_publisher;

// Serves both as the name of the session directory and as the download id in the request, so the
// two agree.
const std::string DOWNLOAD(32, 'b');

// Answers the publisher's question for the session directory with a path fixed beforehand,
// whatever id and plan it is asked about. Looking up and verifying a real session is therefore not
// part of the measured time.
class FixedSession : public cp::StagedSessions {
 public:
  explicit FixedSession(fs::path path) : path_(std::move(path)) {}
  fs::path verified_session_path(
      std::string_view, const vellox_razod_agent::transport::TransportPlan&) const override {
    return path_;
  }

 private:
  fs::path path_;
};

// What one iteration publishes. The paths point into the caller's temporary directory and are
// valid only as long as that exists.
struct Staged {
  fs::path catalog;
  fs::path session;
  vellox_razod_agent::testing::StagedModel model;
};

// A model of 8 MiB in 64 KiB chunks, staged in a new catalog's ".incoming".
Staged stage(const fs::path& root, int n) {
  Staged out;
  // The caller must pass a new number each time, or the model would be staged into a catalog that
  // was already used.
  out.catalog = root / ("catalog-" + std::to_string(n));
  out.session = out.catalog / ".incoming" / DOWNLOAD;
  fs::create_directories(out.session);
  std::string weights(8u << 20, '\0');
  // A fixed pattern, so each iteration publishes the same bytes: index 1 gives 1, index 200 gives
  // 204. It repeats after 32768 bytes.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>((i * 131) >> 7);
  out.model = vellox_razod_agent::testing::stage_raw_model(
      out.session, {{"config.json", "{\"layers\":2}\n"}, {"model.safetensors", weights}}, 65536);
  return out;
}

// Builds the request that the direct run feeds to the service. The catalog and session must
// already exist, because fs::canonical throws for a missing path; so this comes after stage().
std::string request_for(const Staged& staged) {
  return cp::canonical_document(
      base::Json(base::JsonObject{{"catalog", base::Json(fs::canonical(staged.catalog).string())},
                                  {"download_id", base::Json(DOWNLOAD)},
                                  {"format", base::Json("vellox-catalog-publication-request")},
                                  {"incoming", base::Json(fs::canonical(staged.session).string())},
                                  {"plan", staged.model.plan.to_json()},
                                  {"version", base::Json(1)}}));
}

// The baseline: timed are opening the request, starting the service and waiting for its exit. Its
// answer is discarded, whereas the agent's publisher reads and checks it.
void DirectServiceRun(benchmark::State& state) {
  base::testing::TempDir dir;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Staged staged = stage(dir.path(), n++);
    const fs::path request = dir.path() / "request.json";
    {
      // The same file is used again in each iteration; mode "w" empties it first, so no rest of an
      // earlier request remains.
      FILE* file = std::fopen(request.c_str(), "w");
      const std::string body = request_for(staged);
      std::fwrite(body.data(), 1, body.size(), file);
      // Closing writes out what is still buffered. It must happen before the child starts, or the
      // service could read a cut-off request.
      std::fclose(file);
    }
    state.ResumeTiming();
    base::process::SpawnOptions options;
    options.argv = {VELLOX_SERVICE_PROGRAM, "--razod-catalog-publish"};
    options.environment = base::process::current_environment();
    // The options hold only the descriptor's number, so this owner must outlive the spawn. With
    // O_CLOEXEC the child does not inherit the original descriptor beside its standard input.
    const base::UniqueFd input(::open(request.c_str(), O_RDONLY | O_CLOEXEC));
    options.stdin_spec = {base::process::Stream::Descriptor, input.get()};
    options.stdout_spec.kind = base::process::Stream::Null;
    base::process::Child child = base::process::Child::spawn(options);
    if (!child.wait().success()) state.SkipWithError("the service refused the publication");
  }
}

void AgentPublication(benchmark::State& state) {
  base::testing::TempDir dir;
  int n = 0;
  // Stays false throughout; publish takes a cancellation flag, and nothing here cancels.
  std::atomic<bool> cancelled{false};
  for (auto _ : state) {
    state.PauseTiming();
    const Staged staged = stage(dir.path(), n++);
    // A publisher is opened for one catalog, so each iteration needs its own. Opening it while the
    // clock is paused leaves only the publication in the figure.
    cp::CatalogReceivePublisher publisher = cp::CatalogReceivePublisher::open_with_arguments(
        VELLOX_SERVICE_PROGRAM, {}, staged.catalog);
    state.ResumeTiming();
    // A failed publication arrives as an exception. Let out of the benchmark it would end the
    // whole program; caught, it marks this run as failed and shows the reason.
    try {
      benchmark::DoNotOptimize(publisher.publish(
          DOWNLOAD, staged.model.plan, FixedSession(fs::canonical(staged.session)), cancelled));
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
    }
  }
}

// Both benchmarks use the same unit and minimum time. The unit matters because the ratio divides
// the reported numbers without converting them.
BENCHMARK(DirectServiceRun)->Unit(benchmark::kMillisecond)->MinTime(bench::min_time(3.0));
BENCHMARK(AgentPublication)->Unit(benchmark::kMillisecond)->MinTime(bench::min_time(3.0));

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Wall time is the right measure here, because much of the work happens in the child process
    // and would be missing from this process's CPU time.
    for (const Run& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto m = times_.find("AgentPublication"), b = times_.find("DirectServiceRun");
    // Prints nothing if either side was filtered out or the baseline is zero. With 60 ms for the
    // agent and 50 ms for the direct run the line shows 1.20.
    if (m != times_.end() && b != times_.end() && b->second > 0) {
      std::printf("%-18s %8.2f x %s\n", "AgentPublication", m->second / b->second,
                  "DirectServiceRun");
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Calls ReportRuns as results come in and Finalize at the end, so the ratio follows the finished
  // table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
