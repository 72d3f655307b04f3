// The restore driver: decodes the records of a payload file on the process's worker threads, writes
// them in order into a temporary beside the destination on the caller's thread, checks each record
// and the whole file, then publishes it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

// A field the index reader has already checked to be a non-negative 64-bit integer.
std::uint64_t checked_integer(const base::Json& object, std::string_view key) {
  const base::Json* value = object.find(key);
  if (value == nullptr) throw std::out_of_range("zediduradi record has no " + std::string(key));
  if (value->is_bool()) return value->as_bool() ? 1 : 0;
  return value->to_uint64().value();
}

const base::Json& member(const base::Json& object, std::string_view key) {
  const base::Json* value = object.find(key);
  if (value == nullptr) throw std::out_of_range("zediduradi record has no " + std::string(key));
  return *value;
}

// A record whose decode can mark its bytes as it goes (an ANS float field): only such a record
// is worth leaving to a worker for the caller to follow.
bool markable(const base::Json& record) {
  const base::Json* codec = record.find("codec");
  return codec != nullptr && codec->is_string() && codec->as_string() == "float-field-ans-v1";
}

bool is_reference(const base::Json& record) {
  const base::Json* codec = record.find("codec");
  return codec != nullptr && codec->is_string() && codec->as_string() == "reference-v1";
}

// The records of a restore, each produced (decoded and checked), written and then handed to the
// caller in record order. Three kinds of work, each taken by whichever thread finds it first:
// - producing a stored record: workers claim short runs of records while the window has room; the
//   caller produces the record it needs next itself when no worker has claimed it;
// - writing: one thread at a time holds the turn to write the next records in order (and to
//   produce the reference records, which copy bytes already written), so that a write never
//   overtakes a record that failed and writeback of what is written starts early. Beside workers
//   the holder of the turn also writes a marked record's bytes at its place in the file as its
//   decode makes them final, in pieces, before the record's checks at its end: the temporary is
//   this call's alone and is removed on any failure, and the reference records read only what
//   was written in order, so no one ever sees those bytes unless every check passes. A worker
//   left idle takes such a piece (the caller, when none is, before it waits);
// - the caller digests the records into the file's digest in order as soon as they are produced
//   (in the pass that checks the record's own digest, when it produced the record itself), running
//   ahead of the writes, and reports each record once it is written, then frees its slot. Beside
//   workers it leaves every large record to them, and follows the one it digests next as its
//   worker decodes it: the float-field records that join as they decode mark how far their bytes
//   are final, and the caller's digest takes them as they come, with the record's own digest in
//   the same pass, so that the file's digest, one serial stream, starts with the first record's
//   decode rather than after it. Any other record a worker decodes alone is marked whole once
//   decoded. The record's checks at its end still decide whether it is good;
// - whoever writes the last record syncs the file at once, while the caller may still be
//   digesting.
// A record's outcome (its bytes, or what its production or its write threw) is reported by the
// caller when it reaches that record, as the one-thread loop would; what happens ahead of that
// point (productions, digests, writes, the sync) is work no call to the caller can tell from the
// one-thread loop's.
class RecordPipeline {
 public:
  // Records held ahead of the caller at most, however small.
  static constexpr std::size_t RING = 4096;
  // A worker claims consecutive records until their raw and stored bytes reach this much, so that
  // small records cost one hand-off per run rather than one each.
  static constexpr std::uint64_t CLAIM_BYTES = 262144;
  // Consecutive stored records are decoded together, so that their entropy streams share one
  // loop: this many at most, and the caller's own run within this many bytes.
  static constexpr std::size_t RUN_RECORDS = 16;
  // Alone, the caller's runs are longer: the more streams a loop has to choose from, the less of
  // it runs on fewer lanes at its end.
  static constexpr std::size_t ALONE_RUN_RECORDS = 64;
  static constexpr std::uint64_t RUN_BYTES = 33554432;
  // Writeback of the written bytes is started every time this much more has been written.
  // Small, so that little is left for the final sync to wait for.
  static constexpr std::uint64_t WRITEBACK_STEP = 1048576;
  // Beside workers, a record of this many raw bytes or more is decoded alone (its bytes marked as
  // they are decoded) and left to the workers by the caller.
  static constexpr std::uint64_t MARKED_BYTES = CLAIM_BYTES;
  // A marked record's final bytes are written into the file in pieces of this much at most while
  // it is still decoding, so that the write and the disk's writeback run under the decode; less
  // only for its last piece.
  static constexpr std::size_t PIECE_BYTES = 1048576;
  // How long the caller waits for the pool's first threads before it decodes a record itself: they
  // come within a fraction of this, unless the pool is busy with other work.
  static constexpr std::chrono::milliseconds ARRIVAL_WAIT{2};

  // `alone`: no worker decodes beside the caller, whose own runs are then as long as the window and
  // ALONE_RUN_RECORDS allow; beside workers it produces one record at a time, leaving them the
  // rest. `helpers`: the pool's threads that call work() beside the caller.
  RecordPipeline(const base::JsonArray& records, const base::ByteSource& archive,
                 std::uint64_t payload_start, int out, const fs::path& temporary, bool alone,
                 std::size_t helpers)
      : caller_run_(alone ? ALONE_RUN_RECORDS : 1),
        records_(records),
        archive_(archive),
        payload_start_(payload_start),
        out_(out),
        temporary_(temporary.string()),
        slots_(std::min<std::size_t>(RING, records.size())),
        streams_(std::make_unique<Stream[]>(slots_.size())),
        helpers_(alone ? 0 : helpers),
        sizes_(records.size()),
        costs_(records.size()),
        cost_before_(records.size() + 1),
        taken_ahead_(records.size()) {
    for (std::size_t at = 0; at < records.size(); ++at) {
      sizes_[at] = declared(records[at], "size");
      costs_[at] = saturating_add(sizes_[at], declared(records[at], "payload_size"));
      cost_before_[at + 1] = saturating_add(cost_before_[at], costs_[at]);
      if (helpers_ > 0 && costs_[at] >= MARKED_BYTES && !is_reference(records[at])) {
        largest_.push_back(at);
      }
    }
    std::stable_sort(largest_.begin(), largest_.end(),
                     [&](std::size_t a, std::size_t b) { return costs_[a] > costs_[b]; });
  }

