// Task selection: the shared constants and checks of the selection records, the task family of a
// free intent text, and the validated description of one text task that the selector places.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace vellox::inference::selection {

inline constexpr std::array<std::string_view, 4> FAMILIES = {"writing", "translation", "code",
                                                             "conversation"};
// Nearest first: a request's locality admits the route classes at or before its own position.
inline constexpr std::array<std::string_view, 3> LOCALITIES = {"local", "personal", "shared"};
inline constexpr std::string_view WORKLOAD = "inference.text.v1";
inline constexpr std::int64_t SELECTOR_CPU_RUNTIME_ALLOWANCE = 1073741824;

inline constexpr std::int64_t MAX_SELECTOR_INTEGER = 9007199254740991;
inline constexpr std::int64_t MAX_TASK_INPUT_BYTES = 196608;
inline constexpr std::array<std::int64_t, 5> CONTEXT_BUCKETS = {512, 1024, 2048, 4096, 8192};
inline constexpr std::int64_t MAX_QUALITY_PPM = 1000000;
inline constexpr std::array<std::string_view, 3> PRIORITIES = {"quality", "latency", "cost"};

namespace detail {

// "invalid selector integer" unless `value` is a JSON integer (never a boolean) within the bounds.
void check_integer(const base::Json& value, std::int64_t minimum = 0,
                   std::int64_t maximum = MAX_SELECTOR_INTEGER);
// SHA-256 of the canonical JSON of a record's field map, as 64 lowercase hexadecimal digits.
std::string record_digest(const base::Json& field_map);
// "invalid task family or language" unless the family is one of FAMILIES and the language is
// two or three letters a-z, optionally "-" and two letters A-Z.
void check_family_language(std::string_view family, std::string_view language);

}  // namespace detail

// The family an intent text asks for: "translation", "code" or "writing" when one of their words
// occurs (tried in that order, whole words, case ignored per character), else "conversation".
// Refused with "invalid intent text" when empty, not UTF-8, or over 196608 bytes.
std::string infer_task_family(std::string_view text);

// One text task to place; it exists only once its fields passed the checks, first failure first.
class SelectionRequestV1 {
 public:
  struct Fields {
    std::string request_sha256;
    std::string family;
    std::string language;
    std::int64_t input_bytes = 0;
    std::int64_t context_tokens = 0;
    std::int64_t output_tokens = 0;
    std::string locality = "local";
    std::int64_t maximum_cost_cu = 0;
    std::int64_t minimum_quality_ppm = MAX_QUALITY_PPM;
    std::optional<std::int64_t> latency_limit_millis = std::nullopt;
    std::string priority = "quality";
    bool allow_unmeasured_baseline = false;
    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit SelectionRequestV1(Fields fields);

  const Fields& fields() const noexcept { return fields_; }
  // All twelve fields under their names, the absent latency limit as null.
  base::Json field_map() const;
  // The request's own identity (not its `request_sha256`): the digest of its field map.
  std::string record_sha256() const { return detail::record_digest(field_map()); }
  friend bool operator==(const SelectionRequestV1&, const SelectionRequestV1&) = default;

 private:
  Fields fields_;
};

inline constexpr std::array<std::string_view, 3> PLACEMENT_PROFILES = {"cuda-full-v0",
                                                                       "metal-full-v0", "cpu-v0"};

// One approved way to run text tasks: a model artifact, runtime pack, kernel and recipe by digest,
// the model's revision and licence, the families and languages it covers, one single-device
// placement, one output band and the resources one run claims. Identified by `profile_sha256`.
class ExecutionProfileV1 {
 public:
  struct Fields {
    std::string model_artifact_sha256;
    std::string runtime_pack_sha256;
    std::string kernel_sha256;
    std::string recipe_sha256;
    std::string model_revision;
    std::string license_spdx;
    std::vector<std::string> languages;
    std::vector<std::string> families;
    std::string placement_profile;
    std::int64_t output_tokens = 0;
    compute_inference_adapter::ResourceVectorV1 resources;
    bool conservative_baseline = false;
    friend bool operator==(const Fields&, const Fields&) = default;
  };

