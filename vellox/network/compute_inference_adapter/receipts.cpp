/*
 * Parses and cross-checks the documents that describe one finished inference attempt, and
 * condenses them into a single receipt. Each from_dict validates a document on its own; the bind
 * methods then tie the parsed result to the job, request or route it claims to belong to.
 * finalize_inference_receipt runs those bindings, settles the verification outcome and seals the
 * result with a digest, which public_inference_receipt recomputes before it copies out a reduced
 * view. The replay guard separately maps idempotency keys to jobs and then to receipts, so reserve
 * has to come before complete.
 */
#include <utility>

#include "vellox/archive/format.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace vellox::compute_inference_adapter {

using base::Json;
using detail::digest;
using detail::fail;
using detail::integer;
using detail::object;

namespace {

constexpr const char* SCHEMA = "compute_inference_invalid_schema";
constexpr const char* TAMPER = "compute_inference_tamper";

bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.as_string_view() == expected;
}
// The is_integer test keeps a value such as the string "1" or true from counting as version one.
bool version_one(const Json& value) { return value.is_integer() && value.to_int64() == 1; }
bool member_of(const Json& value, const std::set<std::string, std::less<>>& set) {
  return value.is_string() && set.contains(value.as_string_view());
}

// Shared by the schema check and the range check in CommonExecutionReceiptV1::from_dict.
// job_limits must write exactly these keys, or bind_job could not match a receipt that from_dict
// accepted.
constexpr std::string_view LIMIT_KEYS[] = {
    "energy_budget_millijoules",    "max_runtime_millis",   "max_slice_duration_millis",
    "max_slice_energy_millijoules", "poll_interval_millis", "preemption_grace_millis",
    "progress_watchdog_millis"};

Json job_limits(const ResourceVectorV1& r) {
  Json out = Json::object();
  out["energy_budget_millijoules"] = r.energy_budget_millijoules;
  out["max_runtime_millis"] = r.max_runtime_millis;
  out["max_slice_duration_millis"] = r.max_slice_duration_millis;
  out["max_slice_energy_millijoules"] = r.max_slice_energy_millijoules;
  out["poll_interval_millis"] = r.poll_interval_millis;
  out["preemption_grace_millis"] = r.preemption_grace_millis;
  out["progress_watchdog_millis"] = r.progress_watchdog_millis;
  return out;
}

// A member the other side lacks counts as null and so never matches a receipt's value.
const Json& member_or_null(const Json& value, std::string_view key) {
  // Static because a reference to it is returned and has to stay valid after the call.
  static const Json null;
  const Json* found = value.is_object() ? value.find(key) : nullptr;
  return found != nullptr ? *found : null;
}

// Only a succeeded attempt carries an output digest.
bool outcome_row_matches(std::string_view state, std::string_view reason, bool has_output) {
  struct Row {
    std::string_view state;
    std::initializer_list<std::string_view> reasons;
  };
  // One row per terminal state, with the reasons that may accompany it. A new state or reason
  // needs an entry here as well as in TERMINAL_STATES or TERMINAL_REASONS, since from_dict tests
  // both.
  static const Row ROWS[] = {
      {"succeeded", {"completed"}},
      {"preempted", {"foreground_preempted"}},
      {"energy_budget_exhausted", {"energy_budget_exhausted"}},
      {"watchdog_expired",
       {"progress_watchdog_expired", "runtime_limit_expired", "preemption_grace_expired",
        "slice_deadline_expired"}},
      {"failed",
       {"driver_prepare_failed", "driver_start_failed", "driver_poll_failed",
        "driver_preemption_failed", "driver_protocol_violation", "clock_not_advancing",
        "clock_regression", "invalid_energy_measurement", "invalid_output_digest"}},
      {"interrupted", {"recovered_after_process_restart"}},
  };
  for (const Row& row : ROWS) {
    if (row.state != state) continue;
    for (std::string_view allowed : row.reasons) {
      // The output must be present exactly when the state is succeeded: succeeded with completed
      // but no output gives false, and so does preempted with foreground_preempted and an output.
      if (allowed == reason) return has_output == (state == "succeeded");
    }
    // The state matched but the reason is not in its row, so there is no need to look further;
    // failed with completed ends here.
    return false;
  }
  return false;
}

}  // namespace

