// Content-addressed zlib payloads and the lazy streams stored in them: file blocks, the zigzag
// corrections of a paired weight and the XOR of a child scale against its predicted value.
#include <memory>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant::detail {
namespace {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;

// The temporary file of one payload, removed however the write ends unless it was published.
struct Staged {
  base::TempFile file;
  ~Staged() {
    try {
      // An empty path marks a file already renamed into place. A duplicate payload keeps its path,
      // so the spare copy is removed here as well.
      if (!file.path.empty()) base::remove_file(file.path);
    } catch (...) {
      // The failure that ended the write is the one to report.
    }
  }
};

}  // namespace

PayloadWriter::PayloadWriter(const std::filesystem::path& root, Cancel cancel)
    : root_(root), directory_(root / "payloads"), cancel_(std::move(cancel)) {
  if (root_.has_parent_path() && !root_.parent_path().empty()) {
    base::make_directories(root_, 0700);
  }
  // Creates exactly one level and fails if the folder is already there, so a writer starts with a
  // payload folder of its own.
  base::make_directory(directory_, 0700);
}

// Compresses the pieces into a temporary file while hashing both sides, then names the payload
// after the SHA-256 of the stored bytes. Returns that identifier, which is also the key of its
// record. How the content is cut into pieces does not show in the result: "ab" and "c" give the
// same payload as "a" and "bc".
std::string PayloadWriter::write(const Pieces& pieces, const std::string& purpose) {
  Staged staged{base::create_temp_file(directory_, "payload", ".zlib")};
  base::Sha256 raw_hash;
  base::Sha256 stored_hash;
  std::uint64_t raw_size = 0;
  std::uint64_t stored_size = 0;
  // The sink sees compressed output as it is produced, so hash and size describe precisely what
  // was written to disk. The level is part of the identity: another one could give the same
  // content a different name.
  base::ZlibStreamCompressor compressor(6, [&](base::ByteView out) {
    base::write_all(staged.file.fd.get(), out);
    stored_hash.update(out);
    stored_size += out.size();
  });
  while (true) {
    std::optional<base::Bytes> piece = pieces();
    if (!piece) break;
    if (cancel_) cancel_();
    // An empty piece is not the end of the stream; only nullopt is. It still polls for
    // cancellation above.
    if (piece->empty()) continue;
    raw_hash.update(*piece);
    raw_size += piece->size();
    compressor.write(*piece);
  }
  compressor.finish();
  // The bytes are made durable before the rename, so a crash cannot leave the final name on a
  // partly stored payload.
  base::sync_fd(staged.file.fd.get());
  staged.file.fd.close();

  const std::string identifier = stored_hash.finish_hex();
  const std::filesystem::path destination = directory_ / (identifier + ".zlib");
  // A file already under this name is accepted only if its size and a fresh hash of its contents
  // agree. It then stays, and the staged copy is dropped by its destructor.
  if (const std::optional<base::FileStatus> existing = base::lstat_path(destination)) {
    if (existing->size != stored_size || file_sha256(destination) != identifier) {
      throw IntegrityError("MLX payload digest collision");
    }
  } else {
    base::rename_path(staged.file.path, destination);
    // Disarms the destructor, which would otherwise try to remove the old temporary name.
    staged.file.path.clear();
    base::sync_directory(directory_);  // the new name survives a crash as well as the bytes
  }
  Json record = JsonObject{{"path", "payloads/" + identifier + ".zlib"},
                           {"codec", "zlib"},
                           {"purpose", purpose},
                           {"raw_size", raw_size},
                           {"raw_sha256", raw_hash.finish_hex()},
                           {"stored_size", stored_size},
                           {"stored_sha256", identifier}};
  if (const Json* known = payloads_.find(identifier)) {
    // The same stored bytes under another purpose are the same payload: no reader uses the
    // purpose, so the first record stands.
    Json comparable = record;
    // With the purpose levelled out, the comparison covers the remaining fields, such as the raw
    // size and raw hash.
    comparable["purpose"] = known->at("purpose");
    if (comparable != *known)
      throw IntegrityError("MLX payload identity has inconsistent metadata");
    return identifier;
  }
  payloads_.insert_or_assign(identifier, std::move(record));
  return identifier;
}

