/*
 * Checks the transforms that cut GGML quantized blocks into separate streams and put them back
 * byte for byte. Serialized blocks split into code symbols and an auxiliary stream. The symbols
 * can then lose their anchor codes to a position stream, and for the K types the auxiliary bytes
 * can be split in a similar way. Each join must undo its split, so the tests pair hand-placed bits
 * with seeded round trips. The one-pass joins are held to the result of the two joins run in
 * sequence, errors included. Refusals are pinned by exception type and mostly by exact message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

const char* const QUANT_TYPES[] = {"Q5_0", "Q5_1", "Q8_0", "Q4_K", "Q5_K", "Q6_K"};

// Takes the low eight bits of each draw. The standard fixes the output of mt19937 for a given
// seed, so a failing case repeats with the same bytes on another platform.
Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// The rows obey block = width + symbols * bits / 8, which is a quick check for a new row: Q5_1 is
// 4 + 32 * 5 / 8 = 24 and Q6_K is 18 + 256 * 6 / 8 = 210.
TEST(GgmlQuantLayouts, HoldTheSixTypes) {
  ASSERT_EQ(GGML_QUANT_LAYOUTS().size(), 6u);
  // An unknown type gives a null pointer here, while the split and join calls turn the same name
  // into an exception.
  EXPECT_EQ(ggml_quant_layout("Q4_0"), nullptr);
  struct Row {
    const char* type;
    std::size_t block, width;
    const char* side;
    int bits;
    std::size_t symbols;
  };
  for (const Row& row :
       {Row{"Q5_0", 22, 2, "prefix", 5, 32}, Row{"Q5_1", 24, 4, "prefix", 5, 32},
        Row{"Q8_0", 34, 2, "prefix", 8, 32}, Row{"Q4_K", 144, 16, "prefix", 4, 256},
        Row{"Q5_K", 176, 16, "prefix", 5, 256}, Row{"Q6_K", 210, 18, "suffix", 6, 256}}) {
    // Must be an ASSERT: the next line dereferences the pointer, so carrying on after a null would
    // crash the run instead of reporting the row.
    ASSERT_NE(ggml_quant_layout(row.type), nullptr) << row.type;
    const GgmlQuantLayout& layout = *ggml_quant_layout(row.type);
    EXPECT_EQ(layout.block_bytes, row.block) << row.type;
    EXPECT_EQ(layout.auxiliary_width, row.width) << row.type;
    EXPECT_EQ(layout.auxiliary_side, row.side) << row.type;
    EXPECT_EQ(layout.code_bits, row.bits) << row.type;
    EXPECT_EQ(layout.symbols_per_block, row.symbols) << row.type;
  }
}

TEST(GgmlQuantBlocks, SplitPlacesEveryCodeBit) {
  Bytes q8(34, 0);
  // Q8_0 codes come out as raw bytes with no bias or sign change. These three values straddle the
  // sign bit, where a signed reading would show up as a negative number.
  q8[2] = 0x7F;
  q8[3] = 0x80;
  q8[4] = 0xFF;
  const GgmlQuantSplit q8_split = split_ggml_quant_blocks(q8, "Q8_0");
  EXPECT_THAT(std::vector<int>(q8_split.symbols.begin(), q8_split.symbols.begin() + 3),
              ElementsAre(127, 128, 255));
  EXPECT_EQ(q8_split.bits, 8);
  EXPECT_EQ(join_ggml_quant_blocks(q8_split.symbols, q8_split.auxiliary, 1, "Q8_0"), q8);

  // A Q5_0 block is 2 auxiliary bytes, 4 bytes of high bits, then 16 bytes holding two low parts
  // each. With 0x21 throughout the last part, the low nibbles give symbols 0 to 15 the value 1 and
  // the high nibbles give symbols 16 to 31 the value 2.
  Bytes q5(22, 0x21);
  q5[0] = 0xAA;
  q5[1] = 0xBB;
  q5[2] = 0x01;
  // Bytes 2 to 5 hold one high bit per symbol, lowest bit first. Bit 0 of byte 2 lifts symbol 0
  // from 1 to 16 + 1 = 17, and bit 7 of byte 5 lifts symbol 31 from 2 to 16 + 2 = 18.
  q5[3] = 0x00;
  q5[4] = 0x00;
  q5[5] = 0x80;
  const GgmlQuantSplit q5_split = split_ggml_quant_blocks(q5, "Q5_0");
  EXPECT_THAT(q5_split.auxiliary, ElementsAre(0xAA, 0xBB));
  EXPECT_EQ(q5_split.symbols[0], 17);
  for (int j = 1; j < 16; ++j) EXPECT_EQ(q5_split.symbols[j], 1) << j;
  for (int j = 16; j < 31; ++j) EXPECT_EQ(q5_split.symbols[j], 2) << j;
  EXPECT_EQ(q5_split.symbols[31], 18);

  // Q5_K: bit k of high-plane byte l belongs to symbol 32k + l; Q4_K nibbles run low then high.
  Bytes q5k(176, 0);
  q5k[16 + 3] = 0x04;       // symbol 64 + 3 gets its high bit
  q5k[48 + 32 + 3] = 0x50;  // k = 3: high nibble of the second run
  const GgmlQuantSplit q5k_split = split_ggml_quant_blocks(q5k, "Q5_K");
  EXPECT_EQ(q5k_split.symbols[64 + 3], 16);
  EXPECT_EQ(q5k_split.symbols[96 + 3], 5);
  Bytes q4k(144, 0);
  // Q4_K has no high-bit plane, so its nibbles start right after the 16 auxiliary bytes. Byte 1 of
  // the second 32-byte run serves symbols 65 and 97: the low nibble 0xA goes to the first and the
  // high nibble 0x9 to the second.
  q4k[16 + 32 + 1] = 0x9A;
  const GgmlQuantSplit q4k_split = split_ggml_quant_blocks(q4k, "Q4_K");
  EXPECT_EQ(q4k_split.symbols[64 + 1], 0xA);
  EXPECT_EQ(q4k_split.symbols[96 + 1], 0x9);

  // Q6_K keeps its last 18 bytes as the auxiliary stream; two high bits per weight.
  Bytes q6k = random_bytes(210, 1);
  const GgmlQuantSplit q6_split = split_ggml_quant_blocks(q6k, "Q6_K");
  EXPECT_EQ(q6_split.auxiliary, Bytes(q6k.begin() + 192, q6k.end()));
  EXPECT_EQ(q6_split.symbols.size(), 256u);
  // Symbol 101 lies in the fourth group of 32. Its low four bits are the high nibble of byte 32 +
  // 5, and its top two are bits 6 and 7 of byte 128 + 5, because the two-bit parts of the first
  // 128 symbols share bytes 128 to 159.
  EXPECT_EQ(q6_split.symbols[32 * 3 + 5],
            ((q6k[32 + 5] >> 4) & 15) | (((q6k[128 + 5] >> 6) & 3) << 4));
}

TEST(GgmlQuantBlocks, RoundTripEveryType) {
  std::uint32_t seed = 20;
  for (const char* type : QUANT_TYPES) {
    const std::size_t block = ggml_quant_layout(type)->block_bytes;
    for (const std::size_t blocks : {1u, 3u, 40u}) {
      // The seed moves on before each draw, so the combinations of type and block count do not
      // share their input bytes.
      const Bytes raw = random_bytes(block * blocks, ++seed);
      const GgmlQuantSplit split = split_ggml_quant_blocks(raw, type);
      EXPECT_EQ(split.blocks, blocks);
      const int limit = 1 << split.bits;
      // Codes must fit the reported bit width, since the round trip alone would not notice a split
      // that left stray bits above it.
      for (const std::uint8_t s : split.symbols) ASSERT_LT(s, limit) << type;
      EXPECT_EQ(join_ggml_quant_blocks(split.symbols, split.auxiliary, blocks, type), raw) << type;
      // The join must not depend on the container that carries the codes, so the same values are
      // passed again as Symbols and must give the same bytes.
      const Symbols wide(split.symbols.begin(), split.symbols.end());
      EXPECT_EQ(join_ggml_quant_blocks(wide, split.auxiliary, blocks, type), raw) << type;
    }
  }
  // A Q5 symbol of 48 sets the weight's high bit and leaves its low part 0.
  Bytes symbols(32, 0);
  // 48 is 110000 in binary, beyond the 0 to 31 that a split yields. Shifted right by four it is 3,
  // yet the expected byte is 0x01: just one bit reaches the plane, and the neighbouring bit, which
  // belongs to symbol 1, stays clear.
  symbols[0] = 48;
  const Bytes block = join_ggml_quant_blocks(symbols, Bytes{0, 0}, 1, "Q5_0");
  EXPECT_EQ(block[2], 0x01);
  EXPECT_EQ(block[6], 0x00);
}

// A split reports bad input as invalid_argument, while a join, whose input is a stored stream,
// mostly uses FormatError. The same unsupported name Q4_0 therefore raises a different type on
// each side, with the same text. Empty input is refused by the split as incomplete, not taken as
// zero blocks.
TEST(GgmlQuantBlocks, RefusesWhatCannotBeBlocks) {
  const std::string incomplete = "GGML quant transform requires complete serialized blocks";
  EXPECT_THAT([] { split_ggml_quant_blocks({}, "Q8_0"); },
              ThrowsMessage<std::invalid_argument>(StrEq(incomplete)));
  EXPECT_THAT([] { split_ggml_quant_blocks(Bytes(23, 0), "Q5_0"); },
              ThrowsMessage<std::invalid_argument>(StrEq(incomplete)));
  EXPECT_THAT([] { split_ggml_quant_blocks(Bytes(18, 0), "Q4_0"); },
              ThrowsMessage<std::invalid_argument>(StrEq("unsupported GGML quant layout: Q4_0")));
  EXPECT_THAT([] { join_ggml_quant_blocks(Bytes(32, 0), Bytes(2, 0), 1, "Q4_0"); },
              ThrowsMessage<FormatError>(StrEq("unsupported GGML quant layout: Q4_0")));

  struct Case {
    const char* type;
    std::size_t symbols, auxiliary;
    std::uint64_t blocks;
    const char* message;  // null: a plain argument error
  };
  // A symbol count that does not divide by the block count is a plain argument error, as with 65
  // over 2. One that divides but gives the wrong number per block gets the type's own message: 66
  // over 2 is 33 where Q8_0 needs 32. For the huge count, 2^63 blocks of 2 auxiliary bytes would
  // wrap to 0 in 64 bits, and the answer must still be the size error.
  for (const Case& c : {
           Case{"Q6_K", 512, 35, 2, "GGML quant auxiliary stream has the wrong size"},
           Case{"Q8_0", 64, 4, UINT64_MAX / 2 + 1,
                "GGML quant auxiliary stream has the wrong size"},
           Case{"Q8_0", 66, 4, 2, "GGML quant join produced the wrong block shape"},
           Case{"Q5_1", 62, 8, 2, "GGML Q5 symbol stream has the wrong size"},
           Case{"Q4_K", 510, 32, 2, "GGML Q4_K symbol stream has the wrong size"},
           Case{"Q5_K", 514, 32, 2, "GGML Q5_K symbol stream has the wrong size"},
           Case{"Q6_K", 254, 18, 1, "GGML Q6_K symbol stream has the wrong size"},
           Case{"Q8_0", 65, 4, 2, nullptr},
           Case{"Q4_K", 65, 32, 2, nullptr},
           Case{"Q8_0", 0, 0, 0, nullptr},
       }) {
    const Bytes symbols(c.symbols, 1);
    const Bytes auxiliary(c.auxiliary, 0);
    const auto join = [&] { join_ggml_quant_blocks(symbols, auxiliary, c.blocks, c.type); };
    if (c.message == nullptr) {
      EXPECT_THROW(join(), std::invalid_argument) << c.type << " " << c.symbols;
    } else if (std::string(c.message).find("shape") != std::string::npos) {
      // The word "shape" in the expected message is what selects IntegrityError here, so a new
      // case with that word in its message is held to this type and not to FormatError.
      EXPECT_THAT(join, ThrowsMessage<IntegrityError>(StrEq(c.message)));
    } else {
      EXPECT_THAT(join, ThrowsMessage<FormatError>(StrEq(c.message))) << c.type;
    }
  }
}

// Builds one block of 32 codes, all 5 except the given pairs of index and value. The filler 5 is
// neither 127 nor 129, so just the listed entries can act as anchors. Values above 127 stand for
// negatives: 129 is -127 and 128 is -128.
Bytes q8_row(std::initializer_list<std::pair<int, int>> set) {
  Bytes row(32, 5);
  for (const auto& [index, value] : set)
    row[static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(value);
  return row;
}

// An anchor is the first code in a block that is +127 or -127, stored as a position and a sign,
// with sign 1 for the negative. In the first block 129 at index 3 wins over 127 at index 9. In the
// second, 128 at index 0 is -128 and is passed over, leaving index 31.
TEST(QuantAnchors, Q8TakesTheFirstSignedMaximum) {
  Bytes symbols = q8_row({{3, 129}, {9, 127}});
  const Bytes second = q8_row({{0, 128}, {31, 127}});
  symbols.insert(symbols.end(), second.begin(), second.end());
  const Q8Anchors split = split_q8_anchors(symbols, 2);
  EXPECT_THAT(split.positions, ElementsAre(3, 31));
  EXPECT_THAT(split.signs, ElementsAre(1, 0));
  ASSERT_EQ(split.residual.size(), 62u);
  // Taking out index 3 shifts later codes down by one, so index 9 is now at 8. Each block leaves
  // 31 codes, which puts the first code of the second block, the 128, at residual index 31.
  EXPECT_EQ(split.residual[8], 127);  // the +127 at index 9 stays
  EXPECT_EQ(split.residual[31], 128);
  EXPECT_EQ(join_q8_anchors(split.positions, split.signs, split.residual, 2), symbols);

  EXPECT_THAT(
      [] {
        split_q8_anchors(q8_row({{4, 128}}), 1);
      },
      ThrowsMessage<std::invalid_argument>(
          StrEq("Q8_0 anchor transform requires a signed 127 in every block")));
  EXPECT_THROW(split_q8_anchors(Bytes(33, 127), 1), std::invalid_argument);

  const std::string malformed = "Q8_0 anchor streams have malformed dimensions";
  const Bytes residual(31, 0);
  // One defect per row: a sign other than 0 or 1, a position past 31, a residual of 30 instead of
  // 31, a missing position, and a second sign for a single block.
  for (const auto& [positions, signs, rest] :
       {std::tuple{Bytes{0}, Bytes{2}, residual}, std::tuple{Bytes{32}, Bytes{0}, residual},
        std::tuple{Bytes{0}, Bytes{0}, Bytes(30, 0)}, std::tuple{Bytes{}, Bytes{0}, residual},
        std::tuple{Bytes{0}, Bytes{0, 0}, residual}}) {
    EXPECT_THAT([&] { join_q8_anchors(positions, signs, rest, 1); },
                ThrowsMessage<FormatError>(StrEq(malformed)));
  }
  // A block count this large overflows 64 bits once multiplied by the 31 residual codes per block.
  // It has to end in the same dimension error.
  EXPECT_THAT([&] { join_q8_anchors(Bytes{0}, Bytes{0}, residual, UINT64_MAX); },
              ThrowsMessage<FormatError>(StrEq(malformed)));
  // Zero blocks are valid for the anchor transforms, in contrast to the block join, which refuses
  // them.
  const Q8Anchors none = split_q8_anchors(Bytes{}, 0);
  EXPECT_TRUE(none.positions.empty() && none.residual.empty());
  EXPECT_TRUE(join_q8_anchors(Bytes{}, Bytes{}, Bytes{}, 0).empty());
}

// What a join gave: its bytes, or the kind and message of what it threw.
std::string join_outcome(const std::function<Bytes()>& join) {
  try {
    const Bytes out = join();
    return std::string(out.begin(), out.end());
  } catch (const FormatError& e) {
    return std::string("FormatError ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument ") + e.what();
  }
}

// The one-pass Q8_0 anchor and block join against the two joins it stands for.
TEST(QuantAnchors, Q8BlocksInOnePassMatchTheTwoJoins) {
  Bytes symbols = random_bytes(32 * 40, 5);
  // Plants an anchor in each block, since the split throws without one. Stepping by 7 modulo 32
  // visits all 32 indexes within the first 32 blocks, and the sign alternates: block 1 gets 0x81
  // at index 7. A random byte may still supply an earlier anchor, which the split then takes.
  for (std::size_t k = 0; k < 40; ++k) symbols[32 * k + (k * 7) % 32] = k % 2 ? 0x81 : 0x7f;
  const Q8Anchors split = split_q8_anchors(symbols, 40);
  const Bytes scales = random_bytes(2 * 40, 6);
  Bytes far = split.positions;
  // 32 is the first position outside a block, and 2 below is the first sign outside the permitted
  // 0 and 1.
  far[3] = 32;
  Bytes two = split.signs;
  two[5] = 2;
  const Bytes short_scales(scales.begin(), scales.end() - 1);
  const Bytes short_rest(split.residual.begin(), split.residual.end() - 1);
  struct Case {
    // The cases hold pointers to streams they share, so those streams must outlive the vector.
    const char* name;
    const Bytes* positions;
    const Bytes* signs;
    const Bytes* residual;
    const Bytes* scales;
    std::uint64_t blocks;
  };
  const Bytes none;
  // With two defects the order of checks matters: the separate joins reject the position before
  // they look at the scales, and the one-pass join must report the same error. With no blocks the
  // anchor join succeeds but the block join refuses, so the one-pass join has to refuse too.
  const std::vector<Case> cases = {
      {"sound", &split.positions, &split.signs, &split.residual, &scales, 40},
      {"position beyond the block", &far, &split.signs, &split.residual, &scales, 40},
      {"sign beyond one", &split.positions, &two, &split.residual, &scales, 40},
      {"residual short", &split.positions, &split.signs, &short_rest, &scales, 40},
      {"scales short", &split.positions, &split.signs, &split.residual, &short_scales, 40},
      {"position and scales both wrong", &far, &split.signs, &split.residual, &short_scales, 40},
      {"no blocks", &none, &none, &none, &none, 0},
  };
  for (const Case& c : cases) {
    const std::string fused = join_outcome([&] {
      return join_q8_anchor_blocks(*c.positions, *c.signs, *c.residual, *c.scales, c.blocks);
    });
    const std::string steps = join_outcome([&] {
      return join_ggml_quant_blocks(join_q8_anchors(*c.positions, *c.signs, *c.residual, c.blocks),
                                    *c.scales, c.blocks, "Q8_0");
    });
    EXPECT_EQ(fused, steps) << c.name;
  }
  // The loop would also pass if both routes were wrong in the same way, so the result is compared
  // once more with a join of the original symbols.
  EXPECT_EQ(join_q8_anchor_blocks(split.positions, split.signs, split.residual, scales, 40),
            join_ggml_quant_blocks(symbols, scales, 40, "Q8_0"));
}

// The one-pass Q5 and K-group anchor and block joins against the two joins they stand for, on
// sound streams and on each way a stored stream can be wrong.
TEST(QuantAnchors, Q5AndKGroupBlocksInOnePassMatchTheTwoJoins) {
  std::mt19937 random(9);
  for (const std::string dtype : {"Q5_0", "Q5_1", "Q4_K", "Q5_K"}) {
    const bool k_group = dtype == "Q4_K" || dtype == "Q5_K";
    const std::uint64_t blocks = k_group ? 5 : 40;
    const std::size_t codes = k_group ? 256 : 32;
    const unsigned limit = dtype == "Q4_K" ? 16 : 32;
    Bytes symbols(blocks * codes);
    for (auto& v : symbols) v = static_cast<std::uint8_t>(random() % limit);
    // A row is a whole Q5 block or one of the eight groups in a K block. The two planted indexes
    // differ by 5 modulo 32, so neither overwrites the other.
    for (std::size_t row = 0; row < symbols.size() / 32; ++row) {
      symbols[32 * row + row % 32] = 0;  // every Q5 block needs its 0 and, in Q5_1, its 31
      // The largest code (31, or 15 in Q4_K): an anchor record holds no code above its width.
      symbols[32 * row + (row + 5) % 32] = static_cast<std::uint8_t>(limit - 1);
    }
    const AnchorSplit split = k_group ? split_k_group_anchors(symbols, blocks, dtype)
                                      : split_q5_anchors(symbols, blocks, dtype);
    const Bytes scales = random_bytes(blocks * ggml_quant_layout(dtype)->auxiliary_width, 10);
    Bytes far = split.positions;
    // 33 and not 32, because the K-group streams use 32 to mark an absent anchor. 33 is out of
    // range for both families.
    far[3] = 33;
    Bytes same = split.positions;
    // With two anchors per row, entries 2 and 3 are the pair of row 1 and now collide. With one
    // anchor they belong to rows 2 and 3, where equal positions are legal.
    same[3] = same[2];
    const Bytes short_scales(scales.begin(), scales.end() - 1);
    const Bytes short_rest(split.residual.begin(), split.residual.end() - 1);
    const Bytes none;
    struct Case {
      const char* name;
      const Bytes* positions;
      const Bytes* residual;
      const Bytes* scales;
      std::uint64_t blocks;
      std::string dtype;
    };
    // The case with one block too many leaves each stream too short for the count. Q6_K has a
    // block layout but no anchor form in either family, so that case must fail in the anchor step.
    const std::vector<Case> cases = {
        {"sound", &split.positions, &split.residual, &scales, blocks, dtype},
        {"position beyond the block", &far, &split.residual, &scales, blocks, dtype},
        {"two positions equal", &same, &split.residual, &scales, blocks, dtype},
        {"residual short", &split.positions, &short_rest, &scales, blocks, dtype},
        {"scales short", &split.positions, &split.residual, &short_scales, blocks, dtype},
        {"position and scales both wrong", &far, &split.residual, &short_scales, blocks, dtype},
        {"positions of other blocks", &split.positions, &split.residual, &scales, blocks + 1,
         dtype},
        {"another dtype", &split.positions, &split.residual, &scales, blocks, "Q6_K"},
        {"no blocks", &none, &none, &none, 0, dtype},
    };
    for (const Case& c : cases) {
      const std::string fused = join_outcome([&] {
        return k_group
                   ? join_k_group_anchor_blocks(*c.positions, *c.residual, *c.scales, c.blocks,
                                                c.dtype)
                   : join_q5_anchor_blocks(*c.positions, *c.residual, *c.scales, c.blocks, c.dtype);
      });
      const std::string steps = join_outcome([&] {
        const Bytes joined =
            k_group ? join_k_group_anchors(*c.positions, *c.residual, c.blocks, c.dtype)
                    : join_q5_anchors(*c.positions, *c.residual, c.blocks, c.dtype);
        return join_ggml_quant_blocks(joined, *c.scales, c.blocks, c.dtype);
      });
      EXPECT_EQ(fused, steps) << dtype << ": " << c.name;
      // Equal positions of different blocks are sound; of one block (two anchors) they are not.
      const bool sound = c.name == std::string("sound") ||
                         (c.name == std::string("two positions equal") && split.anchors == 1);
      // Looks for the prefix that join_outcome puts before an error. Testing the one-pass result
      // is enough, as the line above has already compared it with the two-step one. This check
      // catches both routes wrongly accepting or refusing together.
      const bool failed =
          fused.rfind("FormatError ", 0) == 0 || fused.rfind("invalid_argument ", 0) == 0;
      EXPECT_EQ(failed, !sound) << dtype << ": " << c.name;
    }
    const Bytes fused =
        k_group ? join_k_group_anchor_blocks(split.positions, split.residual, scales, blocks, dtype)
                : join_q5_anchor_blocks(split.positions, split.residual, scales, blocks, dtype);
    EXPECT_EQ(fused, join_ggml_quant_blocks(symbols, scales, blocks, dtype)) << dtype;
  }
}

// Q5_1 stores two positions per block, the zero first and the 31 second, whichever comes first in
// the block. The second block has 31 at 5 and zero at 6, so it yields 6, 5. Its later duplicates
// at 7 and 20 stay in the residual, which holds 2 * (32 - 2) = 60 codes.
TEST(QuantAnchors, Q5TakesTheFirstZeroAndThirtyOne) {
  Bytes q51(32, 7);
  q51[0] = 0;
  q51[31] = 31;
  Bytes more(32, 9);
  more[5] = 31;
  more[6] = 0;
  more[7] = 0;
  more[20] = 31;
  q51.insert(q51.end(), more.begin(), more.end());
  const AnchorSplit split = split_q5_anchors(q51, 2, "Q5_1");
  EXPECT_EQ(split.anchors, 2);
  EXPECT_THAT(split.positions, ElementsAre(0, 31, 6, 5));
  ASSERT_EQ(split.residual.size(), 60u);
  EXPECT_EQ(Bytes(split.residual.begin(), split.residual.begin() + 30), Bytes(30, 7));
  EXPECT_EQ(join_q5_anchors(split.positions, split.residual, 2, "Q5_1"), q51);

  // Q5_0 anchors on the zero alone, so both 31s of the same block remain in its residual.
  const AnchorSplit q50 = split_q5_anchors(more, 1, "Q5_0");
  EXPECT_EQ(q50.anchors, 1);
  EXPECT_THAT(q50.positions, ElementsAre(6));
  EXPECT_EQ(join_q5_anchors(q50.positions, q50.residual, 1, "Q5_0"), more);
  // The anchor count follows from the dtype, so it is reported even when there are no blocks.
  EXPECT_EQ(split_q5_anchors(Bytes{}, 0, "Q5_1").anchors, 2);

  const Bytes no_zero(32, 31);
  const Bytes no_top(32, 0);
  EXPECT_THAT([&] { split_q5_anchors(no_zero, 1, "Q5_0"); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("Q5_0 anchor transform requires zero in every block")));
  EXPECT_THAT([&] { split_q5_anchors(no_zero, 1, "Q5_1"); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("Q5_1 anchor transform requires zero in every block")));
  EXPECT_THAT([&] { split_q5_anchors(no_top, 1, "Q5_1"); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("Q5_1 anchor transform requires 31 in every block")));
  // The dtype is judged after the search for zeros. The all-zero block gets as far as the
  // unsupported dtype message, while the block without a zero, just below, fails earlier with the
  // other text.
  EXPECT_THAT([&] { split_q5_anchors(no_top, 1, "Q8_0"); },
              ThrowsMessage<std::invalid_argument>(StrEq("unsupported Q5 anchor dtype: Q8_0")));
  EXPECT_THAT([&] { split_q5_anchors(no_zero, 1, "Q8_0"); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("Q8_0 anchor transform requires zero in every block")));

  const std::string malformed = "Q5 anchor streams have malformed dimensions";
  EXPECT_THAT(
      [] {
        join_q5_anchors(Bytes{3, 3}, Bytes(30, 0), 1, "Q5_1");
      },
      ThrowsMessage<FormatError>(StrEq(malformed)));
  EXPECT_THAT([] { join_q5_anchors(Bytes{32}, Bytes(31, 0), 1, "Q5_0"); },
              ThrowsMessage<FormatError>(StrEq(malformed)));
  EXPECT_THAT([] { join_q5_anchors(Bytes{1}, Bytes(30, 0), 1, "Q5_0"); },
              ThrowsMessage<FormatError>(StrEq(malformed)));
  EXPECT_THAT([] { join_q5_anchors(Bytes{}, Bytes{}, 0, "Q8_0"); },
              ThrowsMessage<FormatError>(StrEq(malformed)));
  // A single position cannot form the zero and 31 pair of Q5_1, and this is reported as
  // invalid_argument, not as the FormatError used for the other malformed streams.
  EXPECT_THROW(join_q5_anchors(Bytes{1}, Bytes(30, 0), 1, "Q5_1"), std::invalid_argument);
  EXPECT_TRUE(join_q5_anchors(Bytes{}, Bytes{}, 0, "Q5_0").empty());
}

TEST(QuantAnchors, KGroupsMarkAbsentAnchorsWith32) {
  // Q5_K block: group 0 with 31 at index 0 and no 0; group 1 with zeros at 4 and 7 and a 31 at 2.
  Bytes q5k(256, 9);
  q5k[0] = 31;
  q5k[32 + 4] = 0;
  q5k[32 + 7] = 0;
  q5k[32 + 2] = 31;
  // Unlike the Q5 blocks, a group may lack an anchor. Group 0 has no zero and yields 32, 0; group
  // 1 yields 4, 2, the first zero and the 31. Just the three anchors found leave the residual,
  // hence 256 - 3, so its length depends on the positions.
  const AnchorSplit split = split_k_group_anchors(q5k, 1, "Q5_K");
  EXPECT_EQ(split.anchors, 2);
  EXPECT_THAT(std::vector<int>(split.positions.begin(), split.positions.begin() + 4),
              ElementsAre(32, 0, 4, 2));
  EXPECT_EQ(split.residual.size(), 256u - 3u);
  EXPECT_EQ(join_k_group_anchors(split.positions, split.residual, 1, "Q5_K"), q5k);

  // Q4_K anchors on zero alone, one position per group, so the many 15s stay put. Index 40 is
  // group 1, offset 8.
  Bytes q4k(256, 15);
  q4k[40] = 0;
  const AnchorSplit q4 = split_k_group_anchors(q4k, 1, "Q4_K");
  EXPECT_THAT(q4.positions, ElementsAre(32, 8, 32, 32, 32, 32, 32, 32));
  EXPECT_EQ(q4.residual.size(), 255u);
  EXPECT_EQ(join_k_group_anchors(q4.positions, q4.residual, 1, "Q4_K"), q4k);

  std::mt19937 random(4);
  for (const char* type : {"Q4_K", "Q5_K"}) {
    Bytes symbols(256 * 5);
    const unsigned limit = std::string(type) == "Q4_K" ? 16 : 32;
    // No anchors are planted here, so groups with and without them can both occur in the round
    // trip.
    for (auto& s : symbols) s = static_cast<std::uint8_t>(random() % limit);
    const AnchorSplit s = split_k_group_anchors(symbols, 5, type);
    EXPECT_EQ(join_k_group_anchors(s.positions, s.residual, 5, type), symbols) << type;
  }

  EXPECT_THAT(
      [] { split_k_group_anchors(Bytes(256, 0), 1, "Q6_K"); },
      ThrowsMessage<std::invalid_argument>(StrEq("unsupported K-quant anchor dtype: Q6_K")));
  EXPECT_THROW(split_k_group_anchors(Bytes(255, 0), 1, "Q4_K"), std::invalid_argument);
  EXPECT_THAT([] { join_k_group_anchors(Bytes(8, 32), Bytes(256, 0), 1, "Q6_K"); },
              ThrowsMessage<FormatError>(StrEq("K-quant anchor stream uses an unsupported dtype")));
  EXPECT_THROW(join_k_group_anchors(Bytes(7, 32), Bytes(256, 0), 1, "Q4_K"), std::invalid_argument);
  Bytes over(8, 32);
  over[2] = 33;
  EXPECT_THAT([&] { join_k_group_anchors(over, Bytes(256, 0), 1, "Q4_K"); },
              ThrowsMessage<FormatError>(StrEq("K-quant anchor position exceeds its group")));
  Bytes same(16, 32);
  same[4] = 5;
  same[5] = 5;
  // The residual has 254 codes, the right length for two present anchors, so the equal positions
  // in group 2 are the one defect. The pair 32, 32 in the next check is equal too, but means that
  // both are absent and is accepted.
  EXPECT_THAT([&] { join_k_group_anchors(same, Bytes(254, 0), 1, "Q5_K"); },
              ThrowsMessage<FormatError>(StrEq("K-quant extrema occupy the same position")));
  EXPECT_EQ(join_k_group_anchors(Bytes(16, 32), Bytes(256, 3), 1, "Q5_K"), Bytes(256, 3));
  // These positions hold one present anchor, so the residual must have 255 codes. Both neighbours
  // of that length are tried.
  for (const std::size_t wrong : {254u, 256u}) {
    EXPECT_THAT([&] { join_k_group_anchors(q4.positions, Bytes(wrong, 0), 1, "Q4_K"); },
                ThrowsMessage<FormatError>(StrEq("K-quant anchor residual has the wrong size")));
  }
  const AnchorSplit none = split_k_group_anchors(Bytes{}, 0, "Q5_K");
  EXPECT_EQ(none.anchors, 2);
  EXPECT_TRUE(none.positions.empty() && none.residual.empty());
  EXPECT_TRUE(join_k_group_anchors(Bytes{}, Bytes{}, 0, "Q4_K").empty());
}

// Packs 8 six-bit scales and minima into the 12 bytes of a Q4_K/Q5_K block, after 4 base bytes.
Bytes k_scales(const std::array<int, 8>& s, const std::array<int, 8>& m) {
  Bytes row = {0xA1, 0xA2, 0xA3, 0xA4};
  row.resize(16);
  for (int j = 0; j < 4; ++j) {
    row[4 + j] = static_cast<std::uint8_t>(s[j] | ((s[j + 4] >> 4) << 6));
    row[8 + j] = static_cast<std::uint8_t>(m[j] | ((m[j + 4] >> 4) << 6));
    row[12 + j] = static_cast<std::uint8_t>((s[j + 4] & 15) | ((m[j + 4] & 15) << 4));
  }
  return row;
}

TEST(ScaleAnchors, KQuantScalesAndMinima) {
  const Bytes row = k_scales({63, 10, 63, 0, 5, 63, 1, 2}, {1, 2, 3, 4, 60, 63, 0, 63});
  EXPECT_EQ(row[4 + 9] >> 4, 15);  // m[5] = 63: high nibble of p[9] ...
  EXPECT_EQ(row[4 + 5] >> 6, 3);   // ... and bits 6-7 of p[5]
  const KScaleAnchors split = split_k_scale_anchors(row, 1, "Q4_K");
  EXPECT_THAT(split.base, ElementsAre(0xA1, 0xA2, 0xA3, 0xA4));
  // One position for the scales and one for the minima, each the first 63 in its set of eight. The
  // repeated 63s stay, so the residual is seven scales followed by seven minima.
  EXPECT_THAT(split.positions, ElementsAre(0, 5));
  EXPECT_THAT(split.residual, ElementsAre(10, 63, 0, 5, 63, 1, 2, 1, 2, 3, 4, 60, 0, 63));
  EXPECT_EQ(split.base_width, 4);
  EXPECT_EQ(split.position_alphabet, 8);
  EXPECT_EQ(split.residual_alphabet, 64);
  EXPECT_EQ(join_k_scale_anchors(split.base, split.positions, split.residual, 1, "Q4_K"), row);

  std::mt19937 random(8);
  for (int round = 0; round < 200; ++round) {
    Bytes block(16);
    for (auto& b : block) b = static_cast<std::uint8_t>(random());
    // OR with 63 fills the low six bits, which hold entry 0 to 3 whole, and leaves bits 6 and 7
    // random, as they belong to entry 4 to 7. The split needs a 63 in both sets or it throws.
    block[4 + random() % 4] |= 63;  // a 63 among s[0..3]
    block[8 + random() % 4] |= 63;  // and among m[0..3]
    const KScaleAnchors s = split_k_scale_anchors(block, 1, "Q5_K");
    ASSERT_EQ(join_k_scale_anchors(s.base, s.positions, s.residual, 1, "Q5_K"), block);
  }

  EXPECT_THAT(
      [] { split_k_scale_anchors(k_scales({}, {63}), 1, "Q5_K"); },
      ThrowsMessage<std::invalid_argument>(StrEq("Q5_K scale transform requires both 63 anchors")));
  EXPECT_THAT(
      [] { split_k_scale_anchors(k_scales({63}, {}), 1, "Q4_K"); },
      ThrowsMessage<std::invalid_argument>(StrEq("Q4_K scale transform requires both 63 anchors")));
  EXPECT_THROW(split_k_scale_anchors(Bytes(17, 63), 1, "Q4_K"), std::invalid_argument);
  EXPECT_THAT([] { split_k_scale_anchors(Bytes(18, 0), 1, "Q8_0"); },
              ThrowsMessage<std::invalid_argument>(StrEq("unsupported K-quant scale dtype: Q8_0")));

  const std::string malformed = "Q4/Q5_K scale anchor streams are malformed";
  const Bytes base(4, 0);
  const Bytes residual(14, 1);
  Bytes high_residual = residual;
  // 64 does not fit in six bits, and packing it would disturb the bits of another entry, so the
  // join has to refuse it.
  high_residual[3] = 64;
  EXPECT_THAT(
      [&] {
        join_k_scale_anchors(Bytes(6, 0), Bytes{0, 0}, residual, 1, "Q4_K");
      },
      ThrowsMessage<FormatError>(StrEq("Q4/Q5_K scale base has the wrong size")));
  EXPECT_THAT(
      [&] {
        join_k_scale_anchors(base, Bytes{8, 0}, residual, 1, "Q4_K");
      },
      ThrowsMessage<FormatError>(StrEq(malformed)));
  EXPECT_THAT(
      [&] {
        join_k_scale_anchors(base, Bytes{0, 0}, high_residual, 1, "Q4_K");
      },
      ThrowsMessage<FormatError>(StrEq(malformed)));
  EXPECT_THAT(
      [&] {
        join_k_scale_anchors(base, Bytes{0, 0}, Bytes(13, 1), 1, "Q4_K");
      },
      ThrowsMessage<FormatError>(StrEq(malformed)));
  EXPECT_THROW(join_k_scale_anchors(base, Bytes{0}, residual, 1, "Q4_K"), std::invalid_argument);
  EXPECT_THAT(
      [&] {
        join_k_scale_anchors(base, Bytes{0, 0}, residual, 1, "Q8_0");
      },
      ThrowsMessage<FormatError>(StrEq("K-quant scale stream uses an unsupported dtype")));
}

TEST(ScaleAnchors, Q6KAnchorsOnMinus128Only) {
  Bytes row = random_bytes(18, 3);
  // Removes any -128 from the 16 scale bytes so that the first split is certain to lack an anchor.
  // The last two bytes are the base and do not count.
  for (int j = 0; j < 16; ++j) {
    if (row[j] == 0x80) row[j] = 0x7F;
  }
  EXPECT_THAT([&] { split_k_scale_anchors(row, 1, "Q6_K"); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("Q6_K scale transform requires -128 in every block")));
  // Of two -128 bytes the first, at 3, becomes the anchor. The one at 9 stays in the residual and
  // moves to index 8. Here the base is the tail of the row, where the other K types keep theirs at
  // the front.
  row[3] = 0x80;
  row[9] = 0x80;
  const KScaleAnchors split = split_k_scale_anchors(row, 1, "Q6_K");
  EXPECT_THAT(split.positions, ElementsAre(3));
  EXPECT_EQ(split.residual[8], 0x80);
  EXPECT_EQ(split.base, Bytes(row.begin() + 16, row.end()));
  EXPECT_EQ(split.base_width, 2);
  EXPECT_EQ(split.position_alphabet, 16);
  EXPECT_EQ(split.residual_alphabet, 256);
  EXPECT_EQ(join_k_scale_anchors(split.base, split.positions, split.residual, 1, "Q6_K"), row);

  EXPECT_THAT([&] { join_k_scale_anchors(Bytes(3, 0), Bytes{0}, Bytes(15, 0), 1, "Q6_K"); },
              ThrowsMessage<FormatError>(StrEq("Q6_K scale base has the wrong size")));
  // One defect per row: two positions for one block, a position past 15, and a residual of 16
  // where one anchor leaves 15.
  for (const auto& [positions, residual] :
       {std::pair{Bytes{0, 0}, Bytes(15, 0)}, std::pair{Bytes{16}, Bytes(15, 0)},
        std::pair{Bytes{0}, Bytes(16, 0)}}) {
    EXPECT_THAT([&] { join_k_scale_anchors(Bytes(2, 0), positions, residual, 1, "Q6_K"); },
                ThrowsMessage<FormatError>(StrEq("Q6_K scale anchor streams are malformed")));
  }
}

}  // namespace
}  // namespace vellox::zediduradi_codec
