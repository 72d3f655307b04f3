/*
 * Turns a consumer's approval of an opened result into a signed attestation, and later checks a
 * stored attestation against an assignment. Consumption runs in a fixed order: runner admission,
 * opening, the consumer's verdict, the time checks, then signing, so a refusal at one stage leaves
 * the later ones untouched. Both paths build their payload with the same function, and reopening
 * compares that rebuilt payload with the signed one as a whole.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/acceptance.hpp"

#include <optional>

#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

namespace execution = common_compute_execution;
using E = CommonComputeExecutionError;

}  // namespace

// Apart from the issue time, the members are constants or come from the assignment, which is what
// lets a stored attestation be rebuilt and compared. Changing a member here makes attestations
// signed earlier fail to reopen.
base::Json result_acceptance_payload(const CommonComputeResultAssignment& assignment,
                                     std::uint64_t issued_unix) {
  return base::JsonObject{{"accepted_work_cu", assignment.accepted_work_cu},
                          {"account_ref", assignment.identity.account_ref},
                          {"device_key_fingerprint", assignment.identity.device_key_fingerprint},
                          {"format", RESULT_ATTESTATION_FORMAT},
                          {"issued_unix", issued_unix},
                          {"job_id", assignment.spec.job_id},
                          {"lease_generation", assignment.lease_generation},
                          {"lease_id", assignment.lease_id},
                          {"payouts_authorized", true},
                          {"result_manifest_document", nullptr},
                          {"result_sha256", assignment.result_sha256},
                          {"role", role_text(assignment.role)},
                          {"schema_version", 1}};
}

CommonComputeAcceptedResult consume_common_compute_result(const ResultConsumption& c) {
  const CommonComputeResultAssignment& a = c.assignment;
  const runtime::CommonComputeInstalledRunnerIdentity admitted = fold_failure(
      E::RunnerNotAdmitted, [&] { return c.registry.admit_spec_for_platform(a.spec, c.platform); });
  // The consumer must be exactly the runner admitted for this spec and platform. Checking before
  // the opening means a mismatched consumer is never shown the objects.
  if (!(c.consumer.identity() == admitted)) fail(E::RunnerNotAdmitted);
  {
    // The plain objects live only for the consumer's call.
    const std::vector<CommonComputePlainResultObject> plain = open_physical_result(
        ResultOpening::of(a), c.fetched, c.now_unix, c.signer, c.key_agreement);
    if (!c.consumer.consume(a.role, a.spec, plain)) fail(E::ServiceFailed);
  }
  // Without a clock the attestation carries the caller's time. With one, the time is read after
  // the consumer returns, so a slow consumer can push it past the expiry. For `now_unix` 100, a
  // reading of 99 is refused and 100 passes.
  std::uint64_t issued = c.now_unix;
  if (c.clock) {
    const std::optional<std::uint64_t> now = c.clock->now_unix();
    if (!now || *now < c.now_unix) fail(E::Rejected);
    issued = *now;
  }
  // The expiry is exclusive: with an expiry of 500, 499 is the last second that can be signed.
  if (issued >= a.expires_unix) fail(E::Rejected);
  std::string document = fold_failure(E::CryptoFailed, [&] {
    return execution::sign_device_payload(c.signer, execution::RESULT_ATTESTATION_DOMAIN,
                                          result_acceptance_payload(a, issued),
                                          execution::RESULT_ATTESTATION_PROOF_BYTES);
  });
  // The digest has to be taken before the document is moved into the result.
  std::string digest = runtime::sha256_hex(document);
  return {.attestation_document = std::move(document),
          .attestation_sha256 = std::move(digest),
          .result_sha256 = a.result_sha256};
}

CommonComputeAcceptedResult reopen_result_acceptance(
    const CommonComputeResultAssignment& assignment, std::string_view attestation_document,
    const CommonComputeDeviceSigner& signer, std::uint64_t now_unix) {
  const execution::VerifiedDeviceProof proof = fold_failure(E::CryptoFailed, [&] {
    return execution::verify_device_proof(
        attestation_document, execution::RESULT_ATTESTATION_DOMAIN, RESULT_ATTESTATION_FORMAT,
        execution::RESULT_ATTESTATION_PROOF_BYTES);
  });
  // The issue time is the one payload member the assignment can't supply, so it is read from the
  // proof, bounded, and then used to rebuild the payload.
  std::uint64_t issued = 0;
  if (!runtime::detail::read_u64(proof.payload.as_object().find("issued_unix"), issued))
    fail(E::Rejected);
  if (issued < 1 || issued > now_unix || issued < assignment.spec.created_unix ||
      issued >= assignment.expires_unix)
    fail(E::Rejected);
  // A proof can verify and still belong to another device, so both the account and the key
  // fingerprint must match the signer at hand.
  if (signer.account_ref() != proof.account_ref ||
      signer.device_key_fingerprint() != proof.device_key_fingerprint)
    fail(E::Rejected);
  if (!(result_acceptance_payload(assignment, issued) == proof.payload)) fail(E::Rejected);
  if (!base::is_valid_utf8(attestation_document)) fail(E::CryptoFailed);
  return {.attestation_document = std::string(attestation_document),
          .attestation_sha256 = runtime::sha256_hex(attestation_document),
          .result_sha256 = assignment.result_sha256};
}

}  // namespace vellox_razod_agent::common_compute_result
