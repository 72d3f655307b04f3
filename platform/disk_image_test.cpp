#include "platform/disk_image.hpp"

#include <gtest/gtest.h>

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
  base::testing::make_dir(dir / "volume" / "App.app" / "bin", 0555);
  base::testing::write_file(dir / "volume" / "App.app" / "tool", "#!/bin/sh\n", 0755);
  base::testing::write_file(dir / "volume" / "readme", "hello", 0644);
  base::testing::make_symlink("App.app/tool", dir / "volume" / "link");
  testing::write_disk_image(dir / "image.dmg", dir / "volume");
  base::testing::make_dir(dir / "mount", 0700);

  ASSERT_TRUE(attach_read_only(dir / "image.dmg", dir / "mount"));
  auto expected = snapshot_tree(dir / "volume");
  auto attached = snapshot_tree(dir / "mount");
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
  for (const std::vector<std::string>& names : std::vector<std::vector<std::string>>{
           {"ok", "../escape"}, {"ok", "/absolute"}, {"ok", "a//b"}, {"same", "same"}}) {
    SCOPED_TRACE(names.back());
    {
      base::ZipWriter writer(dir / "bad.dmg");
      for (const std::string& name : names) {
        writer.add({.name = name, .external_attr = 0100644u << 16}, base::as_bytes("x"));
      }
      writer.finish();
    }
    EXPECT_FALSE(attach_read_only(dir / "bad.dmg", dir / "mount"));
    EXPECT_TRUE(names_in(dir / "mount").empty());  // what was unpacked went again
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bad.dmg", "mount", "plain.dmg"}));
  }
}

}  // namespace
}  // namespace platform::disk_image
