/*
 * Packs a JSON text into a real zip file, reopens it and passes it to read_source_manifest, then
 * checks the result or the exact error message. The tests start from one valid manifest in
 * canonical writing and change small pieces of its text, so the message shows which rule answered
 * first. Edits aimed at the field checks are written canonically again, because a text that
 * differs from its canonical writing is refused before its fields are judged. The fixture class
 * supplies payload members whose names and sizes match the unedited manifest, and a test that adds
 * a child or a stray member passes the extra members itself.
 */
#include "vellox/models/private_mlx_source/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/models/private_mlx_source/container.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox::private_mlx_source_reader {
namespace {

namespace fs = std::filesystem;
using errors::FormatError;
using private_mlx_policy::PrivateMlxLimits;
using private_mlx_policy::PrivateMlxReadPolicy;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One child of 48 bytes: a 16-byte prefix, a tensor copied from the base, the three components of
// one quantized matrix and an empty tensor stored outright.
const std::string FIXTURE = R"({
  "format": "vellox-mlx-source-quant-closure-research", "version": 2, "private_research_only": true,
  "predictor": {"algorithm": "mlx-affine-bf16-portable-v1", "reference_mlx_version": "0.25.2",
    "reference_mlx_commit": "659a51919fd3d70798e91e9e112075680b95556e",
    "rounding": "nearest-half-away-from-zero", "source_dtype": "BF16", "mode": "affine",
    "group_size": 64, "bits": [4, 8]},
  "compression": {"codec": "zstd", "level": 3},
  "base": {"bytes": 1000, "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "tensors": 2},
  "children": [{"label": "q4", "bits": 4, "bytes": 48,
    "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "selection": {"note": [1, null, {"big": 123456789012345678901234567890}]},
    "prefix": {"payload": "payloads/00000001.zst", "payload_bytes": 10, "length": 16},
    "records": [
      {"name": "emb", "dtype": "BF16", "codec": "exact-base", "component": null, "base_name": "emb",
       "shape": [2, 4], "offset": 16, "length": 16, "payload": null, "payload_bytes": 0},
      {"name": "l.weight", "dtype": "U32", "codec": "quantized-predict-xor", "component": "weight",
       "base_name": "l.weight", "shape": [2, 8], "offset": 32, "length": 8,
       "payload": "payloads/00000002.zst", "payload_bytes": 5},
      {"name": "l.scales", "dtype": "BF16", "codec": "quantized-predict-xor", "component": "scales",
       "base_name": "l.weight", "shape": [2, 1], "offset": 40, "length": 4,
       "payload": "payloads/00000003.zst", "payload_bytes": 4},
      {"name": "l.biases", "dtype": "BF16", "codec": "quantized-predict-xor", "component": "biases",
       "base_name": "l.weight", "shape": [2, 1], "offset": 44, "length": 4,
       "payload": "payloads/00000004.zst", "payload_bytes": 4},
      {"name": "norm", "dtype": "F32", "codec": "independent", "component": null, "base_name": null,
       "shape": [], "offset": 48, "length": 0, "payload": "payloads/00000005.zst", "payload_bytes": 3}
    ]}]
})";

// Parses leniently and writes the value back in canonical form, so an edited text gets past the
// byte comparison and reaches the rule under test. The result has sorted keys and no spaces
// between tokens, which is why the search patterns below read "bits" directly before "bytes", or
// "component" before "dtype", whatever the order in FIXTURE.
std::string canonical(std::string_view text) {
  return format::canonical_json(base::parse_json(text, base::JsonReadOptions::lenient()));
}

// Changes the first occurrence and leaves later ones alone, so a pattern must be long enough to
// hit the intended record. For example, "component":null occurs in two records, and the added
// "dtype":"F32" selects the one named norm.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  // A pattern that no longer matches stops the test here. Returning the text unchanged would let a
  // case that expects success pass without having tested its edit.
  if (at == std::string::npos)
    throw std::logic_error("fixture text not found: " + std::string(from));
  return text.replace(at, from.size(), to);
}

