/*
 * Takes jobs through writing and recovery with the test signer and an in-memory transport key. The
 * first test seals and binds one inference input without a partition, then re-opens it and
 * compares the custody ciphers. The second builds a work child job by hand with a current
 * partition, then edits the written record to see which error recovery gives. Keys and plaintext
 * come from fixed patterns, while the checkpoints are written with the default random source.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/job_records.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {
namespace {

using E = CommonComputeExecutionError;
namespace ccr = common_compute_runtime;
using testing::counting;
using testing::NOW;

// An action that returns gives nullopt, which equals no error kind, so the EXPECT_EQ around it
// fails. An exception of another type is not caught here and fails the test by itself.
std::optional<E> kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CommonComputeExecutionFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

// Says no to every partition, so a recovery that succeeds with these rules shows that a job
// without a partition never depends on them.
struct NoPartitions final : CheckpointPartitionRules {
  bool current_binds(std::string_view, const ccr::CommonComputeExecutionSpec&) const override {
    return false;
  }
  bool legacy_binds(std::string_view, const ccr::CommonComputeExecutionSpec&) const override {
    return false;
  }
};

// A job sealed and bound by the requester's own code, its transport key held here.
struct Prepared {
  // Initialised before the constructor body, which binds the job to its public key. Recovery has
  // to be given this same key agreement, or the fingerprint comparison refuses the checkpoint.
  MemoryKeyAgreement transport{SecretBytes::copy_of(counting(0x33))};
  CommonComputePreparedRequesterJob job;
  Prepared() {
    std::vector<CommonComputeRequesterInput> inputs;
    inputs.push_back(CommonComputeRequesterInput::create(
        testing::digest("prompt"), ccr::CommonComputeInputRole::InferenceInput,
        "application/octet-stream", counting(7, 100)));
    base::Json proposal = ccr::testing::spec_json(ccr::testing::Job::Inference);
    // The binding gets the sealed inputs, the signer and the transport key as arguments, so the
    // sample's own values for these members are taken out first.
    for (const char* member :
         {"input_manifest", "requester_device_key_fingerprint", "requester_transport"})
      proposal.as_object().erase(member);
    job = CommonComputePreparedRequesterInputs::bind_kind(
        CommonComputePreparedRequesterInputs::seal(ccr::CommonComputeProduct::Ai,
                                                   std::move(inputs)),
        std::move(proposal), testing::requester_signer(), transport.public_key(), NOW, false);
  }
  std::vector<CommonComputeFetchedInput> fetched() const {
    // Each recovery consumes the vector it is given. Building a new one leaves p.job whole for the
    // comparisons and for the second recovery.
    std::vector<CommonComputeFetchedInput> out;
    for (const CommonComputeFetchedInput& object : job.inputs.ciphertext_objects)
      out.push_back({.object_id = object.object_id, .bytes = object.bytes});
    return out;
  }
};

TEST(RequesterJobRecords, APreparedJobSurvivesItsCheckpointWithItsInputsAndCustody) {
  const Prepared p;
  const std::string written = job_checkpoint(p.job);
  const CommonComputePreparedRequesterJob back = recover_job(
      written, p.fetched(), testing::requester_signer(), p.transport, NOW, NoPartitions());
  EXPECT_EQ(back.spec, p.job.spec);
  EXPECT_EQ(back.checkpoint_sha256, ccr::sha256_hex(written));
  EXPECT_EQ(back.inputs.encrypted_inputs, p.job.inputs.encrypted_inputs);
  const std::vector<CommonComputePlainInput> plain = reopen_inputs(back);
  ASSERT_EQ(plain.size(), 1u);
  const base::Bytes expected = counting(7, 100);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), plain[0].plaintext.data()));
  // The same key derives the same custody cipher before and after.
  const ResultCustodyCipher before = result_custody_cipher(p.job);
  const ResultCustodyCipher after = result_custody_cipher(back);
  EXPECT_EQ(after.context, before.context);
  EXPECT_TRUE(std::equal(after.key.data(), after.key.data() + 32, before.key.data()));
  // Re-opening refuses a job whose inputs no longer match its spec.
  CommonComputePreparedRequesterJob changed = recover_job(
      written, p.fetched(), testing::requester_signer(), p.transport, NOW, NoPartitions());
  // Only the job's own list changes, by one byte of declared length, so it differs from
  // spec.inputs and reopen_inputs refuses before it decrypts anything.
  changed.inputs.encrypted_inputs[0].plaintext_bytes += 1;
  EXPECT_EQ(kind_of([&] { reopen_inputs(changed); }), E::InvalidInput);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution::requester

namespace vellox_razod_agent::common_compute_execution::requester {
namespace {

TEST(RequesterJobRecords, AWorkChildJobsCheckpointCarriesItsCurrentPartition) {
  const MemoryKeyAgreement transport{SecretBytes::copy_of(counting(0x33))};
  base::Json spec = ccr::testing::spec_json(ccr::testing::Job::OriginalDub);
  // Recovery compares both fingerprints in the spec with the signer and the key agreement it is
  // given, so the sample has to name the ones used here.
  spec["requester_device_key_fingerprint"] = testing::requester_signer().device_key_fingerprint();
  spec["requester_transport"] = base::JsonObject{
      {"key_fingerprint", ccr::sha256_hex(base::ByteView(transport.public_key()))},
      {"public_key", base::base64url_encode(base::ByteView(transport.public_key()))}};
  std::vector<CommonComputeFetchedInput> fetched;
  for (base::Json& object : spec["input_manifest"]["objects"].as_array()) {
    // Filler of the declared length, with the hash replaced to match. Recovery checks length and
    // hash but does not decrypt the inputs, so the content does not matter.
    base::Bytes bytes(*object.at("ciphertext_bytes").to_uint64(), 0x5a);
    object["ciphertext_sha256"] = ccr::sha256_hex(base::ByteView(bytes));
    fetched.push_back({.object_id = object.at("object_id").as_string(), .bytes = std::move(bytes)});
  }
  // Runs after the object hashes change and before the partition and the spec document are made
  // from spec, so that both are built on the final manifest.
  ccr::testing::seal_manifest(spec);
  const std::string partition = ccr::canonical_json(ccr::testing::partition_json(spec));
  ASSERT_EQ(partition_form(partition), PartitionForm::Current);
  // The text need not be a readable partition: whatever is not current with schema 3 counts as
  // legacy.
  EXPECT_EQ(partition_form("{\"schema_version\":2}\n"), PartitionForm::Legacy);

  CommonComputePreparedRequesterJob job;
  job.account_ref = testing::requester_signer().account_ref();
  job.execution_spec_document = ccr::canonical_json(spec);
  // The last argument asks for the version 3 reading, as recovery does when the checkpoint and its
  // spec both say 3.
  job.spec = ccr::parse_execution_spec_kind(job.execution_spec_document, NOW, true);
  job.work_partition_document = partition;
  // No input was sealed with this key; it serves only as the secret that the checkpoint carries.
  job.inputs.content_key = SecretBytes::copy_of(counting(0x11));
  const std::string written = job_checkpoint(job);
  EXPECT_EQ(base::parse_json(written).at("schema_version").to_uint64(), 3u);
  // Three recoveries follow and each consumes its vector, so each gets a fresh copy.
  const auto copy = [&] {
    std::vector<CommonComputeFetchedInput> out;
    for (const auto& f : fetched) out.push_back({.object_id = f.object_id, .bytes = f.bytes});
    return out;
  };
  const CommonComputePreparedRequesterJob back =
      recover_job(written, copy(), testing::requester_signer(), transport, NOW);
  EXPECT_EQ(back.work_partition_document, partition);
  // Claimed as version 2, the version-3 spec is read in the ordinary mode and refused first.
  base::Json two = base::parse_json(written);
  two["schema_version"] = 2;
  EXPECT_EQ(kind_of([&] {
              recover_job(ccr::canonical_json(two), copy(), testing::requester_signer(), transport,
                          NOW);
            }),
            E::InvalidInput);
  // A partition that no longer binds the spec is a binding failure.
  base::Json other = base::parse_json(written);
  // The checkpoint still says version 3, so its spec reads as before and the refusal comes at the
  // partition check, ahead of key agreement and decryption.
  other["work_partition_document"] = "{\"schema_version\":3}\n";
  EXPECT_EQ(kind_of([&] {
              recover_job(ccr::canonical_json(other), copy(), testing::requester_signer(),
                          transport, NOW);
            }),
            E::BindingMismatch);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution::requester
