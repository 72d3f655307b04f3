// Observed execution: worker threads stage assets while the calling thread shows each staged asset
// to the observer as it arrives.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "vellox-razod-agent/src/transfer/execution/execution.hpp"

namespace vellox_razod_agent::execution {
namespace {

[[noreturn]] void invalid() { throw ExecutionFailure(ExecutionError::invalid_input()); }

// Lan and Relay count as peers too, so excluding peers leaves only the classes not listed here,
// such as the origin and the seeds.
bool peer_class(state::SourceClass value) {
  return value == state::SourceClass::Peer || value == state::SourceClass::Lan ||
         value == state::SourceClass::Relay;
}

using Outcome = std::variant<ExecutedAsset, AssetExecutionFailure>;

// A bounded channel with one receiver; the receive loop ends when every sender has gone.
class Channel {
 public:
  Channel(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  // Blocks while the queue is full, so the receiver must keep receiving until the end; otherwise a
  // waiting worker would never finish and could not be joined.
  void send(Outcome outcome) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(outcome));
    not_empty_.notify_one();
  }
  // Must be called once per promised sender. The wake-up matters when the last one leaves an empty
  // queue, as the receiver would otherwise sleep on.
  void drop_sender() {
    std::lock_guard lock(mutex_);
    --senders_;
    not_empty_.notify_one();
  }
  std::optional<Outcome> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    // An empty queue after the wait means that no sender is left. Outcomes still queued when the
    // last sender leaves are delivered first.
    if (queue_.empty()) return std::nullopt;
    Outcome outcome = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return outcome;
  }

 private:
  // Guards the queue and the sender count; capacity_ does not change after construction.
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Outcome> queue_;
  std::size_t capacity_;
  std::size_t senders_;
};

}  // namespace

std::string request_label(std::string_view download_id, std::uint64_t asset_index,
                          std::size_t source_index) {
  std::string label(download_id);
  label += ':';
  label += std::to_string(asset_index);
  label += ':';
  label += std::to_string(source_index);
  return label;
}

namespace detail {

// Checks everything first, then starts the workers, which pull from one shared queue and send
// outcomes through the channel. The calling thread receives until the last sender has gone, joins
// the threads, and only then throws or returns the sorted batch.
ExecutionBatch execute_with(const transport::TransportPlan& plan,
                            std::span<const PlannedAssetAssignment> assignments,
                            std::span<const SourceHandle> sources, std::string_view download_id,
                            bool exclude_peer_classes, std::size_t requested_workers,
                            const std::function<bool(std::size_t workers)>& permits,
                            const StageAsset& stage, const ExecutionObserver& observer) {
  try {
    plan.validate();
  } catch (const transport::PlanDocumentFailure&) {
    invalid();
  }
  if (requested_workers == 0 || requested_workers > MAX_EXECUTION_WORKERS || sources.empty() ||
      assignments.empty()) {
    invalid();
  }
  std::set<std::uint64_t> seen;
  for (const PlannedAssetAssignment& a : assignments) {
    if (a.ordinal >= plan.assets.size()) invalid();
    const transport::TransportAsset& asset = plan.assets[a.ordinal];
    // The index is compared with the number of sources before it is used, and the handle is tested
    // for null before it is dereferenced further down.
    if (asset.ordinal != a.ordinal || a.source_index >= sources.size() ||
        !sources[a.source_index] || !seen.insert(a.ordinal).second ||
        a.transport_id != asset.transport_id) {
      invalid();
    }
    const source::Source& source = *sources[a.source_index];
    // The offset is compared with the size before the subtraction, which is unsigned and would
    // wrap: 21 against 20 bytes must be refused, not turned into a huge length.
    if (source.source_id() != a.source_id || source.source_class() != a.source_class ||
        a.resume_offset > asset.bytes || a.bytes != asset.bytes - a.resume_offset ||
        (exclude_peer_classes && peer_class(a.source_class))) {
      invalid();
    }
  }
  const std::size_t workers = std::min(assignments.size(), requested_workers);
  if (!permits(requested_workers)) invalid();

  std::mutex queue_mutex;
  // Workers take from this copy, so the caller's assignments stay unchanged.
  std::deque<PlannedAssetAssignment> queue(assignments.begin(), assignments.end());
  std::atomic<bool> stop{false};
  Channel channel(workers, workers);

  const auto work = [&] {
    for (;;) {
      // The stop flag is read only between assets, so a stage already running is finished and its
      // outcome still sent.
      if (stop.load(std::memory_order_acquire)) break;
      std::optional<PlannedAssetAssignment> next;
      {
        // The lock covers only the removal from the queue; holding it during staging would let one
        // worker run at a time.
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) break;
        next = std::move(queue.front());
        queue.pop_front();
      }
      const PlannedAssetAssignment& a = *next;
      const std::string label = request_label(download_id, a.ordinal, a.source_index);
      try {
        staging::StagedAsset staged =
            stage(plan.assets[a.ordinal], a.resume_offset, *sources[a.source_index], label);
        channel.send(ExecutedAsset{a.source_id, std::move(staged), a.ordinal, a.source_class});
      } catch (const staging::StagingFailure& failure) {
        channel.send(AssetExecutionFailure{a.source_id, failure.code(), a.ordinal, a.source_class});
      } catch (...) {
        // Nothing but a staging error may leave a worker: anything else is an I/O failure.
        channel.send(AssetExecutionFailure{a.source_id,
                                           staging::StagingError(staging::StagingErrorKind::Io),
                                           a.ordinal, a.source_class});
      }
    }
    // Both ways out of the loop, stop and empty queue, lead here, so each worker leaves the
    // channel exactly once.
    channel.drop_sender();
  };

