/*
 * Covers publishing a file through a temporary, removing a tree by first renaming it out of sight,
 * taking an owner-only lock file, and resolving paths strictly. The tests compare the folder's
 * names and contents after success, refusal and abandonment, so a leftover temporary fails them
 * too. The removal runs under the crash harness, and the lock test uses a second thread to change
 * the name while the lock is awaited.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using testing::names_in;

class Publication : public ::testing::Test {
 protected:
  // Faults are process-wide and would otherwise reach the next test.
  void TearDown() override { clear_fs_faults(); }
  TempDir dir;
};

TEST_F(Publication, PublishesWholeUnderEitherPolicyAndLeavesNothingWhenAbandoned) {
  const fs::path target = dir / "state";
  testing::write_file(target, "old");
  {
    // The scope ends without a commit, so the destructor has to remove the temporary.
    FilePublication abandoned(target);
    abandoned.write(as_bytes("half"));
  }  // goes away uncommitted
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("state"));

  FilePublication keep(target, {.publish = Publish::Keep});
  keep.write(as_bytes("new"));
  // Keep refuses an existing target at commit, not at construction, and the refused commit must
  // also clear its temporary away: the listing below is taken while `keep` is still alive.
  try {
    keep.commit();
    ADD_FAILURE() << "an existing target was replaced";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("state"));

  // A writer that reopens the temporary by its name: commit syncs it through its own open.
  FilePublication by_name(target, {.mode = 0640});
  // The publication gives up its own descriptor, so that the content can be written through the
  // name alone.
  by_name.close();
  testing::write_file(by_name.temporary(), "by name", 0640);
  by_name.commit();
  EXPECT_EQ(testing::read_file(target), "by name");
  EXPECT_EQ(lstat_path(target)->mode & 07777, 0640u);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("state"));
}

TEST_F(Publication, RemovalRenamedOutLeavesTheEntryWholeOrHiddenAtEveryStop) {
  const fs::path workspace = dir / "work";
  fs::create_directory(workspace);
  const testing::CrashOutcome outcome = testing::run_crash_points({
      .workspace = workspace,
      .root = workspace,
      .setup =
          [&] {
            testing::make_dir(workspace / "tree", 0700);
            testing::write_file(workspace / "tree" / "a", "a");
            testing::write_file(workspace / "tree" / "b", "b");
          },
      .operation = [&] { remove_renamed_out(workspace / "tree", workspace / ".tree.gone"); },
      // The folder's readers pass over the hidden name; recovery finishes its removal.
      .recover = [&] { fs::remove_all(workspace / ".tree.gone"); },
  });
  EXPECT_THAT(outcome.failures, ::testing::IsEmpty());
  // Stops must have landed both before and after the rename, or the test would have seen one side
  // of it.
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
  // Shows that the harness took the two reference states the right way round: the tree is present
  // in the old one and gone from the new.
  EXPECT_EQ(outcome.new_state.count("tree"), 0u);
  EXPECT_EQ(outcome.old_state.count("tree/a"), 1u);
}

TEST_F(Publication, PrivateLockRefusesUnsafeFilesAndIsExclusive) {
  const fs::path lock = dir / "lock";
  {
    const UniqueFd held = lock_private_file(lock, /*wait=*/false);
    EXPECT_EQ(lstat_path(lock)->mode & 07777, 0600u);
    try {
      // The refusal has to come within the same process too, and at once, since `wait` is false.
      lock_private_file(lock, /*wait=*/false);
      ADD_FAILURE() << "a held lock was taken twice";
    } catch (const PrivateLockError& error) {
      EXPECT_EQ(error.problem(), PrivateLockError::Problem::Busy);
    }
  }
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Each file breaks one rule: mode 0640 lets the group read it, and a hard link gives it a second
  // name. These calls may wait, yet must refuse a file that nobody holds.
  for (const Case& c : std::vector<Case>{
           {"group bits", [&] { testing::write_file(lock, "", 0640); }},
           {"a second name",
            [&] {
              testing::write_file(lock, "", 0600);
              fs::create_hard_link(lock, dir / "other");
            }},
       }) {
    SCOPED_TRACE(c.name);
    // The order matters for the second case, which needs both names free to make its link.
    fs::remove(lock);
    fs::remove(dir / "other");
    c.make();
    try {
      lock_private_file(lock, /*wait=*/true);
      ADD_FAILURE() << "an unsafe lock file was taken";
    } catch (const PrivateLockError& error) {
      EXPECT_EQ(error.problem(), PrivateLockError::Problem::Unsafe);
    }
  }

  // A swap of the name while the lock was awaited is noticed once it is taken.
  fs::remove(lock);
  fs::remove(dir / "other");
  UniqueFd first = lock_private_file(lock, /*wait=*/false);
  // The inode number lets the swapper recognise a waiter on this very file.
  struct stat held {};
  ASSERT_EQ(::fstat(first.get(), &held), 0);
  std::thread swapper([&] {
    // The swap must come while the lock is awaited; a failed wait still releases it.
    EXPECT_TRUE(testing::eventually([&] { return testing::flock_waiter_on(held.st_ino); }))
        << "the lock was never awaited";
    // The waiter has the old file open, and by the time it gets the lock the name leads to a
    // different one. Locking the old file would exclude nobody who opens the name now.
    fs::rename(lock, dir / "moved");
    testing::write_file(lock, "", 0600);
    first.reset();
  });
  try {
    lock_private_file(lock, /*wait=*/true);
    ADD_FAILURE() << "a swapped lock file was taken";
  } catch (const PrivateLockError& error) {
    EXPECT_EQ(error.problem(), PrivateLockError::Problem::Changed);
  }
  swapper.join();
}

TEST(RealPathStrict, RefusesWhatIsMissingWhereRealPathKeepsIt) {
  TempDir dir;
  fs::create_symlink(dir / "missing", dir / "dangling");
  // The plain form follows the dangling link and keeps the missing rest, giving missing/x.
  EXPECT_EQ(real_path(dir / "dangling" / "x"), real_path(dir.path()) / "missing" / "x");
  for (const fs::path& path : {dir / "dangling", dir / "absent" / "x"}) {
    try {
      real_path_strict(path);
      ADD_FAILURE() << path;
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), ENOENT);
    }
  }
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "alias");
  // Here ".." follows the link's target: alias leads to real, its parent is the test folder, and
  // alias leads to real again.
  EXPECT_EQ(real_path_strict(dir / "alias" / ".." / "alias"), real_path(dir.path()) / "real");
}

}  // namespace
}  // namespace base
