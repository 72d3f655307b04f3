// The typed documents of the common compute protocol: the quarn workload bindings, the execution
// spec, the installed runner registry and the provider work assignment. Every document is read
// from its exact canonical bytes and checked field by field before any work is claimed or any
// key is used. Pure functions of their arguments and the caller's clock reading; any thread may
// call them. Failures throw CommonComputeRuntimeFailure carrying one CommonComputeRuntimeError.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/original.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_runtime {

// ---- Quarn workload bindings ------------------------------------------------------------------

// One natural-performance unit: one attempt at one segment.
struct QuarnNaturalPerformanceWorkloadBindingV2 {
  std::string action_kind;
  std::string action_schema_revision;
  std::string attempt_id;
  std::uint64_t attempt_number = 0;
  std::string batch_identity_sha256;
  std::uint64_t cardinality = 0;
  std::string execution_mode;
  std::string frozen_pass_set_sha256;
  std::string input_state;
  std::string job_set_sha256;
  std::uint64_t ordinal = 0;
  std::optional<std::string> parent_attempt_id;
  std::string partition_sha256;
  std::string plan_sha256;
  std::string policy_revision;
  std::string policy_sha256;
  std::string residual_set_sha256;
  std::string seed_domain;
  std::string segment_id;
  std::string source_plaintext_sha256;
  std::string text_authority_sha256;

  static std::optional<QuarnNaturalPerformanceWorkloadBindingV2> read(const base::Json& value);
  base::Json to_json() const;  // an absent parent as null
  bool validate() const;
  friend bool operator==(const QuarnNaturalPerformanceWorkloadBindingV2&,
                         const QuarnNaturalPerformanceWorkloadBindingV2&) = default;
};

// A complete batch of first-attempt units sharing one action, policy and job set.
struct QuarnNaturalPerformanceBatchWorkloadBindingV3 {
  std::string binding_scope;
  std::string action_kind;
  std::string action_schema_revision;
  std::string batch_identity_sha256;
  std::uint64_t cardinality = 0;
  std::string execution_mode;
  std::string frozen_pass_set_sha256;
  std::string input_state;
  std::string job_set_sha256;
  std::string partition_sha256;
  std::string policy_revision;
  std::string policy_sha256;
  std::string residual_set_sha256;
  std::vector<QuarnNaturalPerformanceWorkloadBindingV2> units;

  static std::optional<QuarnNaturalPerformanceBatchWorkloadBindingV3> read(const base::Json& value);
  base::Json to_json() const;
  bool validate() const;
  friend bool operator==(const QuarnNaturalPerformanceBatchWorkloadBindingV3&,
                         const QuarnNaturalPerformanceBatchWorkloadBindingV3&) = default;
};

// One of the three forms, told apart by their keys alone (the document carries no tag).
struct QuarnNaturalPerformanceWorkloadBinding {
  std::variant<QuarnNaturalPerformanceWorkloadBindingV2,
               QuarnNaturalPerformanceBatchWorkloadBindingV3,
               original::QuarnOriginalComputeWorkloadBinding>
      form;

  // Tried as a unit, then a batch, then an original-compute binding; nothing when none fits.
  static std::optional<QuarnNaturalPerformanceWorkloadBinding> read(const base::Json& value);
  base::Json to_json() const;  // the bare object of the form held
  bool validate() const;
  // SHA-256 of the canonical bytes of the written binding. Throws InvalidCanonicalJson when a
  // number is beyond the canonical form.
  std::string document_sha256() const;

  const QuarnNaturalPerformanceWorkloadBindingV2* unit() const {
    return std::get_if<QuarnNaturalPerformanceWorkloadBindingV2>(&form);
  }
  const QuarnNaturalPerformanceBatchWorkloadBindingV3* batch() const {
    return std::get_if<QuarnNaturalPerformanceBatchWorkloadBindingV3>(&form);
  }
  const original::QuarnOriginalComputeWorkloadBinding* original_compute() const {
    return std::get_if<original::QuarnOriginalComputeWorkloadBinding>(&form);
  }
  friend bool operator==(const QuarnNaturalPerformanceWorkloadBinding&,
                         const QuarnNaturalPerformanceWorkloadBinding&) = default;
};

// ---- Execution spec ---------------------------------------------------------------------------

inline constexpr std::size_t MAX_EXECUTION_SPEC_BYTES = 2097152;
inline constexpr std::string_view EXECUTION_SPEC_FORMAT = "vellox-common-compute-execution-spec";

struct InputManifest {
  std::vector<CommonComputeEncryptedInput> objects;
  std::string root_sha256;
  static std::optional<InputManifest> read(const base::Json& value);
  base::Json to_json() const;
};

struct ExecutionLimits {
  std::uint64_t maximum_output_bytes = 0;
  std::uint64_t maximum_runtime_seconds = 0;
  std::uint64_t maximum_workspace_bytes = 0;
  static std::optional<ExecutionLimits> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const ExecutionLimits&, const ExecutionLimits&) = default;
};

