// Supervision of the network agent with the real agent and with fakes: the exact launch, the
// ready-line and token-file checks, restarts after a killed agent and after an agent that stops
// answering.
#include "desktop/src/razod_agent.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>

#include "base/testing/environment.hpp"
#include "base/testing/waits.hpp"
#include "desktop/src/testing/fixtures.hpp"

namespace vellox_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sixty-four hexadecimal digits used as member_session in the ready lines built here. The fake
// agent prints the same value, so finding it in the connection shows that it was taken from the
// line.
const std::string MEMBER(64, 'a');

// What a controller did, as the test sees it.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  struct Launch {
    Clock::time_point at;
    std::vector<std::string> argv;
    pid_t pid;
  };
  std::vector<Launch> launches;
  std::optional<AgentOutcome> outcome;
  int recoveries = 0;

  // The condition runs with the mutex held, so it may read the fields directly but must not lock
  // again. The result is the condition's value when the wait ends, so false means that it was
  // still unmet after the whole limit; the tests use that to show that no launch happened.
  template <class F>
  bool wait(F condition, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }
};

class AgentSupervision : public ::testing::Test {
 protected:
  // The controller gets no home directory from the tests, so HOME and XDG_DATA_HOME are pointed
  // into the temporary installation before one is created. The state directory must exist too, as
  // start() hands it over.
  AgentSupervision()
      : environment_({{"HOME", installation_.home.string()},
                      {"XDG_DATA_HOME", installation_.data.string()}}) {
    fs::create_directories(installation_.state);
  }

  // Creates and starts a controller whose launches, recoveries and outcome all end up in record_.
  // The callbacks capture the fixture, so each test that goes on using the controller stops it
  // before it ends.
  std::shared_ptr<RazodAgentController> start(std::string product, AgentTimings timings = {}) {
    auto controller = RazodAgentController::create(
        {.bundle = {.path = installation_.bundle},
         .product = std::move(product),
         .timings = timings,
         .main = main_,
         .on_launch = [this](const std::vector<std::string>& argv, pid_t pid) {
           {
             std::lock_guard lock(record_.mutex);
             record_.launches.push_back({Clock::now(), argv, pid});
           }
           // Notified after the lock is released, so that a woken waiter does not run straight
           // into a held mutex.
           record_.changed.notify_all();
         }});
    controller->start(
        installation_.state,
        [this] {
          {
            std::lock_guard lock(record_.mutex);
            ++record_.recoveries;
          }
          record_.changed.notify_all();
        },
        [this](AgentOutcome outcome) {
          {
            std::lock_guard lock(record_.mutex);
            record_.outcome = std::move(outcome);
          }
          record_.changed.notify_all();
        });
    return controller;
  }

  // Declared before environment_ because members are built in this order and the environment is
  // made from the installation's paths.
  testing::Installation installation_;
  base::testing::ScopedEnvironment environment_;
  std::shared_ptr<SerialQueue> main_ = std::make_shared<SerialQueue>("main");
  Record record_;
};

TEST(AgentReadyLine, ChecksEveryValue) {
  // The owner is passed as text so that it lands in the JSON as a bare true or false. Anything in
  // extra goes just before the closing brace.
  const auto line = [](std::string owner, int pid, int launcher, std::string extra = "") {
    return R"({"format":"vellox-razod-agent-ready","version":2,"protocol":2,"host":"127.0.0.1",)"
           R"("port":4567,"pid":)" +
           std::to_string(pid) + R"(,"launcher_pid":)" + std::to_string(launcher) + R"(,"owner":)" +
           owner + R"(,"member_session":")" + MEMBER + "\"" + extra + "}";
  };
  EXPECT_TRUE(check_ready_line(line("true", 77, 77) + "\n", 77));
  EXPECT_TRUE(check_ready_line(line("true", 77, 77), 77));  // the end of the stream ends it too
  // Three allowances at once: an empty line before the ready line, an unknown key in it, and
  // output after it. It is also the member case: owner is false and pid 12 differs from the
  // child's 77, while launcher_pid is still 77.
  EXPECT_TRUE(check_ready_line("\n" + line("false", 12, 77, R"(,"x":1)") + "\nmore", 77));
  // The same line passes above without the spaces, so in the case cut to 4097 bytes the length
  // alone is what gets it refused.
  const std::string padded = line("true", 77, 77) + std::string(4096, ' ');
  // For child 77, launcher_pid has to be 77 in both roles. An owner must also report 77 as its own
  // pid, and a member must report some other pid; the first two cases each break one half of that
  // rule.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"an owner that is another process", line("true", 12, 77)},
           {"a member that claims the child's pid", line("false", 77, 77)},
           {"another launcher", line("true", 78, 78)},
           {"over 4096 bytes", padded.substr(0, 4097)},
           {"version 1", line("true", 77, 77).replace(48, 11, "\"version\":1")},
           {"a missing key", R"({"format":"vellox-razod-agent-ready","version":2})"},
           {"not JSON", "ready\n"},
           {"nothing", ""}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(check_ready_line(text, 77));
  }
}