  // A worker: produces and writes records until none is left to do or stop() is called.
  void work() {
    const ZstdDecompressor decompressor{};
    std::vector<Bytes> payloads;
    std::unique_lock lock(mutex_);
    ++arrived_;
    for (;;) {
      if (stopped_) return;
      if (!writing_ && can_write()) {
        write_records(lock, records_.size());
        continue;
      }
      if (const std::optional<std::size_t> ahead = due_ahead()) {
        take_ahead(*ahead);
        lock.unlock();
        produce_stored(*ahead, *ahead + 1, payloads, decompressor);
        lock.lock();
        continue;
      }
      if (next_ < records_.size() && has_room()) {
        const std::size_t first = next_;
        std::uint64_t claimed = 0;
        do {
          claimed = saturating_add(claimed, claim());
        } while (next_ < records_.size() && claimed < CLAIM_BYTES && !taken_ahead_[next_] &&
                 has_room());
        const std::size_t end = next_;
        pass_taken_ahead();
        lock.unlock();
        for (std::size_t at = first; at < end;) {
          if (is_reference(records_[at])) {
            ++at;
            continue;
          }
          const std::size_t group = stored_run_end(at, end);
          produce_stored(at, group, payloads, decompressor);
          // Only the record the writing waits for lets more be written.
          const std::size_t waited = write_next_.load(std::memory_order_relaxed);
          const bool due = waited >= at && waited < group;
          at = group;
          if (due && !writing_.load(std::memory_order_relaxed)) {
            lock.lock();
            if (!writing_ && can_write()) write_records(lock, records_.size());
            lock.unlock();
          }
        }
        lock.lock();
        continue;
      }
      if (!writing_ && piece_due()) {
        write_records(lock, records_.size(), SIZE_MAX);
        continue;
      }
      // Nothing to claim: one worker stays while there are records to write, so that the caller
      // does not write them itself; the others leave, so that the end need not wake them all.
      if (next_ >= records_.size() &&
          (write_next_ >= records_.size() || write_stopped_ || idle_workers_ > 0)) {
        return;
      }
      ++idle_workers_;
      work_.wait(lock);
      --idle_workers_;
    }
  }

  // Record `at` produced, checked and added to `file_hash`; throws what its production threw. The
  // caller asks for every record once, in order (digested() records are in `file_hash`), so that a
  // record it produces itself is digested for the file as it is checked.
  void digest(std::size_t at, base::Sha256& file_hash) {
    std::unique_lock lock(mutex_);
    digest(lock, at, file_hash);
  }

  // Waits until record `at` is written, digesting the records after it meanwhile as they are
  // produced, and writing itself when a write is due and no worker makes it, then frees the
  // record's slot (it is reported); throws what the record's write threw.
  void written(std::size_t at, base::Sha256& file_hash) {
    Bytes freed;  // outside the lock
    std::unique_lock lock(mutex_);
    for (;;) {
      Slot& slot = slot_of(at);
      if (slot.state == State::Written) {
        if (slot.error) std::rethrow_exception(slot.error);
        freed = std::move(slot.bytes);
        // Alone, the caller decodes every record: its next outputs reuse this one's pages.
        if (alone()) own_outputs_.keep(std::move(freed));
        if (release(at)) {
          lock.unlock();
          work_.notify_one();
        }
        return;
      }
      if (digestible(digested_)) {
        try {
          digest(lock, digested_, file_hash);
        } catch (...) {
          // Kept in the slot, thrown when the caller reaches that record.
        }
        continue;
      }
      if (!writing_ && can_write()) {
        write_records(lock, at + 1);
        continue;
      }
      if (digested_ < records_.size() && follow(lock, digested_, file_hash)) continue;
      if (caller_writes_piece(lock)) continue;
      caller_at_ = digested_;
      wait_as_caller(lock);
    }
  }

  std::size_t digested() const { return digested_; }

  // Waits for the file's sync, made by whoever wrote the last record (or here, when there was
  // none); throws what it threw.
  void synced() {
    std::unique_lock lock(mutex_);
    if (!sync_started_) sync(lock);
    while (!sync_done_) wait_as_caller(lock);
    if (sync_error_) std::rethrow_exception(sync_error_);
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    work_.notify_all();
    ready_.notify_all();
  }

 private:
  enum class State : std::uint8_t { Free, Claimed, Produced, Written };
  struct Slot {
    std::uint64_t cost = 0;
    State state = State::Free;
    bool reference = false;
    // Produced by a worker, which left the record's digest to the caller's pass over the bytes.
    bool digest_unchecked = false;
    bool file_hashed = false;  // already in the caller's digest of the file
    Bytes bytes;
    Bytes lent;  // a marked buffer the record's bytes are not: the caller may still read it
    std::exception_ptr error;         // of the production (Produced) or of the write (Written)
    std::exception_ptr digest_error;  // the caller's check of a digest left to it
    // A piece written ahead of the record's turn failed: its write fails with this at its turn.
    std::exception_ptr piece_error;
    std::size_t piece_writeback = 0;  // pieces before this have had their writeback started
  };
  // How far a worker's decode of a record has made its bytes final, read by the caller outside the
  // lock: `reached` is stored after the bytes before it are written (release), `data` before the
  // first mark.
  struct Stream {
    std::atomic<const std::uint8_t*> data{nullptr};
    std::atomic<std::size_t> size{0};
    std::atomic<std::size_t> reached{0};
    // Bytes [0, early) of the buffer are in the file, written ahead of the record's turn by the
    // holder of the turn to write (the only thread that changes it).
    std::atomic<std::size_t> early{0};
  };

