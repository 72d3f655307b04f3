// The worker threads behind verification and the restores: chunks decoded and checked ahead of
// the caller, and file digests hashed beside it. Private to the runtime_restore files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/zip.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::runtime_restore {

// Counts one chunk payload decoded (see decoded_chunk_count).
void note_decoded() noexcept;

// Chunk buffers let go of by their last holder, kept for the next chunk a worker reads or decodes:
// a fresh buffer of a few MiB is a new mapping whose pages the kernel faults in and clears, and
// workers faulting at once wait on the process's one memory map. Safe from any thread.
class ChunkBuffers : public std::enable_shared_from_this<ChunkBuffers> {
 public:
  explicit ChunkBuffers(std::uint64_t limit_bytes) : limit_(limit_bytes) {}

  // A kept buffer of at least `size` bytes, its contents stale; an empty one when none is.
  base::Bytes take(std::size_t size);
  // Keeps `buffer` while the kept ones stay within the limit; frees it otherwise.
  void give(base::Bytes&& buffer) noexcept;
  // `bytes` as a chunk whose buffer comes back here when its last holder lets go of it.
  ChunkBytes share(base::Bytes&& bytes);
  // Frees what is kept and keeps nothing more: for when no worker decodes any longer, while
  // chunks shared from here may live on in the cache.
  void close() noexcept;

 private:
  std::mutex mutex_;
  std::vector<base::Bytes> kept_;
  std::uint64_t kept_bytes_ = 0;
  std::uint64_t limit_;
};

// The check of a chunk's digest that its consumer makes while it hashes the chunk for its file (one
// pass over the bytes for both digests), rather than the worker that decoded it. A delta chunk
// rebuilt on a base that is itself still unproved holds that base's check: the chunk is good only
// once both are proved. Safe from any thread.
struct ChunkProof {
  enum State : std::uint8_t { PENDING, PROVED, REFUTED, ABANDONED };

  explicit ChunkProof(std::string digest) : digest(std::move(digest)) {}

  // Settles a pending check; a settled one stays as it is.
  void resolve(State outcome);
  // This check's own state, without waiting.
  State state();
  // Whether the chunk is good (PROVED), bad or of unknown state (REFUTED or ABANDONED: fetched anew
  // to learn why) or not known yet (PENDING), its base's check included; with `wait`, never
  // PENDING.
  State outcome(bool wait);

  const std::string digest;  // what the bytes must hash to
  std::shared_ptr<ChunkProof> base;

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  State state_ = PENDING;
};

// A chunk decoded by a worker: proved, or with the check its consumer makes; for a delta chunk,
// also the base it was rebuilt on when that base is proved.
struct Prefetched {
  ChunkBytes bytes;
  std::string base_digest;
  ChunkBytes base_bytes;
  std::shared_ptr<ChunkProof> proof;  // null when proved
};

// A count of the hand-offs between the threads of one operation (a chunk decoded, a chunk taken
// off a digest's queue or hashed), for a caller that waits until any of them moves rather than
// for one in particular. Safe from any thread.
class HandOffs {
 public:
  std::uint64_t seen();
  void note() noexcept;
  // Returns once the count has moved past `seen`.
  void wait_past(std::uint64_t seen);

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t count_ = 0;
};

class RuntimeChunkCache::Prefetch {
 public:
  // The workers leave the digest of a chunk they decode at a position `defer_proofs` marks to its
  // consumer; each chunk they finish is noted in `hand_offs` (may be null).
  Prefetch(const RuntimeChunkCache& cache, const base::ZipReader& archive, const base::Json& chunks,
           std::vector<std::string_view> digests, std::size_t workers,
           std::vector<bool> defer_proofs, std::shared_ptr<HandOffs> hand_offs);
  // Stops the workers: what runs finishes its chunk, what waits is dropped.
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // The chunk `digest` when it is among the next announced ones and its worker proved it (waits
  // for that); nothing when it is not or the worker failed. Chunks announced before it are
  // dropped. Keeps the window full.
  std::optional<Prefetched> take(const std::string& digest);
  // The chunk at plan position `position` (whose digest is `digest`), as take() gives it, for a
  // caller that asks for the chunks of several streams each in its own order: no other position
  // is dropped, and the window frees the slot wherever it lies. A position not announced yet is
  // decoded by the caller and never by a worker.
  std::optional<Prefetched> take_at(std::size_t position, const std::string& digest);
  // Whether take_at(position) would return without waiting for a worker. Keeps the window full.
  bool ready(std::size_t position);
  // Whether the window has announced `position`.
  bool announced(std::size_t position) const { return position < next_; }
  // The caller will not ask for `position`: its slot, if any, leaves the window.
  void skip(std::size_t position);
  // The lowest position not yet taken or skipped.
  std::size_t low_water() const;

