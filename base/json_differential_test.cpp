// parse_json against the plain reference reader: the same value or the same error, field by field,
// on the committed fuzz corpora and on random documents, valid and broken, under every reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_slab.hpp"
#include "base/testing/json_reference.hpp"

namespace base {
namespace {

// Five readings for one text: the defaults, the lenient options, and limits made tight, so that
// refusals for depth and size are compared as well as values.
std::vector<JsonReadOptions> readings(std::size_t size) {
  JsonReadOptions shallow;
  shallow.max_depth = 3;
  JsonReadOptions small;
  small.max_bytes = size / 2;
  JsonReadOptions lenient_shallow = JsonReadOptions::lenient();
  lenient_shallow.max_depth = 2;
  return {JsonReadOptions{}, JsonReadOptions::lenient(), shallow, small, lenient_shallow};
}

// Stops at the first reading that differs. ASSERT_EQ returns from this helper alone, so a calling
// loop goes on with its next text.
void expect_same_readings(const std::string& text) {
  for (const JsonReadOptions& options : readings(text.size())) {
    const auto [fast, reference] = testing::both_readings(text, options);
    ASSERT_EQ(fast, reference) << "text: " << text.substr(0, 400);
  }
}

// Random documents built from the pieces that the reader treats apart, nested at random.
class DocumentMaker {
 public:
  explicit DocumentMaker(std::uint32_t seed) : random_(seed) {}

  // Each call continues the same random sequence, so a document depends on the seed and on the
  // calls made before it, those of broken() included.
  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

  // Breaks a document at a few places, with bytes that matter to a JSON reader.
  std::string broken(std::string text) {
    static const std::string alphabet =
        "{}[]\",:\\ \t\nu0123456789.eE+-ntfaINx\x01\x7f\xc3\xa9\xed";
    // The result can still be a valid document, for instance when a letter inside a string is
    // replaced by another, so callers compare the readings and do not expect an error.
    const int edits = 1 + static_cast<int>(random_() % 3);
    // A cut at position 0 leaves no text, and the test for empty then ends the loop before a
    // modulo by zero.
    for (int i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = random_() % text.size();
      const char c = alphabet[random_() % alphabet.size()];
      switch (random_() % 4) {
        case 0:
          text.erase(at, 1 + random_() % 3);
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        case 2:
          text[at] = c;
          break;
        default:
          text.resize(at);
          break;
      }
    }
    return text;
  }

 private:
  // The output of mt19937 is fixed by the C++ standard, that of the standard distributions is not,
  // so with a plain modulo a seed gives the same documents on every platform.
  std::uint32_t pick(std::uint32_t n) { return random_() % n; }

  void value(std::string& out, int depth) {
    // From depth 6 on, kinds 0 and 1 drop out and no more objects open. Arrays stay possible, at
    // one in six with 2.5 elements on average; that makes about 0.4 new values for each one, so
    // the nesting dies out.
    const std::uint32_t kind = depth > 5 ? 2 + pick(6) : pick(8);
    switch (kind) {
      case 0:
      case 1: {  // object, sometimes with repeated keys, sometimes large enough for an index
        out += '{';
        const std::uint32_t count = pick(4) == 0 ? 9 + pick(30) : pick(5);
        for (std::uint32_t i = 0; i < count; ++i) {
          if (i > 0) out += pick(8) == 0 ? " , " : ",";
          // A limit of 2 allows one piece at most, so half of these keys are empty and repeats are
          // frequent even in small objects.
          string(out, pick(4) == 0 ? 2 : 6);
          out += pick(6) == 0 ? " : " : ":";
          value(out, depth + 1);
        }
        out += '}';
        break;
      }
      case 2: {
        out += '[';
        const std::uint32_t count = pick(6);
        for (std::uint32_t i = 0; i < count; ++i) {
          if (i > 0) out += ',';
          value(out, depth + 1);
        }
        out += ']';
        break;
      }
      case 3:
      case 4:
        string(out, 40);
        break;
      case 5:
      case 6:
        number(out);
        break;
      default: {
        static const char* const words[] = {"true", "false",    "null",
                                            "NaN",  "Infinity", "-Infinity"};
        out += words[pick(6)];
        break;
      }
    }
  }

  void number(std::string& out) {
    static const char* const fixed[] = {"0",
                                        "-0",
                                        "9223372036854775807",
                                        "-9223372036854775808",
                                        "9223372036854775808",
                                        "18446744073709551616",
                                        "123456789012345678",
                                        "1234567890123456789",
                                        "0.5",
                                        "-0.0",
                                        "1e400",
                                        "-1e400",
                                        "1e-400",
                                        "2.5e-324",
                                        "1.7976931348623157e308",
                                        "1E+2",
                                        "01",
                                        "1.",
                                        "-",
                                        ".5",
                                        "1e",
                                        "00"};
    if (pick(3) == 0) {
      out += fixed[pick(sizeof fixed / sizeof *fixed)];
      return;
    }
    if (pick(2) == 0) out += '-';
    // Up to 22 digits, which runs past the 19 of the largest int64 and the 20 of the largest
    // uint64. The first digit is 1 to 9, because JSON allows no leading zero.
    const std::uint32_t digits = 1 + pick(22);
    out += static_cast<char>('1' + pick(9));
    for (std::uint32_t i = 1; i < digits; ++i) out += static_cast<char>('0' + pick(10));
    if (pick(3) == 0) {
      out += '.';
      for (std::uint32_t i = 0, n = 1 + pick(8); i < n; ++i)
        out += static_cast<char>('0' + pick(10));
    }
    if (pick(3) == 0) {
      out += pick(2) == 0 ? 'e' : 'E';
      if (pick(2) == 0) out += pick(2) == 0 ? '+' : '-';
      for (std::uint32_t i = 0, n = 1 + pick(3); i < n; ++i)
        out += static_cast<char>('0' + pick(10));
    }
  }

