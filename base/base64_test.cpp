/*
 * Checks both codecs against fixed texts and round trips, and lists spellings that each decoder
 * must refuse. The refusal lists differ on purpose: "Zg" is too short for the standard decoder but
 * is the URL-safe spelling of "f", while "Zg==" is the reverse.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string raw, text;
  };
  // Lengths 0 to 6 meet each remainder modulo 3 at least twice; the last row yields the indexes
  // 62, 63, 63, 62.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"},
                                         {"\xfb\xff\xfe", "+//+"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::base64_encode(bytes_of(c.raw)), c.text);
    EXPECT_EQ(base::base64_decode(c.text), bytes_of(c.raw));
  }
}

TEST(Base64, RefusesTextOutsideWholeQuanta) {
  // "Zg==Zg==" pads before the last quantum, and "Z===" has a whole length but one usable
  // character. The two texts with white space already fail on their length of 5.
  for (const char* text : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9 v", "Zm9v\n", "Zm-v"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(base::base64_decode(text), std::invalid_argument);
  }
}

TEST(Base64, UrlSafeEncodingHasNoPadding) {
  const base::Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base::base64_encode(bytes), "+/+/");
  EXPECT_EQ(base::base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base::base64url_encode(base::Bytes{'f'}), "Zg");
  // 32 bytes make 44 padded characters, one of them '='.
  EXPECT_EQ(base::base64url_encode(base::Bytes(32, 0)).size(), 43u);
}

TEST(Base64, UrlSafeDecodingTakesOnlyTheCanonicalText) {
  for (std::size_t size : {0, 1, 2, 3, 4, 32, 64, 65}) {
    base::Bytes bytes(size);
    // The cast keeps the low byte, so the pattern starts 0x03, 0xfa.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0xf7 * i + 3);
    EXPECT_EQ(base::base64url_decode(base::base64url_encode(bytes)), bytes) << size;
  }
  EXPECT_EQ(base::base64url_decode("-_-_"), (base::Bytes{0xfb, 0xff, 0xbf}));
  // Padding, the standard alphabet's two characters, a stray length, bits past the last byte
  // ("Zh" spells "f" with a set spare bit) and white space are all refused.
  for (const char* text : {"Zg==", "Zg=", "+/+/", "Z", "Zh", "Zm9vY", "Zm 9v", "Zm9v\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(base::base64url_decode(text), std::invalid_argument);
  }
}

}  // namespace
