/*
 * Exercises the file-system layer against real temporary folders: atomic writes, bounded and
 * positional reads, locks, temporaries, tree removal, fault injection, path resolution and folder
 * listing. Most failure tests arm a fault, run a call through errno_of, and then check that the
 * tree is unchanged. The armed faults and the free-space override are shared by the process, so
 * the fixture clears them after each test. The crash harness is tested here as well, with
 * operations whose stops can be counted by hand.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/folder_at.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

using testing::names_in;

void write_text(const fs::path& path, const std::string& text) { testing::write_file(path, text); }
std::string read_text(const fs::path& path) { return testing::read_file(path); }

// Gives 0 when nothing was thrown, so one comparison covers both success and failure. Exceptions
// of other types pass through and fail the test.
int errno_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

class Fs : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so an armed fault cannot reach the next test.
  void TearDown() override { clear_fs_faults(); }
  TempDir dir;
};

TEST_F(Fs, AtomicWriteReplacesWholeWithExactModeAndLeavesNothingBeside) {
  const fs::path target = dir / "state.json";
  write_text(target, "old");
  // Under umask 077 a plain create with 0640 would end as 0600, so the exact check below shows
  // that the mode is applied regardless of the umask.
  const mode_t previous_umask = ::umask(077);
  atomic_write_file(target, as_bytes("new content"), {.mode = 0640});
  ::umask(previous_umask);
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_EQ(lstat_path(target)->mode & 07777, 0640u);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("state.json"));
}

TEST_F(Fs, AtomicWriteWithoutOverwriteKeepsAnExistingTarget) {
  const fs::path target = dir / "once";
  // The first write finds the name free, which shows that the option refuses just an existing
  // target.
  atomic_write_file(target, as_bytes("first"), {.overwrite = false});
  EXPECT_EQ(errno_of([&] { atomic_write_file(target, as_bytes("second"), {.overwrite = false}); }),
            EEXIST);
  EXPECT_EQ(read_text(target), "first");
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("once"));
}

TEST_F(Fs, AtomicWriteFailureAtAnyStepLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    FsOperation operation;
    int error;
  };
  // One failure for each stage: while the temporary is filled, while it is flushed, and at the
  // step that would replace the target.
  for (const Case& c : std::vector<Case>{{"write", FsOperation::Write, ENOSPC},
                                         {"file flush", FsOperation::Fsync, EIO},
                                         {"rename", FsOperation::Rename, EXDEV}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / "data";
    write_text(target, "old");
    // No path is given, so the first call of that kind fails, whichever file it is for.
    inject_fs_fault({.operation = c.operation, .error = c.error});
    EXPECT_EQ(errno_of([&] { atomic_write_file(target, as_bytes("new")); }), c.error);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("data"));
    // Disarmed within the loop so that the next round sets up its file without faults.
    clear_fs_faults();
  }
}

TEST_F(Fs, BoundedReadsStopAtTheLimitAndRefuseLinksAndSpecialFiles) {
  const fs::path file = dir / "f";
  write_text(file, "12345");
  // The limit is inclusive: five bytes fit a limit of 5, while a limit of 4 gives nullopt and not
  // a shortened result.
  EXPECT_EQ(read_file_bounded(file, 5), to_bytes("12345"));
  EXPECT_EQ(read_file_bounded(file, 4), std::nullopt);
  fs::create_symlink(file, dir / "link");
  EXPECT_EQ(errno_of([&] { read_file_bounded(dir / "link", 100); }), ELOOP);
  // A plain open of a FIFO for reading waits for a writer, so a careless implementation would hang
  // here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(errno_of([&] { read_file_bounded(dir / "fifo", 100); }), EINVAL);  // and no hang
  EXPECT_EQ(lstat_path(dir / "missing"), std::nullopt);
  // A missing name is an answer (nullopt), but a file used as a folder is an error and throws.
  EXPECT_EQ(errno_of([&] { lstat_path(file / "below"); }), ENOTDIR);
}

TEST_F(Fs, OpeningBeneathAFolderFollowsNoLinkAndNeverLeavesIt) {
  const fs::path root = dir / "root";
  fs::create_directories(root / "sub");
  write_text(root / "sub" / "model", "inside");
  fs::create_directory(dir / "elsewhere");
  write_text(dir / "elsewhere" / "model", "outside");
  ReadableFile file = open_read_only_beneath(root, "sub/model");
  EXPECT_EQ(read_fd_bounded(file.fd.get(), 100), to_bytes("inside"));
  // "." stands for the root itself, and a folder may be opened this way too.
  EXPECT_TRUE(open_read_only_beneath(root, ".").status.is_directory());

  // A folder swapped for a link after a caller resolved the path, a final link, and ".." are all
  // refused rather than followed.
  fs::rename(root / "sub", root / "sub-moved");
  fs::create_directory_symlink(dir / "elsewhere", root / "sub");
  fs::create_symlink(dir / "elsewhere" / "model", root / "final-link");
  // In turn: a link in the middle, a link at the end, a path climbing out of the root, and one
  // that uses ".." without leaving it.
  for (const char* relative :
       {"sub/model", "final-link", "../elsewhere/model", "sub-moved/../sub/model"}) {
    // Any error will do here; the point is that the file outside is not opened.
    EXPECT_NE(errno_of([&] { open_read_only_beneath(root, relative); }), 0) << relative;
  }
  EXPECT_EQ(errno_of([&] { open_read_only_beneath(root, "sub-moved/missing"); }), ENOENT);
  // The same file under its folder's new name still opens, so the refusals above came from the
  // links and not from the move.
  EXPECT_EQ(read_fd_bounded(open_read_only_beneath(root, "sub-moved/model").fd.get(), 100),
            to_bytes("inside"));
}

TEST_F(Fs, RemoveTreeRemovesDeepTreesWithoutFollowingLinks) {
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  write_text(outside / "keep", "keep");
  fs::path deep = dir / "tree";
  fs::create_directory(deep);
  fs::create_directory_symlink(outside, deep / "link");
  write_text(deep / "file", "x");
  // Each level adds the two characters "/d", so 1500 levels come to about 3000 and mkdir can still
  // take the full path. A removal that held one descriptor open per level would pass the common
  // limit of 1024.
  for (int level = 0; level < 1500; ++level) {
    deep /= "d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  remove_tree(dir / "tree");
  EXPECT_FALSE(lstat_path(dir / "tree"));
  // The link inside the tree has to be removed as a link, leaving the folder it leads to
  // untouched.
  EXPECT_EQ(read_text(outside / "keep"), "keep");
  remove_tree(dir / "tree");  // nothing there is fine
}

// A restored tree may hold folders that deny their owner writing or listing. Root ignores modes, so
// the removal runs in a child that gives up root first (or runs as it is for anyone else).
TEST_F(Fs, RemoveTreeEmptiesFoldersWhoseModesDenyTheirOwner) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is given up first, because after setuid the process would no longer be allowed to
    // change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    int code = 0;
    try {
      // The child makes its own folder, since after giving up root it may have no right to write
      // in the fixture's.
      const fs::path root = fs::temp_directory_path() / ("vellox-remove-" + random_hex(8));
      make_directory(root, 0700);
      make_directory(root / "a", 0700);
      testing::write_file(root / "a" / "f", "x");
      // Mode 0300 allows entering and changing but not listing, and mode 0 allows none of these,
      // so the removal has to restore rights in different ways.
      for (const auto& [name, mode] : {std::pair{"listing denied", 0300}, {"nothing allowed", 0}}) {
        // Made with 0700 so the file can be put inside; the denying mode follows afterwards.
        make_directory(root / "a" / name, 0700);
        testing::write_file(root / "a" / name / "g", "y");
        ::chmod((root / "a" / name).c_str(), static_cast<mode_t>(mode));
      }
      ::chmod((root / "a").c_str(), 0500);  // entries cannot be removed
      remove_tree(root);
      code = lstat_path(root) ? 1 : 0;
    } catch (...) {
      // An exception must not leave this block, or the child would go on running the test program
      // as a second copy.
      code = 2;
    }
    // _Exit runs no destructors or exit handlers, so the child does not delete the fixture's
    // folder, which the parent still uses.
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Status 1 means the tree is still there, 2 an exception, and 3 that root could not be given up.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(Fs, MakeDirectoriesCreatesTheMissingChainOnly) {
  make_directories(dir / "a" / "b" / "c");
  EXPECT_TRUE(lstat_path(dir / "a" / "b" / "c")->is_directory());
  // An existing chain is accepted without error.
  make_directories(dir / "a" / "b");
  write_text(dir / "file", "");
  EXPECT_EQ(errno_of([&] { make_directories(dir / "file" / "x"); }), ENOTDIR);
  // The plain form treats an existing folder as an error, while the if_missing form reports by
  // false that it made nothing.
  EXPECT_EQ(errno_of([&] { make_directory(dir / "a", 0700); }), EEXIST);
  EXPECT_FALSE(make_directory_if_missing(dir / "a", 0700));
}

TEST_F(Fs, LockIsExclusiveEvenWithinOneProcess) {
  const fs::path data = dir / "catalog";
  EXPECT_EQ(FileLock::sibling_path(data), dir / "catalog.lock");
  FileLock first = FileLock::acquire_sibling(data);
  EXPECT_EQ(lstat_path(dir / "catalog.lock")->mode & 0777, 0600u);
  // The second attempt comes from the process that already holds the lock, where a lock owned by
  // the process as a whole would be granted again.
  EXPECT_EQ(errno_of([&] { FileLock::acquire_sibling(data); }), EWOULDBLOCK);
  // Released explicitly while `first` is still in scope, so the next acquire tests release() and
  // not the destructor.
  first.release();
  FileLock second = FileLock::acquire_sibling(data);
  EXPECT_TRUE(second.held());
  // The link dangles on purpose: an open that followed it with O_CREAT would make the file
  // "elsewhere", which the last check looks for.
  fs::create_symlink(dir / "elsewhere", dir / "linked.lock");
  EXPECT_EQ(errno_of([&] { FileLock::acquire(dir / "linked.lock"); }), ELOOP);
  EXPECT_FALSE(lstat_path(dir / "elsewhere"));
}

TEST_F(Fs, WaitingLockIsTakenOnlyOnceTheHolderReleasesIt) {
  const fs::path lock_path = dir / "refs.lock";
  FileLock holder = FileLock::acquire(lock_path);
  std::atomic<bool> released{false};
  std::atomic<bool> taken_while_held{false};
  std::thread waiter([&] {
    FileLock lock = FileLock::acquire_waiting(lock_path);
    // Runs while the lock is held. Finding the flag still false would mean that the lock was
    // granted before the holder began to let go.
    if (!released.load()) taken_while_held = true;
    EXPECT_TRUE(lock.held());
  });
  // Gives the waiter time to reach the lock. If it is slower than this the test still passes,
  // having merely observed less.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Set before the release; in the other order a correct waiter could get the lock and still read
  // false.
  released = true;
  holder.release();
  waiter.join();
  EXPECT_FALSE(taken_while_held.load());
  fs::create_symlink(dir / "elsewhere", dir / "linked.lock");
  EXPECT_EQ(errno_of([&] { FileLock::acquire_waiting(dir / "linked.lock"); }), ELOOP);
}

TEST_F(Fs, TemporaryNamesAreExclusiveOwnerOnlyAndBesideTheirTarget) {
  TempFile a = create_temp_file(dir.path(), "model.bin", ".tmp");
  TempFile b = create_temp_file(dir.path(), "model.bin", ".tmp");
  // Same folder, same target name and both alive, so the two differ by their random part.
  EXPECT_NE(a.path, b.path);
  // A temporary beside its target can be renamed over it without crossing file systems.
  EXPECT_EQ(a.path.parent_path(), dir.path());
  EXPECT_THAT(a.path.filename().string(),
              ::testing::MatchesRegex("\\.model\\.bin\\.[0-9a-f]{16}\\.tmp"));
  EXPECT_EQ(lstat_path(a.path)->mode & 0777, 0600u);
  const fs::path folder = create_temp_directory(dir.path(), "tree", ".extracting");
  EXPECT_EQ(lstat_path(folder)->mode & 0777, 0700u);

  // Recognised exactly: a sibling whose name extends the final one is not one of its temporaries.
  EXPECT_TRUE(is_temporary_name(folder.filename().string(), "tree", ".extracting"));
  EXPECT_TRUE(is_temporary_name(a.path.filename().string(), "model.bin", ".tmp"));
  // Each differs in some way from .tree.<16 hex digits>.extracting: an extra part, 15 digits,
  // capitals, another suffix, no leading dot with 17 digits, and no suffix.
  for (const char* other :
       {".tree.v2.0123456789abcdef.extracting", ".tree.0123456789abcde.extracting",
        ".tree.0123456789ABCDEF.extracting", ".tree.0123456789abcdef.tmp",
        "tree.0123456789abcdef0.extracting", ".tree.0123456789abcdef"}) {
    EXPECT_FALSE(is_temporary_name(other, "tree", ".extracting")) << other;
  }
}

TEST_F(Fs, FaultsFireOnTheNthMatchingCallOnlyAndRunTheirAction) {
  std::vector<std::string> seen;
  // Only paths containing "wanted" are counted, so of the four renames below the third is the
  // second match and fails.
  inject_fs_fault({.operation = FsOperation::Rename,
                   .nth = 2,
                   .path_contains = "wanted",
                   .error = EIO,
                   .action = [&](std::string_view path) { seen.emplace_back(path); }});
  write_text(dir / "wanted-1", "");
  write_text(dir / "other", "");
  write_text(dir / "wanted-2", "");
  write_text(dir / "wanted-3", "");
  rename_path(dir / "wanted-1", dir / "w1");  // first match
  rename_path(dir / "other", dir / "o");      // does not match
  EXPECT_EQ(errno_of([&] { rename_path(dir / "wanted-2", dir / "w2"); }), EIO);
  EXPECT_TRUE(lstat_path(dir / "wanted-2"));  // the failed call did nothing
  rename_path(dir / "wanted-3", dir / "w3");  // one-shot: disarmed after firing
  // The action ran once, with the path of the failing call; matches that were merely counted did
  // not trigger it.
  EXPECT_THAT(seen, ::testing::ElementsAre((dir / "wanted-2").string()));

  // Writes and flushes match on the path the descriptor was opened with.
  std::vector<std::string> flushed;
  // With no error set the fault just reports, and the flush goes ahead as usual.
  inject_fs_fault({.operation = FsOperation::Fsync,
                   .path_contains = "journal",
                   .action = [&](std::string_view path) { flushed.emplace_back(path); },
                   .every = true});
  atomic_write_file(dir / "journal", as_bytes("x"));
  atomic_write_file(dir / "plain", as_bytes("x"));
  // The atomic write also flushes the folder, but the folder's path does not contain "journal",
  // and neither does anything of the second write.
  ASSERT_EQ(flushed.size(), 1u);
  // The flush goes to the temporary, whose name starts with a dot and the target's name, because
  // the rename comes later.
  EXPECT_THAT(flushed[0], ::testing::HasSubstr(".journal."));

  inject_fs_fault(
      {.operation = FsOperation::Point, .path_contains = "after-switch", .error = EPIPE});
  // A named point that does not match passes without effect and leaves the fault armed for the
  // next one.
  fs_point("before-switch");
  EXPECT_EQ(errno_of([] { fs_point("after-switch"); }), EPIPE);
}

TEST_F(Fs, ChangeFaultsPassOverReadsAndOpensAndStopAtTheFirstChange) {
  write_text(dir / "a", "abc");
  std::vector<std::string> seen;
  // Change matches calls of more than one kind: here it catches both a rename and a mkdir.
  inject_fs_fault({.operation = FsOperation::Change,
                   .action = [&](std::string_view path) { seen.emplace_back(path); },
                   .every = true});
  EXPECT_TRUE(read_file_bounded(dir / "a", 10));
  const UniqueFd folder = open_directory(dir.path());
  (void)free_space(dir.path());
  // Checked before the changes, so a report from a read, an open or the free-space query would
  // show here.
  EXPECT_TRUE(seen.empty());
  rename_path(dir / "a", dir / "b");
  make_directory(dir / "c", 0700);
  // A rename is reported under its source path, not the name it moves to.
  EXPECT_THAT(seen, ::testing::ElementsAre((dir / "a").string(), (dir / "c").string()));
}

// A swap leaves both names taken at every moment.
TEST_F(Fs, ExchangeSwapsTwoFoldersOrSaysItCannot) {
  make_directory(dir / "x", 0700);
  make_directory(dir / "y", 0700);
  write_text(dir / "x" / "from-x", "");
  // False means that the file system has no such operation. Other failures throw, as the missing
  // name at the end of this test does.
  if (!exchange_paths(dir / "x", dir / "y")) GTEST_SKIP() << "no exchange on this file system";
  // The marker file tells which folder is which after the swap: it has moved from x to y.
  EXPECT_THAT(names_in(dir / "y"), ::testing::ElementsAre("from-x"));
  EXPECT_TRUE(names_in(dir / "x").empty());
  EXPECT_EQ(errno_of([&] { exchange_paths(dir / "x", dir / "missing"); }), ENOENT);
}

// A rename onto a name that must be free never replaces what appeared there.
TEST_F(Fs, RenameNoReplaceKeepsAnOccupiedTarget) {
  write_text(dir / "from", "moving");
  write_text(dir / "taken", "kept");
  EXPECT_EQ(errno_of([&] { rename_no_replace(dir / "from", dir / "taken"); }), EEXIST);
  EXPECT_EQ(read_text(dir / "taken"), "kept");
  // The refused rename must leave the source in place as well as the target.
  EXPECT_EQ(read_text(dir / "from"), "moving");
  rename_no_replace(dir / "from", dir / "free");
  EXPECT_EQ(read_text(dir / "free"), "moving");
  EXPECT_FALSE(lstat_path(dir / "from"));
  // This form of rename has to pass through the same fault table, or crash tests could not stop at
  // it.
  inject_fs_fault({.operation = FsOperation::Rename, .error = EIO});
  EXPECT_EQ(errno_of([&] { rename_no_replace(dir / "free", dir / "other"); }), EIO);
}

TEST_F(Fs, EveryKindOfCallCanBeFailedBeforeItDoesAnything) {
  // `call` runs twice, first with the fault armed and then without it, so it must work from the
  // same starting tree both times. `untouched` is asked in between.
  struct Case {
    const char* name;
    FsOperation operation;
    int error;
    std::function<void()> call;
    std::function<bool()> untouched;
  };
  const auto absent = [&](const char* name) {
    // `name` is captured by value because the returned function outlives this call and its
    // parameter.
    return [&, name] { return !lstat_path(dir / name); };
  };
  // Content, mode and link count together cover the write, chmod and link cases, each of which
  // would alter one of them.
  const auto data_as_it_was = [&] {
    const FileStatus status = *lstat_path(dir / "data");
    return read_text(dir / "data") == "0123456789" && (status.mode & 07777) == 0640 &&
           status.link_count == 1;
  };
  // The calls that make something use the name "new", and the rest act on "data". Opening "data"
  // is a different kind of operation, so in the combined cases the open succeeds and the fault
  // hits the call under test.
  const std::vector<Case> cases = {
      {"create", FsOperation::Create, ENOSPC,
       [&] { open_file(dir / "new", O_WRONLY | O_CREAT | O_EXCL); }, absent("new")},
      {"exclusive temporary", FsOperation::Create, ENOSPC,
       [&] { create_temp_file(dir.path(), "new", ".tmp"); },
       [&] { return names_in(dir.path()) == std::vector<std::string>{"data"}; }},
      {"folder", FsOperation::Mkdir, ENOSPC, [&] { make_directory(dir / "new", 0700); },
       absent("new")},
      {"folder chain", FsOperation::Mkdir, ENOSPC,
       [&] { make_directories(dir / "new" / "deeper"); }, absent("new")},
      {"temporary folder", FsOperation::Mkdir, EDQUOT,
       [&] { create_temp_directory(dir.path(), "new", ".tmp"); },
       [&] { return names_in(dir.path()) == std::vector<std::string>{"data"}; }},
      {"open for reading", FsOperation::Open, EACCES,
       [&] { open_regular_file(dir / "data", Links::Refuse); }, data_as_it_was},
      {"mode", FsOperation::Chmod, EPERM,
       [&] { set_permissions_fd(open_file(dir / "data", O_RDONLY).get(), 0600); }, data_as_it_was},
      {"times", FsOperation::Times, EPERM,
       [&] { set_times_fd(open_file(dir / "data", O_RDONLY).get(), 0, 0); },
       [&] { return lstat_path(dir / "data")->modification_ns != 0; }},
      {"link", FsOperation::Link, EMLINK, [&] { link_path(dir / "data", dir / "new"); },
       absent("new")},
      {"symbolic link", FsOperation::Link, EACCES, [&] { make_symlink(dir / "data", dir / "new"); },
       absent("new")},
      {"positional write", FsOperation::Write, ENOSPC,
       [&] { write_all_at(open_file(dir / "data", O_WRONLY).get(), as_bytes("xx"), 2); },
       data_as_it_was},
      {"writeback", FsOperation::Fsync, EIO,
       [&] { start_writeback(open_file(dir / "data", O_WRONLY).get(), 0, 10); }, data_as_it_was},
      {"close", FsOperation::Close, EIO, [&] { open_file(dir / "data", O_RDONLY).close(); },
       data_as_it_was},
      {"sequential read", FsOperation::Read, EIO,
       [&] {
         std::uint8_t buffer[4];
         read_some(open_regular_file(dir / "data", Links::Refuse).fd.get(), buffer);
       },
       data_as_it_was},
      {"positional read", FsOperation::Read, EIO,
       [&] {
         std::uint8_t buffer[4];
         // Four bytes from offset 3 lie within the ten, so once the fault is cleared the read
         // succeeds.
         read_exact_at(open_regular_file(dir / "data", Links::Refuse).fd.get(), buffer, 3);
       },
       data_as_it_was},
      {"bounded read", FsOperation::Read, EIO, [&] { read_file_bounded(dir / "data", 100); },
       data_as_it_was},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for every case, since the successful second call of the previous one may have
    // changed it.
    testing::write_file(dir / "data", "0123456789", 0640);
    inject_fs_fault({.operation = c.operation, .error = c.error});
    EXPECT_EQ(errno_of(c.call), c.error);
    EXPECT_TRUE(c.untouched());
    clear_fs_faults();
    // Disarmed, the same call works (so the fault, not the fixture, made it fail).
    EXPECT_EQ(errno_of(c.call), 0);
    // Removes what the successful call made, whatever its random name, so the next case again
    // starts with "data" alone.
    for (const std::string& name : names_in(dir.path())) {
      if (name != "data") remove_tree(dir / name);
    }
  }
}

TEST_F(Fs, ReadOnlyOpensFollowLinksOnlyWhenAskedAndReadsAreExact) {
  write_text(dir / "blob", "0123456789");
  fs::create_symlink(dir / "blob", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");

  EXPECT_EQ(errno_of([&] { open_read_only(dir / "link", Links::Refuse); }), ELOOP);
  const ReadableFile followed = open_regular_file(dir / "link", Links::Follow);
  EXPECT_EQ(followed.status.size, 10u);
  // Equal identities show that the link led to the blob itself and that the status describes the
  // target, not the link.
  EXPECT_EQ(followed.status.identity(), lstat_path(dir / "blob")->identity());
  EXPECT_EQ(errno_of([&] { open_regular_file(dir / "folder", Links::Refuse); }), EISDIR);
  EXPECT_EQ(errno_of([&] { open_regular_file(dir / "fifo", Links::Follow); }), EINVAL);  // no hang
  // This form accepts special files and leaves the choice to the caller; open_regular_file is the
  // one that refuses them.
  EXPECT_TRUE(open_read_only(dir / "fifo", Links::Refuse).status.mode != 0);
  try {
    open_regular_file(dir / "folder", Links::Refuse);
  } catch (const std::system_error& error) {
    EXPECT_THAT(error.what(),
                ::testing::StartsWith("not a regular file: " + (dir / "folder").string()));
  }

  const int fd = followed.fd.get();
  std::uint8_t four[4];
  // Offset 6 plus 4 bytes ends exactly at 10, the file's length, and still counts as a full read.
  EXPECT_TRUE(read_exact_at(fd, four, 6));
  EXPECT_EQ(to_string(four), "6789");
  // From 7 the read would need byte 11 of 10, and the exact form reports that as false, not as an
  // error.
  EXPECT_FALSE(read_exact_at(fd, four, 7));  // the file ends first
  // read_at returns what there is: bytes 8 and 9, then 0 at the end and beyond it.
  EXPECT_EQ(read_at(fd, four, 8), 2u);
  EXPECT_EQ(read_at(fd, four, 10), 0u);
  EXPECT_EQ(read_at(fd, four, 1000), 0u);
  // 2^63 is one more than the largest signed 64-bit file offset, so it has to be refused before it
  // turns negative.
  EXPECT_EQ(errno_of([&] { read_at(fd, four, std::uint64_t{1} << 63); }), EOVERFLOW);
  std::string sequential;
  // Collects 4, 4 and 2 bytes; the fourth call returns 0 and ends the loop.
  for (std::size_t got; (got = read_some(fd, four)) != 0;)
    sequential += to_string(std::span(four, got));
  EXPECT_EQ(sequential, "0123456789");  // positional reads left the offset alone
}

// A folder opened before it loses its read permission can still be listed and flushed through the
// descriptor, wherever it has been renamed to meanwhile.
TEST_F(Fs, OpenFoldersAreListedThroughTheirDescriptor) {
  fs::create_directory(dir / "folder");
  write_text(dir / "folder" / "b", "");
  write_text(dir / "folder" / "a", "");
  const UniqueFd folder = open_directory(dir / "folder", /*follow=*/false);
  // Mode 0300 takes away read permission. Opening the folder again would fail for an ordinary
  // user, but the descriptor opened earlier keeps its access.
  set_permissions_fd(folder.get(), 0300);
  rename_path(dir / "folder", dir / "moved");
  for (int round = 0; round < 2; ++round) {  // the descriptor's own position is not consumed
    std::vector<std::string> names = list_directory_fd(folder.get());
    // A folder lists its entries in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ::testing::ElementsAre("a", "b"));
  }
  sync_fd(folder.get());
  // Looks under the new name, confirming that both the mode change and the move took effect.
  EXPECT_EQ(lstat_path(dir / "moved")->mode & 07777, 0300u);
}

