/*
 * Exercises the activation manifest extension from raw varint bytes up to a complete manifest. The
 * helpers build one consistent specimen: a block index of three records in two shards, an
 * extension wrapped around it, and passing evaluation evidence tied to it by digest. Tests then
 * break one rule at a time, or two at once to prove which is checked first, and compare the exact
 * refusal message. A helper that changes a member covered by the contract digest has to call seal
 * again, and evidence can be built only after sealing, because it copies the digest.
 */
#include "vellox/archive/activation_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/compress.hpp"
#include "base/hex.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::activation_format {
namespace {

using base::Bytes;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using errors::UnsafePathError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Largest value an index varint may carry, 9223372036854775807. Adding 1 still fits a uint64, so
// the tests can form the first forbidden value, 2^63, without wrapping.
constexpr std::uint64_t UINT63_MAX = (std::uint64_t{1} << 63) - 1;

// --- Fixture helpers ----------------------------------------------------------------------------

std::string digest_of(std::string_view text) { return format::sha256_bytes(text); }

// "56 58 49 31" -> bytes; spaces and bars are only for reading.
Bytes hex(std::string text) {
  // The separators go first, so the decoder receives one unbroken run of digits: "01 | 80 04"
  // reaches it as "018004" and gives three bytes.
  std::erase_if(text, [](char c) { return c == ' ' || c == '|'; });
  return base::hex_decode(text);
}

// Joins the pieces in the order given. An empty piece adds nothing, which lets a test leave out
// the content that a length prefix announces.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An independent base64 writer, so that the decoder is not checked against its own encoder.
std::string base64(const Bytes& data) {
  // The position in this string is the six-bit value of the character, so the order is part of the
  // encoding: 0 is 'A', 26 is 'a' and 63 is '/'.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Takes three bytes at a time as a 24-bit group and cuts it into four six-bit digits. Bytes past
  // the end count as zero and their digits become '='. The single byte 0x78 gives the group
  // 0x780000, whose digits are 30 and 0, so the text is "eA==".
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < data.size()) n |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// A descriptor around arbitrary raw bytes, as another producer might write it.
Json descriptor_for(const Bytes& raw, int level = 9) {
  // Both "raw_bytes" and "sha256" describe the bytes before compression, so the compression level
  // changes only "data". The raw bytes need not be a valid index, which lets tests place malformed
  // content behind a descriptor that is itself consistent.
  return JsonObject{{"format", "vellox.activation-index"},
                    {"version", 1},
                    {"encoding", "varint+zlib+base64"},
                    {"raw_bytes", static_cast<std::uint64_t>(raw.size())},
                    {"sha256", format::sha256_bytes(base::ByteView(raw))},
                    {"data", base64(base::zlib_compress(raw, level))}};
}

// The decoder is handed the whole extension and looks up "block_index" itself. This is the
// smallest extension it accepts.
Json with_index(Json descriptor) { return JsonObject{{"block_index", std::move(descriptor)}}; }

// Runs raw bytes through the full path of base64, inflation, size and digest before the table
// parser sees them. The tests of detail::decode_raw_index skip those layers.
BlockIndex decode_raw_via_descriptor(const Bytes& raw) {
  return decode_activation_block_index(with_index(descriptor_for(raw)));
}

// The message of the FormatError that `action` throws; another outcome is reported as such.
template <typename Error = FormatError>
std::string refusal(const std::function<void()>& action) {
  // Turns the outcome of a call into one string, so a test can state the exact message with
  // EXPECT_EQ and a wrong outcome shows up as a readable difference.
  try {
    // Whatever the action returns is dropped; only whether it throws, and what, matters here.
    action();
  } catch (const Error& error) {
    // This handler must stand before the general one, because the first matching handler wins and
    // std::exception would otherwise take the expected errors too.
    return error.what();
  } catch (const std::exception& error) {
    // An exception of another type gets a prefix with its type name. A test that expects
    // FormatError therefore fails even when the other type carries the same text.
    return std::string("unexpected ") + typeid(error).name() + ": " + error.what();
  }
  // Reached only when nothing was thrown. The word matches none of the expected messages, so a
  // missing refusal fails the comparison.
  return "accepted";
}

// Two shards: "shards/a.bin" (128 bytes: blocks of 100 and 28) and "shards/b.bin" (64 bytes: one
// block); keys ascend in record order.
BlockIndex sample_index() { return testing::sample_block_index(); }

// The digest is taken from the path text, not from file content. A test can thus work out the
// digest of an entry from its name alone, as the dictionary tests do for "dictionary.bin".
Json file_entry(const std::string& path, std::uint64_t size) {
  return JsonObject{{"path", path}, {"type", "file"}, {"size", size}, {"sha256", digest_of(path)}};
}

// The sizes match the sample index: 100 + 28 fills the 128 bytes of the first shard and 64 fills
// the second. The directory is there so that tests can point a shard or a dictionary at an entry
// that exists but is not a file.
Json sample_entries() {
  return JsonArray{JsonObject{{"path", "shards"}, {"type", "directory"}, {"size", 0}},
                   file_entry("shards/a.bin", 128), file_entry("shards/b.bin", 64),
                   file_entry("dictionary.bin", 10)};
}

// A complete identity. The revision is the one optional member of the three: the validator also
// takes it as null or absent.
Json model() {
  return JsonObject{{"id", "org/model-7b"}, {"revision", "main"}, {"sha256", digest_of("model")}};
}

// Mode and status are parameters because the validator judges them as a pair: "lossy" goes with
// "experimental" or "promoted", "lossless" with "stable" or "promoted".
Json codec(const std::string& mode, const std::string& status) {
  return JsonObject{{"abi", "vellox.activation-codec"},
                    {"abi_version", 1},
                    {"id", "vx-codec"},
                    {"version", "1.2.0"},
                    {"packet_format", "vx.packet"},
                    {"mode", mode},
                    {"status", status}};
}

// Limits that the sample evidence meets with room to spare: its rate is 1536 / 6 = 256 bits per
// token against 300, and its loss difference is 0.25 against 0.5.
Json gates() {
  return JsonObject{{"max_marginal_bits_per_token", 300.0},
                    {"max_delta_loss", 0.5},
                    {"require_packet_roundtrip_exact", true}};
}

// Derives the totals from the records, so that they agree with any index a test supplies. For the
// sample index the lengths 100 + 28 + 64 make 192 bytes, hence 1536 marginal bits, over 2 + 1 + 3
// = 6 tokens. The sums are plain 64-bit ones, so a test with larger totals must set the exact
// value itself.
Json totals_of(const BlockIndex& index, std::uint64_t dictionary_bytes) {
  std::uint64_t tokens = 0;
  std::uint64_t bytes = 0;
  for (const BlockRecord& record : index.records) {
    tokens += record.tokens;
    bytes += record.length;
  }
  return JsonObject{{"blocks", static_cast<std::uint64_t>(index.records.size())},
                    {"tokens", tokens},
                    {"marginal_bits", bytes * 8},
                    {"dictionary_bytes", dictionary_bytes}};
}

// Re-derives the contract digest (and the evidence's binding to it) after a change.
void seal(Json& extension) {
  // The digest has to be computed first, since the evidence below copies it. A digest already
  // present does not influence the new one: "contract_sha256" is not among the members of the
  // contract payload.
  extension["contract_sha256"] = activation_contract_sha256(extension);
  // Evidence that is absent or null is left alone, so the function also serves extensions without
  // an evaluation. Only the contract digest is renewed; a test that changes the model digest or
  // the totals has to adapt the evidence itself.
  if (Json* evaluation = extension.find("evaluation"); evaluation && evaluation->is_object()) {
    (*evaluation)["contract_sha256"] = *extension.find("contract_sha256");
  }
}

// Builds evidence that passes the checks by copying the bound values out of the extension. The
// extension must be sealed already: "contract_sha256" is looked up and dereferenced without a test
// for absence. The losses are chosen so that 2.25 - 2.0 equals the stated 0.25 exactly in binary.
Json evidence_for(const Json& extension) {
  const Json& totals = *extension.find("totals");
  return JsonObject{{"format", "vellox-functional-evaluation"},
                    {"version", 2},
                    {"contract_sha256", *extension.find("contract_sha256")},
                    {"model_sha256", *extension.find("model")->find("sha256")},
                    {"corpus_sha256", digest_of("corpus")},
                    {"evaluator", JsonObject{{"id", "vx-eval"}, {"version", "2024.1"}}},
                    {"activation_source",
                     JsonObject{{"kind", "archive-blocks"},
                                {"payload_set_sha256", *extension.find("payload_set_sha256")},
                                {"live_hidden_bypass", false}}},
                    {"tokens", *totals.find("tokens")},
                    {"marginal_bits", *totals.find("marginal_bits")},
                    {"baseline_loss", 2.0},
                    {"reconstructed_loss", 2.25},
                    {"delta_loss", 0.25},
                    {"packet_roundtrip_exact", true}};
}

// A lossy, gate-promoted archive with passing evidence: the richest valid extension.
Json promoted_extension(const BlockIndex& index = sample_index()) {
  // The external dictionary declares 4096 bytes and the totals are given the same number, because
  // validation compares the two. Being external, it needs no file in the manifest.
  Json extension = JsonObject{
      {"format", "vellox-activations"},
      {"version", 1},
      {"model", model()},
      {"codec", codec("lossy", "promoted")},
      {"dictionary",
       JsonObject{
           {"storage", "external"}, {"id", "dict-1"}, {"bytes", 4096}, {"sha256", digest_of("d")}}},
      {"gates", gates()},
      {"block_index", encode_activation_block_index(index)},
      {"payload_set_sha256", digest_of("payloads")},
      {"totals", totals_of(index, 4096)},
  };
  // Sealing comes before the evidence is made, since evidence_for reads the contract digest that
  // this call stores.
  seal(extension);
  // Adding the evidence afterwards does not spoil the digest, because "evaluation" lies outside
  // the contract payload. If it were inside, the digest would depend on evidence that itself
  // contains the digest.
  extension["evaluation"] = evidence_for(extension);
  return extension;
}

// Derives the lossless variant by removing what a lossless codec may not have or does not need, so
// both variants share one set of index, model and payload values.
Json lossless_extension(const BlockIndex& index = sample_index()) {
  // Starts from a sealed extension, so the edits below leave its contract digest out of date until
  // the last step.
  Json extension = promoted_extension(index);
  extension["codec"] = codec("lossless", "stable");
  // A lossless codec with gates is refused, even with an empty gates object, so the member has to
  // go entirely or be null.
  extension.as_object().erase("gates");
  // The evidence is dropped because its contract digest and its gate results belong to the lossy
  // variant. A stable codec is accepted without any.
  extension.as_object().erase("evaluation");
  // A "none" dictionary still needs a valid id, must declare zero bytes and carries no digest.
  extension["dictionary"] = JsonObject{{"storage", "none"}, {"id", "no-dict"}, {"bytes", 0}};
  // Has to follow the dictionary, since the totals repeat its byte count. Leaving 4096 here would
  // be refused as inconsistent totals.
  extension["totals"]["dictionary_bytes"] = 0;
  // Codec mode, gates, dictionary and totals are all part of the contract, so the digest must be
  // computed again once the last of them is in place.
  seal(extension);
  return extension;
}

// --- Block index format -------------------------------------------------------------------------

TEST(ActivationIndexFormat, WritesTheDocumentedBytesAndReadsThemBack) {
  // With nothing in it the index is eleven bytes long: the four magic bytes and one zero count for
  // each of the seven tables.
  const BlockIndex empty;
  EXPECT_EQ(base::hex_encode(detail::encode_raw_index(empty)), "5658493100000000000000");

  // One element in each table, with values picked to need two-byte varints in two places: the
  // dimension 512 and the length 300. The tables have different contents, so swapping two of them
  // in the encoder would show.
  const BlockIndex one{.entries = {"x.bin"},
                       .entry_record_counts = {1},
                       .layers = {3},
                       .sequences = {"s"},
                       .dtypes = {"f16"},
                       .shape_tails = {{512}},
                       .records = {{0, 0, 7, 300, 1, 0, 0}}};
  // Bars separate the tables, and their stored order is not that of the struct: entries,
  // sequences, dtypes, record counts, layers, shape tails, records. Varints put the low seven bits
  // first: 80 04 is 0 + 4 * 128 = 512, and AC 02 is 44 + 2 * 128 = 300. The record's seven fields
  // follow one another without a length.
  const Bytes expected =
      hex("56 58 49 31 | 01 05 78 2E 62 69 6E | 01 01 73 | 01 03 66 31 36 | 01 01 | 01 03 | "
          "01 01 80 04 | 01 00 00 07 AC 02 01 00 00");
  EXPECT_EQ(detail::encode_raw_index(one), expected);

  // Covers the empty index, the one traced above and the three-record sample, each through the
  // whole descriptor and back.
  for (const BlockIndex& index : {empty, one, sample_index()}) {
    const Json descriptor = encode_activation_block_index(index);
    // The size and digest expected below are computed from these raw bytes, independently of what
    // the descriptor says about itself.
    const Bytes raw = detail::encode_raw_index(index);
    EXPECT_EQ(*descriptor.find("format"), Json("vellox.activation-index"));
    EXPECT_EQ(*descriptor.find("version"), Json(1));
    EXPECT_EQ(*descriptor.find("encoding"), Json("varint+zlib+base64"));
    // The size is that of the uncompressed index, so the reader can judge it before it inflates
    // anything.
    EXPECT_EQ(*descriptor.find("raw_bytes"), Json(static_cast<std::uint64_t>(raw.size())));
    EXPECT_EQ(*descriptor.find("sha256"), Json(format::sha256_bytes(base::ByteView(raw))));
    // Equality is by member over all seven tables, so a lost or reordered row would fail here. For
    // the empty index this also shows that decoding alone accepts empty tables; refusing them is
    // left to the archive validation.
    EXPECT_EQ(decode_activation_block_index(with_index(descriptor)), index);
    // Another producer's wrapping of the same raw bytes reads the same.
    EXPECT_EQ(decode_activation_block_index(with_index(descriptor_for(raw, 1))), index);
  }
}

TEST(ActivationIndexFormat, WriterKeepsValuesWithinUint63) {
  // The other tables stay empty, so the varint stands alone in the bytes. The value has 63 one
  // bits, which fill nine groups of seven: eight bytes of ff with the continuation bit and a final
  // 7f.
  const BlockIndex largest{.layers = {UINT63_MAX}};
  EXPECT_EQ(base::hex_encode(detail::encode_raw_index(largest)),
            "565849310000000001ffffffffffffffff7f0000");
  // The largest value must also survive the reader, so writer and reader share the same upper
  // bound.
  EXPECT_EQ(decode_activation_block_index(with_index(encode_activation_block_index(largest))),
            largest);

  // This is 2^63, the first value outside the range.
  const std::uint64_t too_large = UINT63_MAX + 1;
  struct Case {
    const char* name;
    BlockIndex index;
  };
  // Places an oversized value in each kind of numeric slot: a record count, a layer after a valid
  // one, a shape dimension and two different record fields. The last case uses the largest uint64,
  // to show that the bound also holds far above 2^63.
  for (const Case& c : std::vector<Case>{
           {"count element", {.entry_record_counts = {too_large}}},
           {"layer", {.layers = {1, too_large}}},
           {"shape dimension", {.shape_tails = {{4, too_large}}}},
           {"record field", {.records = {{0, 0, 0, 0, 0, 0, too_large}}}},
           {"largest uint64", {.records = {{UINT64_MAX, 0, 0, 0, 0, 0, 0}}}},
       }) {
    SCOPED_TRACE(c.name);
    // The same message is expected wherever the value sits, so the range rule must apply to each
    // number the encoder writes and not only to one table.
    EXPECT_EQ(refusal([&] { encode_activation_block_index(c.index); }),
              "activation index integer is outside uint63");
  }
}

TEST(ActivationIndexFormat, ReaderEnforcesVarintRules) {
  // An index whose only content is a one-element "layers" table holding the varint under test.
  const auto with_layer = [](const std::string& varint) {
    // Four zero counts stand for the empty entries, sequences, dtypes and record counts; 01
    // announces one layer, and the two zeros after the varint are the empty shape tails and
    // records.
    return concat({hex("56584931 00 00 00 00 01"), hex(varint), hex("00 00")});
  };
  // Nine bytes carry 9 * 7 = 63 bits, so the largest allowed value needs no tenth byte.
  EXPECT_EQ(detail::decode_raw_index(with_layer("FF FF FF FF FF FF FF FF 7F")).layers,
            std::vector<std::uint64_t>{UINT63_MAX});
  // Redundant zero groups, up to the tenth byte, leave the value as it is.
  EXPECT_EQ(detail::decode_raw_index(with_layer("FF FF FF FF FF FF FF FF FF 00")).layers,
            std::vector<std::uint64_t>{UINT63_MAX});
  // The value zero with one superfluous group. A shorter form exists, but the reader does not
  // insist on the shortest one.
  EXPECT_EQ(detail::decode_raw_index(with_layer("80 00")).layers, std::vector<std::uint64_t>{0});
  // The groups are 44 and 2, giving 44 + 256 = 300, followed by two empty groups. The descriptor
  // path must accept this form as well, since the digest covers the bytes as given and not a
  // rewritten form.
  EXPECT_EQ(decode_raw_via_descriptor(with_layer("AC 82 80 00")).layers,
            std::vector<std::uint64_t>{300});

  struct Case {
    const char* name;
    Bytes raw;
    const char* message;
  };
  // Two limits apply to a varint, value and length. Nine bytes of 80 and then 01 set only bit 63,
  // which makes 2^63 and is too large; a tenth byte of 7E puts bits beyond position 64 and must be
  // refused rather than lost in the shift. A tenth byte that still asks for more is too long, even
  // if its groups are all zero. The remaining cases cut the data short, extend it or change the
  // magic. The cut record has six of its seven fields.
  for (const Case& c : std::vector<Case>{
           {"2^63", with_layer("80 80 80 80 80 80 80 80 80 01"),
            "activation block index varint exceeds uint63"},
           {"bits past 64", with_layer("FF FF FF FF FF FF FF FF FF 7E"),
            "activation block index varint exceeds uint63"},
           {"nine FF then 01", with_layer("FF FF FF FF FF FF FF FF FF 01"),
            "activation block index varint exceeds uint63"},
           {"ten continuation bytes", with_layer("FF FF FF FF FF FF FF FF FF FF 00"),
            "activation block index varint is too long"},
           {"ten zero-group continuations", with_layer("80 80 80 80 80 80 80 80 80 80 00"),
            "activation block index varint is too long"},
           {"cut inside a varint", hex("56584931 00 00 00 00 01 80"),
            "activation block index ends inside a varint"},
           {"cut before a table", hex("56584931 00 00 00"),
            "activation block index ends inside a varint"},
           {"cut inside a record", hex("56584931 00 00 00 00 00 00 01 00 00 00 00 00 00"),
            "activation block index ends inside a varint"},
           {"a byte after the records", hex("5658493100000000000000 00"),
            "activation block index contains trailing bytes"},
           {"other magic", hex("5658493200000000000000"),
            "activation block index has invalid magic"},
           {"shorter than the magic", hex("565849"), "activation block index has invalid magic"},
       }) {
    SCOPED_TRACE(c.name);
    // Calls the raw parser directly, so no size or digest check of a descriptor can step in first.
    EXPECT_EQ(refusal([&] { detail::decode_raw_index(c.raw); }), c.message);
  }
  // The same rules hold behind a descriptor.
  EXPECT_EQ(refusal([&] { decode_raw_via_descriptor(hex("5658493100000000000000 00")); }),
            "activation block index contains trailing bytes");
}

TEST(ActivationIndexFormat, ReaderBoundsStringsAndTables) {
  // Takes the length prefix and the content separately, so a test can announce a length that the
  // content does not have. The six zeros are the tables after the entries.
  const auto with_entry = [](const Bytes& length, const Bytes& bytes) {
    return concat({hex("56584931 01"), length, bytes, hex("00 00 00 00 00 00")});
  };
  // Exactly at the bound. Its length prefix 80 08 reads as 0 + 8 * 128 = 1024.
  const std::string longest(1024, 'a');
  EXPECT_EQ(detail::decode_raw_index(with_entry(hex("80 08"), base::to_bytes(longest))).entries,
            std::vector<std::string>{longest});
  // The writer does not bound strings; the reader refuses what it wrote.
  const BlockIndex long_entry{.entries = {std::string(1025, 'a')}};
  // Encoding runs inside the same action as decoding. If the writer refused the string, its own
  // message would appear here and the comparison would fail.
  EXPECT_EQ(refusal([&] {
              decode_activation_block_index(with_index(encode_activation_block_index(long_entry)));
            }),
            "activation block index string is too large");
  // The prefix 7F announces 127 bytes, but only nine remain: "abc" and the six zero counts. A
  // length within the 1024 limit must still be held against the bytes left, and it gets the same
  // message.
  EXPECT_EQ(
      refusal([&] { detail::decode_raw_index(with_entry(hex("7F"), base::to_bytes("abc"))); }),
      "activation block index string is too large");
  // A length near 2^63 must not wrap the position check.
  EXPECT_EQ(
      refusal([&] { detail::decode_raw_index(with_entry(hex("FF FF FF FF FF FF FF FF 7F"), {})); }),
      "activation block index string is too large");

  // Exactly a million elements are read; one more is refused, for tables and shape tails alike.
  Bytes million = hex("56584931 00 00 00 00 C0 84 3D");
  // Growing the buffer with zero bytes adds a million one-byte varints, so each layer is 0.
  // Repeated layers are fine at this level, since canonical order is not a rule of the parser.
  million.resize(million.size() + 1000000, 0x00);
  // The counts of the empty shape tails and records, without which the data would end too early.
  million.insert(million.end(), {0x00, 0x00});
  // Only the number of layers is checked; that the call returns at all shows the limit is
  // inclusive.
  EXPECT_EQ(detail::decode_raw_index(million).layers.size(), 1000000u);
  // The count is now 1000001 and no element follows. The message about the limit therefore proves
  // that the count is judged before the first element is read.
  EXPECT_EQ(refusal([&] { detail::decode_raw_index(hex("56584931 00 00 00 00 C1 84 3D")); }),
            "activation block index table exceeds the safety limit");
  // Here one shape tail is announced and the excessive number is its dimension count, so the inner
  // tables are bounded in the same way as the outer ones.
  EXPECT_EQ(refusal([&] { detail::decode_raw_index(hex("56584931 00 00 00 00 00 01 C1 84 3D")); }),
            "activation block index table exceeds the safety limit");
  // A declared count is no reason to reserve room: it fails when the bytes run out.
  EXPECT_EQ(refusal([&] { detail::decode_raw_index(hex("56584931 00 00 00 00 00 00 C0 84 3D")); }),
            "activation block index ends inside a varint");
}

TEST(ActivationIndexFormat, ReaderRefusesMalformedUtf8WithItsCause) {
  // One example of each way to be invalid: an overlong form of U+0000, an encoded surrogate, a
  // code point above U+10FFFF, a three-byte sequence that lacks its last byte, and a byte that
  // UTF-8 does not use.
  for (const char* bytes : {"C0 80", "ED A0 80", "F4 90 80 80", "E2 82", "FF"}) {
    SCOPED_TRACE(bytes);
    // The length prefix below is taken from this content, so the string is complete as far as the
    // parser is concerned and only its encoding is wrong.
    const Bytes content = hex(bytes);
    // The bad text is the single entry of the sequences table; the entries table before it is
    // empty, and five empty tables follow.
    const Bytes raw =
        concat({hex("56584931 00 01"), Bytes{static_cast<std::uint8_t>(content.size())}, content,
                hex("00 00 00 00 00")});
    // Written out instead of using refusal, because the nested cause is lost once only the message
    // text is kept.
    try {
      detail::decode_raw_index(raw);
      // Without this line a decoder that accepts the bytes would leave the try block silently and
      // the test would pass.
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& error) {
      EXPECT_STREQ(error.what(), "activation block index string is not UTF-8");
      // rethrow_if_nested does nothing when no cause is attached, and EXPECT_THROW then fails. The
      // check thus demands that the underlying error is kept.
      EXPECT_THROW(std::rethrow_if_nested(error), std::exception);
    }
  }
  // The counterpart: a valid three-byte character passes. The prefix is 03, so lengths count bytes
  // and not characters.
  const Bytes snowman = concat({hex("56584931 00 01 03 E2 98 83 00 00 00 00 00")});
  EXPECT_EQ(detail::decode_raw_index(snowman).sequences, std::vector<std::string>{"\xE2\x98\x83"});
}

TEST(ActivationIndexFormat, DescriptorChecksRunInOrder) {
  // The sample index is the valid content that the descriptors below start from. A case changes
  // only what it names.
  const Bytes raw = detail::encode_raw_index(sample_index());
  // Kept separately so that single bytes of the stream can be damaged before it is wrapped in
  // base64.
  const Bytes compressed = base::zlib_compress(raw, 9);
  // Gives each case its own fresh descriptor to alter, so changes do not add up from case to case.
  const auto descriptor_with = [&](std::function<void(Json&)> change) {
    Json descriptor = descriptor_for(raw);
    change(descriptor);
    return descriptor;
  };
  // Replaces the payload alone and keeps the declared size and digest of the undamaged index. The
  // inner lambda copies the stream, since it outlives the argument it was made from.
  const auto data = [](const Bytes& stream) {
    return [=](Json& d) { d["data"] = base64(stream); };
  };
  // A complete stream followed by one surplus byte. Inflation yields the right bytes, so only a
  // check that the stream ends with the data can notice it.
  Bytes trailing = compressed;
  trailing.push_back(0x00);
  // Drops the last byte of the closing Adler-32 checksum. The compressed data before it is whole,
  // yet the stream is not finished.
  const Bytes truncated(compressed.begin(), compressed.end() - 1);
  // Flipping one bit of the checksum leaves the length and the deflated data intact, so the
  // mismatch is found only at the very end of inflation.
  Bytes bad_adler = compressed;
  bad_adler.back() ^= 0x01;
  // The low four bits of the first zlib byte name the method, where 8 is deflate. The value 0x79
  // turns them into 9, so inflation fails at once.
  Bytes bad_header = compressed;
  bad_header[0] = 0x79;

  struct Case {
    const char* name;
    Json extension;
    const char* message;
  };
  const char* unsupported = "activation block index encoding is unsupported";
  const char* raw_bytes_message =
      "activation field 'block_index.raw_bytes' must be an integer >= 1";
  const char* digest_message = "activation field 'block_index.sha256' must be a SHA-256 digest";
  const char* malformed = "activation block index payload is malformed";
  const char* undecodable = "activation block index cannot be decoded";
  const char* inconsistent = "activation block index size or digest is inconsistent";
  const auto ext = [](Json descriptor) { return with_index(std::move(descriptor)); };
  // Follows the order of the checks: object, format triple, raw size, digest form, payload text,
  // decoding, and last the comparison of size and digest. Damage that zlib reports as an error is
  // "cannot be decoded". A stream that merely stops early, empty data included, or one with bytes
  // after it, ends in the final comparison as "inconsistent".
  const std::vector<Case> cases = {
      {"no descriptor", JsonObject{}, "activation block index descriptor must be an object"},
      {"descriptor is a list", ext(JsonArray{}),
       "activation block index descriptor must be an object"},
      {"format", ext(descriptor_with([](Json& d) { d["format"] = "vellox.index"; })), unsupported},
      {"version 2", ext(descriptor_with([](Json& d) { d["version"] = 2; })), unsupported},
      {"version true", ext(descriptor_with([](Json& d) { d["version"] = true; })), unsupported},
      {"encoding absent", ext(descriptor_with([](Json& d) { d.as_object().erase("encoding"); })),
       unsupported},
      {"encoding", ext(descriptor_with([](Json& d) { d["encoding"] = "varint+zstd"; })),
       unsupported},
      {"raw_bytes 0 before a bad digest", ext(descriptor_with([](Json& d) {
         // Two faults in one descriptor. The expected message is that of the size, so the size
         // must be judged before the digest.
         d["raw_bytes"] = 0;
         d["sha256"] = "x";
       })),
       raw_bytes_message},
      {"raw_bytes true", ext(descriptor_with([](Json& d) { d["raw_bytes"] = true; })),
       raw_bytes_message},
      {"raw_bytes float", ext(descriptor_with([](Json& d) { d["raw_bytes"] = 36.0; })),
       raw_bytes_message},
      {"raw_bytes absent", ext(descriptor_with([](Json& d) { d.as_object().erase("raw_bytes"); })),
       raw_bytes_message},
      {"raw_bytes above the limit before the digest", ext(descriptor_with([](Json& d) {
         // One more than the limit of 67108864, again beside a broken digest, to show that the
         // limit too comes before the digest form.
         d["raw_bytes"] = 67108865;
         d["sha256"] = "x";
       })),
       "activation block index exceeds the safety limit"},
      {"raw_bytes beyond 64 bits", ext(descriptor_with([](Json& d) {
         // A JSON integer of 10^20 does not fit 64 bits. It has to count as too large instead of
         // failing in a conversion or wrapping to a small number.
         d["raw_bytes"] = Json::integer_from_text("100000000000000000000");
       })),
       "activation block index exceeds the safety limit"},
      {"uppercase digest", ext(descriptor_with([&](Json& d) {
         // The digest is the right one and only its letter case differs, so the refusal is about
         // the form and not about the content.
         std::string upper = d.find("sha256")->as_string();
         // The cast to unsigned char is needed because toupper has undefined behaviour for
         // negative values other than EOF, and char may be signed.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["sha256"] = upper;
       })),
       digest_message},
      {"63 digits", ext(descriptor_with([](Json& d) { d["sha256"] = std::string(63, 'a'); })),
       digest_message},
      {"data absent", ext(descriptor_with([](Json& d) { d.as_object().erase("data"); })),
       malformed},
      {"data as bytes list", ext(descriptor_with([](Json& d) {
         // An array of numbers is no substitute for text, even though it could describe bytes.
         d["data"] = JsonArray{1, 2};
       })),
       malformed},
      {"line break", ext(descriptor_with([&](Json& d) {
         // Starts from the correct payload text, so the inserted character is the only thing wrong
         // with it.
         std::string text = base64(compressed);
         // Position 8 lies on a boundary between groups of four characters, so the groups
         // themselves stay whole. A tolerant decoder would skip the line break; this one must not.
         text.insert(8, "\n");
         d["data"] = text;
       })),
       undecodable},
      {"space", ext(descriptor_with([&](Json& d) { d["data"] = base64(compressed) + " "; })),
       undecodable},
      {"non-ASCII",
       ext(descriptor_with([&](Json& d) { d["data"] = "\xC3\xA9" + base64(compressed); })),
       undecodable},
      {"missing padding", ext(descriptor_with([](Json& d) { d["data"] = "eA"; })), undecodable},
      {"padding in the middle", ext(descriptor_with([](Json& d) { d["data"] = "eA==eA=="; })),
       undecodable},
      {"data after padding", ext(descriptor_with([](Json& d) { d["data"] = "eA=a"; })),
       undecodable},
      {"corrupt zlib header", ext(descriptor_with(data(bad_header))), undecodable},
      {"wrong Adler-32", ext(descriptor_with(data(bad_adler))), undecodable},
      {"empty data", ext(descriptor_with([](Json& d) { d["data"] = ""; })), inconsistent},
      {"byte after the stream", ext(descriptor_with(data(trailing))), inconsistent},
      {"truncated stream", ext(descriptor_with(data(truncated))), inconsistent},
      {"raw_bytes one off", ext(descriptor_with([&](Json& d) {
         // The payload and digest are right and the declared size is one too large, so it is the
         // length comparison that must catch it.
         d["raw_bytes"] = static_cast<std::uint64_t>(raw.size() + 1);
       })),
       inconsistent},
      {"digest of other bytes", ext(descriptor_with([](Json& d) { d["sha256"] = digest_of("x"); })),
       inconsistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { decode_activation_block_index(c.extension); }), c.message);
  }
  // Decoding failures keep what went wrong underneath.
  try {
    // Uses the stream with the wrong checksum, because its failure arises inside zlib and so has a
    // cause to carry.
    decode_activation_block_index(ext(descriptor_with(data(bad_adler))));
  } catch (const FormatError& error) {
    // The outer error has the fixed message; the specific reason is reached only through the
    // nested exception, which here must be the compression error.
    EXPECT_THROW(std::rethrow_if_nested(error), base::CompressionError);
  }
  // Unknown descriptor keys and their order do not matter.
  Json extra = descriptor_for(raw);
  // An additional member is ignored and is not covered by the digest in the descriptor, which
  // belongs to the raw index alone.
  extra["comment"] = "ignored";
  EXPECT_EQ(decode_activation_block_index(ext(extra)), sample_index());
}

