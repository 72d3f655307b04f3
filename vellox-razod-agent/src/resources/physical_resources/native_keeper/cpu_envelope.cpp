#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/cpu_envelope.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::cpu_envelope {

KeeperError NativeInstalledCpuEnvelope::capture(
    const native_foundation_prelude::NativeFoundationPrelude& prelude, const ResourceClaim&) {
  (void)prelude.revalidate_custody();
  return KeeperError::RecoveryRequired;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::cpu_envelope
