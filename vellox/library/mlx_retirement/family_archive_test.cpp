// Folder retirement against a real MLX family archive through the build's own table of kinds.
// The archive's readers may start worker threads, so the whole test runs in a child process: the
// crash tests of this executable fork, and a forking parent must stay single-threaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::mlx_retirement {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Packs the two folders into one family archive, as the family packer lays it out.
void write_family(const fs::path& archive,
                  const std::vector<std::pair<std::string, fs::path>>& members) {
  // Every bundle is inspected before the archive is built, because the family contract below needs
  // all of them together.
  std::vector<std::pair<std::string, lmstudio_models::ModelBundle>> bundles;
  for (const auto& [label, folder] : members) {
    bundles.emplace_back(label, lmstudio_models::inspect_mlx_bundle(folder));
  }
  vellox::testing::ArchiveBuilder builder;
  for (const auto& [label, bundle] : bundles) {
    builder.add_directory(bundle.name);
    for (const lmstudio_models::ModelFile& file : bundle.files) {
      // Entries are named by bundle and relative path, and each is stored with mode 0644 whatever
      // the file has on disk.
      builder.add_file(bundle.name + "/" + file.relative_path, base::testing::read_bytes(file.path),
                       {}, 0644);
    }
  }
  Json manifest = builder.manifest();
  // The contract joins the manifest the builder made from the entries, and that extended manifest
  // is what gets written. It also takes the first member's label, so members must not be empty;
  // here that is "q8".
  manifest["lmstudio_family"] = mlx_family::build_mlx_family_contract(bundles, members[0].first);
  builder.write(archive, {.manifest = manifest});
}

// Takes one member through its whole life: retire, find, hint, recover, restore. Each step works
// on the receipt left by the one before, so the order matters.
void retire_find_and_restore(const fs::path& base) {
  const fs::path models = base / "models";
  const fs::path q8 = models / "pub" / "Qwen-8bit";
  const fs::path q4 = models / "pub" / "Qwen-4bit";
  vellox::testing::write_mlx_model(q8, {.bits = 8, .shards = 1});
  // Two shards give the file name model-00001-of-00002.safetensors that is read below.
  vellox::testing::write_mlx_model(q4, {.bits = 4, .shards = 2});
  const fs::path archive = base / "families" / "Qwen.mlxfamily.vellox";
  fs::create_directories(archive.parent_path());
  write_family(archive, {{"q8", q8}, {"q4", q4}});
  const fs::path receipts = base / "receipts";
  // Digest and weights are taken now because the retirement removes the folder, and the restored
  // one is compared with them.
  const std::string tree = mlx_runtime::directory_manifest(q4).at("tree_sha256").as_string();
  const base::Bytes weights = base::testing::read_bytes(q4 / "model-00001-of-00002.safetensors");

  const Json retired = retire_mlx_directory(q4, archive, "q4",
                                            {.expected_tree_sha256 = tree,
                                             .confirmation_sha256 = tree,
                                             .approved_roots = {models},
                                             .receipts_directory = receipts,
                                             .loaded = false});
  EXPECT_FALSE(base::lstat_path(q4));
  // Only the sibling remains, so no staging folder or scratch copy was left beside the source
  // either.
  EXPECT_THAT(base::testing::names_in(q4.parent_path()), ::testing::ElementsAre("Qwen-8bit"));
  const auto found = find_completed_mlx_retirement(receipts, q4, archive, "q4", tree, {models});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("receipt"), retired.at("receipt"));
  EXPECT_EQ(completed_mlx_retirement_hints(receipts, archive, {models}).at("q4").at("source"),
            Json(q4.string()));
  // A committed retirement still counts as active for its archive; only the restore below brings
  // this to zero.
  EXPECT_EQ(retirement::active_retirements_for(receipts, archive).size(), 1u);
  // The journal is already settled, so recovery lists it as unchanged and the restore still finds
  // it committed.
  EXPECT_EQ(recover_mlx_retirements(receipts, {models}).at("unchanged").size(), 1u);

  const Json restored =
      restore_committed_mlx_retirement(retired.at("receipt").as_string(), {models});
  // The folder was gone, so it had to be rebuilt from the archive and nothing could be reused.
  EXPECT_FALSE(restored.at("reused").as_bool());
  EXPECT_EQ(mlx_runtime::directory_manifest(q4).at("tree_sha256").as_string(), tree);
  EXPECT_EQ(base::testing::read_bytes(q4 / "model-00001-of-00002.safetensors"), weights);
  EXPECT_TRUE(retirement::active_retirements_for(receipts, archive).empty());
}

TEST(MlxRetirementWithFamilyArchive, RetiresFindsAndRestoresByteExact) {
  base::testing::TempDir dir;
  // Canonical, because the hints return resolved paths and are compared with q4 as plain text.
  const fs::path base = fs::canonical(dir.path());
  EXPECT_TRUE(base::testing::in_other_process([&] {
    retire_find_and_restore(base);
    // Failed expectations are recorded in the child's memory only, so the exit status carries them
    // to the parent. This also covers the ASSERT, which merely returns early from the function.
    if (::testing::Test::HasFailure()) std::_Exit(1);
  }));
}

}  // namespace
}  // namespace vellox::mlx_retirement
