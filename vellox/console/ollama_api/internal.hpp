// What the Ollama routes share: the router's state, the policy gate, the helper's status, the
// blocking-work wrapper, the Ollama client, the job queueing and the integration document. Not for
// use outside vellox/console/ollama_api/.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace vellox::console::ollama_api {

// Built once with the router; every handler holds it. Each member guards itself.
struct RouterState {
  std::filesystem::path state_root;
  std::shared_ptr<jobs::JobRepository> jobs;
  ollama_repository::OllamaRepository repository;
  std::shared_ptr<ollama_control::OllamaControlClient> helper;
};
using State = std::shared_ptr<const RouterState>;

// The rank of a policy mode, "disabled" 0 to "compact" 4.
int policy_rank(std::string_view mode);
inline bool in_gateway_range(std::string_view mode) {
  return policy_rank(mode) >= policy_rank("gateway");
}

// Answers {"detail": code}; the variant with a cause attaches the failure being handled.
[[noreturn]] inline void refuse(int status, std::string code) {
  throw base::http::HttpError(status, base::Json(std::move(code)));
}
[[noreturn]] inline void refuse_with_cause(int status, std::string code) {
  std::throw_with_nested(base::http::HttpError(status, base::Json(std::move(code))));
}

// The policy gate: 403 "ollama_<mode>_disabled" while the stored mode ranks below `mode`; for
// "gateway" and "compact" then 409 "ollama_helper_unavailable" unless the helper is ready.
void require_mode(const RouterState& state, std::string_view mode);

// The helper's status document; a control failure reads as the unavailable helper's document.
base::JsonObject helper_status(const RouterState& state);

// Runs blocking work; a service error answers 409 with its message, the error attached.
template <class F>
decltype(auto) execute(F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (const errors::VelloxError& error) {
    refuse_with_cause(409, error.what());
  }
}

// A new client of the configured Ollama endpoint (VELLOX_OLLAMA_URL, else the default); throws
// OllamaError for an endpoint that is no loopback HTTP origin.
ollama_client::OllamaClient client();

// Queues an Ollama job under the subject of its parameters and returns the job's document (the
// earlier job for a repeated request). 409 "idempotency_conflict" when the key names another
// job, 422 "invalid_job" for any other refusal of the queue; nothing is queued then.
base::Json enqueue(const RouterState& state, std::string operation, base::JsonObject parameters,
                   const std::string& idempotency_key, std::int64_t total_bytes = 0);

// The integration document, taken afresh: the live inventory, else the one read from Ollama's
// store on disk, else the unavailable shape.
base::JsonObject current_inventory(const RouterState& state);

// The route declarations, one per handler; the router registers them in its table's order.
base::http::Route integration_route(const State& state);
base::http::Route update_policy_route(const State& state);
base::http::Route scan_route(const State& state);
base::http::Route models_route(const State& state);
base::http::Route registrations_route(const State& state);
base::http::Route hydrations_route(const State& state);
base::http::Route analyze_route(const State& state);
base::http::Route protect_route(const State& state);
base::http::Route validate_route(const State& state);
base::http::Route compact_route(const State& state);
base::http::Route recover_route(const State& state);
base::http::Route register_route(const State& state);
base::http::Route delete_registration_route(const State& state);
base::http::Route hydrate_route(const State& state);
base::http::Route load_route(const State& state);
base::http::Route verify_inference_route(const State& state);
base::http::Route unload_route(const State& state);
base::http::Route release_hydration_route(const State& state);
base::http::Route pin_route(const State& state);

// A route of the table: method, path under the prefix, success status and handler name.
base::http::Route declare(std::string method, std::string_view path, int status,
                          std::string handler);
// The "Idempotency-Key" header: required, 1 to 200 characters.
base::http::Param idempotency_key_header();
inline constexpr const char* IDEMPOTENCY_KEY = "Idempotency-Key";

}  // namespace vellox::console::ollama_api
