/*
 * Decides whether the outputs of an inference job stay within the error limits of a norm profile,
 * and reports the worst error per metric when they do. Construction parses the profile again from
 * its own document and ties the selection and the preprocessor to it. A comparison then moves from
 * cheap to costly checks: coverage, ids and sizes, payload digests, extraction, measurement, and
 * finally the limits. The permission callback is asked between stages and inside the hashing and
 * decoding loops, so a withdrawal stops the work part way and no observation is returned.
 */
#include "vellox/inference/norm_consumer.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::inference::norm_consumer {

namespace detail {

// Declared [[noreturn]] in the header; callers such as mapped and measure rely on that and have no
// return after it.
void error(std::string_view short_code) {
  throw InferenceNormError("inference_norm_" + std::string(short_code));
}

bool digest(std::string_view value) noexcept { return format::is_digest(value); }

// An empty callback counts as a refusal, so leaving it out never means permission.
void require_permission(const Permission& permitted) {
  bool answer = false;
  try {
    answer = permitted && permitted();
  } catch (const std::exception&) {
    // A failing callback is a withdrawal, never its own error.
    answer = false;
  }
  if (!answer) error("permission_withdrawn");
}

namespace {

// Checks the 8-4-4-4-12 layout with dashes at 8, 13, 18 and 23. Uppercase hex is refused, so a job
// id has a single spelling; version and variant digits are not examined.
bool lowercase_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Ties a selection to one profile: its output contract digest has to be the digest of the profile
// itself, and the bound fields have to be equal by name. All mismatches share one code, so the
// caller does not learn which field differed.
void select(const ProposedNormProfile& profile, const NormComparisonSelection& context) {
  if (!lowercase_uuid(context.job_id)) error("selection_mismatch");
  if (!digest(context.execution_spec_sha256)) error("selection_mismatch");
  if (!digest(context.output_contract_sha256)) error("selection_mismatch");
  if (context.output_contract_sha256 != profile.sha256) error("selection_mismatch");
  for (std::string_view name : SELECTION_BINDINGS) {
    if (context.field(name) != profile.field(name)) error("selection_mismatch");
  }
}

// Input and reference sizes must match the binding exactly, while the output only has an upper
// limit and must not be empty: with a maximum of 100, sizes 1 to 100 pass and 0 or 101 are
// refused. The output's id is not looked at here because compare has already checked it.
void check_objects(const NormOriginalObjects& objects, const NormSampleBinding& sample) {
  if (!digest(objects.input_object_id) || !digest(objects.reference_object_id) ||
      objects.input_object_id != sample.input_object_id ||
      objects.reference_object_id != sample.reference_object_id ||
      static_cast<std::int64_t>(objects.input_payload.size()) != sample.input_plaintext_bytes ||
      static_cast<std::int64_t>(objects.reference_payload.size()) !=
          sample.reference_plaintext_bytes ||
      objects.output_payload.empty() ||
      static_cast<std::int64_t>(objects.output_payload.size()) > sample.maximum_output_bytes) {
    error("object_mismatch");
  }
}

// Gives the same digest as hashing in one go, but asks for permission before each chunk and once
// at the end. A payload of 150000 bytes takes updates of 65536, 65536 and 18928 bytes and four
// permission checks.
std::string chunked_sha256(std::string_view raw, const Permission& permitted) {
  base::Sha256 state;
  for (std::size_t offset = 0; offset < raw.size(); offset += HASH_CHUNK_BYTES) {
    require_permission(permitted);
    state.update(base::as_bytes(raw.substr(offset, HASH_CHUNK_BYTES)));
  }
  require_permission(permitted);
  return state.finish_hex();
}

// Decodes a payload as packed little-endian IEEE 754 doubles, whatever the byte order of the host.
// Infinities and NaN are refused, so the metrics receive finite values only.
std::vector<double> float64_vector(std::string_view raw, const metrics::MetricWorkBounds& bounds,
                                   const Permission& permitted) {
  const std::size_t count = raw.size() / 8;
  // The remainder test is needed because the division rounds down: 20 bytes would otherwise pass
  // as 2 values with 4 bytes ignored. An empty payload gives a count of 0 and is refused too. Both
  // happen before memory is reserved.
  if (raw.size() % 8 != 0 || count < 1 ||
      static_cast<std::int64_t>(count) > bounds.maximum_vector_items()) {
    error("representation_invalid");
  }
  std::vector<double> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % metrics::CHECK_INTERVAL == 0) require_permission(permitted);
    std::uint64_t bits = 0;
    // Starts with the last byte, the most significant one, and shifts it up: seven steps later the
    // bytes 00 00 00 00 00 00 F0 3F have become 0x3FF0000000000000, which is 1.0. The cast to an
    // unsigned byte stops a negative char from filling the upper bits with ones.
    for (int b = 7; b >= 0; --b) {
      bits = (bits << 8) | static_cast<std::uint8_t>(raw[i * 8 + static_cast<std::size_t>(b)]);
    }
    const double value = std::bit_cast<double>(bits);
    if (!std::isfinite(value)) error("representation_invalid");
    out.push_back(value);
  }
  require_permission(permitted);
  return out;
}

