// Standard base64 (the RFC 4648 alphabet with "=" padding, no line breaks).
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base {

std::string base64_encode(ByteView data);

// Strict: whole quanta of four characters from the alphabet, "=" only as the padding of the last
// one, nothing after it; white space is refused like any other character. Throws
// std::invalid_argument.
Bytes base64_decode(std::string_view text);

// URL-safe base64 ("-" and "_" for "+" and "/") without padding.
std::string base64url_encode(ByteView data);

// The inverse of base64url_encode, accepting only its canonical text: the URL-safe alphabet, no
// padding, no length of 1 modulo 4 and no set bit beyond the last whole byte, so that every byte
// string has exactly one accepted text. Throws std::invalid_argument.
Bytes base64url_decode(std::string_view text);

}  // namespace base
