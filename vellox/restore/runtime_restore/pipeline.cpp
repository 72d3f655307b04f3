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
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/hex.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/restore/runtime_codecs.hpp"
#include "vellox/restore/runtime_delta.hpp"
#include "vellox/restore/task_arenas.hpp"

namespace vellox::runtime_restore {
namespace {

std::atomic<std::size_t> configured_workers{0};
std::atomic<std::uint64_t> decoded_chunks{0};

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

// The pool: one arena per size asked for. One slot stays for a thread that joins the arena, as
// TBB keeps one for it: the pool never asks for more worker threads than the machine runs.
tbb::task_arena& shared_arena(std::size_t workers) { return task_arenas::shared_arena(workers, 1); }

// The member of a chunk that a worker can read in place: stored, of the size its record states
// and no larger than the container. Null otherwise: the caller's own call then reads it (and
// reports what is wrong with it).
const base::ZipEntry* stored_member(const base::ZipReader& archive, std::string_view digest,
                                    const base::Json& metadata) {
  constexpr std::uint16_t STORED = 0;
  const base::ZipEntry* member =
      archive.find(std::string(format::CHUNK_PREFIX) + std::string(digest));
  const base::Json* stored = metadata.find("stored_size");
  const std::optional<std::uint64_t> stored_size =
      stored != nullptr ? stored->to_uint64() : std::nullopt;
  if (member == nullptr || !stored_size || member->uncompressed_size != *stored_size ||
      member->method != STORED || member->compressed_size != member->uncompressed_size ||
      member->uncompressed_size > archive.file_size()) {
    return nullptr;
  }
  return member;
}

}  // namespace

// ---- Kept buffers
// ---------------------------------------------------------------------------------

base::Bytes ChunkBuffers::take(std::size_t size) {
  const std::lock_guard lock(mutex_);
  auto best = kept_.end();
  for (auto item = kept_.begin(); item != kept_.end(); ++item) {
    if (item->size() >= size && (best == kept_.end() || item->size() < best->size())) best = item;
  }
  if (best == kept_.end()) return {};
  base::Bytes buffer = std::move(*best);
  kept_.erase(best);
  kept_bytes_ -= buffer.capacity();
  return buffer;
}

void ChunkBuffers::give(base::Bytes&& buffer) noexcept {
  base::Bytes dropped = std::move(buffer);  // freed outside the lock when not kept
  if (dropped.capacity() == 0) return;
  // The whole allocation is usable: the tail is cleared once here, not on every use.
  dropped.resize(dropped.capacity());
  const std::lock_guard lock(mutex_);
  if (kept_bytes_ + dropped.capacity() > limit_) return;
  try {
    kept_.push_back(std::move(dropped));
    kept_bytes_ += kept_.back().capacity();
  } catch (...) {
    // Not kept (out of memory): freed like any other.
  }
}

void ChunkBuffers::close() noexcept {
  std::vector<base::Bytes> freed;
  const std::lock_guard lock(mutex_);
  freed.swap(kept_);
  kept_bytes_ = 0;
  limit_ = 0;
}

ChunkBytes ChunkBuffers::share(base::Bytes&& bytes) {
  // Should the shared pointer fail to start, it hands the buffer to the deleter itself.
  return ChunkBytes(new base::Bytes(std::move(bytes)),
                    [kept = shared_from_this()](const base::Bytes* last) {
                      // The last holder let go: nothing else reads the buffer any more.
                      const std::unique_ptr<base::Bytes> buffer(const_cast<base::Bytes*>(last));
                      kept->give(std::move(*buffer));
                    });
}

// ---- Checks made by the consumer
// ------------------------------------------------------------------

void ChunkProof::resolve(State outcome) {
  {
    const std::lock_guard lock(mutex_);
    if (state_ != PENDING) return;
    state_ = outcome;
  }
  settled_.notify_all();
}

ChunkProof::State ChunkProof::state() {
  const std::lock_guard lock(mutex_);
  return state_;
}

ChunkProof::State ChunkProof::outcome(bool wait) {
  State own = PENDING;
  {
    std::unique_lock lock(mutex_);
    if (wait) settled_.wait(lock, [&] { return state_ != PENDING; });
    own = state_;
  }
  if (own != PROVED || base == nullptr) return own;
  const State of_base = base->outcome(wait);
  // A base found bad leaves the chunk unknown: fetched anew, it reports the base's failure.
  return of_base == PROVED || of_base == PENDING ? of_base : ABANDONED;
}

std::uint64_t HandOffs::seen() {
  const std::lock_guard lock(mutex_);
  return count_;
}

void HandOffs::note() noexcept {
  {
    const std::lock_guard lock(mutex_);
    ++count_;
  }
  moved_.notify_all();
}

void HandOffs::wait_past(std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  moved_.wait(lock, [&] { return count_ != seen; });
}

void set_worker_count(std::size_t workers) { configured_workers = workers; }

void note_decoded() noexcept { decoded_chunks.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t decoded_chunk_count() noexcept {
  return decoded_chunks.load(std::memory_order_relaxed);
}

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
  std::size_t position = 0;  // in the plan
  std::uint64_t footprint = 0;
  bool runnable = false;

  std::string codec;
  std::int64_t raw_size = 0;
  // The stored member, read by the worker: the reads run ahead of the caller, side by side.
  const base::ZipEntry* member = nullptr;
  // A delta chunk's base: held bytes, bytes read back from a finished file, a stored member, or
  // the outcome of an earlier slot (`base_bytes` set when that slot finishes).
  std::string base_digest;
  std::string delta_codec;
  std::string delta_transform;
  ChunkBytes base_bytes;
  std::optional<base::Bytes> base_unverified;
  const base::ZipEntry* base_member = nullptr;
  std::string base_codec;
  std::int64_t base_raw_size = 0;

  // With deferred proofs: the check the consumer makes (the worker then hashes nothing of its own
  // chunk); a base from an earlier slot may be unproved too, its check held in this one's.
  std::shared_ptr<ChunkProof> proof;
  // The check of a base taken unproved (from an earlier slot or a chunk handed out): such a base
  // is never handed to the memory with this chunk.
  std::shared_ptr<ChunkProof> base_proof;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  ChunkBytes bytes;  // null when the worker failed
  std::vector<std::shared_ptr<Slot>> dependents;
  // Later slots rebuilt on the base this one decodes from its member, once it has proved it.
  std::vector<std::shared_ptr<Slot>> base_dependents;
};

struct RuntimeChunkCache::Prefetch::Pool {
  Pool(std::size_t workers, const base::ZipReader& archive, std::shared_ptr<ChunkBuffers> buffers,
       std::shared_ptr<HandOffs> hand_offs)
      : arena(shared_arena(workers)),
        archive(archive),
        buffers(std::move(buffers)),
        hand_offs(std::move(hand_offs)) {}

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