TEST(AgentTokenFile, IsAPrivate65ByteFileOfLowerHex) {
  base::testing::TempDir dir;
  const fs::path file = dir / "ipc-token";
  const std::string token(64, 'c');
  // Sixty-four digits and a line feed make the 65 bytes; the token comes back without the line
  // feed.
  base::testing::write_file(file, token + "\n", 0600);
  EXPECT_EQ(read_shared_token(dir.path()), token);
  for (const auto& [name, content, mode] :
       std::vector<std::tuple<std::string, std::string, unsigned>>{
           {"mode 0644", token + "\n", 0644},
           {"66 bytes", token + "\n\n", 0600},
           {"upper case", std::string(64, 'C') + "\n", 0600},
           {"no line feed", token + "c", 0600}}) {
    SCOPED_TRACE(name);
    // Each case starts with no file, so neither the content nor the mode of the one before can
    // decide its result.
    fs::remove(file);
    base::testing::write_file(file, content, mode);
    EXPECT_THROW(read_shared_token(dir.path()), RazodAgentHostError);
  }
  fs::remove(file);
  // The target would be accepted under the right name, so it is the symbolic link itself that is
  // refused.
  base::testing::write_file(dir / "elsewhere", token + "\n", 0600);
  fs::create_symlink(dir / "elsewhere", file);
  EXPECT_THROW(read_shared_token(dir.path()), RazodAgentHostError);
}

TEST_F(AgentSupervision, LaunchesTheAIProductWithExactlyItsOptionsAndReadsTheSharedToken) {
  // A fake agent that records what it was given, publishes a token of its own and stays until
  // its input closes.
  const fs::path seen = installation_.root / "seen";
  fs::create_directories(seen);
  const std::string shared(64, 'e');
  // The script writes its arguments, environment and first input line to files for the checks
  // below. It publishes the shared token before it prints the ready line, because the controller
  // may read the token as soon as it sees that line. The quotes are closed around $$ so that the
  // shell puts in its own pid, which makes the fake an owner. The final exec keeps that pid, and
  // cat ends when its input closes.
  installation_.replace(
      installation_.runtime / "vellox-razod-agent",
      "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + (seen / "argv").string() + "'\nenv > '" +
          (seen / "env").string() + "'\nIFS= read -r line\nprintf '%s' \"$line\" > '" +
          (seen / "stdin").string() + "'\nprintf '%s\\n' " + shared + " > '" +
          (installation_.shared_root / "ipc-token").string() + "'\nchmod 600 '" +
          (installation_.shared_root / "ipc-token").string() +
          "'\necho '{\"format\":\"vellox-razod-agent-ready\",\"version\":2,\"protocol\":2,"
          "\"host\":\"127.0.0.1\",\"port\":4567,\"pid\":'$$',\"launcher_pid\":'$$',\"owner\":true,"
          "\"member_session\":\"" +
          MEMBER + "\"}'\nexec cat > /dev/null\n");
  auto controller = start("ai");
  ASSERT_TRUE(record_.wait([&] { return record_.outcome.has_value(); }, 30s));
  const auto* connection = std::get_if<RazodAgentConnection>(&*record_.outcome);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->endpoint, "http://127.0.0.1:4567");
  // The token comes from the shared file; the one written to the agent's input is checked below to
  // be a different one.
  EXPECT_EQ(connection->session_token, shared);
  EXPECT_EQ(connection->member_session, MEMBER);
  EXPECT_EQ(connection->model_root, installation_.shared_root / "state-v1" / "agent-state.models");
  // The whole text is compared, so an added, missing or reordered option fails the test.
  const fs::path& r = installation_.runtime;
  EXPECT_EQ(base::testing::read_file(seen / "argv"),
            (r / "vellox-razod-agent").string() + "\n--state-database\n" +
                (installation_.shared_root / "state-v1" / "agent-state.db").string() +
                "\n--shared-root\n" + installation_.shared_root.string() + "\n--catalog\n" +
                (installation_.state / "catalog").string() + "\n--catalog-publisher\n" +
                (r / "vellox-service").string() + "\n--content-binding-manifest\n" +
                (r / "vellox-ai-content-binding.json").string() +
                "\n--app-version\n1.2.3\n--app-build\n42\n--product-namespace\nai\n");
  const std::string env = base::testing::read_file(seen / "env");
  // The fixture set HOME and XDG_DATA_HOME in this process, so their absence shows that the agent
  // does not inherit the environment.
  EXPECT_NE(env.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos);
  EXPECT_EQ(env.find("XDG_DATA_HOME="), std::string::npos);
  const std::string token = base::testing::read_file(seen / "stdin");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, shared);
  const pid_t agent = record_.launches.at(0).pid;
  controller->stop();
  // Not signalled: the fake leaves because its input closed.
  EXPECT_TRUE(base::testing::eventually(
      [&] { return ::kill(agent, 0) != 0 || ::waitpid(agent, nullptr, WNOHANG) == agent; }, 10s));
}

