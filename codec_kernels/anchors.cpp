#include "codec_kernels/anchors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace codec_kernels {
namespace {

// Codes are handled eight to a 64-bit word, byte i of a row in byte i % 8 of word i / 8, so that
// putting an anchor back is a shift of the residual's words by one byte past its index: no branch
// on the data, no loop over single codes.
constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t LOW_NIBBLES = 0x0F0F0F0F0F0F0F0Full;

// The steps of a row are forced inline, so that its words stay in registers.
[[gnu::always_inline]] inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, 8);
  } else {
    for (int b = 0; b < 8; ++b) w |= static_cast<std::uint64_t>(p[b]) << (8 * b);
  }
  return w;
}

[[gnu::always_inline]] inline void store_le64(std::uint8_t* p, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 8);
  } else {
    for (int b = 0; b < 8; ++b) p[b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
}

[[gnu::always_inline]] inline void store_le32(std::uint8_t* p, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 4);
  } else {
    for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
}

// The bits set in any of `n` bytes, eight bytes at a time: the checks of the stored values are
// one pass of ors for the streams that pass them.
std::uint8_t or_bytes(const std::uint8_t* p, std::size_t n) {
  std::uint64_t words = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) words |= load_le64(p + i);
  std::uint8_t rest = 0;
  for (; i < n; ++i) rest |= p[i];
  for (int shift = 32; shift >= 8; shift /= 2) words |= words >> shift;
  return static_cast<std::uint8_t>(words) | rest;
}

// Byte masks of a 32-byte row by position p = 0..32 (32 is an absent anchor): the bytes below p,
// the byte at p and the bytes above it.
using RowMask = std::array<std::uint64_t, 4>;
struct PositionMasks {
  RowMask below, at, above;
};
constexpr std::array<PositionMasks, 33> MASKS = [] {
  std::array<PositionMasks, 33> masks{};
  for (unsigned p = 0; p < masks.size(); ++p) {
    for (unsigned i = 0; i < 32; ++i) {
      RowMask& row = i < p ? masks[p].below : i == p ? masks[p].at : masks[p].above;
      row[i / 8] |= 0xFFull << (8 * (i % 8));
    }
  }
  return masks;
}();

// N words of codes from the residual words `a`: the value words `v0` (at index p0) and, for two
// anchors, `v1` (at p1, different from p0 unless both are 32) inserted, each residual code moved
// up by one byte for every anchor below it. A position of 8 x N or more inserts nothing.
template <int N, int A>
[[gnu::always_inline]] inline void insert_anchors(const std::uint64_t* a, unsigned p0,
                                                  std::uint64_t v0, unsigned p1, std::uint64_t v1,
                                                  std::uint64_t* out) {
  const PositionMasks& m0 = MASKS[p0];
  const PositionMasks& lo = MASKS[A == 1 ? p0 : std::min(p0, p1)];
  const PositionMasks& hi = MASKS[A == 1 ? p0 : std::max(p0, p1)];
  const PositionMasks& m1 = MASKS[A == 1 ? 32 : p1];
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    const std::uint64_t prev = k > 0 ? a[k - 1] : 0;
    const std::uint64_t by_one = (a[k] << 8) | (prev >> 56);
    if constexpr (A == 1) {
      out[k] = (a[k] & m0.below[k]) | (by_one & m0.above[k]) | (m0.at[k] & v0);
    } else {
      const std::uint64_t by_two = (a[k] << 16) | (prev >> 48);
      out[k] = (a[k] & lo.below[k]) | (by_one & lo.above[k] & hi.below[k]) |
               (by_two & hi.above[k]) | (m0.at[k] & v0) | (m1.at[k] & v1);
    }
  }
}

// The four residual words of a row starting at `rest`; fewer than 32 bytes before `end` are read
// through a zero-padded copy, so that no load passes the stream.
[[gnu::always_inline]] inline void load_row(const std::uint8_t* rest, const std::uint8_t* end,
                                            std::uint64_t* a) {
  const std::uint8_t* from = rest;
  std::uint8_t padded[32];
  if (end - rest < 32) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, rest, static_cast<std::size_t>(end - rest));
    from = padded;
  }
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) a[k] = load_le64(from + 8 * k);
}

[[gnu::always_inline]] inline void store_row(const std::uint64_t* w, std::uint8_t* out) {
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) store_le64(out + 8 * k, w[k]);
}

