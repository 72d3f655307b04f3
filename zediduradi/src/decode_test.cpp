/*
 * Checks the restore decoders in three ways: small layouts worked out by hand, streams built by an
 * encoder and decoded back, and damaged input that must fail with a given message. Messages are
 * mostly compared as whole strings, so rewording one, or reordering two checks that can both fail,
 * breaks a test here. Whole records pass through parsed_record and then decode_zediduradi_record,
 * and that single-record result is in turn the reference for the batched decoder. Random input
 * comes from fixed seeds, and the tests share no state.
 */
#include "zediduradi/src/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "zediduradi/src/test_support.hpp"

namespace zediduradi {
namespace {

using testing::codebook_json;
using testing::entropy_encode;
using testing::FileRecord;
using testing::float_data;
using testing::float_record;
using testing::parsed_record;
using testing::zstd_frame;

// Returns an empty string when f finishes normally, so comparing with a non-empty message also
// proves that something was thrown. Only ToolError is caught; another exception type escapes and
// fails the test in GoogleTest.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ToolError& e) {
    return e.what();
  }
  return "";
}

// The limit is exclusive: 256 spans the whole byte range, while 40 gives 0 to 39. The mt19937
// sequence is fixed by the standard, so a seed gives the same bytes on every platform.
Bytes random_bytes(std::size_t n, unsigned seed, unsigned limit = 256) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen() % limit);
  return out;
}

// Skewed symbols, so that the model is far from uniform and renormalisation is exercised.
Bytes skewed_symbols(std::size_t n, unsigned seed, unsigned alphabet) {
  std::mt19937 gen(seed);
  std::geometric_distribution<unsigned> dist(0.3);
  Bytes out(n);
  // Draws past the alphabet collapse into its last symbol. With alphabet 2, symbol 0 keeps a
  // probability of 0.3 and symbol 1 collects the other 0.7. The alphabet must be at least 1, or
  // the unsigned subtraction wraps.
  for (auto& b : out) b = static_cast<std::uint8_t>(std::min(dist(gen), alphabet - 1));
  return out;
}

TEST(Primitives, UnshuffleZstdAndExtents) {
  const Bytes planes = base::to_bytes("abcdefghijkl");  // planes abc def ghi jkl
  // Twelve bytes at stride 4 make four planes of three. Each restored element takes one byte from
  // every plane, so the first is a, d, g, j.
  EXPECT_EQ(unshuffle_bytes(planes, 4), base::to_bytes("adgjbehkcfil"));
  EXPECT_TRUE(unshuffle_bytes({}, 3).empty());
  // Stride 0 has no meaning as a divisor and 5 does not divide 12; both must be refused with the
  // same message, whereas empty data passes above.
  for (const std::uint64_t stride : {0u, 5u})
    EXPECT_EQ(error_of([&] { unshuffle_bytes(planes, stride); }),
              "byte-shuffled payload has invalid dimensions");

  const Bytes data = random_bytes(1000, 1);
  const Bytes frame = zstd_frame(data);
  EXPECT_EQ(decode_zstd_frame(frame, 1000), data);
  // The capacity is an exact size and not just an upper bound. One byte too few fails inside zstd
  // with the library's own text, and one byte too many passes zstd but fails the size comparison
  // afterwards.
  EXPECT_EQ(error_of([&] { decode_zstd_frame(frame, 999); }),
            "zstd decode failed: Destination buffer is too small");
  EXPECT_EQ(error_of([&] { decode_zstd_frame(frame, 1001); }), "zstd restored an unexpected size");
  Bytes two = frame;  // concatenated frames are one stored stream
  two.insert(two.end(), frame.begin(), frame.end());
  EXPECT_EQ(decode_zstd_frame(two, 2000).size(), 2000u);

  // U64_MAX + 1 would wrap to 0 and make a huge extent look tiny. The sum that lands exactly on
  // U64_MAX is still representable and must be accepted.
  EXPECT_EQ(error_of([] { add_extent(U64_MAX, 1, "archive extent"); }), "archive extent overflows");
  EXPECT_EQ(add_extent(U64_MAX - 1, 1, "x"), U64_MAX);
}

