// The byte layouts of the intramodel codec's byte records, back to their bytes: byte-shuffled
// elements, nibble pairs and bit planes. The caller checks the sizes; nothing is thrown. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codec_kernels {

// `size` bytes of byte k of every element together (k = 0 first) back into elements of `stride`
// bytes; size is a multiple of stride.
void unshuffle_bytes(const std::uint8_t* shuffled, std::size_t size, std::size_t stride,
                     std::uint8_t* out);

// All low nibbles then all high nibbles (2 x size bytes, one per byte) into `size` bytes. Returns
// false when a nibble byte exceeds 15 (the bytes are written anyway, the excess bits or-ed in).
bool join_nibbles(const std::uint8_t* nibbles, std::size_t size, std::uint8_t* out);

// Bit j of every byte together, plane 0 first, packed LSB first, back into `size` bytes.
void join_bitplanes(const std::uint8_t* planes, std::size_t size, std::uint8_t* out);

}  // namespace codec_kernels
