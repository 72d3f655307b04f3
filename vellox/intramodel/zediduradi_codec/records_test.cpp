// The candidates of each dtype, their choice and the decoding of every record codec.
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/compress.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace vellox::zediduradi_codec {
namespace {

using base::Json;
using errors::FormatError;
using errors::IntegrityError;
using testing::ElementsAreArray;

// Takes the low byte of each 32-bit draw. The generator's sequence is fixed by the C++ standard,
// so a given seed and count give the same bytes on every platform.
Bytes noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(count);
  for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// Trained-looking values: most bytes of a float carry little information.
Bytes floats(std::string_view dtype, std::size_t count, unsigned seed) {
  // The generator is reseeded on every call, so equal arguments give equal values. The output of
  // normal_distribution is left to the standard library, so exact bytes may differ between
  // toolchains and no test should pin them.
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    const float value = normal(random);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    if (dtype == "F32") {
      base::store_le<std::uint32_t>(out, bits);
    } else if (dtype == "BF16") {
      // BF16 keeps the upper half of the F32 pattern, cut and not rounded: 1.0f is 0x3f800000 and
      // becomes 0x3f80.
      base::store_le<std::uint16_t>(out, static_cast<std::uint16_t>(bits >> 16));
    } else {
      // Each dtype other than F32 and BF16 lands here and is written as F16, with the conversion
      // doing the rounding. A misspelt dtype would therefore give F16 data without an error.
      base::store_le<std::uint16_t>(out,
                                    std::bit_cast<std::uint16_t>(static_cast<_Float16>(value)));
    }
  }
  return out;
}

// Quant blocks of random codes; `anchored` places the codes the anchor transforms look for.
Bytes quant_blocks(std::string_view dtype, std::size_t blocks, bool anchored, unsigned seed) {
  // The block size comes from the codec's own layout table, so the data is a whole number of
  // blocks for whatever dtype is passed.
  const std::size_t size = GGML_QUANT_LAYOUTS().at(std::string(dtype)).block_bytes;
  Bytes out = noise(size * blocks, seed);
  for (std::size_t k = 0; k < blocks; ++k) {
    std::uint8_t* block = out.data() + k * size;
    // The mask clears the sign, the top exponent bit and the lowest exponent bit of a
    // little-endian half. A byte 0xff becomes 0x3b, whose exponent field is 14, so the field can
    // never reach 31, which marks infinities and NaN.
    block[1] &= 0x3b;  // a finite half-precision scale
    if (dtype == "Q8_0") {
      for (int j = 0; j < 32; ++j) {
        // 0x7f and 0x81 are 127 and -127 as signed bytes. Random data holds them by chance, so
        // they are cleared first; otherwise a block meant to have no anchor could have one.
        if (block[2 + j] == 0x7f || block[2 + j] == 0x81) block[2 + j] = 0;  // no anchor yet
      }
      // Each block gets one anchor, at a position that moves with the block and a sign that
      // alternates: block 0 has -127 at code 0, block 1 has 127 at code 1, and block 32 starts
      // again at code 0.
      if (anchored) block[2 + k % 32] = k % 2 ? 0x7f : 0x81;
    } else if (anchored && (dtype == "Q5_0" || dtype == "Q5_1")) {
      // The offset skips the leading fields, 2 bytes in Q5_0 and 4 in Q5_1. Four bytes holding the
      // fifth bit of each code follow, and then 16 bytes with two low nibbles each.
      const std::size_t plane = dtype == "Q5_0" ? 2 : 4;
      // A code is its nibble plus 16 times its bit in the plane, so both parts must be set. Code 0
      // gets nibble 0 and bit 0; code 1 gets nibble 15 and bit 1, which makes 31.
      block[plane + 4] &= 0xf0;  // code 0 is 0
      block[plane] &= 0xfe;
      block[plane + 5] |= 0x0f;  // code 1 is 31
      block[plane] |= 0x02;
    }
  }
  // Only block 0 is rewritten and the others stay random, so a single block without anchors must
  // be enough to withdraw the anchor candidate for the whole input. This form needs at least one
  // block, since it writes into the first.
  if (!anchored && (dtype == "Q5_0" || dtype == "Q5_1")) {
    // One block of codes 1 to 30 only: no 0 anywhere in it.
    const std::size_t plane = dtype == "Q5_0" ? 2 : 4;
    // 0x55 puts 5 in both nibbles, and with the plane bytes zeroed below every code of the block
    // is 5, neither 0 nor 31.
    for (std::size_t j = 0; j < 16; ++j) out[plane + 4 + j] = 0x55;
    for (std::size_t j = 0; j < 4; ++j) out[plane + j] = 0;
  }
  return out;
}

// Builds the record that the decoder reads beside the payload. The size is that of the restored
// bytes, not of the payload; a caller that passes the payload size gets a record that fails to
// decode.
Json record_of(const Candidate& candidate, std::string_view dtype, std::size_t size) {
  Json record = Json::object();
  record["codec"] = candidate.codec;
  record["details"] = candidate.details;
  record["dtype"] = std::string(dtype);
  record["size"] = static_cast<std::uint64_t>(size);
  return record;
}

// Keeps the order of the candidates, so comparing the names with ElementsAreArray pins their order
// as well as their set. Other tests here rely on that order when they pick a candidate by
// position.
std::vector<std::string> codecs(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const Candidate& candidate : candidates) out.push_back(candidate.codec);
  return out;
}

