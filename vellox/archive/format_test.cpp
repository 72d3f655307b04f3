/*
 * Checks the archive container format from its small helpers up to whole ZIP files read back from
 * disk. Manifest tests start from a consistent manifest built in memory, change one thing, and
 * compare the exact error text, so the order in which the validator makes its checks is pinned as
 * well as their outcome. A test that changes entries or chunks but expects to pass, or to fail on
 * something other than the totals, has the totals recomputed after the change. Container tests
 * turn the same kind of manifest into canonical JSON, write it with its raw chunks into a
 * temporary ZIP, sometimes alter bytes on disk, and then open a new reader on the result.
 */
#include "vellox/archive/format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::format {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::TempDir;
using errors::FormatError;
using errors::IntegrityError;
using errors::StorageSpaceError;
using errors::UnsafePathError;
using errors::VelloxError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Parses with the default options of parse_json, not with MANIFEST_JSON_READING, so test values do
// not depend on the lenient manifest reading.
Json parse(std::string_view text) { return base::parse_json(text); }

// --- Errors -------------------------------------------------------------------------------------

TEST(Errors, StorageSpaceErrorClampsCountsAndKeepsReasonOutOfMessage) {
  // A negative count becomes 0 instead of wrapping round to a huge unsigned number: -5 is reported
  // as required=0. With no third argument the reason is "disk".
  const StorageSpaceError disk = StorageSpaceError::from_signed(-5, 10);
  EXPECT_EQ(disk.required_bytes(), 0u);
  EXPECT_EQ(disk.available_bytes(), 10u);
  EXPECT_EQ(disk.reason(), "disk");
  EXPECT_STREQ(disk.what(), "not enough storage for a safe operation: required=0, available=10");

  // The reason travels beside the message, not in it, so a caller that must tell the two
  // situations apart has to read reason(); what() is the same for both.
  const StorageSpaceError budget = StorageSpaceError::from_signed(-5, 10, "configured-budget");
  EXPECT_EQ(budget.reason(), "configured-budget");
  EXPECT_STREQ(budget.what(), disk.what());

  // Doubles are cut towards zero, not rounded, so 7.9 gives 7, and a negative value gives 0.
  const StorageSpaceError cut = StorageSpaceError::from_doubles(7.9, -0.5);
  EXPECT_EQ(cut.required_bytes(), 7u);
  EXPECT_EQ(cut.available_bytes(), 0u);

  // Counts beyond the signed range are kept as they are.
  const StorageSpaceError huge({.required_bytes = UINT64_MAX, .available_bytes = 1});
  EXPECT_EQ(huge.required_bytes(), UINT64_MAX);
  EXPECT_STREQ(huge.what(),
               "not enough storage for a safe operation: required=18446744073709551615, "
               "available=1");
  // 1e30 lies far above 2^64, about 1.8e19. A plain cast of such a double to a 64-bit integer is
  // undefined in C++, so the conversion has to saturate at UINT64_MAX.
  EXPECT_EQ(StorageSpaceError::from_doubles(1e30, 0).required_bytes(), UINT64_MAX);
}

