#include "vellox/restore/runtime_restore/pipeline.hpp"

#include <malloc.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/restore/runtime_codecs.hpp"
#include "vellox/restore/runtime_delta.hpp"

namespace vellox::runtime_restore {
namespace {

std::atomic<std::size_t> configured_workers{0};

constexpr std::uint64_t THREADED_DIGEST_BYTES = 8388608;

const std::string* text_of(const base::Json& metadata, std::string_view key) {
  const base::Json* value = metadata.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

std::optional<std::int64_t> raw_size_of(const base::Json& metadata) {
  const base::Json* value = metadata.find("raw_size");
  if (value == nullptr) return std::nullopt;
  const std::optional<std::int64_t> size = value->to_int64();
  if (!size || *size < 0) return std::nullopt;
  return size;
}

// A child forked after any arena of the process started the thread library's workers has none of
// them, and the state it inherits would wait for them forever: it does all its work on its own
// thread.
bool threads_usable() { return base::process::pool_usable(); }

// The pool: one arena per size asked for, kept for the life of the process (sizes change only when
// set_worker_count does). One slot stays for a thread that joins the arena, as TBB keeps one for
// it: the pool never asks for more worker threads than the machine runs.
tbb::task_arena& shared_arena(std::size_t workers) {
  static std::mutex mutex;
  static auto* arenas = new std::map<std::size_t, std::unique_ptr<tbb::task_arena>>();
  const std::lock_guard lock(mutex);
  std::unique_ptr<tbb::task_arena>& arena = (*arenas)[workers];
  if (!arena) {
    arena = std::make_unique<tbb::task_arena>(static_cast<int>(workers), 1);
    base::process::note_pool_started();
  }
  return *arena;
}

}  // namespace

void set_worker_count(std::size_t workers) { configured_workers = workers; }

void run_on_workers(std::size_t threads, const std::function<void()>& each) {
  threads = std::min(threads, worker_count());
  if (threads <= 1) {
    each();
    return;
  }
  // Failures are kept, not left to the task group, which would skip the calls not yet started.
  std::mutex mutex;
  std::exception_ptr first;
  const auto call = [&] {
    try {
      each();
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!first) first = std::current_exception();
    }
  };
  shared_arena(threads).execute([&] {
    tbb::task_group group;
    for (std::size_t t = 1; t < threads; ++t) group.run(call);
    call();
    group.wait();
  });
  if (first) std::rethrow_exception(first);
}

std::size_t worker_count() {
  if (!threads_usable()) return 1;
  const std::size_t workers = configured_workers.load();
  if (workers != 0) return workers;
  return static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
}

// ---- Chunks ahead of the caller
// -------------------------------------------------------------------

// One announced chunk. The caller's thread fills the inputs before a worker sees the slot; the
// worker's outcome is published under the mutex.
struct RuntimeChunkCache::Prefetch::Slot {
  std::string digest;
  std::uint64_t footprint = 0;
  bool runnable = false;

  std::string codec;
  std::int64_t raw_size = 0;
  base::Bytes payload;
  // A delta chunk's base: held bytes, bytes read back from a finished file, a stored payload, or
  // the outcome of an earlier slot (`base_bytes` set when that slot finishes).
  std::string base_digest;
  std::string delta_codec;
  std::string delta_transform;
  ChunkBytes base_bytes;
  std::optional<base::Bytes> base_unverified;
  std::optional<base::Bytes> base_payload;
  std::string base_codec;
  std::int64_t base_raw_size = 0;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  ChunkBytes bytes;  // null when the worker failed
  std::vector<std::shared_ptr<Slot>> dependents;
};

struct RuntimeChunkCache::Prefetch::Pool {
  explicit Pool(std::size_t workers) : arena(shared_arena(workers)) {}

  void schedule(std::shared_ptr<Slot> slot) {
    {
      const std::lock_guard lock(mutex);
      ++outstanding;
    }
    // Publishes the slot's inputs through its mutex, which the worker takes first: the hand-over
    // then holds by a lock that race detectors see, not only by the pool's own queue.
    { const std::lock_guard publish(slot->mutex); }
    try {
      arena.enqueue([this, slot] {
        run(slot);
        const std::lock_guard lock(mutex);
        if (--outstanding == 0) idle.notify_all();
      });
    } catch (...) {
      // Not queued (out of memory): the slot fails, and the caller's call fetches the chunk.
      {
        const std::lock_guard lock(mutex);
        if (--outstanding == 0) idle.notify_all();
      }
      complete(slot, nullptr);
    }
  }

  void run(const std::shared_ptr<Slot>& slot) {
    { const std::lock_guard receive(slot->mutex); }
    ChunkBytes raw;
    if (!stop.load(std::memory_order_relaxed)) {
      try {
        raw = decode(*slot);
      } catch (...) {
        // The caller's own call fetches the chunk again and reports what fails.
      }
    }
    complete(slot, std::move(raw));
  }

