/*
 * Turns the workload binding of an original-compute batch from JSON into typed values and back,
 * then judges it in two stages. Reading settles only the shape; validate decides the values and
 * answers with a bool, while validate_inputs compares the spec's encrypted inputs with the
 * binding's batch digest and throws on a mismatch. validate_inputs does not call validate, so a
 * caller that needs both guarantees has to run both. The key tables and the field indexes in the
 * readers depend on each other and have to change together.
 */
#include "vellox-razod-agent/src/documents/common_compute_runtime/original.hpp"

#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_runtime::original {
namespace {

using detail::read_records;
using detail::read_text;
using detail::read_u64;
using detail::RecordFields;

// The unit reader picks fields by their position in this table, so the order here fixes the
// meaning of indexes 0 to 2.
constexpr std::string_view UNIT_KEYS[] = {"ordinal", "source_ordinal", "request_sha256"};
// Positions 0 to 17 are the indexes used by the binding reader; a key inserted in the middle
// shifts the indexes after it.
constexpr std::string_view BINDING_KEYS[] = {
    "format",
    "schema_version",
    "action_kind",
    "action_schema_revision",
    "binding_scope",
    "input_state",
    "input_batch_sha256",
    "original_text_policy_sha256",
    "natural_action_schema_revision",
    "natural_policy_sha256",
    "natural_execution_mode",
    "recipe_revision",
    "recipe_sha256",
    "runtime_sha256",
    "source_coverage_sha256",
    "total_record_count",
    "cardinality",
    "units",
};

// Limits cardinality and, since that must equal units.size(), the length of the unit list as well.
constexpr std::size_t MAX_UNITS = 10;
// The batch object counts toward these bounds, and as exactly one is allowed, at least one other
// input has to come with it.
constexpr std::size_t MIN_INPUTS = 2;
constexpr std::size_t MAX_INPUTS = 32;
constexpr std::uint64_t MAX_CIPHERTEXT_TOTAL = 134217728;  // 128 MiB
// Holds for the batch object alone, on top of the MAX_INPUT_PLAINTEXT_BYTES limit that applies to
// each input.
constexpr std::uint64_t MAX_BATCH_PLAINTEXT = 1048576;     // 1 MiB

}  // namespace

std::optional<QuarnOriginalComputeUnit> QuarnOriginalComputeUnit::read(const base::Json& value) {
  const auto f = RecordFields::open(value, UNIT_KEYS);
  QuarnOriginalComputeUnit u;
  // The test of f stands first so that the short-circuit keeps an empty result from being
  // dereferenced. A partly filled unit is dropped on failure.
  if (!f || !read_u64((*f)[0], u.ordinal) || !read_u64((*f)[1], u.source_ordinal) ||
      !read_text((*f)[2], u.request_sha256))
    return std::nullopt;
  return u;
}

base::Json QuarnOriginalComputeUnit::to_json() const {
  return base::JsonObject{
      {"ordinal", ordinal}, {"source_ordinal", source_ordinal}, {"request_sha256", request_sha256}};
}

// A single unit that does not read fails the whole binding. A cardinality that disagrees with the
// unit list still reads, because the two are compared only in validate.
std::optional<QuarnOriginalComputeWorkloadBinding> QuarnOriginalComputeWorkloadBinding::read(
    const base::Json& value) {
  const auto f = RecordFields::open(value, BINDING_KEYS);
  QuarnOriginalComputeWorkloadBinding b;
  if (!f || !read_text((*f)[0], b.format) || !read_u64((*f)[1], b.schema_version) ||
      !read_text((*f)[2], b.action_kind) || !read_text((*f)[3], b.action_schema_revision) ||
      !read_text((*f)[4], b.binding_scope) || !read_text((*f)[5], b.input_state) ||
      !read_text((*f)[6], b.input_batch_sha256) ||
      !read_text((*f)[7], b.original_text_policy_sha256) ||
      !read_text((*f)[8], b.natural_action_schema_revision) ||
      !read_text((*f)[9], b.natural_policy_sha256) ||
      !read_text((*f)[10], b.natural_execution_mode) || !read_text((*f)[11], b.recipe_revision) ||
      !read_text((*f)[12], b.recipe_sha256) || !read_text((*f)[13], b.runtime_sha256) ||
      !read_text((*f)[14], b.source_coverage_sha256) || !read_u64((*f)[15], b.total_record_count) ||
      !read_u64((*f)[16], b.cardinality) || !read_records((*f)[17], b.units))
    return std::nullopt;
  return b;
}

base::Json QuarnOriginalComputeWorkloadBinding::to_json() const {
  return base::JsonObject{{"format", format},
                          {"schema_version", schema_version},
                          {"action_kind", action_kind},
                          {"action_schema_revision", action_schema_revision},
                          {"binding_scope", binding_scope},
                          {"input_state", input_state},
                          {"input_batch_sha256", input_batch_sha256},
                          {"original_text_policy_sha256", original_text_policy_sha256},
                          {"natural_action_schema_revision", natural_action_schema_revision},
                          {"natural_policy_sha256", natural_policy_sha256},
                          {"natural_execution_mode", natural_execution_mode},
                          {"recipe_revision", recipe_revision},
                          {"recipe_sha256", recipe_sha256},
                          {"runtime_sha256", runtime_sha256},
                          {"source_coverage_sha256", source_coverage_sha256},
                          {"total_record_count", total_record_count},
                          {"cardinality", cardinality},
                          {"units", detail::records_json(units)}};
}

