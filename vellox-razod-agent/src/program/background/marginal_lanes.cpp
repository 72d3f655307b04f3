// The adaptive round's lane bookkeeping between its frames, the two schedulers and the sources.
#include <algorithm>
#include <limits>
#include <utility>

#include "vellox-razod-agent/src/program/background/adaptive_round.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::background {
namespace {

using marginal_scheduler::MarginalSchedulerFailure;
using scheduler::CreditStatus;

// Compares against the room left above a, because the sum itself would wrap. With a one below the
// maximum the room is 1, so b = 2 fails with CounterOverflow and b = 1 passes.
std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) state::fail(AgentError::CounterOverflow);
  return a + b;
}

// Whether the source's credit state lets it take another frame now.
bool dispatchable(const scheduler::SourceCreditState& s, RoundDuration now) {
  switch (s.status) {
    case CreditStatus::Unproven:
      return s.in_flight == 0;
    case CreditStatus::Proven:
      // One completed frame is not enough for overlap: with completed = 1 and one frame in flight
      // the answer is no, with completed = 2 it is yes. Beyond that, lane limits are left to the
      // marginal scheduler.
      return s.completed > 1 || s.in_flight == 0;
    case CreditStatus::CoolingDown:
      // The retry time itself counts as reached, but a frame still in flight holds the source back
      // even after it.
      return s.in_flight == 0 && now >= s.retry_not_before;
    case CreditStatus::Disabled:
      return false;
  }
  return false;
}

}  // namespace

marginal_scheduler::MarginalCapacityPolicy default_marginal_policy() noexcept {
  marginal_scheduler::MarginalCapacityPolicy policy;
  policy.total_lanes = ADAPTIVE_TOTAL_LANES;
  policy.max_lanes_per_source = ADAPTIVE_LANES_PER_SOURCE;
  return policy;
}

