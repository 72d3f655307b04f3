// The worker client against the stand-in certified worker: frames per second of a streamed turn
// through the client (pipe, reader thread, queue, sequence and payload checks, callbacks), and the
// latency from GENERATE to the first token. The baselines, measured in the same run, are the
// frame codec alone in memory and one round trip of a frame through a pipe to /bin/cat and back;
// the ratios to them are the figures the goals are stated in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "base/json.hpp"
#include "base/process.hpp"
#include "vellox/inference/protocol.hpp"
#include "vellox/inference/testing/worker_fixture.hpp"
#include "vellox/inference/worker_client.hpp"

namespace {

using base::Json;
using base::JsonObject;
namespace inference = vellox::inference;
namespace wc = vellox::inference::worker_client;
using Clock = std::chrono::steady_clock;

// Both client benchmarks load this same plan through ready_worker, so their figures differ by turn
// length and not by setup.
const Json PLAN(JsonObject{{"profile", Json("auto-text-v0")},
                           {"context_tokens", Json(512)},
                           {"output_tokens", Json(64)},
                           {"output_reserve_band", Json("instant-short-v0")},
                           {"placement_profile", Json("cpu-v0")}});

// Returns a client already started and loaded, so process start and loading stay outside the timed
// loops. The 1 given to load is the 1 the benchmarks pass to generate; change them together. The
// caller closes the client.
std::unique_ptr<wc::WorkerClient> ready_worker(std::int64_t tokens) {
  base::JsonArray texts(static_cast<std::size_t>(tokens), Json("tok "));
  auto client = std::make_unique<wc::WorkerClient>(inference::testing::fake_worker_spec(
      VELLOX_FAKE_WORKER, Json(JsonObject{{"tokens", Json(std::move(texts))}})));
  client->start();
  client->load(1, {"/m"}, PLAN, [](const std::string&) {});
  return client;
}

void BM_FrameCodecInMemory(benchmark::State& state) {
  class Reader final : public inference::protocol::ByteReader {
   public:
    std::string bytes;
    std::size_t at = 0;
    std::size_t read(std::span<std::uint8_t> out) override {
      // Near the end this hands out only what is left, then 0. The subtraction cannot wrap as long
      // as `at` is reset whenever `bytes` is replaced.
      const std::size_t n = std::min(out.size(), bytes.size() - at);
      std::memcpy(out.data(), bytes.data() + at, n);
      at += n;
      return n;
    }
  } reader;
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    reader.bytes = inference::protocol::encode_frame(
        {inference::protocol::FrameKind::TOKEN_DELTA, 1, sequence++, Json("tok ")});
    reader.at = 0;
    benchmark::DoNotOptimize(inference::protocol::read_frame(reader));
  }
  // One item is one frame encoded and decoded again; main divides the client's frame rate by this
  // rate.
  state.SetItemsProcessed(state.iterations());
}

void BM_StreamedFramesThroughTheClient(benchmark::State& state) {
  const std::int64_t tokens = state.range(0);
  const auto client = ready_worker(tokens);
  std::int64_t seen = 0;
  for (auto _ : state) {
    client->generate(
        1, Json::object(), Json::object(), [](const std::string&) {},
        [&](const std::string&) { ++seen; }, [] { return false; });
  }
  // Each turn carries its tokens plus two states, the usage and the completion.
  state.SetItemsProcessed(state.iterations() * (tokens + 4));
  client->close();
  // 100 turns of 64 tokens must give 6400 callbacks. A missing or repeated token marks the run as
  // failed instead of reporting a rate for it.
  if (seen != tokens * static_cast<std::int64_t>(state.iterations())) state.SkipWithError("lost");
}

void BM_PipeRoundTripToCat(benchmark::State& state) {
  base::process::Child cat =
      base::process::Child::spawn({.argv = {"/bin/cat"},
                                   .stdin_spec = {base::process::Stream::Pipe},
                                   .stdout_spec = {base::process::Stream::Pipe}});
  const std::string frame = inference::protocol::encode_frame(
      {inference::protocol::FrameKind::TOKEN_DELTA, 1, 0, Json("tok ")});
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    const auto start = Clock::now();
    // The whole frame is written before anything is read back, which relies on it being small: one
    // larger than the pipes can hold could leave this process and cat both blocked on writing.
    base::process::write_to_pipe(
        cat.stdin_pipe().get(),
        base::ByteView(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    std::size_t have = 0;
    // A pipe may return the echo in pieces, so the clock stops only when as many bytes are back as
    // were sent.
    while (have < back.size()) {
      const std::optional<std::size_t> got = base::process::read_pipe(
          cat.stdout_pipe().get(),
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(back.data()) + have,
                                  back.size() - have));
      if (got) have += *got;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Closing cat's input gives it end of file, which makes it exit; waiting first would never
  // return.
  cat.stdin_pipe().reset();
  cat.wait();
}

void BM_FirstTokenLatency(benchmark::State& state) {
  const auto client = ready_worker(1);
  for (auto _ : state) {
    const auto start = Clock::now();
    // Written by the token callback and read once generate has returned. The script holds a single
    // token, so no later one overwrites the time.
    double first = 0;
    client->generate(
        1, Json::object(), Json::object(), [](const std::string&) {},
        [&](const std::string&) {
          first = std::chrono::duration<double>(Clock::now() - start).count();
        },
        [] { return false; });
    state.SetIterationTime(first);
  }
  client->close();
}

// Wall time is used because the client's work is spread over other threads and a process, which
// this thread's CPU time would miss. These calls also shape the run names main looks up, such as
// "/64/real_time" and "/manual_time".
BENCHMARK(BM_FrameCodecInMemory)->UseRealTime();
BENCHMARK(BM_StreamedFramesThroughTheClient)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_PipeRoundTripToCat)->UseManualTime();
BENCHMARK(BM_FirstTokenLatency)->UseManualTime();

// Keeps every run's figures so that the ratios can be printed after the table.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only benchmarks that call SetItemsProcessed have this counter; the two manually timed ones
      // are compared by time per iteration. A later run of the same name replaces the earlier
      // figures.
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) rate[run.benchmark_name()] = items->second;
      time[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
  std::map<std::string, double> time;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark left out by a filter has no entry, so the lookup yields 0 and the checks below
  // skip its ratio instead of dividing by zero.
  const double codec = reporter.rate["BM_FrameCodecInMemory/real_time"];
  for (const char* name : {"BM_StreamedFramesThroughTheClient/64/real_time",
                           "BM_StreamedFramesThroughTheClient/1024/real_time"}) {
    if (codec > 0 && reporter.rate.contains(name)) {
      std::printf("%s: %.3f of the in-memory codec's frame rate\n", name,
                  reporter.rate[name] / codec);
    }
  }
  const double round_trip = reporter.time["BM_PipeRoundTripToCat/manual_time"];
  const double first_token = reporter.time["BM_FirstTokenLatency/manual_time"];
  if (round_trip > 0 && first_token > 0) {
    // Both times are in the same default unit, so it cancels: 300 us to the first token over a 20
    // us round trip prints 15.0.
    std::printf("first token: %.1f pipe round trips\n", first_token / round_trip);
  }
  return 0;
}
