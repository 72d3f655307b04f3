/*
 * Checks each short escape against its character, a few characters that must give 0, and the bytes
 * written for surrogates and for ordinary code points.
 */
#include "base/json_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(JsonEscape, ShortEscapesAndTheThreeByteFormOfALoneSurrogate) {
  const std::string kinds = "\"\\/bfnrt";
  const std::string meant = "\"\\/\b\f\n\r\t";
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(json_short_escape(kinds[i]), meant[i]);
  for (const char other : std::string("u0aBx'")) EXPECT_EQ(json_short_escape(other), 0) << other;

  std::string out;
  append_wtf8(out, 0xD800);
  append_wtf8(out, 0xDFFF);
  // 0xD800 splits into 0xD, 0x20 and 0, which gives ED A0 80.
  EXPECT_EQ(out, "\xED\xA0\x80\xED\xBF\xBF");
  out.clear();
  append_wtf8(out, 0xE9);
  append_wtf8(out, 0x1F600);
  EXPECT_EQ(out, "\xC3\xA9\xF0\x9F\x98\x80");  // scalars as UTF-8
}

}  // namespace
}  // namespace base