TEST_F(Fs, ErrorsCarryTheErrnoOfTheFailedCallAndThePath) {
  const fs::path missing = dir / "missing";
  try {
    open_file(missing, O_RDONLY);
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_THAT(error.what(), ::testing::StartsWith("open " + missing.string() + ":"));
  }
  // Set by hand to show that throw_errno takes its code from errno as it stands at the call.
  errno = EACCES;
  try {
    throw_errno("chmod", missing);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EACCES);
    EXPECT_THAT(error.what(), ::testing::StartsWith("chmod " + missing.string() + ":"));
  }
  write_text(dir / "a", "");
  try {
    // A link onto its own name fails because that name is taken. With two paths involved, the
    // message has to show both.
    link_path(dir / "a", dir / "a");
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
    EXPECT_THAT(error.what(), ::testing::StartsWith("link " + (dir / "a").string() + " -> " +
                                                    (dir / "a").string() + ":"));
  }
}

// The crash harness itself: an atomic replacement recovers at every stop, an in-place rewrite is
// caught leaving a mixed file.
TEST_F(Fs, CrashHarnessStopsAtEveryCallAndCatchesATornWrite) {
  const fs::path workspace = dir / "work";
  fs::create_directory(workspace);
  const fs::path target = workspace / "state";
  // Different letters and lengths make a mixture of old and new text recognisable as neither.
  const std::string old_text(100, 'o');
  const std::string new_text(200, 'n');
  std::vector<std::uint64_t> checked;
  const testing::CrashOutcome atomic = testing::run_crash_points({
      .workspace = workspace,
      .root = workspace,
      .setup = [&] { testing::write_file(target, old_text, 0600); },
      .operation = [&] { atomic_write_file(target, as_bytes(new_text)); },
      // What a reader of the state would do after a crash: drop temporaries left beside it.
      .recover =
          [&] {
            for (const std::string& name : testing::names_in(workspace)) {
              if (name.ends_with(".tmp")) std::filesystem::remove(workspace / name);
            }
          },
      .after_recovery = [&](std::uint64_t point) { checked.push_back(point); },
  });
  EXPECT_THAT(atomic.failures, ::testing::IsEmpty());
  // create, chmod, write, fsync, close, rename, open and fsync of the folder
  EXPECT_EQ(atomic.points, 8u);
  // A stop comes before its call takes effect. The first six stops, up to the rename, therefore
  // leave the old file, and the two folder calls after the rename find the new one.
  EXPECT_EQ(atomic.ended_old, 6u);
  EXPECT_EQ(atomic.ended_new, 2u);
  // One more than the eight stops, so the hook also runs once beyond them.
  EXPECT_EQ(checked.size(), 9u);
  EXPECT_EQ(atomic.old_state.at("state"), "file 0600 " + old_text);
  EXPECT_EQ(atomic.new_state.at("state"), "file 0600 " + new_text);

  const testing::CrashOutcome torn = testing::run_crash_points({
      .workspace = workspace,
      .root = workspace,
      .setup = [&] { testing::write_file(target, old_text, 0600); },
      .operation =
          [&] {
            // The calls are open with truncation, two writes and close. A stop at the first leaves
            // the old text and one at the last the complete new text; the two between them leave
            // an empty file and a half-written one.
            UniqueFd fd = open_file(target, O_WRONLY | O_TRUNC);
            write_all(fd.get(), as_bytes(new_text.substr(0, 100)));
            write_all(fd.get(), as_bytes(new_text.substr(100)));
            fd.close();
          },
      .recover = [] {},
  });
  ASSERT_EQ(torn.failures.size(), 2u);  // stopped after the truncation and after the first half
  EXPECT_THAT(torn.failures[0], ::testing::StartsWith("call 2: recovery left a mixed tree"));
}

