// Which child weights pair with which parent weights, and the one definition of a predicted child
// code. This file is built without floating-point contraction: every step must round on its own.
#include <algorithm>
#include <stdexcept>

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
        const float a = static_cast<float>(q[k]) * parent_scale;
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

namespace detail {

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
