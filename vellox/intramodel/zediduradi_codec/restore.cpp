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

// Stored records decoded ahead of the writer, in record order, by whichever thread claims them
// first: workers while the window has room, the writer itself for the record it needs next when no
// worker has taken it. A record's outcome (its bytes and digest, or what its read or decode threw)
// is handed to the writer, which reports it when it reaches that record, as the one-thread loop
// would. Reference records are left to the writer: they copy bytes it has written.
class RecordDecoder {
 public:
  // Records decoded ahead of the writer at most, however small.
  static constexpr std::size_t RING = 256;

  RecordDecoder(const base::JsonArray& records, const base::ByteSource& archive,
                std::uint64_t payload_start)
      : records_(records),
        archive_(archive),
        payload_start_(payload_start),
        slots_(std::min<std::size_t>(RING, records.size())) {}

  // Claims and decodes records until they are all claimed or stop() is called.
  void work() {
    const ZstdDecompressor decompressor{};
    std::unique_lock lock(mutex_);
    for (;;) {
      room_.wait(lock, [&] { return stopped_ || next_ >= records_.size() || has_room(); });
      if (stopped_ || next_ >= records_.size()) return;
      const std::optional<std::size_t> at = claim();
      if (!at) continue;
      lock.unlock();
      decode(*at, decompressor);
      lock.lock();
    }
  }

  // The outcome of stored record `at`, decoded here when no worker has claimed it; the writer asks
  // for every stored record once, in order.
  Bytes take(std::size_t at, std::string& digest) {
    std::unique_lock lock(mutex_);
    writer_ = at;
    if (next_ <= at) {
      next_ = at;
      claim();
      lock.unlock();
      decode(at, own_decompressor_);
      lock.lock();
    }
    Slot& slot = slots_[at % RING];
    done_.wait(lock, [&] { return slot.done; });
    in_flight_ -= slot.cost;
    Bytes bytes = std::move(slot.bytes);
    digest = std::move(slot.digest);
    const std::exception_ptr error = slot.error;
    slot = Slot{};
    lock.unlock();
    room_.notify_all();
    if (error) std::rethrow_exception(error);
    return bytes;
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    room_.notify_all();
    done_.notify_all();
  }

 private:
  struct Slot {
    std::uint64_t cost = 0;
    bool done = false;
    Bytes bytes;
    std::string digest;
    std::exception_ptr error;
  };

  // The raw and stored bytes a record holds while it waits for the writer. Sizes are unchecked
  // outside input: the sum saturates.
  std::uint64_t cost_of(std::size_t at) const {
    const base::Json& record = records_[at];
    const base::Json* size = record.find("size");
    const base::Json* payload = record.find("payload_size");
    std::uint64_t cost = 0;
    const std::uint64_t a = size != nullptr ? size->to_uint64().value_or(0) : 0;
    const std::uint64_t b = payload != nullptr ? payload->to_uint64().value_or(0) : 0;
    if (base::add_overflows(a, b, cost)) cost = UINT64_MAX;
    return cost;
  }

  // Room for the next record: within the window and the ring, or none in flight (so that one larger
  // than the window still passes).
  bool has_room() const {
    if (next_ >= writer_ + RING) return false;
    if (in_flight_ == 0) return true;
    return in_flight_ <= RESTORE_WINDOW_BYTES &&
           cost_of(next_) <= RESTORE_WINDOW_BYTES - in_flight_;
  }

  // Takes record next_ under the lock; nothing when it is a reference (or has no codec, which the
  // writer reports).
  std::optional<std::size_t> claim() {
    const std::size_t at = next_++;
    const base::Json* codec = records_[at].find("codec");
    if (codec == nullptr || (codec->is_string() && codec->as_string() == "reference-v1")) {
      return std::nullopt;
    }
    Slot& slot = slots_[at % RING];
    slot.cost = cost_of(at);
    if (base::add_overflows(in_flight_, slot.cost, in_flight_)) in_flight_ = UINT64_MAX;
    return at;
  }

