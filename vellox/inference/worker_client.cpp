/*
 * Runs an inference worker as a child process and speaks a framed protocol with it over its pipes.
 * start() verifies the executable, launches it, gives stdout and stderr to a detached thread each,
 * and completes a nonce handshake. The stdout thread checks frames and puts them in a bounded
 * queue, from which the calling thread takes replies. State used by both sides lives in a jointly
 * owned block, so the threads may outlast the client. A bound GPU must be probed before a load.
 * abort() goes straight to signals, close() asks first, and after either a launched client cannot
 * start again.
 */
#include "vellox/inference/worker_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace vellox::inference::worker_client {

using base::Json;
using base::JsonObject;
using protocol::Frame;
using protocol::FrameKind;

namespace {

using Clock = std::chrono::steady_clock;

// Read from the steady clock, so a change of the system time neither shortens nor stretches a
// deadline.
double now_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Negative waits become zero and fractions of a microsecond are cut: 0.25 gives 250000.
std::chrono::microseconds to_duration(double seconds) {
  return std::chrono::microseconds(static_cast<std::int64_t>(std::max(seconds, 0.0) * 1e6));
}

// Upper-case digits are refused because digests are later compared as plain text.
bool lowercase_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

[[noreturn]] void unavailable(const std::string& message, std::exception_ptr cause = nullptr) {
  throw WorkerUnavailableError(message, std::move(cause));
}

// A missing or non-array list counts as no match, so a READY frame without it fails the identity
// check.
bool contains_text(const Json* list, std::string_view wanted) {
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& entry : list->as_array()) {
    if (entry.is_string() && entry.as_string_view() == wanted) return true;
  }
  return false;
}

// The OS keeps 15 bytes of a thread's name; the full name stays in the code that names it.
void name_thread(const char* short_name) { base::process::name_current_thread(short_name); }

}  // namespace

// ---- Launch description ---------------------------------------------------------------------

