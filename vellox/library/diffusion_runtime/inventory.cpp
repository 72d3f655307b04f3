// Where ComfyUI keeps its models on this machine (installations, their category folders and the
// extra-paths files) and the inventory of the weight files and Diffusers bundles found there,
// joined with the runtime manager's registrations.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/diffusion_bundle/diffusion_bundle.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"
#include "vellox/tools/ollama_inventory.hpp"

namespace vellox::diffusion_runtime {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using diffusion_bundle::Walk;
using diffusion_bundle::WalkEntry;
using errors::VelloxError;

namespace {

// Finds ComfyUI's model folders and lists the weight files and Diffusers bundles in them as one
// JSON inventory. Candidate installations and configuration files are first reduced to resolved
// category roots, with unsafe roots set aside as rejections. The roots are then walked and turned
// into items. Verified registrations whose source is no longer kept add items of their own if the
// walk did not find them. A last pass joins items and registrations through the source key and
// adds up the totals, so it has to run after both kinds of item are in the list.
fs::path expanded(const fs::path& path) { return base::expand_user(path).value_or(path); }

// Splits a colon-separated list and drops empty parts, so "/a::/b" gives two folders and an unset
// variable gives none.
std::vector<fs::path> split_list(const char* value) {
  std::vector<fs::path> out;
  if (value == nullptr) return out;
  const std::string text = value;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(':', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(expanded(text.substr(at, end - at)));
    // After the last part `end` is the text's length, so this moves `at` one past it and ends the
    // loop.
    at = end + 1;
  }
  return out;
}

// A directory that is no link; a missing entry, a file in a parent's place or a link loop counts
// as absent, other failures propagate.
bool plain_directory(const fs::path& path) {
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    return status.has_value() && !status->is_symlink() && status->is_directory();
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    // These codes mean that the path cannot lead to a plain folder. Others, such as a permission
    // error, are passed on so that an unreadable model folder is not reported as absent.
    if (code == ENOTDIR || code == ELOOP || code == ENAMETOOLONG) return false;
    throw;
  }
}

// Gives nothing instead of throwing, so callers can pass over a folder that disappeared between
// the check and this call.
std::optional<fs::path> strictly_resolved(const fs::path& path) {
  std::error_code error;
  fs::path resolved = base::real_path_strict(path, error);
  if (error || resolved.empty()) return std::nullopt;
  return resolved;
}

std::string_view category_of_alias(std::string_view alias) {
  for (const auto& [name, category] : CATEGORY_ALIASES) {
    if (name == alias) return category;
  }
  return {};
}

// Compares whole components, so /a/b does not contain /a/bc as a text prefix test would claim.
// Equal paths count as contained.
bool contains_path(const fs::path& outer, const fs::path& inner) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A missing value, or one that is not a boolean, matches neither true nor false. A damaged
// registration therefore cannot pass as verified or as retired.
bool exactly(const Json* value, bool wanted) {
  return value != nullptr && value->is_bool() && value->as_bool() == wanted;
}

std::int64_t integer_or_zero(const Json* value) {
  if (value == nullptr || !value->is_integer()) return 0;
  return value->to_int64().value_or(0);
}

// Copies the value whatever its type, despite the name; only a missing key becomes null.
Json text_or_null(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  return value == nullptr ? Json() : *value;
}

// The manager's own entries inside a category root: its projections and its staging siblings.
bool is_manager_entry(const WalkEntry& entry) {
  // "vellox" counts only directly below the category root, so a user's folder of that name deeper
  // down is still walked. The staging names are matched at any depth, but only with a leading dot.
  if (entry.parts.size() == 1 && entry.parts.front() == "vellox") return true;
  const std::string& name = entry.parts.back();
  return name.starts_with(".") &&
         (name.ends_with(".acquiring") || name.ends_with(".rolling-back") ||
          name.find(".vellox-retiring-") != std::string::npos ||
          name.find(".vellox-restoring-") != std::string::npos);
}

}  // namespace

// Hashes the canonical JSON of runtime, category and path, so the same inputs give the same key in
// every run. The category is part of it: one file listed under two categories has two keys. Pass
// the path in its resolved form, or the key will not match the one held by a registration.
std::string source_key(std::string_view category, std::string_view path) {
  return format::sha256_bytes(format::canonical_json(Json(JsonObject{
      {"runtime", Json("comfyui")}, {"category", Json(category)}, {"path", Json(path)}})));
}

