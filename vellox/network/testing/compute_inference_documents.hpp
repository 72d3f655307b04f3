// Valid shared-compute inference documents for tests: a text job, the adapter policy and the
// approved catalog that admit it, and a route candidate whose capacity covers it. Each test changes
// one member and expects the code of the first check that fails.
#pragma once

#include <string>

#include "base/json.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace vellox::testing {

// Repeats one character 64 times, the length of a SHA-256 digest in hex. The digit works as a
// label: two members built from the same digit are often meant to agree across documents, as '2'
// does for the input root in the lease, the encrypted input and the receipt.
inline std::string hex64(char digit) { return std::string(64, digit); }

// Serves both as the job's resources and as a route candidate's capacity, so demand equals
// capacity in each member and raising one job value by 1 exceeds the candidate. The slice values
// are a tenth of the totals: 60000 of 600000 ms and 3600000 of 36000000 mJ.
inline base::Json resource_vector_document() {
  base::Json r = base::Json::object();
  r["cpu_threads"] = 4;
  r["ram_bytes"] = 8589934592;
  r["gpu_count"] = 0;
  r["vram_bytes"] = 0;
  r["scratch_bytes"] = 1048576;
  // Equals the job's input and output token caps added together, 1024 + 3072 = 4096; the two byte
  // sizes below match the input's plaintext size and the output contract's plaintext maximum.
  r["context_tokens"] = 4096;
  r["input_bytes"] = 1024;
  r["output_bytes"] = 4096;
  r["max_runtime_millis"] = 600000;
  r["energy_budget_millijoules"] = 36000000;
  r["max_slice_duration_millis"] = 60000;
  r["max_slice_energy_millijoules"] = 3600000;
  r["poll_interval_millis"] = 1000;
  r["preemption_grace_millis"] = 5000;
  r["progress_watchdog_millis"] = 30000;
  return r;
}

// The job embeds this document and also carries its digest in the lease, and the receipt repeats
// that digest. A test that edits the embedded copy alone therefore breaks the match with the
// lease.
inline base::Json output_contract_document() {
  base::Json c = base::Json::object();
  c["format"] = "vellox-compute-encrypted-output-contract-v1";
  c["version"] = 1;
  c["envelope_format"] = "vellox-e2ee-payload-envelope-v1";
  c["key_authority_sha256"] = hex64('c');
  c["media_type"] = "application/json";
  c["maximum_plaintext_bytes"] = 4096;
  c["maximum_ciphertext_bytes"] = 8192;
  c["lineage_root_sha256"] = hex64('d');
  c["retention"] = "delete-after-terminal-v1";
  return c;
}

