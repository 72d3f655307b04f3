// The background origin agent: start, scheduling, shutdown and the control API's download
// operations.
#include "base/process.hpp"
#include "base/text.hpp"

#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/background/worker.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::background {
namespace {

using state::DownloadRecord;
using state::DownloadStatus;
using state::PublicError;

// A cancelled download can be resumed, and so can one that failed for lack of storage; other
// failures are final. This has to agree with the clean-up in start_internal, which keeps the
// staged data of just these downloads among those that did not complete.
bool resumable(const DownloadRecord& record) {
  return record.status == DownloadStatus::Cancelled ||
         (record.status == DownloadStatus::Failed &&
          record.error == PublicError::StorageUnavailable);
}

}  // namespace

// Carries the members from start_internal to the constructor. It is defined only in this file, so
// code elsewhere cannot fill one in and has to go through start_internal, while std::make_shared
// can still call the constructor.
struct BackgroundOriginAgent::Private {
  SharedAgent agent;
  SharedRegistry registry;
  std::shared_ptr<Scheduled> scheduled;
  std::shared_ptr<ResolutionSource> resolution_source;
  std::shared_ptr<origin_transfer::OriginStagingStore> origin_staging;
  std::shared_ptr<staging::StagingStore> staging;
  std::shared_ptr<WorkerChannel> channel;
  std::shared_ptr<ContributionController> contribution;
};

// The sender is made from the member channel_, since the channel in the argument has been moved
// away by then. This needs channel_ to be declared before sender_ in the class, because members
// are initialised in the order of their declaration.
BackgroundOriginAgent::BackgroundOriginAgent(Private p)
    : agent_(std::move(p.agent)),
      registry_(std::move(p.registry)),
      scheduled_(std::move(p.scheduled)),
      resolution_source_(std::move(p.resolution_source)),
      origin_staging_(std::move(p.origin_staging)),
      staging_(std::move(p.staging)),
      channel_(std::move(p.channel)),
      contribution_(std::move(p.contribution)),
      sender_(std::make_unique<WorkerSender>(channel_)) {}

// Brings the stored downloads in order first, then starts the worker and last queues what was
// unfinished. Staged data is discarded before the thread exists, so the clean-up cannot collide
// with a running download.
std::shared_ptr<BackgroundOriginAgent> BackgroundOriginAgent::start_internal(state::Agent agent,
                                                                             StartOptions options) {
  if (!options.origin_staging || !options.origin_factory || !options.resolution_source) {
    state::fail(AgentError::StateCorrupt);
  }
  // The worker runs only on a repository without a selected control custody; the repository's
  // own error comes first.
  if (agent.control_custody()) state::fail(AgentError::StateCorrupt);
  const std::vector<DownloadRecord> records = agent.downloads().downloads;
  // This goes over all completed records at each start, so the controller is given the same
  // download again after a restart. Any failure here ends the start.
  if (options.contribution) {
    for (const auto& record : records) {
      if (record.status != DownloadStatus::Completed) continue;
      try {
        options.contribution->settle_completed_download_from_record(record);
      } catch (...) {
        state::fail(AgentError::RepositoryStorage);
      }
    }
  }
  // Null when the agent runs without a transport; then there is only origin staging to clean.
  const staging::StagingStore* staging =
      options.transport ? options.transport->staging.get() : nullptr;
  std::vector<std::string> unfinished;
  for (const auto& record : records) {
    // A storage failure keeps its staged bytes for a resume.
    const bool stale =
        (record.status == DownloadStatus::Completed && record.target == state::Target::Model) ||
        (record.status == DownloadStatus::Failed &&
         record.error != PublicError::StorageUnavailable);
    // Cancelled downloads keep their staged data for a resume. So do completed ones with a target
    // other than Model, since the calls for materialized files hand out paths inside staging.
    if (stale) discard_staging(*options.origin_staging, staging, record.id);
  }
  for (const auto& record : records) {
    if (!state::is_terminal(record.status)) unfinished.push_back(record.id);
  }

  Private p;
  p.agent = std::make_shared<Poisonable<state::Agent>>(std::move(agent));
  p.registry = std::make_shared<Registry>();
  p.scheduled = std::make_shared<Scheduled>();
  p.resolution_source = options.resolution_source;
  p.origin_staging = options.origin_staging;
  // Copied before options.transport is moved into the worker's context further down. The same
  // order holds for the contribution controller.
  p.staging = options.transport ? options.transport->staging : nullptr;
  p.channel = std::make_shared<WorkerChannel>();

  WorkerContext context;
  context.agent = p.agent;
  context.scheduled = p.scheduled;
  context.registry = p.registry;
  context.services.origin_staging = options.origin_staging;
  context.services.transport = std::move(options.transport);
  context.services.resolution_source = std::move(options.resolution_source);
  context.services.origin_factory = std::move(options.origin_factory);
  context.services.materializer = std::move(options.materializer);
  p.contribution = options.contribution;
  context.services.contribution = std::move(options.contribution);
  context.services.native_job = std::move(options.native_job);

  auto result = std::make_shared<BackgroundOriginAgent>(std::move(p));
  try {
    // The thread captures the context and the channel but not the agent object. It therefore does
    // not keep the agent alive, and the destructor can run and join it.
    result->worker_ =
        std::thread([context = std::move(context), channel = result->channel_]() mutable {
          // "vellox-razod-transfer", cut to the 15 bytes a Linux thread name holds.
          base::process::name_current_thread("vellox-razod-transfer");
          worker_loop(std::move(context), std::move(channel));
        });
  } catch (const std::system_error&) {
    state::fail(AgentError::RepositoryStorage);
  }
  try {
    for (auto& id : unfinished) result->schedule(std::move(id));
  } catch (...) {
    // Ends the worker before the error leaves. The destructor calls shutdown a second time, which
    // then finds no sender and no joinable thread.
    result->shutdown();
    throw;
  }
  return result;
}

