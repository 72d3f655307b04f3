/*
 * Encodes, decodes and checks the activation metadata of an archive, a JSON object whose block
 * index is a varint table packed with zlib and base64. Encoding turns a BlockIndex into raw bytes
 * and then into a JSON descriptor; decoding goes the other way and proves size and digest before
 * parsing. The full validation checks model, codec, dictionary and gates first, then decodes the
 * index, checks its tables, walks its records against the manifest, and compares totals, contract
 * digest and evaluation evidence last. Later steps rely on what earlier ones proved, so their
 * order matters. Listing the blocks decodes the index again and derives each offset by adding up
 * record lengths. No state is kept between calls.
 */
#include "vellox/archive/activation_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "base/base64.hpp"
#include "base/compress.hpp"
#include "base/json_checks.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::activation_format {
namespace {

using base::is_one_of;
using base::is_text;
using base::Json;
using base::JsonObject;
using errors::FormatError;

// Token and bit totals of a million records of up to 2^63 - 1 need more than 64 bits; they must be
// compared exactly, never wrapped.
__extension__ typedef unsigned __int128 uint128;

// First value that the varint writer and reader refuse. Everything below it also fits a signed
// 64-bit integer, which check_minimum depends on.
constexpr std::uint64_t UINT63_LIMIT = std::uint64_t{1} << 63;
// Counted in UTF-8 bytes, not characters, because read_string compares it with the stored length
// prefix.
constexpr std::size_t MAX_INDEX_STRING = 1024;
// Base64 writes 4 characters for every 3 bytes, so twice the raw limit leaves room for an index
// that zlib cannot shrink.
constexpr std::size_t MAX_DATA_CHARACTERS = 2 * MAX_ACTIVATION_INDEX_SIZE;
constexpr std::string_view INDEX_MAGIC = "VXI1";
constexpr std::string_view INDEX_FORMAT = "vellox.activation-index";
constexpr std::int64_t INDEX_VERSION = 1;
constexpr std::string_view INDEX_ENCODING = "varint+zlib+base64";

// A missing key and an explicit null count as the same thing for optional fields such as
// model.revision and evaluation.
bool is_absent(const Json* value) { return value == nullptr || value->is_null(); }

// Passes a null object through as a null result, so nested lookups such as the model's sha256 can
// be chained without a test at each level.
const Json* member(const Json* object, std::string_view key) {
  return object == nullptr ? nullptr : object->find(key);
}

// Equality of parsed values: numbers by value, never a boolean with a number.
bool equals(const Json* value, const Json& expected) {
  return value != nullptr && *value == expected;
}

// A non-negative JSON integer as an exact 128-bit value; nullopt for anything else or a value
// beyond 128 bits (larger than every total this module computes).
std::optional<uint128> exact_unsigned(const Json& value) {
  if (!value.is_integer()) return std::nullopt;
  if (const auto small = value.to_uint64()) return uint128{*small};
  const std::string text = value.integer_text();
  // The loop below handles digits alone, so a minus sign has to be refused before it.
  if (text.empty() || text.front() == '-') return std::nullopt;
  uint128 result = 0;
  constexpr uint128 MAX = ~uint128{0};
  for (const char digit : text) {
    const unsigned d = static_cast<unsigned>(digit - '0');
    // Tests before multiplying, since the product itself could wrap. On a smaller scale, with a
    // maximum of 255 and the digit 6, (255 - 6) / 10 is 24: 24 may grow to 246, while 25 would
    // become 256 and is refused.
    if (result > (MAX - d) / 10) return std::nullopt;
    result = result * 10 + d;
  }
  return result;
}

std::string field(std::string_view name) { return "activation field '" + std::string(name) + "'"; }

// Shared by the check on JSON values and the check on decoded table elements, so both report a bad
// integer in the same words.
[[noreturn]] void fail_integer(std::string_view name, std::int64_t minimum) {
  throw FormatError(field(name) + " must be an integer >= " + std::to_string(minimum));
}

[[noreturn]] void fail_identifier(std::string_view name) {
  throw FormatError(field(name) + " is not a valid identifier");
}

// The integer check for a table element the decoder has already typed.
void check_minimum(std::uint64_t value, std::string_view name, std::int64_t minimum) {
  // The cast keeps the value because read_varint has refused everything from 2^63 up; a larger
  // value would turn negative here and fail for the wrong reason.
  if (static_cast<std::int64_t>(value) < minimum) fail_integer(name, minimum);
}

// A JSON number as a double, or nullopt when it has no double value (a boolean, a non-number, an
// integer beyond the double range).
std::optional<double> number_value(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  try {
    return value->number_as_double();
  } catch (const std::overflow_error&) {
    // Turning the overflow into nullopt leaves the choice to the caller: finite_number rejects the
    // field, while rate_of falls back to working on the decimal digits.
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field validators, model identity, codec contract, dictionary and gates.

namespace detail {

// Returns the JSON value itself rather than a machine integer, so numbers beyond 64 bits stay
// exact until the caller compares or narrows them. The reference points into the checked document
// and is valid as long as that is.
const Json& integer(const Json* value, std::string_view name, std::int64_t minimum) {
  if (!base::is_integer_at_least(value, minimum)) fail_integer(name, minimum);
  return *value;
}

double finite_number(const Json* value, std::string_view name, std::optional<double> minimum) {
  const auto fail = [&]() -> double {
    std::string message = field(name) + " must be a finite number";
    if (minimum) message += " >= " + base::format_float(*minimum);
    throw FormatError(message);
  };
  // An integer too large for a double cannot be finite: it fails like any other non-finite value.
  const std::optional<double> number = number_value(value);
  // Must come before the minimum test: a comparison with NaN is false, so NaN would slip past that
  // test.
  if (!number || !std::isfinite(*number)) return fail();
  if (minimum && *number < *minimum) return fail();
  return *number;
}

// Accepts 1 to 256 bytes that start with an ASCII letter or digit. "org/model:1.0" passes, while
// "-x" and "a b" fail. The ranges are spelled out, so the locale has no influence and bytes of
// non-ASCII characters are refused.
bool is_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 256) return false;
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) {
    return alnum(c) || std::string_view("._/+:-").find(c) != std::string_view::npos;
  });
}