  std::optional<ExecutionError> error;
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      error = ExecutionError::incomplete();
      stop.store(true, std::memory_order_release);
      // Drops the senders that never started. With four workers and a failure at i = 2, threads 0
      // and 1 drop themselves and this loop drops two more; without it the receive loop would
      // never end.
      for (std::size_t j = i; j < workers; ++j) channel.drop_sender();
      break;
    }
  }

  ExecutionBatch batch;
  std::exception_ptr unexpected;
  // Keeps receiving after an error as well, so that workers blocked on a full channel can finish.
  while (std::optional<Outcome> outcome = channel.receive()) {
    if (auto* failure = std::get_if<AssetExecutionFailure>(&*outcome)) {
      batch.failures.push_back(std::move(*failure));
      continue;
    }
    auto& executed = std::get<ExecutedAsset>(*outcome);
    // The first error ends observation; later assets are collected but not shown.
    if (!error && !unexpected) {
      try {
        observer(executed);
      } catch (const ExecutionFailure& failure) {
        error = failure.error();
        stop.store(true, std::memory_order_release);
      } catch (...) {
        unexpected = std::current_exception();
        stop.store(true, std::memory_order_release);
      }
    }
    batch.executed.push_back(std::move(executed));
  }
  // Joined before anything is thrown, since the workers use this function's locals and the
  // caller's arguments by reference.
  for (std::jthread& thread : threads) thread.join();

  // At most one of the two is set: once either is, the observer is not called again.
  if (unexpected) std::rethrow_exception(unexpected);
  if (error) throw ExecutionFailure(*error);
  // Ordinals were checked to be distinct and each assignment yields one outcome, so a smaller sum
  // means that some assignment was never run.
  if (batch.executed.size() + batch.failures.size() < assignments.size()) {
    throw ExecutionFailure(ExecutionError::incomplete());
  }
  const auto by_index = [](const auto& a, const auto& b) { return a.asset_index < b.asset_index; };
  std::stable_sort(batch.executed.begin(), batch.executed.end(), by_index);
  std::stable_sort(batch.failures.begin(), batch.failures.end(), by_index);
  return batch;
}

}  // namespace detail

}  // namespace vellox_razod_agent::execution
