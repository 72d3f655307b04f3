/*
 * Provides the blank scan document and the summary that compares a stored scan with the
 * allocations the connected runtimes already account for. Each candidate is matched by its
 * allocation ids, stripped of its paths and flagged; those with no known allocation feed the
 * additional totals. The blank document doubles as the fallback when the stored scan cannot be
 * read.
 */
#include <set>

#include "vellox/archive/errors.hpp"
#include "vellox/console/local_models/internal.hpp"

namespace vellox::console::local_models::detail {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Carries the "candidates" and "totals" that full_scan_summary reads, so the fallback needs no
// separate path there.
Json empty_scan_document() {
  return JsonObject{{"format", Json("vellox-full-model-scan")},
                    {"version", Json(1)},
                    {"status", Json("never")},
                    {"completed_at", Json()},
                    {"roots", Json::array()},
                    {"totals", JsonObject{{"candidates", Json(0)},
                                          {"organizable", Json(0)},
                                          {"recognized_unsafe", Json(0)},
                                          {"physical_bytes", Json(0)},
                                          {"organizable_bytes", Json(0)}}},
                    {"candidates", Json::array()}};
}

Json full_scan_summary(const std::function<Json()>& read_scan,
                       const std::set<std::string>& known_allocations) {
  Json document;
  try {
    document = read_scan();
  } catch (const errors::VelloxError&) {
    document = empty_scan_document();
    document["status"] = "unavailable";
  }
  std::int64_t additional = 0, organizable = 0, physical = 0, organizable_bytes = 0;
  JsonArray candidates;
  for (const Json& candidate : document.at("candidates").as_array()) {
    // A set, so repeated ids cannot skew the comparison: a, a, b with only a known is 1 of 2, a
    // partial match.
    std::set<std::string> ids;
    if (const Json& listed = field(candidate, "allocation_ids"); listed.is_array()) {
      for (const Json& id : listed.as_array()) {
        if (id.is_string()) ids.insert(id.as_string());
      }
    }
    std::size_t known = 0;
    for (const std::string& id : ids) known += known_allocations.contains(id) ? 1 : 0;
    // A candidate without ids is neither already nor partially known and therefore counts as
    // additional.
    const bool already = !ids.empty() && known == ids.size();
    const bool partially = known > 0 && known < ids.size();
    const std::filesystem::path location(text_form(candidate.at("location")));
    std::string label = location.filename().string();
    // A trailing slash leaves the file name empty: "/data/models/" falls back to "models", while
    // "/" ends as "Local storage".
    if (label.empty()) label = location.parent_path().filename().string();
    if (label.empty() || label == "/") label = "Local storage";
    JsonObject entry;
    for (const auto& member : candidate.as_object()) {
      // Full paths and raw ids stay out of the summary; the label carries only the last path
      // component.
      if (member.key == "path" || member.key == "location" || member.key == "allocation_ids") {
        continue;
      }
      entry.insert_or_assign(member.key, member.value);
    }
    entry.insert_or_assign("location_label", label);
    entry.insert_or_assign("already_in_connected_runtime", already);
    entry.insert_or_assign("partially_in_connected_runtime", partially);
    candidates.push_back(std::move(entry));
    // Known and partly known candidates remain listed, but a partial match adds none of its bytes,
    // not even the unknown share.
    if (already || partially) continue;
    const std::int64_t bytes = int_value(candidate.at("physical_bytes"));
    ++additional;
    // An overflowing sum throws std::overflow_error, which leaves this function because the try
    // block covers only the read.
    physical = add_bytes(physical, bytes);
    if (candidate.at("organizable") == Json(true)) {
      ++organizable;
      organizable_bytes = add_bytes(organizable_bytes, bytes);
    }
  }
  // The scan's own totals are kept, with the additional figures placed beside them.
  JsonObject totals = document.at("totals").as_object();
  totals.insert_or_assign("additional_candidates", additional);
  totals.insert_or_assign("additional_organizable", organizable);
  totals.insert_or_assign("additional_physical_bytes", physical);
  totals.insert_or_assign("additional_organizable_bytes", organizable_bytes);
  JsonObject summary = document.as_object();
  summary.insert_or_assign("roots", Json::array());
  summary.insert_or_assign("totals", std::move(totals));
  summary.insert_or_assign("candidates", std::move(candidates));
  summary.insert_or_assign("running", false);
  return summary;
}

}  // namespace vellox::console::local_models::detail
