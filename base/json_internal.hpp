// What the JSON value, its reader and its writer share and no caller needs.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace base {

// What the reader, writer and comparisons reach inside values for.
struct JsonInternals {
  static std::string_view text(const Json& value) noexcept {
    if (value.form_ == 0) return std::string_view(value.long_->bytes(), value.long_->size);
    return std::string_view(value.short_, value.form_ - 1u);
  }

  // Readies the empty `object` for `count` members added with add_member.
  static void expect_members(JsonObject& object, std::size_t count);
  // Appends a member to an object readied by expect_members; `value` is moved from only then.
  // When an earlier member has the same key, nothing is appended and that member's value is
  // returned (else null): the caller decides whether the repeat is an error or the later value
  // wins.
  static Json* add_member(JsonObject& object, std::string_view key, Json&& value);
};

inline bool is_json_container(const Json& value) noexcept {
  return value.is_array() || value.is_object();
}

}  // namespace base
