#include "vellox/library/model_family_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::model_family_service::configured_path;
using vellox::model_family_service::model_family_roots;
using vellox::model_family_service::ModelFamilyRoots;

using base::testing::ScopedEnv;

TEST(ModelFamilyRoots, DefaultsUnderTheResolvedStateFolder) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    TempDir dir;
    make_dir(dir / "real");
    make_symlink(dir / "real", dir / "state");
    ScopedEnv families("VELLOX_GGUF_FAMILY_ROOT", value);
    ScopedEnv cache("VELLOX_MODEL_CACHE", value);
    ScopedEnv receipts("VELLOX_RETIREMENT_RECEIPTS", value);
    const fs::path state = fs::canonical(dir / "real");
    const ModelFamilyRoots roots = model_family_roots(dir / "state");
    EXPECT_EQ(roots, (ModelFamilyRoots{state / "gguf-families", state / "model-cache",
                                       state / "retirement-receipts"}));
    EXPECT_TRUE(fs::is_directory(roots.families));
    EXPECT_TRUE(fs::is_directory(roots.cache));
    EXPECT_TRUE(fs::is_directory(roots.receipts));
    // A state folder that does not exist yet comes into being with its first subfolder.
    EXPECT_EQ(model_family_roots(dir / "new" / "state").families,
              fs::canonical(dir.path()) / "new" / "state" / "gguf-families");
  }
}

TEST(ModelFamilyRoots, HonoursConfiguredFolders) {
  TempDir dir;
  make_dir(dir / "real");
  make_symlink(dir / "real", dir / "linked-parent");
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv families("VELLOX_GGUF_FAMILY_ROOT", (dir / "linked-parent" / "families").string());
  ScopedEnv cache("VELLOX_MODEL_CACHE", std::string("~/cache/models"));
  ScopedEnv receipts("VELLOX_RETIREMENT_RECEIPTS", std::nullopt);
  const ModelFamilyRoots roots = model_family_roots(dir / "state");
  const fs::path resolved = fs::canonical(dir.path());
  EXPECT_EQ(roots.families, resolved / "real" / "families");
  EXPECT_EQ(roots.cache, resolved / "cache" / "models");
  EXPECT_EQ(roots.receipts, resolved / "state" / "retirement-receipts");
  EXPECT_TRUE(fs::is_directory(roots.cache));
}

TEST(ModelFamilyRoots, RefusesLinksAndStopsAtTheFirstFailure) {
  TempDir dir;
  make_dir(dir / "real");
  make_symlink(dir / "real", dir / "link");
  {
    ScopedEnv cache("VELLOX_MODEL_CACHE", (dir / "link").string());
    try {
      model_family_roots(dir / "state");
      ADD_FAILURE() << "a linked configured folder was accepted";
    } catch (const vellox::errors::VelloxError& e) {
      EXPECT_EQ(std::string(e.what()), "configured path is a symlink: " + (dir / "link").string());
    }
    // The families folder was made before the refusal and stays; the receipts folder never came.
    EXPECT_TRUE(fs::is_directory(dir / "state" / "gguf-families"));
    EXPECT_FALSE(fs::exists(dir / "state" / "retirement-receipts"));
  }
  {
    ScopedEnv receipts("VELLOX_RETIREMENT_RECEIPTS", std::nullopt);
    make_dir(dir / "other");
    write_file(dir / "other" / "retirement-receipts", "a file");
    EXPECT_THROW(model_family_roots(dir / "other"), std::system_error);
  }
  // The fallback is checked the same way.
  make_symlink(dir / "real", dir / "fallback");
  ScopedEnv unset("X_VELLOX_UNSET_FOR_TEST", std::nullopt);
  EXPECT_THROW(configured_path("X_VELLOX_UNSET_FOR_TEST", dir / "fallback"),
               vellox::errors::VelloxError);
}

}  // namespace
