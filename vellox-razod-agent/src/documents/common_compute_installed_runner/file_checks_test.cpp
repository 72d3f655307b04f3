#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/common_compute_installed_runner.hpp"

namespace vellox_razod_agent::common_compute_installed_runner {
namespace {

namespace fs = std::filesystem;

template <class T>
std::optional<BridgeError> error_of(const BridgeResult<T>& result) {
  if (const auto* error = std::get_if<BridgeError>(&result)) return *error;
  return std::nullopt;
}

TEST(InstalledRuntimeRoot, BesideTheProgramOrInsideTheApplicationBundleOfASigner) {
  const auto root = [](std::string_view path) {
    const auto result = installed_common_compute_runtime_root(path);
    return error_of(result) ? std::string("InvalidPath") : std::get<fs::path>(result).string();
  };
  EXPECT_EQ(root("/opt/vellox/bin/agent"), "/opt/vellox/bin/runtime");
  EXPECT_EQ(root("/A.app/Contents/MacOS/Other"), "/A.app/Contents/MacOS/runtime");
  EXPECT_EQ(
      root("/X.app/Contents/Helpers/VelloxDeviceSigner.app/Contents/MacOS/VelloxDeviceSigner"),
      "/X.app/Contents/Resources/runtime");
  EXPECT_EQ(root("/X.app/Contents/Helpers/VelloxQuarnDeviceSigner.app/Contents/MacOS/"
                 "VelloxQuarnDeviceSigner"),
            "/X.app/Contents/Resources/runtime");
  EXPECT_EQ(root("/X.app/Contents/Helpers/Signer.app/Contents/MacOS/VelloxDeviceSigner"),
            "InvalidPath");
  EXPECT_EQ(root("/X/Contents/Helpers/VelloxDeviceSigner.app/Contents/MacOS/VelloxDeviceSigner"),
            "InvalidPath");
  EXPECT_EQ(root("relative/agent"), "InvalidPath");
  EXPECT_EQ(root("/a/../agent"), "InvalidPath");
  EXPECT_TRUE(absolute_normal_path("/a/./b"));
  EXPECT_FALSE(absolute_normal_path("/" + std::string(4096, 'a')));
}

class InstalledFilesTest : public ::testing::Test {
 protected:
  InstalledFilesTest() : base_(fs::canonical(dir_.path())) {}
  fs::path file(std::string_view name, std::string_view bytes, fs::perms mode) {
    const fs::path path = base_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
    return path;
  }
  base::testing::TempDir dir_;
  fs::path base_;
};

TEST_F(InstalledFilesTest, OnlySafeUnchangedRegularFilesAreReadAndHashed) {
  const fs::path runner = file("runner", "#!/bin/sh\n", fs::perms(0755));
  const fs::path data = file("data.json", "{}\n", fs::perms(0644));
  EXPECT_EQ(validate_executable(runner), std::nullopt);
  EXPECT_EQ(std::get<std::string>(sha256_file(runner)),
            base::sha256_hex(base::as_bytes(std::string_view("#!/bin/sh\n"))));
  EXPECT_EQ(std::get<base::Bytes>(read_regular_file(data, 3, false)).size(), 3u);
  EXPECT_EQ(error_of(read_regular_file(data, 2, false)), BridgeError::InvalidPath);
  EXPECT_EQ(error_of(read_regular_file(data, 3, true)), BridgeError::InvalidPath);
  EXPECT_EQ(
      std::get<std::string>(sha256_regular_file(file("empty", "", fs::perms(0600)), std::nullopt)),
      base::sha256_hex({}));
  EXPECT_EQ(error_of(sha256_regular_file(base_ / "empty", 10)), BridgeError::InvalidPath);

  struct Case {
    std::string name;
    fs::path path;
  };
  const fs::path linked = file("linked", "#!/bin/sh\n", fs::perms(0755));
  fs::create_hard_link(linked, base_ / "second");
  fs::create_symlink(runner, base_ / "link");
  const std::vector<Case> refused = {
      {"no execute bit", file("plain", "x", fs::perms(0644))},  {"two links", linked},
      {"group-writable", file("shared", "x", fs::perms(0775))}, {"a link", base_ / "link"},
      {"empty", file("empty-exec", "", fs::perms(0755))},       {"missing", base_ / "missing"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(validate_executable(c.path), BridgeError::InvalidPath) << c.name;
    EXPECT_EQ(error_of(sha256_file(c.path)), BridgeError::InvalidPath) << c.name;
  }
}

TEST_F(InstalledFilesTest, InstalledPathsStayInsideTheirBase) {
  file("root/pack/model.bin", "m", fs::perms(0644));
  fs::create_directories(base_ / "outside");
  fs::create_symlink(base_ / "outside", base_ / "root" / "escape");
  const fs::path root = base_ / "root";
  EXPECT_EQ(std::get<fs::path>(resolve_installed_path(root, "pack/model.bin")),
            root / "pack/model.bin");
  EXPECT_EQ(std::get<fs::path>(resolve_installed_path(root, "pack/./model.bin")),
            root / "pack/./model.bin");
  for (const std::string_view bad :
       {"", "/pack/model.bin", "../root/pack/model.bin", "pack/../pack/model.bin",
        "pack\\model.bin", "./pack/model.bin", "escape", "pack/missing"}) {
    EXPECT_EQ(error_of(resolve_installed_path(root, bad)), BridgeError::InvalidPath) << bad;
  }
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_installed_runner
