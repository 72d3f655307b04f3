/*
 * Chooses how a text task may run: it checks requests, execution profiles, benchmark calibrations
 * and hardware offers, ranks the offers that pass, and returns the best one as a plan. Digests
 * over canonical JSON link the records: an offer names its profile, a calibration its profile and
 * machine, a plan its request and catalogue. Record constructors throw InferenceContractError on
 * bad input, so selection works on values already checked. load_task_atlas_v1 builds the selector,
 * select proposes, revalidate repeats the choice on fresh offers, and local_admission_check turns
 * an executable local plan into a last test against the worker's reported facts.
 */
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

// The message text matters beyond display: built_or_shape_fault compares some of these strings to
// decide how a fault in an atlas entry is reported.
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

// value() throws on malformed UTF-8, so a badly spelled table word fails when the table is first
// built instead of silently never matching.
std::u32string decoded(std::string_view utf8) {
  const std::vector<char32_t> points = base::decode_utf8(utf8).value();
  return std::u32string(points.begin(), points.end());
}

// Built once, on the first call, and shared afterwards. Family order decides ties: "translate this
// python function" holds words of two families and comes out as translation, because that family
// is tried first.
const std::vector<FamilyWords>& family_words() {
  static const std::vector<FamilyWords> table = [] {
    const auto words = [](std::initializer_list<std::string_view> list) {
      std::vector<std::u32string> out;
      for (std::string_view word : list) out.push_back(decoded(word));
      return out;
    };
    // Accented letters are written as UTF-8 byte escapes. A hex escape in C++ takes in every hex
    // digit that follows it, so a word with a letter from a to f right after an escape would need
    // its literal split in two.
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

// Slides the word over the text and accepts a position only when no word character touches either
// end. In "decode code" the match at index 2 is skipped because "e" stands before it, and the one
// at index 7 counts. An underscore also blocks a match, so "code_x" does not contain the word
// "code".
bool occurs_as_word(const std::u32string& text, const std::u32string& word) {
  // Returning early for a word longer than the text spares the loop; the bound there adds instead
  // of subtracting, so it cannot wrap around below zero.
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

// Upper-case hex is refused, which leaves a digest one spelling only; digests are compared as
// plain text throughout, so two spellings of one digest would count as different.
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

// Compares by token count alone; the band's name plays no part here, while LocalAdmissionCheck
// goes the other way, from name to tokens.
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
  // On an exact tie the double whose lowest mantissa bit is 0 wins. Neighbouring doubles differ in
  // that bit, so exactly one of the two qualifies.
  if (to_away == to_d && (std::bit_cast<std::uint64_t>(away) & 1) == 0) return away;
  return d;
}

// The double nearest to the square root of a non-negative rational.
double nearest_sqrt(const mpq_class& x) {
  double d = std::sqrt(nearest_double(x));
  // The explicit mpq_class return type is needed: GMP arithmetic yields expression objects that
  // refer to their operands, and the temporaries made here would be gone once the lambda returned.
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
    // Zero has no lower neighbour to consider for a non-negative root, so a variance of 0 leaves
    // the loop with d = 0 at once.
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

// Serves two purposes: it is the route part of the offer's field map, and the offer constructor
// feeds it back through from_dict to have the route validated.
Json route_map(const compute_inference_adapter::OpaqueRouteCandidateV1& route) {
  return Json(JsonObject{{"route_binding_sha256", Json(route.route_binding_sha256)},
                         {"device_binding_sha256", Json(route.device_binding_sha256)},
                         {"route_class", Json(route.route_class)},
                         {"capability_manifest_sha256", Json(route.capability_manifest_sha256)},
                         {"available", Json(route.available)},
                         {"foreground_safe", Json(route.foreground_safe)},
                         {"capacity", route.capacity.to_dict()}});
}

// Accepts two or three lower-case letters, optionally followed by a dash and exactly two
// upper-case letters. "pt" and "pt-BR" pass; "PT", "pt-br", "pt-" and "pt-BR-x" fail, the last
// because everything after the first dash counts as the region.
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

// Booleans are turned away before the conversion, so true can never stand in for 1. A value that
// has no 64-bit integer form fails in the same way as one outside the inclusive range.
void check_integer(const Json& value, std::int64_t minimum, std::int64_t maximum) {
  const std::optional<std::int64_t> number = value.is_bool() ? std::nullopt : value.to_int64();
  if (!number || *number < minimum || *number > maximum) fail("invalid selector integer");
}

// The digest covers member names as well as values, so adding, renaming or dropping a member in a
// field map changes the identity of records already approved by digest.
std::string record_digest(const Json& field_map) {
  return format::sha256_bytes(format::canonical_json(field_map));
}

void check_family_language(std::string_view family, std::string_view language) {
  if (!is_one_of(FAMILIES, family) || !is_language(language)) {
    fail("invalid task family or language");
  }
}

}  // namespace detail

// Length is limited in bytes before decoding, which bounds the work of the word search. Empty,
// oversized and malformed UTF-8 input throws, while valid text without a listed word falls back to
// "conversation".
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

// The checks read fields_, because the parameter has been moved from by then. The object exists
// only if all of them pass, so select can use its values without testing them again.
SelectionRequestV1::SelectionRequestV1(Fields fields) : fields_(std::move(fields)) {
  const Fields& f = fields_;
  if (!is_lower_hex(f.request_sha256, 64, 64)) {
    fail("request_sha256 must be a lowercase SHA-256 digest");
  }
  detail::check_family_language(f.family, f.language);
  detail::check_integer(Json(f.input_bytes), 1, MAX_TASK_INPUT_BYTES);
  if (!is_one_of(CONTEXT_BUCKETS, f.context_tokens)) fail("unsupported context bucket");
  if (!is_output_band(f.output_tokens)) fail("unsupported output bucket");
  // Bucket membership alone is not enough: each size may be supported by itself while the pair
  // does not fit together, so this check follows the two membership tests.
  if (!planning::text_capacity_is_valid(Json(f.context_tokens), Json(f.output_tokens))) {
    fail("output does not fit context");
  }
  detail::check_integer(Json(f.maximum_cost_cu));
  detail::check_integer(Json(f.minimum_quality_ppm), 0, MAX_QUALITY_PPM);
  // An absent limit means latency is not restricted. A present one must be at least 1, and select
  // then also refuses candidates whose latency is unknown.
  if (f.latency_limit_millis) detail::check_integer(Json(*f.latency_limit_millis), 1);
  if (!is_one_of(LOCALITIES, f.locality) || !is_one_of(PRIORITIES, f.priority)) {
    fail("unsupported selection constraint");
  }
}

// An absent latency limit is written as null instead of being left out, so the set of members
// stays the same for every request.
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

// Validates the fields first and computes the digest last, so a profile digest exists only for a
// profile that passed. That digest is what offers, calibrations and approval lists refer to.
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
  // Both lists must have entries, or the profile could never match a request. The upper limits
  // keep the nested loop below to at most 4 × 128 = 512 checks.
  if (f.families.empty() || f.families.size() > 4 || f.languages.empty() ||
      f.languages.size() > 128) {
    fail("empty task coverage");
  }
  for (const std::string& family : f.families) {
    for (const std::string& language : f.languages) detail::check_family_language(family, language);
  }
  // The result is dropped on purpose: the round trip is made for the checks in from_dict, which
  // reports bad input by throwing.
  compute_inference_adapter::ResourceVectorV1::from_dict(f.resources.to_dict());
  if (!is_one_of(PLACEMENT_PROFILES, f.placement_profile)) {
    fail("unsupported single-device profile");
  }
  // "cpu-v0" must declare no GPU and, by the next test, no VRAM; every other supported placement
  // profile must declare exactly one GPU.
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
  // Must stay after the checks and after fields_ is in place, since field_map reads from fields_.
  // The digest is stored, so later calls do not hash again.
  profile_sha256_ = detail::record_digest(field_map());
}

// Languages and families keep their given order, so two profiles with the same coverage listed
// differently have different digests and count as different profiles.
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

// accepted and wall_millis are held as Json, so their type is tested here and not by the caller: a
// number in accepted is refused, and so is a wall time below 1 millisecond.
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

// Requires repeated evidence, not just many samples. The smallest valid calibration has one case
// with one cold and two warm runs, each under its own receipt; the digest is taken only once all
// of that holds.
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
  // The set views strings owned by the samples, so nothing is copied. A receipt used twice makes
  // the set smaller than the list, which stops one run from being counted as two.
  std::set<std::string_view> receipts;
  for (const CalibrationSampleV1& sample : f.samples)
    receipts.insert(sample.fields().receipt_sha256);
  if (receipts.size() != f.samples.size()) fail("replayed receipt is not another sample");
  // A case seen for the first time starts at zero for both counts. Two cases with 1 cold + 2 warm
  // and 2 cold + 1 warm runs are refused although there are six samples, because the second case
  // has only one warm run.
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

// Multiplies before dividing and rounds down, so quality is never overstated: 2 accepted of 3
// gives two thirds of MAX_QUALITY_PPM without the fraction. The constructor's minimum of three
// samples rules out division by zero.
std::int64_t TaskCalibrationV1::quality_ppm() const {
  std::int64_t accepted = 0;
  for (const CalibrationSampleV1& sample : fields_.samples) accepted += sample.accepted() ? 1 : 0;
  return accepted * MAX_QUALITY_PPM / static_cast<std::int64_t>(fields_.samples.size());
}

// Returns a padded worst case, or nothing when the warm runs of some case vary too much. Cold runs
// do not enter the spread test, but they do count towards the slowest time, so a slow cold start
// raises the estimate.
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
    // Divides by the number of values, not by one less, so this is the population variance of the
    // warm runs.
    variance /= mpq_class(mpz_class(static_cast<unsigned long>(values.size())));
    variance.canonicalize();
    // Standard deviation over mean may be at most 0.15. Warm runs of 100 and 120 ms give mean 110
    // and deviation 10, about 0.09, and pass; 100 and 140 give 20 / 120, about 0.17, and the whole
    // calibration loses its estimate. The mean is never zero because wall times start at 1.
    if (nearest_sqrt(variance) / nearest_double(mean) > 0.15) return std::nullopt;
  }
  // slowest * 5 / 4, rounded up, without overflow for any 53-bit value.
  return slowest + (slowest + 3) / 4;
}

