#include "vellox-razod-agent/src/documents/common_compute_work_child/lease.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/testing/work_child.hpp"

namespace vellox_razod_agent::common_compute_work_child {
namespace {

namespace ccr = common_compute_runtime;
namespace docs = ccr::testing;
using base::Json;
using E = CommonComputeWorkChildError;

const base::Bytes SEED(32, 0x31);

CommonComputeWorkChildAuthority authority() {
  return *CommonComputeWorkChildAuthority::create(
      "control:test-1", base::crypto::ed25519_public_key(SEED), docs::digest("deployment"), 3,
      docs::CREATED - 100, docs::CREATED + 5000);
}

// Signs `payload` as the authority does, under `domain`.
std::string envelope_of(const Json& payload, std::string_view domain = CONTROL_LEASE_DOMAIN) {
  std::string text = ccr::canonical_json(payload);
  text.pop_back();
  Json envelope = base::JsonObject{{"format", "vellox-common-compute-authority-receipt"},
                                   {"key_id", "control:test-1"},
                                   {"payload", base::base64url_encode(base::as_bytes(text))},
                                   {"schema_version", 1}};
  std::string message(domain);
  message += ccr::canonical_json(envelope);
  envelope["signature"] =
      base::base64url_encode(base::crypto::ed25519_sign(SEED, base::as_bytes(message)));
  return ccr::canonical_json(envelope);
}

struct Fixture {
  std::string partition_bytes = ccr::canonical_json(testing::bound_partition_json());
  CommonComputeWorkPartition partition = CommonComputeWorkPartition::parse_current(partition_bytes);
  ccr::CommonComputeExecutionSpec spec =
      partition.parse_spec(testing::batch_spec_bytes(), docs::NOW);

