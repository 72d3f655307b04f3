/*
 * Restores a Safetensors file from a stream made of a header, a canonical JSON manifest and a run
 * of separately coded payloads. The manifest reader checks the header and the whole manifest
 * before a payload is read, tying every record to running source and payload offsets. The restore
 * function then takes the records in order, decodes each one, checks its size and SHA-256, writes
 * it, and compares the hash of the whole at the end. The decoding functions fetch fields without
 * testing that they exist, so a record must have passed validation first.
 */
#include "vellox/intramodel/private_zediduradi_reader/private_zediduradi_reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <utility>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "codec_kernels/entropy.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace vellox::private_zediduradi_reader {
namespace {

using base::Bytes;
using base::ByteView;
using base::Json;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;

constexpr std::string_view PREFIX = "private intramodel ";

FormatError format_error(std::string_view what) {
  return FormatError(std::string(PREFIX) + std::string(what));
}

IntegrityError integrity_error(std::string_view what) {
  return IntegrityError(std::string(PREFIX) + std::string(what));
}

// A null pointer stands for a missing key and compares unequal, so the result of find can be
// passed straight in.
bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

// A JSON integer (true and false are not) equal to `expected`; numbers with a fraction are
// refused even when they equal it, since writers write only integers.
bool is_integer_equal(const Json* value, std::int64_t expected) {
  return value != nullptr && value->is_integer() && value->to_int64() == expected;
}

bool is_supported_codec(const Json& codec) {
  return codec.is_string() && std::find(SUPPORTED_CODECS.begin(), SUPPORTED_CODECS.end(),
                                        codec.as_string_view()) != SUPPORTED_CODECS.end();
}

// Only used in messages. A codec that is not a string is shown as its compact JSON, so a number or
// an object can be reported too.
std::string codec_display(const Json& codec) {
  return codec.is_string() ? base::quoted(codec.as_string_view()) : canonical_bytes(codec);
}

// How a float is divided into an exponent symbol and a residual. The symbol's bits and the
// residual bits fill the element: 8 + 8 for BF16, 5 + 11 for F16 and 8 + 24 for F32.
struct FloatGeometry {
  std::string_view dtype;
  std::int64_t alphabet;
  std::int64_t residual_bits;
  std::int64_t element_bytes;
};

constexpr std::array<FloatGeometry, 3> FLOAT_GEOMETRY = {{
    {"BF16", 256, 8, 2},
    {"F16", 32, 11, 2},
    {"F32", 256, 24, 4},
}};

const FloatGeometry* float_geometry(const Json& dtype) {
  if (!dtype.is_string()) return nullptr;
  for (const FloatGeometry& geometry : FLOAT_GEOMETRY) {
    if (geometry.dtype == dtype.as_string_view()) return &geometry;
  }
  return nullptr;
}

// Dereferences both the lookup and the conversion, so the key must be present and hold a 64-bit
// integer. Call it only on objects whose schema and ranges were checked.
std::int64_t field(const Json& object, std::string_view key) {
  return *object.find(key)->to_int64();
}

// The cap is the size the record declares, not a promise that the output reaches it. The exact
// length is compared later by the callers.
Bytes zstd_decode(ByteView payload, std::int64_t cap) {
  return base::zstd_decompress_frame(payload, static_cast<std::size_t>(cap));
}

void validate_float_details(const Json& record, const Json& details, std::int64_t size,
                            std::int64_t payload_size, std::int64_t block_size) {
  detail::exact_keys(&details,
                     {"alphabet", "residual_bits", "elements", "residual_raw_bytes",
                      "residual_codec", "codebook", "exponent_bytes"},
                     "float-field details");
  const FloatGeometry* geometry = float_geometry(*record.find("dtype"));
  if (geometry == nullptr) throw format_error("float field dtype is unsupported");
  // The separate ranges are checked first, which bounds the factors of the products compared
  // below.
  const std::int64_t alphabet = detail::integer(details.find("alphabet"), "float alphabet", 1, 256);
  const std::int64_t bits =
      detail::integer(details.find("residual_bits"), "float residual bits", 1, 32);
  const std::int64_t elements =
      detail::integer(details.find("elements"), "float elements", 1, block_size);
  const std::int64_t residual_bytes = detail::integer(
      details.find("residual_raw_bytes"), "float residual bytes", 1, 2 * MAX_BLOCK_BYTES);
  const Json& residual_codec = *details.find("residual_codec");
  const bool codec_known = is_text(&residual_codec, "raw") || is_text(&residual_codec, "zstd") ||
                           is_text(&residual_codec, "grouped-zstd");
  // The declared numbers must agree with the dtype and with each other. An F16 record of 1000
  // bytes has 500 elements and (500 * 11 + 7) / 8 = 688 residual bytes.
  if (alphabet != geometry->alphabet || bits != geometry->residual_bits ||
      elements * geometry->element_bytes != size || residual_bytes != (elements * bits + 7) / 8 ||
      !codec_known) {
    throw format_error("float-field geometry is invalid");
  }
  if (!details.find("codebook")->is_array()) throw format_error("float codebook is malformed");
  // The bound by the payload size lets decode_private_record split the payload at this position
  // without leaving it.
  detail::integer(details.find("exponent_bytes"), "float exponent bytes", 0, payload_size);
}

}  // namespace

