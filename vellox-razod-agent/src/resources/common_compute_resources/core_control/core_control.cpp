/*
 * Guards control memory with the owner's gate and accounts for the metadata bytes drawn from it. A
 * response request passes the gate, then goes through the owner to a metadata reservation, whose
 * lifetime holds both its bytes and the allocation behind them. The pool keeps only a weak
 * reference, so the allocation ends with its last reservation and the next request retains a new
 * one. Permission is asked of the gate again at each query, not stored with the grant.
 */
#include "vellox-razod-agent/src/resources/common_compute_resources/core_control/core_control.hpp"

#include <exception>

namespace vellox_razod_agent::common_compute_resources::core_control {

Result ControlGate::run(const CommonComputeResourceOwner& owner) {
  return run_answering(owner, ResourceError::RecoveryRequired);
}

Result ControlGate::run_answering(const CommonComputeResourceOwner& owner, ResourceError sql_pool) {
  CommonComputeResourceOwner handle = owner;  // a clone shares the pool
  return handle.native_custody_gate(sql_pool);
}

bool ControlGate::same_pool(const CommonComputeResourceOwner& a,
                            const CommonComputeResourceOwner& b) {
  // Compares the identity of the shared state, not its contents: two owners opened separately
  // differ even if their records are equal.
  return a.shared_ == b.shared_;
}

NativeCoreControlMemoryWeak NativeCoreControlMemory::downgrade() const {
  return NativeCoreControlMemoryWeak(allocation_);
}

std::optional<NativeCoreControlMemory> NativeCoreControlMemoryWeak::upgrade() const {
  // Locking the weak pointer tests and takes the share in one step, so the allocation cannot
  // vanish between the check and its use.
  std::shared_ptr<const Allocation> strong = allocation_.lock();
  if (!strong) return std::nullopt;
  return NativeCoreControlMemory(std::move(strong));
}

NativeCoreMetadataPool::NativeCoreMetadataPool()
    : retain_([](CommonComputeResourceOwner& owner)
                  -> std::variant<NativeCoreControlMemory, ResourceError> {
        // The owner never hands control memory out; a passing gate still refuses.
        return owner.retain_native_control_memory().value_or(ResourceError::CapacityUnavailable);
      }) {}

std::shared_ptr<MetadataReservation> NativeCoreMetadataPool::reserve(
    CommonComputeResourceOwner& owner, std::uint64_t bytes, ResourceError& error) {
  // The upper bound also keeps `METADATA_POOL_BYTES - bytes` below from wrapping round.
  if (bytes < 1 || bytes > METADATA_POOL_BYTES) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  // Held to the end, so two callers that find no allocation cannot both retain one. The retainer
  // and the gate run under this lock and must not call `reserve` on the same pool.
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_) {
    error = ResourceError::Storage;
    return nullptr;
  }
  // Declared after the lock, so it is destroyed first and writes the flag while the mutex is still
  // held. Comparing exception counts lets the ordinary early returns leave the pool usable.
  struct Poison {  // a fault while the lock is held poisons it
    bool& flag;
    int unwinding = std::uncaught_exceptions();
    ~Poison() {
      if (std::uncaught_exceptions() > unwinding) flag = true;
    }
  } poison{poisoned_};
  std::shared_ptr<MetadataAllocation> allocation = current_.lock();
  if (!allocation) {
    std::variant<NativeCoreControlMemory, ResourceError> retained = retain_(owner);
    if (const ResourceError* refusal = std::get_if<ResourceError>(&retained)) {
      error = *refusal;
      return nullptr;
    }
    allocation = std::make_shared<MetadataAllocation>(
        std::get<NativeCoreControlMemory>(std::move(retained)));
    // Stored before the owner check below; if that check refuses a new allocation, the last strong
    // reference goes on return and this pointer expires.
    current_ = allocation;
  }
  const CommonComputeResourceOwner& holder = allocation->control.owner();
  if (!ControlGate::same_pool(holder, owner) || holder.owner_id() != owner.owner_id()) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  std::uint64_t used = allocation->used.load(std::memory_order_acquire);
  // Reservations give bytes back without taking the mutex, so the count can move even here and
  // needs a compare-exchange, which reloads `used` when it fails. With 16 MiB used, a request for
  // 16 MiB meets a limit of 16 MiB and passes; one more byte then meets 32 MiB minus 1 and is
  // refused.
  for (;;) {
    if (used > METADATA_POOL_BYTES - bytes) {
      error = ResourceError::CapacityUnavailable;
      return nullptr;
    }
    if (allocation->used.compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel)) {
      break;
    }
  }
  // Built once the bytes are counted and before permission is asked, so a refusal can undo the
  // count through the destructor.
  auto reservation = std::make_shared<MetadataReservation>(allocation, bytes);
  if (!allocation->control.currently_permitted()) {
    reservation.reset();  // gives the bytes back
    error = ResourceError::RecoveryRequired;
    return nullptr;
  }
  return reservation;
}

bool NativeCoreAuxiliaryResources::currently_permitted() const {
  (void)ControlGate::run(owner_);
  return false;  // the gate's answer is never a grant for auxiliary resources
}

std::optional<std::filesystem::path> NativeCoreControlCustody::broker_program(
    ResourceError& error) const {
  // The SQL pool has no broker at all (Invalid); a native pool's gate decides its code.
  error = ControlGate::run_answering(owner_, ResourceError::Invalid)
              .value_or(ResourceError::RecoveryRequired);
  return std::nullopt;
}

bool NativeCoreControlCustody::belongs_to_owner(const CommonComputeResourceOwner& owner) const {
  // Identity is compared first, so a foreign owner is turned away without running the gate.
  if (!ControlGate::same_pool(owner_, owner) || owner_.owner_id() != owner.owner_id()) {
    return false;
  }
  return currently_permitted();
}

std::optional<NativeCoreResponseMemory> NativeCoreControlCustody::allocate_response(
    std::uint64_t bytes, ResourceError& error) {
  // The gate comes first, so a refused custody never reaches the metadata budget.
  if (const Result refusal = ControlGate::run(owner_)) {
    error = *refusal;
    return std::nullopt;
  }
  std::shared_ptr<MetadataReservation> reservation =
      owner_.retain_native_metadata_memory(bytes, error);
  if (!reservation) return std::nullopt;
  return NativeCoreResponseMemory(std::move(reservation));
}

std::optional<bool> NativeCoreControlCustody::installed_programme(ResourceError& error) {
  return owner_.installed_programme(error);
}

std::optional<bool> NativeCoreControlCustody::product_inference_permitted(ResourceError& error) {
  // The owner's own error is dropped: whatever went wrong, the caller gets RecoveryRequired, while
  // an answer of false passes through as an answer.
  ResourceError failure{};
  const std::optional<bool> permitted = owner_.installed_product_inference_permitted(failure);
  if (!permitted) {
    error = ResourceError::RecoveryRequired;
    return std::nullopt;
  }
  return permitted;
}

}  // namespace vellox_razod_agent::common_compute_resources::core_control