// Holds the valid manifest and the members that go with it. GoogleTest builds a new object for
// each test, so tests share neither the directory nor the archive written in it.
class SourceManifestTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  // The resolved path is both where the archive is written and what the policy receives as its
  // permitted roots, so the two agree even if the temporary directory is reached through a link.
  fs::path root = base::real_path_strict(dir.path());
  std::string good = canonical(FIXTURE);
  // Names and sizes repeat the payload and payload_bytes values of FIXTURE: 10 for the prefix,
  // then 5, 4, 4 and 3 for the records that have a payload. The exact-base record has none. A
  // payload added to FIXTURE needs an entry here too.
  std::vector<std::pair<std::string, std::size_t>> payloads = {{"payloads/00000001.zst", 10},
                                                               {"payloads/00000002.zst", 5},
                                                               {"payloads/00000003.zst", 4},
                                                               {"payloads/00000004.zst", 4},
                                                               {"payloads/00000005.zst", 3}};

  // Writes the manifest and payloads to an archive, then reads it back under a policy with the
  // given limits. `extra` adds members beyond the five standard ones, either to match a second
  // child or to leave one undeclared. A FormatError from the reader passes through to the caller's
  // expectation.
  base::Json read(const std::string& manifest, PrivateMlxLimits limits = {},
                  const std::vector<std::pair<std::string, std::size_t>>& extra = {}) const {
    const fs::path path = root / "closure.zip";
    // Table-driven tests call this many times in one directory, so the archive of the previous
    // call is removed before the path is used again.
    fs::remove(path);
    {
      // The inner scope destroys the writer before the file is opened for reading.
      base::ZipWriter writer(path);
      writer.add(
          {.name = std::string(MANIFEST)},
          base::ByteView(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()));
      // The members are filled with 0x5a bytes, which do not form a Zstandard frame. A valid
      // manifest is still accepted, so reading the manifest does not depend on decompressing the
      // payloads.
      for (const auto& list : {payloads, extra}) {
        for (const auto& [name, size] : list) writer.add({.name = name}, base::Bytes(size, 0x5a));
      }
      writer.finish();
    }
    // `file` owns the descriptor, while the zip source and the reader are handed the raw number.
    // It is declared before `zip` and therefore destroyed after it, which keeps the descriptor
    // open for as long as they use it.
    const base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
    const base::ZipReader zip(std::shared_ptr<const base::ByteSource>(
        std::make_shared<base::FileRegionSource>(file.fd.get())));
    // The descriptor is the same one the zip source reads from, as read_source_manifest requires.
    return read_source_manifest(zip, file.fd.get(),
                                PrivateMlxReadPolicy::enabled_for({root}, {root}, limits));
  }
};

// Writing the returned value again must give the input bytes, so nothing is dropped, reordered or
// normalised on the way through.
TEST_F(SourceManifestTest, AValidManifestComesBackUnchanged) {
  const base::Json manifest = read(good);
  EXPECT_EQ(format::canonical_json(manifest), good);
  // The free-form selection data may hold numbers of any size. This one has 30 digits, far above
  // the 64-bit maximum of about 1.8e19, and must keep its digits as text and not be rounded or
  // refused.
  EXPECT_EQ(manifest.find("children")
                ->as_array()[0]
                .find("selection")
                ->find("note")
                ->as_array()[2]
                .find("big")
                ->integer_text(),
            "123456789012345678901234567890");
}

// Separates two refusals. Text that parses but is not its own canonical writing gets one message,
// and text that cannot be parsed gets the other.
TEST_F(SourceManifestTest, OnlyTheExactCanonicalBytesAreAccepted) {
  // JSON allows a slash to be written with a backslash before it, so this parses as e/mb, but the
  // canonical writing differs. The first "emb" is the base_name, which then no longer equals the
  // record name; the expected message shows that the byte comparison comes before the field
  // checks.
  std::string escaped_slash = replaced(good, "\"emb\"", "\"e\\/mb\"");
  // The first seven texts parse: a missing last byte, a leading space, two other spellings of a
  // number, a repeated key, the escaped slash and a byte order mark. The last three do not: a raw
  // 0xFF byte, a lone surrogate and a missing value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good.substr(0, good.size() - 1), "private MLX source manifest is not canonical"},
      {" " + good, "private MLX source manifest is not canonical"},
      {replaced(good, "\"level\":3", "\"level\":3.50"),
       "private MLX source manifest is not canonical"},
      {replaced(good, "\"level\":3", "\"level\":3e0"),
       "private MLX source manifest is not canonical"},
      {replaced(good, "\"level\":3", "\"level\":3,\"level\":3"),
       "private MLX source manifest is not canonical"},
      {escaped_slash, "private MLX source manifest is not canonical"},
      {"\xEF\xBB\xBF" + good, "private MLX source manifest is not canonical"},
      {std::string("{\"a\":\"\xff\"}\n"), "private MLX source manifest is invalid JSON"},
      {std::string("{\"a\":\"\\ud800\"}\n"), "private MLX source manifest is invalid JSON"},
      {std::string("{\"a\":}\n"), "private MLX source manifest is invalid JSON"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_THAT([&] { read(text); }, ThrowsMessage<FormatError>(StrEq(message)))
        << text.substr(0, 40);
  }
  // UTF-16 text is read and then differs from the canonical bytes.
  std::string utf16 = "\xFF\xFE";
  // The manifest is plain ASCII, so following each character with a zero byte gives little-endian
  // UTF-16, matching the FF FE mark written first.
  for (const char c : good) utf16 += std::string{c, '\0'};
  EXPECT_THAT([&] { read(utf16); },
              ThrowsMessage<FormatError>(StrEq("private MLX source manifest is not canonical")));
}

