/*
 * Builds detail records for managed model families by extending a summary record with versions,
 * edges and a managed block. For each usable inventory entry, control runs from its summary to the
 * archive path, then to the cache copies of that archive, and finally to the targets where each
 * version can be used. The OpenCode discovery result is fetched once and passed down to every
 * family. Errors of the inventory, the archive naming and the cache are turned into empty results
 * at the point where they occur, so later steps simply find less to report. A lookup by id tries
 * runtime archives before network models.
 */
#include "vellox/console/app/family_details.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/network_families.hpp"
#include "vellox/console/app/runtime_families.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Returns a shared null for a missing key and for a value that is not an object, so lookups can be
// chained without checks. The result is a reference into `value` or to that null, so `value` must
// outlive it.
const Json& member_of(const Json& value, std::string_view key) {
  static const Json none;
  const Json* found = value.is_object() ? value.find(key) : nullptr;
  return found != nullptr ? *found : none;
}

// Only the boolean true passes; 1, "true" and null do not.
bool is_true(const Json& value) { return value.is_bool() && value.as_bool(); }

bool is_nonempty_text(const Json& value) {
  return value.is_string() && !value.as_string_view().empty();
}

// The first of `keys` that the member has, as an integer of at least `floor`; `fallback` when it
// has none of them.
std::int64_t first_count(const Json& member, std::initializer_list<std::string_view> keys,
                         std::int64_t fallback, std::int64_t floor) {
  // Presence decides, not usefulness: a first key holding null is still the one converted, and
  // integer_value throws for it instead of moving on to the next key. With a floor of 0, a stored
  // -4 becomes 0.
  for (const std::string_view key : keys) {
    if (const Json* value = member.find(key)) {
      return std::max(integer_value(*value), floor);
    }
  }
  return std::max(fallback, floor);
}

