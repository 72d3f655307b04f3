// Transport rounds: plan which source serves which missing asset, hand what K2K-capable sources can
// serve to adaptive superframe rounds and the rest to plain per-asset batches, exclude failing
// pairs or sources, and re-plan until nothing is missing, the sources are exhausted or the
// download is cancelled.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include "vellox-razod-agent/src/program/background/adaptive_round.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/background/worker.hpp"
#include "vellox-razod-agent/src/transfer/assignment/assignment.hpp"
#include "vellox-razod-agent/src/transfer/execution/execution.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::background {
namespace {

using assignment::AssignmentError;
using assignment::AssignmentFailure;
using assignment::PlannedAssetAssignment;
using source::SourceError;
using staging::StagingError;
using staging::StagingErrorKind;
using state::DownloadStatus;
using state::SourceClass;

// Handed to the planner on every pass of run(), which plans again after each round until the
// planner returns no assignments.
constexpr std::uint64_t ASSET_LIMIT = 256;
// A public peer serves two connections per client address and sheds a third before its TLS
// handshake; the plain batches keep to that like the adaptive rounds.
constexpr std::size_t PEER_LANES_PER_SOURCE = ADAPTIVE_LANES_PER_SOURCE;
// A relay that stalls or has an I/O error stays eligible, so without this wait the next plan could
// pick the same relay at once.
constexpr std::chrono::milliseconds RELAY_RETRY_DELAY{250};

// Called inside agent_->with, so the check and the reads or writes that follow it share one turn
// on the agent.
bool is_cancelled(state::Agent& machine, std::string_view id) {
  return machine.download(id).status == DownloadStatus::Cancelled;
}

// The two structs name the same figures differently: resume_offset becomes start_offset,
// downloaded_bytes becomes transferred_bytes and reused_bytes becomes prestaged_bytes.
state::StagedAsset to_state(const staging::StagedAsset& staged) {
  state::StagedAsset out;
  out.transport_id = staged.transport_id;
  out.path = staged.path;
  out.sha256 = staged.sha256;
  out.bytes = staged.bytes;
  out.start_offset = staged.resume_offset;
  out.transferred_bytes = staged.downloaded_bytes;
  out.prestaged_bytes = staged.reused_bytes;
  return out;
}

// What one failed asset means for the rounds. `terminal` ends them as Exhausted, `exclude_source`
// is read only when `exclude` is set, and `relay_retry` asks for a pause before the next plan.
struct Classified {
  bool terminal;
  bool exclude_source;  // the source for every asset, else the pair
  bool exclude;
  bool relay_retry;
};
// Exclusion is the default, so that a failed pairing is not simply planned again; only the relay
// retry turns it off.
constexpr Classified classified(bool terminal, bool exclude_source, bool exclude = true,
                                bool relay_retry = false) {
  return {terminal, exclude_source, exclude, relay_retry};
}

// An error that did not come from the source is terminal, since another source would not cure it.
// Most source errors become terminal only at the attempt limit. With a limit of 3, a relay's Io
// error on attempt 2 is retried without exclusion, while on attempt 3 it ends the rounds.
Classified classify(const StagingError& error, SourceClass source_class, bool at_limit) {
  const auto source_error = error.source_error();
  if (!source_error) return classified(true, false);
  const bool relay = source_class == SourceClass::Relay;
  switch (*source_error) {
    case SourceError::Invalid:
    case SourceError::Cancelled:
    case SourceError::Integrity:
      return classified(true, false);
    case SourceError::Closed:
      return classified(at_limit, true);
    case SourceError::Stalled:
    case SourceError::Io:
      if (relay && !at_limit) return classified(false, false, false, true);
      return classified(at_limit, true);
    case SourceError::Missing:
      return classified(at_limit, false);
  }
  // Reached only by a value outside the enumerators, which is treated as terminal.
  return classified(true, false);
}

// Next goes on with the rest of the current plan; Replan drops that rest and lets run() plan
// again.
enum class BatchEnd : std::uint8_t { Next, Replan, Exhausted, Cancelled };

// State for one call of execute_transport_rounds. Apart from the copied id and the direct flag,
// the constructor arguments are held by reference and must outlive the object. Only excluded_
// carries knowledge from one round to the next, and it only grows.
class Rounds {
 public:
  Rounds(const SharedAgent& agent, const transport::TransportPlan& plan,
         const std::vector<std::shared_ptr<source::Source>>& sources,
         staging::StagingStore& staging, const SharedRegistry& registry, std::string_view id,
         bool direct, const TransferSettings& settings)
      : agent_(agent),
        plan_(plan),
        sources_(sources),
        staging_(staging),
        registry_(registry),
        id_(id),
        direct_(direct),
        settings_(settings) {}

