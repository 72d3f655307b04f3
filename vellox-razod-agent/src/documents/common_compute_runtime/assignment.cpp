/*
 * Turns the bytes of a provider's work assignment into a checked record, or throws the kind of the
 * first rule that fails. The work is done in two stages: ProviderAssignmentDocument::read settles
 * only the names and types of the members, and CommonComputeProviderAssignment::parse then applies
 * the rules. Parsing checks the outer members, reads the spec carried as text, compares the two,
 * and passes the input grants and the output context to their own validators. The record is filled
 * only after all of that, so a caller never receives one that is partly checked. The to_json
 * method writes the same members back, with null for those that are absent.
 */
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

using detail::read_bool;
using detail::read_enum;
using detail::read_list;
using detail::read_optional;
using detail::read_optional_text;
using detail::read_record;
using detail::read_records;
using detail::read_text;
using detail::read_u64;
using detail::RecordFields;

// The position in this list is the index used in ProviderAssignmentDocument::read:
// accepted_measurement is 0 and workload_kind is 24. The names are in alphabetical order, so a new
// one usually lands in the middle, and each index after it must then move up by one.
constexpr std::string_view ASSIGNMENT_KEYS[] = {"accepted_measurement",
                                                "accepted_work_cu",
                                                "artifact_ref_sha256",
                                                "execution_spec_document",
                                                "execution_spec_sha256",
                                                "expires_unix",
                                                "format",
                                                "input_key_envelope_document",
                                                "input_key_envelope_request",
                                                "input_object_read_grants",
                                                "input_object_upload_grants",
                                                "job_id",
                                                "lease_generation",
                                                "lease_id",
                                                "object_read_grants",
                                                "output_key_envelope_context",
                                                "pipeline_revision_sha256",
                                                "product_namespace",
                                                "result_manifest_document",
                                                "result_sha256",
                                                "role",
                                                "runner_ready",
                                                "schema_version",
                                                "state",
                                                "workload_kind"};

// Accepts a value of any type and keeps it as JSON. It serves members whose content isn't
// interpreted here; the provider's parse only asks whether they are present or empty.
bool read_any(const base::Json* value, base::Json& out) {
  if (value == nullptr) return false;
  out = *value;
  return true;
}

// A nested document carried as text: 1 to 64 KiB, ending in a line feed.
bool carried_document(const std::string& text) {
  // The test for empty text has to come first, because back() on an empty string is undefined.
  return !text.empty() && text.size() <= MAX_GRANT_DOCUMENT_BYTES && text.back() == '\n';
}

base::Json any_list(const std::vector<base::Json>& values) {
  return base::Json(base::JsonArray(values.begin(), values.end()));
}

}  // namespace

std::optional<ProviderAssignmentDocument> ProviderAssignmentDocument::read(
    const base::Json& value) {
  // Opens the value against the key list; the fields are then addressed by their index in it.
  const auto f = RecordFields::open(value, ASSIGNMENT_KEYS);
  ProviderAssignmentDocument d;
  // The test of f comes first in the chain, so no field is touched when the value couldn't be
  // opened. Reading stops at the first member of the wrong type, and the partly filled document is
  // dropped. Ranges, formats and agreement between members are left to the caller.
  if (!f ||
      !read_optional((*f)[0], d.accepted_measurement, read_record<CommonComputeMeasurement>) ||
      !read_u64((*f)[1], d.accepted_work_cu) || !read_text((*f)[2], d.artifact_ref_sha256) ||
      !read_optional_text((*f)[3], d.execution_spec_document) ||
      !read_optional_text((*f)[4], d.execution_spec_sha256) || !read_u64((*f)[5], d.expires_unix) ||
      !read_text((*f)[6], d.format) ||
      !read_optional_text((*f)[7], d.input_key_envelope_document) ||
      !read_optional((*f)[8], d.input_key_envelope_request, read_any) ||
      !read_records((*f)[9], d.input_object_read_grants) ||
      !read_list((*f)[10], d.input_object_upload_grants, read_any) ||
      !read_text((*f)[11], d.job_id) || !read_u64((*f)[12], d.lease_generation) ||
      !read_optional_text((*f)[13], d.lease_id) ||
      !read_list((*f)[14], d.object_read_grants, read_any) ||
      !read_optional((*f)[15], d.output_key_envelope_context,
                     read_record<OutputKeyEnvelopeContext>) ||
      !read_text((*f)[16], d.pipeline_revision_sha256) ||
      !read_enum((*f)[17], d.product_namespace) ||
      !read_optional_text((*f)[18], d.result_manifest_document) ||
      !read_optional_text((*f)[19], d.result_sha256) || !read_text((*f)[20], d.role) ||
      !read_optional((*f)[21], d.runner_ready, read_bool) ||
      !read_u64((*f)[22], d.schema_version) || !read_text((*f)[23], d.state) ||
      !read_enum((*f)[24], d.workload_kind))
    return std::nullopt;
  return d;
}

