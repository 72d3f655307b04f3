/*
 * Tests copying on real files in a temporary folder. One case copies single files, through a link
 * and with chosen options; the other copies a small tree and compares snapshots of both sides. The
 * injected write fault is process-wide state, so it is cleared before the case ends.
 */
#include "base/file_copy.hpp"

#include <errno.h>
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
  // 3 << 20 bytes are three full 1 MiB blocks, after which a read of 0 bytes ends the loop.
  const std::string content(3 << 20, 'x');  // more than one block
  write_file(dir / "source", content, 0750);
  base::testing::make_symlink(dir / "source", dir / "link");
  write_file(dir / "target", "old longer content that must go", 0600);

  base::copy_file(dir / "link", dir / "target");
  EXPECT_EQ(read_file(dir / "target"), content);
  // No mode was given, so the source's 0750 replaces the 0600 the target had before.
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

TEST(CopyTree, CopiesFoldersFilesAndLinksWithTheirModes) {
  TempDir dir;
  base::testing::make_dir(dir / "from");
  base::testing::make_dir(dir / "from" / "sub");
  write_file(dir / "from" / "sub" / "tool", "#!/bin/sh\n", 0755);
  write_file(dir / "from" / "data", "data", 0640);
  base::testing::make_symlink("sub/tool", dir / "from" / "link");
  ::chmod((dir / "from" / "sub").c_str(), 0555);  // read-only folders copy too

  base::copy_tree(dir / "from", dir / "to");
  EXPECT_EQ(base::testing::snapshot_tree(dir / "to"), base::testing::snapshot_tree(dir / "from"));
  EXPECT_EQ(mode_of(dir / "to" / "sub") & 0777, 0555u);

  // Nothing is copied onto an existing entry.
  EXPECT_THROW(base::copy_tree(dir / "from", dir / "to"), std::system_error);
  // A failure part way stops the copy and passes the error on.
  base::inject_fs_fault({.operation = base::FsOperation::Write, .error = ENOSPC});
  // The fault is set for writes only, so folders can still be made and the copy fails once a
  // file's content is written.
  EXPECT_THROW(base::copy_tree(dir / "from", dir / "again"), std::system_error);
  base::clear_fs_faults();
}
