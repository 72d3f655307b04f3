/*
 * Exercises the path from model folders on disk to family estimates, plus the pieces it is built
 * from. Some tests write real folder trees into a TempDir and run discovery or inspection on them;
 * others build ModelBundle records by hand with member(), so that identities, bit widths and byte
 * counts are fixed and the expected figures can be worked out on paper. Both kinds of record feed
 * discover_mlx_family_candidates, whose JSON document is then compared field by field or as exact
 * text. The trees rely on POSIX features: symbolic links, hard links and file names made of raw
 * bytes.
 */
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
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using vellox::testing::write_mlx_model;

// Parent folders are created first, so a test can name a file at any depth in one call.
void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  base::testing::write_file(path, content);
}

// Keeps the order of the bundles, so comparing with ElementsAre checks the sorting of discovery as
// well as its content.
std::vector<std::string> ids(const std::vector<ModelBundle>& bundles) {
  std::vector<std::string> out;
  for (const ModelBundle& bundle : bundles) out.push_back(bundle.id);
  return out;
}

// A folder becomes a record when it holds config.json together with weights or a weight index, and
// the search does not go below such a folder. Broken candidates stay in the list with complete set
// to false and a reason, so one bad folder does not hide the others.
TEST(ModelDiscovery, FindsCandidateFoldersAndRecordsFailedOnes) {
  TempDir models;
  write_mlx_model(models / "mlx-community" / "Qwen-8bit", {.bits = 8, .shards = 1});
  write_mlx_model(models / "mlx-community" / "Qwen-4bit", {.bits = 4, .shards = 2});
  write_mlx_model(models / "mlx-community" / "Qwen-4bit" / "nested", {.shards = 1});  // not found
  put(models / "a" / "config.json", "{not json");
  // The upper-case name shows that the weight suffix is matched without regard to case; otherwise
  // "a" would be missing from the ids.
  put(models / "a" / "MODEL.SAFETENSORS", "x");
  // config.json alone does not make a candidate, so the search carries on below this folder and
  // finds deeper/m.
  put(models / "only-config" / "config.json", "{}");
  write_mlx_model(models / "only-config" / "deeper" / "m", {.bits = 2, .shards = 1});
  put(models / "x" / "y" / "z" / "config.json", "{}");
  // An index without any shard is enough to be listed, though the record is then incomplete.
  put(models / "x" / "y" / "z" / "model.safetensors.index.json", "{}");
  TempDir outside;
  write_mlx_model(outside / "linked", {.shards = 1});
  // Links met during the walk are not followed, so "linked" is absent from the ids below.
  make_symlink(outside / "linked", models / "linked");

  const std::vector<ModelBundle> bundles = discover_mlx_models(models.path());
  // The 8-bit folder was written before the 4-bit one, yet the ids come back sorted.
  EXPECT_THAT(ids(bundles), ElementsAre("a", "mlx-community/Qwen-4bit", "mlx-community/Qwen-8bit",
                                        "only-config/deeper/m", "x/y/z"));
  EXPECT_FALSE(bundles[0].complete);
  EXPECT_EQ(bundles[0].exclusion_reason, "MLX JSON is unreadable: config.json");
  // The nested model's shard is an unindexed shard of its enclosing folder.
  EXPECT_EQ(bundles[1].exclusion_reason, "MLX shard index has a unindexed Safetensors shard");
  EXPECT_TRUE(bundles[2].complete);
  EXPECT_EQ(bundles[2].publisher, "mlx-community");
  EXPECT_FALSE(bundles[4].complete);

  // Incomplete bundles are counted too: Qwen-4bit still falls under 4bit, while "a" and "x/y/z"
  // have no usable bit width and make up the two unknowns.
  EXPECT_THAT(quantization_summary(bundles),
              ElementsAre(Pair("2bit", 1), Pair("4bit", 1), Pair("8bit", 1), Pair("unknown", 2)));
  EXPECT_TRUE(quantization_summary({}).empty());
  EXPECT_EQ(MLXAdapter().discover(models.path()), bundles);
  EXPECT_EQ(MLXAdapter().format(), "mlx");

  // A linked root is followed; ids stay relative to the folder it leads to.
  make_symlink(models.path(), outside / "root-link");
  EXPECT_EQ(ids(discover_mlx_models(outside / "root-link")), ids(bundles));
  EXPECT_TRUE(discover_mlx_models(outside / "missing").empty());
  put(outside / "file", "x");
  EXPECT_THAT([&] { discover_mlx_models(outside / "file"); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("LM Studio models root is unsafe: " + (outside / "file").string())));
}

