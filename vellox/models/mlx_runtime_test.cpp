/*
 * Exercises the manifest, the file hash and the remnant check on real temporary trees. The
 * expected digests are computed from canonical text written out by hand, so a change in walk
 * order, escaping or key order shows up as a mismatch. Tables of cases alter or plant one thing at
 * a time, and then undo it or delete the tree so that the next case starts from a known state.
 * Error cases compare exact messages, which ties them to the particular check that refused.
 */
#include "vellox/models/mlx_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::errors::IntegrityError;
using vellox::errors::VelloxError;
using vellox::mlx_runtime::directory_manifest;
using vellox::mlx_runtime::file_sha256;
using vellox::mlx_runtime::verify_directory_remnant;
namespace fs = std::filesystem;

std::string sha(std::string_view text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Turns the outcome into text so that one comparison covers type and message: another standard
// exception comes back with a "wrong error: " prefix, and a call that returns normally gives "no
// error".
template <class Error>
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

// chmod sets the mode exactly, without the umask being applied. A failed ASSERT only leaves this
// helper, not the calling test.
void set_mode(const fs::path& path, unsigned mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

const std::string EMPTY_SHA = sha("");

TEST(DirectoryManifest, EmptyTreeDigestIsTheThirtyByteText) {
  TempDir dir;
  const Json manifest = directory_manifest(dir.path());
  const std::string text = "{\"directories\":[],\"files\":[]}\n";
  // The 30 bytes are 29 of JSON and the closing newline, which is hashed too.
  ASSERT_EQ(text.size(), 30u);
  EXPECT_EQ(manifest, Json(JsonObject{{"directories", JsonArray{}},
                                      {"files", JsonArray{}},
                                      {"files_count", 0},
                                      {"logical_bytes", 0},
                                      {"allocated_bytes", 0},
                                      {"tree_sha256", sha(text)}}));
  // Reads the keys in stored order, so a reordered member fails here whatever the equality above
  // makes of order.
  std::vector<std::string> keys;
  for (const auto& member : manifest.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"directories", "files", "files_count", "logical_bytes",
                                            "allocated_bytes", "tree_sha256"}));
}

// The walk order and the exact canonical text, written out by hand.
TEST(DirectoryManifest, WalksPreOrderAndHashesTheExactCanonicalText) {
  TempDir dir;
  const fs::path root = dir / "model";
  make_dir(root);
  // Modes are given explicitly because they end up in the hashed text, and the entries are created
  // in a different order from the one expected.
  write_file(root / "z.json", "{}", 0644);
  make_dir(root / "a", 0755);
  write_file(root / "a" / "x.bin", "", 0600);
  make_dir(root / "a" / "b", 0700);
  write_file(root / "a" / "b" / "y.bin", "", 0644);
  make_dir(root / "a-c", 0755);
  write_file(root / "a-c" / "w.bin", "", 0644);
  make_dir(root / "B", 0755);
  // The name holds a quote, a backslash, a tab, a control byte and a two-byte UTF-8 letter, each
  // of which JSON text has to escape or pass through in one fixed way.
  write_file(root / "q\"\\\t\x01\xc3\xa9", "", 0644);

  const Json manifest = directory_manifest(root);
  std::vector<std::string> directories, files;
  for (const Json& entry : manifest.at("directories").as_array()) {
    directories.push_back(entry.at("path").as_string());
  }
  for (const Json& entry : manifest.at("files").as_array()) {
    files.push_back(entry.at("path").as_string());
  }
  // "B" comes before "a" because bytes are compared (0x42 against 0x61). "a/b" comes before "a-c"
  // because the walk finishes "a" first; sorting full paths would reverse them, as '-' (0x2D) is
  // below '/' (0x2F).
  EXPECT_EQ(directories, (std::vector<std::string>{"B", "a", "a/b", "a-c"}));
  // Files of the root come first, then those of each folder as it is visited, so "z.json" stands
  // before "a/x.bin".
  EXPECT_EQ(files, (std::vector<std::string>{"q\"\\\t\x01\xc3\xa9", "z.json", "a/x.bin",
                                             "a/b/y.bin", "a-c/w.bin"}));

  const std::string e = EMPTY_SHA;
  const std::string text =
      "{\"directories\":[{\"mode\":493,\"path\":\"B\"},{\"mode\":493,\"path\":\"a\"},"
      "{\"mode\":448,\"path\":\"a/b\"},{\"mode\":493,\"path\":\"a-c\"}],\"files\":["
      "{\"mode\":420,\"path\":\"q\\\"\\\\\\t\\u0001\xc3\xa9\",\"sha256\":\"" +
      e + "\",\"size\":0},{\"mode\":420,\"path\":\"z.json\",\"sha256\":\"" + sha("{}") +
      "\",\"size\":2},{\"mode\":384,\"path\":\"a/x.bin\",\"sha256\":\"" + e +
      "\",\"size\":0},{\"mode\":420,\"path\":\"a/b/y.bin\",\"sha256\":\"" + e +
      "\",\"size\":0},{\"mode\":420,\"path\":\"a-c/w.bin\",\"sha256\":\"" + e +
      "\",\"size\":0}]}\n";
  EXPECT_EQ(manifest.at("tree_sha256").as_string(), sha(text));
  EXPECT_EQ(manifest.at("files_count"), Json(5));
  // Only "z.json" has content, the two bytes "{}".
  EXPECT_EQ(manifest.at("logical_bytes"), Json(2));
  EXPECT_EQ(
      manifest.at("files").at(1),
      Json(JsonObject{{"path", "z.json"}, {"size", 2}, {"mode", 420}, {"sha256", sha("{}")}}));
}