std::vector<fs::path> default_comfyui_roots() {
  const fs::path home = expanded("~");
  std::vector<fs::path> roots;
  // An empty variable is treated like an unset one. The configured folders go in front of the
  // usual places in the home folder and do not replace them.
  if (const char* configured = std::getenv("VELLOX_COMFYUI_ROOTS");
      configured != nullptr && *configured != '\0') {
    roots = split_list(configured);
  }
  for (const char* place : {"ComfyUI", "comfyui", ".local/share/ComfyUI"}) {
    roots.push_back(home / place);
  }
  return roots;
}

// Works in stages: collect candidates, find their category folders, add the records of the
// extra-paths files, merge by category and real path, then drop roots that are unsafe. Folders
// that are missing are passed over without a notice, while bad configuration files and unsafe
// roots are reported in `rejected`.
CategoryRoots comfyui_category_roots(const fs::path& state_root,
                                     const std::optional<std::vector<fs::path>>& comfyui_roots,
                                     const std::vector<fs::path>& protected_paths) {
  std::vector<fs::path> candidates;
  // A list from the caller, even an empty one, replaces the default places. Registered roots and
  // the configuration files named in the environment are added in either case.
  if (comfyui_roots.has_value()) {
    for (const fs::path& root : *comfyui_roots) candidates.push_back(expanded(root));
  } else {
    candidates = default_comfyui_roots();
  }
  const Json registered = LocalModelRootStore(state_root).status();
  for (const Json& root : registered.at("roots").as_array()) {
    if (root.at("runtime").as_string_view() == "comfyui") {
      candidates.emplace_back(root.at("path").as_string());
    }
  }
  std::vector<fs::path> configs = split_list(std::getenv("VELLOX_COMFYUI_EXTRA_MODEL_PATHS"));

  JsonArray collected;
  std::set<fs::path> accepted;
  for (const fs::path& candidate : candidates) {
    if (!plain_directory(candidate)) continue;
    const std::optional<fs::path> folder = strictly_resolved(candidate);
    // Two candidates that resolve to the same folder are handled once, for example a default place
    // that was also registered.
    if (!folder.has_value() || !accepted.insert(*folder).second) continue;
    const std::string source = folder->string();
    // A candidate can itself be a category folder: one called "Checkpoints" is folded to
    // "checkpoints" and taken directly. It is then still searched like an installation.
    const std::string_view direct = category_of_alias(base::case_fold(folder->filename().string()));
    if (!direct.empty()) {
      collected.push_back(Json(JsonObject{
          {"category", Json(direct)}, {"path", Json(source)}, {"source", Json(source)}}));
    }
    // Both an installation and its models folder can be given as a candidate; without a "models"
    // subfolder the candidate itself is searched.
    const fs::path base = plain_directory(*folder / "models") ? *folder / "models" : *folder;
    for (const auto& [category, aliases] : CATEGORY_DIRECTORIES) {
      for (std::string_view alias : aliases) {
        if (!plain_directory(base / alias)) continue;
        const std::optional<fs::path> resolved = strictly_resolved(base / alias);
        if (resolved.has_value()) {
          collected.push_back(Json(JsonObject{{"category", Json(category)},
                                              {"path", Json(resolved->string())},
                                              {"source", Json(source)}}));
        }
        // Aliases are tried in table order and the first one that is a plain folder settles the
        // category, so one installation yields at most one folder per category here.
        break;
      }
    }
    // Added without checking that it exists, because the parser returns no records for a missing
    // file.
    configs.push_back(*folder / "extra_model_paths.yaml");
  }

  CategoryRoots result;
  for (const fs::path& config : configs) {
    // A configuration that fails to parse is reported and the others still count. The parser
    // returns its records only at the end, so a bad file contributes none of its folders.
    try {
      for (Json& record : parse_extra_model_paths(config)) collected.push_back(std::move(record));
    } catch (const VelloxError& error) {
      result.rejected.push_back(Json(JsonObject{{"path", Json(config.string())},
                                                {"reason", Json("extra_model_paths_invalid")},
                                                {"detail", Json(error.what())}}));
    }
  }

  // Keyed by category and real path, so a folder found twice is kept once per category.
  // Configuration records are collected last and replace scanned ones, so such a folder names the
  // YAML file as its source. The map also puts the roots in order of category and then path.
  std::map<std::pair<std::string, std::string>, Json> merged;
  for (Json& record : collected) {
    const fs::path path(record.at("path").as_string());
    // Folders named in a configuration may not exist or may be files; these are passed over here.
    if (!plain_directory(path)) continue;
    const std::optional<fs::path> resolved = strictly_resolved(path);
    if (!resolved.has_value()) continue;
    record.as_object().insert_or_assign("path", Json(resolved->string()));
    // std::move is only a cast here, so the key is still built from the intact record; the move
    // itself happens inside insert_or_assign.
    merged.insert_or_assign({record.at("category").as_string(), resolved->string()},
                            std::move(record));
  }

  // Folders whose files belong to another store or to the service itself are never inventoried:
  // approving one would let a retirement delete what is not a ComfyUI model.
  std::vector<fs::path> guarded = {base::real_path(state_root)};
  for (const fs::path& path : protected_paths) guarded.push_back(base::real_path(path));
  guarded.push_back(lmstudio::default_models_root());
  for (const fs::path& path : ollama_inventory::ollama_source_roots()) guarded.push_back(path);
  const fs::path home = base::real_path(expanded("~"));
  // A folder configured under several categories is dropped from each of them but reported once.
  std::set<std::string> noticed;
  for (auto& [key, record] : merged) {
    const fs::path path(key.second);
    // A root is refused when it is one of the guarded folders or holds one. With /srv/state
    // guarded, both /srv/state and /srv are refused while /srv/models passes. The home folder is
    // matched exactly, so model folders below it remain usable.
    const bool unsafe = path == fs::path("/") || path == home ||
                        std::any_of(guarded.begin(), guarded.end(), [&](const fs::path& inner) {
                          return !inner.empty() && contains_path(path, inner);
                        });
    if (!unsafe) {
      result.roots.push_back(std::move(record));
    } else if (noticed.insert(key.second).second) {
      result.rejected.push_back(Json(JsonObject{
          {"path", Json(key.second)},
          {"reason", Json("category_root_unsafe")},
          {"detail", Json("ComfyUI category root holds the home folder, the service's state or "
                          "another model store")}}));
    }
  }
  return result;
}