// Lists the sources that could take some pending frame now, ascending and without repeats. Frames
// eligible for {2, 0} and {2}, with both sources ready, give {0, 2}.
std::vector<std::size_t> marginal_candidates(const PendingSuperframes& pending,
                                             const scheduler::ThroughputCreditScheduler& credit,
                                             RoundDuration now) {
  std::vector<std::size_t> kept;
  for (const PlannedAdaptiveSuperframe& frame : pending) {
    for (const std::size_t source : frame.eligible_sources) {
      if (!frame.can_dispatch_to(source)) continue;
      const scheduler::SourceCreditState* s = credit.state(source);
      // A null state means that the credit scheduler has no entry for this index, and the source
      // is passed over.
      if (s != nullptr && dispatchable(*s, now)) kept.push_back(source);
    }
  }
  // Sorting has to come first, as unique drops only neighbouring repeats.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Counts what is still to arrive, not what was asked for. Pending frames of 100 and 50 bytes and
// an active one of 80 with 30 received give 50 in flight and 200 remaining.
marginal_scheduler::MarginalContext marginal_context(const PendingSuperframes& pending,
                                                     const ActiveAdaptiveFrames& active,
                                                     RoundDuration now) {
  std::uint64_t pending_bytes = 0;
  for (const PlannedAdaptiveSuperframe& frame : pending) {
    pending_bytes = checked_sum(pending_bytes, frame.superframe.total_bytes);
  }
  std::uint64_t active_bytes = 0;
  for (const auto& [id, frame] : active) {
    // Guards the unsigned subtraction below, which would wrap if a frame had received more than
    // its size.
    if (frame.received > frame.bytes()) state::fail(AgentError::InvalidTransfer);
    active_bytes = checked_sum(active_bytes, frame.bytes() - frame.received);
  }
  return {.rate_ceiling = std::nullopt,
          .now = now,
          .remaining_bytes = checked_sum(pending_bytes, active_bytes),
          .in_flight_bytes = active_bytes};
}

// Tells the scheduler how many lanes each source really holds. Each active frame is one lane,
// including those timed out or asked to cancel, since they stay in the map until they are removed.
void sync_marginal_current_lanes(marginal_scheduler::MarginalCapacityScheduler& marginal,
                                 const ActiveAdaptiveFrames& active, std::size_t source_count,
                                 RoundDuration now) {
  std::vector<std::uint64_t> lanes(source_count, 0);
  for (const auto& [id, frame] : active) {
    // Must precede the write, because the index comes from the frame and the vector has just
    // source_count entries.
    if (frame.source >= source_count) state::fail(AgentError::InvalidTransfer);
    lanes[frame.source] = checked_sum(lanes[frame.source], 1);
  }
  if (source_count != marginal.source_count()) state::fail(AgentError::InvalidTransfer);
  try {
    // Advances the joint and every source's clock, then checks both lane limits.
    marginal.sync_active_lanes(lanes, now);
  } catch (const MarginalSchedulerFailure&) {
    state::fail(AgentError::InvalidTransfer);
  } catch (const joint_capacity::JointCapacityFailure&) {
    state::fail(AgentError::InvalidTransfer);
  }
}

// Cuts each source back to its target and gives up the frames with the least received. With a
// target of 1 and frames at 10, 40 and 5 bytes, those at 5 and 10 are cancelled and the one at 40
// goes on.
void cancel_surplus_marginal_lanes(const marginal_scheduler::MarginalCapacityScheduler& marginal,
                                   ActiveAdaptiveFrames& active, RequestMap& requests) {
  if (active.empty()) return;
  std::size_t highest = 0;
  for (const auto& [id, frame] : active) highest = std::max(highest, frame.source);
  for (std::size_t s = 0; s <= highest; ++s) {
    if (s >= marginal.source_count()) state::fail(AgentError::InvalidTransfer);
    std::vector<std::pair<std::string, std::uint64_t>> eligible;
    for (const auto& [id, frame] : active) {
      // Frames already on their way out are not counted, so a repeated call with the same target
      // does not cancel further ones.
      if (frame.source == s && !frame.timed_out && !frame.cancel_requested) {
        eligible.emplace_back(id, frame.received);
      }
    }
    const std::uint64_t target = marginal.source(s).target_lanes;
    if (eligible.size() <= target) continue;
    // Stable, so frames with equal progress keep the order in which the active map yields them.
    std::stable_sort(eligible.begin(), eligible.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // The check above ensures more entries than the target, so the subtraction cannot wrap; what
    // remains at the front is the surplus.
    eligible.resize(eligible.size() - static_cast<std::size_t>(target));
    try {
      requests.with([&](auto& map) {
        for (const auto& [id, received] : eligible) {
          const auto frame = active.find(id);
          if (frame == active.end()) state::fail(AgentError::InvalidTransfer);
          // Marked before the request is looked up, so a frame with no entry in the request map
          // still counts as cancelled.
          frame->second.cancel_requested = true;
          if (const auto request = map.find(id); request != map.end()) {
            try {
              request->second->cancel(id);
            } catch (const source::SourceFailure&) {
              // The request has ended already; the frame's own result tells the rest.
            }
          }
        }
      });
    } catch (const AgentFailure& failure) {
      // A map left broken by an earlier holder is StateCorrupt to its users; here a conflict.
      if (failure.error() == AgentError::StateCorrupt) state::fail(AgentError::StateConflict);
      throw;
    }
  }
}

// Asks a weaker question than marginal_candidates: a source that is busy or cooling down counts
// too, because it may take a frame later. False means that no pending frame has a source worth
// waiting for; an empty pending list also gives false.
bool has_usable_marginal_candidate(const PendingSuperframes& pending,
                                   const scheduler::ThroughputCreditScheduler& credit) {
  for (const PlannedAdaptiveSuperframe& frame : pending) {
    for (const std::size_t source : frame.eligible_sources) {
      if (!frame.can_dispatch_to(source)) continue;
      const scheduler::SourceCreditState* s = credit.state(source);
      if (s != nullptr && s->status != CreditStatus::Disabled) return true;
    }
  }
  return false;
}

// Cancels whatever is in the map as far as it can. A source that refuses does not stop the loop,
// and the frames' cancel_requested flags are left as they are, since this call sees only the
// requests.
void cancel_adaptive_requests(RequestMap& requests) {
  try {
    requests.with([](auto& map) {
      for (const auto& [id, source] : map) {
        try {
          source->cancel(id);
        } catch (const source::SourceFailure&) {
        }
      }
    });
  } catch (const AgentFailure&) {
    // A broken map: nothing can be cancelled through it.
  }
}

}  // namespace vellox_razod_agent::background
