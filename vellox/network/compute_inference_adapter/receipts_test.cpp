/*
 * Checks how execution receipts, evidence documents, the final inference receipt and the replay
 * guard accept or refuse input, mostly by comparing error codes. The tests take a well-formed
 * document from the testing helpers, alter it, then read, bind or finalize it. Where a document
 * carries a digest of itself, the digest is renewed if the rule under test lies behind the
 * identity check, and left stale if that check is the target. The binding and finalizing tests
 * share the chain built in Attempt, whose job, route selection, request and receipt must agree
 * with one another.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vellox/archive/format.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"
#include "vellox/network/testing/compute_inference_documents.hpp"

namespace vellox::compute_inference_adapter {
namespace {

using base::Json;
using testing::hex64;
using testing::with_own_digest;

// Turns an outcome into a comparable string: the adapter's error code, or "accepted" if nothing is
// thrown. An exception of another type is not caught, so it fails the test instead of passing for
// a refusal.
std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ComputeInferenceAdapterError& error) {
    return error.code();
  }
  return "accepted";
}

constexpr const char* SCHEMA = "compute_inference_invalid_schema";
constexpr const char* TAMPER = "compute_inference_tamper";
// Must stay equal to what code_of returns when the action does not throw.
constexpr const char* OK = "accepted";

// A job run on route 'e', its adapter, selection and the request compiled for the attempt.
struct Attempt {
  // Members are initialized in declaration order and later initializers read earlier members: job
  // needs adapter, selection needs both, and request needs all three. Reordering them would read
  // members that are not yet constructed.
  ComputeInferenceAdapterV1 adapter{
      ComputeInferencePolicyV1::from_dict(testing::compute_policy_document()),
      ApprovedExecutionCatalogV1::from_dict(testing::compute_catalog_document())};
  ComputeInferenceJobV1 job = adapter.validate_job(testing::compute_job_document(), 1900000000);
  OpaqueRouteSelectionV1 selection = adapter.select_route(
      job, {OpaqueRouteCandidateV1::from_dict(testing::route_candidate_document('e', "local"))});
  // The last argument, 1234, is the start time in milliseconds that bind holds the receipt to; a
  // receipt that starts at 1235 is refused further down.
  Json request =
      adapter.compile_common_execution_request(job, selection, Json(hex64('f')), Json(1234));
  CommonExecutionReceiptV1 receipt =
      CommonExecutionReceiptV1::from_dict(testing::execution_receipt_document());
};

TEST(ExecutionReceipt, ChecksInFirstFailingOrderAndCertifiesEveryMember) {
  // Rows that break two rules pin the order of the checks, because the expected code is that of
  // the rule that must be noticed first.
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    bool redigest;
    const char* code;
  } cases[] = {
      {"as issued", [](Json&) {}, true, OK},
      {"a 24th member", [](Json& r) { r["note"] = 1; }, true, SCHEMA},
      {"version true", [](Json& r) { r["version"] = true; }, true, TAMPER},
      {"version 1.0", [](Json& r) { r["version"] = 1.0; }, true, TAMPER},
      {"wrong format before a bad digest",
       [](Json& r) {
         // The format is reported as TAMPER, so the malformed attempt_id, whose code is SCHEMA, is
         // not reached.
         r["format"] = "x";
         r["attempt_id"] = "x";
       },
       true, TAMPER},
      {"bad digest before a non-boolean flag",
       [](Json& r) {
         // Sixty-four characters is the right length, but uppercase hex is not an accepted
         // spelling of a digest.
         r["attempt_id"] = std::string(64, 'A');
         r["stop_confirmed"] = 1;
       },
       true, SCHEMA},
      {"a count beyond the safe range",
       [](Json& r) { r["progress_units"] = std::int64_t{9007199254740992}; }, true, SCHEMA},
      {"a limit of 0", [](Json& r) { r["limits"]["poll_interval_millis"] = 0; }, true, SCHEMA},
      {"elapsed one too long",
       [](Json& r) { r["elapsed_millis"] = r["elapsed_millis"].to_int64().value() + 1; }, true,
       TAMPER},
      {"more slices completed than started", [](Json& r) { r["slices_completed"] = 4; }, true,
       TAMPER},
      {"success without output", [](Json& r) { r["output_sha256"] = nullptr; }, true, TAMPER},
      {"failure with output",
       [](Json& r) {
         // The output digest of the successful run stays in place, and a failed run may not carry
         // one.
         r["terminal_state"] = "failed";
         r["terminal_reason"] = "driver_start_failed";
       },
       true, TAMPER},
      {"a reason of another state",
       [](Json& r) {
         r["terminal_state"] = "watchdog_expired";
         r["terminal_reason"] = "energy_budget_exhausted";
         // Cleared so that the reason, which belongs to a different state, is what remains to be
         // refused.
         r["output_sha256"] = nullptr;
       },
       true, TAMPER},
      {"energy exhausted without output",
       [](Json& r) {
         // State and reason belong together here and the output is rightly absent. The stop is
         // still unconfirmed, so this state, unlike preempted below, does not depend on the
         // confirmation.
         r["terminal_state"] = "energy_budget_exhausted";
         r["terminal_reason"] = "energy_budget_exhausted";
         r["output_sha256"] = nullptr;
       },
       true, OK},
      {"forced stop unconfirmed", [](Json& r) { r["force_stop_requested"] = true; }, true,
       "compute_inference_orphan_detected"},
      {"preempted unconfirmed",
       [](Json& r) {
         // Preemption needs a confirmed stop even though this row leaves force_stop_requested
         // alone.
         r["terminal_state"] = "preempted";
         r["terminal_reason"] = "foreground_preempted";
         r["output_sha256"] = nullptr;
       },
       true, "compute_inference_orphan_detected"},
      {"wrong row beats an unconfirmed stop",
       [](Json& r) {
         // The reason is still the one for success, so it does not fit the state. That mismatch is
         // reported ahead of the unconfirmed stop, which gives the orphan code in the row above.
         r["terminal_state"] = "preempted";
         r["output_sha256"] = nullptr;
       },
       true, TAMPER},
      {"a member changed under the old identity", [](Json& r) { r["kernel_id"] = "other"; }, false,
       TAMPER},
  };
  for (const auto& c : cases) {
    // A fresh document for each row keeps one change from leaking into the next.
    Json document = testing::execution_receipt_document();
    c.change(document);
    // With a stale receipt_id the identity check could refuse the document and hide the rule the
    // row is aimed at.
    if (c.redigest) document = with_own_digest(document, "receipt_id");
    EXPECT_EQ(code_of([&] { CommonExecutionReceiptV1::from_dict(document); }), c.code) << c.name;
  }
}

TEST(ExecutionReceipt, BindsToTheRequestSentAndToTheRouteItRanOn) {
  const Attempt a;
  // bind compares the receipt with the compiled request, while bind_job needs just the job and the
  // selected route. The cases below show where the two differ.
  EXPECT_EQ(code_of([&] { a.receipt.bind(a.job, a.request); }), OK);
  EXPECT_EQ(code_of([&] { a.receipt.bind_job(a.job, a.selection); }), OK);

  Json reordered = a.request;
  Json limits = Json::object();
  // Walks the members from last to first to rebuild the limits in reverse order. The iterator
  // starts past the end, so it is decremented before it is read. Binding must still succeed,
  // because member order carries no meaning.
  for (auto it = a.request.at("limits").as_object().end();
       it != a.request.at("limits").as_object().begin();) {
    --it;
    limits[it->key] = it->value;
  }
  reordered["limits"] = limits;
  EXPECT_EQ(code_of([&] { a.receipt.bind(a.job, reordered); }), OK);
  // Copies the request without its limits. The gap has to surface as the adapter's own TAMPER,
  // since code_of lets other exceptions through.
  Json without_limits = Json::object();
  for (const auto& member : a.request.as_object()) {
    if (member.key != "limits") without_limits[member.key] = member.value;
  }
  EXPECT_EQ(code_of([&] { a.receipt.bind(a.job, without_limits); }), TAMPER);

  Json later = testing::execution_receipt_document();
  // Start moves one millisecond later and elapsed becomes one shorter, so the times still add up
  // and the receipt can be read. The start time is known from the request but not from the job, so
  // bind refuses and bind_job accepts.
  later["started_unix_millis"] = 1235;
  later["elapsed_millis"] = later["elapsed_millis"].to_int64().value() - 1;
  const auto started = CommonExecutionReceiptV1::from_dict(with_own_digest(later, "receipt_id"));
  EXPECT_EQ(code_of([&] { started.bind(a.job, a.request); }), TAMPER);
  EXPECT_EQ(code_of([&] { started.bind_job(a.job, a.selection); }), OK);

  Json tighter = testing::execution_receipt_document();
  // Limits are tied to the job as well as to the request, so this change fails both bindings.
  tighter["limits"]["max_runtime_millis"] = 599999;
  const auto limited = CommonExecutionReceiptV1::from_dict(with_own_digest(tighter, "receipt_id"));
  EXPECT_EQ(code_of([&] { limited.bind(a.job, a.request); }), TAMPER);
  EXPECT_EQ(code_of([&] { limited.bind_job(a.job, a.selection); }), TAMPER);
}

TEST(ExecutionEvidence, ReadersRefuseInTheirOwnOrder) {
  // Applies each change to its own copy of the base document and compares the code the reader
  // gives. The base must therefore be valid, which the first row of each table confirms.
  const auto run =
      [](const Json& base, const std::function<void(const Json&)>& read,
         std::initializer_list<std::pair<std::function<void(Json&)>, const char*>> cases) {
        int row = 0;
        for (const auto& [change, code] : cases) {
          Json document = base;
          change(document);
          EXPECT_EQ(code_of([&] { read(document); }), code) << "row " << row++;
        }
      };
  const auto output = [](const Json& d) { EncryptedOutputResultV1::from_dict(d); };
  // Private member names are searched for inside nested objects too, and before undeclared members
  // are refused: PATH within extra is a privacy leak, while a plain extra is a schema error.
  run(testing::output_result_document(), output,
      {{[](Json&) {}, OK},
       {[](Json& d) { d["extra"]["PATH"] = 1; }, "compute_inference_privacy_leak"},
       {[](Json& d) { d["extra"] = 1; }, SCHEMA},
       {[](Json& d) { d["version"] = 2; }, "compute_inference_privacy_leak"},
       {[](Json& d) { d["retention"] = "keep"; }, "compute_inference_privacy_leak"},
       {[](Json& d) { d["plaintext_bytes"] = 0; }, SCHEMA},
       {[](Json& d) { d["media_type"] = "Application/json"; }, SCHEMA}});
  const auto verification = [](const Json& d) { VerificationEvidenceV1::from_dict(d); };
  // The error bound is inclusive: 1000000 is read and 1000001 is not. A sample count of 0 is also
  // readable; it only affects the verdict, which verify_output decides later.
  run(testing::verification_evidence_document(hex64('1')), verification,
      {{[](Json&) {}, OK},
       {[](Json& d) { d["prompt"] = "x"; }, "compute_inference_privacy_leak"},
       {[](Json& d) { d["mode"] = "sha256_exact"; }, TAMPER},
       {[](Json& d) { d["complete"] = 1; }, TAMPER},
       {[](Json& d) { d["measured_error_ppm"] = 1000000; }, OK},
       {[](Json& d) { d["measured_error_ppm"] = 1000001; }, SCHEMA},
       {[](Json& d) { d["sample_count"] = 0; }, OK},
       {[](Json& d) { d["metric"] = ""; }, SCHEMA},
       {[](Json& d) {
          // The malformed digest is reported here although the format is wrong too, the reverse of
          // the order in the execution receipt.
          d["reference_root_sha256"] = "x";
          d["format"] = "x";
        },
        SCHEMA}});
  const auto cleanup = [](const Json& d) { CleanupEvidenceV1::from_dict(d); };
  // Counts of 1 and 3 both fail, so the number of removed objects is matched rather than bounded
  // on one side. The residue flag must be a real boolean, as the integer 0 is refused.
  run(testing::cleanup_document(), cleanup,
      {{[](Json&) {}, OK},
       {[](Json& d) { d["path"] = "x"; }, SCHEMA},
       {[](Json& d) { d["removed_object_count"] = 1; }, "compute_inference_cleanup_failed"},
       {[](Json& d) { d["removed_object_count"] = 3; }, "compute_inference_cleanup_failed"},
       {[](Json& d) { d["orphan_processes"] = 1; }, "compute_inference_cleanup_failed"},
       {[](Json& d) { d["plaintext_residue_detected"] = 0; }, "compute_inference_cleanup_failed"},
       {[](Json& d) {
          d["format"] = "x";
          d["attempt_id"] = "x";
        },
        "compute_inference_cleanup_failed"}});
  // The round trip must lose nothing, since the final receipt's cleanup digest is compared below
  // with one taken over this same document.
  EXPECT_EQ(CleanupEvidenceV1::from_dict(testing::cleanup_document()).to_dict(),
            testing::cleanup_document());

  const auto failure = [](const Json& d) { RuntimeFailureEvidenceV1::from_dict(d); };
  // The evidence_id is not renewed in these rows. Changing observed_unix therefore trips the
  // identity check, while an uppercase evidence_id fails earlier, on its form.
  run(testing::runtime_failure_document(hex64('1'), "oom"), failure,
      {{[](Json&) {}, OK},
       {[](Json& d) { d["contains_details"] = true; }, TAMPER},
       {[](Json& d) { d["contains_details"] = 0; }, TAMPER},
       {[](Json& d) { d["version"] = true; }, TAMPER},
       {[](Json& d) { d["eleventh"] = 1; }, SCHEMA},
       {[](Json& d) { d["Path"] = 1; }, "compute_inference_privacy_leak"},
       {[](Json& d) { d["evidence_id"] = std::string(64, 'A'); }, SCHEMA},
       {[](Json& d) { d["observed_unix"] = 1; }, TAMPER}});
}

TEST(ExecutionEvidence, BindsTheOutputToItsContractAndReceipt) {
  const Attempt a;
  // Reading and binding both run inside code_of, so a refusal from either step shows up as the
  // result.
  const auto bound = [&](const std::function<void(Json&)>& change) {
    Json document = testing::output_result_document();
    change(document);
    return code_of([&] { EncryptedOutputResultV1::from_dict(document).bind(a.job, a.receipt); });
  };
  EXPECT_EQ(bound([](Json&) {}), OK);
  EXPECT_EQ(bound([](Json& d) { d["plaintext_bytes"] = 4097; }), TAMPER);
  EXPECT_EQ(bound([](Json& d) { d["media_type"] = "text/plain"; }), TAMPER);
  EXPECT_EQ(bound([](Json& d) { d["ciphertext_root_sha256"] = hex64('e'); }), TAMPER);
}

TEST(InferenceReceipts, VerdictsFollowTheContract) {
  const Attempt a;
  const EncryptedOutputResultV1 output =
      EncryptedOutputResultV1::from_dict(testing::output_result_document());
  // Verdicts and error codes come back as one string, so a row can expect either. The evidence
  // names this job's digest unless the change replaces it.
  const auto verdict = [&](const std::function<void(Json&)>& change) {
    Json evidence = testing::verification_evidence_document(a.job.sha256());
    change(evidence);
    try {
      return verify_output(a.job, output, VerificationEvidenceV1::from_dict(evidence));
    } catch (const ComputeInferenceAdapterError& error) {
      return error.code();
    }
  };
  EXPECT_EQ(verify_output(a.job, output, std::nullopt), "unattributed");
  // Incomplete evidence is unattributed even when it names another job, so completeness is judged
  // before the job digest. With complete evidence the same foreign digest is TAMPER, as a later
  // row shows.
  EXPECT_EQ(verdict([](Json& e) {
              e["complete"] = false;
              e["job_sha256"] = hex64('9');
            }),
            "unattributed");
  EXPECT_EQ(verdict([](Json&) {}), "accepted");
  EXPECT_EQ(verdict([](Json& e) { e["measured_error_ppm"] = 0; }), "accepted");
  // Under an exact contract, evidence claiming a nonzero error contradicts itself and is an error,
  // not a "rejected" verdict.
  EXPECT_EQ(verdict([](Json& e) { e["measured_error_ppm"] = 1; }), TAMPER);
  EXPECT_EQ(verdict([](Json& e) { e["sample_count"] = 0; }), "unattributed");
  EXPECT_EQ(verdict([](Json& e) { e["job_sha256"] = hex64('9'); }), TAMPER);
  EXPECT_EQ(verdict([](Json& e) { e["verifier_sha256"] = hex64('9'); }), TAMPER);

  // The same evidence against a tolerant contract.
  ComputeInferenceJobV1 tolerant = a.job;
  // The job is a copy, so the shared attempt stays exact. The expected output digest gives way to
  // a reference root and a tolerance, and the evidence below is built from the digest of the job
  // as altered.
  tolerant.verification.mode = "tolerant_numeric";
  tolerant.verification.metric = "cosine";
  tolerant.verification.expected_output_sha256.reset();
  tolerant.verification.reference_root_sha256 = hex64('3');
  tolerant.verification.tolerance_ppm = 50;
  const auto tolerant_verdict = [&](const Json& measured) {
    Json evidence = testing::verification_evidence_document(tolerant.sha256());
    evidence["mode"] = "tolerant_numeric";
    evidence["metric"] = "cosine";
    evidence["reference_root_sha256"] = hex64('3');
    evidence["measured_error_ppm"] = measured;
    return verify_output(tolerant, output, VerificationEvidenceV1::from_dict(evidence));
  };
  // The tolerance is inclusive: 50 against 50 passes and 51 is rejected. A null measurement
  // decides nothing, so it stays unattributed.
  EXPECT_EQ(tolerant_verdict(Json(50)), "accepted");
  EXPECT_EQ(tolerant_verdict(Json(51)), "rejected");
  EXPECT_EQ(tolerant_verdict(Json(nullptr)), "unattributed");
}

TEST(InferenceReceipts, FinalizeBindsEveryDocumentAndThePublicFormHidesTheRoute) {
  const Attempt a;
  const std::optional<EncryptedOutputResultV1> output =
      EncryptedOutputResultV1::from_dict(testing::output_result_document());
  const std::optional<VerificationEvidenceV1> evidence =
      VerificationEvidenceV1::from_dict(testing::verification_evidence_document(a.job.sha256()));
  const CleanupEvidenceV1 cleanup = CleanupEvidenceV1::from_dict(testing::cleanup_document());

  const Json receipt =
      finalize_inference_receipt({a.job, a.selection, a.receipt, cleanup, output, evidence});
  EXPECT_EQ(receipt.size(), 24u);
  EXPECT_EQ(receipt.at("verification_outcome"), Json("accepted"));
  EXPECT_EQ(receipt.at("retryable"), Json(false));
  // The identity covers the receipt without its own receipt_id, as a digest cannot include itself.
  EXPECT_EQ(receipt.at("receipt_id"),
            Json(detail::canonical_digest_without(receipt, "receipt_id")));
  EXPECT_EQ(receipt.at("cleanup_sha256"),
            Json(format::sha256_bytes(format::canonical_json(testing::cleanup_document()))));

  const Json shown = public_inference_receipt(receipt);
  EXPECT_EQ(shown.size(), 10u);
  // The route was selected as "local", but the public form shows this fixed word in its place.
  EXPECT_EQ(shown.at("route"), Json("managed"));
  EXPECT_EQ(shown.at("request_id"), receipt.at("adapter_job_sha256"));
  Json changed = receipt;
  // The receipt_id is left stale, so the public form must verify the identity before it shows
  // anything.
  changed["terminal_reason"] = "other";
  EXPECT_EQ(code_of([&] { public_inference_receipt(changed); }), TAMPER);
  // A renewed digest makes the extra member pass the identity check. It still does not appear,
  // because the public form carries over chosen members and not whatever it finds.
  Json extended = receipt;
  extended["note"] = "kept private";
  extended = with_own_digest(extended, "receipt_id");
  EXPECT_EQ(public_inference_receipt(extended).find("note"), nullptr);

  const std::optional<EncryptedOutputResultV1> none;
  const std::optional<VerificationEvidenceV1> no_evidence;
  // Missing verification only leaves the outcome open, whereas a successful receipt without its
  // output is refused.
  EXPECT_EQ(
      finalize_inference_receipt({a.job, a.selection, a.receipt, cleanup, output, no_evidence})
          .at("verification_outcome"),
      Json("unattributed"));
  EXPECT_EQ(
      code_of([&] {
        finalize_inference_receipt({a.job, a.selection, a.receipt, cleanup, none, no_evidence});
      }),
      TAMPER);

  // Cleanup stamped in the second execution finished in (it finished half a second in) is early.
  Json early = testing::cleanup_document();
  // The cleanup stamp is in whole seconds and the execution times are in milliseconds. Rounding
  // the finish down to seconds would make the two equal and let this cleanup through.
  early["finished_unix"] = 1900000000;
  EXPECT_EQ(code_of([&] {
              finalize_inference_receipt({a.job, a.selection, a.receipt,
                                          CleanupEvidenceV1::from_dict(early), output, evidence});
            }),
            "compute_inference_cleanup_failed");
}

TEST(InferenceReceipts, RetriesFollowTheStateAndTheRuntimeFailure) {
  const Attempt a;
  const CleanupEvidenceV1 cleanup = CleanupEvidenceV1::from_dict(testing::cleanup_document());
  const std::optional<EncryptedOutputResultV1> none;
  const std::optional<VerificationEvidenceV1> no_evidence;
  const auto retryable = [&](const char* state, const char* reason, const char* failure) {
    Json document = testing::execution_receipt_document();
    document["terminal_state"] = state;
    document["terminal_reason"] = reason;
    document["output_sha256"] = nullptr;
    // Preempted receipts are unreadable without a confirmed stop, so it is set for all states
    // here.
    document["stop_confirmed"] = true;
    const auto receipt =
        CommonExecutionReceiptV1::from_dict(with_own_digest(document, "receipt_id"));
    std::optional<RuntimeFailureEvidenceV1> evidence;
    if (failure != nullptr) {
      evidence = RuntimeFailureEvidenceV1::from_dict(
          testing::runtime_failure_document(a.job.sha256(), failure));
    }
    const Json out = finalize_inference_receipt(
        {a.job, a.selection, receipt, cleanup, none, no_evidence, evidence});
    EXPECT_EQ(out.at("verification_outcome"), Json("unattributed"));
    return out.at("retryable").as_bool();
  };
  // For a failed run the runtime evidence decides: memory exhaustion or an unavailable runtime may
  // be retried, a driver failure or no evidence may not. Preempted and interrupted runs stay final
  // even with "oom", and an expired watchdog is retryable without evidence.
  EXPECT_TRUE(retryable("failed", "driver_poll_failed", "oom"));
  EXPECT_TRUE(retryable("failed", "driver_poll_failed", "runtime_unavailable"));
  EXPECT_FALSE(retryable("failed", "driver_poll_failed", "driver_failure"));
  EXPECT_FALSE(retryable("failed", "driver_poll_failed", nullptr));
  EXPECT_FALSE(retryable("preempted", "foreground_preempted", "oom"));
  EXPECT_FALSE(retryable("interrupted", "recovered_after_process_restart", "oom"));
  EXPECT_TRUE(retryable("watchdog_expired", "runtime_limit_expired", nullptr));

  // Runtime failure evidence never accompanies a success.
  const auto evidence =
      RuntimeFailureEvidenceV1::from_dict(testing::runtime_failure_document(a.job.sha256(), "oom"));
  EXPECT_EQ(code_of([&] { evidence.bind(a.job, a.receipt); }), TAMPER);
}

TEST(ReplayGuard, HoldsEachKeyToOneJobAndOneReceipt) {
  const Attempt a;
  ComputeInferenceJobV1 other = a.job;
  // One changed lease value is enough to make this a different job under the same key.
  other.lease.normalized_units = 11;
  AdapterReplayGuardV1 guard;
  const Json key(hex64('4'));
  // Completing a key that was never reserved counts as a replay.
  EXPECT_EQ(code_of([&] { guard.complete(key, Json::object()); }), "compute_inference_replay");
  // True means the key was newly taken and false that the same job already holds it; a different
  // job is a conflict.
  EXPECT_TRUE(guard.reserve(key, a.job));
  EXPECT_FALSE(guard.reserve(key, a.job));
  EXPECT_EQ(code_of([&] { guard.reserve(key, other); }), "compute_inference_idempotency_conflict");
  EXPECT_FALSE(guard.receipt(key));

  Json receipt = Json::object();
  receipt["a"] = 1;
  receipt["b"] = 2;
  guard.complete(key, receipt);
  // The same members in another order are the same receipt, so completing twice is harmless. A
  // changed value is a conflict.
  Json same = Json::object();
  same["b"] = 2;
  same["a"] = 1;
  guard.complete(key, same);
  Json different = same;
  different["a"] = 3;
  EXPECT_EQ(code_of([&] { guard.complete(key, different); }),
            "compute_inference_idempotency_conflict");
  Json returned = guard.receipt(key).value();
  // Altering the returned receipt must not reach the one the guard holds.
  returned["a"] = 9;
  EXPECT_EQ(guard.receipt(key).value(), receipt);
  EXPECT_FALSE(guard.reserve(key, a.job));
  // One key has the right length in uppercase, the other is lowercase but one character short. All
  // three methods must check the key themselves.
  for (const Json& bad : {Json(std::string(64, 'A')), Json(std::string(63, 'a'))}) {
    EXPECT_EQ(code_of([&] { guard.reserve(bad, a.job); }), SCHEMA);
    EXPECT_EQ(code_of([&] { guard.complete(bad, receipt); }), SCHEMA);
    EXPECT_EQ(code_of([&] { guard.receipt(bad); }), SCHEMA);
  }
}

}  // namespace
}  // namespace vellox::compute_inference_adapter
