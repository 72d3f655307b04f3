/*
 * Holds Ed25519 public keys with an identity and a validity period, and uses them to check signed
 * receipts. A profile document is parsed into a list of such authorities, and each entry passes
 * through the same create checks as one built directly. A receipt is matched to its expected hash,
 * then to the authority's period and key id, then to the signature, and only after that is its
 * payload opened. Failures while checking a receipt share one error, and a faulty profile has
 * another.
 */
#include "vellox-razod-agent/src/documents/common_compute_work_child/authority.hpp"

#include <algorithm>
#include <set>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_work_child {

namespace {

namespace ccr = common_compute_runtime;
namespace detail = ccr::detail;
using E = CommonComputeWorkChildError;

constexpr std::string_view RECEIPT_FORMAT = "vellox-common-compute-authority-receipt";
constexpr std::string_view PROFILE_FORMAT = "vellox-common-compute-work-child-authorities";
constexpr std::string_view FINGERPRINT_DOMAIN = "vellox-common-compute-child-public-authority-v1";
constexpr std::size_t MAX_AUTHORITIES = 8;

// Fields are fetched by position in these lists, so the order of the keys and the indexes used
// below must change together.
constexpr std::string_view ENVELOPE_KEYS[] = {"format", "key_id", "payload", "schema_version",
                                              "signature"};
constexpr std::string_view PROFILE_KEYS[] = {"authorities", "format", "schema_version"};
constexpr std::string_view AUTHORITY_KEYS[] = {"deployment_id", "epoch",  "expires_unix",
                                               "issued_unix",   "key_id", "public_key"};

// Takes 3 to 128 ASCII characters, the first a letter or digit: "a.1" passes, "-ab" and "ab" do
// not. The size test comes first so that front is not called on an empty id.
bool key_id_valid(std::string_view id) {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  return id.size() >= 3 && id.size() <= 128 && alnum(id.front()) &&
         std::all_of(id.begin(), id.end(), [&](char c) {
           return alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
         });
}

// Turns the parser's exception into an empty result, so each caller can report its own error.
// Other exception types still pass through.
std::optional<base::Json> canonical(std::string_view bytes, std::size_t limit) {
  try {
    return ccr::parse_canonical_value(bytes, limit);
  } catch (const ccr::CommonComputeRuntimeFailure&) {
    return std::nullopt;
  }
}

std::optional<base::Bytes> decode_payload(std::string_view text) {
  if (text.empty()) return std::nullopt;
  base::Bytes bytes;
  try {
    bytes = base::base64url_decode(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  // Encoding again and comparing leaves one accepted spelling per payload. "QQ" stands for the
  // byte "A"; "QR" differs only in unused trailing bits, and encoding "A" never yields it, so it
  // is refused.
  if (bytes.size() > MAX_AUTHORITY_DOCUMENT_BYTES || base::base64url_encode(bytes) != text) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::optional<CommonComputeWorkChildAuthority> CommonComputeWorkChildAuthority::create(
    std::string key_id, const std::array<std::uint8_t, 32>& public_key, std::string deployment_id,
    std::uint64_t epoch, std::uint64_t issued_unix, std::uint64_t expires_unix) {
  // There is no separate upper bound on issued_unix: it must be below expires_unix, which is
  // bounded. The key must also decode as a curve point, so a bad key is refused here and not at
  // the first signature.
  if (!key_id_valid(key_id) || !base::is_lower_hex(deployment_id, 64) ||
      expires_unix > ccr::MAX_CANONICAL_INTEGER || issued_unix == 0 || epoch < 1 ||
      epoch > ccr::MAX_CANONICAL_INTEGER || expires_unix <= issued_unix ||
      !base::crypto::ed25519_point_decodes(public_key)) {
    return std::nullopt;
  }
  CommonComputeWorkChildAuthority authority;
  authority.key_id_ = std::move(key_id);
  authority.deployment_id_ = std::move(deployment_id);
  authority.public_key_ = public_key;
  authority.epoch_ = epoch;
  authority.issued_unix_ = issued_unix;
  authority.expires_unix_ = expires_unix;
  return authority;
}

// Covers every stored field, so the same key under a new epoch has a different fingerprint. The
// key goes in as an array of 32 numbers, and changing that form would change all fingerprints.
std::string CommonComputeWorkChildAuthority::fingerprint() const {
  base::JsonArray key;
  for (const std::uint8_t byte : public_key_) key.push_back(base::Json(unsigned{byte}));
  const base::Json document = base::JsonObject{{"deployment_id", deployment_id_},
                                               {"domain", FINGERPRINT_DOMAIN},
                                               {"epoch", epoch_},
                                               {"expires_unix", expires_unix_},
                                               {"issued_unix", issued_unix_},
                                               {"key_id", key_id_},
                                               {"public_key", base::Json(std::move(key))}};
  return ccr::sha256_hex(ccr::canonical_json(document));
}

// Returns the signed payload as parsed JSON and does not look at its fields, so the caller must
// check them. With an issue time of 1000 and an expiry of 2000, receipts are accepted from 940 to
// 1999. The skew is added to the current time, not taken from the issue time, which could wrap
// below zero.
base::Json CommonComputeWorkChildAuthority::verify_receipt(std::string_view envelope,
                                                           std::string_view expected_sha256,
                                                           std::string_view domain,
                                                           std::uint64_t now_unix) const {
  // The code below dereferences optionals straight after calling this, so the call must not
  // return.
  const auto untrusted = [] { fail(E::UntrustedAuthority); };
  // The hash is taken over the raw envelope before any parsing, so bytes other than the expected
  // ones never reach the JSON parser.
  if (expected_sha256.size() != 64 || now_unix < 1 || now_unix > ccr::MAX_CANONICAL_INTEGER ||
      !base::is_lower_hex(expected_sha256, 64) || ccr::sha256_hex(envelope) != expected_sha256) {
    untrusted();
  }
  // Valid from 60 s before its issue (clock skew) until just before its expiry.
  if (issued_unix_ > now_unix + AUTHORITY_CLOCK_SKEW || now_unix >= expires_unix_) untrusted();
  const std::optional<base::Json> value = canonical(envelope, MAX_AUTHORITY_DOCUMENT_BYTES);
  if (!value || !value->is_object()) untrusted();
  const std::optional<detail::RecordFields> found =
      detail::RecordFields::open(*value, ENVELOPE_KEYS);
  std::string format, key_id, payload, signature_text;
  std::uint64_t version = 0;
  if (!found || !detail::read_text((*found)[0], format) ||
      !detail::read_text((*found)[1], key_id) || !detail::read_text((*found)[2], payload) ||
      !detail::read_u64((*found)[3], version) || !detail::read_text((*found)[4], signature_text) ||
      format != RECEIPT_FORMAT || version != 1 || key_id != key_id_) {
    untrusted();
  }
  // An Ed25519 signature is 64 bytes, and no other length is accepted.
  const std::optional<base::Bytes> signature = ccr::exact_base64url_bytes(signature_text, 64);
  if (!signature) untrusted();
  // The signature covers the domain followed by the canonical JSON of the envelope without its
  // signature field. The caller must pass the very domain used for signing, or verification fails.
  std::string message(domain);
  message += ccr::canonical_json(base::JsonObject{
      {"format", format}, {"key_id", key_id}, {"payload", payload}, {"schema_version", 1}});
  if (!base::crypto::ed25519_verify_strict(public_key_, base::as_bytes(message), *signature)) {
    untrusted();
  }
  std::optional<base::Bytes> document = decode_payload(payload);
  if (!document) untrusted();
  // The payload is carried and signed without a final newline, and one is added here before the
  // canonical parse.
  document->push_back('\n');
  std::optional<base::Json> parsed =
      canonical(base::as_chars(*document), MAX_AUTHORITY_DOCUMENT_BYTES);
  if (!parsed) untrusted();
  return std::move(*parsed);
}

namespace installed {

// All or nothing: one bad entry refuses the whole profile. The order of the list is kept in the
// result.
std::vector<CommonComputeWorkChildAuthority> parse_profile(std::string_view bytes) {
  const auto invalid = [] { ccr::fail(ccr::CommonComputeRuntimeError::InvalidRecipientSet); };
  const std::optional<base::Json> value = canonical(bytes, MAX_AUTHORITY_DOCUMENT_BYTES);
  if (!value || !value->is_object()) invalid();
  const std::optional<detail::RecordFields> found =
      detail::RecordFields::open(*value, PROFILE_KEYS);
  std::string format;
  std::uint64_t version = 0;
  // The null test must stay ahead of is_array, because this field is dereferenced here directly
  // and not through a read helper.
  if (!found || (*found)[0] == nullptr || !(*found)[0]->is_array() ||
      !detail::read_text((*found)[1], format) || !detail::read_u64((*found)[2], version) ||
      format != PROFILE_FORMAT || version != 1) {
    invalid();
  }
  const base::JsonArray& listed = (*found)[0]->as_array();
  // An empty list is refused, so a successful parse gives between 1 and 8 authorities.
  if (listed.empty() || listed.size() > MAX_AUTHORITIES) invalid();
  std::vector<CommonComputeWorkChildAuthority> authorities;
  std::set<std::string> fingerprints;
  for (const base::Json& entry : listed) {
    const std::optional<detail::RecordFields> f =
        entry.is_object() ? detail::RecordFields::open(entry, AUTHORITY_KEYS) : std::nullopt;
    std::string deployment, key_id, public_key;
    std::uint64_t epoch = 0, expires = 0, issued = 0;
    if (!f || !detail::read_text((*f)[0], deployment) || !detail::read_u64((*f)[1], epoch) ||
        !detail::read_u64((*f)[2], expires) || !detail::read_u64((*f)[3], issued) ||
        !detail::read_text((*f)[4], key_id) || !detail::read_text((*f)[5], public_key)) {
      invalid();
    }
    const std::optional<std::array<std::uint8_t, 32>> key = ccr::exact_base64url<32>(public_key);
    if (!key) invalid();
    // Here issued comes before expires, the reverse of the key list. Both are plain integers, so a
    // swap would still compile.
    std::optional<CommonComputeWorkChildAuthority> authority =
        CommonComputeWorkChildAuthority::create(std::move(key_id), *key, std::move(deployment),
                                                epoch, issued, expires);
    // Only an exact repeat counts as a duplicate. Two entries may share a key id or public key if
    // another field, such as the epoch, differs.
    if (!authority || !fingerprints.insert(authority->fingerprint()).second) invalid();
    authorities.push_back(std::move(*authority));
  }
  return authorities;
}

}  // namespace installed

}  // namespace vellox_razod_agent::common_compute_work_child