// A setup or recovery that starts the worker pool (packing, restoring) must not run in the parent,
// which forks for every stop: the harness stops when one leaves threads running, and runs both in
// children of their own when asked. A thread that waits for good stands for the pool's workers;
// each part runs in a child of the test, where that thread ends with the child.
TEST_F(Fs, CrashHarnessKeepsTheWorkerPoolOutOfTheForkingParent) {
  const fs::path workspace = dir / "work";
  fs::create_directory(workspace);
  const fs::path target = workspace / "state";
  // Detached, so nothing joins it and it is still running when the harness looks; pause returns
  // after a handled signal, hence the loop.
  const auto start_pool = [] {
    std::thread([] {
      for (;;) ::pause();
    }).detach();
  };
  const auto scenario = [&](bool in_child) {
    return testing::CrashScenario{
        .workspace = workspace,
        .root = workspace,
        .setup =
            [&] {
              testing::write_file(target, "old", 0600);
              start_pool();
            },
        .operation = [&] { atomic_write_file(target, as_bytes(std::string("new"))); },
        .recover =
            [&] {
              for (const std::string& name : testing::names_in(workspace)) {
                if (name.ends_with(".tmp")) std::filesystem::remove(workspace / name);
              }
              start_pool();
            },
        .models = {testing::CrashModel::ProcessDeath},
        .setup_and_recovery_in_child = in_child,
    };
  };
  // In a process of its own, because the endless thread would otherwise stay in the test program
  // and be counted in later runs.
  EXPECT_TRUE(testing::in_other_process([&] {
    const testing::CrashOutcome outcome = testing::run_crash_points(scenario(false));
    if (outcome.failures.size() != 1 ||
        !outcome.failures[0].starts_with("the setup left 1 more threads running in the parent") ||
        outcome.points != 0) {
      // Thrown and not asserted: this runs in another process, whose failure has to be carried
      // back to the test as an error.
      throw std::runtime_error("the threads the setup started went unnoticed");
    }
  }));
  EXPECT_TRUE(testing::in_other_process([&] {
    // The eight stops match the plain atomic write, and one running thread at the end is the
    // caller itself.
    const testing::CrashOutcome outcome = testing::run_crash_points(scenario(true));
    if (!outcome.failures.empty() || outcome.points != 8 ||
        testing::detail::running_threads() != 1) {
      throw std::runtime_error("setup and recovery did not run apart");
    }
  }));

  // A step that fails in its child fails the run with its own message.
  testing::CrashScenario failing = scenario(true);
  // Replaces the setup alone; it still runs in a child, so the message has to cross back into the
  // parent unchanged.
  failing.setup = [] { throw std::runtime_error("no model to pack"); };
  EXPECT_THAT([&] { testing::run_crash_points(failing); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("no model to pack")));
}

