/*
 * Turns the text of a work-child assignment into a record for one role, or throws at the first
 * check that fails. Control runs from the canonical text to the partition, the spec, the
 * completion receipt, the lease, the manifest and the provider's signed submission, and each step
 * is bound to values that earlier steps established. The order matters: the partition parses the
 * spec, and the lease is parsed with the completion time taken from the authenticated receipt.
 * Acceptance and the role's own fields come last, and the record is returned only when all of them
 * hold. No state is kept between calls.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/parse_kind.hpp"

#include <limits>

#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/lease.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/work_partition.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer {
namespace {

namespace execution = common_compute_execution;
namespace work_child = common_compute_work_child;
using E = CommonComputeExecutionError;

// Keys that appear together or not at all, depending on the assignment's state.
constexpr std::string_view ACCEPTANCE_KEYS[] = {
    "acceptance_authority_document", "acceptance_authority_sha256",
    "acceptance_acknowledgement_document", "requester_attestation_document",
    "verifier_attestation_document"};

// Code after a call relies on the condition, for example when it dereferences an optional. The
// condition is evaluated before the call, so a dereference inside it needs its guard earlier in
// the same && chain.
void require(bool holds, E kind) {
  if (!holds) fail(kind);
}

// The acceptance of an accepted assignment, authenticated under `authority`. Throws
// InvalidDocument.
acceptance::AcceptedHistory parse_acceptance(
    const AssignmentDocument& assignment, const Completion& completion,
    std::span<const runtime::CommonComputeRecipient> recipients,
    std::uint64_t expected_expires_unix,
    const work_child::CommonComputeWorkChildAuthority& authority, std::uint64_t now_unix) {
  // The key check in parse_kind proves presence only. A key may still hold null, which reads as
  // none, so both texts are tested before they are dereferenced.
  require(assignment.acceptance_authority_document && assignment.acceptance_authority_sha256,
          E::InvalidDocument);
  // Verification takes the issue time as an input, yet that time sits inside the receipt being
  // verified, so it is read ahead and treated as a claim.
  const std::optional<std::uint64_t> issued =
      pre_read_issued_unix(*assignment.acceptance_authority_document);
  require(issued.has_value(), E::InvalidDocument);
  const std::optional<acceptance::Acceptance> read = fold_failure(E::InvalidDocument, [&] {
    return acceptance::Acceptance::read(authority.verify_receipt(
        *assignment.acceptance_authority_document, *assignment.acceptance_authority_sha256,
        work_child::WORK_CHILD_ACCEPTANCE_DOMAIN, *issued));
  });
  // Verification can succeed on a payload that does not have the shape of an acceptance; that case
  // arrives here as an empty optional.
  require(read.has_value(), E::InvalidDocument);
  return acceptance::check(assignment, completion, recipients, expected_expires_unix, *issued,
                           now_unix, *read);
}

}  // namespace

// Reads the claimed issue time, verifies the receipt with it under the completion domain, then
// reads the verified payload as a completion. The domain differs from the one used for
// acceptances, so the two kinds of receipt are not interchangeable.
Completion authenticate_completion(std::string_view receipt, std::string_view expected_sha256,
                                   const work_child::CommonComputeWorkChildAuthority& authority,
                                   std::uint64_t now_unix) {
  const std::optional<std::uint64_t> issued = pre_read_issued_unix(receipt);
  require(issued.has_value(), E::InvalidDocument);
  const std::optional<Completion> completion = fold_failure(E::InvalidDocument, [&] {
    return Completion::read(authority.verify_receipt(
        receipt, expected_sha256, work_child::WORK_CHILD_COMPLETION_DOMAIN, *issued));
  });
  // The rules get the claimed time again and demand that the authenticated issue time equals it. A
  // receipt verified at one time therefore cannot state another.
  require(completion && completion_rules_hold(*completion, *issued, now_unix), E::InvalidDocument);
  return *completion;
}

CommonComputeWorkChildResultAssignment parse_kind(
    std::string_view document, std::uint64_t now_unix, CommonComputeResultRole role,
    const runtime::CommonComputeProviderIdentity& identity, const RequesterBinding& binding,
    const work_child::CommonComputeWorkChildAuthority& authority, bool allow_schema_v2) {
  constexpr E invalid = E::InvalidDocument;
  // Size and canonical form are enforced before any field is looked at. The record later stores a
  // digest of this same text.
  const base::Json value = fold_failure(invalid, [&] {
    return runtime::parse_canonical_value(document, MAX_WORK_CHILD_ASSIGNMENT_BYTES);
  });
  std::optional<AssignmentDocument> read = AssignmentDocument::read(value);
  require(read.has_value(), invalid);
  const AssignmentDocument& d = *read;
  const bool accepted = d.state == "accepted";
  // An accepted assignment must have all five keys and any other state none. A key holding null
  // counts as present, so a provider_completed document with a null attestation is refused.
  for (const std::string_view key : ACCEPTANCE_KEYS)
    require(value.as_object().contains(key) == accepted, invalid);
  require(now_unix >= 1 && now_unix <= runtime::MAX_CANONICAL_INTEGER, invalid);
  const bool requester = role == CommonComputeResultRole::Requester;
  // A requester may read both states, a verifier only provider_completed. Expiry is strict: an
  // assignment that expires at 1000 is refused when now is 1000. The partition and manifest texts
  // are hashed here, while the completion digest is checked for form only and is compared during
  // authentication.
  require(d.format == WORK_CHILD_ASSIGNMENT_FORMAT &&
              (d.schema_version == 1 || (allow_schema_v2 && d.schema_version == 2)) &&
              d.financial_scope == "parent-only" && (accepted || d.state == "provider_completed") &&
              (requester || !accepted) && d.role == role && d.expires_unix > now_unix &&
              runtime::is_digest_text(d.work_partition_sha256) &&
              runtime::sha256_hex(d.work_partition_document) == d.work_partition_sha256 &&
              runtime::is_digest_text(d.result_manifest_sha256) &&
              runtime::sha256_hex(d.result_manifest_document) == d.result_manifest_sha256 &&
              runtime::is_digest_text(d.completion_authority_sha256),
          invalid);

  const work_child::CommonComputeWorkPartition partition = fold_failure(invalid, [&] {
    return work_child::CommonComputeWorkPartition::parse_current(d.work_partition_document);
  });
  runtime::CommonComputeExecutionSpec spec = fold_failure(
      invalid, [&] { return partition.parse_spec(d.execution_spec_document, now_unix); });
  // The schema version must agree with the partition: 2 for a current one, 1 otherwise. Without
  // allow_schema_v2 a current partition cannot pass, since version 2 fails above and version 1
  // fails here. The kind is Rejected because the documents were readable but do not belong
  // together.
  require(d.schema_version == (partition.current() ? 2u : 1u) &&
              spec.execution_spec_sha256 == d.execution_spec_sha256 && spec.job_id == d.job_id &&
              spec.expires_unix == d.expires_unix && partition.parent_job_id() == d.parent_job_id,
          E::Rejected);
  // A requester compares the whole spec with the one it expects, not just the digest. A verifier
  // has nothing to compare, and a spec passed for it is refused rather than ignored.
  if (requester) {
    require(binding.expected_spec && *binding.expected_spec == spec &&
                binding.expected_partition_sha256 == d.work_partition_sha256,
            E::Rejected);
  } else {
    require(binding.expected_spec == nullptr, E::Rejected);
  }

  const Completion completion = authenticate_completion(
      d.completion_authority_document, d.completion_authority_sha256, authority, now_unix);
  // Ties the authenticated receipt to this assignment, to the spec and to the authority's current
  // deployment and epoch. The assignment has no digest field for the provider submission, so the
  // digest in the receipt is what pins that text.
  require(completion.started_unix >= spec.created_unix &&
              completion.parent_job_id == d.parent_job_id && completion.job_id == d.job_id &&
              completion.work_partition_sha256 == d.work_partition_sha256 &&
              completion.execution_spec_sha256 == spec.execution_spec_sha256 &&
              completion.lease_id == d.lease_id &&
              completion.lease_generation == d.lease_generation &&
              completion.lease_authority_sha256 == d.lease_authority_sha256 &&
              completion.authority_deployment_id == authority.deployment_id() &&
              completion.authority_epoch == authority.epoch() &&
              completion.result_manifest_sha256 == d.result_manifest_sha256 &&
              completion.provider_submission_sha256 ==
                  runtime::sha256_hex(d.provider_submission_document),
          invalid);

  // The lease is parsed with the completion time where other steps use now_unix. That time must
  // come from the authenticated receipt, so this step cannot move above it.
  const work_child::lease::ValidatedWorkChildLease lease = fold_failure(invalid, [&] {
    return work_child::lease::parse(d.lease_authority_document, d.lease_authority_sha256, partition,
                                    d.work_partition_sha256, spec, authority,
                                    completion.completed_unix);
  });
  // The receipt must expire exactly when the lease does, and work may not start before the lease
  // was issued. The provider named in the receipt must be the lease's provider.
  require(lease.lease_id == d.lease_id && lease.lease_generation == d.lease_generation &&
              completion.expires_unix == lease.expires_unix &&
              completion.started_unix >= lease.issued_unix &&
              completion.provider_account_ref == lease.provider_account_ref &&
              completion.provider_device_key_fingerprint == lease.provider_device_key_fingerprint,
          invalid);
  // The receipt names the provider's account and device but no transport key, so the full identity
  // is taken from the lease.
  const runtime::CommonComputeProviderIdentity provider{
      .account_ref = lease.provider_account_ref,
      .device_key_fingerprint = lease.provider_device_key_fingerprint,
      .transport_key_fingerprint = lease.provider_transport_key_fingerprint};
  const runtime::OutputKeyEnvelopeContext& context = d.output_key_envelope_context;
  fold_failure(invalid, [&] {
    runtime::validate_output_context(context, spec, d.lease_id, d.lease_generation, provider);
  });
  // These point into the recipients held by the assignment read above, which must stay in place
  // until the record is built. The first entry of a role wins and later ones of that role are
  // passed over. Two of the pointers may refer to the same entry.
  const runtime::CommonComputeRecipient* verifier = nullptr;
  const runtime::CommonComputeRecipient* own = nullptr;
  const runtime::CommonComputeRecipient* requester_recipient = nullptr;
  for (const runtime::CommonComputeRecipient& r : context.recipients) {
    if (!verifier && r.role == runtime::CommonComputeRecipientRole::Verifier) verifier = &r;
    if (!own && r.role == recipient_role(role)) own = &r;
    if (!requester_recipient && r.role == runtime::CommonComputeRecipientRole::Requester)
      requester_recipient = &r;
  }
  require(verifier && own, invalid);
  // The verifier must be the one the lease names, and the entry for the caller's role must match
  // the caller in all three parts. A difference gives BindingMismatch, which tells a valid
  // assignment for someone else from a malformed one.
  require(verifier->account_ref == lease.verifier_account_ref &&
              verifier->device_key_fingerprint == lease.verifier_device_key_fingerprint &&
              verifier->transport_key_fingerprint == lease.verifier_transport_key_fingerprint &&
              own->account_ref == identity.account_ref &&
              own->device_key_fingerprint == identity.device_key_fingerprint &&
              own->transport_key_fingerprint == identity.transport_key_fingerprint,
          E::BindingMismatch);

  // This call is not folded into one kind, so the manifest parser's own failure kinds reach the
  // caller. The result is not const because its objects are moved into the record at the end.
  ResultManifestDocument manifest = parse_result_manifest(
      d.result_manifest_document,
      ResultManifestExpectation{
          .output_context = context,
          .lease_id = d.lease_id,
          .spec = spec,
          .expires_unix = spec.expires_unix,
          .lease_generation = d.lease_generation,
          .scope = WorkChildResultScope{.parent_job_id = d.parent_job_id,
                                        .work_partition_sha256 = d.work_partition_sha256},
          .now_unix = now_unix});
  // Sums the ciphertext sizes with an overflow check. After the first overflow the && stops
  // further additions and the flag fails the check below, so a wrapped total is not accepted.
  // Objects of 120 and 80 bytes must meet a receipt that says 200.
  std::uint64_t ciphertext_total = 0;
  bool total_fits = true;
  for (const CommonComputeEncryptedResultObject& object : manifest.output_manifest.objects)
    total_fits = total_fits && runtime::detail::add_size(ciphertext_total, object.ciphertext_bytes);
  // The manifest must tell the same story as the receipt: times, outcome, root, object count and
  // total size. The outcome is optional and is tested before it is dereferenced.
  require(manifest.started_unix == completion.started_unix &&
              manifest.completed_unix == completion.completed_unix && manifest.outcome &&
              *manifest.outcome == completion.outcome &&
              manifest.output_manifest.root_sha256 == completion.output_root_sha256 &&
              manifest.output_manifest.objects.size() == completion.output_object_count &&
              total_fits && ciphertext_total == completion.output_ciphertext_bytes,
          E::InvalidResult);

  const execution::VerifiedDeviceProof submission = fold_failure(invalid, [&] {
    return execution::verify_device_proof(
        d.provider_submission_document, execution::WORK_CHILD_RESULT_ATTESTATION_DOMAIN,
        WORK_CHILD_ATTESTATION_FORMAT, MAX_PROVIDER_ATTESTATION_BYTES);
  });
  // The submission's issue time is the one payload value not known from elsewhere, so it is read
  // out first and used to rebuild the expected payload.
  std::uint64_t submitted = 0;
  require(runtime::detail::read_u64(submission.payload.as_object().find("issued_unix"), submitted),
          invalid);
  const WorkChildStatement statement{.parent_job_id = d.parent_job_id,
                                     .job_id = d.job_id,
                                     .work_partition_sha256 = d.work_partition_sha256,
                                     .lease_id = d.lease_id,
                                     .lease_generation = d.lease_generation,
                                     .result_sha256 = d.result_manifest_sha256};
  // The payload is rebuilt from established values and compared as a whole, so a missing, extra or
  // changed member fails. Both time bounds are inclusive: with completion at 100 and custody at
  // 110, a submission at 100 or 110 passes and one at 99 or 111 does not.
  require(submitted >= completion.completed_unix &&
              submitted <= completion.custody_completed_unix &&
              submission.account_ref == completion.provider_account_ref &&
              submission.device_key_fingerprint == completion.provider_device_key_fingerprint &&
              provider_attestation_payload(
                  statement, d.result_manifest_document, lease.provider_account_ref,
                  lease.provider_device_key_fingerprint, submitted) == submission.payload,
          E::InvalidResult);
  // Needs the manifest's objects, so it must run before they are moved into the record.
  validate_read_grants(d.output_object_read_grants, manifest.output_manifest.objects);

  CommonComputeWorkChildResultAssignment record;
  // Only a requester gets here with an accepted assignment, since the state check above refused it
  // for a verifier.
  if (accepted)
    record.accepted_history =
        parse_acceptance(d, completion, context.recipients, spec.expires_unix, authority, now_unix);
  if (requester) {
    // Admission, runner state and input material belong to the verifier's branch, so their
    // presence in a requester's assignment is an error.
    require(d.verification_admission.is_null() && d.runner_ready.is_null() &&
                d.input_key_envelope_document.is_null() && d.input_object_read_grants.empty(),
            invalid);
    // The request is optional. Null leaves the record without an input key target, and a request
    // is allowed only before acceptance.
    if (!d.input_key_envelope_request.is_null()) {
      require(!accepted, invalid);
      // The members named for a provider carry the verifier's transport key, because here the
      // verifier is the one who receives the input key. Comparing whole objects rules out
      // additional members.
      const base::Json expected = base::JsonObject{
          {"algorithm", KEY_WRAP_ALGORITHM},
          {"execution_spec_sha256", spec.execution_spec_sha256},
          {"input_root_sha256", spec.input_root_sha256},
          {"expires_unix", spec.expires_unix},
          {"provider_transport_key_fingerprint", verifier->transport_key_fingerprint},
          {"provider_transport_public_key", verifier->transport_public_key}};
      // Equality shows only that both texts are the same. The decoding also demands exactly 32
      // bytes, which the target stores as the key.
      const auto key = runtime::exact_base64url<32>(verifier->transport_public_key);
      require(d.input_key_envelope_request == expected && key.has_value(), invalid);
      record.input_key_target = execution::CommonComputeInputKeyTarget{
          .lease_id = d.lease_id,
          .provider_transport_key_fingerprint = verifier->transport_key_fingerprint,
          .lease_generation = d.lease_generation,
          .expires_unix = spec.expires_unix,
          .provider_transport_public_key = *key};
    }
    // The later of the two times counts: a receipt issued at 1000 and an acceptance at 1040 give
    // 1040. Without an acceptance it stays 1000.
    record.not_before_unix = completion.issued_unix;
    if (record.accepted_history)
      record.not_before_unix =
          std::max(record.not_before_unix, record.accepted_history->accepted_unix);
    record.deadline_unix = spec.expires_unix;
    record.ready = true;
  } else {
    const std::optional<VerificationAdmission> admission =
        VerificationAdmission::read(d.verification_admission);
    // The times must satisfy receipt issued <= admitted <= now < admission expiry <= spec expiry.
    // With a receipt at 100, now at 150 and a spec expiry of 900, an admission from 120 to 900
    // passes, while one that starts at 99 or ends at 150 fails.
    require(admission && d.runner_ready.is_bool() && d.input_key_envelope_request.is_null() &&
                admission->admitted_unix >= completion.issued_unix &&
                admission->admitted_unix <= now_unix && admission->expires_unix > now_unix &&
                admission->expires_unix <= spec.expires_unix,
            invalid);
    const bool ready = d.runner_ready.as_bool();
    if (ready) {
      require(d.input_key_envelope_document.is_string(), invalid);
      const std::string text = d.input_key_envelope_document.as_string();
      // The envelope is checked here for canonical form and size alone and goes into the record as
      // text. The read grants are checked against the spec's inputs.
      fold_failure(invalid, [&] {
        runtime::parse_canonical_value(text, 65536);
        runtime::validate_grants(d.input_object_read_grants, spec.inputs);
      });
      record.input_key_envelope_document = text;
      record.input_read_grants = d.input_object_read_grants;
    } else {
      // Until the runner is ready, no input material may be present, so a half-filled assignment
      // is refused.
      require(d.input_key_envelope_document.is_null() && d.input_object_read_grants.empty(),
              invalid);
    }
    // A verifier works inside its admission window rather than the spec's. A record that is not
    // ready is still returned, so callers must look at the flag.
    record.not_before_unix = admission->admitted_unix;
    record.deadline_unix = admission->expires_unix;
    record.ready = ready;
  }
  // Both roles need the requester's entry, because it is dereferenced below for the record.
  require(requester_recipient != nullptr, invalid);

  record.work_partition_sha256 = d.work_partition_sha256;
  record.identity = identity;
  record.lease_id = d.lease_id;
  record.outcome = completion.outcome;
  record.result_sha256 = d.result_manifest_sha256;
  record.result_manifest_document = d.result_manifest_document;
  record.completion_authority_sha256 = d.completion_authority_sha256;
  for (const OutputKeyEnvelopeDocument& envelope : manifest.output_key_envelopes)
    record.key_envelopes.push_back(CommonComputeResultKeyEnvelope::of(envelope));
  // The objects leave the manifest here, so its object list must not be read after this line.
  record.result_objects = std::move(manifest.output_manifest.objects);
  record.output_read_grants = d.output_object_read_grants;
  record.requester_recipient = *requester_recipient;
  // Taken over the text as received, so it names exactly the document that was checked.
  record.assignment_sha256 = runtime::sha256_hex(document);
  record.authority_fingerprint = authority.fingerprint();
  record.parent_job_id = partition.parent_job_id();
  record.lease_generation = d.lease_generation;
  record.completed_unix = completion.completed_unix;
  record.role = role;
  // Moved last, since the steps above still read the spec.
  record.spec = std::move(spec);
  return record;
}

}  // namespace vellox_razod_agent::common_compute_result::child_consumer