  void decode(std::size_t at, const ZstdDecompressor& decompressor) {
    Bytes restored;
    std::string digest;
    std::exception_ptr error;
    try {
      const base::Json& record = records_[at];
      const std::uint64_t payload_size = checked_integer(record, "payload_size");
      Bytes payload(static_cast<std::size_t>(payload_size));
      try {
        archive_.read_at(payload_start_ + checked_integer(record, "payload_offset"), payload);
      } catch (const std::out_of_range&) {
        throw FormatError("zediduradi record payload is truncated");
      }
      restored = decode_zediduradi_record(payload, record, decompressor);
      digest = bytes_sha256(restored);
    } catch (...) {
      error = std::current_exception();
      restored = Bytes();
    }
    {
      const std::lock_guard lock(mutex_);
      Slot& slot = slots_[at % RING];
      slot.bytes = std::move(restored);
      slot.digest = std::move(digest);
      slot.error = error;
      slot.done = true;
    }
    // Only the writer waits for a record to finish; the workers wait for room, which only the
    // writer makes, so a finished record wakes no worker.
    done_.notify_one();
  }

  const base::JsonArray& records_;
  const base::ByteSource& archive_;
  const std::uint64_t payload_start_;
  const ZstdDecompressor own_decompressor_{};
  std::mutex mutex_;
  std::condition_variable room_;  // workers: a slot freed, or stop
  std::condition_variable done_;  // the writer: a record decoded, or stop
  std::vector<Slot> slots_;
  std::size_t next_ = 0;    // the first record not yet claimed
  std::size_t writer_ = 0;  // the record the writer asked for last
  std::uint64_t in_flight_ = 0;
  bool stopped_ = false;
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
    RecordDecoder decoder(records, archive_bytes, index.payload_start);
    base::Sha256 file_hash;  // over the bytes as they are written
    // Runs on the caller's thread, which reports progress and cancels as the one-thread loop does.
    const auto write_records = [&] {
      std::uint64_t written = 0;
      for (std::size_t at = 0; at < records.size(); ++at) {
        const base::Json& record = records[at];
        if (options.cancel) options.cancel();
        const std::uint64_t size = checked_integer(record, "size");
        const base::Json& codec = member(record, "codec");
        Bytes restored;
        std::string record_digest;
        if (codec.is_string() && codec.as_string() == "reference-v1") {
          // Copied from output already restored, never from the archive.
          const std::uint64_t from = checked_integer(member(record, "details"), "source_offset");
          const std::uint64_t available = from < written ? written - from : 0;
          restored.resize(static_cast<std::size_t>(std::min(size, available)));
          const base::FileRegionSource output(out.get(), temporary.string());
          output.read_at(from, restored);
          if (restored.size() == size) record_digest = bytes_sha256(restored);
        } else {
          restored = decoder.take(at, record_digest);
        }
        if (restored.size() != size) {
          throw IntegrityError("zediduradi record restored the wrong size");
        }
        const base::Json& expected = member(record, "sha256");
        if (!expected.is_string() || record_digest != expected.as_string()) {
          throw IntegrityError("zediduradi record fails SHA-256 verification");
        }
        base::write_all(out.get(), restored);
        file_hash.update(restored);
        written += restored.size();
        if (options.progress) options.progress(written, total_bytes);
      }
    };
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> writing{false};
    runtime_restore::run_on_workers(runtime_restore::worker_count(), [&] {
      // The caller's first call writes; every other call (the caller's too, should the pool hand
      // it one while it waits for the others) decodes.
      if (std::this_thread::get_id() == caller && !writing.exchange(true)) {
        try {
          write_records();
        } catch (...) {
          decoder.stop();
          throw;
        }
        decoder.stop();
        return;
      }
      decoder.work();
    });
    base::sync_fd(out.get());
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
