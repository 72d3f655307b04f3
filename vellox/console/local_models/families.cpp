/*
 * Turns runtime inventories into the family records the console lists. Diffusion items map one to
 * one onto families. LM Studio and Ollama candidates are first grouped by format and family id,
 * then each group is folded into one record with merged members, sizes and a display name. The
 * input documents are only read, but duplicate detection also looks at the file system. A last
 * filter picks out the diffusion items that are protectable and still merely observed.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/local_models/local_models.hpp"

namespace vellox::console::local_models {
namespace detail {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// The empty array is static so that the returned reference stays valid after the call. Only null
// counts as empty; any other value goes to as_array().
const JsonArray& list_or_empty(const Json& value) {
  static const JsonArray empty;
  return value.is_null() ? empty : value.as_array();
}

// The member key that already holds one of `member`'s files (by device and inode), if another
// member does; otherwise the member's files are recorded as held by `member_key`.
std::optional<std::string> held_by_other(
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string>& held, const Json& member,
    const std::string& member_key) {
  const Json& paths = field(member, "paths");
  if (!paths.is_array()) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> identities;
  for (const Json& path : paths.as_array()) {
    // Entries that are not text or cannot be looked up are passed over, so a member with no
    // reachable file is never taken for a duplicate. stat follows links, which is what gives a
    // link and its target the same identity.
    if (!path.is_string()) continue;
    struct stat status {};
    if (::stat(path.as_string().c_str(), &status) != 0) continue;
    const auto identity = std::make_pair(static_cast<std::uint64_t>(status.st_dev),
                                         static_cast<std::uint64_t>(status.st_ino));
    // Returning here records nothing for the rejected member: if A holds file 1 and B lists files
    // 2 and 1, B is refused and file 2 stays free for a later member. A match under the same key
    // is no conflict.
    if (auto it = held.find(identity); it != held.end() && it->second != member_key)
      return it->second;
    identities.push_back(identity);
  }
  for (const auto& identity : identities) held.emplace(identity, member_key);
  return std::nullopt;
}

}  // namespace

JsonArray diffusion_families(const Json& inventory) {
  JsonArray out;
  for (const Json& item : inventory.at("items").as_array()) {
    const std::string& state = item.at("state").as_string();
    const std::int64_t logical = int_value(item.at("logical_bytes"));
    JsonObject member{{"id", item.at("id")},
                      {"label", item.at("runtime_name")},
                      {"runtime", Json("comfyui")},
                      {"logical_bytes", Json(logical)}};
    JsonObject family;
    // The id depends on category and source key alone, so a changed label or size leaves it the
    // same.
    family.insert_or_assign("id",
                            stable_id({"runtime-family", "comfyui", text_form(item.at("category")),
                                       text_form(item.at("source_key"))}));
    family.insert_or_assign("name", safe_label(text_form(item.at("label")), "diffusion-model"));
    family.insert_or_assign("format", item.at("format"));
    family.insert_or_assign("category", item.at("category"));
    family.insert_or_assign("architecture", field(item, "pipeline_class"));
    // Two states pass through unchanged; anything else, such as "observed", is reported as
    // "external".
    family.insert_or_assign("state", state == "compact-cold" || state == "protected-source-retained"
                                         ? state
                                         : std::string("external"));
    family.insert_or_assign("members", JsonArray{Json(std::move(member))});
    family.insert_or_assign("runtimes", JsonArray{Json("comfyui")});
    family.insert_or_assign("original_bytes", logical);
    // No reduction is assumed for diffusion models: the archive estimate equals the original size,
    // hence the zero saving below.
    family.insert_or_assign("estimated_archive_bytes", logical);
    family.insert_or_assign("estimated_saving_bytes", 0);
    family.insert_or_assign("standalone", true);
    family.insert_or_assign("automatic_grouping", true);
    family.insert_or_assign("source_retained", item.at("source_retained"));
    family.insert_or_assign("protectable", item.at("protectable"));
    family.insert_or_assign("missing_gate", item.at("missing_gate"));
    family.insert_or_assign("dependencies", item.at("dependencies"));
    family.insert_or_assign("catalog_artifact_id", field(item, "catalog_artifact_id"));
    out.push_back(std::move(family));
  }
  return out;
}

JsonArray model_families(const Json& lmstudio, const Json& ollama) {
  // Points into the caller's documents, which must outlive the grouping; nothing is copied until
  // the records are built.
  struct Observation {
    std::string runtime;
    const Json* family;
  };
  // The ordered map also fixes the output order: by format, then by id text.
  std::map<std::pair<std::string, std::string>, std::vector<Observation>> groups;
  const auto collect = [&](const Json& document, const std::string& format,
                           const std::string& runtime) {
    if (!document.is_object()) return;
    for (const Json& family : list_or_empty(field(document, "families"))) {
      groups[{format, text_form(family.at("id"))}].push_back({runtime, &family});
    }
  };
  // The order of these calls matters. In a GGUF group LM Studio's observations come before
  // Ollama's, so LM Studio wins wherever the first usable value is taken below.
  collect(field(lmstudio, "family_candidates"), "gguf", "lmstudio");
  collect(field(lmstudio, "mlx_family_candidates"), "mlx", "lmstudio");
  collect(field(ollama, "family_candidates"), "gguf", "ollama");

  JsonArray out;
  for (const auto& [key, observations] : groups) {
    std::set<std::string> runtimes;
    std::vector<std::int64_t> estimates;
    std::vector<std::string> member_order;  // member keys in first-stored order
    std::map<std::string, JsonObject> members;
    // Starts afresh for each group, so a file shared by two different families counts in both.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> held;
    for (const Observation& observation : observations) {
      runtimes.insert(observation.runtime);
      const Json& estimate = field(*observation.family, "estimated_family_bytes");
      if (estimate.is_integer()) estimates.push_back(int_value(estimate));
      for (const Json& member : list_or_empty(field(*observation.family, "members"))) {
        const std::string label = text_form(member.at("label"));
        // The runtime prefix keeps equal labels from LM Studio and Ollama apart, as two members
        // whose sizes both count.
        const std::string member_key = observation.runtime + ":" + label;
        // An LM Studio file reached through a link and by its own name is one member, not two.
        if (observation.runtime == "lmstudio" && held_by_other(held, member, member_key)) continue;
        const Json* bytes = member.find("logical_bytes");
        if (bytes == nullptr) bytes = member.find("bytes");
        const std::int64_t count = bytes == nullptr ? 0 : int_value(*bytes);
        // A key seen again keeps its first position, but its record is replaced by the latest one,
        // so its bytes are not added twice.
        if (!members.contains(member_key)) member_order.push_back(member_key);
        members[member_key] = JsonObject{{"id", Json(stable_id({observation.runtime, label}))},
                                         {"label", Json(label)},
                                         {"runtime", Json(observation.runtime)},
                                         {"logical_bytes", Json(count)}};
      }
    }
    std::vector<JsonObject> entries;
    std::int64_t raw = 0;
    for (const std::string& member_key : member_order) {
      entries.push_back(members.at(member_key));
      raw += int_value(entries.back().find("logical_bytes") ? *entries.back().find("logical_bytes")
                                                            : Json(0));
    }
    // The smallest estimate reported for the group wins: 900 and 950 give 900. Without one, 98% of
    // the raw size is used, rounded to a whole byte, so 1000 gives 980.
    const std::int64_t archive =
        estimates.empty()
            ? static_cast<std::int64_t>(std::nearbyint(static_cast<double>(raw) * 0.98))
            : *std::min_element(estimates.begin(), estimates.end());
    Json architecture;
    for (const Observation& observation : observations) {
      const Json& value = field(*observation.family, "architecture");
      // The first text ends the search even when it is empty; the naming step below then skips an
      // empty one.
      if (value.is_string()) {
        architecture = value;
        break;
      }
    }
    // The name comes from the first truthy base identity, then the architecture, then a member
    // label. If none applies it stays empty and goes to safe_label with "model-family" as
    // fallback.
    std::string display;
    bool named = false;
    for (const Observation& observation : observations) {
      const Json& value = field(*observation.family, "base_identity");
      if (base::json_truthy(value)) {
        display = text_form(value);
        named = true;
        break;
      }
    }
    if (!named && architecture.is_string() && !architecture.as_string().empty()) {
      display = architecture.as_string();
      named = true;
    }
    // Must run before the sort, because it wants the member stored first: labels stored as "b",
    // "a" name the family "b" although the list then shows "a" first.
    if (!named && !entries.empty()) display = entries.front().find("label")->as_string();
    // Stability keeps members with equal labels in stored order, LM Studio's before Ollama's.
    std::stable_sort(entries.begin(), entries.end(), [](const JsonObject& a, const JsonObject& b) {
      return a.find("label")->as_string() < b.find("label")->as_string();
    });
    JsonArray sorted(entries.begin(), entries.end());
    // Taken now because `sorted` is moved into the record before the count is used.
    const std::size_t member_count = sorted.size();
    JsonObject family;
    family.insert_or_assign("id", stable_id({"runtime-family", key.first, key.second}));
    family.insert_or_assign("name", safe_label(display, "model-family"));
    family.insert_or_assign("format", key.first);
    family.insert_or_assign("architecture", std::move(architecture));
    family.insert_or_assign("state", "external");
    family.insert_or_assign("members", std::move(sorted));
    // Sorted and without repeats. A runtime is listed even if its observation added no member.
    family.insert_or_assign("runtimes", JsonArray(runtimes.begin(), runtimes.end()));
    family.insert_or_assign("original_bytes", raw);
    family.insert_or_assign("estimated_archive_bytes", archive);
    // An estimate can exceed the raw size, for instance 120 against 100; the saving is then 0, not
    // -20.
    family.insert_or_assign("estimated_saving_bytes", std::max<std::int64_t>(raw - archive, 0));
    family.insert_or_assign("standalone", member_count == 1);
    family.insert_or_assign("automatic_grouping", true);
    out.push_back(std::move(family));
  }
  return out;
}

}  // namespace detail

base::JsonArray observed_diffusion_items(const base::Json& inventory) {
  using base::Json;
  using base::JsonArray;
  using base::JsonObject;
  JsonArray out;
  for (const Json& item : inventory.at("items").as_array()) {
    // Both conditions must hold; an item in any other state is dropped even if it is protectable.
    if (item.at("protectable") != Json(true) || item.at("state") != Json("observed")) continue;
    JsonObject observed;
    for (const char* key : {"source_key", "path", "category", "category_root", "root_source",
                            "runtime_name", "logical_bytes"}) {
      observed.insert_or_assign(key, item.at(key));
    }
    out.push_back(std::move(observed));
  }
  return out;
}

}  // namespace vellox::console::local_models
