// Bytes grouped by a symbol beside them (all bytes of symbol 0 in element order, then symbol 1,
// ...) back in element order, alone or joined with the symbols as BF16 words. The caller checks
// that there is one grouped byte per symbol; nothing is thrown. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace codec_kernels {

// One byte of `grouped` per symbol into `out`. False, with `out` untouched, when a symbol lies
// outside [0, alphabet): the groups then do not cover the stream.
bool ungroup_bytes(const std::uint8_t* grouped, std::span<const std::uint8_t> symbols,
                   std::int64_t alphabet, std::uint8_t* out);

// The same with the symbols as BF16 exponents and the ungrouped bytes as their residuals, one
// pass: out holds 2 x symbols.size() bytes.
bool join_bf16_grouped(const std::uint8_t* grouped, std::span<const std::uint8_t> exponent,
                       std::int64_t alphabet, std::uint8_t* out);

}  // namespace codec_kernels
