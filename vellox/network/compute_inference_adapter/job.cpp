/*
 * Turns the JSON description of a compute inference job into typed values and back, refusing a
 * document whose parts are malformed or disagree with each other. The job reader checks its own
 * fields, hands each nested section to that section's reader, and then compares the sections:
 * roots, contract hash, byte counts and combined sizes. Failures go through fail with a fixed
 * code, so a caller gets either a complete job or an error. The writers emit the same keys the
 * readers ask for, and the sha256 methods hash that written form, so a change to a writer changes
 * the hashes too.
 */
#include <algorithm>
#include <utility>

#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace vellox::compute_inference_adapter {

using base::Json;
using detail::digest;
using detail::fail;
using detail::integer;
using detail::label;
using detail::media_type;
using detail::object;
using detail::optional_integer;

namespace {

constexpr const char* SCHEMA = "compute_inference_invalid_schema";

// The type test comes first, so a number or null gives false and as_string_view is reached just
// for strings. The comparison is exact, with no trimming or case folding.
bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.as_string_view() == expected;
}

// "version" must be the integer 1; a boolean or 1.0 is not.
bool version_one(const Json& value) { return value.is_integer() && value.to_int64() == 1; }

// An unset value is written as null and not left out, so the key stays in the document and in
// whatever is hashed from it.
Json optional_json(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Starting from Json::array() makes an empty vector come out as an empty list and not as null.
// Order is kept, which matters because the lineage reader refuses unsorted lists.
Json string_list(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const std::string& value : values) out.as_array().emplace_back(value);
  return out;
}

// Digests, at most `maximum`, without repeats, in the given order.
std::vector<std::string> digest_tuple(const Json& value, std::size_t maximum) {
  // The count is tested before the loop, so an oversized list is refused without checking its
  // elements. An empty list passes.
  if (!value.is_array() || value.size() > maximum) fail(SCHEMA);
  std::vector<std::string> out;
  for (const Json& element : value.as_array()) out.push_back(digest(element));
  // Sorting a copy puts equal digests side by side for adjacent_find while out keeps the given
  // order. For input b, a, b the copy becomes a, b, b and the call fails; b, a passes here and is
  // returned as b, a.
  std::vector<std::string> sorted = out;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) fail(SCHEMA);
  return out;
}

}  // namespace

// ---- Lease and payload contracts -------------------------------------------------------------

CommonComputeJobLeaseV1 CommonComputeJobLeaseV1::from_dict(const Json& payload) {
  // The ten names here are the ones read below and written by to_dict, so a new lease field has to
  // be added in all three places.
  object(payload,
         {"demand_id", "expires_unix", "input_root_sha256", "kernel_id", "kernel_revision",
          "normalized_units", "output_contract_sha256", "product_family", "profile_namespace",
          "session_id"},
         "ComputeJobLease");
  // Tested ahead of the digests, so a lease for another family or namespace gets the mismatch code
  // even when its other fields are malformed too. It also proves both values are strings before
  // as_string is used on them.
  if (!is_text(payload.at("product_family"), "ai") ||
      !is_text(payload.at("profile_namespace"), COMMON_PROFILE_NAMESPACE)) {
    fail("compute_inference_namespace_mismatch");
  }
  CommonComputeJobLeaseV1 out;
  out.demand_id = digest(payload.at("demand_id"));
  // The lower bound is 1 and no clock is read, so whether the lease has expired is not decided
  // here.
  out.expires_unix = integer(payload.at("expires_unix"), 1);
  out.input_root_sha256 = digest(payload.at("input_root_sha256"));
  out.kernel_id = label(payload.at("kernel_id"));
  out.kernel_revision = label(payload.at("kernel_revision"));
  out.normalized_units = integer(payload.at("normalized_units"), 1);
  out.output_contract_sha256 = digest(payload.at("output_contract_sha256"));
  out.session_id = digest(payload.at("session_id"));
  out.product_family = payload.at("product_family").as_string();
  out.profile_namespace = payload.at("profile_namespace").as_string();
  return out;
}

