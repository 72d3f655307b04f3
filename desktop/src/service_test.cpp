// Supervision of the local service: the real service's launch, input and readiness, the bounded
// health polls, the watch that brings a dead service back, the stop through its shutdown route;
// and the installation identity.
#include "desktop/src/service.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/waits.hpp"
#include "desktop/src/testing/fixtures.hpp"

namespace vellox_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture that gives each test its own installation and points HOME and XDG_DATA_HOME into it, so
// the controller's state lands there. The callbacks it hands to the controller record launches and
// new addresses in vectors guarded by mutex_, and the tests compare those records with what the
// running service answers.
class ServiceSupervision : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so installation_ must stay declared before
  // environment_, whose values are read from it.
  ServiceSupervision()
      : environment_({{"HOME", installation_.home.string()},
                      {"XDG_DATA_HOME", installation_.data.string()}}) {}

  // Each launch appends to all three vectors under one lock, so the same index names the same
  // launch: spawns_[1], inputs_[1] and pids_[1] belong to the first relaunch. The callback keeps a
  // pointer to the fixture, which must therefore outlive the launches.
  std::shared_ptr<ServiceController> controller(ServiceTimings timings = {}) {
    return ServiceController::create({.bundle = {.path = installation_.bundle},
                                      .timings = timings,
                                      .main = main_,
                                      .on_launch = [this](const base::process::SpawnOptions& spawn,
                                                          const std::string& input, pid_t pid) {
                                        std::lock_guard lock(mutex_);
                                        spawns_.push_back(spawn);
                                        inputs_.push_back(input);
                                        pids_.push_back(pid);
                                      }});
  }

  // Starts and waits for the outcome.
  ServiceOutcome start(ServiceController& service,
                       std::optional<RazodAgentConnection> razod = std::nullopt) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ServiceOutcome> outcome;
    service.start(
        std::move(razod),
        [&](ServiceOutcome result) {
          std::lock_guard lock(mutex);
          outcome = std::move(result);
          // Notified with the mutex still held: the waiting thread cannot return and destroy these
          // locals until the callback has finished with the condition variable.
          changed.notify_all();
        },
        [this](std::string url) {
          std::lock_guard lock(mutex_);
          moved_.push_back(url);
        });
    std::unique_lock lock(mutex);
    // The predicate is tested before the first wait, so an outcome delivered inside start(), as
    // early failures are, is not missed.
    changed.wait_for(lock, 120s, [&] { return outcome.has_value(); });
    // A timeout becomes a StartFailure, which is neither a base URL nor a HostError, so the
    // callers' type assertions fail instead of the test hanging.
    return outcome.value_or(StartFailure{"no outcome"});
  }

  testing::Installation installation_;
  base::testing::ScopedEnvironment environment_;
  std::shared_ptr<SerialQueue> main_ = std::make_shared<SerialQueue>("main");
  std::mutex mutex_;
  std::vector<base::process::SpawnOptions> spawns_;
  std::vector<std::string> inputs_, moved_;
  std::vector<pid_t> pids_;
};

