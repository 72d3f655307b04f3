// The stored forms of MLX affine quantization: packed codes (least significant bit first in
// little-endian words), BF16 and F16 units, and the zigzag bytes of corrections. Archives written
// by one side are read by the other, so every bit order and rounding rule here is format.
#include <cstring>

#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant {
namespace {

std::uint32_t bits_of(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float float_of(std::uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool is_bfloat(std::string_view dtype) {
  if (dtype == "BF16") return true;
  if (dtype == "F16") return false;
  throw errors::VelloxError("unsupported MLX affine metadata dtype: " + std::string(dtype));
}

// Low byte first. Nothing here checks the range, so callers loop to raw.size() / 2, which leaves
// an odd trailing byte unread.
std::uint16_t unit_at(base::ByteView raw, std::size_t index) {
  return static_cast<std::uint16_t>(raw[2 * index] | (raw[2 * index + 1] << 8));
}

}  // namespace

// Widens a 16-bit unit to binary32 without rounding. A BF16 unit is just the upper half of a
// binary32, while F16 needs its exponent rebiased.
float half_to_float(std::uint16_t unit, bool bfloat) {
  if (bfloat) return float_of(static_cast<std::uint32_t>(unit) << 16);
  const std::uint32_t sign = static_cast<std::uint32_t>(unit & 0x8000u) << 16;
  const std::uint32_t exponent = (unit >> 10) & 0x1Fu;
  std::uint32_t mantissa = unit & 0x3FFu;
  if (exponent == 0x1F) return float_of(sign | 0x7F800000u | (mantissa << 13));  // inf, NaN
  // The exponent bias goes from 15 to 127, hence 112: unit 0x3C00 has exponent 15, which becomes
  // 127, and the result is 1.0.
  if (exponent != 0) return float_of(sign | ((exponent + 112) << 23) | (mantissa << 13));
  if (mantissa == 0) return float_of(sign);
  // A subnormal unit becomes a normal binary32 value: shift its leading one into place.
  std::uint32_t biased = 113;
  // Terminates because a zero mantissa has already returned. For unit 0x0001 it takes ten shifts,
  // biased falls from 113 to 103, and the value is 2^-24.
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --biased;
  }
  return float_of(sign | (biased << 23) | ((mantissa & 0x3FFu) << 13));
}

// Narrows binary32 to a 16-bit unit with integer arithmetic only, so the result does not depend on
// the floating-point rounding mode.
std::uint16_t float_to_half(float value, bool bfloat) {
  const std::uint32_t u = bits_of(value);
  // Adding 0x7FFF plus the lowest kept bit carries only above a tie, or on a tie when the kept
  // half is odd: 0x3F808000 gives 0x3F80, while 0x3F818000 gives 0x3F82.
  if (bfloat) {
    // Nearest, ties to even, by the carry of the dropped half; wraps modulo 2^32 like the format.
    return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
  }
  const auto sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  const std::uint32_t magnitude = u & 0x7FFFFFFFu;
  // Must come before the overflow test below, which would otherwise turn a NaN into infinity.
  // Setting 0x7E00 forces the quiet bit, so the signaling unit 0x7C01 comes back as 0x7E01.
  if (magnitude > 0x7F800000u) {  // NaN: kept quiet, with the top payload bits
    return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x1FFu));
  }
  // 65520 lies halfway between the largest finite unit, 65504, and 65536; the tie goes to
  // infinity.
  if (magnitude >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // >= 65520
  const std::uint32_t biased = magnitude >> 23;
  if (biased < 113) {  // below 2^-14: a subnormal unit of 2^-24, or zero
    const std::uint32_t shift = 126 - biased;
    // Below 2^-25 everything rounds to a signed zero. Returning here also keeps the shifts under
    // the width of 32 bits: a zero input has biased 0 and would ask for a shift of 126.
    if (shift >= 25) return sign;
    const std::uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
    std::uint32_t unit = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t half = 1u << (shift - 1);
    // The increment may carry out of the subnormals and still be right: 0x387FFFFF gives 0x3FF,
    // rounds up to 0x400, and that is the smallest normal unit.
    if (rest > half || (rest == half && (unit & 1u) != 0)) ++unit;
    return static_cast<std::uint16_t>(sign | unit);
  }
  // Exponent and mantissa are joined before rounding so that a carry moves into the exponent:
  // 0x3FFFF000 gives 0x3FFF, then 0x4000, which is 2.0.
  std::uint32_t unit = ((biased - 112) << 10) | ((magnitude >> 13) & 0x3FFu);
  const std::uint32_t rest = magnitude & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (unit & 1u) != 0)) ++unit;  // may carry to 0x7C00
  return static_cast<std::uint16_t>(sign | unit);
}

