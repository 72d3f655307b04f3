// A plain reference of the MLX affine code prediction for the tests: the packed-code stream, the
// half-float decoders and the predicted child code, written straight from their definitions
// (bit by bit, float16 through the compiler's binary16 type), so that every engine can be checked
// against code that shares nothing with it. Build users with -ffp-contract=off.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellox::testing::mlx_reference {

// Computes the child codes predicted from parent codes one value at a time, and builds random
// batches with their expected bytes for checking other engines. unpack_codes turns the packed
// parent row into integers, decode_half reads each group's scales and biases, and
// predict_affine_codes maps every code to the child's range. reconstruct adds the corrections and
// packs the result with pack_codes. random_batch runs the same path: it has to predict first,
// because the corrections it draws depend on the prediction.
inline std::vector<std::uint16_t> unpack_codes(std::span<const std::uint8_t> raw, unsigned bits,
                                               std::size_t expected) {
  // Trailing bytes beyond the needed bits are allowed; only a shortage is refused, before any byte
  // is read.
  if (expected * bits > 8 * raw.size()) throw std::out_of_range("packed row too short");
  std::vector<std::uint16_t> codes(expected, 0);
  for (std::size_t i = 0; i < expected; ++i) {
    for (unsigned j = 0; j < bits; ++j) {
      // Codes lie end to end with the lowest bit first and may cross bytes. With 5 bits, code 1
      // starts at bit 5: its low three bits end byte 0 and its high two begin byte 1.
      const std::size_t k = i * bits + j;
      const unsigned bit = (raw[k / 8] >> (k % 8)) & 1u;
      codes[i] = static_cast<std::uint16_t>(codes[i] + (bit << j));
    }
  }
  return codes;
}

// The inverse of unpack_codes. The length rounds up, so three 5-bit codes take 2 bytes with the
// spare top bit zero; codes 1 and 2 at 4 bits give 0x21. Bits of a code above the given width are
// dropped, so callers must check the range first.
inline std::vector<std::uint8_t> pack_codes(const std::vector<std::uint16_t>& codes,
                                            unsigned bits) {
  std::vector<std::uint8_t> out((codes.size() * bits + 7) / 8, 0);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    for (unsigned j = 0; j < bits; ++j) {
      const std::size_t k = i * bits + j;
      if ((codes[i] >> j) & 1u)
        out[k / 8] = static_cast<std::uint8_t>(out[k / 8] | (1u << (k % 8)));
    }
  }
  return out;
}

// `unit` counts two-byte values, not bytes, and the low byte comes first. There is no bounds
// check: raw must hold at least 2 * unit + 2 bytes.
inline float decode_half(std::span<const std::uint8_t> raw, std::size_t unit,
                         const std::string& dtype) {
  const std::uint16_t h = static_cast<std::uint16_t>(raw[2 * unit] | (raw[2 * unit + 1] << 8));
  if (dtype == "BF16") {
    // A BF16 value is the upper half of a binary32, so shifting it up by 16 bits is exact: 0x3F80
    // becomes 0x3F800000, which is 1.0.
    const std::uint32_t bits = static_cast<std::uint32_t>(h) * 65536u;
    float out;
    std::memcpy(&out, &bits, 4);
    return out;
  }
  if (dtype == "F16") {
    _Float16 half;
    std::memcpy(&half, &h, 2);
    return static_cast<float>(half);
  }
  throw std::invalid_argument("unsupported MLX affine metadata dtype: " + dtype);
}

// The cast rounds to the nearest half-float by default, so small values change: 1e-7 becomes two
// steps of 2^-24, about 1.19e-7.
inline std::uint16_t encode_f16(float value) {
  const _Float16 half = static_cast<_Float16>(value);
  std::uint16_t out;
  std::memcpy(&out, &half, 2);
  return out;
}

// The spans own nothing, so the buffers must outlive this object. Scales and biases hold one entry
// per group for the whole batch, with the groups of row 1 following those of row 0.
struct Inputs {
  std::span<const std::uint8_t> parent_weight, parent_scale, parent_bias, child_scale, child_bias;
  unsigned parent_bits = 0, child_bits = 0;
  std::size_t values_per_row = 0, groups_per_row = 0, group_size = 0, batch_rows = 1;
  std::string parent_scale_dtype = "F16", parent_bias_dtype = "F16", child_scale_dtype = "F16",
              child_bias_dtype = "F16";
};

