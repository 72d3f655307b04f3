/*
 * Tests family archives along two routes. One fixture assembles archives by hand from real model
 * folders, so that a single field of the manifest can be changed before writing; the other sends
 * the same kind of folders through the packer with a fake planner. Both use an 8-bit and a 4-bit
 * member, where the 4-bit one has two shards and a nested extra file. The refusal tests compare
 * whole messages, which pins the order of the checks as well as their wording. Folder ordering and
 * undeclared paths are tested on hand-made records without an archive.
 */
#include "vellox/creation/mlx_family.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::mlx_family {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Reduces the records to their paths, so an ordering can be compared as a plain list.
std::vector<std::string> paths(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const Json& record : records) out.push_back(record.at("path").as_string());
  return out;
}

TEST(MlxFamilyTree, OrdersFoldersDepthFirstWithTheirOwnFilesFirst) {
  // The input is deliberately out of order. "z.txt" comes first because it lies at the top, "a/c"
  // follows "a" before "b" is visited, and "q/r.txt" is missing from the result because no folder
  // "q" is listed.
  const auto record = [](const char* path) { return Json(JsonObject{{"path", path}}); };
  const auto [directories, files] =
      order_tree_entries({record("b"), record("a"), record("a/c")},
                         {record("z.txt"), record("a/y.txt"), record("a/c/x.txt"),
                          record("b/w.txt"), record("q/r.txt")});
  EXPECT_THAT(paths(directories), ElementsAre("a", "a/c", "b"));
  EXPECT_THAT(paths(files), ElementsAre("z.txt", "a/y.txt", "a/c/x.txt", "b/w.txt"));
}

// A family archive of two quantizations of one model, each in a folder of its own.
class MlxFamilyArchive : public ::testing::Test {
 protected:
  // The members differ in bits and shard count but come from the same model shape. The extra
  // folder gives the 4-bit member a nested directory and a file that is no weight.
  void SetUp() override {
    vellox::testing::write_mlx_model(dir / "models" / "Qwen-8bit", {.bits = 8, .shards = 1});
    vellox::testing::write_mlx_model(dir / "models" / "Qwen-4bit", {.bits = 4, .shards = 2});
    std::filesystem::create_directories(dir / "models" / "Qwen-4bit" / "extra");
    base::testing::write_file(dir / "models" / "Qwen-4bit" / "extra" / "notes.txt", "n");
    // The order of this list fixes the member positions: index 0 is q8 and index 1 is q4 in the
    // tests that follow.
    for (const char* name : {"Qwen-8bit", "Qwen-4bit"}) {
      bundles.emplace_back(std::string(name) == "Qwen-8bit" ? "q8" : "q4",
                           lmstudio_models::inspect_mlx_bundle(dir / "models" / name));
    }
    contract = build_mlx_family_contract(bundles, "q8");
  }

  // Builds the archive without the packer, so a test can store a contract that the packer would
  // not write.
  void write_archive(const std::filesystem::path& path,
                     const std::function<void(Json&)>& edit = {}) {
    vellox::testing::ArchiveBuilder builder;
    for (const auto& [label, bundle] : bundles) {
      // The validator takes its set of roots from directory entries, so each member folder needs
      // one of its own; file paths below it are not enough.
      builder.add_directory(bundle.name);
      for (const lmstudio_models::ModelFile& file : bundle.files) {
        const std::string relative = bundle.name + "/" + file.relative_path;
        // The nested folder is declared just before its single file. Without that entry the tree
        // ordering would never reach notes.txt, and the file would be missing from the tree
        // digest.
        if (relative.find("/extra/") != std::string::npos && relative.ends_with("notes.txt")) {
          builder.add_directory(bundle.name + "/extra");
        }
        builder.add_file(relative, base::testing::read_bytes(file.path), {}, 0644);
      }
    }
    Json manifest = builder.manifest();
    manifest["lmstudio_family"] = contract;
    // The edit sees the finished manifest with the contract already in it, so it can change a
    // field or remove the whole contract. The fixture's own copy stays as it was.
    if (edit) edit(manifest);
    builder.write(path, {.manifest = manifest});
  }

