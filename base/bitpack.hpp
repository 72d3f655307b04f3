// Fixed-width codes packed into a continuous LSB-first bit stream: code i takes stream bits
// i*bits to i*bits+bits-1, and stream bit b is bit b mod 8 of byte b div 8.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace base {

// The low `bits` (1 to 32) bits of every code; the last byte is padded with zero bits.
Bytes pack_lsb_first(std::span<const std::uint32_t> codes, unsigned bits);

}  // namespace base
