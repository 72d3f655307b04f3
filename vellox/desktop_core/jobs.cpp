/*
 * Answers each question by set membership: the constructor checks the queued and active names and
 * merges them with the terminal ones, and each query looks its state up in that union before
 * asking which group holds it. Because the three groups may not overlap, a known state belongs to
 * exactly one. The queries are const and keep nothing between calls, so they can come in any
 * order.
 */
#include "vellox/desktop_core/jobs.hpp"

#include <algorithm>
#include <stdexcept>

namespace vellox::desktop_core::jobs {

// Set up at program start, in no fixed order against globals of other source files, so a policy
// has to be built later than that, for instance as a function-local static.
const StateSet TERMINAL_STATUSES = {"cancelled", "completed", "failed"};

std::string_view cancellation_value(Cancellation decision) noexcept {
  switch (decision) {
    case Cancellation::TERMINAL:
      return "terminal";
    case Cancellation::BLOCKED:
      return "blocked";
    case Cancellation::CANCEL:
      return "cancel";
    case Cancellation::REQUEST:
      break;
  }
  return "request";
}

namespace {

void require_valid(const StateSet& states) {
  if (states.empty() ||
      std::any_of(states.begin(), states.end(), [](const std::string& s) { return s.empty(); })) {
    throw std::invalid_argument("job state policy is invalid");
  }
}

bool shares_member(const StateSet& a, const StateSet& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& s) { return b.contains(s); });
}

}  // namespace

JobStatePolicy::JobStatePolicy(StateSet queued, StateSet active)
    : queued_(std::move(queued)), active_(std::move(active)) {
  // Reads the members, since the parameters have been moved from. Validity comes before overlap:
  // an empty queued set with active {"failed"} is reported as invalid.
  require_valid(queued_);
  require_valid(active_);
  if (shares_member(queued_, active_) || shares_member(queued_, TERMINAL_STATUSES) ||
      shares_member(active_, TERMINAL_STATUSES)) {
    throw std::invalid_argument("job state policy overlaps terminal or active states");
  }
  states_ = queued_;
  states_.insert(active_.begin(), active_.end());
  states_.insert(TERMINAL_STATUSES.begin(), TERMINAL_STATUSES.end());
}

void JobStatePolicy::require_state(std::string_view state) const {
  if (!states_.contains(state)) {
    throw std::invalid_argument("job state is outside the product contract");
  }
}

bool JobStatePolicy::worker_update_allowed(std::string_view current,
                                           std::string_view proposed) const {
  require_state(current);
  if (TERMINAL_STATUSES.contains(current)) return false;
  require_state(proposed);
  return true;
}

Cancellation JobStatePolicy::cancellation(std::string_view state,
                                          CancellationOptions options) const {
  require_state(state);
  if (TERMINAL_STATUSES.contains(state)) return Cancellation::TERMINAL;
  if (!options.allowed) return Cancellation::BLOCKED;
  // Only an allowed cancel of an unfinished job gets here.
  if (queued_.contains(state) && !options.requires_acknowledgement) return Cancellation::CANCEL;
  return Cancellation::REQUEST;
}

bool JobStatePolicy::interrupted(std::string_view state, InterruptedOptions options) const {
  require_state(state);
  if (active_.contains(state)) return true;
  return options.include_queued && queued_.contains(state);
}

std::int64_t monotonic_progress(std::int64_t previous, std::int64_t reported,
                                std::int64_t maximum) {
  // `reported` has no lower bound: (0, -5) gives 0, while (5, 6, 5) throws instead of being
  // clamped.
  if (maximum < 0 || previous < 0 || previous > maximum || reported > maximum) {
    throw std::invalid_argument("job progress is outside the storage contract");
  }
  return std::max(previous, reported);
}

}  // namespace vellox::desktop_core::jobs
