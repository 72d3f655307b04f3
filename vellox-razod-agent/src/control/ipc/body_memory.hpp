// The in-process memory a requester-class body (a requester body, a native inference) works in,
// reserved from the resource owner for the agent's AI product.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/compute/common_compute_requester_service/common_compute_requester_service.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::ipc {

using BodyMemoryLease = std::shared_ptr<common_compute_resources::CommonComputeMemoryLease>;

// The owner's word on which refusals are capacity taken (Busy: retry later) rather than failures
// (Unavailable).
common_compute_requester_service::CommonComputeRequesterError capacity_refusal(
    physical_resources::ResourceError error);

// `ram_bytes` reserved under the digest of the body's allocation document: its own `members`
// (format, limits, scope) with the context's authorization and journal root, the bytes and a fresh
// 16-byte "allocation_nonce", in canonical form. Unavailable without an owner, for a journal root
// that is not UTF-8, without randomness or for a document that cannot be written; else the owner's
// refusal as capacity_refusal maps it.
std::variant<BodyMemoryLease, common_compute_requester_service::CommonComputeRequesterError>
reserve_body_memory(const common_compute_requester_service::CommonComputeRequesterContext& context,
                    base::Json members, std::uint64_t ram_bytes);

}  // namespace vellox_razod_agent::ipc
