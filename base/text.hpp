// Strict UTF-8 and the quoted form of a text used in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Offset of the first byte where `bytes` stops being well-formed UTF-8 (as is_valid_utf8 judges),
// or bytes.size() when all of it is.
std::size_t utf8_error_offset(std::string_view bytes) noexcept;

// Decodes strict UTF-8 into code points; nullopt when the bytes are not well-formed.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

// True for characters shown as themselves in the quoted form: everything except control, format,
// surrogate, private-use and unassigned characters and separators other than the space.
bool is_printable(char32_t code_point) noexcept;

// The quoted form of a text: single quotes, or double quotes when the text holds a single quote and
// no double quote; backslash doubled, the enclosing quote escaped, \t \n \r, other unprintable
// characters as \xhh, \uhhhh or \Uhhhhhhhh (the shortest that holds the code point, lower-case),
// everything else as itself. Bytes that are not valid UTF-8 are shown as \xhh each.
std::string quoted(std::string_view text);

// `text` with A-Z turned into a-z and every other byte kept (no locale, no Unicode rules).
std::string ascii_lower(std::string_view text);

// A key under which two texts are equal exactly when they are canonically equivalent once case is
// ignored (NFD, full default case folding, NFD again), as a case-insensitive, normalising file
// system compares names. Throws std::invalid_argument when `text` is not well-formed UTF-8.
std::string fold_for_comparison(std::string_view text);

// `text` with the full default Unicode lower-case mapping (no locale: "İ" gives "i" and a
// combining dot, a final sigma becomes "ς"). Ill-formed UTF-8 sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace base
