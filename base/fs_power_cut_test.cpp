/*
 * Checks what a simulated power cut leaves of a tree, given which files and folders were synced
 * before it. The first two tests record real changes, cut, and read the tree back; the last runs
 * the same publication through the crash harness, where process death and power cuts give
 * different verdicts. The recording is process-wide, so it must begin after a test has laid out
 * its starting files, which then count as durable, and be stopped at the end.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

class PowerCut : public ::testing::Test {
 protected:
  void TearDown() override {
    // An assertion may leave a test in mid-recording, and the next test would then inherit it.
    stop_power_cut_recording();
    clear_fs_faults();
  }
  TempDir dir;
};

// Keeps a missing file (nullopt) apart from an empty one (""), which the table below depends on. A
// dangling link would count as present.
std::optional<std::string> content(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  return testing::read_file(path);
}

// Writes "new" to a temporary beside `target` and renames it over, syncing the file and the folder
// only when told to.
void publish(const fs::path& target, bool sync_file, bool sync_folder) {
  TempFile temp = create_temp_file(target.parent_path(), target.filename().string(), ".tmp");
  write_all(temp.fd.get(), as_bytes("new"));
  if (sync_file) sync_fd(temp.fd.get());
  // The writer's descriptor is gone before the cut; the recorder reverts the data through its own
  // duplicate.
  temp.fd.close();
  rename_path(temp.path, target);
  if (sync_folder) sync_directory(target.parent_path());
}

TEST_F(PowerCut, KeepsOnlyWhatFsyncsMadeDurable) {
  struct Case {
    const char* name;
    bool old_exists;
    bool sync_file;
    bool sync_folder;
    std::optional<std::string> after_cut;
  };
  // The two syncs decide separate things: the folder's whether the new name survives, the file's
  // whether its data does. Syncing just the folder therefore leaves the new name with no content,
  // even where "old" was before.
  for (const Case& c : std::vector<Case>{
           {"nothing synced: the new name is gone", false, false, false, std::nullopt},
           {"file synced, folder not: the name is gone", false, true, false, std::nullopt},
           {"folder synced, file not: the name holds no data", false, false, true, ""},
           {"both synced: the file is there", false, true, true, "new"},
           {"nothing synced over an old file: the old one is back", true, false, false, "old"},
           {"folder synced, file not, over an old file: torn", true, false, true, ""},
           {"both synced over an old file: the new one", true, true, true, "new"},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path work = dir / "work";
    fs::remove_all(work);
    fs::create_directory(work);
    // Written before recording starts, so the cut treats "old" as durable.
    if (c.old_exists) testing::write_file(work / "state", "old");
    start_power_cut_recording(dir / "keep");
    publish(work / "state", c.sync_file, c.sync_folder);
    simulate_power_cut();
    EXPECT_EQ(content(work / "state"), c.after_cut);
    // A subset, because in some cases not even "state" remains.
    EXPECT_THAT(testing::names_in(work), ::testing::IsSubsetOf({"state"}));  // no temporary
    fs::remove_all(dir / "keep");
  }
}

TEST_F(PowerCut, RevertsUnsyncedDataRemovalsAndFoldersNewestFirst) {
  const fs::path work = dir / "work";
  fs::create_directories(work / "old");
  testing::write_file(work / "journal", "durable");
  testing::write_file(work / "old" / "file", "kept");
  start_power_cut_recording(dir / "keep");
  {
    UniqueFd fd = open_file(work / "journal", O_WRONLY | O_APPEND);
    write_all(fd.get(), as_bytes(" appended"));
  }
  // The file goes before its folder, so the cut has to bring the folder back first for the file to
  // have a place to return to.
  remove_file(work / "old" / "file");
  remove_empty_directory(work / "old");
  make_directory(work / "new", 0700);
  atomic_write_file(work / "new" / "inside", as_bytes("x"));  // durable in "new" only
  simulate_power_cut();
  EXPECT_EQ(content(work / "journal"), "durable");
  EXPECT_EQ(content(work / "old" / "file"), "kept");
  EXPECT_FALSE(fs::exists(work / "new"));  // its own name was never synced

  // Once synced, the same changes stay.
  start_power_cut_recording(dir / "keep2");
  {
    UniqueFd fd = open_file(work / "journal", O_WRONLY | O_APPEND);
    write_all(fd.get(), as_bytes(" appended"));
    sync_fd(fd.get());
  }
  remove_file(work / "old" / "file");
  remove_empty_directory(work / "old");
  make_directory(work / "new", 0700);
  // Syncs `work` and not `old`. The removal of old/file is thus not durable by itself, but its
  // folder's removal is, and there is no place left to put the file back.
  sync_directory(work);
  simulate_power_cut();
  EXPECT_EQ(content(work / "journal"), "durable appended");
  EXPECT_FALSE(fs::exists(work / "old"));
  EXPECT_TRUE(fs::is_directory(work / "new"));
}

// Under the power-cut model the harness catches what a process death cannot: a rename published
// before its data was synced.
TEST_F(PowerCut, HarnessCatchesAMissingFsyncThatAKillCannot) {
  const fs::path workspace = dir / "work";
  fs::create_directory(workspace);
  const fs::path target = workspace / "state";
  // The folder is synced in both runs, so the missing file sync is the single difference between
  // them.
  const auto run = [&](bool sync_file) {
    return testing::run_crash_points({
        .workspace = workspace,
        .root = workspace,
        .setup = [&] { testing::write_file(target, "old", 0600); },
        .operation = [&] { publish(target, sync_file, /*sync_folder=*/true); },
        .recover =
            [&] {
              for (const std::string& name : testing::names_in(workspace)) {
                if (name.ends_with(".tmp")) fs::remove(workspace / name);
              }
            },
    });
  };
  const testing::CrashOutcome careless = run(false);
  ASSERT_FALSE(careless.failures.empty());
  for (const std::string& failure : careless.failures) {
    EXPECT_THAT(failure, ::testing::StartsWith("power cut ")) << failure;
  }
  // The rename is atomic for a process that dies, so each stop ends in the whole old or whole new
  // state.
  EXPECT_EQ(careless.ended_old + careless.ended_new, careless.points);  // every kill recovered

  const testing::CrashOutcome careful = run(true);
  EXPECT_THAT(careful.failures, ::testing::IsEmpty());
  EXPECT_EQ(careful.power_cuts, careful.points + 1);  // and one after the complete run
  // Cuts must have fallen on both sides of the rename becoming durable, or the empty failure list
  // would prove little.
  EXPECT_GT(careful.power_cut_old, 0u);
  EXPECT_GT(careful.power_cut_new, 0u);
}

}  // namespace
}  // namespace base
