// CPU kernels: batch validation, metadata decoding, affine re-quantization, F32 to F16.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"

namespace vellox_razod_agent::mlx_compute {
namespace {

// The three numbers are used for InvalidCorrectionAt alone; other kinds ignore them, which is why
// the one-argument constructor can pass zeros.
std::string text_of(MlxComputeError::Kind kind, std::uint32_t index, std::int16_t predicted,
                    std::int16_t correction) {
  using Kind = MlxComputeError::Kind;
  switch (kind) {
    case Kind::InvalidGeometry:
      return "mlx accelerator batch geometry is invalid";
    case Kind::InvalidLength:
      return "mlx accelerator batch length is invalid";
    case Kind::InvalidCorrection:
      return "mlx accelerator correction reconstructs an invalid code";
    case Kind::InvalidCorrectionAt:
      return "mlx GPU correction is invalid at " + std::to_string(index) + ": predicted " +
             std::to_string(predicted) + ", correction " + std::to_string(correction);
    case Kind::GpuUnavailable:
      return "mlx GPU accelerator is unavailable";
    case Kind::GpuFailure:
      return "mlx GPU accelerator failed closed";
    case Kind::Cancelled:
      return "mlx accelerator work was cancelled";
  }
  return "mlx accelerator failed";
}

[[noreturn]] void fail(MlxComputeError::Kind kind) { throw MlxComputeError(kind); }

// Returns false on overflow, so calls can be chained with || in a check, and a later term may use
// `out` once the call has succeeded.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// Reads a code packed from the lowest bit up. With width at most 8 a code touches at most two
// bytes: width 3 at bit 6 takes the top two bits of byte 0 and the lowest bit of byte 1.
std::uint32_t code_at(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
                      unsigned width) {
  const std::size_t byte = static_cast<std::size_t>(bit >> 3);
  const unsigned shift = static_cast<unsigned>(bit & 7);
  std::uint32_t window = data[byte];
  // The second byte is read only when the code crosses into it, and never past the end of the
  // buffer.
  if (shift + width > 8 && byte + 1 < size)
    window |= static_cast<std::uint32_t>(data[byte + 1]) << 8;
  return (window >> shift) & ((1u << width) - 1u);
}

// ORs the code in without clearing what is there, so the target bits must still be zero and `code`
// must fit in `width` bits, or it would spill into the next code.
void put_code(std::uint8_t* data, std::size_t size, std::uint64_t bit, unsigned width,
              std::uint32_t code) {
  const std::size_t byte = static_cast<std::size_t>(bit >> 3);
  const unsigned shift = static_cast<unsigned>(bit & 7);
  const std::uint32_t placed = code << shift;
  data[byte] = static_cast<std::uint8_t>(data[byte] | (placed & 0xFF));
  if (shift + width > 8 && byte + 1 < size) {
    data[byte + 1] = static_cast<std::uint8_t>(data[byte + 1] | (placed >> 8));
  }
}

}  // namespace

MlxComputeError::MlxComputeError(Kind kind)
    : std::runtime_error(text_of(kind, 0, 0, 0)), kind_(kind) {}

MlxComputeError::MlxComputeError(std::uint32_t index, std::int16_t predicted,
                                 std::int16_t correction)
    : std::runtime_error(text_of(Kind::InvalidCorrectionAt, index, predicted, correction)),
      kind_(Kind::InvalidCorrectionAt),
      index_(index),
      predicted_(predicted),
      correction_(correction) {}

// Gives the bare name of the kind, with the three numbers added for InvalidCorrectionAt, unlike
// the sentence what() returns.
std::string MlxComputeError::debug() const {
  switch (kind_) {
    case Kind::InvalidGeometry:
      return "InvalidGeometry";
    case Kind::InvalidLength:
      return "InvalidLength";
    case Kind::InvalidCorrection:
      return "InvalidCorrection";
    case Kind::InvalidCorrectionAt:
      return "InvalidCorrectionAt { index: " + std::to_string(index_) +
             ", predicted: " + std::to_string(predicted_) +
             ", correction: " + std::to_string(correction_) + " }";
    case Kind::GpuUnavailable:
      return "GpuUnavailable";
    case Kind::GpuFailure:
      return "GpuFailure";
    case Kind::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

// Checks the geometry before the buffer lengths, because the expected lengths are computed from
// it. The kernel indexes its buffers without further checks and relies on this.
ValidatedBatch validate(const OwnedMlxAffineBatch& b) {
  using Kind = MlxComputeError::Kind;
  std::uint64_t group_values = 0;
  if (b.row_count < 1 || b.row_count > MAX_ROWS_PER_BATCH || b.values_per_row == 0 ||
      b.groups_per_row == 0 || b.group_size == 0 || b.parent_bits < 1 || b.parent_bits > 8 ||
      b.child_bits < 1 || b.child_bits > 8 || !mul(b.groups_per_row, b.group_size, group_values) ||
      group_values != b.values_per_row) {
    fail(Kind::InvalidGeometry);
  }
  std::uint64_t values = 0;
  std::uint64_t parent_row_bits = 0;
  std::uint64_t child_row_bits = 0;
  std::uint64_t groups = 0;
  // Every packed row must fill whole 32-bit words for parent and child alike: 32 values of 3 bits
  // make 96 bits and pass, 16 make 48 and fail. The first product must succeed before `values` is
  // compared with its limit.
  if (!mul(b.row_count, b.values_per_row, values) ||
      !mul(b.values_per_row, b.parent_bits, parent_row_bits) ||
      !mul(b.values_per_row, b.child_bits, child_row_bits) || values > MAX_VALUES_PER_BATCH ||
      parent_row_bits % 32 != 0 || child_row_bits % 32 != 0 ||
      !mul(b.row_count, b.groups_per_row, groups) ||
      groups > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fail(Kind::InvalidGeometry);
  }
  // values is at most 2^23, so none of these products can overflow.
  const std::uint64_t metadata_bytes = 2 * groups;
  // Lengths must match exactly; a longer buffer is refused too. Packed bits round up to whole
  // bytes, each group has two bytes in each metadata part, and each value has one correction byte.
  if (b.parent_weight.size() != (values * b.parent_bits + 7) / 8 ||
      b.parent_scales.size() != metadata_bytes || b.parent_biases.size() != metadata_bytes ||
      b.child_scales.size() != metadata_bytes || b.child_biases.size() != metadata_bytes ||
      b.correction_i8.size() != values) {
    fail(Kind::InvalidLength);
  }
  return {.values = values, .output_bytes = (values * b.child_bits + 7) / 8};
}

// Reads the group's little-endian 16-bit unit; the caller must ensure that `part` reaches that
// far. A bfloat16 is the upper half of a binary32, so that format needs only a shift.
float decode_metadata(base::ByteView part, std::uint64_t group, bool float16) {
  const std::size_t at = static_cast<std::size_t>(group * 2);
  const std::uint32_t h =
      static_cast<std::uint32_t>(part[at]) | (static_cast<std::uint32_t>(part[at + 1]) << 8);
  if (!float16) return std::bit_cast<float>(h << 16);
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t fraction = h & 0x3FFu;
  std::uint32_t bits = 0;
  if (exponent == 0) {
    if (fraction == 0) {
      bits = sign;
    } else {
      // A subnormal half is a normal binary32, so the fraction is shifted until its leading one
      // reaches bit 10. 113 is the biased exponent of 2^-14: 0x0001 takes ten shifts, ends at 103
      // and gives 2^-24.
      std::uint32_t e32 = 113;
      while ((fraction & 0x400u) == 0) {
        fraction <<= 1;
        --e32;
      }
      bits = sign | (e32 << 23) | ((fraction & 0x3FFu) << 13);
    }
  } else if (exponent == 31) {
    // Infinity has a zero fraction and stays infinity; a NaN keeps its payload in the top fraction
    // bits.
    bits = sign | 0x7F800000u | (fraction << 13);
  } else {
    // 112 is the difference between the two exponent biases, 127 and 15.
    bits = sign | ((exponent + 112) << 23) | (fraction << 13);
  }
  return std::bit_cast<float>(bits);
}

// Rounds half to even using integer operations alone, so the result does not depend on the
// floating-point rounding mode.
std::uint16_t f32_to_f16_bits(std::uint32_t x) {
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t exponent = (x >> 23) & 0xFFu;
  const std::uint32_t fraction = x & 0x7FFFFFu;
  if (exponent == 255) {
    if (fraction == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
    // Setting 0x0200 keeps a NaN from turning into infinity when its payload lies only in the
    // dropped bits: 0x7F800001 becomes 0x7E00.
    return static_cast<std::uint16_t>(sign | 0x7C00u | 0x0200u | (fraction >> 13));
  }
  // 113 stands for 2^-14, the smallest normal half; smaller values take the subnormal path below.
  if (exponent >= 113) {
    std::uint32_t m = fraction >> 13;
    const std::uint32_t rest = fraction & 0x1FFFu;
    if (rest > 0x1000u) {
      ++m;
    } else if (rest == 0x1000u) {
      // Exactly halfway: adding the lowest bit moves an odd result up to the next even one and
      // leaves an even one alone.
      m += m & 1u;
    }
    std::uint32_t e = exponent - 112;
    // Rounding can carry out of the fraction. 65520 has m 0x3FF and a tie, so m becomes 0x400, e
    // goes from 30 to 31, and the result is infinity.
    if (m == 0x400u) {
      m = 0;
      ++e;
    }
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    return static_cast<std::uint16_t>(sign | (e << 10) | m);
  }
  // 102 stands for 2^-25, half the smallest subnormal; anything below it rounds to zero with its
  // sign kept.
  if (exponent < 102) return static_cast<std::uint16_t>(sign);
  const std::uint32_t full = fraction | 0x800000u;
  // The shift runs from 14 at exponent 112 to 24 at exponent 102, where m starts at 0 and rounding
  // alone decides between 0 and 1.
  const std::uint32_t k = 126 - exponent;
  std::uint32_t m = full >> k;
  const std::uint32_t rest = full & ((1u << k) - 1u);
  const std::uint32_t half = 1u << (k - 1);
  if (rest > half) {
    ++m;
  } else if (rest == half) {
    m += m & 1u;
  }
  // A carry out of the subnormal range lands on the smallest normal half, 0x0400.
  if (m >= 0x400u) return static_cast<std::uint16_t>(sign | 0x0400u);
  return static_cast<std::uint16_t>(sign | m);
}

// Predicts each child code from its parent code and the group's metadata, adds the stored
// correction and packs the sum. One correction that leads out of range throws, and the partly
// filled output is dropped.
base::Bytes reconstruct_affine_batch_cpu(const OwnedMlxAffineBatch& b) {
  const ValidatedBatch shape = validate(b);
  // The zero fill is required, as put_code only sets bits.
  base::Bytes output(static_cast<std::size_t>(shape.output_bytes), 0);
  const bool float16 = b.scale_format == ScaleFormat::Float16;
  const unsigned parent_bits = b.parent_bits;
  const unsigned child_bits = b.child_bits;
  const std::int32_t limit = (1 << child_bits) - 1;
  const float limit_f = static_cast<float>(limit);
  const std::uint64_t groups = b.row_count * b.groups_per_row;
  const std::uint8_t* parent = b.parent_weight.data();
  const std::size_t parent_size = b.parent_weight.size();
  std::uint8_t* out = output.data();
  const std::size_t out_size = output.size();
  std::uint64_t i = 0;
  for (std::uint64_t g = 0; g < groups; ++g) {
    const float ps = decode_metadata(b.parent_scales, g, float16);
    const float pb = decode_metadata(b.parent_biases, g, float16);
    const float cs = decode_metadata(b.child_scales, g, float16);
    const float cb = decode_metadata(b.child_biases, g, float16);
    // `i` is not reset between groups or rows: rows are whole words, so the codes form one
    // unbroken run.
    for (std::uint64_t k = 0; k < b.group_size; ++k, ++i) {
      const float p =
          static_cast<float>(code_at(parent, parent_size, i * parent_bits, parent_bits));
      // Keep these single-precision steps in this order; combining the two biases first, for
      // example, could round differently and change a code.
      const float scaled = p * ps;
      const float biased = scaled + pb;
      const float translated = biased - cb;
      const float q = translated / cs;
      // Round half to even, then clamp to 0 .. L; NaN, -0 and every negative give 0. Inside
      // (0, L) the sum with 1.5 x 2^23 rounds to an integer under the default rounding mode, so
      // no library call is needed (L is at most 255, far below 2^22).
      std::int32_t predicted = 0;
      // Testing the upper limit first keeps infinite and huge quotients away from the integer
      // conversion below.
      if (q >= limit_f) {
        predicted = limit;
      } else if (q > 0.0f) {
        const float shifted = q + 12582912.0f;
        predicted = static_cast<std::int32_t>(shifted - 12582912.0f);
      }
      const std::int32_t corrected =
          predicted + static_cast<std::int32_t>(static_cast<std::int8_t>(b.correction_i8[i]));
      // Refused rather than clamped: the correction must lead to a real code, and put_code needs
      // one that fits its width.
      if (corrected < 0 || corrected > limit) {
        throw MlxComputeError(MlxComputeError::Kind::InvalidCorrection);
      }
      put_code(out, out_size, i * child_bits, child_bits, static_cast<std::uint32_t>(corrected));
    }
  }
  return output;
}

// An empty input is valid and gives an empty output; a length that is not a multiple of 4 or is
// over the limit throws InvalidLength.
base::Bytes predict_f32_to_f16_batch_cpu(const OwnedF32ToF16Batch& b) {
  const std::size_t n = b.input.size();
  if (n > F32_F16_MAX_INPUT_BYTES || n % 4 != 0) {
    throw MlxComputeError(MlxComputeError::Kind::InvalidLength);
  }
  base::Bytes output(n / 2);
  for (std::size_t v = 0; v < n / 4; ++v) {
    std::uint32_t x = 0;
    std::memcpy(&x, b.input.data() + 4 * v, 4);
    // The input is little-endian, so a big-endian host swaps each word; the output is written low
    // byte first on any host.
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
    const std::uint16_t h = f32_to_f16_bits(x);
    output[2 * v] = static_cast<std::uint8_t>(h & 0xFF);
    output[2 * v + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return output;
}

double monotonic_seconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Whole seconds and the remainder are converted separately, so the full nanosecond count never
  // has to fit a double's 53-bit precision.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace vellox_razod_agent::mlx_compute
