/*
 * Reads a 29-member acceptance record and checks it against the assignment it belongs to, the
 * completion and the recipients. `Acceptance::read` settles only shape and types; `check` judges
 * the values. It works from the fixed members and identifiers to the order of times, then verifies
 * the requester's and the verifier's signed attestations, and last the acknowledgement. A
 * condition that does not hold ends the check with InvalidDocument, and only a record that passes
 * them all yields an AcceptedHistory.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/acceptance/acceptance.hpp"

#include <limits>

#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer::acceptance {
namespace {

namespace execution = common_compute_execution;
using runtime::detail::read_bool;
using runtime::detail::read_text;
using runtime::detail::read_u64;
using runtime::detail::RecordFields;
using E = CommonComputeExecutionError;

// `Acceptance::read` picks fields by their position in this list, so an entry and its index must
// move together. Swapping two text members here, such as `parent_job_id` and `job_id`, would still
// parse but fill the wrong fields.
constexpr std::string_view KEYS[] = {"format",
                                     "schema_version",
                                     "financial_scope",
                                     "settlement_authorized",
                                     "payouts_authorized",
                                     "product_namespace",
                                     "workload_kind",
                                     "outcome",
                                     "parent_job_id",
                                     "job_id",
                                     "work_partition_sha256",
                                     "execution_spec_sha256",
                                     "lease_id",
                                     "lease_generation",
                                     "lease_authority_sha256",
                                     "authority_epoch",
                                     "authority_deployment_id",
                                     "completion_authority_sha256",
                                     "provider_submission_sha256",
                                     "requester_attestation_sha256",
                                     "verifier_attestation_sha256",
                                     "result_manifest_sha256",
                                     "output_root_sha256",
                                     "output_custody_sha256",
                                     "requester_recorded_unix",
                                     "verifier_recorded_unix",
                                     "verifier_admitted_unix",
                                     "issued_unix",
                                     "expires_unix"};
// Ties the list to the indices 0 to 28 used by `Acceptance::read`. It catches an added or dropped
// key, not a reordered one.
static_assert(std::size(KEYS) == 29);

// Adds without wrapping, stopping at the largest value. Ten below the maximum plus 60 gives the
// maximum, where plain addition would give 49 and turn a generous upper limit into a tiny one.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Gives every failed condition in this namespace the same error kind, so callers cannot tell from
// the kind which rule was broken.
void require(bool holds) {
  if (!holds) fail(E::InvalidDocument);
}

// One observation attestation of the acceptance: its digest, its proof, its times and its
// payload, for `role`.
void check_attestation(const std::optional<std::string>& document, std::string_view digest,
                       std::uint64_t recorded, runtime::CommonComputeRecipientRole role,
                       const AssignmentDocument& assignment, const Acceptance& acceptance,
                       std::span<const runtime::CommonComputeRecipient> recipients,
                       std::uint64_t custody_completed) {
  // Has to come first, since the document is dereferenced from here on.
  require(document.has_value());
  // The digest comes from the acceptance and the document from the assignment, so this pins the
  // acceptance to one exact attestation text.
  require(runtime::is_digest_text(digest) && runtime::sha256_hex(*document) == digest);
  // Any failure of the proof is folded into InvalidDocument, the kind used for the other
  // conditions here.
  const execution::VerifiedDeviceProof proof = fold_failure(E::InvalidDocument, [&] {
    return execution::verify_device_proof(*document,
                                          execution::WORK_CHILD_RESULT_ATTESTATION_DOMAIN,
                                          WORK_CHILD_ATTESTATION_FORMAT, MAX_OBSERVATION_BYTES);
  });
  // Taken from the signed payload, since the acceptance holds only the time the attestation was
  // recorded. It is bounded below and then used to rebuild the payload.
  std::uint64_t issued = 0;
  require(read_u64(proof.payload.as_object().find("issued_unix"), issued));
  // The first recipient with the role is used and later ones are ignored; a list without that role
  // is refused.
  const runtime::CommonComputeRecipient* recipient = nullptr;
  for (const runtime::CommonComputeRecipient& r : recipients) {
    if (r.role == role) {
      recipient = &r;
      break;
    }
  }
  require(recipient != nullptr);
  // Stays at zero when the issue time is later than the recording, because the unsigned
  // subtraction would otherwise wrap to a huge lag.
  const std::uint64_t lag = recorded > issued ? recorded - issued : 0;
  // An attestation may be issued up to 300 seconds before it was recorded, or up to 60 seconds
  // after. With a recorded time of 1000, issue times from 700 to 1060 pass, while 699 and 1061
  // fail. It must also not precede the completion of custody, and must fall before the acceptance
  // expires.
  require(lag <= 300 && issued <= plus(recorded, 60) && issued >= custody_completed &&
          issued < acceptance.expires_unix);
  // The verifier's admission may lie at most 60 seconds after the issue time: for an attestation
  // issued at 1000, an admission at 1060 passes and 1061 does not.
  if (role == runtime::CommonComputeRecipientRole::Verifier)
    require(acceptance.verifier_admitted_unix <= plus(issued, 60));
  // A proof that verifies shows only which device signed. This ties that device to the recipient
  // listed for the role.
  require(proof.account_ref == recipient->account_ref &&
          proof.device_key_fingerprint == recipient->device_key_fingerprint);
  // Filled from the assignment, not from the acceptance, so the attestation is held to the job and
  // lease in hand. The manifest digest takes the place of the result digest.
  const WorkChildStatement statement{.parent_job_id = assignment.parent_job_id,
                                     .job_id = assignment.job_id,
                                     .work_partition_sha256 = assignment.work_partition_sha256,
                                     .lease_id = assignment.lease_id,
                                     .lease_generation = assignment.lease_generation,
                                     .result_sha256 = assignment.result_manifest_sha256};
  // Rebuilds the whole payload and compares it, so a member that is changed, added or left out
  // makes the attestation fail without a check of its own. The role is part of what is rebuilt,
  // and has to be mapped because the two sides use different enums.
  require(observation_attestation_payload(statement,
                                          role == runtime::CommonComputeRecipientRole::Requester
                                              ? CommonComputeResultRole::Requester
                                              : CommonComputeResultRole::Verifier,
                                          recipient->account_ref, recipient->device_key_fingerprint,
                                          issued) == proof.payload);
}

}  // namespace

// Returns nothing when the value is not an object, its fields cannot be opened against `KEYS`, or
// a member has the wrong type. The values are not judged here: a `schema_version` of 7 is read
// without complaint and refused later by `check`.
std::optional<Acceptance> Acceptance::read(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto f = RecordFields::open(value, KEYS);
  Acceptance a;
  // The test of `f` must stay first, because the reads after it dereference it. The chain stops at
  // the first failure, and the partly filled record is then dropped.
  if (!f || !read_text((*f)[0], a.format) || !read_u64((*f)[1], a.schema_version) ||
      !read_text((*f)[2], a.financial_scope) || !read_bool((*f)[3], a.settlement_authorized) ||
      !read_bool((*f)[4], a.payouts_authorized) || !read_text((*f)[5], a.product_namespace) ||
      !read_text((*f)[6], a.workload_kind) || !read_text((*f)[7], a.outcome) ||
      !read_text((*f)[8], a.parent_job_id) || !read_text((*f)[9], a.job_id) ||
      !read_text((*f)[10], a.work_partition_sha256) ||
      !read_text((*f)[11], a.execution_spec_sha256) || !read_text((*f)[12], a.lease_id) ||
      !read_u64((*f)[13], a.lease_generation) || !read_text((*f)[14], a.lease_authority_sha256) ||
      !read_u64((*f)[15], a.authority_epoch) || !read_text((*f)[16], a.authority_deployment_id) ||
      !read_text((*f)[17], a.completion_authority_sha256) ||
      !read_text((*f)[18], a.provider_submission_sha256) ||
      !read_text((*f)[19], a.requester_attestation_sha256) ||
      !read_text((*f)[20], a.verifier_attestation_sha256) ||
      !read_text((*f)[21], a.result_manifest_sha256) ||
      !read_text((*f)[22], a.output_root_sha256) || !read_text((*f)[23], a.output_custody_sha256) ||
      !read_u64((*f)[24], a.requester_recorded_unix) ||
      !read_u64((*f)[25], a.verifier_recorded_unix) ||
      !read_u64((*f)[26], a.verifier_admitted_unix) || !read_u64((*f)[27], a.issued_unix) ||
      !read_u64((*f)[28], a.expires_unix))
    return std::nullopt;
  return a;
}

// The names must stay the same as those in `KEYS`, or a record written here could not be read
// back.
base::Json Acceptance::to_json() const {
  return base::JsonObject{{"format", format},
                          {"schema_version", schema_version},
                          {"financial_scope", financial_scope},
                          {"settlement_authorized", settlement_authorized},
                          {"payouts_authorized", payouts_authorized},
                          {"product_namespace", product_namespace},
                          {"workload_kind", workload_kind},
                          {"outcome", outcome},
                          {"parent_job_id", parent_job_id},
                          {"job_id", job_id},
                          {"work_partition_sha256", work_partition_sha256},
                          {"execution_spec_sha256", execution_spec_sha256},
                          {"lease_id", lease_id},
                          {"lease_generation", lease_generation},
                          {"lease_authority_sha256", lease_authority_sha256},
                          {"authority_epoch", authority_epoch},
                          {"authority_deployment_id", authority_deployment_id},
                          {"completion_authority_sha256", completion_authority_sha256},
                          {"provider_submission_sha256", provider_submission_sha256},
                          {"requester_attestation_sha256", requester_attestation_sha256},
                          {"verifier_attestation_sha256", verifier_attestation_sha256},
                          {"result_manifest_sha256", result_manifest_sha256},
                          {"output_root_sha256", output_root_sha256},
                          {"output_custody_sha256", output_custody_sha256},
                          {"requester_recorded_unix", requester_recorded_unix},
                          {"verifier_recorded_unix", verifier_recorded_unix},
                          {"verifier_admitted_unix", verifier_admitted_unix},
                          {"issued_unix", issued_unix},
                          {"expires_unix", expires_unix}};
}

// Judges a record that was already read. `issued` and `expected_expires_unix` come from the caller
// and must equal the record's own times, so the record cannot choose its own window.
AcceptedHistory check(const AssignmentDocument& assignment, const Completion& completion,
                      std::span<const runtime::CommonComputeRecipient> recipients,
                      std::uint64_t expected_expires_unix, std::uint64_t issued,
                      std::uint64_t now_unix, const Acceptance& a) {
  // Both must be present; the digest is dereferenced further down for the acknowledgement and the
  // returned history.
  require(assignment.acceptance_authority_document && assignment.acceptance_authority_sha256);
  // These members allow one value each. Both authorisation flags must be false, and success has to
  // be stated by the acceptance and by the completion.
  require(a.format == ACCEPTANCE_FORMAT && a.schema_version == 1 &&
          a.financial_scope == "parent-only" && !a.settlement_authorized && !a.payouts_authorized &&
          a.product_namespace == "quarn" && a.workload_kind == "quarn.localization" &&
          a.outcome == "SUCCESS" && completion.outcome == "SUCCESS");
  // Ties the record to this completion member by member. The completion authority digest is the
  // exception: it is compared with the assignment's.
  require(a.parent_job_id == completion.parent_job_id && a.job_id == completion.job_id &&
          a.work_partition_sha256 == completion.work_partition_sha256 &&
          a.execution_spec_sha256 == completion.execution_spec_sha256 &&
          a.lease_id == completion.lease_id && a.lease_generation == completion.lease_generation &&
          a.lease_authority_sha256 == completion.lease_authority_sha256 &&
          a.authority_epoch == completion.authority_epoch &&
          a.authority_deployment_id == completion.authority_deployment_id &&
          a.completion_authority_sha256 == assignment.completion_authority_sha256 &&
          a.provider_submission_sha256 == completion.provider_submission_sha256 &&
          a.result_manifest_sha256 == completion.result_manifest_sha256 &&
          a.output_root_sha256 == completion.output_root_sha256 &&
          a.output_custody_sha256 == completion.output_custody_sha256);
  const std::uint64_t c = completion.custody_completed_unix;
  // Two chains of times start at the completion of custody and end at the issue time: one through
  // the requester's recording, the other through the verifier's admission and then its recording.
  // For example, custody 100, requester 105, admission 110, verifier 120 and issue 130 pass, while
  // an admission at 125 would fail. The two roles are not ordered against each other. `now_unix`
  // limits the issue time but is not compared with the expiry.
  require(issued < a.expires_unix && issued <= now_unix &&
          a.expires_unix == expected_expires_unix && a.issued_unix == issued &&
          c <= a.requester_recorded_unix && a.requester_recorded_unix <= issued &&
          c <= a.verifier_admitted_unix && a.verifier_admitted_unix <= a.verifier_recorded_unix &&
          a.verifier_recorded_unix <= issued);
  require(assignment.requester_attestation_document && assignment.verifier_attestation_document);
  // Both roles go through the same check, each with its own document, digest and recorded time.
  // The custody time is passed on as the earliest moment an attestation may have been issued.
  check_attestation(assignment.requester_attestation_document, a.requester_attestation_sha256,
                    a.requester_recorded_unix, runtime::CommonComputeRecipientRole::Requester,
                    assignment, a, recipients, c);
  check_attestation(assignment.verifier_attestation_document, a.verifier_attestation_sha256,
                    a.verifier_recorded_unix, runtime::CommonComputeRecipientRole::Verifier,
                    assignment, a, recipients, c);

  require(assignment.acceptance_acknowledgement_document.has_value());
  // The size limit and the canonical form are enforced while parsing, and a failure there is
  // reported like the other conditions.
  const base::Json acknowledgement = fold_failure(E::InvalidDocument, [&] {
    return runtime::parse_canonical_value(*assignment.acceptance_acknowledgement_document,
                                          MAX_ACKNOWLEDGEMENT_BYTES);
  });
  // The acceptance time is the one member that cannot be known beforehand. It is read out,
  // bounded, and put back into the expected value below.
  std::uint64_t accepted = 0;
  require(acknowledgement.is_object() &&
          read_u64(acknowledgement.as_object().find("accepted_unix"), accepted));
  // The acknowledgement may come in the same second as the issue or as `now_unix`, but must come
  // before the expiry. With issue 130, now 150 and expiry 200, times from 130 to 150 pass.
  require(issued <= accepted && accepted <= now_unix && accepted < a.expires_unix);
  // Built from values already checked above, so the single comparison that follows covers every
  // member and also refuses extra or absent ones.
  const base::Json expected =
      base::JsonObject{{"format", ACKNOWLEDGEMENT_FORMAT},
                       {"schema_version", 1},
                       {"financial_scope", "parent-only"},
                       {"state", "accepted"},
                       {"parent_job_id", a.parent_job_id},
                       {"job_id", a.job_id},
                       {"work_partition_sha256", a.work_partition_sha256},
                       {"lease_id", a.lease_id},
                       {"lease_generation", a.lease_generation},
                       {"acceptance_authority_sha256", *assignment.acceptance_authority_sha256},
                       {"completion_authority_sha256", a.completion_authority_sha256},
                       {"result_manifest_sha256", a.result_manifest_sha256},
                       {"accepted_unix", accepted}};
  require(acknowledgement == expected);
  // Only the requester's attestation is handed on; the verifier's had to pass the same checks but
  // is not part of the returned history.
  return {.acceptance_authority_sha256 = *assignment.acceptance_authority_sha256,
          .requester_attestation_document = *assignment.requester_attestation_document,
          .requester_attestation_sha256 = a.requester_attestation_sha256,
          .result_manifest_sha256 = a.result_manifest_sha256,
          .accepted_unix = accepted};
}

}  // namespace vellox_razod_agent::common_compute_result::child_consumer::acceptance
