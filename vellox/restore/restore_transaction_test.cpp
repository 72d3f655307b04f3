/*
 * Runs restore transactions on real temporary folders and checks that the destination ends with
 * its old content or the complete new content. The tests go from the file routines through
 * construction, the forward path and recovery to crash safety, and mostly follow one call order:
 * construct, `prepare`, write into the returned staging folder, `commit`, `close`. Trees are
 * compared as snapshots of path, mode and content, while folder identities show whether a folder
 * was swapped or kept. Injected faults and the free-space override are process-wide state shared
 * by the tests, so the fixture sets the free space before each test and clears the faults after
 * it.
 */
#include "vellox/restore/restore_transaction.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::restore_transaction {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using errors::StorageSpaceError;
using errors::UnsafePathError;
using errors::VelloxError;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// `overwrite` lets `prepare` accept a destination that already has content. With no expected
// bytes, the space needed is the size of the existing content plus SAFETY_RESERVE.
constexpr TransactionLimits MERGE{.overwrite = true, .expected_bytes = 0};
constexpr TransactionLimits FRESH{.overwrite = false, .expected_bytes = 0};

// ---- Fixture helpers ----------------------------------------------------------------------------

using base::testing::make_dir;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::write_file;
using Snapshot = base::testing::TreeSnapshot;

// A snapshot maps relative paths to text such as "file 0644 brand new" or "dir 0755". It carries
// no times and no inodes, so trees in different places can compare equal, and tests that care
// about times or identity must check them separately.
Snapshot snapshot(const fs::path& root) { return base::testing::snapshot_tree(root); }

// The content a destination holds before a restore.
void build_old_tree(const fs::path& destination) {
  // The three folders have three different modes, and so do the three files. A merge that gave
  // copied entries one default mode would therefore show up in the snapshot.
  make_dir(destination, 0750);
  write_file(destination / "keep.txt", "kept as it was", 0640);
  write_file(destination / "replace.bin", "old bytes", 0600);
  make_dir(destination / "sub", 0755);
  write_file(destination / "sub" / "deep.txt", "deep old", 0644);
  // A folder with nothing in it survives a merge only if the copy handles folders as entries of
  // their own instead of creating them on the way to files.
  make_dir(destination / "sub" / "empty", 0700);
}

// What the restore writes into the staging folder.
void write_new_files(const fs::path& stage) {
  // Over the old tree this rewrites the staged copy, so both content and mode change (9 bytes at
  // 0600 become 29 bytes at 0644). Without a former tree it simply creates the file. The
  // destination's own replace.bin stays untouched until `commit`.
  write_file(stage / "replace.bin", "new bytes, longer than before", 0644);
  make_dir(stage / "added", 0755);
  write_file(stage / "added" / "new.txt", "brand new", 0644);
}

void run_restore(const fs::path& destination, TransactionLimits limits = MERGE) {
  // If `prepare` or `commit` throws, `close` is not reached here. The destructor then releases any
  // lock without undoing anything, and the next `prepare` for the destination has to settle what
  // is left.
  RestoreDirectoryTransaction transaction(destination, limits);
  write_new_files(transaction.prepare());
  transaction.commit();
  transaction.close();
}

std::string identity_text(const fs::path& path) {
  // Uses the same spelling as the journal, "[device, inode]" or "null" with a space after the
  // comma, so the result can be pasted into a hand-written record or compared byte for byte with a
  // stored one.
  const std::optional<DirectoryIdentity> identity = directory_identity(path);
  if (!identity) return "null";
  return "[" + std::to_string(identity->device) + ", " + std::to_string(identity->inode) + "]";
}

std::string cause_of(const std::exception& error) {
  try {
    // Returns normally when `error` carries no nested exception, which leads to the "<no cause>"
    // result. A nested exception not derived from std::exception would pass through this handler
    // to the caller.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "<no cause>";
}

// Free space is whatever the test says; the machine's own disk does not decide.
class RestoreTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2^50 bytes is far above the 2^28 bytes of SAFETY_RESERVE, so the space check passes unless a
    // test lowers the figure. The shift starts from a 64-bit value because shifting a 32-bit int
    // by 50 is undefined.
    base::set_free_space_override([](const fs::path&) { return std::uint64_t{1} << 50; });
  }
  void TearDown() override { base::clear_fs_faults(); }

  TempDir dir;
};

// ---- File routines ------------------------------------------------------------------------------

TEST_F(RestoreTransaction, DirectoryIdentityNamesOnlyPlainFolders) {
  make_dir(dir / "folder");
  write_file(dir / "file", "");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(directory_identity(dir / "missing"), std::nullopt);
  const base::FileStatus status = *base::lstat_path(dir / "folder");
  EXPECT_EQ(directory_identity(dir / "folder"), (DirectoryIdentity{status.device, status.inode}));
  // The dangling link must be refused and not reported as nullopt: its target does not exist, but
  // the link itself is an entry at that path.
  for (const char* name : {"file", "link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(
        [&] { directory_identity(dir / name); },
        ThrowsMessage<UnsafePathError>(StrEq("restore directory is not a regular directory")));
  }
}

