// The application's start-up with an agent that never becomes ready, and telemetry against a
// loopback endpoint.
#include "desktop/src/application.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/http_client.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/waits.hpp"
#include "desktop/src/testing/fixtures.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A web view that remembers the latest user script and ignores loads and evaluations. The lock is
// needed because the application sets the script on its main queue while the test reads it from
// its own thread.
class Page : public WebView {
 public:
  void set_user_script(const std::string& script) override {
    std::lock_guard lock(mutex);
    this->script = script;
  }
  void load(const std::string&) override {}
  void evaluate(const std::string&) override {}
  // The runtime facts the script hands the page.
  base::Json runtime() {
    std::lock_guard lock(mutex);
    // The first "Object.freeze(" in the bridge script opens the runtime facts and the next "));"
    // closes them, so the text between the two is the JSON object. A change to that part of the
    // script has to be followed here.
    const std::string open = "Object.freeze(";
    const std::size_t start = script.find(open) + open.size();
    return base::parse_json(script.substr(start, script.find("));", start) - start));
  }
  std::mutex mutex;
  std::string script;
};

// A shell without effects: the folder choice counts as cancelled, a relaunch is refused and the
// downloads folder does not exist.
class Desk : public Shell {
 public:
  std::optional<fs::path> choose_folder() override { return std::nullopt; }
  void open_externally(const std::string&) override {}
  void reveal(const fs::path&) override {}
  void show_window() override {}
  bool relaunch() override { return false; }
  void terminate() override {}
  fs::path downloads_folder() override { return "/nonexistent"; }
};

TEST(StartUp, AnAgentThatNeverBecomesReadyLeavesTheServiceWithoutAConnection) {
  testing::Installation installation;
  // Points the home and data directories into the temporary installation, so the test does not use
  // the state of the user who runs it.
  base::testing::ScopedEnvironment environment(
      {{"HOME", installation.home.string()}, {"XDG_DATA_HOME", installation.data.string()}});
  const fs::path launches = installation.root / "launches";
  installation.replace(installation.runtime / "vellox-razod-agent",
                       "#!/bin/sh\necho launched >> '" + launches.string() + "'\nexec sleep 600\n");
  DesktopSettings settings;
  settings.bundle.path = installation.bundle;  // the AI product, as the product starts it
  settings.telemetry.host = "127.0.0.1";
  auto page = std::make_shared<Page>();
  // Both variables are declared before the application because its callbacks refer to them, and
  // locals are destroyed in reverse order. The flag is atomic since it is set on the main queue
  // and polled here.
  std::atomic<bool> ready = false;
  std::string fatal;
  const auto started = std::chrono::steady_clock::now();
  Application application(settings, {},
                          {.web_view = page,
                           .shell = std::make_shared<Desk>(),
                           .fatal = [&](const std::string&, const std::string& d) { fatal = d; },
                           .window_ready = [&](const std::string&) { ready = true; }});
  application.launch();
  // The window appears only after the agent has been given up, so the limit must lie well above
  // the 102 seconds expected below.
  ASSERT_TRUE(base::testing::eventually([&] { return ready.load(); }, 180s)) << fatal;
  // The first launch and five restarts, each given 15 seconds, with 12 seconds of backoff.
  const auto took = std::chrono::steady_clock::now() - started;
  // Six launches of 15 seconds make 90, and 12 of backoff make 102. The lower bound shows that the
  // attempts ran their full time; the upper one leaves 38 seconds for a slow machine.
  EXPECT_GE(took, 100s);
  EXPECT_LT(took, 140s);
  const std::string launched = base::testing::read_file(launches);
  // One first launch and five restarts leave six lines.
  EXPECT_EQ(std::count(launched.begin(), launched.end(), '\n'), 6);
  const base::Json runtime = page->runtime();
  // Calls the service as the page would, with the address and session token from the injected
  // script. Status 200 shows that the service runs, and "available" being false shows that it
  // knows it has no agent.
  const base::http_client::Response status = base::http_client::perform(
      {.url = runtime.at("apiBaseUrl").as_string() + "/api/v1/razod/status",
       .headers = {{"X-Vellox-Session", runtime.at("sessionToken").as_string()}},
       .timeout = 10s});
  EXPECT_EQ(status.status, 200);
  EXPECT_FALSE(base::parse_json(std::string(status.body.begin(), status.body.end()))
                   .at("available")
                   .as_bool());
  application.terminate();
}

