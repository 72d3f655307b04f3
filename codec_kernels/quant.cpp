/*
 * Rebuilds quantized blocks from two streams, one byte per symbol and the auxiliary bytes of each
 * block. join_quant_blocks turns the bit rule and then the block kind into template arguments, and
 * join_all walks the blocks, copies the auxiliary bytes and has the symbols packed beside them.
 * The two packing templates give the same bytes while every symbol fits its code width; they
 * differ only in what they do with bits above it. The sizes in quant_block_shape must match what
 * the packers write.
 */
#include "codec_kernels/quant.hpp"

#include <cstring>

namespace codec_kernels {
namespace {

// The code bytes of one block from its row of symbols, only the code's bits read; the kind is
// fixed per call so that each loop is its own.
template <QuantBlock K>
void join_codes(const std::uint8_t* s, std::uint8_t* out) {
  if constexpr (K == QuantBlock::q8_0) {
    std::memcpy(out, s, 32);
  } else if constexpr (K == QuantBlock::q5_0 || K == QuantBlock::q5_1) {
    std::uint32_t high = 0;
    // The fifth bits of all 32 symbols form one word, symbol j at bit j, stored low byte first
    // ahead of the 16 nibble bytes.
    for (int j = 0; j < 32; ++j) high |= static_cast<std::uint32_t>((s[j] >> 4) & 1u) << j;
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(high >> (8 * k));
    for (int j = 0; j < 16; ++j) {
      // Symbols 16 apart share a byte. The cast drops whatever the shift moves past bit 7, so the
      // upper symbol needs no mask.
      out[4 + j] = static_cast<std::uint8_t>((s[j] & 0x0F) | (s[j + 16] << 4));
    }
  } else if constexpr (K == QuantBlock::q4_k || K == QuantBlock::q5_k) {
    std::uint8_t* nibbles = out;
    if constexpr (K == QuantBlock::q5_k) {
      for (int l = 0; l < 32; ++l) {
        unsigned byte = 0;
        // Bit k of plane byte l comes from symbol 32 * k + l: symbol 70 (k = 2, l = 6) has its
        // fifth bit at bit 2 of out[6], while its low nibble goes to out[70] (p = 1, l = 6, after
        // the 32 plane bytes).
        for (int k = 0; k < 8; ++k) byte |= ((s[32 * k + l] >> 4) & 1u) << k;
        out[l] = static_cast<std::uint8_t>(byte);
      }
      nibbles = out + 32;
    }
    for (int p = 0; p < 4; ++p) {
      for (int l = 0; l < 32; ++l) {
        nibbles[32 * p + l] =
            static_cast<std::uint8_t>((s[64 * p + l] & 0x0F) | (s[64 * p + 32 + l] << 4));
      }
    }
  } else {  // Q6_K
    // Each half of 128 symbols fills 64 nibble bytes; the 32 bytes of its upper bit pairs go after
    // the nibbles of both halves, from out[128] on, for 192 code bytes in all.
    for (int h = 0; h < 2; ++h) {
      const std::uint8_t* q = s + 128 * h;
      for (int j = 0; j < 64; ++j) {
        out[64 * h + j] = static_cast<std::uint8_t>((q[j] & 0x0F) | (q[j + 64] << 4));
      }
      for (int l = 0; l < 32; ++l) {
        out[128 + 32 * h + l] = static_cast<std::uint8_t>(
            ((q[l] >> 4) & 3u) | (((q[l + 32] >> 4) & 3u) << 2) | (((q[l + 64] >> 4) & 3u) << 4) |
            (((q[l + 96] >> 4) & 3u) << 6));
      }
    }
  }
}

// The same with the whole symbol bytes carried into the code bytes. Q8_0 has no bits above its
// code, and the low nibbles of Q5, Q5_K and Q6_K are masked by both rules.
template <QuantBlock K>
void join_carried_codes(const std::uint8_t* s, std::uint8_t* out) {
  if constexpr (K == QuantBlock::q8_0) {
    std::memcpy(out, s, 32);
  } else if constexpr (K == QuantBlock::q5_0 || K == QuantBlock::q5_1) {
    std::uint32_t high = 0;
    // Any bit above the low nibble sets the fifth bit here, where the dropping rule looks at bit 4
    // alone: a symbol of 32 gives 1 by this rule and 0 by the other.
    for (int j = 0; j < 32; ++j) high |= static_cast<std::uint32_t>((s[j] >> 4) != 0) << j;
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(high >> (8 * k));
    for (int j = 0; j < 16; ++j) {
      out[4 + j] = static_cast<std::uint8_t>((s[j] & 0x0F) | ((s[j + 16] & 0x0F) << 4));
    }
  } else if constexpr (K == QuantBlock::q4_k) {
    for (int p = 0; p < 4; ++p) {
      for (int l = 0; l < 32; ++l) {
        // Without a mask, the lower symbol's excess bits are or-ed into its neighbour's nibble:
        // 0x12 beside 0x04 gives 0x52, where the dropping rule gives 0x42. The upper symbol's
        // excess falls off the byte.
        out[32 * p + l] = static_cast<std::uint8_t>(s[64 * p + l] | (s[64 * p + 32 + l] << 4));
      }
    }
  } else if constexpr (K == QuantBlock::q5_k) {
    for (int l = 0; l < 32; ++l) {
      unsigned plane = 0;
      // The sum matters: an excess bit carries into the next positions, which an or would not do.
      // Symbols 32 at k = 0 and 16 at k = 1 add 2 + 2 = 4, setting bit 2 alone. Carries past bit 7
      // are lost in the cast.
      for (int k = 0; k < 8; ++k) plane += static_cast<unsigned>(s[32 * k + l] >> 4) << k;
      out[l] = static_cast<std::uint8_t>(plane);
    }
    for (int p = 0; p < 4; ++p) {
      for (int l = 0; l < 32; ++l) {
        out[32 + 32 * p + l] =
            static_cast<std::uint8_t>((s[64 * p + l] & 0x0F) | ((s[64 * p + 32 + l] & 0x0F) << 4));
      }
    }
  } else {  // Q6_K
    for (int h = 0; h < 2; ++h) {
      const std::uint8_t* q = s + 128 * h;
      for (int j = 0; j < 64; ++j) {
        out[64 * h + j] = static_cast<std::uint8_t>((q[j] & 0x0F) | ((q[j + 64] & 0x0F) << 4));
      }
      for (int l = 0; l < 32; ++l) {
        unsigned high = 0;
        // The same carrying sum over two-bit fields: a symbol of 64 at m = 0 adds 4, which is one
        // step of the field at m = 1.
        for (int m = 0; m < 4; ++m) high += static_cast<unsigned>(q[32 * m + l] >> 4) << (2 * m);
        out[128 + 32 * h + l] = static_cast<std::uint8_t>(high);
      }
    }
  }
}

template <QuantBlock K, QuantSymbolBits B>
void join_all(const std::uint8_t* symbols, const std::uint8_t* auxiliary, std::size_t blocks,
              std::uint8_t* out) {
  const QuantBlockShape shape = quant_block_shape(K);
  // What the auxiliary bytes leave of the block must equal what the packer writes, for example 176
  // - 16 = 160 for Q5_K: 32 plane bytes and 128 nibble bytes.
  const std::size_t code_bytes = shape.block_bytes - shape.auxiliary_width;
  for (std::size_t k = 0; k < blocks; ++k) {
    std::uint8_t* block = out + k * shape.block_bytes;
    std::uint8_t* aux = shape.auxiliary_first ? block : block + code_bytes;
    std::uint8_t* codes = shape.auxiliary_first ? block + shape.auxiliary_width : block;
    std::memcpy(aux, auxiliary + k * shape.auxiliary_width, shape.auxiliary_width);
    if constexpr (B == QuantSymbolBits::dropped) {
      join_codes<K>(symbols + k * shape.symbols, codes);
    } else {
      join_carried_codes<K>(symbols + k * shape.symbols, codes);
    }
  }
}

}  // namespace

// Matches the exact, case-sensitive name; any other dtype gives nullopt, which the caller has to
// handle before asking for a shape.
std::optional<QuantBlock> quant_block(std::string_view dtype) {
  if (dtype == "Q8_0") return QuantBlock::q8_0;
  if (dtype == "Q5_0") return QuantBlock::q5_0;
  if (dtype == "Q5_1") return QuantBlock::q5_1;
  if (dtype == "Q4_K") return QuantBlock::q4_k;
  if (dtype == "Q5_K") return QuantBlock::q5_k;
  if (dtype == "Q6_K") return QuantBlock::q6_k;
  return std::nullopt;
}

QuantBlockShape quant_block_shape(QuantBlock kind) {
  switch (kind) {
    case QuantBlock::q8_0:
      return {34, 2, 32, true};
    case QuantBlock::q5_0:
      return {22, 2, 32, true};
    case QuantBlock::q5_1:
      return {24, 4, 32, true};
    case QuantBlock::q4_k:
      return {144, 16, 256, true};
    case QuantBlock::q5_k:
      return {176, 16, 256, true};
    case QuantBlock::q6_k:
      // Q6_K leaves the switch for the return below it, the one shape here whose auxiliary bytes
      // follow the codes.
      break;
  }
  return {210, 18, 256, false};
}

namespace {

// Picks the kind once per call, so the loops over blocks and symbols never branch on it. A value
// outside the listed kinds matches no case and writes nothing.
template <QuantSymbolBits B>
void join_by_kind(QuantBlock kind, const std::uint8_t* symbols, const std::uint8_t* auxiliary,
                  std::size_t blocks, std::uint8_t* out) {
  switch (kind) {
    case QuantBlock::q8_0:
      return join_all<QuantBlock::q8_0, B>(symbols, auxiliary, blocks, out);
    case QuantBlock::q5_0:
      return join_all<QuantBlock::q5_0, B>(symbols, auxiliary, blocks, out);
    case QuantBlock::q5_1:
      return join_all<QuantBlock::q5_1, B>(symbols, auxiliary, blocks, out);
    case QuantBlock::q4_k:
      return join_all<QuantBlock::q4_k, B>(symbols, auxiliary, blocks, out);
    case QuantBlock::q5_k:
      return join_all<QuantBlock::q5_k, B>(symbols, auxiliary, blocks, out);
    case QuantBlock::q6_k:
      return join_all<QuantBlock::q6_k, B>(symbols, auxiliary, blocks, out);
  }
}

}  // namespace

void join_quant_blocks(QuantBlock kind, QuantSymbolBits bits, const std::uint8_t* symbols,
                       const std::uint8_t* auxiliary, std::size_t blocks, std::uint8_t* out) {
  if (bits == QuantSymbolBits::dropped) {
    join_by_kind<QuantSymbolBits::dropped>(kind, symbols, auxiliary, blocks, out);
  } else {
    join_by_kind<QuantSymbolBits::carried>(kind, symbols, auxiliary, blocks, out);
  }
}

}  // namespace codec_kernels
