/*
 * Computes the Q5_0 or Q5_1 bytes that follow from requantizing Q8_0 blocks. Input blocks are
 * decoded to binary32 weights, each row of 32 gets a scale (and for Q5_1 a minimum), and the
 * resulting 5-bit codes are split into a high-bit plane and a nibble plane. Q5_0 normally takes a
 * shortcut that finds each row's extreme from the integer quants, and falls back to the general
 * path when a scale is not finite. Both paths must agree bit for bit, so rounding order, tie rules
 * and signed zeros all matter.
 */
#include "vellox/models/gguf_quant.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "vellox/archive/errors.hpp"

// Built with -ffp-contract=off: no multiply-add may be fused, every binary32 step below rounds on
// its own exactly as written.

namespace vellox::gguf_quant {
namespace {

using errors::FormatError;

// A row has 32 codes of 5 bits: the fifth bits fill 4 bytes and the low nibbles 16. With a 2-byte
// scale a Q5_0 row takes 22 bytes; the extra 2-byte minimum makes a Q5_1 row 24.
constexpr std::size_t QH_BYTES = 4;
constexpr std::size_t QS_BYTES = 16;

bool is_supported(std::string_view target) {
  return std::find(SUPPORTED_TARGETS.begin(), SUPPORTED_TARGETS.end(), target) !=
         SUPPORTED_TARGETS.end();
}

void check_target(std::string_view target) {
  if (!is_supported(target)) {
    throw FormatError("unsupported Q8_0 predictor target: " + std::string(target));
  }
}

// Empty input is rejected as well, so callers always have at least one block.
std::size_t checked_block_count(base::ByteView raw) {
  if (raw.empty() || raw.size() % Q8_0_TYPE_SIZE != 0) {
    throw FormatError("Q8_0 predictor input is not block aligned");
  }
  return raw.size() / Q8_0_TYPE_SIZE;
}

// The scale is stored low byte first: bytes 00 3C form 0x3C00, which is 1.0.
float block_scale(base::ByteView raw, std::size_t block) {
  const std::size_t at = block * Q8_0_TYPE_SIZE;
  return detail::half_to_float(
      static_cast<std::uint16_t>(raw[at] | static_cast<unsigned>(raw[at + 1]) << 8));
}

std::int8_t block_quant(base::ByteView raw, std::size_t block, std::size_t j) {
  return static_cast<std::int8_t>(raw[block * Q8_0_TYPE_SIZE + 2 + j]);
}

void put_half(base::Bytes& out, float value) {
  const std::uint16_t half = detail::float_to_half(value);
  out.push_back(static_cast<std::uint8_t>(half & 0xFF));
  out.push_back(static_cast<std::uint8_t>(half >> 8));
}

// The remaining Q5_0 steps once each row's signed maximum is known. The quants come from the
// binary32 scale; only the stored d is rounded to binary16.
base::Bytes quantize_q5_0_rows(std::span<const float> values, std::span<const float> maxima) {
  const std::size_t rows = maxima.size();
  std::vector<float> scales(rows);
  std::vector<std::uint8_t> quants(values.size());
  for (std::size_t r = 0; r < rows; ++r) {
    // Dividing by -16 sends the extreme weight to code 0, the end of the range that reaches a full
    // 16 steps. With an extreme of 8 the scale is -0.5 and the inverse -2: weight 8 gives -16 +
    // 16.5 and code 0, weight 0 gives code 16, and weight -8 gives 32, which quant_code caps at
    // 31.
    const float scale = maxima[r] / -16.0f;
    // Without the guard a zero row would compute 0 times infinity, a NaN, and get code 0. With it
    // each finite weight gets code 16, the code for zero.
    const float inverse = scale == 0.0f ? 0.0f : 1.0f / scale;
    scales[r] = scale;
    for (std::size_t j = 0; j < Q8_0_BLOCK_SIZE; ++j) {
      const std::size_t i = r * Q8_0_BLOCK_SIZE + j;
      const float x = values[i] * inverse;
      const float y = x + 16.5f;
      const float t = std::trunc(y);
      quants[i] = detail::quant_code(t);
    }
  }
  const base::Bytes high = detail::pack_high_bits(quants);
  const base::Bytes low = detail::pack_low_nibbles(quants);
  base::Bytes out;
  out.reserve(rows * Q5_0_TYPE_SIZE);
  for (std::size_t r = 0; r < rows; ++r) {
    put_half(out, scales[r]);
    out.insert(out.end(), high.begin() + r * QH_BYTES, high.begin() + (r + 1) * QH_BYTES);
    out.insert(out.end(), low.begin() + r * QS_BYTES, low.begin() + (r + 1) * QS_BYTES);
  }
  return out;
}

// Unlike checked_block_count this accepts empty input, which then quantizes to empty output.
void check_rows(std::span<const float> values) {
  if (values.size() % Q8_0_BLOCK_SIZE != 0) {
    throw std::invalid_argument("weights are not whole rows of 32");
  }
}

}  // namespace

namespace detail {

float half_to_float(std::uint16_t half) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // Adding 112 moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which
    // becomes 127, giving 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the leading one up to the implicit position.
    std::uint32_t biased = 113;
    // Ends because the mantissa is not zero here. For 0x0001 it shifts ten times, taking the
    // exponent from 113 to 103, which is 2^-24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --biased;
    }
    bits = sign | (biased << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t float_to_half(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  // Every NaN becomes this one pattern; its sign and payload are dropped.
  if (magnitude > 0x7F800000u) return 0x7E00;
  // 65520 is the midpoint between 65504 and 65536; the tie goes to the even 65536, an infinity.
  if (magnitude >= 0x477FF000u) return sign | 0x7C00u;
  if (magnitude >= 0x38800000u) {  // 2^-14 and up: a normal binary16
    // Thirteen bits are dropped, so half a unit is 0x1000. Adding 0xFFF plus the lowest kept bit
    // carries above half, and at exactly half only when that bit is odd. 0x3F801000 is a tie on an
    // even value and gives 0x3C00; 0x3F803000 is a tie on an odd one and gives 0x3C02. A carry out
    // of the mantissa correctly raises the exponent.
    const std::uint32_t odd = (magnitude >> 13) & 1u;
    const std::uint32_t rounded = magnitude + 0xFFFu + odd;
    return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
  }
  // 2^-25 and below round to zero; 2^-25 itself is a tie that goes to the even zero.
  if (magnitude <= 0x33000000u) return sign;
  // Subnormal binary16: count units of 2^-24, rounding the dropped bits to nearest even.
  const std::uint32_t biased = magnitude >> 23;
  const std::uint32_t significand = (magnitude & 0x7FFFFFu) | 0x800000u;
  // The value is significand * 2^(biased - 150), so this shift expresses it in units of 2^-24. For
  // 2^-24 itself, biased is 103, the shift 23, and 0x800000 >> 23 is 1.
  const std::uint32_t shift = 126 - biased;  // 14 to 24
  std::uint32_t units = significand >> shift;
  const std::uint32_t rest = significand & ((1u << shift) - 1);
  const std::uint32_t half_unit = 1u << (shift - 1);
  // Rounding 1023 up gives 1024, whose bits 0x400 are exactly the smallest normal binary16, so no
  // special case is needed.
  if (rest > half_unit || (rest == half_unit && (units & 1u) != 0)) ++units;
  return static_cast<std::uint16_t>(sign | units);
}

std::uint8_t quant_code(float truncated) noexcept {
  // Converting NaN or an out-of-range value to an integer is undefined, so none ever reaches the
  // conversion.
  if (std::isnan(truncated) || truncated <= 0.0f) return 0;
  if (truncated >= 31.0f) return 31;
  return static_cast<std::uint8_t>(truncated);
}

// Scales are not checked here: an infinite or NaN scale flows into the weights, and an infinite
// one times a zero quant gives NaN. The quantizers handle both.
std::vector<float> dequantize_q8_0(base::ByteView raw) {
  const std::size_t blocks = checked_block_count(raw);
  std::vector<float> values(blocks * Q8_0_BLOCK_SIZE);
  for (std::size_t b = 0; b < blocks; ++b) {
    const float d = block_scale(raw, b);
    for (std::size_t j = 0; j < Q8_0_BLOCK_SIZE; ++j) {
      values[b * Q8_0_BLOCK_SIZE + j] = static_cast<float>(block_quant(raw, b, j)) * d;
    }
  }
  return values;
}

base::Bytes quantize_q5_0(std::span<const float> values) {
  check_rows(values);
  const std::size_t rows = values.size() / Q8_0_BLOCK_SIZE;
  std::vector<float> maxima(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* w = values.data() + r * Q8_0_BLOCK_SIZE;
    // The largest magnitude, first index on ties; the first NaN counts as the largest of all.
    std::size_t k = 0;
    float largest = std::fabs(w[0]);
    for (std::size_t j = 1; j < Q8_0_BLOCK_SIZE && !std::isnan(largest); ++j) {
      const float magnitude = std::fabs(w[j]);
      if (std::isnan(magnitude) || magnitude > largest) {
        k = j;
        largest = magnitude;
      }
    }
    // The signed weight is kept, not its magnitude, because its sign decides the sign of the
    // scale. In a row with both 8 and -8, the earlier one decides.
    maxima[r] = w[k];
  }
  return quantize_q5_0_rows(values, maxima);
}

base::Bytes quantize_q5_1(std::span<const float> values) {
  check_rows(values);
  const std::size_t rows = values.size() / Q8_0_BLOCK_SIZE;
  std::vector<std::uint8_t> quants(values.size());
  std::vector<float> scales(rows);
  std::vector<float> minima(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* w = values.data() + r * Q8_0_BLOCK_SIZE;
    // Any NaN makes both extremes NaN; among equal values (+0 and -0) the first one stays.
    float maximum = w[0];
    float minimum = w[0];
    bool has_nan = std::isnan(w[0]);
    for (std::size_t j = 1; j < Q8_0_BLOCK_SIZE; ++j) {
      has_nan = has_nan || std::isnan(w[j]);
      if (w[j] > maximum) maximum = w[j];
      if (w[j] < minimum) minimum = w[j];
    }
    // Comparisons with NaN are false, so the loop alone would skip a NaN that is not first.
    // Forcing both extremes makes scale and minimum NaN and every code in the row 0.
    if (has_nan) maximum = minimum = std::numeric_limits<float>::quiet_NaN();
    const float range = maximum - minimum;
    const float scale = range / 31.0f;
    // A row of equal finite weights has scale 0; all its codes become 0 and the minimum alone
    // carries the value.
    const float inverse = scale == 0.0f ? 0.0f : 1.0f / scale;
    scales[r] = scale;
    minima[r] = minimum;
    for (std::size_t j = 0; j < Q8_0_BLOCK_SIZE; ++j) {
      // Codes use the unrounded minimum and scale; only the stored copies are binary16. For a row
      // from -10 to 21 the scale is 1, so weight 5 gives 15.5 and code 15, and weight 21 gives
      // 31.5 and code 31.
      const float offset = w[j] - minimum;
      const float x = offset * inverse;
      const float y = x + 0.5f;
      const float t = std::trunc(y);
      quants[r * Q8_0_BLOCK_SIZE + j] = quant_code(t);
    }
  }
  const base::Bytes high = pack_high_bits(quants);
  const base::Bytes low = pack_low_nibbles(quants);
  base::Bytes out;
  out.reserve(rows * Q5_1_TYPE_SIZE);
  for (std::size_t r = 0; r < rows; ++r) {
    put_half(out, scales[r]);
    put_half(out, minima[r]);
    out.insert(out.end(), high.begin() + r * QH_BYTES, high.begin() + (r + 1) * QH_BYTES);
    out.insert(out.end(), low.begin() + r * QS_BYTES, low.begin() + (r + 1) * QS_BYTES);
  }
  return out;
}

base::Bytes predict_q5_0_from_q8_0(base::ByteView raw) {
  const std::size_t blocks = checked_block_count(raw);
  std::vector<float> scales(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    scales[b] = block_scale(raw, b);
    // One such scale sends the whole input down the general path, not just its block, since
    // integer order no longer stands for weight order.
    if (!std::isfinite(scales[b])) return quantize_q5_0(dequantize_q8_0(raw));
  }
  // With finite scales the products are exact, so the order of the weights by magnitude is the
  // order of the integer quants (-128 counting as 128); a zero scale makes every weight zero.
  std::vector<float> values(blocks * Q8_0_BLOCK_SIZE);
  std::vector<float> maxima(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::size_t k = 0;
    // Starting below zero lets the first quant win even when it is 0, and the strict comparison
    // keeps the first index on ties, as quantize_q5_0 does.
    int largest = -1;
    for (std::size_t j = 0; j < Q8_0_BLOCK_SIZE; ++j) {
      const int quant = block_quant(raw, b, j);
      const int magnitude = quant < 0 ? -quant : quant;
      if (magnitude > largest) {
        k = j;
        largest = magnitude;
      }
      values[b * Q8_0_BLOCK_SIZE + j] = static_cast<float>(quant) * scales[b];
    }
    // All weights are then zeros that may differ in sign, and the general path would pick index 0.
    // The choice is visible in the output: +0 / -16 stores the scale as -0, while -0 / -16 stores
    // +0.
    if (scales[b] == 0.0f) k = 0;
    maxima[b] = values[b * Q8_0_BLOCK_SIZE + k];
  }
  return quantize_q5_0_rows(values, maxima);
}

// The fifth bit of code j goes to byte j / 8, bit j % 8, so code 10 lands in byte 1, bit 2. Bytes
// start at zero because bits are merged in with OR.
base::Bytes pack_high_bits(std::span<const std::uint8_t> quants) {
  const std::size_t rows = quants.size() / Q8_0_BLOCK_SIZE;
  base::Bytes out(rows * QH_BYTES, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < Q8_0_BLOCK_SIZE; ++j) {
      const unsigned bit = (quants[r * Q8_0_BLOCK_SIZE + j] >> 4) & 1u;
      out[r * QH_BYTES + j / 8] |= static_cast<std::uint8_t>(bit << (j % 8));
    }
  }
  return out;
}

// Byte j pairs code j in its low half with code j + 16 in its high half. Codes 0x13 and 0x1A at
// positions 0 and 16 give 0xA3; their fifth bits are left to pack_high_bits.
base::Bytes pack_low_nibbles(std::span<const std::uint8_t> quants) {
  const std::size_t rows = quants.size() / Q8_0_BLOCK_SIZE;
  base::Bytes out(rows * QS_BYTES);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* q = quants.data() + r * Q8_0_BLOCK_SIZE;
    for (std::size_t j = 0; j < QS_BYTES; ++j) {
      out[r * QS_BYTES + j] =
          static_cast<std::uint8_t>((q[j] & 0x0Fu) | ((q[j + 16] << 4) & 0xFFu));
    }
  }
  return out;
}

}  // namespace detail