Json CommonComputeJobLeaseV1::to_dict() const {
  Json out = Json::object();
  out["demand_id"] = demand_id;
  out["expires_unix"] = expires_unix;
  out["input_root_sha256"] = input_root_sha256;
  out["kernel_id"] = kernel_id;
  out["kernel_revision"] = kernel_revision;
  out["normalized_units"] = normalized_units;
  out["output_contract_sha256"] = output_contract_sha256;
  out["product_family"] = product_family;
  out["profile_namespace"] = profile_namespace;
  out["session_id"] = session_id;
  return out;
}

EncryptedInputRefV1 EncryptedInputRefV1::from_dict(const Json& payload) {
  object(payload,
         {"format", "version", "envelope_id_sha256", "input_root_sha256", "ciphertext_root_sha256",
          "key_authority_sha256", "media_type", "plaintext_bytes", "ciphertext_bytes",
          "minimization", "retention"},
         "encrypted input");
  // A wrong format or version is reported under the privacy code as well, not as a schema error,
  // because the four fixed terms share one test.
  if (!is_text(payload.at("format"), "vellox-compute-encrypted-input-ref-v1") ||
      !version_one(payload.at("version")) ||
      !is_text(payload.at("minimization"), "workload-minimum-v1") ||
      !is_text(payload.at("retention"), "delete-after-terminal-v1")) {
    fail("compute_inference_privacy_leak");
  }
  EncryptedInputRefV1 out;
  out.plaintext_bytes = integer(payload.at("plaintext_bytes"), 1);
  out.ciphertext_bytes = integer(payload.at("ciphertext_bytes"), 1);
  // A size equal to its limit passes. This looks at the input alone; the job reader later adds the
  // output maximum and tests the sum against the same limits.
  if (out.plaintext_bytes > USEFUL_PAYLOAD_LIMIT_BYTES || out.ciphertext_bytes > WIRE_LIMIT_BYTES) {
    fail("compute_inference_input_budget_exceeded");
  }
  out.envelope_id_sha256 = digest(payload.at("envelope_id_sha256"));
  out.input_root_sha256 = digest(payload.at("input_root_sha256"));
  out.ciphertext_root_sha256 = digest(payload.at("ciphertext_root_sha256"));
  out.key_authority_sha256 = digest(payload.at("key_authority_sha256"));
  // The detail:: prefix is needed: inside this class the plain name media_type finds the data
  // member and not the function.
  out.media_type = detail::media_type(payload.at("media_type"));
  out.minimization = payload.at("minimization").as_string();
  out.retention = payload.at("retention").as_string();
  return out;
}

Json EncryptedInputRefV1::to_dict() const {
  Json out = Json::object();
  // Format and version are written as constants because from_dict checks them without storing
  // them, and it accepts no other values.
  out["format"] = "vellox-compute-encrypted-input-ref-v1";
  out["version"] = 1;
  out["envelope_id_sha256"] = envelope_id_sha256;
  out["input_root_sha256"] = input_root_sha256;
  out["ciphertext_root_sha256"] = ciphertext_root_sha256;
  out["key_authority_sha256"] = key_authority_sha256;
  out["media_type"] = media_type;
  out["plaintext_bytes"] = plaintext_bytes;
  out["ciphertext_bytes"] = ciphertext_bytes;
  out["minimization"] = minimization;
  out["retention"] = retention;
  return out;
}

EncryptedOutputContractV1 EncryptedOutputContractV1::from_dict(const Json& payload) {
  object(
      payload,
      {"format", "version", "envelope_format", "key_authority_sha256", "media_type",
       "maximum_plaintext_bytes", "maximum_ciphertext_bytes", "lineage_root_sha256", "retention"},
      "encrypted output contract");
  if (!is_text(payload.at("format"), "vellox-compute-encrypted-output-contract-v1") ||
      !version_one(payload.at("version")) ||
      !is_text(payload.at("envelope_format"), "vellox-e2ee-payload-envelope-v1") ||
      !is_text(payload.at("retention"), "delete-after-terminal-v1")) {
    fail("compute_inference_privacy_leak");
  }
  EncryptedOutputContractV1 out;
  out.maximum_plaintext_bytes = integer(payload.at("maximum_plaintext_bytes"), 1);
  out.maximum_ciphertext_bytes = integer(payload.at("maximum_ciphertext_bytes"), 1);
  // Plaintext and ciphertext have separate limits. Going over either one gives the output budget
  // code, ahead of any complaint about the digests below.
  if (out.maximum_plaintext_bytes > USEFUL_PAYLOAD_LIMIT_BYTES ||
      out.maximum_ciphertext_bytes > WIRE_LIMIT_BYTES) {
    fail("compute_inference_output_budget_exceeded");
  }
  out.key_authority_sha256 = digest(payload.at("key_authority_sha256"));
  out.media_type = detail::media_type(payload.at("media_type"));
  out.lineage_root_sha256 = digest(payload.at("lineage_root_sha256"));
  out.envelope_format = payload.at("envelope_format").as_string();
  out.retention = payload.at("retention").as_string();
  return out;
}