// For each row the candidates' names must match in order, each candidate must decode to the row's
// bytes, and the encoder's pick must rank no worse than any of them. A new codec needs its name
// added to the rows it applies to, at the position where it is produced.
TEST(ZediduradiCandidates, EveryDtypeGetsItsCandidatesAndEachOneDecodes) {
  const std::vector<std::string> base{"raw", "zstd"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = base;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const std::vector<std::string> ggml{"ggml-block-shuffle-zstd", "ggml-quant-ans-v1"};
  const auto ggml_with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = with(ggml);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // The list for dtypes of one byte or less. It differs from the I32 and U32 rows by the missing
  // byte shuffle, which has nothing to regroup when an element is a single byte.
  const std::vector<std::string> integers{"nibble-zstd", "nibble-ans-v1", "bitplane-zstd"};
  struct Case {
    std::string dtype;
    Bytes raw;
    std::vector<std::string> expected;
  };
  // The remainder leaves bytes from 0 to 8, so the high nibble of every byte is 0. Read as I32,
  // the 3000 bytes are 750 whole elements.
  const Bytes small_ints = [] {
    Bytes out = noise(3000, 5);
    for (std::uint8_t& byte : out) byte %= 9;
    return out;
  }();
  const ZstdCompressor compressor(3);
  const ZstdDecompressor decompressor;
  // Paired rows of one dtype show that an anchor candidate depends on the data and not on the
  // dtype alone. The empty rows differ as well: F16 keeps its shuffle but loses the float fields,
  // while Q8_0 falls back to the two base codecs.
  for (const Case& c : std::vector<Case>{
           {"Q8_0", quant_blocks("Q8_0", 40, true, 1), ggml_with({"ggml-q8-anchor-ans-v1"})},
           {"Q8_0", quant_blocks("Q8_0", 40, false, 1), ggml_with({})},
           {"Q5_0", quant_blocks("Q5_0", 40, true, 2), ggml_with({"ggml-q5-anchor-ans-v1"})},
           {"Q5_0", quant_blocks("Q5_0", 40, false, 2), ggml_with({})},
           {"Q5_1", quant_blocks("Q5_1", 40, true, 3), ggml_with({"ggml-q5-anchor-ans-v1"})},
           {"Q5_1", quant_blocks("Q5_1", 40, false, 3), ggml_with({})},
           {"Q4_K", quant_blocks("Q4_K", 6, false, 4), ggml_with({"ggml-k-group-anchor-ans-v1"})},
           {"Q5_K", quant_blocks("Q5_K", 6, false, 5), ggml_with({"ggml-k-group-anchor-ans-v1"})},
           {"Q6_K", quant_blocks("Q6_K", 6, false, 6), ggml_with({})},
           {"I32", small_ints,
            with({"byte-shuffle-zstd", "nibble-zstd", "nibble-ans-v1", "bitplane-zstd"})},
           {"U32", noise(4000, 7),
            with({"byte-shuffle-zstd", "nibble-zstd", "nibble-ans-v1", "bitplane-zstd"})},
           {"I8", small_ints, with(integers)},
           {"U8", noise(999, 8), with(integers)},
           {"U4", small_ints, with(integers)},
           {"I4", noise(10, 9), with(integers)},
           {"F32", floats("F32", 3000, 10), with({"byte-shuffle-zstd", "float-field-ans-v1"})},
           {"F16", floats("F16", 3000, 11), with({"byte-shuffle-zstd", "float-field-ans-v1"})},
           {"BF16", floats("BF16", 5000, 12), with({"byte-shuffle-zstd", "float-field-ans-v1"})},
           {"U16", noise(100, 13), with({"byte-shuffle-zstd"})},
           {"I64", noise(96, 14), with({"byte-shuffle-zstd"})},
           {"F64", noise(96, 15), with({"byte-shuffle-zstd"})},
           {"U16", noise(101, 16), base},  // not whole elements: no shuffle, no error
           {"F16", {}, with({"byte-shuffle-zstd"})},
           {"Q8_0", {}, base},
           {"BYTES", noise(500, 17), base},
           {"BOOL", noise(500, 18), base},
           {"F8_E4M3", noise(500, 19), base},
           {"Q4_0", noise(180, 20), base},
       }) {
    SCOPED_TRACE(c.dtype + " of " + std::to_string(c.raw.size()) + " bytes");
    const std::vector<Candidate> candidates = detail::record_candidates(c.raw, c.dtype, compressor);
    EXPECT_THAT(codecs(candidates), ElementsAreArray(c.expected));
    for (const Candidate& candidate : candidates) {
      SCOPED_TRACE(candidate.codec);
      // The price of a candidate is its payload plus its details as compact JSON. The codec name,
      // dtype and size are not counted, so a codec with long details can lose to one with a
      // slightly larger payload.
      EXPECT_EQ(candidate.decision_bytes,
                candidate.payload.size() + compact_json_bytes(candidate.details).size());
      EXPECT_EQ(decode_zediduradi_record(candidate.payload,
                                         record_of(candidate, c.dtype, c.raw.size()), decompressor),
                c.raw);
    }
    // The choice is the smallest (decision bytes, name) of the list.
    const Candidate chosen = encode_zediduradi_record(c.raw, c.dtype, compressor);
    // Pairs compare by bytes first and by name on a tie, so at 500 bytes each "raw" would win over
    // "zstd". This keeps the choice independent of the order of the list.
    for (const Candidate& candidate : candidates) {
      EXPECT_LE(std::pair(chosen.decision_bytes, chosen.codec),
                std::pair(candidate.decision_bytes, candidate.codec));
    }
  }
}

// These keys are stored with every record and their bytes count in the choice of codec, so adding
// or renaming one changes the format and may change which candidate wins.
TEST(ZediduradiCandidates, DetailsCarryThePricedKeys) {
  const ZstdCompressor compressor(3);
  const Bytes raw = floats("BF16", 4096, 1);
  const std::vector<Candidate> candidates = detail::record_candidates(raw, "BF16", compressor);
  // Relies on the float-field candidate being the last one for BF16, an order that the first test
  // checks.
  const Json& details = candidates.back().details;
  std::vector<std::string> keys;
  for (const auto& member : details.as_object()) keys.emplace_back(member.key);
  // Sorted so that the test checks which keys exist and not the order in which the encoder
  // inserted them.
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAreArray({"alphabet", "codebook", "elements", "exponent_bytes",
                                      "residual_bits", "residual_codec", "residual_raw_bytes"}));
  EXPECT_EQ(*details.find("elements"), Json(4096));

  const Bytes q8 = quant_blocks("Q8_0", 8, true, 2);
  const std::vector<Candidate> quant = detail::record_candidates(q8, "Q8_0", compressor);
  const Json& anchor = quant.back().details;
  // An anchored Q8_0 block stores 31 of its 32 codes, as the anchor is coded apart: 8 blocks leave
  // 248 symbols. The 16 auxiliary bytes are the 2 scale bytes of each block.
  EXPECT_EQ(*anchor.find("symbols"), Json(8 * 31));
  EXPECT_EQ(*anchor.find("blocks"), Json(8));
  EXPECT_EQ(*anchor.find("auxiliary_raw_bytes"), Json(16));
  // Index 2 is the block shuffle, after raw and zstd. Its block is 2 scale bytes and 32 codes, 34
  // in all.
  EXPECT_EQ(*quant.at(2).details.find("block_bytes"), Json(34));
  // "auxiliary_details" only when the auxiliary coder returned some.
  EXPECT_EQ(anchor.find("auxiliary_details"), nullptr);

  // 35 bytes are one block and one byte over. A quant dtype answers this with an exception, unlike
  // the 101-byte U16 input of the first test, which just gets no shuffle candidate.
  EXPECT_THAT([&] { detail::record_candidates(Bytes(35, 0), "Q8_0", compressor); },
              testing::ThrowsMessage<std::invalid_argument>(
                  testing::StrEq("GGML candidate received a partial quant block")));
}

