/*
 * Exercises signing and reopening of result acceptances for both recipient roles, using keys,
 * assignments and objects from shared test vectors. The first test makes a full round trip and
 * cross-checks the documents with a Python script. The second provokes the refusals that come
 * before a signature exists, and the third changes one condition at a time around a stored
 * attestation. The helpers supply a matching runner, consumer and registry, so each test only has
 * to break the part it is about.
 */
#include <gtest/gtest.h>

#include "vellox-razod-agent/src/documents/common_compute_result/acceptance.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/vectors.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

namespace execution = common_compute_execution;
using testing::kind_of;
using testing::vector_text;
using Role = CommonComputeResultRole;
using E = CommonComputeExecutionError;
constexpr std::uint64_t NOW = testing::NOW;
constexpr auto PLATFORM = runtime::CommonComputeRunnerPlatform::MacosAarch64;

// The same identity is registered in the registry and reported by the test consumer, so admission
// succeeds unless a test alters one side.
runtime::CommonComputeInstalledRunnerIdentity runner() {
  return {.model_profile_sha256 = testing::digest("model profile"),
          .runner_id = "inference.text.v1",
          .revision_sha256 = testing::digest("runner"),
          .product = runtime::CommonComputeProduct::Ai,
          .platform = PLATFORM,
          .workload = runtime::CommonComputeWorkload::InferenceText};
}

// A consumer of one role that accepts what it is shown and remembers it.
class Consumer final : public CommonComputeResultConsumer {
 public:
  explicit Consumer(Role serves) : serves_(serves) {}
  runtime::CommonComputeInstalledRunnerIdentity identity() const override { return identity_; }
  bool consume(Role role, const runtime::CommonComputeExecutionSpec&,
               std::span<const CommonComputePlainResultObject> objects) const override {
    // Recorded before the verdict, so a nonzero count shows that the opening succeeded even when
    // the role is then refused.
    seen = objects.size();
    return role == serves_;
  }
  // Public and not const so that a test can make the consumer differ from the registered runner.
  runtime::CommonComputeInstalledRunnerIdentity identity_ = runner();
  // Mutable because `consume` is const in the interface.
  mutable std::size_t seen = 0;

 private:
  Role serves_;
};

// A clock that gives the same reading on every call; an empty optional plays a clock that cannot
// tell the time.
class FixedClock final : public CommonComputeClock {
 public:
  explicit FixedClock(std::optional<std::uint64_t> now) : now_(now) {}
  std::optional<std::uint64_t> now_unix() const override { return now_; }

 private:
  std::optional<std::uint64_t> now_;
};

// Owns what a consumption refers to. `consumption` hands out references into this object, so it
// must outlive the value returned.
struct Acceptor {
  explicit Acceptor(Role role) : recipient(role), consumer(role) {
    registry.register_runner(runner());
  }
  ResultConsumption consumption(const CommonComputeClock* clock = nullptr,
                                std::uint64_t now = NOW) const {
    return {.assignment = recipient.assignment,
            .consumer = consumer,
            .fetched = recipient.fetched,
            .registry = registry,
            .signer = recipient.signer,
            .key_agreement = recipient.agreement,
            .clock = clock,
            .now_unix = now,
            .platform = PLATFORM};
  }
  testing::VectorRecipient recipient;
  Consumer consumer;
  runtime::CommonComputeInstalledRunnerRegistry registry;
};

// For each role, signs an acceptance, reopens it, and reopens the script's attestation of the same
// result. The agent's two documents are then handed to the script for the opposite check.
TEST(ResultAcceptance, BothRecipientsAttestWhatTheScriptVerifiesAndReopenIt) {
  std::vector<std::pair<std::string, std::string>> written;
  for (const Role role : {Role::Requester, Role::Verifier}) {
    const Acceptor s(role);
    const CommonComputeAcceptedResult accepted = consume_common_compute_result(s.consumption());
    // Each role's vectors open to two objects.
    EXPECT_EQ(s.consumer.seen, 2u);
    EXPECT_EQ(accepted.attestation_sha256, runtime::sha256_hex(accepted.attestation_document));
    EXPECT_EQ(accepted.result_sha256, s.recipient.assignment.result_sha256);
    // Compares the document and both digests, so reopening must give back exactly what consumption
    // returned.
    EXPECT_EQ(reopen_result_acceptance(s.recipient.assignment, accepted.attestation_document,
                                       s.recipient.signer, NOW),
              accepted);
    // The script's own attestation of the same result reopens here too.
    const std::string scripts = vector_text(std::string(role_text(role)) + "_attestation");
    EXPECT_EQ(reopen_result_acceptance(s.recipient.assignment, scripts, s.recipient.signer, NOW)
                  .attestation_document,
              scripts);
    written.emplace_back(std::string(role_text(role)) + "_attestation:agent",
                         accepted.attestation_document);
  }
  const std::optional<std::string> verdict = testing::python_verdict(written);
  // The skip comes after the checks made in C++, so those still count on a machine without the
  // Python package.
  if (!verdict) GTEST_SKIP() << "no python3 with the cryptography package";
  // One document was written for each of the two roles.
  EXPECT_EQ(*verdict, "verified 2\n");
}

