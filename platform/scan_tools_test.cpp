#include "platform/scan_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace platform {
namespace {

TEST(ScanTools, ThisBuildWalksTheFoldersItselfAndLooksForVolumesUnderMntAndMedia) {
  EXPECT_EQ(SYS_PLATFORM, "linux");
  EXPECT_FALSE(file_finder_program());
  EXPECT_FALSE(search_index_program());
  EXPECT_EQ(volume_parents("/home/ada"),
            (std::vector<std::filesystem::path>{"/mnt", "/media/ada"}));
}

TEST(ScanTools, TheSearchPathGivesTheFirstExecutableOfThatName) {
  base::testing::TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  base::testing::write_file(a / "tool", "not executable");
  base::testing::write_file(b / "tool", "#!/bin/sh\n");
  ::chmod((b / "tool").c_str(), 0755);
  EXPECT_EQ(find_on_search_path("tool", a.string() + ":" + b.string()), b / "tool");
  EXPECT_FALSE(find_on_search_path("tool", a.string()));
  EXPECT_FALSE(find_on_search_path("missing", ""));
}

}  // namespace
}  // namespace platform
