/*
 * Reads, rewrites and verifies signed binding envelopes. Bytes are parsed and must equal their own
 * canonical form, then are typed into structs and must equal the canonical form of those as well.
 * After that come the fixed fields, the version rule and the key lookup, and last the signature
 * over the canonical payload. The reader and writer functions must name the same members, or the
 * second comparison refuses valid documents.
 */
#include "vellox-razod-agent/src/resources/content_binding/documents.hpp"

#include <limits>

#include "base/hex.hpp"

namespace vellox_razod_agent::content_binding {
namespace {

namespace doc = transport::document;
using base::Json;
using base::JsonObject;

// A typed member: the right JSON kind, or the conversion fails.
bool take_text(const Json* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  out = value->as_string();
  return true;
}
bool take_version(const Json* value, std::uint64_t& out) {
  // A negative number is an integer but has no unsigned value, so the second test is needed as
  // well.
  if (value == nullptr || !value->is_integer() || !value->to_uint64()) return false;
  out = *value->to_uint64();
  return true;
}

// Exactly the named members (the optional ones may be missing); an object only.
bool open_object(const Json& value, std::initializer_list<doc::Field> fields,
                 std::optional<doc::Record>& record) {
  if (!value.is_object()) return false;
  record = doc::Record::open(value, fields);
  return record.has_value();
}

// Members are fetched by their position in the list below, counted from 0: adapter is 0, the
// optional authority digest 4 and version 8. Adding or moving a name shifts every index after it.
std::optional<ContentBindingPayload> read_payload(const Json& value) {
  std::optional<doc::Record> record;
  if (!open_object(value,
                   {{"adapter"},
                    {"agent_capability"},
                    {"catalog_root"},
                    {"format"},
                    {"inference_authority_sha256", true},
                    {"namespace"},
                    {"publisher_sha256"},
                    {"source_revision"},
                    {"version"}},
                   record)) {
    return std::nullopt;
  }
  ContentBindingPayload payload;
  // A null authority digest reads as absent; the canonical comparison after typing refuses it.
  const Json* authority = record->get(4);
  // With null, the digest stays empty and to_json leaves the member out. The rewritten text is
  // then shorter than the input, and verify_bytes answers Invalid.
  if (authority != nullptr && !authority->is_null()) {
    std::string digest;
    if (!take_text(authority, digest)) return std::nullopt;
    payload.inference_authority_sha256 = std::move(digest);
  }
  if (!take_text(record->get(0), payload.adapter) ||
      !take_text(record->get(1), payload.agent_capability) ||
      !take_text(record->get(2), payload.catalog_root) ||
      !take_text(record->get(3), payload.format) ||
      !take_text(record->get(5), payload.namespace_) ||
      !take_text(record->get(6), payload.publisher_sha256) ||
      !take_text(record->get(7), payload.source_revision) ||
      !take_version(record->get(8), payload.version)) {
    return std::nullopt;
  }
  return payload;
}

std::optional<ContentBindingEnvelope> read_envelope(const Json& value) {
  std::optional<doc::Record> record;
  if (!open_object(value,
                   {{"algorithm"}, {"format"}, {"key_id"}, {"payload"}, {"signature"}, {"version"}},
                   record)) {
    return std::nullopt;
  }
  ContentBindingEnvelope envelope;
  // Safe to dereference because payload is a required member: the record does not open without it.
  // A payload that is not an object is refused inside read_payload.
  std::optional<ContentBindingPayload> payload = read_payload(*record->get(3));
  if (!payload || !take_text(record->get(0), envelope.algorithm) ||
      !take_text(record->get(1), envelope.format) || !take_text(record->get(2), envelope.key_id) ||
      !take_text(record->get(4), envelope.signature) ||
      !take_version(record->get(5), envelope.version)) {
    return std::nullopt;
  }
  envelope.payload = std::move(*payload);
  return envelope;
}

// The length of a SHA-256 digest in hexadecimal. Upper-case digits are refused, so one digest has
// one spelling.
bool digest_text(std::string_view text) { return base::is_lower_hex(text, 64); }

}  // namespace

Json ContentBindingPayload::to_json() const {
  JsonObject object{{"adapter", adapter},
                    {"agent_capability", agent_capability},
                    {"catalog_root", catalog_root},
                    {"format", format},
                    {"namespace", namespace_},
                    {"publisher_sha256", publisher_sha256},
                    {"source_revision", source_revision},
                    {"version", version}};
  // An absent digest is left out, never written as null. A version 1 payload therefore has eight
  // members and a version 2 payload nine, and the signed bytes depend on that.
  if (inference_authority_sha256) {
    object.insert_or_assign("inference_authority_sha256", Json(*inference_authority_sha256));
  }
  return Json(std::move(object));
}

Json ContentBindingEnvelope::to_json() const {
  return Json(JsonObject{{"algorithm", algorithm},
                         {"format", format},
                         {"key_id", key_id},
                         {"payload", payload.to_json()},
                         {"signature", signature},
                         {"version", version}});
}

std::variant<std::string, ContentBindingError> canonical_document(const Json& value) {
  std::string out;
  // The limit is in effect no limit; documents from outside are already bounded by
  // MAX_BINDING_BYTES before they are parsed.
  if (doc::write_canonical(value, std::numeric_limits<std::size_t>::max() - 1, out) !=
      doc::WriteStatus::Written) {
    return ContentBindingError::Invalid;
  }
  return out;
}

// Accepts 1 to 96 characters. Explicit ASCII ranges keep the answer independent of the locale:
// "key-1.a" passes, while "key 1" fails on its space.
bool valid_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 96) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::variant<ContentBindingKeyring, ContentBindingError> ContentBindingKeyring::create(
    std::span<const Entry> entries) {
  // The same rule is applied to an envelope's key_id, so a key whose name no envelope could carry
  // is refused at once. One bad entry refuses the whole keyring.
  for (const Entry& entry : entries) {
    if (!valid_identifier(entry.first)) return ContentBindingError::Invalid;
  }
  std::optional<doc::Keyring> keys = doc::Keyring::create(entries, entries.size());
  if (!keys) return ContentBindingError::Invalid;
  ContentBindingKeyring keyring;
  keyring.keys_ = std::move(keys);
  return keyring;
}

