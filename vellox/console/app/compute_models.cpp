/*
 * Serves the community compute routes and declares the closed request models for contribution
 * settings, smart offload previews and K2K coverage authorization. A start request passes its JSON
 * object to the adapter of its route, and a status request passes the session id to the model
 * adapter; the raw answer goes back to the client. Errors of the adapters are turned into HTTP
 * refusals by two functions that rethrow the current exception, so they work only inside a catch
 * block. Each model is built once, on first use, and handed out by reference.
 */
#include "vellox/console/app/compute_models.hpp"

#include <exception>
#include <string>

#include "base/json.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/network/common_compute_preferences.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::model::boolean;
using base::model::enumeration;
using base::model::Extra;
using base::model::Field;
using base::model::integer;
using base::model::Model;
using base::model::Record;
using base::model::RuleError;
using base::model::text;

// This is 2^53 - 1; up to here a double holds every integer exactly, so a JSON reader that uses
// doubles does not round the value.
constexpr std::int64_t SAFE_INTEGER_MAX = 9007199254740991;
// Anchored at both ends: exactly 64 characters, the hex form of 32 bytes, and uppercase digits are
// refused.
constexpr const char* DIGEST_PATTERN = "^[0-9a-f]{64}$";

Field digest() { return text().pattern(DIGEST_PATTERN); }
// Zero is refused, so 1 is the smallest size accepted.
Field positive_size() { return integer().gt(0).le(SAFE_INTEGER_MAX); }
// A flag the caller may omit or send as false; true is refused, so a request cannot claim it.
Field only_false() { return base::model::literal({Json(false)}).default_value(Json(false)); }

// The windows alone are judged: mode and threshold are fixed so that only the list can fail.
void validate_windows(const Record& request) {
  const Json& windows = request.get("weekly_windows");
  // The field is null when the request omits it. Null and an empty list both pass, whatever
  // availability was chosen.
  if (windows.is_null() || windows.size() == 0) return;
  try {
    common_compute_preferences::validate_common_compute_availability(
        Json(base::JsonObject{{"mode", Json("scheduled")},
                              {"idle_after_seconds", Json(0)},
                              {"weekly_windows", windows}}));
  } catch (const common_compute_preferences::CommonComputePreferencesError&) {
    // The caller sees one fixed message for every bad window; the validator's own error stays
    // attached as the nested cause.
    std::throw_with_nested(RuleError(std::string(INVALID_WEEKLY_WINDOWS)));
  }
}

// Inside a catch block: the answer for a failed start. The agent's unavailable and protocol
// errors are kinds of its general error, so they are tested first.
[[noreturn]] void refuse_start() {
  // Rethrows the exception being handled so that the clauses below can sort it by type. With no
  // exception in flight this statement would end the process.
  try {
    throw;
  } catch (const mutual_compute::MutualComputeContractError&) {
    refuse_nested(422, "invalid_authorized_compute_session");
  } catch (const razod::RazodAgentUnavailableError&) {
    refuse_nested(503, "community_compute_unavailable");
  } catch (const razod::RazodAgentProtocolError&) {
    refuse_nested(502, "community_compute_protocol_error");
  } catch (const razod::RazodAgentError&) {
    refuse_nested(409, "community_compute_rejected");
  }
}

// Works like `refuse_start`, but a general agent error means an unknown session here (404), not a
// rejected start (409), and a malformed id gives 422.
[[noreturn]] void refuse_status() {
  try {
    throw;
  } catch (const std::invalid_argument&) {
    refuse_nested(422, "invalid_compute_session_id");
  } catch (const razod::RazodAgentUnavailableError&) {
    refuse_nested(503, "community_compute_unavailable");
  } catch (const razod::RazodAgentProtocolError&) {
    refuse_nested(502, "community_compute_protocol_error");
  } catch (const razod::RazodAgentError&) {
    refuse_nested(404, "compute_session_not_found");
  }
}

// The handler keeps a reference to the adapter, so the adapter must outlive the route.
base::http::Route start_route(std::string path, std::string handler,
                              const mutual_compute::AiComputeAdapter& adapter) {
  base::http::Route declared = route("POST", std::move(path), 201, std::move(handler));
  // Any JSON object is let through to the adapter, whose contract error then becomes the 422
  // answer.
  declared.body = base::http::BodyKind::AnyObject;
  declared.json = [&adapter](base::http::Call& call) {
    // Only contract and agent errors are translated; any other exception leaves the handler
    // unchanged.
    try {
      return adapter.start(call.object).raw();
    } catch (const mutual_compute::MutualComputeContractError&) {
      refuse_start();
    } catch (const razod::RazodAgentError&) {
      refuse_start();
    }
  };
  return declared;
}

}  // namespace

