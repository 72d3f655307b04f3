// The check of a coverage attestation: byte-exact canonical form, the envelope's shape and the
// payload's binding to the request that asked for it. The signature is the network agent's to
// verify.
#include <exception>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/k2k_coverage/k2k_coverage.hpp"

namespace vellox::console::k2k_coverage {
namespace {

using base::Json;
using base::JsonObject;

// A null pointer is accepted and gives false, so the result of a member lookup can be passed in
// unchecked.
bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

// Upper-case digits are refused, so one digest has only one accepted spelling.
bool is_hex64(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view text = value->as_string_view();
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty when the member is absent or not an integer. An empty optional never equals a plain
// number, so a comparison such as `== 1` then fails without a check of its own.
std::optional<std::int64_t> integer(const Json* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_int64();
}

// An integer above `bound`; one beyond 64 bits counts by its sign.
bool integer_above(const Json* value, std::int64_t bound) {
  if (value == nullptr || !value->is_integer()) return false;
  // Has to come before the line below, which dereferences the 64-bit conversion unchecked. The
  // sign is enough, because a value outside the 64-bit range lies beyond every possible bound.
  if (value->is_big_integer()) return !value->integer_text().starts_with('-');
  return *value->to_int64() > bound;
}

}  // namespace

K2kCoverageEvidence parse_coverage_attestation(base::ByteView document,
                                               const CoverageRequest& request,
                                               std::int64_t now_unix) {
  // Checked first, so the parser is given neither an empty document nor one over the limit.
  if (document.empty() || document.size() > MAX_COVERAGE_DOCUMENT_BYTES) {
    throw K2kCoverageProtocolError("K2K coverage response size is invalid");
  }
  const std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
  Json envelope;
  try {
    // The reader may be lenient because strictness comes from the byte comparison further down.
    envelope = base::parse_json(text, base::JsonReadOptions::lenient());
  } catch (const base::JsonParseError&) {
    // The parse error stays attached as the nested cause.
    std::throw_with_nested(K2kCoverageProtocolError("K2K coverage response is invalid"));
  }
  bool canonical = envelope.is_object();
  if (canonical) {
    try {
      // Writes the parsed value again and compares it with the received bytes, so any difference
      // from the canonical spelling is refused.
      canonical = format::canonical_json(envelope) == text;
    } catch (const std::exception&) {
      canonical = false;  // a value canonical JSON cannot write (NaN)
    }
  }
  if (!canonical) throw K2kCoverageProtocolError("K2K coverage response is not canonical");
  const JsonObject& object = envelope.as_object();
  // Exactly six members, together with the six distinct names checked below, leaves no room for an
  // unknown one.
  if (object.size() != 6) throw K2kCoverageProtocolError("K2K coverage response is invalid");
  for (const char* key : {"algorithm", "format", "key_id", "payload", "schema", "signature"}) {
    if (!object.contains(key)) throw K2kCoverageProtocolError("K2K coverage response is invalid");
  }
  const Json* payload = envelope.find("payload");
  // Gives null for a payload that is not an object, which the checks below count as a failed
  // match.
  const auto field = [&](const char* key) -> const Json* {
    return payload->is_object() ? payload->find(key) : nullptr;
  };
  const Json* removal = payload->is_object() ? field("authorizes_local_removal") : nullptr;
  const std::optional<std::int64_t> bytes = integer(field("bytes"));
  // The chain stops at the first failure, so `removal` is tested for null and type before it is
  // read. Expiry must be strictly later than `now_unix`; an equal second fails. The placement
  // bound is one below the request: with 3 asked, the attested number must be above 2, so 3 and 5
  // pass and 2 does not.
  const bool bound =
      is_text(envelope.find("algorithm"), "ed25519") &&
      is_text(envelope.find("format"), "vellox-k2k-coverage-attestation") &&
      integer(envelope.find("schema")) == 1 && payload->is_object() &&
      is_text(field("product_namespace"), "ai") && is_text(field("asset_id"), request.asset_id) &&
      is_text(field("revision_id"), request.revision_id) &&
      is_text(field("sha256"), request.sha256) && bytes == request.bytes_count &&
      removal != nullptr && removal->is_bool() && removal->as_bool() &&
      integer_above(field("expires_unix"), now_unix) && is_hex64(field("account_subject")) &&
      integer_above(field("minimum_verified_placements"), request.minimum_verified_placements - 1);
  if (!bound) throw K2kCoverageProtocolError("K2K coverage response binding is invalid");
  // Only `account_subject` comes from the attestation, since the request does not carry one, and
  // the check above proved it present. The rest repeats the request: 3 placements asked and 5
  // attested still gives 3 here. It must be built before the envelope is moved, because `field`
  // reads from the envelope.
  Json expectation(
      JsonObject{{"account_subject", *field("account_subject")},
                 {"asset_id", Json(request.asset_id)},
                 {"bytes", Json(request.bytes_count)},
                 {"minimum_verified_placements", Json(request.minimum_verified_placements)},
                 {"product_namespace", Json("ai")},
                 {"revision_id", Json(request.revision_id)},
                 {"sha256", Json(request.sha256)}});
  return {.attestation = std::move(envelope), .expectation = std::move(expectation)};
}

}  // namespace vellox::console::k2k_coverage
