// The public model paths of the worker after the transport rounds: the ordinary rebuild of a raw
// model's files, and the custody-bound public transfer with its restore on admitted memory.
#include <cstdio>

#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/models/ai_public_source/raw/raw.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/core_background/core_background.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/background/worker.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::background {
namespace {

using origin_transfer::OriginAdapterError;
using origin_transfer::OriginAdapterFailure;
using state::DownloadStatus;

bool is_cancelled(const SharedAgent& agent, std::string_view id) {
  return agent->with([&](state::Agent& machine) {
    return machine.download(id).status == DownloadStatus::Cancelled;
  });
}

// What a restore's end means for the download: cancelled whatever the restore answered once the
// operation or the download is; unusable content discards the staged data so that the origin plan
// starts afresh; any other error ends the download.
std::optional<TransportOutcome> restore_end(
    const SharedAgent& agent, const staging::StagingStore& staging,
    const origin_transfer::OriginStagingStore& origin_staging, std::string_view id,
    const CancelFlag& flag, const std::optional<AgentError>& error) {
  // The flag comes first because signal_operation sets it without touching the download's recorded
  // status, while the second check catches a cancel recorded in the state. Both run before the
  // error is looked at, so a restore that a cancel broke off with an error ends as Cancelled and
  // its staged data stays.
  if (flag->load(std::memory_order_acquire)) return TransportOutcome::Cancelled;
  if (is_cancelled(agent, id)) return TransportOutcome::Cancelled;
  if (!error) return std::nullopt;
  if (*error == AgentError::InvalidTransfer || *error == AgentError::InvalidAsset ||
      *error == AgentError::AssetVerificationFailed) {
    discard_staging(origin_staging, &staging, id);
    return TransportOutcome::Exhausted;
  }
  // state::fail leaves by throwing, so this path needs no return value. Staged data is not
  // discarded here, unlike in the branch above.
  state::fail(*error);
}

}  // namespace

TransportOutcome restore_ordinary_model(const SharedAgent& agent,
                                        const staging::StagingStore& staging,
                                        const origin_transfer::OriginStagingStore& origin_staging,
                                        const SharedRegistry& registry, std::string_view id,
                                        const transport::TransportPlan& plan,
                                        const origin::OriginPlan& origin_plan) {
  // The guard keeps an entry for this download in the registry until the method ends, which is how
  // a cancel finds the flag. If the id already has an entry, registration throws StateConflict and
  // the restore does not start.
  OperationGuard operation =
      native_public::Operation::register_(registry, id, native_public::PUBLIC_OPERATION);
  const CancelFlag flag = operation.flag();
  std::optional<AgentError> error;
  try {
    // The callback answers whether the restore may go on, so it is the inverse of the flag: true
    // until a cancel sets it.
    ai_public_source::raw::restore_raw_model(staging, origin_staging, id, plan, origin_plan, [&] {
      return !flag->load(std::memory_order_acquire);
    });
  } catch (const origin_transfer::OriginStagingFailure& failure) {
    // A staging failure becomes a value so that restore_end can weigh it against a cancel. Other
    // exceptions pass straight out, and the guard's destructor still removes the registry entry.
    error = map_staging_error(failure.error());
  }
  // An empty result from restore_end means neither a cancel nor an error, which for this path is
  // already completion.
  return restore_end(agent, staging, origin_staging, id, flag, error)
      .value_or(TransportOutcome::Completed);
}

// Returns a filled transfer or throws OriginAdapterFailure, so callers need no null check. The
// object is built after the last check has passed, and no half-admitted transfer can escape.
std::shared_ptr<NativePublicTransfer> NativePublicTransfer::create(
    std::shared_ptr<origin_transfer::OriginAdapter> http, const state::PullCommand& command,
    const transport::TransportPlan& plan, const origin::OriginPlan& origin_plan,
    const state::ResolvedPull& resolved, JobMemory& job,
    std::shared_ptr<const peer_ticket::PeerTicketKeyring> keyring) {
  if (!http || !keyring) throw OriginAdapterFailure(OriginAdapterError::Invalid);
  // This runs before the adapter is asked for memory, so an unsuitable plan claims nothing from
  // the job. A command with the Cache target, for example, ends here as Invalid, not as
  // Unauthorized further down.
  if (!state::native_public_plan_bounded(command, plan, origin_plan, resolved)) {
    throw OriginAdapterFailure(OriginAdapterError::Invalid);
  }
  // Only an adapter admitted under a custody bound to this job may ask for its memory.
  auto* admitter = dynamic_cast<PublicTransportAdmitter*>(http.get());
  if (admitter == nullptr) throw OriginAdapterFailure(OriginAdapterError::Unauthorized);
  physical_resources::ResourceError error{};
  std::shared_ptr<PublicTransportMemory> memory =
      admitter->admit_public_transport(job, command, plan, origin_plan, resolved, error);
  // Receiving memory is not enough: it must be bound to this same command, plan and origin plan.
  // Memory made for the same model but a Cache command is refused here.
  if (!memory || !memory->binds(command, plan, origin_plan)) {
    throw OriginAdapterFailure(OriginAdapterError::Unauthorized);
  }
  std::shared_ptr<NativePublicTransfer> transfer(new NativePublicTransfer());
  // admitter is a raw pointer into the object that http owns, so http is moved away after the
  // admission is done.
  transfer->http_ = std::move(http);
  transfer->command_ = command;
  transfer->plan_ = plan;
  transfer->origin_plan_ = origin_plan;
  transfer->resolved_ = resolved;
  transfer->memory_ = std::move(memory);
  transfer->keyring_ = std::move(keyring);
  return transfer;
}