TEST(ActivationIndexFormat, SizeLimitsHoldAtBothEnds) {
  // One entry string sized so that the raw index is exactly the limit, then one byte more.
  const auto index_of_size = [](std::uint64_t size) {
    // The sum is 15 bytes. The string length must need exactly four varint bytes for it to hold,
    // which means 2^21 up to 2^28 - 1; here it is 67108864 - 15 = 67108849.
    const std::uint64_t fixed = 4 + 1 + 4 + 6;  // magic, count, 4-byte length, six empty tables
    return BlockIndex{.entries = {std::string(size - fixed, 'x')}};
  };
  // The limit is inclusive for the writer: an index of exactly this size is encoded.
  const Json descriptor = encode_activation_block_index(index_of_size(MAX_ACTIVATION_INDEX_SIZE));
  EXPECT_EQ(*descriptor.find("raw_bytes"), Json(MAX_ACTIVATION_INDEX_SIZE));
  // The decoder takes the full-size index through inflation and the digest, then the string bound
  // refuses it.
  EXPECT_EQ(refusal([&] { decode_activation_block_index(with_index(descriptor)); }),
            "activation block index string is too large");
  // One more character in the string makes the raw index one byte too long, and the writer refuses
  // it.
  EXPECT_EQ(
      refusal([&] { encode_activation_block_index(index_of_size(MAX_ACTIVATION_INDEX_SIZE + 1)); }),
      "activation block index exceeds the safety limit");

  // A small text that inflates past the limit stops at the cap and is refused.
  Bytes bomb(MAX_ACTIVATION_INDEX_SIZE + 1000, 0x00);
  Json bomb_descriptor = descriptor_for(bomb, 1);
  // The helper has declared the true size, which would be refused as over the limit before any
  // inflation. The false small value lets the descriptor through to the inflation that this case
  // is about.
  bomb_descriptor["raw_bytes"] = 11;
  EXPECT_EQ(refusal([&] { decode_activation_block_index(with_index(bomb_descriptor)); }),
            "activation block index size or digest is inconsistent");

  // The text itself is capped before any decoding.
  Json long_text = descriptor_for(detail::encode_raw_index({}));
  // The length is 134217729 characters, one over twice the index limit. It is also no multiple of
  // four, so decoding it would give the "cannot be decoded" message. The message expected below
  // shows that the cap decides first.
  long_text["data"] = std::string(2 * MAX_ACTIVATION_INDEX_SIZE + 1, 'A');
  EXPECT_EQ(refusal([&] { decode_activation_block_index(with_index(std::move(long_text))); }),
            "activation block index payload is malformed");
}

