/*
 * Tests lease::parse with leases that are built as JSON, edited and then signed anew, so the
 * signature holds and the edited rule alone is put to the test. The fixture keeps one partition,
 * its bytes and a spec that belong together, and its helpers return the failure kind, or nullopt
 * when the lease is accepted. Invalid is expected for broken lease rules and UntrustedAuthority
 * for an envelope signed under another tag.
 */
#include "vellox-razod-agent/src/documents/common_compute_work_child/lease.hpp"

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

using testing::authority;
using testing::envelope_of;

// Members are initialised in the order of declaration, and each is built from the one before: the
// bytes give the partition, and the partition reads the spec. Moving one would use a member before
// it is set.
struct Fixture {
  std::string partition_bytes = ccr::canonical_json(testing::bound_partition_json());
  CommonComputeWorkPartition partition = CommonComputeWorkPartition::parse_current(partition_bytes);
  ccr::CommonComputeExecutionSpec spec =
      partition.parse_spec(testing::batch_spec_bytes(), docs::NOW);

  Json lease() const {
    return testing::lease_json(spec, partition_bytes, partition.parent_job_id());
  }
  // The domain affects only the signing. parse checks under the lease tag whatever is passed here,
  // so another tag gives an envelope that is well formed but does not verify.
  std::optional<E> error(const Json& lease_json, std::uint64_t now = docs::NOW,
                         std::string_view domain = CONTROL_LEASE_DOMAIN) const {
    const std::string envelope = envelope_of(lease_json, domain);
    return error_of_envelope(envelope, ccr::sha256_hex(envelope), now);
  }
  // Takes the digest separately, so a test can commit to the envelope under a digest of its
  // choice. Exceptions other than the work-child failure escape and fail the test.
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
  EXPECT_EQ(read.lease_generation, docs::LEASE_GENERATION);
  EXPECT_EQ(read.expires_unix, docs::NOW + 600);
  EXPECT_EQ(read.provider_contribution_products,
            std::vector<ccr::CommonComputeProduct>{ccr::CommonComputeProduct::Quarn});
  // The clock may be 60 s behind the issue, not 61.
  Json ahead = f.lease();
  // The expiry stays at NOW + 600, so the window is 540 seconds here and 539 in the next case.
  // Both exceed the 120-second minimum, which leaves the clock rule as the one that decides.
  ahead["assignment"]["issued_unix"] = docs::NOW + 60;
  EXPECT_EQ(f.error(ahead), std::nullopt);
  ahead["assignment"]["issued_unix"] = docs::NOW + 61;
  EXPECT_EQ(f.error(ahead), E::Invalid);
}

TEST(ChildLease, EachRuleRefuses) {
  const Fixture f;
  using Edit = std::function<void(Json&)>;
  // Returns a reference, so an edit changes the lease itself; a returned copy would leave the
  // lease valid.
  const auto assignment = [](Json& l) -> Json& { return l["assignment"]; };
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"schema 2 with a legacy partition", [](Json& l) { l["schema_version"] = 2; }},
      {"119 seconds", [&](Json& l) { assignment(l)["expires_unix"] = docs::NOW + 119; }},
      {"beyond the authority",
       [&](Json& l) { assignment(l)["expires_unix"] = docs::CREATED + 5001; }},
      {"issued before the partition",
       [&](Json& l) {
         // The expiry moves as well and keeps the window at 301 seconds, so the case does not fail
         // for its length.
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
         // The count of two is allowed, so this reaches the comparison of the pair. The case with
         // three products is refused by its count.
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
    // A fresh lease for each case, so that no edit carries over and hides which rule refused.
    Json l = f.lease();
    edit(l);
    EXPECT_EQ(f.error(l), E::Invalid) << what;
  }
  // Up to the authority's expiry exactly.
  Json at_expiry = f.lease();
  // The window runs from CREATED + 1400 to CREATED + 5000, 3600 seconds, and is read at CREATED +
  // 4000. It passes because parse refuses only an expiry later than the authority's; the case at
  // CREATED + 5001 above fails.
  at_expiry["assignment"]["expires_unix"] = docs::CREATED + 5000;
  at_expiry["assignment"]["issued_unix"] = docs::CREATED + 5000 - 3600;
  EXPECT_EQ(f.error(at_expiry, docs::CREATED + 4000), std::nullopt);
  // The envelope: signed for another kind, or committed to under an upper-case digest.
  EXPECT_EQ(f.error(f.lease(), docs::NOW, WORK_CHILD_COMPLETION_DOMAIN), E::UntrustedAuthority);
  const std::string envelope = envelope_of(f.lease());
  std::string upper = ccr::sha256_hex(envelope);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Invalid and not UntrustedAuthority, because parse checks the form of the digest before it asks
  // the authority.
  EXPECT_EQ(f.error_of_envelope(envelope, upper), E::Invalid);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_work_child