// An offer is a short-lived statement about one machine. Everything it says is checked here,
// except whether its profile exists and its window covers the present, which select decides.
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
  // As with resources in the profile, the parsed route is discarded and only the validation in
  // from_dict is wanted.
  compute_inference_adapter::OpaqueRouteCandidateV1::from_dict(route_map(f.route));
  detail::check_integer(Json(f.logical_cpu_count), 1, 4096);
  if (f.route.capacity.gpu_count > 1) fail("an offer cannot aggregate multiple GPUs");
  detail::check_integer(Json(f.observed_unix));
  detail::check_integer(Json(f.expires_unix));
  detail::check_integer(Json(f.maximum_cost_cu));
  // The lifetime must be above zero and at most 60 seconds: observed at 1000, an offer may expire
  // at 1001 to 1060, but not at 1000 or 1061.
  if (!(f.observed_unix < f.expires_unix && f.expires_unix <= f.observed_unix + 60)) {
    fail("offers expire within sixty seconds");
  }
  constexpr std::array<std::string_view, 3> states = {"ready", "missing", "corrupt"};
  if (!is_one_of(states, f.model_state)) fail("invalid model availability");
  // Both estimates are optional, and leaving one out means unknown, not zero. select gives no
  // latency for such an offer.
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

// Embeds the full profile and offer instead of just their digests, so a change in any field of
// either changes this map too.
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

