// The machine's GPU devices as Metal lists them: each device's registry id and whether its memory
// is the system's (unified). Linux has no Metal: the list is always empty.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::gpu_devices {

struct GpuDevice {
  std::uint64_t registry_id = 0;
  bool unified_memory = false;
};

// Every device, in the system's order; none when the system gives no device list at all.
std::optional<std::vector<GpuDevice>> all_devices();

}  // namespace platform::gpu_devices
