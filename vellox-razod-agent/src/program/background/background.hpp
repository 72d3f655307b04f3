// The background origin agent: the download engine of one product runtime. It owns the download
// state machine behind a mutex it shares with one worker thread, "vellox-razod-transfer", which
// carries out downloads one at a time: resolution, transfer from peers or from the origin, then
// completion. The control API calls its download operations from its own threads; cancellation and
// shutdown reach running work only through the registry of active operations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/documents/transport_publication/transport_publication.hpp"
#include "vellox-razod-agent/src/program/background/adaptive_types.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"
#include "vellox-razod-agent/src/runtime/ipc/ipc_agent.hpp"
#include "vellox-razod-agent/src/stores/contribution_store/contribution_store.hpp"
#include "vellox-razod-agent/src/stores/runtime_resolution/runtime_resolution.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"
#include "vellox-razod-agent/src/transfer/discovery/source_graph.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"
#include "vellox-razod-agent/src/transfer/scheduler/scheduler.hpp"

namespace vellox_razod_agent::source {
class Source;
}
namespace vellox_razod_agent::model_store {
class ModelMaterializer;
}
namespace vellox_razod_agent::staging {
class StagingStore;
}
namespace vellox_razod_agent::peer_ticket {
class PeerTicketKeyring;
}

namespace vellox_razod_agent::common_compute_resources {
class CommonComputeResourceOwner;
namespace core_background {
class NativeResolutionJobMemory;
class NativePublicTransportMemory;
}  // namespace core_background
namespace core_transport {
class NativeCoreTransportCustody;
}
}  // namespace vellox_razod_agent::common_compute_resources

namespace vellox_razod_agent::background {

using state::AgentError;
using state::AgentFailure;

// ---- Locks with a poisoned mark ----------------------------------------------------------------

// A value behind a mutex that carries a poisoned mark: an unexpected exception (anything but an
// AgentFailure) escaping a locked section sets it, and from then on every lock fails with
// StateCorrupt. The mark is never cleared.
template <class T>
class Poisonable {
 public:
  template <class... A>
  explicit Poisonable(A&&... args) : value_(std::forward<A>(args)...) {}