// A range-coded F16 float-field record of 500 values with a raw residual, built by hand.
struct RangeF16Record {
  Bytes raw;
  Json record;
  Bytes payload;
};

// No candidate list in these tests contains a range-coded codec, so a record for the decoder has
// to be assembled from the parts: split the fields, range-code the exponents, then write the
// details by hand.
RangeF16Record range_f16_record() {
  RangeF16Record out;
  out.raw = floats("F16", 500, 2);
  const FloatFields fields = split_float_fields(out.raw, "F16");
  const EntropyStream exponent = range_encode_symbols(fields.exponent, fields.exponent_alphabet);
  out.record = Json::object();
  out.record["codec"] = "float-field-range-v1";
  out.record["dtype"] = "F16";
  out.record["size"] = out.raw.size();
  Json& details = out.record["details"];
  details["alphabet"] = fields.exponent_alphabet;
  details["codebook"] = sparse_codebook_json(exponent.sparse);
  details["elements"] = fields.exponent.size();
  // This length is the only border between the two parts of the payload: the residual starts where
  // the exponent stream ends, so the stream must be appended first.
  details["exponent_bytes"] = exponent.compressed.size();
  details["residual_codec"] = "raw";
  details["residual_raw_bytes"] = fields.residual.size();
  out.payload = exponent.compressed;
  out.payload.insert(out.payload.end(), fields.residual.begin(), fields.residual.end());
  return out;
}

// The range-coded records use the same detail keys and payload layout as the ANS ones and differ
// in the entropy coder. Here 777 bytes split into 1554 nibbles, and the nibble record carries no
// dtype because its decoding needs none.
TEST(ZediduradiCandidates, RangeTwinsDecodeTheSameLayouts) {
  const ZstdDecompressor decompressor;
  const Bytes raw = noise(777, 4);
  const Bytes nibbles = split_nibbles(raw);
  const EntropyStream stream = range_encode_symbols(nibbles, 16);
  Json record = Json::object();
  record["codec"] = "nibble-range-v1";
  record["size"] = raw.size();
  record["details"] = Json::object();
  record["details"]["alphabet"] = 16;
  record["details"]["codebook"] = sparse_codebook_json(stream.sparse);
  record["details"]["symbols"] = nibbles.size();
  EXPECT_EQ(decode_zediduradi_record(stream.compressed, record, decompressor), raw);

  const RangeF16Record f16 = range_f16_record();
  EXPECT_EQ(decode_zediduradi_record(f16.payload, f16.record, decompressor), f16.raw);
}

// A mutation of a record that the encoder wrote, and what decoding it must report.
struct Mutation {
  const char* name;
  // Gets a fresh copy of the record and its payload, and may change both, so that a length in the
  // details can be kept in step with the bytes or put out of step on purpose.
  std::function<void(Json& record, Bytes& payload)> edit;
  // Compared as a whole with what outcome_of returns, so "CompressionError" and "(no error)" occur
  // too. The value "not dimensions" is special: run() then accepts any failure whose text does not
  // mention dimensions.
  std::string outcome;  // "FormatError: ...", "IntegrityError: ...", "plain", "other"
};

