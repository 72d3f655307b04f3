/*
 * Packs codes through a 64-bit buffer that takes each code above the bits still waiting and
 * releases whole bytes from its low end.
 */
#include "base/bitpack.hpp"

#include <stdexcept>

namespace base {

Bytes pack_lsb_first(std::span<const std::uint32_t> codes, unsigned bits) {
  if (bits == 0 || bits > 32) throw std::invalid_argument("code width must be 1 to 32 bits");
  Bytes out((codes.size() * bits + 7) / 8, 0);
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t buffer = 0;
  unsigned filled = 0;
  std::size_t at = 0;
  for (const std::uint32_t code : codes) {
    // At most 7 bits wait here, so even a 32-bit code reaches only bit 39.
    buffer |= (code & mask) << filled;
    filled += bits;
    while (filled >= 8) {
      out[at++] = static_cast<std::uint8_t>(buffer);
      buffer >>= 8;
      filled -= 8;
    }
  }
  if (filled > 0) out[at] = static_cast<std::uint8_t>(buffer);
  return out;
}

}  // namespace base
