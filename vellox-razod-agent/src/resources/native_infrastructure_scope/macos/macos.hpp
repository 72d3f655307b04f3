// The infrastructure scope of the current process, as the root memory-policy keeper reads it
// back: the process's resource limits checked stable against its boot and scope, then two
// readbacks of its memory policy over one authenticated connection. This platform never yields a
// scope: every capture ends with an error, and its observation records are what it produces.
#pragma once

#include <optional>
#include <string>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/macos_policy/macos_policy.hpp"

namespace vellox_razod_agent::native_infrastructure_scope::macos {

using physical_resources::native_identity::Status;

// The address-space and process-count limits (current and maximum of each).
struct Limits {
  std::uint64_t address_space_current = 0;
  std::uint64_t address_space_maximum = 0;
  std::uint64_t processes_current = 0;
  std::uint64_t processes_maximum = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
  // None with `error` Unavailable when either limit cannot be read.
  static std::optional<Limits> current(Status& error);
};

// The limits, read between two stable readings of the boot identity and the process scope.
// Unavailable when something cannot be read, Changed when a second reading differs.
std::optional<Limits> observe_current(Status& error);

// Runs the capture against the keeper at `socket_path`, handing each record to `observer`.
// Always an error value here.
Status capture_current_observed(
    const std::string& socket_path,
    const physical_resources::native_keeper::macos_policy::Observer& observer);

}  // namespace vellox_razod_agent::native_infrastructure_scope::macos
