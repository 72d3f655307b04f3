// The work partition: one work child's slice of a parent job's records, in the current form (the
// quarn original-work partition, schema 3) or the legacy form (schemas 1 and 2) defined here, and
// its binding to the child's execution spec. Pure; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/original_partition.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/work_child_error.hpp"

namespace vellox_razod_agent::common_compute_work_child {

inline constexpr std::size_t MAX_WORK_PARTITION_BYTES = 16384;
inline constexpr std::string_view WORK_PARTITION_FORMAT = "vellox-common-compute-work-partition";

struct LegacyCommonComputeWorkPartition {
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
  std::optional<std::uint64_t> local_record_count;
  std::optional<std::string> local_prefix_sha256;

  // Throws InvalidPartition.
  static LegacyCommonComputeWorkPartition parse(std::string_view bytes);
  // The 28 required members, then the two local ones only when present.
  base::Json to_json() const;
  friend bool operator==(const LegacyCommonComputeWorkPartition&,
                         const LegacyCommonComputeWorkPartition&) = default;
};

class CommonComputeWorkPartition {
 public:
  using Current = common_compute_runtime::original_partition::QuarnOriginalWorkPartition;

  // Schema 3 reads as the current form, anything else as the legacy form. Throws
  // InvalidPartition.
  static CommonComputeWorkPartition parse_current(std::string_view bytes);
  // The child's spec of the kind the partition asks for, bound to it. Throws Invalid.
  common_compute_runtime::CommonComputeExecutionSpec parse_spec(std::string_view spec_document,
                                                                std::uint64_t now_unix) const;
  // Throws Invalid.
  void bind_spec(const common_compute_runtime::CommonComputeExecutionSpec& spec) const;
  // Written canonically, the bytes it was parsed from.
  base::Json to_json() const;

  const Current* current() const { return std::get_if<Current>(&form_); }
  const LegacyCommonComputeWorkPartition* legacy() const {
    return std::get_if<LegacyCommonComputeWorkPartition>(&form_);
  }
  const std::string& parent_job_id() const;
  const std::string& job_id() const;

 private:
  explicit CommonComputeWorkPartition(std::variant<Current, LegacyCommonComputeWorkPartition> form)
      : form_(std::move(form)) {}
  std::variant<Current, LegacyCommonComputeWorkPartition> form_;
};

}  // namespace vellox_razod_agent::common_compute_work_child