// The public transfer is an optional extra: the adapters come back whether or not it could be
// made, and a null transfer tells the caller that it is not available. A missing keyring is an
// ordinary case and prints nothing; a refused construction prints one line. Exceptions other than
// OriginAdapterFailure pass through.
NativeTransferSet with_public_transfer(
    OriginAdapterSet adapters, const std::shared_ptr<const peer_ticket::PeerTicketKeyring>& keyring,
    const state::PullCommand& command, const transport::TransportPlan& plan,
    const origin::OriginPlan& origin_plan, const state::ResolvedPull& resolved, JobMemory& job) {
  NativeTransferSet set;
  set.adapters = std::move(adapters);
  if (!keyring) return set;
  try {
    // create receives its own shared reference to the HTTP adapter, so the set keeps a usable one
    // even when construction throws.
    set.transfer = NativePublicTransfer::create(set.adapters.http, command, plan, origin_plan,
                                                resolved, job, keyring);
  } catch (const OriginAdapterFailure& failure) {
    std::fprintf(stderr, "native_public_source_unavailable stage=construction error=%s\n",
                 std::string(origin_transfer::code(failure.error())).c_str());
  }
  return set;
}

// Works in three stages: transport rounds, restore, then a second look at the permission. An
// outcome other than Completed from the rounds is handed back unchanged, and no restore is tried.
TransportOutcome native_public::execute(
    const SharedAgent& agent, const NativePublicTransfer& transfer,
    const std::vector<std::shared_ptr<source::Source>>& sources, staging::StagingStore& staging,
    const origin_transfer::OriginStagingStore& origin_staging, const SharedRegistry& registry,
    std::string_view download_id, const TransferSettings& settings) {
  const TransportOutcome rounds = execute_transport_rounds(agent, transfer.plan(), sources, staging,
                                                           registry, download_id, false, settings);
  if (rounds != TransportOutcome::Completed) return rounds;
  // The registry holds one entry per download id, so this must wait until the rounds have
  // returned. An entry still held under the id would make the registration throw StateConflict.
  OperationGuard operation = Operation::register_(registry, download_id, RESTORE_OPERATION);
  const CancelFlag flag = operation.flag();
  const PublicTransportMemory& memory = *transfer.memory();
  std::optional<AgentError> error;
  try {
    ai_public_source::raw::restore_native_public_model(staging, origin_staging, download_id,
                                                       transfer.command(), transfer.plan(),
                                                       transfer.origin_plan(), memory, *flag);
  } catch (const origin_transfer::OriginStagingFailure& failure) {
    error = map_staging_error(failure.error());
  }
  // A value here is final. An empty result does not yet mean completion, unlike in
  // restore_ordinary_model, because the permission is still to be checked.
  if (const auto end = restore_end(agent, staging, origin_staging, download_id, flag, error)) {
    return *end;
  }
  // The files are in place, but the download completes only while the permission they were
  // restored under still holds.
  const std::shared_ptr<const origin_transfer::NativeOriginStaging>& native =
      origin_staging.native();
  // A store without a native binding counts as not permitted. The result is kept in a variable and
  // not thrown at once, so that a cancel can still take precedence below.
  bool permitted = native && native->custody()->origin_staging_public_work(memory);
  if (permitted) {
    try {
      origin_staging.verify_native();
    } catch (const origin_transfer::OriginStagingFailure&) {
      permitted = false;
    }
  }
  // A cancel may have arrived since restore_end looked, and it may also be why the permission is
  // gone. Checking it before the permission reports Cancelled in that case and not StateCorrupt.
  if (flag->load(std::memory_order_acquire) || is_cancelled(agent, download_id)) {
    return TransportOutcome::Cancelled;
  }
  // The restored files are left where they are; the failure just keeps the download from being
  // reported as complete.
  if (!permitted) state::fail(AgentError::StateCorrupt);
  return TransportOutcome::Completed;
}

}  // namespace vellox_razod_agent::background