  static ChunkBytes decode(Slot& slot) {
    base::Bytes raw;
    if (slot.codec != "delta") {
      raw = runtime_codecs::decode_payload(slot.codec, std::move(slot.payload), slot.raw_size);
    } else {
      ChunkBytes base = slot.base_bytes;
      if (!base && slot.base_unverified) {
        base = std::make_shared<const base::Bytes>(std::move(*slot.base_unverified));
      } else if (!base && slot.base_payload) {
        base = std::make_shared<const base::Bytes>(runtime_codecs::decode_payload(
            slot.base_codec, std::move(*slot.base_payload), slot.base_raw_size));
      }
      if (!base) return nullptr;
      if (!slot.base_bytes && format::sha256_bytes(*base) != slot.base_digest) return nullptr;
      slot.base_bytes = base;
      base::Bytes transformed =
          runtime_codecs::decode_payload(slot.delta_codec, std::move(slot.payload), slot.raw_size);
      raw =
          runtime_delta::decode_delta_in_place(slot.delta_transform, std::move(transformed), *base);
    }
    if (format::sha256_bytes(raw) != slot.digest) return nullptr;
    return std::make_shared<const base::Bytes>(std::move(raw));
  }

  void complete(const std::shared_ptr<Slot>& slot, ChunkBytes raw) {
    std::vector<std::shared_ptr<Slot>> dependents;
    {
      const std::lock_guard lock(slot->mutex);
      slot->done = true;
      slot->bytes = raw;
      dependents = std::move(slot->dependents);
    }
    slot->finished.notify_all();
    for (std::shared_ptr<Slot>& dependent : dependents) {
      if (raw) {
        dependent->base_bytes = raw;
        schedule(std::move(dependent));
      } else {
        complete(dependent, nullptr);
      }
    }
  }

  ~Pool() {
    stop = true;
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return outstanding == 0; });
  }

  tbb::task_arena& arena;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t outstanding = 0;
};

RuntimeChunkCache::Prefetch::Prefetch(const RuntimeChunkCache& cache,
                                      const base::ZipReader& archive, const base::Json& chunks,
                                      std::vector<std::string_view> digests, std::size_t workers)
    : cache_(cache),
      archive_(archive),
      chunks_(chunks),
      digests_(std::move(digests)),
      maximum_slots_(2 * workers + 2),
      pool_(std::make_unique<Pool>(workers)) {}

RuntimeChunkCache::Prefetch::~Prefetch() {
  // Slots not yet started are skipped; the pool waits for those that run.
  window_.clear();
  pool_.reset();
}

std::shared_ptr<RuntimeChunkCache::Prefetch::Slot> RuntimeChunkCache::Prefetch::prepare(
    const std::string& digest) {
  auto slot = std::make_shared<Slot>();
  slot->digest = digest;
  const auto in_window = [&](const std::string& wanted) -> std::shared_ptr<Slot> {
    for (const std::shared_ptr<Slot>& other : window_) {
      if (other->digest == wanted && other->runnable) return other;
    }
    return nullptr;
  };
  const base::Json* metadata = chunks_.find(digest);
  // Chunks the memory holds now, or that an earlier slot brings, are left to the caller's call.
  if (metadata == nullptr || cache_.index_.contains(digest) || in_window(digest)) return slot;
  const std::string* codec = text_of(*metadata, "codec");
  const std::optional<std::int64_t> raw_size = raw_size_of(*metadata);
  if (codec == nullptr || !raw_size) return slot;
  slot->codec = *codec;
  slot->raw_size = *raw_size;
  std::shared_ptr<Slot> base_slot;
  try {
    slot->payload = format::read_encoded_chunk(archive_, digest, *metadata);
    slot->footprint = slot->payload.size() + static_cast<std::uint64_t>(*raw_size);
    if (slot->codec == "delta") {
      const std::string* base = text_of(*metadata, "base");
      const std::string* delta_codec = text_of(*metadata, "delta_codec");
      const std::string* transform = text_of(*metadata, "delta_transform");
      if (base == nullptr || delta_codec == nullptr || transform == nullptr || *base == digest ||
          format::MAX_DELTA_DEPTH < 1) {
        return slot;
      }
      slot->footprint += static_cast<std::uint64_t>(*raw_size);  // the payload once decoded
      slot->base_digest = *base;
      slot->delta_codec = *delta_codec;
      slot->delta_transform = *transform;
      const base::Json* base_metadata = chunks_.find(*base);
      if (base_metadata == nullptr) return slot;
      const std::optional<std::int64_t> base_size = raw_size_of(*base_metadata);
      const std::string* base_codec = text_of(*base_metadata, "codec");
      if (!base_size || base_codec == nullptr) return slot;
      if (const auto held = cache_.index_.find(*base); held != cache_.index_.end()) {
        // Counted here too: the memory may drop its copy while this slot still holds it.
        slot->base_bytes = held->second->bytes;
        slot->footprint += slot->base_bytes->size();
      } else if (cache_.resolved_locations_ && cache_.resolved_locations_->contains(*base)) {
        slot->base_unverified = cache_.read_resolved(*base, *base_size);
        if (!slot->base_unverified) return slot;
        slot->footprint += slot->base_unverified->size();
      } else if ((base_slot = in_window(*base)) != nullptr && base_slot->codec != "delta") {
        // Rebuilt once that slot's worker has proved the base, which this slot then holds even
        // after that slot has left the window.
        slot->footprint += static_cast<std::uint64_t>(*base_size);
      } else if (*base_codec != "delta") {
        base_slot = nullptr;
        slot->base_codec = *base_codec;
        slot->base_raw_size = *base_size;
        slot->base_payload = format::read_encoded_chunk(archive_, *base, *base_metadata);
        slot->footprint += slot->base_payload->size() + static_cast<std::uint64_t>(*base_size);
      } else {
        return slot;
      }
    }
  } catch (const std::exception&) {
    return slot;
  }
  slot->runnable = true;
  if (base_slot) {
    std::unique_lock lock(base_slot->mutex);
    if (!base_slot->done) {
      base_slot->dependents.push_back(slot);
      return slot;
    }
    if (!base_slot->bytes) {
      lock.unlock();
      pool_->complete(slot, nullptr);
      return slot;
    }
    slot->base_bytes = base_slot->bytes;
  }
  pool_->schedule(slot);
  return slot;
}

