/*
 * Turns one reading of the host's memory and disk into yes-or-no answers about further work.
 * `sample` takes the reading; `usable_memory_bytes` holds a reserve back from available memory,
 * and `can_continue` and `can_stage` weigh the rest, together with free storage, against
 * `MIN_HEADROOM`. The figures stay as sampled, so a later decision needs a new sample.
 */
#include "vellox-razod-agent/src/documents/common_compute_host_pressure/common_compute_host_pressure.hpp"

#include <algorithm>
#include <exception>

#include "base/fs.hpp"
#include "platform/host_memory.hpp"

namespace vellox_razod_agent::common_compute_host_pressure {

std::uint64_t CommonComputeHostPressure::memory_reserve(std::uint64_t physical_memory_bytes) {
  const std::uint64_t eighth = physical_memory_bytes / 8;
  return eighth > GIB ? eighth : GIB;
}

std::uint64_t CommonComputeHostPressure::usable_memory_bytes() const {
  const std::uint64_t reserve = memory_reserve(physical_memory_bytes);
  // The subtraction is unsigned and would wrap, hence 0 for a host below its reserve. With 16 GiB
  // installed and 5 GiB available, the reserve is 2 GiB and the headroom 3 GiB.
  const std::uint64_t headroom =
      available_memory_bytes > reserve ? available_memory_bytes - reserve : 0;
  // Presence is tested, not value: a cap of 0 yields 0, an unset cap the whole headroom.
  return memory_cap_bytes ? std::min(*memory_cap_bytes, headroom) : headroom;
}

bool CommonComputeHostPressure::can_continue() const {
  return usable_memory_bytes() >= MIN_HEADROOM && free_storage_bytes >= MIN_HEADROOM;
}

bool CommonComputeHostPressure::can_stage(std::uint64_t bytes) const {
  // At this bound 4 * bytes + MIN_HEADROOM is 2^64 - 4; one byte more would wrap to 0 and pass the
  // memory test.
  if (bytes < 1 || bytes > 4611686018425290751ULL) return false;
  return usable_memory_bytes() >= 4 * bytes + MIN_HEADROOM &&
         free_storage_bytes >= 2 * bytes + MIN_HEADROOM;
}

std::optional<std::uint64_t> CommonComputeHostPressure::retained_json_memory_bytes(
    std::uint64_t json_bytes) {
  if (json_bytes < 1 || json_bytes >= (std::uint64_t{1} << 57)) return std::nullopt;
  const std::uint64_t charge = 132 * json_bytes;
  if (charge > UINT64_MAX - MIN_HEADROOM) return std::nullopt;
  return charge;
}

std::optional<CommonComputeHostPressure> CommonComputeHostPressure::sample(
    const std::filesystem::path& storage) {
  const std::optional<platform::host_memory::HostMemory> memory =
      platform::host_memory::host_memory();
  if (!memory || memory->total_bytes == 0 || memory->available_bytes > memory->total_bytes) {
    return std::nullopt;
  }
  try {
    return CommonComputeHostPressure{.memory_cap_bytes = std::nullopt,
                                     .physical_memory_bytes = memory->total_bytes,
                                     .available_memory_bytes = memory->available_bytes,
                                     .free_storage_bytes = base::free_space(storage)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vellox_razod_agent::common_compute_host_pressure
