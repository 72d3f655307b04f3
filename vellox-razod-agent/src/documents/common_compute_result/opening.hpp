// The receiving side of a result: the recipient that holds the matching X25519 transport key
// unwraps the output key from its envelope and decrypts the fetched result objects, each checked
// against the manifest before a byte of it is decrypted. Pure apart from the caller's key
// agreement and two identity reads of its device signer. Every secret intermediate and every
// plaintext is wiped when dropped, on success and on every failure path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/result_assignment.hpp"

namespace vellox_razod_agent::common_compute_result {

using common_compute_execution::CommonComputeDeviceSigner;
using common_compute_execution::CommonComputeKeyAgreement;
using common_compute_execution::SecretBytes;

// One encrypted result object as fetched for its read grant.
struct CommonComputeFetchedResultObject {
  base::Bytes ciphertext;  // ciphertext then the 16-byte tag
  std::string object_id;
};

// One decrypted result object; its plaintext is wiped when dropped.
struct CommonComputePlainResultObject {
  SecretBytes plaintext;
  std::string media_type;
  std::string object_id;
  runtime::CommonComputeOutputRole role = runtime::CommonComputeOutputRole::InferenceOutput;
};

// What an opening reads of an assignment. Readable from `not_before_unix` to `end_unix`
// (exclusive).
struct ResultOpening {
  const runtime::CommonComputeProviderIdentity& identity;
  std::span<const CommonComputeResultKeyEnvelope> key_envelopes;
  std::span<const CommonComputeEncryptedResultObject> result_objects;
  std::uint64_t not_before_unix = 0;
  std::uint64_t end_unix = 0;
  CommonComputeResultRole role = CommonComputeResultRole::Requester;

  static ResultOpening of(const CommonComputeResultAssignment& assignment) {
    return {.identity = assignment.identity,
            .key_envelopes = assignment.key_envelopes,
            .result_objects = assignment.result_objects,
            .not_before_unix = assignment.completed_unix,
            .end_unix = assignment.expires_unix,
            .role = assignment.role};
  }
};

// The 32-byte output key from the first envelope of `role`. Throws CipherFailed (no envelope, a
// field that does not decode) or KeyAgreementFailed (the agreement, a zero secret, the
// derivation or the unwrap).
SecretBytes open_result_key(CommonComputeResultRole role,
                            std::span<const CommonComputeResultKeyEnvelope> key_envelopes,
                            const CommonComputeKeyAgreement& key_agreement);

// The plain objects in manifest order. Throws BindingMismatch (time or identity), the kinds of
// open_result_key, InvalidInput (count, id, size, digest, nonce) or DecryptionFailed.
std::vector<CommonComputePlainResultObject> open_physical_result(
    const ResultOpening& opening, std::span<const CommonComputeFetchedResultObject> fetched,
    std::uint64_t now_unix, const CommonComputeDeviceSigner& signer,
    const CommonComputeKeyAgreement& key_agreement);

// The requester service's entry for one plain object: media type, id, size, digest and role.
base::Json result_object_entry(const CommonComputePlainResultObject& object);

}  // namespace vellox_razod_agent::common_compute_result
