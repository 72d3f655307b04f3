// The headless host with the real network agent and the real local service: the start-up, the
// single instance, a bridge message on a native route, and the quit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/testing/waits.hpp"
#include "desktop/src/testing/fixtures.hpp"

namespace vellox_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Host;
using testing::Installation;

std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  return words;
}

bool lock_is_held(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool refuses_connections(const std::string& base_url) {
  try {
    base::http_client::perform({.url = base_url + "/api/v1/health", .timeout = 2s});
    return false;
  } catch (const base::http_client::Error&) {
    return true;
  }
}

TEST(HeadlessHost, StartsTheAgentAndTheServiceServesTheBridgeAndQuitsInOrder) {
  Installation installation;
  const fs::path folder = installation.home / "models";
  fs::create_directories(folder);
  Host host(installation.environment({{"VELLOX_DESKTOP_PANEL_FOLDER", folder.string()}}));
  const std::optional<std::string> base_url = host.expect("window-ready ", 90s);
  ASSERT_TRUE(base_url) << ::testing::PrintToString(host.seen);

  // One copy: the lease is held, and a second host ends with the already-running alert.
  EXPECT_TRUE(lock_is_held(installation.state / "desktop-instance.lock"));
  {
    Host second(installation.environment());
    EXPECT_EQ(second.expect("fatal ", 30s),
              "Vellox AI could not start\tVellox AI is already running.");
    EXPECT_EQ(second.wait(), 1);
  }

  // The agent owns the shared root, runs with the desktop's options and shares its token file.
  const base::Json owner =
      base::parse_json(base::testing::read_file(installation.shared_root / "owner.json"));
  const pid_t agent = static_cast<pid_t>(*owner.at("owner_pid").to_int64());
  EXPECT_EQ(command_line(agent),
            (std::vector<std::string>{
                (installation.runtime / "vellox-razod-agent").string(), "--state-database",
                (installation.shared_root / "state-v1" / "agent-state.db").string(),
                "--shared-root", installation.shared_root.string(), "--catalog",
                (installation.state / "catalog").string(), "--catalog-publisher",
                (installation.runtime / "vellox-service").string(), "--app-version", "1.2.3",
                "--app-build", "42", "--product-namespace", "quarn", "--disable-observability"}));
  EXPECT_EQ(base::testing::mode_of(installation.shared_root / "ipc-token"), 0600u);
  EXPECT_EQ(base::testing::mode_of(installation.state / "diagnostics"), 0700u);

  // A bridge message reaches the service's native folder route, which answers only a request
  // that carries the native header.
  const std::string id = "5f0c2a71-3b8e-4d6a-9c1f-2e7b8a9d0c13";
  host.send(R"(message {"type":"select-folder","id":")" + id + "\"}");
  const std::optional<std::string> answer = host.expect("evaluate ", 30s);
  ASSERT_TRUE(answer);
  const std::string prefix = "window.__velloxNativeResolve(\"" + id + "\", true, ";
  ASSERT_TRUE(answer->starts_with(prefix)) << *answer;
  const base::Json record =
      base::parse_json(answer->substr(prefix.size(), answer->size() - prefix.size() - 2));
  EXPECT_EQ(record.at("name").as_string(), "models");
  EXPECT_EQ(record.at("selection_token").as_string().size(), 64u);
  // Messages the bridge must drop get no answer: the next answer is for the next good one.
  host.send(R"(message {"type":"Select-Folder","id":")" + id + "\"}");
  host.send(R"(message {"type":"pending-league-join","id":"not-a-uuid"})");
  host.send(
      R"(message {"type":"pending-league-join","id":"5F0C2A71-3B8E-4D6A-9C1F-2E7B8A9D0C14"})");
  EXPECT_EQ(host.expect("evaluate ", 10s),
            "window.__velloxNativeResolve(\"5F0C2A71-3B8E-4D6A-9C1F-2E7B8A9D0C14\", true, null);");

  // A League link opened with the application: the window shows the League page, and the page
  // reads the pass through the bridge.
  const std::string link =
      "vellox://league/join?challenge_id=0F8FAD5B-D9CB-469F-A165-70867728950E"
      "&challenge=" +
      std::string(40, 'k') + "&period=D-20261217T000000Z";
  host.send("open-url " + link);
  EXPECT_EQ(host.expect("load ", 10s), *base_url + "/league");
  host.send(
      R"(message {"type":"pending-league-join","id":"5f0c2a71-3b8e-4d6a-9c1f-2e7b8a9d0c15"})");
  EXPECT_EQ(host.expect("evaluate ", 10s),
            "window.__velloxNativeResolve(\"5f0c2a71-3b8e-4d6a-9c1f-2e7b8a9d0c15\", true, "
            "{\"challenge_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"challenge\":\"" +
                std::string(40, 'k') + "\",\"period_id\":\"D-20261217T000000Z\"});");
  // The language the page chooses is stored for the next start; a number is refused.
  host.send(
      R"(message {"type":"set-app-locale","id":"5f0c2a71-3b8e-4d6a-9c1f-2e7b8a9d0c16","locale":7})");
  EXPECT_EQ(
      host.expect("evaluate ", 10s),
      R"(window.__velloxNativeResolve("5f0c2a71-3b8e-4d6a-9c1f-2e7b8a9d0c16", false, "APP_LOCALE_REJECTED");)");
  host.send(
      R"(message {"type":"set-app-locale","id":"5f0c2a71-3b8e-4d6a-9c1f-2e7b8a9d0c17","locale":"de"})");
  EXPECT_EQ(
      host.expect("evaluate ", 10s),
      R"(window.__velloxNativeResolve("5f0c2a71-3b8e-4d6a-9c1f-2e7b8a9d0c17", true, {"locale":"de"});)");
  EXPECT_EQ(base::testing::read_file(installation.state / "app-locale.v1.json"),
            R"({"locale":"de"})");

  // Quit: the service stops through its shutdown route, the product is released and the
  // agent's input closed; the owner agent then leaves by itself.
  const auto quit_started = std::chrono::steady_clock::now();
  host.send("quit");
  EXPECT_TRUE(host.expect("terminated", 90s));
  EXPECT_EQ(host.wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quit_started, 60s);  // not the 70 s fallback
  EXPECT_TRUE(refuses_connections(*base_url));
  EXPECT_FALSE(lock_is_held(installation.state / "desktop-instance.lock"));
  EXPECT_TRUE(base::testing::eventually([&] { return ::kill(agent, 0) != 0; }, 30s));
}

