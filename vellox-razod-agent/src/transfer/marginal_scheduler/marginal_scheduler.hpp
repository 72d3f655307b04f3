// The marginal capacity scheduler of one transfer round: how many parallel request lanes each
// source gets within a fixed total. It learns, per source and lane count, the durable throughput
// delivered with that many requests in flight (an estimate with confidence bounds, aged by a half
// life and reset on a confirmed regime change), and gives the next lane to the source whose
// predicted marginal gain is largest. With joint control it also measures the global rate of a
// complete allocation and lets the joint capacity optimizer try moving single lanes. A pure
// in-memory state machine on the round's clock; not synchronised: the round owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/transfer/joint_capacity/joint_capacity.hpp"
#include "vellox-razod-agent/src/transfer/scheduler/scheduler.hpp"

namespace vellox_razod_agent::marginal_scheduler {

using scheduler::RoundDuration;

// "marginal_scheduler_invalid", "marginal_scheduler_overflow",
// "marginal_scheduler_clock_regressed".
enum class MarginalSchedulerError : std::uint8_t { Invalid, Overflow, ClockRegressed };
std::string_view code(MarginalSchedulerError error) noexcept;

class MarginalSchedulerFailure : public std::runtime_error {
 public:
  explicit MarginalSchedulerFailure(MarginalSchedulerError error);
  MarginalSchedulerError code() const noexcept { return code_; }

 private:
  MarginalSchedulerError code_;
};

struct MarginalCapacityPolicy {
  std::uint64_t total_lanes = 4;
  std::uint64_t max_lanes_per_source = 4;
  std::uint64_t epoch_bytes = 8388608;
  double confidence_z = 1.28;
  double gain_tolerance = 0.03;
  std::uint64_t probe_byte_budget = 16777216;
  std::uint64_t tail_bytes = 33554432;
  std::uint64_t first_lane_bytes = 1048576;
  RoundDuration warmup{1, 0};
  RoundDuration window{1, 0};
  RoundDuration half_life{8, 0};
  RoundDuration hold{1, 0};
  RoundDuration probe_time_budget{2, 0};
  RoundDuration tail_time{8, 0};
  RoundDuration short_cap = RoundDuration::from_millis(100);
  RoundDuration revisit_delay{1, 0};

  bool validate() const noexcept;
};

struct MarginalContext {
  std::optional<std::uint64_t> rate_ceiling;  // bytes per second; the worker leaves it absent
  RoundDuration now;
  std::uint64_t remaining_bytes = 0;
  std::uint64_t in_flight_bytes = 0;
};

struct CapacityEstimate {
  std::optional<RoundDuration> measured_at;  // absent: no estimate
  double rate = 0.0;
  double seconds = 0.0;
  double variance = 0.0;
  std::uint64_t generation = 0;
  std::uint32_t samples = 0;

  struct Bounds {
    double lower = 0.0;
    double upper = 0.0;
  };
  // Wider for old, few and short measurements; throws ClockRegressed when `now` is before
  // `measured_at`.
  Bounds bounds(RoundDuration now, const MarginalCapacityPolicy& policy) const;
};

enum class MarginalSourceStatus : std::uint8_t { New = 0, Running = 1, Parked = 2, Disabled = 3 };

struct MarginalEpoch {
  std::optional<RoundDuration> last_event_at;
  std::uint64_t sequence = 0;
  std::size_t source = 0;
  std::uint64_t lanes = 0;
  std::uint64_t active_at_open = 0;
  std::uint64_t opened_at = 0;     // nanoseconds since the round's start
  std::uint64_t measure_from = 0;  // nanoseconds since the round's start
  std::uint64_t bytes_at_start = 0;
  std::uint64_t bytes_at_last = 0;
  std::uint64_t measured_nanos = 0;
  std::uint64_t window_nanos = 0;
  std::uint64_t min_bytes = 0;
  std::uint64_t measured_bytes = 0;
  bool measuring = false;
  bool unmeasured = false;
  bool probe = false;
};

struct MarginalSourceControl {
  std::optional<std::uint64_t> probe_epoch;
  std::vector<std::uint64_t> unmeasured_bytes_by_lanes;
  std::vector<RoundDuration> unmeasured_time_by_lanes;
  std::vector<CapacityEstimate> estimates;  // index: lane count 0..max_lanes_per_source
  RoundDuration unmeasured_time;
  RoundDuration fresh_since;
  RoundDuration probe_time_reserved;
  std::optional<MarginalEpoch> epoch;
  std::optional<RoundDuration> probe_started_at;
  std::uint64_t target_lanes = 0;
  std::uint64_t active_lanes = 0;
  std::uint64_t durable_bytes = 0;
  std::uint64_t unmeasured_bytes = 0;
  std::uint64_t generation = 1;
  std::uint64_t shift_lanes = 0;
  std::int8_t shift_sign = 0;
  std::uint8_t shift_count = 0;
  std::uint64_t probe_tokens = 0;
  std::uint64_t probe_bytes_reserved = 0;
  MarginalSourceStatus status = MarginalSourceStatus::New;

