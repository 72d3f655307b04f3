// Compares the outputs of one inference job with the reference outputs a proposed norm profile
// binds: coverage and digests first, then every metric on every sample, then the declared maxima.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vellox/inference/metrics.hpp"
#include "vellox/inference/norm_profile.hpp"

namespace vellox::inference::norm_consumer {

using norm_profile::InferenceNormError;
using norm_profile::NormSampleBinding;
using norm_profile::ProposedNormProfile;

inline constexpr std::size_t HASH_CHUNK_BYTES = 65536;
// The selection fields that must equal the profile's fields of the same names, in test order.
inline constexpr std::string_view SELECTION_BINDINGS[] = {
    "input_root_sha256",           "model_profile_sha256",
    "target_pack_manifest_sha256", "producer_runner_revision_sha256",
    "consumer_revision_sha256",    "producer_platform",
    "requester_platform"};

using Permission = metrics::Permission;

// What a preprocessor turns a payload into: integer tokens, or numbers for the vector metrics.
using NormItems = std::variant<std::vector<std::int64_t>, std::vector<metrics::Number>>;
using Preprocess = std::function<NormItems(std::string_view input_payload, std::string_view raw,
                                           const metrics::MetricWorkBounds& bounds,
                                           const Permission& continue_permitted)>;

struct NormComparisonSelection {
  std::string job_id;
  std::string execution_spec_sha256;
  std::string output_contract_sha256;
  std::string input_root_sha256;
  std::string model_profile_sha256;
  std::string target_pack_manifest_sha256;
  std::string producer_runner_revision_sha256;
  std::string consumer_revision_sha256;
  std::string producer_platform;
  std::string requester_platform;

  const std::string& field(std::string_view name) const;
  friend bool operator==(const NormComparisonSelection&, const NormComparisonSelection&) = default;
};

struct NormOriginalObjects {
  std::string sample_id;
  std::string input_object_id;
  std::string reference_object_id;
  std::string output_object_id;
  std::string input_payload;
  std::string reference_payload;
  std::string output_payload;
  friend bool operator==(const NormOriginalObjects&, const NormOriginalObjects&) = default;
};

struct BoundNormPreprocessor {
  std::string revision_sha256;
  std::string workload_kind;
  Preprocess extract;
};

struct NormMetricPeak {
  std::string name;
  std::string algorithm_id;
  std::int64_t observed_error_ppm = 0;
  std::int64_t declared_maximum_error_ppm = 0;
  friend bool operator==(const NormMetricPeak&, const NormMetricPeak&) = default;
};

struct NormComparisonObservation {
  std::string job_id;
  std::string execution_spec_sha256;
  std::string output_contract_sha256;
  std::string input_root_sha256;
  std::string sample_coverage_sha256;
  std::string reference_inventory_sha256;
  std::string observed_output_inventory_sha256;
  std::int64_t sample_count = 0;
  std::vector<NormMetricPeak> peaks;
  friend bool operator==(const NormComparisonObservation&,
                         const NormComparisonObservation&) = default;
};

class PreparedNormComparison {
 public:
  // `preprocessor` is absent exactly for "inference.embedding" profiles.
  PreparedNormComparison(const ProposedNormProfile& profile, NormComparisonSelection context,
                         std::optional<BoundNormPreprocessor> preprocessor,
                         Permission continue_permitted);

  // One element per sample of the profile, in any order. Keeps nothing between calls.
  NormComparisonObservation compare(const std::vector<NormOriginalObjects>& objects) const;

 private:
  NormItems extract(std::string_view input_payload, std::string_view raw) const;

  ProposedNormProfile profile_;
  NormComparisonSelection context_;
  std::optional<BoundNormPreprocessor> preprocessor_;
  Permission permitted_;
};

namespace detail {
// Raises InferenceNormError "inference_norm_" + short_code.
[[noreturn]] void error(std::string_view short_code);
bool digest(std::string_view value) noexcept;
void require_permission(const Permission& permitted);
void select(const ProposedNormProfile& profile, const NormComparisonSelection& context);
void check_objects(const NormOriginalObjects& objects, const NormSampleBinding& sample);
std::string chunked_sha256(std::string_view raw, const Permission& permitted);
std::vector<double> float64_vector(std::string_view raw, const metrics::MetricWorkBounds& bounds,
                                   const Permission& permitted);
// The inventory of outputs the observation digests: one entry per sample in profile order.
std::string output_inventory_sha256(const std::vector<std::string>& sample_ids,
                                    const std::vector<std::string>& object_ids,
                                    const std::vector<std::int64_t>& sizes,
                                    const std::vector<std::string>& digests);
}  // namespace detail

}  // namespace vellox::inference::norm_consumer