// Reads codes without a length check; the caller must supply at least count * bits bits. The 8-
// and 4-bit branches are shortcuts with the same bit order as the general loop.
void unpack_run(const std::uint8_t* raw, unsigned bits, std::size_t count, std::uint16_t* out) {
  if (bits == 8) {
    for (std::size_t i = 0; i < count; ++i) out[i] = raw[i];
    return;
  }
  if (bits == 4) {
    for (std::size_t i = 0; i + 1 < count; i += 2) {
      out[i] = raw[i / 2] & 0xFu;
      out[i + 1] = raw[i / 2] >> 4;
    }
    if (count % 2 != 0) out[count - 1] = raw[count / 2] & 0xFu;
    return;
  }
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t window = 0;
  unsigned held = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Refills only when a code is incomplete, so no byte past the last code is read. With 3-bit
    // codes the first byte yields two codes, and the second enters above the two bits left over.
    while (held < bits) {
      window |= static_cast<std::uint64_t>(raw[next++]) << held;
      held += 8;
    }
    out[i] = static_cast<std::uint16_t>(window & mask);
    window >>= bits;
    held -= bits;
  }
}

std::vector<std::uint16_t> unpack_codes(base::ByteView raw, unsigned bits, std::uint64_t expected) {
  std::uint64_t required = 0;
  // Compares in bits and rejects a product that overflows. It runs before the vector is allocated,
  // so a huge declared count fails here instead of requesting the memory.
  if (base::mul_overflows(expected, bits, required) || required > 8 * std::uint64_t{raw.size()}) {
    throw errors::IntegrityError("packed MLX row is shorter than declared");
  }
  std::vector<std::uint16_t> codes(expected);
  unpack_run(raw.data(), bits, expected, codes.data());
  return codes;
}

// Inverse of unpack_codes. The size is rounded up to whole bytes and the unused high bits of the
// last byte stay zero.
base::Bytes pack_codes(std::span<const std::uint16_t> codes, unsigned bits) {
  base::Bytes out((codes.size() * bits + 7) / 8, 0);
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t window = 0;
  unsigned held = 0;
  std::size_t next = 0;
  for (const std::uint16_t code : codes) {
    // The mask drops bits above the width; without it an oversized code would spill into its
    // neighbours.
    window |= (code & mask) << held;
    held += bits;
    while (held >= 8) {
      out[next++] = static_cast<std::uint8_t>(window);
      window >>= 8;
      held -= 8;
    }
  }
  if (held > 0) out[next] = static_cast<std::uint8_t>(window);
  return out;
}

std::vector<float> decode_bfloat16(base::ByteView raw) {
  std::vector<float> out(raw.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = half_to_float(unit_at(raw, i), true);
  return out;
}

std::vector<std::uint16_t> encode_bfloat16(std::span<const float> values) {
  std::vector<std::uint16_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = float_to_half(values[i], true);
  return out;
}

std::vector<float> decode_float16(base::ByteView raw, std::string_view dtype) {
  // Resolved once before the loop, so an unknown dtype throws even when there are no values.
  const bool bfloat = is_bfloat(dtype);
  std::vector<float> out(raw.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = half_to_float(unit_at(raw, i), bfloat);
  return out;
}

base::Bytes encode_float16(std::span<const float> values, std::string_view dtype) {
  const bool bfloat = is_bfloat(dtype);
  base::Bytes out(2 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t unit = float_to_half(values[i], bfloat);
    out[2 * i] = static_cast<std::uint8_t>(unit);
    out[2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  return out;
}

}  // namespace vellox::mlx_cross_quant

namespace vellox::mlx_cross_quant::detail {

base::Bytes encode_corrections(std::span<const std::int16_t> values) {
  base::Bytes out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int v = values[i];
    // The accepted range is symmetric: -127 maps to 253 and 127 to 254. Byte 255 is never written
    // here, though decode_corrections reads it as -128.
    if (v < -127 || v > 127) {
      throw errors::VelloxError("MLX quantization correction exceeds signed byte range");
    }
    out[i] = static_cast<std::uint8_t>(v >= 0 ? 2 * v : -2 * v - 1);
  }
  return out;
}

std::vector<std::int16_t> decode_corrections(base::ByteView raw) {
  std::vector<std::int16_t> out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The low bit selects the sign: 253 has 126 above it, and 126 ^ -1 is -127; for 254 the mask
    // is 0 and 127 stays.
    out[i] = static_cast<std::int16_t>((raw[i] >> 1) ^ -(raw[i] & 1));
  }
  return out;
}

}  // namespace vellox::mlx_cross_quant::detail
