#include "vellox/inference/selection.hpp"

#include <gmpxx.h>
#include <unicode/uchar.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/planning.hpp"

namespace vellox::inference::selection {
namespace {

using base::Json;
using base::JsonObject;
using contracts::InferenceContractError;

[[noreturn]] void fail(const char* message) { throw InferenceContractError(message); }

template <typename List, typename Value>
bool is_one_of(const List& list, const Value& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The words of each family, tried in this order; the first family with a word in the text wins.
struct FamilyWords {
  std::string_view family;
  std::vector<std::u32string> words;
};

std::u32string decoded(std::string_view utf8) {
  const std::vector<char32_t> points = base::decode_utf8(utf8).value();
  return std::u32string(points.begin(), points.end());
}

const std::vector<FamilyWords>& family_words() {
  static const std::vector<FamilyWords> table = [] {
    const auto words = [](std::initializer_list<std::string_view> list) {
      std::vector<std::u32string> out;
      for (std::string_view word : list) out.push_back(decoded(word));
      return out;
    };
    return std::vector<FamilyWords>{
        {"translation", words({"translate", "translation", "traduce", "traducir",
                               "tradu\xC3\xA7\xC3\xA3o", "traduz"})},
        {"code", words({"code", "python", "javascript", "typescript", "debug", "depura",
                        "funci\xC3\xB3n", "function"})},
        {"writing",
         words({"write", "rewrite", "redacta", "corrige", "resume", "escribe", "escrever"})},
    };
  }();
  return table;
}

// Word characters: letters and numerics of any script, and "_". Combining marks are not.
bool is_word(char32_t c) { return c == U'_' || base::is_alphanumeric(c); }

// Per character, under the simple one-to-one mappings: the long s matches s, the dotted capital
// I and the dotless i match i.
bool same_ignoring_case(char32_t a, char32_t b) {
  if (a == b) return true;
  const auto x = static_cast<UChar32>(a);
  const auto y = static_cast<UChar32>(b);
  return u_tolower(x) == u_tolower(y) || u_toupper(x) == u_toupper(y);
}

bool occurs_as_word(const std::u32string& text, const std::u32string& word) {
  if (word.size() > text.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (at > 0 && is_word(text[at - 1])) continue;
    const std::size_t end = at + word.size();
    if (end < text.size() && is_word(text[end])) continue;
    bool equal = true;
    for (std::size_t i = 0; equal && i < word.size(); ++i) {
      equal = same_ignoring_case(text[at + i], word[i]);
    }
    if (equal) return true;
  }
  return false;
}

bool is_lower_hex(std::string_view text, std::size_t minimum, std::size_t maximum) {
  return text.size() >= minimum && text.size() <= maximum &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_license(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

bool is_output_band(std::int64_t tokens) {
  for (const auto& [name, band] : planning::OUTPUT_RESERVE_BANDS) {
    if (band == tokens) return true;
  }
  return false;
}

Json strings(const std::vector<std::string>& list) {
  base::JsonArray out;
  for (const std::string& item : list) out.emplace_back(item);
  return Json(std::move(out));
}

[[noreturn]] void digest_fault(std::string_view name) {
  throw InferenceContractError(std::string(name) + " must be a lowercase SHA-256 digest");
}

// The double nearest to `x`, ties to even.
double nearest_double(const mpq_class& x) {
  double d = x.get_d();  // toward zero
  const double away = std::nextafter(d, x > 0 ? std::numeric_limits<double>::infinity()
                                              : -std::numeric_limits<double>::infinity());
  const mpq_class to_d = abs(x - mpq_class(d));
  const mpq_class to_away = abs(mpq_class(away) - x);
  if (to_away < to_d) return away;
  if (to_away == to_d && (std::bit_cast<std::uint64_t>(away) & 1) == 0) return away;
  return d;
}

// The double nearest to the square root of a non-negative rational.
double nearest_sqrt(const mpq_class& x) {
  double d = std::sqrt(nearest_double(x));
  const auto midpoint = [](double a, double b) -> mpq_class {
    return (mpq_class(a) + mpq_class(b)) / 2;
  };
  for (;;) {
    const double up = std::nextafter(d, std::numeric_limits<double>::infinity());
    const mpq_class m = midpoint(d, up);
    if (m * m < x) {
      d = up;
      continue;
    }
    if (d > 0) {
      const double down = std::nextafter(d, 0.0);
      const mpq_class n = midpoint(down, d);
      if (n * n > x) {
        d = down;
        continue;
      }
    }
    return d;
  }
}

Json optional_integer(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json route_map(const compute_inference_adapter::OpaqueRouteCandidateV1& route) {
  return Json(JsonObject{{"route_binding_sha256", Json(route.route_binding_sha256)},
                         {"device_binding_sha256", Json(route.device_binding_sha256)},
                         {"route_class", Json(route.route_class)},
                         {"capability_manifest_sha256", Json(route.capability_manifest_sha256)},
                         {"available", Json(route.available)},
                         {"foreground_safe", Json(route.foreground_safe)},
                         {"capacity", route.capacity.to_dict()}});
}

bool is_language(std::string_view tag) {
  const auto letters = [](std::string_view part, char first, char last) {
    return std::all_of(part.begin(), part.end(), [=](char c) { return c >= first && c <= last; });
  };
  const std::size_t dash = tag.find('-');
  const std::string_view primary = tag.substr(0, dash);
  if (primary.size() < 2 || primary.size() > 3 || !letters(primary, 'a', 'z')) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view region = tag.substr(dash + 1);
  return region.size() == 2 && letters(region, 'A', 'Z');
}

}  // namespace

namespace detail {

void check_integer(const Json& value, std::int64_t minimum, std::int64_t maximum) {
  const std::optional<std::int64_t> number = value.is_bool() ? std::nullopt : value.to_int64();
  if (!number || *number < minimum || *number > maximum) fail("invalid selector integer");
}

std::string record_digest(const Json& field_map) {
  return format::sha256_bytes(format::canonical_json(field_map));
}

void check_family_language(std::string_view family, std::string_view language) {
  if (!is_one_of(FAMILIES, family) || !is_language(language)) {
    fail("invalid task family or language");
  }
}

}  // namespace detail

std::string infer_task_family(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(MAX_TASK_INPUT_BYTES)) {
    fail("invalid intent text");
  }
  const std::optional<std::vector<char32_t>> points = base::decode_utf8(text);
  if (!points) fail("invalid intent text");
  const std::u32string code_points(points->begin(), points->end());
  for (const FamilyWords& entry : family_words()) {
    for (const std::u32string& word : entry.words) {
      if (occurs_as_word(code_points, word)) return std::string(entry.family);
    }
  }
  return "conversation";
}

SelectionRequestV1::SelectionRequestV1(Fields fields) : fields_(std::move(fields)) {
  const Fields& f = fields_;
  if (!is_lower_hex(f.request_sha256, 64, 64)) {
    fail("request_sha256 must be a lowercase SHA-256 digest");
  }
  detail::check_family_language(f.family, f.language);
  detail::check_integer(Json(f.input_bytes), 1, MAX_TASK_INPUT_BYTES);
  if (!is_one_of(CONTEXT_BUCKETS, f.context_tokens)) fail("unsupported context bucket");
  if (!is_output_band(f.output_tokens)) fail("unsupported output bucket");
  if (!planning::text_capacity_is_valid(Json(f.context_tokens), Json(f.output_tokens))) {
    fail("output does not fit context");
  }
  detail::check_integer(Json(f.maximum_cost_cu));
  detail::check_integer(Json(f.minimum_quality_ppm), 0, MAX_QUALITY_PPM);
  if (f.latency_limit_millis) detail::check_integer(Json(*f.latency_limit_millis), 1);
  if (!is_one_of(LOCALITIES, f.locality) || !is_one_of(PRIORITIES, f.priority)) {
    fail("unsupported selection constraint");
  }
}

Json SelectionRequestV1::field_map() const {
  const Fields& f = fields_;
  return Json(JsonObject{
      {"request_sha256", Json(f.request_sha256)},
      {"family", Json(f.family)},
      {"language", Json(f.language)},
      {"input_bytes", Json(f.input_bytes)},
      {"context_tokens", Json(f.context_tokens)},
      {"output_tokens", Json(f.output_tokens)},
      {"locality", Json(f.locality)},
      {"maximum_cost_cu", Json(f.maximum_cost_cu)},
      {"minimum_quality_ppm", Json(f.minimum_quality_ppm)},
      {"latency_limit_millis",
       f.latency_limit_millis ? Json(*f.latency_limit_millis) : Json(nullptr)},
      {"priority", Json(f.priority)},
      {"allow_unmeasured_baseline", Json(f.allow_unmeasured_baseline)},
  });
}

ExecutionProfileV1::ExecutionProfileV1(Fields fields) : fields_(std::move(fields)) {
  const Fields& f = fields_;
  const std::pair<const char*, const std::string*> digests[] = {
      {"model_artifact_sha256", &f.model_artifact_sha256},
      {"runtime_pack_sha256", &f.runtime_pack_sha256},
      {"kernel_sha256", &f.kernel_sha256},
      {"recipe_sha256", &f.recipe_sha256}};
  for (const auto& [name, value] : digests) {
    if (!is_lower_hex(*value, 64, 64)) {
      throw InferenceContractError(std::string(name) + " must be a lowercase SHA-256 digest");
    }
  }
  if (!is_lower_hex(f.model_revision, 40, 64)) fail("model revision must be immutable");
  if (!is_license(f.license_spdx)) fail("invalid license identifier");
  if (f.families.empty() || f.families.size() > 4 || f.languages.empty() ||
      f.languages.size() > 128) {
    fail("empty task coverage");
  }
  for (const std::string& family : f.families) {
    for (const std::string& language : f.languages) detail::check_family_language(family, language);
  }
  compute_inference_adapter::ResourceVectorV1::from_dict(f.resources.to_dict());
  if (!is_one_of(PLACEMENT_PROFILES, f.placement_profile)) {
    fail("unsupported single-device profile");
  }
  const std::int64_t gpus = f.placement_profile == "cpu-v0" ? 0 : 1;
  if (f.resources.gpu_count != gpus) fail("v1 profile requires zero or exactly one GPU");
  if (f.placement_profile == "cpu-v0" && f.resources.vram_bytes != 0) {
    fail("CPU profile cannot reserve VRAM");
  }
  if (!is_output_band(f.output_tokens)) fail("unsupported output bucket");
  if (!is_one_of(CONTEXT_BUCKETS, f.resources.context_tokens)) fail("unsupported context bucket");
  if (!planning::text_capacity_is_valid(Json(f.resources.context_tokens), Json(f.output_tokens))) {
    fail("profile output does not fit context");
  }
  profile_sha256_ = detail::record_digest(field_map());
}

Json ExecutionProfileV1::field_map() const {
  const Fields& f = fields_;
  return Json(JsonObject{
      {"model_artifact_sha256", Json(f.model_artifact_sha256)},
      {"runtime_pack_sha256", Json(f.runtime_pack_sha256)},
      {"kernel_sha256", Json(f.kernel_sha256)},
      {"recipe_sha256", Json(f.recipe_sha256)},
      {"model_revision", Json(f.model_revision)},
      {"license_spdx", Json(f.license_spdx)},
      {"languages", strings(f.languages)},
      {"families", strings(f.families)},
      {"placement_profile", Json(f.placement_profile)},
      {"output_tokens", Json(f.output_tokens)},
      {"resources", f.resources.to_dict()},
      {"conservative_baseline", Json(f.conservative_baseline)},
  });
}

CalibrationSampleV1::CalibrationSampleV1(Fields fields) : fields_(std::move(fields)) {
  const Fields& f = fields_;
  if (!is_lower_hex(f.case_sha256, 64, 64)) digest_fault("case_sha256");
  if (!is_lower_hex(f.receipt_sha256, 64, 64)) digest_fault("receipt_sha256");
  if (!f.accepted.is_bool() || (f.cache_state != "cold" && f.cache_state != "warm")) {
    fail("invalid benchmark outcome");
  }
  detail::check_integer(f.wall_millis, 1);
}

Json CalibrationSampleV1::field_map() const {
  return Json(JsonObject{{"case_sha256", Json(fields_.case_sha256)},
                         {"receipt_sha256", Json(fields_.receipt_sha256)},
                         {"accepted", fields_.accepted},
                         {"cache_state", Json(fields_.cache_state)},
                         {"wall_millis", fields_.wall_millis}});
}

TaskCalibrationV1::TaskCalibrationV1(Fields fields) : fields_(std::move(fields)) {
  const Fields& f = fields_;
  const std::pair<const char*, const std::string*> digests[] = {
      {"profile_sha256", &f.profile_sha256},
      {"machine_dna_sha256", &f.machine_dna_sha256},
      {"suite_sha256", &f.suite_sha256},
      {"provenance_sha256", &f.provenance_sha256}};
  for (const auto& [name, value] : digests) {
    if (!is_lower_hex(*value, 64, 64)) digest_fault(name);
  }
  detail::check_family_language(f.family, f.language);
  if (f.samples.size() < 3 || f.samples.size() > 1024) {
    fail("calibration requires bounded repeated evidence");
  }
  std::set<std::string_view> receipts;
  for (const CalibrationSampleV1& sample : f.samples)
    receipts.insert(sample.fields().receipt_sha256);
  if (receipts.size() != f.samples.size()) fail("replayed receipt is not another sample");
  std::map<std::string_view, std::pair<int, int>> states;  // case -> (cold, warm)
  for (const CalibrationSampleV1& sample : f.samples) {
    auto& [cold, warm] = states[sample.fields().case_sha256];
    (sample.warm() ? warm : cold) += 1;
  }
  for (const auto& [name, counts] : states) {
    if (counts.first < 1 || counts.second < 2) {
      fail("every case needs cold and two warm observations");
    }
  }
  calibration_sha256_ = detail::record_digest(field_map());
}

Json TaskCalibrationV1::field_map() const {
  const Fields& f = fields_;
  base::JsonArray samples;
  for (const CalibrationSampleV1& sample : f.samples) samples.push_back(sample.field_map());
  return Json(JsonObject{{"profile_sha256", Json(f.profile_sha256)},
                         {"machine_dna_sha256", Json(f.machine_dna_sha256)},
                         {"suite_sha256", Json(f.suite_sha256)},
                         {"provenance_sha256", Json(f.provenance_sha256)},
                         {"family", Json(f.family)},
                         {"language", Json(f.language)},
                         {"samples", Json(std::move(samples))}});
}

std::int64_t TaskCalibrationV1::quality_ppm() const {
  std::int64_t accepted = 0;
  for (const CalibrationSampleV1& sample : fields_.samples) accepted += sample.accepted() ? 1 : 0;
  return accepted * MAX_QUALITY_PPM / static_cast<std::int64_t>(fields_.samples.size());
}

std::optional<std::int64_t> TaskCalibrationV1::latency_estimate_millis() const {
  std::map<std::string_view, std::vector<std::int64_t>> warm;
  std::int64_t slowest = 0;
  for (const CalibrationSampleV1& sample : fields_.samples) {
    slowest = std::max(slowest, sample.wall_millis());
    if (sample.warm()) warm[sample.fields().case_sha256].push_back(sample.wall_millis());
  }
  for (const auto& [name, values] : warm) {
    // Exact sums; only the square root and the quotient are rounded, each once.
    mpz_class sum = 0;
    for (const std::int64_t value : values) sum += mpz_class(std::to_string(value));
    mpq_class mean(sum, mpz_class(static_cast<unsigned long>(values.size())));
    mean.canonicalize();
    mpq_class variance = 0;
    for (const std::int64_t value : values) {
      const mpq_class deviation = mpq_class(mpz_class(std::to_string(value))) - mean;
      variance += deviation * deviation;
    }
    variance /= mpq_class(mpz_class(static_cast<unsigned long>(values.size())));
    variance.canonicalize();
    if (nearest_sqrt(variance) / nearest_double(mean) > 0.15) return std::nullopt;
  }
  // slowest * 5 / 4, rounded up, without overflow for any 53-bit value.
  return slowest + (slowest + 3) / 4;
}

ExecutionOfferV1::ExecutionOfferV1(Fields fields) : fields_(std::move(fields)) {
  const Fields& f = fields_;
  constexpr std::array<std::string_view, 3> platforms = {"darwin", "windows", "linux"};
  constexpr std::array<std::string_view, 2> architectures = {"arm64", "x86_64"};
  constexpr std::array<std::string_view, 3> backends = {"cuda", "cpu", "metal"};
  if (!is_one_of(platforms, f.platform) || !is_one_of(architectures, f.architecture) ||
      !is_one_of(backends, f.backend_class)) {
    fail("unsupported offer hardware");
  }
  const std::pair<const char*, const std::string*> digests[] = {
      {"machine_dna_sha256", &f.machine_dna_sha256},
      {"profile_sha256", &f.profile_sha256},
      {"quote_sha256", &f.quote_sha256}};
  for (const auto& [name, value] : digests) {
    if (!is_lower_hex(*value, 64, 64)) digest_fault(name);
  }
  compute_inference_adapter::OpaqueRouteCandidateV1::from_dict(route_map(f.route));
  detail::check_integer(Json(f.logical_cpu_count), 1, 4096);
  if (f.route.capacity.gpu_count > 1) fail("an offer cannot aggregate multiple GPUs");
  detail::check_integer(Json(f.observed_unix));
  detail::check_integer(Json(f.expires_unix));
  detail::check_integer(Json(f.maximum_cost_cu));
  if (!(f.observed_unix < f.expires_unix && f.expires_unix <= f.observed_unix + 60)) {
    fail("offers expire within sixty seconds");
  }
  constexpr std::array<std::string_view, 3> states = {"ready", "missing", "corrupt"};
  if (!is_one_of(states, f.model_state)) fail("invalid model availability");
  if (f.transfer_estimate_millis) detail::check_integer(Json(*f.transfer_estimate_millis));
  if (f.queue_estimate_millis) detail::check_integer(Json(*f.queue_estimate_millis));
}

Json ExecutionOfferV1::field_map() const {
  const Fields& f = fields_;
  return Json(JsonObject{{"route", route_map(f.route)},
                         {"platform", Json(f.platform)},
                         {"architecture", Json(f.architecture)},
                         {"backend_class", Json(f.backend_class)},
                         {"logical_cpu_count", Json(f.logical_cpu_count)},
                         {"machine_dna_sha256", Json(f.machine_dna_sha256)},
                         {"profile_sha256", Json(f.profile_sha256)},
                         {"quote_sha256", Json(f.quote_sha256)},
                         {"observed_unix", Json(f.observed_unix)},
                         {"expires_unix", Json(f.expires_unix)},
                         {"maximum_cost_cu", Json(f.maximum_cost_cu)},
                         {"model_state", Json(f.model_state)},
                         {"transfer_estimate_millis", optional_integer(f.transfer_estimate_millis)},
                         {"queue_estimate_millis", optional_integer(f.queue_estimate_millis)}});
}

Json SelectionPlanV1::field_map() const {
  return Json(JsonObject{
      {"request_sha256", Json(request_sha256)},
      {"catalog_sha256", Json(catalog_sha256)},
      {"profile", profile.field_map()},
      {"offer", offer.field_map()},
      {"calibration_sha256", calibration_sha256 ? Json(*calibration_sha256) : Json(nullptr)},
      {"quality_ppm", optional_integer(quality_ppm)},
      {"quality_samples", Json(quality_samples)},
      {"quality_cases", Json(quality_cases)},
      {"latency_estimate_millis", optional_integer(latency_estimate_millis)},
      {"action", Json(action)}});
}

Json SelectionPlanV1::public_dict() const {
  const bool measured = calibration_sha256.has_value() && !calibration_sha256->empty();
  return Json(JsonObject{{"format", Json("vellox-task-selection-v1")},
                         {"version", Json(1)},
                         {"selection_id", Json(plan_sha256())},
                         {"action", Json(action)},
                         {"execution_locality", Json(offer.fields().route.route_class)},
                         {"quality_status", Json(measured ? "MEDIDO" : "NOT_RUN")},
                         {"quality_scope", Json("bounded-task-cases")},
                         {"quality_samples", Json(quality_samples)},
                         {"quality_cases", Json(quality_cases)},
                         {"latency_status", Json(latency_estimate_millis ? "ESTIMADO" : "NOT_RUN")},
                         {"latency_estimate_millis", optional_integer(latency_estimate_millis)},
                         {"maximum_cost_cu", Json(offer.fields().maximum_cost_cu)}});
}

namespace detail {

Json catalog_field_map(const compute_inference_adapter::ApprovedExecutionCatalogV1& catalog) {
  base::JsonArray models, runtimes, kernels;
  for (const auto& m : catalog.models) {
    models.emplace_back(
        JsonObject{{"artifact_sha256", Json(m.artifact_sha256)},
                   {"workloads", strings(m.workloads)},
                   {"maximum_context_tokens", Json(m.maximum_context_tokens)},
                   {"maximum_input_tokens", Json(m.maximum_input_tokens)},
                   {"maximum_output_tokens", Json(m.maximum_output_tokens)},
                   {"maximum_embedding_dimensions", Json(m.maximum_embedding_dimensions)},
                   {"maximum_audio_duration_millis", Json(m.maximum_audio_duration_millis)},
                   {"artifact_bytes", Json(m.artifact_bytes)}});
  }
  for (const auto& r : catalog.runtimes) {
    runtimes.emplace_back(JsonObject{{"runtime_pack_sha256", Json(r.runtime_pack_sha256)},
                                     {"workloads", strings(r.workloads)},
                                     {"platform", Json(r.platform)},
                                     {"architecture", Json(r.architecture)},
                                     {"backend_class", Json(r.backend_class)}});
  }
  for (const auto& k : catalog.kernels) {
    kernels.emplace_back(JsonObject{{"kernel_sha256", Json(k.kernel_sha256)},
                                    {"kernel_id", Json(k.kernel_id)},
                                    {"kernel_revision", Json(k.kernel_revision)},
                                    {"workload_id", Json(k.workload_id)}});
  }
  return Json(JsonObject{{"models", Json(std::move(models))},
                         {"runtimes", Json(std::move(runtimes))},
                         {"kernels", Json(std::move(kernels))}});
}

Json policy_field_map(const compute_inference_adapter::ComputeInferencePolicyV1& policy) {
  base::JsonArray workloads;
  for (const auto& w : policy.workloads) {
    workloads.emplace_back(
        JsonObject{{"workload_id", Json(w.workload_id)},
                   {"kernel_id", Json(w.kernel_id)},
                   {"kernel_revision", Json(w.kernel_revision)},
                   {"verification_metrics", strings(w.verification_metrics)},
                   {"maximum_context_tokens", Json(w.maximum_context_tokens)},
                   {"maximum_input_tokens", Json(w.maximum_input_tokens)},
                   {"maximum_output_tokens", Json(w.maximum_output_tokens)},
                   {"maximum_embedding_dimensions", Json(w.maximum_embedding_dimensions)},
                   {"maximum_audio_duration_millis", Json(w.maximum_audio_duration_millis)}});
  }
  return Json(
      JsonObject{{"adapter_validation_enabled", Json(policy.adapter_validation_enabled)},
                 {"execution_enabled", Json(policy.execution_enabled)},
                 {"local_route_enabled", Json(policy.local_route_enabled)},
                 {"personal_route_enabled", Json(policy.personal_route_enabled)},
                 {"shared_route_enabled", Json(policy.shared_route_enabled)},
                 {"cross_user_dispatch_authorized", Json(policy.cross_user_dispatch_authorized)},
                 {"common_registration_state", Json(policy.common_registration_state)},
                 {"workloads", Json(std::move(workloads))},
                 {"route_preference", strings(policy.route_preference)},
                 {"maximum_cpu_threads", Json(policy.maximum_cpu_threads)},
                 {"maximum_ram_bytes", Json(policy.maximum_ram_bytes)},
                 {"maximum_gpu_count", Json(policy.maximum_gpu_count)},
                 {"maximum_vram_bytes", Json(policy.maximum_vram_bytes)}});
}

}  // namespace detail

TaskSelectorV1::TaskSelectorV1(Arguments arguments) {
  if (arguments.profiles.size() > MAX_SELECTOR_PROFILES ||
      arguments.calibrations.size() > MAX_SELECTOR_CALIBRATIONS) {
    fail("selector atlas exceeds bound");
  }
  catalog_ = std::move(arguments.catalog);
  policy_ = std::move(arguments.policy);
  profiles_ = std::move(arguments.profiles);
  calibrations_ = std::move(arguments.calibrations);
  allowed_licenses_ = std::move(arguments.allowed_licenses);
  std::set<std::string> seen;
  for (const ExecutionProfileV1& profile : profiles_) {
    if (!seen.insert(profile.profile_sha256()).second) fail("duplicate profile");
  }
  for (const ExecutionProfileV1& profile : profiles_) {
    if (!arguments.approved_profile_digests.contains(profile.profile_sha256())) {
      fail("unapproved profile");
    }
  }
  std::set<std::tuple<std::string, std::string, std::string, std::string>> cohorts;
  for (const TaskCalibrationV1& calibration : calibrations_) {
    if (!arguments.approved_calibration_digests.contains(calibration.calibration_sha256())) {
      fail("unapproved benchmark evidence");
    }
    const auto& f = calibration.fields();
    if (!cohorts.emplace(f.profile_sha256, f.machine_dna_sha256, f.family, f.language).second) {
      fail("ambiguous calibration cohort");
    }
  }
  // Sorted by code point: std::string's byte order on UTF-8 is code point order.
  std::vector<std::string> profile_digests, calibration_digests;
  for (const auto& profile : profiles_) profile_digests.push_back(profile.profile_sha256());
  for (const auto& calibration : calibrations_) {
    calibration_digests.push_back(calibration.calibration_sha256());
  }
  std::sort(profile_digests.begin(), profile_digests.end());
  std::sort(calibration_digests.begin(), calibration_digests.end());
  catalog_sha256_ = detail::record_digest(Json(
      JsonObject{{"catalog", detail::catalog_field_map(catalog_)},
                 {"policy", detail::policy_field_map(policy_)},
                 {"profiles", strings(profile_digests)},
                 {"calibrations", strings(calibration_digests)},
                 {"licenses", strings({allowed_licenses_.begin(), allowed_licenses_.end()})}}));
}

}  // namespace vellox::inference::selection