struct OutputContract {
  std::string contract_sha256;
  std::vector<CommonComputeOutputRole> required_roles;
  static std::optional<OutputContract> read(const base::Json& value);
  base::Json to_json() const;
};

struct RequesterTransport {
  std::string key_fingerprint;
  std::string public_key;
  static std::optional<RequesterTransport> read(const base::Json& value);
  base::Json to_json() const;
};

struct RunnerBinding {
  std::string id;
  std::string revision_sha256;
  static std::optional<RunnerBinding> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const RunnerBinding&, const RunnerBinding&) = default;
};

// The document as read: shape only.
struct ExecutionSpecDocument {
  std::string artifact_ref_sha256;
  std::uint64_t created_unix = 0;
  std::string execution_spec_id;
  std::uint64_t expires_unix = 0;
  std::string format;
  InputManifest input_manifest;
  std::string job_id;
  ExecutionLimits limits;
  std::string model_profile_sha256;
  std::string network_policy;
  OutputContract output_contract;
  std::string pipeline_revision_sha256;
  CommonComputeProduct product_namespace = CommonComputeProduct::Ai;
  std::string requester_device_key_fingerprint;
  RequesterTransport requester_transport;
  RunnerBinding runner;
  std::uint64_t schema_version = 0;
  CommonComputeWorkload workload_kind = CommonComputeWorkload::QuarnLocalization;
  std::optional<QuarnNaturalPerformanceWorkloadBinding> workload_binding;
  std::optional<std::string> workload_binding_sha256;

  static std::optional<ExecutionSpecDocument> read(const base::Json& value);
  base::Json to_json() const;  // absent optional members as null
};

// A validated spec. Copied and compared field by field, the binding included.
struct CommonComputeExecutionSpec {
  std::string artifact_ref_sha256;
  std::string execution_spec_sha256;  // of the exact document bytes
  std::string execution_spec_id;
  std::vector<CommonComputeEncryptedInput> inputs;
  std::string input_root_sha256;
  std::string job_id;
  std::string model_profile_sha256;
  std::string output_contract_sha256;
  std::string pipeline_revision_sha256;
  std::string requester_device_key_fingerprint;
  std::string requester_transport_key_fingerprint;
  std::vector<CommonComputeOutputRole> required_output_roles;
  RunnerBinding runner;
  std::optional<std::string> workload_binding_sha256;
  std::optional<QuarnNaturalPerformanceWorkloadBinding> workload_binding;
  std::uint64_t created_unix = 0;
  std::uint64_t expires_unix = 0;
  ExecutionLimits limits;
  std::array<std::uint8_t, 32> requester_transport_public_key{};
  std::uint64_t schema_version = 0;
  CommonComputeProduct product_namespace = CommonComputeProduct::Ai;
  CommonComputeWorkload workload_kind = CommonComputeWorkload::QuarnLocalization;

  friend bool operator==(const CommonComputeExecutionSpec&,
                         const CommonComputeExecutionSpec&) = default;
};

// Reads and fully checks an execution spec; `original_compute` asks for schema version 3 (an
// original-compute batch), otherwise versions 1 and 2 are read. Throws InvalidCanonicalJson for
// bytes that are not the one canonical text of a spec, InvalidExecutionSpec for a rule broken,
// InvalidInputManifest and InvalidInputRoot for the input set.
CommonComputeExecutionSpec parse_execution_spec_kind(std::string_view bytes, std::uint64_t now_unix,
                                                     bool original_compute);

// 1 to 8 roles in strictly increasing order, each admitted for the product. Throws
// InvalidExecutionSpec.
void validate_output_roles(CommonComputeProduct product,
                           std::span<const CommonComputeOutputRole> roles);

// For a batch or original-compute binding of n units: n audio segments, n indexes, n custody
// objects and one metadata object, nothing else. True for a spec without such a binding.
bool complete_batch_output_roles_valid(const CommonComputeExecutionSpec& spec,
                                       std::span<const CommonComputeOutputRole> roles);

// ---- Installed runner registry ----------------------------------------------------------------

enum class CommonComputeRunnerPlatform : std::uint8_t { LinuxX86_64, MacosAarch64, WindowsX86_64 };
template <>
struct WireValues<CommonComputeRunnerPlatform> {
  static constexpr std::string_view values[] = {"linux-x86_64", "macos-aarch64", "windows-x86_64"};
};

struct CommonComputeInstalledRunnerIdentity {
  std::string model_profile_sha256;
  std::string runner_id;
  std::string revision_sha256;
  CommonComputeProduct product = CommonComputeProduct::Ai;
  CommonComputeRunnerPlatform platform = CommonComputeRunnerPlatform::LinuxX86_64;
  CommonComputeWorkload workload = CommonComputeWorkload::QuarnLocalization;
  friend bool operator==(const CommonComputeInstalledRunnerIdentity&,
                         const CommonComputeInstalledRunnerIdentity&) = default;
};

