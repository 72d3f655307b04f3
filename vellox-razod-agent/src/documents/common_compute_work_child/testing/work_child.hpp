// Test documents of the work-child checks: a legacy partition slice and its child's batch spec.
#pragma once

#include <string>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/authority.hpp"

namespace vellox_razod_agent::common_compute_work_child::testing {

namespace docs = common_compute_runtime::testing;
using base::Json;

// A schema 2 slice: local prefix of 5 records, 25 in all, 3 batches; this one is batch 1, records
// 12 to 14, which leaves 10 for batch 2.
inline Json legacy_json() {
  // The numbers satisfy the legacy checks together. Batch 0 would hold records 5 to 11, seven of
  // them, and the 10 left for batch 2 are exactly the most one batch may take, so one more record
  // at the end would be refused. The leaf count may not be below the record count, and execution
  // has to expire exactly 86400 seconds after creation. Schema 2 also requires both the local
  // record count and the local prefix digest.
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
  // Canonical text rather than a value, because the partition's spec digest is taken over these
  // bytes.
  return common_compute_runtime::canonical_json(docs::spec_json(docs::Job::QuarnBatch));
}
inline Json bound_partition_json() {
  const Json spec = docs::spec_json(docs::Job::QuarnBatch);
  // The slice from legacy_json passes the partition's own checks, but its spec and binding digests
  // are made up, so bind_spec would refuse it; the next lines replace them with the real ones.
  Json p = legacy_json();
  p["execution_spec_sha256"] = common_compute_runtime::sha256_hex(batch_spec_bytes());
  p["workload_binding_sha256"] = spec.at("workload_binding_sha256");
  // bind_spec compares this with the batch's cardinality and unit count, and the byte count below
  // with the sum of the inputs' ciphertext sizes. A change to the runtime's batch fixture has to
  // be followed here.
  p["record_count"] = 3;
  p["encrypted_input_bytes"] = 316;
  return p;
}

// The tests' work-child authority: its Ed25519 seed is 32 bytes of 0x31.
inline const base::Bytes& authority_seed() {
  // Static, so the returned reference stays valid and the public key and the signatures come from
  // one seed.
  static const base::Bytes seed(32, 0x31);
  return seed;
}
inline CommonComputeWorkChildAuthority authority() {
  // The key id, deployment digest and epoch 3 repeat what envelope_of and lease_json write.
  // Changing them in one place only would make the authority and its leases disagree.
  return *CommonComputeWorkChildAuthority::create(
      "control:test-1", base::crypto::ed25519_public_key(authority_seed()),
      docs::digest("deployment"), 3, docs::CREATED - 100, docs::CREATED + 5000);
}

// `payload` signed as the authority signs it, under `domain`.
inline std::string envelope_of(const Json& payload,
                               std::string_view domain = CONTROL_LEASE_DOMAIN) {
  std::string text = common_compute_runtime::canonical_json(payload);
  // Drops the closing line feed of the canonical text, so the encoded payload is the bare JSON.
  text.pop_back();
  // The signature is missing on purpose at this point: what gets signed is the envelope with just
  // these four members.
  Json envelope = base::JsonObject{{"format", "vellox-common-compute-authority-receipt"},
                                   {"key_id", "control:test-1"},
                                   {"payload", base::base64url_encode(base::as_bytes(text))},
                                   {"schema_version", 1}};
  // The signed message is the domain followed directly by the canonical envelope, here with its
  // line feed kept. Another domain therefore gives a well-formed envelope whose signature doesn't
  // hold for the lease domain.
  std::string message(domain);
  message += common_compute_runtime::canonical_json(envelope);
  // Added after signing, so a check has to take this member out again before it rebuilds the
  // message.
  envelope["signature"] =
      base::base64url_encode(base::crypto::ed25519_sign(authority_seed(), base::as_bytes(message)));
  return common_compute_runtime::canonical_json(envelope);
}

// A lease of the runtime fixtures' provider and verifier for the child of `spec`, valid for ten
// minutes from NOW.
inline Json lease_json(const common_compute_runtime::CommonComputeExecutionSpec& spec,
                       const std::string& partition_bytes, const std::string& parent_job_id) {
  // The same verifier fixture fills the key-envelope context of the assignment tests, so the lease
  // and the context agree until a test changes one.
  const auto verifier =
      docs::recipient(common_compute_runtime::CommonComputeRecipientRole::Verifier);
  // Job, input root, output contract and runner revision are copied from the spec, while the lease
  // id and generation are the constants the assignment document uses too. The lease permits
  // dispatch but no payouts.
  const Json assignment =
      base::JsonObject{{"authority_deployment_id", docs::digest("deployment")},
                       {"authority_epoch", 3},
                       {"dispatch_authorized", true},
                       {"execution_spec_sha256", spec.execution_spec_sha256},
                       {"expires_unix", docs::NOW + 600},
                       {"format", "vellox-common-compute-lease-authority"},
                       {"input_root_sha256", spec.input_root_sha256},
                       {"issued_unix", docs::NOW},
                       {"job_id", spec.job_id},
                       {"lease_generation", docs::LEASE_GENERATION},
                       {"lease_id", std::string(docs::LEASE_ID)},
                       {"lease_token_sha256", docs::digest("token")},
                       {"output_contract_sha256", spec.output_contract_sha256},
                       {"payouts_authorized", false},
                       {"product_namespace", "quarn"},
                       {"provider_account_ref", docs::digest("provider account")},
                       {"provider_contribution_products", base::JsonArray{"quarn"}},
                       {"provider_device_key_fingerprint", docs::digest("provider device")},
                       {"provider_transport_key_fingerprint", docs::digest("provider transport")},
                       {"runner_revision_sha256", spec.runner.revision_sha256},
                       {"schema_version", 2},
                       {"verifier_account_ref", verifier.account_ref},
                       {"verifier_device_key_fingerprint", verifier.device_key_fingerprint},
                       {"verifier_transport_key_fingerprint", verifier.transport_key_fingerprint},
                       {"workload_kind", "quarn.localization"}};
  // The outer document ties the lease to the partition by the digest of its exact bytes, so the
  // caller must pass the same text that the assignment carries. The parent id is an argument
  // because the spec supplies only the child's job id.
  return base::JsonObject{
      {"assignment", assignment},
      {"financial_scope", "parent-only"},
      {"format", "vellox-common-compute-work-child-lease-authority"},
      {"parent_job_id", parent_job_id},
      {"schema_version", 1},
      {"settlement_authorized", false},
      {"work_partition_sha256", common_compute_runtime::sha256_hex(partition_bytes)}};
}

}  // namespace vellox_razod_agent::common_compute_work_child::testing
