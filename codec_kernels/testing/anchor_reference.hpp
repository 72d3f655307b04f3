// The anchor joins as the service's codec and the native restore tool each wrote them before they
// shared the kernels of codec_kernels/anchors: code by code, into a buffer of codes. The kernel
// tests hold the kernels to their bytes and the benchmarks measure the kernels beside them.
// Sizes are the caller's to check, as they were; a stored value that cannot join gives the
// message its implementation threw.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace codec_kernels::reference {

using Codes = std::vector<std::uint8_t>;

// The outcome of a join. A refused join comes back with empty bytes and its message, but a join of
// zero blocks also has empty bytes, so success is told by `fault` alone.
struct Joined {
  Codes bytes;
  std::string fault;  // empty when the join succeeded
};

// ---- the service's codec ----------------------------------------------------------------------

// Rows of `row` codes: `per_block` anchors at `at(k, a)` with value `value(a)`, the other indices
// from the residual in ascending order.
template <typename At, typename Value>
Codes place_anchors(std::size_t blocks, std::size_t row, std::size_t per_block,
                    const std::uint8_t* residual, At at, Value value) {
  // `residual` must hold a code for every index that is not an anchor: blocks x (row - per_block)
  // when the anchors of a block differ. That length is not checked here, nor that `at` stays below
  // `row`.
  Codes out(blocks * row);
  std::size_t next = 0;
  std::vector<bool> taken(row);
  for (std::size_t k = 0; k < blocks; ++k) {
    std::fill(taken.begin(), taken.end(), false);
    std::uint8_t* block = out.data() + k * row;
    for (std::size_t a = 0; a < per_block; ++a) {
      block[at(k, a)] = value(a);
      taken[at(k, a)] = true;
    }
    for (std::size_t i = 0; i < row; ++i) {
      // `next` runs on from block to block, as the residual is one stream. In the first block,
      // with anchors at 3 and 7, indices 0 to 2 take codes 0 to 2, index 4 takes code 3 and index
      // 8 takes code 6.
      if (!taken[i]) block[i] = residual[next++];
    }
  }
  return out;
}

// Checks the positions of all blocks before place_anchors runs, so a bad last block is refused
// before the residual is touched. The residual's length is the caller's duty: blocks x (32 -
// per_block) codes.
inline Joined service_q5(const std::uint8_t* p, const std::uint8_t* residual, std::size_t blocks,
                         std::size_t per_block) {
  for (std::size_t k = 0; k < blocks; ++k) {
    for (std::size_t a = 0; a < per_block; ++a) {
      if (p[per_block * k + a] >= 32) return {{}, "Q5 anchor streams have malformed dimensions"};
    }
    // Two anchors on one index would leave 31 open places instead of 30, and the later blocks
    // would read their codes one place too far along.
    if (per_block == 2 && p[2 * k] == p[2 * k + 1]) {
      return {{}, "Q5 anchor streams have malformed dimensions"};
    }
  }
  return {place_anchors(
              blocks, 32, per_block, residual,
              [&](std::size_t k, std::size_t a) { return p[per_block * k + a]; },
              [](std::size_t a) { return static_cast<std::uint8_t>(a == 0 ? 0 : 31); }),
          ""};
}

// `residual_size` is the stream's length, which this join checks itself.
inline Joined service_k_group(const std::uint8_t* p, const std::uint8_t* residual,
                              std::size_t residual_size, std::size_t groups,
                              std::size_t per_group) {
  // A position of 32, one past the last index, is lawful and means that the group lacks that
  // anchor. Two positions of 32 in one group are therefore no clash in the test below.
  for (std::size_t i = 0; i < groups * per_group; ++i) {
    if (p[i] > 32) return {{}, "K-quant anchor position exceeds its group"};
  }
  std::size_t present = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* at = p + per_group * g;
    if (per_group == 2 && at[0] < 32 && at[0] == at[1]) {
      return {{}, "K-quant extrema occupy the same position"};
    }
    for (std::size_t a = 0; a < per_group; ++a) present += at[a] < 32 ? 1 : 0;
  }
  // Each present anchor saves one residual code. For two groups with positions (5, 32) and (32,
  // 32), `present` is 1 and the residual must have 63 codes. As present positions in a group
  // differ, this equality also keeps the unchecked `next++` below within the stream.
  if (residual_size + present != groups * 32) {
    return {{}, "K-quant anchor residual has the wrong size"};
  }
  const std::array<std::uint8_t, 2> anchors = {0, 31};
  Codes out(groups * 32);
  std::size_t next = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    std::uint8_t* group = out.data() + 32 * g;
    std::array<bool, 32> taken{};
    for (std::size_t a = 0; a < per_group; ++a) {
      const std::uint8_t at = p[per_group * g + a];
      if (at < 32) {
        // The first position of a group stands for code 0 and the second for 31; `anchors` has two
        // entries, so `per_group` must not exceed 2.
        group[at] = anchors[a];
        taken[at] = true;
      }
    }
    for (std::size_t i = 0; i < 32; ++i) {
      if (!taken[i]) group[i] = residual[next++];
    }
  }
  return {out, ""};
}

