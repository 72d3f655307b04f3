/*
 * Table-driven checks of the text functions: UTF-8 validation, decoding, repair and encoding, then
 * the quoted form, case folding, white space, integers and JSON encodings. Most tests loop over a
 * local Case table and put the input in a SCOPED_TRACE, so a failure names its row. Related
 * functions are run over the same rows where their answers must agree, such as the validator with
 * the decoder and with the error offset. Inputs are written as raw bytes wherever the exact
 * encoding matters.
 */
#include "base/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

// Each row is checked as a round trip: the bytes must validate, decode to the listed code points,
// and come back byte for byte when those are appended again. The rows sit at the edges of the
// sequence lengths, such as U+0080 and U+07FF for two bytes.
TEST(Utf8, AcceptsWellFormedAndDecodesIt) {
  struct Case {
    std::string bytes;
    std::vector<char32_t> code_points;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\x7f", {U'a', 0x7F}},
      {"\xc2\x80\xdf\xbf", {0x80, 0x7FF}},                                // two-byte range
      {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80", {0x800, 0xD7FF, 0xE000}},  // around the surrogates
      {"\xef\xbf\xbf", {0xFFFF}},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {0x10000, 0x10FFFF}},
      {std::string("\0x", 2), {0, U'x'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_TRUE(is_valid_utf8(c.bytes));
    // The optional is compared with a plain vector, so nullopt fails even for the empty row, where
    // an engaged but empty vector is expected.
    EXPECT_EQ(decode_utf8(c.bytes), c.code_points);
    std::string encoded;
    for (const char32_t cp : c.code_points) append_utf8(encoded, cp);
    EXPECT_EQ(encoded, c.bytes);
  }
}

TEST(Utf8, RefusesIllFormed) {
  // The list holds C strings and each is converted to a std::string, so a row ends at its first
  // zero byte and an embedded NUL cannot be written here.
  for (const std::string bytes : {
           "\x80",              // lone continuation
           "\xc0\x80",          // overlong NUL
           "\xc1\xbf",          // overlong
           "\xe0\x9f\xbf",      // overlong three-byte
           "\xf0\x8f\xbf\xbf",  // overlong four-byte
           "\xed\xa0\x80",      // high surrogate
           "\xed\xbf\xbf",      // low surrogate
           "\xf4\x90\x80\x80",  // past U+10FFFF
           "\xf5\x80\x80\x80",  // impossible lead
           "\xff",
           "\xe2\x82",      // truncated at the end
           "a\xc2",         // truncated at the end
           "\xe2\x28\xa1",  // continuation missing in the middle
           "\xf0\x9f\x98",  // truncated four-byte
       }) {
    // The quoted form keeps the trace readable, since these bytes are not text a terminal can
    // show.
    SCOPED_TRACE(base::quoted(bytes));
    EXPECT_FALSE(is_valid_utf8(bytes));
    EXPECT_EQ(decode_utf8(bytes), std::nullopt);
  }
}

// The offset is that of the lead byte of the bad sequence, not of the byte that proves it bad: in
// "x\xed\xa0\x80" the fault shows at \xa0, yet the answer is 1.
TEST(Utf8, ErrorOffsetPointsAtTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::size_t offset;
  };
  // The first full row is 36 bytes of ASCII and expects 36, its own size, which is how a text
  // without errors is reported.
  const std::vector<Case> cases = {
      {"", 0},
      {"plain ascii text, longer than a word", 36},
      {"0123456789abcdef\xff", 16},             // after whole words of ASCII
      {"ab\xc3\xa9\xc3", 4},                    // truncated at the end
      {"\xe0\x80\x80", 0},                      // overlong
      {"x\xed\xa0\x80", 1},                     // surrogate
      {"\xf0\x90\x80\x80\xf4\x90\x80\x80", 4},  // beyond U+10FFFF
      {"abcdefg\xc2\x80\x80", 9},               // stray continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8_error_offset(c.bytes), c.offset);
    // Ties the two functions together: a text is valid exactly when the error offset is its size.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.offset == c.bytes.size());
  }
}

// A maximal subpart is the longest run that could still have begun a valid sequence. \xF0\x9F\x98
// is such a run and gives one U+FFFD, whereas \x90 can never follow \xF4, so in \xF4\x90\x80\x80
// the lead and the three stray continuations give one each, four in all.
TEST(Utf8, ReplacementTakesEachMaximalSubpartOnce) {
  // U+FFFD in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"plain \xC3\xA9", "plain \xC3\xA9"},
           {"a\xFF"
            "b",
            "a" + r + "b"},
           {"\xE2\x82", r},  // a truncated sequence is one subpart
           {"\xE2\x82z", r + "z"},
           {"\xE0\x80\x80", r + r + r},          // overlong: the lead alone is the subpart
           {"\xED\xA0\x80", r + r + r},          // a surrogate
           {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
           {"\xF0\x9F\x98", r},
           {"\x80\x80", r + r},
       }) {
    EXPECT_EQ(replace_invalid_utf8(in), out) << in;
  }
}