void RuntimeChunkCache::Prefetch::top_up() {
  while (next_ < digests_.size() && window_.size() < maximum_slots_ &&
         window_bytes_ < CHUNK_WINDOW_BYTES) {
    std::shared_ptr<Slot> slot = prepare(std::string(digests_[next_++]));
    window_bytes_ += slot->footprint;
    window_.push_back(std::move(slot));
  }
}

std::optional<Prefetched> RuntimeChunkCache::Prefetch::take(const std::string& digest) {
  top_up();
  const auto found = std::find_if(window_.begin(), window_.end(),
                                  [&](const auto& slot) { return slot->digest == digest; });
  if (found == window_.end()) return std::nullopt;
  const std::shared_ptr<Slot> slot = *found;
  for (auto item = window_.begin(); item != std::next(found); ++item) {
    window_bytes_ -= (*item)->footprint;
    taken_bytes_ += (*item)->footprint;
  }
  // Each worker thread allocates from a heap of its own, which keeps what was freed there; handed
  // back once per window's worth of chunks, so that many workers do not raise the peak beyond
  // the stated bound.
  if (taken_bytes_ >= CHUNK_WINDOW_BYTES) {
    taken_bytes_ = 0;
    ::malloc_trim(0);
  }
  window_.erase(window_.begin(), std::next(found));
  top_up();
  if (!slot->runnable) return std::nullopt;
  std::unique_lock lock(slot->mutex);
  slot->finished.wait(lock, [&] { return slot->done; });
  if (!slot->bytes) return std::nullopt;
  return Prefetched{slot->bytes, slot->codec == "delta" ? slot->base_digest : std::string(),
                    slot->codec == "delta" ? slot->base_bytes : nullptr};
}

void RuntimeChunkCache::plan(const base::ZipReader& archive, const base::Json& chunks,
                             std::vector<std::string_view> digests) {
  end_plan();
  for (std::size_t position = 0; position < digests.size(); ++position) {
    planned_uses_[digests[position]].push_back(position);
    const base::Json* metadata = chunks.find(digests[position]);
    const std::string* codec = metadata != nullptr ? text_of(*metadata, "codec") : nullptr;
    const std::string* base = metadata != nullptr ? text_of(*metadata, "base") : nullptr;
    if (codec != nullptr && *codec == "delta" && base != nullptr) {
      std::vector<std::size_t>& uses = planned_uses_[*base];
      if (uses.empty() || uses.back() != position) uses.push_back(position);
    }
  }
  // A chunk asked for once is past its use whenever the memory holds it: left out, as "never".
  std::erase_if(planned_uses_, [](const auto& item) { return item.second.size() < 2; });
  planned_ = digests;
  const std::size_t workers = worker_count();
  if (workers <= 1 || digests.empty()) return;
  prefetch_ = std::make_unique<Prefetch>(*this, archive, chunks, std::move(digests), workers);
}

void RuntimeChunkCache::end_plan() noexcept {
  prefetch_.reset();
  planned_.clear();
  planned_next_ = 0;
  planned_uses_.clear();
}

