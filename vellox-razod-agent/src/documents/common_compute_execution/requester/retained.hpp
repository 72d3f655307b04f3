// What a requester keeps of a verified result: its result assignment re-read at the time it was
// verified, from the custody record sealed under the job's content key. The prepared requester job
// calls these with what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/documents/common_compute_execution/requester/sealing.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/requester_assignment.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {

// The job facts a retained result is read against.
struct RetainedJob {
  std::string_view account_ref;
  const runtime::CommonComputeExecutionSpec& spec;
  std::optional<std::string_view> work_partition_document;
  base::ByteView content_key;
};

// The assignment `document` read for the job as its requester at `now_unix` under `authorities`.
// Throws InvalidInput whatever the reader's own kind.
common_compute_result::RequesterAssignment parse_retained_requester_assignment(
    const RetainedJob& job, std::string_view document, std::uint64_t now_unix,
    std::span<const common_compute_work_child::CommonComputeWorkChildAuthority> authorities);

struct RetainedRequesterResult {
  common_compute_result::RequesterAssignment assignment;
  std::uint64_t verified_unix = 0;
};

// Unseals a stored custody record of the job (verified at most at `now_unix`) and reads its
// assignment again at its verification time, under the authority its fingerprint names. Throws
// InvalidInput.
RetainedRequesterResult open_result_checkpoint_with_authorities(
    const RetainedJob& job, base::ByteView sealed, std::uint64_t now_unix,
    std::span<const common_compute_work_child::CommonComputeWorkChildAuthority> authorities);

}  // namespace vellox_razod_agent::common_compute_execution::requester