// Any supported target other than Q5_0 is treated as Q5_1, so a name added to SUPPORTED_TARGETS
// needs its own branch here and in predicted_size.
base::Bytes predict_q8_0(base::ByteView raw, std::string_view target) {
  check_target(target);
  if (target == "Q5_0") return detail::predict_q5_0_from_q8_0(raw);
  return detail::quantize_q5_1(detail::dequantize_q8_0(raw));
}

// Gives the output length without reading data: 68 bytes are two blocks, hence 44 bytes for Q5_0
// or 48 for Q5_1. Zero is accepted and gives zero, although predict_q8_0 rejects empty input.
// Dividing first is exact after the check and keeps the product below the input size.
std::int64_t predicted_size(std::int64_t q8_bytes, std::string_view target) {
  check_target(target);
  const auto block_bytes = static_cast<std::int64_t>(Q8_0_TYPE_SIZE);
  if (q8_bytes < 0 || q8_bytes % block_bytes != 0) {
    throw FormatError("Q8_0 byte length is not block aligned");
  }
  const auto out_bytes =
      static_cast<std::int64_t>(target == "Q5_0" ? Q5_0_TYPE_SIZE : Q5_1_TYPE_SIZE);
  return q8_bytes / block_bytes * out_bytes;
}

}  // namespace vellox::gguf_quant