// --- Block records ------------------------------------------------------------------------------

Json listing_extension(const BlockIndex& index) {
  // Carries only the two members that the listing reads. It would not pass the archive validation,
  // which shows that the listing does not run that validation.
  return JsonObject{{"model", JsonObject{{"id", "org/model-7b"}}},
                    {"block_index", encode_activation_block_index(index)}};
}

TEST(ActivationBlocks, ListsEveryBlockWithItsPlace) {
  BlockIndex index = sample_index();
  // An entry with no blocks in the middle consumes no record.
  index.entries = {"shards/a.bin", "shards/empty.bin", "shards/b.bin"};
  // The counts deal out the records in order: the first two belong to the first entry, none to the
  // second and the third to the last.
  index.entry_record_counts = {2, 0, 1};
  const std::vector<ActivationBlock> blocks = activation_blocks(listing_extension(index));
  // The offset is the sum of the preceding lengths within one entry, so it is 0, then 100, and
  // starts at 0 again for the next shard. Layer, sequence, dtype and shape are resolved from row
  // numbers to values: layer row 1 is layer 3. The shape starts with the token count, and 100
  // bytes make 800 bits.
  const std::vector<ActivationBlock> expected = {
      {"org/model-7b", 0, "seq-a", 0, "shards/a.bin", 0, 100, 2, "bf16", {2, 8}, 800},
      {"org/model-7b", 0, "seq-a", 1, "shards/a.bin", 100, 28, 1, "f16", {1, 8, 16}, 224},
      {"org/model-7b", 3, "seq-b", 0, "shards/b.bin", 0, 64, 3, "bf16", {3, 8}, 512},
  };
  EXPECT_EQ(blocks, expected);

  // Without entries and records the list is empty and no error is raised, although the archive
  // validation would refuse such an index.
  EXPECT_TRUE(activation_blocks(listing_extension({})).empty());
  // A shape tail without dimensions is allowed here. The block's shape then consists of the token
  // count alone.
  index.shape_tails = {{}};
  // The record has a length of 3 and 5 tokens, different numbers so that a mix-up of the two
  // fields would show in the shape or in the bit count.
  index.records = {{0, 0, 0, 3, 5, 0, 0}};
  // A single count is enough although three entries are left in the table; the entries after it
  // simply receive no blocks.
  index.entry_record_counts = {1};
  EXPECT_EQ(activation_blocks(listing_extension(index)).front().shape,
            std::vector<std::uint64_t>{5});
  // Three payload bytes at eight bits each.
  EXPECT_EQ(activation_blocks(listing_extension(index)).front().payload_bits, 24u);
}