// Nothing is opened until the first call, so many streams can be prepared without holding
// descriptors. The state is shared, so copies of the returned stream advance one common position.
Pieces file_pieces(const std::filesystem::path& path) {
  struct State {
    std::filesystem::path path;
    base::UniqueFd fd;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  state->path = path;
  return [state]() -> std::optional<base::Bytes> {
    if (state->done) return std::nullopt;
    if (!state->fd) state->fd = base::open_read_only(state->path, base::Links::Refuse).fd;
    base::Bytes block(STREAM_BLOCK_SIZE);
    std::size_t filled = 0;
    // A read may return less than asked for. Filling the block makes every piece full-sized except
    // possibly the last.
    while (filled < block.size()) {
      const std::size_t got = base::read_some(state->fd.get(), std::span(block).subspan(filled));
      if (got == 0) break;
      filled += got;
    }
    // An empty file therefore yields no piece at all. The flag matters once the descriptor is
    // closed: without it, the next call would reopen the file and start over.
    if (filled == 0) {
      state->done = true;
      state->fd.reset();
      return std::nullopt;
    }
    block.resize(filled);
    return block;
  };
}

// Each call handles the next batch of whole rows: it predicts the child's codes from the parent
// and both sets of scales and biases, then returns the encoded differences. The candidate and the
// reader are captured by reference and must outlive the stream. Errors surface when a piece is
// pulled, not when the stream is made.
Pieces weight_correction_pieces(const AffineCandidate& candidate, RecordReader& reader,
                                unsigned child_bits, unsigned parent_bits, std::uint64_t group_size,
                                const Cancel& cancel) {
  struct State {
    std::uint64_t row = 0;
    std::uint64_t batch_rows = 0;
  };
  auto state = std::make_shared<State>();
  return [state, &candidate, &reader, child_bits, parent_bits, group_size,
          cancel]() -> std::optional<base::Bytes> {
    const std::uint64_t rows = candidate.child.rows();
    if (state->row >= rows) return std::nullopt;
    // Zero means not chosen yet. The choice is made on the first pull and kept for the whole
    // stream.
    if (state->batch_rows == 0) {
      state->batch_rows = weight_batch_rows(candidate.values_per_row, cancel);
    }
    if (cancel) cancel();
    const std::uint64_t row = state->row;
    const std::uint64_t count = std::min(state->batch_rows, rows - row);
    // Reads the same rows from each tensor, using that tensor's own row size. Starting at row 128
    // with 2048 bytes per row, the offset is 262144.
    const auto batch = [&](const TensorRecord& record) {
      const std::uint64_t size = record.row_bytes();
      return reader.read(record, row * size, count * size);
    };
    const base::Bytes child = batch(candidate.child);
    const base::Bytes parent = batch(candidate.parent);
    const base::Bytes parent_scale = batch(candidate.parent_scale);
    const base::Bytes parent_bias = batch(candidate.parent_bias);
    const base::Bytes child_scale = batch(candidate.child_scale);
    const base::Bytes child_bias = batch(candidate.child_bias);
    const PredictionInputs inputs{.parent_weight = parent,
                                  .parent_scale = parent_scale,
                                  .parent_bias = parent_bias,
                                  .child_scale = child_scale,
                                  .child_bias = child_bias,
                                  .parent_bits = parent_bits,
                                  .child_bits = child_bits,
                                  .values_per_row = candidate.values_per_row,
                                  .groups_per_row = candidate.groups_per_row,
                                  .group_size = group_size,
                                  .parent_scale_dtype = candidate.parent_scale.dtype,
                                  .parent_bias_dtype = candidate.parent_bias.dtype,
                                  .child_scale_dtype = candidate.child_scale.dtype,
                                  .child_bias_dtype = candidate.child_bias.dtype,
                                  .batch_rows = count};
    const std::uint64_t values = count * candidate.values_per_row;
    // The engine's codes for corrections of zero are its prediction; the stream does not say
    // which engine predicted, so every engine must give the reference codes.
    const std::vector<std::int16_t> zeros(values, 0);
    std::vector<std::int16_t> predicted;
    if (const std::optional<base::Bytes> accelerated = mlx_accelerator::reconstruct_affine_codes(
            affine_codes_request(inputs, zeros, cancel))) {
      // The accelerator returns codes packed like the child's weight, so 128 rows of 4096 four-bit
      // codes must come to 262144 bytes.
      if (accelerated->size() != count * candidate.child.row_bytes()) {
        throw IntegrityError("MLX accelerated prediction has the wrong size");
      }
      const std::vector<std::uint16_t> unpacked = unpack_codes(*accelerated, child_bits, values);
      predicted.assign(unpacked.begin(), unpacked.end());
    } else {
      // Without an accelerated result, the reference predictor supplies the codes directly.
      predicted = predict_affine_codes(inputs);
    }
    const std::vector<std::uint16_t> codes = unpack_codes(child, child_bits, values);
    if (codes.size() != predicted.size()) {
      throw IntegrityError("MLX cross-quant correction is not exact");
    }
    std::vector<std::int16_t> correction(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      // A child code of 3 predicted as 5 gives -2, and adding that to 5 gives 3 back.
      correction[i] = static_cast<std::int16_t>(codes[i] - predicted[i]);
      if (static_cast<std::uint16_t>(predicted[i] + correction[i]) != codes[i]) {
        throw IntegrityError("MLX cross-quant correction is not exact");
      }
    }
    state->row = row + count;
    return encode_corrections(correction);
  };
}

// Predicts each child scale as the parent scale times the ratio of their step counts and returns
// the child's bytes XORed with the prediction. From 8 to 4 bits the ratio is 255/15, so a parent
// scale of 0.5 predicts 8.5. XOR with the same prediction restores the child. Both records and the
// reader are held by reference and must outlive the stream.
Pieces scale_ratio_xor_pieces(const TensorRecord& child, const TensorRecord& parent,
                              RecordReader& reader, unsigned child_bits, unsigned parent_bits,
                              const Cancel& cancel) {
  auto row = std::make_shared<std::uint64_t>(0);
  return [row, &child, &parent, &reader, child_bits, parent_bits,
          cancel]() -> std::optional<base::Bytes> {
    // Equal rows and row sizes let one offset serve both tensors and make the prediction as long
    // as the child's bytes.
    if (child.rows() != parent.rows() || child.row_bytes() != parent.row_bytes()) {
      throw errors::VelloxError("MLX scale tensors have incompatible layouts");
    }
    if (*row >= child.rows()) return std::nullopt;
    if (cancel) cancel();
    const std::uint64_t row_bytes = child.row_bytes();
    const std::uint64_t count =
        std::min(reconstruction_batch_rows(row_bytes, 4), child.rows() - *row);
    base::Bytes out = reader.read(child, *row * row_bytes, count * row_bytes);
    std::vector<float> values =
        decode_float16(reader.read(parent, *row * row_bytes, count * row_bytes), parent.dtype);
    const float parent_steps = static_cast<float>((1u << parent_bits) - 1);
    const float child_steps = static_cast<float>((1u << child_bits) - 1);
    for (float& value : values) {
      // Two separately rounded float steps. Folding them into one precomputed ratio could change
      // the last bit, and undoing the XOR needs the identical prediction.
      const float product = value * parent_steps;
      value = product / child_steps;
    }
    // Encoded in the child's type, not the parent's, because the result is XORed with the child's
    // own bytes.
    const base::Bytes predicted = encode_float16(values, child.dtype);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= predicted[i];
    *row += count;
    return out;
  };
}

// Hashes the tensor's data through the reader, so building this entry costs a read of the tensor,
// not just a copy of its metadata.
Json raw_tensor_entry(const TensorRecord& record, RecordReader& reader) {
  base::JsonArray shape;
  for (const std::uint64_t dimension : record.shape) shape.emplace_back(dimension);
  return JsonObject{{"name", record.name},
                    {"dtype", record.dtype},
                    {"shape", std::move(shape)},
                    {"size", record.length},
                    {"sha256", record_sha256(reader, record)},
                    {"rows", record.rows()},
                    {"row_bytes", record.row_bytes()}};
}

}  // namespace vellox::mlx_cross_quant::detail
