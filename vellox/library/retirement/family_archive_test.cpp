// Retirement against a real GGUF family archive through the build's own table of kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::retirement {
namespace {

// Runs one member through retire, find and restore, then retires it again in a batch with its
// parent, all against the same archive and receipts folder. Each step relies on the journals the
// earlier ones left.
TEST(RetirementWithFamilyArchive, RetiresFindsAndRestoresByteExact) {
  base::testing::TempDir dir;
  const auto models = dir.path() / "models";
  const auto folder = models / "pub" / "tiny";
  std::filesystem::create_directories(folder);
  const testing::SmallFamily family = testing::write_small_family(folder);
  const auto archive = dir.path() / "tiny.gguffamily.vellox";
  gguf_family::pack_gguf_family({{"parent", family.parent}, {"q5_0", family.q5_0}}, archive,
                                "parent");
  // Digests and bytes must be read now, because the originals are gone once retired.
  const std::string parent_sha = base::sha256_file_hex(family.parent);
  const std::string child_sha = base::sha256_file_hex(family.q5_0);
  const base::Bytes child_bytes = base::testing::read_bytes(family.q5_0);
  const auto receipts = dir.path() / "receipts";

  const base::Json single = retire_original(family.q5_0, archive, "q5_0",
                                            {.expected_sha256 = child_sha,
                                             .confirmation_sha256 = child_sha,
                                             .approved_roots = {models},
                                             .receipts_directory = receipts,
                                             .loaded = false});
  EXPECT_FALSE(base::lstat_path(family.q5_0));
  // The lookup gets the source, archive, label and digest but no receipt path, so matching
  // receipts below prove that it found the journal just written.
  const auto found =
      find_completed_retirement(receipts, {family.q5_0, archive, "q5_0", child_sha, {models}});
  // ASSERT rather than EXPECT, since the next line dereferences the optional.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("receipt"), single.at("receipt"));
  // A completed retirement still holds the archive: with the original gone, the archive is what it
  // can be restored from.
  EXPECT_EQ(active_retirements_for(receipts, archive).size(), 1u);

  const base::Json restored =
      restore_committed_retirement(single.at("receipt").as_string(), {models});
  // The source path was vacant before the restore, and the result reports reused as false.
  EXPECT_FALSE(restored.at("reused").as_bool());
  EXPECT_EQ(base::testing::read_bytes(family.q5_0), child_bytes);
  // Once the original is back, its journal no longer counts against the archive, though the file
  // stays in the receipts folder, as the count of three below shows.
  EXPECT_TRUE(active_retirements_for(receipts, archive).empty());

  // The restored q5_0 can be retired a second time from the same path. Only its entry gives
  // expected_size, so the batch covers a member with the size and one without.
  const auto results =
      retire_originals({{.source = family.parent,
                         .label = "parent",
                         .expected_sha256 = parent_sha,
                         .confirmation_sha256 = parent_sha},
                        {.source = family.q5_0,
                         .label = "q5_0",
                         .expected_sha256 = child_sha,
                         .confirmation_sha256 = child_sha,
                         .expected_size = static_cast<std::int64_t>(child_bytes.size())}},
                       archive, {models}, receipts);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_FALSE(base::lstat_path(family.parent));
  // Three journals are one from the restored single retirement and two from the batch; recovery
  // finds nothing to change in any of them.
  EXPECT_EQ(recover_retirements(receipts, {models}).at("unchanged").size(), 3u);
  // Only the two batch journals remain active, because the restored one has dropped out.
  EXPECT_EQ(active_retirements_for(receipts, archive).size(), 2u);
}

}  // namespace
}  // namespace vellox::retirement
