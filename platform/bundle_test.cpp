/*
 * Tests the two parsers on texts in memory and the bundle lookups on folders in a temporary
 * directory. The parser tests compare one rich input with its full result, then run a list of
 * malformed texts that must throw std::invalid_argument. The folder test covers both layouts,
 * resources at the top level and under "Contents/Resources".
 */
#include "platform/bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace platform::bundle {
namespace {

using base::testing::TempDir;
using base::testing::write_file;

TEST(StringsTable, ReadsEntriesCommentsEscapesAndWords) {
  // Starts with a byte order mark and a comment and repeats "greeting", so one input covers
  // skipping, both word forms, the lone key and the replacement of an earlier value.
  const auto table = parse_strings_table(
      "\xEF\xBB\xBF/* A table */\n"
      "\"greeting\" = \"Hello, \\\"{{name}}\\\"\\n\";  // trailing comment\n"
      "plain.key = value-1;\n"
      "\"self\";\n"
      "\"unicode\" = \"\\U00e9\\u20AC\";\n"
      "\"greeting\" = \"Hi\";\n");
  // "greeting" has the later "Hi". U+00E9 becomes the bytes C3 A9 and U+20AC becomes E2 82 AC,
  // which shows that upper- and lower-case \U take four digits alike.
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"greeting", "Hi"},
                                                       {"plain.key", "value-1"},
                                                       {"self", "self"},
                                                       {"unicode", "\xc3\xa9\xe2\x82\xac"}}));
  // In order: no ';', no value, an open quote, an open comment, an unknown escape, a lone
  // surrogate, and a byte that is not UTF-8, which is refused before the reader starts.
  for (const char* bad : {"\"a\" = \"b\"", "\"a\" = ;", "\"a\" = \"b", "/* open",
                          "\"a\" = \"\\q\";", "\"a\" = \"\\uD800\";", "\"\xff\" = \"b\";"}) {
    // Names the failing text in the output, since the cases share one assertion.
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_strings_table(bad), std::invalid_argument);
  }
}

TEST(InfoPlist, KeepsTextsAndMarksOtherValues) {
  const InfoDictionary info = parse_info_plist(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x\">\n"
      "<plist version=\"1.0\"><!-- made by hand -->\n<dict>\n"
      "  <key>CFBundleName</key><string>Vellox &amp; &#x41;&#66; &lt;AI&gt;</string>\n"
      "  <key>Empty</key><string/>\n"
      "  <key>Count</key><integer>3</integer>\n"
      "  <key>Flag</key><true/>\n"
      "  <key>Nested</key><dict><key>a</key><array><string>x</string><dict/></array></dict>\n"
      "</dict>\n</plist>\n");
  // An empty <string/> is a present, empty text, unlike the other types, which give no text.
  // `&#x41;&#66;` covers the hexadecimal and decimal forms of "AB". The inner key "a" must not
  // appear, as nested dictionaries are skipped.
  EXPECT_EQ(info, (InfoDictionary{{"CFBundleName", "Vellox & AB <AI>"},
                                  {"Empty", ""},
                                  {"Count", std::nullopt},
                                  {"Flag", std::nullopt},
                                  {"Nested", std::nullopt}}));
  // The third text closes <plist> inside the dictionary and the fourth has a key without a value.
  // The last one has as many closing tags as opening ones but crosses them, so a plain depth count
  // would accept it.
  for (const char* bad :
       {"", "<plist><array/></plist>", "<plist><dict></plist>",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><key>a</key><string>x</dict></plist>",
        "<plist><dict><key>a</key><blob/></dict></plist>", "<plist><dict/></plist>trailing",
        "<plist><dict><key>a</key><string>&bad;</string></dict></plist>",
        "<plist><dict><key>a</key><array><dict></array></dict></plist>"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_info_plist(bad), std::invalid_argument);
  }
}

TEST(Bundle, FindsResourcesInContentsOrAtTheTopAndAnswersFallbacks) {
  TempDir dir;
  EXPECT_EQ(Bundle::open(dir / "missing"), std::nullopt);
  base::testing::make_dir(dir / "flat");
  base::testing::make_dir(dir / "flat" / "de.lproj");
  // Lies at the top level, where it is found because "flat" has no "Contents/Resources".
  write_file(dir / "flat" / "Localizable.strings", "\"k\" = \"flat\";");
  const Bundle flat = *Bundle::open(dir / "flat");
  EXPECT_EQ(flat.path_for_resource("de", "lproj"), dir / "flat" / "de.lproj");
  EXPECT_EQ(flat.path_for_resource("fr", "lproj"), std::nullopt);
  EXPECT_EQ(flat.localized_string("k", "fallback", "Localizable"), "flat");
  EXPECT_EQ(flat.localized_string("other", "fallback", "Localizable"), "fallback");
  // A missing table gives the same answer as a missing key in the line above.
  EXPECT_EQ(flat.localized_string("k", "fallback", "Missing"), "fallback");

  // Creating "Contents/Resources" is what switches this bundle to the other layout.
  std::filesystem::create_directories(dir / "app" / "Contents" / "Resources" / "en.lproj");
  const Bundle app = *Bundle::open(dir / "app");
  EXPECT_EQ(app.path_for_resource("en", "lproj"),
            dir / "app" / "Contents" / "Resources" / "en.lproj");

  // An absent file is reported as a system error, apart from the std::invalid_argument of a
  // malformed one.
  EXPECT_THROW(read_info_dictionary(dir / "app"), std::system_error);  // no Info.plist
}

}  // namespace
}  // namespace platform::bundle
