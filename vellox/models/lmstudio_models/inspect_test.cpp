/*
 * Checks how a model folder on disk becomes a bundle record, working from the lowest helpers up to
 * the whole inspection. The first tests build small trees and look at the walk's file list, roles
 * and limits. The next ones feed JSON and tensor descriptors to the schema helpers, then pass the
 * walk's files to the weight resolver with and without a shard index. The fixture-based tests
 * write a complete model, damage or move it, and compare the resulting records. Files are created
 * before each walk or inspection, and a changed folder has to be walked again because a result
 * describes the folder as it was at that time.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/lmstudio_models/internal.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::lmstudio_models {
namespace {

using base::Json;
using base::JsonObject;
using base::testing::make_symlink;
using base::testing::TempDir;

// Creates the parent folders first, so a test can name a nested path directly. The inner call must
// stay qualified, since an unqualified one would find this function again and recurse.
void write_file(const std::filesystem::path& path, const auto& content) {
  std::filesystem::create_directories(path.parent_path());
  base::testing::write_file(path, content);
}
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using vellox::testing::MlxModelOptions;
using vellox::testing::StTensor;
using vellox::testing::write_mlx_model;

// Keeps the order of the walk, so the ElementsAre checks also test the sorting.
std::vector<std::string> relative_paths(const std::vector<ModelFile>& files) {
  std::vector<std::string> out;
  for (const ModelFile& file : files) out.push_back(file.relative_path);
  return out;
}

// Gives the bytes of a SafeTensors file with one small tensor per name. Shape {2} in F16 needs 2 x
// 2 = 4 payload bytes, which is why the data has length 4; a change to one needs the other changed
// too.
base::Bytes shard(const std::vector<std::string>& names) {
  std::vector<StTensor> tensors;
  for (const std::string& name : names) tensors.push_back({name, "F16", {2}, base::Bytes(4, 1)});
  return vellox::testing::safetensors_bytes(tensors);
}

TEST(ModelWalk, GivesRolesByNameAlone) {
  // The pairs fix the order and strictness of the rules. "config.json" must match in exact case,
  // while the weight ending and the word "tokenizer" match in either case. The weight ending is
  // tested before the tokenizer word, so "tokenizer.safetensors" is a weight. A bare
  // ".safetensors" has nothing before the ending and stays auxiliary.
  for (const auto& [name, role] : std::vector<std::pair<std::string, std::string>>{
           {"config.json", "configuration"},
           {"Config.json", "auxiliary"},
           {"model.safetensors.index.json", "weight-index"},
           {"MODEL.SAFETENSORS", "weight"},
           {"tokenizer.safetensors", "weight"},
           {"Tokenizer.JSON", "tokenizer"},
           {"my_tokenizer_notes.txt", "tokenizer"},
           {"merges.txt", "tokenizer"},
           {".safetensors", "auxiliary"},
           {"model.safetensors.", "auxiliary"},
           {"README.md", "auxiliary"},
       }) {
    EXPECT_EQ(detail::file_role(name), role) << name;
  }
}

TEST(ModelWalk, ListsRegularFilesAndReportsTheLastUnsafeEntry) {
  TempDir dir;
  write_file(dir / "B.json", "b");
  write_file(dir / "a.json", "a");
  write_file(dir / "a" / "b", "ab");
  write_file(dir / "sub" / "config.json", "{}");
  // The set-user-id bit is included to show that the recorded mode covers the mask 07777 and not
  // just the 0777 permissions.
  ASSERT_EQ(::chmod((dir / "a.json").c_str(), 04755), 0);
  // Two names of one file: the first met in walk order (the root's) carries the allocation.
  write_file(dir / "b.safetensors", std::string(10000, 'x'));
  ASSERT_EQ(::link((dir / "b.safetensors").c_str(), (dir / "a" / "x.safetensors").c_str()), 0);

  detail::WalkResult walk = detail::walk_model_files(dir.path());
  // The order is that of the whole path string, not of its components: "a.json" comes before "a/b"
  // because '.' (0x2E) is below '/' (0x2F), and "B.json" is first because capitals sort before
  // small letters.
  EXPECT_THAT(relative_paths(walk.files), ElementsAre("B.json", "a.json", "a/b", "a/x.safetensors",
                                                      "b.safetensors", "sub/config.json"));
  EXPECT_FALSE(walk.unsafe_reason.has_value());
  EXPECT_EQ(walk.files[1].mode, 04755u);
  // Index 3 is the second name of the linked file, so it adds no allocation, although it sorts
  // before the first name at index 4. Its logical size is still the full 10000 bytes, so summing
  // allocated sizes counts the disk blocks once.
  EXPECT_EQ(walk.files[3].allocated_bytes, 0u);
  EXPECT_GT(walk.files[4].allocated_bytes, 0u);
  EXPECT_EQ(walk.files[3].bytes, 10000u);
  EXPECT_EQ(walk.files[5].role, "configuration");
  EXPECT_EQ(walk.files[5].path, (dir / "sub" / "config.json").string());

  // A link in the root and a pipe in a sub-folder: the sub-folder comes later.
  make_symlink(dir / "a", dir / "linked");
  ASSERT_EQ(::mkfifo((dir / "sub" / "pipe").c_str(), 0600), 0);
  walk = detail::walk_model_files(dir.path());
  EXPECT_EQ(walk.unsafe_reason, "model directory contains an unsupported file type");
  EXPECT_EQ(walk.files.size(), 6u);  // neither gets a record, the link is not entered
  // The kinds now change places: the pipe is in the root and the link in the sub-folder. The
  // reason changes with them, which shows that the later position decides and not the kind of
  // entry.
  std::filesystem::remove(dir / "sub" / "pipe");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  make_symlink(dir / "B.json", dir / "sub" / "dangling");
  EXPECT_EQ(detail::walk_model_files(dir.path()).unsafe_reason,
            "model directory contains a symbolic link");
}

TEST(ModelWalk, StopsAtTheFileLimitAndCallsCancel) {
  TempDir dir;
  // Hard links are quick to make; a file system caps the names of one file, so two are used.
  for (std::uint64_t i = 0; i < MAX_MODEL_FILES; ++i) {
    // The first two rounds create the real files "0" and "1"; later rounds link even numbers to
    // "0" and odd ones to "1". With a limit of 100000 each file ends up with 50000 names.
    const std::filesystem::path source = dir / std::to_string(i % 2);
    if (i < 2) {
      write_file(source, "");
    } else {
      ASSERT_EQ(::link(source.c_str(), (dir / std::to_string(i)).c_str()), 0);
    }
  }
  // The limit is inclusive: exactly MAX_MODEL_FILES entries pass, and one more makes the walk
  // throw instead of returning a shortened list.
  EXPECT_EQ(detail::walk_model_files(dir.path()).files.size(), MAX_MODEL_FILES);
  write_file(dir / "one-more", "");
  EXPECT_THAT([&] { detail::walk_model_files(dir.path()); },
              ThrowsMessage<errors::VelloxError>(StrEq("MLX model contains too many files")));
  // A local type unrelated to the library's errors shows that the callback's exception passes
  // through unchanged. The folder is still one file over the limit, so seeing Stop also shows that
  // the callback runs before that limit is reported.
  struct Stop {};
  EXPECT_THROW(detail::walk_model_files(dir.path(), [] { throw Stop{}; }), Stop);
}

TEST(ModelWalk, BothWalksStopAtTheirFolderLimit) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a" / "b" / "c");
  // The root counts as a folder too: root, "a", "b" and "c" make 4, so a limit of 4 passes and 3
  // throws. The candidate search below counts in the same way.
  EXPECT_NO_THROW(detail::walk_model_files(dir.path(), {}, 4));
  EXPECT_THAT([&] { detail::walk_model_files(dir.path(), {}, 3); },
              ThrowsMessage<errors::VelloxError>(StrEq("MLX model contains too many folders")));
  EXPECT_TRUE(detail::candidate_model_directories(dir.path(), 4).empty());
  EXPECT_THAT(
      [&] { detail::candidate_model_directories(dir.path(), 3); },
      ThrowsMessage<errors::VelloxError>(StrEq("LM Studio models root contains too many folders")));
}

TEST(ModelSchema, StructuralConfigBaseIdentityAndQuantizationObject) {
  const Json config = JsonObject{{"z", 1},
                                 {"_name_or_path", "x"},
                                 {"quantization", 4},
                                 {"nested", JsonObject{{"_name_or_path", "kept"}}},
                                 {"a", 2},
                                 {"quantization_config", JsonObject{{"bits", 4}}}};
  // The name and both quantization keys are dropped at the top level alone, so the nested
  // "_name_or_path" survives. Keys come out sorted although the input starts with "z", which makes
  // the hashed form independent of the order in config.json.
  EXPECT_EQ(base::write_json(detail::structural_config(config)),
            R"({"a":2,"nested":{"_name_or_path":"kept"},"z":1})");
  // The number under "quantization" is passed over because it is not an object, and the object
  // under "quantization_config" is taken instead. With no object under either key there is no
  // value.
  EXPECT_EQ(base::write_json(*detail::quantization_config(config)), R"({"bits":4})");
  EXPECT_FALSE(detail::quantization_config(JsonObject{{"quantization", 4}}).has_value());

  // A blank entry is skipped and the next key is tried. The chosen text is trimmed and lower-cased
  // but keeps its "-4bit", unlike the folder name used as the last resort further down.
  EXPECT_EQ(detail::base_identity(
                JsonObject{{"base_model_name_or_path", "  "}, {"base_model", "  Org/Qwen-4bit "}},
                "folder"),
            "org/qwen-4bit");
  // A value of the wrong type is skipped like a blank one, so the array under "base_model" does
  // not stop the search.
  EXPECT_EQ(detail::base_identity(
                JsonObject{{"base_model", base::JsonArray{}}, {"name_or_path", "N"}}, "folder"),
            "n");
  // With nothing usable in the configuration the folder name is used, here with its "-MLX-4bit"
  // suffix removed and its case folded.
  EXPECT_EQ(detail::base_identity(Json::object(), "Qwen-7B-MLX-4bit"), "qwen-7b");
}

TEST(ModelSchema, EntriesUnpackQuantizedWeightsWithTheirOverrides) {
  const Json quantization = JsonObject{{"bits", 4},
                                       {"group_size", 64},
                                       {"mode", "affine"},
                                       {"model.layers.0.mlp", JsonObject{{"bits", 8}}},
                                       {"model.layers.1", JsonObject{{"bits", nullptr}}},
                                       {"model.layers.0.ml", JsonObject{{"bits", 2}}}};
  // Builds a descriptor from name, dtype and shape alone and returns the entry as text, so the
  // checks below cover key order as well as values.
  const auto entry = [&](std::string name, std::string dtype, std::vector<std::uint64_t> shape) {
    return base::write_json(detail::tensor_schema_entry(
        {.name = std::move(name), .dtype = std::move(dtype), .shape = std::move(shape)},
        quantization));
  };
  // Packed weights are described by their unpacked width: 512 words of 32 bits hold 512 x 32 / 4 =
  // 4096 values of 4 bits. The leading dimension stays as it is.
  EXPECT_EQ(entry("model.layers.2.up_proj.weight", "U32", {11008, 512}),
            R"({"name":"model.layers.2.up_proj.weight","dtype":"quantized:affine",)"
            R"("shape":[11008,4096],"group_size":64})");
  // The override for "model.layers.0.mlp" gives 8 bits, and 1024 x 32 / 8 is again 4096, so the
  // entry equals that of a 4-bit layer apart from its name. The key "model.layers.0.ml" must not
  // match, as it ends inside a name component; its 2 bits would give 16384.
  EXPECT_EQ(entry("model.layers.0.mlp.up_proj.weight", "U32", {11008, 1024}),
            R"({"name":"model.layers.0.mlp.up_proj.weight","dtype":"quantized:affine",)"
            R"("shape":[11008,4096],"group_size":64})");
  // Scales belong to a quantized layer but are not packed themselves, so dtype and shape stay as
  // stored and the group size is null.
  EXPECT_EQ(entry("model.layers.2.up_proj.scales", "F16", {11008, 64}),
            R"({"name":"model.layers.2.up_proj.scales","dtype":"F16","shape":[11008,64],)"
            R"("group_size":null})");
  // A null override hides the top-level bits; "model.layers.1" is no prefix of layer 10.
  EXPECT_EQ(entry("model.layers.1.up.weight", "U32", {4, 8}),
            R"({"name":"model.layers.1.up.weight","dtype":"U32","shape":[4,8],"group_size":null})");
  // Layer 10 falls back to the top-level 4 bits: 8 x 32 / 4 = 64.
  EXPECT_EQ(entry("model.layers.10.up.weight", "U32", {4, 8}),
            R"({"name":"model.layers.10.up.weight","dtype":"quantized:affine","shape":[4,64],)"
            R"("group_size":64})");
  // Unpacking needs U32 storage. Another dtype keeps its stored shape even when bits are
  // configured.
  EXPECT_EQ(entry("w.weight", "U8", {4, 8}),
            R"({"name":"w.weight","dtype":"U8","shape":[4,8],"group_size":null})");
  // An empty shape has no last dimension to widen, so the entry is left as stored.
  EXPECT_EQ(entry("w.weight", "U32", {}),
            R"({"name":"w.weight","dtype":"U32","shape":[],"group_size":null})");
  // The settings lookup works from the name alone and finds the enclosing module's override even
  // below further components and a "biases.scales" ending.
  const detail::TensorQuantization biases =
      detail::tensor_quantization("model.layers.0.mlp.x.biases.scales", quantization);
  EXPECT_EQ(biases.bits, 8);
  // A JSON boolean is not taken as an integer, so true does not become a width of 1.
  EXPECT_EQ(detail::tensor_quantization("a.weight", JsonObject{{"bits", true}, {"mode", ""}}).bits,
            std::nullopt);
  // 100 x 32 / 3 is not a whole number, so the shape cannot be a packed 3-bit weight and the
  // tensor keeps its stored dtype.
  EXPECT_EQ(detail::tensor_schema_entry({.name = "a.weight", .dtype = "U32", .shape = {4, 100}},
                                        JsonObject{{"bits", 3}})
                .at("dtype")
                .as_string(),
            "U32");
}

TEST(ModelWeights, ShardPathsAndIndexConsistency) {
  // Components that are "." or empty are dropped, so differently written paths to one shard
  // compare equal.
  EXPECT_THAT(detail::shard_relative_path("./a//b.safetensors"), ElementsAre("a", "b.safetensors"));
  EXPECT_TRUE(detail::shard_relative_path(".").empty());
  // Parent steps and absolute paths are refused, as they could lead out of the model folder. The
  // message puts the value in single quotes and changes to double quotes when the value itself
  // contains a single quote.
  for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
           {"a\\b", "MLX shard paths must use forward slashes"},
           {"../x.safetensors", "unsafe MLX shard path: '../x.safetensors'"},
           {"/x.safetensors", "unsafe MLX shard path: '/x.safetensors'"},
           {"", "unsafe MLX shard path: ''"},
           {"../it's", "unsafe MLX shard path: \"../it's\""},
       }) {
    EXPECT_THAT([&] { detail::shard_relative_path(value); },
                ThrowsMessage<errors::FormatError>(StrEq(message)));
  }

  TempDir dir;
  write_file(dir / "sub" / "model.SafeTensors", shard({"a"}));
  // Walks the folder anew on each call, so the resolver sees the files written since the last one.
  const auto resolve = [&] {
    return detail::resolve_weight_files(dir.path(), detail::walk_model_files(dir.path()).files);
  };
  // The ending matches in either case, and without an index the single weight may lie in a
  // sub-folder.
  EXPECT_THAT(resolve().paths, ElementsAre(dir / "sub" / "model.SafeTensors"));
  write_file(dir / "two.safetensors", shard({"b"}));
  EXPECT_THAT([&] { resolve(); },
              ThrowsMessage<errors::FormatError>(StrEq(
                  "MLX model without an index must contain exactly one Safetensors weight file")));

  const auto index = [&](const std::string& text) {
    write_file(dir / "model.safetensors.index.json", text);
  };
  struct Case {
    const char* name;
    std::string index;
    const char* message;
  };
  // The folder holds two shards throughout. In the first case one shard is missing and another is
  // unindexed, and the missing one is reported. The metadata cases use a full, correct map, so the
  // metadata is the one thing left to refuse.
  for (
      const Case& c : std::vector<Case>{
          {"missing shard",
           R"({"weight_map":{"a":"sub/model.SafeTensors","b":"gone.safetensors"}})",
           "MLX shard index has a missing shard"},
          {"unindexed", R"({"weight_map":{"a":"sub/model.SafeTensors"}})",
           "MLX shard index has a unindexed Safetensors shard"},
          {"empty map", R"({"weight_map":{}})", "MLX shard index has an invalid weight_map"},
          {"list map", R"({"weight_map":[]})", "MLX shard index has an invalid weight_map"},
          {"number shard", R"({"weight_map":{"a":1}})",
           "MLX shard index has an invalid weight_map"},
          {"empty name", R"({"weight_map":{"":"x"}})", "MLX shard index has an invalid weight_map"},
          {"metadata list",
           R"({"metadata":[],"weight_map":{"a":"sub/model.SafeTensors","b":"two.safetensors"}})",
           "MLX shard index metadata must be an object"},
          {"fraction",
           R"({"metadata":{"total_size":1.5},"weight_map":{"a":"sub/model.SafeTensors","b":"two.safetensors"}})",
           "MLX shard index total_size is invalid"},
          {"negative",
           R"({"metadata":{"total_size":-1},"weight_map":{"a":"sub/model.SafeTensors","b":"two.safetensors"}})",
           "MLX shard index total_size is invalid"},
      }) {
    SCOPED_TRACE(c.name);
    index(c.index);
    EXPECT_THAT([&] { resolve(); }, ThrowsMessage<errors::FormatError>(StrEq(c.message)));
  }
  // A total of 0 is accepted here although the shards hold data: resolving checks the form of the
  // number, and the comparison with the payload belongs to the inspection.
  index(
      R"({"metadata":{"total_size":0},"weight_map":{"a":"./sub/model.SafeTensors","b":"two.safetensors"}})");
  const detail::WeightFiles files = resolve();
  // Shard order is component-wise: "sub/..." before "two...".
  EXPECT_THAT(files.paths, ElementsAre(dir / "sub" / "model.SafeTensors", dir / "two.safetensors"));
  // The paths lose the leading "./", but the map keeps the index's own text and order.
  EXPECT_EQ(files.weight_map->front().second, "./sub/model.SafeTensors");  // as written
  EXPECT_EQ(files.declared_size, 0u);
}

// A file named ".safetensors" has no name ending: it is no weight file here, as packing stores it
// raw, whether or not an index names it.
TEST(ModelWeights, AFileNamedOnlyDotSafetensorsIsNoWeight) {
  TempDir dir;
  write_file(dir / ".safetensors", shard({"a"}));
  const auto resolve = [&] {
    return detail::resolve_weight_files(dir.path(), detail::walk_model_files(dir.path()).files);
  };
  // The file is present and holds valid SafeTensors bytes, yet the count of weights is zero, so
  // the message is the same as for two weights.
  EXPECT_THAT([&] { resolve(); },
              ThrowsMessage<errors::FormatError>(StrEq(
                  "MLX model without an index must contain exactly one Safetensors weight file")));
  // The rule also holds in sub-folders and for other letter cases. Neither dot file is counted, so
  // "model.safetensors" is the single weight and resolving succeeds.
  write_file(dir / "sub" / ".SafeTensors", shard({"b"}));
  write_file(dir / "model.safetensors", shard({"c"}));
  EXPECT_THAT(resolve().paths, ElementsAre(dir / "model.safetensors"));
  // An index cannot turn the dot file into a weight. The file exists, so the message differs from
  // that for a missing shard.
  write_file(dir / "model.safetensors.index.json",
             R"({"weight_map":{"a":".safetensors","c":"model.safetensors"}})");
  EXPECT_THAT([&] { resolve(); }, ThrowsMessage<errors::FormatError>(StrEq(
                                      "MLX shard index references an unavailable weight file")));
}

// Gives each test a fresh models root with one valid two-shard model two levels down, so that
// publisher and name can be read from the path. Tests may damage the folder freely.
class ModelInspection : public ::testing::Test {
 protected:
  void SetUp() override {
    write_mlx_model(models / "acme" / "qwen-4bit", {.bits = 4, .layers = 3, .shards = 2});
  }
  std::filesystem::path folder() const { return models / "acme" / "qwen-4bit"; }
  TempDir models;
};

TEST_F(ModelInspection, AValidShardedFolderIsCompleteWithItsIdentities) {
  const ModelBundle bundle =
      inspect_mlx_bundle(folder(), {.models_root = models.path(), .cancel = {}});
  EXPECT_TRUE(bundle.complete);
  EXPECT_EQ(bundle.compatibility, "eligible");
  EXPECT_FALSE(bundle.exclusion_reason.has_value());
  // The id is the folder's path below models_root, and its first component is the publisher.
  // Leaving out the root, as done further down, reduces the id to the folder name and makes the
  // publisher "local".
  EXPECT_EQ(bundle.id, "acme/qwen-4bit");
  EXPECT_EQ(bundle.publisher, "acme");
  EXPECT_EQ(bundle.repository, "acme");
  EXPECT_EQ(bundle.name, "qwen-4bit");
  EXPECT_EQ(bundle.shards, 2u);
  EXPECT_EQ(bundle.tensors, 12u);
  EXPECT_THAT(bundle.required_files,
              ElementsAre("config.json", "model-00001-of-00002.safetensors",
                          "model-00002-of-00002.safetensors", "model.safetensors.index.json",
                          "tokenizer.json", "tokenizer_config.json"));
  EXPECT_EQ(bundle.reclaimable_estimate_bytes, bundle.physical_bytes);
  EXPECT_EQ(bundle.architecture, "LlamaForCausalLM");
  EXPECT_EQ(bundle.base_identity, "qwen");
  EXPECT_TRUE(bundle.structural_sha256 && bundle.tensor_schema_sha256 && bundle.tokenizer_sha256);
  EXPECT_EQ(bundle_bits(bundle), 4);

  // The same model at 8 bits shares both hashes: only the bit width differs.
  write_mlx_model(models / "acme" / "qwen-8bit", {.bits = 8, .layers = 3, .shards = 1});
  // The two folders also differ in shard count, 2 against 1, so the equal schema hashes show that
  // the split into files does not count either.
  const ModelBundle eight = inspect_mlx_bundle(models / "acme" / "qwen-8bit");
  EXPECT_EQ(eight.id, "qwen-8bit");
  EXPECT_EQ(eight.publisher, "local");
  EXPECT_EQ(eight.tensor_schema_sha256, bundle.tensor_schema_sha256);
  EXPECT_EQ(eight.structural_sha256, bundle.structural_sha256);  // quantization is left out
  // The format is just a label on the record: the same folder passes through either entry point.
  EXPECT_EQ(inspect_safetensors_bundle(folder()).format, "safetensors");
}

TEST_F(ModelInspection, RecordsUnsafeAndMalformedContentWithoutThrowing) {
  const ModelBundle valid = inspect_mlx_bundle(folder());
  make_symlink(folder() / "README.md", folder() / "notes.txt");
  ModelBundle bundle = inspect_mlx_bundle(folder());
  EXPECT_FALSE(bundle.complete);
  EXPECT_EQ(bundle.compatibility, "ineligible");
  EXPECT_EQ(bundle.exclusion_reason, "model directory contains a symbolic link");
  // An unsafe entry makes the bundle ineligible but does not stop the inspection, so the tensor
  // count and hashes still equal those of the valid folder.
  EXPECT_EQ(bundle.tensors, valid.tensors);
  EXPECT_EQ(bundle.tensor_schema_sha256, valid.tensor_schema_sha256);
  EXPECT_EQ(bundle.structural_sha256, valid.structural_sha256);
  // Must go before the cases start, as each of them copies the folder and restores it from that
  // copy.
  std::filesystem::remove(folder() / "notes.txt");

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* reason;
  };
  const std::filesystem::path index = folder() / "model.safetensors.index.json";
  // Read once while the index is still valid; the cases that edit it start from this text.
  const std::string index_text = base::testing::read_file(index);
  const std::string first = "model-00001-of-00002.safetensors";
  for (const Case& c : std::vector<Case>{
           {"config is a link",
            [&] {
              // The walk gives a link no record, so config.json counts as missing. That reason is
              // the one reported, ahead of the symbolic link the walk also met.
              std::filesystem::rename(folder() / "config.json", folder() / "real.json");
              make_symlink(folder() / "real.json", folder() / "config.json");
            },
            "MLX model is missing config.json"},
           {"repeated tensor",
            [&] { write_file(folder() / first, shard({"model.layers.1.mlp.up_proj.weight"})); },
            "MLX shards repeat tensor 'model.layers.1.mlp.up_proj.weight'"},
           {"map differs",
            [&] {
              // Moves one tensor to a shard that does not hold it. Both shards exist and are still
              // named, so the map resolves, and the error shows up when it is compared with the
              // shards' contents.
              Json document = base::parse_json(index_text);
              document["weight_map"]["model.layers.0.mlp.up_proj.weight"] =
                  "model-00002-of-00002.safetensors";
              write_file(index, base::write_json(document));
            },
            "MLX shard index does not match Safetensors tensor contents"},
           {"total size",
            [&] {
              Json document = base::parse_json(index_text);
              Json& total = document["metadata"]["total_size"];
              // One byte too many is enough, as the declared size must equal the payload exactly.
              total = *total.to_int64() + 1;
              write_file(index, base::write_json(document));
            },
            "MLX shard index total_size does not match tensor payload bytes"},
           {"a file name that is not UTF-8", [&] { write_file(folder() / "notes-\xff.txt", "x"); },
            "model directory contains a name that is not UTF-8"},
           {"a folder name that is not UTF-8",
            [&] { write_file(folder() / "extra-\xc3(" / "tokenizer.json", "{}"); },
            "model directory contains a name that is not UTF-8"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    // The copy is taken before the change, so each case starts from the same valid folder whatever
    // the one before did to it.
    std::filesystem::copy(folder(), scratch / "copy", std::filesystem::copy_options::recursive);
    c.change();
    bundle = inspect_mlx_bundle(folder());
    EXPECT_FALSE(bundle.complete);
    EXPECT_EQ(bundle.exclusion_reason, c.reason);
    // The conversion to std::string compares the text; comparing two char pointers would compare
    // addresses.
    if (std::string(c.name) == "config is a link") {
      // Without a readable configuration there is nothing to hash and no architecture, but the
      // identity can still come from the folder name.
      EXPECT_FALSE(bundle.structural_sha256.has_value());
      EXPECT_FALSE(bundle.architecture.has_value());
      EXPECT_EQ(bundle.base_identity, "qwen");
    }
    if (std::string(c.name) == "repeated tensor") {
      // The rewritten first shard holds 1 tensor and the untouched second one 4.
      EXPECT_EQ(bundle.tensors, 5u);  // both shards, the name twice
    }
    // Whatever the folder holds, its record can be written.
    EXPECT_NO_THROW(base::write_json(bundle.public_document()));
    // The folder is removed first because files added by a case would otherwise remain, and a copy
    // without an overwrite option fails on files that already exist.
    std::filesystem::remove_all(folder());
    std::filesystem::copy(scratch / "copy", folder(), std::filesystem::copy_options::recursive);
  }
}

TEST_F(ModelInspection, TokenizerHashCoversPathsAndContentsOnly) {
  TempDir dir;
  write_file(dir / "m" / "config.json", "{}");
  write_file(dir / "m" / "model.safetensors", shard({"a"}));
  write_file(dir / "m" / "tokenizer.json", "{\"version\":\"1.0\",\"model\":{}}");
  const ModelBundle bundle = inspect_mlx_bundle(dir / "m");
  // An empty configuration object is enough for a complete bundle; it just leaves the structural
  // hash unset.
  EXPECT_TRUE(bundle.complete);
  EXPECT_FALSE(bundle.structural_sha256.has_value());  // an empty configuration
  // The fixed digest pins the exact bytes that are hashed. Changing how paths and contents are
  // combined breaks this check, and would also change the identity of existing models.
  EXPECT_EQ(bundle.tokenizer_sha256,
            "a6034c919c4f7d47c86e86203b265c649d7100f849f3360238b8c2f8bf061bc1");
  std::filesystem::remove(dir / "m" / "tokenizer.json");
  // With no tokenizer file there is no value at all, rather than the hash of an empty list.
  EXPECT_FALSE(inspect_mlx_bundle(dir / "m").tokenizer_sha256.has_value());
}

TEST_F(ModelInspection, RefusesLinkedMissingAndOutsideFolders) {
  make_symlink(folder(), models / "link");
  EXPECT_THAT([&] { inspect_mlx_bundle(models / "link"); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("MLX discovery does not follow symbolic-link model roots")));
  make_symlink(models / "acme", models / "linked-parent");
  // Links are refused for the model folder itself, not for its parents: the same model reached
  // through a linked parent is inspected normally.
  EXPECT_TRUE(inspect_mlx_bundle(models / "linked-parent" / "qwen-4bit").complete);
  EXPECT_THAT([&] { inspect_mlx_bundle(models / "nothing"); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("MLX model directory is unavailable: " + (models / "nothing").string())));
  TempDir other;
  // A folder outside the given root is the caller's mistake, hence std::invalid_argument instead
  // of a library error or an incomplete record.
  EXPECT_THROW(inspect_mlx_bundle(folder(), {.models_root = other.path(), .cancel = {}}),
               std::invalid_argument);
  const ModelBundle at_root =
      inspect_mlx_bundle(models.path(), {.models_root = models.path(), .cancel = {}});
  // A model folder that is the models root has an empty relative path, written as ".", and no
  // component to serve as publisher.
  EXPECT_EQ(at_root.id, ".");
  EXPECT_EQ(at_root.publisher, "local");
  write_mlx_model(models / "acme" / "team" / "qwen", {.shards = 1});
  const ModelBundle deep = inspect_mlx_bundle(models / "acme" / "team" / "qwen",
                                              {.models_root = models.path(), .cancel = {}});
  EXPECT_EQ(deep.id, "acme/team/qwen");
  // The repository is the folder directly above the model, so three levels separate it from the
  // publisher "acme"; with two levels both are the same name.
  EXPECT_EQ(deep.repository, "team");
}

}  // namespace
}  // namespace vellox::lmstudio_models
