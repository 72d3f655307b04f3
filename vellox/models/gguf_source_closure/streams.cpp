// The streams of a restore: payload members inflated under their declared lengths and digests,
// source tensors read within their extent, and the lazy chunk sequences that combine them into a
// record's target bytes. Nothing is ever held whole: every reader keeps at most about one chunk.
#include <algorithm>

#include "base/byte_source.hpp"
#include "base/crypto.hpp"
#include "base/json_checks.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/gguf_source_closure/internal.hpp"

namespace vellox::gguf_source_closure::detail {
namespace {

using base::Bytes;
using base::Json;
using errors::FormatError;
using errors::IntegrityError;

// The key lookup and the number conversion are both dereferenced unchecked, so the JSON must
// already have been validated to hold this key as an unsigned 64-bit integer.
std::uint64_t uint_of(const Json& object, std::string_view key) {
  return *object.find(key)->to_uint64();
}
// Same precondition as uint_of: the key must be present and hold text.
std::string text_of(const Json& object, std::string_view key) {
  return std::string(object.find(key)->as_string_view());
}

}  // namespace

// The package owns the reader through a unique_ptr, so moving the package out leaves the reader at
// the same address.
Package open_package(int fd) {
  Package package;
  package.zip = std::make_unique<base::ZipReader>(
      std::shared_ptr<const base::ByteSource>(std::make_shared<base::FileRegionSource>(fd)));
  // The map stores pointers to the reader's own entries, so a looked-up member is usable only
  // while package.zip lives.
  for (const base::ZipEntry& entry : package.zip->entries()) {
    package.members.emplace(base::zip_entry_text_name(entry), &entry);
  }
  return package;
}

// ---- Payload stream reader
// --------------------------------------------------------------------------

PayloadReader::PayloadReader(const Package& package, const Json& payload, std::size_t chunk_size)
    : stored_bytes_(uint_of(payload, "stored_bytes")),
      stored_sha256_(text_of(payload, "stored_sha256")),
      raw_bytes_(uint_of(payload, "raw_bytes")),
      raw_sha256_(text_of(payload, "raw_sha256")),
      chunk_size_(std::max<std::size_t>(chunk_size, 1)) {
  // The member is resolved during construction, so a missing one fails before any payload byte is
  // read.
  const std::string name = text_of(payload, "member");
  const auto entry = package.members.find(name);
  if (entry == package.members.end()) {
    throw base::ZipError("ZIP member " + base::quoted(name) + " is absent");
  }
  member_.emplace(package.zip->open_stored(*entry->second));
}

// Reads at most limit bytes and shrinks the result to what arrived; an empty result is how callers
// recognise the end of the member. Archive, system and range errors all become one IntegrityError
// with the original nested inside, so callers handle a single type without losing the cause.
Bytes PayloadReader::read_member(std::size_t limit) {
  Bytes piece(limit);
  try {
    piece.resize(member_->read(piece));
  } catch (const base::ZipError&) {
    std::throw_with_nested(IntegrityError("GGUF source closure ZIP payload is corrupt"));
  } catch (const std::system_error&) {
    std::throw_with_nested(IntegrityError("GGUF source closure ZIP payload is corrupt"));
  } catch (const std::out_of_range&) {  // the archive shrank under the reader
    std::throw_with_nested(IntegrityError("GGUF source closure ZIP payload is corrupt"));
  }
  return piece;
}

// Hands out the next compressed input. Bytes the decoder left over come first and skip the
// accounting below, because they were counted and hashed when they were first read.
Bytes PayloadReader::compressed() {
  if (!pending_.empty()) return std::exchange(pending_, {});
  Bytes piece = read_member(chunk_size_);
  if (!piece.empty()) {
    stored_ += piece.size();
    // Checked on every piece, so a member longer than declared fails at the first excess piece
    // instead of being read to its end.
    if (stored_ > stored_bytes_) {
      throw IntegrityError("GGUF source closure payload exceeds its stored length");
    }
    stored_digest_.update(piece);
  }
  return piece;
}

// One decoding step: takes a piece of input, inflates at most one chunk of it, appends that to
// buffer_, and runs the end checks once the stream closes. It does nothing after verified_ is set,
// so loops around it must test that flag.
void PayloadReader::pump() {
  if (verified_) return;
  const Bytes input = compressed();
  if (input.empty() && decoder_.ended()) {
    verify_end();
    return;
  }
  // One byte past the declared length may come through, so that an over-long stream shows itself.
  const std::uint64_t limit = std::min<std::uint64_t>(chunk_size_, raw_bytes_ - produced_ + 1);
  // With 10 declared bytes and a larger chunk size the limit starts at 11; once 10 are produced it
  // is 1, which still lets the decoder reach the end of the stream. The subtraction cannot wrap,
  // since a step that takes produced_ past raw_bytes_ throws.
  std::size_t used = 0;
  try {
    used = decoder_.decompress(input, static_cast<std::size_t>(limit), output_);
  } catch (const base::CompressionError&) {
    std::throw_with_nested(IntegrityError("GGUF source closure zlib payload is corrupt"));
  }
  // With the member exhausted, only output the decoder held back can still end the stream.
  if (input.empty() && output_.empty() && !decoder_.ended()) {
    throw IntegrityError("GGUF source closure payload is truncated");
  }
  // Once the stream has ended, unused input can only be extra data. Before that, it just means the
  // output limit was reached first.
  if (decoder_.ended()) {
    if (used < input.size()) {
      throw IntegrityError("GGUF source closure payload has trailing compressed data");
    }
  } else if (used < input.size()) {
    // The unused tail goes back to pending_ for the next step; dropping it would lose compressed
    // bytes that are already in the stored digest.
    pending_.assign(input.begin() + static_cast<std::ptrdiff_t>(used), input.end());
  }
  produced_ += output_.size();
  if (produced_ > raw_bytes_) {
    throw IntegrityError("GGUF source closure payload expands beyond its limit");
  }
  // The consumed front is erased only when it makes up at least half of the buffer, which keeps
  // the cost of shifting bytes low. For 100 buffered bytes, a start of 50 moves the remaining 50
  // down, while a start of 40 moves nothing.
  if (buffer_start_ > 0 && buffer_start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_start_));
    buffer_start_ = 0;
  }
  buffer_.insert(buffer_.end(), output_.begin(), output_.end());
  // The end checks run in the same step that yields the last output, so verified_ can become true
  // while buffer_ still holds bytes nobody has read.
  if (decoder_.ended() && pending_.empty()) {
    // The probe byte, if any, is neither counted nor hashed: it only proves the member has more.
    if (!read_member(1).empty()) {
      throw IntegrityError("GGUF source closure payload has trailing member bytes");
    }
    verify_end();
  }
}