// Each nested object is filled through a reference that is last used before the next member is
// added to the job. Keep that order when adding members, since inserting into the parent may move
// what the reference points to.
inline base::Json compute_job_document() {
  namespace cia = compute_inference_adapter;
  base::Json job = base::Json::object();
  job["format"] = "vellox-compute-inference-job-v1";
  job["version"] = 1;
  base::Json& lease = job["lease"];
  lease["demand_id"] = hex64('1');
  // In seconds, and later than the other fixed times in these documents: the receipt ends at
  // 1900000000.5 s and the cleanup at 1900000001 s.
  lease["expires_unix"] = 2000000000;
  lease["input_root_sha256"] = hex64('2');
  lease["kernel_id"] = "text-kernel";
  lease["kernel_revision"] = "r1";
  lease["normalized_units"] = 10;
  // Computed from the contract rather than written as a repeated digit, so it follows changes made
  // to output_contract_document().
  lease["output_contract_sha256"] =
      cia::EncryptedOutputContractV1::from_dict(output_contract_document()).sha256();
  lease["product_family"] = "ai";
  lease["profile_namespace"] = "ai.inference.compute.v1";
  lease["session_id"] = hex64('3');
  job["workload_id"] = "inference.text.v1";
  base::Json& input = job["encrypted_input"];
  input["format"] = "vellox-compute-encrypted-input-ref-v1";
  input["version"] = 1;
  input["envelope_id_sha256"] = hex64('4');
  input["input_root_sha256"] = hex64('2');
  input["ciphertext_root_sha256"] = hex64('5');
  input["key_authority_sha256"] = hex64('6');
  input["media_type"] = "application/json";
  input["plaintext_bytes"] = 1024;
  input["ciphertext_bytes"] = 2048;
  input["minimization"] = "workload-minimum-v1";
  input["retention"] = "delete-after-terminal-v1";
  job["encrypted_output"] = output_contract_document();
  base::Json& execution = job["execution"];
  // The digits 7, 8 and 9 are the ones compute_catalog_document() lists for its model, runtime and
  // kernel; changing one here leaves the job naming an artifact that the catalog does not hold.
  execution["model_artifact_sha256"] = hex64('7');
  execution["runtime_pack_sha256"] = hex64('8');
  execution["kernel_sha256"] = hex64('9');
  execution["context_tokens"] = 4096;
  execution["input_token_cap"] = 1024;
  execution["output_token_cap"] = 3072;
  // A text job has neither an embedding size nor an audio length, so both members are present but
  // null rather than left out.
  execution["embedding_dimensions"] = nullptr;
  execution["audio_duration_millis"] = nullptr;
  execution["seed"] = 0;
  execution["deterministic"] = true;
  job["resources"] = resource_vector_document();
  base::Json& verification = job["verification"];
  verification["format"] = "vellox-compute-inference-verification-v1";
  verification["version"] = 1;
  verification["mode"] = "exact";
  verification["metric"] = "sha256_exact";
  verification["verifier_sha256"] = hex64('a');
  // The same 'b' appears as the plaintext digest in the output result and in the verification
  // evidence, which is what makes an exact comparison succeed.
  verification["expected_output_sha256"] = hex64('b');
  verification["reference_root_sha256"] = nullptr;
  verification["tolerance_ppm"] = 0;
  verification["minimum_samples"] = 1;
  base::Json& lineage = job["lineage"];
  lineage["format"] = "vellox-compute-inference-lineage-v1";
  lineage["version"] = 1;
  // Must stay equal to the lineage root inside the output contract, and the source artifact below
  // repeats the '7' of the model the job runs.
  lineage["lineage_root_sha256"] = hex64('d');
  lineage["parent_receipt_ids"] = base::Json::array();
  lineage["source_artifact_sha256s"] = base::JsonArray{hex64('7')};
  job["route_policy"] = "automatic-opaque-v1";
  return job;
}

// The ceilings are the same for each workload and no tighter than the catalog's for text. For
// input tokens the job asks 1024, the catalog allows 2048 and the policy 4096, so a test can pass
// the policy and still exceed the catalog.
inline base::Json workload_policy_document(const char* workload, const char* kernel) {
  base::Json w = base::Json::object();
  w["workload_id"] = workload;
  w["kernel_id"] = kernel;
  w["kernel_revision"] = "r1";
  w["verification_metrics"] = base::JsonArray{"sha256_exact", "cosine"};
  w["maximum_context_tokens"] = 8192;
  w["maximum_input_tokens"] = 4096;
  w["maximum_output_tokens"] = 4096;
  w["maximum_embedding_dimensions"] = 4096;
  w["maximum_audio_duration_millis"] = 600000;
  return w;
}

inline base::Json compute_policy_document() {
  base::Json p = base::Json::object();
  p["format"] = "vellox-compute-inference-adapter-policy-v1";
  p["version"] = 1;
  base::Json& activation = p["activation"];
  // Switches on each activation flag, so a test can turn a single one off and see the effect of
  // that flag alone.
  for (const char* key :
       {"adapter_validation_enabled", "execution_enabled", "local_route_enabled",
        "personal_route_enabled", "shared_route_enabled", "cross_user_dispatch_authorized"}) {
    activation[key] = true;
  }
  base::Json& authority = p["common_authority"];
  authority["profile_namespace"] = "ai.inference.compute.v1";
  authority["registration_state"] = "verified";
  authority["lease_type"] = "razod-agent::ComputeJobLease";
  authority["executor_request_type"] = "razod-agent::MutualComputeExecutionRequest";
  base::Json& limits = p["limits"];
  // 96 MiB of payload within 100 MiB on the wire. The machine limits below leave room above the
  // job, which asks for 4 of 8 threads and 8 of 16 GiB of memory.
  limits["useful_payload_bytes"] = 100663296;
  limits["wire_bytes"] = 104857600;
  limits["maximum_cpu_threads"] = 8;
  limits["maximum_ram_bytes"] = 17179869184;
  limits["maximum_gpu_count"] = 1;
  limits["maximum_vram_bytes"] = 17179869184;
  base::Json& privacy = p["privacy"];
  privacy["encrypted_input_required"] = true;
  privacy["encrypted_output_required"] = true;
  privacy["plaintext_in_receipts_allowed"] = false;
  privacy["paths_in_receipts_allowed"] = false;
  privacy["retention"] = "delete-after-terminal-v1";
  base::Json& routing = p["routing"];
  routing["client_route_label"] = "managed";
  routing["route_details_public"] = false;
  routing["preference"] = base::JsonArray{"local", "personal", "shared"};
  p["workloads"] =
      base::JsonArray{workload_policy_document("inference.text.v1", "text-kernel"),
                      workload_policy_document("inference.embedding.v1", "embedding-kernel"),
                      workload_policy_document("inference.audio.v1", "audio-kernel")};
  return p;
}