  // The mark a worker hands the decoder of a record: the buffer it lends stays here (or, once
  // produced, in the record's slot) until the caller frees the slot, so that the caller may read
  // it whatever the decoder does.
  class Marker final : public OutputMark {
   public:
    Marker(RecordPipeline& pipeline, std::size_t at) : pipeline_(pipeline), at_(at) {}
    std::uint8_t* buffer(std::size_t size) override {
      buffer_.resize(size);
      Stream& stream = pipeline_.stream_of(at_);
      stream.size.store(size, std::memory_order_relaxed);
      stream.data.store(buffer_.data(), std::memory_order_release);
      used_ = true;
      pipeline_.began_marking(at_);
      return buffer_.data();
    }
    void reached(std::size_t bytes) noexcept override { pipeline_.marked(at_, bytes); }
    Bytes take() override { return std::move(buffer_); }
    // A record that marked nothing as it decoded: its bytes, final once decoded, marked whole, so
    // that the caller's digest of the file can take them while the worker checks them.
    void whole(const Bytes& bytes) {
      Stream& stream = pipeline_.stream_of(at_);
      stream.size.store(bytes.size(), std::memory_order_relaxed);
      stream.data.store(bytes.data(), std::memory_order_release);
      used_ = true;
      pipeline_.began_marking(at_);
      pipeline_.marked(at_, bytes.size());
    }
    bool used() const { return used_; }
    Bytes& left() { return buffer_; }

   private:
    RecordPipeline& pipeline_;
    std::size_t at_;
    Bytes buffer_;
    bool used_ = false;
  };

  Stream& stream_of(std::size_t at) { return streams_[at % RING]; }
  const Stream& stream_of(std::size_t at) const { return streams_[at % RING]; }

  // Record `at` has a marked buffer: its pieces may be written ahead of its turn when it is large.
  // A small one is written in one call at its turn, as on one thread, so that a failing write or
  // writeback falls on the record it falls on there.
  void began_marking(std::size_t at) {
    if (piece_limit(at) < MARKED_BYTES) return;
    const std::lock_guard lock(mutex_);
    marking_.push_back(at);
  }

  // A worker's decode of record `at` has made `bytes` final; the caller is woken when it waits for
  // that record. Its wait checks the mark again after it says what it waits for, so that a mark
  // between its check and its wait is not lost (both sides sequentially consistent). When a piece
  // is due, an idle worker is woken to write it (the caller, when no worker is idle): a piece
  // missed here is written at the record's turn.
  void marked(std::size_t at, std::size_t bytes) noexcept {
    Stream& stream = stream_of(at);
    stream.reached.store(bytes, std::memory_order_seq_cst);
    const bool caller = caller_needs_.load(std::memory_order_seq_cst) == at;
    const std::size_t early = stream.early.load(std::memory_order_relaxed);
    const bool piece =
        !writing_.load(std::memory_order_relaxed) && bytes > early &&
        (bytes - early >= PIECE_BYTES || bytes == stream.size.load(std::memory_order_relaxed));
    if (!caller && !piece) return;
    bool wake_caller = false;
    bool wake_worker = false;
    {
      const std::lock_guard lock(mutex_);
      wake_worker = piece && idle_workers_ > 0;
      wake_caller = caller_waiting_ && (caller || (piece && !wake_worker));
    }
    if (wake_caller) ready_.notify_one();
    if (wake_worker) work_.notify_one();
  }

  // Bytes of record `at` that a worker's decode has marked and the caller has not yet digested.
  bool unfollowed_marks(std::size_t at) {
    if (at >= next_ || slot_of(at).state != State::Claimed) return false;
    const std::size_t hashed = follow_at_ == at ? follow_hashed_ : 0;
    return stream_of(at).reached.load(std::memory_order_seq_cst) > hashed;
  }

  // Digests what a worker has marked of record `at` (not yet produced) since the caller last
  // looked; true when there was some. The record is digested for itself too, beside the file's
  // digest, in the same pass, which costs the caller no more than the file's alone: the worker
  // is spared that check, and its record is there as soon as it is decoded.
  bool follow(std::unique_lock<std::mutex>& lock, std::size_t at, base::Sha256& file_hash) {
    if (!unfollowed_marks(at)) return false;
    Stream& stream = stream_of(at);
    const std::size_t reached = stream.reached.load(std::memory_order_acquire);
    if (follow_at_ != at) {
      follow_at_ = at;
      follow_hashed_ = 0;
      follow_data_ = stream.data.load(std::memory_order_acquire);
      follow_start_.emplace(file_hash.copy());
      follow_record_.emplace();
    }
    const ByteView piece(follow_data_ + follow_hashed_, reached - follow_hashed_);
    lock.unlock();
    base::sha256_update_both(*follow_record_, file_hash, piece);
    lock.lock();
    follow_hashed_ = reached;
    return true;
  }