TEST(ActivationBlocks, CountsThatMissTheRecordsCutOrLeaveThemOut) {
  BlockIndex index = sample_index();
  // The first shard takes one record. The second asks for five, gets the two that remain, and the
  // range ends there.
  index.entry_record_counts = {1, 5};  // more than the records: the range stops at the end
  std::vector<ActivationBlock> blocks = activation_blocks(listing_extension(index));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].entry, "shards/b.bin");
  EXPECT_EQ(blocks[1].offset, 0u);
  // The second record has moved to the other shard, so its 28 bytes now come first and the third
  // record starts at 28 instead of 0.
  EXPECT_EQ(blocks[2].offset, 28u);

  index.entry_record_counts = {1};  // fewer: the trailing records are not listed
  // Only the one record that the counts cover is listed. Noticing the other two is the task of
  // validate_activation_archive, which compares the sum of the counts with the number of records.
  EXPECT_EQ(activation_blocks(listing_extension(index)).size(), 1u);
}

TEST(ActivationBlocks, InconsistentTablesFailWithoutReadingOutsideThem) {
  struct Case {
    const char* name;
    std::function<void(BlockIndex&)> change;
  };
  // The layer, dtype and shape tables of the sample have two rows, so row 2 is the first one
  // outside. Removing an entry leaves the second count without its shard. The last case has a
  // length that fits an index value, but eight times 2^63 - 1 no longer fits 64 bits.
  for (const Case& c : std::vector<Case>{
           {"layer row", [](BlockIndex& i) { i.records[2].layer_index = 2; }},
           {"sequence row", [](BlockIndex& i) { i.records[0].sequence_index = 9; }},
           {"dtype row", [](BlockIndex& i) { i.records[1].dtype_index = 2; }},
           {"shape row", [](BlockIndex& i) { i.records[1].shape_index = 2; }},
           {"count position past the entries", [](BlockIndex& i) { i.entries.pop_back(); }},
           {"bits beyond 64", [](BlockIndex& i) { i.records[0].length = UINT63_MAX; }},
       }) {
    SCOPED_TRACE(c.name);
    BlockIndex index = sample_index();
    c.change(index);
    // These are failures of the lookup and not of the decoding, hence std::out_of_range and not
    // FormatError. The index itself decodes without complaint.
    EXPECT_THROW(activation_blocks(listing_extension(index)), std::out_of_range);
  }
  // The index is valid and empty, so it is the missing model id alone that ends the call, even
  // though there is no block that would need it.
  EXPECT_THROW(activation_blocks(JsonObject{{"block_index", encode_activation_block_index({})}}),
               std::out_of_range);
  // With the model in place but no index, the error is the decoder's FormatError, passed on
  // unchanged.
  EXPECT_EQ(refusal([] {
              activation_blocks(JsonObject{{"model", JsonObject{{"id", "m"}}}});
            }),
            "activation block index descriptor must be an object");
}

// --- Contract fields ----------------------------------------------------------------------------

TEST(ActivationFields, ValidatorsAcceptAndRefuseByCategory) {
  // The number 10^400 is a valid JSON integer but lies beyond both 64 bits and the range of a
  // double. It is used below for both validators.
  const Json big = Json::integer_from_text("1" + std::string(400, '0'));
  // The integer validator hands back the JSON value instead of a machine integer, so size alone is
  // no reason to refuse.
  EXPECT_EQ(detail::integer(&big, "x"), big);
  const Json zero(0);
  EXPECT_EQ(detail::integer(&zero, "x"), zero);
  const Json one(1);
  // The minimum itself is allowed.
  EXPECT_EQ(detail::integer(&one, "x", 1), one);
  // True and 1.0 are refused although both would convert to 1: the rule is about the JSON type as
  // well as the value. The null case is a member that is present but empty.
  for (const Json& value : {Json(true), Json(1.0), Json("1"), Json(), Json(-1)}) {
    EXPECT_EQ(refusal([&] { detail::integer(&value, "dictionary.bytes"); }),
              "activation field 'dictionary.bytes' must be an integer >= 0");
  }
  // The bound in the message follows the argument, so a caller's minimum appears in its error.
  EXPECT_EQ(refusal([&] { detail::integer(&zero, "totals.blocks", 1); }),
            "activation field 'totals.blocks' must be an integer >= 1");
  // A null pointer stands for an absent member and gives the same message as a value of the wrong
  // type.
  EXPECT_EQ(refusal([&] { detail::integer(nullptr, "a"); }),
            "activation field 'a' must be an integer >= 0");

  // Integers count as numbers here and are returned as a double.
  const Json three(3);
  EXPECT_EQ(detail::finite_number(&three, "x"), 3.0);
  // Negative zero compares equal to zero, so it passes a minimum of 0.0.
  const Json negative_zero(-0.0);
  EXPECT_EQ(detail::finite_number(&negative_zero, "x", 0.0), 0.0);
  // Besides the wrong types and the non-finite values this includes 10^400, which is an exact
  // integer but has no finite double.
  for (const Json& value : {Json(false), Json(std::nan("")), Json(INFINITY), big, Json("1.0")}) {
    EXPECT_EQ(refusal([&] { detail::finite_number(&value, "evaluation.kl"); }),
              "activation field 'evaluation.kl' must be a finite number");
  }
  // With a minimum the tail names it on every failure, also for a non-number.
  for (const Json& value : {Json(-1e-300), Json(), Json(true)}) {
    EXPECT_EQ(refusal([&] { detail::finite_number(&value, "gates.max_kl", 0.0); }),
              "activation field 'gates.max_kl' must be a finite number >= 0.0");
  }

  // One leading character and 255 more, which is the full length the pattern allows.
  const std::string longest = "A" + std::string(255, 'b');
  for (const std::string& good : {longest, std::string("a._/+:-z"), std::string("0")}) {
    EXPECT_TRUE(detail::is_identifier(good)) << good;
  }
  // The first text is one character too long. Others break the rule for the first character, which
  // must be a letter or digit, or contain a character outside the set. The one that ends in a line
  // break shows that the match has to cover the whole text.
  for (const std::string& bad :
       {longest + "c", std::string(".a"), std::string("a b"), std::string(""),
        std::string("caf\xC3\xA9"), std::string("a\n"), std::string("-a")}) {
    const Json value(bad);
    EXPECT_EQ(refusal([&] { detail::identifier(&value, "model.id"); }),
              "activation field 'model.id' is not a valid identifier")
        << bad;
  }
  // A JSON number is refused like a bad text, so callers need no separate type check before this
  // one.
  const Json number(5);
  EXPECT_EQ(refusal([&] { detail::identifier(&number, "codec.id"); }),
            "activation field 'codec.id' is not a valid identifier");

  // SHA-256 in hexadecimal has 64 digits. The bad forms below are uppercase, one digit short, one
  // too long, and of the right length with a letter that is no hexadecimal digit.
  const std::string good_digest = digest_of("x");
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g"}) {
    const Json value(bad);
    EXPECT_EQ(refusal([&] { detail::digest(&value, "model.sha256"); }),
              "activation field 'model.sha256' must be a SHA-256 digest");
  }
  const Json digest_value(good_digest);
  // The text is returned as it stands, so a caller can compare it directly.
  EXPECT_EQ(detail::digest(&digest_value, "x"), good_digest);
}

