/*
 * Checks the scheduler at two levels: single decisions on hand-built source state, and a long
 * random round driven the way a worker would drive it. The usual cycle is to ask for an
 * assignment, sync the requests in flight, take a progress token, report durable bytes with it and
 * finish it. Tests that need a particular estimate or epoch write it through source_state and then
 * sync, because decisions depend on both lane targets and busy lanes. Times passed to one
 * scheduler must not run backwards, as its clocks advance with these calls.
 */
#include "vellox-razod-agent/src/transfer/marginal_scheduler/marginal_scheduler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace vellox_razod_agent::marginal_scheduler {
namespace {

using Reason = DecisionReason;
using Status = MarginalSourceStatus;

constexpr std::uint64_t MiB = 1048576;

// Dereferences the conversion result unchecked, so callers must pass seconds that a RoundDuration
// can represent.
RoundDuration at(double seconds) { return *RoundDuration::from_seconds_f64(seconds); }

// The default of 1 << 40 remaining bytes (1 TiB) lies far above the 32 MiB default tail_bytes, so
// the byte count does not suggest a round about to end. No rate ceiling is set.
MarginalContext context_at(RoundDuration now, std::uint64_t remaining = 1ull << 40,
                           std::uint64_t in_flight = 0) {
  return MarginalContext{std::nullopt, now, remaining, in_flight};
}

// Returns nothing when the call succeeds, so comparing with a specific error also fails if no
// error was thrown. Only MarginalSchedulerFailure is caught; a failure of another type, such as
// the joint optimizer's own, leaves the helper and fails the test.
template <class F>
std::optional<MarginalSchedulerError> error_of(F&& call) {
  try {
    call();
  } catch (const MarginalSchedulerFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// A current estimate of `rate` measured at `when`.
CapacityEstimate estimate(double rate, RoundDuration when = {}, std::uint64_t generation = 1) {
  // One sample over one second with zero variance. Generation 1 matches the generation a new
  // source starts with, which is what makes the estimate current; a source moved to another
  // generation no longer counts it.
  return CapacityEstimate{when, rate, 1.0, 0.0, generation, 1};
}

// Everything but the two lane limits keeps its default, so expected numbers elsewhere rest on
// defaults such as confidence_z 1.28 and a hold of one second. Changing a default can move those
// numbers.
MarginalCapacityPolicy policy(std::uint64_t total, std::uint64_t per_source) {
  MarginalCapacityPolicy p;
  p.total_lanes = total;
  p.max_lanes_per_source = per_source;
  return p;
}

TEST(MarginalPolicy, TheAgentsPolicyIsValidAndEachRuleIsChecked) {
  const MarginalCapacityPolicy good;
  EXPECT_TRUE(good.validate());
  // The lambdas capture nothing, which lets each generic lambda convert to the plain function
  // pointer stored in the table.
  const std::vector<std::pair<const char*, void (*)(MarginalCapacityPolicy&)>> broken = {
      {"no lanes", [](auto& p) { p.total_lanes = 0; }},
      {"more per source than in total", [](auto& p) { p.max_lanes_per_source = 5; }},
      {"none per source", [](auto& p) { p.max_lanes_per_source = 0; }},
      {"empty epochs", [](auto& p) { p.epoch_bytes = 0; }},
      {"confidence 0", [](auto& p) { p.confidence_z = 0; }},
      {"tolerance 1", [](auto& p) { p.gain_tolerance = 1.0; }},
      {"probe budget below an epoch", [](auto& p) { p.probe_byte_budget = p.epoch_bytes - 1; }},
      {"no tail", [](auto& p) { p.tail_bytes = 0; }},
      {"first lane above an epoch", [](auto& p) { p.first_lane_bytes = p.epoch_bytes + 1; }},
      {"no window", [](auto& p) { p.window = {}; }},
      {"no half life", [](auto& p) { p.half_life = {}; }},
      {"no revisit delay", [](auto& p) { p.revisit_delay = {}; }},
  };
  for (const auto& [name, change] : broken) {
    SCOPED_TRACE(name);
    // A new copy for each row keeps one row's change from leaking into the next.
    MarginalCapacityPolicy p = good;
    change(p);
    EXPECT_FALSE(p.validate());
    EXPECT_EQ(error_of([&] { MarginalCapacityScheduler::create(1, p); }),
              MarginalSchedulerError::Invalid);
  }
  // A valid policy is not enough: a scheduler without sources is refused as well.
  EXPECT_EQ(error_of([&] { MarginalCapacityScheduler::create(0, good); }),
            MarginalSchedulerError::Invalid);
}

// The variance is zero, yet the interval does not collapse to the rate: a margin remains that
// depends on age, samples and measured time. Here the age is 5 s against a half life of 10 s. The
// half-width is 816,497, which is confidence_z 2.0 times about 408,248, or some 4.1 % of the rate.
TEST(MarginalEstimates, BoundsWidenForOldFewAndShortMeasurements) {
  MarginalCapacityPolicy p;
  p.half_life = RoundDuration{10, 0};
  p.confidence_z = 2.0;
  p.window = RoundDuration{2, 0};
  const CapacityEstimate e{RoundDuration{5, 0}, 10000000.0, 8.0, 0.0, 1, 3};
  const auto b = e.bounds(RoundDuration{10, 0}, p);
  EXPECT_EQ(std::llround(b.lower), 9183503);
  EXPECT_EQ(std::llround(b.upper), 10816497);
  // At 4 s the estimate, measured at 5 s, would have a negative age, so the call throws rather
  // than treating it as new.
  EXPECT_EQ(error_of([&] {
              e.bounds(RoundDuration{4, 0}, p);
            }),
            MarginalSchedulerError::ClockRegressed);
}

// Walks three lanes across two sources: source 0 takes one, then a second to explore, and source 1
// takes the last. Each sync between the calls matters, since a source is handed a request only
// while its active lanes are below its target.
TEST(MarginalAssignment, NewSourcesGetTheirFirstLaneAndUnusedLanesAreServedAsTheyAre) {
  auto scheduler = MarginalCapacityScheduler::create(2, policy(3, 2));
  const std::size_t first[] = {0};
  EXPECT_EQ(scheduler.next_assignment(first, context_at(at(0))), 0u);
  EXPECT_EQ(scheduler.decisions().back().reason, Reason::FirstLane);
  const std::uint64_t one[] = {1, 0};
  scheduler.sync_active_lanes(one, at(0));
  // Source 0 has no estimate at one lane yet: it grows to measure the next lane count.
  EXPECT_EQ(scheduler.next_assignment(first, context_at(at(0.1))), 0u);
  EXPECT_EQ(scheduler.decisions().back().reason, Reason::Frontier);
  const std::uint64_t two[] = {2, 0};
  scheduler.sync_active_lanes(two, at(0.1));
  // With one lane spare and source 0 running 2 of 2 lanes, the new source 1 gets its first lane.
  const std::size_t both[] = {0, 1};
  EXPECT_EQ(scheduler.next_assignment(both, context_at(at(0.2))), 1u);
  EXPECT_EQ(scheduler.decisions().back().reason, Reason::FirstLane);
  EXPECT_EQ(scheduler.source(1).target_lanes, 1u);
  // Source 1 holds an allocated lane without a request: it takes the next one, no change.
  const std::size_t decisions = scheduler.decisions().size();
  EXPECT_EQ(scheduler.next_assignment(both, context_at(at(0.3))), 1u);
  // Serving an unused lane is still recorded as a decision, although the target stays at 1. Code
  // that reads the trace must not take every entry for a lane change.
  EXPECT_EQ(scheduler.decisions().size(), decisions + 1);
  EXPECT_EQ(scheduler.decisions().back().reason, Reason::UnusedLane);
  EXPECT_EQ(scheduler.source(1).target_lanes, 1u);
  // A repeated candidate is refused before any clock moves.
  const std::size_t repeated[] = {1, 1};
  // The time 0.05 s is also earlier than the last call at 0.3 s. Getting Invalid instead of
  // ClockRegressed shows that the candidate list is checked first.
  EXPECT_EQ(error_of([&] { scheduler.next_assignment(repeated, context_at(at(0.05))); }),
            MarginalSchedulerError::Invalid);
  // Valid indexes are 0 and 1 for two sources, so 2 is the first one out of range.
  const std::size_t outside[] = {2};
  EXPECT_EQ(error_of([&] { scheduler.next_assignment(outside, context_at(at(0.4))); }),
            MarginalSchedulerError::Invalid);
}

// Target 3 with 2 lanes busy leaves one lane to fill, so it is used before any growth is
// considered, even though the total of 4 would allow a further lane.
TEST(MarginalAssignment, ACandidateWithSpareTargetLanesIsReturnedWithoutAChange) {
  auto scheduler = MarginalCapacityScheduler::create(1, policy(4, 4));
  auto& s = scheduler.source_state(0);
  s.target_lanes = 3;
  s.status = Status::Running;
  const std::uint64_t active[] = {2};
  scheduler.sync_active_lanes(active, at(1));
  const std::size_t only[] = {0};
  EXPECT_EQ(scheduler.next_assignment(only, context_at(at(1))), 0u);
  EXPECT_EQ(scheduler.source(0).target_lanes, 3u);
  EXPECT_EQ(scheduler.decisions().back().reason, Reason::UnusedLane);
}

// The scores differ by only 0.5 B/s, 1000.5 against 1000, and count as a tie. The tie goes to
// source 1 because it would reach 2 lanes while source 0 would reach 3. A strict comparison of
// scores would pick source 0.
TEST(MarginalAssignment, NearlyEqualScoresGoToTheSmallerNewLaneCount) {
  auto scheduler = MarginalCapacityScheduler::create(2, policy(8, 4));
  const RoundDuration now{10, 0};
  auto& a = scheduler.source_state(0);  // 2 lanes; a third adds 1000.5 B/s
  a.target_lanes = 2;
  a.status = Status::Running;
  a.estimates[2] = estimate(5000.0, now);
  a.estimates[3] = estimate(6000.5, now);
  auto& b = scheduler.source_state(1);  // 1 lane; a second adds 1000 B/s
  b.target_lanes = 1;
  b.status = Status::Running;
  b.estimates[1] = estimate(3000.0, now);
  b.estimates[2] = estimate(4000.0, now);
  const std::size_t both[] = {0, 1};
  const auto addition = scheduler.best_addition(both, context_at(now), false);
  ASSERT_TRUE(addition);
  EXPECT_EQ(addition->source, 1u);
  EXPECT_EQ(addition->lanes, 2u);
  EXPECT_EQ(addition->reason, Reason::MeasuredGrowth);
  EXPECT_DOUBLE_EQ(addition->score, 1000.0);
  // A source that just changed its lanes is held, and its larger held gain blocks the other.
  a.fresh_since = at(9.5);
  EXPECT_EQ(scheduler.best_addition(both, context_at(now), false), std::nullopt);
}

// A parked source has no lanes running, so an older current estimate is the only evidence for
// bringing it back. Once its generation no longer matches, that evidence is void and the source
// stays parked.
TEST(MarginalAssignment, AParkedSourceWithoutCurrentEstimatesIsNeverRevisited) {
  auto scheduler = MarginalCapacityScheduler::create(2, policy(4, 2));
  auto& parked = scheduler.source_state(1);
  parked.status = Status::Parked;
  parked.generation = 2;
  parked.estimates[1] = estimate(9000000.0, {}, 1);  // of an older generation
  const std::size_t only[] = {1};
  EXPECT_EQ(scheduler.best_addition(only, context_at(at(100)), false), std::nullopt);
  parked.estimates[1].generation = 2;  // current: revisited with its per-lane rate
  const auto addition = scheduler.best_addition(only, context_at(at(100)), false);
  ASSERT_TRUE(addition);
  EXPECT_EQ(addition->reason, Reason::Exploratory);
  EXPECT_EQ(addition->lanes, 1u);
  // The score is 9,000,000 divided by one lane. The measurement is 100 s old against a half life
  // of 8 s, yet the score is the full rate: age does not discount it here.
  EXPECT_DOUBLE_EQ(addition->score, 9000000.0);
  // Not before the revisit delay, and not near the end.
  parked.fresh_since = at(99.5);
  EXPECT_EQ(scheduler.best_addition(only, context_at(at(100)), false), std::nullopt);
  parked.fresh_since = {};
  EXPECT_EQ(scheduler.best_addition(only, context_at(at(100)), true), std::nullopt);
}

// Both lanes are allocated, so growth has to come from another source. The lane that source 1
// holds carries no request, so nothing must drain and the removal and the addition both happen
// within one call.
TEST(MarginalAssignment, WithLanesFullAnUnusedLaneMovesToASaturatedSourceAtOnce) {
  MarginalCapacityPolicy p = policy(2, 2);
  p.gain_tolerance = 0.5;
  auto scheduler = MarginalCapacityScheduler::create(2, p);
  const RoundDuration now{10, 0};
  auto& busy = scheduler.source_state(0);  // uses its one lane; a second would add 1,000,000
  busy.target_lanes = 1;
  busy.status = Status::Running;
  busy.estimates[1] = estimate(1000000.0, now);
  busy.estimates[2] = estimate(2000000.0, now);
  auto& idle = scheduler.source_state(1);  // holds a lane it does not use; losing it costs 400,000
  idle.target_lanes = 1;
  idle.status = Status::Running;
  idle.estimates[2] = estimate(400000.0, now);
  const std::uint64_t active[] = {1, 0};
  scheduler.sync_active_lanes(active, now);
  // The unused lane is priced at the full 400,000 of the estimate held at two lanes, although the
  // source has a target of one and no estimate there. Neither a confidence margin nor a per-lane
  // share is applied.
  ASSERT_EQ(scheduler.removable_lane_gain(1, now), 400000.0);

  const std::size_t only[] = {0};
  EXPECT_EQ(scheduler.next_assignment(only, context_at(now)), 0u);
  EXPECT_EQ(scheduler.source(0).target_lanes, 2u);
  EXPECT_EQ(scheduler.source(1).target_lanes, 0u);
  EXPECT_EQ(scheduler.source(1).status, Status::Parked);
  const auto& trace = scheduler.decisions();
  // The removal comes first in the trace, so replaying the decisions in order never shows more
  // than two lanes allocated.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].reason, Reason::LaneRemoved);
  EXPECT_EQ(trace[0].source, 1u);
  EXPECT_DOUBLE_EQ(trace[0].gain, 600000.0);  // 600,000 exceeds 400,000 × 0.5 + 1
  EXPECT_EQ(trace[1].reason, Reason::MeasuredGrowth);
  EXPECT_EQ(trace[1].lanes_before, 1u);
  EXPECT_EQ(trace[1].lanes_after, 2u);
  EXPECT_DOUBLE_EQ(trace[1].gain, 1000000.0);
  EXPECT_EQ(trace[1].sequence, trace[0].sequence + 1);
}

// Here the victim's lane is busy. Its target drops to 0 at once, but the gaining source keeps its
// old target until the running request ends; raising it earlier could put three requests in flight
// under a total of two.
TEST(MarginalAssignment, WithLanesFullABetterAdditionIsPromisedUntilTheVictimDrains) {
  auto scheduler = MarginalCapacityScheduler::create(2, policy(2, 2));
  const RoundDuration now{10, 0};
  auto& strong = scheduler.source_state(0);
  strong.target_lanes = 1;
  strong.status = Status::Running;
  strong.estimates[1] = estimate(1000000.0, now);
  strong.estimates[2] = estimate(2000000.0, now);
  auto& weak = scheduler.source_state(1);
  weak.target_lanes = 1;
  weak.status = Status::Running;
  weak.estimates[1] = estimate(400000.0, now);
  const std::uint64_t busy[] = {1, 1};
  scheduler.sync_active_lanes(busy, now);
  // Losing the weak lane costs its lower bound: 400,000 less 1.28 × 40,000.
  ASSERT_DOUBLE_EQ(*scheduler.removable_lane_gain(1, now), 348800.0);

  const std::size_t only[] = {0};
  EXPECT_EQ(scheduler.next_assignment(only, context_at(now)), std::nullopt);
  ASSERT_TRUE(scheduler.pending());
  EXPECT_EQ(scheduler.pending()->source, 0u);
  // The reservation stores the lane count to be reached, 2, not the number of lanes to add.
  EXPECT_EQ(scheduler.pending()->lanes, 2u);
  EXPECT_EQ(scheduler.source(1).target_lanes, 0u);
  EXPECT_EQ(scheduler.decisions().back().reason, Reason::LaneRemoved);
  // The removal records the net gain, 651,200, while the later addition records its own gross gain
  // of 1,000,000.
  EXPECT_DOUBLE_EQ(scheduler.decisions().back().gain, 1000000.0 - 348800.0);
  // While the weak source's request still runs, the promise waits.
  EXPECT_EQ(scheduler.next_assignment(only, context_at(at(10.5))), std::nullopt);
  EXPECT_EQ(scheduler.source(0).target_lanes, 1u);
  const std::uint64_t drained[] = {1, 0};
  // The promise is released by this sync showing source 1 at zero, not by the passing of time: the
  // call at 10.5 s still found the lane busy.
  scheduler.sync_active_lanes(drained, at(11));
  EXPECT_EQ(scheduler.next_assignment(only, context_at(at(11))), 0u);
  EXPECT_FALSE(scheduler.pending());
  EXPECT_EQ(scheduler.source(0).target_lanes, 2u);
  EXPECT_EQ(scheduler.decisions().back().reason, Reason::MeasuredGrowth);
  EXPECT_DOUBLE_EQ(scheduler.decisions().back().gain, 1000000.0);
}

// The reconciling step also works on a scheduler made without joint control. A desired allocation
// needs one entry per source, so three entries for two sources are refused. Disabling the source
// that was promised the lane drops the reservation, which otherwise would wait for a source that
// can no longer use it.
TEST(MarginalAssignment, AJointMoveThatMustWaitForDrainingLanesIsPendingUntilDisabled) {
  auto scheduler = MarginalCapacityScheduler::create(2, policy(2, 2));
  const std::size_t first[] = {0};
  const std::size_t second[] = {1};
  scheduler.next_assignment(first, context_at(at(0)));
  const std::uint64_t one[] = {1, 0};
  scheduler.sync_active_lanes(one, at(0));
  EXPECT_EQ(scheduler.next_assignment(second, context_at(at(0))), 1u);
  const std::uint64_t both[] = {1, 1};
  scheduler.sync_active_lanes(both, at(0));
  EXPECT_EQ(error_of([&] {
              scheduler.reconcile_joint_allocation({0, 2, 0}, context_at(at(1)));
            }),
            MarginalSchedulerError::Invalid);
  // The desired lanes equal the current targets, so nothing is changed.
  EXPECT_EQ(scheduler.reconcile_joint_allocation({1, 1}, context_at(at(1))).kind,
            JointGuardKind::NoChange);
  const auto action = scheduler.reconcile_joint_allocation({2, 0}, context_at(at(1)));
  EXPECT_EQ(action.kind, JointGuardKind::Pending);  // both lanes still busy
  ASSERT_TRUE(scheduler.pending());
  EXPECT_EQ(scheduler.pending()->source, 0u);
  EXPECT_EQ(scheduler.source(1).target_lanes, 0u);
  scheduler.disable(0, at(2));
  EXPECT_FALSE(scheduler.pending());
  EXPECT_EQ(scheduler.source(0).status, Status::Disabled);
  EXPECT_EQ(scheduler.source(0).target_lanes, 0u);
}

// One reconciliation may move at most a single lane. From 1, 1, 2 the request for 2, 2, 0 keeps
// the total at four but needs two moves, so the total alone does not make it acceptable.
TEST(MarginalAssignment, AnAllocationOfSeveralMovesIsRefused) {
  auto scheduler = MarginalCapacityScheduler::create(3, policy(4, 4));
  scheduler.source_state(0).target_lanes = 1;
  scheduler.source_state(1).target_lanes = 1;
  scheduler.source_state(2).target_lanes = 2;
  // Two sources up by one and one down by two.
  EXPECT_EQ(error_of([&] {
              scheduler.reconcile_joint_allocation({2, 2, 0}, context_at(at(1)));
            }),
            MarginalSchedulerError::Invalid);
  EXPECT_EQ(error_of([&] {
              scheduler.reconcile_joint_allocation({2, 1, 2}, context_at(at(1)));
            }),
            MarginalSchedulerError::Invalid);  // five lanes
  // Source 2 keeps its two lanes: the refusal came before any lane was taken away.
  EXPECT_EQ(scheduler.source(2).target_lanes, 2u);
}

// A source with an open, measuring epoch at `lanes`, each of them busy, and a current estimate.
void measuring_at(MarginalCapacityScheduler& scheduler, std::uint64_t lanes, double rate) {
  auto& s = scheduler.source_state(0);
  s.target_lanes = lanes;
  s.status = Status::Running;
  s.estimates[lanes] = estimate(rate);
  MarginalEpoch epoch;
  epoch.last_event_at = RoundDuration{};
  // Epoch numbers handed out by the scheduler start at 1, so 100 cannot be mistaken for one of the
  // first epochs it opens itself. Tests use this to tell whether the planted epoch is still in
  // place.
  epoch.sequence = 100;
  epoch.lanes = lanes;
  epoch.window_nanos = 1000000000;
  epoch.min_bytes = 1000000;
  epoch.measuring = true;
  s.epoch = epoch;
  std::vector<std::uint64_t> active{lanes};
  // The busy count must equal the epoch's lanes, or tokens taken afterwards are not counted and
  // nothing is measured.
  scheduler.sync_active_lanes(active, RoundDuration{});
}

// One epoch of one second delivering `bytes`, counted from `start`.
void epoch_of(MarginalCapacityScheduler& scheduler, double start, std::uint64_t bytes) {
  // The token is taken at the start because only bytes reported with a counted token of the open
  // epoch enter its measurement. With one second between the two calls, the byte count is also the
  // rate in bytes per second.
  const auto token = scheduler.progress_token(0, at(start));
  ASSERT_TRUE(token);
  ASSERT_TRUE(token->counted);
  scheduler.durable_progress_with_token(0, bytes, at(start + 1), *token);
}

// A single deviating epoch is blended in as possible noise: the mean of 1,000,000 and 1,250,000 is
// 1,125,000. A second one in the same direction and at the same lane count starts a new
// generation, which makes all estimates of the old generation stale.
TEST(MarginalMeasurement, TwoDeviatingEpochsInOneDirectionConfirmARegimeChange) {
  struct Case {
    const char* name;
    double second_factor;
    std::uint64_t generation;
  };
  // The first epoch lies 25 % above 1,000,000 and blends the estimate to 1,125,000; the second
  // is compared with that.
  const Case cases[] = {{"up twice", 1.25, 2}, {"up then down", 0.75, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduler = MarginalCapacityScheduler::create(1, policy(4, 4));
    measuring_at(scheduler, 3, 1000000.0);
    epoch_of(scheduler, 0, 1250000);
    EXPECT_EQ(scheduler.source(0).generation, 1u);
    EXPECT_DOUBLE_EQ(scheduler.source(0).estimates[3].rate, 1125000.0);
    EXPECT_EQ(scheduler.source(0).shift_count, 1u);
    epoch_of(scheduler, 1, static_cast<std::uint64_t>(1125000.0 * c.second_factor));
    EXPECT_EQ(scheduler.source(0).generation, c.generation);
    if (c.generation == 2) {
      // The second epoch delivers 1,125,000 × 1.25 = 1,406,250 and replaces the estimate. Blending
      // again would have given 1,265,625.
      EXPECT_DOUBLE_EQ(scheduler.source(0).estimates[3].rate, 1406250.0);
      EXPECT_EQ(scheduler.source(0).estimates[3].samples, 1u);
      EXPECT_EQ(scheduler.source(0).shift_count, 0u);
    }
  }
  // One epoch above, then one at another lane count: no change either.
  auto scheduler = MarginalCapacityScheduler::create(1, policy(4, 4));
  measuring_at(scheduler, 3, 1000000.0);
  epoch_of(scheduler, 0, 1250000);
  // The open epoch is moved to 4 lanes by hand, together with the target, the estimate and the
  // busy count, so that the second deviation falls on a different lane count from the first.
  scheduler.source_state(0).epoch->lanes = 4;
  scheduler.source_state(0).estimates[4] = estimate(1000000.0);
  scheduler.source_state(0).target_lanes = 4;
  const std::uint64_t four[] = {4};
  scheduler.sync_active_lanes(four, at(1));
  epoch_of(scheduler, 1, 1250000);
  EXPECT_EQ(scheduler.source(0).generation, 1u);
}

// Bytes delivered by one busy lane say nothing about the rate at two, so the epoch's clock stands
// still. The 20 reports of 4 MiB still add up to 80 MiB of durable bytes, since delivery is
// accounted for separately from measurement.
TEST(MarginalMeasurement, AnEpochAtMoreLanesThanAreBusyNeverMeasures) {
  auto scheduler = MarginalCapacityScheduler::create(1, policy(4, 4));
  measuring_at(scheduler, 2, 1000000.0);
  const std::uint64_t one[] = {1};
  scheduler.sync_active_lanes(one, RoundDuration{});
  const auto token = scheduler.progress_token(0, RoundDuration{});
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->counted);
  for (int second = 1; second <= 20; ++second) {
    scheduler.durable_progress_with_token(0, 4 * MiB, at(second), *token);
  }
  ASSERT_TRUE(scheduler.source(0).epoch);
  EXPECT_EQ(scheduler.source(0).epoch->sequence, 100u);  // never closed
  EXPECT_EQ(scheduler.source(0).epoch->measured_nanos, 0u);
  EXPECT_EQ(scheduler.source(0).durable_bytes, 80 * MiB);
  // Tokens without a probe finish without effect, even for a source that does not exist.
  EXPECT_EQ(error_of([&] { scheduler.finish_progress_token(7, *token, at(21)); }), std::nullopt);
}

// A lane change replaces the open epoch while requests from before it are still running. Their
// tokens carry the old epoch number, so the late 4 MiB add to durable_bytes but cannot inflate the
// new epoch's rate.
TEST(MarginalMeasurement, ACountedTokenOfAReplacedEpochCountsTowardNothing) {
  auto scheduler = MarginalCapacityScheduler::create(1, policy(4, 4));
  measuring_at(scheduler, 3, 1000000.0);
  const auto token = scheduler.progress_token(0, at(0));
  ASSERT_TRUE(token && token->counted);
  scheduler.change_target(0, 4, at(0.5), Reason::MeasuredGrowth, context_at(at(0.5)), 0.0);
  const std::uint64_t four[] = {4};
  scheduler.sync_active_lanes(four, at(0.5));
  ASSERT_TRUE(scheduler.source(0).epoch);
  EXPECT_NE(scheduler.source(0).epoch->sequence, token->epoch);
  scheduler.durable_progress_with_token(0, 4 * MiB, at(3), *token);
  EXPECT_EQ(scheduler.source(0).epoch->measured_bytes, 0u);
  EXPECT_EQ(scheduler.source(0).durable_bytes, 4 * MiB);
  // Lane changes move by one lane and stay within the per-source maximum.
  EXPECT_EQ(error_of([&] {
              scheduler.change_target(0, 2, at(3), Reason::LaneRemoved, context_at(at(3)), 0.0);
            }),
            MarginalSchedulerError::Invalid);
  EXPECT_EQ(error_of([&] {
              scheduler.change_target(0, 5, at(3), Reason::Frontier, context_at(at(3)), 0.0);
            }),
            MarginalSchedulerError::Invalid);
}

// With one source and one lane, the allocation is complete as soon as that lane is busy. The
// measured time is made of pieces: 50 ms before the pause, then 20 ms and 30 ms after it.
TEST(MarginalJoint, TheFirstObservationNeedsATrialOfBytesAndTimeAtTheFullAllocation) {
  auto scheduler = MarginalCapacityScheduler::new_joint(1, policy(1, 1));
  const std::size_t only[] = {0};
  EXPECT_EQ(scheduler.next_assignment(only, context_at(at(0))), 0u);
  const std::uint64_t busy[] = {1};
  const std::uint64_t idle[] = {0};
  scheduler.sync_active_lanes(busy, at(0));
  const auto early = scheduler.progress_token(0, at(0.05));  // before the measurement may start
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->joint_counted);
  const auto token = scheduler.progress_token(0, at(0.1));
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->joint_counted);
  scheduler.durable_progress_with_token(0, 4 * MiB, at(0.15), *token);
  // The request ends early: the joint clock pauses while the allocation is not busy.
  scheduler.sync_active_lanes(idle, at(0.15));
  scheduler.sync_active_lanes(busy, at(5));
  // The token taken before the pause still counts, so pausing does not start a new joint epoch.
  scheduler.durable_progress_with_token(0, 4 * MiB, at(5.02), *token);
  EXPECT_TRUE(scheduler.joint_trace().empty());  // 8 MiB but only 70 ms measured
  scheduler.durable_progress_with_token(0, 1, at(5.05), *token);
  const auto trace = scheduler.joint_trace();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].kind, joint_capacity::JointDecisionKind::Baseline);
  // The divisor is the 0.1 s of busy time. Counting the idle gap as well would spread the bytes
  // over 4.95 s and give about 1.7 MB/s instead of about 83.9 MB/s.
  EXPECT_NEAR(*trace[0].measured_rate, (8.0 * MiB + 1) / 0.1, 1.0);
  const auto budget = scheduler.joint_budget_snapshot();
  ASSERT_TRUE(budget);
  // Both budgets come from the policy's defaults, probe_byte_budget and probe_time_budget.
  EXPECT_EQ(budget->byte_budget, 16 * MiB);
  EXPECT_EQ(budget->time_budget_nanos, 2000000000u);
  EXPECT_EQ(MarginalCapacityScheduler::create(1, policy(1, 1)).joint_budget_snapshot(),
            std::nullopt);
}

