/*
 * Runs the bounded journal reader and the folder listing over real files in a temporary folder.
 * The reader must answer nullopt, not throw or hang, for each entry that is no usable journal.
 */
#include "vellox/library/retirement/retirement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::retirement {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::TempDir;
using base::testing::write_file;
using ::testing::ThrowsMessage;

TEST(RetirementJournals, BoundedReaderPassesOverWhatIsNoJournal) {
  TempDir dir;
  write_file(dir / "ok.json", R"({"state":"committed"})");
  // One byte past the limit, the smallest size that must be refused.
  write_file(dir / "big.json", std::string(MAX_JOURNAL_BYTES + 1, ' '));
  // The byte 0xff never occurs in UTF-8, so decoding fails before JSON matters.
  write_file(dir / "bad.json", "\xff{");
  fs::create_symlink(dir / "ok.json", dir / "link.json");
  // A plain read-only open of a FIFO with no writer would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_journal_bounded(dir / "ok.json"),
            (base::JsonObject{{"state", Json("committed")}}));
  for (const char* name : {"big.json", "bad.json", "link.json", "fifo.json", "missing.json"}) {
    EXPECT_EQ(read_journal_bounded(dir / name), std::nullopt) << name;  // and never blocks
  }
  // Written in reverse to prove the sorting.
  write_file(dir / "retirement-b.json", "{}");
  write_file(dir / "retirement-a.json", "{}");
  write_file(dir / "retirement-.txt", "{}");
  write_file(dir / "mlx-retirement-a.json", "{}");
  EXPECT_THAT(journal_files(dir.path(), "retirement-"),
              ::testing::ElementsAre(dir / "retirement-a.json", dir / "retirement-b.json"));
  EXPECT_TRUE(journal_files(dir / "absent", "retirement-").empty());
}

}  // namespace
}  // namespace vellox::retirement