TEST(ActivationFields, ModelIdentityAndCodecContract) {
  // Each variant is made from a new valid model, so it has exactly the one deviation its lambda
  // makes.
  const auto model_with = [](std::function<void(Json&)> change) {
    Json value = model();
    change(value);
    return value;
  };
  // A revision may be given, null or left out; the empty text in the table below is not treated as
  // "left out" and is refused.
  for (const Json& good : {model(), model_with([](Json& m) { m["revision"] = nullptr; }),
                           model_with([](Json& m) { m.as_object().erase("revision"); })}) {
    EXPECT_NO_THROW(detail::validate_model_identity(&good));
  }
  struct Case {
    const char* name;
    Json value;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"not an object", JsonArray{}, "activation model identity must be an object"},
           {"id", model_with([](Json& m) { m["id"] = ""; }),
            "activation field 'model.id' is not a valid identifier"},
           {"empty revision", model_with([](Json& m) { m["revision"] = ""; }),
            "activation field 'model.revision' is not a valid identifier"},
           {"digest", model_with([](Json& m) { m.as_object().erase("sha256"); }),
            "activation field 'model.sha256' must be a SHA-256 digest"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { detail::validate_model_identity(&c.value); }), c.message);
  }
  // An absent model gives the same message as one of the wrong type.
  EXPECT_EQ(refusal([] { detail::validate_model_identity(nullptr); }),
            "activation model identity must be an object");

  // These are the accepted pairs of mode and status. The two other pairs of known words, lossy
  // with stable and lossless with experimental, appear among the refusals below.
  for (const auto& [mode, status] :
       std::vector<std::pair<std::string, std::string>>{{"lossy", "promoted"},
                                                        {"lossy", "experimental"},
                                                        {"lossless", "promoted"},
                                                        {"lossless", "stable"}}) {
    const Json value = codec(mode, status);
    // The validator returns both words so that later steps, such as the gates and the promotion
    // rule, need not read them again.
    const detail::CodecTerms terms = detail::validate_codec(&value);
    EXPECT_EQ(terms.mode, mode);
    EXPECT_EQ(terms.status, status);
  }
  const auto codec_with = [](std::function<void(Json&)> change) {
    Json value = codec("lossy", "experimental");
    change(value);
    return value;
  };
  // Runs through the contract in its order: ABI, the three identifiers, mode, status and then the
  // pairing. A mode given as a list shows that a value of the wrong type gets the message of the
  // rule and not a conversion error.
  for (const Case& c : std::vector<Case>{
           {"not an object", "codec", "activation codec contract must be an object"},
           {"abi", codec_with([](Json& v) { v["abi"] = "other"; }),
            "activation codec uses an unsupported ABI"},
           {"abi_version 2", codec_with([](Json& v) { v["abi_version"] = 2; }),
            "activation codec uses an unsupported ABI"},
           {"id before mode", codec_with([](Json& v) {
              // A blank id and an unknown mode together; the message names the id, so identifiers
              // are checked before the mode.
              v["id"] = " ";
              v["mode"] = "x";
            }),
            "activation field 'codec.id' is not a valid identifier"},
           {"version", codec_with([](Json& v) { v["version"] = 1; }),
            "activation field 'codec.version' is not a valid identifier"},
           {"packet_format", codec_with([](Json& v) { v.as_object().erase("packet_format"); }),
            "activation field 'codec.packet_format' is not a valid identifier"},
           {"mode as a list", codec_with([](Json& v) { v["mode"] = JsonArray{"lossy"}; }),
            "activation codec mode must be lossless or lossy"},
           {"mode case", codec_with([](Json& v) { v["mode"] = "Lossy"; }),
            "activation codec mode must be lossless or lossy"},
           {"status", codec_with([](Json& v) { v["status"] = "retired"; }),
            "activation codec status is unsupported"},
           {"lossy stable", codec("lossy", "stable"),
            "lossy codecs must remain experimental or be gate-promoted"},
           {"lossless experimental", codec("lossless", "experimental"),
            "lossless codecs must use stable or promoted status"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { detail::validate_codec(&c.value); }), c.message);
  }
  // The ABI version is compared as a number, so 1.0 equals 1, unlike the integer fields, where a
  // float is refused.
  const Json float_version = codec_with([](Json& v) { v["abi_version"] = 1.0; });
  EXPECT_NO_THROW(detail::validate_codec(&float_version));  // numerically equal
}

TEST(ActivationFields, DictionaryDeclarations) {
  const Json entries = sample_entries();
  // The map holds views of the path texts and pointers to the entries. It stays valid only while
  // the entry list above exists unchanged.
  detail::EntryMap map;
  // Directories are put in the map too, so the dictionary check has to look at the type of the
  // entry it finds and not only at its presence.
  for (const Json& entry : entries.as_array()) map[entry.find("path")->as_string()] = &entry;
  // Equal to the digest that file_entry gave the entry, since both hash the same path text.
  const std::string dictionary_digest = digest_of("dictionary.bin");
  // The size of 10 and the digest repeat those of the manifest entry, which an embedded dictionary
  // must match.
  const auto embedded = [&](std::function<void(Json&)> change = {}) {
    Json value = JsonObject{{"storage", "embedded"},
                            {"id", "dict"},
                            {"bytes", 10},
                            {"sha256", dictionary_digest},
                            {"entry", "dictionary.bin"}};
    // An empty std::function throws when called, so the default argument has to be tested before
    // use.
    if (change) change(value);
    return value;
  };
  // One byte is the smallest size a shared dictionary may have.
  const auto external = [&](std::function<void(Json&)> change = {}) {
    Json value = JsonObject{
        {"storage", "external"}, {"id", "dict"}, {"bytes", 1}, {"sha256", dictionary_digest}};
    if (change) change(value);
    return value;
  };
  // The digest is left out, because this kind may not have one.
  const auto none = [&](std::function<void(Json&)> change = {}) {
    Json value = JsonObject{{"storage", "none"}, {"id", "dict"}, {"bytes", 0}};
    if (change) change(value);
    return value;
  };
  // An entry that is null, false, an empty text or an empty object counts as no entry for a "none"
  // dictionary, and a null digest counts as no digest. The external variant is shown with a null
  // entry.
  for (const Json& good :
       {embedded(), external(), external([](Json& v) { v["entry"] = nullptr; }), none(),
        none([](Json& v) { v["entry"] = ""; }), none([](Json& v) { v["entry"] = false; }),
        none([](Json& v) { v["entry"] = JsonObject{}; }),
        none([](Json& v) { v["sha256"] = nullptr; })}) {
    // The declaration is printed on failure, as these cases carry no name.
    EXPECT_NO_THROW(detail::validate_dictionary(&good, map)) << base::write_json(good);
  }
  struct Case {
    const char* name;
    Json value;
    const char* message;
  };
  // One message serves the three ways in which a "none" dictionary can claim to have content:
  // bytes, a digest or an entry.
  const char* none_message = "a none dictionary must declare zero bytes and no digest";
  // The order is storage, id, bytes, and then the rules of the storage kind. A list with one
  // element counts as an entry, even though its element is zero, because the list is not empty. An
  // embedded dictionary must name a file, so a directory is reported as absent just like an
  // unknown path.
  for (const Case& c : std::vector<Case>{
           {"not an object", JsonArray{}, "activation dictionary declaration must be an object"},
           {"storage", embedded([](Json& v) { v["storage"] = "inline"; }),
            "activation dictionary storage is unsupported"},
           {"id", embedded([](Json& v) { v["id"] = nullptr; }),
            "activation field 'dictionary.id' is not a valid identifier"},
           {"bytes", embedded([](Json& v) { v["bytes"] = -1; }),
            "activation field 'dictionary.bytes' must be an integer >= 0"},
           {"none with bytes", none([](Json& v) { v["bytes"] = 1; }), none_message},
           {"none with digest", none([&](Json& v) { v["sha256"] = dictionary_digest; }),
            none_message},
           {"none with entry", none([](Json& v) { v["entry"] = "dictionary.bin"; }), none_message},
           {"none with a non-empty list", none([](Json& v) { v["entry"] = JsonArray{0}; }),
            none_message},
           {"external empty with digest", external([](Json& v) { v["bytes"] = 0; }),
            "a shared dictionary cannot be empty"},
           {"external empty without digest", external([](Json& v) {
              // Zero bytes and no digest are two faults at once. The digest is reported, so its
              // form is checked before the size is compared with zero.
              v["bytes"] = 0;
              v.as_object().erase("sha256");
            }),
            "activation field 'dictionary.sha256' must be a SHA-256 digest"},
           {"external with entry", external([](Json& v) { v["entry"] = "dictionary.bin"; }),
            "an external dictionary cannot point at an archive entry"},
           {"embedded without entry", embedded([](Json& v) { v.as_object().erase("entry"); }),
            "an embedded dictionary must declare its archive entry"},
           {"embedded on a directory", embedded([](Json& v) { v["entry"] = "shards"; }),
            "the embedded dictionary entry is absent"},
           {"embedded on nothing", embedded([](Json& v) { v["entry"] = "other.bin"; }),
            "the embedded dictionary entry is absent"},
           {"embedded size", embedded([](Json& v) { v["bytes"] = 11; }),
            "the embedded dictionary size or digest is inconsistent"},
           {"embedded digest", embedded([](Json& v) { v["sha256"] = digest_of("other"); }),
            "the embedded dictionary size or digest is inconsistent"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { detail::validate_dictionary(&c.value, map); }), c.message);
  }
  // The path would climb out of the archive. It is refused by the path rules with their own
  // exception type before it is looked up, as otherwise the message would be that the entry is
  // absent.
  const Json unsafe = embedded([](Json& v) { v["entry"] = "../dictionary.bin"; });
  EXPECT_EQ(refusal<UnsafePathError>([&] { detail::validate_dictionary(&unsafe, map); }),
            "unsafe archive path: '../dictionary.bin'");
}

TEST(ActivationFields, FunctionalGates) {
  // An object without members is still a declaration, unlike the null value beside it.
  const Json empty = JsonObject{};
  const Json null_value;
  // For a lossless codec an absent member and a null one mean the same.
  EXPECT_NO_THROW(detail::validate_gates(nullptr, "lossless"));
  EXPECT_NO_THROW(detail::validate_gates(&null_value, "lossless"));
  EXPECT_EQ(refusal([&] { detail::validate_gates(&empty, "lossless"); }),
            "lossless activation codecs do not use functional gates");
  const auto gates_with = [](std::function<void(Json&)> change) {
    Json value = gates();
    change(value);
    return value;
  };
  // The optional divergence gate may be zero, and an integer is as good as a float.
  const Json with_kl = gates_with([](Json& g) { g["max_kl"] = 0; });
  for (const Json& good : {gates(), with_kl})
    EXPECT_NO_THROW(detail::validate_gates(&good, "lossy"));
  struct Case {
    const char* name;
    Json value;
    const char* message;
  };
  // The round-trip requirement must be the boolean true; the number 1 does not do. The optional
  // gate may be left out, but once present it has to be a number, so null is refused there.
  for (const Case& c : std::vector<Case>{
           {"absent", Json(), "lossy activation codecs must declare functional gates"},
           {"rate", gates_with([](Json& g) { g["max_marginal_bits_per_token"] = -1; }),
            "activation field 'gates.max_marginal_bits_per_token' must be a finite number >= 0.0"},
           {"delta", gates_with([](Json& g) { g["max_delta_loss"] = "0.1"; }),
            "activation field 'gates.max_delta_loss' must be a finite number >= 0.0"},
           {"round-trip 1", gates_with([](Json& g) { g["require_packet_roundtrip_exact"] = 1; }),
            "lossy codec gates must require exact packet round-trip"},
           {"round-trip absent",
            gates_with([](Json& g) { g.as_object().erase("require_packet_roundtrip_exact"); }),
            "lossy codec gates must require exact packet round-trip"},
           {"null max_kl", gates_with([](Json& g) { g["max_kl"] = nullptr; }),
            "activation field 'gates.max_kl' must be a finite number >= 0.0"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { detail::validate_gates(&c.value, "lossy"); }), c.message);
  }
}

