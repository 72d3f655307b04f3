// The routes that manage the library rather than list it: the whole-disk scan as a queued job and
// the consent to automatic organization.
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/local_model_policy.hpp"

namespace vellox::console::local_models::detail {

using base::Json;
using base::JsonObject;

namespace {

// Call this only from inside a catch block. The exception being handled is nested in the
// HttpError, so the cause stays available while the client gets just the status and the code.
// Since it never returns, the handlers' catch branches need no return value.
[[noreturn]] void refuse_nested(int status, const char* code) {
  std::throw_with_nested(base::http::HttpError(status, Json(code)));
}

}  // namespace

// Fills in what all routes here have in common. The handler name is stored as the route's summary;
// the caller still has to add the parameters and the json handler before the route can answer.
base::http::Route declared_route(std::string method, std::string path, int status,
                                 std::string handler) {
  base::http::Route declared;
  declared.method = std::move(method);
  declared.path = std::move(path);
  declared.status = status;
  declared.summary = std::move(handler);
  return declared;
}

// Declares the key as a header of 1 to 200 characters. The handler must read it back under the
// same name, as full_scan_route does.
base::http::Param idempotency_key() {
  return base::http::header_param("Idempotency-Key",
                                  base::model::text().min_length(1).max_length(200));
}

// True as soon as one listed active job carries one of the wanted operations. An entry that is no
// object or has no string operation is skipped, not treated as a match.
bool has_active_job(const jobs::JobRepository& jobs,
                    std::initializer_list<std::string_view> operations) {
  for (const Json& job :
       jobs.list({.limit = 100, .artifact_id = std::nullopt, .active_only = true})) {
    const Json* operation = job.is_object() ? job.as_object().find("operation") : nullptr;
    if (operation == nullptr || !operation->is_string()) continue;
    for (std::string_view wanted : operations) {
      if (operation->as_string_view() == wanted) return true;
    }
  }
  return false;
}

base::http::Route full_scan_route(const LocalModelsRouterOptions& options) {
  base::http::Route route =
      declared_route("POST", "/api/v1/local-models/full-scan", 202, "full_scan_local_models");
  route.params.push_back(idempotency_key());
  // The check and the enqueue form one step: of two concurrent requests only the first passes.
  auto serial = std::make_shared<std::mutex>();
  // The mutex is held through a shared pointer because a route can be copied: every copy of this
  // handler then locks the same mutex, which one call of full_scan_route creates.
  route.json = [jobs = options.jobs, serial](base::http::Call& call) -> Json {
    // Without a job queue the route still exists but refuses; this check must precede the first
    // use of the pointer.
    if (jobs == nullptr) throw base::http::HttpError(409, Json("full_model_scan_unavailable"));
    std::lock_guard guard(*serial);
    // A running reclaim or network protection holds the scan back as well, and all three cases
    // answer with the same code.
    if (has_active_job(
            *jobs, {"local_models_reclaim", "local_models_full_scan", "network_model_protect"})) {
      throw base::http::HttpError(409, Json("full_model_scan_already_running"));
    }
    jobs::EnqueueRequest request;
    request.operation = "local_models_full_scan";
    // The artifact is a constant, so every scan request names the same one; requests differ only
    // in their idempotency key.
    request.artifact_id = "local-model-full-scan-v1";
    request.idempotency_key = call.params.text("Idempotency-Key");
    request.parameters = JsonObject{{"scope", Json("all-user-storage")}};
    request.total_bytes = 0;
    // Just these two queue errors become refusals, 409 for a conflict and 422 for an invalid
    // request. Other exceptions leave the handler unchanged.
    try {
      return jobs->enqueue(request).job;
    } catch (const jobs::JobConflictError&) {
      refuse_nested(409, "idempotency_conflict");
    } catch (const std::invalid_argument&) {
      refuse_nested(422, "invalid_job");
    }
  };
  return route;
}

base::http::Route model_roots_route(const LocalModelsRouterOptions& options) {
  base::http::Route route =
      declared_route("GET", "/api/v1/local-models/roots", 200, "local_model_roots");
  // A damaged registry is not a refusal of this route: it fails like any unexpected error.
  route.json = [state_root = options.state_root](base::http::Call&) -> Json {
    // The store is built from the captured state root on each request, so the handler itself keeps
    // no copy of the registry between calls.
    return diffusion_runtime::LocalModelRootStore(state_root).status();
  };
  return route;
}

base::http::Route add_model_root_route(const LocalModelsRouterOptions& options) {
  base::http::Route route =
      declared_route("POST", "/api/v1/local-models/roots", 201, "add_local_model_root");
  route.params.push_back(
      base::http::query_param("path", base::model::text().min_length(1).max_length(32768)));
  route.json = [state_root = options.state_root](base::http::Call& call) -> Json {
    try {
      // Roots added here are registered under the fixed kind "comfyui"; the request supplies only
      // the path.
      return diffusion_runtime::LocalModelRootStore(state_root)
          .add(call.params.text("path"), "comfyui");
    } catch (const errors::VelloxError&) {
      refuse_nested(409, "local_model_root_unavailable");
    }
  };
  return route;
}

// Builds either of the two consent routes: the flag picks the path and handler name now and is
// captured as the value to store later.
base::http::Route automation_route(const LocalModelsRouterOptions& options, bool enable) {
  base::http::Route route = declared_route(
      "POST",
      enable ? "/api/v1/local-models/automation/enable" : "/api/v1/local-models/automation/disable",
      200, enable ? "enable_local_model_automation" : "disable_local_model_automation");
  route.json = [state_root = options.state_root, enable](base::http::Call&) -> Json {
    // Declared outside the try block so that the 409 covers the policy store's call alone, not the
    // building of the answer.
    Json policy;
    try {
      policy = local_model_policy::LocalModelPolicyStore(state_root)
                   .set_automatic_protection(Json(enable));
    } catch (const errors::VelloxError&) {
      refuse_nested(409, "local_model_policy_unavailable");
    }
    // The consent generation stays private to the policy.
    return Json(JsonObject{{"format", Json("vellox-local-model-automation")},
                           {"version", Json(1)},
                           {"enabled", policy.at("automatic_protection")},
                           {"enabled_at", policy.at("enabled_at")},
                           {"updated_at", policy.at("updated_at")}});
  };
  return route;
}

}  // namespace vellox::console::local_models::detail