// The four vectors run in parallel and must be equally long, since only the length of sample_ids
// is consulted. The order of entries affects the digest.
std::string output_inventory_sha256(const std::vector<std::string>& sample_ids,
                                    const std::vector<std::string>& object_ids,
                                    const std::vector<std::int64_t>& sizes,
                                    const std::vector<std::string>& digests) {
  base::Json inventory = base::Json::array();
  for (std::size_t i = 0; i < sample_ids.size(); ++i) {
    base::Json entry = base::Json::object();
    entry["sample_id"] = sample_ids[i];
    entry["object_id"] = object_ids[i];
    entry["role"] = "inference.output";
    entry["plaintext_bytes"] = sizes[i];
    entry["plaintext_sha256"] = digests[i];
    inventory.as_array().push_back(std::move(entry));
  }
  return format::sha256_bytes(format::canonical_json(inventory));
}

}  // namespace detail

using detail::error;
using detail::require_permission;

// Must know each name in SELECTION_BINDINGS, or select would end in std::invalid_argument instead
// of a norm error. The reference points into this selection and lives no longer than it.
const std::string& NormComparisonSelection::field(std::string_view name) const {
  if (name == "input_root_sha256") return input_root_sha256;
  if (name == "model_profile_sha256") return model_profile_sha256;
  if (name == "target_pack_manifest_sha256") return target_pack_manifest_sha256;
  if (name == "producer_runner_revision_sha256") return producer_runner_revision_sha256;
  if (name == "consumer_revision_sha256") return consumer_revision_sha256;
  if (name == "producer_platform") return producer_platform;
  if (name == "requester_platform") return requester_platform;
  throw std::invalid_argument("unknown selection binding");
}

namespace {

// Returns the freshly parsed profile, so later steps use what the document says and not the record
// the caller passed in.
ProposedNormProfile rebuilt(const ProposedNormProfile& profile) {
  ProposedNormProfile again = ProposedNormProfile::from_bytes(profile.document);
  // A record whose fields disagree with its own document never reaches a comparison.
  if (!(again == profile)) error("profile_invalid");
  return again;
}

std::size_t item_count(const NormItems& items) {
  return std::visit([](const auto& values) { return values.size(); }, items);
}

// Integer items are acceptable to the vector metrics and are converted one by one; the opposite
// direction, in as_tokens, is strict.
std::vector<metrics::Number> as_numbers(const NormItems& items) {
  if (const auto* numbers = std::get_if<std::vector<metrics::Number>>(&items)) return *numbers;
  const auto& tokens = std::get<std::vector<std::int64_t>>(items);
  return {tokens.begin(), tokens.end()};
}

// Tokens are integers; numbers stored as doubles are not tokens even when whole.
std::vector<std::int64_t> as_tokens(const NormItems& items) {
  if (const auto* tokens = std::get_if<std::vector<std::int64_t>>(&items)) return *tokens;
  std::vector<std::int64_t> out;
  for (const metrics::Number& number : std::get<std::vector<metrics::Number>>(items)) {
    const auto* integer = std::get_if<std::int64_t>(&number);
    // Thrown as a metric error because as_tokens runs inside the try block of measure, which turns
    // it into representation_invalid. A 3 held as an integer passes, a 3.0 held as a double ends
    // here.
    if (integer == nullptr) throw metrics::InferenceMetricError("inference_metric_input_invalid");
    out.push_back(*integer);
  }
  return out;
}

// Keeps withdrawal and exceeded work limits apart, since they say nothing about the data; other
// metric failures become representation_invalid.
[[noreturn]] void mapped(const metrics::InferenceMetricError& failure) {
  if (failure.code() == "inference_metric_permission_withdrawn") error("permission_withdrawn");
  if (failure.code() == "inference_metric_work_limit_exceeded") error("work_limit_exceeded");
  error("representation_invalid");
}

// Names other than the two tested here fall through to the cosine metric, and compare afterwards
// checks the returned algorithm id against the criterion. The vector error metric dereferences the
// criterion's scale, so the profile must supply one.
metrics::MetricMeasurement measure(const norm_profile::NormMetricCriterion& criterion,
                                   const NormItems& reference, const NormItems& observed,
                                   const metrics::MetricWorkBounds& bounds,
                                   const Permission& permitted) {
  try {
    if (criterion.name == "token_edit_distance_ppm") {
      return metrics::measure_token_edit(as_tokens(reference), as_tokens(observed), bounds,
                                         permitted);
    }
    if (criterion.name == "vector_max_abs_error_ppm") {
      return metrics::measure_max_absolute(as_numbers(reference), as_numbers(observed),
                                           *criterion.scale, bounds, permitted);
    }
    return metrics::measure_cosine(as_numbers(reference), as_numbers(observed), bounds, permitted);
  } catch (const metrics::InferenceMetricError& failure) {
    mapped(failure);
  }
}

}  // namespace