TEST(Errors, ClassTreeAndMessages) {
  EXPECT_STREQ(VelloxError().what(), "");
  EXPECT_STREQ(IntegrityError("chunk is corrupt").what(), "chunk is corrupt");
  // Returns true when `raise` throws something derived from VelloxError and false when it returns
  // normally. An exception from outside that tree leaves the lambda and fails the test.
  const auto caught_as_vellox = [](const std::function<void()>& raise) {
    try {
      raise();
    } catch (const VelloxError&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(caught_as_vellox([] { throw FormatError("x"); }));
  EXPECT_TRUE(caught_as_vellox([] { throw IntegrityError("x"); }));
  EXPECT_TRUE(caught_as_vellox([] { throw UnsafePathError("x"); }));
  EXPECT_TRUE(caught_as_vellox(
      [] { throw StorageSpaceError({.required_bytes = 1, .available_bytes = 0}); }));
  // The FormatError handler has to stand before the VelloxError one: handlers are tried in order,
  // and the base class would otherwise take a FormatError first and make the answer false.
  const auto caught_as_format = [](const std::function<void()>& raise) {
    try {
      raise();
    } catch (const FormatError&) {
      return true;
    } catch (const VelloxError&) {
      return false;
    }
    return false;
  };
  // These three are siblings of FormatError, not children, so code that catches FormatError alone
  // lets them through. Callers of the manifest functions that want every one of them must catch
  // VelloxError.
  EXPECT_FALSE(caught_as_format([] { throw IntegrityError("x"); }));
  EXPECT_FALSE(caught_as_format([] { throw UnsafePathError("x"); }));
  EXPECT_FALSE(caught_as_format(
      [] { throw StorageSpaceError({.required_bytes = 1, .available_bytes = 0}); }));
}

// --- Primitives ---------------------------------------------------------------------------------

TEST(CanonicalJson, WritesTheOneByteForm) {
  struct Case {
    const char* name;
    Json value;
    std::string expected;
  };
  // Inserted as b, then a, so the expected text can come out right only if the writer sorts.
  JsonObject keys;
  keys.insert_or_assign("b", 1);
  keys.insert_or_assign("a", 2);
  JsonObject unicode_keys;
  // This pair separates code point order from UTF-16 order. By code point U+FF61 comes before
  // U+1F600, but in UTF-16 the latter starts with the surrogate D83D, which is below FF61, and
  // would sort first. The bytes of UTF-8 (EF before F0) agree with code point order.
  unicode_keys.insert_or_assign("\xF0\x9F\x98\x80", 1);  // U+1F600
  unicode_keys.insert_or_assign("\xEF\xBD\xA1", 2);      // U+FF61
  unicode_keys.insert_or_assign("ab", 3);
  unicode_keys.insert_or_assign("a", 4);
  const std::vector<Case> cases = {
      {"keys sorted", Json(keys), "{\"a\":2,\"b\":1}\n"},
      {"code point order, prefix first", Json(unicode_keys),
       "{\"a\":4,\"ab\":3,\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1}\n"},
      {"empty object", Json::object(), "{}\n"},
      {"escapes", Json(std::string("\"\\\b\f\n\r\t\x1b\x7f/\xC3\xA9\xE2\x80\xA8")),
       "\"\\\"\\\\\\b\\f\\n\\r\\t\\u001b\x7f/\xC3\xA9\xE2\x80\xA8\"\n"},
      {"control zero", Json(std::string("a\0b", 3)), "\"a\\u0000b\"\n"},
      {"array order and literals", parse("[3,true,false,null,\"x\",[]]"),
       "[3,true,false,null,\"x\",[]]\n"},
      {"negative and big integers", parse("[-12,0,123456789012345678901234567890]"),
       "[-12,0,123456789012345678901234567890]\n"},
      {"nested objects sorted", parse("{\"z\":{\"y\":1,\"x\":2},\"a\":[{\"d\":1,\"c\":2}]}"),
       "{\"a\":[{\"c\":2,\"d\":1}],\"z\":{\"x\":2,\"y\":1}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_json(c.value), c.expected);
  }
}

TEST(CanonicalJson, FloatsInShortestRoundTripForm) {
  // The cases sit on both sides of the switch to exponents: 1e15 is written out and 1e16 is not,
  // 0.0001 is written out and 1e-05 is not. Whole values keep ".0" so that they read back as
  // floats, exponents have at least two digits, and negative zero keeps its sign. Any change in
  // these forms changes the canonical bytes, and with them any digest taken over those bytes.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(canonical_json(Json(value)), text + "\n");
  }
}

TEST(Sha256Bytes, DigestIdentity) {
  EXPECT_EQ(sha256_bytes(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The digest form is narrow: 64 upper-case letters fail on case, 63 lower-case ones fail on
  // length, and a JSON number fails on its kind without an exception.
  EXPECT_TRUE(is_digest(sha256_bytes(std::string_view("x"))));
  EXPECT_FALSE(is_digest(std::string(64, 'A')));
  EXPECT_FALSE(is_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_digest(Json(7)));
}

TEST(ZipInfo, FixedStoredUnixHeader) {
  const base::ZipMemberHeader header = zip_info("chunks/x");
  EXPECT_EQ(header.name, "chunks/x");
  // A DOS date packs (year - 1980) << 9, month << 5 and day. For 1 January 1980 that is 0 + 32 + 1
  // = 33, or 0x0021. With the fixed date, equal content gives equal headers whenever it is
  // written.
  EXPECT_EQ(header.dos_date, 0x0021);
  EXPECT_EQ(header.dos_time, 0);
  EXPECT_EQ(header.method, 0);
  // 3 is the ZIP code for Unix as creator, which tells readers to take the upper 16 bits of the
  // external attributes as a Unix mode.
  EXPECT_EQ(header.create_system, 3);
  // The default mode 0600 is 0x180, and shifted left by 16 bits it gives 0x1800000.
  EXPECT_EQ(header.external_attr, 0x1800000u);
  // 0100644 is a regular file (0x8000) with permissions 0644 (0x1A4), together 0x81A4. The mode is
  // stored as given, file type bits included. The expected value needs the unsigned literal
  // because the shifted result is too big for a 32-bit signed int.
  EXPECT_EQ(zip_info("a", 0100644).external_attr, 0x81A4u << 16);
}

TEST(MemberPath, AcceptsSafeCanonicalPathsAndRefusesTheRest) {
  // Names such as "..a" and "a.." must pass: dots are refused as whole path components, not
  // wherever they occur in a name.
  for (const char* good : {"a", "a/b", "dir/.hidden/file.bin", "..a", ".b", "a..", "with space"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(validate_member_path(good).string(), good);
  }
  const std::filesystem::path parts = validate_member_path("a/b/c");
  // Splitting the returned path gives the components themselves, with no extra empty or root
  // element: a, b and c.
  EXPECT_EQ(std::distance(parts.begin(), parts.end()), 3);
  struct Case {
    std::string value;
    std::string message;
  };
  // The unsafe test comes before the canonical one, so "//a" and "a/../b" are reported as unsafe
  // although they are not canonical either. A lone "." is unsafe, while "./a" is merely
  // non-canonical. The quoted form doubles a backslash, writes a zero byte as \x00, and changes to
  // double quotes when the text itself holds a single quote.
  const std::vector<Case> refused = {
      {"", "unsafe archive path: ''"},
      {"a\\b", "unsafe archive path: 'a\\\\b'"},
      {"/a", "unsafe archive path: '/a'"},
      {"//a", "unsafe archive path: '//a'"},
      {"..", "unsafe archive path: '..'"},
      {"../a", "unsafe archive path: '../a'"},
      {"a/../b", "unsafe archive path: 'a/../b'"},
      {".", "unsafe archive path: '.'"},
      {std::string("a\0b", 3), "unsafe archive path: 'a\\x00b'"},
      {"a//b", "non-canonical archive path: 'a//b'"},
      {"./a", "non-canonical archive path: './a'"},
      {"a/./b", "non-canonical archive path: 'a/./b'"},
      {"a/.", "non-canonical archive path: 'a/.'"},
      {"a/", "non-canonical archive path: 'a/'"},
      {"it's//x", "non-canonical archive path: \"it's//x\""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.value);
    // The value goes in as a std::string, so its full length reaches the check. As a C string,
    // "a\0b" would be cut to "a" and accepted.
    EXPECT_THAT([&] { validate_member_path(c.value); },
                ThrowsMessage<UnsafePathError>(StrEq(c.message)));
  }
}

TEST(ManifestInteger, AcceptsIntegersAtOrAboveTheMinimum) {
  // The second value does not fit in 64 bits and still passes, since the check sets a lower bound
  // and nothing else. Callers that need an upper limit must test it themselves, as
  // validate_manifest does for the chunk size.
  for (const char* good : {"0", "184467440737095516160000", "65536"}) {
    const Json value = parse(good);
    // Compares addresses: the function hands back a reference to its argument, not a copy, so the
    // result lives no longer than the value passed in.
    EXPECT_EQ(&detail::integer(&value, "size"), &value);
  }
  // The kind matters as well as the value: 1.0 is refused although it is whole, and true is not
  // taken as 1. The last value shows that a negative number too big for 64 bits is still seen as
  // negative.
  for (const char* bad : {"-1", "true", "1.0", "\"5\"", "null", "-184467440737095516160000"}) {
    SCOPED_TRACE(bad);
    const Json value = parse(bad);
    EXPECT_THAT([&] { detail::integer(&value, "size"); },
                ThrowsMessage<FormatError>(StrEq("manifest field 'size' must be an integer >= 0")));
  }
  EXPECT_THAT(
      [] { detail::integer(nullptr, "totals.files"); },
      ThrowsMessage<FormatError>(StrEq("manifest field 'totals.files' must be an integer >= 0")));
  // One below the minimum of 65536, and the message carries the minimum that was passed in.
  const Json small = parse("65535");
  EXPECT_THAT(
      [&] { detail::integer(&small, "chunk_size", 65536); },
      ThrowsMessage<FormatError>(StrEq("manifest field 'chunk_size' must be an integer >= 65536")));
}

// --- Manifest validation ------------------------------------------------------------------------

std::string digest_of(const std::string& bytes) { return sha256_bytes(std::string_view(bytes)); }

// Gives a well-formed digest that belongs to no chunk content in these tests. Equal `n` gives an
// equal digest, so a test can build a record and later name it in an expected message by the
// number alone.
std::string fake_digest(int n) {
  std::string hex = base::sha256_hex(base::as_bytes("fake-" + std::to_string(n)));
  return hex;
}

// A consistent manifest over raw chunks of the given files; tests then break one thing.
struct ManifestBuilder {
  // Equal to MIN_CHUNK_SIZE, the smallest size the validator takes, which keeps the test files
  // that need more than one chunk small.
  std::uint64_t chunk_size = 65536;
  // Keyed by digest, so pieces with the same bytes share one record whichever file they come from.
  JsonObject chunks;
  JsonArray entries;

  // Cuts `content` into pieces of chunk_size, the last one shorter: 70000 bytes give pieces of
  // 65536 and 4464. Empty content gives a file entry with size 0 and an empty chunk list.
  void add_file(const std::string& path, const std::string& content) {
    JsonArray list;
    for (std::size_t at = 0; at < content.size(); at += chunk_size) {
      const std::string piece = content.substr(at, chunk_size);
      const std::string digest = digest_of(piece);
      list.emplace_back(digest);
      // A repeated piece overwrites its record with equal values, while the file's list still gets
      // the digest once for each use. Unique chunks and chunk references can therefore differ.
      // With the raw codec the stored size equals the raw size.
      chunks.insert_or_assign(
          digest,
          JsonObject{{"codec", "raw"}, {"raw_size", piece.size()}, {"stored_size", piece.size()}});
    }
    // The file's digest covers the whole content, not the list of chunk digests. For a file of
    // exactly one chunk the two digests are the same.
    entries.emplace_back(JsonObject{{"path", path},
                                    {"type", "file"},
                                    {"mode", 0644},
                                    {"size", content.size()},
                                    {"sha256", digest_of(content)},
                                    {"chunks", Json(std::move(list))}});
  }

  // Directories carry size 0 and have neither "sha256" nor "chunks"; the validator refuses one
  // that has bytes, chunks or a tensor index.
  void add_directory(const std::string& path) {
    entries.emplace_back(
        JsonObject{{"path", path}, {"type", "directory"}, {"mode", 0755}, {"size", 0}});
  }

  // Copies the collected entries and chunks, so the builder can be used again afterwards.
  Json build(const std::string& kind = "generic") const {
    Json manifest = JsonObject{{"format", "vellox"},
                               {"version", 1},
                               {"kind", kind},
                               {"profile", "balanced"},
                               {"chunk_size", chunk_size},
                               {"entries", Json(entries)},
                               {"chunks", Json(chunks)}};
    // Must come last, because the totals are worked out from the entries and chunks already placed
    // in the manifest.
    recompute_totals(manifest);
    return manifest;
  }

  // Replaces the whole "totals" object, so a total set by hand has to be set after this call. Call
  // it after changing entries or chunks whenever the test is not about the totals; stale totals
  // are a fault of their own.
  static void recompute_totals(Json& manifest) {
    manifest["totals"] = testing::manifest_totals(manifest["entries"], manifest["chunks"],
                                                  {.delta = true, .tensors = false});
  }
};

// Tests address this manifest by position: entry 0 is the directory "model", entry 1 is
// model/a.bin with two chunks, and entry 2 is model/b.txt with one. That makes two files, one
// directory, three unique chunks and three references. Changing the order or the contents here
// breaks those tests.
Json sample_manifest() {
  ManifestBuilder builder;
  builder.add_directory("model");
  builder.add_file("model/a.bin", std::string(70000, 'a'));
  builder.add_file("model/b.txt", "hello");
  return builder.build();
}

// Refers into `manifest`, which must have at least one chunk. For sample_manifest the tests count
// on this being the 65536-byte piece of model/a.bin, since they build deltas of that raw size on
// it.
Json& first_chunk(Json& manifest) { return manifest["chunks"].as_object().begin()->value; }

// Returns a copy of the key, so it may be called on a temporary manifest.
std::string first_chunk_digest(const Json& manifest) {
  return std::string(manifest.find("chunks")->as_object().begin()->key);
}

// A delta chunk record over `base` of the same raw size.
Json delta_record(const std::string& base, std::uint64_t raw_size, int depth) {
  // A depth of 1 means that `base` itself is not a delta; each further delta in a chain adds one.
  // The stored size is fixed at 10, as these records have no payload behind them.
  return JsonObject{{"codec", "delta"}, {"delta_codec", "zstd"}, {"delta_transform", "xor"},
                    {"base", base},     {"delta_depth", depth},  {"raw_size", raw_size},
                    {"stored_size", 10}};
}

TEST(ValidateManifest, AcceptsConsistentManifests) {
  EXPECT_NO_THROW(validate_manifest(sample_manifest()));
  // With no entries and no chunks the manifest is still valid; the sections must exist but may be
  // empty.
  EXPECT_NO_THROW(validate_manifest(ManifestBuilder().build()));

  // Chunks that no entry lists still count in the chunk totals.
  Json orphan = sample_manifest();
  // The stored size of 9 is above the raw size of 5. That is allowed, since compression can make a
  // small chunk larger.
  orphan["chunks"][fake_digest(1)] =
      JsonObject{{"codec", "zstd"}, {"raw_size", 5}, {"stored_size", 9}};
  ManifestBuilder::recompute_totals(orphan);
  EXPECT_NO_THROW(validate_manifest(orphan));

  // Optional totals may be left out; limits are inclusive.
  Json lean = sample_manifest();
  lean["totals"].as_object().erase("delta_chunks");
  lean["totals"].as_object().erase("delta_stored_bytes");
  // 67108864 is MAX_CHUNK_SIZE itself. The chunks were cut at 65536 and still pass, because the
  // declared chunk size is an upper limit for a chunk and not its exact length.
  lean["chunk_size"] = 67108864;
  EXPECT_NO_THROW(validate_manifest(lean));

  // A non-delta chunk may carry delta members with any values; a file may repeat a chunk.
  ManifestBuilder repeat;
  repeat.add_file("x", "same");
  Json repeated = repeat.build();
  Json& entry = repeated["entries"].as_array()[0];
  // The one chunk of 4 bytes is now listed twice, so the file's size must become 8 to match the
  // sum over its list.
  entry["chunks"].as_array().push_back(entry["chunks"].at(0));
  // The entry's "sha256" is still that of "same", not of "samesame". The manifest check sees no
  // file contents, so it tests the form of the digest and not whether it fits.
  entry["size"] = 8;
  first_chunk(repeated)["base"] = 12;
  first_chunk(repeated)["delta_depth"] = "deep";
  ManifestBuilder::recompute_totals(repeated);
  EXPECT_NO_THROW(validate_manifest(repeated));
}

TEST(ValidateManifest, RefusesEachFaultWithItsMessage) {
  // The sample is built the same way each time, so this digest also names the first chunk in the
  // manifests made later in the loop. The lambdas below hold it by reference, which works because
  // it lives until the end of the test.
  const std::string chunk = first_chunk_digest(sample_manifest());
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;
  };
  // Most cases leave the totals as they were, so a message about a chunk or an entry also proves
  // that those are checked before the totals. The two chunk limits differ: a raw size may not
  // exceed the manifest's own chunk_size (65537 against 65536), a stored size may not exceed
  // MAX_CHUNK_SIZE. A delta depth of 0 fails as an integer below 1, while 5 is a good integer that
  // fails against MAX_DELTA_DEPTH.
  const std::vector<Case> cases = {
      {"not an object", [](Json& m) { m = Json::array(); },
       "Vellox manifest must be a JSON object"},
      {"format", [](Json& m) { m["format"] = "zip"; }, "unsupported Vellox format or version"},
      {"version", [](Json& m) { m["version"] = 2; }, "unsupported Vellox format or version"},
      {"version true", [](Json& m) { m["version"] = true; },
       "unsupported Vellox format or version"},
      {"kind", [](Json& m) { m["kind"] = "model"; },
       "manifest declares an unsupported archive kind"},
      {"kind number", [](Json& m) { m["kind"] = 3; },
       "manifest declares an unsupported archive kind"},
      {"profile", [](Json& m) { m["profile"] = "ultra"; },
       "manifest declares an unsupported compression profile"},
      {"chunk size low", [](Json& m) { m["chunk_size"] = 65535; },
       "manifest field 'chunk_size' must be an integer >= 65536"},
      {"chunk size float", [](Json& m) { m["chunk_size"] = 65536.0; },
       "manifest field 'chunk_size' must be an integer >= 65536"},
      {"chunk size bool", [](Json& m) { m["chunk_size"] = true; },
       "manifest field 'chunk_size' must be an integer >= 65536"},
      {"chunk size high", [](Json& m) { m["chunk_size"] = 67108865; },
       "manifest chunk size exceeds the safety limit"},
      {"chunk size huge",
       [](Json& m) { m["chunk_size"] = Json::integer_from_text("99999999999999999999999"); },
       "manifest chunk size exceeds the safety limit"},
      {"entries", [](Json& m) { m["entries"] = Json::object(); },
       "manifest entries are missing or exceed the safety limit"},
      {"chunks", [](Json& m) { m.as_object().erase("chunks"); },
       "manifest chunks are missing or exceed the safety limit"},
      {"upper-case digest",
       [&](Json& m) {
         // Copied before the insertion, since adding a member to the same object may move the
         // records that a reference points to.
         Json record = first_chunk(m);
         std::string upper = chunk;
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         // Adds a second record and leaves the lower-case one in place, so the upper-case key is
         // the one new fault.
         m["chunks"].as_object().insert_or_assign(upper, record);
       },
       "manifest contains an invalid chunk digest"},
      {"chunk record", [](Json& m) { first_chunk(m) = 5; },
       "chunk " + chunk + " metadata must be an object"},
      {"raw size", [](Json& m) { first_chunk(m)["raw_size"] = -1; },
       "manifest field 'raw_size' must be an integer >= 0"},
      {"stored size", [](Json& m) { first_chunk(m).as_object().erase("stored_size"); },
       "manifest field 'stored_size' must be an integer >= 0"},
      {"raw above chunk size", [](Json& m) { first_chunk(m)["raw_size"] = 65537; },
       "chunk " + chunk + " exceeds the declared limits"},
      {"stored above limit", [](Json& m) { first_chunk(m)["stored_size"] = 67108865; },
       "chunk " + chunk + " exceeds the declared limits"},
      {"codec", [](Json& m) { first_chunk(m)["codec"] = "brotli"; },
       "chunk " + chunk + " uses an unsupported codec"},
      {"delta codec",
       [&](Json& m) {
         // The base does not exist either, yet the payload codec is what gets reported: the
         // record's own members are checked before its base is looked up.
         first_chunk(m) = delta_record(fake_digest(2), 65536, 1);
         first_chunk(m)["delta_codec"] = "delta";
       },
       "delta chunk " + chunk + " uses an unsupported payload codec"},
      {"delta transform",
       [&](Json& m) {
         first_chunk(m) = delta_record(fake_digest(2), 65536, 1);
         first_chunk(m)["delta_transform"] = "sub-u8";
       },
       "delta chunk " + chunk + " uses an unsupported transform"},
      {"delta self base", [&](Json& m) { first_chunk(m) = delta_record(chunk, 65536, 1); },
       "delta chunk " + chunk + " has an invalid base"},
      {"delta depth zero",
       [&](Json& m) { first_chunk(m) = delta_record(fake_digest(2), 65536, 0); },
       "manifest field 'delta_depth' must be an integer >= 1"},
      {"delta depth five",
       [&](Json& m) { first_chunk(m) = delta_record(fake_digest(2), 65536, 5); },
       "delta chunk " + chunk + " exceeds maximum dependency depth"},
      {"unknown base", [&](Json& m) { first_chunk(m) = delta_record(fake_digest(2), 65536, 1); },
       "delta chunk " + chunk + " references an unknown base"},
      {"entry not object", [](Json& m) { m["entries"].as_array().push_back(3); },
       "manifest entry must be an object"},
      {"entry path not text", [](Json& m) { m["entries"].as_array()[0]["path"] = 7; },
       "manifest entry path must be a string"},
      {"duplicate path", [](Json& m) { m["entries"].as_array()[2]["path"] = "model/a.bin"; },
       "duplicate archive path: model/a.bin"},
      {"duplicate path of other type",
       [](Json& m) { m["entries"].as_array()[0]["path"] = "model/a.bin"; },
       "duplicate archive path: model/a.bin"},
      {"mode", [](Json& m) { m["entries"].as_array()[0].as_object().erase("mode"); },
       "manifest field 'mode' must be an integer >= 0"},
      {"size", [](Json& m) { m["entries"].as_array()[1]["size"] = "5"; },
       "manifest field 'size' must be an integer >= 0"},
      {"directory with bytes", [](Json& m) { m["entries"].as_array()[0]["size"] = 1; },
       "directory model unexpectedly contains bytes"},
      {"directory with chunks",
       [&](Json& m) { m["entries"].as_array()[0]["chunks"] = JsonArray{chunk}; },
       "directory model unexpectedly contains bytes"},
      {"directory with tensor index",
       [](Json& m) {
         // A directory may not have a tensor index at all, so the message concerns its presence
         // and not its format.
         m["entries"].as_array()[0]["tensor_index"] = JsonObject{{"format", "gguf"}};
       },
       "directory model unexpectedly declares a tensor index"},
      {"symlink", [](Json& m) { m["entries"].as_array()[2]["type"] = "symlink"; },
       "entry model/b.txt has an unsupported type"},
      {"file digest", [](Json& m) { m["entries"].as_array()[2]["sha256"] = "abc"; },
       "file model/b.txt has an invalid digest"},
      {"unknown chunk",
       [](Json& m) { m["entries"].as_array()[2]["chunks"] = JsonArray{fake_digest(3)}; },
       "file model/b.txt references unknown chunks"},
      {"chunk not text", [](Json& m) { m["entries"].as_array()[2]["chunks"] = JsonArray{1}; },
       "file model/b.txt references unknown chunks"},
      {"chunks missing", [](Json& m) { m["entries"].as_array()[2].as_object().erase("chunks"); },
       "file model/b.txt references unknown chunks"},
      {"size mismatch", [](Json& m) { m["entries"].as_array()[2]["size"] = 6; },
       "file model/b.txt chunk sizes do not match its declared size"},
      {"tensor index kind", [](Json& m) { m["entries"].as_array()[2]["tensor_index"] = "x"; },
       "entry tensor index must be an object"},
      {"tensor index format",
       [](Json& m) {
         m["entries"].as_array()[2]["tensor_index"] = JsonObject{{"format", "onnx"}};
       },
       "entry contains an unsupported tensor index"},
      {"totals missing", [](Json& m) { m.as_object().erase("totals"); },
       "manifest totals are missing"},
      {"totals raw", [](Json& m) { m["totals"]["raw_bytes"] = 1; },
       "manifest total raw size is inconsistent"},
      {"totals files", [](Json& m) { m["totals"]["files"] = 1; },
       "manifest file count is inconsistent"},
      {"totals dirs", [](Json& m) { m["totals"]["directories"] = 0; },
       "manifest directory count is inconsistent"},
      {"totals unique raw", [](Json& m) { m["totals"]["unique_raw_bytes"] = 0; },
       "manifest unique raw size is inconsistent"},
      {"totals stored", [](Json& m) { m["totals"]["stored_payload_bytes"] = 0; },
       "manifest stored payload size is inconsistent"},
      {"totals unique chunks", [](Json& m) { m["totals"]["unique_chunks"] = 0; },
       "manifest unique chunk count is inconsistent"},
      {"totals refs", [](Json& m) { m["totals"]["chunk_references"] = 0; },
       "manifest chunk reference count is inconsistent"},
      {"totals refs big",
       [](Json& m) {
         // This is 2^64 + 3, and the sample has exactly 3 chunk references. A comparison cut down
         // to 64 bits would see 3 and accept it, so the check has to compare the full integer.
         m["totals"]["chunk_references"] = Json::integer_from_text("18446744073709551619");
       },
       "manifest chunk reference count is inconsistent"},
      {"totals required missing", [](Json& m) { m["totals"].as_object().erase("directories"); },
       "manifest field 'totals.directories' must be an integer >= 0"},
      {"totals deltas", [](Json& m) { m["totals"]["delta_chunks"] = 1; },
       "manifest delta chunk count is inconsistent"},
      {"totals delta bytes", [](Json& m) { m["totals"]["delta_stored_bytes"] = 1; },
       "manifest delta payload size is inconsistent"},
      {"totals tensor files null", [](Json& m) { m["totals"]["tensor_files"] = nullptr; },
       "manifest field 'totals.tensor_files' must be an integer >= 0"},
      {"totals tensor files", [](Json& m) { m["totals"]["tensor_files"] = 1; },
       "manifest tensor file count is inconsistent"},
      {"totals tensors", [](Json& m) { m["totals"]["tensors"] = 1; },
       "manifest tensor count is inconsistent"},
      {"codec bundle kind",
       [](Json& m) {
         // "checkpoint" is a valid kind, so the earlier kind check passes and the failure comes
         // from the rule that ties this section to kind=generic.
         m["kind"] = "checkpoint";
         m["codec_bundle"] = Json::object();
       },
       "codec bundle metadata requires kind=generic"},
      {"activation kind", [](Json& m) { m["activation_archive"] = 1; },
       "activation metadata requires kind=activations"},
      {"zediduradi kind",
       [](Json& m) {
         m["kind"] = "adapter";
         // The value 1 is no proper section, but the complaint is about the kind: that is tested
         // before the contents are looked at. The activation, MLX and SafeTensors cases show the
         // same order.
         m["zediduradi_archive"] = 1;
       },
       "zediduradi metadata requires kind=generic"},
      {"zediduradi mlx kind",
       [](Json& m) {
         m["kind"] = "adapter";
         m["zediduradi_mlx_archive"] = 1;
       },
       "zediduradi MLX metadata requires kind=generic"},
      {"zediduradi safetensors kind",
       [](Json& m) {
         m["kind"] = "adapter";
         m["zediduradi_safetensors_archive"] = 1;
       },
       "zediduradi SafeTensors metadata requires kind=generic"},
      {"huggingface kind", [](Json& m) { m["huggingface"] = Json::object(); },
       "Hugging Face provenance requires kind=checkpoint or kind=adapter"},
      {"huggingface validator runs",
       [](Json& m) {
         // With the kind now allowed, the check goes on to the section itself and refuses the
         // number 5.
         m["kind"] = "checkpoint";
         m["huggingface"] = 5;
       },
       "Hugging Face provenance must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sample for each case, because `change` alters it and one fault must not carry over
    // into the next case.
    Json manifest = sample_manifest();
    c.change(manifest);
    EXPECT_THAT([&] { validate_manifest(manifest); }, ThrowsMessage<FormatError>(StrEq(c.message)));
  }
}

TEST(ValidateManifest, UnsafeEntryPathsPassThroughAsUnsafePathError) {
  Json manifest = sample_manifest();
  // An absent path is handled as the empty string and so fails as an unsafe path. A path that is
  // present but not a string, such as 7, gives a FormatError instead.
  manifest["entries"].as_array()[0].as_object().erase("path");
  EXPECT_THAT([&] { validate_manifest(manifest); },
              ThrowsMessage<UnsafePathError>(StrEq("unsafe archive path: ''")));
  manifest = sample_manifest();
  manifest["entries"].as_array()[0]["path"] = "../up";
  EXPECT_THROW(validate_manifest(manifest), UnsafePathError);
}

TEST(ValidateManifest, NullMembersAreAbsent) {
  Json manifest = sample_manifest();
  for (const char* key :
       {"activation_archive", "codec_bundle", "zediduradi_archive", "zediduradi_mlx_archive",
        "zediduradi_safetensors_archive", "huggingface", "catalog"}) {
    // The kind is "generic" here, so a null "activation_archive" or "huggingface" would break its
    // kind rule if null counted as present.
    manifest[key] = nullptr;
  }
  manifest["entries"].as_array()[0]["chunks"] = nullptr;
  // A null tensor index counts as a tensor file but adds no tensors.
  manifest["entries"].as_array()[2]["tensor_index"] = nullptr;
  // Set by hand, since recompute_totals asks for no tensor totals.
  manifest["totals"]["tensor_files"] = 1;
  manifest["totals"]["tensors"] = 0;
  EXPECT_NO_THROW(validate_manifest(manifest));
}

TEST(ValidateManifest, DeltaChainsAndTheirDepths) {
  // A raw chunk of 65536 bytes with delta chunks stacked on it.
  const auto chain = [](int length, const std::vector<int>& declared) {
    // Builds `length` deltas upwards from the raw chunk. The delta at index i has the digest
    // fake_digest(100 + i), the previous one as base and the depth declared[i], so `declared`
    // needs at least `length` elements. A correct chain declares 1, 2, 3 and so on.
    Json manifest = sample_manifest();
    std::string base = first_chunk_digest(manifest);
    for (int i = 0; i < length; ++i) {
      const std::string digest = fake_digest(100 + i);
      manifest["chunks"][digest] = delta_record(base, 65536, declared[static_cast<std::size_t>(i)]);
      base = digest;
    }
    ManifestBuilder::recompute_totals(manifest);
    return manifest;
  };
  EXPECT_NO_THROW(validate_manifest(chain(1, {1})));
  EXPECT_NO_THROW(validate_manifest(chain(4, {1, 2, 3, 4})));
  // The delta sits directly on a raw chunk, so its real depth is 1 and not the declared 2.
  EXPECT_THAT([&] { validate_manifest(chain(1, {2})); },
              ThrowsMessage<FormatError>(
                  StrEq("delta chunk " + fake_digest(100) + " declares an inconsistent depth")));
  EXPECT_THAT(
      [&] {
        // The top delta declares 5, which is above MAX_DELTA_DEPTH, so its own record is refused.
        validate_manifest(chain(5, {1, 2, 3, 4, 5}));
      },
      ThrowsMessage<FormatError>(
          StrEq("delta chunk " + fake_digest(104) + " exceeds maximum dependency depth")));
  EXPECT_THAT(
      [&] {
        // Here the top declares 4, which is within the limit, but its base is already at depth 4
        // and the real depth is 5. Declared depths must therefore be compared with the chain; the
        // limit on the declared number alone would let this through.
        validate_manifest(chain(5, {1, 2, 3, 4, 4}));
      },
      ThrowsMessage<FormatError>(
          StrEq("delta chunk " + fake_digest(104) + " declares an inconsistent depth")));

  // Two deltas naming each other.
  Json cycle = sample_manifest();
  // The declared depth of 1 and the raw size of 100 are fine in both records, which leaves the
  // loop itself to be found. Without cycle detection, a walk from delta to base would not end
  // here.
  cycle["chunks"][fake_digest(1)] = delta_record(fake_digest(2), 100, 1);
  cycle["chunks"][fake_digest(2)] = delta_record(fake_digest(1), 100, 1);
  ManifestBuilder::recompute_totals(cycle);
  EXPECT_THAT([&] { validate_manifest(cycle); },
              ThrowsMessage<FormatError>(StrEq("delta chunk graph contains a cycle")));

  // A base of another raw size.
  Json sizes = sample_manifest();
  // The raw sizes are 100 and 65536. Codec, depth and base are in order, so the size is the one
  // thing wrong.
  sizes["chunks"][fake_digest(1)] = delta_record(first_chunk_digest(sizes), 100, 1);
  ManifestBuilder::recompute_totals(sizes);
  EXPECT_THAT([&] { validate_manifest(sizes); },
              ThrowsMessage<FormatError>(
                  StrEq("delta chunk " + fake_digest(1) + " and its base differ in size")));
}

TEST(ValidateManifest, LongDeltaChainIsWalkedWithoutRecursion) {
  // Every delta declares depth 1, so the walk follows the whole chain before a depth test fails.
  Json manifest = sample_manifest();
  std::string base = first_chunk_digest(manifest);
  std::string top;
  JsonObject& chunks = manifest["chunks"].as_object();
  std::vector<std::pair<std::string, Json>> stack;
  // Built from the bottom up because a record has to name its base, and then kept aside so that it
  // can be inserted in the opposite order. One call per link would need 100000 nested calls, which
  // could exhaust the call stack.
  for (int i = 0; i < 100000; ++i) {
    const std::string digest = fake_digest(1000 + i);
    stack.emplace_back(digest, delta_record(base, 65536, 1));
    base = digest;
  }
  // Top of the chain first, so the first walk descends the full length.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    chunks.insert_or_assign(std::move(it->first), std::move(it->second));
  }
  ManifestBuilder::recompute_totals(manifest);
  // The walk goes down to the raw chunk first and compares depths on the way back up. Delta 1000
  // really has depth 1 and passes; delta 1001 has depth 2 but declares 1, so it is the first to
  // fail although the walk began at the other end.
  EXPECT_THAT([&] { validate_manifest(manifest); },
              ThrowsMessage<FormatError>(
                  StrEq("delta chunk " + fake_digest(1001) + " declares an inconsistent depth")));
}

TEST(ValidateManifest, TotalRawSizeLimit) {
  // Sixteen files of 2^40 bytes, each listing one 64 MiB chunk 16384 times, add up to exactly the
  // limit and pass; one more file fails before the totals are looked at.
  const auto manifest_with = [](bool extra) {
    ManifestBuilder builder;
    builder.chunk_size = MAX_CHUNK_SIZE;
    Json manifest = builder.build();
    // Serves both as the chunk's digest and as the digest of each file; the validator has no
    // contents to compare them with.
    const std::string digest = fake_digest(9);
    manifest["chunks"][digest] =
        JsonObject{{"codec", "raw"}, {"raw_size", MAX_CHUNK_SIZE}, {"stored_size", 0}};
    // The parentheses ask for 16384 copies of the digest; braces would make a list of two
    // elements. 16384 chunks of 64 MiB are 2^14 * 2^26 = 2^40 bytes, and sixteen such files are
    // 2^44, exactly MAX_TOTAL_RAW_SIZE.
    const JsonArray list(16384, Json(digest));
    JsonArray& entries = manifest["entries"].as_array();
    const auto add = [&](const std::string& path, std::uint64_t size, const JsonArray& chunks) {
      entries.emplace_back(JsonObject{{"path", path},
                                      {"type", "file"},
                                      {"mode", 0},
                                      {"size", size},
                                      {"sha256", digest},
                                      {"chunks", Json(chunks)}});
    };
    for (int i = 0; i < 16; ++i) add("f" + std::to_string(i), std::uint64_t{1} << 40, list);
    // One more chunk of 2^26 bytes takes the sum over the limit, with a size that still agrees
    // with the file's chunk list.
    if (extra) add("extra", MAX_CHUNK_SIZE, JsonArray{digest});
    ManifestBuilder::recompute_totals(manifest);
    return manifest;
  };
  EXPECT_NO_THROW(validate_manifest(manifest_with(false)));
  Json over = manifest_with(true);
  // Were the totals compared first, this would give "manifest total raw size is inconsistent"
  // instead of the message expected below.
  over["totals"]["raw_bytes"] = 0;  // never looked at
  EXPECT_THAT([&] { validate_manifest(over); },
              ThrowsMessage<FormatError>(StrEq("archive expands beyond the total safety limit")));
}

// Adds a catalog to the sample manifest. Each pair is an artifact number and the number of its
// base; std::nullopt leaves "base_artifact" out. The numbers become digests through fake_digest,
// so a base or root that is not in the list is simply undeclared. No total covers the catalog, so
// the totals stay valid.
Json catalog_manifest(const std::vector<std::pair<int, std::optional<int>>>& artifacts,
                      bool included, int root) {
  Json manifest = sample_manifest();
  JsonArray list;
  for (const auto& [id, base] : artifacts) {
    JsonObject artifact{
        {"id", fake_digest(id)}, {"name", "a" + std::to_string(id)}, {"kind", "generic"}};
    if (base) artifact.insert_or_assign("base_artifact", fake_digest(*base));
    list.emplace_back(std::move(artifact));
  }
  manifest["catalog"] = JsonObject{{"root_artifact", fake_digest(root)},
                                   {"dependencies_included", included},
                                   {"artifacts", Json(std::move(list))}};
  return manifest;
}

TEST(ValidateManifest, CatalogSection) {
  EXPECT_NO_THROW(validate_manifest(catalog_manifest({{1, std::nullopt}, {2, 1}}, true, 2)));
  // Artifact 77 is not declared. That is allowed while the catalog says its dependencies are not
  // included; the same list with the flag set to true is refused below as an incomplete closure.
  EXPECT_NO_THROW(validate_manifest(catalog_manifest({{2, 77}}, false, 2)));

  // A chain of 32 artifacts walked from its top passes; 33 is too deep.
  const auto chain = [](int length) {
    std::vector<std::pair<int, std::optional<int>>> artifacts;
    // Lists the highest artifact first, so the first one looked at has the longest way down.
    // Artifact 1 ends the chain without a base.
    for (int i = length; i >= 1; --i) {
      // The conditional needs std::optional<int> written out, as an int and std::nullopt have no
      // common type.
      artifacts.emplace_back(i, i > 1 ? std::optional<int>(i - 1) : std::nullopt);
    }
    return catalog_manifest(artifacts, true, length);
  };
  EXPECT_NO_THROW(validate_manifest(chain(32)));

  struct Case {
    const char* name;
    Json manifest;
    std::string message;
  };
  // The manifests are made while this list is being built: the lambdas are called on the spot by
  // the trailing (), and the loop below only validates the results. The self-base case runs with
  // dependencies not included, which shows that the search for cycles does not depend on that
  // flag.
  std::vector<Case> cases = {
      {"not object",
       [] {
         Json m = sample_manifest();
         m["catalog"] = JsonArray{};
         return m;
       }(),
       "manifest catalog metadata must be an object"},
      {"included as number",
       [] {
         Json m = catalog_manifest({{1, std::nullopt}}, true, 1);
         // The flag must be a JSON boolean; neither the number 1 nor the text "true" is taken for
         // one.
         m["catalog"]["dependencies_included"] = 1;
         return m;
       }(),
       "manifest catalog metadata is malformed"},
      {"included as text",
       [] {
         Json m = catalog_manifest({{1, std::nullopt}}, true, 1);
         m["catalog"]["dependencies_included"] = "true";
         return m;
       }(),
       "manifest catalog metadata is malformed"},
      {"no artifacts", catalog_manifest({}, true, 1), "manifest catalog metadata is malformed"},
      {"artifact kind",
       [] {
         Json m = catalog_manifest({{1, std::nullopt}}, true, 1);
         m["catalog"]["artifacts"].as_array()[0] = 4;
         return m;
       }(),
       "manifest catalog artifact must be an object"},
      {"duplicate id", catalog_manifest({{1, std::nullopt}, {1, std::nullopt}}, true, 1),
       "manifest catalog artifact metadata is malformed"},
      {"empty name",
       [] {
         Json m = catalog_manifest({{1, std::nullopt}}, true, 1);
         m["catalog"]["artifacts"].as_array()[0]["name"] = "";
         return m;
       }(),
       "manifest catalog artifact metadata is malformed"},
      {"bad base",
       [] {
         Json m = catalog_manifest({{1, std::nullopt}}, true, 1);
         // A base must have the form of a digest, so a readable name such as "main" is refused
         // before any lookup.
         m["catalog"]["artifacts"].as_array()[0]["base_artifact"] = "main";
         return m;
       }(),
       "manifest catalog artifact metadata is malformed"},
      {"root undeclared", catalog_manifest({{1, std::nullopt}}, true, 2),
       "manifest catalog root artifact is not declared"},
      {"closure incomplete", catalog_manifest({{2, 77}}, true, 2),
       "manifest catalog dependency closure is incomplete"},
      {"self base", catalog_manifest({{1, 1}}, false, 1),
       "manifest catalog relationship graph contains a cycle"},
      {"two-cycle", catalog_manifest({{1, 2}, {2, 1}}, true, 1),
       "manifest catalog relationship graph contains a cycle"},
      {"too deep", chain(33), "manifest catalog relationship graph is too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { validate_manifest(c.manifest); },
                ThrowsMessage<FormatError>(StrEq(c.message)));
  }
}

// --- Container reader ---------------------------------------------------------------------------

struct Member {
  std::string name;
  std::string data;
};

// Writes the members in the order given and with names unchanged, which lets tests produce
// repeated names, stray files or no manifest at all. The data is stored without compression, so
// tests can later find and alter it in the file by its plain bytes.
std::filesystem::path write_zip(const TempDir& dir, const std::vector<Member>& members,
                                const char* file = "a.vellox") {
  const std::filesystem::path path = dir / file;
  base::ZipWriter writer(path);
  for (const Member& member : members)
    writer.add(zip_info(member.name), base::as_bytes(member.data));
  // Has to follow the last add, because a ZIP file's central directory comes after the members and
  // lists them all.
  writer.finish();
  return path;
}

// The members of a valid archive for `manifest` and its raw chunks.
std::vector<Member> archive_members(const Json& manifest,
                                    const std::map<std::string, std::string>& chunks) {
  // Chunks come first, in order of digest, and the manifest last. Tests rely on that place when
  // they use members.back() or end() - 1 for the manifest.
  std::vector<Member> members;
  for (const auto& [digest, bytes] : chunks) members.push_back({"chunks/" + digest, bytes});
  members.push_back({"VELLOX.json", canonical_json(manifest)});
  return members;
}

// The keys of `chunks` are the digests declared in the manifest, and the values are the bytes
// stored under them.
struct SampleArchive {
  Json manifest;
  std::map<std::string, std::string> chunks;
};

// Both files are far below the chunk size, so each has one raw chunk whose stored bytes, chunk
// digest and file digest come straight from its content.
SampleArchive sample_archive() {
  ManifestBuilder builder;
  builder.add_file("a.txt", "alpha");
  builder.add_file("b.txt", "beta");
  return {builder.build(), {{digest_of("alpha"), "alpha"}, {digest_of("beta"), "beta"}}};
}

std::string read_file(const std::filesystem::path& path) { return base::testing::read_file(path); }

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  base::testing::write_file(path, bytes);
}

// Sets the compression method of every record (local and central) of member `name` to deflate.
void mark_deflated(const std::filesystem::path& path, const std::string& name) {
  // The data itself stays uncompressed and the file keeps its length, so offsets, sizes and
  // checksums still hold and the method field is the single difference.
  std::string bytes = read_file(path);
  for (const std::string& signature : {std::string("PK\x03\x04"), std::string("PK\x01\x02")}) {
    // Offsets within the two fixed ZIP records: in a local header the method is at 8 and the name
    // at 30, in a central directory record they are at 10 and 46. Both copies must change, or the
    // two records would disagree about the member.
    const std::size_t name_offset = signature[2] == '\x03' ? 30 : 46;
    const std::size_t method_offset = signature[2] == '\x03' ? 8 : 10;
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1)) {
      // The method is a two-byte little-endian number and stored is 0, so setting its low byte to
      // 8 gives deflate. The comparison covers just the length of `name`, so a longer member name
      // that starts with it would match too.
      if (bytes.compare(at + name_offset, name.size(), name) == 0) bytes[at + method_offset] = 8;
    }
  }
  write_file(path, bytes);
}

// Returns true when the exception carries another one, as std::throw_with_nested makes it. The
// handler takes anything because the tests ask whether there is a cause, not which type it has.
bool has_nested_cause(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (...) {
    return true;
  }
  return false;
}

TEST(ReadManifest, ReadsAValidArchive) {
  TempDir dir;
  const SampleArchive sample = sample_archive();
  // The manifest may stand anywhere among the members.
  std::vector<Member> members = archive_members(sample.manifest, sample.chunks);
  // Moves the last element, the manifest, to the front and shifts the chunks back by one.
  std::rotate(members.begin(), members.end() - 1, members.end());
  base::ZipReader reader(write_zip(dir, members));
  EXPECT_EQ(read_manifest(reader), sample.manifest);

  const Json* record = sample.manifest.find("chunks")->find(digest_of("beta"));
  EXPECT_EQ(base::to_string(read_encoded_chunk(reader, digest_of("beta"), *record)), "beta");
}

TEST(ReadManifest, ManifestAloneWhenNoChunksAreDeclared) {
  TempDir dir;
  base::ZipReader reader(
      write_zip(dir, {{"VELLOX.json", canonical_json(ManifestBuilder().build())}}));
  EXPECT_NO_THROW(read_manifest(reader));
}

TEST(ReadManifest, RefusesBrokenContainers) {
  const SampleArchive sample = sample_archive();
  const std::string manifest_text = canonical_json(sample.manifest);
  const std::vector<Member> valid = archive_members(sample.manifest, sample.chunks);
  // Appends to the valid archive, so the extra members come after the manifest.
  const auto with = [&](std::vector<Member> extra) {
    std::vector<Member> members = valid;
    members.insert(members.end(), extra.begin(), extra.end());
    return members;
  };
  // Drops the members with this name. Cases that supply their own manifest start from here, since
  // adding a second VELLOX.json would be refused as a duplicate before its contents mattered.
  const auto without = [&](const std::string& name) {
    std::vector<Member> members;
    for (const Member& m : valid) {
      if (m.name != name) members.push_back(m);
    }
    return members;
  };
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string message;
  };
  std::string huge_manifest = manifest_text;
  // Padding with spaces keeps the text valid JSON, so being one byte over the limit is the only
  // fault.
  huge_manifest.resize(MAX_MANIFEST_SIZE + 1, ' ');
  // The cases also fix the order of checks: duplicates are reported before an absent manifest, the
  // manifest is read and validated next, and the member names are compared with the declared
  // chunks after that. The names must match exactly, so even an empty "chunks/" directory member
  // counts as undeclared.
  const std::vector<Case> cases = {
      {"duplicate identical manifest", with({{"VELLOX.json", manifest_text}}),
       "archive contains duplicate ZIP members"},
      {"duplicate chunk", with({{"chunks/" + digest_of("beta"), "beta"}}),
       "archive contains duplicate ZIP members"},
      {"duplicate before missing manifest",
       [&] {
         auto m = without("VELLOX.json");
         // Now the archive has two faults, a repeated chunk and no manifest, and the duplicate
         // must win.
         m.push_back(m[0]);
         return m;
       }(),
       "archive contains duplicate ZIP members"},
      {"no manifest", without("VELLOX.json"), "Vellox manifest is missing"},
      {"manifest in other case",
       [&] {
         auto m = without("VELLOX.json");
         // Member names are compared with case, so this one does not stand in for VELLOX.json.
         m.push_back({"vellox.json", manifest_text});
         return m;
       }(),
       "Vellox manifest is missing"},
      {"manifest over the limit",
       [&] {
         auto m = without("VELLOX.json");
         m.push_back({"VELLOX.json", huge_manifest});
         return m;
       }(),
       "Vellox manifest violates format limits"},
      {"manifest not UTF-8",
       [&] {
         auto m = without("VELLOX.json");
         // The byte FF cannot occur in UTF-8, although the JSON around it is well formed.
         m.push_back({"VELLOX.json", "{\"a\":\"\xff\"}"});
         return m;
       }(),
       "Vellox manifest is corrupt"},
      {"byte-order mark",
       [&] {
         auto m = without("VELLOX.json");
         m.push_back({"VELLOX.json", "\xEF\xBB\xBF" + manifest_text});
         return m;
       }(),
       "Vellox manifest is corrupt"},
      {"not JSON",
       [&] {
         auto m = without("VELLOX.json");
         m.push_back({"VELLOX.json", "{"});
         return m;
       }(),
       "Vellox manifest is corrupt"},
      {"too deep",
       [&] {
         auto m = without("VELLOX.json");
         // Far more than the 512 levels the reader allows. The parser has to give up with an error
         // that becomes a FormatError, not run out of stack.
         m.push_back({"VELLOX.json", std::string(100000, '[')});
         return m;
       }(),
       "Vellox manifest is corrupt"},
      {"manifest array",
       [&] {
         auto m = without("VELLOX.json");
         // This is valid JSON, so parsing succeeds and the message comes from validate_manifest.
         m.push_back({"VELLOX.json", "[]"});
         return m;
       }(),
       "Vellox manifest must be a JSON object"},
      {"stray file", with({{"notes.txt", "x"}}),
       "archive contains missing or undeclared ZIP members"},
      {"chunks directory", with({{"chunks/", ""}}),
       "archive contains missing or undeclared ZIP members"},
      {"undeclared chunk", with({{"chunks/" + fake_digest(5), "x"}}),
       "archive contains missing or undeclared ZIP members"},
      {"missing chunk", without("chunks/" + digest_of("beta")),
       "archive contains missing or undeclared ZIP members"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory because write_zip uses the same file name every time.
    TempDir dir;
    base::ZipReader reader(write_zip(dir, c.members));
    EXPECT_THAT([&] { read_manifest(reader); }, ThrowsMessage<FormatError>(StrEq(c.message)));
  }
}

TEST(ReadManifest, ManifestOfExactlyTheLimitPassesTheSizeTest) {
  TempDir dir;
  const SampleArchive sample = sample_archive();
  std::vector<Member> members = archive_members(sample.manifest, sample.chunks);
  // The manifest is the last member. Together with the case that is one byte longer, this shows
  // that the limit of 67108864 bytes is inclusive.
  members.back().data.resize(MAX_MANIFEST_SIZE, ' ');  // trailing white space is valid JSON
  base::ZipReader reader(write_zip(dir, members));
  EXPECT_EQ(read_manifest(reader), sample.manifest);
}

TEST(ReadManifest, LenientParsingOfRepeatedKeysAndNonFiniteLiterals) {
  TempDir dir;
  const SampleArchive sample = sample_archive();
  std::string text = canonical_json(sample.manifest);
  // The first "profile" is overridden by the last one; an unknown member holds NaN.
  text.insert(1, "\"profile\":\"nonsense\",\"extra\":NaN,");
  std::vector<Member> members = archive_members(sample.manifest, sample.chunks);
  members.back().data = text;
  base::ZipReader reader(write_zip(dir, members));
  const Json manifest = read_manifest(reader);
  EXPECT_EQ(manifest.find("profile")->as_string(), "balanced");
  // Looked at by itself because NaN is not equal to NaN, so comparing whole manifests would fail
  // here.
  EXPECT_TRUE(std::isnan(manifest.find("extra")->as_float()));
}

TEST(ReadManifest, CorruptionIsReportedWithItsCause) {
  TempDir dir;
  const SampleArchive sample = sample_archive();
  const std::filesystem::path path =
      write_zip(dir, archive_members(sample.manifest, sample.chunks));
  std::string bytes = read_file(path);
  // The search works on the raw file because the manifest is stored uncompressed and canonical
  // JSON has no spaces round the colon.
  const std::size_t at = bytes.find("\"format\":\"vellox\"");
  ASSERT_NE(at, std::string::npos);
  // Offset 9 is the opening quote of the value and 10 the "v", so this turns "vellox" into
  // "vVllox". The text is still valid JSON; without the checksum the failure would be about an
  // unsupported format instead.
  bytes[at + 11] = 'V';  // same length, CRC-32 no longer matches
  write_file(path, bytes);
  base::ZipReader reader(path);
  // Written as try and catch because the exception object is needed to look for its cause as well
  // as its message.
  try {
    read_manifest(reader);
    FAIL() << "corrupt manifest accepted";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "Vellox manifest is corrupt");
    EXPECT_TRUE(has_nested_cause(error));
  }
}

