// Adaptive K2K superframe rounds: the transport rounds hand the frames that K2K-capable sources can
// serve to one dispatcher and a pool of 1 to 32 worker threads. The dispatcher asks the marginal
// capacity scheduler which source gets the next lane and the throughput credit scheduler whether
// that source may take a request now, starts each frame's attempt in the state machine, and reacts
// to what the workers report: a request started, bytes became durable, a frame finished or failed.
// Completed assets are committed, partly written ones credited, failed frames put back at the
// front without their failing source, and sources whose failures count against them disabled.
//
// The marginal lane operations below are the round's only way to the two schedulers' lane
// bookkeeping and to the sources' cancellation; they keep no state of their own and run on the
// dispatcher's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vellox-razod-agent/src/program/background/adaptive_types.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/transfer/execution/execution.hpp"
#include "vellox-razod-agent/src/transfer/marginal_scheduler/marginal_scheduler.hpp"
#include "vellox-razod-agent/src/transfer/scheduler/scheduler.hpp"

namespace vellox_razod_agent::background {

// ---- The round's frames ------------------------------------------------------------------------

using execution::PlannedAdaptiveSuperframe;
using scheduler::RoundDuration;

// One dispatched frame: it holds one lane of its source until it finishes.
struct ActiveAdaptiveFrame {
  PlannedAdaptiveSuperframe frame;
  std::size_t source = 0;
  marginal_scheduler::ProgressToken token;
  RoundDuration timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // set once the request started
  bool timed_out = false;
  bool cancel_requested = false;  // given up by the dispatcher to free its lane
  std::uint64_t received = 0;     // bytes reported durable so far

  std::uint64_t bytes() const noexcept { return frame.superframe.total_bytes; }
};

// By request id.
using ActiveAdaptiveFrames = std::map<std::string, ActiveAdaptiveFrame, std::less<>>;
using PendingSuperframes = std::deque<PlannedAdaptiveSuperframe>;

// ---- Marginal lanes ----------------------------------------------------------------------------
// Errors are AgentFailure: InvalidTransfer, CounterOverflow, StateConflict.

// The sources that may take a pending frame now, ascending and without repeats: a source that can
// take one of the frames and whose credit state allows another dispatch (untried or backing off
// past its retry time with nothing in flight; proven with more than one completed transfer or
// nothing in flight; never a failed one).
std::vector<std::size_t> marginal_candidates(const PendingSuperframes& pending,
                                             const scheduler::ThroughputCreditScheduler& credit,
                                             RoundDuration now);

// The outstanding bytes the marginal scheduler weighs: pending plus active (the active ones less
// what they have received).
marginal_scheduler::MarginalContext marginal_context(const PendingSuperframes& pending,
                                                     const ActiveAdaptiveFrames& active,
                                                     RoundDuration now);

// Tells the marginal scheduler how many lanes every source holds now.
void sync_marginal_current_lanes(marginal_scheduler::MarginalCapacityScheduler& marginal,
                                 const ActiveAdaptiveFrames& active, std::size_t source_count,
                                 RoundDuration now);

// Gives up the least advanced frames of every source that holds more lanes than its target: each
// is marked cancel-requested and its request cancelled. Timed-out and already given-up frames are
// left alone.
void cancel_surplus_marginal_lanes(const marginal_scheduler::MarginalCapacityScheduler& marginal,
                                   ActiveAdaptiveFrames& active, RequestMap& requests);

// Whether some pending frame still has a source that has not failed for good (busy and backing
// off sources count).
bool has_usable_marginal_candidate(const PendingSuperframes& pending,
                                   const scheduler::ThroughputCreditScheduler& credit);

// Asks the source of every request in flight to cancel it, in request id order; the entries stay.
void cancel_adaptive_requests(RequestMap& requests);

// ---- The round ---------------------------------------------------------------------------------

// What a round leaves behind: at most one error and one outcome (none: nothing went wrong and the
// queue ran dry, which the transport rounds read as completed).
struct AdaptiveRoundCells {
  std::optional<AgentError> error;
  std::optional<TransportOutcome> outcome;
};

// Everything one round works on; the transport rounds build it and read the cells afterwards.
struct AdaptiveRoundContext {
  const SharedAgent& agent;
  const transport::TransportPlan& plan;
  const std::vector<std::shared_ptr<source::Source>>& sources;
  staging::StagingStore& staging;
  std::string download_id;
  std::size_t workers = 1;  // 1 to 32
  std::uint64_t attempt_limit = 0;
  CancelFlag cancelled;                  // the registry entry's flag
  std::shared_ptr<RequestMap> requests;  // the registry entry's request map
  PendingSuperframes queue;
  scheduler::ThroughputCreditScheduler credit;
  marginal_scheduler::MarginalCapacityScheduler marginal;
};

// Runs the dispatcher on the calling thread and `workers` worker threads (2 MiB stacks) until the
// queue is empty and no frame is in flight; every worker has ended when it returns. Failures land
// in the cells, never as exceptions. The report gets its outcome, counters and timings here; the
// scheduler traces are the caller's to copy.
void execute_adaptive_k2k_round(AdaptiveRoundContext& round, AdaptiveRoundCells& cells,
                                AdaptiveRoundReport& report);

}  // namespace vellox_razod_agent::background
