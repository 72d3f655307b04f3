/*
 * Answers whether a job's transport memory may be used at this moment, and whether it is the
 * memory reserved for a given command and its plans. Permission is worked out afresh on each call
 * from the two shared flags and the lease. The owner and binding checks both start from it, so
 * they turn false once the slot is lowered or shutdown is raised.
 */
#include "vellox-razod-agent/src/resources/common_compute_resources/core_background/public_transport_memory.hpp"

#include <exception>

#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace vellox_razod_agent::common_compute_resources::core_background {

std::optional<std::string> resolution_command_context(const state::PullCommand& command,
                                                      ResourceError& error) {
  if (!command.validate()) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  // Serialising or hashing may throw; the caller sees that as the same Invalid as a command that
  // fails validation.
  try {
    return common_compute_runtime::sha256_hex(command.compact_json());
  } catch (const std::exception&) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
}

bool NativePublicTransportMemory::currently_permitted() const {
  // A missing shutdown flag does not block, but a missing slot flag refuses. The lease is
  // dereferenced last and must not be null once both flags pass.
  return !flag_raised(shutdown_) && flag_raised(slot_) &&
         lease_->currently_permitted_for_threads(1);
}

bool NativePublicTransportMemory::belongs_to_owner(const CommonComputeResourceOwner& owner) const {
  return currently_permitted() && lease_->belongs_to(owner);
}

bool NativePublicTransportMemory::binds(const state::PullCommand& command,
                                        const transport::TransportPlan& transport_plan,
                                        const origin::OriginPlan& origin_plan) const {
  if (!currently_permitted()) return false;
  // The reason is dropped here: a command that cannot be digested simply does not bind.
  ResourceError error{};
  const std::optional<std::string> digest = resolution_command_context(command, error);
  return digest && *digest == digest_ && origin_plan.origin_plan_id == origin_plan_id_ &&
         transport_plan.revision_id == revision_id_;
}

}  // namespace vellox_razod_agent::common_compute_resources::core_background
