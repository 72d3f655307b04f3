// The routines the worker's steps share: error tables, failure marking, the retry wait, the
// resolution step and the discard of staged data.
#include <algorithm>
#include <chrono>
#include <thread>

#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::background {

using origin_transfer::OriginAdapterError;
using origin_transfer::OriginStagingError;
using runtime_resolution::ResolutionSourceError;
using runtime_resolution::ResolutionSourceFailure;
using state::DownloadStatus;
using state::PublicError;

// Collapses agent errors into three public ones: only capacity and verification failures keep
// their own meaning, and every other code reaches the caller as OperationFailed.
state::PublicError public_error_of(AgentError error) noexcept {
  switch (error) {
    case AgentError::CapacityExceeded:
      return PublicError::StorageUnavailable;
    case AgentError::AssetVerificationFailed:
      return PublicError::VerificationFailed;
    default:
      return PublicError::OperationFailed;
  }
}

// Chooses by `kind` first. The nested `adapter` value is consulted only for Adapter and
// Interrupted, so it has no influence on the other kinds.
AgentError map_staging_error(const OriginStagingError& error) noexcept {
  using Kind = OriginStagingError::Kind;
  switch (error.kind) {
    case Kind::Invalid:
      return AgentError::InvalidAsset;
    case Kind::UnsafePath:
    case Kind::StateMismatch:
      return AgentError::StateCorrupt;
    case Kind::Integrity:
      return AgentError::AssetVerificationFailed;
    case Kind::Io:
      return AgentError::RepositoryStorage;
    case Kind::Adapter:
    case Kind::Interrupted:
      // Only an adapter error of Storage becomes CapacityExceeded, which public_error_of then
      // turns into StorageUnavailable. Any other adapter error ends as InvalidTransfer.
      return error.adapter == OriginAdapterError::Storage ? AgentError::CapacityExceeded
                                                          : AgentError::InvalidTransfer;
  }
  return AgentError::InvalidTransfer;
}

// Best effort and silent: a missing download, a refused transition or an unusable agent all end in
// a plain return, so callers cannot tell whether the failure was recorded.
void fail_nonterminal(const SharedAgent& agent, std::string_view id, PublicError error) {
  try {
    agent->with([&](state::Agent& machine) {
      DownloadStatus status;
      try {
        status = machine.download(id).status;
      } catch (const AgentFailure&) {
        return;  // missing
      }
      // A download that has already ended keeps its result; a late failure must not overwrite it.
      if (state::is_terminal(status)) return;
      try {
        machine.fail_internal(id, error);
      } catch (const AgentFailure&) {
      }
    });
  } catch (...) {
    // A poisoned agent: nothing can be recorded.
  }
}

// Polls rather than blocking for the whole delay, so a cancellation or a lost permission is
// noticed after roughly one slice of sleep.
RetryWait wait_for_transfer_retry(const SharedAgent& agent, std::string_view id,
                                  std::chrono::milliseconds delay,
                                  const std::function<bool()>& permitted) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  if (!permitted()) state::fail(AgentError::InvalidTransition);
  for (;;) {
    // The status is read in a short `with` call of its own, which keeps the sleep below outside
    // the agent's callback.
    const bool cancelled = agent->with([&](state::Agent& machine) {
      return machine.download(id).status == DownloadStatus::Cancelled;
    });
    if (cancelled) return RetryWait::Cancelled;
    const auto now = std::chrono::steady_clock::now();
    // Cancellation is tested before the deadline, so a cancelled download reports Cancelled even
    // when the delay has run out or was zero.
    if (now >= deadline) return RetryWait::Elapsed;
    // Sleeps at most 100 ms at a time: a 250 ms delay takes about 100, 100 and then the remaining
    // 50.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(100)));
    if (!permitted()) state::fail(AgentError::InvalidTransition);
  }
}

void resolve_download_admitted(const SharedAgent& agent,
                               const std::shared_ptr<ResolutionSource>& source,
                               const SharedRegistry& registry, std::string_view id) {
  // Registered before the state changes, and held to the end of the function, because the fetch
  // below watches this guard's flag.
  OperationGuard guard = ActiveResolutionGuard::register_(registry, id, source);
  std::optional<state::PullCommand> command = agent->with([&](state::Agent& machine) {
    if (machine.download(id).status == DownloadStatus::Cancelled) {
      return std::optional<state::PullCommand>();
    }
    return std::optional<state::PullCommand>(machine.begin_resolution(id).second);
  });
  if (!command) return;
  runtime_resolution::ResolutionBytes bytes;
  try {
    // Fetched outside any `with` call, so the download's status can change meanwhile and is
    // checked again afterwards.
    bytes = source->fetch_owned_with_cancel(*command, *guard.flag());
  } catch (const ResolutionSourceFailure& failure) {
    // A cancelled fetch records nothing and leaves the download's status as it is.
    if (failure.error() == ResolutionSourceError::Cancelled) return;
    agent->with([&](state::Agent& machine) {
      if (machine.download(id).status != DownloadStatus::Resolving) {
        state::fail(AgentError::InvalidResolverOutput);
      }
      machine.fail_resolution(id, failure.error());
    });
    return;
  }
  agent->with([&](state::Agent& machine) {
    // The download may have been cancelled while the bytes were arriving; they are then dropped
    // unread.
    if (machine.download(id).status == DownloadStatus::Cancelled) return;
    machine.accept_owned_resolution_bytes(id, std::move(bytes));
  });
}

// The origin store goes first, and a failure there leaves the second store untouched. Whatever
// either store throws surfaces as RepositoryStorage.
void discard_staging(const origin_transfer::OriginStagingStore& origin_staging,
                     const staging::StagingStore* staging, std::string_view download_id) {
  try {
    origin_staging.discard_session(download_id);
  } catch (...) {
    state::fail(AgentError::RepositoryStorage);
  }
  if (staging == nullptr) return;
  try {
    staging->discard_session(download_id);
  } catch (...) {
    state::fail(AgentError::RepositoryStorage);
  }
}

}  // namespace vellox_razod_agent::background
