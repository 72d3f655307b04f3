/*
 * Checks the decoding of quant records against streams built here. Symbols are entropy-coded by
 * coded, joined by cat in payload order and described by JSON details, which parsed_record turns
 * into a Record for decode_zediduradi_record. Hand-worked bytes pin down the block and scale
 * packings first; the anchor tests then compare with the output of the plain codec or of the join
 * functions, so they depend on those packings being right. Fault tests compare whole messages, so
 * both the wording and the order of the decoder's checks are fixed by them. Random data comes from
 * fixed seeds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "zediduradi/src/decode.hpp"
#include "zediduradi/src/test_support.hpp"

namespace zediduradi {
namespace {

using testing::codebook_json;
using testing::codebook_of;
using testing::entropy_encode;
using testing::FileRecord;
using testing::parsed_record;

// An empty result means nothing was thrown. Exceptions of another type pass through and fail the
// test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ToolError& e) {
    return e.what();
  }
  return "";
}

// Values run from 0 to limit - 1, so 256 allows every byte; limit must not be 0. The generator's
// sequence is fixed by the C++ standard, so a seed gives the same bytes on every run.
Bytes random_bytes(std::size_t n, unsigned seed, unsigned limit) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen() % limit);
  return out;
}

std::string u(std::uint64_t v) { return std::to_string(v); }

// One entropy-coded stream with the details members that describe it.
struct Stream {
  Bytes bytes;
  Codebook book;
};
Stream coded(const std::string& codec, const Bytes& symbols, std::uint64_t alphabet) {
  Stream s{{}, codebook_of(symbols)};
  // Without symbols there is nothing to count, so a book with the single entry symbol 0, count 1
  // keeps both the encoder and the details JSON supplied with a non-empty book.
  if (s.book.empty()) s.book = {{0, 1}};
  s.bytes = entropy_encode(codec, symbols, s.book, alphabet);
  return s;
}

// The order of the parts is the order of the segments in the payload, so it must match what the
// decoder expects of the codec. The pointers are only read during the call.
Bytes cat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

struct Layout {
  std::uint64_t aux, symbols, block, width;
};
// The block size is the auxiliary bytes plus the packed codes: Q5_K has 16 + 256 * 5 / 8 = 176,
// and Q6_K has 18 + 256 * 6 / 8 = 210. Q6_K is the fall-through, so a further dtype needs its own
// line above the last return.
Layout layout(const std::string& dtype) {
  if (dtype == "Q8_0") return {2, 32, 34, 2};
  if (dtype == "Q5_0") return {2, 32, 22, 5};
  if (dtype == "Q5_1") return {4, 32, 24, 5};
  if (dtype == "Q4_K") return {16, 256, 144, 4};
  if (dtype == "Q5_K") return {16, 256, 176, 5};
  return {18, 256, 210, 6};
}

// A plain quant record of these symbols and raw auxiliary bytes.
FileRecord plain_record(const std::string& codec, const std::string& dtype, const Bytes& symbols,
                        const Bytes& aux, std::uint64_t blocks) {
  // One alphabet of 64 serves the four-, five- and six-bit dtypes alike; the symbols passed in
  // still have to fit the dtype.
  const std::uint64_t alphabet = dtype == "Q8_0" ? 256 : 64;
  const Stream s = coded(codec, symbols, alphabet);
  const Layout l = layout(dtype);
  // The auxiliary bytes come first and are stored raw, so their stored and raw sizes in the
  // details are equal.
  FileRecord r{codec, dtype, "", cat({&aux, &s.bytes}), {}, ""};
  r.details = "{\"alphabet\":" + u(alphabet) + ",\"auxiliary_bytes\":" + u(aux.size()) +
              ",\"auxiliary_codec\":\"raw\",\"auxiliary_raw_bytes\":" + u(aux.size()) +
              ",\"auxiliary_width\":" + u(l.aux) + ",\"blocks\":" + u(blocks) +
              ",\"codebook\":" + codebook_json(s.book) + ",\"symbols\":" + u(symbols.size()) + "}";
  // The restored bytes come from the decoder under test, so on their own they prove nothing. They
  // serve as the reference for anchor records that must give the same blocks.
  r.restored = decode_zediduradi_record(
      [&] {
        Record rec = parsed_record(r);
        // The restored bytes are still empty at this point, so the size the decoder should meet is
        // set from the block count.
        rec.size = blocks * l.block;
        return rec;
      }(),
      r.payload);
  return r;
}

TEST(QuantBlocks, WorkedPackings) {
  // Q5_0: symbol j (j < 16) in the low nibble of byte j and bit j of the high word; 16 + j in the
  // high nibble of byte j and bit 16 + j.
  Bytes symbols(32, 0);
  // Symbol 3 is 0x1F: its low four bits fill the low nibble of byte 3 and its fifth bit sets bit 3
  // of the high word. Symbol 21 is 0x12: the 2 goes to the high nibble of byte 5 and the fifth bit
  // to bit 21.
  symbols[3] = 0x1F;
  symbols[16 + 5] = 0x12;
  const Bytes block = join_ggml_quant_blocks(symbols, Bytes{0xAA, 0xBB}, 1, "Q5_0");
  Bytes expected(22, 0);
  expected[0] = 0xAA;
  expected[1] = 0xBB;
  expected[2] = 1 << 3;      // bit 3 of the high word
  // Bit 21 is bit 5 of the word's third byte, and the word starts behind the two auxiliary bytes.
  expected[2 + 2] = 1 << 5;  // bit 21 of the high word
  expected[6 + 3] = 0x0F;    // low nibble of byte 3
  expected[6 + 5] = 0x20;    // high nibble of byte 5
  EXPECT_EQ(block, expected);
  EXPECT_EQ(error_of([] { join_ggml_quant_blocks(Bytes(32), Bytes(2), 1, "Q4_0"); }),
            "unsupported native GGML dtype Q4_0");
  // One Q8_0 block takes two auxiliary bytes, so three are refused rather than cut down.
  EXPECT_EQ(error_of([] { join_ggml_quant_blocks(Bytes(32), Bytes(3), 1, "Q8_0"); }),
            "GGML auxiliary stream has the wrong size");
  // Q6_K puts the auxiliary bytes after the packed values.
  const Bytes q6 = join_ggml_quant_blocks(Bytes(256, 0x3F), Bytes(18, 0x55), 1, "Q6_K");
  // With all six bits set in 256 symbols, the low four bits fill 128 bytes and the high two bits
  // fill 64, all 0xFF. The 0x55 bytes can therefore show up only where the auxiliary part lies.
  EXPECT_EQ(Bytes(q6.begin(), q6.begin() + 128), Bytes(128, 0xFF));
  EXPECT_EQ(Bytes(q6.begin() + 128, q6.begin() + 192), Bytes(64, 0xFF));
  EXPECT_EQ(Bytes(q6.begin() + 192, q6.end()), Bytes(18, 0x55));
}

TEST(QuantBlocks, KScaleAnchorJoins) {
  // Q4_K block with scale anchor 2 and minimum anchor 0; residuals r0..r13 are 1..14.
  Bytes residuals;
  for (std::uint8_t i = 1; i <= 14; ++i) residuals.push_back(i);
  const Bytes base{0xB0, 0xB1, 0xB2, 0xB3};
  // The arguments are the base bytes, the anchor positions, the residuals, the block count, the
  // dtype and the raw length expected.
  const Bytes aux = join_k_scale_anchors(base, Bytes{2, 0}, residuals, 1, "Q4_K", 16);
  // The anchor slot receives 63, the largest six-bit value, and the residuals fill the other seven
  // slots in order. Scale anchor 2 puts 63 between residuals 2 and 3; minimum anchor 0 puts it
  // ahead of 8.
  const std::uint8_t sc[8] = {1, 2, 63, 3, 4, 5, 6, 7}, mn[8] = {63, 8, 9, 10, 11, 12, 13, 14};
  Bytes expected = base;
  // Behind the four base bytes come three groups of four. Values 0 to 3 keep their six bits, with
  // the top two bits of values 4 to 7 above them, for the scales and then the minimums. The last
  // group pairs the low nibbles of values 4 to 7: for j = 0 these are 4 and 11, giving 0xB4.
  for (int j = 0; j < 4; ++j)
    expected.push_back(static_cast<std::uint8_t>(sc[j] | ((sc[j + 4] >> 4) << 6)));
  for (int j = 0; j < 4; ++j)
    expected.push_back(static_cast<std::uint8_t>(mn[j] | ((mn[j + 4] >> 4) << 6)));
  for (int j = 0; j < 4; ++j)
    expected.push_back(static_cast<std::uint8_t>((sc[j + 4] & 15) | ((mn[j + 4] & 15) << 4)));
  EXPECT_EQ(aux, expected);
  // Q6_K with position 15: residuals fill bytes 0..14, byte 15 is -128, the base ends the block.
  Bytes q6_residuals;
  // Values from 200 up show that Q6_K scales are whole bytes and not held to the six-bit limit of
  // Q4_K and Q5_K.
  for (std::uint8_t i = 0; i < 15; ++i) q6_residuals.push_back(static_cast<std::uint8_t>(200 + i));
  Bytes q6_expected = q6_residuals;
  q6_expected.push_back(0x80);
  q6_expected.push_back(0xC1);
  q6_expected.push_back(0xC2);
  EXPECT_EQ(join_k_scale_anchors(Bytes{0xC1, 0xC2}, Bytes{15}, q6_residuals, 1, "Q6_K", 18),
            q6_expected);

  Bytes big = residuals;
  // 64 is the smallest value that does not fit in six bits.
  big[5] = 64;
  EXPECT_EQ(error_of([&] {
              join_k_scale_anchors(base, Bytes{2, 0}, big, 1, "Q5_K", 16);
            }),
            "Q4/Q5_K scale residual exceeds six bits");
  EXPECT_EQ(error_of([&] {
              // Each set has eight slots, 0 to 7, so 8 is the first position out of range.
              join_k_scale_anchors(base, Bytes{8, 0}, residuals, 1, "Q5_K", 16);
            }),
            "Q4/Q5_K scale anchor exceeds its stream");
  EXPECT_EQ(error_of([&] {
              // One block makes 16 auxiliary bytes, so a declared raw length of 17 cannot be met.
              join_k_scale_anchors(base, Bytes{0, 0}, residuals, 1, "Q5_K", 17);
            }),
            "Q4/Q5_K scale streams were not consumed exactly");
  EXPECT_EQ(error_of([&] { join_k_scale_anchors(base, Bytes{0}, residuals, 1, "Q4_K", 16); }),
            "Q4/Q5_K scale streams have inconsistent dimensions");
  // The base has four bytes where Q6_K takes two, and the position 16 is bad as well: the
  // dimensions are reported first. The next check repairs the base and so reaches the position.
  EXPECT_EQ(error_of([&] { join_k_scale_anchors(base, Bytes{16}, q6_residuals, 1, "Q6_K", 18); }),
            "Q6_K scale streams have inconsistent dimensions");
  EXPECT_EQ(error_of([&] {
              join_k_scale_anchors(Bytes{1, 2}, Bytes{16}, q6_residuals, 1, "Q6_K", 18);
            }),
            "Q6_K scale anchor exceeds its stream");
  EXPECT_EQ(error_of([&] { join_k_scale_anchors(base, Bytes{0}, residuals, 1, "Q8_0", 16); }),
            "unsupported K-scale anchor dtype");

  // The join takes per block the scale position, its residuals, the minimum position and its
  // residuals: the first fault in that order is the one reported.
  struct Fault {
    const char* name;
    // Edits to the sound streams below, as pairs of index and new value.
    std::vector<std::pair<std::size_t, std::uint8_t>> positions, residuals;
    const char* error;
  };
  // In a block, residuals 0 to 6 belong to the scales and 7 to 13 to the minimums; the second
  // block starts at residual 14 and position 2. Most rows damage both streams and expect the fault
  // that comes first. In the third row, residual 10 of block 0 wins over position 2 of block 1.
  for (const Fault& f : std::vector<Fault>{
           {"a scale residual before the minimum position",
            {{1, 8}},
            {{2, 64}},
            "Q4/Q5_K scale residual exceeds six bits"},
           {"a minimum position before its residuals",
            {{1, 9}},
            {{7, 200}},
            "Q4/Q5_K scale anchor exceeds its stream"},
           {"an earlier block first",
            {{2, 8}},
            {{10, 64}},
            "Q4/Q5_K scale residual exceeds six bits"},
           {"a bad position before the raw length",
            {{3, 8}},
            {},
            "Q4/Q5_K scale anchor exceeds its stream"},
       }) {
    // Two sound blocks, with 2 * 14 residuals. The raw length passed is 31 instead of 32 for every
    // row, so the length fault is also waiting and must not be the one reported.
    Bytes p{2, 0, 1, 1}, r(28, 5);
    for (const auto& [at, v] : f.positions) p[at] = v;
    for (const auto& [at, v] : f.residuals) r[at] = v;
    EXPECT_EQ(error_of([&] { join_k_scale_anchors(Bytes(8, 1), p, r, 2, "Q4_K", 31); }), f.error)
        << f.name;
  }
}

// A K-scale auxiliary segment and its details for blocks of a K dtype.
struct KScale {
  Bytes segment;
  AuxiliaryDetails details;
  Bytes expected;
};
KScale k_scale(const std::string& codec, const std::string& dtype, std::uint64_t blocks,
               unsigned seed) {
  const bool q6 = dtype == "Q6_K";
  // The streams have as many entries per block as the join takes: for Q6_K two base bytes, one
  // position and 15 residuals, otherwise four, two and 14. Positions and residuals stay below the
  // limits of the dtype, so the join cannot refuse them.
  const Bytes base = random_bytes(blocks * (q6 ? 2 : 4), seed, 256);
  const Bytes positions = random_bytes(blocks * (q6 ? 1 : 2), seed + 1, q6 ? 16 : 8);
  const Bytes residuals = random_bytes(blocks * (q6 ? 15 : 14), seed + 2, q6 ? 256 : 64);
  // The alphabets are 16 and 256 for all dtypes, although Q4_K and Q5_K use only positions below 8
  // and residuals below 64.
  const Stream p = coded(codec, positions, 16), r = coded(codec, residuals, 256);
  const Bytes zbase = testing::zstd_frame(base);
  KScale k;
  // The base is a zstd frame, followed by the coded positions and residuals. The details give the
  // sizes of the first two; the residual stream takes what is left.
  k.segment = cat({&zbase, &p.bytes, &r.bytes});
  k.details.ints[BASE_BYTES] = zbase.size();
  k.details.ints[BASE_RAW_BYTES] = base.size();
  k.details.ints[BASE_WIDTH] = 0;
  k.details.ints[AUX_BLOCKS] = blocks;
  k.details.ints[POSITION_ALPHABET] = 16;
  k.details.ints[POSITION_BYTES] = p.bytes.size();
  k.details.ints[POSITIONS] = positions.size();
  k.details.ints[RESIDUAL_ALPHABET] = 256;
  k.details.ints[RESIDUAL_SYMBOLS] = residuals.size();
  k.details.base_codec = "zstd";
  k.details.dtype = dtype;
  k.details.position_codebook = p.book;
  k.details.residual_codebook = r.book;
  // Taken from the join directly, so a comparison with decode_auxiliary_stream tests the splitting
  // and decoding of the streams, not the join itself.
  k.expected =
      join_k_scale_anchors(base, positions, residuals, blocks, dtype, blocks * (q6 ? 18 : 16));
  return k;
}

TEST(QuantBlocks, KScaleAuxiliaryStreams) {
  for (const std::string codec : {"k-scale-anchor-ans-v1", "k-scale-anchor-range-v1"})
    for (const std::string dtype : {"Q4_K", "Q5_K", "Q6_K"}) {
      const KScale k = k_scale(codec, dtype, 9, 3);
      EXPECT_EQ(
          decode_auxiliary_stream(k.segment, codec, k.expected.size(), 0, k.details, dtype, 9),
          k.expected)
          << codec << " " << dtype;
    }
  const std::string codec = "k-scale-anchor-ans-v1";
  const KScale k = k_scale(codec, "Q5_K", 4, 7);
  // Runs the same segment with one argument or one detail changed. The raw length of 64 is right
  // for four blocks of 16 bytes, so the length is not what fails.
  const auto decode = [&](const std::optional<AuxiliaryDetails>& details, const std::string& dtype,
                          std::uint64_t blocks) {
    return error_of(
        [&] { decode_auxiliary_stream(k.segment, codec, 64, 0, details, dtype, blocks); });
  };
  EXPECT_EQ(decode(std::nullopt, "Q5_K", 4), "missing K-scale details");
  EXPECT_EQ(decode(k.details, "Q4_K", 4), "K-scale auxiliary identity is inconsistent");
  // The details still say four blocks, so a record that claims five is refused.
  EXPECT_EQ(decode(k.details, "Q5_K", 5), "K-scale auxiliary identity is inconsistent");
  AuxiliaryDetails changed = k.details;
  // The base stream gets no K-scale details of its own, so naming an anchor codec for it ends in
  // the missing-details fault and nesting is refused.
  changed.base_codec = "k-scale-anchor-ans-v1";
  EXPECT_EQ(decode(changed, "Q5_K", 4), "missing K-scale details");
  changed.base_codec = "bitplane-zstd";
  EXPECT_EQ(decode(changed, "Q5_K", 4), "unsupported auxiliary codec bitplane-zstd");
  changed = k.details;
  // Positions as long as the whole segment leave no room beside the base frame.
  changed.ints[POSITION_BYTES] = k.segment.size();
  EXPECT_EQ(decode(changed, "Q5_K", 4), "K-scale payload extents are invalid");
  changed = k.details;
  changed.ints[BASE_WIDTH] = 17;
  EXPECT_EQ(decode(changed, "Q5_K", 4), "base_width exceeds the safety limit");
  changed = k.details;
  // The details and the record now agree on Q8_0, so the identity check passes and the unsupported
  // dtype is reached.
  changed.dtype = "Q8_0";
  EXPECT_EQ(error_of([&] { decode_auxiliary_stream(k.segment, codec, 64, 0, changed, "Q8_0", 4); }),
            "unsupported K-scale anchor dtype");
  EXPECT_EQ(
      error_of([] { decode_auxiliary_stream(Bytes(3), "raw", 4, 2, std::nullopt, "Q8_0", 2); }),
      "raw auxiliary stream has the wrong size");
  // With width 2, the first bytes of both elements, 1 and 3, are stored before the second bytes, 2
  // and 4. Undoing the shuffle gives 1, 2, 3, 4.
  const Bytes planes{1, 3, 2, 4};
  EXPECT_EQ(decode_auxiliary_stream(testing::zstd_frame(planes), "byte-shuffle-zstd", 4, 2,
                                    std::nullopt, "Q8_0", 2),
            (Bytes{1, 2, 3, 4}));
}

TEST(QuantBlocks, AnchorCodecsRestoreThePlainBlocks) {
  const std::uint64_t blocks = 6;
  for (const std::string coder : {"ans", "range"}) {
    // Q8_0: block b has its anchor at slot 5 * b % 32 with alternating signs.
    {
      Bytes anchors, signs, residuals, symbols = random_bytes(blocks * 32, 11, 255);
      for (std::uint64_t b = 0; b < blocks; ++b) {
        // Block 0 has its anchor at slot 0 with sign 0, block 1 at slot 5 with sign 1.
        const std::uint8_t p = static_cast<std::uint8_t>((5 * b) % 32),
                           g = static_cast<std::uint8_t>(b % 2);
        anchors.push_back(p);
        signs.push_back(g);
        for (std::uint64_t i = 0; i < 32; ++i) {
          // The anchor's value is not stored: its sign alone stands for 127 or -127, so the random
          // symbol there is overwritten. The other 31 symbols of the block go to the residual
          // stream in order.
          if (i == p)
            symbols[32 * b + i] = g ? 0x81 : 0x7F;
          else
            residuals.push_back(symbols[32 * b + i]);
        }
      }
      const std::string codec = "ggml-q8-anchor-" + coder + "-v1";
      const Bytes aux = random_bytes(blocks * 2, 12, 256);
      const Stream a = coded(codec, anchors, 32), s = coded(codec, signs, 2),
                   r = coded(codec, residuals, 256);
      // Q8_0 has a stream of signs between the positions and the residuals, and the concatenation
      // has to keep that order.
      FileRecord rec{codec, "Q8_0", "", cat({&aux, &a.bytes, &s.bytes, &r.bytes}), {}, ""};
      // No symbols member is given, so the decoder has to work out the residual count from the
      // blocks, here 6 * 31 = 186. The 12 auxiliary bytes are 6 * 2.
      rec.details =
          "{\"alphabet\":256,\"anchor_alphabet\":32,\"anchor_bytes\":" + u(a.bytes.size()) +
          ",\"anchor_codebook\":" + codebook_json(a.book) +
          ",\"anchor_sign_bytes\":" + u(s.bytes.size()) +
          ",\"anchor_sign_codebook\":" + codebook_json(s.book) +
          ",\"auxiliary_bytes\":12,\"auxiliary_codec\":\"raw\",\"auxiliary_raw_bytes\":12,"
          "\"auxiliary_width\":2,\"blocks\":6,\"codebook\":" +
          codebook_json(r.book) + "}";
      // The plain codec stores all 32 symbols of each block, anchors included, so equal output
      // means the anchors were put back in their slots.
      rec.restored =
          plain_record("ggml-quant-" + coder + "-v1", "Q8_0", symbols, aux, blocks).restored;
      EXPECT_EQ(decode_zediduradi_record(parsed_record(rec), rec.payload), rec.restored) << codec;
      // Block 1 holds its anchor at slot 5 with sign 1: -127 there, residuals around it.
      EXPECT_EQ(rec.restored[34 + 2 + 5], 0x81);
      Record bad = parsed_record(rec);
      // Only the dtype changes, which shows that the codec name alone does not select the layout.
      bad.dtype = "Q5_0";
      EXPECT_EQ(error_of([&] { decode_zediduradi_record(bad, rec.payload); }),
                "Q8 anchor identity is malformed");
    }
    // Q5_0 and Q5_1: anchors at the 0 (and 31) values.
    for (const std::string dtype : {"Q5_0", "Q5_1"}) {
      // Q5_0 drops one zero per block; Q5_1 also drops one 31.
      const std::uint64_t c = dtype == "Q5_0" ? 1 : 2;
      Bytes anchors, residuals, symbols = random_bytes(blocks * 32, 13, 32);
      for (std::uint64_t b = 0; b < blocks; ++b) {
        // The two positions are 3 apart modulo 32, so they cannot coincide.
        const std::uint8_t p0 = static_cast<std::uint8_t>((7 * b) % 32),
                           p1 = static_cast<std::uint8_t>((7 * b + 3) % 32);
        anchors.push_back(p0);
        if (c == 2) anchors.push_back(p1);
        // Both anchor values are implied by their position in the pair and leave the residual
        // stream, which keeps 31 symbols per block for Q5_0 and 30 for Q5_1.
        for (std::uint64_t i = 0; i < 32; ++i) {
          if (i == p0)
            symbols[32 * b + i] = 0;
          else if (c == 2 && i == p1)
            symbols[32 * b + i] = 31;
          else
            residuals.push_back(symbols[32 * b + i]);
        }
      }
      const std::string codec = "ggml-q5-anchor-" + coder + "-v1";
      const Layout l = layout(dtype);
      const Bytes aux = random_bytes(blocks * l.aux, 14, 256);
      const Stream a = coded(codec, anchors, 32), r = coded(codec, residuals, 32);
      FileRecord rec{codec, dtype, "", cat({&aux, &a.bytes, &r.bytes}), {}, ""};
      rec.details = "{\"anchor_alphabet\":32,\"anchor_bytes\":" + u(a.bytes.size()) +
                    ",\"anchor_codebook\":" + codebook_json(a.book) +
                    ",\"anchors_per_block\":" + u(c) + ",\"auxiliary_bytes\":" + u(aux.size()) +
                    ",\"auxiliary_codec\":\"raw\",\"auxiliary_raw_bytes\":" + u(aux.size()) +
                    ",\"auxiliary_width\":" + u(l.aux) +
                    ",\"blocks\":6,\"codebook\":" + codebook_json(r.book) + "}";
      rec.restored =
          plain_record("ggml-quant-" + coder + "-v1", dtype, symbols, aux, blocks).restored;
      EXPECT_EQ(decode_zediduradi_record(parsed_record(rec), rec.payload), rec.restored)
          << codec << dtype;
      if (c == 2) {
        Bytes same = anchors;
        // Block 0 now has its second anchor on top of its first. The positions are coded again
        // with a matching size and codebook, so the stream decodes and only the positions
        // themselves are at fault.
        same[1] = same[0];
        const Stream a2 = coded(codec, same, 32);
        FileRecord dup = rec;
        dup.payload = cat({&aux, &a2.bytes, &r.bytes});
        dup.details = "{\"anchor_alphabet\":32,\"anchor_bytes\":" + u(a2.bytes.size()) +
                      ",\"anchor_codebook\":" + codebook_json(a2.book) +
                      ",\"anchors_per_block\":2,\"auxiliary_bytes\":" + u(aux.size()) +
                      ",\"auxiliary_codec\":\"raw\",\"auxiliary_raw_bytes\":" + u(aux.size()) +
                      ",\"auxiliary_width\":4,\"blocks\":6,\"codebook\":" + codebook_json(r.book) +
                      "}";
        EXPECT_EQ(error_of([&] { decode_zediduradi_record(parsed_record(dup), dup.payload); }),
                  "Q5 anchor positions are invalid");
      }
    }
    // K-group: sub-blocks with no anchor (32), one, or (Q5_K) two; K-scale auxiliary stream.
    for (const std::string dtype : {"Q4_K", "Q5_K"}) {
      // Anchors per group and the code alphabet: Q4_K drops one zero per group from four-bit
      // codes, Q5_K drops a zero and a 31 from five-bit codes.
      const std::uint64_t a = dtype == "Q4_K" ? 1 : 2, alphabet = dtype == "Q4_K" ? 16 : 32;
      Bytes anchors, residuals,
          symbols = random_bytes(blocks * 256, 15, static_cast<unsigned>(alphabet));
      // A K block has 256 codes, so it makes eight groups of 32.
      for (std::uint64_t g = 0; g < blocks * 8; ++g) {
        // 32 stands for an absent anchor, as the slots end at 31. In Q5_K, group 0 has no anchor
        // and stores 32 residuals, group 1 has anchors at 1 and 10 and stores 30, and group 3 has
        // only its second, at 12, and stores 31.
        const std::uint8_t p0 = g % 3 == 0 ? 32 : static_cast<std::uint8_t>(g % 32);
        const std::uint8_t p1 = g % 4 == 0 ? 32 : static_cast<std::uint8_t>((g + 9) % 32);
        anchors.push_back(p0);
        if (a == 2) anchors.push_back(p1);
        for (std::uint64_t i = 0; i < 32; ++i) {
          if (i == p0)
            symbols[32 * g + i] = 0;
          else if (a == 2 && i == p1)
            symbols[32 * g + i] = 31;
          else
            residuals.push_back(symbols[32 * g + i]);
        }
      }
      const std::string codec = "ggml-k-group-anchor-" + coder + "-v1";
      const KScale k = k_scale("k-scale-anchor-" + coder + "-v1", dtype, blocks, 21);
      // The anchor alphabet is 33, one more than the slots, to include the mark for an absent
      // anchor.
      const Stream an = coded(codec, anchors, 33), r = coded(codec, residuals, alphabet);
      FileRecord rec{codec, dtype, "", cat({&k.segment, &an.bytes, &r.bytes}), {}, ""};
      const AuxiliaryDetails& d = k.details;
      // Written out as JSON so that the nested details pass through the index parser as well.
      const std::string aux_details =
          "{\"base_bytes\":" + u(*d.ints[BASE_BYTES]) +
          ",\"base_codec\":\"zstd\",\"base_raw_bytes\":" + u(*d.ints[BASE_RAW_BYTES]) +
          ",\"base_width\":0,\"blocks\":6,\"dtype\":\"" + dtype +
          "\",\"position_alphabet\":16,\"position_bytes\":" + u(*d.ints[POSITION_BYTES]) +
          ",\"position_codebook\":" + codebook_json(d.position_codebook) +
          ",\"positions\":" + u(*d.ints[POSITIONS]) +
          ",\"residual_alphabet\":256,\"residual_codebook\":" + codebook_json(d.residual_codebook) +
          ",\"residual_symbols\":" + u(*d.ints[RESIDUAL_SYMBOLS]) + "}";
      // Absent anchors change how many residuals a group has, so the residual count cannot be
      // computed from the blocks and is stored as symbols. The raw auxiliary size is 6 * 16 = 96.
      rec.details =
          "{\"alphabet\":" + u(alphabet) +
          ",\"anchor_alphabet\":33,\"anchor_bytes\":" + u(an.bytes.size()) +
          ",\"anchor_codebook\":" + codebook_json(an.book) + ",\"anchors_per_group\":" + u(a) +
          ",\"auxiliary_bytes\":" + u(k.segment.size()) + ",\"auxiliary_codec\":\"k-scale-anchor-" +
          coder + "-v1\",\"auxiliary_details\":" + aux_details +
          ",\"auxiliary_raw_bytes\":96,\"auxiliary_width\":16,\"blocks\":6,\"codebook\":" +
          codebook_json(r.book) + ",\"symbols\":" + u(residuals.size()) + "}";
      // The plain record gets the auxiliary bytes already joined, while the anchor record stores
      // them as K-scale streams. Equal output therefore covers both levels.
      rec.restored =
          plain_record("ggml-quant-" + coder + "-v1", dtype, symbols, k.expected, blocks).restored;
      EXPECT_EQ(decode_zediduradi_record(parsed_record(rec), rec.payload), rec.restored)
          << codec << dtype;
      Record trailing = parsed_record(rec);
      // The count is one above what was coded. Only some failure is asked for here, since no
      // particular message is compared.
      trailing.details.ints[SYMBOLS] = residuals.size() + 1;
      EXPECT_FALSE(error_of([&] { decode_zediduradi_record(trailing, rec.payload); }).empty());
      Record bad = parsed_record(rec);
      // Turns 1 into 2 and 2 into 1, the count that belongs to the other dtype.
      bad.details.ints[ANCHORS_PER_GROUP] = 3 - a;
      EXPECT_EQ(error_of([&] { decode_zediduradi_record(bad, rec.payload); }),
                "K-group anchor identity is inconsistent");
    }
  }
}

// An anchor record of raw auxiliary bytes: the anchor positions (and Q8_0 signs), then the
// residual codes, each ANS-coded.
Record anchor_record(const std::string& dtype, const Bytes& anchors, const Bytes& signs,
                     const Bytes& residuals, const Bytes& aux, std::uint64_t blocks,
                     Bytes& payload) {
  // Three codecs share this builder, and they differ in the number of streams, the residual
  // alphabet and the name of the member that counts anchors. The payload is handed back
  // separately, so a caller can damage it without touching the record.
  const bool q8 = dtype == "Q8_0", k_group = dtype == "Q4_K" || dtype == "Q5_K";
  const std::string codec = q8        ? "ggml-q8-anchor-ans-v1"
                            : k_group ? "ggml-k-group-anchor-ans-v1"
                                      : "ggml-q5-anchor-ans-v1";
  const std::uint64_t alphabet = q8 ? 256 : dtype == "Q4_K" ? 16 : 32;
  // The tool takes the anchor alphabet from the details: a wider one carries bad positions.
  const Stream a = coded(codec, anchors, 64), g = coded(codec, signs, 2),
               r = coded(codec, residuals, alphabet);
  // The sign stream is coded for every dtype but stored only for Q8_0.
  payload = q8 ? cat({&aux, &a.bytes, &g.bytes, &r.bytes}) : cat({&aux, &a.bytes, &r.bytes});
  const Layout l = layout(dtype);
  const std::string per = k_group ? "\"anchors_per_group\":" : "\"anchors_per_block\":";
  std::string details = "{\"alphabet\":" + u(alphabet) +
                        ",\"anchor_alphabet\":64,\"anchor_bytes\":" + u(a.bytes.size()) +
                        ",\"anchor_codebook\":" + codebook_json(a.book) + ",";
  if (q8) {
    details += "\"anchor_sign_bytes\":" + u(g.bytes.size()) +
               ",\"anchor_sign_codebook\":" + codebook_json(g.book) + ",";
  } else {
    details += per + u(dtype == "Q5_0" || dtype == "Q4_K" ? 1 : 2) + ",";
  }
  details += "\"auxiliary_bytes\":" + u(aux.size()) +
             ",\"auxiliary_codec\":\"raw\",\"auxiliary_raw_bytes\":" + u(aux.size()) +
             ",\"auxiliary_width\":" + u(l.aux) + ",\"blocks\":" + u(blocks) +
             ",\"codebook\":" + codebook_json(r.book) + ",\"symbols\":" + u(residuals.size()) + "}";
  Record record = parsed_record({codec, dtype, details, {}, payload, ""});
  // The record is parsed with empty restored bytes, so its size has to be set from the block
  // count.
  record.size = blocks * l.block;
  return record;
}

// The rebuild takes the groups in order, so a fault of an earlier group wins; then the residual
// must be used up exactly, and only then are the auxiliary bytes measured.
TEST(QuantBlocks, AnchorRebuildsReportTheirFirstFault) {
  struct Case {
    const char* name;
    std::string dtype;
    std::size_t bad_at;      // the position changed, or none
    std::uint8_t bad_value;  // to this value
    std::size_t residuals;   // residual codes stored
    std::size_t aux;         // auxiliary bytes stored
    const char* error;       // empty: the plain blocks come back
  };
  const std::size_t none = SIZE_MAX;
  // Q5_K: 2 blocks of 8 groups whose anchors sit at 0 and 1, 30 residuals each; group 3 holds
  // residuals 90 to 119.
  for (const Case& c : std::vector<Case>{
           {"sound", "Q5_K", none, 0, 480, 32, ""},
           {"equal positions in group 3", "Q5_K", 7, 0, 480, 32,
            "K-group anchor positions are invalid"},
           {"the residual ends in group 1", "Q5_K", 7, 0, 40, 32, "truncated K-group residual"},
           {"the residual ends in group 3 itself", "Q5_K", 7, 0, 90, 32,
            "K-group anchor positions are invalid"},
           {"a position beyond its group", "Q5_K", 6, 33, 480, 32,
            "K-group anchor positions are invalid"},
           {"one residual short", "Q5_K", none, 0, 479, 32, "truncated K-group residual"},
           {"one residual over", "Q5_K", none, 0, 481, 32, "K-group residual has trailing symbols"},
           {"positions before the auxiliary length", "Q5_K", 7, 0, 480, 31,
            "K-group anchor positions are invalid"},
           {"the auxiliary length", "Q5_K", none, 0, 480, 31,
            "GGML auxiliary stream has the wrong size"},
           {"Q4_K sound", "Q4_K", none, 0, 496, 32, ""},
           {"Q4_K absent anchors take 32 residuals", "Q4_K", 3, 32, 497, 32, ""},
           {"Q5_1 sound", "Q5_1", none, 0, 60, 8, ""},
           {"Q5_1 positions before the auxiliary length", "Q5_1", 1, 0, 60, 7,
            "Q5 anchor positions are invalid"},
           {"Q5_1 the auxiliary length", "Q5_1", none, 0, 60, 9,
            "GGML auxiliary stream has the wrong size"},
           {"Q5_0 a position beyond its block", "Q5_0", 1, 32, 62, 4,
            "Q5 anchor positions are invalid"},
           {"Q8_0 sound", "Q8_0", none, 0, 62, 4, ""},
           {"Q8_0 positions before the auxiliary length", "Q8_0", 1, 32, 62, 3,
            "Q8 anchor position or sign is invalid"},
           {"Q8_0 the auxiliary length", "Q8_0", none, 0, 62, 5,
            "GGML auxiliary stream has the wrong size"},
       }) {
    SCOPED_TRACE(c.name);
    const bool k_group = c.dtype == "Q4_K" || c.dtype == "Q5_K";
    const std::uint64_t blocks = 2;
    // Anchors per block or group. Position i of unit n is therefore at per * n + i, which makes
    // index 7 the second anchor of group 3 in the Q5_K rows.
    const std::size_t per = c.dtype == "Q5_0" || c.dtype == "Q4_K" || c.dtype == "Q8_0" ? 1 : 2;
    const std::size_t units = k_group ? 16 : 2;  // groups or blocks
    Bytes anchors;
    for (std::size_t i = 0; i < units; ++i) {
      anchors.push_back(0);
      if (per == 2) anchors.push_back(1);
    }
    if (c.bad_at != none) anchors[c.bad_at] = c.bad_value;
    // With sign 1 throughout, the Q8_0 anchors all restore to 0x81, which the loop below relies
    // on.
    const Bytes signs(blocks, 1);
    const Bytes residuals = random_bytes(c.residuals, 41, c.dtype == "Q4_K" ? 16 : 32);
    const Bytes aux = random_bytes(c.aux, 42, 256);
    Bytes payload;
    const Record record = anchor_record(c.dtype, anchors, signs, residuals, aux, blocks, payload);
    if (*c.error != '\0') {
      EXPECT_EQ(error_of([&] { decode_zediduradi_record(record, payload); }), c.error);
      continue;
    }
    // The plain blocks of the same codes.
    Bytes symbols;
    std::size_t next = 0;
    for (std::size_t unit = 0; unit < units; ++unit) {
      // Puts the blocks together by hand in slot order. An absent anchor is 32, matches no slot
      // and so lets all 32 positions take residuals, as in the Q4_K row with 497.
      for (std::uint8_t i = 0; i < 32; ++i) {
        const std::uint8_t* at = anchors.data() + per * unit;
        if (i == at[0])
          symbols.push_back(c.dtype == "Q8_0" ? 0x81 : 0);
        else if (per == 2 && i == at[1])
          symbols.push_back(31);
        else
          symbols.push_back(residuals[next++]);
      }
    }
    EXPECT_EQ(decode_zediduradi_record(record, payload),
              join_ggml_quant_blocks(symbols, aux, blocks, c.dtype));
  }
}

// An anchor record's entropy streams decode together; a damaged one fails the record with that
// stream's own message, the earliest damaged stream first, as when they decoded one after another.
TEST(QuantBlocks, AnchorStreamsReportTheirFirstFault) {
  // flip_bottom changes the first byte of a stream and leads to the trailing-state message;
  // zero_top clears its last four bytes and leads to the invalid-state message. The two messages
  // differ, so a row with two damages shows which stream was reported.
  enum Damage { flip_bottom, zero_top };
  struct Case {
    std::string dtype;
    std::vector<std::pair<std::size_t, Damage>> damages;  // stream index: anchors, (signs,) codes
    bool drop_symbols;                                    // the "symbols" member left out
    const char* error;
  };
  // Rows with two damages expect the message of the lower stream index. The last two rows leave
  // out the residual count: a damaged position stream is still reported ahead of it, and without
  // damage the missing member is the fault.
  for (const Case& c : std::vector<Case>{
           {"Q8_0", {{1, zero_top}}, false, "ANS compressed state is invalid"},
           {"Q8_0", {{2, flip_bottom}}, false, "ANS payload has trailing or inconsistent state"},
           {"Q8_0",
            {{0, flip_bottom}, {2, zero_top}},
            false,
            "ANS payload has trailing or inconsistent state"},
           {"Q8_0", {{1, zero_top}, {2, flip_bottom}}, false, "ANS compressed state is invalid"},
           {"Q5_1", {{1, flip_bottom}}, false, "ANS payload has trailing or inconsistent state"},
           {"Q5_1", {{0, zero_top}, {1, flip_bottom}}, false, "ANS compressed state is invalid"},
           {"Q5_K", {{1, zero_top}}, false, "ANS compressed state is invalid"},
           {"Q5_K", {{0, flip_bottom}}, true, "ANS payload has trailing or inconsistent state"},
           {"Q5_K", {}, true, "missing integer symbols"},
       }) {
    SCOPED_TRACE(c.dtype + " " + c.error);
    const bool q8 = c.dtype == "Q8_0", k_group = c.dtype == "Q5_K";
    // Enough blocks to make every stream that gets damaged at least eight bytes long, which is
    // asserted below.
    const std::uint64_t blocks = 40;
    const std::size_t units = k_group ? 8 * blocks : blocks;
    const std::size_t per = q8 ? 1 : 2;
    Bytes anchors;
    for (std::size_t i = 0; i < units; ++i) {
      // First anchors are even, from 0 to 28, and second ones are the odd number after them, so a
      // pair never coincides and stays within its 32 slots.
      anchors.push_back(static_cast<std::uint8_t>(2 * (i % 15)));
      if (per == 2) anchors.push_back(static_cast<std::uint8_t>(2 * (i % 15) + 1));
    }
    const Bytes signs = random_bytes(blocks, 43, 2);
    const Bytes residuals = random_bytes(units * (32 - per), 41, 32);
    const Bytes aux = random_bytes(blocks * layout(c.dtype).aux, 42, 256);
    Bytes payload;
    Record record = anchor_record(c.dtype, anchors, signs, residuals, aux, blocks, payload);
    // Decoded whole first, so that the damages below are what fails.
    ASSERT_EQ(decode_zediduradi_record(record, payload).size(), record.size);
    const Details& d = record.details;
    // Stream n lies between starts[n] and starts[n + 1]. The offsets begin behind the auxiliary
    // bytes, and the residual stream ends with the payload. The extra Q8_0 entry moves the
    // residual stream from index 1 to index 2.
    std::vector<std::uint64_t> starts = {*d.ints[AUXILIARY_BYTES]};
    starts.push_back(starts.back() + *d.ints[ANCHOR_BYTES]);
    if (q8) starts.push_back(starts.back() + *d.ints[ANCHOR_SIGN_BYTES]);
    starts.push_back(payload.size());
    for (const auto& [stream, damage] : c.damages) {
      // From eight bytes on, the first byte and the last four do not overlap, so either damage
      // leaves the other end alone.
      ASSERT_GE(starts[stream + 1] - starts[stream], 8u);
      if (damage == flip_bottom)
        payload[starts[stream]] ^= 0x5A;
      else
        for (std::uint64_t i = starts[stream + 1] - 4; i < starts[stream + 1]; ++i) payload[i] = 0;
    }
    // Done after the full decode above, which needs the count for the K-group codec.
    if (c.drop_symbols) record.details.ints[SYMBOLS].reset();
    EXPECT_EQ(error_of([&] { decode_zediduradi_record(record, payload); }), c.error);
  }
}

TEST(QuantBlocks, SymbolCountsOfHugeBlockCountsAreRefusedBeforeTheyAreAllocated) {
  // 16,777,216 blocks pass their member bound, but 31 residuals per block would be 520 million.
  Record r = parsed_record({"ggml-q8-anchor-ans-v1",
                            "Q8_0",
                            "{\"alphabet\":256,\"anchor_alphabet\":32,\"anchor_bytes\":0,"
                            "\"anchor_codebook\":[[0,1]],\"anchor_sign_bytes\":0,"
                            "\"anchor_sign_codebook\":[[0,1]],\"auxiliary_bytes\":0,"
                            "\"auxiliary_codec\":\"raw\",\"auxiliary_raw_bytes\":0,"
                            "\"auxiliary_width\":2,\"blocks\":16777216,\"codebook\":[[0,1]]}",
                            {},
                            Bytes(34, 0),
                            ""});
  // 16,777,216 * 31 is 520,093,696. The payload is empty and the details give all stored streams
  // zero bytes, so the refusal has to come from the count alone.
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(r, {}); }),
            "entropy symbol count exceeds the safety limit");
}

TEST(QuantBlocks, PlainCodecChecks) {
  const Bytes symbols = random_bytes(2 * 256, 31, 64);
  const FileRecord r =
      plain_record("ggml-quant-ans-v1", "Q6_K", symbols, random_bytes(36, 32, 256), 2);
  Record rec = parsed_record(r);
  // Two Q6_K blocks of 210 bytes make 420. This proves the record sound before the changes that
  // follow.
  EXPECT_EQ(decode_zediduradi_record(rec, r.payload).size(), 420u);
  // Q6_K has 18 auxiliary bytes per block, so a width of 17 contradicts the dtype.
  rec.details.ints[AUXILIARY_WIDTH] = 17;
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(rec, r.payload); }),
            "quant auxiliary dimensions are inconsistent");
  rec = parsed_record(r);
  rec.details.auxiliary_codec.reset();
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(rec, r.payload); }),
            "missing string auxiliary_codec");
  // A symbol stream of another length is found in the join, after it was decoded.
  const Bytes fewer(symbols.begin(), symbols.end() - 1);
  const Stream s = coded("ggml-quant-ans-v1", fewer, 64);
  const Bytes aux = random_bytes(36, 32, 256);
  rec = parsed_record(r);
  rec.details.codebook = s.book;
  rec.details.ints[SYMBOLS] = fewer.size();
  EXPECT_EQ(error_of([&] {
              decode_zediduradi_record(rec, cat({&aux, &s.bytes}));
            }),
            "GGML symbol stream has the wrong size");
}

}  // namespace
}  // namespace zediduradi
