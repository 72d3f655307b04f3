// The local inference supervisor: it admits text jobs idempotently into a bounded queue, runs
// them one at a time on its own thread on one certified worker at a time (with one CPU retry
// when an accelerator runs out of memory), persists every state change in the job store, keeps a
// short live event log per job for streaming readers, writes a private run receipt for every
// finished job, and cancels and shuts down within fixed limits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/inference/common_native.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/database.hpp"
#include "vellox/inference/planning.hpp"
#include "vellox/inference/worker_client.hpp"

namespace vellox::inference::supervisor {

inline constexpr std::size_t MAX_QUEUED_JOBS = 4;
inline constexpr std::size_t MAX_TRACKED_EVENT_JOBS = 128;
inline constexpr std::size_t MAX_LIVE_EVENTS_PER_JOB = 512;
inline constexpr double EVENT_HEARTBEAT_SECONDS = 15.0;
// Running output is kept in memory and written to the store at most this often (or once this
// much is waiting), and always before the job's terminal commit.
inline constexpr double OUTPUT_PERSIST_SECONDS = 0.25;
inline constexpr std::size_t OUTPUT_PERSIST_BYTES = 4096;

class InferenceSupervisorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class InferenceRuntimeUnavailableError : public InferenceSupervisorError {
 public:
  using InferenceSupervisorError::InferenceSupervisorError;
};
class InferenceTaskUnavailableError : public InferenceRuntimeUnavailableError {
 public:
  using InferenceRuntimeUnavailableError::InferenceRuntimeUnavailableError;
};
class InferenceModelUnavailableError : public InferenceSupervisorError {
 public:
  using InferenceSupervisorError::InferenceSupervisorError;
};
class InferenceQueueFullError : public InferenceSupervisorError {
 public:
  using InferenceSupervisorError::InferenceSupervisorError;
};

// Capsule id -> registration, in registration order.
using CapsuleMap = std::vector<std::pair<std::string, capsules::RegisteredTextCapsule>>;
using WorkerFactory = std::function<std::unique_ptr<worker_client::WorkerClient>()>;
using CapsuleDiscovery = std::function<CapsuleMap()>;
// The resolver's late admission check: registration, plan, probe, worker facts, request; it
// admits only by returning true.
using AdmissionCheck =
    std::function<bool(const capsules::RegisteredTextCapsule&, const base::Json&, const base::Json&,
                       const base::Json&, const contracts::CreateLocalInferenceRequestV1&)>;

struct ResolvedTaskInference {
  contracts::CreateLocalInferenceRequestV1 request;
  AdmissionCheck admission_check = {};
  std::optional<planning::AutoExecutionPlanV0> approved_plan = std::nullopt;
  // Set when the task runs on the shared network; then neither of the two above is.
  std::optional<common_native::NativeInferencePreparation> native = std::nullopt;
};
using AutomaticResolver = std::function<ResolvedTaskInference(
    const contracts::CreateTaskInferenceRequestV1&, const CapsuleMap&)>;

// The shared-network resolver: it resolves tasks and also answers what the network path offers.
class NativeTaskResolver {
 public:
  virtual ~NativeTaskResolver() = default;
  virtual ResolvedTaskInference operator()(const contracts::CreateTaskInferenceRequestV1& task,
                                           const CapsuleMap& registrations) = 0;
  virtual bool ready() = 0;
  virtual base::Json models() = 0;           // model entries
  virtual base::Json available_tasks() = 0;  // {"family", "language"} entries
};

struct SupervisorOptions {
  database::InferenceDatabase database;
  CapsuleMap capsules = {};
  WorkerFactory worker_factory = {};  // empty: no certified worker
  CapsuleDiscovery capsule_discovery = {};
  AutomaticResolver automatic_resolver = {};
  // The network configuration: tasks resolved by the network resolver (which then also stands as
  // the automatic resolver) and run through the agent. Never with a worker factory.
  std::shared_ptr<NativeTaskResolver> native_resolver = {};
  std::shared_ptr<common_native::NativeAgent> native_client = {};
};

class VelloxRuntimeSupervisor;

// A blocking pull stream of one job's events: first a snapshot, then the live events after it,
// with heartbeats while nothing happens; it ends after the job's terminal event.
class EventStream {
 public:
  // The next event, waiting as long as needed; nullopt once the stream has ended.
  std::optional<base::Json> next();

 private:
  friend class VelloxRuntimeSupervisor;
  EventStream(VelloxRuntimeSupervisor& owner, std::string job_id, std::int64_t after)
      : owner_(&owner), job_id_(std::move(job_id)), after_(after) {}
  VelloxRuntimeSupervisor* owner_;
  std::string job_id_;
  std::int64_t after_;
  std::int64_t cursor_ = 0;
  bool started_ = false;
  bool ended_ = false;
  std::deque<base::Json> ready_;
};

class VelloxRuntimeSupervisor {
 public:
  // Validates every registration; touches neither the store nor any process.
  explicit VelloxRuntimeSupervisor(SupervisorOptions options);
  VelloxRuntimeSupervisor(const VelloxRuntimeSupervisor&) = delete;
  VelloxRuntimeSupervisor& operator=(const VelloxRuntimeSupervisor&) = delete;
  ~VelloxRuntimeSupervisor();

  const database::InferenceDatabase& database() const noexcept { return database_; }

