/*
 * Turns a prepared requester job into checkpoint bytes and back, and derives from it what result
 * custody needs. Writing settles the partition form first, since the spec and that form together
 * give the schema version handed to write_checkpoint. Recovery passes on rules that decide whether
 * a stored partition binds the spec, and job_of then moves the outcome into a job. The partition
 * readers refuse by throwing, which holds turns into a plain no.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/job_records.hpp"

#include <new>

#include "vellox-razod-agent/src/documents/common_compute_work_child/work_partition.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {
namespace {

// Fills both halves of a job from one recovery. The input list is copied from the spec, so
// encrypted_inputs and spec.inputs start out equal, which reopen_inputs later insists on.
CommonComputePreparedRequesterJob job_of(RecoveredCheckpoint recovered) {
  CommonComputePreparedRequesterJob job;
  // The members taken from recovered.spec are copied before the spec itself is moved further down;
  // moving it first would leave these lines reading an emptied object.
  job.inputs.encrypted_inputs = recovered.spec.inputs;
  job.inputs.ciphertext_objects = std::move(recovered.ciphertext_objects);
  job.inputs.input_root_sha256 = recovered.spec.input_root_sha256;
  job.inputs.content_key = std::move(recovered.content_key);
  job.inputs.product = recovered.spec.product_namespace;
  job.account_ref = std::move(recovered.account_ref);
  job.execution_spec_document = std::move(recovered.execution_spec_document);
  job.spec = std::move(recovered.spec);
  job.work_partition_document = std::move(recovered.work_partition_document);
  job.checkpoint_sha256 = std::move(recovered.checkpoint_sha256);
  return job;
}

namespace work_child = common_compute_work_child;

// Whether `check` passes: any refusal of the partition readers is a no.
template <class F>
bool holds(F&& check) {
  try {
    return check();
  } catch (const std::bad_alloc&) {
    // Lack of memory is no answer about the partition. Returned as false, it would reach the
    // caller of a recovery as a binding mismatch.
    throw;
  } catch (...) {
    return false;
  }
}

class WorkPartitionRules final : public CheckpointPartitionRules {
 public:
  bool current_binds(std::string_view document,
                     const runtime::CommonComputeExecutionSpec& spec) const override {
    return holds([&] {
      const auto partition = work_child::CommonComputeWorkPartition::parse_current(document);
      // parse_current can also yield a legacy partition, so a successful read alone does not show
      // the current form.
      if (!partition.current() || partition.current()->schema_version != 3) return false;
      // The result is not a returned value: reaching the next line is the yes, and a throw becomes
      // false in holds.
      partition.bind_spec(spec);
      return true;
    });
  }
  bool legacy_binds(std::string_view document,
                    const runtime::CommonComputeExecutionSpec& spec) const override {
    return holds([&] {
      // Called for its refusal alone. The parsed value is dropped, and the second read supplies
      // the object that is bound.
      work_child::LegacyCommonComputeWorkPartition::parse(document);
      const auto partition = work_child::CommonComputeWorkPartition::parse_current(document);
      if (!partition.legacy()) return false;
      partition.bind_spec(spec);
      return true;
    });
  }
};

}  // namespace

PartitionForm partition_form(std::string_view work_partition_document) {
  const bool current = holds([&] {
    const auto partition =
        work_child::CommonComputeWorkPartition::parse_current(work_partition_document);
    return partition.current() && partition.current()->schema_version == 3;
  });
  // Legacy does not show that the document is a valid legacy partition; legacy_binds decides that
  // during recovery.
  return current ? PartitionForm::Current : PartitionForm::Legacy;
}

const CheckpointPartitionRules& work_partition_rules() {
  // One stateless object, built on first use, so the returned reference stays good for callers
  // that take it as a default argument.
  static const WorkPartitionRules rules;
  return rules;
}

std::string job_checkpoint(const CommonComputePreparedRequesterJob& job,
                           const CommonComputeRandom& random) {
  // The partition and the content key are passed as views into the job, so the job must stay
  // unchanged until write_checkpoint returns.
  const CheckpointSubject subject{
      .account_ref = job.account_ref,
      .execution_spec_document = job.execution_spec_document,
      .spec = job.spec,
      .work_partition_document = job.work_partition_document
                                     ? std::optional<std::string_view>(*job.work_partition_document)
                                     : std::nullopt,
      .content_key = job.inputs.content_key.view()};
  // Having no partition is a form of its own, apart from Legacy. A version 3 spec with a current
  // partition, for example, gives checkpoint version 3.
  const PartitionForm form = job.work_partition_document
                                 ? partition_form(*job.work_partition_document)
                                 : PartitionForm::None;
  return write_checkpoint(subject, checkpoint_schema_version(job.spec, form), random);
}

CommonComputePreparedRequesterJob recover_job(std::string_view checkpoint_bytes,
                                              std::vector<CommonComputeFetchedInput> fetched,
                                              const CommonComputeDeviceSigner& signer,
                                              const CommonComputeKeyAgreement& key_agreement,
                                              std::uint64_t now_unix,
                                              const CheckpointPartitionRules& partitions) {
  return job_of(recover_checkpoint(checkpoint_bytes, std::move(fetched), signer, key_agreement,
                                   now_unix, partitions));
}

CommonComputePreparedRequesterJob recover_job_for_result(
    std::string_view checkpoint_bytes, std::vector<CommonComputeFetchedInput> fetched,
    const CommonComputeDeviceSigner& signer, const CommonComputeKeyAgreement& key_agreement,
    const CheckpointPartitionRules& partitions) {
  return job_of(recover_checkpoint_for_result(checkpoint_bytes, std::move(fetched), signer,
                                              key_agreement, partitions));
}

std::vector<CommonComputePlainInput> reopen_inputs(const CommonComputePreparedRequesterJob& job) {
  // The job holds the input list twice, in two members that can be changed separately, so their
  // agreement is checked again before the key is used.
  if (job.spec.inputs != job.inputs.encrypted_inputs)
    fail(CommonComputeExecutionError::InvalidInput);
  std::string root;
  try {
    // Equal lists could both have been altered in the same way. Recomputing the root from the list
    // and comparing it with the spec's root catches that.
    root = runtime::input_root(job.inputs.encrypted_inputs);
  } catch (const runtime::CommonComputeRuntimeFailure&) {
    fail(CommonComputeExecutionError::InvalidInput);
  }
  if (root != job.spec.input_root_sha256) fail(CommonComputeExecutionError::InvalidInput);
  return open_input_objects(job.inputs.encrypted_inputs, job.inputs.ciphertext_objects,
                            job.inputs.content_key.view());
}

ResultCustodyCipher result_custody_cipher(const CommonComputePreparedRequesterJob& job) {
  return result_custody_cipher(job.account_ref, job.spec, job.inputs.content_key.view());
}

RetainedJob retained_job(const CommonComputePreparedRequesterJob& job) {
  // The partition and the content key are handed over as views of the job's storage, so keep the
  // job alive while the result is in use.
  return {.account_ref = job.account_ref,
          .spec = job.spec,
          .work_partition_document = job.work_partition_document ? std::optional<std::string_view>(
                                                                       *job.work_partition_document)
                                                                 : std::nullopt,
          .content_key = job.inputs.content_key.view()};
}

}  // namespace vellox_razod_agent::common_compute_execution::requester