Json EncryptedOutputContractV1::to_dict() const {
  Json out = Json::object();
  out["format"] = "vellox-compute-encrypted-output-contract-v1";
  out["version"] = 1;
  out["envelope_format"] = envelope_format;
  out["key_authority_sha256"] = key_authority_sha256;
  out["media_type"] = media_type;
  out["maximum_plaintext_bytes"] = maximum_plaintext_bytes;
  out["maximum_ciphertext_bytes"] = maximum_ciphertext_bytes;
  out["lineage_root_sha256"] = lineage_root_sha256;
  out["retention"] = retention;
  return out;
}

// Hashes the written document, format and version included. A lease names this value in
// output_contract_sha256, so changing a key or value in to_dict makes leases issued for the
// earlier form fail the job's binding test.
std::string EncryptedOutputContractV1::sha256() const { return detail::document_sha256(to_dict()); }

// ---- Lineage, execution, resources, verification ---------------------------------------------

InferenceLineageV1 InferenceLineageV1::from_dict(const Json& payload) {
  object(
      payload,
      {"format", "version", "lineage_root_sha256", "parent_receipt_ids", "source_artifact_sha256s"},
      "inference lineage");
  if (!is_text(payload.at("format"), "vellox-compute-inference-lineage-v1") ||
      !version_one(payload.at("version"))) {
    fail(SCHEMA);
  }
  InferenceLineageV1 out;
  // Both lists may be empty. digest_tuple refuses repeats and the test below refuses disorder, so
  // an accepted list is strictly ascending: a, b passes, while b, a and a, a do not.
  out.parent_receipt_ids = digest_tuple(payload.at("parent_receipt_ids"), MAX_PARENT_RECEIPTS);
  out.source_artifact_sha256s = digest_tuple(payload.at("source_artifact_sha256s"), 64);
  // The reader never sorts: the lists must arrive in ascending order.
  if (!std::is_sorted(out.parent_receipt_ids.begin(), out.parent_receipt_ids.end()) ||
      !std::is_sorted(out.source_artifact_sha256s.begin(), out.source_artifact_sha256s.end())) {
    fail(SCHEMA);
  }
  // Read here as a digest; the job reader compares it with the lineage root in the output
  // contract.
  out.lineage_root_sha256 = digest(payload.at("lineage_root_sha256"));
  return out;
}

Json InferenceLineageV1::to_dict() const {
  Json out = Json::object();
  out["format"] = "vellox-compute-inference-lineage-v1";
  out["version"] = 1;
  out["lineage_root_sha256"] = lineage_root_sha256;
  out["parent_receipt_ids"] = string_list(parent_receipt_ids);
  out["source_artifact_sha256s"] = string_list(source_artifact_sha256s);
  return out;
}

