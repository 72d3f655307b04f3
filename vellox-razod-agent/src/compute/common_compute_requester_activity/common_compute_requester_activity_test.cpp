#include "vellox-razod-agent/src/compute/common_compute_requester_activity/common_compute_requester_activity.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"

namespace vellox_razod_agent::common_compute_requester_activity {
namespace {

using network_runtime::NetworkProductNamespace;
using network_runtime::testing::authorization;
using Phase = CommonComputeRequesterActivityPhase;
using namespace std::chrono_literals;

const CommonComputeProductAuthorization QUARN = authorization(NetworkProductNamespace::Quarn);
constexpr const char* JOB = "0f8e7d6c-5b4a-4392-8a1b-0c2d3e4f5a6b";

LiveToken flag() { return std::make_shared<std::atomic<bool>>(false); }

Phase phase_of(const CommonComputeRequesterActivity& tracker,
               MonotonicClock::time_point at = MonotonicClock::now()) {
  const auto snapshot = tracker.snapshot(QUARN, at);
  return snapshot ? snapshot->phase : Phase::Unknown;
}

TEST(RequesterActivity, OpensObservationsOnlyForTheTrackedQuarnJob) {
  CommonComputeRequesterActivity tracker;
  EXPECT_FALSE(tracker.operation(QUARN, JOB, flag(), flag()));
  EXPECT_FALSE(tracker.snapshot(QUARN, MonotonicClock::now()));
  const CommonComputeProductAuthorization ai = authorization(NetworkProductNamespace::Ai);
  tracker.synchronize({{NetworkProductNamespace::Ai, ai}, {NetworkProductNamespace::Quarn, QUARN}});
  EXPECT_FALSE(tracker.snapshot(ai, MonotonicClock::now()));
  EXPECT_FALSE(tracker.operation(ai, JOB, flag(), flag()));
  for (const char* bad :
       {"0F8E7D6C-5B4A-4392-8A1B-0C2D3E4F5A6B", "0f8e7d6c-5b4a-6392-8a1b-0c2d3e4f5a6b",
        "0f8e7d6c-5b4a-4392-7a1b-0c2d3e4f5a6b", "0f8e7d6c5b4a43928a1b0c2d3e4f5a6b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tracker.operation(QUARN, bad, flag(), flag()));
  }
  LiveToken cancelled = flag();
  cancelled->store(true);
  EXPECT_FALSE(tracker.operation(QUARN, JOB, cancelled, flag()));
  EXPECT_TRUE(tracker.operation(QUARN, JOB, flag(), flag()));
}

TEST(RequesterActivity, PhasesFollowTheNewestObservation) {
  CommonComputeRequesterActivity tracker;
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  LiveToken cancelled = flag();
  auto first = tracker.operation(QUARN, JOB, cancelled, flag());
  ASSERT_TRUE(first);
  EXPECT_EQ(phase_of(tracker), Phase::Unknown);  // nothing until the first report
  first->observe(Phase::SendingInputs);
  const auto snapshot = tracker.snapshot(QUARN, MonotonicClock::now());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->phase, Phase::SendingInputs);
  EXPECT_EQ(snapshot->to_json().at("format").as_string(),
            "vellox-common-compute-requester-activity");
  auto second = tracker.operation(QUARN, JOB, flag(), flag());
  ASSERT_TRUE(second);
  first->observe(Phase::VerifyingResults);  // stale
  EXPECT_EQ(phase_of(tracker), Phase::SendingInputs);
  second->observe(Phase::ReceivingResults);
  EXPECT_EQ(phase_of(tracker), Phase::ReceivingResults);
  // A cancelled job drops out at once.
  auto third = tracker.operation(QUARN, JOB, cancelled, flag());
  ASSERT_TRUE(third);
  third->observe(Phase::ResultReady);
  cancelled->store(true);
  const auto hidden = tracker.snapshot(QUARN, MonotonicClock::now());
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->phase, Phase::Unknown);
  EXPECT_FALSE(hidden->sequence);
}

TEST(RequesterActivity, ReadyResultsOutliveTheirObservationUntilStale) {
  CommonComputeRequesterActivity tracker;
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  {
    auto sending = tracker.operation(QUARN, JOB, flag(), flag());
    sending->observe(Phase::SendingInputs);
  }
  EXPECT_EQ(phase_of(tracker), Phase::Unknown);
  const MonotonicClock::time_point reported = MonotonicClock::now();
  {
    auto ready = tracker.operation(QUARN, JOB, flag(), flag());
    ready->observe(Phase::ResultReady);
  }
  EXPECT_EQ(phase_of(tracker), Phase::ResultReady);
  EXPECT_EQ(phase_of(tracker, reported + 5100ms), Phase::Unknown);
  // clear_job needs the same installation and broker.
  network_runtime::CommonComputeProductAuthorization elsewhere = QUARN;
  elsewhere.installation_id = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e50";
  tracker.clear_job(elsewhere, JOB);
  EXPECT_EQ(phase_of(tracker), Phase::ResultReady);
  tracker.clear_job(QUARN, JOB);
  EXPECT_EQ(phase_of(tracker), Phase::Unknown);
}

TEST(RequesterActivity, AChangedAuthorizationMakesOlderObservationsStale) {
  CommonComputeRequesterActivity tracker;
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  auto observation = tracker.operation(QUARN, JOB, flag(), flag());
  observation->observe(Phase::WaitingForNetwork);
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});  // unchanged: kept
  EXPECT_EQ(phase_of(tracker), Phase::WaitingForNetwork);
  CommonComputeProductAuthorization changed = QUARN;
  changed.contribution_enabled = false;
  tracker.synchronize({{NetworkProductNamespace::Quarn, changed}});
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  EXPECT_EQ(phase_of(tracker), Phase::Unknown);
  observation->observe(Phase::SendingInputs);  // opened under an older epoch
  EXPECT_EQ(phase_of(tracker), Phase::Unknown);
  // A clear that meets a held lock hides everything until the next synchronization.
  auto next = tracker.operation(QUARN, JOB, flag(), flag());
  next->observe(Phase::ResultReady);
  {
    const auto held = tracker.hold_for_testing();
    tracker.clear_job(QUARN, JOB);
  }
  EXPECT_FALSE(tracker.snapshot(QUARN, MonotonicClock::now()));
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  EXPECT_EQ(phase_of(tracker), Phase::Unknown);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_requester_activity
