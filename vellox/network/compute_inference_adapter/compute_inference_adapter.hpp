// The documents and decisions of shared-compute inference: strictly read job documents and their
// parts, the adapter policy and the approved execution catalog that bound them, opaque routes, the
// adapter that validates a job, picks a route and compiles the agent's execution request, and the
// benchmark summaries of the capability report. Every refusal carries one code and nothing else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vellox::compute_inference_adapter {

inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
inline constexpr std::int64_t USEFUL_PAYLOAD_LIMIT_BYTES = 100663296;
inline constexpr std::int64_t WIRE_LIMIT_BYTES = 104857600;
inline constexpr std::size_t MAX_PARENT_RECEIPTS = 32;
inline constexpr std::size_t MAX_CAPABILITY_OBSERVATIONS = 512;
inline constexpr std::string_view COMMON_PROFILE_NAMESPACE = "ai.inference.compute.v1";
inline constexpr std::string_view PUBLIC_ROUTE_LABEL = "managed";

inline const std::set<std::string, std::less<>> WORKLOAD_IDS = {
    "inference.audio.v1", "inference.embedding.v1", "inference.text.v1"};
inline const std::set<std::string, std::less<>> ROUTE_CLASSES = {"local", "personal", "shared"};
inline const std::set<std::string, std::less<>> VERIFICATION_MODES = {"exact", "tolerant_numeric"};
inline const std::set<std::string, std::less<>> VERIFICATION_OUTCOMES = {"accepted", "rejected",
                                                                         "unattributed"};
inline const std::set<std::string, std::less<>> TERMINAL_STATES = {
    "energy_budget_exhausted", "failed", "interrupted", "preempted", "succeeded",
    "watchdog_expired"};
inline const std::set<std::string, std::less<>> TERMINAL_REASONS = {
    "clock_not_advancing",       "clock_regression",           "completed",
    "driver_poll_failed",        "driver_preemption_failed",   "driver_prepare_failed",
    "driver_protocol_violation", "driver_start_failed",        "energy_budget_exhausted",
    "foreground_preempted",      "invalid_energy_measurement", "invalid_output_digest",
    "preemption_grace_expired",  "progress_watchdog_expired",  "recovered_after_process_restart",
    "runtime_limit_expired",     "slice_deadline_expired"};
inline const std::set<std::string, std::less<>> SENSITIVE_KEYS = {
    "account",     "account_id", "email",  "ip",        "ip_address", "local_path", "model_name",
    "output_text", "path",       "prompt", "raw_audio", "raw_input",  "raw_output", "user_text"};

// Its message is its code and nothing else.
class ComputeInferenceAdapterError : public std::invalid_argument {
 public:
  explicit ComputeInferenceAdapterError(std::string code)
      : std::invalid_argument(code), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// ---- Job parts -----------------------------------------------------------------------------

struct CommonComputeJobLeaseV1 {
  std::string demand_id;
  std::int64_t expires_unix = 0;
  std::string input_root_sha256;
  std::string kernel_id;
  std::string kernel_revision;
  std::int64_t normalized_units = 0;
  std::string output_contract_sha256;
  std::string product_family;
  std::string profile_namespace;
  std::string session_id;

  static CommonComputeJobLeaseV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  friend bool operator==(const CommonComputeJobLeaseV1&, const CommonComputeJobLeaseV1&) = default;
};

struct EncryptedInputRefV1 {
  std::string envelope_id_sha256;
  std::string input_root_sha256;
  std::string ciphertext_root_sha256;
  std::string key_authority_sha256;
  std::string media_type;
  std::int64_t plaintext_bytes = 0;
  std::int64_t ciphertext_bytes = 0;
  std::string minimization;
  std::string retention;

