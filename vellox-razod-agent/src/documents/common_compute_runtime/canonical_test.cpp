/*
 * Pins the canonical JSON form and the small text checks that the documents rely on. Writer output
 * is compared with vectors made outside this program, and the reader is fed near misses that must
 * be refused because they differ from the one text the writer would give. The remaining tests fix
 * the accepted spellings of digests, base64url keys, identifiers and error names, mostly by
 * placing a good value next to one that is off by a single character or length.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

using base::Json;
using base::JsonObject;

using testing::error_of;

// Turns the reader's exception into a bool and checks on the way that a refusal carries the one
// expected code and its name as text. An exception of another type passes through and fails the
// test.
bool reads(std::string_view text, std::size_t max_bytes = 4096) {
  try {
    parse_canonical<Json>(text, max_bytes);
    return true;
  } catch (const CommonComputeRuntimeFailure& failure) {
    EXPECT_EQ(failure.code(), CommonComputeRuntimeError::InvalidCanonicalJson);
    EXPECT_STREQ(failure.what(), "InvalidCanonicalJson");
    return false;
  }
}

// Vectors written by testdata/vectors.py with Python's json and hashlib alone.
std::map<std::string, std::string> python_vectors() {
  // The macro has to be a string literal, since it is joined to the path at compile time.
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/documents/common_compute_runtime/testdata/vectors.txt");
  std::map<std::string, std::string> vectors;
  std::string name, value;
  while (in >> name >> value) vectors[name] = value;
  // A file that cannot be opened gives an empty map, and a repeated name overwrites the earlier
  // one; the count catches both.
  EXPECT_EQ(vectors.size(), 5u);
  return vectors;
}

TEST(CanonicalJson, WritesSortedKeysEscapesAndNumbersAsPythonDoes) {
  // Keys are given out of order on purpose. By their UTF-8 bytes they sort as the empty key, B, _,
  // a, aa, é, so upper case comes before the underscore and a prefix before the longer key.
  const Json tricky = JsonObject{{"é", base::Json::array()},
                                 {"aa", JsonObject{{"z", 9007199254740991ull}, {"y", 0}}},
                                 {"a", "\x1f\n/é\u2028\x7f\"\\\b"},
                                 {"_", base::JsonArray{true, false, nullptr}},
                                 {"B", 1},
                                 {"", "empty key"}};
  const std::string bytes = canonical_json(tricky);
  // Compared as hex because the vectors are split at white space, and these bytes contain a space
  // and a line feed.
  EXPECT_EQ(base::hex_encode(
                base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
            python_vectors().at("canonical_tricky"));
  EXPECT_EQ(bytes.substr(0, 30), R"({"":"empty key","B":1,"_":[tru)");
  EXPECT_NE(bytes.find(R"("\u001f\n/é)"), std::string::npos);
  // What was written reads back to an equal value.
  EXPECT_EQ(parse_canonical<Json>(bytes, bytes.size()), tricky);
  EXPECT_EQ(canonical_json(JsonObject{}), "{}\n");
  // The outermost value need not be an object or array.
  EXPECT_EQ(canonical_json(Json("text")), "\"text\"\n");
}

TEST(CanonicalJson, WriterRefusesEveryNumberButSmallNonNegativeIntegers) {
  // The first value is one above the largest admitted integer. 1.0 is refused for being a float
  // although it is whole, 18446744073709551616 does not fit 64 bits, and the last value shows that
  // nested numbers are checked too.
  for (const Json& value : {Json(9007199254740992ull), Json(-1), Json(1.0), Json(0.5),
                            Json::integer_from_text("18446744073709551616"),
                            Json(JsonObject{{"deep", base::JsonArray{Json(2.0)}}})}) {
    EXPECT_EQ(error_of([&] { canonical_json(value); }),
              CommonComputeRuntimeError::InvalidCanonicalJson)
        << base::write_json(value);
  }
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_EQ(error_of([&] { canonical_json(Json(std::string("\xff"))); }),
            CommonComputeRuntimeError::InvalidCanonicalJson);
  // write_value reports a refusal by returning false, where canonical_json throws, and it appends
  // only after the whole value has passed.
  std::string partial;
  EXPECT_FALSE(write_value(partial, Json(-5)));
  EXPECT_TRUE(write_value(partial, Json(9007199254740991ull)));
}

TEST(CanonicalJson, ReaderAcceptsOnlyTheOneCanonicalText) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"{}\n", true},
      {"{}", false},
      {"{}\n\n", false},
      {"{}\r\n", false},
      {"{ }\n", false},
      {" {}\n", false},
      {"\xef\xbb\xbf{}\n", false},
      {"{\"a\":1,\"b\":2}\n", true},
      {"{\"b\":2,\"a\":1}\n", false},
      {"{\"a\":1,\"a\":1}\n", false},
      {"{\"a\": 1}\n", false},
      {"[1,2]\n", true},
      {"[1, 2]\n", false},
      {"0\n", true},
      {"9007199254740991\n", true},
      {"9007199254740992\n", false},
      {"-1\n", false},
      {"-0\n", false},
      {"1.0\n", false},
      {"1e2\n", false},
      {"01\n", false},
      {"\"lone\"\n", true},
      {"\"\\u001f\"\n", true},
      {"\"\\u001F\"\n", false},
      {"\"\\u0008\"\n", false},
      {"\"\\b\"\n", true},
      {"\"\\/\"\n", false},
      {"\"/\"\n", true},
      {"\"\\u00e9\"\n", false},
      {"\"é\"\n", true},
      {"\"\\u0041\"\n", false},
      {"\"\\ud800\"\n", false},
      {"\"\x01\"\n", false},
      {"\"\xc3\"\n", false},
      {"null\n", true},
      {"nul\n", false},
      {"", false},
      {"\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reads(c.text), c.accepted) << base::write_json(Json(c.text));
}

TEST(CanonicalJson, ReaderBoundsLengthAndDepth) {
  const std::string text = "\"" + std::string(10, 'x') + "\"\n";  // 13 bytes
  // The bound includes the closing line feed: two quotes, ten letters and the line feed make 13.
  EXPECT_TRUE(reads(text, 13));
  EXPECT_FALSE(reads(text, 12));
  // Depth 128 takes only 257 bytes, far below the default bound of 4096, so it is the nesting that
  // is refused and not the length.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  EXPECT_TRUE(reads(nested(127)));
  EXPECT_FALSE(reads(nested(128)));
}

// The least a type needs for parse_canonical here: a static read that returns nullopt for a shape
// it does not accept.
struct Measured {
  std::uint64_t value = 0;
  static std::optional<Measured> read(const Json& json) {
    const auto number = json.find("value") ? json.find("value")->to_uint64() : std::nullopt;
    // The size check refuses extra members, which finding "value" alone would let through.
    if (!number || json.size() != 1) return std::nullopt;
    return Measured{*number};
  }
};

TEST(CanonicalJson, TypedReaderRefusesWhatTheTypeRefuses) {
  EXPECT_EQ(parse_canonical<Measured>("{\"value\":5}\n", 100).value, 5u);
  // The text is canonical, so the refusal comes from the type, yet it is reported with the same
  // error as malformed text.
  EXPECT_EQ(error_of([] { parse_canonical<Measured>("{\"other\":5}\n", 100); }),
            CommonComputeRuntimeError::InvalidCanonicalJson);
}

TEST(DigestsAndEncodings, DigestTextIsSixtyFourLowerCaseDigits) {
  // The well-known SHA-256 of empty input, which pins both the algorithm and the lower case
  // spelling.
  EXPECT_EQ(sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            sha256_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>("abc"), 3)));
  const std::string digest = sha256_hex(std::string_view("x"));
  EXPECT_TRUE(is_digest_text(digest));
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(is_digest_text(upper));
  EXPECT_FALSE(is_digest_text(digest.substr(1)));
}

TEST(DigestsAndEncodings, ExactBase64urlHasOneTextPerValue) {
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, which hold 258.
  const std::string key = testing::counting_key(1);  // 43 characters
  ASSERT_EQ(key.size(), 43u);
  EXPECT_TRUE(exact_base64url<32>(key));
  EXPECT_FALSE(exact_base64url<32>(key + "="));
  EXPECT_FALSE(exact_base64url<32>(std::string(43, 'A')));  // all zero
  // One byte less takes 42 characters and one more takes 44, so both differ in length from a
  // 32-byte key.
  EXPECT_FALSE(exact_base64url<32>(testing::counting_key(1, 31)));
  EXPECT_FALSE(exact_base64url<32>(testing::counting_key(1, 33)));
  // The last character carries two unused bits; the next letter of the alphabet sets one.
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string dirty = key;
  // In a clean key those two low bits are zero, so the last letter's index is a multiple of 4 and
  // adding 1 stays inside the alphabet. A lenient decoder would give the same 32 bytes for both
  // texts.
  dirty.back() = ALPHABET[ALPHABET.find(dirty.back()) + 1];
  EXPECT_FALSE(exact_base64url<32>(dirty));
  EXPECT_FALSE(exact_base64url<32>(""));
  std::string plus = key;
  // The plus sign belongs to the standard base64 alphabet; the URL form uses '-' in its place.
  plus[0] = '+';
  EXPECT_FALSE(exact_base64url<32>(plus));
  EXPECT_EQ(testing::counting_key(1, 64).size(), 86u);
  EXPECT_TRUE(exact_base64url<64>(testing::counting_key(1, 64)));
  EXPECT_TRUE(exact_base64url<65>(testing::counting_key(4, 65)));
  EXPECT_FALSE(exact_base64url<65>(testing::counting_key(1, 64)));
  EXPECT_TRUE(exact_base64url<12>(testing::counting_key(9, 12)));
}

TEST(DigestsAndEncodings, IdentifierChecks) {
  // The refused forms vary the case, braces and hyphens, then the version digit (0 and 6) and the
  // variant digit, where c, f and an upper case A fail.
  const std::string uuid = "3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a69";
  EXPECT_TRUE(valid_uuid(uuid));
  for (const std::string& bad : std::vector<std::string>{
           "3F1C2A4E-8B7D-4C6E-9A5F-1E2D3C4B5A69", "{3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a6}",
           "3f1c2a4e8b7d4c6e9a5f1e2d3c4b5a69", "3f1c2a4e-8b7d-0c6e-9a5f-1e2d3c4b5a69",
           "3f1c2a4e-8b7d-6c6e-9a5f-1e2d3c4b5a69", "3f1c2a4e-8b7d-4c6e-ca5f-1e2d3c4b5a69",
           "3f1c2a4e-8b7d-4c6e-fa5f-1e2d3c4b5a69", "3f1c2a4e-8b7d-4c6e-Aa5f-1e2d3c4b5a69"})
    EXPECT_FALSE(valid_uuid(bad)) << bad;

  for (const std::string& good :
       std::vector<std::string>{"application/octet-stream", "text/plain", "a/b", "1/x+y.z-w"})
    EXPECT_TRUE(valid_media_type(good)) << good;
  for (const std::string& bad : std::vector<std::string>{
           "Text/plain", "application/json; charset=utf-8", "application/", "/json", "a/b/c",
           std::string(65, 'a') + "/b", "a/" + std::string(65, 'b'), "+a/b", "a/+b", "text"})
    EXPECT_FALSE(valid_media_type(bad)) << bad;
  // Each side of the slash has its own limit of 64 characters, so a type of 129 characters in all
  // is still accepted.
  EXPECT_TRUE(valid_media_type(std::string(64, 'a') + "/" + std::string(64, 'b')));

  // Punctuation is allowed after the first character only, which must be a letter or digit; 256
  // characters is the longest accepted.
  for (const std::string& good :
       std::vector<std::string>{"a", "7", "Attempt-1.x:y@z_w+", std::string(256, 'k')})
    EXPECT_TRUE(valid_binding_token(good)) << good;
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(257, 'k'), "-a", "_a", ":a", "a b", "a/b", "aé"})
    EXPECT_FALSE(valid_binding_token(bad)) << bad;
}

TEST(RuntimeError, NamesFollowTheDeclarationOrder) {
  EXPECT_EQ(debug_name(CommonComputeRuntimeError::InvalidCanonicalJson), "InvalidCanonicalJson");
  EXPECT_EQ(debug_name(CommonComputeRuntimeError::InvalidRecipientSet), "InvalidRecipientSet");
  // Fixes the enumerator's position as well as its name, so inserting an error before it fails
  // here.
  EXPECT_EQ(static_cast<int>(CommonComputeRuntimeError::UnsupportedPlatform), 12);
  EXPECT_EQ(debug_name(CommonComputeRuntimeError::UnsupportedPlatform), "UnsupportedPlatform");
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_runtime
