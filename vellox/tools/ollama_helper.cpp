#include "vellox/tools/ollama_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "platform/kernel_identity.hpp"

#include "vellox/archive/format.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::ollama_helper {

namespace fs = std::filesystem;
using ollama_control::LoopbackOllamaControlClient;
using ollama_control::OllamaControlError;
using ollama_control::OllamaHelperConnection;

namespace {

constexpr auto LOCK_WAIT = std::chrono::seconds(8);
constexpr auto LOCK_REFRESH = std::chrono::seconds(2);
constexpr auto POLL = std::chrono::milliseconds(50);
constexpr auto STOP_WAIT = std::chrono::seconds(8);
constexpr auto READY_WAIT = std::chrono::seconds(8);
constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(5);
constexpr std::size_t BLOCK = 1048576;
constexpr const char* HELPER_NAME = "vellox-ollama-gateway";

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
  // A zombie takes signals yet has ended: one whose parent never reaps it (an orphan under a
  // process 1 that does not reap) must not count as a helper that still holds the database.
  if (::kill(pid, 0) == 0) {
    using State = platform::kernel_identity::ProcessLife::State;
    const State state = platform::kernel_identity::process_life(pid).state;
    return state != State::Zombie && state != State::Absent;
  }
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
  static std::atomic<unsigned> serial{0};
  const fs::path draft = runtime_root / (".helper-launch." + std::to_string(::getpid()) + "." +
                                         std::to_string(serial++) + ".tmp");
  // The file is complete and locked before its name appears, so a waiter never sees a lock
  // file that no live holder has locked.
  base::remove_file(draft);
  fd_ = base::open_file(draft, O_RDWR | O_CREAT | O_EXCL, 0600);
  try {
    base::lock_exclusive_nonblocking(fd_.get());
    base::write_all(fd_.get(), base::as_bytes(format::canonical_json(base::Json(base::JsonObject{
                                   {"pid", static_cast<std::int64_t>(::getpid())}}))));
    identity_ = base::stat_fd(fd_.get()).identity();
    const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
    for (;;) {
      try {
        base::link_path(draft, path_);
        break;
      } catch (const std::system_error& error) {
        if (error.code().value() != EEXIST) throw;
      }
      try {
        const base::UniqueFd existing = base::open_file(path_, O_RDONLY);
        bool abandoned = true;
        try {
          base::lock_exclusive_nonblocking(existing.get());
        } catch (const std::system_error& error) {
          if (error.code().value() != EWOULDBLOCK) throw;
          abandoned = false;
        }
        // Its holder is gone. Holding its flock, nobody else can be removing it, so the name
        // still being this file means it is safe to drop.
        if (abandoned) {
          const auto status = base::lstat_path(path_);
          if (status && status->identity() == base::stat_fd(existing.get()).identity()) {
            base::remove_file(path_);
          }
          continue;
        }
      } catch (const std::system_error& error) {
        if (error.code().value() != ENOENT) throw;
        continue;  // released while we looked
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("Ollama helper launch is already in progress");
      }
      std::this_thread::sleep_for(POLL);
    }
  } catch (...) {
    fd_.reset();
    base::remove_file(draft);
    throw;
  }
  base::remove_file(draft);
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

namespace {

std::optional<HelperExecutable> locate(const std::optional<fs::path>& helper_directory) {
  return helper_directory ? resolve_helper_executable_in(*helper_directory)
                          : resolve_helper_executable();
}

// A helper that answers from the state file as the one `digest` names.
std::optional<OllamaHelperConnection> ready_helper(const fs::path& state_file,
                                                   const std::optional<HelperExecutable>& wanted) {
  if (!wanted) return std::nullopt;
  return verify_helper_connection(read_helper_state(state_file), wanted->sha256);
}

PreparedRuntime prepare_runtime(const fs::path& state_root,
                                const std::optional<fs::path>& helper_directory) {
  const fs::path runtime = ollama_runtime_root(state_root);
  ollama_runtime_database::OllamaRuntimeDatabase database(runtime / "runtime.db");
  const fs::path state_file = runtime / "helper.json";
  const auto executable = locate(helper_directory);
  if (auto helper = ready_helper(state_file, executable)) {
    database.require_current_schema();
    return {database, helper};
  }
  const HelperLaunchLock lock(runtime);
  if (auto helper = ready_helper(state_file, executable)) {
    database.require_current_schema();
    return {database, helper};
  }
  if (const auto recorded = read_helper_state(state_file)) stop_stale_helper(*recorded);
  base::remove_file(state_file);
  database.migrate();
  return {database, std::nullopt};
}

OllamaHelperConnection ensure_helper(const fs::path& state_root,
                                     const std::optional<fs::path>& helper_directory) {
  const fs::path runtime = ollama_runtime_root(state_root);
  PreparedRuntime prepared = prepare_runtime(state_root, helper_directory);
  if (prepared.helper) return *prepared.helper;
  const auto executable = locate(helper_directory);
  if (!executable) throw OllamaHelperUnavailableError("Ollama helper is unavailable");
  const fs::path state_file = runtime / "helper.json";
  // Staging happens before and outside the lock: each stager writes its own temporary.
  const HelperCommand command = helper_command(runtime, *executable);
  const HelperLaunchLock lock(runtime);
  if (auto helper = ready_helper(state_file, executable)) {
    prepared.database.require_current_schema();
    return *helper;
  }
  if (const auto recorded = read_helper_state(state_file)) stop_stale_helper(*recorded);
  base::remove_file(state_file);
  prepared.database.require_current_schema();
  spawn_helper(prepared.database.path(), state_file, command);
  const auto deadline = std::chrono::steady_clock::now() + READY_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto helper =
            verify_helper_connection(read_helper_state(state_file), command.executable_sha256)) {
      return *helper;
    }
    std::this_thread::sleep_for(POLL);
  }
  throw OllamaHelperUnavailableError("Ollama helper did not become ready");
}

}  // namespace

