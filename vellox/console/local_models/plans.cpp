/*
 * Turns the inventory's family candidates into plans that say which models to archive together,
 * under which name, parent and codec. Both builders, for Ollama and for LM Studio, drop a family
 * with an unusable member as a whole, then derive its name, id and byte totals. Reconciliation
 * runs on finished LM Studio plans and finds the existing archive by plan name, so the names must
 * reach it unchanged. The final lookup ties a visible group of members to the one plan that covers
 * it.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/text.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/local_models/local_models.hpp"
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::local_models {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using detail::field;
using detail::int_value;
using detail::text_form;

// Lets loops run over a field that is null. The empty array is static because a reference to it is
// returned and must outlive the call.
const JsonArray& list_or_empty(const Json& value) {
  static const JsonArray empty;
  return value.is_null() ? empty : value.as_array();
}

// Keeps a suffixed name within 96 characters: at most 83 from the base, the dash, and at most 12
// from the identity.
std::string suffixed(const std::string& base, const std::string& identity) {
  return detail::first_code_points(base, 83) + "-" + identity.substr(0, 12);
}

// The on-disk file a member path names (links followed), when it can be examined.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
  // A path whose home prefix cannot be expanded is examined as written.
  const std::filesystem::path expanded =
      base::expand_user(std::filesystem::path(path)).value_or(std::filesystem::path(path));
  struct stat status {};
  // stat follows links, so a link and its target yield the same device and inode pair. A failure
  // gives no identity, and the caller then cannot compare that file with others.
  if (::stat(expanded.c_str(), &status) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino));
}

}  // namespace

// A family is planned whole or not at all. Members are matched to the eligible models by label,
// and the plan lists the models by their names.
JsonArray ollama_reclaim_families(const Json& inventory) {
  const Json& candidates = field(inventory, "family_candidates");
  if (!candidates.is_object()) return {};
  // The pointers refer into the inventory, which must stay unchanged while the plans are built. If
  // two eligible models share a label, the later one replaces the earlier.
  std::map<std::string, const Json*> eligible;
  for (const Json& model : list_or_empty(field(inventory, "models"))) {
    if (field(model, "eligible") == Json(true) && field(model, "label").is_string() &&
        field(model, "name").is_string()) {
      eligible[model.at("label").as_string()] = &model;
    }
  }
  std::set<std::string> used_names;
  JsonArray plans;
  for (const Json& family : list_or_empty(field(candidates, "families"))) {
    const JsonArray& members = list_or_empty(field(family, "members"));
    std::vector<std::string> kept;
    for (const Json& member : members) {
      const Json* label = member.find("label");
      if (label != nullptr && eligible.contains(text_form(*label)))
        kept.push_back(text_form(*label));
    }
    // With three members of which two are eligible, kept holds 2 entries against 3 and the family
    // is skipped.
    if (kept.empty() || kept.size() != members.size()) continue;
    const Json& recommended = field(family, "recommended_parent");
    const std::string parent = base::json_truthy(recommended) ? text_form(recommended) : kept[0];
    // The plan looks the parent up with at() further down, which would throw for a parent that is
    // not eligible.
    if (!eligible.contains(parent)) continue;
    std::string base_source = kept[0];
    // The first of these fields with a usable value names the family; without one, the first
    // member's label does.
    for (const char* key : {"base_identity", "architecture", "id"}) {
      if (base::json_truthy(field(family, key))) {
        base_source = text_form(field(family, key));
        break;
      }
    }
    const std::string base_name = detail::safe_label(base_source, "ollama-family");
    const std::string identity = detail::stable_id(
        {"ollama-reclaim-family",
         base::json_truthy(field(family, "id")) ? text_form(field(family, "id")) : base_name});
    // The first family with a given base name keeps it plain; a later one gets a piece of its own
    // identity appended. Names therefore depend on the order of the families.
    const std::string name =
        used_names.contains(base_name) ? suffixed(base_name, identity) : base_name;
    used_names.insert(name);
    JsonArray entries;
    JsonArray models;
    std::int64_t member_bytes = 0;
    for (const std::string& label : kept) {
      const Json& model = *eligible.at(label);
      const Json& bytes = field(field(model, "source"), "bytes");
      // A missing or zero size counts as 0, so the member still appears in the plan but adds
      // nothing to the sum.
      const std::int64_t count = base::json_truthy(bytes) ? int_value(bytes) : 0;
      member_bytes = detail::add_bytes(member_bytes, count);
      models.push_back(text_form(model.at("name")));
      entries.push_back(JsonObject{{"source_name", Json(text_form(model.at("name")))},
                                   {"label", Json(label)},
                                   {"bytes", Json(count)}});
    }
    // Each Ollama model counts as a single file, hence one entry of 1 per member, and no
    // predictors are passed.
    const auto [codec, fallback] = model_family_service::preferred_model_family_codec(
        "gguf", std::vector<std::size_t>(kept.size(), 1), 0);
    const Json& estimate = field(family, "estimated_family_bytes");
    JsonObject plan;
    plan.insert_or_assign("id", identity);
    plan.insert_or_assign("name", name);
    plan.insert_or_assign("parent_model", text_form(eligible.at(parent)->at("name")));
    plan.insert_or_assign("models", std::move(models));
    plan.insert_or_assign("members", std::move(entries));
    plan.insert_or_assign("codec", codec);
    plan.insert_or_assign("allow_codec_fallback", fallback);
    // Without an estimate for the family, the summed member sizes stand in for it.
    plan.insert_or_assign("estimated_archive_bytes",
                          base::json_truthy(estimate) ? int_value(estimate) : member_bytes);
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Handles both formats in one loop, GGUF first. The used names span both, so an MLX family whose
// base name a GGUF family already took gets the suffix.
JsonArray lmstudio_protection_plans(const Json& inventory) {
  std::set<std::string> used_names;
  JsonArray plans;
  for (const auto& [format, key] : std::vector<std::pair<std::string, std::string>>{
           {"gguf", "family_candidates"}, {"mlx", "mlx_family_candidates"}}) {
    const Json& document = field(inventory, key);
    if (!document.is_object()) continue;
    for (const Json& family : list_or_empty(field(document, "families"))) {
      const Json& members = family.at("members");
      if (!members.is_array() || members.as_array().empty()) continue;
      JsonArray plan_members;
      std::map<std::string, std::string> label_map;
      std::set<std::string> used_labels;
      // Every file the plan holds, by device and inode: a file reached both through a link and
      // by its own name is archived and retired once, so a member whose files another member
      // already holds is left out (its original label then names that member).
      std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> held;
      bool valid = true;
      std::size_t index = 0;
      for (const Json& member : members.as_array()) {
        ++index;
        if (!member.is_object()) {
          valid = false;
          break;
        }
        const Json& label_value = field(member, "label");
        const std::string original = base::json_truthy(label_value) ? text_form(label_value) : "";
        const Json& paths = field(member, "paths");
        bool paths_ok = paths.is_array() && !paths.as_array().empty();
        if (paths_ok) {
          for (const Json& path : paths.as_array()) {
            // One empty or non-string path is enough to invalidate the member, and with it the
            // whole family.
            if (!path.is_string() || path.as_string().empty()) paths_ok = false;
          }
        }
        if (original.empty() || !paths_ok) {
          valid = false;
          break;
        }
        std::optional<std::string> holder;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> identities;
        for (const Json& path : paths.as_array()) {
          if (auto identity = file_identity(path.as_string())) {
            if (auto it = held.find(*identity); it != held.end() && !holder) holder = it->second;
            identities.push_back(*identity);
          }
        }
        if (holder) {
          // Example: "a" and "b" name the same file. The plan holds only "a", and both labels map
          // to it, so a recommended parent "b" still resolves to "a".
          label_map[original] = *holder;
          continue;
        }
        // The index counts from 1 and includes members left out as duplicates, so the third entry
        // falls back to "model-3" even if the second was dropped.
        std::string label = detail::safe_label(original, "model-" + std::to_string(index));
        // Two different labels can become equal once cleaned. The suffix comes from the original
        // label, which still tells them apart.
        if (used_labels.contains(label)) label = suffixed(label, detail::stable_id({original}));
        used_labels.insert(label);
        label_map[original] = label;
        // Recorded only after all paths of the member were checked; otherwise a member listing one
        // file twice would count as its own duplicate.
        for (const auto& identity : identities) held.emplace(identity, label);
        // The logical size takes precedence over the plain byte count; with neither, the member
        // counts as 0.
        const Json* bytes = member.find("logical_bytes");
        if (bytes == nullptr) bytes = member.find("bytes");
        plan_members.push_back(
            JsonObject{{"label", Json(label)},
                       {"paths", paths},
                       {"bytes", Json(bytes == nullptr ? 0 : int_value(*bytes))}});
      }
      const Json& recommended = field(family, "recommended_parent");
      const std::string parent = base::json_truthy(recommended) ? text_form(recommended) : "";
      // A recommended parent is required here, with no fallback to the first member. A missing one
      // becomes the empty string, which is never a key because empty labels already invalidate the
      // family.
      if (!valid || !label_map.contains(parent)) continue;
      const Json& id = field(family, "id");
      // The format is part of the identity, so a GGUF and an MLX family with the same id are still
      // told apart.
      const std::string identity = detail::stable_id(
          {"lmstudio-protect-family", format, base::json_truthy(id) ? text_form(id) : parent});
      std::string base_source = parent;
      for (const char* name_key : {"base_identity", "architecture", "id"}) {
        if (base::json_truthy(field(family, name_key))) {
          base_source = text_form(field(family, name_key));
          break;
        }
      }
      const std::string base_name =
          detail::safe_label("lmstudio-" + base_source, "lmstudio-family");
      const std::string name =
          used_names.contains(base_name) ? suffixed(base_name, identity) : base_name;
      used_names.insert(name);
      std::vector<std::size_t> counts;
      std::int64_t member_bytes = 0;
      for (const Json& member : plan_members) {
        // The codec choice receives the number of paths per member: members with 1 and 3 files
        // give the counts 1 and 3. Duplicates left out above are not counted.
        counts.push_back(member.at("paths").size());
        member_bytes = detail::add_bytes(member_bytes, int_value(member.at("bytes")));
      }
      const Json& predictors = field(family, "predictor_members");
      const auto [codec, fallback] = model_family_service::preferred_model_family_codec(
          format, counts, base::json_truthy(predictors) ? int_value(predictors) : 0);
      const Json& estimate = field(family, "estimated_family_bytes");
      JsonObject plan;
      plan.insert_or_assign("id", identity);
      plan.insert_or_assign("name", name);
      plan.insert_or_assign("format", format);
      plan.insert_or_assign("codec", codec);
      plan.insert_or_assign("allow_codec_fallback", fallback);
      // The parent must be translated, because the plan's members carry cleaned labels and the
      // recommendation uses the original one.
      plan.insert_or_assign("parent", label_map.at(parent));
      plan.insert_or_assign("members", std::move(plan_members));
      plan.insert_or_assign("estimated_archive_bytes",
                            base::json_truthy(estimate) ? int_value(estimate) : member_bytes);
      plans.push_back(std::move(plan));
    }
  }
  return plans;
}

// Returns one plan for each plan given, in the same order. Whenever a condition for rebuilding is
// not met, the original plan is passed on as it is.
JsonArray reconcile_protection_plans(const JsonArray& plans, const JsonArray& protected_families,
                                     const lmstudio_service::LMStudioRoots& roots) {
  std::map<std::string, const Json*> by_name;
  for (const Json& record : protected_families) {
    if (field(record, "format") == Json("mlx") && field(record, "name").is_string()) {
      by_name[record.at("name").as_string()] = &record;
    }
  }
  JsonArray out;
  for (const Json& plan : plans) {
    const auto found = by_name.find(text_form(field(plan, "name")));
    if (found == by_name.end() || field(plan, "format") != Json("mlx")) {
      out.push_back(plan);
      continue;
    }
    const Json& record = *found->second;
    const Json& record_members = field(record, "members");
    if (!record_members.is_array() || record_members.as_array().empty()) {
      out.push_back(plan);
      continue;
    }
    std::map<std::string, const Json*> live;
    for (const Json& member : list_or_empty(field(plan, "members"))) {
      if (member.is_object() && field(member, "label").is_string()) {
        live[member.at("label").as_string()] = &member;
      }
    }
    std::set<std::string> protected_labels;
    for (const Json& member : record_members.as_array()) {
      if (member.is_object() && field(member, "label").is_string()) {
        protected_labels.insert(member.at("label").as_string());
      }
    }
    // All live members must already be in the archive. For an archive of a, b and c, live a and c
    // qualify; live a and d do not, since d was never archived there, and the plan stays as it
    // was.
    const bool covered =
        !live.empty() && std::all_of(live.begin(), live.end(), [&](const auto& entry) {
          return protected_labels.contains(entry.first);
        });
    if (!covered) {
      out.push_back(plan);
      continue;
    }
    // The path is built from the record's own name and codec, so the hints looked up next belong
    // to this very archive.
    const std::filesystem::path archive = lmstudio_service::managed_archive_path(
        text_form(record.at("name")), roots.families, "mlx", text_form(field(record, "codec")));
    const Json hints =
        mlx_retirement::completed_mlx_retirement_hints(roots.receipts, archive, {roots.models});
    JsonArray rebuilt;
    for (const Json& member : record_members.as_array()) {
      const Json& label_value = member.at("label");
      const std::string label = base::json_truthy(label_value) ? text_form(label_value) : "";
      // The rebuilt list follows the archive's member order. A live member keeps its planned
      // paths; one no longer live is described by the source path its retirement hint recorded.
      if (auto it = live.find(label); it != live.end()) {
        rebuilt.push_back(*it->second);
      } else if (const Json* hint = hints.find(label); hint != nullptr) {
        const Json& own = field(member, "logical_bytes");
        rebuilt.push_back(JsonObject{
            {"label", Json(label)},
            {"paths", JsonArray{hint->at("source")}},
            {"bytes", Json(base::json_truthy(own) ? int_value(own)
                                                  : int_value(hint->at("logical_bytes")))}});
      } else {
        // Rebuilding is all or nothing: one member that is neither live nor hinted empties the
        // list, and the emptiness check after the loop then keeps the original plan.
        rebuilt.clear();
        break;
      }
    }
    if (rebuilt.empty()) {
      out.push_back(plan);
      continue;
    }
    // The id, name and format carry over from the plan. Everything that describes the contents
    // comes from the archive, and codec fallback is off because the codec is already settled.
    Json copy = plan;
    copy["codec"] = record.at("codec");
    copy["allow_codec_fallback"] = false;
    copy["parent"] = record.at("parent");
    copy["members"] = std::move(rebuilt);
    copy["estimated_archive_bytes"] = int_value(record.at("archive_bytes"));
    out.push_back(std::move(copy));
  }
  return out;
}

namespace detail {

// Returns a pointer into the given plans, valid only as long as that array is, or null when no
// plan or more than one fits.
const Json* matching_protection_plan(std::string_view model_format, const JsonArray& members,
                                     const JsonArray& plans) {
  const std::vector<std::string> visible_key = member_label_key(model_format, members);
  // Labels start at the key's second element, so a shorter key has nothing to compare; without
  // this check, the subset test would hold for every plan of the format.
  if (visible_key.size() < 2) return nullptr;
  const std::string folded_format = base::case_fold(model_format);
  const Json* match = nullptr;
  for (const Json& plan : plans) {
    const Json& format = field(plan, "format");
    if (base::case_fold(base::json_truthy(format) ? text_form(format) : "") != folded_format)
      continue;
    const std::vector<std::string> plan_key =
        member_label_key(model_format, list_or_empty(field(plan, "members")));
    const std::set<std::string> plan_labels(plan_key.begin() + 1, plan_key.end());
    // The visible members need only be a subset: visible a and b match a plan of a, b and c, but
    // not one of a and c.
    if (!std::all_of(visible_key.begin() + 1, visible_key.end(),
                     [&](const std::string& label) { return plan_labels.contains(label); })) {
      continue;
    }
    // The loop must run through all plans, since a later second match cancels the first instead of
    // losing to it.
    if (match != nullptr) return nullptr;  // ambiguous
    match = &plan;
  }
  return match;
}

}  // namespace detail
}  // namespace vellox::console::local_models
