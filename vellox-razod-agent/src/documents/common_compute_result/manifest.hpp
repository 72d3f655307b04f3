// The result manifest a provider publishes for one job, its encrypted result objects, the output
// root over them and the output key envelopes that let each recipient open them: read from exact
// canonical bytes and checked member by member against what the reader already trusts, before any
// object is fetched or decrypted. Pure functions; any thread may call them. Failures throw
// CommonComputeExecutionFailure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/execution_error.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"

namespace vellox_razod_agent::common_compute_result {

namespace runtime = vellox_razod_agent::common_compute_runtime;

inline constexpr std::size_t MAX_RESULT_MANIFEST_BYTES = 2097152;
inline constexpr std::size_t MAX_RESULT_OBJECTS = 4096;
inline constexpr std::uint64_t MAX_RESULT_OBJECT_PLAINTEXT_BYTES = 67108848;
inline constexpr std::uint64_t MAX_RESULT_PLAINTEXT_TOTAL = 274877906944;  // 2^38
inline constexpr std::string_view RESULT_MANIFEST_FORMAT = "vellox-common-compute-result-manifest";
inline constexpr std::string_view WORK_CHILD_RESULT_MANIFEST_FORMAT =
    "vellox-common-compute-work-child-result-manifest";
inline constexpr std::string_view KEY_WRAP_ALGORITHM = "x25519-hkdf-sha256-aes-256-gcm";
inline constexpr std::string_view OUTPUT_ROOT_DOMAIN = "vellox-common-compute-output-root-v1";
inline constexpr std::string_view OUTPUT_KEY_ENVELOPE_AAD_DOMAIN =
    "vellox-common-compute-output-key-envelope-aad-v1";

// One encrypted output object as the manifest lists it.
struct CommonComputeEncryptedResultObject {
  std::string cipher;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string media_type;
  std::string nonce;
  std::string object_id;
  std::uint64_t plaintext_bytes = 0;
  std::string recipient_set_sha256;
  runtime::CommonComputeOutputRole role = runtime::CommonComputeOutputRole::InferenceOutput;

  static std::optional<CommonComputeEncryptedResultObject> read(const base::Json& value);
  base::Json to_json() const;  // all nine members, the role as its text
  friend bool operator==(const CommonComputeEncryptedResultObject&,
                         const CommonComputeEncryptedResultObject&) = default;
};

struct OutputManifestDocument {
  std::vector<CommonComputeEncryptedResultObject> objects;
  std::string root_sha256;
  static std::optional<OutputManifestDocument> read(const base::Json& value);
  base::Json to_json() const;
};

// One output key envelope as the manifest carries it (the provider writes the same ten members).
struct OutputKeyEnvelopeDocument {
  std::string aad_sha256;
  std::string algorithm;
  std::string ephemeral_public_key;
  std::string nonce;
  std::string recipient_account_ref;
  std::string recipient_device_key_fingerprint;
  std::string recipient_transport_key_fingerprint;
  runtime::CommonComputeRecipientRole role = runtime::CommonComputeRecipientRole::Requester;
  std::uint64_t schema_version = 0;
  std::string sealed_key;

  static std::optional<OutputKeyEnvelopeDocument> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const OutputKeyEnvelopeDocument&,
                         const OutputKeyEnvelopeDocument&) = default;
};

// What a checked assignment keeps of an envelope: all but `algorithm` and `schema_version`.
struct CommonComputeResultKeyEnvelope {
  std::string aad_sha256;
  std::string ephemeral_public_key;
  std::string nonce;
  std::string recipient_account_ref;
  std::string recipient_device_key_fingerprint;
  std::string recipient_transport_key_fingerprint;
  runtime::CommonComputeRecipientRole role = runtime::CommonComputeRecipientRole::Requester;
  std::string sealed_key;

  static CommonComputeResultKeyEnvelope of(const OutputKeyEnvelopeDocument& envelope);
  friend bool operator==(const CommonComputeResultKeyEnvelope&,
                         const CommonComputeResultKeyEnvelope&) = default;
};

// The manifest as read. Optional members hold none for an absent or null member.
struct ResultManifestDocument {
  std::optional<runtime::CommonComputeMeasurement> accepted_measurement;
  std::optional<std::string> financial_scope;
  std::optional<std::string> parent_job_id;
  std::optional<std::string> work_partition_sha256;
  std::uint64_t completed_unix = 0;
  std::string execution_spec_sha256;
  std::uint64_t expires_unix = 0;
  std::string format;
  std::string input_root_sha256;
  std::string job_id;
  std::uint64_t lease_generation = 0;
  std::string lease_id;
  std::string output_contract_sha256;
  std::vector<OutputKeyEnvelopeDocument> output_key_envelopes;
  OutputManifestDocument output_manifest;
  std::string pipeline_revision_sha256;
  std::string provider_device_key_fingerprint;
  std::string runner_revision_sha256;
  std::uint64_t schema_version = 0;
  std::uint64_t started_unix = 0;
  std::optional<std::string> workload_binding_sha256;
  std::optional<std::string> input_workload_binding_sha256;
  std::optional<std::string> output_binding_sha256;
  std::optional<std::string> outcome;

  // Reads the members only; a whole manifest is never read from an array (its digest names it).
  static std::optional<ResultManifestDocument> read(const base::Json& value);
  base::Json to_json() const;  // absent optional members left out
};

// An original result carries the accepted measurement; a work child its parent and partition.
struct OriginalResultScope {
  runtime::CommonComputeMeasurement accepted_measurement;
};
struct WorkChildResultScope {
  std::string parent_job_id;
  std::string work_partition_sha256;
};
using ResultManifestScope = std::variant<OriginalResultScope, WorkChildResultScope>;

struct ResultManifestExpectation {
  const runtime::OutputKeyEnvelopeContext& output_context;
  std::string_view lease_id;
  const runtime::CommonComputeExecutionSpec& spec;
  std::uint64_t expires_unix = 0;
  std::uint64_t lease_generation = 0;
  ResultManifestScope scope;
  std::uint64_t now_unix = 0;
};

// 1, 2 or 3: no quarn binding, a natural-performance or complete-batch binding, an
// original-compute binding.
std::uint64_t spec_kind(const runtime::CommonComputeExecutionSpec& spec) noexcept;

// Throws ValueMismatch for a measurement check of an original result, CipherFailed from the
// envelope checks, InvalidResult for everything else.
ResultManifestDocument parse_result_manifest(std::string_view document,
                                             const ResultManifestExpectation& expected);

// Throws InvalidResult.
void validate_output_objects(const OutputManifestDocument& output_manifest,
                             const runtime::CommonComputeExecutionSpec& spec,
                             std::string_view recipient_set_sha256);

// Throws CipherFailed.
void validate_key_envelopes(const ResultManifestDocument& manifest,
                            const runtime::CommonComputeExecutionSpec& spec,
                            const runtime::OutputKeyEnvelopeContext& context);

// The output root of the objects in list order. Throws InvalidResult.
std::string output_root(std::span<const CommonComputeEncryptedResultObject> objects);

// The canonical authenticated-data object of one output key envelope, hashed: what the envelope's
// `aad_sha256` must be. Throws InvalidCanonicalJson (of the runtime) when it cannot be written.
std::string output_key_envelope_aad_sha256(std::string_view ephemeral_public_key,
                                           const runtime::CommonComputeExecutionSpec& spec,
                                           std::string_view lease_id,
                                           std::uint64_t lease_generation,
                                           std::string_view output_root_sha256,
                                           const runtime::CommonComputeRecipient& recipient);

}  // namespace vellox_razod_agent::common_compute_result