// Names that are not UTF-8 make ineligible records, never a failed discovery: a model folder
// holding such a file, and a model folder whose own name is one.
TEST(ModelDiscovery, NamesThatAreNotUtf8GiveIneligibleRecords) {
  TempDir models;
  write_mlx_model(models / "acme" / "inner", {.bits = 4, .shards = 1});
  put(models / "acme" / "inner" / "caf\xe9.txt", "latin-1 name");
  write_mlx_model(models / "acme" / "m\xff", {.bits = 8, .shards = 1});
  const std::vector<ModelBundle> bundles = discover_mlx_models(models.path());
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].id, "acme/inner");
  EXPECT_EQ(bundles[0].exclusion_reason, "model directory contains a name that is not UTF-8");
  // The stray byte 0xff is replaced by U+FFFD (EF BF BD in UTF-8), which keeps the id printable
  // and valid in JSON.
  EXPECT_EQ(bundles[1].id, "acme/m\xef\xbf\xbd");
  EXPECT_EQ(bundles[1].exclusion_reason, "model directory path is not UTF-8");
  // Serializing is part of the check, because a raw byte left in some field of the record would
  // only show up when the document is written.
  for (const ModelBundle& bundle : bundles) {
    EXPECT_EQ(bundle.compatibility, "ineligible");
    EXPECT_NO_THROW(base::write_json(bundle.public_document()));
  }
  EXPECT_NO_THROW(base::write_json(discover_mlx_family_candidates(bundles)));
}

// One component gives the publisher "local" and serves as repository itself; with two, the
// repository repeats the publisher; from three on it is the second component. The name is the last
// component, so in a/b/c/d the "c" survives only in the id. The paths are not created here, so the
// record comes from their text.
TEST(ModelDiscovery, FailureRecordsNameTheirPlace) {
  const std::filesystem::path root = "/m";
  const auto place = [&](const std::string& relative) {
    const ModelBundle bundle = detail::failure_record(root / relative, root, "reason");
    return bundle.id + "|" + bundle.publisher + "|" + bundle.repository + "|" + bundle.name;
  };
  EXPECT_EQ(place("a"), "a|local|a|a");
  EXPECT_EQ(place("a/b"), "a/b|a|a|b");
  EXPECT_EQ(place("a/b/c"), "a/b/c|a|b|c");
  EXPECT_EQ(place("a/b/c/d"), "a/b/c/d|a|b|d");
  const ModelBundle bundle = detail::failure_record(root / "x" / "Qwen-4bit", root, "gone");
  EXPECT_EQ(bundle.exclusion_reason, "gone");
  EXPECT_EQ(bundle.compatibility, "ineligible");
  // The identity of "Qwen-4bit" is lower-cased and loses its bit-width suffix, which lets
  // quantizations of one model share it.
  EXPECT_EQ(bundle.base_identity, "qwen");
  EXPECT_EQ(bundle.root, "/m/x/Qwen-4bit");
  EXPECT_EQ(detail::failure_record(root, root, "r").id, ".");
}

