/*
 * Turns the text of a result assignment into a checked CommonComputeResultAssignment for either
 * the provider or the requester. The document is first read into loose fields, then its own values
 * are checked, then it is tied to the execution spec, to the caller's identity and finally to the
 * result manifest it carries. Later steps use optional fields and values that earlier steps have
 * established, so the order matters. The result is filled in only after the last check, and each
 * failure leaves through an error kind that depends on the step.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/result_assignment.hpp"

#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

using E = CommonComputeExecutionError;

// The limit is inclusive and counts the final newline. The test for emptiness has to come first,
// because back() on an empty string is undefined.
bool carried_text(const std::string& text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && text.back() == '\n';
}

bool result_state(std::string_view state) {
  return state == "result_ready" || state == "settled" || state == "quorum_prepared" ||
         state == "quorum_accepted" || state == "settlement_prepared";
}

}  // namespace

// Grants and objects are paired by position, so the same grants in another order are refused. Two
// empty lists pass.
void validate_read_grants(std::span<const CommonComputeResultReadGrant> grants,
                          std::span<const CommonComputeEncryptedResultObject> objects) {
  // Equal counts are settled first, which keeps objects[i] in range in the loop.
  if (grants.size() != objects.size()) fail(E::InvalidInput);
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const CommonComputeResultReadGrant& grant = grants[i];
    const CommonComputeEncryptedResultObject& object = objects[i];
    // The digest is taken over the grant document exactly as carried, newline included, and is
    // computed last, after the cheaper comparisons.
    if (grant.object_id != object.object_id || grant.ciphertext_bytes != object.ciphertext_bytes ||
        grant.ciphertext_sha256 != object.ciphertext_sha256 ||
        !runtime::is_digest_text(grant.grant_sha256) ||
        !carried_text(grant.grant_document, runtime::MAX_GRANT_DOCUMENT_BYTES) ||
        runtime::sha256_hex(grant.grant_document) != grant.grant_sha256)
      fail(E::InvalidInput);
  }
}

// A requester must pass expected_spec, since its document may not contain one. For a provider it
// is optional and only compared by digest with the spec in the document.
CommonComputeResultAssignment CommonComputeResultAssignment::parse(
    std::string_view document, std::uint64_t now_unix, CommonComputeResultRole role,
    const runtime::CommonComputeProviderIdentity& identity,
    const runtime::CommonComputeExecutionSpec* expected_spec) {
  // The assignment shares its 25 members with the provider's; the result grants read as the
  // input grants' five members. Its digest and the stored copy name the object form only.
  runtime::ProviderAssignmentDocument d;
  std::vector<CommonComputeResultReadGrant> object_read_grants;
  {
    // fold_failure reports a parsing failure as InvalidDocument. The enclosing block releases the
    // JSON tree once its fields have been moved out.
    const base::Json value = fold_failure(E::InvalidDocument, [&] {
      return runtime::parse_canonical_value(document, MAX_RESULT_ASSIGNMENT_BYTES);
    });
    if (!value.is_object()) fail(E::InvalidDocument);
    std::optional<runtime::ProviderAssignmentDocument> read =
        runtime::ProviderAssignmentDocument::read(value);
    if (!read) fail(E::InvalidDocument);
    d = std::move(*read);
    // These grants are still plain JSON after the first read, so each is converted here; one that
    // does not read refuses the whole document.
    for (const base::Json& grant : d.object_read_grants) {
      std::optional<CommonComputeResultReadGrant> g = CommonComputeResultReadGrant::read(grant);
      if (!g) fail(E::InvalidDocument);
      object_read_grants.push_back(std::move(*g));
    }
  }
  const bool requester = role == CommonComputeResultRole::Requester;

  if (d.format != runtime::WORK_ASSIGNMENT_FORMAT || d.schema_version != 1 ||
      d.role != role_text(role))
    fail(E::InvalidDocument);
  if (!result_state(d.state)) fail(E::InvalidDocument);
  // Accepts 5, 10, 15 and so on. The lower bound is needed as well because 0 is also a multiple of
  // 5.
  if (d.accepted_work_cu < 5 || d.accepted_work_cu % 5 != 0) fail(E::InvalidDocument);
  // The expiry is exclusive: an assignment whose expires_unix equals now_unix is refused.
  if (d.expires_unix <= now_unix) fail(E::InvalidDocument);
  if (!runtime::valid_uuid(d.job_id)) fail(E::InvalidDocument);
  if (d.lease_generation == 0) fail(E::InvalidDocument);
  if (d.runner_ready || d.input_key_envelope_request) fail(E::InvalidDocument);
  // The input side belongs to the provider alone, so a requester's document may carry neither the
  // input key envelope nor input read grants.
  if (requester && (d.input_key_envelope_document || !d.input_object_read_grants.empty()))
    fail(E::InvalidDocument);
  if (!d.input_object_upload_grants.empty()) fail(E::InvalidDocument);
  if (!runtime::is_digest_text(d.artifact_ref_sha256) ||
      !runtime::is_digest_text(d.pipeline_revision_sha256))
    fail(E::InvalidDocument);
  if (!d.accepted_measurement || !d.accepted_measurement->admissible()) fail(E::ValueMismatch);
  if (!d.execution_spec_sha256 || !runtime::is_digest_text(*d.execution_spec_sha256))
    fail(E::Rejected);

  runtime::CommonComputeExecutionSpec spec;
  // The provider's spec is parsed from the document, the requester's is copied from the caller.
  // Both are held against the document's own digest and ids further down.
  if (!requester) {
    if (!d.execution_spec_document) fail(E::Rejected);
    spec = fold_failure(E::Rejected, [&] {
      return runtime::parse_execution_spec_kind(*d.execution_spec_document, now_unix, false);
    });
    if (expected_spec && expected_spec->execution_spec_sha256 != spec.execution_spec_sha256)
      fail(E::Rejected);
  } else {
    if (d.execution_spec_document || !expected_spec) fail(E::Rejected);
    spec = *expected_spec;
  }

  // Input grants may appear only together with the envelope document, and must then match the
  // inputs of the spec. A requester has neither by now and passes through.
  if (d.input_key_envelope_document) {
    if (!carried_text(*d.input_key_envelope_document, 65536)) fail(E::InvalidDocument);
    fold_failure(E::InvalidDocument,
                 [&] { runtime::validate_grants(d.input_object_read_grants, spec.inputs); });
  } else if (!d.input_object_read_grants.empty()) {
    fail(E::InvalidDocument);
  }
  // Has to precede the check of the output context, which dereferences lease_id.
  if (!d.lease_id || !runtime::valid_uuid(*d.lease_id)) fail(E::InvalidDocument);

  if (!d.output_key_envelope_context) fail(E::CipherFailed);
  const runtime::OutputKeyEnvelopeContext& context = *d.output_key_envelope_context;
  fold_failure(E::CipherFailed, [&] {
    runtime::validate_output_context(context, spec, *d.lease_id, d.lease_generation,
                                     context.provider);
  });
  const runtime::CommonComputeRecipient* own = nullptr;
  // Takes the first recipient with the caller's role; a later one with the same role is not
  // considered.
  for (const runtime::CommonComputeRecipient& recipient : context.recipients) {
    if (recipient.role == recipient_role(role)) {
      own = &recipient;
      break;
    }
  }
  if (!own) fail(E::CipherFailed);
  // The account and both key fingerprints must match, so an assignment made out to another device
  // of the same account is Rejected.
  if (own->account_ref != identity.account_ref ||
      own->device_key_fingerprint != identity.device_key_fingerprint ||
      own->transport_key_fingerprint != identity.transport_key_fingerprint)
    fail(E::Rejected);

  // For a requester this is what ties the caller's spec to the document, which until here has not
  // been compared with it.
  if (*d.execution_spec_sha256 != spec.execution_spec_sha256 || d.job_id != spec.job_id ||
      d.artifact_ref_sha256 != spec.artifact_ref_sha256 ||
      d.pipeline_revision_sha256 != spec.pipeline_revision_sha256 ||
      d.product_namespace != spec.product_namespace || d.workload_kind != spec.workload_kind)
    fail(E::Rejected);

  if (!d.result_manifest_document ||
      !carried_text(*d.result_manifest_document, MAX_RESULT_MANIFEST_BYTES))
    fail(E::InvalidResult);
  if (!d.result_sha256 || !runtime::is_digest_text(*d.result_sha256)) fail(E::InvalidResult);
  // Hashes the manifest text as carried, so the digest is confirmed before the manifest is parsed.
  if (runtime::sha256_hex(*d.result_manifest_document) != *d.result_sha256) fail(E::InvalidResult);

  ResultManifestDocument manifest = parse_result_manifest(
      *d.result_manifest_document,
      ResultManifestExpectation{
          .output_context = context,
          .lease_id = *d.lease_id,
          .spec = spec,
          .expires_unix = d.expires_unix,
          .lease_generation = d.lease_generation,
          .scope = OriginalResultScope{.accepted_measurement = *d.accepted_measurement},
          .now_unix = now_unix});
  // Must run before the manifest's objects are moved into the result below. Its InvalidInput
  // reaches the caller unchanged.
  validate_read_grants(object_read_grants, manifest.output_manifest.objects);

  CommonComputeResultAssignment a;
  // From here on, fields are moved out of d and must not be read again. context refers to a part
  // of d that is only copied from, so it stays usable.
  a.input_read_grants = std::move(d.input_object_read_grants);
  a.spec = std::move(spec);
  a.lease_id = std::move(*d.lease_id);
  a.identity = identity;
  a.result_manifest_document = std::move(*d.result_manifest_document);
  a.result_sha256 = std::move(*d.result_sha256);
  for (const OutputKeyEnvelopeDocument& envelope : manifest.output_key_envelopes)
    a.key_envelopes.push_back(CommonComputeResultKeyEnvelope::of(envelope));
  a.result_objects = std::move(manifest.output_manifest.objects);
  a.provider = context.provider;
  a.object_read_grants = std::move(object_read_grants);
  a.recipient_set_sha256 = context.recipient_set_sha256;
  a.recipients = context.recipients;
  a.input_key_envelope_document = std::move(d.input_key_envelope_document);
  a.accepted_measurement = *d.accepted_measurement;
  a.accepted_work_cu = d.accepted_work_cu;
  a.expires_unix = d.expires_unix;
  a.lease_generation = d.lease_generation;
  // The completion time comes from the manifest, while the expiry above comes from the assignment.
  a.completed_unix = manifest.completed_unix;
  a.role = role;
  return a;
}

}  // namespace vellox_razod_agent::common_compute_result
