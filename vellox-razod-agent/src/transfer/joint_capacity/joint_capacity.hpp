// The joint capacity optimizer: a budgeted hill climber over a whole lane allocation. From a
// measured allocation it tries moving one lane between two sources, keeps the move when the
// measured global rate rises by the minimum relative gain and undoes it otherwise, writing every
// step to a decision trace, until its byte or time budget or its untried moves run out. It keeps
// no clock and measures nothing itself; the marginal capacity scheduler owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <vector>

#include "vellox-razod-agent/src/transfer/scheduler/scheduler.hpp"

namespace vellox_razod_agent::joint_capacity {

using scheduler::RoundDuration;

// "joint_capacity_invalid", "joint_capacity_overflow".
enum class JointCapacityError : std::uint8_t { Invalid, Overflow };
std::string_view code(JointCapacityError error) noexcept;

class JointCapacityFailure : public std::runtime_error {
 public:
  explicit JointCapacityFailure(JointCapacityError error);
  JointCapacityError code() const noexcept { return code_; }

 private:
  JointCapacityError code_;
};

struct JointCapacityPolicy {
  std::uint64_t total_lanes = 0;
  std::uint64_t trial_bytes = 0;
  double minimum_gain = 0.0;
  std::uint64_t byte_budget = 0;
  RoundDuration trial_time;
  RoundDuration time_budget;

  bool valid() const noexcept;
};

enum class JointDecisionKind : std::uint8_t {
  Baseline = 0,
  TrialStarted = 1,
  TrialAccepted = 2,
  TrialRejected = 3,
  SearchComplete = 4,
};

struct JointDecisionTrace {
  std::uint64_t sequence = 0;
  JointDecisionKind kind = JointDecisionKind::Baseline;
  std::vector<std::uint64_t> before;
  std::vector<std::uint64_t> after;
  std::optional<std::size_t> from;
  std::optional<std::size_t> to;
  std::optional<double> baseline_rate;
  std::optional<double> measured_rate;
  std::optional<double> required_rate;
  double expected_gain = 0.0;
  std::uint64_t observed_bytes = 0;
  std::uint64_t at_nanos = 0;
  std::uint64_t observed_nanos = 0;
  std::uint64_t context_a = 0;
  std::uint64_t context_b = 0;

  friend bool operator==(const JointDecisionTrace&, const JointDecisionTrace&) = default;
};

struct JointMoveCandidate {
  std::size_t from = 0;
  std::size_t to = 0;
  double expected_gain = 0.0;
};

struct JointTrial {
  std::vector<std::uint64_t> baseline;
  std::vector<std::uint64_t> candidate;
  double baseline_rate = 0.0;
  std::size_t from = 0;
  std::size_t to = 0;
  double expected_gain = 0.0;
};

// Every operation throws JointCapacityFailure; a failed observation has already taken the trial
// out, nothing else is rolled back.
class JointCapacityOptimizer {
 public:
  static JointCapacityOptimizer create(std::size_t source_count,
                                       std::vector<std::uint64_t> allocation,
                                       JointCapacityPolicy policy);

  // The kind recorded: Baseline, TrialAccepted or TrialRejected.
  JointDecisionKind observe_global_rate_at(std::uint64_t bytes, RoundDuration elapsed,
                                           RoundDuration now, std::uint64_t context_a,
                                           std::uint64_t context_b, double rate);
  // The allocation to apply, or nothing when the search has ended.
  std::optional<std::vector<std::uint64_t>> start_trial_at(
      std::span<const JointMoveCandidate> candidates, RoundDuration now, std::uint64_t context_a,
      std::uint64_t context_b);
  void record_complete(RoundDuration now, std::uint64_t context_a, std::uint64_t context_b);

  const std::optional<double>& incumbent_rate() const noexcept { return incumbent_rate_; }
  const std::vector<std::uint64_t>& allocation() const noexcept { return allocation_; }
  const std::vector<JointDecisionTrace>& decisions() const noexcept { return decisions_; }
  const std::optional<JointTrial>& trial() const noexcept { return trial_; }
  const JointCapacityPolicy& policy() const noexcept { return policy_; }
  RoundDuration spent_time() const noexcept { return spent_time_; }
  RoundDuration reserved_time() const noexcept { return reserved_time_; }
  std::uint64_t spent_bytes() const noexcept { return spent_bytes_; }
  std::uint64_t reserved_bytes() const noexcept { return reserved_bytes_; }

 private:
  JointCapacityOptimizer(std::size_t source_count, std::vector<std::uint64_t> allocation,
                         JointCapacityPolicy policy);
  void record(JointDecisionTrace entry, RoundDuration now, RoundDuration observed);

  std::optional<double> incumbent_rate_;
  std::vector<std::uint64_t> allocation_;
  std::vector<JointDecisionTrace> decisions_;
  std::optional<JointTrial> trial_;
  RoundDuration spent_time_;
  RoundDuration reserved_time_;
  JointCapacityPolicy policy_;
  std::size_t source_count_ = 0;
  std::set<std::tuple<std::vector<std::uint64_t>, std::size_t, std::size_t>> tried_;
  std::uint64_t spent_bytes_ = 0;
  std::uint64_t reserved_bytes_ = 0;
  std::uint64_t next_sequence_ = 1;
};

}  // namespace vellox_razod_agent::joint_capacity
