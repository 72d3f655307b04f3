// Reading: the manifest and the archive's member set, object streams, predictor replay on the
// shared thread arena, and the rebuild of one member file.
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_set>

#include "base/compress.hpp"
#include "base/hex.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/gguf_family/internal.hpp"
#include "vellox/models/gguf_quant.hpp"
#include "vellox/restore/task_arenas.hpp"

namespace vellox::gguf_family {

using base::Json;
using detail::field;
using errors::FormatError;
using errors::IntegrityError;

// Returns the parsed manifest only once the archive agrees with it: the ZIP must hold the
// manifest, one member per listed object, and nothing else. The restore code looks objects up by
// digest afterwards and relies on this match.
Json read_family_manifest(const base::ZipReader& archive) {
  const base::ZipEntry* entry = archive.find(MANIFEST_NAME);
  if (entry == nullptr) {
    try {
      // Thrown only to be caught at once: std::throw_with_nested attaches the exception being
      // handled, so the FormatError carries this lookup failure as its cause.
      throw std::out_of_range("There is no item named " + std::string(MANIFEST_NAME) +
                              " in the archive");
    } catch (...) {
      std::throw_with_nested(FormatError("GGUF family manifest is missing"));
    }
  }
  // The declared size is tested before any content is read, and the same cap is passed to the read
  // itself. A manifest of exactly the maximum size is still accepted.
  if (entry->uncompressed_size > format::MAX_MANIFEST_SIZE) {
    throw FormatError("GGUF family manifest exceeds the safety limit");
  }
  const base::Bytes bytes = archive.read(*entry, format::MAX_MANIFEST_SIZE);
  Json manifest = detail::parse_manifest_text(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  validate_manifest(manifest);

  const base::JsonObject& objects = manifest.at("objects").as_object();
  std::unordered_set<std::string> expected;
  expected.insert(std::string(MANIFEST_NAME));
  for (const base::JsonMember& object : objects) expected.insert(object_member_name(object.key));
  std::unordered_set<std::string_view> actual;
  for (const base::ZipEntry& member : archive.entries()) actual.insert(member.name);
  // A name that occurs twice makes the set smaller than the entry list, so duplicates fail here.
  // With equal sizes, finding each actual name among the expected ones proves the sets equal.
  // Example: two objects give three expected names; three entries with one name repeated give only
  // two, and the archive is refused.
  bool same = actual.size() == archive.entries().size() && actual.size() == expected.size();
  for (const std::string_view name : actual) {
    if (!same) break;
    same = expected.count(std::string(name)) != 0;
  }
  if (!same) throw FormatError("GGUF family ZIP members do not match the manifest");
  for (const base::JsonMember& object : objects) {
    const base::ZipEntry* member = archive.find(object_member_name(object.key));
    // Method 0 means stored. Objects are zlib streams already and are opened with open_stored, so
    // another ZIP method is refused. The lookup above cannot come back null, because the name sets
    // were just found equal.
    if (member->method != 0 ||
        member->uncompressed_size != *object.value.at("stored_size").to_uint64()) {
      throw FormatError("GGUF family object " + std::string(object.key) +
                        " framing is inconsistent");
    }
  }
  return manifest;
}

namespace detail {

namespace {

// Inflates one object block by block while hashing it. Size and digest are settled only at the end
// of the stream, so blocks go out before the object is proved, and a consumer has to read on until
// nullopt to get that proof. A returned view points into raw_ and is overwritten by the next call.
class FamilyObjectStream final : public BlockSequence {
 public:
  FamilyObjectStream(const base::ZipReader& archive, std::string digest, std::uint64_t raw_size,
                     std::uint64_t chunk_size)
      : archive_(archive), digest_(std::move(digest)), limit_(raw_size), chunk_(chunk_size) {}

  std::optional<base::ByteView> next() override { return step(nullptr, 0); }

  // Works like next(), but also feeds the block to the caller's digest, provided it is no longer
  // than room.
  std::optional<base::ByteView> next_hashed(base::Sha256& outer, std::uint64_t room) override {
    return step(&outer, room);
  }

 private:
  // Opens the member on the first call, then alternates between refilling the input and inflating
  // it until there is a block to return. After the end or a failed check, done_ makes later calls
  // return nullopt.
  std::optional<base::ByteView> step(base::Sha256* outer, std::uint64_t room) {
    if (done_) return std::nullopt;
    if (!member_) {
      entry_ = archive_.find(object_member_name(digest_));
      if (entry_ == nullptr) {
        throw base::ZipError("There is no item named " + object_member_name(digest_));
      }
      member_.emplace(archive_.open_stored(*entry_));
      // The input buffer follows the chunk size but stops at 1 << 26 bytes (64 MiB), so a huge
      // chunk size does not become an equally huge allocation.
      payload_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, 1 << 26)));
    }
    for (;;) {
      if (pending_.empty() && !flushing_) {
        const std::size_t n = member_->read(payload_);
        // A read of zero bytes is the end of the member. From here on flushing_ prevents further
        // reads, and the loop only drains the inflater.
        if (n == 0) {
          flushing_ = true;
        } else {
          pending_ = base::ByteView(payload_.data(), n);
        }
      }
      if (!pending_.empty()) {
        // One byte more than the object may still produce is requested, so that excess output
        // shows up. Example: with limit_ 100 and produced_ 100 the maximum is 1; if a byte does
        // arrive, hand_out counts 101 and throws.
        const std::uint64_t maximum = std::min<std::uint64_t>(chunk_, limit_ - produced_ + 1);
        const std::size_t used = inflater_.decompress(pending_, maximum, raw_);
        // Keeps the input the inflater did not consume for the next round. Once it reports data
        // after the end of the zlib stream, the rest is dropped, and the trailing() test at the
        // end refuses the object.
        pending_ = inflater_.trailing() ? base::ByteView() : pending_.subspan(used);
        if (!raw_.empty()) return hand_out(outer, room);
        // Input can be consumed without yielding output, for instance header bytes, so the loop
        // goes on instead of returning an empty block.
        continue;
      }
      // The member is read: take what the inflater still holds, then prove the object.
      const std::uint64_t maximum = std::min<std::uint64_t>(chunk_, limit_ - produced_ + 1);
      inflater_.decompress(base::ByteView(), maximum, raw_);
      if (!raw_.empty()) return hand_out(outer, room);
      // Set before the checks, so a call after a failed verification does not finish the digest a
      // second time.
      done_ = true;
      member_.reset();
      // The zlib stream must have ended, with nothing behind it, at exactly the declared raw size
      // and with the digest the object is named by. A short object passes the limit test in
      // hand_out and is caught here.
      if (!inflater_.ended() || inflater_.trailing() || produced_ != limit_ ||
          digest_state_.finish_hex() != digest_) {
        throw IntegrityError("GGUF object " + digest_ + " fails verification");
      }
      return std::nullopt;
    }
  }

  base::ByteView hand_out(base::Sha256* outer, std::uint64_t room) {
    // Counted and tested before hashing, so a block that passes the limit reaches neither digest.
    produced_ += raw_.size();
    if (produced_ > limit_) {
      done_ = true;
      throw IntegrityError("GGUF object " + digest_ + " expands beyond its limit");
    }
    // A block larger than room stays out of the outer digest but still counts for the object's own
    // one, which has to cover all raw bytes.
    if (outer != nullptr && raw_.size() <= room) {
      base::sha256_update_both(digest_state_, *outer, raw_);
    } else {
      digest_state_.update(raw_);
    }
    return raw_;
  }

  const base::ZipReader& archive_;
  std::string digest_;
  std::uint64_t limit_;
  std::uint64_t chunk_;
  const base::ZipEntry* entry_ = nullptr;
  std::optional<base::ZipMemberReader> member_;
  base::ZlibStreamDecompressor inflater_;
  base::Sha256 digest_state_;
  base::Bytes payload_;
  // The unread part of payload_. The buffer may be refilled only when this is empty, because the
  // view points into it.
  base::ByteView pending_;
  base::Bytes raw_;
  std::uint64_t produced_ = 0;
  bool flushing_ = false;
  bool done_ = false;
};

// Rebuilds a component from a base object and a correction object. The calling thread reads both
// streams in order, and only the computation goes to the pool; results come out in submission
// order. The archive, manifest, component and pool are held by reference and must outlive this
// object.
class PredictedComponent final : public BlockSequence {
 public:
  PredictedComponent(const base::ZipReader& archive, const Json& manifest, const Json& component,
                     std::uint64_t chunk_size, PredictorPool& executor, std::uint64_t in_flight)
      : archive_(archive),
        manifest_(manifest),
        component_(component),
        chunk_(chunk_size),
        executor_(executor),
        in_flight_(std::max<std::uint64_t>(1, in_flight)) {}

