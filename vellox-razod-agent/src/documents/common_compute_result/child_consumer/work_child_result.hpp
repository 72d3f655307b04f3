// A work child's result as the requester or a verifier holds it once its assignment has been
// checked: the record, the observation it signs, the re-check of a stored observation, the
// verifier's opening of the inputs, the coordinator's receipt of a submitted observation, and the
// consumption that opens the result, runs the consumer and signs the observation. Pure apart from
// the consumer, the signer, the key agreement and the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/documents/common_compute_execution/input_key.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/acceptance.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/acceptance/acceptance.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/documents.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer {

inline constexpr std::size_t MAX_OBSERVATION_RECEIPT_BYTES = 4096;

// The checked work-child result assignment. Built only by the assignment's parser.
struct CommonComputeWorkChildResultAssignment {
  std::string work_partition_sha256;
  runtime::CommonComputeExecutionSpec spec;
  runtime::CommonComputeProviderIdentity identity;
  std::string lease_id;
  std::string outcome;
  std::string result_sha256;
  std::string result_manifest_document;
  std::string completion_authority_sha256;
  std::vector<CommonComputeResultKeyEnvelope> key_envelopes;
  std::vector<CommonComputeEncryptedResultObject> result_objects;
  std::vector<CommonComputeResultReadGrant> output_read_grants;
  std::vector<runtime::CommonComputeInputReadGrant> input_read_grants;
  runtime::CommonComputeRecipient requester_recipient;
  std::string assignment_sha256;
  std::string authority_fingerprint;
  std::string parent_job_id;  // the partition's, whichever its form
  std::optional<std::string> input_key_envelope_document;
  std::optional<common_compute_execution::CommonComputeInputKeyTarget> input_key_target;
  std::optional<acceptance::AcceptedHistory> accepted_history;
  std::uint64_t lease_generation = 0;
  std::uint64_t completed_unix = 0;
  std::uint64_t not_before_unix = 0;
  std::uint64_t deadline_unix = 0;
  CommonComputeResultRole role = CommonComputeResultRole::Requester;
  bool ready = false;

  // The observation form of the work-child result attestation, issued at `issued_unix`.
  base::Json observation_payload(std::uint64_t issued_unix) const;

  // A stored observation checked again. Throws Rejected.
  CommonComputeAcceptedResult reopen_observation(std::string_view attestation_document,
                                                 const CommonComputeDeviceSigner& signer,
                                                 std::uint64_t now_unix) const;

  // The verifier's inputs. Throws BindingMismatch, or the kinds of the input key opening and the
  // input decryption.
  std::vector<common_compute_execution::CommonComputePlainInput> open_verifier_inputs(
      const std::vector<common_compute_execution::CommonComputeFetchedInput>& fetched,
      const CommonComputeKeyAgreement& key_agreement, std::uint64_t now_unix) const;

  // The coordinator's receipt of the submitted observation. Throws InvalidDocument.
  void validate_observation_receipt(std::string_view receipt_document,
                                    const CommonComputeAcceptedResult& submitted,
                                    std::uint64_t now_unix) const;

  friend bool operator==(const CommonComputeWorkChildResultAssignment&,
                         const CommonComputeWorkChildResultAssignment&) = default;
};

struct WorkChildResultConsumption {
  const CommonComputeWorkChildResultAssignment& assignment;
  const CommonComputeResultConsumer& consumer;
  std::span<const CommonComputeFetchedResultObject> fetched;
  const runtime::CommonComputeInstalledRunnerRegistry& registry;
  const CommonComputeDeviceSigner& signer;
  const CommonComputeKeyAgreement& key_agreement;
  const CommonComputeClock* clock = nullptr;
  std::uint64_t now_unix = 0;
  runtime::CommonComputeRunnerPlatform platform =
      runtime::CommonComputeRunnerPlatform::MacosAarch64;
};

// Throws Rejected, RunnerNotAdmitted, the kinds of open_physical_result, ServiceFailed or
// CryptoFailed. An accepted work child gives back its recorded attestation and signs nothing.
CommonComputeAcceptedResult consume_common_compute_work_child_result(
    const WorkChildResultConsumption& consumption);

}  // namespace vellox_razod_agent::common_compute_result::child_consumer
