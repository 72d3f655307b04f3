// The documents of a work child's result as the coordinator hands it out: the work-child result
// assignment with its verifier admission, the authority's completion receipt document, and the
// two forms of the work-child result attestation. Readers check shape only; the checks of values
// and bindings belong to the parser of the assignment. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/execution_error.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/result_assignment.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer {

inline constexpr std::size_t MAX_WORK_CHILD_ASSIGNMENT_BYTES = 4194304;
inline constexpr std::size_t MAX_RECEIPT_BYTES = 65536;
inline constexpr std::string_view WORK_CHILD_ASSIGNMENT_FORMAT =
    "vellox-common-compute-work-child-assignment";
inline constexpr std::string_view COMPLETION_FORMAT =
    "vellox-common-compute-work-child-completion-authority";
inline constexpr std::string_view WORK_CHILD_ATTESTATION_FORMAT =
    "vellox-common-compute-work-child-result-attestation";
inline constexpr std::string_view COMPLETION_DOMAIN{
    "VELLOX-QUARN-COMPUTE-CONTROL-WORK-CHILD-COMPLETION-V1\0", 54};
inline constexpr std::string_view WORK_CHILD_ATTESTATION_DOMAIN{
    "VELLOX-COMMON-COMPUTE-WORK-CHILD-RESULT-ATTESTATION-V1\0", 55};
inline constexpr std::size_t MAX_OBSERVATION_BYTES = 16384;
inline constexpr std::size_t MAX_PROVIDER_ATTESTATION_BYTES = 3145728;

// When the coordinator admitted this verifier to the work child, and until when.
struct VerificationAdmission {
  std::uint64_t admitted_unix = 0;
  std::uint64_t expires_unix = 0;
  static std::optional<VerificationAdmission> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const VerificationAdmission&, const VerificationAdmission&) = default;
};

// The work-child result assignment as read: 33 keys. The five acceptance texts are none when
// absent or null; whether their keys are present is judged on the parsed object itself.
struct AssignmentDocument {
  std::string format;
  std::uint64_t schema_version = 0;
  std::string financial_scope;
  std::string parent_job_id;
  std::string job_id;
  CommonComputeResultRole role = CommonComputeResultRole::Requester;
  std::string state;
  std::string work_partition_document;
  std::string work_partition_sha256;
  std::string execution_spec_document;
  std::string execution_spec_sha256;
  std::string lease_authority_document;
  std::string lease_authority_sha256;
  std::string lease_id;
  std::uint64_t lease_generation = 0;
  std::uint64_t expires_unix = 0;
  std::string completion_authority_document;
  std::string completion_authority_sha256;
  std::string result_manifest_document;
  std::string result_manifest_sha256;
  std::string provider_submission_document;
  std::optional<std::string> acceptance_authority_document;
  std::optional<std::string> acceptance_authority_sha256;
  std::optional<std::string> acceptance_acknowledgement_document;
  std::optional<std::string> requester_attestation_document;
  std::optional<std::string> verifier_attestation_document;
  base::Json verification_admission;
  base::Json runner_ready;
  base::Json input_key_envelope_document;
  base::Json input_key_envelope_request;
  std::vector<runtime::CommonComputeInputReadGrant> input_object_read_grants;
  std::vector<CommonComputeResultReadGrant> output_object_read_grants;
  runtime::OutputKeyEnvelopeContext output_key_envelope_context;

  // Members only. The document is named by its digest, so an array is no assignment.
  static std::optional<AssignmentDocument> read(const base::Json& value);
};

// The completion receipt's document: 30 keys, all required.
struct Completion {
  std::string format;
  std::uint64_t schema_version = 0;
  std::string financial_scope;
  bool settlement_authorized = false;
  bool payouts_authorized = false;
  std::string product_namespace;
  std::string workload_kind;
  std::string parent_job_id;
  std::string job_id;
  std::string work_partition_sha256;
  std::string execution_spec_sha256;
  std::string lease_id;
  std::uint64_t lease_generation = 0;
  std::string lease_authority_sha256;
  std::uint64_t authority_epoch = 0;
  std::string authority_deployment_id;
  std::string provider_account_ref;
  std::string provider_device_key_fingerprint;
  std::string provider_submission_sha256;
  std::string result_manifest_sha256;
  std::string output_root_sha256;
  std::string output_custody_sha256;
  std::uint64_t output_object_count = 0;
  std::uint64_t output_ciphertext_bytes = 0;
  std::uint64_t started_unix = 0;
  std::uint64_t completed_unix = 0;
  std::uint64_t custody_completed_unix = 0;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  std::string outcome;

  static std::optional<Completion> read(const base::Json& value);  // object form only
  base::Json to_json() const;
  friend bool operator==(const Completion&, const Completion&) = default;
};

// The issue time a receipt claims, read before it is authenticated: the receipt's `payload`,
// decoded, read as any JSON, its `issued_unix`. Nothing for anything else.
std::optional<std::uint64_t> pre_read_issued_unix(std::string_view receipt);

// The rules on a completion alone, read at `now_unix` after authentication with `issued` the
// pre-read issue time. False for any broken rule.
bool completion_rules_hold(const Completion& completion, std::uint64_t issued,
                           std::uint64_t now_unix);

// The two forms of the work-child result attestation's payload (14 keys each). The provider
// form carries the manifest text and the completion time; an observation carries the signer's
// own identity and role, null for the manifest.
struct WorkChildStatement {
  std::string parent_job_id;
  std::string job_id;
  std::string work_partition_sha256;
  std::string lease_id;
  std::uint64_t lease_generation = 0;
  std::string result_sha256;
};
base::Json provider_attestation_payload(const WorkChildStatement& statement,
                                        std::string_view result_manifest_document,
                                        std::string_view account_ref,
                                        std::string_view device_key_fingerprint,
                                        std::uint64_t issued_unix);
base::Json observation_attestation_payload(const WorkChildStatement& statement,
                                           CommonComputeResultRole role,
                                           std::string_view account_ref,
                                           std::string_view device_key_fingerprint,
                                           std::uint64_t issued_unix);

}  // namespace vellox_razod_agent::common_compute_result::child_consumer