void add_community_compute_routes(const mutual_compute::AiComputeAdapter& archive,
                                  const mutual_compute::AiComputeAdapter& model, RouteSet& routes) {
  base::http::Route policy =
      route("GET", "/api/v1/community-compute/policy", 200, "community_compute_policy");
  // The handler only returns the policy value and calls neither adapter.
  policy.blocks = false;
  policy.json = [](base::http::Call&) { return mutual_compute::mutual_compute_policy(); };
  routes["community_compute_policy"] = std::move(policy);
  routes["start_archive_compute_session"] = start_route(
      "/api/v1/community-compute/archive/sessions", "start_archive_compute_session", archive);
  routes["start_model_compute_session"] =
      start_route("/api/v1/community-compute/model/sessions", "start_model_compute_session", model);
  base::http::Route session = route("GET", "/api/v1/community-compute/sessions/{session_id}", 200,
                                    "community_compute_session");
  session.params = {base::http::path_param("session_id")};
  // The path does not tell archive from model sessions; the model adapter is asked for each id.
  session.json = [&model](base::http::Call& call) {
    try {
      return model.status(call.params.text("session_id")).raw();
    } catch (const std::invalid_argument&) {
      refuse_status();
    } catch (const razod::RazodAgentError&) {
      refuse_status();
    }
  };
  routes["community_compute_session"] = std::move(session);
}

// The window rule runs only once every field has passed, so it can rely on a null or a list of at
// most 28 integer maps. An idle time, when given, lies between 60 and 3600 seconds.
const Model& common_compute_contribution_update_request() {
  static const Model model =
      Model("CommonComputeContributionUpdateRequest", Extra::Forbid)
          .field("product", enumeration({"ai"}))
          .field("action", enumeration({"opt-in", "pause", "resume", "revoke", "configure"}))
          .field("availability", enumeration({"always", "idle-only", "scheduled"}))
          .field("expected_generation",
                 integer().ge(0).le(SAFE_INTEGER_MAX).nullable().default_value(nullptr))
          .field("idle_after_seconds", integer().ge(60).le(3600).nullable().default_value(nullptr))
          .field("weekly_windows", base::model::list(base::model::mapping(integer()))
                                       .max_items(28)
                                       .nullable()
                                       .default_value(nullptr))
          .after("validate_windows", validate_windows);
  return model;
}

const Model& ai_smart_offload_artifact_preview() {
  static const Model model =
      Model("AiSmartOffloadArtifactPreview", Extra::Forbid)
          .field("artifact_id", digest())
          .field("closure_digest", digest())
          .field("custody_allowed", boolean())
          .field("identity_verified", boolean())
          .field("immutable", boolean())
          .field("kind", enumeration({"AI_CHECKPOINT", "AI_FINETUNE", "AI_LORA", "AI_MODEL",
                                      "AI_QUANTIZATION", "AI_REPOSITORY", "OTHER"}))
          .field("logical_bytes", positive_size())
          .field("modified", boolean());
  return model;
}

// Both fields made by `only_false` end up false in every accepted request, sent or not.
const Model& ai_smart_offload_source_preview() {
  static const Model model =
      Model("AiSmartOffloadSourcePreview", Extra::Forbid)
          .field("authority_verified", boolean())
          .field("class", enumeration({"HUGGING_FACE_PUBLIC_IMMUTABLE", "NONE", "K2K_COVERAGE"}))
          .field("coverage_verified", boolean())
          .field("exact_bytes", boolean())
          .field("expires_unix", integer().ge(0).le(SAFE_INTEGER_MAX))
          .field("independent_failure_domains", integer().ge(0).le(1000000))
          .field("managed_repair_available", boolean())
          .field("policy_enabled", boolean())
          .field("prior_archive_receipt_verified", only_false())
          .field("requires_revocable_credential", boolean())
          .field("same_owner_verified", only_false());
  return model;
}

// The two parts are checked by their own closed models, so an undeclared key inside either one
// refuses the whole request.
const Model& ai_smart_offload_dry_run_request() {
  static const Model model =
      Model("AiSmartOffloadDryRunRequest", Extra::Forbid)
          .field("artifact", base::model::nested(ai_smart_offload_artifact_preview()))
          .field("source", base::model::nested(ai_smart_offload_source_preview()));
  return model;
}

// An omitted placement minimum becomes 2, which is also the lowest accepted value; 1 and 9 are
// both refused.
const Model& ai_k2k_coverage_authorization_request() {
  static const Model model =
      Model("AiK2kCoverageAuthorizationRequest", Extra::Forbid)
          .field("asset_id", digest())
          .field("revision_id", digest())
          .field("sha256", digest())
          .field("bytes", positive_size())
          .field("minimum_verified_placements", integer().ge(2).le(8).default_value(Json(2)));
  return model;
}

}  // namespace vellox::console::app