// Covers both ends of the surrogate range and the first value past U+10FFFF. The last check shows
// that a refused code point leaves the output as it was, with no partial sequence appended.
TEST(Utf8, AppendRefusesNonScalarValues) {
  std::string out;
  EXPECT_THROW(append_utf8(out, 0xD800), std::invalid_argument);
  EXPECT_THROW(append_utf8(out, 0xDFFF), std::invalid_argument);
  EXPECT_THROW(append_utf8(out, 0x110000), std::invalid_argument);
  EXPECT_EQ(out, "");
}

// Apart from the ASCII space, every separator counts as unprintable, so U+00A0 and U+3000 are
// false here although fonts give them a width.
TEST(Printable, FollowsTheGeneralCategories) {
  struct Case {
    char32_t code_point;
    bool printable;
  };
  for (const Case& c : std::vector<Case>{
           {U'a', true},    {U' ', true},      {U'~', true},      {0xE9, true},  // é
           {0x1F600, true}, {0x65E5, true},    {0x0100, true},    {0x00, false},
           {0x1B, false},   {0x7F, false},     {0x85, false},                        // Cc
           {0xAD, false},   {0x200B, false},   {0xFEFF, false},   {0xE0001, false},  // Cf
           {0xA0, false},   {0x3000, false},   {0x2028, false},   {0x2029, false},   // Z*
           {0xD800, false}, {0xE000, false},   {0x10FFFD, false},                    // Cs, Co
           {0x0378, false}, {0x10FFFF, false}, {0x110000, false},                    // Cn
       }) {
    // The cast makes the trace show a number; C++20 deletes the stream output of char32_t to a
    // narrow stream.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
    EXPECT_EQ(is_printable(c.code_point), c.printable);
  }
}

