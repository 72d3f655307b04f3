/*
 * Finds the model folders that local tools keep on this machine, and puts a model file into a
 * format bucket from its path and a few descriptive texts. Discovery settles the environment and
 * home folder first, lists candidates in a fixed order, then resolves each against the disk and
 * keeps directories not yet seen. Candidate order therefore decides which label a shared folder
 * gets, while a final sort decides the order returned. Bucketing is a chain of text rules in which
 * the first match wins. The two halves share the case folding but no state.
 */
#include "vellox/console/league.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace because inside it
// would name a different variable.
extern char** environ;

namespace vellox::console::league {
namespace {

namespace fs = std::filesystem;

// File names on POSIX may hold arbitrary bytes, so text that is not UTF-8 must not end the
// discovery or the bucketing.
std::string fold(std::string_view text) {
  try {
    return base::fold_for_comparison(text);
  } catch (const std::invalid_argument&) {
    // Bytes that are not UTF-8 still compare without regard to ASCII case.
    return base::ascii_lower(text);
  }
}

// Compares exactly, so callers pass a folded name and lower-case suffixes.
bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view s) { return text.ends_with(s); });
}

// Turns a failed expansion into an exception, for the home folder and the variables; the caller's
// additional folders are skipped instead.
fs::path expanded(const fs::path& path) {
  const std::optional<fs::path> out = base::expand_user(path);
  if (!out) throw std::runtime_error("cannot expand " + path.string());
  return *out;
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t eq = text.find('=');
    // Splits at the first '=' only: "A=b=c" gives A the value "b=c". Entries with no '=' or an
    // empty name are dropped, and the first of two equal names stays.
    if (eq != std::string::npos && eq > 0) out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

std::string label_of(const fs::path& path) {
  // Trailing slashes go first because a path ending in one has an empty file name: "/m/extra//"
  // becomes "/m/extra" and yields "extra". A lone "/" is kept and gets the general label below.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = fs::path(text).filename().string();
  return name.empty() || name == "/" ? "Model folder" : name;
}

}  // namespace

