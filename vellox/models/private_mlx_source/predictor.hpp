// The portable BF16 affine predictor of the private MLX source-closure reader: MLX affine
// quantization of a BF16 matrix computed in plain single-precision arithmetic. Restored children
// are byte-exact only if this gives, bit for bit, what the closure's writer predicted, so every
// rounding, operand order, clip and byte layout here is part of the closure format. The file is
// built without floating-point contraction, and nothing is widened to double.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace vellox::private_mlx_source_reader {

inline constexpr std::string_view PORTABLE_PREDICTOR = "mlx-affine-bf16-portable-v1";
inline constexpr std::string_view REFERENCE_MLX_VERSION = "0.25.2";
inline constexpr std::array<int, 3> SUPPORTED_GROUP_SIZES = {32, 64, 128};
inline constexpr std::array<int, 5> SUPPORTED_BITS = {2, 3, 4, 6, 8};

struct QuantizationGeometry {
  std::vector<std::uint64_t> dimensions;
  // The exact product of the dimensions; false when it does not fit in 64 bits (such a tensor
  // matches no length on disk, which the caller then refuses).
  std::uint64_t elements = 0;
  bool fits = true;
};

// Checks, in order: a matrix (two or more dimensions, none 0), a supported group size and bit
// width, a last dimension that is a multiple of the group size. Throws errors::FormatError.
QuantizationGeometry quantization_geometry(std::span<const std::uint64_t> shape, int group_size,
                                           int bits);

struct AffinePrediction {
  base::Bytes codes;   // count * bits / 8 bytes, LSB-first
  base::Bytes scales;  // one little-endian BF16 word a group
  base::Bytes biases;  // the same
};

// Predicts whole groups of BF16 words. Chunks cut between groups concatenate to the prediction
// of the whole tensor. Throws errors::FormatError when the chunk splits a group or holds a NaN or
// an infinity; the geometry check is the caller's, made first.
AffinePrediction predict_affine_portable(std::span<const std::uint16_t> words, int group_size,
                                         int bits);

// The pieces, for the spool and the tests.
std::vector<float> bf16_to_float32(std::span<const std::uint16_t> words);
// Nearest BF16, ties to the even word; NaN patterns are not treated apart.
base::Bytes float32_to_bf16_bytes(std::span<const float> values);
// floor(|x| + 0.5) with the sum rounded to float32, carrying the sign of x.
float nearest_half_away(float value) noexcept;
base::Bytes pack_codes(std::span<const std::uint32_t> codes, int bits);

}  // namespace vellox::private_mlx_source_reader