base::UniqueFd WorkerSpec::open_verified() const {
  // Arguments reach the new program as C strings, so an embedded NUL would silently cut one short.
  if (command.empty() || std::any_of(command.begin(), command.end(), [](const std::string& part) {
        return part.empty() || part.find('\0') != std::string::npos;
      })) {
    unavailable("worker command is invalid");
  }
  const std::filesystem::path executable(command.front());
  // A relative path would mean different files depending on the current folder.
  if (!executable.is_absolute()) unavailable("worker executable must use an absolute path");
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(executable);
    // A missing file is turned into the same exception as a failed lookup, so both are reported
    // alike, with a cause.
    if (!status) throw std::system_error(ENOENT, std::generic_category(), command.front());
  } catch (const std::system_error&) {
    unavailable("worker executable is unavailable", std::current_exception());
  }
  if (status->is_symlink() || !status->is_regular() || status->size == 0) {
    unavailable("worker executable is unsafe");
  }
  if (cwd) {
    std::optional<base::FileStatus> folder;
    try {
      // A failed lookup leaves `folder` empty, which the test below refuses together with links
      // and non-folders.
      folder = base::lstat_path(*cwd);
    } catch (const std::system_error&) {
    }
    if (!cwd->is_absolute() || !folder || folder->is_symlink() || !folder->is_directory()) {
      unavailable("worker cwd is unsafe");
    }
  }
  if (!lowercase_hex(worker_sha256, 64)) unavailable("worker digest is invalid");
  if (!lowercase_hex(engine_pack_sha256, 64)) unavailable("engine-pack digest is invalid");
  if (!lowercase_hex(upstream_revision, 40)) unavailable("upstream revision is invalid");
  // Hashed through a descriptor opened without following a link: the launch executes this very
  // descriptor, so a file swapped in at the path after the check never runs.
  base::UniqueFd fd;
  std::string digest;
  try {
    fd = base::open_file(executable, O_RDONLY);
    // Checked again on the open descriptor, since the path may have come to name something else
    // after the first look.
    const base::FileStatus opened = base::stat_fd(fd.get());
    if (!opened.is_regular()) throw std::system_error(EINVAL, std::generic_category(), "worker");
    digest = base::sha256_fd_hex(fd.get());
  } catch (const std::system_error&) {
    unavailable("worker executable identity cannot be read", std::current_exception());
  }
  if (digest != worker_sha256) unavailable("worker digest does not match executable identity");
  if (adapter_version.empty() || adapter_version.size() > 128) {
    unavailable("adapter version is invalid");
  }
  // Leaving the backend unset is allowed; the handshake then does not compare it.
  if (expected_backend_class && *expected_backend_class != "cpu" &&
      *expected_backend_class != "cuda" && *expected_backend_class != "metal") {
    unavailable("expected worker backend is invalid");
  }
  // A device id is a backend prefix plus hex groups: 16 digits for metal, 8-4-4-4-12 for cuda.
  // With any other backend, or none, the prefix stays empty and the id is refused.
  if (physical_gpu_id) {
    const std::string backend = expected_backend_class.value_or("");
    std::string prefix;
    std::vector<std::size_t> groups;
    if (backend == "metal") {
      prefix = "metal-registry:";
      groups = {16};
    } else if (backend == "cuda") {
      prefix = "nvidia-uuid:gpu-";
      groups = {8, 4, 4, 4, 12};
    }
    bool matches = !prefix.empty() && physical_gpu_id->starts_with(prefix);
    std::string_view rest = matches ? std::string_view(*physical_gpu_id).substr(prefix.size()) : "";
    // Takes one group a turn, with a hyphen demanded before each but the first. For cuda that is 8
    // digits, a hyphen, 4 digits and so on; whatever is left after the last group fails the check
    // below.
    for (std::size_t i = 0; matches && i < groups.size(); ++i) {
      if (i > 0) {
        matches = rest.starts_with('-');
        rest.remove_prefix(matches ? 1 : 0);
      }
      matches = matches && rest.size() >= groups[i] &&
                lowercase_hex(rest.substr(0, groups[i]), groups[i]);
      if (matches) rest.remove_prefix(groups[i]);
    }
    if (!matches || !rest.empty()) unavailable("physical worker device binding is invalid");
    std::string id_part = physical_gpu_id->substr(prefix.size());
    std::erase(id_part, '-');
    // An id whose digits are all zero has the right shape but is refused.
    if (id_part.find_first_not_of('0') == std::string::npos) {
      unavailable("physical worker device binding is invalid");
    }
  }
  const auto bound = environment.find("VELLOX_PHYSICAL_GPU_ID");
  const std::optional<std::string> launch_binding =
      bound == environment.end() ? std::nullopt : std::optional<std::string>(bound->second);
  // Holds in both directions: an id in the spec without the variable fails, and so does the
  // variable without an id in the spec.
  if (launch_binding != physical_gpu_id) {
    unavailable("physical worker launch binding differs from its spec");
  }
  if (physical_gpu_id && expected_backend_class == "cuda") {
    const auto visible = environment.find("CUDA_VISIBLE_DEVICES");
    // "nvidia-uuid:gpu-" is 16 characters long, so the cut leaves the bare UUID; the variable must
    // hold it after an upper-case "GPU-".
    if (visible == environment.end() || visible->second != "GPU-" + physical_gpu_id->substr(16)) {
      unavailable("CUDA visibility differs from the physical binding");
    }
  }
  for (const auto& [key, value] : environment) {
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      unavailable("worker environment is invalid");
    }
  }
  for (const double limit :
       {startup_timeout_seconds, operation_timeout_seconds, cancellation_grace_seconds,
        shutdown_grace_seconds, model_load_timeout_seconds}) {
    // The finiteness test is needed for NaN, which would pass the comparison with zero.
    if (!std::isfinite(limit) || limit <= 0) unavailable("worker timeout is invalid");
  }
  return fd;
}

// Runs all the checks and lets the descriptor close. start() opens and checks again, because the
// file may change between construction and launch.
void WorkerSpec::validate() const { open_verified(); }

// ---- Shared state of the pipe threads -------------------------------------------------------

struct QueueItem {
  // A Frame item must carry `frame`, which next_frame() dereferences unchecked; an Error item
  // carries `error`, an End item neither.
  enum class Kind { Frame, Error, End } kind;
  std::optional<Frame> frame;
  std::exception_ptr error;
};