base::Json ProviderAssignmentDocument::to_json() const {
  using detail::optional_json;
  // Uses the same 25 names as the key list, and absent members are written as null instead of
  // being left out. A member added to one has to be added to the other, or a written document
  // would no longer match the list it is read with.
  return base::JsonObject{
      {"accepted_measurement",
       accepted_measurement ? accepted_measurement->to_json() : base::Json(nullptr)},
      {"accepted_work_cu", accepted_work_cu},
      {"artifact_ref_sha256", artifact_ref_sha256},
      {"execution_spec_document", optional_json(execution_spec_document)},
      {"execution_spec_sha256", optional_json(execution_spec_sha256)},
      {"expires_unix", expires_unix},
      {"format", format},
      {"input_key_envelope_document", optional_json(input_key_envelope_document)},
      {"input_key_envelope_request",
       input_key_envelope_request ? *input_key_envelope_request : base::Json(nullptr)},
      {"input_object_read_grants", detail::records_json(input_object_read_grants)},
      {"input_object_upload_grants", any_list(input_object_upload_grants)},
      {"job_id", job_id},
      {"lease_generation", lease_generation},
      {"lease_id", optional_json(lease_id)},
      {"object_read_grants", any_list(object_read_grants)},
      {"output_key_envelope_context",
       output_key_envelope_context ? output_key_envelope_context->to_json() : base::Json(nullptr)},
      {"pipeline_revision_sha256", pipeline_revision_sha256},
      {"product_namespace", wire_json(product_namespace)},
      {"result_manifest_document", optional_json(result_manifest_document)},
      {"result_sha256", optional_json(result_sha256)},
      {"role", role},
      {"runner_ready", runner_ready ? base::Json(*runner_ready) : base::Json(nullptr)},
      {"schema_version", schema_version},
      {"state", state},
      {"workload_kind", wire_json(workload_kind)}};
}

// Grants and inputs are paired by position and not looked up by id, so the right grants in another
// order are refused. Two empty lists pass.
void validate_grants(std::span<const CommonComputeInputReadGrant> grants,
                     std::span<const CommonComputeEncryptedInput> inputs) {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidAssignment;
  // Must come before the loop, which uses the index of a grant to reach into the inputs.
  if (grants.size() != inputs.size()) fail(invalid);
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const CommonComputeInputReadGrant& grant = grants[i];
    const CommonComputeEncryptedInput& input = inputs[i];
    // The first three comparisons tie the grant to its input. The rest tie the digest to the
    // grant's own text: it has to be well formed, and it has to equal the SHA-256 of the document
    // with its line feed. The hash is computed last, after the cheaper checks and the size limit.
    if (grant.object_id != input.object_id || grant.ciphertext_bytes != input.ciphertext_bytes ||
        grant.ciphertext_sha256 != input.ciphertext_sha256 || !is_digest_text(grant.grant_sha256) ||
        !carried_document(grant.grant_document) ||
        sha256_hex(grant.grant_document) != grant.grant_sha256)
      fail(invalid);
  }
}

