// The prepared requester job's sealed records: its checkpoint written and recovered, its inputs
// re-opened after a recovery, and its result custody (the cipher, a retained assignment read
// again, a stored record opened), with the work partition rules they apply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/documents/common_compute_execution/requester/requester.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/retained.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/sealing.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {

// The form a partition document reads in: current (schema 3, reading as the current form) or
// legacy (anything else, a document that does not read included).
PartitionForm partition_form(std::string_view work_partition_document);

// The work partition rules of a recovery: the current or legacy reading and binding to the spec.
const CheckpointPartitionRules& work_partition_rules();

// The job's checkpoint bytes, its schema version from its spec and partition. Throws
// CryptoFailed, KeyAgreementFailed or BindingMismatch.
std::string job_checkpoint(const CommonComputePreparedRequesterJob& job,
                           const CommonComputeRandom& random = system_random());

// The job rebuilt from its checkpoint and its fetched inputs at `now_unix`.
CommonComputePreparedRequesterJob recover_job(
    std::string_view checkpoint_bytes, std::vector<CommonComputeFetchedInput> fetched,
    const CommonComputeDeviceSigner& signer, const CommonComputeKeyAgreement& key_agreement,
    std::uint64_t now_unix, const CheckpointPartitionRules& partitions = work_partition_rules());
// The same at the spec's own creation time.
CommonComputePreparedRequesterJob recover_job_for_result(
    std::string_view checkpoint_bytes, std::vector<CommonComputeFetchedInput> fetched,
    const CommonComputeDeviceSigner& signer, const CommonComputeKeyAgreement& key_agreement,
    const CheckpointPartitionRules& partitions = work_partition_rules());

// The recovered job's inputs decrypted again. Throws InvalidInput or DecryptionFailed.
std::vector<CommonComputePlainInput> reopen_inputs(const CommonComputePreparedRequesterJob& job);

ResultCustodyCipher result_custody_cipher(const CommonComputePreparedRequesterJob& job);

RetainedJob retained_job(const CommonComputePreparedRequesterJob& job);

}  // namespace vellox_razod_agent::common_compute_execution::requester