TEST(EntropyStreams, CodebookAndModelFaults) {
  struct Case {
    Codebook book;
    std::uint64_t alphabet;
    std::string message;
  };
  // Codebook entries are pairs of symbol and count. In order, the books have a repeated symbol, a
  // symbol outside the alphabet, a zero count, descending symbols and no entries; then come
  // alphabets just outside 1 to 256, and a one-symbol alphabet that no coder accepts. Payload and
  // symbol count stay empty, so the stream itself cannot be what fails. The last word of the
  // codebook messages is the name passed in.
  const std::vector<Case> cases = {
      {{{0, 5}, {0, 3}}, 4, "non-canonical range codebook codebook"},
      {{{7, 1}}, 4, "codebook symbol exceeds the safety limit"},
      {{{2, 0}}, 4, "non-canonical range codebook codebook"},
      {{{1, 2}, {0, 3}}, 4, "non-canonical range codebook codebook"},
      {{}, 4, "empty range codebook codebook"},
      {{{0, 1}}, 0, "range alphabet is outside the safety limit"},
      {{{0, 1}}, 257, "range alphabet is outside the safety limit"},
      {{{0, 4}}, 1, "ANS probability model is invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        error_of([&] { decode_entropy_stream("x-ans-v1", {}, c.book, "codebook", c.alphabet, 0); }),
        c.message);
  // The one-symbol model is refused by the range coder too, but under its own message, so the
  // codec name has to reach the model check.
  EXPECT_EQ(error_of([] {
              decode_entropy_stream("x-range-v1", {}, {{0, 4}}, "codebook", 1, 0);
            }),
            "range probability model is invalid");
  EXPECT_EQ(error_of([] {
              decode_entropy_stream("zstd", {}, {{0, 4}}, "codebook", 2, 0);
            }),
            "unsupported entropy codec zstd");
  // Six bytes are one and a half 32-bit words. Zero symbols are requested, which shows that
  // alignment is checked even when nothing needs decoding.
  const Bytes six(6, 1);
  EXPECT_EQ(error_of([&] {
              decode_entropy_stream("a-ans-v1", six, {{0, 1}}, "codebook", 2, 0);
            }),
            "ANS payload is not aligned to 32-bit words");
  EXPECT_EQ(error_of([&] {
              decode_entropy_stream("a-range-v1", six, {{0, 1}}, "codebook", 2, 0);
            }),
            "range payload is not aligned to 32-bit words");

  // Symbol 0 is absent from the book yet keeps one slot out of 2^24, and symbol 1 takes the
  // remaining 16,777,215. The cumulative table therefore still rises strictly and ends at exactly
  // 2^24.
  const auto model = categorical_model_from_codebook({{1, 9}}, "codebook", 2, true);
  EXPECT_EQ(model.cdf, (std::vector<std::uint32_t>{0, 1, 16'777'216}));
}

TEST(EntropyStreams, StreamEndsAndStates) {
  const Codebook book = {{0, 3}, {1, 1}};
  // An empty ANS stream is any number of symbol 0.
  EXPECT_EQ(decode_entropy_stream("n-ans-v1", {}, book, "codebook", 2, 5), Bytes(5, 0));
  // The last of the two words is zero, which is refused as a state before the requested symbol is
  // produced.
  EXPECT_EQ(
      error_of([&] {
        decode_entropy_stream("n-ans-v1", Bytes{1, 0, 0, 0, 0, 0, 0, 0}, book, "codebook", 2, 1);
      }),
      "ANS compressed state is invalid");
  // With no symbols to decode, the word 5 is left over as state. A stream must be used up
  // completely, or damage behind the last symbol would go unnoticed.
  EXPECT_EQ(error_of([&] {
              decode_entropy_stream("n-ans-v1", Bytes{5, 0, 0, 0}, book, "codebook", 2, 0);
            }),
            "ANS payload has trailing or inconsistent state");
  // Two zero words are a valid range stream for zero symbols; a third word is never consumed and
  // counts as trailing data.
  EXPECT_TRUE(decode_entropy_stream("n-range-v1", Bytes(8, 0), book, "codebook", 2, 0).empty());
  EXPECT_EQ(
      error_of([&] { decode_entropy_stream("n-range-v1", Bytes(12, 0), book, "codebook", 2, 0); }),
      "range payload has trailing or inconsistent state");
  // A name holding both markers is decoded by ANS.
  EXPECT_EQ(error_of([&] {
              decode_entropy_stream("a-ans-range-v1", Bytes(6, 0), book, "codebook", 2, 0);
            }),
            "ANS payload is not aligned to 32-bit words");
}

TEST(EntropyStreams, BothCodersRoundTripSkewedAndFlatStreams) {
  for (const std::string codec : {"q-ans-v1", "q-range-v1"}) {
    for (const unsigned alphabet : {2u, 16u, 256u}) {
      for (const std::size_t count : {1u, 7u, 5000u}) {
        // The 256-symbol case uses flat data and the smaller alphabets skewed data, so both shapes
        // pass through both coders. A count of 1 gives a stream with a single distinct symbol.
        const Bytes symbols =
            alphabet == 256 ? random_bytes(count, 3) : skewed_symbols(count, 4, alphabet);
        const Codebook book = testing::codebook_of(symbols);
        const Bytes stream = entropy_encode(codec, symbols, book, alphabet);
        EXPECT_EQ(decode_entropy_stream(codec, stream, book, "codebook", alphabet, count), symbols)
            << codec << " " << alphabet << " " << count;
      }
    }
  }
}

// The residual holds sign and mantissa, packed from the lowest bit up. In F16 that is 11 bits per
// element, so the sign of the second element is bit 10 + 11 = 21, which is bit 5 of byte 2, hence
// 0x20. F32 has 24 bits per element, putting the sign in the top bit of every third byte, and BF16
// has 8.
TEST(FloatFields, WorkedElements) {
  // F16 1.0 and -1.0; F32 1.0 and -1.0; BF16 -2.0.
  EXPECT_EQ(join_float_fields(Bytes{15, 15}, Bytes{0x00, 0x00, 0x20}, "F16"),
            (Bytes{0x00, 0x3C, 0x00, 0xBC}));
  EXPECT_EQ(join_float_fields(Bytes{127, 127}, Bytes{0, 0, 0, 0, 0, 0x80}, "F32"),
            (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0x80, 0xBF}));
  EXPECT_EQ(join_float_fields(Bytes{128}, Bytes{0x80}, "BF16"), (Bytes{0x00, 0xC0}));
  // Grouped residual: exponents 2 0 2 1 with groups A | B | C D restore C A D B.
  EXPECT_EQ(regroup_conditional_bytes(base::to_bytes("ABCD"), Bytes{2, 0, 2, 1}, 3),
            base::to_bytes("CADB"));
  // Exponent 5 lies outside the alphabet of 3, so it has no group to take a byte from.
  EXPECT_EQ(error_of([] {
              regroup_conditional_bytes(Bytes{1, 2}, Bytes{0, 5}, 3);
            }),
            "conditional byte stream contains an invalid symbol");
  // F16 exponents have 5 bits, so 32 is the first value out of range. Two residual bytes are the
  // right amount for one 11-bit element, leaving the exponent as the only fault.
  EXPECT_EQ(error_of([] {
              join_float_fields(Bytes{32}, Bytes{0, 0}, "F16");
            }),
            "F16 field stream exceeds its alphabet");
  // One F32 element needs three residual bytes and gets two.
  EXPECT_EQ(error_of([] {
              join_float_fields(Bytes{1}, Bytes{0, 0}, "F32");
            }),
            "F32 residual has the wrong byte count");
}

