/*
 * Reads, writes, checks and hashes the records that bind a natural performance workload, either as
 * one unit or as a complete batch of units. Reading settles only the shape of the JSON, so a
 * record that was read still has to pass validate before its values mean anything. A batch check
 * runs the unit check on its members and then ties them to the batch header and to each other. The
 * wrapper type at the end holds one of three forms in a variant and passes calls on to whichever
 * it holds.
 */
#include <set>

#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

using detail::read_optional_text;
using detail::read_text;
using detail::read_u64;
using detail::RecordFields;

// Position matters: read fetches fields by index into this list, so inserting or moving a key
// shifts the later indexes. Index 11, for example, must stay parent_attempt_id, the one field read
// as optional.
constexpr std::string_view UNIT_KEYS[] = {"action_kind",
                                          "action_schema_revision",
                                          "attempt_id",
                                          "attempt_number",
                                          "batch_identity_sha256",
                                          "cardinality",
                                          "execution_mode",
                                          "frozen_pass_set_sha256",
                                          "input_state",
                                          "job_set_sha256",
                                          "ordinal",
                                          "parent_attempt_id",
                                          "partition_sha256",
                                          "plan_sha256",
                                          "policy_revision",
                                          "policy_sha256",
                                          "residual_set_sha256",
                                          "seed_domain",
                                          "segment_id",
                                          "source_plaintext_sha256",
                                          "text_authority_sha256"};
// The order is not alphabetical, since binding_scope comes first; the indexes used by the batch
// read depend on it as it stands.
constexpr std::string_view BATCH_KEYS[] = {"binding_scope",
                                           "action_kind",
                                           "action_schema_revision",
                                           "batch_identity_sha256",
                                           "cardinality",
                                           "execution_mode",
                                           "frozen_pass_set_sha256",
                                           "input_state",
                                           "job_set_sha256",
                                           "partition_sha256",
                                           "policy_revision",
                                           "policy_sha256",
                                           "residual_set_sha256",
                                           "units"};

constexpr std::string_view ACTION_KIND = "dialogue-natural-performance-batch";
constexpr std::string_view REVISION_V2 = "quarn-localization-natural-performance-action-v2";
constexpr std::string_view REVISION_V3 = "quarn-localization-natural-performance-action-v3";
constexpr std::string_view VOICE_AUTHORITY_BOUND = "VOICE_AUTHORITY_BOUND";
// Bounds the cardinality a single unit may claim. A batch has the tighter limit below, because its
// cardinality must equal the number of units it holds.
constexpr std::uint64_t MAX_CARDINALITY = 1000000;
constexpr std::size_t MAX_BATCH_UNITS = 1365;

// The values of one field over all units are pairwise distinct.
template <class Field>
bool distinct(const std::vector<QuarnNaturalPerformanceWorkloadBindingV2>& units, Field field) {
  // Holds views, not copies, so what field returns must point into the unit itself and outlive the
  // loop.
  std::set<std::string_view> seen;
  for (const QuarnNaturalPerformanceWorkloadBindingV2& unit : units) {
    // The insert reports false when an equal value is already present, so the search ends at the
    // first duplicate.
    if (!seen.insert(field(unit)).second) return false;
  }
  return true;
}

}  // namespace

// Gives nothing if the key set is wrong or a field fails to read; the half-filled record is
// dropped. Ranges, digests and fixed words are left to validate.
std::optional<QuarnNaturalPerformanceWorkloadBindingV2>
QuarnNaturalPerformanceWorkloadBindingV2::read(const base::Json& value) {
  const auto f = RecordFields::open(value, UNIT_KEYS);
  QuarnNaturalPerformanceWorkloadBindingV2 u;
  if (!f || !read_text((*f)[0], u.action_kind) || !read_text((*f)[1], u.action_schema_revision) ||
      !read_text((*f)[2], u.attempt_id) || !read_u64((*f)[3], u.attempt_number) ||
      !read_text((*f)[4], u.batch_identity_sha256) || !read_u64((*f)[5], u.cardinality) ||
      !read_text((*f)[6], u.execution_mode) || !read_text((*f)[7], u.frozen_pass_set_sha256) ||
      !read_text((*f)[8], u.input_state) || !read_text((*f)[9], u.job_set_sha256) ||
      !read_u64((*f)[10], u.ordinal) || !read_optional_text((*f)[11], u.parent_attempt_id) ||
      !read_text((*f)[12], u.partition_sha256) || !read_text((*f)[13], u.plan_sha256) ||
      !read_text((*f)[14], u.policy_revision) || !read_text((*f)[15], u.policy_sha256) ||
      !read_text((*f)[16], u.residual_set_sha256) || !read_text((*f)[17], u.seed_domain) ||
      !read_text((*f)[18], u.segment_id) || !read_text((*f)[19], u.source_plaintext_sha256) ||
      !read_text((*f)[20], u.text_authority_sha256))
    return std::nullopt;
  return u;
}

