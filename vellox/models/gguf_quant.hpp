// Predicts Q5_0 and Q5_1 tensor bytes from the Q8_0 quantization of the same weights.
//
// GGUF family archives store a Q5_0/Q5_1 child tensor as the exclusive-or of its bytes with this
// prediction, so every byte it gives is part of the stored format: each binary32 step rounds on
// its own (to nearest, ties to even), and non-finite scales follow one fixed rule (see
// detail::quant_code and detail::float_to_half).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace vellox::gguf_quant {

inline constexpr std::size_t Q8_0_BLOCK_SIZE = 32;  // weights per block, all three formats
inline constexpr std::size_t Q8_0_TYPE_SIZE = 34;
inline constexpr std::size_t Q5_0_TYPE_SIZE = 22;
inline constexpr std::size_t Q5_1_TYPE_SIZE = 24;
inline constexpr std::array<std::string_view, 2> SUPPORTED_TARGETS = {"Q5_0", "Q5_1"};

// The prediction of the target type ("Q5_0" or "Q5_1", case-sensitive) for whole Q8_0 blocks:
// one output block per input block, in order. Throws FormatError "unsupported Q8_0 predictor
// target: <target>" (checked first), then "Q8_0 predictor input is not block aligned" when `raw`
// is empty or not a multiple of Q8_0_TYPE_SIZE bytes. Thread-safe; keeps no state.
base::Bytes predict_q8_0(base::ByteView raw, std::string_view target);

// The byte count of the prediction for `q8_bytes` bytes of Q8_0 data (0 gives 0). Throws
// FormatError: the target message first, then "Q8_0 byte length is not block aligned" when the
// count is negative or not a multiple of Q8_0_TYPE_SIZE.
std::int64_t predicted_size(std::int64_t q8_bytes, std::string_view target);

namespace detail {

// Exact widening of a binary16 bit pattern.
float half_to_float(std::uint16_t half) noexcept;
// Rounds to the nearest binary16, ties to even; magnitudes from 65520 up become infinities of the
// same sign, subnormal results are exact. Every NaN becomes 0x7E00, whatever its sign or payload,
// since NaNs made by arithmetic differ between processors.
std::uint16_t float_to_half(float value) noexcept;
// The 5-bit code of a truncated binary32 value: NaN gives 0, everything else saturates to 0..31.
std::uint8_t quant_code(float truncated) noexcept;

// n blocks of Q8_0 to 32n weights. Throws FormatError when `raw` is not whole blocks.
std::vector<float> dequantize_q8_0(base::ByteView raw);
// 32n weights (rows of 32) to n blocks.
base::Bytes quantize_q5_0(std::span<const float> values);
base::Bytes quantize_q5_1(std::span<const float> values);
// quantize_q5_0(dequantize_q8_0(raw)), finding each block's maximum on the integer quants.
base::Bytes predict_q5_0_from_q8_0(base::ByteView raw);
// Rows of 32 quants (0..31) to rows of 4 bytes (bit 4 of each quant) and 16 bytes (low nibbles).
base::Bytes pack_high_bits(std::span<const std::uint8_t> quants);
base::Bytes pack_low_nibbles(std::span<const std::uint8_t> quants);

}  // namespace detail

}  // namespace vellox::gguf_quant
