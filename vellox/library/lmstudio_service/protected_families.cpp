/*
 * Lists the family archives in a managed folder, approves model sources before they are used, and
 * opens the cache with its configured budget. The listing picks a reader by file ending, then
 * removes deleted members from what the reader reports and recomputes the parent and sizes from
 * the rest. Path approval resolves each source first and tests the resolved path, which is also
 * what it returns. The functions share no changing state; the dispatch table is built once and
 * then only read.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <functional>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"

namespace vellox::lmstudio_service {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using errors::VelloxError;

using Inspector = std::function<Json(const fs::path&)>;

// Ties a file ending to its reader and to the format and codec reported for it. The reader's JSON
// must hold "members", "parent", "version" and "archive_bytes", plus "model_format" when the row
// leaves its format empty.
struct Row {
  std::string_view extension;
  std::string_view format;  // empty: the inspection's own model format
  std::string_view codec;
  Inspector inspect;
};

// Tested in this order; the first ending that matches decides.
const std::vector<Row>& dispatch_table() {
  // Built on the first call and kept for the life of the process, so pointers to its rows stay
  // valid. No ending here is a suffix of another, so the order starts to matter only if an
  // overlapping one is added.
  static const std::vector<Row> rows{
      {MLX_CROSS_QUANT_ARCHIVE_EXTENSION, "mlx", "cross-quant-v2",
       [](const fs::path& path) { return mlx_cross_quant::inspect_mlx_cross_quant(path, false); }},
      {ZEDIDURADI_MLX_ARCHIVE_EXTENSION, "mlx", "zediduradi-mlx-v1",
       [](const fs::path& path) {
         // The archive digest is left out because the inventory does not report it.
         return zediduradi_mlx_bundle::inspect_zediduradi_mlx_bundle(
             path, {.include_archive_sha256 = false});
       }},
      {ZEDIDURADI_SAFETENSORS_ARCHIVE_EXTENSION, "safetensors", "zediduradi-safetensors-v1",
       [](const fs::path& path) {
         return zediduradi_mlx_bundle::inspect_zediduradi_safetensors_bundle(
             path, {.include_archive_sha256 = false});
       }},
      {ZEDIDURADI_ARCHIVE_EXTENSION, "", "zediduradi-v1",
       [](const fs::path& path) {
         return zediduradi_bundle::inspect_zediduradi_bundle(path,
                                                             {.include_archive_sha256 = false});
       }},
      {ARCHIVE_EXTENSION, "gguf", "generic-v1",
       [](const fs::path& path) { return gguf_family::inspect_gguf_family(path); }},
      {MLX_ARCHIVE_EXTENSION, "mlx", "generic-v1",
       [](const fs::path& path) { return mlx_family::inspect_mlx_family(path); }},
  };
  return rows;
}

// A string is returned without JSON quotes; any other value becomes its JSON text, so the number 3
// gives "3".
std::string text_form(const Json& value) {
  return value.is_string() ? value.as_string() : base::write_json(value);
}

// Accepts several JSON kinds: true counts as 1 and 12.9 is cut to 12. An integer beyond 64 bits
// falls through to the throw, which is not a VelloxError and so ends the whole inventory instead
// of rejecting one archive.
std::int64_t integer_value(const Json& value) {
  if (value.is_integer()) {
    if (auto v = value.to_int64()) return *v;
  } else if (value.is_bool()) {
    return value.as_bool() ? 1 : 0;
  } else if (value.is_float()) {
    return static_cast<std::int64_t>(value.as_float());
  } else if (value.is_string()) {
    std::int64_t parsed = 0;
    const std::string& text = value.as_string();
    if (std::from_chars(text.data(), text.data() + text.size(), parsed).ec == std::errc()) {
      return parsed;
    }
  }
  throw std::invalid_argument("member size is not an integer");
}

// Compares whole components, so "/m/models-old/a" is not inside "/m/models", while the root itself
// counts as inside. The test is purely textual: both paths must already be resolved, or links and
// ".." would mislead it.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Json protected_family_inventory(const fs::path& family_root) {
  // The status is taken without following links, so a link to a valid folder is still refused.
  const std::optional<base::FileStatus> root = base::lstat_path(family_root);
  if (!root || root->is_symlink() || !root->is_directory()) {
    throw VelloxError("configured GGUF family root is unavailable or unsafe");
  }
  std::vector<std::string> names = base::list_directory(family_root);
  // Sorting by bytes makes the order of both result lists independent of the file system.
  std::sort(names.begin(), names.end());
  base::JsonArray families;
  base::JsonArray rejected;
  for (const std::string& file_name : names) {
    const fs::path path = family_root / file_name;
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    // Links, folders and files that vanished since the listing are skipped, not reported as
    // rejected.
    if (!status || status->is_symlink() || !status->is_regular()) continue;
    const Row* row = nullptr;
    for (const Row& candidate : dispatch_table()) {
      if (file_name.ends_with(candidate.extension)) {
        row = &candidate;
        break;
      }
    }
    if (row == nullptr) continue;
    // "Qwen.mlxfamily.vellox" becomes "Qwen"; what remains may be empty, which the next check
    // filters out.
    const std::string name = file_name.substr(0, file_name.size() - row->extension.size());
    if (!is_safe_name(name)) continue;
    Json inspection;
    try {
      inspection = row->inspect(path);
    } catch (const VelloxError& failure) {
      rejected.push_back(JsonObject{{"name", Json(name)}, {"reason", Json(failure.what())}});
      continue;
    }
    const std::string format =
        row->format.empty() ? text_form(inspection.at("model_format")) : std::string(row->format);
    // Read outside the try block on purpose of the contract: a bad registry must fail the whole
    // call, not pass as a damaged archive.
    const std::set<std::string> deleted = deleted_lmstudio_member_labels(family_root, path);
    base::JsonArray members;
    for (const Json& member : inspection.at("members").as_array()) {
      const Json* label = member.find("label");
      // A member without a string label cannot match a deletion and is kept.
      if (label != nullptr && label->is_string() && deleted.contains(label->as_string())) continue;
      members.push_back(member);
    }
    // A family whose members are all deleted appears in neither list. The check also guarantees
    // that front() below has an element.
    if (members.empty()) continue;
    std::int64_t raw = 0;
    for (const Json& member : members) raw += integer_value(member.at("size"));
    Json parent = inspection.at("parent");
    // Keeps the parent pointing at a listed member: with q8 deleted and q4 left, q4 is reported.
    if (parent.is_string() && deleted.contains(parent.as_string())) {
      parent = members.front().at("label");
    }
    const Json& archive_bytes = inspection.at("archive_bytes");
    // An archive of 250 bytes for 1000 raw bytes gives 0.75; one larger than its members gives a
    // negative value. The lower bound of 1 avoids dividing by zero.
    const double fraction = 1.0 - archive_bytes.number_as_double() /
                                      static_cast<double>(std::max<std::int64_t>(raw, 1));
    JsonObject family;
    family.insert_or_assign("name", name);
    family.insert_or_assign("format", format);
    family.insert_or_assign("codec", std::string(row->codec));
    family.insert_or_assign("version", inspection.at("version"));
    family.insert_or_assign("parent", std::move(parent));
    // Moves the list away, so the raw size and the replacement parent must be computed before this
    // point.
    family.insert_or_assign("members", std::move(members));
    family.insert_or_assign("raw_family_bytes", raw);
    family.insert_or_assign("archive_bytes", archive_bytes);
    family.insert_or_assign("saving_vs_raw_fraction", fraction);
    family.insert_or_assign("verified", true);
    families.push_back(std::move(family));
  }
  return JsonObject{{"families", Json(std::move(families))},
                    {"rejected", Json(std::move(rejected))}};
}

std::vector<std::pair<std::string, std::vector<fs::path>>> approved_member_paths(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& members,
    const fs::path& models_root, const std::string& model_format) {
  const std::optional<base::FileStatus> root = base::lstat_path(models_root);
  if (!root || root->is_symlink() || !root->is_directory()) {
    throw VelloxError("configured LM Studio models root is unavailable or unsafe");
  }
  if (model_format != "mlx" && model_format != "gguf") {
    throw VelloxError("unsupported LM Studio model format");
  }
  std::vector<std::pair<std::string, std::vector<fs::path>>> approved;
  for (const auto& [label, declared] : members) {
    if (model_format == "mlx" && declared.size() != 1) {
      throw VelloxError("MLX family members must declare one complete directory");
    }
    std::vector<fs::path> paths;
    for (const std::string& text : declared) {
      const fs::path requested = base::expand_user(fs::path(text)).value_or(fs::path(text));
      const std::optional<base::FileStatus> own = base::lstat_path(requested);
      // Must come before resolving, which would follow the link and hide it. It sees only the last
      // component; links in parent folders are caught by the containment test on the resolved
      // path.
      if (own && own->is_symlink()) {
        throw VelloxError("GGUF analysis does not follow symbolic links");
      }
      fs::path resolved;
      try {
        resolved = base::real_path_strict(requested);
      } catch (const std::system_error&) {
        // Nesting keeps the file system's error available behind the service's message.
        std::throw_with_nested(VelloxError("GGUF source is unavailable: " + requested.string()));
      }
      const std::string outside = "model source is outside the configured LM Studio models root";
      if (!lies_within(resolved, models_root)) throw VelloxError(outside);
      if (model_format == "gguf") {
        // The extension is compared in lower case, so "M.GGUF" passes, and "m.gguf.txt" fails
        // because only its last extension counts.
        if (!fs::is_regular_file(resolved) ||
            lower_ascii(resolved.extension().string()) != ".gguf") {
          throw VelloxError(outside);
        }
      } else {
        if (!fs::is_directory(resolved)) throw VelloxError(outside);
        // Only a whole model folder may be protected and later retired.
        const lmstudio_models::ModelBundle bundle = lmstudio_models::inspect_mlx_bundle(
            resolved, {.models_root = models_root, .cancel = {}});
        if (!bundle.complete) {
          throw VelloxError("MLX source is incomplete: " +
                            bundle.exclusion_reason.value_or("None"));
        }
      }
      // Stores the resolved path, so the caller gets the one that was checked and not the text it
      // sent.
      paths.push_back(resolved);
    }
    approved.emplace_back(label, std::move(paths));
  }
  return approved;
}

materialization::MaterializationCache materialization_cache(const fs::path& cache_root) {
  const char* configured = std::getenv("VELLOX_MODEL_CACHE_BUDGET");
  // The default takes the same route through the parser as a configured value.
  const std::string text =
      configured != nullptr ? configured : std::to_string(materialization::DEFAULT_BUDGET_BYTES);
  std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  std::size_t end = text.find_last_not_of(" \t\n\r\f\v");
  std::string_view digits = begin == std::string::npos
                                ? std::string_view()
                                : std::string_view(text).substr(begin, end - begin + 1);
  // from_chars accepts no plus sign, so "+5" is reduced to "5". In "+-5" the plus stays, which
  // makes parsing fail instead of yielding -5.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t budget = 0;
  const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), budget);
  // Parsing must use up all the digits: "10GB" stops after 10 and is refused. A value beyond 64
  // bits fails here too, while zero and negative numbers go on to the cache.
  if (digits.empty() || error != std::errc() || at != digits.data() + digits.size() ||
      (digits.front() == '-' && digits.size() == 1)) {
    try {
      // Thrown only to be caught at once, because throw_with_nested needs an active exception to
      // attach the offending text as the cause.
      throw std::invalid_argument("invalid integer: " + text);
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(VelloxError("materialization cache budget must be an integer"));
    }
  }
  return materialization::MaterializationCache(cache_root, budget);
}

}  // namespace vellox::lmstudio_service