  // Tops up the window of submitted batches, then waits for the oldest. With in_flight_ 4, the
  // first call submits four batches and returns the first; each later call submits one more and
  // returns the next, until the base runs out and the queue drains.
  std::optional<base::ByteView> next() override {
    if (!started_) start();
    while (remaining_ > 0) {
      const std::uint64_t batch_bytes = std::min<std::uint64_t>(remaining_, batch_size_);
      base::Bytes raw = base_->read_exact(batch_bytes);
      // The size of the prediction fixes how many correction bytes belong to this batch, which
      // keeps the two streams in step.
      const auto target_size = static_cast<std::uint64_t>(
          gguf_quant::predicted_size(static_cast<std::int64_t>(raw.size()), dtype_));
      base::Bytes delta = correction_->read_exact(target_size);
      remaining_ -= batch_bytes;
      // The job owns its input buffers and a copy of the dtype, so it touches neither the streams
      // nor this object, and may outlive it if a restore is abandoned.
      pending_.push_back(
          executor_.submit([raw = std::move(raw), delta = std::move(delta), dtype = dtype_]() {
            return apply_predictor_correction(raw, dtype, delta);
          }));
      if (pending_.size() >= in_flight_) return hand_out();
    }
    if (!pending_.empty()) return hand_out();
    // read_exact stops as soon as it has its bytes, so the end of either object has not been
    // checked yet. Draining both streams refuses leftover bytes and runs their digest checks.
    if (!finished_) {
      finished_ = true;
      base_->ensure_finished();
      correction_->ensure_finished();
    }
    return std::nullopt;
  }