// A name stays as it is only when it is unique and needs no rewriting; otherwise the SHA-256 of
// the id is appended. Runs of unsuitable characters collapse into one hyphen and are trimmed at
// the end, and a name with nothing left becomes "model". The 129-character name is cut to 63, so
// that 63 + 1 + 64 gives 128. Unchanged names come first in the result, then the suffixed ones by
// id.
TEST(ModelFamilies, LabelsAreDistinctAndIndependentOfOrder) {
  const auto hash = [](const std::string& text) { return base::sha256_hex(base::as_bytes(text)); };
  const auto labels = family_member_labels({{"id-2", "Model-8B"},
                                            {"id-1", "Model-8B"},
                                            {"id-3", "My Model (8B)/MLX"},
                                            {"id-4", "..."},
                                            {"id-5", "Solo"},
                                            {"id-6", std::string(129, 'a')},
                                            {"id-7", "caf\xC3\xA9"}});
  EXPECT_THAT(labels, ElementsAre(Pair("id-5", "Solo"), Pair("id-1", "Model-8B-" + hash("id-1")),
                                  Pair("id-2", "Model-8B-" + hash("id-2")),
                                  Pair("id-3", "My-Model-8B-MLX-" + hash("id-3")),
                                  Pair("id-4", "model-" + hash("id-4")),
                                  Pair("id-6", std::string(63, 'a') + "-" + hash("id-6")),
                                  Pair("id-7", "caf-" + hash("id-7"))));
  // A unique name equal to another member's first label pushes that member to the counter.
  const std::string taken = "x-" + hash("b");
  // The first choice for "b" is already the name of "a", so "b" hashes its id, a NUL and the
  // counter "1" instead. The literal is split because "\01" would be read as one octal escape, and
  // the length 3 is given because the NUL would otherwise end the string.
  EXPECT_THAT(family_member_labels({{"a", taken}, {"b", "x"}, {"c", "x"}}),
              ElementsAre(Pair("a", taken),
                          Pair("b", "x-" + hash(std::string("b\0"
                                                            "1",
                                                            3))),
                          Pair("c", "x-" + hash("c"))));
  EXPECT_THAT(
      [] {
        // Ids must be unique even when the names differ, since the labels are keyed by id.
        family_member_labels({{"a", "x"}, {"a", "y"}});
      },
      ThrowsMessage<errors::VelloxError>(StrEq("model discovery repeats an inventory identity")));
}

// Records from this helper share base identity, structure hash and tensor schema hash, so they
// land in one family unless a test changes one of these. Passing no bits, or false for affine,
// leaves that key out of the quantization object.
ModelBundle member(std::string id, std::optional<std::int64_t> bits, std::uint64_t bytes,
                   bool affine = true) {
  ModelBundle bundle;
  bundle.format = "mlx";
  bundle.id = id;
  bundle.name = std::move(id);
  bundle.complete = true;
  bundle.logical_bytes = bytes;
  bundle.base_identity = "m";
  bundle.structural_sha256 = std::string(64, 'a');
  bundle.tensor_schema_sha256 = std::string(64, 'b');
  JsonObject quantization;
  if (bits) quantization.insert_or_assign("bits", *bits);
  if (affine) quantization.insert_or_assign("mode", "affine");
  bundle.quantization = Json(std::move(quantization));
  return bundle;
}

