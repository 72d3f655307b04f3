// The member readers the keeper's record modules share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::reading {

using common_compute_runtime::is_digest_text;
using common_compute_runtime::members_of;
using common_compute_runtime::optional_text;

// An unsigned integer up to the safe limit.
inline std::optional<std::uint64_t> count_of(const base::Json* value) {
  if (value == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> count = value->to_uint64();
  if (!count || *count > SAFE_LIMIT) return std::nullopt;
  return count;
}

inline std::optional<std::string> text_of(const base::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string_view());
}

// A count that may be missing or null; `ok` is cleared for anything else.
inline std::optional<std::uint64_t> optional_count(const base::Json* value, bool& ok) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::optional<std::uint64_t> count = count_of(value);
  if (!count) ok = false;
  return count;
}

inline base::Json optional_count_json(const std::optional<std::uint64_t>& count) {
  return count ? base::Json(*count) : base::Json(nullptr);
}

inline base::Json optional_text_json(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

// A record that may be missing or null; `ok` is cleared when it is present but unreadable.
template <class T>
std::optional<T> optional_record(const base::Json* value, bool& ok) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::optional<T> record = T::from_json(*value);
  if (!record) ok = false;
  return record;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::reading