  TransportOutcome run() {
    // next_batch relies on at least one worker: with zero it would return empty batches and
    // plain() would never finish its queue.
    if (settings_.workers < 1 || settings_.workers > execution::MAX_EXECUTION_WORKERS) {
      state::fail(AgentError::InvalidTransfer);
    }
    for (;;) {
      if (!staging_.permits_transport_workers(nullptr, settings_.workers)) {
        state::fail(AgentError::InvalidTransition);
      }
      std::vector<repository::AssetProgress> progress;
      // Cancellation and progress are read in the same call, so the plan below starts from rows of
      // a download that was not cancelled at that moment.
      const bool cancelled = agent_->with([&](state::Agent& machine) {
        if (is_cancelled(machine, id_)) return true;
        progress = machine.asset_progresses(id_);
        return false;
      });
      if (cancelled) return TransportOutcome::Cancelled;
      assignment::AssignmentPlan planned;
      try {
        planned = assignment::plan_asset_assignments_excluding_with_probes(
            plan_, progress, sources_, excluded_,
            assignment::PlanningOptions{direct_, true, ASSET_LIMIT});
      } catch (const AssignmentFailure& failure) {
        // The expected end once exclusions leave an asset without a source. Any other planning
        // failure is logged and raised as an error.
        if (failure.error().kind == AssignmentError::Kind::NoAuthorizedSource) {
          return TransportOutcome::Exhausted;
        }
        std::fprintf(stderr, "transport_assignment_failed error=%s\n",
                     assignment::debug_text(failure.error()).c_str());
        state::fail(AgentError::InvalidTransfer);
      }
      if (planned.assignments.empty()) return TransportOutcome::Completed;
      // K2K work goes first and alone. If 3 of 5 assignments have a K2K candidate, this pass runs
      // those 3, and the other 2 are planned afresh on a later pass, reaching plain() once no K2K
      // assignment is left.
      std::vector<PlannedAssetAssignment> k2k = k2k_assignments(planned.assignments);
      const auto outcome =
          k2k.empty() ? plain(planned.assignments, progress) : adaptive(std::move(k2k));
      // An empty outcome means that the round ended without a verdict, so the loop reads progress
      // again and plans from it.
      if (outcome) return *outcome;
    }
  }

 private:
  // The assignments that K2K-capable candidates can serve, each left with those candidates only
  // (and the first of them chosen when its own choice is not among them).
  std::vector<PlannedAssetAssignment> k2k_assignments(
      const std::vector<PlannedAssetAssignment>& assignments) const {
    std::vector<PlannedAssetAssignment> kept;
    // Taken by value because the candidates are cut down here, while the caller may still need the
    // full list for plain().
    for (PlannedAssetAssignment assignment : assignments) {
      // The range test comes first, so an index outside sources_ is dropped and never used to read
      // from it.
      std::erase_if(assignment.candidates, [&](std::size_t index) {
        return index >= sources_.size() || !sources_[index]->supports_k2k_superframes();
      });
      if (assignment.candidates.empty()) continue;
      // Index, id and class must change together. With candidates 0, 2 and 3, source 0 chosen and
      // only 2 and 3 capable, the list becomes 2 and 3 and all three fields then describe source
      // 2.
      if (std::find(assignment.candidates.begin(), assignment.candidates.end(),
                    assignment.source_index) == assignment.candidates.end()) {
        assignment.source_index = assignment.candidates.front();
        assignment.source_id = sources_[assignment.source_index]->source_id();
        assignment.source_class = sources_[assignment.source_index]->source_class();
      }
      kept.push_back(std::move(assignment));
    }
    return kept;
  }

