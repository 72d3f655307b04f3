// The native client's life: launch, handshake, the IO thread, the exact pipe reads and writes,
// and the stop sequence that proves the helper and its IO thread gone.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/process.hpp"
#include "vellox/creation/mlx_accelerator/internal.hpp"

namespace vellox::mlx_accelerator {
namespace {

using errors::IntegrityError;
using errors::VelloxError;

// Starts the native helper, checks its first frame, moves bytes through its pipes and stops it
// again. start spawns a process and over_descriptors adopts given pipe ends; both then run the
// same handshake and return the client only if it passes. Pipe waits also watch a wake descriptor,
// which close signals so that blocked IO returns. A client whose stop could not be confirmed is
// kept alive in this process-wide registry, and no other client can be started or used until a
// later close of that one succeeds.
struct CleanupRegistry {
  std::recursive_mutex lock;
  std::vector<std::shared_ptr<NativeMlxComputeClient>> pending;
};

CleanupRegistry& registry() {
  static CleanupRegistry instance;
  return instance;
}

void mark_pending(const std::shared_ptr<NativeMlxComputeClient>& client, bool pending) {
  CleanupRegistry& r = registry();
  const std::lock_guard guard(r.lock);
  const auto at = std::find(r.pending.begin(), r.pending.end(), client);
  if (pending && at == r.pending.end()) r.pending.push_back(client);
  if (!pending && at != r.pending.end()) r.pending.erase(at);
}

// Reads errno as it stands, so it must be called straight after the failed system call.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl");
}

// Waits until `fd` is ready for `events`; false when the wake descriptor fired first.
bool wait_ready(int fd, short events, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int got = ::poll(fds, 2, -1);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    // The wake descriptor is looked at first, so a stop wins when both are ready. The event is not
    // read off here, so it stays readable and later waits return false as well.
    if (fds[1].revents != 0) return false;
    // Any event counts, also a hang-up or an error that was not asked for; the read or write that
    // follows then reports what happened.
    if (fds[0].revents != 0) return true;
  }
}

bool is_integer(const base::Json* value) { return value != nullptr && value->is_integer(); }

// to_int64 gives an optional, and an empty one equals no number, so an integer outside the 64-bit
// range is a mismatch.
bool integer_equals(const base::Json* value, std::int64_t expected) {
  return is_integer(value) && value->to_int64() == expected;
}

bool non_empty_string(const base::Json* value) {
  return value != nullptr && value->is_string() && !value->as_string_view().empty();
}

}  // namespace

// Returns a copy, so a caller can go through it and call close on each client while close itself
// removes entries from the registry.
std::vector<std::shared_ptr<NativeMlxComputeClient>> cleanup_pending_clients() {
  CleanupRegistry& r = registry();
  const std::lock_guard guard(r.lock);
  return r.pending;
}

// Whatever the hook throws is carried inside MlxCancellation, so a cancellation can be told apart
// from a failure of the helper.
void check_cancel(const Cancel& cancel) {
  if (!cancel) return;
  try {
    cancel();
  } catch (...) {
    throw MlxCancellation{std::current_exception()};
  }
}

void require_cleanup_confirmed() {
  CleanupRegistry& r = registry();
  const std::lock_guard guard(r.lock);
  if (!r.pending.empty()) throw MlxHelperCleanupError();
}

base::Json parse_metadata(base::ByteView raw) {
  try {
    return base::parse_json(base::as_chars(raw));
  } catch (...) {
    std::throw_with_nested(IntegrityError("native MLX helper metadata is invalid"));
  }
}

const base::Json& validate_ready_document(const base::Json& ready,
                                          const std::string& requested_backend) {
  static const char* const keys[] = {"format",      "version",           "adapter",
                                     "backend",     "execution_mode",    "cpu_workers",
                                     "max_batches", "max_payload_bytes", "operations"};
  auto identity = [](bool ok) {
    if (!ok) throw IntegrityError("native MLX helper identity is invalid");
  };
  // The object must have as many members as keys, and the loop below finds each key, so an extra
  // member is refused too. After the loop the pointers from find are not null and can be used
  // directly.
  identity(ready.is_object() && ready.size() == std::size(keys));
  for (const char* key : keys) identity(ready.find(key) != nullptr);
  const base::Json* format = ready.find("format");
  identity(format->is_string() && format->as_string_view() == "vellox-mlx-compute-helper-ready");
  identity(integer_equals(ready.find("version"), IPC_VERSION));
  identity(non_empty_string(ready.find("adapter")));
  identity(non_empty_string(ready.find("backend")));
  const base::Json* mode = ready.find("execution_mode");
  identity(mode->is_string() && mode->as_string_view() == requested_backend);
  identity(integer_equals(ready.find("max_batches"), MAX_BATCHES));
  identity(integer_equals(ready.find("max_payload_bytes"), MAX_PAYLOAD_BYTES));
  const base::Json* operations = ready.find("operations");
  identity(operations->is_object() && operations->size() == 2);
  for (const base::JsonMember& member : operations->as_object()) {
    identity(member.value.is_integer());
  }
  identity(integer_equals(operations->find("mlx-affine-reconstruct"), 1) &&
           integer_equals(operations->find("f32-to-f16-predict"), F32_F16_PREDICTOR_VERSION));
  // Either both sides say "cpu" or neither does: a "hybrid" request answered by the backend "cpu"
  // is refused, and so is a "cpu" request answered by another backend.
  const bool reports_cpu = ready.find("backend")->as_string_view() == "cpu";
  if (reports_cpu != (requested_backend == "cpu")) {
    throw IntegrityError("native MLX helper execution mode is invalid");
  }
  const base::Json* workers = ready.find("cpu_workers");
  const std::optional<std::int64_t> count =
      is_integer(workers) ? workers->to_int64() : std::nullopt;
  if (!count || *count < 1 || *count > 64) {
    throw IntegrityError("native MLX helper CPU worker count is invalid");
  }
  return ready;
}

