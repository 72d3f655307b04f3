/*
 * Converts between byte strings and base64 text in the standard and the URL-safe alphabet. The
 * URL-safe pair is layered on the standard one: encoding translates the standard text and strips
 * its padding, decoding restores both and hands the result to the standard reader. That reader
 * checks characters but not spare bits, so the URL-safe decoder encodes its result again and
 * compares, which makes it the stricter of the two.
 */
#include "base/base64.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace base {
namespace {

constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Yields -1 for '=' as well, so padding the decoder has not already set aside is refused like a
// foreign character.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(ByteView data) {
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                                std::uint32_t{data[i + 2]};
    for (int shift = 18; shift >= 0; shift -= 6)
      text.push_back(BASE64_ALPHABET[(group >> shift) & 63]);
  }
  if (const std::size_t rest = data.size() - i; rest != 0) {
    // The absent bytes stay zero: "f" (0x66) makes 0x660000, whose top indexes 25 and 32 spell
    // "Zg".
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    text.push_back(BASE64_ALPHABET[(group >> 18) & 63]);
    text.push_back(BASE64_ALPHABET[(group >> 12) & 63]);
    text.push_back(rest == 2 ? BASE64_ALPHABET[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

Bytes base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    throw std::invalid_argument("base64 text is not padded to whole quanta");
  Bytes output;
  output.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // At most two characters are set aside; in "Z===" the second one still reaches base64_value
    // and is refused.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int value = j < 4 - padding ? base64_value(text[i + j]) : 0;
      if (value < 0) {
        throw std::invalid_argument("base64 text holds a character outside its alphabet at " +
                                    std::to_string(i + j));
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    output.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) output.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) output.push_back(static_cast<std::uint8_t>(group));
  }
  return output;
}

std::string base64url_encode(ByteView data) {
  std::string text = base64_encode(data);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Bytes base64url_decode(std::string_view text) {
  // One left-over character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) throw std::invalid_argument("base64url text has an impossible length");
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') {
      throw std::invalid_argument("base64url text holds a character outside its alphabet");
    }
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer modulo turns a 4 into 0: a length of 6 gains two '=', a length of 8 none.
  standard.append((4 - standard.size() % 4) % 4, '=');
  Bytes bytes = base64_decode(standard);
  // The standard reader ignores the bits past the last byte; a text that sets them is another
  // spelling of the same bytes.
  if (base64url_encode(bytes) != text) {
    // For example "Zm9" decodes to "fo", which encodes as "Zm8", so it is refused.
    throw std::invalid_argument("base64url text is not in its canonical form");
  }
  return bytes;
}

}  // namespace base