// Must write exactly the keys that read accepts, or a written record could not be read back. The
// parent key is written even when there is no parent.
base::Json QuarnNaturalPerformanceWorkloadBindingV2::to_json() const {
  return base::JsonObject{{"action_kind", action_kind},
                          {"action_schema_revision", action_schema_revision},
                          {"attempt_id", attempt_id},
                          {"attempt_number", attempt_number},
                          {"batch_identity_sha256", batch_identity_sha256},
                          {"cardinality", cardinality},
                          {"execution_mode", execution_mode},
                          {"frozen_pass_set_sha256", frozen_pass_set_sha256},
                          {"input_state", input_state},
                          {"job_set_sha256", job_set_sha256},
                          {"ordinal", ordinal},
                          {"parent_attempt_id", detail::optional_json(parent_attempt_id)},
                          {"partition_sha256", partition_sha256},
                          {"plan_sha256", plan_sha256},
                          {"policy_revision", policy_revision},
                          {"policy_sha256", policy_sha256},
                          {"residual_set_sha256", residual_set_sha256},
                          {"seed_domain", seed_domain},
                          {"segment_id", segment_id},
                          {"source_plaintext_sha256", source_plaintext_sha256},
                          {"text_authority_sha256", text_authority_sha256}};
}

// Accepts both revisions despite the type's name. The checks go from fixed words to tokens,
// attempt numbering, position and digests, and the first failure ends the check.
bool QuarnNaturalPerformanceWorkloadBindingV2::validate() const {
  if (action_kind != ACTION_KIND) return false;
  // Revision, policy revision and execution mode must agree as a set: a v2 action with the v3
  // policy is refused even though both strings are known.
  if (action_schema_revision == REVISION_V2) {
    if (policy_revision != "dialogue-natural-performance-v2" || execution_mode != "fresh-four-plus")
      return false;
  } else if (action_schema_revision == REVISION_V3) {
    if (policy_revision != "dialogue-natural-performance-v3" ||
        execution_mode != "fresh-recipe-candidates")
      return false;
  } else {
    return false;
  }
  // A unit on its own may be in either state; the batch check narrows this to
  // VOICE_AUTHORITY_BOUND.
  if (input_state != VOICE_AUTHORITY_BOUND && input_state != "PLANNED") return false;
  if (!valid_binding_token(attempt_id) || !valid_binding_token(seed_domain)) return false;
  if (attempt_number < 1 || attempt_number > MAX_CANONICAL_INTEGER) return false;
  // A first attempt must have no parent and a later one must have one. Attempt 1 with a parent
  // compares true with true and is refused; attempt 2 without one compares false with false and is
  // refused too.
  if (parent_attempt_id.has_value() == (attempt_number == 1)) return false;
  // A parent must be a well-formed token and may not name the attempt itself. Whether that parent
  // exists can't be told from this record.
  if (parent_attempt_id &&
      (!valid_binding_token(*parent_attempt_id) || *parent_attempt_id == attempt_id))
    return false;
  // Ordinals count from zero, so a cardinality of 3 allows 0, 1 and 2. A cardinality of zero is
  // refused first.
  if (cardinality < 1 || cardinality > MAX_CARDINALITY || ordinal >= cardinality) return false;
  // The segment_id is held to the digest format as well, unlike attempt_id and seed_domain, which
  // are checked as tokens above.
  for (const std::string* digest :
       {&batch_identity_sha256, &frozen_pass_set_sha256, &job_set_sha256, &partition_sha256,
        &plan_sha256, &policy_sha256, &residual_set_sha256, &segment_id, &source_plaintext_sha256,
        &text_authority_sha256}) {
    if (!is_digest_text(*digest)) return false;
  }
  return true;
}

// The units are read as nested records at index 13, and if that fails the whole batch is refused.
// Agreement between header and units is not looked at yet.
std::optional<QuarnNaturalPerformanceBatchWorkloadBindingV3>
QuarnNaturalPerformanceBatchWorkloadBindingV3::read(const base::Json& value) {
  const auto f = RecordFields::open(value, BATCH_KEYS);
  QuarnNaturalPerformanceBatchWorkloadBindingV3 b;
  if (!f || !read_text((*f)[0], b.binding_scope) || !read_text((*f)[1], b.action_kind) ||
      !read_text((*f)[2], b.action_schema_revision) ||
      !read_text((*f)[3], b.batch_identity_sha256) || !read_u64((*f)[4], b.cardinality) ||
      !read_text((*f)[5], b.execution_mode) || !read_text((*f)[6], b.frozen_pass_set_sha256) ||
      !read_text((*f)[7], b.input_state) || !read_text((*f)[8], b.job_set_sha256) ||
      !read_text((*f)[9], b.partition_sha256) || !read_text((*f)[10], b.policy_revision) ||
      !read_text((*f)[11], b.policy_sha256) || !read_text((*f)[12], b.residual_set_sha256) ||
      !detail::read_records((*f)[13], b.units))
    return std::nullopt;
  return b;
}

