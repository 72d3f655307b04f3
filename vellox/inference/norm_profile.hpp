// The proposed norm profile: which workload is verified, against which revisions and inputs, with
// which metrics and declared maxima, over which samples. Read only from its canonical bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/inference/metrics.hpp"

namespace vellox::inference::norm_profile {

inline constexpr std::string_view FORMAT = "vellox-ai-proposed-norm-profile";
inline constexpr std::size_t MAX_PROFILE_BYTES = 131072;
inline constexpr std::int64_t MAX_SAMPLES = 32;
inline constexpr std::int64_t MAX_OBJECT_BYTES = 67108848;
inline constexpr std::int64_t MAX_TOTAL_BYTES = 134217728;
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
inline constexpr std::string_view PLATFORMS[] = {"windows-x86_64", "linux-x86_64", "macos-aarch64"};
inline constexpr std::string_view WORKLOADS[] = {"inference.text", "inference.embedding",
                                                 "inference.audio"};
inline constexpr std::string_view HASH_FIELDS[] = {
    "producer_runner_revision_sha256", "consumer_revision_sha256",  "model_profile_sha256",
    "target_pack_manifest_sha256",     "input_root_sha256",         "task_binding_sha256",
    "reference_authority_sha256",      "reference_programme_sha256"};

// Shared by the three norm modules; its message is its code and nothing else.
class InferenceNormError : public std::invalid_argument {
 public:
  explicit InferenceNormError(std::string code)
      : std::invalid_argument(code), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

struct NormMetricCriterion {
  std::string name;
  std::string algorithm_id;
  std::int64_t maximum_error_ppm = 0;
  std::optional<metrics::AbsoluteScale> scale;
  friend bool operator==(const NormMetricCriterion&, const NormMetricCriterion&) = default;
};

struct NormSampleBinding {
  std::string sample_id;
  std::string input_object_id;
  std::int64_t input_plaintext_bytes = 0;
  std::string input_plaintext_sha256;
  std::string reference_object_id;
  std::int64_t reference_plaintext_bytes = 0;
  std::string reference_plaintext_sha256;
  std::int64_t maximum_output_bytes = 0;
  friend bool operator==(const NormSampleBinding&, const NormSampleBinding&) = default;
};

class ProposedNormProfile {
 public:
  // Every rejection is InferenceNormError "inference_norm_profile_invalid".
  static ProposedNormProfile from_json(const base::Json& payload);
  // Accepts only the canonical bytes of a valid document.
  static ProposedNormProfile from_bytes(std::string_view raw);

  std::string document;  // canonical bytes, ending in "\n"
  std::string sha256;
  std::string workload_kind;
  std::string producer_platform;
  std::string requester_platform;
  std::string producer_runner_revision_sha256;
  std::string consumer_revision_sha256;
  std::string model_profile_sha256;
  std::string target_pack_manifest_sha256;
  std::string input_root_sha256;
  std::string task_binding_sha256;
  std::string reference_authority_sha256;
  std::string reference_programme_sha256;
  std::optional<std::string> preprocessor_revision_sha256;  // absent for embeddings
  std::int64_t minimum_samples = 0;
  metrics::MetricWorkBounds work_bounds{1, 1, 0};
  std::int64_t consumer_ram_bytes = 0;
  std::vector<NormMetricCriterion> metrics;
  std::vector<NormSampleBinding> samples;
  std::string sample_coverage_sha256;
  std::string reference_inventory_sha256;

  // The field a selection binding names (the five digests and two platforms it compares).
  const std::string& field(std::string_view name) const;

  friend bool operator==(const ProposedNormProfile&, const ProposedNormProfile&) = default;

 private:
  ProposedNormProfile() = default;
};

namespace detail {
[[noreturn]] void invalid();
const base::Json& object(const base::Json& value, std::initializer_list<std::string_view> fields);
std::int64_t integer(const base::Json& value, std::int64_t minimum = 1,
                     std::int64_t maximum = MAX_SAFE_INTEGER);
const std::string& digest(const base::Json& value);
NormMetricCriterion criterion(const base::Json& value, std::string_view workload);
NormSampleBinding sample(const base::Json& value);
}  // namespace detail

}  // namespace vellox::inference::norm_profile
