/*
 * Answers yes or no about one parsed value, so that validators can chain the tests: a null pointer
 * or a value of the wrong kind gives false rather than an error. Numbers are compared without
 * rounding.
 */
#include "base/json_checks.hpp"

#include <cmath>

namespace base {

bool has_exactly_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  // The size check rules out extra keys and the loop missing ones, which holds as long as `keys`
  // names each key once.
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const std::string_view key : keys) {
    if (object.find(key) == nullptr) return false;
  }
  return true;
}

bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

bool number_equals(const Json* value, std::int64_t expected) {
  if (value == nullptr) return false;
  // Out of range, to_int64 gives an empty optional, which equals no number.
  if (value->is_integer()) return value->to_int64() == expected;
  if (!value->is_float()) return false;
  const double number = value->as_float();
  // Exact: the float must be integral and inside int64 before it is converted.
  return std::isfinite(number) && std::floor(number) == number && number >= -9223372036854775808.0 &&
         number < 9223372036854775808.0 && static_cast<std::int64_t>(number) == expected;
}

bool number_equals(const Json* value, std::uint64_t expected) {
  if (value == nullptr) return false;
  if (value->is_integer()) return value->to_uint64() == expected;
  if (!value->is_float()) return false;
  const double number = value->as_float();
  // The range is tested before the cast, which would be undefined outside it; 2^64 itself no
  // longer fits.
  return std::isfinite(number) && std::floor(number) == number && number >= 0 &&
         number < 18446744073709551616.0 && static_cast<std::uint64_t>(number) == expected;
}

bool is_integer_at_least(const Json* value, std::int64_t minimum) {
  if (value == nullptr || !value->is_integer()) return false;
  if (const auto small = value->to_int64()) return *small >= minimum;
  return value->integer_text().front() != '-';  // beyond 64 bits only the sign matters
}

}  // namespace base