  // A chunk take() handed out with its check left to the consumer, until that check is taken up:
  // what a later chunk needs of it (as its own bytes or a delta's base) is not decoded again.
  struct Handed {
    ChunkBytes bytes;
    std::shared_ptr<ChunkProof> proof;
  };
  // The chunk `digest` as handed out, unless its check has failed or been given up.
  const Handed* handed(const std::string& digest);
  // The consumer has taken up `proof` (the memory holds the chunk when it was proved).
  void taken_up(const ChunkProof& proof);

  struct Slot;
  struct Pool;

 private:
  std::shared_ptr<Slot> prepare(const std::string& digest, bool defer_proof);
  void top_up();
  std::deque<std::shared_ptr<Slot>>::iterator at(std::size_t position);
  void remove(std::deque<std::shared_ptr<Slot>>::iterator slot);
  std::optional<Prefetched> hand_out(const std::shared_ptr<Slot>& slot, const std::string& digest);
  void remember_handed(const std::string& digest, ChunkBytes bytes,
                       std::shared_ptr<ChunkProof> proof);

  const RuntimeChunkCache& cache_;
  const base::ZipReader& archive_;
  const base::Json& chunks_;
  std::vector<std::string_view> digests_;  // into the manifest
  std::size_t next_ = 0;
  std::vector<bool> skipped_ahead_;  // positions given up before the window announced them
  std::vector<bool> defer_proofs_;
  std::shared_ptr<HandOffs> hand_offs_;
  std::size_t maximum_slots_;
  std::deque<std::shared_ptr<Slot>> window_;
  std::unordered_map<std::string, Handed> handed_;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t taken_bytes_ = 0;  // since the allocator last gave back what the workers freed
  std::shared_ptr<ChunkBuffers> buffers_;
  std::unique_ptr<Pool> pool_;
};

// One chunk's digest at a time, taken on a thread of its own while the caller decodes the next.
class RuntimeChunkCache::ProofThread {
 public:
  // Null when the process cannot start threads of its own (a child forked after the pool's).
  static std::unique_ptr<ProofThread> make();
  ProofThread();
  ~ProofThread();
  ProofThread(const ProofThread&) = delete;
  ProofThread& operator=(const ProofThread&) = delete;

  // Starts hashing `bytes`; the previous start must have been waited for.
  void start(ChunkBytes bytes);
  // The hex SHA-256 of the bytes started last; the thread has let go of them by then.
  std::string wait();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// What the digests of one operation hold waiting, shared between them: a digest that falls behind
// for a moment (its thread preempted) takes up what the others leave, rather than stopping their
// writer at once. Safe from any thread.
class DigestBudget {
 public:
  // Each release, and each chunk a stream hashes, is noted in `hand_offs` (may be null).
  explicit DigestBudget(std::uint64_t bytes, std::shared_ptr<HandOffs> hand_offs = nullptr)
      : limit_(bytes), hand_offs_(std::move(hand_offs)) {}

  // Waits until `bytes` more fit or `held`, what the calling stream holds (changed only through
  // this budget), is 0; then counts them in both.
  void acquire(std::uint64_t& held, std::uint64_t bytes);
  // Whether acquire() would return at once.
  bool fits(const std::uint64_t& held, std::uint64_t bytes);
  void release(std::uint64_t& held, std::uint64_t bytes);
  void note_hashed() noexcept {
    if (hand_offs_) hand_offs_->note();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t used_ = 0;
  std::uint64_t limit_;
  std::shared_ptr<HandOffs> hand_offs_;
};

// SHA-256 over a sequence of chunks, computed on a thread of its own when there are workers and
// `expected_bytes` is large. The chunks are held, not copied, until they are hashed: the chunk
// being hashed, and waiting ones within `budget` (by default one of DIGEST_QUEUE_BYTES of its
// own), or one chunk when it alone is larger. A chunk given with its check is hashed for that
// check in the same pass, and the check settled; checks of chunks never hashed (the stream
// destroyed first) are abandoned.
class DigestStream {
 public:
  explicit DigestStream(std::uint64_t expected_bytes,
                        std::shared_ptr<DigestBudget> budget = nullptr);
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;

  void update(ChunkBytes bytes, std::shared_ptr<ChunkProof> proof = nullptr);
  // Whether update() of `bytes` bytes would return without waiting for the budget.
  bool has_room(std::uint64_t bytes);
  // Whether every chunk given so far has been hashed (finish_hex() then returns at once).
  bool drained();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vellox::runtime_restore
