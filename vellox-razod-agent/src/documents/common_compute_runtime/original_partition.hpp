// The work partition of a quarn job whose records run as separate child jobs: which contiguous
// run of records one child covers, bound to its execution spec, workload binding and inputs.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"

namespace vellox_razod_agent::common_compute_runtime::original_partition {

inline constexpr std::size_t MAX_PARTITION_BYTES = 16384;
inline constexpr std::string_view WORK_PARTITION_FORMAT = "vellox-common-compute-work-partition";

// The members of a partition in declaration order. The legacy form has the first LEGACY_KEY_COUNT
// of them (no kind and no original input batch).
inline constexpr std::string_view PARTITION_KEYS[] = {"format",
                                                      "schema_version",
                                                      "financial_scope",
                                                      "fulfillment_class",
                                                      "parent_job_id",
                                                      "job_id",
                                                      "reservation_id",
                                                      "quote_id",
                                                      "authority_quote_id",
                                                      "work_plan_sha256",
                                                      "summary_sha256",
                                                      "coverage_sha256",
                                                      "source_coverage_sha256",
                                                      "analysis_document_sha256",
                                                      "batch_ordinal",
                                                      "first_record",
                                                      "record_count",
                                                      "total_record_count",
                                                      "total_batch_count",
                                                      "total_leaf_count",
                                                      "media_duration_ms",
                                                      "encrypted_input_bytes",
                                                      "inputs_sha256",
                                                      "workload_binding_sha256",
                                                      "execution_spec_sha256",
                                                      "created_unix",
                                                      "original_expires_unix",
                                                      "execution_expires_unix",
                                                      "local_record_count",
                                                      "local_prefix_sha256",
                                                      "partition_kind",
                                                      "original_input_batch_sha256"};
inline constexpr std::size_t LEGACY_KEY_COUNT = 30;
static_assert(LEGACY_KEY_COUNT < std::size(PARTITION_KEYS));

enum class QuarnOriginalPartitionKind : std::uint8_t { OriginalAudioDub, SuppliedText };

struct QuarnOriginalWorkPartition {
  std::string format;
  std::uint64_t schema_version = 0;
  std::string financial_scope;
  std::string fulfillment_class;
  std::string parent_job_id;
  std::string job_id;
  std::string reservation_id;
  std::string quote_id;
  std::string authority_quote_id;
  std::string work_plan_sha256;
  std::string summary_sha256;
  std::string coverage_sha256;
  std::string source_coverage_sha256;
  std::string analysis_document_sha256;
  std::uint64_t batch_ordinal = 0;
  std::uint64_t first_record = 0;
  std::uint64_t record_count = 0;
  std::uint64_t total_record_count = 0;
  std::uint64_t total_batch_count = 0;
  std::uint64_t total_leaf_count = 0;
  std::uint64_t media_duration_ms = 0;
  std::uint64_t encrypted_input_bytes = 0;
  std::string inputs_sha256;
  std::string workload_binding_sha256;
  std::string execution_spec_sha256;
  std::uint64_t created_unix = 0;
  std::uint64_t original_expires_unix = 0;
  std::uint64_t execution_expires_unix = 0;
  std::uint64_t local_record_count = 0;
  std::optional<std::string> local_prefix_sha256;
  QuarnOriginalPartitionKind partition_kind = QuarnOriginalPartitionKind::OriginalAudioDub;
  std::optional<std::string> original_input_batch_sha256;

  // Shape only: the 32 keys (or 32 values) with their kinds.
  static std::optional<QuarnOriginalWorkPartition> read(const base::Json& value);
  // All 32 keys, an absent optional value as null.
  base::Json to_json() const;

  // Reads a proposed partition from its exact canonical bytes and checks its values and record
  // arithmetic. Throws InvalidCanonicalJson for bytes that are not a canonical partition, and
  // InvalidExecutionSpec for a partition written otherwise than the writer would or a value out
  // of its rules.
  static QuarnOriginalWorkPartition parse_proposal(std::string_view bytes);
  // Checks the partition (itself a valid proposal) against the validated spec of its child job.
  // Throws InvalidExecutionSpec, or what parse_proposal throws.
  void bind_proposal(const CommonComputeExecutionSpec& spec) const;

  friend bool operator==(const QuarnOriginalWorkPartition&,
                         const QuarnOriginalWorkPartition&) = default;
};

}  // namespace vellox_razod_agent::common_compute_runtime::original_partition

namespace vellox_razod_agent::common_compute_runtime {
template <>
struct WireValues<original_partition::QuarnOriginalPartitionKind> {
  static constexpr std::string_view values[] = {"original-audio-dub", "supplied-text"};
};
}  // namespace vellox_razod_agent::common_compute_runtime
