/*
 * Runs the desktop service as a child process and keeps it running. start() passes it a session
 * token and connection document on standard input, a reader thread takes the port from its ready
 * line, and health checks decide when the URL is reported. A periodic watch then relaunches a
 * child that exits or stops answering, up to five times. These steps run on one serial queue, and
 * each launch has a generation number by which late results of an earlier child are dropped. Two
 * further methods run a signer helper and check its replies strictly.
 */
#include "desktop/src/service.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "desktop/src/child_streams.hpp"
#include "desktop/src/files.hpp"
#include "desktop/src/localization.hpp"

namespace vellox_desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace L = VelloxLocalization;

namespace {

// Bounds how much of the service's output is considered while looking for its ready line.
inline constexpr std::size_t READY_LIMIT = 16384;
// Compared as whole strings in installation_proof_headers(), so a path with a query or a trailing
// slash is not signed.
inline constexpr std::string_view SIGNABLE_PATHS[] = {"/v1/league/submissions",
                                                      "/v1/league/heartbeats",
                                                      "/v1/protected-storage/custody/prepare",
                                                      "/v1/protected-storage/custody/commit",
                                                      "/v1/protected-storage/custody/restore",
                                                      "/v1/protected-storage/custody/release",
                                                      "/v1/feedback"};

// The error_code overload makes a missing or unreadable path come out as false instead of an
// exception, so start() can report which part is missing.
bool executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// A decimal integer with an optional sign, as the bundle's build is read.
std::optional<std::int64_t> decimal(std::string_view text) {
  // from_chars reads a minus sign but not a plus, so one plus is removed first: "+42" gives 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "42a" gives nothing, as do an empty text and a value beyond
  // 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Accepts exactly size characters of the URL-safe base64 alphabet. Padding is refused, since '='
// is not in it.
bool url_safe(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (const char c : text) {
    // The cast matters: isalnum is undefined for the negative values that a plain char can hold.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// One empty result covers a failed run, no output, too much output, invalid JSON and a document
// that is not an object. The callers turn it into their own error.
std::optional<base::JsonObject> signer_reply(const base::process::CapturedRun& run,
                                             std::size_t limit) {
  if (!run.status.success() || run.out.empty() || run.out.size() > limit) return std::nullopt;
  try {
    base::Json document = base::parse_json(run.out);
    if (!document.is_object()) return std::nullopt;
    return document.as_object();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The pointer leads into the object, so the object must outlive it. A missing key and a value of
// another type both give null.
const std::string* text_member(const base::JsonObject& object, std::string_view key) {
  const base::Json* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

bool schema_one(const base::JsonObject& object) {
  const base::Json* schema = object.find("schema");
  return schema != nullptr && schema->is_integer() && schema->to_int64() == 1;
}

}  // namespace

// Gives a handshake only if the first non-empty line is a complete and correct ready line. Later
// lines are not tried, so other output printed before it makes the handshake fail.
std::optional<ServiceHandshake> check_service_ready_line(std::string_view bytes, pid_t child_pid) {
  if (bytes.empty() || !base::is_valid_utf8(bytes)) return std::nullopt;
  std::string_view first;
  for (std::size_t at = 0; at < bytes.size();) {
    // With no line feed left, find gives npos and the minimum turns that into the end of the text,
    // so an unterminated line counts too. For "\n{...}" the first round finds an empty line at 0
    // and moves on to 1.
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
    const std::string* format = text_member(object, "format");
    const std::string* host = text_member(object, "host");
    const base::Json* version = object.find("version");
    const base::Json* port = object.find("port");
    const base::Json* pid = object.find("pid");
    // Presence and type are settled here, before any value is read.
    if (format == nullptr || host == nullptr || version == nullptr || !version->is_integer() ||
        port == nullptr || !port->is_integer() || pid == nullptr || !pid->is_integer()) {
      return std::nullopt;
    }
    const std::optional<std::int64_t> p = port->to_int64(), v = version->to_int64(),
                                      id = pid->to_int64();
    // An integer that does not fit leaves its optional empty, which is refused like a wrong value.
    // The pid must be that of the child just started, so a line that names another process is not
    // taken for this child's.
    if (*format != "vellox-desktop-service" || v != 1 || *host != "127.0.0.1" || !p || *p < 1 ||
        *p > 65535 || !id || *id != child_pid) {
      return std::nullopt;
    }
    return ServiceHandshake{.port = *p, .pid = static_cast<std::int32_t>(*id)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The controller has to be owned by a shared_ptr from the start, because later() and launch() use
// weak_from_this().
std::shared_ptr<ServiceController> ServiceController::create(Options options) {
  return std::shared_ptr<ServiceController>(new ServiceController(std::move(options)));
}

ServiceController::ServiceController(Options options)
    : options_(std::move(options)), queue_(std::make_shared<SerialQueue>("service")) {}

ServiceController::~ServiceController() {
  // The queue goes first, so that no launch can add a reader while the readers are being stopped
  // and joined.
  queue_->shut_down();
  std::lock_guard lock(threads_mutex_);
  readers_.clear();
}

template <class F>
void ServiceController::later(std::chrono::milliseconds delay, F&& work) {
  // Delayed work holds only a weak pointer, so a pending timer does not keep the controller alive
  // and does nothing once it is gone. While the work runs, self keeps the controller in existence.
  queue_->post_after(delay, [weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
    if (const std::shared_ptr<ServiceController> self = weak.lock()) work(*self);
  });
}

fs::path ServiceController::state_directory() {
  const fs::path state = application_support() / "ai.vellox.local";
  files::make_private_directory(state);
  return state;
}

std::string ServiceController::secure_token() {
  try {
    // Thirty-two random bytes become 64 hexadecimal digits.
    return base::hex_encode(base::crypto::random_bytes(32));
  } catch (const std::exception&) {
    throw HostError(HostError::Kind::serviceLaunch);
  }
}

// Returns the same identifier on each start as long as the file holds a UUID. Case and surrounding
// space are forgiven, and the result is in lower case. A missing or malformed file is replaced,
// which gives the installation a new identity.
std::string ServiceController::installation_identifier(const fs::path& state) {
  const fs::path file = state / "installation-id";
  if (const std::optional<std::string> bytes = files::read_small_file(file, 4096)) {
    const std::string candidate = files::lower(files::trim(*bytes));
    if (files::is_uuid(candidate)) return candidate;
  }
  const std::string fresh = files::lower_uuid();
  files::write_private_file(file, fresh + "\n");
  return fresh;
}

// Builds what follows the token on the service's input. Without an agent it is version 1 and says
// only that none is available; with one it is version 2 and carries the endpoint and both session
// values.
std::string ServiceController::razod_connection_document(
    const std::optional<RazodAgentConnection>& razod) const {
  base::JsonObject document;
  if (!razod) {
    document = {{"available", base::Json(false)},
                {"format", base::Json("vellox-razod-connection")},
                {"version", base::Json(1)}};
  } else {
    const std::optional<std::string> version = options_.bundle.short_version();
    const std::optional<std::string> build = options_.bundle.build_text();
    const std::optional<std::int64_t> number = build ? decimal(*build) : std::nullopt;
    // The build must be a positive whole number: "42" passes, while "0" and "1.2" end the start
    // with an error.
    if (!version || !number || *number < 1) throw HostError(HostError::Kind::serviceLaunch);
    document = {{"app_build", base::Json(*number)},
                {"app_version", base::Json(*version)},
                {"available", base::Json(true)},
                {"channel", base::Json("lite")},
                {"endpoint", base::Json(razod->endpoint)},
                {"format", base::Json("vellox-razod-connection")},
                {"member_session", base::Json(razod->member_session)},
                {"platform", base::Json("macos-arm64")},
                {"product", base::Json(options_.agent_product)},
                {"protocol", base::Json(2)},
                {"session_token", base::Json(razod->session_token)},
                {"version", base::Json(2)}};
  }
  return base::write_json(base::Json(std::move(document)), {.sort_keys = true}) + "\n";
}

// Checks the installed files, prepares token, identifier and connection document, then launches. A
// failure in this preparation calls completion directly, before start() returns; later outcomes
// are posted to the main queue. completion belongs to the first launch only, while moved is told
// the URL after each successful relaunch, since the port may have changed.
void ServiceController::start(std::optional<RazodAgentConnection> razod,
                              std::function<void(ServiceOutcome)> completion,
                              std::function<void(std::string)> moved) {
  const fs::path resources = options_.bundle.resources();
  if (!fs::is_directory(resources)) {
    return completion(HostError::missing_resource(
        L::text(L::APP, "148c00a3a79e19bd", "its application resources")));
  }
  const fs::path program = resources / "runtime" / "vellox-service";
  const fs::path signer = options_.bundle.contents() / "Helpers" / "VelloxDeviceSigner.app" /
                          "Contents" / "MacOS" / "VelloxDeviceSigner";
  const fs::path ui = resources / "ui";
  if (!executable_file(program)) {
    return completion(
        HostError::missing_resource(L::text(L::APP, "272a3e3200166e01", "the desktop service")));
  }
  if (!executable_file(signer)) {
    return completion(HostError::missing_resource(
        L::text(L::APP, "58a6c0415987f12f", "the installation proof signer")));
  }
  if (!fs::exists(ui / "index.html")) {
    return completion(
        HostError::missing_resource(L::text(L::APP, "4f134e48000f1870", "the desktop interface")));
  }
  fs::path state;
  std::string token, identifier, document;
  try {
    state = state_directory();
    token = secure_token();
    identifier = installation_identifier(state);
    document = razod_connection_document(razod);
  } catch (const HostError& error) {
    return completion(error);
  } catch (const std::exception& error) {
    return completion(StartFailure{error.what()});
  }
  {
    // Set before the launch because the health checks read the token, and under fields_ because
    // the accessors may be called from other threads.
    std::lock_guard lock(fields_);
    token_ = token;
    installation_id_ = identifier;
    device_signer_ = signer;
  }
  std::map<std::string, std::string> environment;
  // The child gets only these variables and the ones set below, not the whole environment of the
  // application.
  for (const char* name : {"HOME", "LANG", "LC_ALL", "PATH", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  // Replaces the PATH just copied with the fixed one.
  environment["PATH"] = std::string(CHILD_PATH);
  environment["HF_HOME"] = (state / "huggingface").string();
  if (razod) environment["VELLOX_RAZOD_MODEL_ROOT"] = razod->model_root.string();
  environment["PYTHONNOUSERSITE"] = "1";
  // Kept as a member together with input_, because each relaunch uses both unchanged. The token
  // and the identifier therefore stay the same across restarts.
  spawn_ = {.argv = {program.string(), "--catalog", (state / "catalog").string(), "--database",
                     (state / "console.db").string(), "--ui-root", ui.string(), "--installation-id",
                     identifier, "--device-signer", signer.string(), "--build-published-at",
                     std::string(BUILD_PUBLISHED_AT)},
            .environment = std::move(environment),
            .stdin_spec = {.kind = base::process::Stream::Pipe},
            .stdout_spec = {.kind = base::process::Stream::Pipe},
            .stderr_spec = {.kind = base::process::Stream::Pipe}};
  // The token is the first line and the document follows. Sent this way, the token appears neither
  // in the arguments nor in the environment.
  input_ = token + "\n" + document;
  try {
    files::make_private_directory(state / "diagnostics");
  } catch (const std::exception&) {
    // The log is dropped when its folder cannot be had.
  }
  log_ = state / "diagnostics" / "service-stderr.log";
  // From here on the launch state belongs to the queue. start() waits until the first launch has
  // been attempted, but not until the service is ready.
  queue_->sync([&] {
    completion_ = std::move(completion);
    moved_ = std::move(moved);
    launch(++generation_);
  });
}

// Spawns the child, writes its input and starts one reader for each output pipe. It runs on the
// queue, and g marks the results that belong to this child.
void ServiceController::launch(std::int64_t g) {
  base::UniqueFd in, out, err;
  try {
    base::process::Child child = base::process::Child::spawn(spawn_);
    in = std::move(child.stdin_pipe());
    out = std::move(child.stdout_pipe());
    err = std::move(child.stderr_pipe());
    child_ = std::make_unique<base::process::Child>(std::move(child));
  } catch (const std::exception& error) {
    return fail(g, StartFailure{error.what()});
  }
  if (options_.on_launch) options_.on_launch(spawn_, input_, child_->pid());
  try {
    base::write_all(in.get(), base::as_bytes(input_));
    // Closing the pipe gives the child the end of its input.
    in.close();
  } catch (const std::exception& error) {
    return fail(g, StartFailure{error.what()});
  }
  // Copied for the reader thread, since child_ may be used only on the queue and can be replaced
  // by a relaunch.
  const pid_t pid = child_->pid();
  std::lock_guard lock(threads_mutex_);
  // Standard error must be read for as long as the child runs, or a full pipe would block it. The
  // log has its own lock because note() writes to the same file.
  readers_.emplace_back(
      [fd = std::move(err), log = log_, lock = diagnostics_](std::stop_token stop) mutable {
        base::process::name_current_thread("service-stderr");
        child_streams::copy_to_log(std::move(fd), std::move(log), std::move(lock), stop);
      });
  readers_.emplace_back([fd = std::move(out), queue = queue_, weak = weak_from_this(), g,
                         pid](std::stop_token stop) mutable {
    base::process::name_current_thread("service-ready");
    // Reading goes on after the first line for the same reason. The line is checked on this
    // thread, but the result is posted, so that handshake() changes state only on the queue.
    child_streams::read_line_then_drain(std::move(fd), READY_LIMIT, stop, [&](std::string line) {
      std::optional<ServiceHandshake> handshake = check_service_ready_line(line, pid);
      queue->post([weak, g, handshake] {
        if (const auto self = weak.lock()) self->handshake(g, handshake);
      });
    });
  });
}

// False as well when there is no child, as after a failed spawn or between relaunch() and the next
// launch.
bool ServiceController::child_running() { return child_ && !child_->poll(); }

void ServiceController::handshake(std::int64_t g, std::optional<ServiceHandshake> handshake) {
  // If the ready line of generation 1 arrives after a relaunch has made generation 2, it is
  // dropped here and cannot set the new child's URL.
  if (g != generation_ || stopping_) return;
  if (!handshake) return fail(g, HostError(HostError::Kind::invalidHandshake));
  {
    std::lock_guard lock(fields_);
    base_url_ = "http://127.0.0.1:" + std::to_string(handshake->port);
  }
  wait_until_ready(g, options_.timings.health_attempts);
}

// Makes one health check per call and schedules the next. With attempts at 3, calls with 3, 2 and
// 1 each make a check, and the last reports failure. A child that has exited ends the series
// early. Each check holds up the queue for as long as its request takes.
void ServiceController::wait_until_ready(std::int64_t g, int attempts) {
  if (g != generation_ || stopping_) return;
  bool healthy = false;
  try {
    healthy = base::http_client::perform({.method = "GET",
                                          .url = *base_url() + "/api/v1/health",
                                          .headers = {{"X-Vellox-Session", token()}},
                                          .connect_timeout = options_.timings.health_timeout,
                                          .timeout = options_.timings.health_timeout,
                                          .max_body_bytes = 1 << 16,
                                          .truncate_body = true})
                  .status == 200;
  } catch (const std::exception&) {
  }
  if (healthy) return ready(g);
  if (attempts >= 2 && child_running()) {
    later(options_.timings.health_spacing,
          [g, attempts](ServiceController& self) { self.wait_until_ready(g, attempts - 1); });
    return;
  }
  fail(g, HostError(HostError::Kind::serviceUnavailable));
}

void ServiceController::ready(std::int64_t g) {
  running_ = true;
  watch_failures_ = 0;
  const std::string url = *base_url();
  // completion_ is set only until the first start has been reported, so its presence tells a first
  // start from a relaunch. It is emptied explicitly because a moved-from std::function has no
  // specified content. moved_ stays, as it may be needed again.
  if (completion_) {
    auto completion = std::move(completion_);
    completion_ = nullptr;
    options_.main->post([completion = std::move(completion), url] { completion(url); });
  } else if (moved_) {
    options_.main->post([moved = moved_, url] { moved(url); });
  }
  (void)g;
  schedule_watch(options_.timings.watch_period);
}

// A first start that fails is reported and not retried. Once the application has had its answer, a
// failure leads to the next counted relaunch instead.
void ServiceController::fail(std::int64_t g, ServiceOutcome outcome) {
  if (g != generation_ || stopping_) return;
  if (completion_) {
    auto completion = std::move(completion_);
    completion_ = nullptr;
    options_.main->post([completion = std::move(completion), outcome = std::move(outcome)] {
      completion(outcome);
    });
    return;
  }
  // A relaunch that did not come up: the next one, while the schedule lasts.
  note("desktop: the relaunched service did not become ready");
  relaunch();
}

void ServiceController::schedule_watch(std::chrono::milliseconds delay) {
  // Keeps at most one watch pending, so checks do not multiply.
  if (stopping_ || watch_scheduled_) return;
  watch_scheduled_ = true;
  const std::int64_t g = generation_;
  later(delay, [g](ServiceController& self) { self.watch(g); });
}

void ServiceController::watch(std::int64_t g) {
  // Cleared before the generation is compared; otherwise an outdated watch would leave the flag
  // set and no new watch could be scheduled.
  watch_scheduled_ = false;
  if (stopping_ || g != generation_) return;
  bool healthy = child_running();
  if (healthy) {
    try {
      healthy = base::http_client::perform({.method = "GET",
                                            .url = *base_url() + "/api/v1/health",
                                            .headers = {{"X-Vellox-Session", token()}},
                                            .connect_timeout = options_.timings.watch_timeout,
                                            .timeout = options_.timings.watch_timeout,
                                            .max_body_bytes = 1 << 16,
                                            .truncate_body = true})
                    .status == 200;
    } catch (const std::exception&) {
      healthy = false;
    }
  }
  if (stopping_) return;
  if (healthy) {
    watch_failures_ = 0;
    return schedule_watch(options_.timings.watch_period);
  }
  // A running child is given three failures in a row: the first and second lead to a retry after
  // watch_retry, the third to a relaunch. A child that has exited skips the count and is
  // relaunched at once. Any success resets the count.
  if (child_running() && ++watch_failures_ < 3) return schedule_watch(options_.timings.watch_retry);
  watch_failures_ = 0;
  note(child_running() ? "desktop: the service failed three health checks; restarting it"
                       : "desktop: the service exited; restarting it");
  relaunch();
}

// Retires the current child and schedules its successor. ready() does not reset restart_attempts_,
// so the limit of five covers the whole run and not each incident.
void ServiceController::relaunch() {
  running_ = false;
  // The end of the schedule: only the log records it, and no callback is called.
  if (restart_attempts_ >= 5) {
    note("desktop: the service was restarted five times; no more restarts");
    return;
  }
  ++restart_attempts_;
  if (child_running()) {
    child_->send_signal(SIGTERM);
    const pid_t pid = child_->pid();
    // The timer keeps the pid and looks it up among the retired children, because the entry may
    // have been erased by then. SIGKILL is sent only if that child is still running.
    later(options_.timings.terminate_grace, [pid](ServiceController& self) {
      for (const auto& old : self.retired_) {
        if (old->pid() == pid && !old->poll()) old->send_signal(SIGKILL);
      }
    });
  }
  // Moved aside, not destroyed, so that the timer can still signal it and stop() can end it.
  if (child_) retired_.push_back(std::move(child_));
  // Raised at once, so that results still under way from the old child no longer count.
  const std::int64_t g = ++generation_;
  // The five restarts wait 1, 2, 3, 3 and 3 units.
  const auto delay = options_.timings.restart_unit * std::min(restart_attempts_, 3);
  later(std::chrono::duration_cast<std::chrono::milliseconds>(delay),
        [g](ServiceController& self) { self.restart_after_exit(g, 0); });
}

// Holds the launch back while a retired child still runs, looking every 50 ms. After 300 looks,
// about 15 s, it launches even if one is left. Stopping, or a newer generation, ends the waiting.
void ServiceController::restart_after_exit(std::int64_t g, int polls) {
  if (stopping_ || g != generation_) return;
  const bool old_running =
      std::any_of(retired_.begin(), retired_.end(), [](const auto& old) { return !old->poll(); });
  if (old_running && polls < 300) {
    later(50ms, [g, polls](ServiceController& self) { self.restart_after_exit(g, polls + 1); });
    return;
  }
  // Children that have not exited stay in the list for stop() to end.
  std::erase_if(retired_, [](const auto& old) { return old->exited(); });
  launch(g);
}

void ServiceController::note(const std::string& line) {
  if (!log_) return;
  // The mutex is shared with the reader that copies standard error, so the two do not write to the
  // log at once.
  std::lock_guard guard(*diagnostics_);
  const std::string text = line + "\n";
  files::append_capped_log(*log_, base::as_bytes(text));
}

// Ends the service in steps: a request to shut down, then SIGTERM, then SIGKILL. The children are
// first taken off the queue, so the waiting is done on the calling thread. A second call finds the
// queue closed, its sync() does nothing, and no child is left to end.
void ServiceController::stop() {
  bool was_running = false;
  std::unique_ptr<base::process::Child> child;
  std::vector<std::unique_ptr<base::process::Child>> retired;
  queue_->sync([&] {
    stopping_ = true;
    if (child_ && !child_->poll()) was_running = true;
    child = std::move(child_);
    retired = std::move(retired_);
  });
  // After this no timer can launch or signal a child while the ones taken out are being ended.
  queue_->shut_down();
  if (was_running) {
    const std::optional<std::string> url = base_url();
    const std::string session = token();
    // Without a handshake there is no URL to ask, so the steps begin with the plain wait.
    if (url && !session.empty()) {
      try {
        base::http_client::perform(
            {.method = "POST",
             .url = *url + "/api/v1/native/shutdown",
             .headers = {{"X-Vellox-Session", session},
                         {"X-Vellox-Native", std::string(NATIVE_BRIDGE_VALUE)}},
             .connect_timeout = 2s,
             .timeout = 2s,
             .max_body_bytes = 1 << 16,
             .truncate_body = true});
      } catch (const std::exception&) {
        // The signals below still follow.
      }
    }
    if (!child->wait_for(options_.timings.shutdown_wait)) {
      child->send_signal(SIGTERM);
      if (!child->wait_for(options_.timings.terminate_wait)) {
        child->send_signal(SIGKILL);
        // SIGKILL cannot be ignored, so this wait needs no limit.
        child->wait();
      }
    }
    // Cleared only now because the shutdown request needed the URL and the token.
    std::lock_guard lock(fields_);
    token_.clear();
    installation_id_.clear();
    base_url_.reset();
    device_signer_.reset();
  }
  for (const auto& old : retired) old->stop(1s, 1s);
  std::vector<std::jthread> readers;
  {
    std::lock_guard lock(threads_mutex_);
    // Moved out under the lock and joined without it. The readers come last, so output written
    // while the service shuts down can still reach the log.
    readers = std::move(readers_);
  }
  readers.clear();
}

// This and the next three accessors return copies, since the fields can change on another thread
// as soon as the lock is released.
std::string ServiceController::token() const {
  std::lock_guard lock(fields_);
  return token_;
}
std::optional<std::string> ServiceController::base_url() const {
  std::lock_guard lock(fields_);
  return base_url_;
}
std::string ServiceController::installation_id() const {
  std::lock_guard lock(fields_);
  return installation_id_;
}
std::optional<fs::path> ServiceController::device_signer() const {
  std::lock_guard lock(fields_);
  return device_signer_;
}
pid_t ServiceController::pid() const {
  pid_t pid = -1;
  // Waits behind whatever the queue is running, such as a health check. After stop() the closed
  // queue skips the work and the result stays -1.
  queue_->sync([&] { pid = child_ ? child_->pid() : -1; });
  return pid;
}

// Runs the signer and waits for it on the calling thread. Before a start has set the signer's
// path, and after stop() has cleared it, this throws serviceUnavailable.
DeviceKeyRegistration ServiceController::device_key_registration() const {
  const std::optional<fs::path> signer = device_signer();
  if (!signer) throw HostError(HostError::Kind::serviceUnavailable);
  const base::process::CapturedRun run = base::process::run_captured(
      {.argv = {signer->string(), "public-key", "--installation-id", installation_id()},
       .environment = {{"PATH", std::string(CHILD_PATH)}},
       .max_output_bytes = 4096});
  const std::optional<base::JsonObject> reply = signer_reply(run, 4096);
  const std::string* format = reply ? text_member(*reply, "format") : nullptr;
  const std::string* key = reply ? text_member(*reply, "public_key") : nullptr;
  const std::string* fingerprint = reply ? text_member(*reply, "fingerprint") : nullptr;
  const std::string* assurance = reply ? text_member(*reply, "assurance") : nullptr;
  // The order matters: a non-null format proves that there is a reply, so only then may *reply be
  // used. Each field is checked for its exact form, and one that does not match rejects the whole
  // reply.
  if (format == nullptr || *format != "vellox-installation-key" || !schema_one(*reply) ||
      key == nullptr || !url_safe(*key, 87) || fingerprint == nullptr ||
      !base::is_lower_hex(*fingerprint, 64) || assurance == nullptr ||
      (*assurance != "secure-enclave" && *assurance != "keychain")) {
    throw HostError::installation_security(L::text(
        L::APP, "59058aa19c8d5f1d", "This Mac could not create its installation security key."));
  }
  return {.public_key = *key, .fingerprint = *fingerprint, .assurance = *assurance};
}

// Has the signer sign one POST to a listed path and returns the headers to send with it. The hash
// covers exactly these body bytes, so the request must carry them unchanged.
std::vector<std::pair<std::string, std::string>> ServiceController::installation_proof_headers(
    std::string_view path, base::ByteView body) const {
  const std::optional<fs::path> signer = device_signer();
  if (std::find(std::begin(SIGNABLE_PATHS), std::end(SIGNABLE_PATHS), path) ==
          std::end(SIGNABLE_PATHS) ||
      !signer) {
    throw HostError(HostError::Kind::invalidBridgeRequest);
  }
  std::string nonce;
  try {
    nonce = base::base64url_encode(base::crypto::random_bytes(32));
  } catch (const std::exception&) {
    throw HostError(HostError::Kind::serviceLaunch);
  }
  const std::string hash = base::sha256_hex(body);
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  // Thirty-two bytes are 256 bits, or 43 characters of 6 bits without padding; a padded nonce
  // would have 44 and be refused. Ten digits cover 1000000000 to 9999999999 seconds, so a badly
  // wrong clock fails here and not in the signer.
  if (!url_safe(nonce, 43) || timestamp.size() != 10) {
    throw HostError(HostError::Kind::serviceLaunch);
  }
  const base::process::CapturedRun run = base::process::run_captured(
      {.argv = {signer->string(), "sign", "--method", "POST", "--path", std::string(path),
                "--body-sha256", hash, "--timestamp", timestamp, "--nonce", nonce,
                "--installation-id", installation_id()},
       .environment = {{"PATH", std::string(CHILD_PATH)}},
       .max_output_bytes = 1024});
  const std::optional<base::JsonObject> reply = signer_reply(run, 1024);
  const std::string* format = reply ? text_member(*reply, "format") : nullptr;
  const std::string* signature = reply ? text_member(*reply, "signature") : nullptr;
  if (format == nullptr || *format != "vellox-installation-signature" || !schema_one(*reply) ||
      signature == nullptr || !url_safe(*signature, 86)) {
    throw HostError::installation_security(
        L::text(L::APP, "61114c6098633b5a", "This Mac could not prove its installation identity."));
  }
  // The hash, timestamp and nonce are the very values given to the signer; building them anew here
  // would no longer match the signature.
  return {{"X-Vellox-Body-SHA256", hash},
          {"X-Vellox-Proof-Timestamp", timestamp},
          {"X-Vellox-Proof-Nonce", nonce},
          {"X-Vellox-Proof-Signature", *signature}};
}

}  // namespace vellox_desktop
