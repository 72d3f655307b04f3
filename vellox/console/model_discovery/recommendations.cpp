// The curated local-model catalogue and the recommendations built from it for one machine: each
// (model, variant) pair as a configuration with its fit, speed range and radar scores, one pick
// per ranking profile and the best variant of every model.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/console/creative_model_discovery/creative_model_discovery.hpp"
#include "vellox/console/model_discovery/model_discovery.hpp"

namespace vellox::console::model_discovery {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Used both in the top-level estimate and in the text category, which must carry the same wording.
constexpr const char* ESTIMATE_NOTICE =
    "Speed and memory are planning estimates, not a benchmark. Runtime, context, prompt shape, "
    "thermal state, and model support can change actual results.";

// Halves to the even neighbour, as the default floating-point environment rounds.
std::int64_t round_even(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

// At most six significant digits, trailing zeros and point dropped: 3.0 gives 3, 25.2 gives 25.2.
std::string general_number(double value) {
  // Ample for "%g", whose output here stays within some dozen characters. From a million upwards
  // it would switch to exponent notation; the catalogue's figures are far below that.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// Puts a comma before each group of three digits, counted from the right. Expects a non-negative
// value, as a minus sign would be counted as a digit.
std::string grouped(std::int64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  // Length of the leading group, one to three digits: 50000 has five digits, so 2 and "50,000";
  // 100000 has six, so 3 and "100,000". Without the special case for 0 the text would begin with a
  // comma.
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out = digits.substr(0, first);
  for (std::size_t at = first; at < digits.size(); at += 3) out += "," + digits.substr(at, 3);
  return out;
}

// A hardware number read as an integer (fractions cut toward zero).
std::int64_t integer_of(const Json& value) {
  // An exact integer is taken as it is, because a detour through double would lose precision above
  // 2^53. A value that is neither readable as an integer nor a number throws instead of passing
  // for zero.
  if (const auto exact = value.to_int64(); exact.has_value()) return *exact;
  if (value.is_number()) return static_cast<std::int64_t>(std::trunc(value.number_as_double()));
  throw std::invalid_argument("hardware value is not a number");
}

// Gives for instance "gemma-4-12b:q4-qat" from "Q4 QAT". The id is unique only while no model
// lists the same quantization twice.
std::string configuration_id(const CatalogModel& model, const Variant& variant) {
  std::string quantization = base::ascii_lower(variant.quantization);
  std::replace(quantization.begin(), quantization.end(), ' ', '-');
  return model.id + ":" + quantization;
}

Json fact(std::string label, std::string value, std::string note) {
  return Json(JsonObject{{"label", Json(std::move(label))},
                         {"value", Json(std::move(value))},
                         {"note", Json(std::move(note))}});
}

Json axis(const char* id, const char* label, std::int64_t value) {
  return Json(JsonObject{{"id", Json(id)}, {"label", Json(label)}, {"value", Json(value)}});
}

// Reads a score back from a finished configuration. The result is dereferenced unchecked, so the
// key must be one of the integer scores that variant_configuration writes under "radar".
std::int64_t radar(const Json& configuration, std::string_view key) {
  return *configuration.at("radar").at(key).to_int64();
}

// True when the runtime size is within the inference budget; "tight" does not count, as it exceeds
// the budget and is held against total memory only.
bool runnable(const Json& configuration) {
  const std::string& fit = configuration.at("fit").as_string();
  return fit == "comfortable" || fit == "fits";
}

// Shortens the catalogue rows: size in GiB, fidelity score, then the low and high reference speed
// in tokens per second before any hardware factor.
Variant variant(const char* quantization, double gib, int fidelity, int low, int high) {
  return {.quantization = quantization,
          .format = "GGUF",
          .runtime_gib = gib,
          .fidelity = fidelity,
          .reference_tok_s = {low, high}};
}

}  // namespace

// These strings are also compared literally in runnable and recommend_models, so a renamed id has
// to be changed there too.
std::string_view fit_level_id(FitLevel level) {
  switch (level) {
    case FitLevel::comfortable:
      return "comfortable";
    case FitLevel::fits:
      return "fits";
    case FitLevel::tight:
      return "tight";
    // Shares the return after the switch, which also gives a value outside the enumeration a
    // defined result.
    case FitLevel::too_large:
      break;
  }
  return "too_large";
}

std::string_view confidence_id(Confidence confidence) {
  return confidence == Confidence::medium ? "medium" : "low";
}

// Built once, on the first call, and kept for the life of the process, so references into it stay
// valid. The order is meaningful: the stable sorts in recommend_models leave equal entries in
// catalogue order.
const std::vector<CatalogModel>& catalog() {
  static const std::vector<CatalogModel> models = {
      {"lfm2.5-2.6b",
       "Liquid LFM2.5 2.6B",
       "LiquidAI/LFM2.5-2.6B-GGUF",
       "dense",
       2.6,
       {},
       50000,
       false,
       "LFM Open License 1.0",
       27,
       "A compact text model for responsive local tool use and everyday coding help.",
       {variant("Q4", 3.0, 50, 98, 118), variant("Q8", 4.3, 86, 82, 93)}},
      {"qwen3.5-4b",
       "Qwen3.5 4B",
       "unsloth/Qwen3.5-4B-MTP-GGUF",
       "dense",
       4.0,
       {},
       50000,
       true,
       "Apache-2.0",
       32,
       "A small multimodal model that keeps memory use low without giving up tool use.",
       {variant("Q4", 4.2, 50, 70, 92), variant("Q6", 5.4, 72, 58, 76),
        variant("Q8", 6.5, 86, 49, 66)}},
      {"qwen3.5-9b",
       "Qwen3.5 9B",
       "unsloth/Qwen3.5-9B-MTP-GGUF",
       "dense",
       9.0,
       {},
       50000,
       true,
       "Apache-2.0",
       37,
       "A practical small-model tier with more reasoning headroom than the 4B class.",
       {variant("Q4", 7.1, 50, 42, 58), variant("Q6", 9.5, 72, 32, 45),
        variant("Q8", 11.8, 86, 25, 37)}},
      {"gemma-4-12b",
       "Gemma 4 12B",
       "unsloth/gemma-4-12B-it-qat-GGUF",
       "dense",
       12.0,
       {},
       100000,
       true,
       "Apache-2.0",
       34,
       "A mid-size QAT model with multimodal input, reasoning, and native tool use.",
       {variant("Q4 QAT", 10.2, 72, 34, 47)}},
      {"gemma-4-26b-a4b",
       "Gemma 4 26B-A4B",
       "unsloth/gemma-4-26B-A4B-it-qat-GGUF",
       "moe",
       25.2,
       3.8,
       100000,
       true,
       "Apache-2.0",
       48,
       "A low-active-parameter MoE that balances capability, speed, and memory.",
       {variant("Q4 QAT", 19.1, 72, 67, 89)}},
      {"qwen3.6-35b-a3b",
       "Qwen3.6 35B-A3B",
       "unsloth/Qwen3.6-35B-A3B-MTP-GGUF",
       "moe",
       35.0,
       3.0,
       100000,
       true,
       "Apache-2.0",
       55,
       "An efficient MoE with a large knowledge footprint and relatively light active compute.",
       {variant("Q4", 27.6, 50, 60, 76), variant("Q8", 43.8, 86, 36, 47)}},
      {"qwen3.8-27b",
       "Qwen3.8 27B",
       "unsloth/Qwen3.8-27B-GGUF",
       "dense",
       27.0,
       {},
       100000,
       true,
       "Apache-2.0",
       88,
       "A high-capability dense multimodal model for agentic coding on larger machines.",
       {variant("Q4", 27.9, 50, 16, 23), variant("Q6", 41.8, 72, 11, 16),
        variant("Q8", 56.8, 86, 8, 11)}},
      {"laguna-s-2.1",
       "Laguna S 2.1 118B-A8B",
       "unsloth/Laguna-S-2.1-GGUF",
       "moe",
       117.6,
       8.5,
       100000,
       false,
       "OpenMDW-1.1",
       85,
       "A workstation-class MoE for long-horizon software work on high-memory systems.",
       {variant("Q4", 72.0, 50, 24, 34), variant("Q6", 101.0, 72, 17, 24)}},
  };
  return models;
}

// The numbers are the weights for capability, speed, fidelity, headroom and context, in that
// order. Each row adds up to 1, which keeps scores on the 0 to 100 scale of the radar. Row order
// counts as well: an earlier profile picks first, and later ones avoid its model.
const std::vector<Profile>& profile_weights() {
  static const std::vector<Profile> profiles = {
      {"balanced", "Balanced", 0.35, 0.25, 0.2, 0.15, 0.05},
      {"quality", "Most capable", 0.62, 0.08, 0.22, 0.05, 0.03},
      {"fastest", "Fastest", 0.18, 0.64, 0.05, 0.1, 0.03},
      {"lightweight", "Lightweight", 0.1, 0.14, 0.05, 0.68, 0.03},
  };
  return profiles;
}

// Turns the hardware into two factors for a variant's reference speeds. Metal is judged by the
// chip name, CUDA and ROCm get one wide range, and other backends scale with the core count.
SpeedRange speed_range(const Json& hardware) {
  const Json& accelerator = hardware.at("accelerator");
  const Json* name = accelerator.find("name");
  // The name is null when no accelerator was found; it then counts as empty text instead of
  // failing.
  const std::string accelerator_name =
      name != nullptr && name->is_string() ? name->as_string() : std::string();
  // Chip and accelerator name are searched together, in lower case, so a marker counts in
  // whichever of the two it stands.
  const std::string chip =
      base::unicode_lower(hardware.at("chip").as_string() + " " + accelerator_name);
  const std::string& backend = accelerator.at("backend").as_string();
  if (backend == "Metal") {
    // Plain substring searches, where the first hit decides. "ultra" is the fastest tier and so
    // has precedence, and a name with none of the three markers falls through to the slowest
    // range.
    if (chip.find("ultra") != std::string::npos) return {1.35, 1.75, Confidence::low};
    if (chip.find("max") != std::string::npos) return {0.9, 1.1, Confidence::medium};
    if (chip.find("pro") != std::string::npos) return {0.55, 0.78, Confidence::low};
    return {0.32, 0.55, Confidence::low};
  }
  // The card's model is not looked at, so one range has to span slow and fast cards, hence the low
  // confidence.
  if (backend == "CUDA" || backend == "ROCm") return {0.55, 1.35, Confidence::low};
  // One 64th per core, held between 0.08 and 0.35: up to 5 cores the floor applies, from 23 cores
  // the ceiling. With 8 cores the scale is 0.125 and the factors are 0.0875 and 0.14375.
  const double scale = std::max(
      0.08, std::min(0.35, static_cast<double>(integer_of(hardware.at("logical_cores"))) / 64));
  return {scale * 0.7, scale * 1.15, Confidence::low};
}

// Tests the limits from strictest to loosest, so the order of the returns matters. For a budget of
// 9227468800 bytes and a total of 16777216000, comfortable ends at about 6.64 billion bytes, fits
// at the budget itself and tight at about 15.1 billion.
FitLevel fit_level(std::int64_t runtime_bytes, const Json& hardware) {
  const auto budget = static_cast<double>(integer_of(hardware.at("inference_budget_bytes")));
  const auto total = static_cast<double>(integer_of(hardware.at("memory_bytes")));
  const auto bytes = static_cast<double>(runtime_bytes);
  if (bytes <= budget * 0.72) return FitLevel::comfortable;
  if (bytes <= budget) return FitLevel::fits;
  // Measured against the machine's total memory, not the budget. A model beyond a graphics card's
  // budget can therefore still be tight when system memory is large.
  if (bytes <= total * 0.9) return FitLevel::tight;
  return FitLevel::too_large;
}

// Derives every figure and text of one model and variant on one machine. The result is
// self-contained: ranking, filtering and ordering in recommend_models read it back and do not
// return to the catalogue.
Json variant_configuration(const CatalogModel& model, const Variant& variant,
                           const Json& hardware) {
  // Most sizes are not whole bytes: 5.4 GiB is 5798205849.6 and becomes 5798205850.
  const std::int64_t runtime_bytes = round_even(variant.runtime_gib * static_cast<double>(GIB));
  const FitLevel fit = fit_level(runtime_bytes, hardware);
  const SpeedRange speed = speed_range(hardware);
  // At least 1, so a slow machine never shows zero: 8 tok/s x 0.056 = 0.448 would otherwise round
  // to 0.
  const std::int64_t low =
      std::max<std::int64_t>(1, round_even(variant.reference_tok_s.first * speed.low));
  // Bounded below by low, so that the range cannot come out reversed once low has been raised to
  // 1.
  const std::int64_t high =
      std::max<std::int64_t>(low, round_even(variant.reference_tok_s.second * speed.high));
  // At least 1, because the headroom calculation divides by it.
  const std::int64_t budget =
      std::max<std::int64_t>(1, integer_of(hardware.at("inference_budget_bytes")));
  // Percentage of the budget left over. With 9227468800 bytes, a 3221225472-byte variant leaves
  // 65. A variant above the budget gives a negative figure, which the clamp turns into 0.
  const std::int64_t headroom = std::clamp<std::int64_t>(
      round_even(static_cast<double>(budget - runtime_bytes) / static_cast<double>(budget) * 100),
      0, 100);
  // Uses the upper end of the range; 115 tok/s reaches the full score. For example 103 / 1.15 =
  // 89.6 gives 90, and 159 / 1.15 = 138 is cut to 100.
  const std::int64_t speed_score = std::min<std::int64_t>(100, round_even(high / 1.15));
  // One point per thousand tokens, so 50000 scores 50 and anything from 100000 upwards scores 100.
  const std::int64_t context_score =
      std::min<std::int64_t>(100, round_even(static_cast<double>(model.context_tokens) / 1000));

  const std::string speed_text =
      "~" + std::to_string(low) + "\u2013" + std::to_string(high) + " tok/s";
  // The working context named here corresponds to context_assumption_tokens, 16384, in
  // recommend_models; the two have to change together.
  const std::string confidence_text =
      std::string(confidence_id(speed.confidence)) + " confidence \u00b7 16K working context";
  // Gives "117.6B / 8.5B active" for a mixture of experts and "12B parameters" for a dense model.
  // The presence of the active count decides, not the architecture string.
  const std::string parameters = model.active_parameters_billions.has_value()
                                     ? general_number(model.parameters_billions) + "B / " +
                                           general_number(*model.active_parameters_billions) +
                                           "B active"
                                     : general_number(model.parameters_billions) + "B parameters";

  // The same five scores appear twice: under "radar", keyed for the ranking code, and under
  // "radar_axes" as a labelled list for display. Both are filled from the same variables and must
  // stay in step. The package size is taken to be equal to the runtime size.
  return Json(JsonObject{
      {"id", Json(configuration_id(model, variant))},
      {"category", Json("text")},
      {"model_id", Json(model.id)},
      {"name", Json(model.name)},
      {"repository", Json(model.repository)},
      {"revision", Json("main")},
      {"summary", Json(model.summary)},
      {"architecture", Json(model.architecture)},
      {"parameters_billions", Json(model.parameters_billions)},
      {"active_parameters_billions", model.active_parameters_billions.has_value()
                                         ? Json(*model.active_parameters_billions)
                                         : Json(nullptr)},
      {"context_tokens", Json(model.context_tokens)},
      {"vision", Json(model.vision)},
      {"license", Json(model.license)},
      {"access", Json("public")},
      {"variant", Json(JsonObject{{"format", Json(variant.format)},
                                  {"quantization", Json(variant.quantization)},
                                  {"estimated_runtime_bytes", Json(runtime_bytes)},
                                  {"estimated_package_bytes", Json(runtime_bytes)}})},
      {"fit", Json(fit_level_id(fit))},
      {"estimated_tok_s", Json(JsonObject{{"low", Json(low)},
                                          {"high", Json(high)},
                                          {"confidence", Json(confidence_id(speed.confidence))}})},
      {"radar", Json(JsonObject{{"capability", Json(model.capability)},
                                {"speed", Json(speed_score)},
                                {"memory_headroom", Json(headroom)},
                                {"context", Json(context_score)},
                                {"fidelity", Json(variant.fidelity)}})},
      {"compatible_runtimes", Json(JsonArray{Json("lmstudio"), Json("ollama")})},
      {"performance", Json(JsonObject{{"label", Json("Estimated speed")},
                                      {"value", Json(speed_text)},
                                      {"note", Json(confidence_text)}})},
      {"facts", Json(JsonArray{
                    fact("Runtime memory", "~" + general_number(variant.runtime_gib) + " GiB",
                         variant.quantization + " \u00b7 " + variant.format),
                    fact("Architecture",
                         model.architecture == "moe" ? "Mixture of experts" : "Dense", parameters),
                    fact("Context", grouped(model.context_tokens) + " tokens",
                         model.vision ? "Text + vision" : "Text"),
                })},
      {"radar_axes", Json(JsonArray{axis("capability", "Capability", model.capability),
                                    axis("speed", "Speed", speed_score),
                                    axis("memory_headroom", "Memory fit", headroom),
                                    axis("context", "Context", context_score),
                                    axis("fidelity", "Fidelity", variant.fidelity)})},
      {"capabilities",
       Json(JsonArray{Json("Text generation"), Json(model.vision ? "Vision input" : "Text only"),
                      Json("Tool use")})},
      {"runtime",
       Json(JsonObject{
           {"status", Json("integrated")},
           {"label", Json("LM Studio / Ollama")},
           {"note", Json("Vellox already discovers and manages both local runtimes.")}})},
      {"acquisition",
       Json(JsonObject{{"mode", Json("variant")}, {"cta", Json("Continue with this model")}})},
      {"warning", Json(nullptr)},
  });
}

// Weighted sum of the five radar scores. For scores of 27, 15, 50, 65 and 50 (capability, speed,
// fidelity, headroom, context) the balanced profile gives 9.45 + 3.75 + 10 + 9.75 + 2.5 = 35.45.
double profile_score(const Json& configuration, const Profile& profile) {
  double score = static_cast<double>(radar(configuration, "capability")) * profile.capability;
  score += static_cast<double>(radar(configuration, "speed")) * profile.speed;
  score += static_cast<double>(radar(configuration, "fidelity")) * profile.fidelity;
  score += static_cast<double>(radar(configuration, "memory_headroom")) * profile.headroom;
  score += static_cast<double>(radar(configuration, "context")) * profile.context;
  return score;
}

// Builds all configurations first, then derives two views from them: one pick per profile out of a
// shared pool, and one variant per model, including models that do not fit. Both views are finally
// copied into the document.
Json recommend_models(const Json& hardware) {
  std::vector<Json> configurations;
  // Holds positions, not pointers, because configurations is still growing here and may move its
  // elements.
  std::vector<std::vector<std::size_t>> of_model;
  for (const CatalogModel& model : catalog()) {
    of_model.emplace_back();
    for (const Variant& variant : model.variants) {
      of_model.back().push_back(configurations.size());
      configurations.push_back(variant_configuration(model, variant, hardware));
    }
  }

  // Pointers are fine from here on, since configurations is not changed again. The pool starts
  // with what is within the budget, so a tight variant is not recommended while a better fit
  // exists.
  std::vector<const Json*> pool;
  for (const Json& configuration : configurations) {
    if (runnable(configuration)) pool.push_back(&configuration);
  }
  // Falls back to tight variants only when nothing at all is within the budget.
  if (pool.empty()) {
    for (const Json& configuration : configurations) {
      if (configuration.at("fit").as_string() == "tight") pool.push_back(&configuration);
    }
  }
  // Last resort on a very small machine: everything competes. This keeps the pool non-empty, which
  // ranking.front() below depends on.
  if (pool.empty()) {
    for (const Json& configuration : configurations) pool.push_back(&configuration);
  }

  JsonArray recommendations;
  // Model ids, not configuration ids: a second variant of an already recommended model counts as a
  // repeat.
  std::set<std::string> chosen;
  for (const Profile& profile : profile_weights()) {
    std::vector<std::pair<double, const Json*>> ranking;
    for (const Json* configuration : pool) {
      ranking.emplace_back(profile_score(*configuration, profile), configuration);
    }
    // Highest score first. Being stable, the sort leaves equal scores in catalogue order, so the
    // result is the same on each run.
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Stands when every model in the pool has been picked already, as when three models have to
    // serve four profiles: the profile then repeats a model with its best-scoring variant.
    const Json* selected = ranking.front().second;
    for (const auto& [score, configuration] : ranking) {
      // The best-ranked configuration of a model that has not been picked yet wins, even if a
      // repeated model scores higher.
      if (!chosen.contains(configuration->at("model_id").as_string())) {
        selected = configuration;
        break;
      }
    }
    chosen.insert(selected->at("model_id").as_string());
    recommendations.push_back(Json(JsonObject{{"profile", Json(profile.id)},
                                              {"label", Json(profile.label)},
                                              {"configuration", *selected}}));
  }

  std::vector<const Json*> best;
  for (const std::vector<std::size_t>& indices : of_model) {
    // Whether the model has a variant within the budget decides which of its variants may compete.
    bool any_runnable = false;
    for (std::size_t index : indices)
      any_runnable = any_runnable || runnable(configurations[index]);
    const Json* winner = nullptr;
    for (std::size_t index : indices) {
      const Json& candidate = configurations[index];
      // If one variant is within the budget, the others drop out. If none is, all compete, and the
      // highest fidelity wins even when a smaller variant would be merely tight.
      if (any_runnable && !runnable(candidate)) continue;
      // Only a strictly greater pair replaces the winner, so the earlier variant is kept on a tie.
      if (winner == nullptr ||
          std::pair(radar(candidate, "fidelity"), radar(candidate, "capability")) >
              std::pair(radar(*winner, "fidelity"), radar(*winner, "capability"))) {
        winner = &candidate;
      }
    }
    best.push_back(winner);
  }
  // Sort key in which false comes before true: models within the budget first, then tight ones,
  // then too large ones. The capability is negated so that the highest comes first inside each
  // group.
  const auto order = [](const Json* configuration) {
    const std::string& fit = configuration->at("fit").as_string();
    return std::tuple(fit == "too_large", fit == "tight", -radar(*configuration, "capability"));
  };
  std::stable_sort(best.begin(), best.end(),
                   [&](const Json* a, const Json* b) { return order(a) < order(b); });
  JsonArray models;
  for (const Json* configuration : best) models.push_back(*configuration);

  // Tells the client that the figures are modelled ranges and not measurements.
  const Json estimate(JsonObject{{"kind", Json("modelled_range")},
                                 {"context_assumption_tokens", Json(16384)},
                                 {"measured_on_this_device", Json(false)},
                                 {"notice", Json(ESTIMATE_NOTICE)}});
  JsonArray categories;
  // The text category takes copies of both lists. It has to be built before they are moved into
  // the document at the end, or it would hold emptied arrays.
  categories.push_back(Json(JsonObject{
      {"id", Json("text")},
      {"label", Json("Text")},
      {"description", Json("Local language and multimodal assistants compared by capability, "
                           "token speed, context, fidelity, and safe memory fit.")},
      {"recommendations", Json(recommendations)},
      {"models", Json(models)},
      {"estimate_notice", Json(ESTIMATE_NOTICE)},
      {"safety_notice", Json(nullptr)},
  }));
  // The creative categories follow text in the order they are delivered. An exception from this
  // call passes through to the caller.
  for (Json& category : creative_model_discovery::creative_categories(hardware)) {
    categories.push_back(std::move(category));
  }
  // The hardware document is embedded unchanged, so a client sees the figures the estimates were
  // derived from.
  return Json(JsonObject{
      {"format", Json("vellox-model-discovery")},
      {"version", Json(2)},
      {"read_only", Json(true)},
      {"hardware", hardware},
      {"estimate", estimate},
      {"recommendations", Json(std::move(recommendations))},
      {"models", Json(std::move(models))},
      {"categories", Json(std::move(categories))},
  });
}

base::http::Router build_model_discovery_router() {
  base::http::Router router;
  base::http::Route route;
  route.method = "GET";
  route.path = "/api/v1/model-discovery";
  route.summary = "model_discovery";
  // The hardware is probed once and then reused, while the recommendations are computed anew for
  // each request. The available memory shown is therefore the one found by that first probe.
  route.json = [](base::http::Call&) { return recommend_models(detect_hardware()); };
  router.add(std::move(route));
  return router;
}

}  // namespace vellox::console::model_discovery