  // Checks the fields in order (InferenceContractError; a resource vector its strict reader
  // refuses throws that reader's ComputeInferenceAdapterError).
  explicit ExecutionProfileV1(Fields fields);

  const Fields& fields() const noexcept { return fields_; }
  base::Json field_map() const;
  const std::string& profile_sha256() const noexcept { return profile_sha256_; }
  friend bool operator==(const ExecutionProfileV1& a, const ExecutionProfileV1& b) {
    return a.fields_ == b.fields_;
  }

 private:
  Fields fields_;
  std::string profile_sha256_;
};

// One recorded benchmark run: its case and receipt, whether its output was accepted, the cache
// state it met ("cold" or "warm") and its wall-clock time.
class CalibrationSampleV1 {
 public:
  struct Fields {
    std::string case_sha256;
    std::string receipt_sha256;
    base::Json accepted = false;  // must be a JSON boolean
    std::string cache_state;
    base::Json wall_millis = 0;  // must be a JSON integer, never a boolean
    friend bool operator==(const Fields&, const Fields&) = default;
  };
  explicit CalibrationSampleV1(Fields fields);
  const Fields& fields() const noexcept { return fields_; }
  bool accepted() const { return fields_.accepted.as_bool(); }
  bool warm() const { return fields_.cache_state == "warm"; }
  std::int64_t wall_millis() const { return *fields_.wall_millis.to_int64(); }
  base::Json field_map() const;
  friend bool operator==(const CalibrationSampleV1&, const CalibrationSampleV1&) = default;

 private:
  Fields fields_;
};

// The benchmark evidence of one profile on one machine for one family and language: 3 to 1024
// samples, each receipt once, and every case seen cold once and warm twice at least.
class TaskCalibrationV1 {
 public:
  struct Fields {
    std::string profile_sha256;
    std::string machine_dna_sha256;
    std::string suite_sha256;
    std::string provenance_sha256;
    std::string family;
    std::string language;
    std::vector<CalibrationSampleV1> samples;
    friend bool operator==(const Fields&, const Fields&) = default;
  };
  explicit TaskCalibrationV1(Fields fields);
  const Fields& fields() const noexcept { return fields_; }
  base::Json field_map() const;
  const std::string& calibration_sha256() const noexcept { return calibration_sha256_; }
  // The accepted share of all samples in parts per million, rounded down.
  std::int64_t quality_ppm() const;
  // The slowest run of any kind plus a quarter, rounded up; none when some case's warm runs vary
  // by more than 15 % (population deviation over mean).
  std::optional<std::int64_t> latency_estimate_millis() const;
  friend bool operator==(const TaskCalibrationV1& a, const TaskCalibrationV1& b) {
    return a.fields_ == b.fields_;
  }

 private:
  Fields fields_;
  std::string calibration_sha256_;
};

// That one machine, over one opaque route, can run one profile now, until `expires_unix` (at most
// sixty seconds after it was observed).
class ExecutionOfferV1 {
 public:
  struct Fields {
    compute_inference_adapter::OpaqueRouteCandidateV1 route;
    std::string platform;
    std::string architecture;
    std::string backend_class;
    std::int64_t logical_cpu_count = 0;
    std::string machine_dna_sha256;
    std::string profile_sha256;
    std::string quote_sha256;
    std::int64_t observed_unix = 0;
    std::int64_t expires_unix = 0;
    std::int64_t maximum_cost_cu = 0;
    std::string model_state;
    std::optional<std::int64_t> transfer_estimate_millis = 0;
    std::optional<std::int64_t> queue_estimate_millis = 0;
    friend bool operator==(const Fields&, const Fields&) = default;
  };
  // Checks in order: InferenceContractError, or the route reader's ComputeInferenceAdapterError.
  explicit ExecutionOfferV1(Fields fields);
  const Fields& fields() const noexcept { return fields_; }
  base::Json field_map() const;
  std::string offer_sha256() const { return detail::record_digest(field_map()); }
  friend bool operator==(const ExecutionOfferV1& a, const ExecutionOfferV1& b) {
    return a.fields_ == b.fields_;
  }

