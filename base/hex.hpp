// Lower-case hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base {

// The one table of lower-case hexadecimal digits.
inline constexpr char HEX_DIGITS[] = "0123456789abcdef";
// Upper-case digits, for the escapes that protocols write that way (percent-encoding).
inline constexpr char HEX_DIGITS_UPPER[] = "0123456789ABCDEF";

std::string hex_encode(ByteView bytes);

// Decodes upper- or lower-case hexadecimal; throws std::invalid_argument on an odd length or a
// character that is not a hexadecimal digit.
Bytes hex_decode(std::string_view text);

// True when `text` is exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace base