  Json lease() const {
    const Json assignment =
        base::JsonObject{{"authority_deployment_id", docs::digest("deployment")},
                         {"authority_epoch", 3},
                         {"dispatch_authorized", true},
                         {"execution_spec_sha256", spec.execution_spec_sha256},
                         {"expires_unix", docs::NOW + 600},
                         {"format", "vellox-common-compute-lease-authority"},
                         {"input_root_sha256", spec.input_root_sha256},
                         {"issued_unix", docs::NOW},
                         {"job_id", spec.job_id},
                         {"lease_generation", 2},
                         {"lease_id", std::string(docs::LEASE_ID)},
                         {"lease_token_sha256", docs::digest("token")},
                         {"output_contract_sha256", spec.output_contract_sha256},
                         {"payouts_authorized", false},
                         {"product_namespace", "quarn"},
                         {"provider_account_ref", docs::digest("provider account")},
                         {"provider_contribution_products", base::JsonArray{"quarn"}},
                         {"provider_device_key_fingerprint", docs::digest("provider device")},
                         {"provider_transport_key_fingerprint", docs::digest("provider transport")},
                         {"runner_revision_sha256", spec.runner.revision_sha256},
                         {"schema_version", 2},
                         {"verifier_account_ref", docs::digest("verifier account")},
                         {"verifier_device_key_fingerprint", docs::digest("verifier device")},
                         {"verifier_transport_key_fingerprint", docs::digest("verifier transport")},
                         {"workload_kind", "quarn.localization"}};
    return base::JsonObject{{"assignment", assignment},
                            {"financial_scope", "parent-only"},
                            {"format", "vellox-common-compute-work-child-lease-authority"},
                            {"parent_job_id", partition.parent_job_id()},
                            {"schema_version", 1},
                            {"settlement_authorized", false},
                            {"work_partition_sha256", ccr::sha256_hex(partition_bytes)}};
  }
  std::optional<E> error(const Json& lease_json, std::uint64_t now = docs::NOW,
                         std::string_view domain = CONTROL_LEASE_DOMAIN) const {
    const std::string envelope = envelope_of(lease_json, domain);
    return error_of_envelope(envelope, ccr::sha256_hex(envelope), now);
  }
  std::optional<E> error_of_envelope(const std::string& envelope, const std::string& digest,
                                     std::uint64_t now = docs::NOW) const {
    try {
      lease::parse(envelope, digest, partition, ccr::sha256_hex(partition_bytes), spec, authority(),
                   now);
    } catch (const CommonComputeWorkChildFailure& failure) {
      return failure.kind();
    }
    return std::nullopt;
  }
};

TEST(ChildLease, AValidLeaseGivesItsPartiesAndWindow) {
  const Fixture f;
  const std::string envelope = envelope_of(f.lease());
  const lease::ValidatedWorkChildLease read =
      lease::parse(envelope, ccr::sha256_hex(envelope), f.partition,
                   ccr::sha256_hex(f.partition_bytes), f.spec, authority(), docs::NOW);
  EXPECT_EQ(read.lease_id, docs::LEASE_ID);
  EXPECT_EQ(read.lease_generation, 2u);
  EXPECT_EQ(read.expires_unix, docs::NOW + 600);
  EXPECT_EQ(read.provider_contribution_products,
            std::vector<ccr::CommonComputeProduct>{ccr::CommonComputeProduct::Quarn});
  // The clock may be 60 s behind the issue, not 61.
  Json ahead = f.lease();
  ahead["assignment"]["issued_unix"] = docs::NOW + 60;
  EXPECT_EQ(f.error(ahead), std::nullopt);
  ahead["assignment"]["issued_unix"] = docs::NOW + 61;
  EXPECT_EQ(f.error(ahead), E::Invalid);
}

TEST(ChildLease, EachRuleRefuses) {
  const Fixture f;
  using Edit = std::function<void(Json&)>;
  const auto assignment = [](Json& l) -> Json& { return l["assignment"]; };
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"schema 2 with a legacy partition", [](Json& l) { l["schema_version"] = 2; }},
      {"119 seconds", [&](Json& l) { assignment(l)["expires_unix"] = docs::NOW + 119; }},
      {"beyond the authority",
       [&](Json& l) { assignment(l)["expires_unix"] = docs::CREATED + 5001; }},
      {"issued before the partition",
       [&](Json& l) {
         assignment(l)["issued_unix"] = docs::CREATED - 1;
         assignment(l)["expires_unix"] = docs::CREATED + 300;
       }},
      {"payouts", [&](Json& l) { assignment(l)["payouts_authorized"] = true; }},
      {"no dispatch", [&](Json& l) { assignment(l)["dispatch_authorized"] = false; }},
      {"settlement", [](Json& l) { l["settlement_authorized"] = true; }},
      {"product ai", [&](Json& l) { assignment(l)["product_namespace"] = "ai"; }},
      {"another workload", [&](Json& l) { assignment(l)["workload_kind"] = "inference.text"; }},
      {"provider is verifier",
       [&](Json& l) {
         assignment(l)["verifier_device_key_fingerprint"] = docs::digest("provider device");
       }},
      {"verifier transport is the requester's",
       [&](Json& l) {
         assignment(l)["verifier_transport_key_fingerprint"] =
             docs::key_fingerprint(docs::counting_key(1));
       }},
      {"a product twice",
       [&](Json& l) {
         assignment(l)["provider_contribution_products"] = base::JsonArray{"quarn", "quarn"};
       }},
      {"no product",
       [&](Json& l) { assignment(l)["provider_contribution_products"] = base::JsonArray{}; }},
      {"three products",
       [&](Json& l) {
         assignment(l)["provider_contribution_products"] = base::JsonArray{"quarn", "ai", "ai"};
       }},
      {"another epoch", [&](Json& l) { assignment(l)["authority_epoch"] = 4; }},
      {"another spec",
       [&](Json& l) { assignment(l)["execution_spec_sha256"] = docs::digest("x"); }},
      {"another partition", [](Json& l) { l["work_partition_sha256"] = docs::digest("x"); }},
      {"an extra member", [&](Json& l) { assignment(l)["extra"] = 1; }},
  };
  for (const auto& [what, edit] : cases) {
    Json l = f.lease();
    edit(l);
    EXPECT_EQ(f.error(l), E::Invalid) << what;
  }
  // Up to the authority's expiry exactly.
  Json at_expiry = f.lease();
  at_expiry["assignment"]["expires_unix"] = docs::CREATED + 5000;
  at_expiry["assignment"]["issued_unix"] = docs::CREATED + 5000 - 3600;
  EXPECT_EQ(f.error(at_expiry, docs::CREATED + 4000), std::nullopt);
  // The envelope: signed for another kind, or committed to under an upper-case digest.
  EXPECT_EQ(f.error(f.lease(), docs::NOW, WORK_CHILD_COMPLETION_DOMAIN), E::UntrustedAuthority);
  const std::string envelope = envelope_of(f.lease());
  std::string upper = ccr::sha256_hex(envelope);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(f.error_of_envelope(envelope, upper), E::Invalid);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_work_child
