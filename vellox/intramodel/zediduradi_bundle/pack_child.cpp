// The parent side of the pack child: which program may serve as the child, and the driver that
// runs it, relays its progress and turns its line protocol and exit status into a result or a
// service error.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace vellox::zediduradi_bundle::detail {

namespace fs = std::filesystem;
using base::Json;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto READER_GRACE = std::chrono::seconds(3);
constexpr auto STOP_GRACE = std::chrono::seconds(3);
// The child's lines are short JSON objects; anything longer is no receipt, and the bound keeps a
// runaway child from growing one line without end.
constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;
// Only the failure report goes to the error stream; what exceeds this is dropped.
constexpr std::size_t MAX_ERROR_BYTES = std::size_t{1} << 20;
constexpr std::size_t READ_BLOCK = 65536;

// "~" expanded, absolute, links resolved where they exist; none when the home folder is unknown.
std::optional<fs::path> resolved(const fs::path& path) {
  const auto expanded = base::expand_user(path);
  if (!expanded) return std::nullopt;
  std::error_code error;
  fs::path out = base::real_path(*expanded, error);
  if (error) return std::nullopt;
  return out;
}

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Moves the child's output lines into a queue and collects its error stream, both as they come,
// so that the child never blocks on a full pipe. It owns both pipes and ends when both are closed
// or when it is asked to stop; it parses nothing and calls nothing of the caller.
class ChildStreams {
 public:
  ChildStreams(base::UniqueFd output, base::UniqueFd error)
      : output_(std::move(output)),
        error_(std::move(error)),
        thread_([this](std::stop_token stop) { run(stop); }) {}
  ChildStreams(const ChildStreams&) = delete;
  ChildStreams& operator=(const ChildStreams&) = delete;
  ~ChildStreams() = default;  // the thread is asked to stop and joined; it polls at the cadence

  std::deque<std::string> take_lines() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

  // True when both streams ended within `timeout`.
  bool wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_for(lock, timeout, [this] { return ended_; });
  }

  std::string error_text() {
    std::lock_guard lock(mutex_);
    return error_text_;
  }

 private:
  void push_line(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  void run(const std::stop_token& stop) {
    // Linux keeps 15 characters of a thread's name.
    base::process::name_current_thread("vellox-intramod");
    pollfd fds[2] = {{output_.get(), POLLIN, 0}, {error_.get(), POLLIN, 0}};
    std::string partial;
    std::vector<char> block(READ_BLOCK);
    while (!stop.stop_requested() && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
      const int ready = ::poll(fds, 2, static_cast<int>(POLL_INTERVAL.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        std::optional<std::size_t> got;
        try {
          got = base::process::read_pipe(
              fds[i].fd, std::span(reinterpret_cast<std::uint8_t*>(block.data()), block.size()));
        } catch (const std::system_error&) {
          got = 0;  // unreadable: treated as ended
        }
        if (!got) continue;
        if (*got == 0) {
          fds[i].fd = -1;  // ended (or unreadable): poll skips it from now on
          continue;
        }
        const std::string_view data(block.data(), *got);
        if (i == 1) {
          std::lock_guard lock(mutex_);
          error_text_.append(
              data.substr(0, MAX_ERROR_BYTES - std::min(MAX_ERROR_BYTES, error_text_.size())));
          continue;
        }
        for (const char c : data) {
          partial.push_back(c);
          if (c == '\n' || partial.size() >= MAX_LINE_BYTES) push_line(std::exchange(partial, {}));
        }
      }
    }
    if (!partial.empty()) push_line(std::move(partial));
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_changed_.notify_all();
  }

  base::UniqueFd output_;
  base::UniqueFd error_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  std::deque<std::string> lines_;
  std::string error_text_;
  bool ended_ = false;
  std::jthread thread_;  // last: stopped and joined before the state above goes away
};

// Handles one line of the child's output by the line protocol.
void handle_line(const std::string& line, const ChildProgress& progress,
                 std::optional<Json>& result) {
  Json message;
  try {
    message = base::parse_json(line);
  } catch (const std::exception&) {
    std::throw_with_nested(IntegrityError("isolated intramodel receipt is malformed"));
  }
  const Json* type = message.is_object() ? message.find("type") : nullptr;
  if (type != nullptr && *type == Json("progress")) {
    const Json* completed = message.find("completed_bytes");
    const Json* total = message.find("total_bytes");
    // Counts beyond 64 bits cannot be passed on unchanged, so they are malformed too.
    if (completed == nullptr || total == nullptr || !completed->to_int64() || !total->to_int64()) {
      throw IntegrityError("isolated intramodel progress is malformed");
    }
    if (progress) progress(*completed->to_int64(), *total->to_int64());
    return;
  }
  if (type != nullptr && *type == Json("result")) {
    const Json* object = message.find("result");
    if (object != nullptr && object->is_object()) {
      result = *object;
      return;
    }
  }
  throw IntegrityError("isolated intramodel receipt is unsupported");
}

}  // namespace