// Checks the raw length, the stored length and the stored digest. The raw digest is left to
// finish(), because it covers bytes as read_exact hands them out and may still be incomplete here.
void PayloadReader::verify_end() {
  if (verified_) return;
  if (produced_ != raw_bytes_) {
    throw IntegrityError("GGUF source closure payload has the wrong raw length");
  }
  if (stored_ != stored_bytes_) {
    throw IntegrityError("GGUF source closure payload has the wrong stored length");
  }
  if (!base::crypto::constant_time_equal(stored_digest_.finish_hex(), stored_sha256_)) {
    throw IntegrityError("GGUF source closure stored payload digest mismatch");
  }
  verified_ = true;
}

// Pumps until the buffer holds the requested bytes, then copies them out and hashes them. The
// request is first checked against the declared raw length, so the total handed out cannot pass
// it.
Bytes PayloadReader::read_exact(std::int64_t length) {
  if (length < 0 || consumed_ + static_cast<std::uint64_t>(length) > raw_bytes_) {
    throw IntegrityError("GGUF source closure payload read exceeds its contract");
  }
  const auto wanted = static_cast<std::size_t>(length);
  if (wanted == 0) return {};
  while (buffer_.size() - buffer_start_ < wanted) {
    pump();
    // pump() does nothing once verified_ is set, so without this test a shortage would loop
    // forever.
    if (verified_ && buffer_.size() - buffer_start_ < wanted) {
      throw IntegrityError("GGUF source closure payload ended unexpectedly");
    }
  }
  const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_start_);
  Bytes out(from, from + static_cast<std::ptrdiff_t>(wanted));
  buffer_start_ += wanted;
  consumed_ += wanted;
  raw_digest_.update(out);
  return out;
}

