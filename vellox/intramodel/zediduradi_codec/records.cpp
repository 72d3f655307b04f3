// The record codec: the candidates of one block with the choice between them, and the decoder
// dispatch by codec name.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/compress.hpp"
#include "codec_kernels/fields.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;

// Turns one block of tensor bytes into a record payload with its JSON details, and turns such a
// record back into bytes. Encoding builds a list of candidates, general ones first and then those
// the dtype allows, prices each by payload plus details, and keeps the cheapest. Decoding picks a
// routine by codec name, checks the counts and lengths in the details against the payload and the
// record size, cuts the payload at those lengths, and joins the decoded parts. Float records can
// also be joined while their exponents decode, or in a batch, with residual buffers reused per
// thread.
Candidate make_candidate(std::string codec, Bytes payload,
                         base::Json details = base::Json::object()) {
  return {.codec = std::move(codec), .payload = std::move(payload), .details = std::move(details)};
}

// The smallest (decision bytes, codec name); names are unique within one list.
Candidate choose(std::vector<Candidate>& candidates) {
  // The list must not be empty, since the result of the search is dereferenced at once;
  // record_candidates meets this by pushing the raw candidate first. The winner is moved out, so
  // the list is not fit for use afterwards.
  auto best = std::min_element(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) {
                                 // Equal prices are settled by name, which makes the choice
                                 // independent of the order in which candidates were added. With
                                 // zstd and nibble-zstd both at 900 bytes, nibble-zstd wins
                                 // because it sorts first.
                                 if (a.decision_bytes != b.decision_bytes) {
                                   return a.decision_bytes < b.decision_bytes;
                                 }
                                 return a.codec < b.codec;
                               });
  return std::move(*best);
}