// A reduced view: the plan appears by its identifier, and the digests of machine, profile, quote
// and calibration are left out. Quality and latency carry separate states, since a measured plan
// can still lack a latency, for example when its model must first be acquired.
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

// Entries are written in the order the catalogue holds them. This map goes into catalog_sha256_,
// so reordering models, runtimes or kernels yields another catalogue digest and makes revalidate
// refuse earlier plans.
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

// Includes switches and limits as well as workloads, so changing any listed policy value changes
// catalog_sha256_ and plans made under the old policy no longer revalidate.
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

// Sizes are checked before anything is moved or hashed. The profiles and calibrations must then be
// unique and listed among the approved digests, and only after that is the catalogue digest
// computed, so it describes an accepted set.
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
  // Duplicates are refused because select maps each digest to a single profile.
  std::set<std::string> seen;
  for (const ExecutionProfileV1& profile : profiles_) {
    if (!seen.insert(profile.profile_sha256()).second) fail("duplicate profile");
  }
  for (const ExecutionProfileV1& profile : profiles_) {
    if (!arguments.approved_profile_digests.contains(profile.profile_sha256())) {
      fail("unapproved profile");
    }
  }
  // One calibration at most per profile, machine, family and language. select depends on this when
  // it stops at the first match; with two, the result would depend on their order.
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
  // Ties plans to everything that shaped the choice: catalogue, policy, profiles, calibrations and
  // licences. Because the profile and calibration digests were sorted, loading the same set in
  // another order gives the same value.
  catalog_sha256_ = detail::record_digest(Json(
      JsonObject{{"catalog", detail::catalog_field_map(catalog_)},
                 {"policy", detail::policy_field_map(policy_)},
                 {"profiles", strings(profile_digests)},
                 {"calibrations", strings(calibration_digests)},
                 {"licenses", strings({allowed_licenses_.begin(), allowed_licenses_.end()})}}));
}

}  // namespace vellox::inference::selection

// ---- Selection ---------------------------------------------------------------------------------

