/*
 * Locates the offload receipt and intents of a catalog object and decides whether their contents
 * can be relied on. The path builders place these files in the object's directory; the readers
 * load a document with a size limit, run it through small null-tolerant predicates and throw
 * IntegrityError on a mismatch. A receipt first passes the checks shared by its three sources,
 * then its source text selects the version and the exact member set, and its timestamp is parsed
 * last. The Hub provenance test and the ISO date parser report failure as an empty optional
 * instead of throwing. No state changes between calls.
 */
#include "vellox/catalog/smart_offload_catalog.hpp"

#include <initializer_list>

#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"

namespace vellox::smart_offload_catalog {

using base::Json;
using errors::IntegrityError;
namespace fs = std::filesystem;

namespace {

// Kept as a named object because same_integer takes pointers; it stands for both the intent
// version and the coverage schema.
const Json ONE(1);

// Members that every receipt carries whatever its source. A member added here becomes mandatory
// for all three receipt kinds at once, because has_exactly refuses missing and unknown names
// alike.
const std::initializer_list<std::string_view> COMMON_FIELDS = {
    "format", "version", "source", "digest", "source_artifact_id", "stored_size", "offloaded_at"};

// Equal counts together with every name being found leave no room for an unknown member. This
// holds only while the two lists repeat no name. A custody receipt, for example, must have 7
// common plus 4 extra members, so a twelfth member fails on the count alone.
bool has_exactly(const Json& document, std::initializer_list<std::string_view> common,
                 std::initializer_list<std::string_view> extra) {
  if (document.size() != common.size() + extra.size()) return false;
  for (const std::string_view key : common) {
    if (document.find(key) == nullptr) return false;
  }
  for (const std::string_view key : extra) {
    if (document.find(key) == nullptr) return false;
  }
  return true;
}

bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

bool is_digest_member(const Json& document, std::string_view key) {
  const Json* value = document.find(key);
  return value != nullptr && format::is_digest(*value);
}

// Equality of JSON values where an integer is expected: only an equal integer matches.
bool same_integer(const Json* value, const Json* expected) {
  // Two missing members do not count as equal, so metadata without a stored size cannot match a
  // receipt without one.
  return value != nullptr && expected != nullptr && value->is_integer() && expected->is_integer() &&
         *value == *expected;
}

// An integer that does not fit in 64 signed bits turns into 0 here and is refused along with zero
// and negative values.
bool positive_integer(const Json* value) {
  return value != nullptr && value->is_integer() && value->to_int64().value_or(0) > 0;
}

// Counts the UTF-8 bytes that are not continuation bytes (binary 10xxxxxx). The two bytes C3 A9 of
// an accented e give 1, since A9 & 0xC0 is 0x80. Malformed text is counted the same way and not
// reported.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Digits of a fixed count at `at`; advances `at`.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // The length is tested before any character is read, and `at` moves only after all digits have
  // been accepted.
  if (text.size() < at + count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

// HH[:MM[:SS[.fraction]]] from `at`; false when it does not parse.
bool parse_clock(std::string_view text, std::size_t& at, bool allow_fraction) {
  const auto hour = digits(text, at, 2);
  if (!hour || *hour > 23) return false;
  // Stopping early is a success here, and what follows is left to the caller. For "1230" the hour
  // 12 is taken and `at` stays on the 3, which parse_iso_datetime then refuses because it expects
  // a sign or the end.
  if (at == text.size() || text[at] != ':') return true;
  ++at;
  const auto minute = digits(text, at, 2);
  if (!minute || *minute > 59) return false;
  if (at == text.size() || text[at] != ':') return true;
  ++at;
  const auto second = digits(text, at, 2);
  // A leap second written as 60 is refused.
  if (!second || *second > 59) return false;
  if (at < text.size() && (text[at] == '.' || text[at] == ',') && allow_fraction) {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A separator needs at least one digit after it, while the number of digits has no upper
    // limit.
    if (at == start) return false;
  }
  return true;
}

}  // namespace

// All three sources share this one file name, so an object has a single receipt and its source
// member tells which rules apply.
fs::path catalog_offload_receipt_path(const fs::path& root, std::string_view digest) {
  return catalog::detail::object_dir(root, digest) / "offload.json";
}

namespace detail {

fs::path protected_storage_intent_path(const fs::path& root, std::string_view digest) {
  return catalog::detail::object_dir(root, digest) / "offload-intent.json";
}

// Has its own name beside the custody intent, so neither kind of intent overwrites the other.
fs::path k2k_intent_path(const fs::path& root, std::string_view digest) {
  return catalog::detail::object_dir(root, digest) / "k2k-offload-intent.json";
}

// The id goes into the file name unchanged. In the form canonical_operation_id accepts it holds
// only hex digits and dashes, so it cannot bring in a path separator.
fs::path retiring_payload_path(const fs::path& root, std::string_view digest,
                               std::string_view operation_id) {
  return catalog::detail::object_dir(root, digest) /
         (".payload.k2k-retiring-" + std::string(operation_id));
}

// The length is 32 hex digits plus 4 dashes. Upper-case digits are refused, so an id has one
// spelling and can be compared as plain text. The UUID version and variant digits are not
// examined.
std::optional<std::string> canonical_operation_id(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->as_string();
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return text;
}

std::optional<bool> parse_iso_datetime(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || at == text.size() || text[at] != '-') return std::nullopt;
  ++at;
  const auto month = digits(text, at, 2);
  if (!month || at == text.size() || text[at] != '-') return std::nullopt;
  ++at;
  const auto day = digits(text, at, 2);
  // The month range must be settled before the month is used as an index into DAYS below.
  if (!day || *year < 1 || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 is a leap year, so 02-29 passes as 28 + 1; 1900 divides by 100 but not by 400, so its
  // February ends at 28.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*day > DAYS[*month - 1] + (*month == 2 && leap ? 1 : 0)) return std::nullopt;
  if (at == text.size()) return false;  // a date alone is a local midnight
  if (text[at] != 'T' && text[at] != ' ') return std::nullopt;
  ++at;
  if (!parse_clock(text, at, true)) return std::nullopt;
  if (at == text.size()) return false;
  // Only a signed offset is understood. A trailing Z is refused here, which is why the receipt
  // check rewrites it first.
  if (text[at] != '+' && text[at] != '-') return std::nullopt;
  ++at;
  // The offset is read as a clock time, so it stays below 24 hours, and nothing may follow it.
  if (!parse_clock(text, at, true) || at != text.size()) return std::nullopt;
  return true;
}

Json read_protected_storage_intent(const fs::path& root, std::string_view digest,
                                   const IntentExpectation& expected) {
  Json intent =
      catalog::detail::read_json(protected_storage_intent_path(root, digest), MAX_RECEIPT_BYTES);
  const Json size(expected.stored_size);
  // Every identity member must equal what the caller expects, so an intent written for another
  // object or another size fails. The operation id is checked for form only; the caller learns its
  // value from the returned document.
  const bool valid = has_exactly(intent,
                                 {"format", "version", "artifact_ref_hash", "object_sha256",
                                  "source_artifact_id", "stored_size", "operation_id"},
                                 {}) &&
                     is_text(intent.find("format"), PROTECTED_STORAGE_INTENT_FORMAT) &&
                     same_integer(intent.find("version"), &ONE) &&
                     is_text(intent.find("artifact_ref_hash"), expected.artifact_ref_hash) &&
                     is_text(intent.find("object_sha256"), expected.object_sha256) &&
                     is_text(intent.find("source_artifact_id"), expected.source_artifact_id) &&
                     same_integer(intent.find("stored_size"), &size) &&
                     canonical_operation_id(intent.find("operation_id"));
  if (!valid) {
    throw IntegrityError("catalog object " + std::string(digest) +
                         " has an invalid offload intent");
  }
  return intent;
}

// Walks relationships, recovery, provenance and source, and gives an empty result as soon as a
// link is absent or of the wrong kind. On success the whole provenance object is returned, not
// just its source part.
std::optional<Json> huggingface_recovery_provenance(const Json& record) {
  const Json* relationships = record.find("relationships");
  const Json* recovery = relationships == nullptr ? nullptr : relationships->find("recovery");
  if (recovery == nullptr || !recovery->is_object() ||
      !is_text(recovery->find("provider"), "huggingface")) {
    return std::nullopt;
  }
  const Json* provenance = recovery->find("provenance");
  const Json* source = provenance == nullptr ? nullptr : provenance->find("source");
  if (provenance == nullptr || !provenance->is_object() || source == nullptr ||
      !source->is_object()) {
    return std::nullopt;
  }
  const Json* identifier = source->find("identifier");
  const Json* revision = source->find("revision");
  if (!is_text(source->find("type"), "hub") || identifier == nullptr || !identifier->is_string() ||
      identifier->as_string().empty() || revision == nullptr || !revision->is_string()) {
    return std::nullopt;
  }
  const std::string& commit = revision->as_string();
  // Only a full 40-digit lower-case commit hash counts as pinned. A branch name such as "main" or
  // a shortened hash is refused, since it could come to mean other content.
  if (commit.size() != 40) return std::nullopt;
  for (const char c : commit) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return *provenance;
}

}  // namespace detail

Json read_catalog_offload_receipt(const fs::path& root, std::string_view digest,
                                  const Json& metadata) {
  Json receipt =
      catalog::detail::read_json(catalog_offload_receipt_path(root, digest), MAX_RECEIPT_BYTES);
  detail::check_catalog_offload_receipt(receipt, digest, metadata);
  return receipt;
}

// Also usable on a receipt that has not been written yet, so it repeats limits that reading a file
// would impose. From the metadata it uses the stored size alone.
void detail::check_catalog_offload_receipt(const Json& receipt, std::string_view digest,
                                           const Json& metadata) {
  const std::string prefix = "catalog object " + std::string(digest);
  const Json* source = receipt.find("source");
  const Json* offloaded_at = receipt.find("offloaded_at");
  const bool common = is_text(receipt.find("format"), OFFLOAD_RECEIPT_FORMAT) &&
                      is_text(receipt.find("digest"), digest) &&
                      (is_text(source, OFFLOAD_SOURCE) ||
                       is_text(source, PROTECTED_STORAGE_SOURCE) || is_text(source, K2K_SOURCE)) &&
                      is_digest_member(receipt, "source_artifact_id") &&
                      same_integer(receipt.find("stored_size"), metadata.find("stored_size")) &&
                      offloaded_at != nullptr && offloaded_at->is_string() &&
                      code_points(offloaded_at->as_string()) <= 40;
  // Past this point `source` and `offloaded_at` are known to be non-null strings, which the
  // unguarded as_string calls below depend on.
  if (!common) throw IntegrityError(prefix + " has an invalid offload receipt");
  const Json* version = receipt.find("version");
  // An integer too large for 64 bits yields an empty optional, which equals no expected version.
  const auto version_is = [&](std::int64_t expected) {
    return version != nullptr && version->is_integer() && version->to_int64() == expected;
  };
  if (source->as_string() == OFFLOAD_SOURCE) {
    if (!version_is(OFFLOAD_RECEIPT_VERSION) || !has_exactly(receipt, COMMON_FIELDS, {})) {
      throw IntegrityError(prefix + " has an invalid Hub offload receipt");
    }
  } else if (source->as_string() == PROTECTED_STORAGE_SOURCE) {
    const Json* custody = receipt.find("custody_document");
    // The order matters: has_exactly proves that custody_document exists before `custody` is
    // dereferenced further along the chain.
    const bool valid =
        version_is(PROTECTED_STORAGE_RECEIPT_VERSION) &&
        has_exactly(receipt, COMMON_FIELDS,
                    {"artifact_ref_hash", "object_sha256", "custody_document", "operation_id"}) &&
        is_digest_member(receipt, "artifact_ref_hash") &&
        is_digest_member(receipt, "object_sha256") && custody->is_string() &&
        !custody->as_string().empty() && custody->as_string().size() <= MAX_RECEIPT_BYTES &&
        detail::canonical_operation_id(receipt.find("operation_id"));
    if (!valid) throw IntegrityError(prefix + " has an invalid custody receipt");
  } else {
    // A lambda lets each failed test return at once while they all end in the same error below.
    const auto valid = [&]() -> bool {
      if (!version_is(K2K_RECEIPT_VERSION)) return false;
      // Must come before the lookups that follow, which dereference the result of find without a
      // null test.
      if (!has_exactly(
              receipt, COMMON_FIELDS,
              {"asset_id", "revision_id", "object_sha256", "attestation_id", "coverage_generation",
               "expires_unix", "authorizes_local_removal", "coverage_document", "operation_id"})) {
        return false;
      }
      if (*receipt.find("authorizes_local_removal") != Json(true)) return false;
      for (const char* key : {"asset_id", "revision_id", "object_sha256", "attestation_id"}) {
        if (!is_digest_member(receipt, key)) return false;
      }
      // Only the sign is tested; the current time plays no part in the result.
      if (!positive_integer(receipt.find("coverage_generation")) ||
          !positive_integer(receipt.find("expires_unix"))) {
        return false;
      }
      const Json& envelope = *receipt.find("coverage_document");
      // Six members in total and the six names found below make the envelope's member set exact.
      if (!envelope.is_object() || envelope.size() != 6) return false;
      for (const char* key : {"algorithm", "format", "key_id", "payload", "schema", "signature"}) {
        if (envelope.find(key) == nullptr) return false;
      }
      if (!is_text(envelope.find("algorithm"), "ed25519") ||
          !is_text(envelope.find("format"), "vellox-k2k-coverage-attestation") ||
          !same_integer(envelope.find("schema"), &ONE)) {
        return false;
      }
      const Json& payload = *envelope.find("payload");
      if (!payload.is_object()) return false;
      // Ties the attested payload to the receipt around it, so coverage of one object cannot serve
      // for another. Payload name comes first, receipt name second; they differ for the hash and
      // for the size, where "bytes" must equal "stored_size". The payload may carry further
      // members.
      const std::pair<const char*, const char*> pairs[] = {
          {"attestation_id", "attestation_id"},
          {"asset_id", "asset_id"},
          {"revision_id", "revision_id"},
          {"sha256", "object_sha256"},
          {"bytes", "stored_size"},
          {"coverage_generation", "coverage_generation"},
          {"expires_unix", "expires_unix"}};
      for (const auto& [inner, outer] : pairs) {
        const Json* value = payload.find(inner);
        const Json* expected = receipt.find(outer);
        if (value == nullptr) return false;
        // `expected` cannot be null, as the earlier checks proved each receipt member present.
        // Numbers go through same_integer so that only an integer matches an integer.
        if (expected->is_integer() ? !same_integer(value, expected) : *value != *expected) {
          return false;
        }
      }
      const Json* removal = payload.find("authorizes_local_removal");
      if (removal == nullptr || *removal != Json(true)) return false;
      if (format::canonical_json(envelope).size() > MAX_RECEIPT_BYTES) return false;
      return detail::canonical_operation_id(receipt.find("operation_id")).has_value();
    };
    if (!valid()) throw IntegrityError(prefix + " has an invalid K2K receipt");
  }
  std::string stamp = offloaded_at->as_string();
  // Turns "10:00:00Z" into "10:00:00+00:00" on a copy, leaving the receipt as read. The inserted
  // text contains no Z, so the loop ends. A second Z would produce a second offset, which the
  // parser refuses.
  for (std::size_t at = stamp.find('Z'); at != std::string::npos; at = stamp.find('Z', at)) {
    stamp.replace(at, 1, "+00:00");
  }
  const std::optional<bool> aware = detail::parse_iso_datetime(stamp);
  if (!aware) throw IntegrityError(prefix + " has an invalid offload timestamp");
  // A time without an offset names no definite instant, so it is refused separately from one that
  // does not parse.
  if (!*aware) throw IntegrityError(prefix + " has a non-UTC offload timestamp");
}

}  // namespace vellox::smart_offload_catalog