// The sampled stops: every step of a new kind or in a new order, and every third candidate; calls
// on other paths are no candidates.
TEST(CrashHarness, ASampleStopsAtEachKindOfStepInEachOrderAndAtTheStride) {
  // Calls 1 to 8 and 10 are candidates; call 9 is on /c/ and is skipped. New steps are 1 (first
  // mkdir), 2 (mkdir after mkdir), 7 (first write) and 8 (mkdir after write). Every third
  // candidate gives calls 3, 6 and 10, the last being the ninth candidate.
  const std::vector<std::pair<FsOperation, std::string>> calls = {
      {FsOperation::Mkdir, "/a/1"}, {FsOperation::Mkdir, "/a/2"}, {FsOperation::Mkdir, "/a/3"},
      {FsOperation::Mkdir, "/a/4"}, {FsOperation::Mkdir, "/a/5"}, {FsOperation::Mkdir, "/a/6"},
      {FsOperation::Write, "/b/1"}, {FsOperation::Mkdir, "/a/7"}, {FsOperation::Mkdir, "/c/1"},
      {FsOperation::Mkdir, "/a/8"}};
  std::vector<std::size_t> stops;
  // Each point replays the calls with a new selector and finds one stop. The extra round lets the
  // loop meet a point with no stop, which ends it.
  for (std::uint64_t point = 1; point <= calls.size() + 1; ++point) {
    std::optional<std::size_t> stopped;
    std::size_t at = 0;
    // The callback copies `at` at the moment of the stop; the loop's own increment runs once more
    // afterwards.
    testing::detail::StopSelector selector({"/a/", "/b/"}, 3, point, [&] { stopped = at; });
    for (at = 0; at < calls.size() && !stopped; ++at) {
      selector.on_call(calls[at].first, calls[at].second);
    }
    if (!stopped) break;
    // Turns the zero-based index into the call numbers used in the expectation.
    stops.push_back(*stopped + 1);
  }
  EXPECT_EQ(stops, (std::vector<std::size_t>{1, 2, 3, 6, 7, 8, 10}));
}