// Must be called after the last read; it is what proves the raw digest. The last read can be
// satisfied before the decoder has seen the end of its stream, and a payload of zero raw bytes has
// not been pumped at all, so the remaining steps run here before the digest is compared.
void PayloadReader::finish() {
  if (consumed_ != raw_bytes_ || buffer_.size() != buffer_start_) {
    throw IntegrityError("GGUF source closure payload was not consumed exactly");
  }
  while (!verified_) pump();
  if (!base::crypto::constant_time_equal(raw_digest_.finish_hex(), raw_sha256_)) {
    throw IntegrityError("GGUF source closure raw payload digest mismatch");
  }
  close();
}

// ---- Source tensor reader
// ---------------------------------------------------------------------------

Bytes SourceTensorReader::read_exact(std::int64_t length) {
  // Keeps every read inside the tensor's own extent, even though the descriptor could reach the
  // rest of the file.
  if (length < 0 || position_ + static_cast<std::uint64_t>(length) > descriptor_.length) {
    throw IntegrityError("GGUF source tensor read exceeds its contract");
  }
  Bytes out(static_cast<std::size_t>(length));
  // position_ counts from the start of the tensor and descriptor_.offset from the start of the
  // file. A short read means the file no longer covers the extent.
  if (base::read_at(fd_, out, descriptor_.offset + position_) < out.size()) {
    throw IntegrityError("authoritative source changed while reading a tensor");
  }
  position_ += out.size();
  digest_.update(out);
  return out;
}

// The digest can only be compared once the whole tensor has been read, so bytes returned earlier
// are unproven until this succeeds.
void SourceTensorReader::finish() {
  if (position_ != descriptor_.length) {
    throw IntegrityError("authoritative source tensor was not consumed exactly");
  }
  if (!base::crypto::constant_time_equal(digest_.finish_hex(), sha256_)) {
    throw IntegrityError("authoritative source tensor digest mismatch");
  }
}

// ---- Chunk sequences
// ----------------------------------------------------------------------------------

namespace {

// Yields the raw bytes of one payload in order. It keeps references to the package and the payload
// JSON, so both must outlive it.
class PayloadChunks final : public ChunkSequence {
 public:
  PayloadChunks(const Package& package, const Json& payload, std::size_t chunk_size)
      : package_(package), payload_(payload), chunk_size_(chunk_size) {}

  // Chunks are provisional until this returns nullopt, because the digests are checked on that
  // last call. After the end or an exception the reader is closed and later calls return nullopt,
  // so a caller must not take nullopt after a throw for success.
  std::optional<Bytes> next() override {
    if (done_) return std::nullopt;
    try {
      if (!reader_) {
        // Opened on the first pull, so a missing member is reported here and not when the sequence
        // is created.
        reader_.emplace(package_, payload_, chunk_size_);
        remaining_ = reader_->raw_bytes();
      }
      // For 10 raw bytes and a chunk size of 4 the pulls give 4, 4 and 2 bytes, and the fourth
      // runs finish(). An empty payload goes straight to finish().
      if (remaining_ > 0) {
        Bytes chunk = reader_->read_exact(
            static_cast<std::int64_t>(std::min<std::uint64_t>(remaining_, chunk_size_)));
        remaining_ -= chunk.size();
        return chunk;
      }
      reader_->finish();
      stop();
      return std::nullopt;
    } catch (...) {
      stop();
      throw;
    }
  }

