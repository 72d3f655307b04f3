/*
 * Exercises the running-program checks against real files, a real library load and the test's own
 * executable. The image tests write small shell scripts into a temporary directory, then look at
 * the error Image::open reports or at what revalidate says once the file is replaced. The
 * loaded-image tests run in child processes and leave with a different exit code for each failed
 * step, so the code tells which expectation broke.
 */
#include "vellox-razod-agent/src/native_running_program/macos/macos.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/sha256.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_razod_agent::native_running_program::macos {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, const std::string& bytes, mode_t mode) {
  // The stream is a temporary, so the file is flushed and closed before chmod runs. Setting the
  // mode explicitly keeps the process umask from altering it, which matters for the 0775 case.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

TEST(ImageOpen, RefusesUnsafeFilesAndPaths) {
  base::testing::TempDir dir;
  const std::string body = "#!/bin/sh\nexit 0\n";
  write_program(dir / "good", body, 0755);
  write_program(dir / "linked", body, 0755);
  // Both names now share one file with a link count of two; apart from that, "linked" has the same
  // bytes and mode as "good".
  fs::create_hard_link(dir / "linked", dir / "second-link");
  write_program(dir / "group-writable", body, 0775);
  write_program(dir / "empty", "", 0755);
  write_program(dir / "not-executable", body, 0644);
  fs::create_symlink(dir / "good", dir / "link");
  std::string deep;
  // This builds 129 components in 258 characters. The path need not exist: the case expects
  // Bounds, not Unavailable.
  for (int i = 0; i < 129; ++i) deep += "/a";
  struct Case {
    std::string name;
    std::string path;
    ProgramError error;
  };
  for (const Case& c : std::vector<Case>{
           {"second hard link", (dir / "linked").string(), ProgramError::UnsafeImage},
           {"group write", (dir / "group-writable").string(), ProgramError::UnsafeImage},
           {"size 0", (dir / "empty").string(), ProgramError::UnsafeImage},
           {"no execute bit", (dir / "not-executable").string(), ProgramError::UnsafeImage},
           {"final link", (dir / "link").string(), ProgramError::UnsafeImage},
           {"dot-dot", (dir / ".." / dir.path().filename() / "good").string(),
            ProgramError::UnsafeImage},
           {"relative", "good", ProgramError::UnsafeImage},
           {"129 components", deep, ProgramError::Bounds},
           {"missing", (dir / "missing").string(), ProgramError::Unavailable},
           {"through a file", (dir / "good" / "x").string(), ProgramError::UnsafeImage},
       }) {
    SCOPED_TRACE(c.name);
    // No case expects Unsupported, so an open that fails without setting the error is caught as
    // well.
    ProgramError error = ProgramError::Unsupported;
    EXPECT_FALSE(Image::open(c.path, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ImageOpen, HashesTheFileAndNoticesItsReplacement) {
  base::testing::TempDir dir;
  const std::string body = "#!/bin/sh\nexit 0\n";
  write_program(dir / "good", body, 0755);
  ProgramError error{};
  // A "." component is accepted here, unlike the ".." in the refused cases.
  const std::optional<Image> image = Image::open((dir / "." / "good").string(), error);
  ASSERT_TRUE(image);
  const base::Json facts = image->facts();
  EXPECT_EQ(facts.as_object().find("sha256")->as_string(),
            base::sha256_hex(
                base::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  EXPECT_EQ(facts.as_object().find("bytes")->to_uint64(), body.size());
  EXPECT_EQ(image->revalidate(), SAME);
  // The replacement has the same bytes and mode, so comparing contents alone would not notice it.
  write_program(dir / "other", body, 0755);
  fs::rename(dir / "other", dir / "good");
  EXPECT_EQ(image->revalidate(), status_of(ProgramError::Changed));
}

TEST(LoadedImageSet, AnyLoadAfterCaptureIsAChange) {
  // In children: the loaded-image state is the process's for good.
  EXPECT_TRUE(base::testing::in_other_process([] {
    ProgramError error{};
    const std::optional<LoadedImageSet> set = LoadedImageSet::capture(error);
    if (!set || set->revalidate() != SAME) std::_Exit(2);
    // The library must not be loaded already, or dlopen would add no image and the next check
    // would fail.
    void* library = ::dlopen("libanl.so.1", RTLD_NOW);
    if (library == nullptr) std::_Exit(3);
    if (set->revalidate() != status_of(ProgramError::Changed)) std::_Exit(4);
    // A fresh capture holds the new set.
    const std::optional<LoadedImageSet> again = LoadedImageSet::capture(error);
    if (!again || again->revalidate() != SAME) std::_Exit(5);
  }));
  EXPECT_TRUE(base::testing::in_other_process([] {
    ProgramError error{};
    const std::optional<LoadedImageSet> set = LoadedImageSet::capture(error);
    if (!set) std::_Exit(2);
    // The loader reporting an image twice makes the set invalid for good.
    loaded_images::added(reinterpret_cast<const void*>(set->headers.front()), 0);
    if (set->revalidate() == SAME) std::_Exit(3);
    // The order of the operands matters: capture sets the error that the second operand reads.
    if (LoadedImageSet::capture(error) || error != ProgramError::Changed) std::_Exit(4);
  }));
}

TEST(KernelImagePath, IsTheRunningExecutable) {
  ProgramError error{};
  const std::optional<std::string> path = kernel_image_path(error);
  ASSERT_TRUE(path);
  // The link names the executable of the current process, which gives an independent answer to
  // compare with.
  EXPECT_EQ(fs::path(*path), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace vellox_razod_agent::native_running_program::macos