TEST(DirectoryManifest, DigestFollowsContentNamesAndModesOnly) {
  TempDir dir;
  const fs::path root = dir / "tree";
  make_dir(root);
  make_dir(root / "sub");
  write_file(root / "sub" / "w.bin", "weights", 0644);
  write_file(root / "config.json", "{}", 0644);
  const std::string before = directory_manifest(root).at("tree_sha256").as_string();

  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    bool changes_digest;
  };
  // Each case restores the tree, since the later ones compare against the same starting digest.
  // The timestamp case needs no undo because times are not recorded. "weightz" has the length of
  // "weights", so the content hash alone can tell them apart.
  const std::vector<Case> cases = {
      {"root mode", [&] { set_mode(root, 0700); }, [&] { set_mode(root, 0755); }, false},
      {"timestamps", [&] { fs::last_write_time(root / "config.json", fs::file_time_type{}); },
       [] {}, false},
      {"file mode", [&] { set_mode(root / "config.json", 0645); },
       [&] { set_mode(root / "config.json", 0644); }, true},
      {"folder mode", [&] { set_mode(root / "sub", 0750); }, [&] { set_mode(root / "sub", 0755); },
       true},
      {"rename", [&] { fs::rename(root / "config.json", root / "Config.json"); },
       [&] { fs::rename(root / "Config.json", root / "config.json"); }, true},
      {"empty folder", [&] { make_dir(root / "empty"); }, [&] { fs::remove(root / "empty"); },
       true},
      {"content", [&] { write_file(root / "sub" / "w.bin", "weightz", 0644); },
       [&] { write_file(root / "sub" / "w.bin", "weights", 0644); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(directory_manifest(root).at("tree_sha256").as_string() != before, c.changes_digest);
    c.undo();
  }
  // Entry paths are relative to the root, so moving the whole tree leaves the digest as it was.
  fs::rename(root, dir / "moved");
  EXPECT_EQ(directory_manifest(dir / "moved").at("tree_sha256").as_string(), before);
}

TEST(DirectoryManifest, CountsHardLinksOnceOnDiskAndHolesByBlocks) {
  TempDir dir;
  const fs::path root = dir / "tree";
  make_dir(root);
  write_file(root / "a.bin", std::string(10000, 'x'), 0644);
  fs::create_hard_link(root / "a.bin", root / "b.bin");
  write_file(root / "empty", "", 0644);
  {
    // One byte at 1 MiB: a file with a hole.
    base::UniqueFd fd(::open((root / "sparse").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    // Writing one byte at offset 1048576 makes the size 1048577, while the disk may hold blocks
    // only for the part written.
    ASSERT_EQ(::pwrite(fd.get(), "y", 1, 1 << 20), 1);
  }
  struct stat a {
  }, sparse{};
  ASSERT_EQ(::stat((root / "a.bin").c_str(), &a), 0);
  ASSERT_EQ(::stat((root / "sparse").c_str(), &sparse), 0);

  const Json manifest = directory_manifest(root);
  // Logical size counts both names of the hard-linked file: 10000 + 10000 + 1048577 = 1068577.
  EXPECT_EQ(manifest.at("logical_bytes"), Json(10000 + 10000 + (1 << 20) + 1));
  // Disk use counts the linked pair once and the hole by its blocks, with the numbers taken from
  // stat because they depend on the file system. The empty file adds 0.
  EXPECT_EQ(manifest.at("allocated_bytes"),
            Json(static_cast<std::int64_t>(a.st_blocks * 512 + sparse.st_blocks * 512)));
  EXPECT_EQ(manifest.at("files").at(0).at("sha256"), manifest.at("files").at(1).at("sha256"));
  EXPECT_EQ(manifest.at("files_count"), Json(4));
}

TEST(DirectoryManifest, RefusesLinksAndSpecialFiles) {
  TempDir dir;
  const fs::path target = dir / "target";
  make_dir(target);
  write_file(target / "f", "x");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* message;
  };
  // The message depends on which list the entry lands in. The listing follows links, so a link to
  // a folder is found among the folders; the other three are found among the files.
  const std::vector<Case> cases = {
      {"link to a folder", [&](const fs::path& r) { make_symlink(target, r / "d"); },
       "MLX model tree contains a symbolic link"},
      {"link to a file", [&](const fs::path& r) { make_symlink(target / "f", r / "l"); },
       "MLX model tree contains an unsafe file"},
      {"dangling link", [&](const fs::path& r) { make_symlink(dir / "nothing", r / "l"); },
       "MLX model tree contains an unsafe file"},
      {"named pipe", [&](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "p").c_str(), 0644), 0); },
       "MLX model tree contains an unsafe file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / "root";
    make_dir(root);
    // Planted one level down, so that the refusal comes from the walk and not from the test of the
    // root.
    make_dir(root / "deep");
    c.plant(root / "deep");
    EXPECT_EQ(message_of<VelloxError>([&] { directory_manifest(root); }), c.message);
    fs::remove_all(root);
  }

  // A link given as the root itself is refused even though it leads to a proper folder.
  make_symlink(target, dir / "link");
  EXPECT_EQ(message_of<VelloxError>([&] { directory_manifest(dir / "link"); }),
            "MLX directory manifest does not follow symbolic links");
  // Below a linked ancestor the root is resolved and accepted.
  make_dir(target / "inner");
  write_file(target / "inner" / "g", "g");
  const Json via_link = directory_manifest(dir / "link" / "inner");
  EXPECT_EQ(via_link.at("files").at(0).at("path"), Json("g"));

  // "missing" and ".." cancel out during resolution, so the message names the resolved path and
  // not the text that was passed in.
  const fs::path missing = dir / "missing" / ".." / "gone";
  EXPECT_EQ(message_of<VelloxError>([&] { directory_manifest(missing); }),
            "MLX model directory is unavailable: " + (fs::canonical(dir.path()) / "gone").string());
  // An existing path that is no folder gives the same message as a missing one.
  EXPECT_EQ(message_of<VelloxError>([&] { directory_manifest(target / "f"); }),
            "MLX model directory is unavailable: " + fs::canonical(target / "f").string());
}