// Applies one edit at a time to the valid manifest and expects the exact message. Where an edit
// breaks several rules, the message fixes which is tested first, so reordering checks in the
// reader can fail this test even if it refuses the same manifests.
TEST_F(SourceManifestTest, FieldsAreCheckedInOrderWithTheirMessages) {
  // `from` must occur in the canonical text. An empty `message` means that the edited manifest
  // must be accepted.
  struct Case {
    std::string from;
    std::string to;
    std::string message;
  };
  // Several pairs separate a range from a set: group size 2048 is out of range while 16 is in
  // range but unsupported, and child bits 9 is out of range while 2 is merely missing from the
  // predictor's [4,8]. A value such as 2.0 or true is not an integer even where it equals one.
  // Layout is a running sum: the weight record ends at 32 + 8 = 40, so scales at 41 leaves a gap,
  // and one byte at offset 48 runs past the child's 48 bytes.
  const std::vector<Case> cases = {
      {"\"version\":2", "\"version\":3", "private MLX source version exceeds its permitted range"},
      {"\"version\":2", "\"version\":\"2\"", "private MLX source version must be an integer"},
      {"closure-research\"", "closure-other\"",
       "private MLX source format or version is unsupported"},
      {"\"private_research_only\":true", "\"private_research_only\":1",
       "private MLX source archive lacks its private marker"},
      {"\"version\":2", "\"version\":1",
       "private MLX source legacy predictor has an unsupported schema"},
      {"\"rounding\":\"nearest-half-away-from-zero\"", "\"rounding\":\"even\"",
       "private portable MLX predictor is unsupported"},
      {"\"mode\":\"affine\"", "\"mode\":\"symmetric\"",
       "private MLX source predictor mode is unsupported"},
      {"\"group_size\":64", "\"group_size\":16", "private MLX source group size is unsupported"},
      {"\"group_size\":64", "\"group_size\":2048",
       "private MLX source group size exceeds its permitted range"},
      {"\"bits\":[4,8]", "\"bits\":[4,4]", "private MLX source predictor bit set is invalid"},
      {"\"bits\":[4,8]", "\"bits\":[true]", "private MLX source predictor bit set is invalid"},
      {"\"bits\":[4,8]", "\"bits\":[]", "private MLX source predictor bit set is invalid"},
      {"\"bits\":[4,8]", "\"bits\":[2,3,4,6,8,4]",
       "private MLX source predictor bit set is invalid"},
      {"\"codec\":\"zstd\"", "\"codec\":\"xz\"", "private MLX source compression is unsupported"},
      {"\"level\":3", "\"level\":23",
       "private MLX source Zstandard level exceeds its permitted range"},
      {"\"tensors\":2", "\"tensors\":2.0",
       "private MLX source base tensor count must be an integer"},
      {"\"level\":3", "\"level\":3.0", "private MLX source Zstandard level must be an integer"},
      {"\"level\":3", "\"level\":true", "private MLX source Zstandard level must be an integer"},
      {"\"bits\":4,\"bytes\":48", "\"bits\":8,\"bytes\":48", ""},  // passes: 8 is in the set
      {"\"bits\":4,\"bytes\":48", "\"bits\":9,\"bytes\":48",
       "private MLX source child bits exceeds its permitted range"},
      {"\"bits\":4,\"bytes\":48", "\"bits\":2,\"bytes\":48",
       "private MLX source child bits are unsupported"},
      {"\"label\":\"q4\"", "\"label\":\"q 4\"",
       "private MLX source child label has an invalid form"},
      {"\"selection\":{", "\"selection\":{\"" + std::string(129, 'k') + "\":0,",
       "private MLX source selection metadata is malformed"},
      {"\"length\":16,\"payload\":\"payloads/00000001.zst\"",
       "\"length\":7,\"payload\":\"payloads/00000001.zst\"",
       "private MLX source child prefix exceeds its permitted range"},
      {"\"offset\":40", "\"offset\":41", "private MLX source child layout is not contiguous"},
      {"\"length\":0,\"name\":\"norm\"", "\"length\":1,\"name\":\"norm\"",
       "private MLX source child layout is not contiguous"},
      {"\"name\":\"norm\"", "\"name\":\"emb\"", "private MLX source child repeats a tensor"},
      {"\"codec\":\"independent\"", "\"codec\":\"copy\"",
       "private MLX source record codec is unsupported"},
      {"\"component\":null,\"dtype\":\"F32\"", "\"component\":3,\"dtype\":\"F32\"",
       "private MLX source record component is invalid"},
      {"\"base_name\":\"emb\"", "\"base_name\":null",
       "private MLX source record requires a base tensor"},
      {"\"base_name\":\"emb\"", "\"base_name\":\"other\"",
       "private MLX source base tensor is inconsistent"},
      {"\"shape\":[2,4]", "\"shape\":[2,-4]",
       "private MLX source shape dimension exceeds its permitted range"},
      {"\"shape\":[]", "\"shape\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]",
       "private MLX source record shape is invalid"},
      {"\"payload\":null,\"payload_bytes\":0", "\"payload\":null,\"payload_bytes\":1",
       "private MLX exact-base record cannot have a payload"},
      {"\"base_name\":\"l.weight\",\"codec\":\"quantized-predict-xor\",\"component\":\"scales\"",
       "\"base_name\":\"l.other\",\"codec\":\"quantized-predict-xor\",\"component\":\"scales\"",
       "private MLX quantized component identity is inconsistent"},
      {"\"component\":\"scales\"", "\"component\":null",
       "private MLX quantized record requires a component"},
      {"\"payload\":\"payloads/00000003.zst\"", "\"payload\":\"payloads/00000002.zst\"",
       "private MLX source payload is referenced more than once"},
  };
  // Turning the legacy readers off must not touch version 2.
  EXPECT_NO_THROW(read(good, {.allow_legacy_readers = false}));
  for (const Case& c : cases) {
    // Names the failing case by the start of its replacement text, since the expectations share
    // the same source lines.
    SCOPED_TRACE(c.to.substr(0, 60));
    // Without the second canonical writing, an edit that puts keys out of order or adds a key in
    // the wrong place would be refused as not canonical, and the field rule would go untested.
    const std::string text = canonical(replaced(good, c.from, c.to));
    if (c.message.empty()) {
      EXPECT_NO_THROW(read(text));
    } else {
      EXPECT_THAT([&] { read(text); }, ThrowsMessage<FormatError>(StrEq(c.message)));
    }
  }
}

