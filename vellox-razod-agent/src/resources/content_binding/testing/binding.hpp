// Tests only: content binding manifests signed with the repository's test seed, the keyring that
// trusts it, and the version-3 inference authority the Python vectors hold.
#pragma once

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/testing/ed25519.hpp"
#include "vellox-razod-agent/src/resources/content_binding/documents.hpp"

namespace vellox_razod_agent::content_binding::testing {

// The seed the resolution tests sign with.
inline constexpr std::string_view TEST_SEED =
    "68c4e0cd9498582eb41775047a90ccb1a4222485839178f140671321f7dd6eed";
// signed_envelope stamps this id and test_keyring files the public key under it by default, so the
// two agree unless a test passes another id.
inline constexpr std::string_view KEY_ID = "k2k-content-binding-prod-2026-08-v1";

// The key pair is built from the seed on first use and then shared, so signatures and the
// keyring's public key come from the same pair.
inline const base::testing::Ed25519TestKey& test_key() {
  static const base::testing::Ed25519TestKey key(TEST_SEED);
  return key;
}

// Holds one entry. Passing a different id files the right public key under the wrong name, which
// gives a test a manifest whose key id the keyring lacks. std::get throws if create returns its
// error alternative.
inline ContentBindingKeyring test_keyring(std::string key_id = std::string(KEY_ID)) {
  const ContentBindingKeyring::Entry entry{std::move(key_id), test_key().public_key()};
  return std::get<ContentBindingKeyring>(ContentBindingKeyring::create(std::span(&entry, 1)));
}

// vectors.txt of testdata/vectors.py.
inline std::map<std::string, std::string> python_vectors() {
  // If the file cannot be opened the loop reads nothing and the map is empty; vector_bytes then
  // fails at its lookup.
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/resources/content_binding/testdata/vectors.txt");
  std::map<std::string, std::string> vectors;
  // Names and values are separated by any whitespace, so neither may contain it. A repeated name
  // keeps its last value, and a final name without a value is dropped.
  std::string name, value;
  while (in >> name >> value) vectors[name] = value;
  return vectors;
}

inline std::string vector_bytes(const std::string& name) {
  // at() throws std::out_of_range for an unknown name, so a misspelt vector cannot pass as empty
  // bytes. The file is read again on each call.
  const base::Bytes bytes = base::hex_decode(python_vectors().at(name));
  return std::string(bytes.begin(), bytes.end());
}

// A canonical version-3 authority (codec programs, envelopes and one verification profile).
inline std::string authority_document() { return vector_bytes("authority_document"); }

// Digests are taken as passed, with no check of length or alphabet, so a test can also build a
// payload around a malformed one.
inline ContentBindingPayload payload_for(std::string publisher_sha256,
                                         std::optional<std::string> authority_sha256) {
  ContentBindingPayload payload;
  payload.adapter = std::string(ADAPTER);
  payload.agent_capability = std::string(AGENT_CAPABILITY);
  payload.catalog_root = std::string(CATALOG_ROOT);
  payload.format = std::string(PAYLOAD_FORMAT);
  payload.inference_authority_sha256 = std::move(authority_sha256);
  payload.namespace_ = std::string(AI_NAMESPACE);
  payload.publisher_sha256 = std::move(publisher_sha256);
  // Fixed, so equal digests give equal payload bytes.
  payload.source_revision = std::string(64, 'a');
  // Version 2 goes with an authority digest and version 1 with none: signed_manifest given only a
  // publisher digest yields version 1.
  payload.version = payload.inference_authority_sha256 ? 2 : 1;
  return payload;
}

// The envelope of `payload`, signed over its canonical bytes.
inline ContentBindingEnvelope signed_envelope(const ContentBindingPayload& payload) {
  ContentBindingEnvelope envelope;
  envelope.algorithm = std::string(ALGORITHM);
  envelope.format = std::string(ENVELOPE_FORMAT);
  envelope.key_id = std::string(KEY_ID);
  envelope.payload = payload;
  envelope.version = payload.version;
  // The signature covers the payload's canonical JSON alone. The algorithm, key id and envelope
  // version lie outside it, so changing those leaves the signature matching the payload.
  const std::string signed_bytes = std::get<std::string>(canonical_document(payload.to_json()));
  envelope.signature = base::base64url_encode(test_key().sign(base::as_bytes(signed_bytes)));
  return envelope;
}

// Serialises the envelope as it stands without signing again, so a payload altered after
// signed_envelope goes out with a signature that no longer matches.
inline std::string manifest_bytes(const ContentBindingEnvelope& envelope) {
  return std::get<std::string>(canonical_document(envelope.to_json()));
}

inline std::string signed_manifest(std::string publisher_sha256,
                                   std::optional<std::string> authority_sha256 = std::nullopt) {
  return manifest_bytes(
      signed_envelope(payload_for(std::move(publisher_sha256), std::move(authority_sha256))));
}

}  // namespace vellox_razod_agent::content_binding::testing