TEST_F(RestoreTransaction, InventoryTracksEveryEntryAndItsChanges) {
  EXPECT_TRUE(directory_inventory(dir / "missing").empty());
  make_dir(dir / "empty");
  // An empty folder yields one entry, ".", whereas a path with nothing there yields none. Callers
  // can therefore tell an empty destination from an absent one.
  const TreeInventory empty = directory_inventory(dir / "empty");
  ASSERT_EQ(empty.entries.size(), 1u);
  EXPECT_EQ(empty.entries[0].first, ".");

  build_old_tree(dir / "tree");
  const TreeInventory before = directory_inventory(dir / "tree");
  std::vector<std::string> keys;
  for (const auto& [relative, entry] : before.entries) keys.push_back(relative);
  // Sorted before comparing because the order of siblings in a walk depends on the directory
  // listing. Only the set of keys is checked here.
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys,
              ElementsAre(".", "keep.txt", "replace.bin", "sub", "sub/deep.txt", "sub/empty"));
  EXPECT_TRUE(directory_inventory(dir / "tree") == before);

  // The first element leaves the access time alone; the second sets the modification time to 1000
  // s and 5 ns, which is 1000000000005 ns. Size, mode and inode stay the same, so the inequality
  // below comes from the recorded times alone.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "tree" / "sub" / "deep.txt").c_str(), times, 0), 0);
  EXPECT_FALSE(directory_inventory(dir / "tree") == before);
}

