/*
 * Pins the predictor to exact bytes, using groups worked out by hand, degenerate groups, and the
 * rounding and packing helpers on their own. Further tests compare chunked with whole prediction
 * and check the order in which bad geometry and bad chunks are refused. Inputs are built as
 * float32 and cut to BF16 words, and outputs are compared as little-endian bytes, so a change in
 * rounding, operand order or layout shows up as a difference.
 */
#include "vellox/models/private_mlx_source/predictor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vellox/archive/errors.hpp"

namespace vellox::private_mlx_source_reader {
namespace {

using errors::FormatError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Drops the lower 16 bits without rounding. That is exact for values such as 0.25 or -8, whose
// lower half is zero, and it keeps the inputs independent of float32_to_bf16_bytes, which is
// itself under test.
std::uint16_t word_of(float value) {
  return static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(value) >> 16);
}

std::vector<std::uint16_t> words_of(const std::vector<float>& values) {
  std::vector<std::uint16_t> out;
  for (const float v : values) out.push_back(word_of(v));
  return out;
}

// Low byte first, the order in which the predictor writes scales and biases.
base::Bytes bf16_bytes(std::uint16_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)};
}

TEST(PortablePredictor, TheWorkedFourBitGroupGivesItsBytes) {
  // One group of -8 followed by 0, 0.25 and so on up to 7.5. The minimum dominates, so the bias is
  // -8 (0xC100) and the scale settles at 1 (0x3F80).
  std::vector<float> values = {-8.0f};
  for (int i = 0; i < 31; ++i) values.push_back(0.25f * static_cast<float>(i));
  const AffinePrediction p = predict_affine_portable(words_of(values), 32, 4);
  // The codes are value + 8, rounded: 0, 8, 8, 9 and so on, with the earlier code in the low half
  // of each byte, which gives 0x80 and then 0x98. The final 7.5 would round to 16 and is clipped
  // to 15.
  EXPECT_EQ(p.codes, (base::Bytes{0x80, 0x98, 0x99, 0xA9, 0xAA, 0xBA, 0xBB, 0xCB, 0xCC, 0xDC, 0xDD,
                                  0xED, 0xEE, 0xFE, 0xFF, 0xFF}));
  EXPECT_EQ(p.scales, bf16_bytes(0x3F80));
  EXPECT_EQ(p.biases, bf16_bytes(0xC100));
}