// ---- Common execution receipt ----------------------------------------------------------------

CommonExecutionReceiptV1 CommonExecutionReceiptV1::from_dict(const Json& payload) {
  // The member set is fixed first, so the at() calls below are made on keys known to exist.
  object(payload,
         {"format",
          "version",
          "receipt_id",
          "attempt_id",
          "device_binding_sha256",
          "input_root_sha256",
          "output_contract_sha256",
          "output_sha256",
          "kernel_id",
          "kernel_revision",
          "terminal_state",
          "terminal_reason",
          "force_stop_requested",
          "preemption_requested",
          "stop_confirmed",
          "limits",
          "started_unix_millis",
          "finished_unix_millis",
          "elapsed_millis",
          "slices_started",
          "slices_completed",
          "progress_units",
          "charged_energy_millijoules"},
         "common execution receipt");
  if (!is_text(payload.at("format"), "vellox-mutual-compute-execution-receipt-v1") ||
      !version_one(payload.at("version")) ||
      !member_of(payload.at("terminal_state"), TERMINAL_STATES) ||
      !member_of(payload.at("terminal_reason"), TERMINAL_REASONS)) {
    fail(TAMPER);
  }
  // The return values are dropped on purpose: digest() is called for its throw. A malformed digest
  // therefore reports an invalid schema, whereas the wrong format or state above reports
  // tampering.
  for (const char* key : {"attempt_id", "device_binding_sha256", "input_root_sha256",
                          "output_contract_sha256", "receipt_id"}) {
    digest(payload.at(key));
  }
  // Null is allowed here because an attempt that did not succeed has no output; the outcome check
  // further down decides whether null fits the state.
  if (!payload.at("output_sha256").is_null()) digest(payload.at("output_sha256"));
  for (const char* key : {"force_stop_requested", "preemption_requested", "stop_confirmed"}) {
    if (!payload.at(key).is_bool()) fail(TAMPER);
  }
  // An initializer_list cannot be made from an array, so the entries are spelled out. A key added
  // to LIMIT_KEYS needs another entry here and another member in job_limits.
  const Json& limits = object(payload.at("limits"),
                              {LIMIT_KEYS[0], LIMIT_KEYS[1], LIMIT_KEYS[2], LIMIT_KEYS[3],
                               LIMIT_KEYS[4], LIMIT_KEYS[5], LIMIT_KEYS[6]},
                              "receipt limits");
  std::map<std::string, std::int64_t, std::less<>> counts;
  for (const char* key :
       {"charged_energy_millijoules", "elapsed_millis", "finished_unix_millis", "progress_units",
        "slices_completed", "slices_started", "started_unix_millis"}) {
    counts[key] = integer(payload.at(key));
  }
  // The lower bound of 1 refuses a limit of zero.
  for (std::string_view key : LIMIT_KEYS) integer(limits.at(key), 1);
  // Counts are at most 2^53 - 1, so the difference cannot overflow.
  if (counts["finished_unix_millis"] - counts["started_unix_millis"] != counts["elapsed_millis"] ||
      counts["slices_completed"] > counts["slices_started"]) {
    fail(TAMPER);
  }
  const std::string& state = payload.at("terminal_state").as_string();
  if (!outcome_row_matches(state, payload.at("terminal_reason").as_string_view(),
                           !payload.at("output_sha256").is_null())) {
    fail(TAMPER);
  }
  const bool confirmed = payload.at("stop_confirmed").as_bool();
  // A forced stop, a preemption or an interruption must come with a confirmed stop, otherwise work
  // might still be running. The remaining states may leave the stop unconfirmed, provided no force
  // stop was requested.
  if ((payload.at("force_stop_requested").as_bool() && !confirmed) ||
      ((state == "preempted" || state == "interrupted") && !confirmed)) {
    fail("compute_inference_orphan_detected");
  }
  // The identifier is the digest of the other members, so a change to any of them without a new
  // receipt_id is caught here. It runs last, once the document's shape is settled.
  if (detail::canonical_digest_without(payload, "receipt_id") !=
      payload.at("receipt_id").as_string()) {
    fail(TAMPER);
  }
  return {payload};
}

