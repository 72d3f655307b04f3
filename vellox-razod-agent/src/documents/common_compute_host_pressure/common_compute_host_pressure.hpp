// A sample of the host's memory and storage, and the rules by which work may continue, stage more
// bytes or keep JSON in memory. Plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vellox_razod_agent::common_compute_host_pressure {

inline constexpr std::uint64_t GIB = 1073741824ULL;
inline constexpr std::uint64_t MIN_HEADROOM = 8388608ULL;  // 8 MiB

struct CommonComputeHostPressure {
  std::optional<std::uint64_t> memory_cap_bytes;
  std::uint64_t physical_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  std::uint64_t free_storage_bytes = 0;

  // One eighth of physical memory when that exceeds 1 GiB, else 1 GiB.
  static std::uint64_t memory_reserve(std::uint64_t physical_memory_bytes);
  // Available less the reserve, floored at 0, and at most the cap.
  std::uint64_t usable_memory_bytes() const;
  bool can_continue() const;
  // N of 1 to 4611686018425290751: usable >= 4N + 8 MiB and storage >= 2N + 8 MiB.
  bool can_stage(std::uint64_t bytes) const;
  // 132 bytes per JSON byte for 1 to 2^57 - 1 bytes; none otherwise.
  static std::optional<std::uint64_t> retained_json_memory_bytes(std::uint64_t json_bytes);

  // The host now: installed and available memory, and the free space of `storage`'s file system.
  // None when a figure cannot be read or is inconsistent.
  static std::optional<CommonComputeHostPressure> sample(const std::filesystem::path& storage);
};

}  // namespace vellox_razod_agent::common_compute_host_pressure
