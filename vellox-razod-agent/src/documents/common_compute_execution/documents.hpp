// What the execution documents share: reading a whole document (object form only) or a nested
// record (object or positional form), and the canonical text and digest of a value, with every
// failure turned into the caller's kind.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/errors.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_execution {

namespace runtime = common_compute_runtime;
using runtime::detail::RecordFields;

// The fields of a whole document: an object with none but `keys`. A document given as an array
// would have a second text, digest and signature, so it is refused.
inline std::optional<RecordFields> document_fields(const base::Json& value,
                                                   std::span<const std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  return RecordFields::open(value, keys);
}

// The canonical text of `value` (final line feed included); nothing when it has none.
inline std::optional<std::string> canonical_text(const base::Json& value) {
  try {
    return runtime::canonical_json(value);
  } catch (const runtime::CommonComputeRuntimeFailure&) {
    return std::nullopt;
  }
}
inline std::string canonical_or(const base::Json& value, CommonComputeExecutionError kind) {
  std::optional<std::string> text = canonical_text(value);
  if (!text) fail(kind);
  return std::move(*text);
}

// The value whose canonical text `bytes` is, at most `max_bytes` long; nothing otherwise.
inline std::optional<base::Json> canonical_value(std::string_view bytes, std::size_t max_bytes) {
  try {
    return runtime::parse_canonical_value(bytes, max_bytes);
  } catch (const runtime::CommonComputeRuntimeFailure&) {
    return std::nullopt;
  }
}

// All members present and each once: every field of `fields` is set.
inline bool all_present(const RecordFields& fields, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (fields[i] == nullptr) return false;
  }
  return true;
}

}  // namespace vellox_razod_agent::common_compute_execution
