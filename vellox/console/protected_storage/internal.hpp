// What the custody client's files share.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/json.hpp"

namespace vellox::console::protected_storage::detail {

// An empty header of this name keeps the transport from adding its own: custody requests carry
// no accept header.
inline constexpr char NO_ACCEPT[] = "Accept";

// Whether the object's member names are exactly `fields` (in any order).
bool has_exact_fields(const base::JsonObject& object,
                      std::initializer_list<std::string_view> fields);
bool is_text(const base::Json* value, std::string_view expected) noexcept;
// An integer equal to `expected`: never a boolean, never 1.0.
bool is_integer(const base::Json* value, std::int64_t expected) noexcept;
// The text before any ";", blanks around it removed, lower-cased.
std::string media_type(std::string_view content_type);

}  // namespace vellox::console::protected_storage::detail