  static EncryptedInputRefV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  friend bool operator==(const EncryptedInputRefV1&, const EncryptedInputRefV1&) = default;
};

struct EncryptedOutputContractV1 {
  std::string envelope_format;
  std::string key_authority_sha256;
  std::string media_type;
  std::int64_t maximum_plaintext_bytes = 0;
  std::int64_t maximum_ciphertext_bytes = 0;
  std::string lineage_root_sha256;
  std::string retention;

  static EncryptedOutputContractV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  std::string sha256() const;
  friend bool operator==(const EncryptedOutputContractV1&,
                         const EncryptedOutputContractV1&) = default;
};

struct InferenceLineageV1 {
  std::string lineage_root_sha256;
  std::vector<std::string> parent_receipt_ids;
  std::vector<std::string> source_artifact_sha256s;

  static InferenceLineageV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  friend bool operator==(const InferenceLineageV1&, const InferenceLineageV1&) = default;
};

struct InferenceExecutionIdentityV1 {
  std::string model_artifact_sha256;
  std::string runtime_pack_sha256;
  std::string kernel_sha256;
  std::optional<std::int64_t> context_tokens;
  std::optional<std::int64_t> input_token_cap;
  std::optional<std::int64_t> output_token_cap;
  std::optional<std::int64_t> embedding_dimensions;
  std::optional<std::int64_t> audio_duration_millis;
  std::int64_t seed = 0;
  bool deterministic = false;

  static InferenceExecutionIdentityV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  friend bool operator==(const InferenceExecutionIdentityV1&,
                         const InferenceExecutionIdentityV1&) = default;
};

struct ResourceVectorV1 {
  std::int64_t cpu_threads = 0;
  std::int64_t ram_bytes = 0;
  std::int64_t gpu_count = 0;
  std::int64_t vram_bytes = 0;
  std::int64_t scratch_bytes = 0;
  std::int64_t context_tokens = 0;
  std::int64_t input_bytes = 0;
  std::int64_t output_bytes = 0;
  std::int64_t max_runtime_millis = 0;
  std::int64_t energy_budget_millijoules = 0;
  std::int64_t max_slice_duration_millis = 0;
  std::int64_t max_slice_energy_millijoules = 0;
  std::int64_t poll_interval_millis = 0;
  std::int64_t preemption_grace_millis = 0;
  std::int64_t progress_watchdog_millis = 0;

  static ResourceVectorV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  std::string sha256() const;
  friend bool operator==(const ResourceVectorV1&, const ResourceVectorV1&) = default;
};

struct VerificationContractV1 {
  std::string mode;
  std::string metric;
  std::string verifier_sha256;
  std::optional<std::string> expected_output_sha256;
  std::optional<std::string> reference_root_sha256;
  std::int64_t tolerance_ppm = 0;
  std::int64_t minimum_samples = 0;

  static VerificationContractV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  friend bool operator==(const VerificationContractV1&, const VerificationContractV1&) = default;
};

struct ComputeInferenceJobV1 {
  CommonComputeJobLeaseV1 lease;
  std::string workload_id;
  EncryptedInputRefV1 encrypted_input;
  EncryptedOutputContractV1 encrypted_output;
  InferenceExecutionIdentityV1 execution;
  ResourceVectorV1 resources;
  VerificationContractV1 verification;
  InferenceLineageV1 lineage;
  std::string route_policy;

  // Scans the whole document for sensitive keys before anything else.
  static ComputeInferenceJobV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  std::string sha256() const;
  friend bool operator==(const ComputeInferenceJobV1&, const ComputeInferenceJobV1&) = default;
};

// ---- Policy and catalog --------------------------------------------------------------------

struct WorkloadPolicyV1 {
  std::string workload_id;
  std::string kernel_id;
  std::string kernel_revision;
  std::vector<std::string> verification_metrics;
  std::int64_t maximum_context_tokens = 0;
  std::int64_t maximum_input_tokens = 0;
  std::int64_t maximum_output_tokens = 0;
  std::int64_t maximum_embedding_dimensions = 0;
  std::int64_t maximum_audio_duration_millis = 0;