base::Json QuarnNaturalPerformanceBatchWorkloadBindingV3::to_json() const {
  return base::JsonObject{{"binding_scope", binding_scope},
                          {"action_kind", action_kind},
                          {"action_schema_revision", action_schema_revision},
                          {"batch_identity_sha256", batch_identity_sha256},
                          {"cardinality", cardinality},
                          {"execution_mode", execution_mode},
                          {"frozen_pass_set_sha256", frozen_pass_set_sha256},
                          {"input_state", input_state},
                          {"job_set_sha256", job_set_sha256},
                          {"partition_sha256", partition_sha256},
                          {"policy_revision", policy_revision},
                          {"policy_sha256", policy_sha256},
                          {"residual_set_sha256", residual_set_sha256},
                          {"units", detail::records_json(units)}};
}

// Most header fields have no format check of their own here. They are compared with units that
// have passed their own validation, and as there is at least one unit, a malformed header value
// can't match.
bool QuarnNaturalPerformanceBatchWorkloadBindingV3::validate() const {
  if (binding_scope != "complete-batch") return false;
  const std::size_t n = units.size();
  // The batch must be whole: the stated cardinality has to equal the number of units present, so a
  // header saying 5 with 4 units is refused.
  if (n < 1 || n > MAX_BATCH_UNITS || cardinality != n) return false;
  // Both known revision strings are 48 characters long, so this only rules out other lengths
  // early; the loop settles the exact value.
  if (action_schema_revision.size() != 48) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const QuarnNaturalPerformanceWorkloadBindingV2& unit = units[i];
    // The ordinal must equal the index, so units have to arrive sorted with no gap or repeat: 0,
    // 1, 2 passes and 0, 2, 1 does not. Only first attempts under the v3 revision are allowed, so
    // a retry can't be part of a batch.
    if (!unit.validate() || unit.ordinal != i || unit.attempt_number != 1 ||
        unit.parent_attempt_id || unit.action_schema_revision != REVISION_V3 ||
        unit.input_state != VOICE_AUTHORITY_BOUND)
      return false;
    // Each value shared by the batch is repeated in its units and must match the header exactly.
    // The unit's own cardinality must also be the batch size, so a unit taken from a batch of
    // another size fails.
    if (unit.action_kind != action_kind || unit.action_schema_revision != action_schema_revision ||
        unit.batch_identity_sha256 != batch_identity_sha256 ||
        unit.execution_mode != execution_mode ||
        unit.frozen_pass_set_sha256 != frozen_pass_set_sha256 || unit.input_state != input_state ||
        unit.job_set_sha256 != job_set_sha256 || unit.partition_sha256 != partition_sha256 ||
        unit.policy_revision != policy_revision || unit.policy_sha256 != policy_sha256 ||
        unit.residual_set_sha256 != residual_set_sha256 || unit.cardinality != n)
      return false;
  }
  using Unit = QuarnNaturalPerformanceWorkloadBindingV2;
  // These five must not repeat within a batch, while source_plaintext_sha256 may. The explicit
  // string_view return type is needed: without it the lambda would return a string copy, and the
  // set would keep a view of a destroyed temporary.
  return distinct(units, [](const Unit& u) -> std::string_view { return u.segment_id; }) &&
         distinct(units, [](const Unit& u) -> std::string_view { return u.attempt_id; }) &&
         distinct(units, [](const Unit& u) -> std::string_view { return u.seed_domain; }) &&
         distinct(units, [](const Unit& u) -> std::string_view { return u.plan_sha256; }) &&
         distinct(units, [](const Unit& u) -> std::string_view { return u.text_authority_sha256; });
}

std::optional<QuarnNaturalPerformanceWorkloadBinding> QuarnNaturalPerformanceWorkloadBinding::read(
    const base::Json& value) {
  // Each form refuses keys outside its own and needs all of its own, so at most one fits.
  if (auto unit = QuarnNaturalPerformanceWorkloadBindingV2::read(value))
    return QuarnNaturalPerformanceWorkloadBinding{std::move(*unit)};
  if (auto batch = QuarnNaturalPerformanceBatchWorkloadBindingV3::read(value))
    return QuarnNaturalPerformanceWorkloadBinding{std::move(*batch)};
  // The last form tried; if it does not fit either, the value is no known binding and the caller
  // gets nothing.
  if (auto original = original::QuarnOriginalComputeWorkloadBinding::read(value))
    return QuarnNaturalPerformanceWorkloadBinding{std::move(*original)};
  return std::nullopt;
}

// The held form is written bare, with no tag for its kind, so read has to tell the forms apart by
// their keys. A form added to the variant needs its own to_json and validate.
base::Json QuarnNaturalPerformanceWorkloadBinding::to_json() const {
  return std::visit([](const auto& held) { return held.to_json(); }, form);
}

bool QuarnNaturalPerformanceWorkloadBinding::validate() const {
  return std::visit([](const auto& held) { return held.validate(); }, form);
}

// Hashes the canonical text of the record, not the bytes it was read from. It does not call
// validate, so a digest says nothing about whether the binding is acceptable.
std::string QuarnNaturalPerformanceWorkloadBinding::document_sha256() const {
  return sha256_hex(canonical_json(to_json()));
}

}  // namespace vellox_razod_agent::common_compute_runtime