  // Hands the heaps' free memory back to the system on a worker: it walks every heap, which
  // would hold up the caller that feeds all the others.
  void trim() {
    {
      const std::lock_guard lock(mutex);
      ++outstanding;
    }
    const auto finished = [this] {
      const std::lock_guard lock(mutex);
      if (--outstanding == 0) idle.notify_all();
    };
    try {
      arena.enqueue([finished] {
        ::malloc_trim(0);
        finished();
      });
    } catch (...) {
      finished();
      ::malloc_trim(0);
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

  // The stored bytes of `member`, into a kept buffer (prepare admits only stored members no
  // larger than the container).
  base::ByteView read_stored(const base::ZipEntry& member, base::Bytes& buffer) const {
    const auto size = static_cast<std::size_t>(member.uncompressed_size);
    buffer = buffers->take(size);
    // Stored sizes vary from chunk to chunk: a new buffer is rounded up, so that the next
    // chunk's, a little larger, still fits it.
    constexpr std::size_t GRAIN = 1048576;
    if (buffer.size() < size) buffer = base::Bytes(size + (GRAIN - size % GRAIN));
    return archive.read_into(member, buffer);
  }

  base::Bytes decode_stored(const std::string& codec, const base::ZipEntry& member,
                            std::int64_t raw_size) const {
    base::Bytes stored;
    const base::ByteView payload = read_stored(member, stored);
    // zstd decodes over a kept buffer; the other codecs make their own.
    base::Bytes spare =
        codec == "zstd" ? buffers->take(static_cast<std::size_t>(raw_size)) : base::Bytes();
    base::Bytes raw = runtime_codecs::decode_payload(codec, payload, raw_size, std::move(spare));
    buffers->give(std::move(stored));
    return raw;
  }

  ChunkBytes decode(Slot& slot) const {
    base::Bytes raw;
    if (slot.codec != "delta") {
      note_decoded();
      raw = decode_stored(slot.codec, *slot.member, slot.raw_size);
    } else {
      ChunkBytes base = slot.base_bytes;
      if (!base && slot.base_unverified) {
        base = std::make_shared<const base::Bytes>(std::move(*slot.base_unverified));
      } else if (!base && slot.base_member != nullptr) {
        note_decoded();
        base =
            buffers->share(decode_stored(slot.base_codec, *slot.base_member, slot.base_raw_size));
      }
      if (!base) return nullptr;
      if (!slot.base_bytes && format::sha256_bytes(*base) != slot.base_digest) return nullptr;
      slot.base_bytes = base;
      note_decoded();
      base::Bytes transformed = decode_stored(slot.delta_codec, *slot.member, slot.raw_size);
      raw =
          runtime_delta::decode_delta_in_place(slot.delta_transform, std::move(transformed), *base);
    }
    if (slot.proof != nullptr) return buffers->share(std::move(raw));
    if (format::sha256_bytes(raw) != slot.digest) {
      buffers->give(std::move(raw));
      return nullptr;
    }
    return buffers->share(std::move(raw));
  }

  void complete(const std::shared_ptr<Slot>& slot, ChunkBytes raw) {
    std::vector<std::shared_ptr<Slot>> dependents;
    std::vector<std::shared_ptr<Slot>> base_dependents;
    ChunkBytes base;  // set only once the worker has proved the base it decoded
    {
      const std::lock_guard lock(slot->mutex);
      slot->done = true;
      slot->bytes = raw;
      dependents = std::move(slot->dependents);
      base_dependents = std::move(slot->base_dependents);
      if (slot->base_member != nullptr) base = slot->base_bytes;
    }
    slot->finished.notify_all();
    if (hand_offs) hand_offs->note();
    const auto hand = [&](std::vector<std::shared_ptr<Slot>>& waiting, const ChunkBytes& bytes) {
      for (std::shared_ptr<Slot>& dependent : waiting) {
        if (bytes) {
          dependent->base_bytes = bytes;
          schedule(std::move(dependent));
        } else {
          complete(dependent, nullptr);
        }
      }
    };
    hand(dependents, raw);
    hand(base_dependents, base);
  }

  ~Pool() {
    stop = true;
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return outstanding == 0; });
  }

