/*
 * Turns BF16 weights into the packed codes, scales and biases that affine quantization predicts
 * for them. predict_affine_portable widens the words to float32, derives a scale and bias for each
 * group, rounds every value to a code, then packs the codes and narrows the scales and biases back
 * to BF16. No state is kept between calls and no group looks at another, so a tensor can be
 * predicted in chunks. quantization_geometry must have accepted the group size and bit width
 * first.
 */
#include "vellox/models/private_mlx_source/predictor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/bitpack.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::private_mlx_source_reader {
namespace {

using errors::FormatError;

// 1e-07 as the nearest float32.
constexpr float SCALE_FLOOR = 1e-07f;

bool contains(std::span<const int> values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

QuantizationGeometry quantization_geometry(std::span<const std::uint64_t> shape, int group_size,
                                           int bits) {
  if (shape.size() < 2 || std::find(shape.begin(), shape.end(), 0u) != shape.end()) {
    throw FormatError("private portable MLX predictor requires a matrix");
  }
  if (!contains(SUPPORTED_GROUP_SIZES, group_size) || !contains(SUPPORTED_BITS, bits)) {
    throw FormatError("private portable MLX quantization geometry is unsupported");
  }
  // The divisor cannot be zero here, since the group size has just been found among the supported
  // ones.
  if (shape.back() % static_cast<std::uint64_t>(group_size) != 0) {
    throw FormatError("private portable MLX matrix is not group aligned");
  }
  QuantizationGeometry geometry{.dimensions = {shape.begin(), shape.end()}, .elements = 1};
  // With zero dimensions already refused, a product that has overflowed cannot come back into
  // range, so the loop stops. The builtin stores the wrapped product, hence the reset to 0. For
  // example, 2 x 3 x 128 gives 768, while 2^40 x 2^40 does not fit.
  for (const std::uint64_t dimension : shape) {
    if (__builtin_mul_overflow(geometry.elements, dimension, &geometry.elements)) {
      geometry.fits = false;
      geometry.elements = 0;
      break;
    }
  }
  return geometry;
}

std::vector<float> bf16_to_float32(std::span<const std::uint16_t> words) {
  std::vector<float> out(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // BF16 is the upper half of a float32, so the shift is exact: 0x3F80 becomes 0x3F800000, which
    // is 1.0.
    out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(words[i]) << 16);
  }
  return out;
}

base::Bytes float32_to_bf16_bytes(std::span<const float> values) {
  base::Bytes out(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
    // Adds just under half a unit, plus one if the kept word is odd, so a tie moves to the even
    // word. 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82.
    const std::uint32_t word = (bits + 32767u + ((bits >> 16) & 1u)) >> 16;
    out[2 * i] = static_cast<std::uint8_t>(word);
    out[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  return out;
}

float nearest_half_away(float value) noexcept {
  // The float32 sum can itself round up: 0.49999997 + 0.5 gives 1, so the result is 1 and not 0.
  const float sum = std::fabs(value) + 0.5f;
  return std::copysign(std::floor(sum), value);
}

base::Bytes pack_codes(std::span<const std::uint32_t> codes, int bits) {
  return base::pack_lsb_first(codes, static_cast<unsigned>(bits));
}

AffinePrediction predict_affine_portable(std::span<const std::uint16_t> words, int group_size,
                                         int bits) {
  const std::size_t size = static_cast<std::size_t>(group_size);
  if (words.size() % size != 0) throw FormatError("private portable MLX chunk splits a group");
  for (const std::uint16_t word : words) {
    // All exponent bits set means an infinity or a NaN. The whole chunk is scanned before any
    // arithmetic.
    if ((word & 0x7f80u) == 0x7f80u) {
      throw FormatError("private portable MLX predictor rejects non-finite BF16");
    }
  }
  const std::vector<float> values = bf16_to_float32(words);
  const std::size_t groups = words.size() / size;
  const float bins = static_cast<float>((1u << bits) - 1u);
  const std::uint32_t top = (1u << bits) - 1u;
  std::vector<float> scales(groups);
  std::vector<float> biases(groups);
  std::vector<std::uint32_t> codes(words.size());
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const float> group(values.data() + g * size, size);
    const auto [low, high] = std::minmax_element(group.begin(), group.end());
    const float minimum = *low;
    const float maximum = *high;
    // The comparison is strict, so equal magnitudes take the maximum side.
    const bool dominant_minimum = std::fabs(minimum) > std::fabs(maximum);
    const float range = maximum - minimum;
    float scale = range / bins;
    // A group of equal values has range 0, and the floor keeps the divisions below defined.
    if (scale < SCALE_FLOOR) scale = SCALE_FLOOR;
    if (!dominant_minimum) scale = -scale;
    const float edge = dominant_minimum ? minimum : maximum;
    const float quotient = edge / scale;
    const float q0 = nearest_half_away(quotient);
    const bool nonzero = q0 != 0.0f;
    // Adjusts the scale so that the edge is a whole number of steps from zero. For values from -8
    // to 7.5 at 4 bits, 15.5 / 15 gives a quotient near -7.74, q0 is -8 and the scale becomes 1.
    // If q0 is zero, the scale stays and the bias is 0.
    if (nonzero) scale = edge / q0;
    const float bias = nonzero ? edge : 0.0f;
    scales[g] = scale;
    biases[g] = bias;
    for (std::size_t i = 0; i < size; ++i) {
      const float shifted = group[i] - bias;
      const float ratio = shifted / scale;
      const float rounded = nearest_half_away(ratio);
      // Clipped before the conversion; a NaN cannot arise from finite words and a non-zero scale.
      const float clipped = std::min(std::max(rounded, 0.0f), static_cast<float>(top));
      codes[g * size + i] = static_cast<std::uint32_t>(clipped);
    }
  }
  return {.codes = pack_codes(codes, bits),
          .scales = float32_to_bf16_bytes(scales),
          .biases = float32_to_bf16_bytes(biases)};
}

}  // namespace vellox::private_mlx_source_reader
