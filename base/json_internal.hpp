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

  static constexpr std::size_t NO_REPEAT = static_cast<std::size_t>(-1);

  // Makes `members`, in their order, the members of the empty `object`, with its index. Returns
  // the position of the first member whose key repeats an earlier one's (the object then holds
  // all of them but no index: it is only fit to be taken apart), or NO_REPEAT.
  static std::size_t adopt_members(JsonObject& object, std::vector<JsonMember>&& members);
  static std::vector<JsonMember>& members(JsonObject& object) noexcept;
};

inline bool is_json_container(const Json& value) noexcept {
  return value.is_array() || value.is_object();
}

}  // namespace base