TEST_F(Fs, FreeSpaceCanBeOverriddenOrFailed) {
  EXPECT_GT(free_space(dir.path()), 0u);
  set_free_space_override([&](const fs::path& path) -> std::optional<std::uint64_t> {
    if (path == dir.path()) return 1234;
    // No value means no override for that path, so the real figure is asked for; the check on "/"
    // relies on this.
    return std::nullopt;
  });
  EXPECT_EQ(free_space(dir.path()), 1234u);
  EXPECT_NE(free_space("/"), 1234u);
  inject_fs_fault({.operation = FsOperation::FreeSpace, .error = EACCES});
  // The fault takes precedence although an override for this path is still set.
  EXPECT_EQ(errno_of([&] { free_space(dir.path()); }), EACCES);
  clear_fs_faults();
  // clear_fs_faults drops the override along with the faults.
  EXPECT_NE(free_space(dir.path()), 1234u);
}

// Sets or unsets $HOME for one scope.
class HomeIs {
 public:
  explicit HomeIs(const char* value) {
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    value ? ::setenv("HOME", value, 1) : ::unsetenv("HOME");
  }
  // A variable that was unset before is unset again and not left as an empty string.
  ~HomeIs() { saved_ ? ::setenv("HOME", saved_->c_str(), 1) : ::unsetenv("HOME"); }

