#include "vellox/inference/capsules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::inference::capsules {
namespace {

namespace fs = std::filesystem;
using detail::approved_root;
using detail::snapshot;
using detail::within_approved_roots;

template <class F>
std::string failure_of(F&& call) {
  try {
    call();
  } catch (const CapsuleRegistryError& error) {
    return error.what();
  }
  return "<accepted>";
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

std::string expected_sample(const std::string& content) {
  const std::size_t n = std::min<std::size_t>(FILE_SAMPLE_BYTES, content.size());
  const std::string first = content.substr(0, n);
  const std::string last = content.substr(content.size() - n);
  return format::sha256_bytes(first + std::string("\0vellox-sample-v1\0", 18) + last);
}

TEST(PrivateSnapshots, SampleTheFirstAndLastBlocks) {
  base::testing::TempDir dir;
  for (std::size_t size : {std::size_t{10}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{131072}, std::size_t{200001}}) {
    const fs::path file = dir.path() / ("m" + std::to_string(size));
    const std::string content = pattern(size);
    base::testing::write_file(file, content);
    const PrivateFileSnapshot taken = snapshot(file);
    EXPECT_EQ(taken.sample_sha256, expected_sample(content)) << size;
    EXPECT_EQ(taken.bytes, size);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(taken.inode, st.st_ino);
    // The fingerprint document, written out by hand in canonical form.
    const std::string document =
        "{\"bytes\":" + std::to_string(size) +
        ",\"changed_ns\":" + std::to_string(taken.changed_ns) +
        ",\"device\":" + std::to_string(taken.device) + ",\"format\":\"vellox-file-fingerprint\"" +
        ",\"inode\":" + std::to_string(taken.inode) +
        ",\"modified_ns\":" + std::to_string(taken.modified_ns) + ",\"sample_sha256\":\"" +
        taken.sample_sha256 + "\",\"version\":1}\n";
    EXPECT_EQ(taken.fingerprint, "file-v1:" + format::sha256_bytes(document));
    EXPECT_EQ(snapshot(file), taken);
  }
}

TEST(PrivateSnapshots, NoticeEveryObservedChange) {
  base::testing::TempDir dir;
  const fs::path file = dir.path() / "model.gguf";
  base::testing::write_file(file, "GGUF model bytes");
  const PrivateFileSnapshot before = snapshot(file);

  const timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const PrivateFileSnapshot touched = snapshot(file);
  EXPECT_NE(touched.modified_ns, before.modified_ns);
  EXPECT_NE(touched.fingerprint, before.fingerprint);

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const PrivateFileSnapshot chmodded = snapshot(file);
  EXPECT_NE(chmodded, touched);

  // A byte-identical copy is another physical file.
  const fs::path copy = dir.path() / "copy";
  base::testing::write_file(copy, "GGUF model bytes");
  fs::rename(copy, file);
  const PrivateFileSnapshot replaced = snapshot(file);
  EXPECT_NE(replaced.inode, chmodded.inode);
  EXPECT_EQ(replaced.sample_sha256, before.sample_sha256);
  EXPECT_NE(replaced.fingerprint, before.fingerprint);
}

TEST(PrivateSnapshots, RefuseWhatIsNotADirectRegularFile) {
  base::testing::TempDir dir;
  const fs::path real = dir.path() / "real.gguf";
  base::testing::write_file(real, "model");
  base::testing::make_symlink(real, dir.path() / "link.gguf");
  base::testing::write_file(dir.path() / "empty", "");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  base::testing::make_dir(dir.path() / "folder");
  base::testing::make_symlink(dir.path(), dir.path() / "linked-dir");

  const std::string indirect = "capsule member is not a direct absolute file";
  const std::string not_regular = "capsule member is not a non-empty regular file";
  EXPECT_EQ(failure_of([&] { snapshot("real.gguf"); }), indirect);
  EXPECT_EQ(failure_of([&] { snapshot(dir.path() / "link.gguf"); }), indirect);
  EXPECT_EQ(failure_of([&] { snapshot(dir.path() / "empty"); }), not_regular);
  EXPECT_EQ(failure_of([&] { snapshot(dir.path() / "folder"); }), not_regular);
  // A named pipe with no writer would stall a blocking open.
  EXPECT_EQ(failure_of([&] { snapshot(dir.path() / "fifo"); }), not_regular);
  EXPECT_THROW(snapshot(dir.path() / "missing"), std::system_error);
  // Through a linked folder the final component is still the file itself.
  EXPECT_EQ(snapshot(dir.path() / "linked-dir" / "real.gguf").path,
            dir.path() / "linked-dir" / "real.gguf");
}

TEST(ApprovedRoots, CanonicalFoldersOnly) {
  base::testing::TempDir dir;
  const fs::path root = base::real_path_strict(dir.path());
  const fs::path models = root / "models";
  base::testing::make_dir(models);
  base::testing::make_dir(root / "models-old");
  base::testing::make_dir(models / "sub");
  base::testing::write_file(models / "sub" / "a.gguf", "x");
  base::testing::write_file(root / "models-old" / "b.gguf", "x");
  base::testing::write_file(root / "file", "x");
  base::testing::make_symlink(models, root / "models-link");
  base::testing::make_symlink(root / "models-old" / "b.gguf", models / "escape.gguf");

  EXPECT_EQ(approved_root(models), models);
  EXPECT_EQ(approved_root(models.string() + "/"), models);
  {
    base::testing::ScopedEnv home("HOME", root.string());
    EXPECT_EQ(approved_root("~/models"), models);
  }
  EXPECT_EQ(failure_of([&] { approved_root(models / "sub" / ".."); }),
            "approved model root must not traverse symbolic links");
  EXPECT_EQ(failure_of([&] { approved_root(root / "models-link" / "sub"); }),
            "approved model root must not traverse symbolic links");
  for (const fs::path& bad : {root / "models-link", root / "file", root / "missing"}) {
    EXPECT_EQ(failure_of([&] { approved_root(bad); }), "approved model root is missing or unsafe");
  }

  const std::vector<fs::path> roots = {models};
  EXPECT_TRUE(within_approved_roots(models, roots));
  EXPECT_TRUE(within_approved_roots(models / "sub" / "a.gguf", roots));
  EXPECT_TRUE(within_approved_roots(root / "models-link" / "sub" / "a.gguf", roots));
  EXPECT_FALSE(within_approved_roots(root / "models-old" / "b.gguf", roots));
  EXPECT_FALSE(within_approved_roots(models / "escape.gguf", roots));
  EXPECT_FALSE(within_approved_roots(models / "missing", roots));
  EXPECT_FALSE(within_approved_roots(models, {}));
}

}  // namespace
}  // namespace vellox::inference::capsules