 private:
  void start() {
    started_ = true;
    const Json& objects = manifest_.at("objects");
    const std::string base_digest = component_.at("base_object").as_string();
    const std::string correction_digest = component_.at("correction").as_string();
    dtype_ = component_.at("dtype").as_string();
    base_.emplace(iter_family_object(archive_, base_digest, objects.at(base_digest), chunk_));
    correction_.emplace(
        iter_family_object(archive_, correction_digest, objects.at(correction_digest), chunk_));
    remaining_ = *objects.at(base_digest).at("raw_size").to_uint64();
    // Batches are a whole number of Q8_0 blocks, so no block is split between two jobs, and there
    // is at least one block per batch. Example: a setting of 1024 bytes would give 1024 / 128 = 8
    // blocks.
    const std::uint64_t blocks = std::max<std::uint64_t>(1, DEFAULT_PREDICT_FLOAT_BYTES / 128);
    batch_size_ = blocks * gguf_quant::Q8_0_TYPE_SIZE;
  }

  // The job leaves the queue before the wait, so a failed one is not waited for twice. Its result
  // moves into current_, which keeps the returned view valid until the next call.
  base::ByteView hand_out() {
    const std::shared_ptr<PredictorPool::Job> job = pending_.front();
    pending_.pop_front();
    current_ = PredictorPool::wait(job);
    return current_;
  }

  const base::ZipReader& archive_;
  const Json& manifest_;
  const Json& component_;
  std::uint64_t chunk_;
  PredictorPool& executor_;
  std::uint64_t in_flight_;
  bool started_ = false;
  bool finished_ = false;
  std::string dtype_;
  std::optional<StreamReader> base_;
  std::optional<StreamReader> correction_;
  // Base bytes not yet read; the correction length is derived from them batch by batch.
  std::uint64_t remaining_ = 0;
  std::uint64_t batch_size_ = 0;
  std::deque<std::shared_ptr<PredictorPool::Job>> pending_;
  base::Bytes current_;
};

}  // namespace

std::unique_ptr<BlockSequence> iter_family_object(const base::ZipReader& archive,
                                                  std::string digest, const Json& metadata,
                                                  std::uint64_t chunk_size) {
  const std::uint64_t raw_size = *metadata.at("raw_size").to_uint64();
  return std::make_unique<FamilyObjectStream>(archive, std::move(digest), raw_size, chunk_size);
}

// Collects exactly length bytes across block borders and keeps the rest for the next call.
// Example: with blocks of 10, reading 6 leaves 4, and the next read of 6 takes those 4 plus 2 from
// a new block. A length of 0 returns at once without pulling a block.
base::Bytes StreamReader::read_exact(std::uint64_t length) {
  base::Bytes out(static_cast<std::size_t>(length));
  std::size_t filled = 0;
  for (;;) {
    const std::size_t take = std::min<std::size_t>(pending_.size(), out.size() - filled);
    // Skipped for zero bytes, because memcpy needs valid pointers even then and an empty view may
    // have none.
    if (take > 0) std::memcpy(out.data() + filled, pending_.data(), take);
    pending_ = pending_.subspan(take);
    filled += take;
    if (filled == out.size()) return out;
    const std::optional<base::ByteView> block = finished_ ? std::nullopt : iterator_->next();
    if (!block) {
      finished_ = true;
      throw IntegrityError("GGUF family component stream is truncated");
    }
    // The view borrows the iterator's buffer, which is why another block is fetched only after the
    // previous one is used up.
    pending_ = *block;
  }
}

