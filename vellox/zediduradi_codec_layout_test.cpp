/*
 * Checks the choice between a zstd frame and raw bytes, and the grouping of bytes by a parallel
 * stream of symbols. The grouping is pinned by a small hand-worked case, run with both symbol
 * widths, and then by random round trips. Error cases match the exception type and the exact
 * message, so rewording a message in the codec breaks them. The random generators have fixed
 * seeds, which makes each run see the same data.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/compress.hpp"
#include "vellox/errors.hpp"
#include "vellox/zediduradi_codec_streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(ZstdOrRaw, KeepsTheFrameOnlyWhenStrictlyShorter) {
  const ZstdCompressor compressor(9);
  // No frame can be shorter than zero bytes, so empty input has to come back as raw.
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
  // The length of a frame depends on the compressor, so the tie is searched for rather than
  // written down; the check after the loops fails if none turned up, since the tie rule would then
  // be untested.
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
  // Symbol 0 sits at positions 1 and 4 (bytes 11, 14), symbol 1 at position 3 (13) and symbol 2 at
  // positions 0 and 2 (10, 12); within a group the input order is kept.
  const std::vector<std::uint8_t> symbols = {2, 0, 2, 1, 0};
  const Bytes grouped = {11, 14, 13, 10, 12};
  EXPECT_EQ(group_bytes_by_symbol(raw, symbols, 3), grouped);
  EXPECT_EQ(ungroup_bytes_by_symbol(grouped, symbols, 3), raw);
  const Symbols wide = {2, 0, 2, 1, 0};
  EXPECT_EQ(group_bytes_by_symbol(raw, wide, 3), grouped);
  EXPECT_EQ(ungroup_bytes_by_symbol(grouped, wide, 3), raw);

  // Symbols outside the alphabet fall into no group; the reader refuses such a stream.
  EXPECT_EQ(group_bytes_by_symbol(raw, symbols, 2), (Bytes{11, 14, 13}));
  // With alphabet 2 the two symbols of value 2 are not covered, so only 3 of the 5 bytes are
  // accounted for.
  EXPECT_THAT(
      [&] { ungroup_bytes_by_symbol(raw, symbols, 2); },
      ThrowsMessage<IntegrityError>(StrEq("conditional byte stream was not consumed exactly")));
  // A negative symbol is left out in the same way: 4 of 5 are covered.
  const Symbols negative = {0, -1, 1, 0, 1};
  EXPECT_THAT(
      [&] { ungroup_bytes_by_symbol(raw, negative, 3); },
      ThrowsMessage<IntegrityError>(StrEq("conditional byte stream was not consumed exactly")));

  EXPECT_TRUE(group_bytes_by_symbol({}, std::vector<std::uint8_t>{}, 3).empty());
  EXPECT_TRUE(ungroup_bytes_by_symbol({}, std::vector<std::uint8_t>{}, 3).empty());

  // Four symbols for five bytes: the writer reports a bad argument, the reader a malformed stream.
  const std::vector<std::uint8_t> four = {0, 1, 0, 1};
  EXPECT_THAT([&] { group_bytes_by_symbol(raw, four, 3); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("conditional byte grouping requires one byte per symbol")));
  EXPECT_THAT([&] { ungroup_bytes_by_symbol(raw, four, 3); },
              ThrowsMessage<FormatError>(StrEq("conditional byte stream has the wrong size")));
}

TEST(ByteGrouping, RoundTripsRandomStreams) {
  std::mt19937 random(3);
  // From a single group, where grouping changes nothing, to the full range of a byte symbol.
  for (const int alphabet : {1, 2, 7, 256}) {
    Bytes raw(5000);
    std::vector<std::uint8_t> symbols(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      raw[i] = static_cast<std::uint8_t>(random());
      // The remainder keeps every symbol inside the alphabet, so no byte is dropped and the sizes
      // must agree.
      symbols[i] = static_cast<std::uint8_t>(random() % static_cast<unsigned>(alphabet));
    }
    const Bytes grouped = group_bytes_by_symbol(raw, symbols, alphabet);
    ASSERT_EQ(grouped.size(), raw.size());
    EXPECT_EQ(ungroup_bytes_by_symbol(grouped, symbols, alphabet), raw) << alphabet;
  }
}

}  // namespace
}  // namespace vellox::zediduradi_codec