 private:
  std::optional<std::string> saved_;
};

TEST(ExpandUser, UsesHomeThenThePasswordDatabaseAndLeavesOtherPathsAlone) {
  const passwd* self = ::getpwuid(::getuid());
  ASSERT_NE(self, nullptr);
  // Copied at once: getpwuid and getpwnam may share one static record, which the lookup of root
  // below would overwrite.
  const std::string own_home = self->pw_dir;
  const passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;

  struct Case {
    const char* home;  // $HOME, or nullptr for unset
    std::string given;
    std::optional<std::string> expected;
  };
  // An empty HOME is taken at its word and gives "/", while an unset one falls back to the
  // password database. A tilde counts only at the start of the path, and an unknown user gives no
  // result at all.
  for (const Case& c : std::vector<Case>{
           {"/h/me", "~", "/h/me"},
           {"/h/me", "~/a/b", "/h/me/a/b"},
           {"/h/me/", "~/a", "/h/me/a"},  // no doubled separator
           {"/", "~/a", "/a"},
           {"/", "~", "/"},
           {"", "~", "/"},
           {nullptr, "~/a", own_home + "/a"},
           {"/h/me", "~root/x", root_home + "/x"},  // a named user ignores $HOME
           {"/h/me", "~no-such-user-for-this-test/x", std::nullopt},
           {"/h/me", "a/~/b", "a/~/b"},
           {"/h/me", "/abs/~", "/abs/~"},
           {"/h/me", "", ""},
       }) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + c.given);
    const HomeIs home(c.home);
    const std::optional<fs::path> expanded = expand_user(c.given);
    // An assertion rather than an expectation, because the comparison below reads `expected`
    // whenever there is a result.
    ASSERT_EQ(expanded.has_value(), c.expected.has_value());
    if (expanded) {
      EXPECT_EQ(expanded->string(), *c.expected);
    }
  }
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(base::path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(base::path_within("/a/b", "/a/b"));
  // "/a/b" is a prefix of the text "/a/bc" but not one of its folders, which a plain string
  // comparison would get wrong.
  EXPECT_FALSE(base::path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(base::path_within("/a", "/a/b"));
  EXPECT_FALSE(base::path_within("/x/b", "/a/b"));
  EXPECT_TRUE(base::path_within("/a/b/c", "/"));
}

TEST(RealPath, FollowsEveryLinkAndKeepsWhatIsMissing) {
  TempDir dir;
  // The temporary folder may itself lie behind a link; without this the expected paths would
  // differ from the resolved ones.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root / "a" / "b", root / "to-b");
  fs::create_symlink(root / "a" / "later", root / "dangling");
  // A relative target counts from the folder holding the link, so this leads through to-b to a/b
  // in two steps.
  fs::create_symlink("to-b", root / "relative");
  struct Case {
    fs::path given, expected;
  };
  // For "to-b/.." a purely textual cleanup would give the root, but to-b leads to a/b, whose
  // parent is a.
  for (const Case& c : std::vector<Case>{
           {root / "a/", root / "a"},
           {root / "a/./b/../b", root / "a/b"},
           {root / "to-b/..", root / "a"},  // ".." after a link is the target's parent
           {root / "relative/x", root / "a/b/x"},
           {root / "dangling", root / "a/later"},  // a dangling link still leads somewhere
           {root / "dangling/x/", root / "a/later/x"},
           {root / "missing/../a", root / "a"},
       }) {
    SCOPED_TRACE(c.given.string());
    EXPECT_EQ(real_path(c.given), c.expected);
  }
  fs::create_symlink(root / "loop2", root / "loop1");
  fs::create_symlink(root / "loop1", root / "loop2");
  // The two links lead to each other, so even the tolerant form has to give up and throw instead
  // of going round for ever.
  EXPECT_THROW(real_path(root / "loop1"), std::system_error);
}

// Paths that exist with every link resolving take a shorter road than the walk: both resolutions
// must still end where the walk and realpath(3) do, and the strict one keep realpath's errors.
TEST(RealPath, ExistingPathsResolveAsTheWalkDoes) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "b" / "c");
  std::ofstream(root / "a" / "b" / "c" / "f.gguf") << "x";
  fs::create_directory_symlink(root / "a" / "b", root / "to-b");
  // Counted from a/, the target passes through a second link: ../to-b/c/f.gguf leads to
  // a/b/c/f.gguf.
  fs::create_symlink("../to-b/c/f.gguf", root / "a" / "chain");
  fs::create_symlink(root / "a" / "missing", root / "dangling");
  for (const fs::path& given : {root / "a/b/c/f.gguf", root / "to-b/c/f.gguf", root / "a/chain",
                                root / "to-b/c/../c/f.gguf", root / "to-b/"}) {
    SCOPED_TRACE(given.string());
    // The standard library's own resolution serves as an independent reference.
    const fs::path expected = fs::canonical(given);
    EXPECT_EQ(real_path(given), expected);
    EXPECT_EQ(real_path_strict(given), expected);
    std::error_code error;
    EXPECT_EQ(real_path_strict(given, error), expected);
    EXPECT_FALSE(error);
  }
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back below, before the remaining
  // checks.
  fs::current_path(root / "a");
  EXPECT_EQ(real_path("chain"), root / "a/b/c/f.gguf");
  EXPECT_EQ(real_path_strict("b/c"), root / "a/b/c");
  fs::current_path(cwd);
  struct Failure {
    fs::path given;
    int error;
  };
  // The trailing slash in the second case demands a folder, so a regular file there is ENOTDIR and
  // not a success.
  for (const Failure& f : std::vector<Failure>{{root / "dangling", ENOENT},
                                               {root / "a/b/c/f.gguf/", ENOTDIR},
                                               {root / "nothing", ENOENT}}) {
    SCOPED_TRACE(f.given.string());
    std::error_code error;
    EXPECT_TRUE(real_path_strict(f.given, error).empty());
    EXPECT_EQ(error.value(), f.error);
  }
}