  // Runs `fn` with the value under the lock. Throws AgentFailure(StateCorrupt) when poisoned.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::unique_lock lock(mutex_);
    if (poisoned_) state::fail(AgentError::StateCorrupt);
    try {
      return fn(value_);
    } catch (const AgentFailure&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

using SharedAgent = std::shared_ptr<Poisonable<state::Agent>>;

// ---- The services the worker uses --------------------------------------------------------------

// Where resolutions come from (the coordination server). Shareable between threads.
using ResolutionSource = runtime_resolution::ResolutionSource;

// The node's standing in the network's contribution accounting. A node that is "origin_backed"
// takes only seed sources.
enum class ContributionLevel : std::uint8_t { Welcome, Healthy, Low, OriginBacked };

struct ContributionSnapshot {
  ContributionLevel level = ContributionLevel::Welcome;
};

// Contribution credit of the node.
class ContributionController {
 public:
  virtual ~ContributionController() = default;
  virtual void settle_completed_download_from_record(const state::DownloadRecord& record) = 0;
  // The standing at `now` (seconds since 1970); throws when it cannot be told.
  virtual ContributionSnapshot snapshot(std::uint64_t now) = 0;
  // The whole contribution document now; none when there is no document to show.
  virtual std::optional<base::Json> snapshot_document() { return std::nullopt; }
};

// The node's contribution ledger as the worker reads it: the ledger's level, and its errors
// thrown as ContributionFailure.
class LedgerContributionController final : public ContributionController {
 public:
  explicit LedgerContributionController(
      std::shared_ptr<contribution_store::ContributionController> ledger);
  void settle_completed_download_from_record(const state::DownloadRecord& record) override;
  ContributionSnapshot snapshot(std::uint64_t now) override;
  std::optional<base::Json> snapshot_document() override;

 private:
  std::shared_ptr<contribution_store::ContributionController> ledger_;
};

// ---- Active operations -------------------------------------------------------------------------

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();

enum class OperationKind : std::uint8_t {
  Resolution,
  OriginTransfer,
  Batch,
  Publication,
  Materialization,
};

// The requests in flight of one batch: request id to the source serving it.
using RequestMap = Poisonable<std::map<std::string, std::shared_ptr<source::Source>, std::less<>>>;

struct ActiveOperation {
  OperationKind kind = OperationKind::Publication;
  CancelFlag cancelled;
  // What the operation is called ("<download id>:public", "<download id>:restore"); the registry
  // stays keyed by the download id. Empty for the other operations.
  std::string operation_id;
  std::shared_ptr<ResolutionSource> resolution;             // Resolution
  std::string transfer_id;                                  // OriginTransfer
  std::shared_ptr<origin_transfer::OriginAdapter> adapter;  // OriginTransfer
  std::shared_ptr<RequestMap> requests;                     // Batch
};

// At most one entry per download.
using Registry = Poisonable<std::map<std::string, ActiveOperation, std::less<>>>;
using SharedRegistry = std::shared_ptr<Registry>;

// Sets the entry's flag and asks its resolution source, adapter or sources to cancel; `close`
// also closes adapters and sources (shutdown).
void signal_operation(const ActiveOperation& operation, bool close);

// A registration that removes its own entry (same kind, same flag) when it ends.
class OperationGuard {
 public:
  OperationGuard(SharedRegistry registry, std::string download_id, ActiveOperation operation);
  OperationGuard(OperationGuard&& other) noexcept;
  OperationGuard& operator=(OperationGuard&&) = delete;
  ~OperationGuard();
  const CancelFlag& flag() const noexcept { return operation_.cancelled; }
  const ActiveOperation& operation() const noexcept { return operation_; }
  // Removes the entry now; later calls do nothing. A poisoned registry is StateCorrupt.
  void release();

 private:
  SharedRegistry registry_;
  std::string download_id_;
  ActiveOperation operation_;
  bool active_ = false;
};

// Register an entry under a new flag. StateCorrupt for a poisoned registry; an existing entry for
// the download is InvalidTransition for a resolution and StateConflict otherwise.
struct ActiveResolutionGuard {
  static OperationGuard register_(const SharedRegistry& registry, std::string_view download_id,
                                  std::shared_ptr<ResolutionSource> source);
};
struct ActiveTransferGuard {
  static OperationGuard register_(const SharedRegistry& registry, std::string_view download_id,
                                  std::shared_ptr<origin_transfer::OriginAdapter> adapter,
                                  std::string_view transfer_id);
};
namespace native_public {
// The operation of the ordinary restore, and of the restore after a custody-bound transfer.
inline constexpr std::string_view PUBLIC_OPERATION = ":public";
inline constexpr std::string_view RESTORE_OPERATION = ":restore";
// The "<download id><suffix>" operation of a restore or a batch: a Batch entry with an empty
// request map, or one holding a first request.
struct Operation {
  static OperationGuard register_(
      const SharedRegistry& registry, std::string_view download_id,
      std::string_view suffix = PUBLIC_OPERATION,
      std::optional<std::pair<std::string, std::shared_ptr<source::Source>>> first = std::nullopt);
};
}  // namespace native_public
// A Batch entry over the caller's request map.
OperationGuard register_batch(const SharedRegistry& registry, std::string_view download_id,
                              std::shared_ptr<RequestMap> requests);
// Publication and Materialization entries: the flag alone.
OperationGuard register_flag_operation(const SharedRegistry& registry, std::string_view download_id,
                                       OperationKind kind);

// ---- Worker channel ----------------------------------------------------------------------------

struct WorkerMessage {
  enum class Kind : std::uint8_t { Download, Stop };
  Kind kind = Kind::Stop;
  std::string download_id;
};

// Messages in send order; the receiver blocks until one comes or every sender is gone.
class WorkerChannel {
 public:
  explicit WorkerChannel(std::optional<std::size_t> capacity = std::nullopt)
      : capacity_(capacity) {}
  // Handed back when the receiver is gone or (bounded) a message already waits.
  std::optional<WorkerMessage> send(WorkerMessage message);
  // Nothing once every sender is gone and the queue is empty.
  std::optional<WorkerMessage> receive();
  void add_sender();
  void drop_sender();
  void drop_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WorkerMessage> queue_;
  std::optional<std::size_t> capacity_;
  std::size_t senders_ = 0;
  bool receiver_ = true;
};

// The sending end: unbounded, or one waiting message at most.
class WorkerSender {
 public:
  explicit WorkerSender(std::shared_ptr<WorkerChannel> channel);
  WorkerSender(const WorkerSender&) = delete;
  WorkerSender& operator=(const WorkerSender&) = delete;
  ~WorkerSender();
  // Nothing on success; the message back when the worker is gone or the channel full.
  std::optional<WorkerMessage> send(WorkerMessage message);

 private:
  std::shared_ptr<WorkerChannel> channel_;
};

// ---- Staging -----------------------------------------------------------------------------------

// The download's session in the origin staging store, then in the transport staging store (if
// any). Either failure is RepositoryStorage; a failed origin discard leaves the other untouched.
void discard_staging(const origin_transfer::OriginStagingStore& origin_staging,
                     const staging::StagingStore* staging, std::string_view download_id);

// ---- Origin adapters ---------------------------------------------------------------------------

struct OriginAdapterSet {
  std::shared_ptr<origin_transfer::OriginAdapter> http;  // always present
  std::shared_ptr<origin_transfer::OriginAdapter> xet;   // optional
};

using JobMemory = common_compute_resources::core_background::NativeResolutionJobMemory;
using PublicTransportMemory =
    common_compute_resources::core_background::NativePublicTransportMemory;

// An origin adapter admitted under a custody bound to one native job answers the public transport
// admission of that job through its custody.
class PublicTransportAdmitter {
 public:
  virtual ~PublicTransportAdmitter() = default;
  // Null on a refusal, with `error` set.
  virtual std::shared_ptr<PublicTransportMemory> admit_public_transport(
      JobMemory& job, const state::PullCommand& command, const transport::TransportPlan& plan,
      const origin::OriginPlan& origin_plan, const state::ResolvedPull& resolved,
      physical_resources::ResourceError& error) = 0;
};

// The public peer transfer of one native public download: the download's command, plans and
// resolution, the HTTP adapter it was admitted with, the public-transport memory it runs on and the
// keyring its peers' tickets are checked with.
class NativePublicTransfer {
 public:
  // Throws OriginAdapterFailure: Invalid when the plans do not validate against each other, the
  // command or the resolution; Unauthorized when the adapter cannot speak for the job, the job
  // admits no public transport, or the memory does not bind this transfer.
  static std::shared_ptr<NativePublicTransfer> create(
      std::shared_ptr<origin_transfer::OriginAdapter> http, const state::PullCommand& command,
      const transport::TransportPlan& plan, const origin::OriginPlan& origin_plan,
      const state::ResolvedPull& resolved, JobMemory& job,
      std::shared_ptr<const peer_ticket::PeerTicketKeyring> keyring);

  const std::shared_ptr<origin_transfer::OriginAdapter>& http() const noexcept { return http_; }
  const state::PullCommand& command() const noexcept { return command_; }
  const transport::TransportPlan& plan() const noexcept { return plan_; }
  const origin::OriginPlan& origin_plan() const noexcept { return origin_plan_; }
  const state::ResolvedPull& resolved() const noexcept { return resolved_; }
  const std::shared_ptr<PublicTransportMemory>& memory() const noexcept { return memory_; }
  const std::shared_ptr<const peer_ticket::PeerTicketKeyring>& keyring() const noexcept {
    return keyring_;
  }

 private:
  NativePublicTransfer() = default;
  std::shared_ptr<origin_transfer::OriginAdapter> http_;
  state::PullCommand command_;
  transport::TransportPlan plan_;
  origin::OriginPlan origin_plan_;
  state::ResolvedPull resolved_;
  std::shared_ptr<PublicTransportMemory> memory_;
  std::shared_ptr<const peer_ticket::PeerTicketKeyring> keyring_;
};

// The adapters of a native public download and, when made, its public transfer.
struct NativeTransferSet {
  std::shared_ptr<NativePublicTransfer> transfer;
  OriginAdapterSet adapters;
};

// With a keyring: the public transfer over a second handle on `adapters.http`. A transfer that
// cannot be made is one line "native_public_source_unavailable stage=construction error=<code>"
// on standard error, and the adapters come back without it. Without a keyring: no transfer.
NativeTransferSet with_public_transfer(
    OriginAdapterSet adapters, const std::shared_ptr<const peer_ticket::PeerTicketKeyring>& keyring,
    const state::PullCommand& command, const transport::TransportPlan& plan,
    const origin::OriginPlan& origin_plan, const state::ResolvedPull& resolved, JobMemory& job);

class OriginAdapterFactory {
 public:
  virtual ~OriginAdapterFactory() = default;
  // Throws origin_transfer::OriginAdapterFailure.
  virtual OriginAdapterSet create(const origin::OriginPlan& plan) = 0;
  // The adapters of one native resolution job, admitted under the job's memory claim. Only a
  // factory under native transport custody makes them: every other one refuses with
  // OriginAdapterFailure(Unauthorized).
  virtual OriginAdapterSet create_native_job(
      const origin::OriginPlan& plan,
      common_compute_resources::core_background::NativeResolutionJobMemory& job);
  // The adapters of a native public download and its public transfer. Refused like
  // create_native_job by every factory not under native transport custody.
  virtual NativeTransferSet create_native_transfer(const state::PullCommand& command,
                                                   const transport::TransportPlan& plan,
                                                   const origin::OriginPlan& origin_plan,
                                                   const state::ResolvedPull& resolved,
                                                   JobMemory& job);
};

// The origins of model files: the hub over HTTPS for models, the quarn product service for quarn
// modules and the quarn runtime. No Xet storage client exists in this build, so no Xet adapter is
// made and every file comes over HTTP (candidate 0).
class HuggingFaceOriginAdapterFactory final : public OriginAdapterFactory {
 public:
  using Custody = common_compute_resources::core_transport::NativeCoreTransportCustody;

  // A hub access token must hold 1 to 4096 bytes, none below 0x20 and no 0x7F; otherwise
  // OriginAdapterFailure(Invalid). It is wiped when the factory goes.
  explicit HuggingFaceOriginAdapterFactory(huggingface_http::OriginSettings settings,
                                           std::optional<std::string> token = std::nullopt);
  // The native form: every adapter is made under `custody`, an origin-adapter custody that must
  // permit network I/O now, and never from inside an asynchronous runtime; otherwise
  // OriginAdapterFailure(Unauthorized), the custody released. Then the token's check.
  static std::shared_ptr<HuggingFaceOriginAdapterFactory> new_native(
      huggingface_http::OriginSettings settings, std::optional<std::string> token,
      std::unique_ptr<Custody> custody);
  ~HuggingFaceOriginAdapterFactory() override;
  HuggingFaceOriginAdapterFactory(const HuggingFaceOriginAdapterFactory&) = delete;
  HuggingFaceOriginAdapterFactory& operator=(const HuggingFaceOriginAdapterFactory&) = delete;

  // Quarn plans never carry the token; "installed-runtime" plans and quarn repositories outside
  // the allow-lists are Invalid. The native form admits the plan's buffers first (a refusal is
  // Unauthorized) and makes the HTTP adapter alone.
  OriginAdapterSet create(const origin::OriginPlan& plan) override;
  OriginAdapterSet create_native_job(
      const origin::OriginPlan& plan,
      common_compute_resources::core_background::NativeResolutionJobMemory& job) override;
  // create_native_job's steps, then with_public_transfer under the factory's keyring.
  NativeTransferSet create_native_transfer(const state::PullCommand& command,
                                           const transport::TransportPlan& plan,
                                           const origin::OriginPlan& origin_plan,
                                           const state::ResolvedPull& resolved,
                                           JobMemory& job) override;

  bool native() const noexcept { return custody_ != nullptr; }
  // Set by the agent's assembly before the worker starts: the keyring of the peers' tickets.
  void set_peer_ticket_keyring(std::shared_ptr<const peer_ticket::PeerTicketKeyring> keyring) {
    keyring_ = std::move(keyring);
  }
  const std::shared_ptr<const peer_ticket::PeerTicketKeyring>& peer_ticket_keyring()
      const noexcept {
    return keyring_;
  }

 private:
  huggingface_http::OriginSettings settings_;
  std::optional<std::string> token_;
  std::unique_ptr<Custody> custody_;
  std::shared_ptr<const peer_ticket::PeerTicketKeyring> keyring_;
};

// The factory start-up makes under the resource owner: the native form under a newly retained
// origin-adapter custody when the native authority is selected, the ordinary form otherwise.
// Throws OriginAdapterFailure (Unauthorized when no custody can be had).
std::shared_ptr<HuggingFaceOriginAdapterFactory> open_core_origin_adapters(
    common_compute_resources::CommonComputeResourceOwner& owner,
    huggingface_http::OriginSettings settings);

// ---- Transport ---------------------------------------------------------------------------------

enum class TransportOutcome : std::uint8_t { Completed, Exhausted, Cancelled };

// A download's sources and the origin plan they were built for.
using SourceGraph = discovery::SourceGraph;

class TransportSourceGraphProvider {
 public:
  virtual ~TransportSourceGraphProvider() = default;
  // Throws on failure (the worker then takes the origin path).
  virtual SourceGraph build(const state::PullCommand& command, const transport::TransportPlan& plan,
                            const origin::OriginPlan& origin_plan) = 0;
};

// The wrapped provider's graph, narrowed to its seed sources (organization and managed seeds, in
// their order) while the node is "origin_backed". A contribution standing that cannot be told
// fails the build with DiscoveryFailure(Source), so the download takes its origin plan.
class ContributionSourceGraphProvider final : public TransportSourceGraphProvider {
 public:
  using Clock = std::function<std::optional<std::uint64_t>()>;  // nothing before 1970
  ContributionSourceGraphProvider(std::shared_ptr<TransportSourceGraphProvider> graphs,
                                  std::shared_ptr<ContributionController> contribution,
                                  Clock clock = {});
  SourceGraph build(const state::PullCommand& command, const transport::TransportPlan& plan,
                    const origin::OriginPlan& origin_plan) override;

 private:
  std::shared_ptr<TransportSourceGraphProvider> graphs_;
  std::shared_ptr<ContributionController> contribution_;
  Clock clock_;
};

// Keeps the seeds of an "origin_backed" node's graph and marks it contribution-limited; any other
// level leaves the graph as it is.
void apply_contribution_level(SourceGraph& graph, ContributionLevel level);

struct TransferSettings {
  std::size_t workers = 8;  // 1 to 32
  std::uint64_t attempt_limit = 3;
  std::uint64_t superframe_bytes = 8388608;
  // Adaptive K2K rounds: the credit scheduler's policy and the lane policy (its total lanes may
  // not exceed `workers`).
  scheduler::ThroughputCreditPolicy credit;
  marginal_scheduler::MarginalCapacityPolicy marginal = default_marginal_policy();
  // Shown every adaptive round's report; may be empty.
  AdaptiveRoundObserver observer;
};

struct TransportWorker {
  std::shared_ptr<staging::StagingStore> staging;
  TransferSettings settings;
  std::shared_ptr<TransportSourceGraphProvider> provider;
  std::shared_ptr<transport_publication::TransportPublisher> publisher;
};

// Moves the download's transport assets from its sources into the staging store, in rounds;
// throws AgentFailure.
TransportOutcome execute_transport_rounds(
    const SharedAgent& agent, const transport::TransportPlan& plan,
    const std::vector<std::shared_ptr<source::Source>>& sources, staging::StagingStore& staging,
    const SharedRegistry& registry, std::string_view download_id, bool direct,
    const TransferSettings& settings);

namespace native_public {
// The custody-bound public download: the transport rounds into `staging` (a store natively bound to
// `origin_staging`), then, registered as "<download id>:restore", the restore on the transfer's
// memory. Completed only when, after the restore, the operation was not cancelled and origin
// staging still permits public work on that memory; a restore error maps as the ordinary restore's
// does. Throws AgentFailure.
TransportOutcome execute(const SharedAgent& agent, const NativePublicTransfer& transfer,
                         const std::vector<std::shared_ptr<source::Source>>& sources,
                         staging::StagingStore& staging,
                         const origin_transfer::OriginStagingStore& origin_staging,
                         const SharedRegistry& registry, std::string_view download_id,
                         const TransferSettings& settings);
}  // namespace native_public

// ---- Shared routines of the worker -------------------------------------------------------------

// The public error a failing step records, by the agent error of the failing call.
state::PublicError public_error_of(AgentError error) noexcept;
// The agent error of an origin staging error.
AgentError map_staging_error(const origin_transfer::OriginStagingError& error) noexcept;

// Marks an unfinished download failed; never fails, leaves a terminal or missing one alone.
void fail_nonterminal(const SharedAgent& agent, std::string_view id, state::PublicError error);

enum class RetryWait : std::uint8_t { Elapsed, Cancelled };
// Sleeps `delay` in slices of at most 100 ms, answering Cancelled as soon as the download is.
// Throws AgentFailure (InvalidTransition when `permitted` answers false).
RetryWait wait_for_transfer_retry(const SharedAgent& agent, std::string_view id,
                                  std::chrono::milliseconds delay,
                                  const std::function<bool()>& permitted);

// Resolves a queued or resolving download; throws AgentFailure.
void resolve_download_admitted(const SharedAgent& agent,
                               const std::shared_ptr<ResolutionSource>& source,
                               const SharedRegistry& registry, std::string_view id);

// Fetches every file of the origin plan into the origin staging store; throws AgentFailure.
void transfer_origin_plan(const SharedAgent& agent,
                          const origin_transfer::OriginStagingStore& staging,
                          const SharedRegistry& registry, std::string_view id,
                          const origin::OriginPlan& plan, const OriginAdapterSet& adapters);

// Finishes a download whose bytes have arrived: verifying, materializing (models), completed.
// Failures are recorded on the download.
void finish_download_with_job(const SharedAgent& agent,
                              const origin_transfer::OriginStagingStore& staging,
                              model_store::ModelMaterializer* materializer,
                              const SharedRegistry& registry, std::string_view id);

// ---- The agent ---------------------------------------------------------------------------------

// The downloads the worker has been sent and not yet released, and the signal of each release.
struct Scheduled {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string, std::less<>> ids;
  // Ids whose staged data is being discarded: a resume waits its turn.
  std::set<std::string, std::less<>> discarding;
  bool poisoned = false;
};

// The native resolution job a download runs in, if any. Start-up sets none: no pool of this build
// admits a job.
using NativeJobLookup = std::function<std::shared_ptr<JobMemory>(std::string_view download_id)>;

struct StartOptions {
  std::shared_ptr<ResolutionSource> resolution_source;
  NativeJobLookup native_job;
  std::shared_ptr<OriginAdapterFactory> origin_factory;
  std::shared_ptr<origin_transfer::OriginStagingStore> origin_staging;
  std::optional<TransportWorker> transport;
  std::shared_ptr<model_store::ModelMaterializer> materializer;
  std::shared_ptr<ContributionController> contribution;
};

class BackgroundOriginAgent final : public ipc::IpcAgent {
 public:
  // Starts the worker and schedules every unfinished download, in list order. Throws
  // AgentFailure; nothing keeps running on failure.
  static std::shared_ptr<BackgroundOriginAgent> start_internal(state::Agent agent,
                                                               StartOptions options);
  // Signals every active operation, cancels the resolution source, queues Stop behind the queued
  // downloads and joins the worker. Later calls do nothing.
  void shutdown();
  ~BackgroundOriginAgent() override;

  // Hands the download to the worker unless it is scheduled already; throws AgentFailure.
  void schedule(std::string id);

  state::AgentStatus ipc_status() override;
  state::DownloadList ipc_downloads() override;
  state::DownloadRecord ipc_start_download(const state::PullCommand& command,
                                           std::string_view idempotency_key) override;
  state::DownloadRecord ipc_cancel_download(std::string_view id) override;
  state::DownloadRecord ipc_resume_download(std::string_view id) override;
  state::DownloadRecord ipc_discard_download(std::string_view id) override;
  // The state machine's repository's control custody, under the worker's lock.
  std::optional<repository::ControlCustodyHandle> ipc_control_custody() override;
  // The receipt of a completed quarn module: its archive freshly verified where the download
  // staged it (origin staging, or the peer staging store for a shared-layout module that came by
  // transport). StateCorrupt for a plan without files, a family off the allow-list, a missing
  // manifest digest or a path that is not UTF-8; AssetVerificationFailed when the staged file
  // does not verify.
  module_materialization::MaterializedQuarnModule ipc_materialized_quarn_module(
      std::string_view id) override;
  // The same for a quarn runtime, always staged from its origin.
  quarn_runtime::MaterializedQuarnRuntime ipc_materialized_quarn_runtime(
      std::string_view id) override;
  origin::OriginPlan ipc_verified_materialized_model_plan_admitted(
      std::string_view id, const repository::Admission& admission) override;
  std::optional<base::Json> ipc_contribution() override;

  const SharedAgent& shared_agent() const noexcept { return agent_; }
  const SharedRegistry& registry() const noexcept { return registry_; }

  // How long a resume waits for the worker to release the download (2 s).
  static constexpr std::chrono::milliseconds RESUME_WAIT{2000};

  struct Private;
  explicit BackgroundOriginAgent(Private);

 private:
  SharedAgent agent_;
  SharedRegistry registry_;
  std::shared_ptr<Scheduled> scheduled_;
  std::shared_ptr<ResolutionSource> resolution_source_;
  std::shared_ptr<origin_transfer::OriginStagingStore> origin_staging_;
  std::shared_ptr<staging::StagingStore> staging_;
  std::shared_ptr<WorkerChannel> channel_;
  std::shared_ptr<ContributionController> contribution_;
  std::mutex sender_mutex_;
  std::unique_ptr<WorkerSender> sender_;
  std::thread worker_;
};

}  // namespace vellox_razod_agent::background
