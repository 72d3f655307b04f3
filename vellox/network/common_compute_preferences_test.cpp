/*
 * Exercises the contribution preferences from the smallest piece up: the parser for weekly
 * windows, the validator for availability policies, then the record with its policy view and its
 * transitions. Most checks are table rows of a name, an input and an expected result, with a
 * thrown preferences error reduced to its code text so that success and refusal compare as plain
 * strings. Records are not filled in by hand: they come from chaining transition calls on a
 * default record, and each call returns a new record and leaves the old one usable as a starting
 * point.
 */
#include "vellox/network/common_compute_preferences.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::common_compute_preferences {
namespace {

using base::Json;
using base::parse_json;
using base::testing::TempDir;
using Preferences = CommonComputeContributionPreferences;

// The error code `body` throws, "ok" when it returns.
std::string code_of(const std::function<void()>& body) {
  // Only the preferences error is turned into text. Another exception type leaves this function
  // and fails the test, so a wrong kind of failure cannot pass for a refusal.
  try {
    body();
    return "ok";
  } catch (const CommonComputePreferencesError& e) {
    return e.what();
  }
}

// Rows hold raw JSON rather than WeeklyWindows, because the typed form could not express a float
// minute, a missing member or a list in place of an object.
Json windows(const char* text) { return parse_json(text); }

// The rules pinned here are at most 28 windows, weekdays 1 to 7, order by day and then by start,
// no overlap, integer values, and exactly three members per window.
TEST(CommonComputeWindows, ParseAcceptsOrderedNonOverlappingWindowsOnly) {
  // Lays out four windows a day, 100 minutes apart and 50 long. For i = 27 that gives weekday 1 +
  // 27 / 4 = 7 with minutes 300 to 350, so 28 windows exactly fill the seven days; i = 28 would
  // give weekday 8.
  const auto list_of = [](std::size_t n) {
    base::JsonArray out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(
          Json(base::JsonObject{{"weekday", Json(1 + static_cast<int>(i / 4))},
                                {"start_minute", Json(static_cast<int>(i % 4) * 100)},
                                {"end_minute", Json(static_cast<int>(i % 4) * 100 + 50)}}));
    }
    return Json(std::move(out));
  };
  struct Case {
    const char* name;
    Json value;
    bool valid;
  };
  // The end minute is not part of a window: an end of 60 may meet a start of 60, while an end of
  // 61 overlaps it. For the same reason 1440 is a valid end and 1441 is not.
  for (const Case& c : std::vector<Case>{
           {"empty", windows("[]"), true},
           {"whole day", windows(R"([{"weekday":1,"start_minute":0,"end_minute":1440}])"), true},
           {"28 windows", list_of(28), true},
           {"29 windows", list_of(29), false},
           {"touching windows stay two",
            windows(R"([{"weekday":3,"start_minute":0,"end_minute":60},)"
                    R"({"weekday":3,"start_minute":60,"end_minute":120}])"),
            true},
           {"overlapping",
            windows(R"([{"weekday":3,"start_minute":0,"end_minute":61},)"
                    R"({"weekday":3,"start_minute":60,"end_minute":120}])"),
            false},
           {"same window twice",
            windows(R"([{"weekday":3,"start_minute":0,"end_minute":60},)"
                    R"({"weekday":3,"start_minute":0,"end_minute":60}])"),
            false},
           {"later day first",
            windows(R"([{"weekday":2,"start_minute":0,"end_minute":60},)"
                    R"({"weekday":1,"start_minute":600,"end_minute":700}])"),
            false},
           {"end past midnight", windows(R"([{"weekday":1,"start_minute":0,"end_minute":1441}])"),
            false},
           {"empty window", windows(R"([{"weekday":1,"start_minute":60,"end_minute":60}])"), false},
           {"negative start", windows(R"([{"weekday":1,"start_minute":-1,"end_minute":60}])"),
            false},
           {"weekday 0", windows(R"([{"weekday":0,"start_minute":0,"end_minute":60}])"), false},
           {"weekday 8", windows(R"([{"weekday":8,"start_minute":0,"end_minute":60}])"), false},
           {"weekday true", windows(R"([{"weekday":true,"start_minute":0,"end_minute":60}])"),
            false},
           {"minute as float", windows(R"([{"weekday":1,"start_minute":0,"end_minute":60.0}])"),
            false},
           {"fourth member",
            windows(R"([{"weekday":1,"start_minute":0,"end_minute":60,"note":1}])"), false},
           {"member missing", windows(R"([{"weekday":1,"start_minute":0}])"), false},
           {"not a list", windows(R"({"weekday":1})"), false},
           {"not an object", windows(R"([[1,0,60]])"), false},
       }) {
    // The rows share one assertion, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of([&] { detail::parse_weekly_windows(c.value); }),
              c.valid ? "ok" : std::string(INVALID));
  }
  // Goes through the typed form and back, so neither direction may merge, reorder or lose a
  // window.
  const Json two = windows(R"([{"weekday":3,"start_minute":0,"end_minute":60},)"
                           R"({"weekday":5,"start_minute":60,"end_minute":1440}])");
  const WeeklyWindows parsed = detail::parse_weekly_windows(two);
  EXPECT_EQ(parsed, (WeeklyWindows{{3, 0, 60}, {5, 60, 1440}}));
  EXPECT_EQ(detail::weekly_window_documents(parsed), two);
}