// A mark that keeps a copy of the bytes each call newly marks, so that a test can tell whether
// what was marked is what the record restores.
class RecordingMark final : public OutputMark {
 public:
  // A decoder may ask for one buffer per record. The pointer stays good until take(), since
  // nothing else here resizes the buffer.
  std::uint8_t* buffer(std::size_t size) override {
    EXPECT_FALSE(asked_) << "a second buffer";
    asked_ = true;
    buffer_.resize(size);
    return buffer_.data();
  }
  // The argument is a running total, not an increment: reached(100) and then reached(250) copy
  // bytes 100 to 249 on the second call. Copying at once matters, because a byte that the decoder
  // changes after marking it then shows up as a difference.
  void reached(std::size_t bytes) noexcept override {
    EXPECT_GE(bytes, followed.size());
    EXPECT_LE(bytes, buffer_.size());
    followed.insert(followed.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(followed.size()),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(bytes));
    ++marks;
  }
  // Moves the buffer out as the decoded result. The copy in `followed` stays behind for the
  // comparison, and `taken` tells the test that the result came from this buffer.
  Bytes take() override {
    taken = true;
    return std::move(buffer_);
  }

  Bytes followed;
  std::size_t marks = 0;
  bool taken = false;

 private:
  Bytes buffer_;
  bool asked_ = false;
};

// Turns whatever decoding does into a string that tests can compare. When decoding throws, the
// assignment never happens and *restored keeps its former value, so two failed runs with empty
// buffers compare as equal.
std::string outcome_of(const Bytes& payload, const Json& record, OutputMark* mark,
                       Bytes* restored) {
  // The first matching handler wins, so std::exception has to stay last. "plain" thus means a
  // standard exception that is neither one of the library's errors nor a compression error.
  try {
    *restored = decode_zediduradi_record(payload, record, ZstdDecompressor(), mark);
  } catch (const IntegrityError& error) {
    return std::string("IntegrityError: ") + error.what();
  } catch (const FormatError& error) {
    return std::string("FormatError: ") + error.what();
  } catch (const errors::VelloxError& error) {
    return std::string("VelloxError: ") + error.what();
  } catch (const base::CompressionError&) {
    // The message is left out, so expected outcomes do not depend on the wording of the
    // compression layer.
    return "CompressionError";
  } catch (const std::exception&) {
    return "plain";
  }
  return "(no error)";
}

// What decoding the record reports; decoded with a mark too, it must report the same, and a
// result that is the marked buffer must be the bytes that were marked.
std::string decode_outcome(const Bytes& payload, const Json& record) {
  Bytes plain;
  const std::string outcome = outcome_of(payload, record, nullptr, &plain);
  RecordingMark mark;
  Bytes marked;
  EXPECT_EQ(outcome_of(payload, record, &mark, &marked), outcome) << "with a mark";
  EXPECT_EQ(marked, plain) << "with a mark";
  // Decoders that never take the marked buffer are not held to this comparison; they still had to
  // give the same outcome and bytes as without a mark.
  if (mark.taken) {
    EXPECT_EQ(mark.followed, marked);
  }
  return outcome;
}

// The candidate named `codec` among those of `raw`, as a record with its payload.
std::pair<Json, Bytes> encoded(std::string_view codec, const Bytes& raw, std::string_view dtype) {
  for (Candidate& candidate : detail::record_candidates(raw, dtype, ZstdCompressor(3))) {
    if (candidate.codec == codec)
      return {record_of(candidate, dtype, raw.size()), candidate.payload};
  }
  // A codec missing from the candidates stops the test here, so a changed encoder cannot make a
  // list of mutations pass without running.
  throw std::logic_error("no candidate " + std::string(codec));
}

// Encodes the input again for every mutation, so edits never add up. An outcome of "(no error)"
// says only that decoding succeeded the same way with and without a mark; the bytes are not
// compared with the input.
void run(const char* codec, const Bytes& raw, std::string_view dtype,
         const std::vector<Mutation>& mutations) {
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(std::string(codec) + ": " + m.name);
    auto [record, payload] = encoded(codec, raw, dtype);
    m.edit(record, payload);
    const std::string got = decode_outcome(payload, record);
    if (m.outcome == "not dimensions") {  // refused later, by a stream or a join
      EXPECT_THAT(got, testing::Not(testing::HasSubstr("dimensions")));
      EXPECT_NE(got, "(no error)");
    } else {
      EXPECT_EQ(got, m.outcome);
    }
  }
}

// Captures key and value by copy, because the returned function outlives the call and runs later
// inside run(). It writes into the details, while set_record writes a key of the record itself.
const auto set = [](std::string key, Json value) {
  return [key, value](Json& record, Bytes&) { record["details"][key] = value; };
};
const auto drop = [](std::string key) {
  return [key](Json& record, Bytes&) { record["details"].as_object().erase(key); };
};
const auto set_record = [](std::string key, Json value) {
  return [key, value](Json& record, Bytes&) { record[key] = value; };
};

