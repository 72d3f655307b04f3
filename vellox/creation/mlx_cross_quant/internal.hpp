// What only the cross-quant module's own files and tests share: file and document helpers, the
// tensor directory and reader, the codecs, the pairing, the payload writer and its streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"

namespace vellox::mlx_cross_quant::detail {

// ---- Files and documents ------------------------------------------------------------------------

std::string file_sha256(const std::filesystem::path& path, std::size_t chunk_size = 8388608);
// Canonical JSON to `path` through an exclusive 0600 temporary ".<name>.<random>.tmp" beside it,
// synced before the rename and the folder synced after it; missing folders are created.
void write_json_atomic(const std::filesystem::path& path, const base::Json& payload);
// `root` joined with a validated member path that does not lead out of `root` through links.
// Throws errors::UnsafePathError or errors::VelloxError "MLX cross-quant path escapes its root: ".
std::filesystem::path member_path(const std::filesystem::path& root, std::string_view value);
// Strict JSON of the module: repeated keys at any depth fail with errors::FormatError "MLX
// cross-quant JSON repeats key <quoted>"; other faults are base::JsonParseError.
base::Json parse_json_strict(std::string_view text);
std::string contract_sha256(const base::Json& manifest);
// Throws errors::FormatError when the manifest has no "parent" -> "archive" object.
std::string recipe_sha256(const base::Json& manifest);

// ---- Quantization, tensors and reads ------------------------------------------------------------

struct Quantization {
  unsigned bits = 0;
  std::uint64_t group_size = 0;
  bool mode_inferred = false;
  base::Json record() const;  // {"bits", "group_size", "mode": "affine", "mode_inferred"}
};
// The affine quantization of root/config.json (read under the 64 MiB JSON bound). Throws
// errors::VelloxError "cannot read MLX quantization config: <path>", "MLX model does not declare
// quantization", "MLX cross-quant requires affine quantization"; errors::FormatError for a
// repeated key.
Quantization read_quantization(const std::filesystem::path& root);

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

// ---- Codecs -------------------------------------------------------------------------------------

std::vector<std::uint16_t> unpack_codes(base::ByteView raw, unsigned bits, std::uint64_t expected);
base::Bytes pack_codes(std::span<const std::uint16_t> codes, unsigned bits);
std::vector<float> decode_bfloat16(base::ByteView raw);
std::vector<std::uint16_t> encode_bfloat16(std::span<const float> values);
std::vector<float> decode_float16(base::ByteView raw, std::string_view dtype);
base::Bytes encode_float16(std::span<const float> values, std::string_view dtype);
base::Bytes encode_corrections(std::span<const std::int16_t> values);
std::vector<std::int16_t> decode_corrections(base::ByteView raw);
// One unit each way, for the loops that convert value by value.
float half_to_float(std::uint16_t unit, bool bfloat);
std::uint16_t float_to_half(float value, bool bfloat);

// ---- Pairing and streams ------------------------------------------------------------------------

struct AffineCandidate {
  std::string name;
  TensorRecord child;
  TensorRecord parent;
  TensorRecord child_scale;
  TensorRecord parent_scale;
  TensorRecord child_bias;
  TensorRecord parent_bias;
  std::uint64_t values_per_row = 0;
  std::uint64_t groups_per_row = 0;
};
// Throws errors::VelloxError "no corresponding affine MLX tensors were found" when none pair.
std::vector<AffineCandidate> affine_tensor_candidates(const TensorDirectory& child,
                                                      const TensorDirectory& parent,
                                                      unsigned child_bits, unsigned parent_bits,
                                                      std::uint64_t group_size);

std::uint64_t reconstruction_batch_rows(std::uint64_t row_bytes,
                                        std::uint64_t working_multiplier = 1);

class PayloadWriter {
 public:
  // Creates root/payloads (missing parents too); an existing folder is std::system_error.
  PayloadWriter(const std::filesystem::path& root, Cancel cancel);
  // Stores the pieces as one zlib payload and returns its identifier (the SHA-256 of the stored
  // bytes). A payload already stored under another purpose keeps its first record.
  std::string write(const Pieces& pieces, const std::string& purpose);
  const std::filesystem::path& directory() const { return directory_; }
  const base::JsonObject& payloads() const { return payloads_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path directory_;
  Cancel cancel_;
  base::JsonObject payloads_;
};

Pieces file_pieces(const std::filesystem::path& path);
Pieces weight_correction_pieces(const AffineCandidate& candidate, RecordReader& reader,
                                unsigned child_bits, unsigned parent_bits, std::uint64_t group_size,
                                const Cancel& cancel);
Pieces scale_ratio_xor_pieces(const TensorRecord& child, const TensorRecord& parent,
                              RecordReader& reader, unsigned child_bits, unsigned parent_bits,
                              const Cancel& cancel);

// The base tensor contract: name, dtype, shape, size, sha256, rows, row_bytes.
base::Json raw_tensor_entry(const TensorRecord& record, RecordReader& reader);

// One tensor contract against the name set of its file and the payload table.
void validate_tensor_contract(const base::Json& tensor, const std::vector<std::string>& names,
                              const base::JsonObject& payloads, unsigned child_bits,
                              std::uint64_t group_size);

}  // namespace vellox::mlx_cross_quant::detail