std::vector<ModelRoot> discover_model_roots(const DiscoverOptions& options) {
  // A supplied map replaces the process environment entirely; the two are not merged.
  const std::map<std::string, std::string> variables =
      options.environment ? *options.environment : process_environment();
  auto variable = [&](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
  // A "~" is expanded without looking at the supplied map. A home folder that does not exist
  // passes here, and its candidates drop out later.
  const fs::path home = base::real_path(expanded(options.home ? *options.home : fs::path("~")));

  struct Candidate {
    const char* provider;
    const char* label;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  auto add = [&](const char* provider, const char* label, fs::path path) {
    candidates.push_back({provider, label, std::move(path)});
  };
  // A set variable replaces the default and is not added to it. The child is joined only to the
  // variable's value, as the fallback is already complete: HF_HOME=/x gives /x/hub, while
  // OLLAMA_MODELS=/x stays /x.
  auto from = [&](const char* name, const char* child, const fs::path& fallback) {
    const std::optional<std::string> value = variable(name);
    if (!value) return fallback;
    return child != nullptr ? expanded(*value) / child : expanded(*value);
  };
  add("huggingface", "Hugging Face cache", from("HF_HOME", "hub", home / ".cache/huggingface/hub"));
  add("lmstudio", "LM Studio", from("VELLOX_LMSTUDIO_MODELS", nullptr, home / ".lmstudio/models"));
  add("ollama", "Ollama", from("OLLAMA_MODELS", nullptr, home / ".ollama/models"));
  add("comfyui", "ComfyUI", from("COMFYUI_MODELS_DIR", nullptr, home / "ComfyUI/models"));
  // The further ComfyUI places are tried even when COMFYUI_MODELS_DIR is set.
  add("comfyui", "ComfyUI", home / "comfyui/models");
  add("stable-diffusion-webui", "Stable Diffusion WebUI",
      from("SDWEBUI_MODEL_DIR", nullptr, home / "stable-diffusion-webui/models"));
  add("invokeai", "InvokeAI", from("INVOKEAI_ROOT", "models", home / "invokeai/models"));
  add("comfyui", "ComfyUI", home / "Documents/ComfyUI/models");
  // The variable decides here, not a platform check; folders that do not exist are dropped later.
  if (const auto local = variable("LOCALAPPDATA")) {
    const fs::path base = expanded(*local);
    add("huggingface", "Hugging Face cache", base / "huggingface/hub");
    add("lmstudio", "LM Studio", base / "LM Studio/models");
    add("comfyui", "ComfyUI", base / "Programs/ComfyUI/models");
    add("comfyui", "ComfyUI", base / "ComfyUI/models");
  }
  if (const auto roaming = variable("APPDATA")) {
    add("lmstudio", "LM Studio", expanded(*roaming) / "LM Studio/models");
  }
  add("lmstudio", "LM Studio", home / "Library/Application Support/LM Studio/models");
  add("comfyui", "ComfyUI", home / "Library/Application Support/ComfyUI/models");

  std::vector<ModelRoot> roots;
  std::vector<fs::path> seen;
  auto consider = [&](const std::string& provider, const std::string& label, const fs::path& path) {
    std::error_code error;
    // The strict form reports a path that does not exist, which skips the candidate quietly.
    const fs::path resolved = base::real_path_strict(path, error);
    if (error) return;
    if (!fs::is_directory(resolved)) return;
    // Compares resolved paths, so a folder reached both directly and through a link is listed
    // once.
    if (std::find(seen.begin(), seen.end(), resolved) != seen.end()) return;
    seen.push_back(resolved);
    roots.push_back({provider, label, resolved});
  };
  // Tool folders go before the caller's, so a folder in both lists keeps its tool's provider and
  // label.
  for (const Candidate& c : candidates) consider(c.provider, c.label, c.path);
  for (const fs::path& extra : options.additional) {
    const std::optional<fs::path> path = base::expand_user(extra);
    if (!path) continue;  // a home folder that cannot be determined skips the candidate
    // The label comes from the path as the caller wrote it, before "~" is expanded.
    consider("additional", label_of(extra), *path);
  }
  // Stable, so paths that differ only in case keep their candidate order.
  std::stable_sort(roots.begin(), roots.end(), [](const ModelRoot& a, const ModelRoot& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    return fold(a.path.string()) < fold(b.path.string());
  });
  return roots;
}

std::optional<std::string> model_format(const fs::path& path, std::string_view kind,
                                        std::string_view profile, std::string_view provider) {
  const std::string name = fold(path.filename().string());
  // Uses '/' as separator on every platform, which the "/blobs/" search below relies on.
  const std::string whole = fold(path.generic_string());
  const std::string k = fold(kind);
  const std::string p = fold(profile);
  const std::string owner = fold(provider);
  // Such a blob name has no suffix to judge by, so the provider has to vouch for it. Without
  // "ollama" the same path goes on to the later rules.
  if (owner == "ollama" && name.starts_with("sha256-") &&
      whole.find("/blobs/") != std::string::npos) {
    return "other";
  }
  // Stands before the adapter rule, so "lora-q4.gguf" is "gguf". The profile alone is enough, even
  // for a file named "model.safetensors".
  if (name.ends_with(".gguf") || p.find("gguf") != std::string::npos) return "gguf";
  // Needs both a hint and a weight suffix: "adapter_config.json" falls through, and so does
  // "/lora/model.onnx", which ends as "other".
  if ((k == "adapter" || whole.find("lora") != std::string::npos ||
       whole.find("adapter") != std::string::npos) &&
      ends_with_any(name, {".safetensors", ".bin", ".pt", ".pth", ".ckpt"})) {
    return "adapters";
  }
  // Must precede the safetensors rule, or "/hub/mlx-community/model.safetensors" would land there.
  // A folder name is enough, so a config.json beside it is "mlx" too.
  if (p.find("mlx") != std::string::npos || whole.find("mlx") != std::string::npos ||
      ends_with_any(name, {".npz", ".npy"})) {
    return "mlx";
  }
  if (name.ends_with(".safetensors") || p.find("safetensors") != std::string::npos) {
    return "safetensors";
  }
  if (ends_with_any(name, {".bin", ".pt", ".pth", ".ckpt", ".onnx", ".h5", ".pb", ".tflite"})) {
    return "other";
  }
  return std::nullopt;
}

}  // namespace vellox::console::league
