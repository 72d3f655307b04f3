// How each creative model fits one machine: its fit level, the planning range scaled to the
// machine's accelerator, radar scores with a memory-headroom axis, and one recommendation per
// profile.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "vellox/console/creative_model_discovery/creative_model_discovery.hpp"

namespace vellox::console::creative_model_discovery {

using base::Json;
using base::JsonArray;
using base::JsonObject;

namespace {

// An entry read as an integer: integers as they are, reals cut toward zero.
std::int64_t integer_of(const Json& value) {
  if (value.is_integer()) {
    // An integer that does not fit in 64 bits throws instead of wrapping to a wrong size.
    if (const std::optional<std::int64_t> exact = value.to_int64()) return *exact;
    throw std::invalid_argument("hardware figure is out of range");
  }
  if (value.is_float()) {
    const double truncated = std::trunc(value.as_float());
    // Converting a double outside the int64 range is undefined, so the limit sits just under 2^63
    // (about 9.22e18). NaN and infinity are caught by isfinite.
    if (!std::isfinite(truncated) || truncated < -9.2e18 || truncated > 9.2e18) {
      throw std::invalid_argument("hardware figure is out of range");
    }
    return static_cast<std::int64_t>(truncated);
  }
  // A boolean counts as 1 or 0; text, null and containers go on to the throw.
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  throw std::invalid_argument("hardware figure is not a number");
}

// The nearest integer, ties to even.
std::int64_t nearest(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

// "%g" drops trailing zeros: 24.0 gives "24" and 38.2 gives "38.2".
std::string short_number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The cast to unsigned char matters: tolower is undefined for negative char values, which bytes of
// non-ASCII text can be.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Json performance_metric(const CreativeModel& row, const Json& hardware) {
  std::string label;
  std::string value;
  if (row.metric_kind == MetricKind::hardware_tier) {
    label = "Hardware tier";
    // A value stored in the row wins over the one derived from this machine's budget.
    value = row.metric_value.empty() ? hardware_tier_label(hardware) : row.metric_value;
  } else if (row.metric_kind == MetricKind::duration) {
    label = "Output length";
    value = row.metric_value;
  } else {
    if (!row.metric_range) throw std::logic_error("speed metric without a planning range");
    const auto [low_scale, high_scale] = speed_scale(hardware);
    const auto [r0, r1] = *row.metric_range;
    if (row.metric_kind == MetricKind::realtime) {
      // Multiples of realtime grow with speed, so the range is multiplied. A row of 3 to 6 on
      // scales 0.32 and 0.55 gives 0.96 and 3.3, shown as "~1.0–3.3× realtime".
      const double low = std::max(0.1, r0 * low_scale);
      const double high = std::max(low, r1 * high_scale);
      label = "Estimated generation";
      value = "~" + one_decimal(low) + "–" + one_decimal(high) + "× realtime";
    } else {
      // Seconds shrink with speed, so the range is divided and the scales cross over: the best
      // time uses the high scale and the worst the low one. For 5 to 11 seconds on scales 0.55 and
      // 1.4, 5 / 1.4 rounds to 4 and 11 / 0.55 to 20, giving "~4–20 s / image". The floor of 1
      // keeps a fast machine from showing zero seconds.
      const std::int64_t low = std::max<std::int64_t>(1, nearest(r0 / high_scale));
      const std::int64_t high = std::max(low, nearest(r1 / low_scale));
      const std::string range = "~" + std::to_string(low) + "–" + std::to_string(high);
      if (row.metric_kind == MetricKind::video_seconds) {
        label = "Estimated clip time";
        value = range + " s / 5 s clip";
      } else {
        label = "Estimated image time";
        value = range + " s / image";
      }
    }
  }
  return Json(
      JsonObject{{"label", Json(label)}, {"value", Json(value)}, {"note", Json(row.metric_note)}});
}

// One model's finished document, with the fit and profile scores kept beside it for ranking. The
// scores are not part of the document.
struct Configuration {
  Json document;
  std::string fit;
  std::vector<int> profile_scores;
};

Configuration model_configuration(const CreativeModel& row, const CategoryMeta& meta,
                                  const Json& hardware) {
  const std::int64_t runtime_bytes = nearest(row.runtime_gib * static_cast<double>(GIB));
  const std::int64_t package_bytes = nearest(row.package_gib * static_cast<double>(GIB));
  // The floor of 1 keeps the headroom division below from dividing by zero. fit_level reads the
  // budget itself, without this floor.
  const std::int64_t budget =
      std::max<std::int64_t>(1, integer_of(hardware.at("inference_budget_bytes")));
  // Share of the budget left over once the model is loaded, in percent. With a 32 GiB budget, a 24
  // GiB model leaves 25; a 40 GiB model would give -25 and is clamped to 0.
  const std::int64_t headroom = std::clamp<std::int64_t>(
      nearest(static_cast<double>(budget - runtime_bytes) / static_cast<double>(budget) * 100.0), 0,
      100);
  const std::string fit(fit_level(runtime_bytes, hardware));

  JsonArray facts;
  // The memory fact comes first, ahead of the row's own facts, and shows the catalogue's figures
  // rather than the rounded byte counts.
  facts.push_back(
      Json(JsonObject{{"label", Json("Runtime memory")},
                      {"value", Json("~" + short_number(row.runtime_gib) + " GiB")},
                      {"note", Json("~" + short_number(row.package_gib) + " GiB model payload")}}));
  for (const Fact& fact : row.facts) {
    facts.push_back(Json(JsonObject{
        {"label", Json(fact.label)}, {"value", Json(fact.value)}, {"note", Json(fact.note)}}));
  }
  JsonArray axes;
  for (const auto& [id, label] : meta.radar) {
    // Headroom is the one axis computed for the machine; the others come straight from the row.
    // The last branch takes "control" and any id not listed above it.
    const std::int64_t score = id == "quality"           ? row.quality
                               : id == "speed"           ? row.speed
                               : id == "memory_headroom" ? headroom
                               : id == "range"           ? row.range_score
                                                         : row.control;
    axes.push_back(
        Json(JsonObject{{"id", Json(id)}, {"label", Json(label)}, {"value", Json(score)}}));
  }
  JsonArray capabilities;
  for (const std::string& capability : row.capabilities) capabilities.push_back(Json(capability));
  JsonArray runtimes;
  for (const std::string& runtime : row.compatible_runtimes) runtimes.push_back(Json(runtime));

  Json document(JsonObject{
      {"id", Json(row.id)},
      {"category", Json(category_id(row.category))},
      {"model_id", Json(row.id)},
      {"name", Json(row.name)},
      {"repository", Json(row.repository)},
      {"revision", Json("main")},
      {"summary", Json(row.summary)},
      {"license", Json(row.license)},
      {"access", Json(access_id(row.access))},
      {"variant", JsonObject{{"format", Json(row.format)},
                             {"quantization", Json(row.variant_label)},
                             {"estimated_runtime_bytes", Json(runtime_bytes)},
                             {"estimated_package_bytes", Json(package_bytes)}}},
      {"fit", Json(fit)},
      {"performance", performance_metric(row, hardware)},
      {"facts", Json(std::move(facts))},
      {"radar_axes", Json(std::move(axes))},
      {"capabilities", Json(std::move(capabilities))},
      {"compatible_runtimes", Json(std::move(runtimes))},
      {"runtime", JsonObject{{"status", Json(runtime_status_id(row.runtime_status))},
                             {"label", Json(row.runtime_label)},
                             {"note", Json(row.runtime_note)}}},
      {"acquisition",
       JsonObject{{"mode", Json("repository")}, {"cta", Json("Review model and components")}}},
      {"warning", row.warning ? Json(*row.warning) : Json(nullptr)}});
  return {std::move(document), fit, row.profile_scores};
}

// Builds a configuration for each model, picks one recommendation per profile from the
// best-fitting group, then lists all models with the better fits first.
Json creative_category(Category category, const Json& hardware) {
  const CategoryMeta& meta = category_meta(category);
  const std::vector<CreativeModel>& rows = models_of(category);
  // An empty category would leave the pool empty, and ranked.front() below would be undefined.
  if (rows.empty()) throw std::logic_error("creative model category without models");
  std::vector<Configuration> configurations;
  for (const CreativeModel& row : rows) {
    configurations.push_back(model_configuration(row, meta, hardware));
  }

  // pool, ranked and ordered hold pointers into configurations, so nothing may be added to that
  // vector from here on. The pool takes models within the budget; only if there are none does it
  // take the tight ones, and failing that, all of them. A recommendation therefore exists even on
  // a machine too small for any model.
  std::vector<const Configuration*> pool;
  for (const Configuration& c : configurations) {
    if (c.fit == "comfortable" || c.fit == "fits") pool.push_back(&c);
  }
  if (pool.empty()) {
    for (const Configuration& c : configurations) {
      if (c.fit == "tight") pool.push_back(&c);
    }
  }
  if (pool.empty()) {
    for (const Configuration& c : configurations) pool.push_back(&c);
  }

  JsonArray recommendations;
  std::set<std::string> chosen;
  for (std::size_t i = 0; i < meta.profiles.size(); ++i) {
    // Each profile ranks a fresh copy of the pool, so the stable sort leaves equal scores in
    // catalogue order, whatever the previous profile did.
    std::vector<const Configuration*> ranked = pool;
    std::stable_sort(ranked.begin(), ranked.end(),
                     [i](const Configuration* a, const Configuration* b) {
                       return a->profile_scores.at(i) > b->profile_scores.at(i);
                     });
    // Takes the best model not yet recommended, so earlier profiles have first pick. If A scores
    // 90 and 95 on the first two profiles and B 80 and 70, A goes to the first and B to the
    // second. Once each pooled model has been used, the profile's top model is repeated.
    const Configuration* selected = ranked.front();
    for (const Configuration* c : ranked) {
      if (!chosen.contains(c->document.at("id").as_string())) {
        selected = c;
        break;
      }
    }
    chosen.insert(selected->document.at("id").as_string());
    recommendations.push_back(Json(JsonObject{{"profile", Json(meta.profiles[i].first)},
                                              {"label", Json(meta.profiles[i].second)},
                                              {"configuration", selected->document}}));
  }

  std::vector<const Configuration*> ordered;
  for (const Configuration& c : configurations) ordered.push_back(&c);
  std::stable_sort(
      ordered.begin(), ordered.end(), [](const Configuration* a, const Configuration* b) {
        const auto key = [](const Configuration* c) {
          // false sorts before true, so "comfortable" and "fits" share the first group, then come
          // "tight" and "too_large". The first profile's score is negated to put higher scores
          // first within a group.
          return std::tuple(c->fit == "too_large", c->fit == "tight", -c->profile_scores.at(0));
        };
        return key(a) < key(b);
      });
  JsonArray models;
  for (const Configuration* c : ordered) models.push_back(c->document);

  return Json(JsonObject{
      {"id", Json(category_id(category))},
      {"label", Json(meta.label)},
      {"description", Json(meta.description)},
      {"recommendations", Json(std::move(recommendations))},
      {"models", Json(std::move(models))},
      {"estimate_notice", Json(meta.notice)},
      {"safety_notice", meta.safety_notice ? Json(*meta.safety_notice) : Json(nullptr)}});
}

}  // namespace

// Limits are inclusive and tested from the strictest up. With a 32 GiB budget and 40 GiB of
// memory, a model is comfortable up to 23.04 GiB, fits up to 32 and is tight up to 36. "tight"
// thus means over the inference budget but within 90% of total memory.
std::string_view fit_level(std::int64_t runtime_bytes, const Json& hardware) {
  const double budget = static_cast<double>(integer_of(hardware.at("inference_budget_bytes")));
  const double total = static_cast<double>(integer_of(hardware.at("memory_bytes")));
  const double runtime = static_cast<double>(runtime_bytes);
  if (runtime <= budget * 0.72) return "comfortable";
  if (runtime <= budget) return "fits";
  if (runtime <= total * 0.9) return "tight";
  return "too_large";
}

// Returns the low and high speed multipliers that performance_metric applies to a row's planning
// range. Both are above zero on every path, which its divisions rely on.
std::pair<double, double> speed_scale(const Json& hardware) {
  const Json& accelerator = hardware.at("accelerator");
  const Json* name = accelerator.as_object().find("name");
  std::string chip = hardware.at("chip").as_string() + " ";
  // The accelerator name is optional, and one that is not text is ignored. The space added after
  // the chip stops a keyword from matching across the join of the two.
  if (name != nullptr && name->is_string()) chip += name->as_string();
  chip = lower(chip);
  const std::string& backend = accelerator.at("backend").as_string();
  if (backend == "Metal") {
    // Substring tests on lowercase text, where the first match wins; a chip with none of the three
    // words gets the lowest Metal scale.
    if (chip.find("ultra") != std::string::npos) return {1.25, 1.55};
    if (chip.find("max") != std::string::npos) return {0.9, 1.1};
    if (chip.find("pro") != std::string::npos) return {0.55, 0.78};
    return {0.32, 0.55};
  }
  if (backend == "CUDA" || backend == "ROCm") return {0.55, 1.4};
  // logical_cores is read only here, so the backends above work without it. 16 cores give 0.25 and
  // about 0.33; 4 cores would give 0.06 and 0.08 and are raised to 0.1 and 0.16. The caps of 0.4
  // and 0.6 stop the gain at roughly 26 and 29 cores.
  const double cores =
      static_cast<double>(std::max<std::int64_t>(1, integer_of(hardware.at("logical_cores"))));
  return {std::max(0.1, std::min(0.4, cores / 64.0)), std::max(0.16, std::min(0.6, cores / 48.0))};
}

std::string hardware_tier_label(const Json& hardware) {
  // Divides as doubles so that part of a GiB counts: 23.9 stays below the 24 step and gives "XL +
  // 1.7B planner".
  const double g = static_cast<double>(integer_of(hardware.at("inference_budget_bytes"))) /
                   static_cast<double>(GIB);
  if (g >= 24) return "XL + 4B planner";
  if (g >= 20) return "XL + 1.7B planner";
  if (g >= 16) return "XL with offload";
  if (g >= 8) return "2B + 1.7B planner";
  if (g >= 6) return "2B + 0.6B planner";
  return "DiT only";
}

JsonArray creative_categories(const Json& hardware) {
  // Categories are computed independently, so the no-repeat rule for recommendations applies
  // within a category only. An exception from any of them ends the whole call with no partial
  // result.
  JsonArray categories;
  for (Category category :
       {Category::image, Category::video, Category::voice, Category::music, Category::audio}) {
    categories.push_back(creative_category(category, hardware));
  }
  return categories;
}

}  // namespace vellox::console::creative_model_discovery