Json comfyui_file_item(const fs::path& path, std::string_view category,
                       const fs::path& category_root, std::string_view root_source) {
  const std::string name = path.filename().string();
  // The suffix is kept as written for cutting the label and case-folded for every comparison.
  // "Detail.SAFETENSORS" has 18 characters, of which the written suffix takes 12, leaving
  // "Detail".
  const std::string written_suffix = diffusion_bundle::name_suffix(name);
  const std::string suffix = base::case_fold(written_suffix);
  const auto [identity, allocated] = physical_allocation(path);
  const bool supported = SAFE_WEIGHT_SUFFIXES.contains(suffix);
  const bool unsafe = UNSAFE_WEIGHT_SUFFIXES.contains(suffix);
  const bool exact = !DEPENDENT_CATEGORIES.contains(category);
  // The pickle check comes first, so an unsafe format names its own gate whatever the category.
  // The category matters only for supported formats.
  const char* gate = unsafe      ? "unsafe_pickle_capable_weight_format"
                     : supported ? (exact ? "runtime_load_cycle_not_installed"
                                          : "exact_base_relationship_required")
                                 : "unsupported_weight_format";
  const std::string text = path.string();
  const std::string key = source_key(category, text);
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  // The file can vanish between the walk and this point. This throws a system error, which
  // discovery does not turn into a rejection, so the inventory stops.
  if (!status.has_value()) base::throw_system_error(ENOENT, "model file vanished", path);
  // "recognized" is wider than "protectable": pickle-capable files are recognized so that they are
  // listed with their gate. "loadable" is false even for a supported file, unlike for a supported
  // bundle.
  return Json(JsonObject{
      {"id", Json(key)},
      {"source_key", Json(key)},
      {"runtime", Json("comfyui")},
      {"category", Json(category)},
      {"kind", Json("file")},
      {"path", Json(text)},
      {"category_root", Json(category_root.string())},
      {"root_source", Json(root_source)},
      {"runtime_name", Json(path.lexically_relative(category_root).generic_string())},
      {"label", Json(name.substr(0, name.size() - written_suffix.size()))},
      {"format", Json(suffix.empty() ? std::string("unknown") : suffix.substr(1))},
      {"logical_bytes", Json(static_cast<std::int64_t>(status->size))},
      {"physical_bytes", Json(allocated)},
      {"allocation_ids", Json(JsonArray{Json(identity)})},
      {"allocation_bytes", Json(JsonObject{{identity, Json(allocated)}})},
      {"recognized", Json(supported || unsafe)},
      {"protectable", Json(supported)},
      {"registerable", Json(supported)},
      {"loadable", Json(false)},
      {"dependency_exact", Json(exact)},
      {"dependencies", Json::array()},
      {"missing_gate", Json(gate)},
  });
}

