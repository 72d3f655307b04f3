#include "vellox/tools/ollama_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/sha256.hpp"

#include "vellox/archive/format.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::ollama_helper {

namespace fs = std::filesystem;
using ollama_control::LoopbackOllamaControlClient;
using ollama_control::OllamaControlError;
using ollama_control::OllamaHelperConnection;

namespace {

constexpr auto LOCK_WAIT = std::chrono::seconds(8);
constexpr auto LOCK_ABANDONED = std::chrono::seconds(15);
constexpr auto LOCK_REFRESH = std::chrono::seconds(2);
constexpr auto POLL = std::chrono::milliseconds(50);
constexpr auto STOP_WAIT = std::chrono::seconds(8);

bool is_link(const fs::path& path) {
  const auto status = base::lstat_path(path);
  return status && status->is_symlink();
}

std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

fs::path ollama_runtime_root(const fs::path& state_root) {
  const auto expanded = base::expand_user(state_root);
  const fs::path root = expanded ? *expanded : state_root;
  if (is_link(root)) throw std::runtime_error("Ollama runtime state root is unsafe");
  if (!base::lstat_path(root)) {
    if (root.has_parent_path()) base::make_directories(fs::absolute(root).parent_path());
    base::make_directory_if_missing(root, 0700);
  }
  const fs::path resolved = base::real_path_strict(root);
  base::set_directory_permissions(resolved, 0700);
  const fs::path runtime = resolved / "ollama";
  if (is_link(runtime)) throw std::runtime_error("Ollama runtime state directory is unsafe");
  base::make_directory_if_missing(runtime, 0700);
  base::set_directory_permissions(runtime, 0700);
  return runtime;
}

fs::path ollama_runtime_database_path(const fs::path& state_root) {
  return ollama_runtime_root(state_root) / "runtime.db";
}

fs::path helper_state_path(const fs::path& state_root) {
  return ollama_runtime_root(state_root) / "helper.json";
}

std::optional<OllamaHelperConnection> read_helper_state(const fs::path& path) {
  base::Json document;
  try {
    const auto status = base::lstat_path(path);
    if (!status || !status->is_regular() || status->size > MAX_STATE_BYTES) return std::nullopt;
    const auto bytes = base::read_file_bounded(path, MAX_STATE_BYTES);
    if (!bytes) return std::nullopt;
    document = base::parse_json(base::as_chars(*bytes), base::JsonReadOptions::lenient());
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
  if (!document.is_object() || document.size() != 9) return std::nullopt;
  auto member = [&](const char* key) { return document.find(key); };
  for (const char* key : {"available", "format", "version", "protocol", "endpoint",
                          "executable_sha256", "session_token", "pid", "gateway_port"}) {
    if (member(key) == nullptr) return std::nullopt;
  }
  auto integer_is = [](const base::Json* value, std::int64_t expected) {
    return value->is_number() && !value->is_bool() &&
           value->number_as_double() == static_cast<double>(expected);
  };
  if (!member("available")->is_bool() || !member("available")->as_bool()) return std::nullopt;
  if (!member("format")->is_string() ||
      member("format")->as_string_view() != ollama_control::CONTROL_FORMAT) {
    return std::nullopt;
  }
  if (!integer_is(member("version"), ollama_control::CONTROL_VERSION) ||
      !integer_is(member("protocol"), ollama_control::HELPER_PROTOCOL) ||
      !member("endpoint")->is_string() || !member("executable_sha256")->is_string() ||
      member("executable_sha256")->as_string().size() != 64 ||
      !member("session_token")->is_string() || !member("pid")->is_integer() ||
      member("pid")->to_int64().value_or(0) <= 0 || !member("gateway_port")->is_integer() ||
      !member("gateway_port")->to_int64()) {
    return std::nullopt;
  }
  return OllamaHelperConnection{.endpoint = member("endpoint")->as_string(),
                                .session_token = member("session_token")->as_string(),
                                .pid = *member("pid")->to_int64(),
                                .gateway_port = *member("gateway_port")->to_int64(),
                                .executable_sha256 = member("executable_sha256")->as_string(),
                                .protocol = ollama_control::HELPER_PROTOCOL};
}

std::optional<OllamaHelperConnection> verify_helper_connection(
    const std::optional<OllamaHelperConnection>& connection, std::string_view executable_sha256) {
  if (!connection || connection->gateway_port != DEFAULT_GATEWAY_PORT ||
      connection->executable_sha256 != executable_sha256) {
    return std::nullopt;
  }
  base::JsonObject handshake;
  try {
    LoopbackOllamaControlClient client(connection->endpoint, connection->session_token);
    handshake = client.handshake();
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const OllamaControlError&) {
    return std::nullopt;
  }
  const bool same = handshake.find("pid")->to_int64() == connection->pid &&
                    handshake.find("gateway_port")->to_int64() == connection->gateway_port &&
                    handshake.find("executable_sha256")->as_string_view() == executable_sha256 &&
                    handshake.find("runtime_schema")->to_int64() ==
                        ollama_runtime_database::OLLAMA_RUNTIME_SCHEMA_VERSION;
  if (!same) return std::nullopt;
  return connection;
}

bool process_is_alive(pid_t pid) {
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, WNOHANG);
  if (waited == pid) return false;
  if (waited < 0 && errno != ECHILD)
    throw std::system_error(errno, std::generic_category(), "waitpid");
  if (::kill(pid, 0) == 0) return true;
  if (errno == ESRCH) return false;
  if (errno == EPERM) return true;
  throw std::system_error(errno, std::generic_category(), "kill");
}

void stop_stale_helper(const OllamaHelperConnection& connection) {
  std::optional<LoopbackOllamaControlClient> client;
  try {
    client.emplace(connection.endpoint, connection.session_token);
    const base::JsonObject handshake = client->handshake();
    if (handshake.find("pid")->to_int64() != connection.pid) {
      throw OllamaHelperMigrationBlockedError("Ollama helper state points to another live process");
    }
    client->shutdown();
  } catch (const OllamaHelperMigrationBlockedError&) {
    throw;
  } catch (const std::exception& error) {
    if (dynamic_cast<const OllamaControlError*>(&error) == nullptr &&
        dynamic_cast<const std::invalid_argument*>(&error) == nullptr) {
      throw;
    }
    if (process_is_alive(static_cast<pid_t>(connection.pid))) {
      throw OllamaHelperMigrationBlockedError(
          "The previous Ollama helper could not be stopped before migration");
    }
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      client->handshake();
    } catch (const OllamaControlError&) {
      return;
    }
    std::this_thread::sleep_for(POLL);
  }
  throw OllamaHelperMigrationBlockedError(
      "The previous Ollama helper did not stop before migration");
}

