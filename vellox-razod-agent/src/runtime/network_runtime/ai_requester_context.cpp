/*
 * Decides whether a captured AI permission still fits the context that carries it and the live
 * agent. policy_current asks matches_context first, then compares the agent's fence, stored
 * authorization, owner identity and state directory with the captured values. The first mismatch
 * answers false, and nothing is changed on either side.
 */
#include "vellox-razod-agent/src/runtime/network_runtime/ai_requester_context.hpp"

#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

namespace vellox_razod_agent::network_runtime::ai_requester_context {

bool matches_context(const AiRequesterPermission& permission,
                     const CommonComputeRequesterContext& context) {
  return context.authorization.product == NetworkProductNamespace::Ai &&
         context.authorization == permission.authorization &&
         same_path(context.requester_root, permission.requester_root) &&
         context.resource_owner.has_value();
}

bool policy_current(const AiRequesterPermission& permission, const SharedNetworkAgent& agent,
                    const CommonComputeRequesterContext& context) {
  if (!matches_context(permission, context)) return false;
  const AuthorizationFence& fence = agent.member_generation();
  // An invalid fence refuses even when its count still equals the captured one.
  if (!fence.valid || fence.count != permission.member_generation) return false;
  const auto stored = agent.authorizations().find(NetworkProductNamespace::Ai);
  if (stored == agent.authorizations().end() || !(stored->second == permission.authorization)) {
    return false;
  }
  const CommonAgentStateStore* store = agent.common_state_store();
  const auto& owner = agent.owner_identity();
  // Store and owner are tested before they are dereferenced, so an agent without either is
  // refused.
  return store && owner && *owner == permission.owner_identity &&
         same_path(store->path().parent_path(), permission.state_root);
}

}  // namespace vellox_razod_agent::network_runtime::ai_requester_context