// Reads to the end even after leftover bytes are seen, so the source's own final check still runs
// and its error comes first. Empty blocks do not count as trailing data.
void StreamReader::ensure_finished() {
  bool trailing = !pending_.empty();
  pending_ = {};
  if (!finished_) {
    while (const std::optional<base::ByteView> block = iterator_->next()) {
      trailing = trailing || !block->empty();
    }
    finished_ = true;
  }
  if (trailing) throw IntegrityError("GGUF family component stream has trailing bytes");
}

// The correction is the XOR of the prediction and the wanted bytes, so a zero byte means the
// prediction was right. Example: predicted 0x5A with correction 0x0F gives 0x55. The sizes must
// match before the loop indexes both.
base::Bytes apply_predictor_correction(base::ByteView raw, std::string_view target,
                                       base::ByteView delta) {
  base::Bytes predicted = gguf_quant::predict_q8_0(raw, target);
  if (predicted.size() != delta.size()) {
    throw IntegrityError("GGUF predictor correction has the wrong size");
  }
  for (std::size_t i = 0; i < predicted.size(); ++i) predicted[i] ^= delta[i];
  return predicted;
}

class PredictorPool::Job {
 public:
  explicit Job(std::function<base::Bytes()> work) : work_(std::move(work)) {}

  // Exceptions are stored, not thrown, because this runs on an arena thread; take() rethrows them
  // to whoever waits.
  void run() noexcept {
    base::Bytes result;
    std::exception_ptr error;
    try {
      result = work_();
    } catch (...) {
      error = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      result_ = std::move(result);
      error_ = error;
      done_ = true;
      // Frees the captured input buffers as soon as the work is done, not when the last reference
      // to the job goes away.
      work_ = nullptr;
    }
    ready_.notify_all();
  }

  // Moves the result out, so a job can be taken once. The done_ predicate covers a job that
  // finished before the wait began.
  base::Bytes take() {
    if (run_here) run();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_; });
    if (error_) std::rethrow_exception(error_);
    return std::move(result_);
  }

  bool run_here = false;

 private:
  std::function<base::Bytes()> work_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  base::Bytes result_;
  std::exception_ptr error_;
};

struct PredictorPool::State {
  tbb::task_arena* arena = nullptr;  // null: jobs run on the caller's thread
  std::mutex mutex;
  std::condition_variable idle;
  // Jobs enqueued on the arena whose closure has not finished; guarded by mutex.
  std::uint64_t outstanding = 0;
};

PredictorPool::PredictorPool(std::uint64_t threads)
    : threads_(std::max<std::uint64_t>(1, threads)), state_(std::make_unique<State>()) {
  // The arena's threads come from the process-wide pool, which holds one fewer than the
  // machine's cores; asking for more only makes the library complain.
  const auto available =
      static_cast<std::uint64_t>(std::max(1, tbb::info::default_concurrency() - 1));
  if (base::process::pool_usable()) {
    // No slot is kept for the caller: it waits on results, it does not join the arena.
    state_->arena = &task_arenas::shared_arena(std::min(threads_, available), 0);
  }
}

// Enqueued closures hold a raw pointer to State, so it must not be freed before the last one is
// through. Jobs nobody waits for are still run to the end.
PredictorPool::~PredictorPool() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->outstanding == 0; });
}

// Hands work to the arena, or, without one, returns a job that runs inside wait() on the waiting
// thread.
std::shared_ptr<PredictorPool::Job> PredictorPool::submit(std::function<base::Bytes()> work) {
  auto job = std::make_shared<Job>(std::move(work));
  if (state_->arena == nullptr) {
    job->run_here = true;
    return job;
  }
  {
    // Counted before the enqueue: a fast job could otherwise decrement first and wrap the unsigned
    // counter.
    const std::lock_guard lock(state_->mutex);
    ++state_->outstanding;
  }
  State* state = state_.get();
  // Enqueued, not executed: the caller never waits for a free slot to hand work over.
  state_->arena->enqueue([job, state] {
    job->run();
    // Notifying under the lock keeps State alive, since the destructor cannot leave its wait until
    // the lock is released.
    const std::lock_guard lock(state->mutex);
    if (--state->outstanding == 0) state->idle.notify_all();
  });
  return job;
}

