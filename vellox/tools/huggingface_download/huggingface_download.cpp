/*
 * Runs a repository snapshot download in a child process and holds both ends of the private
 * exchange. The parent writes one JSON line to the child's standard input and reads one JSON
 * answer from an unlinked temporary file. The child checks the line, downloads, and answers
 * "complete" or "failed" with the nonce it was given. The input pipe has a second task: once the
 * request is read, the child ends itself when more input or the pipe's end arrives, so the parent
 * keeps the pipe open and silent until the child is gone.
 */
#include "vellox/tools/huggingface_download/huggingface_download.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::huggingface_download {
namespace {

using errors::VelloxError;
using namespace std::chrono_literals;

constexpr int WATCH_EXIT_STATUS = 75;

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool any_case_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool usable_path(const base::Json* value) {
  return value != nullptr && value->is_string() && !value->as_string().empty() &&
         value->as_string().find('\0') == std::string::npos;
}

std::filesystem::path resolved(const std::filesystem::path& path) { return base::real_path(path); }

// Keeps the three cases of a token apart across the pipe: false must not arrive as null, since the
// hub client sends no credential for the first and falls back to HF_TOKEN for the second.
base::Json token_json(const Token& token) {
  if (std::holds_alternative<bool>(token)) return base::Json(std::get<bool>(token));
  if (std::holds_alternative<std::string>(token)) return base::Json(std::get<std::string>(token));
  return base::Json();
}

Token token_of(const base::Json& value) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_string()) return value.as_string();
  return nullptr;
}

// The parent compares the whole object with the one it expects, so a field added here makes each
// download fail until the parent expects it too. The unset nonce of a request that was not
// accepted cannot match either.
std::string response_line(const base::Json& nonce, const char* status) {
  base::JsonObject response;
  response.insert_or_assign("version", base::Json(1));
  response.insert_or_assign("nonce", nonce);
  response.insert_or_assign("status", base::Json(status));
  return base::write_json(base::Json(std::move(response))) + "\n";
}

// Reads up to MAX_REQUEST_BYTES + 1 bytes, stopping after the first newline.
std::string read_request_line(int fd) {
  std::string line;
  char buffer[4096];
  while (line.size() <= MAX_REQUEST_BYTES && line.find('\n') == std::string::npos) {
    // One byte beyond the limit is let in, so that detail::request can tell an overlong line from
    // one that just fits. The loop condition keeps `want` at 1 or more.
    const std::size_t want = std::min(sizeof buffer, MAX_REQUEST_BYTES + 1 - line.size());
    const std::size_t got =
        base::read_some(fd, std::span(reinterpret_cast<std::uint8_t*>(buffer), want));
    if (got == 0) break;
    line.append(buffer, got);
  }
  const std::size_t newline = line.find('\n');
  // The newline stays, because detail::request demands it as the sign of a whole line; bytes after
  // it are dropped.
  if (newline != std::string::npos) line.resize(newline + 1);
  return line;
}

// Ends the process with WATCH_EXIT_STATUS as soon as the parent's input pipe delivers anything,
// ends or fails; stops quietly when the run is over.
class ParentWatch {
 public:
  explicit ParentWatch(int input_fd) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    stop_read_.reset(fds[0]);
    stop_write_.reset(fds[1]);
    thread_ = std::jthread([this, input_fd] {
      pollfd watched[2] = {{input_fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      for (;;) {
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The stop pipe is looked at first: when both are ready, the run is over and its own
        // status must stand. Otherwise _exit ends the process at once, without destructors, even
        // while the main thread is blocked in a download.
        if (ready > 0 && watched[1].revents != 0) return;
        ::_exit(WATCH_EXIT_STATUS);
      }
    });
  }
  ~ParentWatch() {
    const std::uint8_t byte = 0;
    try {
      base::write_all(stop_write_.get(), base::ByteView(&byte, 1));
    } catch (...) {
      // Closing the write end below wakes the watch as well.
    }
    stop_write_.reset();
    thread_.join();
  }

 private:
  base::UniqueFd stop_read_;
  base::UniqueFd stop_write_;
  std::jthread thread_;
};

}  // namespace

namespace detail {

// Parses a line of either direction. A repeated key is refused, so the two sides cannot read
// different values from one text; a JsonParseError leaves here as std::invalid_argument.
base::Json parse_protocol_json(std::string_view text) {
  try {
    return base::parse_json(text, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject});
  } catch (const base::JsonParseError& e) {
    if (e.reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw std::invalid_argument("duplicate download protocol field");
    }
    throw std::invalid_argument(e.what());
  }
}

