/*
 * Exercises the availability policy and the translation substitution at the edges of their ranges.
 * Validity, the permit decision and JSON reading are tested separately, since a policy can be read
 * without being valid. Observations are built by hand with a chosen age, so the results do not
 * depend on the time of day; only one sample comes from the real machine.
 */
#include "vellox-razod-agent/src/compute/common_compute_availability/common_compute_availability.hpp"

#include <gtest/gtest.h>

namespace vellox_razod_agent::common_compute_availability {
namespace {

using Mode = CommonComputeAvailabilityMode;
using namespace std::chrono_literals;

// Fixes the idle threshold at zero, which this mode requires, so that the windows alone decide
// whether a case is valid.
CommonComputeAvailabilityPolicy scheduled(std::vector<CommonComputeWeeklyWindow> windows) {
  return {.mode = Mode::Scheduled, .idle_after_seconds = 0, .weekly_windows = std::move(windows)};
}

TEST(AvailabilityPolicy, ValidityFollowsTheMode) {
  struct Case {
    CommonComputeAvailabilityPolicy policy;
    bool valid;
  };
  // Four adjoining one-hour windows on each of seven days give 28, the most a policy may hold.
  std::vector<CommonComputeWeeklyWindow> many;
  for (std::uint8_t day = 1; day <= 7; ++day) {
    for (std::uint16_t start = 0; start < 4; ++start) {
      many.push_back({day, static_cast<std::uint16_t>(start * 60),
                      static_cast<std::uint16_t>(start * 60 + 60)});
    }
  }
  // The extra window starts at minute 1000 on day 7, well after that day's last one ends at 240.
  // Order and range stay correct, so only the count of 29 can fail.
  auto too_many = many;
  too_many.push_back({7, 1000, 1001});
  // Most pairs straddle one limit: 59 and 60, 3600 and 3601, 1440 and 1441, or windows that touch
  // and windows that overlap by a minute.
  const std::vector<Case> cases = {
      {{Mode::Always, 0, {}}, true},
      {{Mode::Always, 60, {}}, false},
      {{Mode::Always, 0, {{1, 0, 60}}}, false},
      {{Mode::IdleOnly, 59, {}}, false},
      {{Mode::IdleOnly, 60, {}}, true},
      {{Mode::IdleOnly, 3600, {}}, true},
      {{Mode::IdleOnly, 3601, {}}, false},
      {scheduled({}), false},
      {scheduled(many), true},
      {scheduled(too_many), false},
      {scheduled({{1, 0, 600}, {1, 600, 1200}}), true},
      {scheduled({{1, 0, 601}, {1, 600, 1200}}), false},
      {scheduled({{2, 0, 60}, {1, 0, 60}}), false},
      {scheduled({{1, 0, 1440}}), true},
      {scheduled({{1, 0, 1441}}), false},
      {scheduled({{1, 60, 60}}), false},
      {scheduled({{8, 0, 60}}), false},
      {{Mode::Scheduled, 60, {{1, 0, 60}}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The streamed index tells which case failed.
    EXPECT_EQ(cases[i].policy.validate(), cases[i].valid) << i;
  }
}

TEST(AvailabilityPolicy, PermitsOnlyOnAFreshMatchingObservation) {
  const auto now = MonotonicClock::now();
  // Builds a sample that is age old at now. The age is generic so that whole seconds and
  // milliseconds can both be passed.
  const auto at = [&](std::uint8_t day, std::uint16_t minute, auto age) {
    return CommonComputeAvailabilityObservation{
        .captured_at = now - age,
        .idle = std::nullopt,
        .local_time = CommonComputeAvailabilityObservation::LocalTime{day, minute}};
  };
  // Monday 09:00 to 17:00. Minute 540 is inside and 1020 is not.
  const auto office = scheduled({{1, 540, 1020}});
  EXPECT_TRUE(office.permits(at(1, 540, 0s), now));
  EXPECT_TRUE(office.permits(at(1, 1019, 2s), now));
  // Same minute as the line above but one millisecond past the two-second limit, so only the age
  // can cause the refusal.
  EXPECT_FALSE(office.permits(at(1, 1019, 2001ms), now));
  EXPECT_FALSE(office.permits(at(1, 1020, 0s), now));
  EXPECT_FALSE(office.permits(at(2, 600, 0s), now));
  // A window that ends at midnight covers Sunday 23:59 but does not run on into Monday at minute
  // 0.
  const auto sunday = scheduled({{7, 1380, 1440}});
  EXPECT_TRUE(sunday.permits(at(7, 1439, 0s), now));
  EXPECT_FALSE(sunday.permits(at(1, 0, 0s), now));

  const CommonComputeAvailabilityPolicy idle{Mode::IdleOnly, 60, {}};
  // 59.9 seconds truncates to 59, just under the threshold of 60.
  CommonComputeAvailabilityObservation away{.captured_at = now, .idle = 59900ms, .local_time = {}};
  EXPECT_FALSE(idle.permits(away, now));
  away.idle = 60s;
  EXPECT_TRUE(idle.permits(away, now));
  away.captured_at = now - 2500ms;
  EXPECT_FALSE(idle.permits(away, now));
  // The sample is 2.5 seconds old here, which this mode ignores. The outer parentheses keep the
  // macro from splitting its argument at the commas inside the braces.
  EXPECT_TRUE((CommonComputeAvailabilityPolicy{Mode::Always, 0, {}}.permits(away, now)));
  // A nonzero idle threshold makes this policy invalid, and that alone refuses it.
  EXPECT_FALSE((CommonComputeAvailabilityPolicy{Mode::Always, 60, {}}.permits(away, now)));
  // This build cannot read idle time: an idle-only policy never permits here.
  const auto sample = CommonComputeAvailabilityObservation::capture(true, true);
  EXPECT_FALSE(sample.idle);
  // Using the capture time as now makes the age zero, so the refusal comes from the missing idle
  // time and not from staleness.
  EXPECT_FALSE(idle.permits(sample, sample.captured_at));
  ASSERT_TRUE(sample.local_time);
  EXPECT_GE(sample.local_time->weekday, 1);
  EXPECT_LE(sample.local_time->weekday, 7);
  EXPECT_LT(sample.local_time->minute, 1440);
}

TEST(AvailabilityPolicy, ReadsObjectsAndArraysAndRefusesOtherShapes) {
  // Mixes a window given as an array with one given as an object. Both are written back as
  // objects.
  const auto policy = CommonComputeAvailabilityPolicy::read(base::parse_json(
      R"({"mode":"scheduled","idle_after_seconds":0,"weekly_windows":[[1,0,60],{"weekday":2,"start_minute":0,"end_minute":60}]})"));
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->weekly_windows.size(), 2u);
  EXPECT_EQ(
      base::write_json(policy->to_json()),
      R"({"mode":"scheduled","idle_after_seconds":0,"weekly_windows":[{"weekday":1,"start_minute":0,"end_minute":60},{"weekday":2,"start_minute":0,"end_minute":60}]})");
  // One defect each: an unknown mode, a missing key, 65536 in a 16-bit field, an extra key, an
  // array that is too short, and 256 in an 8-bit weekday.
  for (const char* bad : {
           R"({"mode":"sometimes","idle_after_seconds":0,"weekly_windows":[]})",
           R"({"mode":"always","idle_after_seconds":0})",
           R"({"mode":"always","idle_after_seconds":65536,"weekly_windows":[]})",
           R"({"mode":"always","idle_after_seconds":0,"weekly_windows":[],"extra":1})",
           R"(["always",0])",
           R"({"mode":"scheduled","idle_after_seconds":0,"weekly_windows":[[256,0,60]]})",
       }) {
    EXPECT_FALSE(CommonComputeAvailabilityPolicy::read(base::parse_json(bad))) << bad;
  }
}

TEST(TranslationSubstitution, LastsAtMostAYear) {
  // Lasts exactly the 31536000 seconds allowed, so adding one second below makes it invalid.
  CommonComputeTranslationSubstitution s{.format = "vellox-quarn-translation-substitution-v1",
                                         .source_sha256 = std::string(64, 'a'),
                                         .artifact_manifest_sha256 = std::string(64, 'b'),
                                         .started_unix = 1000,
                                         .expires_unix = 1000 + 31536000};
  EXPECT_TRUE(s.validate());
  EXPECT_TRUE(s.active(1000));
  EXPECT_FALSE(s.active(1000 + 31536000));
  EXPECT_FALSE(s.active(999));
  auto longer = s;
  longer.expires_unix += 1;
  EXPECT_FALSE(longer.validate());
  // An expiry of 10 keeps the period short and in order, leaving the zero start as the only fault.
  auto unstarted = s;
  unstarted.started_unix = 0;
  unstarted.expires_unix = 10;
  EXPECT_FALSE(unstarted.validate());
  // Digests must be lower-case hexadecimal.
  auto upper = s;
  upper.source_sha256 = std::string(64, 'A');
  EXPECT_FALSE(upper.validate());
  const auto back = CommonComputeTranslationSubstitution::read(s.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Four values where the record has five.
  EXPECT_FALSE(CommonComputeTranslationSubstitution::read(base::parse_json(R"(["x","a","b",1])")));
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_availability
