/*
 * Carries one resource claim from reservation to release, and answers for memory leases whether
 * their holder may go on. A claim is begun, bound to the child's scope and then finished; a
 * resident may in between give up its CPU threads and take them back. The store, reached under the
 * pool lock, decides every transition: it is given the claim's last known revision, and the record
 * it returns replaces `stored_`, while a failure leaves `stored_` as it was. Both destructors rely
 * on that, since the lifecycle still recorded there selects between release and recovery.
 */
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::common_compute_resources {
namespace {

using physical_resources::ResourceLifecycle;
using physical_resources::ResourceReleaseProof;
using resource_preferences::CommonResourcePreferencesError;

constexpr std::uint64_t MIN_HEADROOM = common_compute_host_pressure::MIN_HEADROOM;

// Memory and storage must each reach the floor by themselves, so plenty of one never offsets a
// lack of the other. Exactly MIN_HEADROOM passes; one byte less in either fails.
bool continues(const CommonComputeHostPressure& pressure) {
  return pressure.usable_memory_bytes() >= MIN_HEADROOM &&
         pressure.free_storage_bytes >= MIN_HEADROOM;
}

}  // namespace

// A claim reserved without an execution spec id can never start a runner, whatever spec is
// offered. The lifecycle test also turns down a claim that has already begun its spawn.
bool CommonComputeResourceClaim::can_start(
    const common_compute_runtime::CommonComputeExecutionSpec& spec) const {
  return stored_.request.context_sha256 == spec.execution_spec_sha256 && execution_spec_id_ &&
         *execution_spec_id_ == spec.execution_spec_id &&
         stored_.lifecycle == ResourceLifecycle::Reserved;
}

Result CommonComputeResourceClaim::begin_spawn() {
  ResourceError error{};
  // Capacity is read before the pool lock is taken, because the GPU inventory cache must not be
  // used while the pool mutex is held. GPUs are included only when this claim holds GPU memory.
  const auto capacity =
      owner_.capacity_for_residency(!stored_.held.gpu_memory_bytes.empty(), error);
  if (!capacity) return error;
  // Pressure may have risen since the reservation. Refusing here leaves the claim RESERVED, so it
  // can be tried again or finished normally.
  if (!continues(capacity->pressure)) return ResourceError::CapacityUnavailable;
  CommonComputeResourceOwner::PoolLock lock(*owner_.shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  const auto now = owner_.now(error);
  if (!now) return error;
  auto updated = lock.store().begin_resource_execution(
      owner_.owner_id_, stored_.request.reservation_id, stored_.revision, *now, error);
  if (!updated) return error;
  // Later calls send this record's revision, so skipping the assignment would leave them working
  // from an outdated one.
  stored_ = std::move(*updated);
  return std::nullopt;
}

Result CommonComputeResourceClaim::bind(const NativeProcessScope& scope) {
  CommonComputeResourceOwner::PoolLock lock(*owner_.shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  ResourceError error{};
  const auto now = owner_.now(error);
  if (!now) return error;
  auto updated = lock.store().bind_resource_custody(
      owner_.owner_id_, stored_.request.reservation_id, stored_.revision, scope, *now, error);
  if (!updated) return error;
  stored_ = std::move(*updated);
  return std::nullopt;
}

// The proof has to match the stage the claim is in; callers choose its kind, and the store judges
// it against the recorded revision.
Result CommonComputeResourceClaim::release(const ResourceReleaseProof& proof) {
  CommonComputeResourceOwner::PoolLock lock(*owner_.shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  ResourceError error{};
  const auto now = owner_.now(error);
  if (!now) return error;
  auto updated = lock.store().release_physical_resources(
      owner_.owner_id_, stored_.request.reservation_id, stored_.revision, proof, *now, error);
  if (!updated) return error;
  stored_ = std::move(*updated);
  return std::nullopt;
}

Result CommonComputeResourceClaim::spawn_failed(bool child_started) {
  // A child that did start may still be using the resources, so nothing is released. The claim
  // stays as recorded, and its destructor then marks a STARTING one for recovery.
  if (child_started) return ResourceError::RecoveryRequired;
  return release(
      {.kind = ResourceReleaseProof::Kind::Starting, .custody_sha256 = {}, .in_process = {}});
}

// Safe to call again after success, since a RELEASED claim reports success without touching the
// store. STARTING cannot end here: that stage is settled by `bind` or `spawn_failed`.
Result CommonComputeResourceClaim::finish() {
  switch (stored_.lifecycle) {
    case ResourceLifecycle::Reserved:
      return release(
          {.kind = ResourceReleaseProof::Kind::Reserved, .custody_sha256 = {}, .in_process = {}});
    case ResourceLifecycle::Active:
      // Without the digest of an ended scope there is no evidence that the child is gone, so
      // `set_release_custody_sha256` must come first.
      if (!release_custody_) return ResourceError::RecoveryRequired;
      return release({.kind = ResourceReleaseProof::Kind::Custody,
                      .custody_sha256 = *release_custody_,
                      .in_process = {}});
    case ResourceLifecycle::Released:
      return std::nullopt;  // no native child is ever prepared here
    case ResourceLifecycle::Starting:
    case ResourceLifecycle::RecoveryRequired:
      break;
  }
  return ResourceError::RecoveryRequired;
}

Result CommonComputeResourceClaim::resident_scope_check(const NativeProcessScope& scope,
                                                        std::string& digest) const {
  // An installed-envelope claim is never granted here: only ordinary claims go on.
  if (stored_.lifecycle != ResourceLifecycle::Active || stored_.request.cpu_envelope_parent) {
    return ResourceError::InvalidTransition;
  }
  native_process_scope::NativeScopeError scope_error{};
  const auto computed = scope.sha256(scope_error);
  if (!computed) return ResourceError::Invalid;
  // The scope offered must hash to the custody recorded for this claim, so one resident cannot
  // park or regain the threads of another. `digest` is written only once this holds.
  if (stored_.custody_sha256 != computed) return ResourceError::InvalidTransition;
  digest = *computed;
  return std::nullopt;
}

Result CommonComputeResourceClaim::park_resident_cpu(const NativeProcessScope& scope) {
  std::string digest;
  if (const Result failure = resident_scope_check(scope, digest)) return failure;
  // Already parked counts as success, which makes a repeated call harmless and spares a store
  // update.
  if (stored_.held.cpu_threads == 0) return std::nullopt;
  // Only the threads are given up. A resident holding 4 threads and 8 GiB keeps its 8 GiB, and any
  // GPU memory, with 0 threads.
  PhysicalResources parked = stored_.held;
  parked.cpu_threads = 0;
  CommonComputeResourceOwner::PoolLock lock(*owner_.shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  ResourceError error{};
  const auto now = owner_.now(error);
  if (!now) return error;
  auto updated =
      lock.store().reduce_resource_claim(owner_.owner_id_, stored_.request.reservation_id,
                                         stored_.revision, digest, parked, *now, error);
  if (!updated) return error;
  stored_ = std::move(*updated);
  return std::nullopt;
}

Result CommonComputeResourceClaim::reacquire_resident_cpu(const NativeProcessScope& scope) {
  std::string digest;
  if (const Result failure = resident_scope_check(scope, digest)) return failure;
  ResourceError error{};
  const auto capacity =
      owner_.capacity_for_residency(!stored_.held.gpu_memory_bytes.empty(), error);
  if (!capacity) return error;
  if (!continues(capacity->pressure)) return ResourceError::CapacityUnavailable;
  PhysicalResources restored = stored_.held;
  // The count comes from the original request, because the held value is 0 after parking. A claim
  // that requested 4 threads asks for 4 again, and the store weighs that against the budget read
  // above.
  restored.cpu_threads = stored_.request.resources.cpu_threads;
  CommonComputeResourceOwner::PoolLock lock(*owner_.shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  const auto now = owner_.now(error);
  if (!now) return error;
  auto updated =
      lock.store().reacquire_physical_resources(stored_.request.reservation_id, stored_.revision,
                                                digest, restored, capacity->budget, *now, error);
  if (!updated) return error;
  stored_ = std::move(*updated);
  return std::nullopt;
}

// Every failure, from an unreadable clock to a poisoned lock, reads as "no", so a caller cannot
// tell a refusal from an error. The claim itself is not changed.
bool CommonComputeResourceClaim::currently_permitted() {
  ResourceError error{};
  const auto capacity =
      owner_.capacity_for_residency(!stored_.held.gpu_memory_bytes.empty(), error);
  if (!capacity || !continues(capacity->pressure)) return false;
  const auto now = owner_.now(error);
  if (!now) return false;
  CommonComputeResourceOwner::PoolLock lock(*owner_.shared_);
  if (lock.poisoned()) return false;
  const auto permitted = lock.store().resource_execution_permitted(
      stored_.request.reservation_id, stored_.revision, capacity->budget, *now, error);
  return permitted.value_or(false);
}

std::optional<CommonComputeResourceClaim::CudaBinding> CommonComputeResourceClaim::cuda_binding(
    ResourceError& error) const {
  const auto& gpus = stored_.request.resources.gpu_memory_bytes;
  // No GPU is not an error: `error` is left untouched, so the caller should clear it beforehand to
  // tell this case from Invalid.
  if (gpus.empty()) return std::nullopt;
  const std::string& id = gpus.begin()->first;
  if (gpus.size() != 1 || !id.starts_with(CUDA_PREFIX)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  CudaBinding binding;
  binding.binding = "GPU-" + id.substr(CUDA_PREFIX.size());
  std::string text = "VELLOX-LOCALIZE-FLEET-GPU-IDENTITY-V1";
  // The zero byte separates the label from the binding and is part of the hashed length; leaving
  // it out would change every digest.
  text.push_back('\0');
  text += binding.binding;
  binding.sha256 = base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return binding;
}

// Failures are dropped here because a destructor has no way to report them.
CommonComputeResourceClaim::~CommonComputeResourceClaim() {
  switch (stored_.lifecycle) {
    case ResourceLifecycle::Reserved:
      (void)finish();
      return;
    case ResourceLifecycle::Starting:
    case ResourceLifecycle::Active: {
      // The work may still be running, so the claim is marked for recovery rather than released.
      // With a poisoned lock or no clock reading, the stored record stays as it is.
      CommonComputeResourceOwner::PoolLock lock(*owner_.shared_);
      if (lock.poisoned()) return;
      const std::optional<std::uint64_t> now = owner_.shared_->seams.wall_clock();
      if (!now) return;
      ResourceError error{};
      (void)lock.store().mark_resource_recovery(owner_.owner_id_, stored_.request.reservation_id,
                                                stored_.revision, *now, error);
      return;
    }
    case ResourceLifecycle::RecoveryRequired:
    case ResourceLifecycle::Released:
      return;
  }
}

// ---- Memory leases
// -------------------------------------------------------------------------------

CommonComputeMemoryLease::~CommonComputeMemoryLease() {
  native_process_scope::NativeScopeError scope_error{};
  const std::optional<std::string> digest = scope_.sha256(scope_error);
  // With no digest the release is skipped. `claim_` is destroyed after this body, and its own
  // destructor marks a still ACTIVE claim for recovery; the same happens if the release below
  // fails.
  if (!digest) return;
  // Released as the holder's own memory; the claim's drop then finds it RELEASED.
  (void)claim_->release({.kind = ResourceReleaseProof::Kind::InProcessMemory,
                         .custody_sha256 = {},
                         .in_process = {.reservation_id = claim_->stored_.request.reservation_id,
                                        .custody_sha256 = *digest}});
}

// Both tests are needed: handles can share one pool yet carry different owner ids.
bool CommonComputeMemoryLease::belongs_to(const CommonComputeResourceOwner& owner) const {
  return claim_->owner_.shared_ == owner.shared_ && claim().owner_epoch == owner.owner_id();
}

CommonComputeResourceOwner CommonComputeMemoryLease::owner() const { return claim_->owner_; }

bool CommonComputeMemoryLease::currently_permitted() const { return claim_->currently_permitted(); }

// Unreadable preferences refuse the work. An absent limit means no limit, whereas a limit of zero
// forbids work entirely.
bool CommonComputeMemoryLease::limits_allow(std::optional<std::uint32_t> threads) const {
  CommonResourcePreferencesError error{};
  const auto preferences = claim_->owner_.resource_preferences(error);
  if (!preferences) return false;
  const auto& limits = preferences->limits;
  if (limits.maximum_ram_bytes == std::uint64_t{0}) return false;
  if (!threads) return limits.maximum_cpu_threads != std::uint32_t{0};
  // With a limit of 4, a request for 4 threads passes and one for 6 does not.
  return !limits.maximum_cpu_threads || *limits.maximum_cpu_threads >= *threads;
}

bool CommonComputeMemoryLease::currently_permitted_for_work() const {
  return currently_permitted() && limits_allow(std::nullopt);
}

bool CommonComputeMemoryLease::currently_permitted_for_threads(std::uint32_t threads) const {
  if (threads == 0) return false;
  return currently_permitted() && limits_allow(threads);
}

// Both leases must be permitted. They are checked one after the other, each taking and leaving the
// pool lock, so the answer is not a single snapshot of the two.
bool CommonComputeMemoryLease::currently_permitted_with(const CommonComputeMemoryLease& other,
                                                        std::uint8_t mode,
                                                        std::uint32_t threads) const {
  if (!other.currently_permitted_for_work()) return false;
  // `threads` counts only in mode 1, where 0 is refused; any other mode ignores it.
  return mode == 1 ? currently_permitted_for_threads(threads) : currently_permitted_for_work();
}

}  // namespace vellox_razod_agent::common_compute_resources
