// What the common runtime's start-up does with the common agent state before it serves anyone:
// open "state-v1/common-agent-state.sqlite" under the shared root, become its resource owner with
// a fresh owner epoch (releasing reserved claims and claims of another boot, marking running ones
// of an earlier owner for recovery), release the claims whose processes are gone, mark durable
// mutations left prepared for recovery, and build the owner over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::common_compute_resources {

struct ActivatedCommonState {
  std::unique_ptr<CommonAgentStateStore> store;
  CommonComputeResourceOwner owner;
  std::uint64_t recovered_claims = 0;
  std::uint64_t recovered_mutations = 0;
};

// Where activation stopped: opening the store and building the owner are the store's; the epoch
// and the clock are the start-up's own; the rest is recovery of what an earlier owner left.
enum class ActivationStage : std::uint8_t {
  Open,
  Epoch,
  Clock,
  Activate,
  RecoverClaims,
  RecoverMutations,
  Owner,
};

struct ActivationFailure {
  ActivationStage stage = ActivationStage::Open;
  // The store's error when it failed to open or recover mutations; otherwise the resource error.
  std::optional<platform_contract::CommonAgentStateError> state;
  ResourceError resource = ResourceError::Storage;
};

inline constexpr std::string_view COMMON_STATE_PATH = "state-v1/common-agent-state.sqlite";

// `boot_sha256` is the running boot's digest; none asks the kernel. `now` is the start-up's reading
// of the clock in Unix seconds; none reads the seams' wall clock.
std::optional<ActivatedCommonState> activate_common_state(
    const std::filesystem::path& shared_root, OwnerSeams seams, RuntimeCustody custody,
    const std::optional<std::string>& boot_sha256, ActivationFailure& failure,
    std::optional<std::uint64_t> now = std::nullopt);

}  // namespace vellox_razod_agent::common_compute_resources
