// The manifest: field checks, the quantization contract, child records, inline count tables and
// the whole-document read, in the order that decides which fault is reported first.
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>

#include "base/json_checks.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/intramodel/private_mlx_context_reader/internal.hpp"

namespace vellox::private_mlx_context_reader {
namespace {

using base::Json;
using private_mlx_policy::PrivateMlxReadPolicy;

// Reads the manifest member, insists on its canonical JSON bytes, and checks its fields against
// each other, the ZIP member table and the policy. Small checkers throw on the first fault, so the
// order of calls fixes which fault is seen; later code dereferences fields without a test because
// an earlier schema or range check covered them. The record walk carries a byte cursor and two
// totals, which the codec sections must then match. The result is the parsed document with the
// settled quantization contract added to it.
constexpr std::int64_t MAX_DIMENSION = 9223372036854775807;
// The largest 32-bit unsigned value, matching the width of a CountTable cell.
constexpr std::int64_t MAX_COUNT = 4294967295;
// Small enough that groups per row times 64 cannot overflow 64 bits.
constexpr std::int64_t MAX_GEOMETRY = 2147483647;

// A plain ASCII range test: independent of the locale, and well defined for negative char values,
// which std::isdigit is not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tests the whole text against the pattern, not a part of it.
bool matches(std::string_view text, detail::Pattern pattern) {
  switch (pattern) {
    case detail::Pattern::None:
      return true;
    case detail::Pattern::Sha256:
      // Upper-case hex is refused, so each digest has one spelling and can be compared as text.
      return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return is_digit(c) || (c >= 'a' && c <= 'f');
             });
    case detail::Pattern::Fallback: {
      constexpr std::string_view prefix = "payloads/fallback-";
      constexpr std::string_view suffix = ".zst";
      // Accepts names such as payloads/fallback-00000012.zst: 18 + 8 + 4 = 30 characters. The
      // length test comes first, so prefix and suffix cannot overlap and exactly eight characters
      // are left for the digit check.
      return text.size() == prefix.size() + 8 + suffix.size() && text.starts_with(prefix) &&
             text.ends_with(suffix) &&
             std::all_of(text.begin() + prefix.size(), text.end() - suffix.size(), is_digit);
    }
  }
  // Reached only by a value outside the enumerators, which then matches nothing.
  return false;
}

using base::is_text;
using base::number_equals;

// True only for a two-element array holding exactly these numbers; a missing value or another type
// gives false instead of an error.
bool pair_equals(const Json* value, std::int64_t first, std::int64_t second) {
  return value != nullptr && value->is_array() && value->size() == 2 &&
         number_equals(&value->at(0), first) && number_equals(&value->at(1), second);
}

// Only for keys already accepted by checked_integer, since neither the lookup nor the conversion
// is tested here.
std::int64_t field(const Json& object, std::string_view key) {
  return *object.find(key)->to_int64();
}