  tbb::task_arena& arena;
  const base::ZipReader& archive;
  std::shared_ptr<ChunkBuffers> buffers;
  std::shared_ptr<HandOffs> hand_offs;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t outstanding = 0;
};

RuntimeChunkCache::Prefetch::Prefetch(const RuntimeChunkCache& cache,
                                      const base::ZipReader& archive, const base::Json& chunks,
                                      std::vector<std::string_view> digests, std::size_t workers,
                                      std::vector<bool> defer_proofs,
                                      std::shared_ptr<HandOffs> hand_offs)
    : cache_(cache),
      archive_(archive),
      chunks_(chunks),
      digests_(std::move(digests)),
      skipped_ahead_(digests_.size(), false),
      defer_proofs_(std::move(defer_proofs)),
      hand_offs_(std::move(hand_offs)),
      maximum_slots_(2 * workers + 2),
      buffers_(std::make_shared<ChunkBuffers>(KEPT_BUFFER_BYTES)),
      pool_(std::make_unique<Pool>(workers, archive, buffers_, hand_offs_)) {}

RuntimeChunkCache::Prefetch::~Prefetch() {
  // Slots not yet started are skipped; the pool waits for those that run. Checks of chunks never
  // handed out are given up, so that nothing waits for them.
  for (const std::shared_ptr<Slot>& slot : window_) {
    if (slot->proof) slot->proof->resolve(ChunkProof::ABANDONED);
  }
  window_.clear();
  pool_.reset();
  buffers_->close();
}

std::shared_ptr<RuntimeChunkCache::Prefetch::Slot> RuntimeChunkCache::Prefetch::prepare(
    const std::string& digest, bool defer_proof) {
  auto slot = std::make_shared<Slot>();
  slot->digest = digest;
  const auto in_window = [&](const std::string& wanted) -> std::shared_ptr<Slot> {
    for (const std::shared_ptr<Slot>& other : window_) {
      if (other->digest == wanted && other->runnable) return other;
    }
    return nullptr;
  };
  // A slot whose worker decodes `wanted` from its member as a delta's base.
  const auto base_in_window = [&](const std::string& wanted) -> std::shared_ptr<Slot> {
    for (const std::shared_ptr<Slot>& other : window_) {
      if (other->runnable && other->base_member != nullptr && other->base_digest == wanted) {
        return other;
      }
    }
    return nullptr;
  };
  const base::Json* metadata = chunks_.find(digest);
  // Chunks the memory holds now, that an earlier slot brings or that were handed out with their
  // check still open, are left to the caller's call.
  // (A delta's base that an earlier slot decodes reaches the memory when that delta is taken.)
  if (metadata == nullptr || cache_.index_.contains(digest) || in_window(digest) ||
      handed(digest) || base_in_window(digest)) {
    return slot;
  }
  const std::string* codec = text_of(*metadata, "codec");
  const std::optional<std::int64_t> raw_size = raw_size_of(*metadata);
  if (codec == nullptr || !raw_size) return slot;
  slot->codec = *codec;
  slot->raw_size = *raw_size;
  std::shared_ptr<Slot> base_slot;
  std::shared_ptr<Slot> base_holder;
  const Handed* handed_base = nullptr;
  try {
    slot->member = stored_member(archive_, digest, *metadata);
    if (slot->member == nullptr) return slot;
    slot->footprint = slot->member->uncompressed_size + static_cast<std::uint64_t>(*raw_size);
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
      } else if (base_slot = nullptr; (handed_base = handed(*base)) != nullptr) {
        // Handed out with its check still open: rebuilt on those bytes, good once they are.
        slot->base_bytes = handed_base->bytes;
        slot->base_proof = handed_base->proof;
        slot->footprint += slot->base_bytes->size();
      } else if ((base_holder = base_in_window(*base)) != nullptr) {
        // Decoded and proved by that slot's worker for its own delta; held here too.
        slot->footprint += static_cast<std::uint64_t>(*base_size);
      } else if (*base_codec != "delta") {
        slot->base_codec = *base_codec;
        slot->base_raw_size = *base_size;
        slot->base_member = stored_member(archive_, *base, *base_metadata);
        if (slot->base_member == nullptr) return slot;
        slot->footprint +=
            slot->base_member->uncompressed_size + static_cast<std::uint64_t>(*base_size);
      } else {
        return slot;
      }
    }
  } catch (const std::exception&) {
    return slot;
  }
  slot->runnable = true;
  if (base_slot) slot->base_proof = base_slot->proof;
  if (defer_proof) {
    slot->proof = std::make_shared<ChunkProof>(digest);
    slot->proof->base = slot->base_proof;
  }
  if (base_holder) {
    std::unique_lock lock(base_holder->mutex);
    if (!base_holder->done) {
      base_holder->base_dependents.push_back(slot);
      return slot;
    }
    if (!base_holder->base_bytes) {
      lock.unlock();
      pool_->complete(slot, nullptr);
      return slot;
    }
    slot->base_bytes = base_holder->base_bytes;
  }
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
    const std::size_t position = next_++;
    if (skipped_ahead_[position]) continue;
    const bool defer = position < defer_proofs_.size() && defer_proofs_[position];
    std::shared_ptr<Slot> slot = prepare(std::string(digests_[position]), defer);
    slot->position = position;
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
    if (item != found && (*item)->proof) (*item)->proof->resolve(ChunkProof::ABANDONED);
  }
  // Each worker thread allocates from a heap of its own, which keeps what was freed there; handed
  // back once per window's worth of chunks, so that many workers do not raise the peak beyond
  // the stated bound.
  if (taken_bytes_ >= CHUNK_WINDOW_BYTES) {
    taken_bytes_ = 0;
    pool_->trim();
  }
  // The slot stays in the window until its chunk is handed out, so that what the window takes
  // in meanwhile finds it there rather than decoding its chunk again.
  window_.erase(window_.begin(), found);
  top_up();
  const auto leave = [&] {
    window_.pop_front();
    top_up();
  };
  std::optional<Prefetched> out = hand_out(slot, digest);
  leave();
  return out;
}

