/*
 * Defines the document schemas for mutual compute and the adapter that starts sessions with them.
 * Each schema is a model built on first use and shared afterwards; it checks members one at a
 * time, and some add a rule across members. Signed manifests and demand shards are envelopes
 * around a payload model, and a session request nests both beside a reuse binding.
 * AiComputeAdapter::start validates such a request, checks its namespace and only then passes it
 * to the agent, which is left to verify the signatures.
 */
#include "vellox/network/mutual_compute.hpp"

#include <exception>
#include <map>

namespace vellox::mutual_compute {

using base::Json;
using base::model::Extra;
using base::model::Field;
using base::model::Model;
using base::model::Record;
using base::model::RuleError;

namespace {

// Serves as both the permitted value and the default of the request's format, so the two cannot
// drift apart.
constexpr const char* REQUEST_FORMAT = "vellox-authorized-compute-session-request-v1";
// Shared by the cost manifest and the substitution status, which must name the same revision.
constexpr const char* NORMALIZATION_REVISION = "vx-normalized-compute-v1";

// Every document of this module refuses what it does not declare.
Model strict_model(std::string name) { return Model(std::move(name), Extra::Forbid); }

Field hex64() { return base::model::text().pattern(std::string(HEX64)); }
Field label() { return base::model::text().pattern(std::string(LABEL)); }
// Both bounds are inclusive. Callers pass 1 where zero makes no sense, such as artifact sizes, and
// 0 for amounts that may be nothing, such as measured time.
Field safe_integer(std::int64_t minimum) {
  return base::model::integer().ge(minimum).le(MAX_SAFE_INTEGER);
}
// A literal with a single choice. It takes Json, so the same helper pins strings, integers and
// booleans.
Field exactly(Json value) { return base::model::literal({std::move(value)}); }
// 64 signature bytes in unpadded base64url; the agent verifies the content.
Field signature() { return base::model::text().min_length(86).max_length(86); }
// These are the namespaces the kernel table lists under "ai". The models using this field also fix
// product_family to "ai", so a namespace added there must be added here too.
Field ai_profile_namespace() {
  return base::model::enumeration({"ai.archive.compute.v1", "ai.model.derivation.v1"});
}

using KernelTable = std::map<std::pair<std::string, std::string>, KernelSet, std::less<>>;

// Maps a product family and namespace to the kernels allowed there. A new entry also needs its
// names in the enumerations of the demand shard model, which would otherwise refuse it before this
// table is consulted.
const KernelTable& kernel_table() {
  static const KernelTable table = {
      {{"ai", "ai.archive.compute.v1"}, {{"ai.archive.materialize", "v1"}}},
      {{"ai", "ai.model.derivation.v1"}, {{"ai.model.derive", "v1"}}},
      {{"quarn", "quarn.archive.compute.v1"}, {{"quarn.archive.materialize", "v1"}}},
      {{"quarn", "quarn.localize.layer.v1"},
       {{"quarn.localize.synthesize", "v1"}, {"quarn.localize.translate", "v1"}}},
      {{"quarn", "quarn.mods.profile.v1"}, {{"quarn.mods.compile", "v1"}}},
      {{"quarn", "quarn.quest.closure.v1"}, {{"quarn.quest.close", "v1"}}},
      {{"fennet", "fennet.project.compute.v1"}, {{"fennet.project.render", "v1"}}},
  };
  return table;
}

}  // namespace

// Looks up the kernels for a family and namespace. The result is a reference to static data, so it
// stays valid after the call and must not be copied just to keep it alive.
const KernelSet& profile_kernels(std::string_view product_family,
                                 std::string_view profile_namespace) {
  // Stands in for an unknown pair, so callers can test membership without handling a missing
  // entry: an empty set contains no kernel.
  static const KernelSet none;
  const KernelTable& table = kernel_table();
  const auto found =
      table.find(std::pair<std::string, std::string>(product_family, profile_namespace));
  return found == table.end() ? none : found->second;
}

const Model& compute_cost_manifest_model() {
  // A function-local static is built once, even when several threads make the first call together,
  // and later calls return the same object. The other models follow this pattern.
  static const Model model = strict_model("ComputeCostManifest")
                                 .field("artifact_bytes", safe_integer(1))
                                 .field("artifact_sha256", hex64())
                                 .field("manifest_id", hex64())
                                 .field("measured_compute_millis", safe_integer(0))
                                 .field("normalization_revision", exactly(NORMALIZATION_REVISION))
                                 .field("normalized_units", safe_integer(1))
                                 .field("product_family", exactly("ai"))
                                 .field("profile_namespace", ai_profile_namespace())
                                 .field("source_receipt_id", hex64())
                                 .field("verified_unix", safe_integer(0));
  return model;
}

const Model& signed_compute_cost_manifest_model() {
  // The signature is checked for length alone. Its 64 bytes take 86 characters: 63 bytes fill 84,
  // and the last byte needs 2 more without padding.
  static const Model model =
      strict_model("SignedComputeCostManifest")
          .field("format", exactly("vellox-compute-cost-manifest-v1"))
          .field("key_id", label())
          .field("payload", base::model::nested(compute_cost_manifest_model()))
          .field("signature_base64url", signature())
          .field("version", exactly(1));
  return model;
}

const Model& compute_demand_shard_model() {
  // The enumerations below judge family, namespace and kernel separately, so they admit
  // combinations that do not belong together. The closing rule exists for those. The expiry is
  // checked for range here, not against a clock.
  static const Model model =
      strict_model("ComputeDemandShard")
          .field("demand_id", hex64())
          .field("expires_unix", safe_integer(1))
          .field("input_root_sha256", hex64())
          .field("kernel_id",
                 base::model::enumeration({"ai.archive.materialize", "ai.model.derive",
                                           "quarn.archive.materialize", "quarn.localize.synthesize",
                                           "quarn.localize.translate", "quarn.mods.compile",
                                           "quarn.quest.close", "fennet.project.render"}))
          .field("kernel_revision", exactly("v1"))
          .field("normalized_units", safe_integer(1))
          .field("output_contract_sha256", hex64())
          .field("product_family", base::model::enumeration({"ai", "quarn", "fennet"}))
          .field("profile_namespace",
                 base::model::enumeration({"ai.archive.compute.v1", "ai.model.derivation.v1",
                                           "quarn.archive.compute.v1", "quarn.localize.layer.v1",
                                           "quarn.mods.profile.v1", "quarn.quest.closure.v1",
                                           "fennet.project.compute.v1"}))
          .field("requester_subject_sha256", hex64())
          // The family and namespace must belong together and allow the kernel.
          .after("validate_profile_kernel_pair", [](Record& shard) {
            // Family "ai" with namespace "quarn.mods.profile.v1" passes both enumerations, but the
            // lookup gives an empty set and the shard is refused. "quarn" with
            // "quarn.archive.compute.v1" finds a set, yet kernel "quarn.quest.close" is not in it
            // and fails as well.
            const KernelSet& allowed =
                profile_kernels(shard.text("product_family"), shard.text("profile_namespace"));
            if (!allowed.contains({shard.text("kernel_id"), shard.text("kernel_revision")})) {
              throw RuleError(std::string(PROFILE_KERNEL_MISMATCH));
            }
          });
  return model;
}

const Model& signed_compute_demand_shard_model() {
  // Same envelope as the signed cost manifest, but with its own format literal, so one kind of
  // document cannot be taken for the other.
  static const Model model =
      strict_model("SignedComputeDemandShard")
          .field("format", exactly("vellox-compute-demand-shard-v1"))
          .field("key_id", label())
          .field("payload", base::model::nested(compute_demand_shard_model()))
          .field("signature_base64url", signature())
          .field("version", exactly(1));
  return model;
}

const Model& compute_reuse_binding_model() {
  // Four of these members reappear in the cost manifest's payload, and the session request
  // requires them to be equal. Renaming one means changing both models and that comparison.
  static const Model model = strict_model("ComputeReuseBinding")
                                 .field("artifact_bytes", safe_integer(1))
                                 .field("artifact_sha256", hex64())
                                 .field("conservative_units_per_second", safe_integer(1))
                                 .field("product_family", exactly("ai"))
                                 .field("profile_namespace", ai_profile_namespace())
                                 .field("resolution_idempotency_sha256", hex64())
                                 .field("source_receipt_id", hex64())
                                 .field("transfer_bytes_per_second", safe_integer(1))
                                 .field("verify_p95_seconds", safe_integer(0));
  return model;
}

const Model& authorized_compute_session_request_model() {
  // Format and version have defaults and may be omitted, while the signed envelopes must state
  // theirs. The shard list has an upper limit but no lower one, so an empty list is valid.
  static const Model model =
      strict_model("AuthorizedComputeSessionRequest")
          .field("binding", base::model::nested(compute_reuse_binding_model()))
          .field("cost_manifest", base::model::nested(signed_compute_cost_manifest_model()))
          .field("demand_shards",
                 base::model::list(base::model::nested(signed_compute_demand_shard_model()))
                     .max_items(MAX_DEMAND_SHARDS))
          .field("format", exactly(REQUEST_FORMAT).default_value(Json(REQUEST_FORMAT)))
          .field("version", exactly(1).default_value(Json(1)))
          // The manifest must price the very artifact the binding commits to reuse.
          .after("validate_bindings", [](Record& request) {
            const Json& binding = request.get("binding");
            const Json& payload = request.get("cost_manifest").at("payload");
            // product_family is not compared because both models already fix it to "ai". The first
            // member that differs ends the check with one shared error, which does not say which
            // member it was.
            for (const char* member :
                 {"artifact_sha256", "artifact_bytes", "source_receipt_id", "profile_namespace"}) {
              if (binding.at(member) != payload.at(member)) {
                throw RuleError(std::string(BINDING_MISMATCH));
              }
            }
          });
  return model;
}

const Model& compute_substitution_status_model() {
  // normalized_units holds the name of the normalization revision here, not an amount; the amounts
  // are in the other unit members.
  static const Model model =
      strict_model("ComputeSubstitutionStatus")
          .field("completed_units", safe_integer(0))
          .field("deferred_units_if_released_now", safe_integer(0))
          .field("format", exactly("vellox-compute-substitution-session-receipt-v1"))
          .field("gate_units", safe_integer(0))
          .field("normalized_units", exactly(NORMALIZATION_REVISION))
          .field("release_allowed", base::model::boolean())
          .field("required_units", safe_integer(0))
          .field("reserved_units", safe_integer(0))
          .field("session_id", hex64())
          .field("state", base::model::enumeration({"waiting_for_artifact", "returning_compute",
                                                    "ready", "released", "cancelled"}))
          .field("unified_eta_seconds", base::model::integer().ge(0).le(2592000))
          .field("version", exactly(1))
          // completed <= reserved == gate <= required.
          .after("validate_accounting", [](Record& status) {
            // With 10 required, a gate of 6, 6 reserved and 4 completed pass. A gate of 11 exceeds
            // the requirement, 5 or 7 reserved differs from the gate, and 7 completed exceeds the
            // reservation; each of these throws.
            const std::int64_t gate = status.integer("gate_units");
            if (gate > status.integer("required_units") ||
                status.integer("reserved_units") != gate ||
                status.integer("completed_units") > status.integer("reserved_units")) {
              throw RuleError(std::string(ACCOUNTING_INCONSISTENT));
            }
          });
  return model;
}

const Model& mutual_compute_policy_model() {
  // Each member permits one value, which is also its default, so the only valid policy is this
  // one. Changing a flag means changing the literal and the default together, or the default would
  // contradict its own field.
  static const Model model =
      strict_model("MutualComputePolicy")
          .field("format", exactly("vellox-ai-mutual-compute-policy-v1")
                               .default_value(Json("vellox-ai-mutual-compute-policy-v1")))
          .field("reciprocity_enabled", exactly(true).default_value(Json(true)))
          .field("network_execution_enabled", exactly(false).default_value(Json(false)))
          .field("remote_prompt_inference_enabled", exactly(false).default_value(Json(false)))
          .field("economic_settlement_enabled", exactly(false).default_value(Json(false)))
          .field("payouts_enabled", exactly(false).default_value(Json(false)))
          .field("authorizes_local_removal", exactly(false).default_value(Json(false)))
          .field("version", exactly(1).default_value(Json(1)));
  return model;
}

// Returns the validated record or lets the model's ValidationError through; start is where that
// error is translated.
Record validate_authorized_compute_session_request(const Json& document) {
  return authorized_compute_session_request_model().validate(document);
}

Record validate_compute_substitution_status(const Json& document) {
  return compute_substitution_status_model().validate(document);
}

Json mutual_compute_policy() {
  // An empty object is enough because every member has a default, so the policy is written down in
  // the model alone.
  return mutual_compute_policy_model().validate(Json::object()).raw();
}

Record AiComputeAdapter::start(const Json& document) const {
  // Declared outside the try block because it is used after it. The block covers validation only,
  // so errors from the agent are not relabelled as an invalid request.
  Record request;
  try {
    request = validate_authorized_compute_session_request(document);
  } catch (const base::model::ValidationError&) {
    // Callers see the contract error, with the validation error nested inside for the details. The
    // call has to stay in this handler, because it captures the exception being handled.
    std::throw_with_nested(MutualComputeContractError(std::string(INVALID_SESSION_REQUEST)));
  }
  // The manifest names the same namespace as the binding, so the binding alone decides.
  if (request.get("binding").at("profile_namespace").as_string_view() != profile_namespace()) {
    // Reached by a well-formed request for the other "ai" namespace, which this adapter does not
    // serve. Throwing here keeps the agent from starting a session for it.
    throw MutualComputeContractError(std::string(CROSSED_NAMESPACE));
  }
  // The agent receives the validated record, not the caller's document.
  return agent_.start_authorized_compute_session(request);
}

// Passes the session id on as given and returns the agent's answer. Unlike start, it translates no
// errors, so those from the agent reach the caller unchanged.
Record AiComputeAdapter::status(const std::string& session_id) const {
  return agent_.compute_substitution_status(session_id);
}

}  // namespace vellox::mutual_compute