// One model, one runtime and one kernel, tied to the job by digest. The runtime also lists the
// embedding workload while the model lists text alone, so the two lists can be tested apart.
inline base::Json compute_catalog_document() {
  base::Json c = base::Json::object();
  c["format"] = "vellox-compute-inference-approved-catalog-v1";
  c["version"] = 1;
  base::Json model = base::Json::object();
  model["artifact_sha256"] = hex64('7');
  model["workloads"] = base::JsonArray{"inference.text.v1"};
  model["maximum_context_tokens"] = 4096;
  model["maximum_input_tokens"] = 2048;
  model["maximum_output_tokens"] = 4096;
  // Zero leaves no room for embedding or audio work, in line with the model's single text
  // workload.
  model["maximum_embedding_dimensions"] = 0;
  model["maximum_audio_duration_millis"] = 0;
  model["artifact_bytes"] = 4000000000;
  base::Json runtime = base::Json::object();
  runtime["runtime_pack_sha256"] = hex64('8');
  runtime["workloads"] = base::JsonArray{"inference.text.v1", "inference.embedding.v1"};
  runtime["platform"] = "linux";
  runtime["architecture"] = "x86_64";
  runtime["backend_class"] = "cpu";
  base::Json kernel = base::Json::object();
  kernel["kernel_sha256"] = hex64('9');
  kernel["kernel_id"] = "text-kernel";
  kernel["kernel_revision"] = "r1";
  kernel["workload_id"] = "inference.text.v1";
  c["models"] = base::JsonArray{model};
  c["runtimes"] = base::JsonArray{runtime};
  c["kernels"] = base::JsonArray{kernel};
  return c;
}

// One character yields three digests: 'e' gives 64 e's for the route, 63 e's and "0" for the
// device, and 63 e's and "1" for the manifest. Avoid '0' and '1' as bindings, because the route
// digest would then equal the device or the manifest digest.
inline base::Json route_candidate_document(char binding, const char* route_class) {
  base::Json r = base::Json::object();
  r["route_binding_sha256"] = hex64(binding);
  r["device_binding_sha256"] = std::string(63, binding) + "0";
  r["route_class"] = route_class;
  r["capability_manifest_sha256"] = std::string(63, binding) + "1";
  r["available"] = true;
  r["foreground_safe"] = true;
  r["capacity"] = resource_vector_document();
  return r;
}

// The job's limits as the execution request and the receipt carry them.
inline base::Json limits_document() {
  // Taken from the resource vector so that the two cannot drift apart. Seven time and energy
  // members are copied; the thread, memory, token and byte amounts stay behind.
  base::Json r = resource_vector_document();
  base::Json out = base::Json::object();
  for (const char* key :
       {"energy_budget_millijoules", "max_runtime_millis", "max_slice_duration_millis",
        "max_slice_energy_millijoules", "poll_interval_millis", "preemption_grace_millis",
        "progress_watchdog_millis"}) {
    out[key] = r.at(key);
  }
  return out;
}

// Sets `member` to the digest of `document` without it, as self-digested documents carry it.
inline base::Json with_own_digest(base::Json document, const char* member) {
  // The digest leaves `member` out, so whatever placeholder it held has no influence. The document
  // is a by-value copy: a test that edits the result afterwards has to call this again to make the
  // digest match.
  document[member] = compute_inference_adapter::detail::canonical_digest_without(document, member);
  return document;
}

