// The registry of active operations, its guards, and the worker channel.
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::background {

// The flag is shared by pointer between the registry entry, the guard and the running work. Its
// address also identifies the registration, which is why each operation needs a new one.
CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The flag is set before the kind-specific calls, so work that one of them interrupts already
// finds it set. With close, the adapter or sources are closed as well, after their cancel.
void signal_operation(const ActiveOperation& operation, bool close) {
  operation.cancelled->store(true, std::memory_order_release);
  switch (operation.kind) {
    case OperationKind::Resolution:
      if (operation.resolution) operation.resolution->cancel();
      break;
    case OperationKind::OriginTransfer:
      if (operation.adapter) {
        operation.adapter->cancel(operation.transfer_id);
        if (close) operation.adapter->close();
      }
      break;
    case OperationKind::Batch:
      if (!operation.requests) break;
      try {
        operation.requests->with([&](auto& requests) {
          // Each source is cancelled by the request id it is stored under, so other requests
          // running on the same source are not addressed.
          for (const auto& [request_id, source] : requests) {
            source->cancel(request_id);
            if (close) source->close();
          }
        });
      } catch (const AgentFailure&) {
        // A poisoned request map: nothing more to reach.
      }
      break;
    // These kinds have nothing to interrupt from outside; their work has to read the flag.
    case OperationKind::Publication:
    case OperationKind::Materialization:
      break;
  }
}

OperationGuard::OperationGuard(SharedRegistry registry, std::string download_id,
                               ActiveOperation operation)
    : registry_(std::move(registry)),
      download_id_(std::move(download_id)),
      operation_(std::move(operation)) {
  const bool resolution = operation_.kind == OperationKind::Resolution;
  registry_->with([&](auto& entries) {
    // One operation per download id: a second one is refused, not queued. The error depends on the
    // newcomer's kind, InvalidTransition for a resolution and StateConflict for the others.
    if (entries.contains(download_id_)) {
      state::fail(resolution ? AgentError::InvalidTransition : AgentError::StateConflict);
    }
    // The registry stores a copy and the guard keeps its own; both point to the same flag, which
    // release relies on.
    entries.emplace(download_id_, operation_);
  });
  // Set after the entry is in. If registration throws, the destructor does not run, and the entry
  // that was already there stays.
  active_ = true;
}

// The source guard becomes inactive, so its destructor does not touch the registry pointer that
// was moved out of it. The entry itself stays in place throughout.
OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      download_id_(std::move(other.download_id_)),
      operation_(std::move(other.operation_)),
      active_(std::exchange(other.active_, false)) {}

// May be called early and again by the destructor; the second call does nothing.
void OperationGuard::release() {
  if (!active_) return;
  active_ = false;
  registry_->with([&](auto& entries) {
    // The flags are compared by address, not by value, so a newer operation of the same kind is
    // still told apart from this one.
    const auto found = entries.find(download_id_);
    // Only our own entry: a later registration under the same id stays.
    if (found != entries.end() && found->second.kind == operation_.kind &&
        found->second.cancelled == operation_.cancelled) {
      entries.erase(found);
    }
  });
}

OperationGuard::~OperationGuard() {
  try {
    release();
  } catch (...) {
    // A poisoned registry: the entry cannot be reached any more.
  }
}

OperationGuard ActiveResolutionGuard::register_(const SharedRegistry& registry,
                                                std::string_view download_id,
                                                std::shared_ptr<ResolutionSource> source) {
  ActiveOperation operation;
  operation.kind = OperationKind::Resolution;
  operation.cancelled = new_cancel_flag();
  operation.resolution = std::move(source);
  return OperationGuard(registry, std::string(download_id), std::move(operation));
}

// transfer_id must be the request id given to the adapter for this attempt, since signal_operation
// passes it to the adapter's cancel.
OperationGuard ActiveTransferGuard::register_(
    const SharedRegistry& registry, std::string_view download_id,
    std::shared_ptr<origin_transfer::OriginAdapter> adapter, std::string_view transfer_id) {
  ActiveOperation operation;
  operation.kind = OperationKind::OriginTransfer;
  operation.cancelled = new_cancel_flag();
  operation.adapter = std::move(adapter);
  operation.transfer_id = std::string(transfer_id);
  return OperationGuard(registry, std::string(download_id), std::move(operation));
}

// The operation id is the download id plus the suffix, so "d1" with ":restore" gives "d1:restore".
// The registry key stays the plain download id, so operations with different suffixes still
// exclude each other.
OperationGuard native_public::Operation::register_(
    const SharedRegistry& registry, std::string_view download_id, std::string_view suffix,
    std::optional<std::pair<std::string, std::shared_ptr<source::Source>>> first) {
  ActiveOperation operation;
  operation.kind = OperationKind::Batch;
  operation.cancelled = new_cancel_flag();
  operation.operation_id = std::string(download_id) + std::string(suffix);
  operation.requests = std::make_shared<RequestMap>();
  // The first request is added before the entry is registered, so a cancel that arrives right
  // after registration already finds it.
  if (first) {
    operation.requests->with([&](auto& requests) { requests.emplace(std::move(*first)); });
  }
  return OperationGuard(registry, std::string(download_id), std::move(operation));
}

// The map stays shared with the caller, so requests added after registration can also be reached
// by a cancel.
OperationGuard register_batch(const SharedRegistry& registry, std::string_view download_id,
                              std::shared_ptr<RequestMap> requests) {
  ActiveOperation operation;
  operation.kind = OperationKind::Batch;
  operation.cancelled = new_cancel_flag();
  operation.requests = std::move(requests);
  return OperationGuard(registry, std::string(download_id), std::move(operation));
}

OperationGuard register_flag_operation(const SharedRegistry& registry, std::string_view download_id,
                                       OperationKind kind) {
  ActiveOperation operation;
  operation.kind = kind;
  operation.cancelled = new_cancel_flag();
  return OperationGuard(registry, std::string(download_id), std::move(operation));
}

// ---- Worker channel ----------------------------------------------------------------------------

std::optional<WorkerMessage> WorkerChannel::send(WorkerMessage message) {
  {
    std::lock_guard lock(mutex_);
    // A message that cannot be taken is handed back and not dropped, and the sender does not wait.
    // With a capacity of 2 and two messages queued, the third comes back; without a capacity, just
    // a missing receiver refuses.
    if (!receiver_ || (capacity_ && queue_.size() >= *capacity_)) return message;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return std::nullopt;
}

std::optional<WorkerMessage> WorkerChannel::receive() {
  std::unique_lock lock(mutex_);
  // Wakes for a message or for the departure of the last sender. The queue is looked at first
  // afterwards, so messages sent before that departure are still delivered, and an empty result
  // means that none will follow.
  ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
  if (queue_.empty()) return std::nullopt;
  WorkerMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void WorkerChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void WorkerChannel::drop_sender() {
  {
    std::lock_guard lock(mutex_);
    --senders_;
  }
  // A waiting receiver has to look at the sender count again, or it would sleep on after the last
  // sender has gone.
  ready_.notify_all();
}

void WorkerChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  // From here on sends are returned to their callers, and messages still queued are discarded.
  receiver_ = false;
  queue_.clear();
}

// The sender count follows the lifetime of this object: added here, dropped in the destructor.
// That is what lets receive end.
WorkerSender::WorkerSender(std::shared_ptr<WorkerChannel> channel) : channel_(std::move(channel)) {
  channel_->add_sender();
}

WorkerSender::~WorkerSender() { channel_->drop_sender(); }

std::optional<WorkerMessage> WorkerSender::send(WorkerMessage message) {
  return channel_->send(std::move(message));
}

}  // namespace vellox_razod_agent::background
