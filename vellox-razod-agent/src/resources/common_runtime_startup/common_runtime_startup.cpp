/*
 * Turns an elected shared-root owner into a working resource owner. Opening first confirms the
 * owner, the boot and the process, then freezes all three in a shared custody record, and only
 * then activates the state store with a callback that repeats the same comparison. The startup
 * object and the callback share that record, so the elected owner lives as long as either does.
 * Activation failures are folded into three errors with fixed texts.
 */
#include "vellox-razod-agent/src/resources/common_runtime_startup/common_runtime_startup.hpp"

#include <utility>

#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"

namespace vellox_razod_agent::common_runtime_startup {
namespace {

namespace ccr = common_compute_resources;
using native_process_scope::NativeProcessScope;

std::optional<std::string> kernel_boot_identity() {
  const auto identity = native_boot_identity::NativeBootIdentity::current();
  if (!identity) return std::nullopt;
  return identity->sha256;
}

std::optional<NativeProcessScope> current_scope() {
  // The reason for a failed capture is dropped; callers see only an empty result and treat it as a
  // lost identity.
  native_process_scope::NativeScopeError error =
      native_process_scope::NativeScopeError::Unavailable;
  return NativeProcessScope::capture_current_process(error);
}

// Groups the stages by what a caller can act on. Owner maps to State here because open has already
// tested whether lost custody was the cause.
CommonRuntimeStartupError from_stage(ccr::ActivationStage stage) {
  switch (stage) {
    case ccr::ActivationStage::Open:
    case ccr::ActivationStage::Owner:
      return CommonRuntimeStartupError::State;
    case ccr::ActivationStage::Epoch:
    case ccr::ActivationStage::Clock:
      return CommonRuntimeStartupError::NativeIdentity;
    case ccr::ActivationStage::Activate:
    case ccr::ActivationStage::RecoverClaims:
    case ccr::ActivationStage::RecoverMutations:
      return CommonRuntimeStartupError::Recovery;
  }
  // Reached only by a value outside the enumerators, since every listed stage returns above.
  return CommonRuntimeStartupError::State;
}

}  // namespace

std::string_view display_text(CommonRuntimeStartupError error) {
  switch (error) {
    case CommonRuntimeStartupError::NativeIdentity:
      return "common_runtime_startup_native_identity_unavailable";
    case CommonRuntimeStartupError::State:
      return "common_runtime_startup_state_unavailable";
    case CommonRuntimeStartupError::Recovery:
      return "common_runtime_startup_recovery_unconfirmed";
  }
  return "common_runtime_startup_state_unavailable";
}

std::string_view debug_name(CommonRuntimeStartupError error) {
  switch (error) {
    case CommonRuntimeStartupError::NativeIdentity:
      return "NativeIdentity";
    case CommonRuntimeStartupError::State:
      return "State";
    case CommonRuntimeStartupError::Recovery:
      return "Recovery";
  }
  return "State";
}

CommonRuntimeCustody::CommonRuntimeCustody(
    NativeProcessScope process_scope, std::string boot_identity,
    std::shared_ptr<shared_runtime_owner::SharedRuntimeOwner> owner)
    : process_scope_(std::move(process_scope)),
      boot_identity_(std::move(boot_identity)),
      owner_(std::move(owner)) {}

bool CommonRuntimeCustody::revalidate() const {
  // A failure here ends the call before the boot or the process is read.
  if (!owner_ || !owner_->verify_retained_custody()) return false;
  const auto boot = kernel_boot_identity();
  if (!boot || *boot != boot_identity_) return false;
  const auto scope = current_scope();
  return scope && *scope == process_scope_;
}

CommonRuntimeStartup::CommonRuntimeStartup(ccr::ActivatedCommonState state,
                                           std::shared_ptr<const CommonRuntimeCustody> custody)
    : store_(std::move(state.store)),
      owner_(std::move(state.owner)),
      custody_(std::move(custody)),
      recovered_claims_(state.recovered_claims),
      recovered_mutations_(state.recovered_mutations) {}

std::variant<CommonRuntimeStartup, CommonRuntimeStartupError> CommonRuntimeStartup::open(
    std::shared_ptr<shared_runtime_owner::SharedRuntimeOwner> owner, std::uint64_t now,
    StartupSeams seams) {
  if (!owner || !owner->verify_retained_custody()) return CommonRuntimeStartupError::NativeIdentity;
  const auto boot = kernel_boot_identity();
  if (!boot) return CommonRuntimeStartupError::NativeIdentity;
  auto scope = current_scope();
  if (!scope) return CommonRuntimeStartupError::NativeIdentity;
  // Copied now because the next statement moves owner into the custody record, after which the
  // pointer is null.
  const std::filesystem::path root = owner->root();
  auto custody =
      std::make_shared<const CommonRuntimeCustody>(std::move(*scope), *boot, std::move(owner));
  // The owner asks the record before each operation; the record is built before the owner is,
  // and the owner's own first check is the revalidation right after recovery.
  ccr::RuntimeCustody check = [custody] { return custody->revalidate(); };
  // Filled in by activation and read only when no state comes back.
  ccr::ActivationFailure failure;
  std::optional<ccr::ActivatedCommonState> state = ccr::activate_common_state(
      root, std::move(seams.owner), std::move(check), boot, failure, now);
  if (!state) {
    // The owner is built only over a record that still holds.
    if (failure.stage == ccr::ActivationStage::Owner && !custody->revalidate()) {
      return CommonRuntimeStartupError::NativeIdentity;
    }
    return from_stage(failure.stage);
  }
  return CommonRuntimeStartup(std::move(*state), std::move(custody));
}

}  // namespace vellox_razod_agent::common_runtime_startup
