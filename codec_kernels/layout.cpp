/*
 * Undoes three byte layouts by computing, for each output byte, where its parts lie in the input.
 * Each function writes its output while still reading its input, so the two buffers must not
 * overlap.
 */
#include "codec_kernels/layout.hpp"

#include <cstring>

namespace codec_kernels {

void unshuffle_bytes(const std::uint8_t* shuffled, std::size_t size, std::size_t stride,
                     std::uint8_t* out) {
  // The stride must not be zero. With size 6 and stride 2, n is 3 and shuffled[3] becomes out[1].
  const std::size_t n = size / stride;
  for (std::size_t k = 0; k < stride; ++k) {
    const std::uint8_t* plane = shuffled + k * n;
    std::uint8_t* dst = out + k;
    for (std::size_t i = 0; i < n; ++i) dst[i * stride] = plane[i];
  }
}

bool join_nibbles(const std::uint8_t* nibbles, std::size_t size, std::uint8_t* out) {
  unsigned seen = 0;  // every nibble byte, or-ed
  for (std::size_t i = 0; i < size; ++i) {
    seen |= nibbles[i] | nibbles[size + i];
    out[i] = static_cast<std::uint8_t>(nibbles[i] | (nibbles[size + i] << 4));
  }
  return seen < 16;
}

void join_bitplanes(const std::uint8_t* planes, std::size_t size, std::uint8_t* out) {
  if (size == 0) return;
  std::memset(out, 0, size);
  for (int j = 0; j < 8; ++j) {
    const std::size_t plane = static_cast<std::size_t>(j) * size;
    for (std::size_t i = 0; i < size; ++i) {
      // Planes follow each other without padding to a byte: with size 3, plane 1 starts at bit 3
      // of planes[0].
      const std::size_t t = plane + i;
      out[i] |= static_cast<std::uint8_t>(((planes[t >> 3] >> (t & 7)) & 1u) << j);
    }
  }
}

}  // namespace codec_kernels