namespace vellox::inference::selection {
namespace {

namespace cia = compute_inference_adapter;

// The position in LOCALITIES serves as the rank. An unknown class gets the list's size, which is
// above every valid rank, so it never passes the limit set by a request.
std::size_t locality_rank(std::string_view route_class) {
  return static_cast<std::size_t>(std::find(LOCALITIES.begin(), LOCALITIES.end(), route_class) -
                                  LOCALITIES.begin());
}

// One ranking measure: a number, or positive infinity (an unknown latency).
struct Measure {
  // Declared first because the defaulted comparison goes member by member: false sorts before
  // true, so any known number ranks ahead of an unknown one, however large it is.
  bool infinite = false;
  std::int64_t value = 0;
  friend auto operator<=>(const Measure&, const Measure&) = default;
};

// The smallest rank wins, and members are compared in the order they are declared. A ready model
// therefore beats one still to be acquired, and a calibrated candidate beats an uncalibrated one,
// before the request's priority counts. The two digests at the end make the outcome independent of
// the order of the offers.
struct Rank {
  bool must_acquire = false;
  bool uncalibrated = false;
  std::array<Measure, 3> measures;
  std::size_t locality = 0;
  std::string profile_sha256;
  std::string offer_sha256;
  friend auto operator<=>(const Rank&, const Rank&) = default;
};

}  // namespace

// Tests a profile against the catalogue and policy alone, without looking at an offer. An
// artifact, runtime or kernel unknown to the catalogue makes the lookup throw, which is turned
// into a plain refusal here.
bool TaskSelectorV1::approved(const ExecutionProfileV1& profile) const {
  const ExecutionProfileV1::Fields& f = profile.fields();
  const cia::ApprovedModelV1* model = nullptr;
  const cia::ApprovedRuntimeV1* runtime = nullptr;
  const cia::ApprovedKernelV1* kernel = nullptr;
  try {
    model = &catalog_.model(f.model_artifact_sha256);
    runtime = &catalog_.runtime(f.runtime_pack_sha256);
    kernel = &catalog_.kernel(f.kernel_sha256);
  } catch (const cia::ComputeInferenceAdapterError&) {
    return false;
  }
  // Takes the text before the first dash, so "cpu-v0" gives "cpu"; a name without a dash would be
  // used whole.
  const std::string backend = f.placement_profile.substr(0, f.placement_profile.find('-'));
  const cia::ResourceVectorV1& r = f.resources;
  // The size comes from the approved catalogue, not from the profile, so a profile cannot lower
  // its own memory floor by claiming a smaller model.
  const std::int64_t size = model->artifact_bytes;
  const std::int64_t context = r.context_tokens;
  const std::int64_t runtime_allowance = backend == "metal"
                                             ? planning::METAL_RUNTIME_MEMORY_ALLOWANCE
                                             : SELECTOR_CPU_RUNTIME_ALLOWANCE;
  // Sizes up to 2^53 and contexts up to 8192 tokens stay far inside 64 bits.
  const std::int64_t memory_floor = size + std::max(runtime_allowance, size / 10) +
                                    context * planning::CONTEXT_TOKEN_MEMORY_ALLOWANCE;
  // Same shape as the RAM floor with a twentieth in place of a tenth; it is computed for every
  // profile but only applied when the backend is "cuda".
  const std::int64_t vram_floor = size +
                                  std::max(planning::FIXED_RUNTIME_MEMORY_ALLOWANCE, size / 20) +
                                  context * planning::CUDA_CONTEXT_TOKEN_MEMORY_ALLOWANCE;
  // Declared memory is bounded from both sides: at least the computed floor, so the model fits,
  // and at most the policy maximum. A CPU profile may name a runtime of another backend class,
  // while any other profile must match its runtime's class.
  return is_one_of(model->workloads, WORKLOAD) && is_one_of(runtime->workloads, WORKLOAD) &&
         kernel->workload_id == WORKLOAD &&
         (backend == "cpu" || backend == runtime->backend_class) &&
         model->maximum_context_tokens >= context &&
         model->maximum_output_tokens >= f.output_tokens && r.ram_bytes >= memory_floor &&
         (backend != "cuda" || r.vram_bytes >= vram_floor) &&
         allowed_licenses_.contains(f.license_spdx) &&
         r.cpu_threads <= policy_.maximum_cpu_threads && r.ram_bytes <= policy_.maximum_ram_bytes &&
         r.gpu_count <= policy_.maximum_gpu_count && r.vram_bytes <= policy_.maximum_vram_bytes;
}

// Each offer passes through a chain of filters, cheapest facts first, and one that fails is
// skipped without an error. Survivors get a plan and a rank, and only the best is kept. Nothing in
// the selector changes, so equal arguments give an equal result; an empty return means that no
// offer qualified.
std::optional<SelectionPlanV1> TaskSelectorV1::select(
    const SelectionRequestV1& request, const std::vector<ExecutionOfferV1>& offers,
    const Json& now_unix, const std::set<std::string>& approved_offer_digests) const {
  // Must come before the conversion two lines down is dereferenced, since it throws for anything
  // that is not an integer.
  detail::check_integer(now_unix);
  if (offers.size() > MAX_SELECTION_OFFERS) fail("too many offers");
  const std::int64_t now = *now_unix.to_int64();
  const SelectionRequestV1::Fields& q = request.fields();
  const std::string request_digest = request.record_sha256();
  const std::size_t allowed = locality_rank(q.locality);
  // Profile digests are unique, so an offer names at most one profile.
  std::map<std::string_view, const ExecutionProfileV1*> by_digest;
  for (const ExecutionProfileV1& profile : profiles_)
    by_digest[profile.profile_sha256()] = &profile;

  std::optional<std::pair<Rank, SelectionPlanV1>> best;
  for (const ExecutionOfferV1& offer : offers) {
    const ExecutionOfferV1::Fields& o = offer.fields();
    const std::string offer_digest = offer.offer_sha256();
    // Offers not approved by digest drop out before their contents are used. The digest is worked
    // out from the offer itself, so an altered offer no longer matches its approval.
    if (!approved_offer_digests.contains(offer_digest)) continue;
    const cia::OpaqueRouteCandidateV1& route = o.route;
    // The window includes its start and excludes its end: an offer observed at 1000 and expiring
    // at 1060 is usable at 1059 and no longer at 1060. A corrupt model is dropped here, so later
    // code only sees "ready" or "missing".
    if (!(o.observed_unix <= now && now < o.expires_unix) || !route.available ||
        !route.foreground_safe || locality_rank(route.route_class) > allowed ||
        o.model_state == "corrupt" || o.maximum_cost_cu > q.maximum_cost_cu) {
      continue;
    }
    // Any route that is not local needs three things from the policy together: execution switched
    // on, a verified registration, and that route class enabled.
    if (route.route_class != "local" &&
        (!policy_.execution_enabled || policy_.common_registration_state != "verified" ||
         !policy_.route_enabled(route.route_class))) {
      continue;
    }
    const auto found = by_digest.find(o.profile_sha256);
    if (found == by_digest.end()) continue;
    const ExecutionProfileV1& profile = *found->second;
    const ExecutionProfileV1::Fields& p = profile.fields();
    const cia::ResourceVectorV1& resources = p.resources;
    const cia::ApprovedRuntimeV1* runtime = nullptr;
    try {
      runtime = &catalog_.runtime(p.runtime_pack_sha256);
    } catch (const cia::ComputeInferenceAdapterError&) {
      continue;
    }
    // Context size, output size and CPU count must match exactly, because a calibration measured
    // the profile in that one configuration. Input is the exception and may be smaller than the
    // profile's limit.
    if (runtime->platform != o.platform || runtime->architecture != o.architecture ||
        runtime->backend_class != o.backend_class || !approved(profile) ||
        !is_one_of(p.families, q.family) || !is_one_of(p.languages, q.language) ||
        q.context_tokens != resources.context_tokens || q.output_tokens != p.output_tokens ||
        q.input_bytes > resources.input_bytes || resources.cpu_threads != o.logical_cpu_count ||
        !cia::capacity_fits(route.capacity, resources)) {
      continue;
    }
    // Evidence counts only for the same profile, machine, family and language; a calibration from
    // another machine is not borrowed, and the candidate is then treated as unmeasured.
    const TaskCalibrationV1* calibration = nullptr;
    for (const TaskCalibrationV1& candidate : calibrations_) {
      const TaskCalibrationV1::Fields& c = candidate.fields();
      if (c.profile_sha256 == profile.profile_sha256() &&
          c.machine_dna_sha256 == o.machine_dna_sha256 && c.family == q.family &&
          c.language == q.language) {
        calibration = &candidate;
        break;
      }
    }
    std::optional<std::int64_t> quality;
    if (calibration != nullptr) {
      quality = calibration->quality_ppm();
      // A measured quality of zero is refused even if the request sets no minimum, so a profile
      // that failed each of its samples cannot be chosen.
      if (*quality < q.minimum_quality_ppm || *quality == 0) continue;
    } else if (!q.allow_unmeasured_baseline || !p.conservative_baseline ||
               q.minimum_quality_ppm != 0) {
      continue;
    }
    std::optional<std::int64_t> latency;
    if (calibration != nullptr) latency = calibration->latency_estimate_millis();
    // The total is known only if all its parts are: an estimate of 1250 ms with 50 ms of transfer
    // and 200 ms of queue gives 1500 ms. If one part is absent or the model is missing, the
    // latency becomes unknown rather than too low.
    if (latency && o.transfer_estimate_millis && o.queue_estimate_millis &&
        o.model_state != "missing") {
      *latency += *o.transfer_estimate_millis + *o.queue_estimate_millis;
    } else {
      latency.reset();
    }
    // An unknown latency cannot satisfy a limit. As a missing model always has unknown latency, a
    // request with a limit never yields an "acquire_model" plan.
    if (q.latency_limit_millis && (!latency || *latency > *q.latency_limit_millis)) continue;

    // Counts distinct cases, which is less than the number of samples because each case was
    // sampled at least three times. It stays empty, and the count 0, for an uncalibrated
    // candidate.
    std::set<std::string_view> cases;
    if (calibration != nullptr) {
      for (const CalibrationSampleV1& sample : calibration->fields().samples) {
        cases.insert(sample.fields().case_sha256);
      }
    }
    SelectionPlanV1 plan{
        .request_sha256 = request_digest,
        .catalog_sha256 = catalog_sha256_,
        .profile = profile,
        .offer = offer,
        .calibration_sha256 = calibration
                                  ? std::optional<std::string>(calibration->calibration_sha256())
                                  : std::nullopt,
        .quality_ppm = quality,
        .quality_samples =
            calibration ? static_cast<std::int64_t>(calibration->fields().samples.size()) : 0,
        .quality_cases = static_cast<std::int64_t>(cases.size()),
        .latency_estimate_millis = latency,
        .action = o.model_state == "ready" ? "execute" : "acquire_model"};

    // Quality is negated since smaller ranks win: 900000 becomes -900000 and sorts before -800000.
    // Measured quality is above zero at this point, so the 1 used for unmeasured candidates always
    // sorts last.
    const Measure quality_measure = quality ? Measure{false, -*quality} : Measure{false, 1};
    const Measure latency_measure = latency ? Measure{false, *latency} : Measure{true, 0};
    const Measure cost_measure{false, o.maximum_cost_cu};
    Rank rank{.must_acquire = plan.action != "execute",
              .uncalibrated = calibration == nullptr,
              .measures = {},
              .locality = locality_rank(route.route_class),
              .profile_sha256 = profile.profile_sha256(),
              .offer_sha256 = offer_digest};
    // The priority only changes the order of the three measures; the other two still break ties.
    // Any priority besides "latency" and "cost" puts quality first.
    if (q.priority == "latency") {
      rank.measures = {latency_measure, quality_measure, cost_measure};
    } else if (q.priority == "cost") {
      rank.measures = {cost_measure, quality_measure, latency_measure};
    } else {
      rank.measures = {quality_measure, latency_measure, cost_measure};
    }
    // Strictly smaller only: among equal ranks the first candidate stays.
    if (!best || rank < best->first) best.emplace(std::move(rank), std::move(plan));
  }
  if (!best) return std::nullopt;
  return std::move(best->second);
}

// Runs the whole choice again on fresh offers and accepts only the same plan by digest. A plan is
// thus refused when its request or catalogue differs, when something else now wins, or when its
// model still has to be acquired, so a caller must call select again after an empty result.
std::optional<SelectionPlanV1> TaskSelectorV1::revalidate(
    const SelectionPlanV1& plan, const SelectionRequestV1& request,
    const std::vector<ExecutionOfferV1>& fresh_offers, const Json& now_unix,
    const std::set<std::string>& approved_offer_digests) const {
  // Comparing the two digests first avoids a full selection for a plan that belongs to another
  // request or another catalogue.
  if (plan.request_sha256 != request.record_sha256() || plan.catalog_sha256 != catalog_sha256_) {
    return std::nullopt;
  }
  std::optional<SelectionPlanV1> fresh =
      select(request, fresh_offers, now_unix, approved_offer_digests);
  if (!fresh || fresh->action != "execute" || fresh->plan_sha256() != plan.plan_sha256()) {
    return std::nullopt;
  }
  return fresh;
}

// ---- Local execution recipe and admission ------------------------------------------------------

namespace {

// Takes a pointer so that an absent member and a value of the wrong type are refused alike. The
// first character must be a lower-case letter or digit; dots, underscores and dashes are allowed
// only after it.
bool matches_adapter_id(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view text = value->as_string_view();
  const auto lower_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  return !text.empty() && text.size() <= 128 && lower_or_digit(text.front()) &&
         std::all_of(text.begin(), text.end(),
                     [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// The complete set of names a worker plan must have. Extra names are refused too, because the plan
// goes into the recipe digest as it stands.
const std::set<std::string, std::less<>>& worker_plan_members() {
  static const std::set<std::string, std::less<>> members = {
      "profile", "placement_profile", "context_tokens", "output_tokens", "output_reserve_band"};
  return members;
}

// Returns a reference, so the null for an absent member has to be static to outlive the call.
// Callers can then compare directly, and a missing member simply differs from the expected value.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json absent;
  const Json* value = object.find(key);
  return value ? *value : absent;
}

}  // namespace

// Hashes the model, the runtime identity, the worker's plan and the sampler profile into one
// recipe digest. Faulty input throws instead of giving a digest, so a returned value always stands
// for a complete recipe. The worker's adapter_version appears in the recipe as adapter_id.
std::string local_execution_recipe_sha256(std::string_view model_artifact_sha256,
                                          const Json& worker_facts, const Json& actual_plan,
                                          std::string_view trial_profile) {
  if (!is_lower_hex(model_artifact_sha256, 64, 64)) digest_fault("model_artifact_sha256");
  if (!worker_facts.is_object() || !actual_plan.is_object()) fail("invalid local recipe facts");
  const Json runtime(
      JsonObject{{"adapter_id", member_or_null(worker_facts, "adapter_version")},
                 {"worker_sha256", member_or_null(worker_facts, "worker_sha256")},
                 {"engine_pack_sha256", member_or_null(worker_facts, "engine_pack_sha256")},
                 {"upstream_revision", member_or_null(worker_facts, "upstream_revision")}});
  // A member missing from the facts was copied as null, so it fails the string test here and the
  // error names the digest concerned.
  for (const char* name : {"worker_sha256", "engine_pack_sha256"}) {
    const Json& value = runtime.at(name);
    if (!value.is_string() || !is_lower_hex(value.as_string_view(), 64, 64)) digest_fault(name);
  }
  const Json& upstream = runtime.at("upstream_revision");
  std::set<std::string, std::less<>> plan_members;
  // Only the names of the plan's members are compared with the expected set; their values are not
  // judged here but do go into the digest.
  for (const base::JsonMember& member : actual_plan.as_object()) {
    plan_members.emplace(member.key);
  }
  if (!matches_adapter_id(&runtime.at("adapter_id")) || !upstream.is_string() ||
      !is_lower_hex(upstream.as_string_view(), 40, 40) ||
      (trial_profile != "explore" && trial_profile != "reproducible") ||
      plan_members != worker_plan_members()) {
    fail("invalid local recipe identity");
  }
  return format::sha256_bytes(format::canonical_json(Json(
      JsonObject{{"model_artifact", Json(std::string(model_artifact_sha256))},
                 {"runtime", runtime},
                 {"plan", actual_plan},
                 {"sampler", Json(JsonObject{{"profile", Json(std::string(trial_profile))}})}})));
}

// Gives out a check only for a plan that is ready to execute on a local route. The capsule and
// request digests passed in are held by the check, which later compares them with what is actually
// about to run.
LocalAdmissionCheck local_admission_check(const SelectionPlanV1& plan, std::string capsule_id,
                                          std::string capsule_fingerprint,
                                          std::string execution_request_sha256,
                                          FreshAdmission fresh_admission) {
  if (!is_lower_hex(capsule_id, 64, 64)) digest_fault("capsule_id");
  if (!is_lower_hex(execution_request_sha256, 64, 64)) digest_fault("execution_request_sha256");
  if (plan.action != "execute" || plan.offer.fields().route.route_class != "local") {
    fail("local admission requires an executable local plan");
  }
  return LocalAdmissionCheck(plan.profile, std::move(capsule_id), std::move(capsule_fingerprint),
                             std::move(execution_request_sha256), std::move(fresh_admission));
}

// Answers false for each mismatch, but throws if the facts or the plan are not objects. The
// comparisons go from identity to configuration and end with the recipe digest, which covers the
// model, worker and sampler in a single value.
bool LocalAdmissionCheck::operator()(
    const capsules::RegisteredTextCapsule& registration, const Json& actual_plan, const Json& probe,
    const Json& facts, const contracts::CreateLocalInferenceRequestV1& execution_request) const {
  // The test for an empty callback comes first because calling an empty function object would
  // throw; without a callback the answer is no. The callback runs before all the other tests, so
  // it is called even if one of those then fails.
  if (!fresh_admission_ || !fresh_admission_(probe, facts)) return false;
  if (execution_request.request_sha256() != execution_request_sha256_) return false;
  if (registration.capsule.capsule_id != capsule_id_) return false;
  if (registration.private_fingerprint != capsule_fingerprint_) return false;
  if (!facts.is_object() || !actual_plan.is_object()) fail("invalid local recipe facts");
  const ExecutionProfileV1::Fields& p = profile_.fields();
  if (member_or_null(facts, "engine_pack_sha256") != Json(p.runtime_pack_sha256)) return false;
  // Refuses a machine with more logical CPUs than the profile was declared for: a profile with 8
  // threads does not run on one with 16.
  if (p.resources.cpu_threads < cia::logical_cpu_count()) return false;
  // The expected values come from the profile, never from the worker. An absent member reads as
  // null and therefore counts as a mismatch.
  if (member_or_null(actual_plan, "profile") !=
          Json(planning::execution_plan_profile(p.output_tokens)) ||
      member_or_null(actual_plan, "placement_profile") != Json(p.placement_profile) ||
      member_or_null(actual_plan, "context_tokens") != Json(p.resources.context_tokens) ||
      member_or_null(actual_plan, "output_tokens") != Json(p.output_tokens)) {
    return false;
  }
  const Json& band = member_or_null(actual_plan, "output_reserve_band");
  // Stays empty if the band is absent, not text, or unknown. An empty optional differs from every
  // number, so the comparison after the loop refuses those cases without a test of their own.
  std::optional<std::int64_t> band_tokens;
  for (const auto& [name, tokens] : planning::OUTPUT_RESERVE_BANDS) {
    if (band.is_string() && band.as_string_view() == name) band_tokens = tokens;
  }
  if (band_tokens != p.output_tokens) return false;
  // Done last, as it repeats the full recipe from the worker's facts. Malformed facts make that
  // function throw, which here means that the recipe does not match, so the answer is false and no
  // exception reaches the caller.
  try {
    return local_execution_recipe_sha256(p.model_artifact_sha256, facts, actual_plan,
                                         execution_request.intent.trial_profile) == p.recipe_sha256;
  } catch (const InferenceContractError&) {
    return false;
  }
}

}  // namespace vellox::inference::selection

// ---- Task atlas --------------------------------------------------------------------------------

namespace vellox::inference::selection {
namespace {

// An entry of the wrong shape: reported under one message, the fault itself as the cause.
[[noreturn]] void invalid_entry(const std::string& fault) {
  try {
    throw InferenceContractError(fault);
  } catch (const InferenceContractError&) {
    std::throw_with_nested(InferenceContractError("invalid task atlas entry"));
  }
}

using Names = std::set<std::string, std::less<>>;

// Unknown members are reported before missing ones, so a misspelled name shows up as itself. Once
// this returns, find on a required name cannot give null, which is why the readers dereference it
// directly. The result refers into the entry, which must outlive it.
const JsonObject& entry_object(const Json& entry, const Names& required, const Names& optional,
                               const char* what) {
  if (!entry.is_object()) invalid_entry(std::string(what) + " is not an object");
  const JsonObject& object = entry.as_object();
  for (const base::JsonMember& member : object) {
    if (!required.contains(member.key) && !optional.contains(member.key)) {
      invalid_entry(std::string(what) + " has the unknown member " + std::string(member.key));
    }
  }
  for (const std::string& name : required) {
    if (!object.contains(name)) invalid_entry(std::string(what) + " lacks the member " + name);
  }
  return object;
}

// Text as it is; any other value as an empty text, which every rule on that field refuses.
std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.as_string() : std::string();
}

bool is_container(const Json& value) { return value.is_array() || value.is_object(); }

const base::JsonArray& entry_array(const Json& value, const char* name) {
  if (!value.is_array()) invalid_entry(std::string(name) + " is not an array");
  return value.as_array();
}

// Runs `build`; when it fails with `message` and `structural` holds, the fault is one of shape.
template <typename Build>
auto built_or_shape_fault(Build build, std::initializer_list<std::pair<const char*, bool>> faults) {
  try {
    return build();
  } catch (const InferenceContractError& error) {
    for (const auto& [message, structural] : faults) {
      if (structural && std::string_view(error.what()) == message) {
        std::throw_with_nested(InferenceContractError("invalid task atlas entry"));
      }
    }
    throw;
  }
}

// Turns JSON into profile fields without judging most values: wrong types become empty or zero,
// and the profile constructor does the refusing. The conditions given to built_or_shape_fault
// remember which values had the wrong type. For example, a numeric licence becomes empty text,
// fails as an invalid licence, and is reported as an invalid entry.
ExecutionProfileV1 read_profile(const Json& entry) {
  static const Names required = {
      "model_artifact_sha256", "runtime_pack_sha256", "kernel_sha256", "recipe_sha256",
      "model_revision",        "license_spdx",        "languages",     "families",
      "placement_profile",     "output_tokens",       "resources"};
  const JsonObject& e = entry_object(entry, required, {"conservative_baseline"}, "profile entry");
  cia::ResourceVectorV1 resources;
  try {
    resources = cia::ResourceVectorV1::from_dict(*e.find("resources"));
  } catch (const cia::ComputeInferenceAdapterError&) {
    std::throw_with_nested(InferenceContractError("invalid task atlas entry"));
  }
  const base::JsonArray& languages = entry_array(*e.find("languages"), "languages");
  const base::JsonArray& families = entry_array(*e.find("families"), "families");
  ExecutionProfileV1::Fields fields{
      .model_artifact_sha256 = text_or_empty(*e.find("model_artifact_sha256")),
      .runtime_pack_sha256 = text_or_empty(*e.find("runtime_pack_sha256")),
      .kernel_sha256 = text_or_empty(*e.find("kernel_sha256")),
      .recipe_sha256 = text_or_empty(*e.find("recipe_sha256")),
      .model_revision = text_or_empty(*e.find("model_revision")),
      .license_spdx = text_or_empty(*e.find("license_spdx")),
      .languages = {},
      .families = {},
      .placement_profile = text_or_empty(*e.find("placement_profile")),
      .output_tokens = 0,
      .resources = resources,
      .conservative_baseline = false};
  // The two lists use different tests: any language that is not text is a fault of shape, but a
  // family is one only if it is an array or object. A number as family keeps the message about an
  // invalid family.
  bool shapeless_coverage = false;
  for (const Json& language : languages) {
    shapeless_coverage = shapeless_coverage || !language.is_string();
    fields.languages.push_back(text_or_empty(language));
  }
  for (const Json& family : families) {
    shapeless_coverage = shapeless_coverage || is_container(family);
    fields.families.push_back(text_or_empty(family));
  }
  const Json& output = *e.find("output_tokens");
  // Converted only if it is an integer that fits 64 bits; otherwise the field stays 0 and is left
  // to the constructor's test of output sizes.
  if (output.is_integer() && output.to_int64()) fields.output_tokens = *output.to_int64();
  const Json* baseline = e.find("conservative_baseline");
  if (baseline && baseline->is_bool()) fields.conservative_baseline = baseline->as_bool();
  ExecutionProfileV1 profile = built_or_shape_fault(
      [&] { return ExecutionProfileV1(fields); },
      {{"model revision must be immutable", !e.find("model_revision")->is_string()},
       {"invalid license identifier", !e.find("license_spdx")->is_string()},
       {"invalid task family or language", shapeless_coverage},
       {"unsupported single-device profile", is_container(*e.find("placement_profile"))}});
  // Tested after the profile is built, so any other fault in the entry is reported first. An
  // absent flag means false.
  if (baseline && !baseline->is_bool()) fail("invalid baseline flag");
  return profile;
}

// accepted and wall_millis are handed over as raw Json, because the sample constructor checks
// their types itself.
CalibrationSampleV1 read_sample(const Json& entry) {
  static const Names required = {"case_sha256", "receipt_sha256", "accepted", "cache_state",
                                 "wall_millis"};
  const JsonObject& e = entry_object(entry, required, {}, "sample");
  const Json& accepted = *e.find("accepted");
  return built_or_shape_fault(
      [&] {
        return CalibrationSampleV1({.case_sha256 = text_or_empty(*e.find("case_sha256")),
                                    .receipt_sha256 = text_or_empty(*e.find("receipt_sha256")),
                                    .accepted = accepted,
                                    .cache_state = text_or_empty(*e.find("cache_state")),
                                    .wall_millis = *e.find("wall_millis")});
      },
      {{"invalid benchmark outcome", accepted.is_bool() && is_container(*e.find("cache_state"))}});
}

// Samples are read first, so a fault in one of them is reported before any fault in the
// calibration's own fields.
TaskCalibrationV1 read_calibration(const Json& entry) {
  static const Names required = {
      "profile_sha256", "machine_dna_sha256", "suite_sha256", "provenance_sha256",
      "family",         "language",           "samples"};
  const JsonObject& e = entry_object(entry, required, {}, "calibration entry");
  std::vector<CalibrationSampleV1> samples;
  for (const Json& sample : entry_array(*e.find("samples"), "samples")) {
    samples.push_back(read_sample(sample));
  }
  const Json& family = *e.find("family");
  const Json& language = *e.find("language");
  return built_or_shape_fault(
      [&] {
        // The samples are moved inside the callback, which is fine because built_or_shape_fault
        // calls it once, and the conditions beside it read only the family and language.
        return TaskCalibrationV1(
            {.profile_sha256 = text_or_empty(*e.find("profile_sha256")),
             .machine_dna_sha256 = text_or_empty(*e.find("machine_dna_sha256")),
             .suite_sha256 = text_or_empty(*e.find("suite_sha256")),
             .provenance_sha256 = text_or_empty(*e.find("provenance_sha256")),
             .family = text_or_empty(family),
             .language = text_or_empty(language),
             .samples = std::move(samples)});
      },
      {{"invalid task family or language", is_container(family) || !language.is_string()}});
}

}  // namespace

// Accepts the atlas as a whole by its digest and only then reads the entries. The catalogue,
// policy and licences come from the caller and are not covered by the atlas digest.
TaskSelectorV1 load_task_atlas_v1(const Json& payload, std::string_view approved_atlas_sha256,
                                  cia::ApprovedExecutionCatalogV1 catalog,
                                  cia::ComputeInferencePolicyV1 policy,
                                  std::set<std::string> allowed_licenses) {
  if (!is_lower_hex(approved_atlas_sha256, 64, 64)) digest_fault("approved_atlas_sha256");
  const auto approved = [&] {
    if (!payload.is_object()) return false;
    const JsonObject& atlas = payload.as_object();
    const Json* kind = atlas.find("format");
    const Json* version = atlas.find("version");
    // Exactly four members are allowed: format, version, profiles and calibrations. The digest is
    // compared last, so the payload is hashed only if its outline is right, and the digest is
    // taken over canonical JSON, not over the bytes as they arrived.
    return atlas.size() == 4 && atlas.contains("profiles") && atlas.contains("calibrations") &&
           kind && kind->is_string() && kind->as_string_view() == TASK_ATLAS_FORMAT && version &&
           version->is_integer() && version->to_int64() == 1 &&
           format::sha256_bytes(format::canonical_json(payload)) == approved_atlas_sha256;
  };
  if (!approved()) fail("unapproved or unsupported task atlas");
  const Json& profiles = payload.at("profiles");
  const Json& calibrations = payload.at("calibrations");
  // The counts are limited before the loops, so an oversized atlas is refused without parsing its
  // entries. The selector's constructor applies the same limits for callers that do not come
  // through here.
  if (!profiles.is_array() || profiles.size() > MAX_SELECTOR_PROFILES || !calibrations.is_array() ||
      calibrations.size() > MAX_SELECTOR_CALIBRATIONS) {
    fail("unbounded task atlas");
  }
  TaskSelectorV1::Arguments arguments{.catalog = std::move(catalog),
                                      .policy = std::move(policy),
                                      .profiles = {},
                                      .calibrations = {},
                                      .approved_profile_digests = {},
                                      .approved_calibration_digests = {},
                                      .allowed_licenses = std::move(allowed_licenses)};
  for (const Json& entry : profiles.as_array()) {
    arguments.profiles.push_back(read_profile(entry));
    // Each entry's digest is approved because the atlas containing it matched the approved digest.
    // The set would hide a repeated profile, but the vector keeps both copies, so the constructor
    // still finds the duplicate.
    arguments.approved_profile_digests.insert(arguments.profiles.back().profile_sha256());
  }
  for (const Json& entry : calibrations.as_array()) {
    arguments.calibrations.push_back(read_calibration(entry));
    arguments.approved_calibration_digests.insert(
        arguments.calibrations.back().calibration_sha256());
  }
  return TaskSelectorV1(std::move(arguments));
}

}  // namespace vellox::inference::selection
