/*
 * Tests the byte layouts and the choice between compressed and raw storage. Small inputs with
 * results worked out by hand fix the exact byte order, and seeded random data then goes through
 * each layout and back. Grouped bytes are restored from byte symbols and from wide symbols, which
 * take different paths and must agree. Damaged sizes and symbols must raise the stated exceptions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/compress.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(ZstdOrRaw, KeepsTheFrameOnlyWhenStrictlyShorter) {
  const ZstdCompressor compressor(9);
  const CodedBytes empty = zstd_or_raw({}, compressor);
  EXPECT_EQ(empty.codec, "raw");
  EXPECT_TRUE(empty.payload.empty());

  const Bytes zeros(1 << 20, 0);
  const CodedBytes packed = zstd_or_raw(zeros, compressor);
  EXPECT_EQ(packed.codec, "zstd");
  EXPECT_LT(packed.payload.size(), 100u);
  EXPECT_EQ(base::zstd_decompress_frame(packed.payload, zeros.size()), zeros);

  // Search runs of zeros followed by a few random bytes for one whose frame is exactly as long
  // as the bytes: such a tie keeps raw.
  std::mt19937 random(7);
  // The expectation after the loops makes the test fail if no tie turned up; otherwise the
  // equal-length case could go untested unnoticed.
  bool tie_seen = false;
  for (int zeros_run = 1; zeros_run < 64 && !tie_seen; ++zeros_run) {
    for (int noise = 0; noise < 8 && !tie_seen; ++noise) {
      Bytes bytes(static_cast<std::size_t>(zeros_run), 0);
      for (int i = 0; i < noise; ++i) bytes.push_back(static_cast<std::uint8_t>(random()));
      if (compressor.compress(bytes).size() != bytes.size()) continue;
      tie_seen = true;
      const CodedBytes kept = zstd_or_raw(bytes, compressor);
      EXPECT_EQ(kept.codec, "raw");
      EXPECT_EQ(kept.payload, bytes);
    }
  }
  EXPECT_TRUE(tie_seen);
}

TEST(ByteGrouping, GroupsAndUngroupsByAscendingSymbol) {
  const Bytes raw = {10, 11, 12, 13, 14};
  // Symbol 0 stands at positions 1 and 4, symbol 1 at position 3, and symbol 2 at positions 0 and
  // 2, which gives 11 14, then 13, then 10 12.
  const std::vector<std::uint8_t> symbols = {2, 0, 2, 1, 0};
  const Bytes grouped = {11, 14, 13, 10, 12};
  EXPECT_EQ(group_bytes_by_symbol(raw, symbols, 3), grouped);
  EXPECT_EQ(ungroup_bytes_by_symbol(grouped, symbols, 3), raw);
  const Symbols wide = {2, 0, 2, 1, 0};
  EXPECT_EQ(group_bytes_by_symbol(raw, wide, 3), grouped);
  EXPECT_EQ(ungroup_bytes_by_symbol(grouped, wide, 3), raw);

  // Symbols outside the alphabet fall into no group; the reader refuses such a stream.
  EXPECT_EQ(group_bytes_by_symbol(raw, symbols, 2), (Bytes{11, 14, 13}));
  EXPECT_THAT(
      [&] { ungroup_bytes_by_symbol(raw, symbols, 2); },
      ThrowsMessage<IntegrityError>(StrEq("conditional byte stream was not consumed exactly")));
  // A negative symbol needs the wide type. Four of the five symbols have a group here, so the byte
  // count cannot match.
  const Symbols negative = {0, -1, 1, 0, 1};
  EXPECT_THAT(
      [&] { ungroup_bytes_by_symbol(raw, negative, 3); },
      ThrowsMessage<IntegrityError>(StrEq("conditional byte stream was not consumed exactly")));

  EXPECT_TRUE(group_bytes_by_symbol({}, std::vector<std::uint8_t>{}, 3).empty());
  EXPECT_TRUE(ungroup_bytes_by_symbol({}, std::vector<std::uint8_t>{}, 3).empty());

  const std::vector<std::uint8_t> four = {0, 1, 0, 1};
  EXPECT_THAT([&] { group_bytes_by_symbol(raw, four, 3); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("conditional byte grouping requires one byte per symbol")));
  EXPECT_THAT([&] { ungroup_bytes_by_symbol(raw, four, 3); },
              ThrowsMessage<FormatError>(StrEq("conditional byte stream has the wrong size")));
}

// Byte symbols are restored in four quarters side by side: runs that cross the quarters, lengths
// that leave a tail, and symbols past the alphabet in any quarter.
TEST(ByteGrouping, ByteSymbolsRestoreAsWideOnesDo) {
  std::mt19937 random(5);
  for (const std::size_t length : {1u, 3u, 4u, 7u, 64u, 1001u, 40003u}) {
    std::vector<std::uint8_t> symbols(length);
    for (std::size_t i = 0; i < length; ++i) {
      // Two thirds of the symbols are set to 2 and the rest are drawn from 0 to 5, which makes
      // long runs of one symbol likely.
      symbols[i] = random() % 3 == 0 ? static_cast<std::uint8_t>(random() % 6) : 2;
    }
    Bytes raw(length);
    for (auto& b : raw) b = static_cast<std::uint8_t>(random());
    const Symbols wide(symbols.begin(), symbols.end());
    const Bytes grouped = group_bytes_by_symbol(raw, symbols, 6);
    EXPECT_EQ(ungroup_bytes_by_symbol(grouped, symbols, 6), raw) << length;
    EXPECT_EQ(ungroup_bytes_by_symbol(grouped, wide, 6), raw) << length;
    // The joined form must equal a plain BF16 join of the ungrouped bytes, so this checks
    // ungrouping and joining in one go.
    EXPECT_EQ(join_bf16_grouped(grouped, symbols, 6), join_float_fields(symbols, raw, "BF16"))
        << length;
    EXPECT_THROW(join_bf16_grouped(ByteView(grouped).first(length - 1), symbols, 6), FormatError);
    // 6 is the first value past the alphabet. The grouped bytes keep their length, so the size
    // check passes and only the group count can reveal the bad symbol. The position is random, so
    // it may fall anywhere in the stream.
    symbols[length - 1 - random() % length] = 6;
    EXPECT_THROW(ungroup_bytes_by_symbol(grouped, symbols, 6), IntegrityError) << length;
    EXPECT_THROW(join_bf16_grouped(grouped, symbols, 6), IntegrityError) << length;
  }
}

TEST(ByteGrouping, RoundTripsRandomStreams) {
  std::mt19937 random(3);
  // Alphabet 1 puts the whole stream into one group and leaves its order as it was; 256 allows the
  // full range of a byte.
  for (const int alphabet : {1, 2, 7, 256}) {
    Bytes raw(5000);
    std::vector<std::uint8_t> symbols(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      raw[i] = static_cast<std::uint8_t>(random());
      symbols[i] = static_cast<std::uint8_t>(random() % static_cast<unsigned>(alphabet));
    }
    const Bytes grouped = group_bytes_by_symbol(raw, symbols, alphabet);
    // The symbols are all below the alphabet, so no byte may be dropped.
    ASSERT_EQ(grouped.size(), raw.size());
    EXPECT_EQ(ungroup_bytes_by_symbol(grouped, symbols, alphabet), raw) << alphabet;
  }
}

}  // namespace
}  // namespace vellox::zediduradi_codec

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(CodePacking, PacksLeastSignificantBitFirst) {
  EXPECT_THAT(detail::pack_codes(std::vector<std::uint32_t>{1, 2, 3}, 3), ElementsAre(0xD1, 0x00));
  // 5 fills bits 0 to 10, 17 starts at bit 11 and gives 0x88, and 1023 starts at bit 22. The 33rd
  // bit is the zero top bit of 1023, which still costs a fifth byte.
  EXPECT_THAT(detail::pack_codes(std::vector<std::uint32_t>{5, 17, 1023}, 11),
              ElementsAre(0x05, 0x88, 0xC0, 0xFF, 0x00));
  // 9 is 1001 in binary, and its low three bits are those of 1.
  EXPECT_EQ(detail::pack_codes(std::vector<std::uint32_t>{9}, 3),
            detail::pack_codes(std::vector<std::uint32_t>{1}, 3));
  EXPECT_TRUE(detail::pack_codes(std::vector<std::uint32_t>{7, 7}, 0).empty());
  // The full width must keep the top bits and must not spill into the next code.
  EXPECT_THAT(detail::pack_codes(std::vector<std::uint32_t>{0xFFFFFFFF, 1}, 32),
              ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0));

  // Nine bits are used. The seven padding bits of 0xFE are set, and the reader ignores them.
  EXPECT_THAT(detail::unpack_codes(Bytes{0xD1, 0xFE}, 3, 3), ElementsAre(1, 2, 3));
  EXPECT_THAT(detail::unpack_codes({}, 0, 2), ElementsAre(0, 0));
  // Nine bits need exactly two bytes, so one byte is too short and three are too long.
  for (const Bytes& wrong : {Bytes{0xD1}, Bytes{0xD1, 0x00, 0x00}}) {
    EXPECT_THAT(
        [&] { detail::unpack_codes(wrong, 3, 3); },
        ThrowsMessage<FormatError>(StrEq("zediduradi packed-code stream has the wrong size")));
  }
  // A count whose bit total overflows is a wrong size, not a huge allocation.
  EXPECT_THROW(detail::unpack_codes(Bytes{1}, 32, UINT64_MAX / 8), FormatError);

  std::mt19937 random(9);
  for (const int bits : {1, 5, 11, 24, 32}) {
    std::vector<std::uint32_t> values(257);
    // The shift leaves values that fit the width, so packing loses nothing. With 257 codes, the
    // streams of 1, 5 and 11 bits end in a partly filled byte.
    for (auto& v : values) v = static_cast<std::uint32_t>(random()) >> (32 - bits);
    const std::vector<std::uint64_t> back =
        detail::unpack_codes(detail::pack_codes(values, bits), bits, values.size());
    EXPECT_EQ(std::vector<std::uint64_t>(values.begin(), values.end()), back) << bits;
  }
}

TEST(ByteLayouts, ShuffleNibblesAndBitPlanes) {
  EXPECT_EQ(shuffle_element_size("BF16"), 2);
  EXPECT_EQ(shuffle_element_size("F32"), 4);
  EXPECT_EQ(shuffle_element_size("I64"), 8);
  for (const char* none : {"U8", "I4", "Q8_0", "NOPE"})
    EXPECT_EQ(shuffle_element_size(none), std::nullopt);

  EXPECT_THAT(byte_shuffle(Bytes{0, 1, 2, 3, 4, 5}, 2), ElementsAre(0, 2, 4, 1, 3, 5));
  EXPECT_THAT(byte_unshuffle(Bytes{0, 2, 4, 1, 3, 5}, 2), ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_THAT(
      [] { byte_shuffle(Bytes(5, 0), 2); },
      ThrowsMessage<std::invalid_argument>(StrEq("byte shuffle requires complete elements")));
  EXPECT_THAT([] { byte_unshuffle(Bytes(5, 0), 2); },
              ThrowsMessage<FormatError>(StrEq("byte-shuffled payload has an invalid size")));

  EXPECT_THAT(split_nibbles(Bytes{0xAB, 0xCD}), ElementsAre(0x0B, 0x0D, 0x0A, 0x0C));
  EXPECT_THAT(join_nibbles(Bytes{0x10, 0x02}, 1), ElementsAre(0x30));
  EXPECT_THAT(join_nibbles(Bytes{0x00, 0x1F}, 1), ElementsAre(0xF0));
  EXPECT_TRUE(join_nibbles({}, 0).empty());
  // Three bytes are twice no size. The last value doubles to 2 in 64 bits, so it shows that a huge
  // size is still refused.
  for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{2}, UINT64_MAX / 2 + 2}) {
    EXPECT_THAT([&] { join_nibbles(Bytes(3, 0), size); },
                ThrowsMessage<FormatError>(StrEq("nibble payload has an invalid size")));
  }

  // With three bytes, bit 0 of the first lands at 0, bit 1 of the second at 3 + 1 = 4 and bit 7 of
  // the third at 21 + 2 = 23, giving 0x11, 0x00 and 0x80.
  EXPECT_THAT(split_bitplanes(Bytes{0x01, 0x02, 0x80}), ElementsAre(0x11, 0x00, 0x80));
  EXPECT_THAT(split_bitplanes(Bytes{0x0F, 0xF0, 0x01}), ElementsAre(0x4D, 0x22, 0x49));
  EXPECT_THAT(join_bitplanes(Bytes{0x4D, 0x22, 0x49}), ElementsAre(0x0F, 0xF0, 0x01));
  EXPECT_THAT(join_bitplanes(Bytes{0xFF}), ElementsAre(0xFF));
  // Empty input must give empty output from each layout, not an error.
  for (const auto& f : {byte_shuffle(Bytes{}, 4), byte_unshuffle(Bytes{}, 4), split_nibbles({}),
                        split_bitplanes({}), join_bitplanes({})}) {
    EXPECT_TRUE(f.empty());
  }

  std::mt19937 random(13);
  for (const std::size_t length : {1u, 7u, 64u, 1001u}) {
    // Eight bytes per unit of length make the size a multiple of each element size tried below.
    Bytes raw(length * 8);
    for (auto& b : raw) b = static_cast<std::uint8_t>(random());
    for (const std::size_t e : {1u, 2u, 4u, 8u}) {
      EXPECT_EQ(byte_unshuffle(byte_shuffle(raw, e), e), raw);
    }
    EXPECT_EQ(join_nibbles(split_nibbles(raw), raw.size()), raw);
    // Three bytes fewer leave a length that is not a multiple of 8, so the bit planes do not start
    // on byte boundaries.
    const Bytes odd(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length * 8 - 3));
    EXPECT_EQ(join_bitplanes(split_bitplanes(odd)), odd);
  }
}

}  // namespace
}  // namespace vellox::zediduradi_codec