std::size_t RuntimeChunkCache::next_use(const std::string& digest) const {
  constexpr std::size_t NEVER = SIZE_MAX;
  const auto found = planned_uses_.find(digest);
  if (found == planned_uses_.end()) return NEVER;
  const auto later = std::lower_bound(found->second.begin(), found->second.end(), planned_next_);
  return later == found->second.end() ? NEVER : *later;
}

// ---- A chunk's digest beside the caller
// ---------------------------------------------------------------

struct RuntimeChunkCache::ProofThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  ChunkBytes job;
  bool finished = false;
  std::string digest;
  std::exception_ptr error;
  std::jthread thread;

  void work(const std::stop_token& stop) {
    for (;;) {
      ChunkBytes bytes;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return job != nullptr || stop.stop_requested(); });
        if (stop.stop_requested()) return;
        bytes = std::move(job);
      }
      std::string hex;
      std::exception_ptr failure;
      try {
        hex = format::sha256_bytes(*bytes);
      } catch (...) {
        failure = std::current_exception();
      }
      bytes.reset();  // let go before the waiter learns the outcome
      {
        const std::lock_guard lock(mutex);
        digest = std::move(hex);
        error = failure;
        finished = true;
      }
      changed.notify_all();
    }
  }
};

std::unique_ptr<RuntimeChunkCache::ProofThread> RuntimeChunkCache::ProofThread::make() {
  if (!threads_usable()) return nullptr;
  return std::make_unique<ProofThread>();
}

RuntimeChunkCache::ProofThread::ProofThread() : state_(std::make_unique<State>()) {
  state_->thread =
      std::jthread([state = state_.get()](std::stop_token stop) { state->work(stop); });
}

RuntimeChunkCache::ProofThread::~ProofThread() {
  state_->thread.request_stop();
  { const std::lock_guard lock(state_->mutex); }
  state_->changed.notify_all();
  state_->thread.join();
}

void RuntimeChunkCache::ProofThread::start(ChunkBytes bytes) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->finished = false;
    state_->job = std::move(bytes);
  }
  state_->changed.notify_all();
}

std::string RuntimeChunkCache::ProofThread::wait() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->finished; });
  if (state_->error) std::rethrow_exception(state_->error);
  return std::move(state_->digest);
}

// ---- File digests beside the writer
// ---------------------------------------------------------------

struct DigestStream::State {
  base::Sha256 hash;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ChunkBytes> queue;
  std::uint64_t queued_bytes = 0;
  std::uint64_t queue_limit = DIGEST_QUEUE_BYTES;
  bool finishing = false;
  bool hashed = false;
  std::jthread thread;

  void work(const std::stop_token& stop) {
    for (;;) {
      ChunkBytes next;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !queue.empty() || finishing || stop.stop_requested(); });
        if (stop.stop_requested()) return;
        if (queue.empty()) {
          hashed = true;
          changed.notify_all();
          return;
        }
        next = std::move(queue.front());
        queue.pop_front();
      }
      hash.update(*next);
      {
        const std::lock_guard lock(mutex);
        queued_bytes -= next->size();
      }
      changed.notify_all();
    }
  }
};

DigestStream::DigestStream(std::uint64_t expected_bytes, std::uint64_t queue_bytes)
    : state_(std::make_unique<State>()) {
  state_->queue_limit = queue_bytes;
  // A thread pays for itself only over many bytes; small files are hashed where they are written.
  // A file's digest is one sequential stream, so it gets its thread even with one worker (which
  // then only decodes and proves the chunks); a forked child keeps everything on its own thread.
  if (threads_usable() && expected_bytes >= THREADED_DIGEST_BYTES) {
    state_->thread =
        std::jthread([state = state_.get()](std::stop_token stop) { state->work(stop); });
  }
}

DigestStream::~DigestStream() {
  if (state_->thread.joinable()) {
    state_->thread.request_stop();
    { const std::lock_guard lock(state_->mutex); }
    state_->changed.notify_all();
    state_->thread.join();
  }
}

void DigestStream::update(ChunkBytes bytes) {
  if (!state_->thread.joinable()) {
    state_->hash.update(*bytes);
    return;
  }
  std::unique_lock lock(state_->mutex);
  // The newest chunk always enters, so that one larger than the bound still passes.
  state_->changed.wait(lock, [&] {
    return state_->queue.empty() || state_->queued_bytes + bytes->size() <= state_->queue_limit;
  });
  state_->queued_bytes += bytes->size();
  state_->queue.push_back(std::move(bytes));
  lock.unlock();
  state_->changed.notify_all();
}

std::string DigestStream::finish_hex() {
  if (state_->thread.joinable()) {
    std::unique_lock lock(state_->mutex);
    state_->finishing = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->hashed; });
    lock.unlock();
    state_->thread.join();
  }
  return state_->hash.finish_hex();
}

}  // namespace vellox::runtime_restore
