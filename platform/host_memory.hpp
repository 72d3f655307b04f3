// The host's memory and processor figures that capacity budgets start from: installed memory,
// memory that can be had now, and how many processors this process may run on.
//
// macOS reads "hw.memsize" and the virtual-memory page statistics (free plus inactive pages). On
// Linux, /proc/meminfo: MemTotal, and MemFree plus Inactive(file) and Inactive(anon), which is the
// same measure; the processors are those of the process's affinity mask.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::host_memory {

struct HostMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// None when the figures cannot be read or are inconsistent (no total, or more available than
// installed).
std::optional<HostMemory> host_memory();
// The same rule over a /proc/meminfo text.
std::optional<HostMemory> parse_meminfo(std::string_view text);

// Processors this process may run on; none when the system cannot say.
std::optional<std::uint64_t> available_parallelism();

}  // namespace platform::host_memory