BackgroundOriginAgent::~BackgroundOriginAgent() { shutdown(); }

// Signals the running operations and cancels the resolution source first, then sends Stop and
// joins. In the other order the join would have to wait for the running download to finish by
// itself. Errors on the way are swallowed, because the destructor calls this and the join has to
// be reached in any case.
void BackgroundOriginAgent::shutdown() {
  try {
    registry_->with([&](auto& entries) {
      for (const auto& [id, operation] : entries) {
        // Caught for each operation, so that one failing signal does not keep the others from
        // being told to stop.
        try {
          signal_operation(operation, true);
        } catch (...) {
        }
      }
    });
  } catch (...) {
    // A poisoned registry: nothing can be signalled.
  }
  if (resolution_source_) {
    try {
      resolution_source_->cancel();
    } catch (...) {
    }
  }
  std::unique_ptr<WorkerSender> sender;
  {
    std::lock_guard lock(sender_mutex_);
    // Once the sender is taken out under the lock, a later schedule() finds none and fails with
    // RepositoryStorage, so nothing is queued behind the Stop message.
    sender = std::move(sender_);
  }
  if (sender) {
    (void)sender->send({WorkerMessage::Kind::Stop, {}});
    sender.reset();
  }
  // Joined without the sender lock held, so a schedule() call on another thread gets its error
  // instead of blocking until the worker ends.
  if (worker_.joinable()) worker_.join();
}

// The id is recorded and sent under one hold of the scheduled lock. Locks are taken in the order
// scheduled, then sender; code that needs both has to keep to it.
void BackgroundOriginAgent::schedule(std::string id) {
  std::lock_guard lock(scheduled_->mutex);
  if (scheduled_->poisoned) state::fail(AgentError::StateCorrupt);
  if (!scheduled_->ids.insert(id).second) return;  // never queued twice
  std::lock_guard sending(sender_mutex_);
  // A true result from send means failure. The id is then taken out again, since otherwise each
  // later call would take it for queued and return without sending anything.
  if (!sender_ || sender_->send({WorkerMessage::Kind::Download, id})) {
    scheduled_->ids.erase(id);
    state::fail(AgentError::RepositoryStorage);
  }
}

state::AgentStatus BackgroundOriginAgent::ipc_status() {
  try {
    return agent_->with([](state::Agent& machine) { return machine.status(); });
  } catch (...) {
    return state::AgentStatus::unavailable();
  }
}