PreparedRuntime prepare_ollama_runtime(const fs::path& state_root) {
  return prepare_runtime(state_root, std::nullopt);
}

PreparedRuntime prepare_ollama_runtime(const fs::path& state_root,
                                       const fs::path& helper_directory) {
  return prepare_runtime(state_root, helper_directory);
}

OllamaHelperConnection ensure_ollama_helper(const fs::path& state_root) {
  return ensure_helper(state_root, std::nullopt);
}

OllamaHelperConnection ensure_ollama_helper(const fs::path& state_root,
                                            const fs::path& helper_directory) {
  return ensure_helper(state_root, helper_directory);
}

fs::path stage_helper_executable(const fs::path& runtime, const fs::path& source,
                                 std::string_view digest) {
  const fs::path bin = runtime / "bin";
  if (is_link(bin)) throw std::runtime_error("Ollama helper binary directory is unsafe");
  base::make_directory_if_missing(bin, 0700);
  base::set_directory_permissions(bin, 0700);
  const fs::path version = bin / std::string(digest);
  if (is_link(version)) throw std::runtime_error("Ollama helper version directory is unsafe");
  base::make_directory_if_missing(version, 0700);
  base::set_directory_permissions(version, 0700);
  const fs::path target = version / HELPER_NAME;
  const auto existing = base::lstat_path(target);
  if (existing && existing->is_symlink())
    throw std::runtime_error("Ollama helper runtime executable is unsafe");
  if (existing && existing->is_regular() && base::sha256_file_hex(target, BLOCK) == digest) {
    return target;
  }
  const fs::path temporary =
      version / (".vellox-ollama-gateway." + std::to_string(::getpid()) + ".tmp");
  try {
    {
      const base::ReadableFile input = base::open_regular_file(source, base::Links::Follow);
      const base::UniqueFd output = base::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0700);
      std::vector<std::uint8_t> buffer(BLOCK);
      for (;;) {
        const std::size_t got = base::read_some(input.fd.get(), buffer);
        if (got == 0) break;
        base::write_all(output.get(), base::ByteView(buffer.data(), got));
      }
      base::sync_fd(output.get());
      base::set_permissions_fd(output.get(), 0700);
    }
    if (base::sha256_file_hex(temporary, BLOCK) != digest) {
      throw std::runtime_error("Ollama helper staging identity changed");
    }
    base::rename_path(temporary, target);
  } catch (...) {
    base::remove_file(temporary);
    throw;
  }
  return target;
}

HelperCommand helper_command(const fs::path& runtime, const HelperExecutable& executable) {
  const fs::path staged = stage_helper_executable(runtime, executable.path, executable.sha256);
  return {{staged.string()}, executable.path, executable.sha256};
}

