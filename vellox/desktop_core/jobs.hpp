// The rule book for the states of console jobs: which states exist, whether a worker may still
// write to a job, how a cancel request is treated, which jobs a restart interrupted, and how
// reported progress folds into the stored figure. A pure value: no storage, no input or output.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <string_view>

namespace vellox::desktop_core::jobs {

using StateSet = std::set<std::string, std::less<>>;

// The statuses of a job that has ended.
extern const StateSet TERMINAL_STATUSES;

// How a cancel request is treated.
enum class Cancellation { TERMINAL, BLOCKED, CANCEL, REQUEST };

// "terminal", "blocked", "cancel" or "request".
std::string_view cancellation_value(Cancellation decision) noexcept;

struct CancellationOptions {
  bool allowed = true;
  bool requires_acknowledgement = false;
};

struct InterruptedOptions {
  bool include_queued = false;
};

class JobStatePolicy {
 public:
  // Throws std::invalid_argument "job state policy is invalid" when a set is empty or holds an
  // empty name, and "job state policy overlaps terminal or active states" when the sets share a
  // member with each other or with TERMINAL_STATUSES.
  JobStatePolicy(StateSet queued, StateSet active);

  const StateSet& queued() const noexcept { return queued_; }
  const StateSet& active() const noexcept { return active_; }
  // The union of queued, active and TERMINAL_STATUSES.
  const StateSet& states() const noexcept { return states_; }

  // The check every query applies first: std::invalid_argument "job state is outside the product
  // contract" for a name outside states().
  void require_state(std::string_view state) const;

  // False for a terminal `current` (without looking at `proposed`); otherwise checks `proposed`
  // and answers true.
  bool worker_update_allowed(std::string_view current, std::string_view proposed) const;
  Cancellation cancellation(std::string_view state, CancellationOptions options = {}) const;
  bool interrupted(std::string_view state, InterruptedOptions options = {}) const;

 private:
  StateSet queued_;
  StateSet active_;
  StateSet states_;
};

inline constexpr std::int64_t MAX_STORED_PROGRESS = std::numeric_limits<std::int64_t>::max();

// The larger of `previous` and `reported`: stored progress never goes backwards. Throws
// std::invalid_argument "job progress is outside the storage contract" when `maximum` is negative,
// `previous` lies outside 0..maximum or `reported` exceeds `maximum`.
std::int64_t monotonic_progress(std::int64_t previous, std::int64_t reported,
                                std::int64_t maximum = MAX_STORED_PROGRESS);

}  // namespace vellox::desktop_core::jobs
