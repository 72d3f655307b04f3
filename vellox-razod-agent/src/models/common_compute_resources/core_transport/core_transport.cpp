/*
 * Makes transport custodies and decides whether the holder of one may go on. require_io is the
 * centre: it reads the close flags and the owner's gate, and for class 1 also the preferences and
 * the leases. Purpose-bound methods reach it through entry_checks before they look at a lease, a
 * job or an admission, so a refusal there takes nothing. Child custodies share one path: the
 * parent's checks, a test of what was handed in, a new custody from retain_native_transport, then
 * with_work_memory, which installs the lease and gates again.
 */
#include "vellox-razod-agent/src/models/common_compute_resources/core_transport/core_transport.hpp"

#include "vellox-razod-agent/src/models/common_compute_resources/core_background/core_background.hpp"
#include "vellox-razod-agent/src/transfer/coverage_relay_owned/admission.hpp"

namespace vellox_razod_agent::common_compute_resources::core_transport {
namespace {

using platform_contract::native_core::inside_async_runtime;

// A flag that was not given counts as not set, so a custody without one is open. The acquire load
// lets the reader see what the closing thread wrote before a release store.
bool flag_set(const Flag& flag) { return flag && flag->load(std::memory_order_acquire); }

bool limits_forbid_work(const resource_preferences::CommonResourcePreferences& preferences) {
  return preferences.limits.maximum_cpu_threads == std::uint32_t{0} ||
         preferences.limits.maximum_ram_bytes == std::uint64_t{0};
}

}  // namespace

std::unique_ptr<NativeCoreTransportCustody> retain_native_transport(
    CommonComputeResourceOwner& owner, std::uint8_t purpose, ResourceError& error) {
  // A custody blocks on runtimes of its own and must be made outside any runtime.
  if (inside_async_runtime()) {
    error = ResourceError::RecoveryRequired;
    return nullptr;
  }
  const std::optional<bool> installed = owner.installed_programme(error);
  if (!installed) return nullptr;
  // The installed programme never gets a transport custody; the SQL pool has none to give.
  if (const Result refusal = owner.native_custody_gate(
          *installed ? ResourceError::Invalid : ResourceError::RecoveryRequired)) {
    error = *refusal;
    return nullptr;
  }
  // Reached only when the gate let an installed owner pass; it is still refused, now as a
  // shortage.
  if (*installed) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  // The constructor is private and open to this function as a friend, so make_unique cannot call
  // it. The owner is copied into the custody.
  return std::unique_ptr<NativeCoreTransportCustody>(
      new NativeCoreTransportCustody(owner, purpose));
}

Result NativeCoreTransportCustody::require_io(std::uint8_t io_class) {
  // The flags are read first, so a closed custody answers CapacityUnavailable even where the
  // owner's gate would answer RecoveryRequired.
  if (flag_set(close_flag_) || flag_set(second_close_flag_)) {
    return ResourceError::CapacityUnavailable;
  }
  // The native work-group test applies only to native claims; the leases of this pool are
  // in-process claims, for which it does not apply.
  if (const Result refusal = owner_.native_custody_gate(ResourceError::RecoveryRequired)) {
    return refusal;
  }
  // Class 0 ends here; every other value goes on to the preferences and the leases.
  if (io_class == 0) return std::nullopt;
  resource_preferences::CommonResourcePreferencesError error{};
  const auto preferences = owner_.resource_preferences(error);
  if (!preferences) return ResourceError::RecoveryRequired;
  if (limits_forbid_work(*preferences)) return ResourceError::CapacityUnavailable;
  return work_leases_permitted();
}

Result NativeCoreTransportCustody::work_leases_permitted() {
  if (!work_lease_ || !work_lease_->currently_permitted())
    return ResourceError::CapacityUnavailable;
  // These are used without a null test because retain_work_memory turns null leases away before it
  // stores any. An empty list passes, so the work lease alone can satisfy the gate.
  for (const Lease& lease : retained_work_leases_) {
    if (!lease->currently_permitted()) return ResourceError::CapacityUnavailable;
  }
  return std::nullopt;
}

// The order fixes the code a caller sees: inside a runtime a wrong purpose still gives
// RecoveryRequired, and outside one a wrong purpose gives Invalid even on a closed custody.
Result NativeCoreTransportCustody::entry_checks(std::uint8_t purpose) {
  if (inside_async_runtime()) return ResourceError::RecoveryRequired;
  if (purpose_ != purpose) return ResourceError::Invalid;
  return require_io(0);
}

Result NativeCoreTransportCustody::client_check() {
  if (inside_async_runtime()) return ResourceError::RecoveryRequired;
  if (const Result refusal = require_io(0)) return refusal;
  ResourceError error{};
  const std::optional<bool> installed = owner_.installed_programme(error);
  if (!installed) return error;
  // The installed programme never gets a client of its own.
  if (*installed) return ResourceError::CapacityUnavailable;
  return std::nullopt;
}

Result NativeCoreTransportCustody::public_peer() {
  if (const Result refusal = entry_checks(ORIGIN_ADAPTERS)) return refusal;
  return ResourceError::Invalid;
}

std::unique_ptr<NativeCoreTransportCustody> NativeCoreTransportCustody::with_work_memory(
    std::unique_ptr<NativeCoreTransportCustody> custody, Lease lease, ResourceError& error) {
  if (!lease || !lease->belongs_to(custody->owner_)) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  // The lease is stored before the gate is asked because class 1 refuses a custody without a work
  // lease.
  custody->work_lease_ = std::move(lease);
  if (const Result refusal = custody->require_io(1)) {
    error = *refusal;
    return nullptr;
  }
  return custody;
}

Result NativeCoreTransportCustody::retain_work_memory(const std::vector<Lease>& leases) {
  // All leases are tested before one is stored, so a foreign lease in second place leaves the list
  // unchanged.
  for (const Lease& lease : leases) {
    if (!lease || !lease->belongs_to(owner_) || !lease->currently_permitted()) {
      return ResourceError::CapacityUnavailable;
    }
  }
  retained_work_leases_.insert(retained_work_leases_.end(), leases.begin(), leases.end());
  return require_io(1);
}

Result NativeCoreTransportCustody::require_work_buffer_bytes(std::uint64_t bytes) {
  if (const Result refusal = require_io(1)) return refusal;
  if (bytes == 0 || !work_lease_) return ResourceError::CapacityUnavailable;
  // Only the work lease counts towards the buffer, not the retained ones. With 1048576 bytes held,
  // a request for 1048576 passes and one for 1048577 is refused.
  if (work_lease_->claim().held.ram_bytes < bytes) return ResourceError::CapacityUnavailable;
  return std::nullopt;
}

Result NativeCoreTransportCustody::compiled_private_origin_endpoint() {
  if (const Result refusal = entry_checks(ORIGIN_ADAPTERS)) return refusal;
  if (!job_bound_) return std::nullopt;
  ResourceError error{};
  if (!owner_.installed_cached_origin_resume_permitted(error)) return error;
  return std::nullopt;
}

Result NativeCoreTransportCustody::compiled_private_resolution_endpoint() {
  if (const Result refusal = entry_checks(RESOLUTION_SOURCE)) return refusal;
  ResourceError error{};
  if (!owner_.installed_cached_origin_resume_permitted(error)) return error;
  return std::nullopt;
}

std::unique_ptr<NativeCoreTransportCustody> NativeCoreTransportCustody::with_coverage_admission(
    Lease lease, ResourceError& error) {
  if (const Result refusal = entry_checks(COVERAGE_FETCHER)) {
    error = *refusal;
    return nullptr;
  }
  // A lease that may not work is a wrong admission, not a shortage.
  if (!lease || !lease->belongs_to(owner_) || !lease->currently_permitted_for_work()) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  std::unique_ptr<NativeCoreTransportCustody> custody =
      retain_native_transport(owner_, COVERAGE_FETCHER, error);
  if (!custody) return nullptr;
  return with_work_memory(std::move(custody), std::move(lease), error);
}

std::unique_ptr<NativeCoreTransportCustody> NativeCoreTransportCustody::relay_child(
    const coverage_relay_owned::CoverageRelayAdmission& admission, ResourceError& error) {
  if (const Result refusal = entry_checks(COVERAGE_RELAY)) {
    error = *refusal;
    return nullptr;
  }
  if (!admission.belongs_to_owner(owner_)) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  std::unique_ptr<NativeCoreTransportCustody> custody =
      retain_native_transport(owner_, COVERAGE_RELAY, error);
  if (!custody) return nullptr;
  custody = with_work_memory(std::move(custody), admission.lease(), error);
  if (!custody) return nullptr;
  custody->close_flag_ = admission.close_flag();
  // with_work_memory gated before the close flag was in place, so an admission that is already
  // closed is caught only by this second look.
  if (const Result refusal = custody->require_io(1)) {
    error = *refusal;
    return nullptr;
  }
  // The session's memory must hold what the owner reserves for a native relay worker.
  if (custody->work_lease_->claim().held.ram_bytes < coverage_relay_owned::RELAY_WORKER_BYTES) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  return custody;
}

std::optional<ResolutionAdmission> NativeCoreTransportCustody::bind_resolution_job(
    const state::PullCommand& command, core_background::NativeResolutionJobMemory& job,
    ResourceError& error) {
  if (const Result refusal = entry_checks(RESOLUTION_SOURCE)) {
    error = *refusal;
    return std::nullopt;
  }
  // Claimed only after the entry checks, so a refusal there leaves the job unclaimed.
  Lease lease = job.claim(owner_, command, error);
  if (!lease) return std::nullopt;
  std::unique_ptr<NativeCoreTransportCustody> custody =
      retain_native_transport(owner_, RESOLUTION_SOURCE, error);
  if (!custody) return std::nullopt;  // the lease handle goes with this frame
  // The lease is copied, not moved, because the admission returned below holds a handle to it
  // beside the custody.
  custody = with_work_memory(std::move(custody), lease, error);
  if (!custody) return std::nullopt;
  custody->close_flag_ = job.shutdown_flag();
  return ResolutionAdmission{std::move(custody), std::move(lease)};
}

}  // namespace vellox_razod_agent::common_compute_resources::core_transport
