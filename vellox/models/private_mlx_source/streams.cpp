/*
 * Rebuilds tensor payloads in bounded pieces, so that whole tensors need not sit in memory. Staged
 * BF16 base bytes are read chunk by chunk and run through the predictor, whose codes, scales and
 * biases are appended to three spool streams. One such stream is then rewound and handed to the
 * payload decoder, which XORs it with the decompressed zip member and writes the result to a
 * descriptor. The spool must therefore be complete before a component is read. Buffers are charged
 * to a shared MemoryMeter through leases, and a spool stream that outgrows its memory limit moves
 * to a temporary file.
 */
#include "vellox/models/private_mlx_source/streams.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/private_mlx_source/container.hpp"
#include "vellox/models/private_mlx_source/predictor.hpp"

namespace vellox::private_mlx_source_reader {
namespace {

using errors::FormatError;
using errors::IntegrityError;

constexpr std::size_t IO_BLOCK = static_cast<std::size_t>(IO_CHUNK);
constexpr std::size_t PREDICTOR_BLOCK = static_cast<std::size_t>(PREDICTOR_CHUNK);
// Compressed bytes fed to the decoder at a time.
constexpr std::size_t MEMBER_BLOCK = 1 << 20;
// What the predictor holds beside one base chunk of n bytes: the words as float32 (2n), the codes
// before packing (2n), and the packed codes, scales and biases (under n).
constexpr std::uint64_t PREDICTOR_WORKING_FACTOR = 6;

base::UniqueFd open_staged(const std::filesystem::path& path) {
  return base::open_file(path, O_RDONLY);
}

// An unnamed file in `directory` (owner only); where the file system has none, a named one that
// is removed at once.
base::UniqueFd anonymous_file(const std::filesystem::path& directory) {
  try {
    return base::open_file(directory, O_TMPFILE | O_RDWR, 0600);
  } catch (const std::system_error& error) {
    // These errors mean that O_TMPFILE is not available here. Older kernels see a plain directory
    // opened for writing and answer EISDIR. Other failures, such as a full disk or denied access,
    // are passed on, since the named file would not cure them.
    if (error.code() != std::errc::operation_not_supported &&
        error.code() != std::errc::is_a_directory && error.code().value() != EOPNOTSUPP) {
      throw;
    }
  }
  const std::filesystem::path path = base::temporary_name(directory, "prediction", ".spool");
  base::UniqueFd fd = base::open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  // On POSIX the open descriptor keeps the data alive after the name is gone, so the space is
  // given back when fd closes, even if the process dies.
  base::remove_file(path);
  return fd;
}

}  // namespace

// ---- Spool

std::uint64_t SpoolStream::size() const noexcept { return file_ ? file_size_ : memory_.size(); }

// The members change after the write has succeeded, so a failed write throws with memory_ still
// holding the data. file_size_ must be taken before memory_ is emptied, and the swap gives back
// the capacity, which a plain clear would keep, before the lease drops to zero.
void SpoolStream::move_to_file() {
  base::UniqueFd fd = anonymous_file(directory_);
  base::write_all_at(fd.get(), memory_, 0);
  file_size_ = memory_.size();
  file_ = std::move(fd);
  base::Bytes().swap(memory_);
  lease_.resize(0);
}

// Writes at position_, which may lie inside earlier data after a rewind. The choice of storage
// depends on where the write ends: up to and including PREDICTOR_CHUNK bytes stay in memory, one
// more moves everything to the file, and the stream then stays there until close().
void SpoolStream::write(base::ByteView data) {
  const std::uint64_t end = position_ + data.size();
  if (!file_ && end > static_cast<std::uint64_t>(PREDICTOR_CHUNK)) move_to_file();
  if (file_) {
    base::write_all_at(file_.get(), data, position_);
    // Overwriting earlier bytes must not shrink the stream: with 10 bytes stored, a write of 4 at
    // position 0 ends at 4 and the size stays 10.
    file_size_ = std::max(file_size_, end);
  } else {
    if (end > memory_.size()) {
      // The lease grows first, so the meter has counted the new size before the memory is taken.
      lease_.resize(end);
      memory_.resize(end);
    }
    std::copy(data.begin(), data.end(), memory_.begin() + static_cast<std::ptrdiff_t>(position_));
  }
  position_ = end;
}

std::size_t SpoolStream::read(std::span<std::uint8_t> out) {
  // The comparison keeps the unsigned subtraction from wrapping when position_ is at or past the
  // end.
  const std::uint64_t available = size() > position_ ? size() - position_ : 0;
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), available));
  if (count == 0) return 0;
  if (file_) {
    // file_size_ counts bytes already written, so a short read here means that the file has lost
    // data and is not an ordinary end of stream.
    if (base::read_at(file_.get(), out.first(count), position_) != count) {
      throw IntegrityError("private portable MLX prediction is truncated");
    }
  } else {
    std::memcpy(out.data(), memory_.data() + position_, count);
  }
  position_ += count;
  return count;
}

