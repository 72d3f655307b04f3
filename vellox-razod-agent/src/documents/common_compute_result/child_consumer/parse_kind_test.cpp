/*
 * Feeds parse_kind and authenticate_completion documents that each depart from a good one in a
 * single respect, and checks the kind of error that comes back. The assignment fixture takes its
 * digests, job id and expiry from the same partition and spec that the call expects, so an edit
 * breaks just the binding it touches. The receipt fixture signs with the seed behind the public
 * key that authority() holds, so fixture and authority have to change together. Times are set
 * relative to NOW, which is also the default time of the parse helper.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/parse_kind.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/testing/work_child.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer {
namespace {

namespace work_child = common_compute_work_child;
using testing::digest;
using testing::kind_of;
using E = CommonComputeExecutionError;
using Role = CommonComputeResultRole;
constexpr std::uint64_t NOW = testing::NOW;

// Builds the authority from the public half of the seed made of 32 bytes of value 9.
// signed_receipt signs with that same seed and names the same "authority-key", so changing either
// one here alone would make the good receipt fail. The two times run from NOW - 1000 to NOW +
// 100000, which takes in every time the receipts below carry.
work_child::CommonComputeWorkChildAuthority authority() {
  const base::Bytes seed(32, 9);
  const auto made = work_child::CommonComputeWorkChildAuthority::create(
      "authority-key", base::crypto::ed25519_public_key(seed), digest("deployment"), 3, NOW - 1000,
      NOW + 100000);
  // A refused fixture stops the test with an exception, since dereferencing an empty result below
  // would be undefined.
  if (!made) throw std::logic_error("test authority");
  return *made;
}

// A provider-completed assignment of the legacy partition slice and its batch spec; the receipts
// and the manifest are placeholders the early checks never reach.
base::Json assignment_json() {
  // The digest further down is taken over exactly this canonical text, so document and digest
  // agree until a case edits one of them.
  const std::string partition =
      runtime::canonical_json(work_child::testing::bound_partition_json());
  const std::string spec = work_child::testing::batch_spec_bytes();
  // The spec is read back so that job_id and expires_unix are its own values; typed in by hand
  // they could drift from the embedded spec and trip a binding check by accident.
  const base::Json spec_value = base::parse_json(spec);
  const auto text = [](std::string t) { return base::Json(std::move(t)); };
  return base::JsonObject{
      {"format", "vellox-common-compute-work-child-assignment"},
      {"schema_version", 1},
      {"financial_scope", "parent-only"},
      {"parent_job_id", work_child::testing::bound_partition_json().at("parent_job_id")},
      {"job_id", spec_value.at("job_id")},
      {"role", "requester"},
      {"state", "provider_completed"},
      {"work_partition_document", partition},
      {"work_partition_sha256", runtime::sha256_hex(partition)},
      {"execution_spec_document", spec},
      {"execution_spec_sha256", runtime::sha256_hex(spec)},
      {"lease_authority_document", text("lease\n")},
      {"lease_authority_sha256", digest("lease")},
      {"lease_id", testing::LEASE_ID},
      {"lease_generation", 7},
      {"expires_unix", spec_value.at("expires_unix")},
      {"completion_authority_document", text("completion\n")},
      {"completion_authority_sha256", digest("completion")},
      {"result_manifest_document", text("manifest\n")},
      {"result_manifest_sha256", runtime::sha256_hex(std::string_view("manifest\n"))},
      {"provider_submission_document", text("submission\n")},
      {"verification_admission", nullptr},
      {"runner_ready", nullptr},
      {"input_key_envelope_document", nullptr},
      {"input_key_envelope_request", nullptr},
      {"input_object_read_grants", base::Json::array()},
      {"output_object_read_grants", base::Json::array()},
      {"output_key_envelope_context",
       runtime::OutputKeyEnvelopeContext{.execution_spec_sha256 = "",
                                         .format = "",
                                         .input_root_sha256 = "",
                                         .job_id = "",
                                         .lease_generation = 7,
                                         .lease_id = "",
                                         .output_contract_sha256 = "",
                                         .provider = runtime::testing::provider_identity(),
                                         .recipient_set_sha256 = "",
                                         .recipients = {},
                                         .schema_version = 1}
           .to_json()}};
}

TEST(WorkChildAssignment, TheEarlyChecksRefuseWithTheirKinds) {
  const auto a = authority();
  // The parse lambda hands out a pointer to this spec, so it has to stay alive for the whole test.
  const runtime::CommonComputeExecutionSpec spec =
      runtime::parse_execution_spec_kind(work_child::testing::batch_spec_bytes(), NOW, false);
  // The expected digest is computed apart from the assignment, as a caller would hold it, so
  // editing the document never changes what it is compared with.
  const std::string partition_sha256 =
      runtime::sha256_hex(runtime::canonical_json(work_child::testing::bound_partition_json()));
  const runtime::CommonComputeProviderIdentity identity = testing::identity_of(
      runtime::testing::recipient(runtime::CommonComputeRecipientRole::Requester));
  // Turns the value into canonical text, parses it and gives back the kind of the failure. The
  // defaults are those of a requester at NOW holding its spec, so a call names only what it
  // varies; with_spec = false passes a null spec, which is what a verifier is expected to do.
  const auto parse = [&](const base::Json& value, Role role = Role::Requester,
                         std::uint64_t now = NOW, bool with_spec = true) {
    return kind_of([&] {
      parse_kind(runtime::canonical_json(value), now, role, identity,
                 {.expected_spec = with_spec ? &spec : nullptr,
                  .expected_partition_sha256 = partition_sha256},
                 a, true);
    });
  };
  const base::Json good = assignment_json();
  // It gets as far as the completion receipt, which is a placeholder.
  EXPECT_EQ(parse(good), E::InvalidDocument);

  // One edit of the good document with the kind it must produce; the name is printed when the
  // expectation fails.
  struct Case {
    const char* name;
    std::function<void(base::Json&)> edit;
    E kind;
  };
  // InvalidDocument is expected where the document itself is malformed or out of date, Rejected
  // where it is well formed but does not fit its partition. So schema 2 over a legacy partition is
  // Rejected while schema 3 is InvalidDocument. The expiry case sits on the boundary, with
  // expires_unix equal to now rather than below it.
  const std::vector<Case> cases = {
      {"an acceptance key with null in a completed state",
       [](base::Json& d) { d["requester_attestation_document"] = nullptr; }, E::InvalidDocument},
      {"an unknown key", [](base::Json& d) { d["extra"] = 1; }, E::InvalidDocument},
      {"schema 2 with a legacy partition", [](base::Json& d) { d["schema_version"] = 2; },
       E::Rejected},
      {"schema 3", [](base::Json& d) { d["schema_version"] = 3; }, E::InvalidDocument},
      {"expired at now", [](base::Json& d) { d["expires_unix"] = NOW; }, E::InvalidDocument},
      {"upper-case partition digest",
       [](base::Json& d) {
         std::string s = d.at("work_partition_sha256").as_string();
         // The digest keeps its value and changes only in letter case. The cast to unsigned char
         // is needed because std::toupper is undefined for negative char values.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["work_partition_sha256"] = s;
       },
       E::InvalidDocument},
      {"another parent", [](base::Json& d) { d["parent_job_id"] = std::string(testing::JOB_ID); },
       E::Rejected},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so no edit carries over into the next case.
    base::Json edited = good;
    c.edit(edited);
    EXPECT_EQ(parse(edited), c.kind) << c.name;
  }
  // The whole document as an array of its values is no assignment.
  base::JsonArray positional;
  // Keeps every value in member order and drops the keys, which a reader that filled fields by
  // position would still accept.
  for (const auto& member : good.as_object()) positional.push_back(member.value);
  EXPECT_EQ(parse(base::Json(std::move(positional))), E::InvalidDocument);
  // The document is unchanged here; a current time of zero is refused by itself.
  EXPECT_EQ(parse(good, Role::Requester, 0), E::InvalidDocument);
  // A requester without its spec, a verifier on an accepted assignment.
  EXPECT_EQ(parse(good, Role::Requester, NOW, false), E::Rejected);
  // The role is changed inside the document as well as in the call, so the two agree and the spec
  // that is passed remains the reason for the refusal.
  base::Json for_verifier = good;
  for_verifier["role"] = "verifier";
  EXPECT_EQ(parse(for_verifier, Role::Verifier), E::Rejected);  // a verifier passes no spec
  // Gives the five acceptance keys a text value, since an accepted state carries them where a
  // completed one may not, not even as null. With the keys present and no spec passed, the
  // expected kind moves from Rejected to InvalidDocument.
  for (const char* key : {"acceptance_authority_document", "acceptance_authority_sha256",
                          "acceptance_acknowledgement_document", "requester_attestation_document",
                          "verifier_attestation_document"})
    for_verifier[key] = "x\n";
  for_verifier["state"] = "accepted";
  EXPECT_EQ(parse(for_verifier, Role::Verifier, NOW, false), E::InvalidDocument);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result::child_consumer

namespace vellox_razod_agent::common_compute_result::child_consumer {
namespace {

// A completion receipt signed by the test authority's seed under `domain`.
std::string signed_receipt(const Completion& completion, std::string_view domain) {
  std::string text = runtime::canonical_json(completion.to_json());
  // Drops the byte that canonical_json puts after the closing brace, so the payload encodes the
  // bare JSON object.
  text.pop_back();
  const std::string payload = base::base64url_encode(base::as_bytes(text));
  // The signed message is the domain followed directly by the canonical envelope without its
  // signature member. Because the domain is part of the signed bytes, a signature made for one
  // domain does not verify under another.
  std::string message(domain);
  message += runtime::canonical_json(
      base::JsonObject{{"format", "vellox-common-compute-authority-receipt"},
                       {"key_id", "authority-key"},
                       {"payload", payload},
                       {"schema_version", 1}});
  const auto signature = base::crypto::ed25519_sign(base::Bytes(32, 9), base::as_bytes(message));
  // Repeats the four signed members unchanged and adds the signature; a difference in any of them
  // would leave the signature covering other bytes.
  return runtime::canonical_json(
      base::JsonObject{{"format", "vellox-common-compute-authority-receipt"},
                       {"key_id", "authority-key"},
                       {"payload", payload},
                       {"schema_version", 1},
                       {"signature", base::base64url_encode(base::ByteView(signature))}});
}

// A successful completion with its times in order: started at NOW - 40, completed at NOW - 30,
// custody at NOW - 20, issued at NOW - 10 and expiring at NOW + 600. Members not set here keep
// their defaults.
Completion completion() {
  Completion c;
  c.format = std::string(COMPLETION_FORMAT);
  c.schema_version = 1;
  c.financial_scope = "parent-only";
  c.product_namespace = "quarn";
  c.workload_kind = "quarn.localization";
  c.output_custody_sha256 = digest("custody");
  c.started_unix = NOW - 40;
  c.completed_unix = NOW - 30;
  c.custody_completed_unix = NOW - 20;
  c.issued_unix = NOW - 10;
  c.expires_unix = NOW + 600;
  c.outcome = "SUCCESS";
  return c;
}

TEST(WorkChildCompletion, AReceiptSignedByTheAuthorityUnderItsDomainIsAuthenticated) {
  const auto a = authority();
  const std::string receipt =
      signed_receipt(completion(), work_child::WORK_CHILD_COMPLETION_DOMAIN);
  // Comparing with a freshly built completion shows that the fields survive signing, encoding and
  // parsing.
  EXPECT_EQ(authenticate_completion(receipt, runtime::sha256_hex(receipt), a, NOW), completion());
  // One digit of the digest, upper case, another domain, a time before the issue, each refused.
  std::string other_digest = runtime::sha256_hex(receipt);
  // Swaps the first digit for '1' if it is '0' and for '0' otherwise, so the digest always differs
  // yet is still lower-case hex of the right length.
  other_digest[0] = other_digest[0] == '0' ? '1' : '0';
  std::string upper = runtime::sha256_hex(receipt);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Same key and same payload under the acceptance domain. It is passed with its own correct
  // digest below, so the digest check cannot be what refuses it.
  const std::string acceptance_domain =
      signed_receipt(completion(), work_child::WORK_CHILD_ACCEPTANCE_DOMAIN);
  EXPECT_EQ(kind_of([&] { authenticate_completion(receipt, other_digest, a, NOW); }),
            E::InvalidDocument);
  EXPECT_EQ(kind_of([&] { authenticate_completion(receipt, upper, a, NOW); }), E::InvalidDocument);
  EXPECT_EQ(kind_of([&] {
              authenticate_completion(acceptance_domain, runtime::sha256_hex(acceptance_domain), a,
                                      NOW);
            }),
            E::InvalidDocument);
  // The time is NOW - 11, one second before the issue at NOW - 10.
  EXPECT_EQ(kind_of([&] {
              authenticate_completion(receipt, runtime::sha256_hex(receipt), a,
                                      completion().issued_unix - 1);
            }),
            E::InvalidDocument);
  // Issued at its own expiry.
  Completion expiring = completion();
  // Both times are now NOW - 10, a lifetime of zero seconds, and the receipt is signed again so
  // that its signature still holds.
  expiring.expires_unix = expiring.issued_unix;
  const std::string at_expiry = signed_receipt(expiring, work_child::WORK_CHILD_COMPLETION_DOMAIN);
  EXPECT_EQ(
      kind_of([&] { authenticate_completion(at_expiry, runtime::sha256_hex(at_expiry), a, NOW); }),
      E::InvalidDocument);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result::child_consumer
