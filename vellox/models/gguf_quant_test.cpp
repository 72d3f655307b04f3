/*
 * Pins the Q8_0 to Q5_0/Q5_1 prediction to exact bytes, since stored archives depend on each of
 * them. Small builders make Q8_0 blocks from scale bits and quants. Hand-worked cases and seeded
 * random blocks then run through predict_q8_0 and the detail functions. Two routes are held
 * against each other: the one that searches the integer quants and the one that goes through
 * dequantized weights. Further tests cover sizes and error order, bit packing, binary16 conversion
 * in both directions, and the clamping of quant codes.
 */
#include "vellox/models/gguf_quant.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::gguf_quant {
namespace {

using errors::FormatError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Hexadecimal with spaces between bytes, as the expected blocks are written below.
base::Bytes hex(std::string text) {
  // The decoder gets bare digit pairs, so expected blocks can be spaced by byte and joined with
  // the unspaced output of zeros().
  std::erase(text, ' ');
  return base::hex_decode(text);
}

// One Q8_0 block: scale bits, then the 32 quants, unlisted ones zero.
base::Bytes q8_block(std::uint16_t d, const std::vector<std::pair<int, int>>& quants = {}) {
  base::Bytes block(Q8_0_TYPE_SIZE, 0);
  // The scale is stored low byte first: 0x3C00 becomes 00 3C.
  block[0] = static_cast<std::uint8_t>(d & 0xFF);
  block[1] = static_cast<std::uint8_t>(d >> 8);
  // Quants start after the two scale bytes. The cast keeps the two's complement byte, so -1 is
  // stored as FF and -128 as 80; if an index is listed twice, the later value wins.
  for (const auto& [index, value] : quants) block[2 + index] = static_cast<std::uint8_t>(value);
  return block;
}

base::Bytes ramp_block(std::uint16_t d) {  // quants -16 to 15 in order
  std::vector<std::pair<int, int>> quants;
  for (int j = 0; j < 32; ++j) quants.emplace_back(j, j - 16);
  return q8_block(d, quants);
}

// No quant is zero when the value is not, which matters for infinite scales: zero times infinity
// would put a NaN among the weights.
base::Bytes filled_block(std::uint16_t d, int value) {
  std::vector<std::pair<int, int>> quants;
  for (int j = 0; j < 32; ++j) quants.emplace_back(j, value);
  return q8_block(d, quants);
}

base::Bytes join(const std::vector<base::Bytes>& parts) {
  base::Bytes out;
  for (const base::Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string zeros(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "00";
  return out;
}

TEST(GgufQuantPredictor, RefusesUnsupportedTargetsBeforeLookingAtTheInput) {
  struct Case {
    std::size_t size;
    std::string target;
    std::string message;
  };
  // The 34-byte Q8_0 case has a valid length, so only the target can fail. The 33-byte q5_0 case
  // is wrong in both ways and shows that the target message wins, and that the name is
  // case-sensitive.
  for (const Case& c : std::vector<Case>{
           {0, "Q5_0", "Q8_0 predictor input is not block aligned"},
           {0, "Q5_1", "Q8_0 predictor input is not block aligned"},
           {33, "Q5_0", "Q8_0 predictor input is not block aligned"},
           {35, "Q5_1", "Q8_0 predictor input is not block aligned"},
           {0, "Q4_0", "unsupported Q8_0 predictor target: Q4_0"},
           {34, "Q8_0", "unsupported Q8_0 predictor target: Q8_0"},
           {33, "q5_0", "unsupported Q8_0 predictor target: q5_0"},
       }) {
    SCOPED_TRACE(c.target + " with " + std::to_string(c.size) + " bytes");
    const base::Bytes raw(c.size, 0);
    // The matcher checks the exception type and the whole message, so a reworded message fails
    // here.
    EXPECT_THAT([&] { predict_q8_0(raw, c.target); }, ThrowsMessage<FormatError>(StrEq(c.message)));
  }
}

TEST(GgufQuantPredictor, PredictedSizeCountsWholeBlocksOnly) {
  // Zero bytes are a valid count here, although predict_q8_0 refuses empty input.
  EXPECT_EQ(predicted_size(0, "Q5_0"), 0);
  EXPECT_EQ(predicted_size(0, "Q5_1"), 0);
  // 68 bytes are 2 blocks of 34, giving 2 * 24 = 48; 340 bytes are 10 blocks, giving 10 * 22 =
  // 220.
  EXPECT_EQ(predicted_size(68, "Q5_1"), 48);
  EXPECT_EQ(predicted_size(340, "Q5_0"), 220);
  // -34 is a multiple of 34, so only the sign check can refuse it.
  for (const std::int64_t bad : {std::int64_t{-34}, std::int64_t{35}, std::int64_t{1}}) {
    EXPECT_THAT([&] { predicted_size(bad, "Q5_0"); },
                ThrowsMessage<FormatError>(StrEq("Q8_0 byte length is not block aligned")));
  }
  // 35 is misaligned as well, so this also fixes the order of the two checks.
  EXPECT_THAT([] { predicted_size(35, "Q6_K"); },
              ThrowsMessage<FormatError>(StrEq("unsupported Q8_0 predictor target: Q6_K")));

  // The seed is fixed and the standard defines this generator's sequence, so every run sees the
  // same bytes. Any bytes will do, since the size does not depend on the scales.
  std::mt19937 random(7);
  base::Bytes raw(5 * Q8_0_TYPE_SIZE);
  for (auto& byte : raw) byte = static_cast<std::uint8_t>(random());
  for (const char* target : {"Q5_0", "Q5_1"}) {
    EXPECT_EQ(static_cast<std::int64_t>(predict_q8_0(raw, target).size()),
              predicted_size(static_cast<std::int64_t>(raw.size()), target));
  }
}

// Expected blocks worked out by hand from the binary32 steps; the comments give the reasoning.
TEST(GgufQuantPredictor, PredictsExactBytes) {
  // The expected strings follow the block layouts. Q5_0 is 2 bytes of scale, 4 of high bits and 16
  // of low nibbles; Q5_1 has 2 bytes of minimum after the scale.
  struct Case {
    std::string name;
    base::Bytes block;
    std::string q5_0;
    std::string q5_1;
  };
  // To read a Q5_0 string, take the case with 62, 5 and 3 at scale 1. The maximum 62 over -16
  // gives d = -3.875, which is 0xC3C0 and stored as C0 C3. The weight 5 becomes 5 / -3.875 + 16.5
  // = 15.2, truncated to 15, so its bit 4 is clear and its nibble is F. Untouched zeros become 16,
  // with bit 4 set and nibble 0.
  for (const Case& c : std::vector<Case>{
           {"ramp, scale 1: minimum -16, every quant its own index", ramp_block(0x3C00),
            "00 3C 00 00 FF FF 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",
            "00 3C 00 CC 00 00 FF FF 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
           {"all zero: scale -0, every Q5_0 quant 16", base::Bytes(34, 0),
            "00 80 FF FF FF FF" + zeros(16), zeros(24)},
           {"tie on the magnitude: the first index is the maximum, -s reaches 32 and is held at 31",
            q8_block(0x3800, {{3, 5}, {7, -5}}),
            "00 B1 F7 FF FF FF 00 00 00 00 00 00 00 0F" + zeros(8),
            // scale 5/31 (d 0x3129), minimum -2.5: q[7] 0, q[3] 31, 2.5 * inverse + 0.5 is 16
            "29 31 00 C1 7F FF FF FF 00 00 00 0F" + zeros(12)},
           {"-128 outweighs 127", q8_block(0x3C00, {{0, 127}, {1, -128}}),
            "00 48 FD FF FF FF 0F" + zeros(15),
            // scale 255/31 (d 0x481D), minimum -128: q[0] 31, q[1] 0, zeros 128*31/255 + 0.5 -> 16
            "1D 48 00 D8 FD FF FF FF 0F" + zeros(15)},
           {"subnormal scale 2^-24: same quants as the ramp", ramp_block(0x0001),
            "01 00 00 00 FF FF 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",
            // minimum -2^-20 is the binary16 subnormal 16 units
            "01 00 10 80 00 00 FF FF 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
           {"subnormal scale whose binary16 d rounds to -0; quants use the binary32 scale",
            q8_block(0x0003, {{0, 1}}), "00 80 FE FF FF FF" + zeros(16),
            // range 3 * 2^-24 over 31 is 0.097 units of 2^-24: d rounds to +0; q[0] 31
            "00 00 00 00 01 00 00 00 0F" + zeros(15)},
           {"d of the scale ties between two binary16 values and goes up to the even one",
            q8_block(0x3C01, {{0, 3}}), "02 B2 FE FF FF FF" + zeros(16),
            "33 2E 00 00 01 00 00 00 0F" + zeros(15)},
           {"d of the scale ties and goes down to the even one", q8_block(0x3C03, {{0, 3}}),
            "04 B2 FE FF FF FF" + zeros(16), "36 2E 00 00 01 00 00 00 0F" + zeros(15)},
           {"Q5_1 halves round up: 2.5 + 0.5 truncates to 3",
            q8_block(0x3C00, {{1, 62}, {2, 5}, {3, 3}}),
            "C0 C3 F1 FF FF FF 00 00 0F 0F" + zeros(12),
            "00 40 00 00 02 00 00 00 00 0F 03 02" + zeros(12)},
           {"scale -0: zeros of both signs; the Q5_1 minimum keeps the sign of the first",
            q8_block(0x8000, {{0, 1}, {1, -1}}), "00 00 FF FF FF FF" + zeros(16),
            "00 00 00 80" + zeros(20)},
           {"NaN scale: every quant 0 and d the one NaN pattern", filled_block(0x7E00, 3),
            "00 7E" + zeros(20), "00 7E 00 7E" + zeros(20)},
           {"negative NaN with a payload gives the same bytes", filled_block(0xFD55, 3),
            "00 7E" + zeros(20), "00 7E 00 7E" + zeros(20)},
           {"infinite scale without zero quants: the inverse is -0, the quants NaN",
            filled_block(0x7C00, 1), "00 FC" + zeros(20), "00 7E 00 7C" + zeros(20)},
           {"infinite scale and a zero quant: the first weight is NaN", q8_block(0x7C00, {{1, 1}}),
            "00 7E" + zeros(20), "00 7E 00 7E" + zeros(20)},
           {"negative infinite scale with both signs",
            [] {
              // Positive quants become minus infinity and -3 becomes plus infinity, with no zero
              // quant to make a NaN. Q5_0 takes the first infinity, -inf / -16 = +inf (7C00); Q5_1
              // has minimum -inf (FC00) and an infinite range.
              std::vector<std::pair<int, int>> quants = {{0, 2}, {1, -3}};
              for (int j = 2; j < 32; ++j) quants.emplace_back(j, 1);
              return q8_block(0xFC00, quants);
            }(),
            "00 7C" + zeros(20), "00 7C 00 FC" + zeros(20)},
       }) {
    SCOPED_TRACE(c.name);
    // Both sides are compared as hex so that a failure prints readable bytes.
    EXPECT_EQ(base::hex_encode(predict_q8_0(c.block, "Q5_0")), base::hex_encode(hex(c.q5_0)));
    EXPECT_EQ(base::hex_encode(predict_q8_0(c.block, "Q5_1")), base::hex_encode(hex(c.q5_1)));
    // The two Q5_0 routes must also agree on the NaN and infinity cases, which varied_blocks()
    // leaves out.
    EXPECT_EQ(detail::predict_q5_0_from_q8_0(c.block),
              detail::quantize_q5_0(detail::dequantize_q8_0(c.block)));
  }
}

// Blocks that reach every branch: zero and subnormal scales, -128, ties, random quants.
std::vector<base::Bytes> varied_blocks() {
  std::mt19937 random(20240611);
  std::vector<base::Bytes> blocks;
  // The list holds both zeros, the smallest and a negative subnormal, the smallest normal, and the
  // largest finite value with both signs.
  const std::vector<std::uint16_t> scales = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x3C00,
                                             0xBC00, 0x7BFF, 0xFBFF, 0x2E66, 0x1234, 0xA0B0};
  for (int i = 0; i < 600; ++i) {
    const std::uint16_t d =
        i < 24 ? scales[i % scales.size()] : static_cast<std::uint16_t>(random() & 0xFFFF);
    // Skipped rounds make the result shorter than 600 whenever a random scale is not finite, so
    // callers must use the vector's size.
    if (!std::isfinite(detail::half_to_float(d))) continue;
    base::Bytes block = q8_block(d);
    const int spread = 1 << (i % 8);
    for (int j = 0; j < 32; ++j) {
      // Quants lie in -spread to spread - 1. Spread 1 gives only -1 and 0, which makes many
      // magnitude ties, while 128 covers the whole signed byte. The inner cast comes before the
      // subtraction because the remainder is unsigned and would wrap.
      block[2 + j] = static_cast<std::uint8_t>(static_cast<int>(random() % (2 * spread)) - spread);
    }
    if (i % 5 == 0) block[2 + random() % 32] = 0x80;  // -128
    if (i % 7 == 0) block[2 + random() % 32] = 0x7F;
    blocks.push_back(block);
  }
  return blocks;
}

TEST(GgufQuantPredictor, IntegerMaximumAgreesWithTheWeights) {
  const base::Bytes raw = join(varied_blocks());
  // The routes can agree because all weights of a block are its quants times one scale, and that
  // product is exact: 11 significant bits times 8 fit into binary32's 24. Order and ties of
  // magnitude therefore carry over. With a zero scale all weights are zeros while the quants still
  // differ, so that case tests the integer route separately.
  EXPECT_EQ(detail::predict_q5_0_from_q8_0(raw),
            detail::quantize_q5_0(detail::dequantize_q8_0(raw)));
}

TEST(GgufQuantPredictor, BlocksArePredictedIndependently) {
  const std::vector<base::Bytes> blocks = varied_blocks();
  const base::Bytes whole = join(blocks);
  for (const char* target : {"Q5_0", "Q5_1"}) {
    SCOPED_TRACE(target);
    const base::Bytes expected = predict_q8_0(whole, target);
    // Pieces of whole blocks joined give the same bytes.
    base::Bytes pieces;
    for (std::size_t at = 0; at < blocks.size();) {
      // Pieces grow and shrink: 1 block at 0, 2 at 1, 4 at 3, 8 at 7, then 7 at 15. The minimum
      // trims the last piece; the count is at least 1, so no empty input is passed and the loop
      // advances.
      const std::size_t count = std::min<std::size_t>(1 + at % 9, blocks.size() - at);
      const base::ByteView piece(whole.data() + at * Q8_0_TYPE_SIZE, count * Q8_0_TYPE_SIZE);
      const base::Bytes part = predict_q8_0(piece, target);
      pieces.insert(pieces.end(), part.begin(), part.end());
      at += count;
    }
    EXPECT_EQ(pieces, expected);

    // A block with a non-finite scale sends the whole Q5_0 input down the two-stage route; the
    // other blocks still come out exactly as without it.
    for (const std::uint16_t bad : {std::uint16_t{0x7C00}, std::uint16_t{0xFE01}}) {
      std::vector<base::Bytes> with_bad = blocks;
      // The bad block becomes block 3, with ordinary blocks on both sides of it.
      with_bad.insert(with_bad.begin() + 3, filled_block(bad, -2));
      const base::Bytes predicted = predict_q8_0(join(with_bad), target);
      const std::size_t out_size = predicted.size() / with_bad.size();
      // Output block 3 is cut out again, which works because each input block gives one output
      // block of equal size.
      base::Bytes without(predicted.begin(), predicted.begin() + 3 * out_size);
      without.insert(without.end(), predicted.begin() + 4 * out_size, predicted.end());
      EXPECT_EQ(without, expected);
    }
  }
}

TEST(GgufQuantPredictor, PackingPlacesBitsAndNibbles) {
  std::vector<std::uint8_t> quants(64);
  // The falling row puts 31 to 16 first, so bits 0 to 15 are set. Output byte j holds quant j in
  // its low nibble and quant j + 16 in its high one: 31 and 15 give ff, 30 and 14 give ee.
  for (std::size_t j = 0; j < 32; ++j) quants[j] = static_cast<std::uint8_t>(31 - j);
  // Bit 9 of the row is bit 1 of its second byte, hence 00 02.
  quants[32 + 9] = 16;     // second row: one quant with only bit 4
  quants[32 + 16] = 0x0A;  // high nibble of the row's first byte
  EXPECT_EQ(base::hex_encode(detail::pack_high_bits(quants)),
            "ffff0000"
            "00020000");
  EXPECT_EQ(base::hex_encode(detail::pack_low_nibbles(quants)),
            "ffeeddccbbaa99887766554433221100"
            "a0000000000000000000000000000000");
}

TEST(HalfPrecision, WideningIsExactAndRoundTrips) {
  EXPECT_EQ(detail::half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(detail::half_to_float(0xC000), -2.0f);
  EXPECT_EQ(detail::half_to_float(0x7BFF), 65504.0f);
  EXPECT_EQ(detail::half_to_float(0x0001), std::ldexp(1.0f, -24));
  // This pair sits on both sides of the step from the largest subnormal to the smallest normal
  // value.
  EXPECT_EQ(detail::half_to_float(0x03FF), std::ldexp(1023.0f, -24));
  EXPECT_EQ(detail::half_to_float(0x0400), std::ldexp(1.0f, -14));
  // The bits are compared because -0 equals 0 as a float, so a lost sign would pass an ordinary
  // comparison.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(detail::half_to_float(0x8000)), 0x80000000u);
  EXPECT_EQ(detail::half_to_float(0xFC00), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(detail::half_to_float(0x7E00)));
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto half = static_cast<std::uint16_t>(h);
    const float value = detail::half_to_float(half);
    if (std::isnan(value)) {
      // NaNs are the one group that does not round-trip: every pattern narrows to 0x7E00.
      EXPECT_EQ(detail::float_to_half(value), 0x7E00) << h;
    } else {
      ASSERT_EQ(detail::float_to_half(value), half) << h;
    }
  }
}

TEST(HalfPrecision, NarrowingRoundsToNearestEven) {
  // Between every pair of neighbouring finite halves: the midpoint goes to the even one, a value
  // just off the midpoint to the nearer one. Midpoints need 12 significant bits, so they are exact.
  for (std::uint32_t h = 0; h < 0x7BFF; ++h) {
    for (const std::uint32_t sign : {0u, 0x8000u}) {
      const auto low = static_cast<std::uint16_t>(h | sign);
      const auto high = static_cast<std::uint16_t>((h + 1) | sign);
      const double a = detail::half_to_float(low);
      const double b = detail::half_to_float(high);
      const auto middle = static_cast<float>((a + b) / 2);
      ASSERT_EQ(static_cast<double>(middle), (a + b) / 2);
      // Neighbouring patterns differ in their lowest bit, so exactly one of them is even. This
      // also holds where the exponent changes, as from 0x03FF to 0x0400.
      const std::uint16_t even = (h & 1) == 0 ? low : high;
      ASSERT_EQ(detail::float_to_half(middle), even) << h;
      const float toward_low = std::nextafter(middle, static_cast<float>(a));
      const float toward_high = std::nextafter(middle, static_cast<float>(b));
      ASSERT_EQ(detail::float_to_half(toward_low), low) << h;
      ASSERT_EQ(detail::float_to_half(toward_high), high) << h;
    }
  }
  const float inf = std::numeric_limits<float>::infinity();
  // 65520 is halfway between 65504 and 65536, the next step if the exponent went on. The float
  // just below it still rounds down to 65504.
  EXPECT_EQ(detail::float_to_half(65519.996f), 0x7BFF);
  EXPECT_EQ(detail::float_to_half(65520.0f), 0x7C00);
  EXPECT_EQ(detail::float_to_half(-1e9f), 0xFC00);
  EXPECT_EQ(detail::float_to_half(inf), 0x7C00);
  EXPECT_EQ(detail::float_to_half(-inf), 0xFC00);
  EXPECT_EQ(detail::float_to_half(std::ldexp(1.0f, -25)), 0x0000);  // tie to the even zero
  EXPECT_EQ(detail::float_to_half(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), 0x0001);
  // A result too small for binary16 keeps its sign and becomes -0.
  EXPECT_EQ(detail::float_to_half(-std::ldexp(1.0f, -30)), 0x8000);
  EXPECT_EQ(detail::float_to_half(std::numeric_limits<float>::denorm_min()), 0x0000);
  EXPECT_EQ(detail::float_to_half(-std::numeric_limits<float>::quiet_NaN()), 0x7E00);
  // Only the lowest payload bit is set, so narrowing that just dropped low bits would turn this
  // NaN into infinity.
  EXPECT_EQ(detail::float_to_half(std::bit_cast<float>(0x7F800001u)), 0x7E00);
}

TEST(GgufQuantPredictor, QuantCodeNeverLeavesTheFiveBitRange) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Converting NaN, infinities or values such as 1e30 to an integer type is undefined in C++, so
  // these inputs need handling before the conversion.
  const std::vector<std::pair<float, int>> cases = {
      {0.0f, 0},   {-0.0f, 0}, {1.0f, 1},  {16.0f, 16}, {31.0f, 31}, {32.0f, 31}, {255.0f, 31},
      {1e30f, 31}, {inf, 31},  {-1.0f, 0}, {-1e30f, 0}, {-inf, 0},   {nan, 0},    {-nan, 0}};
  for (const auto& [value, code] : cases) {
    EXPECT_EQ(detail::quant_code(value), code) << value;
  }
}

}  // namespace
}  // namespace vellox::gguf_quant
