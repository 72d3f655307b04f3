/*
 * Checks scaled_share against a table of exact results, then its two errors.
 */
#include "base/ratio.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Ratio, SharesRoundToTheNearestWithHalvesToEvenAndStayExactPastSixtyFourBits) {
  struct Case {
    std::uint64_t whole, part, of, expected;
  };
  // 100 * 3 / 8 has quotient 37 and remainder 4; twice 4 equals 8, a tie, and odd 37 goes up to
  // 38. For 12.5 the even 12 stays.
  const Case cases[] = {
      {100, 1, 8, 12},       // 12.5
      {100, 3, 8, 38},       // 37.5
      {250, 1, 100, 2},      // 2.5
      {350, 1, 100, 4},      // 3.5
      {1001, 50, 100, 500},  // 500.5
      {5, 1, 2, 2},          // 2.5
      {100, 5, 5, 100},
      {0, 3, 7, 0},
      // The product passes 2^64; a double quotient would already have lost the last units.
      {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX - 1},
      {(std::uint64_t{1} << 53) + 1, 3, 2, 13510798882111490},  // (2^53+1)*1.5 = ...490.5 → even
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::scaled_share(c.whole, c.part, c.of), c.expected)
        << c.whole << " * " << c.part << " / " << c.of;
  }
  EXPECT_THROW(base::scaled_share(1, 1, 0), std::invalid_argument);
  // The doubled value fits in 128 bits; only the return to 64 bits fails.
  EXPECT_THROW(base::scaled_share(UINT64_MAX, 2, 1), std::overflow_error);
}

}  // namespace
