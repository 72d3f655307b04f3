// A ComfyUI installation on disk for the tests of discovery and of the runtime manager: a home
// folder with "ComfyUI/models" (checkpoints, LoRAs, a Diffusers bundle, pickled weights), the
// service's state root and catalog, the environment narrowed to them, and a small fake of
// ComfyUI's HTTP API on loopback that queues prompts, reports them finished and frees memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::testing {

namespace fs = std::filesystem;

inline std::string small_safetensors(unsigned seed, const std::string& tensor = "w",
                                     std::size_t elements = 64) {
  return repeating_f32_safetensors(elements, seed, tensor);
}

inline void write_json_file(const fs::path& path, const std::string& text) {
  base::testing::write_file(path, text);
}

// A complete StableDiffusionPipeline bundle: a UNet with weights, a scheduler and a tokenizer.
inline void write_diffusers_bundle(const fs::path& root, const std::string& pipeline,
                                   unsigned seed = 3) {
  base::testing::make_dir(root);
  write_json_file(
      root / "model_index.json",
      R"({"_class_name":")" + pipeline +
          R"(","_diffusers_version":"0.30.0","unet":["diffusers","UNet2DConditionModel"],)"
          R"("scheduler":["diffusers","PNDMScheduler"],"tokenizer":["transformers","CLIPTokenizer"],)"
          R"("safety_checker":[null,null],"requires_safety_checker":false})");
  base::testing::make_dir(root / "unet");
  write_json_file(root / "unet" / "config.json", R"({"sample_size":64})");
  base::testing::write_file(root / "unet" / "diffusion_pytorch_model.safetensors",
                            small_safetensors(seed, "conv.weight"));
  base::testing::make_dir(root / "scheduler");
  write_json_file(root / "scheduler" / "scheduler_config.json", R"({"steps":10})");
  base::testing::make_dir(root / "tokenizer");
  write_json_file(root / "tokenizer" / "tokenizer_config.json", R"({"max":77})");
  write_json_file(root / "tokenizer" / "vocab.json", R"({"a":1})");
}

// The fake ComfyUI: every prompt finishes at once with success unless `fail_prompts` is set.
class FakeComfyUI {
 public:
  FakeComfyUI()
      : server_([this](const base::testing::HttpRequestSeen& request) { return answer(request); }) {
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<base::Json> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  std::atomic<bool> fail_prompts = false;

 private:
  base::testing::HttpReply answer(const base::testing::HttpRequestSeen& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.method + " " + request.target);
    if (request.target == "/system_stats") return {.body = R"({"system":{"os":"posix"}})"};
    if (request.method == "POST" && request.target == "/prompt") {
      const base::Json body = base::parse_json(request.body);
      prompts_.push_back(body);
      const std::string id = body.at("prompt_id").as_string();
      finished_.push_back(id);
      return {.body = R"({"prompt_id":")" + id + R"(","number":1})"};
    }
    if (request.method == "GET" && request.target.starts_with("/history/")) {
      const std::string id = request.target.substr(9);
      const std::string status = fail_prompts ? R"({"status_str":"error","completed":false})"
                                              : R"({"status_str":"success","completed":true})";
      return {.body = "{\"" + id + "\":{\"status\":" + status + "}}"};
    }
    if (request.method == "POST" && request.target == "/free") return {.body = "{}"};
    return {.status = 404, .body = "{}"};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<base::Json> prompts_;
  std::vector<std::string> finished_;
  base::testing::LoopbackHttpServer server_;
};

// The folders of one test: a home with a ComfyUI installation, the service's state and catalog.
struct ComfyUITree {
  fs::path top;
  fs::path home = top / "home";
  fs::path install = home / "ComfyUI";
  fs::path models = install / "models";
  fs::path checkpoints = models / "checkpoints";
  fs::path loras = models / "loras";
  fs::path diffusers = models / "diffusers";
  fs::path state = top / "state";
  fs::path catalog = top / "catalog";

  // The installation with one checkpoint, one pickled checkpoint, one LoRA and one bundle.
  void build() const {
    base::testing::make_dir(home);
    base::testing::make_dir(install);
    base::testing::make_dir(models);
    base::testing::make_dir(checkpoints);
    base::testing::make_dir(loras);
    base::testing::make_dir(diffusers);
    if (!fs::exists(state)) base::testing::make_dir(state);
    base::testing::write_file(checkpoints / "portrait.safetensors", small_safetensors(1));
    base::testing::write_file(checkpoints / "legacy.ckpt", "pickled bytes");
    base::testing::write_file(loras / "style.safetensors", small_safetensors(2, "lora.up"));
    write_diffusers_bundle(diffusers / "sd15", "StableDiffusionPipeline");
    lifecycle::catalog_init(catalog);
  }

  // HOME, the ComfyUI roots and the other tools' stores narrowed to this tree.
  std::unique_ptr<base::testing::ScopedEnvironment> environment(
      const std::string& comfyui_url = "") const {
    auto env = std::make_unique<base::testing::ScopedEnvironment>();
    env->set("HOME", home.string());
    env->set("VELLOX_COMFYUI_ROOTS", std::nullopt);
    env->set("VELLOX_COMFYUI_EXTRA_MODEL_PATHS", std::nullopt);
    env->set("VELLOX_LMSTUDIO_MODELS", (top / "lmstudio").string());
    env->set("VELLOX_OLLAMA_SOURCE_ROOTS", (top / "ollama").string());
    env->set("OLLAMA_MODELS", std::nullopt);
    if (!comfyui_url.empty()) env->set("VELLOX_COMFYUI_URL", comfyui_url);
    return env;
  }

  diffusion_runtime::DiffusionRuntimeManager manager(bool with_planner = true) const {
    return diffusion_runtime::DiffusionRuntimeManager(
        state, catalog, with_planner ? std::make_shared<FakeArchivePlanner>() : nullptr);
  }

  // The inventory item of the source at `path`.
  base::Json item(const fs::path& path) const {
    const base::Json inventory = manager(false).inventory();
    for (const base::Json& entry : inventory.at("items").as_array()) {
      if (entry.at("path").as_string() == path.string()) return entry;
    }
    throw std::runtime_error("no inventory item for " + path.string());
  }
};

// A load workflow whose node "4" binds the acquired model, as the worker's validation builds it.
inline base::Json loader_workflow(const std::string& category, const std::string& runtime_name) {
  const bool bundle = category == "diffusers";
  return base::Json(base::JsonObject{
      {"4", base::Json(base::JsonObject{
                {"class_type", base::Json(bundle ? "DiffusersLoader" : "CheckpointLoaderSimple")},
                {"inputs", base::Json(base::JsonObject{{bundle ? "model_path" : "ckpt_name",
                                                        base::Json(runtime_name)}})}})},
      {"9", base::Json(base::JsonObject{{"class_type", base::Json("PreviewImage")},
                                        {"inputs", base::Json::object()}})}});
}

// Two acquire, load (when the category loads), release and evict cycles: what retirement needs.
inline void run_cycles(diffusion_runtime::DiffusionRuntimeManager& manager, const std::string& id,
                       const std::string& category,
                       const diffusion_runtime::ComfyUIClient* client) {
  for (int cycle = 1; cycle <= 2; ++cycle) {
    const base::Json acquired = manager.acquire(id);
    const std::string lease = acquired.at("lease").as_string();
    if (category == "checkpoints" || category == "diffusers") {
      manager.load(id, lease, loader_workflow(category, acquired.at("runtime_name").as_string()),
                   client);
    }
    manager.release(id, lease, client);
    manager.evict(id);
  }
}

}  // namespace vellox::testing
