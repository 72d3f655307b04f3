// The throughput credit scheduler of one transfer round: per source a measured durable throughput,
// a first-progress latency and how steady the throughput is; from them, which candidate source
// takes the next request and how long a request may run. A pure in-memory state machine without
// clock or input/output: every change takes `now`, the time since the round's start, and refuses
// one that goes backwards. Not synchronised: the round owns it.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vellox_razod_agent::scheduler {

// A monotonic duration since the round's start: whole seconds and the nanoseconds below one.
// Arithmetic is checked; the schedulers report an overflow with their own code.
struct RoundDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  static RoundDuration from_nanos(std::uint64_t nanos) noexcept;
  static constexpr RoundDuration from_millis(std::uint64_t millis) noexcept {
    return {millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1000000)};
  }
  // Seconds as a float, rounded to the nearest nanosecond; nothing when negative, not finite or
  // beyond the largest duration.
  static std::optional<RoundDuration> from_seconds_f64(double seconds) noexcept;

  bool is_zero() const noexcept { return seconds == 0 && nanos == 0; }
  double as_seconds_f64() const noexcept;
  // Nothing on overflow.
  std::optional<std::uint64_t> checked_nanos() const noexcept;
  std::uint64_t saturating_nanos() const noexcept;
  std::optional<RoundDuration> checked_add(RoundDuration other) const noexcept;
  // Nothing when `other` is later.
  std::optional<RoundDuration> checked_sub(RoundDuration other) const noexcept;
  RoundDuration saturating_sub(RoundDuration other) const noexcept;

  friend constexpr auto operator<=>(const RoundDuration&, const RoundDuration&) = default;
};

// "scheduler_invalid", "scheduler_overflow", "scheduler_clock_regressed".
enum class SchedulerError : std::uint8_t { Invalid, Overflow, ClockRegressed };
std::string_view code(SchedulerError error) noexcept;

class SchedulerFailure : public std::runtime_error {
 public:
  explicit SchedulerFailure(SchedulerError error);
  SchedulerError code() const noexcept { return code_; }

 private:
  SchedulerError code_;
};

struct ThroughputCreditPolicy {
  double smoothing = 0.5;               // finite, in (0, 1]
  double timeout_multiplier = 4.0;      // finite, at least 1
  RoundDuration minimum_timeout{2, 0};  // not zero

  bool valid() const noexcept;
};

enum class CreditStatus : std::uint8_t { Unproven = 0, Proven = 1, CoolingDown = 2, Disabled = 3 };

struct CapacityObservation {
  std::uint64_t durable_bytes = 0;
  RoundDuration busy_time;
};

struct SourceCreditState {
  std::optional<double> latency;     // seconds
  std::optional<double> throughput;  // bytes per second
  std::optional<double> variance;
  std::optional<double> previous_throughput;
  std::optional<double> previous_variance;
  std::deque<CapacityObservation> observations;
  RoundDuration busy_time;
  RoundDuration retry_not_before;
  std::optional<RoundDuration> last_event_at;
  std::optional<RoundDuration> busy_since;
  std::optional<RoundDuration> sampled_at;
  std::uint64_t dispatched_bytes = 0;
  std::uint64_t durable_bytes = 0;
  std::uint64_t progress_events = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t outstanding_bytes = 0;
  std::uint64_t in_flight = 0;
  bool latency_measured = false;
  CreditStatus status = CreditStatus::Unproven;

  // Folds the newest point of the busy clock into the estimate (the window of the last 4 s of
  // busy time); throws Invalid on a shrinking window or a useless sample.
  void update_capacity(double smoothing);
  // Throughput divided by (1 + the coefficient of variation capped at 1); 1.0 without throughput.
  double effective_rate() const noexcept;
};

struct SourceCreditSnapshot {
  std::optional<std::uint64_t> throughput_bytes_per_second;
  std::optional<std::uint64_t> latency_micros;
  std::optional<std::uint64_t> variation_ppm;
  std::uint64_t dispatched_bytes = 0;
  std::uint64_t durable_bytes = 0;
  std::uint64_t progress_events = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t outstanding_bytes = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t busy_nanos = 0;
  bool disabled = false;
  std::uint8_t status = 0;

  friend bool operator==(const SourceCreditSnapshot&, const SourceCreditSnapshot&) = default;
};

// 1.5 % of the corpus, clamped to 1 MiB .. 8 MiB.
std::uint64_t proof_bytes_for_corpus(std::uint64_t corpus_bytes) noexcept;

// Every operation throws SchedulerFailure; what a failing call already changed (its clock
// advance, earlier candidates' refresh, a closing call's progress) stays.
class ThroughputCreditScheduler {
 public:
  static ThroughputCreditScheduler new_for_corpus(std::size_t source_count,
                                                  ThroughputCreditPolicy policy,
                                                  std::uint64_t corpus_bytes);

  std::optional<std::size_t> select_source_at(std::span<const std::size_t> candidates,
                                              std::uint64_t request_bytes, RoundDuration now);
  RoundDuration timeout_for(std::size_t source, std::uint64_t request_bytes) const;
  void dispatched_at(std::size_t source, std::uint64_t bytes, RoundDuration now);
  void durable_progress_at(std::size_t source, std::uint64_t bytes, RoundDuration now);
  void completed_at(std::size_t source, std::uint64_t request_bytes, std::uint64_t durable_bytes,
                    RoundDuration now);
  void reallocated_at(std::size_t source, std::uint64_t request_bytes, std::uint64_t durable_bytes,
                      RoundDuration now);
  void failed_at(std::size_t source, std::uint64_t request_bytes, std::uint64_t durable_bytes,
                 RoundDuration now, bool permanent);
  std::optional<SourceCreditSnapshot> snapshot(std::size_t source) const;
  // The whole state of a source, or null for an index the scheduler does not hold.
  const SourceCreditState* state(std::size_t source) const noexcept {
    return source < sources_.size() ? &sources_[source] : nullptr;
  }

  std::size_t source_count() const noexcept { return sources_.size(); }
  std::uint64_t proof_bytes() const noexcept { return proof_bytes_; }
  const ThroughputCreditPolicy& policy() const noexcept { return policy_; }

 private:
  ThroughputCreditScheduler(std::vector<SourceCreditState> sources, ThroughputCreditPolicy policy,
                            std::uint64_t proof_bytes);
  enum class Close : std::uint8_t { Completed, Reallocated, Failed };
  SourceCreditState& checked(std::size_t source);
  void advance(SourceCreditState& state, RoundDuration now);
  void close(std::size_t source, std::uint64_t request_bytes, std::uint64_t durable_bytes,
             RoundDuration now, Close how, bool permanent);

  std::vector<SourceCreditState> sources_;
  ThroughputCreditPolicy policy_;
  std::uint64_t proof_bytes_ = 0;
};

}  // namespace vellox_razod_agent::scheduler