// Bit 4 of each byte of a word, byte i to bit i: the bits are 8 apart, so one multiplication
// gathers them into the top byte without carries.
[[gnu::always_inline]] inline std::uint32_t bit4s(std::uint64_t w) {
  return static_cast<std::uint32_t>((((w >> 4) & ONES) * 0x0102040810204080ull) >> 56);
}

// The 22 or 24 bytes of a Q5_0 or Q5_1 block: scales, the 32 high bits, the 16 nibble bytes.
[[gnu::always_inline]] inline void store_q5_block(const std::uint64_t* w,
                                                  const std::uint8_t* auxiliary, std::size_t width,
                                                  std::uint8_t* block) {
  std::memcpy(block, auxiliary, width);
  store_le32(block + width,
             bit4s(w[0]) | (bit4s(w[1]) << 8) | (bit4s(w[2]) << 16) | (bit4s(w[3]) << 24));
  store_le64(block + width + 4, (w[0] & LOW_NIBBLES) | ((w[2] & LOW_NIBBLES) << 4));
  store_le64(block + width + 12, (w[1] & LOW_NIBBLES) | ((w[3] & LOW_NIBBLES) << 4));
}

template <bool BLOCKS>
bool join_q8(const std::uint8_t* positions, const std::uint8_t* signs, const std::uint8_t* residual,
             const std::uint8_t* auxiliary, std::size_t blocks, std::uint8_t* out) {
  if (!q8_anchors_valid(positions, signs, blocks)) return false;
  const std::uint8_t* end = residual + 31 * blocks;
  for (std::size_t k = 0; k < blocks; ++k) {
    std::uint64_t a[4];
    std::uint64_t w[4];
    load_row(residual + 31 * k, end, a);
    insert_anchors<4, 1>(a, positions[k], (127u + 2u * signs[k]) * ONES, 32, 0, w);
    if constexpr (BLOCKS) {
      std::memcpy(out + 34 * k, auxiliary + 2 * k, 2);
      store_row(w, out + 34 * k + 2);
    } else {
      store_row(w, out + 32 * k);
    }
  }
  return true;
}

template <int A, bool BLOCKS>
void join_q5(const std::uint8_t* positions, const std::uint8_t* residual,
             const std::uint8_t* auxiliary, std::size_t blocks, std::uint8_t* out) {
  constexpr std::size_t rest = 32 - A;
  constexpr std::size_t width = A == 1 ? 2 : 4;
  const std::uint8_t* end = residual + rest * blocks;
  for (std::size_t k = 0; k < blocks; ++k) {
    std::uint64_t a[4];
    std::uint64_t w[4];
    load_row(residual + rest * k, end, a);
    const unsigned p1 = A == 2 ? positions[2 * k + 1] : 32;
    insert_anchors<4, A>(a, positions[A * k], 0, p1, 31 * ONES, w);
    if constexpr (BLOCKS) {
      store_q5_block(w, auxiliary + width * k, width, out + (width + 20) * k);
    } else {
      store_row(w, out + 32 * k);
    }
  }
}

// One group's codes; `rest` moves past the residual codes it took.
template <int A>
[[gnu::always_inline]] inline void join_group(const std::uint8_t* positions,
                                              const std::uint8_t*& rest, const std::uint8_t* end,
                                              std::uint64_t* w) {
  std::uint64_t a[4];
  load_row(rest, end, a);
  const unsigned p0 = positions[0];
  const unsigned p1 = A == 2 ? positions[1] : 32;
  insert_anchors<4, A>(a, p0, 0, p1, 31 * ONES, w);
  rest += 32 - (p0 < 32) - (p1 < 32);
}

template <int A>
void join_k_groups(const std::uint8_t* positions, const std::uint8_t* residual, std::size_t groups,
                   std::uint8_t* codes) {
  // The stream's true end, so that the last rows are read through a padded copy.
  std::size_t anchored = 0;
  for (std::size_t i = 0; i < A * groups; ++i) anchored += positions[i] < 32;
  const std::uint8_t* rest = residual;
  const std::uint8_t* end = residual + 32 * groups - anchored;
  for (std::size_t g = 0; g < groups; ++g) {
    std::uint64_t w[4];
    join_group<A>(positions + A * g, rest, end, w);
    store_row(w, codes + 32 * g);
  }
}