  TempDir dir;
  std::vector<std::pair<std::string, lmstudio_models::ModelBundle>> bundles;
  Json contract;
};

TEST_F(MlxFamilyArchive, ContractCarriesTheIdentityOfEveryMember) {
  EXPECT_EQ(contract.at("parent").as_string(), "q8");
  const Json& q4 = contract.at("members").at(std::size_t{1});
  EXPECT_EQ(q4.at("archive_root").as_string(), "Qwen-4bit");
  // Comparing the written text pins the order of the keys along with their values.
  EXPECT_EQ(base::write_json(q4.at("quantization")),
            R"({"bits":4,"group_size":64,"mode":"affine"})");
  EXPECT_EQ(q4.at("files"), Json(static_cast<std::uint64_t>(bundles[1].second.files.size())));
  EXPECT_EQ(q4.at("tensor_schema_sha256").as_string(), *bundles[1].second.tensor_schema_sha256);
}

// Takes one archive through inspection, verification and restore, and checks that the three agree
// on the same member.
TEST_F(MlxFamilyArchive, InspectsVerifiesAndRestoresAMember) {
  write_archive(dir / "family.mlxfamily.vellox");
  const Json inspection = inspect_mlx_family(dir / "family.mlxfamily.vellox");
  EXPECT_EQ(inspection.at("format").as_string(), "vellox-lmstudio-family");
  EXPECT_EQ(inspection.at("members").size(), 2u);
  EXPECT_TRUE(inspection.at("verified").as_bool());
  EXPECT_EQ(inspection.at("profile").as_string(), "balanced");
  const Json& q4 = inspection.at("members").at(std::size_t{1});
  // The inspected size is summed from the archive's entries, while the expected one comes from the
  // folder on disk.
  EXPECT_EQ(q4.at("size"), Json(bundles[1].second.logical_bytes));
  bool weight = false;
  for (const Json& detail : q4.at("file_details").as_array()) {
    // The path is relative to the member, without the "Qwen-4bit" folder in front.
    if (detail.at("path").as_string() == "extra/notes.txt") {
      EXPECT_EQ(detail.at("filename").as_string(), "notes.txt");
      EXPECT_EQ(detail.at("kind").as_string(), "auxiliary");
    }
    weight = weight || detail.at("kind").as_string() == "weight";
  }
  EXPECT_TRUE(weight);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const Json verified = verify_mlx_family(
      dir / "family.mlxfamily.vellox",
      {.progress = [&](std::uint64_t done,
                       std::uint64_t total) { reports.emplace_back(done, total); },
       .cancel = {}});
  // "valid" keeps the second place it already has in the verification summary, although it is
  // merged after "members". "members" is new to the summary and so ends up last.
  std::vector<std::string> keys;
  for (const base::JsonMember& member : verified.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys[1], "valid");
  EXPECT_EQ(keys.back(), "members");
  EXPECT_EQ(verified.at("members"), Json(2));
  EXPECT_FALSE(reports.empty());

  const Json restored = restore_mlx_member(dir / "family.mlxfamily.vellox", "q4", dir / "out");
  EXPECT_TRUE(restored.at("complete").as_bool());
  // The restore reports the same tree digest as the inspection, since both come from the
  // manifest's records.
  EXPECT_EQ(restored.at("tree_sha256"), q4.at("tree_sha256"));
  EXPECT_EQ(base::testing::read_file(dir / "out" / "extra" / "notes.txt"), "n");
  EXPECT_THAT([&] { restore_mlx_member(dir / "family.mlxfamily.vellox", "q2", dir / "out2"); },
              ThrowsMessage<errors::VelloxError>(StrEq("MLX family contains no member 'q2'")));
  // An unknown label is refused before the restore starts, so not even an empty folder is left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "out2"));
  EXPECT_THROW(restore_mlx_member(dir / "family.mlxfamily.vellox", "q4", dir / "out"),
               errors::VelloxError);  // the destination exists
}