TEST(HeadlessHost, WithoutAnAgentTheServiceStartsAlone) {
  Installation installation;
  fs::remove(installation.runtime / "vellox-razod-agent");
  Host host(installation.environment());
  ASSERT_TRUE(host.expect("window-ready ", 90s)) << ::testing::PrintToString(host.seen);
  EXPECT_FALSE(fs::exists(installation.shared_root / "ipc-token"));
  host.send("quit");
  EXPECT_TRUE(host.expect("terminated", 90s));
  EXPECT_EQ(host.wait(), 0);
}

TEST(HeadlessHost, RefusesAWrongPredecessorOptionAndAMissingService) {
  Installation installation;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--restart-parent-pid", "12", "more"},
        std::vector<std::string>{"--restart-parent-pid", "abc"},
        std::vector<std::string>{"--restart-parent-pid", "1"}}) {
    SCOPED_TRACE(arguments[1]);
    Host host(installation.environment(), arguments);
    EXPECT_EQ(host.expect("fatal ", 30s),
              "Vellox AI could not start\tVellox AI is already running.");
    EXPECT_EQ(host.wait(), 1);
  }
  fs::remove(installation.runtime / "vellox-razod-agent");
  fs::remove(installation.runtime / "vellox-service");
  Host host(installation.environment());
  EXPECT_EQ(host.expect("fatal ", 30s),
            "Vellox AI could not start\tVellox AI is missing the desktop service.");
  EXPECT_EQ(host.wait(), 1);
}

}  // namespace
}  // namespace vellox_desktop
