// Download completion: verifying, then (models) materializing through the model store, then
// completed; a failure is recorded with one public error.
#include "vellox-razod-agent/src/program/background/completion.hpp"

#include "vellox-razod-agent/src/models/model_store/model_store.hpp"

namespace vellox_razod_agent::background {
namespace {

using model_store::ModelMaterializationError;
using model_store::ModelMaterializationFailure;
using state::DownloadStatus;
using state::PublicError;

// Cancelled has no case of its own and would fall to OperationFailed, so both callers test for it
// before mapping.
PublicError materialization_error(ModelMaterializationError error) {
  switch (error) {
    case ModelMaterializationError::Integrity:
      return PublicError::VerificationFailed;
    case ModelMaterializationError::Storage:
      return PublicError::StorageUnavailable;
    default:
      return PublicError::OperationFailed;
  }
}

// Thrown outside the agent's lock to record a public error and stop (never inside a locked
// section: only agent errors may leave one without poisoning it).
struct Recorded {
  PublicError error;
};
[[noreturn]] void record(PublicError error) { throw Recorded{error}; }

// What a locked step decided.
struct Step {
  // Takes precedence over stop: locked throws when this is set, so the caller sees stop only from
  // a step that did not fail.
  std::optional<PublicError> failure;
  bool stop = false;
};

// Runs fn through the agent's with and turns its outcome into control flow. An exception of any
// kind becomes OperationFailed and its detail is dropped, while a failure the step returns is
// thrown only after with has finished.
template <class F>
Step locked(const SharedAgent& agent, F&& fn) {
  Step step;
  try {
    step = agent->with(std::forward<F>(fn));
  } catch (...) {
    record(PublicError::OperationFailed);
  }
  if (step.failure) record(*step.failure);
  return step;
}

}  // namespace

// Rethrows a staging failure as a materialization failure, the one type that the handler around
// prepare turns into a specific public error.
std::filesystem::path OriginStagingFiles::verified_path(std::string_view download_id,
                                                        const origin::OriginFile& file) const {
  try {
    return staging_->verified_path(download_id, file);
  } catch (const origin_transfer::OriginStagingFailure& failure) {
    throw ModelMaterializationFailure(
        model_store::map_staging_error(origin_transfer::code(failure.error())));
  }
}

// Whatever the staging error was, it is reported as Storage, which ends up as StorageUnavailable
// if it leaves prepare.
void OriginStagingFiles::discard_session(std::string_view download_id) const {
  try {
    staging_->discard_session(download_id);
  } catch (const origin_transfer::OriginStagingFailure&) {
    throw ModelMaterializationFailure(ModelMaterializationError::Storage);
  }
}

void finish_download_with_job(const SharedAgent& agent,
                              const origin_transfer::OriginStagingStore& staging,
                              model_store::ModelMaterializer* materializer,
                              const SharedRegistry& registry, std::string_view id) {
  try {
    // Steps 1 to 6 under one hold of the agent.
    std::optional<origin::OriginPlan> plan;
    const Step started = locked(agent, [&](state::Agent& machine) -> Step {
      const DownloadStatus status = machine.download(id).status;
      // A finished download is left untouched, so calling this again for the same id changes
      // nothing.
      if (state::is_terminal(status)) return {.failure = std::nullopt, .stop = true};
      if (status == DownloadStatus::Queued || status == DownloadStatus::Resolving) {
        return {.failure = PublicError::OperationFailed};
      }
      // The steps advance from wherever the record stands: Downloading goes through verification
      // and then materialization, while a record already Materializing skips both transitions and
      // goes straight to the plan.
      if (status == DownloadStatus::Downloading) machine.begin_verification(id);
      // Read again because begin_verification may just have changed the status tested below.
      const state::DownloadRecord current = machine.download(id);
      if (current.target != state::Target::Model) {
        machine.complete(id);
        return {.failure = std::nullopt, .stop = true};
      }
      if (current.status == DownloadStatus::Verifying) machine.begin_materialization(id);
      // Without a materializer the download stays materializing.
      if (materializer == nullptr) return {.failure = std::nullopt, .stop = true};
      // Taken out of the locked section so that prepare can run without holding the agent. Every
      // path that skips this line stops or fails, so the later dereference of plan has a value.
      plan = machine.origin_plan(id);
      return {};
    });
    if (started.stop) return;

    OperationGuard guard = [&] {
      try {
        return register_flag_operation(registry, id, OperationKind::Materialization);
      } catch (...) {
        record(PublicError::OperationFailed);
      }
    }();
    const CancelFlag flag = guard.flag();
    // A cancellation that came before the flag was registered could not have set it. Reading the
    // status after registration closes that gap, and prepare then starts with the flag already
    // true.
    locked(agent, [&](state::Agent& machine) -> Step {
      if (machine.download(id).status == DownloadStatus::Cancelled) flag->store(true);
      return {};
    });

    const OriginStagingFiles files(staging);
    std::unique_ptr<model_store::PreparedModelMaterialization> prepared;
    std::optional<ModelMaterializationError> prepare_error;
    try {
      prepared = materializer->prepare(id, *plan, files, flag);
    } catch (const ModelMaterializationFailure& failure) {
      // Held back rather than acted on here, so that the operation is released first whether
      // prepare succeeded or failed.
      prepare_error = failure.code();
    }
    try {
      guard.release();
    } catch (...) {
      record(PublicError::OperationFailed);
    }
    if (prepare_error) {
      // Returns without recording a failure, leaving the download's status as it is.
      if (*prepare_error == ModelMaterializationError::Cancelled) return;
      record(materialization_error(*prepare_error));
    }
    // The agent was unlocked during prepare, so the status is checked afresh. If it is now
    // Cancelled, the prepared result is dropped without a commit.
    locked(agent, [&](state::Agent& machine) -> Step {
      const DownloadStatus status = machine.download(id).status;
      if (status == DownloadStatus::Cancelled) return {.failure = std::nullopt, .stop = true};
      if (status != DownloadStatus::Materializing) return {.failure = PublicError::OperationFailed};
      // Committed under the lock, so that a cancellation cannot slip in between.
      try {
        prepared->commit();
      } catch (const ModelMaterializationFailure& failure) {
        // The status was just seen as Materializing under this same lock, so a Cancelled code here
        // does not match the record. Returning quietly would leave the download Materializing,
        // hence OperationFailed.
        return {.failure = failure.code() == ModelMaterializationError::Cancelled
                               ? PublicError::OperationFailed
                               : materialization_error(failure.code())};
      }
      // Comes after the commit, so a failed commit never leaves a download marked complete.
      machine.complete(id);
      return {};
    });
  } catch (const Recorded& recorded) {
    // The lock is no longer held here, because locked throws Recorded only once with has returned
    // or thrown.
    fail_nonterminal(agent, id, recorded.error);
  } catch (...) {
    fail_nonterminal(agent, id, PublicError::OperationFailed);
  }
}

}  // namespace vellox_razod_agent::background