template <int A>
void join_k_blocks(const std::uint8_t* positions, const std::uint8_t* residual,
                   const std::uint8_t* auxiliary, std::size_t blocks, std::uint8_t* out) {
  constexpr std::size_t block_bytes = A == 1 ? 144 : 176;
  constexpr std::size_t nibbles_at = A == 1 ? 16 : 48;
  std::size_t anchored = 0;
  for (std::size_t i = 0; i < A * 8 * blocks; ++i) anchored += positions[i] < 32;
  const std::uint8_t* rest = residual;
  const std::uint8_t* end = residual + 256 * blocks - anchored;
  for (std::size_t k = 0; k < blocks; ++k) {
    std::uint8_t* block = out + block_bytes * k;
    std::memcpy(block, auxiliary + 16 * k, 16);
    std::uint64_t high[4] = {0, 0, 0, 0};
    const std::uint8_t* at = positions + A * 8 * k;
    // Groups 2p and 2p + 1 share the nibble bytes 32p..32p + 31; group g gives bit g of the high
    // bytes.
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
      std::uint64_t low[4];
      std::uint64_t up[4];
      join_group<A>(at + A * (2 * p), rest, end, low);
      join_group<A>(at + A * (2 * p + 1), rest, end, up);
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        store_le64(block + nibbles_at + 32 * p + 8 * j,
                   (low[j] & LOW_NIBBLES) | ((up[j] & LOW_NIBBLES) << 4));
        if constexpr (A == 2) {
          high[j] |= (((low[j] >> 4) & ONES) << (2 * p)) | (((up[j] >> 4) & ONES) << (2 * p + 1));
        }
      }
    }
    if constexpr (A == 2) store_row(high, block + 16);
  }
}

}  // namespace

bool q8_anchors_valid(const std::uint8_t* positions, const std::uint8_t* signs,
                      std::size_t blocks) {
  return or_bytes(positions, blocks) < 32 && or_bytes(signs, blocks) <= 1;
}

bool join_q8_anchors(const std::uint8_t* positions, const std::uint8_t* signs,
                     const std::uint8_t* residual, std::size_t blocks, std::uint8_t* out) {
  return join_q8<false>(positions, signs, residual, nullptr, blocks, out);
}

bool join_q8_anchor_blocks(const std::uint8_t* positions, const std::uint8_t* signs,
                           const std::uint8_t* residual, const std::uint8_t* auxiliary,
                           std::size_t blocks, std::uint8_t* out) {
  return join_q8<true>(positions, signs, residual, auxiliary, blocks, out);
}

bool q5_anchor_positions_valid(const std::uint8_t* positions, std::size_t blocks,
                               unsigned anchors) {
  if (anchors == 1) return or_bytes(positions, blocks) < 32;
  unsigned far = 0;
  unsigned same = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    far |= positions[2 * k] | positions[2 * k + 1];
    same |= positions[2 * k] == positions[2 * k + 1];
  }
  return far < 32 && same == 0;
}

void join_q5_anchors(unsigned anchors, const std::uint8_t* positions, const std::uint8_t* residual,
                     std::size_t blocks, std::uint8_t* codes) {
  if (anchors == 1) return join_q5<1, false>(positions, residual, nullptr, blocks, codes);
  join_q5<2, false>(positions, residual, nullptr, blocks, codes);
}

void join_q5_anchor_blocks(unsigned anchors, const std::uint8_t* positions,
                           const std::uint8_t* residual, const std::uint8_t* auxiliary,
                           std::size_t blocks, std::uint8_t* out) {
  if (anchors == 1) return join_q5<1, true>(positions, residual, auxiliary, blocks, out);
  join_q5<2, true>(positions, residual, auxiliary, blocks, out);
}

KGroupScan scan_k_group_anchors(const std::uint8_t* positions, std::size_t groups,
                                unsigned anchors) {
  // One pass without branches for the streams that join, which are all that sound archives hold;
  // the first bad group is looked for only when there is one.
  std::size_t anchored = 0;
  unsigned bad = 0;
  if (anchors == 1) {
    for (std::size_t g = 0; g < groups; ++g) {
      bad |= positions[g] > 32;
      anchored += positions[g] < 32;
    }
  } else {
    for (std::size_t g = 0; g < groups; ++g) {
      const unsigned p0 = positions[2 * g];
      const unsigned p1 = positions[2 * g + 1];
      bad |= (p0 > 32) | (p1 > 32) | ((p0 == p1) & (p0 < 32));
      anchored += (p0 < 32) + (p1 < 32);
    }
  }
  if (bad == 0) return {groups, anchored};
  anchored = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* at = positions + anchors * g;
    const bool wrong =
        anchors == 1 ? at[0] > 32 : at[0] > 32 || at[1] > 32 || (at[0] == at[1] && at[0] < 32);
    if (wrong) return {g, anchored};
    for (unsigned a = 0; a < anchors; ++a) anchored += at[a] < 32;
  }
  return {groups, anchored};
}