std::variant<VerifiedContentBinding, ContentBindingError> ContentBindingKeyring::verify_bytes(
    std::string_view bytes) const {
  constexpr ContentBindingError INVALID = ContentBindingError::Invalid;
  // These cheap tests come before parsing and bound its work. They also guarantee a non-empty
  // text, which back() needs.
  if (bytes.empty() || bytes.size() > MAX_BINDING_BYTES || bytes.back() != '\n') return INVALID;
  const std::optional<Json> value = doc::read_one_value(bytes);
  if (!value) return INVALID;
  // Refuses any other spelling of the same value. A space added after a colon, for instance,
  // parses to an equal value but is not written back, so the texts differ.
  const auto as_parsed = canonical_document(*value);
  if (!std::holds_alternative<std::string>(as_parsed) ||
      std::get<std::string>(as_parsed) != bytes) {
    return INVALID;
  }
  std::optional<ContentBindingEnvelope> envelope = read_envelope(*value);
  if (!envelope) return INVALID;
  // Catches what typing loses, which the first comparison cannot see because it works on the
  // untyped value.
  const auto as_typed = canonical_document(envelope->to_json());
  if (!std::holds_alternative<std::string>(as_typed) || std::get<std::string>(as_typed) != bytes) {
    return INVALID;
  }
  auto verified = verify(*envelope);
  // The canonical bytes are filled in only on this path; a binding obtained from verify directly
  // has them empty.
  if (auto* binding = std::get_if<VerifiedContentBinding>(&verified)) {
    binding->canonical = std::string(bytes);
  }
  return verified;
}

// Checks run from the envelope's form to its signature, and the first failure decides the error. A
// well-formed envelope for another namespace gives InactiveNamespace even when its key is also
// unknown.
std::variant<VerifiedContentBinding, ContentBindingError> ContentBindingKeyring::verify(
    const ContentBindingEnvelope& envelope) const {
  constexpr ContentBindingError INVALID = ContentBindingError::Invalid;
  const ContentBindingPayload& payload = envelope.payload;
  if (envelope.algorithm != ALGORITHM || envelope.format != ENVELOPE_FORMAT) return INVALID;
  if (envelope.version != 1 && envelope.version != 2) return INVALID;
  if (!valid_identifier(envelope.key_id)) return INVALID;
  if (payload.namespace_ != AI_NAMESPACE) return ContentBindingError::InactiveNamespace;
  if (payload.adapter != ADAPTER || payload.agent_capability != AGENT_CAPABILITY ||
      payload.catalog_root != CATALOG_ROOT || payload.format != PAYLOAD_FORMAT) {
    return INVALID;
  }
  // The signature covers the payload alone, so this equality is what ties the envelope's version
  // to signed data.
  if (payload.version != envelope.version) return INVALID;
  if (!digest_text(payload.publisher_sha256) || !digest_text(payload.source_revision)) {
    return INVALID;
  }
  // Version and digest must agree: 1 means no authority, 2 means a well-formed digest. Version 2
  // without a digest takes the last branch, where 2 != 1 refuses it; version 1 with a digest fails
  // the first test.
  if (payload.inference_authority_sha256
          ? envelope.version != 2 || !digest_text(*payload.inference_authority_sha256)
          : envelope.version != 1) {
    return INVALID;
  }
  // A default-constructed keyring holds no keys and so knows no key_id.
  if (!keys_ || keys_->find(envelope.key_id) == nullptr) return ContentBindingError::UnknownKey;
  // The payload is written again from its typed fields, so the signer must have signed this exact
  // canonical form.
  const auto signed_bytes = canonical_document(payload.to_json());
  if (!std::holds_alternative<std::string>(signed_bytes)) return INVALID;
  switch (doc::check_signature(*keys_, envelope.key_id, envelope.signature,
                               std::get<std::string>(signed_bytes))) {
    case doc::SignatureCheck::Verified:
      break;
    case doc::SignatureCheck::UnknownKey:
      return ContentBindingError::UnknownKey;
    case doc::SignatureCheck::InvalidSignature:
      return ContentBindingError::Signature;
  }
  VerifiedContentBinding binding;
  binding.publisher_sha256 = payload.publisher_sha256;
  binding.inference_authority_sha256 = payload.inference_authority_sha256;
  // Derived from the digest itself, so the flag and the optional value cannot disagree.
  binding.references_inference_authority = payload.inference_authority_sha256.has_value();
  return binding;
}

}  // namespace vellox_razod_agent::content_binding