 private:
  void stop() noexcept {
    done_ = true;
    reader_.reset();
  }

  const Package& package_;
  const Json& payload_;
  std::size_t chunk_size_;
  std::optional<PayloadReader> reader_;
  std::uint64_t remaining_ = 0;
  bool done_ = false;
};

// Rebuilds the target bytes of one record by predicting them from the source tensor and applying
// stored corrections, or by passing one payload through. The package, record and source index are
// held by reference and the source descriptor is used as given, so all must stay valid while
// chunks are pulled.
class RecordChunks final : public ChunkSequence {
 public:
  RecordChunks(const Package& package, int source_fd, const Json& record,
               const std::map<std::string, safetensors::TensorDescriptor>& source_index,
               std::size_t chunk_size)
      : package_(package),
        source_fd_(source_fd),
        record_(record),
        source_index_(source_index),
        chunk_size_(std::max<std::size_t>(chunk_size, 1)) {}

  std::optional<Bytes> next() override {
    if (done_) return std::nullopt;
    try {
      if (!started_) start();
      std::optional<Bytes> chunk = independent_ ? independent_->next() : step();
      if (!chunk) stop();
      return chunk;
    } catch (...) {
      stop();
      throw;
    }
  }

 private:
  // Opens only the readers the codec needs: one payload alone for the independent codec, the
  // source alone for exact F32, the source and one payload for XOR F32, and the source and two
  // payloads for Q8_0.
  void start() {
    started_ = true;
    const Json& codec = *record_.find("codec");
    const base::JsonArray& payloads = record_.find("payloads")->as_array();
    // This codec needs no source tensor, so it returns before the lookup that would demand one.
    if (base::is_text(&codec, CODEC_INDEPENDENT)) {
      independent_.emplace(package_, payloads.at(0), chunk_size_);
      return;
    }
    const Json& contract = *record_.find("source");
    const auto descriptor = source_index_.find(text_of(contract, "name"));
    if (descriptor == source_index_.end()) {
      throw IntegrityError("authoritative source omits a required tensor");
    }
    source_.emplace(descriptor->second, text_of(contract, "sha256"), source_fd_);
    if (base::is_text(&codec, CODEC_F32_EXACT) || base::is_text(&codec, CODEC_F32_XOR)) {
      if (base::is_text(&codec, CODEC_F32_XOR)) {
        first_.emplace(package_, payloads.at(0), chunk_size_);
      }
      f32_ = true;
      remaining_ = source_->descriptor().length;
      // Two source bytes become four output bytes, so half a chunk is read at a time, rounded down
      // to an even count so that no value is split. A chunk size of 7 gives 3, then 2, which
      // yields 4 output bytes.
      step_size_ = std::max<std::uint64_t>(2, chunk_size_ / 2 / 2 * 2);
      return;
    }
    if (!base::is_text(&codec, CODEC_Q8)) {
      throw FormatError(
          "unsupported GGUF source closure codec: " +
          (codec.is_string() ? std::string(codec.as_string_view()) : base::write_json(codec)));
    }
    // The payload order is fixed: scale corrections first, code corrections second.
    first_.emplace(package_, payloads.at(0), chunk_size_);
    second_.emplace(package_, payloads.at(1), chunk_size_);
    // A block takes 64 source bytes, that is 32 two-byte values. A length of 130 gives 2 blocks
    // and leaves 2 bytes unread, which source_->finish() then rejects.
    remaining_ = source_->descriptor().length / 64;
    // A chunk size of 4096 gives 64 blocks per step, and so 2176 output bytes at 34 per block.
    step_size_ = std::max<std::uint64_t>(1, chunk_size_ / 64);
  }

