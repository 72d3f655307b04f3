/*
 * Exercises the console's disk accounting and its clean-up of leftover family temporaries on real
 * folders made for each test. The counting tests build a small tree with known byte sizes and
 * compare exact totals, with links, pipes and missing paths mixed in. The clean-up tests backdate
 * entries, run the clean-up against a job repository and then list what is left. Failures that are
 * hard to provoke on a real disk come from an injected fault table, which has to be cleared before
 * the next test starts.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::names_in;
using base::testing::TempDir;
using base::testing::write_file;

// Sets the entry's own modification time (a link's, not its target's) `age` seconds back.
void age_entry(const fs::path& path, std::chrono::seconds age) {
  // utimensat wants whole seconds and the remaining nanoseconds apart: 1,500,000,000 ns becomes 1
  // s and 500,000,000 ns. The access time and the modification time both get this value.
  const auto then = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch());
  const timespec times[2] = {{static_cast<time_t>(ns.count() / 1'000'000'000),
                              static_cast<long>(ns.count() % 1'000'000'000)},
                             {static_cast<time_t>(ns.count() / 1'000'000'000),
                              static_cast<long>(ns.count() % 1'000'000'000)}};
  // ASSERT_EQ leaves only this helper when it fails; the calling test is marked failed but goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(DiskUsage, CountsRegularFilesOnlyAndNeverFollowsLinks) {
  TempDir dir;
  const fs::path root = dir / "models";
  make_dir(root);
  write_file(root / "ten", "0123456789");
  make_dir(root / "empty");
  make_dir(root / "nested");
  make_dir(root / "nested" / "deeper");
  write_file(root / "nested" / "deeper" / "five", "12345");
  // Placed outside root, so following link-to-big would lift the total from 15 to 4111.
  write_file(dir / "big", std::string(4096, 'x'));
  make_symlink(dir / "big", root / "link-to-big");
  make_symlink(dir.path(), root / "loop");  // a walk that followed links would count the tree again
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  // 10 bytes of "ten" plus 5 of "five"; folders, links and the pipe add nothing.
  EXPECT_EQ(path_disk_usage(root), 15);
  EXPECT_EQ(path_disk_usage(root / "ten"), 10);
  // The starting path obeys the same rule as the entries below it: a link counts zero, whatever it
  // points to.
  EXPECT_EQ(path_disk_usage(root / "link-to-big"), 0);
  EXPECT_EQ(path_disk_usage(root / "fifo"), 0);
  EXPECT_EQ(path_disk_usage(dir / "missing"), 0);
  EXPECT_EQ(path_disk_usage(dir / "missing" / "below"), 0);
}

TEST(DiskUsage, ListingFailuresPropagate) {
  TempDir dir;
  make_dir(dir / "locked");
  write_file(dir / "locked" / "f", "abc");
  if (::geteuid() != 0) {  // permissions do not bind root
    // Mode 0 makes listing the folder fail. The mode is put back straight after the check, so in
    // the second half only the injected fault can stop the walk.
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    EXPECT_THROW(path_disk_usage(dir.path()), std::system_error);
    ::chmod((dir / "locked").c_str(), 0700);
  }

  // A listing the fault table fails stands for a folder removed while it is walked.
  base::inject_fs_fault({.operation = base::FsOperation::Any,
                         .path_contains = "locked",
                         .error = ENOENT,
                         .every = true});
  // A missing starting path counts as zero, but ENOENT from inside the walk has to throw, or the
  // caller would take a partial total for the full one.
  EXPECT_THROW(path_disk_usage(dir.path()), std::system_error);
  // There is no fixture here to clear the table, so the test does it itself; EXPECT_THROW lets
  // control get this far even when the check fails.
  base::clear_fs_faults();
}

TEST(DiskUsage, CombinedCountsNestedAndRepeatedRootsOnce) {
  TempDir dir;
  make_dir(dir / "A");
  make_dir(dir / "A" / "sub");
  write_file(dir / "A" / "top", "1234");
  write_file(dir / "A" / "sub" / "inner", "123456");
  make_dir(dir / "models");
  make_dir(dir / "models2");
  write_file(dir / "models" / "m", "12");
  write_file(dir / "models2" / "m", "123");
  make_symlink(dir / "A", dir / "A-link");

  const fs::path a = dir / "A";
  struct Case {
    std::string name;
    std::vector<fs::path> paths;
    std::int64_t bytes;
  };
  // A holds 4 + 6 = 10 bytes, so counting sub again would give 16 and counting A twice would give
  // 20. The sibling case expects 2 + 3 = 5: comparing paths as plain text would take models2 for a
  // part of models and answer 2.
  for (const Case& c : std::vector<Case>{
           {"outer then inner", {a, a / "sub"}, 10},
           {"inner then outer", {a / "sub", a}, 10},
           {"twice", {a, a}, 10},
           {"through a link and a parent step", {dir / "A-link", a / "sub" / ".."}, 10},
           {"sibling prefixes", {dir / "models", dir / "models2"}, 5},
           {"a missing path", {a, dir / "missing"}, 10},
           {"nothing", {}, 0},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(combined_disk_usage(c.paths), c.bytes);
  }
}

TEST(DiskUsage, WorkingBytesCountHiddenPackingAndTemporaryEntries) {
  TempDir dir;
  const fs::path root = dir / "families";
  make_dir(root);
  write_file(root / ".a.packing", "12345");
  make_dir(root / ".b.tmp");
  write_file(root / ".b.tmp" / "part", "123");
  write_file(root / ".tmp", "1");
  write_file(root / "a.packing", std::string(100, 'x'));
  write_file(root / ".a.packing.json", std::string(100, 'x'));
  write_file(root / ".vellox-cleanup-0123456789abcdef", std::string(100, 'x'));
  write_file(root / "family.vellox", std::string(100, 'x'));
  write_file(dir / "target", std::string(100, 'x'));
  make_symlink(dir / "target", root / ".c.tmp");

  // Only names with a leading dot and the ending .packing or .tmp count: 5 + 3 + 1 = 9, with the
  // folder .b.tmp counted by its contents. Each 100-byte file misses one of the two conditions,
  // and the link .c.tmp adds nothing although its name fits.
  EXPECT_EQ(family_working_bytes(root), 9);
  EXPECT_EQ(family_working_bytes(dir / "missing"), 0);
  // Unlike path_disk_usage, this count does follow a link given as the root itself.
  make_symlink(root, dir / "families-link");
  EXPECT_EQ(family_working_bytes(dir / "families-link"), 9);
  base::testing::write_file(dir / "plain-file", "x");
  EXPECT_THROW(family_working_bytes(dir / "plain-file"), std::system_error);
}

// dir_ comes first because the initializers of root_ and jobs_ use it; destruction runs backwards,
// so the repository is gone before the folder is.
class StaleTemporaries : public ::testing::Test {
 protected:
  void SetUp() override { make_dir(root_); }
  // Runs after a failed assertion too, so an injected fault can't reach the next test.
  void TearDown() override { base::clear_fs_faults(); }

  TempDir dir_;
  fs::path root_ = dir_ / "families";
  jobs::JobRepository jobs_{database::Database(dir_ / "console.sqlite3")};
};

TEST_F(StaleTemporaries, RemovesOnlyEntriesOlderThanTheMinimumAge) {
  // 299 and 301 seconds lie on either side of the default minimum age.
  write_file(root_ / ".a.tmp", "young");
  age_entry(root_ / ".a.tmp", std::chrono::seconds(299));
  make_dir(root_ / ".b.packing");
  make_dir(root_ / ".b.packing" / "inner");
  write_file(root_ / ".b.packing" / "inner" / "part", "old");
  // Ageing comes last, since adding an entry sets a folder's modification time to now. The
  // contents stay fresh, yet they go too: the age of the top entry alone decides.
  age_entry(root_ / ".b.packing", std::chrono::seconds(301));
  write_file(root_ / "keep.tmp", "not hidden");
  age_entry(root_ / "keep.tmp", std::chrono::hours(48));

  EXPECT_EQ(cleanup_stale_family_temporaries(root_, jobs_),
            base::Json(base::JsonObject{{"removed", 1}}));
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{".a.tmp", "keep.tmp"}));
}

TEST_F(StaleTemporaries, NegativeAgeActsAsZeroAndLinksAreRemovedNotFollowed) {
  make_dir(dir_ / "outside");
  write_file(dir_ / "outside" / "model.gguf", "weights");
  make_symlink(dir_ / "outside", root_ / ".linked.packing");
  write_file(root_ / ".fresh.tmp", "x");
  age_entry(root_ / ".linked.packing", std::chrono::seconds(1));
  age_entry(root_ / ".fresh.tmp", std::chrono::seconds(1));

  // One second of age is enough here, while the default minimum would have kept both entries.
  EXPECT_EQ(cleanup_stale_family_temporaries(root_, jobs_, -5).at("removed"), base::Json(2));
  EXPECT_TRUE(names_in(root_).empty());
  EXPECT_EQ(base::testing::read_file(dir_ / "outside" / "model.gguf"), "weights");
}

TEST_F(StaleTemporaries, ChangesNothingWhileAJobIsActiveOrWithoutAFolder) {
  write_file(root_ / ".a.tmp", "old");
  age_entry(root_ / ".a.tmp", std::chrono::hours(24 * 7));
  // No worker runs in this test, so a job that is merely queued already holds the clean-up back.
  jobs_.enqueue(jobs::testing::make_request("export", "artifact", "key-1"));
  EXPECT_EQ(cleanup_stale_family_temporaries(root_, jobs_).at("removed"), base::Json(0));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{".a.tmp"});

  // A repository without jobs, so the zeros below come from the folder and not from an active job.
  jobs::JobRepository idle{database::Database(dir_ / "other.sqlite3")};
  EXPECT_EQ(cleanup_stale_family_temporaries(dir_ / "missing", idle).at("removed"), base::Json(0));
  write_file(dir_ / "not-a-folder", "x");
  EXPECT_EQ(cleanup_stale_family_temporaries(dir_ / "not-a-folder", idle).at("removed"),
            base::Json(0));
}

TEST_F(StaleTemporaries, AFailedRenameOrRemovalSkipsOnlyThatEntry) {
  for (const char* name : {".a.tmp", ".b.tmp", ".c.tmp"}) {
    write_file(root_ / name, "old");
    age_entry(root_ / name, std::chrono::hours(1));
  }
  make_dir(root_ / ".d.packing");
  write_file(root_ / ".d.packing" / "part", "old");
  age_entry(root_ / ".d.packing", std::chrono::hours(1));

  // The clean-up first renames an entry to a quarantine name and then removes it. One fault hits
  // the rename of .a.tmp, the other a single removal, so two of the four entries are counted as
  // removed.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Rename, .path_contains = ".a.tmp", .error = EACCES});
  base::inject_fs_fault(
      {.operation = base::FsOperation::Remove, .path_contains = ".vellox-cleanup-", .error = EIO});
  EXPECT_EQ(cleanup_stale_family_temporaries(root_, jobs_).at("removed"), base::Json(2));

  // The entry whose rename failed stays as it was; the one whose removal failed stays under its
  // quarantine name, which neither the working-byte count nor a later clean-up treats as working.
  std::vector<std::string> left = names_in(root_);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], ".a.tmp");
  EXPECT_TRUE(left[1].starts_with(".vellox-cleanup-")) << left[1];
  // The prefix is followed by 16 characters.
  EXPECT_EQ(left[1].size(), std::string(".vellox-cleanup-").size() + 16);
  base::clear_fs_faults();
  // The 3 bytes are the "old" in .a.tmp; the quarantined entry adds nothing.
  EXPECT_EQ(family_working_bytes(root_), 3);
  EXPECT_EQ(cleanup_stale_family_temporaries(root_, jobs_).at("removed"), base::Json(1));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{left[1]});
}

}  // namespace
}  // namespace vellox::console::app
