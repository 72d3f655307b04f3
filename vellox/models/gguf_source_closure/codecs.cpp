// The derivation codecs: BF16 widened to F32, and Q8_0 scales and codes predicted from BF16 blocks,
// then corrected by XOR and by addition modulo 256. Every step is binary32 arithmetic rounded one
// operation at a time (this file is built without contraction), because the corrections were made
// against exactly these predictions.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vellox/archive/errors.hpp"
#include "vellox/models/gguf_source_closure/internal.hpp"

namespace vellox::gguf_source_closure::detail {
namespace {

using errors::IntegrityError;

constexpr std::size_t BLOCK_SOURCE_BYTES = 64;  // 32 BF16 elements

std::uint16_t word_at(base::ByteView raw, std::size_t i) noexcept {
  return static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
}

float bf16_value(std::uint16_t word) noexcept {
  const std::uint32_t bits = std::uint32_t{word} << 16;
  float value = 0;
  std::memcpy(&value, &bits, 4);
  return value;
}

void require_whole_blocks(base::ByteView raw) {
  if (raw.size() % BLOCK_SOURCE_BYTES != 0) {
    throw IntegrityError("BF16-to-Q8_0 source chunk is not block-aligned");
  }
}

}  // namespace

std::uint16_t float_to_half(float value) noexcept {
  std::uint32_t x = 0;
  std::memcpy(&x, &value, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t magnitude = x & 0x7FFFFFFFu;
  if (magnitude >= 0x7F800000u) {  // infinity, or a NaN kept quiet
    return static_cast<std::uint16_t>(sign | (magnitude > 0x7F800000u ? 0x7E00u : 0x7C00u));
  }
  const std::uint32_t exponent = magnitude >> 23;
  if (exponent < 113) {  // below the smallest normal half: a subnormal or zero
    const std::uint32_t shift = 126 - exponent;
    if (shift > 31) return static_cast<std::uint16_t>(sign);
    const std::uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t midpoint = 1u << (shift - 1);
    if (rest > midpoint || (rest == midpoint && (half & 1u) != 0)) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // A carry out of the mantissa moves into the exponent, and past the largest finite value into
  // the infinity pattern, as rounding requires.
  std::uint32_t half = ((exponent - 112) << 10) | ((magnitude & 0x7FFFFFu) >> 13);
  const std::uint32_t rest = magnitude & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;
  if (half >= 0x7C00u) half = 0x7C00u;
  return static_cast<std::uint16_t>(sign | half);
}

float half_to_float(std::uint16_t bits) noexcept {
  const std::uint32_t sign = std::uint32_t{bits & 0x8000u} << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t mantissa = bits & 0x3FFu;
  std::uint32_t out = 0;
  if (exponent == 0x1F) {
    out = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    out = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;
  } else {
    std::uint32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    out = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float value = 0;
  std::memcpy(&value, &out, 4);
  return value;
}

base::Bytes bf16_to_f32(base::ByteView raw) {
  if (raw.size() % 2 != 0) throw IntegrityError("BF16 source chunk is not element-aligned");
  base::Bytes out(raw.size() * 2);  // zeros: the low half of every element
  for (std::size_t i = 0, n = raw.size() / 2; i < n; ++i) {
    out[4 * i + 2] = raw[2 * i];
    out[4 * i + 3] = raw[2 * i + 1];
  }
  return out;
}

base::Bytes predict_q8_0_scales(base::ByteView raw) {
  require_whole_blocks(raw);
  const std::size_t elements = raw.size() / 2;
  for (std::size_t i = 0; i < elements; ++i) {
    if ((word_at(raw, i) & 0x7F80u) == 0x7F80u) {
      throw IntegrityError("BF16-to-Q8_0 source contains a non-finite value");
    }
  }
  const std::size_t blocks = raw.size() / BLOCK_SOURCE_BYTES;
  base::Bytes out(blocks * 2);
  for (std::size_t b = 0; b < blocks; ++b) {
    float largest = 0.0f;
    for (std::size_t j = 0; j < 32; ++j) {
      const float magnitude = std::fabs(bf16_value(word_at(raw, 32 * b + j)));
      if (magnitude > largest) largest = magnitude;
    }
    const float quotient = largest / 127.0f;
    const std::uint16_t scale = float_to_half(quotient);
    out[2 * b] = static_cast<std::uint8_t>(scale & 0xFF);
    out[2 * b + 1] = static_cast<std::uint8_t>(scale >> 8);
  }
  return out;
}

base::Bytes predict_q8_0_codes(base::ByteView raw, base::ByteView target_scales) {
  require_whole_blocks(raw);
  const std::size_t blocks = raw.size() / BLOCK_SOURCE_BYTES;
  if (target_scales.size() != 2 * blocks) {
    throw IntegrityError("BF16-to-Q8_0 scales do not match the source blocks");
  }
  base::Bytes out(blocks * 32);
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto scale_bits =
        static_cast<std::uint16_t>(target_scales[2 * b] | (target_scales[2 * b + 1] << 8));
    float divisor = half_to_float(scale_bits);
    if (divisor == 0.0f) divisor = 1.0f;
    for (std::size_t j = 0; j < 32; ++j) {
      float quotient = bf16_value(word_at(raw, 32 * b + j)) / divisor;
      // A quotient that is not a number (only from a NaN scale) predicts 0.
      quotient = quotient == quotient ? quotient : 0.0f;
      // Beyond [-129, 128] every value rounds and clamps alike, and inside it adding and taking
      // away 1.5 * 2^23 rounds to the nearest integer, ties to even, in binary32 itself.
      quotient = std::min(std::max(quotient, -129.0f), 128.0f);
      const float magic = std::copysign(12582912.0f, quotient);
      const float rounded = std::min(std::max((quotient + magic) - magic, -128.0f), 127.0f);
      out[32 * b + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(rounded));
    }
  }
  return out;
}

base::Bytes xor_bytes(base::ByteView left, base::ByteView right) {
  if (left.size() != right.size()) {
    throw IntegrityError("GGUF source closure XOR inputs differ in length");
  }
  base::Bytes out(left.begin(), left.end());
  const std::uint8_t* other = right.data();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= other[i];
  return out;
}

base::Bytes add_mod_256(base::ByteView left, base::ByteView right) {
  if (left.size() != right.size()) {
    throw IntegrityError("GGUF source closure modular inputs differ in length");
  }
  base::Bytes out(left.begin(), left.end());
  const std::uint8_t* other = right.data();
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(out[i] + other[i]);
  return out;
}

}  // namespace vellox::gguf_source_closure::detail