// Leaves an empty in-memory stream at position 0, with its file, buffer and lease given back.
void SpoolStream::close() noexcept {
  file_.reset();
  base::Bytes().swap(memory_);
  lease_.resize(0);
  file_size_ = 0;
  position_ = 0;
}

PredictionSpool::PredictionSpool(const std::filesystem::path& directory, MemoryMeter* meter) {
  for (auto& file : files_) file = std::make_unique<SpoolStream>(directory, meter);
}

// Each call rewinds, so asking again for the same component loses the place of an earlier reader.
// An index out of range throws std::out_of_range.
SpoolStream& PredictionSpool::component(std::size_t index) {
  SpoolStream& stream = *files_.at(index);
  stream.rewind();
  return stream;
}

void PredictionSpool::close() noexcept {
  for (auto& file : files_) file->close();
}

// ---- Base reads

std::optional<base::ByteView> BaseChunks::next(base::Bytes& buffer) {
  // Further calls after the end keep returning nullopt, and a tensor with nothing to read never
  // opens the file.
  if (remaining_ == 0) {
    fd_.reset();
    return std::nullopt;
  }
  if (!fd_) fd_ = open_staged(path_);
  const std::size_t want = static_cast<std::size_t>(std::min(chunk_size_, remaining_));
  buffer.resize(want);
  const std::size_t got =
      base::read_at(fd_.get(), std::span<std::uint8_t>(buffer).first(want), tensor_.offset + read_);
  // Bytes are still owed, so an empty read means that the file ended early. A short but non-empty
  // read is returned as it is, and callers that need full chunks or whole groups check the size
  // themselves.
  if (got == 0) {
    fd_.reset();
    throw IntegrityError(ended_message_);
  }
  read_ += got;
  remaining_ -= got;
  if (remaining_ == 0) fd_.reset();
  // The view points into the caller's buffer and holds until the next call reuses it.
  return base::ByteView(buffer.data(), got);
}

BaseChunks base_prediction_chunks(const std::filesystem::path& path,
                                  const safetensors::TensorDescriptor& tensor, int group_size) {
  const std::uint64_t group_bytes = static_cast<std::uint64_t>(group_size) * 2;
  // Rounds the chunk down to whole groups, so that no group is split between two predictor calls.
  // With groups of 6 bytes, a limit of 100 would give chunks of 96. group_size must not be zero,
  // as it forms the divisor.
  const std::uint64_t chunk = static_cast<std::uint64_t>(PREDICTOR_CHUNK) -
                              static_cast<std::uint64_t>(PREDICTOR_CHUNK) % group_bytes;
  return BaseChunks(path, tensor, chunk, "private portable MLX base changed during prediction");
}

std::size_t BaseTensorStream::read(std::span<std::uint8_t> out) {
  // want is capped by this value, so position_ cannot pass tensor_.length and the subtraction does
  // not wrap.
  const std::uint64_t available = tensor_.length - position_;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), available));
  if (want == 0) return 0;
  if (!fd_) fd_ = open_staged(path_);
  if (base::read_at(fd_.get(), out.first(want), tensor_.offset + position_) != want) {
    throw IntegrityError("private portable MLX staged base is truncated");
  }
  position_ += want;
  return want;
}

