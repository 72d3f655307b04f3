/*
 * Checks the CPU kernels bit for bit against hand-worked values, a separate reference
 * implementation and a file of golden vectors. Small helpers build little-endian metadata, turn
 * reference batches into kernel batches and capture the kind of a thrown error. The half-precision
 * conversions are tested on their own first, then whole batches over all width pairs, then the
 * rounding, validation and correction limits. Random data comes from fixed seeds, so a failure can
 * be repeated.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"
#include "vellox/creation/testing/mlx_affine_reference.hpp"

namespace vellox_razod_agent::mlx_compute {
namespace {

namespace ref = vellox::testing::mlx_reference;
using Kind = MlxComputeError::Kind;

// Writes each unit low byte first, the order decode_metadata reads: 0x3C00 becomes the bytes 00
// 3C.
base::Bytes halves(std::initializer_list<std::uint16_t> units) {
  base::Bytes out;
  for (const std::uint16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Each correction is narrowed to its two's complement byte, so -2 is stored as 0xFE and the kernel
// casts it back. The parent scale's type sets the format for all four metadata parts, as a batch
// has a single scale_format.
OwnedMlxAffineBatch batch_of(const ref::RandomBatch& b) {
  OwnedMlxAffineBatch out;
  out.parent_weight = b.parent_weight;
  out.parent_scales = b.parent_scales;
  out.parent_biases = b.parent_biases;
  out.child_scales = b.child_scales;
  out.child_biases = b.child_biases;
  for (const std::int16_t c : b.correction)
    out.correction_i8.push_back(static_cast<std::uint8_t>(c));
  out.row_count = b.inputs.batch_rows;
  out.values_per_row = b.inputs.values_per_row;
  out.groups_per_row = b.inputs.groups_per_row;
  out.group_size = b.inputs.group_size;
  out.parent_bits = static_cast<std::uint8_t>(b.inputs.parent_bits);
  out.child_bits = static_cast<std::uint8_t>(b.inputs.child_bits);
  out.scale_format =
      b.inputs.parent_scale_dtype == "BF16" ? ScaleFormat::BFloat16 : ScaleFormat::Float16;
  return out;
}

// Catches MlxComputeError alone; another exception escapes and fails the test. When nothing is
// thrown it records a failure and returns a kind that no check in this file expects.
Kind kind_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const MlxComputeError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no error";
  return Kind::GpuFailure;
}

// The worked example: parent byte 0xB7 holds codes 7 and 11; four values become 2, 1, 3, 0.
TEST(MlxComputeKernels, WorkedExampleInBothScaleFormats) {
  for (const bool bf16 : {false, true}) {
    OwnedMlxAffineBatch batch;
    batch.parent_weight = {0xB7, 0x00};
    batch.row_count = 1;
    batch.values_per_row = 32;  // rows must be whole words: the example fills the first 4 values
    batch.groups_per_row = 1;
    batch.group_size = 32;
    batch.parent_bits = 4;
    batch.child_bits = 2;
    // 32 codes of 4 bits need 16 bytes; the added zero bytes are codes of 0.
    batch.parent_weight.resize(16, 0);
    batch.scale_format = bf16 ? ScaleFormat::BFloat16 : ScaleFormat::Float16;
    // Both formats spell the same numbers: parent scale 0.5 and bias -1, child scale 1.5 and bias
    // 0.25. The output must therefore be the same in both passes.
    batch.parent_scales = bf16 ? halves({0x3F00}) : halves({0x3800});
    batch.parent_biases = bf16 ? halves({0xBF80}) : halves({0xBC00});
    batch.child_scales = bf16 ? halves({0x3FC0}) : halves({0x3E00});
    batch.child_biases = bf16 ? halves({0x3E80}) : halves({0x3400});
    batch.correction_i8.assign(32, 0);
    // Value 0: code 7 gives 2.25 / 1.5 = 1.5, a tie, so 2. Value 1: code 11 gives 2.833, so 3,
    // and -2 makes it 1. Values 2 and 3 (code 0) predict 0; +3 and +0 give 3 and 0.
    batch.correction_i8[1] = static_cast<std::uint8_t>(-2);
    batch.correction_i8[2] = 3;
    const base::Bytes out = reconstruct_affine_batch_cpu(batch);
    ASSERT_EQ(out.size(), 8u);
    // The first value sits in the lowest bits: 2 + (1 << 2) + (3 << 4) + (0 << 6) = 0x36.
    EXPECT_EQ(out[0], 0x36) << bf16;
    EXPECT_EQ(ref::pack_codes({2, 1, 3, 0}, 2)[0], 0x36);
  }
}

// Picks the edges: 65504 is the largest finite half and 65520 the tie that becomes infinity. 2^-24
// is the smallest subnormal, 2^-25 ties down to zero, and 3e-8 lies just above that tie and rounds
// up.
TEST(MlxComputeKernels, F32ToF16Examples) {
  const struct {
    std::uint32_t in;
    std::uint16_t out;
  } cases[] = {
      {std::bit_cast<std::uint32_t>(1.0f), 0x3C00},
      {std::bit_cast<std::uint32_t>(65504.0f), 0x7BFF},
      {std::bit_cast<std::uint32_t>(65520.0f), 0x7C00},
      {std::bit_cast<std::uint32_t>(std::ldexp(1.0f, -24)), 0x0001},
      {std::bit_cast<std::uint32_t>(std::ldexp(1.0f, -25)), 0x0000},
      {std::bit_cast<std::uint32_t>(3e-8f), 0x0001},
      {std::bit_cast<std::uint32_t>(-0.0f), 0x8000},
      {0x7F800001u, 0x7E00},
      {0xFF800000u, 0xFC00},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16_bits(c.in), c.out) << std::hex << c.in;
}

// Every exponent, with random fractions, against the compiler's binary16 conversion.
TEST(MlxComputeKernels, F32ToF16MatchesIeeeConversion) {
  std::mt19937 rng(7);
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (int i = 0; i < 4000; ++i) {
      std::uint32_t fraction = rng() & 0x7FFFFF;
      // The first eight fractions are chosen, not random. For normal halves the odd `i` leave
      // exactly 0x1000 in the dropped bits, a tie: 0x1000 must round down to even and 0x3000 up.
      if (i < 8) fraction = (0x1000u * static_cast<std::uint32_t>(i)) | (i % 2 ? 0u : 0x2000u);
      const std::uint32_t bits = (rng() & 0x80000000u) | (exponent << 23) | fraction;
      const float value = std::bit_cast<float>(bits);
      // NaNs are left out of this comparison; their bits are covered by the examples and by the
      // decoding test.
      if (std::isnan(value)) continue;
      ASSERT_EQ(f32_to_f16_bits(bits), ref::encode_f16(value)) << std::hex << bits;
    }
  }
  OwnedF32ToF16Batch batch;
  for (const float v : {1.0f, -2.5f, 1e-6f}) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    // Appends the word low byte first, as the batch kernel expects on any host.
    for (int k = 0; k < 4; ++k) batch.input.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  }
  const base::Bytes out = predict_f32_to_f16_batch_cpu(batch);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0] | (out[1] << 8), ref::encode_f16(1.0f));
  EXPECT_EQ(out[4] | (out[5] << 8), ref::encode_f16(1e-6f));
  EXPECT_TRUE(predict_f32_to_f16_batch_cpu({}).empty());
  // 6 is not a multiple of 4. 2097156 is 2^21 + 4 and is a multiple of 4, so it can be refused
  // only for being too long.
  for (const std::size_t bad : {std::size_t{6}, std::size_t{2097156}}) {
    OwnedF32ToF16Batch wrong{.input = base::Bytes(bad), .output_offset = 0};
    EXPECT_EQ(kind_of([&] { predict_f32_to_f16_batch_cpu(wrong); }), Kind::InvalidLength);
  }
}

// There are only 65536 halves, so every one is tried, in both formats.
TEST(MlxComputeKernels, DecodesEveryHalfExactly) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const base::Bytes raw = halves({static_cast<std::uint16_t>(h)});
    const float f16 = decode_metadata(raw, 0, true);
    const float expected = ref::decode_half(raw, 0, "F16");
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(f16));
      // NaN never compares equal, so the payload is checked instead: the ten fraction bits must
      // arrive shifted up by 13.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(f16) & 0x7FFFFF, (h & 0x3FFu) << 13);
    } else {
      // Comparing bits rather than floats also tells -0 from +0.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(f16), std::bit_cast<std::uint32_t>(expected)) << h;
    }
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decode_metadata(raw, 0, false)), h << 16);
  }
}

// The cross-engine check: random batches of every parent and child width against the reference
// prediction, in both scale formats.
TEST(MlxComputeKernels, BitIdenticalToTheReferenceForEveryWidth) {
  std::uint32_t seed = 1;
  for (const std::string dtype : {"F16", "BF16"}) {
    for (unsigned parent_bits = 1; parent_bits <= 8; ++parent_bits) {
      for (unsigned child_bits = 1; child_bits <= 8; ++child_bits) {
        // A new seed for each combination gives each width pair its own data while keeping runs
        // repeatable.
        const ref::RandomBatch b =
            ref::random_batch(seed++, parent_bits, child_bits, 5, 3, 32, dtype);
        ASSERT_EQ(reconstruct_affine_batch_cpu(batch_of(b)), b.expected)
            << dtype << " " << parent_bits << "->" << child_bits;
      }
    }
  }
}

TEST(MlxComputeKernels, RoundsTiesToEvenAndClampsNonFiniteQuotients) {
  // Parent code 1 with scale 1 and bias 0 gives t = 1 - child bias; child scale decides q.
  const struct {
    std::uint16_t child_scale, child_bias;  // float16
    std::uint32_t expected;                 // 3-bit child code
  } cases[] = {
      {0x3400, 0xB800, 6},  // t 1.5 / 0.25 = 6
      {0x3C00, 0xBE00, 2},  // t 2.5 / 1 -> 2 (even)
      {0x3C00, 0xC000, 3},  // t 3 / 1
      {0x3800, 0xB800, 3},  // t 1.5 / 0.5 = 3
      {0x3C00, 0xC100, 4},  // t 3.5 -> 4 (even)
      {0x0000, 0x0000, 7},  // positive t / 0 -> +inf -> L
      {0x0000, 0x3C00, 0},  // 0 / 0 -> NaN -> 0
      {0x0000, 0x4000, 0},  // negative t / 0 -> -inf -> 0
      {0xBC00, 0x0000, 0},  // negative quotient -> 0
      {0x3C00, 0x7E00, 0},  // NaN bias -> 0
      {0x0001, 0x0000, 7},  // subnormal scale: huge quotient -> L
  };
  for (const auto& c : cases) {
    OwnedMlxAffineBatch b;
    b.row_count = 1;
    b.values_per_row = 32;
    b.groups_per_row = 1;
    b.group_size = 32;
    b.parent_bits = 1;
    b.child_bits = 3;
    // 32 one-bit codes fill four bytes; value 0 has code 1 and the rest code 0.
    b.parent_weight = {0x01, 0, 0, 0};
    b.parent_scales = halves({0x3C00});
    b.parent_biases = halves({0x0000});
    b.child_scales = halves({c.child_scale});
    b.child_biases = halves({c.child_bias});
    // With zero corrections no value can leave the range, since predictions are already clamped;
    // the other 31 values cannot make the batch throw.
    b.correction_i8.assign(32, 0);
    const base::Bytes out = reconstruct_affine_batch_cpu(b);
    // The first 3-bit code is the low three bits of byte 0.
    EXPECT_EQ(out[0] & 7u, c.expected) << std::hex << c.child_scale << " " << c.child_bias;
  }
}

TEST(MlxComputeKernels, ValidationTable) {
  // Sizes every buffer to fit the geometry it is given, so a case that expects InvalidGeometry is
  // not refused merely for its lengths.
  auto make = [](std::uint64_t rows, std::uint64_t values, std::uint64_t groups, unsigned pb,
                 unsigned cb) {
    OwnedMlxAffineBatch b;
    b.row_count = rows;
    b.values_per_row = values;
    b.groups_per_row = groups;
    // Avoids dividing by zero when no groups are asked for.
    b.group_size = groups == 0 ? 0 : values / groups;
    b.parent_bits = static_cast<std::uint8_t>(pb);
    b.child_bits = static_cast<std::uint8_t>(cb);
    const std::uint64_t n = rows * values;
    b.parent_weight.resize((n * pb + 7) / 8);
    for (base::Bytes* part :
         {&b.parent_scales, &b.parent_biases, &b.child_scales, &b.child_biases}) {
      part->resize(2 * rows * groups);
    }
    b.correction_i8.resize(n);
    return b;
  };
  // 4096 x 2048 is exactly 2^23 values, the largest batch accepted; one more row is refused.
  EXPECT_EQ(validate(make(4096, 2048, 32, 4, 2)).values, 8388608u);
  EXPECT_EQ(kind_of([&] { validate(make(4097, 2048, 32, 4, 2)); }), Kind::InvalidGeometry);
  // 64 values of 5 bits are 320 bits, or 40 bytes. Rows of 96 and 160 bits are both whole words.
  EXPECT_EQ(validate(make(2, 32, 1, 3, 5)).output_bytes, 40u);
  // The parent row has 64 bits and is fine, but the child row has 48, which is not a whole number
  // of words.
  EXPECT_EQ(kind_of([&] { validate(make(1, 16, 1, 4, 3)); }), Kind::InvalidGeometry);
  EXPECT_EQ(kind_of([&] { validate(make(1, 32, 1, 9, 4)); }), Kind::InvalidGeometry);
  EXPECT_EQ(kind_of([&] { validate(make(0, 32, 1, 8, 4)); }), Kind::InvalidGeometry);
  OwnedMlxAffineBatch uneven = make(1, 64, 2, 8, 4);
  // Two groups of 30 cover only 60 of the 64 values.
  uneven.group_size = 30;
  EXPECT_EQ(kind_of([&] { validate(uneven); }), Kind::InvalidGeometry);
  OwnedMlxAffineBatch longer = make(1, 32, 1, 8, 4);
  // One surplus byte is enough to fail, as lengths are exact and not minimums.
  longer.parent_weight.push_back(0);
  EXPECT_EQ(kind_of([&] { validate(longer); }), Kind::InvalidLength);
  OwnedMlxAffineBatch scales = make(1, 32, 1, 8, 4);
  // One row with one group needs 2 bytes here, not 4.
  scales.child_scales.resize(4);
  EXPECT_EQ(kind_of([&] { validate(scales); }), Kind::InvalidLength);
}

TEST(MlxComputeKernels, CorrectionsOutsideTheCodeRangeFailTheBatch) {
  ref::RandomBatch b = ref::random_batch(99, 8, 4, 2, 2, 32, "F16");
  const std::vector<std::int16_t> predicted = ref::predict_affine_codes(b.inputs);
  OwnedMlxAffineBatch batch = batch_of(b);
  // Makes the corrected code exactly -1, the nearest value below the range. Predictions are at
  // most 15 for 4-bit children, so the correction still fits in a signed byte.
  batch.correction_i8[5] = static_cast<std::uint8_t>(static_cast<std::int8_t>(-predicted[5] - 1));
  EXPECT_EQ(kind_of([&] { reconstruct_affine_batch_cpu(batch); }), Kind::InvalidCorrection);
  // Starts again from the good batch, so the next error can come only from the correction changed
  // below.
  batch = batch_of(b);
  // Makes the corrected code 16, one above the largest 4-bit code.
  batch.correction_i8[7] = static_cast<std::uint8_t>(static_cast<std::int8_t>(16 - predicted[7]));
  EXPECT_EQ(kind_of([&] { reconstruct_affine_batch_cpu(batch); }), Kind::InvalidCorrection);
  // The kernel above throws the plain kind without a position; the message with index and numbers
  // is checked by building that error directly.
  EXPECT_EQ(MlxComputeError(17, 0, -1).what(),
            std::string("mlx GPU correction is invalid at 17: predicted 0, correction -1"));
}

}  // namespace
}  // namespace vellox_razod_agent::mlx_compute

namespace vellox_razod_agent::mlx_compute {
namespace {

// Takes two digits per byte; a single digit left at the end is ignored.
base::Bytes from_hex(const std::string& text) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Golden vectors written by testdata/golden_affine.py with Python floats alone: the kernel and
// the test's reference both reproduce every one of them.
TEST(MlxComputeKernels, GoldenVectorsFromAnIndependentScript) {
  std::ifstream in(std::string(VELLOX_SOURCE_DIR) +
                   "/vellox-razod-agent/src/mlx/mlx_compute/testdata/golden_affine.txt");
  ASSERT_TRUE(in);
  std::size_t cases = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned parent_bits = 0, child_bits = 0;
    std::string dtype;
    std::uint64_t rows = 0, groups = 0, group_size = 0;
    std::string weight, ps, pb, cs, cb, corrections, expected;
    // Each line is one case of whitespace-separated fields: widths, format and shape first, then
    // the buffers in hex, with the expected output last.
    fields >> parent_bits >> child_bits >> dtype >> rows >> groups >> group_size >> weight >> ps >>
        pb >> cs >> cb >> corrections >> expected;
    OwnedMlxAffineBatch batch;
    batch.parent_weight = from_hex(weight);
    batch.parent_scales = from_hex(ps);
    batch.parent_biases = from_hex(pb);
    batch.child_scales = from_hex(cs);
    batch.child_biases = from_hex(cb);
    batch.correction_i8 = from_hex(corrections);
    batch.row_count = rows;
    // The file does not store this value; the product is what validate() demands.
    batch.values_per_row = groups * group_size;
    batch.groups_per_row = groups;
    batch.group_size = group_size;
    batch.parent_bits = static_cast<std::uint8_t>(parent_bits);
    batch.child_bits = static_cast<std::uint8_t>(child_bits);
    batch.scale_format = dtype == "BF16" ? ScaleFormat::BFloat16 : ScaleFormat::Float16;
    const base::Bytes want = from_hex(expected);
    ASSERT_EQ(reconstruct_affine_batch_cpu(batch), want) << line.substr(0, 12);
    ref::Inputs inputs{.parent_weight = batch.parent_weight,
                       .parent_scale = batch.parent_scales,
                       .parent_bias = batch.parent_biases,
                       .child_scale = batch.child_scales,
                       .child_bias = batch.child_biases,
                       .parent_bits = parent_bits,
                       .child_bits = child_bits,
                       .values_per_row = batch.values_per_row,
                       .groups_per_row = groups,
                       .group_size = group_size,
                       .batch_rows = rows,
                       .parent_scale_dtype = dtype,
                       .parent_bias_dtype = dtype,
                       .child_scale_dtype = dtype,
                       .child_bias_dtype = dtype};
    std::vector<std::int16_t> correction;
    // Widens each byte back to a signed number, so 0xFE reaches the reference as -2 and not 254.
    for (const std::uint8_t c : batch.correction_i8)
      correction.push_back(static_cast<std::int8_t>(c));
    // Testing the reference on the same vectors matters because the random tests trust it: an
    // error shared by kernel and reference would go unnoticed there.
    ASSERT_EQ(ref::reconstruct(inputs, correction), want) << line.substr(0, 12);
    ++cases;
  }
  // Keeps an empty or shortened file from passing with few or no cases run.
  EXPECT_EQ(cases, 128u);
}

}  // namespace
}  // namespace vellox_razod_agent::mlx_compute