TEST(ZediduradiDecoder, RefusesDamagedShuffleAndNibbleRecords) {
  const std::string shuffle = "FormatError: GGML block-shuffle record has malformed dimensions";
  const Bytes q8 = quant_blocks("Q8_0", 10, true, 1);
  // The raw data is 10 blocks of 34 bytes, so a size of 339 is one byte less than the frame
  // restores. A float is refused as a block size even when it is whole, but a boolean true counts
  // as 1.
  run("ggml-block-shuffle-zstd", q8, "Q8_0",
      {{"absent", drop("block_bytes"), shuffle},
       {"zero", set("block_bytes", 0), shuffle},
       {"negative", set("block_bytes", -34), shuffle},
       {"float", set("block_bytes", 34.0), shuffle},
       {"true is 1", set("block_bytes", true), "(no error)"},
       {"frame over size", set_record("size", 339), "CompressionError"},
       {"cut frame", [](Json&, Bytes& p) { p.pop_back(); }, "CompressionError"}});

  const Bytes f32 = floats("F32", 100, 2);
  // 100 floats are 400 bytes, and 400 is not a multiple of 3, so an element size of 3 leaves a
  // partial element. Missing or mistyped details surface as plain exceptions here, not as
  // FormatError.
  run("byte-shuffle-zstd", f32, "F32",
      {{"element size absent", drop("element_size"), "plain"},
       {"details not an object", set_record("details", 3), "plain"},
       {"element size 3", set("element_size", 3),
        "FormatError: byte-shuffled payload has an invalid size"}});

  const std::string nibble = "FormatError: nibble-range record has malformed dimensions";
  const Bytes ints = noise(300, 3);
  // The encoder writes only the ANS form, so each edit relabels that record with the codec under
  // test. The payload need not be a valid range stream, because the dimensions must be refused
  // before it matters.
  for (const char* codec : {"nibble-ans-v1", "nibble-range-v1"}) {
    SCOPED_TRACE(codec);
    run("nibble-ans-v1", ints, "I8",
        {{"symbols 2 size + 1",
          [codec](Json& r, Bytes&) {
            r["codec"] = codec;
            // 300 bytes hold 600 nibbles, so 601 is the smallest count that is too large.
            r["details"]["symbols"] = 601;
          },
          nibble},
         {"alphabet 17",
          [codec](Json& r, Bytes&) {
            r["codec"] = codec;
            r["details"]["alphabet"] = 17;
          },
          nibble},
         {"huge size",
          [codec](Json& r, Bytes&) {
            r["codec"] = codec;
            // The size and the symbol count agree with each other at two nibbles a byte, so a
            // check of their ratio alone would let this record through.
            r["size"] = 1ull << 40;
            r["details"]["symbols"] = 1ull << 41;
          },
          nibble}});
  }
  run("nibble-zstd", ints, "I8", {{"size short", set_record("size", 299), "CompressionError"}});
}

TEST(ZediduradiDecoder, RefusesDamagedGgmlRecords) {
  const std::string quant = "FormatError: GGML quant record has malformed dimensions";
  const std::string auxiliary = "FormatError: GGML quant auxiliary dimensions are inconsistent";
  const Bytes q6 = quant_blocks("Q6_K", 3, false, 1);
  // Three Q6_K blocks with 18 auxiliary bytes each need 54, so 53 is one short. An auxiliary
  // length equal to the payload passes the dimension check and fails only later, on the empty
  // symbol stream; one byte more is refused at once.
  run("ggml-quant-ans-v1", q6, "Q6_K",
      {{"alphabet 0", set("alphabet", 0), quant},
       {"blocks float", set("blocks", 3.0), quant},
       {"symbols absent", drop("symbols"), quant},
       {"auxiliary bytes negative", set("auxiliary_bytes", -1), quant},
       {"auxiliary raw bytes 53",
        [](Json& r, Bytes&) {
          r["details"]["auxiliary_width"] = 18;
          r["details"]["auxiliary_raw_bytes"] = 53;
        },
        auxiliary},
       {"auxiliary past the payload",
        [](Json& r, Bytes& p) { r["details"]["auxiliary_bytes"] = p.size() + 1; }, auxiliary},
       {"auxiliary is the whole payload",
        [](Json& r, Bytes& p) { r["details"]["auxiliary_bytes"] = p.size(); }, "not dimensions"},
       {"auxiliary empty", set("auxiliary_bytes", 0), "not dimensions"},
       {"hostile symbol count", set("symbols", 1ll << 40), quant},
       {"no dtype at the join", [](Json& r, Bytes&) { r.as_object().erase("dtype"); }, "plain"},
       {"dtype without layout", set_record("dtype", "Q4_0"), "not dimensions"},
       {"flipped stream word", [](Json&, Bytes& p) { p[p.size() - 3] ^= 0x5a; }, "not dimensions"},
       {"truncated stream", [](Json&, Bytes& p) { p.erase(p.end() - 4, p.end()); },
        "not dimensions"}});

  const std::string q8 = "FormatError: GGML Q8 anchor record has malformed dimensions";
  const Bytes q8_raw = quant_blocks("Q8_0", 10, true, 2);
  // Ten blocks with one anchor each hold 310 symbols, so 320 would mean that no anchor was taken
  // out. The alphabet may be written as 256.0, unlike the float block size of a shuffle record.
  run("ggml-q8-anchor-ans-v1", q8_raw, "Q8_0",
      {{"symbols of 32 per block", set("symbols", 320), q8},
       {"dtype Q5_0", set_record("dtype", "Q5_0"), q8},
       {"no dtype", [](Json& r, Bytes&) { r.as_object().erase("dtype"); }, q8},
       {"alphabet 255", set("alphabet", 255), q8},
       {"alphabet 256.0", set("alphabet", 256.0), "(no error)"},
       {"sign bytes negative", set("anchor_sign_bytes", -1), q8},
       {"streams past the payload",
        [](Json& r, Bytes& p) { r["details"]["anchor_sign_bytes"] = p.size(); }, q8},
       {"hostile block count",
        [](Json& r, Bytes&) {
          // All three counts are scaled together, at 31 symbols and 2 auxiliary bytes per block,
          // so they agree with each other and the block count itself has to be refused.
          r["details"]["blocks"] = 1ll << 40;
          r["details"]["symbols"] = 31ll << 40;
          r["details"]["auxiliary_raw_bytes"] = 2ll << 40;
        },
        q8}});

  const std::string q5 = "FormatError: GGML Q5 anchor record has malformed dimensions";
  const Bytes q5_raw = quant_blocks("Q5_1", 10, true, 3);
  // 310 symbols are 31 for each of the 10 blocks, the count that one anchor per block would leave;
  // Q5_1 refuses it. A dtype that is a wrong string is a FormatError, while one that is no string
  // at all gives a plain exception.
  run("ggml-q5-anchor-ans-v1", q5_raw, "Q5_1",
      {{"one anchor per block", set("anchors_per_block", 1), q5},
       {"width of Q5_0", set("auxiliary_width", 2), q5},
       {"symbols of Q5_0", set("symbols", 310), q5},
       {"dtype Q8_0", set_record("dtype", "Q8_0"), q5},
       {"dtype array", set_record("dtype", Json::array()), "plain"},
       {"anchor bytes text", set("anchor_bytes", "3"), q5}});

  const std::string k = "FormatError: GGML K-quant anchor record has malformed dimensions";
  Bytes q4 = quant_blocks("Q4_K", 1, false, 4);
  // The first 16 bytes keep their noise; the codes of the Q4_K block start after them.
  for (std::size_t i = 16; i < q4.size(); ++i)
    q4[i] = 0;  // every group holds its anchor code 0 at position 0
  // The block has 256 codes and each of its 8 groups leaves out one anchor, hence 248 symbols. A
  // count of 257 breaks the upper bound at once, but 256 passes it and is caught only when
  // compared with the anchors really present.
  run("ggml-k-group-anchor-ans-v1", q4, "Q4_K",
      {{"as written", [](Json& r, Bytes&) { EXPECT_EQ(r["details"]["symbols"], Json(248)); },
        "(no error)"},
       {"alphabet 32", set("alphabet", 32), k},
       {"two anchors", set("anchors_per_group", 2), k},
       {"symbols over 256 a block", set("symbols", 257), k},
       {"symbols 256", set("symbols", 256),
        "FormatError: GGML K-quant anchor symbol count is inconsistent"},
       {"dtype object", set_record("dtype", Json::object()), "plain"}});
}

