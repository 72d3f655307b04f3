#include "base/file_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace {

using base::testing::mode_of;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;

TEST(CopyFile, CopiesContentThroughLinksWithTheChosenModeAndTimes) {
  TempDir dir;
  const std::string content(3 << 20, 'x');  // more than one block
  write_file(dir / "source", content, 0750);
  base::testing::make_symlink(dir / "source", dir / "link");
  write_file(dir / "target", "old longer content that must go", 0600);

  base::copy_file(dir / "link", dir / "target");
  EXPECT_EQ(read_file(dir / "target"), content);
  EXPECT_EQ(mode_of(dir / "target") & 0777, 0750u);

  base::copy_file(dir / "source", dir / "fixed", {.mode = 0644, .keep_times = true});
  EXPECT_EQ(mode_of(dir / "fixed") & 0777, 0644u);
  EXPECT_EQ(base::lstat_path(dir / "fixed")->modification_ns,
            base::lstat_path(dir / "source")->modification_ns);

  // A link at the target is never written through.
  base::testing::make_symlink(dir / "source", dir / "trap");
  EXPECT_THROW(base::copy_file(dir / "fixed", dir / "trap"), std::system_error);
  EXPECT_EQ(read_file(dir / "source"), content);
}

}  // namespace