TEST(ActivationFields, ContractDigestCoversTheBoundMembersOnly) {
  const Json extension = promoted_extension();
  // Works on a copy of the codec. Only "status" is removed, so any further member of the codec
  // would stay in the contract.
  JsonObject bare_codec = extension.find("codec")->as_object();
  bare_codec.erase("status");
  // Written out by hand as the reference for what is bound. The contract digest, the evaluation
  // and the codec status are missing from it on purpose.
  const Json payload = JsonObject{{"block_index", *extension.find("block_index")},
                                  {"codec", bare_codec},
                                  {"dictionary", *extension.find("dictionary")},
                                  {"format", "vellox-activations"},
                                  {"gates", gates()},
                                  {"model", model()},
                                  {"payload_set_sha256", digest_of("payloads")},
                                  {"totals", *extension.find("totals")},
                                  {"version", 1}};
  EXPECT_EQ(activation_contract_payload(extension), payload);
  // The canonical form is the JSON with sorted keys followed by one line break. Leaving out the
  // line break would give another digest and make existing ones useless.
  EXPECT_EQ(activation_contract_sha256(extension),
            digest_of(base::write_json(payload, {.sort_keys = true}) + "\n"));

  // Computes the digest of a changed copy without storing it, so the extension stays the same for
  // the next comparison.
  const auto digest_after = [&](std::function<void(Json&)> change) {
    Json copy = extension;
    change(copy);
    return activation_contract_sha256(copy);
  };
  const std::string original = activation_contract_sha256(extension);
  // A codec can be promoted without a new contract, so evidence gathered while it was experimental
  // stays bound to the same digest.
  EXPECT_EQ(digest_after([](Json& e) { e["codec"]["status"] = "experimental"; }), original);
  // An unknown member at the top level is not bound.
  EXPECT_EQ(digest_after([](Json& e) { e["note"] = "unbound"; }), original);
  EXPECT_EQ(digest_after([](Json& e) { e.as_object().erase("evaluation"); }), original);
  // Inside a bound object even unknown members count, since the object is taken over as a whole.
  EXPECT_NE(digest_after([](Json& e) { e["model"]["extra"] = 1; }), original);
  EXPECT_NE(digest_after([](Json& e) { e["codec"]["extra"] = 1; }), original);
  // A missing "gates" enters the payload as null, so both forms have the same digest.
  EXPECT_EQ(digest_after([](Json& e) { e.as_object().erase("gates"); }),
            digest_after([](Json& e) { e["gates"] = nullptr; }));
  // Here the required members are missing. That is reported as std::out_of_range, because the
  // function expects an extension whose members were checked before.
  EXPECT_THROW(activation_contract_payload(JsonObject{}), std::out_of_range);
}

// --- Archive validation -------------------------------------------------------------------------

TEST(ActivationArchive, AcceptsWellFormedArchives) {
  const Json entries = sample_entries();
  EXPECT_NO_THROW(validate_activation_archive(promoted_extension(), entries));
  EXPECT_NO_THROW(validate_activation_archive(lossless_extension(), entries));

  Json experimental = promoted_extension();
  // No new seal is needed, as the status is not part of the contract.
  experimental["codec"]["status"] = "experimental";
  // An experimental codec may do without evidence, while a promoted lossy one may not.
  experimental.as_object().erase("evaluation");
  EXPECT_NO_THROW(validate_activation_archive(experimental, entries));
  // A null evaluation is treated like a missing one.
  experimental["evaluation"] = nullptr;
  EXPECT_NO_THROW(validate_activation_archive(experimental, entries));

  // One shard, one block covering it, one token.
  const BlockIndex single{.entries = {"shards/b.bin"},
                          .entry_record_counts = {1},
                          .layers = {0},
                          .sequences = {"s"},
                          .dtypes = {"f16"},
                          .shape_tails = {{4096}},
                          .records = {{0, 0, 0, 64, 1, 0, 0}}};
  const Json one = lossless_extension(single);
  // The 64 bytes make 512 bits. The comparison also checks the helper, whose totals would
  // otherwise be tested only against the validator.
  EXPECT_EQ(
      *one.find("totals"),
      (JsonObject{{"blocks", 1}, {"tokens", 1}, {"marginal_bits", 512}, {"dictionary_bytes", 0}}));
  // The manifest lists neither the directory nor a dictionary file. The path of the shard is
  // sufficient, and a "none" dictionary refers to no entry.
  Json shards_only = JsonArray{file_entry("shards/b.bin", 64)};
  EXPECT_NO_THROW(validate_activation_archive(one, shards_only));

  // Unlisted members are neither required nor bound.
  Json extra = lossless_extension();
  // Added after sealing, and the stored digest still holds.
  extra["producer"] = "tool 1.0";
  EXPECT_NO_THROW(validate_activation_archive(extra, entries));
}

TEST(ActivationArchive, RefusesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    // A case can alter the index, the finished extension or both. The split is needed because the
    // index can no longer be edited once it is compressed into the descriptor.
    std::function<void(BlockIndex&)> index_change;  // applied before the index is encoded
    std::function<void(Json&)> change;              // applied to the extension afterwards
    const char* message;
  };
  // These two do nothing and mark the half of a case that is not used.
  const auto keep_index = [](BlockIndex&) {};
  const auto keep = [](Json&) {};
  // The cases follow the order of the validation, so the table also documents it: header, model,
  // codec, dictionary, gates, index decoding, the tables, the records, totals, contract digest and
  // evidence. A shape tail of 16 dimensions is too long because the token count would make 17. The
  // repeated key (0, 0, 1) is that of the second record, and swapped ordinals make the keys run 1,
  // 0.
  const std::vector<Case> cases = {
      {"not an object", keep_index, [](Json& e) { e = JsonArray{}; },
       "activation archive metadata must be an object"},
      {"format", keep_index, [](Json& e) { e["format"] = "vellox-activation"; },
       "activation archive uses an unsupported format"},
      {"version absent", keep_index, [](Json& e) { e.as_object().erase("version"); },
       "activation archive uses an unsupported format"},
      {"model absent", keep_index, [](Json& e) { e.as_object().erase("model"); },
       "activation model identity must be an object"},
      {"codec before dictionary", keep_index,
       [](Json& e) {
         // The codec and the dictionary are both broken; only the codec may be reported.
         e["codec"]["abi_version"] = 2;
         e["dictionary"] = 1;
       },
       "activation codec uses an unsupported ABI"},
      {"dictionary before gates", keep_index,
       [](Json& e) {
         // The storage is unknown and the gates are missing, and the dictionary must win.
         e["dictionary"]["storage"] = "cloud";
         e.as_object().erase("gates");
       },
       "activation dictionary storage is unsupported"},
      {"gates before the index", keep_index,
       [](Json& e) {
         // The missing gates are found before the index is decoded at all, although the index is
         // null.
         e.as_object().erase("gates");
         e["block_index"] = nullptr;
       },
       "lossy activation codecs must declare functional gates"},
      {"index", keep_index, [](Json& e) { e["block_index"]["version"] = 2; },
       "activation block index encoding is unsupported"},
      {"no entries", [](BlockIndex& i) { i.entries.clear(); }, keep,
       "activation block index tables are missing or too large"},
      {"no layers", [](BlockIndex& i) { i.layers.clear(); }, keep,
       "activation block index tables are missing or too large"},
      {"no shape tails", [](BlockIndex& i) { i.shape_tails.clear(); }, keep,
       "activation block index tables are missing or too large"},
      {"no records", [](BlockIndex& i) { i.records.clear(); }, keep,
       "activation block index tables are missing or too large"},
      {"shard path not canonical before absence", [](BlockIndex& i) { i.entries[0] = "./a.bin"; },
       keep, "non-canonical archive path: './a.bin'"},
      {"shard is a directory", [](BlockIndex& i) { i.entries[0] = "shards"; }, keep,
       "activation block entry is absent"},
      {"shard is not in the manifest", [](BlockIndex& i) { i.entries[1] = "shards/c.bin"; }, keep,
       "activation block entry is absent"},
      {"shards repeated", [](BlockIndex& i) { i.entries[0] = "shards/b.bin"; }, keep,
       "activation block entry table is not canonical"},
      {"shards descending", [](BlockIndex& i) { std::swap(i.entries[0], i.entries[1]); }, keep,
       "activation block entry table is not canonical"},
      {"count 0 before the length check", [](BlockIndex& i) { i.entry_record_counts = {0}; }, keep,
       "activation field 'block_index.entry_record_counts' must be an integer >= 1"},
      {"counts empty", [](BlockIndex& i) { i.entry_record_counts.clear(); }, keep,
       "activation shard counts do not match the entry table"},
      {"layers repeated",
       [](BlockIndex& i) {
         // The rows must ascend strictly, so two equal ones are refused as not canonical.
         i.layers = {3, 3};
       },
       keep, "activation layer table is not canonical"},
      {"sequence identifier", [](BlockIndex& i) { i.sequences[1] = "seq b"; }, keep,
       "activation field 'block_index.sequences' is not a valid identifier"},
      {"sequences descending",
       [](BlockIndex& i) {
         i.sequences = {"seq-b", "seq-a"};
       },
       keep, "activation sequence table is not canonical"},
      {"dtype identifier", [](BlockIndex& i) { i.dtypes[0] = ""; }, keep,
       "activation field 'block_index.dtypes' is not a valid identifier"},
      {"dtypes by code point",
       [](BlockIndex& i) {
         // Order goes by code point: 'f' is 0x66 and 'B' is 0x42, so "BF16" would have to stand
         // first.
         i.dtypes = {"f16", "BF16"};
       },
       keep, "activation dtype table is not canonical"},
      {"empty shape tail", [](BlockIndex& i) { i.shape_tails[0].clear(); }, keep,
       "activation shape tail table is malformed"},
      {"shape tail of 16", [](BlockIndex& i) { i.shape_tails[1].assign(16, 2); }, keep,
       "activation shape tail table is malformed"},
      {"zero dimension",
       [](BlockIndex& i) {
         // The first dimension is valid and the second is not, so each dimension of a tail has to
         // be checked.
         i.shape_tails[1] = {8, 0};
       },
       keep, "activation field 'block_index.shape_tails' must be an integer >= 1"},
      {"prefix after its extension",
       [](BlockIndex& i) { std::swap(i.shape_tails[0], i.shape_tails[1]); }, keep,
       "activation shape tail table is not canonical"},
      {"payload set digest", keep_index, [](Json& e) { e["payload_set_sha256"] = "PAYLOADS"; },
       "activation field 'activation.payload_set_sha256' must be a SHA-256 digest"},
      {"counts short of the records",
       [](BlockIndex& i) {
         // The counts add up to two while the index has three records.
         i.entry_record_counts = {1, 1};
       },
       keep, "activation shard counts do not cover every block record"},
      // A wrapping sum would make these counts look like the three records.
      {"counts overflowing 64 bits",
       [](BlockIndex& i) {
         // The number of counts has to match the number of entries, so a third path is needed. It
         // exists in the manifest and sorts before the shards, which keeps the entry table
         // canonical.
         i.entries = {"dictionary.bin", "shards/a.bin", "shards/b.bin"};
         // Twice 2^63 - 1 plus 5 is 2^64 + 3, which 64-bit arithmetic would reduce to 3.
         i.entry_record_counts = {UINT63_MAX, UINT63_MAX, 5};
       },
       keep, "activation shard counts do not cover every block record"},
      {"unknown row", [](BlockIndex& i) { i.records[1].shape_index = 2; }, keep,
       "activation block record references an unknown table row"},
      {"zero tokens", [](BlockIndex& i) { i.records[2].tokens = 0; }, keep,
       "activation block length and tokens must be positive"},
      {"block past its shard", [](BlockIndex& i) { i.records[1].length = 29; }, keep,
       "activation block range exceeds its shard"},
      {"huge block", [](BlockIndex& i) { i.records[1].length = UINT63_MAX; }, keep,
       "activation block range exceeds its shard"},
      {"gap at the end of a shard",
       [](BlockIndex& i) {
         // The blocks of the first shard now end at 100 + 27 = 127, one byte before its end. No
         // block is out of range, so only the check for complete cover can find it.
         i.records[1].length = 27;
         // Layer row 5 does not exist in a table of two. It belongs to the next shard, so the
         // cover of a shard is settled before the records of the following one are looked at.
         i.records[2].layer_index = 5;  // a later fault is not reached
       },
       keep, "activation blocks do not cover their shard exactly"},
      {"key repeated across shards", [](BlockIndex& i) { i.records[2] = {0, 0, 1, 64, 3, 0, 0}; },
       keep, "activation archive repeats a random-access block key"},
      {"keys out of order",
       [](BlockIndex& i) { std::swap(i.records[0].ordinal, i.records[1].ordinal); }, keep,
       "activation block index is not canonically ordered"},
      {"totals absent", keep_index, [](Json& e) { e.as_object().erase("totals"); },
       "activation totals are missing"},
      {"blocks", keep_index, [](Json& e) { e["totals"]["blocks"] = 4; },
       "activation totals are inconsistent"},
      {"blocks as a float", keep_index, [](Json& e) { e["totals"]["blocks"] = 3.0; },
       "activation field 'totals.blocks' must be an integer >= 0"},
      {"tokens before dictionary bytes", keep_index,
       [](Json& e) {
         // The token total is 7 instead of 6, and the dictionary bytes are not even a number. The
         // totals are compared one after another, so the first mismatch ends the check.
         e["totals"]["tokens"] = 7;
         e["totals"]["dictionary_bytes"] = "x";
       },
       "activation totals are inconsistent"},
      {"marginal bits", keep_index, [](Json& e) { e["totals"]["marginal_bits"] = 192; },
       "activation totals are inconsistent"},
      {"dictionary bytes", keep_index, [](Json& e) { e["totals"]["dictionary_bytes"] = 0; },
       "activation totals are inconsistent"},
      {"dictionary bytes absent", keep_index,
       [](Json& e) { e["totals"].as_object().erase("dictionary_bytes"); },
       "activation field 'totals.dictionary_bytes' must be an integer >= 0"},
      {"contract digest form", keep_index, [](Json& e) { e.as_object().erase("contract_sha256"); },
       "activation field 'activation.contract_sha256' must be a SHA-256 digest"},
      {"contract digest value", keep_index, [](Json& e) { e["model"]["revision"] = "v2"; },
       "activation contract digest is inconsistent"},
      {"evidence malformed", keep_index, [](Json& e) { e["evaluation"]["version"] = 1; },
       "functional evaluation uses an unsupported format"},
      {"promoted with failing evidence", keep_index,
       [](Json& e) { e["evaluation"]["packet_roundtrip_exact"] = false; },
       "a promoted activation codec must pass every functional gate"},
      {"promoted without evidence", keep_index, [](Json& e) { e["evaluation"] = nullptr; },
       "a promoted activation codec must embed functional evidence"},
  };
  const Json entries = sample_entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockIndex index = sample_index();
    c.index_change(index);
    // Starts each case from a new, valid and sealed extension.
    Json extension = promoted_extension();
    // The new index is put in without sealing again, so the digest and perhaps the totals no
    // longer fit. That is harmless for the cases that change the index, because the rule they
    // break is reached earlier. Where the index is unchanged, encoding gives the same descriptor
    // and the digest still holds.
    extension["block_index"] = encode_activation_block_index(index);
    // Comes after the index has been replaced, so that a case can damage the descriptor itself.
    c.change(extension);
    const std::string message = std::string(c.message);
    // Path errors have their own exception type. The beginning of the expected message tells which
    // type to catch; catching the wrong one would yield the "unexpected" text.
    if (message.starts_with("non-canonical") || message.starts_with("unsafe")) {
      EXPECT_EQ(refusal<UnsafePathError>([&] { validate_activation_archive(extension, entries); }),
                message);
    } else {
      EXPECT_EQ(refusal([&] { validate_activation_archive(extension, entries); }), message);
    }
  }
}