  static WorkloadPolicyV1 from_dict(const base::Json& payload);
  friend bool operator==(const WorkloadPolicyV1&, const WorkloadPolicyV1&) = default;
};

struct ComputeInferencePolicyV1 {
  bool adapter_validation_enabled = false;
  bool execution_enabled = false;
  bool local_route_enabled = false;
  bool personal_route_enabled = false;
  bool shared_route_enabled = false;
  bool cross_user_dispatch_authorized = false;
  std::string common_registration_state;
  std::vector<WorkloadPolicyV1> workloads;
  std::vector<std::string> route_preference;
  std::int64_t maximum_cpu_threads = 0;
  std::int64_t maximum_ram_bytes = 0;
  std::int64_t maximum_gpu_count = 0;
  std::int64_t maximum_vram_bytes = 0;

  static ComputeInferencePolicyV1 from_dict(const base::Json& payload);
  // "compute_inference_invalid_policy" when the file cannot be read, decoded or parsed.
  static ComputeInferencePolicyV1 load(const std::filesystem::path& path);
  const WorkloadPolicyV1& workload(std::string_view workload_id) const;
  bool route_enabled(std::string_view route_class) const noexcept;
  friend bool operator==(const ComputeInferencePolicyV1&,
                         const ComputeInferencePolicyV1&) = default;
};

struct ApprovedModelV1 {
  std::string artifact_sha256;
  std::vector<std::string> workloads;
  std::int64_t maximum_context_tokens = 0;
  std::int64_t maximum_input_tokens = 0;
  std::int64_t maximum_output_tokens = 0;
  std::int64_t maximum_embedding_dimensions = 0;
  std::int64_t maximum_audio_duration_millis = 0;
  std::int64_t artifact_bytes = 0;
  friend bool operator==(const ApprovedModelV1&, const ApprovedModelV1&) = default;
};

struct ApprovedRuntimeV1 {
  std::string runtime_pack_sha256;
  std::vector<std::string> workloads;
  std::string platform;
  std::string architecture;
  std::string backend_class;
  friend bool operator==(const ApprovedRuntimeV1&, const ApprovedRuntimeV1&) = default;
};

struct ApprovedKernelV1 {
  std::string kernel_sha256;
  std::string kernel_id;
  std::string kernel_revision;
  std::string workload_id;
  friend bool operator==(const ApprovedKernelV1&, const ApprovedKernelV1&) = default;
};

struct ApprovedExecutionCatalogV1 {
  std::vector<ApprovedModelV1> models;
  std::vector<ApprovedRuntimeV1> runtimes;
  std::vector<ApprovedKernelV1> kernels;

  static ApprovedExecutionCatalogV1 from_dict(const base::Json& payload);
  const ApprovedModelV1& model(std::string_view digest) const;
  const ApprovedRuntimeV1& runtime(std::string_view digest) const;
  const ApprovedKernelV1& kernel(std::string_view digest) const;
  friend bool operator==(const ApprovedExecutionCatalogV1&,
                         const ApprovedExecutionCatalogV1&) = default;
};

// ---- Routes and the adapter ----------------------------------------------------------------

struct OpaqueRouteCandidateV1 {
  std::string route_binding_sha256;
  std::string device_binding_sha256;
  std::string route_class;
  std::string capability_manifest_sha256;
  bool available = false;
  bool foreground_safe = false;
  ResourceVectorV1 capacity;

  static OpaqueRouteCandidateV1 from_dict(const base::Json& payload);
  friend bool operator==(const OpaqueRouteCandidateV1&, const OpaqueRouteCandidateV1&) = default;
};

struct OpaqueRouteSelectionV1 {
  std::string route_binding_sha256;
  std::string device_binding_sha256;
  std::string capability_manifest_sha256;
  std::string route_class;