 private:
  Fields fields_;
};

// The selector's answer to one request: the chosen profile and offer, the evidence behind the
// choice and the action ("execute" or "acquire_model"). Built from validated parts, unchecked.
struct SelectionPlanV1 {
  std::string request_sha256;
  std::string catalog_sha256;
  ExecutionProfileV1 profile;
  ExecutionOfferV1 offer;
  std::optional<std::string> calibration_sha256;
  std::optional<std::int64_t> quality_ppm;
  std::int64_t quality_samples = 0;
  std::int64_t quality_cases = 0;
  std::optional<std::int64_t> latency_estimate_millis;
  std::string action;

  base::Json field_map() const;
  std::string plan_sha256() const { return detail::record_digest(field_map()); }
  // What a client may see: the outcome and the kind of evidence, no private digest but the
  // plan's own as "selection_id".
  base::Json public_dict() const;
  friend bool operator==(const SelectionPlanV1&, const SelectionPlanV1&) = default;
};

inline constexpr std::size_t MAX_SELECTOR_PROFILES = 4096;
inline constexpr std::size_t MAX_SELECTOR_CALIBRATIONS = 16384;

// The catalog, the policy, the atlas's profiles and calibrations and the allowed licences, bound
// under one `catalog_sha256`. Refuses an atlas over its bounds, a repeated or unapproved profile,
// unapproved evidence and a second calibration of one cohort (profile, machine, family, language).
class TaskSelectorV1 {
 public:
  struct Arguments {
    compute_inference_adapter::ApprovedExecutionCatalogV1 catalog;
    compute_inference_adapter::ComputeInferencePolicyV1 policy;
    std::vector<ExecutionProfileV1> profiles;
    std::vector<TaskCalibrationV1> calibrations;
    std::set<std::string> approved_profile_digests;
    std::set<std::string> approved_calibration_digests;
    std::set<std::string> allowed_licenses;
  };
  explicit TaskSelectorV1(Arguments arguments);

  const compute_inference_adapter::ApprovedExecutionCatalogV1& catalog() const noexcept {
    return catalog_;
  }
  const compute_inference_adapter::ComputeInferencePolicyV1& policy() const noexcept {
    return policy_;
  }
  const std::vector<ExecutionProfileV1>& profiles() const noexcept { return profiles_; }
  const std::vector<TaskCalibrationV1>& calibrations() const noexcept { return calibrations_; }
  const std::set<std::string>& allowed_licenses() const noexcept { return allowed_licenses_; }
  const std::string& catalog_sha256() const noexcept { return catalog_sha256_; }

  // Whether the profile may run at all: its model, runtime and kernel approved for text, a CPU
  // placement or the runtime's own backend, the model's context and output limits, the memory
  // floors its model size needs, an allowed licence and the policy's resource limits.
  bool approved(const ExecutionProfileV1& profile) const;
  // The best plan for the request among the offers valid at `now_unix` whose digests the caller
  // vouches for, or none. InferenceContractError "invalid selector integer" for a time that is
  // not an integer from 0 to 2^53-1, "too many offers" beyond MAX_SELECTION_OFFERS.
  std::optional<SelectionPlanV1> select(const SelectionRequestV1& request,
                                        const std::vector<ExecutionOfferV1>& offers,
                                        const base::Json& now_unix,
                                        const std::set<std::string>& approved_offer_digests) const;
  // The fresh plan, only when selecting again from the fresh offers executes exactly the earlier
  // plan (same digest) for the same request under this very selector.
  std::optional<SelectionPlanV1> revalidate(
      const SelectionPlanV1& plan, const SelectionRequestV1& request,
      const std::vector<ExecutionOfferV1>& fresh_offers, const base::Json& now_unix,
      const std::set<std::string>& approved_offer_digests) const;

