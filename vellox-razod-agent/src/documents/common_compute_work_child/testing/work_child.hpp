// Test documents of the work-child checks: a legacy partition slice and its child's batch spec.
#pragma once

#include <string>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_work_child::testing {

namespace docs = common_compute_runtime::testing;
using base::Json;

// A schema 2 slice: local prefix of 5 records, 25 in all, 3 batches; this one is batch 1, records
// 12 to 14, which leaves 10 for batch 2.
inline Json legacy_json() {
  return base::JsonObject{{"analysis_document_sha256", docs::digest("analysis")},
                          {"authority_quote_id", docs::digest("authority quote")},
                          {"batch_ordinal", 1},
                          {"coverage_sha256", docs::digest("coverage")},
                          {"created_unix", docs::CREATED},
                          {"encrypted_input_bytes", 316},
                          {"execution_expires_unix", docs::CREATED + 86400},
                          {"execution_spec_sha256", docs::digest("spec")},
                          {"financial_scope", "parent-only"},
                          {"first_record", 12},
                          {"format", "vellox-common-compute-work-partition"},
                          {"fulfillment_class", "executed_compute"},
                          {"inputs_sha256", docs::digest("inputs")},
                          {"job_id", std::string(docs::JOB_ID)},
                          {"local_prefix_sha256", docs::digest("prefix")},
                          {"local_record_count", 5},
                          {"media_duration_ms", 60000},
                          {"original_expires_unix", docs::CREATED + 3600},
                          {"parent_job_id", "11111111-2222-4333-8444-555555555555"},
                          {"quote_id", "21111111-2222-4333-8444-555555555555"},
                          {"record_count", 3},
                          {"reservation_id", "31111111-2222-4333-8444-555555555555"},
                          {"schema_version", 2},
                          {"source_coverage_sha256", docs::digest("source coverage")},
                          {"summary_sha256", docs::digest("summary")},
                          {"total_batch_count", 3},
                          {"total_leaf_count", 25},
                          {"total_record_count", 25},
                          {"work_plan_sha256", docs::digest("plan")},
                          {"workload_binding_sha256", docs::digest("binding")}};
}

// The runtime fixtures' complete batch of 3 units, and the slice of it that binds to it.
inline std::string batch_spec_bytes() {
  return common_compute_runtime::canonical_json(docs::spec_json(docs::Job::QuarnBatch));
}
inline Json bound_partition_json() {
  const Json spec = docs::spec_json(docs::Job::QuarnBatch);
  Json p = legacy_json();
  p["execution_spec_sha256"] = common_compute_runtime::sha256_hex(batch_spec_bytes());
  p["workload_binding_sha256"] = spec.at("workload_binding_sha256");
  p["record_count"] = 3;
  p["encrypted_input_bytes"] = 316;
  return p;
}

}  // namespace vellox_razod_agent::common_compute_work_child::testing
