// The GGML quant-block join of the intramodel codec: rows of one code per weight and the blocks'
// auxiliary (scale) bytes back into the blocks. The caller checks the sizes; the join throws
// nothing. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace codec_kernels {

enum class QuantBlock { q8_0, q5_0, q5_1, q4_k, q5_k, q6_k };

struct QuantBlockShape {
  std::size_t block_bytes;
  std::size_t auxiliary_width;
  std::size_t symbols;   // codes per block
  bool auxiliary_first;  // the scales lead the block (all but Q6_K)
};

// The kind named by a GGML dtype ("Q8_0", "Q5_0", "Q5_1", "Q4_K", "Q5_K", "Q6_K"), none for any
// other name.
std::optional<QuantBlock> quant_block(std::string_view dtype);
QuantBlockShape quant_block_shape(QuantBlock kind);

// What a symbol's bits above its code width do in the join. A decoded stream whose alphabet is
// wider than the code can hold such symbols, and the service's codec and the native restore tool
// each keep their own long-standing answer, so that both rebuild the bytes they always have.
enum class QuantSymbolBits {
  // Only the code's bits are read: every nibble is masked to four bits and every high bit (Q5) or
  // pair (Q6_K) is taken from bit 4 (and 5) alone. The native restore tool's join.
  dropped,
  // The whole byte enters: a Q5 high bit is set by any bit above the low nibble; the Q4_K byte is
  // (low | high << 4) mod 256 with neither symbol masked; the Q5_K and Q6_K high planes are the
  // sums of (s >> 4) << k kept modulo 256 (the other nibbles are masked as above). The service's
  // codec join.
  carried,
};

// `blocks` blocks into `out` (blocks x block_bytes) from `symbols` (blocks x symbols, one code per
// byte) and `auxiliary` (blocks x auxiliary_width). For symbols within their code width both
// rules give the same bytes.
void join_quant_blocks(QuantBlock kind, QuantSymbolBits bits, const std::uint8_t* symbols,
                       const std::uint8_t* auxiliary, std::size_t blocks, std::uint8_t* out);

}  // namespace codec_kernels