TEST_F(RestoreTransaction, LinksAndSpecialFilesAreNeverInventoriedOrFlushed) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> makers = {
      {"symbolic link", [](const fs::path& p) { fs::create_symlink("/etc", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"socket",
       [](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The struct was zeroed, so copying at most one byte less than the array holds leaves a
         // terminating zero in place.
         std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
         // Binding creates the socket's entry in the file system. It stays there after the
         // descriptor is closed, so the walk still meets it.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    TempDir tree;
    // The odd entry sits one level down, so it is found only if the walk descends; a check of the
    // root's direct children would miss it.
    make_dir(tree / "a");
    make(tree / "a" / "odd");
    EXPECT_THAT(
        [&] { directory_inventory(tree.path()); },
        ThrowsMessage<UnsafePathError>(StrEq("restore does not merge links or special files")));
    // `sync_tree` is called on its own here, so it has to refuse such entries itself and cannot
    // lean on an earlier inventory.
    EXPECT_THAT(
        [&] { sync_tree(tree.path()); },
        ThrowsMessage<UnsafePathError>(StrEq("restore does not merge links or special files")));
  }
}

TEST_F(RestoreTransaction, SyncTreeFlushesFilesThenFoldersDeepestFirst) {
  make_dir(dir / "a");
  make_dir(dir / "a" / "b");
  write_file(dir / "a" / "b" / "f", "x");
  std::vector<std::string> flushed;
  // The fault has an action but no error, so it records each flushed path while the flush goes on.
  // `every` keeps it armed after the first match, and the path filter limits it to this test's
  // folder.
  base::inject_fs_fault({.operation = base::FsOperation::Fsync,
                         .path_contains = dir.path().string(),
                         .action = [&](std::string_view path) { flushed.emplace_back(path); },
                         .every = true});
  sync_tree(dir.path());
  // Contents come before the folder that holds them: f, then b, then a, then the root. Once a
  // folder's entry is durable, what lies below it has already been flushed.
  EXPECT_THAT(flushed, ElementsAre((dir / "a" / "b" / "f").string(), (dir / "a" / "b").string(),
                                   (dir / "a").string(), dir.path().string()));
}

TEST_F(RestoreTransaction, FlushRefusesFilesThatAreNotTheOnesListed) {
  write_file(dir / "f", "x");
  const base::FileStatus status = *base::lstat_path(dir / "f");
  base::UniqueFd fd = open_sync_file(dir / "f", status.identity());
  EXPECT_TRUE(fd);

  EXPECT_THAT(
      [&] {
        // Same path and device but an inode one higher: the file opens normally and is refused
        // only because the opened descriptor's identity is compared with the expected one.
        open_sync_file(dir / "f", {status.device, status.inode + 1});
      },
      ThrowsMessage<UnsafePathError>(StrEq("staged file identity changed before synchronization")));
  fs::create_symlink(dir / "f", dir / "link");
  // The identity passed is that of the link's target, so following the link would succeed. The
  // open itself must fail, which is why a system error with ELOOP is expected here and not the
  // identity message.
  try {
    open_sync_file(dir / "link", status.identity());
    ADD_FAILURE() << "a link was opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ELOOP);
  }
  // The link has to go first, or `sync_tree` would stop at it with the message about links and
  // never reach the check of the link count.
  fs::remove(dir / "link");
  // A second name keeps the inode but raises the link count to 2. The file then still matches its
  // listed identity and fails only the rule that it has one link.
  fs::create_hard_link(dir / "f", dir / "second-name");
  EXPECT_THAT(
      [&] { sync_tree(dir.path()); },
      ThrowsMessage<UnsafePathError>(StrEq("staged file identity changed before synchronization")));
}

// ---- Construction -------------------------------------------------------------------------------

TEST_F(RestoreTransaction, DestinationIsNamedSafelyAndNothingIsTouched) {
  make_dir(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via-link");
  fs::create_directory_symlink(dir / "real", dir / "link-itself");
  // The temporary folder may itself lie behind a link, so expected paths are built from its
  // resolved form.
  const fs::path canonical = fs::canonical(dir.path());

  // Links in the parent are resolved while the last component is kept. via-link/alpha and
  // real/alpha thus lead to the same transaction folder and compete for the same lock.
  RestoreDirectoryTransaction linked(dir / "via-link" / "alpha", MERGE);
  EXPECT_EQ(linked.destination, canonical / "real" / "alpha");
  EXPECT_EQ(linked.root, canonical / "real" / ".alpha.vellox-restore");
  EXPECT_EQ(linked.stage, linked.root / "staged");
  EXPECT_EQ(linked.previous, linked.root / "previous");
  EXPECT_EQ(linked.journal, linked.root / "journal.json");
  EXPECT_THAT(names_in(dir / "real"), ElementsAre());

  const char* home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may become invalid at the next setenv.
  const std::string saved = home ? home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  RestoreDirectoryTransaction homed("~/models/alpha", MERGE);
  // The environment is put back before the expectation is checked, and HOME is unset again if it
  // had no value. The path was already expanded during construction, so the result no longer
  // depends on it.
  home ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
  EXPECT_EQ(homed.destination, canonical / "models" / "alpha");

  // Each path breaks a different rule: the root, a final component that is a link, "..", which is
  // no usable name, and a lone byte 0xE9, which is not valid UTF-8.
  for (const fs::path& unsafe :
       {fs::path("/"), dir / "link-itself", dir / "real" / "..", dir / "real" / "caf\xe9"}) {
    SCOPED_TRACE(unsafe.string());
    EXPECT_THAT([&] { RestoreDirectoryTransaction refused(unsafe, MERGE); },
                ThrowsMessage<UnsafePathError>(StrEq("unsafe restore destination")));
  }
  EXPECT_THAT(
      [&] {
        RestoreDirectoryTransaction refused(dir / "x", {.overwrite = true, .expected_bytes = -1});
      },
      ThrowsMessage<VelloxError>(StrEq("invalid restore transaction limits")));
}

// ---- Forward path -------------------------------------------------------------------------------

TEST_F(RestoreTransaction, FreshDestinationIsCreatedWithItsParentsAndOnlyTheLockRemains) {
  const fs::path destination = dir / "a" / "b" / "alpha";
  RestoreDirectoryTransaction transaction(destination, FRESH);
  const fs::path stage = transaction.prepare();
  EXPECT_EQ(stage, transaction.stage);
  EXPECT_EQ(base::lstat_path(stage)->mode & 0777, 0700u);
  EXPECT_EQ(base::lstat_path(transaction.root)->mode & 0777, 0700u);
  EXPECT_EQ(base::lstat_path(transaction.root / "lock")->mode & 0777, 0600u);
  write_new_files(stage);
  // Taken before the commit so that it can be compared afterwards. The destination must be the
  // staging folder itself, moved by a rename that keeps its inode, and not a copy of it.
  const DirectoryIdentity staged = *directory_identity(stage);
  transaction.commit();

  EXPECT_EQ(directory_identity(destination), staged);
  EXPECT_EQ(read_file(destination / "added" / "new.txt"), "brand new");
  // The lock file outlives the transaction. If it were unlinked, one process could hold a lock on
  // the deleted file while another created and locked a new one.
  EXPECT_THAT(names_in(transaction.root), ElementsAre("lock"));
  EXPECT_FALSE(transaction.record);
  // The lock is still held at this point, so the refusal depends on the cleared journal record and
  // not on the descriptor.
  EXPECT_THAT([&] { transaction.commit(); },
              ThrowsMessage<VelloxError>(StrEq("restore transaction is not prepared")));
  // The first call releases the lock; the second finds none held and must return without effect.
  transaction.close();
  transaction.close();
  EXPECT_FALSE(transaction.descriptor);
  RestoreDirectoryTransaction never_prepared(dir / "other", FRESH);
  EXPECT_THAT([&] { never_prepared.commit(); },
              ThrowsMessage<VelloxError>(StrEq("restore transaction is not prepared")));
}

TEST_F(RestoreTransaction, JournalRecordsAreOneSortedAsciiLine) {
  const fs::path destination = dir / "mod\xc3\xa8le \"x\"";
  make_dir(destination);
  RestoreDirectoryTransaction transaction(destination, FRESH);
  transaction.prepare();
  const std::string canonical_parent = fs::canonical(dir.path()).string();
  EXPECT_EQ(read_file(transaction.journal),
            "{\"destination\": \"" + canonical_parent + "/mod\\u00e8le \\\"x\\\"\", \"new\": " +
                identity_text(transaction.stage) + ", \"old\": " + identity_text(destination) +
                ", \"phase\": \"prepared\", \"version\": 1}\n");
  EXPECT_EQ(base::lstat_path(transaction.journal)->mode & 0777, 0600u);
  transaction.close();
  EXPECT_THAT(names_in(transaction.root), ElementsAre("lock"));
  // Keys given as b, a come out as a, b. U+1F600 lies above 0xFFFF and becomes a surrogate pair:
  // 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give d83d and lower ten bits 0x200 give
  // de00. The byte 0x7F is escaped although it is ASCII.
  EXPECT_EQ(detail::journal_text(
                base::JsonObject{{"b", base::JsonArray{1, 2}}, {"a", "\xf0\x9f\x98\x80\x7f\n"}}),
            "{\"a\": \"\\ud83d\\ude00\\u007f\\n\", \"b\": [1, 2]}\n");
}

TEST_F(RestoreTransaction, EmptyDestinationIsReplacedButAFullOneNeedsOverwrite) {
  make_dir(dir / "empty");
  const DirectoryIdentity before = *directory_identity(dir / "empty");
  run_restore(dir / "empty", FRESH);
  // Even an empty folder is swapped out and not filled in place. Both folders exist at the same
  // time before the switch, so they cannot share an inode and the comparison is meaningful.
  EXPECT_NE(directory_identity(dir / "empty"), before);
  EXPECT_EQ(read_file(dir / "empty" / "replace.bin"), "new bytes, longer than before");

  build_old_tree(dir / "full");
  const Snapshot old = snapshot(dir / "full");
  RestoreDirectoryTransaction transaction(dir / "full", FRESH);
  EXPECT_THAT(
      [&] { transaction.prepare(); },
      ThrowsMessage<VelloxError>(StrEq("restore destination is not empty; pass overwrite=True")));
  // `prepare` had already taken the lock when it refused, so it must have run `close` itself: no
  // lock is held and only the lock file remains.
  EXPECT_FALSE(transaction.descriptor);
  EXPECT_THAT(names_in(transaction.root), ElementsAre("lock"));
  EXPECT_EQ(snapshot(dir / "full"), old);
}

TEST_F(RestoreTransaction, OverwriteMergesKeepingModesAndTimesWithoutSpecialBits) {
  const fs::path destination = dir / "alpha";
  build_old_tree(destination);
  write_file(destination / "tool", "#!/bin/sh\n", 04755);
  // Confirms that the file system really kept the set-user-ID bit. If it had dropped it, the 0755
  // expected after the restore would prove nothing.
  ASSERT_EQ(base::lstat_path(destination / "tool")->mode & 07777, 04755u);
  const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (destination / "keep.txt").c_str(), times, 0), 0);
  // Set after everything inside sub was created, since adding an entry updates a folder's
  // modification time. The staging copy faces the same order: it must set a folder's time after
  // filling it, or 1500000000987654321 would be lost.
  ASSERT_EQ(::utimensat(AT_FDCWD, (destination / "sub").c_str(), times, 0), 0);

  run_restore(destination);

  Snapshot expected = {
      {".", "dir 0750"},
      {"added", "dir 0755"},
      {"added/new.txt", "file 0644 brand new"},
      {"keep.txt", "file 0640 kept as it was"},
      {"replace.bin", "file 0644 new bytes, longer than before"},
      {"sub", "dir 0755"},
      {"sub/deep.txt", "file 0644 deep old"},
      {"sub/empty", "dir 0700"},
      {"tool", "file 0755 #!/bin/sh\n"},
  };
  EXPECT_EQ(snapshot(destination), expected);
  EXPECT_EQ(base::lstat_path(destination / "keep.txt")->modification_ns, 1500000000987654321);
  EXPECT_EQ(base::lstat_path(destination / "sub")->modification_ns, 1500000000987654321);
}

TEST_F(RestoreTransaction, ChangesOutsideTheTransactionAreRefusedAndUndone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& destination)> before_prepare;
    // Left null for cases that `prepare` must already refuse; otherwise it runs between `prepare`
    // and `commit`.
    std::function<void(const fs::path& destination, const fs::path& stage)> before_commit;
    const char* message;
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"link in the destination",
       [](const fs::path& d) { fs::create_symlink("/etc/passwd", d / "sub" / "link"); }, nullptr,
       "restore does not merge links or special files"},
      {"link in the staging folder", nothing,
       [](const fs::path&, const fs::path& s) { fs::create_symlink("/etc/passwd", s / "link"); },
       "restore does not merge links or special files"},
      {"file added to the destination", nothing,
       [](const fs::path& d, const fs::path&) { write_file(d / "late", "late"); },
       "restore destination changed before commit"},
      {"destination file rewritten", nothing,
       [](const fs::path& d, const fs::path&) { write_file(d / "keep.txt", "other text"); },
       "restore destination changed before commit"},
      {"second name for a staged file", nothing,
       [](const fs::path&, const fs::path& s) {
         // Both names lie inside the staged tree and are regular files, so the walk accepts them.
         // Only the link count of 2 makes the flush refuse.
         fs::create_hard_link(s / "replace.bin", s / "sub" / "alias");
       },
       "staged file identity changed before synchronization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    const fs::path destination = here / "alpha";
    build_old_tree(destination);
    c.before_prepare(destination);
    RestoreDirectoryTransaction transaction(destination, MERGE);
    if (!c.before_commit) {
      EXPECT_THAT([&] { transaction.prepare(); }, ThrowsMessage<VelloxError>(StrEq(c.message)));
      EXPECT_THAT(names_in(transaction.root), ElementsAre("lock"));
      continue;
    }
    const fs::path stage = transaction.prepare();
    write_new_files(stage);
    c.before_commit(destination, stage);
    // Taken after the outside change, so "old" includes the late or rewritten file. Undoing the
    // transaction must leave that change in place and not return to the state seen by `prepare`.
    const Snapshot old = snapshot(destination);
    EXPECT_THAT([&] { transaction.commit(); }, ThrowsMessage<VelloxError>(StrEq(c.message)));
    // A failed `commit` does not clean up after itself here; `close` removes the staging folder
    // and the journal.
    transaction.close();
    EXPECT_EQ(snapshot(destination), old);
    EXPECT_THAT(names_in(transaction.root), ElementsAre("lock"));
  }
}

