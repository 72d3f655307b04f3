// Tests only: the product service's side of coverage. It issues attestations signed with the
// tests' coverage key (a repository seed, never a product key) and writes the local request
// documents the service posts to the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/testing/ed25519.hpp"
#include "vellox-razod-agent/src/documents/coverage/attestation.hpp"

namespace vellox_razod_agent::coverage::testing {

// Sixty-four hexadecimal digits, the text of a 32-byte seed. The signatures made by seal and the
// public key in test_keyring both derive from it, so changing it moves both sides together.
inline constexpr std::string_view TEST_COVERAGE_SEED =
    "6b0c2d1e9f8a7b6c5d4e3f20112233445566778899aabbccddeeff0011223344";
inline constexpr std::string_view TEST_ISSUER = "coordination.test";
// Written into each issued claim. expectation_of copies it back out of the envelope, so a test of
// a foreign account has to alter one of the two sides after issue.
inline constexpr std::string_view ACCOUNT =
    "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";

// The key is built on the first call and shared by later callers. A function-local static in an
// inline function is one object across the test program, and its initialisation is thread-safe.
inline const base::testing::Ed25519TestKey& test_key() {
  static const base::testing::Ed25519TestKey key(TEST_COVERAGE_SEED);
  return key;
}

// The test public key is filed under the production key id, the same id that issue stamps on its
// envelopes. If create returned its other alternative, std::get would throw and the test would
// stop here.
inline CoverageKeyring test_keyring() {
  return std::get<CoverageKeyring>(CoverageKeyring::create(
      {{std::string(PRODUCTION_COVERAGE_KEY_ID), test_key().public_key()}}));
}

// Gives a digest-shaped text only when c is a lower-case hexadecimal digit; another character
// makes a malformed id of the right length.
inline std::string hex64(char c) { return std::string(64, c); }
inline std::string hex64_of(std::string_view seed) { return sha256_hex(seed); }

// What the attestation covers and how it is stamped.
struct AttestationSpec {
  std::string content;
  std::string asset = "asset";
  std::uint64_t generation = 1;
  // The expiry is issued plus lifetime: with 1000 and the default 900 the claims end at 1900.
  std::uint64_t issued = 0;
  std::uint64_t lifetime = 900;
  // Independent of the number of placements, so a test can issue an attestation with fewer
  // placements than it claims as its minimum.
  std::uint64_t minimum = 2;
  std::size_t placements = 2;
  std::string issuer = std::string(TEST_ISSUER);
};

// The placement id of the i-th placement of an asset.
inline std::string placement_id(std::string_view asset, std::size_t i) {
  // Depends on nothing but the asset name and the index, so a test can compute the id that issue
  // gave a placement without searching the envelope.
  return hex64_of("placement/" + std::string(asset) + "/" + std::to_string(i));
}

// Claims complete with their id, then the signature over them.
inline void seal(CoverageAttestationEnvelope& envelope) {
  // The id is the digest of the claims, so it has to be left out of the bytes it is computed from.
  // Erasing the member also makes resealing work, as an id from an earlier call does not enter the
  // new one.
  base::Json without = envelope.payload.to_json();
  without.as_object().erase("attestation_id");
  envelope.payload.attestation_id = sha256_hex(std::get<std::string>(canonical_value(without)));
  // Taken after the id is stored, so that the signing bytes come from the finished envelope.
  // Swapping the two steps would sign the envelope with its previous id.
  const std::string signed_bytes = std::get<std::string>(envelope.signing_bytes());
  envelope.signature = base::base64url_encode(test_key().sign(base::as_bytes(signed_bytes)));
}

// Signed again with the key whose 32-byte seed is given (a development build's own key).
inline void sign_with_seed(CoverageAttestationEnvelope& envelope, base::ByteView seed) {
  // Replaces the signature alone; the attestation id and key id stay as they are. After an edit to
  // the claims, call seal first so that the id follows them.
  const std::string signed_bytes = std::get<std::string>(envelope.signing_bytes());
  envelope.signature =
      base::base64url_encode(base::crypto::ed25519_sign(seed, base::as_bytes(signed_bytes)));
}

// The same spec gives the same claims, with no clock or random source involved. A test that edits
// the returned claims must call seal again to bring the id and signature in line.
inline CoverageAttestationEnvelope issue(const AttestationSpec& spec) {
  CoverageAttestationEnvelope envelope;
  envelope.algorithm = "ed25519";
  envelope.format = std::string(ATTESTATION_FORMAT);
  envelope.schema = 1;
  envelope.key_id = std::string(PRODUCTION_COVERAGE_KEY_ID);
  CoverageClaims& c = envelope.payload;
  c.format = std::string(CLAIMS_FORMAT);
  c.schema = 1;
  c.issuer = spec.issuer;
  c.product_namespace = "ai";
  c.account_subject = std::string(ACCOUNT);
  c.asset_id = hex64_of("asset/" + spec.asset);
  c.revision_id = hex64_of("revision/" + spec.asset);
  c.sha256 = sha256_hex(spec.content);
  c.bytes = spec.content.size();
  c.coverage_generation = spec.generation;
  c.minimum_verified_placements = spec.minimum;
  c.issued_unix = spec.issued;
  c.expires_unix = spec.issued + spec.lifetime;
  c.authorizes_local_removal = true;
  // Each placement is stamped ten seconds before the issue time, and the comparison keeps the
  // unsigned subtraction from wrapping: issued 1000 gives 990, issued 10 or 0 gives 0. Its expiry
  // lies 3600 seconds past that of the claims.
  for (std::size_t i = 0; i < spec.placements; ++i) {
    // Shared suffix of the hashed names, such as "asset/0". The peer subject has its first digit
    // replaced by '0' + i, which fixes the order whatever the hashes are; from i = 10 on that
    // character is no longer a hexadecimal digit.
    const std::string n = spec.asset + "/" + std::to_string(i);
    // Peers in ascending order of their subject.
    c.placements.push_back(CoverageAttestationPlacement{
        .placement_id = placement_id(spec.asset, i),
        .peer_subject =
            std::string(1, static_cast<char>('0' + i)) + hex64_of("peer/" + n).substr(1),
        .installation_subject = hex64_of("installation/" + n),
        .lease_id = hex64_of("lease/" + n),
        .receipt_id = hex64_of("receipt/" + n),
        .restore_probe_id = hex64_of("probe/" + n),
        .verified_unix = spec.issued > 10 ? spec.issued - 10 : 0,
        .expires_unix = c.expires_unix + 3600});
  }
  seal(envelope);
  return envelope;
}

// Agrees with the envelope because the values are copied from its claims, except the namespace and
// the minimum, which are fixed. A spec with minimum 1 therefore still meets an expectation of 2.
inline CoverageExpectation expectation_of(const CoverageAttestationEnvelope& envelope) {
  const CoverageClaims& c = envelope.payload;
  return CoverageExpectation{.product_namespace = "ai",
                             .account_subject = c.account_subject,
                             .asset_id = c.asset_id,
                             .revision_id = c.revision_id,
                             .sha256 = c.sha256,
                             .bytes = c.bytes,
                             .minimum_verified_placements = 2};
}

inline std::string canonical(const base::Json& value) {
  return std::get<std::string>(canonical_value(value));
}

// The authorization or rematerialization request for an attestation.
inline std::string attested_request(const CoverageAttestationEnvelope& envelope,
                                    std::string_view format,
                                    const CoverageExpectation& expectation) {
  // The expectation is a separate argument, so a test can pair an attestation with an expectation
  // that does not match it.
  return canonical(base::JsonObject{{"attestation", envelope.to_json()},
                                    {"expectation", expectation.to_json()},
                                    {"format", format},
                                    {"version", 1}});
}
inline std::string authorization_request(const CoverageAttestationEnvelope& envelope) {
  return attested_request(envelope, "vellox-k2k-coverage-local-authorization-request",
                          expectation_of(envelope));
}
inline std::string restore_request(const CoverageAttestationEnvelope& envelope) {
  return attested_request(envelope, "vellox-k2k-coverage-rematerialization-request",
                          expectation_of(envelope));
}
// Commits and aborts name the attestation by its id instead of carrying the envelope again; the
// format text is what tells the requests apart.
inline std::string id_request(std::string_view attestation_id, std::string_view format) {
  return canonical(
      base::JsonObject{{"attestation_id", attestation_id}, {"format", format}, {"version", 1}});
}
inline std::string commit_request(std::string_view id) {
  return id_request(id, "vellox-k2k-coverage-local-authorization-commit");
}
inline std::string abort_request(std::string_view id) {
  return id_request(id, "vellox-k2k-coverage-local-authorization-abort");
}
inline std::string restore_commit_request(std::string_view id) {
  return id_request(id, "vellox-k2k-coverage-rematerialization-commit");
}

}  // namespace vellox_razod_agent::coverage::testing
