// What the accelerator's own files and tests share: the frame constants, the native client, the
// ready-document checks, the polling lock and the hybrid batch policy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "vellox/creation/mlx_accelerator/mlx_accelerator.hpp"

namespace vellox::mlx_accelerator {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

inline constexpr std::uint8_t MAGIC[4] = {'V', 'X', 'M', 'C'};
inline constexpr std::uint16_t IPC_VERSION = 1;
inline constexpr std::uint16_t KIND_EXECUTE = 1;
inline constexpr std::uint16_t KIND_SHUTDOWN = 2;
inline constexpr std::uint16_t KIND_READY = 3;
inline constexpr std::uint16_t KIND_SUCCESS = 4;
inline constexpr std::uint16_t KIND_ERROR = 5;
inline constexpr std::uint16_t KIND_PREDICT_F32_TO_F16 = 6;
inline constexpr std::size_t HEADER_BYTES = 32;
inline constexpr std::size_t REQUEST_DESCRIPTOR_BYTES = 80;
inline constexpr std::size_t F32_F16_REQUEST_DESCRIPTOR_BYTES = 24;
inline constexpr std::size_t RESPONSE_DESCRIPTOR_BYTES = 64;
inline constexpr std::size_t MAX_BATCHES = 64;
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 67108864;
inline constexpr std::uint64_t AFFINE_POLICY_MIN_OUTPUT_BYTES = 1048576;
inline constexpr std::uint64_t F32_POLICY_MIN_OUTPUT_BYTES = 262144;
inline constexpr std::int64_t F32_F16_PREDICTOR_VERSION = 1;
inline constexpr std::uint64_t F32_F16_MAX_INPUT_BYTES = 2097152;
inline constexpr std::uint64_t METADATA_LIMIT = 65536;
inline constexpr Seconds READY_TIMEOUT{60.0};
inline constexpr Seconds EXCHANGE_TIMEOUT{300.0};
inline constexpr Seconds STOP_TIMEOUT{2.0};
inline constexpr Seconds POLL_INTERVAL{0.05};

// Carries the exception a cancel callback threw through the client's layers; not a VelloxError,
// so no handler of operational failures takes it. The public entry points rethrow `error`.
struct MlxCancellation {
  std::exception_ptr error;
};

// Calls the callback; whatever it throws becomes MlxCancellation.
void check_cancel(const Cancel& cancel);
// Throws MlxHelperCleanupError while any client's stop is unconfirmed.
void require_cleanup_confirmed();
// Takes `lock` by polling: the cancel callback before every attempt, VelloxError "native MLX
// helper exchange timed out" once the deadline has passed (the lock is then not tried again).
template <class Lock>
void acquire_until(Lock& lock, const Cancel& cancel, Clock::time_point deadline) {
  for (;;) {
    check_cancel(cancel);
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      throw errors::VelloxError("native MLX helper exchange timed out");
    }
    const auto step = std::min<Clock::duration>(
        remaining, std::chrono::duration_cast<Clock::duration>(POLL_INTERVAL));
    if (lock.try_lock_for(step)) return;
  }
}

// The clients whose stop is unconfirmed, as a copy.
std::vector<std::shared_ptr<NativeMlxComputeClient>> cleanup_pending_clients();

// Strict JSON of frame metadata; IntegrityError "native MLX helper metadata is invalid" with the
// reader's error nested.
base::Json parse_metadata(base::ByteView raw);
// IntegrityError: "native MLX helper identity is invalid", "... execution mode is invalid",
// "... CPU worker count is invalid".
const base::Json& validate_ready_document(const base::Json& ready,
                                          const std::string& requested_backend);

// Blocks SIGPIPE on the calling IO thread (a helper that went away is an EPIPE) and names it.
void prepare_io_thread();

struct Frame {
  std::uint16_t kind = 0;
  std::uint64_t request_id = 0;
  std::uint32_t count = 0;
  base::Bytes descriptors;
  base::Bytes payload;
};

// One batch of a successful response: engine 1 (CPU worker) or 2 (GPU), output bytes, seconds.
struct ExecutionSample {
  int engine = 0;
  std::uint64_t bytes = 0;
  double wall_seconds = 0.0;
};

// The hybrid batch policy of one operation family.
struct BatchPolicy {
  bool split_batches = false;
  bool warmup_complete = false;
  std::optional<double> probe_rate;
  bool finalized = true;

  static BatchPolicy initial(bool hybrid) {
    return {
        .split_batches = hybrid, .warmup_complete = false, .probe_rate = {}, .finalized = !hybrid};
  }
  // One successful exchange of this family; `f32_family` selects the prediction rules.
  void update(const std::vector<ExecutionSample>& samples, double wall_seconds, bool f32_family,
              bool hybrid);
};

// The one helper process of a client and the pipes to it. Every blocking pipe operation runs on
// a short-lived thread "vellox-mlx-io" while the caller polls for cancellation, closure and the
// deadline; close() wakes that thread through an event descriptor, so it never stays blocked.
class NativeMlxComputeClient : public std::enable_shared_from_this<NativeMlxComputeClient> {
 public:
  // Starts the helper and completes the handshake. Throws std::system_error when the program
  // cannot be started; VelloxError or IntegrityError for a failed handshake; MlxCancellation;
  // MlxHelperCleanupError. On failure the helper it started has been stopped.
  static std::shared_ptr<NativeMlxComputeClient> start(const std::filesystem::path& executable,
                                                       const std::string& backend,
                                                       const Cancel& cancel);
  // A client whose helper side is a pair of descriptors already open instead of a process of its
  // own (`from_helper` is read, `to_helper` written; a pipe, a socket or a file): the tests and
  // the fuzz targets feed it the helper's answers. The handshake and its errors are start()'s;
  // close() closes both descriptors.
  static std::shared_ptr<NativeMlxComputeClient> over_descriptors(base::UniqueFd from_helper,
                                                                  base::UniqueFd to_helper,
                                                                  const std::string& backend,
                                                                  const Cancel& cancel);
  ~NativeMlxComputeClient();
  NativeMlxComputeClient(const NativeMlxComputeClient&) = delete;
  NativeMlxComputeClient& operator=(const NativeMlxComputeClient&) = delete;