TEST(DirectoryManifest, SkipsFoldersThatCannotBeListedAndRefusesBadNames) {
  TempDir dir;
  const fs::path root = dir / "root";
  make_dir(root);
  make_dir(root / "locked");
  write_file(root / "locked" / "inside", "x");
  write_file(root / "kept", "k");
  // Makes opening the folder fail with EACCES; taking away its permissions would not stop a
  // process running as root.
  base::inject_fs_fault({.operation = base::FsOperation::Open,
                         .path_contains = "locked",
                         .error = EACCES,
                         .every = true});
  const Json manifest = directory_manifest(root);
  // Cleared before anything else is opened, so that the fault cannot reach later steps.
  base::clear_fs_faults();
  // Neither the locked folder nor the file inside it appears, and the walk still goes through to
  // "kept".
  EXPECT_EQ(manifest.at("directories").size(), 0u);
  EXPECT_EQ(manifest.at("files").size(), 1u);

  const fs::path bad = dir / "bad";
  make_dir(bad);
  // The byte 0xFF cannot occur in valid UTF-8, so the name has no JSON form.
  write_file(bad / "\xff", "");
  EXPECT_THROW(directory_manifest(bad), std::invalid_argument);
}

TEST(FileSha256, DoesNotDependOnTheBlockSize) {
  TempDir dir;
  std::string content(8388608, '\0');
  // The pattern repeats after 251 bytes, which does not divide the block sizes, so a block read
  // twice or out of order would change the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  write_file(dir / "f", content);
  const std::string expected = sha(content);
  // The sizes give eight whole blocks, exactly one block, and blocks that do not fit evenly. Seven
  // has to stay last, because its branch overwrites the file the others expect.
  for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{8388608}, std::size_t{7}}) {
    if (chunk == 7) {
      // Shortened to keep the number of reads low: 1000 bytes are 142 blocks of 7 and a remainder
      // of 6.
      write_file(dir / "f", content.substr(0, 1000));
      EXPECT_EQ(file_sha256(dir / "f", chunk), sha(content.substr(0, 1000)));
    } else {
      EXPECT_EQ(file_sha256(dir / "f", chunk), expected);
    }
  }
  EXPECT_THROW(file_sha256(dir / "missing"), std::system_error);
}