  // One adaptive round over the K2K assignments. Nothing: start a new round.
  std::optional<TransportOutcome> adaptive(std::vector<PlannedAssetAssignment> assignments) {
    PendingSuperframes queue;
    try {
      for (PlannedAdaptiveSuperframe& frame : execution::plan_adaptive_superframes(
               plan_, assignments, sources_, settings_.superframe_bytes)) {
        queue.push_back(std::move(frame));
      }
    } catch (const execution::ExecutionFailure&) {
      state::fail(AgentError::InvalidTransfer);
    }
    auto requests = std::make_shared<RequestMap>();
    OperationGuard guard = register_batch(registry_, id_, requests);
    const marginal_scheduler::MarginalCapacityPolicy& policy = settings_.marginal;
    // Optional, so that a failed precondition and an exception from either constructor both show
    // up as an empty value and share the one exit below.
    std::optional<scheduler::ThroughputCreditScheduler> credit;
    std::optional<marginal_scheduler::MarginalCapacityScheduler> marginal;
    try {
      // The policy may not use more lanes than there are workers: 4 total lanes with 2 workers
      // leaves both schedulers empty and fails the transfer.
      if (!queue.empty() && staging_.permits_transport_workers(nullptr, settings_.workers) &&
          policy.validate() && policy.total_lanes <= settings_.workers) {
        credit = scheduler::ThroughputCreditScheduler::new_for_corpus(
            sources_.size(), settings_.credit, plan_.totals.physical_bytes);
        marginal =
            marginal_scheduler::MarginalCapacityScheduler::new_joint(sources_.size(), policy);
      }
    } catch (const scheduler::SchedulerFailure&) {
    } catch (const marginal_scheduler::MarginalSchedulerFailure&) {
    } catch (const joint_capacity::JointCapacityFailure&) {
    }
    if (!credit || !marginal) {
      guard.release();
      state::fail(AgentError::InvalidTransfer);
    }

    // The round takes over the queue and both schedulers. The marginal scheduler is read again
    // from `round` afterwards, for the report.
    AdaptiveRoundContext round{.agent = agent_,
                               .plan = plan_,
                               .sources = sources_,
                               .staging = staging_,
                               .download_id = id_,
                               .workers = settings_.workers,
                               .attempt_limit = settings_.attempt_limit,
                               .cancelled = guard.flag(),
                               .requests = requests,
                               .queue = std::move(queue),
                               .credit = std::move(*credit),
                               .marginal = std::move(*marginal)};
    AdaptiveRoundCells cells;
    AdaptiveRoundReport report;
    execute_adaptive_k2k_round(round, cells, report);
    // The observer runs before an error is raised below, so a failed round is reported too.
    if (settings_.observer) {
      // The error is tested first, in the same order as the returns below, because it overrides
      // whatever outcome the cells hold.
      report.outcome =
          cells.error                                    ? AdaptiveRoundOutcome::Failed
          : cells.outcome == TransportOutcome::Exhausted ? AdaptiveRoundOutcome::Exhausted
          : cells.outcome == TransportOutcome::Cancelled ? AdaptiveRoundOutcome::Cancelled
                                                         : AdaptiveRoundOutcome::Completed;
      report.marginal_decisions = round.marginal.decisions();
      report.marginal_sources = round.marginal.source_snapshots();
      report.joint_decisions = round.marginal.joint_trace();
      report.joint_budget = round.marginal.joint_budget_snapshot();
      settings_.observer(report);
    }
    guard.release();
    if (cells.error) state::fail(*cells.error);
    if (cells.outcome == TransportOutcome::Cancelled) return TransportOutcome::Cancelled;
    // Bars each K2K candidate only for the assets of this round. Asset 4 with candidates 1 and 2
    // gains two pairs, one per source id. Those sources stay open to other assets, and asset 4 may
    // still go to a source without K2K on the next pass.
    if (cells.outcome == TransportOutcome::Exhausted) {
      for (const PlannedAssetAssignment& assignment : assignments) {
        for (const std::size_t candidate : assignment.candidates) {
          excluded_.emplace(assignment.ordinal, sources_[candidate]->source_id());
        }
      }
    }
    // A completed round also lands here: run() reports Completed only when a new plan comes back
    // empty.
    return std::nullopt;
  }

