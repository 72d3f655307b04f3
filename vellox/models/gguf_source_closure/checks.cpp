// Limits, strict value checks, payload descriptors, source contracts, the closure manifest and
// restore receipts: everything the reader checks in the documents that come from outside.
#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/json_checks.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/gguf.hpp"
#include "vellox/models/gguf_source_closure/internal.hpp"

namespace vellox::gguf_source_closure {

using base::Json;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;

// Each limit must lie between 1 and its hard ceiling. A value outside makes the constructor throw,
// so no object with a loose limit exists.
GGUFSourceClosureLimits::GGUFSourceClosureLimits(const Fields& fields) : fields_(fields) {
  // The two arrays are paired by position: a new limit must be added to both at the same index, or
  // it is checked against another field's ceiling.
  const std::int64_t values[] = {fields.max_archive_bytes,     fields.max_source_bytes,
                                 fields.max_target_bytes,      fields.max_manifest_bytes,
                                 fields.max_records,           fields.max_payload_stored_bytes,
                                 fields.max_payload_raw_bytes, fields.stream_chunk_bytes};
  const std::int64_t ceilings[] = {HARD_MAX_ARCHIVE_BYTES,     HARD_MAX_SOURCE_BYTES,
                                   HARD_MAX_TARGET_BYTES,      HARD_MAX_MANIFEST_BYTES,
                                   HARD_MAX_RECORDS,           HARD_MAX_PAYLOAD_STORED_BYTES,
                                   HARD_MAX_PAYLOAD_RAW_BYTES, HARD_MAX_STREAM_CHUNK_BYTES};
  // All values are checked for sign before any ceiling, so a zero or negative limit is reported
  // first even when an earlier field is too large.
  for (const std::int64_t value : values) {
    if (value <= 0) {
      throw std::invalid_argument("GGUF source-closure limits must be positive integers");
    }
  }
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (values[i] > ceilings[i]) {
      throw std::invalid_argument("GGUF source-closure limits may only tighten hard ceilings");
    }
  }
}

// equals_access accepts exactly these three members and values, so a change here must be made
// there as well.
Json access_contract() {
  return Json(JsonObject{{"full_restore", "streaming-sequential"},
                         {"predictor_materialization", false},
                         {"tensor_restore", "zip-member-random-access"}});
}

namespace detail {
namespace {

std::string text(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// Uppercase digits are refused, which leaves each digest a single spelling; digests and payload
// names are compared as plain text.
bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts 1 to 128 bytes, starting with an ASCII letter or digit: "writer:1.2" passes, "-x" and "a
// b" do not. The empty check must come first because value[0] is read below.
bool is_identifier_text(std::string_view value) noexcept {
  if (value.empty() || value.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(value[0])) return false;
  return std::all_of(value.begin() + 1, value.end(), [&](char c) {
    return alnum(c) || c == '_' || c == '.' || c == ':' || c == '+' || c == '-';
  });
}

// Equality of a document value with a fixed integer by value: 1.0 equals 1, a boolean never does.
bool equals_number(const Json* value, std::int64_t expected) {
  return base::number_equals(value, expected);
}

// A missing member and a value of another type, such as 1, both count as not true.
bool is_true(const Json* value) { return value != nullptr && value->is_bool() && value->as_bool(); }
bool is_false(const Json* value) {
  return value != nullptr && value->is_bool() && !value->as_bool();
}

// The exact product of a shape of non-negative integers, or nullopt once it exceeds `bound` (no
// dimension being 0): beyond the bound it can match no length.
std::optional<std::uint64_t> bounded_product(const base::JsonArray& shape, std::uint64_t bound) {
  // Zeros are looked for first so that they win over large dimensions: [2^40, 2^40, 0] gives 0
  // instead of failing on the first product.
  for (const Json& dimension : shape) {
    if (dimension.to_uint64() == 0) return 0;
  }
  // An empty shape keeps this 1, the element count of a scalar.
  std::uint64_t product = 1;
  for (const Json& dimension : shape) {
    const std::optional<std::uint64_t> value = dimension.to_uint64();
    // The checks run left to right: a dimension beyond 64 bits has no value, then the
    // multiplication is checked for overflow, and only then is the product compared with the
    // bound.
    if (!value || __builtin_mul_overflow(product, *value, &product) || product > bound) {
      return std::nullopt;
    }
  }
  return product;
}

// Used for the error message only: a string is shown without quotes, any other JSON value in its
// written form.
std::string codec_text(const Json& codec) {
  return codec.is_string() ? std::string(codec.as_string_view()) : base::write_json(codec);
}

}  // namespace

bool is_digest_text(std::string_view value) noexcept {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), is_lower_hex);
}

