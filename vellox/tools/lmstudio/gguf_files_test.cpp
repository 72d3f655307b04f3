/*
 * Checks the walk on real trees built in a temporary folder, and the grouping on hand-made records
 * that need no disk. The walk tests cover order, links, refused roots and the folder bound; the
 * grouping tests cover names, completeness and part order, ending with the exact JSON of one file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::lmstudio {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Makes the parent folders first, so a test can name a deep path in one call. The default content
// gives a file of one byte.
void put(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  base::testing::write_file(path, content);
}

std::vector<std::string> relative_paths(const std::vector<GGUFFile>& files) {
  std::vector<std::string> out;
  for (const GGUFFile& file : files) out.push_back(file.relative_path);
  return out;
}

// A record like the walk's for a plain file under "/r"; nothing of that name has to exist, since
// grouping reads only the record.
GGUFFile named(const std::string& relative, std::uint64_t bytes = 1) {
  return {.path = "/r/" + relative, .relative_path = relative, .bytes = bytes};
}

TEST(GgufWalk, ListsFilesPreOrderAndNeverEntersLinkedFolders) {
  TempDir dir;
  const fs::path root = dir / "models";
  put(root / "m.gguf", "abc");
  put(root / "b" / "r" / "Model.GGUF");
  put(root / "b" / "r" / "notes.gguf.txt");
  put(root / "a" / "r" / "x.gguf", "12345");
  // Neither this name nor "dot." has a suffix by the walk's rule, because the last dot is the
  // first or last character.
  put(root / "a" / "r" / ".gguf");
  put(root / "a" / "r" / "dot.");
  // A folder may carry the suffix too: it is entered like another folder and not listed as a file.
  fs::create_directories(root / "c.gguf");
  put(root / "c.gguf" / "inside.gguf");
  put(dir / "outside" / "far.gguf", "123456");
  put(dir / "hidden" / "h.gguf");
  fs::create_directory_symlink(dir / "hidden", root / "linked");
  fs::create_symlink(dir / "outside" / "far.gguf", root / "a" / "far.gguf");
  fs::create_symlink(dir / "nowhere.gguf", root / "a" / "dangling.gguf");
  // A link to itself, which cannot be resolved.
  fs::create_symlink(root / "a" / "loop.gguf", root / "a" / "loop.gguf");

  const std::vector<GGUFFile> files = find_gguf_files(root);
  // A folder's own files come before its subfolders: "m.gguf" precedes "a", and the links in "a"
  // precede "a/r". "linked/h.gguf" is absent because linked folders are not entered.
  EXPECT_THAT(relative_paths(files),
              ::testing::ElementsAre("m.gguf", "a/dangling.gguf", "a/far.gguf", "a/loop.gguf",
                                     "a/r/x.gguf", "b/r/Model.GGUF", "c.gguf/inside.gguf"));
  EXPECT_EQ(files[0].bytes, 3u);
  EXPECT_EQ(files[0].path, (root / "m.gguf").string());
  EXPECT_FALSE(files[0].symlink);
  EXPECT_EQ(files[0].target, std::nullopt);
  // A dangling link and a looping one are listed with no size and no target.
  for (const GGUFFile& file : {files[1], files[3]}) {
    EXPECT_TRUE(file.symlink);
    EXPECT_EQ(file.target, std::nullopt);
    EXPECT_EQ(file.bytes, 0u);
  }
  EXPECT_TRUE(files[2].symlink);
  // The target is recorded fully resolved, so the expected path is made canonical too; the
  // temporary folder may itself lie behind a link.
  EXPECT_EQ(files[2].target, fs::canonical(dir / "outside" / "far.gguf").string());
  EXPECT_EQ(files[2].bytes, 6u);

  // Looking through a resolver (links by their paths, the rest beside their folders) lists the
  // same files, and the resolver then holds each plain file's look.
  base::PathResolver resolver(base::PathResolver::Remember::Entries);
  EXPECT_EQ(find_gguf_files(fs::absolute(root), MAX_WALK_FOLDERS, &resolver),
            find_gguf_files(fs::absolute(root)));
  const std::optional<base::PathResolver::Entry> seen =
      resolver.entry(fs::absolute(root) / "a" / "r" / "x.gguf");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status.size, 5u);
}

TEST(GgufWalk, MissingRootIsEmptyAndAnUnsafeRootIsRefused) {
  TempDir dir;
  EXPECT_TRUE(find_gguf_files(dir / "absent").empty());
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  put(dir / "file");
  // The link is refused even though it leads to a real folder, and the plain file because it
  // cannot be walked.
  for (const fs::path& root : {dir / "link", dir / "file"}) {
    EXPECT_THAT(
        [&] { find_gguf_files(root); },
        ThrowsMessage<errors::VelloxError>("LM Studio models root is unsafe: " + root.string()));
  }
}

TEST(GgufWalk, DeepTreeIsWalkedWithoutRecursion) {
  TempDir dir;
  fs::path deep = dir / "models";
  // 300 nested folders and the root make 301, within the default bound but well over the 100
  // passed below.
  for (int i = 0; i < 300; ++i) deep /= "d";
  put(deep / "m.gguf");
  EXPECT_EQ(find_gguf_files(dir / "models").size(), 1u);
  EXPECT_THAT([&] { find_gguf_files(dir / "models", 100); },
              ThrowsMessage<errors::VelloxError>("LM Studio models root holds too many folders"));
}

TEST(GgufGrouping, ShardSetsNamesAndCompleteness) {
  // The last three lists run side by side, one place for each expected model, in the sorted order
  // of the groups rather than that of the files.
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> ids;
    std::vector<bool> complete;
    std::vector<std::uint64_t> counts;
  };
  const std::vector<Case> cases{
      {"two shards",
       {"pub/repo/m-00002-of-00002.gguf", "pub/repo/m-00001-of-00002.gguf"},
       {"pub/repo/m"},
       {true},
       {2}},
      {"a missing part",
       {"p/r/m-00001-of-00003.gguf", "p/r/m-00003-of-00003.gguf"},
       {"p/r/m"},
       {false},
       {3}},
      {"counts disagree",
       {"p/r/m-00001-of-00002.gguf", "p/r/m-00002-of-00003.gguf"},
       {"p/r/m"},
       {false},
       {3}},
      {"part zero of zero", {"p/r/m-00000-of-00000.gguf"}, {"p/r/m"}, {false}, {0}},
      {"shallow paths",
       {"m.gguf", "dir/m.gguf", "a/b/c/m.gguf"},
       {"a/b/m", "local/./m", "local/dir/m"},
       {true, true, true},
       {1, 1, 1}},
      {"single beside shards",
       {"p/r/m.gguf", "p/r/m-00001-of-00002.gguf", "p/r/m-00002-of-00002.gguf"},
       {"p/r/m"},
       {false},
       {2}},
      {"base keeps its case",
       {"p/r/Model-00001-of-00002.gguf", "p/r/model-00002-of-00002.gguf"},
       {"p/r/Model", "p/r/model"},
       {false, false},
       {2, 2}},
      {"suffix letters in any case", {"p/r/M-00001-OF-00001.GGUF"}, {"p/r/M"}, {true}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GGUFFile> files;
    for (const std::string& path : c.files) files.push_back(named(path));
    const std::vector<GGUFBundledModel> models = group_gguf_files("/r", files);
    // Checked first because the loop below indexes the expected lists by model.
    ASSERT_EQ(models.size(), c.ids.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
      EXPECT_EQ(models[i].id, c.ids[i]);
      EXPECT_EQ(models[i].complete, c.complete[i]);
      EXPECT_EQ(models[i].shard_count, c.counts[i]);
    }
  }
}

TEST(GgufGrouping, FilesFollowPartOrderAndEqualPartsKeepInputOrder) {
  // The third file sits one folder deeper yet shares the key p/r/x, so part 1 occurs twice. The
  // set is still complete, the sizes add up to 3 + 5 + 2 = 10, and the two first parts keep the
  // order they were given in.
  const std::vector<GGUFFile> files{named("p/r/x-00002-of-00002.gguf", 2),
                                    named("p/r/x-00001-of-00002.gguf", 3),
                                    named("p/r/old/x-00001-of-00002.gguf", 5)};
  const std::vector<GGUFBundledModel> models = group_gguf_files("/r", files);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(models[0].complete);
  EXPECT_EQ(models[0].shard_count, 2u);
  EXPECT_EQ(models[0].bytes, 10u);
  EXPECT_THAT(relative_paths(models[0].files),
              ::testing::ElementsAre("p/r/x-00001-of-00002.gguf", "p/r/old/x-00001-of-00002.gguf",
                                     "p/r/x-00002-of-00002.gguf"));
  // Compared as text, which fixes the order of the keys and the null target as well as the values.
  const base::Json rendered = render_model(models[0]);
  EXPECT_EQ(
      base::write_json(rendered.at("files").at(0)),
      R"({"path":"/r/p/r/x-00001-of-00002.gguf","relative_path":"p/r/x-00001-of-00002.gguf","bytes":3,"symlink":false,"target":null})");
}

}  // namespace
}  // namespace vellox::lmstudio
