/*
 * Pins the packer's bit order, masking, padding and width limits with streams small enough to work
 * out by hand.
 */
#include "base/bitpack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace base {
namespace {

TEST(Bitpack, CodesFillOneLsbFirstStreamWithTheLastBytePadded) {
  // Codes 0, 2 and 3 set 0x01, 0x04 and 0x08 of the first byte; code 8 opens the second.
  EXPECT_EQ(pack_lsb_first(std::vector<std::uint32_t>{1, 0, 1, 1, 0, 0, 0, 0, 1}, 1),
            (Bytes{0x0D, 0x01}));
  // 0x1F fills bits 0 to 4 and 0x01 starts at bit 5, giving 0x3F.
  EXPECT_EQ(pack_lsb_first(std::vector<std::uint32_t>{0x1F, 0x01}, 5), (Bytes{0x3F, 0x00}));
  // Bits above the width are dropped, and the full 32-bit width passes whole.
  EXPECT_EQ(pack_lsb_first(std::vector<std::uint32_t>{0xFFu, 0x10u}, 4), (Bytes{0x0F}));
  EXPECT_EQ(pack_lsb_first(std::vector<std::uint32_t>{0x12345678u, 0xFFFFFFFFu}, 32),
            (Bytes{0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(pack_lsb_first({}, 7).empty());
  EXPECT_THROW(pack_lsb_first(std::vector<std::uint32_t>{1}, 0), std::invalid_argument);
  EXPECT_THROW(pack_lsb_first(std::vector<std::uint32_t>{1}, 33), std::invalid_argument);
}

}  // namespace
}  // namespace base