// Each mode fixes the other two members: always needs threshold 0 and no windows, idle-only needs
// 60 to 3600 seconds and no windows, scheduled needs threshold 0 and at least one window.
TEST(CommonComputeAvailability, ModesTakeOnlyTheirOwnThresholdAndWindows) {
  constexpr const char* one = R"([{"weekday":1,"start_minute":0,"end_minute":60}])";
  // The threshold is passed as Json so that a row can give a boolean or text. The mode is plain
  // text, which is why the row with a list as its mode builds its object by hand.
  const auto policy = [](const char* mode, Json idle, const char* list) {
    return Json(base::JsonObject{
        {"mode", Json(mode)}, {"idle_after_seconds", idle}, {"weekly_windows", parse_json(list)}});
  };
  struct Case {
    const char* name;
    Json value;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"always", policy("always", 0, "[]"), true},
           {"always with a threshold", policy("always", 300, "[]"), false},
           {"always with a window", policy("always", 0, one), false},
           {"idle at 60", policy("idle-only", 60, "[]"), true},
           {"idle at 3600", policy("idle-only", 3600, "[]"), true},
           {"idle at 59", policy("idle-only", 59, "[]"), false},
           {"idle at 3601", policy("idle-only", 3601, "[]"), false},
           {"idle with a window", policy("idle-only", 300, one), false},
           {"scheduled", policy("scheduled", 0, one), true},
           {"scheduled without windows", policy("scheduled", 0, "[]"), false},
           {"scheduled with a threshold", policy("scheduled", 60, one), false},
           {"threshold true", policy("always", true, "[]"), false},
           {"threshold as text", policy("idle-only", "300", "[]"), false},
           {"unknown mode", policy("nightly", 0, "[]"), false},
           {"mode as list",
            Json(base::JsonObject{{"mode", parse_json(R"(["always"])")},
                                  {"idle_after_seconds", Json(0)},
                                  {"weekly_windows", parse_json("[]")}}),
            false},
           {"fourth member",
            parse_json(R"({"mode":"always","idle_after_seconds":0,"weekly_windows":[],"x":1})"),
            false},
           {"member missing", parse_json(R"({"mode":"always","idle_after_seconds":0})"), false},
           {"not an object", parse_json("[]"), false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of([&] { validate_common_compute_availability(c.value); }),
              c.valid ? "ok" : std::string(INVALID));
  }
  const Json input = policy("scheduled", 0, one);
  const Json output = validate_common_compute_availability(input);
  EXPECT_EQ(output, input);
  // Comparing the written text also pins the member order, which is mode, threshold, windows and
  // not alphabetical.
  EXPECT_EQ(base::write_json(output),
            R"({"mode":"scheduled","idle_after_seconds":0,)"
            R"("weekly_windows":[{"weekday":1,"start_minute":0,"end_minute":60}]})");
}

TEST(CommonComputeRecord, DocumentAndPolicyShowTheModeInUse) {
  // document() shows the stored fields, flags included, whereas policy() reduces them to the three
  // members that apply to the current mode.
  const Preferences defaults;
  EXPECT_EQ(base::write_json(defaults.document()),
            R"({"opted_in":false,"paused":false,"revoked":false,"availability":"idle-only",)"
            R"("local_priority":"local-first","idle_after_seconds":300,"weekly_windows":[]})");
  EXPECT_EQ(defaults.policy(),
            parse_json(R"({"mode":"idle-only","idle_after_seconds":300,"weekly_windows":[]})"));

  // The threshold is kept while another mode is in force, and found again on the way back.
  const Preferences always =
      defaults.transition("configure", "always", {.idle_after_seconds = 900});
  // The record holds 900 while its policy says 0, the only threshold the always mode accepts.
  EXPECT_EQ(always.idle_after_seconds, 900);
  EXPECT_EQ(always.policy(),
            parse_json(R"({"mode":"always","idle_after_seconds":0,"weekly_windows":[]})"));
  // No threshold is passed here, so 900 has to come from the record; a fallback to the default
  // would give 300.
  EXPECT_EQ(always.transition("configure", "idle-only").idle_after_seconds, 900);

  // Windows kept by a record are shown only in the scheduled mode.
  const Preferences scheduled = defaults.transition(
      "configure", "scheduled",
      {.weekly_windows = windows(R"([{"weekday":2,"start_minute":10,"end_minute":20}])")});
  EXPECT_EQ(scheduled.policy().at("weekly_windows").size(), 1u);
  EXPECT_EQ(scheduled.transition("configure", "idle-only").policy().at("weekly_windows").size(),
            0u);
  // Scheduled without a window is a record the store keeps, but it gives no policy.
  const Preferences empty = defaults.transition("configure", "scheduled");
  // The transition above runs outside code_of, so it must succeed by itself. The refusal comes
  // only when the policy is asked for.
  EXPECT_EQ(code_of([&] { empty.policy(); }), INVALID);
}

