// The gateway helper's place on disk and the tests around it: the private runtime root of the
// Ollama integration, the helper's state file, whether a recorded helper is the live one the
// service wants, the stop of a stale one, and the cross-process lock under which a helper is
// launched or the runtime database migrated.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::ollama_helper {

inline constexpr int DEFAULT_GATEWAY_PORT = 17666;
inline constexpr std::uint64_t MAX_STATE_BYTES = 4096;

// The helper cannot be made ready.
class OllamaHelperUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A recorded helper could not be stopped, so nothing may migrate or launch.
class OllamaHelperMigrationBlockedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<resolved state root>/ollama", both levels created 0700 and refused when they are links.
std::filesystem::path ollama_runtime_root(const std::filesystem::path& state_root);
std::filesystem::path ollama_runtime_database_path(const std::filesystem::path& state_root);
std::filesystem::path helper_state_path(const std::filesystem::path& state_root);

// The record of the state file, or nothing for a missing, linked, oversized or invalid one.
std::optional<ollama_control::OllamaHelperConnection> read_helper_state(
    const std::filesystem::path& path);
// The record itself when its helper answers the handshake as the wanted one.
std::optional<ollama_control::OllamaHelperConnection> verify_helper_connection(
    const std::optional<ollama_control::OllamaHelperConnection>& connection,
    std::string_view executable_sha256);
// False once the process has ended, whether or not its parent has reaped it (an ended child of
// this process is reaped here).
bool process_is_alive(pid_t pid);
// Returns once the recorded helper is gone; throws OllamaHelperMigrationBlockedError otherwise.
void stop_stale_helper(const ollama_control::OllamaHelperConnection& connection);

// Held from construction to destruction: "helper-launch.lock" (0600) holding {"pid":N}, put in
// place whole by a link that fails when the name exists. The holder keeps an flock on it, which
// the kernel drops when the holder dies, however abruptly: a waiter that can take that flock knows
// the holder is gone and removes its file at once; a live holder's file is never taken, whatever
// its age. While held its modification time is refreshed every 2 seconds; on release the path is
// removed only while it is still this lock's file. Throws std::runtime_error "Ollama helper launch
// is already in progress" after 8 seconds of waiting.
class HelperLaunchLock {
 public:
  explicit HelperLaunchLock(const std::filesystem::path& runtime_root);
  ~HelperLaunchLock();
  HelperLaunchLock(const HelperLaunchLock&) = delete;
  HelperLaunchLock& operator=(const HelperLaunchLock&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void refresh_loop();

  std::filesystem::path path_;
  base::UniqueFd fd_;
  base::FileIdentity identity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread refresher_;
};

struct HelperExecutable {
  std::filesystem::path path;  // "vellox-ollama-gateway" beside the service executable
  std::string sha256;
};
// The packaged helper beside the running executable (links resolved), with its digest; nothing
// when it is not there, which leaves the integration without a helper rather than failing. The
// digest is computed again only when the file's identity, size or time changes.
std::optional<HelperExecutable> resolve_helper_executable();
std::optional<HelperExecutable> resolve_helper_executable_in(
    const std::filesystem::path& directory);

struct PreparedRuntime {
  ollama_runtime_database::OllamaRuntimeDatabase database;
  std::optional<ollama_control::OllamaHelperConnection> helper;
};
// Brings the runtime database of `state_root` up to date before anything uses it: while a
// verified helper holds it only its schema is checked; otherwise, under the launch lock, a
// recorded stale helper is stopped, its state file removed and the database migrated.
PreparedRuntime prepare_ollama_runtime(const std::filesystem::path& state_root);
// The same with the helper looked for in `helper_directory` instead of beside the service.
PreparedRuntime prepare_ollama_runtime(const std::filesystem::path& state_root,
                                       const std::filesystem::path& helper_directory);

// A private copy of the packaged helper under "<runtime>/bin/<digest>/vellox-ollama-gateway",
// so that the program that runs is the one whose digest the service expects even when the
// installation is replaced while it runs. A matching copy is reused as it is.
std::filesystem::path stage_helper_executable(const std::filesystem::path& runtime,
                                              const std::filesystem::path& source,
                                              std::string_view digest);

struct HelperCommand {
  std::vector<std::string> command;   // the staged copy
  std::filesystem::path source_path;  // the packaged executable beside the service
  std::string executable_sha256;
};
HelperCommand helper_command(const std::filesystem::path& runtime,
                             const HelperExecutable& executable);

// Starts the helper in a session of its own with a minimal environment and a fresh session
// token on its standard input; a detached thread reaps it when it ends.
void spawn_helper(const std::filesystem::path& runtime_database,
                  const std::filesystem::path& state_file, const HelperCommand& command);

// A ready helper for `state_root`, started when none runs. Throws OllamaHelperUnavailableError
// when there is no helper program or it does not become ready within 8 seconds.
ollama_control::OllamaHelperConnection ensure_ollama_helper(
    const std::filesystem::path& state_root);
ollama_control::OllamaHelperConnection ensure_ollama_helper(
    const std::filesystem::path& state_root, const std::filesystem::path& helper_directory);

// The control client the service keeps for one state root: it finds the running helper, starts
// one on request, relays its status and stops it. One call at a time runs on an object.
class ManagedOllamaControlClient final : public ollama_control::OllamaEnsuringControlClient {
 public:
  explicit ManagedOllamaControlClient(const std::filesystem::path& state_root,
                                      std::optional<std::filesystem::path> helper_directory = {});

  const std::filesystem::path& state_root() const noexcept { return state_root_; }

  base::JsonObject ensure() override;
  base::JsonObject status() override;
  base::JsonObject shutdown() override;

 private:
  std::optional<HelperExecutable> locate() const;
  std::optional<ollama_control::LoopbackOllamaControlClient> discover();

  std::filesystem::path state_root_;
  std::optional<std::filesystem::path> helper_directory_;
  std::recursive_mutex mutex_;
  std::optional<ollama_control::LoopbackOllamaControlClient> client_;
};

}  // namespace vellox::ollama_helper