  // Nothing: start a new round.
  std::optional<TransportOutcome> plain(const std::vector<PlannedAssetAssignment>& assignments,
                                        const std::vector<repository::AssetProgress>& progress) {
    // The whole plan is checked before the first batch starts, so one asset already at its attempt
    // limit ends the rounds with no further transfer. Rows are looked up by position, hence the
    // test that the row carries the same ordinal.
    for (const auto& assignment : assignments) {
      if (assignment.ordinal >= progress.size()) state::fail(AgentError::InvalidAsset);
      const auto& row = progress[assignment.ordinal];
      if (row.ordinal != assignment.ordinal || row.attempts >= settings_.attempt_limit) {
        return TransportOutcome::Exhausted;
      }
    }
    std::deque<PlannedAssetAssignment> remaining(assignments.begin(), assignments.end());
    // Each pass takes at least the first assignment, as no peer has used a lane yet in a new
    // batch, so the queue shrinks until it is empty or a batch ends it early.
    while (!remaining.empty()) {
      switch (run_batch(next_batch(remaining))) {
        case BatchEnd::Next:
          continue;
        case BatchEnd::Replan:
          return std::nullopt;
        case BatchEnd::Exhausted:
          return TransportOutcome::Exhausted;
        case BatchEnd::Cancelled:
          return TransportOutcome::Cancelled;
      }
    }
    return std::nullopt;
  }

  // The next assignments in planned order, as many as there are workers, but at most
  // PEER_LANES_PER_SOURCE on one peer: a public peer serves four connections, and a fifth would be
  // turned away before its handshake. The assignments passed over wait for the next batch.
  std::vector<PlannedAssetAssignment> next_batch(std::deque<PlannedAssetAssignment>& remaining) {
    std::vector<PlannedAssetAssignment> batch;
    std::map<std::size_t, std::size_t> per_peer;
    for (auto at = remaining.begin(); at != remaining.end() && batch.size() < settings_.workers;) {
      // Only the Peer class is capped; other sources are bounded by the worker count alone. With 4
      // workers, a cap of 2 and the queue A A A B, where A and B are peers, the batch is A A B and
      // the third A stays queued.
      if (at->source_class == SourceClass::Peer &&
          per_peer[at->source_index] >= PEER_LANES_PER_SOURCE) {
        ++at;
        continue;
      }
      if (at->source_class == SourceClass::Peer) ++per_peer[at->source_index];
      batch.push_back(std::move(*at));
      // Erasing invalidates deque iterators, so the loop continues from the returned one, which
      // already points at the next assignment.
      at = remaining.erase(at);
    }
    return batch;
  }

