// An origin staging custody over a real resource owner whose gate and permission for public work
// can be withdrawn at any time, and public-transport memory as the owner's admission would make it:
// no pool of this build grants either.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/core_background/public_transport_memory.hpp"
#include "vellox-razod-agent/src/transfer/common_compute_resources/core_factory/core_factory.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"

namespace vellox_razod_agent::origin_transfer::testing {

namespace cr = common_compute_resources;

class SwitchableStagingCustody final : public OriginStagingCustody {
 public:
  // `roots`: the staging roots the custody permits (canonical paths).
  SwitchableStagingCustody(cr::CommonComputeResourceOwner owner,
                           std::vector<std::filesystem::path> roots)
      : owner_(std::move(owner)), roots_(std::move(roots)) {}

  std::atomic<bool> gate{true};         // revalidation, and so every check
  std::atomic<bool> public_work{true};  // public work beyond the gate
  mutable std::atomic<int> public_work_asks{0};
  // Called at every revalidation (the restore's continuation asks it), before the answer.
  std::function<void()> on_revalidate;

  bool revalidate_origin_staging() const override {
    if (on_revalidate) on_revalidate();
    return gate.load();
  }
  bool permits_origin_staging(const std::filesystem::path& root) const override {
    if (!gate.load()) return false;
    for (const std::filesystem::path& allowed : roots_) {
      if (cr::core_factory::same_path(root, allowed)) return true;
    }
    return false;
  }
  bool origin_staging_public_work(const PublicTransportMemory& memory) const override {
    ++public_work_asks;
    return gate.load() && public_work.load() && memory.belongs_to_owner(owner_);
  }
  bool owns_public_memory(const PublicTransportMemory& memory) const override {
    return memory.belongs_to_owner(owner_);
  }
  bool same_binding(const OriginStagingCustody& other) const override {
    const auto* custody = dynamic_cast<const SwitchableStagingCustody*>(&other);
    return custody != nullptr && owner_.same_owner(custody->owner_);
  }

 private:
  cr::CommonComputeResourceOwner owner_;
  std::vector<std::filesystem::path> roots_;
};

// The memory of one public transport over an in-process lease the owner really reserves, bound
// to the command, the origin plan and the transport revision. `slot` cleared or `shutdown` set
// withdraw it.
struct PublicMemory {
  std::shared_ptr<std::atomic<bool>> slot = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<cr::core_background::NativePublicTransportMemory> memory;
};

inline PublicMemory public_memory(cr::CommonComputeResourceOwner& owner,
                                  const state::PullCommand& command,
                                  const transport::TransportPlan& plan,
                                  const origin::OriginPlan& origin_plan) {
  PublicMemory out;
  cr::ResourceError error{};
  const std::string digest = *cr::core_background::resolution_command_context(command, error);
  auto lease = owner.reserve_in_process_memory(physical_resources::CommonAgentProduct::Ai, digest,
                                               1048576, error);
  out.memory = std::make_shared<cr::core_background::NativePublicTransportMemory>(
      digest, origin_plan.origin_plan_id, plan.revision_id, std::move(lease), out.slot,
      out.shutdown);
  return out;
}

}  // namespace vellox_razod_agent::origin_transfer::testing