bool NativeMlxComputeClient::IoState::wait_for(Seconds timeout) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [this] { return done; });
}

// Must run on the IO thread itself, because the signal mask belongs to the calling thread. With
// SIGPIPE blocked, a write to a helper that is gone fails with EPIPE instead of killing the
// process.
void prepare_io_thread() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  base::process::name_current_thread("vellox-mlx-io");
}

NativeMlxComputeClient::NativeMlxComputeClient(std::string backend)
    : requested_backend_(std::move(backend)),
      affine_policy_(BatchPolicy::initial(requested_backend_ == "hybrid")),
      f32_policy_(BatchPolicy::initial(requested_backend_ == "hybrid")) {}

std::shared_ptr<NativeMlxComputeClient> NativeMlxComputeClient::start(
    const std::filesystem::path& executable, const std::string& backend, const Cancel& cancel) {
  require_cleanup_confirmed();
  check_cancel(cancel);
  // Owned by a shared_ptr before launch runs, because close uses weak_from_this to enter the
  // client in the registry if the stop fails.
  std::shared_ptr<NativeMlxComputeClient> client(new NativeMlxComputeClient(backend));
  client->launch(executable, cancel);
  return client;
}

std::shared_ptr<NativeMlxComputeClient> NativeMlxComputeClient::over_descriptors(
    base::UniqueFd from_helper, base::UniqueFd to_helper, const std::string& backend,
    const Cancel& cancel) {
  require_cleanup_confirmed();
  check_cancel(cancel);
  std::shared_ptr<NativeMlxComputeClient> client(new NativeMlxComputeClient(backend));
  client->wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!client->wake_) throw_errno("eventfd");
  {
    const std::lock_guard guard(client->lifecycle_lock_);
    client->input_ = std::move(from_helper);
    client->output_ = std::move(to_helper);
    client->attached_ = true;
  }
  client->handshake(cancel);
  return client;
}

void NativeMlxComputeClient::launch(const std::filesystem::path& executable, const Cancel& cancel) {
  // Made before the helper is spawned, so a failure here leaves no process behind.
  wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw_errno("eventfd");
  base::process::SpawnOptions spawn{.argv = {executable.string()},
                                    .environment = base::process::current_environment(),
                                    .stdin_spec = {.kind = base::process::Stream::Pipe},
                                    .stdout_spec = {.kind = base::process::Stream::Pipe},
                                    .stderr_spec = {.kind = base::process::Stream::Null}};
  if (requested_backend_ == "cpu") spawn.argv.push_back("--cpu-only");
  if (requested_backend_ == "gpu") spawn.argv.push_back("--gpu-only");
  {
    const std::lock_guard guard(lifecycle_lock_);
    process_.emplace(base::process::Child::spawn(spawn));
    attached_ = true;
  }
  try {
    if (!process_->stdin_pipe() || !process_->stdout_pipe()) {
      throw VelloxError("native MLX helper pipes are unavailable");
    }
    input_ = std::move(process_->stdout_pipe());
    output_ = std::move(process_->stdin_pipe());
  } catch (...) {
    close();  // a failed stop replaces the error with MlxHelperCleanupError
    throw;
  }
  handshake(cancel);
}

void NativeMlxComputeClient::handshake(const Cancel& cancel) {
  try {
    // wait_ready only says that some transfer is possible. On a blocking descriptor a write larger
    // than the room in the pipe would hang, out of reach of the wake descriptor.
    set_nonblocking(input_.get());
    set_nonblocking(output_.get());
    request_id_ = 0;
    const Frame ready = io_operation<Frame>(
        [this] { return read_frame(true); }, cancel,
        Clock::now() + std::chrono::duration_cast<Clock::duration>(READY_TIMEOUT));
    if (ready.kind != KIND_READY || ready.request_id != 0 || ready.count != 0 ||
        !ready.descriptors.empty() || ready.payload.size() > METADATA_LIMIT) {
      throw IntegrityError("native MLX helper handshake is invalid");
    }
    const base::Json document = parse_metadata(ready.payload);
    // The optional integers below are dereferenced without a test, which relies on this check
    // having passed.
    validate_ready_document(document, requested_backend_);
    adapter = document.at("adapter").as_string();
    backend = document.at("backend").as_string();
    for (const base::JsonMember& member : document.at("operations").as_object()) {
      operations[std::string(member.key)] = *member.value.to_int64();
    }
    cpu_workers = *document.at("cpu_workers").to_int64();
  } catch (...) {
    close();  // a failed stop replaces the error with MlxHelperCleanupError
    throw;
  }
}