// Which runners are installed here, one identity per runner id. No lock of its own: an owner that
// shares it between threads guards it.
class CommonComputeInstalledRunnerRegistry {
 public:
  // Throws InvalidRunnerIdentity, or RunnerIdentityConflict when the id is held already (the held
  // identity stays). The registry is unchanged on failure.
  void register_runner(CommonComputeInstalledRunnerIdentity identity);
  // The identity that runs `spec` on `platform`. Throws RunnerNotInstalled,
  // InvalidRunnerIdentity, RunnerRevisionMismatch, ModelProfileMismatch or UnsupportedPlatform.
  // The reference stays valid while the registry is unchanged.
  const CommonComputeInstalledRunnerIdentity& admit_spec_for_platform(
      const CommonComputeExecutionSpec& spec, CommonComputeRunnerPlatform platform) const;
  std::size_t size() const noexcept { return runners_.size(); }

 private:
  std::map<std::string, CommonComputeInstalledRunnerIdentity, std::less<>> runners_;
};

// ---- Provider work assignment -----------------------------------------------------------------

inline constexpr std::size_t MAX_ASSIGNMENT_BYTES = 2097152;
inline constexpr std::size_t MAX_GRANT_DOCUMENT_BYTES = 65536;
inline constexpr std::string_view WORK_ASSIGNMENT_FORMAT = "vellox-common-compute-work-assignment";
inline constexpr std::string_view OUTPUT_KEY_ENVELOPE_CONTEXT_FORMAT =
    "vellox-common-compute-output-key-envelope-context";

// The assignment as read: shape only. Absent and null optional members both read as not given.
struct ProviderAssignmentDocument {
  std::optional<CommonComputeMeasurement> accepted_measurement;
  std::uint64_t accepted_work_cu = 0;
  std::string artifact_ref_sha256;
  std::optional<std::string> execution_spec_document;
  std::optional<std::string> execution_spec_sha256;
  std::uint64_t expires_unix = 0;
  std::string format;
  std::optional<std::string> input_key_envelope_document;
  std::optional<base::Json> input_key_envelope_request;
  std::vector<CommonComputeInputReadGrant> input_object_read_grants;
  std::vector<base::Json> input_object_upload_grants;
  std::string job_id;
  std::uint64_t lease_generation = 0;
  std::optional<std::string> lease_id;
  std::vector<base::Json> object_read_grants;
  std::optional<OutputKeyEnvelopeContext> output_key_envelope_context;
  std::string pipeline_revision_sha256;
  CommonComputeProduct product_namespace = CommonComputeProduct::Ai;
  std::optional<std::string> result_manifest_document;
  std::optional<std::string> result_sha256;
  std::string role;
  std::optional<bool> runner_ready;
  std::uint64_t schema_version = 0;
  std::string state;
  CommonComputeWorkload workload_kind = CommonComputeWorkload::QuarnLocalization;

  static std::optional<ProviderAssignmentDocument> read(const base::Json& value);
  base::Json to_json() const;  // absent optional members as null
};

// A job leased to this machine, checked end to end.
struct CommonComputeProviderAssignment {
  CommonComputeExecutionSpec spec;
  std::string input_key_envelope_document;
  std::vector<CommonComputeInputReadGrant> input_object_read_grants;
  std::string lease_id;
  CommonComputeProviderIdentity provider;
  std::string recipient_set_sha256;
  std::vector<CommonComputeRecipient> recipients;  // the requester, then the verifier
  CommonComputeMeasurement accepted_measurement;
  std::uint64_t accepted_work_cu = 0;
  std::uint64_t expires_unix = 0;
  std::uint64_t lease_generation = 0;

  // Reads the assignment as received and checks it, its embedded spec, its grants and its output
  // key-envelope context against `provider`, this machine's identity. Throws the first failing
  // check's error.
  static CommonComputeProviderAssignment parse(std::string_view bytes, std::uint64_t now_unix,
                                               const CommonComputeProviderIdentity& provider);
  friend bool operator==(const CommonComputeProviderAssignment&,
                         const CommonComputeProviderAssignment&) = default;
};

// The n-th grant unlocks the n-th input. Throws InvalidAssignment.
void validate_grants(std::span<const CommonComputeInputReadGrant> grants,
                     std::span<const CommonComputeEncryptedInput> inputs);

// The context binds this job, lease and provider to exactly one requester (the spec's) and one
// verifier, three distinct parties. Throws InvalidRecipientSet, or the error of
// recipient_set_sha256.
void validate_output_context(const OutputKeyEnvelopeContext& context,
                             const CommonComputeExecutionSpec& spec, std::string_view lease_id,
                             std::uint64_t lease_generation,
                             const CommonComputeProviderIdentity& provider);

}  // namespace vellox_razod_agent::common_compute_runtime