base::Json request(std::string_view line) {
  if (line.size() > MAX_REQUEST_BYTES || line.empty() || line.back() != '\n') {
    throw std::invalid_argument("invalid download request size");
  }
  base::Json value = parse_protocol_json(line);
  static constexpr const char* FIELDS[] = {"version",     "nonce",   "repo_id", "revision",
                                           "destination", "offline", "token"};
  // Seven members with all seven names present leave no room for an unknown one.
  if (!value.is_object() || value.as_object().size() != std::size(FIELDS) ||
      !std::all_of(std::begin(FIELDS), std::end(FIELDS),
                   [&](const char* name) { return value.as_object().contains(name); })) {
    throw std::invalid_argument("invalid download request fields");
  }
  const base::JsonObject& request = value.as_object();
  const base::Json& version = *request.find("version");
  if (!version.is_integer() || version.to_int64() != 1) {
    throw std::invalid_argument("invalid download protocol version");
  }
  const base::Json& nonce = *request.find("nonce");
  const base::Json& revision = *request.find("revision");
  // The revision must be a full 40-digit commit id; a branch name such as "main" is refused.
  if (!nonce.is_string() || !lower_hex(nonce.as_string(), 64) || !revision.is_string() ||
      !any_case_hex(revision.as_string(), 40)) {
    throw std::invalid_argument("invalid download identity");
  }
  if (!usable_path(request.find("repo_id")) || !usable_path(request.find("destination"))) {
    throw std::invalid_argument("invalid download path");
  }
  if (!request.find("destination")->as_string().starts_with("/") ||
      !request.find("offline")->is_bool()) {
    throw std::invalid_argument("invalid download options");
  }
  const base::Json& token = *request.find("token");
  if (!token.is_null() && !token.is_bool() && !token.is_string()) {
    throw std::invalid_argument("invalid download credential");
  }
  return value;
}

}  // namespace detail

