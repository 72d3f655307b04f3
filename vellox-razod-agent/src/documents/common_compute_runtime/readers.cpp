#include <stdexcept>

#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_runtime::detail {

std::optional<RecordFields> RecordFields::open(const base::Json& value,
                                               std::span<const std::string_view> keys) {
  if (keys.size() > MAX_RECORD_FIELDS) throw std::logic_error("record with too many fields");
  RecordFields fields;
  if (value.is_array()) {
    const base::JsonArray& items = value.as_array();
    if (items.size() != keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < items.size(); ++i) fields.values_[i] = &items[i];
    return fields;
  }
  if (!value.is_object()) return std::nullopt;
  // An object holds each key once, so a key is never met twice here.
  for (const base::JsonMember& member : value.as_object().members()) {
    std::size_t field = 0;
    while (field < keys.size() && keys[field] != member.key) ++field;
    if (field == keys.size()) return std::nullopt;
    fields.values_[field] = &member.value;
  }
  return fields;
}

bool read_text(const base::Json* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  out = std::string(value->as_string_view());
  return true;
}

bool read_u64(const base::Json* value, std::uint64_t& out) {
  if (value == nullptr) return false;
  const std::optional<std::uint64_t> number = value->to_uint64();
  if (!number) return false;
  out = *number;
  return true;
}

bool read_bool(const base::Json* value, bool& out) {
  if (value == nullptr || !value->is_bool()) return false;
  out = value->as_bool();
  return true;
}

}  // namespace vellox_razod_agent::common_compute_runtime::detail
