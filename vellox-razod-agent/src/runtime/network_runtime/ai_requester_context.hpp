// The AI requester permission checked against what it is used with: the requester context that
// carries it and the live shared agent whose policy it captured.
#pragma once

#include "vellox-razod-agent/src/compute/common_compute_requester_service/common_compute_requester_service.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/ai_requester_permission.hpp"

namespace vellox_razod_agent::network_runtime {
class SharedNetworkAgent;
}  // namespace vellox_razod_agent::network_runtime

namespace vellox_razod_agent::network_runtime::ai_requester_context {

using common_compute_requester_service::CommonComputeRequesterContext;

bool policy_current(const AiRequesterPermission& permission, const SharedNetworkAgent& agent,
                    const CommonComputeRequesterContext& context);
bool matches_context(const AiRequesterPermission& permission,
                     const CommonComputeRequesterContext& context);

}  // namespace vellox_razod_agent::network_runtime::ai_requester_context