// Ties the context to one spec, one lease and one provider, then checks who may receive the
// output. Every failure gives the same kind, so the caller learns that the recipient set is wrong
// but not which part of it.
void validate_output_context(const OutputKeyEnvelopeContext& context,
                             const CommonComputeExecutionSpec& spec, std::string_view lease_id,
                             std::uint64_t lease_generation,
                             const CommonComputeProviderIdentity& provider) {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidRecipientSet;
  if (context.format != OUTPUT_KEY_ENVELOPE_CONTEXT_FORMAT || context.schema_version != 1)
    fail(invalid);
  // A context made for another job, input, output contract or spec is refused even if its
  // recipients are in order.
  if (context.execution_spec_sha256 != spec.execution_spec_sha256 ||
      context.input_root_sha256 != spec.input_root_sha256 ||
      context.output_contract_sha256 != spec.output_contract_sha256 ||
      context.job_id != spec.job_id)
    fail(invalid);
  // The generation is compared along with the id, so a context from an earlier generation of the
  // same lease doesn't pass.
  if (context.lease_id != lease_id || context.lease_generation != lease_generation ||
      context.provider != provider)
    fail(invalid);
  // The count is tested first because the entries are indexed right after it. The order is fixed
  // as well: the requester comes first and the verifier second, and a swapped pair is refused.
  if (context.recipients.size() != 2 ||
      context.recipients[0].role != CommonComputeRecipientRole::Requester ||
      context.recipients[1].role != CommonComputeRecipientRole::Verifier)
    fail(invalid);
  const CommonComputeRecipient& requester = context.recipients[0];
  const CommonComputeRecipient& verifier = context.recipients[1];
  // The context carries the key as base64url text and the spec holds it as 32 bytes. Text that
  // doesn't decode to exactly 32 bytes gives nothing, which is refused below.
  const std::optional<std::array<std::uint8_t, 32>> requester_key =
      exact_base64url<32>(requester.transport_public_key);
  // The spec names its requester by two fingerprints and the key itself, and all three have to
  // match. It isn't consulted for the verifier, who is held only to the checks that follow.
  if (requester.device_key_fingerprint != spec.requester_device_key_fingerprint ||
      requester.transport_key_fingerprint != spec.requester_transport_key_fingerprint ||
      !requester_key || *requester_key != spec.requester_transport_public_key)
    fail(invalid);
  if (!recipient_valid(verifier) || !recipient_valid(requester)) fail(invalid);
  // All three pairs are compared, since a differing from b and b from c would still let a equal c.
  const auto distinct = [](const std::string& a, const std::string& b, const std::string& c) {
    return a != b && a != c && b != c;
  };
  // Provider, requester and verifier need different device keys and different transport keys.
  // Their accounts aren't compared here.
  if (!distinct(provider.device_key_fingerprint, requester.device_key_fingerprint,
                verifier.device_key_fingerprint) ||
      !distinct(provider.transport_key_fingerprint, requester.transport_key_fingerprint,
                verifier.transport_key_fingerprint))
    fail(invalid);
  // The digest is recomputed from the values checked above and compared with the one the context
  // states, so a changed recipient can't keep the old digest.
  if (recipient_set_sha256(spec.job_id, lease_id, lease_generation, provider, requester,
                           verifier) != context.recipient_set_sha256)
    fail(invalid);
}

