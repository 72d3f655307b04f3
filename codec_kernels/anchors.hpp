// The anchor joins of the intramodel codec: codes that the GGML quantizer forces to a known value
// (the anchors) come back at their stored positions, and the other codes of their block or group
// come from a residual stream in ascending index order. The joins write codes, or whole GGML
// blocks in the same pass. Each caller checks the stream sizes; the checks of the stored values
// are kernels of their own, so that every caller keeps its own order of checks and its messages.
// The joins expect streams the checks passed, and throw nothing. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codec_kernels {

// ---- Q8_0: one anchor per block, the first code of magnitude 127
// ---------------------------------

// Whether every block's anchor can be joined: its position (the index of its +127 or -127) below
// 32 and its sign (1 for -127) at most 1.
bool q8_anchors_valid(const std::uint8_t* positions, const std::uint8_t* signs, std::size_t blocks);

// The 32 codes of each Q8_0 block from its anchor (`positions`: the index of its +127 or -127,
// `signs`: 1 for -127) and its 31 other codes in order (`residual`, 31 x blocks). Returns false,
// writing nothing, when a position exceeds 31 or a sign 1.
bool join_q8_anchors(const std::uint8_t* positions, const std::uint8_t* signs,
                     const std::uint8_t* residual, std::size_t blocks, std::uint8_t* out);

// join_q8_anchors and the Q8_0 block join in one pass: each block straight from its scale bytes
// (`auxiliary`, 2 x blocks), its anchor and its 31 other codes, with no buffer of codes between
// them. Returns false, writing nothing, when a position exceeds 31 or a sign 1.
bool join_q8_anchor_blocks(const std::uint8_t* positions, const std::uint8_t* signs,
                           const std::uint8_t* residual, const std::uint8_t* auxiliary,
                           std::size_t blocks, std::uint8_t* out);

// ---- Q5_0 and Q5_1: the code 0 (and, in Q5_1, the code 31) of every block -------------------

// Whether `positions` (anchors x blocks: per block the index of its 0, then for two anchors the
// index of its 31) can be joined: every position below 32 and, with two anchors, the two of a
// block different.
bool q5_anchor_positions_valid(const std::uint8_t* positions, std::size_t blocks, unsigned anchors);

// The 32 codes of each block (into `codes`, 32 x blocks) from valid `positions` and the block's
// other codes in order (`residual`, (32 - anchors) x blocks). `anchors` is 1 (Q5_0) or 2 (Q5_1).
void join_q5_anchors(unsigned anchors, const std::uint8_t* positions, const std::uint8_t* residual,
                     std::size_t blocks, std::uint8_t* codes);

// join_q5_anchors and the Q5_0 (one anchor) or Q5_1 (two) block join in one pass: each block from
// its scale bytes (`auxiliary`, 2 or 4 x blocks), its anchors and its other codes.
void join_q5_anchor_blocks(unsigned anchors, const std::uint8_t* positions,
                           const std::uint8_t* residual, const std::uint8_t* auxiliary,
                           std::size_t blocks, std::uint8_t* out);

// ---- Q4_K and Q5_K: the code 0 (and, in Q5_K, the code 31) of every group of 32 codes
// ------------

// What the positions of `groups` groups hold (anchors per group: 1 for Q4_K, 2 for Q5_K; a
// position of 32 marks an anchor the group lacks): the first group that cannot be joined (a
// position above 32, or two equal positions below 32), `groups` when every group can, and how many
// positions below 32 the groups before that one hold. A group takes 32 minus its positions below
// 32 residual codes.
struct KGroupScan {
  std::size_t bad_group;
  std::size_t anchored;
};
KGroupScan scan_k_group_anchors(const std::uint8_t* positions, std::size_t groups,
                                unsigned anchors);

// The 32 codes of each group (into `codes`, 32 x groups) from positions that scan sound and
// exactly the residual codes they leave, in order.
void join_k_group_anchors(unsigned anchors, const std::uint8_t* positions,
                          const std::uint8_t* residual, std::size_t groups, std::uint8_t* codes);

// join_k_group_anchors and the Q4_K (one anchor) or Q5_K (two) block join in one pass: each block
// of 8 groups from its 16 scale bytes (`auxiliary`, 16 x blocks), its positions and its residual
// codes.
void join_k_group_anchor_blocks(unsigned anchors, const std::uint8_t* positions,
                                const std::uint8_t* residual, const std::uint8_t* auxiliary,
                                std::size_t blocks, std::uint8_t* out);

// ---- K-quant scales: the six-bit 63 among the scales and minima, or the byte 0x80 in Q6_K ------

enum class KScaleLayout {
  packed,  // Q4_K, Q5_K: 4 base bytes, then 8 scales and 8 minima packed in 12 bytes
  q6_k,    // Q6_K: 16 scale bytes, then 2 base bytes
};

// The first value of the scale streams that cannot be joined, in the order the join takes them:
// per block the scale position, its seven residual values, the minimum position and its seven (a
// position above 7 or a residual value above 63); for Q6_K the position of each block (above 15;
// every residual byte is a scale).
enum class KScaleFault { none, position, residual };
KScaleFault scan_k_scale_anchors(KScaleLayout layout, const std::uint8_t* positions,
                                 const std::uint8_t* residual, std::size_t blocks);

// The auxiliary bytes of `blocks` blocks (16 or 18 each) from their base bytes (4 or 2 x blocks),
// positions (2 or 1 x blocks) and residual values (14 or 15 x blocks) that scan sound.
void join_k_scale_anchors(KScaleLayout layout, const std::uint8_t* base,
                          const std::uint8_t* positions, const std::uint8_t* residual,
                          std::size_t blocks, std::uint8_t* out);

}  // namespace codec_kernels
