// For tests: the stored format's ANS encoder over a given cumulative table, so that a test can
// code streams with any table it builds (one the packer would never choose included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec_kernels/entropy.hpp"

namespace codec_kernels::testing {

// The little-endian 32-bit words of `symbols` coded over `cdf` (each symbol with a frequency),
// the last word on top of the stack as the decoders read it.
inline std::vector<std::uint8_t> ans_words(std::span<const std::uint32_t> cdf,
                                           std::span<const std::uint8_t> symbols) {
  std::vector<std::uint32_t> stack;
  std::uint64_t x = 0;
  for (std::size_t i = symbols.size(); i-- > 0;) {
    const std::uint64_t c = cdf[symbols[i]];
    const std::uint64_t f = cdf[symbols[i] + 1] - c;
    if ((x >> 40) >= f) {
      stack.push_back(static_cast<std::uint32_t>(x));
      x >>= 32;
    }
    x = ((x / f) << PRECISION_BITS) + (x % f) + c;
  }
  for (; x != 0; x >>= 32) stack.push_back(static_cast<std::uint32_t>(x));
  std::vector<std::uint8_t> out;
  out.reserve(stack.size() * 4);
  for (const std::uint32_t w : stack) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

}  // namespace codec_kernels::testing