TEST_F(RestoreTransaction, TransactionFolderAndLockMustBePrivateAndPlain) {
  struct Case {
    const char* name;
    // Receives a transaction that is constructed but not prepared: its paths are already known,
    // while nothing exists on disk until the case creates it.
    std::function<void(const RestoreDirectoryTransaction&)> arrange;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"folder readable by others", [](const auto& t) { make_dir(t.root, 0755); },
       "restore transaction root must be owner-only"},
      {"folder is a link",
       [](const auto& t) { fs::create_directory_symlink(t.destination.parent_path(), t.root); },
       "restore directory is not a regular directory"},
      {"lock is a link",
       [](const auto& t) {
         // The folder must be 0700 in the lock and journal cases, or the owner-only check on the
         // folder would fail first and hide the check under test.
         make_dir(t.root, 0700);
         fs::create_symlink(t.root / "elsewhere", t.root / "lock");
       },
       "unsafe restore lock"},
      {"lock has a second name",
       [](const auto& t) {
         make_dir(t.root, 0700);
         write_file(t.root / "lock", "", 0600);
         fs::create_hard_link(t.root / "lock", t.root / "alias");
       },
       "unsafe restore lock"},
      {"lock readable by others",
       [](const auto& t) {
         make_dir(t.root, 0700);
         write_file(t.root / "lock", "", 0644);
       },
       "unsafe restore lock"},
      {"pending journal is a link",
       [](const auto& t) {
         make_dir(t.root, 0700);
         fs::create_symlink(t.root / "elsewhere", t.root / "journal.next");
       },
       "unsafe restore pending journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    RestoreDirectoryTransaction transaction(here / "alpha", MERGE);
    c.arrange(transaction);
    EXPECT_THAT([&] { transaction.prepare(); }, ThrowsMessage<UnsafePathError>(StrEq(c.message)));
    EXPECT_FALSE(transaction.descriptor);
    // The refusal comes before anything is created at the destination.
    EXPECT_FALSE(base::lstat_path(here / "alpha"));
  }

  // A stale pending journal from a write cut short is simply dropped.
  RestoreDirectoryTransaction transaction(dir / "alpha", MERGE);
  make_dir(transaction.root, 0700);
  // The text is broken JSON, yet `prepare` succeeds, because only journal.json counts as a record.
  // What is left in journal.next was never in force and may be discarded whatever it holds.
  write_file(transaction.root / "journal.next", "{\"vers", 0600);
  transaction.prepare();
  transaction.close();
  EXPECT_THAT(names_in(transaction.root), ElementsAre("lock"));
}