std::uint64_t copy_base_tensor(const std::filesystem::path& path,
                               const safetensors::TensorDescriptor& tensor, int destination,
                               MemoryMeter* meter) {
  const MemoryLease lease(meter, std::min<std::uint64_t>(tensor.length, IO_BLOCK));
  BaseChunks chunks(path, tensor, IO_BLOCK, "private portable MLX staged base is truncated");
  base::Bytes buffer;
  std::uint64_t copied = 0;
  while (const auto chunk = chunks.next(buffer)) {
    // Each chunk must be full except the last: a tensor of IO_BLOCK + 10 bytes has to give
    // IO_BLOCK bytes and then 10.
    if (chunk->size() < std::min<std::uint64_t>(IO_BLOCK, tensor.length - copied)) {
      // The file ended inside the tensor.
      throw IntegrityError("private portable MLX staged base is truncated");
    }
    base::write_all(destination, *chunk);
    copied += chunk->size();
  }
  return copied;
}

// ---- Prediction

std::unique_ptr<PredictionSpool> build_prediction_spool(const std::filesystem::path& path,
                                                        const safetensors::TensorDescriptor& tensor,
                                                        int group_size, int bits,
                                                        const std::filesystem::path& directory,
                                                        MemoryMeter* meter) {
  const QuantizationGeometry geometry = quantization_geometry(tensor.shape, group_size, bits);
  // The bound on elements is tested before the doubling, so the length comparison cannot pass
  // through a wrapped product.
  if (tensor.dtype != "BF16" || !geometry.fits || geometry.elements > UINT64_MAX / 2 ||
      tensor.length != geometry.elements * 2) {
    throw FormatError("private portable MLX predictor requires BF16 source bytes");
  }
  auto spool = std::make_unique<PredictionSpool>(directory, meter);
  try {
    const std::uint64_t group_bytes = static_cast<std::uint64_t>(group_size) * 2;
    const MemoryLease lease(
        meter, std::min<std::uint64_t>(tensor.length, PREDICTOR_BLOCK) * PREDICTOR_WORKING_FACTOR);
    BaseChunks chunks = base_prediction_chunks(path, tensor, group_size);
    base::Bytes buffer;
    std::vector<std::uint16_t> words;
    while (const auto chunk = chunks.next(buffer)) {
      // A short read can end inside a group, which the predictor cannot take. One that ends on a
      // group boundary is accepted, and reading goes on from there.
      if (chunk->size() % group_bytes != 0) {
        throw IntegrityError("private portable MLX source chunk splits a group");
      }
      words.resize(chunk->size() / 2);
      for (std::size_t i = 0; i < words.size(); ++i) {
        // BF16 words are stored low byte first: the bytes 80 3F become 0x3F80, which is 1.0.
        words[i] = static_cast<std::uint16_t>((*chunk)[2 * i] | ((*chunk)[2 * i + 1] << 8));
      }
      const AffinePrediction prediction = predict_affine_portable(words, group_size, bits);
      // Uses stream() and not component(), whose rewind would make each chunk overwrite the one
      // before.
      spool->stream(0).write(prediction.codes);
      spool->stream(1).write(prediction.scales);
      spool->stream(2).write(prediction.biases);
    }
    const std::uint64_t codes = geometry.elements * static_cast<std::uint64_t>(bits) / 8;
    // This is a byte count, two bytes for each group. For 128 elements in groups of 64 at 4 bits,
    // codes is 64 and groups is 4.
    const std::uint64_t groups = geometry.elements / static_cast<std::uint64_t>(group_size) * 2;
    if (spool->stream(0).position() != codes || spool->stream(1).position() != groups ||
        spool->stream(2).position() != groups) {
      throw IntegrityError("private portable MLX prediction has wrong component sizes");
    }
  } catch (...) {
    spool->close();
    throw;
  }
  return spool;
}

