// Supervision of the network agent: one launch with its fixed command line, a fresh token line,
// the ready-line checks and the shared token, health checks every 10 seconds and bounded
// relaunches, a capped standard-error log, and the product release at quit.
//
// A failed health check is repeated twice 2 seconds apart before the agent counts as unhealthy;
// only then is the old child asked to stop (SIGTERM, SIGKILL 5 seconds later) and a relaunch
// taken through the counted backoff of 1, 2, 3, 3 and 3 seconds. One slow answer therefore never
// starts a second agent beside a live one, and a bad agent cannot restart the application without
// end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/fs.hpp"
#include "desktop/src/host_error.hpp"
#include "desktop/src/serial_queue.hpp"
#include "desktop/src/settings.hpp"

namespace vellox_desktop {

struct RazodAgentConnection {
  std::string endpoint;        // "http://127.0.0.1:PORT"
  std::string session_token;   // the shared token of `ipc-token`
  std::string member_session;  // of the ready line
  std::int64_t port = 0;
  std::filesystem::path model_root;
};

// The decoded ready line.
struct RazodAgentHandshake {
  std::string format;
  std::int64_t version = 0;
  std::int64_t protocol = 0;
  std::string host;
  std::int64_t port = 0;
  std::int32_t pid = 0;
  std::int32_t launcher_pid = 0;
  bool owner = false;
  std::string member_session;
};

// The checks of a ready line read from the agent's standard output (`bytes`, at most 4096 of
// them, up to the first line feed) for the child `child_pid`. Throws nothing: none means
// invalidHandshake.
std::optional<RazodAgentHandshake> check_ready_line(std::string_view bytes, pid_t child_pid);

// The shared token of `shared_root`/ipc-token: a regular 65-byte file of the effective user with
// mode 0600, 64 lower-case hexadecimal digits and a line feed. Throws RazodAgentHostError for a
// file of another kind, std::system_error when it cannot be read.
std::string read_shared_token(const std::filesystem::path& shared_root);

// 64 lower-case hexadecimal digits from 32 secure random bytes.
std::string session_token();

struct AgentTimings {
  std::chrono::milliseconds ready_deadline = std::chrono::seconds(15);
  std::chrono::milliseconds health_period = std::chrono::seconds(10);
  std::chrono::milliseconds health_timeout = std::chrono::seconds(2);
  std::chrono::milliseconds health_retry = std::chrono::seconds(2);
  int health_failures = 3;
  std::chrono::milliseconds terminate_grace = std::chrono::seconds(5);
  std::chrono::milliseconds restart_deadline = std::chrono::seconds(15);
  std::chrono::milliseconds restart_unit = std::chrono::seconds(1);
};

// What start-up receives once: a connection or the error that ended the start.
using AgentOutcome = std::variant<RazodAgentConnection, RazodAgentHostError, std::string>;

class RazodAgentController : public std::enable_shared_from_this<RazodAgentController> {
 public:
  struct Options {
    AppBundle bundle;
    std::string product = "ai";
    AgentTimings timings = {};
    std::shared_ptr<SerialQueue> main;  // where the completion and the recovery handler run
    // Told of every launch (for tests and benchmarks): the arguments and the child's pid.
    std::function<void(const std::vector<std::string>& argv, pid_t pid)> on_launch = {};
  };

  static std::shared_ptr<RazodAgentController> create(Options options);
  ~RazodAgentController();

  void start(const std::filesystem::path& state_directory, std::function<void()> recovery_handler,
             std::function<void(AgentOutcome)> completion);
  // Releases the product, closes the agent's standard input and forgets every secret; the child
  // is not signalled. Nothing is launched, scheduled or completed afterwards.
  void stop();

  // The shared root of the user (Application Support/Vellox/Common VX2/v1). Throws.
  static std::filesystem::path shared_root();

 private:
  explicit RazodAgentController(Options options);

  struct Child {
    pid_t pid = -1;
    std::int64_t generation = 0;
    bool exited = false;
  };

  void begin(const std::filesystem::path& state_directory);
  void launch(std::optional<std::int64_t> port);
  void accept(std::int64_t g, std::optional<RazodAgentHandshake> handshake);
  void launch_failure(AgentOutcome error, std::int64_t g);
  void child_exited(std::int64_t g, pid_t pid);
  void schedule_restart();
  void restart_when_exited(std::int64_t g, std::optional<std::int64_t> port,
                           std::chrono::steady_clock::time_point deadline);
  void schedule_health(std::chrono::milliseconds delay);
  void check_health();
  void unhealthy();
  void finish(AgentOutcome outcome);
  void reap();
  bool running() const;
  void note(const std::string& line);
  template <class F>
  void later(std::chrono::milliseconds delay, F&& work);

  Options options_;
  std::shared_ptr<SerialQueue> control_;
  std::shared_ptr<std::mutex> diagnostics_ = std::make_shared<std::mutex>();  // log appends

  // Every field below is touched on `control_` only.
  std::optional<Child> process_;
  std::vector<Child> children_;  // every child not reaped yet, for the reaper
  base::UniqueFd input_;
  std::filesystem::path executable_, database_, shared_root_, catalog_, catalog_publisher_,
      content_binding_manifest_;
  std::string app_version_, app_build_, token_;
  std::optional<RazodAgentConnection> connection_;
  std::int64_t generation_ = 0;
  std::int64_t restart_attempts_ = 0;
  int health_failures_ = 0;
  bool restart_scheduled_ = false, stopping_ = false, ready_ = false, launch_pending_ = false,
       owns_runtime_ = false, health_check_scheduled_ = false, reaping_ = false;
  std::optional<std::filesystem::path> diagnostic_log_;
  std::function<void(AgentOutcome)> initial_completion_;
  std::function<void()> recovery_handler_;

  std::mutex threads_mutex_;
  std::vector<std::jthread> readers_;
};

}  // namespace vellox_desktop
