// Enrollment of this machine as a capture-only compute provider: the owner's opt-in, the
// requests that move the enrollment on, and the agent's receipt of its state.
#include "base/json.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::boolean;
using base::model::enumeration;
using base::model::integer;
using base::model::literal;
using base::model::Model;
using base::model::Record;
using base::model::RuleError;
using base::model::text;

namespace {

// 2^53 - 1, up to which a reader that keeps JSON numbers as doubles holds each integer exactly.
constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
// The one adapter accepted. A request may leave it out and gets it by default, while a receipt has
// to state it.
constexpr const char* ADAPTER_NAMESPACE = "ai.personal.compute.capture.v1";
// Shared by the transition request and the receipt, so both accept the same kinds.
// validate_transition_evidence pairs each kind with one target state.
const std::vector<std::string> EVIDENCE_KINDS = {"inventory_and_runtime", "device_verification",
                                                 "eligibility_policy", "revocation"};

// Exactly 64 lowercase hex digits; uppercase is refused, so a digest has one spelling and can be
// compared as text. Each call returns a new field, so making one nullable does not affect the
// others.
base::model::Field digest() { return text().pattern("^[0-9a-f]{64}$"); }
// Zero is allowed. The receipt's sequence uses the same range, and there zero marks the
// registration.
base::model::Field unix_time() { return integer().ge(0).le(MAX_SAFE_INTEGER); }

// Runs after the fields, so the target is already one of the four allowed states.
void validate_transition_evidence(Record& record) {
  const std::string& target = record.text("target_state");
  // The last branch stands for "revoked", the one target left after the three tests. A new target
  // state would fall into it and demand revocation evidence until it gets a branch of its own.
  const char* expected = target == "preparing"  ? "inventory_and_runtime"
                         : target == "verified" ? "device_verification"
                         : target == "eligible" ? "eligibility_policy"
                                                : "revocation";
  // Both values can be allowed on their own and still not belong together: "verified" with
  // "inventory_and_runtime" is refused, since it needs "device_verification".
  if (record.text("evidence_kind") != expected) {
    throw RuleError("compute provider transition evidence does not match its target");
  }
}

// The checks run in a fixed order: times, opt-in, then evidence. A receipt that breaks several
// reports the first.
void validate_capture_only_receipt(Record& record) {
  // Equal times pass, as in a receipt whose registration is its latest update.
  if (record.integer("registered_unix") > record.integer("updated_unix")) {
    throw RuleError("compute provider receipt time regressed");
  }
  const bool revoked = record.text("state") == "revoked";
  // The opt-in must be the opposite of revoked, so equal flags are the bad case: revoked yet
  // active, or not revoked yet inactive.
  if (record.boolean("opt_in_active") == revoked) {
    throw RuleError("compute provider opt-in state is inconsistent");
  }
  const bool registered = record.text("state") == "registered";
  // Any and all are tracked apart so that a partial set is refused in every state. With one of the
  // three members present, any is true and all is false, which fails both the registered check and
  // the other one.
  const bool any_evidence = !record.is_null("evidence_kind") ||
                            !record.is_null("evidence_receipt_sha256") ||
                            !record.is_null("previous_receipt_id");
  const bool all_evidence = !record.is_null("evidence_kind") &&
                            !record.is_null("evidence_receipt_sha256") &&
                            !record.is_null("previous_receipt_id");
  // Sequence 0 and the registered state go together: neither is accepted without the other.
  const bool first = record.integer("sequence") == 0;
  if (registered && (!first || any_evidence)) {
    throw RuleError("registered compute provider receipt has transition evidence");
  }
  // A later state must name its evidence kind, the evidence receipt and the previous receipt,
  // which links it to the one before.
  if (!registered && (first || !all_evidence)) {
    throw RuleError("compute provider transition receipt is incomplete");
  }
}

}  // namespace

// Members with a default may be left out, but opt_in has none and accepts nothing but true, so
// consent has to be sent explicitly.
const Model& compute_provider_enrollment_request() {
  static const Model model =
      detail::private_contract_model("ComputeProviderEnrollmentRequest")
          .field("adapter_namespace",
                 enumeration({ADAPTER_NAMESPACE}).default_value(ADAPTER_NAMESPACE))
          .field("capability_manifest_sha256", digest())
          .field("consent_generation", integer().ge(1).le(MAX_SAFE_INTEGER))
          .field("consent_receipt_sha256", digest())
          .field("device_id_sha256", digest())
          .field("format", enumeration({"vellox-compute-provider-enrollment-request-v1"})
                               .default_value("vellox-compute-provider-enrollment-request-v1"))
          .field("idempotency_key_sha256", digest())
          .field("installation_id_sha256", digest())
          .field("opt_in", literal({Json(true)}))
          .field("product", enumeration({"ai"}).default_value("ai"))
          .field("version", literal({Json(1)}).default_value(1));
  return model;
}

// "registered" is not among the targets, so no transition request can take an enrollment back to
// its starting state.
const Model& compute_provider_enrollment_transition_request() {
  static const Model model =
      detail::private_contract_model("ComputeProviderEnrollmentTransitionRequest")
          .field("enrollment_id", digest())
          .field("evidence_kind", enumeration(EVIDENCE_KINDS))
          .field("evidence_receipt_sha256", digest())
          .field("format", enumeration({"vellox-compute-provider-enrollment-transition-v1"})
                               .default_value("vellox-compute-provider-enrollment-transition-v1"))
          .field("idempotency_key_sha256", digest())
          .field("target_state", enumeration({"preparing", "verified", "eligible", "revoked"}))
          .field("version", literal({Json(1)}).default_value(1))
          .after("validate_transition_evidence", validate_transition_evidence);
  return model;
}

// The three flags on dispatch, jobs and rewards accept false alone and have no default, so a
// receipt must state each of them. The evidence members default to null, which lets a registration
// omit them.
const Model& compute_provider_enrollment_receipt() {
  static const Model model =
      detail::private_contract_model("ComputeProviderEnrollmentReceipt")
          .field("adapter_namespace", enumeration({ADAPTER_NAMESPACE}))
          .field("capability_manifest_sha256", digest())
          .field("consent_generation", integer().ge(1).le(MAX_SAFE_INTEGER))
          .field("consent_receipt_sha256", digest())
          .field("cross_user_dispatch_authorized", literal({Json(false)}))
          .field("device_id_sha256", digest())
          .field("enrollment_id", digest())
          .field("evidence_kind", enumeration(EVIDENCE_KINDS).nullable().default_value(nullptr))
          .field("evidence_receipt_sha256", digest().nullable().default_value(nullptr))
          .field("format", enumeration({"vellox-compute-provider-enrollment-receipt-v1"}))
          .field("installation_id_sha256", digest())
          .field("jobs_promised", literal({Json(false)}))
          .field("monetary_rewards_enabled", literal({Json(false)}))
          .field("opt_in_active", boolean())
          .field("previous_receipt_id", digest().nullable().default_value(nullptr))
          .field("product", enumeration({"ai"}))
          .field("receipt_id", digest())
          .field("registered_unix", unix_time())
          .field("sequence", unix_time())
          .field("state",
                 enumeration({"registered", "preparing", "verified", "eligible", "revoked"}))
          .field("updated_unix", unix_time())
          .field("version", literal({Json(1)}))
          .after("validate_capture_only_receipt", validate_capture_only_receipt);
  return model;
}

}  // namespace vellox::console::razod
