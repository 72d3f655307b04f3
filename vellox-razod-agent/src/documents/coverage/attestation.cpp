/*
 * Reads a signed coverage attestation and accepts it only if its text, signature, times,
 * placements and binding to the caller's expectation all hold. parse_coverage_attestation drives
 * the work: canonical text first, then the exact members, the key lookup, the signature and last
 * the claims. canonical_value is the common ground, since the document check, the signed bytes and
 * the attestation id all rest on the same text form. The internal readers throw Refused, which
 * read_envelope and read_expectation turn back into an error value. Nothing is kept between calls;
 * the caller supplies the keyring, issuer, time and expectation.
 */
#include "vellox-razod-agent/src/documents/coverage/attestation.hpp"

#include <exception>
#include <initializer_list>
#include <set>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"

#ifndef VELLOX_RAZOD_COORDINATION_HOST
// A build that defines this macro beforehand replaces the default host.
#define VELLOX_RAZOD_COORDINATION_HOST "coordination.vellox.ai"
#endif

namespace vellox_razod_agent::coverage {
namespace {

// Reading fails by throwing this kind; the public readers turn it back into a value.
struct Refused {
  CoverageError error;
};

// Walks arrays and objects depth first and stops at the first float, so one 1.5 at any depth
// refuses the whole value. Null, booleans, strings and integers pass through the default branch.
bool no_floats(const base::Json& value) {
  switch (value.kind()) {
    case base::JsonKind::Float:
      return false;
    case base::JsonKind::Array:
      for (const base::Json& item : value.as_array()) {
        if (!no_floats(item)) return false;
      }
      return true;
    case base::JsonKind::Object:
      for (const auto& member : value.as_object()) {
        if (!no_floats(member.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

// An object with exactly `names` as members.
const base::JsonObject& exact_object(const base::Json& value,
                                     std::initializer_list<std::string_view> names) {
  if (!value.is_object()) throw Refused{CoverageError::InvalidSchema};
  const base::JsonObject& object = value.as_object();
  // Equal size plus the presence of every distinct name leaves no room for an unknown member. With
  // eight names, a ninth member fails here and a misspelt one fails in the loop.
  if (object.size() != names.size()) throw Refused{CoverageError::InvalidSchema};
  for (std::string_view name : names) {
    if (!object.contains(name)) throw Refused{CoverageError::InvalidSchema};
  }
  return object;
}

// A missing member and one of the wrong type give the same error, as in number and truth below.
std::string text(const base::JsonObject& object, std::string_view name) {
  const base::Json* value = object.find(name);
  if (!value || !value->is_string()) throw Refused{CoverageError::InvalidSchema};
  return std::string(value->as_string_view());
}

std::uint64_t number(const base::JsonObject& object, std::string_view name) {
  const base::Json* value = object.find(name);
  if (!value || !value->is_integer()) throw Refused{CoverageError::InvalidSchema};
  // An integer can still lie outside the unsigned 64-bit range, as -1 does, and is then refused
  // rather than wrapped.
  const std::optional<std::uint64_t> n = value->to_uint64();
  if (!n) throw Refused{CoverageError::InvalidSchema};
  return *n;
}

bool truth(const base::JsonObject& object, std::string_view name) {
  const base::Json* value = object.find(name);
  if (!value || !value->is_bool()) throw Refused{CoverageError::InvalidSchema};
  return value->as_bool();
}

CoverageAttestationPlacement read_placement(const base::Json& value) {
  const auto& o =
      exact_object(value, {"placement_id", "peer_subject", "installation_subject", "lease_id",
                           "receipt_id", "restore_probe_id", "verified_unix", "expires_unix"});
  return CoverageAttestationPlacement{.placement_id = text(o, "placement_id"),
                                      .peer_subject = text(o, "peer_subject"),
                                      .installation_subject = text(o, "installation_subject"),
                                      .lease_id = text(o, "lease_id"),
                                      .receipt_id = text(o, "receipt_id"),
                                      .restore_probe_id = text(o, "restore_probe_id"),
                                      .verified_unix = number(o, "verified_unix"),
                                      .expires_unix = number(o, "expires_unix")};
}

// Checks the shape only: names and types. Ranges, times and the number of placements are left to
// validate_claims.
CoverageClaims read_claims(const base::Json& value) {
  const auto& o =
      exact_object(value, {"format", "schema", "attestation_id", "issuer", "product_namespace",
                           "account_subject", "asset_id", "revision_id", "sha256", "bytes",
                           "coverage_generation", "minimum_verified_placements", "placements",
                           "issued_unix", "expires_unix", "authorizes_local_removal"});
  CoverageClaims claims{.format = text(o, "format"),
                        .schema = number(o, "schema"),
                        .attestation_id = text(o, "attestation_id"),
                        .issuer = text(o, "issuer"),
                        .product_namespace = text(o, "product_namespace"),
                        .account_subject = text(o, "account_subject"),
                        .asset_id = text(o, "asset_id"),
                        .revision_id = text(o, "revision_id"),
                        .sha256 = text(o, "sha256"),
                        .bytes = number(o, "bytes"),
                        .coverage_generation = number(o, "coverage_generation"),
                        .minimum_verified_placements = number(o, "minimum_verified_placements"),
                        .placements = {},
                        .issued_unix = number(o, "issued_unix"),
                        .expires_unix = number(o, "expires_unix"),
                        .authorizes_local_removal = truth(o, "authorizes_local_removal")};
  // The pointer can be used without a null check because exact_object has already established that
  // the member exists.
  const base::Json* placements = o.find("placements");
  if (!placements->is_array()) throw Refused{CoverageError::InvalidSchema};
  for (const base::Json& item : placements->as_array()) {
    // Document order is kept, since validate_claims requires the placements to be sorted and the
    // signature covers their order.
    claims.placements.push_back(read_placement(item));
  }
  return claims;
}

// The members must be exactly these six, so an unsigned extra field can't ride along in the
// envelope.
CoverageAttestationEnvelope read_envelope_or_throw(const base::Json& value) {
  const auto& o =
      exact_object(value, {"algorithm", "format", "schema", "key_id", "payload", "signature"});
  return CoverageAttestationEnvelope{.algorithm = text(o, "algorithm"),
                                     .format = text(o, "format"),
                                     .schema = number(o, "schema"),
                                     .key_id = text(o, "key_id"),
                                     .payload = read_claims(*o.find("payload")),
                                     .signature = text(o, "signature")};
}

base::Json placement_json(const CoverageAttestationPlacement& p) {
  return base::JsonObject{{"expires_unix", p.expires_unix},
                          {"installation_subject", p.installation_subject},
                          {"lease_id", p.lease_id},
                          {"peer_subject", p.peer_subject},
                          {"placement_id", p.placement_id},
                          {"receipt_id", p.receipt_id},
                          {"restore_probe_id", p.restore_probe_id},
                          {"verified_unix", p.verified_unix}};
}

}  // namespace

std::string_view default_coordination_host() noexcept { return VELLOX_RAZOD_COORDINATION_HOST; }

// Every fetch error shares one code, so the argument is not looked at.
std::string_view code(CoverageFetchError) noexcept { return "k2k_coverage_fetch_unavailable"; }

// Gives a value its one text: members sorted by name, no floats, one line feed at the end. An
// object written with b before a comes out with a first. Changing this form would invalidate
// existing signatures and attestation ids.
CoverageResult<std::string> canonical_value(const base::Json& value) {
  if (!no_floats(value)) return CoverageError::InvalidSchema;
  std::string out = base::write_json(value, base::JsonWriteOptions{.sort_keys = true});
  out.push_back('\n');
  // The line feed counts towards the limit.
  if (out.size() > MAX_COVERAGE_TEXT_BYTES) return CoverageError::TooLarge;
  return out;
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(base::as_bytes(bytes)); }

// The first character must be a letter or digit, so "k-1" passes and "-k1" does not. The ranges
// are spelt out in ASCII, which keeps the result independent of the locale.
bool is_identifier(std::string_view text, std::size_t max_length) {
  // The empty case must be settled before front() is called below.
  if (text.empty() || text.size() > max_length) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

bool is_hex64(std::string_view text) noexcept { return base::is_lower_hex(text, 64); }

// All or nothing: one bad entry refuses the whole list, and a keyring made here holds one to eight
// keys.
CoverageResult<CoverageKeyring> CoverageKeyring::create(
    const std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>>& keys) {
  CoverageKeyring keyring;
  for (const auto& [key_id, key] : keys) {
    // The size is tested before the insertion, so the ninth key is refused. A repeated id is an
    // error, not a replacement of the earlier key, and the key bytes must decode to a curve point.
    if (!is_identifier(key_id, 100) || keyring.keys_.size() >= 8 ||
        keyring.keys_.contains(key_id) || !base::crypto::ed25519_point_decodes(key)) {
      return CoverageError::InvalidSchema;
    }
    keyring.keys_.emplace(key_id, key);
  }
  if (keyring.keys_.empty()) return CoverageError::InvalidSchema;
  return keyring;
}

// The pointer refers into the keyring and is good only as long as the keyring lives unchanged;
// null means an unknown id.
const std::array<std::uint8_t, 32>* CoverageKeyring::find(std::string_view key_id) const {
  const auto found = keys_.find(key_id);
  return found == keys_.end() ? nullptr : &found->second;
}

// Both the signed bytes and the attestation id are computed from this value. A field added to the
// claims must be added here and in read_claims alike, or it would be read without being covered by
// the signature.
base::Json CoverageClaims::to_json() const {
  base::JsonArray list;
  // Sorting of member names doesn't touch arrays, so the placements stay in the order they were
  // read.
  for (const auto& p : placements) list.push_back(placement_json(p));
  return base::JsonObject{{"account_subject", account_subject},
                          {"asset_id", asset_id},
                          {"attestation_id", attestation_id},
                          {"authorizes_local_removal", authorizes_local_removal},
                          {"bytes", bytes},
                          {"coverage_generation", coverage_generation},
                          {"expires_unix", expires_unix},
                          {"format", format},
                          {"issued_unix", issued_unix},
                          {"issuer", issuer},
                          {"minimum_verified_placements", minimum_verified_placements},
                          {"placements", std::move(list)},
                          {"product_namespace", product_namespace},
                          {"revision_id", revision_id},
                          {"schema", schema},
                          {"sha256", sha256}};
}

// Leaves out the signature, which can't cover itself.
base::Json CoverageAttestationEnvelope::unsigned_json() const {
  return base::JsonObject{{"algorithm", algorithm},
                          {"format", format},
                          {"key_id", key_id},
                          {"payload", payload.to_json()},
                          {"schema", schema}};
}

base::Json CoverageAttestationEnvelope::to_json() const {
  base::Json value = unsigned_json();
  value["signature"] = signature;
  return value;
}

// The signed message is the domain, a zero byte and the canonical unsigned envelope with its line
// feed. The domain keeps a signature made for another kind of message from verifying here.
CoverageResult<std::string> CoverageAttestationEnvelope::signing_bytes() const {
  CoverageResult<std::string> text = canonical_value(unsigned_json());
  if (const auto* error = std::get_if<CoverageError>(&text)) return *error;
  std::string out(ATTESTATION_DOMAIN);
  // Appended as a character because a string literal "\0" would append nothing.
  out.push_back('\0');
  out += std::get<std::string>(text);
  return out;
}

CoverageResult<std::string> CoverageAttestationEnvelope::canonical_bytes() const {
  return canonical_value(to_json());
}

base::Json CoverageExpectation::to_json() const {
  return base::JsonObject{{"account_subject", account_subject},
                          {"asset_id", asset_id},
                          {"bytes", bytes},
                          {"minimum_verified_placements", minimum_verified_placements},
                          {"product_namespace", product_namespace},
                          {"revision_id", revision_id},
                          {"sha256", sha256}};
}

// Success means only that the members and types are right; neither the signature nor the claims
// have been examined.
CoverageResult<CoverageAttestationEnvelope> read_envelope(const base::Json& value) {
  try {
    return read_envelope_or_throw(value);
  } catch (const Refused& refused) {
    return refused.error;
  }
}

// Digest lengths and ranges are not checked at this point. An expected digest of the wrong length
// simply never matches in validate_claims.
CoverageResult<CoverageExpectation> read_expectation(const base::Json& value) {
  try {
    const auto& o =
        exact_object(value, {"product_namespace", "account_subject", "asset_id", "revision_id",
                             "sha256", "bytes", "minimum_verified_placements"});
    return CoverageExpectation{
        .product_namespace = text(o, "product_namespace"),
        .account_subject = text(o, "account_subject"),
        .asset_id = text(o, "asset_id"),
        .revision_id = text(o, "revision_id"),
        .sha256 = text(o, "sha256"),
        .bytes = number(o, "bytes"),
        .minimum_verified_placements = number(o, "minimum_verified_placements")};
  } catch (const Refused& refused) {
    return refused.error;
  }
}

// Returns nullopt when the claims hold, otherwise the first error in the order of the checks. It
// doesn't look at the signature, so the caller must have verified that first.
std::optional<CoverageError> validate_claims(const CoverageClaims& c, std::string_view issuer,
                                             std::uint64_t now,
                                             const CoverageExpectation& expectation) {
  using E = CoverageError;
  if (c.format != CLAIMS_FORMAT || c.schema != 1 || c.issuer != issuer ||
      c.product_namespace != "ai") {
    return E::InvalidSchema;
  }
  for (const std::string* id :
       {&c.attestation_id, &c.account_subject, &c.asset_id, &c.revision_id, &c.sha256}) {
    if (!is_hex64(*id)) return E::InvalidSchema;
  }
  if (c.bytes == 0 || c.coverage_generation == 0) return E::InvalidSchema;
  // The claimed minimum lies between 2 and 8, and the list has at least that many entries but no
  // more than 8. A minimum of 3 with two placements is refused.
  if (c.minimum_verified_placements < 2 || c.minimum_verified_placements > 8 ||
      c.placements.size() < c.minimum_verified_placements || c.placements.size() > 8) {
    return E::InvalidSchema;
  }
  if (!c.authorizes_local_removal) return E::InvalidSchema;
  // Allows an issuer's clock to run up to 120 seconds ahead. Near the top of the range the sum
  // stays at UINT64_MAX instead of wrapping to a small number, which would refuse valid times.
  const std::uint64_t ahead = now > UINT64_MAX - 120 ? UINT64_MAX : now + 120;
  // The subtraction comes after the test that issue precedes expiry, so it can't wrap. With now at
  // 1000, an issue at 1100 and expiry at 2000 pass with a lifetime of exactly 900; expiry at 2001
  // is refused. Expiry gets no clock allowance: now equal to it is already too late.
  if (c.issued_unix > ahead || now >= c.expires_unix || c.issued_unix >= c.expires_unix ||
      c.expires_unix - c.issued_unix > 900) {
    return E::InvalidTime;
  }
  // An expected value that isn't 64 characters long, an empty one included, matches nothing.
  const auto same = [](const std::string& expected, const std::string& claimed) {
    return expected.size() == 64 && expected == claimed;
  };
  // All fields must be equal except the minimum, which may be stricter than asked: with 2
  // expected, a claimed 3 passes, while 3 expected and 2 claimed is an InvalidBinding.
  if (expectation.product_namespace != c.product_namespace ||
      !same(expectation.account_subject, c.account_subject) ||
      !same(expectation.asset_id, c.asset_id) || !same(expectation.revision_id, c.revision_id) ||
      !same(expectation.sha256, c.sha256) || expectation.bytes != c.bytes ||
      c.minimum_verified_placements < expectation.minimum_verified_placements) {
    return E::InvalidBinding;
  }
  // Stops at zero instead of wrapping: issued at 1000 gives 700, issued at 200 gives 0.
  const std::uint64_t earliest = c.issued_unix < 300 ? 0 : c.issued_unix - 300;
  // One set for each kind of id, in the order of the ids array below. A value may not repeat
  // within its kind, but the sets don't compare one kind with another.
  std::array<std::set<std::string>, 6> seen;
  const CoverageAttestationPlacement* previous = nullptr;
  for (const CoverageAttestationPlacement& p : c.placements) {
    const std::array<const std::string*, 6> ids = {&p.peer_subject, &p.installation_subject,
                                                   &p.placement_id, &p.lease_id,
                                                   &p.receipt_id,   &p.restore_probe_id};
    for (const std::string* id : ids) {
      if (!is_hex64(*id)) return E::InvalidSchema;
    }
    // A placement must have been verified in the 300 seconds up to the issue time and must last at
    // least as long as the attestation itself.
    if (p.verified_unix < earliest || p.verified_unix > c.issued_unix ||
        p.expires_unix < c.expires_unix) {
      return E::InvalidSchema;
    }
    // Strictly ascending order allows just one arrangement of the same placements and already
    // rules out a repeated peer; the sets below do the same for the other five ids.
    if (previous && !(p.peer_subject > previous->peer_subject)) return E::InvalidSchema;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!seen[i].insert(*ids[i]).second) return E::InvalidSchema;
    }
    previous = &p;
  }
  // The id is the digest of the claims without the id, since a digest can't contain itself. The
  // hashed text includes the final line feed.
  base::Json without = c.to_json();
  without.as_object().erase("attestation_id");
  CoverageResult<std::string> text = canonical_value(without);
  if (const auto* error = std::get_if<CoverageError>(&text)) return *error;
  if (sha256_hex(std::get<std::string>(text)) != c.attestation_id) return E::InvalidBinding;
  return std::nullopt;
}

// The order of the steps matters: the claims are judged only after the signature verifies, so an
// error from validate_claims speaks of content that a keyring key has signed.
CoverageResult<CoverageAttestationEnvelope> parse_coverage_attestation(
    std::string_view document, const CoverageKeyring& keyring, std::string_view issuer,
    std::uint64_t now_unix, const CoverageExpectation& expectation) {
  using E = CoverageError;
  // An empty document is reported as TooLarge as well.
  if (document.empty() || document.size() > MAX_COVERAGE_TEXT_BYTES) return E::TooLarge;
  base::Json value;
  try {
    // Repeated members don't fail the parse; the last one wins. The canonical text then holds the
    // member once, differs from the document, and the result is NonCanonical.
    value = base::parse_json(
        document,
        base::JsonReadOptions{.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins});
  } catch (const std::exception&) {
    return E::InvalidJson;
  }
  CoverageResult<std::string> canonical = canonical_value(value);
  if (const auto* error = std::get_if<CoverageError>(&canonical)) {
    // A float has no canonical form: the document cannot be its own.
    return *error == E::TooLarge ? E::TooLarge : E::NonCanonical;
  }
  // Compared byte for byte, so other spacing, another member order or a missing final line feed is
  // refused.
  if (std::get<std::string>(canonical) != document) return E::NonCanonical;
  CoverageResult<CoverageAttestationEnvelope> read = read_envelope(value);
  if (const auto* error = std::get_if<CoverageError>(&read)) return *error;
  CoverageAttestationEnvelope& envelope = std::get<CoverageAttestationEnvelope>(read);
  // 64 signature bytes are 512 bits, which take 86 base64url characters without padding.
  if (envelope.format != ATTESTATION_FORMAT || envelope.schema != 1 ||
      envelope.algorithm != "ed25519" || !is_identifier(envelope.key_id, 100) ||
      envelope.signature.size() != 86) {
    return E::InvalidSchema;
  }
  // The document only names a key; the key itself comes from the caller's keyring.
  const std::array<std::uint8_t, 32>* key = keyring.find(envelope.key_id);
  if (!key) return E::UnknownKey;
  base::Bytes signature;
  try {
    signature = base::base64url_decode(envelope.signature);
  } catch (const std::exception&) {
    return E::InvalidSignature;
  }
  // 86 characters carry 516 bits, four more than the signature needs. Encoding again refuses a
  // text with stray bits there, so each signature has a single spelling.
  if (signature.size() != 64 || base::base64url_encode(signature) != envelope.signature) {
    return E::InvalidSignature;
  }
  // The message is rebuilt from the fields that were read, not cut out of the document. Whatever
  // is returned is therefore what the signature covers.
  CoverageResult<std::string> signed_bytes = envelope.signing_bytes();
  if (const auto* error = std::get_if<CoverageError>(&signed_bytes)) return *error;
  if (!base::crypto::ed25519_verify_strict(
          *key, base::as_bytes(std::get<std::string>(signed_bytes)), signature)) {
    return E::InvalidSignature;
  }
  if (const auto error = validate_claims(envelope.payload, issuer, now_unix, expectation)) {
    return *error;
  }
  // The name is a reference into the result above, so without the explicit move the envelope would
  // be copied.
  return std::move(envelope);
}

}  // namespace vellox_razod_agent::coverage