// The resolver's shortcut (a folder resolved once, a name looked at beside it) must end where
// the whole resolutions do, for names that are links as well, and give the entry's own status.
TEST(PathResolver, AnswersAsTheWholeResolutions) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "a" / "b" / "f.gguf") << "xyz";
  std::ofstream(root / "a" / "g.gguf") << "x";
  fs::create_directory_symlink(root / "a" / "b", root / "to-b");
  fs::create_symlink("b/f.gguf", root / "a" / "link.gguf");
  fs::create_symlink(root / "a" / "missing", root / "dangling");
  // One resolver serves all the paths, so later ones meet folders it has already resolved. The
  // last two repeat earlier paths and must get the same answers again.
  PathResolver resolver;
  for (const fs::path& given :
       {root / "a/b/f.gguf", root / "to-b/f.gguf", root / "a/g.gguf", root / "to-b/../g.gguf",
        root / "a/link.gguf", root / "dangling", root / "a/nothing", root / "to-b/",
        root / "to-b/.", root / "a/b/f.gguf", root / "a/g.gguf"}) {
    SCOPED_TRACE(given.string());
    EXPECT_EQ(resolver.real_path(given), real_path(given));
    // Both codes are compared below, so the shortcut has to fail for the same reason as the full
    // resolution, not merely fail.
    std::error_code mine, whole;
    EXPECT_EQ(resolver.real_path_strict(given, mine), real_path_strict(given, whole));
    EXPECT_EQ(mine, whole);
  }
  const std::optional<PathResolver::Entry> file = resolver.entry(root / "to-b/f.gguf");
  ASSERT_TRUE(file);
  // The folder part may contain links and is resolved; the name itself is then looked at without
  // following it.
  EXPECT_EQ(file->resolved, root / "a/b/f.gguf");
  EXPECT_TRUE(file->status.is_regular());
  EXPECT_EQ(file->status.size, 3u);
  // A name that is a link is no entry of its own; neither is a missing one.
  EXPECT_FALSE(resolver.entry(root / "a/link.gguf"));
  EXPECT_FALSE(resolver.entry(root / "a/nothing"));
  EXPECT_FALSE(resolver.entry(root / "nowhere/f.gguf"));
}

