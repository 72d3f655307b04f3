// The plain values the native pool keeper's records share: its failure codes, the resource
// preferences it keeps and a position in a journal bank. Written compactly with members in field
// order; readers refuse unknown, repeated and missing members. Nothing here throws but
// std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper {

// One byte each; 3 is never produced.
enum class KeeperError : std::uint8_t {
  Invalid = 0,
  Io = 1,
  Custody = 2,
  Inconsistent = 4,
  JournalFull = 5,
  OwnerChanged = 6,
  CapacityStale = 7,
  CapacityUnavailable = 8,
  Conflict = 9,
  NotFound = 10,
  InvalidTransition = 11,
  RecoveryRequired = 12,
};
std::string_view debug_name(KeeperError error);  // the variant name
// What the resource owner reports for a keeper failure: file and format failures are Storage.
ResourceError resource_error(KeeperError error);

// The owner's limits on common compute work, as the common agent state keeps them.
struct CommonResourceLimits {
  bool gpu_enabled = false;
  std::optional<std::uint32_t> maximum_cpu_threads;  // 0 to 4096; null when unlimited
  std::optional<std::uint64_t> maximum_ram_bytes;    // up to the safe limit; null when unlimited
  // The capacity with these limits applied: threads and RAM lowered to the set maxima, and no GPU
  // at all when GPUs are switched off. Never raises a value.
  PhysicalResources apply(const PhysicalResources& capacity) const;
  friend bool operator==(const CommonResourceLimits&, const CommonResourceLimits&) = default;
};
inline constexpr std::string_view PREFERENCES_FORMAT = "vellox-common-resource-preferences";
struct CommonResourcePreferences {
  std::uint64_t generation = 0;
  CommonResourceLimits limits;
  // {"format":...,"generation":...,"limits":{...},"version":1}
  base::Json to_json() const;
  static std::optional<CommonResourcePreferences> from_json(const base::Json& value);
  friend bool operator==(const CommonResourcePreferences&,
                         const CommonResourcePreferences&) = default;
};

// A position in one bank: the last frame's sequence number, the bank's length through it and its
// seal (all zero for an empty bank).
struct Tip {
  std::uint64_t sequence = 0;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 32> sha256{};
  base::Json to_json() const;  // "sha256" as 32 numbers
  static std::optional<Tip> from_json(const base::Json& value);
  friend bool operator==(const Tip&, const Tip&) = default;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper
