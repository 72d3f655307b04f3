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
bool process_is_alive(pid_t pid);
// Returns once the recorded helper is gone; throws OllamaHelperMigrationBlockedError otherwise.
void stop_stale_helper(const ollama_control::OllamaHelperConnection& connection);

// Held from construction to destruction: "helper-launch.lock" created exclusively (0600) holding
// {"pid":N}. While held its modification time is refreshed every 2 seconds, so that waiters, who
// take a lock file older than 15 seconds as abandoned, never take a live one; on release the path
// is removed only while it is still this lock's file. Throws std::runtime_error "Ollama helper
// launch is already in progress" after 8 seconds of waiting.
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

}  // namespace vellox::ollama_helper
