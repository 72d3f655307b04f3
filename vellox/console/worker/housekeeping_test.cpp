/*
 * Tests the slug rules, the tree size and the cleanup of packing leftovers on real temporary
 * folders. Errors that are hard to cause for real, such as a failing rename, are injected into the
 * file layer by operation and path. A test that goes on to use the same paths clears the faults
 * first, so that they do not reach its later checks. The expected sizes are sums of the small
 * files each test writes.
 */
#include "vellox/console/worker/housekeeping.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;

// Sorted, because a directory iterator gives its entries in no fixed order and the tests compare
// whole lists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NormalizeSlug, KeepsOnlySafeLowerCaseSegments) {
  struct Case {
    std::string value;
    std::string slug;
  };
  // 63 letters, a "-" in place 64 and 36 letters more, so the cut at 64 characters falls right
  // behind the "-".
  const std::string long_name = std::string(63, 'a') + "-" + std::string(36, 'b');
  for (const Case& c : std::vector<Case>{
           {"Qwen2.5 7B Instruct", "qwen2.5-7b-instruct"},
           {"Hello, World!", "hello-world"},
           {"Llama_3.1 8B", "llama_3.1-8b"},
           {"a - b", "a---b"},  // "-" is allowed, so only the spaces are runs
           {"", ""},
           {"\xc3\x84\xc3\x96\xc3\x9c", ""},  // ÄÖÜ: letters outside ASCII are replaced too
           {"..--__", ""},
           {"!!!", ""},
           {"_.Model-", "model"},
           {"Caf\xc3\xa9 Noir", "caf-noir"},
           {"\xe2\x84\xaa"
            "elvin",
            "kelvin"},                         // the Kelvin sign lower-cases to an ASCII k
           {"\xc4\xb0stanbul", "i-stanbul"},   // İ lower-cases to i and a combining dot
           {long_name, std::string(63, 'a')},  // the cut leaves a trailing "-", stripped again
           {std::string(70, 'X'), std::string(64, 'x')},
       }) {
    SCOPED_TRACE(c.value);
    const std::string slug = normalize_slug(c.value);
    EXPECT_EQ(slug, c.slug);
    // Holds for each case, whatever the expected slug says.
    EXPECT_LE(slug.size(), 64u);
  }
}

TEST(TreeLogicalBytes, CountsRegularFileContentWithoutFollowingLinks) {
  TempDir dir;
  EXPECT_EQ(tree_logical_bytes(dir / "missing"), 0u);
  fs::create_directories(dir / "empty");
  EXPECT_EQ(tree_logical_bytes(dir / "empty"), 0u);

  write_file(dir / "big", std::string(5000, 'x'));
  fs::create_symlink(dir / "big", dir / "link-to-big");
  // The link is the starting path itself, and even then its 5000-byte target is not counted.
  EXPECT_EQ(tree_logical_bytes(dir / "link-to-big"), 0u);

  fs::create_directories(dir / "tree" / "sub" / "deeper");
  write_file(dir / "tree" / "ten", "0123456789");
  fs::create_symlink(dir / "tree" / "ten", dir / "tree" / "ten-link");
  // Points back to the folder that holds the tree, so a walk that followed it would count "big"
  // and come round to the tree again.
  fs::create_directory_symlink(dir.path(), dir / "tree" / "sub" / "loop");  // never walked into
  write_file(dir / "tree" / "sub" / "deeper" / "three", "abc");
  fs::create_hard_link(dir / "tree" / "ten", dir / "tree" / "sub" / "ten-again");  // per name
  // A named pipe is neither a regular file nor a folder and adds 0. It is only looked at, never
  // opened, as opening it could block.
  ASSERT_EQ(::mkfifo((dir / "tree" / "pipe").c_str(), 0600), 0);
  // 10 bytes for "ten", 10 again for its hard link and 3 for "three"; the links and the pipe add
  // nothing.
  EXPECT_EQ(tree_logical_bytes(dir / "tree"), 23u);
}

