// The acceptance of a work child: the authority's acceptance receipt document, bound to the
// completion, the assignment and the execution spec's expiry, with the requester's and the
// verifier's observation attestations and the unsigned acknowledgement. `check` applies every rule
// after the receipt is authenticated; the record it returns is what the parsed assignment keeps.
// Pure; every failure is InvalidDocument.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/documents.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer::acceptance {

inline constexpr std::string_view ACCEPTANCE_FORMAT =
    "vellox-common-compute-work-child-acceptance-authority";
inline constexpr std::string_view ACKNOWLEDGEMENT_FORMAT =
    "vellox-common-compute-work-child-acceptance";
inline constexpr std::string_view ACCEPTANCE_DOMAIN{
    "VELLOX-QUARN-COMPUTE-CONTROL-WORK-CHILD-ACCEPTANCE-V1\0", 54};
inline constexpr std::size_t MAX_ACKNOWLEDGEMENT_BYTES = 4096;

// The acceptance receipt's document: 29 keys, all required.
struct Acceptance {
  std::string format;
  std::uint64_t schema_version = 0;
  std::string financial_scope;
  bool settlement_authorized = false;
  bool payouts_authorized = false;
  std::string product_namespace;
  std::string workload_kind;
  std::string outcome;
  std::string parent_job_id;
  std::string job_id;
  std::string work_partition_sha256;
  std::string execution_spec_sha256;
  std::string lease_id;
  std::uint64_t lease_generation = 0;
  std::string lease_authority_sha256;
  std::uint64_t authority_epoch = 0;
  std::string authority_deployment_id;
  std::string completion_authority_sha256;
  std::string provider_submission_sha256;
  std::string requester_attestation_sha256;
  std::string verifier_attestation_sha256;
  std::string result_manifest_sha256;
  std::string output_root_sha256;
  std::string output_custody_sha256;
  std::uint64_t requester_recorded_unix = 0;
  std::uint64_t verifier_recorded_unix = 0;
  std::uint64_t verifier_admitted_unix = 0;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;

  static std::optional<Acceptance> read(const base::Json& value);  // object form only
  base::Json to_json() const;
};

struct AcceptedHistory {
  std::string acceptance_authority_sha256;
  std::string requester_attestation_document;
  std::string requester_attestation_sha256;
  std::string result_manifest_sha256;
  std::uint64_t accepted_unix = 0;
  friend bool operator==(const AcceptedHistory&, const AcceptedHistory&) = default;
};

// Everything after the receipt's authentication (`issued` is its pre-read issue time):
// the acceptance's rules against the completion and the assignment, its times, both
// attestations and the acknowledgement. Throws InvalidDocument.
AcceptedHistory check(const AssignmentDocument& assignment, const Completion& completion,
                      std::span<const runtime::CommonComputeRecipient> recipients,
                      std::uint64_t expected_expires_unix, std::uint64_t issued,
                      std::uint64_t now_unix, const Acceptance& acceptance);

}  // namespace vellox_razod_agent::common_compute_result::child_consumer::acceptance
