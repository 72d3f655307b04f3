// The native bridge routes over real loopback HTTP: the marker rules, folder selections and the
// service's shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/waits.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::AppHarness;
using testing::AppHarnessOptions;
using testing::detail;
using testing::HttpAnswer;

const std::string MARKER = "brqfki-kjngcw-p5";

std::string selection_body(const fs::path& folder) {
  return base::write_json(Json(base::JsonObject{{"path", Json(folder.string())}}));
}

// Waits up to thirty seconds for `count` to reach `expected`.
bool reaches(const std::atomic<int>& count, int expected) {
  return base::testing::eventually([&] { return count.load() >= expected; });
}

std::size_t selection_records(const AppHarness& harness) {
  const fs::path folder = harness.state_folder() / "native-selections";
  if (!fs::exists(folder)) return 0;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".json") ++count;
  }
  return count;
}

TEST(NativeBridge, RefusesEveryRequestThatIsNotTheNativeSides) {
  AppHarness harness;
  const fs::path folder = harness.scratch() / "models";
  fs::create_directories(folder);
  const std::string own_origin = harness.url("");
  struct Case {
    const char* name;
    base::http_client::Headers headers;
    long status;
  };
  for (const Case& c : std::vector<Case>{
           {"no marker", {}, 403},
           {"another marker", {{"X-Vellox-Native", "brqfki-kjngcw-p6"}}, 403},
           {"the marker in capitals", {{"X-Vellox-Native", "BRQFKI-KJNGCW-P5"}}, 403},
           {"the marker and more", {{"X-Vellox-Native", MARKER + "x"}}, 403},
           {"an origin, even the service's own",
            {{"X-Vellox-Native", MARKER}, {"Origin", own_origin}},
            403},
           {"a fetch site", {{"X-Vellox-Native", MARKER}, {"Sec-Fetch-Site", "none"}}, 403},
           {"a fetch site in lower case",
            {{"X-Vellox-Native", MARKER}, {"sec-fetch-site", "same-origin"}},
            403},
           {"the marker's name in lower case", {{"x-vellox-native", MARKER}}, 200},
       }) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer =
        harness.call("POST", "/api/v1/native/folder-selections", selection_body(folder), c.headers);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, R"({"detail":"native_bridge_required"})");
      // The refusal says what the bridge expects.
      EXPECT_THAT(answer.header("x-vellox-expected"),
                  ::testing::StartsWith("X-Vellox-Native: " + MARKER + ", "));
      EXPECT_EQ(selection_records(harness), 0u);  // no folder was looked at or recorded
    }
  }

  // An origin header with an empty value counts as well (curl cannot send one; raw bytes can).
  const std::string body = selection_body(folder);
  const HttpAnswer empty_origin = harness.raw(
      "POST /api/v1/native/folder-selections HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "X-Vellox-Session: " +
      testing::SESSION_TOKEN + "\r\nX-Vellox-Native: " + MARKER +
      "\r\nOrigin:\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(empty_origin.status, 403);
  EXPECT_EQ(detail(empty_origin), "native_bridge_required");

  // The session check comes first, and a body that fails validation is refused before the
  // bridge check.
  const HttpAnswer no_session = harness.call("POST", "/api/v1/native/folder-selections", body,
                                             {{"X-Vellox-Native", MARKER}}, false);
  EXPECT_EQ(no_session.status, 401);
  EXPECT_EQ(detail(no_session), "desktop_session_required");
  for (const std::string& invalid : {std::string("{}"), std::string(R"({"path":""})"),
                                     R"({"path":")" + std::string(32769, 'a') + "\"}"}) {
    const HttpAnswer refused = harness.call("POST", "/api/v1/native/folder-selections", invalid);
    EXPECT_EQ(refused.status, 422);
    EXPECT_TRUE(refused.json().at("detail").is_array()) << refused.body;
  }
}