// The length must be exactly 9 + 64 + 5 = 78 bytes. Prefix and suffix therefore cannot overlap,
// and all that lies between them is 64 hex digits, which leaves no room for another slash or a dot
// segment.
bool is_payload_name(std::string_view value) noexcept {
  constexpr std::string_view prefix = "payloads/";
  constexpr std::string_view suffix = ".zlib";
  return value.size() == prefix.size() + 64 + suffix.size() && value.starts_with(prefix) &&
         value.ends_with(suffix) && is_digest_text(value.substr(prefix.size(), 64));
}

// Null, meaning a missing member, fails with the same message as a wrong type. The result refers
// to the caller's document, which has to outlive it.
const Json& integer(const Json* value, std::string_view label, std::uint64_t maximum,
                    std::uint64_t minimum) {
  // Negative and oversized integers have no 64-bit unsigned form and fail like any out of range.
  if (value != nullptr && value->is_integer()) {
    const std::optional<std::uint64_t> exact = value->to_uint64();
    if (exact && *exact >= minimum && *exact <= maximum) return *value;
  }
  throw FormatError(std::string(label) + " must be an integer in [" + std::to_string(minimum) +
                    ", " + std::to_string(maximum) + "]");
}

std::uint64_t integer_value(const Json* value, std::string_view label, std::uint64_t maximum,
                            std::uint64_t minimum) {
  // The optional cannot be empty here, because integer() returns only values that have an unsigned
  // 64-bit form.
  return *integer(value, label, maximum, minimum).to_uint64();
}

// Checks the form alone; comparing the digest with actual data is left to the caller.
const Json& digest(const Json* value, std::string_view label) {
  if (value == nullptr || !value->is_string() || !is_digest_text(value->as_string_view())) {
    throw FormatError(text(label, " must be a lowercase SHA-256 digest"));
  }
  return *value;
}

const Json& identifier(const Json* value, std::string_view label) {
  if (value == nullptr || !value->is_string() || !is_identifier_text(value->as_string_view())) {
    throw FormatError(text(label, " is not a bounded identifier"));
  }
  return *value;
}

// Missing and additional members both fail. Once this has passed, find() on a listed key gives a
// member, and the callers rely on that when they use its result without a null check.
const Json& exact_keys(const Json* value, std::initializer_list<std::string_view> keys,
                       std::string_view label) {
  if (value == nullptr || !base::has_exactly_keys(*value, keys)) {
    throw FormatError(text(label, " fields do not match the versioned contract"));
  }
  return *value;
}

Json parse_manifest_text(std::string_view manifest_text) {
  base::JsonReadOptions options;
  options.allow_nonfinite = true;  // left to the checks, which refuse them where integers belong
  // The bound follows the text's own length, with 1 standing in for empty text, so that empty
  // input is reported as invalid JSON.
  options.max_bytes = std::max<std::size_t>(manifest_text.size(), 1);
  try {
    return base::parse_json(manifest_text, options);
  } catch (const base::JsonParseError& error) {
    // A repeated key gets its own message, since two values under one name would leave it open
    // which one the checks had seen.
    if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw FormatError("GGUF source closure manifest repeats key " +
                        base::quoted(error.duplicate_key()));
    }
    // This must stay inside the handler: it attaches the exception being handled, so the parser's
    // error remains reachable beneath the FormatError.
    std::throw_with_nested(FormatError("GGUF source closure manifest is not valid UTF-8 JSON"));
  }
}

// ---- Payload descriptors and source contracts
// ----------------------------------------------------

