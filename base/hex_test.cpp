/*
 * Checks the hexadecimal functions with a round trip over all 256 byte values, with malformed
 * text, and with text of the wrong length or case.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace base {
namespace {

TEST(Hex, EncodesAndDecodes) {
  const Bytes all = [] {
    Bytes out;
    for (int i = 0; i < 256; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
  }();
  const std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  EXPECT_EQ(hex_decode(text), all);
  EXPECT_EQ(hex_decode("DEADbeef"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_decode(""), Bytes{});
  // One way to fail each: an odd length, a bad low digit, a bad high digit, a space, and a prefix
  // whose x is no digit.
  for (const char* bad : {"abc", "0g", "g0", " 0", "0x12"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(hex_decode(bad), std::invalid_argument);
  }
}

TEST(Hex, RecognisesLowerHexOfAGivenLength) {
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_TRUE(is_lower_hex("", 0));
  EXPECT_FALSE(is_lower_hex("0123456789abcdef", 15));
  EXPECT_FALSE(is_lower_hex("0123456789ABCDEF", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeg", 16));
}

}  // namespace
}  // namespace base
