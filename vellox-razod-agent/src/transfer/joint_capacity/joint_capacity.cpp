/*
 * Searches for a better split of a fixed number of lanes between sources by moving one lane at a
 * time and measuring the result. A first observation sets the baseline rate; after that,
 * start_trial_at applies the most promising untried move and the next observation keeps it or
 * rolls it back. Byte and time budgets are reserved when a trial starts and charged with the real
 * amounts when it is measured. Each step is added to a decision trace, and the search ends when no
 * move is left or the budget cannot hold another trial.
 */
#include "vellox-razod-agent/src/transfer/joint_capacity/joint_capacity.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

namespace vellox_razod_agent::joint_capacity {
namespace {

[[noreturn]] void fail(JointCapacityError error) { throw JointCapacityFailure(error); }

// A sum that would overflow counts as a mismatch, so a wrapped total can never equal the expected
// one by accident.
bool sum_is(const std::vector<std::uint64_t>& allocation, std::uint64_t total) {
  std::uint64_t sum = 0;
  for (const std::uint64_t lanes : allocation) {
    if (lanes > std::numeric_limits<std::uint64_t>::max() - sum) return false;
    sum += lanes;
  }
  return sum == total;
}

std::uint64_t nanos_of(RoundDuration duration) {
  const auto nanos = duration.checked_nanos();
  if (!nanos) fail(JointCapacityError::Overflow);
  return *nanos;
}

}  // namespace

std::string_view code(JointCapacityError error) noexcept {
  return error == JointCapacityError::Overflow ? "joint_capacity_overflow"
                                               : "joint_capacity_invalid";
}

JointCapacityFailure::JointCapacityFailure(JointCapacityError error)
    : std::runtime_error(std::string(joint_capacity::code(error))), code_(error) {}

bool JointCapacityPolicy::valid() const noexcept {
  // The finite check comes first to turn away NaN and infinity. Each budget must hold at least one
  // whole trial, and a nonzero trial_time also keeps the elapsed time in later rate divisions
  // above zero.
  return total_lanes != 0 && trial_bytes != 0 && std::isfinite(minimum_gain) &&
         minimum_gain >= 0.0 && minimum_gain < 1.0 && byte_budget >= trial_bytes &&
         !trial_time.is_zero() && time_budget >= trial_time;
}

JointCapacityOptimizer::JointCapacityOptimizer(std::size_t source_count,
                                               std::vector<std::uint64_t> allocation,
                                               JointCapacityPolicy policy)
    : allocation_(std::move(allocation)), policy_(policy), source_count_(source_count) {}

JointCapacityOptimizer JointCapacityOptimizer::create(std::size_t source_count,
                                                      std::vector<std::uint64_t> allocation,
                                                      JointCapacityPolicy policy) {
  if (source_count == 0 || allocation.size() != source_count ||
      !sum_is(allocation, policy.total_lanes) || !policy.valid()) {
    fail(JointCapacityError::Invalid);
  }
  return JointCapacityOptimizer(source_count, std::move(allocation), policy);
}

void JointCapacityOptimizer::record(JointDecisionTrace entry, RoundDuration now,
                                    RoundDuration observed) {
  if (next_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    fail(JointCapacityError::Overflow);
  }
  // Both conversions can throw, so they come before the sequence number is taken; a failed entry
  // uses up no number.
  entry.at_nanos = nanos_of(now);
  entry.observed_nanos = nanos_of(observed);
  entry.sequence = next_sequence_++;
  decisions_.push_back(std::move(entry));
}

JointDecisionKind JointCapacityOptimizer::observe_global_rate_at(
    std::uint64_t bytes, RoundDuration elapsed, RoundDuration now, std::uint64_t context_a,
    std::uint64_t context_b, double rate) {
  // A sample smaller or shorter than one trial is refused, also for the baseline.
  if (!std::isfinite(rate) || rate <= 0.0 || bytes < policy_.trial_bytes ||
      elapsed < policy_.trial_time) {
    fail(JointCapacityError::Invalid);
  }
  // The reported rate must agree with bytes divided by seconds to one part in a million. For
  // 10,000,000 bytes in 2 s the quotient is 5,000,000, so the rate may differ by about 5.
  const double quotient = static_cast<double>(bytes) / elapsed.as_seconds_f64();
  if (!std::isfinite(quotient) ||
      std::fabs(quotient - rate) > std::max(quotient, rate) / 1000000.0) {
    fail(JointCapacityError::Invalid);
  }
  // Emptying trial_ here is what allows start_trial_at to run again. With no trial pending, the
  // sample becomes the new baseline and is not charged to the budgets.
  std::optional<JointTrial> trial = std::exchange(trial_, std::nullopt);
  if (!trial) {
    incumbent_rate_ = rate;
    JointDecisionTrace entry;
    entry.kind = JointDecisionKind::Baseline;
    entry.before = allocation_;
    entry.after = allocation_;
    entry.measured_rate = rate;
    entry.context_a = context_a;
    entry.context_b = context_b;
    record(std::move(entry), now, RoundDuration{});
    return JointDecisionKind::Baseline;
  }
  // Guards the two subtractions below; checked_sub is dereferenced without a test because of it.
  if (reserved_bytes_ < policy_.trial_bytes || reserved_time_ < policy_.trial_time) {
    fail(JointCapacityError::Invalid);
  }
  // The reservation is released at its nominal size, and the real usage is charged instead. With
  // trial_bytes 100 and a sample of 130 bytes, reserved falls by 100 and spent grows by 130.
  reserved_bytes_ -= policy_.trial_bytes;
  reserved_time_ = *reserved_time_.checked_sub(policy_.trial_time);
  if (bytes > std::numeric_limits<std::uint64_t>::max() - spent_bytes_) {
    fail(JointCapacityError::Overflow);
  }
  const auto spent_time = spent_time_.checked_add(elapsed);
  if (!spent_time) fail(JointCapacityError::Overflow);
  spent_bytes_ += bytes;
  spent_time_ = *spent_time;

  const double required = trial->baseline_rate * (1.0 + policy_.minimum_gain);
  JointDecisionTrace entry;
  entry.from = trial->from;
  entry.to = trial->to;
  entry.baseline_rate = trial->baseline_rate;
  entry.measured_rate = rate;
  entry.required_rate = required;
  entry.expected_gain = trial->expected_gain;
  entry.observed_bytes = bytes;
  entry.context_a = context_a;
  entry.context_b = context_b;
  JointDecisionKind kind;
  // The 1.0 is slack in bytes per second. With a baseline of 1000 and a minimum gain of 0.05,
  // required is about 1050, so 1049.5 is accepted and 1048 is rejected.
  if (rate + 1.0 >= required) {
    // allocation_ already holds the candidate since the trial started, so only the rate changes.
    incumbent_rate_ = rate;
    kind = JointDecisionKind::TrialAccepted;
    entry.before = trial->baseline;
    entry.after = trial->candidate;
  } else {
    // Undoes the move. It stays in tried_, so the same move is not tried again from this
    // allocation.
    allocation_ = trial->baseline;
    incumbent_rate_ = trial->baseline_rate;
    kind = JointDecisionKind::TrialRejected;
    entry.before = trial->candidate;
    entry.after = trial->baseline;
  }
  entry.kind = kind;
  record(std::move(entry), now, elapsed);
  return kind;
}

std::optional<std::vector<std::uint64_t>> JointCapacityOptimizer::start_trial_at(
    std::span<const JointMoveCandidate> candidates, RoundDuration now, std::uint64_t context_a,
    std::uint64_t context_b) {
  // Trials need a baseline to compare against and run one at a time.
  if (trial_ || !incumbent_rate_) fail(JointCapacityError::Invalid);
  const auto ended = [&] {
    record_complete(now, context_a, context_b);
    return std::nullopt;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The order matters: each test makes sure the sum in the next one cannot wrap. Landing exactly
  // on the budget is allowed: with a budget of 300 and trials of 100, 200 already used still
  // permits one more, while 201 ends the search.
  if (spent_bytes_ > max - reserved_bytes_ ||
      spent_bytes_ + reserved_bytes_ > max - policy_.trial_bytes ||
      spent_bytes_ + reserved_bytes_ + policy_.trial_bytes > policy_.byte_budget) {
    return ended();
  }
  const auto time = spent_time_.checked_add(reserved_time_);
  const auto with_trial = time ? time->checked_add(policy_.trial_time) : std::nullopt;
  if (!with_trial || *with_trial > policy_.time_budget) return ended();

  const JointMoveCandidate* chosen = nullptr;
  for (const JointMoveCandidate& candidate : candidates) {
    // The index checks stand first because allocation_ is indexed further down the same condition.
    // A source with no lanes has none to give, and refusing it keeps the decrement below from
    // wrapping.
    if (candidate.from >= source_count_ || candidate.to >= source_count_ ||
        candidate.from == candidate.to || !std::isfinite(candidate.expected_gain) ||
        candidate.expected_gain <= 1.0 || allocation_[candidate.from] == 0 ||
        tried_.contains({allocation_, candidate.from, candidate.to})) {
      continue;
    }
    // The strict comparison keeps the earlier candidate when gains are equal, so the caller's
    // order breaks ties.
    if (chosen == nullptr || candidate.expected_gain > chosen->expected_gain) chosen = &candidate;
  }
  if (chosen == nullptr) return ended();

  // These checks precede the changes to reservations, tried moves and allocation, so an overflow
  // leaves all of them as they were.
  const auto reserved_time = reserved_time_.checked_add(policy_.trial_time);
  if (reserved_bytes_ > max - policy_.trial_bytes || !reserved_time) {
    fail(JointCapacityError::Overflow);
  }
  if (allocation_[chosen->to] == max) fail(JointCapacityError::Overflow);
  reserved_bytes_ += policy_.trial_bytes;
  reserved_time_ = *reserved_time;
  // The key holds the allocation before the move, so this must run before allocation_ is replaced.
  // The same pair may be tried again once the allocation differs.
  tried_.insert({allocation_, chosen->from, chosen->to});
  std::vector<std::uint64_t> candidate = allocation_;
  // One lane changes sides and the total stays the same: moving from source 0 to 1 turns {4, 2}
  // into {3, 3}.
  candidate[chosen->from] -= 1;
  candidate[chosen->to] += 1;
  trial_ = JointTrial{allocation_,  candidate,  *incumbent_rate_,
                      chosen->from, chosen->to, chosen->expected_gain};
  allocation_ = candidate;

  JointDecisionTrace entry;
  entry.kind = JointDecisionKind::TrialStarted;
  entry.before = trial_->baseline;
  entry.after = candidate;
  entry.from = chosen->from;
  entry.to = chosen->to;
  entry.baseline_rate = *incumbent_rate_;
  entry.required_rate = *incumbent_rate_ * (1.0 + policy_.minimum_gain);
  entry.expected_gain = chosen->expected_gain;
  entry.context_a = context_a;
  entry.context_b = context_b;
  record(std::move(entry), now, RoundDuration{});
  return candidate;
}

void JointCapacityOptimizer::record_complete(RoundDuration now, std::uint64_t context_a,
                                             std::uint64_t context_b) {
  // Callers may keep asking after the search has ended; only the first of such calls in a row adds
  // an entry.
  if (!decisions_.empty() && decisions_.back().kind == JointDecisionKind::SearchComplete) return;
  JointDecisionTrace entry;
  entry.kind = JointDecisionKind::SearchComplete;
  entry.before = allocation_;
  entry.after = allocation_;
  entry.baseline_rate = incumbent_rate_;
  entry.measured_rate = incumbent_rate_;
  entry.required_rate = incumbent_rate_;
  entry.context_a = context_a;
  entry.context_b = context_b;
  record(std::move(entry), now, RoundDuration{});
}

}  // namespace vellox_razod_agent::joint_capacity