std::optional<fs::path> pack_helper_for(const std::optional<std::string>& configured,
                                        const fs::path& executable) {
  if (configured && !configured->empty()) {
    const auto path = resolved(*configured);
    if (path && is_executable_file(*path)) return path;
    return std::nullopt;  // a configured helper that fails never falls back to the service
  }
  const auto path = resolved(executable);
  if (!path) return std::nullopt;
  const std::string name = base::ascii_lower(path->filename().string());
  if (name != "vellox-service" && name != "vellox-service.exe") return std::nullopt;
  if (!is_executable_file(*path)) return std::nullopt;
  return path;
}

std::optional<fs::path> pack_helper() {
  const char* configured = std::getenv("VELLOX_ZEDIDURADI_PACK_HELPER");
  return pack_helper_for(configured ? std::optional<std::string>(configured) : std::nullopt,
                         base::process::current_executable());
}

Json isolated_pack(const fs::path& helper, const fs::path& source, const fs::path& destination,
                   const ChildProgress& progress, const base::Cancel& cancel) {
  base::process::Child child = base::process::Child::spawn({
      .argv = {helper.string(), "--intramodel-pack", source.string(), destination.string()},
      .environment = base::process::current_environment(),
      .stdin_spec = {.kind = base::process::Stream::Null},
      .stdout_spec = {.kind = base::process::Stream::Pipe},
      .stderr_spec = {.kind = base::process::Stream::Pipe},
  });
  ChildStreams streams(std::move(child.stdout_pipe()), std::move(child.stderr_pipe()));
  std::optional<Json> result;
  const auto drain = [&] {
    for (const std::string& line : streams.take_lines()) handle_line(line, progress, result);
  };
  std::optional<base::process::ExitStatus> status;
  try {
    while (!(status = child.poll())) {
      if (cancel) cancel();
      drain();
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
    // A process that inherited the pipes may hold them open; its later lines are never read.
    streams.wait_ended(READER_GRACE);
    drain();
  } catch (...) {
    child.stop(STOP_GRACE, STOP_GRACE);  // its StopTimeout, if any, replaces the failure
    throw;
  }
  if (!status->success()) {
    std::string message = trimmed(streams.error_text());
    if (message.empty()) message = "unknown error";
    throw VelloxError("isolated intramodel pack failed: " + message);
  }
  const Json* digest = result ? result->find("source_sha256") : nullptr;
  if (digest == nullptr || digest->is_null()) {
    throw IntegrityError("isolated intramodel result is incomplete");
  }
  return *result;
}

Json pack_payload(const std::optional<fs::path>& helper, const fs::path& source,
                  const fs::path& destination, const ChildProgress& progress,
                  const base::Cancel& cancel) {
  if (helper) return isolated_pack(*helper, source, destination, progress, cancel);
  zediduradi_codec::PackOptions options{.cancel = cancel};
  if (progress) {
    options.progress = [&progress](std::uint64_t done, std::uint64_t total) {
      progress(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
    };
  }
  return zediduradi_codec::pack_result_json(
      zediduradi_codec::pack_archive(source, destination, std::move(options)));
}

}  // namespace vellox::zediduradi_bundle::detail