std::optional<base::Json> BackgroundOriginAgent::ipc_contribution() {
  // The caller gets the same empty answer when there is no controller and when the snapshot fails.
  if (!contribution_) return std::nullopt;
  try {
    return contribution_->snapshot_document();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

state::DownloadList BackgroundOriginAgent::ipc_downloads() {
  try {
    return agent_->with([](state::Agent& machine) { return machine.downloads(); });
  } catch (...) {
    // A failure looks like an agent without downloads; ipc_status is the call that reports the
    // agent as unavailable.
    return {};
  }
}

DownloadRecord BackgroundOriginAgent::ipc_start_download(const state::PullCommand& command,
                                                         std::string_view idempotency_key) {
  DownloadRecord record = agent_->with([&](state::Agent& machine) {
    return machine.enqueue_download_inner(command, idempotency_key).record;
  });
  // The record may already be terminal, for example when a request is repeated, and then there is
  // nothing to queue. If queueing fails, the caller gets the error but the enqueued record is not
  // taken back.
  if (!state::is_terminal(record.status)) schedule(record.id);
  return record;
}

std::optional<repository::ControlCustodyHandle> BackgroundOriginAgent::ipc_control_custody() {
  return agent_->with([&](state::Agent& machine) { return machine.control_custody(); });
}

namespace {

// The receipt's path: the verified file's, as UTF-8 text.
std::string receipt_path(const std::filesystem::path& path) {
  std::string text = path.string();
  // A path on Linux may hold arbitrary bytes, so one that is not valid UTF-8 is refused here
  // instead of ending up in a receipt as broken text.
  if (!base::is_valid_utf8(text)) state::fail(AgentError::StateCorrupt);
  return text;
}

}  // namespace

// Builds the receipt for a downloaded module: the verified resolution names the archive, the first
// file of the origin plan, and the download's closure tells which staging store holds it. The path
// is filled in only after that store has verified the file.
module_materialization::MaterializedQuarnModule
BackgroundOriginAgent::ipc_materialized_quarn_module(std::string_view id) {
  const resolution::ResolutionEnvelope envelope = agent_->with(
      [&](state::Agent& machine) { return machine.verified_quarn_binary_resolution(id, false); });
  const origin::OriginPlan& plan = envelope.payload.origin;
  if (plan.files.empty()) state::fail(AgentError::StateCorrupt);
  const origin::OriginFile& archive = plan.files.front();
  const repository::DownloadClosure closure =
      agent_->with([&](state::Agent& machine) { return machine.active_closure(id); });
  std::filesystem::path path;
  if (closure == repository::DownloadClosure::Origin) {
    try {
      path = origin_staging_->verified_path(id, archive);
    } catch (...) {
      // Whatever the origin store throws, a missing file included, reaches the caller as one
      // verification error.
      state::fail(AgentError::AssetVerificationFailed);
    }
  } else {
    // Without a transport there is no shared staging store, so a download that closed through one
    // cannot be served.
    if (!staging_) state::fail(AgentError::StateCorrupt);
    path = module_materialization::verified_shared_module_path(
        [&](const transport::TransportAsset& asset) { return staging_->verified_path(id, asset); },
        plan, envelope.payload.transport);
  }
  const auto family = module_materialization::module_family(plan.repository);
  const auto& manifest = envelope.payload.policy.module_manifest_sha256;
  // Both the family and the manifest digest go into the receipt, so a repository of no known
  // family or a policy without the digest gives an error and not a partly filled receipt.
  if (!family || !manifest) state::fail(AgentError::StateCorrupt);
  return {.download_id = std::string(id),
          .family = std::string(*family),
          .artifact_sha256 = archive.sha256,
          .artifact_bytes = archive.bytes,
          .module_manifest_sha256 = *manifest,
          .origin_plan_id = plan.origin_plan_id,
          .path = receipt_path(path)};
}

// Works like the module call, with two differences: the resolution is asked for with the flag
// true, and the archive is looked up in origin staging only, without regard to the closure.
quarn_runtime::MaterializedQuarnRuntime BackgroundOriginAgent::ipc_materialized_quarn_runtime(
    std::string_view id) {
  const resolution::ResolutionEnvelope envelope = agent_->with(
      [&](state::Agent& machine) { return machine.verified_quarn_binary_resolution(id, true); });
  const origin::OriginPlan& plan = envelope.payload.origin;
  if (plan.files.empty()) state::fail(AgentError::StateCorrupt);
  const origin::OriginFile& archive = plan.files.front();
  std::filesystem::path path;
  try {
    path = origin_staging_->verified_path(id, archive);
  } catch (...) {
    state::fail(AgentError::AssetVerificationFailed);
  }
  const auto family = quarn_runtime::runtime_family(plan.repository);
  const auto& catalog = envelope.payload.policy.runtime_catalog_sha256;
  if (!family || !catalog) state::fail(AgentError::StateCorrupt);
  return {.download_id = std::string(id),
          .family = std::string(*family),
          .artifact_sha256 = archive.sha256,
          .artifact_bytes = archive.bytes,
          .runtime_catalog_sha256 = *catalog,
          .origin_plan_id = plan.origin_plan_id,
          .path = receipt_path(path)};
}

origin::OriginPlan BackgroundOriginAgent::ipc_verified_materialized_model_plan_admitted(
    std::string_view id, const repository::Admission& admission) {
  return agent_->with([&](state::Agent& machine) {
    return machine.verified_materialized_model_plan_admitted(id, admission);
  });
}

// The state changes first and the signal follows, so a worker that reacts to it finds the download
// already cancelled. Without a registry entry, as for a download still queued, there is nothing to
// signal. The call does not wait for the operation to end.
DownloadRecord BackgroundOriginAgent::ipc_cancel_download(std::string_view id) {
  DownloadRecord record = agent_->with([&](state::Agent& machine) { return machine.cancel(id); });
  registry_->with([&](auto& entries) {
    const auto found = entries.find(id);
    if (found != entries.end()) signal_operation(found->second, false);
  });
  return record;
}

DownloadRecord BackgroundOriginAgent::ipc_resume_download(std::string_view id) {
  const DownloadRecord before =
      agent_->with([&](state::Agent& machine) { return machine.download(id); });
  if (!resumable(before)) state::fail(AgentError::InvalidTransition);
  {
    std::unique_lock lock(scheduled_->mutex);
    // Fixed once before the loop, so wake-ups caused by other downloads do not prolong the wait.
    // The wait itself is needed because a cancelled download may still be held by the worker, and
    // schedule() would ignore its id until it is released.
    const auto deadline = std::chrono::steady_clock::now() + RESUME_WAIT;
    while (scheduled_->ids.contains(id)) {
      if (scheduled_->poisoned) state::fail(AgentError::RepositoryStorage);
      // The id is looked up again after a timeout, so a download released right at the deadline
      // still counts as free.
      if (scheduled_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
          scheduled_->ids.contains(id)) {
        state::fail(AgentError::InvalidTransition);
      }
    }
    if (scheduled_->poisoned) state::fail(AgentError::RepositoryStorage);
  }
  const DownloadRecord resumed = agent_->with([&](state::Agent& machine) {
    // A discard in progress keeps the download terminal until its staged data is gone.
    {
      // Taken while the agent is held, the same order as in ipc_discard_download. Taking the agent
      // while holding this lock could deadlock against both.
      std::lock_guard lock(scheduled_->mutex);
      if (scheduled_->discarding.contains(id)) state::fail(AgentError::InvalidTransition);
    }
    return machine.resume_after_storage_available(id);
  });
  try {
    schedule(resumed.id);
  } catch (const AgentFailure& failure) {
    // The download is active again but nobody would work on it. Cancelling puts it back into a
    // state from which it can be resumed once more.
    agent_->with([&](state::Agent& machine) { machine.cancel(id); });
    throw;
  }
  return resumed;
}

// Works in three steps: mark the download as being discarded, delete its staged data, remove the
// mark. The deletion runs without the agent held, so other calls are not blocked by disk work,
// while the mark keeps resumes and a second discard out.
DownloadRecord BackgroundOriginAgent::ipc_discard_download(std::string_view id) {
  // Status and the discarding mark under one hold of the agent, so that no resume can re-activate
  // the download between the checks and the discard.
  const DownloadRecord record = agent_->with([&](state::Agent& machine) {
    DownloadRecord current = machine.download(id);
    if (!state::is_terminal(current.status)) state::fail(AgentError::InvalidTransition);
    std::lock_guard lock(scheduled_->mutex);
    if (scheduled_->poisoned) state::fail(AgentError::StateCorrupt);
    // A terminal record is not enough: the worker may still have the id in its queue or in hand,
    // and its staged data must not be deleted underneath it.
    if (scheduled_->ids.contains(id) || scheduled_->discarding.contains(id)) {
      state::fail(AgentError::InvalidTransition);
    }
    scheduled_->discarding.emplace(id);
    return current;
  });
  // Needed on success and on failure alike. A mark left behind would make each later resume or
  // discard of this download fail with InvalidTransition.
  const auto clear = [&] {
    std::lock_guard lock(scheduled_->mutex);
    scheduled_->discarding.erase(record.id);
  };
  try {
    // Checked after the mark is set, as an operation can still be registered for a download whose
    // record is already terminal.
    const bool active = registry_->with([&](auto& entries) { return entries.contains(id); });
    if (active) state::fail(AgentError::InvalidTransition);
    discard_staging(*origin_staging_, staging_.get(), id);
  } catch (...) {
    clear();
    throw;
  }
  clear();
  return record;
}

}  // namespace vellox_razod_agent::background