std::optional<Prefetched> RuntimeChunkCache::Prefetch::hand_out(const std::shared_ptr<Slot>& slot,
                                                                const std::string& digest) {
  if (!slot->runnable) return std::nullopt;
  std::unique_lock lock(slot->mutex);
  slot->finished.wait(lock, [&] { return slot->done; });
  lock.unlock();
  if (!slot->bytes) {
    if (slot->proof) slot->proof->resolve(ChunkProof::ABANDONED);
    return std::nullopt;
  }
  // A base still unproved is not the memory's to keep: its own consumer proves it.
  const bool proved_base = slot->codec == "delta" && slot->base_proof == nullptr;
  // Remembered before the slot leaves the window, so that what the window takes in next finds
  // the chunk handed out rather than decoding it again.
  if (slot->proof) remember_handed(digest, slot->bytes, slot->proof);
  return Prefetched{slot->bytes, proved_base ? slot->base_digest : std::string(),
                    proved_base ? slot->base_bytes : nullptr, slot->proof};
}

std::deque<std::shared_ptr<RuntimeChunkCache::Prefetch::Slot>>::iterator
RuntimeChunkCache::Prefetch::at(std::size_t position) {
  // The window holds its slots in plan order, with gaps where slots left out of order.
  const auto found = std::lower_bound(window_.begin(), window_.end(), position,
                                      [](const std::shared_ptr<Slot>& slot, std::size_t wanted) {
                                        return slot->position < wanted;
                                      });
  return found != window_.end() && (*found)->position == position ? found : window_.end();
}