void spawn_helper(const fs::path& runtime_database, const fs::path& state_file,
                  const HelperCommand& command) {
  const std::string token = base::hex_encode(base::crypto::random_bytes(32));
  base::process::SpawnOptions options;
  options.argv = command.command;
  for (const std::string& item :
       {std::string("--database"), runtime_database.string(), std::string("--state-file"),
        state_file.string(), std::string("--gateway-port"), std::to_string(DEFAULT_GATEWAY_PORT),
        std::string("--source-path"), command.source_path.string(),
        std::string("--executable-sha256"), command.executable_sha256}) {
    options.argv.push_back(item);
  }
  const auto environment = base::process::current_environment();
  auto inherited = [&](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  // A packaged helper is a program of its own and needs no search path for modules; the
  // library search path stands in for it, cleaned of empty and relative entries.
  std::string search_path;
  if (const auto libraries = inherited("LD_LIBRARY_PATH")) {
    std::size_t begin = 0;
    while (begin <= libraries->size()) {
      const std::size_t end = std::min(libraries->find(':', begin), libraries->size());
      const std::string entry = libraries->substr(begin, end - begin);
      if (!entry.empty() && entry.front() == '/') {
        if (!search_path.empty()) search_path += ':';
        search_path += entry;
      }
      begin = end + 1;
    }
  }
  options.environment = {
      {"PATH", inherited("PATH").value_or("")},
      {"LD_LIBRARY_PATH", search_path},
      {"VELLOX_OLLAMA_URL", inherited("VELLOX_OLLAMA_URL").value_or("http://127.0.0.1:11434")}};
  options.stdin_spec = {base::process::Stream::Pipe};
  options.stdout_spec = {base::process::Stream::Null};
  options.stderr_spec = {base::process::Stream::Null};
  options.new_session = true;
  base::process::Child child = base::process::Child::spawn(options);
  {
    base::UniqueFd input = std::move(child.stdin_pipe());
    // Without its token the helper can never serve: the child's destructor stops and reaps it.
    if (!input) throw std::runtime_error("Ollama helper input channel is unavailable");
    try {
      base::process::write_to_pipe(input.get(), base::as_bytes(token + "\n"));
    } catch (...) {
      // A helper that ended at once: reap it here rather than leave a zombie.
      input.reset();
      child.wait();
      throw;
    }
  }
  // The helper outlives this launch and may outlive the service. It is not waited for here: until
  // process_is_alive reaps it (or the service ends) an ended helper stays a zombie, which keeps
  // its pid from being handed to another process, so a later check never mistakes one for it.
  static_cast<void>(child.release());
}

ManagedOllamaControlClient::ManagedOllamaControlClient(const fs::path& state_root,
                                                       std::optional<fs::path> helper_directory)
    : helper_directory_(std::move(helper_directory)) {
  const auto expanded = base::expand_user(state_root);
  state_root_ = base::real_path(fs::absolute(expanded ? *expanded : state_root));
}

std::optional<HelperExecutable> ManagedOllamaControlClient::locate() const {
  return ollama_helper::locate(helper_directory_);
}

std::optional<LoopbackOllamaControlClient> ManagedOllamaControlClient::discover() {
  const auto executable = locate();
  if (!executable) return std::nullopt;
  const auto record = verify_helper_connection(read_helper_state(helper_state_path(state_root_)),
                                               executable->sha256);
  if (!record) return std::nullopt;
  return LoopbackOllamaControlClient(record->endpoint, record->session_token);
}

base::JsonObject ManagedOllamaControlClient::ensure() {
  const std::lock_guard lock(mutex_);
  const OllamaHelperConnection connection = ensure_helper(state_root_, helper_directory_);
  client_.emplace(connection.endpoint, connection.session_token);
  return client_->status();
}

base::JsonObject ManagedOllamaControlClient::status() {
  const std::lock_guard lock(mutex_);
  std::optional<LoopbackOllamaControlClient> client = client_;
  if (!client) client = discover();
  if (!client) return ollama_control::UnavailableOllamaControlClient::unavailable_status();
  try {
    base::JsonObject document = client->status();
    client_ = std::move(client);
    return document;
  } catch (const OllamaControlError&) {
    client_.reset();
    return ollama_control::UnavailableOllamaControlClient::unavailable_status();
  }
}

base::JsonObject ManagedOllamaControlClient::shutdown() {
  const std::lock_guard lock(mutex_);
  const fs::path state_file = helper_state_path(state_root_);
  const auto record = read_helper_state(state_file);
  if (record) {
    stop_stale_helper(*record);
    const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_WAIT;
    while (base::lstat_path(state_file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(POLL);
    }
    if (base::lstat_path(state_file) && !process_is_alive(static_cast<pid_t>(record->pid))) {
      base::remove_file(state_file);
    }
  }
  client_.reset();
  base::JsonObject stopped;
  stopped.insert_or_assign("status", "stopped");
  return stopped;
}

}  // namespace vellox::ollama_helper
