// The work-child assignment a provider is polled or keeps: one canonical document tying a work
// partition, the child's execution spec, the child lease of a trusted authority, the output
// key-envelope context and the input read grants to each other and to this provider. Pure; the
// caller gives the check time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/authority.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/lease.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/work_partition.hpp"

namespace vellox_razod_agent::common_compute_work_child {

inline constexpr std::size_t MAX_WORK_CHILD_ASSIGNMENT_BYTES = 4194304;
inline constexpr std::string_view WORK_CHILD_ASSIGNMENT_FORMAT =
    "vellox-common-compute-work-child-assignment";

class CommonComputeWorkChildProviderAssignment;

// NotReady: every check passed but the runner may not start yet; Ready: the assignment.
using WorkChildPollKind = std::optional<CommonComputeWorkChildProviderAssignment>;

class CommonComputeWorkChildProviderAssignment {
 public:
  // Throws InvalidPartition, UntrustedAuthority or Invalid.
  static WorkChildPollKind parse_poll_kind(
      std::string_view document, std::uint64_t now_unix,
      const common_compute_runtime::CommonComputeProviderIdentity& provider,
      const CommonComputeWorkChildAuthority& authority);
  // Only a ready document; a not-ready one is Invalid.
  static CommonComputeWorkChildProviderAssignment parse_current(
      std::string_view document, std::uint64_t now_unix,
      const common_compute_runtime::CommonComputeProviderIdentity& provider,
      const CommonComputeWorkChildAuthority& authority);

  CommonComputeWorkChildAuthority authority;
  common_compute_runtime::CommonComputeProviderIdentity provider_identity;
  CommonComputeWorkPartition partition;
  std::string work_partition_document;
  std::string work_partition_sha256;
  common_compute_runtime::CommonComputeExecutionSpec execution_spec;
  std::string lease_authority_document;
  std::string lease_authority_sha256;
  std::string lease_id;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_issued_unix = 0;
  std::uint64_t lease_expires_unix = 0;
  std::string input_key_envelope_document;
  std::vector<common_compute_runtime::CommonComputeInputReadGrant> input_object_read_grants;
  std::vector<common_compute_runtime::CommonComputeProduct> provider_contribution_products;
  std::string recipient_set_sha256;
  std::vector<common_compute_runtime::CommonComputeRecipient> recipients;
};

}  // namespace vellox_razod_agent::common_compute_work_child