const Json& validate_payload(const Json* value, std::string_view label,
                             const GGUFSourceClosureLimits& limits, const MemberDirectory& members,
                             DeclaredMap& declared) {
  // Checks one payload descriptor against three things: its own form and limits, earlier
  // declarations of the same member, and the ZIP directory. No payload data is read, so the
  // digests are checked for form only.
  exact_keys(value, {"member", "stored_bytes", "stored_sha256", "raw_bytes", "raw_sha256"}, label);
  const Json* member = value->find("member");
  if (!member->is_string() || !is_payload_name(member->as_string_view())) {
    throw FormatError(text(label, " member is not canonical"));
  }
  const std::string name(member->as_string_view());
  format::validate_member_path(name);
  const std::uint64_t raw_bytes = integer_value(value->find("raw_bytes"), text(label, ".raw_bytes"),
                                                limits.max_payload_raw_bytes());
  const std::uint64_t stored_bytes = integer_value(
      value->find("stored_bytes"), text(label, ".stored_bytes"), limits.max_payload_stored_bytes());
  // The limits alone give the upper bounds, so zero is refused here for both lengths.
  if (raw_bytes == 0 || stored_bytes == 0) {
    throw FormatError("GGUF source closure payloads must be non-empty");
  }
  const std::string raw_sha256(
      digest(value->find("raw_sha256"), text(label, ".raw_sha256")).as_string_view());
  const std::string stored_sha256(
      digest(value->find("stored_sha256"), text(label, ".stored_sha256")).as_string_view());
  PayloadIdentity identity{raw_bytes, raw_sha256, stored_bytes, stored_sha256};
  // Several places may name the same member as long as both lengths and both digests agree. The
  // first declaration is kept, and a later one that differs in any of the four is a conflict.
  const auto [at, inserted] = declared.try_emplace(name, identity);
  if (!inserted && at->second != identity) {
    throw FormatError("GGUF source closure payload member has conflicting declarations");
  }
  const auto entry = members.find(name);
  if (entry == members.end() || entry->first.ends_with('/')) {
    throw FormatError(text(label, " member is absent"));
  }
  // In ZIP, method 0 means stored and flag bit 0 means encrypted. The zlib stream therefore lies
  // in the archive as it is, without a second layer of compression.
  if (entry->second->method != 0 || (entry->second->flags & 1u) != 0) {
    throw FormatError("GGUF source closure members must be unencrypted ZIP_STORED data");
  }
  // For a stored member both directory sizes equal the length of the data, here the compressed
  // payload. stored_bytes has to match both, while raw_bytes is the length after inflation and is
  // not in the directory.
  if (entry->second->uncompressed_size != stored_bytes ||
      entry->second->compressed_size != stored_bytes) {
    throw FormatError(text(label, " stored length is inconsistent"));
  }
  return *value;
}

// Describes the source tensor that a record is derived from. Its length has to follow from its
// shape, so check_codec_rules can work with the length alone.
const Json& validate_source_contract(const Json* value, std::string_view label,
                                     const GGUFSourceClosureLimits& limits) {
  exact_keys(value, {"name", "sha256", "dtype", "shape", "length"}, label);
  if (!base::is_text(value->find("dtype"), "BF16")) {
    throw FormatError("GGUF source closure v1 accepts only BF16 source tensors");
  }
  const Json* name = value->find("name");
  // The name may have up to 1048576 bytes and, unlike an identifier, any characters.
  if (!name->is_string() || name->as_string_view().empty() ||
      name->as_string_view().size() > 1048576) {
    throw FormatError(text(label, ".name is invalid"));
  }
  const Json* shape = value->find("shape");
  // Up to eight dimensions are allowed, and none at all describes a scalar. Zeros are accepted
  // here, whereas a target record needs dimensions of at least 1.
  const bool shape_valid =
      shape->is_array() && shape->size() <= 8 &&
      std::all_of(shape->as_array().begin(), shape->as_array().end(),
                  [](const Json& dimension) { return base::is_integer_at_least(&dimension, 0); });
  if (!shape_valid) throw FormatError(text(label, ".shape is invalid"));
  const std::uint64_t length =
      integer_value(value->find("length"), text(label, ".length"), limits.max_source_bytes());
  const std::optional<std::uint64_t> product =
      bounded_product(shape->as_array(), limits.max_source_bytes() / 2 + 1);
  // BF16 takes two bytes per element: shape [3, 4] has 12 elements and needs length 24.
  if (!product || *product * 2 != length) {
    throw FormatError(text(label, " BF16 length does not match its shape"));
  }
  digest(value->find("sha256"), text(label, ".sha256"));
  return *value;
}

