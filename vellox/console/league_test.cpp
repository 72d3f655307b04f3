/*
 * Pins down the order of the format rules and the choice of model folders. The first test runs a
 * table of texts through the bucketing without needing any files. The second builds a home folder
 * in a temporary directory, with links, duplicates and missing places, and compares the complete
 * sorted result.
 */
#include "vellox/console/league.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace vellox::console::league {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

TEST(ModelFormat, FirstMatchingRuleWins) {
  struct Case {
    const char* path;
    const char* kind;
    const char* profile;
    const char* provider;
    std::optional<std::string> bucket;
  };
  // Several rows differ in one input only, to show which rule takes precedence: the blob path
  // changes bucket with the provider or an "mlx" folder, and "model.safetensors" with its profile.
  for (const Case& c : std::vector<Case>{
           {"/o/blobs/sha256-abc", "", "", "OLLAMA", "other"},
           {"/o/blobs/sha256-abc", "", "", "", std::nullopt},
           {"/o/mlx/blobs/sha256-abc", "", "", "", "mlx"},
           {"/m/Model.GGUF", "", "", "", "gguf"},
           {"/m/lora-q4.gguf", "", "", "", "gguf"},
           {"/m/adapter_model.safetensors", "", "", "", "adapters"},
           {"/m/weights.bin", "ADAPTER", "", "", "adapters"},
           {"/m/adapter_config.json", "", "", "", std::nullopt},
           {"/m/weights.npz", "", "", "", "mlx"},
           {"/hub/mlx-community/model.safetensors", "", "", "", "mlx"},
           {"/hub/mlx-community/config.json", "", "", "", "mlx"},
           {"/m/model.safetensors", "", "", "", "safetensors"},
           {"/m/model.safetensors", "", "q4-GGUF", "", "gguf"},
           {"/m/x", "", "safetensors", "", "safetensors"},
           {"/lora/model.onnx", "", "", "", "other"},
           {"/m/readme.md", "", "", "", std::nullopt},
       }) {
    // Names the path in a failure message, as the loop carries on with the remaining rows.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(model_format(c.path, c.kind, c.profile, c.provider), c.bucket);
  }
}

TEST(DiscoverModelRoots, FindsExistingFoldersOnceInProviderOrder) {
  TempDir dir;
  const fs::path home = dir / "home";
  // "elsewhere/models" is no default location, so it can be found only through the link made
  // below.
  for (const char* sub :
       {".ollama/models", "hf/hub", "Library/Application Support/LM Studio/models",
        "ComfyUI/models", "elsewhere/models", "extra"}) {
    fs::create_directories(home / sub);
  }
  fs::create_directory_symlink(home / "elsewhere/models", home / "linked");
  fs::create_directories(dir / "sd");
  // An ordinary file, which resolves but must be refused for not being a directory.
  std::ofstream(home / "not-a-dir").put('x');
  // The explicit map keeps the variables of the machine running the test out of the result. The
  // empty OLLAMA_MODELS must fall back to the default, and the missing INVOKEAI_ROOT must yield
  // nothing. The LM Studio folder is both a variable's value and a default, and "extra" is given
  // in two spellings; each may appear only once.
  const DiscoverOptions options{
      .home = home,
      .environment =
          std::map<std::string, std::string>{
              {"HF_HOME", (home / "hf").string()},
              {"OLLAMA_MODELS", ""},
              {"VELLOX_LMSTUDIO_MODELS",
               (home / "Library/Application Support/LM Studio/models").string()},
              {"SDWEBUI_MODEL_DIR", (home / "linked").string()},
              {"INVOKEAI_ROOT", (dir / "missing").string()}},
      .additional = {home / "ComfyUI/models", home / "extra", home / "extra/../extra",
                     home / "not-a-dir", "/"}};
  // The temporary directory may itself lie behind a link, while the roots returned are resolved.
  const fs::path h = fs::canonical(home);
  // Checks order as well as content: "/" sorts before the longer path within "additional", and
  // "ComfyUI/models" stays with its tool although the caller listed it too.
  EXPECT_THAT(
      discover_model_roots(options),
      ::testing::ElementsAre(
          ModelRoot{"additional", "Model folder", "/"},
          ModelRoot{"additional", "extra", h / "extra"},
          ModelRoot{"comfyui", "ComfyUI", h / "ComfyUI/models"},
          ModelRoot{"huggingface", "Hugging Face cache", h / "hf/hub"},
          ModelRoot{"lmstudio", "LM Studio", h / "Library/Application Support/LM Studio/models"},
          ModelRoot{"ollama", "Ollama", h / ".ollama/models"},
          ModelRoot{"stable-diffusion-webui", "Stable Diffusion WebUI", h / "elsewhere/models"}));
  // A missing home folder gives an empty list and no exception. The empty map matters, since
  // leaving it out would read the process environment.
  EXPECT_TRUE(discover_model_roots(
                  {.home = dir / "nobody", .environment = std::map<std::string, std::string>{}})
                  .empty());
}

}  // namespace
}  // namespace vellox::console::league