// Q4_K/Q5_K (`q6` false) or Q6_K scale rows.
inline Joined service_k_scale(bool q6, const std::uint8_t* base, const std::uint8_t* p,
                              const std::uint8_t* r, std::size_t blocks) {
  if (q6) {
    for (std::size_t k = 0; k < blocks; ++k) {
      if (p[k] >= 16) return {{}, "Q6_K scale anchor streams are malformed"};
    }
    Codes out(18 * blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
      std::uint8_t* row = out.data() + 18 * k;
      const std::uint8_t* rest = r + 15 * k;
      std::size_t next = 0;
      for (std::size_t j = 0; j < 16; ++j) row[j] = j == p[k] ? 128 : rest[next++];
      std::copy_n(base + 2 * k, 2, row + 16);
    }
    return {out, ""};
  }
  for (std::size_t i = 0; i < 2 * blocks; ++i) {
    if (p[i] >= 8) return {{}, "Q4/Q5_K scale anchor streams are malformed"};
  }
  // The packing below gives a scale six bits. A residual of 64 or more would run into the two bits
  // that belong to another scale, so it is refused first.
  for (std::size_t i = 0; i < 14 * blocks; ++i) {
    if (r[i] >= 64) return {{}, "Q4/Q5_K scale anchor streams are malformed"};
  }
  Codes out(16 * blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    std::array<std::uint8_t, 8> sc{};
    std::array<std::uint8_t, 8> mn{};
    const std::uint8_t* rest = r + 14 * k;
    std::size_t next = 0;
    // `next` is not reset between the two loops: residual codes 0 to 6 of the block go to `sc` and
    // 7 to 13 to `mn`.
    for (std::size_t j = 0; j < 8; ++j) sc[j] = j == p[2 * k] ? 63 : rest[next++];
    for (std::size_t j = 0; j < 8; ++j) mn[j] = j == p[2 * k + 1] ? 63 : rest[next++];
    std::uint8_t* row = out.data() + 16 * k;
    std::copy_n(base + 4 * k, 4, row);
    std::uint8_t* packed = row + 4;
    for (int j = 0; j < 4; ++j) {
      // The first four values fill the low six bits of a byte, and the top two bits take the high
      // bits of the last four. With sc[0] = 63, sc[4] = 37 and mn[4] = 18, packed[0] is 63 | 2 <<
      // 6 = 191 and packed[8] is 5 | 2 << 4 = 37.
      packed[j] = static_cast<std::uint8_t>(sc[j] | ((sc[j + 4] >> 4) << 6));
      packed[j + 4] = static_cast<std::uint8_t>(mn[j] | ((mn[j + 4] >> 4) << 6));
      packed[j + 8] = static_cast<std::uint8_t>((sc[j + 4] & 15) | ((mn[j + 4] & 15) << 4));
    }
  }
  return {out, ""};
}

// The Q8_0 joins as they were: the residual runs copied around the anchor.
inline Joined q8_codes(const std::uint8_t* positions, const std::uint8_t* signs,
                       const std::uint8_t* residual, std::size_t blocks) {
  for (std::size_t k = 0; k < blocks; ++k) {
    // The bound on the position must come before the copies: `31 - p` is unsigned and would wrap
    // for 32.
    if (positions[k] >= 32 || signs[k] > 1) return {{}, "invalid"};
  }
  Codes out(32 * blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::uint8_t* rest = residual + 31 * k;
    std::uint8_t* block = out.data() + 32 * k;
    const std::size_t p = positions[k];
    std::memcpy(block, rest, p);
    // Sign 0 gives 127 and sign 1 gives 129, which is -127 as a signed byte.
    block[p] = static_cast<std::uint8_t>(127 + 2 * signs[k]);
    std::memcpy(block + p + 1, rest + p, 31 - p);
  }
  return {out, ""};
}

