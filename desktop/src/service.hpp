// Supervision of the local service: its fixed command line and reduced environment, the session
// token and the agent connection document on its standard input, the ready line, at most 80
// health polls, a capped standard-error log, and the stop through the native shutdown route before
// any signal. Once ready the service is watched as the agent is: three failed health checks 2
// seconds apart, or its exit, relaunch it through the counted backoff of 1, 2, 3, 3 and 3 seconds
// (the old child asked to stop first), and the application learns the new address.
//
// Also the installation's identity: its identifier file and the device signer's key and proofs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/process.hpp"
#include "desktop/src/host_error.hpp"
#include "desktop/src/razod_agent.hpp"
#include "desktop/src/serial_queue.hpp"
#include "desktop/src/settings.hpp"

namespace vellox_desktop {

// A start failure that is no HostError (a file-system error): its text.
struct StartFailure {
  std::string description;
};
using ServiceOutcome = std::variant<std::string /* base URL */, HostError, StartFailure>;

struct ServiceHandshake {
  std::int64_t port = 0;
  std::int32_t pid = 0;
};
// The checks of the service's ready line for the child `child_pid`; none: invalid handshake.
std::optional<ServiceHandshake> check_service_ready_line(std::string_view bytes, pid_t child_pid);

struct ServiceTimings {
  int health_attempts = 80;
  std::chrono::milliseconds health_timeout = std::chrono::seconds(1);
  std::chrono::milliseconds health_spacing = std::chrono::milliseconds(50);
  std::chrono::milliseconds shutdown_wait = std::chrono::seconds(70);
  std::chrono::milliseconds terminate_wait = std::chrono::seconds(1);
  std::chrono::milliseconds watch_period = std::chrono::seconds(10);
  std::chrono::milliseconds watch_retry = std::chrono::seconds(2);
  std::chrono::milliseconds watch_timeout = std::chrono::seconds(2);
  std::chrono::milliseconds terminate_grace = std::chrono::seconds(5);
  std::chrono::milliseconds restart_unit = std::chrono::seconds(1);
};

struct DeviceKeyRegistration {
  std::string public_key;
  std::string fingerprint;
  std::string assurance;
};

class ServiceController : public std::enable_shared_from_this<ServiceController> {
 public:
  struct Options {
    AppBundle bundle;
    std::string agent_product = "ai";
    ServiceTimings timings = {};
    std::shared_ptr<SerialQueue> main;
    // Told of every launch: arguments, environment, the two input lines and the pid.
    std::function<void(const base::process::SpawnOptions&, const std::string& input, pid_t)>
        on_launch = {};
  };
  static std::shared_ptr<ServiceController> create(Options options);
  ~ServiceController();

  // Application Support/ai.vellox.local, created 0700 and set to 0700 again. Throws.
  static std::filesystem::path state_directory();
  static std::string secure_token();
  // The identifier in STATE/installation-id, made and stored (0600) when the file holds none.
  static std::string installation_identifier(const std::filesystem::path& state);
  // The connection document and its line feed. Throws HostError (serviceLaunch) for a bundle
  // version or build that cannot be carried.
  std::string razod_connection_document(const std::optional<RazodAgentConnection>& razod) const;

  // Failures before the handshake read are delivered at once, the rest on the main queue.
  // `moved` runs on the main queue with the new base URL whenever the watch brings a relaunched
  // service back.
  void start(std::optional<RazodAgentConnection> razod,
             std::function<void(ServiceOutcome)> completion,
             std::function<void(std::string)> moved = {});
  // Asks the service to stop through its shutdown route, waits up to 70 seconds, then SIGTERM
  // and after 1 second SIGKILL; clears the token, the identifier and the addresses.
  void stop();

  std::string token() const;
  std::optional<std::string> base_url() const;
  std::string installation_id() const;
  std::optional<std::filesystem::path> device_signer() const;
  pid_t pid() const;

  DeviceKeyRegistration device_key_registration() const;
  std::vector<std::pair<std::string, std::string>> installation_proof_headers(
      std::string_view path, base::ByteView body) const;

 private:
  explicit ServiceController(Options options);
  void launch(std::int64_t g);
  void handshake(std::int64_t g, std::optional<ServiceHandshake> handshake);
  void wait_until_ready(std::int64_t g, int attempts);
  void ready(std::int64_t g);
  void fail(std::int64_t g, ServiceOutcome outcome);
  void schedule_watch(std::chrono::milliseconds delay);
  void watch(std::int64_t g);
  void relaunch();
  void restart_after_exit(std::int64_t g, int polls);
  bool child_running();
  void note(const std::string& line);
  template <class F>
  void later(std::chrono::milliseconds delay, F&& work);

  Options options_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<std::mutex> diagnostics_ = std::make_shared<std::mutex>();

  mutable std::mutex fields_;  // the read-access fields below
  std::string token_;
  std::optional<std::string> base_url_;
  std::string installation_id_;
  std::optional<std::filesystem::path> device_signer_;

  // On `queue_` only.
  std::unique_ptr<base::process::Child> child_;
  std::vector<std::unique_ptr<base::process::Child>> retired_;
  std::string input_;
  base::process::SpawnOptions spawn_;
  std::optional<std::filesystem::path> log_;
  std::int64_t generation_ = 0;
  bool stopping_ = false, running_ = false, watch_scheduled_ = false;
  int watch_failures_ = 0, restart_attempts_ = 0;
  std::function<void(ServiceOutcome)> completion_;
  std::function<void(std::string)> moved_;

  std::mutex threads_mutex_;
  std::vector<std::jthread> readers_;
};

}  // namespace vellox_desktop
