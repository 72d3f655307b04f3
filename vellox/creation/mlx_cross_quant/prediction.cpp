// Which child weights pair with which parent weights, and the one definition of a predicted child
// code. This file is built without floating-point contraction: every step must round on its own.
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "base/process.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant {
namespace {

std::vector<float> decode_metadata(base::ByteView raw, const std::string& dtype,
                                   std::uint64_t expected) {
  std::vector<float> values = detail::decode_float16(raw, dtype);
  if (values.size() != expected || raw.size() % 2 != 0) {
    throw std::invalid_argument("MLX affine metadata does not hold one value per group");
  }
  return values;
}

// Nearest integral value, ties to even, for |x| < 2^22: adding and taking away 1.5 * 2^23 leaves
// the binary32 sum with no fraction bits, so the addition itself rounds. Larger magnitudes keep
// their sign and stay beyond every code, NaN stays NaN and infinities stay infinite, which is all
// the clamp that follows needs; unlike a call of the library's rint it vectorizes.
inline float round_even(float x) {
  constexpr float SHIFT = 12582912.0f;
  return (x + SHIFT) - SHIFT;
}

// The low `bits` bits of each code into the stream at `out`, from a byte boundary; the last byte
// is padded with zero bits.
void pack_run(const std::uint16_t* codes, unsigned bits, std::size_t count, std::uint8_t* out) {
  if (bits == 8) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(codes[i]);
    return;
  }
  if (bits == 4) {
    for (std::size_t i = 0; i + 1 < count; i += 2) {
      out[i / 2] = static_cast<std::uint8_t>((codes[i] & 0xFu) | ((codes[i + 1] & 0xFu) << 4));
    }
    if (count % 2 != 0) out[count / 2] = static_cast<std::uint8_t>(codes[count - 1] & 0xFu);
    return;
  }
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t window = 0;
  unsigned held = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    window |= (codes[i] & mask) << held;
    held += bits;
    while (held >= 8) {
      out[next++] = static_cast<std::uint8_t>(window);
      window >>= 8;
      held -= 8;
    }
  }
  if (held > 0) out[next] = static_cast<std::uint8_t>(window);
}

std::uint16_t unit_at(base::ByteView raw, std::size_t index) {
  return static_cast<std::uint16_t>(raw[2 * index] | (raw[2 * index + 1] << 8));
}

bool is_bfloat(const std::string& dtype) {
  if (dtype == "BF16") return true;
  if (dtype == "F16") return false;
  throw errors::VelloxError("unsupported MLX affine metadata dtype: " + dtype);
}

// The pool that splits one batch: at most eight threads, the caller among them.
tbb::task_arena* batch_arena() {
  if (!base::process::pool_usable()) return nullptr;
  static tbb::task_arena* arena = [] {
    const int threads = std::max(1, std::min(8, tbb::info::default_concurrency()));
    auto* made = new tbb::task_arena(threads, 1);
    base::process::note_pool_started();
    return made;
  }();
  return arena;
}

constexpr const char* WRONG_BATCH_SIZE = "MLX reconstructed weight batch has the wrong size";

}  // namespace

