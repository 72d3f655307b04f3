/*
 * Picks the models directory from an explicit path, else VELLOX_LMSTUDIO_MODELS, else
 * ~/.lmstudio/models, and passes the choice through home expansion and then base::real_path.
 */
#include <cstdlib>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::lmstudio {

namespace fs = std::filesystem;

std::filesystem::path default_models_root(const std::optional<fs::path>& explicit_root) {
  // Where expand_user yields no value, the path is used as given.
  const auto expanded = [](const fs::path& path) { return base::expand_user(path).value_or(path); };
  if (explicit_root) return base::real_path(expanded(*explicit_root));
  const char* configured = std::getenv("VELLOX_LMSTUDIO_MODELS");
  if (configured != nullptr && *configured != '\0') {
    return base::real_path(expanded(fs::path(configured)));
  }
  return base::real_path(expanded(fs::path("~") / ".lmstudio" / "models"));
}

}  // namespace vellox::lmstudio