// Owned by the client and by both pipe threads, and freed with the last of them. Each mutex guards
// one concern, and publish() and next_frame() release the queue lock before touching the error or
// the process.
struct WorkerClient::Shared {
  // The frame queue: the reader thread is its only producer.
  std::mutex queue_mutex;
  // Serves both directions: the consumer waits on it for an item, the reader for room.
  std::condition_variable queue_changed;
  std::deque<QueueItem> items;

  std::mutex error_mutex;
  // Kept outside the queue because a full queue cannot take an Error item.
  std::exception_ptr reader_error;

  mutable std::mutex stderr_mutex;
  std::deque<std::string> stderr_chunks;
  std::size_t stderr_bytes = 0;

  // The child: polled and signalled only through this handle, never by a stored number.
  mutable std::mutex process_mutex;
  // Stays set after the child has exited, so has_process() means that one was launched, not that
  // it still runs.
  std::optional<base::process::Child> child;

  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool reader_running = false;
  bool stderr_running = false;

  // Having no child counts as exited. Polling also collects the exit status, hence the lock shared
  // with signalling.
  bool exited() {
    std::lock_guard lock(process_mutex);
    return !child || child->poll().has_value();
  }
  // Signals the child only while its exit status has not been collected.
  void signal_if_running(int signal) {
    // The lock covers both the poll and the signal: until its status is collected a dead child
    // keeps its pid, so the signal cannot reach an unrelated process.
    std::lock_guard lock(process_mutex);
    if (child && !child->poll()) child->send_signal(signal);
  }
  // Looks for the exit before the deadline, so even a wait of zero seconds reports a child already
  // gone. The process lock is free during each sleep.
  bool wait_exit(double seconds) {
    const double deadline = now_seconds() + seconds;
    for (;;) {
      if (exited()) return true;
      if (now_seconds() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void set_reader_error(std::exception_ptr error) {
    std::lock_guard lock(error_mutex);
    reader_error = std::move(error);
  }
  std::exception_ptr get_reader_error() {
    std::lock_guard lock(error_mutex);
    return reader_error;
  }

  // Waits up to half a second for room, which also holds the worker back through its filling pipe.
  // If no room comes, the item is dropped, the error recorded and the worker told to end; frames
  // already queued can still be taken.
  void publish(QueueItem item) {
    std::unique_lock lock(queue_mutex);
    if (queue_changed.wait_for(lock, std::chrono::milliseconds(500),
                               [&] { return items.size() < MAX_PENDING_FRAMES; })) {
      items.push_back(std::move(item));
      lock.unlock();
      queue_changed.notify_all();
      return;
    }
    lock.unlock();
    // A consumer that stopped taking frames ends the worker rather than buffering without bound.
    set_reader_error(
        std::make_exception_ptr(WorkerClientError("worker exceeded the pending frame bound")));
    signal_if_running(SIGTERM);
  }

  // `reader` picks which flag to clear; join_threads() waits for both.
  void finished(bool reader) {
    {
      std::lock_guard lock(done_mutex);
      (reader ? reader_running : stderr_running) = false;
    }
    done_changed.notify_all();
  }
};

namespace {

// Body of the stdout thread and sole owner of that pipe's read end. It stops at the end of the
// stream or at the first exception.
void read_frames(std::shared_ptr<WorkerClient::Shared> shared, base::UniqueFd stream) {
  name_thread("vx-wrk-out");  // "vellox-inference-worker-stdout"
  protocol::FdReader reader(stream.get());
  protocol::FrameSequenceValidator validator;
  try {
    for (;;) {
      std::optional<Frame> frame = protocol::read_frame(reader);
      if (!frame) {
        shared->publish({QueueItem::Kind::End, std::nullopt, nullptr});
        break;
      }
      // One validator sees the whole stream, and sees each frame before it is queued, so a frame
      // out of sequence never reaches a caller.
      validator.accept(*frame);
      shared->publish({QueueItem::Kind::Frame, std::move(frame), nullptr});
    }
  } catch (const std::exception&) {
    const std::exception_ptr error = std::current_exception();
    // Recorded before it is queued, so a next_frame() that times out in between already finds the
    // cause.
    shared->set_reader_error(error);
    shared->publish({QueueItem::Kind::Error, std::nullopt, error});
  }
  // Closed before the thread reports itself finished, so a completed join means the descriptor is
  // gone too.
  stream.reset();
  shared->finished(true);
}

// Keeps stderr flowing, since a worker writing to a full pipe would block. Read errors only end
// the draining; they do not fail the client.
void drain_stderr(std::shared_ptr<WorkerClient::Shared> shared, base::UniqueFd stream) {
  name_thread("vx-wrk-err");  // "vellox-inference-worker-stderr"
  std::uint8_t buffer[4096];
  try {
    for (;;) {
      const std::optional<std::size_t> got = base::process::read_pipe(stream.get(), buffer);
      // No value means try again, zero bytes means the stream has ended.
      if (!got) continue;
      if (*got == 0) break;
      std::lock_guard lock(shared->stderr_mutex);
      shared->stderr_chunks.emplace_back(reinterpret_cast<const char*>(buffer), *got);
      shared->stderr_bytes += *got;
      // Drops whole chunks from the front until the total fits, so the newest output survives and
      // the text kept may begin in the middle of a line.
      while (shared->stderr_bytes > MAX_STDERR_BYTES && !shared->stderr_chunks.empty()) {
        shared->stderr_bytes -= shared->stderr_chunks.front().size();
        shared->stderr_chunks.pop_front();
      }
    }
  } catch (const std::system_error&) {
  }
  stream.reset();
  shared->finished(false);
}

}  // namespace

// ---- The client -----------------------------------------------------------------------------

WorkerClient::WorkerClient(WorkerSpec spec)
    : spec_(std::move(spec)), shared_(std::make_shared<Shared>()) {
  // A bad spec throws here, before any process exists.
  spec_.validate();
}

// May block while the worker is ended: two waits for its exit and one for the threads, each up to
// the shutdown grace, so about 1.5 seconds at most with a grace of 0.5.
WorkerClient::~WorkerClient() {
  if (!has_process()) return;
  try {
    abort();
  } catch (const WorkerClientError&) {
    // The child handle kills and reaps whatever is left when the last owner lets it go.
  }
}

bool WorkerClient::has_process() const {
  std::lock_guard lock(shared_->process_mutex);
  return shared_->child.has_value();
}

void WorkerClient::set_ready(std::optional<Json> value) {
  std::lock_guard lock(ready_mutex_);
  ready_ = std::move(value);
}

Json WorkerClient::ready() const {
  std::lock_guard lock(ready_mutex_);
  if (!ready_) unavailable("worker handshake has not completed");
  return *ready_;
}

// True only between an accepted handshake and the worker's end or its closing; during start() it
// is still false.
bool WorkerClient::alive() {
  {
    std::lock_guard lock(ready_mutex_);
    if (!ready_) return false;
  }
  return has_process() && !shared_->exited();
}

// Also true before any launch, as no child counts as exited.
bool WorkerClient::process_exit_confirmed() { return shared_->exited(); }

// Still gives the number after the child has exited, when the system may have reused it, so it is
// no target for signals.
std::optional<pid_t> WorkerClient::pid() const {
  std::lock_guard lock(shared_->process_mutex);
  if (!shared_->child) return std::nullopt;
  return shared_->child->pid();
}

std::string WorkerClient::diagnostics() const {
  std::lock_guard lock(shared_->stderr_mutex);
  std::string out;
  for (const std::string& chunk : shared_->stderr_chunks) out += chunk;
  return out;
}

void WorkerClient::send(FrameKind kind, std::uint64_t request_id, Json payload) {
  if (!has_process() || shared_->exited())
    throw WorkerCrashedError("worker process is not running");
  // Number and write share one lock: a cancel() from another thread can neither mix its bytes into
  // this frame nor go out ahead of a lower sequence number.
  std::lock_guard lock(writer_mutex_);
  // Asked again under the lock, because a termination may have closed the pipe since the check
  // above.
  if (!stdin_) throw WorkerCrashedError("worker process is not running");
  const Frame frame{kind, request_id, parent_sequence_++, std::move(payload)};
  try {
    protocol::FdWriter writer(stdin_.get());
    protocol::write_frame(writer, frame);
  } catch (const protocol::InferenceProtocolError&) {
    throw WorkerCrashedError("worker control pipe failed", std::current_exception());
  } catch (const std::system_error&) {
    throw WorkerCrashedError("worker control pipe failed", std::current_exception());
  }
}

// Takes the oldest queued item or throws. Items already queued come before any recorded reader
// error or exit, so the last frames of a dying worker are still delivered.
Frame WorkerClient::next_frame(double timeout_seconds) {
  std::unique_lock lock(shared_->queue_mutex);
  // Waits at least a millisecond, so a spent or negative time budget still gets one look at the
  // queue.
  const bool arrived = shared_->queue_changed.wait_for(
      lock, to_duration(std::max(timeout_seconds, 0.001)), [&] { return !shared_->items.empty(); });
  if (!arrived) {
    lock.unlock();
    // From the most specific cause to the least: a reader failure, then a dead worker, and only
    // then a plain timeout, which callers may answer by waiting again.
    if (const std::exception_ptr error = shared_->get_reader_error()) {
      throw WorkerClientError("worker frame reader failed", error);
    }
    if (has_process() && shared_->exited()) {
      throw WorkerCrashedError("worker exited without a complete response");
    }
    throw FrameWaitTimeout();
  }
  QueueItem item = std::move(shared_->items.front());
  shared_->items.pop_front();
  lock.unlock();
  // Wakes a reader that waits in publish() for room.
  shared_->queue_changed.notify_all();
  switch (item.kind) {
    case QueueItem::Kind::End:
      throw WorkerCrashedError("worker closed its output stream");
    case QueueItem::Kind::Error:
      throw WorkerClientError("worker emitted an invalid frame", item.error);
    case QueueItem::Kind::Frame:
      break;
  }
  return std::move(*item.frame);
}

// For operations with a definite reply. The request id is checked before the kind, so an ERROR
// meant for another request is not taken as a refusal of this one.
Frame WorkerClient::expect(std::uint64_t request_id, std::initializer_list<FrameKind> allowed,
                           std::optional<double> timeout_seconds) {
  Frame frame{FrameKind::PONG};
  try {
    frame = next_frame(timeout_seconds.value_or(spec_.operation_timeout_seconds));
  } catch (const FrameWaitTimeout&) {
    throw WorkerTimedOutError("worker operation timed out", std::current_exception());
  }
  if (frame.request_id != request_id) {
    throw WorkerClientError("worker response is bound to the wrong request");
  }
  if (frame.kind == FrameKind::ERROR) {
    throw WorkerRejectedError(frame.payload.at("code").as_string());
  }
  if (std::find(allowed.begin(), allowed.end(), frame.kind) == allowed.end()) {
    throw WorkerClientError("worker returned an unexpected operation frame");
  }
  return frame;
}

// Launches under the state lock, then shakes hands outside it. On a worker that is already alive
// it returns the earlier handshake and sends nothing.
Json WorkerClient::start() {
  std::string nonce;
  {
    std::lock_guard state(state_mutex_);
    if (alive()) return ready();
    // A child without a live handshake means a start that failed or is still under way, or a
    // client already closed; each needs a new client.
    if (has_process()) unavailable("failed worker client cannot be restarted");
    base::UniqueFd executable = spec_.open_verified();
    base::process::SpawnOptions options;
    options.argv = spec_.command;
    options.environment = spec_.environment;
    options.stdin_spec = {base::process::Stream::Pipe};
    options.stdout_spec = {base::process::Stream::Pipe};
    options.stderr_spec = {base::process::Stream::Pipe};
    options.working_directory = spec_.cwd;
    // The verified descriptor is what gets executed, so `executable` has to stay open until the
    // spawn returns.
    options.executable_fd = executable.get();
    options.kill_with_parent = true;
    base::UniqueFd out;
    base::UniqueFd err;
    try {
      base::process::Child child = base::process::Child::spawn(options);
      {
        std::lock_guard writer(writer_mutex_);
        stdin_ = std::move(child.stdin_pipe());
      }
      out = std::move(child.stdout_pipe());
      err = std::move(child.stderr_pipe());
      std::lock_guard lock(shared_->process_mutex);
      shared_->child.emplace(std::move(child));
    } catch (const std::system_error&) {
      unavailable("worker process could not start", std::current_exception());
    }
    launched_ = true;
    if (!out || !err) {
      try {
        // A failure to stop the child is swallowed here, so the caller learns of the original
        // problem.
        abort();
      } catch (const WorkerClientError&) {
      }
      unavailable("worker pipes are unavailable");
    }
    try {
      {
        std::lock_guard lock(shared_->done_mutex);
        // Set before the threads exist: set afterwards, the flag could overwrite the mark of a
        // thread that finished at once, and join_threads() would wait out its whole grace.
        shared_->reader_running = true;
        shared_->stderr_running = true;
      }
      // Detached, because a thread blocked in a read could not be joined within a bound. Each
      // holds its own share of the state and its own pipe end.
      std::thread(read_frames, shared_, std::move(out)).detach();
      std::thread(drain_stderr, shared_, std::move(err)).detach();
    } catch (const std::system_error&) {
      const std::exception_ptr cause = std::current_exception();
      try {
        abort();
      } catch (const WorkerClientError&) {
      }
      unavailable("worker pipe supervision could not start", cause);
    }
  }
  try {
    // A fresh value for each launch that READY must repeat, which ties the answer to this
    // handshake.
    nonce = base::random_hex(32);
    send(FrameKind::INITIALIZE, 0,
         Json(JsonObject{{"nonce", Json(nonce)},
                         {"protocol_version", Json(int{protocol::PROTOCOL_VERSION})}}));
    const Frame frame = next_frame(spec_.startup_timeout_seconds);
    if (frame.kind != FrameKind::READY || frame.request_id != 0) {
      throw WorkerClientError("worker returned an unexpected handshake frame");
    }
    const Json& payload = frame.payload;
    const Json* backends = payload.find("backend_classes");
    // A GPU worker must list the cpu backend as well: with "cuda" expected, a list of "cuda" alone
    // is refused.
    const bool requires_cpu =
        spec_.expected_backend_class == "cuda" || spec_.expected_backend_class == "metal";
    const bool identity_holds =
        payload.at("nonce").as_string_view() == nonce &&
        payload.at("worker_sha256").as_string_view() == spec_.worker_sha256 &&
        payload.at("upstream_revision").as_string_view() == spec_.upstream_revision &&
        payload.at("adapter_version").as_string_view() == spec_.adapter_version &&
        (!spec_.expected_backend_class || contains_text(backends, *spec_.expected_backend_class)) &&
        (!requires_cpu || contains_text(backends, "cpu")) &&
        (!spec_.physical_gpu_id ||
         contains_text(payload.find("operations"), "physical-device-binding-v1"));
    if (!identity_holds) throw WorkerClientError("worker identity does not match its engine pack");
    // From here on alive() can be true, so nothing counts the worker as usable before its identity
    // has been checked.
    set_ready(payload);
    return payload;
  } catch (...) {
    // Any failure of the handshake ends the process. The first error is saved and rethrown, even
    // if stopping the worker fails too.
    const std::exception_ptr failure = std::current_exception();
    try {
      abort();
    } catch (const WorkerClientError&) {
    }
    std::rethrow_exception(failure);
  }
}

Json WorkerClient::probe(std::uint64_t request_id) {
  // Cleared first, so a probe that fails also withdraws an earlier confirmation and load() refuses
  // again.
  physical_binding_probed_ = false;
  send(FrameKind::PROBE, request_id, Json::object());
  Frame frame = expect(request_id, {FrameKind::PROBE_RESULT});
  if (spec_.physical_gpu_id) {
    // These point into the frame's payload, which is why the payload is moved out only at the end.
    std::vector<const Json*> matching;
    std::vector<const Json*> bound;
    for (const Json& device : frame.payload.at("devices").as_array()) {
      if (!device.is_object()) continue;
      const Json* id = device.find("physical_resource_id");
      if (id && id->is_string() && id->as_string_view() == *spec_.physical_gpu_id) {
        matching.push_back(&device);
      }
      const Json* flag = device.find("physical_resource_bound");
      if (flag && flag->is_bool() && flag->as_bool()) bound.push_back(&device);
    }
    // Exactly one device may carry the expected id, exactly one may be flagged as bound, and both
    // must be the same entry. The id on one device and the flag on another is refused.
    if (matching.size() != 1 || bound.size() != 1 || bound.front() != matching.front()) {
      throw WorkerClientError("worker probe does not confirm its physical binding");
    }
    physical_binding_probed_ = true;
  }
  return std::move(frame.payload);
}

Json WorkerClient::inspect(std::uint64_t request_id, const Json& capsule) {
  send(FrameKind::INSPECT, request_id, Json(JsonObject{{"capsule", capsule}}));
  return std::move(expect(request_id, {FrameKind::INSPECT_RESULT}).payload);
}

// Returns once the worker acknowledges the load, passing each state to `on_state` on the calling
// thread. A bound device needs a successful probe() first.
void WorkerClient::load(std::uint64_t request_id, const std::vector<std::string>& model_files,
                        const Json& plan, const StateCallback& on_state) {
  if (spec_.physical_gpu_id && !physical_binding_probed_) {
    throw WorkerClientError("physical worker binding must be probed before model load");
  }
  base::JsonArray files;
  for (const std::string& file : model_files) files.emplace_back(file);
  send(FrameKind::LOAD, request_id,
       Json(JsonObject{{"model_files", Json(std::move(files))}, {"plan", plan}}));
  // One deadline for the whole load: with a limit of 60 seconds, a STATE frame at 50 leaves 10, so
  // progress reports cannot extend it.
  const double deadline = now_seconds() + spec_.model_load_timeout_seconds;
  for (;;) {
    const double remaining = deadline - now_seconds();
    if (remaining <= 0) throw WorkerTimedOutError("worker model load timed out");
    const Frame frame = expect(request_id, {FrameKind::STATE, FrameKind::ACK}, remaining);
    if (frame.kind == FrameKind::STATE) {
      on_state(frame.payload.at("state").as_string());
      continue;
    }
    if (frame.payload.at("operation").as_string_view() != "load") {
      throw WorkerClientError("worker acknowledged the wrong operation");
    }
    return;
  }
}

// Passes states and text on as they arrive, on the calling thread, and returns at COMPLETE. It
// does not send the cancel itself: another call to cancel() does, while this loop only measures
// how long the worker takes to stop.
GenerationResult WorkerClient::generate(std::uint64_t request_id, const Json& prompt,
                                        const Json& sampling, const StateCallback& on_state,
                                        const DeltaCallback& on_delta,
                                        const CancelRequested& cancel_requested) {
  send(FrameKind::GENERATE, request_id,
       Json(JsonObject{{"prompt", prompt}, {"sampling", sampling}}));
  GenerationResult result;
  bool have_usage = false;
  std::optional<double> cancellation_started;
  double last_progress = now_seconds();
  // Starts the grace period when it first sees the request and throws once that has run out. The
  // start is kept, so later checks do not renew it.
  const auto cancellation_check = [&] {
    if (!cancel_requested()) return false;
    if (!cancellation_started) cancellation_started = now_seconds();
    if (now_seconds() - *cancellation_started > spec_.cancellation_grace_seconds) {
      throw WorkerCancellationTimedOutError(
          "worker did not stop within the cancellation grace period");
    }
    return true;
  };
  for (;;) {
    // Asked on each turn and not only on a timeout, so a steady flow of tokens cannot put off the
    // end of the grace period.
    cancellation_check();
    Frame frame{FrameKind::PONG};
    try {
      // Short waits let a cancel be noticed within about a tenth of a second. The watchdog
      // measures from the last frame of this request, so a long generation is fine while frames
      // keep coming.
      frame = next_frame(0.1);
    } catch (const FrameWaitTimeout&) {
      if (now_seconds() - last_progress > spec_.operation_timeout_seconds) {
        throw WorkerTimedOutError("worker made no progress before the watchdog timeout");
      }
      continue;
    }
    if (frame.request_id != request_id) {
      throw WorkerClientError("worker response is bound to the wrong request");
    }
    last_progress = now_seconds();
    switch (frame.kind) {
      case FrameKind::STATE:
        on_state(frame.payload.at("state").as_string());
        continue;
      case FrameKind::TOKEN_DELTA:
        on_delta(frame.payload.as_string());
        continue;
      case FrameKind::USAGE:
        result.prompt_tokens = *frame.payload.at("prompt_tokens").to_int64();
        result.output_tokens = *frame.payload.at("output_tokens").to_int64();
        result.rendered_prompt_sha256 = frame.payload.at("rendered_prompt_sha256").as_string();
        have_usage = true;
        continue;
      case FrameKind::COMPLETE:
        // The token counts and the prompt digest come only with USAGE, so without it the result
        // would be returned with those fields never filled.
        if (!have_usage) {
          throw WorkerClientError("worker completed without rendered prompt evidence");
        }
        result.stop_reason = frame.payload.at("stop_reason").as_string();
        return result;
      case FrameKind::ERROR:
        throw WorkerRejectedError(frame.payload.at("code").as_string());
      case FrameKind::ACK:
        // A worker may acknowledge a cancel before this loop has polled the request: the check
        // is asked once more, and a pending cancel starts its grace instead of failing the turn.
        if (cancellation_started || cancellation_check()) {
          if (frame.payload.at("operation").as_string_view() != "cancel") {
            throw WorkerClientError("worker acknowledged the wrong operation");
          }
          continue;
        }
        throw WorkerClientError("worker returned an unexpected generation frame");
      default:
        throw WorkerClientError("worker returned an unexpected generation frame");
    }
  }
}

// Sends and does not wait: the acknowledgement is taken from the queue by the running generate().
// Does nothing when the worker is not alive.
void WorkerClient::cancel(std::uint64_t request_id) {
  if (!alive()) return;
  send(FrameKind::CANCEL, request_id, Json::object());
}

// Sends SIGTERM, waits the grace, then SIGKILL and waits again. Callers take turns, and a repeated
// call finds the child gone and only clears the pipe.
void WorkerClient::terminate_exact_process() {
  std::lock_guard lock(termination_mutex_);
  if (!has_process()) return;
  std::exception_ptr failure;
  bool second_wait_ran_out = false;
  try {
    if (!shared_->exited()) {
      shared_->signal_if_running(SIGTERM);
      if (!shared_->wait_exit(spec_.shutdown_grace_seconds)) {
        shared_->signal_if_running(SIGKILL);
        second_wait_ran_out = !shared_->wait_exit(spec_.shutdown_grace_seconds);
      }
    }
  } catch (const std::system_error&) {
    failure = std::current_exception();
  }
  // The last look decides: a child that is gone by now counts as ended, even if signalling it
  // failed or the second wait ran out.
  if ((failure || second_wait_ran_out || !shared_->exited()) && !shared_->exited()) {
    throw WorkerTerminationUnconfirmedError("worker process termination is unconfirmed", failure);
  }
  // The output pipes are closed by their own threads once the dead child's ends are gone, so no
  // descriptor number is ever closed under a thread still reading it.
  std::lock_guard writer(writer_mutex_);
  // Closed only after the exit: send() holds the writer lock while writing, and a write stuck on a
  // full pipe comes free once the child is dead. Locking before the kill could wait on it for
  // good.
  stdin_.reset();
}

// Waits for both threads, but no longer than the grace and without reporting a miss; a late thread
// finishes on its own with its share of the state.
void WorkerClient::join_threads() {
  std::unique_lock lock(shared_->done_mutex);
  shared_->done_changed.wait_for(lock, to_duration(spec_.shutdown_grace_seconds), [&] {
    return !shared_->reader_running && !shared_->stderr_running;
  });
}

// The handshake is withdrawn first, so alive() turns false and cancel() stops sending, and again
// at the end in case a concurrent start() stored one meanwhile. If the exit stays unconfirmed,
// this throws before the threads are waited for.
void WorkerClient::abort() {
  set_ready(std::nullopt);
  terminate_exact_process();
  join_threads();
  set_ready(std::nullopt);
}

void WorkerClient::close() {
  set_ready(std::nullopt);
  if (!has_process()) return;
  if (!shared_->exited()) {
    try {
      send(FrameKind::SHUTDOWN, 0, Json::object());
      // Frames still queued from earlier work are read and thrown away here until the
      // acknowledgement for request 0 arrives or the grace ends.
      const double deadline = now_seconds() + spec_.shutdown_grace_seconds;
      while (now_seconds() < deadline) {
        try {
          const Frame frame = next_frame(std::min(0.1, deadline - now_seconds()));
          if (frame.kind == FrameKind::ACK && frame.request_id == 0) break;
        } catch (const FrameWaitTimeout&) {
        }
      }
    } catch (const WorkerClientError&) {
    } catch (const std::system_error&) {
    }
  }
  // Needed after a polite shutdown too: an acknowledgement is not an exit. A child still running
  // now gets SIGTERM at once.
  terminate_exact_process();
  join_threads();
  set_ready(std::nullopt);
}

}  // namespace vellox::inference::worker_client