  // Present and of the source's generation.
  bool current(std::uint64_t lanes) const noexcept;
  // Current and measured at or after `fresh_since`.
  bool fresh(std::uint64_t lanes) const noexcept;
};

struct EpochTiming {
  std::uint64_t min_bytes = 0;
  RoundDuration warmup;
  RoundDuration window;
  RoundDuration hold;
};

struct ProgressToken {
  bool joint_present = false;
  std::uint64_t joint_epoch = 0;
  std::uint64_t epoch = 0;
  std::uint64_t lanes = 0;
  std::uint64_t generation = 0;
  bool counted = false;
  bool unmeasured = false;
  bool probe = false;
  bool joint_counted = false;

  friend bool operator==(const ProgressToken&, const ProgressToken&) = default;
};

// Why a decision was made.
enum class DecisionReason : std::uint8_t {
  FirstLane = 0,
  Frontier = 1,
  UnusedLane = 2,
  Exploratory = 3,
  MeasuredGrowth = 4,
  LaneRemoved = 5,
  ReceiverSaturated = 6,
  NearEnd = 7,
  NoGain = 8,
};

struct MarginalDecisionTrace {
  std::optional<std::size_t> source;
  std::optional<double> current_rate;
  std::optional<double> next_rate;
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;
  std::optional<std::uint64_t> rate_ceiling;
  std::uint64_t sequence = 0;
  std::uint64_t at_nanos = 0;
  std::uint64_t lanes_before = 0;
  std::uint64_t lanes_after = 0;
  std::uint64_t active_lanes = 0;
  double gain = 0.0;
  std::uint64_t remaining_bytes = 0;
  std::uint64_t in_flight_bytes = 0;
  DecisionReason reason = DecisionReason::NoGain;
};

struct MarginalSourceSnapshot {
  std::uint64_t target_lanes = 0;
  std::uint64_t active_lanes = 0;
  std::uint64_t durable_bytes = 0;
  std::uint64_t unmeasured_bytes = 0;
  std::uint64_t unmeasured_nanos = 0;
  MarginalSourceStatus status = MarginalSourceStatus::New;

  friend bool operator==(const MarginalSourceSnapshot&, const MarginalSourceSnapshot&) = default;
};

struct JointBudgetSnapshot {
  std::uint64_t spent_bytes = 0;
  std::uint64_t spent_nanos = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t reserved_nanos = 0;
  std::uint64_t byte_budget = 0;
  std::uint64_t time_budget_nanos = 0;

  friend bool operator==(const JointBudgetSnapshot&, const JointBudgetSnapshot&) = default;
};

struct PendingReservation {
  std::size_t source = 0;
  std::uint64_t lanes = 0;
  double gain = 0.0;
  DecisionReason reason = DecisionReason::MeasuredGrowth;
  bool probe = false;
};

struct Addition {
  std::size_t source = 0;
  std::uint64_t lanes = 0;
  double score = 0.0;
  DecisionReason reason = DecisionReason::MeasuredGrowth;
  bool probe = false;
  bool priority = false;
};

enum class JointGuardKind : std::uint8_t { NoChange, Applied, Pending };
struct JointGuardAction {
  JointGuardKind kind = JointGuardKind::NoChange;
  std::size_t source = 0;  // Applied: the source that gained a lane
};

struct JointCapacityControl {
  MarginalContext last_context;
  std::optional<joint_capacity::JointCapacityOptimizer> optimizer;
  std::vector<joint_capacity::JointDecisionTrace> trace;
  std::optional<std::vector<std::uint64_t>> joint_allocation;
  RoundDuration measure_start;
  RoundDuration last_event_at;
  RoundDuration elapsed;
  std::uint64_t joint_epoch = 0;
  std::uint64_t bytes = 0;
  bool measuring = false;
  joint_capacity::JointCapacityPolicy policy;
  std::uint64_t next_joint_epoch = 1;
  std::uint64_t captured = 0;
};

// Every operation throws MarginalSchedulerFailure (and the optimizer's JointCapacityFailure
// unchanged); nothing is rolled back.
class MarginalCapacityScheduler {
 public:
  static MarginalCapacityScheduler create(std::size_t source_count, MarginalCapacityPolicy policy);
  static MarginalCapacityScheduler new_joint(std::size_t source_count,
                                             MarginalCapacityPolicy policy);

  // The source that takes the next request (its active lanes are below its target), or nothing:
  // wait for the next event and ask again. May move lane targets.
  std::optional<std::size_t> next_assignment(std::span<const std::size_t> candidates,
                                             const MarginalContext& context);