// The thread has to be joined here, since destroying a joinable std::thread calls std::terminate.
// The wake event comes first so that a wait on the pipes ends.
NativeMlxComputeClient::~NativeMlxComputeClient() {
  closed_ = true;
  if (wake_) {
    base::process::signal_event(wake_.get());
  }
  if (io_thread_.joinable()) io_thread_.join();
  // A helper still running is killed and reaped by the child handle.
}

// The wake event is sent before the lock is taken, so blocked IO is released even while another
// call holds the lock. After a success a second call returns early; after a failure attached_ is
// still true, so the stop can be tried again.
void NativeMlxComputeClient::close() {
  closed_ = true;
  if (wake_) {
    base::process::signal_event(wake_.get());
  }
  const std::lock_guard guard(lifecycle_lock_);
  if (!attached_) return;
  try {
    if (process_ && !process_->poll()) {
      process_->send_signal(SIGTERM);
      const auto stop = std::chrono::duration_cast<std::chrono::milliseconds>(STOP_TIMEOUT);
      if (!process_->wait_for(stop)) {
        process_->send_signal(SIGKILL);
        if (!process_->wait_for(stop)) throw VelloxError("native MLX helper has not exited");
      }
    }
    // A thread cannot join itself, so a close that runs on the IO thread skips this step.
    if (io_thread_.joinable() && io_thread_.get_id() != std::this_thread::get_id()) {
      // join has no time limit, so the bounded wait comes first and turns a stuck thread into an
      // error.
      if (io_state_ && !io_state_->wait_for(STOP_TIMEOUT)) {
        throw VelloxError("native MLX helper IO has not stopped");
      }
      io_thread_.join();
    }
    // Closed after the join, because the IO thread uses these descriptors and a closed number can
    // be given to another file.
    if (output_) output_.close();
    if (input_) input_.close();
    process_.reset();
    attached_ = false;
  } catch (const std::exception&) {
    std::shared_ptr<NativeMlxComputeClient> self = weak_from_this().lock();
    if (self) mark_pending(self, true);
    std::throw_with_nested(MlxHelperCleanupError());
  }
  if (std::shared_ptr<NativeMlxComputeClient> self = weak_from_this().lock()) {
    mark_pending(self, false);
  }
}

void NativeMlxComputeClient::assert_usable() {
  require_cleanup_confirmed();
  if (closed_ || !attached_) throw VelloxError("native MLX helper is closed");
}

// The state is copied under the lock and waited for without it, so close can take the lock
// meanwhile. 1e9 seconds is about 31 years, in effect no limit.
void NativeMlxComputeClient::wait_io_finished() {
  std::shared_ptr<IoState> state;
  {
    const std::lock_guard guard(lifecycle_lock_);
    state = io_state_;
  }
  if (state) state->wait_for(Seconds(1e9));
}

void NativeMlxComputeClient::write_exact(base::ByteView raw) {
  while (!raw.empty()) {
    if (!wait_ready(output_.get(), POLLOUT, wake_.get())) {
      throw VelloxError("native MLX helper is closed");
    }
    const std::optional<std::size_t> put =
        base::process::write_pipe(output_.get(), raw, "write to the native MLX helper");
    if (!put) continue;  // nothing taken yet: poll again
    // Zero would repeat the loop without progress, and a count above the size would overrun the
    // subspan below.
    if (*put == 0 || *put > raw.size()) throw VelloxError("native MLX helper pipe write failed");
    raw = raw.subspan(*put);
  }
}

base::Bytes NativeMlxComputeClient::read_exact(std::size_t length) {
  base::Bytes out(length);
  std::size_t held = 0;
  while (held < length) {
    if (!wait_ready(input_.get(), POLLIN, wake_.get())) {
      throw VelloxError("native MLX helper is closed");
    }
    const std::optional<std::size_t> got = base::process::read_pipe(
        input_.get(), std::span(out).subspan(held), "read from the native MLX helper");
    if (!got) continue;  // nothing there yet: poll again
    // A read of zero bytes is the end of the pipe: with 5 of 8 bytes held, the rest can no longer
    // come.
    if (*got == 0) throw VelloxError("native MLX helper response is truncated");
    held += *got;
  }
  return out;
}

// A client made by over_descriptors has no process, so it reports -1, as does one already stopped.
pid_t NativeMlxComputeClient::pid() const { return process_ ? process_->pid() : -1; }

}  // namespace vellox::mlx_accelerator