// ---- Closure manifest
// -------------------------------------------------------------------------------

namespace {

// A digest cannot cover the field that holds it, so the hash is taken over a copy without that
// member. It covers the canonical JSON of the copy, not the text the document arrived in.
std::string digest_without(const Json& object, std::string_view left_out) {
  JsonObject copy;
  for (const base::JsonMember& member : object.as_object()) {
    if (member.key != left_out) copy.insert_or_assign(member.key, member.value);
  }
  return format::sha256_bytes(format::canonical_json(Json(std::move(copy))));
}

// The codec must be the only member: an added option fails instead of being ignored.
bool equals_compression(const Json* value) {
  return value != nullptr && base::has_exactly_keys(*value, {"codec"}) &&
         base::is_text(value->find("codec"), COMPRESSION);
}

// Has to match the object built by access_contract().
bool equals_access(const Json* value) {
  return value != nullptr &&
         base::has_exactly_keys(*value,
                                {"full_restore", "predictor_materialization", "tensor_restore"}) &&
         base::is_text(value->find("full_restore"), "streaming-sequential") &&
         is_false(value->find("predictor_materialization")) &&
         base::is_text(value->find("tensor_restore"), "zip-member-random-access");
}

// Ties the codec to the record's dtype, length, payload count and source. It must run after the
// payloads have been validated, because raw() dereferences their raw_bytes without a check.
void check_codec_rules(const Json& record, const std::string& name, std::string_view codec,
                       std::uint64_t length, const GGUFSourceClosureLimits& limits) {
  const base::JsonArray& payloads = record.find("payloads")->as_array();
  const auto raw = [&](std::size_t i) { return *payloads[i].find("raw_bytes")->to_uint64(); };
  const Json* source = record.find("source");
  const bool f32 = base::is_text(record.find("dtype"), "F32");
  // An independent record carries its whole target tensor in one payload, so the source has to be
  // JSON null and the raw length must equal the record's length.
  if (codec == CODEC_INDEPENDENT) {
    if (!source->is_null() || payloads.size() != 1) {
      throw FormatError("independent GGUF records require exactly one payload");
    }
    if (raw(0) != length) throw FormatError("independent GGUF payload length is inconsistent");
    return;
  }
  // The remaining codecs all build on a BF16 source, so a null source fails in this call.
  const Json& contract = validate_source_contract(source, "record " + name + ".source", limits);
  const std::uint64_t source_length = *contract.find("length")->to_uint64();
  const std::uint64_t widened = source_length * 2;  // at most 2^45
  // Every BF16 value widens to F32 exactly, so no payload is needed: 24 source bytes, or 12
  // weights, give 48 target bytes.
  if (codec == CODEC_F32_EXACT) {
    if (!f32 || !payloads.empty() || length != widened) {
      throw FormatError("BF16-to-F32 exact record is inconsistent");
    }
  } else if (codec == CODEC_F32_XOR) {
    // The single payload has the full length of the target, one byte for each target byte.
    if (!f32 || payloads.size() != 1 || raw(0) != length || length != widened) {
      throw FormatError("BF16-to-F32 XOR record is inconsistent");
    }
  } else {
    // 64 source bytes are 32 BF16 weights, which is one Q8_0 block of 34 bytes: 2 for the scale
    // and 32 quants. The payloads are sized for these two parts. For 128 source bytes there are 2
    // blocks, a length of 68, and payloads of 4 and 64 bytes. Any supported codec without a branch
    // above ends up here, so a new one needs its own.
    const std::uint64_t blocks = source_length / 64;
    if (!base::is_text(record.find("dtype"), "Q8_0") || source_length % 64 != 0 ||
        length != 34 * blocks || payloads.size() != 2 || raw(0) != 2 * blocks ||
        raw(1) != 32 * blocks) {
      throw FormatError("BF16-to-Q8_0 record is inconsistent");
    }
  }
}

}  // namespace

std::string manifest_digest(const Json& manifest) {
  return digest_without(manifest, "manifest_sha256");
}

// What remains to be hashed is the writer, id and version, so changing the writer's profile
// changes the binding.
std::string generator_binding_digest(const Json& binding) {
  return digest_without(binding, "sha256");
}

