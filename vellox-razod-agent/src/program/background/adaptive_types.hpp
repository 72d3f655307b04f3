// What an adaptive K2K superframe round reports when it ends, and the lane policy the worker runs
// its rounds with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vellox-razod-agent/src/transfer/joint_capacity/joint_capacity.hpp"
#include "vellox-razod-agent/src/transfer/marginal_scheduler/marginal_scheduler.hpp"

namespace vellox_razod_agent::background {

// ---- What a round reports ----------------------------------------------------------------------

enum class AdaptiveRoundOutcome : std::uint8_t {
  Completed = 0,
  Exhausted = 1,
  Cancelled = 2,
  Failed = 3,  // the round ended with an error
};

struct AdaptiveRoundReport {
  AdaptiveRoundOutcome outcome = AdaptiveRoundOutcome::Completed;
  // Nanoseconds, saturating: the whole round; waiting for worker events; inside the download
  // state machine (attempts, commits, credited ranges); inside the two schedulers.
  std::uint64_t elapsed_nanos = 0;
  std::uint64_t waiting_nanos = 0;
  std::uint64_t state_nanos = 0;
  std::uint64_t scheduling_nanos = 0;
  std::uint64_t frames_dispatched = 0;
  std::uint64_t frames_failed = 0;
  std::uint64_t frames_retried = 0;
  std::vector<marginal_scheduler::MarginalDecisionTrace> marginal_decisions;
  std::vector<marginal_scheduler::MarginalSourceSnapshot> marginal_sources;
  std::vector<joint_capacity::JointDecisionTrace> joint_decisions;
  std::optional<marginal_scheduler::JointBudgetSnapshot> joint_budget;
};

// Called on the worker thread once per adaptive round, after the round ended.
using AdaptiveRoundObserver = std::function<void(const AdaptiveRoundReport&)>;

// A public peer serves at most two connections per client address and sheds a third before its
// TLS handshake, so no source is given more lanes than that.
inline constexpr std::uint64_t ADAPTIVE_LANES_PER_SOURCE = 2;
inline constexpr std::uint64_t ADAPTIVE_TOTAL_LANES = 4;

// The lane policy the worker runs adaptive rounds with.
marginal_scheduler::MarginalCapacityPolicy default_marginal_policy() noexcept;

}  // namespace vellox_razod_agent::background
