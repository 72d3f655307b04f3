// An installed CPU envelope: a claim of CPU threads that an installed programme would divide
// among member claims, known together with the native foundation prelude it runs under. The
// envelope is closed: no member is ever reserved, started or permitted, and no envelope is
// captured.
#pragma once

#include "vellox-razod-agent/src/resources/native_foundation_prelude/native_foundation_prelude.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/base_records.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::cpu_envelope {

struct NativeCpuEnvelope {
  ResourceClaim claim;
  const native_foundation_prelude::NativeFoundationPrelude& prelude;
};

struct NativeInstalledCpuEnvelope {
  // Looks at the prelude's custody (whatever it finds) and refuses: RecoveryRequired.
  static KeeperError capture(const native_foundation_prelude::NativeFoundationPrelude& prelude,
                             const ResourceClaim& claim);
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper::cpu_envelope