// Runs telemetry twice over the same state directory: first against an endpoint that answers 500
// and later 202, then once more to see the update outcome that was kept get delivered.
TEST(Telemetry, PreferenceEventsAndTheUpdateOutcome) {
  testing::Installation installation;
  fs::create_directories(installation.state / "updates");
  vellox::testing::FakePlanner endpoint(installation.root.path(), "www.vellox.test");
  // Read for each reply, so changing it midway changes how the endpoint answers later requests. It
  // is atomic because the endpoint may reply on another thread.
  std::atomic<int> status = 500;
  endpoint.reply_override = [&](const vellox::testing::FakePlannerRequest& request)
      -> std::optional<vellox::testing::FakePlannerReply> {
    if (request.path != "/api/telemetry") return std::nullopt;
    return vellox::testing::FakePlannerReply{
        .status = status, .content_type = "application/json", .body = "{}"};
  };
  DesktopSettings settings;
  settings.bundle.path = installation.bundle;
  // Requests keep the public-looking name and port 443 in their URL, while the connection goes to
  // the loopback port. The endpoint's own CA file lets its certificate be verified under that
  // name.
  settings.telemetry = {.host = "www.vellox.test",
                        .ca_file = endpoint.ca_file(),
                        .connect_to = {{.host = "www.vellox.test",
                                        .port = 443,
                                        .to_host = "127.0.0.1",
                                        .to_port = endpoint.port()}}};
  const fs::path status_file = installation.state / "updates" / "update-status.json";
  // An installed update that has not been reported yet. It carries no event id, so the id found in
  // this file further down was added by telemetry.
  base::testing::write_file(
      status_file, R"({"format":"vellox-update-status","schema":1,"status":"installed"})", 0600);
  base::testing::write_file(installation.state / "telemetry-preference.json",
                            R"({"schema":2,"enabled":false})", 0600);
  // Parses the bodies of the requests received so far, in order of arrival; called again on each
  // poll.
  const auto events = [&] {
    std::vector<base::Json> out;
    for (const auto& request : endpoint.requests()) out.push_back(base::parse_json(request.body));
    return out;
  };
  auto main = std::make_shared<SerialQueue>("main");
  {
    // A preference of another schema leaves telemetry on; a refused report keeps the outcome,
    // with the event id it was given, for the next start.
    auto telemetry = VelloxTelemetry::create(installation.state, settings, main);
    EXPECT_TRUE(telemetry->is_enabled());
    telemetry->start();
    ASSERT_TRUE(base::testing::eventually([&] { return events().size() == 2; }, 20s));
    // The two requests go out at once; their order is the network's.
    const auto of_type = [&](const std::string& type) {
      for (const base::Json& event : events()) {
        if (event.at("event_type").as_string() == type) return event;
      }
      return base::Json();
    };
    EXPECT_TRUE(of_type("app_open").is_object());
    EXPECT_EQ(of_type("update").at("outcome").as_string(), "installed");
    EXPECT_EQ(of_type("update").at("feature").as_string(), "update_install");
    // The id in the file equals the one sent, which lets a repeated report be recognised as the
    // same event.
    EXPECT_EQ(base::parse_json(base::testing::read_file(status_file)).at("event_id").as_string(),
              of_type("update").at("event_id").as_string());
    EXPECT_EQ(of_type("app_open").at("analytics_id").as_string(), telemetry->analytics_id());
    // Refused events: an outcome off the list, a diagnostic on a success, a bad fingerprint.
    EXPECT_FALSE(telemetry->record_feature("archive", "done", 0, std::nullopt));
    // A valid diagnostic, as the accepted calls below show. The refused cases each differ from an
    // accepted one in a single respect, so the refusal can be traced to it.
    base::JsonObject diagnostic{{"incident_id", base::Json("0F8FAD5B-D9CB-469F-A165-70867728950E")},
                                {"operation", base::Json("verify")},
                                {"failure_code", base::Json("operation_failed")},
                                {"failure_stage", base::Json("verifying")},
                                {"attempts", base::Json(2)},
                                {"resource_bucket", base::Json("none")},
                                {"fingerprint", base::Json()}};
    EXPECT_FALSE(telemetry->record_feature("verify", "completed", 0, diagnostic));
    base::JsonObject bad = diagnostic;
    bad.insert_or_assign("fingerprint", base::Json(std::string(64, 'A')));
    EXPECT_FALSE(telemetry->record_feature("verify", "failed", 0, bad));
    // Returns true although no request follows: 86401 seconds is one more than the 86400 of a day.
    // Had it been sent, the third event checked below could have been this one.
    EXPECT_TRUE(telemetry->record_feature("verify", "failed", 86401, diagnostic));  // not sent
    status = 202;
    EXPECT_TRUE(telemetry->record_feature("verify", "failed", 3, diagnostic));
    ASSERT_TRUE(base::testing::eventually([&] { return events().size() == 3; }, 20s));
    EXPECT_EQ(events()[2].at("schema").to_int64(), 2);
    // The incident id of the diagnostic serves as the event id, changed to lower case.
    EXPECT_EQ(events()[2].at("event_id").as_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // Off: written to the preference file, the deletion requested.
    const base::Json payload = telemetry->set_enabled(false);
    EXPECT_TRUE(payload.at("deletion_requested").as_bool());
    EXPECT_TRUE(payload.at("default_enabled").as_bool());
    EXPECT_EQ(
        base::parse_json(base::testing::read_file(installation.state / "telemetry-preference.json"))
            .at("enabled")
            .as_bool(),
        false);
    // Stopped before the next block opens the same state directory with a new instance.
    telemetry->stop();
  }
  {
    // On again: the same analytics id, and the kept outcome goes out with its id and is removed.
    base::testing::write_file(installation.state / "telemetry-preference.json",
                              R"({"schema":1,"enabled":true})", 0600);
    auto telemetry = VelloxTelemetry::create(installation.state, settings, main);
    telemetry->start();
    // The endpoint still answers 202 from the first part, so the removal of the file is the sign
    // that the kept outcome was accepted.
    ASSERT_TRUE(base::testing::eventually([&] { return !fs::exists(status_file); }, 20s));
    telemetry->stop();
  }
}

}  // namespace
}  // namespace vellox_desktop
