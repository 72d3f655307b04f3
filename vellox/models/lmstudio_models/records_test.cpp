/*
 * Pins the observable behaviour of the record helpers: exact error messages, digests, key order
 * and name folding. The JSON tests write files into a temporary folder and read them back through
 * read_json, so size limits and parse failures are met on real files. The record tests build a
 * bundle in memory and compare serialized output, which makes member order count. The name test is
 * one table of inputs and expected results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/lmstudio_models/internal.hpp"

namespace vellox::lmstudio_models {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::TempDir;
using base::testing::write_file;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Each case overwrites the same config.json, so the expected messages share one file name and
// SCOPED_TRACE tells which case failed.
TEST(ModelJson, RefusesOversizedUnreadableAndNonObjectFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", "MLX JSON violates size limits: config.json"},
           {"byte-order mark", "\xEF\xBB\xBF{}", "MLX JSON is unreadable: config.json"},
           {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", "MLX JSON is unreadable: config.json"},
           {"trailing text", "{} x", "MLX JSON is unreadable: config.json"},
           {"array", "[1, 2]", "MLX JSON must contain an object: config.json"},
           {"text", "\"x\"", "MLX JSON must contain an object: config.json"},
           {"nested repeat", "{\"quantization\": {\"bits\": 4, \"bits\": 8}}",
            "MLX JSON repeats key 'bits'"},
           {"escaped repeat", "{\"a\": 1, \"\\u0061\": 2}", "MLX JSON repeats key 'a'"},
       }) {
    SCOPED_TRACE(c.name);
    write_file(dir / "config.json", c.content);
    EXPECT_THAT([&] { detail::read_json(dir / "config.json"); },
                ThrowsMessage<errors::FormatError>(StrEq(c.message)));
  }
  // A missing file must come out as unreadable, not as a size problem or a plain system error; the
  // folder below is held to the same message.
  EXPECT_THAT([&] { detail::read_json(dir / "missing.json"); },
              ThrowsMessage<errors::FormatError>(StrEq("MLX JSON is unreadable: missing.json")));
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_THAT([&] { detail::read_json(dir / "folder.json"); },
              ThrowsMessage<errors::FormatError>(StrEq("MLX JSON is unreadable: folder.json")));
}

TEST(ModelJson, ReadsUpToTheManifestLimitExactly) {
  TempDir dir;
  // The two braces and 67108864 - 2 spaces make exactly 64 MiB, and since spaces are valid JSON
  // the result is an empty object.
  std::string text = "{" + std::string(67108864 - 2, ' ') + "}";
  write_file(dir / "big.json", text);
  EXPECT_TRUE(detail::read_json(dir / "big.json").as_object().empty());
  // One more space brings the text to 67108865 bytes. It is still valid JSON, so only the size can
  // be the reason for the refusal.
  text.insert(1, " ");
  write_file(dir / "big.json", text);
  EXPECT_THAT([&] { detail::read_json(dir / "big.json"); },
              ThrowsMessage<errors::FormatError>(StrEq("MLX JSON violates size limits: big.json")));
}

TEST(ModelJson, KeepsIntegersApartFromFloatsInTheCanonicalDigest) {
  TempDir dir;
  // The first two spellings are the same floating-point value and must hash alike; the third is an
  // integer and must not.
  write_file(dir / "a.json", "{\"v\": 1e5}");
  write_file(dir / "b.json", "{\"v\": 100000.0}");
  write_file(dir / "c.json", "{\"v\": 100000}");
  const std::string a = detail::canonical_sha256(detail::read_json(dir / "a.json"));
  EXPECT_EQ(a, detail::canonical_sha256(detail::read_json(dir / "b.json")));
  EXPECT_NE(a, detail::canonical_sha256(detail::read_json(dir / "c.json")));
  // Hashed bytes: {"a":[true,null],"b":1} and a line feed, whatever the key order.
  EXPECT_EQ(detail::canonical_sha256(JsonObject{{"b", 1}, {"a", JsonArray{true, nullptr}}}),
            "b7c64ebef4296c41c0c46ab5e7a71a88ab124b5fdb82613abc75327ce6195ec6");
  // The empty object pins the shortest canonical text, so a change to the canonical form shows
  // here too.
  EXPECT_EQ(detail::canonical_sha256(Json::object()),
            "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356");
}

TEST(ModelRecords, AllocatedBytesAndNormalizedQuantization) {
  base::FileStatus status;
  status.size = 100;
  // 8 blocks of 512 bytes are 4096, more than the 100 bytes of content.
  status.allocated_blocks = 8;
  EXPECT_EQ(detail::allocated_bytes(status), 4096u);
  // Without blocks the result falls back to the size.
  status.allocated_blocks = 0;
  EXPECT_EQ(detail::allocated_bytes(status), 100u);

  EXPECT_FALSE(detail::normalized_quantization(std::nullopt).has_value());
  // Dereferences the result directly, which is fine only because a present value always gives a
  // present result.
  const auto normalized = [](const Json& value) {
    return base::write_json(*detail::normalized_quantization(value));
  };
  EXPECT_EQ(normalized(Json::object()),
            R"({"bits":null,"group_size":null,"mode":null,"overrides":0})");
  // The text "4" and the number 3 are of the wrong kind for their keys and turn into null, while
  // 64 survives.
  EXPECT_EQ(normalized(JsonObject{{"bits", "4"}, {"group_size", 64}, {"mode", 3}}),
            R"({"bits":null,"group_size":64,"mode":null,"overrides":0})");
  // The two overrides are the layer entry and the empty lm_head object; the array under "note" is
  // not an object and does not count.
  EXPECT_EQ(normalized(JsonObject{{"bits", 4},
                                  {"group_size", 64},
                                  {"mode", "affine"},
                                  {"model.layers.0", JsonObject{{"bits", 8}}},
                                  {"lm_head", Json::object()},
                                  {"note", JsonArray{}}}),
            R"({"bits":4,"group_size":64,"mode":"affine","overrides":2})");
}

TEST(ModelRecords, PublicDocumentHasTheFieldsInOrderAndTheNormalizedQuantization) {
  ModelBundle bundle;
  bundle.format = "mlx";
  // The octal mode 0644 is 6*64 + 4*8 + 4, which the document prints as 420.
  bundle.files = {{"/m/a/config.json", "config.json", "configuration", 10, 4096, 0644}};
  bundle.quantization = Json(JsonObject{{"bits", 4}, {"x", Json::object()}});
  const Json document = bundle.public_document();
  // Keys are gathered in document order and ElementsAre compares position by position, so a field
  // that is moved, added or dropped fails the test.
  std::vector<std::string> keys;
  for (const base::JsonMember& member : document.as_object()) keys.emplace_back(member.key);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("format", "id", "publisher", "repository", "name", "root",
                                     "files", "required_files", "weight_files", "complete",
                                     "compatibility", "exclusion_reason", "logical_bytes",
                                     "physical_bytes", "reclaimable_estimate_bytes", "architecture",
                                     "base_identity", "structural_sha256", "tensor_schema_sha256",
                                     "tokenizer_sha256", "quantization", "tensors", "shards"));
  EXPECT_EQ(base::write_json(document.at("files")),
            R"([{"path":"/m/a/config.json","relative_path":"config.json","role":"configuration",)"
            R"("bytes":10,"allocated_bytes":4096,"mode":420}])");
  EXPECT_EQ(base::write_json(document.at("quantization")),
            R"({"bits":4,"group_size":null,"mode":null,"overrides":1})");
  EXPECT_TRUE(bundle.quantization->find("x") != nullptr);  // the record keeps its settings
  // Without settings the key must remain in the document with a null value.
  bundle.quantization.reset();
  EXPECT_TRUE(bundle.public_document().at("quantization").is_null());
}

// The float 4.0 is refused although it equals 4, and true is not taken for 1; zero and -4 fail for
// not being positive.
TEST(ModelRecords, BundleBitsTakesOnlyPositiveIntegers) {
  ModelBundle bundle;
  EXPECT_FALSE(bundle_bits(bundle).has_value());
  bundle.quantization = Json(JsonObject{{"bits", 4}});
  EXPECT_EQ(bundle_bits(bundle), 4);
  for (const Json& bits : {Json(true), Json("4"), Json(4.0), Json(0), Json(-4)}) {
    bundle.quantization = Json(JsonObject{{"bits", bits}});
    EXPECT_FALSE(bundle_bits(bundle).has_value()) << base::write_json(bits);
  }
}

// "tiny-2.q4" keeps its "-2" because a single suffix is removed, yet "Chat-2" loses it, since a
// separator and a number are suffix enough. "x-4bit-" has no suffix, as the text goes on after
// "bit", and loses just the trailing separator.
TEST(ModelNames, DropTheQuantizationSuffixAndFoldCase) {
  // The sharp s literal is split in two because the "e" after it would otherwise be read as part
  // of the hexadecimal escape.
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Model-8B-MLX-4bit", "model-8b"},
           {"Model-7B-Instruct-MLX-8BIT", "model-7b-instruct"},
           {"tiny-2.q4", "tiny-2"},
           {"name-mlx-q4", "name"},
           {"model-4-bit", "model"},
           {"foo_8_bit", "foo"},
           {"Chat-2", "chat"},
           {"m-17bit", "m-17bit"},
           {"m-0bit", "m-0bit"},
           {"4bit", "4bit"},
           {"x-4bit-", "x-4bit"},
           {"-4bit", "-4bit"},
           {"Stra\xC3\x9F"
            "e-4bit",
            "strasse"},
           {"m-04bit", "m-04bit"},
           {"m-4bits", "m-4bits"},
           {"x4bit", "x4bit"},
           {"a.mlx-6bit", "a"},
           {"a-MLX-16bit", "a"},
           {"a_mlx_q4_bit", "a"},
           {"a.16", "a"},
           {"a-3", "a"},
           {"a-4bit\n", "a\n"},
       }) {
    EXPECT_EQ(normalized_model_name(name), expected) << name;
  }
}

}  // namespace
}  // namespace vellox::lmstudio_models