// P is the 8-bit parent, A a 4-bit child that can be predicted from it, and B a 4-bit child
// without affine mode, which is costed on its own.
TEST(ModelFamilies, ChoosesTheParentAndEstimatesTheWorkedExample) {
  TempDir dir;
  std::vector<ModelBundle> bundles{member("P", 8, 1000), member("A", 4, 600),
                                   member("B", 4, 700, false)};
  // The three folders occupy 2300 bytes on disk through files of those sizes.
  for (ModelBundle& bundle : bundles) {
    const std::filesystem::path path = dir / bundle.id;
    put(path, std::string(bundle.logical_bytes, 'x'));
    bundle.files.push_back({path.string(), bundle.id, "weight", bundle.logical_bytes, 0, 0644});
  }
  // R is incomplete and keeps its own reason. U is complete but lacks the tensor schema hash, so
  // it cannot be placed in a family and is rejected as well.
  ModelBundle rejected = member("R", 4, 50);
  rejected.complete = false;
  rejected.exclusion_reason = "MLX model is missing config.json";
  ModelBundle unnamed = member("U", 4, 25);
  unnamed.tensor_schema_sha256.reset();
  unnamed.exclusion_reason = "";
  bundles.push_back(rejected);
  bundles.push_back(unnamed);

  const Json document = discover_mlx_family_candidates(bundles);
  ASSERT_EQ(document.at("families").size(), 1u);
  const Json& family = document.at("families").at(std::size_t{0});
  EXPECT_EQ(family.at("recommended_parent").as_string(), "P");
  // The total fits 0.98 of the bytes for a member stored by itself and 0.16 for a predicted one:
  // 980 for P, 686 for B and 96 for A make 1762.
  EXPECT_EQ(family.at("estimated_family_bytes"), Json(1762));
  EXPECT_EQ(family.at("predictor_members"), Json(1));
  EXPECT_EQ(family.at("raw_family_bytes"), Json(2300));
  EXPECT_DOUBLE_EQ(family.at("estimated_saving_vs_raw_fraction").as_float(), 1.0 - 1762.0 / 2300);
  // Allocated size depends on the file system, so it is read back from the document. The
  // subtraction is clamped at zero because the values are unsigned.
  const std::uint64_t physical = *family.at("physical_family_bytes").to_uint64();
  EXPECT_EQ(*family.at("estimated_reclaimable_bytes").to_uint64(),
            physical > 1762 ? physical - 1762 : 0);
  EXPECT_EQ(family.at("estimation_method").as_string(), "mlx-affine-cross-quant-v1");
  std::vector<std::string> names;
  for (const Json& entry : family.at("members").as_array())
    names.push_back(entry.at("id").as_string());
  EXPECT_THAT(names, ElementsAre("A", "B", "P"));
  EXPECT_EQ(base::write_json(document.at("rejected")),
            R"([{"id":"R","label":"R","format":"mlx","compatibility":"ineligible",)"
            R"("reason":"MLX model is missing config.json"},{"id":"U","label":"U","format":"mlx",)"
            R"("compatibility":"ineligible","reason":"incomplete structural identity"}])");
  // Totals include the rejected members: 2300 + 50 + 25 = 2375 raw bytes. They add no physical
  // bytes, having no files attached.
  EXPECT_EQ(base::write_json(document.at("totals")),
            R"({"members":5,"families":1,"incompatible_members":0,"rejected_members":2,)"
            R"("raw_bytes":2375,"physical_bytes":)" +
                std::to_string(physical) + "}");
  EXPECT_EQ(document, MLXAdapter().family_candidates(bundles));
}

TEST(ModelFamilies, RoundsCostsToEvenAndKeysOnTheIdentities) {
  const auto single = [](std::uint64_t bytes) {
    const Json document = discover_mlx_family_candidates({member("p", 8, bytes)});
    return document.at("families").at(std::size_t{0});
  };
  // Ties go to the even neighbour: 24.5 becomes 24 here, and 73.5 becomes 74 on the next line.
  EXPECT_EQ(single(25).at("estimated_family_bytes"), Json(24));
  EXPECT_EQ(single(75).at("estimated_family_bytes"), Json(74));
  // With no raw bytes the fraction would be 0/0, so this case has a fixed result of 1.0.
  EXPECT_EQ(single(0).at("estimated_saving_vs_raw_fraction"), Json(1.0));
  EXPECT_EQ(single(25).at("estimation_method").as_string(), "single-member-compression-v1");
  // The parent has zero bytes, so the whole family estimate is the cost of the child.
  const auto child_cost = [](std::uint64_t bytes) {
    const Json document =
        discover_mlx_family_candidates({member("p", 8, 0), member("c", 4, bytes)});
    return document.at("families").at(std::size_t{0}).at("estimated_family_bytes");
  };
  // At 0.16 per byte, 3 bytes cost 0.48 and round to 0, while 4 bytes cost 0.64 and round to 1.
  EXPECT_EQ(child_cost(3), Json(0));
  EXPECT_EQ(child_cost(4), Json(1));

  // Without tokenizer files a bundle forms its own family; no bit width makes no prediction.
  ModelBundle with_tokenizer = member("t", 8, 100);
  with_tokenizer.tokenizer_sha256 = std::string(64, 'c');
  const Json split = discover_mlx_family_candidates(
      {with_tokenizer, member("n", std::nullopt, 100), member("o", 4, 100)});
  ASSERT_EQ(split.at("families").size(), 2u);
  for (const Json& family : split.at("families").as_array()) {
    if (family.at("members").size() == 2) {
      // A member with a known bit width is preferred as parent over one without.
      EXPECT_EQ(family.at("recommended_parent").as_string(), "o");
      EXPECT_EQ(family.at("predictor_members"), Json(0));
    }
  }
  const Json empty = discover_mlx_family_candidates({});
  EXPECT_EQ(base::write_json(empty.at("totals")),
            R"({"members":0,"families":0,"incompatible_members":0,"rejected_members":0,)"
            R"("raw_bytes":0,"physical_bytes":0})");
  EXPECT_THROW(discover_mlx_family_candidates({member("x", 4, 1), member("x", 8, 1)}),
               errors::VelloxError);
}