TEST(TreeLogicalBytes, PropagatesAFolderThatCannotBeScanned) {
  TempDir dir;
  fs::create_directories(dir / "tree" / "locked");
  write_file(dir / "tree" / "locked" / "f", "12");
  // The fault takes the place of real permissions, which would not stop a test run as root.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Open, .path_contains = "locked", .error = EACCES});
  EXPECT_THROW(tree_logical_bytes(dir / "tree"), std::system_error);
  base::clear_fs_faults();
  // The same tree is measured once more to show that only the injected error was in the way.
  EXPECT_EQ(tree_logical_bytes(dir / "tree"), 2u);
}

TEST(CleanupStaleWorkEntries, RemovesOnlyThePackingLeftoversOfThatOutput) {
  TempDir dir;
  fs::create_directories(dir / ".family.vellox.abc.packing" / "nested");
  write_file(dir / ".family.vellox.abc.packing" / "nested" / "part", std::string(100, 'p'));
  write_file(dir / ".family.vellox.x.tmp", "12345");
  write_file(dir / ".family.vellox.packing", "1");  // prefix and suffix share the dot
  write_file(dir / ".family.vellox..tmp", "22");
  write_file(dir / "family.vellox", "the archive itself");
  write_file(dir / ".other.vellox.y.packing", "not ours");
  write_file(dir / ".family.vellox.z.partial", "other suffix");
  write_file(dir / "outside-target", std::string(1000, 'o'));
  fs::create_symlink(dir / "outside-target", dir / ".family.vellox.link.tmp");

  const StaleWorkCleanup removed = cleanup_stale_work_entries(dir / "family.vellox");
  // Five entries: 100 bytes in the nested part, 5 in x.tmp, 1 and 2 in the two names with the
  // shortest middle, and 0 for the link, which is removed without its target.
  EXPECT_EQ(removed, (StaleWorkCleanup{.count = 5, .bytes = 108}));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".family.vellox.z.partial", ".other.vellox.y.packing",
                                      "family.vellox", "outside-target"}));
  EXPECT_EQ(base::testing::read_file(dir / "outside-target").size(), 1000u);  // link target kept

  // A second run finds neither candidates nor leftovers under a cleanup name.
  EXPECT_EQ(cleanup_stale_work_entries(dir / "family.vellox"), StaleWorkCleanup{});
}

TEST(CleanupStaleWorkEntries, AMissingFolderGivesNothingAndCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(cleanup_stale_work_entries(dir / "absent" / "family.vellox"), StaleWorkCleanup{});
  EXPECT_TRUE(dir.empty());
}

// Three candidates and two failures: one cannot be renamed and keeps its name, one is renamed but
// not removed, and the third goes.
TEST(CleanupStaleWorkEntries, SkipsACandidateThatCannotBeMovedOrRemoved) {
  TempDir dir;
  write_file(dir / ".family.vellox.a.tmp", "aaaa");
  write_file(dir / ".family.vellox.b.tmp", "bbbbbbb");
  write_file(dir / ".family.vellox.c.tmp", "cc");
  // The first candidate vanishes before its rename (someone else removed it); the removal of the
  // second fails and leaves it under its cleanup name.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .path_contains = ".family.vellox.a.tmp",
                         .error = ENOENT});
  // Matches the cleanup name, so it strikes after a successful rename. It fails one removal only,
  // as the other renamed candidate is removed.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Remove, .path_contains = ".vellox-cleanup-", .error = EIO});
  const StaleWorkCleanup removed = cleanup_stale_work_entries(dir / "family.vellox");
  base::clear_fs_faults();
  const std::vector<std::string> left = names_in(dir.path());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], ".family.vellox.a.tmp");
  EXPECT_EQ(left[1].rfind(".vellox-cleanup-", 0), 0u);
  // The name ends in 8 random bytes written as 16 hex digits.
  EXPECT_EQ(left[1].size(), std::string(".vellox-cleanup-").size() + 16);
  // Listing order decides which one met the failing removal; either way one was removed.
  EXPECT_EQ(removed.count, 1);
  const std::string kept = base::testing::read_file(dir / left[1]);
  // If the 7-byte file was kept, the 2-byte one was removed, and the other way round. The kept
  // file must not be counted although it was already renamed.
  EXPECT_EQ(removed.bytes, kept == "bbbbbbb" ? 2 : 7);
}

}  // namespace
}  // namespace vellox::console::worker
