/*
 * Tests the auxiliary stream codecs by round trip, by the cost rule that picks a codec, and by the
 * errors that damaged records give. The inputs come from fixed seeds of std::mt19937, whose output
 * the standard defines, so the codec choices repeat from run to run. One shared compressor and
 * decompressor serve the tests, and decode() feeds an encoder's result back to the reader. The
 * damage test starts from one sound record and applies each mutation to a fresh copy of it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/compress.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

const ZstdCompressor COMPRESSOR(9);
const ZstdDecompressor DECOMPRESSOR;
// The reader keeps this text in an unnamed namespace of aux.cpp, so the copy here has to follow
// any change there.
const std::string MALFORMED = "K-quant scale anchor metadata is malformed";

// Q4_K auxiliary bytes of `blocks` blocks whose scales follow the anchor rule: few distinct
// values, so the anchor codec's savings outweigh its metadata on long streams.
Bytes k_auxiliary(std::size_t blocks, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out;
  for (std::size_t k = 0; k < blocks; ++k) {
    std::array<int, 8> s{};
    std::array<int, 8> m{};
    for (int j = 0; j < 8; ++j) {
      // The s values lie in 40 to 47 and the m values in 0 to 3, well below the 63 that is placed
      // in each group next.
      s[j] = 40 + static_cast<int>(random() % 8);
      m[j] = static_cast<int>(random() % 4);
    }
    // One entry of each group of eight is raised to 63, the largest six-bit value. That is the
    // anchor the split looks for; without it the encoder falls back to a byte codec.
    s[random() % 8] = 63;
    m[random() % 8] = 63;
    // d varies between 0x3C00 and 0x3C3F and is written low byte first, followed by the constant
    // 0x3000. These four bytes are the block's base part, and twelve packed bytes follow, so a
    // block takes 16.
    const std::uint16_t d = static_cast<std::uint16_t>(0x3C00 + random() % 64);
    out.push_back(static_cast<std::uint8_t>(d));
    out.push_back(static_cast<std::uint8_t>(d >> 8));
    out.push_back(0x00);
    out.push_back(0x30);
    // A byte holds s[j] in its low six bits and bits 4 and 5 of s[j + 4] in its top two. With s[j]
    // = 63 and s[j + 4] = 45 that is 63 | (2 << 6) = 191, and the remaining low four bits of 45,
    // which are 13, go into the last loop.
    for (int j = 0; j < 4; ++j)
      out.push_back(static_cast<std::uint8_t>(s[j] | ((s[j + 4] >> 4) << 6)));
    for (int j = 0; j < 4; ++j)
      out.push_back(static_cast<std::uint8_t>(m[j] | ((m[j + 4] >> 4) << 6)));
    // The low nibble completes s[j + 4] and the high nibble completes m[j + 4].
    for (int j = 0; j < 4; ++j) {
      out.push_back(static_cast<std::uint8_t>((s[j + 4] & 15) | ((m[j + 4] & 15) << 4)));
    }
  }
  return out;
}

// The dtype and block count are passed beside the details because the reader compares them with
// the copies inside the details.
Bytes decode(const CodedAuxiliary& coded, std::size_t raw_size, std::size_t width,
             const std::string& dtype, std::uint64_t blocks) {
  return decode_auxiliary_stream(coded.payload, base::Json(coded.codec), raw_size, width,
                                 DECOMPRESSOR, coded.details, base::Json(dtype),
                                 base::Json(static_cast<unsigned long long>(blocks)));
}

TEST(ByteCodecs, ChooseTheShortestWithNameOrderOnTies) {
  const CodedBytes empty = best_byte_codec({}, 2, COMPRESSOR);
  EXPECT_EQ(empty.codec, "raw");
  EXPECT_TRUE(empty.payload.empty());

  // Constant-stride data: the shuffled frame is shortest.
  Bytes strided;
  // The first byte of each pair changes and the second stays 0x3C, so the shuffle gathers 4000
  // equal bytes into one run.
  for (int i = 0; i < 4000; ++i) {
    strided.push_back(static_cast<std::uint8_t>(i * 7));
    strided.push_back(0x3C);
  }
  const CodedBytes shuffled = best_byte_codec(strided, 2, COMPRESSOR);
  EXPECT_EQ(shuffled.codec, "byte-shuffle-zstd");
  EXPECT_EQ(byte_unshuffle(base::zstd_decompress_frame(shuffled.payload, strided.size()), 2),
            strided);

  // All zeros: the shuffled and the plain frames are equally long, and the shuffle sorts first.
  const Bytes zeros(1000, 0);
  // Checks the premise of the tie; if the two frames differed in length, the next expectation
  // would no longer test the name order.
  ASSERT_EQ(COMPRESSOR.compress(byte_shuffle(zeros, 2)).size(), COMPRESSOR.compress(zeros).size());
  EXPECT_EQ(best_byte_codec(zeros, 2, COMPRESSOR).codec, "byte-shuffle-zstd");

  std::mt19937 random(2);
  // Sixty-four random bytes do not shrink, and the frame overhead makes both zstd candidates
  // longer than the input.
  Bytes noise(64);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  const CodedBytes raw = best_byte_codec(noise, 2, COMPRESSOR);
  EXPECT_EQ(raw.codec, "raw");
  EXPECT_EQ(raw.payload, noise);
  // Five bytes cannot be shuffled at width 2, and the error reaches the caller although raw would
  // have been possible.
  EXPECT_THROW(best_byte_codec(Bytes(5, 0), 2, COMPRESSOR), std::invalid_argument);
}

TEST(AuxiliaryStreams, ScaleAnchorCodecWinsWhereItPaysForItsMetadata) {
  const Bytes raw = k_auxiliary(2000, 1);
  const CodedAuxiliary coded = encode_auxiliary_stream(raw, 16, COMPRESSOR, "Q4_K", 2000);
  ASSERT_EQ(coded.codec, "k-scale-anchor-ans-v1");
  const base::JsonObject& details = coded.details.as_object();
  EXPECT_EQ(details.size(), 13u);
  // With 2000 blocks, 4 base bytes, 2 positions and 14 residual symbols per block give 8000, 4000
  // and 28000. A position is one of 8 places and a residual is a six-bit value, hence the
  // alphabets 8 and 64.
  EXPECT_EQ(*details.find("base_raw_bytes"), base::Json(8000));
  EXPECT_EQ(*details.find("base_width"), base::Json(4));
  EXPECT_EQ(*details.find("positions"), base::Json(4000));
  EXPECT_EQ(*details.find("residual_symbols"), base::Json(28000));
  EXPECT_EQ(*details.find("position_alphabet"), base::Json(8));
  EXPECT_EQ(*details.find("residual_alphabet"), base::Json(64));
  EXPECT_EQ(*details.find("dtype"), base::Json("Q4_K"));
  EXPECT_EQ(decode(coded, raw.size(), 16, "Q4_K", 2000), raw);

  // The choice weighs stored bytes plus the metadata text of each candidate.
  const CodedBytes baseline = best_byte_codec(raw, 16, COMPRESSOR);
  const auto cost = [](const std::string& codec, std::size_t stored, const base::Json& d) {
    return stored + base::write_json(base::Json(base::JsonObject{{"codec", codec}, {"details", d}}),
                                     {.sort_keys = true, .ascii_only = true})
                        .size();
  };
  EXPECT_LT(cost(coded.codec, coded.payload.size(), coded.details),
            cost(baseline.codec, baseline.payload.size(), base::Json::object()));
  // Pins the length of {"codec":"zstd","details":{}}, written without spaces.
  EXPECT_EQ(cost("zstd", 0, base::Json::object()), 29u);

  // One block cannot pay for 13 keys and two codebooks.
  const Bytes one = k_auxiliary(1, 2);
  const CodedAuxiliary small = encode_auxiliary_stream(one, 16, COMPRESSOR, "Q5_K", 1);
  EXPECT_NE(small.codec, "k-scale-anchor-ans-v1");
  EXPECT_TRUE(small.details.as_object().empty());

  // Scales without their anchors, and types without scale anchors, keep the byte codec.
  Bytes no_anchor = k_auxiliary(2000, 3);
  // Bytes 4 to 7 and 12 to 15 of the first block hold all the bits of its eight s values, so
  // clearing them removes that group's 63. This one block is enough to make the whole stream fall
  // back.
  no_anchor[4] = no_anchor[5] = no_anchor[6] = no_anchor[7] = 0;
  no_anchor[12] = no_anchor[13] = no_anchor[14] = no_anchor[15] = 0;
  const CodedAuxiliary fallback = encode_auxiliary_stream(no_anchor, 16, COMPRESSOR, "Q4_K", 2000);
  EXPECT_NE(fallback.codec, "k-scale-anchor-ans-v1");
  EXPECT_TRUE(fallback.details.as_object().empty());
  EXPECT_EQ(decode(fallback, no_anchor.size(), 16, "Q4_K", 2000), no_anchor);
  // Q8_0 is no K-quant, so the encoder returns the byte codec's result before it tries a split.
  const CodedAuxiliary q8 = encode_auxiliary_stream(Bytes(4000, 1), 2, COMPRESSOR, "Q8_0", 2000);
  EXPECT_TRUE(q8.details.as_object().empty());
  EXPECT_EQ(decode(q8, 4000, 2, "Q8_0", 2000), Bytes(4000, 1));
}

TEST(AuxiliaryStreams, Q6KAndTheRangeCodedTwin) {
  std::mt19937 random(6);
  Bytes raw;
  for (int k = 0; k < 1500; ++k) {
    for (int j = 0; j < 16; ++j) raw.push_back(static_cast<std::uint8_t>(random() % 4));
    // The index counts back from the end, so the anchor must be set before the two base bytes are
    // appended. As a signed byte 0x80 is -128, larger in magnitude than the other values, 0 to 3.
    raw[raw.size() - 16 + random() % 16] = 0x80;
    raw.push_back(0x12);
    raw.push_back(static_cast<std::uint8_t>(random() % 3));
  }
  const CodedAuxiliary coded = encode_auxiliary_stream(raw, 18, COMPRESSOR, "Q6_K", 1500);
  ASSERT_EQ(coded.codec, "k-scale-anchor-ans-v1");
  EXPECT_EQ(decode(coded, raw.size(), 18, "Q6_K", 1500), raw);

  // The same layout with both streams range coded.
  const KScaleAnchors split = split_k_scale_anchors(raw, 1500, "Q6_K");
  const CodedBytes base_part = best_byte_codec(split.base, 2, COMPRESSOR);
  const EntropyStream positions = range_encode_symbols(split.positions, 16);
  const EntropyStream residual = range_encode_symbols(split.residual, 256);
  // The ANS record's details can be reused because both encoders build the same codebooks from the
  // same symbols; the two lengths and the base codec are set again from the parts used here.
  CodedAuxiliary twin{"k-scale-anchor-range-v1", base_part.payload, coded.details};
  twin.details["base_codec"] = base_part.codec;
  twin.details["base_bytes"] = static_cast<unsigned long long>(base_part.payload.size());
  twin.details["position_bytes"] = static_cast<unsigned long long>(positions.compressed.size());
  twin.payload.insert(twin.payload.end(), positions.compressed.begin(), positions.compressed.end());
  twin.payload.insert(twin.payload.end(), residual.compressed.begin(), residual.compressed.end());
  EXPECT_EQ(decode(twin, raw.size(), 18, "Q6_K", 1500), raw);
}

// Damaged metadata and payloads of the scale anchor codec, each with the error the reader gives.
TEST(AuxiliaryStreams, RefusesDamagedScaleAnchorRecords) {
  const Bytes raw = k_auxiliary(300, 9);
  const CodedAuxiliary coded = encode_auxiliary_stream(raw, 16, COMPRESSOR, "Q4_K", 300);
  ASSERT_EQ(coded.codec, "k-scale-anchor-ans-v1");
  // Dereferences the lookup and the integer directly, so it may be called just for keys that the
  // encoder writes.
  const auto field = [&](const char* key) { return *coded.details.find(key)->to_int64(); };
  const auto base_bytes = static_cast<std::size_t>(field("base_bytes"));
  const auto position_bytes = static_cast<std::size_t>(field("position_bytes"));

  struct Mutation {
    const char* name;
    std::function<void(base::Json& details, Bytes& payload, std::string& dtype, base::Json& blocks)>
        apply;
    std::string message;  // empty: any of the service's errors or an argument error
  };
  // The record has 300 blocks, so the sound sizes are 1200 base bytes, 600 positions and 4200
  // residual symbols, and several rows miss one of them narrowly. Removing 4 bytes keeps the
  // payload word aligned and reaches the decoder, while removing 1 byte fails the alignment check.
  const std::vector<Mutation> mutations = {
      {"no positions", [](auto& d, auto&, auto&, auto&) { d.as_object().erase("positions"); },
       MALFORMED},
      {"zero blocks",
       [](auto& d, auto&, auto&, auto& b) {
         // Both counts become 0, so they still agree and it is the rule that the block count must
         // be positive that refuses them.
         d["blocks"] = 0;
         b = 0;
       },
       MALFORMED},
      {"other dtype", [](auto& d, auto&, auto&, auto&) { d["dtype"] = "Q5_K"; }, MALFORMED},
      {"record dtype", [](auto&, auto&, auto& t, auto&) { t = "Q8_0"; }, MALFORMED},
      {"blocks differ", [](auto&, auto&, auto&, auto& b) { b = 301; }, MALFORMED},
      {"float width", [](auto& d, auto&, auto&, auto&) { d["base_width"] = 4.0; }, MALFORMED},
      {"negative base", [](auto& d, auto&, auto&, auto&) { d["base_bytes"] = -1; }, MALFORMED},
      {"parts past the end",
       [&](auto& d, auto& p, auto&, auto&) {
         // One byte more than what is left after the base, the smallest length that runs past the
         // end.
         d["position_bytes"] = static_cast<unsigned long long>(p.size() - base_bytes + 1);
       },
       MALFORMED},
      {"huge position count",
       [](auto& d, auto&, auto&, auto&) {
         // The value exceeds 64 bits and saturates to INT64_MAX, so it passes the test for a
         // positive count and is refused by the limit per block.
         d["positions"] = base::Json::integer_from_text("99999999999999999999");
       },
       ""},
      {"huge residual count", [](auto& d, auto&, auto&, auto&) { d["residual_symbols"] = 1 << 30; },
       "Q4/Q5_K scale anchor streams are malformed"},
      {"residual short", [](auto& d, auto&, auto&, auto&) { d["residual_symbols"] = 300 * 14 - 1; },
       ""},
      {"truncated residual", [](auto&, auto& p, auto&, auto&) { p.erase(p.end() - 4, p.end()); },
       ""},
      {"cut mid word", [](auto&, auto& p, auto&, auto&) { p.pop_back(); },
       "zediduradi ANS payload is not word aligned"},
      {"flipped position word",
       [&](auto&, auto& p, auto&, auto&) { p[base_bytes + position_bytes - 2] ^= 0x10; }, ""},
      {"wrong codebook",
       [](auto& d, auto&, auto&, auto&) { d["residual_codebook"] = base::parse_json("[[0,5]]"); },
       ""},
      {"empty codebook",
       [](auto& d, auto&, auto&, auto&) { d["position_codebook"] = base::Json::array(); },
       "zediduradi range codebook is empty"},
      {"base codec nests",
       [](auto& d, auto&, auto&, auto&) { d["base_codec"] = "k-scale-anchor-ans-v1"; }, MALFORMED},
      {"base of the wrong size", [](auto& d, auto&, auto&, auto&) { d["base_raw_bytes"] = 1199; },
       ""},
  };
  for (const Mutation& mutation : mutations) {
    // Fresh copies for each row keep one mutation from showing up in the next.
    base::Json details = coded.details;
    Bytes payload = coded.payload;
    std::string dtype = "Q4_K";
    base::Json blocks = 300;
    mutation.apply(details, payload, dtype, blocks);
    const auto call = [&] {
      decode_auxiliary_stream(payload, base::Json(coded.codec), raw.size(), 16, DECOMPRESSOR,
                              details, base::Json(dtype), blocks);
    };
    if (mutation.message.empty()) {
      EXPECT_ANY_THROW(call()) << mutation.name;
    } else {
      try {
        call();
        ADD_FAILURE() << mutation.name << ": no error";
      } catch (const std::exception& error) {
        EXPECT_EQ(error.what(), mutation.message) << mutation.name;
      }
    }
  }
  // The result length is checked for the scale anchor codec only.
  EXPECT_THAT(
      [&] {
        decode_auxiliary_stream(coded.payload, base::Json(coded.codec), raw.size() + 1, 16,
                                DECOMPRESSOR, coded.details, base::Json("Q4_K"), base::Json(300));
      },
      ThrowsMessage<IntegrityError>(StrEq("K-quant scale anchor restored the wrong size")));
}

TEST(AuxiliaryStreams, ByteCodecsDecodeAndUnknownNamesFail) {
  const Bytes raw(600, 7);
  const Bytes frame = COMPRESSOR.compress(raw);
  // The given size of 1 does not matter, because the raw codec returns the stored bytes without
  // checking it.
  EXPECT_EQ(decode_auxiliary_stream(raw, base::Json("raw"), 1, 2, DECOMPRESSOR), raw);
  EXPECT_EQ(decode_auxiliary_stream(frame, base::Json("zstd"), 600, 2, DECOMPRESSOR), raw);
  EXPECT_EQ(decode_auxiliary_stream(COMPRESSOR.compress(byte_shuffle(raw, 2)),
                                    base::Json("byte-shuffle-zstd"), 600, 2, DECOMPRESSOR),
            raw);
  // The limit is one byte less than the frame holds, so the decompressor itself refuses it.
  EXPECT_THROW(decode_auxiliary_stream(frame, base::Json("zstd"), 599, 2, DECOMPRESSOR),
               base::CompressionError);
  EXPECT_THAT(
      [&] {
        // The frame decompresses to its 5 bytes without trouble; it is the unshuffle at width 2
        // that fails.
        decode_auxiliary_stream(COMPRESSOR.compress(Bytes(5, 1)), base::Json("byte-shuffle-zstd"),
                                5, 2, DECOMPRESSOR);
      },
      ThrowsMessage<FormatError>(StrEq("byte-shuffled payload has an invalid size")));
  // A null or a number as the codec counts as an unknown name. The frame has to be sound here,
  // since it is decompressed before the name is judged.
  for (const base::Json& codec : {base::Json("lz4"), base::Json(), base::Json(3)}) {
    EXPECT_THAT([&] { decode_auxiliary_stream(frame, codec, 600, 2, DECOMPRESSOR); },
                ThrowsMessage<FormatError>(StrEq("GGML auxiliary stream uses an unknown codec")));
  }
  // The same unknown name over bytes that are no frame gives the decompressor's error instead.
  EXPECT_THROW(decode_auxiliary_stream(Bytes{1, 2, 3}, base::Json("lz4"), 600, 2, DECOMPRESSOR),
               base::CompressionError);
}

}  // namespace
}  // namespace vellox::zediduradi_codec
