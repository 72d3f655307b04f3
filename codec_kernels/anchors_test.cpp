/*
 * Checks the anchor joins byte for byte against reference joins, and the scans against streams
 * with known faults. The matching tests lay out positions by a pattern, fill the other streams
 * from a generator with a fixed seed, and size the residual as all codes minus the anchors. The
 * joined codes are compared with the reference codes; the one-pass block joins are compared with
 * the plain block join run on those same reference codes. A reference reports refusal through its
 * `fault` text, which has to be empty before its bytes count as the expected result.
 */
#include "codec_kernels/anchors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec_kernels/quant.hpp"
#include "codec_kernels/testing/anchor_reference.hpp"

namespace codec_kernels {
namespace {

using Codes = std::vector<std::uint8_t>;
namespace ref = reference;

// Keeps the low byte of each draw. The caller's generator advances by n, so the order of calls
// within a test decides its data, and the fixed seeds make a failure repeatable.
Codes random_codes(std::size_t n, std::mt19937& random) {
  Codes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// The blocks the plain block join makes of these codes: what the one-pass joins must give.
Codes blocks_of(QuantBlock kind, const Codes& codes, const Codes& auxiliary, std::size_t blocks) {
  // The size comes from the block shape, while the Q8_0 test sizes its output with a literal 34;
  // comparing whole vectors therefore checks that width too.
  Codes out(blocks * quant_block_shape(kind).block_bytes);
  join_quant_blocks(kind, QuantSymbolBits::dropped, codes.data(), auxiliary.data(), blocks,
                    out.data());
  return out;
}

// Block counts that leave the last rows short of a whole 32-byte read, and one that does not.
const std::size_t BLOCK_COUNTS[] = {1, 2, 33, 1024};

// Covers codes and whole blocks for sound anchors, then the refusal of bad ones. The 33-block run
// is the first to reach all 32 positions, and 1024 blocks hit each of them 32 times.
TEST(AnchorJoins, Q8MatchesTheCopiedRunsAtEveryPosition) {
  std::mt19937 random(1);
  for (const std::size_t blocks : BLOCK_COUNTS) {
    Codes positions(blocks);
    Codes signs(blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
      positions[k] = static_cast<std::uint8_t>(k % 32);
      signs[k] = static_cast<std::uint8_t>(random() % 2);
    }
    const Codes residual = random_codes(31 * blocks, random);
    const Codes auxiliary = random_codes(2 * blocks, random);
    // The expected codes for both joins below: compared directly with the first, and packed by
    // blocks_of for the second.
    const ref::Joined old = ref::q8_codes(positions.data(), signs.data(), residual.data(), blocks);
    ASSERT_EQ(old.fault, "");
    Codes codes(32 * blocks);
    ASSERT_TRUE(
        join_q8_anchors(positions.data(), signs.data(), residual.data(), blocks, codes.data()));
    EXPECT_EQ(codes, old.bytes) << blocks;
    Codes out(34 * blocks);
    ASSERT_TRUE(join_q8_anchor_blocks(positions.data(), signs.data(), residual.data(),
                                      auxiliary.data(), blocks, out.data()));
    EXPECT_EQ(out, blocks_of(QuantBlock::q8_0, old.bytes, auxiliary, blocks)) << blocks;
  }
  // A bad anchor in any block refuses the whole stream and writes nothing.
  const std::size_t blocks = 40;
  // The fault goes into the last of 40 blocks, so a join that checked each block just before
  // writing it would already have written 39 and fail the comparison with the 0xEE fill.
  const Codes residual = random_codes(31 * blocks, random);
  const Codes auxiliary(2 * blocks, 1);
  // The smallest and largest bad position with a good sign, then bad signs with good positions, so
  // each of the two checks has to refuse by itself.
  for (const auto& [position, sign] :
       {std::pair{32, 0}, std::pair{255, 0}, std::pair{0, 2}, std::pair{31, 255}}) {
    Codes positions(blocks, 5);
    Codes signs(blocks, 1);
    positions[blocks - 1] = static_cast<std::uint8_t>(position);
    signs[blocks - 1] = static_cast<std::uint8_t>(sign);
    EXPECT_FALSE(q8_anchors_valid(positions.data(), signs.data(), blocks));
    // Sized for the larger output, 34 bytes a block, so that one buffer serves both joins and can
    // be checked once after the two calls.
    Codes out(34 * blocks, 0xEE);
    EXPECT_FALSE(
        join_q8_anchors(positions.data(), signs.data(), residual.data(), blocks, out.data()));
    EXPECT_FALSE(join_q8_anchor_blocks(positions.data(), signs.data(), residual.data(),
                                       auxiliary.data(), blocks, out.data()));
    EXPECT_EQ(out, Codes(34 * blocks, 0xEE)) << position << " " << sign;
    // The reference has to refuse the same anchors, which shows that the kernel's check is no
    // stricter than it.
    EXPECT_NE(ref::q8_codes(positions.data(), signs.data(), residual.data(), blocks).fault, "");
  }
}

// Runs one block per position for one anchor and one per ordered pair for two. Both orders matter,
// because the 0 may lie below or above the 31 and the codes between them move by one place, those
// above both by two.
TEST(AnchorJoins, Q5MatchesBothFormerJoinsAtEveryPairOfPositions) {
  std::mt19937 random(2);
  for (const unsigned anchors : {1u, 2u}) {
    // Every position for Q5_0; every ordered pair of different positions for Q5_1.
    Codes positions;
    for (unsigned p0 = 0; p0 < 32; ++p0) {
      if (anchors == 1) {
        positions.push_back(static_cast<std::uint8_t>(p0));
        continue;
      }
      for (unsigned p1 = 0; p1 < 32; ++p1) {
        if (p1 == p0) continue;
        positions.push_back(static_cast<std::uint8_t>(p0));
        positions.push_back(static_cast<std::uint8_t>(p1));
      }
    }
    // 32 blocks for one anchor, 32 x 31 = 992 for two.
    const std::size_t blocks = positions.size() / anchors;
    // Whole bytes: the joins must carry every bit the block join reads, and no other.
    const Codes residual = random_codes((32 - anchors) * blocks, random);
    const Codes auxiliary = random_codes((anchors == 1 ? 2 : 4) * blocks, random);
    ASSERT_TRUE(q5_anchor_positions_valid(positions.data(), blocks, anchors));
    const ref::Joined service = ref::service_q5(positions.data(), residual.data(), blocks, anchors);
    const ref::Joined native = ref::native_q5(positions.data(), residual.data(), blocks, anchors);
    ASSERT_EQ(service.fault, "");
    ASSERT_EQ(native.fault, "");
    // Once the two references agree, either one can stand for the expected codes below.
    EXPECT_EQ(service.bytes, native.bytes);
    Codes codes(32 * blocks);
    join_q5_anchors(anchors, positions.data(), residual.data(), blocks, codes.data());
    EXPECT_EQ(codes, service.bytes) << anchors;
    const QuantBlock kind = anchors == 1 ? QuantBlock::q5_0 : QuantBlock::q5_1;
    Codes out(quant_block_shape(kind).block_bytes * blocks);
    join_q5_anchor_blocks(anchors, positions.data(), residual.data(), auxiliary.data(), blocks,
                          out.data());
    EXPECT_EQ(out, blocks_of(kind, service.bytes, auxiliary, blocks)) << anchors;
  }
  // Positions that the check must refuse. Unlike the K groups, these blocks cannot lack an anchor,
  // so 32 is bad here, even for both anchors at once.
  struct Bad {
    const char* name;
    unsigned anchors;
    Codes positions;  // of the last of three blocks
  };
  for (const Bad& bad : std::vector<Bad>{{"Q5_0 position 32", 1, {32}},
                                         {"Q5_0 position 255", 1, {255}},
                                         {"Q5_1 zero at 32", 2, {32, 4}},
                                         {"Q5_1 top at 40", 2, {4, 40}},
                                         {"Q5_1 both at 9", 2, {9, 9}},
                                         {"Q5_1 both at 32", 2, {32, 32}}}) {
    Codes positions(3 * bad.anchors);
    // Ascending values keep the first two blocks sound: 0, 1 for one anchor, or the pairs (0, 1)
    // and (2, 3) for two. Only the last block, overwritten next, can cause the refusal.
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::uint8_t>(i);
    std::copy(bad.positions.begin(), bad.positions.end(), positions.end() - bad.anchors);
    const Codes residual(3 * (32 - bad.anchors), 7);
    EXPECT_FALSE(q5_anchor_positions_valid(positions.data(), 3, bad.anchors)) << bad.name;
    EXPECT_NE(ref::service_q5(positions.data(), residual.data(), 3, bad.anchors).fault, "");
    EXPECT_NE(ref::native_q5(positions.data(), residual.data(), 3, bad.anchors).fault, "");
  }
}

// Positions of `groups` groups with every index, absent anchors (32) and, for two anchors, both
// orders and both absent.
Codes k_group_positions(unsigned anchors, std::size_t groups, std::mt19937& random) {
  Codes positions;
  for (std::size_t g = 0; g < groups; ++g) {
    // Every seventh group lacks its first anchor. As 7 and 32 share no factor, the skipped groups
    // do not always fall on the same index, and a long enough run still reaches all 32.
    const auto p0 = static_cast<std::uint8_t>(g % 7 == 6 ? 32 : g % 32);
    positions.push_back(p0);
    if (anchors == 2) {
      // Every fifth group lacks its second anchor. Both are absent first at group 34 (34 % 7 = 6,
      // 34 % 5 = 4), so only the runs of 33 and 1024 blocks contain that case.
      std::uint8_t p1 = static_cast<std::uint8_t>(g % 5 == 4 ? 32 : random() % 32);
      // Equal positions below 32 cannot be joined, so the second moves on by one, wrapping from 31
      // to 0. Two absent anchors may stay equal.
      if (p1 == p0 && p0 < 32) p1 = static_cast<std::uint8_t>((p0 + 1) % 32);
      positions.push_back(p1);
    }
  }
  return positions;
}

// Counts the anchors present, independently of the scan under test. Each one takes a code out of
// the residual stream, so the tests need this number to size it.
std::size_t anchored(const Codes& positions) {
  std::size_t n = 0;
  for (const std::uint8_t p : positions) n += p < 32;
  return n;
}

// Here the residual length varies by group: 32 codes with no anchor, 31 with one, 30 with two. A
// join that advanced wrongly after one group would shift the codes of the groups after it.
TEST(AnchorJoins, KGroupsMatchBothFormerJoins) {
  std::mt19937 random(3);
  for (const unsigned anchors : {1u, 2u}) {
    for (const std::size_t blocks : BLOCK_COUNTS) {
      const std::size_t groups = 8 * blocks;
      const Codes positions = k_group_positions(anchors, groups, random);
      // Exactly the codes the positions leave; the joins derive the stream's end from the same
      // count.
      const Codes residual = random_codes(32 * groups - anchored(positions), random);
      const Codes auxiliary = random_codes(16 * blocks, random);
      const KGroupScan scan = scan_k_group_anchors(positions.data(), groups, anchors);
      EXPECT_EQ(scan.bad_group, groups);
      EXPECT_EQ(scan.anchored, anchored(positions));
      const ref::Joined service =
          ref::service_k_group(positions.data(), residual.data(), residual.size(), groups, anchors);
      const ref::Joined native =
          ref::native_k_group(positions.data(), residual.data(), residual.size(), groups, anchors);
      ASSERT_EQ(service.fault, "");
      ASSERT_EQ(native.fault, "");
      EXPECT_EQ(service.bytes, native.bytes);
      Codes codes(32 * groups);
      join_k_group_anchors(anchors, positions.data(), residual.data(), groups, codes.data());
      EXPECT_EQ(codes, service.bytes) << anchors << " " << blocks;
      const QuantBlock kind = anchors == 1 ? QuantBlock::q4_k : QuantBlock::q5_k;
      Codes out(quant_block_shape(kind).block_bytes * blocks);
      join_k_group_anchor_blocks(anchors, positions.data(), residual.data(), auxiliary.data(),
                                 blocks, out.data());
      EXPECT_EQ(out, blocks_of(kind, service.bytes, auxiliary, blocks)) << anchors << " " << blocks;
    }
  }
}

// Checks both results of the scan: the index of the first bad group and the anchors counted before
// it. For the pairs (1, 2), (32, 9), (9, 9), (3, 4) the scan stops at group 2 with 2 + 1 = 3
// anchors.
TEST(AnchorJoins, KGroupScanFindsTheFirstGroupThatCannotJoin) {
  struct Case {
    const char* name;
    unsigned anchors;
    Codes positions;
    std::size_t bad_group;
    std::size_t anchored;  // before the bad group, or in all
  };
  for (const Case& c : std::vector<Case>{
           {"sound, anchors absent and present", 1, {32, 0, 31, 32}, 4, 2},
           {"one position beyond its group", 1, {3, 4, 33, 5}, 2, 2},
           {"the last group beyond", 1, {3, 4, 5, 200}, 3, 3},
           {"both absent is sound", 2, {32, 32, 0, 31, 32, 7}, 3, 3},
           {"equal positions", 2, {1, 2, 32, 9, 9, 9, 3, 4}, 2, 3},
           {"equal positions, a later one beyond", 2, {1, 2, 32, 9, 9, 9, 40, 1}, 2, 3},
           {"beyond before equal", 2, {1, 2, 40, 3, 9, 9}, 1, 2},
           {"the second anchor beyond", 2, {5, 33, 1, 2}, 0, 0},
       }) {
    // Groups, not positions: eight positions with two anchors make four groups.
    const std::size_t groups = c.positions.size() / c.anchors;
    const KGroupScan scan = scan_k_group_anchors(c.positions.data(), groups, c.anchors);
    EXPECT_EQ(scan.bad_group, c.bad_group) << c.name;
    // The bad group's own positions stay out of the count, even a good one: (5, 33) in group 0
    // gives 0.
    EXPECT_EQ(scan.anchored, c.anchored) << c.name;
  }
}

// Runs both scale layouts. Q6_K has one position and 15 residual bytes per block; the packed
// layout has two positions and 14 residual values, seven for the scales and seven for the minima.
TEST(AnchorJoins, KScalesMatchBothFormerJoins) {
  std::mt19937 random(4);
  for (const bool q6 : {false, true}) {
    for (const std::size_t blocks : BLOCK_COUNTS) {
      Codes positions;
      for (std::size_t k = 0; k < blocks; ++k) {
        if (q6) {
          positions.push_back(static_cast<std::uint8_t>(k % 16));
        } else {
          // The scale position changes with each block and the minimum position every eight, so 64
          // blocks go through all 64 pairs; the 1024-block run does so 16 times.
          positions.push_back(static_cast<std::uint8_t>(k % 8));
          positions.push_back(static_cast<std::uint8_t>((k / 8) % 8));
        }
      }
      Codes residual = random_codes((q6 ? 15 : 14) * blocks, random);
      if (!q6) {
        // Packed scales have six bits, and a larger value would be reported as a fault. Q6_K
        // residuals keep all eight bits.
        for (auto& r : residual) r &= 63;
      }
      const Codes base = random_codes((q6 ? 2 : 4) * blocks, random);
      const KScaleLayout layout = q6 ? KScaleLayout::q6_k : KScaleLayout::packed;
      EXPECT_EQ(scan_k_scale_anchors(layout, positions.data(), residual.data(), blocks),
                KScaleFault::none);
      const ref::Joined service =
          ref::service_k_scale(q6, base.data(), positions.data(), residual.data(), blocks);
      const ref::Joined native =
          ref::native_k_scale(q6, base.data(), positions.data(), residual.data(), blocks);
      ASSERT_EQ(service.fault, "");
      ASSERT_EQ(native.fault, "");
      EXPECT_EQ(service.bytes, native.bytes);
      Codes out((q6 ? 18 : 16) * blocks);
      join_k_scale_anchors(layout, base.data(), positions.data(), residual.data(), blocks,
                           out.data());
      EXPECT_EQ(out, service.bytes) << q6 << " " << blocks;
    }
  }
}

// The scan must name the fault the join would meet first, so several cases hold two faults of
// different kinds and differ in which comes first.
TEST(AnchorJoins, KScaleScanReportsTheFirstFaultInJoinOrder) {
  // Three Q4_K blocks of sound streams, then one change or two.
  struct Change {
    // Chooses the stream to change: the residual if true, otherwise the positions. `at` is an
    // index into that whole stream, so residual 14 + 3 is scale value 3 of block 1, and position 3
    // is that block's minimum position.
    bool residual;
    std::size_t at;
    std::uint8_t value;
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    KScaleFault fault;
  };
  for (const Case& c : std::vector<Case>{
           {"scale position 8", {{false, 2, 8}}, KScaleFault::position},
           {"minimum position 255", {{false, 5, 255}}, KScaleFault::position},
           {"residual 64", {{true, 40, 64}}, KScaleFault::residual},
           {"a scale residual before its block's minimum position",
            {{true, 14 + 3, 64}, {false, 3, 8}},
            KScaleFault::residual},
           {"a minimum position before that block's minimum residuals",
            {{false, 3, 9}, {true, 14 + 7, 200}},
            KScaleFault::position},
           {"an earlier block wins", {{true, 20, 64}, {false, 0, 8}}, KScaleFault::position},
       }) {
    // Three blocks filled with the largest sound values, 7 and 63. A scan that refused either
    // limit would report the wrong kind of fault in some of the cases.
    Codes positions(6, 7);
    Codes residual(42, 63);
    for (const Change& change : c.changes) {
      (change.residual ? residual : positions)[change.at] = change.value;
    }
    EXPECT_EQ(scan_k_scale_anchors(KScaleLayout::packed, positions.data(), residual.data(), 3),
              c.fault)
        << c.name;
    // The base bytes play no part in the fault, so 12 zeros do, four for each of the three blocks.
    const ref::Joined native =
        ref::native_k_scale(false, Codes(12).data(), positions.data(), residual.data(), 3);
    EXPECT_EQ(native.fault, c.fault == KScaleFault::position
                                ? "Q4/Q5_K scale anchor exceeds its stream"
                                : "Q4/Q5_K scale residual exceeds six bits")
        << c.name;
  }
  // Q6_K reads every residual byte as a scale: only its positions can be wrong.
  const Codes residual(30, 0xFF);
  // Position 15 is the last of the 16 scales, and residual bytes of 0xFF, which the packed layout
  // would refuse, are accepted.
  EXPECT_EQ(scan_k_scale_anchors(KScaleLayout::q6_k, Codes{15, 0}.data(), residual.data(), 2),
            KScaleFault::none);
  // The first block is sound and the second is one past the limit, so the scan has to look beyond
  // the first block.
  EXPECT_EQ(scan_k_scale_anchors(KScaleLayout::q6_k, Codes{3, 16}.data(), residual.data(), 2),
            KScaleFault::position);
}

}  // namespace
}  // namespace codec_kernels
