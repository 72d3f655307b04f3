/*
 * Turns a JSON document into a ProposedNormProfile or refuses it through invalid(). from_bytes
 * limits the size, parses, hands the value to from_json and then requires its input to equal the
 * canonical form rebuilt there. from_json works inwards from the exact key set to single values,
 * metrics and samples, and then applies the rules that span several entries. Only after that does
 * it serialise the payload and derive the three digests. The helpers return a checked value or
 * throw, so a partly filled profile is not handed out.
 */
#include "vellox/inference/norm_profile.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "vellox/archive/format.hpp"

namespace vellox::inference::norm_profile {

namespace {

// Returns a reference into the JSON value, so the caller must copy it before the payload goes
// away; from_json does so by assigning it to a string member. The type is tested first because the
// string view is read only from a string.
const std::string& choice_of(const base::Json& value, std::span<const std::string_view> choices) {
  if (!value.is_string() ||
      std::find(choices.begin(), choices.end(), value.as_string_view()) == choices.end()) {
    detail::invalid();
  }
  return value.as_string();
}

void require_text(const base::Json& value, std::string_view expected) {
  if (!value.is_string() || value.as_string_view() != expected) detail::invalid();
}

// to_int64 gives an empty optional for an integer too big for 64 bits. An empty optional is
// unequal to any expected number, so such a value is refused here without a separate test.
void require_integer(const base::Json& value, std::int64_t expected) {
  if (!value.is_integer() || value.to_int64() != expected) detail::invalid();
}

// An empty array is refused as well as one that is too long, so callers may rely on at least one
// entry.
const base::JsonArray& list_of(const base::Json& value, std::size_t maximum) {
  if (!value.is_array() || value.size() < 1 || value.size() > maximum) detail::invalid();
  return value.as_array();
}

// Serialising can fail for reasons of its own. An InferenceNormError keeps its code, while other
// standard exceptions are turned into the profile error, so callers have one type to handle.
std::string canonical(const base::Json& value) {
  try {
    return format::canonical_json(value);
  } catch (const InferenceNormError&) {
    throw;
  } catch (const std::exception&) {
    detail::invalid();
  }
}

}  // namespace

namespace detail {

// Declared [[noreturn]] in the header, which is why callers can use a value straight after the
// check without an else branch.
void invalid() { throw InferenceNormError("inference_norm_profile_invalid"); }

// Equal size together with the presence of each listed name means exactly these keys: a missing
// field and an extra one both fail. This holds only while the list passed in has no repeated name.
const base::Json& object(const base::Json& value, std::initializer_list<std::string_view> fields) {
  if (!value.is_object() || value.size() != fields.size()) invalid();
  for (std::string_view field : fields) {
    if (value.find(field) == nullptr) invalid();
  }
  return value;
}

std::int64_t integer(const base::Json& value, std::int64_t minimum, std::int64_t maximum) {
  // A big integer has no int64 value, so it is out of range rather than wrapped.
  const std::optional<std::int64_t> number = value.is_integer() ? value.to_int64() : std::nullopt;
  if (!number || *number < minimum || *number > maximum) invalid();
  return *number;
}

const std::string& digest(const base::Json& value) {
  if (!format::is_digest(value)) invalid();
  return value.as_string();
}

namespace {

struct MetricName {
  std::string_view workload;
  std::string_view name;
  std::string_view algorithm;
};

// A metric name is valid only together with its workload, and the row fixes its algorithm.
// "vector_cosine_distance_ppm" under "inference.audio" matches no row and is refused, although
// audio uses the same cosine algorithm under another name.
constexpr MetricName METRIC_TABLE[] = {
    {"inference.text", "token_edit_distance_ppm", metrics::TOKEN_ALGORITHM},
    {"inference.embedding", "vector_cosine_distance_ppm", metrics::COSINE_ALGORITHM},
    {"inference.embedding", "vector_max_abs_error_ppm", metrics::ABSOLUTE_ALGORITHM},
    {"inference.audio", "audio_embedding_distance_ppm", metrics::COSINE_ALGORITHM},
};

}  // namespace

NormMetricCriterion criterion(const base::Json& value, std::string_view workload) {
  // The name is read before the key set is checked, because it decides which keys are required.
  // The value may not even be an object yet, hence the guard.
  const base::Json* name = value.is_object() ? value.find("name") : nullptr;
  if (name == nullptr || !name->is_string()) invalid();
  const auto entry =
      std::find_if(std::begin(METRIC_TABLE), std::end(METRIC_TABLE), [&](const MetricName& row) {
        return row.workload == workload && row.name == name->as_string_view();
      });
  if (entry == std::end(METRIC_TABLE)) invalid();
  // Only the absolute error metric takes a scale. It is required there and refused for the others,
  // since the key set must match exactly.
  const bool absolute = entry->name == "vector_max_abs_error_ppm";
  if (absolute) {
    object(value, {"algorithm", "name", "maximum_error_ppm", "scale"});
  } else {
    object(value, {"algorithm", "name", "maximum_error_ppm"});
  }
  // The document has to spell out the algorithm even though the name already implies it; a
  // disagreement between the two is refused.
  require_text(value.at("algorithm"), entry->algorithm);
  NormMetricCriterion out;
  out.name = std::string(entry->name);
  out.algorithm_id = std::string(entry->algorithm);
  // Both ends are allowed, so a maximum of 0 is a valid declaration.
  out.maximum_error_ppm = integer(value.at("maximum_error_ppm"), 0, metrics::PPM);
  if (absolute) {
    // Both parts use the default range of integer(), which starts at 1, so a zero denominator
    // cannot reach the scale.
    const base::Json& scale = object(value.at("scale"), {"numerator", "denominator"});
    const std::int64_t numerator = integer(scale.at("numerator"));
    const std::int64_t denominator = integer(scale.at("denominator"));
    out.scale.emplace(numerator, denominator);
  }
  return out;
}

// Checks one entry by itself. Repeated ids and the total size can only be judged across all
// samples, so from_json does that afterwards.
NormSampleBinding sample(const base::Json& value) {
  object(value, {"sample_id", "input_object_id", "input_plaintext_bytes", "input_plaintext_sha256",
                 "reference_object_id", "reference_plaintext_bytes", "reference_plaintext_sha256",
                 "maximum_output_bytes"});
  NormSampleBinding out;
  out.sample_id = digest(value.at("sample_id"));
  out.input_object_id = digest(value.at("input_object_id"));
  out.input_plaintext_bytes = integer(value.at("input_plaintext_bytes"), 1, MAX_OBJECT_BYTES);
  out.input_plaintext_sha256 = digest(value.at("input_plaintext_sha256"));
  out.reference_object_id = digest(value.at("reference_object_id"));
  out.reference_plaintext_bytes =
      integer(value.at("reference_plaintext_bytes"), 1, MAX_OBJECT_BYTES);
  out.reference_plaintext_sha256 = digest(value.at("reference_plaintext_sha256"));
  out.maximum_output_bytes = integer(value.at("maximum_output_bytes"), 1, MAX_OBJECT_BYTES);
  return out;
}

}  // namespace detail

using detail::digest;
using detail::integer;
using detail::invalid;
using detail::object;

ProposedNormProfile ProposedNormProfile::from_json(const base::Json& payload) {
  // An unknown key is refused rather than skipped. The whole payload is hashed later, so a skipped
  // key would change the digest without having been checked.
  object(payload, {"format",
                   "version",
                   "product_namespace",
                   "workload_kind",
                   "producer_platform",
                   "requester_platform",
                   "producer_runner_revision_sha256",
                   "consumer_revision_sha256",
                   "model_profile_sha256",
                   "target_pack_manifest_sha256",
                   "input_root_sha256",
                   "task_binding_sha256",
                   "reference_authority_sha256",
                   "reference_programme_sha256",
                   "preprocessor_revision_sha256",
                   "minimum_samples",
                   "work_bounds",
                   "consumer_resources",
                   "metrics",
                   "samples"});
  require_text(payload.at("format"), FORMAT);
  require_integer(payload.at("version"), 1);
  require_text(payload.at("product_namespace"), "ai");

  ProposedNormProfile out;
  out.workload_kind = choice_of(payload.at("workload_kind"), WORKLOADS);
  out.producer_platform = choice_of(payload.at("producer_platform"), PLATFORMS);
  out.requester_platform = choice_of(payload.at("requester_platform"), PLATFORMS);
  out.producer_runner_revision_sha256 = digest(payload.at("producer_runner_revision_sha256"));
  out.consumer_revision_sha256 = digest(payload.at("consumer_revision_sha256"));
  out.model_profile_sha256 = digest(payload.at("model_profile_sha256"));
  out.target_pack_manifest_sha256 = digest(payload.at("target_pack_manifest_sha256"));
  out.input_root_sha256 = digest(payload.at("input_root_sha256"));
  out.task_binding_sha256 = digest(payload.at("task_binding_sha256"));
  out.reference_authority_sha256 = digest(payload.at("reference_authority_sha256"));
  out.reference_programme_sha256 = digest(payload.at("reference_programme_sha256"));

  const base::Json& preprocessor = payload.at("preprocessor_revision_sha256");
  // An embedding has to state null here; leaving the key out already fails the key check. The
  // other workloads need a digest.
  if (out.workload_kind == "inference.embedding") {
    if (!preprocessor.is_null()) invalid();
  } else {
    out.preprocessor_revision_sha256 = digest(preprocessor);
  }

  out.minimum_samples = integer(payload.at("minimum_samples"), 1, MAX_SAMPLES);

  const base::Json& bounds =
      object(payload.at("work_bounds"),
             {"maximum_token_items", "maximum_vector_items", "maximum_cell_updates"});
  {
    // The metric module judges the values; its own code is not passed on.
    const auto read = [&](std::string_view key) {
      const base::Json& value = bounds.at(key);
      const std::optional<std::int64_t> number =
          value.is_integer() ? value.to_int64() : std::nullopt;
      if (!number) invalid();
      return *number;
    };
    // invalid() called from read passes through this handler, because InferenceNormError is not an
    // InferenceMetricError. Only a refusal by the bounds constructor is translated.
    try {
      out.work_bounds = metrics::MetricWorkBounds(
          read("maximum_token_items"), read("maximum_vector_items"), read("maximum_cell_updates"));
    } catch (const metrics::InferenceMetricError&) {
      invalid();
    }
  }

  const base::Json& resources =
      object(payload.at("consumer_resources"),
             {"format", "version", "backend", "cpu_threads", "runner_ram_bytes"});
  require_text(resources.at("format"), "vellox-common-compute-runner-resources");
  require_integer(resources.at("version"), 1);
  require_text(resources.at("backend"), "cpu");
  require_integer(resources.at("cpu_threads"), 1);
  out.consumer_ram_bytes = integer(resources.at("runner_ram_bytes"));

  // The workload is passed along to select the table rows. Text and audio have one row each, so a
  // second metric could only repeat the name and would fail the ordering check; embeddings can
  // list both of theirs.
  for (const base::Json& item : list_of(payload.at("metrics"), 2)) {
    out.metrics.push_back(detail::criterion(item, out.workload_kind));
  }
  for (std::size_t i = 1; i < out.metrics.size(); ++i) {
    // Strictly ascending by code point: sorted and without repeats.
    if (!(out.metrics[i - 1].name < out.metrics[i].name)) invalid();
  }

  for (const base::Json& item : list_of(payload.at("samples"), MAX_SAMPLES)) {
    out.samples.push_back(detail::sample(item));
  }
  if (static_cast<std::int64_t>(out.samples.size()) < out.minimum_samples) invalid();
  {
    // The set holds views into out.samples, which must not grow or change while the set is in use.
    // The samples themselves need not be sorted, only distinct.
    std::set<std::string_view> sample_ids;
    for (const NormSampleBinding& binding : out.samples) sample_ids.insert(binding.sample_id);
    if (sample_ids.size() != out.samples.size()) invalid();
  }
  {
    // Inputs and references share one set, so an object id may appear once in the whole profile:
    // the input of one sample cannot be the reference of another, nor of the same one.
    std::set<std::string_view> object_ids;
    std::int64_t total = 0;
    for (const NormSampleBinding& binding : out.samples) {
      for (const std::string* id : {&binding.input_object_id, &binding.reference_object_id}) {
        if (!object_ids.insert(*id).second) invalid();
      }
      // Each term is at most MAX_OBJECT_BYTES and the check runs after every sample, so the sum
      // never comes near int64's range.
      total += binding.input_plaintext_bytes + binding.reference_plaintext_bytes +
               binding.maximum_output_bytes;
      // The limit covers all samples together. One sample whose input and reference are both at
      // the maximum uses 2 * 67108848 = 134217696 bytes, which leaves 32 bytes for its output.
      if (total > MAX_TOTAL_BYTES) invalid();
    }
  }

  out.document = canonical(payload);
  if (out.document.empty() || out.document.size() > MAX_PROFILE_BYTES) invalid();

  // The inventory lists the references alone, in the order of the samples, so its digest does not
  // depend on inputs or output limits. Reordering the samples does change it.
  base::Json inventory = base::Json::array();
  for (const NormSampleBinding& binding : out.samples) {
    base::Json entry = base::Json::object();
    entry["sample_id"] = binding.sample_id;
    entry["object_id"] = binding.reference_object_id;
    entry["role"] = "verification.reference";
    entry["plaintext_bytes"] = binding.reference_plaintext_bytes;
    entry["plaintext_sha256"] = binding.reference_plaintext_sha256;
    inventory.as_array().push_back(std::move(entry));
  }

  out.sha256 = format::sha256_bytes(out.document);
  // The coverage digest is taken over the samples as given in the payload, with all their fields,
  // so it changes with any binding, even when the reference inventory stays the same.
  out.sample_coverage_sha256 = format::sha256_bytes(canonical(payload.at("samples")));
  out.reference_inventory_sha256 = format::sha256_bytes(canonical(inventory));
  return out;
}

// The size is checked before parsing, so oversized input costs no parser work. from_json is called
// outside the try block because it already reports its own refusals.
ProposedNormProfile ProposedNormProfile::from_bytes(std::string_view raw) {
  if (raw.empty() || raw.size() > MAX_PROFILE_BYTES) invalid();
  base::Json parsed;
  try {
    // A valid profile nests four levels; anything far deeper is refused by the reader.
    parsed = base::parse_json(raw, {.max_bytes = MAX_PROFILE_BYTES, .max_depth = 64});
  } catch (const std::exception&) {
    invalid();
  }
  ProposedNormProfile profile = from_json(parsed);
  // Different spacing or key order can describe the same document. Comparing with the rebuilt
  // canonical bytes refuses such variants, so an accepted profile's sha256 is also the digest of
  // the raw input.
  if (profile.document != raw) invalid();
  return profile;
}

// Returns a reference to a member, valid only as long as the profile lives. An unknown name is a
// mistake by the caller and not a bad document, so it throws a plain std::invalid_argument that
// handlers for InferenceNormError do not catch.
const std::string& ProposedNormProfile::field(std::string_view name) const {
  if (name == "input_root_sha256") return input_root_sha256;
  if (name == "model_profile_sha256") return model_profile_sha256;
  if (name == "target_pack_manifest_sha256") return target_pack_manifest_sha256;
  if (name == "producer_runner_revision_sha256") return producer_runner_revision_sha256;
  if (name == "consumer_revision_sha256") return consumer_revision_sha256;
  if (name == "producer_platform") return producer_platform;
  if (name == "requester_platform") return requester_platform;
  throw std::invalid_argument("unknown profile binding");
}

}  // namespace vellox::inference::norm_profile
