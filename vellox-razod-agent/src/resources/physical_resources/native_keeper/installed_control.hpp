// The worker claim an installed control programme retains in the native pool keeper. A retained
// envelope is never revalidated back into use; its worker is followed only while the keeper still
// holds the very same claim.
#pragma once

#include <optional>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/native_pool_keeper.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::installed_control {

struct NativeInstalledRetainedEnvelope {
  std::optional<ResourceClaim> retained_worker;

  struct Worker {
    std::optional<ResourceClaim> claim;  // none: no worker is retained
  };
  // The keeper's current state of the retained worker claim. RecoveryRequired when the keeper has
  // no such claim, or one whose request, owner epoch, boot or custody differ; lookup failures pass
  // through.
  std::optional<Worker> worker(const NativePoolKeeper& keeper, KeeperError& error) const;
  // The keeper's ownership failure or the journal's, else RecoveryRequired: never back into use.
  KeeperError revalidate(const NativePoolKeeper& keeper) const;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper::installed_control