InferenceExecutionIdentityV1 InferenceExecutionIdentityV1::from_dict(const Json& payload) {
  object(payload,
         {"model_artifact_sha256", "runtime_pack_sha256", "kernel_sha256", "context_tokens",
          "input_token_cap", "output_token_cap", "embedding_dimensions", "audio_duration_millis",
          "seed", "deterministic"},
         "execution identity");
  // A real boolean is required before as_bool is called below; 0, 1 and null are refused.
  if (!payload.at("deterministic").is_bool()) fail(SCHEMA);
  InferenceExecutionIdentityV1 out;
  out.model_artifact_sha256 = digest(payload.at("model_artifact_sha256"));
  out.runtime_pack_sha256 = digest(payload.at("runtime_pack_sha256"));
  out.kernel_sha256 = digest(payload.at("kernel_sha256"));
  // These five limits are optional, and to_dict writes an unset one as null, so unset stays
  // distinct from a number. A value that is present is read with a lower bound of 1.
  out.context_tokens = optional_integer(payload.at("context_tokens"), 1);
  out.input_token_cap = optional_integer(payload.at("input_token_cap"), 1);
  out.output_token_cap = optional_integer(payload.at("output_token_cap"), 1);
  out.embedding_dimensions = optional_integer(payload.at("embedding_dimensions"), 1);
  out.audio_duration_millis = optional_integer(payload.at("audio_duration_millis"), 1);
  out.seed = integer(payload.at("seed"));
  out.deterministic = payload.at("deterministic").as_bool();
  return out;
}

Json InferenceExecutionIdentityV1::to_dict() const {
  Json out = Json::object();
  out["model_artifact_sha256"] = model_artifact_sha256;
  out["runtime_pack_sha256"] = runtime_pack_sha256;
  out["kernel_sha256"] = kernel_sha256;
  out["context_tokens"] = optional_json(context_tokens);
  out["input_token_cap"] = optional_json(input_token_cap);
  out["output_token_cap"] = optional_json(output_token_cap);
  out["embedding_dimensions"] = optional_json(embedding_dimensions);
  out["audio_duration_millis"] = optional_json(audio_duration_millis);
  out["seed"] = seed;
  out["deterministic"] = deterministic;
  return out;
}

namespace {

// One row ties a JSON key to the member it fills and to the range passed to integer. The pointer
// to member lets a single loop read or write all the fields.
struct ResourceField {
  const char* name;
  std::int64_t ResourceVectorV1::*field;
  std::int64_t minimum;
  std::int64_t maximum;
};

// Both reading and writing walk this table, so a field missing here would be neither filled nor
// written. gpu_count, vram_bytes, scratch_bytes and context_tokens may be 0; the rest start at 1.
// The runtime cap of 86400000 milliseconds is 24 hours, and the energy cap of 3600000000
// millijoules is 3600000 joules.
constexpr ResourceField RESOURCE_FIELDS[] = {
    {"cpu_threads", &ResourceVectorV1::cpu_threads, 1, 4096},
    {"ram_bytes", &ResourceVectorV1::ram_bytes, 1, MAX_SAFE_INTEGER},
    {"gpu_count", &ResourceVectorV1::gpu_count, 0, 64},
    {"vram_bytes", &ResourceVectorV1::vram_bytes, 0, MAX_SAFE_INTEGER},
    {"scratch_bytes", &ResourceVectorV1::scratch_bytes, 0, MAX_SAFE_INTEGER},
    {"context_tokens", &ResourceVectorV1::context_tokens, 0, MAX_SAFE_INTEGER},
    {"input_bytes", &ResourceVectorV1::input_bytes, 1, MAX_SAFE_INTEGER},
    {"output_bytes", &ResourceVectorV1::output_bytes, 1, MAX_SAFE_INTEGER},
    {"max_runtime_millis", &ResourceVectorV1::max_runtime_millis, 1, 86400000},
    {"energy_budget_millijoules", &ResourceVectorV1::energy_budget_millijoules, 1, 3600000000},
    {"max_slice_duration_millis", &ResourceVectorV1::max_slice_duration_millis, 1,
     MAX_SAFE_INTEGER},
    {"max_slice_energy_millijoules", &ResourceVectorV1::max_slice_energy_millijoules, 1,
     MAX_SAFE_INTEGER},
    {"poll_interval_millis", &ResourceVectorV1::poll_interval_millis, 1, MAX_SAFE_INTEGER},
    {"preemption_grace_millis", &ResourceVectorV1::preemption_grace_millis, 1, MAX_SAFE_INTEGER},
    {"progress_watchdog_millis", &ResourceVectorV1::progress_watchdog_millis, 1, MAX_SAFE_INTEGER},
};

}  // namespace