// Returns 0 when the request throws, a value no HTTP answer carries, so callers can tell a service
// that is gone from one that refuses the token.
long health(const std::string& url, const std::string& token) {
  try {
    return base::http_client::perform({.url = url + "/api/v1/health",
                                       .headers = {{"X-Vellox-Session", token}},
                                       .timeout = 5s})
        .status;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST_F(ServiceSupervision, StartsTheRealServiceWatchesItAndStopsItThroughItsShutdownRoute) {
  ServiceTimings timings;
  // The default is 10 seconds; a shorter period lets the watch look at the killed service sooner.
  timings.watch_period = 1s;
  auto service = controller(timings);
  const ServiceOutcome outcome = start(*service);
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome))
      << base::testing::read_file(installation_.state / "diagnostics" / "service-stderr.log");
  const std::string url = std::get<std::string>(outcome);
  EXPECT_EQ(health(url, service->token()), 200);
  EXPECT_EQ(health(url, std::string(64, '0')), 401);

  // A copy, because the relaunch appends to spawns_ and may move its elements, which would leave a
  // reference dangling.
  const base::process::SpawnOptions spawn = spawns_.at(0);
  const std::string id = service->installation_id();
  // The whole vector is compared, so an added, dropped or reordered argument fails here. The last
  // value equals BUILD_PUBLISHED_AT in settings.hpp, and the two have to change together.
  EXPECT_EQ(spawn.argv, (std::vector<std::string>{
                            (installation_.runtime / "vellox-service").string(), "--catalog",
                            (installation_.state / "catalog").string(), "--database",
                            (installation_.state / "console.db").string(), "--ui-root",
                            (installation_.resources / "ui").string(), "--installation-id", id,
                            "--device-signer", installation_.signer.string(),
                            "--build-published-at", "2026-11-11T18:34:05Z"}));
  EXPECT_EQ(spawn.environment.at("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(spawn.environment.at("HF_HOME"), (installation_.state / "huggingface").string());
  EXPECT_EQ(spawn.environment.at("HOME"), installation_.home.string());
  EXPECT_FALSE(spawn.environment.contains("VELLOX_RAZOD_MODEL_ROOT"));
  // The fixture sets this variable in the test process, so its absence shows that the child does
  // not simply inherit the parent's environment.
  EXPECT_FALSE(spawn.environment.contains("XDG_DATA_HOME"));
  // Token first, then the connection document, each ended by a line feed. Without an agent
  // connection the document is the short version 1 form; the comparison is textual, so key order
  // counts too.
  EXPECT_EQ(inputs_.at(0),
            service->token() + "\n" +
                R"({"available":false,"format":"vellox-razod-connection","version":1})"
                "\n");
  EXPECT_EQ(base::testing::read_file(installation_.state / "installation-id"), id + "\n");
  EXPECT_EQ(base::testing::mode_of(installation_.state / "installation-id"), 0600u);

  // A service that dies is launched again after a second, with the same input, and the
  // application learns its new address.
  ::kill(pids_.at(0), SIGKILL);
  // The lock is taken anew for each check, which leaves the main queue free to record the address
  // between checks.
  ASSERT_TRUE(base::testing::eventually(
      [&] {
        std::lock_guard lock(mutex_);
        return !moved_.empty();
      },
      60s));
  const std::string moved = moved_.at(0);
  // Equal input means the token survives the relaunch, so the application needs only the new
  // address to go on.
  EXPECT_EQ(inputs_.at(1), inputs_.at(0));
  EXPECT_EQ(health(moved, service->token()), 200);

  // The shutdown wait keeps its default of 70 seconds here, and signals follow only after it. A
  // stop that takes less than 30 seconds therefore cannot have waited for them.
  const auto stopping = std::chrono::steady_clock::now();
  service->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s);  // the route, not the signals
  // The token does not matter: a live service would answer even a wrong one with some status, so 0
  // means that no answer came.
  EXPECT_EQ(health(moved, "x"), 0);
  EXPECT_EQ(service->token(), "");
  EXPECT_NE(base::testing::read_file(installation_.state / "diagnostics" / "service-stderr.log")
                .find("the service exited; restarting it"),
            std::string::npos);
}

TEST_F(ServiceSupervision, PollsHealthAtMost80TimesAndRefusesABadReadyLine) {
  ServiceTimings timings;
  timings.shutdown_wait = 200ms;  // the fakes have no shutdown route
  std::atomic<int> polls = 0;
  // Every request gets 503, but only the health route is counted, so other requests cannot distort
  // the number of polls.
  base::testing::LoopbackHttpServer unhealthy([&](const base::testing::HttpRequestSeen& seen) {
    if (seen.target == "/api/v1/health") ++polls;
    return base::testing::HttpReply{.status = 503};
  });
  // The fake's pid is put in by the shell: the line names the child itself.
  installation_.replace(
      installation_.runtime / "vellox-service",
      "#!/bin/sh\necho "
      "'{\"format\":\"vellox-desktop-service\",\"version\":1,\"host\":\"127.0.0.1\","
      "\"port\":" +
          std::to_string(unhealthy.port()) + ",\"pid\":'$$'}'\nexec sleep 600\n");
  {
    // The script's exec replaces the shell without changing its process id, so the id printed by
    // $$ stays that of the supervised child. With a valid ready line, only the health polls can
    // fail this start. The block ends this controller before the script is replaced below.
    auto service = controller(timings);
    const ServiceOutcome outcome = start(*service);
    ASSERT_TRUE(std::holds_alternative<HostError>(outcome));
    EXPECT_EQ(std::get<HostError>(outcome).kind(), HostError::Kind::serviceUnavailable);
    // The exact count pins the default of health_attempts. At 50 milliseconds between polls that
    // answer promptly, the start gives up after roughly four seconds.
    EXPECT_EQ(polls.load(), 80);
    service->stop();
  }
  for (
      const std::string& line :
      {std::string(
           R"({\"format\":\"vellox-desktop-service\",\"version\":2,\"host\":\"127.0.0.1\",\"port\":1,\"pid\":'$$'})"),
       std::string(
           R"({\"format\":\"vellox-desktop-service\",\"version\":1,\"host\":\"localhost\",\"port\":1,\"pid\":'$$'})"),
       std::string(
           R"({\"format\":\"vellox-desktop-service\",\"version\":1,\"host\":\"127.0.0.1\",\"port\":1,\"pid\":1})")}) {
    SCOPED_TRACE(line);
    installation_.replace(installation_.runtime / "vellox-service",
                          "#!/bin/sh\necho \"" + line + "\"\nexec sleep 600\n");
    auto service = controller(timings);
    const ServiceOutcome outcome = start(*service);
    ASSERT_TRUE(std::holds_alternative<HostError>(outcome));
    // This kind, rather than serviceUnavailable, shows that the ready line itself was refused
    // before health polling, so nothing needs to listen on port 1.
    EXPECT_EQ(std::get<HostError>(outcome).kind(), HostError::Kind::invalidHandshake);
    service->stop();
  }
}

TEST_F(ServiceSupervision, KeepsAValidInstallationIdAndTheConnectedDocument) {
  // No controller has been started, so the test makes the state folder itself.
  fs::create_directories(installation_.state);
  base::testing::write_file(installation_.state / "installation-id",
                            "  0F8FAD5B-D9CB-469F-A165-70867728950E \n", 0600);
  // Surrounding white space and capitals are accepted in the file; the result is trimmed and in
  // lower case.
  EXPECT_EQ(ServiceController::installation_identifier(installation_.state),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(base::testing::read_file(installation_.state / "installation-id"),
            "  0F8FAD5B-D9CB-469F-A165-70867728950E \n");  // left as it was
  base::testing::write_file(installation_.state / "installation-id", "not an id", 0600);
  // Text that is no identifier is replaced, and the returned value is the one stored, so the next
  // call finds the same identity.
  const std::string fresh = ServiceController::installation_identifier(installation_.state);
  EXPECT_EQ(base::testing::read_file(installation_.state / "installation-id"), fresh + "\n");

  auto service = controller();
  // The two secrets use different letters, so swapping them in the document would fail the
  // comparison.
  const RazodAgentConnection razod{.endpoint = "http://127.0.0.1:4567",
                                   .session_token = std::string(64, 'e'),
                                   .member_session = std::string(64, 'a'),
                                   .port = 4567,
                                   .model_root = "/m"};
  // A connection yields the version 2 document, with the version and build taken from the bundle.
  // The model root is not part of it, and the port appears only within the endpoint.
  EXPECT_EQ(service->razod_connection_document(razod),
            R"({"app_build":42,"app_version":"1.2.3","available":true,"channel":"lite",)"
            R"("endpoint":"http://127.0.0.1:4567","format":"vellox-razod-connection",)"
            R"("member_session":")" +
                std::string(64, 'a') +
                R"(","platform":"macos-arm64","product":"ai","protocol":2,"session_token":")" +
                std::string(64, 'e') + R"(","version":2})" + "\n");
  // The same controller now throws, so the bundle is read at each call, not once at creation. The
  // build is written as a JSON number, 42 above, which "4x" cannot be.
  base::testing::write_file(installation_.bundle / "Contents" / "Info.plist",
                            testing::info_plist("1.2.3", "4x"));
  EXPECT_THROW(service->razod_connection_document(razod), HostError);
}

}  // namespace
}  // namespace vellox_desktop
