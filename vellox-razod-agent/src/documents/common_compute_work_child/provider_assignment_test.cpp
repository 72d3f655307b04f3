/*
 * Exercises the provider assignment parser against one self-consistent document whose partition,
 * spec, lease and key-envelope context name the same job and lease. A fixture builds that document
 * from the shared testing helpers, and the tests edit copies, serialise them canonically and parse
 * them at a given time. Refusals are checked by error kind, so an edit inside a hashed text also
 * renews that text's digest; otherwise the digest mismatch could be what is refused. Time is an
 * argument throughout, so results don't depend on the clock.
 */
#include "vellox-razod-agent/src/documents/common_compute_work_child/provider_assignment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "vellox-razod-agent/src/documents/common_compute_work_child/testing/work_child.hpp"

namespace vellox_razod_agent::common_compute_work_child {
namespace {

namespace ccr = common_compute_runtime;
namespace docs = ccr::testing;
using base::Json;
using E = CommonComputeWorkChildError;
using ccr::CommonComputeRecipientRole;

// Members initialise in declaration order and later ones read earlier ones: the spec needs both
// byte strings, the lease needs the spec and the partition bytes. Reordering them would read
// strings that aren't built yet.
struct Fixture {
  std::string partition_bytes = ccr::canonical_json(testing::bound_partition_json());
  std::string spec_bytes = testing::batch_spec_bytes();
  // Parsing through the partition also binds the spec to it, so a slice and spec that drift apart
  // throw here, before a test body runs.
  ccr::CommonComputeExecutionSpec spec =
      CommonComputeWorkPartition::parse_current(partition_bytes).parse_spec(spec_bytes, docs::NOW);
  // The parent job id repeats the one in the partition and in document(); the three have to stay
  // equal.
  std::string lease = testing::envelope_of(
      testing::lease_json(spec, partition_bytes, "11111111-2222-4333-8444-555555555555"));