// The comma expression asks for permission before the profile is parsed. It reads the parameter,
// which is still intact because profile_ is declared first and permitted_, which takes the
// callback by move, last.
PreparedNormComparison::PreparedNormComparison(const ProposedNormProfile& profile,
                                               NormComparisonSelection context,
                                               std::optional<BoundNormPreprocessor> preprocessor,
                                               Permission continue_permitted)
    : profile_((require_permission(continue_permitted), rebuilt(profile))),
      context_(std::move(context)),
      preprocessor_(std::move(preprocessor)),
      permitted_(std::move(continue_permitted)) {
  detail::select(profile_, context_);
  // A preprocessor is matched by its stated revision and workload kind and must hold a callable
  // function. The function itself is not inspected.
  if (profile_.workload_kind == "inference.embedding") {
    if (preprocessor_) error("preprocessor_mismatch");
  } else if (!preprocessor_ ||
             preprocessor_->revision_sha256 != profile_.preprocessor_revision_sha256 ||
             preprocessor_->workload_kind != profile_.workload_kind || !preprocessor_->extract) {
    error("preprocessor_mismatch");
  }
  require_permission(permitted_);
}

// Used for both the reference and the output with the same input payload, so the two sides are
// decoded alike. Embedding payloads are read directly as doubles and the input is ignored.
NormItems PreparedNormComparison::extract(std::string_view input_payload,
                                          std::string_view raw) const {
  require_permission(permitted_);
  if (profile_.workload_kind == "inference.embedding") {
    const std::vector<double> values =
        detail::float64_vector(raw, profile_.work_bounds, permitted_);
    return std::vector<metrics::Number>(values.begin(), values.end());
  }
  NormItems items;
  // Standard exceptions from the preprocessor are replaced by one code, so its own messages do not
  // reach the caller; this includes errors it raises after a withdrawal.
  try {
    items = preprocessor_->extract(input_payload, raw, profile_.work_bounds, permitted_);
  } catch (const std::exception&) {
    throw InferenceNormError("inference_norm_preprocessor_failed");
  }
  require_permission(permitted_);
  // The preprocessor is given the bounds, but its result is still measured against them here. Text
  // counts against the token limit and other kinds against the vector limit. An empty result
  // passes, and compare refuses it only for the reference.
  const std::int64_t limit = profile_.workload_kind == "inference.text"
                                 ? profile_.work_bounds.maximum_token_items()
                                 : profile_.work_bounds.maximum_vector_items();
  if (static_cast<std::int64_t>(item_count(items)) > limit) error("representation_invalid");
  return items;
}

