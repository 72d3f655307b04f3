/*
 * Turns untrusted bytes into a ResolutionEnvelope whose signature and payload have been checked,
 * and builds the keyrings that this needs. Parsing runs from cheap to costly: size, JSON,
 * canonical form, schema, signature, then the payload rules at the given time. The first failing
 * step decides the error, thrown as a ResolutionFailure.
 */
#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::resolution {
namespace {

namespace document = transport::document;
using E = ResolutionError;

[[noreturn]] void fail(ResolutionError error) { throw ResolutionFailure(error); }

}  // namespace

// ---- Keyring and the signed envelope reader ------------------------------------------------

ResolutionKeyring ResolutionKeyring::create(
    std::span<const std::pair<std::string, Ed25519PublicKey>> keys) {
  std::optional<document::Keyring> read = document::Keyring::create(keys, MAX_RESOLUTION_KEYS);
  if (!read) fail(E::InvalidSchema);
  ResolutionKeyring keyring;
  keyring.keys_ = std::move(*read);
  return keyring;
}

peer_ticket::PeerTicketKeyring ResolutionKeyring::peer_ticket_keyring() const {
  // The peer ticket keyring is built from the same ids and keys, so a key accepted for resolutions
  // is offered for peer tickets too.
  const std::vector<std::pair<std::string, Ed25519PublicKey>> pairs(keys().begin(), keys().end());
  return peer_ticket::PeerTicketKeyring::create(pairs);
}

ResolutionEnvelope parse_resolution_envelope(std::string_view bytes,
                                             const ResolutionKeyring& keyring, std::uint64_t now) {
  // 1-5: the exact canonical bytes of a well-typed envelope.
  if (bytes.size() > MAX_RESOLUTION_BYTES) fail(E::TooLarge);
  const std::optional<base::Json> value = document::read_one_value(bytes);
  if (!value) fail(E::InvalidJson);
  if (canonical_json(*value) != bytes) fail(E::NonCanonical);
  std::optional<ResolutionEnvelope> envelope = ResolutionEnvelope::read(*value);
  if (!envelope) fail(E::InvalidSchema);
  // The typed envelope is written again and compared, because to_json has one spelling: an empty
  // scope_id is null and an absent digest is left out. Other spellings get no further than this.
  if (envelope->canonical_bytes() != bytes) fail(E::NonCanonical);
  // 6: the envelope's own members.
  if (envelope->format != RESOLUTION_FORMAT || envelope->version != RESOLUTION_VERSION ||
      !is_identifier(envelope->key_id, 100) || envelope->signature.size() != 86) {
    fail(E::InvalidSchema);
  }
  // 7-10: the signature, before any rule of the payload.
  switch (document::check_signature(keyring.ring(), envelope->key_id, envelope->signature,
                                    envelope->signing_bytes())) {
    case document::SignatureCheck::Verified:
      break;
    case document::SignatureCheck::UnknownKey:
      // No break is needed here or below, as fail() does not return. An expired envelope under an
      // unknown key therefore reports UnknownKey, not InvalidTime.
      fail(E::UnknownKey);
    case document::SignatureCheck::InvalidSignature:
      fail(E::InvalidSignature);
  }
  // 11: the payload.
  envelope->payload.validate(now);
  return std::move(*envelope);
}

ResolutionKeyring product_keyring(std::string_view key_id, std::string_view public_key_hex) {
  // The length check comes before decoding: 64 hex digits give exactly the 32 bytes that the copy
  // puts into the key array.
  if (!document::is_lower_hex(public_key_hex, 64)) fail(E::InvalidSchema);
  const base::Bytes key_bytes = base::hex_decode(public_key_hex);
  Ed25519PublicKey key{};
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  const std::pair<std::string, Ed25519PublicKey> built_in[] = {{std::string(key_id), key}};
  return ResolutionKeyring::create(built_in);
}

}  // namespace vellox_razod_agent::resolution
