/*
 * Checks that splitting float fields into exponents and residuals gives the expected bits, and
 * that joining them restores the same bytes. Fixed words pin down the bit positions for BF16, F16
 * and F32, then random data with special values goes through both directions. The joins are run
 * with byte symbols and with wide ones. The last test fixes the exception types and messages for
 * wrong sizes and dtypes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

Bytes le16(std::initializer_list<std::uint16_t> words) {
  Bytes out;
  for (const std::uint16_t w : words) base::store_le(out, w);
  return out;
}

TEST(FloatFields, SplitsByTheBitRuleOfEachDtype) {
  // These are 1.0, -1.0 and a NaN. The first two differ only in the sign, which shows up as 0x80
  // in the residual and leaves the exponent at 127.
  const FloatFields bf16 = split_float_fields(le16({0x3F80, 0xBF80, 0x7FC0}), "BF16");
  EXPECT_THAT(bf16.exponent, ElementsAre(127, 127, 255));
  EXPECT_THAT(bf16.residual, ElementsAre(0x00, 0x80, 0x40));
  EXPECT_EQ(bf16.exponent_alphabet, 256);
  EXPECT_EQ(bf16.residual_bits, 8);

  const FloatFields f16 = split_float_fields(le16({0x3C00, 0xFC00, 0x0001}), "F16");
  EXPECT_THAT(f16.exponent, ElementsAre(15, 31, 0));
  EXPECT_EQ(f16.residual.size(), 5u);  // 33 bits
  // The second word has only its sign set outside the exponent, hence 1024, bit 10 of the code.
  // The third is the smallest subnormal, with exponent 0 and code 1.
  EXPECT_THAT(detail::unpack_codes(f16.residual, 11, 3), ElementsAre(0, 1024, 1));
  EXPECT_EQ(f16.exponent_alphabet, 32);
  EXPECT_EQ(f16.residual_bits, 11);
  // Five elements need 55 bits, which round up to 7 bytes.
  EXPECT_EQ(split_float_fields(Bytes(10, 0), "F16").residual.size(), 7u);

  // The words are 0x3F800000 and 0xBF800001 in little-endian order, so the second residual carries
  // both a low mantissa bit and the sign.
  const FloatFields f32 =
      split_float_fields(Bytes{0, 0, 0x80, 0x3F, 0x01, 0x00, 0x80, 0xBF}, "F32");
  EXPECT_THAT(f32.exponent, ElementsAre(127, 127));
  EXPECT_THAT(f32.residual, ElementsAre(0, 0, 0, 0x01, 0x00, 0x80));
  EXPECT_EQ(f32.exponent_alphabet, 256);
  EXPECT_EQ(f32.residual_bits, 24);

  const FloatFields empty = split_float_fields({}, "BF16");
  EXPECT_TRUE(empty.exponent.empty());
  EXPECT_TRUE(empty.residual.empty());
  EXPECT_TRUE(join_float_fields(Bytes{}, {}, "F32").empty());
}

TEST(FloatFields, RoundTripsEveryWordIncludingSpecialValues) {
  std::mt19937 random(5);
  for (const char* dtype : {"BF16", "F16", "F32"}) {
    const std::size_t width = std::string(dtype) == "F32" ? 4 : 2;
    // The count 4099 is odd on purpose for F16: 4099 * 11 is 45089 bits, one more than a multiple
    // of 8, so the packed stream ends in a partly filled byte.
    Bytes raw(width * 4099);
    for (auto& b : raw) b = static_cast<std::uint8_t>(random());
    // Negative zero, an infinity, a NaN with payload and a subnormal at the front.
    const std::vector<std::uint32_t> special =
        width == 2 ? std::vector<std::uint32_t>{0x8000, 0x7C00, 0x7E01, 0x0001}
                   : std::vector<std::uint32_t>{0x80000000, 0x7F800000, 0x7FC00123, 0x00000001};
    // The two-byte patterns are special as F16. Read as BF16, 0x7C00 has exponent 248 and is an
    // ordinary number.
    for (std::size_t i = 0; i < special.size(); ++i) {
      for (std::size_t b = 0; b < width; ++b) {
        raw[width * i + b] = static_cast<std::uint8_t>(special[i] >> (8 * b));
      }
    }
    const FloatFields fields = split_float_fields(raw, dtype);
    // The comparison is on bytes, not on float values, so NaN payloads and the sign of zero count
    // too.
    EXPECT_EQ(join_float_fields(fields.exponent, fields.residual, dtype), raw) << dtype;
    // The decoder hands over 32-bit symbols.
    const Symbols wide(fields.exponent.begin(), fields.exponent.end());
    EXPECT_EQ(join_float_fields(wide, fields.residual, dtype), raw) << dtype;
  }
}

TEST(FloatFields, RefusesWrongSizesAndDtypes) {
  EXPECT_THROW(split_float_fields(Bytes(3, 0), "F16"), std::invalid_argument);
  EXPECT_THROW(split_float_fields(Bytes(6, 0), "F32"), std::invalid_argument);
  // Three bytes would be a bad size for a two-byte or four-byte dtype too, but the size is checked
  // only inside a known dtype's branch, so the dtype error is the one raised.
  EXPECT_THAT([] { split_float_fields(Bytes(3, 0), "F64"); },
              ThrowsMessage<std::invalid_argument>(StrEq("unsupported field-split dtype: F64")));
  const Bytes ten(10, 1);
  EXPECT_THAT([&] { join_float_fields(ten, Bytes(9, 0), "F64"); },
              ThrowsMessage<FormatError>(StrEq("unsupported field-join dtype: F64")));
  EXPECT_THAT([&] { join_float_fields(ten, Bytes(9, 0), "BF16"); },
              ThrowsMessage<FormatError>(StrEq("BF16 residual has the wrong symbol count")));
  // 31 / 3 is 10, the right count, so only the remainder gives this size away.
  EXPECT_THAT([&] { join_float_fields(ten, Bytes(31, 0), "F32"); },
              ThrowsMessage<FormatError>(StrEq("F32 residual has the wrong byte count")));
  // Ten elements take 110 bits, so 14 bytes; the fifteenth is one too many.
  EXPECT_THAT(
      [&] { join_float_fields(ten, Bytes(15, 0), "F16"); },
      ThrowsMessage<FormatError>(StrEq("zediduradi packed-code stream has the wrong size")));
}

}  // namespace
}  // namespace vellox::zediduradi_codec