// ---- Payloads

std::uint64_t stream_payload(const base::ZipReader& zip, std::string_view payload, int destination,
                             std::uint64_t expected_length, PredictionStream* predicted,
                             MemoryMeter* meter) {
  if (predicted != nullptr) predicted->rewind();
  const base::ZipEntry* entry = zip.find(payload);
  if (entry == nullptr) throw FormatError("private MLX source payload member is missing");
  // The extra byte leaves room to notice a payload that is too long, and keeps the limit above
  // zero when expected_length is 0.
  const std::uint64_t block_limit = std::min<std::uint64_t>(expected_length + 1, IO_BLOCK);
  const MemoryLease lease(meter, MEMBER_BLOCK + block_limit * (predicted != nullptr ? 2 : 1));
  base::ZstdStreamDecompressor decoder;
  base::Bytes input(MEMBER_BLOCK);
  base::Bytes block;
  base::Bytes prediction;
  std::uint64_t written = 0;
  const auto emit = [&](base::Bytes& decoded) {
    // Checked before writing, so the offending block never reaches the destination and written
    // cannot pass expected_length. Blocks written earlier stay there, so after an exception the
    // caller may be left with partial output.
    if (decoded.size() > expected_length - written) {
      throw IntegrityError("private MLX source payload exceeds its declared size");
    }
    if (predicted != nullptr) {
      prediction.resize(decoded.size());
      if (predicted->read(prediction) != decoded.size()) {
        throw IntegrityError("private portable MLX prediction is truncated");
      }
      for (std::size_t i = 0; i < decoded.size(); ++i) decoded[i] ^= prediction[i];
    }
    base::write_all(destination, decoded);
    written += decoded.size();
  };
  try {
    std::optional<base::ZipMemberReader> member(zip.open_stored(*entry));
    bool member_ended = false;
    while (!decoder.ended()) {
      const std::size_t filled = member_ended ? 0 : member->read(input);
      if (filled == 0) member_ended = true;
      base::ByteView pending(input.data(), filled);
      // Feed this piece until the decoder takes all of it or the frame ends, draining output in
      // bounded blocks.
      do {
        // The decoder may stop early when the output block is full, so used can be less than
        // pending and the rest is offered again.
        const std::size_t used =
            decoder.decompress(pending, static_cast<std::size_t>(block_limit), block);
        pending = pending.subspan(used);
        if (!block.empty()) emit(block);
        if (decoder.ended()) break;
        // Input that is used up does not end the loop by itself: a non-empty block means that the
        // decoder may hold more output, so it is called once more.
        if (pending.empty() && block.empty()) break;
      } while (true);
      if (member_ended && !decoder.ended()) {
        // The member ran out: hand out whatever the decoder still holds, then stop short.
        decoder.decompress({}, static_cast<std::size_t>(block_limit), block);
        // Without this exit a cut-off frame would loop forever, as the decoder would never report
        // its end. The length check below then judges what was written.
        if (block.empty()) break;
        emit(block);
      }
    }
    // The rest of the member is read so that its CRC-32 is checked.
    while (!member_ended && member->read(input) != 0) {
    }
  } catch (const base::ZipError&) {
    std::throw_with_nested(IntegrityError("private MLX source ZIP payload is corrupt"));
  }
  if (written != expected_length) {
    throw IntegrityError("private MLX source payload has the wrong decoded size");
  }
  // emit asks for just as many prediction bytes as were decoded, so surplus ones show up only by
  // trying to read one more.
  if (predicted != nullptr) {
    std::uint8_t extra = 0;
    if (predicted->read(std::span<std::uint8_t>(&extra, 1)) != 0) {
      throw IntegrityError("private portable MLX prediction exceeds its component");
    }
  }
  return written;
}

std::string file_sha256(const std::filesystem::path& path) {
  return base::sha256_file_hex(path, IO_BLOCK);
}

}  // namespace vellox::private_mlx_source_reader