// Crosses four starting states with six actions and two modes, 48 calls in all, then checks the
// settings rules that apply whatever the action.
TEST(CommonComputeRecord, TransitionsFollowTheStateTable) {
  const Preferences not_opted;
  const Preferences contributing = not_opted.transition("opt-in", "idle-only");
  const Preferences paused = contributing.transition("pause", "idle-only");
  const Preferences revoked = contributing.transition("revoke", "idle-only");
  // One letter per flag, so OP- is opted in and paused. Revoking clears the opted-in flag, which
  // makes that state --R and not O-R.
  const auto state = [](const Preferences& p) {
    return std::string(p.opted_in ? "O" : "-") + (p.paused ? "P" : "-") + (p.revoked ? "R" : "-");
  };
  // These are assertions that stop the test, since the table means nothing when run from the wrong
  // starting states.
  ASSERT_EQ(state(contributing), "O--");
  ASSERT_EQ(state(paused), "OP-");
  ASSERT_EQ(state(revoked), "--R");

  // Per action: the outcome from each state with unchanged settings, then with the mode changed
  // to "always": a state, or the error code.
  struct Case {
    const char* action;
    // The four columns follow the order of the states array below: not opted in, contributing,
    // paused, revoked.
    const char* same[4];
    const char* changed[4];
  };
  // Reported when the action does not fit the state, as opposed to INVALID, which is about the
  // settings.
  constexpr const char* T = "common_compute_preferences_transition_invalid";
  const Preferences* states[4] = {&not_opted, &contributing, &paused, &revoked};
  // Resume and revoke tell a repeat from a change. Resuming a contributing record with equal
  // settings gives O-- again, but with a new mode it is refused; revoking a revoked record behaves
  // the same way. Opt-in works from each state and clears the other flags, while configure leaves
  // the flags alone.
  for (const Case& c : std::vector<Case>{
           {"opt-in", {"O--", "O--", "O--", "O--"}, {"O--", "O--", "O--", "O--"}},
           {"pause", {T, "OP-", "OP-", T}, {T, "OP-", "OP-", T}},
           {"resume", {T, "O--", "O--", T}, {T, T, "O--", T}},
           {"revoke", {T, "--R", "--R", "--R"}, {T, "--R", "--R", T}},
           {"configure", {"---", "O--", "OP-", "--R"}, {"---", "O--", "OP-", "--R"}},
           {"delete", {T, T, T, T}, {T, T, T, T}},
       }) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(c.action) + " from " + state(*states[i]));
      // The four records are in idle-only, so passing that mode changes nothing and passing always
      // is the change.
      for (const auto& [mode, expected] :
           {std::pair{"idle-only", c.same[i]}, std::pair{"always", c.changed[i]}}) {
        std::string got;
        // Written out instead of using code_of because a success has to yield the resulting state,
        // not just ok.
        try {
          const Preferences next = states[i]->transition(c.action, mode);
          got = state(next);
          EXPECT_EQ(next.availability, mode);  // every success carries the call's settings
        } catch (const CommonComputePreferencesError& e) {
          got = e.what();
        }
        EXPECT_EQ(got, expected) << mode;
      }
    }
  }

  // Settings are judged before the action.
  EXPECT_EQ(code_of([&] { not_opted.transition("delete", "nightly"); }), INVALID);
  EXPECT_EQ(code_of([&] { revoked.transition("pause", "always", {.idle_after_seconds = 30}); }),
            INVALID);
  // A threshold of 0 is refused as a setting even for always and scheduled. The 0 in their
  // policies is derived, not stored.
  for (const std::string_view mode : AVAILABILITIES) {
    EXPECT_EQ(code_of([&] { not_opted.transition("configure", mode, {.idle_after_seconds = 0}); }),
              INVALID)
        << mode;
  }
  // Malformed windows are refused at the transition, unlike a scheduled record with no windows,
  // which is stored.
  EXPECT_EQ(code_of([&] {
              not_opted.transition("configure", "scheduled",
                                   {.weekly_windows = windows(R"([{"weekday":9}])")});
            }),
            INVALID);
  // Absent windows keep the record's own; an empty list clears them.
  const Preferences with_window = not_opted.transition(
      "configure", "scheduled",
      {.weekly_windows = windows(R"([{"weekday":2,"start_minute":10,"end_minute":20}])")});
  // The window survives the move to idle-only, a mode that does not use it.
  EXPECT_EQ(with_window.transition("opt-in", "idle-only").weekly_windows.size(), 1u);
  EXPECT_TRUE(with_window.transition("opt-in", "idle-only", {.weekly_windows = windows("[]")})
                  .weekly_windows.empty());
  // Repeating an opt-in with the same settings gives an equal record, so a retry changes nothing.
  EXPECT_EQ(contributing.transition("opt-in", "idle-only"), contributing);
}

}  // namespace
}  // namespace vellox::common_compute_preferences