  // Runs one batch in a fixed order: begin the attempts, register the requests, transfer, record
  // partial progress, then turn the failures into exclusions and a verdict.
  BatchEnd run_batch(std::span<const PlannedAssetAssignment> batch) {
    const bool cancelled = agent_->with([&](state::Agent& machine) {
      if (is_cancelled(machine, id_)) return true;
      for (const auto& assignment : batch) {
        machine.begin_asset_attempt(id_, assignment.ordinal, assignment.source_id);
      }
      return false;
    });
    if (cancelled) return BatchEnd::Cancelled;

    auto requests = std::make_shared<RequestMap>();
    requests->with([&](auto& map) {
      for (const auto& assignment : batch) {
        if (assignment.source_index >= sources_.size()) state::fail(AgentError::InvalidAsset);
        map.emplace(execution::request_label(id_, assignment.ordinal, assignment.source_index),
                    sources_[assignment.source_index]);
      }
    });
    OperationGuard guard = register_batch(registry_, id_, requests);
    // Checked again because a cancellation that arrived after the first check but before the
    // registration would have found no batch to signal.
    const bool cancelled_now =
        agent_->with([&](state::Agent& machine) { return is_cancelled(machine, id_); });
    if (cancelled_now) {
      guard.release();
      signal_operation(guard.operation(), false);
      return BatchEnd::Cancelled;
    }

    // Commits each asset as it finishes, so a later failure in the batch does not undo it. The
    // cancellation check keeps a finished asset from being committed to a cancelled download.
    const auto observer = [&](const execution::ExecutedAsset& executed) {
      try {
        agent_->with([&](state::Agent& machine) {
          if (is_cancelled(machine, id_)) state::fail(AgentError::InvalidTransition);
          machine.commit_staged_asset(id_, executed.asset_index, executed.source_id,
                                      executed.source_class, to_state(executed.staged));
        });
      } catch (const AgentFailure& failure) {
        // Converted to the failure type that the handler around the execution call catches.
        throw execution::ExecutionFailure(execution::ExecutionError::from_agent(failure.error()));
      }
    };
    std::optional<execution::ExecutionBatch> result;
    try {
      result = execution::execute_asset_assignments_observed(
          plan_, batch, sources_, staging_, id_, direct_, settings_.workers, nullptr, observer);
    } catch (const execution::ExecutionFailure&) {
    }
    guard.release();

    struct Attempted {
      execution::AssetExecutionFailure failure;
      repository::AssetProgress row;
    };
    std::vector<Attempted> failures;
    // Cancellation is tested before the missing result. A cancelled download makes the observer
    // fail, which can leave no result, and that must end as Cancelled and not as InvalidTransfer.
    const bool cancelled_after = agent_->with([&](state::Agent& machine) {
      if (is_cancelled(machine, id_)) return true;
      if (!result) state::fail(AgentError::InvalidTransfer);
      for (const auto& failure : result->failures) {
        // The row is a copy taken before the range below is recorded. The reference to it is good
        // only until the next push_back, which may move the elements.
        failures.push_back({failure, machine.asset_progress(id_, failure.asset_index)});
        const auto& row = failures.back().row;
        const StagingError& error = failure.error;
        const bool interrupted = error.kind() == StagingErrorKind::Interrupted;
        std::fprintf(stderr,
                     "raw_transport_asset_failed source=%s ordinal=%llu attempt=%llu error=%s "
                     "durable_bytes=%llu\n",
                     std::string(state::debug_name(failure.source_class)).c_str(),
                     static_cast<unsigned long long>(failure.asset_index),
                     static_cast<unsigned long long>(row.attempts),
                     std::string(error.code()).c_str(),
                     static_cast<unsigned long long>(interrupted ? error.durable_bytes()
                                                                 : row.completed_bytes));
        if (interrupted) {
          // Bytes that survived an interruption are credited so that progress matches staging.
          // With 4096 recorded and 10240 durable, the range starts at 4096 and is 6144 long. Fewer
          // durable bytes than recorded is an error, and the unsigned subtraction would wrap.
          const std::uint64_t durable = error.durable_bytes();
          if (durable < row.completed_bytes) state::fail(AgentError::InvalidTransfer);
          if (durable > row.completed_bytes) {
            machine.record_asset_transfer_range(id_, failure.asset_index, failure.source_class,
                                                row.completed_bytes, durable - row.completed_bytes);
          }
        }
      }
      return false;
    });
    if (cancelled_after) return BatchEnd::Cancelled;
    if (failures.empty()) return BatchEnd::Next;

    bool terminal = false;
    bool relay_retry = false;
    // All failures are examined before any verdict, so one replan takes account of every exclusion
    // the batch produced.
    for (const auto& [failure, row] : failures) {
      const Classified c =
          classify(failure.error, failure.source_class, row.attempts >= settings_.attempt_limit);
      terminal = terminal || c.terminal;
      relay_retry = relay_retry || c.relay_retry;
      if (!c.exclude) continue;
      if (c.exclude_source) {
        // Exclusions are pairs of asset ordinal and source id, so barring a source entirely takes
        // one pair for each asset in the plan.
        for (const auto& asset : plan_.assets) excluded_.emplace(asset.ordinal, failure.source_id);
      } else {
        excluded_.emplace(failure.asset_index, failure.source_id);
      }
    }
    // A terminal failure outranks a relay retry in the same batch, so no time is spent waiting.
    if (terminal) return BatchEnd::Exhausted;
    if (relay_retry && wait_for_transfer_retry(agent_, id_, RELAY_RETRY_DELAY,
                                               [] { return true; }) == RetryWait::Cancelled) {
      return BatchEnd::Cancelled;
    }
    // Even a single failure drops the assignments still queued, since they were planned without
    // the new exclusions.
    return BatchEnd::Replan;
  }

  const SharedAgent& agent_;
  const transport::TransportPlan& plan_;
  const std::vector<std::shared_ptr<source::Source>>& sources_;
  staging::StagingStore& staging_;
  const SharedRegistry& registry_;
  std::string id_;
  bool direct_;
  const TransferSettings& settings_;
  // Passed to the planner on every pass; entries are added by adaptive() and run_batch() and never
  // removed.
  assignment::Exclusions excluded_;
};

}  // namespace

// Builds a fresh Rounds for each call, so exclusions are forgotten between calls and a source
// barred earlier can be tried again. Verdicts are returned, while broken preconditions and
// internal failures leave through state::fail.
TransportOutcome execute_transport_rounds(
    const SharedAgent& agent, const transport::TransportPlan& plan,
    const std::vector<std::shared_ptr<source::Source>>& sources, staging::StagingStore& staging,
    const SharedRegistry& registry, std::string_view download_id, bool direct,
    const TransferSettings& settings) {
  return Rounds(agent, plan, sources, staging, registry, download_id, direct, settings).run();
}

}  // namespace vellox_razod_agent::background