// Checks the manifest from the outside in: header, digest, source, generator, target, records,
// then the ZIP directory. The first failure throws: IntegrityError for a digest that does not
// match, FormatError for a broken rule. On success the same object is returned, not a copy.
const Json& validate_source_closure_manifest(const Json& manifest,
                                             const GGUFSourceClosureLimits& limits,
                                             const MemberDirectory& members) {
  // These are all the top-level members, so find() on them below needs no null check.
  exact_keys(&manifest,
             {"format", "version", "private_reader_only", "access", "compression",
              "manifest_sha256", "source", "generator", "target"},
             "GGUF source closure manifest");
  if (!base::is_text(manifest.find("format"), FORMAT) ||
      !equals_number(manifest.find("version"), VERSION)) {
    throw FormatError("unsupported GGUF source closure format or version");
  }
  if (!is_true(manifest.find("private_reader_only"))) {
    throw FormatError("GGUF source closure v1 must remain private and reader-only");
  }
  if (!equals_access(manifest.find("access"))) {
    throw FormatError("GGUF source closure access semantics are unsupported");
  }
  if (!equals_compression(manifest.find("compression"))) {
    throw FormatError("GGUF source closure compression contract is unsupported");
  }
  // The digest is settled before the nested sections are read. It covers every other top-level
  // member, so an edit to any record shows up here.
  const Json& stated = digest(manifest.find("manifest_sha256"), "manifest_sha256");
  if (!base::crypto::constant_time_equal(manifest_digest(manifest), stated.as_string_view())) {
    throw IntegrityError("GGUF source closure manifest digest is inconsistent");
  }

  const Json& source = exact_keys(manifest.find("source"), {"format", "bytes", "sha256"}, "source");
  if (!base::is_text(source.find("format"), "safetensors")) {
    throw FormatError("GGUF source closure v1 requires a Safetensors source");
  }
  // The returned value is not needed; the call is there to throw.
  integer(source.find("bytes"), "source.bytes", limits.max_source_bytes());
  digest(source.find("sha256"), "source.sha256");

  const Json& generator =
      exact_keys(manifest.find("generator"), {"writer", "sha256", "id", "version"}, "generator");
  if (!base::is_text(generator.find("id"), GENERATOR_ID) ||
      !equals_number(generator.find("version"), GENERATOR_VERSION)) {
    throw FormatError("GGUF source closure generator is unsupported");
  }
  const Json& writer =
      exact_keys(generator.find("writer"), {"id", "profile", "version"}, "generator.writer");
  identifier(writer.find("id"), "generator.writer.id");
  identifier(writer.find("profile"), "generator.writer.profile");
  identifier(writer.find("version"), "generator.writer.version");
  // The generator has its own digest inside the one for the whole manifest, so it can be named by
  // itself: receipts carry a generator_sha256.
  const Json& binding = digest(generator.find("sha256"), "generator.sha256");
  if (!base::crypto::constant_time_equal(generator_binding_digest(generator),
                                         binding.as_string_view())) {
    throw IntegrityError("GGUF source closure generator binding is inconsistent");
  }

  const Json& target =
      exact_keys(manifest.find("target"),
                 {"bytes", "sha256", "gguf_version", "prefix", "suffix", "records"}, "target");
  // The total becomes the upper limit for every record offset, and at the end the covered bytes
  // must equal it.
  const std::uint64_t total =
      integer_value(target.find("bytes"), "target.bytes", limits.max_target_bytes(), 1);
  if (!equals_number(target.find("gguf_version"), 2) &&
      !equals_number(target.find("gguf_version"), 3)) {
    throw FormatError("GGUF source closure target version is unsupported");
  }
  digest(target.find("sha256"), "target.sha256");
  const Json* records = target.find("records");
  if (!records->is_array() || records->size() < 1 || records->size() > limits.max_records()) {
    throw FormatError("GGUF source closure records are missing or exceed the safety limit");
  }

  // One map serves prefix, suffix, gaps and records, so conflicting declarations are found across
  // the whole manifest. The directory check at the end also relies on its holding every payload
  // name.
  DeclaredMap declared;
  const Json& prefix =
      validate_payload(target.find("prefix"), "target.prefix", limits, members, declared);
  // The suffix is validated now but added to the covered bytes only after the last record, where
  // it lies in the target.
  const Json* suffix = target.find("suffix");
  if (!suffix->is_null()) validate_payload(suffix, "target.suffix", limits, members, declared);

  // covered is the target position reached so far. With prefix 32, a record of 40 at offset 32, a
  // gap of 8, a record of 16 at offset 80 and a suffix of 4, it runs 32, 72, 80, 96, 100, and the
  // target must have 100 bytes.
  std::uint64_t covered = *prefix.find("raw_bytes")->to_uint64();
  std::unordered_set<std::string> seen;
  const base::JsonArray& items = records->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& record = exact_keys(&items[i],
                                    {"name", "codec", "offset", "length", "type_id", "dtype",
                                     "shape", "target_sha256", "gap_before", "payloads", "source"},
                                    "target.records[" + std::to_string(i) + "]");
    const Json* name_value = record.find("name");
    // Inserting the name is itself the test for duplicates, and it comes last so that only
    // non-empty strings get into the set.
    if (!name_value->is_string() || name_value->as_string_view().empty() ||
        !seen.emplace(std::string(name_value->as_string_view())).second) {
      throw FormatError("GGUF source closure tensor names must be non-empty and unique");
    }
    const std::string name(name_value->as_string_view());
    const Json* codec = record.find("codec");
    if (!codec->is_string() || std::find(SUPPORTED_CODECS.begin(), SUPPORTED_CODECS.end(),
                                         codec->as_string_view()) == SUPPORTED_CODECS.end()) {
      throw FormatError("unsupported GGUF source closure tensor codec: " + codec_text(*codec));
    }
    const std::string label = "record " + name;
    // An offset of at most the total keeps the subtraction in the layout check below from
    // wrapping.
    const std::uint64_t offset = integer_value(record.find("offset"), label + ".offset", total);
    const std::uint64_t length =
        integer_value(record.find("length"), label + ".length", limits.max_payload_raw_bytes(), 1);
    const std::uint64_t type_id = integer_value(record.find("type_id"), label + ".type_id", 255);
    const gguf::GGMLType* type = gguf::find_ggml_type(type_id);
    // The numeric type id and the dtype name both state the type, and they have to agree.
    if (type == nullptr || !base::is_text(record.find("dtype"), type->name)) {
      throw FormatError(label + " GGML type is inconsistent");
    }
    const Json* shape = record.find("shape");
    // A target shape needs one to eight dimensions of at least 1, so the element count cannot be
    // zero.
    const bool shape_valid =
        shape->is_array() && shape->size() >= 1 && shape->size() <= 8 &&
        std::all_of(shape->as_array().begin(), shape->as_array().end(),
                    [](const Json& dimension) { return base::is_integer_at_least(&dimension, 1); });
    if (!shape_valid) throw FormatError(label + " shape is invalid");
    // With this bound, nullopt can only mean that a dimension or the product does not fit in 64
    // bits.
    const std::optional<std::uint64_t> elements = bounded_product(shape->as_array(), UINT64_MAX);
    std::uint64_t expected = 0;
    // The elements must fill whole blocks. For Q8_0, with 32 elements in 34 bytes, shape [64, 2]
    // has 128 elements, so 4 blocks and a length of 136.
    if (!elements || *elements % type->block_elements != 0 ||
        __builtin_mul_overflow(*elements / type->block_elements, type->block_bytes, &expected) ||
        expected != length) {
      throw FormatError(label + " length does not match its GGML type and shape");
    }
    digest(record.find("target_sha256"), label + ".target_sha256");
    const Json* gap = record.find("gap_before");
    // The gap lies in front of the tensor, so its bytes have to be added before the offset is
    // compared.
    if (!gap->is_null()) {
      covered += *validate_payload(gap, label + ".gap_before", limits, members, declared)
                      .find("raw_bytes")
                      ->to_uint64();
    }
    // Each record must begin exactly where the previous bytes end, which rules out overlaps, holes
    // and records out of order. The second test keeps the record within the target.
    if (offset != covered || length > total - offset) {
      throw FormatError("GGUF source closure target layout is not contiguous");
    }
    const Json* payloads = record.find("payloads");
    if (!payloads->is_array()) throw FormatError(label + " payload list is malformed");
    for (std::size_t j = 0; j < payloads->size(); ++j) {
      validate_payload(&payloads->as_array()[j], label + ".payloads[" + std::to_string(j) + "]",
                       limits, members, declared);
    }
    // Runs after the loop above, because the codec rules read the raw lengths of payloads that
    // have already been validated.
    check_codec_rules(record, name, codec->as_string_view(), length, limits);
    // The target length is added, not the payload size: an exact F32 record has no payload and
    // still covers its bytes.
    covered += length;
  }

  if (!suffix->is_null()) covered += *suffix->find("raw_bytes")->to_uint64();
  // Catches bytes left over after the last record that no suffix accounts for.
  if (covered != total) throw FormatError("GGUF source closure records do not cover the target");

  // The directory may hold the declared payloads and the manifest, nothing else. If the count fits
  // and each of these names is present, no place is left for another member.
  bool undeclared =
      members.size() != declared.size() + 1 || !members.contains(std::string(MANIFEST));
  for (const auto& [name, identity] : declared) {
    if (!members.contains(name)) undeclared = true;
  }
  if (undeclared) throw FormatError("GGUF source closure contains undeclared ZIP members");
  return manifest;
}