base::Bytes PredictorPool::wait(const std::shared_ptr<Job>& job) { return job->take(); }

std::unique_ptr<BlockSequence> iter_family_component(const base::ZipReader& archive,
                                                     const Json& manifest, const Json& component,
                                                     std::uint64_t chunk_size,
                                                     PredictorPool& executor,
                                                     std::uint64_t in_flight) {
  return std::make_unique<PredictedComponent>(archive, manifest, component, chunk_size, executor,
                                              in_flight);
}

}  // namespace detail

// Rebuilds a file by writing its components one after another, hashing as it goes, and returns the
// size and SHA-256. Blocks reach the destination before the whole file is checked, so output
// counts as verified only once this returns. An empty destination just verifies.
std::pair<std::uint64_t, std::string> restore_family_member_file(const base::ZipReader& archive,
                                                                 const Json& manifest,
                                                                 const Json& member,
                                                                 const ByteSink& destination,
                                                                 MemberFileOptions options) {
  base::Sha256 digest;
  std::uint64_t written = 0;
  // An explicit worker count of 0 is raised to 1; without a count the default applies.
  const std::uint64_t workers = options.predictor_workers
                                    ? std::max<std::uint64_t>(1, *options.predictor_workers)
                                    : predictor_restore_workers();
  const std::uint64_t size = *member.at("size").to_uint64();
  {
    // Shared by all components and declared outside the loop, so it outlives each source that
    // refers to it.
    std::optional<detail::PredictorPool> pool;
    const Json& objects = manifest.at("objects");
    for (const Json& component : member.at("components").as_array()) {
      // Components must follow each other without gap or overlap. Example: lengths 100 and 50
      // require offsets 0 and 100.
      if (*component.at("offset").to_uint64() != written) {
        throw IntegrityError("GGUF family member layout changed during restore");
      }
      const std::uint64_t length = *component.at("length").to_uint64();
      std::unique_ptr<detail::BlockSequence> source;
      if (component.at("transform").as_string_view() == "object") {
        const std::string& object = component.at("object").as_string();
        source =
            detail::iter_family_object(archive, object, objects.at(object), options.chunk_size);
      } else {
        // Threads are taken only when a file has something to predict.
        if (!pool) pool.emplace(workers);
        // Two batches per worker may be in flight, so work can queue behind what is running. With
        // 4 workers, up to 8 batches are held in memory.
        source = detail::iter_family_component(archive, manifest, component, options.chunk_size,
                                               *pool, 2 * workers);
      }
      // The loop throws at the first excess, so count never passes length, nor written size, when
      // the room is computed, and the unsigned subtractions cannot wrap.
      std::uint64_t count = 0;
      // A block that would pass either limit is left out of the digest, and refused.
      while (const std::optional<base::ByteView> block =
                 source->next_hashed(digest, std::min(length - count, size - written))) {
        count += block->size();
        written += block->size();
        if (count > length || written > size) {
          throw IntegrityError("GGUF family component exceeded its declared size");
        }
        if (destination) destination(*block);
      }
      if (count != length) throw IntegrityError("GGUF family component size is inconsistent");
    }
  }
  std::string hex = digest.finish_hex();
  // Each component has met its own length by now; this also catches components that add up to less
  // than the file, and right-sized content with the wrong hash.
  if (written != size || hex != member.at("sha256").as_string()) {
    std::string identity;
    // The error names the file by the first non-empty choice: the caller's label, the entry's own
    // label, then its filename.
    for (const std::optional<std::string>& candidate :
         {options.logical_label,
          field(member, "label") != nullptr && field(member, "label")->is_string()
              ? std::optional<std::string>(field(member, "label")->as_string())
              : std::nullopt,
          field(member, "filename") != nullptr && field(member, "filename")->is_string()
              ? std::optional<std::string>(field(member, "filename")->as_string())
              : std::nullopt}) {
      if (candidate && !candidate->empty()) {
        identity = *candidate;
        break;
      }
    }
    throw IntegrityError("GGUF family member " + base::quoted(identity) + " fails SHA-256");
  }
  return {written, std::move(hex)};
}

}  // namespace vellox::gguf_family