  std::optional<ProgressToken> progress_token(std::size_t source, RoundDuration now);
  void durable_progress_with_token(std::size_t source, std::uint64_t bytes, RoundDuration now,
                                   const ProgressToken& token);
  void finish_progress_token(std::size_t source, const ProgressToken& token, RoundDuration now);
  void disable(std::size_t source, RoundDuration now);

  // The worker's lane sync: advance the joint clock and every source's clock to `now`, then
  // write each source's requests in flight. Refuses a sum above `total_lanes` or a count above
  // `max_lanes_per_source`.
  void sync_active_lanes(std::span<const std::uint64_t> active_lanes, RoundDuration now);

  std::vector<joint_capacity::JointDecisionTrace> joint_trace() const;
  std::optional<JointBudgetSnapshot> joint_budget_snapshot() const;
  std::vector<MarginalSourceSnapshot> source_snapshots() const;
  const std::vector<MarginalDecisionTrace>& decisions() const noexcept { return decisions_; }
  const MarginalCapacityPolicy& policy() const noexcept { return policy_; }
  std::size_t source_count() const noexcept { return sources_.size(); }
  const MarginalSourceControl& source(std::size_t index) const { return sources_.at(index); }
  const std::optional<PendingReservation>& pending() const noexcept { return pending_; }
  const std::optional<JointCapacityControl>& joint() const noexcept { return joint_; }

  // The deciding steps, public so that their arithmetic can be checked case by case.
  EpochTiming epoch_timing(const MarginalContext& context) const;
  std::optional<Addition> best_addition(std::span<const std::size_t> candidates,
                                        const MarginalContext& context, bool near_end) const;
  std::optional<double> removable_lane_gain(std::size_t source, RoundDuration now) const;
  std::optional<std::pair<std::size_t, double>> worst_removable_lane(
      RoundDuration now, std::optional<std::size_t> excluded) const;
  std::optional<std::uint64_t> next_unmeasured_frontier(std::size_t source,
                                                        RoundDuration now) const;
  std::optional<std::size_t> active_frontier_reservation(std::span<const std::size_t> candidates,
                                                         RoundDuration now) const;
  bool must_wait_for_active_frontier_competitor(std::span<const std::size_t> candidates,
                                                RoundDuration now) const;
  bool can_reserve_reallocation_probe() const noexcept;
  bool receiver_saturated(std::optional<std::uint64_t> rate_ceiling) const;
  JointGuardAction reconcile_joint_allocation(const std::vector<std::uint64_t>& desired,
                                              const MarginalContext& context);
  void change_target(std::size_t source, std::uint64_t lanes, RoundDuration now,
                     DecisionReason reason, const MarginalContext& context, double gain);

  // Test seam: the state a worked case starts from.
  MarginalSourceControl& source_state(std::size_t index) { return sources_.at(index); }

 private:
  MarginalCapacityScheduler(std::size_t source_count, MarginalCapacityPolicy policy);

  MarginalSourceControl& checked(std::size_t source);
  const MarginalSourceControl& checked(std::size_t source) const;
  void advance_source(std::size_t source, RoundDuration now);
  void advance_joint(RoundDuration now);
  void reset_joint_epoch(RoundDuration now);
  void capture_trace();
  void joint_progress(const ProgressToken& token, std::uint64_t bytes, RoundDuration now);
  void open_new_epoch(std::size_t source, const EpochTiming& timing, bool had_lanes,
                      RoundDuration now);
  void maybe_finalize_epoch(std::size_t source, RoundDuration now);
  void close_epoch(std::size_t source);
  void reserve_reallocation_probe(std::size_t source);
  void record_decision(DecisionReason reason, std::optional<std::size_t> source,
                       std::uint64_t lanes_before, std::uint64_t lanes_after,
                       const MarginalContext& context, double gain);
  double fresh_sum() const noexcept;
  bool lanes_full() const noexcept;
  bool near_end(const MarginalContext& context) const noexcept;
  std::uint64_t active_sum() const noexcept;
  RoundDuration probe_time_slice() const noexcept;
  std::optional<std::size_t> decide(std::span<const std::size_t> candidates,
                                    const MarginalContext& context);
  std::optional<std::size_t> joint_path(std::span<const std::size_t> candidates,
                                        const MarginalContext& context, bool& decided);

  std::optional<JointCapacityControl> joint_;
  std::vector<MarginalDecisionTrace> decisions_;
  RoundDuration probe_time_spent_;
  RoundDuration probe_time_reserved_;
  MarginalCapacityPolicy policy_;
  std::optional<PendingReservation> pending_;
  std::vector<MarginalSourceControl> sources_;
  std::uint64_t epoch_counter_ = 1;
  std::uint64_t decision_counter_ = 1;
  std::uint64_t probe_bytes_spent_ = 0;
  std::uint64_t probe_bytes_reserved_ = 0;
};

}  // namespace vellox_razod_agent::marginal_scheduler
