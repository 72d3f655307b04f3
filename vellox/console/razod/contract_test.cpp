/*
 * Checks the shared contract pieces: the error classes, the two model bases, the requester string
 * types, repository paths, chunk decoding and canonical documents. Most tests run a table of
 * inputs against an expected outcome, with the input in the failure trace. Where the code under
 * test throws, the thrown message is compared as well, so a refusal for the wrong reason also
 * fails. Sizes and lengths are tried at the limit and one step beyond it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using testing::outcome;

// Throws one error and catches it by its base class, then checks the other relations at compile
// time. If the thrown type did not derive from RazodAgentError, the exception would escape the
// handler and fail the test.
TEST(RazodContract, ErrorsFormOneFamilyUnderTheServiceError) {
  try {
    throw RazodAgentProtocolError("reply is not JSON");
  } catch (const RazodAgentError& e) {
    EXPECT_STREQ(e.what(), "reply is not JSON");
  }
  static_assert(std::is_base_of_v<errors::VelloxError, RazodAgentError>);
  static_assert(std::is_base_of_v<RazodAgentError, RazodAgentUnavailableError>);
  static_assert(std::is_base_of_v<RazodAgentError, RazodAgentAuthorizationError>);
  static_assert(std::is_base_of_v<RazodAgentError, CommonResourcePreferencesConflict>);
}

// The two models declare the same fields and differ only in their base, so a difference in outcome
// can come only from how that base treats undeclared keys.
TEST(RazodContract, BasesDropOrRejectUndeclaredKeysAndNeverCoerce) {
  using namespace base::model;
  static const Model open = detail::contract_model("Open")
                                .field("count", integer())
                                .field("name", text())
                                .field("note", text().nullable());
  static const Model closed = detail::private_contract_model("Closed")
                                  .field("count", integer())
                                  .field("name", text())
                                  .field("note", text().nullable());
  const Json extra = parse_json(R"({"count":1,"name":"a","note":null,"more":true})");
  // The open model accepts the document but the record no longer holds "more", while the closed
  // model fails and names that key.
  const Record record = open.validate(extra);
  EXPECT_EQ(base::write_json(record.raw()), R"({"count":1,"name":"a","note":null})");
  EXPECT_EQ(outcome(closed, extra), "more: <extra_forbidden>");

  struct Case {
    const char* input;
    const char* expected;
  };
  // No input here has an undeclared key, so both models must give the same result. 1.0 and "1" are
  // refused for count although each could be converted to 1, and so is true.
  for (const Case& c : std::vector<Case>{
           {R"({"count":true,"name":"a","note":null})", "count: <int_type>"},
           {R"({"count":1.0,"name":"a","note":null})", "count: <int_type>"},
           {R"({"count":"1","name":"a","note":null})", "count: <int_type>"},
           {R"({"count":1,"name":1,"note":null})", "name: <string_type>"},
           // Nullable without a default is still required.
           {R"({"count":1,"name":"a"})", "note: <missing>"},
           {R"({"count":1,"name":"a","note":"x"})", "ok"},
           {R"([1])", "-: <model_attributes_type>"},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(open, parse_json(c.input)), c.expected);
    EXPECT_EQ(outcome(closed, parse_json(c.input)), c.expected);
  }
}

// Puts the three shared types into one model, and each failing row breaks just one of them, so the
// expected error also shows that the other two passed.
TEST(RazodContract, SharedRequesterStringTypesAcceptOnlyTheirForm) {
  using namespace base::model;
  static const Model model = detail::private_contract_model("Strings")
                                 .field("uuid", detail::requester_uuid())
                                 .field("sha", detail::requester_sha())
                                 .field("media", detail::requester_media());
  // Sixty-four lower-case hex digits, the length of a SHA-256 digest in hex.
  const std::string sha(64, 'a');
  struct Case {
    std::string uuid, sha, media, expected;
  };
  // The media rows mark the length limit after the slash, where 64 characters pass and 65 do not,
  // and show that a capital or a leading dot is refused. The sha with a newline shows that the
  // pattern must match up to the very end of the text.
  for (const Case& c : std::vector<Case>{
           {"123e4567-e89b-42d3-a456-426614174000", sha, "application/json", "ok"},
           {"123e4567-e89b-42d3-a456-426614174000", sha, "a/" + std::string(64, 'b'), "ok"},
           // Version 6 and the wrong variant, upper case, a trailing newline.
           {"123e4567-e89b-62d3-a456-426614174000", sha, "a/b", "uuid: <string_pattern_mismatch>"},
           {"123e4567-e89b-42d3-c456-426614174000", sha, "a/b", "uuid: <string_pattern_mismatch>"},
           {"123e4567-e89b-42d3-a456-426614174000", std::string(64, 'A'), "a/b",
            "sha: <string_pattern_mismatch>"},
           {"123e4567-e89b-42d3-a456-426614174000", sha + "\n", "a/b",
            "sha: <string_pattern_mismatch>"},
           {"123e4567-e89b-42d3-a456-426614174000", sha, "Text/plain",
            "media: <string_pattern_mismatch>"},
           {"123e4567-e89b-42d3-a456-426614174000", sha, "a/" + std::string(65, 'b'),
            "media: <string_pattern_mismatch>"},
           {"123e4567-e89b-42d3-a456-426614174000", sha, "a/.b",
            "media: <string_pattern_mismatch>"},
       }) {
    SCOPED_TRACE(c.uuid + " " + c.media);
    base::JsonObject input;
    input.insert_or_assign("uuid", Json(c.uuid));
    input.insert_or_assign("sha", Json(c.sha));
    input.insert_or_assign("media", Json(c.media));
    EXPECT_EQ(outcome(model, Json(std::move(input))), c.expected);
  }
}

// "..a" is allowed because only a whole segment of "." or ".." is refused. The path with a zero
// byte is built with an explicit length of 3, since a plain literal would end at that byte and
// test just "a".
TEST(RazodContract, SafeRepositoryPaths) {
  for (const auto& [value, safe] : std::vector<std::pair<std::string, bool>>{
           {"", false},
           {"a/b.txt", true},
           {"dir with space/..a", true},
           {"é/ü", true},
           {"/a", false},
           {"a/", false},
           {"a//b", false},
           {"./a", false},
           {"a/../b", false},
           {"..", false},
           {"a\\b", false},
           {std::string("a\0b", 3), false},
           {std::string(512, 'x'), true},
           {std::string(513, 'x'), false},
           // 512 code points in 1024 bytes.
           {[] {
              // Each "é" is two bytes in UTF-8, so this text passes only if the limit counts code
              // points; counted in bytes it would be twice too long.
              std::string s;
              for (int i = 0; i < 512; ++i) s += "é";
              return s;
            }(),
            true},
       }) {
    SCOPED_TRACE(value.substr(0, 20));
    EXPECT_EQ(is_safe_repository_path(value), safe);
  }
}

// The first rows cover a full group and both kinds of short final group. The others separate input
// that is refused before decoding from input that decodes but is not the canonical spelling.
TEST(RazodContract, RequesterChunksDecodeOnlyInCanonicalForm) {
  constexpr const char* invalid = "requester chunk encoding is invalid";
  constexpr const char* noncanonical = "requester chunk encoding is noncanonical";
  struct Case {
    std::string value;
    std::int64_t maximum;
    std::string expected;  // the bytes, or the message
  };
  // "_-8" uses both characters that differ from ordinary base64: the values 63, 62 and 60 form the
  // bits of FF EF with two zero bits left over, so it is canonical.
  for (const Case& c : std::vector<Case>{
           {"YWJj", 3, "abc"},
           {"YWI", 2, "ab"},
           {"YQ", 1, "a"},
           {"_-8", 2, "\xFF\xEF"},
           {"YWJj", 2, noncanonical},  // passes the length bound of 4, decodes to 3 bytes
           {"YR", 1, noncanonical},    // leftover bits set in the final character
           {"", 3, invalid},
           {"YWJj=", 3, invalid},
           {"YW+j", 3, invalid},
           {"YWJjZA", 3, invalid},  // longer than 4 characters for 3 bytes
           {"YWJ\xC3\xA9", 6, invalid},
       }) {
    SCOPED_TRACE(c.value);
    try {
      // The expected column serves both paths. If a value that should be refused decodes, its
      // bytes are compared with the message here and the row fails; an unexpected refusal fails in
      // the handler the same way.
      EXPECT_EQ(decode_requester_chunk(c.value, c.maximum), c.expected);
    } catch (const base::model::RuleError& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
  // Five characters can never be decoded: the decoder's own failure, not one of the two above.
  try {
    // A maximum of 6 allows 8 characters, so these five pass the length bound and the alphabet
    // check and reach the check on the remainder.
    decode_requester_chunk("YWJjZ", 6);
    FAIL() << "decoded";
  } catch (const base::model::RuleError& e) {
    EXPECT_NE(std::string(e.what()), invalid);
    EXPECT_NE(std::string(e.what()), noncanonical);
  }
  // The longest value the chunk bound lets through to decoding.
  const std::string longest(524288, 'A');
  // 524288 characters are 131072 groups of four and decode to 393216 bytes. "A" has the value 0,
  // so every decoded byte is zero.
  EXPECT_EQ(decode_requester_chunk(longest, detail::REQUESTER_CHUNK_BYTES),
            std::string(detail::REQUESTER_CHUNK_BYTES, '\0'));
  // One more group of four is past the bound, so the value is refused for its length.
  EXPECT_THROW(decode_requester_chunk(longest + "AAAA", detail::REQUESTER_CHUNK_BYTES),
               base::model::RuleError);
}

// Separates the three ways to fail: a wrong size or digest, a readable document that is not
// canonical, and text the reader cannot parse.
TEST(RazodContract, RequesterDocumentsMustBeTheirOwnCanonicalForm) {
  constexpr const char* hash = "requester document hash or size differs";
  constexpr const char* noncanonical = "requester document is noncanonical";
  // Returns the document written compactly or the message of the refusal, so both outcomes can be
  // compared as plain text.
  const auto parsed_or_message = [](const std::string& text, const std::string& digest) {
    try {
      return base::write_json(parse_requester_document(text, digest));
    } catch (const base::model::RuleError& e) {
      return std::string(e.what());
    }
  };
  // Supplies the matching digest, so a hash message from here can only mean that the size was
  // refused.
  const auto own = [&](const std::string& text) {
    return parsed_or_message(text, format::sha256_bytes(text));
  };
  // The newline at the end belongs to the canonical form but not to what write_json produces, so
  // it is missing from the expected text.
  EXPECT_EQ(own("{\"a\":1}\n"), R"({"a":1})");
  // The long integer does not fit into 64 bits and must come back digit for digit, and "é" must
  // stay unescaped.
  EXPECT_EQ(own("{\"a\":\"é\",\"b\":[1.5,null,{\"c\":123456789012345678901234567890}]}\n"),
            R"({"a":"é","b":[1.5,null,{"c":123456789012345678901234567890}]})");
  // Each text differs from the canonical form in one way: no final newline, two of them, an array
  // at the top, a duplicate key, unsorted keys, a space, NaN, a needless escape and a needless
  // exponent.
  for (const std::string text :
       {"{\"a\":1}", "{\"a\":1}\n\n", "[1]\n", "{\"a\":1,\"a\":1}\n", "{\"b\":1,\"a\":1}\n",
        "{\"a\": 1}\n", "{\"a\":NaN}\n", "{\"a\":\"\\u0041\"}\n", "{\"a\":1.0e0}\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(own(text), noncanonical);
  }
  // Same hash, written in capitals: the digest is compared as text, so it counts as different.
  std::string upper = format::sha256_bytes(std::string_view("{\"a\":1}\n"));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parsed_or_message("{\"a\":1}\n", upper), hash);
  // Refused on size before the digest is compared or anything is parsed.
  const std::string big = "{\"a\":\"" + std::string(262145 - 9, 'x') + "\"}\n";
  ASSERT_EQ(big.size(), 262145u);
  EXPECT_EQ(own(big), hash);
  const std::string largest = "{\"a\":\"" + std::string(262144 - 9, 'x') + "\"}\n";
  // One byte smaller is accepted. The result is one shorter than the input because write_json adds
  // no newline.
  EXPECT_EQ(own(largest).size(), 262144u - 1);
  // Not JSON at all: the reader's own failure.
  const std::string broken = own("{\"a\":}\n");
  EXPECT_NE(broken, noncanonical);
  EXPECT_NE(broken, hash);
}

}  // namespace
}  // namespace vellox::console::razod