TEST(ZediduradiDecoder, RefusesDamagedFloatFieldRecords) {
  const std::string malformed = "FormatError: float-field record has malformed dimensions";
  const Bytes f16 = floats("F16", 2000, 5);
  const auto raw_residual = [](Json& r, Bytes& p) {
    // Re-store the residual raw, as the encoder does when zstd cannot shrink it.
    const std::size_t exponent = *r["details"]["exponent_bytes"].to_uint64();
    // Everything after the exponent stream is the residual in its stored form.
    const Bytes stored(p.begin() + exponent, p.end());
    // The encoder may already have stored the residual raw, and then the same bytes go back. The
    // limit of 1 << 20 is ample, as 2000 F16 values are only 4000 bytes in all.
    Bytes residual = r["details"]["residual_codec"].as_string() == "zstd"
                         ? base::zstd_decompress_frame(stored, 1 << 20)
                         : stored;
    p.resize(exponent);
    p.insert(p.end(), residual.begin(), residual.end());
    // The label has to change with the bytes, or the decoder would treat raw bytes as a zstd
    // frame. The restored length stays the same, so residual_raw_bytes needs no edit.
    r["details"]["residual_codec"] = "raw";
  };
  // The checks fall into stages that the messages keep apart: impossible counts, an exponent
  // length beyond the payload, an unknown residual form, and last a residual whose restored length
  // is wrong, the only one reported as an IntegrityError.
  run("float-field-ans-v1", f16, "F16",
      {{"elements negative", set("elements", -1), malformed},
       {"alphabet float", set("alphabet", 32.0), malformed},
       {"exponent past the payload",
        [](Json& r, Bytes& p) { r["details"]["exponent_bytes"] = p.size() + 1; },
        "FormatError: float-field exponent exceeds its payload"},
       {"hostile element count", set("elements", 1ll << 40), malformed},
       {"residual larger than the record", set("residual_raw_bytes", 1ll << 40), malformed},
       {"unknown residual codec", set("residual_codec", "nibble-zstd"),
        "FormatError: float-field record has an unknown residual codec"},
       {"no residual codec", drop("residual_codec"),
        "FormatError: float-field record has an unknown residual codec"},
       {"raw residual one byte short",
        [&](Json& r, Bytes& p) {
          raw_residual(r, p);
          p.pop_back();
        },
        "IntegrityError: float-field residual has the wrong restored size"},
       {"raw residual", raw_residual, "(no error)"},
       {"no dtype at the join", [](Json& r, Bytes&) { r.as_object().erase("dtype"); }, "plain"},
       {"unread keys change nothing", set("residual_bits", "anything"), "(no error)"}});

  // A damaged exponent stream reports the entropy stream's error before the residual form.
  auto [record, payload] = encoded("float-field-ans-v1", f16, "F16");
  // Two faults are put in one record to pin the order of the checks: with the exponent stream cut
  // to 3 bytes, its error must come before the complaint about the residual codec.
  record["details"]["residual_codec"] = "nibble-zstd";
  record["details"]["exponent_bytes"] = 3;
  EXPECT_THAT(decode_outcome(payload, record),
              testing::Not(testing::HasSubstr("unknown residual codec")));
}

