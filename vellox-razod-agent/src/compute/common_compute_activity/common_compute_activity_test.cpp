#include "vellox-razod-agent/src/compute/common_compute_activity/common_compute_activity.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"

namespace vellox_razod_agent::common_compute_activity {
namespace {

using network_runtime::testing::authorization;
using State = CommonComputeActivityState;
using namespace std::chrono_literals;

const CommonComputeProductAuthorization QUARN = authorization(NetworkProductNamespace::Quarn);
const CommonComputeProductAuthorization AI = authorization(NetworkProductNamespace::Ai);

State state_of(const CommonComputeActivity& tracker, const CommonComputeProductAuthorization& a,
               MonotonicClock::time_point at = MonotonicClock::now()) {
  const auto snapshot = tracker.snapshot(a, at);
  return snapshot ? snapshot->state : State::Unavailable;
}

TEST(ProviderActivity, RecordsOnlyWhatItsRulesAllow) {
  CommonComputeActivity tracker;
  // Unsynchronized: nothing is recorded and nothing is shown.
  EXPECT_FALSE(tracker.observe(QUARN, State::Unavailable));
  EXPECT_FALSE(tracker.snapshot(QUARN, MonotonicClock::now()));

  const CommonComputeProductAuthorization off =
      authorization(NetworkProductNamespace::Ai, /*contribution_enabled=*/false);
  tracker.synchronize(
      {{NetworkProductNamespace::Ai, off}, {NetworkProductNamespace::Quarn, QUARN}});
  EXPECT_EQ(state_of(tracker, QUARN), State::Unknown);
  EXPECT_FALSE(tracker.observe(QUARN, State::Unknown));
  // Without consent only the states that need none are recorded.
  EXPECT_FALSE(tracker.observe(off, State::Idle));
  EXPECT_FALSE(tracker.observe(off, State::Working));
  EXPECT_TRUE(tracker.observe(off, State::Settling));
  EXPECT_TRUE(tracker.observe(off, State::Unavailable));
  // An authorization that differs from the tracked one in any field is neither recorded nor shown.
  CommonComputeProductAuthorization other = QUARN;
  other.broker_executable += "2";
  EXPECT_FALSE(tracker.observe(other, State::Idle));
  EXPECT_FALSE(tracker.snapshot(other, MonotonicClock::now()));

  const auto first = tracker.observe(QUARN, State::Idle);
  const auto second = tracker.observe(QUARN, State::Preparing);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, *first + 1);  // one counter across products
  const auto snapshot = tracker.snapshot(QUARN, MonotonicClock::now());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->sequence, second);
  const base::Json json = snapshot->to_json();
  EXPECT_EQ(json.at("format").as_string(), "vellox-common-compute-provider-activity");
  EXPECT_EQ(json.at("state").as_string(), "preparing");
  EXPECT_EQ(json.at("product").as_string(), "quarn");
  EXPECT_EQ(json.at("max_age_ms").to_uint64(), 5000u);
  EXPECT_EQ(json.at("authorization_sha256").as_string(),
            *network_runtime::authorization_sha256(QUARN));
}

TEST(ProviderActivity, ReportsGoStaleAtFiveSeconds) {
  CommonComputeActivity tracker;
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  const MonotonicClock::time_point at = MonotonicClock::now();
  ASSERT_TRUE(tracker.record(QUARN, State::Working, at, nullptr));
  const auto fresh = tracker.snapshot(QUARN, at + 4900ms);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->state, State::Working);
  EXPECT_EQ(fresh->observed_age_ms, 4900u);
  const auto stale = tracker.snapshot(QUARN, at + 5000ms);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->state, State::Unknown);
  EXPECT_FALSE(stale->sequence);
  EXPECT_FALSE(stale->observed_age_ms);
  EXPECT_TRUE(stale->to_json().at("sequence").is_null());
  // A report from the future has no known age.
  EXPECT_EQ(state_of(tracker, QUARN, at - 1ms), State::Unknown);
}

TEST(ProviderActivity, ScopesAreSupersededAndClearedAtOnce) {
  CommonComputeActivity tracker;
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  auto first = tracker.begin(QUARN, State::Preparing);
  ASSERT_TRUE(first);
  first->pulse(State::Working);
  EXPECT_EQ(state_of(tracker, QUARN), State::Working);
  {
    auto second = tracker.begin(QUARN, State::Preparing);
    ASSERT_TRUE(second);
    first->pulse(State::Settling);  // superseded: no effect
    EXPECT_EQ(state_of(tracker, QUARN), State::Preparing);
    // A clear that cannot take the lock still hides the entry at once.
    {
      const auto held = tracker.hold_for_testing();
      second->clear();
    }
    EXPECT_EQ(state_of(tracker, QUARN), State::Unknown);
  }
  // A synchronization that drops the product clears its entry; the live runner re-enters as
  // working on its next control check, with a new sequence number.
  auto runner = tracker.begin(QUARN, State::Preparing);
  ASSERT_TRUE(runner);
  const std::uint64_t before = runner->sequence();
  tracker.synchronize({});
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  EXPECT_EQ(state_of(tracker, QUARN), State::Unknown);
  runner->observe_live_working();
  EXPECT_EQ(state_of(tracker, QUARN), State::Working);
  EXPECT_EQ(runner->sequence(), before + 1);
  // A synchronization that meets a held lock leaves the tracker unsynchronized.
  {
    const auto held = tracker.hold_for_testing();
    tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  }
  EXPECT_FALSE(tracker.snapshot(QUARN, MonotonicClock::now()));
  EXPECT_FALSE(tracker.observe(QUARN, State::Idle));
  tracker.synchronize({{NetworkProductNamespace::Quarn, QUARN}});
  EXPECT_EQ(state_of(tracker, QUARN), State::Unknown);  // restarted from no entries
}

TEST(ProviderActivity, SynchronizationKeepsWhatDidNotChange) {
  CommonComputeActivity tracker;
  tracker.synchronize({{NetworkProductNamespace::Ai, AI}, {NetworkProductNamespace::Quarn, QUARN}});
  ASSERT_TRUE(tracker.observe(AI, State::Idle));
  ASSERT_TRUE(tracker.observe(QUARN, State::Idle));
  CommonComputeProductAuthorization changed = QUARN;
  changed.contribution_enabled = false;
  tracker.synchronize(
      {{NetworkProductNamespace::Ai, AI}, {NetworkProductNamespace::Quarn, changed}});
  EXPECT_EQ(state_of(tracker, AI), State::Idle);
  EXPECT_EQ(state_of(tracker, changed), State::Unknown);
  // A map whose key is not its authorization's product empties the tracker.
  tracker.synchronize({{NetworkProductNamespace::Ai, QUARN}});
  EXPECT_FALSE(tracker.snapshot(AI, MonotonicClock::now()));
  EXPECT_FALSE(tracker.snapshot(QUARN, MonotonicClock::now()));
  // Nothing waits for a held lock.
  tracker.synchronize({{NetworkProductNamespace::Ai, AI}});
  const auto held = tracker.hold_for_testing();
  EXPECT_FALSE(tracker.observe(AI, State::Idle));
  EXPECT_FALSE(tracker.snapshot(AI, MonotonicClock::now()));
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_activity