ResourceVectorV1 ResourceVectorV1::from_dict(const Json& payload) {
  // This name list repeats the fifteen keys of RESOURCE_FIELDS and has to change together with it,
  // since the loop below calls at for each row.
  object(payload,
         {"cpu_threads", "ram_bytes", "gpu_count", "vram_bytes", "scratch_bytes", "context_tokens",
          "input_bytes", "output_bytes", "max_runtime_millis", "energy_budget_millijoules",
          "max_slice_duration_millis", "max_slice_energy_millijoules", "poll_interval_millis",
          "preemption_grace_millis", "progress_watchdog_millis"},
         "resource vector");
  ResourceVectorV1 out;
  for (const ResourceField& f : RESOURCE_FIELDS) {
    out.*f.field = integer(payload.at(f.name), f.minimum, f.maximum);
  }
  // Equal values pass. With runtime 60000, slice 5000, grace 1000 and watchdog 2000, a poll
  // interval of 500 is accepted, while 1500 is refused because it exceeds the grace. Polling
  // therefore has to fit inside the slice, the grace period and the watchdog period alike.
  if (out.max_slice_duration_millis > out.max_runtime_millis ||
      out.max_slice_energy_millijoules > out.energy_budget_millijoules ||
      out.poll_interval_millis > out.max_slice_duration_millis ||
      out.poll_interval_millis > out.preemption_grace_millis ||
      out.poll_interval_millis > out.progress_watchdog_millis ||
      out.preemption_grace_millis > out.max_runtime_millis ||
      out.progress_watchdog_millis > out.max_runtime_millis) {
    fail(SCHEMA);
  }
  return out;
}

Json ResourceVectorV1::to_dict() const {
  Json out = Json::object();
  for (const ResourceField& f : RESOURCE_FIELDS) out[f.name] = this->*f.field;
  return out;
}

// Covers all fifteen table rows, so adding a row changes the hash even when the other values stay
// the same.
std::string ResourceVectorV1::sha256() const { return detail::document_sha256(to_dict()); }

VerificationContractV1 VerificationContractV1::from_dict(const Json& payload) {
  object(payload,
         {"format", "version", "mode", "metric", "verifier_sha256", "expected_output_sha256",
          "reference_root_sha256", "tolerance_ppm", "minimum_samples"},
         "verification contract");
  const Json& mode = payload.at("mode");
  if (!is_text(payload.at("format"), "vellox-compute-inference-verification-v1") ||
      !version_one(payload.at("version")) || !mode.is_string() ||
      !VERIFICATION_MODES.contains(mode.as_string_view())) {
    fail(SCHEMA);
  }
  VerificationContractV1 out;
  out.mode = mode.as_string();
  // Null means absent; anything else must pass digest, so a malformed value is an error and is not
  // treated as absent.
  const auto optional_digest = [](const Json& value) -> std::optional<std::string> {
    if (value.is_null()) return std::nullopt;
    return digest(value);
  };
  out.expected_output_sha256 = optional_digest(payload.at("expected_output_sha256"));
  out.reference_root_sha256 = optional_digest(payload.at("reference_root_sha256"));
  out.metric = label(payload.at("metric"));
  out.tolerance_ppm = integer(payload.at("tolerance_ppm"), 0, 1000000);
  out.minimum_samples = integer(payload.at("minimum_samples"), 1, 1000000);
  // Exact mode needs the metric sha256_exact, an expected digest, no reference root and tolerance
  // 0. The other modes need no expected digest, a reference root and a tolerance above 0, so a
  // tolerance of 5000 is valid there and refused here.
  if (out.mode == "exact") {
    if (out.metric != "sha256_exact" || !out.expected_output_sha256 || out.reference_root_sha256 ||
        out.tolerance_ppm != 0) {
      fail(SCHEMA);
    }
  } else if (out.expected_output_sha256 || !out.reference_root_sha256 || out.tolerance_ppm == 0) {
    fail(SCHEMA);
  }
  out.verifier_sha256 = digest(payload.at("verifier_sha256"));
  return out;
}

Json VerificationContractV1::to_dict() const {
  Json out = Json::object();
  out["format"] = "vellox-compute-inference-verification-v1";
  out["version"] = 1;
  out["mode"] = mode;
  out["metric"] = metric;
  out["verifier_sha256"] = verifier_sha256;
  out["expected_output_sha256"] = optional_json(expected_output_sha256);
  out["reference_root_sha256"] = optional_json(reference_root_sha256);
  out["tolerance_ppm"] = tolerance_ppm;
  out["minimum_samples"] = minimum_samples;
  return out;
}