// ---- Receipts
// -------------------------------------------------------------------------------------

Json seal_receipt(const Json& body) {
  // The body must not contain receipt_sha256 yet. Verification removes that member before hashing,
  // so a body that already had one would give a different digest.
  Json sealed = body;
  sealed["receipt_sha256"] = format::sha256_bytes(format::canonical_json(body));
  return sealed;
}

}  // namespace detail

// Checks the form of the receipt, then recomputes its digest. A malformed field is therefore
// reported as FormatError, and only a well-formed receipt can fail with IntegrityError.
const Json& verify_gguf_source_closure_receipt(const Json& receipt) {
  using namespace detail;
  exact_keys(&receipt,
             {"format", "version", "operation", "exact", "archive_sha256", "source_sha256",
              "generator_sha256", "target", "receipt_sha256"},
             "GGUF source closure receipt");
  const Json* operation = receipt.find("operation");
  // The operation decides the form of the target: a full restore has bytes and sha256, a tensor
  // restore also needs the tensor's name.
  const bool whole = base::is_text(operation, "restore");
  if (!base::is_text(receipt.find("format"), RECEIPT_FORMAT) ||
      !equals_number(receipt.find("version"), RECEIPT_VERSION) || !is_true(receipt.find("exact")) ||
      (!whole && !base::is_text(operation, "restore-tensor"))) {
    throw FormatError("GGUF source closure receipt is unsupported");
  }
  for (const std::string_view member : {"archive_sha256", "generator_sha256", "source_sha256"}) {
    digest(receipt.find(member), text("receipt.", member));
  }
  const Json* target = receipt.find("target");
  if (!target->is_object()) throw FormatError("GGUF source closure receipt target is malformed");
  if (whole) {
    exact_keys(target, {"bytes", "sha256"}, "receipt.target");
  } else {
    exact_keys(target, {"bytes", "name", "sha256"}, "receipt.target");
    const Json* name = target->find("name");
    if (!name->is_string() || name->as_string_view().empty()) {
      throw FormatError("GGUF source closure receipt tensor name is malformed");
    }
  }
  // No configured limits are passed in here, so the hard ceiling applies.
  integer(target->find("bytes"), "receipt.target.bytes",
          static_cast<std::uint64_t>(HARD_MAX_TARGET_BYTES));
  digest(target->find("sha256"), "receipt.target.sha256");
  JsonObject body;
  for (const base::JsonMember& member : receipt.as_object()) {
    // Removing the seal gives back the body that seal_receipt hashed; both sides must use the same
    // canonical JSON.
    if (member.key != "receipt_sha256") body.insert_or_assign(member.key, member.value);
  }
  const std::string expected = format::sha256_bytes(format::canonical_json(Json(std::move(body))));
  const Json& seal = digest(receipt.find("receipt_sha256"), "receipt.receipt_sha256");
  if (!base::crypto::constant_time_equal(expected, seal.as_string_view())) {
    throw IntegrityError("GGUF source closure receipt digest mismatch");
  }
  return receipt;
}

}  // namespace vellox::gguf_source_closure
