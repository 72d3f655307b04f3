// The workload binding of a quarn original-compute batch: the action, policies, recipe and
// runtime it is pinned to and the 1 to 10 source records it covers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_runtime::original {

inline constexpr std::string_view ORIGINAL_COMPUTE_BINDING_FORMAT =
    "vellox-quarn-original-compute-binding-v1";
inline constexpr std::string_view ORIGINAL_INPUT_BATCH_MEDIA_TYPE =
    "application/vnd.vellox.quarn.original-compute-input-batch-v1+json";
inline constexpr std::string_view RECIPE_REVISION = "arizona-a4-per-line-current-v3";
// The pinned policy and recipe digests. Every component that creates or checks these bindings
// holds the same three values.
inline constexpr std::string_view ORIGINAL_TEXT_POLICY_SHA256 =
    "6f2d8a4c91e07b35d4a1c9e8f0b27d6a53c8e1f94b07a2d6c35e9f18a4b07c2d";
inline constexpr std::string_view NATURAL_POLICY_SHA256 =
    "b3e91c07d4f28a65e1c93b7d0a4f26e8c51d97b3a0e4f6c28d17b95e3a0c4f61";
inline constexpr std::string_view RECIPE_SHA256 =
    "2c7e94b1a06d3f58e9b42c17d60a8f3e5b91c4d07e2a6f38b5c09d1e47a2f6b8";

struct QuarnOriginalComputeUnit {
  std::uint64_t ordinal = 0;
  std::uint64_t source_ordinal = 0;
  std::string request_sha256;

  static std::optional<QuarnOriginalComputeUnit> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const QuarnOriginalComputeUnit&,
                         const QuarnOriginalComputeUnit&) = default;
};

struct QuarnOriginalComputeWorkloadBinding {
  std::string format;
  std::uint64_t schema_version = 0;
  std::string action_kind;
  std::string action_schema_revision;
  std::string binding_scope;
  std::string input_state;
  std::string input_batch_sha256;
  std::string original_text_policy_sha256;
  std::string natural_action_schema_revision;
  std::string natural_policy_sha256;
  std::string natural_execution_mode;
  std::string recipe_revision;
  std::string recipe_sha256;
  std::string runtime_sha256;
  std::string source_coverage_sha256;
  std::uint64_t total_record_count = 0;
  std::uint64_t cardinality = 0;
  std::vector<QuarnOriginalComputeUnit> units;

  // Shape only: the 18 keys (or 18 values) with their kinds; `validate` decides the values.
  static std::optional<QuarnOriginalComputeWorkloadBinding> read(const base::Json& value);
  base::Json to_json() const;
  // The fixed texts and pinned digests, the digest forms, the counts, and units numbered 0, 1, ...
  // naming strictly increasing source records below the total.
  bool validate() const;
  // The spec's inputs against the binding: 2 to 32 objects, exactly one input-batch object named
  // by the digest of its descriptor, at most 128 MiB in all. Throws InvalidExecutionSpec (or
  // InvalidCanonicalJson from the writer).
  void validate_inputs(std::span<const CommonComputeEncryptedInput> inputs) const;
  friend bool operator==(const QuarnOriginalComputeWorkloadBinding&,
                         const QuarnOriginalComputeWorkloadBinding&) = default;
};

}  // namespace vellox_razod_agent::common_compute_runtime::original
