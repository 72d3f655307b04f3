// The reading of a work-child result assignment for one role under one trusted work-child
// authority: every embedded document (partition, spec, child lease, completion receipt, manifest,
// provider submission, and when accepted the acceptance) is authenticated and bound before the
// record is built. Pure; the first failed check ends it.
#pragma once

#include <cstdint>
#include <string_view>

#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/work_child_result.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/authority.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer {

// What a requester expects of its work child: its spec and its partition's digest. A verifier
// passes no spec.
struct RequesterBinding {
  const runtime::CommonComputeExecutionSpec* expected_spec = nullptr;
  std::string_view expected_partition_sha256;
};

// The authentication of a completion receipt (its issue time read ahead) and its rules on its own
// at `now_unix`. Throws InvalidDocument.
Completion authenticate_completion(
    std::string_view receipt, std::string_view expected_sha256,
    const common_compute_work_child::CommonComputeWorkChildAuthority& authority,
    std::uint64_t now_unix);

// Throws the first failed step's kind (InvalidDocument, Rejected, BindingMismatch, InvalidResult,
// or a kind passed through from the manifest, the read grants or the acceptance).
CommonComputeWorkChildResultAssignment parse_kind(
    std::string_view document, std::uint64_t now_unix, CommonComputeResultRole role,
    const runtime::CommonComputeProviderIdentity& identity, const RequesterBinding& binding,
    const common_compute_work_child::CommonComputeWorkChildAuthority& authority,
    bool allow_schema_v2);

}  // namespace vellox_razod_agent::common_compute_result::child_consumer