TEST(FloatFields, EveryDtypeResidualAndCoderRestores) {
  for (const std::string codec : {"float-field-ans-v1", "float-field-range-v1"})
    for (const std::string dtype : {"F32", "F16", "BF16"})
      for (const std::string residual : {"raw", "zstd", "grouped-zstd"}) {
        // Grouping by exponent is defined for BF16 only, whose residual is one whole byte per
        // element; other dtypes are refused, as the dimension test below checks.
        if (residual == "grouped-zstd" && dtype != "BF16") continue;
        // Odd counts make the F16 residual end inside a byte: 3 elements need 33 bits, so 5 bytes.
        for (const std::size_t elements : {3u, 4099u}) {
          const FileRecord r = float_record(codec, dtype, float_data(dtype, elements, 9), residual);
          EXPECT_EQ(decode_zediduradi_record(parsed_record(r), r.payload), r.restored)
              << codec << " " << dtype << " " << residual << " " << elements;
        }
      }
}

// The grouped BF16 residual is read before the exponents so that they join as they decode; its
// failures still come after the exponents' own.
TEST(FloatFields, GroupedResidualFailsAfterTheExponents) {
  const FileRecord good =
      float_record("float-field-ans-v1", "BF16", float_data("BF16", 4099, 5), "grouped-zstd");
  const Record record = parsed_record(good);
  // The exponent stream comes first in the payload and the residual follows it, so this length is
  // also the offset of the residual.
  const std::uint64_t exponent_bytes = *record.details.ints[EXPONENT_BYTES];
  Bytes bad_residual = good.payload;
  bad_residual[exponent_bytes + 5] ^= 0xFF;  // inside the zstd frame header
  // Only the prefix is compared, since the rest of the text depends on how zstd reports the
  // damage. rfind with position 0 returns 0 exactly when the message starts with it.
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(record, bad_residual); }).rfind("zstd ", 0),
            0u);
  Bytes both = bad_residual;
  // Zeroing the last word of the exponent stream makes the ANS state invalid while the residual
  // stays damaged, so the message shows which of the two failures wins.
  for (std::uint64_t i = exponent_bytes - 4; i < exponent_bytes; ++i) both[i] = 0;
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(record, both); }),
            "ANS compressed state is invalid");
  Record moved = record;  // one count moved between two exponents: the same total
  // The counts still add up to the number of elements, so a check of the total cannot catch this;
  // it shows only when the stream fails to end in the expected state. The second count must be
  // above 1, as a zero count would be refused earlier as non-canonical.
  moved.details.codebook[0].second += 1;
  moved.details.codebook[1].second -= 1;
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(moved, good.payload); }),
            "ANS payload has trailing or inconsistent state");
}