  // The only form shown to a client: {"route": "managed"}, whichever route was chosen.
  base::Json public_dict() const;
  friend bool operator==(const OpaqueRouteSelectionV1&, const OpaqueRouteSelectionV1&) = default;
};

// Capacity covers demand in the ten sizing dimensions; the pacing dimensions are not compared.
bool capacity_fits(const ResourceVectorV1& capacity, const ResourceVectorV1& demand) noexcept;

class ComputeInferenceAdapterV1 {
 public:
  ComputeInferenceAdapterV1(ComputeInferencePolicyV1 policy, ApprovedExecutionCatalogV1 catalog)
      : policy(std::move(policy)), catalog(std::move(catalog)) {}

  // `now_unix` is read as a JSON value so that a boolean or an out-of-range time is refused.
  ComputeInferenceJobV1 validate_job(const base::Json& payload, const base::Json& now_unix) const;
  ComputeInferenceJobV1 validate_job(const base::Json& payload, std::int64_t now_unix) const {
    return validate_job(payload, base::Json(now_unix));
  }
  OpaqueRouteSelectionV1 select_route(const ComputeInferenceJobV1& job,
                                      const std::vector<OpaqueRouteCandidateV1>& candidates,
                                      const std::vector<base::Json>& attempted_route_bindings = {},
                                      bool foreground_activity = false) const;
  base::Json compile_common_execution_request(const ComputeInferenceJobV1& job,
                                              const OpaqueRouteSelectionV1& selection,
                                              const base::Json& idempotency_key_sha256,
                                              const base::Json& started_unix_millis) const;

  const ComputeInferencePolicyV1 policy;
  const ApprovedExecutionCatalogV1 catalog;

 private:
  void validate_resources(const ComputeInferenceJobV1& job) const;
  void validate_artifacts(const ComputeInferenceJobV1& job, const WorkloadPolicyV1& workload) const;
  void validate_workload_shape(const ComputeInferenceJobV1& job,
                               const WorkloadPolicyV1& workload) const;
};

// ---- Execution evidence and receipts --------------------------------------------------------

// The executor's report of one attempt, kept exactly as accepted (its "receipt_id" certifies
// every other member).
struct CommonExecutionReceiptV1 {
  base::Json payload;

  static CommonExecutionReceiptV1 from_dict(const base::Json& payload);
  // Against the job and the execution request sent for the attempt.
  void bind(const ComputeInferenceJobV1& job, const base::Json& request) const;
  // Against the job and the route it ran on.
  void bind_job(const ComputeInferenceJobV1& job, const OpaqueRouteSelectionV1& selection) const;
  friend bool operator==(const CommonExecutionReceiptV1&,
                         const CommonExecutionReceiptV1&) = default;
};

struct EncryptedOutputResultV1 {
  std::string envelope_id_sha256;
  std::string ciphertext_root_sha256;
  std::string plaintext_sha256;
  std::string key_authority_sha256;
  std::string media_type;
  std::int64_t plaintext_bytes = 0;
  std::int64_t ciphertext_bytes = 0;
  std::string lineage_root_sha256;

  static EncryptedOutputResultV1 from_dict(const base::Json& payload);
  void bind(const ComputeInferenceJobV1& job, const CommonExecutionReceiptV1& receipt) const;
  friend bool operator==(const EncryptedOutputResultV1&, const EncryptedOutputResultV1&) = default;
};

struct VerificationEvidenceV1 {
  std::string job_sha256;
  std::string output_plaintext_sha256;
  std::string verifier_sha256;
  std::string mode;
  std::string metric;
  std::optional<std::string> reference_root_sha256;
  std::optional<std::int64_t> measured_error_ppm;
  std::int64_t sample_count = 0;
  bool complete = false;

