#include "vellox/library/model_family_service.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::model_family_service {
namespace {

namespace fs = std::filesystem;

fs::path expand(const fs::path& path) { return base::expand_user(path).value_or(path); }

bool is_link(const fs::path& path) noexcept {
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    return status && status->is_symlink();
  } catch (const std::system_error&) {
    return false;
  }
}

// Absolute, with links followed in the components that exist and the rest appended as given.
fs::path resolve(const fs::path& path) {
  fs::path resolved = fs::weakly_canonical(fs::absolute(path));
  if (resolved.has_relative_path() && !resolved.has_filename()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

fs::path configured_path(const std::string& environment, const fs::path& fallback) {
  const char* value = std::getenv(environment.c_str());
  const fs::path candidate = value != nullptr && *value != '\0' ? expand(value) : fallback;
  if (is_link(candidate)) {
    throw errors::VelloxError("configured path is a symlink: " + candidate.string());
  }
  const fs::path resolved = resolve(candidate);
  base::make_directories(resolved);
  return resolved;
}

ModelFamilyRoots model_family_roots(const fs::path& state_root) {
  const fs::path state = resolve(expand(state_root));
  ModelFamilyRoots roots;
  roots.families = configured_path("VELLOX_GGUF_FAMILY_ROOT", state / "gguf-families");
  roots.cache = configured_path("VELLOX_MODEL_CACHE", state / "model-cache");
  roots.receipts = configured_path("VELLOX_RETIREMENT_RECEIPTS", state / "retirement-receipts");
  return roots;
}

std::pair<std::string, bool> preferred_model_family_codec(
    const std::string& model_format, const std::vector<std::size_t>& member_path_counts,
    std::int64_t predictor_members) {
  const bool single = member_path_counts.size() == 1 && member_path_counts[0] == 1;
  if (model_format == "gguf" && single) return {"zediduradi-v1", true};
  if (model_format == "safetensors" && single) return {"zediduradi-safetensors-v1", true};
  if (model_format == "mlx" && member_path_counts.size() == 2 && predictor_members == 1) {
    return {"cross-quant-v2", false};
  }
  if (model_format == "mlx" && single) return {"zediduradi-mlx-v1", true};
  return {"generic-v1", false};
}

}  // namespace vellox::model_family_service