TEST(DirectoryRemnant, AcceptsUnchangedPiecesOnly) {
  TempDir dir;
  const fs::path root = dir / "complete";
  make_dir(root);
  make_dir(root / "sub");
  write_file(root / "sub" / "w.bin", "weights", 0644);
  write_file(root / "config.json", "{}", 0644);
  const Json complete = directory_manifest(root);

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    bool passes;
  };
  // Missing entries pass, so an empty folder and a bare "sub" are accepted. "[]" is as long as
  // "{}", so only the hash reveals that change, and the last case has known content and mode but a
  // path the complete manifest lacks.
  const std::vector<Case> cases = {
      {"empty", [](const fs::path&) {}, true},
      {"some entries unchanged", [](const fs::path& r) { make_dir(r / "sub"); }, true},
      {"file unchanged",
       [](const fs::path& r) {
         make_dir(r / "sub");
         write_file(r / "sub" / "w.bin", "weights", 0644);
       },
       true},
      {"additional empty folder", [](const fs::path& r) { make_dir(r / "new"); }, false},
      {"changed mode", [](const fs::path& r) { write_file(r / "config.json", "{}", 0600); }, false},
      {"changed content", [](const fs::path& r) { write_file(r / "config.json", "[]", 0644); },
       false},
      {"unchanged file at a new path",
       [](const fs::path& r) { write_file(r / "w.bin", "weights", 0644); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path remnant = dir / "remnant";
    make_dir(remnant, 0700);  // the remnant's own mode takes no part
    c.build(remnant);
    // Compared again after the call to show that a check, passed or failed, leaves the remnant as
    // it was.
    const auto before = base::testing::snapshot_tree(remnant);
    if (c.passes) {
      EXPECT_NO_THROW(verify_directory_remnant(remnant, complete));
    } else {
      EXPECT_EQ(message_of<IntegrityError>([&] { verify_directory_remnant(remnant, complete); }),
                "retirement remnant contains changed or additional entries");
    }
    EXPECT_EQ(base::testing::snapshot_tree(remnant), before);
    fs::remove_all(remnant);
  }
  // A remnant folder that does not exist is an error, unlike an empty one.
  EXPECT_EQ(message_of<VelloxError>([&] { verify_directory_remnant(dir / "none", complete); }),
            "MLX model directory is unavailable: " + (fs::canonical(dir.path()) / "none").string());
}

}  // namespace
