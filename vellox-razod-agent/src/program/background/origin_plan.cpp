// Origin-plan transfer: every file of the plan from the origin into the origin staging store, one
// after another, Xet before HTTP where a file allows it, with growing retry delays.
#include <algorithm>
#include <chrono>
#include <string>

#include "vellox-razod-agent/src/program/background/background.hpp"

namespace vellox_razod_agent::background {
namespace {

using origin_transfer::OriginAdapterError;
using origin_transfer::OriginStagingError;
using origin_transfer::OriginStagingFailure;
using repository::AssetProgressState;
using repository::OriginFileProgress;
using state::DownloadStatus;

// The wait doubles after each retry of a file: 250 ms, 500 ms, 1 s and so on to 16 s. The next
// doubling would give 32 s, which the cap turns into 30 s from the eighth wait on.
constexpr std::chrono::milliseconds FIRST_DELAY{250};
constexpr std::chrono::milliseconds MAX_DELAY{30000};

// Bytes of a quarantined file do not count, whatever its progress says: the file is sized,
// reconciled and credited as if it started from zero.
std::uint64_t recorded_bytes(const OriginFileProgress& progress) {
  return progress.state == AssetProgressState::Quarantined ? 0 : progress.completed_bytes;
}

// The callers read error.adapter after this test has passed, so it decides whether an adapter
// error may be looked at for a fallback or a retry.
bool adapter_error(const OriginStagingError& error) {
  return error.kind == OriginStagingError::Kind::Adapter ||
         error.kind == OriginStagingError::Kind::Interrupted;
}

bool cancelled(const SharedAgent& agent, std::string_view id) {
  return agent->with([&](state::Agent& machine) {
    return machine.download(id).status == DownloadStatus::Cancelled;
  });
}

// Three fields change their names on the way: resume_offset becomes start_offset, downloaded_bytes
// becomes transferred_bytes, and reused_bytes becomes prestaged_bytes.
state::StagedOriginFile to_state(const origin_transfer::StagedOriginFile& staged) {
  state::StagedOriginFile out;
  out.artifact_id = staged.artifact_id;
  out.path = staged.path;
  out.origin_path = staged.origin_path;
  out.sha256 = staged.sha256;
  out.bytes = staged.bytes;
  out.start_offset = staged.resume_offset;
  out.transferred_bytes = staged.downloaded_bytes;
  out.prestaged_bytes = staged.reused_bytes;
  return out;
}

// Stages one file through its candidates. Returns when it is committed, abandoned for a
// cancellation, or throws the error that ends the whole transfer.
void execute_file(const SharedAgent& agent, const origin_transfer::OriginStagingStore& staging,
                  const SharedRegistry& registry, std::string_view id,
                  const origin::OriginPlan& plan, const origin::OriginFile& file,
                  const OriginAdapterSet& adapters) {
  std::vector<std::shared_ptr<origin_transfer::OriginAdapter>> candidates;
  // Xet needs both an adapter and a Xet id on the file. When this is true, index 0 below is Xet
  // and index 1 is HTTP; otherwise HTTP is the sole candidate at index 0.
  const bool xet_first = adapters.xet && file.xet_file_id.has_value();
  if (xet_first) candidates.push_back(adapters.xet);
  candidates.push_back(adapters.http);
  const auto permitted = [] { return true; };

  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const auto& adapter = candidates[index];
    // Retry count and delay belong to one candidate, so HTTP starts again at 250 ms after a Xet
    // attempt.
    std::uint64_t retry = 0;
    auto delay = FIRST_DELAY;
    for (;;) {
      // Every attempt asks for the progress anew, so a retry starts from the bytes credited after
      // the attempt before it.
      const OriginFileProgress progress = agent->with([&](state::Agent& machine) {
        return machine.begin_origin_file_attempt(id, file.ordinal, adapter->adapter_id());
      });
      // Download id, file ordinal, candidate index and retry count, for example "d1:2:1:0" for the
      // first HTTP attempt after Xet on file 2. A cancel thus names one attempt and not an earlier
      // one.
      const std::string request_id = std::string(id) + ":" + std::to_string(file.ordinal) + ":" +
                                     std::to_string(index) + ":" + std::to_string(retry);
      std::optional<origin_transfer::StagedOriginFile> staged;
      std::optional<OriginStagingError> error;
      {
        // The enclosing block ends the registration before the result is recorded or a retry is
        // waited for, so the registry entry covers just the attempt itself.
        OperationGuard guard = ActiveTransferGuard::register_(registry, id, adapter, request_id);
        // Checked after registering on purpose. A cancel that came earlier found no entry to
        // signal and shows up in the status here; one that comes later reaches the attempt through
        // its entry.
        if (cancelled(agent, id)) {
          guard.flag()->store(true, std::memory_order_release);
          adapter->cancel(request_id);
          return;
        }
        try {
          staged = staging.stage_file_with_cancel(id, plan, file, progress, *adapter, request_id,
                                                  *guard.flag());
        } catch (const OriginStagingFailure& failure) {
          error = failure.error();
        }
      }
      if (staged) {
        // The status check and the commit share one access to the state, so a file is not
        // committed on the strength of a status read earlier.
        agent->with([&](state::Agent& machine) {
          if (machine.download(id).status == DownloadStatus::Cancelled) return;
          machine.commit_staged_origin_file(id, file.ordinal, adapter->adapter_id(),
                                            to_state(*staged));
        });
        return;
      }
      // Bytes that became durable before the failure are credited.
      const std::uint64_t recorded = recorded_bytes(progress);
      // Credits the newly durable part alone: with 100 bytes recorded and 160 durable, the range
      // starts at 100 and is 60 long. Without it the next attempt would not know of those bytes.
      if (error->kind == OriginStagingError::Kind::Interrupted && error->durable_bytes > recorded) {
        const bool gone = agent->with([&](state::Agent& machine) {
          if (machine.download(id).status == DownloadStatus::Cancelled) return true;
          machine.record_origin_file_transfer_range(id, file.ordinal, recorded,
                                                    error->durable_bytes - recorded);
          return false;
        });
        if (gone) return;
      }
      if (cancelled(agent, id)) return;
      // Stalled and Io, the two retryable errors, are both in this list, so Xet gets a single
      // attempt per file. Its other errors end the transfer below without trying HTTP.
      if (xet_first && index == 0 && adapter_error(*error) &&
          (error->adapter == OriginAdapterError::Stalled ||
           error->adapter == OriginAdapterError::Missing ||
           error->adapter == OriginAdapterError::Unauthorized ||
           error->adapter == OriginAdapterError::Io)) {
        break;  // the HTTP adapter next, afresh and without a wait
      }
      // For HTTP, Missing and Unauthorized are final, as waiting is no remedy for them.
      const bool retryable =
          adapter_error(*error) && (error->adapter == OriginAdapterError::Stalled ||
                                    error->adapter == OriginAdapterError::Io);
      if (!retryable) state::fail(map_staging_error(*error));
      if (wait_for_transfer_retry(agent, id, delay, permitted) == RetryWait::Cancelled) return;
      // Stops at the maximum instead of wrapping to zero, which would repeat earlier request ids.
      if (retry != UINT64_MAX) ++retry;
      delay = std::min(delay * 2, MAX_DELAY);
    }
  }
}

}  // namespace

