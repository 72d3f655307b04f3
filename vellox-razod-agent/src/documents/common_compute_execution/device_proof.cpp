/*
 * Signs a JSON payload with the device's P-256 key and verifies such proofs. The payload travels
 * as base64url text in an envelope that also carries the public key and its fingerprint; the
 * signature covers a domain string followed by the canonical envelope without its signature. Both
 * directions build that text with the same two helpers, so a change to either alters what is
 * signed and what is accepted alike. Signing faults end in ServiceFailed, and a document that does
 * not pass verification ends in Rejected.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/documents.hpp"

namespace vellox_razod_agent::common_compute_execution {

namespace {

using E = CommonComputeExecutionError;
namespace detail = runtime::detail;

// DeviceProofEnvelope::read picks fields by their position in this list, so a key added or moved
// here must be matched by the indexes there.
constexpr std::string_view ENVELOPE_KEYS[] = {
    "algorithm",  "device_key_fingerprint", "format",   "payload",
    "public_key", "schema_version",         "signature"};

bool base64url_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The part of the envelope that gets signed. A signature cannot cover itself, so it is added only
// afterwards.
base::Json unsigned_envelope(std::string_view fingerprint, std::string_view payload,
                             std::string_view public_key) {
  base::JsonObject envelope;
  envelope.insert_or_assign("algorithm", base::Json(DEVICE_PROOF_ALGORITHM));
  envelope.insert_or_assign("device_key_fingerprint", base::Json(fingerprint));
  envelope.insert_or_assign("format", base::Json(DEVICE_PROOF_FORMAT));
  envelope.insert_or_assign("payload", base::Json(payload));
  envelope.insert_or_assign("public_key", base::Json(public_key));
  envelope.insert_or_assign("schema_version", base::Json(1));
  return base::Json(std::move(envelope));
}

// The leading domain ties a signature to one use: the same envelope checked under another domain
// gives a different message and fails.
std::string signed_message(std::string_view domain, const std::string& envelope_text) {
  std::string message(domain);
  message += envelope_text;
  return message;
}

}  // namespace

// Checks that the fields are there and have the right types; verify_device_proof judges their
// values.
std::optional<DeviceProofEnvelope> DeviceProofEnvelope::read(const base::Json& value) {
  const std::optional<RecordFields> f = document_fields(value, ENVELOPE_KEYS);
  DeviceProofEnvelope e;
  if (!f || !detail::read_text((*f)[0], e.algorithm) ||
      !detail::read_text((*f)[1], e.device_key_fingerprint) ||
      !detail::read_text((*f)[2], e.format) || !detail::read_text((*f)[3], e.payload) ||
      !detail::read_text((*f)[4], e.public_key) || !detail::read_u64((*f)[5], e.schema_version) ||
      !detail::read_text((*f)[6], e.signature)) {
    return std::nullopt;
  }
  return e;
}

// The helper fills in this code's constants, so they are overwritten with the values held here; an
// envelope read with another version is written back with that version.
base::Json DeviceProofEnvelope::to_json() const {
  base::Json envelope = unsigned_envelope(device_key_fingerprint, payload, public_key);
  envelope.as_object().insert_or_assign("algorithm", algorithm);
  envelope.as_object().insert_or_assign("format", format);
  envelope.as_object().insert_or_assign("schema_version", schema_version);
  envelope.as_object().insert_or_assign("signature", signature);
  return envelope;
}

std::optional<base::Bytes> decode_canonical_base64url(std::string_view text,
                                                      std::size_t maximum_bytes,
                                                      bool reject_all_zero) {
  // The alphabet has no '=', so padded text is refused before decoding.
  if (text.empty() || !std::all_of(text.begin(), text.end(), base64url_char)) return std::nullopt;
  base::Bytes bytes;
  try {
    bytes = base::base64url_decode(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  // Encoding again and comparing leaves one accepted spelling for each byte string. "QQ" is the
  // byte 0x41; "QR" differs only in unused low bits, so even a lenient decoder's result would
  // encode back to "QQ" and be refused.
  if (bytes.size() > maximum_bytes || base::base64url_encode(bytes) != text) return std::nullopt;
  if (reject_all_zero && std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; })) {
    return std::nullopt;
  }
  return bytes;
}

// Exactly 64 lower-case hex digits are required first, so the decoded bytes fill the 32-byte array
// exactly.
std::optional<std::array<std::uint8_t, 32>> digest_bytes(std::string_view text) {
  if (!base::is_lower_hex(text, 64)) return std::nullopt;
  const base::Bytes bytes = base::hex_decode(text);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Checks that the signer's key and names agree before they are put in an envelope. The fingerprint
// is the SHA-256 of all 65 bytes of the uncompressed point, including the leading 0x04.
void validate_signer_identity(const CommonComputeDeviceSigner& signer) {
  const std::optional<std::array<std::uint8_t, 65>> point = signer.public_key_uncompressed();
  if (!point || (*point)[0] != 0x04) fail(E::ServiceFailed);
  if (!base::is_lower_hex(signer.account_ref(), 64)) fail(E::ServiceFailed);
  if (!base::is_lower_hex(signer.device_key_fingerprint(), 64)) fail(E::ServiceFailed);
  if (base::sha256_hex(*point) != signer.device_key_fingerprint()) fail(E::ServiceFailed);
  if (!base::crypto::p256_public_point_valid(*point)) fail(E::ServiceFailed);
}

std::string sign_device_payload(const CommonComputeDeviceSigner& signer, std::string_view domain,
                                const base::Json& payload, std::size_t maximum_bytes) {
  validate_signer_identity(signer);
  std::string payload_text = canonical_or(payload, E::ServiceFailed);
  // Drops the newline that ends the canonical text, so the envelope carries the payload without
  // it; verify_device_proof puts it back before parsing.
  payload_text.pop_back();
  const std::string payload_member = base::base64url_encode(base::as_bytes(payload_text));
  const std::optional<std::array<std::uint8_t, 65>> point = signer.public_key_uncompressed();
  if (!point) fail(E::ServiceFailed);
  const std::string public_key = base::base64url_encode(*point);
  const base::Json unsigned_document =
      unsigned_envelope(signer.device_key_fingerprint(), payload_member, public_key);
  const std::string message =
      signed_message(domain, canonical_or(unsigned_document, E::ServiceFailed));
  const std::optional<std::array<std::uint8_t, 64>> signature =
      signer.sign_p256_sha256(base::as_bytes(message));
  if (!signature) fail(E::ServiceFailed);
  // Nothing leaves the device that its own key does not verify.
  const std::optional<std::array<std::uint8_t, 65>> again = signer.public_key_uncompressed();
  if (!again || !base::crypto::p256_verify_raw(*again, base::as_bytes(message), *signature)) {
    fail(E::ServiceFailed);
  }
  base::Json envelope =
      unsigned_envelope(signer.device_key_fingerprint(), payload_member, public_key);
  envelope.as_object().insert_or_assign("signature", base::base64url_encode(*signature));
  std::string text = canonical_or(envelope, E::ServiceFailed);
  // The limit applies to the finished text, signature included, just as verify_device_proof
  // applies its limit to the whole document.
  if (text.size() > maximum_bytes) fail(E::ServiceFailed);
  return text;
}

// Form, key and payload are checked before the signature, and the payload is returned only once
// the signature has verified.
VerifiedDeviceProof verify_device_proof(std::string_view document, std::string_view domain,
                                        std::string_view expected_payload_format,
                                        std::size_t maximum_bytes) {
  const std::optional<base::Json> value = canonical_value(document, maximum_bytes);
  if (!value) fail(E::Rejected);
  const std::optional<DeviceProofEnvelope> envelope = DeviceProofEnvelope::read(*value);
  if (!envelope || envelope->algorithm != DEVICE_PROOF_ALGORITHM ||
      envelope->format != DEVICE_PROOF_FORMAT || envelope->schema_version != 1 ||
      !base::is_lower_hex(envelope->device_key_fingerprint, 64)) {
    fail(E::Rejected);
  }
  const std::optional<base::Bytes> point = runtime::exact_base64url_bytes(envelope->public_key, 65);
  // Ties the claimed fingerprint to the key in the envelope, so the later comparison with the
  // payload's fingerprint also speaks for that key.
  if (!point || (*point)[0] != 0x04 ||
      base::sha256_hex(*point) != envelope->device_key_fingerprint) {
    fail(E::Rejected);
  }
  const std::optional<base::Bytes> signature =
      runtime::exact_base64url_bytes(envelope->signature, 64);
  if (!signature) fail(E::Rejected);
  // Keeps 1024 bytes back for the rest of the envelope: a maximum of 16384 leaves 15360 for the
  // decoded payload. Below 1024 the unsigned subtraction would wrap to a huge limit, so it becomes
  // 0, which refuses a payload of even one byte.
  const std::size_t payload_limit = maximum_bytes < 1024 ? 0 : maximum_bytes - 1024;
  std::optional<base::Bytes> payload_bytes =
      decode_canonical_base64url(envelope->payload, payload_limit, false);
  if (!payload_bytes) fail(E::Rejected);
  // The canonical form ends in a newline that the envelope leaves out, hence also the extra byte
  // in the limit below.
  payload_bytes->push_back('\n');
  std::optional<base::Json> payload =
      canonical_value(base::as_chars(*payload_bytes), payload_limit + 1);
  if (!payload || !payload->is_object()) fail(E::Rejected);
  const base::Json* account = payload->find("account_ref");
  const base::Json* fingerprint = payload->find("device_key_fingerprint");
  const base::Json* format = payload->find("format");
  // The signed payload must name the same key as the envelope and be of the kind the caller
  // expects, so a proof of one payload format cannot pass as another. The account_ref is checked
  // for form and handed back.
  if (account == nullptr || !account->is_string() ||
      !base::is_lower_hex(account->as_string_view(), 64) || fingerprint == nullptr ||
      !fingerprint->is_string() ||
      fingerprint->as_string_view() != envelope->device_key_fingerprint || format == nullptr ||
      !format->is_string() || format->as_string_view() != expected_payload_format) {
    fail(E::Rejected);
  }
  // Rebuilt from the received strings. The helper's fixed algorithm, format and version fit
  // because the envelope's own were already found equal to them.
  const std::optional<std::string> unsigned_text = canonical_text(
      unsigned_envelope(envelope->device_key_fingerprint, envelope->payload, envelope->public_key));
  if (!unsigned_text) fail(E::Rejected);
  const std::string message = signed_message(domain, *unsigned_text);
  if (!base::crypto::p256_public_point_valid(*point) ||
      !base::crypto::p256_signature_scalars_valid(*signature) ||
      !base::crypto::p256_verify_raw(*point, base::as_bytes(message), *signature)) {
    fail(E::Rejected);
  }
  // The account pointer looks into the payload, so account_ref has to be copied before the payload
  // is moved. Braced initialisers run in order, which makes the order of these members matter.
  return VerifiedDeviceProof{.account_ref = std::string(account->as_string_view()),
                             .device_key_fingerprint = envelope->device_key_fingerprint,
                             .payload = std::move(*payload)};
}

}  // namespace vellox_razod_agent::common_compute_execution
