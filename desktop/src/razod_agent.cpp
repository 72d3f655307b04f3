/*
 * Launches the network agent as a child process, hands it a token on standard input and turns its
 * ready line into a connection that is then polled over HTTP. State changes run on the `control_`
 * queue; the reader threads only post their result there. A launch goes from begin or
 * restart_when_exited through launch to accept or launch_failure, and failures, exits and bad
 * health meet in schedule_restart. Each launch takes a new generation number, which lets late
 * callbacks of an earlier child be ignored. stop must run off the queue, because it waits for the
 * queue twice.
 */
#include "desktop/src/razod_agent.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "desktop/src/child_streams.hpp"
#include "desktop/src/files.hpp"

namespace vellox_desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

inline constexpr std::size_t READY_LIMIT = 4096;
inline constexpr std::string_view RELEASE_BODY =
    "{\"format\":\"vellox-razod-product-release\",\"product\":\"ai\",\"version\":1}\n";

std::optional<std::int64_t> integer(const base::JsonObject& object, std::string_view key) {
  const base::Json* value = object.find(key);
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_int64();
}

std::optional<std::string> text(const base::JsonObject& object, std::string_view key) {
  const base::Json* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Checked before the pids are narrowed to 32 bits, so that an oversized number is refused rather
// than cut down to some other pid.
bool fits_int32(std::int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

}  // namespace

// Returns none for a missing field, a wrong type or malformed JSON alike; accept turns that into a
// failed launch.
std::optional<RazodAgentHandshake> check_ready_line(std::string_view bytes, pid_t child_pid) {
  if (bytes.empty() || bytes.size() > READY_LIMIT) return std::nullopt;
  std::string_view first;
  // Finds the first line that is not empty: for "\n\n{...}\n" the two leading line feeds are
  // skipped. Without a closing line feed, `end` is the size of the input and the rest counts as
  // the line.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    if (end > at) {
      first = bytes.substr(at, end - at);
      break;
    }
    at = end + 1;
  }
  if (first.empty()) return std::nullopt;
  try {
    const base::Json document = base::parse_json(first);
    if (!document.is_object()) return std::nullopt;
    const base::JsonObject& object = document.as_object();
    RazodAgentHandshake h;
    const auto format = text(object, "format");
    const auto version = integer(object, "version");
    const auto protocol = integer(object, "protocol");
    const auto host = text(object, "host");
    const auto port = integer(object, "port");
    const auto pid = integer(object, "pid");
    const auto launcher = integer(object, "launcher_pid");
    const base::Json* owner = object.find("owner");
    const auto member = text(object, "member_session");
    if (!format || !version || !protocol || !host || !port || !pid || !fits_int32(*pid) ||
        !launcher || !fits_int32(*launcher) || owner == nullptr || !owner->is_bool() || !member) {
      return std::nullopt;
    }
    h = {.format = *format,
         .version = *version,
         .protocol = *protocol,
         .host = *host,
         .port = *port,
         .pid = static_cast<std::int32_t>(*pid),
         .launcher_pid = static_cast<std::int32_t>(*launcher),
         .owner = owner->as_bool(),
         .member_session = *member};
    // The child must name itself as launcher, and `owner` must agree with the pids. For child 500,
    // pid 500 with owner true passes, and so does pid 420 with owner false, an agent that runs in
    // another process; pid 420 with owner true is refused.
    if (h.format != "vellox-razod-agent-ready" || h.version != 2 || h.protocol != 2 ||
        h.host != "127.0.0.1" || h.port < 1 || h.port > 65535 || h.pid < 1 ||
        h.launcher_pid != child_pid || h.owner != (h.pid == child_pid)) {
      return std::nullopt;
    }
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string read_shared_token(const fs::path& shared_root) {
  const fs::path file = shared_root / "ipc-token";
  const std::optional<base::FileStatus> status = base::lstat_path(file);
  // The status is that of the path itself, so a symbolic link is not a regular file here. The mode
  // must be exactly 0600; even the stricter 0400 is refused. The size is 64 digits plus the line
  // feed.
  if (!status || !status->is_regular() || status->owner != ::geteuid() ||
      (status->mode & 0777) != 0600 || status->size != 65) {
    throw RazodAgentHostError::invalidHandshake;
  }
  base::ReadableFile opened = base::open_read_only(file, base::Links::Refuse);
  const std::optional<base::Bytes> bytes = base::read_fd_bounded(opened.fd.get(), 65);
  if (!bytes) throw RazodAgentHostError::invalidHandshake;
  const std::string content(bytes->begin(), bytes->end());
  // Length and digits are checked again on the bytes actually read, since the file may have
  // changed after its status was taken.
  if (content.size() != 65 || content.back() != '\n' ||
      !base::is_lower_hex(std::string_view(content).substr(0, 64), 64)) {
    throw RazodAgentHostError::invalidHandshake;
  }
  return content.substr(0, 64);
}

std::string session_token() { return base::hex_encode(base::crypto::random_bytes(32)); }

fs::path RazodAgentController::shared_root() {
  const fs::path root = application_support() / "Vellox" / "Common VX2" / "v1";
  base::make_directories(root, 0700);
  return root;
}

// Instances must be owned by a shared_ptr, because later and launch rely on weak_from_this. The
// constructor is private, which rules out std::make_shared here.
std::shared_ptr<RazodAgentController> RazodAgentController::create(Options options) {
  return std::shared_ptr<RazodAgentController>(new RazodAgentController(std::move(options)));
}

RazodAgentController::RazodAgentController(Options options)
    : options_(std::move(options)), control_(std::make_shared<SerialQueue>("razod-agent")) {}

// The readers hold their own shared pointer to the queue, so one that posts late still has a live
// object to call.
RazodAgentController::~RazodAgentController() {
  control_->shut_down();
  std::lock_guard lock(threads_mutex_);
  readers_.clear();  // each reader is asked to stop and joined
}

// Runs `work` on the control queue after `delay`, or drops it when the controller is gone by then.
// The weak pointer keeps pending timers from prolonging the controller's life, while the locked
// one keeps it alive during the call.
template <class F>
void RazodAgentController::later(std::chrono::milliseconds delay, F&& work) {
  control_->post_after(delay, [weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
    if (const std::shared_ptr<RazodAgentController> self = weak.lock()) work(*self);
  });
}

void RazodAgentController::start(const fs::path& state_directory,
                                 std::function<void()> recovery_handler,
                                 std::function<void(AgentOutcome)> completion) {
  later(0ms, [state_directory, recovery = std::move(recovery_handler),
              completion = std::move(completion)](RazodAgentController& self) mutable {
    self.initial_completion_ = std::move(completion);
    self.recovery_handler_ = std::move(recovery);
    self.begin(state_directory);
  });
}

// Collects what the command line needs before the first launch. Any failure here ends the start
// through finish at once, without the retries that a failed launch gets; only a missing
// diagnostics directory is tolerated.
void RazodAgentController::begin(const fs::path& state_directory) {
  const fs::path runtime = options_.bundle.resources() / "runtime";
  executable_ = runtime / "vellox-razod-agent";
  if (::access(executable_.c_str(), X_OK) != 0 || !fs::is_regular_file(executable_)) {
    return finish(RazodAgentHostError::missingExecutable);
  }
  try {
    shared_root_ = shared_root();
  } catch (const std::exception& error) {
    return finish(std::string(error.what()));
  }
  if (!files::is_private_directory(shared_root_)) return finish(RazodAgentHostError::launchFailed);
  database_ = shared_root_ / "state-v1" / "agent-state.db";
  catalog_ = state_directory / "catalog";
  catalog_publisher_ = runtime / "vellox-service";
  content_binding_manifest_ = runtime / "vellox-ai-content-binding.json";
  const std::optional<std::string> version = options_.bundle.short_version();
  const std::optional<std::string> build = options_.bundle.build_text();
  if (!version || version->empty() || !build || build->empty()) {
    return finish(RazodAgentHostError::unavailable);
  }
  app_version_ = *version;
  app_build_ = *build;
  try {
    files::make_private_directory(state_directory / "diagnostics");
    if (files::is_private_directory(state_directory / "diagnostics")) {
      diagnostic_log_ = state_directory / "diagnostics" / "razod-stderr.log";
    }
  } catch (const std::exception&) {
    // No log: the agent's standard error is dropped.
  }
  try {
    // Used for the first launch. Once accept has succeeded, `token_` holds the shared token
    // instead, and relaunches send that one.
    token_ = session_token();
  } catch (const std::exception&) {
    return finish(RazodAgentHostError::launchFailed);
  }
  launch(std::nullopt);
}

bool RazodAgentController::running() const { return process_ && !process_->exited; }

// Without a port the `--port` argument is left out; a relaunch after a connection passes the
// earlier port, because accept insists on it for an agent that the child owns.
void RazodAgentController::launch(std::optional<std::int64_t> port) {
  if (stopping_ || executable_.empty() || database_.empty() || catalog_.empty()) return;
  // From here on, ready lines, deadlines and exits of earlier children no longer match
  // `generation_` and are ignored.
  const std::int64_t g = ++generation_;
  ready_ = false;
  // Set before the spawn, because launch_failure does nothing unless a launch is pending.
  launch_pending_ = true;
  std::vector<std::string> argv{
      executable_.string(), "--state-database",    database_.string(),
      "--shared-root",      shared_root_.string(), "--catalog",
      catalog_.string(),    "--catalog-publisher", catalog_publisher_.string()};
  if (options_.product == "ai") {
    argv.insert(argv.end(), {"--content-binding-manifest", content_binding_manifest_.string()});
  }
  argv.insert(argv.end(), {"--app-version", app_version_, "--app-build", app_build_,
                           "--product-namespace", options_.product});
  if (options_.product != "ai") argv.emplace_back("--disable-observability");
  if (port) argv.insert(argv.end(), {"--port", std::to_string(*port)});

  base::UniqueFd out, err;
  try {
    base::process::Child child =
        base::process::Child::spawn({.argv = argv,
                                     .environment = {{"PATH", std::string(CHILD_PATH)}},
                                     .stdin_spec = {.kind = base::process::Stream::Pipe},
                                     .stdout_spec = {.kind = base::process::Stream::Pipe},
                                     .stderr_spec = {.kind = base::process::Stream::Pipe}});
    input_ = std::move(child.stdin_pipe());
    out = std::move(child.stdout_pipe());
    err = std::move(child.stderr_pipe());
    process_ = Child{.pid = child.release(), .generation = g};
  } catch (const std::exception&) {
    process_.reset();
    return launch_failure(RazodAgentHostError::launchFailed, g);
  }
  // A second record of the child, kept until it is reaped even after `process_` has moved on to a
  // newer one, so that replaced children do not stay behind as zombies.
  children_.push_back(*process_);
  if (options_.on_launch) options_.on_launch(argv, process_->pid);
  // One polling chain serves all children; the flag keeps a relaunch from starting a second.
  if (!reaping_) {
    reaping_ = true;
    later(50ms, [](RazodAgentController& self) { self.reap(); });
  }
  const pid_t pid = process_->pid;
  {
    std::lock_guard lock(threads_mutex_);
    // Both output pipes are drained for the life of the child, since a full pipe would block it.
    // The log mutex is shared with note, so appends from the two sides do not interleave.
    readers_.emplace_back([fd = std::move(err), log = diagnostic_log_,
                           lock = diagnostics_](std::stop_token stop) mutable {
      base::process::name_current_thread("razod-stderr");
      child_streams::copy_to_log(std::move(fd), std::move(log), std::move(lock), stop);
    });
    readers_.emplace_back([fd = std::move(out), queue = control_, weak = weak_from_this(), g,
                           pid](std::stop_token stop) mutable {
      base::process::name_current_thread("razod-ready");
      child_streams::read_line_then_drain(std::move(fd), READY_LIMIT, stop, [&](std::string line) {
        std::optional<RazodAgentHandshake> handshake = check_ready_line(line, pid);
        // The reader thread checks the line but leaves the controller's state alone; accept runs
        // on the queue and compares `g` there.
        queue->post([weak, g, handshake = std::move(handshake)] {
          if (const auto self = weak.lock()) self->accept(g, handshake);
        });
      });
    });
  }
  try {
    // Sent after the readers have started, so a child that writes a lot before reading its input
    // cannot block on its output. `input_` stays open afterwards and is closed by stop or once the
    // child has exited.
    const std::string line = token_ + "\n";
    base::write_all(input_.get(), base::as_bytes(line));
  } catch (const std::exception&) {
    // A child that closed its input has failed; its ready line or its deadline says so.
  }
  // Ends a launch that has produced no accepted ready line in time. If the launch was settled
  // earlier, `launch_pending_` is false and the timer has no effect.
  later(options_.timings.ready_deadline, [g](RazodAgentController& self) {
    if (self.generation_ == g && self.launch_pending_ && !self.stopping_) {
      self.launch_failure(RazodAgentHostError::unavailable, g);
    }
  });
}

void RazodAgentController::accept(std::int64_t g, std::optional<RazodAgentHandshake> handshake) {
  if (generation_ != g || stopping_ || !launch_pending_) return;
  if (!handshake) return launch_failure(RazodAgentHostError::invalidHandshake, g);
  // An owner is the child itself, so it must still be running. A child that only found an agent in
  // another process may already have exited by now.
  if (handshake->owner && !running()) {
    return launch_failure(RazodAgentHostError::invalidHandshake, g);
  }
  if (!base::is_lower_hex(handshake->member_session, 64)) {
    return launch_failure(RazodAgentHostError::invalidHandshake, g);
  }
  // After a relaunch the agent must come back on the same port, because the endpoint handed out at
  // start names it.
  if (connection_ && handshake->owner && handshake->port != connection_->port) {
    return launch_failure(RazodAgentHostError::invalidHandshake, g);
  }
  if (shared_root_.empty()) return launch_failure(RazodAgentHostError::invalidHandshake, g);
  std::string shared;
  try {
    shared = read_shared_token(shared_root_);
  } catch (const RazodAgentHostError& error) {
    return launch_failure(error, g);
  } catch (const std::exception& error) {
    return launch_failure(std::string(error.what()), g);
  }
  // The shared token replaces the generated one, both for HTTP requests and for the input line of
  // a later launch.
  token_ = shared;
  owns_runtime_ = handshake->owner;
  connection_ =
      RazodAgentConnection{.endpoint = "http://127.0.0.1:" + std::to_string(handshake->port),
                           .session_token = shared,
                           .member_session = handshake->member_session,
                           .port = handshake->port,
                           .model_root = shared_root_ / "state-v1" / "agent-state.models"};
  launch_pending_ = false;
  ready_ = true;
  // `restart_attempts_` is not reset here, so the limit of five restarts counts over the
  // controller's whole life and not per outage.
  restart_scheduled_ = false;
  health_failures_ = 0;
  // Read before finish, which empties the completion. It tells the first connection, reported
  // through the completion, from a recovery, reported through the recovery handler.
  const bool initial = static_cast<bool>(initial_completion_);
  finish(*connection_);
  if (initial) {
    schedule_health(options_.timings.health_period);
  } else {
    schedule_health(options_.timings.health_period);
    if (recovery_handler_ && options_.main) options_.main->post(recovery_handler_);
  }
}

// The spawn error, the ready line and the deadline can all end the same launch; the first to
// arrive clears `launch_pending_` and the others return here. While the start is still unanswered,
// five restarts may follow the first launch, so the error of the sixth launch is the one reported.
void RazodAgentController::launch_failure(AgentOutcome error, std::int64_t g) {
  if (generation_ != g || stopping_ || !launch_pending_) return;
  launch_pending_ = false;
  ready_ = false;
  if (running()) ::kill(process_->pid, SIGTERM);
  if (initial_completion_ && restart_attempts_ >= 5) return finish(std::move(error));
  schedule_restart();
}

// Waits for each known pid by itself, which leaves other children of this process to their own
// owners. child_exited may only post a relaunch, not perform it, because launch appends to
// `children_` while this loop is walking it.
void RazodAgentController::reap() {
  for (Child& child : children_) {
    int status = 0;
    if (!child.exited && ::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      child.exited = true;
      if (process_ && process_->pid == child.pid) process_->exited = true;
      child_exited(child.generation, child.pid);
    }
  }
  std::erase_if(children_, [](const Child& child) { return child.exited; });
  reaping_ = !children_.empty();
  if (reaping_) later(50ms, [](RazodAgentController& self) { self.reap(); });
}

void RazodAgentController::child_exited(std::int64_t g, pid_t pid) {
  if (generation_ != g || !process_ || process_->pid != pid) return;
  // When another process owns the agent, the child's work is done once it is ready, and its exit
  // is normal: the connection stays and health checks go on. An owner's exit takes the agent with
  // it.
  const bool expected = ready_ && !owns_runtime_;
  if (!expected) ready_ = false;
  process_.reset();
  input_.reset();
  if (stopping_) return;
  if (expected) {
    schedule_health(options_.timings.health_period);
  } else if (!launch_pending_) {
    note("desktop: the network agent exited; restarting it");
    schedule_restart();
  }
}

void RazodAgentController::schedule_restart() {
  if (stopping_) return;
  // With neither a waiting start nor an earlier connection, the start has already been answered
  // with an error, and nothing is left to restore.
  if (!initial_completion_ && !connection_) return;
  // The count is tested before it is raised, so values 0 to 4 pass and five restarts are possible,
  // after 1, 2, 3, 3 and 3 units. `restart_scheduled_` merges requests, for instance when
  // unhealthy asks for a restart and the exit it caused asks again.
  if (restart_attempts_ > 4 || restart_scheduled_) return;
  ++restart_attempts_;
  restart_scheduled_ = true;
  const std::int64_t g = generation_;
  std::optional<std::int64_t> port;
  if (connection_) port = connection_->port;
  const auto delay = options_.timings.restart_unit * std::min<std::int64_t>(restart_attempts_, 3);
  later(std::chrono::duration_cast<std::chrono::milliseconds>(delay),
        [g, port](RazodAgentController& self) {
          // The deadline starts when the backoff is over, so the wait for the old child gets its
          // full length.
          self.restart_when_exited(
              g, port, std::chrono::steady_clock::now() + self.options_.timings.restart_deadline);
        });
}

// Polls every 50 ms until the old child is gone, so that its successor does not start beside it.
// If the child outlives the deadline, this restart is given up, and finish reports an error only
// if the start is still waiting.
void RazodAgentController::restart_when_exited(std::int64_t g, std::optional<std::int64_t> port,
                                               std::chrono::steady_clock::time_point deadline) {
  if (stopping_ || ready_ || generation_ != g || !restart_scheduled_) return;
  if (running()) {
    if (std::chrono::steady_clock::now() < deadline) {
      later(50ms, [g, port, deadline](RazodAgentController& self) {
        self.restart_when_exited(g, port, deadline);
      });
      return;
    }
    restart_scheduled_ = false;
    return finish(RazodAgentHostError::unavailable);
  }
  restart_scheduled_ = false;
  launch(port);
}

// At most one check is pending, so calls from accept, child_exited and check_health do not
// multiply the polling.
void RazodAgentController::schedule_health(std::chrono::milliseconds delay) {
  if (stopping_ || !ready_ || !connection_ || health_check_scheduled_) return;
  health_check_scheduled_ = true;
  later(delay, [](RazodAgentController& self) { self.check_health(); });
}

// The request blocks the control queue for up to the health timeout, and other queued work waits
// for it. Any status but 200 counts as a failure, as does an exception.
void RazodAgentController::check_health() {
  health_check_scheduled_ = false;
  if (stopping_ || !ready_ || !connection_) return;
  bool healthy = false;
  try {
    const base::http_client::Response response = base::http_client::perform(
        {.method = "GET",
         .url = connection_->endpoint + "/razod/v2/network",
         .headers = {{"X-Vellox-Razod-Session", connection_->session_token}},
         .connect_timeout = options_.timings.health_timeout,
         .timeout = options_.timings.health_timeout,
         .max_body_bytes = 1 << 20,
         .truncate_body = true});
    healthy = response.status == 200;
  } catch (const std::exception&) {
    healthy = false;
  }
  if (stopping_) return;
  if (healthy) {
    health_failures_ = 0;
    return schedule_health(options_.timings.health_period);
  }
  // With a limit of 3, the first and second failures lead to a quick retry and the third to
  // unhealthy. A success in between starts the count again.
  if (++health_failures_ < options_.timings.health_failures) {
    return schedule_health(options_.timings.health_retry);
  }
  health_failures_ = 0;
  unhealthy();
}

void RazodAgentController::unhealthy() {
  note("desktop: the network agent failed three health checks; restarting it");
  // With `ready_` false, child_exited treats the coming exit as unexpected rather than as a
  // launcher that has done its work.
  ready_ = false;
  owns_runtime_ = false;
  // An agent owned by another process may have no child here; then nothing is signalled and only
  // the relaunch follows.
  if (running()) {
    const pid_t pid = process_->pid;
    const std::int64_t g = process_->generation;
    ::kill(pid, SIGTERM);
    // Pid and generation are compared again after the grace period: once the child is reaped, the
    // system may give its pid to an unrelated process.
    later(options_.timings.terminate_grace, [pid, g](RazodAgentController& self) {
      if (self.process_ && self.process_->pid == pid && self.process_->generation == g &&
          !self.process_->exited) {
        ::kill(pid, SIGKILL);
      }
    });
  }
  schedule_restart();
}

// Answers the start once. Later calls find no completion and return, which is why the restart
// paths can call it without asking whether the start is over.
void RazodAgentController::finish(AgentOutcome outcome) {
  if (!initial_completion_) return;
  std::function<void(AgentOutcome)> completion = std::move(initial_completion_);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly for the test
  // above.
  initial_completion_ = nullptr;
  if (options_.main) {
    options_.main->post([completion = std::move(completion), outcome = std::move(outcome)] {
      completion(outcome);
    });
  } else {
    completion(std::move(outcome));
  }
}

void RazodAgentController::note(const std::string& line) {
  if (!diagnostic_log_) return;
  std::lock_guard guard(*diagnostics_);
  const std::string text = line + "\n";
  files::append_capped_log(*diagnostic_log_, base::as_bytes(text));
}

// Works in two steps on the queue with the release request between them, off the queue. The first
// step sets `stopping_`, so timers and ready lines that still arrive do nothing, and takes copies
// of what the request needs.
void RazodAgentController::stop() {
  std::optional<RazodAgentConnection> connection;
  base::UniqueFd input;
  control_->sync([&] {
    stopping_ = true;
    ready_ = launch_pending_ = health_check_scheduled_ = false;
    connection = connection_;
    input = std::move(input_);
  });
  if (connection) {
    try {
      base::http_client::perform(
          {.method = "POST",
           .url = connection->endpoint + "/razod/v2/products/release",
           .headers = {{"Content-Type", "application/json"},
                       {"X-Vellox-Razod-Session", connection->session_token},
                       {"X-Vellox-Member-Session", connection->member_session}},
           .body = base::Bytes(RELEASE_BODY.begin(), RELEASE_BODY.end()),
           .connect_timeout = 2s,
           .timeout = 2s,
           .max_body_bytes = 1 << 16,
           .truncate_body = true});
    } catch (const std::exception&) {
      // The release is best effort: the lease runs out by itself.
    }
  }
  // The input closes after the release request has ended, so the agent hears of the release before
  // it sees the end of its input.
  input.reset();
  control_->sync([&] {
    // Overwritten first, because clear by itself only resets the length and leaves the characters
    // in the buffer.
    std::fill(token_.begin(), token_.end(), '\0');
    token_.clear();
    connection_.reset();
    process_.reset();
    recovery_handler_ = nullptr;
    owns_runtime_ = launch_pending_ = health_check_scheduled_ = false;
  });
  control_->shut_down();
  // Moved out under the lock and joined outside it, so the mutex is not held while the threads
  // wind down.
  std::vector<std::jthread> readers;
  {
    std::lock_guard lock(threads_mutex_);
    readers = std::move(readers_);
  }
  readers.clear();
}

}  // namespace vellox_desktop
