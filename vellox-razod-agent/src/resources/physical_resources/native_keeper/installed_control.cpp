#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/installed_control.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::installed_control {

std::optional<NativeInstalledRetainedEnvelope::Worker> NativeInstalledRetainedEnvelope::worker(
    const NativePoolKeeper& keeper, KeeperError& error) const {
  if (!retained_worker) return Worker{};
  const std::optional<std::optional<ResourceClaim>> found =
      keeper.claim(retained_worker->request.reservation_id, error);
  if (!found) return std::nullopt;
  const std::optional<ResourceClaim>& current = *found;
  // Lifecycle, holding, revision and time may have moved on; the identity of the claim may not.
  if (!current || current->request != retained_worker->request ||
      current->owner_epoch != retained_worker->owner_epoch ||
      current->boot_sha256 != retained_worker->boot_sha256 ||
      current->custody_scope != retained_worker->custody_scope ||
      current->custody_sha256 != retained_worker->custody_sha256) {
    error = KeeperError::RecoveryRequired;
    return std::nullopt;
  }
  return Worker{.claim = current};
}

KeeperError NativeInstalledRetainedEnvelope::revalidate(const NativePoolKeeper& keeper) const {
  if (const std::optional<KeeperError> failed = keeper.owned()) return *failed;
  if (const std::optional<KeeperError> failed = keeper.journal().verify_records(false)) {
    return *failed;
  }
  return KeeperError::RecoveryRequired;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::installed_control
