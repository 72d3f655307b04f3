// The physical execution context: one flat view of an original assignment or a work child,
// naming what the cryptographic steps of an execution need (spec, input key envelope, lease,
// provider identity, recipients) and the result scope that labels its manifest and attestation.
// Also the provider's output checks, the scope's member sets and the signed output uploads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"

namespace vellox_razod_agent::common_compute_execution::provider_assignment {

struct OriginalScope {
  common_compute_runtime::CommonComputeMeasurement accepted_measurement;
  std::uint64_t accepted_work_cu = 0;
};
struct WorkChildScope {
  std::string parent_job_id;
  std::string work_partition_sha256;
};

struct ResultAttestationFields {
  base::Json members;  // an object
  std::string_view domain;
  std::size_t maximum_bytes = 0;
};

class ProviderResultScope {
 public:
  ProviderResultScope(OriginalScope original) : form_(std::move(original)) {}  // NOLINT
  ProviderResultScope(WorkChildScope child) : form_(std::move(child)) {}       // NOLINT

  // The members the caller merges into the result manifest, for a spec of `spec_kind` (1, 2 or
  // 3).
  base::Json manifest_fields(std::uint64_t spec_kind) const;
  ResultAttestationFields attestation_fields() const;
  const OriginalScope* original() const { return std::get_if<OriginalScope>(&form_); }
  const WorkChildScope* work_child() const { return std::get_if<WorkChildScope>(&form_); }

 private:
  std::variant<OriginalScope, WorkChildScope> form_;
};

inline constexpr std::size_t WORK_CHILD_RESULT_ATTESTATION_PROOF_BYTES = 3145728;

struct PhysicalExecutionContext {
  const common_compute_runtime::CommonComputeExecutionSpec* spec = nullptr;
  std::string input_key_envelope_document;
  std::string lease_id;
  common_compute_runtime::CommonComputeProviderIdentity provider;
  std::string recipient_set_sha256;
  std::vector<common_compute_runtime::CommonComputeRecipient> recipients;
  std::uint64_t earliest_start = 0;
  std::uint64_t lease_expires_unix = 0;
  std::uint64_t lease_generation = 0;
  ProviderResultScope scope = OriginalScope{};
  const CommonComputeDeviceSigner* signer = nullptr;

  // The view of an original assignment: everything from it, the earliest start its spec's
  // creation, the scope its accepted measurement and work.
  static PhysicalExecutionContext of_original(
      const common_compute_runtime::CommonComputeProviderAssignment& assignment,
      const CommonComputeDeviceSigner& signer);
  // The view of an admitted work child: the later of its spec's creation and its admission as
  // the earliest start, the scope its parent and partition.
  static PhysicalExecutionContext of_work_child(
      const common_compute_runtime::CommonComputeExecutionSpec& spec,
      std::string input_key_envelope_document, std::string lease_id,
      common_compute_runtime::CommonComputeProviderIdentity provider,
      std::string recipient_set_sha256,
      std::vector<common_compute_runtime::CommonComputeRecipient> recipients,
      std::uint64_t lease_expires_unix, std::uint64_t lease_generation, std::uint64_t admitted_unix,
      WorkChildScope scope, const CommonComputeDeviceSigner& signer);
};

}  // namespace vellox_razod_agent::common_compute_execution::provider_assignment
