// What the agent's native foundation captured about itself when it started, checked again before
// custody-bound work: the shared runtime's retained custody, the boot, the agent's own process
// scope and its running program and executable image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"
#include "vellox-razod-agent/src/resources/native_running_program/macos/macos.hpp"

namespace vellox_razod_agent::native_foundation_prelude {

// The shared runtime's owner, as far as the prelude relies on it.
class RetainedRuntimeCustody {
 public:
  virtual ~RetainedRuntimeCustody() = default;
  virtual bool verify_retained_custody() const = 0;
};

enum class PreludeFailure : std::uint8_t { RuntimeCustodyLost, IdentityChanged, ImageChanged };
std::string_view debug_name(PreludeFailure failure);

class NativeFoundationPrelude {
 public:
  // The boot and the process scope as they are now, with the program captured at start. None when
  // either cannot be read.
  static std::optional<NativeFoundationPrelude> capture(
      const RetainedRuntimeCustody& runtime, native_running_program::macos::Program program);

  // The first of: the runtime custody lost; another boot or process, or one that cannot be read;
  // the program's self-check failing. None when all still hold.
  std::optional<PreludeFailure> revalidate_custody() const;

  const native_process_scope::NativeProcessScope& scope() const { return scope_; }
  const std::string& boot_sha256() const { return boot_sha256_; }

 private:
  NativeFoundationPrelude(const RetainedRuntimeCustody& runtime,
                          native_running_program::macos::Program program,
                          native_process_scope::NativeProcessScope scope, std::string boot)
      : runtime_(&runtime),
        program_(std::move(program)),
        scope_(std::move(scope)),
        boot_sha256_(std::move(boot)) {}

  const RetainedRuntimeCustody* runtime_;
  native_running_program::macos::Program program_;
  native_process_scope::NativeProcessScope scope_;
  std::string boot_sha256_;
};

}  // namespace vellox_razod_agent::native_foundation_prelude
