// The client of one certified inference engine worker process: its launch description, the
// process with its three pipes, a reader thread that turns the worker's output into checked
// frames in a bounded queue, a drain thread that keeps the tail of its standard error, the
// identity handshake, probe, inspect, model load, streamed generation, cancellation and an exact
// termination that only ever signals this client's own child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/inference/protocol.hpp"

namespace vellox::inference::worker_client {

inline constexpr std::size_t MAX_STDERR_BYTES = 65536;
inline constexpr std::size_t MAX_PENDING_FRAMES = 256;

// ---- Errors ---------------------------------------------------------------------------------

class WorkerClientError : public std::runtime_error {
 public:
  explicit WorkerClientError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};
class WorkerUnavailableError : public WorkerClientError {
 public:
  using WorkerClientError::WorkerClientError;
};
class WorkerCrashedError : public WorkerClientError {
 public:
  using WorkerClientError::WorkerClientError;
};
class WorkerTimedOutError : public WorkerClientError {
 public:
  using WorkerClientError::WorkerClientError;
};
class WorkerCancellationTimedOutError : public WorkerTimedOutError {
 public:
  using WorkerTimedOutError::WorkerTimedOutError;
};
class WorkerTerminationUnconfirmedError : public WorkerClientError {
 public:
  using WorkerClientError::WorkerClientError;
};
// The worker answered with an ERROR frame; the message never carries the worker's code.
class WorkerRejectedError : public WorkerClientError {
 public:
  explicit WorkerRejectedError(std::string code)
      : WorkerClientError("worker rejected the private inference operation"),
        code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};
// No item arrived in time and neither a reader failure nor the worker's exit explains it. Not a
// WorkerClientError: callers wait on, time out or pass it on as their operation needs.
class FrameWaitTimeout : public std::runtime_error {
 public:
  FrameWaitTimeout() : std::runtime_error("no worker frame arrived in time") {}
};

// ---- Launch description ---------------------------------------------------------------------

struct WorkerSpec {
  std::vector<std::string> command;
  std::string worker_sha256;
  std::string engine_pack_sha256;
  std::string upstream_revision;
  std::string adapter_version;
  std::map<std::string, std::string> environment;
  std::optional<std::string> expected_backend_class = std::nullopt;
  std::optional<std::filesystem::path> cwd = std::nullopt;
  double startup_timeout_seconds = 5.0;
  double operation_timeout_seconds = 30.0;
  double cancellation_grace_seconds = 1.0;
  double shutdown_grace_seconds = 1.0;
  std::optional<std::string> physical_gpu_id = std::nullopt;
  double model_load_timeout_seconds = 180.0;

  // Every rule of a launchable spec, the executable's fresh digest included; throws
  // WorkerUnavailableError.
  void validate() const;
  // validate(), keeping the descriptor through which the executable was hashed (opened without
  // following a link), so that the launch runs exactly the bytes that were verified.
  base::UniqueFd open_verified() const;
};

struct GenerationResult {
  std::int64_t prompt_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string stop_reason;
  std::string rendered_prompt_sha256;
};

using StateCallback = std::function<void(const std::string&)>;
using DeltaCallback = std::function<void(const std::string&)>;
using CancelRequested = std::function<bool()>;

class WorkerClient {
 public:
  // Validates the spec (WorkerUnavailableError); launches nothing.
  explicit WorkerClient(WorkerSpec spec);
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;
  // A worker still running is aborted; its exit is waited for within the shutdown grace.
  ~WorkerClient();

  const WorkerSpec& spec() const noexcept { return spec_; }

  // Launches the worker once and completes the identity handshake; the accepted READY payload.
  base::Json start();
  // The accepted READY payload; WorkerUnavailableError before the handshake or after teardown.
  base::Json ready() const;
  bool alive();
  bool process_exit_confirmed();
  std::optional<pid_t> pid() const;
  // The kept tail of the worker's standard error.
  std::string diagnostics() const;

  base::Json probe(std::uint64_t request_id);
  base::Json inspect(std::uint64_t request_id, const base::Json& capsule);
  void load(std::uint64_t request_id, const std::vector<std::string>& model_files,
            const base::Json& plan, const StateCallback& on_state);
  GenerationResult generate(std::uint64_t request_id, const base::Json& prompt,
                            const base::Json& sampling, const StateCallback& on_state,
                            const DeltaCallback& on_delta, const CancelRequested& cancel_requested);
  // From another thread while generate runs; sends nothing once the worker is not alive.
  void cancel(std::uint64_t request_id);

  // Orderly: SHUTDOWN, a short wait for its ACK, then exact termination and the threads joined.
  void close();
  // Immediate: exact termination and the threads joined; sends nothing.
  void abort();

  struct Shared;  // what the pipe threads share with the client

 private:
  void send(protocol::FrameKind kind, std::uint64_t request_id, base::Json payload);
  protocol::Frame next_frame(double timeout_seconds);
  protocol::Frame expect(std::uint64_t request_id,
                         std::initializer_list<protocol::FrameKind> allowed,
                         std::optional<double> timeout_seconds = std::nullopt);
  void terminate_exact_process();
  void join_threads();
  bool has_process() const;
  void set_ready(std::optional<base::Json> value);

  WorkerSpec spec_;
  std::shared_ptr<Shared> shared_;
  std::mutex writer_mutex_;
  std::mutex state_mutex_;
  std::mutex termination_mutex_;
  mutable std::mutex ready_mutex_;
  std::optional<base::Json> ready_;
  base::UniqueFd stdin_;  // guarded by writer_mutex_
  std::uint64_t parent_sequence_ = 0;
  std::atomic<bool> physical_binding_probed_ = false;
  std::atomic<bool> launched_ = false;
};

}  // namespace vellox::inference::worker_client