std::vector<std::int16_t> predict_affine_codes(const PredictionInputs& in) {
  const std::uint64_t groups = in.batch_rows * in.groups_per_row;
  const std::vector<float> ps = decode_metadata(in.parent_scale, in.parent_scale_dtype, groups);
  const std::vector<float> pb = decode_metadata(in.parent_bias, in.parent_bias_dtype, groups);
  const std::vector<float> cs = decode_metadata(in.child_scale, in.child_scale_dtype, groups);
  const std::vector<float> cb = decode_metadata(in.child_bias, in.child_bias_dtype, groups);
  const std::vector<std::uint16_t> codes =
      detail::unpack_codes(in.parent_weight, in.parent_bits, in.batch_rows * in.values_per_row);
  if (in.groups_per_row * in.group_size > in.values_per_row) {
    throw std::invalid_argument("MLX affine groups exceed the values of a row");
  }
  const float top = static_cast<float>((1u << in.child_bits) - 1);
  std::vector<std::int16_t> out(groups * in.group_size);
  for (std::uint64_t row = 0; row < in.batch_rows; ++row) {
    for (std::uint64_t group = 0; group < in.groups_per_row; ++group) {
      const std::uint64_t g = row * in.groups_per_row + group;
      const float parent_scale = ps[g];
      const float parent_bias = pb[g];
      const float child_scale = cs[g];
      const float child_bias = cb[g];
      const std::uint16_t* q = codes.data() + row * in.values_per_row + group * in.group_size;
      std::int16_t* target = out.data() + g * in.group_size;
      for (std::uint64_t k = 0; k < in.group_size; ++k) {
        const float a = static_cast<float>(std::int32_t{q[k]}) * parent_scale;
        const float b = a + parent_bias;
        const float c = b - child_bias;
        const float d = c / child_scale;
        float e = round_even(d);
        e = e >= 0.0f ? e : 0.0f;  // NaN and -inf give 0
        e = e <= top ? e : top;    // +inf gives the largest code
        // Through 32 bits: a 16-bit child's largest code wraps as int16 instead of overflowing.
        target[k] = static_cast<std::int16_t>(static_cast<std::int32_t>(e));
      }
    }
  }
  return out;
}

namespace {

// The reference: the prediction of the whole batch, then each code corrected, checked and packed.
base::Bytes reference_corrected_codes(const PredictionInputs& inputs,
                                      std::span<const std::int16_t> correction) {
  std::vector<std::int16_t> prediction;
  try {
    prediction = predict_affine_codes(inputs);
  } catch (const std::invalid_argument&) {
    throw errors::IntegrityError(WRONG_BATCH_SIZE);
  }
  if (prediction.size() != correction.size()) throw errors::IntegrityError(WRONG_BATCH_SIZE);
  const std::int32_t top = (1 << inputs.child_bits) - 1;
  std::vector<std::uint16_t> codes(prediction.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::int32_t code = std::int32_t{prediction[i]} + std::int32_t{correction[i]};
    if (code < 0 || code > top) {
      throw errors::IntegrityError("MLX child correction reconstructs an invalid code");
    }
    codes[i] = static_cast<std::uint16_t>(code);
  }
  return pack_codes(codes, inputs.child_bits);
}

// One group's codes, predicted as predict_affine_codes does and corrected in place; nonzero when
// one falls outside [0, top]. The loop runs on vectors (the build asks for it on this file), each
// lane rounding every step on its own as the scalar loop does.
std::int32_t correct_group(std::uint16_t* q, const std::int16_t* delta, std::uint64_t size,
                           const float scales[4], float top, std::int32_t top_code) {
  std::int32_t outside = 0;
  for (std::uint64_t k = 0; k < size; ++k) {
    const float a = static_cast<float>(std::int32_t{q[k]}) * scales[0];
    const float b = a + scales[1];
    const float c = b - scales[3];
    const float d = c / scales[2];
    float e = round_even(d);
    e = e >= 0.0f ? e : 0.0f;  // NaN and -inf give 0
    e = e <= top ? e : top;    // +inf gives the largest code
    const std::int32_t code = static_cast<std::int32_t>(e) + std::int32_t{delta[k]};
    outside |= static_cast<std::int32_t>(code < 0) | static_cast<std::int32_t>(code > top_code);
    q[k] = static_cast<std::uint16_t>(code);
  }
  return outside;
}

// Rows [first, last) of a batch whose groups tile its rows exactly, then packed. Row `first`
// starts on a byte of both bit streams. False when a code falls outside the child's range.
bool corrected_rows(const PredictionInputs& in, std::span<const std::int16_t> correction,
                    const bool bfloat[4], std::uint64_t first, std::uint64_t last,
                    std::uint8_t* packed) {
  const std::uint64_t begin = first * in.values_per_row;
  const std::size_t count = static_cast<std::size_t>((last - first) * in.values_per_row);
  std::vector<std::uint16_t> codes(count);
  unpack_run(in.parent_weight.data() + begin * in.parent_bits / 8, in.parent_bits, count,
             codes.data());
  const float top = static_cast<float>((1u << in.child_bits) - 1);
  const std::int32_t top_code = (1 << in.child_bits) - 1;
  const std::uint64_t size = in.group_size;
  std::int32_t outside = 0;
  for (std::uint64_t g = first * in.groups_per_row; g < last * in.groups_per_row; ++g) {
    // parent scale, parent bias, child scale, child bias
    const float scales[4] = {half_to_float(unit_at(in.parent_scale, g), bfloat[0]),
                             half_to_float(unit_at(in.parent_bias, g), bfloat[1]),
                             half_to_float(unit_at(in.child_scale, g), bfloat[2]),
                             half_to_float(unit_at(in.child_bias, g), bfloat[3])};
    outside |= correct_group(codes.data() + (g * size - begin), correction.data() + g * size, size,
                             scales, top, top_code);
  }
  if (outside != 0) return false;
  pack_run(codes.data(), in.child_bits, count, packed + begin * in.child_bits / 8);
  return true;
}

}  // namespace