  // Record `at`, followed as it was decoded, is produced as `bytes`: the rest of it digested, and
  // its own digest checked when the worker left that to the caller. False when its bytes are not
  // those followed (a stream joined again in two steps): the file's digest is then back where the
  // record began, for the record to be digested whole.
  bool finish_following(std::unique_lock<std::mutex>& lock, std::size_t at, Slot& slot,
                        base::Sha256& file_hash) {
    follow_at_ = SIZE_MAX;
    const ByteView bytes = slot.bytes;
    if (bytes.data() != follow_data_ || bytes.size() < follow_hashed_) {
      file_hash = std::move(*follow_start_);
      return false;
    }
    const ByteView rest = bytes.subspan(follow_hashed_);
    const bool check = slot.digest_unchecked;
    lock.unlock();
    std::exception_ptr error;
    try {
      if (check) {
        base::sha256_update_both(*follow_record_, file_hash, rest);
        compare_digest(records_[at], follow_record_->finish_hex());
      } else {
        file_hash.update(rest);
      }
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    slot.digest_unchecked = false;
    if (error) {
      slot.digest_error = error;
      std::rethrow_exception(error);
    }
    digested_ = at + 1;
    return true;
  }

  // Beside workers the caller's digest is what every record waits for: it leaves a large record
  // that marks its bytes to a worker that is free or yet to come (and follows its marks) rather
  // than decoding it itself.
  // It waits for the pool's threads to come only so long, as they may be busy with other work.
  bool leave_to_workers(std::unique_lock<std::mutex>& lock, std::size_t at) {
    if (!marks_large() || cost_of(at) < MARKED_BYTES || !markable(records_[at])) return false;
    if (idle_workers_ > 0 && has_room()) {
      work_.notify_one();
      wait_as_caller(lock);
      return true;
    }
    if (arrived_ >= helpers_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!arrival_deadline_) arrival_deadline_ = now + ARRIVAL_WAIT;
    if (now >= *arrival_deadline_) return false;
    caller_waiting_ = true;
    caller_needs_.store(caller_at_, std::memory_order_seq_cst);
    ready_.wait_until(lock, *arrival_deadline_);
    caller_waiting_ = false;
    caller_needs_.store(SIZE_MAX, std::memory_order_relaxed);
    return true;
  }

  // Frees the slot of record `at` (its bytes taken); true when an idle worker should look for a
  // claim.
  bool release(std::size_t at) {
    Slot& slot = slot_of(at);
    in_flight_ -= slot.cost;
    slot = Slot{};
    Stream& stream = stream_of(at);
    stream.data.store(nullptr, std::memory_order_relaxed);
    stream.size.store(0, std::memory_order_relaxed);
    stream.reached.store(0, std::memory_order_relaxed);
    stream.early.store(0, std::memory_order_relaxed);
    released_ = at + 1;
    // Only room for another claim gives an idle worker something to do: waking one for nothing
    // costs the caller its next turn at the lock.
    return idle_workers_ > 0 && next_ < records_.size() && has_room();
  }

  // Record `at` can be digested now without waiting: its bytes are there and sound.
  bool digestible(std::size_t at) {
    if (at >= next_) return false;
    const Slot& slot = slot_of(at);
    return !slot.error && !slot.digest_error &&
           (slot.state == State::Written || (slot.state == State::Produced && !slot.reference));
  }

  void digest(std::unique_lock<std::mutex>& lock, std::size_t at, base::Sha256& file_hash) {
    caller_at_ = at;
    for (;;) {
      if (next_ <= at && leave_to_workers(lock, at)) continue;
      if (next_ <= at) {
        // The caller's own run: the next stored records while the window has room (one beside
        // workers), decoded together and digested for the file in order as they are checked.
        std::uint64_t claimed = claim();
        if (is_reference(records_[at])) pass_taken_ahead();
        if (!is_reference(records_[at])) {
          while (next_ < records_.size() && next_ - at < caller_run_ && claimed < RUN_BYTES &&
                 !is_reference(records_[next_]) && !taken_ahead_[next_] && has_room()) {
            claimed = saturating_add(claimed, claim());
          }
          const std::size_t end = next_;
          pass_taken_ahead();
          lock.unlock();
          produce_stored(at, end, own_payloads_, own_decompressor_, &file_hash,
                         alone() ? &own_outputs_ : nullptr);
          lock.lock();
        }
        continue;
      }
      Slot& slot = slot_of(at);
      if (slot.state == State::Written || (slot.state == State::Produced && !slot.reference)) {
        if (slot.error) std::rethrow_exception(slot.error);
        if (slot.digest_error) std::rethrow_exception(slot.digest_error);
        // The caller, the only reader of a buffer the record's bytes are not (but for a piece
        // being written from it), is done with it.
        if (!slot.lent.empty() && piece_at_ != at) {
          stream_of(at).data.store(nullptr, std::memory_order_relaxed);
          Bytes lent = std::move(slot.lent);
          lock.unlock();
          lent = Bytes();
          lock.lock();
        }
        if (follow_at_ == at && finish_following(lock, at, slot, file_hash)) return;
        // The slot's bytes stay until written(at) frees it, which only this thread calls.
        const ByteView bytes = slot.bytes;
        if (slot.digest_unchecked) {
          lock.unlock();
          std::exception_ptr error;
          try {
            check_digest(records_[at], bytes, &file_hash);
          } catch (...) {
            error = std::current_exception();
          }
          lock.lock();
          // Reported when the caller reaches the record, as its production's error would be.
          if (error) slot.digest_error = error;
          slot.digest_unchecked = false;
          if (error) std::rethrow_exception(error);
          digested_ = at + 1;
          return;
        }
        if (!slot.file_hashed) {
          lock.unlock();
          file_hash.update(bytes);
          lock.lock();
        }
        digested_ = at + 1;
        return;
      }
      if (slot.reference && !writing_ && can_write()) {
        write_records(lock, at + 1);
        continue;
      }
      if (follow(lock, at, file_hash)) continue;
      if (caller_writes_piece(lock)) continue;
      wait_as_caller(lock);
    }
  }

  static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return base::add_overflows(a, b, sum) ? UINT64_MAX : sum;
  }

  Slot& slot_of(std::size_t at) { return slots_[at % RING]; }
  const Slot& slot_of(std::size_t at) const { return slots_[at % RING]; }

  bool alone() const { return caller_run_ > 1; }

  // A record's size field as its unchecked outside input says, 0 where it says none.
  static std::uint64_t declared(const base::Json& record, std::string_view key) {
    const base::Json* value = record.find(key);
    return value != nullptr ? value->to_uint64().value_or(0) : 0;
  }

  // The raw and stored bytes a record holds while it waits for the caller. Sizes are unchecked
  // outside input: the sum saturates.
  std::uint64_t cost_of(std::size_t at) const { return costs_[at]; }

  // Room for the next record: within the window and the ring, or none in flight (so that one larger
  // than the window still passes).
  bool has_room() const {
    if (next_ >= released_ + RING) return false;
    if (in_flight_ == 0) return true;
    return in_flight_ <= RESTORE_WINDOW_BYTES &&
           cost_of(next_) <= RESTORE_WINDOW_BYTES - in_flight_;
  }