// Compares the receipt with the request that started the execution. Device binding, start time and
// limits come from the request; the input root, kernel and output contract come from the job's
// lease. Unlike bind_job, this also pins the start time.
void CommonExecutionReceiptV1::bind(const ComputeInferenceJobV1& job, const Json& request) const {
  if (payload.at("input_root_sha256") != Json(job.lease.input_root_sha256) ||
      payload.at("kernel_id") != Json(job.lease.kernel_id) ||
      payload.at("kernel_revision") != Json(job.lease.kernel_revision) ||
      payload.at("output_contract_sha256") != Json(job.lease.output_contract_sha256) ||
      payload.at("device_binding_sha256") != member_or_null(request, "device_binding_sha256") ||
      payload.at("started_unix_millis") != member_or_null(request, "started_unix_millis") ||
      payload.at("limits") != member_or_null(request, "limits")) {
    fail(TAMPER);
  }
}

// Does the same job as bind when no request is at hand: the device binding is taken from the route
// selection and the limits are rebuilt from the job's resources. Limits are compared as a whole
// object, so a single differing member is enough to fail.
void CommonExecutionReceiptV1::bind_job(const ComputeInferenceJobV1& job,
                                        const OpaqueRouteSelectionV1& selection) const {
  if (payload.at("input_root_sha256") != Json(job.lease.input_root_sha256) ||
      payload.at("kernel_id") != Json(job.lease.kernel_id) ||
      payload.at("kernel_revision") != Json(job.lease.kernel_revision) ||
      payload.at("output_contract_sha256") != Json(job.lease.output_contract_sha256) ||
      payload.at("device_binding_sha256") != Json(selection.device_binding_sha256) ||
      payload.at("limits") != job_limits(job.resources)) {
    fail(TAMPER);
  }
}

// ---- Output result, verification and cleanup evidence ---------------------------------------

EncryptedOutputResultV1 EncryptedOutputResultV1::from_dict(const Json& payload) {
  // Runs before the schema check, so a sensitive key at any depth is reported as a privacy leak
  // and not as a mere schema error.
  detail::reject_sensitive_keys(payload);
  object(payload,
         {"format", "version", "retention", "envelope_id_sha256", "ciphertext_root_sha256",
          "plaintext_sha256", "key_authority_sha256", "media_type", "plaintext_bytes",
          "ciphertext_bytes", "lineage_root_sha256"},
         "encrypted output result");
  if (!is_text(payload.at("format"), "vellox-compute-encrypted-output-result-v1") ||
      !version_one(payload.at("version")) ||
      !is_text(payload.at("retention"), "delete-after-terminal-v1")) {
    fail("compute_inference_privacy_leak");
  }
  EncryptedOutputResultV1 out;
  out.envelope_id_sha256 = digest(payload.at("envelope_id_sha256"));
  out.ciphertext_root_sha256 = digest(payload.at("ciphertext_root_sha256"));
  out.plaintext_sha256 = digest(payload.at("plaintext_sha256"));
  out.key_authority_sha256 = digest(payload.at("key_authority_sha256"));
  out.media_type = detail::media_type(payload.at("media_type"));
  // Both sizes start at 1, so an empty output is refused. Upper limits depend on the job and are
  // applied in bind.
  out.plaintext_bytes = integer(payload.at("plaintext_bytes"), 1);
  out.ciphertext_bytes = integer(payload.at("ciphertext_bytes"), 1);
  out.lineage_root_sha256 = digest(payload.at("lineage_root_sha256"));
  return out;
}

void EncryptedOutputResultV1::bind(const ComputeInferenceJobV1& job,
                                   const CommonExecutionReceiptV1& receipt) const {
  const EncryptedOutputContractV1& contract = job.encrypted_output;
  // The execution receipt's output_sha256 is matched with the ciphertext root, not the plaintext
  // digest. The plaintext digest is looked at later, in verify_output. Sizes equal to the
  // contract's maximum are still accepted.
  if (receipt.payload.at("output_sha256") != Json(ciphertext_root_sha256) ||
      key_authority_sha256 != contract.key_authority_sha256 || media_type != contract.media_type ||
      lineage_root_sha256 != contract.lineage_root_sha256 ||
      plaintext_bytes > contract.maximum_plaintext_bytes ||
      ciphertext_bytes > contract.maximum_ciphertext_bytes) {
    fail(TAMPER);
  }
}

