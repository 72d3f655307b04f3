// Child tensors rebuilt in row batches from any row: parent tensors read in place, raw payloads,
// scales as the XOR against rescaled parent scales, and weights as predicted codes plus their
// corrections. The prediction is the packer's own, so the bytes come back exactly.
#include <algorithm>

#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant::detail {
namespace {

using base::Json;
using errors::IntegrityError;

// Dereferences the conversion unchecked, so the contract must already be known to hold an unsigned
// integer under this name.
std::uint64_t field(const Json& contract, std::string_view name) {
  return *contract.at(name).to_uint64();
}

// count * size for rows that the manifest check bounded; refused rather than wrapped.
std::uint64_t times(std::uint64_t count, std::uint64_t size) {
  // The product wraps exactly when count is above UINT64_MAX / size. Size 0 is left out because it
  // cannot divide, and its product is simply 0.
  if (size != 0 && count > UINT64_MAX / size) throw IntegrityError("MLX tensor batch is too large");
  return count * size;
}

}  // namespace

// Asks for the engine choice, which can start the helper, poll `cancel` and throw.
std::uint64_t weight_batch_rows(std::uint64_t values_per_row, const Cancel& cancel) {
  // The helper keeps its own working memory: a batch is bounded by its corrections alone.
  if (mlx_accelerator::accelerator_name(cancel) == "native") {
    // The division rounds down. With a limit of 100 bytes, for illustration, 30 values per row
    // give 3 rows, while 200 give 0, which the outer max raises to 1; a batch of no rows would be
    // refused by TensorBatchReader::read. The inner max keeps an empty row from dividing by zero.
    return std::max<std::uint64_t>(
        1, std::min(RECONSTRUCTION_MAX_ROWS,
                    RECONSTRUCTION_BATCH_BYTES / std::max<std::uint64_t>(values_per_row, 1)));
  }
  // Computed here: sixteen bytes of working memory per code.
  return reconstruction_batch_rows(values_per_row, 16);
}

// The correction is a span over the caller's vector, so that vector must live until the request
// has been used. The four dtypes are passed on as they are, equal or not; reconstruct_affine_codes
// gives no result when they differ.
mlx_accelerator::AffineCodesRequest affine_codes_request(const PredictionInputs& inputs,
                                                         std::span<const std::int16_t> correction,
                                                         const Cancel& cancel) {
  return {.parent_weight = inputs.parent_weight,
          .parent_scales = inputs.parent_scale,
          .parent_biases = inputs.parent_bias,
          .child_scales = inputs.child_scale,
          .child_biases = inputs.child_bias,
          .correction = correction,
          .parent_bits = inputs.parent_bits,
          .child_bits = inputs.child_bits,
          .values_per_row = inputs.values_per_row,
          .groups_per_row = inputs.groups_per_row,
          .group_size = inputs.group_size,
          .batch_rows = inputs.batch_rows,
          .parent_scale_dtype = inputs.parent_scale_dtype,
          .parent_bias_dtype = inputs.parent_bias_dtype,
          .child_scale_dtype = inputs.child_scale_dtype,
          .child_bias_dtype = inputs.child_bias_dtype,
          .cancel = cancel};
}

// A name that is not a string is treated like an unknown one. Callers keep the address of the
// returned record, so the directory has to outlive them.
const TensorRecord& parent_tensor_record(const TensorDirectory& parent, const Json& name) {
  const TensorRecord* record = name.is_string() ? parent.find(name.as_string_view()) : nullptr;
  if (record == nullptr) throw IntegrityError("MLX parent tensor dependency is unavailable");
  return *record;
}

