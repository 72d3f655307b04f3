/*
 * Rebuilds little-endian BF16, F16 and F32 words from one exponent symbol per element and
 * separately stored sign and mantissa bits. Each public join hands its arguments to one template
 * per format, so byte and 32-bit symbols go through the same arithmetic. The element count comes
 * from the exponent span alone, and both raw pointers must cover it. Only the F16 join judges its
 * exponents, and its verdict comes after every word is written.
 */
#include "codec_kernels/fields.hpp"

#include <bit>
#include <cstring>

namespace codec_kernels {
namespace {

// Low byte first on any machine; width is at most 4, since a further byte would be shifted past
// the 32-bit word.
std::uint32_t load_bytes(const std::uint8_t* p, std::size_t width) {
  std::uint32_t w = 0;
  for (std::size_t b = 0; b < width; ++b) w |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  return w;
}

// Little-endian loads and stores in one move where the machine is little-endian.
std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, 4);
  } else {
    w = load_bytes(p, 4);
  }
  return w;
}

void store_le32(std::uint8_t* p, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 4);
  } else {
    for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
}

void store_le16(std::uint8_t* p, std::uint16_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 2);
  } else {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
  }
}

template <typename S>
void bf16(std::span<const S> exponent, const std::uint8_t* r, std::uint8_t* o) {
  const std::size_t n = exponent.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t e = static_cast<std::uint16_t>(exponent[i]);
    // The residual's bit 7 moves up 8 to the sign at bit 15, leaving bits 7 to 14 for an exponent
    // that must fit eight bits. For -1.5, e = 127 and r = 0xC0 give 0x3F80 | 0x40 | 0x8000 =
    // 0xBFC0.
    const std::uint32_t w = (e << 7) | (r[i] & 127u) | ((r[i] & 128u) << 8);
    store_le16(o + 2 * i, static_cast<std::uint16_t>(w));
  }
}

// The 11-bit codes are read straight from the packed bytes: no array of codes in between.
template <typename S>
bool f16(std::span<const S> exponent, const std::uint8_t* residual, std::uint8_t* o) {
  std::uint64_t pending = 0;
  int pending_bits = 0;
  std::size_t at = 0;
  std::uint32_t seen = 0;  // every exponent's bits, or-ed
  for (std::size_t i = 0; i < exponent.size(); ++i) {
    // Bytes are fetched only when fewer than 11 bits wait, so at most 7 are left over after a code
    // and the reads stop at the last packed byte: three elements take 2, 1 and 2 bytes, the five
    // that 33 bits need.
    while (pending_bits < 11) {
      pending |= static_cast<std::uint64_t>(residual[at++]) << pending_bits;
      pending_bits += 8;
    }
    const auto r = static_cast<std::uint32_t>(pending & 2047u);
    pending >>= 11;
    pending_bits -= 11;
    const auto raw = static_cast<std::uint32_t>(exponent[i]);
    // The full 32 bits are gathered before the narrowing below, so a negative or very large symbol
    // still shows in the final check.
    seen |= raw;
    const std::uint32_t e = static_cast<std::uint16_t>(raw);
    const std::uint32_t w = (e << 10) | (r & 1023u) | ((r & 1024u) << 5);
    o[2 * i] = static_cast<std::uint8_t>(w);
    o[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
  }
  // 32 is a power of two, so the or-ed value stays below it exactly when every exponent does; an
  // empty span passes.
  return seen < 32;
}

template <typename S>
void f32(std::span<const S> exponent, const std::uint8_t* r, std::uint8_t* o) {
  const std::size_t n = exponent.size();
  // Four bytes are read for each three-byte residual but the last, which has no fourth.
  const std::size_t whole = n > 0 ? n - 1 : 0;
  for (std::size_t i = 0; i < whole; ++i) {
    const auto e = static_cast<std::uint32_t>(exponent[i]);
    // The fourth byte belongs to the next element's residual; the masks below keep bits 0 to 23
    // only and so discard it.
    const std::uint32_t m = load_le32(r + 3 * i);
    store_le32(o + 4 * i, (e << 23) | (m & 0x7FFFFFu) | ((m & 0x800000u) << 8));
  }
  for (std::size_t i = whole; i < n; ++i) {
    const auto e = static_cast<std::uint32_t>(exponent[i]);
    const std::uint32_t m = load_bytes(r + 3 * i, 3);
    store_le32(o + 4 * i, (e << 23) | (m & 0x7FFFFFu) | ((m & 0x800000u) << 8));
  }
}

}  // namespace

void join_bf16(std::span<const std::uint8_t> exponent, const std::uint8_t* residual,
               std::uint8_t* out) {
  bf16(exponent, residual, out);
}
void join_bf16(std::span<const std::int32_t> exponent, const std::uint8_t* residual,
               std::uint8_t* out) {
  bf16(exponent, residual, out);
}
bool join_f16(std::span<const std::uint8_t> exponent, const std::uint8_t* residual,
              std::uint8_t* out) {
  return f16(exponent, residual, out);
}
bool join_f16(std::span<const std::int32_t> exponent, const std::uint8_t* residual,
              std::uint8_t* out) {
  return f16(exponent, residual, out);
}
void join_f32(std::span<const std::uint8_t> exponent, const std::uint8_t* residual,
              std::uint8_t* out) {
  f32(exponent, residual, out);
}
void join_f32(std::span<const std::int32_t> exponent, const std::uint8_t* residual,
              std::uint8_t* out) {
  f32(exponent, residual, out);
}

}  // namespace codec_kernels
