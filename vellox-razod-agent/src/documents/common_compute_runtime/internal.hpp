// What the record readers of the runtime's files share: opening a record in either of its two
// forms and reading its fields by kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_runtime::detail {

inline constexpr std::size_t MAX_RECORD_FIELDS = 40;

// The fields of one record: an object with none but the record's own keys, or an array of
// exactly as many values as the record has fields, in declaration order.
class RecordFields {
 public:
  static std::optional<RecordFields> open(const base::Json& value,
                                          std::span<const std::string_view> keys);
  // The field's value; nullptr when the object leaves it out.
  const base::Json* operator[](std::size_t field) const noexcept { return values_[field]; }

 private:
  std::array<const base::Json*, MAX_RECORD_FIELDS> values_{};
};

// Required fields: present with the right kind.
bool read_text(const base::Json* value, std::string& out);
bool read_u64(const base::Json* value, std::uint64_t& out);
bool read_bool(const base::Json* value, bool& out);
template <class E>
bool read_enum(const base::Json* value, E& out) {
  if (value == nullptr) return false;
  const std::optional<E> read = read_wire_value<E>(*value);
  if (!read) return false;
  out = *read;
  return true;
}
template <class T>
bool read_record(const base::Json* value, T& out) {
  if (value == nullptr) return false;
  std::optional<T> read = T::read(*value);
  if (!read) return false;
  out = std::move(*read);
  return true;
}
// A list whose every element reads with `read_one(const base::Json&, T&)`.
template <class T, class ReadOne>
bool read_list(const base::Json* value, std::vector<T>& out, ReadOne read_one) {
  if (value == nullptr || !value->is_array()) return false;
  const base::JsonArray& items = value->as_array();
  out.clear();
  out.reserve(items.size());
  for (const base::Json& item : items) {
    T element{};
    if (!read_one(&item, element)) return false;
    out.push_back(std::move(element));
  }
  return true;
}
template <class T>
bool read_records(const base::Json* value, std::vector<T>& out) {
  return read_list(value, out,
                   [](const base::Json* item, T& element) { return read_record(item, element); });
}

// Optional fields: absent or null is "not given", anything else must read.
template <class T, class ReadOne>
bool read_optional(const base::Json* value, std::optional<T>& out, ReadOne read_one) {
  out.reset();
  if (value == nullptr || value->is_null()) return true;
  T read{};
  if (!read_one(value, read)) return false;
  out = std::move(read);
  return true;
}
inline bool read_optional_text(const base::Json* value, std::optional<std::string>& out) {
  return read_optional(value, out, read_text);
}

inline base::Json optional_json(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}
template <class T>
base::Json records_json(const std::vector<T>& records) {
  base::JsonArray items;
  items.reserve(records.size());
  for (const T& record : records) items.push_back(record.to_json());
  return base::Json(std::move(items));
}

// Adds to a running sum of sizes; false on overflow.
inline bool add_size(std::uint64_t& total, std::uint64_t value) noexcept {
  return !base::add_overflows(total, value, total);
}

}  // namespace vellox_razod_agent::common_compute_runtime::detail