TEST(ActivationArchive, EvidenceDecidesOnlyForPromotedCodecs) {
  const Json entries = sample_entries();
  Json failing = promoted_extension();
  // The evidence now speaks of other payloads. It is still well formed, so this is a failed check
  // and not a malformed document.
  failing["evaluation"]["activation_source"]["payload_set_sha256"] = digest_of("elsewhere");
  EXPECT_EQ(refusal([&] { validate_activation_archive(failing, entries); }),
            "a promoted activation codec must pass every functional gate");
  // The same failing evidence is accepted beside an experimental codec: it is read and scored, but
  // the result has no consequence.
  failing["codec"]["status"] = "experimental";  // outside the contract digest
  EXPECT_NO_THROW(validate_activation_archive(failing, entries));

  Json lossless = lossless_extension();
  // For a lossless codec promotion does not depend on evidence, so it passes with none.
  lossless["codec"]["status"] = "promoted";
  EXPECT_NO_THROW(validate_activation_archive(lossless, entries));
  lossless["evaluation"] = nullptr;
  EXPECT_NO_THROW(validate_activation_archive(lossless, entries));
  // Evidence beside a lossless codec has no gates to meet: it is scored as not meeting them.
  lossless["evaluation"] = evidence_for(lossless);
  // Without gates the rate and the loss difference count as not met. A promoted codec that carries
  // evidence must pass it, whatever its mode.
  EXPECT_EQ(refusal([&] { validate_activation_archive(lossless, entries); }),
            "a promoted activation codec must pass every functional gate");
  // Under "stable" the failing score is ignored again.
  lossless["codec"]["status"] = "stable";
  EXPECT_NO_THROW(validate_activation_archive(lossless, entries));
}

TEST(ActivationArchive, TotalsAreExactBeyond64Bits) {
  BlockIndex index = sample_index();
  // Three records with 2^63 - 1 tokens each. Only the sum is too large for 64 bits; each value is
  // valid in the index.
  for (BlockRecord& record : index.records) record.tokens = UINT63_MAX;
  Json extension = lossless_extension(index);
  // 3 * (2^63 - 1) = 27670116110564327421
  extension["totals"]["tokens"] = Json::integer_from_text("27670116110564327421");
  // The totals are part of the contract, so the digest has to follow the change.
  seal(extension);
  EXPECT_NO_THROW(validate_activation_archive(extension, sample_entries()));
  // The value a wrapping 64-bit sum would give is refused.
  extension["totals"]["tokens"] = Json(static_cast<std::uint64_t>(3 * UINT63_MAX));
  // Sealing again keeps the digest right, so the total is the only fault left in the extension.
  seal(extension);
  EXPECT_EQ(refusal([&] { validate_activation_archive(extension, sample_entries()); }),
            "activation totals are inconsistent");
}

// --- Functional evaluation evidence -------------------------------------------------------------

TEST(FunctionalEvaluation, ScoresWellFormedEvidence) {
  Json extension = promoted_extension();
  // Adds the optional gate, so that the result has its "kl" check as well.
  extension["gates"]["max_kl"] = 0.1;
  // The gates are bound by the contract. The seal must come before the evidence below copies the
  // digest.
  seal(extension);
  Json evidence = evidence_for(extension);
  // An integer loss, to see in which form the result returns it.
  evidence["baseline_loss"] = 3;
  evidence["reconstructed_loss"] = 3.25;
  // An integer again, and equal to the smallest value allowed.
  evidence["kl"] = 0;
  const Json result = validate_functional_evaluation(extension, evidence);
  // The rate is 1536 / 6 = 256, below the gate of 300, and 3.25 - 3 gives the stated difference of
  // 0.25. The key "kl" stands last in both the checks and the metrics because it is the optional
  // one.
  const Json expected = JsonObject{
      {"status", "passed"},
      {"promotion_eligible", true},
      {"checks", JsonObject{{"contract_bound", true},
                            {"model_bound", true},
                            {"tokens_bound", true},
                            {"marginal_bits_bound", true},
                            {"payload_set_bound", true},
                            {"archive_backed", true},
                            {"no_live_hidden_bypass", true},
                            {"rate", true},
                            {"delta_loss", true},
                            {"packet_roundtrip_exact", true},
                            {"kl", true}}},
      {"metrics", JsonObject{{"tokens", 6},
                             {"marginal_bits", 1536},
                             {"marginal_bits_per_token", 256.0},
                             {"baseline_loss", 3.0},
                             {"reconstructed_loss", 3.25},
                             {"delta_loss", 0.25},
                             {"kl", 0}}},
  };
  EXPECT_EQ(result, expected);
  // Member order is part of the answer.
  EXPECT_EQ(base::write_json(result), base::write_json(expected));
  // The losses come back as floats even if they were given as integers, while "kl" is passed on in
  // the form it had.
  EXPECT_TRUE(result.find("metrics")->find("baseline_loss")->is_float());
  EXPECT_TRUE(result.find("metrics")->find("kl")->is_integer());
}

TEST(FunctionalEvaluation, FailingChecksAreReportedNotRaised) {
  const Json extension = promoted_extension();
  struct Case {
    const char* name;
    // Both documents can be changed, because a check fails when either side moves: the evidence or
    // the gate in the extension.
    std::function<void(Json& extension, Json& evidence)> change;
    std::vector<std::string> failing;
  };
  // Each change is meant to upset one check and leave the others as they are. The altered bit
  // count of 1800 over 6 tokens is a rate of exactly 300, which still meets the gate. Seven tokens
  // give a rate of about 219, so only the binding fails. A "kl" in the evidence without a gate has
  // nothing to fail.
  for (const Case& c : std::vector<Case>{
           {"other contract",
            [](Json&, Json&v) { v["contract_sha256"] = digest_of("c"); },
            {"contract_bound"}},
           {"other model",
            [](Json&, Json&v) { v["model_sha256"] = digest_of("m"); },
            {"model_bound"}},
           {"other tokens", [](Json&, Json&v) { v["tokens"] = 7; }, {"tokens_bound"}},
           {"other bits",
            [](Json&, Json&v) { v["marginal_bits"] = 1800; },
            {"marginal_bits_bound"}},
           {"other archive",
            [](Json&, Json&v) {
              v["activation_source"]["payload_set_sha256"] = digest_of("other");
            },
            {"payload_set_bound"}},
           {"rate above the gate",
            [](Json&e, Json&) { e["gates"]["max_marginal_bits_per_token"] = 255.9; },
            {"rate"}},
           {"rate at the gate",
            [](Json&e, Json&) { e["gates"]["max_marginal_bits_per_token"] = 256; },
            {}},
           {"delta above the gate",
            [](Json&e, Json&) { e["gates"]["max_delta_loss"] = 0.2; },
            {"delta_loss"}},
           {"negative delta",
            [](Json&e, Json&v) {
              // With a limit of zero an improvement must still pass: 1.5 - 2.0 = -0.5 lies below
              // the limit. The comparison therefore uses the signed difference and not its size.
              e["gates"]["max_delta_loss"] = 0.0;
              v["reconstructed_loss"] = 1.5;
              v["delta_loss"] = -0.5;
            },
            {}},
           {"round trip",
            [](Json&, Json&v) { v["packet_roundtrip_exact"] = false; },
            {"packet_roundtrip_exact"}},
           {"kl gate without kl", [](Json&e, Json&) { e["gates"]["max_kl"] = 1.0; }, {"kl"}},
           {"kl above the gate",
            [](Json&e, Json&v) {
              // The evidence has twice the divergence that the gate allows.
              e["gates"]["max_kl"] = 0.01;
              v["kl"] = 0.02;
            },
            {"kl"}},
           {"kl without a gate", [](Json&, Json&v) { v["kl"] = 5.0; }, {}},
           {"no gates at all",
            [](Json&e, Json&) { e.as_object().erase("gates"); },
            {"rate", "delta_loss"}},
       }) {
    SCOPED_TRACE(c.name);
    // A copy for each case, since several cases edit the gates.
    Json ext = extension;
    // Made before the change, so it matches the unaltered extension. The gates are then edited
    // without a new seal, and "contract_bound" still holds: the score compares the stored digests
    // and does not compute the contract again.
    Json evidence = evidence_for(ext);
    c.change(ext, evidence);
    const Json result = validate_functional_evaluation(ext, evidence);
    std::vector<std::string> failing;
    // Collects the names of the failed checks in the order in which the result lists them, so the
    // expected lists must use that order too.
    for (const base::JsonMember& check : result.find("checks")->as_object()) {
      if (!check.value.as_bool()) failing.emplace_back(check.key);
    }
    EXPECT_EQ(failing, c.failing);
    // Status and eligibility both follow from the checks: one failure is enough to turn them.
    EXPECT_EQ(*result.find("status"), Json(c.failing.empty() ? "passed" : "failed"));
    EXPECT_EQ(*result.find("promotion_eligible"), Json(c.failing.empty()));
    // The "kl" check exists exactly when the gate is declared, even if the evidence has no value
    // for it.
    EXPECT_EQ(result.find("checks")->find("kl") != nullptr,
              ext.find("gates") && ext.find("gates")->find("max_kl"));
    // The metric, on the other hand, depends only on the evidence. Check and metric can thus occur
    // without each other.
    EXPECT_EQ(result.find("metrics")->find("kl") != nullptr, evidence.find("kl") != nullptr);
  }
}