  // Stops the helper and its IO thread; idempotent. Throws MlxHelperCleanupError when either
  // cannot be proven gone (the client is then pending, and a later close retries).
  void close();

  base::Bytes reconstruct(const AffineCodesRequest& request, const std::string& metadata_dtype,
                          const Cancel& cancel);
  base::Bytes predict_f32_to_f16(base::ByteView parent_f32_le, const Cancel& cancel);
  std::optional<AcceleratorTelemetry> telemetry() const;

  // ---- the pieces below are the client's own; tests drive them directly ----
  struct IoState {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::exception_ptr error;
    bool wait_for(Seconds timeout);
  };

  // Runs `operation` on a new IO thread and waits for it (see the class comment).
  template <class T>
  T io_operation(std::function<T()> operation, const Cancel& cancel, Clock::time_point deadline);
  void assert_usable();
  void write_exact(base::ByteView raw);
  base::Bytes read_exact(std::size_t length);
  Frame read_frame(bool ready, std::uint64_t request_id = 0, std::uint32_t count = 0,
                   std::uint64_t output_bytes = 0);
  base::Bytes execute(std::uint16_t kind, const std::vector<base::Bytes>& descriptors,
                      std::size_t descriptor_size, const std::vector<base::ByteView>& payloads,
                      std::uint64_t output_bytes, const std::string& operation,
                      const Cancel& cancel);
  base::Bytes execute_locked(std::uint16_t kind, const std::vector<base::Bytes>& descriptors,
                             std::size_t descriptor_size,
                             const std::vector<base::ByteView>& payloads,
                             std::uint64_t output_bytes, const std::string& operation);

  bool split_batches() const;
  bool f32_split_batches() const;
  BatchPolicy policy(bool f32_family) const;
  std::uint64_t request_id() const { return request_id_; }
  pid_t pid() const;

  std::string adapter;
  std::string backend;
  std::map<std::string, std::int64_t> operations;
  std::int64_t cpu_workers = 0;

 private:
  explicit NativeMlxComputeClient(std::string backend);
  void launch(const std::filesystem::path& executable, const Cancel& cancel);
  // Reads and checks the ready frame over input_ and output_; closes the client on failure.
  void handshake(const Cancel& cancel);
  void wait_io_finished();

  std::atomic<bool> closed_{false};
  // The helper's side is there (a process, or the descriptors of over_descriptors), for checks
  // made without the lock.
  std::atomic<bool> attached_{false};
  std::recursive_mutex lifecycle_lock_;
  std::thread io_thread_;
  std::shared_ptr<IoState> io_state_;
  std::string requested_backend_;
  mutable std::mutex policy_mutex_;
  BatchPolicy affine_policy_;
  BatchPolicy f32_policy_;
  std::optional<AcceleratorTelemetry> last_telemetry_;
  std::timed_mutex exchange_lock_;
  std::optional<base::process::Child> process_;
  base::UniqueFd input_;   // the helper's standard output
  base::UniqueFd output_;  // the helper's standard input
  base::UniqueFd wake_;    // readable once close() has begun
  std::uint64_t request_id_ = 0;
};

template <class T>
T NativeMlxComputeClient::io_operation(std::function<T()> operation, const Cancel& cancel,
                                       Clock::time_point deadline) {
  auto state = std::make_shared<IoState>();
  auto result = std::make_shared<std::optional<T>>();
  {
    const std::lock_guard guard(lifecycle_lock_);
    assert_usable();
    if (io_thread_.joinable()) io_thread_.join();  // the previous operation has ended
    io_state_ = state;
    io_thread_ = std::thread([state, result, operation = std::move(operation)] {
      prepare_io_thread();
      std::exception_ptr error;
      try {
        *result = operation();
      } catch (...) {
        error = std::current_exception();
      }
      {
        const std::lock_guard lock(state->mutex);
        state->error = error;
        state->done = true;
      }
      state->changed.notify_all();
    });
  }
  for (;;) {
    check_cancel(cancel);
    assert_usable();
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      throw errors::VelloxError("native MLX helper exchange timed out");
    }
    if (state->wait_for(std::min<Seconds>(remaining, POLL_INTERVAL))) break;
  }
  {
    const std::lock_guard guard(lifecycle_lock_);
    if (!state->wait_for(STOP_TIMEOUT)) {
      throw errors::VelloxError("native MLX helper IO has not stopped");
    }
    if (io_state_ == state && io_thread_.joinable()) io_thread_.join();
  }
  assert_usable();
  if (state->error) std::rethrow_exception(state->error);
  return std::move(**result);
}

// The helper search: the override of VELLOX_MLX_NATIVE_HELPER (a leading "~" expanded), then the
// file beside the running executable; the first regular, executable file, links resolved.
std::optional<std::filesystem::path> find_native_helper();

}  // namespace vellox::mlx_accelerator
