#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/tools/testing/fake_lms.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

TEST(ServiceLMStudioTools, EveryToolIsWiredToItsModule) {
  const base::testing::TempDir dir;
  vellox::testing::FakeLms lms(dir.path());
  base::testing::ScopedEnvironment env{{{"VELLOX_LMS_BINARY", lms.binary().string()}}};
  // The one loaded model has a key and a different identifier, and both must come back: a model
  // loaded under another name has to be recognised by either.
  lms.set_loaded(JsonArray{JsonObject{{"type", "llm"},
                                      {"modelKey", "pub/model"},
                                      {"identifier", "pub/model:2"},
                                      {"path", "pub/model/model.gguf"}}});
  fs::create_directory(dir / "models");
  const auto tools = sidecar::detail::service_lmstudio_tools();

  ASSERT_TRUE(tools.loaded_keys);
  const std::set<std::string> keys = tools.loaded_keys();
  EXPECT_TRUE(keys.contains("pub/model"));
  EXPECT_TRUE(keys.contains("pub/model:2"));

  // The real recovery: an absent receipts folder has nothing to settle and is not created.
  ASSERT_TRUE(tools.mlx_retirement.recover);
  const Json recovered = tools.mlx_retirement.recover(dir / "receipts", {dir / "models"});
  EXPECT_EQ(recovered.at("recovered"), Json(JsonArray{}));
  EXPECT_EQ(recovered.at("unchanged"), Json(JsonArray{}));
  EXPECT_FALSE(fs::exists(dir / "receipts"));
  ASSERT_TRUE(tools.mlx_retirement.find_completed);
  EXPECT_FALSE(tools.mlx_retirement
                   .find_completed(dir / "receipts", {.source = dir / "models/m",
                                                      .archive = dir / "m.mlxfamily.vellox",
                                                      .label = "m",
                                                      .tree_sha256 = std::string(64, '0'),
                                                      .approved_roots = {dir / "models"}})
                   .has_value());
  // Only checked for being set; unlike the other tools, it is not called here.
  ASSERT_TRUE(tools.mlx_retirement.retire);

  // The real packer: without members it refuses before writing anything.
  ASSERT_TRUE(tools.pack_mlx_family);
  EXPECT_THROW(tools.pack_mlx_family({.output = dir / "f.mlxfamily.vellox"}), std::exception);
  EXPECT_FALSE(fs::exists(dir / "f.mlxfamily.vellox"));
}

TEST(ServiceLMStudioTools, LoadedKeysWithoutLMStudioNameTheMissingTool) {
  const base::testing::TempDir dir;
  // PATH and HOME also point at the empty folder, so an LM Studio installed on the test machine
  // cannot be found in place of the absent binary.
  base::testing::ScopedEnvironment env{{{"VELLOX_LMS_BINARY", (dir / "absent").string()},
                                        {"PATH", dir.path().string()},
                                        {"HOME", dir.path().string()}}};
  const auto tools = sidecar::detail::service_lmstudio_tools();
  try {
    // The error belongs to this call and not to building the tools, because the client is created
    // inside the callable.
    tools.loaded_keys();
    ADD_FAILURE() << "no error";
  } catch (const vellox::errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "LM Studio CLI is not installed or executable");
  }
}

}  // namespace