 private:
  compute_inference_adapter::ApprovedExecutionCatalogV1 catalog_;
  compute_inference_adapter::ComputeInferencePolicyV1 policy_;
  std::vector<ExecutionProfileV1> profiles_;
  std::vector<TaskCalibrationV1> calibrations_;
  std::set<std::string> allowed_licenses_;
  std::string catalog_sha256_;
};

inline constexpr std::size_t MAX_SELECTION_OFFERS = 4096;

// ---- Local execution recipe and admission ------------------------------------------------------

// The digest naming one local run: the model artifact, the worker's identity (adapter, worker and
// engine pack digests, upstream revision), the worker plan as given and the sampler profile.
// InferenceContractError: the digest message for a malformed model artifact, worker or engine
// pack digest; "invalid local recipe facts" when facts or plan are not objects; "invalid local
// recipe identity" for any other fault.
std::string local_execution_recipe_sha256(std::string_view model_artifact_sha256,
                                          const base::Json& worker_facts,
                                          const base::Json& actual_plan,
                                          std::string_view trial_profile);

// Called with the probe and the worker facts; admits only by returning true.
using FreshAdmission = std::function<bool(const base::Json& probe, const base::Json& facts)>;

// The last check before a local run starts: true only when the fresh admission holds and the
// registration, request, engine pack, machine, worker plan and recomputed recipe are exactly what
// the approved profile names. Mismatches answer false; errors before the recipe step reach the
// caller.
class LocalAdmissionCheck {
 public:
  bool operator()(const capsules::RegisteredTextCapsule& registration,
                  const base::Json& actual_plan, const base::Json& probe, const base::Json& facts,
                  const contracts::CreateLocalInferenceRequestV1& execution_request) const;

 private:
  friend LocalAdmissionCheck local_admission_check(const SelectionPlanV1& plan,
                                                   std::string capsule_id,
                                                   std::string capsule_fingerprint,
                                                   std::string execution_request_sha256,
                                                   FreshAdmission fresh_admission);
  LocalAdmissionCheck(ExecutionProfileV1 profile, std::string capsule_id,
                      std::string capsule_fingerprint, std::string execution_request_sha256,
                      FreshAdmission fresh_admission)
      : profile_(std::move(profile)),
        capsule_id_(std::move(capsule_id)),
        capsule_fingerprint_(std::move(capsule_fingerprint)),
        execution_request_sha256_(std::move(execution_request_sha256)),
        fresh_admission_(std::move(fresh_admission)) {}

  ExecutionProfileV1 profile_;
  std::string capsule_id_;
  std::string capsule_fingerprint_;
  std::string execution_request_sha256_;
  FreshAdmission fresh_admission_;
};

// The check for an executable plan on the local route. InferenceContractError: the digest message
// for a malformed capsule id or request digest, "local admission requires an executable local
// plan" for any other plan.
LocalAdmissionCheck local_admission_check(const SelectionPlanV1& plan, std::string capsule_id,
                                          std::string capsule_fingerprint,
                                          std::string execution_request_sha256,
                                          FreshAdmission fresh_admission);

// ---- Task atlas --------------------------------------------------------------------------------

inline constexpr std::string_view TASK_ATLAS_FORMAT = "vellox-task-atlas-v1";

// The selector of an approved task atlas: the atlas must be the object approved under
// `approved_atlas_sha256` (its canonical digest) and within its bounds; every profile, then every
// calibration, is read into its record, and the atlas's approval approves them all.
// InferenceContractError: "unapproved or unsupported task atlas", "unbounded task atlas",
// "invalid task atlas entry" (with the fault as its nested cause) for an entry of the wrong
// shape, or the record's own message for a rule it breaks.
TaskSelectorV1 load_task_atlas_v1(const base::Json& payload, std::string_view approved_atlas_sha256,
                                  compute_inference_adapter::ApprovedExecutionCatalogV1 catalog,
                                  compute_inference_adapter::ComputeInferencePolicyV1 policy,
                                  std::set<std::string> allowed_licenses);

namespace detail {
// The field maps of the catalog and the policy, nested records as objects.
base::Json catalog_field_map(const compute_inference_adapter::ApprovedExecutionCatalogV1& catalog);
base::Json policy_field_map(const compute_inference_adapter::ComputeInferencePolicyV1& policy);
}  // namespace detail

}  // namespace vellox::inference::selection
