/*
 * Drives the credit scheduler with hand-made round times and checks what it selects, which
 * deadlines it gives, what its snapshots show and which calls it refuses. Most tests make a
 * scheduler with the default policy and take requests through dispatch, progress and a closing
 * call. The times given to one source must not go backwards, so the order of the calls matters.
 * The last test runs a seeded random mix of operations beside a simple model and compares the
 * counters at the end.
 */
#include "vellox-razod-agent/src/transfer/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace vellox_razod_agent::scheduler {
namespace {

constexpr std::uint64_t MiB = 1048576;

// The result is dereferenced without a check, so `seconds` must be finite and not negative.
RoundDuration at(double seconds) { return *RoundDuration::from_seconds_f64(seconds); }

// Turns a refusal into a value: the code of a SchedulerFailure, or nothing when the call returns.
// Another exception type passes through and fails the test.
template <class F>
std::optional<SchedulerError> error_of(F&& call) {
  try {
    call();
  } catch (const SchedulerFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// The default corpus of 0 gives the smallest proof size, 1 MiB.
ThroughputCreditScheduler scheduler_of(std::size_t sources, std::uint64_t corpus = 0) {
  return ThroughputCreditScheduler::new_for_corpus(sources, ThroughputCreditPolicy{}, corpus);
}

// Source `s` delivers 2 MiB at 1 MiB/s between `start` and `start` + 2 s and completes: proven,
// with a throughput of 1 MiB/s and no variance.
void prove(ThroughputCreditScheduler& scheduler, std::size_t s, double start = 0) {
  // The whole 2 MiB are dispatched at once, because durable bytes may not exceed dispatched bytes.
  scheduler.dispatched_at(s, 2 * MiB, at(start));
  scheduler.durable_progress_at(s, MiB, at(start + 1));
  // The closing call takes only the durable bytes not yet reported: 1 MiB came as progress, so 1
  // MiB is left of the 2 MiB.
  scheduler.completed_at(s, 2 * MiB, MiB, at(start + 2));
}

TEST(ThroughputCredit, ProofBytesAreOneAndAHalfPercentClampedToOneToEightMiB) {
  // 1.5 % would be 150,000,000 bytes, so the upper bound of 8 MiB applies; 10,000,000 below gives
  // 150,000 and is raised to 1 MiB.
  EXPECT_EQ(proof_bytes_for_corpus(10000000000), 8388608u);
  EXPECT_EQ(proof_bytes_for_corpus(100000000), 1500000u);
  EXPECT_EQ(proof_bytes_for_corpus(10000000), 1048576u);
  EXPECT_EQ(proof_bytes_for_corpus(0), 1048576u);
  // Multiplying this corpus by 15 would overflow 64 bits; the result must still be the upper bound
  // and not a wrapped small number.
  EXPECT_EQ(proof_bytes_for_corpus(std::numeric_limits<std::uint64_t>::max()), 8388608u);
  EXPECT_EQ(scheduler_of(1, 100000000).proof_bytes(), 1500000u);
}

TEST(ThroughputCredit, CreationRefusesNoSourcesAndPoliciesOutsideTheirRules) {
  const ThroughputCreditPolicy good;
  struct Case {
    const char* name;
    ThroughputCreditPolicy policy;
    std::size_t sources;
    bool valid;
  };
  // Each case changes one field of a copy of the valid policy, so a refusal points to that field
  // alone.
  auto with = [&](auto change) {
    ThroughputCreditPolicy p = good;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"defaults", good, 1, true},
      {"no source", good, 0, false},
      {"smoothing 1", with([](auto& p) { p.smoothing = 1.0; }), 1, true},
      {"smoothing 0", with([](auto& p) { p.smoothing = 0.0; }), 1, false},
      {"smoothing above 1", with([](auto& p) { p.smoothing = 1.01; }), 1, false},
      {"smoothing NaN", with([](auto& p) { p.smoothing = std::nan(""); }), 1, false},
      {"multiplier 1", with([](auto& p) { p.timeout_multiplier = 1.0; }), 1, true},
      {"multiplier below 1", with([](auto& p) { p.timeout_multiplier = 0.99; }), 1, false},
      {"multiplier infinite",
       with([](auto& p) { p.timeout_multiplier = std::numeric_limits<double>::infinity(); }), 1,
       false},
      {"no minimum timeout", with([](auto& p) { p.minimum_timeout = {}; }), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error =
        error_of([&] { ThroughputCreditScheduler::new_for_corpus(c.sources, c.policy, 1000); });
    EXPECT_EQ(error, c.valid ? std::nullopt : std::optional(SchedulerError::Invalid));
  }
}

TEST(ThroughputCredit, NewSourcesAreTriedFirstOneRequestAtATime) {
  auto scheduler = scheduler_of(5);
  const std::size_t candidates[] = {4, 2};
  // The candidates are listed as 4, 2 to show that the lower index wins, not the first in the
  // list.
  EXPECT_EQ(scheduler.select_source_at(candidates, MiB, at(0)), 2u);
  scheduler.dispatched_at(2, MiB, at(0));
  EXPECT_EQ(scheduler.select_source_at(candidates, MiB, at(0)), 4u);
  scheduler.dispatched_at(4, MiB, at(0));
  // Both candidates are unproven and have a request in flight, so there is no choice even though
  // the list is valid.
  EXPECT_EQ(scheduler.select_source_at(candidates, MiB, at(0)), std::nullopt);
}

TEST(ThroughputCredit, ACoolingSourceComesBackOneSecondAfterItsFailure) {
  auto scheduler = scheduler_of(1);
  scheduler.dispatched_at(0, MiB, at(10));
  scheduler.failed_at(0, MiB, 0, at(10.5), false);
  EXPECT_EQ(scheduler.snapshot(0)->status, static_cast<std::uint8_t>(CreditStatus::CoolingDown));
  const std::size_t only[] = {0};
  // The failure at 10.5 s blocks the source until 11.5 s: 11.4 s is too early, and the end itself
  // already counts as free.
  EXPECT_EQ(scheduler.select_source_at(only, MiB, at(11.4)), std::nullopt);
  EXPECT_EQ(scheduler.select_source_at(only, MiB, at(11.5)), 0u);
  // A permanent failure disables it for good: no selection, no dispatch.
  scheduler.dispatched_at(0, MiB, at(12));
  scheduler.failed_at(0, MiB, 0, at(12), true);
  EXPECT_TRUE(scheduler.snapshot(0)->disabled);
  EXPECT_EQ(scheduler.select_source_at(only, MiB, at(20)), std::nullopt);
  EXPECT_EQ(error_of([&] { scheduler.dispatched_at(0, MiB, at(20)); }), SchedulerError::Invalid);
}

TEST(ThroughputCredit, AProvenSourceWithOneCompletionIsHeldToOneRequest) {
  auto scheduler = scheduler_of(1);
  prove(scheduler, 0);
  const auto proven = *scheduler.snapshot(0);
  EXPECT_EQ(proven.status, static_cast<std::uint8_t>(CreditStatus::Proven));
  // 1 MiB after 1 s and 2 MiB after 2 s are the same rate, so smoothing leaves 1 MiB/s and the
  // variation is 0. The latency is the 1 s from dispatch to first progress.
  EXPECT_EQ(proven.throughput_bytes_per_second, MiB);
  EXPECT_EQ(proven.latency_micros, 1000000u);
  EXPECT_EQ(proven.variation_ppm, 0u);
  EXPECT_EQ(proven.busy_nanos, 2000000000u);

  const std::size_t only[] = {0};
  scheduler.dispatched_at(0, MiB, at(3));
  // The source is proven but has one completion, so the open request blocks a second one.
  EXPECT_EQ(scheduler.select_source_at(only, MiB, at(3)), std::nullopt);
  scheduler.completed_at(0, MiB, MiB, at(4));
  scheduler.dispatched_at(0, MiB, at(5));
  EXPECT_EQ(scheduler.select_source_at(only, MiB, at(5)), 0u);  // two completions: concurrent
}

TEST(ThroughputCredit, ProvenSourcesRankByExpectedFinishAndTiesGoToTheLowerIndex) {
  auto scheduler = scheduler_of(3);
  prove(scheduler, 1);
  prove(scheduler, 2);
  const std::size_t both[] = {2, 1};
  // Both sources have the same history and nothing queued, so their expected finishes tie.
  EXPECT_EQ(scheduler.select_source_at(both, MiB, at(3)), 1u);
  // Work queued on source 1 moves the next request to source 2.
  scheduler.dispatched_at(1, MiB, at(3));
  // This second completion lifts the limit of one request, so that below source 1 loses by its
  // queue and not because it is barred.
  scheduler.completed_at(1, MiB, MiB, at(4));
  // With 4 MiB queued, a further 1 MiB means 5 s of transfer at 1 MiB/s, against 1 s on the idle
  // source 2.
  scheduler.dispatched_at(1, 4 * MiB, at(5));
  EXPECT_EQ(scheduler.select_source_at(both, MiB, at(5)), 2u);
}

TEST(ThroughputCredit, AStalledWindowKeepsItsThroughputForDeadlines) {
  auto scheduler = scheduler_of(1);
  // Without throughput the deadline is the multiplier times the minimum.
  EXPECT_EQ(scheduler.timeout_for(0, MiB), (RoundDuration{8, 0}));
  prove(scheduler, 0);
  EXPECT_EQ(scheduler.timeout_for(0, MiB), (RoundDuration{4, 0}));  // 1 MiB at 1 MiB/s, times 4
  scheduler.dispatched_at(0, MiB, at(10));
  const std::size_t only[] = {0};
  // Called for its side effect: selecting advances the candidate's busy clock to 20 s. The 2 busy
  // seconds of the proof and these 10 make the 12 s below.
  scheduler.select_source_at(only, MiB, at(20));  // ten busy seconds without a byte
  EXPECT_EQ(scheduler.snapshot(0)->throughput_bytes_per_second, MiB);
  EXPECT_EQ(scheduler.snapshot(0)->busy_nanos, 12000000000u);
  // The 1 MiB in flight counts with the 1 MiB asked for: 2 s at 1 MiB/s, times 4. The first 8 s of
  // this test came from the minimum timeout instead.
  EXPECT_EQ(scheduler.timeout_for(0, MiB), (RoundDuration{8, 0}));  // 2 MiB queued
}

TEST(ThroughputCredit, ReportsAtOneInstantReplaceTheLastSampleInsteadOfCompounding) {
  auto split = scheduler_of(1);
  auto whole = scheduler_of(1);
  for (auto* s : {&split, &whole}) {
    s->dispatched_at(0, 8 * MiB, at(0));
    s->durable_progress_at(0, MiB, at(1));
  }
  // Both schedulers have 4 MiB durable at 2 s; this one learns of the last 3 MiB in two calls with
  // the same time.
  split.durable_progress_at(0, MiB, at(2));
  split.durable_progress_at(0, 2 * MiB, at(2));
  whole.durable_progress_at(0, 3 * MiB, at(2));
  EXPECT_EQ(split.snapshot(0)->throughput_bytes_per_second,
            whole.snapshot(0)->throughput_bytes_per_second);
  EXPECT_EQ(split.snapshot(0)->variation_ppm, whole.snapshot(0)->variation_ppm);
  // 1 MiB/s, then a window of 4 MiB in 2 s: 0.5 · 2 MiB/s + 0.5 · 1 MiB/s.
  EXPECT_EQ(whole.snapshot(0)->throughput_bytes_per_second, 3 * MiB / 2);
}

TEST(ThroughputCredit, FailuresQuarterTheThroughputAndOverdrawnClosesAreRefused) {
  auto scheduler = scheduler_of(1);
  scheduler.dispatched_at(0, 8000000, at(0));
  scheduler.durable_progress_at(0, 4000000, at(1));
  EXPECT_EQ(scheduler.snapshot(0)->throughput_bytes_per_second, 4000000u);
  // Failing at the instant of the last progress, with no new bytes, adds no busy time, so the
  // change from 4,000,000 to 1,000,000 is the quartering alone.
  scheduler.failed_at(0, 8000000, 0, at(1), false);
  EXPECT_EQ(scheduler.snapshot(0)->throughput_bytes_per_second, 1000000u);
  // A completion that reports more durable bytes than were ever dispatched fails before the
  // request is closed.
  scheduler.dispatched_at(0, MiB, at(3));
  // 9,048,576 bytes were dispatched in total, but 4,000,000 already durable plus 16,000,000 would
  // make 20,000,000.
  EXPECT_EQ(error_of([&] { scheduler.completed_at(0, MiB, 2 * 8000000, at(4)); }),
            SchedulerError::Invalid);
  EXPECT_EQ(scheduler.snapshot(0)->in_flight, 1u);
  // Closing 2 MiB is refused because only 1 MiB is outstanding. The refused calls may have moved
  // the clock to 4 s, which the valid completion below can still use.
  EXPECT_EQ(error_of([&] { scheduler.completed_at(0, 2 * MiB, 0, at(4)); }),
            SchedulerError::Invalid);
  // From cooling down a completion proves the source at once.
  scheduler.completed_at(0, MiB, MiB, at(4));
  EXPECT_EQ(scheduler.snapshot(0)->status, static_cast<std::uint8_t>(CreditStatus::Proven));
}

TEST(ThroughputCredit, ClocksAndIndexesAreChecked) {
  auto scheduler = scheduler_of(2);
  scheduler.dispatched_at(0, MiB, RoundDuration{5, 10});
  EXPECT_EQ(error_of([&] {
              scheduler.durable_progress_at(0, 1, RoundDuration{5, 9});
            }),
            SchedulerError::ClockRegressed);
  // An equal time is accepted; only an earlier one is a regression.
  EXPECT_EQ(error_of([&] {
              scheduler.durable_progress_at(0, 1, RoundDuration{5, 10});
            }),
            std::nullopt);
  // For an index past the end, snapshot returns nothing, while selection throws Invalid.
  EXPECT_EQ(scheduler.snapshot(2), std::nullopt);
  const std::size_t repeated[] = {1, 1};
  const std::size_t outside[] = {2};
  EXPECT_EQ(error_of([&] { scheduler.select_source_at(repeated, MiB, at(6)); }),
            SchedulerError::Invalid);
  EXPECT_EQ(error_of([&] { scheduler.select_source_at(outside, MiB, at(6)); }),
            SchedulerError::Invalid);
  EXPECT_EQ(error_of([&] { scheduler.select_source_at({}, MiB, at(6)); }), SchedulerError::Invalid);
  EXPECT_EQ(error_of([&] { scheduler.timeout_for(0, 0); }), SchedulerError::Invalid);
  // Source 1 has had no dispatch, so it has no request that could make progress.
  EXPECT_EQ(error_of([&] { scheduler.durable_progress_at(1, 1, at(6)); }), SchedulerError::Invalid);
}

TEST(ThroughputCredit, ARandomValidRoundConservesItsCounters) {
  // The fixed seed makes every run take the same steps, so a failure can be repeated.
  std::mt19937_64 random(11);
  const std::size_t n = 4;
  auto scheduler = scheduler_of(n, 64 * MiB);
  struct Open {
    std::size_t source;
    std::uint64_t bytes;
    std::uint64_t durable;
  };
  std::vector<Open> open;
  std::vector<std::uint64_t> durable(n, 0);
  std::uint64_t nanos = 0;
  for (int step = 0; step < 4000; ++step) {
    // Steps are 0 to just under 50 ms, so time may stand still but never goes back.
    nanos += random() % 50000000;
    const RoundDuration now = RoundDuration::from_nanos(nanos);
    const int op = static_cast<int>(random() % 4);
    if (op == 0 || open.empty()) {
      std::vector<std::size_t> all(n);
      std::iota(all.begin(), all.end(), 0);
      const auto chosen = scheduler.select_source_at(all, 1 + random() % MiB, now);
      // When nothing is eligible, a random source gets the request anyway: dispatch does not
      // require a selection. Only a disabled source must be skipped, since it refuses dispatch.
      const std::size_t s = chosen.value_or(random() % n);
      if (scheduler.snapshot(s)->disabled) continue;
      const std::uint64_t bytes = 1 + random() % MiB;
      scheduler.dispatched_at(s, bytes, now);
      open.push_back({s, bytes, 0});
    } else {
      const std::size_t pick = random() % open.size();
      Open& request = open[pick];
      const std::uint64_t left = request.bytes - request.durable;
      const std::uint64_t part = left == 0 ? 0 : random() % (left + 1);
      // A part of 0 is not reported as progress; with op 1 it falls through to a completion.
      if (op == 1 && part > 0) {
        scheduler.durable_progress_at(request.source, part, now);
        request.durable += part;
        durable[request.source] += part;
        continue;
      }
      if (op == 1 || op == 2) {
        // Passing only `left` avoids counting earlier progress twice: 100 bytes with 30 reported
        // complete with 70.
        scheduler.completed_at(request.source, request.bytes, left, now);
        durable[request.source] += left;
      } else if (random() % 8 == 0) {
        scheduler.failed_at(request.source, request.bytes, part, now, random() % 16 == 0);
        durable[request.source] += part;
      } else {
        scheduler.reallocated_at(request.source, request.bytes, part, now);
        durable[request.source] += part;
      }
      // `request` refers into this vector, so it must not be used after the erase.
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
    }
  }
  for (std::size_t s = 0; s < n; ++s) {
    const auto snap = *scheduler.snapshot(s);
    std::uint64_t outstanding = 0;
    std::uint64_t in_flight = 0;
    for (const Open& request : open) {
      if (request.source != s) continue;
      // An open request counts with its full size, because progress does not reduce the
      // outstanding bytes; only closing does.
      outstanding += request.bytes;
      ++in_flight;
    }
    EXPECT_EQ(snap.outstanding_bytes, outstanding);
    EXPECT_EQ(snap.in_flight, in_flight);
    EXPECT_EQ(snap.durable_bytes, durable[s]);
    EXPECT_LE(snap.durable_bytes, snap.dispatched_bytes);
    // Overlapping requests on one source share its busy time, so it cannot exceed the time of the
    // round.
    EXPECT_LE(snap.busy_nanos, nanos);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::scheduler
