// Mutual compute documents for tests: a signed demand shard and an authorized session request that
// the archive adapter accepts. Digests are runs of one hexadecimal digit; only a signature's
// length is checked, so it is a run of "~".
#pragma once

#include <string>

#include "base/json.hpp"

namespace vellox::testing {

inline base::Json compute_demand_shard(const char* family, const char* ns, const char* kernel) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  base::Json payload =
      base::parse_json(R"({"expires_unix":1,"kernel_revision":"v1","normalized_units":7})");
  payload["demand_id"] = a;
  payload["input_root_sha256"] = b;
  payload["kernel_id"] = kernel;
  payload["output_contract_sha256"] = c;
  payload["product_family"] = family;
  payload["profile_namespace"] = ns;
  payload["requester_subject_sha256"] = a;
  base::Json signed_shard =
      base::parse_json(R"({"format":"vellox-compute-demand-shard-v1","version":1})");
  signed_shard["key_id"] = "shard-key:2026.a_b";
  signed_shard["payload"] = payload;
  signed_shard["signature_base64url"] = std::string(86, '~');
  return signed_shard;
}

inline base::Json compute_session_request(const char* ns = "ai.archive.compute.v1") {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  base::Json binding = base::parse_json(
      R"({"artifact_bytes":1024,"conservative_units_per_second":3,"product_family":"ai",)"
      R"("transfer_bytes_per_second":1048576,"verify_p95_seconds":0})");
  binding["artifact_sha256"] = a;
  binding["profile_namespace"] = ns;
  binding["resolution_idempotency_sha256"] = b;
  binding["source_receipt_id"] = c;
  base::Json payload = base::parse_json(
      R"({"artifact_bytes":1024,"measured_compute_millis":0,"normalized_units":5,)"
      R"("normalization_revision":"vx-normalized-compute-v1","product_family":"ai",)"
      R"("verified_unix":0})");
  payload["artifact_sha256"] = a;
  payload["manifest_id"] = b;
  payload["profile_namespace"] = ns;
  payload["source_receipt_id"] = c;
  base::Json manifest =
      base::parse_json(R"({"format":"vellox-compute-cost-manifest-v1","version":1})");
  manifest["key_id"] = "m1";
  manifest["payload"] = payload;
  manifest["signature_base64url"] = std::string(86, '~');
  base::Json out = base::Json::object();
  out["binding"] = binding;
  out["cost_manifest"] = manifest;
  out["demand_shards"] = base::Json(base::JsonArray{
      compute_demand_shard("ai", "ai.archive.compute.v1", "ai.archive.materialize")});
  return out;
}

}  // namespace vellox::testing