// Keeps pointers to the contract, the record reader and the parent's record, which must all
// outlive this object. To resume at a row, payload encodings start their stream at start_row *
// row_bytes, so row 3 of 64-byte rows starts at byte 192. A plain parent tensor needs no stream,
// since each read works out its own offset.
TensorBatchReader::TensorBatchReader(const Json& contract, std::uint64_t start_row,
                                     const PayloadReader& reader, const TensorDirectory& parent,
                                     RecordReader& record_reader, unsigned child_bits,
                                     unsigned parent_bits)
    : contract_(&contract),
      record_reader_(&record_reader),
      child_bits_(child_bits),
      parent_bits_(parent_bits),
      rows_(field(contract, "rows")),
      row_bytes_(field(contract, "row_bytes")),
      row_(start_row) {
  // A start equal to rows_ is allowed: nothing is left to read and finish() can follow at once.
  // The check also sets up row_ <= rows_, on which the subtraction in read() depends.
  if (start_row > rows_) throw IntegrityError("MLX tensor resume row is invalid");
  encoding_ = contract.at("encoding").as_string();
  if (encoding_ == "parent-tensor") {
    parent_record_ = &parent_tensor_record(parent, contract.at("parent_tensor"));
    // These bytes are handed out unchanged, so the dtype has to agree too. The ratio encoding
    // below converts its values and compares the layout only.
    if (parent_record_->rows() != rows_ || parent_record_->row_bytes() != row_bytes_ ||
        parent_record_->dtype != contract.at("dtype").as_string_view()) {
      throw IntegrityError("MLX parent tensor layout changed");
    }
  } else if (encoding_ == "raw-zlib") {
    decoded_.emplace(
        reader.payload_pieces(contract.at("payload").as_string(), times(start_row, row_bytes_)));
  } else if (encoding_ == "affine-ratio-xor") {
    parent_record_ = &parent_tensor_record(parent, contract.at("parent_tensor"));
    if (parent_record_->rows() != rows_ || parent_record_->row_bytes() != row_bytes_) {
      throw IntegrityError("MLX parent scale layout changed");
    }
    decoded_.emplace(
        reader.payload_pieces(contract.at("payload").as_string(), times(start_row, row_bytes_)));
  } else {
    throw IntegrityError("MLX weight recipe cannot be used as a metadata dependency");
  }
}

// Hands out the next `count` rows. The payload stream only moves forward, so batches come in row
// order, and row_ must advance by exactly the rows taken from the stream.
base::Bytes TensorBatchReader::read(std::uint64_t count) {
  // rows_ - row_ cannot wrap, because the constructor and this check keep row_ at or below rows_.
  // Zero rows are refused, since such a batch would make no progress.
  if (count == 0 || count > rows_ - row_) {
    throw IntegrityError("MLX tensor batch exceeds its declared rows");
  }
  const std::uint64_t size = times(count, row_bytes_);
  base::Bytes result;
  if (encoding_ == "parent-tensor") {
    result = record_reader_->read(*parent_record_, row_ * row_bytes_, size);
  } else if (encoding_ == "raw-zlib") {
    result = decoded_->read_exact(size);
  } else {
    // Predicts the child's values from the parent's by the ratio of their step counts, 2^bits - 1.
    // From 8 to 4 bits that is 255 and 15: a parent scale of 0.5 gives 127.5 and then 8.5.
    std::vector<float> values = decode_float16(
        record_reader_->read(*parent_record_, row_ * row_bytes_, size), parent_record_->dtype);
    const float parent_steps = static_cast<float>((1u << parent_bits_) - 1);
    const float child_steps = static_cast<float>((1u << child_bits_) - 1);
    for (float& value : values) {
      // Multiplied first and divided second, each step as a float. Another order, or one
      // multiplication by a ready-made ratio, could round the last bit differently, and the XOR
      // below would then give wrong bytes.
      const float product = value * parent_steps;
      value = product / child_steps;
    }
    result = encode_float16(values, contract_->at("dtype").as_string_view());
    const base::Bytes encoded = decoded_->read_exact(size);
    // The prediction is encoded in the child's dtype, so its size can differ from the declared row
    // bytes. The XOR below relies on equal lengths.
    if (result.size() != encoded.size()) throw IntegrityError("MLX parent scale layout changed");
    // XOR undoes itself: a zero payload byte keeps the predicted byte, and a predicted 0x48 with
    // payload 0x03 becomes 0x4B.
    for (std::size_t i = 0; i < result.size(); ++i) result[i] ^= encoded[i];
  }
  row_ += count;
  return result;
}

// Call it after the last row; stopping early is an error. Only encodings with a payload have a
// stream to finish.
void TensorBatchReader::finish() {
  if (row_ != rows_) throw IntegrityError("MLX tensor batch reader ended before its final row");
  if (decoded_) decoded_->finish();
}

