/*
 * Builds small parent and child models on disk, encodes the child against the parent, and checks
 * the bundle from several sides. One helper reverses the encoding with only the bundle and the
 * parent folder, so the rebuilt files can be compared with the originals. The validation tests
 * start from a manifest that passes, change one thing, and sign it again where the change has to
 * get past the digests. The archive tests pack a real bundle into ZIP files with members added,
 * dropped or repeated. The fixture writes both models anew for every test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/compress.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::TempDir;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using vellox::testing::MlxModelOptions;
using vellox::testing::write_mlx_model;

// The encoder copies this contract into the manifest without opening the archive it describes, so
// no such file is needed for a build.
const Json PARENT_ARCHIVE =
    JsonObject{{"path", "parent.vellox"}, {"size", 1234}, {"sha256", std::string(64, 'e')}};

// Looks a payload up by its identifier, inflates it, and checks that the stream ended and that the
// raw bytes match the recorded digest. The checks don't stop the test, so the bytes are returned
// even after a mismatch and the caller's own comparison still runs.
base::Bytes payload_bytes(const std::filesystem::path& bundle, const Json& manifest,
                          const Json& identifier) {
  const Json& entry = manifest.at("payloads").at(identifier.as_string());
  const base::Bytes stored = base::testing::read_bytes(bundle / entry.at("path").as_string());
  const base::StreamDecode decoded = base::zlib_decompress(stored, 1 << 30);
  EXPECT_TRUE(decoded.ended);
  EXPECT_EQ(base::sha256_hex(decoded.output), entry.at("raw_sha256").as_string());
  return decoded.output;
}

// Rebuilds one child file from the bundle and the parent folder, as a restore would: the
// check that what the encoder wrote describes the child byte for byte.
base::Bytes rebuild(const std::filesystem::path& bundle, const Json& manifest, const Json& contract,
                    const std::filesystem::path& parent_root) {
  const std::string encoding = contract.at("encoding").as_string();
  if (encoding == "parent-file") {
    return base::testing::read_bytes(parent_root / contract.at("parent_path").as_string());
  }
  // Past this point the contract is a shard, which has to be put together from a header and
  // tensors.
  if (encoding == "raw-zlib") return payload_bytes(bundle, manifest, contract.at("payload"));
  // The parent's tensors are found by name through its directory, so it doesn't matter that the
  // two models split their shards differently.
  const detail::TensorDirectory parent(parent_root);
  detail::RecordReader reader;
  const unsigned child_bits =
      static_cast<unsigned>(*manifest.at("child").at("quantization").at("bits").to_int64());
  const unsigned parent_bits =
      static_cast<unsigned>(*manifest.at("parent").at("quantization").at("bits").to_int64());
  const std::uint64_t group_size =
      *manifest.at("child").at("quantization").at("group_size").to_uint64();
  base::Bytes file = payload_bytes(bundle, manifest, contract.at("header_payload"));
  // Finished tensors by name. Weights take their scale and bias from here, and the file is put
  // together from it at the end.
  std::map<std::string, base::Bytes> rebuilt;
  // Scales first: the weights need the child's own scales and biases.
  std::vector<const Json*> order;
  for (const Json& tensor : contract.at("tensors").as_array()) {
    if (tensor.at("encoding").as_string() != "affine-code-correction-zigzag-i8")
      order.push_back(&tensor);
  }
  for (const Json& tensor : contract.at("tensors").as_array()) {
    if (tensor.at("encoding").as_string() == "affine-code-correction-zigzag-i8")
      order.push_back(&tensor);
  }
  for (const Json* tensor : order) {
    const std::string name = tensor->at("name").as_string();
    const std::string kind = tensor->at("encoding").as_string();
    base::Bytes bytes;
    if (kind == "parent-tensor") {
      const detail::TensorRecord& record = *parent.find(tensor->at("parent_tensor").as_string());
      bytes = reader.read(record, 0, record.length);
    } else if (kind == "raw-zlib") {
      bytes = payload_bytes(bundle, manifest, tensor->at("payload"));
    } else if (kind == "affine-ratio-xor") {
      const detail::TensorRecord& record = *parent.find(tensor->at("parent_tensor").as_string());
      std::vector<float> values =
          detail::decode_float16(reader.read(record, 0, record.length), record.dtype);
      // XOR works on exact bits, so this must round just as the encoder did: multiply first, then
      // divide, both in float. From 8 to 4 bits, a parent scale of 0.5 gives 0.5 * 255 / 15 = 8.5.
      for (float& value : values) {
        value = (value * static_cast<float>((1u << parent_bits) - 1)) /
                static_cast<float>((1u << child_bits) - 1);
      }
      // The prediction is encoded in the child's type before the XOR, since the payload holds
      // differences between encoded bytes and not between floats.
      bytes = detail::encode_float16(values, tensor->at("dtype").as_string());
      const base::Bytes stream = payload_bytes(bundle, manifest, tensor->at("payload"));
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= stream[i];
    } else {
      const std::string parent_name = tensor->at("parent_tensor").as_string();
      // Seven is the length of ".weight". A parent tensor "a.weight" gives the prefix "a", and
      // from it "a.scales" and "a.biases".
      const std::string prefix = parent_name.substr(0, parent_name.size() - 7);
      const auto whole = [&](const std::string& n) {
        const detail::TensorRecord& record = *parent.find(n);
        return reader.read(record, 0, record.length);
      };
      const base::Bytes pw = whole(parent_name), ps = whole(prefix + ".scales"),
                        pb = whole(prefix + ".biases");
      // These are the child's own values, rebuilt in the first pass. If one were missing, at()
      // would throw rather than let the prediction run on wrong input.
      const base::Bytes& cs = rebuilt.at(tensor->at("scale_tensor").as_string());
      const base::Bytes& cb = rebuilt.at(tensor->at("bias_tensor").as_string());
      // The parent's types come from its records, while the child's scale and bias are taken to be
      // BF16. Passing the tensor's full row count as the batch covers all rows in one call.
      const std::vector<std::int16_t> predicted =
          predict_affine_codes({.parent_weight = pw,
                                .parent_scale = ps,
                                .parent_bias = pb,
                                .child_scale = cs,
                                .child_bias = cb,
                                .parent_bits = parent_bits,
                                .child_bits = child_bits,
                                .values_per_row = *tensor->at("values_per_row").to_uint64(),
                                .groups_per_row = *tensor->at("groups_per_row").to_uint64(),
                                .group_size = group_size,
                                .parent_scale_dtype = parent.find(prefix + ".scales")->dtype,
                                .parent_bias_dtype = parent.find(prefix + ".biases")->dtype,
                                .child_scale_dtype = "BF16",
                                .child_bias_dtype = "BF16",
                                .batch_rows = *tensor->at("rows").to_uint64()});
      const std::vector<std::int16_t> corrections =
          detail::decode_corrections(payload_bytes(bundle, manifest, tensor->at("payload")));
      std::vector<std::uint16_t> codes(predicted.size());
      for (std::size_t i = 0; i < codes.size(); ++i) {
        // Undoes the correction: a predicted code of 7 with a correction of -2 gives the child's
        // code 5. The sum is taken as int, so a negative correction works before the result is
        // narrowed.
        codes[i] = static_cast<std::uint16_t>(predicted[i] + corrections[i]);
      }
      // Packs the codes at the child's width, so at 4 bits two codes share a byte.
      bytes = detail::pack_codes(codes, child_bits);
    }
    // Checking each tensor by itself names the one that went wrong, which a comparison of whole
    // files can't do.
    EXPECT_EQ(base::sha256_hex(bytes), tensor->at("sha256").as_string()) << name;
    rebuilt[name] = std::move(bytes);
  }
  // Goes back to the contract's own order, which is the order of the bytes in the shard. The order
  // used for rebuilding put the weights last and would scramble the file.
  for (const Json& tensor : contract.at("tensors").as_array()) {
    const base::Bytes& bytes = rebuilt.at(tensor.at("name").as_string());
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  return file;
}

// Holds an 8-bit parent and a 4-bit child of the same shape. The child is split over two shards
// and the parent is in one, so tensors have to be matched across files. The bias offset makes the
// child's biases differ from the parent's, which sends them to raw storage.
class CrossQuantEncoding : public ::testing::Test {
 protected:
  void SetUp() override {
    write_mlx_model(dir / "Qwen-8bit",
                    {.bits = 8, .layers = 3, .rows = 24, .cols = 256, .shards = 1});
    write_mlx_model(
        dir / "Qwen-4bit",
        {.bits = 4, .layers = 3, .rows = 24, .cols = 256, .shards = 2, .bias_offset = 0.5f});
  }
  // Encodes the fixture's pair into the given folder, which must not exist yet. Without a progress
  // argument the callback is empty and the encoder skips it.
  Json build(const std::filesystem::path& bundle, Progress progress = {}) {
    return build_cross_quant_child(dir / "Qwen-4bit", dir / "Qwen-8bit", PARENT_ARCHIVE, bundle,
                                   {.child_label = "Qwen-4bit",
                                    .parent_label = "Qwen-8bit",
                                    .cancel = {},
                                    .progress = std::move(progress)});
  }
  // Each test has its own fixture object and so its own folder, which lets the tests reuse names
  // such as "bundle".
  TempDir dir;
};

TEST_F(CrossQuantEncoding, EncodesAChildThatRebuildsByteForByte) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const Json manifest = build(dir / "bundle", [&](std::uint64_t done, std::uint64_t total) {
    reports.emplace_back(done, total);
  });
  // Compares addresses: validation must hand back the very manifest it was given, not a copy.
  EXPECT_EQ(&validate_cross_quant_manifest(manifest), &manifest);
  EXPECT_EQ(
      detail::parse_json_strict(base::testing::read_file(dir / "bundle" / "MLX_CROSS_QUANT.json")),
      manifest);
  // Parsing alone would accept other spacing or key order, so the text itself is compared with the
  // canonical form.
  EXPECT_EQ(base::testing::read_file(dir / "bundle" / "MLX_CROSS_QUANT.json"),
            format::canonical_json(manifest));

  const Json& child = manifest.at("child");
  // Three layers with a weight, a scale, a bias and a norm each make 12 tensors, and the counts
  // below share them out as 6 + 3 + 3.
  EXPECT_EQ(child.at("tensors"), Json(12));
  EXPECT_EQ(child.at("predicted_tensors"), Json(6));    // three weights and their scales
  EXPECT_EQ(child.at("exact_reuse_tensors"), Json(3));  // the norms
  EXPECT_EQ(child.at("fallback_tensors"), Json(3));     // the biases, which differ
  EXPECT_EQ(manifest.at("parent").at("predicted_tensors"), Json(0));
  EXPECT_EQ(manifest.at("parent").at("archive"), PARENT_ARCHIVE);
  std::map<std::string, std::string> encodings;
  for (const Json& file : child.at("files").as_array()) {
    encodings[file.at("path").as_string()] = file.at("encoding").as_string();
    const base::Bytes original =
        base::testing::read_bytes(dir / "Qwen-4bit" / file.at("path").as_string());
    // The real proof of the encoding: every file of the child, shard or not, must come back with
    // the bytes it has on disk.
    EXPECT_EQ(rebuild(dir / "bundle", manifest, file, dir / "Qwen-8bit"), original)
        << file.at("path").as_string();
  }
  EXPECT_EQ(encodings["README.md"], "parent-file");
  EXPECT_EQ(encodings["tokenizer.json"], "parent-file");
  EXPECT_EQ(encodings["config.json"], "raw-zlib");
  // The index names the shard of each tensor, so two shards in the child and one in the parent
  // make the files differ.
  EXPECT_EQ(encodings["model.safetensors.index.json"], "raw-zlib");
  EXPECT_EQ(encodings["model-00001-of-00002.safetensors"], "safetensors-cross-quant");

  ASSERT_FALSE(reports.empty());
  // Reports must start at zero, never go back, and end exactly at the total, which is the child's
  // logical size.
  EXPECT_EQ(reports.front().first, 0u);
  const std::uint64_t total = reports.back().second;
  EXPECT_EQ(reports.back().first, total);
  EXPECT_EQ(total, *child.at("source").at("logical_bytes").to_uint64());
  for (std::size_t i = 1; i < reports.size(); ++i)
    EXPECT_GE(reports[i].first, reports[i - 1].first);

  // Every payload of the table is a file under payloads/, and nothing else is.
  std::vector<std::string> stored = base::testing::names_in(dir / "bundle" / "payloads");
  EXPECT_EQ(stored.size(), manifest.at("payloads").as_object().size());
  // The first two places are fixed, manifest and then parent archive. Only the payloads after them
  // are sorted, so the check starts at the third entry.
  const std::vector<std::string> entries = expected_archive_entries(manifest);
  EXPECT_EQ(entries[0], "MLX_CROSS_QUANT.json");
  EXPECT_EQ(entries[1], "parent.vellox");
  EXPECT_TRUE(std::is_sorted(entries.begin() + 2, entries.end()));
}

TEST_F(CrossQuantEncoding, StoresIdenticalFilesOfDifferentPurposeOnce) {
  // Two child files with the same bytes and no parent twin: one payload under two purposes.
  base::testing::write_file(dir / "Qwen-4bit" / "notes-a.txt", "same");
  base::testing::write_file(dir / "Qwen-4bit" / "notes-b.txt", "same");
  const Json manifest = build(dir / "bundle");
  // A set of identifiers, so two files that share one payload leave a single element.
  std::set<std::string> payloads;
  for (const Json& file : manifest.at("child").at("files").as_array()) {
    if (file.at("path").as_string().starts_with("notes-"))
      payloads.insert(file.at("payload").as_string());
  }
  EXPECT_EQ(payloads.size(), 1u);
  // Files are encoded in path order, so notes-a.txt writes the payload first. The table keeps that
  // first purpose when notes-b.txt arrives with the same bytes.
  EXPECT_EQ(manifest.at("payloads").at(*payloads.begin()).at("purpose").as_string(),
            "raw-file:notes-a.txt");
}

TEST_F(CrossQuantEncoding, RefusesPairsThatCannotBeEncoded) {
  // One refused pair: the options of a child that doesn't fit the 8-bit parent, and the exact
  // message expected.
  struct Case {
    const char* name;
    MlxModelOptions child;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"same bits",
            {.bits = 8, .layers = 3, .rows = 24, .cols = 256, .shards = 1},
            "MLX child must use fewer bits than its parent"},
           {"group size",
            {.bits = 4, .group_size = 32, .layers = 3, .rows = 24, .cols = 256, .shards = 1},
            "MLX family group sizes do not match"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir other;
    write_mlx_model(other / "child", c.child);
    EXPECT_THAT(
        [&] {
          build_cross_quant_child(
              other / "child", dir / "Qwen-8bit", PARENT_ARCHIVE, other / "bundle",
              {.child_label = "c", .parent_label = "p", .cancel = {}, .progress = {}});
        },
        ThrowsMessage<errors::VelloxError>(StrEq(c.message)));
    // The pair is refused before the bundle folder is made, so nothing may be left behind.
    EXPECT_FALSE(std::filesystem::exists(other / "bundle"));
  }
  build(dir / "bundle");
  // The first build made the folder, so the second fails while creating it instead of writing into
  // a finished bundle.
  EXPECT_THROW(build(dir / "bundle"), std::system_error);  // the bundle folder exists
  // A type of its own shows that the callback's exception reaches the caller unchanged, not
  // wrapped in one of the library's errors.
  struct Stop {};
  EXPECT_THROW(
      build_cross_quant_child(dir / "Qwen-4bit", dir / "Qwen-8bit", PARENT_ARCHIVE, dir / "stopped",
                              {.child_label = "c",
                               .parent_label = "p",
                               .cancel = [] { throw Stop{}; },
                               .progress = {}}),
      Stop);
  // The folder itself may remain after a cancelled build. What counts is that it has no manifest,
  // which would make it look finished.
  EXPECT_FALSE(std::filesystem::exists(dir / "stopped" / "MLX_CROSS_QUANT.json"));
}

// Signs an edited manifest again, so that its edit reaches the structural checks.
Json resigned(Json manifest) {
  // Both old digests are removed before either is computed, and the recipe digest goes in before
  // the contract digest, as in the encoder. Another order could give digests that validation
  // rejects.
  manifest.as_object().erase("recipe_sha256");
  manifest.as_object().erase("contract_sha256");
  manifest["recipe_sha256"] = detail::recipe_sha256(manifest);
  manifest["contract_sha256"] = detail::contract_sha256(manifest);
  return manifest;
}

// Returns a reference into the manifest, so edits made through it change the manifest itself. It
// throws if there is no shard, so a changed fixture can't turn a case into an edit of nothing.
Json& first_shard(Json& manifest) {
  for (Json& file : manifest["child"]["files"].as_array()) {
    if (file.at("encoding").as_string() == "safetensors-cross-quant") return file;
  }
  throw std::logic_error("no shard");
}

// Finds the first predicted weight of the first shard, again as a reference for editing. It looks
// in that shard alone, so the fixture must place a weight there.
Json& weight_of(Json& manifest) {
  for (Json& tensor : first_shard(manifest)["tensors"].as_array()) {
    if (tensor.at("encoding").as_string() == "affine-code-correction-zigzag-i8") return tensor;
  }
  throw std::logic_error("no weight");
}

// Each case breaks one rule in a copy of a good manifest and expects the message of that rule, so
// a refusal for another reason fails the test.
TEST_F(CrossQuantEncoding, ValidationRefusesEveryMalformedPart) {
  const Json valid = build(dir / "bundle");
  using Edit = std::function<void(Json&)>;
  // With resign set, the digests are computed again after the edit, so the refusal has to come
  // from the structural check. Without it they are left stale, for refusals on format or version
  // and for the digest check itself.
  struct Case {
    const char* name;
    Edit edit;
    bool resign;
    const char* message;
  };
  // A copy of the key, which the edits below capture by reference. It therefore has to outlive the
  // table of cases.
  const std::string first_payload(valid.at("payloads").as_object().begin()->key);
  for (const Case& c : std::vector<Case>{
           {"benchmark", [](Json& m) { m["format"] = std::string(BENCHMARK_FORMAT); }, false,
            "benchmark MLX cross-quant archives are not product archives"},
           {"version", [](Json& m) { m["version"] = 1; }, false,
            "unsupported MLX cross-quant format or version"},
           {"edited", [](Json& m) { m["child"]["label"] = "other"; }, false,
            "MLX cross-quant contract fails SHA-256 verification"},
           {"labels", [](Json& m) { m["child"]["label"] = "Qwen-8bit"; }, true,
            "MLX cross-quant member labels must be unique"},
           {"slash name", [](Json& m) { m["parent"]["directory_name"] = "a/b"; }, true,
            "MLX cross-quant member is malformed"},
           {"dot name", [](Json& m) { m["parent"]["directory_name"] = "."; }, true,
            "MLX cross-quant member is malformed"},
           {"setgid folder",
            [](Json& m) {
              // The leading 2 in 02755 is the setgid bit, which lies outside the ordinary 0777
              // permissions.
              m["child"]["source"]["directories"] =
                  JsonArray{JsonObject{{"path", "x"}, {"mode", 02755}}};
            },
            true, "MLX cross-quant member is malformed"},
           {"archive size", [](Json& m) { m["parent"]["archive"]["size"] = 0; }, true,
            "MLX cross-quant parent archive contract is malformed"},
           {"payload path",
            [&](Json& m) {
              // The identifier in the path is still right and only the ending is changed, so the
              // full path has to be checked.
              m["payloads"][first_payload]["path"] = "payloads/" + first_payload + ".gz";
            },
            true, "MLX cross-quant payload contract is malformed"},
           {"payload total",
            [&](Json& m) {
              for (base::JsonMemberRef entry : m["payloads"].as_object()) {
                // Sets every payload's raw size to 2^43 bytes, which is 8 TiB.
                entry.value["raw_size"] = std::uint64_t{1} << 43;
              }
            },
            true, "MLX cross-quant payloads exceed the safety limit"},
           {"no files", [](Json& m) { m["child"]["files"] = JsonArray{}; }, true,
            "MLX cross-quant child file contracts are malformed"},
           {"repeated file",
            [](Json& m) {
              m["child"]["files"].as_array().push_back(m["child"]["files"].at(std::size_t{0}));
            },
            true, "MLX cross-quant child repeats a file"},
           {"setuid file", [](Json& m) { m["child"]["files"].at(std::size_t{0})["mode"] = 04755; },
            true, "MLX cross-quant child file metadata is invalid"},
           {"unknown payload",
            [](Json& m) { first_shard(m)["header_payload"] = std::string(64, '0'); }, true,
            "MLX cross-quant header payload is unknown"},
           {"no tensors", [](Json& m) { first_shard(m)["tensors"] = JsonArray{}; }, true,
            "MLX cross-quant Safetensors contract is empty"},
           {"number tensor",
            [](Json& m) { first_shard(m)["tensors"].as_array().push_back(Json(1)); }, true,
            "MLX cross-quant tensor contract is malformed"},
           {"repeated tensor",
            [](Json& m) {
              Json& tensors = first_shard(m)["tensors"];
              tensors.as_array().push_back(tensors.at(std::size_t{0}));
            },
            true, "MLX cross-quant tensor names are invalid"},
           {"encoding", [](Json& m) { weight_of(m)["encoding"] = "xor"; }, true,
            "MLX cross-quant tensor encoding is unsupported"},
           {"long rows",
            [](Json& m) {
              Json& tensor = weight_of(m);
              // One row of MAX_ROW_BYTES + 1 bytes with the same total size keeps rows times
              // row_bytes equal to size, so the row limit is what the edit breaks.
              tensor["rows"] = 1;
              tensor["row_bytes"] = MAX_ROW_BYTES + 1;
              tensor["size"] = MAX_ROW_BYTES + 1;
            },
            true, "MLX cross-quant tensor contract is malformed"},
           {"scale elsewhere", [](Json& m) { weight_of(m)["scale_tensor"] = "elsewhere.scales"; },
            true, "MLX cross-quant weight dependencies are malformed"},
           {"groups", [](Json& m) { weight_of(m)["groups_per_row"] = 3; }, true,
            "MLX cross-quant weight dependencies are malformed"},
           {"row length",
            [](Json& m) {
              // 128 values in 2 groups agree with each other at 64 a group, and the size still
              // equals rows times row_bytes. The row's bytes give it away: 256 values at 4 bits
              // take 128 bytes, and 128 values would take only 64.
              Json& tensor = weight_of(m);
              const std::uint64_t rows = *tensor.at("rows").to_uint64();
              tensor["values_per_row"] = 128;
              tensor["groups_per_row"] = 2;
              tensor["size"] = rows * *tensor.at("row_bytes").to_uint64();
            },
            true, "MLX cross-quant weight dependencies are malformed"},
       }) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy, so no edit carries over into the next.
    Json manifest = valid;
    c.edit(manifest);
    if (c.resign) manifest = resigned(std::move(manifest));
    EXPECT_THAT([&] { validate_cross_quant_manifest(manifest); },
                ThrowsMessage<errors::VelloxError>(StrEq(c.message)));
  }
  Json unsafe = valid;
  // The path climbs out of the folder. Signing again gets it past the digests, and the narrower
  // exception type is checked along with the message.
  unsafe["child"]["files"].at(std::size_t{0})["path"] = "../x";
  EXPECT_THAT([&] { validate_cross_quant_manifest(resigned(unsafe)); },
              ThrowsMessage<errors::UnsafePathError>(StrEq("unsafe archive path: '../x'")));
  Json size_only = valid;  // outside the recipe: a re-signed contract passes both digests
  size_only["parent"]["archive"]["size"] = 99;
  // Only the contract digest is renewed. The old recipe digest must still hold with the size
  // changed from 1234 to 99, which shows that this field isn't part of the recipe.
  size_only["contract_sha256"] = detail::contract_sha256(size_only);
  EXPECT_NO_THROW(validate_cross_quant_manifest(size_only));
  Json recipe = valid;
  recipe["recipe_sha256"] = std::string(64, '0');
  // Signing the contract again lets the wrong recipe digest through the first check, so the error
  // has to come from the recipe's own check.
  recipe["contract_sha256"] = detail::contract_sha256(recipe);
  EXPECT_THAT([&] { validate_cross_quant_manifest(recipe); },
              ThrowsMessage<errors::IntegrityError>(
                  StrEq("MLX cross-quant recipe fails SHA-256 verification")));
  // A manifest that isn't an object must end in a format error, not in a failed member lookup.
  EXPECT_THROW(validate_cross_quant_manifest(Json(JsonArray{})), errors::FormatError);
}

TEST_F(CrossQuantEncoding, ArchiveReadRequiresExactlyTheDeclaredStoredMembers) {
  const Json manifest = build(dir / "bundle");
  // Packs the same bundle each time. The flags add a member that the manifest doesn't declare,
  // leave out the first payload, or write the manifest twice.
  const auto archive = [&](const std::filesystem::path& path, bool extra, bool drop_payload,
                           bool duplicate) {
    base::ZipWriter writer(path, {.force_zip64 = true});
    // Sixteen bytes do here, although the contract declares 1234, because this test is about which
    // members the archive holds.
    writer.add(format::zip_info("parent.vellox"), base::Bytes(16, 1));
    const std::string text = format::canonical_json(manifest);
    writer.add(format::zip_info(std::string(MANIFEST_NAME), 0644), base::as_bytes(text));
    if (duplicate)
      writer.add(format::zip_info(std::string(MANIFEST_NAME), 0644), base::as_bytes(text));
    const std::vector<std::string> names = expected_archive_entries(manifest);
    // Entries 0 and 1 are the manifest and the parent archive, both added above, so the payloads
    // start at index 2.
    for (std::size_t i = 2; i < names.size(); ++i) {
      if (drop_payload && i == 2) continue;
      writer.add(format::zip_info(names[i]), base::testing::read_bytes(dir / "bundle" / names[i]));
    }
    if (extra) writer.add(format::zip_info("extra"), base::Bytes{1});
    writer.finish();
  };
  archive(dir / "good.mlxcrossquant.vellox", false, false, false);
  // The control case: the manifest read back must equal the one that was built. Without it, the
  // refusals below could come from a fault in the packing helper.
  EXPECT_EQ(read_archive_manifest(base::ZipReader(dir / "good.mlxcrossquant.vellox")), manifest);
  archive(dir / "extra.zip", true, false, false);
  EXPECT_THAT([&] { read_archive_manifest(base::ZipReader(dir / "extra.zip")); },
              ThrowsMessage<errors::FormatError>(
                  StrEq("MLX cross-quant archive contains undeclared entries")));
  archive(dir / "missing.zip", false, true, false);
  // A missing payload gives the same message as an extra member: the names present must equal the
  // names declared, whichever side has more.
  EXPECT_THAT([&] { read_archive_manifest(base::ZipReader(dir / "missing.zip")); },
              ThrowsMessage<errors::FormatError>(
                  StrEq("MLX cross-quant archive contains undeclared entries")));
  archive(dir / "twice.zip", false, false, true);
  // Repeated names need a check of their own, since comparing sets of names would hide the second
  // copy.
  EXPECT_THAT([&] { read_archive_manifest(base::ZipReader(dir / "twice.zip")); },
              ThrowsMessage<errors::FormatError>(
                  StrEq("MLX cross-quant archive contains duplicate entries")));
  {
    base::ZipWriter writer(dir / "bad.zip");
    // Many JSON parsers quietly keep one of two equal keys. Here the repeat is an error that names
    // the key, and it is reported although the declared members are absent too.
    writer.add(format::zip_info(std::string(MANIFEST_NAME)), base::as_bytes("{\"a\":1,\"a\":2}"));
    writer.finish();
  }
  EXPECT_THAT([&] { read_archive_manifest(base::ZipReader(dir / "bad.zip")); },
              ThrowsMessage<errors::FormatError>(StrEq("MLX cross-quant JSON repeats key 'a'")));
  {
    base::ZipWriter writer(dir / "empty.zip");
    // An entry of zero bytes is refused for its size, with another message than the one for text
    // that can't be parsed.
    writer.add(format::zip_info(std::string(MANIFEST_NAME)), base::Bytes{});
    writer.finish();
  }
  EXPECT_THAT(
      [&] { read_archive_manifest(base::ZipReader(dir / "empty.zip")); },
      ThrowsMessage<errors::FormatError>(StrEq("MLX cross-quant manifest entry violates limits")));
  {
    base::ZipWriter writer(dir / "none.zip");
    // The three bytes EF BB BF are the UTF-8 byte order mark. The braces after it would be valid
    // JSON, so the mark alone spoils the parse. The manifest comes second in this archive, which
    // shows that it is found by name and not by position.
    writer.add(format::zip_info("x"), base::as_bytes("\xEF\xBB\xBF{}"));
    writer.add(format::zip_info(std::string(MANIFEST_NAME)), base::as_bytes("\xEF\xBB\xBF{}"));
    writer.finish();
  }
  EXPECT_THAT([&] { read_archive_manifest(base::ZipReader(dir / "none.zip")); },
              ThrowsMessage<errors::FormatError>(StrEq("MLX cross-quant manifest is invalid")));
}

}  // namespace
}  // namespace vellox::mlx_cross_quant