// Covers rules that no single field decides: policy switches and limits, undeclared members,
// complete component sets, child sizes, and what two children may share.
TEST_F(SourceManifestTest, ArchiveWideRulesAndTheLegacySwitch) {
  // The legacy form is refused by policy before its predictor is looked at.
  const std::string legacy = canonical(replaced(good, "\"version\":2", "\"version\":1"));
  // With default limits the same edit fails on its predictor schema, as the table above expects.
  // Here the switch answers first.
  EXPECT_THAT(
      [&] { read(legacy, {.allow_legacy_readers = false}); },
      ThrowsMessage<FormatError>(StrEq("private MLX legacy source reader is disabled by policy")));
  // The output limit also bounds the declared size of the base, and it is inclusive: 1000 bytes
  // pass at 1000 and fail at 999.
  EXPECT_NO_THROW(read(good, {.max_output_bytes = 1000}));
  EXPECT_THAT([&] { read(good, {.max_output_bytes = 999}); },
              ThrowsMessage<FormatError>(
                  StrEq("private MLX source base bytes exceeds its permitted range")));
  // A member nothing claims is found only at the end.
  EXPECT_THAT(
      [&] {
        // The manifest is valid and its five payloads are present; the sixth member is the sole
        // reason for refusal.
        read(good, {}, {{"payloads/00000099.zst", 1}});
      },
      ThrowsMessage<FormatError>(StrEq("private MLX source archive has undeclared members")));
  // A stem without all three components, and a child whose records stop short.
  const std::string incomplete =
      canonical(replaced(good, "\"codec\":\"quantized-predict-xor\",\"component\":\"biases\"",
                         "\"codec\":\"independent\",\"component\":\"biases\""));
  // Under the independent codec, l.biases no longer counts towards the quantized matrix l, which
  // is left with weight and scales.
  EXPECT_THAT(
      [&] { read(incomplete); },
      ThrowsMessage<FormatError>(StrEq("private MLX quantized component set is incomplete")));
  const std::string short_child = canonical(replaced(good, "\"bytes\":48", "\"bytes\":49"));
  // The records still join without a gap but end at 48 + 0 = 48, one byte short of the declared
  // 49.
  EXPECT_THAT([&] { read(short_child); },
              ThrowsMessage<FormatError>(StrEq("private MLX source child size is inconsistent")));
  // A second child: its own label and payloads; the same tensor names as the first pass.
  const std::size_t start = good.find("\"children\":[") + 12;
  // Sorted keys put "compression" right after "children", so this finds the bracket that closes
  // the array. `start` lies 12 characters past the beginning of the opening text, just inside its
  // bracket, and the span between them is the one child object.
  const std::size_t end = good.find("],\"compression\"");
  std::string second = good.substr(start, end - start);
  // Moves payloads 1 to 5 to 11 to 15, for example 00000003 to 00000013. Each name occurs once in
  // the child, so replacing the first occurrence is enough.
  for (int i = 1; i <= 5; ++i) {
    second = replaced(second, "payloads/0000000" + std::to_string(i),
                      "payloads/0000001" + std::to_string(i));
  }
  // Inserts the child before the closing bracket of the array and writes the whole canonically.
  const auto two_children = [&](const std::string& child) {
    return canonical(good.substr(0, end) + "," + child + good.substr(end));
  };
  // Same sizes as the first child's payloads, since the copied records keep their payload_bytes.
  const std::vector<std::pair<std::string, std::size_t>> more = {{"payloads/00000011.zst", 10},
                                                                 {"payloads/00000012.zst", 5},
                                                                 {"payloads/00000013.zst", 4},
                                                                 {"payloads/00000014.zst", 4},
                                                                 {"payloads/00000015.zst", 3}};
  const std::string relabelled = replaced(second, "\"label\":\"q4\"", "\"label\":\"q4-again\"");
  // Tensor names may repeat between children; the repeat refused in the table above was within one
  // child.
  EXPECT_NO_THROW(read(two_children(relabelled), {}, more));
  // `second` still carries the label q4, so the label is all that clashes.
  EXPECT_THAT([&] { read(two_children(second), {}, more); },
              ThrowsMessage<FormatError>(StrEq("private MLX source child labels repeat")));
  // Each child within the limit, both together over it.
  const std::string small_base =
      replaced(two_children(relabelled), "\"bytes\":1000", "\"bytes\":90");
  // The base is cut to 90 bytes so that it passes the limit of 95 itself. The children are 48
  // bytes each, and their sum of 96 is one over.
  EXPECT_THAT([&] { read(small_base, {.max_output_bytes = 95}, more); },
              ThrowsMessage<FormatError>(StrEq("private MLX source total output exceeds policy")));
  // A sum equal to the limit passes, and the 90 bytes of the base are not counted in it.
  EXPECT_NO_THROW(read(small_base, {.max_output_bytes = 96}, more));
  // One payload claimed by both children.
  const std::string shared = replaced(relabelled, "payloads/00000015", "payloads/00000005");
  // The last extra member is left out because nothing names 00000015 any more. The archive then
  // has no undeclared member, and the double claim on 00000005 is what gets refused.
  EXPECT_THAT(
      [&] {
        read(two_children(shared), {}, {more.begin(), more.end() - 1});
      },
      ThrowsMessage<FormatError>(StrEq("private MLX source payload is referenced more than once")));
}

}  // namespace
}  // namespace vellox::private_mlx_source_reader