  // Produces one chunk, or at the end finishes each open reader. The closing nullopt therefore
  // means that the source and all corrections were consumed exactly and matched their digests.
  std::optional<Bytes> step() {
    if (remaining_ == 0) {
      source_->finish();
      if (first_) first_->finish();
      if (second_) second_->finish();
      return std::nullopt;
    }
    if (f32_) {
      const std::uint64_t n = std::min(remaining_, step_size_);
      Bytes predicted = bf16_to_f32(source_->read_exact(static_cast<std::int64_t>(n)));
      // Without a correction payload the widened values are the result. With one, it supplies as
      // many bytes as the widened output, twice the source bytes read.
      if (first_) {
        predicted =
            xor_bytes(predicted, first_->read_exact(static_cast<std::int64_t>(predicted.size())));
      }
      remaining_ -= n;
      return predicted;
    }
    const std::uint64_t k = std::min(remaining_, step_size_);
    const Bytes raw = source_->read_exact(static_cast<std::int64_t>(64 * k));
    // The scales are corrected before the codes, because the code prediction takes the restored
    // scales as input.
    const Bytes scales =
        xor_bytes(predict_q8_0_scales(raw), first_->read_exact(static_cast<std::int64_t>(2 * k)));
    const Bytes codes = add_mod_256(predict_q8_0_codes(raw, scales),
                                    second_->read_exact(static_cast<std::int64_t>(32 * k)));
    // Each 34-byte block is its 2 scale bytes followed by its 32 codes. Block 1 takes scales 2 and
    // 3 into bytes 34 and 35, and codes 32 to 63 into bytes 36 to 67.
    Bytes chunk(34 * k);
    for (std::uint64_t j = 0; j < k; ++j) {
      chunk[34 * j] = scales[2 * j];
      chunk[34 * j + 1] = scales[2 * j + 1];
      std::copy_n(codes.begin() + static_cast<std::ptrdiff_t>(32 * j), 32,
                  chunk.begin() + static_cast<std::ptrdiff_t>(34 * j + 2));
    }
    remaining_ -= k;
    return chunk;
  }

  // Closes the readers (the scale correction before the code correction); later pulls give
  // nothing.
  void stop() noexcept {
    done_ = true;
    independent_.reset();
    first_.reset();
    second_.reset();
  }

  const Package& package_;
  int source_fd_;
  const Json& record_;
  const std::map<std::string, safetensors::TensorDescriptor>& source_index_;
  std::size_t chunk_size_;
  bool started_ = false;
  bool done_ = false;
  bool f32_ = false;
  // When set, next() delegates to it and step() is not used.
  std::optional<PayloadChunks> independent_;
  std::optional<SourceTensorReader> source_;
  // The XOR correction for F32 or the scale correction for Q8_0; empty for exact F32.
  std::optional<PayloadReader> first_;
  std::optional<PayloadReader> second_;
  std::uint64_t remaining_ = 0;  // source bytes (F32) or blocks (Q8_0) still to combine
  // In the same unit as remaining_, so a step can take the smaller of the two.
  std::uint64_t step_size_ = 0;
};

}  // namespace

std::unique_ptr<ChunkSequence> payload_chunks(const Package& package, const Json& payload,
                                              std::size_t chunk_size) {
  return std::make_unique<PayloadChunks>(package, payload, chunk_size);
}

// Only stores its arguments; an unknown codec or an omitted source tensor shows up on the first
// next().
std::unique_ptr<ChunkSequence> record_chunks(
    const Package& package, int source_fd, const Json& record,
    const std::map<std::string, safetensors::TensorDescriptor>& source_index,
    std::size_t chunk_size) {
  return std::make_unique<RecordChunks>(package, source_fd, record, source_index, chunk_size);
}

}  // namespace vellox::gguf_source_closure::detail