Json comfyui_directory_item(const fs::path& path, const fs::path& category_root,
                            std::string_view root_source) {
  // Comes first because an invalid bundle makes it throw, and nothing else should be computed for
  // one. Discovery catches that error and lists the bundle as rejected.
  const Json inspection = diffusion_bundle::inspect_diffusers_bundle(path);
  const std::string pipeline = inspection.at("pipeline_class").as_string();
  const bool supported = DIFFUSERS_PIPELINES.contains(pipeline);
  const std::string text = path.string();
  const std::string key = source_key("diffusers", text);
  // Each allocation in walk order, the first record of an identity (a hard link's twin) kept;
  // only the list of ids is sorted.
  std::set<std::string> seen;
  std::int64_t physical = 0;
  JsonObject bytes;
  diffusion_bundle::walk_tree_streaming(
      path, [&](const WalkEntry& entry, const base::FileStatus& status) {
        if (status.is_regular()) {
          const auto [identity, allocated] = physical_allocation(entry.path);
          // An identity already seen is left out of both the sum and the map, so two names for one
          // 100-byte allocation add 100 and not 200.
          if (seen.insert(identity).second) {
            physical += allocated;
            bytes.insert_or_assign(identity, Json(allocated));
          }
        }
        return Walk::next;
      });
  JsonArray ids;
  // Iterating the set gives the ids in ascending order, while `bytes` above keeps the order of the
  // walk.
  for (const std::string& identity : seen) ids.push_back(Json(identity));
  JsonArray dependencies;
  for (const Json& component : inspection.at("components").as_array()) {
    dependencies.push_back(Json(JsonObject{{"role", component.at("role")},
                                           {"library", component.at("library")},
                                           {"class", component.at("class")}}));
  }
  const fs::path relative = path.lexically_relative(category_root);
  return Json(JsonObject{
      {"id", Json(key)},
      {"source_key", Json(key)},
      {"runtime", Json("comfyui")},
      {"category", Json("diffusers")},
      {"kind", Json("directory")},
      {"path", Json(text)},
      {"category_root", Json(category_root.string())},
      {"root_source", Json(root_source)},
      {"runtime_name", Json(relative.empty() ? std::string(".") : relative.generic_string())},
      {"label", Json(path.filename().string())},
      {"format", Json("diffusers")},
      {"pipeline_class", Json(pipeline)},
      {"logical_bytes", inspection.at("logical_bytes")},
      {"physical_bytes", Json(physical)},
      {"allocation_ids", Json(std::move(ids))},
      {"allocation_bytes", Json(std::move(bytes))},
      {"recognized", Json(true)},
      {"protectable", Json(supported)},
      {"registerable", Json(supported)},
      {"loadable", Json(supported)},
      {"dependency_exact", Json(true)},
      {"dependencies", Json(std::move(dependencies))},
      {"tree_sha256", inspection.at("tree_sha256")},
      {"structural_sha256", inspection.at("structural_sha256")},
      {"missing_gate", Json(supported ? "installed_cold_load_release_reacquire_gate"
                                      : "unsupported_diffusers_pipeline")},
  });
}

