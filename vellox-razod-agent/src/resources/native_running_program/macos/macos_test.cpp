/*
 * Checks that an executable image is opened only in an acceptable state, that later changes to it
 * or to the loaded images are noticed, and that a running program is bound to the file it was
 * started from. The file tests build small scripts in a temporary folder and compare the exact
 * ProgramError, so the order of checks matters as well as the refusal. Tests that alter or capture
 * the loader's state run in another process, because that state is shared by the whole process and
 * would leak into later tests.
 */
#include "vellox-razod-agent/src/resources/native_running_program/macos/macos.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/native_foundation_prelude/testing/running_program.hpp"

namespace vellox_razod_agent::native_running_program::macos {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, const std::string& bytes, mode_t mode) {
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the mode is set. The chmod is needed because creation modes pass through the umask: with umask
  // 022 a requested 0775 would lose its group write bit.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

TEST(ImageOpen, RefusesUnsafeFilesAndPaths) {
  base::testing::TempDir dir;
  const std::string body = "#!/bin/sh\nexit 0\n";
  write_program(dir / "good", body, 0755);
  // This file ends up with a link count of 2. The case opens it by its first name, so the refusal
  // must come from the count and not from which name was used.
  write_program(dir / "linked", body, 0755);
  fs::create_hard_link(dir / "linked", dir / "second-link");
  write_program(dir / "group-writable", body, 0775);
  write_program(dir / "empty", "", 0755);
  write_program(dir / "not-executable", body, 0644);
  fs::create_symlink(dir / "good", dir / "link");
  // Gives "/a/a/a..." with 129 components in 258 characters. Bounds is expected, not Unavailable,
  // so the limit has to be applied before a missing folder is reported.
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += "/a";
  struct Case {
    std::string name;
    std::string path;
    ProgramError error;
  };
  // The dot-dot path leads back to the good file, so it is refused for its spelling alone. The
  // path through a file fails as UnsafeImage, while a plain missing name is Unavailable.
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
    // No case expects Unsupported, so an open that fails without setting the error is caught by
    // the comparison below.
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
  // The path library keeps the "." component in the string, so this also shows that "." is
  // accepted where ".." is not.
  const std::optional<Image> image = Image::open((dir / "." / "good").string(), error);
  ASSERT_TRUE(image);
  const base::Json facts = image->facts();
  EXPECT_EQ(facts.as_object().find("sha256")->as_string(),
            base::sha256_hex(
                base::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  EXPECT_EQ(facts.as_object().find("bytes")->to_uint64(), body.size());
  EXPECT_EQ(image->revalidate(), SAME);
  // The replacement has the same bytes, size and mode, so comparing content would miss it; the
  // rename puts a different inode under the old name.
  write_program(dir / "other", body, 0755);
  fs::rename(dir / "other", dir / "good");
  EXPECT_EQ(image->revalidate(), status_of(ProgramError::Changed));
}

TEST(LoadedImageSet, AnyLoadAfterCaptureIsAChange) {
  // In children: the loaded-image state is the process's for good.
  EXPECT_TRUE(base::testing::in_other_process([] {
    // Test assertions made in a child would not reach the parent's results, so each step has its
    // own exit number to tell which one failed.
    ProgramError error{};
    const std::optional<LoadedImageSet> set = LoadedImageSet::capture(error);
    if (!set || set->revalidate() != SAME) std::_Exit(2);
    // The library must not be loaded already: dlopen on a present library only raises its
    // reference count and adds no image.
    void* library = ::dlopen("libanl.so.1", RTLD_NOW);
    if (library == nullptr) std::_Exit(3);
    if (set->revalidate() != status_of(ProgramError::Changed)) std::_Exit(4);
    // A fresh capture holds the new set.
    const std::optional<LoadedImageSet> again = LoadedImageSet::capture(error);
    if (!again || again->revalidate() != SAME) std::_Exit(5);
  }));
  // This needs a child of its own, since afterwards capture fails too and would spoil the fresh
  // capture tested above.
  EXPECT_TRUE(base::testing::in_other_process([] {
    ProgramError error{};
    const std::optional<LoadedImageSet> set = LoadedImageSet::capture(error);
    if (!set) std::_Exit(2);
    // The loader reporting an image twice makes the set invalid for good.
    loaded_images::added(reinterpret_cast<const void*>(set->headers.front()), 0);
    if (set->revalidate() == SAME) std::_Exit(3);
    if (LoadedImageSet::capture(error) || error != ProgramError::Changed) std::_Exit(4);
  }));
}

TEST(KernelImagePath, IsTheRunningExecutable) {
  ProgramError error{};
  const std::optional<std::string> path = kernel_image_path(error);
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path), fs::read_symlink("/proc/self/exe"));
}

Program running_program(const fs::path& folder) {
  return native_foundation_prelude::testing::running_program(folder);
}

TEST(Program, RunsFromItsInstalledOriginOnlyInRootsCustody) {
  base::testing::TempDir dir;
  EXPECT_TRUE(native_foundation_prelude::testing::in_capturing_process([&] {
    const Program program = running_program(dir.path());
    const base::Json facts = program.facts();
    // Counts the top-level keys, so adding or removing one in Program::facts needs a change here.
    EXPECT_EQ(facts.as_object().size(), 13u);
    for (const char* flag :
         {"future_dynamic_load_closure_qualified", "installed_origin_qualified",
          "loaded_image_closure_complete", "whole_core_worker_control_programme_qualified"}) {
      EXPECT_FALSE(facts.at(flag).as_bool()) << flag;
    }
    EXPECT_TRUE(facts.at("loaded_image_set_generation_bound").as_bool());
    EXPECT_EQ(facts.at("binding_sha256").as_string(), program.binding_sha256());
    // Holds when the test binary is owned by the user who runs it.
    EXPECT_EQ(facts.at("main_image").at("uid").to_uint64(), ::geteuid());

    ProgramError error{};
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::optional<Image> image = Image::open(self, error);
    ASSERT_TRUE(image);
    // Whether the build folders are root's and closed to others, as an installed programme's
    // are, depends on where the tree was checked out (a clone under /tmp is not).
    const bool root_custody = image->require_root_custody() == SAME;
    // The image is moved into the origin here, which is why custody was asked for beforehand.
    InstalledOrigin origin{.image = std::move(*image), .binding_sha256 = program.binding_sha256()};
    EXPECT_EQ(origin.facts().as_object().size(), 6u);
    if (::geteuid() == 0 && root_custody) {
      EXPECT_EQ(program.revalidate_origin(origin), SAME);
    }
    origin.binding_sha256 = std::string(64, '0');
    // revalidate_origin looks at custody before the digest, so the wrong digest shows as Changed
    // only when custody holds; otherwise UnsafeImage comes first.
    EXPECT_EQ(program.revalidate_origin(origin), root_custody
                                                     ? status_of(ProgramError::Changed)
                                                     : status_of(ProgramError::UnsafeImage));

    // Another file, in a folder anybody may write to.
    const fs::path copy = dir.path() / "copy";
    fs::copy_file(self, copy);
    ::chmod(copy.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0777);
    // Opening succeeds although the folder has mode 0777: open leaves the folder's permissions to
    // the custody check, which then refuses the origin despite its matching digest.
    std::optional<Image> elsewhere = Image::open(copy.string(), error);
    ASSERT_TRUE(elsewhere);
    const InstalledOrigin open_origin{.image = std::move(*elsewhere),
                                      .binding_sha256 = program.binding_sha256()};
    EXPECT_EQ(program.revalidate_origin(open_origin), status_of(ProgramError::UnsafeImage));
  }));
}

TEST(Program, AnExtendedAccessListIsUnsafe) {
  base::testing::TempDir dir;
  const fs::path file = dir.path() / "listed";
  write_program(file, "x", 0755);
  const base::UniqueFd fd = base::open_file(file, O_RDONLY);
  EXPECT_EQ(require_no_extended_acl(fd.get()), SAME);
  // A list granting one more user read access: owner, that user, group, mask and others.
  const std::uint8_t acl[] = {2,    0, 0, 0,                          //
                              1,    0, 7, 0, 0xff, 0xff, 0xff, 0xff,  //
                              2,    0, 4, 0, 0xe8, 0x03, 0,    0,     //
                              4,    0, 5, 0, 0xff, 0xff, 0xff, 0xff,  //
                              0x10, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,  //
                              0x20, 0, 5, 0, 0xff, 0xff, 0xff, 0xff};
  // A file system without access list support rejects the attribute. The test is then skipped,
  // with the plain file's half already checked.
  if (::fsetxattr(fd.get(), "system.posix_acl_access", acl, sizeof acl, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists";
  }
  EXPECT_EQ(require_no_extended_acl(fd.get()), status_of(ProgramError::UnsafeImage));
}

}  // namespace
}  // namespace vellox_razod_agent::native_running_program::macos