// How a codec value appears in the unsupported-codec message: a text between apostrophes with
// unprintable bytes as \xNN, anything else as its compact JSON.
std::string quoted_codec(const base::Json& codec) {
  if (!codec.is_string()) return compact_json_bytes(codec);
  std::string out = "'";
  for (const unsigned char c : codec.as_string()) {
    // The apostrophe and the backslash are escaped too, so the closing quote and the escapes in
    // the message cannot be confused with bytes of the name: a'b is shown as 'a\x27b'.
    if (c < 0x20 || c >= 0x7f || c == '\'' || c == '\\') {
      // Five bytes hold the backslash, the x, two hex digits and the terminator. Reading the text
      // as unsigned char keeps each value at 255 or below, so two digits are enough.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// The record's "size": the index reader has already refused anything but a non-negative integer.
std::uint64_t record_size(const base::Json& record) {
  const base::Json* size = record.find("size");
  // A boolean size counts as 1 or 0, the same rule that integer() applies to the details. An
  // absent size takes the other path and ends in the FormatError below.
  if (size != nullptr && size->is_bool()) return size->as_bool() ? 1 : 0;
  const std::optional<std::uint64_t> value = size == nullptr ? std::nullopt : size->to_uint64();
  if (!value) throw FormatError("zediduradi record size is malformed");
  return *value;
}

}  // namespace

// ---- Encoding ----

namespace {

// Gates the nibble and bitplane candidates. The match is exact and case-sensitive, and a name
// outside both this list and the float list gets just the general candidates, unless the GGML
// table knows it.
bool is_integer_dtype(std::string_view dtype) {
  for (const std::string_view name : {"U4", "I4", "U8", "I8", "U32", "I32"}) {
    if (dtype == name) return true;
  }
  return false;
}

bool is_float_dtype(std::string_view dtype) {
  return dtype == "F32" || dtype == "F16" || dtype == "BF16";
}

// The order of the parts is part of the record format. The encoders store the length of each part
// except the last, and the decoder gives the last one whatever remains of the payload.
Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (const ByteView part : parts) total += part.size();
  Bytes out;
  out.reserve(total);
  for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The cast gives the JSON constructor one fixed integer type, whatever type std::size_t is on the
// platform.
base::Json size_json(std::size_t value) { return base::Json(static_cast<std::uint64_t>(value)); }

// The GGML candidates: block shuffle, quant codes and the anchor variants of the dtype.
void add_ggml_candidates(std::vector<Candidate>& candidates, ByteView raw, std::string_view dtype,
                         const GgmlQuantLayout& layout, const ZstdCompressor& compressor) {
  // A partial block makes the whole encode fail, because record_candidates does not catch this.
  // That differs from the plain byte shuffle, which is just left out when the length does not
  // divide.
  if (raw.size() % layout.block_bytes != 0) {
    throw std::invalid_argument("GGML candidate received a partial quant block");
  }
  base::Json shuffle_details = base::Json::object();
  shuffle_details["block_bytes"] = size_json(layout.block_bytes);
  candidates.push_back(make_candidate("ggml-block-shuffle-zstd",
                                      compressor.compress(byte_shuffle(raw, layout.block_bytes)),
                                      std::move(shuffle_details)));

  const GgmlQuantSplit split = split_ggml_quant_blocks(raw, dtype);
  // The alphabet below comes from the layout while the symbols come from the split. If the two
  // disagreed on the width, symbols could fall outside the alphabet or the record could declare
  // the wrong one.
  if (split.bits != layout.code_bits) {
    throw errors::IntegrityError("GGML quant split changed its declared bit width");
  }
  // One symbol value per possible code: 4 code bits give an alphabet of 16, 5 bits give 32.
  const std::int64_t alphabet = std::int64_t{1} << layout.code_bits;
  const EntropyStream codes = ans_encode_symbols(split.symbols, alphabet);
  // The auxiliary bytes are coded once and their payload opens each quant and anchor candidate
  // below. The fields in common describe that shared part and are copied into the details of each
  // of them.
  const CodedAuxiliary auxiliary = encode_auxiliary_stream(split.auxiliary, layout.auxiliary_width,
                                                           compressor, dtype, split.blocks);
  base::Json common = base::Json::object();
  common["auxiliary_bytes"] = size_json(auxiliary.payload.size());
  common["auxiliary_codec"] = auxiliary.codec;
  common["auxiliary_raw_bytes"] = size_json(split.auxiliary.size());
  common["auxiliary_width"] = size_json(layout.auxiliary_width);
  // Empty details are left out to save bytes in the price of the candidate. The decoder looks the
  // key up with get, which turns its absence into null.
  if (auxiliary.details.size() > 0) common["auxiliary_details"] = auxiliary.details;
  common["blocks"] = split.blocks;

  {
    base::Json details = common;
    details["alphabet"] = alphabet;
    details["codebook"] = sparse_codebook_json(codes.sparse);
    details["symbols"] = size_json(split.symbols.size());
    candidates.push_back(make_candidate(
        "ggml-quant-ans-v1", concat({auxiliary.payload, codes.compressed}), std::move(details)));
  }

  // The anchor variants take a code that is known to occur in a block out of the code stream and
  // store its position instead. They compete with the plain quant candidate and do not replace it.
  if (dtype == "Q8_0") {
    std::optional<Q8Anchors> anchors;
    try {
      // Each block of 32 codes is divided into one anchor position, one sign and 31 remaining
      // codes, so 10 blocks give 10 positions, 10 signs and 310 residual symbols. Only
      // invalid_argument means that the variant does not apply; any other exception leaves the
      // encode.
      anchors = split_q8_anchors(split.symbols, split.blocks);
    } catch (const std::invalid_argument&) {
      // Some block lacks a code of magnitude 127: no anchor candidate.
    }
    if (anchors) {
      const EntropyStream positions = ans_encode_symbols(anchors->positions, 32);
      const EntropyStream signs = ans_encode_symbols(anchors->signs, 2);
      const EntropyStream residual = ans_encode_symbols(anchors->residual, 256);
      base::Json details = common;
      details["alphabet"] = 256;
      details["anchor_alphabet"] = 32;
      details["anchor_bytes"] = size_json(positions.compressed.size());
      details["anchor_codebook"] = sparse_codebook_json(positions.sparse);
      details["anchor_sign_bytes"] = size_json(signs.compressed.size());
      details["anchor_sign_codebook"] = sparse_codebook_json(signs.sparse);
      details["codebook"] = sparse_codebook_json(residual.sparse);
      details["symbols"] = size_json(anchors->residual.size());
      candidates.push_back(make_candidate(
          "ggml-q8-anchor-ans-v1",
          concat({auxiliary.payload, positions.compressed, signs.compressed, residual.compressed}),
          std::move(details)));
    }
  } else if (dtype == "Q5_0" || dtype == "Q5_1") {
    std::optional<AnchorSplit> anchors;
    try {
      // Q5_0 gives up one anchor per block and Q5_1 two, which leaves 31 or 30 residual codes of
      // each 32. The decoder recomputes the residual count from this, so the two sides must agree
      // on it.
      anchors = split_q5_anchors(split.symbols, split.blocks, dtype);
    } catch (const std::invalid_argument&) {
      // Some block lacks its anchor code: no anchor candidate.
    }
    if (anchors) {
      const EntropyStream positions = ans_encode_symbols(anchors->positions, 32);
      const EntropyStream residual = ans_encode_symbols(anchors->residual, 32);
      base::Json details = common;
      details["alphabet"] = 32;
      details["anchor_alphabet"] = 32;
      details["anchor_bytes"] = size_json(positions.compressed.size());
      details["anchor_codebook"] = sparse_codebook_json(positions.sparse);
      details["anchors_per_block"] = anchors->anchors;
      details["codebook"] = sparse_codebook_json(residual.sparse);
      details["symbols"] = size_json(anchors->residual.size());
      candidates.push_back(
          make_candidate("ggml-q5-anchor-ans-v1",
                         concat({auxiliary.payload, positions.compressed, residual.compressed}),
                         std::move(details)));
    }
  } else if (dtype == "Q4_K" || dtype == "Q5_K") {
    // This split has no catch because a group without its anchor can be expressed. Positions 0 to
    // 31 name a place in a group of 32 codes and the value 32 says that there is none, hence the
    // alphabet of 33.
    const AnchorSplit anchors = split_k_group_anchors(split.symbols, split.blocks, dtype);
    const EntropyStream positions = ans_encode_symbols(anchors.positions, 33);
    const EntropyStream residual = ans_encode_symbols(anchors.residual, alphabet);
    base::Json details = common;
    details["alphabet"] = alphabet;
    details["anchor_alphabet"] = 33;
    details["anchor_bytes"] = size_json(positions.compressed.size());
    details["anchor_codebook"] = sparse_codebook_json(positions.sparse);
    details["anchors_per_group"] = anchors.anchors;
    details["codebook"] = sparse_codebook_json(residual.sparse);
    // The residual count varies with the number of groups that have an anchor, so it has to be
    // stored. For the other anchor codecs it follows from the block count.
    details["symbols"] = size_json(anchors.residual.size());
    candidates.push_back(
        make_candidate("ggml-k-group-anchor-ans-v1",
                       concat({auxiliary.payload, positions.compressed, residual.compressed}),
                       std::move(details)));
  }
}

void add_integer_candidates(std::vector<Candidate>& candidates, ByteView raw,
                            const ZstdCompressor& compressor) {
  // Each byte becomes two symbols, so 100 bytes give 200. The same nibbles serve both the zstd and
  // the entropy candidate.
  const Bytes nibbles = split_nibbles(raw);
  candidates.push_back(make_candidate("nibble-zstd", compressor.compress(nibbles)));
  const EntropyStream stream = ans_encode_symbols(nibbles, 16);
  base::Json details = base::Json::object();
  details["alphabet"] = 16;
  details["codebook"] = sparse_codebook_json(stream.sparse);
  details["symbols"] = size_json(nibbles.size());
  candidates.push_back(make_candidate("nibble-ans-v1", stream.compressed, std::move(details)));
  // Neither zstd candidate here needs details: the decoder works from the payload and the record's
  // size alone.
  candidates.push_back(make_candidate("bitplane-zstd", compressor.compress(split_bitplanes(raw))));
}

void add_float_candidate(std::vector<Candidate>& candidates, ByteView raw, std::string_view dtype,
                         const ZstdCompressor& compressor) {
  const FloatFields fields = split_float_fields(raw, dtype);
  const EntropyStream exponent = ans_encode_symbols(fields.exponent, fields.exponent_alphabet);
  // The residual is what remains of each element once its exponent is taken out. Its codec name is
  // stored apart from the record's codec, because this part is compressed on its own.
  CodedBytes residual = zstd_or_raw(fields.residual, compressor);
  // A BF16 residual is one byte per element, so it can be reordered by the exponent of its element
  // without losing track of any. The decoder derives the order again from the exponents, so no
  // permutation is stored. Grouping must be strictly smaller to win; a tie keeps the ungrouped
  // form.
  if (dtype == "BF16") {
    Bytes grouped = compressor.compress(
        group_bytes_by_symbol(fields.residual, fields.exponent, fields.exponent_alphabet));
    if (grouped.size() < residual.payload.size()) {
      residual = {.codec = "grouped-zstd", .payload = std::move(grouped)};
    }
  }
  base::Json details = base::Json::object();
  details["alphabet"] = fields.exponent_alphabet;
  details["codebook"] = sparse_codebook_json(exponent.sparse);
  details["elements"] = size_json(fields.exponent.size());
  details["exponent_bytes"] = size_json(exponent.compressed.size());
  details["residual_bits"] = fields.residual_bits;
  details["residual_codec"] = residual.codec;
  details["residual_raw_bytes"] = size_json(fields.residual.size());
  // The exponents come first and exponent_bytes marks where they end. The residual runs to the end
  // of the payload.
  candidates.push_back(make_candidate(
      "float-field-ans-v1", concat({exponent.compressed, residual.payload}), std::move(details)));
}

}  // namespace

namespace detail {

std::vector<Candidate> record_candidates(ByteView raw, std::string_view dtype,
                                         const ZstdCompressor& compressor) {
  std::vector<Candidate> candidates;
  // Raw goes in without conditions, so the list has an entry for choose even when the block is
  // empty or its dtype is unknown.
  candidates.push_back(make_candidate("raw", Bytes(raw.begin(), raw.end())));
  candidates.push_back(make_candidate("zstd", compressor.compress(raw)));
  // Shuffling needs whole elements. A 4-byte dtype with 10 bytes of data gets no shuffle
  // candidate, and this is not an error.
  if (const std::optional<int> element = shuffle_element_size(dtype);
      element && raw.size() % static_cast<std::size_t>(*element) == 0) {
    base::Json details = base::Json::object();
    details["element_size"] = *element;
    candidates.push_back(
        make_candidate("byte-shuffle-zstd",
                       compressor.compress(byte_shuffle(raw, static_cast<std::size_t>(*element))),
                       std::move(details)));
  }
  // An empty block stops at the general candidates, because the splits and entropy coders below
  // would have no symbols to work on. The GGML table is asked first, so a dtype listed there gets
  // only the GGML candidates.
  if (!raw.empty()) {
    const auto& layouts = GGML_QUANT_LAYOUTS();
    if (const auto layout = layouts.find(dtype); layout != layouts.end()) {
      add_ggml_candidates(candidates, raw, dtype, layout->second, compressor);
    } else if (is_integer_dtype(dtype)) {
      add_integer_candidates(candidates, raw, compressor);
    } else if (is_float_dtype(dtype)) {
      add_float_candidate(candidates, raw, dtype, compressor);
    }
  }
  // The price counts the details because they are stored beside the payload. A raw block of 4096
  // bytes with the details {} costs 4098, so a codec with a large codebook must save more than its
  // codebook takes. It is set here, after the list is complete, and choose relies on it.
  for (Candidate& candidate : candidates) {
    candidate.decision_bytes =
        candidate.payload.size() + compact_json_bytes(candidate.details).size();
  }
  return candidates;
}

}  // namespace detail

Candidate encode_zediduradi_record(ByteView raw, std::string_view dtype,
                                   const ZstdCompressor& compressor) {
  std::vector<Candidate> candidates = detail::record_candidates(raw, dtype, compressor);
  return choose(candidates);
}

Candidate encode_zediduradi_record_task(ByteView raw, std::string_view dtype, int zstd_level) {
  // The compressor is built from the level inside the call, so two tasks share no compressor.
  const ZstdCompressor compressor(zstd_level);
  return encode_zediduradi_record(raw, dtype, compressor);
}

// ---- Decoding ----

namespace {

const base::Json& null_json() {
  // A function-local static lets get return a reference that stays valid after the call.
  static const base::Json null;
  return null;
}

// A details value; an absent key reads as null.
const base::Json& get(const base::Json& object, std::string_view key) {
  // The result refers into the object and lives as long as it does. An absent key and an explicit
  // null look alike here, so callers that must tell them apart use find.
  const base::Json* value = object.find(key);
  return value == nullptr ? null_json() : *value;
}

// The index's integer rule: a number without fraction or exponent, or true/false as 1/0. Values
// beyond 64 bits come from no writer and count as malformed.
std::optional<std::int64_t> integer(const base::Json& value) {
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (!value.is_integer()) return std::nullopt;
  return value.to_int64();
}

std::optional<std::int64_t> non_negative(const base::Json& value) {
  const std::optional<std::int64_t> number = integer(value);
  if (!number || *number < 0) return std::nullopt;
  return number;
}

// For counts that must be at least one, such as blocks. Zero is refused together with negative
// numbers and non-integers, while non_negative lets zero pass for lengths that may be empty.
std::optional<std::int64_t> positive(const base::Json& value) {
  const std::optional<std::int64_t> number = integer(value);
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

// Comparison with a fixed number or a product is by value, so 2.0 passes a test for 2.
bool equals(const base::Json& value, std::optional<std::int64_t> expected) {
  // An expected value that overflowed in product equals nothing, so an oversized count fails the
  // caller's check without a test of its own. A value that is no integer also compares unequal,
  // since expected is known to be set on the last line.
  if (!expected) return false;
  if (value.is_float()) return value.as_float() == static_cast<double>(*expected);
  return integer(value) == expected;
}

std::optional<std::int64_t> product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Overflow is reported as no value instead of a wrapped number. For example, 2^62 times 4 gives
  // none, and a comparison with it then fails.
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

bool is_text(const base::Json& value, std::string_view text) {
  return value.is_string() && value.as_string() == text;
}

// A dtype that selects between layouts: text or absent; an array or object is a malformed record
// outside the checks.
const base::Json& selector_dtype(const base::Json& record) {
  const base::Json& dtype = get(record, "dtype");
  if (dtype.is_array() || dtype.is_object()) {
    throw std::invalid_argument("zediduradi record dtype is not a name");
  }
  return dtype;
}

// The dtype handed to a final join: a missing or non-text dtype stops there.
std::string join_dtype(const base::Json& record) {
  const base::Json* dtype = record.find("dtype");
  if (dtype == nullptr) throw std::out_of_range("zediduradi record has no dtype");
  return dtype->as_string();
}

const base::Json& details_of(const base::Json& record) {
  const base::Json& details = get(record, "details");
  // Absent details read as an empty object, so a codec that needs none works without the key. An
  // explicit null is not treated that way and fails the object check below.
  if (details.is_null() && record.find("details") == nullptr) {
    static const base::Json empty = base::Json::object();
    return empty;
  }
  if (!details.is_object())
    throw std::invalid_argument("zediduradi record details are not an object");
  return details;
}

// Symbol counts and block counts come from the details; none may exceed what a block of at most
// MAX_BLOCK_SIZE bytes can hold, so a hostile count cannot size an allocation.
constexpr std::int64_t MAX_RECORD_SYMBOLS = 2 * static_cast<std::int64_t>(MAX_BLOCK_SIZE);

bool within_block(std::uint64_t size) { return size <= MAX_BLOCK_SIZE; }

// Covers the bytes from from up to but not including to: 2 and 5 give three bytes. subspan does
// not check its arguments, so callers must first establish that 0 <= from <= to <= payload.size().
ByteView slice(ByteView payload, std::int64_t from, std::int64_t to) {
  return payload.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

Bytes decode_auxiliary(ByteView payload, std::int64_t auxiliary_bytes, const base::Json& details,
                       std::int64_t raw_bytes, std::int64_t width, const base::Json& dtype,
                       const ZstdDecompressor& decompressor) {
  return decode_auxiliary_stream(
      slice(payload, 0, auxiliary_bytes), get(details, "auxiliary_codec"),
      static_cast<std::uint64_t>(raw_bytes), static_cast<std::uint64_t>(width), decompressor,
      get(details, "auxiliary_details"), dtype, get(details, "blocks"));
}

// Checks the dimensions, decodes the auxiliary part at the head of the payload, then the codes
// that fill the rest, and joins both. No count sizes a buffer before it has been compared with the
// record size.
Bytes decode_ggml_quant(const std::string& codec, ByteView payload, const base::Json& record,
                        const ZstdDecompressor& decompressor) {
  const base::Json& details = details_of(record);
  const char* malformed = "GGML quant record has malformed dimensions";
  const std::optional<std::int64_t> alphabet = positive(get(details, "alphabet"));
  const std::optional<std::int64_t> width = positive(get(details, "auxiliary_width"));
  const std::optional<std::int64_t> blocks = positive(get(details, "blocks"));
  const std::optional<std::int64_t> symbols = positive(get(details, "symbols"));
  if (!alphabet || !width || !blocks || !symbols) throw FormatError(malformed);
  const std::optional<std::int64_t> auxiliary_bytes = integer(get(details, "auxiliary_bytes"));
  if (!auxiliary_bytes || *auxiliary_bytes < 0) throw FormatError(malformed);
  const std::optional<std::int64_t> raw_bytes = integer(get(details, "auxiliary_raw_bytes"));
  // An overflowing product has no value and so differs from raw_bytes, which makes this test cover
  // overflow as well. With 10 blocks of width 2, raw_bytes must be 20. The cast to unsigned relies
  // on the sign check just above.
  if (!raw_bytes || raw_bytes != product(*blocks, *width) ||
      static_cast<std::uint64_t>(*auxiliary_bytes) > payload.size()) {
    throw FormatError("GGML quant auxiliary dimensions are inconsistent");
  }
  const std::uint64_t size = record_size(record);
  // The order of the tests matters: blocks is bounded by the record size before it is multiplied
  // by 256. A block takes at least one byte, so more blocks than bytes is impossible, and no
  // layout here puts more than 256 codes in a block.
  if (!within_block(size) || static_cast<std::uint64_t>(*blocks) > size ||
      *symbols > *blocks * 256) {
    throw FormatError(malformed);
  }
  const Bytes auxiliary = decode_auxiliary(payload, *auxiliary_bytes, details, *raw_bytes, *width,
                                           get(record, "dtype"), decompressor);
  const DecodedSymbols decoded(codec,
                               slice(payload, *auxiliary_bytes, std::int64_t(payload.size())),
                               get(details, "codebook"), *alphabet, *symbols);
  return join_ggml_quant_blocks(decoded, auxiliary, static_cast<std::uint64_t>(*blocks),
                                join_dtype(record));
}

Bytes decode_q8_anchor(const std::string& codec, ByteView payload, const base::Json& record,
                       const ZstdDecompressor& decompressor) {
  const base::Json& details = details_of(record);
  // Built once and thrown by copy wherever a check fails, so the different dimension errors share
  // one message.
  const FormatError malformed("GGML Q8 anchor record has malformed dimensions");
  // These values are fixed by the codec. The record repeats them, and the decoder below uses its
  // own constants once they are known to match.
  if (!is_text(get(record, "dtype"), "Q8_0") || !equals(get(details, "alphabet"), 256) ||
      !equals(get(details, "anchor_alphabet"), 32) || !equals(get(details, "auxiliary_width"), 2)) {
    throw malformed;
  }
  const std::optional<std::int64_t> blocks = positive(get(details, "blocks"));
  // One of the 32 codes of each block is stored as an anchor, so 10 blocks must declare 310
  // symbols.
  if (!blocks || !equals(get(details, "symbols"), product(*blocks, 31))) throw malformed;
  const std::optional<std::int64_t> anchor_bytes = non_negative(get(details, "anchor_bytes"));
  const std::optional<std::int64_t> sign_bytes = non_negative(get(details, "anchor_sign_bytes"));
  const std::optional<std::int64_t> auxiliary_bytes = non_negative(get(details, "auxiliary_bytes"));
  if (!anchor_bytes || !sign_bytes || !auxiliary_bytes ||
      !equals(get(details, "auxiliary_raw_bytes"), product(*blocks, 2)) ||
      static_cast<std::uint64_t>(*auxiliary_bytes) + static_cast<std::uint64_t>(*anchor_bytes) +
              static_cast<std::uint64_t>(*sign_bytes) >
          payload.size()) {
    throw malformed;
  }
  const std::uint64_t size = record_size(record);
  if (!within_block(size) || static_cast<std::uint64_t>(*blocks) > size) throw malformed;
  // Running ends cut the payload in the order in which the encoder joined it. With 20 auxiliary, 7
  // position and 3 sign bytes, the parts are 0 to 20, 20 to 27, 27 to 30, and 30 to the end for
  // the residual.
  const std::int64_t auxiliary_end = *auxiliary_bytes;
  const std::int64_t position_end = auxiliary_end + *anchor_bytes;
  const std::int64_t sign_end = position_end + *sign_bytes;
  const Bytes auxiliary = decode_auxiliary(payload, auxiliary_end, details, *blocks * 2, 2,
                                           get(record, "dtype"), decompressor);
  const DecodedSymbols positions(codec, slice(payload, auxiliary_end, position_end),
                                 get(details, "anchor_codebook"), 32, *blocks);
  const DecodedSymbols signs(codec, slice(payload, position_end, sign_end),
                             get(details, "anchor_sign_codebook"), 2, *blocks);
  const DecodedSymbols residual(codec, slice(payload, sign_end, std::int64_t(payload.size())),
                                get(details, "codebook"), 256, *blocks * 31);
  return join_q8_anchor_blocks(positions, signs, residual, auxiliary,
                               static_cast<std::uint64_t>(*blocks));
}

// Q5 and K-group anchors share their layout: auxiliary part, positions, residual.
Bytes decode_anchor(const std::string& codec, ByteView payload, const base::Json& record,
                    const ZstdDecompressor& decompressor, bool k_group) {
  const base::Json& details = details_of(record);
  const base::Json& dtype = selector_dtype(record);
  const FormatError malformed(k_group ? "GGML K-quant anchor record has malformed dimensions"
                                      : "GGML Q5 anchor record has malformed dimensions");
  const bool first = is_text(dtype, k_group ? "Q4_K" : "Q5_0");
  const bool second = is_text(dtype, k_group ? "Q5_K" : "Q5_1");
  // The dtype alone fixes the shape. Q5_0 has 1 anchor and width 2, Q5_1 has 2 and 4; Q4_K has 1
  // anchor, alphabet 16 and width 16, Q5_K has 2, 32 and 16. A zero stands for neither dtype and
  // is not used, because the next test throws.
  const std::int64_t anchors = first ? 1 : second ? 2 : 0;
  const std::int64_t alphabet = k_group ? (first ? 16 : second ? 32 : 0) : 32;
  const std::int64_t width = k_group ? 16 : (first ? 2 : second ? 4 : 0);
  if (!first && !second) throw malformed;
  if (!equals(get(details, "alphabet"), alphabet) ||
      !equals(get(details, "anchor_alphabet"), k_group ? 33 : 32) ||
      !equals(get(details, k_group ? "anchors_per_group" : "anchors_per_block"), anchors) ||
      !equals(get(details, "auxiliary_width"), width)) {
    throw malformed;
  }
  const std::optional<std::int64_t> blocks = positive(get(details, "blocks"));
  if (!blocks) throw malformed;
  std::int64_t symbols = 0;
  // K groups may lack anchors, so the count can only be bounded here, at 256 per block, and is
  // checked exactly once the positions are decoded. For Q5 it is exact at once: 10 blocks of Q5_1
  // hold 10 times 30, or 300.
  if (k_group) {
    const std::optional<std::int64_t> declared = non_negative(get(details, "symbols"));
    const std::optional<std::int64_t> most = product(*blocks, 256);
    if (!declared || !most || *declared > *most) throw malformed;
    symbols = *declared;
  } else {
    const std::optional<std::int64_t> expected = product(*blocks, 32 - anchors);
    if (!equals(get(details, "symbols"), expected)) throw malformed;
    // The dereference relies on the comparison above, which fails when the product has no value.
    symbols = *expected;
  }
  const std::optional<std::int64_t> anchor_bytes = non_negative(get(details, "anchor_bytes"));
  const std::optional<std::int64_t> auxiliary_bytes = non_negative(get(details, "auxiliary_bytes"));
  // Both lengths are non-negative 64-bit numbers, so their unsigned sum cannot wrap before it is
  // compared with the payload size.
  if (!anchor_bytes || !auxiliary_bytes ||
      !equals(get(details, "auxiliary_raw_bytes"), product(*blocks, width)) ||
      static_cast<std::uint64_t>(*auxiliary_bytes) + static_cast<std::uint64_t>(*anchor_bytes) >
          payload.size()) {
    throw malformed;
  }
  const std::uint64_t size = record_size(record);
  if (!within_block(size) || static_cast<std::uint64_t>(*blocks) > size) throw malformed;
  // The dtype is known to be text by now, since one of the two names matched.
  const std::string name = dtype.as_string();
  const std::int64_t auxiliary_end = *auxiliary_bytes;
  const std::int64_t position_end = auxiliary_end + *anchor_bytes;
  const Bytes auxiliary = decode_auxiliary(payload, auxiliary_end, details, *blocks * width, width,
                                           dtype, decompressor);
  // A K block has 256 codes in 8 groups of 32, with one position per group and anchor. Three
  // blocks of Q5_K therefore give 3 times 8 times 2, or 48 positions, while three blocks of Q5_1
  // give 6.
  const std::int64_t position_count = k_group ? *blocks * 8 * anchors : *blocks * anchors;
  const Bytes positions =
      decode_entropy_bytes(codec, slice(payload, auxiliary_end, position_end),
                           get(details, "anchor_codebook"), k_group ? 33 : 32, position_count);
  if (k_group) {
    // Each position below 32 took one code out of the residual, and 32 took none. Three Q4_K
    // blocks have 24 positions; if 20 of them are present, the residual must hold 768 minus 20, or
    // 748 symbols. This has to hold before the residual is decoded and joined, as the join refills
    // the gaps from these positions.
    std::int64_t present = 0;
    for (const std::uint8_t position : positions) present += position < 32 ? 1 : 0;
    if (symbols != *blocks * 256 - present) {
      throw FormatError("GGML K-quant anchor symbol count is inconsistent");
    }
  }
  const DecodedSymbols residual(codec, slice(payload, position_end, std::int64_t(payload.size())),
                                get(details, "codebook"), alphabet, symbols);
  const std::uint64_t count = static_cast<std::uint64_t>(*blocks);
  return k_group ? join_k_group_anchor_blocks(positions, residual, auxiliary, count, name)
                 : join_q5_anchor_blocks(positions, residual, auxiliary, count, name);
}

Bytes decode_nibble_entropy(const std::string& codec, ByteView payload, const base::Json& record) {
  const base::Json& details = details_of(record);
  const std::uint64_t size = record_size(record);
  // Two symbols per byte, so a size of 5 expects 10. A size above the block limit gives no
  // expected value, which makes the check below fail before the value is dereferenced or a buffer
  // is sized.
  const std::optional<std::int64_t> expected =
      size > static_cast<std::uint64_t>(MAX_RECORD_SYMBOLS / 2)
          ? std::nullopt
          : std::optional<std::int64_t>(static_cast<std::int64_t>(size) * 2);
  if (!equals(get(details, "alphabet"), 16) || !equals(get(details, "symbols"), expected)) {
    throw FormatError("nibble-range record has malformed dimensions");
  }
  const Bytes nibbles =
      decode_entropy_bytes(codec, payload, get(details, "codebook"), 16, *expected);
  return join_nibbles(nibbles, size);
}

// A record's residual lives only while the record decodes: each thread keeps its buffers for the
// next records (as many as it decodes at once), which spares the fresh zero-filled pages a new one
// costs, up to a default block's bytes so that large blocks keep nothing.
constexpr std::size_t KEPT_RESIDUALS = 8;

SpareBytes& residual_spares() {
  // Thread-local storage means taking and keeping buffers needs no lock. A buffer joins the pool
  // of the thread that keeps it.
  thread_local SpareBytes spares(KEPT_RESIDUALS, DEFAULT_BLOCK_SIZE,
                                 KEPT_RESIDUALS * DEFAULT_BLOCK_SIZE);
  return spares;
}

// The result should go back through keep_residual once it has been joined. A path that leaves
// early loses only the reuse of the buffer.
Bytes decompress_residual(const ZstdDecompressor& decompressor, ByteView stored,
                          std::size_t limit) {
  return decompressor.decompress(stored, limit, residual_spares().take(limit));
}

// Throws nothing (SpareBytes::keep does not): a spare is only a saving, and a marked record's
// bytes, already handed out, must not be dropped for it.
void keep_residual(Bytes&& residual) noexcept { residual_spares().keep(std::move(residual)); }

// A float-field record checked as far as its exponents. For a BF16 record whose grouped residual
// decompresses to one byte per element, that residual, so that the exponents can be joined with it
// as they are decoded.
struct FloatField {
  // Points into the record, or to the shared empty object, and does not own it. The record must
  // outlive this struct.
  const base::Json* details = nullptr;
  std::int64_t exponent_bytes = 0;
  std::int64_t elements = 0;
  std::int64_t alphabet = 0;
  // The declared size of the restored residual. It caps decompression, and the result must also
  // match it exactly before it is used.
  std::size_t limit = 0;
  // A view of the payload from the end of the exponents on, still in its stored form. The payload
  // must outlive it.
  ByteView stored;
  std::optional<Bytes> grouped;
};

FloatField begin_float_field(ByteView payload, const base::Json& record,
                             const ZstdDecompressor& decompressor) {
  const base::Json& details = details_of(record);
  const std::optional<std::int64_t> exponent_bytes = non_negative(get(details, "exponent_bytes"));
  const std::optional<std::int64_t> elements = non_negative(get(details, "elements"));
  const std::optional<std::int64_t> alphabet = non_negative(get(details, "alphabet"));
  const std::optional<std::int64_t> residual_bytes =
      non_negative(get(details, "residual_raw_bytes"));
  const char* malformed = "float-field record has malformed dimensions";
  if (!exponent_bytes || !elements || !alphabet || !residual_bytes) throw FormatError(malformed);
  // Checked before the payload is sliced at this length, both here and later when the exponent
  // stream is cut out.
  if (static_cast<std::uint64_t>(*exponent_bytes) > payload.size()) {
    throw FormatError("float-field exponent exceeds its payload");
  }
  const std::uint64_t size = record_size(record);
  // Every residual form is smaller than the elements it completes; the bound keeps a stored frame
  // that claims more from sizing the buffer it is decoded into.
  if (!within_block(size) || static_cast<std::uint64_t>(*elements) > size ||
      static_cast<std::uint64_t>(*residual_bytes) > size) {
    throw FormatError(malformed);
  }
  FloatField field{.details = &details,
                   .exponent_bytes = *exponent_bytes,
                   .elements = *elements,
                   .alphabet = *alphabet,
                   .limit = static_cast<std::size_t>(*residual_bytes),
                   .stored = slice(payload, *exponent_bytes, std::int64_t(payload.size())),
                   .grouped = std::nullopt};
  // All four conditions are needed for the one-pass join: the residual is grouped, each element
  // completes to a BF16 value, the exponents fit in bytes, and there is one residual byte per
  // element.
  if (is_text(get(details, "residual_codec"), "grouped-zstd") &&
      is_text(get(record, "dtype"), "BF16") && field.alphabet <= 256 &&
      field.limit == static_cast<std::uint64_t>(field.elements)) {
    // The residual first (one byte per element, so within the record's size). Should it fail, the
    // steps of float_field_in_steps run in their own order and report what they always reported.
    try {
      field.grouped = decompress_residual(decompressor, field.stored, field.limit);
    } catch (...) {
      field.grouped.reset();
    }
    // A short result is dropped like a failed one, so the steps repeat the decompression and raise
    // the size error in its usual place, after any exponent error.
    if (field.grouped && field.grouped->size() != field.limit) field.grouped.reset();
  }
  return field;
}

// The exponents of a float-field record (unless `decoded` holds them), then its residual, then
// their join.
Bytes float_field_in_steps(const std::string& codec, ByteView payload, const base::Json& record,
                           const ZstdDecompressor& decompressor, const FloatField& field,
                           std::optional<DecodedSymbols> decoded = std::nullopt) {
  const base::Json& details = *field.details;
  const base::Json& form = get(details, "residual_codec");
  const ByteView stored = field.stored;
  const std::size_t limit = field.limit;
  // The exponents are decoded before the residual is touched, so a record broken in both parts
  // reports its exponents. A caller that passes decoded symbols has already dealt with their
  // errors.
  const DecodedSymbols exponent =
      decoded ? std::move(*decoded)
              : DecodedSymbols(codec, slice(payload, 0, field.exponent_bytes),
                               get(details, "codebook"), field.alphabet, field.elements);
  Bytes residual;
  if (is_text(form, "zstd")) {
    residual = decompress_residual(decompressor, stored, limit);
  } else if (is_text(form, "grouped-zstd")) {
    const Bytes grouped = decompressor.decompress(stored, limit);
    if (exponent.narrow() != nullptr && is_text(get(record, "dtype"), "BF16")) {
      // Ungrouped and joined in one pass; the join itself cannot fail once the sizes agree.
      Bytes joined = join_bf16_grouped(grouped, *exponent.narrow(), field.alphabet);
      // The size is compared after the join, so an error raised by the join itself is reported
      // ahead of this one.
      if (grouped.size() != limit) {
        throw errors::IntegrityError("float-field residual has the wrong restored size");
      }
      return joined;
    }
    // The grouped order depends on the exponents, which is why they must be complete before the
    // residual can be put back in element order.
    residual = ungroup_bytes_by_symbol(grouped, exponent, field.alphabet);
  } else if (is_text(form, "raw")) {
    residual.assign(stored.begin(), stored.end());
  } else {
    throw FormatError("float-field record has an unknown residual codec");
  }
  // The limit only caps what a frame may restore to, and a raw residual is simply the rest of the
  // payload. This test catches a residual that came out shorter or differs in length.
  if (residual.size() != limit) {
    throw errors::IntegrityError("float-field residual has the wrong restored size");
  }
  Bytes out = join_float_fields(exponent, residual, join_dtype(record));
  // Handed back only after the join has read it. If the join throws, the buffer is released in the
  // ordinary way.
  keep_residual(std::move(residual));
  return out;
}

// field.grouped must hold a value. The stream refers to the payload and to the codebook inside the
// record, so both have to stay in place until the stream is decoded.
Bf16GroupedStream grouped_stream(const std::string& codec, ByteView payload,
                                 const FloatField& field) {
  return {.codec = codec,
          .compressed = slice(payload, 0, field.exponent_bytes),
          .sparse = &get(*field.details, "codebook"),
          .alphabet = field.alphabet,
          .count = field.elements,
          .grouped = *field.grouped};
}

// The bytes of each element of a float field's join, and whether `residual_bytes` is the size the
// join takes for `elements`: none for a dtype the join refuses.
std::optional<std::size_t> joined_width(std::string_view dtype, std::uint64_t elements,
                                        std::uint64_t residual_bytes) {
  if (dtype == "BF16")
    return residual_bytes == elements ? std::optional<std::size_t>(2) : std::nullopt;
  if (dtype == "F16") {
    // Eleven residual bits per element, packed and rounded up to whole bytes: 10 elements have 110
    // bits and need 14 bytes.
    return residual_bytes == (elements * 11 + 7) / 8 ? std::optional<std::size_t>(2) : std::nullopt;
  }
  if (dtype == "F32")
    return residual_bytes == elements * 3 ? std::optional<std::size_t>(4) : std::nullopt;
  return std::nullopt;
}

// float_field_in_steps with the residual first and the exponents joined with it run by run as they
// are decoded, each run handed to `mark`: for an ANS stream of byte symbols beside a zstd or raw
// residual of the size the join takes. None for any other record, or when the residual fails:
// the steps then run in their own order and report what they always reported. Past the residual,
// only the exponents can fail, and they fail first in the steps too.
std::optional<Bytes> float_field_marked(const std::string& codec, const base::Json& record,
                                        const ZstdDecompressor& decompressor,
                                        const FloatField& field, ByteView payload,
                                        OutputMark& mark) {
  const base::Json& form = get(*field.details, "residual_codec");
  const base::Json& dtype = get(record, "dtype");
  const bool zstd = is_text(form, "zstd");
  // The marked decoder handles ANS streams and writes exponents as bytes, which rules out range
  // codecs and alphabets above 256. The dtype must be text before its name is read below.
  if (codec.find("-ans-") == std::string::npos || field.alphabet > 256 || !dtype.is_string() ||
      (!zstd && !is_text(form, "raw"))) {
    return std::nullopt;
  }
  const auto elements = static_cast<std::size_t>(field.elements);
  const std::optional<std::size_t> width = joined_width(dtype.as_string(), elements, field.limit);
  if (!width) return std::nullopt;
  Bytes decompressed;
  // A raw residual is used where it lies in the payload. For zstd the view is moved to the
  // decompressed bytes, which must then stay untouched until the last run has been joined.
  ByteView residual = field.stored;
  if (zstd) {
    try {
      decompressed = decompress_residual(decompressor, field.stored, field.limit);
    } catch (...) {
      return std::nullopt;
    }
    residual = decompressed;
  }
  if (residual.size() != field.limit) return std::nullopt;
  Bytes exponent(elements);
  // The output buffer is requested only after each test that can give up. When this function
  // returns nothing, the mark has not been used and the steps can run from the start.
  std::uint8_t* out = mark.buffer(*width * elements);
  const std::string& name = dtype.as_string();
  std::size_t joined = 0;
  decode_ans_bytes_marked(
      codec, slice(payload, 0, field.exponent_bytes), get(*field.details, "codebook"),
      field.alphabet, exponent, [&](std::size_t done) {
        // done counts the exponents decoded since the start, so the new run reaches from joined to
        // done. Calls with 64 and then 160 give runs of 64 and 96 symbols.
        const std::span<const std::uint8_t> run(exponent.data() + joined, done - joined);
        // Offsets follow from the width of one element. At joined 16, F32 reads its residual from
        // byte 48 and writes at 64, F16 reads from 22 and writes at 32, and BF16 reads from 16 and
        // writes at 32.
        if (name == "F32") {
          codec_kernels::join_f32(run, residual.data() + 3 * joined, out + 4 * joined);
        } else if (name == "F16") {
          // A run starts on a whole byte of codes: MARK_SYMBOLS is a multiple of eight. An
          // exponent beyond five bits is joined as it is, as the steps join it.
          codec_kernels::join_f16(run, residual.data() + joined * 11 / 8, out + 2 * joined);
        } else {
          codec_kernels::join_bf16(run, residual.data() + joined, out + 2 * joined);
        }
        joined = done;
        // Must follow the join, because it announces that the output is finished up to this byte.
        mark.reached(*width * done);
      });
  if (zstd) keep_residual(std::move(decompressed));
  return mark.take();
}

Bytes decode_float_field(const std::string& codec, ByteView payload, const base::Json& record,
                         const ZstdDecompressor& decompressor, OutputMark* mark) {
  FloatField field = begin_float_field(payload, record, decompressor);
  // Without a grouped residual the marked route is tried only when the caller wants progress, and
  // the stepwise route takes over if it declines. With one, exponents and residual are joined in a
  // single pass whether or not there is a mark.
  if (!field.grouped) {
    if (mark != nullptr) {
      if (std::optional<Bytes> out =
              float_field_marked(codec, record, decompressor, field, payload, *mark)) {
        return std::move(*out);
      }
    }
    return float_field_in_steps(codec, payload, record, decompressor, field);
  }
  const Bf16GroupedStream stream = grouped_stream(codec, payload, field);
  Bytes out = decode_bf16_grouped(stream.codec, stream.compressed, *stream.sparse, stream.alphabet,
                                  stream.count, stream.grouped, mark);
  // The stream reads the grouped bytes while it decodes, so they can be given away only now.
  keep_residual(std::move(*field.grouped));
  return out;
}

// Both entropy coders share one record layout, so a family is matched with either ending. The full
// name is passed on, and it tells the symbol decoder which coder to use. nibble matches
// nibble-ans-v1 and nibble-range-v1 but not nibble-zstd.
bool one_of(const std::string& codec, std::string_view family) {
  return codec == std::string(family) + "-ans-v1" || codec == std::string(family) + "-range-v1";
}

}  // namespace

// The kind of exception tells the cases apart: a missing codec is out_of_range, an array or object
// is invalid_argument, and any other non-text value or an unknown name is a FormatError. The mark
// matters for float-field records alone; the other codecs ignore it.
Bytes decode_zediduradi_record(ByteView payload, const base::Json& record,
                               const ZstdDecompressor& decompressor, OutputMark* mark) {
  const base::Json* codec_value = record.find("codec");
  if (codec_value == nullptr) throw std::out_of_range("zediduradi record has no codec");
  if (codec_value->is_array() || codec_value->is_object()) {
    throw std::invalid_argument("zediduradi record codec is not a name");
  }
  if (!codec_value->is_string()) {
    throw FormatError("unsupported intramodel codec: " + quoted_codec(*codec_value));
  }
  const std::string& codec = codec_value->as_string();
  // A lambda, so the size is read only by the codecs that use it as a decompression limit.
  const auto limit = [&] { return static_cast<std::size_t>(record_size(record)); };
  if (codec == "raw") return Bytes(payload.begin(), payload.end());
  if (codec == "zstd") return decompressor.decompress(payload, limit());
  if (codec == "byte-shuffle-zstd") {
    const base::Json* element = details_of(record).find("element_size");
    if (element == nullptr) throw std::out_of_range("byte-shuffle record has no element_size");
    const std::optional<std::int64_t> size = integer(*element);
    if (!size) throw std::invalid_argument("byte-shuffle element_size is not an integer");
    const Bytes shuffled = decompressor.decompress(payload, limit());
    // A negative element size is raised to 0 before the cast, which would otherwise turn -1 into a
    // huge unsigned number.
    return byte_unshuffle(shuffled, static_cast<std::size_t>(std::max<std::int64_t>(*size, 0)));
  }
  if (codec == "ggml-block-shuffle-zstd") {
    // An absent block_bytes reads as null and fails as malformed, whereas the byte shuffle above
    // reports its missing key separately.
    const std::optional<std::int64_t> block_bytes =
        positive(get(details_of(record), "block_bytes"));
    if (!block_bytes) throw FormatError("GGML block-shuffle record has malformed dimensions");
    return byte_unshuffle(decompressor.decompress(payload, limit()),
                          static_cast<std::size_t>(*block_bytes));
  }
  if (one_of(codec, "ggml-quant")) return decode_ggml_quant(codec, payload, record, decompressor);
  if (one_of(codec, "ggml-q8-anchor")) {
    return decode_q8_anchor(codec, payload, record, decompressor);
  }
  if (one_of(codec, "ggml-q5-anchor")) {
    return decode_anchor(codec, payload, record, decompressor, false);
  }
  if (one_of(codec, "ggml-k-group-anchor")) {
    return decode_anchor(codec, payload, record, decompressor, true);
  }
  if (codec == "nibble-zstd") {
    const std::uint64_t size = record_size(record);
    // The nibbles take twice the record's bytes. Doubling stops at SIZE_MAX, because a wrapped
    // product would give a small and wrong limit.
    const std::uint64_t twice = size > SIZE_MAX / 2 ? SIZE_MAX : size * 2;
    return join_nibbles(decompressor.decompress(payload, static_cast<std::size_t>(twice)), size);
  }
  if (one_of(codec, "nibble")) return decode_nibble_entropy(codec, payload, record);
  if (codec == "bitplane-zstd") return join_bitplanes(decompressor.decompress(payload, limit()));
  if (one_of(codec, "float-field")) {
    return decode_float_field(codec, payload, record, decompressor, mark);
  }
  throw FormatError("unsupported intramodel codec: " + quoted_codec(*codec_value));
}

std::vector<DecodeOutcome> decode_zediduradi_records(std::span<const ByteView> payloads,
                                                     std::span<const base::Json* const> records,
                                                     const ZstdDecompressor& decompressor,
                                                     SpareBytes* outputs) {
  // One outcome per record, at the record's own index. payloads must be at least as long as
  // records, since both are read with the same index. A failure is stored in its outcome, so the
  // remaining records still decode.
  std::vector<DecodeOutcome> outcomes(records.size());
  // The float-field records wait for one loop over all their exponent streams (joined with the
  // residual in it for BF16 grouped ones); every other record is decoded at once, as
  // decode_zediduradi_record decodes it.
  std::vector<FloatField> fields;
  // Holds the record index for each entry of fields, just as in_steps does for stepped and
  // exponents. The entries of such a set must be pushed together, because the loops below pair
  // them by position.
  std::vector<std::size_t> grouped;
  fields.reserve(records.size());
  std::vector<FloatField> stepped;
  std::vector<std::size_t> in_steps;
  std::vector<EntropyBytesStream> exponents;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const base::Json& record = *records[i];
    try {
      const base::Json* codec = record.find("codec");
      // A missing or non-text codec also goes this way, so that decode_zediduradi_record raises
      // its usual error for it.
      if (codec == nullptr || !codec->is_string() || !one_of(codec->as_string(), "float-field")) {
        outcomes[i].bytes = decode_zediduradi_record(payloads[i], record, decompressor);
        continue;
      }
      FloatField field = begin_float_field(payloads[i], record, decompressor);
      // The batch decoder returns exponents as bytes, which cannot hold symbols above 255. Such a
      // record is decoded on its own right away.
      if (!field.grouped && field.alphabet > 256) {
        outcomes[i].bytes =
            float_field_in_steps(codec->as_string(), payloads[i], record, decompressor, field);
        continue;
      }
      if (!field.grouped) {
        exponents.push_back({.codec = codec->as_string(),
                             .compressed = slice(payloads[i], 0, field.exponent_bytes),
                             .sparse = &get(*field.details, "codebook"),
                             .alphabet = field.alphabet,
                             .count = field.elements});
        stepped.push_back(std::move(field));
        in_steps.push_back(i);
        continue;
      }
      fields.push_back(std::move(field));
      grouped.push_back(i);
    } catch (...) {
      // Clears the bytes so that an outcome with an error carries no output.
      outcomes[i].bytes = Bytes();
      outcomes[i].error = std::current_exception();
    }
  }
  std::vector<Bf16GroupedStream> streams;
  streams.reserve(grouped.size());
  for (std::size_t k = 0; k < grouped.size(); ++k) {
    const std::size_t i = grouped[k];
    // Built only after fields is complete, since a stream refers to data held by its field and a
    // growing vector would move the fields.
    streams.push_back(
        grouped_stream(records[i]->find("codec")->as_string(), payloads[i], fields[k]));
  }
  // Errors come back inside the outcomes, one per stream and in the same order. outputs is used
  // for this batch alone; records decoded by other routes do not draw on it.
  std::vector<DecodeOutcome> decoded = decode_bf16_grouped_batch(streams, outputs);
  for (std::size_t k = 0; k < grouped.size(); ++k) {
    outcomes[grouped[k]] = std::move(decoded[k]);
    keep_residual(std::move(*fields[k].grouped));
  }
  std::vector<DecodeOutcome> decoded_exponents = decode_entropy_bytes_batch(exponents);
  for (std::size_t k = 0; k < in_steps.size(); ++k) {
    const std::size_t i = in_steps[k];
    DecodeOutcome& outcome = outcomes[i];
    // An exponent error settles the record before its residual is decompressed, in the same order
    // as when a record is decoded alone.
    if (decoded_exponents[k].error) {
      outcome.error = decoded_exponents[k].error;
      continue;
    }
    try {
      // The exponents are moved in already decoded, so this call has only the residual and the
      // join left to do. A grouped residual that failed in begin_float_field is tried again here
      // and now raises its error.
      outcome.bytes = float_field_in_steps(records[i]->find("codec")->as_string(), payloads[i],
                                           *records[i], decompressor, stepped[k],
                                           DecodedSymbols(std::move(decoded_exponents[k].bytes)));
    } catch (...) {
      outcome.bytes = Bytes();
      outcome.error = std::current_exception();
    }
  }
  return outcomes;
}

}  // namespace vellox::zediduradi_codec