// Covers groups where the usual derivation breaks down: no spread, a spread too large for float32,
// and extremes of equal size.
TEST(PortablePredictor, DegenerateGroupsFollowTheFloorAndTheTieRule) {
  struct Case {
    const char* name;
    std::vector<float> group;
    int bits;
    std::uint16_t scale;
    std::uint16_t bias;
    bool all_codes_zero;
  };
  const float big = std::bit_cast<float>(std::uint32_t{0x7F7F0000});  // largest finite BF16
  // With no spread the scale is the floor of 1e-07, negative because the maximum side wins ties,
  // and narrows to 0xB3D7. Zeros of either sign give a bias of plain zero.
  std::vector<Case> cases = {
      {"equal values", std::vector<float>(32, 1.0f), 4, 0xB3D7, 0x3F80, true},
      {"positive zeros", std::vector<float>(32, 0.0f), 8, 0xB3D7, 0x0000, true},
      {"negative zeros", std::vector<float>(32, -0.0f), 2, 0xB3D7, 0x0000, true},
  };
  // The largest finite value minus its negative overflows to infinity, so the scale is infinite
  // too. The edge divided by it rounds to zero, which leaves the bias at 0 and sends every value
  // to code 0.
  std::vector<float> overflow(32, 0.0f);
  overflow[0] = -big;
  overflow[1] = big;
  cases.push_back({"range beyond float32, maximum side", overflow, 4, 0xFF80, 0x0000, true});
  // One and a half times the largest BF16 value is still beyond float32, so the range stays
  // infinite while the tie is gone.
  overflow[1] = big / 2;  // the minimum dominates: the scale stays positive
  cases.push_back({"range beyond float32, minimum side", overflow, 4, 0x7F80, 0x0000, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AffinePrediction p = predict_affine_portable(words_of(c.group), 32, c.bits);
    EXPECT_EQ(p.scales, bf16_bytes(c.scale));
    EXPECT_EQ(p.biases, bf16_bytes(c.bias));
    // 32 codes take 32 * bits / 8 bytes: 8, 16 or 32 for the 2, 4 and 8 bits used here.
    EXPECT_EQ(p.codes, base::Bytes(32 * c.bits / 8, 0));
  }

  // Extremes of equal magnitude take the maximum side: the scale is negative and the bias the
  // maximum. In float32, 4 / -(8 / 15) is -7.4999995, so q0 is -7 (not -8) and the scale -4/7:
  // -4 codes to 14, 4 to 0 and 0 to 7.
  std::vector<float> symmetric(32, 0.0f);
  symmetric[0] = -4.0f;
  symmetric[1] = 4.0f;
  const AffinePrediction p = predict_affine_portable(words_of(symmetric), 32, 4);
  EXPECT_EQ(p.biases, bf16_bytes(word_of(4.0f)));
  EXPECT_EQ(p.scales, float32_to_bf16_bytes(std::vector<float>{4.0f / -7.0f}));
  // The first byte holds code 14 for -4 in its low half and code 0 for 4 in its high half. The
  // next holds two zeros of the input, each coded 7.
  EXPECT_EQ(p.codes[0], 0x0E);
  EXPECT_EQ(p.codes[1], 0x77);
}

TEST(PortablePredictor, RoundingNarrowingAndPackingFollowTheFormat) {
  for (const auto& [in, out] : std::vector<std::pair<float, float>>{
           {2.5f, 3.0f},
           {-2.5f, -3.0f},
           {0.49999997f, 1.0f},
           {8388609.0f, 8388610.0f},
           {-0.3f, -0.0f},
           {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()}}) {
    // Compares bit patterns because -0.0f == 0.0f is true, and the sign of a zero result is part
    // of what is checked. 8388609 becomes 8388610 because adding 0.5 ties in float32 and goes to
    // the even neighbour.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(nearest_half_away(in)),
              std::bit_cast<std::uint32_t>(out))
        << in;
  }
  // Nearest BF16 with halfway values going to the even word.
  const std::vector<float> narrow = {std::bit_cast<float>(0x3F808000u),
                                     std::bit_cast<float>(0x3F818000u),
                                     std::bit_cast<float>(0x3F808001u), 1.0f};
  // The two exact halves go to 0x3F80 and 0x3F82, both even. One bit above half, 0x3F808001 rounds
  // up to 0x3F81.
  EXPECT_EQ(float32_to_bf16_bytes(narrow),
            (base::Bytes{0x80, 0x3F, 0x82, 0x3F, 0x81, 0x3F, 0x80, 0x3F}));
  EXPECT_EQ(bf16_to_float32(std::vector<std::uint16_t>{0x3F80, 0x8000, 0x0001}),
            (std::vector<float>{1.0f, -0.0f, std::bit_cast<float>(0x00010000u)}));

  // Codes run on across byte borders. At 3 bits, code 1 lands at bit 3 and code 2 at bit 6, giving
  // 0x08 + 0x80 = 0x88 for the first byte.
  EXPECT_EQ(pack_codes(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}, 3),
            (base::Bytes{0x88, 0xC6, 0xFA}));
  EXPECT_EQ(pack_codes(std::vector<std::uint32_t>{1, 2, 3, 4}, 6), (base::Bytes{0x81, 0x30, 0x10}));
  EXPECT_EQ(pack_codes(std::vector<std::uint32_t>{1, 2, 3, 0xAB}, 8), (base::Bytes{1, 2, 3, 0xAB}));
  EXPECT_EQ(
      pack_codes(std::vector<std::uint32_t>{3, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2),
      (base::Bytes{0x93, 0x00, 0x00, 0x40}));
}