// Float-field records of many marks: the bytes marked as they decode are the record's, for every
// form that joins as it decodes; the others mark nothing and decode as they always did.
TEST(ZediduradiDecoder, FloatFieldRecordsMarkTheirBytesAsTheyDecode) {
  // Three full steps of MARK_SYMBOLS and a shorter rest, which is why the test expects exactly
  // four marks. A count that is no multiple of the step covers the last, partial mark.
  const std::size_t elements = 3 * MARK_SYMBOLS + 12345;
  struct Case {
    std::string dtype;
    std::string residual;  // the residual form the record is stored with
    bool marks;
  };
  for (const Case& c : std::vector<Case>{{"F32", "zstd", true},
                                         {"F32", "raw", true},
                                         {"F16", "raw", true},
                                         {"F16", "zstd", true},
                                         {"BF16", "grouped-zstd", true},
                                         {"BF16", "zstd", true}}) {
    SCOPED_TRACE(c.dtype + " with a " + c.residual + " residual");
    const Bytes raw = floats(c.dtype, elements, 21);
    auto [record, payload] = encoded("float-field-ans-v1", raw, c.dtype);
    Json& details = record["details"];
    // The encoder picks the residual form by itself, so a row that asks for another one has its
    // residual replaced and relabelled while the exponent stream is kept.
    if (details["residual_codec"].as_string() != c.residual) {
      // Stored again in the form asked for, from the fields themselves.
      const FloatFields fields = split_float_fields(raw, c.dtype);
      const std::size_t exponent = *details["exponent_bytes"].to_uint64();
      payload.resize(exponent);
      // Each form other than "zstd" is stored here as the bare field bytes, which is right for
      // "raw" only. A "grouped-zstd" row therefore depends on the encoder having chosen that form
      // itself.
      const Bytes stored = c.residual == "zstd" ? base::zstd_compress(fields.residual, {.level = 1})
                                                : fields.residual;
      payload.insert(payload.end(), stored.begin(), stored.end());
      details["residual_codec"] = c.residual;
    }
    RecordingMark mark;
    EXPECT_EQ(decode_zediduradi_record(payload, record, ZstdDecompressor(), &mark), raw);
    EXPECT_EQ(mark.taken, c.marks);
    EXPECT_EQ(mark.marks, c.marks ? 4u : 0u);
    if (c.marks) {
      // Equality with the raw data shows that each byte was final when it was marked, and that the
      // marks together covered the whole record.
      EXPECT_EQ(mark.followed, raw);
    }
  }
  // A range-coded stream joins in steps: nothing marked.
  const RangeF16Record f16 = range_f16_record();
  RecordingMark mark;
  // The decoder must still restore the record when it makes no use of the mark it was given.
  EXPECT_EQ(decode_zediduradi_record(f16.payload, f16.record, ZstdDecompressor(), &mark), f16.raw);
  EXPECT_FALSE(mark.taken);
  EXPECT_EQ(mark.marks, 0u);
}