TEST_F(RestoreTransaction, OneTransactionPerDestinationAtATime) {
  build_old_tree(dir / "alpha");
  RestoreDirectoryTransaction first(dir / "alpha", MERGE);
  write_new_files(first.prepare());

  // Both transactions live in one process, so the lock has to conflict between two descriptors of
  // the same process. POSIX record locks, which belong to the process, would let the second one
  // in.
  RestoreDirectoryTransaction second(dir / "alpha", MERGE);
  try {
    second.prepare();
    ADD_FAILURE() << "second transaction was not refused";
  } catch (const VelloxError& error) {
    EXPECT_STREQ(error.what(), "restore destination already has an active transaction");
    try {
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no cause";
    } catch (const std::system_error& cause) {
      EXPECT_EQ(cause.code().value(), EWOULDBLOCK);
    }
  }
  EXPECT_FALSE(second.descriptor);
  second.close();  // holds nothing, touches nothing

  // The refused attempt must not have settled or removed the first transaction's staging folder,
  // which would make this commit fail.
  first.commit();
  first.close();
  EXPECT_EQ(read_file(dir / "alpha" / "added" / "new.txt"), "brand new");
  EXPECT_EQ(read_file(dir / "alpha" / "keep.txt"), "kept as it was");
}

TEST_F(RestoreTransaction, FreeSpaceReserveIsCheckedBeforeAnythingIsWritten) {
  const fs::path destination = dir / "alpha";
  make_dir(destination);
  write_file(destination / "ten", "0123456789");
  // 10 existing bytes to copy, 100 expected and the reserve make 268435566. One byte less is
  // refused below; exactly this amount is accepted.
  const std::uint64_t required = 10 + 100 + SAFETY_RESERVE;
  std::vector<std::string> asked;
  std::uint64_t available = required - 1;
  base::set_free_space_override([&](const fs::path& path) -> std::optional<std::uint64_t> {
    asked.push_back(path.string());
    return available;
  });
  // Any write at all would fail this way instead of with the space error.
  base::inject_fs_fault({.operation = base::FsOperation::Write, .error = EROFS, .every = true});

  RestoreDirectoryTransaction short_of_space(destination,
                                             {.overwrite = true, .expected_bytes = 100});
  try {
    short_of_space.prepare();
    ADD_FAILURE() << "not refused";
  } catch (const StorageSpaceError& error) {
    EXPECT_EQ(error.required_bytes(), required);
    EXPECT_EQ(error.available_bytes(), required - 1);
  }
  // Space is asked for once, on the destination's parent folder, whose file system receives the
  // staging copy.
  EXPECT_THAT(asked, ElementsAre(fs::canonical(dir.path()).string()));
  EXPECT_THAT(names_in(short_of_space.root), ElementsAre("lock"));
  EXPECT_FALSE(short_of_space.descriptor);

  base::clear_fs_faults();
  available = required;
  base::set_free_space_override([&](const fs::path&) { return available; });
  RestoreDirectoryTransaction exactly_enough(destination, {.overwrite = true, .expected_bytes = 0});
  exactly_enough.expected_bytes = 100;  // set after construction, read by prepare
  write_new_files(exactly_enough.prepare());
  exactly_enough.commit();
  exactly_enough.close();
  EXPECT_EQ(read_file(destination / "ten"), "0123456789");
}

