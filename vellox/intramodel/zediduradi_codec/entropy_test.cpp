/*
 * Tests an entropy codec that counts symbols into a sparse codebook, turns the codebook into a
 * cumulative frequency table summing to 16777216, and codes symbols against it with an ANS coder
 * or a range coder. Encoders return the compressed words with the codebook; decoders need both,
 * plus the alphabet size and the symbol count, which the words do not carry. Worked examples pin
 * exact tables and bytes, damaged input pins error types and messages, and seeded random input
 * checks round trips. Byte-wide and fused decoders are held to the results and errors of the
 * plainer routes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

base::Json json(std::string_view text) { return base::parse_json(text); }

// One little-endian word, 0x0D000004: the ANS state after coding 0, 1, 1, 3 from the last symbol
// to the first, starting at zero. Each step divides the state by the symbol's frequency, puts the
// quotient above the low 24 bits and the remainder plus the symbol's table start below. So 3 gives
// 0xC00000, 1 gives 0x1800001, 1 gives 0x3400004 and 0 gives 0x0D000004.
const Bytes EXAMPLE_STREAM = {0x04, 0x00, 0x00, 0x0D};
// Pairs of symbol and count for 0, 1, 1, 3. Symbol 2 does not occur and is left out.
const char* EXAMPLE_CODEBOOK = "[[0,1],[1,2],[3,1]]";

TEST(EntropyModel, WorkedExamplesGiveTheExactTable) {
  const CodebookWeights weights = build_sparse_codebook(Bytes{0, 1, 1, 3}, 4);
  EXPECT_THAT(weights.counts, ElementsAre(1.0f, 2.0f, 0.0f, 1.0f));
  EXPECT_EQ(sparse_codebook_json(weights.sparse), json(EXAMPLE_CODEBOOK));
  // The scale is (16777216 - 4) / 4 = 4194303, and a symbol gets trunc(scale * count) + 1. That
  // makes 4194304 for symbol 0, 8388607 for symbol 1 and 1 for the absent symbol 2. The last
  // symbol takes what remains up to 16777216, here 4194304.
  EXPECT_THAT(categorical_model_from_codebook(json(EXAMPLE_CODEBOOK), 4),
              ElementsAre(0u, 4194304u, 12582911u, 12582912u, 16777216u));

  // One symbol of 256: scale 16776.9609375 in binary32, trunc(scale * 1000) = 16776961, and the
  // last symbol is left with no frequency at all.
  const std::vector<std::uint32_t> cdf = categorical_model_from_codebook(json("[[7,1000]]"), 256);
  ASSERT_EQ(cdf.size(), 257u);
  for (std::uint32_t s = 0; s < 255; ++s) {
    // Symbol 7 gets 16776961 + 1. With the 254 single units of the other symbols below 255 that
    // already adds up to 16777216, so the table is full before the last symbol.
    EXPECT_EQ(cdf[s + 1] - cdf[s], s == 7 ? 16776962u : 1u) << s;
  }
  EXPECT_EQ(cdf[255], 16777216u);
  EXPECT_EQ(cdf[256], 16777216u);

  // Booleans are integers under the stored integer rule.
  EXPECT_EQ(categorical_model_from_codebook(json("[[false,true],[true,2]]"), 2),
            categorical_model_from_codebook(json("[[0,1],[1,2]]"), 2));
}

TEST(EntropyModel, RefusesBadCodebooks) {
  // In order: repeated symbol, descending symbols, zero count, symbol equal to the alphabet size,
  // three-element entry, negative symbol, fractional count, negative count, bare number, entry
  // without a count, string symbol, and an integer too large to store. They share one message, so
  // a caller cannot tell them apart.
  for (const char* codebook :
       {"[[0,1],[0,2]]", "[[2,1],[1,1]]", "[[0,0]]", "[[4,1]]", "[[0,1,1]]", "[[-1,1]]",
        "[[0,1.0]]", "[[0,-3]]", "[7]", "[[0]]", "[[\"0\",1]]", "[[99999999999999999999999,1]]"}) {
    EXPECT_THAT([&] { categorical_model_from_codebook(json(codebook), 4); },
                ThrowsMessage<FormatError>(StrEq("zediduradi range codebook is malformed")))
        << codebook;
  }
  EXPECT_THAT([&] { categorical_model_from_codebook(json("[]"), 4); },
              ThrowsMessage<FormatError>(StrEq("zediduradi range codebook is empty")));
  // Not a list at all, or a table that cannot be built: plain argument errors.
  EXPECT_THROW(categorical_model_from_codebook(base::Json(), 4), std::invalid_argument);
  // An alphabet of one symbol is refused here and by the ANS encoder, so two is the smallest that
  // these tests use successfully.
  EXPECT_THROW(categorical_model_from_codebook(json("[[0,1]]"), 1), std::invalid_argument);
  EXPECT_THROW(categorical_model_from_codebook(json("[[0,1]]"), MAX_ENTROPY_ALPHABET + 1),
               std::invalid_argument);
  // A count beyond binary32 makes the total infinite.
  EXPECT_THROW(
      categorical_model_from_codebook(json("[[0,1000000000000000000000000000000000000000]]"), 4),
      std::invalid_argument);
}

TEST(EntropyModel, EncodersRefuseWhatNoTableCanModel) {
  // An empty input has no counts to build a table from, so it is an error and not an empty stream.
  EXPECT_THROW(ans_encode_symbols(Bytes{}, 4), std::invalid_argument);
  EXPECT_THROW(ans_encode_symbols(Bytes{0, 0}, 1), std::invalid_argument);
  EXPECT_THROW(ans_encode_symbols(Symbols{0, -1}, 4), std::invalid_argument);
  EXPECT_THROW(range_encode_symbols(Bytes{}, 4), std::invalid_argument);
  // The symbol lies far outside the alphabet of 4 and must be refused as an argument error.
  EXPECT_THROW(build_sparse_codebook(Symbols{1 << 30}, 4), std::invalid_argument);
}

TEST(AnsStream, WorkedExampleAndItsBoundaries) {
  const EntropyStream stream = ans_encode_symbols(Bytes{0, 1, 1, 3}, 4);
  EXPECT_EQ(stream.compressed, EXAMPLE_STREAM);
  const base::Json codebook = json(EXAMPLE_CODEBOOK);
  EXPECT_THAT(ans_decode_symbols(EXAMPLE_STREAM, codebook, 4, 4), ElementsAre(0, 1, 1, 3));

  // Trailing zeros cost nothing, so the count must come from outside.
  const EntropyStream five = ans_encode_symbols(Bytes{5, 0, 0}, 8);
  const base::Json five_codebook = sparse_codebook_json(five.sparse);
  // Symbol 0 starts at 0 in the table, so coding it from state zero leaves the state at zero. The
  // encoder works backwards, hence zeros at the end of the input leave no trace, and the same
  // bytes decode validly as one symbol or as three.
  EXPECT_THAT(ans_decode_symbols(five.compressed, five_codebook, 8, 1), ElementsAre(5));
  EXPECT_THAT(ans_decode_symbols(five.compressed, five_codebook, 8, 3), ElementsAre(5, 0, 0));

  EXPECT_TRUE(ans_encode_symbols(Bytes(10, 0), 4).compressed.empty());
  // An empty payload stands for state zero, which decodes to symbol 0 for as long as symbols are
  // asked for.
  EXPECT_THAT(ans_decode_symbols({}, codebook, 4, 3), ElementsAre(0, 0, 0));
  EXPECT_TRUE(ans_decode_symbols({}, codebook, 4, 0).empty());
  EXPECT_TRUE(range_decode_symbols({}, codebook, 4, 0).empty());
}

// Every way a stored ANS stream can be damaged, with the error the reader must give.
TEST(AnsStream, RefusesDamagedStreams) {
  const base::Json codebook = json(EXAMPLE_CODEBOOK);
  // A zero word in front leaves data over after four symbols, which is an integrity error. A zero
  // word at the end is refused as an argument error instead.
  const Bytes zero_first = {0, 0, 0, 0, 0x04, 0x00, 0x00, 0x0D};
  const Bytes zero_last = {0x04, 0x00, 0x00, 0x0D, 0, 0, 0, 0};
  // The state becomes 0x0C000004. It decodes to 0, 0, 3, 0 and stops at 4, not at zero, which is
  // how the damage shows.
  const Bytes flipped = {0x04, 0x00, 0x00, 0x0C};
  EXPECT_THAT(
      [&] {
        // The codebook is null as well, so this also fixes the order of checks: word alignment is
        // reported before the codebook is looked at.
        ans_decode_symbols(Bytes{1, 2, 3, 4, 5}, base::Json(), 4, 1);
      },
      ThrowsMessage<FormatError>(StrEq("zediduradi ANS payload is not word aligned")));
  EXPECT_THAT(
      [&] {
        ans_decode_symbols(Bytes{4, 0, 0}, codebook, 4, 4);
      },
      ThrowsMessage<FormatError>(StrEq("zediduradi ANS payload is not word aligned")));
  const std::string unconsumed = "zediduradi ANS decoder did not consume exactly one stream";
  EXPECT_THAT([&] { ans_decode_symbols(EXAMPLE_STREAM, codebook, 4, 0); },
              ThrowsMessage<IntegrityError>(StrEq(unconsumed)));
  // After three symbols the state is still 0xC00000, the part that holds the final 3, so too small
  // a count is detected.
  EXPECT_THAT([&] { ans_decode_symbols(EXAMPLE_STREAM, codebook, 4, 3); },
              ThrowsMessage<IntegrityError>(StrEq(unconsumed)));
  EXPECT_THAT([&] { ans_decode_symbols(zero_first, codebook, 4, 4); },
              ThrowsMessage<IntegrityError>(StrEq(unconsumed)));
  EXPECT_THAT([&] { ans_decode_symbols(flipped, codebook, 4, 4); },
              ThrowsMessage<IntegrityError>(StrEq(unconsumed)));
  EXPECT_THROW(ans_decode_symbols(zero_last, codebook, 4, 4), std::invalid_argument);
  // Decoded with another codebook the state never returns to zero.
  EXPECT_THAT([&] { ans_decode_symbols(EXAMPLE_STREAM, json("[[0,1],[1,1],[3,2]]"), 4, 4); },
              ThrowsMessage<IntegrityError>(StrEq(unconsumed)));
  EXPECT_THROW(ans_decode_symbols(EXAMPLE_STREAM, codebook, 4, -1), std::invalid_argument);
}

TEST(EntropyStreams, DispatchByCodecName) {
  const base::Json codebook = json(EXAMPLE_CODEBOOK);
  // The name contains both "ans" and "range" and must be read as ANS.
  EXPECT_THAT(decode_entropy_stream("x-ans-y-range-z", EXAMPLE_STREAM, codebook, 4, 4),
              ElementsAre(0, 1, 1, 3));
  const EntropyStream range = range_encode_symbols(Bytes{0, 1, 1, 3}, 4);
  // The codebook comes from the ANS example: it depends on the symbols, not on the coder.
  EXPECT_THAT(decode_entropy_stream("nibble-range-v1", range.compressed, codebook, 4, 4),
              ElementsAre(0, 1, 1, 3));
  EXPECT_THAT([&] { decode_entropy_stream("zstd", EXAMPLE_STREAM, codebook, 4, 4); },
              ThrowsMessage<FormatError>(StrEq("unknown entropy stream codec: 'zstd'")));
  EXPECT_THAT(
      [&] {
        range_decode_symbols(Bytes{1, 2, 3, 4, 5}, codebook, 4, 4);
      },
      ThrowsMessage<FormatError>(StrEq("zediduradi range payload is not word aligned")));
  // A point past the last interval gives a quantile out of range.
  EXPECT_THROW(range_decode_symbols(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                    json("[[0,1],[1,1]]"), 256, 1),
               std::invalid_argument);
}

// Skewed, uniform and single-symbol streams over several alphabets, long enough for the range
// coder's carries and the ANS renormalisation to happen many times.
TEST(EntropyStreams, RoundTripBothCoders) {
  // The fixed seed keeps the generated symbols repeatable within one standard library; the
  // distributions may differ between libraries.
  std::mt19937 random(11);
  struct Case {
    int alphabet;
    double skew;  // geometric: probability of stopping at each symbol
    std::size_t length;
  };
  for (const Case c :
       {Case{2, 0.5, 1}, Case{2, 0.999, 5000}, Case{33, 0.3, 20000}, Case{256, 0.05, 50000},
        Case{256, 1.0, 3000}, Case{16, 0.0, 40000}, Case{40000, 0.0, 60000}}) {
    Symbols symbols(c.length);
    // std::geometric_distribution requires a probability strictly between 0 and 1. The 0.5 is a
    // placeholder for skews 0 and 1, whose branches below never draw from it.
    std::geometric_distribution<int> geometric(c.skew > 0 && c.skew < 1 ? c.skew : 0.5);
    for (auto& s : symbols) {
      if (c.skew >= 1.0) {
        // The single symbol is the last one, which takes the remainder of the table instead of a
        // scaled count.
        s = c.alphabet - 1;
      } else if (c.skew == 0.0) {
        s = static_cast<int>(random() % static_cast<unsigned>(c.alphabet));
      } else {
        // The geometric draw has no upper bound, so the tail is folded into the last symbol.
        s = std::min(geometric(random), c.alphabet - 1);
      }
    }
    const EntropyStream ans = ans_encode_symbols(symbols, c.alphabet);
    const base::Json codebook = sparse_codebook_json(ans.sparse);
    EXPECT_EQ(ans_decode_symbols(ans.compressed, codebook, c.alphabet,
                                 static_cast<std::int64_t>(c.length)),
              symbols)
        << c.alphabet;
    const EntropyStream range = range_encode_symbols(symbols, c.alphabet);
    // Equal codebooks are what allow the range stream below to be decoded with the codebook built
    // from the ANS result.
    EXPECT_EQ(range.sparse, ans.sparse);
    EXPECT_EQ(range_decode_symbols(range.compressed, codebook, c.alphabet,
                                   static_cast<std::int64_t>(c.length)),
              symbols)
        << c.alphabet;
    EXPECT_EQ(range.compressed.size() % 4, 0u);
    // Symbols are below the alphabet size, so up to 256 they fit a byte and the narrowing loses
    // nothing.
    if (c.alphabet <= 256) {
      const Bytes narrow(symbols.begin(), symbols.end());
      EXPECT_EQ(decode_entropy_bytes("x-ans-v1", ans.compressed, codebook, c.alphabet,
                                     static_cast<std::int64_t>(c.length)),
                narrow)
          << c.alphabet;
      EXPECT_EQ(decode_entropy_bytes("x-range-v1", range.compressed, codebook, c.alphabet,
                                     static_cast<std::int64_t>(c.length)),
                narrow)
          << c.alphabet;
    }
  }
}

// Random words under random codebooks: every outcome is a result of the asked length or one of
// the readers' own errors, never a crash or a read out of bounds (the sanitizers watch).
TEST(EntropyStreams, ArbitraryBytesNeverBreakTheReaders) {
  std::mt19937 random(17);
  for (int round = 0; round < 400; ++round) {
    // Zero to five whole words, so the alignment check passes and the decoders themselves are
    // exercised.
    Bytes words(4 * (random() % 6));
    // Forcing about a third of the bytes to zero makes zero words likelier, including a zero last
    // word.
    for (auto& b : words) b = static_cast<std::uint8_t>(random() % 3 == 0 ? 0 : random());
    const int alphabet = 2 + static_cast<int>(random() % 300);
    base::JsonArray entries;
    for (int s = 0; s < alphabet; ++s) {
      // Symbols are listed in ascending order with counts from 1 to 100000, so the codebook is
      // well formed and errors come from the words or the count.
      if (random() % 4 == 0) {
        entries.emplace_back(
            base::JsonArray{base::Json(s), base::Json(1 + static_cast<int>(random() % 100000))});
      }
    }
    // An empty codebook would be refused before any word is decoded.
    if (entries.empty()) entries.emplace_back(base::JsonArray{base::Json(0), base::Json(1)});
    const base::Json codebook(std::move(entries));
    const auto count = static_cast<std::int64_t>(random() % 40);
    for (const char* codec : {"x-ans-v1", "x-range-v1"}) {
      // The byte decoder gives the same symbols, or the same error, as the wide one.
      std::string wide_error;
      Symbols wide;
      try {
        wide = decode_entropy_stream(codec, words, codebook, alphabet, count);
        ASSERT_EQ(wide.size(), static_cast<std::size_t>(count));
        for (const std::int32_t s : wide) ASSERT_TRUE(s >= 0 && s < alphabet);
      } catch (const errors::VelloxError& e) {
        // The prefix records which handler ran, so equal messages from different kinds of
        // exception do not compare equal. Other exception types are not caught and fail the test.
        wide_error = std::string("vellox: ") + e.what();
      } catch (const std::invalid_argument& e) {
        wide_error = std::string("argument: ") + e.what();
      }
      if (alphabet > 256) continue;
      try {
        const Bytes narrow = decode_entropy_bytes(codec, words, codebook, alphabet, count);
        // An empty wide_error means the wide decoder succeeded. If just one of the two decoders
        // throws, this check or one of those in the handlers below fails.
        EXPECT_EQ(wide_error, "");
        EXPECT_EQ(Symbols(narrow.begin(), narrow.end()), wide);
      } catch (const errors::VelloxError& e) {
        EXPECT_EQ(std::string("vellox: ") + e.what(), wide_error);
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string("argument: ") + e.what(), wide_error);
      }
    }
  }
}

}  // namespace
}  // namespace vellox::zediduradi_codec

namespace vellox::zediduradi_codec {
namespace {

// What a call gives: its bytes, or its exception's type and message.
template <typename F>
std::string outcome(F f) {
  try {
    const Bytes bytes = f();
    // Building the string from iterators keeps zero bytes, and the prefix keeps decoded data from
    // passing for an error text.
    return "bytes " + std::string(bytes.begin(), bytes.end());
  } catch (const IntegrityError& e) {
    return std::string("IntegrityError ") + e.what();
  } catch (const FormatError& e) {
    return std::string("FormatError ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument ") + e.what();
  }
}

// The grouped join inside the decoding loop against the two steps it stands for, on sound streams
// and on streams whose codebook, words or residual disagree.
TEST(EntropyStreams, Bf16GroupedJoinInTheLoopMatchesTheTwoSteps) {
  std::mt19937 rng(7);
  std::normal_distribution<float> weight(0.0f, 0.02f);
  Bytes exponent(20000);
  Bytes residual(exponent.size());
  for (std::size_t i = 0; i < exponent.size(); ++i) {
    // Exponents stay within 120 to 128: a weight of -0.015 gives 4.5, cut to 4, hence 124, and
    // 0.035 gives 10, wrapped to 1, hence 121.
    exponent[i] =
        static_cast<std::uint8_t>(120 + static_cast<int>(std::abs(weight(rng)) * 300) % 9);
    residual[i] = static_cast<std::uint8_t>(rng());
  }
  const EntropyStream stream = ans_encode_symbols(exponent, 256);
  const base::Json codebook = sparse_codebook_json(stream.sparse);
  // Residual bytes are reordered by the exponent they belong to, so joining them again needs the
  // decoded exponents to find each byte's place.
  const Bytes grouped = group_bytes_by_symbol(residual, exponent, 256);
  SparseCodebook moved = stream.sparse;  // one count moved to another symbol: same total
  moved[0].second -= 1;
  moved[1].second += 1;
  // The counts now add up to 19999 while 20000 symbols are asked for.
  SparseCodebook short_total = stream.sparse;
  short_total[0].second -= 1;
  // Drops exactly one word, so the payload stays aligned and the failure has to come from
  // decoding.
  const Bytes cut_words(stream.compressed.begin() + 4, stream.compressed.end());
  const Bytes short_grouped(grouped.begin(), grouped.end() - 1);
  struct Case {
    const char* name;
    std::string codec;
    // The pointers refer to locals of this test, which outlive the cases.
    const Bytes* words;
    base::Json codebook;
    std::int64_t alphabet;
    const Bytes* grouped;
  };
  // With an alphabet of 100 the codebook's symbols, 120 and above, are out of range. The last case
  // hands ANS words to the range decoder.
  const std::vector<Case> cases = {
      {"sound", "float-field-ans-v1", &stream.compressed, codebook, 256, &grouped},
      {"counts moved", "float-field-ans-v1", &stream.compressed, sparse_codebook_json(moved), 256,
       &grouped},
      {"counts short", "float-field-ans-v1", &stream.compressed, sparse_codebook_json(short_total),
       256, &grouped},
      {"words cut", "float-field-ans-v1", &cut_words, codebook, 256, &grouped},
      {"residual short", "float-field-ans-v1", &stream.compressed, codebook, 256, &short_grouped},
      {"small alphabet", "float-field-ans-v1", &stream.compressed, codebook, 100, &grouped},
      {"range", "float-field-range-v1", &stream.compressed, codebook, 256, &grouped},
  };
  const auto count = static_cast<std::int64_t>(exponent.size());
  for (const Case& c : cases) {
    const std::string fused = outcome([&] {
      return decode_bf16_grouped(c.codec, *c.words, c.codebook, c.alphabet, count, *c.grouped);
    });
    const std::string steps = outcome([&] {
      return join_bf16_grouped(
          *c.grouped, decode_entropy_bytes(c.codec, *c.words, c.codebook, c.alphabet, count),
          c.alphabet);
    });
    // Comparing the texts demands the same exception type and message, so the fused loop must
    // report the error that the two steps would meet first.
    EXPECT_EQ(fused, steps) << c.name;
  }
  // The comparison above would miss a fault common to both routes, so the sound stream is also
  // checked against a join of the original, ungrouped fields.
  EXPECT_EQ(
      decode_bf16_grouped("float-field-ans-v1", stream.compressed, codebook, 256, count, grouped),
      join_float_fields(exponent, residual, "BF16"));
}

}  // namespace
}  // namespace vellox::zediduradi_codec