// The returned reference points into the document, so it must not outlive it.
const std::string& identifier(const Json* value, std::string_view name) {
  if (value == nullptr || !value->is_string() || !is_identifier(value->as_string_view())) {
    fail_identifier(name);
  }
  return value->as_string();
}

const std::string& digest(const Json* value, std::string_view name) {
  if (value == nullptr || !format::is_digest(*value)) {
    throw FormatError(field(name) + " must be a SHA-256 digest");
  }
  return value->as_string();
}

void validate_model_identity(const Json* model) {
  if (model == nullptr || !model->is_object()) {
    throw FormatError("activation model identity must be an object");
  }
  identifier(model->find("id"), "model.id");
  // The revision may be missing or null, but a value that is given must be a proper identifier.
  if (const Json* revision = model->find("revision"); !is_absent(revision)) {
    identifier(revision, "model.revision");
  }
  digest(model->find("sha256"), "model.sha256");
}

// Checks the codec contract and returns its mode and status, which the caller needs later: the
// mode decides whether gates are required, the status whether evidence must pass.
CodecTerms validate_codec(const Json* codec) {
  static constexpr std::string_view MODES[] = {"lossless", "lossy"};
  static constexpr std::string_view STATUSES[] = {"experimental", "promoted", "stable"};
  if (codec == nullptr || !codec->is_object()) {
    throw FormatError("activation codec contract must be an object");
  }
  if (!is_text(codec->find("abi"), CODEC_ABI) ||
      !equals(codec->find("abi_version"), Json(CODEC_ABI_VERSION))) {
    throw FormatError("activation codec uses an unsupported ABI");
  }
  identifier(codec->find("id"), "codec.id");
  identifier(codec->find("version"), "codec.version");
  identifier(codec->find("packet_format"), "codec.packet_format");
  const Json* mode = codec->find("mode");
  if (!is_one_of(mode, MODES)) throw FormatError("activation codec mode must be lossless or lossy");
  const Json* status = codec->find("status");
  if (!is_one_of(status, STATUSES)) throw FormatError("activation codec status is unsupported");
  CodecTerms terms{.mode = mode->as_string(), .status = status->as_string()};
  // Of the six pairs of mode and status, this test and the next leave four: lossy with
  // experimental or promoted, and lossless with promoted or stable.
  if (terms.mode == "lossy" && terms.status == "stable") {
    throw FormatError("lossy codecs must remain experimental or be gate-promoted");
  }
  if (terms.mode == "lossless" && terms.status == "experimental") {
    throw FormatError("lossless codecs must use stable or promoted status");
  }
  return terms;
}

// The storage kind decides which other fields may appear. "none" needs zero bytes and no digest,
// "external" needs a size and digest but no entry, and "embedded" also needs an entry whose
// manifest record agrees with both.
void validate_dictionary(const Json* dictionary, const EntryMap& entries) {
  static constexpr std::string_view STORAGES[] = {"none", "external", "embedded"};
  if (dictionary == nullptr || !dictionary->is_object()) {
    throw FormatError("activation dictionary declaration must be an object");
  }
  const Json* storage = dictionary->find("storage");
  if (!is_one_of(storage, STORAGES))
    throw FormatError("activation dictionary storage is unsupported");
  identifier(dictionary->find("id"), "dictionary.id");
  const Json& size = integer(dictionary->find("bytes"), "dictionary.bytes", 0);
  const Json* entry = dictionary->find("entry");
  if (storage->as_string_view() == "none") {
    // An entry key is tolerated here as long as its value is not truthy, which is looser than the
    // external case below, where the key must be missing or null.
    if (size != Json(0) || !is_absent(dictionary->find("sha256")) ||
        (entry != nullptr && base::json_truthy(*entry))) {
      throw FormatError("a none dictionary must declare zero bytes and no digest");
    }
    return;
  }
  const std::string& sha256 = digest(dictionary->find("sha256"), "dictionary.sha256");
  if (size == Json(0)) throw FormatError("a shared dictionary cannot be empty");
  if (storage->as_string_view() == "embedded") {
    if (entry == nullptr || !entry->is_string()) {
      throw FormatError("an embedded dictionary must declare its archive entry");
    }
    // The path is checked for form before the lookup, so a malformed path is reported as such and
    // not as an absent entry.
    format::validate_member_path(entry->as_string_view());
    const auto found = entries.find(entry->as_string());
    if (found == entries.end() || !is_text(found->second->find("type"), "file")) {
      throw FormatError("the embedded dictionary entry is absent");
    }
    // Compares the declaration with the manifest record; the dictionary's bytes are not read or
    // hashed here.
    if (!equals(found->second->find("size"), size) ||
        !is_text(found->second->find("sha256"), sha256)) {
      throw FormatError("the embedded dictionary size or digest is inconsistent");
    }
    return;
  }
  if (!is_absent(entry)) {
    throw FormatError("an external dictionary cannot point at an archive entry");
  }
}

