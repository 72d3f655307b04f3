// Integer shares of a whole, rounded as the product's documents round them.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace base {

__extension__ typedef unsigned __int128 Uint128;

// numerator / denominator to the nearest integer, halves to the even neighbour, computed exactly
// (a double quotient rounds the same only while the numerator stays below 2^53).
inline std::uint64_t round_ratio_half_even(Uint128 numerator, std::uint64_t denominator) {
  if (denominator == 0) throw std::invalid_argument("ratio of a zero whole");
  const Uint128 quotient = numerator / denominator;
  const Uint128 remainder = numerator % denominator;
  const Uint128 twice = remainder * 2;
  Uint128 rounded = quotient;
  if (twice > denominator || (twice == denominator && (quotient & 1) != 0)) ++rounded;
  if (rounded > UINT64_MAX) throw std::overflow_error("ratio exceeds 64 bits");
  return static_cast<std::uint64_t>(rounded);
}

// round(whole * part / of), halves to even: `part` of `of` scaled onto `whole`.
inline std::uint64_t scaled_share(std::uint64_t whole, std::uint64_t part, std::uint64_t of) {
  return round_ratio_half_even(static_cast<Uint128>(whole) * part, of);
}

}  // namespace base
