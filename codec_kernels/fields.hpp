// The float-field joins of the intramodel codec: an exponent symbol per element and its sign and
// mantissa bits back into little-endian words. The caller checks the sizes (named per function);
// the joins throw nothing. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace codec_kernels {

// BF16: one residual byte per element (bit 7 the sign, bits 0-6 the mantissa); out holds 2 x n
// bytes for n = exponent.size() = residual.size().
void join_bf16(std::span<const std::uint8_t> exponent, const std::uint8_t* residual,
               std::uint8_t* out);
void join_bf16(std::span<const std::int32_t> exponent, const std::uint8_t* residual,
               std::uint8_t* out);

// F16: 11-bit codes packed LSB first (bit 10 the sign), (11 x n + 7) / 8 bytes; out holds 2 x n
// bytes. Returns false when an exponent does not fit five bits (the words are written anyway).
bool join_f16(std::span<const std::uint8_t> exponent, const std::uint8_t* residual,
              std::uint8_t* out);
bool join_f16(std::span<const std::int32_t> exponent, const std::uint8_t* residual,
              std::uint8_t* out);

// F32: three residual bytes per element (bit 23 the sign); out holds 4 x n bytes.
void join_f32(std::span<const std::uint8_t> exponent, const std::uint8_t* residual,
              std::uint8_t* out);
void join_f32(std::span<const std::int32_t> exponent, const std::uint8_t* residual,
              std::uint8_t* out);

}  // namespace codec_kernels