// A succeeded attempt of compute_job_document() on the device of route_candidate_document('e').
inline base::Json execution_receipt_document() {
  base::Json r = base::Json::object();
  r["format"] = "vellox-mutual-compute-execution-receipt-v1";
  r["version"] = 1;
  // A placeholder that with_own_digest() replaces on return.
  r["receipt_id"] = hex64('0');
  r["attempt_id"] = hex64('a');
  r["device_binding_sha256"] = std::string(63, 'e') + "0";
  r["input_root_sha256"] = hex64('2');
  r["output_contract_sha256"] =
      compute_inference_adapter::EncryptedOutputContractV1::from_dict(output_contract_document())
          .sha256();
  // The digest of the encrypted output, equal to ciphertext_root_sha256 in
  // output_result_document(), not to the plaintext digest 'b'.
  r["output_sha256"] = hex64('f');
  r["kernel_id"] = "text-kernel";
  r["kernel_revision"] = "r1";
  r["terminal_state"] = "succeeded";
  r["terminal_reason"] = "completed";
  r["force_stop_requested"] = false;
  r["preemption_requested"] = false;
  r["stop_confirmed"] = false;
  r["limits"] = limits_document();
  r["started_unix_millis"] = 1234;
  r["finished_unix_millis"] = 1900000000500;
  // Kept as a subtraction so that it agrees with the two times above: 1900000000500 - 1234 =
  // 1899999999266.
  r["elapsed_millis"] = 1900000000500 - 1234;
  r["slices_started"] = 3;
  r["slices_completed"] = 3;
  r["progress_units"] = 10;
  r["charged_energy_millijoules"] = 1000;
  return with_own_digest(r, "receipt_id");
}

// Both sizes sit exactly on the contract's maxima, 4096 and 8192, so one more byte in either goes
// over. The key authority, lineage root and media type repeat the contract's values.
inline base::Json output_result_document() {
  base::Json o = base::Json::object();
  o["format"] = "vellox-compute-encrypted-output-result-v1";
  o["version"] = 1;
  o["retention"] = "delete-after-terminal-v1";
  o["envelope_id_sha256"] = hex64('1');
  o["ciphertext_root_sha256"] = hex64('f');
  o["plaintext_sha256"] = hex64('b');
  o["key_authority_sha256"] = hex64('c');
  o["media_type"] = "application/json";
  o["plaintext_bytes"] = 4096;
  o["ciphertext_bytes"] = 8192;
  o["lineage_root_sha256"] = hex64('d');
  return o;
}

// The job digest comes from the caller because it depends on the job as the test has changed it.
// The single sample just meets the job's minimum of 1, and the error is null because the mode is
// exact.
inline base::Json verification_evidence_document(const std::string& job_sha256) {
  base::Json v = base::Json::object();
  v["format"] = "vellox-compute-inference-verification-evidence-v1";
  v["version"] = 1;
  v["job_sha256"] = job_sha256;
  v["output_plaintext_sha256"] = hex64('b');
  v["verifier_sha256"] = hex64('a');
  v["mode"] = "exact";
  v["metric"] = "sha256_exact";
  v["reference_root_sha256"] = nullptr;
  v["measured_error_ppm"] = nullptr;
  v["sample_count"] = 1;
  v["complete"] = true;
  return v;
}

// Belongs to attempt 'a', like the receipt. The removed count equals the temporary count, 2 of 2,
// and the finish time falls half a second after the receipt's 1900000000500 ms.
inline base::Json cleanup_document() {
  base::Json c = base::Json::object();
  c["format"] = "vellox-compute-inference-cleanup-v1";
  c["version"] = 1;
  c["attempt_id"] = hex64('a');
  c["temporary_object_count"] = 2;
  c["removed_object_count"] = 2;
  c["orphan_processes"] = 0;
  c["plaintext_residue_detected"] = false;
  c["finished_unix"] = 1900000001;
  return c;
}

// Names the same attempt, runtime and kernel digits as the receipt and the job. The evidence id
// starts as a placeholder and is computed last, so it covers the given job digest and failure
// code.
inline base::Json runtime_failure_document(const std::string& job_sha256, const char* code) {
  base::Json f = base::Json::object();
  f["format"] = "vellox-compute-inference-runtime-failure-v1";
  f["version"] = 1;
  f["evidence_id"] = hex64('0');
  f["attempt_id"] = hex64('a');
  f["adapter_job_sha256"] = job_sha256;
  f["runtime_pack_sha256"] = hex64('8');
  f["kernel_sha256"] = hex64('9');
  f["failure_code"] = code;
  f["contains_details"] = false;
  f["observed_unix"] = 1900000000;
  return with_own_digest(f, "evidence_id");
}

}  // namespace vellox::testing
