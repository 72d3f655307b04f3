/*
 * Takes a reading of the boot and the process scope at start, keeps it beside the captured
 * program, and compares fresh readings with it on demand. The boot and the scope are read anew
 * each time, while the program and the runtime custody are asked to check themselves. The custody
 * is held by pointer, so its owner must outlive the prelude.
 */
#include "vellox-razod-agent/src/resources/native_foundation_prelude/native_foundation_prelude.hpp"

#include <utility>

#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"

namespace vellox_razod_agent::native_foundation_prelude {

using native_process_scope::NativeProcessScope;
using native_process_scope::NativeScopeError;

std::string_view debug_name(PreludeFailure failure) {
  switch (failure) {
    case PreludeFailure::RuntimeCustodyLost:
      return "RuntimeCustodyLost";
    case PreludeFailure::IdentityChanged:
      return "IdentityChanged";
    case PreludeFailure::ImageChanged:
      return "ImageChanged";
  }
  // Reached only for a value outside the enumeration, since each named case returns above.
  return "ImageChanged";
}

std::optional<NativeFoundationPrelude> NativeFoundationPrelude::capture(
    const RetainedRuntimeCustody& runtime, native_running_program::macos::Program program) {
  const auto boot = native_boot_identity::NativeBootIdentity::current();
  NativeScopeError error{};
  std::optional<NativeProcessScope> scope = NativeProcessScope::capture_current_process(error);
  if (!boot || !scope) return std::nullopt;
  return NativeFoundationPrelude(runtime, std::move(program), std::move(*scope), boot->sha256);
}

std::optional<PreludeFailure> NativeFoundationPrelude::revalidate_custody() const {
  if (!runtime_->verify_retained_custody()) return PreludeFailure::RuntimeCustodyLost;
  const auto boot = native_boot_identity::NativeBootIdentity::current();
  if (!boot || boot->sha256 != boot_sha256_) return PreludeFailure::IdentityChanged;
  NativeScopeError error{};
  const std::optional<NativeProcessScope> scope =
      NativeProcessScope::capture_current_process(error);
  // A forked child that inherited this object still sees the same boot digest, so it is this
  // comparison that answers IdentityChanged for it.
  if (!scope || *scope != scope_) return PreludeFailure::IdentityChanged;
  if (program_.revalidate() != native_running_program::macos::SAME) {
    return PreludeFailure::ImageChanged;
  }
  return std::nullopt;
}

}  // namespace vellox_razod_agent::native_foundation_prelude