TEST_F(MlxFamilyArchive, RestoredFoldersAreCheckedAgainstTheirProtectedIdentity) {
  write_archive(dir / "family.mlxfamily.vellox", [](Json& manifest) {
    // Only the recorded tokenizer digest changes. The manifest's entries still add up, so
    // inspection passes and the difference shows only once the restored folder has been inspected
    // again.
    Json& member = manifest["lmstudio_family"]["members"].at(std::size_t{1});
    member["tokenizer_sha256"] = std::string(64, '0');
  });
  EXPECT_THAT([&] { restore_mlx_member(dir / "family.mlxfamily.vellox", "q4", dir / "out"); },
              ThrowsMessage<errors::IntegrityError>(
                  StrEq("restored MLX model does not match its protected member")));
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "config.json"));  // left for the caller
}

// Apart from "first count", each case breaks one rule. The order of the cases largely follows the
// order of the checks, and the accounting case passes the validator to fail later in the
// inspection.
TEST_F(MlxFamilyArchive, RefusesContractsThatDoNotDescribeTheArchive) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* message;
  };
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // edits would never reach the manifest.
  const auto members = [](Json& m) -> JsonArray& {
    return m["lmstudio_family"]["members"].as_array();
  };
  // Some cases come in pairs that meet different checks. The parent "-q8" already fails on the
  // form of the label, while "q2" is well formed but names no member. The root ".." is no usable
  // folder name, while "other" is one but has no entry in the archive. The boolean count shows
  // that true does not pass for an integer.
  for (const Case& c : std::vector<Case>{
           {"none", [](Json& m) { m.as_object().erase("lmstudio_family"); },
            "archive does not contain an MLX family contract"},
           {"version", [](Json& m) { m["lmstudio_family"]["version"] = 2; },
            "archive does not contain an MLX family contract"},
           {"parent label", [](Json& m) { m["lmstudio_family"]["parent"] = "-q8"; },
            "MLX family contract is malformed"},
           {"no members", [](Json& m) { m["lmstudio_family"]["members"] = JsonArray{}; },
            "MLX family contract is malformed"},
           {"member type", [&](Json& m) { members(m).push_back(Json(1)); },
            "MLX family member contract is malformed"},
           {"same label", [&](Json& m) { members(m)[1]["label"] = "q8"; },
            "MLX family labels or roots are invalid"},
           {"root", [&](Json& m) { members(m)[1]["archive_root"] = ".."; },
            "MLX family root is not a safe top-level directory"},
           {"count", [&](Json& m) { members(m)[1]["tensors"] = true; },
            "MLX family member tensors is invalid"},
           {"first count",
            [&](Json& m) {
              // Two fields are wrong at once. The check reads files before shards, so the message
              // has to name files.
              members(m)[1]["files"] = -1;
              members(m)[1]["shards"] = 1.5;
            },
            "MLX family member files is invalid"},
           {"parent", [](Json& m) { m["lmstudio_family"]["parent"] = "q2"; },
            "MLX family parent is not a declared member"},
           {"roots", [&](Json& m) { members(m)[1]["archive_root"] = "other"; },
            "MLX family roots do not match archive entries"},
           {"accounting",
            [&](Json& m) {
              // One byte more than the entries add up to is enough to fail the comparison in the
              // inspection.
              members(m)[1]["logical_bytes"] = *members(m)[1]["logical_bytes"].to_uint64() + 1;
            },
            "MLX family member accounting is inconsistent"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case writes to a path of its own, so no case meets the archive of another.
    const std::filesystem::path path = dir / (std::string(c.name) + ".mlxfamily.vellox");
    write_archive(path, c.edit);
    EXPECT_THAT([&] { inspect_mlx_family(path); },
                ThrowsMessage<errors::FormatError>(StrEq(c.message)));
  }
  // A single byte is too short for any ZIP archive, so this takes the branch that wraps the
  // container error and adds the path.
  base::testing::write_file(dir / "not-a-zip", "x");
  EXPECT_THAT([&] { inspect_mlx_family(dir / "not-a-zip"); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("cannot read MLX family archive: " + (dir / "not-a-zip").string())));
  // An ordinary archive fails in the inspection, before any chunk is verified.
  write_archive(dir / "plain.vellox", [](Json& m) { m.as_object().erase("lmstudio_family"); });
  // The flag would be set by the first report of the chunk verification, so it has to stay false
  // when the missing contract stops the call earlier.
  bool progressed = false;
  EXPECT_THROW(
      verify_mlx_family(
          dir / "plain.vellox",
          {.progress = [&](std::uint64_t, std::uint64_t) { progressed = true; }, .cancel = {}}),
      errors::FormatError);
  EXPECT_FALSE(progressed);
}

TEST_F(MlxFamilyArchive, TopLevelFilesAreUndeclaredPaths) {
  // Both roots have their directory entry, so the comparison of roots passes. "stray.txt" is its
  // own top component and matches no root, which leaves it to the last check.
  const Json entries = JsonArray{JsonObject{{"path", "Qwen-8bit"}, {"type", "directory"}},
                                 JsonObject{{"path", "Qwen-4bit"}, {"type", "directory"}},
                                 JsonObject{{"path", "stray.txt"}, {"type", "file"}}};
  EXPECT_THAT(
      [&] { validate_mlx_family_contract(&contract, entries); },
      ThrowsMessage<errors::FormatError>(StrEq("MLX family archive contains an undeclared path")));
}

// Two quantizations of one model on disk, packed through archive creation.
class MlxFamilyPacking : public ::testing::Test {
 protected:
  // The same two folders as in the fixture above, but only written to disk here: labels,
  // inspection and contract are left to the packer.
  void SetUp() override {
    vellox::testing::write_mlx_model(q8, {.bits = 8, .shards = 1});
    vellox::testing::write_mlx_model(q4, {.bits = 4, .shards = 2});
    std::filesystem::create_directories(q4 / "extra");
    base::testing::write_file(q4 / "extra" / "notes.txt", "n");
  }

  std::string failure(const std::vector<std::pair<std::string, std::filesystem::path>>& members,
                      const std::string& parent, bool with_planner = true) {
    try {
      pack_mlx_family(members, output, parent, {.planner = with_planner ? &planner : nullptr});
    } catch (const errors::VelloxError& error) {
      return error.what();
    }
    return "<none>";
  }

  // The paths below are initialized from this member, so it has to stay declared ahead of them.
  TempDir dir;
  std::filesystem::path q8 = dir / "models" / "Qwen-8bit";
  std::filesystem::path q4 = dir / "models" / "Qwen-4bit";
  // The "out" folder is not created in advance, so its absence after a refusal shows that nothing
  // was written.
  std::filesystem::path output = dir / "out" / "family.mlxfamily.vellox";
  vellox::testing::FakeArchivePlanner planner;
};

TEST_F(MlxFamilyPacking, PacksVerifiesAndRestoresEveryMemberByteForByte) {
  // The expected total is taken from the folders themselves. It has to match the raw size in the
  // summary as well as the total in the progress reports.
  const std::uint64_t total = lmstudio_models::inspect_mlx_bundle(q8).logical_bytes +
                              lmstudio_models::inspect_mlx_bundle(q4).logical_bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const Json result = pack_mlx_family(
      {{"q8", q8}, {"q4", q4}}, output, "q8",
      {.progress = [&](std::uint64_t done, std::uint64_t all) { reports.emplace_back(done, all); },
       .planner = &planner});

  // The creation summary, then the family's figures in their order.
  std::vector<std::string> keys;
  for (const base::JsonMember& member : result.as_object()) keys.emplace_back(member.key);
  // Guards the iterator arithmetic below: seven family keys plus at least one key from the
  // creation itself.
  ASSERT_GE(keys.size(), 8u);
  // Only the tail is compared, so the creation summary may gain or lose keys of its own without
  // breaking this test.
  EXPECT_THAT(std::vector<std::string>(keys.end() - 7, keys.end()),
              ElementsAre("format", "version", "model_format", "parent", "raw_family_bytes",
                          "saving_vs_raw_fraction", "verified"));
  EXPECT_EQ(result.at("format").as_string(), "vellox-lmstudio-family");
  EXPECT_EQ(result.at("parent").as_string(), "q8");
  EXPECT_EQ(result.at("raw_family_bytes"), result.at("raw_bytes"));
  EXPECT_EQ(result.at("raw_bytes"), Json(total));
  const double archive = static_cast<double>(*result.at("archive_bytes").to_uint64());
  EXPECT_DOUBLE_EQ(result.at("saving_vs_raw_fraction").as_float(),
                   1.0 - archive / static_cast<double>(total));
  // The reported archive size has to be the real size of the file on disk.
  EXPECT_EQ(archive, static_cast<double>(std::filesystem::file_size(output)));
  EXPECT_TRUE(result.at("verified").as_bool());
  ASSERT_FALSE(reports.empty());
  // Each report carries the sum over both members, not the size of the member being packed at the
  // time.
  for (const auto& [done, all] : reports) EXPECT_EQ(all, total);
  // Shows that the planner handed in through the options was really asked.
  EXPECT_FALSE(planner.requests.empty());

  // Reads the manifest straight from the written file, so the contract is checked independently of
  // the family reader.
  const Json manifest = format::read_manifest(base::ZipReader(output));
  EXPECT_EQ(manifest.at("kind").as_string(), "checkpoint");
  const Json& contract = manifest.at("lmstudio_family");
  EXPECT_EQ(contract.at("members").at(std::size_t{0}).at("label").as_string(), "q8");
  EXPECT_EQ(contract.at("members").at(std::size_t{1}).at("archive_root").as_string(), "Qwen-4bit");

  EXPECT_EQ(verify_mlx_family(output).at("members"), Json(2));
  for (const auto& [label, folder] :
       std::vector<std::pair<std::string, std::filesystem::path>>{{"q8", q8}, {"q4", q4}}) {
    SCOPED_TRACE(label);
    const std::filesystem::path back = dir / "back" / label;
    // Only the parent folder is made; the restore has to create the member's folder itself and
    // refuses one that already exists.
    std::filesystem::create_directories(back.parent_path());
    EXPECT_TRUE(restore_mlx_member(output, label, back).at("complete").as_bool());
    auto restored = base::testing::snapshot_tree(back);
    auto original = base::testing::snapshot_tree(folder);
    // The "." entry is removed on both sides, so the comparison covers what lies below the two
    // folders.
    restored.erase(".");
    original.erase(".");
    EXPECT_EQ(restored, original);
  }

  // The creation's own refusal passes unchanged; with overwrite the archive is made anew.
  EXPECT_THROW(pack_mlx_family({{"q8", q8}}, output, "q8", {.planner = &planner}),
               errors::VelloxError);
  // A single member is its own parent here. The pack replaces the family of two, which the
  // inspection then confirms by finding one member.
  const Json alone =
      pack_mlx_family({{"q8", q8}}, output, "q8", {.overwrite = true, .planner = &planner});
  EXPECT_TRUE(alone.at("verified").as_bool());  // a family of one
  EXPECT_EQ(inspect_mlx_family(output).at("members").size(), 1u);
}

TEST_F(MlxFamilyPacking, RefusesBadMembersBeforeWritingAnything) {
  const std::string labels = "MLX family requires unique safe labels and a valid parent";
  std::vector<std::pair<std::string, std::filesystem::path>> many;
  // The loop runs up to and including the limit, so it makes 10001 members, one too many. Their
  // folders do not exist; getting the label message shows that the count is checked before any
  // folder is read.
  for (std::size_t i = 0; i <= MAX_FAMILY_MEMBERS; ++i) {
    many.emplace_back("m" + std::to_string(i), dir / "absent" / std::to_string(i));
  }
  EXPECT_EQ(failure(many, "m0"), labels);
  many.pop_back();  // 10000 pass the label check and reach the first folder
  EXPECT_THAT(failure(many, "m0"), ::testing::StartsWith("MLX model directory is unavailable"));

  // These two folders differ in their parent but share the name "model", so they would claim the
  // same top-level folder in the archive.
  vellox::testing::write_mlx_model(dir / "a" / "model", {.bits = 8, .shards = 1});
  vellox::testing::write_mlx_model(dir / "b" / "model", {.bits = 4, .shards = 1});
  // Three layers give this model another structure than q8, while its folder name is still
  // different from q8's, so the name check lets the pair through to the compatibility check.
  vellox::testing::write_mlx_model(dir / "other" / "Qwen-4bit",
                                   {.bits = 4, .layers = 3, .shards = 1});
  vellox::testing::write_mlx_model(dir / "broken", {.bits = 4, .shards = 2});
  // The shard index still names the second file, so the model counts as incomplete and not as a
  // smaller one.
  std::filesystem::remove(dir / "broken" / "model-00002-of-00002.safetensors");
  // One link is the member folder itself, the other lies above it. Only the first is refused.
  base::testing::make_symlink(q4, dir / "linked");
  base::testing::make_symlink(dir / "models", dir / "models-link");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::filesystem::path>> members;
    std::string parent;
    std::string message;
  };
  // In the cases with a malformed label the parent repeats that label, so an unknown parent cannot
  // be the cause of the refusal. "same folder twice" uses two different labels, so it passes the
  // label check and fails on the folder name.
  for (const Case& c : std::vector<Case>{
           {"no members", {}, "q8", labels},
           {"same label", {{"q8", q8}, {"q8", q4}}, "q8", labels},
           {"long label", {{std::string(129, 'a'), q8}}, std::string(129, 'a'), labels},
           {"leading dot", {{".q8", q8}}, ".q8", labels},
           {"leading dash", {{"-q8", q8}}, "-q8", labels},
           {"unknown parent", {{"q8", q8}, {"q4", q4}}, "q2", labels},
           {"linked member",
            {{"q8", q8}, {"q4", dir / "linked"}},
            "q8",
            "MLX family packing does not follow symbolic links"},
           {"incomplete member",
            {{"q8", q8}, {"q4", dir / "broken"}},
            "q8",
            "MLX member 'q4' is incomplete: MLX shard index has a missing shard"},
           {"same folder name",
            {{"q8", dir / "a" / "model"}, {"q4", dir / "b" / "model"}},
            "q8",
            "MLX family members require unique directory names"},
           {"same folder twice",
            {{"q8", q8}, {"again", q8}},
            "q8",
            "MLX family members require unique directory names"},
           {"two models",
            {{"q8", q8}, {"q4", dir / "other" / "Qwen-4bit"}},
            "q8",
            "MLX family members are not structurally compatible"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.members, c.parent), c.message);
    // Checked after each case, so a write would be pinned to the case that caused it.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
  // Members are inspected before the planner is asked for; a link above the folder is no refusal.
  EXPECT_EQ(failure({{"q8", q8}, {"q4", dir / "broken"}}, "q8", false),
            "MLX member 'q4' is incomplete: MLX shard index has a missing shard");
  // Reaching the planner error proves that the member below a linked folder passed the symlink
  // test, the inspection and the compatibility check.
  EXPECT_EQ(failure({{"q8", dir / "models-link" / "Qwen-8bit"}, {"q4", q4}}, "q8", false),
            "VX-PROTECTED-PLANNER-REQUIRED");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  // Most cases above did pass a planner, so this shows that none of them got as far as planning an
  // archive.
  EXPECT_TRUE(planner.requests.empty());
}

}  // namespace
}  // namespace vellox::mlx_family