NormComparisonObservation PreparedNormComparison::compare(
    const std::vector<NormOriginalObjects>& objects) const {
  require_permission(permitted_);
  detail::select(profile_, context_);
  if (objects.size() != profile_.samples.size()) error("coverage_mismatch");

  // Keys and pointers borrow from the caller's objects, and the id set also from profile_, so
  // neither may change during the call.
  std::map<std::string_view, const NormOriginalObjects*> by_id;
  std::set<std::string_view> object_ids;
  // Seeding the set with all input and reference ids means an output can reuse neither those nor
  // the id of another output.
  for (const NormSampleBinding& sample : profile_.samples) {
    object_ids.insert(sample.input_object_id);
    object_ids.insert(sample.reference_object_id);
  }
  for (const NormOriginalObjects& element : objects) {
    if (!detail::digest(element.sample_id) || by_id.contains(element.sample_id) ||
        !detail::digest(element.output_object_id) ||
        object_ids.contains(element.output_object_id)) {
      error("coverage_mismatch");
    }
    by_id.emplace(element.sample_id, &element);
    object_ids.insert(element.output_object_id);
  }
  // Equal counts, distinct sample ids and this search together give an exact pairing. With samples
  // A, B, C and objects A, B, D the count fits, but C is not found.
  for (const NormSampleBinding& sample : profile_.samples) {
    if (!by_id.contains(sample.sample_id)) error("coverage_mismatch");
  }
  // Every sample's structure passes before any payload byte is hashed.
  for (const NormSampleBinding& sample : profile_.samples) {
    detail::check_objects(*by_id.at(sample.sample_id), sample);
  }

  // Arbitrary-precision integers, so a large error can be compared with its limit before it is
  // narrowed to 64 bits.
  std::vector<mpz_class> peaks(profile_.metrics.size(), mpz_class(0));
  std::vector<std::string> sample_ids, output_ids, output_digests;
  std::vector<std::int64_t> output_sizes;
  // Walks the samples in profile order, so the order in which the caller lists the objects does
  // not alter the output inventory.
  for (const NormSampleBinding& sample : profile_.samples) {
    const NormOriginalObjects& item = *by_id.at(sample.sample_id);
    require_permission(permitted_);
    // Input and reference must hash to the bound digests before they are interpreted. The output
    // has no expected digest; its hash is only recorded for the inventory.
    if (detail::chunked_sha256(item.input_payload, permitted_) != sample.input_plaintext_sha256 ||
        detail::chunked_sha256(item.reference_payload, permitted_) !=
            sample.reference_plaintext_sha256) {
      error("reference_mismatch");
    }
    std::string output_digest = detail::chunked_sha256(item.output_payload, permitted_);
    const NormItems reference = extract(item.input_payload, item.reference_payload);
    if (item_count(reference) == 0) error("reference_invalid");
    const NormItems observed = extract(item.input_payload, item.output_payload);
    // Keeps the largest error per metric over the samples and not an average: errors of 120, 450
    // and 300 leave a peak of 450, which fails a limit of 400 however good the other samples are.
    for (std::size_t index = 0; index < profile_.metrics.size(); ++index) {
      const norm_profile::NormMetricCriterion& criterion = profile_.metrics[index];
      const metrics::MetricMeasurement measurement =
          measure(criterion, reference, observed, profile_.work_bounds, permitted_);
      if (measurement.algorithm_id != criterion.algorithm_id) error("representation_invalid");
      if (measurement.error_ppm > peaks[index]) peaks[index] = measurement.error_ppm;
    }
    sample_ids.push_back(sample.sample_id);
    output_ids.push_back(item.output_object_id);
    output_sizes.push_back(static_cast<std::int64_t>(item.output_payload.size()));
    output_digests.push_back(std::move(output_digest));
  }
  require_permission(permitted_);
  // Runs once all samples are measured. A peak equal to its limit passes, and a single metric
  // above its limit refuses the whole comparison.
  for (std::size_t index = 0; index < peaks.size(); ++index) {
    if (peaks[index] > profile_.metrics[index].maximum_error_ppm) error("tolerance_exceeded");
  }

  NormComparisonObservation observation;
  observation.job_id = context_.job_id;
  observation.execution_spec_sha256 = context_.execution_spec_sha256;
  observation.output_contract_sha256 = profile_.sha256;
  observation.input_root_sha256 = profile_.input_root_sha256;
  observation.sample_coverage_sha256 = profile_.sample_coverage_sha256;
  observation.reference_inventory_sha256 = profile_.reference_inventory_sha256;
  observation.observed_output_inventory_sha256 =
      detail::output_inventory_sha256(sample_ids, output_ids, output_sizes, output_digests);
  observation.sample_count = static_cast<std::int64_t>(profile_.samples.size());
  for (std::size_t index = 0; index < peaks.size(); ++index) {
    const norm_profile::NormMetricCriterion& criterion = profile_.metrics[index];
    // Within the declared maximum, so within a million.
    observation.peaks.push_back({criterion.name, criterion.algorithm_id, peaks[index].get_si(),
                                 criterion.maximum_error_ppm});
  }
  // Asked one last time so that a withdrawal during the final steps still holds back the finished
  // result.
  require_permission(permitted_);
  return observation;
}

}  // namespace vellox::inference::norm_consumer
