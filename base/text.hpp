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

// `bytes` with every ill-formed sequence (each maximal subpart, as the Unicode standard recommends)
// replaced by U+FFFD; well-formed text comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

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

// `text` with full default Unicode case folding and nothing more (no normalization: "é" written
// as one code point stays one). Ill-formed UTF-8 sequences become U+FFFD.
std::string case_fold(std::string_view text);

// `text` with the full default Unicode lower-case mapping (no locale: "İ" gives "i" and a
// combining dot, a final sigma becomes "ς"). Ill-formed UTF-8 sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

// True for letters (general categories Lu, Ll, Lt, Lm, Lo) and for characters with a numeric
// value (decimal digits, other digits, numerals): what text tools call alphanumeric.
bool is_alphanumeric(char32_t code_point) noexcept;

// ---- White space and decimal integers --------------------------------------------------------

// True for the characters that Unicode-aware text tools treat as white space: tab to carriage
// return, the information separators U+001C to U+001F, space, U+0085, no-break space, and the
// space and line separators of the Zs, Zl and Zp categories.
bool is_unicode_space(char32_t code_point) noexcept;

// `text` without the white space (as is_unicode_space judges) at either end. Bytes that are not
// well-formed UTF-8 are never white space.
std::string_view strip_unicode_space(std::string_view text) noexcept;

// The value of a decimal integer written as text: optional ASCII white space around an optional
// sign and one or more digits 0-9. nullopt for anything else and for values outside int64.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text) noexcept;

// The number of code points of valid UTF-8 text (its bytes that do not continue a sequence).
std::size_t utf8_code_points(std::string_view text) noexcept;

// The text of a JSON document given as bytes, as UTF-8: a UTF-8 byte-order mark dropped, UTF-16
// and UTF-32 recognised by their mark or by the zero bytes among the first four, as JSON readers
// do; any other bytes returned unchanged. Throws std::invalid_argument for bytes the recognised
// encoding cannot decode.
std::string json_document_text(std::string_view bytes);

}  // namespace base