int run_snapshot_request(HubClientFactory factory, int input_fd) {
  // The parent parses the child's whole output as one document, so the channel is taken before
  // other code can run and print.
  base::UniqueFd channel = base::process::detach_standard_output();
  base::Json nonce;
  int status = 1;
  std::optional<ParentWatch> watch;
  try {
    const base::Json request = detail::request(read_request_line(input_fd));
    const base::JsonObject& fields = request.as_object();
    nonce = *fields.find("nonce");
    // Starts only now: the request arrives on the same descriptor, and an earlier watch would take
    // it for the signal to exit.
    watch.emplace(input_fd);
    std::unique_ptr<HubClient> hub = factory ? factory() : make_hub_client();
    const std::filesystem::path destination = fields.find("destination")->as_string();
    const std::filesystem::path placed = hub->snapshot_download(
        fields.find("repo_id")->as_string(), fields.find("revision")->as_string(), destination,
        fields.find("offline")->as_bool(), token_of(*fields.find("token")));
    if (resolved(placed) != resolved(destination)) {
      throw VelloxError("download escaped its destination");
    }
    status = 0;
  } catch (...) {
    // The reason stays inside the child: the parent learns only "failed".
    status = 1;
  }
  const std::string line = response_line(nonce, status == 0 ? "complete" : "failed");
  try {
    base::write_all(
        channel.get(),
        base::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  } catch (...) {
    channel.reset();
    throw;
  }
  channel.reset();
  return status;
}

// ---- Parent side
// ----------------------------------------------------------------------------------

ChildCommand snapshot_child_command(const std::optional<std::filesystem::path>& executable) {
  std::filesystem::path program;
  try {
    program = executable ? *executable : base::process::current_executable();
  } catch (const std::filesystem::filesystem_error&) {
    throw VelloxError("Hugging Face download runtime is unavailable");
  }
  std::error_code ignored;
  if (!program.is_absolute() || !std::filesystem::is_regular_file(program, ignored)) {
    throw VelloxError("Hugging Face download runtime is unavailable");
  }
  const std::string name = base::ascii_lower(program.filename().string());
  if (name != "vellox-service" && name != "vellox-service.exe") {
    throw VelloxError("Hugging Face download requires the installed private service");
  }
  // A native executable has no runtime home or private library path to strip: the environment
  // passes as it is.
  return {.argv = {program.string(), "--huggingface-snapshot"},
          .environment = base::process::current_environment()};
}

namespace {

// Writes the request from a thread of its own, because a write to a full pipe blocks while the
// child does not read, and the caller must go on polling and cancelling. The descriptor stays the
// caller's and has to be open until the thread has ended.
class Writer {
 public:
  // The thread shares its state and its own copy of the bytes, so it may outlive this object.
  Writer(int fd, std::string bytes) : state_(std::make_shared<State>()) {
    thread_ = std::jthread([state = state_, fd, bytes = std::move(bytes)] {
      try {
        base::process::write_to_pipe(
            fd, base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      } catch (...) {
        state->failed = true;
      }
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->ended.notify_all();
    });
  }
  bool failed() const noexcept { return state_->failed; }
  // False when the thread is still writing after `timeout`.
  bool join_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ended.wait_for(lock, timeout, [this] { return state_->done; })) return false;
    lock.unlock();
    thread_.join();
    return true;
  }
  // Without detach, the jthread destructor would join and could block for as long as the write
  // does.
  void abandon() { thread_.detach(); }

 private:
  struct State {
    // Atomic because failed() reads it without the mutex; `done` is read and written under the
    // mutex.
    std::atomic<bool> failed = false;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace

std::filesystem::path snapshot_download_isolated(const std::string& repo_id,
                                                 const std::string& revision,
                                                 const std::filesystem::path& destination,
                                                 bool offline, const Token& token,
                                                 const std::function<void()>& cancel,
                                                 IsolatedOptions options) {
  // `cancel` returns nothing, so it can stop the run only by throwing.
  cancel();
  const std::filesystem::path target = resolved(destination);
  const std::string nonce = base::random_hex(32);
  base::JsonObject request;
  request.insert_or_assign("version", base::Json(1));
  request.insert_or_assign("nonce", base::Json(nonce));
  request.insert_or_assign("repo_id", base::Json(repo_id));
  request.insert_or_assign("revision", base::Json(revision));
  request.insert_or_assign("destination", base::Json(target.string()));
  request.insert_or_assign("offline", base::Json(offline));
  request.insert_or_assign("token", token_json(token));
  // Escapes count towards the limit: U+00E9 takes two bytes in UTF-8 but six as a JSON escape. The
  // newline counts too, as in the child's own check.
  const std::string request_bytes =
      base::write_json(base::Json(std::move(request)), {.ascii_only = true}) + "\n";
  if (request_bytes.size() > MAX_REQUEST_BYTES) {
    throw VelloxError("Hugging Face download request exceeds its private boundary");
  }
  const ChildCommand command = snapshot_child_command(options.executable);
  cancel();

  // The child's output goes to a file nobody else can name: created, opened for reading, unlinked.
  base::TempFile output =
      base::create_temp_file(std::filesystem::temp_directory_path(), "hub-download", ".out");
  base::UniqueFd output_read;
  try {
    output_read = base::open_read_only(output.path, base::Links::Refuse).fd;
  } catch (...) {
    base::remove_file(output.path);
    throw;
  }
  base::remove_file(output.path);

  // The child's stderr is discarded, and its output goes straight to the file, so a long answer
  // cannot block it as an unread pipe would.
  base::process::Child child = base::process::Child::spawn(
      {.argv = command.argv,
       .environment = command.environment,
       .stdin_spec = {.kind = base::process::Stream::Pipe},
       .stdout_spec = {.kind = base::process::Stream::Descriptor, .fd = output.fd.get()},
       .stderr_spec = {.kind = base::process::Stream::Null}});
  output.fd.reset();

  std::optional<Writer> writer;
  // Errors from the exchange are held back instead of leaving at once, so that the child is
  // stopped and the writer dealt with first.
  std::exception_ptr outcome;
  std::filesystem::path result;
  try {
    writer.emplace(child.stdin_pipe().get(), request_bytes);
    while (!child.poll()) {
      cancel();
      // A file does not fill up as a pipe does, so its size is checked on each round of the loop.
      if (writer->failed() || base::stat_fd(output_read.get()).size > MAX_RESPONSE_BYTES) {
        throw VelloxError("Hugging Face download protocol failed");
      }
      child.wait_for(50ms);
    }
    cancel();
    // Room for one byte over the limit: a read that fills it shows that the answer is too long.
    // The file may have grown after the last size check.
    base::Bytes bytes(MAX_RESPONSE_BYTES + 1);
    const std::size_t got = base::read_at(output_read.get(), bytes, 0);
    if (got > MAX_RESPONSE_BYTES) {
      throw VelloxError("Hugging Face download response exceeds its private boundary");
    }
    base::Json response;
    try {
      response = detail::parse_protocol_json(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), got));
    } catch (...) {
      std::throw_with_nested(VelloxError("Hugging Face download response is invalid"));
    }
    base::JsonObject expected;
    expected.insert_or_assign("version", base::Json(1));
    expected.insert_or_assign("nonce", base::Json(nonce));
    expected.insert_or_assign("status", base::Json("complete"));
    // Success takes a successful exit, a write without error and an answer equal to `expected`; an
    // exit of 0 alone is not enough, nor is an answer with another nonce or an extra field.
    const base::Json* version = response.is_object() ? response.find("version") : nullptr;
    if (!child.status()->success() || writer->failed() || !response.is_object() ||
        version == nullptr || !version->is_integer() || response != base::Json(expected)) {
      throw VelloxError("Hugging Face download did not complete");
    }
    // The answer carries no path; the result is the folder asked for, which the child has compared
    // with the one its hub client returned.
    result = target;
  } catch (...) {
    outcome = std::current_exception();
  }

  std::exception_ptr stop_failure;
  try {
    // Stopping comes before the join: once the child is gone, its end of the pipe is closed, which
    // lets a blocked write end with an error.
    child.stop();
  } catch (...) {
    stop_failure = std::current_exception();
  }
  if (writer && !writer->join_for(3s)) {
    // The writer may still use the pipe: it stays open and the thread is left to end alone.
    writer->abandon();
    // Closing here could let the descriptor number be reused, and the thread would then write the
    // request, token included, to an unrelated file.
    child.stdin_pipe().release();
    throw VelloxError("Hugging Face download pipe did not stop");
  }
  child.stdin_pipe().reset();
  output_read.reset();
  // A failed stop outranks the earlier error, which is thrown only if the stop worked.
  if (stop_failure) std::rethrow_exception(stop_failure);
  if (outcome) std::rethrow_exception(outcome);
  return result;
}

}  // namespace vellox::huggingface_download
