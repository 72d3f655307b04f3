// The pieces every reader of JSON strings decodes alike: the two-character escapes, and the form a
// \u escape of a lone surrogate keeps where a reader passes it on for a later check to refuse.
#pragma once

#include <string>

#include "base/text.hpp"

namespace base {

// The character a two-character escape stands for (\" \\ \/ \b \f \n \r \t); 0 for any other,
// \u among them, which readers decode themselves.
constexpr char json_short_escape(char kind) noexcept {
  switch (kind) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// append_utf8, except that a surrogate code unit (U+D800 to U+DFFF) is kept in its own ill-formed
// three-byte form.
inline void append_wtf8(std::string& out, char32_t code_point) {
  if (code_point < 0xD800 || code_point > 0xDFFF) return append_utf8(out, code_point);
  out += static_cast<char>(0xE0 | code_point >> 12);
  out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
  out += static_cast<char>(0x80 | (code_point & 0x3F));
}

}  // namespace base
