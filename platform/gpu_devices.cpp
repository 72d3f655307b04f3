/*
 * Reports an empty device list, never nullopt, without querying anything.
 */
#include "platform/gpu_devices.hpp"

namespace platform::gpu_devices {

std::optional<std::vector<GpuDevice>> all_devices() { return std::vector<GpuDevice>{}; }

}  // namespace platform::gpu_devices