namespace detail {

base::Bytes corrected_codes(const PredictionInputs& in, std::span<const std::int16_t> correction) {
  // Ordinary layouts take the split path; anything else (and every failure it would meet) is the
  // reference's own.
  std::uint64_t tiled = 0;
  const bool ordinary = in.batch_rows > 0 && in.parent_bits >= 1 && in.parent_bits <= 16 &&
                        in.child_bits >= 1 && in.child_bits <= 15 &&
                        !base::mul_overflows(in.groups_per_row, in.group_size, tiled) &&
                        tiled == in.values_per_row;
  std::uint64_t groups = 0;
  std::uint64_t values = 0;
  std::uint64_t parent_bits = 0;
  if (!ordinary || base::mul_overflows(in.batch_rows, in.groups_per_row, groups) ||
      base::mul_overflows(in.batch_rows, in.values_per_row, values) ||
      base::mul_overflows(values, in.parent_bits, parent_bits)) {
    return reference_corrected_codes(in, correction);
  }
  // The reference's checks, in its order, before any work.
  const auto metadata = [&](base::ByteView raw, const std::string& dtype) {
    const bool bfloat = is_bfloat(dtype);
    if (raw.size() / 2 != groups || raw.size() % 2 != 0) {
      throw errors::IntegrityError(WRONG_BATCH_SIZE);
    }
    return bfloat;
  };
  const bool bfloat[4] = {metadata(in.parent_scale, in.parent_scale_dtype),
                          metadata(in.parent_bias, in.parent_bias_dtype),
                          metadata(in.child_scale, in.child_scale_dtype),
                          metadata(in.child_bias, in.child_bias_dtype)};
  if (parent_bits > 8 * std::uint64_t{in.parent_weight.size()}) {
    throw errors::IntegrityError("packed MLX row is shorter than declared");
  }
  if (values != correction.size()) throw errors::IntegrityError(WRONG_BATCH_SIZE);

  base::Bytes packed(static_cast<std::size_t>((values * in.child_bits + 7) / 8), 0);
  // Runs of eight rows start on a byte of every bit stream; a task takes enough of them to be
  // worth its hand-over.
  const std::uint64_t unit = 8;
  const std::uint64_t units = (in.batch_rows + unit - 1) / unit;
  const std::uint64_t per_task =
      std::max<std::uint64_t>(1, 65536 / std::max<std::uint64_t>(1, unit * in.values_per_row));
  std::atomic<bool> outside{false};
  const auto run = [&](std::uint64_t first_unit, std::uint64_t last_unit) {
    const std::uint64_t first = first_unit * unit;
    const std::uint64_t last = std::min(in.batch_rows, last_unit * unit);
    if (!corrected_rows(in, correction, bfloat, first, last, packed.data())) {
      outside.store(true, std::memory_order_relaxed);
    }
  };
  tbb::task_arena* arena = batch_arena();
  if (arena == nullptr || units <= per_task) {
    run(0, units);
  } else {
    arena->execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::uint64_t>(0, units, per_task),
          [&](const tbb::blocked_range<std::uint64_t>& range) { run(range.begin(), range.end()); });
    });
  }
  if (outside.load()) {
    throw errors::IntegrityError("MLX child correction reconstructs an invalid code");
  }
  return packed;
}