TEST(Quoted, WritesTheQuotedForm) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The quote rows show the choice of delimiter: a lone ' switches to double quotes and needs no
  // escape, while a text with both kinds stays in single quotes and escapes the '. Rows with
  // unprintable characters pick the escape by code point, not by byte: U+0085 is two bytes but
  // prints as \x85, the same as a stray byte 0x85 would.
  const std::vector<Case> cases = {
      {"", "''"},
      {"a/b", "'a/b'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"\"", "'\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {std::string("\0\x1b[0m\x7f", 6), "'\\x00\\x1b[0m\\x7f'"},
      {"\xc2\x85\xc2\xa0\xc2\xad", "'\\x85\\xa0\\xad'"},  // NEL, no-break space, soft hyphen
      {"\xe2\x80\xa8\xef\xbb\xbf\xe3\x80\x80", "'\\u2028\\ufeff\\u3000'"},
      {"\xee\x80\x80\xcd\xb8", "'\\ue000\\u0378'"},  // private use, unassigned
      {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", "'\\U000e0001\\U0010ffff'"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe6\x97\xa5 \xc3\xbf",
       "'caf\xc3\xa9 \xf0\x9f\x98\x80 \xe6\x97\xa5 \xc3\xbf'"},
      // Bytes that are not UTF-8 are shown one by one.
      {"\xff", "'\\xff'"},
      {"a\xe2\x82", "'a\\xe2\\x82'"},
      {"\xed\xa0\x80", "'\\xed\\xa0\\x80'"},
      {"\xc0\xaf'", "\"\\xc0\\xaf'\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(base::quoted(c.text), c.expected);  // qualified: std::quoted would win by ADL
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// The keys agree because of decomposition and folding together. Sharp s folds to "ss", so both
// spellings give "strasse"; the acute and the dot below are put into one canonical order whichever
// came first. Full-width A only folds to full-width a, since its link to the ASCII letter is a
// compatibility mapping, which NFD leaves alone.
TEST(FoldForComparison, EqualExactlyForNamesACaseInsensitiveNormalisingFileSystemMerges) {
  struct Case {
    const char* name;
    std::string left;
    std::string right;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"ASCII case", "Models/README.md", "models/readme.md", true},
           {"composed and decomposed e-acute", "caf\xC3\xA9", "cafe\xCC\x81", true},
           {"upper decomposed against lower composed", "CAFE\xCC\x81", "caf\xC3\xA9", true},
           {"full folding of sharp s",
            "stra\xC3\x9F"
            "e",
            "STRASSE", true},
           {"Greek final sigma", "\xCF\x82", "\xCF\x83", true},
           {"combining marks in either order", "a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", true},
           {"different letters", "a.bin", "b.bin", false},
           {"accent is not case", "cafe", "caf\xC3\xA9", false},
           {"full-width letters stay apart", "\xEF\xBC\xA1", "a", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_for_comparison(c.left) == fold_for_comparison(c.right), c.same);
  }
  EXPECT_EQ(fold_for_comparison(""), "");
  EXPECT_EQ(fold_for_comparison("a/B/c"), "a/b/c");
}

TEST(FoldForComparison, RefusesIllFormedUtf8) {
  for (const std::string& bad : {std::string("\xC3"), std::string("\xED\xA0\x80"),
                                 std::string("a\xFF"
                                             "b")}) {
    EXPECT_THROW(fold_for_comparison(bad), std::invalid_argument);
  }
}

// Unlike the comparison key, the result keeps the composition of its input: the composed and the
// decomposed "CAFÉ" fold to different bytes. The Kelvin sign shows that folding can shorten a
// text, here from three bytes to one.
TEST(CaseFold, FoldsFullyWithoutNormalizing) {
  struct Case {
    std::string input;
    std::string folded;
  };
  for (const Case& c : std::vector<Case>{
           {"LLaMA-3 Q4_K_M", "llama-3 q4_k_m"},
           {"Stra\xC3\x9F"
            "e",
            "strasse"},                               // sharp s folds to two letters
           {"\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x83"},  // capital and final sigma
           {"\xE2\x84\xAA", "k"},                     // Kelvin sign
           {"CAF\xC3\x89", "caf\xC3\xA9"},            // composed stays composed
           {"CAFE\xCC\x81", "cafe\xCC\x81"},          // decomposed stays decomposed
           {"", ""},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(case_fold(c.input), c.folded);
  }
  // case_fold replaces an ill-formed byte where fold_for_comparison throws.
  EXPECT_EQ(case_fold("a\xFF"), "a\xEF\xBF\xBD");
}

// Only the ends are stripped, so the double space and the tab inside a text remain. The row
// "\xe2\x80" holds the first two bytes of U+2028: an incomplete separator is ill-formed and must
// stay.
TEST(UnicodeSpace, StripsWhiteSpaceOfEveryKindAtBothEnds) {
  struct Case {
    std::string input;
    std::string stripped;
  };
  for (const Case& c : std::vector<Case>{
           {"  plain  ", "plain"},
           {"\t\n\v\f\r\x1c\x1d\x1e\x1fword\x1f", "word"},
           {"\u00a0\u2003\u3000word\u2028\u2029\u202f\u205f\u0085\u1680", "word"},
           {"inner  space\tkept", "inner  space\tkept"},
           {"\x01word\x7f", "\x01word\x7f"},          // other controls are not white space
           {"\u200bword\u200b", "\u200bword\u200b"},  // zero width space is a format character
           {"   ", ""},
           {"", ""},
           {" \xff ", "\xff"},  // ill-formed bytes stay
           {"\xe2\x80", "\xe2\x80"},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_unicode_space(c.input), c.stripped);
  }
}

// The two limits are accepted and their neighbours refused. INT64_MIN has a magnitude one above
// INT64_MAX, so reading the digits as a positive int64 and negating afterwards would lose it. The
// last row starts with a no-break space, which is Unicode but not ASCII white space and so makes
// the text invalid.
TEST(DecimalInteger, ParsesSignedDigitsWithinInt64) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  for (const Case& c : std::vector<Case>{
           {"21600", 21600},
           {" -5\n", -5},
           {"+7", 7},
           {"007", 7},
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
           {"9223372036854775808", std::nullopt},
           {"-9223372036854775809", std::nullopt},
           {"", std::nullopt},
           {"-", std::nullopt},
           {"1.5", std::nullopt},
           {"1e3", std::nullopt},
           {"0x10", std::nullopt},
           {"1 2", std::nullopt},
           {"\u00a01", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_integer(c.text), c.value);
  }
}

TEST(JsonDocumentText, RecognisesTheEncodingsJsonReadersDo) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes; a plain literal would be cut at the first one when
  // converted to std::string. In the surrogate row the little-endian units are D83D and DE00,
  // which combine as 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\":1}", "{\"a\":1}"},
      {"\xEF\xBB\xBF[1]", "[1]"},
      {"\xFF\xFE[\0\xE9\0]\0"s, "[\xC3\xA9]"},       // UTF-16LE with its mark
      {"\0[\0\xE9\0]\0 "s, "[\xC3\xA9] "},           // UTF-16BE by its zero bytes
      {"[\0\0\0]\0\0\0"s, "[]"},                     // UTF-32LE by its zero bytes
      {"\0\0\xFE\xFF\0\0\0[\0\0\0]"s, "[]"},         // UTF-32BE with its mark
      {"\xFF\xFE=\xD8\0\xDE"s, "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"", ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(json_document_text(bytes), text);
  // Three bytes follow the mark, which is one and a half UTF-16 units.
  EXPECT_THROW(json_document_text("\xFF\xFE[\0]"s), std::invalid_argument);    // odd length
  EXPECT_THROW(json_document_text("\xFF\xFE\0\xD8"s), std::invalid_argument);  // lone surrogate
}

TEST(Utf8CodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8_code_points(""), 0u);
  // Thirteen bytes but seven code points: four letters, a space, the euro sign (three bytes) and
  // an emoji (four).
  EXPECT_EQ(utf8_code_points("caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80"), 7u);
}

}  // namespace
}  // namespace base