  // Beside workers, a large record worth claiming ahead of the records before it: one whose decode
  // alone outlasts every worker's share of what is left to claim, so that the longest decodes do
  // not start when the others are done. Largest first; only while the records up to it still fit
  // the window beside what is in flight (costs of records taken ahead count twice there: the bound
  // only errs on the safe side), so that a record the caller reaches first is never kept out of
  // the window by one it reaches later; and within the ring.
  std::optional<std::size_t> due_ahead() {
    if (!marks_large() || stopped_ || next_ >= records_.size()) return std::nullopt;
    const std::uint64_t share =
        (cost_before_.back() - cost_before_[next_]) / std::max<std::size_t>(helpers_, 1);
    // A few looks at most under the lock (a miss only costs the head start): the candidates are
    // sorted by cost, and the claimed ones at the front of them are passed once.
    for (std::size_t i = ahead_from_; i < largest_.size() && i - ahead_from_ < 64; ++i) {
      const std::size_t at = largest_[i];
      if (at < next_ || taken_ahead_[at]) {
        if (i == ahead_from_) ++ahead_from_;
        continue;
      }
      if (costs_[at] < share) return std::nullopt;
      // A saturated sum says nothing of the window.
      if (at <= next_ || at >= released_ + RING || cost_before_[at + 1] == UINT64_MAX) continue;
      const std::uint64_t through = cost_before_[at + 1] - cost_before_[next_];
      if (in_flight_ > RESTORE_WINDOW_BYTES || through > RESTORE_WINDOW_BYTES - in_flight_) {
        continue;
      }
      return at;
    }
    return std::nullopt;
  }

  // Claims record `at`, beyond next_, under the lock.
  void take_ahead(std::size_t at) {
    taken_ahead_[at] = 1;
    claim_at(at);
  }

  // next_ moves past the records taken ahead, so that every record before it is claimed and the
  // one at it is not.
  void pass_taken_ahead() {
    while (next_ < records_.size() && taken_ahead_[next_]) ++next_;
  }

  // Takes record next_ under the lock and returns its cost.
  std::uint64_t claim() { return claim_at(next_++); }

  // Takes record `at` under the lock and returns its cost.
  std::uint64_t claim_at(std::size_t at) {
    Slot& slot = slot_of(at);
    slot.cost = cost_of(at);
    slot.state = State::Claimed;
    slot.reference = is_reference(records_[at]);
    in_flight_ = saturating_add(in_flight_, slot.cost);
    return slot.cost;
  }

  // The next record can be written: produced (a failed one stops the writing for good), or a
  // reference, which the writer produces from the bytes before it.
  bool can_write() {
    if (stopped_ || write_stopped_ || write_next_ >= next_) return false;
    const Slot& slot = slot_of(write_next_);
    return slot.state == State::Produced || (slot.state == State::Claimed && slot.reference);
  }