TEST(ReadManifest, ZipLevelCompressionIsRefused) {
  const SampleArchive sample = sample_archive();
  {
    TempDir dir;
    const auto path = write_zip(dir, archive_members(sample.manifest, sample.chunks));
    // For the manifest member the method is part of the format limits, so it has a different
    // message from the same change to a chunk below.
    mark_deflated(path, "VELLOX.json");
    base::ZipReader reader(path);
    EXPECT_THAT([&] { read_manifest(reader); },
                ThrowsMessage<FormatError>(StrEq("Vellox manifest violates format limits")));
  }
  {
    TempDir dir;
    const auto path = write_zip(dir, archive_members(sample.manifest, sample.chunks));
    mark_deflated(path, "chunks/" + digest_of("beta"));
    base::ZipReader reader(path);
    EXPECT_THAT(
        [&] { read_manifest(reader); },
        ThrowsMessage<FormatError>(StrEq("ZIP-level compression is forbidden inside Vellox")));
  }
}

TEST(ReadEncodedChunk, ChecksTheMemberAgainstItsRecord) {
  TempDir dir;
  const SampleArchive sample = sample_archive();
  std::map<std::string, std::string> chunks = sample.chunks;
  // Same length as "beta", so the size check passes, and the ZIP checksum is made from the new
  // bytes. Reading a stored chunk does not compare it with its digest; a caller that needs that
  // guarantee must hash the decoded bytes itself.
  chunks[digest_of("beta")] = "BETA";  // wrong content: returned as stored all the same
  const auto path = write_zip(dir, archive_members(sample.manifest, chunks));
  base::ZipReader reader(path);
  const std::string beta = digest_of("beta");
  const Json record = *sample.manifest.find("chunks")->find(beta);
  EXPECT_EQ(base::to_string(read_encoded_chunk(reader, beta, record)), "BETA");

  const std::string label = "stored chunk " + beta;
  Json off_by_one = record;
  // The member holds 4 bytes. The size in the record must match exactly, and the refusal names the
  // ZIP size rather than corruption.
  off_by_one["stored_size"] = 5;
  EXPECT_THAT([&] { read_encoded_chunk(reader, beta, off_by_one); },
              ThrowsMessage<IntegrityError>(StrEq(label + " has an inconsistent ZIP size")));
  try {
    read_encoded_chunk(reader, fake_digest(8), record);
    FAIL();
  } catch (const IntegrityError& error) {
    EXPECT_EQ(error.what(), "stored chunk " + fake_digest(8) + " is missing or corrupt");
    EXPECT_TRUE(has_nested_cause(error));
  }

  // Flip the chunk's bytes in the file: its CRC-32 fails.
  std::string bytes = read_file(path);
  // The first hit is the chunk's data: digests are lower-case hexadecimal and the manifest does
  // not contain these capitals.
  const std::size_t at = bytes.find("BETA");
  bytes[at] = 'Z';
  write_file(path, bytes);
  // Opened after the file was rewritten, so that the altered bytes are what it reads. The size
  // still matches, which leaves the checksum to catch the change.
  base::ZipReader corrupt(path);
  try {
    read_encoded_chunk(corrupt, beta, record);
    FAIL();
  } catch (const IntegrityError& error) {
    EXPECT_EQ(error.what(), label + " is corrupt");
    EXPECT_TRUE(has_nested_cause(error));
  }
}

