#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "codec_kernels/entropy.hpp"
#include "codec_kernels/fields.hpp"

namespace codec_kernels {
namespace {

// The answer by definition: the largest s below n with cdf[s] <= q.
std::uint32_t expected_symbol(const std::vector<std::uint32_t>& cdf, std::uint32_t q) {
  return static_cast<std::uint32_t>(std::upper_bound(cdf.begin(), cdf.end() - 1, q) - cdf.begin()) -
         1;
}

std::vector<float> weights_of(std::size_t n, float (*weight)(std::size_t)) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = weight(i);
  return w;
}

TEST(SymbolLookupTest, AgreesWithTheTableAtEveryStepEdge) {
  const std::vector<std::vector<float>> models = {
      {1.0f, 1.0f},
      {1e9f, 1.0f, 0.0f, 3.0f},  // a dominant symbol beside one of no count
      weights_of(256, [](std::size_t i) { return static_cast<float>(i % 7 == 0 ? 100000 : 1); }),
      weights_of(300, [](std::size_t i) { return static_cast<float>(300 - i); }),  // wide symbols
      weights_of(5000, [](std::size_t) { return 1.0f; }),  // many symbols share each bucket
  };
  for (const std::vector<float>& weights : models) {
    const std::vector<std::uint32_t> cdf = cdf_from_weights(weights);
    ASSERT_EQ(cdf.size(), weights.size() + 1);
    ASSERT_EQ(cdf.back(), PRECISION_TOTAL);
    const SymbolLookup lookup(cdf);
    const auto check = [&](std::uint32_t q) {
      if (q >= PRECISION_TOTAL) return;  // a last symbol left with no frequency
      const Step step = lookup(q);
      ASSERT_EQ(step.symbol, expected_symbol(cdf, q)) << weights.size() << " symbols, q " << q;
      ASSERT_EQ(step.c, cdf[step.symbol]);
      ASSERT_EQ(step.f, cdf[step.symbol + 1] - cdf[step.symbol]);
    };
    for (std::size_t s = 0; s + 1 < cdf.size(); ++s) {
      for (const std::uint32_t q : {cdf[s], cdf[s + 1] - 1, (cdf[s] + cdf[s + 1]) / 2}) check(q);
    }
    // Both sides of every edge of the finer buckets, which the shared buckets hand on to.
    for (std::uint32_t q = 1u << SymbolLookup::FINE_SHIFT; q < PRECISION_TOTAL;
         q += 1u << SymbolLookup::FINE_SHIFT) {
      check(q - 1);
      check(q);
    }
  }
}

TEST(SymbolLookupTest, NoTableWithoutAPositiveNormalTotal) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const std::vector<float>& weights :
       std::vector<std::vector<float>>{{0.0f, 0.0f}, {inf, 1.0f}, {-1.0f, -2.0f}, {1e-40f, 0.0f}}) {
    EXPECT_TRUE(cdf_from_weights(weights).empty()) << weights[0];
  }
}

TEST(StreamEndTest, TellsWhatIsLeft) {
  const std::vector<std::uint32_t> cdf = cdf_from_weights(std::vector<float>{1.0f, 1.0f});
  const SymbolLookup lookup(cdf);
  // Three words, of which one symbol needs only the top two: the state and the word left over are
  // reported.
  const std::vector<std::uint8_t> words = {5, 0, 0, 0, 7, 0, 0, 0, 0, 0, 1, 0};
  std::vector<std::uint8_t> one(1);
  const AnsEnd ans = ans_decode(words, lookup, one);
  EXPECT_EQ(ans.unread_words, 1u);
  EXPECT_NE(ans.state, 0u);
  // A point far above every interval stops the range decoder at its first symbol.
  const std::vector<std::uint8_t> high(8, 0xFF);
  std::vector<std::int32_t> symbols(4, -1);
  const RangeEnd range = range_decode(high, lookup, symbols);
  EXPECT_FALSE(range.quantile_in_range);
  EXPECT_EQ(range.decoded, 0u);
  EXPECT_EQ(symbols[0], -1);
}

TEST(StreamEndTest, GroupedJoinTellsWhetherTheGroupsWereUsedExactly) {
  const std::vector<std::uint32_t> cdf = cdf_from_weights(std::vector<float>{1.0f, 1.0f});
  const SymbolLookup lookup(cdf);
  const std::vector<std::uint8_t> words = {5, 0, 0, 0, 7, 0, 0, 0, 0, 0, 1, 0};  // decodes a 0
  const std::uint8_t grouped[] = {0x85};
  std::array<std::size_t, 257> starts{};
  starts.fill(1);
  starts[0] = 0;  // group 0 holds the one byte
  std::vector<std::uint8_t> exponent(1);
  std::vector<std::uint8_t> out(2);
  bool consistent = false;
  ans_decode_bf16_grouped(words, lookup, exponent, grouped, starts, out.data(), consistent);
  EXPECT_TRUE(consistent);
  EXPECT_EQ(exponent[0], 0);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x05, 0x80}));
  starts[1] = 0;  // the byte is symbol 1's: symbol 0 overruns its empty group
  ans_decode_bf16_grouped(words, lookup, exponent, grouped, starts, out.data(), consistent);
  EXPECT_FALSE(consistent);
  EXPECT_EQ(exponent[0], 0);
}

TEST(FieldJoinTest, F16ReportsAnExponentBeyondFiveBits) {
  const std::vector<std::uint8_t> residual = {0xFF, 0x07, 0x00};  // codes 0x7FF and 0
  std::vector<std::uint8_t> out(4);
  EXPECT_TRUE(join_f16(std::vector<std::uint8_t>{31, 1}, residual.data(), out.data()));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0x04}));
  EXPECT_FALSE(join_f16(std::vector<std::uint8_t>{32, 1}, residual.data(), out.data()));
}

}  // namespace
}  // namespace codec_kernels
