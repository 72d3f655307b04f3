/*
 * Pins the stored bit patterns and the affine prediction built on them with hand-worked vectors,
 * loops over whole 16-bit ranges and SHA-256 digests. Deterministic generators supply the larger
 * inputs: codes go through pack_codes, scales and biases through make_unit and units, and the
 * resulting bytes feed predict_affine_codes. The last tests add corrections to those predictions
 * and use the sum, packed separately, as the reference for corrected_codes. Since inputs depend on
 * the sequence of generator draws, reordering draws in the digest test changes its expected
 * values.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

float from_bits(std::uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, 4);
  return value;
}

std::uint32_t to_bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Serializes units low byte first, the order in which the decoders read them.
base::Bytes units(const std::vector<std::uint16_t>& values) {
  base::Bytes out;
  for (const std::uint16_t value : values) base::store_le<std::uint16_t>(out, value);
  return out;
}

TEST(CrossQuantCodes, PackLeastSignificantBitFirst) {
  // Each byte holds two codes with the earlier one in the low nibble, so 0x21 reads as 1, 2.
  const base::Bytes word{0x21, 0x43, 0x65, 0x87};
  EXPECT_THAT(detail::unpack_codes(word, 4, 8), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  const std::vector<std::uint16_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(detail::pack_codes(eight, 4), word);
  // 3 bits: code 10 takes stream bits 30 and 31 of the first word and bit 0 of the second.
  const base::Bytes three{0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00};
  // Eleven codes take 33 bits. Byte 3 sets stream bit 30, byte 4 sets bit 32 and bit 31 stays
  // clear, which gives 1, 0, 1 from the lowest bit up.
  EXPECT_EQ(detail::unpack_codes(three, 3, 11)[10], 0b101);
  // The exact limit: four bytes hold sixteen 2-bit codes. The next check asks for seventeen, 34
  // bits out of 32, and must fail.
  EXPECT_EQ(detail::unpack_codes(base::Bytes(4, 0xFF), 2, 16).size(), 16u);
  EXPECT_THAT(
      [] { detail::unpack_codes(base::Bytes(4, 0), 2, 17); },
      ThrowsMessage<errors::IntegrityError>(StrEq("packed MLX row is shorter than declared")));
  EXPECT_TRUE(detail::unpack_codes(base::Bytes(4, 0), 2, 0).empty());
  EXPECT_THAT(detail::unpack_codes(base::Bytes{0x01, 0x00, 0x00, 0xF0}, 4, 6),
              ElementsAre(1, 0, 0, 0, 0, 0));  // set bits past the codes are ignored
  // An odd count leaves half a byte, which is written with zeros in its upper nibble.
  const std::vector<std::uint16_t> odd{1, 2, 3};
  EXPECT_EQ(detail::pack_codes(odd, 4), (base::Bytes{0x21, 0x03}));
}

TEST(CrossQuantCodes, RandomCodesOfEveryWidthRoundTrip) {
  // The state carries on from one width to the next, so a width's codes depend on the widths
  // before it.
  std::uint64_t state = 5;
  for (unsigned bits = 1; bits <= 16; ++bits) {
    // A multiple of 8 codes fills whole bytes at any width, so the size check below needs no
    // rounding: 96 codes of 3 bits take 36 bytes.
    std::vector<std::uint16_t> codes(32 * 3);
    for (std::uint16_t& code : codes) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      code = static_cast<std::uint16_t>((state >> 33) % (1u << bits));
    }
    const base::Bytes packed = detail::pack_codes(codes, bits);
    ASSERT_EQ(packed.size(), codes.size() * bits / 8);
    // A round trip alone would also pass if packing and unpacking shared the same wrong bit order,
    // which is why the bits are then checked one at a time.
    EXPECT_EQ(detail::unpack_codes(packed, bits, codes.size()), codes) << bits;
    // Bit by bit, independently: stream bit k is bit k % 8 of byte k / 8.
    for (std::size_t i = 0; i < codes.size(); ++i) {
      for (unsigned j = 0; j < bits; ++j) {
        const std::size_t k = i * bits + j;
        ASSERT_EQ((packed[k / 8] >> (k % 8)) & 1, (codes[i] >> j) & 1);
      }
    }
  }
}

TEST(CrossQuantHalves, BFloat16RoundsToEvenAndWrapsNaNs) {
  const auto bf16 = [](float value) { return detail::float_to_half(value, true); };
  // An exact tie, 0x3F808000, whose kept half is already even, so it stays. The next line ties on
  // the odd 0x3F81 and goes up to 0x3F82.
  EXPECT_EQ(bf16(1.0f + std::ldexp(1.0f, -8)), 0x3F80);
  EXPECT_EQ(bf16(1.0f + 3 * std::ldexp(1.0f, -8)), 0x3F82);
  EXPECT_EQ(bf16(1.0f + std::ldexp(1.0f, -8) - std::ldexp(1.0f, -23)), 0x3F80);
  // 0x7F7FFFFF has an odd kept half, so 0x8000 is added in total; the sum 0x7F807FFF leaves
  // 0x7F80, infinity.
  EXPECT_EQ(bf16(std::numeric_limits<float>::max()), 0x7F80);
  EXPECT_EQ(bf16(from_bits(0x7FC00000u)), 0x7FC0);
  // A NaN with a full payload carries into the sign bit: 0x7FFFFFFF + 0x8000 is 0x80007FFF, whose
  // upper half is negative zero. With the sign set as well, the sum wraps past 2^32 and leaves
  // 0x0000.
  EXPECT_EQ(bf16(from_bits(0x7FFFFFFFu)), 0x8000);
  EXPECT_EQ(bf16(from_bits(0xFFFFFFFFu)), 0x0000);
  // The counter is 32 bits wide because a 16-bit one could never pass 0xFFFF and end the loop. A
  // widened unit has a zero lower half, so rounding adds no carry and even NaN units return
  // unchanged.
  for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    const float value = detail::half_to_float(static_cast<std::uint16_t>(unit), true);
    ASSERT_EQ(to_bits(value), unit << 16);
    ASSERT_EQ(bf16(value), unit);
  }
  EXPECT_THAT(detail::encode_bfloat16(std::vector<float>{1.0f, -2.0f}),
              ElementsAre(0x3F80, 0xC000));
}

TEST(CrossQuantHalves, Float16MatchesIeeeAtTheTraps) {
  // Units computed by the script in testdata/ with the standard library's half packing.
  const std::vector<std::pair<std::uint32_t, std::uint16_t>> cases{
      {0x477FE000u, 0x7BFF}, {0x477FEFFFu, 0x7BFF}, {0x477FF000u, 0x7C00}, {0x33800000u, 0x0001},
      {0x33000000u, 0x0000}, {0x33000001u, 0x0001}, {0x80000000u, 0x8000}, {0x38800000u, 0x0400},
      {0x387FC000u, 0x03FF}, {0x3F801000u, 0x3C00}, {0x3F803000u, 0x3C02}, {0xC77FF000u, 0xFC00},
      {0x7F800000u, 0x7C00}, {0x00000001u, 0x0000}, {0x3DCCCCCDu, 0x2E66}, {0x35BFFFFFu, 0x0018},
  };
  for (const auto& [bits, unit] : cases) {
    EXPECT_EQ(detail::float_to_half(from_bits(bits), false), unit) << std::hex << bits;
  }
  for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    const float value = detail::half_to_float(static_cast<std::uint16_t>(unit), false);
    // An all-ones exponent with a nonzero mantissa; with a zero mantissa it is an infinity, which
    // must survive the round trip exactly.
    const bool nan = (unit & 0x7C00) == 0x7C00 && (unit & 0x3FF) != 0;
    ASSERT_EQ(std::isnan(value), nan) << unit;
    const std::uint16_t back = detail::float_to_half(value, false);
    // NaN units are only required to stay NaN, because float_to_half sets the quiet bit: 0x7C01
    // returns as 0x7E01.
    if (nan) {
      ASSERT_TRUE(std::isnan(detail::half_to_float(back, false))) << unit;
    } else {
      ASSERT_EQ(back, unit) << unit;
    }
  }
  EXPECT_EQ(detail::half_to_float(0x0001, false), std::ldexp(1.0f, -24));  // subnormal, exact
  // Negation flips the sign bit of a NaN, and the narrowed unit must keep it.
  EXPECT_EQ(detail::float_to_half(-from_bits(0x7FC00000u), false) & 0x8000, 0x8000);
  // The second name differs from a supported one only in case, which shows that the match is
  // exact.
  for (const char* dtype : {"F32", "bf16"}) {
    EXPECT_THAT([&] { detail::decode_float16(base::Bytes(2), dtype); },
                ThrowsMessage<errors::VelloxError>(
                    StrEq(std::string("unsupported MLX affine metadata dtype: ") + dtype)));
    EXPECT_THROW(detail::encode_float16(std::vector<float>{1.0f}, dtype), errors::VelloxError);
  }
  // 65504 is unit 0x7BFF, so the low byte 0xFF comes first.
  EXPECT_EQ(detail::encode_float16(std::vector<float>{65504.0f}, "F16"), (base::Bytes{0xFF, 0x7B}));
}

TEST(CrossQuantCorrections, AreZigzagBytes) {
  const std::vector<std::int16_t> values{-127, 0, 127, -1, 1, -2, 2};
  // Zero and positive values take the even bytes, negative values the odd ones: 2 becomes 4 and -2
  // becomes 3.
  EXPECT_EQ(detail::encode_corrections(values), (base::Bytes{253, 0, 254, 1, 2, 3, 4}));
  EXPECT_THAT(detail::decode_corrections(base::Bytes{0, 1, 2, 253, 254, 255}),
              ElementsAre(0, -1, 1, -127, 127, -128));
  // Both values lie one step outside the range. They follow a valid 0, so the check has to reach
  // past the first element.
  for (const std::int16_t wrong : {-128, 128}) {
    const std::vector<std::int16_t> input{0, wrong};
    EXPECT_THAT([&] { detail::encode_corrections(input); },
                ThrowsMessage<errors::VelloxError>(
                    StrEq("MLX quantization correction exceeds signed byte range")));
  }
  EXPECT_TRUE(detail::encode_corrections({}).empty());
}

// The inputs of the script's prediction cases, made by the same generator.
struct Lcg {
  std::uint64_t state;
  // Unsigned overflow supplies the modulus of 2^64. The shift keeps the upper 31 bits, since the
  // low bits of such a generator repeat with short periods.
  std::uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  }
};

// Builds a normal unit whose magnitude is at least 2^exponent and below 2^(exponent + 1), with
// random supplying the fraction. For F16 the exponent must stay between -14 and 15 or it leaves
// its five-bit field; -9 gives 0x1800 plus the fraction. A dtype other than F16 gets the BF16
// layout.
std::uint16_t make_unit(const std::string& dtype, int exponent, std::uint64_t random,
                        unsigned sign = 0) {
  if (dtype == "F16") {
    return static_cast<std::uint16_t>(sign << 15 | (exponent + 15) << 10 | random % 1024);
  }
  return static_cast<std::uint16_t>(sign << 15 | (exponent + 127) << 7 | random % 128);
}

struct GoldenCase {
  unsigned child_bits;
  unsigned parent_bits;
  // Index into the test's table of four dtype names.
  int dtype_set;
  // SHA-256 of the predictions, written as 16-bit little-endian values.
  const char* digest;
  // SHA-256 of the packed parent codes. It is checked before predicting, so a difference in the
  // generator or packer shows up apart from one in the prediction.
  const char* packed_digest;
  // The first eight predictions. They fall in the first group, whose child scale is forced to
  // zero, so they are the largest code of the width, such as 7 for 3 bits.
  std::vector<int> first;
  int interior;
};

TEST(CrossQuantPrediction, MatchesTheIndependentScriptForEveryChildWidth) {
  // The order within a set is parent scale, parent bias, child scale, child bias; the make_unit
  // calls and the input fields below index it that way.
  const std::vector<std::array<std::string, 4>> dtype_sets{{"BF16", "BF16", "BF16", "BF16"},
                                                           {"F16", "F16", "F16", "F16"},
                                                           {"BF16", "F16", "F16", "BF16"}};
  const std::vector<GoldenCase> cases{
      {2,
       3,
       0,
       "32cba2a18134c3f810e8f650eb5c333f16c12b56adee4c6bb1ff97954ff2d805",
       "169e5b43ffbbf9f25296c046d9c026b74293fde60936397f1f54eea411e02fa6",
       {3, 3, 3, 3, 3, 3, 3, 3},
       41},
      {3,
       5,
       1,
       "c331589fbfd2e6078185f5dc7ad820da609f5598e0e0ac46e5d262e4c36e6f51",
       "fd040b5fc002a79a3cc89d57eb1d34a045b4e2b98fd3338ee5a3bfe7a803a893",
       {7, 7, 7, 7, 7, 7, 7, 7},
       46},
      {4,
       8,
       2,
       "b7c78775973e570bc1573459a8a5bebb285f64d1d8179189e56a632b75296441",
       "624b57bee81db2bde85fd26093d88c03ad3e37c5fd033e1ec1ffe7361ef37ba0",
       {15, 15, 15, 15, 15, 15, 15, 15},
       48},
      {5,
       6,
       0,
       "ae78102d4b71ff09081bada2cb8318a9c113990c35d2de81ec81d677439096a6",
       "c113d41be29a8d0ae904f561e961e21da8e7c2a473d11c3da0e0cb12f3f8d3cd",
       {31, 31, 31, 31, 31, 31, 31, 31},
       51},
      {6,
       8,
       1,
       "798fdceaa75d15e5b83ce4202c9ced829c60bf8820af3ea91f61a9ea43e9870f",
       "ff47cc53c67236720d510c39b97b1b28618ef3a6972616f59b95aa83d0a551da",
       {63, 63, 63, 63, 63, 63, 63, 63},
       63},
      {7,
       8,
       2,
       "bdea0bbc9ce208927b4ab0b84da302f30042c45aea2f43e6801091b617974124",
       "e68a974326a613d0a4be5b90175ef8af9a4568ac8e72e67abc56afaf1e9c9c1d",
       {127, 127, 127, 127, 127, 127, 127, 127},
       63},
      {8,
       16,
       0,
       "2832731a8aa8bf155367ffa069791b0509d7af31ea9e0da9370e57fcf36786ec",
       "5a5b99b5f854ff76de19d9d1661a6b6deadb60a8e34442758ee0f50869e937df",
       {255, 255, 255, 255, 255, 255, 255, 255},
       52},
  };
  constexpr std::uint64_t ROWS = 3, GROUPS = 2, GROUP_SIZE = 32, VALUES = GROUPS * GROUP_SIZE;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const GoldenCase& c = cases[index];
    SCOPED_TRACE(c.child_bits);
    const std::array<std::string, 4>& dtypes = dtype_sets[c.dtype_set];
    // A seed of its own for each case, so cases do not depend on one another's draws, only on
    // their position in the list.
    Lcg rng{1000 + index};
    std::vector<std::uint16_t> codes(ROWS * VALUES);
    for (std::uint16_t& code : codes)
      code = static_cast<std::uint16_t>(rng.next() % (1u << c.parent_bits));
    std::vector<std::uint16_t> ps, pb, cs, cb;
    for (std::uint64_t r = 0; r < ROWS; ++r) {
      for (std::uint64_t g = 0; g < GROUPS; ++g) {
        // From here the draws must keep their order: exponent, parent scale, sign, parent bias,
        // child bias, child scale. Moving one shifts the values after it and changes the digest.
        const int e = -8 - static_cast<int>(rng.next() % 3);
        std::uint16_t scale = make_unit(dtypes[0], e, rng.next());
        const unsigned sign = rng.next() & 1;
        // The child step grows by the bits given up, so both grids span about the same range: from
        // 8 to 4 bits with e = -8 the step is 2^-4, and 256 * 2^-8 equals 16 * 2^-4.
        const int step = e + static_cast<int>(c.parent_bits - c.child_bits);
        std::uint16_t parent_bias = make_unit(dtypes[1], step - 1, rng.next(), sign);
        // Shares sign and exponent with the parent bias, which keeps the two biases close
        // together.
        const std::uint16_t child_bias = make_unit(dtypes[3], step - 1, rng.next(), sign);
        std::uint16_t child_scale = make_unit(dtypes[2], step, rng.next());
        // The special units replace values that were already drawn, so they do not disturb the
        // sequence. Four of the six groups get one; row 0 group 1 and row 1 group 0 stay ordinary.
        if (r == 0 && g == 0) child_scale = 0x0000;
        if (r == 1 && g == 1) child_scale = 0x8000;
        if (r == 2 && g == 0) parent_bias = dtypes[1] == "F16" ? 0x7E00 : 0x7FC0;
        if (r == 2 && g == 1) child_scale = dtypes[2] == "F16" ? 0x7C00 : 0x7F80;
        ps.push_back(scale);
        pb.push_back(parent_bias);
        cs.push_back(child_scale);
        cb.push_back(child_bias);
      }
    }
    const base::Bytes weight = detail::pack_codes(codes, c.parent_bits);
    EXPECT_EQ(base::sha256_hex(weight), c.packed_digest);
    const base::Bytes a = units(ps), b = units(pb), s = units(cs), d = units(cb);
    const std::vector<std::int16_t> predicted =
        predict_affine_codes({.parent_weight = weight,
                              .parent_scale = a,
                              .parent_bias = b,
                              .child_scale = s,
                              .child_bias = d,
                              .parent_bits = c.parent_bits,
                              .child_bits = c.child_bits,
                              .values_per_row = VALUES,
                              .groups_per_row = GROUPS,
                              .group_size = GROUP_SIZE,
                              .parent_scale_dtype = dtypes[0],
                              .parent_bias_dtype = dtypes[1],
                              .child_scale_dtype = dtypes[2],
                              .child_bias_dtype = dtypes[3],
                              .batch_rows = ROWS});
    ASSERT_EQ(predicted.size(), ROWS * VALUES);
    base::Bytes le;
    for (const std::int16_t code : predicted)
      base::store_le<std::uint16_t>(le, static_cast<std::uint16_t>(code));
    EXPECT_EQ(base::sha256_hex(le), c.digest);
    EXPECT_THAT(std::vector<int>(predicted.begin(), predicted.begin() + 8),
                ElementsAreArray(c.first));
  }
}

// One row of four values in a single group. With 8-bit parent codes the weight bytes are the codes
// themselves, so expected results can be worked out by hand.
PredictionInputs one_group(const base::Bytes& weight, const base::Bytes& scale,
                           const base::Bytes& bias, const base::Bytes& child_scale,
                           const base::Bytes& child_bias, unsigned child_bits = 4) {
  return {.parent_weight = weight,
          .parent_scale = scale,
          .parent_bias = bias,
          .child_scale = child_scale,
          .child_bias = child_bias,
          .parent_bits = 8,
          .child_bits = child_bits,
          .values_per_row = 4,
          .groups_per_row = 1,
          .group_size = 4,
          .parent_scale_dtype = "F16",
          .parent_bias_dtype = "F16",
          .child_scale_dtype = "F16",
          .child_bias_dtype = "F16",
          .batch_rows = 1};
}

TEST(CrossQuantPrediction, RoundsTiesToEvenAndClampsNonFiniteQuotients) {
  // Codes 5, 7, 0, 200 with parent scale 0.5, biases 0: quotients 2.5, 3.5, 0, 100 for scale 1.
  const base::Bytes weight{5, 7, 0, 200};
  const base::Bytes half = units({0x3800});
  const base::Bytes zero = units({0x0000});
  // 2.5 and 3.5 are ties and go to the even neighbours 2 and 4; 100 is clamped to 15, the largest
  // 4-bit code.
  EXPECT_THAT(predict_affine_codes(one_group(weight, half, zero, units({0x3C00}), zero)),
              ElementsAre(2, 4, 0, 15));
  // -0.4: a child bias of 0.4 against a parent value of 0.
  EXPECT_THAT(predict_affine_codes(
                  one_group(base::Bytes{0, 0, 0, 0}, half, zero, units({0x3C00}), units({0x3666}))),
              ElementsAre(0, 0, 0, 0));
  // A child scale of 0: positive numerators give the largest code, 0 / 0 is NaN and gives 0.
  EXPECT_THAT(predict_affine_codes(one_group(weight, half, zero, zero, zero)),
              ElementsAre(15, 15, 0, 15));
  // -0 flips the sign of the infinity.
  EXPECT_THAT(predict_affine_codes(one_group(weight, half, zero, units({0x8000}), zero)),
              ElementsAre(0, 0, 0, 0));
  // Two scale units for a single group: a metadata size mismatch raises std::invalid_argument
  // here, not one of the archive errors.
  EXPECT_THROW(predict_affine_codes(one_group(weight, half, zero, units({0x3C00, 0}), zero)),
               std::invalid_argument);
  PredictionInputs wrong = one_group(weight, half, zero, units({0x3C00}), zero);
  wrong.child_scale_dtype = "F32";
  EXPECT_THROW(predict_affine_codes(wrong), errors::VelloxError);
  // Two bytes cannot hold the four 8-bit codes of the row.
  EXPECT_THROW(predict_affine_codes(one_group(base::Bytes{1, 2}, half, zero, half, zero)),
               errors::IntegrityError);
}

// Random batches of plausible metadata, with the traps of the golden case (zero, negative zero and
// infinite child scales, a NaN bias) sprinkled in, and corrections that keep every code in range.
struct CorrectedBatch {
  base::Bytes weight, ps, pb, cs, cb;
  // One entry per value, in the order of the predictions.
  std::vector<std::int16_t> correction;
  // The dtypes named here must match those passed to make_unit in corrected_batch; otherwise the
  // same bytes would be read in another format.
  PredictionInputs inputs() const {
    return {.parent_weight = weight,
            .parent_scale = ps,
            .parent_bias = pb,
            .child_scale = cs,
            .child_bias = cb,
            .parent_bits = parent_bits,
            .child_bits = child_bits,
            .values_per_row = groups * group_size,
            .groups_per_row = groups,
            .group_size = group_size,
            .parent_scale_dtype = "BF16",
            .parent_bias_dtype = "F16",
            .child_scale_dtype = "F16",
            .child_bias_dtype = "BF16",
            .batch_rows = rows};
  }
  unsigned parent_bits = 0, child_bits = 0;
  std::uint64_t rows = 0, groups = 0, group_size = 0;
};

// Builds a batch fully determined by its arguments. The weight and metadata must be complete
// before the corrections, which are derived from a prediction over them.
CorrectedBatch corrected_batch(unsigned parent_bits, unsigned child_bits, std::uint64_t rows,
                               std::uint64_t groups, std::uint64_t group_size, std::uint64_t seed) {
  CorrectedBatch batch;
  batch.parent_bits = parent_bits;
  batch.child_bits = child_bits;
  batch.rows = rows;
  batch.groups = groups;
  batch.group_size = group_size;
  Lcg rng{seed};
  std::vector<std::uint16_t> codes(rows * groups * group_size);
  for (std::uint16_t& code : codes)
    code = static_cast<std::uint16_t>(rng.next() % (1u << parent_bits));
  batch.weight = detail::pack_codes(codes, parent_bits);
  std::vector<std::uint16_t> ps, pb, cs, cb;
  for (std::uint64_t g = 0; g < rows * groups; ++g) {
    const int e = -8 - static_cast<int>(rng.next() % 3);
    const int step = e + static_cast<int>(parent_bits - child_bits);
    const unsigned sign = rng.next() & 1;
    ps.push_back(make_unit("BF16", e, rng.next()));
    // The NaN bias recurs with period 97 and the special scales with period 89, so in larger
    // batches they meet in varying combinations. A replaced unit draws no fraction, so the later
    // draws move up.
    pb.push_back(g % 97 == 5 ? 0x7E00 : make_unit("F16", step - 1, rng.next(), sign));
    const std::uint64_t trap = g % 89;
    cs.push_back(trap == 1   ? 0x0000
                 : trap == 2 ? 0x8000
                 : trap == 3 ? 0x7C00
                             : make_unit("F16", step, rng.next()));
    cb.push_back(make_unit("BF16", step - 1, rng.next(), sign));
  }
  batch.ps = units(ps);
  batch.pb = units(pb);
  batch.cs = units(cs);
  batch.cb = units(cb);
  const std::vector<std::int16_t> predicted = predict_affine_codes(batch.inputs());
  const int top = (1 << child_bits) - 1;
  for (const std::int16_t p : predicted) {
    // Aims up to two steps either side of the prediction. Clamping the target before subtracting
    // keeps prediction plus correction within 0 to top: with p = 15 and a target of 17 in 4 bits,
    // the correction becomes 0.
    const int wanted = static_cast<int>(rng.next() % 5) - 2 + p;
    batch.correction.push_back(static_cast<std::int16_t>(std::clamp(wanted, 0, top) - p));
  }
  return batch;
}

TEST(CrossQuantPrediction, CorrectedCodesAreTheReferenceCodesPacked) {
  struct Case {
    unsigned parent_bits, child_bits;
    std::uint64_t rows, groups, group_size;
  };
  // Small batches run on the caller's thread, the tall ones split over the pool, rows that are
  // not a multiple of the split's eight included.
  const std::vector<Case> cases{{8, 4, 1, 2, 32},    {8, 4, 2050, 1, 64}, {8, 2, 1037, 2, 32},
                                {4, 3, 1029, 1, 64}, {6, 5, 9, 3, 32},    {8, 6, 1500, 1, 32},
                                {8, 8, 1030, 1, 64}, {5, 3, 777, 2, 128}, {3, 2, 1200, 3, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parent_bits) + " to " + std::to_string(c.child_bits) + ", " +
                 std::to_string(c.rows) + " rows");
    // The row count doubles as the seed.
    const CorrectedBatch batch =
        corrected_batch(c.parent_bits, c.child_bits, c.rows, c.groups, c.group_size, c.rows);
    const std::vector<std::int16_t> predicted = predict_affine_codes(batch.inputs());
    std::vector<std::uint16_t> codes;
    for (std::size_t i = 0; i < predicted.size(); ++i) {
      // The reference path: predict, add, then pack in separate steps. corrected_codes must
      // produce the same bytes from the same inputs.
      codes.push_back(static_cast<std::uint16_t>(predicted[i] + batch.correction[i]));
    }
    EXPECT_EQ(detail::corrected_codes(batch.inputs(), batch.correction),
              detail::pack_codes(codes, c.child_bits));
  }
}

TEST(CrossQuantPrediction, CorrectedCodesFailAsTheReferenceDoes) {
  // One short and one tall batch, so that failures are reported alike whether or not the work is
  // split over the pool.
  for (const std::uint64_t rows : {std::uint64_t{3}, std::uint64_t{2050}}) {
    SCOPED_TRACE(rows);
    CorrectedBatch batch = corrected_batch(8, 4, rows, 1, 64, 7);
    // Returns the text of the exception. The fallback string makes a call that does not throw fail
    // the comparison instead of passing unnoticed.
    const auto message = [&](const CorrectedBatch& changed) {
      try {
        detail::corrected_codes(changed.inputs(), changed.correction);
      } catch (const std::exception& error) {
        return std::string(error.what());
      }
      return std::string("no failure");
    };
    CorrectedBatch outside = batch;
    const std::vector<std::int16_t> predicted = predict_affine_codes(batch.inputs());
    // Makes the last code exactly 16, one above the 4-bit maximum, so the check has to reach the
    // end of the batch.
    outside.correction.back() = static_cast<std::int16_t>(16 - predicted.back());
    EXPECT_EQ(message(outside), "MLX child correction reconstructs an invalid code");
    CorrectedBatch below = batch;
    // Makes the first code exactly -1, the nearest value below the range.
    below.correction.front() = static_cast<std::int16_t>(-1 - predicted.front());
    EXPECT_EQ(message(below), "MLX child correction reconstructs an invalid code");
    CorrectedBatch short_correction = batch;
    short_correction.correction.pop_back();
    EXPECT_EQ(message(short_correction), "MLX reconstructed weight batch has the wrong size");
    CorrectedBatch short_scales = batch;
    // Removes one whole 16-bit unit, so the last group has no child scale.
    short_scales.cs.erase(short_scales.cs.end() - 2, short_scales.cs.end());
    EXPECT_EQ(message(short_scales), "MLX reconstructed weight batch has the wrong size");
    CorrectedBatch short_weight = batch;
    // With 8-bit codes this leaves the last row one code short.
    short_weight.weight.pop_back();
    EXPECT_EQ(message(short_weight), "packed MLX row is shorter than declared");
    // Each metadata buffer is checked in turn, its dtype before its size.
    PredictionInputs later_dtype = short_scales.inputs();
    later_dtype.child_bias_dtype = "F32";
    EXPECT_THAT([&] { detail::corrected_codes(later_dtype, short_scales.correction); },
                ThrowsMessage<errors::IntegrityError>(
                    StrEq("MLX reconstructed weight batch has the wrong size")));
    // Here the bad dtype belongs to the parent scale, which is checked before the short child
    // scale, so the dtype error is the one reported.
    PredictionInputs earlier_dtype = short_scales.inputs();
    earlier_dtype.parent_scale_dtype = "F32";
    EXPECT_THAT(
        [&] { detail::corrected_codes(earlier_dtype, short_scales.correction); },
        ThrowsMessage<errors::VelloxError>(StrEq("unsupported MLX affine metadata dtype: F32")));
  }
}

}  // namespace
}  // namespace vellox::mlx_cross_quant