VerificationEvidenceV1 VerificationEvidenceV1::from_dict(const Json& payload) {
  detail::reject_sensitive_keys(payload);
  object(payload,
         {"format", "version", "job_sha256", "output_plaintext_sha256", "verifier_sha256", "mode",
          "metric", "reference_root_sha256", "measured_error_ppm", "sample_count", "complete"},
         "verification evidence");
  VerificationEvidenceV1 out;
  // Null leaves the member at its default; verify_output then compares it with the contract's own
  // reference root, so absence has to be agreed on by both sides.
  if (!payload.at("reference_root_sha256").is_null()) {
    out.reference_root_sha256 = digest(payload.at("reference_root_sha256"));
  }
  if (!is_text(payload.at("format"), "vellox-compute-inference-verification-evidence-v1") ||
      !version_one(payload.at("version")) || !member_of(payload.at("mode"), VERIFICATION_MODES) ||
      !payload.at("complete").is_bool()) {
    fail(TAMPER);
  }
  out.mode = payload.at("mode").as_string();
  out.complete = payload.at("complete").as_bool();
  out.job_sha256 = digest(payload.at("job_sha256"));
  out.output_plaintext_sha256 = digest(payload.at("output_plaintext_sha256"));
  out.verifier_sha256 = digest(payload.at("verifier_sha256"));
  out.metric = detail::label(payload.at("metric"));
  // Null is kept apart from 0: no measurement leads verify_output to a different answer than a
  // measured error of zero, except in exact mode. Values from 0 to 1000000 inclusive are accepted.
  out.measured_error_ppm = detail::optional_integer(payload.at("measured_error_ppm"), 0, 1000000);
  out.sample_count = integer(payload.at("sample_count"));
  return out;
}

// Parsing also judges the content, so evidence returned from here always reports a complete
// cleanup. Shape errors in digests and counts raise the schema code; the rest raise the cleanup
// code.
CleanupEvidenceV1 CleanupEvidenceV1::from_dict(const Json& payload) {
  object(payload,
         {"format", "version", "attempt_id", "temporary_object_count", "removed_object_count",
          "orphan_processes", "plaintext_residue_detected", "finished_unix"},
         "cleanup evidence");
  if (!is_text(payload.at("format"), "vellox-compute-inference-cleanup-v1") ||
      !version_one(payload.at("version")) || !payload.at("plaintext_residue_detected").is_bool()) {
    fail("compute_inference_cleanup_failed");
  }
  CleanupEvidenceV1 out;
  out.attempt_id = digest(payload.at("attempt_id"));
  out.temporary_object_count = integer(payload.at("temporary_object_count"));
  out.removed_object_count = integer(payload.at("removed_object_count"));
  out.orphan_processes = integer(payload.at("orphan_processes"));
  out.finished_unix = integer(payload.at("finished_unix"));
  out.plaintext_residue_detected = payload.at("plaintext_residue_detected").as_bool();
  // Every temporary object must be accounted for: 3 created and 2 removed fails, while 0 and 0
  // passes. One orphan process or any plaintext residue also fails.
  if (out.removed_object_count != out.temporary_object_count || out.orphan_processes != 0 ||
      out.plaintext_residue_detected) {
    fail("compute_inference_cleanup_failed");
  }
  return out;
}

// Writes the same eight members that from_dict demands, so the result can be parsed again.
// finalize_inference_receipt hashes this form, which means that a changed member changes
// cleanup_sha256 in the receipt.
Json CleanupEvidenceV1::to_dict() const {
  Json out = Json::object();
  out["format"] = "vellox-compute-inference-cleanup-v1";
  out["version"] = 1;
  out["attempt_id"] = attempt_id;
  out["temporary_object_count"] = temporary_object_count;
  out["removed_object_count"] = removed_object_count;
  out["orphan_processes"] = orphan_processes;
  out["plaintext_residue_detected"] = plaintext_residue_detected;
  out["finished_unix"] = finished_unix;
  return out;
}