// A path made absolute and resolved as far as it exists, so that two spellings of one file meet.
fs::path resolved(const fs::path& path) {
  // An empty path stands for the current folder. When resolving fails, the path is still
  // normalized as text, so the caller always has something to compare.
  std::error_code error;
  fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, error);
  if (error) return path.lexically_normal();
  fs::path canonical = base::real_path(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

// Turns a refused name into nullopt, which leaves the family listed but without cache entries.
// Other exception types pass through. Format and codec must already be texts;
// runtime_archive_family_details checks that before it gets here.
std::optional<fs::path> archive_path_of(const std::string& name, const fs::path& family_root,
                                        const Json& format, const Json& codec) {
  try {
    return model_family_service::managed_model_family_path(name, family_root, format.as_string(),
                                                           codec.as_string());
  } catch (const errors::VelloxError&) {
    return std::nullopt;
  }
}

// A missing cache root, a missing archive path and a cache error all end in an empty list, so the
// callers treat them alike as "no copies".
JsonArray cache_entries_of(const std::optional<fs::path>& cache_root,
                           const std::optional<fs::path>& archive) {
  if (!cache_root || !archive) return {};
  try {
    return lmstudio_service::materialization_cache(*cache_root)
        .verified_entries_for_archive(*archive);
  } catch (const errors::VelloxError&) {
    return {};
  }
}

// Targets build on one another: a cached copy gives the materialization, a verified registration
// of that copy adds LM Studio, and each enabled provider listing the same model adds OpenCode. A
// copy registered as "m" with two such providers yields 1 + 1 + 2 = 4 targets.
JsonArray targets_of(const Json* entry, const Json& discovery) {
  JsonArray targets;
  if (entry == nullptr) return targets;
  targets.push_back(JsonObject{{"kind", Json("materialization")}, {"state", Json("ready")}});
  const Json& lmstudio = member_of(*entry, "lmstudio");
  const Json& model_key = member_of(lmstudio, "model_key");
  // Without a verified, ready registration there is no model key to look for among the providers,
  // so the list ends with the materialization.
  if (!lmstudio.is_object() || !model_key.is_string() ||
      !is_true(member_of(lmstudio, "mapping_verified")) ||
      member_of(lmstudio, "state") != Json("ready")) {
    return targets;
  }
  targets.push_back(
      JsonObject{{"kind", Json("lmstudio")}, {"state", Json("ready")}, {"model_id", model_key}});
  const Json& providers = member_of(discovery, "providers");
  if (!providers.is_array()) return targets;
  for (const Json& provider : providers.as_array()) {
    if (!is_true(member_of(provider, "enabled"))) continue;
    const Json& models = member_of(provider, "models");
    if (!models.is_array()) continue;
    const JsonArray& listed = models.as_array();
    if (std::find(listed.begin(), listed.end(), model_key) == listed.end()) continue;
    // The id is read only after the provider has passed every test above, so a disabled provider
    // or one that lacks the model may be without it.
    targets.push_back(JsonObject{{"kind", Json("opencode")},
                                 {"state", Json("ready")},
                                 {"provider_id", provider.at("id")},
                                 {"model_id", model_key}});
  }
  return targets;
}

// Expects an entry whose name, format and codec are texts and whose members are an array, as its
// caller has checked. The summary is taken by value, extended and returned.
Json runtime_detail(const Json& entry, Json summary, const fs::path& family_root,
                    const std::optional<fs::path>& cache_root, const Json& discovery) {
  // Copied, because the summary gains new keys below and a reference into it might not survive
  // that.
  const std::string family_id = summary.at("id").as_string();
  const std::string& name = entry.at("name").as_string();
  const Json& format = entry.at("format");
  const Json& codec = entry.at("codec");
  const Json parent_label = member_of(entry, "parent");
  const std::optional<fs::path> archive = archive_path_of(name, family_root, format, codec);
  const JsonArray cache_entries = cache_entries_of(cache_root, archive);
  // Resolved once before the loop, since every cache candidate is compared with the same archive.
  // It is empty exactly when no archive path was obtained.
  const std::optional<fs::path> archive_resolved =
      archive ? std::optional<fs::path>(resolved(*archive)) : std::nullopt;
  const bool actions = format == Json("mlx") || format == Json("gguf");

  JsonArray versions;
  std::optional<std::string> parent_version;
  for (const Json& member : entry.at("members").as_array()) {
    // The label is the version's name and part of its id, so a member without one cannot be
    // represented and is passed over.
    if (!member.is_object() || !is_nonempty_text(member_of(member, "label"))) continue;
    const Json& label = member.at("label");
    // The id covers the kind, family and label but no sizes, so it stays the same when a version's
    // counts change. Two members with the same label in one family share an id.
    const std::string version_id = format::sha256_bytes(
        format::canonical_json(Json(JsonObject{{"kind", Json("runtime_archive_version")},
                                               {"family_id", Json(family_id)},
                                               {"label", label}})));
    // The size falls back to 0 but the file count to 1, which is also its lower limit: a member
    // that states 0 files is reported with 1.
    const std::int64_t logical = first_count(member, {"size", "logical_bytes"}, 0, 0);
    const std::int64_t files = first_count(member, {"files", "gguf_files"}, 1, 1);
    const std::int64_t tensors = first_count(member, {"tensors"}, 0, 0);
    const Json* cache_entry = nullptr;
    for (const Json& candidate : cache_entries) {
      // The label is compared first, so paths are resolved on disk only for candidates that could
      // match.
      if (member_of(candidate, "label") != label || !archive_resolved) continue;
      const Json& recorded = member_of(candidate, "archive");
      const std::string text = recorded.is_string() ? recorded.as_string()
                               : recorded.is_null() ? std::string()
                                                    : base::write_json(recorded);
      // Both sides go through resolved(), so a recorded path that reaches the archive through a
      // link still matches. The first match wins, and the pointer stays valid because
      // cache_entries is not changed afterwards.
      if (resolved(fs::path(text)) == *archive_resolved) {
        cache_entry = &candidate;
        break;
      }
    }
    const bool is_parent = label == parent_label;
    // If several members carry the parent label, the first one sets the parent id; they would
    // share that id anyway.
    if (is_parent && !parent_version) parent_version = version_id;
    versions.push_back(JsonObject{
        {"id", Json(version_id)},
        {"family_id", Json(family_id)},
        {"name", label},
        {"kind", Json("checkpoint")},
        {"profile", codec},
        {"logical_bytes", Json(logical)},
        {"physical_bytes", Json(0)},
        {"incremental_bytes", Json(0)},
        {"file_count", Json(files)},
        {"tensor_count", Json(tensors)},
        {"base_artifact_id", Json()},
        {"declared_base", Json()},
        {"managed", Json(JsonObject{{"kind", Json("runtime_archive_version")},
                                    {"archive", Json(name)},
                                    {"format", format},
                                    {"codec", codec},
                                    {"label", label},
                                    {"parent", Json(is_parent)},
                                    {"actions_supported", Json(actions)},
                                    {"targets", Json(targets_of(cache_entry, discovery))}})},
    });
  }
  // With no parent label, or one that matches no member, the first version takes the role of the
  // edges' source. Its own "parent" flag stays false.
  if (!parent_version && !versions.empty()) {
    parent_version = versions.front().at("id").as_string();
  }
  JsonArray edges;
  if (parent_version) {
    for (const Json& version : versions) {
      // Comparing ids rather than positions also prevents an edge from the parent to a duplicate
      // of itself. Labels a, b and c with parent b give the edges b to a and b to c.
      if (version.at("id") == Json(*parent_version)) continue;
      edges.push_back(JsonObject{{"source", Json(*parent_version)},
                                 {"target", version.at("id")},
                                 {"relation", Json("version")}});
    }
  }
  // The versions are moved away only now, because the edges above were built by reading their ids.
  summary["artifacts"] = Json(std::move(versions));
  summary["edges"] = Json(std::move(edges));
  summary["location"] = Json();
  summary["managed"] = Json(JsonObject{
      {"kind", Json("runtime_archive")},
      {"archive", Json(name)},
      {"format", format},
      {"codec", codec},
      {"parent", parent_label},
      {"version_delete_scope", Json("one_version_or_last_family_archive")},
      {"full_byte_verification_on_version_delete", Json(false)},
  });
  return summary;
}

}  // namespace

