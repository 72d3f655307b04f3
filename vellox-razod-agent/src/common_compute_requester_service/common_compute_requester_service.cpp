/*
 * Gives requester errors their names and decides whether two requester contexts belong to the same
 * owner.
 */
#include "vellox-razod-agent/src/common_compute_requester_service/common_compute_requester_service.hpp"

namespace vellox_razod_agent::common_compute_requester_service {

std::string_view debug_name(CommonComputeRequesterError error) noexcept {
  switch (error) {
    case CommonComputeRequesterError::Invalid:
      return "Invalid";
    case CommonComputeRequesterError::Unauthorized:
      return "Unauthorized";
    case CommonComputeRequesterError::Busy:
      return "Busy";
    case CommonComputeRequesterError::Conflict:
      return "Conflict";
    case CommonComputeRequesterError::Unavailable:
      return "Unavailable";
    case CommonComputeRequesterError::Cancelled:
      return "Cancelled";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unavailable";
}

bool CommonComputeRequesterContext::same_owner(const CommonComputeRequesterContext& a,
                                               const CommonComputeRequesterContext& b) {
  namespace arc = network_runtime::ai_requester_context;
  // A missing resource owner on either side means no match, even when both lack one. That test
  // also has to precede the owner_id() calls, which dereference both.
  if (!(a.authorization == b.authorization) || !a.resource_owner || !b.resource_owner ||
      !arc::same_path(a.requester_root, b.requester_root) ||
      a.resource_owner->owner_id() != b.resource_owner->owner_id()) {
    return false;
  }
  // A permission on one side only is a mismatch. Past this line both have one or neither does, so
  // testing a alone covers both dereferences, and two contexts without one match.
  if (a.ai_permission.has_value() != b.ai_permission.has_value()) return false;
  return !a.ai_permission || arc::same_capture(*a.ai_permission, *b.ai_permission);
}

}  // namespace vellox_razod_agent::common_compute_requester_service
