// CPU per scheduling decision of a transfer round at 32 lanes and 4,096 assets, against the time
// to move one 1 MiB range measured in the same run (a memcpy of 1 MiB and the SHA-256 of 1 MiB,
// which staging computes for every byte it keeps). A decision is one whole request cycle of each
// scheduler: the throughput credit scheduler's selection among 32 candidates, deadline, dispatch,
// progress and completion; the marginal capacity scheduler's next assignment over 8 sources
// sharing 32 lanes, its lane sync, token, durable progress and token return (with and without
// joint control); and superframe planning of 4,096 assets, per asset. The ratios printed at the end
// (decision time over 1 MiB time) must stay far below 1: scheduling is negligible next to the
// transfer it schedules.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/transfer/execution/execution.hpp"
#include "vellox-razod-agent/src/transfer/execution/testing/plans.hpp"
#include "vellox-razod-agent/src/transfer/execution/testing/sources.hpp"
#include "vellox-razod-agent/src/transfer/marginal_scheduler/marginal_scheduler.hpp"
#include "vellox-razod-agent/src/transfer/scheduler/scheduler.hpp"

namespace {

namespace ex = vellox_razod_agent::execution;
namespace ms = vellox_razod_agent::marginal_scheduler;
namespace sc = vellox_razod_agent::scheduler;

constexpr std::uint64_t MiB = 1048576;
constexpr std::size_t ASSETS = 4096;
constexpr std::size_t LANES = 32;

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<char> from(MiB, 'x');
  std::vector<char> to(MiB);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), MiB);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy1MiB);

void BM_Sha256Of1MiB(benchmark::State& state) {
  const std::string data(MiB, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256_hex(base::as_bytes(data)));
}
BENCHMARK(BM_Sha256Of1MiB);

void BM_CreditDecision(benchmark::State& state) {
  auto scheduler = sc::ThroughputCreditScheduler::new_for_corpus(
      LANES, sc::ThroughputCreditPolicy{}, ASSETS * 4 * MiB);
  std::vector<std::size_t> candidates(LANES);
  std::iota(candidates.begin(), candidates.end(), 0);
  std::uint64_t nanos = 0;
  for (auto _ : state) {
    nanos += 1000000;
    const auto now = sc::RoundDuration::from_nanos(nanos);
    const auto chosen = scheduler.select_source_at(candidates, MiB, now);
    const std::size_t source = chosen.value_or(nanos / 1000000 % LANES);
    benchmark::DoNotOptimize(scheduler.timeout_for(source, MiB));
    scheduler.dispatched_at(source, MiB, now);
    scheduler.durable_progress_at(source, MiB / 2, now);
    scheduler.completed_at(source, MiB, MiB / 2, sc::RoundDuration::from_nanos(nanos + 500000));
    benchmark::DoNotOptimize(scheduler.snapshot(source));
  }
}
BENCHMARK(BM_CreditDecision);

void marginal_decisions(benchmark::State& state, bool joint) {
  constexpr std::size_t SOURCES = 8;
  ms::MarginalCapacityPolicy policy;
  policy.total_lanes = LANES;
  policy.max_lanes_per_source = 4;
  auto scheduler = joint ? ms::MarginalCapacityScheduler::new_joint(SOURCES, policy)
                         : ms::MarginalCapacityScheduler::create(SOURCES, policy);
  std::vector<std::size_t> candidates(SOURCES);
  std::iota(candidates.begin(), candidates.end(), 0);
  struct Open {
    std::size_t source;
    ms::ProgressToken token;
  };
  std::deque<Open> open;
  std::vector<std::uint64_t> active(SOURCES, 0);
  std::uint64_t nanos = 0;
  std::uint64_t remaining = ASSETS * 4 * MiB;
  for (auto _ : state) {
    nanos += 2000000;
    const auto now = sc::RoundDuration::from_nanos(nanos);
    if (open.size() >= LANES / 2 || (!open.empty() && nanos % 3 == 0)) {
      const Open done = open.front();
      open.pop_front();
      scheduler.durable_progress_with_token(done.source, MiB, now, done.token);
      scheduler.finish_progress_token(done.source, done.token, now);
      active[done.source] -= 1;
      scheduler.sync_active_lanes(active, now);
      remaining = remaining > MiB ? remaining - MiB : ASSETS * 4 * MiB;
    }
    const auto chosen =
        scheduler.next_assignment(candidates, {std::nullopt, now, remaining, open.size() * MiB});
    if (chosen) {
      active[*chosen] += 1;
      scheduler.sync_active_lanes(active, now);
      if (const auto token = scheduler.progress_token(*chosen, now)) {
        open.push_back({*chosen, *token});
      } else {
        active[*chosen] -= 1;
        scheduler.sync_active_lanes(active, now);
      }
    }
  }
}

void BM_MarginalDecision(benchmark::State& state) { marginal_decisions(state, false); }
BENCHMARK(BM_MarginalDecision);

void BM_MarginalJointDecision(benchmark::State& state) { marginal_decisions(state, true); }
BENCHMARK(BM_MarginalJointDecision);

// Planning a round of 4,096 one-MiB assets over 32 superframe sources, reported per asset.
void BM_SuperframePlanningPerAsset(benchmark::State& state) {
  const auto plan = ex::testing::plan_of(std::vector<std::uint64_t>(ASSETS, MiB));
  std::vector<ex::SourceHandle> sources;
  for (std::size_t i = 0; i < LANES; ++i) {
    sources.push_back(ex::testing::scripted("peer-" + std::to_string(i),
                                            vellox_razod_agent::state::SourceClass::Peer, true));
  }
  std::vector<ex::PlannedAssetAssignment> round;
  for (std::size_t i = 0; i < ASSETS; ++i) {
    round.push_back(ex::testing::assign(plan, i, i % LANES, {i % LANES, (i + 1) % LANES}));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ex::plan_adaptive_superframes(plan, round, sources, 8 * MiB));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ASSETS));
}
BENCHMARK(BM_SuperframePlanningPerAsset);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      double nanos = run.GetAdjustedCPUTime();
      if (run.benchmark_name() == "BM_SuperframePlanningPerAsset") nanos /= ASSETS;
      times[run.benchmark_name()] = nanos;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double copy = reporter.times["BM_Memcpy1MiB"];
  const double hash = reporter.times["BM_Sha256Of1MiB"];
  std::printf("\nper decision, as a share of moving one 1 MiB range:\n");
  for (const char* name : {"BM_CreditDecision", "BM_MarginalDecision", "BM_MarginalJointDecision",
                           "BM_SuperframePlanningPerAsset"}) {
    const auto found = reporter.times.find(name);
    if (found == reporter.times.end() || copy <= 0 || hash <= 0) continue;
    std::printf("  %-32s %10.0f ns   %8.4f of a 1 MiB memcpy   %8.5f of a 1 MiB SHA-256\n", name,
                found->second, found->second / copy, found->second / hash);
  }
  benchmark::Shutdown();
  return 0;
}
