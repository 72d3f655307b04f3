// Input key envelopes: the device proof in which a requester wraps a job's input key for one
// recipient transport key, its authenticated-data digest, the recipient's opening of it and the
// decryption of the fetched input objects; and the requester's side that fills, wraps and signs
// the envelope for a target. Pure apart from the signer, the key agreement and the random source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/provider_assignment.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"

namespace vellox_razod_agent::common_compute_execution {

inline constexpr std::string_view INPUT_KEY_ENVELOPE_FORMAT =
    "vellox-common-compute-input-key-envelope";
inline constexpr std::string_view INPUT_KEY_ENVELOPE_AAD_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-INPUT-KEY-ENVELOPE-AAD-V1");
// How far an envelope may be issued ahead of the recipient's clock, and how long it may live.
inline constexpr std::uint64_t INPUT_KEY_ENVELOPE_CLOCK_SKEW = 60;
inline constexpr std::uint64_t INPUT_KEY_ENVELOPE_LIFETIME = 300;

struct InputKeyEnvelopePayload {
  std::string aad_sha256;
  std::string account_ref;
  std::string algorithm;
  std::string device_key_fingerprint;
  std::string ephemeral_public_key;
  std::string execution_spec_sha256;
  std::uint64_t expires_unix = 0;
  std::string format;
  std::string input_root_sha256;
  std::uint64_t issued_unix = 0;
  std::string job_id;
  std::uint64_t lease_generation = 0;
  std::string lease_id;
  std::string nonce;
  std::string provider_transport_key_fingerprint;
  std::string role;
  std::uint64_t schema_version = 0;
  std::string sealed_key;

  // The payload object of a verified proof (nested in the envelope, so also its positional form).
  static std::optional<InputKeyEnvelopePayload> read(const base::Json& value);
  base::Json to_json() const;
};

// SHA-256 of the domain tag and the canonical authenticated-data object. Throws InvalidDocument.
std::string input_key_envelope_aad_sha256(const InputKeyEnvelopePayload& payload);

// What a recipient checks an envelope against.
struct InputKeyOpeningContext {
  std::string_view envelope_document;
  const common_compute_runtime::CommonComputeExecutionSpec* spec = nullptr;
  const common_compute_runtime::CommonComputeRecipient* requester = nullptr;
  std::string lease_id;
  std::string transport_key_fingerprint;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_expires_unix = 0;
};

// The 32-byte input key. Throws Rejected, InvalidDocument, BindingMismatch, KeyAgreementFailed or
// ValueMismatch.
SecretBytes open_input_key_for_recipient(const InputKeyOpeningContext& context,
                                         const CommonComputeKeyAgreement& agreement,
                                         std::uint64_t now_unix);

// A fetched object: its id as received and its bytes (ciphertext then tag).
struct CommonComputeFetchedInput {
  std::string object_id;
  base::Bytes bytes;
};

struct CommonComputePlainInput {
  SecretBytes plaintext;
  std::string media_type;
  std::string object_id;
  common_compute_runtime::CommonComputeInputRole role =
      common_compute_runtime::CommonComputeInputRole::ContextMetadata;
};

// One plain input per descriptor, in descriptor order. Throws InvalidInput or DecryptionFailed;
// what was decrypted before a failure is wiped.
std::vector<CommonComputePlainInput> open_input_objects(
    const std::vector<common_compute_runtime::CommonComputeEncryptedInput>& descriptors,
    const std::vector<CommonComputeFetchedInput>& fetched, base::ByteView input_key);

// A provider's inputs: the envelope addressed to it opened against the first requester of the
// context's recipients, then every fetched object decrypted; the input key is wiped on return.
// Throws BindingMismatch when there is no requester, or what the two steps throw.
std::vector<CommonComputePlainInput> open_physical_inputs(
    const provider_assignment::PhysicalExecutionContext& context,
    const std::vector<CommonComputeFetchedInput>& fetched,
    const CommonComputeKeyAgreement& agreement, std::uint64_t now_unix);

// The recipient of a requester's envelope: its lease and transport key.
struct CommonComputeInputKeyTarget {
  std::string lease_id;
  std::string provider_transport_key_fingerprint;
  std::uint64_t lease_generation = 0;
  std::uint64_t expires_unix = 0;
  std::array<std::uint8_t, 32> provider_transport_public_key{};
  friend bool operator==(const CommonComputeInputKeyTarget&,
                         const CommonComputeInputKeyTarget&) = default;
};

// What a requester's envelope covers of its job.
struct InputKeyEnvelopeJob {
  std::string account_ref;
  const common_compute_runtime::CommonComputeExecutionSpec* spec = nullptr;
  base::ByteView content_key;
};

// The signed envelope text for `target`. Throws ServiceFailed, BindingMismatch,
// KeyTargetExpired, CryptoFailed, KeyAgreementFailed, InvalidDocument or KeyWrapFailed.
std::string input_key_envelope(const InputKeyEnvelopeJob& job,
                               const CommonComputeInputKeyTarget& target,
                               const CommonComputeDeviceSigner& signer, std::uint64_t now_unix,
                               const CommonComputeRandom& random = system_random());

}  // namespace vellox_razod_agent::common_compute_execution
