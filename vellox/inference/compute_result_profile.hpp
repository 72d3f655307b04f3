// Exact compute-result profiles: what an exact result of AI work on the common compute network is
// bound to (producer runner, model profile, target pack, consumer and input root by digest, the two
// platforms, the consumer's single-thread resources) and the ordered inventory of plaintext outputs
// it must contain. The inference authority carries a list of them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vellox::inference::compute_result_profile {

inline constexpr std::string_view FORMAT = "vellox-ai-compute-exact-result-profile";
inline constexpr std::int64_t MAX_OBJECT_BYTES = 67108848;
inline constexpr std::int64_t MAX_TOTAL_BYTES = 134217728;
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
inline constexpr std::size_t MAX_EXPECTED_OUTPUTS = 32;
inline constexpr std::size_t MAX_PROFILES = 128;

// One accepted profile. `document` is the canonical JSON of the whole profile and `sha256` its
// identity; the other members of the profile live only inside `document`.
struct AiComputeExactResultProfileV1 {
  std::string sha256;
  std::string document;
  std::string workload_kind;
  std::string producer_platform;
  std::string requester_platform;
  std::string producer_runner_revision_sha256;
  std::string model_profile_sha256;
  std::string target_pack_manifest_sha256;
  std::string consumer_revision_sha256;
  std::string input_root_sha256;
  // SHA-256 of the canonical JSON of the expected outputs in their listed order.
  std::string expected_output_inventory_sha256;
  std::int64_t expected_output_bytes = 0;
  std::int64_t consumer_ram_bytes = 0;

  // Reads one parsed profile strictly, first failing check first; InferenceContractError.
  static AiComputeExactResultProfileV1 from_dict(const base::Json& payload);
  friend bool operator==(const AiComputeExactResultProfileV1&,
                         const AiComputeExactResultProfileV1&) = default;
};

// The authority's `compute_result_profiles` member: 1 to 128 distinct profiles, in list order.
// The whole list is refused at its first fault (InferenceContractError).
std::vector<AiComputeExactResultProfileV1> validate_compute_result_profiles(
    const base::Json& value);

}  // namespace vellox::inference::compute_result_profile
