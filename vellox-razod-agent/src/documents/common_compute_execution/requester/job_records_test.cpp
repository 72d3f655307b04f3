#include "vellox-razod-agent/src/documents/common_compute_execution/requester/job_records.hpp"

#include <gtest/gtest.h>

#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {
namespace {

using E = CommonComputeExecutionError;
namespace ccr = common_compute_runtime;
using testing::counting;
using testing::NOW;

std::optional<E> kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CommonComputeExecutionFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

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
  MemoryKeyAgreement transport{SecretBytes::copy_of(counting(0x33))};
  CommonComputePreparedRequesterJob job;
  Prepared() {
    std::vector<CommonComputeRequesterInput> inputs;
    inputs.push_back(CommonComputeRequesterInput::create(
        testing::digest("prompt"), ccr::CommonComputeInputRole::InferenceInput,
        "application/octet-stream", counting(7, 100)));
    base::Json proposal = ccr::testing::spec_json(ccr::testing::Job::Inference);
    for (const char* member :
         {"input_manifest", "requester_device_key_fingerprint", "requester_transport"})
      proposal.as_object().erase(member);
    job = CommonComputePreparedRequesterInputs::bind_kind(
        CommonComputePreparedRequesterInputs::seal(ccr::CommonComputeProduct::Ai,
                                                   std::move(inputs)),
        std::move(proposal), testing::requester_signer(), transport.public_key(), NOW, false);
  }
  std::vector<CommonComputeFetchedInput> fetched() const {
    std::vector<CommonComputeFetchedInput> out;
    for (const CommonComputeFetchedInput& object : job.inputs.ciphertext_objects)
      out.push_back({.object_id = object.object_id, .bytes = object.bytes});
    return out;
  }
};

TEST(RequesterJobRecords, APreparedJobSurvivesItsCheckpointWithItsInputsAndCustody) {
  const Prepared p;
  const std::string written = job_checkpoint(p.job, PartitionForm::None);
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
  changed.inputs.encrypted_inputs[0].plaintext_bytes += 1;
  EXPECT_EQ(kind_of([&] { reopen_inputs(changed); }), E::InvalidInput);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution::requester