// Records decoded one after another on one thread, larger and smaller in turn and each residual
// form among them: every one restores its own bytes, whatever the one before it left behind.
TEST(ZediduradiDecoder, FloatFieldRecordsInTurnEachRestoreTheirOwnBytes) {
  // Values on a coarse grid, so that zstd shrinks their residual bytes.
  const auto gridded = [](std::string_view dtype, std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 40.0f);
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
      // Multiples of 1/1024 with small numerators need few mantissa bits: 37/1024 has 6
      // significant bits. Up to a numerator of 255 the value fits the 8 significant bits of BF16,
      // so the low 16 bits of the F32 pattern are zero and compress well.
      const float value = std::round(normal(random)) / 1024.0f;
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
      if (dtype == "F32") {
        base::store_le<std::uint32_t>(out, bits);
      } else {
        base::store_le<std::uint16_t>(out, static_cast<std::uint16_t>(bits >> 16));
      }
    }
    return out;
  };
  struct Block {
    std::string dtype;
    Bytes raw;
    std::string residual;
  };
  // Large and small records alternate, so a small one follows a large one and could pick up
  // leftovers in any storage kept between calls. The restored sizes run from 6000 to 120000 bytes.
  const std::vector<Block> blocks = {
      {"BF16", gridded("BF16", 60000, 1), "grouped-zstd"},
      {"BF16", gridded("BF16", 3000, 2), "grouped-zstd"},
      {"F32", gridded("F32", 20000, 3), "zstd"},
      {"BF16", gridded("BF16", 50000, 4), "grouped-zstd"},
      {"F32", gridded("F32", 4000, 5), "zstd"},
      {"F16", floats("F16", 8000, 6), "raw"},
      {"BF16", gridded("BF16", 60000, 7), "grouped-zstd"},
  };
  std::vector<std::pair<Json, Bytes>> records;
  for (const Block& block : blocks) {
    records.push_back(encoded("float-field-ans-v1", block.raw, block.dtype));
    // Guards the purpose of the test: if the encoder chose other residual forms, the decoding
    // below would still pass but no longer cover the mix.
    ASSERT_EQ(records.back().first["details"]["residual_codec"].as_string(), block.residual)
        << block.dtype << " " << block.raw.size();
  }
  // The second pass makes the first record follow the last one, a sequence that a single pass
  // never reaches.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(decode_zediduradi_record(records[i].second, records[i].first, ZstdDecompressor()),
                blocks[i].raw)
          << "record " << i << ", pass " << pass;
    }
  }

  // Together, into kept buffers that hold stale bytes, with a damaged record among them: each
  // outcome is the record's own, and the buffers given back serve the next pass.
  std::vector<std::pair<Json, Bytes>> run = records;
  // The exponent stream comes first in the payload, so byte 2 falls inside it. The change is made
  // in a copy, which leaves `records` intact; within this test the name `run` hides the helper
  // function.
  run[3].second[2] ^= 0x40;  // an exponent word of a BF16 grouped record
  // The views and pointers refer into `run`, which must not be changed or resized until both
  // passes are done. Despite its name, `details` holds pointers to whole records.
  std::vector<ByteView> payloads;
  std::vector<const Json*> details;
  for (const auto& [record, payload] : run) {
    payloads.emplace_back(payload);
    details.push_back(&record);
  }
  SpareBytes outputs(16, DEFAULT_BLOCK_SIZE, 16 * DEFAULT_BLOCK_SIZE);
  // The sizes cover a buffer too small for any record, exact fits for the 6000-byte and
  // 120000-byte records, and one larger than all. The fill of 0xA5 makes any byte that decoding
  // fails to overwrite visible.
  for (const std::size_t size : {100, 6000, 120000, 240000}) outputs.keep(Bytes(size, 0xA5));
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<DecodeOutcome> outcomes =
        decode_zediduradi_records(payloads, details, ZstdDecompressor(), &outputs);
    ASSERT_EQ(outcomes.size(), run.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::string where = "record " + std::to_string(i) + ", pass " + std::to_string(pass);
      std::optional<Bytes> alone;
      try {
        // Decoding the record alone gives the reference, so the batch is compared with the single
        // decoder and not with a fixed error text.
        alone = decode_zediduradi_record(run[i].second, run[i].first, ZstdDecompressor());
      } catch (const std::exception& error) {
        ASSERT_TRUE(outcomes[i].error) << where;
        try {
          std::rethrow_exception(outcomes[i].error);
        } catch (const std::exception& batched) {
          EXPECT_STREQ(batched.what(), error.what()) << where;
          // typeid on a reference to a polymorphic object gives its dynamic type, so an error that
          // kept its message but became a base class on the way would be noticed.
          EXPECT_EQ(typeid(batched), typeid(error)) << where;
        }
        continue;
      }
      EXPECT_FALSE(outcomes[i].error) << where;
      EXPECT_EQ(outcomes[i].bytes, *alone) << where;
      // Record 3 is the damaged one, so its original bytes are no valid expectation; the check
      // after the loop requires it to have failed.
      if (i != 3) {
        EXPECT_EQ(outcomes[i].bytes, blocks[i].raw) << where;
      }
    }
    EXPECT_TRUE(outcomes[3].error);
    // Runs after all comparisons, because the move empties the outcomes. The buffers then hold
    // real decoded data, which makes the second pass start from different leftovers than the
    // first.
    for (DecodeOutcome& outcome : outcomes) outputs.keep(std::move(outcome.bytes));
  }
}

TEST(SpareBytes, HandsOutTheBufferWithTheLeastRoomThatFits) {
  // The arguments are the number of buffers kept, the largest size accepted for one, and the bound
  // on the room of all together.
  SpareBytes spares(3, 1000, 1200);
  Bytes small(10, 1);
  Bytes large(500, 2);
  Bytes medium(100, 3);
  // Moving a vector hands over its storage, so an equal address later proves that the same buffer
  // came back and not a new one with equal content.
  const std::uint8_t* at_medium = medium.data();
  const std::uint8_t* at_large = large.data();
  spares.keep(std::move(small));
  spares.keep(std::move(large));
  spares.keep(std::move(medium));
  spares.keep(Bytes(2000));  // too large to keep
  // Of the rooms 10, 500 and 100, the last is the smallest that holds 60 bytes.
  Bytes taken = spares.take(60);
  EXPECT_EQ(taken.size(), 60u);
  EXPECT_EQ(taken.data(), at_medium);
  EXPECT_EQ(taken[59], 3);  // the old bytes stay for the caller to overwrite
  // With the 100-byte buffer gone, 10 and 500 remain and only the latter fits. Assigning to
  // `taken` frees the earlier buffer and does not return it to the spares.
  taken = spares.take(400);
  EXPECT_EQ(taken.data(), at_large);
  // Nothing holds 700 bytes: a new buffer.
  EXPECT_EQ(spares.take(700), Bytes(700));
  // Full, a roomier buffer takes the place of the one with the least room.
  spares.keep(Bytes(50));
  // The 10-byte buffer is still kept, so 50 and 60 fill the three places. Then 70 pushes out 10
  // and 900 pushes out 50, which leaves 60, 70 and 900, or 1030 bytes within the bound of 1200.
  spares.keep(Bytes(60));
  spares.keep(Bytes(70));
  spares.keep(Bytes(900, 4));
  EXPECT_EQ(spares.take(800), Bytes(800, 4));
  // The room kept in all stays within its bound: with 900 bytes kept beside 130, a 600-byte
  // buffer would pass it, and the next take finds the 900.
  Bytes roomy(900, 5);
  const std::uint8_t* at_roomy = roomy.data();
  spares.keep(std::move(roomy));
  // Putting 600 in place of the 60-byte buffer would make 70 + 900 + 600 = 1570, over 1200. Had it
  // been kept, take(550) would return it as the tighter fit, so the address of the 900-byte buffer
  // shows that it was turned away.
  spares.keep(Bytes(600, 6));
  EXPECT_EQ(spares.take(550).data(), at_roomy);
}

}  // namespace
}  // namespace vellox::zediduradi_codec