// Returns a callable that opens the tensor on its first call, so errors in the contract appear
// there and not here. The contract, both readers and the directory are captured by reference and
// must outlive it. Copies of the callable share one State and so advance together.
Batches metadata_batches(const Json& contract, std::uint64_t start_row, const PayloadReader& reader,
                         const TensorDirectory& parent, RecordReader& record_reader,
                         unsigned child_bits, unsigned parent_bits) {
  struct State {
    std::optional<TensorBatchReader> batches;
    std::uint64_t batch_rows = 0;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  return [state, &contract, start_row, &reader, &parent, &record_reader, child_bits,
          parent_bits]() -> std::optional<Batch> {
    if (state->done) return std::nullopt;
    if (!state->batches) {
      state->batches.emplace(contract, start_row, reader, parent, record_reader, child_bits,
                             parent_bits);
      state->batch_rows = reconstruction_batch_rows(field(contract, "row_bytes"), 4);
    }
    TensorBatchReader& batches = *state->batches;
    if (batches.row() < batches.rows()) {
      // Rows of no bytes cost nothing to hold: all of them in one batch, however many a manifest
      // declares, or their count alone would bound the work.
      const std::uint64_t left = batches.rows() - batches.row();
      const std::uint64_t count =
          field(contract, "row_bytes") == 0 ? left : std::min(state->batch_rows, left);
      // Read before the Batch is built, because batches.row() then gives the row after this batch.
      // Starting at row 0, a batch of 10 rows carries 10, the row at which a resumed run would
      // start.
      base::Bytes raw = batches.read(count);
      return Batch{batches.row(), std::move(raw)};
    }
    state->done = true;
    batches.finish();
    return std::nullopt;
  };
}

// Rebuilds weights in step with the child scales and biases they depend on. Each call takes the
// same number of rows from the two child readers, the three parent tensors and the correction
// stream, then computes the packed codes. `cancel` is copied into the callable; the contracts,
// readers and directory are held by reference and must outlive it.
Batches weight_batches(const Json& contract, const std::map<std::string, const Json*>& contracts,
                       std::uint64_t start_row, const PayloadReader& reader,
                       const TensorDirectory& parent, RecordReader& record_reader,
                       unsigned child_bits, unsigned parent_bits, std::uint64_t group_size,
                       const Cancel& cancel) {
  struct State {
    bool started = false;
    bool done = false;
    std::uint64_t rows = 0;
    std::uint64_t row = 0;
    std::uint64_t batch_rows = 0;
    std::uint64_t values_per_row = 0;
    std::uint64_t groups_per_row = 0;
    const TensorRecord* parent_weight = nullptr;
    const TensorRecord* parent_scale = nullptr;
    const TensorRecord* parent_bias = nullptr;
    const Json* scale_contract = nullptr;
    const Json* bias_contract = nullptr;
    std::optional<TensorBatchReader> scales;
    std::optional<TensorBatchReader> biases;
    std::optional<DecodedPieces> corrections;
  };
  auto state = std::make_shared<State>();
  return [state, &contract, &contracts, start_row, &reader, &parent, &record_reader, child_bits,
          parent_bits, group_size, cancel]() -> std::optional<Batch> {
    State& s = *state;
    if (s.done) return std::nullopt;
    if (!s.started) {
      s.started = true;
      s.rows = field(contract, "rows");
      if (start_row > s.rows) throw IntegrityError("MLX weight resume row is invalid");
      s.parent_weight = &parent_tensor_record(parent, contract.at("parent_tensor"));
      s.parent_scale = &parent_tensor_record(parent, contract.at("scale_tensor"));
      s.parent_bias = &parent_tensor_record(parent, contract.at("bias_tensor"));
      // The same name is used twice: above it finds the parent's tensor, here the contract of the
      // child's own tensor.
      const auto scale = contracts.find(contract.at("scale_tensor").as_string());
      const auto bias = contracts.find(contract.at("bias_tensor").as_string());
      if (scale == contracts.end() || bias == contracts.end()) {
        throw IntegrityError("MLX child affine dependency is undeclared");
      }
      s.scale_contract = scale->second;
      s.bias_contract = bias->second;
      // Both readers begin at the row where the weights resume. A dependency that is itself a
      // weight recipe is refused by the reader's constructor.
      s.scales.emplace(*s.scale_contract, start_row, reader, parent, record_reader, child_bits,
                       parent_bits);
      s.biases.emplace(*s.bias_contract, start_row, reader, parent, record_reader, child_bits,
                       parent_bits);
      s.values_per_row = field(contract, "values_per_row");
      s.groups_per_row = field(contract, "groups_per_row");
      // The correction stream holds one byte per value, so resuming at row 2 with 64 values per
      // row starts at byte 128.
      s.corrections.emplace(reader.payload_pieces(contract.at("payload").as_string(),
                                                  times(start_row, s.values_per_row)));
      // Fixed for the rest of the tensor. If the native engine fails later, the local computation
      // goes on with batches of this size.
      s.batch_rows = weight_batch_rows(s.values_per_row, cancel);
      s.row = start_row;
    }
    if (s.row >= s.rows) {
      s.done = true;
      // The streams have to end together. Scales or biases that declare more rows than the weight
      // are caught here, since their readers have not reached their final row; with fewer rows,
      // their read has already failed.
      s.corrections->finish();
      s.scales->finish();
      s.biases->finish();
      return std::nullopt;
    }
    // The last batch takes what is left: 10 rows in batches of 4 come as 4, 4 and 2.
    const std::uint64_t count = std::min(s.batch_rows, s.rows - s.row);
    const base::Bytes child_scale = s.scales->read(count);
    const base::Bytes child_bias = s.biases->read(count);
    // Offsets use the row size of the parent record being read, which need not match the child's.
    // s.row stays put until the batch is done, so all three parts cover the same rows.
    const auto part = [&](const TensorRecord& record) {
      return record_reader.read(record, s.row * record.row_bytes(),
                                times(count, record.row_bytes()));
    };
    const base::Bytes parent_weight_raw = part(*s.parent_weight);
    const base::Bytes parent_scale_raw = part(*s.parent_scale);
    const base::Bytes parent_bias_raw = part(*s.parent_bias);
    const std::vector<std::int16_t> correction =
        decode_corrections(s.corrections->read_exact(times(count, s.values_per_row)));
    // Parent dtypes come from the stored records and child dtypes from the contracts, because the
    // child buffers were just rebuilt in the dtype that their contract names.
    PredictionInputs inputs{.parent_weight = parent_weight_raw,
                            .parent_scale = parent_scale_raw,
                            .parent_bias = parent_bias_raw,
                            .child_scale = child_scale,
                            .child_bias = child_bias,
                            .parent_bits = parent_bits,
                            .child_bits = child_bits,
                            .values_per_row = s.values_per_row,
                            .groups_per_row = s.groups_per_row,
                            .group_size = group_size,
                            .parent_scale_dtype = s.parent_scale->dtype,
                            .parent_bias_dtype = s.parent_bias->dtype,
                            .child_scale_dtype = s.scale_contract->at("dtype").as_string(),
                            .child_bias_dtype = s.bias_contract->at("dtype").as_string(),
                            .batch_rows = count};
    // No result means that the batch is computed here from the same inputs and corrections.
    // Cancellation, and an engine failure under "native", leave as exceptions instead.
    std::optional<base::Bytes> accelerated =
        mlx_accelerator::reconstruct_affine_codes(affine_codes_request(inputs, correction, cancel));
    base::Bytes packed;
    if (accelerated) {
      packed = std::move(*accelerated);
    } else {
      packed = corrected_codes(inputs, correction);
    }
    // Covers both ways of computing. With 64 values per row at 4 bits, for example, a row packs
    // into 32 bytes, and the contract's row_bytes must say the same.
    if (packed.size() != times(count, field(contract, "row_bytes"))) {
      throw IntegrityError("MLX reconstructed weight batch has the wrong size");
    }
    // Moves on only once the batch has the right size. The Batch carries the next row to build,
    // which can be passed back in as start_row to resume.
    s.row += count;
    return Batch{s.row, std::move(packed)};
  };
}

}  // namespace vellox::mlx_cross_quant::detail