  static VerificationEvidenceV1 from_dict(const base::Json& payload);
  friend bool operator==(const VerificationEvidenceV1&, const VerificationEvidenceV1&) = default;
};

// Exists only for a clean cleanup: everything removed, no orphan, no plaintext residue.
struct CleanupEvidenceV1 {
  std::string attempt_id;
  std::int64_t temporary_object_count = 0;
  std::int64_t removed_object_count = 0;
  std::int64_t orphan_processes = 0;
  bool plaintext_residue_detected = false;
  std::int64_t finished_unix = 0;

  static CleanupEvidenceV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  friend bool operator==(const CleanupEvidenceV1&, const CleanupEvidenceV1&) = default;
};

struct RuntimeFailureEvidenceV1 {
  std::string evidence_id;
  std::string attempt_id;
  std::string adapter_job_sha256;
  std::string runtime_pack_sha256;
  std::string kernel_sha256;
  std::string failure_code;
  std::int64_t observed_unix = 0;

  static RuntimeFailureEvidenceV1 from_dict(const base::Json& payload);
  void bind(const ComputeInferenceJobV1& job, const CommonExecutionReceiptV1& common_receipt) const;
  friend bool operator==(const RuntimeFailureEvidenceV1&,
                         const RuntimeFailureEvidenceV1&) = default;
};

// "accepted", "rejected" or "unattributed".
std::string verify_output(const ComputeInferenceJobV1& job, const EncryptedOutputResultV1& output,
                          const std::optional<VerificationEvidenceV1>& evidence);

struct FinalizeInferenceReceipt {
  const ComputeInferenceJobV1& job;
  const OpaqueRouteSelectionV1& selection;
  const CommonExecutionReceiptV1& common_receipt;
  const CleanupEvidenceV1& cleanup;
  const std::optional<EncryptedOutputResultV1>& output;
  const std::optional<VerificationEvidenceV1>& verification_evidence;
  std::optional<RuntimeFailureEvidenceV1> runtime_failure_evidence = std::nullopt;
};
// The private adapter receipt: 24 members, the last its own digest.
base::Json finalize_inference_receipt(const FinalizeInferenceReceipt& inputs);
// The ten-member public form of a private receipt, after checking its digest.
base::Json public_inference_receipt(const base::Json& private_receipt);

// Idempotency and replay guard, in memory only; callers sharing one make their calls one at a time.
class AdapterReplayGuardV1 {
 public:
  bool reserve(const base::Json& idempotency_key_sha256, const ComputeInferenceJobV1& job);
  void complete(const base::Json& idempotency_key_sha256, const base::Json& receipt);
  std::optional<base::Json> receipt(const base::Json& idempotency_key_sha256) const;

 private:
  std::map<std::string, std::string, std::less<>> requests_;
  std::map<std::string, base::Json, std::less<>> receipts_;
};

// ---- Benchmarks ----------------------------------------------------------------------------

struct BenchmarkObservationV1 {
  std::string receipt_sha256;
  std::string workload_id;
  std::string model_artifact_sha256;
  std::string runtime_pack_sha256;
  std::string kernel_sha256;
  std::string resource_vector_sha256;
  std::int64_t wall_millis = 0;
  std::int64_t time_to_first_unit_millis = 0;
  std::int64_t output_units = 0;
  std::int64_t peak_ram_bytes = 0;
  std::int64_t peak_vram_bytes = 0;