// A resolver that remembers entries answers a second question about a file from its first look
// (one pass sees one state of the tree); one that remembers folders looks again.
TEST(PathResolver, RemembersEntriesOnlyWhenAskedTo) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "models");
  std::ofstream(root / "models" / "a.gguf") << "abc";
  PathResolver remembering(PathResolver::Remember::Entries);
  PathResolver looking;
  // Both are asked about a file that exists and one that does not, so that there is a found and a
  // missing answer to remember before the rename.
  for (PathResolver* resolver : {&remembering, &looking}) {
    ASSERT_TRUE(resolver->entry(root / "models/a.gguf"));
    EXPECT_FALSE(resolver->entry(root / "models/b.gguf"));
  }
  fs::rename(root / "models" / "a.gguf", root / "models" / "b.gguf");
  // The old name is gone from the folder, yet the remembered answer still holds, size included.
  const std::optional<PathResolver::Entry> kept = remembering.entry(root / "models/a.gguf");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->resolved, root / "models/a.gguf");
  EXPECT_EQ(kept->status.size, 3u);
  // A missing name is remembered too, so the file that has since taken it goes unseen.
  EXPECT_FALSE(remembering.entry(root / "models/b.gguf"));
  // This one repeats the lookup of the name and finds the tree as it is now.
  EXPECT_FALSE(looking.entry(root / "models/a.gguf"));
  EXPECT_TRUE(looking.entry(root / "models/b.gguf"));
  // The root folder and relative paths take the whole-path answers.
  EXPECT_FALSE(looking.entry("/"));
  EXPECT_FALSE(looking.entry("models/b.gguf"));
  EXPECT_EQ(looking.real_path(root / "models/b.gguf"), root / "models/b.gguf");
}

// Entries are split by what they lead to: a link to a folder is a folder, everything else (a
// link to a file, a dangling link, a FIFO) a file; names sorted in each list.
TEST(ListFolderSplit, SplitsEntriesByWhatTheyLeadTo) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "z-dir");
  fs::create_directories(root / "a-dir");
  std::ofstream(root / "file") << "x";
  fs::create_directory_symlink(root / "a-dir", root / "link-dir");
  fs::create_symlink(root / "file", root / "link-file");
  fs::create_symlink(root / "gone", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // `follow` concerns a link at the listed folder itself. The links inside are sorted by their
  // targets in both rounds.
  for (const bool follow : {false, true}) {
    const std::optional<FolderListing> listing = list_folder_split(root, follow);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->directories, (std::vector<std::string>{"a-dir", "link-dir", "z-dir"}));
    EXPECT_EQ(listing->files, (std::vector<std::string>{"dangling", "fifo", "file", "link-file"}));
  }
  // A final link at the folder is followed only when asked.
  std::ofstream(root / "a-dir" / "inner") << "x";
  // The result is empty rather than an exception, as it is for a missing folder below.
  EXPECT_FALSE(list_folder_split(root / "link-dir", false).has_value());
  const std::optional<FolderListing> followed = list_folder_split(root / "link-dir", true);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->files, std::vector<std::string>{"inner"});
  EXPECT_FALSE(list_folder_split(root / "nothing", false).has_value());
}

// Below an open folder: a subfolder opens, a link or a file in its place does not, and the open
// folder is listed whatever now has its name.
TEST(ListFolderSplit, OpensAndListsBelowAnOpenFolder) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "inner") << "x";
  std::ofstream(root / "file") << "x";
  fs::create_directory_symlink(root / "sub", root / "link");
  const UniqueFd folder = open_directory(root, false);
  const UniqueFd sub = open_directory_at(folder.get(), "sub");
  // Gives 0 when the open succeeds, which matches none of the codes expected below.
  const auto refusal = [&](const std::string& name) {
    try {
      open_directory_at(folder.get(), name);
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  };
  // A link fails as O_NOFOLLOW with O_DIRECTORY fails it: ENOTDIR here, ELOOP on some systems.
  EXPECT_THAT(refusal("link"), ::testing::AnyOf(ENOTDIR, ELOOP));
  EXPECT_EQ(refusal("file"), ENOTDIR);
  EXPECT_EQ(refusal("nothing"), ENOENT);
  // The entry itself is described, so a link shows up as one although it leads to a folder.
  EXPECT_TRUE(lstat_at(folder.get(), "link")->is_symlink());
  // The name and the open descriptor have to describe the same folder before the swap below
  // separates them.
  EXPECT_EQ(lstat_at(folder.get(), "sub")->identity(), stat_fd(sub.get()).identity());
  EXPECT_FALSE(lstat_at(folder.get(), "nothing").has_value());
  fs::rename(root / "sub", root / "moved");
  // The name "sub" now leads to a file, so a listing that went back to the name would fail, while
  // the descriptor still reaches the moved folder.
  fs::create_directory_symlink(root / "file", root / "sub");
  const std::optional<FolderListing> listing = list_folder_split_fd(sub.get());
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->files, std::vector<std::string>{"inner"});
}
}  // namespace
}  // namespace base
