// Substitution documents signed with the tests' compute authority key, whose seed is here and in
// testdata/vectors.py; no product build trusts it. Tests only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/testing/ed25519.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/compute_substitution.hpp"

namespace vellox_razod_agent::compute_substitution::testing {

inline constexpr std::string_view AUTHORITY_SEED =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr std::string_view AUTHORITY_KEY_ID = "k2k-resolution-ed25519-2026-01";
// Shared by the manifest, the demand shards and the binding, so documents built here agree on the
// profile unless a test alters one.
inline constexpr std::string_view PROFILE = "ai.archive.compute.v1";
// The fixtures' fixed present, in Unix seconds. Manifests are verified at this instant and demand
// shards expire relative to it, so results don't depend on the machine's clock.
inline constexpr std::uint64_t T0 = 1700000000;

// Turns a readable label into a well-formed SHA-256 hex value. The label itself is hashed, not a
// real artifact, so two fixtures refer to the same thing exactly when they use the same label.
inline std::string digest(std::string_view label) {
  return base::sha256_hex(base::as_bytes(label));
}

// Built on first use and kept until the program ends, so the returned reference stays valid for
// callers and default arguments.
inline const base::testing::Ed25519TestKey& authority_key() {
  static const base::testing::Ed25519TestKey key{AUTHORITY_SEED};
  return key;
}

// Holds the test public key under the given id. The documents below name AUTHORITY_KEY_ID, so
// passing another id gives a keyring with the right key under a name they don't use.
inline ComputeAuthorityKeyring test_keyring(std::string_view key_id = AUTHORITY_KEY_ID) {
  return ComputeAuthorityKeyring::from_base64(key_id,
                                              base::base64_encode(authority_key().public_key()));
}

// Signs the envelope as the authority does, over its authority document.
template <class Payload>
void sign(SignedComputeDocument<Payload>& document,
          const base::testing::Ed25519TestKey& key = authority_key()) {
  // The signed bytes cover format, version, key id and payload, so set those four before calling
  // this. A test that edits one of them afterwards must sign again, unless a stale signature is
  // what it wants.
  const std::string bytes = authority_document_bytes(document.format, document.version,
                                                     document.key_id, document.payload.to_json());
  document.signature_base64url = base::base64url_encode(key.sign(bytes));
}

// Changing the artifact label changes both the artifact digest and the manifest id, while changing
// only the units leaves the manifest id as it was.
inline SignedComputeCostManifest cost_manifest(std::uint64_t units = 10,
                                               std::string_view artifact = "artifact") {
  SignedComputeCostManifest signed_manifest;
  signed_manifest.format = std::string(COST_MANIFEST_FORMAT);
  signed_manifest.key_id = std::string(AUTHORITY_KEY_ID);
  signed_manifest.version = 1;
  signed_manifest.payload = ComputeCostManifest{
      .artifact_bytes = 4096,
      .artifact_sha256 = digest(artifact),
      .manifest_id =
          digest(artifact == "artifact" ? "manifest" : "manifest " + std::string(artifact)),
      .measured_compute_millis = 1500,
      .normalization_revision = std::string(NORMALIZATION_REVISION),
      .normalized_units = units,
      .product_family = WorkProductFamily::Ai,
      .profile_namespace = std::string(PROFILE),
      .source_receipt_id = digest("source receipt"),
      .verified_unix = T0};
  sign(signed_manifest);
  return signed_manifest;
}

// The demand id comes from the label alone: two shards with the same label share an id even when
// their units or expiry differ. By default a shard expires at 1700003600, one hour after T0.
inline SignedComputeDemandShard demand(std::string_view label, std::uint64_t units,
                                       std::uint64_t expires = T0 + 3600) {
  SignedComputeDemandShard shard;
  shard.format = std::string(DEMAND_SHARD_FORMAT);
  shard.key_id = std::string(AUTHORITY_KEY_ID);
  shard.version = 1;
  shard.payload = ComputeDemandShard{.demand_id = digest(label),
                                     .expires_unix = expires,
                                     .input_root_sha256 = digest("input root"),
                                     .kernel_id = "ai.archive.materialize",
                                     .kernel_revision = "v1",
                                     .normalized_units = units,
                                     .output_contract_sha256 = digest("output contract"),
                                     .product_family = WorkProductFamily::Ai,
                                     .profile_namespace = std::string(PROFILE),
                                     .requester_subject_sha256 = digest("requester")};
  sign(shard);
  return shard;
}

// Builds a request whose binding matches its manifest. The request has no signature of its own;
// the manifest and the shards carry theirs. Calls that keep the default key share one idempotency
// digest.
inline AuthorizedComputeSessionRequest session_request(
    std::vector<SignedComputeDemandShard> shards, std::string_view key = "resolution key",
    SignedComputeCostManifest manifest = cost_manifest()) {
  AuthorizedComputeSessionRequest request;
  // Artifact size, artifact digest and receipt id are copied from the manifest, so a customised
  // manifest still matches its binding. Family and profile are fixed here, so changing those in
  // the manifest makes the two disagree. With the defaults, 4096 bytes at 1024 bytes per second
  // take 4 seconds.
  request.binding = ComputeReuseBinding{.artifact_bytes = manifest.payload.artifact_bytes,
                                        .artifact_sha256 = manifest.payload.artifact_sha256,
                                        .conservative_units_per_second = 2,
                                        .product_family = WorkProductFamily::Ai,
                                        .profile_namespace = std::string(PROFILE),
                                        .resolution_idempotency_sha256 = digest(key),
                                        .source_receipt_id = manifest.payload.source_receipt_id,
                                        .transfer_bytes_per_second = 1024,
                                        .verify_p95_seconds = 3};
  // Moved only after the binding has read its fields from the manifest.
  request.cost_manifest = std::move(manifest);
  request.demand_shards = std::move(shards);
  request.format = std::string(REQUEST_FORMAT);
  request.version = 1;
  return request;
}

}  // namespace vellox_razod_agent::compute_substitution::testing
