// The custody query over a folder: which journals a removal of a file or a whole tree would break.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::retirement {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RetirementCustody, ATreeCoversTheArchivesBelowItAndNoSiblingNamedAlike) {
  base::testing::TempDir dir;
  // Resolves links in the temporary path itself, so that "linked" below is the only link in play.
  const fs::path root = fs::canonical(dir.path());
  const fs::path receipts = root / "receipts";
  const fs::path outputs = root / "outputs";
  fs::create_directories(receipts);
  fs::create_directories(outputs / "restores" / "r" / "sub");
  const auto journal = [&](const std::string& name, const std::string& state,
                           const fs::path& archive) {
    // The path goes into the JSON unescaped, which works as long as it holds no quote or
    // backslash.
    base::testing::write_file(
        receipts / name, R"({"state":")" + state + R"(","archive":")" + archive.string() + R"("})");
    return receipts / name;
  };
  const fs::path single = journal("retirement-" + std::string(32, 'a') + ".json", "committed",
                                  outputs / "exports" / "a.vellox");
  // Lies under restores/r like the next journal, but its rolled-back state must keep it out of
  // every result.
  journal("retirement-" + std::string(32, 'b') + ".json", "rolled_back",
          outputs / "restores" / "r" / "old.vellox");
  // Shows that journals with the "mlx-" prefix are found too, and that a staged retirement already
  // counts as active.
  const fs::path folder = journal("mlx-retirement-" + std::string(32, 'c') + ".json", "staged",
                                  outputs / "restores" / "r" / "sub" / "m.vellox");
  fs::create_directory_symlink(outputs, root / "linked");

  EXPECT_THAT(active_retirements_under(receipts, outputs / "exports" / "a.vellox"),
              ElementsAre(single));
  // The journal records the real path while the query goes through the link, so this passes only
  // if the link is resolved before comparing.
  EXPECT_THAT(active_retirements_under(receipts, root / "linked" / "restores" / "r"),
              ElementsAre(folder));
  // ElementsAre checks order: the "retirement-" journal comes before the "mlx-retirement-" one,
  // which plain sorting by name would reverse.
  EXPECT_THAT(active_retirements_under(receipts, outputs), ElementsAre(single, folder));
  // "su" is a prefix of "sub" as text but not as a path component, so it must not match; "a"
  // against "a.vellox" below is the same case.
  EXPECT_THAT(active_retirements_under(receipts, outputs / "restores" / "r" / "su"), IsEmpty());
  EXPECT_THAT(active_retirements_under(receipts, outputs / "exports" / "a"), IsEmpty());
  // A missing receipts folder yields an empty result, not an error.
  EXPECT_THAT(active_retirements_under(root / "none", outputs), IsEmpty());

  // A journal that cannot be read may name anything.
  const fs::path damaged = receipts / ("retirement-" + std::string(32, 'd') + ".json");
  base::testing::write_file(damaged, "{");
  // This same query was empty above; only the unreadable journal has been added.
  EXPECT_THAT(active_retirements_under(receipts, outputs / "restores" / "r" / "su"),
              ElementsAre(damaged));
  // The two are the committed journal for this archive and the damaged one; the staged journal
  // names another archive.
  EXPECT_EQ(active_retirements_for(receipts, outputs / "exports" / "a.vellox").size(), 2u);
}

}  // namespace
}  // namespace vellox::retirement