// Gates belong to lossy codecs alone. A lossless codec must leave them out or set them to null,
// and a lossy one must give a rate limit, a loss limit and the exact round-trip flag.
void validate_gates(const Json* gates, std::string_view mode) {
  if (mode == "lossless") {
    if (!is_absent(gates)) {
      throw FormatError("lossless activation codecs do not use functional gates");
    }
    return;
  }
  if (gates == nullptr || !gates->is_object()) {
    throw FormatError("lossy activation codecs must declare functional gates");
  }
  finite_number(gates->find("max_marginal_bits_per_token"), "gates.max_marginal_bits_per_token",
                0.0);
  finite_number(gates->find("max_delta_loss"), "gates.max_delta_loss", 0.0);
  // The value must be the boolean true; the number 1 does not count, because equals keeps booleans
  // and numbers apart.
  if (!equals(gates->find("require_packet_roundtrip_exact"), Json(true))) {
    throw FormatError("lossy codec gates must require exact packet round-trip");
  }
  // The gate is optional, but once the key is present it needs a finite number, so an explicit
  // null is refused rather than read as "no gate".
  if (const Json* max_kl = gates->find("max_kl")) finite_number(max_kl, "gates.max_kl", 0.0);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The contract payload and its digest.

namespace {

// Reports a missing key as std::out_of_range instead of FormatError. The full validation has
// already checked all keys that are read through this helper before it computes the digest.
const Json& required(const Json& extension, std::string_view key) {
  const Json* value = extension.find(key);
  if (value == nullptr) throw std::out_of_range("activation extension has no " + std::string(key));
  return *value;
}

}  // namespace

// Builds the object that the contract digest covers. The evaluation is left out because it carries
// the contract digest itself, and contract_sha256 is left out because a digest cannot cover its
// own value.
Json activation_contract_payload(const Json& extension) {
  // Works on a local copy, so erasing the status leaves the caller's extension as it was.
  JsonObject codec = required(extension, "codec").as_object();
  codec.erase("status");  // a promotion must not change what evidence is bound to
  // Absent gates are written as null, so an extension without the key and one with an explicit
  // null get the same digest.
  const Json* gates = extension.find("gates");
  return JsonObject{
      {"format", required(extension, "format")},
      {"version", required(extension, "version")},
      {"model", required(extension, "model")},
      {"codec", std::move(codec)},
      {"dictionary", required(extension, "dictionary")},
      {"block_index", required(extension, "block_index")},
      {"payload_set_sha256", required(extension, "payload_set_sha256")},
      {"totals", required(extension, "totals")},
      {"gates", gates == nullptr ? Json() : *gates},
  };
}

// The full validation recomputes this value and compares it with the stored one, so adding,
// dropping or renaming a key in the payload makes existing archives fail the check.
std::string activation_contract_sha256(const Json& extension) {
  return format::sha256_bytes(format::canonical_json(activation_contract_payload(extension)));
}

// ---------------------------------------------------------------------------------------------
// Writing the block index.

namespace {

// Writes seven bits per byte, lowest group first, with the top bit set while more bytes follow.
// 300 becomes AC 02: the low seven bits are 2C, marked with 80, and the rest is 2. A 63-bit value
// takes at most nine bytes.
void write_varint(base::Bytes& output, std::uint64_t value) {
  if (value >= UINT63_LIMIT) throw FormatError("activation index integer is outside uint63");
  while (value >= 0x80) {
    output.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  output.push_back(static_cast<std::uint8_t>(value));
}

void write_string(base::Bytes& output, std::string_view value) {
  // The prefix counts bytes, not characters, which is what read_string needs to find the end.
  write_varint(output, value.size());
  const base::ByteView bytes = base::as_bytes(value);
  output.insert(output.end(), bytes.begin(), bytes.end());
}

void write_strings(base::Bytes& output, const std::vector<std::string>& table) {
  write_varint(output, table.size());
  for (const std::string& value : table) write_string(output, value);
}

// Serves the plain integer tables and each single shape tail. The count in front is the only mark
// of where a table ends.
void write_integers(base::Bytes& output, const std::vector<std::uint64_t>& table) {
  write_varint(output, table.size());
  for (const std::uint64_t value : table) write_varint(output, value);
}

}  // namespace

namespace detail {

// Writes the sections in exactly the order in which decode_raw_index reads them. The format has no
// section names or markers, so a change of order on one side would make the other read one table
// as another.
base::Bytes encode_raw_index(const BlockIndex& index) {
  base::Bytes output(INDEX_MAGIC.begin(), INDEX_MAGIC.end());
  write_strings(output, index.entries);
  write_strings(output, index.sequences);
  write_strings(output, index.dtypes);
  write_integers(output, index.entry_record_counts);
  write_integers(output, index.layers);
  write_varint(output, index.shape_tails.size());
  for (const std::vector<std::uint64_t>& tail : index.shape_tails) write_integers(output, tail);
  write_varint(output, index.records.size());
  for (const BlockRecord& record : index.records) {
    // Seven varints per record in a fixed order, without a count in front. Table positions are
    // stored in place of names, so a record whose values are all below 128 takes seven bytes.
    for (const std::uint64_t value :
         {record.layer_index, record.sequence_index, record.ordinal, record.length, record.tokens,
          record.dtype_index, record.shape_index}) {
      write_varint(output, value);
    }
  }
  return output;
}

}  // namespace detail

// Builds the descriptor that decoding expects under "block_index". Size and digest describe the
// raw bytes, so they do not depend on how zlib happens to compress them.
Json encode_activation_block_index(const BlockIndex& index) {
  const base::Bytes raw = detail::encode_raw_index(index);
  // The same limit holds when reading, so an index that could not be read back is refused before
  // it is written.
  if (raw.size() > MAX_ACTIVATION_INDEX_SIZE) {
    throw FormatError("activation block index exceeds the safety limit");
  }
  return JsonObject{
      {"format", INDEX_FORMAT},
      {"version", INDEX_VERSION},
      {"encoding", INDEX_ENCODING},
      {"raw_bytes", static_cast<std::uint64_t>(raw.size())},
      {"sha256", format::sha256_bytes(base::ByteView(raw))},
      {"data", base::base64_encode(base::zlib_compress(raw, 9))},
  };
}

// ---------------------------------------------------------------------------------------------
// Reading the block index.

namespace {

// A bounded reader over one raw block index; every read checks the bytes left first.
class IndexReader {
 public:
  // Holds a view and no copy, so the raw bytes must outlive the reader.
  explicit IndexReader(base::ByteView payload) : payload_(payload) {}

  // Does not check the position. The caller must keep it within the payload, because read_string
  // subtracts it from the payload size.
  void seek(std::size_t position) { position_ = position; }

  std::uint64_t read_varint() {
    std::uint64_t value = 0;
    bool beyond_uint63 = false;
    // The shift takes ten values, 0, 7 and so on up to 63. The first nine groups fill bits 0 to
    // 62, which already covers the whole permitted range.
    for (unsigned shift = 0; shift <= 63; shift += 7) {
      if (position_ >= payload_.size()) {
        throw FormatError("activation block index ends inside a varint");
      }
      const std::uint8_t byte = payload_[position_++];
      const std::uint64_t group = byte & 0x7F;
      // The tenth group lands at bit 63: any set bit there means 2^63 or more, and must not be
      // lost off the end of a 64-bit word.
      if (shift == 63) {
        beyond_uint63 = group != 0;
      } else {
        value |= group << shift;
      }
      if ((byte & 0x80) == 0) {
        if (beyond_uint63 || value >= UINT63_LIMIT) {
          throw FormatError("activation block index varint exceeds uint63");
        }
        return value;
      }
    }
    // Reached when the tenth byte still announces another one.
    throw FormatError("activation block index varint is too long");
  }

  // Reads the length of a table and caps it before a loop starts. Zero is accepted here;
  // validate_tables decides which tables may not be empty.
  std::uint64_t read_count() {
    const std::uint64_t count = read_varint();
    if (count > MAX_ACTIVATION_BLOCKS) {
      throw FormatError("activation block index table exceeds the safety limit");
    }
    return count;
  }

  std::string read_string() {
    const std::uint64_t length = read_varint();
    // The second test compares with the bytes left instead of adding to the position. As the
    // position does not pass the payload size, the subtraction cannot wrap.
    if (length > MAX_INDEX_STRING || length > payload_.size() - position_) {
      throw FormatError("activation block index string is too large");
    }
    const std::string_view bytes = base::as_chars(payload_.subspan(position_, length));
    position_ += length;
    if (!base::is_valid_utf8(bytes)) {
      // The inner exception is thrown and caught at once because std::throw_with_nested attaches
      // the exception being handled. The caller sees a FormatError that still carries the cause.
      // The position has already moved on, so the message names the end of the string.
      try {
        throw std::invalid_argument("invalid UTF-8 in a string ending at byte " +
                                    std::to_string(position_));
      } catch (const std::invalid_argument&) {
        std::throw_with_nested(FormatError("activation block index string is not UTF-8"));
      }
    }
    return std::string(bytes);
  }

  // Called after the last record. Without it, bytes behind the tables would be accepted although
  // no table accounts for them.
  void finish() const {
    if (position_ != payload_.size()) {
      throw FormatError("activation block index contains trailing bytes");
    }
  }

 private:
  base::ByteView payload_;
  std::size_t position_ = 0;
};

// Tables grow only as their elements are read, so a count larger than the bytes left fails when
// the bytes run out instead of reserving room up front.
std::vector<std::string> read_strings(IndexReader& reader) {
  const std::uint64_t count = reader.read_count();
  std::vector<std::string> table;
  for (std::uint64_t i = 0; i < count; ++i) table.push_back(reader.read_string());
  return table;
}

std::vector<std::uint64_t> read_integers(IndexReader& reader) {
  const std::uint64_t count = reader.read_count();
  std::vector<std::uint64_t> table;
  for (std::uint64_t i = 0; i < count; ++i) table.push_back(reader.read_varint());
  return table;
}

// Counts the bytes that do not continue a character, meaning those not of the form 10xxxxxx. An
// "é" is stored as C3 A9: C3 is counted and A9 is skipped, which gives one character.
std::size_t character_count(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

namespace detail {

// Rebuilds the tables from raw bytes and checks form alone: magic, varints, counts, strings and
// the exact end. Whether a record's row numbers exist is left to walk_records, or to row when
// blocks are listed.
BlockIndex decode_raw_index(base::ByteView raw) {
  // The length test comes first because taking the leading bytes of a shorter view would read
  // beyond it.
  if (raw.size() < INDEX_MAGIC.size() ||
      base::as_chars(raw.first(INDEX_MAGIC.size())) != INDEX_MAGIC) {
    throw FormatError("activation block index has invalid magic");
  }
  IndexReader reader(raw);
  reader.seek(INDEX_MAGIC.size());
  BlockIndex index;
  index.entries = read_strings(reader);
  index.sequences = read_strings(reader);
  index.dtypes = read_strings(reader);
  index.entry_record_counts = read_integers(reader);
  index.layers = read_integers(reader);
  const std::uint64_t tails = reader.read_count();
  for (std::uint64_t i = 0; i < tails; ++i) {
    const std::uint64_t dimensions = reader.read_count();
    std::vector<std::uint64_t> tail;
    for (std::uint64_t j = 0; j < dimensions; ++j) tail.push_back(reader.read_varint());
    index.shape_tails.push_back(std::move(tail));
  }
  const std::uint64_t records = reader.read_count();
  for (std::uint64_t i = 0; i < records; ++i) {
    // The reads must stay separate statements in this order, which mirrors the order used by
    // encode_raw_index.
    BlockRecord record;
    record.layer_index = reader.read_varint();
    record.sequence_index = reader.read_varint();
    record.ordinal = reader.read_varint();
    record.length = reader.read_varint();
    record.tokens = reader.read_varint();
    record.dtype_index = reader.read_varint();
    record.shape_index = reader.read_varint();
    index.records.push_back(record);
  }
  reader.finish();
  return index;
}

}  // namespace detail

// Goes from cheap to costly: descriptor fields and limits first, then base64 and zlib, then the
// digest, and the table parser last. Malformed text or compression is reported as a FormatError
// with the original error nested inside.
BlockIndex decode_activation_block_index(const Json& extension) {
  const Json* descriptor = extension.find("block_index");
  if (descriptor == nullptr || !descriptor->is_object()) {
    throw FormatError("activation block index descriptor must be an object");
  }
  if (!is_text(descriptor->find("format"), INDEX_FORMAT) ||
      !equals(descriptor->find("version"), Json(INDEX_VERSION)) ||
      !is_text(descriptor->find("encoding"), INDEX_ENCODING)) {
    throw FormatError("activation block index encoding is unsupported");
  }
  const Json& raw_bytes =
      detail::integer(descriptor->find("raw_bytes"), "block_index.raw_bytes", 1);
  // A declared size that does not fit 64 bits becomes the largest 64-bit value, so the limit test
  // below refuses it.
  const std::uint64_t raw_size = raw_bytes.to_uint64().value_or(UINT64_MAX);
  if (raw_size > MAX_ACTIVATION_INDEX_SIZE) {
    throw FormatError("activation block index exceeds the safety limit");
  }
  const std::string& sha256 = detail::digest(descriptor->find("sha256"), "block_index.sha256");
  const Json* data = descriptor->find("data");
  // The limit is in characters. A UTF-8 string has no more characters than bytes, so the slower
  // count runs just for strings whose byte size is already above the limit.
  if (data == nullptr || !data->is_string() ||
      (data->as_string_view().size() > MAX_DATA_CHARACTERS &&
       character_count(data->as_string_view()) > MAX_DATA_CHARACTERS)) {
    throw FormatError("activation block index payload is malformed");
  }
  base::StreamDecode inflated;
  // Kept outside the try block so that it can be compared with the bytes zlib consumed; a
  // difference means that something follows the compressed stream.
  std::size_t compressed_size = 0;
  try {
    const std::string& text = data->as_string();
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      // Caught a few lines below, so non-ASCII text gets the same FormatError as other text that
      // cannot be decoded.
      throw std::invalid_argument("base64 text holds a character outside ASCII");
    }
    const base::Bytes compressed = base::base64_decode(text);
    compressed_size = compressed.size();
    // One byte past the limit tells an oversized index from one of exactly the limit.
    inflated = base::zlib_decompress(compressed, MAX_ACTIVATION_INDEX_SIZE + 1);
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(FormatError("activation block index cannot be decoded"));
  } catch (const base::CompressionError&) {
    std::throw_with_nested(FormatError("activation block index cannot be decoded"));
  }
  // Size and digest are proven before a single table is parsed.
  if (inflated.output.size() != raw_size || inflated.output.size() > MAX_ACTIVATION_INDEX_SIZE ||
      !inflated.ended || inflated.consumed != compressed_size ||
      format::sha256_bytes(base::ByteView(inflated.output)) != sha256) {
    // Also reached when the zlib stream stopped before its end or did not use up all the
    // compressed bytes, even if the output so far looks right.
    throw FormatError("activation block index size or digest is inconsistent");
  }
  return detail::decode_raw_index(inflated.output);
}

// ---------------------------------------------------------------------------------------------
// The stored blocks.

namespace {

template <typename T>
const T& row(const std::vector<T>& table, std::uint64_t index, const char* name) {
  // Needed because listing blocks does not run the full validation, so a row number taken from the
  // index may point past its table. That is reported as std::out_of_range, not as FormatError.
  if (index >= table.size()) {
    throw std::out_of_range(std::string("activation block refers past the ") + name + " table");
  }
  return table[index];
}

}  // namespace

// Lists blocks in record order, with each entry's offsets counted from zero. Record counts of 2
// and 1 with lengths 10, 20 and 5 give offsets 0 and 10 in the first entry and 0 in the second.
// Decoding proves the index digest, but shard coverage and totals are checked by
// validate_activation_archive alone.
std::vector<ActivationBlock> activation_blocks(const Json& extension) {
  const BlockIndex index = decode_activation_block_index(extension);
  const Json* model = extension.find("model");
  if (model == nullptr) throw std::out_of_range("activation extension has no model");
  if (!model->is_object()) throw std::invalid_argument("activation model is not an object");
  const Json* model_id = model->find("id");
  if (model_id == nullptr) throw std::out_of_range("activation model has no id");
  const std::string& model_name = model_id->as_string();

  std::vector<ActivationBlock> blocks;
  // First record of the current entry. It does not pass the end of the record table, so the
  // records left can be computed by subtraction, and comparing the count with them avoids an
  // addition that could wrap.
  std::size_t record_start = 0;
  for (std::size_t entry_index = 0; entry_index < index.entry_record_counts.size(); ++entry_index) {
    const std::string& entry = row(index.entries, entry_index, "entry");
    const std::uint64_t count = index.entry_record_counts[entry_index];
    // Ranges are cut at the end of the record table, so counts beyond it list nothing.
    const std::size_t end =
        count >= index.records.size() - record_start ? index.records.size() : record_start + count;
    // Restarts for each entry. The wider type lets the sum pass 64 bits and be noticed by the test
    // in the loop instead of wrapping.
    uint128 offset = 0;
    for (std::size_t position = record_start; position < end; ++position) {
      const BlockRecord& record = index.records[position];
      // The length is limited to an eighth of the 64-bit range because the bit count below
      // multiplies it by 8.
      if (offset > UINT64_MAX || record.length > UINT64_MAX / 8) {
        throw std::out_of_range("activation block offset or size exceeds 64 bits");
      }
      ActivationBlock block{
          .model = model_name,
          .layer = row(index.layers, record.layer_index, "layer"),
          .sequence = row(index.sequences, record.sequence_index, "sequence"),
          .block = record.ordinal,
          .entry = entry,
          .offset = static_cast<std::uint64_t>(offset),
          .length = record.length,
          .tokens = record.tokens,
          .dtype = row(index.dtypes, record.dtype_index, "dtype"),
          .shape = {record.tokens},
          .payload_bits = record.length * 8,
      };
      // The stored tail leaves out the first dimension, which is the token count. With 16 tokens
      // and a tail of 8 and 64, the block's shape is 16, 8, 64. Blocks that differ just in token
      // count can thus share one tail row.
      const std::vector<std::uint64_t>& tail = row(index.shape_tails, record.shape_index, "shape");
      block.shape.insert(block.shape.end(), tail.begin(), tail.end());
      blocks.push_back(std::move(block));
      offset += record.length;
    }
    record_start = end;
  }
  return blocks;
}

// ---------------------------------------------------------------------------------------------
// Functional evaluation evidence.

namespace {

// marginal_bits / tokens for integers of any size; nullopt when the rate has no finite double.
std::optional<double> rate_of(const Json& bits, const Json& tokens) {
  // Both values have passed a minimum of 1 before this call, so the division cannot meet a zero
  // and the digit strings below have no sign.
  const std::optional<double> numerator = number_value(&bits);
  const std::optional<double> denominator = number_value(&tokens);
  if (numerator && denominator) {
    const double rate = *numerator / *denominator;
    return std::isfinite(rate) ? std::optional(rate) : std::nullopt;
  }
  // At least one lies beyond the double range: divide the leading digits and scale by the
  // difference in length.
  const auto leading = [](const Json& value, long& exponent) {
    const std::string text = value.integer_text();
    const std::size_t digits = std::min<std::size_t>(text.size(), 17);
    exponent = static_cast<long>(text.size() - digits);
    double mantissa = 0;
    std::from_chars(text.data(), text.data() + digits, mantissa);
    return mantissa;
  };
  long bits_exponent = 0;
  long tokens_exponent = 0;
  // For 10^400 bits and 10^399 tokens both leading parts are 10^16, so the quotient is 1. The
  // exponents are 384 and 383, which scales it to a rate of 10 although neither number fits a
  // double.
  const double quotient = leading(bits, bits_exponent) / leading(tokens, tokens_exponent);
  const double rate =
      quotient * std::pow(10.0, static_cast<double>(bits_exponent - tokens_exponent));
  return std::isfinite(rate) ? std::optional(rate) : std::nullopt;
}

// Whether a scored value lies within a gate; a gate that is not declared is not met.
bool within_gate(double value, const Json* gates, std::string_view key) {
  const std::optional<double> limit = number_value(member(gates, key));
  // The limit itself still passes.
  return limit.has_value() && value <= *limit;
}

}  // namespace

// Separates two kinds of trouble. Evidence that is malformed or contradicts itself throws
// FormatError, while well-formed evidence that belongs to other data or exceeds a gate returns a
// result with status "failed". The caller decides whether a failed result matters.
Json validate_functional_evaluation(const Json& extension, const Json& evidence) {
  using detail::digest;
  using detail::finite_number;
  using detail::identifier;
  if (!evidence.is_object()) throw FormatError("functional evaluation must be an object");
  if (!is_text(evidence.find("format"), EVALUATION_FORMAT) ||
      !equals(evidence.find("version"), Json(EVALUATION_VERSION))) {
    throw FormatError("functional evaluation uses an unsupported format");
  }
  // Only the form of the three digests is checked here. Whether the contract and model digests
  // match this extension is settled further down and recorded as a check, not thrown.
  digest(evidence.find("contract_sha256"), "evaluation.contract_sha256");
  digest(evidence.find("model_sha256"), "evaluation.model_sha256");
  digest(evidence.find("corpus_sha256"), "evaluation.corpus_sha256");
  const Json* evaluator = evidence.find("evaluator");
  if (evaluator == nullptr || !evaluator->is_object()) {
    throw FormatError("functional evaluation must identify its evaluator");
  }
  identifier(evaluator->find("id"), "evaluation.evaluator.id");
  identifier(evaluator->find("version"), "evaluation.evaluator.version");
  const Json* source = evidence.find("activation_source");
  if (source == nullptr || !source->is_object()) {
    throw FormatError("functional evaluation must declare its activation source");
  }
  // The wrong kind or a permitted bypass throws, so the matching checks archive_backed and
  // no_live_hidden_bypass are true in every result that is returned.
  if (!is_text(source->find("kind"), "archive-blocks")) {
    throw FormatError("functional evaluation must run from archive blocks");
  }
  digest(source->find("payload_set_sha256"), "evaluation.activation_source.payload_set_sha256");
  const Json* bypass = source->find("live_hidden_bypass");
  if (bypass == nullptr || !bypass->is_bool() || bypass->as_bool()) {
    throw FormatError("functional evaluation must forbid a live-hidden bypass");
  }
  // The minimum of 1 keeps the later rate from dividing by zero. Both integers stay JSON values so
  // that they can be compared with the totals without rounding.
  const Json& tokens = detail::integer(evidence.find("tokens"), "evaluation.tokens", 1);
  const Json& marginal_bits =
      detail::integer(evidence.find("marginal_bits"), "evaluation.marginal_bits", 1);
  const double baseline_loss =
      finite_number(evidence.find("baseline_loss"), "evaluation.baseline_loss");
  const double reconstructed_loss =
      finite_number(evidence.find("reconstructed_loss"), "evaluation.reconstructed_loss");
  const double delta_loss = finite_number(evidence.find("delta_loss"), "evaluation.delta_loss");
  // The stated delta must match this difference within one part in 10^9 or within 1e-09, whichever
  // is larger. For a delta of 0.02 the tolerance is 1e-09, and for a delta of 50 it is 5e-08.
  const double expected = reconstructed_loss - baseline_loss;
  // Losses near the double range can make the difference infinite; no finite delta agrees with it.
  if (!std::isfinite(expected) ||
      !(std::fabs(delta_loss - expected) <=
        std::max(1e-09 * std::max(std::fabs(delta_loss), std::fabs(expected)), 1e-09))) {
    throw FormatError("functional evaluation delta loss is arithmetically inconsistent");
  }
  const Json* roundtrip = evidence.find("packet_roundtrip_exact");
  // False is a valid answer here; it turns into a failed check instead of an error.
  if (roundtrip == nullptr || !roundtrip->is_bool()) {
    throw FormatError("functional evaluation round-trip result must be boolean");
  }
  const Json* kl = evidence.find("kl");
  // Stays empty when the evidence has no kl, which matters only if the gates set max_kl.
  std::optional<double> kl_value;
  if (kl != nullptr) kl_value = finite_number(kl, "evaluation.kl", 0.0);

  const std::optional<double> rate = rate_of(marginal_bits, tokens);
  if (!rate) throw FormatError("functional evaluation marginal bit rate cannot be represented");
  const Json* gates = extension.find("gates");
  const Json* totals = extension.find("totals");
  // A value missing on either side makes the check false, so an incomplete extension yields failed
  // evidence and not an exception.
  const auto bound = [](const Json* ours, const Json* theirs) {
    return ours != nullptr && theirs != nullptr && *ours == *theirs;
  };
  // Evidence for an extension without gates cannot pass, because within_gate refuses a limit that
  // is not declared.
  JsonObject checks{
      {"contract_bound",
       bound(evidence.find("contract_sha256"), extension.find("contract_sha256"))},
      {"model_bound",
       bound(evidence.find("model_sha256"), member(extension.find("model"), "sha256"))},
      {"tokens_bound", bound(&tokens, member(totals, "tokens"))},
      {"marginal_bits_bound", bound(&marginal_bits, member(totals, "marginal_bits"))},
      {"payload_set_bound",
       bound(source->find("payload_set_sha256"), extension.find("payload_set_sha256"))},
      {"archive_backed", is_text(source->find("kind"), "archive-blocks")},
      {"no_live_hidden_bypass", !bypass->as_bool()},
      {"rate", within_gate(*rate, gates, "max_marginal_bits_per_token")},
      {"delta_loss", within_gate(delta_loss, gates, "max_delta_loss")},
      {"packet_roundtrip_exact", roundtrip->as_bool()},
  };
  // The kl check exists only when the gates ask for it. Evidence without a kl then fails it, and
  // otherwise its absence has no effect.
  if (member(gates, "max_kl") != nullptr) {
    checks.insert_or_assign("kl", kl_value.has_value() && within_gate(*kl_value, gates, "max_kl"));
  }
  // Has to run after the kl check was added, or a failing kl would not count.
  const bool passed = std::all_of(checks.begin(), checks.end(),
                                  [](const auto& check) { return check.value.as_bool(); });
  JsonObject metrics{
      {"tokens", tokens},
      {"marginal_bits", marginal_bits},
      {"marginal_bits_per_token", *rate},
      {"baseline_loss", baseline_loss},
      {"reconstructed_loss", reconstructed_loss},
      {"delta_loss", delta_loss},
  };
  if (kl != nullptr) metrics.insert_or_assign("kl", *kl);
  return JsonObject{
      {"status", passed ? "passed" : "failed"},
      {"promotion_eligible", passed},
      {"checks", std::move(checks)},
      {"metrics", std::move(metrics)},
  };
}

// ---------------------------------------------------------------------------------------------
// The whole extension.

namespace {

// Holds row numbers instead of the values they stand for. The defaulted comparison goes through
// the members in the order of declaration, so that order defines the canonical record order:
// layer, then sequence, then ordinal.
struct BlockKey {
  std::uint64_t layer_row;
  std::uint64_t sequence_row;
  std::uint64_t ordinal;
  friend bool operator==(const BlockKey&, const BlockKey&) = default;
  friend auto operator<=>(const BlockKey&, const BlockKey&) = default;
};

// Spreads keys over the buckets and nothing more. The set still compares colliding keys with ==,
// so a collision costs time but cannot report a false repeat.
struct BlockKeyHash {
  std::size_t operator()(const BlockKey& key) const noexcept {
    std::uint64_t h = key.layer_row * 0x9E3779B97F4A7C15ull;
    h ^= key.sequence_row + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    h ^= key.ordinal + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

// Searches for a neighbouring pair that does not rise, so equal neighbours fail too: 1, 3, 3 is
// refused. Passing therefore also proves that the table has no duplicates.
template <typename T>
bool strictly_ascending(const std::vector<T>& table) {
  return std::adjacent_find(table.begin(), table.end(),
                            [](const T& a, const T& b) { return !(a < b); }) == table.end();
}

// Maps each path to its manifest entry by pointer, so the manifest must stay alive and unchanged
// while the map is in use.
detail::EntryMap entry_map(const Json& manifest_entries) {
  if (!manifest_entries.is_array()) throw std::invalid_argument("manifest entries must be a list");
  detail::EntryMap map;
  map.reserve(manifest_entries.size());
  for (const Json& entry : manifest_entries.as_array()) {
    const Json* path = entry.find("path");
    // Entries without a string path are skipped. If a path occurs twice, the later entry wins.
    if (path != nullptr && path->is_string()) map.insert_or_assign(path->as_string(), &entry);
  }
  return map;
}

// A shard's manifest size; one beyond 128 bits is larger than any offset the walk reaches.
uint128 shard_size(const detail::EntryMap& entries, const std::string& path) {
  // The lookup relies on validate_tables having found every path of the entry table in this map.
  const Json* size = entries.at(path)->find("size");
  if (size == nullptr || !size->is_integer()) {
    throw std::invalid_argument("manifest entry has no integer size");
  }
  // A negative size also has no unsigned value and becomes the maximum. The summed lengths cannot
  // reach that, so the shard fails the test for exact coverage.
  return exact_unsigned(*size).value_or(~uint128{0});
}

bool total_equals(const Json& total, uint128 expected) {
  const std::optional<uint128> value = exact_unsigned(total);
  return value.has_value() && *value == expected;
}

// Checks each table by itself and establishes what walk_records takes for granted: no table is
// empty, each path has a file entry, each count is at least 1, and rows are unique and sorted.
void validate_tables(const BlockIndex& index, const detail::EntryMap& entries) {
  if (index.entries.empty() || index.layers.empty() || index.sequences.empty() ||
      index.dtypes.empty() || index.shape_tails.empty() || index.records.empty() ||
      index.records.size() > MAX_ACTIVATION_BLOCKS) {
    throw FormatError("activation block index tables are missing or too large");
  }
  for (const std::string& path : index.entries) {
    format::validate_member_path(path);
    const auto found = entries.find(path);
    if (found == entries.end() || !is_text(found->second->find("type"), "file")) {
      throw FormatError("activation block entry is absent");
    }
  }
  // Being strict, this also stops one shard from being listed twice and having its bytes counted
  // twice.
  if (!strictly_ascending(index.entries)) {
    throw FormatError("activation block entry table is not canonical");
  }
  for (const std::uint64_t count : index.entry_record_counts) {
    // A count of 0 must not get through: walk_records subtracts 1 before it compares with zero, so
    // the counter would wrap and the shard would not end.
    check_minimum(count, "block_index.entry_record_counts", 1);
  }
  // With the entry table known to be non-empty, this also guarantees the first count that
  // walk_records reads without a test.
  if (index.entry_record_counts.size() != index.entries.size()) {
    throw FormatError("activation shard counts do not match the entry table");
  }
  if (!strictly_ascending(index.layers))
    throw FormatError("activation layer table is not canonical");
  for (const std::string& sequence : index.sequences) {
    if (!detail::is_identifier(sequence)) fail_identifier("block_index.sequences");
  }
  if (!strictly_ascending(index.sequences)) {
    throw FormatError("activation sequence table is not canonical");
  }
  for (const std::string& dtype : index.dtypes) {
    if (!detail::is_identifier(dtype)) fail_identifier("block_index.dtypes");
  }
  if (!strictly_ascending(index.dtypes))
    throw FormatError("activation dtype table is not canonical");
  for (const std::vector<std::uint64_t>& tail : index.shape_tails) {
    // The token count is put in front of the tail when blocks are listed, so the tail must stay
    // one short of the limit for the full shape to keep within it.
    if (tail.empty() || tail.size() >= MAX_SHAPE_DIMENSIONS) {
      throw FormatError("activation shape tail table is malformed");
    }
    for (const std::uint64_t dimension : tail)
      check_minimum(dimension, "block_index.shape_tails", 1);
  }
  // Tails are compared element by element, so 8, 64 comes before 16 although it is longer.
  if (!strictly_ascending(index.shape_tails)) {
    throw FormatError("activation shape tail table is not canonical");
  }
}

struct BlockTotals {
  uint128 tokens = 0;
  uint128 bits = 0;
};

// One pass over the records: each shard is tiled from offset 0 to its size without gap or
// overlap, every block key is unique, and the keys ascend in record order.
BlockTotals walk_records(const BlockIndex& index, const detail::EntryMap& entries) {
  BlockTotals totals;
  std::size_t shard = 0;
  // Records still to come in the current shard.
  std::uint64_t expected = index.entry_record_counts[0];
  uint128 size = shard_size(entries, index.entries[0]);
  uint128 offset = 0;
  std::unordered_set<BlockKey, BlockKeyHash> seen;
  seen.reserve(index.records.size());
  // Remembered until the loop is over, so that a bad row, a bad range or a repeated key anywhere
  // in the index is reported ahead of wrong order.
  bool ordered = true;
  std::optional<BlockKey> previous;
  for (const BlockRecord& record : index.records) {
    if (record.layer_index >= index.layers.size() ||
        record.sequence_index >= index.sequences.size() ||
        record.dtype_index >= index.dtypes.size() ||
        record.shape_index >= index.shape_tails.size()) {
      throw FormatError("activation block record references an unknown table row");
    }
    if (record.length < 1 || record.tokens < 1) {
      throw FormatError("activation block length and tokens must be positive");
    }
    // Both sides are 128-bit numbers, so the sum cannot wrap and appear to fit.
    if (offset + record.length > size)
      throw FormatError("activation block range exceeds its shard");
    // The tables are strictly ascending, so rows order and identify keys as their values do.
    const BlockKey key{record.layer_index, record.sequence_index, record.ordinal};
    // Repeats are caught even when the two records are far apart, which comparing neighbours could
    // miss in an unordered index.
    if (!seen.insert(key).second) {
      throw FormatError("activation archive repeats a random-access block key");
    }
    if (previous && !(*previous < key)) ordered = false;
    previous = key;
    totals.tokens += record.tokens;
    totals.bits += uint128{record.length} * 8;
    offset += record.length;
    if (--expected == 0) {
      // Records follow each other without gaps by construction, so the end alone needs checking.
      // Lengths 10 and 20 fill a shard of 30; lengths 10 and 15 stop at 25 and are refused.
      if (offset != size) throw FormatError("activation blocks do not cover their shard exactly");
      // No shard is loaded after the last one. The caller has made sure that the counts add up to
      // the number of records, so no record follows it.
      if (++shard < index.entries.size()) {
        expected = index.entry_record_counts[shard];
        size = shard_size(entries, index.entries[shard]);
        offset = 0;
      }
    }
  }
  if (!ordered) throw FormatError("activation block index is not canonically ordered");
  return totals;
}

}  // namespace

// Throws on the first problem found and returns nothing on success. The manifest is read for entry
// types, sizes and digests; the shard contents are not opened here.
void validate_activation_archive(const Json& extension, const Json& manifest_entries) {
  if (!extension.is_object()) throw FormatError("activation archive metadata must be an object");
  if (!is_text(extension.find("format"), ACTIVATION_FORMAT) ||
      !equals(extension.find("version"), Json(ACTIVATION_VERSION))) {
    throw FormatError("activation archive uses an unsupported format");
  }
  detail::validate_model_identity(extension.find("model"));
  const detail::CodecTerms codec = detail::validate_codec(extension.find("codec"));
  const detail::EntryMap entries = entry_map(manifest_entries);
  const Json* dictionary = extension.find("dictionary");
  detail::validate_dictionary(dictionary, entries);
  detail::validate_gates(extension.find("gates"), codec.mode);

  const BlockIndex index = decode_activation_block_index(extension);
  validate_tables(index, entries);
  detail::digest(extension.find("payload_set_sha256"), "activation.payload_set_sha256");
  std::uint64_t counted = 0;
  for (const std::uint64_t count : index.entry_record_counts) {
    // An overflowing sum is larger than any record table.
    if (base::add_overflows(counted, count, counted)) counted = UINT64_MAX;
    if (counted == UINT64_MAX) break;
  }
  // Must hold before the walk, which uses the counts to decide when to move on to the next shard
  // and would otherwise end in the middle of one or run past the last.
  if (counted != index.records.size()) {
    throw FormatError("activation shard counts do not cover every block record");
  }
  const BlockTotals computed = walk_records(index, entries);

  const Json* totals = extension.find("totals");
  if (totals == nullptr || !totals->is_object()) throw FormatError("activation totals are missing");
  const struct {
    const char* key;
    const char* name;
    std::optional<uint128> expected;  // nullopt: compared with the dictionary's "bytes"
  } rows[] = {
      {"blocks", "totals.blocks", uint128{index.records.size()}},
      {"tokens", "totals.tokens", computed.tokens},
      {"marginal_bits", "totals.marginal_bits", computed.bits},
      {"dictionary_bytes", "totals.dictionary_bytes", std::nullopt},
  };
  for (const auto& row : rows) {
    const Json& value = detail::integer(totals->find(row.key), row.name, 0);
    // Totals of the walk are compared as exact 128-bit numbers. The dictionary size has no
    // computed counterpart, so it is compared with what the dictionary declares.
    const bool same = row.expected ? total_equals(value, *row.expected)
                                   : equals(dictionary->find("bytes"), value);
    if (!same) throw FormatError("activation totals are inconsistent");
  }

  const std::string& contract =
      detail::digest(extension.find("contract_sha256"), "activation.contract_sha256");
  // Comes after the checks above because building the payload throws std::out_of_range for missing
  // keys, and those checks have shown that the required ones are present.
  if (contract != activation_contract_sha256(extension)) {
    throw FormatError("activation contract digest is inconsistent");
  }
  const Json* evaluation = extension.find("evaluation");
  if (!is_absent(evaluation)) {
    // Runs for every status, so malformed evidence is always an error. A failed result is
    // tolerated unless the codec is promoted, which lets an experimental codec carry evidence that
    // misses its gates.
    const Json result = validate_functional_evaluation(extension, *evaluation);
    if (codec.status == "promoted" && !result.at("promotion_eligible").as_bool()) {
      throw FormatError("a promoted activation codec must pass every functional gate");
    }
  } else if (codec.mode == "lossy" && codec.status == "promoted") {
    throw FormatError("a promoted activation codec must embed functional evidence");
  }
}

}  // namespace vellox::activation_format
