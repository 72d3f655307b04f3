/*
 * Converts the caps on shared work between JSON documents, the stored SQLite row and plain
 * structs, and lowers a measured capacity to them. The read methods open a record against a key
 * table and then take its fields by position, so a table and the indexes in its reader must change
 * together. They check shape, while within_bounds and validate check ranges as a separate step.
 * read_preferences joins both for the stored row and also demands that the text equal its own
 * canonical rewriting.
 */
#include "vellox-razod-agent/src/resources/resource_preferences/resource_preferences.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::resource_preferences {
namespace {

namespace detail = common_compute_runtime::detail;
using physical_resources::PhysicalResources;
using physical_resources::SAFE_LIMIT;

// Position matters: read takes gpu_enabled from index 0, the threads from 1 and the RAM from 2. A
// key inserted in the middle shifts the indexes after it.
constexpr std::array<std::string_view, 3> LIMIT_KEYS = {"gpu_enabled", "maximum_cpu_threads",
                                                        "maximum_ram_bytes"};
constexpr std::array<std::string_view, 4> PREFERENCES_KEYS = {"format", "generation", "limits",
                                                              "version"};
constexpr std::array<std::string_view, 4> UPDATE_KEYS = {"expected_generation", "format", "limits",
                                                         "version"};

// Writes an absent cap as null instead of dropping its key, so equal limits give the same set of
// keys.
base::Json optional_number(const auto& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

}  // namespace

// Unavailable leaves the switch to share the last return, which also answers for a value outside
// the enum.
std::string_view error_code(CommonResourcePreferencesError error) {
  switch (error) {
    case CommonResourcePreferencesError::Invalid:
      return "common_resource_preferences_invalid";
    case CommonResourcePreferencesError::GenerationConflict:
      return "common_resource_preferences_generation_conflict";
    case CommonResourcePreferencesError::Unauthorized:
      return "common_resource_preferences_unauthorized";
    case CommonResourcePreferencesError::Unavailable:
      break;
  }
  return "common_resource_preferences_unavailable";
}

int error_status(CommonResourcePreferencesError error) {
  switch (error) {
    case CommonResourcePreferencesError::Invalid:
      return 400;
    case CommonResourcePreferencesError::GenerationConflict:
      return 409;
    case CommonResourcePreferencesError::Unauthorized:
      return 403;
    case CommonResourcePreferencesError::Unavailable:
      break;
  }
  return 503;
}

// Takes the lower of cap and capacity, so a cap cannot raise anything: with 8 threads measured, a
// cap of 16 leaves 8 and a cap of 4 gives 4. The tests ask whether a cap is present, not whether
// it is nonzero, so a cap of 0 gives 0.
PhysicalResources CommonResourceLimits::apply(const PhysicalResources& capacity) const {
  PhysicalResources capped = capacity;
  if (maximum_cpu_threads) capped.cpu_threads = std::min(capped.cpu_threads, *maximum_cpu_threads);
  if (maximum_ram_bytes) capped.ram_bytes = std::min(capped.ram_bytes, *maximum_ram_bytes);
  if (!gpu_enabled) capped.gpu_memory_bytes.clear();
  return capped;
}

// An absent cap passes, and so does 0; there are only upper limits.
bool CommonResourceLimits::within_bounds() const {
  return (!maximum_cpu_threads || *maximum_cpu_threads <= physical_resources::MAX_CPU_THREADS) &&
         (!maximum_ram_bytes || *maximum_ram_bytes <= SAFE_LIMIT);
}

base::Json CommonResourceLimits::to_json() const {
  return base::JsonObject{{"gpu_enabled", gpu_enabled},
                          {"maximum_cpu_threads", optional_number(maximum_cpu_threads)},
                          {"maximum_ram_bytes", optional_number(maximum_ram_bytes)}};
}

std::optional<CommonResourceLimits> CommonResourceLimits::read(const base::Json& value) {
  const auto fields = detail::RecordFields::open(value, LIMIT_KEYS);
  if (!fields) return std::nullopt;
  CommonResourceLimits limits;
  if (!detail::read_bool((*fields)[0], limits.gpu_enabled)) return std::nullopt;
  // Read at 64 bits and compared before narrowing, because the cast alone would turn 4294967296
  // into a cap of 0.
  std::optional<std::uint64_t> threads;
  if (!detail::read_optional(((*fields)[1]), threads, detail::read_u64) ||
      (threads && *threads > UINT32_MAX)) {
    return std::nullopt;
  }
  if (threads) limits.maximum_cpu_threads = static_cast<std::uint32_t>(*threads);
  if (!detail::read_optional((*fields)[2], limits.maximum_ram_bytes, detail::read_u64)) {
    return std::nullopt;
  }
  return limits;
}

// read_preferences compares stored text with this byte for byte, so a change in key order, spacing
// or the final line feed makes rows already written unreadable.
std::string canonical_limits_text(const CommonResourceLimits& limits) {
  std::string text;
  text.reserve(128);
  text += base::write_json(limits.to_json());
  text += '\n';
  return text;
}

base::Json CommonResourcePreferences::to_json() const {
  return base::JsonObject{{"format", PREFERENCES_FORMAT},
                          {"generation", generation},
                          {"limits", limits.to_json()},
                          {"version", 1}};
}

std::optional<CommonResourcePreferences> CommonResourcePreferences::read(const base::Json& value) {
  const auto fields = detail::RecordFields::open(value, PREFERENCES_KEYS);
  if (!fields) return std::nullopt;
  std::string format;
  std::uint64_t version = 0;
  CommonResourcePreferences preferences;
  if (!detail::read_text((*fields)[0], format) ||
      !detail::read_u64((*fields)[1], preferences.generation) ||
      !detail::read_record((*fields)[2], preferences.limits) ||
      !detail::read_u64((*fields)[3], version)) {
    return std::nullopt;
  }
  // The types are already right here; a well-formed record of another format or version is still
  // refused.
  if (format != PREFERENCES_FORMAT || version != 1) return std::nullopt;
  return preferences;
}

// The limit is one below MAX_GENERATION so that the following generation still fits:
// 9007199254740990 is accepted, 9007199254740991 is not.
bool CommonResourcePreferencesUpdate::validate() const {
  return format == UPDATE_FORMAT && version == 1 && expected_generation <= MAX_GENERATION - 1 &&
         limits.within_bounds();
}

base::Json CommonResourcePreferencesUpdate::to_json() const {
  return base::JsonObject{{"expected_generation", expected_generation},
                          {"format", format},
                          {"limits", limits.to_json()},
                          {"version", version}};
}

// Keeps format and version as sent, even when they are wrong. Callers need validate before they
// act on the result.
std::optional<CommonResourcePreferencesUpdate> CommonResourcePreferencesUpdate::read(
    const base::Json& value) {
  const auto fields = detail::RecordFields::open(value, UPDATE_KEYS);
  if (!fields) return std::nullopt;
  CommonResourcePreferencesUpdate update;
  if (!detail::read_u64((*fields)[0], update.expected_generation) ||
      !detail::read_text((*fields)[1], update.format) ||
      !detail::read_record((*fields)[2], update.limits) ||
      !detail::read_u64((*fields)[3], update.version)) {
    return std::nullopt;
  }
  return update;
}

std::optional<CommonResourcePreferences> read_preferences(base::sqlite::Connection& connection) {
  try {
    const std::optional<base::sqlite::Row> row = connection.query_one(
        "SELECT generation,limits_json FROM common_resource_preferences WHERE singleton=1");
    // SQLite columns can hold values of other types than declared, so both are checked before they
    // are read as integer and text.
    if (!row || !(*row)[0].is_integer() || !(*row)[1].is_text()) return std::nullopt;
    const std::int64_t generation = (*row)[0].integer();
    const std::string& text = (*row)[1].text();
    if (generation < 0 || static_cast<std::uint64_t>(generation) > MAX_GENERATION) {
      return std::nullopt;
    }
    // Checked before parsing, which bounds the parser's input to MAX_LIMITS_TEXT bytes.
    if (text.size() > MAX_LIMITS_TEXT || !base::is_valid_utf8(text)) return std::nullopt;
    std::optional<CommonResourceLimits> limits = CommonResourceLimits::read(base::parse_json(text));
    // Text that parses to valid limits is still refused when it is written differently, for
    // example with a space after a colon or without the final line feed.
    if (!limits || !limits->within_bounds() || canonical_limits_text(*limits) != text) {
      return std::nullopt;
    }
    return CommonResourcePreferences{.generation = static_cast<std::uint64_t>(generation),
                                     .limits = *limits};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vellox_razod_agent::resource_preferences
