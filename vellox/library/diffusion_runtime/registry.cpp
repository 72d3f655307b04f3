// The read side of the runtime manager's registry of protected ComfyUI models.
#include <cerrno>
#include <system_error>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::diffusion_runtime {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;

// Loads the registry document and checks its outer shape, giving an empty one when nothing has
// been saved yet. Single registrations are not examined here, so callers check a record's members
// before using them.
Json default_registry() {
  return Json(JsonObject{{"format", Json(REGISTRY_FORMAT)},
                         {"version", Json(REGISTRY_VERSION)},
                         {"registrations", Json::object()}});
}

Json read_registry(const fs::path& state_root) {
  const fs::path root = base::real_path(base::expand_user(state_root).value_or(state_root));
  const fs::path path = root / "comfyui" / std::string(REGISTRY_NAME);
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status.has_value()) return default_registry();
  // A link whose target is gone counts as no registry, while a loop or a permission error is
  // passed on, since treating it as empty could hide existing registrations.
  if (status->is_symlink()) {
    try {
      base::real_path_strict(path);
    } catch (const std::system_error& error) {
      if (error.code().value() == ENOENT) return default_registry();  // leads nowhere
      throw;
    }
  }
  Json document = read_json(path, MAX_REGISTRY_BYTES);
  const Json* format = document.find("format");
  const Json* version = document.find("version");
  const Json* registrations = document.find("registrations");
  // A different version is refused rather than converted, and registrations must be an object
  // because callers look up ids in it directly.
  if (format == nullptr || !format->is_string() || format->as_string_view() != REGISTRY_FORMAT ||
      version == nullptr || !version->is_integer() || version->to_int64() != REGISTRY_VERSION ||
      registrations == nullptr || !registrations->is_object()) {
    throw errors::VelloxError("ComfyUI runtime registry is malformed");
  }
  return document;
}

}  // namespace vellox::diffusion_runtime