  // `max_length` limits pieces, not bytes: 40 allows 0 to 20 of them, and twenty pieces of sixteen
  // bytes make 320.
  void string(std::string& out, std::uint32_t max_length) {
    static const char* const pieces[] = {"a",
                                         "k",
                                         "zstd",
                                         " ",
                                         "\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\b",
                                         "\\f",
                                         "\\n",
                                         "\\r",
                                         "\\t",
                                         "\\u0041",
                                         "\\u00e9",
                                         "\\u20AC",
                                         "\\ud83d\\ude00",
                                         "\\ud800",
                                         "\\udc00",
                                         "\\ud800\\u0041",
                                         "\\uZZ",
                                         "\xc3\xa9",
                                         "\xe2\x82\xac",
                                         "\xf0\x9f\x98\x80",
                                         "0123456789abcdef",
                                         "\x7f"};
    out += '"';
    const std::uint32_t count = pick(max_length / 2 + 1);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Mostly plain pieces, so that most documents read and the long texts get exercised.
      const std::uint32_t which = pick(5) == 0 ? pick(sizeof pieces / sizeof *pieces) : pick(4);
      // In the plain draw 0 to 2 are short texts and 3 is mapped to piece 23, sixteen bytes long,
      // so that strings often span whole blocks. A piece inserted before it in the table shifts
      // that index.
      out += pieces[which == 3 ? 23 : which];
    }
    out += '"';
  }

  std::mt19937 random_;
};

TEST(JsonDifferential, CommittedCorporaReadAlike) {
  const std::filesystem::path root = std::filesystem::path(VELLOX_SOURCE_DIR) / "fuzz" / "corpus";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    expect_same_readings(text);
    ++files;
  }
  // A folder without files would compare nothing and still pass.
  EXPECT_GT(files, 0u);
}

TEST(JsonDifferential, RandomDocumentsAndTheirBreakagesReadAlike) {
  DocumentMaker maker(20261219);
  std::size_t values = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string document = maker.document();
    expect_same_readings(document);
    expect_same_readings(maker.broken(document));
    if (testing::both_readings(document, JsonReadOptions::lenient()).first.starts_with("value")) {
      ++values;
    }
  }
  // The comparison is only as good as the share of documents that read to the end.
  EXPECT_GT(values, 1000u);
}

// Large documents are read into slabs; the values and the errors must not change.
TEST(JsonDifferential, LargeDocumentsOfRandomValuesReadAlike) {
  DocumentMaker maker(19122026);
  std::string large = "[";
  while (large.size() < 2 * JsonSlabFiller::SLAB_BYTES * 4) {
    const std::string document = maker.document();
    // One unreadable element would make the whole array fail at that point and leave the rest
    // unread, so only documents that read are joined.
    if (!testing::both_readings(document, JsonReadOptions::lenient()).first.starts_with("value")) {
      continue;
    }
    if (large.size() > 1) large += ',';
    large += document;
  }
  large += ']';
  // If the threshold rose above this size, the test would no longer reach the slabs, and nothing
  // else here would show it.
  ASSERT_TRUE(JsonSlabFiller::worth_it(large.size()));
  for (const JsonReadOptions& options : {JsonReadOptions{}, JsonReadOptions::lenient()}) {
    // The elements were chosen under the lenient options; the default ones may still refuse the
    // array, for a repeated key for example, and then the errors must match.
    const auto [fast, reference] = testing::both_readings(large, options);
    ASSERT_EQ(fast, reference);
  }
  // Broken near its end, after most of its values were made.
  for (const std::string& broken : {large.substr(0, large.size() - 1), large + "x",
                                    large.substr(0, large.size() - 1) + ",\"x\"]"}) {
    // A missing closing bracket and a byte after it are noticed only at the end of the text, when
    // the elements before have been read.
    const auto [fast, reference] = testing::both_readings(broken, JsonReadOptions::lenient());
    ASSERT_EQ(fast, reference);
  }
}

// Forty lengths with fourteen texts each give 560 texts, and lengths 0 to 39 cover more than two
// blocks of sixteen bytes.
TEST(JsonDifferential, EdgesOfTheFastPaths) {
  std::vector<std::string> texts;
  // Texts whose special byte falls at every place of a sixteen-byte block, and numbers of every
  // length around the 18 digits that are read without a conversion call.
  for (std::size_t length = 0; length < 40; ++length) {
    const std::string run(length, 'x');
    for (const char* end : {"\"", "\\n\"", "\x01\"", "", "\xc3\xa9\""}) {
      texts.push_back("\"" + run + end);
      texts.push_back("[\"" + run + end + "]");
    }
    // Length 17 gives 18 digits. Length 18 gives 10^18, which fits int64; 19 gives 10^19, which
    // fits only uint64; 20 gives 10^20, beyond both.
    std::string digits = "1" + std::string(length, '0');
    texts.push_back(digits);
    texts.push_back("-" + digits);
    texts.push_back("[" + digits + ".5]");
    // At length 0 the second element is a plain 0; from length 1 on it has a leading zero, as in
    // 07, which JSON forbids.
    texts.push_back("[" + digits + "e-5,0" + std::string(length, '7') + "]");
  }
  for (const std::string& text : texts) expect_same_readings(text);
}

}  // namespace
}  // namespace base