// Walks the roots first, then adds retired registrations, then fills in state and totals. The
// registry is read without being changed. Bad bundles and configuration files become entries in
// "rejected", but an incomplete retired registration throws and yields no inventory.
Json discover_comfyui(const fs::path& state_root,
                      const std::optional<std::vector<fs::path>>& comfyui_roots,
                      const std::optional<Json>& registry,
                      const std::vector<fs::path>& protected_paths) {
  CategoryRoots found = comfyui_category_roots(state_root, comfyui_roots, protected_paths);
  JsonArray rejected = std::move(found.rejected);
  // Static, so that the pointer below has a lasting target when there is no usable registry. A
  // missing or malformed registry then behaves like an empty one.
  static const Json no_registrations = Json::object();
  const Json* registrations = &no_registrations;
  if (registry.has_value() && registry->is_object()) {
    const Json* value = registry->find("registrations");
    if (value != nullptr && value->is_object()) registrations = value;
  }
  // Holds pointers into the caller's registry and copies nothing, so the registry must stay
  // unchanged during this call. If two registrations share a source key, the later one wins.
  std::map<std::string, const Json*> protected_by_source;
  for (const auto& member : registrations->as_object()) {
    const Json* key = member.value.is_object() ? member.value.find("source_key") : nullptr;
    if (key != nullptr && key->is_string()) protected_by_source[key->as_string()] = &member.value;
  }

  JsonArray items;
  // Keys of the items actually found on disk. They later keep a retired registration from being
  // listed a second time beside its file.
  std::set<std::string> observed;
  std::set<std::pair<std::string, std::string>> seen_paths;
  const auto limit_reached = [&](const std::string& root) {
    // The cap is shared by all roots, and each root that runs into it adds its own notice. Items
    // made from registrations are appended later and are not held to it.
    if (items.size() < MAX_DISCOVERED_ITEMS) return false;
    rejected.push_back(Json(JsonObject{
        {"path", Json(root)},
        {"reason", Json("discovery_item_limit_reached")},
        {"detail",
         Json("maximum " + std::to_string(MAX_DISCOVERED_ITEMS) + " recognized items")}}));
    return true;
  };
  const auto first_sight = [&](const std::string& category, const fs::path& path) {
    // Asking also records the path, so call this once per candidate. It catches overlapping roots:
    // a file reached through two roots of one category is listed once, but it is listed again
    // under another category.
    return seen_paths.emplace(category, base::real_path(path).string()).second;
  };
  for (const Json& root_record : found.roots) {
    const std::string& category = root_record.at("category").as_string();
    const fs::path root(root_record.at("path").as_string());
    const std::string& source = root_record.at("source").as_string();
    if (category == "diffusers") {
      std::vector<WalkEntry> bundles;
      std::set<fs::path> taken;
      diffusion_bundle::walk_tree_streaming(
          root, [&](const WalkEntry& entry, const base::FileStatus& status) {
            if (is_manager_entry(entry)) return Walk::skip;
            // A regular model_index.json marks its folder as a bundle. Only the folders are
            // collected here; they are inspected after the walk, once they have been sorted.
            if (entry.parts.back() == "model_index.json" && status.is_regular() &&
                taken.insert(entry.path.parent_path()).second) {
              // Dropping the file name leaves the bundle's own parts. For an index directly in the
              // root nothing is left, and the root itself is the bundle.
              std::vector<std::string> parts(entry.parts.begin(), entry.parts.end() - 1);
              bundles.push_back(WalkEntry{entry.path.parent_path(), std::move(parts)});
            }
            return Walk::next;
          });
      // The walk finds index files, whose order need not be that of their folders. Sorting by
      // parts fixes the item order and with it which bundles fit under the cap.
      std::stable_sort(bundles.begin(), bundles.end(), [](const WalkEntry& a, const WalkEntry& b) {
        return diffusion_bundle::path_parts_less(a.parts, b.parts);
      });
      for (const WalkEntry& bundle : bundles) {
        if (limit_reached(root.string())) break;
        // The bundle's path as the walk reached it: the root and the relative parts.
        fs::path path = root;
        for (const std::string& part : bundle.parts) path /= part;
        if (!first_sight(category, path)) continue;
        // Only the project's own error type becomes a rejection; a file system failure ends the
        // inventory. The key is noted as observed only once the item has been built.
        try {
          Json item = comfyui_directory_item(path, root, source);
          observed.insert(item.at("source_key").as_string());
          items.push_back(std::move(item));
        } catch (const VelloxError& error) {
          rejected.push_back(Json(JsonObject{{"path", Json(path.string())},
                                             {"category", Json("diffusers")},
                                             {"reason", Json("diffusers_bundle_invalid")},
                                             {"detail", Json(error.what())}}));
        }
      }
      continue;
    }
    diffusion_bundle::walk_tree_streaming(
        root, [&](const WalkEntry& entry, const base::FileStatus& status) {
          // Tested before anything is done with the entry, so a full list ends the walk of this
          // root at once.
          if (limit_reached(root.string())) return Walk::stop;
          if (is_manager_entry(entry)) return Walk::skip;
          // Links are not listed as files, so a model linked into a category folder does not
          // become an item of that folder.
          if (status.is_symlink() || !status.is_regular()) return Walk::next;
          if (!first_sight(category, entry.path)) return Walk::next;
          Json item = comfyui_file_item(entry.path, category, root, source);
          // Files with an unknown suffix are dropped without a notice and take no place under the
          // cap.
          if (!item.at("recognized").as_bool()) return Walk::next;
          observed.insert(item.at("source_key").as_string());
          items.push_back(std::move(item));
          return Walk::next;
        });
  }

  static const std::vector<std::string_view> required = {
      "format", "source_key",   "source",  "category_root", "manifest", "catalog_artifact_id",
      "label",  "runtime_name", "category"};
  for (const auto& member : registrations->as_object()) {
    const Json& record = member.value;
    // Only a verified registration whose source was given up may appear without a file. Any other
    // one shows up solely through an item that the walk found.
    if (!record.is_object() || !exactly(record.find("verified"), true) ||
        !exactly(record.find("source_retained"), false)) {
      continue;
    }
    const Json* key = record.find("source_key");
    // If something was found under this key, that item stands and nothing is added. The last pass
    // still gives it the registration's state.
    if (key != nullptr && key->is_string() && observed.contains(key->as_string())) continue;
    // Checks presence only; the types of the values that are used as such are checked further
    // down. Failing here keeps a protected model from silently dropping out of the list.
    for (std::string_view name : required) {
      if (record.find(name) == nullptr) {
        throw VelloxError("retired ComfyUI registration is incomplete");
      }
    }
    const Json& manifest = record.at("manifest");
    if (!manifest.is_object()) throw VelloxError("retired ComfyUI manifest is malformed");
    const Json* kind = manifest.find("kind");
    const Json* logical = manifest.find("logical_bytes");
    // `key` cannot be null here, because "source_key" is among the required names. The other two
    // come from the manifest and are tested for null before their type.
    if (!key->is_string() || kind == nullptr || !kind->is_string() || logical == nullptr ||
        !logical->is_integer() || !record.at("category").is_string()) {
      throw VelloxError("retired ComfyUI registration is incomplete");
    }
    const Json* root_source = record.find("root_source");
    const Json* dependencies = record.find("dependencies");
    const Json* exact = record.find("dependency_exact");
    // The source takes no room on disk, so the physical size is zero and there are no allocations,
    // while the logical size comes from the manifest. An absent root source becomes "registry",
    // and absent dependencies become an empty list.
    items.push_back(Json(JsonObject{
        {"id", *key},
        {"source_key", *key},
        {"runtime", Json("comfyui")},
        {"category", record.at("category")},
        {"kind", *kind},
        {"path", record.at("source")},
        {"category_root", record.at("category_root")},
        {"root_source", root_source != nullptr ? *root_source : Json("registry")},
        {"runtime_name", record.at("runtime_name")},
        {"label", record.at("label")},
        {"format", record.at("format")},
        {"pipeline_class", text_or_null(record, "pipeline_class")},
        {"logical_bytes", *logical},
        {"physical_bytes", Json(std::int64_t{0})},
        {"allocation_ids", Json::array()},
        {"allocation_bytes", Json::object()},
        {"recognized", Json(true)},
        {"protectable", Json(true)},
        {"registerable", Json(true)},
        {"loadable", Json(record.at("category").as_string_view() == "diffusers")},
        {"dependency_exact", Json(exact != nullptr && base::json_truthy(*exact))},
        {"dependencies",
         dependencies != nullptr && dependencies->is_array() ? *dependencies : Json::array()},
        {"missing_gate", Json()},
    }));
  }

  // Shared by all items, so that a hard link, or a file listed under two categories, counts once
  // in the physical total.
  std::map<std::string, std::int64_t> allocations;
  std::vector<std::string> allocation_order;
  const auto allocate = [&](const std::string& identity, std::int64_t bytes) {
    if (allocations.emplace(identity, bytes).second) allocation_order.push_back(identity);
  };
  std::int64_t protected_count = 0;
  std::int64_t protectable = 0;
  std::int64_t logical_total = 0;
  for (Json& item : items) {
    const Json& ids = item.at("allocation_ids");
    // A file item already carries its one allocation, so it is not measured again. A retired file
    // has no ids and goes to the next branch, where its missing path is no folder and adds
    // nothing.
    if (item.at("kind").as_string_view() == "file" && ids.size() == 1) {
      allocate(ids.as_array()[0].as_string(), *item.at("physical_bytes").to_int64());
    } else if (plain_directory(fs::path(item.at("path").as_string()))) {
      // A bundle has many allocations, so its tree is walked again and each one is entered by
      // identity.
      diffusion_bundle::walk_tree_streaming(
          item.at("path").as_string(), [&](const WalkEntry& entry, const base::FileStatus& status) {
            if (status.is_regular()) {
              const auto [identity, bytes] = physical_allocation(entry.path);
              allocate(identity, bytes);
            }
            return Walk::next;
          });
    }
    const auto registration = protected_by_source.find(item.at("source_key").as_string());
    const Json* record = registration == protected_by_source.end() ? nullptr : registration->second;
    const bool verified = record != nullptr && exactly(record->find("verified"), true);
    const bool retired = record != nullptr && exactly(record->find("source_retained"), false);
    // A registration that is not verified leaves the item "observed", even if it says that the
    // source is gone. A verified one is "compact-cold" or "protected-source-retained", depending
    // on whether the source was given up.
    const std::string state = verified && retired ? "compact-cold"
                              : verified          ? "protected-source-retained"
                                                  : "observed";
    JsonObject& fields = item.as_object();
    fields.insert_or_assign("state", Json(state));
    fields.insert_or_assign("registration_id", record ? text_or_null(*record, "id") : Json());
    fields.insert_or_assign("catalog_artifact_id",
                            record ? text_or_null(*record, "catalog_artifact_id") : Json());
    fields.insert_or_assign("catalog_name",
                            record ? text_or_null(*record, "catalog_name") : Json());
    // True for an item without a registration too, since only an explicit false in the record
    // marks a source as given up.
    fields.insert_or_assign("source_retained", Json(!retired));
    fields.insert_or_assign(
        "net_space_saved_bytes",
        Json(record ? integer_or_zero(record->find("net_space_saved_bytes")) : std::int64_t{0}));
    // Counts both protected states, whether or not the source is still on disk.
    if (state != "observed") ++protected_count;
    if (item.at("protectable").as_bool()) ++protectable;
    // Adds the full size of each item, shared or not. Two hard links to one file of 100 logical
    // bytes add 200 here, while their allocation enters the physical total once.
    logical_total += item.at("logical_bytes").to_int64().value_or(0);
  }
  std::int64_t physical_total = 0;
  for (const auto& [identity, bytes] : allocations) physical_total += bytes;
  // The counts are taken before the result is built, because the lists are moved into it and could
  // be empty by the time the totals are written.
  const std::int64_t root_count = static_cast<std::int64_t>(found.roots.size());
  const std::int64_t item_count = static_cast<std::int64_t>(items.size());
  const std::int64_t unique = static_cast<std::int64_t>(allocations.size());
  // "installed" means that at least one category root was accepted. Items from retired
  // registrations can therefore be listed while the runtime is reported as "unavailable".
  return Json(JsonObject{
      {"format", Json(INVENTORY_FORMAT)},
      {"version", Json(std::int64_t{1})},
      {"runtime", Json(JsonObject{{"kind", Json("comfyui")},
                                  {"name", Json("ComfyUI / Flux")},
                                  {"state", Json(root_count > 0 ? "installed" : "unavailable")},
                                  {"roots", Json(root_count)},
                                  {"on_demand", Json("managed-projection")}})},
      {"roots", Json(std::move(found.roots))},
      {"items", Json(std::move(items))},
      {"rejected", Json(std::move(rejected))},
      {"totals", Json(JsonObject{{"items", Json(item_count)},
                                 {"protectable", Json(protectable)},
                                 {"protected", Json(protected_count)},
                                 {"logical_bytes", Json(logical_total)},
                                 {"physical_bytes", Json(physical_total)},
                                 {"unique_allocations", Json(unique)}})},
  });
}

}  // namespace vellox::diffusion_runtime