// The order of the checks decides which kind a document with several faults reports. Later steps
// also dereference optional members whose presence was tested earlier, so moving a step up can
// make it read an absent value.
CommonComputeProviderAssignment CommonComputeProviderAssignment::parse(
    std::string_view bytes, std::uint64_t now_unix, const CommonComputeProviderIdentity& provider) {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidAssignment;
  ProviderAssignmentDocument d =
      parse_canonical_document<ProviderAssignmentDocument>(bytes, MAX_ASSIGNMENT_BYTES);

  // Absent and false both fail the runner_ready test, because an empty optional compares unequal
  // to true. Work units have to be a positive multiple of 5: 5 and 10 pass, while 0 and 7 don't.
  // An expiry equal to now counts as past. Members that belong to other stages or roles, such as a
  // result manifest or object read grants, must be absent or empty.
  if (d.format != WORK_ASSIGNMENT_FORMAT || d.schema_version != 1 || d.role != "provider" ||
      d.state != "leased" || d.runner_ready != true || d.accepted_work_cu < 5 ||
      d.accepted_work_cu % 5 != 0 || d.expires_unix <= now_unix ||
      d.expires_unix > MAX_CANONICAL_INTEGER || !d.input_object_upload_grants.empty() ||
      !d.object_read_grants.empty() || d.input_key_envelope_request || d.result_manifest_document ||
      d.result_sha256 || !valid_uuid(d.job_id) || d.lease_generation < 1 ||
      d.lease_generation > MAX_CANONICAL_INTEGER || !d.lease_id || !valid_uuid(*d.lease_id) ||
      !d.execution_spec_document || !d.execution_spec_sha256 ||
      !is_digest_text(*d.execution_spec_sha256))
    fail(invalid);

  // Comes after the check that the text is present, and before the comparisons below, which need
  // the parsed spec. A faulty spec is reported by that parser.
  CommonComputeExecutionSpec spec =
      parse_execution_spec_kind(*d.execution_spec_document, now_unix, false);

  // Kept apart from the large check above, so that a missing or inadmissible measurement gets its
  // own kind. The missing context on the next line is treated the same way.
  if (!d.accepted_measurement || !d.accepted_measurement->admissible())
    fail(CommonComputeRuntimeError::InvalidMeasurement);
  if (!d.output_key_envelope_context) fail(CommonComputeRuntimeError::InvalidRecipientSet);
  if (!d.input_key_envelope_document || !carried_document(*d.input_key_envelope_document))
    fail(invalid);

  // The outer members repeat what the spec says, and neither copy is preferred: any difference is
  // refused. The assignment may not outlast its spec, so with a spec that expires at 1000 an
  // assignment expiry of 1000 passes and 1001 doesn't.
  if (*d.execution_spec_sha256 != spec.execution_spec_sha256 || d.job_id != spec.job_id ||
      d.artifact_ref_sha256 != spec.artifact_ref_sha256 ||
      d.pipeline_revision_sha256 != spec.pipeline_revision_sha256 ||
      d.product_namespace != spec.product_namespace || d.workload_kind != spec.workload_kind ||
      spec.runner.id != runner_id(d.workload_kind) || spec.expires_unix < d.expires_unix)
    fail(invalid);

  validate_grants(d.input_object_read_grants, spec.inputs);
  // The context and the lease id can be dereferenced because both were found present above. The
  // provider is the caller's own identity, so an assignment made out to another provider is
  // refused here.
  validate_output_context(*d.output_key_envelope_context, spec, *d.lease_id, d.lease_generation,
                          provider);

  // Nothing below can refuse the document any more. The texts and lists are moved out of it, which
  // is why this has to follow the last check that reads them.
  CommonComputeProviderAssignment assignment;
  assignment.input_key_envelope_document = std::move(*d.input_key_envelope_document);
  assignment.input_object_read_grants = std::move(d.input_object_read_grants);
  assignment.lease_id = std::move(*d.lease_id);
  // Taken from the caller; the context's provider has already been found equal to it.
  assignment.provider = provider;
  assignment.recipient_set_sha256 = std::move(d.output_key_envelope_context->recipient_set_sha256);
  assignment.recipients = std::move(d.output_key_envelope_context->recipients);
  assignment.accepted_measurement = *d.accepted_measurement;
  assignment.accepted_work_cu = d.accepted_work_cu;
  assignment.expires_unix = d.expires_unix;
  assignment.lease_generation = d.lease_generation;
  // Moved last, after the grants and the context have been checked against it.
  assignment.spec = std::move(spec);
  return assignment;
}

}  // namespace vellox_razod_agent::common_compute_runtime
