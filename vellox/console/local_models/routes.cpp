// The local model library routes: the listing, answered from the discovery cache with the live
// consent, running jobs, finished savings and retry state laid over it.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/local_models/local_models.hpp"
#include "vellox/library/local_model_policy.hpp"

namespace vellox::console::local_models {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;

namespace {

// The runtime is null because these blockers concern the whole machine and not one model runtime.
Json blocker(const char* code, const char* message) {
  return Json(
      JsonObject{{"code", Json(code)}, {"runtime", Json(nullptr)}, {"message", Json(message)}});
}

// Puts the new blocker in front, so the last one added is the first one listed. Expects the
// document to hold an "action" object with a "blockers" array already.
void block_action(Json& document, Json blocker) {
  JsonObject& action = document.as_object()["action"].as_object();
  action.insert_or_assign("can_start", Json(false));
  base::JsonArray& blockers = action["blockers"].as_array();
  blockers.insert(blockers.begin(), std::move(blocker));
}

// A total that is null starts from 0, so the amount itself becomes the total.
void add_total(Json& document, std::string_view key, std::int64_t amount) {
  Json& total = document.as_object()["totals"].as_object()[key];
  total = Json(detail::add_bytes(total.is_null() ? 0 : detail::int_value(total), amount));
}

// Works on its own copy of the cached document, so savings are not added again on every request
// and one answer's blockers do not leak into the next.
Json listing(const LocalModelsRouterOptions& options, detail::DiscoveryCache& cache) {
  try {
    Json document = cache.base_discovery();
    // The policy is read from disk on each request and not from the cache. A change of consent is
    // therefore visible at once, and an unreadable policy fails the listing even when the cache is
    // good.
    const Json policy = local_model_policy::LocalModelPolicyStore(options.state_root).status();
    JsonObject& automation = document.as_object()["automation"].as_object();
    automation.insert_or_assign("enabled", policy.at("automatic_protection"));
    automation.insert_or_assign("enabled_at", policy.at("enabled_at"));
    automation.insert_or_assign("updated_at", policy.at("updated_at"));
    // Without a job queue the answer carries the consent but no job blockers, no savings and no
    // "retry_blocker" key.
    if (options.jobs == nullptr) return document;
    const jobs::JobRepository& jobs = *options.jobs;

    if (detail::has_active_job(jobs, {"local_models_reclaim", "network_model_protect"})) {
      block_action(document, blocker("automatic_model_protection_running",
                                     "Automatic model organization is already running."));
    }
    const bool full_scan_running = detail::has_active_job(jobs, {"local_models_full_scan"});
    document.as_object()["full_scan"].as_object().insert_or_assign("running",
                                                                   Json(full_scan_running));
    // Runs after the reclaim check, so when both kinds of job are active the full scan's blocker
    // comes first in the list.
    if (full_scan_running) {
      block_action(document, blocker("full_model_scan_running",
                                     "Full Scan is checking the rest of this computer."));
    }

    const jobs::LocalModelSavings savings = jobs.local_model_savings(true);
    add_total(document, "space_saved_bytes", savings.space_saved_bytes);
    add_total(document, "physical_bytes_released", savings.physical_bytes_released);

    // The free space is the figure in the discovery document, so the retry decision is as old as
    // that document and is not a fresh disk reading.
    const Json& free_bytes = document.at("disk").at("free_bytes");
    Json retry = reclaim_retry_blocker(jobs, detail::int_value(free_bytes));
    // Looked up again: the blockers above may have grown the document.
    document.as_object()["automation"].as_object().insert_or_assign("retry_blocker",
                                                                    std::move(retry));
    return document;
  } catch (const errors::VelloxError&) {
    // Keeps the original error nested inside the 409, so its cause is still there for whoever
    // handles the exception. Exceptions of other types pass through unchanged.
    std::throw_with_nested(base::http::HttpError(409, Json("local_model_discovery_failed")));
  }
}

// Uses the steady clock so that adjusting the system time cannot make the cache look older or
// newer. Its starting point is arbitrary, so only differences between two readings mean anything.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

// The listing and the reclaim route get the same cache, so both work from one discovery state.
base::http::Router build_local_models_router(const LocalModelsRouterOptions& options,
                                             std::shared_ptr<DiscoveryCache> cache) {
  // The handler runs long after this function has returned, so it holds a shared copy of the
  // options and not the caller's reference.
  auto shared = std::make_shared<const LocalModelsRouterOptions>(options);
  base::http::Router router;
  base::http::Route list = declared_route("GET", "/api/v1/local-models", 200, "local_models");
  list.json = [shared, cache](base::http::Call&) { return listing(*shared, *cache); };
  router.add(std::move(list));
  router.add(
      reclaim_route(options, cache,
                    default_sources(options.state_root,
                                    library_catalog(options.state_root, options.catalog_path))));
  router.add(full_scan_route(options));
  router.add(model_roots_route(options));
  router.add(add_model_root_route(options));
  router.add(automation_route(options, true));
  router.add(automation_route(options, false));
  router.add(network_search_route());
  router.add(network_variants_route());
  return router;
}

}  // namespace detail

base::http::Router build_local_models_router(const LocalModelsRouterOptions& options) {
  DiscoveryOptions discovery{.catalog_path = options.catalog_path};
  // The discovery callback captures the state folder and its options by value, because the cache
  // may call it after the caller's options are gone.
  auto cache = std::make_shared<detail::DiscoveryCache>(
      detail::snapshot_path_for(options.state_root), options.jobs,
      [state_root = options.state_root, discovery] {
        return discover_local_models(state_root, discovery);
      },
      monotonic_seconds);
  return detail::build_local_models_router(options, std::move(cache));
}

}  // namespace vellox::console::local_models
