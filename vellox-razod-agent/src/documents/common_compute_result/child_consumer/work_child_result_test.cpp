/*
 * Takes a scripted result through consumption, reopening and receipt validation, using one
 * hand-built record for all three. Child ties the record, a counting consumer and a registry that
 * admits it together, and the tests then change single record fields to see which step refuses.
 * Without a clock the observation is issued at the time passed in, which makes payloads and time
 * limits exact. The counts of consumed objects and of signatures show how far a call got.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/work_child_result.hpp"

#include <gtest/gtest.h>

#include "vellox-razod-agent/src/documents/common_compute_result/testing/vectors.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer {
namespace {

using testing::kind_of;
using Role = CommonComputeResultRole;
using E = CommonComputeExecutionError;
constexpr std::uint64_t NOW = testing::NOW;
constexpr auto PLATFORM = runtime::CommonComputeRunnerPlatform::MacosAarch64;

// A consumer that accepts whatever it is given and counts it, so ServiceFailed never comes from
// it.
class Consumer final : public CommonComputeResultConsumer {
 public:
  // Child registers this same identity, and consumption compares the two for equality. The values
  // also have to suit the scripted spec and the platform, or admission would fail before anything
  // is opened.
  runtime::CommonComputeInstalledRunnerIdentity identity() const override {
    return {.model_profile_sha256 = testing::digest("model profile"),
            .runner_id = "inference.text.v1",
            .revision_sha256 = testing::digest("runner"),
            .product = runtime::CommonComputeProduct::Ai,
            .platform = PLATFORM,
            .workload = runtime::CommonComputeWorkload::InferenceText};
  }
  bool consume(Role, const runtime::CommonComputeExecutionSpec&,
               std::span<const CommonComputePlainResultObject> objects) const override {
    // Adds up over calls, so a second consumption by the same Child raises the count further.
    seen += objects.size();
    return true;
  }
  // Mutable because consume is const and the consumption refers to its consumer as const.
  mutable std::size_t seen = 0;
};

// The script's result held as a requester's work-child record.
struct Child {
  testing::VectorRecipient r{Role::Requester};
  Consumer consumer;
  runtime::CommonComputeInstalledRunnerRegistry registry;
  CommonComputeWorkChildResultAssignment record;
  // Fills in what the calls under test read and leaves the rest at its defaults, notably no
  // accepted history and no input key envelope.
  Child() {
    registry.register_runner(consumer.identity());
    record.work_partition_sha256 = testing::digest("partition");
    record.spec = r.spec;
    record.identity = r.identity;
    record.lease_id = r.assignment.lease_id;
    record.outcome = "SUCCESS";
    record.result_sha256 = r.assignment.result_sha256;
    record.completion_authority_sha256 = testing::digest("completion receipt");
    record.key_envelopes = r.assignment.key_envelopes;
    record.result_objects = r.assignment.result_objects;
    record.parent_job_id = "5e4d3c2b-1a09-4f8e-b7d6-c5b4a3928170";
    record.lease_generation = r.assignment.lease_generation;
    record.completed_unix = r.assignment.completed_unix;
    // The window opens at the completion itself, so there is no waiting time unless a test moves
    // this bound.
    record.not_before_unix = r.assignment.completed_unix;
    record.deadline_unix = r.spec.expires_unix;
    record.role = Role::Requester;
    // The default is false, and consuming, reopening and opening inputs all refuse a record that
    // is not ready.
    record.ready = true;
  }
  // The result refers to members of this Child, which therefore has to outlive it. The null clock
  // makes the issue time equal to `now`.
  WorkChildResultConsumption consumption(std::uint64_t now = NOW) const {
    return {.assignment = record,
            .consumer = consumer,
            .fetched = r.fetched,
            .registry = registry,
            .signer = r.signer,
            .key_agreement = r.agreement,
            .clock = nullptr,
            .now_unix = now,
            .platform = PLATFORM};
  }
};

TEST(WorkChildResult, ConsumedItSignsTheObservationWhichReopensAndIsReceived) {
  const Child c;
  const CommonComputeAcceptedResult accepted =
      consume_common_compute_work_child_result(c.consumption());
  // The script's result has two objects, and both reach the consumer in its one call.
  EXPECT_EQ(c.consumer.seen, 2u);
  // Issue time and current time are both NOW here, the latest issue time that reopening allows.
  EXPECT_EQ(c.record.reopen_observation(accepted.attestation_document, c.r.signer, NOW), accepted);
  // Verifies the document on its own, without the record, so the comparison that follows tests
  // what was really signed.
  const auto payload = common_compute_execution::verify_device_proof(
                           accepted.attestation_document,
                           common_compute_execution::WORK_CHILD_RESULT_ATTESTATION_DOMAIN,
                           WORK_CHILD_ATTESTATION_FORMAT, MAX_OBSERVATION_BYTES)
                           .payload;
  EXPECT_EQ(payload, c.record.observation_payload(NOW));
  // The member is present in the observation form but holds null; at() would not find it if it
  // were left out.
  EXPECT_TRUE(payload.at("result_manifest_document").is_null());

  // Builds the receipt the record expects, with only the recorded time and the presence of
  // "replayed" open to change.
  const auto receipt = [&](std::uint64_t recorded, bool with_replayed = true) {
    base::JsonObject r{{"format", "vellox-common-compute-work-child-attestation-receipt"},
                       {"schema_version", 1},
                       {"financial_scope", "parent-only"},
                       {"state", "recorded"},
                       {"parent_job_id", c.record.parent_job_id},
                       {"job_id", c.record.spec.job_id},
                       {"work_partition_sha256", c.record.work_partition_sha256},
                       {"lease_id", c.record.lease_id},
                       {"lease_generation", c.record.lease_generation},
                       {"role", "requester"},
                       {"result_manifest_sha256", c.record.result_sha256},
                       {"completion_authority_sha256", c.record.completion_authority_sha256},
                       {"attestation_sha256", accepted.attestation_sha256},
                       {"recorded_unix", recorded}};
    if (with_replayed) r.insert_or_assign("replayed", true);
    return runtime::canonical_json(base::Json(std::move(r)));
  };
  // NOW + 60 is the last recorded time accepted at NOW. The case also relies on the spec expiring
  // later than that, since the deadline is a separate limit.
  EXPECT_FALSE(
      kind_of([&] { c.record.validate_observation_receipt(receipt(NOW + 60), accepted, NOW); }));
  // One second past the allowance.
  EXPECT_EQ(
      kind_of([&] { c.record.validate_observation_receipt(receipt(NOW + 61), accepted, NOW); }),
      E::InvalidDocument);
  // Recorded time and current time are both the deadline, so the receipt is not ahead of the clock
  // and the exclusive deadline alone refuses it.
  EXPECT_EQ(kind_of([&] {
              c.record.validate_observation_receipt(receipt(c.record.deadline_unix), accepted,
                                                    c.record.deadline_unix);
            }),
            E::InvalidDocument);
  // The time is valid here, so the absent "replayed" is what fails.
  EXPECT_EQ(
      kind_of([&] { c.record.validate_observation_receipt(receipt(NOW, false), accepted, NOW); }),
      E::InvalidDocument);
}

TEST(WorkChildResult, NotASuccessTooEarlyOrAcceptedAlreadyChangesWhatIsSigned) {
  {
    Child c;
    // The trailing space shows that the outcome is compared exactly, with no trimming.
    c.record.outcome = "SUCCESS ";
    EXPECT_EQ(kind_of([&] { consume_common_compute_work_child_result(c.consumption()); }),
              E::Rejected);
  }
  {
    Child c;
    // One second after the time of the call, just outside the window's start.
    c.record.not_before_unix = NOW + 1;
    EXPECT_EQ(kind_of([&] { consume_common_compute_work_child_result(c.consumption()); }),
              E::Rejected);
    EXPECT_EQ(c.consumer.seen, 0u);  // before any runner is admitted
  }
  {
    Child c;
    const CommonComputeAcceptedResult first =
        consume_common_compute_work_child_result(c.consumption());
    // Builds the history from the observation just signed, so the recorded document is one this
    // record really produced.
    c.record.accepted_history =
        acceptance::AcceptedHistory{.acceptance_authority_sha256 = testing::digest("acceptance"),
                                    .requester_attestation_document = first.attestation_document,
                                    .requester_attestation_sha256 = first.attestation_sha256,
                                    .result_manifest_sha256 = first.result_sha256,
                                    .accepted_unix = NOW};
    // Taken as a baseline, since the first consumption has already used the signer.
    const int signatures = c.r.signer.signatures;
    EXPECT_EQ(consume_common_compute_work_child_result(c.consumption()), first);
    EXPECT_EQ(c.r.signer.signatures, signatures);  // nothing new was signed
    // Another valid observation of the same result is not the recorded one.
    c.record.accepted_history.reset();
    // With the history cleared this signs afresh one second later, giving a valid document that
    // differs from the first in its issue time.
    const CommonComputeAcceptedResult second =
        consume_common_compute_work_child_result(c.consumption(NOW + 1));
    c.record.accepted_history =
        acceptance::AcceptedHistory{.acceptance_authority_sha256 = testing::digest("acceptance"),
                                    .requester_attestation_document = first.attestation_document,
                                    .requester_attestation_sha256 = first.attestation_sha256,
                                    .result_manifest_sha256 = first.result_sha256,
                                    .accepted_unix = NOW};
    // Reopened at NOW + 1, the second document is not from the future and its payload matches the
    // record, so only the comparison with the recorded document can refuse it.
    EXPECT_EQ(kind_of([&] {
                c.record.reopen_observation(second.attestation_document, c.r.signer, NOW + 1);
              }),
              E::Rejected);
  }
  {
    // The record has the requester's role, which is refused before the fetched objects are looked
    // at, so an empty list is enough.
    const Child c;
    EXPECT_EQ(kind_of([&] { c.record.open_verifier_inputs({}, c.r.agreement, NOW); }),
              E::BindingMismatch);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result::child_consumer