// Takes the stages of consumption in turn: a runner mismatch, a consumer that refuses, bad clock
// readings, the expiry, and a signer that refuses. Each must end in its own error kind.
TEST(ResultAcceptance, TheConsumerTheClockAndTheExpiryDecideBeforeSigning) {
  {
    Acceptor s(Role::Requester);
    // Only the platform differs from the registered runner, which is enough because identities are
    // compared whole.
    s.consumer.identity_.platform = runtime::CommonComputeRunnerPlatform::LinuxX86_64;
    EXPECT_EQ(kind_of([&] { consume_common_compute_result(s.consumption()); }),
              E::RunnerNotAdmitted);
    EXPECT_EQ(s.consumer.seen, 0u);  // nothing was opened
  }
  Acceptor wrong_role(Role::Requester);
  Consumer verifier_only(Role::Verifier);
  // Built by hand because `Acceptor::consumption` passes its own consumer, which serves the same
  // role as the assignment.
  const ResultConsumption c{.assignment = wrong_role.recipient.assignment,
                            .consumer = verifier_only,
                            .fetched = wrong_role.recipient.fetched,
                            .registry = wrong_role.registry,
                            .signer = wrong_role.recipient.signer,
                            .key_agreement = wrong_role.recipient.agreement,
                            .clock = nullptr,
                            .now_unix = NOW,
                            .platform = PLATFORM};
  EXPECT_EQ(kind_of([&] { consume_common_compute_result(c); }), E::ServiceFailed);
  // The error alone would not show that signing was never reached; the signer's counter does.
  EXPECT_EQ(wrong_role.recipient.signer.signatures, 0);

  const Acceptor s(Role::Requester);
  const FixedClock behind(NOW - 1);
  EXPECT_EQ(kind_of([&] { consume_common_compute_result(s.consumption(&behind)); }), E::Rejected);
  const FixedClock broken(std::nullopt);
  EXPECT_EQ(kind_of([&] { consume_common_compute_result(s.consumption(&broken)); }), E::Rejected);
  // An issue time equal to the expiry is already too late.
  const FixedClock at_expiry(s.recipient.assignment.expires_unix);
  EXPECT_EQ(kind_of([&] { consume_common_compute_result(s.consumption(&at_expiry)); }),
            E::Rejected);
  // A clock that has not moved is accepted, since only a reading below `now_unix` counts as
  // running backwards.
  const FixedClock same(NOW);
  EXPECT_FALSE(kind_of([&] { consume_common_compute_result(s.consumption(&same)); }));
  Acceptor refusing(Role::Requester);
  refusing.recipient.signer.refuse_signing = true;
  EXPECT_EQ(kind_of([&] { consume_common_compute_result(refusing.consumption()); }),
            E::CryptoFailed);
}

// Starts from one attestation that reopens, then varies the time, the signing domain, the device
// and the assignment, to show that each of them is bound.
TEST(ResultAcceptance, AStoredAttestationReopensOnlyForItsSignerPayloadDomainAndWindow) {
  const Acceptor s(Role::Verifier);
  const CommonComputeResultAssignment& a = s.recipient.assignment;
  const std::string scripts = vector_text("verifier_attestation");
  // Issued at now: passes at now, refused a second earlier.
  EXPECT_FALSE(kind_of([&] { reopen_result_acceptance(a, scripts, s.recipient.signer, NOW); }));
  // The attestation was issued at `NOW`, so one second earlier it lies in the future.
  EXPECT_EQ(kind_of([&] { reopen_result_acceptance(a, scripts, s.recipient.signer, NOW - 1); }),
            E::Rejected);
  // A valid signature over another domain is no attestation.
  EXPECT_EQ(kind_of([&] {
              reopen_result_acceptance(a, vector_text("verifier_attestation_other_domain"),
                                       s.recipient.signer, NOW);
            }),
            E::CryptoFailed);
  // Another device, even of the same account.
  const execution::testing::TestDeviceSigner other("another device key",
                                                   s.recipient.signer.account_ref());
  // The account matches and only the key differs. The proof itself still verifies, so the kind is
  // Rejected and not CryptoFailed.
  EXPECT_EQ(kind_of([&] { reopen_result_acceptance(a, scripts, other, NOW); }), E::Rejected);
  // The assignment changed under it.
  for (const auto& edit : std::vector<std::function<void(CommonComputeResultAssignment&)>>{
           [](CommonComputeResultAssignment& x) { x.accepted_work_cu = 30; },
           [](CommonComputeResultAssignment& x) { x.lease_generation = 8; },
           [](CommonComputeResultAssignment& x) { x.role = Role::Requester; }}) {
    // Each edit gets a fresh copy, so one changed field must be enough to make the rebuilt payload
    // differ from the signed one.
    CommonComputeResultAssignment changed = a;
    edit(changed);
    EXPECT_EQ(kind_of([&] { reopen_result_acceptance(changed, scripts, s.recipient.signer, NOW); }),
              E::Rejected);
  }
  // Issued at the expiry: refused.
  CommonComputeResultAssignment expiring = a;
  // With the expiry moved to the issue time, the attestation has no second left in which it could
  // have been issued.
  expiring.expires_unix = NOW;
  EXPECT_EQ(kind_of([&] { reopen_result_acceptance(expiring, scripts, s.recipient.signer, NOW); }),
            E::Rejected);
  // The payload states payouts authorised and no manifest text.
  const base::Json payload = result_acceptance_payload(a, NOW);
  EXPECT_TRUE(payload.at("payouts_authorized").as_bool());
  EXPECT_TRUE(payload.at("result_manifest_document").is_null());
  // The count catches a member added to the payload, which lookups by name would miss.
  EXPECT_EQ(payload.as_object().size(), 13u);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result