// ---- the native restore tool ------------------------------------------------------------------

inline Joined native_q5(const std::uint8_t* anchors, const std::uint8_t* residuals,
                        std::size_t blocks, std::size_t c) {
  Codes symbols(32 * blocks);
  std::size_t next = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    // -1 matches no index, so when `c` is 1 no place is given the second anchor's 31.
    int p0 = anchors[c * b], p1 = -1;
    if (c == 2) {
      p1 = anchors[2 * b + 1];
      if (p1 >= 32 || p1 == p0) return {{}, "Q5 anchor positions are invalid"};
    }
    if (p0 >= 32) return {{}, "Q5 anchor positions are invalid"};
    for (int i = 0; i < 32; ++i)
      symbols[32 * b + static_cast<std::size_t>(i)] = i == p0   ? 0
                                                      : i == p1 ? 31
                                                                : residuals[next++];
  }
  return {symbols, ""};
}

// Joins and checks in one pass, so the first fault met in stream order gives the message: a
// residual that ends in group 0 is reported before a bad position in group 1, where
// service_k_group would name the position.
inline Joined native_k_group(const std::uint8_t* anchors, const std::uint8_t* residuals,
                             std::size_t residual_size, std::size_t groups, std::size_t a) {
  Codes symbols(32 * groups);
  std::size_t next = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    int p0 = 32, p1 = 32;
    if (a == 1) {
      p0 = anchors[g];
      if (p0 > 32) return {{}, "K-group anchor positions are invalid"};
    } else {
      p0 = anchors[2 * g];
      p1 = anchors[2 * g + 1];
      if (p0 > 32 || p1 > 32 || (p0 == p1 && p0 != 32)) {
        return {{}, "K-group anchor positions are invalid"};
      }
    }
    for (int i = 0; i < 32; ++i) {
      std::uint8_t value = 0;
      if (i == p0) {
        value = 0;
      } else if (i == p1) {
        value = 31;
      } else {
        if (next >= residual_size) return {{}, "truncated K-group residual"};
        value = residuals[next++];
      }
      symbols[32 * g + static_cast<std::size_t>(i)] = value;
    }
  }
  // The loop catches a short stream and this test a long one; together they cover the single size
  // test of service_k_group.
  if (next != residual_size) return {{}, "K-group residual has trailing symbols"};
  return {symbols, ""};
}

inline Joined native_k_scale(bool q6, const std::uint8_t* base, const std::uint8_t* positions,
                             const std::uint8_t* residuals, std::size_t blocks) {
  Codes out;
  std::size_t next = 0;
  if (q6) {
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint8_t p = positions[b];
      if (p > 15) return {{}, "Q6_K scale anchor exceeds its stream"};
      for (int i = 0; i < 16; ++i) {
        if (i == p) {
          out.push_back(0x80);
          continue;
        }
        out.push_back(residuals[next++]);
      }
      out.push_back(base[2 * b]);
      out.push_back(base[2 * b + 1]);
    }
    return {out, ""};
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t values[2][8];
    for (int half = 0; half < 2; ++half) {
      const std::uint8_t p = positions[2 * b + static_cast<std::size_t>(half)];
      if (p > 7) return {{}, "Q4/Q5_K scale anchor exceeds its stream"};
      for (int i = 0; i < 8; ++i) {
        if (i == p) {
          values[half][i] = 63;
          continue;
        }
        const std::uint8_t r = residuals[next++];
        // Widths are tested as the codes are read, so a wide code in block 0 is reported ahead of
        // a bad position in block 1. The number of residuals is the caller's to check: 14 for a
        // block.
        if (r >= 64) return {{}, "Q4/Q5_K scale residual exceeds six bits"};
        values[half][i] = r;
      }
    }
    const std::uint8_t* sc = values[0];
    const std::uint8_t* mn = values[1];
    out.insert(out.end(), base + 4 * b, base + 4 * b + 4);
    std::uint8_t packed[12];
    for (int j = 0; j < 4; ++j) {
      packed[j] = static_cast<std::uint8_t>(sc[j] | ((sc[j + 4] >> 4) << 6));
      packed[j + 4] = static_cast<std::uint8_t>(mn[j] | ((mn[j + 4] >> 4) << 6));
      packed[j + 8] = static_cast<std::uint8_t>((sc[j + 4] & 0x0F) | ((mn[j + 4] & 0x0F) << 4));
    }
    out.insert(out.end(), packed, packed + 12);
  }
  return {out, ""};
}

}  // namespace codec_kernels::reference