// ---- Runtime failure evidence and the adapter's receipts ------------------------------------

RuntimeFailureEvidenceV1 RuntimeFailureEvidenceV1::from_dict(const Json& payload) {
  detail::reject_sensitive_keys(payload);
  object(
      payload,
      {"format", "version", "evidence_id", "attempt_id", "adapter_job_sha256",
       "runtime_pack_sha256", "kernel_sha256", "failure_code", "contains_details", "observed_unix"},
      "runtime failure evidence");
  // The failure is reduced to one of three codes, and contains_details must be the boolean false;
  // true is refused just like a value of another type.
  const Json& code = payload.at("failure_code");
  const Json& details = payload.at("contains_details");
  if (!is_text(payload.at("format"), "vellox-compute-inference-runtime-failure-v1") ||
      !version_one(payload.at("version")) ||
      !(is_text(code, "oom") || is_text(code, "runtime_unavailable") ||
        is_text(code, "driver_failure")) ||
      !details.is_bool() || details.as_bool()) {
    fail(TAMPER);
  }
  const std::string computed = detail::canonical_digest_without(payload, "evidence_id");
  RuntimeFailureEvidenceV1 out;
  out.evidence_id = digest(payload.at("evidence_id"));
  // An identifier that is not a digest has already failed with the schema code; a well-formed one
  // that does not match the content ends here as tampering.
  if (out.evidence_id != computed) fail(TAMPER);
  out.attempt_id = digest(payload.at("attempt_id"));
  out.adapter_job_sha256 = digest(payload.at("adapter_job_sha256"));
  out.runtime_pack_sha256 = digest(payload.at("runtime_pack_sha256"));
  out.kernel_sha256 = digest(payload.at("kernel_sha256"));
  out.failure_code = code.as_string();
  out.observed_unix = integer(payload.at("observed_unix"));
  return out;
}

// Ties the evidence to the attempt, the job, the runtime pack and the kernel. A succeeded attempt
// can have no failure evidence, so that combination is refused even when all digests agree.
void RuntimeFailureEvidenceV1::bind(const ComputeInferenceJobV1& job,
                                    const CommonExecutionReceiptV1& common_receipt) const {
  const Json& execution = common_receipt.payload;
  if (execution.at("attempt_id") != Json(attempt_id) || adapter_job_sha256 != job.sha256() ||
      runtime_pack_sha256 != job.execution.runtime_pack_sha256 ||
      kernel_sha256 != job.execution.kernel_sha256 ||
      is_text(execution.at("terminal_state"), "succeeded")) {
    fail(TAMPER);
  }
}

// Gives one of three answers: "unattributed" when the evidence cannot settle the matter,
// "accepted" or "rejected" when it can. Evidence that is complete but describes another job,
// output or verifier setup throws instead of yielding an answer.
std::string verify_output(const ComputeInferenceJobV1& job, const EncryptedOutputResultV1& output,
                          const std::optional<VerificationEvidenceV1>& evidence) {
  if (!evidence || !evidence->complete) return "unattributed";
  const VerificationContractV1& contract = job.verification;
  if (evidence->job_sha256 != job.sha256() ||
      evidence->output_plaintext_sha256 != output.plaintext_sha256 ||
      evidence->verifier_sha256 != contract.verifier_sha256 || evidence->mode != contract.mode ||
      evidence->metric != contract.metric ||
      evidence->reference_root_sha256 != contract.reference_root_sha256) {
    fail(TAMPER);
  }
  // Tested after the comparison above, so complete evidence that does not belong here still throws
  // even if it also has too few samples.
  if (evidence->sample_count < contract.minimum_samples) return "unattributed";
  if (contract.mode == "exact") {
    // Exact mode is decided by the plaintext digest alone. A measured error is optional, but one
    // other than 0 contradicts the mode and is treated as tampering.
    if (evidence->measured_error_ppm && *evidence->measured_error_ppm != 0) fail(TAMPER);
    return output.plaintext_sha256 == contract.expected_output_sha256 ? "accepted" : "rejected";
  }
  if (!evidence->measured_error_ppm) return "unattributed";
  // The tolerance is inclusive: with a tolerance of 500, an error of 500 is accepted and 501 is
  // rejected.
  return *evidence->measured_error_ppm <= contract.tolerance_ppm ? "accepted" : "rejected";
}

