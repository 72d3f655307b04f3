/*
 * Admits one native background job at a time and gates each use of the memory reserved for it. The
 * worker raises a shared slot flag, reserves two leases under the command's digest and wraps them
 * in a job memory object. That object then goes through its steps in order: the retained lease is
 * claimed, an origin plan is accepted, and materialization gets a further lease, each step at most
 * once. A resume from a cached origin starts at the second step. Slot and shutdown flags are
 * shared between the worker, the job and its materialization memory, and every step reads them
 * again before going on.
 */
#include "vellox-razod-agent/src/models/common_compute_resources/core_background/core_background.hpp"

#include <cstdio>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"

namespace vellox_razod_agent::common_compute_resources::core_background {
namespace {

// The installed permission as the job checks take it: true or a code (false is Invalid).
Result installed_answer(const JobQueries& queries, CommonComputeResourceOwner& owner) {
  // An empty Result means permitted, so callers can write "if refusal". A query without an answer
  // passes on its own error code, while a plain false becomes Invalid.
  ResourceError error{};
  const std::optional<bool> permitted = queries.installed(owner, error);
  if (!permitted) return error;
  if (!*permitted) return ResourceError::Invalid;
  return std::nullopt;
}

Result installed_permitted(CommonComputeResourceOwner& owner) {
  return installed_answer(JobQueries{}, owner);
}

}  // namespace

std::string materialization_admitted_line(std::uint64_t phase_bytes, std::uint64_t retained_bytes,
                                          std::string_view command_sha256,
                                          std::optional<std::uint64_t> core_work_memory_bytes,
                                          std::string_view origin_plan_id,
                                          std::string_view owner_epoch) {
  // A missing measurement is written as null, so the line has the same keys either way.
  const base::Json observed =
      core_work_memory_bytes ? base::Json(*core_work_memory_bytes) : base::Json(nullptr);
  const base::Json fields(base::JsonObject{
      {"actual_phase_allocation_bytes", base::Json(phase_bytes)},
      {"actual_retained_job_allocation_bytes", base::Json(retained_bytes)},
      {"command_sha256", base::Json(std::string(command_sha256))},
      {"model_loaded", base::Json(true)},
      {"observed_Core_work_memory_bytes", observed},
      {"origin_plan_id", base::Json(std::string(origin_plan_id))},
      {"owner_epoch", base::Json(std::string(owner_epoch))},
  });
  return "native_model_materialization_admitted " + base::write_json(fields, {.sort_keys = true}) +
         "\n";
}

// Judged afresh on each call: the holder can lose permission while it still owns its leases, as
// soon as shutdown is raised or the slot is lowered. The phase lease is checked together with the
// retained one, not alone.
bool NativeModelMaterializationMemory::currently_permitted() const {
  return !flag_raised(shutdown_) && flag_raised(slot_) &&
         phase_->currently_permitted_with(*retained_, 0, 0);
}

// A cached resume starts with the resolution already marked as claimed. claim() turns such a job
// away, and claim_origin() insists on that mark, so without the preset the job could never get
// past resolution.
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
      resolution_claimed_(admitted.cached_origin_resume) {
  queries_ = std::move(admitted.queries);
}

// The first gate of each later step. It asks the retained lease only; the secondary lease is
// checked once, at admission.
bool NativeResolutionJobMemory::currently_permitted() const {
  return !shutdown_->load(std::memory_order_seq_cst) && slot_->load(std::memory_order_seq_cst) &&
         retained_->currently_permitted_for_work();
}

bool NativeResolutionJobMemory::belongs(const CommonComputeResourceOwner& owner) const {
  return retained_->belongs_to(owner);
}

// Hands the retained lease to the resolver once per job, while the job keeps its own reference.
// The error is preset to Invalid and is not cleared on success, so the caller must go by the
// pointer and read the code only when it is null.
Lease NativeResolutionJobMemory::claim(CommonComputeResourceOwner& owner,
                                       const state::PullCommand& command, ResourceError& error) {
  error = ResourceError::Invalid;
  if (cached_origin_resume_ || !currently_permitted() || !belongs(owner)) return nullptr;
  ResourceError digest_error{};
  // The digest is worked out again from the command passed in, so memory admitted for one command
  // cannot be claimed with another.
  const std::optional<std::string> digest = resolution_command_context(command, digest_error);
  if (!digest || *digest != digest_) return nullptr;
  if (const Result refusal = installed_permitted(owner)) {
    error = *refusal;
    return nullptr;
  }
  // The mark is set after all checks, so a refused call does not use up the single claim; of two
  // callers racing here, one gets the lease.
  bool expected = false;
  if (!resolution_claimed_.compare_exchange_strong(expected, true)) return nullptr;
  return retained_;
}

// Second step, valid once the resolution is claimed. The plan must name the admitted repository
// and hold between 1 and MAX_ORIGIN_FILES files. An empty Result means accepted, and a later call
// is refused as Invalid.
Result NativeResolutionJobMemory::claim_origin(CommonComputeResourceOwner& owner,
                                               const origin::OriginPlan& plan) {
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

Result NativeResolutionJobMemory::installed_permitted(CommonComputeResourceOwner& owner) const {
  return installed_answer(queries_, owner);
}

// Third step, for model targets whose second resume answer at admission was true. It reserves the
// phase lease and returns it bundled with the retained lease and both flags; dropping the returned
// object also ends the consumer token.
std::shared_ptr<NativeModelMaterializationMemory> NativeResolutionJobMemory::admit_materialization(
    CommonComputeResourceOwner& owner, const origin::OriginPlan& plan, ResourceError& error) {
  error = ResourceError::Invalid;
  if (!currently_permitted() || !installed_permitted_[1] || !model_target_ ||
      !origin_claimed_.load() || !belongs(owner)) {
    return nullptr;
  }
  if (const Result refusal = installed_permitted(owner)) {
    error = *refusal;
    return nullptr;
  }
  if (plan.repository != repository_ || !model_store::native_plan_bounded(plan)) return nullptr;
  // This mark is not taken back: if the reservation or a later check fails, the job cannot try
  // materialization again.
  bool expected = false;
  if (!materialization_admitted_.compare_exchange_strong(expected, true)) return nullptr;
  // The byte means nothing; its shared count does. The memory object takes the strong reference
  // and the job keeps a weak one, which expires when the last holder is gone, including when a
  // refusal below drops it early.
  auto consumer = std::make_shared<char>(0);
  {
    std::lock_guard<std::mutex> lock(materialization_mutex_);
    materialization_consumers_ = std::weak_ptr<void>(consumer);
  }
  // The prefix gives this lease a context of its own, distinct from the bare digest used for the
  // job's two leases.
  const std::string context =
      common_compute_runtime::sha256_hex("native-model-materialization-v1\n" + digest_);
  Lease phase = owner.reserve_in_process_memory(CommonAgentProduct::Ai, context,
                                                MATERIALIZATION_PHASE_BYTES, error);
  if (!phase) return nullptr;
  auto memory = std::make_shared<NativeModelMaterializationMemory>(phase, retained_, slot_,
                                                                   shutdown_, std::move(consumer));
  // Flags and leases may have changed while the reservation was made, so the new lease is checked
  // together with the retained one before anything is handed out.
  if (!memory->currently_permitted()) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  // The facts are needed for the log line, and failing to read them refuses the admission with
  // RecoveryRequired, whatever code the query set. The line is written only after the last check
  // has passed.
  const std::optional<NativeInstalledControlFacts> facts = queries_.control_facts(owner, error);
  if (!facts) {
    error = ResourceError::RecoveryRequired;
    return nullptr;
  }
  const std::string line = materialization_admitted_line(
      phase->claim().held.ram_bytes, retained_->claim().held.ram_bytes, digest_,
      facts->core_work_memory_bytes, plan.origin_plan_id, owner.owner_id());
  std::fwrite(line.data(), 1, line.size(), stderr);
  return memory;
}

// Runs the full set of checks and a trial reservation but returns null on every path, so the error
// code is the result: Invalid for a failed check, RecoveryRequired when the inference query has no
// answer, the reservation's own code if that fails, and CapacityUnavailable when it succeeds.
std::shared_ptr<NativePublicTransportMemory> NativeResolutionJobMemory::admit_public_transport(
    CommonComputeResourceOwner& owner, const state::PullCommand& command,
    const transport::TransportPlan& transport_plan, const origin::OriginPlan& origin_plan,
    const state::ResolvedPull& resolved, ResourceError& error) {
  error = ResourceError::Invalid;
  if (!currently_permitted() || !origin_claimed_.load() || !model_target_ ||
      !installed_permitted_[1] || !belongs(owner)) {
    return nullptr;
  }
  ResourceError digest_error{};
  const std::optional<std::string> digest = resolution_command_context(command, digest_error);
  if (!digest || *digest != digest_) return nullptr;
  if (installed_permitted(owner)) return nullptr;  // every refusal here is Invalid
  ResourceError inference_error{};
  const std::optional<bool> inference = queries_.product_inference(owner, inference_error);
  if (!inference) {
    error = ResourceError::RecoveryRequired;
    return nullptr;
  }
  if (!*inference ||
      !state::native_public_plan_bounded(command, transport_plan, origin_plan, resolved)) {
    return nullptr;
  }
  // Held until return, so two calls cannot have their trial reservations open at the same time.
  std::lock_guard<std::mutex> lock(public_transport_mutex_);
  if (public_transport_consumers_) return nullptr;
  const std::string context = common_compute_runtime::sha256_hex(
      "native-public-transport-v1\n" + digest_ + "\n" + origin_plan.origin_plan_id + "\n" +
      transport_plan.revision_id);
  Lease lease = owner.reserve_in_process_memory(CommonAgentProduct::Ai, context,
                                                PUBLIC_TRANSPORT_BYTES, error);
  if (!lease) return nullptr;
  // No public transport runs under a native job: the reservation goes back at once.
  lease.reset();
  error = ResourceError::CapacityUnavailable;
  return nullptr;
}

// Without an admission there is nothing to wait for. Between the raising of the mark and the
// storing of the token the answer is false, so a materialization just starting is not taken for a
// finished one.
bool NativeResolutionJobMemory::materialization_consumers_closed() const {
  if (!materialization_admitted_.load()) return true;
  std::lock_guard<std::mutex> lock(materialization_mutex_);
  return materialization_consumers_ && materialization_consumers_->expired();
}

bool NativeResolutionJobMemory::public_transport_consumers_closed() const {
  std::lock_guard<std::mutex> lock(public_transport_mutex_);
  return !public_transport_consumers_ || public_transport_consumers_->expired();
}

// Takes the job over and ends it. The slot is lowered first, while it can still be reached through
// the job, which lets the next admission in and fails the permission checks of this job's memory;
// then the job is destroyed.
void RetainedNativeBackgroundJob::confirmed_completion(
    std::unique_ptr<RetainedNativeBackgroundJob> job) {
  if (!job || !job->memory_) return;
  job->memory_->slot_->store(false, std::memory_order_seq_cst);
  job.reset();
}

// The calling thread is not counted: 4 threads ask the lease for 3 more. Zero stays zero, because
// subtracting from it would wrap to a huge unsigned number.
bool NativeBackgroundControllerCustody::accepts_public_peer(const CommonComputeMemoryLease& lease,
                                                            std::uint32_t threads) const {
  if (!lease.belongs_to(owner_)) return false;
  // An in-process claim has no work group of its own to be closed.
  if (!lease.currently_permitted_for_threads(threads == 0 ? 0 : threads - 1)) return false;
  return !liveness_.expired();
}

// Takes the slot, then the leases, then builds the job. Each refusal leaves its code in the error,
// and after the slot is taken an early return gives back whatever was reserved.
std::optional<NativeBackgroundJob> RetainedNativeBackgroundWorker::admit_job(
    const state::PullCommand& command, bool cached_origin_resume, ResourceError& error) {
  const auto refuse = [&](ResourceError code) -> std::optional<NativeBackgroundJob> {
    error = code;
    return std::nullopt;
  };
  if (shutdown_->load(std::memory_order_seq_cst)) return refuse(ResourceError::Invalid);
  // A cached resume has to pass the installed permission twice, a fresh job once.
  for (int asked = 0; asked < (cached_origin_resume ? 2 : 1); ++asked) {
    if (const Result refusal = installed_permitted(owner_)) return refuse(*refusal);
  }
  if (!command.validate()) return refuse(ResourceError::Invalid);
  // Two separate readings, both kept in the job: the first later gates claim_origin, the second
  // materialization and public transport.
  bool answers[2] = {false, false};
  for (bool& answer : answers) {
    const std::optional<bool> permitted = owner_.installed_cached_origin_resume_permitted(error);
    if (!permitted) return std::nullopt;
    answer = *permitted;
  }
  const bool model = command.target == state::Target::Model;
  // With answers true and false, a model target is refused but another target from huggingface
  // goes on. If the first answer is false this check lets the job through, and claim_origin
  // refuses it later.
  if (answers[0] && (command.source.provider != "huggingface" || (model && !answers[1]))) {
    return refuse(ResourceError::Invalid);
  }
  bool expected = false;
  if (!slot_->compare_exchange_strong(expected, true)) {
    return refuse(ResourceError::CapacityUnavailable);  // one job at a time
  }
  // Declared ahead of the leases, so on an early return they are destroyed first and the slot
  // opens last, when their memory has already been given back.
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
  // The first lease is asked again now that the second is held as well; both must still allow
  // work.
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
      .queries = {},
  };
  auto memory = std::shared_ptr<NativeResolutionJobMemory>(
      new NativeResolutionJobMemory(std::move(admitted)));
  // Not reached in this build (the installed permission never answers true); the job now holds
  // the slot until its completion is confirmed.
  release.slot.reset();
  return NativeBackgroundJob(std::move(memory));
}

}  // namespace vellox_razod_agent::common_compute_resources::core_background