std::uint64_t reconstruction_batch_rows(std::uint64_t row_bytes, std::uint64_t working_multiplier) {
  std::uint64_t work = 0;
  if (base::mul_overflows(row_bytes, working_multiplier, work)) return 1;
  return std::max<std::uint64_t>(
      1, std::min(RECONSTRUCTION_MAX_ROWS,
                  RECONSTRUCTION_BATCH_BYTES / std::max<std::uint64_t>(1, work)));
}

std::vector<AffineCandidate> affine_tensor_candidates(const TensorDirectory& child,
                                                      const TensorDirectory& parent,
                                                      unsigned child_bits, unsigned parent_bits,
                                                      std::uint64_t group_size) {
  std::vector<std::string> names;
  for (const TensorRecord& record : child.tensors()) {
    if (parent.find(record.name) != nullptr) names.push_back(record.name);
  }
  std::sort(names.begin(), names.end());
  const auto is_half = [](const std::string& dtype) { return dtype == "F16" || dtype == "BF16"; };
  std::vector<AffineCandidate> out;
  for (const std::string& name : names) {
    if (!name.ends_with(".weight")) continue;
    const TensorRecord& left = *child.find(name);
    const TensorRecord& right = *parent.find(name);
    if (left.dtype != "U32" || right.dtype != "U32") continue;
    if (left.shape.empty() || right.shape.empty()) continue;
    if (!std::equal(left.shape.begin(), left.shape.end() - 1, right.shape.begin(),
                    right.shape.end() - 1)) {
      continue;
    }
    if (left.shape == right.shape) continue;
    std::uint64_t child_stream = 0;
    std::uint64_t parent_stream = 0;
    if (base::mul_overflows(left.shape.back(), 32, child_stream) ||
        base::mul_overflows(right.shape.back(), 32, parent_stream)) {
      continue;
    }
    const std::uint64_t child_values = child_stream / child_bits;
    const std::uint64_t parent_values = parent_stream / parent_bits;
    if (child_values != parent_values || child_values % group_size != 0 ||
        child_stream != child_values * child_bits || parent_stream != parent_values * parent_bits) {
      continue;
    }
    const std::string prefix = name.substr(0, name.size() - 7);
    const TensorRecord* child_scale = child.find(prefix + ".scales");
    const TensorRecord* parent_scale = parent.find(prefix + ".scales");
    const TensorRecord* child_bias = child.find(prefix + ".biases");
    const TensorRecord* parent_bias = parent.find(prefix + ".biases");
    if (!child_scale || !parent_scale || !child_bias || !parent_bias) continue;
    const std::uint64_t groups = child_values / group_size;
    std::vector<std::uint64_t> expected(left.shape.begin(), left.shape.end() - 1);
    expected.push_back(groups);
    bool fits = true;
    for (const TensorRecord* record : {child_scale, parent_scale, child_bias, parent_bias}) {
      fits = fits && is_half(record->dtype) && record->shape == expected;
    }
    if (!fits) continue;
    if (child_scale->shard != left.shard || child_bias->shard != left.shard) continue;
    out.push_back({.name = name,
                   .child = left,
                   .parent = right,
                   .child_scale = *child_scale,
                   .parent_scale = *parent_scale,
                   .child_bias = *child_bias,
                   .parent_bias = *parent_bias,
                   .values_per_row = child_values,
                   .groups_per_row = groups});
  }
  if (out.empty()) throw errors::VelloxError("no corresponding affine MLX tensors were found");
  return out;
}

}  // namespace detail
}  // namespace vellox::mlx_cross_quant