// Reports a bad binding as false instead of throwing; bind_proposal of the work partition turns
// that into InvalidExecutionSpec.
bool QuarnOriginalComputeWorkloadBinding::validate() const {
  if (format != ORIGINAL_COMPUTE_BINDING_FORMAT || schema_version != 1 ||
      action_kind != "dialogue-original-audio-dub-batch" ||
      action_schema_revision != "quarn-localization-original-audio-dub-action-v1" ||
      binding_scope != "original-complete-batch" || input_state != "ORIGINAL_INPUTS_BOUND" ||
      original_text_policy_sha256 != ORIGINAL_TEXT_POLICY_SHA256 ||
      natural_action_schema_revision != "quarn-localization-natural-performance-action-v3" ||
      natural_policy_sha256 != NATURAL_POLICY_SHA256 ||
      natural_execution_mode != "fresh-recipe-candidates" || recipe_revision != RECIPE_REVISION ||
      recipe_sha256 != RECIPE_SHA256)
    return false;
  // These digests differ from batch to batch, so only their form can be judged here. The input
  // batch digest is matched against an actual object in validate_inputs.
  if (!is_digest_text(input_batch_sha256) || !is_digest_text(runtime_sha256) ||
      !is_digest_text(source_coverage_sha256))
    return false;
  if (total_record_count < 1 || total_record_count > MAX_CANONICAL_INTEGER) return false;
  if (cardinality < 1 || cardinality > MAX_UNITS || cardinality != units.size()) return false;
  for (std::size_t k = 0; k < units.size(); ++k) {
    const QuarnOriginalComputeUnit& unit = units[k];
    // ordinal is the place in this batch and source_ordinal the place in the source. With a total
    // of 23, three units over records 10, 11 and 12 carry ordinals 0, 1 and 2, and 22 is the
    // highest source record allowed.
    if (unit.ordinal != k || unit.source_ordinal >= total_record_count ||
        !is_digest_text(unit.request_sha256))
      return false;
    // A strict rise rules out duplicates as well as reordering, but gaps pass: 10, 12, 15 is
    // accepted here.
    if (k > 0 && unit.source_ordinal <= units[k - 1].source_ordinal) return false;
  }
  return true;
}

void QuarnOriginalComputeWorkloadBinding::validate_inputs(
    std::span<const CommonComputeEncryptedInput> inputs) const {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidExecutionSpec;
  // The object id is the digest of the canonical descriptor, so it changes with the media type,
  // the plaintext digest or the role. This ties the object to input_batch_sha256 without needing
  // its plaintext.
  const std::string expected_id = sha256_hex(canonical_json(
      base::JsonObject{{"media_type", ORIGINAL_INPUT_BATCH_MEDIA_TYPE},
                       {"plaintext_sha256", input_batch_sha256},
                       {"role", wire_json(CommonComputeInputRole::ContextMetadata)}}));
  const CommonComputeEncryptedInput* batch = nullptr;
  std::size_t batch_objects = 0;
  std::uint64_t ciphertext_total = 0;
  for (const CommonComputeEncryptedInput& input : inputs) {
    if (input.media_type == ORIGINAL_INPUT_BATCH_MEDIA_TYPE) {
      ++batch_objects;
      batch = &input;
    }
    // The sizes have not been bounded yet at this point, so the addition is one that can refuse,
    // and a refusal ends the check before the total is compared.
    if (!detail::add_size(ciphertext_total, input.ciphertext_bytes)) fail(invalid);
  }
  // The count test has to stay ahead of the batch-> tests: with no matching input the pointer is
  // still null, and the short-circuit stops there.
  if (inputs.size() < MIN_INPUTS || inputs.size() > MAX_INPUTS || batch_objects != 1 ||
      batch->object_id != expected_id || batch->role != CommonComputeInputRole::ContextMetadata ||
      ciphertext_total > MAX_CIPHERTEXT_TOTAL || batch->plaintext_bytes > MAX_BATCH_PLAINTEXT)
    fail(invalid);
  // The range test comes before the addition, so 16 is added to an already bounded size. A
  // plaintext of 100 bytes needs a ciphertext of exactly 116.
  for (const CommonComputeEncryptedInput& input : inputs) {
    if (input.plaintext_bytes < 1 || input.plaintext_bytes > MAX_INPUT_PLAINTEXT_BYTES ||
        input.ciphertext_bytes != input.plaintext_bytes + 16 ||
        input.role == CommonComputeInputRole::InferenceInput)
      fail(invalid);
  }
}

}  // namespace vellox_razod_agent::common_compute_runtime::original
