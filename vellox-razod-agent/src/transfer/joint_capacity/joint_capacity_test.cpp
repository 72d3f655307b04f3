/*
 * Exercises the optimizer's cycle through its public calls: create it, give it a baseline
 * measurement, start a trial, then measure again to keep or undo the move. The tests read results
 * back through the allocation, the incumbent rate, the byte counters and the decision trace. They
 * cover the edges where behaviour flips: the accuracy of a measurement, the required gain, the
 * budget and the choice among moves. Times are plain values handed in, so no test waits on a real
 * clock.
 */
#include "vellox-razod-agent/src/transfer/joint_capacity/joint_capacity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vellox_razod_agent::joint_capacity {
namespace {

using Kind = JointDecisionKind;
using Lanes = std::vector<std::uint64_t>;

// Byte counts built from this sit exactly on the trial and budget limits, so taking one byte off
// crosses them.
constexpr std::uint64_t MiB = 1048576;
const RoundDuration TRIAL = RoundDuration::from_millis(100);

// The byte budget holds exactly two trials of the smallest size, 2 * 8 MiB = 16 MiB, while 2 s
// would hold twenty of 100 ms. Bytes therefore run out first in these tests.
JointCapacityPolicy policy(std::uint64_t lanes = 4) {
  return {.total_lanes = lanes,
          .trial_bytes = 8 * MiB,
          .minimum_gain = 0.03,
          .byte_budget = 16 * MiB,
          .trial_time = TRIAL,
          .time_budget = RoundDuration{2, 0}};
}

// Only a JointCapacityFailure becomes a result; another exception type escapes and fails the test,
// and nullopt means that the call went through.
template <class F>
std::optional<JointCapacityError> error_of(F&& call) {
  try {
    call();
  } catch (const JointCapacityFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// A measurement of `rate` bytes per second over exactly one trial time.
void observe(JointCapacityOptimizer& optimizer, double rate, double at_seconds = 1.0,
             std::uint64_t context_a = 0, std::uint64_t context_b = 0) {
  // The trial lasts a tenth of a second, so a rate of 100,000,000 needs 10,000,000 bytes, above
  // the 8,388,608 minimum. Rounding to a whole byte stays within the permitted mismatch between
  // bytes and rate.
  const auto bytes = static_cast<std::uint64_t>(std::llround(rate / 10.0));
  optimizer.observe_global_rate_at(bytes, TRIAL, *RoundDuration::from_seconds_f64(at_seconds),
                                   context_a, context_b, rate);
}

TEST(JointCapacity, CreationNeedsAnAllocationOfAllLanesAndAValidPolicy) {
  EXPECT_EQ(error_of([] {
              JointCapacityOptimizer::create(2, {2, 1}, policy(4));
            }),
            JointCapacityError::Invalid);
  EXPECT_EQ(error_of([] {
              JointCapacityOptimizer::create(3, {2, 2}, policy(4));
            }),
            JointCapacityError::Invalid);
  EXPECT_EQ(error_of([] { JointCapacityOptimizer::create(0, {}, policy(4)); }),
            JointCapacityError::Invalid);
  // Each policy breaks one rule by the smallest step: a gain of 1.0, a byte budget one byte short
  // of a trial, and a time budget 1 ms short of one.
  auto bad_gain = policy();
  bad_gain.minimum_gain = 1.0;
  auto small_budget = policy();
  small_budget.byte_budget = small_budget.trial_bytes - 1;
  auto short_time = policy();
  short_time.time_budget = RoundDuration::from_millis(99);
  for (const auto& p : {bad_gain, small_budget, short_time}) {
    EXPECT_EQ(error_of([&] {
                JointCapacityOptimizer::create(2, {2, 2}, p);
              }),
              JointCapacityError::Invalid);
  }
  EXPECT_EQ(error_of([] { JointCapacityOptimizer::create(2, {2, 2}, policy()); }), std::nullopt);
}

TEST(JointCapacity, AMeasurementMustCoverTheTrialAndAgreeWithItsRate) {
  auto optimizer = JointCapacityOptimizer::create(2, {2, 2}, policy());
  const RoundDuration now{1, 0};
  struct Case {
    const char* name;
    std::uint64_t bytes;
    RoundDuration elapsed;
    double rate;
    bool valid;
  };
  // 8,388,608 bytes in 0.1 s is 83,886,080 per second. The first rate is 120 above that, about 1.4
  // millionths. The short cases carry rates that fit their own bytes and time, so only the size or
  // the length can be what fails.
  const Case cases[] = {
      {"more than a millionth away", 8 * MiB, TRIAL, 83886200.0, false},
      {"too few bytes", 8 * MiB - 1, TRIAL, 83886070.0, false},
      {"too short", 8 * MiB, RoundDuration::from_millis(99), 84733414.14, false},
      {"not finite", 8 * MiB, TRIAL, std::numeric_limits<double>::infinity(), false},
      {"zero", 8 * MiB, TRIAL, 0.0, false},
      {"exactly the trial", 8 * MiB, TRIAL, 83886080.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error =
        error_of([&] { optimizer.observe_global_rate_at(c.bytes, c.elapsed, now, 0, 0, c.rate); });
    EXPECT_EQ(error, c.valid ? std::nullopt : std::optional(JointCapacityError::Invalid));
  }
  // Five refused measurements came first, yet the trace holds one entry with sequence 1: a refused
  // measurement records nothing and does not use up a number.
  ASSERT_EQ(optimizer.decisions().size(), 1u);
  const JointDecisionTrace& baseline = optimizer.decisions()[0];
  EXPECT_EQ(baseline.kind, Kind::Baseline);
  EXPECT_EQ(baseline.sequence, 1u);
  EXPECT_EQ(baseline.measured_rate, 83886080.0);
  EXPECT_EQ(baseline.at_nanos, 1000000000u);
  EXPECT_EQ(baseline.observed_nanos, 0u);
  EXPECT_EQ(optimizer.incumbent_rate(), 83886080.0);
}

TEST(JointCapacity, ATrialStandsWhenItsRatePlusOneReachesTheRequiredGain) {
  struct Case {
    double measured;
    Kind kind;
    Lanes after;
  };
  // The baseline of 100,000,000 with a gain of 0.03 requires 103,000,000. Adding one to
  // 102,999,999.5 passes that, while 102,999,998 plus one gives 102,999,999 and falls short, so
  // the move is undone.
  const Case cases[] = {{102999999.5, Kind::TrialAccepted, {1, 3}},
                        {102999998.0, Kind::TrialRejected, {2, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.measured);
    auto optimizer = JointCapacityOptimizer::create(2, {2, 2}, policy());
    observe(optimizer, 100000000.0);
    const JointMoveCandidate moves[] = {{0, 1, 500.0}};
    EXPECT_EQ(optimizer.start_trial_at(moves, RoundDuration{2, 0}, 7, 8), (Lanes{1, 3}));
    EXPECT_EQ(optimizer.reserved_bytes(), 8 * MiB);
    // The measurement is consistent with 10,300,000 bytes in 100 ms to within a millionth.
    EXPECT_EQ(
        optimizer.observe_global_rate_at(10300000, TRIAL, RoundDuration{3, 0}, 9, 10, c.measured),
        c.kind);
    EXPECT_EQ(optimizer.allocation(), c.after);
    EXPECT_EQ(optimizer.reserved_bytes(), 0u);
    // Only the trial's bytes are charged; the 10,000,000 bytes of the baseline do not count
    // against the budget.
    EXPECT_EQ(optimizer.spent_bytes(), 10300000u);
    EXPECT_EQ(optimizer.incumbent_rate(), c.kind == Kind::TrialAccepted ? c.measured : 100000000.0);
    ASSERT_EQ(optimizer.decisions().size(), 3u);
    const auto& started = optimizer.decisions()[1];
    EXPECT_EQ(started.kind, Kind::TrialStarted);
    EXPECT_EQ(started.before, (Lanes{2, 2}));
    EXPECT_EQ(started.after, (Lanes{1, 3}));
    EXPECT_EQ(started.required_rate, 103000000.0);
    EXPECT_EQ(started.context_a, 7u);
    const auto& ended = optimizer.decisions()[2];
    EXPECT_EQ(ended.kind, c.kind);
    EXPECT_EQ(ended.after, c.after);
    EXPECT_EQ(ended.observed_bytes, 10300000u);
    EXPECT_EQ(ended.observed_nanos, 100000000u);
    EXPECT_EQ(ended.sequence, 3u);
    EXPECT_EQ(ended.context_b, 10u);
  }
}

TEST(JointCapacity, TheBudgetEndsTheSearchOnce) {
  auto optimizer = JointCapacityOptimizer::create(2, {2, 2}, policy());
  observe(optimizer, 100000000.0);
  const JointMoveCandidate moves[] = {{0, 1, 500.0}, {1, 0, 400.0}};
  // Both trials measure less than the baseline and are undone, so each starts from {2, 2}.
  // Together they spend 16 MiB, the whole byte budget, and use both moves.
  for (int trial = 0; trial < 2; ++trial) {
    ASSERT_TRUE(optimizer.start_trial_at(moves, RoundDuration{2, 0}, 0, 0));
    optimizer.observe_global_rate_at(8 * MiB, TRIAL, RoundDuration{3, 0}, 0, 0, 83886080.0);
  }
  const std::size_t entries = optimizer.decisions().size();
  EXPECT_EQ(optimizer.start_trial_at(moves, RoundDuration{4, 0}, 0, 0), std::nullopt);
  ASSERT_EQ(optimizer.decisions().size(), entries + 1);
  EXPECT_EQ(optimizer.decisions().back().kind, Kind::SearchComplete);
  EXPECT_EQ(optimizer.start_trial_at(moves, RoundDuration{5, 0}, 0, 0), std::nullopt);
  EXPECT_EQ(optimizer.decisions().size(), entries + 1);  // nothing new
  // A trial while one runs, or before any baseline, is refused.
  auto fresh = JointCapacityOptimizer::create(2, {2, 2}, policy());
  EXPECT_EQ(error_of([&] {
              fresh.start_trial_at(moves, RoundDuration{1, 0}, 0, 0);
            }),
            JointCapacityError::Invalid);
}

TEST(JointCapacity, TheBestUntriedMoveGoesFirstAndNoMoveRunsTwiceFromOneAllocation) {
  auto optimizer = JointCapacityOptimizer::create(3, {2, 1, 1}, policy());
  observe(optimizer, 100000000.0);
  // The gains are equal, so the order comes from the tie rule. Once the first move is undone the
  // allocation is {2, 1, 1} again, and the second call must pass over that move.
  const JointMoveCandidate moves[] = {{0, 1, 500.0}, {2, 1, 500.0}};
  EXPECT_EQ(optimizer.start_trial_at(moves, RoundDuration{2, 0}, 0, 0), (Lanes{1, 2, 1}));
  optimizer.observe_global_rate_at(8 * MiB, TRIAL, RoundDuration{3, 0}, 0, 0, 83886080.0);
  EXPECT_EQ(optimizer.allocation(), (Lanes{2, 1, 1}));  // rejected
  EXPECT_EQ(optimizer.start_trial_at(moves, RoundDuration{4, 0}, 0, 0), (Lanes{2, 2, 0}));
}

TEST(JointCapacity, MovesFromAnEmptySourceOrWithoutARealGainAreIgnored) {
  auto optimizer = JointCapacityOptimizer::create(2, {0, 4}, policy());
  observe(optimizer, 100000000.0);
  // In turn: source 0 has no lane to give, a gain of 1.0 is not enough, the gain is not a number,
  // source and target are the same, and source 2 does not exist.
  const JointMoveCandidate moves[] = {
      {0, 1, 9000.0}, {1, 0, 1.0}, {1, 0, std::nan("")}, {1, 1, 9000.0}, {1, 2, 9000.0}};
  EXPECT_EQ(optimizer.start_trial_at(moves, RoundDuration{2, 0}, 0, 0), std::nullopt);
  EXPECT_EQ(optimizer.decisions().back().kind, Kind::SearchComplete);
  // An earlier SearchComplete does not lock the optimizer: with budget left, a usable move still
  // starts a trial.
  const JointMoveCandidate real[] = {{1, 0, 1.5}};
  EXPECT_EQ(optimizer.start_trial_at(real, RoundDuration{3, 0}, 0, 0), (Lanes{1, 3}));
}

}  // namespace
}  // namespace vellox_razod_agent::joint_capacity