// The fixed seed makes each run draw the same numbers. The body plays the worker for up to 20,000
// steps, with and without joint control, and checks the lane limits after each step. Any scheduler
// exception escapes and fails the test.
TEST(MarginalProperties, ARandomRoundKeepsLanesWithinTheirBoundsAndNeverFails) {
  std::mt19937_64 random(5);
  const std::size_t n = 4;
  for (const bool joint : {false, true}) {
    SCOPED_TRACE(joint ? "joint" : "marginal");
    MarginalCapacityPolicy p;
    p.total_lanes = 6;
    p.max_lanes_per_source = 3;
    auto scheduler = joint ? MarginalCapacityScheduler::new_joint(n, p)
                           : MarginalCapacityScheduler::create(n, p);
    struct Request {
      std::size_t source;
      ProgressToken token;
      std::uint64_t left;
    };
    std::vector<Request> open;
    std::vector<std::uint64_t> active(n, 0);
    std::vector<double> speed{40e6, 20e6, 5e6, 60e6};
    std::uint64_t remaining = 4096ull * 4 * MiB;
    std::uint64_t nanos = 0;
    for (int step = 0; step < 20000 && remaining > 0; ++step) {
      // Time moves on by 1 ms to just under 21 ms, so the clock strictly increases from step to
      // step.
      nanos += 1000000 + random() % 20000000;
      const RoundDuration now = RoundDuration::from_nanos(nanos);
      std::uint64_t in_flight = 0;
      for (const Request& r : open) in_flight += r.left;
      std::vector<std::size_t> candidates;
      for (std::size_t s = 0; s < n; ++s) {
        if (random() % 4 != 0) candidates.push_back(s);
      }
      if (!candidates.empty()) {
        const auto chosen =
            scheduler.next_assignment(candidates, {std::nullopt, now, remaining, in_flight});
        if (chosen) {
          const auto& s = scheduler.source(*chosen);
          // The caller is about to start one more request, so the chosen source must have a free
          // lane at this moment.
          ASSERT_LT(s.active_lanes, s.target_lanes);
          active[*chosen] += 1;
          // The new request is synced before its token is taken, because whether a token is
          // counted depends on the busy lanes, including this one. If no token is given, the count
          // is taken back and synced again.
          scheduler.sync_active_lanes(active, now);
          const auto token = scheduler.progress_token(*chosen, now);
          if (token)
            open.push_back({*chosen, *token, 4 * MiB});
          else
            active[*chosen] -= 1;
          scheduler.sync_active_lanes(active, now);
        }
      }
      for (std::size_t i = 0; i < open.size();) {
        Request& r = open[i];
        // At least one byte is reported for each open request. For a speed of 40e6 the draw gives
        // 1, 200,001 or 400,001 bytes, cut to what the request has left.
        const auto bytes = std::min<std::uint64_t>(
            r.left, 1 + static_cast<std::uint64_t>(speed[r.source] * 0.005 * (random() % 3)));
        if (bytes > 0 && bytes <= r.left) {
          scheduler.durable_progress_with_token(r.source, bytes, now, r.token);
          r.left -= bytes;
          // Requests are always opened with 4 MiB, even when less remains, so the subtraction is
          // capped to keep the unsigned count from wrapping.
          remaining -= std::min(remaining, bytes);
        }
        if (r.left == 0) {
          scheduler.finish_progress_token(r.source, r.token, now);
          active[r.source] -= 1;
          scheduler.sync_active_lanes(active, now);
          // Erasing shifts the next request into index i, so i advances only in the other branch.
          // The reference r must not be used after this point.
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      // Source 3 may still have requests open, so their tokens go on reporting and finishing after
      // the source is disabled. The round has to reach this step for the status check after the
      // loop to hold; smaller totals or higher speeds could end it sooner.
      if (step == 9000) scheduler.disable(3, now);
      std::uint64_t targets = 0;
      for (std::size_t s = 0; s < n; ++s) {
        const auto& source = scheduler.source(s);
        ASSERT_LE(source.target_lanes, p.max_lanes_per_source);
        targets += source.target_lanes;
        for (const CapacityEstimate& e : source.estimates) {
          // Lane counts without a measurement have no time to age from, so bounds are asked only
          // for real estimates.
          if (!e.measured_at) continue;
          ASSERT_GE(e.rate, 0.0);
          ASSERT_GE(e.bounds(now, p).lower, 0.0);
        }
      }
      // Targets are summed, not busy lanes: a reservation that waits for a draining lane must not
      // push the allocation above the total either.
      ASSERT_LE(targets, p.total_lanes);
    }
    EXPECT_EQ(scheduler.source(3).status, Status::Disabled);
    // Guards against a round that keeps every limit merely because no epoch ever completes: at
    // least one estimate must hold a sample.
    bool learned = false;
    for (std::size_t s = 0; s < n; ++s) {
      for (const CapacityEstimate& e : scheduler.source(s).estimates) learned |= e.samples > 0;
    }
    EXPECT_TRUE(learned);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::marginal_scheduler