TEST(FunctionalEvaluation, RefusesMalformedEvidenceInOrder) {
  const Json extension = promoted_extension();
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  };
  // Makes a change that removes one member. The inner lambda copies the pointer, which stays valid
  // because the keys are string literals.
  const auto erase = [](const char* key) { return [=](Json& v) { v.as_object().erase(key); }; };
  // Lists the rules in the order in which they are applied. The bypass flag must be the boolean
  // false, so neither 0 nor a missing member is enough. An error of 1e-6 in a difference of 0.25
  // is already too much.
  for (const Case& c : std::vector<Case>{
           {"not an object", [](Json& v) { v = "evidence"; },
            "functional evaluation must be an object"},
           {"version 1", [](Json& v) { v["version"] = 1; },
            "functional evaluation uses an unsupported format"},
           {"format", [](Json& v) { v["format"] = "vellox-evaluation"; },
            "functional evaluation uses an unsupported format"},
           {"contract digest before model digest",
            [](Json& v) {
              // Both digests are numbers instead of text, and the contract digest is named first.
              v["contract_sha256"] = 1;
              v["model_sha256"] = 1;
            },
            "activation field 'evaluation.contract_sha256' must be a SHA-256 digest"},
           {"model digest", erase("model_sha256"),
            "activation field 'evaluation.model_sha256' must be a SHA-256 digest"},
           {"corpus digest", [](Json& v) { v["corpus_sha256"] = std::string(64, 'F'); },
            "activation field 'evaluation.corpus_sha256' must be a SHA-256 digest"},
           {"evaluator", [](Json& v) { v["evaluator"] = "me"; },
            "functional evaluation must identify its evaluator"},
           {"evaluator id", [](Json& v) { v["evaluator"]["id"] = "a b"; },
            "activation field 'evaluation.evaluator.id' is not a valid identifier"},
           {"evaluator version", [](Json& v) { v["evaluator"].as_object().erase("version"); },
            "activation field 'evaluation.evaluator.version' is not a valid identifier"},
           {"source", erase("activation_source"),
            "functional evaluation must declare its activation source"},
           {"source kind", [](Json& v) { v["activation_source"]["kind"] = "live"; },
            "functional evaluation must run from archive blocks"},
           {"source digest", [](Json& v) { v["activation_source"]["payload_set_sha256"] = ""; },
            "activation field 'evaluation.activation_source.payload_set_sha256' must be a "
            "SHA-256 digest"},
           {"bypass absent",
            [](Json& v) { v["activation_source"].as_object().erase("live_hidden_bypass"); },
            "functional evaluation must forbid a live-hidden bypass"},
           {"bypass 0", [](Json& v) { v["activation_source"]["live_hidden_bypass"] = 0; },
            "functional evaluation must forbid a live-hidden bypass"},
           {"bypass true", [](Json& v) { v["activation_source"]["live_hidden_bypass"] = true; },
            "functional evaluation must forbid a live-hidden bypass"},
           {"tokens 0", [](Json& v) { v["tokens"] = 0; },
            "activation field 'evaluation.tokens' must be an integer >= 1"},
           {"tokens true", [](Json& v) { v["tokens"] = true; },
            "activation field 'evaluation.tokens' must be an integer >= 1"},
           {"marginal bits", [](Json& v) { v["marginal_bits"] = 1536.0; },
            "activation field 'evaluation.marginal_bits' must be an integer >= 1"},
           {"baseline before reconstructed",
            [](Json& v) {
              // Both losses are null and the baseline is reported.
              v["baseline_loss"] = nullptr;
              v["reconstructed_loss"] = nullptr;
            },
            "activation field 'evaluation.baseline_loss' must be a finite number"},
           {"reconstructed", [](Json& v) { v["reconstructed_loss"] = INFINITY; },
            "activation field 'evaluation.reconstructed_loss' must be a finite number"},
           {"delta", [](Json& v) { v["delta_loss"] = "0.25"; },
            "activation field 'evaluation.delta_loss' must be a finite number"},
           {"delta off by 1e-6", [](Json& v) { v["delta_loss"] = 0.250001; },
            "functional evaluation delta loss is arithmetically inconsistent"},
           {"difference beyond the double range",
            [](Json& v) {
              // Each of the three numbers is finite, but the true difference is 2e308, above the
              // largest double of about 1.8e308. Subtracting gives infinity, and that must not
              // pass as close to the stated value.
              v["baseline_loss"] = -1e308;
              v["reconstructed_loss"] = 1e308;
              v["delta_loss"] = 1.7e308;
            },
            "functional evaluation delta loss is arithmetically inconsistent"},
           {"round trip absent", erase("packet_roundtrip_exact"),
            "functional evaluation round-trip result must be boolean"},
           {"round trip 1", [](Json& v) { v["packet_roundtrip_exact"] = 1; },
            "functional evaluation round-trip result must be boolean"},
           {"kl null", [](Json& v) { v["kl"] = nullptr; },
            "activation field 'evaluation.kl' must be a finite number >= 0.0"},
           {"kl negative", [](Json& v) { v["kl"] = -0.5; },
            "activation field 'evaluation.kl' must be a finite number >= 0.0"},
           {"rate beyond the double range",
            [](Json& v) {
              // The bit count is 10^320, valid as an integer. Divided by the 6 tokens it is still
              // too large for a double, so the rate cannot be stated.
              v["marginal_bits"] = Json::integer_from_text("1" + std::string(320, '0'));
            },
            "functional evaluation marginal bit rate cannot be represented"},
       }) {
    SCOPED_TRACE(c.name);
    Json evidence = evidence_for(extension);
    c.change(evidence);
    // A malformed document raises an error here, whereas the previous test showed that a failed
    // check only changes the result.
    EXPECT_EQ(refusal([&] { validate_functional_evaluation(extension, evidence); }), c.message);
  }
}

TEST(FunctionalEvaluation, ToleranceAndLargeCounts) {
  const Json extension = promoted_extension();
  Json evidence = evidence_for(extension);
  // An error of 1e-10 lies within the tolerance, so rounding in the tool that wrote the evidence
  // does no harm.
  evidence["delta_loss"] = 0.25 + 1e-10;
  EXPECT_NO_THROW(validate_functional_evaluation(extension, evidence));
  // The tolerance grows with the size of the difference.
  evidence["baseline_loss"] = 0.0;
  // The difference is now a million and the stated value is off by 1e-4. That is more than the
  // error of 1e-6 refused for small losses, but only 1e-10 in proportion. The loss gate fails
  // here, which is no error.
  evidence["reconstructed_loss"] = 1e6;
  evidence["delta_loss"] = 1e6 + 1e-4;
  EXPECT_NO_THROW(validate_functional_evaluation(extension, evidence));
  // An error of 1e-2 is 1e-8 in proportion, and that is too much.
  evidence["delta_loss"] = 1e6 + 1e-2;
  EXPECT_EQ(refusal([&] { validate_functional_evaluation(extension, evidence); }),
            "functional evaluation delta loss is arithmetically inconsistent");

  // Counts far beyond 64 bits still give a rate.
  evidence = evidence_for(extension);
  // Neither count has a finite double: they are 2 * 10^400 and 10^400. The rate of 0.5 can only
  // come out if the division works on the integers themselves and converts the quotient.
  evidence["tokens"] = Json::integer_from_text("2" + std::string(400, '0'));
  evidence["marginal_bits"] = Json::integer_from_text("1" + std::string(400, '0'));
  const Json result = validate_functional_evaluation(extension, evidence);
  EXPECT_DOUBLE_EQ(result.find("metrics")->find("marginal_bits_per_token")->as_float(), 0.5);
  // The count differs from the total of the archive, so the binding fails, but the rate is still
  // computed.
  EXPECT_EQ(*result.find("checks")->find("tokens_bound"), Json(false));
  // One bit over 2 * 10^400 tokens is smaller than any positive double. It rounds to 0.0 and is
  // accepted, unlike a rate that is too large.
  evidence["marginal_bits"] = 1;
  EXPECT_EQ(validate_functional_evaluation(extension, evidence)
                .find("metrics")
                ->find("marginal_bits_per_token")
                ->as_float(),
            0.0);
}

// --- Inside a manifest --------------------------------------------------------------------------

TEST(ActivationArchive, ManifestValidationRunsTheExtensionCheck) {
  vellox::testing::ArchiveBuilder builder({.kind = "activations"});
  // Matches the usual layout; the second archive below does without the directory, so the shards
  // do not depend on it.
  builder.add_directory("shards");
  // The sizes are what matters: 128 and 64 bytes, as the sample index demands. The fill bytes are
  // arbitrary.
  builder.add_file("shards/a.bin", Bytes(128, 0x11));
  builder.add_file("shards/b.bin", Bytes(64, 0x22));
  Json manifest = builder.manifest();
  // The lossless variant has a "none" dictionary, so no further file is needed. Its payload digest
  // was made from a fixed word, and the manifest is still accepted, since this validation sees
  // only the manifest and not the payloads.
  manifest["activation_archive"] = lossless_extension();
  EXPECT_NO_THROW(format::validate_manifest(manifest));

  // A shard the manifest stores with another size is caught through the manifest.
  vellox::testing::ArchiveBuilder shorter({.kind = "activations"});
  shorter.add_file("shards/a.bin", Bytes(128, 0x11));
  // One byte fewer than the block of 64 bytes that the index places in this shard.
  shorter.add_file("shards/b.bin", Bytes(63, 0x22));
  // The variable is used again, so the extension has to be added once more to the new manifest.
  manifest = shorter.manifest();
  manifest["activation_archive"] = lossless_extension();
  // The message is that of the extension check, so the manifest validator passes the error on and
  // hands over its own entry list, from which the size of 63 comes.
  EXPECT_EQ(refusal([&] { format::validate_manifest(manifest); }),
            "activation block range exceeds its shard");
}

}  // namespace
}  // namespace vellox::activation_format
