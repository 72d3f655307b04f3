// The model folders of local tools found on this machine, and the format bucket of a model file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellox::console::league {

struct ModelRoot {
  std::string provider;  // "huggingface", "lmstudio", ..., or "additional"
  std::string label;
  std::filesystem::path path;  // absolute, every link resolved, an existing directory
  friend bool operator==(const ModelRoot&, const ModelRoot&) = default;
  friend auto operator<=>(const ModelRoot&, const ModelRoot&) = default;
};

struct DiscoverOptions {
  std::optional<std::filesystem::path> home = std::nullopt;  // none: the user's home folder
  // None: the process environment. A variable counts only when its value is not empty.
  std::optional<std::map<std::string, std::string>> environment = std::nullopt;
  std::vector<std::filesystem::path> additional = {};
};

// The well-known folders that exist (and the caller's), each directory once under its earliest
// candidate, sorted by provider and then by the case-folded path. Candidates that do not resolve
// are skipped; resolving the home folder or expanding a variable's "~user" that names no user
// throws.
std::vector<ModelRoot> discover_model_roots(const DiscoverOptions& options = {});

// "gguf", "safetensors", "mlx", "adapters", "other", or nullopt for a file that is not a model
// file. Decided from the texts alone (compared without regard to case); the disk is not read.
std::optional<std::string> model_format(const std::filesystem::path& path,
                                        std::string_view kind = "", std::string_view profile = "",
                                        std::string_view provider = "");

}  // namespace vellox::console::league