// The values come from a fixed seed, but nothing depends on what they are, since the joined result
// is compared with the whole one.
TEST(PortablePredictor, ChunksCutBetweenGroupsGiveTheWholeTensorsPrediction) {
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> values(64 * 12);
  for (float& v : values) v = normal(random);
  const std::vector<std::uint16_t> words = words_of(values);
  for (const int bits : SUPPORTED_BITS) {
    const AffinePrediction whole = predict_affine_portable(words, 64, bits);
    EXPECT_EQ(whole.codes.size(), words.size() * bits / 8);
    // 768 words in groups of 64 make 12 groups, with two bytes of scale for each.
    EXPECT_EQ(whole.scales.size(), 24u);
    AffinePrediction joined;
    // The chunks cover words 0 to 64, 64 to 320 and 320 to 768, that is 1, 4 and 7 groups, so
    // unequal sizes are joined as well.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{64}, std::size_t{320}}) {
      const std::size_t end = cut == 320 ? words.size() : (cut == 0 ? 64 : 320);
      const AffinePrediction part =
          predict_affine_portable(std::span(words).subspan(cut, end - cut), 64, bits);
      joined.codes.insert(joined.codes.end(), part.codes.begin(), part.codes.end());
      joined.scales.insert(joined.scales.end(), part.scales.begin(), part.scales.end());
      joined.biases.insert(joined.biases.end(), part.biases.begin(), part.biases.end());
    }
    EXPECT_EQ(joined.codes, whole.codes) << bits;
    EXPECT_EQ(joined.scales, whole.scales) << bits;
    EXPECT_EQ(joined.biases, whole.biases) << bits;
  }
  // Zero words split no group and are accepted, giving three empty results.
  const AffinePrediction empty = predict_affine_portable({}, 32, 4);
  EXPECT_TRUE(empty.codes.empty() && empty.scales.empty() && empty.biases.empty());
}

TEST(PortablePredictor, GeometryAndChunksAreRefusedInTheirOrder) {
  // The first row breaks the shape, group size and bit width rules at once and must report the
  // shape. In the last row the sizes are supported, but 96 leaves a remainder of 32 when divided
  // by 64.
  for (const auto& [shape, group, bits, message] :
       std::vector<std::tuple<std::vector<std::uint64_t>, int, int, std::string>>{
           {{64}, 16, 5, "private portable MLX predictor requires a matrix"},
           {{4, 0, 64}, 64, 4, "private portable MLX predictor requires a matrix"},
           {{4, 96}, 16, 4, "private portable MLX quantization geometry is unsupported"},
           {{4, 96}, 32, 5, "private portable MLX quantization geometry is unsupported"},
           {{4, 96}, 64, 4, "private portable MLX matrix is not group aligned"}}) {
    EXPECT_THAT([&] { quantization_geometry(shape, group, bits); },
                ThrowsMessage<FormatError>(StrEq(message)));
  }
  const QuantizationGeometry three =
      quantization_geometry(std::vector<std::uint64_t>{2, 3, 128}, 128, 6);
  EXPECT_EQ(three.dimensions, (std::vector<std::uint64_t>{2, 3, 128}));
  EXPECT_EQ(three.elements, 768u);
  EXPECT_TRUE(three.fits);
  const QuantizationGeometry huge = quantization_geometry(
      std::vector<std::uint64_t>{std::uint64_t{1} << 40, std::uint64_t{1} << 40, 64}, 64, 4);
  // 2^40 x 2^40 is 2^80. The overflow is reported through `fits` and does not throw.
  EXPECT_FALSE(huge.fits);

  std::vector<std::uint16_t> words(64, word_of(1.0f));
  // 48 words are one and a half groups of 32.
  EXPECT_THAT([&] { predict_affine_portable(std::span(words).first(48), 32, 4); },
              ThrowsMessage<FormatError>(StrEq("private portable MLX chunk splits a group")));
  for (const std::uint16_t bad :
       {std::uint16_t{0x7F80}, std::uint16_t{0xFF80}, std::uint16_t{0x7FC1}}) {
    // The bad word is the last of the second group, so the scan has to reach the end of the chunk.
    // The patterns are both infinities and a NaN.
    words[63] = bad;
    EXPECT_THAT([&] { predict_affine_portable(words, 32, 4); },
                ThrowsMessage<FormatError>(
                    StrEq("private portable MLX predictor rejects non-finite BF16")));
  }
}

}  // namespace
}  // namespace vellox::private_mlx_source_reader