  // Syncs the whole file once, under the turn to write (or with nothing left to write).
  void sync(std::unique_lock<std::mutex>& lock) {
    sync_started_ = true;
    lock.unlock();
    std::exception_ptr error;
    try {
      base::sync_fd(out_);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    sync_error_ = error;
    sync_done_ = true;
    if (caller_waiting_) ready_.notify_one();
  }

  void wait_as_caller(std::unique_lock<std::mutex>& lock) {
    caller_waiting_ = true;
    caller_needs_.store(caller_at_, std::memory_order_seq_cst);
    if (!unfollowed_marks(caller_at_)) ready_.wait(lock);
    caller_waiting_ = false;
    caller_needs_.store(SIZE_MAX, std::memory_order_relaxed);
  }

  // The checks every record passes, in the one-thread loop's order: its size, its codec, its
  // bytes, their size and their digest.
  // With `file_hash`, the bytes are added to it in the same pass.
  static void check(const base::Json& record, std::uint64_t size, ByteView restored,
                    base::Sha256* file_hash = nullptr) {
    check_size(size, restored);
    check_digest(record, restored, file_hash);
  }

  static void check_size(std::uint64_t size, ByteView restored) {
    if (restored.size() != size) throw IntegrityError("zediduradi record restored the wrong size");
  }

  static void check_digest(const base::Json& record, ByteView restored,
                           base::Sha256* file_hash = nullptr) {
    // A record without its digest fails before the file's digest takes its bytes.
    member(record, "sha256");
    std::string digest;
    if (file_hash != nullptr) {
      base::Sha256 record_hash;
      base::sha256_update_both(record_hash, *file_hash, restored);
      digest = record_hash.finish_hex();
    } else {
      digest = bytes_sha256(restored);
    }
    compare_digest(record, digest);
  }

  static void compare_digest(const base::Json& record, const std::string& digest) {
    const base::Json& expected = member(record, "sha256");
    if (!expected.is_string() || digest != expected.as_string()) {
      throw IntegrityError("zediduradi record fails SHA-256 verification");
    }
  }

  // The end of the run of stored records from `at` that are decoded together, within [at, end).
  // Beside the caller's digest a large record is decoded alone, so that it can be marked.
  std::size_t stored_run_end(std::size_t at, std::size_t end) const {
    if (marks_large() && cost_of(at) >= MARKED_BYTES) return at + 1;
    std::size_t last = at + 1;
    while (last < end && last - at < RUN_RECORDS && !is_reference(records_[last]) &&
           !(marks_large() && cost_of(last) >= MARKED_BYTES)) {
      ++last;
    }
    return last;
  }

  bool marks_large() const { return caller_run_ == 1; }

  // Produces the stored records [first, end) together: each read, decoded, checked and handed
  // over as it would be alone, in the order of the one-thread loop. With `file_hash`, their bytes
  // are added to it in order in the pass that checks them.
  void produce_stored(std::size_t first, std::size_t end, std::vector<Bytes>& payloads,
                      const ZstdDecompressor& decompressor, base::Sha256* file_hash = nullptr,
                      SpareBytes* outputs = nullptr) {
    const std::size_t count = end - first;
    if (payloads.size() < count) payloads.resize(count);
    std::vector<DecodeOutcome> outcomes(count);
    std::vector<std::uint64_t> sizes(count);
    std::vector<ByteView> views;
    std::vector<const base::Json*> read;
    std::vector<std::size_t> which;
    for (std::size_t k = 0; k < count; ++k) {
      try {
        const base::Json& record = records_[first + k];
        sizes[k] = checked_integer(record, "size");
        member(record, "codec");  // a record without one fails here, before its payload is read
        const std::uint64_t payload_size = checked_integer(record, "payload_size");
        payloads[k].resize(static_cast<std::size_t>(payload_size));
        try {
          archive_.read_at(payload_start_ + checked_integer(record, "payload_offset"), payloads[k]);
        } catch (const std::out_of_range&) {
          throw FormatError("zediduradi record payload is truncated");
        }
        views.emplace_back(payloads[k]);
        read.push_back(&record);
        which.push_back(k);
      } catch (...) {
        outcomes[k].error = std::current_exception();
      }
    }
    // A worker's lone record beside the caller's digest is marked as it is decoded.
    std::optional<Marker> marker;
    if (file_hash == nullptr && count == 1 && marks_large()) marker.emplace(*this, first);
    if (marker && !which.empty()) {
      try {
        outcomes[0].bytes = decode_zediduradi_record(views[0], *read[0], decompressor, &*marker);
        if (!marker->used() && !outcomes[0].bytes.empty()) marker->whole(outcomes[0].bytes);
      } catch (...) {
        outcomes[0].error = std::current_exception();
      }
    } else {
      std::vector<DecodeOutcome> decoded =
          decode_zediduradi_records(views, read, decompressor, outputs);
      for (std::size_t j = 0; j < which.size(); ++j) outcomes[which[j]] = std::move(decoded[j]);
    }
    const bool marked = marker && marker->used();
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t at = first + k;
      Bytes restored = std::move(outcomes[k].bytes);
      std::exception_ptr error = outcomes[k].error;
      // A marked record, and one the caller already waits for, leaves its digest to the caller,
      // whose pass over the bytes for the file's digest takes the record's beside it: it is there
      // sooner. Any other is checked here, off the caller's path.
      const bool leave_digest =
          file_hash == nullptr && (marked || caller_needs_.load(std::memory_order_relaxed) == at);
      if (!error) {
        try {
          if (leave_digest) {
            check_size(sizes[k], restored);
          } else {
            check(records_[at], sizes[k], restored, file_hash);
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      // Marked bytes stay until the caller frees the slot: it may be reading them.
      if (error && !marked) restored = Bytes();
      bool wake_caller = false;
      bool wake_worker = false;
      {
        const std::lock_guard lock(mutex_);
        Slot& slot = slot_of(at);
        slot.bytes = std::move(restored);
        if (marked) slot.lent = std::move(marker->left());
        slot.error = error;
        slot.digest_unchecked = !error && leave_digest;
        slot.state = State::Produced;
        slot.file_hashed = file_hash != nullptr;
        wake_caller = caller_waiting_ && caller_at_ == at;
        // A worker takes the turn to write its own record when it is the next one; a record the
        // caller produced wakes one to write it.
        wake_worker = file_hash != nullptr && idle_workers_ > 0 && !writing_ && write_next_ == at;
      }
      if (wake_caller) ready_.notify_one();
      if (wake_worker) work_.notify_one();
    }
  }

  // Copied from output already restored, never from the archive.
  Bytes produce_reference(std::size_t at) const {
    const base::Json& record = records_[at];
    const std::uint64_t size = checked_integer(record, "size");
    member(record, "codec");
    const std::uint64_t from = checked_integer(member(record, "details"), "source_offset");
    const std::uint64_t available = from < written_bytes_ ? written_bytes_ - from : 0;
    Bytes restored(static_cast<std::size_t>(std::min(size, available)));
    const base::FileRegionSource output(out_, temporary_);  // as long as the file is now
    output.read_at(from, restored);
    check(record, size, restored);
    return restored;
  }

  // Takes the turn to write and writes records in order, up to `end`, while they are ready, and
  // then up to `pieces` pieces of marked records ahead of their turn.
  void write_records(std::unique_lock<std::mutex>& lock, std::size_t end, std::size_t pieces = 0) {
    writing_ = true;
    for (;;) {
      if (write_next_ < end && can_write()) {
        if (!write_next(lock)) break;
        continue;
      }
      if (pieces == 0) break;
      const std::optional<std::size_t> due = due_piece();
      if (!due) break;
      write_piece(lock, *due);
      --pieces;
    }
    if (!write_stopped_ && !stopped_ && write_next_ == records_.size() && !sync_started_) {
      sync(lock);
    }
    writing_ = false;
    if (caller_waiting_) ready_.notify_one();
    // The caller writes only as far as it needs: a waiting worker takes over the rest.
    if (idle_workers_ > 0 && (can_write() || piece_due())) work_.notify_one();
  }

  // Writes record write_next_ under the turn; false when the writing stops there (the record
  // failed, or its write did).
  bool write_next(std::unique_lock<std::mutex>& lock) {
    const std::size_t at = write_next_;
    Slot& slot = slot_of(at);
    if (slot.error) {
      write_stopped_ = true;
      return false;
    }
    const bool reference = slot.reference;
    // What the file already holds of the record: the start of its marked buffer, when that
    // buffer is its bytes. Any other bytes (a stream joined again in two steps) are written whole
    // over what was marked.
    const std::uint8_t* marked =
        reference ? nullptr : stream_of(at).data.load(std::memory_order_acquire);
    const std::size_t early =
        marked != nullptr && slot.bytes.data() == marked
            ? std::min(stream_of(at).early.load(std::memory_order_relaxed), slot.bytes.size())
            : 0;
    std::exception_ptr error = slot.piece_error;
    lock.unlock();
    Bytes copied;
    if (!error) {
      try {
        if (reference) copied = produce_reference(at);
        const ByteView bytes = reference ? ByteView(copied) : ByteView(slot.bytes);
        // Beside workers a large record goes in pieces whoever decoded it and whenever, so that
        // its writes are the same calls either way; any other in one call.
        if (!marks_large() || (early == 0 && bytes.size() < MARKED_BYTES)) {
          base::write_all_at(out_, bytes, written_bytes_);
        } else {
          for (std::size_t from = early; from < bytes.size(); from += PIECE_BYTES) {
            const std::size_t length = std::min(PIECE_BYTES, bytes.size() - from);
            base::write_all_at(out_, bytes.subspan(from, length), written_bytes_ + from);
          }
        }
        written_bytes_ += bytes.size();
        if (written_bytes_ - writeback_from_ >= WRITEBACK_STEP) {
          base::start_writeback(out_, writeback_from_, written_bytes_ - writeback_from_);
          writeback_from_ = written_bytes_;
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    lock.lock();
    if (reference) slot.bytes = std::move(copied);
    slot.error = error;
    slot.state = State::Written;
    if (error) {
      write_stopped_ = true;
    } else {
      write_next_.store(at + 1, std::memory_order_relaxed);
    }
    // The caller waits for this record to digest it or to report it.
    if (caller_waiting_) ready_.notify_one();
    return !error;
  }

  // The bytes of record `at` that may be in the file before its turn: its marked buffer, at most
  // the record's own size (a longer buffer fails its size check, and must not reach the next
  // record's bytes).
  std::size_t piece_limit(std::size_t at) const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(sizes_[at], stream_of(at).size.load(std::memory_order_relaxed)));
  }

  // How far record `at`'s bytes may be written ahead of its turn now: as far as marked while it
  // decodes, whole once produced as its marked buffer; 0 when it may not be (it failed, it has no
  // marked buffer, or its turn has come).
  std::size_t piece_end(std::size_t at) const {
    if (at < write_next_) return 0;
    const Slot& slot = slot_of(at);
    const Stream& stream = stream_of(at);
    const std::uint8_t* data = stream.data.load(std::memory_order_acquire);
    if (data == nullptr || slot.error || slot.piece_error || slot.digest_error) return 0;
    const std::size_t limit = piece_limit(at);
    if (slot.state == State::Claimed) {
      return std::min(stream.reached.load(std::memory_order_acquire), limit);
    }
    if (slot.state == State::Produced && at > write_next_ && slot.bytes.data() == data) {
      return limit;
    }
    return 0;
  }

  // A piece is due for record `at`: a whole one, or the last of its bytes.
  bool piece_ready(std::size_t at) const {
    const std::size_t end = piece_end(at);
    const std::size_t early = stream_of(at).early.load(std::memory_order_relaxed);
    return end > early && (end - early >= PIECE_BYTES || end == piece_limit(at));
  }

  // The marked record nearest the writing with a piece due; records whose turn has come leave the
  // list.
  std::optional<std::size_t> due_piece() {
    if (stopped_ || write_stopped_) return std::nullopt;
    std::erase_if(marking_, [&](std::size_t at) { return at < write_next_; });
    std::optional<std::size_t> best;
    for (const std::size_t at : marking_) {
      if ((!best || at < *best) && piece_ready(at)) best = at;
    }
    return best;
  }

  bool piece_due() { return due_piece().has_value(); }

  // Writes the next piece of record `at` under the turn, at the record's place in the file. Its
  // failure is the record's write failure, reported at its turn.
  void write_piece(std::unique_lock<std::mutex>& lock, std::size_t at) {
    Slot& slot = slot_of(at);
    Stream& stream = stream_of(at);
    const std::uint8_t* data = stream.data.load(std::memory_order_acquire);
    const std::size_t limit = piece_limit(at);
    const std::size_t from = stream.early.load(std::memory_order_relaxed);
    const std::size_t to = std::min(piece_end(at), from + PIECE_BYTES);
    const std::size_t writeback = slot.piece_writeback;
    piece_at_ = at;  // the buffer stays while it is read
    lock.unlock();
    std::exception_ptr error;
    bool written_back = false;
    try {
      const std::uint64_t offset = checked_integer(records_[at], "offset");
      base::write_all_at(out_, ByteView(data + from, to - from), offset + from);
      if (to - writeback >= WRITEBACK_STEP || to == limit) {
        base::start_writeback(out_, offset + writeback, to - writeback);
        written_back = true;
      }
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    piece_at_ = SIZE_MAX;
    if (error) {
      slot.piece_error = error;
      return;
    }
    stream.early.store(to, std::memory_order_relaxed);
    if (written_back) slot.piece_writeback = to;
  }

  // The caller, about to wait, writes one piece when no worker is free to, and then goes back to
  // its digest, which every record waits for.
  bool caller_writes_piece(std::unique_lock<std::mutex>& lock) {
    if (writing_ || idle_workers_ > 0 || !piece_due()) return false;
    write_records(lock, 0, 1);
    return true;
  }

  const std::size_t caller_run_;
  const base::JsonArray& records_;
  const base::ByteSource& archive_;
  const std::uint64_t payload_start_;
  const int out_;
  const std::string temporary_;
  const ZstdDecompressor own_decompressor_{};
  std::vector<Bytes> own_payloads_;  // the caller's
  // The caller's, when alone: no more than one run's bytes, so the window's bound holds.
  SpareBytes own_outputs_{ALONE_RUN_RECORDS, DEFAULT_BLOCK_SIZE, RUN_BYTES};
  std::mutex mutex_;
  std::condition_variable work_;   // workers: room, a record to write, or stop
  std::condition_variable ready_;  // the caller: its record changed, the turn to write is free
  std::vector<Slot> slots_;
  std::unique_ptr<Stream[]> streams_;  // beside the slots, for reads outside the lock
  const std::size_t helpers_;
  std::vector<std::uint64_t> sizes_;        // each record's declared size (0 for none)
  std::vector<std::uint64_t> costs_;        // cost_of() of each record
  std::vector<std::uint64_t> cost_before_;  // the sum of the costs of the records before each
  std::vector<std::size_t> largest_;  // beside workers: the large stored records, largest first
  std::size_t ahead_from_ = 0;        // the ones before it in largest_ are all claimed
  std::vector<std::uint8_t> taken_ahead_;  // claimed beyond next_
  std::size_t arrived_ = 0;                // workers that have come
  // Until when the caller waits for the pool's threads to come, once it has begun to.
  std::optional<std::chrono::steady_clock::time_point> arrival_deadline_;
  // The caller's: the record whose marks its digest follows, how far, from which bytes, whether
  // with the record's own digest, and the file's digest before that record.
  std::size_t follow_at_ = SIZE_MAX;
  std::size_t follow_hashed_ = 0;
  const std::uint8_t* follow_data_ = nullptr;
  std::optional<base::Sha256> follow_record_;
  std::optional<base::Sha256> follow_start_;
  std::size_t next_ = 0;       // the first record not yet claimed
  std::size_t released_ = 0;   // records before it are reported and their slots free
  std::size_t caller_at_ = 0;  // the record the caller waits to digest
  bool caller_waiting_ = false;
  std::size_t digested_ = 0;  // the caller's: records before it are in the file's digest
  // The record the caller waits for, read by the workers outside the lock as a hint.
  std::atomic<std::size_t> caller_needs_{SIZE_MAX};
  std::size_t idle_workers_ = 0;
  std::uint64_t in_flight_ = 0;
  bool stopped_ = false;
  // The turn to write, and what only its holder touches.
  std::atomic<bool> writing_{false};
  std::atomic<std::size_t> write_next_{0};  // changed under the lock, read outside it as a hint
  bool write_stopped_ = false;  // under the lock: a record failed, nothing after it is written
  std::uint64_t written_bytes_ = 0;
  std::uint64_t writeback_from_ = 0;
  // Under the lock: records with a marked buffer that may not all be in the file yet, and the one
  // whose piece is being written (SIZE_MAX for none).
  std::vector<std::size_t> marking_;
  std::size_t piece_at_ = SIZE_MAX;
  bool sync_started_ = false;  // under the lock
  bool sync_done_ = false;
  std::exception_ptr sync_error_;
};

}  // namespace

RestoreResult restore_archive(const fs::path& archive, const fs::path& destination,
                              RestoreOptions options) {
  const fs::path archive_path = as_path(archive);
  const fs::path destination_path = as_path(destination);
  const std::optional<base::FileStatus> archive_status = base::lstat_path(archive_path);
  if (!archive_status || !archive_status->is_regular()) {
    throw VelloxError("zediduradi archive must be a regular file");
  }
  std::error_code ignored;
  if (fs::exists(fs::status(destination_path, ignored)) && !options.overwrite) {
    throw VelloxError("zediduradi restore destination exists: " + destination_path.string());
  }
  if (archive_path == destination_path) {
    throw VelloxError("zediduradi restore cannot replace its archive");
  }
  base::make_directories(destination_path.parent_path());
  const fs::path temporary =
      destination_path.parent_path() / ("." + destination_path.filename().string() + "." +
                                        std::to_string(::getpid()) + ".restoring");
  const auto started = std::chrono::steady_clock::now();

  bool created = false;
  std::string digest;
  try {
    base::UniqueFd archive_fd = base::open_file(archive_path, O_RDONLY);
    const std::uint64_t archive_size = base::stat_fd(archive_fd.get()).size;
    const base::FileRegionSource archive_bytes(archive_fd.get(), archive_path.string());
    const IndexRead index = read_zediduradi_index(archive_bytes, archive_size);
    const base::Json& source = *index.manifest.find("source");
    const std::uint64_t total_bytes = checked_integer(source, "bytes");
    if (options.progress) options.progress(0, total_bytes);

    base::UniqueFd out = base::open_file(temporary, O_RDWR | O_CREAT | O_EXCL, 0666);
    created = true;
    const base::JsonArray& records = index.manifest.find("records")->as_array();
    const std::size_t workers = runtime_restore::worker_count();
    RecordPipeline pipeline(records, archive_bytes, index.payload_start, out.get(), temporary,
                            workers <= 1, workers - 1);
    base::Sha256 file_hash;  // over the bytes in file order
    // Runs on the caller's thread, which reports progress and cancels as the one-thread loop does.
    const auto write_records = [&] {
      std::uint64_t written = 0;
      for (std::size_t at = 0; at < records.size(); ++at) {
        if (options.cancel) options.cancel();
        if (pipeline.digested() == at) pipeline.digest(at, file_hash);
        pipeline.written(at, file_hash);
        // Checked when the record was produced.
        written += checked_integer(records[at], "size");
        if (options.progress) options.progress(written, total_bytes);
      }
    };
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> writing{false};
    runtime_restore::run_on_workers(workers, [&] {
      // The caller's first call writes; every other call (the caller's too, should the pool hand
      // it one while it waits for the others) decodes.
      if (std::this_thread::get_id() == caller && !writing.exchange(true)) {
        try {
          write_records();
        } catch (...) {
          pipeline.stop();
          throw;
        }
        pipeline.stop();
        return;
      }
      pipeline.work();
    });
    pipeline.synced();
    out.close();
    archive_fd.close();

    digest = file_hash.finish_hex();
    const base::Json& expected = *source.find("sha256");
    if (digest != expected.as_string()) {
      throw IntegrityError("zediduradi restored file fails source SHA-256");
    }
    publish_file(temporary, destination_path, options.overwrite);
  } catch (...) {
    if (created) {
      try {
        base::remove_file(temporary);
      } catch (...) {
      }
    }
    throw;
  }

  RestoreResult result;
  result.archive = archive_path.string();
  result.destination = destination_path.string();
  result.restore_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.restored_bytes = fs::file_size(destination_path);
  result.sha256 = digest;
  result.verified = true;
  return result;
}

}  // namespace vellox::zediduradi_codec
