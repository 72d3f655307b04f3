/*
 * Builds ZIP images, attaches them at a folder inside a temporary directory and looks at what
 * lands in that folder and beside it. One test packs a real tree and expects the same tree back;
 * the others write members by hand, which allows names and orders that no tree on disk would give.
 * After a refusal the mount point must be empty again and its neighbours untouched. Each attach
 * that should get as far as unpacking needs an existing, empty mount point.
 */
#include "platform/disk_image.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "platform/testing/bundles.hpp"

namespace platform::disk_image {
namespace {

using base::testing::names_in;
using base::testing::snapshot_tree;
using base::testing::TempDir;

TEST(DiskImage, AttachesTheVolumeTreeAndDetachesIt) {
  TempDir dir;
  base::testing::make_dir(dir / "volume");
  base::testing::make_dir(dir / "volume" / "App.app", 0755);
  // Folders are created 0700 and get the image's modes after all members are unpacked.
  base::testing::make_dir(dir / "volume" / "App.app" / "bin", 0555);
  base::testing::write_file(dir / "volume" / "App.app" / "tool", "#!/bin/sh\n", 0755);
  base::testing::write_file(dir / "volume" / "readme", "hello", 0644);
  base::testing::make_symlink("App.app/tool", dir / "volume" / "link");
  testing::write_disk_image(dir / "image.dmg", dir / "volume");
  base::testing::make_dir(dir / "mount", 0700);

  ASSERT_TRUE(attach_read_only(dir / "image.dmg", dir / "mount"));
  auto expected = snapshot_tree(dir / "volume");
  auto attached = snapshot_tree(dir / "mount");
  // Unpacking sets no mode on the mount point itself, so the two roots may differ and their own
  // entries are left out.
  expected.erase(".");
  attached.erase(".");
  EXPECT_EQ(attached, expected);
  // An occupied mount point takes no second image.
  EXPECT_FALSE(attach_read_only(dir / "image.dmg", dir / "mount"));

  EXPECT_TRUE(detach(dir / "mount"));
  EXPECT_TRUE(names_in(dir / "mount").empty());
  EXPECT_FALSE(detach(dir / "absent"));
}

TEST(DiskImage, RefusesDamagedImagesAndMembersOutOfPlace) {
  TempDir dir;
  base::testing::make_dir(dir / "mount", 0700);
  base::testing::write_file(dir / "plain.dmg", "not an image");
  EXPECT_FALSE(attach_read_only(dir / "plain.dmg", dir / "mount"));
  EXPECT_FALSE(attach_read_only(dir / "absent.dmg", dir / "mount"));
  // The bad name comes second in each pair, so one member has already been unpacked when the
  // refusal comes and the clean-up has work to do.
  for (const std::vector<std::string>& names : std::vector<std::vector<std::string>>{
           {"ok", "../escape"}, {"ok", "/absolute"}, {"ok", "a//b"}, {"same", "same"}}) {
    SCOPED_TRACE(names.back());
    {
      base::ZipWriter writer(dir / "bad.dmg");
      for (const std::string& name : names) {
        // The mode sits in the upper 16 bits: 0100644 is 0x81A4, stored as 0x81A40000. Unpacking
        // shifts it back and finds a regular file with permissions 0644.
        writer.add({.name = name, .external_attr = 0100644u << 16}, base::as_bytes("x"));
      }
      writer.finish();
    }
    EXPECT_FALSE(attach_read_only(dir / "bad.dmg", dir / "mount"));
    EXPECT_TRUE(names_in(dir / "mount").empty());  // what was unpacked went again
    // "../escape" would have landed here, beside the mount point.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bad.dmg", "mount", "plain.dmg"}));
  }
}

// A link member pointing out of the volume must not carry later members with it: nothing outside
// the mount point changes, whatever the link's target or how deep the member below it lies.
TEST(DiskImage, RefusesMembersThatWouldPassThroughALinkOfTheSameImage) {
  struct Member {
    std::string name;
    unsigned mode;
    std::string data;
  };
  // 0120777 marks a symbolic link, and the member's data is its target.
  const auto link = [](std::string name, std::string target) {
    return Member{std::move(name), 0120777u, std::move(target)};
  };
  const auto file = [](std::string name) { return Member{std::move(name), 0100644u, "payload"}; };
  const auto folder = [](std::string name) { return Member{std::move(name), 040755u, ""}; };
  TempDir dir;
  base::testing::make_dir(dir / "elsewhere", 0755);
  base::testing::write_file(dir / "elsewhere" / "kept", "old");
  const std::string outside = (dir / "elsewhere").string();
  struct Case {
    std::string name;
    std::vector<Member> members;
  };
  // The first four cases fail because a leading part of a later name is a recorded link. In the
  // fourth, "../.." from mount/a is the temporary directory, so the file would reach "elsewhere";
  // the prefixes tried are "a", then "a/up", which matches. In the last, "x/first" creates the
  // folder "x" without a member of its own, so the link passes the name checks and fails because
  // the name is taken.
  for (const Case& c : std::vector<Case>{
           {"file beneath an absolute link", {link("x", outside), file("x/file")}},
           {"file over an existing file", {link("x", outside), file("x/kept")}},
           {"folder beneath a link", {link("x", outside), folder("x/sub/"), file("x/sub/f")}},
           {"deep beneath a relative link",
            {folder("a/"), link("a/up", "../.."), file("a/up/elsewhere/file")}},
           {"link over a folder made before", {file("x/first"), link("x", outside)}},
       }) {
    SCOPED_TRACE(c.name);
    {
      base::ZipWriter writer(dir / "image.dmg");
      for (const Member& m : c.members) {
        writer.add({.name = m.name, .external_attr = m.mode << 16}, base::as_bytes(m.data));
      }
      writer.finish();
    }
    base::testing::make_dir(dir / "mount", 0700);
    // Taken for each case, so a difference points to the case just run.
    const auto before = snapshot_tree(dir / "elsewhere");
    EXPECT_FALSE(attach_read_only(dir / "image.dmg", dir / "mount"));
    EXPECT_EQ(snapshot_tree(dir / "elsewhere"), before);
    EXPECT_TRUE(names_in(dir / "mount").empty());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", "image.dmg", "mount"}));
    base::remove_tree(dir / "mount");
  }
  // A link that nothing passes through stays a link in the volume.
  {
    base::ZipWriter writer(dir / "image.dmg");
    writer.add({.name = "x", .external_attr = 0120777u << 16}, base::as_bytes(outside));
    // "xy" begins with the link's name "x" but is another component. Links are compared by whole
    // components, so this member is allowed.
    writer.add({.name = "xy/file", .external_attr = 0100644u << 16}, base::as_bytes("a"));
    writer.finish();
  }
  base::testing::make_dir(dir / "mount", 0700);
  ASSERT_TRUE(attach_read_only(dir / "image.dmg", dir / "mount"));
  EXPECT_EQ(names_in(dir / "mount"), (std::vector<std::string>{"x", "xy"}));
  EXPECT_EQ(names_in(dir / "elsewhere"), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace platform::disk_image
