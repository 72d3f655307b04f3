/*
 * Checks the ways a full scan finds candidate paths: the walk through the folders, an outside
 * finder program and a search index command. The fixture builds one small tree of matching,
 * near-matching and skipped names, and short shell scripts take the place of the outside programs,
 * so that a test can choose their output, exit status and delay. Callbacks that throw play the
 * part of a cancelled scan, and the tests check that the exception comes out as it was thrown.
 * Paths are compared relative to the root, since the temporary folder differs from run to run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/full_scan/internal.hpp"
#include "vellox/library/testing/scan_fixtures.hpp"

namespace vellox::full_scan::detail {
namespace {

using testing::put;

// Drains a whole walk and keeps the order in which it hands paths out, so callers can test order
// as well as content. A handed-out path equal to the root itself becomes ".".
std::vector<std::string> relative_walk(const fs::path& root, const std::vector<fs::path>& excluded,
                                       const std::optional<fs::path>& finder = std::nullopt,
                                       Warnings* counted = nullptr) {
  // Used when the caller passes no counter. Declared before the walk, so it is destroyed after it.
  Warnings warnings;
  CandidateWalk walk(root, excluded, nullptr, finder, counted ? *counted : warnings);
  std::vector<std::string> out;
  while (const auto path = walk.next()) out.push_back(path->lexically_relative(root).string());
  return out;
}

// The mode is set after writing because the script is started as a program and needs its execute
// bit. The body follows the shebang line and must end its own lines.
fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
  const fs::path path = folder / name;
  put(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

class ScanSources : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  // Both paths are built from dir, so dir has to stay declared above them.
  fs::path tree = dir.path() / "tree";
  fs::path tools = dir.path() / "tools";

  void SetUp() override {
    // The near misses matter as much as the matches: ".gguf" is all suffix and no stem,
    // "model.gguf." ends in its dot, and "weights.bin.part" has ".part" as its suffix. The
    // mixed-case names show that matching ignores case.
    for (const char* file :
         {"b.gguf", "a.gguf", "sub/c.gguf", "MODEL.GGUF", "weights.BIN", "config.json",
          "Adapter_Config.json", "model.safetensors.index.json", ".gguf", "model.gguf.",
          "notes.txt", "weights.bin.part", "Node_Modules/x.gguf", ".Trash/x.gguf",
          ".cache/hidden.gguf", "state/inside.gguf", "other/y.pt"}) {
      put(tree / file, "x");
    }
    // If the walk followed this folder link, y.pt would turn up twice, once under "other" and once
    // under "linked".
    fs::create_directory_symlink(tree / "other", tree / "linked");
    fs::create_symlink(tree / "a.gguf", tree / "link.gguf");
    fs::create_directories(tools);
  }
};

// The root's own files come first and its subfolders after them. Code point order puts
// "MODEL.GGUF" before "a.gguf", as 'M' is 0x4D and 'a' is 0x61. Missing from the list are the
// excluded "state", the skipped "Node_Modules" and ".Trash", and the linked folder.
TEST_F(ScanSources, TheWalkHandsOutMatchingNamesFolderByFolderInCodePointOrder) {
  EXPECT_THAT(
      relative_walk(tree, {tree / "state"}),
      ::testing::ElementsAre("Adapter_Config.json", "MODEL.GGUF", "a.gguf", "b.gguf", "config.json",
                             "link.gguf", "model.safetensors.index.json", "weights.BIN",
                             ".cache/hidden.gguf", "other/y.pt", "sub/c.gguf"));
  // A root that is a plain file or does not exist gives an empty walk, not an exception. The
  // finder treats a file root differently, as a later test shows.
  EXPECT_TRUE(relative_walk(tree / "a.gguf", {}).empty());
  EXPECT_TRUE(relative_walk(tree / "missing", {}).empty());
}

TEST_F(ScanSources, TheWalkIsLazyAndStopsWhereTheControlThrows) {
  int calls = 0;
  Warnings warnings;
  CandidateWalk walk(
      tree, {},
      [&] {
        if (++calls == 2) throw std::runtime_error("cancelled");
      },
      std::nullopt, warnings);
  // Building the walk must not consult the control; the first call comes with the first next().
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(walk.next());
  EXPECT_EQ(calls, 1);
  std::optional<fs::path> last;
  // The loop would end quietly if the control were not asked again, and the missing exception
  // would then fail the test.
  EXPECT_THROW(while ((last = walk.next())){}, std::runtime_error);
}

// A folder is listed through the descriptor of the folder it was checked in: one swapped for a
// link after its check, or whose parent is swapped for a link after the parent was listed, leads
// the walk nowhere outside the root.
TEST_F(ScanSources, AFolderSwappedForALinkDuringTheWalkLeadsNowhereOutsideTheRoot) {
  const fs::path root = dir.path() / "swapped";
  const fs::path outside = dir.path() / "outside";
  for (const char* file : {"a.gguf", "deep/b.gguf", "deep/inner/d.gguf", "sub/c.gguf"}) {
    put(root / file, "x");
  }
  // The outside tree repeats some names and adds e.gguf and f.gguf, so a walk that strayed there
  // would show up in the list of names.
  for (const char* file : {"deep/b.gguf", "deep/inner/d.gguf", "deep/inner/e.gguf", "sub/f.gguf"}) {
    put(outside / file, "x");
  }
  Warnings warnings;
  CandidateWalk walk(root, {}, nullptr, std::nullopt, warnings);
  std::vector<fs::path> found;
  // The real folder is moved beside the root rather than deleted, so a descriptor already open on
  // it still works while its old path leads through the link to the outside folder.
  const auto swap_for_link = [&](const std::string& name) {
    fs::rename(root / name, dir.path() / ("moved-" + name));
    fs::create_directory_symlink(outside / name, root / name);
  };
  // The temporary folder may itself be reached through a link. Comparing canonical paths on both
  // sides keeps that from looking like an escape.
  const fs::path real_root = fs::canonical(root);
  while (const auto path = walk.next()) {
    found.push_back(*path);
    // Where the path leads as it is handed out: inside the root.
    EXPECT_EQ(fs::weakly_canonical(*path).lexically_relative(real_root).string().rfind("..", 0),
              std::string::npos)
        << *path;
    const std::string relative = path->lexically_relative(root).string();
    // "sub" was checked with the root; "deep" was listed and "deep/inner" checked in it.
    if (relative == "a.gguf") swap_for_link("sub");
    if (relative == "deep/b.gguf") swap_for_link("deep");
  }
  std::vector<std::string> names;
  for (const fs::path& path : found) names.push_back(path.lexically_relative(root).string());
  // "sub/c.gguf" and "deep/inner/d.gguf" must both be absent: by the time they could be handed
  // out, their paths resolve to the outside tree.
  EXPECT_THAT(names, ::testing::ElementsAre("a.gguf", "deep/b.gguf"));
}

// Run as an account that permissions bind: the superuser reads every folder.
TEST_F(ScanSources, UnreadableFoldersAreCountedAndNamedNotFatal) {
  put(tree / "locked/z.gguf", "x");
  ::chmod((tree / "locked").c_str(), 0);
  // The checks are folded into one bool, which is the callback's result and is asserted
  // afterwards. A non-empty list shows that the walk went on past the locked folder.
  const bool counted = base::testing::run_unprivileged(dir.path(), [&] {
    Warnings warnings;
    const std::vector<std::string> found = relative_walk(tree, {}, std::nullopt, &warnings);
    return warnings.unreadable_folders == 1 &&
           warnings.unreadable_folder_paths ==
               std::vector<std::string>{(tree / "locked").string()} &&
           !found.empty();
  });
  ::chmod((tree / "locked").c_str(), 0755);
  // The mode is put back before this check, so the temporary folder can be removed whatever the
  // result.
  EXPECT_TRUE(counted);

  // Past the named ones the count goes on alone.
  Warnings many;
  // The same path is reported each time, so this also shows that repeats are neither merged nor
  // counted once.
  for (std::size_t i = 0; i < MAX_NAMED_UNREADABLE_FOLDERS + 2; ++i) many.unreadable(tree / "x");
  EXPECT_EQ(many.unreadable_folders, static_cast<std::int64_t>(MAX_NAMED_UNREADABLE_FOLDERS + 2));
  EXPECT_EQ(many.unreadable_folder_paths.size(), MAX_NAMED_UNREADABLE_FOLDERS);
}

TEST_F(ScanSources, TheFinderGetsTheBsdArgumentListAndItsListIsHandedOut) {
  // These paths need not exist, since only the argument list is built here.
  const std::vector<std::string> argv = finder_arguments("/usr/bin/find", "/r", {"/r/state"});
  ASSERT_GE(argv.size(), 10u);
  // The size check above must stop the test first, or begin() + 9 could run past the end.
  // "$recycle.bin" leads the skipped names.
  EXPECT_THAT(std::vector<std::string>(argv.begin(), argv.begin() + 9),
              ::testing::ElementsAre("/usr/bin/find", "-x", "/r", "(", "-type", "d", "(", "-iname",
                                     "$recycle.bin"));
  EXPECT_THAT(argv, ::testing::Contains("/r/state"));
  EXPECT_EQ(argv.back(), ")");
  // Records end in NUL because a file name may contain a newline.
  EXPECT_EQ(argv[argv.size() - 2], "-print0");

  const fs::path finder = testing::write_finder_script(tools);
  std::vector<std::string> found = relative_walk(tree, {tree / "state"}, finder);
  // The finder's own order is not part of what is tested. Unlike the walk, the finder leaves out
  // link.gguf.
  std::sort(found.begin(), found.end());
  // The finder's patterns match ".gguf" too; its inspection later gives no record.
  EXPECT_THAT(found, ::testing::ElementsAre(".cache/hidden.gguf", ".gguf", "Adapter_Config.json",
                                            "MODEL.GGUF", "a.gguf", "b.gguf", "config.json",
                                            "model.safetensors.index.json", "other/y.pt",
                                            "sub/c.gguf", "weights.BIN"));
  // A root that is one matching file lists that file; a root named like a skipped folder none.
  EXPECT_EQ(relative_walk(tree / "a.gguf", {}, finder), std::vector<std::string>{"."});
  put(dir.path() / "Recovery/r.gguf", "x");
  EXPECT_TRUE(relative_walk(dir.path() / "Recovery", {}, finder).empty());
}

TEST_F(ScanSources, FinderExitStatusesAndCancellation) {
  Warnings warnings;
  // Exit status 1 means a partial result: both paths are kept and one unreadable folder is
  // counted. In the printf text "\0" is followed by 'b', which is no octal digit, so it stays a
  // single NUL.
  EXPECT_EQ(scan_find_candidates(script(tools, "one", "printf 'a\\0b\\0'; exit 1\n"), tree, {},
                                 nullptr, warnings),
            (std::vector<fs::path>{"a", "b"}));
  EXPECT_EQ(warnings.unreadable_folders, 1);
  // Status 2 throws, and a program that cannot be started throws with a different message.
  EXPECT_THAT(
      [&] { scan_find_candidates(script(tools, "two", "exit 2\n"), tree, {}, nullptr, warnings); },
      ::testing::ThrowsMessage<errors::VelloxError>("macOS full scan traversal failed"));
  EXPECT_THAT(
      [&] { scan_find_candidates(tools / "absent", tree, {}, nullptr, warnings); },
      ::testing::ThrowsMessage<errors::VelloxError>("macOS full scan traversal is unavailable"));
  // A pause holds the finder stopped; a cancel kills it and reaches the caller unchanged.
  const fs::path slow = script(tools, "slow", "sleep 30\n");
  int calls = 0;
  const auto started = std::chrono::steady_clock::now();
  // The script sleeps for 30 seconds, so ending within 5 shows that it was killed and not waited
  // for.
  EXPECT_THROW(scan_find_candidates(
                   slow, tree, {},
                   [&] {
                     if (++calls == 2) throw std::runtime_error("cancelled");
                   },
                   warnings),
               std::runtime_error);
  // The control is not asked again once it has thrown.
  EXPECT_EQ(calls, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A quick finder is never interrupted.
  calls = 0;
  scan_find_candidates(
      script(tools, "quick", "exit 0\n"), tree, {}, [&] { ++calls; }, warnings);
  EXPECT_EQ(calls, 0);
}

TEST_F(ScanSources, TheSearchIndexAnswersAListNothingOrFails) {
  const auto ask = [&](const std::string& name, const std::string& body,
                       const Control& control = nullptr) {
    return spotlight_candidates(script(tools, name, body), tree, control);
  };
  // The empty record between the two adjacent NULs is dropped.
  EXPECT_EQ(ask("two", "printf '/p/a\\0\\0/p/b\\0'\n"), (std::vector<fs::path>{"/p/a", "/p/b"}));
  // An empty list is an answer, "nothing found"; the failures below give no value at all.
  EXPECT_EQ(ask("none", "exit 0\n"), std::vector<fs::path>{});
  // A failing index loses even the path it printed, whereas the finder's status 1 keeps its
  // output.
  EXPECT_FALSE(ask("failed", "printf '/p/a\\0'; exit 1\n"));
  EXPECT_FALSE(spotlight_candidates(tools / "absent", tree, nullptr));
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8.
  EXPECT_THROW(ask("latin1", "printf '/p/\\377\\0'\n"), std::invalid_argument);
  EXPECT_THROW(ask("slow", "sleep 30\n", [] { throw std::runtime_error("cancelled"); }),
               std::runtime_error);
  // The arguments, as the index's command line takes them.
  const auto echoed = ask("echo", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n");
  // The script prints each argument it received as one record, so the result is the argument list
  // itself. It has to hold a value before it is dereferenced below.
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, (std::vector<fs::path>{"-0", "-onlyin", tree, std::string(INDEX_QUERY)}));
  // Pins the length of the query, so an edit to its text has to be made here too.
  EXPECT_EQ(INDEX_QUERY.size(), 356u);
}

}  // namespace
}  // namespace vellox::full_scan::detail
