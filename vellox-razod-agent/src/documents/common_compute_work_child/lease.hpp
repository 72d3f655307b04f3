// The child lease: a work-child authority's signed decision that gives one child job of a parent's
// work partition to one provider, names its verifier, binds the job to its execution spec and sets
// the lease window. Pure; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/authority.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/work_partition.hpp"

namespace vellox_razod_agent::common_compute_work_child::lease {

inline constexpr std::uint64_t MIN_LEASE_SECONDS = 120;

struct ValidatedWorkChildLease {
  std::string lease_id;
  std::string provider_account_ref;
  std::string provider_device_key_fingerprint;
  std::string provider_transport_key_fingerprint;
  std::string verifier_account_ref;
  std::string verifier_device_key_fingerprint;
  std::string verifier_transport_key_fingerprint;
  std::vector<common_compute_runtime::CommonComputeProduct> provider_contribution_products;
  std::uint64_t lease_generation = 0;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  friend bool operator==(const ValidatedWorkChildLease&, const ValidatedWorkChildLease&) = default;
};

// Throws UntrustedAuthority when the envelope fails its authority's check, Invalid otherwise.
ValidatedWorkChildLease parse(std::string_view envelope, std::string_view expected_sha256,
                              const CommonComputeWorkPartition& partition,
                              std::string_view expected_partition_sha256,
                              const common_compute_runtime::CommonComputeExecutionSpec& spec,
                              const CommonComputeWorkChildAuthority& authority,
                              std::uint64_t now_unix);

}  // namespace vellox_razod_agent::common_compute_work_child::lease