// Combines the evidence for one attempt into the adapter's receipt. The common receipt is bound to
// the job and route first, because everything after that relies on its attempt_id, terminal state
// and finish time. Any contradiction between the parts throws, so no partial receipt is returned.
Json finalize_inference_receipt(const FinalizeInferenceReceipt& in) {
  in.common_receipt.bind_job(in.job, in.selection);
  const Json& execution = in.common_receipt.payload;
  if (in.cleanup.attempt_id != execution.at("attempt_id").as_string_view()) {
    fail("compute_inference_cleanup_failed");
  }
  // Cleanup is stamped in whole seconds, no earlier than the second execution finished in.
  if (in.cleanup.finished_unix * 1000 < execution.at("finished_unix_millis").to_int64().value()) {
    fail("compute_inference_cleanup_failed");
  }
  const std::string& state = execution.at("terminal_state").as_string();
  std::string outcome = "unattributed";
  if (state == "succeeded") {
    // A succeeded attempt must bring its output, and the output must be bound before it is
    // verified. Missing verification evidence is tolerated and leaves the outcome "unattributed".
    if (!in.output) fail(TAMPER);
    in.output->bind(in.job, in.common_receipt);
    outcome = verify_output(in.job, *in.output, in.verification_evidence);
  } else if (in.output || in.verification_evidence) {
    fail(TAMPER);
  }
  // Both stay null when there is no failure evidence, and they are written to the receipt as null
  // so that its member set does not vary.
  Json failure_code(nullptr), failure_id(nullptr);
  if (in.runtime_failure_evidence) {
    in.runtime_failure_evidence->bind(in.job, in.common_receipt);
    failure_code = in.runtime_failure_evidence->failure_code;
    failure_id = in.runtime_failure_evidence->evidence_id;
  }
  // Running out of time or energy can be retried. A failed attempt can be only if its evidence
  // names oom or runtime_unavailable; driver_failure, or no evidence at all, gives false. So do
  // succeeded, preempted and interrupted.
  const bool retryable = state == "watchdog_expired" || state == "energy_budget_exhausted" ||
                         (state == "failed" && (failure_code == Json("oom") ||
                                                failure_code == Json("runtime_unavailable")));

  Json receipt = Json::object();
  receipt["format"] = "vellox-compute-inference-adapter-receipt-v1";
  receipt["version"] = 1;
  receipt["adapter_job_sha256"] = in.job.sha256();
  receipt["demand_id"] = in.job.lease.demand_id;
  receipt["session_id"] = in.job.lease.session_id;
  receipt["attempt_id"] = execution.at("attempt_id");
  receipt["common_execution_receipt_id"] = execution.at("receipt_id");
  receipt["workload_id"] = in.job.workload_id;
  receipt["model_artifact_sha256"] = in.job.execution.model_artifact_sha256;
  receipt["runtime_pack_sha256"] = in.job.execution.runtime_pack_sha256;
  receipt["kernel_sha256"] = in.job.execution.kernel_sha256;
  receipt["route_binding_sha256"] = in.selection.route_binding_sha256;
  receipt["capability_manifest_sha256"] = in.selection.capability_manifest_sha256;
  receipt["lineage_root_sha256"] = in.job.lineage.lineage_root_sha256;
  receipt["output_ciphertext_root_sha256"] =
      in.output ? Json(in.output->ciphertext_root_sha256) : Json(nullptr);
  receipt["verification_outcome"] = outcome;
  receipt["terminal_state"] = state;
  receipt["terminal_reason"] = execution.at("terminal_reason");
  receipt["runtime_failure_code"] = failure_code;
  receipt["runtime_failure_evidence_id"] = failure_id;
  // Only the digest of the cleanup evidence goes in, not its counts.
  receipt["cleanup_sha256"] = detail::document_sha256(in.cleanup.to_dict());
  receipt["retryable"] = retryable;
  receipt["retention"] = "terminal-receipt-only-v1";
  // Must stay the last member written. The right-hand side is evaluated before the key is created,
  // so the digest covers everything set above but not receipt_id itself. public_inference_receipt
  // recomputes it the same way, and a member added afterwards would make that check fail.
  receipt["receipt_id"] = detail::document_sha256(receipt);
  return receipt;
}