TEST(NativeFolderSelections, RegistersFoldersAsTokensAndRefusesUnsafeOnes) {
  AppHarness harness({.environment = {{"VELLOX_SELECTION_TTL_SECONDS", "10"}}});
  const fs::path folder = harness.scratch() / "My Models";
  fs::create_directories(folder);
  const base::http_client::Headers native = {{"X-Vellox-Native", MARKER}};

  const std::int64_t before = std::time(nullptr);
  const HttpAnswer first =
      harness.call("POST", "/api/v1/native/folder-selections", selection_body(folder), native);
  const std::int64_t after = std::time(nullptr);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json answer = first.json();
  ASSERT_EQ(answer.size(), 3u);
  const std::string token = answer.at("selection_token").as_string();
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(answer.at("name").as_string(), "My Models");
  // A lifetime of 10 seconds is raised to the store's minimum of five minutes.
  std::set<std::string> expiries;
  for (std::int64_t t = before; t <= after; ++t) expiries.insert(selections::iso_utc(t + 300));
  EXPECT_TRUE(expiries.count(answer.at("expires_at").as_string())) << first.body;
  EXPECT_EQ(first.body.find(harness.scratch().string()), std::string::npos);  // no path shown

  // Each registration answers a new token; the earlier one stays valid.
  const HttpAnswer second =
      harness.call("POST", "/api/v1/native/folder-selections", selection_body(folder), native);
  ASSERT_EQ(second.status, 200);
  const std::string other = second.json().at("selection_token").as_string();
  EXPECT_NE(other, token);
  EXPECT_EQ(harness.state().selections->public_selection(token).at("name").as_string(),
            "My Models");
  EXPECT_EQ(harness.state().selections->public_selection(other).at("name").as_string(),
            "My Models");

  // A leading "~" names the home folder.
  testing::ScopedEnvironment home({{"HOME", harness.scratch().string()}});
  const HttpAnswer tilde =
      harness.call("POST", "/api/v1/native/folder-selections", R"({"path":"~/My Models"})", native);
  ASSERT_EQ(tilde.status, 200) << tilde.body;
  EXPECT_EQ(tilde.json().at("name").as_string(), "My Models");

  const fs::path link = harness.scratch() / "linked";
  base::testing::make_symlink(folder, link);
  base::testing::write_file(harness.scratch() / "file.gguf", "GGUF");
  const std::size_t recorded = selection_records(harness);
  for (const std::string& refused :
       {link.string(), (harness.scratch() / "missing").string(),
        (harness.scratch() / "file.gguf").string(), std::string("relative/folder"),
        folder.string() + std::string(1, '\0')}) {
    SCOPED_TRACE(refused);
    const HttpAnswer answer =
        harness.call("POST", "/api/v1/native/folder-selections", selection_body(refused), native);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, R"({"detail":"invalid_native_selection"})");
  }
  EXPECT_EQ(selection_records(harness), recorded);
}

TEST(NativeShutdown, RunsTheServiceStopOncePerAcceptedRequest) {
  AppHarness harness;
  const base::http_client::Headers native = {{"X-Vellox-Native", MARKER}};

  // Before the service installed its stop callback: 503, and the service keeps serving.
  const HttpAnswer early = harness.call("POST", "/api/v1/native/shutdown", "", native);
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, R"({"detail":"native_shutdown_unavailable"})");
  EXPECT_EQ(harness.call("GET", "/api/v1/league/enrollment").status, 200);

  std::atomic<int> calls{0};
  harness.state().set_native_shutdown([&calls] { ++calls; });
  const HttpAnswer refused = harness.call("POST", "/api/v1/native/shutdown", "",
                                          {{"X-Vellox-Native", MARKER}, {"Origin", "null"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(detail(refused), "native_bridge_required");

  const HttpAnswer accepted = harness.call("POST", "/api/v1/native/shutdown", "", native);
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, R"({"stopping":true})");
  ASSERT_TRUE(reaches(calls, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);  // once per accepted request, and not for the refused one

  EXPECT_EQ(harness.call("POST", "/api/v1/native/shutdown", "", native).status, 202);
  EXPECT_EQ(harness.call("POST", "/api/v1/native/shutdown", "", native).status, 202);
  ASSERT_TRUE(reaches(calls, 3));
  // A timer counts as ended only once its stop returned, a moment after the call was counted.
  ASSERT_TRUE(base::testing::eventually([&] {
    const std::lock_guard guard(harness.context().shutdown_timers_lock);
    return std::all_of(harness.context().shutdown_timers.begin(),
                       harness.context().shutdown_timers.end(),
                       [](const auto& timer) { return timer.done->load(); });
  })) << "the answered requests' timers never ended";

  // A request just before the application goes away: the ended timers were joined when it came,
  // its own is joined with the application, and the stop does not run on a torn-down service.
  EXPECT_EQ(harness.call("POST", "/api/v1/native/shutdown", "", native).status, 202);
  {
    const std::lock_guard guard(harness.context().shutdown_timers_lock);
    EXPECT_EQ(harness.context().shutdown_timers.size(), 1u);
  }
  harness.stop();
  EXPECT_LE(calls.load(), 4);
}

TEST(NativeShutdownDeathTest, AFailingStopStillEndsTheService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AppHarness harness;
        harness.state().set_native_shutdown([] { throw std::runtime_error("supervisor stuck"); });
        const HttpAnswer answer =
            harness.call("POST", "/api/v1/native/shutdown", "", {{"X-Vellox-Native", MARKER}});
        if (answer.status != 202) std::_Exit(3);
        // Long enough for a loaded machine: the signal ends the wait as soon as it comes.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(0);  // still serving: the fault this guards against
      },
      ::testing::KilledBySignal(SIGTERM), "native shutdown failed");
}

}  // namespace
}  // namespace vellox::console::app