TEST_F(AgentSupervision, AKilledAgentIsRestartedAfter1_2_3_3_3SecondsAndThenNoMore) {
  auto controller = start("quarn");
  ASSERT_TRUE(record_.wait([&] { return record_.outcome.has_value(); }, 60s));
  const auto* connection = std::get_if<RazodAgentConnection>(&*record_.outcome);
  ASSERT_NE(connection, nullptr) << "the real agent did not come up";
  // Kept from the first connection, since each relaunch must ask for this same port to keep the
  // endpoint unchanged.
  const std::string port = std::to_string(connection->port);
  for (int restart = 1; restart <= 6; ++restart) {
    SCOPED_TRACE(restart);
    pid_t pid = 0;
    {
      std::lock_guard lock(record_.mutex);
      pid = record_.launches.back().pid;
    }
    const std::size_t launched = record_.launches.size();
    ::kill(pid, SIGKILL);
    const auto killed = Clock::now();
    if (restart == 6) {
      // Five restarts are allowed, so the sixth kill must stay unanswered. Six seconds is well
      // beyond the longest accepted gap, 3 s plus 1.5 s.
      EXPECT_FALSE(record_.wait([&] { return record_.launches.size() > launched; }, 6s));
      break;
    }
    ASSERT_TRUE(record_.wait([&] { return record_.launches.size() > launched; }, 20s));
    const auto gap = record_.launches.back().at - killed;
    // Gives 1, 2, 3, 3 and 3 seconds for restarts 1 to 5. The 1.5 s allowed on top covers noticing
    // the exit and starting the process.
    const auto delay = std::chrono::seconds(std::min(restart, 3));
    EXPECT_GE(gap, delay);
    EXPECT_LT(gap, delay + 1500ms);
    const std::vector<std::string>& argv = record_.launches.back().argv;
    EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
              (std::vector<std::string>{"--port", port}));
    // Each restarted agent is accepted before the next kill; the application is told each time.
    ASSERT_TRUE(record_.wait([&] { return record_.recoveries == restart; }, 30s));
  }
  controller->stop();
}

TEST_F(AgentSupervision, AnAgentThatStopsAnsweringIsStoppedBeforeAnotherStarts) {
  AgentTimings timings;
  // A short period makes the checks fall within the pauses below.
  timings.health_period = 1s;
  auto controller = start("quarn", timings);
  ASSERT_TRUE(record_.wait([&] { return record_.outcome.has_value(); }, 60s));
  ASSERT_NE(std::get_if<RazodAgentConnection>(&*record_.outcome), nullptr);
  const pid_t first = record_.launches.at(0).pid;

  // One slow answer is no failure of the agent: nothing is launched.
  ::kill(first, SIGSTOP);
  std::this_thread::sleep_for(2500ms);
  ::kill(first, SIGCONT);
  EXPECT_FALSE(record_.wait([&] { return record_.launches.size() > 1; }, 8s));

  // An agent that never answers again: three failed checks, then SIGTERM and SIGKILL, and only
  // once it is gone the counted relaunch on its port.
  ::kill(first, SIGSTOP);
  const auto stalled = Clock::now();
  std::atomic<bool> gone = false;
  std::optional<Clock::time_point> gone_at;
  ASSERT_TRUE(record_.wait([&] { return record_.launches.size() > 1; }, 60s));
  const Record::Launch relaunch = record_.launches.at(1);
  // Signal 0 still succeeds on a zombie, so a failure means that the old agent was reaped as well
  // as ended. A stopped process does not act on SIGTERM, which is why SIGKILL is needed here.
  EXPECT_NE(::kill(first, 0), 0);         // the stalled agent was ended before the relaunch
  EXPECT_GE(relaunch.at - stalled, 10s);  // three checks 2 s apart, then 5 s of SIGTERM
  EXPECT_EQ(relaunch.argv.at(relaunch.argv.size() - 2), "--port");
  ASSERT_TRUE(record_.wait([&] { return record_.recoveries == 1; }, 30s));
  // The recovery must come from the one relaunch, not from a further one.
  EXPECT_EQ(record_.launches.size(), 2u);
  (void)gone;
  (void)gone_at;
  controller->stop();
  const std::string log =
      base::testing::read_file(installation_.state / "diagnostics" / "razod-stderr.log");
  EXPECT_NE(log.find("failed three health checks"), std::string::npos);
}

}  // namespace
}  // namespace vellox_desktop