// A batch restores every record exactly as it restores alone, bytes or failure message, whichever
// lane a record lands in and whatever damaged records sit beside it.
TEST(FloatFields, RecordBatchesDecodeAsEachRecordAlone) {
  const FileRecord good =
      float_record("float-field-ans-v1", "BF16", float_data("BF16", 4099, 5), "grouped-zstd");
  const std::uint64_t exponent_bytes = *parsed_record(good).details.ints[EXPONENT_BYTES];
  std::vector<Record> records;
  std::vector<Bytes> payloads;
  // Copies into both vectors. Pointers and views into them are taken only after the last call,
  // because a growing vector moves its elements.
  const auto add = [&](const Record& record, const Bytes& payload) {
    records.push_back(record);
    payloads.push_back(payload);
  };
  // Lengths from 1 to 20000 make streams that share a loop end at very different times, and the
  // range records mix a second coder into the batches.
  for (const std::size_t elements : {1u, 3u, 4099u, 20000u})
    for (const std::string codec : {"float-field-ans-v1", "float-field-range-v1"}) {
      const FileRecord r =
          float_record(codec, "BF16", float_data("BF16", elements, elements), "grouped-zstd");
      add(parsed_record(r), r.payload);
    }
  // Not a grouped BF16 record, so it does not belong in the shared loop, but its outcome must
  // still come back at its own index.
  const FileRecord f16 =
      float_record("float-field-ans-v1", "F16", float_data("F16", 500, 3), "raw");
  add(parsed_record(f16), f16.payload);
  Bytes flipped = good.payload;  // a word inside the exponent stream
  flipped[exponent_bytes / 2] ^= 0x5A;
  add(parsed_record(good), flipped);
  Bytes zero_top = good.payload;
  for (std::uint64_t i = exponent_bytes - 4; i < exponent_bytes; ++i) zero_top[i] = 0;
  add(parsed_record(good), zero_top);
  Record moved = parsed_record(good);  // the same total over the groups, misplaced
  moved.details.codebook[0].second += 1;
  moved.details.codebook[1].second -= 1;
  add(moved, good.payload);
  Bytes bad_residual = good.payload;
  bad_residual[exponent_bytes + 5] ^= 0xFF;
  add(parsed_record(good), bad_residual);
  // The record still states its full lengths while only eight payload bytes remain.
  add(parsed_record(good), Bytes(good.payload.begin(), good.payload.begin() + 8));
  // A sound record at the end shows that the damaged ones before it leave nothing behind.
  add(parsed_record(good), good.payload);

  std::vector<std::string> expected;  // as decoded one record at a time
  for (std::size_t i = 0; i < records.size(); ++i) {
    try {
      const Bytes bytes = decode_zediduradi_record(records[i], payloads[i]);
      // The prefix keeps a restored record from being mistaken for a failure message, and the
      // digest keeps a mismatch readable for large records.
      expected.push_back("bytes " + sha256_hex(bytes));
    } catch (const ToolError& error) {
      expected.push_back(error.what());
    }
  }
  // Guards the comparison below: without real failures among the records, it could pass while
  // never covering a damaged stream.
  EXPECT_THAT(expected,
              ::testing::IsSupersetOf({"ANS compressed state is invalid",
                                       "ANS payload has trailing or inconsistent state"}));
  // Interleaved in several ways, so that sound and damaged streams share the loop.
  for (const std::size_t width : {records.size(), std::size_t{2}, std::size_t{3}}) {
    for (std::size_t from = 0; from < records.size(); from += width) {
      const std::size_t to = std::min(records.size(), from + width);
      std::vector<const Record*> batch;
      std::vector<View> views;
      for (std::size_t i = from; i < to; ++i) {
        batch.push_back(&records[i]);
        views.emplace_back(payloads[i]);
      }
      const std::vector<RecordOutcome> outcomes = decode_zediduradi_records(batch, views);
      // Stops the test here on a wrong count, because the loop below indexes the outcomes by
      // position.
      ASSERT_EQ(outcomes.size(), to - from);
      for (std::size_t i = from; i < to; ++i) {
        const RecordOutcome& outcome = outcomes[i - from];
        EXPECT_EQ(outcome.error ? *outcome.error : "bytes " + sha256_hex(outcome.bytes),
                  expected[i])
            << "record " << i << " in batches of " << width;
        // A failed record must not hand out partly restored bytes.
        if (outcome.error) {
          EXPECT_TRUE(outcome.bytes.empty());
        }
      }
    }
  }
}

