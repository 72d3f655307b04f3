/*
 * Holds the completion, admission and attestation documents to their shapes and bounds, with one
 * valid completion as the common baseline. Tests of the rules copy that completion, change a field
 * or two and ask for the verdict again, so a refusal can be traced to the change. The pre-read
 * tests wrap a payload in a receipt whose signature is filler, which works because the issue time
 * is read before anything is authenticated. There is no shared mutable state, so the tests can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/documents.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::digest;
constexpr std::uint64_t NOW = testing::NOW;

// The times run NOW - 30, - 20, - 10, - 5 and + 600, so the order started, completed, custody,
// issued, expires holds at NOW. The two authorization flags are not named here and keep their
// default of false, which the rules need.
Completion completion() {
  return {.format = std::string(COMPLETION_FORMAT),
          .schema_version = 1,
          .financial_scope = "parent-only",
          .product_namespace = "quarn",
          .workload_kind = "quarn.localization",
          .parent_job_id = "5e4d3c2b-1a09-4f8e-b7d6-c5b4a3928170",
          .job_id = std::string(testing::JOB_ID),
          .work_partition_sha256 = digest("partition"),
          .execution_spec_sha256 = digest("spec"),
          .lease_id = std::string(testing::LEASE_ID),
          .lease_generation = 7,
          .lease_authority_sha256 = digest("lease"),
          .authority_epoch = 3,
          .authority_deployment_id = "deployment",
          .provider_account_ref = digest("provider account"),
          .provider_device_key_fingerprint = digest("provider device"),
          .provider_submission_sha256 = digest("submission"),
          .result_manifest_sha256 = digest("manifest"),
          .output_root_sha256 = digest("root"),
          .output_custody_sha256 = digest("custody"),
          .output_object_count = 2,
          .output_ciphertext_bytes = 200,
          .started_unix = NOW - 30,
          .completed_unix = NOW - 20,
          .custody_completed_unix = NOW - 10,
          .issued_unix = NOW - 5,
          .expires_unix = NOW + 600,
          .outcome = "SUCCESS"};
}

// The payload is the canonical text without its last character, base64url encoded. Callers may
// pass any JSON, including payloads that are no completion.
std::string receipt_with_payload(const Json& payload) {
  std::string text = runtime::canonical_json(payload);
  text.pop_back();
  return runtime::canonical_json(
      JsonObject{{"format", "vellox-common-compute-authority-receipt"},
                 {"key_id", "key"},
                 {"payload", base::base64url_encode(base::ByteView(
                                 reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))},
                 {"schema_version", 1},
                 {"signature", testing::counting_key(1, 64)}});
}

TEST(WorkChildDocuments, ACompletionReadsInItsObjectFormAndItsRulesHoldAtTheirBounds) {
  const Completion c = completion();
  EXPECT_EQ(Completion::read(c.to_json()), c);
  const Json object = c.to_json();
  // Carries the same values in member order but without keys, so the refusal is due to the array
  // form and not to a missing value.
  JsonArray positional;
  for (const auto& member : object.as_object()) positional.push_back(member.value);
  EXPECT_FALSE(Completion::read(Json(std::move(positional))));
  Json flag = c.to_json();
  // A number is no substitute for a JSON boolean, even where it would convert to false.
  flag["payouts_authorized"] = 0;
  EXPECT_FALSE(Completion::read(flag));

  EXPECT_TRUE(completion_rules_hold(c, c.issued_unix, NOW));
  EXPECT_TRUE(completion_rules_hold(c, c.issued_unix, c.issued_unix));
  EXPECT_FALSE(completion_rules_hold(c, c.issued_unix, c.issued_unix - 1));  // issued ahead
  EXPECT_FALSE(completion_rules_hold(c, c.issued_unix + 1, NOW));            // not the pre-read
  Completion expiring = c;
  expiring.expires_unix = expiring.issued_unix;  // a time equal to its expiry
  EXPECT_FALSE(completion_rules_hold(expiring, expiring.issued_unix, NOW));
  // The order of the times is not strict: work that started, completed, reached custody and was
  // issued in the same second still passes.
  Completion all_equal = c;
  all_equal.started_unix = all_equal.completed_unix = all_equal.custody_completed_unix =
      all_equal.issued_unix;
  EXPECT_TRUE(completion_rules_hold(all_equal, all_equal.issued_unix, NOW));
  // Each edit works on a fresh copy, and the copy's own issue time is passed, so the pre-read
  // comparison cannot cause the refusal. The digest edit keeps the length and ends in an uppercase
  // letter, so it tests the alphabet. The custody edit gives NOW - 4, one second after issue but
  // still in the past.
  for (const auto& edit : std::vector<std::function<void(Completion&)>>{
           [](Completion& x) { x.settlement_authorized = true; },
           [](Completion& x) { x.output_custody_sha256 = digest("x").substr(1) + "A"; },
           [](Completion& x) { x.product_namespace = "ai"; },
           [](Completion& x) { x.custody_completed_unix = x.issued_unix + 1; }}) {
    Completion broken = c;
    edit(broken);
    EXPECT_FALSE(completion_rules_hold(broken, broken.issued_unix, NOW));
  }
}

TEST(WorkChildDocuments, TheIssueTimeIsPreReadFromAnyWellFormedPayload) {
  EXPECT_EQ(pre_read_issued_unix(receipt_with_payload(completion().to_json())),
            completion().issued_unix);
  // Not canonical inside, still pre-read: its canonical reading comes after the signature.
  EXPECT_EQ(pre_read_issued_unix(receipt_with_payload(JsonObject{{"issued_unix", 9}})), 9u);
  // An array has no member to look up, and on the next line the text "9" is not accepted as the
  // number 9.
  EXPECT_FALSE(pre_read_issued_unix(receipt_with_payload(JsonArray{Json(1)})));
  EXPECT_FALSE(pre_read_issued_unix(receipt_with_payload(JsonObject{{"issued_unix", "9"}})));
  std::string receipt = receipt_with_payload(completion().to_json());
  // One space after the opening brace makes the receipt itself non-canonical. That is refused,
  // although the payload inside may be non-canonical.
  receipt.insert(1, " ");
  EXPECT_FALSE(pre_read_issued_unix(receipt));
}

TEST(WorkChildDocuments, TheAdmissionReadsInBothFormsAndTheAssignmentOnlyAsAnObject) {
  // In the array form the position gives the meaning: admission first, expiry second. Both forms
  // must be complete and exact, so a missing or an extra entry is refused below.
  EXPECT_EQ(VerificationAdmission::read(JsonArray{Json(5), Json(9)}),
            (VerificationAdmission{5, 9}));
  EXPECT_FALSE(VerificationAdmission::read(JsonObject{{"admitted_unix", 5}}));
  EXPECT_FALSE(VerificationAdmission::read(
      JsonObject{{"admitted_unix", 5}, {"expires_unix", 9}, {"other", 1}}));
  EXPECT_FALSE(VerificationAdmission::read(JsonArray{Json(5), Json(9), Json(1)}));
  EXPECT_FALSE(AssignmentDocument::read(JsonArray{}));
}

TEST(WorkChildDocuments, TheTwoAttestationFormsDifferWhereTheyShould) {
  const WorkChildStatement s{.parent_job_id = "p",
                             .job_id = "j",
                             .work_partition_sha256 = digest("partition"),
                             .lease_id = "l",
                             .lease_generation = 7,
                             .result_sha256 = digest("manifest")};
  // Account, device and time are the same for both payloads, so differences come from the form
  // alone.
  const Json provider = provider_attestation_payload(s, "manifest\n", "a", "d", 10);
  const Json observation =
      observation_attestation_payload(s, CommonComputeResultRole::Verifier, "a", "d", 10);
  EXPECT_EQ(provider.as_object().size(), 14u);
  EXPECT_EQ(observation.as_object().size(), 14u);
  EXPECT_EQ(provider.at("role").as_string(), "provider");
  EXPECT_EQ(observation.at("role").as_string(), "verifier");
  // The manifest key stays in the observation with a null value, which is how both forms reach 14
  // keys.
  EXPECT_TRUE(observation.at("result_manifest_document").is_null());
  EXPECT_EQ(provider.at("result_manifest_document").as_string(), "manifest\n");
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result::child_consumer