std::vector<Json> runtime_archive_family_details(const fs::path& family_root,
                                                 RuntimeFamilyDetailOptions options) {
  Json inventory;
  try {
    inventory = lmstudio_service::protected_family_inventory(family_root);
  } catch (const errors::VelloxError&) {
    return {};
  }
  // Asked after the inventory has been read, so a refused folder costs no discovery.
  const Json discovery = opencode_integration::discover_opencode();
  std::vector<Json> details;
  for (const Json& entry : inventory.at("families").as_array()) {
    const Json& members = member_of(entry, "members");
    // Protects runtime_detail, which reads these fields as texts without checking again. An entry
    // that fails is skipped and the others are still reported.
    if (!members.is_array() || members.size() == 0 || !member_of(entry, "name").is_string() ||
        !member_of(entry, "format").is_string() || !member_of(entry, "codec").is_string()) {
      continue;
    }
    // Summarizing one entry at a time keeps each summary paired with its entry, even if some
    // entries yield none.
    std::vector<Json> summaries = runtime_archive_family_summaries({entry});
    if (summaries.empty()) continue;
    // The family id is known only from the summary, so the filter sits here, before the archive
    // and cache lookups that an unwanted family would otherwise cost.
    if (options.requested_family_id &&
        summaries.front().at("id") != Json(*options.requested_family_id)) {
      continue;
    }
    details.push_back(runtime_detail(entry, std::move(summaries.front()), family_root,
                                     options.cache_root, discovery));
  }
  return details;
}

std::optional<Json> managed_family_detail(const fs::path& family_root, const fs::path& cache_root,
                                          const fs::path& model_root,
                                          const std::string& family_id) {
  std::vector<Json> runtime = runtime_archive_family_details(
      family_root, {.cache_root = cache_root, .requested_family_id = family_id});
  if (!runtime.empty()) return std::move(runtime.front());
  // Reached only when no runtime archive has the id. The details of the network models are all
  // built first and then searched, so an error in building them surfaces even if another model was
  // wanted.
  for (Json& detail : network_model_family_details(model_root)) {
    if (member_of(detail, "id") == Json(family_id)) return std::move(detail);
  }
  return std::nullopt;
}

}  // namespace vellox::console::app
