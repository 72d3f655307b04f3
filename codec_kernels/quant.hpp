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

// `blocks` blocks into `out` (blocks x block_bytes) from `symbols` (blocks x symbols, one code per
// byte: only the code's bits are read) and `auxiliary` (blocks x auxiliary_width).
void join_quant_blocks(QuantBlock kind, const std::uint8_t* symbols, const std::uint8_t* auxiliary,
                       std::size_t blocks, std::uint8_t* out);

}  // namespace codec_kernels
