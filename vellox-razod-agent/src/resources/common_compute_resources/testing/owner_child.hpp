// Fixed machine figures for owners under test: 4 processors, 16 GiB installed with 8 GiB
// available, 100 GiB of free storage, a fixed wall clock and no GPUs unless given.
#pragma once

#include <cstdint>
#include <memory>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::common_compute_resources::testing {

inline constexpr std::uint64_t GIB = 1073741824ULL;

inline OwnerSeams fixed_seams(std::shared_ptr<CommonComputeHostPressure> pressure = nullptr,
                              std::uint64_t threads = 4,
                              std::shared_ptr<std::uint64_t> clock = nullptr) {
  if (!pressure) {
    pressure = std::make_shared<CommonComputeHostPressure>(
        CommonComputeHostPressure{.memory_cap_bytes = std::nullopt,
                                  .physical_memory_bytes = 16 * GIB,
                                  .available_memory_bytes = 8 * GIB,
                                  .free_storage_bytes = 100 * GIB});
  }
  if (!clock) clock = std::make_shared<std::uint64_t>(1'800'000'000);
  OwnerSeams seams;
  seams.pressure = [pressure](const std::filesystem::path&) { return *pressure; };
  seams.parallelism = [threads] { return std::optional<std::uint64_t>(threads); };
  seams.gpus = [] { return std::shared_ptr<const native_gpu_inventory::NativeGpuInventory>(); };
  seams.wall_clock = [clock] { return std::optional<std::uint64_t>(*clock); };
  return seams;
}

}  // namespace vellox_razod_agent::common_compute_resources::testing