// Works in two passes: the first reconciles all files and checks that the rest of the plan fits,
// the second transfers. A plan that is too large therefore fails before a new byte is fetched. A
// normal return does not prove that every file was committed, since a cancellation also returns
// normally.
void transfer_origin_plan(const SharedAgent& agent,
                          const origin_transfer::OriginStagingStore& staging,
                          const SharedRegistry& registry, std::string_view id,
                          const origin::OriginPlan& plan, const OriginAdapterSet& adapters) {
  std::uint64_t required = 0;
  for (const auto& file : plan.files) {
    const OriginFileProgress progress = agent->with(
        [&](state::Agent& machine) { return machine.origin_file_progress(id, file.ordinal); });
    const std::uint64_t recorded = recorded_bytes(progress);
    try {
      // The partial data on disk is matched to the recorded count first, because the state's count
      // is what the sizes below and later resumes rely on.
      staging.reconcile_partial_to_durable(id, file, recorded);
    } catch (const OriginStagingFailure& failure) {
      state::fail(map_staging_error(failure.error()));
    }
    // A file of 1000 bytes with 400 recorded needs 600 more. The comparison keeps the unsigned
    // subtraction from wrapping when the recorded count reaches or exceeds the size.
    const std::uint64_t remaining = file.bytes > recorded ? file.bytes - recorded : 0;
    // Tested before the addition, as a wrapped sum would look small and pass the capacity check.
    if (required > UINT64_MAX - remaining) state::fail(AgentError::CounterOverflow);
    required += remaining;
  }
  std::uint64_t available = 0;
  try {
    available = staging.available_bytes();
  } catch (const OriginStagingFailure& failure) {
    state::fail(map_staging_error(failure.error()));
  }
  if (available < required) state::fail(AgentError::CapacityExceeded);

  for (const auto& file : plan.files) {
    const OriginFileProgress progress = agent->with(
        [&](state::Agent& machine) { return machine.origin_file_progress(id, file.ordinal); });
    // Verified files are skipped, so running the same plan again continues with the files that are
    // not finished.
    if (progress.state == AssetProgressState::Verified) continue;
    execute_file(agent, staging, registry, id, plan, file, adapters);
  }
}

}  // namespace vellox_razod_agent::background