HelperLaunchLock::HelperLaunchLock(const fs::path& runtime_root)
    : path_(runtime_root / "helper-launch.lock") {
  const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
  for (;;) {
    try {
      fd_ = base::open_file(path_, O_WRONLY | O_CREAT | O_EXCL, 0600);
      break;
    } catch (const std::system_error& error) {
      if (error.code().value() != EEXIST) throw;
    }
    try {
      const auto status = base::lstat_path(path_);
      if (status &&
          wall_now_ns() - status->modification_ns >
              std::chrono::duration_cast<std::chrono::nanoseconds>(LOCK_ABANDONED).count()) {
        base::remove_file(path_);
        continue;
      }
    } catch (const std::system_error&) {
      // It vanished or changed while we looked: try again.
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("Ollama helper launch is already in progress");
    }
    std::this_thread::sleep_for(POLL);
  }
  try {
    identity_ = base::stat_fd(fd_.get()).identity();
    base::write_all(fd_.get(), base::as_bytes(format::canonical_json(base::Json(base::JsonObject{
                                   {"pid", static_cast<std::int64_t>(::getpid())}}))));
  } catch (...) {
    fd_.reset();
    base::remove_file(path_);
    throw;
  }
  refresher_ = std::thread([this] { refresh_loop(); });
}

void HelperLaunchLock::refresh_loop() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, LOCK_REFRESH, [this] { return stopping_; })) {
    try {
      const std::int64_t now = wall_now_ns();
      base::set_times_fd(fd_.get(), now, now);
    } catch (const std::system_error&) {
      // A failed refresh leaves the older time; the next one tries again.
    }
  }
}

HelperLaunchLock::~HelperLaunchLock() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  fd_.reset();
  try {
    // Only our own file: a waiter that took an abandoned lock owns what is there now.
    const auto status = base::lstat_path(path_);
    if (status && status->identity() == identity_) base::remove_file(path_);
  } catch (const std::system_error&) {
  }
}

namespace {

struct DigestKey {
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size;
  std::int64_t modification_ns;
  friend bool operator==(const DigestKey&, const DigestKey&) = default;
};

}  // namespace

std::optional<HelperExecutable> resolve_helper_executable_in(const fs::path& directory) {
  const fs::path candidate = directory / "vellox-ollama-gateway";
  std::error_code error;
  const fs::path resolved = base::real_path_strict(candidate, error);
  if (error) return std::nullopt;
  const auto status = base::lstat_path(resolved);
  if (!status || !status->is_regular()) return std::nullopt;
  const DigestKey key{status->device, status->inode, status->size, status->modification_ns};
  static std::mutex cache_mutex;
  static std::optional<std::pair<DigestKey, std::string>> cache;
  {
    const std::lock_guard lock(cache_mutex);
    if (cache && cache->first == key) return HelperExecutable{candidate, cache->second};
  }
  const std::string digest = base::sha256_file_hex(resolved);
  const std::lock_guard lock(cache_mutex);
  cache.emplace(key, digest);
  return HelperExecutable{candidate, digest};
}

std::optional<HelperExecutable> resolve_helper_executable() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return resolve_helper_executable_in(base::real_path(self).parent_path());
}

PreparedRuntime prepare_ollama_runtime(const fs::path& state_root) {
  const fs::path runtime = ollama_runtime_root(state_root);
  ollama_runtime_database::OllamaRuntimeDatabase database(runtime / "runtime.db");
  const fs::path state_file = runtime / "helper.json";
  const auto executable = resolve_helper_executable();
  auto ready = [&]() -> std::optional<OllamaHelperConnection> {
    if (!executable) return std::nullopt;
    return verify_helper_connection(read_helper_state(state_file), executable->sha256);
  };
  if (auto helper = ready()) {
    database.require_current_schema();
    return {database, helper};
  }
  const HelperLaunchLock lock(runtime);
  if (auto helper = ready()) {
    database.require_current_schema();
    return {database, helper};
  }
  if (const auto recorded = read_helper_state(state_file)) stop_stale_helper(*recorded);
  base::remove_file(state_file);
  database.migrate();
  return {database, std::nullopt};
}

}  // namespace vellox::ollama_helper
