// The resources a runner that needs a CUDA device asks of the machine: CPU threads, host memory
// and device memory, and the one rule that admits a profile.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace vellox_localize_contracts::physical_resources {

struct LocalizeCudaResourceProfile {
  std::string format;
  std::uint64_t version = 0;
  std::string backend;
  std::uint32_t cpu_threads = 0;
  std::uint64_t runner_ram_bytes = 0;
  std::uint64_t runner_vram_bytes = 0;
  friend bool operator==(const LocalizeCudaResourceProfile&,
                         const LocalizeCudaResourceProfile&) = default;
  // The strict object reader; throws RecordRefused (a `cpu_threads` past 32 bits included).
  static LocalizeCudaResourceProfile from_json(const base::Json& value);
  base::Json to_json() const;
};

bool valid(const LocalizeCudaResourceProfile& profile) noexcept;

}  // namespace vellox_localize_contracts::physical_resources