// Parsing is lenient, but the document is then written out canonically and compared with the input
// byte by byte. Any spelling the canonical writer would not produce is refused, so a given
// document has one accepted form.
Json parse_manifest(const base::Bytes& bytes) {
  Json document;
  std::string canonical;
  try {
    document = base::parse_json(base::json_document_text(std::string_view(
                                    reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                                base::JsonReadOptions::lenient());
    canonical = format::canonical_json(document);
  } catch (const std::exception&) {
    // Covers failures of text decoding, parsing and canonical writing alike; the cause stays
    // nested in the new error.
    std::throw_with_nested(detail::format_error("manifest is unreadable"));
  }
  // The size is compared first because std::equal would otherwise read past the end of a shorter
  // input.
  if (canonical.size() != bytes.size() ||
      !std::equal(canonical.begin(), canonical.end(), bytes.begin())) {
    throw detail::format_error("manifest is not canonical");
  }
  if (!document.is_object()) throw detail::format_error("manifest is malformed");
  return document;
}

}  // namespace

namespace detail {

// Builds the error without throwing it, so callers write the throw themselves. The text "manifest
// is malformed" becomes "private contextual MLX manifest is malformed".
errors::FormatError format_error(std::string_view what) {
  return errors::FormatError(std::string(PREFIX) + std::string(what));
}

errors::IntegrityError integrity_error(std::string_view what) {
  return errors::IntegrityError(std::string(PREFIX) + std::string(what));
}

// Accepts nullptr, so the result of a find can be passed straight in and a missing key reads as a
// wrong type. Both bounds are inclusive.
std::int64_t checked_integer(const Json* value, std::string_view label, std::int64_t minimum,
                             std::int64_t maximum) {
  if (value == nullptr || !value->is_integer()) {
    throw format_error(std::string(label) + " must be an integer");
  }
  const std::optional<std::int64_t> exact = value->to_int64();
  // An integer too large for 64 bits has no exact value and is reported as out of range, not as a
  // non-integer.
  if (!exact || *exact < minimum || *exact > maximum) {
    throw format_error(std::string(label) + " exceeds its permitted range");
  }
  return *exact;
}

// Requires a non-empty string and returns a view into the JSON value, so the document must outlive
// the result. Length is counted in code points, not bytes.
std::string_view checked_text(const Json* value, std::string_view label, Pattern pattern) {
  if (value == nullptr || !value->is_string()) {
    throw format_error(std::string(label) + " must be bounded text");
  }
  const std::string_view text = value->as_string_view();
  const std::uint64_t length = base::utf8_code_points(text);
  if (length == 0 || length > static_cast<std::uint64_t>(MAX_TEXT_LENGTH)) {
    throw format_error(std::string(label) + " must be bounded text");
  }
  if (!matches(text, pattern)) throw format_error(std::string(label) + " has an invalid form");
  return text;
}

// Missing and additional keys both fail. After it passes, find is known to succeed for each listed
// key, which is what lets callers dereference without a test.
const Json& exact_keys(const Json* value, std::initializer_list<std::string_view> keys,
                       std::string_view label) {
  if (value == nullptr || !value->is_object() || !base::has_exactly_keys(*value, keys)) {
    throw format_error(std::string(label) + " has an unsupported schema");
  }
  return *value;
}

// Checks an inline count table of rows x columns and returns its sum. Rows are checked as they are
// reached, so a bad count in the first row is reported before a wrong length in the second.
std::int64_t model_counts_total(const Json* value, std::int64_t rows, std::int64_t columns,
                                std::string_view label) {
  const auto wrong_shape = [&] {
    return format_error(std::string(label) + " model has the wrong shape");
  };
  if (value == nullptr || !value->is_array() || static_cast<std::int64_t>(value->size()) != rows) {
    throw wrong_shape();
  }
  const std::string count_label = std::string(label) + " count";
  std::uint64_t total = 0;
  for (const Json& row : value->as_array()) {
    if (!row.is_array() || static_cast<std::int64_t>(row.size()) != columns) throw wrong_shape();
    for (const Json& count : row.as_array()) {
      total += static_cast<std::uint64_t>(checked_integer(&count, count_label, 0, MAX_COUNT));
      // Tested after each addition: the total was at most INT64_MAX before and a count adds less
      // than 2^32, so the unsigned sum cannot wrap unnoticed.
      if (total > static_cast<std::uint64_t>(INT64_MAX)) {
        throw format_error(std::string(label) + " count total is too large");
      }
    }
  }
  return static_cast<std::int64_t>(total);
}

// Version 1 may omit the block or set it to null and then gets 4 child bits, 6 parent bits and
// groups of 64. From version 2 on the block is required.
Contract quantization_contract(const Json& manifest, std::int64_t version) {
  const Json* value = manifest.find("quantization");
  if ((value == nullptr || value->is_null()) && version == 1) return {4, 6, 64};
  const Json& contract =
      exact_keys(value, {"child_bits", "parent_bits", "group_size"}, "quantization");
  const auto child = checked_integer(contract.find("child_bits"), "child bits", 2, 7);
  const auto parent = checked_integer(contract.find("parent_bits"), "parent bits", 3, 8);
  const auto group = checked_integer(contract.find("group_size"), "group size", 1, 1024);
  // Together with the ranges above, this leaves child 4, group 64 and parent bits from 5 to 8.
  if (child >= parent || child != 4 || group != 64) {
    throw format_error("quantization contract is unsupported");
  }
  return {static_cast<int>(child), static_cast<int>(parent), static_cast<int>(group)};
}

// Checks one record without looking at the ZIP, and returns where the next record must start plus
// the fallback member name, if it has one. The cursor passed in must not exceed child_bytes.
RecordCheck validate_record(const Json& value, std::int64_t cursor, std::int64_t child_bytes) {
  if (!value.is_object()) throw format_error("record is malformed");
  const Json* codec = value.find("codec");
  const bool independent = is_text(codec, "independent");
  const bool exact = is_text(codec, "exact-parent");
  const bool context = is_text(codec, "context-scale") || is_text(codec, "context-weight");
  if (!independent && !exact && !context) throw format_error("record codec is unsupported");
  // The codec selects the key set, so it has to be recognized before the schema can be checked.
  // Each further kind adds fields to the previous one.
  if (independent) {
    exact_keys(&value, {"codec", "name", "dtype", "shape", "offset", "length", "sha256", "payload"},
               "record");
  } else if (exact) {
    exact_keys(
        &value,
        {"codec", "name", "dtype", "shape", "offset", "length", "sha256", "payload", "parent_name"},
        "record");
  } else {
    exact_keys(&value,
               {"codec", "name", "dtype", "shape", "offset", "length", "sha256", "payload",
                "parent_name", "scale_name", "bias_name", "groups_per_row", "values_per_row"},
               "record");
  }
  const std::int64_t offset =
      checked_integer(value.find("offset"), "record offset", 0, child_bytes);
  const std::int64_t length =
      checked_integer(value.find("length"), "record length", 1, child_bytes);
  // Records must follow one another without gaps or overlaps. With 1000 child bytes and the cursor
  // at 200, the offset must be 200 and the length at most 800. Subtracting from child_bytes avoids
  // a sum that could overflow.
  if (offset != cursor || length > child_bytes - cursor) {
    throw format_error("child layout is not contiguous");
  }
  checked_text(value.find("name"), "record name");
  checked_text(value.find("dtype"), "record dtype");
  checked_text(value.find("sha256"), "record SHA-256", Pattern::Sha256);
  const Json* shape = value.find("shape");
  // An empty shape passes, and so does a dimension of zero; record_rows handles both.
  if (!shape->is_array() || shape->size() > 16) throw format_error("record shape is invalid");
  for (const Json& dimension : shape->as_array()) {
    checked_integer(&dimension, "shape dimension", 0, MAX_DIMENSION);
  }
  RecordCheck check{&value, cursor + length, std::nullopt};
  // Independent records name their own payload member. The other kinds must carry a null payload
  // and name a parent tensor instead.
  if (independent) {
    check.fallback =
        std::string(checked_text(value.find("payload"), "fallback payload", Pattern::Fallback));
  } else {
    if (!value.find("payload")->is_null()) {
      throw format_error("predicted record has an unexpected payload");
    }
    checked_text(value.find("parent_name"), "parent tensor");
  }
  if (context) {
    checked_text(value.find("scale_name"), "scale tensor");
    checked_text(value.find("bias_name"), "bias tensor");
    const auto groups =
        checked_integer(value.find("groups_per_row"), "groups per row", 1, MAX_GEOMETRY);
    const auto values =
        checked_integer(value.find("values_per_row"), "values per row", 1, MAX_GEOMETRY);
    // A row consists of whole groups of 64, the only group size the contract accepts: 3 groups
    // require 192 values.
    if (groups * 64 != values) throw format_error("record geometry is inconsistent");
  }
  return check;
}

// Shape [2, 3, 64] gives 6 rows, while [64], an empty shape and [0, 64] each give 1. The shape
// must have passed validate_record, since its dimensions are dereferenced unchecked.
std::uint64_t record_rows(const Json& record) {
  const base::JsonArray& shape = record.find("shape")->as_array();
  if (shape.size() < 2) return 1;
  std::uint64_t product = 1;
  for (std::size_t i = 0; i + 1 < shape.size(); ++i) {
    // Saturated: a product past 64 bits matches no length, and the caller's checks refuse it.
    if (base::mul_overflows(product, *shape[i].to_uint64(), product)) product = UINT64_MAX;
  }
  return product == 0 ? 1 : product;
}

}  // namespace detail

// Works from the outside in: ZIP table, manifest bytes, header fields, child, parent and prefix,
// records, both codecs, the full member set, and finally the budgets. Either the whole document is
// accepted or the first fault is thrown.
Json read_context_manifest(const Archive& archive, const PrivateMlxReadPolicy& policy) {
  using namespace detail;
  const MemberTable members = member_table(archive, policy);
  const auto manifest_entry = members.find(std::string(MANIFEST));
  // The size comes from the ZIP table, so an oversized manifest is refused before it is read.
  if (manifest_entry == members.end() ||
      manifest_entry->second->uncompressed_size > policy.max_manifest_bytes()) {
    throw format_error("manifest is missing or oversized");
  }
  base::Bytes bytes;
  try {
    bytes = archive.zip->read(*manifest_entry->second, policy.max_manifest_bytes());
  } catch (const base::ZipError&) {
    std::throw_with_nested(format_error("manifest is unreadable"));
  }
  Json document = parse_manifest(bytes);
  // Swapping with an empty temporary gives up the buffer's storage, which clear() would keep. Only
  // the parsed document is used from here on.
  base::Bytes().swap(bytes);

  // Read ahead of the schema check because the version decides which keys are allowed.
  const std::int64_t version = checked_integer(document.find("version"), "version", 1, 3);
  // Version 1 may come with or without the quantization key, so its presence selects the key set;
  // later versions must have it.
  if (version >= 2 || document.find("quantization") != nullptr) {
    exact_keys(&document,
               {"format", "version", "private_research_only", "child", "parent", "prefix",
                "records", "weight_codec", "scale_codec", "quantization"},
               "manifest");
  } else {
    exact_keys(&document,
               {"format", "version", "private_research_only", "child", "parent", "prefix",
                "records", "weight_codec", "scale_codec"},
               "manifest");
  }
  if (!is_text(document.find("format"), FORMAT)) {
    throw format_error("format or version is unsupported");
  }
  const Json* marker = document.find("private_research_only");
  // The marker must be the boolean true; a number or a string does not count.
  if (!marker->is_bool() || !marker->as_bool()) {
    throw format_error("archive lacks its private marker");
  }
  // Any accepted version other than the current one needs the policy's consent.
  const bool legacy = version != CURRENT_VERSION;
  if (legacy && !policy.allow_legacy_readers()) {
    throw format_error("legacy reader is disabled by policy");
  }
  const Contract contract = quantization_contract(document, version);

  // The policy limits are converted to the signed type that checked_integer takes as its bounds.
  const auto max_output = static_cast<std::int64_t>(policy.max_output_bytes());
  const auto max_archive = static_cast<std::int64_t>(policy.max_archive_bytes());
  const auto max_memory = static_cast<std::int64_t>(policy.max_memory_bytes());
  const Json& child = exact_keys(document.find("child"), {"sha256", "bytes"}, "child");
  const std::int64_t child_bytes =
      checked_integer(child.find("bytes"), "child bytes", 1, max_output);
  checked_text(child.find("sha256"), "child SHA-256", Pattern::Sha256);
  const Json& parent = exact_keys(document.find("parent"),
                                  {"sha256", "archive_sha256", "archive_bytes", "bytes"}, "parent");
  const std::int64_t parent_bytes =
      checked_integer(parent.find("bytes"), "parent bytes", 1, max_output);
  const std::int64_t parent_archive_bytes =
      checked_integer(parent.find("archive_bytes"), "parent archive bytes", 1, max_archive);
  checked_text(parent.find("sha256"), "parent SHA-256", Pattern::Sha256);
  checked_text(parent.find("archive_sha256"), "parent archive SHA-256", Pattern::Sha256);
  // The parent archive's name is fixed and not read from the manifest. Wrapping it as JSON lets
  // declared_member compare its declared size with the ZIP table in the same way as for the
  // others.
  const Json parent_archive_name{std::string(PARENT_ARCHIVE)};
  declared_member(members, &parent_archive_name, parent.find("archive_bytes"), "parent archive",
                  max_archive);
  const Json& prefix =
      exact_keys(document.find("prefix"), {"payload", "payload_bytes", "bytes"}, "prefix");
  const std::int64_t prefix_bytes =
      checked_integer(prefix.find("bytes"), "prefix bytes", 8, MAX_HEADER_BYTES);
  // The prefix must leave at least one byte for the records, which have a minimum length of 1. It
  // also establishes that the cursor starts below child_bytes.
  if (prefix_bytes >= child_bytes) throw format_error("prefix exceeds the child");
  // The member must exist with the declared size and also bear the one expected name.
  if (declared_member(members, prefix.find("payload"), prefix.find("payload_bytes"), "prefix",
                      MAX_HEADER_BYTES) != PREFIX_PAYLOAD) {
    throw format_error("prefix member is unsupported");
  }

  const Json* records = document.find("records");
  if (!records->is_array() || records->size() < 1 ||
      static_cast<std::int64_t>(records->size()) > MAX_RECORDS) {
    throw format_error("record count is invalid");
  }
  // These views point into the document, which therefore must not change during the loop. The
  // fallback names are owned copies, because the RecordCheck they come from lasts one pass only.
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::string> fallbacks;
  names.reserve(records->size());
  // The first record starts right after the prefix.
  std::int64_t cursor = prefix_bytes;
  std::uint64_t weight_total = 0;  // saturates: no count can then equal it
  std::uint64_t scale_total = 0;
  for (const Json& element : records->as_array()) {
    const RecordCheck check = validate_record(element, cursor, child_bytes);
    cursor = check.next_cursor;
    if (!names.insert(element.find("name")->as_string_view()).second) {
      throw format_error("child repeats a tensor");
    }
    const std::int64_t length = field(element, "length");
    if (check.fallback) {
      // Two records may not share a fallback member. The member count at the end also relies on
      // this set holding one name per fallback record.
      if (!fallbacks.insert(*check.fallback).second) {
        throw format_error("repeats a fallback member");
      }
      const auto member = members.find(*check.fallback);
      // The stored payload may exceed the tensor's length by a fixed slack, since compressing data
      // that does not shrink adds a little.
      if (member == members.end() ||
          member->second->uncompressed_size >
              static_cast<std::uint64_t>(length) + FALLBACK_SLACK_BYTES) {
        throw format_error("fallback member is inconsistent");
      }
    }
    const std::string_view codec = element.find("codec")->as_string_view();
    if (codec == "context-weight") {
      std::uint64_t values = 0;
      std::uint64_t bits = 0;
      // The length must equal the packed size, rounded up to whole bytes: 2 rows of 128 values at
      // 4 bits are 1024 bits, or 128 bytes. Adding the remainder separately avoids the overflow
      // that bits + 7 could cause.
      if (base::mul_overflows(record_rows(element),
                              static_cast<std::uint64_t>(field(element, "values_per_row")),
                              values) ||
          base::mul_overflows(values, static_cast<std::uint64_t>(contract.child_bits), bits) ||
          bits / 8 + (bits % 8 != 0 ? 1 : 0) != static_cast<std::uint64_t>(length)) {
        throw format_error("weight geometry is invalid");
      }
      if (base::add_overflows(weight_total, values, weight_total)) weight_total = UINT64_MAX;
    } else if (codec == "context-scale") {
      if (length % 2 != 0) throw format_error("scale tensor is not 16-bit aligned");
      // Counts bytes, not 16-bit values. The records lie end to end within child_bytes, so this
      // sum cannot wrap.
      scale_total += static_cast<std::uint64_t>(length);
    }
  }
  // The walk already keeps records from passing the end; this refuses a layout that stops short of
  // it.
  if (cursor != child_bytes) throw format_error("child size is inconsistent");

  // With 4 child bits there are 16 codes and 2 x 16 - 1 = 31 columns. Together with the offset of
  // -15 required below, they cover -15 to 15, each possible difference between two codes.
  const std::int64_t code_values = std::int64_t{1} << contract.child_bits;
  std::int64_t weight_rows = code_values * FRACTION_BINS;
  const std::int64_t columns = 2 * code_values - 1;
  std::optional<std::int64_t> inline_weight_total;
  const Json* weight_codec = document.find("weight_codec");
  const bool uses_weight_model = version >= 2;
  // Version 1 keeps its weight counts inside the manifest; later versions keep them in a ZIP
  // member and declare only type, shape, size and hash here.
  if (!uses_weight_model) {
    exact_keys(weight_codec,
               {"weights", "counts", "payload", "payload_bytes", "alphabet", "alphabet_offset",
                "fraction_bins", "block_weights"},
               "legacy weight codec");
    inline_weight_total =
        model_counts_total(weight_codec->find("counts"), weight_rows, columns, "weight");
  } else {
    exact_keys(weight_codec,
               {"weights", "payload", "payload_bytes", "alphabet", "alphabet_offset",
                "fraction_bins", "block_weights", "parent_code_modulus", "counts_dtype",
                "counts_shape", "model_payload", "model_payload_bytes", "model_payload_sha256"},
               "binary weight codec");
    const std::int64_t modulus =
        checked_integer(weight_codec->find("parent_code_modulus"), "parent-code modulus", 1, 256);
    if (modulus != PARENT_CODE_MODULUS) throw format_error("parent-code modulus is unsupported");
    // Must happen before the shape comparison, since the binary table has a set of rows for each
    // parent-code residue.
    weight_rows *= modulus;
    if (!is_text(weight_codec->find("counts_dtype"), "u32le") ||
        !pair_equals(weight_codec->find("counts_shape"), weight_rows, columns)) {
      throw format_error("binary weight model is invalid");
    }
    // Only name, size and the form of the hash are checked here. The contents are verified when
    // read_model_counts loads the model.
    if (declared_member(members, weight_codec->find("model_payload"),
                        weight_codec->find("model_payload_bytes"), "weight model",
                        max_memory) != WEIGHT_MODEL_PAYLOAD) {
      throw format_error("weight model member is unsupported");
    }
    checked_text(weight_codec->find("model_payload_sha256"), "weight model SHA-256",
                 Pattern::Sha256);
  }
  // These fields exist in both schemas, so one check serves both. The declared weight count must
  // equal the sum over all context-weight records.
  if (!number_equals(weight_codec->find("fraction_bins"), FRACTION_BINS) ||
      !number_equals(weight_codec->find("alphabet"), columns) ||
      !number_equals(weight_codec->find("alphabet_offset"), -(code_values - 1)) ||
      !number_equals(weight_codec->find("block_weights"), BLOCK_WEIGHTS) ||
      static_cast<std::uint64_t>(checked_integer(weight_codec->find("weights"), "weight count", 0,
                                                 INT64_MAX)) != weight_total) {
    throw format_error("weight codec geometry is invalid");
  }
  // Possible only for inline counts; with a binary model the counts have not been read at this
  // point.
  if (inline_weight_total && static_cast<std::uint64_t>(*inline_weight_total) != weight_total) {
    throw format_error("weight counts have the wrong total");
  }
  const std::string weight_payload =
      declared_member(members, weight_codec->find("payload"), weight_codec->find("payload_bytes"),
                      "weight corrections", max_memory);
  // MemberWords::next hands the stream out in words of four bytes, so the size must be a multiple
  // of four. The lookup with at() cannot fail, as declared_member has just found this name.
  if (weight_payload != WEIGHT_PAYLOAD || members.at(weight_payload)->uncompressed_size % 4 != 0) {
    throw format_error("weight correction stream is unsupported");
  }

  const Json* scale_codec = document.find("scale_codec");
  // The scale model moves to its own member only in the current version, so a manifest can combine
  // a binary weight model with inline scale counts.
  const bool uses_scale_model = version == CURRENT_VERSION;
  if (!uses_scale_model) {
    exact_keys(scale_codec, {"raw_bytes", "counts", "payload", "payload_bytes"},
               "legacy scale codec");
    // The inline table has 2 rows of 256 columns and counts bytes, hence the comparison with a
    // total of byte lengths.
    if (static_cast<std::uint64_t>(
            model_counts_total(scale_codec->find("counts"), 2, 256, "scale")) != scale_total) {
      throw format_error("scale counts have the wrong total");
    }
  } else {
    exact_keys(scale_codec,
               {"raw_bytes", "payload", "payload_bytes", "kind", "context_bits", "alphabet",
                "delta_min", "counts_dtype", "counts_shape", "model_payload", "model_payload_bytes",
                "model_payload_sha256"},
               "scale codec");
    // Checked first because it is also the column count that counts_shape has to show; the row
    // count is 2 to the power of SCALE_CONTEXT_BITS.
    const std::int64_t alphabet =
        checked_integer(scale_codec->find("alphabet"), "scale alphabet", 1, 65536);
    // The range spans all differences between two 16-bit values. Only the range is checked; the
    // value itself is not needed here.
    checked_integer(scale_codec->find("delta_min"), "scale delta minimum", -65535, 65535);
    if (!is_text(scale_codec->find("kind"), "ulp-delta-context-v1") ||
        !number_equals(scale_codec->find("context_bits"), SCALE_CONTEXT_BITS) ||
        !is_text(scale_codec->find("counts_dtype"), "u32le") ||
        !pair_equals(scale_codec->find("counts_shape"), std::int64_t{1} << SCALE_CONTEXT_BITS,
                     alphabet)) {
      throw format_error("scale codec geometry is invalid");
    }
    if (declared_member(members, scale_codec->find("model_payload"),
                        scale_codec->find("model_payload_bytes"), "scale model",
                        max_memory) != SCALE_MODEL_PAYLOAD) {
      throw format_error("scale model member is unsupported");
    }
    checked_text(scale_codec->find("model_payload_sha256"), "scale model SHA-256", Pattern::Sha256);
  }
  // Applies to both scale schemas: the declared raw size must equal the summed lengths of the
  // context-scale records.
  if (static_cast<std::uint64_t>(checked_integer(scale_codec->find("raw_bytes"), "raw scale bytes",
                                                 0, max_output)) != scale_total) {
    throw format_error("scale byte total is inconsistent");
  }
  const std::string scale_payload =
      declared_member(members, scale_codec->find("payload"), scale_codec->find("payload_bytes"),
                      "scale corrections", max_memory);
  // The same whole-word rule as for the weight corrections; an empty stream also satisfies it.
  if (scale_payload != SCALE_PAYLOAD || members.at(scale_payload)->uncompressed_size % 4 != 0) {
    throw format_error("scale correction stream is unsupported");
  }

  // Every expected member was found above, so equal counts make the sets equal.
  const std::size_t expected =
      5 + fallbacks.size() + (uses_weight_model ? 1 : 0) + (uses_scale_model ? 1 : 0);
  if (members.size() != expected) throw format_error("ZIP has undeclared members");

  // Child and parent both count as output, and the second figure adds the parent archive on top of
  // them.
  const std::int64_t output_bytes = child_bytes + parent_bytes;
  private_mlx_policy::check_working_budget(policy, output_bytes,
                                           output_bytes + parent_archive_bytes);
  // Comes last, so a fault in the archive itself is reported before a memory budget that is too
  // small.
  if (policy.max_memory_bytes() <
      static_cast<std::uint64_t>(private_mlx_policy::COMPILED_MAX_MEMORY_BYTES)) {
    throw format_error("requires a 512 MiB memory budget");
  }
  // Added only after the canonical comparison and the key check. A manifest that already contains
  // this key fails exact_keys, so the value comes from the contract settled above, including the
  // version 1 defaults.
  document["_private_quantization"] = base::JsonObject{{"child_bits", contract.child_bits},
                                                       {"group_size", contract.group_size},
                                                       {"parent_bits", contract.parent_bits}};
  return document;
}

}  // namespace vellox::private_mlx_context_reader