  static BenchmarkObservationV1 from_dict(const base::Json& payload);
  friend bool operator==(const BenchmarkObservationV1&, const BenchmarkObservationV1&) = default;
};

// One summary per configuration, in key order; independent of the observations' order.
std::vector<base::Json> summarize_benchmarks(
    const std::vector<BenchmarkObservationV1>& observations);

// ---- Host facts and the capability documents ----------------------------------------------

struct HostPlatform {
  std::string system;        // case-folded: "linux", "darwin", "windows"
  std::string architecture;  // "amd64" reads as "x86_64", "aarch64" as "arm64"
};
HostPlatform host_platform();
// The logical processors the machine has online (1 when it reports none): the machine's count,
// not a container's share, so the offers of this machine and the checks of a run agree.
std::int64_t logical_cpu_count();
// (total, available) physical memory in bytes; (0, 0) when unknown or inconsistent.
std::pair<std::int64_t, std::int64_t> host_memory();

// One device entry per line of `nvidia-smi --format=csv,noheader,nounits` for the six queried
// fields; a GPU is named only by a digest of the binding, a NUL and its UUID.
std::vector<base::Json> parse_nvidia_smi_csv(std::string_view text,
                                             const base::Json& device_binding_sha256);

struct ToolRun {
  int exit_status = 0;
  std::string standard_output;
};
// Runs one command with a 2-second limit; none when it cannot be started or runs out of time.
using ToolRunner = std::function<std::optional<ToolRun>(const std::vector<std::string>& argv)>;
// `nvidia-smi` found on the executable search path, stopped after 2 seconds.
std::optional<ToolRun> run_search_path_tool(const std::vector<std::string>& argv);
// NVIDIA GPUs as device entries; empty when the tool is missing, fails or times out.
std::vector<base::Json> probe_nvidia_devices(const base::Json& device_binding_sha256,
                                             const ToolRunner& runner = run_search_path_tool);

struct CapabilityDiscovery {
  base::Json device_binding_sha256;
  const ApprovedExecutionCatalogV1& catalog;
  base::Json observed_unix;
  std::vector<BenchmarkObservationV1> observations = {};
  // Called once with the checked binding; probe_nvidia_devices when empty.
  std::function<std::vector<base::Json>(const base::Json& device_binding_sha256)> nvidia_probe = {};
  // The host's platform and logical processors; the running host's when empty.
  std::function<HostPlatform()> host = {};
};
// The self-digested capability manifest of this machine at `observed_unix`.
base::Json discover_inference_capabilities(const CapabilityDiscovery& discovery);
// The reduced, self-digested view of a manifest for discovery of the machine's capacity.
base::Json discovery_capability_projection(const base::Json& snapshot);

namespace detail {
[[noreturn]] void fail(const std::string& code);
const base::Json& object(const base::Json& value, std::initializer_list<std::string_view> expected,
                         std::string_view label);
void reject_sensitive_keys(const base::Json& value);
const std::string& digest(const base::Json& value);
const std::string& label(const base::Json& value);
const std::string& media_type(const base::Json& value);
std::int64_t integer(const base::Json& value, std::int64_t minimum = 0,
                     std::int64_t maximum = MAX_SAFE_INTEGER);
std::optional<std::int64_t> optional_integer(const base::Json& value, std::int64_t minimum = 0,
                                             std::int64_t maximum = MAX_SAFE_INTEGER);
std::vector<std::string> string_tuple(const base::Json& value,
                                      const std::set<std::string, std::less<>>* allowed = nullptr,
                                      std::size_t maximum = 64);
std::string document_sha256(const base::Json& value);
// The digest of an object without its member `without`.
std::string canonical_digest_without(const base::Json& object, std::string_view without);
bool matches_label(std::string_view text) noexcept;
bool matches_media_type(std::string_view text) noexcept;
// The value at rank ceil(percentile * n / 100), at least 1, of the sorted values: always one of
// them, never an interpolation. `values` must not be empty.
template <class T>
T nearest_rank(std::vector<T> values, std::int64_t percentile) {
  std::sort(values.begin(), values.end());
  const std::int64_t n = static_cast<std::int64_t>(values.size());
  const std::int64_t rank = std::max<std::int64_t>(1, (percentile * n + 99) / 100);
  return values[static_cast<std::size_t>(std::min(rank, n) - 1)];
}
// The same over integers; std::invalid_argument "values must not be empty".
std::int64_t percentile(std::vector<std::int64_t> values, std::int64_t percentile);
}  // namespace detail

}  // namespace vellox::compute_inference_adapter