  // Prepares the store, settles jobs an earlier run left running and starts the supervisor
  // thread; once only, and refused after close.
  void start();
  base::Json status();
  base::Json public_models();
  void replace_capsules(CapsuleMap capsules);
  base::Json submit(const contracts::CreateInferenceRequestV1& request,
                    const base::Json& idempotency_key, AdmissionCheck admission_check = {});
  base::Json public_snapshot(const std::string& job_id);
  base::Json cancel(const std::string& job_id);
  EventStream subscribe(const std::string& job_id, std::int64_t after = 0);
  void stop_admission();
  void close(double timeout_seconds = 5.0);

 private:
  friend class EventStream;
  struct PendingTask {
    contracts::CreateLocalInferenceRequestV1 request;
    std::optional<capsules::RegisteredTextCapsule> registration;  // none for a network job
    AdmissionCheck admission_check;
    std::optional<planning::AutoExecutionPlanV0> approved_plan;
    std::optional<common_native::NativeInferencePreparation> native = std::nullopt;
  };
  // The running job's output and cancel flag, kept in memory beside the store.
  struct LiveOutput {
    std::mutex mutex;
    std::string job_id;
    std::string pending;         // accepted, not yet in the store
    std::size_t characters = 0;  // code points accepted in all
    double last_persist = 0;
    bool generating = false;
    std::atomic<bool> cancel_requested = false;
  };
  struct Execution;

  CapsuleMap validated_copy(const CapsuleMap& capsules) const;
  std::shared_ptr<const CapsuleMap> current_capsules() const;
  void refresh_capsules();
  std::optional<base::Json> replayed_submission(const std::string& key, const std::string& digest,
                                                const std::optional<std::string>& model_id);
  std::shared_ptr<PendingTask> pending_task(const std::string& job_id) const;
  void emit(const std::string& job_id, const std::string& type, base::Json data);
  void run();
  void execute(const std::string& job_id);
  void execute_local(const std::string& job_id, const PendingTask& task, Execution& run);
  void execute_native(const std::string& job_id, const PendingTask& task, Execution& run);
  void native_token(Execution& run, const std::string& text);
  static void request_native_cancellation(
      const std::shared_ptr<common_native::NativeInferenceStream>& stream);
  void check_selection(const PendingTask& task, const base::Json& plan, const base::Json& probe,
                       const base::Json& facts);
  std::shared_ptr<worker_client::WorkerClient> ensure_worker();
  bool discard_worker();
  bool retire_worker(bool graceful);
  void worker_state(const std::string& job_id, const std::string& state);
  void transition(const std::string& job_id, const std::string& state);
  void on_delta(Execution& run, const std::string& delta);
  void persist_output(LiveOutput& live);
  void finalize_failure_or_cancel(const std::string& job_id, const PendingTask& task,
                                  Execution& run);
  void finalize_failure(const std::string& job_id, const PendingTask& task, Execution& run,
                        const std::string& public_error, bool cancelled_if_requested = true);
  void finalize(const std::string& job_id, const PendingTask& task, Execution& run,
                const std::string& state, const std::optional<std::string>& public_error,
                const std::string& stop_reason);
  std::pair<std::filesystem::path, std::string> write_private_receipt(const std::string& job_id,
                                                                      const base::Json& receipt);
  base::Json prompt_envelope(const PendingTask& task, const base::Json& plan) const;

  database::InferenceDatabase database_;
  std::shared_ptr<const CapsuleMap> capsules_;
  mutable std::mutex capsules_mutex_;
  CapsuleDiscovery capsule_discovery_;
  AutomaticResolver automatic_resolver_;
  std::shared_ptr<NativeTaskResolver> native_resolver_;
  std::shared_ptr<common_native::NativeAgent> native_client_;
  // The open stream of the running network job; under the condition.
  std::shared_ptr<common_native::NativeInferenceStream> native_stream_;
  std::recursive_mutex catalog_mutex_;
  WorkerFactory worker_factory_;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::optional<std::string>> queue_;  // nullopt: the stop sentinel

  mutable std::mutex tasks_mutex_;
  std::map<std::string, std::shared_ptr<PendingTask>> tasks_;

  // The condition: the innermost lock, guarding the event log, admission and the active job.
  std::recursive_mutex condition_mutex_;
  std::condition_variable_any condition_;
  std::map<std::string, std::deque<base::Json>> events_;
  std::map<std::string, std::int64_t> event_sequence_;
  std::deque<std::string> event_job_order_;
  std::optional<std::string> active_job_id_;
  bool accepting_ = true;
  bool faulted_ = false;
  std::shared_ptr<LiveOutput> live_;

  std::mutex submit_mutex_;
  std::mutex lifecycle_mutex_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  bool thread_started_ = false;
  std::mutex thread_done_mutex_;
  std::condition_variable thread_done_changed_;
  bool thread_done_ = false;

  std::recursive_mutex worker_lifecycle_mutex_;
  std::shared_ptr<worker_client::WorkerClient> worker_;  // read under the condition too
  bool worker_retiring_ = false;
  base::Json worker_identity_ = base::Json::object();
  std::atomic<bool> closed_ = false;
};

// The job's worker request id: the last 16 hexadecimal digits of its id, 1 when they are zero.
std::uint64_t worker_request_id(const std::string& job_id);

}  // namespace vellox::inference::supervisor
