/*
 * Opens a checked work-child result, has the consumer take it and signs an observation of it, then
 * checks that observation and the coordinator's receipt for it later on. Signing and checking
 * share one payload builder: a stored observation or a receipt is compared as a whole value with
 * one rebuilt from the record, so a changed field on either side makes the comparison fail. When
 * the record carries an accepted history, its recorded attestation takes the place of a new
 * signature. Time windows include their start and exclude the deadline.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/work_child_result.hpp"

#include <limits>

#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer {
namespace {

namespace execution = common_compute_execution;
using E = CommonComputeExecutionError;
// Upper bound for the current time when an observation is reopened.
constexpr std::uint64_t MAX_TIME = runtime::MAX_CANONICAL_INTEGER;

// Gathers the values that tie an observation to one result of one lease. The job id comes from the
// spec, the record's single source for it.
WorkChildStatement statement_of(const CommonComputeWorkChildResultAssignment& a) {
  return {.parent_job_id = a.parent_job_id,
          .job_id = a.spec.job_id,
          .work_partition_sha256 = a.work_partition_sha256,
          .lease_id = a.lease_id,
          .lease_generation = a.lease_generation,
          .result_sha256 = a.result_sha256};
}

}  // namespace

// Depends only on the record and issued_unix. Consumption signs this value and reopen_observation
// rebuilds it, so a change to its content makes observations signed earlier fail to reopen.
base::Json CommonComputeWorkChildResultAssignment::observation_payload(
    std::uint64_t issued_unix) const {
  return observation_attestation_payload(statement_of(*this), role, identity.account_ref,
                                         identity.device_key_fingerprint, issued_unix);
}

CommonComputeAcceptedResult CommonComputeWorkChildResultAssignment::reopen_observation(
    std::string_view attestation_document, const CommonComputeDeviceSigner& signer,
    std::uint64_t now_unix) const {
  // fail throws, so each call of reject leaves the method and the code after it can rely on the
  // condition tested.
  const auto reject = [] { fail(E::Rejected); };
  if (!ready || outcome != "SUCCESS" || now_unix < 1 || now_unix > MAX_TIME) reject();
  // The signer at hand must be the device the assignment names; this is settled before the
  // document is parsed.
  if (signer.account_ref() != identity.account_ref ||
      signer.device_key_fingerprint() != identity.device_key_fingerprint)
    reject();
  const execution::VerifiedDeviceProof proof = fold_failure(E::Rejected, [&] {
    return execution::verify_device_proof(attestation_document,
                                          execution::WORK_CHILD_RESULT_ATTESTATION_DOMAIN,
                                          WORK_CHILD_ATTESTATION_FORMAT, MAX_OBSERVATION_BYTES);
  });
  std::uint64_t issued = 0;
  // The issue time is the one value the record cannot supply, so it is read from the payload and
  // bounded before the payload is rebuilt with it. With now at 1000 and a deadline of 1100, an
  // issue time of 1000 passes and 1001 is refused; the deadline itself is refused whatever the
  // current time.
  if (!runtime::detail::read_u64(proof.payload.as_object().find("issued_unix"), issued) ||
      issued > now_unix || issued >= deadline_unix || proof.account_ref != identity.account_ref ||
      proof.device_key_fingerprint != identity.device_key_fingerprint)
    reject();
  // Whole-value equality covers the remaining members and also refuses additional ones.
  if (!(observation_payload(issued) == proof.payload)) reject();
  // After acceptance only the recorded document counts, byte for byte: another validly signed
  // observation of the same result is refused. The not_before_unix bound is not applied on this
  // path.
  if (accepted_history) {
    if (attestation_document != accepted_history->requester_attestation_document) reject();
    return {.attestation_document = accepted_history->requester_attestation_document,
            .attestation_sha256 = accepted_history->requester_attestation_sha256,
            .result_sha256 = accepted_history->result_manifest_sha256};
  }
  if (issued < not_before_unix || !base::is_valid_utf8(attestation_document)) reject();
  return {.attestation_document = std::string(attestation_document),
          .attestation_sha256 = runtime::sha256_hex(attestation_document),
          .result_sha256 = result_sha256};
}

std::vector<execution::CommonComputePlainInput>
CommonComputeWorkChildResultAssignment::open_verifier_inputs(
    const std::vector<execution::CommonComputeFetchedInput>& fetched,
    const CommonComputeKeyAgreement& key_agreement, std::uint64_t now_unix) const {
  // The envelope is optional in the record and is dereferenced just below, so its presence is part
  // of the precondition.
  if (role != CommonComputeResultRole::Verifier || !ready || now_unix < not_before_unix ||
      now_unix >= deadline_unix || !input_key_envelope_document)
    fail(E::BindingMismatch);
  // Holds pointers to this record's spec and requester, so it must not outlive the record. The
  // record's deadline serves as the lease expiry.
  const execution::InputKeyOpeningContext context{
      .envelope_document = *input_key_envelope_document,
      .spec = &spec,
      .requester = &requester_recipient,
      .lease_id = lease_id,
      .transport_key_fingerprint = identity.transport_key_fingerprint,
      .lease_generation = lease_generation,
      .lease_expires_unix = deadline_unix};
  // The key stays in this local until open_input_objects has returned, which keeps the view passed
  // to it valid.
  const SecretBytes key = execution::open_input_key_for_recipient(context, key_agreement, now_unix);
  return execution::open_input_objects(spec.inputs, fetched, key.view());
}

void CommonComputeWorkChildResultAssignment::validate_observation_receipt(
    std::string_view receipt_document, const CommonComputeAcceptedResult& submitted,
    std::uint64_t now_unix) const {
  const base::Json receipt = fold_failure(E::InvalidDocument, [&] {
    return runtime::parse_canonical_value(receipt_document, MAX_OBSERVATION_RECEIPT_BYTES);
  });
  // A receipt that is no object, or lacks either member, arrives at the check below as null
  // pointers.
  const base::Json* recorded_value =
      receipt.is_object() ? receipt.as_object().find("recorded_unix") : nullptr;
  const base::Json* replayed = receipt.is_object() ? receipt.as_object().find("replayed") : nullptr;
  std::uint64_t recorded = 0;
  if (!runtime::detail::read_u64(recorded_value, recorded) || !replayed || !replayed->is_bool())
    fail(E::InvalidDocument);
  // Allows the recorded time to run up to 60 seconds ahead of now. The sum saturates: within 60 of
  // the largest value it would wrap round to a small number and make nearly every recorded time
  // look too late.
  const std::uint64_t latest = now_unix > std::numeric_limits<std::uint64_t>::max() - 60
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now_unix + 60;
  // An accepted result may have been recorded at any time since completion, otherwise not before
  // not_before_unix.
  const std::uint64_t earliest = accepted_history ? completed_unix : not_before_unix;
  if (recorded > latest || recorded < earliest || recorded >= deadline_unix)
    fail(E::InvalidDocument);
  // Only recorded_unix and replayed are copied from the receipt, the first already bounded and the
  // second known to be a bool, so either value of replayed passes. The other members come from the
  // record and from the submitted observation, whose digest ties the receipt to that very
  // document.
  const base::Json expected =
      base::JsonObject{{"format", "vellox-common-compute-work-child-attestation-receipt"},
                       {"schema_version", 1},
                       {"financial_scope", "parent-only"},
                       {"state", "recorded"},
                       {"parent_job_id", parent_job_id},
                       {"job_id", spec.job_id},
                       {"work_partition_sha256", work_partition_sha256},
                       {"lease_id", lease_id},
                       {"lease_generation", lease_generation},
                       {"role", role_text(role)},
                       {"result_manifest_sha256", result_sha256},
                       {"completion_authority_sha256", completion_authority_sha256},
                       {"attestation_sha256", submitted.attestation_sha256},
                       {"recorded_unix", recorded},
                       {"replayed", replayed->as_bool()}};
  if (!(receipt == expected)) fail(E::InvalidDocument);
}

CommonComputeAcceptedResult consume_common_compute_work_child_result(
    const WorkChildResultConsumption& c) {
  const CommonComputeWorkChildResultAssignment& a = c.assignment;
  // Refuses before the registry or the consumer is asked for anything. The deadline is not tested
  // here; it goes to the opening as its end and is tested again on the issue time.
  if (!a.ready || a.outcome != "SUCCESS" || c.now_unix < a.not_before_unix) fail(E::Rejected);
  const runtime::CommonComputeInstalledRunnerIdentity admitted = fold_failure(
      E::RunnerNotAdmitted, [&] { return c.registry.admit_spec_for_platform(a.spec, c.platform); });
  // The consumer must be exactly the runner admitted for this spec and platform, and this is
  // settled before any object is opened for it.
  if (!(c.consumer.identity() == admitted)) fail(E::RunnerNotAdmitted);
  {
    // The block ends the life of the opened objects before the clock is read and anything is
    // signed. The window passed on starts at completed_unix, not at not_before_unix.
    const ResultOpening opening{.identity = a.identity,
                                .key_envelopes = a.key_envelopes,
                                .result_objects = a.result_objects,
                                .not_before_unix = a.completed_unix,
                                .end_unix = a.deadline_unix,
                                .role = a.role};
    const std::vector<CommonComputePlainResultObject> plain =
        open_physical_result(opening, c.fetched, c.now_unix, c.signer, c.key_agreement);
    // A consumer that returns false ends the call, so no observation is signed for a result it did
    // not take.
    if (!c.consumer.consume(a.role, a.spec, plain)) fail(E::ServiceFailed);
  }
  // The clock, if there is one, is read after the consumer has run, so the time it took counts
  // against the deadline.
  std::uint64_t issued = c.now_unix;
  if (c.clock) {
    const std::optional<std::uint64_t> now = c.clock->now_unix();
    if (!now) fail(E::Rejected);
    issued = *now;
  }
  // With now_unix 1000 and a deadline of 1100, readings from 1000 to 1099 pass. A reading of 999
  // means the clock went backwards, and 1100 means the deadline was reached while consuming.
  if (issued < c.now_unix || issued >= a.deadline_unix) fail(E::Rejected);
  // Comes after the consumer on purpose of order: an accepted result is still opened and consumed,
  // and only the signing of an observation is skipped.
  if (a.accepted_history)
    return {.attestation_document = a.accepted_history->requester_attestation_document,
            .attestation_sha256 = a.accepted_history->requester_attestation_sha256,
            .result_sha256 = a.accepted_history->result_manifest_sha256};
  std::string document = fold_failure(E::CryptoFailed, [&] {
    return execution::sign_device_payload(c.signer, execution::WORK_CHILD_RESULT_ATTESTATION_DOMAIN,
                                          a.observation_payload(issued), MAX_OBSERVATION_BYTES);
  });
  // Taken before the return, whose first initializer moves the document away.
  std::string digest = runtime::sha256_hex(document);
  return {.attestation_document = std::move(document),
          .attestation_sha256 = std::move(digest),
          .result_sha256 = a.result_sha256};
}

}  // namespace vellox_razod_agent::common_compute_result::child_consumer