void RuntimeChunkCache::Prefetch::remove(std::deque<std::shared_ptr<Slot>>::iterator slot) {
  window_bytes_ -= (*slot)->footprint;
  taken_bytes_ += (*slot)->footprint;
  window_.erase(slot);
  if (taken_bytes_ >= CHUNK_WINDOW_BYTES) {
    taken_bytes_ = 0;
    pool_->trim();
  }
}

std::optional<Prefetched> RuntimeChunkCache::Prefetch::take_at(std::size_t position,
                                                               const std::string& digest) {
  top_up();
  if (position >= next_) {
    // Decoded by the caller's call: no worker decodes it as well.
    if (position < skipped_ahead_.size()) skipped_ahead_[position] = true;
    return std::nullopt;
  }
  const auto found = at(position);
  if (found == window_.end()) return std::nullopt;
  if ((*found)->digest != digest) {
    // Not what the plan announced there: the caller's call reads it, and the slot goes.
    skip(position);
    return std::nullopt;
  }
  const std::shared_ptr<Slot> slot = *found;
  std::optional<Prefetched> out = hand_out(slot, digest);
  // The window takes in more only at the next call, once the caller's memory holds the base
  // this chunk brings: a slot announced now would decode that base again.
  remove(at(position));
  return out;
}

bool RuntimeChunkCache::Prefetch::ready(std::size_t position) {
  top_up();
  if (position >= next_) return false;
  const auto found = at(position);
  if (found == window_.end()) return true;
  const Slot& slot = **found;
  if (!slot.runnable) {
    // Left to the caller's call: ready once an earlier slot that brings the chunk (as its own or
    // as a delta's base) has handed it out, so that the call finds it rather than decoding it.
    for (auto other = window_.begin(); other != found; ++other) {
      const Slot& earlier = **other;
      if (earlier.runnable &&
          (earlier.digest == slot.digest ||
           (earlier.base_member != nullptr && earlier.base_digest == slot.digest))) {
        return false;
      }
    }
    return true;
  }
  const std::lock_guard lock((*found)->mutex);
  return slot.done;
}

void RuntimeChunkCache::Prefetch::skip(std::size_t position) {
  if (position >= next_) {
    if (position < skipped_ahead_.size()) skipped_ahead_[position] = true;
    return;
  }
  const auto found = at(position);
  if (found == window_.end()) return;
  if ((*found)->proof) (*found)->proof->resolve(ChunkProof::ABANDONED);
  remove(found);
  top_up();
}

std::size_t RuntimeChunkCache::Prefetch::low_water() const {
  return window_.empty() ? next_ : window_.front()->position;
}

void RuntimeChunkCache::Prefetch::remember_handed(const std::string& digest, ChunkBytes bytes,
                                                  std::shared_ptr<ChunkProof> proof) {
  // Checks no one will take up any more (their files given up) let go of their chunks here.
  std::erase_if(handed_, [](const auto& item) {
    const ChunkProof::State state = item.second.proof->state();
    return item.second.proof.use_count() == 1 || state == ChunkProof::REFUTED ||
           state == ChunkProof::ABANDONED;
  });
  handed_.insert_or_assign(digest, Handed{std::move(bytes), std::move(proof)});
}

const RuntimeChunkCache::Prefetch::Handed* RuntimeChunkCache::Prefetch::handed(
    const std::string& digest) {
  const auto found = handed_.find(digest);
  if (found == handed_.end()) return nullptr;
  const ChunkProof::State state = found->second.proof->state();
  if (state == ChunkProof::REFUTED || state == ChunkProof::ABANDONED) {
    handed_.erase(found);
    return nullptr;
  }
  return &found->second;
}

