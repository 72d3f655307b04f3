// The part of the background worker's hold that the staging stores and the origin custodies see:
// the memory a public source serves one job's transport under, and the digest that binds a job's
// reservations to its pull command. It asks only the owner and the documents, so the transfer
// code below the worker can name it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::origin {
struct OriginPlan;
}  // namespace vellox_razod_agent::origin
namespace vellox_razod_agent::state {
struct PullCommand;
}  // namespace vellox_razod_agent::state
namespace vellox_razod_agent::transport {
struct TransportPlan;
}  // namespace vellox_razod_agent::transport

namespace vellox_razod_agent::common_compute_resources::core_background {

using Lease = std::shared_ptr<CommonComputeMemoryLease>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Whether a job's flag is raised; a missing flag is not.
inline bool flag_raised(const Flag& flag) { return flag && flag->load(std::memory_order_seq_cst); }

// The digest binding a job's reservations to its pull command: SHA-256 of the command's compact
// document. Invalid for a command that does not validate.
std::optional<std::string> resolution_command_context(const state::PullCommand& command,
                                                      ResourceError& error);

// The memory a public source serves one job's transport under, bound to the command, the origin
// plan and the transport plan's revision.
class NativePublicTransportMemory {
 public:
  NativePublicTransportMemory(std::string digest, std::string origin_plan_id,
                              std::string revision_id, Lease lease, Flag slot, Flag shutdown)
      : digest_(std::move(digest)),
        origin_plan_id_(std::move(origin_plan_id)),
        revision_id_(std::move(revision_id)),
        lease_(std::move(lease)),
        slot_(std::move(slot)),
        shutdown_(std::move(shutdown)) {}
  bool currently_permitted() const;
  bool belongs_to_owner(const CommonComputeResourceOwner& owner) const;
  bool binds(const state::PullCommand& command, const transport::TransportPlan& transport_plan,
             const origin::OriginPlan& origin_plan) const;

 private:
  std::string digest_;
  std::string origin_plan_id_;
  std::string revision_id_;
  Lease lease_;
  Flag slot_;
  Flag shutdown_;
};

}  // namespace vellox_razod_agent::common_compute_resources::core_background
