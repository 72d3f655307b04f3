/*
 * Exercises check on one valid work child acceptance and on small departures from it. The Accepted
 * fixture builds a completion, an assignment and an acceptance that agree field by field; its
 * sealing step then signs both observations, puts their digests in the acceptance and writes the
 * acknowledgement. A test either edits fields and seals again, so that a time or flag is judged
 * behind matching signatures and digests, or edits after sealing, so that a document no longer
 * fits its digest, signer or receipt. The expected expiry, the issue time and the current time
 * passed to check stay constant throughout.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/acceptance/acceptance.hpp"

#include <gtest/gtest.h>

#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer::acceptance {
namespace {

namespace execution = common_compute_execution;
using testing::digest;
using testing::kind_of;
using E = CommonComputeExecutionError;
using RecipientRole = runtime::CommonComputeRecipientRole;
constexpr std::uint64_t NOW = testing::NOW;
// Custody lies 990 s before ISSUED, which leaves room for the 300 s recording window: an
// observation issued at ISSUED - 330 is still 660 s after custody.
constexpr std::uint64_t CUSTODY = NOW - 1000;  // the completion's custody time
constexpr std::uint64_t ISSUED = NOW - 10;     // the acceptance's
constexpr std::uint64_t EXPIRES = NOW + 5000;

// One accepted work child: the completion, the acceptance, the two observations signed by the
// two recipients' devices, the acknowledgement, and the assignment carrying them.
struct Accepted {
  execution::testing::TestDeviceSigner requester{"requester device key",
                                                 digest("requester account")};
  execution::testing::TestDeviceSigner verifier{"verifier device key", digest("verifier account")};
  std::vector<runtime::CommonComputeRecipient> recipients;
  Completion completion;
  Acceptance acceptance;
  AssignmentDocument assignment;
  // The requester is recorded at ISSUED - 30 and the verifier at ISSUED - 20, so each default
  // issue time is 20 s before its record, well inside the accepted window.
  std::uint64_t requester_issued = ISSUED - 50;
  std::uint64_t verifier_issued = ISSUED - 40;
  // Equals NOW - 9, between the receipt's issue and the current time.
  std::uint64_t accepted_unix = ISSUED + 1;

  Accepted() {
    // The loop runs over the addresses of the two members, so comparing the pointer with
    // &requester is enough to pick the role.
    for (const auto* signer : {&requester, &verifier}) {
      runtime::CommonComputeRecipient r;
      r.account_ref = signer->account_ref();
      r.device_key_fingerprint = signer->device_key_fingerprint();
      r.role = signer == &requester ? RecipientRole::Requester : RecipientRole::Verifier;
      recipients.push_back(r);
    }
    // Only what the acceptance is compared with is filled in. The completion's own format, issue
    // and expiry stay unset, since completion_rules_hold judges those.
    completion.outcome = "SUCCESS";
    completion.parent_job_id = "5e4d3c2b-1a09-4f8e-b7d6-c5b4a3928170";
    completion.job_id = std::string(testing::JOB_ID);
    completion.work_partition_sha256 = digest("partition");
    completion.execution_spec_sha256 = digest("spec");
    completion.lease_id = std::string(testing::LEASE_ID);
    completion.lease_generation = 7;
    completion.lease_authority_sha256 = digest("lease");
    completion.authority_epoch = 3;
    completion.authority_deployment_id = "deployment";
    completion.provider_submission_sha256 = digest("submission");
    completion.result_manifest_sha256 = digest("manifest");
    completion.output_root_sha256 = digest("root");
    completion.output_custody_sha256 = digest("custody");
    completion.custody_completed_unix = CUSTODY;

    // Taken from the completion instead of written out again, so the completion, the assignment
    // and the acceptance below start out equal and a test breaks just the field it edits.
    assignment.parent_job_id = completion.parent_job_id;
    assignment.job_id = completion.job_id;
    assignment.work_partition_sha256 = completion.work_partition_sha256;
    assignment.lease_id = completion.lease_id;
    assignment.lease_generation = completion.lease_generation;
    assignment.completion_authority_sha256 = digest("completion receipt");
    assignment.result_manifest_sha256 = completion.result_manifest_sha256;
    assignment.acceptance_authority_document = "receipt\n";
    assignment.acceptance_authority_sha256 = digest("acceptance receipt");

    // Designated initialisers must follow the declaration order of Acceptance. The settlement and
    // payout flags are not named and so keep their false defaults; the two attestation digests
    // stay empty until seal fills them.
    acceptance = {.format = std::string(ACCEPTANCE_FORMAT),
                  .schema_version = 1,
                  .financial_scope = "parent-only",
                  .product_namespace = "quarn",
                  .workload_kind = "quarn.localization",
                  .outcome = "SUCCESS",
                  .parent_job_id = completion.parent_job_id,
                  .job_id = completion.job_id,
                  .work_partition_sha256 = completion.work_partition_sha256,
                  .execution_spec_sha256 = completion.execution_spec_sha256,
                  .lease_id = completion.lease_id,
                  .lease_generation = completion.lease_generation,
                  .lease_authority_sha256 = completion.lease_authority_sha256,
                  .authority_epoch = completion.authority_epoch,
                  .authority_deployment_id = completion.authority_deployment_id,
                  .completion_authority_sha256 = assignment.completion_authority_sha256,
                  .provider_submission_sha256 = completion.provider_submission_sha256,
                  .requester_attestation_sha256 = "",
                  .verifier_attestation_sha256 = "",
                  .result_manifest_sha256 = completion.result_manifest_sha256,
                  .output_root_sha256 = completion.output_root_sha256,
                  .output_custody_sha256 = completion.output_custody_sha256,
                  .requester_recorded_unix = ISSUED - 30,
                  .verifier_recorded_unix = ISSUED - 20,
                  .verifier_admitted_unix = CUSTODY + 5,
                  .issued_unix = ISSUED,
                  .expires_unix = EXPIRES};
    // Has to come last: the observations are signed over the assignment's identifiers, and the
    // acknowledgement dereferences the optional acceptance_authority_sha256 set above.
    seal();
  }

  // The role is passed apart from the signer, while account and key fingerprint come from the
  // signer. That lets a test produce a properly signed observation whose role belongs to the other
  // recipient.
  std::string observation(const execution::testing::TestDeviceSigner& signer,
                          CommonComputeResultRole role, std::uint64_t issued) const {
    const WorkChildStatement statement{.parent_job_id = assignment.parent_job_id,
                                       .job_id = assignment.job_id,
                                       .work_partition_sha256 = assignment.work_partition_sha256,
                                       .lease_id = assignment.lease_id,
                                       .lease_generation = assignment.lease_generation,
                                       .result_sha256 = assignment.result_manifest_sha256};
    return execution::sign_device_payload(
        signer, execution::WORK_CHILD_RESULT_ATTESTATION_DOMAIN,
        observation_attestation_payload(statement, role, signer.account_ref(),
                                        signer.device_key_fingerprint(), issued),
        MAX_OBSERVATION_BYTES);
  }

  // Signs both observations and writes the acknowledgement for what the fields hold now.
  void seal() {
    assignment.requester_attestation_document =
        observation(requester, CommonComputeResultRole::Requester, requester_issued);
    assignment.verifier_attestation_document =
        observation(verifier, CommonComputeResultRole::Verifier, verifier_issued);
    // The digest covers the signed text exactly, so it is taken after the document is replaced;
    // one left from an earlier seal would name the old text.
    acceptance.requester_attestation_sha256 =
        runtime::sha256_hex(*assignment.requester_attestation_document);
    acceptance.verifier_attestation_sha256 =
        runtime::sha256_hex(*assignment.verifier_attestation_document);
    // Identifiers come from the acceptance, but the receipt digest comes from the assignment.
    // Editing either one after this point makes the acknowledgement disagree with it.
    assignment.acceptance_acknowledgement_document = runtime::canonical_json(
        base::JsonObject{{"format", ACKNOWLEDGEMENT_FORMAT},
                         {"schema_version", 1},
                         {"financial_scope", "parent-only"},
                         {"state", "accepted"},
                         {"parent_job_id", acceptance.parent_job_id},
                         {"job_id", acceptance.job_id},
                         {"work_partition_sha256", acceptance.work_partition_sha256},
                         {"lease_id", acceptance.lease_id},
                         {"lease_generation", acceptance.lease_generation},
                         {"acceptance_authority_sha256", *assignment.acceptance_authority_sha256},
                         {"completion_authority_sha256", acceptance.completion_authority_sha256},
                         {"result_manifest_sha256", acceptance.result_manifest_sha256},
                         {"accepted_unix", accepted_unix}});
  }

  AcceptedHistory checked() const {
    // EXPIRES and ISSUED are the constants, not the acceptance's fields, so an edit to
    // expires_unix is measured against an unchanged expectation.
    return check(assignment, completion, recipients, EXPIRES, ISSUED, NOW, acceptance);
  }
};

TEST(WorkChildAcceptance, AValidAcceptanceKeepsTheRequestersOwnAttestation) {
  const Accepted a;
  const AcceptedHistory history = a.checked();
  EXPECT_EQ(history.requester_attestation_document, *a.assignment.requester_attestation_document);
  EXPECT_EQ(history.accepted_unix, a.accepted_unix);
  EXPECT_EQ(history.acceptance_authority_sha256, *a.assignment.acceptance_authority_sha256);
}

TEST(WorkChildAcceptance, EveryRuleAtItsBoundIsOneRefusal) {
  struct Case {
    const char* name;
    std::function<void(Accepted&)> edit;
    // True where check must return a record, false where it must throw.
    bool holds;
  };
  // Limits are mostly tested in pairs, one second apart. With the requester recorded at ISSUED -
  // 30, issue times from ISSUED - 330 to ISSUED + 30 hold, and ISSUED - 331 and ISSUED + 31 are
  // refused. The upper limit is NOW + 20, so an attestation's issue time may run slightly ahead of
  // the current time.
  const std::vector<Case> cases = {
      {"settlement authorised", [](Accepted& a) { a.acceptance.settlement_authorized = true; },
       false},
      {"completion not a success", [](Accepted& a) { a.completion.outcome = "RESIDUAL_OPEN"; },
       false},
      {"expiry a second off", [](Accepted& a) { a.acceptance.expires_unix = EXPIRES - 1; }, false},
      {"requester recorded at custody",
       [](Accepted& a) {
         a.acceptance.requester_recorded_unix = CUSTODY;
         // The issue time moves along with the record; left at ISSUED - 50 it would be 940 s after
         // the record and break the 60 s limit instead.
         a.requester_issued = CUSTODY;
       },
       true},
      {"requester recorded before custody",
       [](Accepted& a) { a.acceptance.requester_recorded_unix = CUSTODY - 1; }, false},
      {"verifier admitted after recorded",
       [](Accepted& a) {
         // Gives an admission at ISSUED - 19, only 21 s after the verifier's issue at ISSUED - 40,
         // so the order of admission and record is what fails.
         a.acceptance.verifier_admitted_unix = a.acceptance.verifier_recorded_unix + 1;
       },
       false},
      {"recorded 300 s after issue",
       [](Accepted& a) { a.requester_issued = a.acceptance.requester_recorded_unix - 300; }, true},
      {"recorded 301 s after issue",
       [](Accepted& a) { a.requester_issued = a.acceptance.requester_recorded_unix - 301; }, false},
      {"issued 61 s after recorded",
       [](Accepted& a) { a.requester_issued = a.acceptance.requester_recorded_unix + 61; }, false},
      {"issued 60 s after recorded",
       [](Accepted& a) { a.requester_issued = a.acceptance.requester_recorded_unix + 60; }, true},
      {"attestation before custody", [](Accepted& a) { a.verifier_issued = CUSTODY - 1; }, false},
      {"verifier admitted 60 s after its issue",
       [](Accepted& a) {
         // Admission is 60 s after the issue at CUSTODY + 40 and the record 70 s after it, so the
         // admission limit is reached while the 300 s recording limit is not.
         a.acceptance.verifier_admitted_unix = CUSTODY + 100;
         a.acceptance.verifier_recorded_unix = CUSTODY + 110;
         a.verifier_issued = CUSTODY + 40;
       },
       true},
      {"verifier admitted 61 s after its issue",
       [](Accepted& a) {
         a.acceptance.verifier_admitted_unix = CUSTODY + 100;
         a.acceptance.verifier_recorded_unix = CUSTODY + 110;
         // One second earlier than the case above: 100 - 39 = 61.
         a.verifier_issued = CUSTODY + 39;
       },
       false},
      {"acknowledged at the receipt's issue", [](Accepted& a) { a.accepted_unix = ISSUED; }, true},
      {"acknowledged after now", [](Accepted& a) { a.accepted_unix = NOW + 1; }, false},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps one edit from leaking into the next.
    Accepted a;
    c.edit(a);
    // The constructor sealed the default values; sealing again makes signatures, digests and
    // acknowledgement follow the edit, so a refusal does not come from a stale digest.
    a.seal();
    // kind_of yields nothing when the call does not throw, so its negation means the acceptance
    // held.
    EXPECT_EQ(!kind_of([&] { a.checked(); }), c.holds) << c.name;
  }
}

TEST(WorkChildAcceptance, TheAttestationsMustBeTheRecipientsOwnOfTheirDocuments) {
  {
    // The verifier's observation signed by the requester's device.
    Accepted a;
    a.seal();
    a.assignment.verifier_attestation_document =
        a.observation(a.requester, CommonComputeResultRole::Verifier, a.verifier_issued);
    // The digest is brought up to date so that it matches the swapped document, leaving the wrong
    // signer as the reason for refusal.
    a.acceptance.verifier_attestation_sha256 =
        runtime::sha256_hex(*a.assignment.verifier_attestation_document);
    EXPECT_EQ(kind_of([&] { a.checked(); }), E::InvalidDocument);
  }
  {
    // An upper-case digest naming the right document.
    Accepted a;
    std::string upper = a.acceptance.requester_attestation_sha256;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    a.acceptance.requester_attestation_sha256 = upper;
    EXPECT_EQ(kind_of([&] { a.checked(); }), E::InvalidDocument);
  }
  {
    // No acknowledgement, or one naming another receipt.
    Accepted a;
    a.assignment.acceptance_acknowledgement_document.reset();
    EXPECT_EQ(kind_of([&] { a.checked(); }), E::InvalidDocument);
    Accepted b;
    // Not sealed again, so the acknowledgement still names the receipt digest the constructor gave
    // it.
    b.assignment.acceptance_authority_sha256 = digest("another receipt");
    EXPECT_EQ(kind_of([&] { b.checked(); }), E::InvalidDocument);
  }
  {
    // The acceptance reads only as its 29 members, never as an array.
    const Accepted a;
    EXPECT_TRUE(Acceptance::read(a.acceptance.to_json()));
    base::Json extra = a.acceptance.to_json();
    extra["extra"] = 1;
    EXPECT_FALSE(Acceptance::read(extra));
    // Held in a named variable so that the object outlives the loop over its members.
    const base::Json value = a.acceptance.to_json();
    base::JsonArray positional;
    // Same values in the same order, without their names: only the shape differs from the object
    // that was read above.
    for (const auto& member : value.as_object()) positional.push_back(member.value);
    EXPECT_FALSE(Acceptance::read(base::Json(std::move(positional))));
  }
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result::child_consumer::acceptance