// Into a reused buffer: the same bytes and the same refusals as the call that allocates, and a
// buffer already large enough keeps its storage.
TEST(ReadEncodedChunk, IntoABufferReadsAndRefusesAsTheAllocatingCall) {
  TempDir dir;
  const SampleArchive sample = sample_archive();
  const auto path = write_zip(dir, archive_members(sample.manifest, sample.chunks));
  const std::string beta = digest_of("beta");
  const Json record = *sample.manifest.find("chunks")->find(beta);
  // Larger than the chunk and filled with a byte that is not in "beta", so leftovers in the result
  // would show.
  base::Bytes buffer(100, 0xEE);
  const std::uint8_t* const storage = buffer.data();
  {
    base::ZipReader reader(path);
    const base::ByteView got = read_encoded_chunk(reader, beta, record, buffer);
    // The view covers the 4 bytes of the chunk and not the 100 of the buffer. Its length must come
    // from the view, since the buffer does not shrink.
    EXPECT_EQ(base::as_chars(got), "beta");
    // The same address as before the call proves that no new storage was allocated. The empty
    // buffer below takes the other way and has to grow.
    EXPECT_EQ(got.data(), storage);
    base::Bytes empty;
    EXPECT_EQ(base::as_chars(read_encoded_chunk(reader, beta, record, empty)), "beta");

    Json off_by_one = record;
    off_by_one["stored_size"] = 5;
    // This call uses the same buffer again, so `got` must not be read from here on.
    EXPECT_THAT([&] { read_encoded_chunk(reader, beta, off_by_one, buffer); },
                ThrowsMessage<IntegrityError>(
                    StrEq("stored chunk " + beta + " has an inconsistent ZIP size")));
    try {
      read_encoded_chunk(reader, fake_digest(8), record, buffer);
      FAIL();
    } catch (const IntegrityError& error) {
      EXPECT_EQ(error.what(), "stored chunk " + fake_digest(8) + " is missing or corrupt");
      EXPECT_TRUE(has_nested_cause(error));
    }
  }
  // The block above has ended, so the first reader is gone before the file is rewritten.
  std::string bytes = read_file(path);
  // As digests contain no "t" and the manifest does not hold this word, the first "beta" in the
  // file is the chunk's data.
  bytes[bytes.find("beta")] = 'Z';
  write_file(path, bytes);
  base::ZipReader corrupt(path);
  try {
    read_encoded_chunk(corrupt, beta, record, buffer);
    FAIL();
  } catch (const IntegrityError& error) {
    EXPECT_EQ(error.what(), "stored chunk " + beta + " is corrupt");
    EXPECT_TRUE(has_nested_cause(error));
  }
}

}  // namespace
}  // namespace vellox::format
