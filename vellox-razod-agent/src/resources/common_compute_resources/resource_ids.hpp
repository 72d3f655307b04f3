// Reservation identifiers, the clock of claims, and the choice of a CUDA device for a per-GPU
// requirement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/resources/native_gpu_inventory/native_gpu_inventory.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::common_compute_resources {

using physical_resources::ResourceError;

inline constexpr std::string_view CUDA_PREFIX = "nvidia-uuid:gpu-";

// SHA-256 of "common-compute-physical-reservation-v1\n<a>\n<b>\n" and 32 random bytes: a fresh id
// on every call. Invalid when the random source fails.
std::optional<std::string> reservation_id_for(std::string_view a, std::string_view b,
                                              ResourceError& error);
// SHA-256 of "common-compute-cpu-codec-context-v1", a zero byte and the context: the same id for
// the same context. Invalid unless the context is 64 lower-case hexadecimal digits.
std::optional<std::string> cpu_codec_reservation_id(std::string_view context, ResourceError& error);
// Whole Unix seconds; none (Invalid) before the epoch.
std::optional<std::uint64_t> now_unix();

// One eighth of a GPU's memory when that exceeds 512 MiB, else 512 MiB.
std::uint64_t gpu_reserve(std::uint64_t total_bytes);
// Among fresh CUDA devices that can hold `bytes` over their reserve and have that much left in
// `available`, the one with the most free memory (the later id on a tie); none for 0 bytes.
std::optional<std::string> select_cuda_device(
    const native_gpu_inventory::NativeGpuInventory& inventory,
    const std::map<std::string, std::uint64_t>& available, std::uint64_t bytes,
    native_gpu_inventory::Clock::time_point now);

}  // namespace vellox_razod_agent::common_compute_resources
