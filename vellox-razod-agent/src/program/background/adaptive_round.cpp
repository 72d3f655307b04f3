// One adaptive K2K round: the dispatcher on the caller's thread, the frames' transfers on a pool of
// small worker threads, and two channels between them.
#include "vellox-razod-agent/src/program/background/adaptive_round.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "base/sized_thread.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

// Records name only the members that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::background {
namespace {

using Clock = std::chrono::steady_clock;
using marginal_scheduler::ProgressToken;
using source::SourceError;
using staging::StagingError;

constexpr auto EVENT_WAIT = std::chrono::milliseconds(25);
constexpr std::size_t WORKER_STACK_BYTES = 2097152;
constexpr std::uint64_t SIZING_FRAME_BYTES = 1048576;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > U64_MAX - a ? U64_MAX : a + b;
}
std::uint64_t nanos_between(Clock::time_point from, Clock::time_point to) {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return n <= 0 ? 0 : static_cast<std::uint64_t>(n);
}
Clock::duration as_clock(RoundDuration d) {
  const std::optional<std::uint64_t> nanos = d.checked_nanos();
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::min(nanos.value_or(largest), largest))));
}

// A queue between threads; receiving ends once it is closed and empty.
template <class T>
class Channel {
 public:
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return take();
  }
  std::optional<T> receive_for(Clock::duration wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
    return take();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::optional<T> take() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

struct FrameTask {
  std::string request_id;
  std::size_t source = 0;
  ProgressToken token;
  k2k::K2kSuperframe superframe;
};

struct FrameResult {
  std::optional<staging::DurableSuperframeReceipt> receipt;  // success
  std::optional<StagingError> error;                         // failure
  std::optional<staging::DurableSuperframeReceipt> completed;
  std::optional<staging::InterruptedAsset> interrupted;
};

struct WorkerEvent {
  enum class Kind : std::uint8_t { Started, DurableProgress, Finished };
  Kind kind = Kind::Finished;
  std::string request_id;
  ProgressToken token;
  Clock::time_point at;
  std::uint64_t bytes = 0;
  std::unique_ptr<FrameResult> result;
};

// Staged assets as the state machine takes them.
state::DurableSuperframeReceipt to_state(std::string_view download_id,
                                         const staging::DurableSuperframeReceipt& receipt) {
  state::DurableSuperframeReceipt out{.download_id = std::string(download_id),
                                      .revision_id = receipt.revision_id,
                                      .entries = {},
                                      .marker = receipt.sync_policy};
  for (const auto& [ordinal, staged] : receipt.assets) {
    out.entries.emplace_back(ordinal,
                             state::StagedAsset{.transport_id = staged.transport_id,
                                                .path = staged.path,
                                                .sha256 = staged.sha256,
                                                .bytes = staged.bytes,
                                                .start_offset = staged.resume_offset,
                                                .transferred_bytes = staged.downloaded_bytes,
                                                .prestaged_bytes = staged.reused_bytes});
  }
  return out;
}

std::uint64_t downloaded(const staging::DurableSuperframeReceipt& receipt) {
  std::uint64_t sum = 0;
  for (const auto& [ordinal, staged] : receipt.assets) {
    sum = saturating_add(sum, staged.downloaded_bytes);
  }
  return sum;
}

class Round {
 public:
  Round(AdaptiveRoundContext& round, AdaptiveRoundCells& cells, AdaptiveRoundReport& report)
      : r_(round), cells_(cells), report_(report), started_(Clock::now()) {}

  void run() {
    start_workers();
    while (!(r_.queue.empty() && active_.empty())) {
      if (live_workers() == 0) {
        // No worker is left to finish what is in flight (or to take what is queued).
        fail_round(AgentError::InvalidTransfer);
        break;
      }
      notice_cancel();
      guarded([&] { dispatch(); });
      if (!r_.queue.empty() && active_.empty() && !cells_.outcome &&
          !has_usable_marginal_candidate(r_.queue, r_.credit)) {
        cells_.outcome = TransportOutcome::Exhausted;
        r_.queue.clear();
        continue;
      }
      guarded([&] { cancel_surplus_marginal_lanes(r_.marginal, active_, *r_.requests); });
      wait_for_event();
      expire_deadlines();
    }
    tasks_.close();
    for (base::SizedThread& worker : workers_) worker.join();
    report_.elapsed_nanos = nanos_between(started_, Clock::now());
  }

 private:
  // A cancelled download ends the round cancelled, whatever its frames answer afterwards.
  void notice_cancel() {
    if (!r_.cancelled->load(std::memory_order_acquire) ||
        cells_.outcome == TransportOutcome::Cancelled) {
      return;
    }
    cells_.outcome = TransportOutcome::Cancelled;
    r_.queue.clear();
    cancel_adaptive_requests(*r_.requests);
  }

  // ---- Workers ----

  void start_workers() {
    for (std::size_t i = 0; i < r_.workers; ++i) {
      try {
        live_.fetch_add(1);
        workers_.push_back(
            base::SizedThread::start(WORKER_STACK_BYTES, "vellox-k2k-lane", [this] { work(); }));
      } catch (...) {
        live_.fetch_sub(1);
        r_.cancelled->store(true, std::memory_order_release);
        if (!cells_.error) cells_.error = AgentError::CapacityExceeded;
        cells_.outcome = TransportOutcome::Cancelled;
        r_.queue.clear();
        return;
      }
    }
  }

  std::size_t live_workers() const { return live_.load(); }

  void work() {
    struct Leave {
      Round* self;
      ~Leave() {
        self->live_.fetch_sub(1);
        // Wakes the dispatcher, which then sees the count; a start no frame carries is ignored.
        self->events_.send(WorkerEvent{.kind = WorkerEvent::Kind::Started});
      }
    } leave{this};
    while (std::optional<FrameTask> task = tasks_.receive()) {
      if (task->source >= r_.sources.size()) return;
      auto result = std::make_unique<FrameResult>();
      if (r_.cancelled->load(std::memory_order_acquire)) {
        result->error = StagingError::source(SourceError::Cancelled);
      } else {
        stage(*task, *result);
      }
      events_.send(WorkerEvent{.kind = WorkerEvent::Kind::Finished,
                               .request_id = task->request_id,
                               .token = task->token,
                               .at = Clock::now(),
                               .bytes = 0,
                               .result = std::move(result)});
    }
  }

  void stage(const FrameTask& task, FrameResult& result) {
    const source::RequestObserver started = [&] {
      events_.send(WorkerEvent{.kind = WorkerEvent::Kind::Started,
                               .request_id = task.request_id,
                               .token = task.token,
                               .at = Clock::now()});
    };
    const staging::ProgressCallback progress = [&](const staging::DurableProgressEvent& event) {
      events_.send(WorkerEvent{.kind = WorkerEvent::Kind::DurableProgress,
                               .request_id = task.request_id,
                               .token = task.token,
                               .at = Clock::now(),
                               .bytes = event.bytes});
    };
    try {
      result.receipt = r_.staging.stage_superframe_durable_observed_detailed_with_progress(
          r_.download_id, r_.plan, task.superframe, *r_.sources[task.source], task.request_id,
          &started, 0, task.superframe.total_bytes, progress);
    } catch (staging::DurableSuperframeFailure& failure) {
      result.error = failure.error();
      result.completed = failure.take_completed();
      result.interrupted = failure.interrupted();
    } catch (...) {
      result.error = StagingError(staging::StagingErrorKind::Io);
    }
  }

  // ---- The dispatcher's bookkeeping ----

  RoundDuration now() const {
    return RoundDuration::from_nanos(nanos_between(started_, Clock::now()));
  }

  template <class F>
  void guarded(F&& step) {
    try {
      step();
    } catch (const AgentFailure& failure) {
      fail_round(failure.error());
    } catch (...) {
      fail_round(AgentError::InvalidTransfer);
    }
  }

  // Scheduler failures are the round's bookkeeping gone wrong.
  template <class F>
  decltype(auto) scheduling(F&& call) {
    const Clock::time_point from = Clock::now();
    struct Count {
      std::uint64_t& total;
      Clock::time_point from;
      ~Count() { total = saturating_add(total, nanos_between(from, Clock::now())); }
    } count{report_.scheduling_nanos, from};
    try {
      return call();
    } catch (const scheduler::SchedulerFailure&) {
      state::fail(AgentError::InvalidTransfer);
    } catch (const marginal_scheduler::MarginalSchedulerFailure&) {
      state::fail(AgentError::InvalidTransfer);
    } catch (const joint_capacity::JointCapacityFailure&) {
      state::fail(AgentError::InvalidTransfer);
    }
  }

  template <class F>
  decltype(auto) with_agent(F&& call) {
    const Clock::time_point from = Clock::now();
    struct Count {
      std::uint64_t& total;
      Clock::time_point from;
      ~Count() { total = saturating_add(total, nanos_between(from, Clock::now())); }
    } count{report_.state_nanos, from};
    return r_.agent->with(std::forward<F>(call));
  }

  // The first error stays; the round drains what is in flight and ends exhausted.
  void fail_round(AgentError error) {
    if (!cells_.error) cells_.error = error;
    if (!cells_.outcome) cells_.outcome = TransportOutcome::Exhausted;
    r_.queue.clear();
    cancel_adaptive_requests(*r_.requests);
  }

  void end_exhausted() {
    if (!cells_.outcome) cells_.outcome = TransportOutcome::Exhausted;
    r_.queue.clear();
    cancel_adaptive_requests(*r_.requests);
  }

  void sync_lanes() {
    scheduling(
        [&] { sync_marginal_current_lanes(r_.marginal, active_, r_.sources.size(), now()); });
  }

  // ---- Dispatch ----

  std::optional<std::size_t> pick_frame(std::size_t source) const {
    const scheduler::SourceCreditState* credit = r_.credit.state(source);
    const bool sizing = credit != nullptr && credit->status == scheduler::CreditStatus::Unproven;
    std::optional<std::size_t> best;
    const auto better = [&](const PlannedAdaptiveSuperframe& a,
                            const PlannedAdaptiveSuperframe& b) {
      const std::uint64_t x = a.superframe.total_bytes;
      const std::uint64_t y = b.superframe.total_bytes;
      if (!sizing) return a.superframe.sequence < b.superframe.sequence;
      const bool big_x = x >= SIZING_FRAME_BYTES;
      const bool big_y = y >= SIZING_FRAME_BYTES;
      if (big_x != big_y) return big_x;
      return big_x ? x < y : x > y;
    };
    for (std::size_t i = 0; i < r_.queue.size(); ++i) {
      if (!r_.queue[i].can_dispatch_to(source)) continue;
      if (!best || better(r_.queue[i], r_.queue[*best])) best = i;
    }
    return best;
  }

  void dispatch() {
    while (!cells_.outcome && active_.size() < r_.workers && !r_.queue.empty()) {
      const RoundDuration at = now();
      const std::vector<std::size_t> candidates = marginal_candidates(r_.queue, r_.credit, at);
      if (candidates.empty()) return;
      const marginal_scheduler::MarginalContext context = marginal_context(r_.queue, active_, at);
      const std::optional<std::size_t> chosen =
          scheduling([&] { return r_.marginal.next_assignment(candidates, context); });
      if (!chosen) return;
      if (*chosen >= r_.sources.size()) state::fail(AgentError::InvalidTransfer);
      const std::optional<std::size_t> index = pick_frame(*chosen);
      if (!index) state::fail(AgentError::InvalidTransfer);
      const std::uint64_t bytes = r_.queue[*index].superframe.total_bytes;
      const std::size_t one[] = {*chosen};
      const std::optional<std::size_t> confirmed =
          scheduling([&] { return r_.credit.select_source_at(one, bytes, at); });
      if (confirmed != chosen) state::fail(AgentError::InvalidTransfer);

      PlannedAdaptiveSuperframe frame = std::move(r_.queue[*index]);
      r_.queue.erase(r_.queue.begin() + static_cast<std::ptrdiff_t>(*index));
      const std::shared_ptr<source::Source>& source = r_.sources[*chosen];
      const std::string source_id = source->source_id();
      std::vector<std::uint64_t> ordinals;
      for (const k2k::K2kRange& range : frame.superframe.ranges) ordinals.push_back(range.ordinal);
      const bool spent = with_agent([&](state::Agent& machine) {
        const std::vector<repository::AssetProgress> rows =
            machine.asset_progresses(r_.download_id);
        for (const std::uint64_t ordinal : ordinals) {
          if (ordinal >= rows.size() || rows[ordinal].ordinal != ordinal ||
              rows[ordinal].attempts >= r_.attempt_limit) {
            return true;
          }
        }
        machine.begin_superframe_attempt(r_.download_id, ordinals, source_id);
        return false;
      });
      if (spent) {
        end_exhausted();
        return;
      }

      if (dispatch_counter_ == U64_MAX) state::fail(AgentError::CounterOverflow);
      ++dispatch_counter_;
      std::string request_id = r_.download_id +
                               ":k2k:" + std::to_string(frame.superframe.sequence) + ":" +
                               std::to_string(*chosen) + ":" + std::to_string(dispatch_counter_);
      const RoundDuration timeout =
          scheduling([&] { return r_.credit.timeout_for(*chosen, bytes); });
      scheduling([&] { r_.credit.dispatched_at(*chosen, bytes, now()); });
      try {
        r_.requests->with([&](auto& map) { map.insert_or_assign(request_id, source); });
      } catch (const AgentFailure&) {
        state::fail(AgentError::StateConflict);
      }
      FrameTask task{
          .request_id = request_id, .source = *chosen, .token = {}, .superframe = frame.superframe};
      ActiveAdaptiveFrame& active =
          active_
              .insert_or_assign(request_id, ActiveAdaptiveFrame{.frame = std::move(frame),
                                                                .source = *chosen,
                                                                .token = {},
                                                                .timeout = timeout})
              .first->second;
      try {
        sync_lanes();
        active.token = scheduling([&] {
                         return r_.marginal.progress_token(*chosen, now());
                       }).value_or(ProgressToken{});
        task.token = active.token;
        if (!tasks_.send(std::move(task))) state::fail(AgentError::InvalidTransfer);
      } catch (...) {
        // No worker holds the frame: it must not wait for an end that never comes.
        active_.erase(request_id);
        try {
          r_.requests->with([&](auto& map) { map.erase(request_id); });
        } catch (...) {
        }
        throw;
      }
      ++report_.frames_dispatched;
    }
  }

  // ---- Events ----

  void wait_for_event() {
    const Clock::time_point from = Clock::now();
    std::optional<WorkerEvent> event = events_.receive_for(EVENT_WAIT);
    report_.waiting_nanos =
        saturating_add(report_.waiting_nanos, nanos_between(from, Clock::now()));
    while (event) {
      guarded([&] { handle(*event); });
      event = events_.receive_for(Clock::duration::zero());
    }
  }

  void expire_deadlines() {
    const Clock::time_point at = Clock::now();
    for (auto& [id, frame] : active_) {
      if (!frame.deadline || frame.timed_out || at < *frame.deadline) continue;
      frame.timed_out = true;
      try {
        r_.sources[frame.source]->cancel(id);
      } catch (...) {
      }
    }
  }

  void handle(WorkerEvent& event) {
    switch (event.kind) {
      case WorkerEvent::Kind::Started: {
        const auto found = active_.find(event.request_id);
        if (found == active_.end() || !(found->second.token == event.token)) return;
        ActiveAdaptiveFrame& frame = found->second;
        if (!frame.deadline) frame.deadline = event.at + as_clock(frame.timeout);
        return;
      }
      case WorkerEvent::Kind::DurableProgress: {
        const auto found = active_.find(event.request_id);
        if (found == active_.end() || !(found->second.token == event.token)) {
          state::fail(AgentError::InvalidTransfer);
        }
        if (event.bytes == 0) return;
        ActiveAdaptiveFrame& frame = found->second;
        scheduling([&] {
          const RoundDuration at = now();
          r_.credit.durable_progress_at(frame.source, event.bytes, at);
          r_.marginal.durable_progress_with_token(frame.source, event.bytes, at, frame.token);
        });
        if (event.bytes > U64_MAX - frame.received) state::fail(AgentError::CounterOverflow);
        frame.received += event.bytes;
        return;
      }
      case WorkerEvent::Kind::Finished:
        finished(event);
        return;
    }
  }

  void finished(WorkerEvent& event) {
    const auto found = active_.find(event.request_id);
    if (found == active_.end() || !(found->second.token == event.token) || !event.result) {
      state::fail(AgentError::InvalidTransfer);
    }
    ActiveAdaptiveFrame frame = std::move(found->second);
    active_.erase(found);
    try {
      r_.requests->with([&](auto& map) { map.erase(event.request_id); });
    } catch (const AgentFailure&) {
      state::fail(AgentError::StateConflict);
    }
    scheduling([&] { r_.marginal.finish_progress_token(frame.source, frame.token, now()); });
    notice_cancel();  // a frame cancelled with its download is no failure of its source
    if (cells_.outcome == TransportOutcome::Cancelled) return;
    FrameResult& result = *event.result;
    if (result.receipt) {
      succeeded(frame, *result.receipt);
    } else {
      failed(frame, result);
    }
  }

  void commit(const ActiveAdaptiveFrame& frame, const staging::DurableSuperframeReceipt& receipt) {
    const std::shared_ptr<source::Source>& source = r_.sources[frame.source];
    try {
      with_agent([&](state::Agent& machine) {
        machine.commit_durable_superframe(r_.download_id, source->source_id(),
                                          source->source_class(),
                                          to_state(r_.download_id, receipt));
      });
    } catch (const AgentFailure& failure) {
      fail_round(failure.error());
    }
  }

  void succeeded(const ActiveAdaptiveFrame& frame,
                 const staging::DurableSuperframeReceipt& receipt) {
    commit(frame, receipt);
    const std::uint64_t total = downloaded(receipt);
    if (total < frame.received) state::fail(AgentError::InvalidTransfer);
    const std::uint64_t rest = total - frame.received;
    scheduling([&] {
      const RoundDuration at = now();
      if (rest != 0) r_.marginal.durable_progress_with_token(frame.source, rest, at, frame.token);
      r_.credit.completed_at(frame.source, frame.bytes(), rest, at);
    });
    sync_lanes();
  }

  void failed(const ActiveAdaptiveFrame& frame, FrameResult& result) {
    ++report_.frames_failed;
    const std::shared_ptr<source::Source>& source = r_.sources[frame.source];
    const StagingError& error = *result.error;
    if (result.completed) commit(frame, *result.completed);
    if (result.interrupted) {
      const staging::InterruptedAsset& grown = *result.interrupted;
      with_agent([&](state::Agent& machine) {
        const repository::AssetProgress row = machine.asset_progress(r_.download_id, grown.ordinal);
        if (grown.to < row.completed_bytes) state::fail(AgentError::InvalidTransfer);
        if (grown.to > row.completed_bytes) {
          machine.record_asset_transfer_range(r_.download_id, grown.ordinal, source->source_class(),
                                              row.completed_bytes, grown.to - row.completed_bytes);
        }
      });
    }
    const bool started = frame.deadline.has_value();
    std::fprintf(stderr,
                 "adaptive_transport_frame_failed source=%s frame=%llu error=%s "
                 "request_started=%s timed_out=%s\n",
                 std::string(state::debug_name(source->source_class())).c_str(),
                 static_cast<unsigned long long>(frame.frame.superframe.sequence),
                 std::string(error.code()).c_str(), started ? "true" : "false",
                 frame.timed_out ? "true" : "false");

    const std::optional<SourceError> kind = error.source_error();
    const bool by_dispatcher = frame.cancel_requested && kind == SourceError::Cancelled;
    const bool against_source =
        !by_dispatcher && !frame.timed_out &&
        (kind == SourceError::Invalid || kind == SourceError::Closed ||
         kind == SourceError::Stalled || kind == SourceError::Integrity || kind == SourceError::Io);

    std::uint64_t attempt = result.completed ? downloaded(*result.completed) : 0;
    if (result.interrupted) {
      attempt = saturating_add(attempt, result.interrupted->to - result.interrupted->from);
    }
    if (attempt < frame.received) state::fail(AgentError::InvalidTransfer);
    const std::uint64_t rest = attempt - frame.received;
    scheduling([&] {
      const RoundDuration at = now();
      if (by_dispatcher) {
        r_.credit.reallocated_at(frame.source, frame.bytes(), rest, at);
      } else {
        r_.credit.failed_at(frame.source, frame.bytes(), rest, at, against_source);
      }
      if (rest != 0) r_.marginal.durable_progress_with_token(frame.source, rest, at, frame.token);
    });
    sync_lanes();
    if (against_source) scheduling([&] { r_.marginal.disable(frame.source, now()); });
    if (cells_.outcome) return;

    // What is left of the frame: the assets not committed yet.
    PlannedAdaptiveSuperframe retry = frame.frame;
    const std::vector<repository::AssetProgress> rows =
        with_agent([&](state::Agent& machine) { return machine.asset_progresses(r_.download_id); });
    std::erase_if(retry.superframe.ranges, [&](const k2k::K2kRange& range) {
      return range.ordinal < rows.size() &&
             rows[range.ordinal].state == repository::AssetProgressState::Verified;
    });
    if (retry.superframe.ranges.empty()) return;
    if (against_source || kind == SourceError::Missing) {
      std::erase(retry.eligible_sources, frame.source);
      std::erase(retry.failed_sources, frame.source);
    } else {
      try {
        retry.record_failed_source(frame.source);
      } catch (const execution::ExecutionFailure&) {
        state::fail(AgentError::InvalidTransfer);
      }
    }
    const bool retryable = frame.timed_out || by_dispatcher || kind == SourceError::Closed ||
                           kind == SourceError::Stalled || kind == SourceError::Missing ||
                           kind == SourceError::Io;
    if (!retryable || retry.eligible_sources.empty()) {
      end_exhausted();
      return;
    }
    std::uint64_t total = 0;
    for (const k2k::K2kRange& range : retry.superframe.ranges) {
      total = saturating_add(total, range.end - range.start);
    }
    retry.superframe.total_bytes = total;
    ++report_.frames_retried;
    r_.queue.push_front(std::move(retry));
  }

  AdaptiveRoundContext& r_;
  AdaptiveRoundCells& cells_;
  AdaptiveRoundReport& report_;
  const Clock::time_point started_;
  Channel<FrameTask> tasks_;
  Channel<WorkerEvent> events_;
  std::vector<base::SizedThread> workers_;
  std::atomic<std::size_t> live_{0};
  ActiveAdaptiveFrames active_;
  std::uint64_t dispatch_counter_ = 0;
};

}  // namespace

void execute_adaptive_k2k_round(AdaptiveRoundContext& round, AdaptiveRoundCells& cells,
                                AdaptiveRoundReport& report) {
  Round(round, cells, report).run();
}

}  // namespace vellox_razod_agent::background