void RuntimeChunkCache::Prefetch::taken_up(const ChunkProof& proof) {
  const auto found = handed_.find(proof.digest);
  if (found != handed_.end() && found->second.proof.get() == &proof) handed_.erase(found);
}

void RuntimeChunkCache::plan(const base::ZipReader& archive, const base::Json& chunks,
                             std::vector<std::string_view> digests, std::size_t cap,
                             std::vector<bool> defer_proofs, std::shared_ptr<HandOffs> hand_offs) {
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
  const std::size_t workers = cap == 0 ? worker_count() : std::min(cap, worker_count());
  if (workers <= 1 || digests.empty()) return;
  prefetch_ = std::make_unique<Prefetch>(*this, archive, chunks, std::move(digests), workers,
                                         std::move(defer_proofs), std::move(hand_offs));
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

void DigestBudget::acquire(std::uint64_t& held, std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return held == 0 || used_ + bytes <= limit_; });
  used_ += bytes;
  held += bytes;
}

bool DigestBudget::fits(const std::uint64_t& held, std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  return held == 0 || used_ + bytes <= limit_;
}

void DigestBudget::release(std::uint64_t& held, std::uint64_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    used_ -= bytes;
    held -= bytes;
  }
  changed_.notify_all();
  if (hand_offs_) hand_offs_->note();
}

namespace {

// Hashes `bytes` into the file's digest and, with a check, into the chunk's own, and settles it.
void hash_chunk(base::Sha256& file, const base::Bytes& bytes, ChunkProof* proof) {
  if (proof == nullptr) {
    file.update(bytes);
    return;
  }
  // One pass over the bytes for both digests.
  base::Sha256 own;
  base::sha256_update_both(file, own, bytes);
  proof->resolve(base::hex_encode(own.finish()) == proof->digest ? ChunkProof::PROVED
                                                                 : ChunkProof::REFUTED);
}

}  // namespace

struct DigestStream::State {
  struct Queued {
    ChunkBytes bytes;
    std::shared_ptr<ChunkProof> proof;
  };
  base::Sha256 hash;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Queued> queue;
  std::shared_ptr<DigestBudget> budget;
  std::uint64_t held = 0;  // what the queue holds of the budget
  bool finishing = false;
  bool hashing = false;  // a chunk taken off the queue is being hashed
  bool hashed = false;
  std::jthread thread;

  void work(const std::stop_token& stop) {
    for (;;) {
      Queued next;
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
        hashing = true;
      }
      // The budget bounds the chunks waiting: the next one may enter while this one is hashed,
      // so that the digest never waits for the writer's hand-off between two chunks.
      budget->release(held, next.bytes->size());
      hash_chunk(hash, *next.bytes, next.proof.get());
      next = {};
      {
        const std::lock_guard lock(mutex);
        hashing = false;
      }
      // A caller waiting for this chunk's check, or for the whole file, learns it is done.
      budget->note_hashed();
    }
  }
};

DigestStream::DigestStream(std::uint64_t expected_bytes, std::shared_ptr<DigestBudget> budget)
    : state_(std::make_unique<State>()) {
  state_->budget =
      budget != nullptr ? std::move(budget) : std::make_shared<DigestBudget>(DIGEST_QUEUE_BYTES);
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
  for (const State::Queued& queued : state_->queue) {
    if (queued.proof) queued.proof->resolve(ChunkProof::ABANDONED);
  }
  // Chunks never hashed (a stream given up) leave the shared budget to the other streams.
  if (state_->held != 0) state_->budget->release(state_->held, state_->held);
}

void DigestStream::update(ChunkBytes bytes, std::shared_ptr<ChunkProof> proof) {
  if (!state_->thread.joinable()) {
    hash_chunk(state_->hash, *bytes, proof.get());
    return;
  }
  state_->budget->acquire(state_->held, bytes->size());
  try {
    const std::lock_guard lock(state_->mutex);
    state_->queue.push_back({std::move(bytes), proof});
  } catch (...) {
    // Not queued (out of memory): nothing will settle the check.
    if (proof) proof->resolve(ChunkProof::ABANDONED);
    throw;
  }
  state_->changed.notify_all();
}

bool DigestStream::drained() {
  if (!state_->thread.joinable()) return true;
  const std::lock_guard lock(state_->mutex);
  return state_->queue.empty() && !state_->hashing;
}

bool DigestStream::has_room(std::uint64_t bytes) {
  return !state_->thread.joinable() || state_->budget->fits(state_->held, bytes);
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
