// The tensor side of MLX cross-quant archives that other readers of MLX quantizations share: the
// tensor directory of a model folder, positional reads of tensor bytes, packed codes (least
// significant bit first in little-endian words) and the BF16 and F16 units of scales and biases.
// Archives written by one side are read by the other, so every bit order and rounding rule here is
// format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"

namespace vellox::mlx_cross_quant {

struct TensorRecord {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::filesystem::path shard;

  friend bool operator==(const TensorRecord&, const TensorRecord&) = default;
  std::uint64_t rows() const;       // product of all dimensions but the last, at least 1
  std::uint64_t row_bytes() const;  // errors::IntegrityError "... has a partial logical row"
};
TensorRecord tensor_record(const std::filesystem::path& shard,
                           const safetensors::TensorDescriptor& tensor);

// Every tensor of the top-level "*.safetensors" shards of a model folder, by name.
class TensorDirectory {
 public:
  explicit TensorDirectory(const std::filesystem::path& root);
  const std::filesystem::path& root() const { return root_; }
  const std::vector<TensorRecord>& tensors() const { return tensors_; }  // insertion order
  const TensorRecord* find(std::string_view name) const;

 private:
  std::filesystem::path root_;
  std::vector<TensorRecord> tensors_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// Positional reads of tensor bytes with one open handle per shard, all closed by close() or the
// destructor. One thread at a time.
class RecordReader {
 public:
  RecordReader() = default;
  ~RecordReader() = default;
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  void read_into(const TensorRecord& record, std::uint64_t offset, std::span<std::uint8_t> out);
  base::Bytes read(const TensorRecord& record, std::uint64_t offset, std::uint64_t length);
  base::Bytes row(const TensorRecord& record, std::uint64_t index);
  void close();
  std::size_t open_handles() const { return handles_.size(); }

 private:
  int handle(const std::filesystem::path& shard);
  std::vector<std::pair<std::filesystem::path, base::UniqueFd>> handles_;
};

// A lazy single-pass stream of byte pieces: each call gives the next piece, nullopt at the end.
using Pieces = std::function<std::optional<base::Bytes>()>;

Pieces record_pieces(RecordReader& reader, const TensorRecord& record, std::uint64_t offset = 0,
                     std::uint64_t block_size = STREAM_BLOCK_SIZE);
std::string record_sha256(RecordReader& reader, const TensorRecord& record);

// `expected` codes of `bits` bits from the bit stream of `raw`; errors::IntegrityError "packed MLX
// row is shorter than declared" when it holds fewer bits. Bits past the codes are ignored.
std::vector<std::uint16_t> unpack_codes(base::ByteView raw, unsigned bits, std::uint64_t expected);
// `count` codes of `bits` bits (1 to 16) from the stream at `raw`, whose first code starts on a
// byte boundary, into `out`; the caller has checked that the stream holds them.
void unpack_run(const std::uint8_t* raw, unsigned bits, std::size_t count, std::uint16_t* out);
// The low `bits` bits of every code, packed; ceil(count * bits / 8) bytes.
base::Bytes pack_codes(std::span<const std::uint16_t> codes, unsigned bits);
std::vector<float> decode_bfloat16(base::ByteView raw);
std::vector<std::uint16_t> encode_bfloat16(std::span<const float> values);
// "BF16" or "F16" units to binary32 and back (nearest, ties to even); any other dtype is
// errors::VelloxError "unsupported MLX affine metadata dtype: <dtype>".
std::vector<float> decode_float16(base::ByteView raw, std::string_view dtype);
base::Bytes encode_float16(std::span<const float> values, std::string_view dtype);
// One unit each way, for the loops that convert value by value.
float half_to_float(std::uint16_t unit, bool bfloat);
std::uint16_t float_to_half(float value, bool bfloat);

}  // namespace vellox::mlx_cross_quant