std::string canonical_bytes(const Json& value) {
  return zediduradi_codec::compact_json_bytes(value);
}

std::string sha256_hex(ByteView bytes) { return base::sha256_hex(bytes); }

// Only lower case is accepted, because digests are later compared as text with the output of
// sha256_hex.
bool is_sha256_hex(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view text = value.as_string_view();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace detail {

std::int64_t integer(const Json* value, std::string_view label, std::int64_t minimum,
                     std::int64_t maximum) {
  if (value == nullptr || !value->is_integer()) {
    throw format_error(std::string(label) + " must be an integer");
  }
  const std::optional<std::int64_t> exact = value->to_int64();
  // An integer too large for 64 bits has no exact value and is reported as out of range, not as a
  // wrong type. Both limits are inclusive.
  if (!exact || *exact < minimum || *exact > maximum) {
    throw format_error(std::string(label) + " exceeds its permitted range");
  }
  return *exact;
}

// Equal sizes together with the presence of every expected key leave no room for extra keys, given
// that the expected names are distinct. After this call the results of find for those keys can be
// dereferenced.
const JsonObject& exact_keys(const Json* value, std::initializer_list<std::string_view> expected,
                             std::string_view label) {
  const auto schema = [&] {
    return format_error(std::string(label) + " has an unsupported schema");
  };
  if (value == nullptr || !value->is_object()) throw schema();
  const JsonObject& object = value->as_object();
  if (object.size() != expected.size()) throw schema();
  for (const std::string_view key : expected) {
    if (!object.contains(key)) throw schema();
  }
  return object;
}

// The two cursors are the sums of the sizes and payload sizes of the records before this one. The
// function does not advance them; the caller does so after it returns.
void validate_record(const Json& record, std::int64_t cursor, std::int64_t payload_cursor,
                     std::int64_t block_size) {
  exact_keys(&record,
             {"codec", "size", "payload_size", "offset", "payload_offset", "dtype", "tensor",
              "sha256", "details"},
             "record");
  const Json& codec_value = *record.find("codec");
  if (!is_supported_codec(codec_value)) {
    throw format_error("codec is unsupported: " + codec_display(codec_value));
  }
  const std::string_view codec = codec_value.as_string_view();
  const std::int64_t size = integer(record.find("size"), "record size", 1, block_size);
  // A payload may be larger than the block it restores, so its limit is not tied to the record's
  // size.
  const std::int64_t payload_size =
      integer(record.find("payload_size"), "record payload size", 1, 2 * MAX_BLOCK_BYTES);
  // The offset adds no freedom, it must repeat the running sum: after a first record of 65536
  // bytes the second has to say 65536. Gaps, overlaps and reordering are refused this way.
  if (integer(record.find("offset"), "record offset", 0, MAX_OFFSET) != cursor) {
    throw format_error("records are not contiguous");
  }
  if (integer(record.find("payload_offset"), "record payload offset", 0, MAX_OFFSET) !=
      payload_cursor) {
    throw format_error("records are not contiguous");
  }
  const Json& dtype = *record.find("dtype");
  // The limit counts code points, not bytes, so a name in a multi-byte script is not cut short.
  // Whether the dtype is a known one matters only to the float codec.
  if (!dtype.is_string() || base::utf8_code_points(dtype.as_string_view()) > 32) {
    throw format_error("dtype is malformed");
  }
  const Json& tensor = *record.find("tensor");
  // Null is allowed, for a record that names no tensor.
  if (!tensor.is_null() &&
      (!tensor.is_string() || base::utf8_code_points(tensor.as_string_view()) > 4096)) {
    throw format_error("tensor name is malformed");
  }
  if (!is_sha256_hex(*record.find("sha256"))) throw format_error("record SHA-256 is malformed");
  const Json& details = *record.find("details");
  if (!details.is_object()) throw format_error("record details are malformed");
  // These codecs take no parameters, and the details object must still be present and empty.
  if ((codec == "raw" || codec == "zstd" || codec == "bitplane-zstd") && details.size() != 0) {
    throw format_error("codec has unexpected details");
  }
  if (codec == "raw" && payload_size != size) throw format_error("raw payload has the wrong size");
  // Only the element size is checked here. That the decompressed length is a multiple of it is
  // checked in unshuffle_bytes.
  if (codec == "byte-shuffle-zstd") {
    exact_keys(&details, {"element_size"}, "byte-shuffle details");
    const Json* element = details.find("element_size");
    if (!is_integer_equal(element, 2) && !is_integer_equal(element, 4) &&
        !is_integer_equal(element, 8)) {
      throw format_error("byte-shuffle element size is invalid");
    }
  } else if (codec == "nibble-ans-v1") {
    exact_keys(&details, {"alphabet", "symbols", "codebook"}, "nibble details");
    const std::int64_t alphabet = integer(details.find("alphabet"), "nibble alphabet", 0, 256);
    const std::int64_t symbols =
        integer(details.find("symbols"), "nibble symbols", 0, 2 * block_size);
    // Every restored byte comes from two 4-bit symbols, so 1000 bytes need exactly 2000 symbols.
    if (alphabet != 16 || symbols != 2 * size) throw format_error("nibble geometry is invalid");
    if (!details.find("codebook")->is_array()) throw format_error("nibble codebook is malformed");
  } else if (codec == "float-field-ans-v1") {
    validate_float_details(record, details, size, payload_size, block_size);
  }
}

// Expands a sparse list of [symbol, count] pairs into one weight per symbol. With alphabet 16 and
// 10 symbols, [[0, 7], [3, 3]] gives weight 7 at 0, 3 at 3 and 0 elsewhere.
std::vector<float> codebook_weights(const Json& sparse, std::int64_t alphabet,
                                    std::int64_t symbols) {
  const auto malformed = [] { return format_error("ANS codebook is malformed"); };
  // Symbols must be distinct, so a list longer than the alphabet cannot be valid and is refused
  // before the weights are allocated.
  if (!sparse.is_array() || static_cast<std::int64_t>(sparse.size()) > alphabet) throw malformed();
  std::vector<float> weights(static_cast<std::size_t>(alphabet), 0.0f);
  // Starting at -1 lets symbol 0 come first. The strictly rising order that follows rules out
  // duplicates and gives each table one spelling.
  std::int64_t previous = -1;
  std::int64_t total = 0;
  for (const Json& entry : sparse.as_array()) {
    if (!entry.is_array() || entry.size() != 2 || !entry.at(0).is_integer() ||
        !entry.at(1).is_integer()) {
      throw malformed();
    }
    const std::optional<std::int64_t> value = entry.at(0).to_int64();
    if (!value || *value <= previous || *value < 0 || *value >= alphabet) throw malformed();
    const Json& count_value = entry.at(1);
    const std::optional<std::int64_t> count = count_value.to_int64();
    // For a count beyond 64 bits only the sign is taken from the double. It decides between a
    // malformed entry and one that exceeds the symbol count.
    const bool positive = count ? *count > 0 : count_value.number_as_double() > 0;
    if (!positive) throw malformed();
    previous = *value;
    // A count beyond 64 bits, or one that takes the total past the stream, exceeds it at once.
    if (!count || *count > symbols - total) {
      throw format_error("ANS codebook exceeds its symbol count");
    }
    // The test above subtracts instead of adding, so total never passes symbols and this sum
    // cannot overflow.
    total += *count;
    weights[static_cast<std::size_t>(*value)] = static_cast<float>(*count);
  }
  // An empty list is refused even when no symbols are expected, so a stream of zero symbols does
  // not decode.
  if (total != symbols || sparse.size() == 0) {
    throw format_error("ANS codebook has the wrong symbol count");
  }
  return weights;
}

Bytes ans_decode(ByteView compressed, const Json& sparse, std::int64_t alphabet,
                 std::int64_t count) {
  // The coder works in words of four bytes. The check of the top word below reads the last four
  // bytes and relies on a non-empty payload having at least that many.
  if (compressed.size() % 4 != 0) throw format_error("ANS payload is not word aligned");
  const std::vector<float> weights = codebook_weights(sparse, alphabet, count);
  const std::vector<std::uint32_t> cdf = codec_kernels::cdf_from_weights(weights);
  // A stack whose top word is zero cannot be a coder's final state.
  if (cdf.empty() ||
      (!compressed.empty() && compressed[compressed.size() - 1] == 0 &&
       compressed[compressed.size() - 2] == 0 && compressed[compressed.size() - 3] == 0 &&
       compressed[compressed.size() - 4] == 0)) {
    throw format_error("ANS payload cannot be decoded");
  }
  const codec_kernels::SymbolLookup lookup(cdf);
  // One byte per symbol, which suffices because the alphabets used here have at most 256 entries.
  Bytes symbols(static_cast<std::size_t>(count));
  const codec_kernels::AnsEnd end = codec_kernels::ans_decode(compressed, lookup, symbols);
  // Decoding must undo the encoder completely: back to state zero with no words left. Surplus
  // words or a stream that ends in another state are caught here even when all symbols came out.
  if (end.state != 0 || end.unread_words != 0) {
    throw integrity_error("ANS stream was not consumed exactly");
  }
  return symbols;
}

std::vector<std::uint32_t> unpack_codes(ByteView raw, int bits, std::uint64_t count) {
  // Codes are packed without gaps and only the end is padded to a byte: 10 codes of 3 bits take 30
  // bits, so 4 bytes.
  if (raw.size() != (count * static_cast<std::uint64_t>(bits) + 7) / 8) {
    throw format_error("packed-code stream has the wrong size");
  }
  const std::vector<std::uint64_t> codes = zediduradi_codec::detail::unpack_codes(raw, bits, count);
  return std::vector<std::uint32_t>(codes.begin(), codes.end());
}

// The exponent stream has one byte per element, so its length sets the element count against which
// the residual is measured.
Bytes join_float_field(ByteView exponent, ByteView residual, std::string_view dtype) {
  const std::size_t n = exponent.size();
  if (dtype == "BF16") {
    if (residual.size() != n) throw format_error("BF16 residual has the wrong size");
  } else if (dtype == "F16") {
    // F16 residuals are packed at 11 bits, so three elements take (33 + 7) / 8 = 5 bytes. The
    // other two dtypes have whole-byte residuals.
    if (residual.size() != (11 * n + 7) / 8) {
      throw format_error("packed-code stream has the wrong size");
    }
  } else if (dtype == "F32") {
    if (residual.size() != 3 * n) throw format_error("F32 residual has the wrong size");
  } else {
    throw format_error("float field uses an unsupported dtype");
  }
  return zediduradi_codec::join_float_fields(zediduradi_codec::AnySymbols(exponent), residual,
                                             dtype);
}

Bytes unshuffle_bytes(ByteView raw, std::int64_t element_size) {
  // The element size is tested first, which also keeps zero away from the remainder.
  if ((element_size != 2 && element_size != 4 && element_size != 8) ||
      raw.size() % static_cast<std::size_t>(element_size) != 0) {
    throw format_error("byte shuffle has invalid geometry");
  }
  return zediduradi_codec::byte_unshuffle(raw, static_cast<std::size_t>(element_size));
}

Bytes join_nibbles(ByteView raw, std::uint64_t block_size) {
  if (raw.size() != 2 * block_size) throw format_error("nibble stream has the wrong size");
  return zediduradi_codec::join_nibbles(raw, block_size);
}

Bytes join_bitplanes(ByteView raw) { return zediduradi_codec::join_bitplanes(raw); }

// Undoes a stable grouping in which the residual bytes are sorted by their exponent symbol. For
// raw bytes a b c and symbols 1 0 1, the group of 0 starts at 0 and that of 1 at 1, so the output
// is b a c.
Bytes expand_grouped_residual(ByteView raw, ByteView symbols, std::int64_t alphabet) {
  // One residual byte belongs to each symbol, so grouping fits only the dtype with one-byte
  // residuals, BF16; the other lengths fail here.
  if (raw.size() != symbols.size()) throw format_error("grouped residual has the wrong size");
  // Counts are stored one place up, so that after the running sum starts[v] is where group v
  // begins. Symbol 255 needs the slot 256.
  std::array<std::size_t, 257> starts{};
  for (const std::uint8_t symbol : symbols) {
    if (symbol < alphabet) ++starts[symbol + 1];
  }
  for (std::size_t v = 1; v < starts.size(); ++v) starts[v] += starts[v - 1];
  // Symbols outside the alphabet were not counted, so any such symbol makes the total fall short.
  // The loop below therefore indexes only counted groups.
  if (starts[static_cast<std::size_t>(alphabet)] != raw.size()) {
    throw integrity_error("grouped residual was not consumed");
  }
  Bytes out(raw.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) out[i] = raw[starts[symbols[i]]++];
  return out;
}

}  // namespace detail

// Reverses the codec named in the record. The result's size and hash are not checked here; that is
// left to the restore loop.
Bytes decode_private_record(ByteView payload, const Json& record) {
  const Json& codec_value = *record.find("codec");
  if (!is_supported_codec(codec_value)) {
    throw format_error("codec is unsupported: " + codec_display(codec_value));
  }
  const std::string_view codec = codec_value.as_string_view();
  const Json& details = *record.find("details");
  const std::int64_t size = field(record, "size");
  if (codec == "raw") return Bytes(payload.begin(), payload.end());
  if (codec == "zstd") return zstd_decode(payload, size);
  if (codec == "byte-shuffle-zstd") {
    // The shuffle was applied before compression, so it is undone after decompression.
    return detail::unshuffle_bytes(zstd_decode(payload, size), field(details, "element_size"));
  }
  if (codec == "bitplane-zstd") return detail::join_bitplanes(zstd_decode(payload, size));
  if (codec == "nibble-ans-v1") {
    const Bytes nibbles =
        detail::ans_decode(payload, *details.find("codebook"), 16, field(details, "symbols"));
    // join_nibbles puts two symbols into one byte, so a value of 16 or more would not fit its
    // half.
    if (std::any_of(nibbles.begin(), nibbles.end(), [](std::uint8_t v) { return v >= 16; })) {
      throw integrity_error("nibble symbol exceeds its alphabet");
    }
    return detail::join_nibbles(nibbles, static_cast<std::uint64_t>(size));
  }
  // float-field-ans-v1
  const std::int64_t exponent_bytes = field(details, "exponent_bytes");
  const std::int64_t alphabet = field(details, "alphabet");
  const std::int64_t residual_bytes = field(details, "residual_raw_bytes");
  // The payload holds the exponent stream first and the residual in all bytes after it. The
  // exponents are decoded first, as a grouped residual can be put back in order only with them.
  const Bytes exponent =
      detail::ans_decode(payload.first(static_cast<std::size_t>(exponent_bytes)),
                         *details.find("codebook"), alphabet, field(details, "elements"));
  const ByteView stored = payload.subspan(static_cast<std::size_t>(exponent_bytes));
  const std::string_view residual_codec = details.find("residual_codec")->as_string_view();
  Bytes residual;
  if (residual_codec == "raw") {
    residual.assign(stored.begin(), stored.end());
  } else {
    // Both compressed forms pass through here; grouped-zstd then needs the extra reordering step.
    residual = zstd_decode(stored, residual_bytes);
    if (residual_codec == "grouped-zstd") {
      residual = detail::expand_grouped_residual(residual, exponent, alphabet);
    }
  }
  // A raw residual is simply whatever follows the exponents, so its length is compared with the
  // declared one only at this point.
  if (static_cast<std::int64_t>(residual.size()) != residual_bytes) {
    throw integrity_error("float residual has the wrong size");
  }
  return detail::join_float_field(exponent, residual, record.find("dtype")->as_string_view());
}

ManifestRead read_private_zediduradi_manifest(
    int source, std::uint64_t archive_size,
    const private_mlx_policy::PrivateMlxReadPolicy& policy) {
  std::array<std::uint8_t, HEADER_BYTES> header{};
  if (base::read_at(source, header, 0) != header.size()) throw format_error("archive is truncated");
  std::uint64_t length = 0;
  // Eight bytes at offset 8, least significant first, read from the top down: 00 01 followed by
  // zeros gives 256.
  for (int i = 7; i >= 0; --i) length = (length << 8) | header[8 + static_cast<std::size_t>(i)];
  if (!std::equal(MAGIC.begin(), MAGIC.end(), header.begin()) ||
      length > policy.max_manifest_bytes()) {
    throw format_error("archive header is invalid");
  }
  Bytes bytes(static_cast<std::size_t>(length));
  if (base::read_at(source, bytes, HEADER_BYTES) != bytes.size()) {
    throw format_error("manifest is truncated");
  }
  Json manifest;
  try {
    manifest = base::parse_json(base::json_document_text(std::string_view(
                                    reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                                base::JsonReadOptions::lenient());
  } catch (const std::exception&) {
    // The parser's own exception is kept nested inside, so the cause can still be reached.
    std::throw_with_nested(format_error("manifest is invalid JSON"));
  }
  // The lenient parse is made strict by writing the manifest again and comparing bytes. Extra
  // whitespace or another spelling of the same values is refused, so one manifest has one
  // encoding.
  const std::string canonical = canonical_bytes(manifest);
  if (canonical.size() != bytes.size() ||
      !std::equal(canonical.begin(), canonical.end(), bytes.begin())) {
    throw format_error("manifest is not canonical");
  }
  detail::exact_keys(&manifest,
                     {"format", "version", "block_size", "zstd_level", "source", "records"},
                     "manifest");
  if (!is_text(manifest.find("format"), FORMAT) ||
      !is_integer_equal(manifest.find("version"), VERSION)) {
    throw format_error("format or version is unsupported");
  }
  const std::int64_t block_size =
      detail::integer(manifest.find("block_size"), "block size", MIN_BLOCK_BYTES, MAX_BLOCK_BYTES);
  // Sixteen times the block size must fit the memory limit, so blocks of 1 MiB need a budget of at
  // least 16 MiB.
  if (16 * static_cast<std::uint64_t>(block_size) > policy.max_memory_bytes()) {
    throw format_error("block exceeds the configured memory budget");
  }
  // Checked for its range only; restoring does not depend on the level.
  detail::integer(manifest.find("zstd_level"), "Zstandard level", 1, 22);
  const Json& source_object = *manifest.find("source");
  detail::exact_keys(&source_object, {"sha256", "bytes", "container", "name"}, "source");
  const std::int64_t source_bytes =
      detail::integer(source_object.find("bytes"), "source bytes", 1,
                      static_cast<std::int64_t>(policy.max_output_bytes()));
  if (!is_text(source_object.find("container"), "safetensors")) {
    throw format_error("parent must restore Safetensors");
  }
  const Json& name = *source_object.find("name");
  if (!name.is_string() || name.as_string_view().empty() ||
      base::utf8_code_points(name.as_string_view()) > 4096 ||
      !is_sha256_hex(*source_object.find("sha256"))) {
    throw format_error("source identity is malformed");
  }
  const Json& records = *manifest.find("records");
  if (!records.is_array() || records.size() < 1 ||
      static_cast<std::int64_t>(records.size()) > MAX_RECORDS) {
    throw format_error("record count is invalid");
  }
  std::int64_t cursor = 0;
  std::int64_t payload_cursor = 0;
  // The sizes are added only after validate_record has accepted the record, since field does no
  // checking of its own.
  for (const Json& record : records.as_array()) {
    detail::validate_record(record, cursor, payload_cursor, block_size);
    cursor += field(record, "size");
    payload_cursor += field(record, "payload_size");
  }
  const std::uint64_t payload_start = HEADER_BYTES + length;
  // The records must add up to exactly the declared source, and their payloads must end exactly
  // where the archive does, so trailing bytes are refused.
  if (cursor != source_bytes ||
      payload_start + static_cast<std::uint64_t>(payload_cursor) != archive_size) {
    throw format_error("physical totals are inconsistent");
  }
  return {std::move(manifest), payload_start};
}

Json restore_private_zediduradi_stream(int source, std::uint64_t archive_size,
                                       const std::filesystem::path& destination,
                                       const private_mlx_policy::PrivateMlxReadPolicy& policy) {
  // lstat looks at the path itself, so a dangling symbolic link also counts as existing.
  if (base::lstat_path(destination)) {
    throw VelloxError("private intramodel destination already exists");
  }
  // The manifest is fully checked before the destination is created, so a refused manifest leaves
  // no file behind.
  const ManifestRead read = read_private_zediduradi_manifest(source, archive_size, policy);
  base::Sha256 whole;
  // O_EXCL makes creation fail if the path has appeared since the check above. A failure after
  // this line leaves the blocks written so far, so the file counts as restored only when the call
  // returns.
  base::UniqueFd out =
      base::open_file(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW);
  // Reused for all records to avoid an allocation each time; resize sets the exact length that the
  // decoders rely on.
  Bytes payload;
  for (const Json& record : read.manifest.find("records")->as_array()) {
    payload.resize(static_cast<std::size_t>(field(record, "payload_size")));
    const std::uint64_t at =
        read.payload_start + static_cast<std::uint64_t>(field(record, "payload_offset"));
    if (base::read_at(source, payload, at) != payload.size()) {
      throw format_error("payload is truncated");
    }
    Bytes restored;
    try {
      restored = decode_private_record(payload, record);
    } catch (const base::CompressionError&) {
      std::throw_with_nested(integrity_error("Zstandard payload is invalid"));
    }
    // Decompression only had an upper limit, so a short result is caught here.
    if (static_cast<std::int64_t>(restored.size()) != field(record, "size")) {
      throw integrity_error("record restored the wrong size");
    }
    // The block is verified before it is written, so a block that fails never reaches the
    // destination.
    if (sha256_hex(restored) != record.find("sha256")->as_string_view()) {
      throw integrity_error("record fails SHA-256 verification");
    }
    base::write_all(out.get(), restored);
    // The digest is fed the same bytes in the same order as the file, so the result does not need
    // to be read back.
    whole.update(restored);
  }
  // The data is flushed and the descriptor closed before the final comparison, so write errors
  // reported that late surface before success does.
  base::sync_fd(out.get());
  out.close();
  const std::string digest = whole.finish_hex();
  const Json& source_object = *read.manifest.find("source");
  // Records can each match their own hash while the whole differs from the declared source, for
  // instance when the source hash belongs to another file.
  if (digest != source_object.find("sha256")->as_string_view()) {
    throw integrity_error("source fails SHA-256 verification");
  }
  return Json(
      JsonObject{{"bytes", *source_object.find("bytes")}, {"sha256", digest}, {"verified", true}});
}

}  // namespace vellox::private_zediduradi_reader