TEST(FloatFields, DimensionChecksComeBeforeAnyStream) {
  const FileRecord good = float_record("float-field-ans-v1", "F16", float_data("F16", 8, 2), "raw");
  const Record base_record = parsed_record(good);
  struct Case {
    std::function<void(Record&)> change;
    std::string message;
  };
  // The base record has 8 F16 elements: 16 bytes, 5-bit exponents and 11 residual bits. Each
  // change breaks one such relation, such as a size of 18 or the 8 residual bits that belong to
  // BF16. Resetting an optional member stands for a field absent from the index, which is reported
  // differently from a zero.
  const std::vector<Case> cases = {
      {[](Record& r) { r.size += 2; }, "float-field record dimensions are inconsistent"},
      {[](Record& r) { r.details.ints[ALPHABET] = 256; },
       "float-field record dimensions are inconsistent"},
      {[](Record& r) { r.details.ints[RESIDUAL_BITS] = 8; },
       "float-field record dimensions are inconsistent"},
      {[](Record& r) { r.details.ints[ELEMENTS] = 0; }, "float-field record has no elements"},
      {[](Record& r) { r.details.ints[ELEMENTS].reset(); }, "missing integer elements"},
      {[](Record& r) { r.details.ints[EXPONENT_BYTES] = 0; },
       "float-field exponent extent is invalid"},
      {[](Record& r) { r.details.ints[EXPONENT_BYTES] = 1000; },
       "exponent_bytes exceeds the safety limit"},
      {[](Record& r) { r.dtype = "Q8_0"; }, "float-field record uses an unsupported dtype"},
      {[](Record& r) { r.details.residual_codec = "grouped-zstd"; },
       "grouped float-field residual is only valid for BF16"},
      {[](Record& r) { r.details.residual_codec = "lz4"; },
       "float-field record uses an unknown residual codec"},
      {[](Record& r) { r.details.residual_codec.reset(); }, "missing string residual_codec"},
      {[](Record& r) { r.details.codebook.clear(); }, "empty range codebook codebook"},
  };
  for (const auto& c : cases) {
    // A fresh copy for every case, so that one change cannot hide behind an earlier one.
    Record r = base_record;
    c.change(r);
    EXPECT_EQ(error_of([&] { decode_zediduradi_record(r, good.payload); }), c.message) << c.message;
  }
  // Eight elements of 11 bits fill exactly 11 bytes at the end of the payload; one byte less must
  // be noticed, not padded.
  Bytes shorter = good.payload;
  shorter.pop_back();
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(base_record, shorter); }),
            "raw float-field residual has the wrong size");
}

