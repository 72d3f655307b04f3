// What the JSON value, its reader and its writer share and no caller needs.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace base {

// What the reader, writer and comparisons use without making a short text's std::string.
struct JsonInternals {
  static std::string_view text(const Json& value) noexcept {
    if (value.form_ == 0) return *value.str_;
    return std::string_view(value.short_, value.form_ - 1u);
  }
};

inline bool is_json_container(const Json& value) noexcept {
  return value.is_array() || value.is_object();
}

}  // namespace base
