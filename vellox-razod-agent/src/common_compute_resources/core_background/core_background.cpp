/*
 * Admits at most one job at a time per worker and guards what that job may do afterwards.
 * admit_job checks the permission and the command, takes the slot flag, reserves two memory leases
 * under the command's digest and moves it all into NativeResolutionJobMemory. There claim hands
 * out the retained lease once, to the same owner and command, and claim_origin follows once with a
 * plan for the same repository. Slot and shutdown flags are shared with the worker, so a change to
 * either is seen by a job already running.
 */
#include "vellox-razod-agent/src/common_compute_resources/core_background/core_background.hpp"

#include <exception>

#include "vellox-razod-agent/src/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/origin/origin.hpp"
#include "vellox-razod-agent/src/state/state.hpp"

namespace vellox_razod_agent::common_compute_resources::core_background {
namespace {

// The installed permission as the job checks take it: true or a code (false is Invalid).
Result installed_permitted(CommonComputeResourceOwner& owner) {
  ResourceError error{};
  const std::optional<bool> permitted = owner.installed_cached_origin_resume_permitted(error);
  // The sense is turned round from the owner's answer: an engaged Result is a refusal and an empty
  // one means go on, which is why callers write `if (refusal)`.
  if (!permitted) return error;
  if (!*permitted) return ResourceError::Invalid;
  return std::nullopt;
}

}  // namespace

// The digest covers the compact JSON, so two commands match only if their documents do. Admission
// stores it and claim computes it again, which ties a job to the command it was admitted for. On
// success `error` is left as it was.
std::optional<std::string> resolution_command_context(const state::PullCommand& command,
                                                      ResourceError& error) {
  if (!command.validate()) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  try {
    return common_compute_runtime::sha256_hex(command.compact_json());
  } catch (const std::exception&) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
}

// A cached-origin resume has no resolution to claim, so its flag starts out set; claim_origin
// requires that flag and would otherwise refuse each resume.
NativeResolutionJobMemory::NativeResolutionJobMemory(Admitted admitted)
    : digest_(std::move(admitted.digest)),
      repository_(std::move(admitted.repository)),
      retained_(std::move(admitted.retained)),
      secondary_(std::move(admitted.secondary)),
      slot_(std::move(admitted.slot)),
      shutdown_(std::move(admitted.shutdown)),
      cached_origin_resume_(admitted.cached_origin_resume),
      installed_permitted_{admitted.installed_permitted[0], admitted.installed_permitted[1]},
      model_target_(admitted.model_target),
      resolution_claimed_(admitted.cached_origin_resume) {}

// Asked anew on each claim, since all three can change while the job lives: shutdown begins, the
// slot is given back, or the lease loses its permission.
bool NativeResolutionJobMemory::currently_permitted() const {
  return !shutdown_->load(std::memory_order_seq_cst) && slot_->load(std::memory_order_seq_cst) &&
         retained_->currently_permitted_for_work();
}

bool NativeResolutionJobMemory::belongs(const CommonComputeResourceOwner& owner) const {
  return retained_->belongs_to(owner);
}

Lease NativeResolutionJobMemory::claim(CommonComputeResourceOwner& owner,
                                       const state::PullCommand& command, ResourceError& error) {
  // Set first so that each bare `return nullptr` below reports Invalid; only a refusal by the
  // owner replaces it.
  error = ResourceError::Invalid;
  if (cached_origin_resume_ || !currently_permitted() || !belongs(owner)) return nullptr;
  ResourceError digest_error{};
  const std::optional<std::string> digest = resolution_command_context(command, digest_error);
  if (!digest || *digest != digest_) return nullptr;
  if (const Result refusal = installed_permitted(owner)) {
    error = *refusal;
    return nullptr;
  }
  // Taken last, so a claim refused above leaves the flag alone and a later correct one can still
  // succeed. Of two callers arriving together, one turns false into true and the other gets
  // nullptr.
  bool expected = false;
  if (!resolution_claimed_.compare_exchange_strong(expected, true)) return nullptr;
  return retained_;
}

Result NativeResolutionJobMemory::claim_origin(CommonComputeResourceOwner& owner,
                                               const origin::OriginPlan& plan) {
  // For a normal job the flag means that claim succeeded earlier, so the order is claim, then
  // claim_origin. The stored answer dates from admission; the owner is asked again below for the
  // present one.
  if (!currently_permitted() || !installed_permitted_[0] || !resolution_claimed_.load()) {
    return ResourceError::Invalid;
  }
  if (!belongs(owner)) return ResourceError::Invalid;
  if (const Result refusal = installed_permitted(owner)) return refusal;
  if (plan.repository != repository_ || plan.files.empty() ||
      plan.files.size() > MAX_ORIGIN_FILES) {
    return ResourceError::Invalid;
  }
  bool expected = false;
  if (!origin_claimed_.compare_exchange_strong(expected, true)) return ResourceError::Invalid;
  return std::nullopt;
}

// Once materialization was admitted, a missing consumer handle counts as still open. The public
// transport check below takes a missing handle as closed.
bool NativeResolutionJobMemory::materialization_consumers_closed() const {
  if (!materialization_admitted_.load()) return true;
  std::lock_guard<std::mutex> lock(materialization_mutex_);
  return materialization_consumers_ && materialization_consumers_->expired();
}

bool NativeResolutionJobMemory::public_transport_consumers_closed() const {
  std::lock_guard<std::mutex> lock(public_transport_mutex_);
  return !public_transport_consumers_ || public_transport_consumers_->expired();
}

void RetainedNativeBackgroundJob::confirmed_completion(
    std::unique_ptr<RetainedNativeBackgroundJob> job) {
  if (!job || !job->memory_) return;
  // The flag is reached through the job, so it is cleared before the reset. From here on
  // currently_permitted is false for other holders of the same memory.
  job->memory_->slot_->store(false, std::memory_order_seq_cst);
  job.reset();
}

// `threads` includes the peer's own thread, so 2 asks the lease for 1. Zero stays 0, because
// subtracting from it would wrap to 4294967295.
bool NativeBackgroundControllerCustody::accepts_public_peer(const CommonComputeMemoryLease& lease,
                                                            std::uint32_t threads) const {
  if (!lease.belongs_to(owner_)) return false;
  // An in-process claim has no work group of its own to be closed.
  if (!lease.currently_permitted_for_threads(threads == 0 ? 0 : threads - 1)) return false;
  return !liveness_.expired();
}

std::optional<NativeBackgroundJob> RetainedNativeBackgroundWorker::admit_job(
    const state::PullCommand& command, bool cached_origin_resume, ResourceError& error) {
  const auto refuse = [&](ResourceError code) -> std::optional<NativeBackgroundJob> {
    error = code;
    return std::nullopt;
  };
  if (shutdown_->load(std::memory_order_seq_cst)) return refuse(ResourceError::Invalid);
  // A resume has to be permitted on two asks in a row, a normal job on one.
  for (int asked = 0; asked < (cached_origin_resume ? 2 : 1); ++asked) {
    if (const Result refusal = installed_permitted(owner_)) return refuse(*refusal);
  }
  if (!command.validate()) return refuse(ResourceError::Invalid);
  bool answers[2] = {false, false};
  for (bool& answer : answers) {
    const std::optional<bool> permitted = owner_.installed_cached_origin_resume_permitted(error);
    if (!permitted) return std::nullopt;
    answer = *permitted;
  }
  const bool model = command.target == state::Target::Model;
  // With the first answer true, the provider must be "huggingface", and a Model target needs the
  // second answer too. Answers {true, false} refuse Model but let Cache go on.
  if (answers[0] && (command.source.provider != "huggingface" || (model && !answers[1]))) {
    return refuse(ResourceError::Invalid);
  }
  bool expected = false;
  if (!slot_->compare_exchange_strong(expected, true)) {
    return refuse(ResourceError::CapacityUnavailable);  // one job at a time
  }
  // Built only after the exchange succeeded, so a caller that lost the slot cannot clear the
  // winner's flag. As the earliest of these locals it is destroyed last, after the leases below
  // have been let go.
  struct Release {  // frees the slot unless the job takes it over
    Flag slot;
    ~Release() {
      if (slot) slot->store(false, std::memory_order_seq_cst);
    }
  } release{slot_};
  const std::optional<std::string> digest = resolution_command_context(command, error);
  if (!digest) return std::nullopt;
  Lease retained =
      owner_.reserve_in_process_memory(CommonAgentProduct::Ai, *digest, RETAINED_JOB_BYTES, error);
  if (!retained) return std::nullopt;
  Lease secondary =
      owner_.reserve_in_process_memory(CommonAgentProduct::Ai, *digest, SECONDARY_JOB_BYTES, error);
  if (!secondary) return std::nullopt;
  // Holding a lease is not enough; both must be permitted for work at this moment, or the job is
  // refused and the slot freed.
  if (!retained->currently_permitted_for_work() || !secondary->currently_permitted_for_work()) {
    return refuse(ResourceError::CapacityUnavailable);
  }
  NativeResolutionJobMemory::Admitted admitted{
      .digest = *digest,
      .repository = command.source.repository,
      .retained = std::move(retained),
      .secondary = std::move(secondary),
      .slot = slot_,
      .shutdown = shutdown_,
      .cached_origin_resume = cached_origin_resume,
      .installed_permitted = {answers[0], answers[1]},
      .model_target = model,
  };
  // If this allocation throws, `release` is still armed and gives the slot back.
  auto memory = std::shared_ptr<NativeResolutionJobMemory>(
      new NativeResolutionJobMemory(std::move(admitted)));
  // Not reached in this build (the installed permission never answers true); the job now holds
  // the slot until its completion is confirmed.
  release.slot.reset();
  return NativeBackgroundJob(std::move(memory));
}

}  // namespace vellox_razod_agent::common_compute_resources::core_background