TEST(ByteCodecs, WorkedLayoutsAndRoundTrips) {
  // All low nibbles come first, then all high ones: A and 3 make 0x3A, 5 and C make 0xC5.
  EXPECT_EQ(join_nibbles(Bytes{0x0A, 0x05, 0x03, 0x0C}, 2), (Bytes{0x3A, 0xC5}));
  EXPECT_EQ(error_of([] {
              join_nibbles(Bytes{0x10, 0, 0, 0}, 2);
            }),
            "nibble stream contains a symbol outside its alphabet");
  EXPECT_EQ(error_of([] { join_nibbles(Bytes{0, 0, 0}, 2); }), "nibble stream has an invalid size");
  // Planes follow each other without padding, so bit i of plane p sits at p * 3 + i. Bit 4 is
  // plane 1 of byte 1, giving 0x02, and bit 23 is plane 7 of byte 2, giving 0x80.
  EXPECT_EQ(join_bit_planes(Bytes{0x11, 0x00, 0x80}, 3), (Bytes{0x01, 0x02, 0x80}));

  const Bytes data = random_bytes(4096, 5, 40);
  Bytes nibbles(2 * data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    nibbles[i] = data[i] & 15;
    nibbles[data.size() + i] = data[i] >> 4;
  }
  Bytes planes(data.size(), 0);
  for (std::size_t p = 0; p < 8; ++p)
    for (std::size_t i = 0; i < data.size(); ++i)
      if ((data[i] >> p) & 1)
        planes[(p * data.size() + i) / 8] |=
            static_cast<std::uint8_t>(1 << ((p * data.size() + i) % 8));
  Bytes shuffled(data.size());
  // The inverse of unshuffle_bytes: byte i of element j goes to position j of plane i, with 1024
  // elements of 4 bytes.
  for (std::size_t j = 0; j < data.size() / 4; ++j)
    for (std::size_t i = 0; i < 4; ++i) shuffled[i * (data.size() / 4) + j] = data[j * 4 + i];
  const Codebook book = testing::codebook_of(nibbles);
  const std::string nibble_details = "{\"alphabet\":16,\"codebook\":" + codebook_json(book) +
                                     ",\"symbols\":" + std::to_string(nibbles.size()) + "}";
  // Both shuffle codecs can share one payload because they differ in the detail that supplies the
  // stride, element_size or block_bytes, and both are 4 here.
  const std::vector<FileRecord> records = {
      {"raw", "U8", "{}", data, data, ""},
      {"zstd", "U8", "{}", zstd_frame(data), data, ""},
      {"nibble-zstd", "U8", "{}", zstd_frame(nibbles), data, ""},
      {"nibble-ans-v1", "U8", nibble_details, entropy_encode("nibble-ans-v1", nibbles, book, 16),
       data, ""},
      {"nibble-range-v1", "U8", nibble_details,
       entropy_encode("nibble-range-v1", nibbles, book, 16), data, ""},
      {"bitplane-zstd", "U8", "{}", zstd_frame(planes), data, ""},
      {"byte-shuffle-zstd", "F32", "{\"element_size\":4}", zstd_frame(shuffled), data, ""},
      {"ggml-block-shuffle-zstd", "Q8_0", "{\"block_bytes\":4}", zstd_frame(shuffled), data, ""},
  };
  for (const auto& r : records)
    EXPECT_EQ(decode_zediduradi_record(parsed_record(r), r.payload), data) << r.codec;

  Record nibble = parsed_record(records[3]);
  nibble.details.ints[ALPHABET] = 15;
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(nibble, records[3].payload); }),
            "nibble record dimensions are inconsistent");
  nibble.details.ints[ALPHABET] = 16;
  // Every byte needs two symbols, so 4096 bytes allow 8192 and no other count.
  nibble.details.ints[SYMBOLS] = 2 * data.size() + 1;
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(nibble, records[3].payload); }),
            "nibble record dimensions are inconsistent");
  // The frame itself is sound, but ten bytes do not divide into elements of four.
  const Bytes ten = random_bytes(10, 6);
  FileRecord odd{"byte-shuffle-zstd", "F32", "{\"element_size\":4}", zstd_frame(ten), ten, ""};
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(parsed_record(odd), odd.payload); }),
            "byte-shuffled payload has invalid dimensions");
  // 33 does not divide ten either; the message shows that the bound on the member is applied
  // before the dimensions are compared.
  odd.details = "{\"element_size\":33}";
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(parsed_record(odd), odd.payload); }),
            "element_size exceeds the safety limit");
  // The frame is decoded before the stride is read.
  odd.details = "{}";
  EXPECT_EQ(error_of([&] {
              decode_zediduradi_record(parsed_record(odd), Bytes{1, 2, 3});
            }).rfind("zstd decode failed: ", 0),
            0u);
}