// Two names for one inode must be counted once, across bundles as well as within one.
TEST(ModelFamilies, CountsSharedFilesOnce) {
  TempDir dir;
  put(dir / "a" / "w", std::string(8192, 'x'));
  ASSERT_EQ(::link((dir / "a" / "w").c_str(), (dir / "b").c_str()), 0);
  ModelBundle one = member("one", 8, 1);
  ModelBundle two = member("two", 4, 1);
  one.files.push_back({(dir / "a" / "w").string(), "w", "weight", 8192, 8192, 0644});
  two.files.push_back({(dir / "b").string(), "b", "weight", 8192, 0, 0644});
  // This path does not exist; it must add nothing, in spite of the sizes in its record, and must
  // not raise an error.
  two.files.push_back({(dir / "gone").string(), "gone", "weight", 1, 1, 0644});
  const std::uint64_t single = detail::physical_bytes({&one});
  EXPECT_GT(single, 0u);
  EXPECT_EQ(detail::physical_bytes({&one, &two}), single);
}

}  // namespace
}  // namespace vellox::lmstudio_models

namespace vellox::lmstudio_models {
namespace {

// Runs discovery and grouping together on real folders. The differing shard counts of the two Qwen
// folders must not split the family, whereas Llama, with another name and layer count, stays
// apart.
TEST(ModelFamilies, GroupsTwoQuantizationsOfOneDiscoveredModel) {
  TempDir models;
  write_mlx_model(models / "mlx-community" / "Qwen-8bit", {.bits = 8, .layers = 3, .shards = 1});
  write_mlx_model(models / "mlx-community" / "Qwen-4bit", {.bits = 4, .layers = 3, .shards = 2});
  write_mlx_model(models / "other" / "Llama-4bit", {.bits = 4, .layers = 2, .shards = 1});
  const Json document = discover_mlx_family_candidates(discover_mlx_models(models.path()));
  ASSERT_EQ(document.at("families").size(), 2u);
  // The checks in the loop run only for a two-member family, so this flag keeps the test from
  // passing when there is none.
  bool found = false;
  for (const Json& family : document.at("families").as_array()) {
    if (family.at("members").size() != 2) continue;
    found = true;
    // The parent is named by its label, not by its id, which would include "mlx-community/".
    EXPECT_EQ(family.at("recommended_parent").as_string(), "Qwen-8bit");
    EXPECT_EQ(family.at("predictor_members"), Json(1));
    EXPECT_EQ(family.at("base_identity").as_string(), "qwen");
    EXPECT_EQ(base::write_json(family.at("members").at(std::size_t{0}).at("quantization")),
              R"({"bits":4,"group_size":64,"mode":"affine","overrides":0})");
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(document.at("rejected").as_array().empty());
}

TEST(ModelInspectionLimits, StopsReadingShardsOnceTheyHoldMoreTensorsThanTheIndex) {
  TempDir dir;
  write_mlx_model(dir / "m", {.layers = 2, .shards = 2});
  // Written after the fixture, which creates a valid file of this name. Were the second shard
  // parsed, its junk content would give another reason than the one expected.
  put(dir / "m" / "model-00002-of-00002.safetensors", "not a shard");
  // The index names two tensors but the first shard alone holds four, so the mismatch is certain
  // before the second shard is opened.
  put(dir / "m" / "model.safetensors.index.json",
      R"({"weight_map":{"model.layers.0.mlp.up_proj.weight":"model-00001-of-00002.safetensors",)"
      R"("model.layers.1.mlp.up_proj.weight":"model-00002-of-00002.safetensors"}})");
  const ModelBundle bundle = inspect_mlx_bundle(dir / "m");
  EXPECT_EQ(bundle.exclusion_reason, "MLX shard index does not match Safetensors tensor contents");
  EXPECT_EQ(bundle.tensors, 4u);  // the first shard only
}

}  // namespace
}  // namespace vellox::lmstudio_models