// ---- Recovery -----------------------------------------------------------------------------------

TEST_F(RestoreTransaction, RecoveryRefusesJournalsAndFoldersThatDoNotMatch) {
  struct Case {
    const char* name;
    // Builds the leftover state; returns the journal text ("" for none).
    std::function<std::string(const RestoreDirectoryTransaction&)> arrange;
    const char* message;
    // When set, the nested exception's text must match as well; null leaves the cause unchecked.
    const char* cause = nullptr;
  };
  const auto record = [](const RestoreDirectoryTransaction& t, const std::string& phase,
                         const std::string& old_identity, const std::string& new_identity) {
    // Written by hand in the journal's own key order. The destination is inserted without
    // escaping, so this works only for paths that need none.
    return "{\"destination\": \"" + t.destination.string() + "\", \"new\": " + new_identity +
           ", \"old\": " + old_identity + ", \"phase\": \"" + phase + "\", \"version\": 1}\n";
  };
  const std::vector<Case> cases = {
      {"staging folder without a journal",
       [](const auto& t) {
         make_dir(t.stage, 0700);
         return std::string();
       },
       "restore transaction requires inspection: "},
      {"journal over 16 KiB",
       [&](const auto& t) {
         std::string text = record(t, "preparing", identity_text(t.destination), "null");
         // Pads with spaces before the final line feed until the text is 16385 bytes, one above
         // the limit of 16384. Such spaces are valid JSON, so size is the only ground for refusal.
         text.insert(text.size() - 1, 16385 - text.size(), ' ');
         return text;
       },
       "invalid restore transaction journal"},
      {"field written twice",
       [](const auto& t) {
         // A parser that silently kept one of the two values would choose between undoing and
         // finishing the transaction by accident, so the duplicate itself must be an error.
         return "{\"destination\": \"" + t.destination.string() +
                "\", \"new\": null, \"old\": null, \"phase\": \"preparing\", \"phase\": "
                "\"committed\", \"version\": 1}\n";
       },
       "invalid restore transaction journal", "duplicate journal field"},
      {"not JSON", [](const auto&) { return std::string("{\"version\": 1"); },
       "invalid restore transaction journal"},
      {"version true",
       [&](const auto& t) {
         std::string text = record(t, "preparing", "null", "null");
         // 12 is the length of the replaced text, from the opening quote of the key to the digit
         // 1. A boolean must not pass as the number 1.
         text.replace(text.find("\"version\": 1"), 12, "\"version\": true");
         return text;
       },
       "invalid restore transaction journal"},
      {"identity with a boolean",
       [&](const auto& t) { return record(t, "preparing", "[true, 1]", "null"); },
       "invalid restore transaction journal"},
      {"negative identity",
       [&](const auto& t) { return record(t, "preparing", "[-1, 1]", "null"); },
       "invalid restore transaction journal"},
      {"identity of three numbers",
       [&](const auto& t) { return record(t, "preparing", "[1, 2, 3]", "null"); },
       "invalid restore transaction journal"},
      {"staging identity missing after preparing",
       [&](const auto& t) { return record(t, "prepared", identity_text(t.destination), "null"); },
       "invalid restore transaction journal"},
      {"another destination",
       [&](const auto& t) {
         std::string text = record(t, "preparing", "null", "null");
         // The last "alpha" is the destination's own name, because the fields after it do not
         // contain the word. An earlier match could lie in the temporary folder's path.
         text.replace(text.rfind("alpha"), 5, "omega");
         return text;
       },
       "invalid restore transaction journal"},
      {"extra field",
       [&](const auto& t) {
         std::string text = record(t, "preparing", "null", "null");
         text.insert(1, "\"extra\": 0, ");
         return text;
       },
       "invalid restore transaction journal"},
      {"file in a staging folder that was never recorded",
       [&](const auto& t) {
         // The journal says "new": null, so nothing ties this staging folder to the transaction.
         // With a file in it, recovery must leave it alone, whereas an empty one is removed, as
         // RecoveryUndoesAnInterruptedPreparation shows.
         make_dir(t.stage, 0700);
         write_file(t.stage / "orphan", "?");
         return record(t, "preparing", identity_text(t.destination), "null");
       },
       "unbound restore staging requires inspection"},
      {"destination replaced since the journal",
       [&](const auto& t) {
         make_dir(t.stage, 0700);
         std::string text =
             record(t, "prepared", identity_text(t.destination), identity_text(t.stage));
         // The old folder is moved aside and not deleted. Its inode stays in use, so the new
         // folder cannot be given the same identity and slip past the check.
         fs::rename(t.destination, t.root.parent_path() / "moved-away");
         make_dir(t.destination);
         return text;
       },
       "restore destination changed during rollback"},
      {"committed but the destination is not the new folder",
       [&](const auto& t) {
         // The record names the staging folder as the new content, but it is still in staging and
         // another folder is at the destination. Finishing such a transaction would delete state
         // that does not match the record.
         make_dir(t.stage, 0700);
         return record(t, "committed", "null", identity_text(t.stage));
       },
       "committed restore directory identity changed"},
      {"file at the destination",
       [&](const auto& t) {
         std::string text = record(t, "preparing", "null", "null");
         fs::remove_all(t.destination);
         write_file(t.destination, "not a folder");
         return text;
       },
       "restore directory is not a regular directory"},
      {"journal is a link",
       [](const auto& t) {
         // The empty return value keeps the loop below from writing a journal, which would
         // otherwise go through this link.
         fs::create_symlink(t.root / "elsewhere", t.journal);
         return std::string();
       },
       "unsafe restore transaction journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    make_dir(here / "alpha");
    RestoreDirectoryTransaction transaction(here / "alpha", MERGE);
    make_dir(transaction.root, 0700);
    const std::string text = c.arrange(transaction);
    if (!text.empty()) write_file(transaction.journal, text, 0600);
    const Snapshot before = snapshot(here.path());
    try {
      transaction.prepare();
      ADD_FAILURE() << "recovery accepted the leftovers";
    } catch (const VelloxError& error) {
      // Compared as a prefix because the inspection message goes on after its colon with text that
      // differs from run to run.
      EXPECT_THAT(error.what(), ::testing::StartsWith(c.message));
      if (c.cause) {
        EXPECT_EQ(cause_of(error), c.cause);
      }
    }
    EXPECT_FALSE(transaction.descriptor);
    // Refusals move nothing; the lock file is the only thing the attempt may have created.
    Snapshot after = snapshot(here.path());
    // Snapshot keys are relative paths, so the lock is erased by its path relative to the
    // temporary folder. fs::relative resolves links on both sides, which matters because the
    // transaction's root is already resolved.
    after.erase(fs::relative(transaction.root / "lock", here.path()).string());
    EXPECT_EQ(after, before);
  }
}

TEST_F(RestoreTransaction, RecoveryUndoesAnInterruptedPreparation) {
  // A journal of exactly 16 KiB is still read; an empty staging folder goes away.
  make_dir(dir / "alpha");
  RestoreDirectoryTransaction transaction(dir / "alpha", MERGE);
  make_dir(transaction.root, 0700);
  make_dir(transaction.stage, 0700);
  std::string text = "{\"destination\": \"" + transaction.destination.string() +
                     "\", \"new\": null, \"old\": " + identity_text(dir / "alpha") +
                     ", \"phase\": \"preparing\", \"version\": 1}\n";
  // Pads to exactly 16384 bytes, the largest journal still accepted; the case above with 16385 is
  // refused.
  text.insert(text.size() - 1, 16384 - text.size(), ' ');
  write_file(transaction.journal, text, 0600);
  // First settles the leftover transaction, removing its empty staging folder, then starts one of
  // its own, which `close` undoes. That is why only the lock remains at the end.
  transaction.prepare();
  transaction.close();
  EXPECT_THAT(names_in(transaction.root), ElementsAre("lock"));
}

TEST_F(RestoreTransaction, FailureAnywhereInCommitEndsInTheOldOrTheNewTree) {
  // A restore without faults supplies the expected new tree. It can be compared with trees in
  // other folders because snapshots hold no absolute paths.
  build_old_tree(dir / "reference");
  run_restore(dir / "reference");
  const Snapshot restored = snapshot(dir / "reference");

  struct Case {
    const char* name;
    base::FsOperation operation;
    const char* path_contains;
    std::uint64_t nth;
    // False up to and including the write of the "committed" record, since without that record the
    // switch is undone. True for the removals that follow it, where `close` finishes the work.
    bool ends_new;
  };
  using Op = base::FsOperation;
  // `nth` counts matching calls from the start of `prepare`. Records go through journal.next in
  // the order preparing, prepared, switching, committed, so write 3 is the switching record and
  // write 4 the committed one.
  const std::vector<Case> cases = {
      {"flush of a staged file", Op::Fsync, "staged/", 2, false},
      {"switching record", Op::Write, "journal.next", 3, false},
      {"parking the old tree", Op::Rename, "previous", 1, false},
      {"moving the new tree in", Op::Rename, "staged", 1, false},
      {"committed record", Op::Write, "journal.next", 4, false},
      {"removing the old tree", Op::Remove, "previous", 2, true},
      {"removing the journal", Op::Remove, "journal.json", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    const fs::path destination = here / "alpha";
    build_old_tree(destination);
    const Snapshot old = snapshot(destination);
    RestoreDirectoryTransaction transaction(destination, MERGE);
    // Armed before `prepare` so that its two journal writes are counted. Each fault hits one call
    // only, which leaves `close` free to do its work without errors.
    base::inject_fs_fault(
        {.operation = c.operation, .nth = c.nth, .path_contains = c.path_contains, .error = EIO});
    write_new_files(transaction.prepare());
    // `commit` throws even in the cases that end with the new tree, so an exception alone does not
    // tell the caller which tree the destination will hold; `close` decides that from the journal.
    EXPECT_THROW(transaction.commit(), std::system_error);
    transaction.close();
    base::clear_fs_faults();
    // Set again after clearing the faults so that the next case starts with ample space.
    base::set_free_space_override([](const fs::path&) { return std::uint64_t{1} << 50; });
    EXPECT_EQ(snapshot(destination), c.ends_new ? restored : old);
    EXPECT_THAT(names_in(transaction.root), ElementsAre("lock"));
  }
}

// ---- Crash safety -------------------------------------------------------------------------------
//
// The restore runs in a child process that the fault table kills at its first file-system call,
// then at its second, and so on until it completes; after every kill the parent recovers (twice)
// and compares the destination with the old tree and the new one.

std::string journal_phase(const fs::path& journal) {
  if (!base::lstat_path(journal)) return "";
  // Read without any fallback: at every stop the journal must be either absent or a whole record
  // with a phase, and a half-written one would fail the test here.
  const base::Json record = base::parse_json(read_file(journal));
  return record.find("phase")->as_string();
}

// Adds nothing to the fixture; the separate suite name lets the long crash test be selected or
// skipped by itself.
class RestoreTransactionCrash : public RestoreTransaction {};

TEST_F(RestoreTransactionCrash, KillAtEveryCallThenRecoveryYieldsTheOldOrTheNewTree) {
  // The two starts take different paths: with a former tree there is old content to park and
  // remove, without one the undo must leave nothing at the destination.
  for (const bool old_exists : {true, false}) {
    SCOPED_TRACE(old_exists ? "over a former tree" : "no former tree");
    TempDir here;
    const fs::path destination = here / "alpha";
    // Constructing a transaction touches nothing on disk, so temporary objects can be used just to
    // work out the paths.
    const fs::path transaction_root = RestoreDirectoryTransaction(destination, MERGE).root;
    const fs::path journal = RestoreDirectoryTransaction(destination, MERGE).journal;
    std::vector<std::string> phases;  // the journal's phase at every kill
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
        .workspace = here.path(),
        .root = destination,
        .setup =
            [&] {
              if (old_exists) build_old_tree(destination);
            },
        .operation = [&] { run_restore(destination); },
        .recover =
            [&] {
              // Needs MERGE because the destination may hold the old or the new tree after a kill,
              // and without `overwrite` a folder with content would be refused. The preparation
              // that follows the recovery is thrown away by `close`.
              RestoreDirectoryTransaction recovery(destination, MERGE);
              recovery.prepare();  // settles the crashed transaction first
              recovery.close();
            },
        .after_recovery =
            [&](std::uint64_t point) {
              SCOPED_TRACE("stopped at call " + std::to_string(point));
              // A second recovery finds nothing left to do.
              const Snapshot settled = snapshot(destination);
              // The identity is compared as well as the content, since a second recovery that
              // swapped in an equal copy would leave the snapshot unchanged.
              const std::optional<DirectoryIdentity> identity = directory_identity(destination);
              RestoreDirectoryTransaction again(destination, MERGE);
              again.prepare();
              again.close();
              EXPECT_EQ(snapshot(destination), settled);
              EXPECT_EQ(directory_identity(destination), identity);
              EXPECT_THAT(names_in(transaction_root), ElementsAre("lock"));
            },
        .after_stop =
            [&](std::uint64_t) {
              const std::string phase = journal_phase(journal);
              // Runs of the same phase collapse into one entry, so many kills inside "prepared"
              // count once. A phase that was skipped or came back later would still change the
              // list checked below.
              if (phases.empty() || phases.back() != phase) phases.push_back(phase);
            },
    });
    EXPECT_THAT(outcome.failures, ::testing::IsEmpty());
    EXPECT_GT(outcome.ended_old, 0u);
    EXPECT_GT(outcome.ended_new, 0u);
    // Every kill point must have ended as exactly the old or the new tree; the two checks above
    // make sure that both outcomes occurred.
    EXPECT_EQ(outcome.points, outcome.ended_old + outcome.ended_new);
    // Kills fell in every phase, in order, and the journal is gone once the restore completed.
    EXPECT_THAT(phases, ElementsAre("", "preparing", "prepared", "switching", "committed", ""));
    EXPECT_EQ(outcome.old_state.empty(), !old_exists);
    RecordProperty(old_exists ? "points_over_old_tree" : "points_fresh",
                   static_cast<int>(outcome.points));
    // If the two states were equal, matching one or the other would prove nothing about the
    // recovery.
    EXPECT_NE(outcome.new_state, outcome.old_state);
  }
}

}  // namespace
}  // namespace vellox::restore_transaction
