/*
 * Chooses where model family archives are kept and how they are named, and inspects, verifies and
 * lists them. Folders come from environment variables or from defaults under a state root, and are
 * resolved and created before use. The file extension ties a stored archive to its codec:
 * MANAGED_KINDS puts it on when a path is built, and the inspection and inventory functions read
 * it back from the end of the name. A new kind therefore has to be added in each of those places.
 * No state is kept between calls, and the environment is read again each time.
 */
#include "vellox/library/model_family_service.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"

namespace vellox::model_family_service {
namespace {

namespace fs = std::filesystem;

// A path whose home part cannot be expanded is used as it was given.
fs::path expand(const fs::path& path) { return base::expand_user(path).value_or(path); }

// No status and a std::system_error both count as "not a link", so configured_path goes on to
// resolve and create the folder.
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
  fs::path resolved = base::real_path(path);
  // A trailing separator leaves an empty last component: "/data/models/" becomes "/data/models".
  // The root "/" has no relative part and is kept.
  if (resolved.has_relative_path() && !resolved.has_filename()) resolved = resolved.parent_path();
  return resolved;
}

struct ManagedKind {
  std::string_view format;
  std::string_view codec;
  std::string_view extension;
};

// Exactly these pairs have a managed file name.
constexpr std::array<ManagedKind, 6> MANAGED_KINDS = {{
    {"gguf", "generic-v1", gguf_family::ARCHIVE_EXTENSION},
    {"gguf", "zediduradi-v1", zediduradi_bundle::ARCHIVE_EXTENSION},
    {"safetensors", "zediduradi-safetensors-v1",
     zediduradi_mlx_bundle::SAFETENSORS_ARCHIVE_EXTENSION},
    {"mlx", "generic-v1", lmstudio_service::MLX_ARCHIVE_EXTENSION},
    {"mlx", "cross-quant-v2", lmstudio_service::MLX_CROSS_QUANT_ARCHIVE_EXTENSION},
    {"mlx", "zediduradi-mlx-v1", zediduradi_mlx_bundle::ARCHIVE_EXTENSION},
}};

// One rule serves both building and listing, so the inventory skips names that
// managed_model_family_path would refuse to create.
bool safe_name(const std::string& name) { return lmstudio_service::is_safe_name(name); }

// Compares whole components, so "/a/bc" is not within "/a/b" although the text begins the same.
// Links are not followed here; the caller resolves the path first.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A base-10 integer as the budget variable may hold it; nullopt for anything else.
std::optional<std::int64_t> budget_integer(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const std::size_t begin = text.find_first_not_of(space);
  // Empty or blank text is no number, so a budget variable that is set but empty is an error and
  // does not select the default.
  if (begin == std::string_view::npos) return std::nullopt;
  text = text.substr(begin, text.find_last_not_of(space) - begin + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Checked after one sign has been removed, so a lone "-" is refused. Underscores may only stand
  // between digits: "1_000" is 1000, while "_1", "1_" and "1__0" are refused.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  char previous = 0;
  for (char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap silently. With
      // 1844674407370955161 read so far, a next digit of 5 gives exactly the largest 64-bit value
      // and passes, while 6 is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive: 9223372036854775808 is accepted only
  // with a minus sign.
  if (value > limit + (negative ? 1 : 0)) return std::nullopt;
  // The smallest value is returned directly because its magnitude does not fit in int64_t and
  // could not be negated after the cast.
  if (negative)
    return value == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

}  // namespace

// A variable that is unset or empty selects the fallback, which is used without home expansion.
// The folder returned is resolved and has been created.
fs::path configured_path(const std::string& environment, const fs::path& fallback) {
  const char* value = std::getenv(environment.c_str());
  const fs::path candidate = value != nullptr && *value != '\0' ? expand(value) : fallback;
  // This must look at the path before resolve, which follows links and would leave nothing to
  // detect.
  if (is_link(candidate)) {
    throw errors::VelloxError("configured path is a symlink: " + candidate.string());
  }
  const fs::path resolved = resolve(candidate);
  // Archives and journals are published into these folders and trusted after a power cut: the
  // folders themselves must be durable first.
  base::make_directories_durable(resolved);
  return resolved;
}

// The state root is expanded and resolved once, so the three defaults share one absolute base, and
// each variable moves its own folder only. The call creates the folders as it goes; if a later one
// fails, the earlier ones remain.
ModelFamilyRoots model_family_roots(const fs::path& state_root) {
  const fs::path state = resolve(expand(state_root));
  ModelFamilyRoots roots;
  roots.families = configured_path("VELLOX_GGUF_FAMILY_ROOT", state / "gguf-families");
  roots.cache = configured_path("VELLOX_MODEL_CACHE", state / "model-cache");
  roots.receipts = configured_path("VELLOX_RETIREMENT_RECEIPTS", state / "retirement-receipts");
  return roots;
}

// Each count is the number of paths of one member, so "single" means one member made of one file.
// For gguf, {1} gives zediduradi-v1 and {3} gives generic-v1. The second value is true for the
// three zediduradi codecs and false for the other two.
std::pair<std::string, bool> preferred_model_family_codec(
    const std::string& model_format, const std::vector<std::size_t>& member_path_counts,
    std::int64_t predictor_members) {
  const bool single = member_path_counts.size() == 1 && member_path_counts[0] == 1;
  if (model_format == "gguf" && single) return {"zediduradi-v1", true};
  if (model_format == "safetensors" && single) return {"zediduradi-safetensors-v1", true};
  // Two members, of which one is a predictor, are enough here; how many paths each has does not
  // matter.
  if (model_format == "mlx" && member_path_counts.size() == 2 && predictor_members == 1) {
    return {"cross-quant-v2", false};
  }
  if (model_format == "mlx" && single) return {"zediduradi-mlx-v1", true};
  return {"generic-v1", false};
}

// Works out the path without creating anything. The family root should already be resolved, as
// model_family_roots returns it: the candidate's resolved path is compared with it, so a root
// reached through a link would be refused.
fs::path managed_model_family_path(const std::string& name, const fs::path& family_root,
                                   const std::string& model_format, const std::string& codec) {
  if (!safe_name(name)) throw errors::VelloxError("unsafe model family archive name");
  const ManagedKind* kind = nullptr;
  for (const ManagedKind& row : MANAGED_KINDS) {
    // Both columns must match, because generic-v1 exists for gguf and for mlx with different
    // extensions.
    if (row.format == model_format && row.codec == codec) kind = &row;
  }
  if (kind == nullptr) throw errors::VelloxError("unsupported model family format");
  const fs::path candidate = family_root / (name + std::string(kind->extension));
  // A harmless name may still belong to an existing link that leads elsewhere. Resolving the
  // candidate shows its real place before the path is handed out.
  if (!lies_within(base::real_path(candidate), family_root)) {
    throw errors::VelloxError("model family archive escapes managed storage");
  }
  return candidate;
}

materialization::MaterializationCache model_materialization_cache(const fs::path& cache_root) {
  const char* configured = std::getenv("VELLOX_MODEL_CACHE_BUDGET");
  const std::string text = configured != nullptr
                               ? std::string(configured)
                               : std::to_string(materialization::DEFAULT_BUDGET_BYTES);
  const std::optional<std::int64_t> budget = budget_integer(text);
  if (!budget) {
    // std::throw_with_nested attaches the exception being handled, so one is thrown and caught
    // first. The caller gets a VelloxError with the rejected text in its nested cause.
    try {
      throw std::invalid_argument("invalid integer: " + text);
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(
          errors::VelloxError("materialization cache budget must be an integer"));
    }
  }
  return materialization::MaterializationCache(cache_root, *budget);
}

// The end of the file name alone selects the reader. The tests run in order, so an extension that
// is itself the ending of another must come after it.
std::pair<std::string, base::Json> inspect_gguf_model_family(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.ends_with(zediduradi_mlx_bundle::SAFETENSORS_ARCHIVE_EXTENSION)) {
    return {"zediduradi-safetensors-v1",
            zediduradi_mlx_bundle::inspect_zediduradi_safetensors_bundle(path)};
  }
  if (name.ends_with(zediduradi_bundle::ARCHIVE_EXTENSION)) {
    return {"zediduradi-v1", zediduradi_bundle::inspect_zediduradi_bundle(path)};
  }
  if (name.ends_with(gguf_family::ARCHIVE_EXTENSION)) {
    return {"generic-v1", gguf_family::inspect_gguf_family(path)};
  }
  throw errors::VelloxError("unsupported GGUF model family archive");
}

base::Json verify_gguf_model_family(const fs::path& path) {
  // The inspection runs in full and only its codec is kept, so an unsupported or unreadable
  // archive throws before verification starts.
  const std::string codec = inspect_gguf_model_family(path).first;
  if (codec == "zediduradi-v1") return zediduradi_bundle::verify_zediduradi_bundle(path);
  if (codec == "zediduradi-safetensors-v1") {
    return zediduradi_mlx_bundle::verify_zediduradi_safetensors_bundle(path);
  }
  return gguf_family::verify_gguf_family(path);
}

base::Json protected_model_family_inventory(const fs::path& family_root) {
  const std::optional<base::FileStatus> root = base::lstat_path(family_root);
  if (!root || root->is_symlink() || !root->is_directory()) {
    throw errors::VelloxError("configured model family root is unavailable or unsafe");
  }
  using Inspect = base::Json (*)(const fs::path&);
  // Captureless lambdas convert to a plain function pointer, which lets readers with different
  // parameters share one table.
  struct Row {
    std::string_view extension, format, codec;  // an empty format: the inspection's own
    Inspect inspect;
  };
  // Tested in this order.
  static const Row rows[] = {
      {lmstudio_service::MLX_CROSS_QUANT_ARCHIVE_EXTENSION, "mlx", "cross-quant-v2",
       [](const fs::path& p) { return mlx_cross_quant::inspect_mlx_cross_quant(p, false); }},
      {zediduradi_mlx_bundle::ARCHIVE_EXTENSION, "mlx", "zediduradi-mlx-v1",
       [](const fs::path& p) {
         // The archive digest is left out because the entries built below do not use it.
         return zediduradi_mlx_bundle::inspect_zediduradi_mlx_bundle(
             p, {.include_archive_sha256 = false});
       }},
      {zediduradi_mlx_bundle::SAFETENSORS_ARCHIVE_EXTENSION, "safetensors",
       "zediduradi-safetensors-v1",
       [](const fs::path& p) {
         return zediduradi_mlx_bundle::inspect_zediduradi_safetensors_bundle(
             p, {.include_archive_sha256 = false});
       }},
      {zediduradi_bundle::ARCHIVE_EXTENSION, "", "zediduradi-v1",
       [](const fs::path& p) {
         return zediduradi_bundle::inspect_zediduradi_bundle(p, {.include_archive_sha256 = false});
       }},
      {gguf_family::ARCHIVE_EXTENSION, "gguf", "generic-v1",
       [](const fs::path& p) { return gguf_family::inspect_gguf_family(p); }},
      {lmstudio_service::MLX_ARCHIVE_EXTENSION, "mlx", "generic-v1",
       [](const fs::path& p) { return mlx_family::inspect_mlx_family(p); }},
  };
  std::vector<std::string> names = base::list_directory(family_root);
  // Directory order is not fixed; sorting gives both result lists a repeatable order.
  std::sort(names.begin(), names.end());
  base::JsonArray families;
  base::JsonArray rejected;
  for (const std::string& file_name : names) {
    const fs::path path = family_root / file_name;
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    // Entries that have vanished since the listing, links and anything but regular files are
    // passed over and do not appear among the rejected.
    if (!status || status->is_symlink() || !status->is_regular()) continue;
    const Row* row = nullptr;
    for (const Row& candidate : rows) {
      if (file_name.ends_with(candidate.extension)) {
        row = &candidate;
        break;
      }
    }
    if (row == nullptr) continue;
    const std::string name = file_name.substr(0, file_name.size() - row->extension.size());
    if (!safe_name(name)) continue;
    base::Json inspection;
    // A VelloxError from one archive becomes an entry with its reason and the listing goes on.
    // Other exception types end the whole inventory.
    try {
      inspection = row->inspect(path);
    } catch (const errors::VelloxError& failure) {
      rejected.push_back(
          base::JsonObject{{"name", base::Json(name)}, {"reason", base::Json(failure.what())}});
      continue;
    }
    std::string format(row->format);
    // Only the zediduradi-v1 row has no fixed format. A stored value that is not a string is shown
    // as its JSON text.
    if (format.empty()) {
      const base::Json& stored = inspection.at("model_format");
      format = stored.is_string() ? stored.as_string() : base::write_json(stored);
    }
    const base::Json& raw = inspection.at("raw_family_bytes");
    const base::Json& archive = inspection.at("archive_bytes");
    // The share of space saved: 100 raw bytes in a 25-byte archive give 0.75, and an archive
    // larger than its content gives a negative number. The lower bound of 1.0 avoids dividing by
    // zero when the raw size is 0.
    const double fraction =
        1.0 - archive.number_as_double() / std::max(raw.number_as_double(), 1.0);
    base::JsonObject family;
    family.insert_or_assign("name", name);
    family.insert_or_assign("format", format);
    family.insert_or_assign("codec", std::string(row->codec));
    family.insert_or_assign("version", inspection.at("version"));
    family.insert_or_assign("parent", inspection.at("parent"));
    family.insert_or_assign("members", inspection.at("members"));
    family.insert_or_assign("raw_family_bytes", raw);
    family.insert_or_assign("archive_bytes", archive);
    family.insert_or_assign("saving_vs_raw_fraction", fraction);
    // Set once the inspection has returned without an error; this listing does not call the
    // separate verify functions.
    family.insert_or_assign("verified", true);
    families.emplace_back(std::move(family));
  }
  return base::JsonObject{{"families", base::Json(std::move(families))},
                          {"rejected", base::Json(std::move(rejected))}};
}

}  // namespace vellox::model_family_service