// Round to an integral value, ties to even, by comparing with the floor (no library rounding).
inline float round_half_even(float d) {
  const float low = std::floor(d);
  const float diff = d - low;
  if (diff > 0.5f) return low + 1.0f;
  if (diff < 0.5f) return low;
  // Reached only on an exact tie: 2.5 has the even floor 2 and stays there, 3.5 goes to 4, and
  // -2.5 has the odd floor -3 and goes to -2.
  return std::fmod(low, 2.0f) == 0.0f ? low : low + 1.0f;
}

// The predicted child codes, row after row, group after group.
inline std::vector<std::int16_t> predict_affine_codes(const Inputs& in) {
  const std::size_t count = in.batch_rows * in.values_per_row;
  const std::vector<std::uint16_t> parent = unpack_codes(in.parent_weight, in.parent_bits, count);
  const float limit = static_cast<float>((1u << in.child_bits) - 1u);
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The index runs on across rows, so values_per_row must be a multiple of group_size; otherwise
    // a group would straddle two rows.
    const std::size_t group = i / in.group_size;  // rows hold whole groups
    const float ps = decode_half(in.parent_scale, group, in.parent_scale_dtype);
    const float pb = decode_half(in.parent_bias, group, in.parent_bias_dtype);
    const float cs = decode_half(in.child_scale, group, in.child_scale_dtype);
    const float cb = decode_half(in.child_bias, group, in.child_bias_dtype);
    const float q = static_cast<float>(parent[i]);
    // Each operation is a separate statement and rounds to float on its own; a fused multiply-add
    // would skip one rounding and could tip a tie the other way. With q 3, ps 0.5, both biases -1
    // and cs 0.25 the steps give 1.5, 0.5, 1.5 and 6.
    const float a = q * ps;
    const float b = a + pb;
    const float c = b - cb;
    const float d = c / cs;
    float e = std::isfinite(d) ? round_half_even(d) : d;
    // NaN must go before the clamps, because it compares false with both bounds and would reach
    // the integer cast, which is undefined for it. It arises from a NaN bias or from zero divided
    // by a zero scale.
    if (std::isnan(e)) e = 0.0f;
    if (e == INFINITY) e = limit;
    if (e == -INFINITY) e = 0.0f;
    if (e < 0.0f) e = 0.0f;
    if (e > limit) e = limit;
    // The value is already whole and within 0 to limit, so the cast loses nothing as long as
    // child_bits is at most 15.
    out[i] = static_cast<std::int16_t>(e);
  }
  return out;
}

// prediction + correction, packed; throws std::range_error for a code outside 0 .. 2^bits - 1.
inline std::vector<std::uint8_t> reconstruct(const Inputs& in,
                                             std::span<const std::int16_t> correction) {
  const std::vector<std::int16_t> predicted = predict_affine_codes(in);
  std::vector<std::uint16_t> codes(predicted.size());
  const int limit = (1 << in.child_bits) - 1;
  for (std::size_t i = 0; i < predicted.size(); ++i) {
    const int code = predicted[i] + correction[i];
    // Checked before packing, since pack_codes would keep only the low bits: at 4 bits, 14 + 2 =
    // 16 would silently become 0.
    if (code < 0 || code > limit) throw std::range_error("invalid code");
    codes[i] = static_cast<std::uint16_t>(code);
  }
  return pack_codes(codes, in.child_bits);
}

// A random batch of rows: plausible scales and biases (with a few groups of zero, negative, tiny
// and non-finite scales), random parent codes and corrections that keep every child code valid.
struct RandomBatch {
  std::vector<std::uint8_t> parent_weight, parent_scales, parent_biases, child_scales, child_biases;
  std::vector<std::int16_t> correction;
  Inputs inputs;  // views of the buffers above
  std::vector<std::uint8_t> expected;
};

