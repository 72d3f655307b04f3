// For tests: the range stream's encoder with a cumulative table chosen per symbol, the inverse of
// RangeDecoder, so that a test can code streams whose model changes from symbol to symbol.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "codec_kernels/entropy.hpp"

namespace codec_kernels::testing {

class RangeEncoder {
 public:
  // Codes `symbol` over `cdf` (a table of cdf_from_weights); the symbol needs a frequency.
  void encode(std::span<const std::uint32_t> cdf, std::uint32_t symbol) {
    if (symbol + 1 >= cdf.size() || cdf[symbol + 1] <= cdf[symbol]) {
      throw std::invalid_argument("range encoder: the symbol has no frequency");
    }
    const std::uint64_t scale = range_ >> PRECISION_BITS;
    const std::uint64_t next = lower_ + scale * cdf[symbol];
    if (next < lower_) carry();
    lower_ = next;
    range_ = scale * (cdf[symbol + 1] - cdf[symbol]);
    if (range_ < (std::uint64_t{1} << 32)) {
      range_ <<= 32;
      words_.push_back(static_cast<std::uint32_t>(lower_ >> 32));
      lower_ <<= 32;
    }
    ++symbols_;
  }

  // The little-endian words of the stream: after any symbol, one last word that lifts the point
  // into the final interval.
  std::vector<std::uint8_t> finish() {
    if (symbols_ != 0) {
      const std::uint64_t last = lower_ + 0xFFFFFFFFu;
      if (last < lower_) carry();
      words_.push_back(static_cast<std::uint32_t>(last >> 32));
    }
    std::vector<std::uint8_t> out;
    out.reserve(4 * words_.size());
    for (const std::uint32_t word : words_) {
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    return out;
  }

 private:
  void carry() {
    for (std::size_t i = words_.size(); i-- > 0;) {
      if (++words_[i] != 0) return;
    }
    throw std::logic_error("range encoder carried past its first word");
  }

  std::vector<std::uint32_t> words_;
  std::uint64_t lower_ = 0;
  std::uint64_t range_ = ~std::uint64_t{0};
  std::uint64_t symbols_ = 0;
};

}  // namespace codec_kernels::testing
