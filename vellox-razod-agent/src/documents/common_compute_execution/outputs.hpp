// The provider's outputs: the runner's plain outputs checked against the job's output contract,
// encrypted under one fresh output key with one nonce each, named by content-addressed object
// ids, committed to by the output root, and the output key sealed once per recipient.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/provider_assignment.hpp"

namespace vellox_razod_agent::common_compute_execution {

inline constexpr std::size_t MAX_OUTPUTS = 4096;
inline constexpr std::uint64_t MAX_OUTPUT_PLAINTEXT_BYTES = 67108848;

struct CommonComputePlainOutput {
  SecretBytes plaintext;
  std::string media_type;
  common_compute_runtime::CommonComputeOutputRole role =
      common_compute_runtime::CommonComputeOutputRole::InferenceOutput;
};

struct CommonComputeEncryptedOutput {
  std::string cipher;
  base::Bytes ciphertext;  // ciphertext then tag
  std::string ciphertext_sha256;
  std::string media_type;
  std::string nonce;
  std::string object_id;
  std::string recipient_set_sha256;
  std::uint64_t ciphertext_bytes = 0;
  std::uint64_t plaintext_bytes = 0;
  common_compute_runtime::CommonComputeOutputRole role =
      common_compute_runtime::CommonComputeOutputRole::InferenceOutput;
};

struct EncryptedRunnerOutputs {
  std::vector<CommonComputeEncryptedOutput> outputs;  // ascending object id
  SecretBytes output_key;
};

// Consumes the plain outputs (their plaintexts wiped whatever the outcome). Throws InvalidResult,
// CipherFailed or CryptoFailed.
EncryptedRunnerOutputs encrypt_runner_outputs(
    const provider_assignment::PhysicalExecutionContext& context,
    std::vector<CommonComputePlainOutput> outputs,
    const CommonComputeRandom& random = system_random());

// The nine-member object document (no ciphertext).
base::Json output_object_document(const CommonComputeEncryptedOutput& output);
// The documents of the outputs in list order, for the result manifest.
base::Json output_objects_json(const std::vector<CommonComputeEncryptedOutput>& outputs);
// Throws InvalidResult.
std::string output_root_sha256(const std::vector<CommonComputeEncryptedOutput>& outputs);

struct OutputKeyEnvelopeDocument {
  std::string aad_sha256;
  std::string algorithm;
  std::string ephemeral_public_key;
  std::string nonce;
  std::string recipient_account_ref;
  std::string recipient_device_key_fingerprint;
  std::string recipient_transport_key_fingerprint;
  std::string role;
  std::uint64_t schema_version = 0;
  std::string sealed_key;

  base::Json to_json() const;
  friend bool operator==(const OutputKeyEnvelopeDocument&,
                         const OutputKeyEnvelopeDocument&) = default;
};
base::Json output_key_envelopes_json(const std::vector<OutputKeyEnvelopeDocument>& envelopes);

// The digest of the fourteen-member authenticated-data object (no domain bytes: the domain is a
// member). Throws `kind` when the object cannot be written.
std::string output_key_envelope_aad_sha256(
    const provider_assignment::PhysicalExecutionContext& context,
    const OutputKeyEnvelopeDocument& envelope, std::string_view output_root_sha256,
    CommonComputeExecutionError kind);

// Seals the output key for one recipient. Throws KeyWrapFailed or CryptoFailed.
OutputKeyEnvelopeDocument seal_output_key(
    const provider_assignment::PhysicalExecutionContext& context,
    const common_compute_runtime::CommonComputeRecipient& recipient,
    std::string_view output_root_sha256, base::ByteView output_key,
    const CommonComputeRandom& random = system_random());

// The clock of an execution.
class CommonComputeClock {
 public:
  virtual ~CommonComputeClock() = default;
  // Whole seconds since 1970; nothing when the clock lies before it.
  virtual std::optional<std::uint64_t> now_unix() const = 0;
};
class SystemCommonComputeClock final : public CommonComputeClock {
 public:
  std::optional<std::uint64_t> now_unix() const override;
};

}  // namespace vellox_razod_agent::common_compute_execution