void join_k_group_anchors(unsigned anchors, const std::uint8_t* positions,
                          const std::uint8_t* residual, std::size_t groups, std::uint8_t* codes) {
  if (anchors == 1) return join_k_groups<1>(positions, residual, groups, codes);
  join_k_groups<2>(positions, residual, groups, codes);
}

void join_k_group_anchor_blocks(unsigned anchors, const std::uint8_t* positions,
                                const std::uint8_t* residual, const std::uint8_t* auxiliary,
                                std::size_t blocks, std::uint8_t* out) {
  if (anchors == 1) return join_k_blocks<1>(positions, residual, auxiliary, blocks, out);
  join_k_blocks<2>(positions, residual, auxiliary, blocks, out);
}

KScaleFault scan_k_scale_anchors(KScaleLayout layout, const std::uint8_t* positions,
                                 const std::uint8_t* residual, std::size_t blocks) {
  if (layout == KScaleLayout::q6_k) {
    return or_bytes(positions, blocks) < 16 ? KScaleFault::none : KScaleFault::position;
  }
  if (or_bytes(positions, 2 * blocks) < 8 && or_bytes(residual, 14 * blocks) < 64) {
    return KScaleFault::none;
  }
  for (std::size_t k = 0; k < blocks; ++k) {
    for (std::size_t half = 0; half < 2; ++half) {
      if (positions[2 * k + half] > 7) return KScaleFault::position;
      for (std::size_t i = 0; i < 7; ++i) {
        if (residual[14 * k + 7 * half + i] > 63) return KScaleFault::residual;
      }
    }
  }
  return KScaleFault::none;
}

void join_k_scale_anchors(KScaleLayout layout, const std::uint8_t* base,
                          const std::uint8_t* positions, const std::uint8_t* residual,
                          std::size_t blocks, std::uint8_t* out) {
  if (layout == KScaleLayout::q6_k) {
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::uint8_t* rest = residual + 15 * k;
      // Bytes 0..7 and 8..14 of the 15, read without passing them.
      const std::uint64_t a[2] = {load_le64(rest), load_le64(rest + 7) >> 8};
      std::uint64_t w[2];
      insert_anchors<2, 1>(a, positions[k], 0x80 * ONES, 32, 0, w);
      std::uint8_t* row = out + 18 * k;
      store_le64(row, w[0]);
      store_le64(row + 8, w[1]);
      std::memcpy(row + 16, base + 2 * k, 2);
    }
    return;
  }
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::uint8_t* rest = residual + 14 * k;
    const std::uint64_t scales_rest = load_le64(rest);  // its eighth byte is never taken
    const std::uint64_t minima_rest = load_le64(rest + 6) >> 8;
    std::uint64_t sc = 0;
    std::uint64_t mn = 0;
    insert_anchors<1, 1>(&scales_rest, positions[2 * k], 63 * ONES, 32, 0, &sc);
    insert_anchors<1, 1>(&minima_rest, positions[2 * k + 1], 63 * ONES, 32, 0, &mn);
    // Six-bit values: bytes j = 0..3 hold s[j] and m[j] with bits 4-5 of s[j+4] and m[j+4] on top,
    // bytes 8..11 the low four bits of s[j+4] and m[j+4].
    const auto sc_low = static_cast<std::uint32_t>(sc);
    const auto sc_high = static_cast<std::uint32_t>(sc >> 32);
    const auto mn_low = static_cast<std::uint32_t>(mn);
    const auto mn_high = static_cast<std::uint32_t>(mn >> 32);
    std::uint8_t* row = out + 16 * k;
    std::memcpy(row, base + 4 * k, 4);
    store_le32(row + 4, sc_low | (((sc_high >> 4) & 0x03030303u) << 6));
    store_le32(row + 8, mn_low | (((mn_high >> 4) & 0x03030303u) << 6));
    store_le32(row + 12, (sc_high & 0x0F0F0F0Fu) | ((mn_high & 0x0F0F0F0Fu) << 4));
  }
}

}  // namespace codec_kernels