  // Builds a new value on every call, so a test can edit its copy without touching the fixture.
  Json document() const {
    base::JsonArray grants;
    for (const auto& input : spec.inputs) {
      // The digest below covers the whole grant text, including its line feed.
      const std::string grant = "read grant for " + input.object_id + "\n";
      grants.push_back(base::JsonObject{{"ciphertext_bytes", input.ciphertext_bytes},
                                        {"ciphertext_sha256", input.ciphertext_sha256},
                                        {"grant_document", grant},
                                        {"grant_sha256", ccr::sha256_hex(grant)},
                                        {"object_id", input.object_id}});
    }
    const auto requester = docs::recipient(CommonComputeRecipientRole::Requester);
    const auto verifier = docs::recipient(CommonComputeRecipientRole::Verifier);
    // The recipient set digest is computed from the same job, lease, generation, provider and
    // recipients as the fields around it, so a change to one of these must reach both places.
    const ccr::OutputKeyEnvelopeContext context{
        .execution_spec_sha256 = spec.execution_spec_sha256,
        .format = "vellox-common-compute-output-key-envelope-context",
        .input_root_sha256 = spec.input_root_sha256,
        .job_id = spec.job_id,
        .lease_generation = docs::LEASE_GENERATION,
        .lease_id = std::string(docs::LEASE_ID),
        .output_contract_sha256 = spec.output_contract_sha256,
        .provider = docs::provider_identity(),
        .recipient_set_sha256 =
            ccr::recipient_set_sha256(spec.job_id, docs::LEASE_ID, docs::LEASE_GENERATION,
                                      docs::provider_identity(), requester, verifier),
        .recipients = {requester, verifier},
        .schema_version = 1};
    // The values stated twice have to agree: expires_unix equals the lease's own NOW + 600, and
    // the lease and partition digests are taken over exactly the texts embedded here.
    return base::JsonObject{{"execution_spec_document", spec_bytes},
                            {"execution_spec_sha256", spec.execution_spec_sha256},
                            {"expires_unix", docs::NOW + 600},
                            {"financial_scope", "parent-only"},
                            {"format", "vellox-common-compute-work-child-assignment"},
                            {"input_key_envelope_document", "{\"envelope\":1}\n"},
                            {"input_key_envelope_request", nullptr},
                            {"input_object_read_grants", base::Json(std::move(grants))},
                            {"job_id", spec.job_id},
                            {"lease_authority_document", lease},
                            {"lease_authority_sha256", ccr::sha256_hex(lease)},
                            {"lease_generation", docs::LEASE_GENERATION},
                            {"lease_id", std::string(docs::LEASE_ID)},
                            {"output_key_envelope_context", context.to_json()},
                            {"parent_job_id", "11111111-2222-4333-8444-555555555555"},
                            {"role", "provider"},
                            {"runner_ready", true},
                            {"schema_version", 1},
                            {"state", "leased"},
                            {"work_partition_document", partition_bytes},
                            {"work_partition_sha256", ccr::sha256_hex(partition_bytes)}};
  }
};

// Gives nullopt for a ready and for a not-ready document alike, since the parse result is dropped;
// only a work-child failure becomes a kind, and another exception type would escape and fail the
// test.
std::optional<E> error_of(const Json& document, std::uint64_t now = docs::NOW) {
  try {
    CommonComputeWorkChildProviderAssignment::parse_poll_kind(
        ccr::canonical_json(document), now, docs::provider_identity(), testing::authority());
  } catch (const CommonComputeWorkChildFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

TEST(WorkChildProviderAssignment, AReadyDocumentGivesTheAssignmentAndANotReadyOneNothing) {
  const Fixture f;
  const WorkChildPollKind ready = CommonComputeWorkChildProviderAssignment::parse_poll_kind(
      ccr::canonical_json(f.document()), docs::NOW, docs::provider_identity(),
      testing::authority());
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->lease_expires_unix, docs::NOW + 600);
  EXPECT_EQ(ready->recipients.size(), 2u);
  EXPECT_EQ(ready->execution_spec.job_id, docs::JOB_ID);
  Json waiting = f.document();
  // Not ready means all three change together: no envelope and no grants. The refusal table below
  // shows that leaving the grants in place is Invalid.
  waiting["runner_ready"] = false;
  waiting["input_key_envelope_document"] = nullptr;
  waiting["input_object_read_grants"] = base::JsonArray{};
  const std::string waiting_text = ccr::canonical_json(waiting);
  EXPECT_FALSE(CommonComputeWorkChildProviderAssignment::parse_poll_kind(
      waiting_text, docs::NOW, docs::provider_identity(), testing::authority()));
  // The same text that polls as an empty result is an error here, because parse_current has no way
  // to answer "not yet".
  EXPECT_THROW(CommonComputeWorkChildProviderAssignment::parse_current(
                   waiting_text, docs::NOW, docs::provider_identity(), testing::authority()),
               CommonComputeWorkChildFailure);
}

TEST(WorkChildProviderAssignment, EachRuleRefusesWithItsKind) {
  const Fixture f;
  using Edit = std::function<void(Json&)>;
  // Each row makes one departure from the good document. A member set to null and a member left
  // out are different cases: null is accepted for the envelope while not ready, absence is
  // refused.
  const std::vector<std::tuple<const char*, Edit, E>> cases = {
      {"schema 2 with a legacy partition", [](Json& d) { d["schema_version"] = 2; }, E::Invalid},
      {"schema 3", [](Json& d) { d["schema_version"] = 3; }, E::Invalid},
      {"a request object", [](Json& d) { d["input_key_envelope_request"] = base::JsonObject{}; },
       E::Invalid},
      {"generation 0", [](Json& d) { d["lease_generation"] = 0; }, E::Invalid},
      {"expiry at now", [](Json& d) { d["expires_unix"] = docs::NOW; }, E::Invalid},
      {"an envelope without its line feed",
       [](Json& d) { d["input_key_envelope_document"] = "{}"; }, E::Invalid},
      {"not ready with grants",
       [](Json& d) {
         // The grants stay. The spec's inputs add up to 316 bytes, so there is at least one grant
         // left to contradict the not-ready state.
         d["runner_ready"] = false;
         d["input_key_envelope_document"] = nullptr;
       },
       E::Invalid},
      {"an upper-case digest",
       [](Json& d) {
         std::string text(d.at("lease_authority_sha256").as_string_view());
         for (char& c : text) c = static_cast<char>(std::toupper(c));
         d["lease_authority_sha256"] = text;
       },
       E::Invalid},
      {"a refused partition",
       [](Json& d) {
         // The digest is renewed for the bad text, so it is the partition's content that gets
         // refused, which the InvalidPartition kind confirms.
         const std::string bad = "{}\n";
         d["work_partition_document"] = bad;
         d["work_partition_sha256"] = ccr::sha256_hex(bad);
       },
       E::InvalidPartition},
      {"a lease of another authority's signature",
       [&](Json& d) {
         std::string other = f.lease;
         // The search text is 13 characters long, so the offset lands on the first character of
         // the signature value. The digest is then renewed, leaving the signature as the only
         // thing wrong.
         other[other.find("\"signature\":\"") + 13] ^= 1;
         d["lease_authority_document"] = other;
         d["lease_authority_sha256"] = ccr::sha256_hex(other);
       },
       E::UntrustedAuthority},
      {"an extra member", [](Json& d) { d["extra"] = 1; }, E::Invalid},
      {"without the envelope member",
       [](Json& d) { d.as_object().erase("input_key_envelope_document"); }, E::Invalid},
  };
  for (const auto& [what, edit, kind] : cases) {
    // A new document per row keeps edits from adding up.
    Json d = f.document();
    edit(d);
    EXPECT_EQ(error_of(d), kind) << what;
  }
  // The untouched document fails at time 0, so acceptance depends on the given time as well as on
  // the content.
  EXPECT_EQ(error_of(f.document(), 0), E::Invalid);
  // The lease's verifier must be the context's: a lease signed for another verifier is refused.
  Json other_verifier =
      testing::lease_json(f.spec, f.partition_bytes, "11111111-2222-4333-8444-555555555555");
  // The edit comes before signing, so the signature is good and the refusal is Invalid rather than
  // UntrustedAuthority.
  other_verifier["assignment"]["verifier_account_ref"] = docs::digest("someone else");
  const std::string lease = testing::envelope_of(other_verifier);
  Json d = f.document();
  d["lease_authority_document"] = lease;
  d["lease_authority_sha256"] = ccr::sha256_hex(lease);
  EXPECT_EQ(error_of(d), E::Invalid);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_work_child