// BF16 drops the low 16 bits instead of rounding, while any other dtype name is written as F16.
// Both go out low byte first, as decode_half expects.
inline void put_half(std::vector<std::uint8_t>& out, float value, const std::string& dtype) {
  std::uint16_t h = 0;
  if (dtype == "BF16") {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    h = static_cast<std::uint16_t>(bits >> 16);
  } else {
    h = encode_f16(value);
  }
  out.push_back(static_cast<std::uint8_t>(h & 0xFF));
  out.push_back(static_cast<std::uint8_t>(h >> 8));
}

inline RandomBatch random_batch(std::uint32_t seed, unsigned parent_bits, unsigned child_bits,
                                std::size_t rows, std::size_t groups_per_row,
                                std::size_t group_size, const std::string& dtype) {
  // The engine's sequence is fixed by the standard, but std::uniform_real_distribution may differ
  // between libraries, so a seed repeats a batch only with the same library. Adding or moving a
  // draw changes everything after it.
  std::mt19937 rng(seed);
  RandomBatch b;
  const std::size_t values = rows * groups_per_row * group_size;
  std::vector<std::uint16_t> parent(values);
  for (std::uint16_t& code : parent) code = static_cast<std::uint16_t>(rng() % (1u << parent_bits));
  b.parent_weight = pack_codes(parent, parent_bits);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float parent_levels = static_cast<float>((1u << parent_bits) - 1u);
  const float child_levels = static_cast<float>((1u << child_bits) - 1u);
  for (std::size_t g = 0; g < rows * groups_per_row; ++g) {
    const float ps = 0.001f + 0.05f * unit(rng);
    // The bias lies between minus the parent's full span and zero, so the range of parent values
    // reaches across zero.
    const float pb = -ps * parent_levels * unit(rng);
    // Stretches the child's step so that its fewer levels cover about the parent's span: from 8 to
    // 4 bits it is 255 / 15 = 17 times ps, give or take ten percent.
    float cs = ps * parent_levels / child_levels * (0.9f + 0.2f * unit(rng));
    float cb = pb * (0.95f + 0.1f * unit(rng));
    // Five of the sixteen outcomes bend the group towards the special cases of
    // predict_affine_codes. A zero scale leads to an infinity or NaN, an infinite one brings every
    // finite difference to 0, and a NaN bias gives code 0.
    switch (rng() % 16) {
      case 0:
        cs = 0.0f;
        break;
      case 1:
        cs = -cs;
        break;
      case 2:
        cs = 1e-7f;
        break;
      case 3:
        cs = INFINITY;
        break;
      case 4:
        cb = NAN;
        break;
      default:
        break;
    }
    put_half(b.parent_scales, ps, dtype);
    put_half(b.parent_biases, pb, dtype);
    put_half(b.child_scales, cs, dtype);
    put_half(b.child_biases, cb, dtype);
  }
  b.inputs = Inputs{.parent_weight = b.parent_weight,
                    .parent_scale = b.parent_scales,
                    .parent_bias = b.parent_biases,
                    .child_scale = b.child_scales,
                    .child_bias = b.child_biases,
                    .parent_bits = parent_bits,
                    .child_bits = child_bits,
                    .values_per_row = groups_per_row * group_size,
                    .groups_per_row = groups_per_row,
                    .group_size = group_size,
                    .batch_rows = rows,
                    .parent_scale_dtype = dtype,
                    .parent_bias_dtype = dtype,
                    .child_scale_dtype = dtype,
                    .child_bias_dtype = dtype};
  const std::vector<std::int16_t> predicted = predict_affine_codes(b.inputs);
  const int limit = static_cast<int>(child_levels);
  b.correction.resize(values);
  for (std::size_t i = 0; i < values; ++i) {
    // Keeps the correction within a signed byte and the code within 0 to limit. A prediction of 10
    // with limit 15 allows -10 to 5; 200 with limit 255 allows -128 to 55. Zero is in the interval
    // for any valid prediction, so the modulus below is at least 1.
    const int low = std::max(-128, -predicted[i]);
    const int high = std::min(127, limit - predicted[i]);
    b.correction[i] = static_cast<std::int16_t>(low + static_cast<int>(rng() % (high - low + 1)));
  }
  b.expected = reconstruct(b.inputs, b.correction);
  // Moving the vectors keeps their heap buffers, so the spans in inputs stay valid in the returned
  // batch. A copy would still view the buffers of the batch it was copied from.
  return b;
}

}  // namespace vellox::testing::mlx_reference
