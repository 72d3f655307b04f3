// The user's caps on what shared work may take from this machine: GPUs at all, CPU threads and
// RAM bytes, kept as one setting with a generation so that two writers cannot silently overwrite
// each other. The documents, the strict reader of the stored row and the rule that caps a measured
// capacity. Plain values; nothing here throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::resource_preferences {

inline constexpr std::string_view PREFERENCES_FORMAT = "vellox-common-resource-preferences";
inline constexpr std::string_view UPDATE_FORMAT = "vellox-common-resource-preferences-update";
inline constexpr std::uint64_t MAX_GENERATION = 9007199254740991ULL;
inline constexpr std::size_t MAX_LIMITS_TEXT = 1024;
// The row the store creates: GPUs on, no caps.
inline constexpr std::string_view DEFAULT_LIMITS_TEXT =
    "{\"gpu_enabled\":true,\"maximum_cpu_threads\":null,\"maximum_ram_bytes\":null}\n";

enum class CommonResourcePreferencesError : std::uint8_t {
  Invalid,
  GenerationConflict,
  Unauthorized,
  Unavailable,
};
// "common_resource_preferences_invalid", ..._generation_conflict, ..._unauthorized,
// ..._unavailable.
std::string_view error_code(CommonResourcePreferencesError error);
int error_status(CommonResourcePreferencesError error);  // 400, 409, 403, 503

struct CommonResourceLimits {
  bool gpu_enabled = true;
  std::optional<std::uint32_t> maximum_cpu_threads;
  std::optional<std::uint64_t> maximum_ram_bytes;

  // The capacity capped: threads and RAM lowered to the caps where set, every GPU withheld when
  // GPUs are off.
  physical_resources::PhysicalResources apply(
      const physical_resources::PhysicalResources& capacity) const;
  bool within_bounds() const;
  base::Json to_json() const;  // every key, an absent cap as null
  // An object by name (a missing cap reads as none) or an array of the three values.
  static std::optional<CommonResourceLimits> read(const base::Json& value);
  friend bool operator==(const CommonResourceLimits&, const CommonResourceLimits&) = default;
};

// The stored text: the compact object and one line feed.
std::string canonical_limits_text(const CommonResourceLimits& limits);

struct CommonResourcePreferences {
  std::uint64_t generation = 0;
  CommonResourceLimits limits;
  base::Json to_json() const;  // format, generation, limits, version
  static std::optional<CommonResourcePreferences> read(const base::Json& value);
  friend bool operator==(const CommonResourcePreferences&,
                         const CommonResourcePreferences&) = default;
};

struct CommonResourcePreferencesUpdate {
  std::uint64_t expected_generation = 0;
  std::string format = std::string(UPDATE_FORMAT);
  CommonResourceLimits limits;
  std::uint64_t version = 1;
  bool validate() const;
  base::Json to_json() const;
  static std::optional<CommonResourcePreferencesUpdate> read(const base::Json& value);
};

// The singleton row on an open connection of the common agent state database, inside whatever
// transaction the caller holds. Unavailable for a missing row, a generation out of range, a text
// that is not at most 1024 bytes of UTF-8, a record that does not read or breaks a bound, and a
// text that is not exactly its canonical writing.
std::optional<CommonResourcePreferences> read_preferences(base::sqlite::Connection& connection);

}  // namespace vellox_razod_agent::resource_preferences
