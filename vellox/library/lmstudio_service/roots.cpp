/*
 * Works out the folders the LM Studio service uses and turns a family name, format and codec into
 * the path of a managed archive. The family, cache and receipt folders come from the model family
 * service, while the models folder can be moved through an environment variable. An archive path
 * is returned only after the name passes a character check, the format and codec are found
 * together in a fixed table, and the resolved path proves to lie under the family root.
 */
#include <array>
#include <tuple>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::lmstudio_service {
namespace {

namespace fs = std::filesystem;
using errors::VelloxError;

struct Extension {
  std::string_view format;
  std::string_view codec;
  std::string_view extension;
};
// Neither column is enough alone: "mlx" has three codecs and "generic-v1" serves two formats, so a
// lookup must match both.
constexpr std::array<Extension, 6> EXTENSIONS{{
    {"gguf", "generic-v1", ARCHIVE_EXTENSION},
    {"gguf", "zediduradi-v1", ZEDIDURADI_ARCHIVE_EXTENSION},
    {"safetensors", "zediduradi-safetensors-v1", ZEDIDURADI_SAFETENSORS_ARCHIVE_EXTENSION},
    {"mlx", "generic-v1", MLX_ARCHIVE_EXTENSION},
    {"mlx", "cross-quant-v2", MLX_CROSS_QUANT_ARCHIVE_EXTENSION},
    {"mlx", "zediduradi-mlx-v1", ZEDIDURADI_MLX_ARCHIVE_EXTENSION},
}};

bool ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Compares whole components, not text, so "/a/bc" is not within "/a/b". The root itself counts as
// within.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

bool is_safe_name(std::string_view text) noexcept {
  // The first character must be a letter or digit, which rules out "..", hidden names and a
  // leading "-".
  if (text.empty() || text.size() > 128 || !ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

LMStudioRoots lmstudio_roots(const fs::path& state_root) {
  const model_family_service::ModelFamilyRoots managed =
      model_family_service::model_family_roots(state_root);
  const char* models = std::getenv("VELLOX_LMSTUDIO_MODELS");
  return {.families = managed.families,
          .cache = managed.cache,
          .receipts = managed.receipts,
          .models = models != nullptr && *models != '\0'
                        ? lmstudio::default_models_root(fs::path(models))
                        : lmstudio::default_models_root()};
}

fs::path managed_archive_path(const std::string& name, const fs::path& family_root,
                              const std::string& model_format, const std::string& codec) {
  if (!is_safe_name(name)) throw VelloxError("unsafe LM Studio family archive name");
  const Extension* found = nullptr;
  for (const Extension& entry : EXTENSIONS) {
    if (entry.format == model_format && entry.codec == codec) found = &entry;
  }
  if (found == nullptr) throw VelloxError("unsupported LM Studio family format");
  const fs::path archive = family_root / (name + std::string(found->extension));
  // Only the archive side is resolved here, so family_root has to be given already resolved for
  // the components to match.
  if (!lies_within(base::real_path(archive), family_root)) {
    throw VelloxError("LM Studio family archive escapes managed storage");
  }
  return archive;
}

}  // namespace vellox::lmstudio_service
