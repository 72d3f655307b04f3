// Small tests of JSON values that document validators share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/json.hpp"

namespace base {

// An object whose keys are exactly `keys`, no more and no fewer.
bool has_exactly_keys(const Json& object, std::initializer_list<std::string_view> keys);

// A string equal to `expected` (`value` may be null for an absent member).
bool is_text(const Json* value, std::string_view expected);

// A number equal to `expected` by value, compared exactly (1 equals 1.0); booleans are not numbers.
bool number_equals(const Json* value, std::int64_t expected);
bool number_equals(const Json* value, std::uint64_t expected);
inline bool number_equals(const Json* value, int expected) {
  return number_equals(value, static_cast<std::int64_t>(expected));
}

// An integer of any size not below `minimum`; booleans and floats never count.
bool is_integer_at_least(const Json* value, std::int64_t minimum);

// A string listed in `names`; any other JSON type fails alike.
template <std::size_t N>
bool is_one_of(const Json* value, const std::string_view (&names)[N]) {
  if (value == nullptr || !value->is_string()) return false;
  for (const std::string_view name : names) {
    if (value->as_string_view() == name) return true;
  }
  return false;
}

}  // namespace base
