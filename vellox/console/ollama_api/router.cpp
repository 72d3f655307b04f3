// The Ollama router: its state, the policy gate in front of every changing route, the gateway
// helper's status as the routes see it, and the job queueing the routes share.
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/app/route_support.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/ollama_api/internal.hpp"
#include "vellox/console/ollama_api/ollama_api.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace vellox::console::ollama_api {

// The rank is the position in POLICY_MODES, so reordering that list changes what every gate lets
// through. An unknown name throws instead of getting a rank, so neither a misspelt gate nor a
// strange stored mode can pass.
int policy_rank(std::string_view mode) {
  const auto& modes = ollama_repository::POLICY_MODES;
  for (std::size_t rank = 0; rank < modes.size(); ++rank) {
    if (modes[rank] == mode) return static_cast<int>(rank);
  }
  throw std::invalid_argument("unknown Ollama policy mode");
}

// A control error counts as a status, the unavailable one, so callers need no handling of their
// own. Other exceptions still pass through.
base::JsonObject helper_status(const RouterState& state) {
  try {
    return state.helper->status();
  } catch (const ollama_control::OllamaControlError&) {
    return ollama_control::UnavailableOllamaControlClient::unavailable_status();
  }
}

void require_mode(const RouterState& state, std::string_view mode) {
  // Read afresh every time: the policy route may have changed it a moment ago.
  if (policy_rank(state.repository.policy_mode()) < policy_rank(mode)) {
    // The policy call that opens the route is named in the refusal.
    base::http::Headers expected;
    // For a gateway route the header reads: PUT /api/v1/integrations/ollama/policy
    // {"mode":"gateway"}.
    expected.set(std::string(app::EXPECTED_HEADER),
                 "PUT " + std::string(PREFIX) + "/policy {\"mode\":\"" + std::string(mode) + "\"}");
    // The text names the mode the route needs, not the current one: "ollama_gateway_disabled" when
    // a gateway route is called below that mode.
    throw base::http::HttpError(403, base::Json("ollama_" + std::string(mode) + "_disabled"),
                                std::move(expected));
  }
  // Decided by the route's mode and not by the policy in force, so a route outside the range works
  // without the helper even under a higher policy.
  if (in_gateway_range(mode)) {
    const base::JsonObject status = helper_status(state);
    const base::Json* helper_state = status.find("state");
    // A status without a state counts as not ready.
    if (helper_state == nullptr || *helper_state != base::Json("ready")) {
      refuse(409, "ollama_helper_unavailable");
    }
  }
}

// Made anew for each call, so the configured address is read again each time.
ollama_client::OllamaClient client() {
  return ollama_client::OllamaClient(ollama_client::configured_ollama_url());
}

// The one way the routes here queue a job. The subject comes from the parameters alone; the
// idempotency key and the byte total do not enter it.
base::Json enqueue(const RouterState& state, std::string operation, base::JsonObject parameters,
                   const std::string& idempotency_key, std::int64_t total_bytes) {
  jobs::EnqueueRequest request;
  request.operation = std::move(operation);
  // Must come before the parameters are moved into the request below, or the subject would be the
  // digest of a moved-from object.
  request.artifact_id = job_subject(base::Json(parameters));
  request.idempotency_key = idempotency_key;
  request.parameters = std::move(parameters);
  request.total_bytes = total_bytes;
  try {
    return state.jobs->enqueue(request).job;
  } catch (const jobs::JobConflictError&) {
    // A conflict is itself a refusal of the job, so it is told apart first.
    refuse_with_cause(409, "idempotency_conflict");
  } catch (const std::invalid_argument&) {
    refuse_with_cause(422, "invalid_job");
  }
}

// Fills in what all routes share and leaves the handler function, parameters and body to the
// caller. The path is relative: "/compact" becomes "/api/v1/integrations/ollama/compact".
base::http::Route declare(std::string method, std::string_view path, int status,
                          std::string handler) {
  base::http::Route route;
  route.method = std::move(method);
  route.path = std::string(PREFIX) + std::string(path);
  route.status = status;
  route.summary = std::move(handler);
  return route;
}

// Handlers read the value back under the same constant, so a route that queues a job must declare
// this parameter.
base::http::Param idempotency_key_header() {
  return base::http::header_param(IDEMPOTENCY_KEY,
                                  base::model::text().min_length(1).max_length(200));
}

base::http::Router build_ollama_router(const OllamaRouterOptions& options) {
  if (options.database == nullptr || options.jobs == nullptr) {
    throw std::invalid_argument("the Ollama router needs its runtime database and job queue");
  }
  // The repository checks the schema; a database at another version stops the build here.
  auto state = std::make_shared<const RouterState>(RouterState{
      .state_root = options.state_root,
      .jobs = options.jobs,
      .repository = ollama_repository::OllamaRepository(*options.database),
      .helper = options.control != nullptr
                    ? options.control
                    : std::make_shared<ollama_control::UnavailableOllamaControlClient>()});

  base::http::Router router;
  // The elements of an initializer list are const, so each route is copied into the loop variable,
  // which can then be moved into the router. Every handler shares the one state, which lives as
  // long as any of them.
  for (base::http::Route route : {
           integration_route(state),
           update_policy_route(state),
           scan_route(state),
           models_route(state),
           registrations_route(state),
           hydrations_route(state),
           analyze_route(state),
           protect_route(state),
           validate_route(state),
           compact_route(state),
           recover_route(state),
           register_route(state),
           delete_registration_route(state),
           hydrate_route(state),
           load_route(state),
           verify_inference_route(state),
           unload_route(state),
           release_hydration_route(state),
           pin_route(state),
       }) {
    router.add(std::move(route));
  }
  return router;
}

}  // namespace vellox::console::ollama_api
