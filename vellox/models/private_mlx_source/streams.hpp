// The streaming pieces of the source-closure restore: tensors read out of the staged base in
// bounded pieces, the prediction spool that holds one tensor's predicted components, payload
// members decoded block by block (XOR-ed with a prediction when there is one), and the live-buffer
// meter that holds all of it to the policy's memory budget.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/zip.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/models/private_mlx_policy/private_mlx_policy.hpp"

namespace vellox::private_mlx_source_reader {

using private_mlx_policy::MemoryLease;
using private_mlx_policy::MemoryMeter;

// A readable, rewindable byte stream used as the prediction of a payload.
class PredictionStream {
 public:
  virtual ~PredictionStream() = default;
  virtual void rewind() = 0;
  // Fills `out` unless the stream ends first; returns the bytes given.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};

// One component of a spool: in memory up to PREDICTOR_CHUNK bytes, then in an unnamed owner-only
// file in the spool's directory for good.
class SpoolStream final : public PredictionStream {
 public:
  SpoolStream(std::filesystem::path directory, MemoryMeter* meter)
      : directory_(std::move(directory)), lease_(meter, 0) {}
  void write(base::ByteView data);
  void rewind() override { position_ = 0; }
  std::size_t read(std::span<std::uint8_t> out) override;
  std::uint64_t position() const noexcept { return position_; }
  bool in_file() const noexcept { return static_cast<bool>(file_); }
  void close() noexcept;

 private:
  std::uint64_t size() const noexcept;
  void move_to_file();

  std::filesystem::path directory_;
  MemoryLease lease_;
  base::Bytes memory_;
  base::UniqueFd file_;
  std::uint64_t file_size_ = 0;
  std::uint64_t position_ = 0;
};

// The predicted codes ("weight"), "scales" and "biases" of one base tensor, in that index order.
class PredictionSpool {
 public:
  PredictionSpool(const std::filesystem::path& directory, MemoryMeter* meter);
  ~PredictionSpool() { close(); }
  PredictionSpool(const PredictionSpool&) = delete;
  PredictionSpool& operator=(const PredictionSpool&) = delete;
  // The stream at `index`, rewound; the same object on every call.
  SpoolStream& component(std::size_t index);
  // Written bytes, for the size check of the build.
  SpoolStream& stream(std::size_t index) { return *files_.at(index); }
  void close() noexcept;

 private:
  std::array<std::unique_ptr<SpoolStream>, 3> files_;
};

// A base tensor's bytes from the staged file, read in pieces of at most `chunk_size` bytes. The
// file is opened on the first request and closed at the end, on failure or when dropped. A read
// that finds the file ended inside the tensor throws errors::IntegrityError with `ended_message`.
class BaseChunks {
 public:
  BaseChunks(std::filesystem::path path, safetensors::TensorDescriptor tensor,
             std::uint64_t chunk_size, std::string ended_message)
      : path_(std::move(path)),
        tensor_(std::move(tensor)),
        chunk_size_(chunk_size),
        ended_message_(std::move(ended_message)),
        remaining_(tensor_.length) {}
  // The next piece, or nullopt after the last; `buffer` is reused.
  std::optional<base::ByteView> next(base::Bytes& buffer);

 private:
  std::filesystem::path path_;
  safetensors::TensorDescriptor tensor_;
  std::uint64_t chunk_size_;
  std::string ended_message_;
  std::uint64_t remaining_;
  std::uint64_t read_ = 0;
  base::UniqueFd fd_;
};

// The base chunks of a prediction: whole groups, at most PREDICTOR_CHUNK bytes each.
BaseChunks base_prediction_chunks(const std::filesystem::path& path,
                                  const safetensors::TensorDescriptor& tensor, int group_size);

// A base tensor as a prediction stream, read in IO_CHUNK pieces rather than held whole. A file
// that ends inside the tensor throws errors::IntegrityError "private portable MLX staged base is
// truncated".
class BaseTensorStream final : public PredictionStream {
 public:
  BaseTensorStream(std::filesystem::path path, safetensors::TensorDescriptor tensor)
      : path_(std::move(path)), tensor_(std::move(tensor)) {}
  void rewind() override { position_ = 0; }
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  std::filesystem::path path_;
  safetensors::TensorDescriptor tensor_;
  base::UniqueFd fd_;
  std::uint64_t position_ = 0;
};

// Appends the base tensor's bytes to `destination` in IO_CHUNK pieces; returns the count.
std::uint64_t copy_base_tensor(const std::filesystem::path& path,
                               const safetensors::TensorDescriptor& tensor, int destination,
                               MemoryMeter* meter);

// Predicts one BF16 base tensor into a new spool whose streams stand at their ends. Throws
// errors::FormatError (geometry, not BF16, the predictor's checks) and errors::IntegrityError
// (a chunk splitting a group, the base ending early, wrong component sizes); a failed build
// closes its spool.
std::unique_ptr<PredictionSpool> build_prediction_spool(const std::filesystem::path& path,
                                                        const safetensors::TensorDescriptor& tensor,
                                                        int group_size, int bits,
                                                        const std::filesystem::path& directory,
                                                        MemoryMeter* meter);

// Decodes the zstd payload member `payload` in blocks of at most IO_CHUNK bytes, XOR-ed with
// `predicted` when given (rewound first, then required to be exactly as long), and appends them
// to `destination`, never more than `expected_length` bytes. Returns `expected_length`. A ZIP
// corruption becomes errors::IntegrityError "private MLX source ZIP payload is corrupt";
// base::CompressionError from the decoder passes through.
std::uint64_t stream_payload(const base::ZipReader& zip, std::string_view payload, int destination,
                             std::uint64_t expected_length, PredictionStream* predicted,
                             MemoryMeter* meter);

// SHA-256 of a regular file as 64 lowercase hexadecimal digits, read in IO_CHUNK blocks.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace vellox::private_mlx_source_reader