// ---- The job ---------------------------------------------------------------------------------

ComputeInferenceJobV1 ComputeInferenceJobV1::from_dict(const Json& payload) {
  // Gets the whole document before the shape checks, so its verdict comes ahead of any schema
  // error. The nested readers do not make this call themselves.
  detail::reject_sensitive_keys(payload);
  object(payload,
         {"format", "version", "lease", "workload_id", "encrypted_input", "encrypted_output",
          "execution", "resources", "verification", "lineage", "route_policy"},
         "compute inference job");
  const Json& workload = payload.at("workload_id");
  if (!is_text(payload.at("format"), "vellox-compute-inference-job-v1") ||
      !version_one(payload.at("version")) || !workload.is_string() ||
      !WORKLOAD_IDS.contains(workload.as_string_view()) ||
      !is_text(payload.at("route_policy"), "automatic-opaque-v1")) {
    fail(SCHEMA);
  }
  // Braced initializers run in the order written, so the lease is read first and the lineage last
  // among the sections. If several are malformed, the earliest one decides the error code.
  ComputeInferenceJobV1 job{
      .lease = CommonComputeJobLeaseV1::from_dict(payload.at("lease")),
      .workload_id = workload.as_string(),
      .encrypted_input = EncryptedInputRefV1::from_dict(payload.at("encrypted_input")),
      .encrypted_output = EncryptedOutputContractV1::from_dict(payload.at("encrypted_output")),
      .execution = InferenceExecutionIdentityV1::from_dict(payload.at("execution")),
      .resources = ResourceVectorV1::from_dict(payload.at("resources")),
      .verification = VerificationContractV1::from_dict(payload.at("verification")),
      .lineage = InferenceLineageV1::from_dict(payload.at("lineage")),
      .route_policy = payload.at("route_policy").as_string(),
  };
  // Each section has passed its own reader by now; the test below makes them agree. The contract
  // is hashed again from its parsed form, which ties the lease to the contract's content. The sums
  // are needed because the single limits are not enough: an input at 60 percent of the payload
  // limit and an output maximum at 50 percent each pass alone, but reach 110 percent together.
  const EncryptedInputRefV1& in = job.encrypted_input;
  const EncryptedOutputContractV1& out = job.encrypted_output;
  // Each term is at most 2^53 - 1, so the sums cannot overflow.
  if (job.lease.input_root_sha256 != in.input_root_sha256 ||
      job.lease.output_contract_sha256 != out.sha256() ||
      job.lineage.lineage_root_sha256 != out.lineage_root_sha256 ||
      job.resources.input_bytes != in.plaintext_bytes ||
      job.resources.output_bytes != out.maximum_plaintext_bytes ||
      in.plaintext_bytes + out.maximum_plaintext_bytes > USEFUL_PAYLOAD_LIMIT_BYTES ||
      in.ciphertext_bytes + out.maximum_ciphertext_bytes > WIRE_LIMIT_BYTES) {
    // All seven comparisons share this code, so it does not tell which of them failed.
    fail("compute_inference_binding_mismatch");
  }
  return job;
}

Json ComputeInferenceJobV1::to_dict() const {
  Json out = Json::object();
  out["format"] = "vellox-compute-inference-job-v1";
  out["version"] = 1;
  out["lease"] = lease.to_dict();
  out["workload_id"] = workload_id;
  out["encrypted_input"] = encrypted_input.to_dict();
  out["encrypted_output"] = encrypted_output.to_dict();
  out["execution"] = execution.to_dict();
  out["resources"] = resources.to_dict();
  out["verification"] = verification.to_dict();
  out["lineage"] = lineage.to_dict();
  out["route_policy"] = route_policy;
  return out;
}

// Hashes the job with its sections in full, so two jobs that differ just in the seed or the lease
// expiry get different hashes.
std::string ComputeInferenceJobV1::sha256() const { return detail::document_sha256(to_dict()); }

}  // namespace vellox::compute_inference_adapter
