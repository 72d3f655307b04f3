/*
 * Brings the stored state into service in a fixed order and stops at the first step that fails,
 * leaving the stage and its error in `failure` and returning none. The epoch, boot digest and time
 * are settled before the store is asked to change owner, so a failure in getting them leaves the
 * previous owner's records as they were. Activation, claim recovery and the final owner share one
 * epoch, and both recoveries use the same time as activation.
 */
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"

#include <exception>

#include "base/crypto.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"

namespace vellox_razod_agent::common_compute_resources {

std::optional<ActivatedCommonState> activate_common_state(
    const std::filesystem::path& shared_root, OwnerSeams seams, RuntimeCustody custody,
    const std::optional<std::string>& boot_sha256, ActivationFailure& failure,
    std::optional<std::uint64_t> now) {
  platform_contract::CommonAgentStateError state_error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  std::unique_ptr<CommonAgentStateStore> store =
      CommonAgentStateStore::open(shared_root / COMMON_STATE_PATH, state_error);
  if (!store) {
    failure.stage = ActivationStage::Open;
    failure.state = state_error;
    return std::nullopt;
  }
  // Hashing 32 random bytes gives a 64-digit hex epoch that differs on each start, so records of
  // an earlier owner can be told from this one's.
  std::string epoch;
  try {
    epoch = base::sha256_hex(base::crypto::random_bytes(32));
  } catch (const std::exception&) {
    failure.stage = ActivationStage::Epoch;
    failure.resource = ResourceError::Invalid;
    return std::nullopt;
  }
  // An unknown boot is not a failure: when neither the caller nor the kernel gives a digest,
  // activation goes on with none.
  std::optional<std::string> boot = boot_sha256;
  if (!boot) {
    if (const auto identity = native_boot_identity::NativeBootIdentity::current()) {
      boot = identity->sha256;
    }
  }
  // The clock has to be read before `seams` is moved into the owner below.
  if (!now) now = seams.wall_clock();
  if (!now) {
    failure.stage = ActivationStage::Clock;
    failure.resource = ResourceError::Invalid;
    return std::nullopt;
  }
  if (const auto error = store->activate_resource_owner(epoch, boot, *now)) {
    failure.stage = ActivationStage::Activate;
    failure.resource = *error;
    return std::nullopt;
  }
  // The store writes its refusal straight into `failure.resource`, so only the stage is left to
  // set.
  const std::optional<std::uint64_t> claims =
      store->recover_physical_resources(epoch, *now, failure.resource);
  if (!claims) {
    failure.stage = ActivationStage::RecoverClaims;
    return std::nullopt;
  }
  const std::optional<std::uint64_t> mutations =
      store->recover_incomplete_mutations(*now, state_error);
  if (!mutations) {
    failure.stage = ActivationStage::RecoverMutations;
    failure.state = state_error;
    return std::nullopt;
  }
  // The owner is built over `*store`; moving the unique_ptr into the result afterwards leaves the
  // store object at the same address.
  std::optional<CommonComputeResourceOwner> owner =
      CommonComputeResourceOwner::from_running_startup_state(*store, epoch, std::move(custody),
                                                             std::move(seams), failure.resource);
  if (!owner) {
    failure.stage = ActivationStage::Owner;
    return std::nullopt;
  }
  return ActivatedCommonState{.store = std::move(store),
                              .owner = std::move(*owner),
                              .recovered_claims = *claims,
                              .recovered_mutations = *mutations};
}

}  // namespace vellox_razod_agent::common_compute_resources