TEST(Dispatch, SizeLimitNamesAndLengths) {
  Record r = parsed_record(testing::raw_record(Bytes(4, 7)));
  // Size and codec name are both wrong, and the size must be reported: the limit is checked before
  // the codec is looked up.
  r.size = RECORD_LIMIT + 1;
  r.codec = "no-such-codec";
  EXPECT_EQ(error_of([&] { decode_zediduradi_record(r, {}); }),
            "record size exceeds the safety limit");
  // The limit is inclusive, so a record of exactly this size restores.
  r.size = RECORD_LIMIT;
  r.codec = "raw";
  EXPECT_EQ(decode_zediduradi_record(r, Bytes(RECORD_LIMIT, 1)).size(), RECORD_LIMIT);
  r.size = 4;
  // Names are matched exactly, including case and trailing spaces.
  for (const std::string name : {"ZSTD", "zstd ", "reference-v1"}) {
    r.codec = name;
    EXPECT_EQ(error_of([&] { decode_zediduradi_record(r, Bytes(4, 7)); }),
              "unsupported native record codec " + name);
  }
  r.codec = "raw";
  // raw stores the bytes as they are, so a payload one byte short or long only shows in the final
  // length check against size 4.
  for (const std::size_t length : {3u, 5u})
    EXPECT_EQ(error_of([&] { decode_zediduradi_record(r, Bytes(length, 7)); }),
              "record restored the wrong size");

  // The first payload restores the recorded bytes and counts as equivalent. The second has the
  // right length but another digest, and the third fails to decode; both count as rejected, so the
  // two outcomes add up to the attempts.
  std::uint64_t attempted = 0, rejected = 0, equivalent = 0;
  adversarial_decode_record(r, Bytes(4, 7), attempted, rejected, equivalent);
  adversarial_decode_record(r, Bytes(4, 8), attempted, rejected, equivalent);  // other digest
  adversarial_decode_record(r, Bytes(2, 7), attempted, rejected, equivalent);  // refused
  EXPECT_EQ(attempted, 3u);
  EXPECT_EQ(equivalent, 1u);
  EXPECT_EQ(rejected, 2u);
}

}  // namespace
}  // namespace zediduradi