// Derives the reduced receipt from the full one. The required members are looked up first, then
// the digest is recomputed over the whole private receipt, so the copied values are the ones that
// were sealed.
Json public_inference_receipt(const Json& private_receipt) {
  if (!private_receipt.is_object()) fail(TAMPER);
  for (const char* key :
       {"format", "version", "receipt_id", "adapter_job_sha256", "workload_id", "terminal_state",
        "terminal_reason", "verification_outcome", "retryable"}) {
    if (private_receipt.find(key) == nullptr) fail(TAMPER);
  }
  if (!member_of(private_receipt.at("verification_outcome"), VERIFICATION_OUTCOMES)) fail(TAMPER);
  const std::string computed = detail::canonical_digest_without(private_receipt, "receipt_id");
  if (digest(private_receipt.at("receipt_id")) != computed) fail(TAMPER);
  Json out = Json::object();
  out["format"] = "vellox-compute-inference-public-receipt-v1";
  out["version"] = 1;
  // The job digest serves as the request identifier. Demand, session, attempt, model and route
  // digests are left out.
  out["request_id"] = private_receipt.at("adapter_job_sha256");
  // This is still the private receipt's digest, so it links the two documents; it cannot be
  // recomputed from the public members alone.
  out["receipt_id"] = private_receipt.at("receipt_id");
  out["workload_id"] = private_receipt.at("workload_id");
  out["route"] = PUBLIC_ROUTE_LABEL;
  out["terminal_state"] = private_receipt.at("terminal_state");
  out["terminal_reason"] = private_receipt.at("terminal_reason");
  out["verification_outcome"] = private_receipt.at("verification_outcome");
  out["retryable"] = private_receipt.at("retryable");
  return out;
}

// ---- Replay guard ----------------------------------------------------------------------------

bool AdapterReplayGuardV1::reserve(const Json& idempotency_key_sha256,
                                   const ComputeInferenceJobV1& job) {
  // Returns true when the key is new and false when the same job is presented again, which lets
  // the caller tell a first run from a repeat. The same key with a different job throws, and the
  // stored entry stays as it was.
  const std::string& key = digest(idempotency_key_sha256);
  const std::string job_sha256 = job.sha256();
  const auto found = requests_.find(key);
  if (found == requests_.end()) {
    requests_.emplace(key, job_sha256);
    return true;
  }
  if (found->second != job_sha256) fail("compute_inference_idempotency_conflict");
  return false;
}

// Records the receipt for a key that reserve has already seen; an unknown key throws. Repeating
// the call with an equal receipt is harmless, while a different one is refused, so the first
// receipt stands.
void AdapterReplayGuardV1::complete(const Json& idempotency_key_sha256, const Json& receipt) {
  const std::string& key = digest(idempotency_key_sha256);
  if (!requests_.contains(key)) fail("compute_inference_replay");
  const auto stored = receipts_.find(key);
  // Receipts are compared by their canonical JSON text, the same form that the digests are taken
  // from.
  if (stored != receipts_.end() &&
      format::canonical_json(stored->second) != format::canonical_json(receipt)) {
    fail("compute_inference_idempotency_conflict");
  }
  receipts_.insert_or_assign(key, receipt);
}

// Returns a copy of the stored receipt. An empty result covers two cases, a key never reserved and
// one reserved but not yet completed; reserve is what tells them apart.
std::optional<Json> AdapterReplayGuardV1::receipt(const Json& idempotency_key_sha256) const {
  const std::string& key = digest(idempotency_key_sha256);
  const auto stored = receipts_.find(key);
  if (stored == receipts_.end()) return std::nullopt;
  return stored->second;
}

}  // namespace vellox::compute_inference_adapter
