// The reclaim request: decides whether a reclaim may start, plans it from a fresh discovery and
// live inventories of the runtimes, and queues the one reclaim job.
#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/app/route_support.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/storage_budget.hpp"
#include "vellox/library/local_model_policy.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace vellox::console::local_models::detail {

using base::Json;
using base::JsonArray;
using base::JsonObject;

namespace {

// Ends the request with status 409 and the code as its detail. Being noreturn, it lets the code
// after a check use the checked value without an else branch.
[[noreturn]] void refuse(const std::string& code) { throw base::http::HttpError(409, Json(code)); }

// Must be called from inside a catch block: throw_with_nested attaches the exception being
// handled, so the cause stays available behind the HTTP error.
[[noreturn]] void refuse_nested(int status, const char* code) {
  std::throw_with_nested(base::http::HttpError(status, Json(code)));
}

// The route keeps a pointer to this model, so it has to outlive the route; the function-local
// static is built on first use and lasts until the program ends. A body without the field means a
// manual request.
const base::model::Model& reclaim_request() {
  static const base::model::Model model =
      base::model::Model("LocalModelReclaimRequest")
          .field("automatic", base::model::boolean().default_value(Json(false)));
  return model;
}

// Builds a store of its own for each call, so a recheck reads the policy anew instead of reusing
// what the request saw at its start.
bool automation_enabled(const std::filesystem::path& state_root) {
  return local_model_policy::LocalModelPolicyStore(state_root)
             .status()
             .at("automatic_protection") == Json(true);
}

// Lower priority values come first. The sort is stable so that ties keep their incoming order: the
// plans are hashed into the artifact id later, and a changing order would change the id for the
// same work.
void sort_by_priority(JsonArray& plans) {
  std::stable_sort(plans.begin(), plans.end(), [](const Json& a, const Json& b) {
    return storage_budget::family_reclaim_priority(a) < storage_budget::family_reclaim_priority(b);
  });
}

// True if a download is in one of the unfinished states below. Without a client there is nothing
// to ask, so the answer is false.
bool download_in_progress(razod::RazodAgentClient* client) {
  if (client == nullptr) return false;
  JsonArray downloads;
  try {
    downloads = client->downloads().list("downloads");
  } catch (const razod::RazodAgentError&) {
    return false;  // an agent that cannot answer has nothing in flight that we know of
  }
  for (const Json& download : downloads) {
    // Entries that are not objects, or whose status is missing or not a string, are skipped and do
    // not hold up the reclaim.
    const Json* status = download.is_object() ? download.as_object().find("status") : nullptr;
    if (status == nullptr || !status->is_string()) continue;
    const std::string_view value = status->as_string_view();
    if (value == "queued" || value == "resolving" || value == "downloading" ||
        value == "verifying" || value == "materializing") {
      return true;
    }
  }
  return false;
}

// The discovery's gate is closed: the answer names what closes it, beside the code.
struct ReclaimBlocked {
  // Thrown by the handler and turned into a 409 by the route's respond function. It exists beside
  // HttpError because the answer needs a body with lists, not just a code.
  Json action;
};

// Starts or adopts the gateway helper and stores the compacting mode; the mode stays stored
// whatever a later step answers.
void prepare_ollama(const LocalModelsRouterOptions& options) {
  // The cast gives null both for a missing client and for one that cannot start the helper, so a
  // single test covers the two.
  auto* control =
      dynamic_cast<ollama_control::OllamaEnsuringControlClient*>(options.ollama_control.get());
  if (options.ollama_database == nullptr || control == nullptr) {
    refuse("ollama_helper_unavailable");
  }
  // ensure runs before status so that the status read describes the helper after it was started or
  // adopted.
  base::JsonObject status;
  try {
    control->ensure();
    status = control->status();
  } catch (const std::system_error&) {
    // system_error derives from runtime_error, so this handler has to stand first; otherwise
    // system failures would be reported as an unavailable helper.
    throw;
  } catch (const std::runtime_error&) {
    refuse_nested(409, "ollama_helper_unavailable");
  }
  // The mode is stored after this check, so a helper that is not ready leaves the policy
  // unchanged.
  const Json* state = status.find("state");
  if (state == nullptr || *state != Json("ready")) refuse("ollama_helper_unavailable");
  ollama_repository::OllamaRepository(*options.ollama_database).set_policy_mode("compact");
}

// Refuses with the blocker's own code while an earlier outcome still stands against a retry at
// this amount of free space. A null blocker lets the request go on.
void check_retry_blocker(const jobs::JobRepository& jobs, std::int64_t free_bytes) {
  const Json blocker = reclaim_retry_blocker(jobs, free_bytes);
  if (blocker.is_null()) return;
  base::http::Headers expected;
  // The explicit retry is a manual request: the refusal names it, as the blocker does.
  if (const Json* retry = blocker.find("retry")) {
    expected.set(std::string(app::EXPECTED_HEADER), retry->at("method").as_string() + " " +
                                                        retry->at("path").as_string() + " " +
                                                        base::write_json(retry->at("body")));
  }
  throw base::http::HttpError(409, blocker.at("code"), std::move(expected));
}

}  // namespace

// Builds the route in two layers: an inner handler that checks, plans and returns the queued job,
// and a respond function that wraps the result as 202 or a blocked plan as 409. The order of the
// handler's steps matters: cheap refusals come before discovery, and changes to the Ollama helper
// come after it is known that there is work.
base::http::Route reclaim_route(const LocalModelsRouterOptions& options,
                                std::shared_ptr<DiscoveryCache> cache, Sources sources) {
  base::http::Route route =
      declared_route("POST", "/api/v1/local-models/reclaim", 202, "reclaim_local_models");
  route.params.push_back(idempotency_key());
  route.body = base::http::BodyKind::OptionalModel;
  route.model = &reclaim_request();
  // Captures by value, because the handler runs long after this function has returned and its
  // arguments are gone.
  const auto handle = [options, cache,
                       sources = std::move(sources)](base::http::Call& call) -> Json {
    const bool automatic = call.body.has_value() && call.body->boolean("automatic");
    const std::filesystem::path& state_root = options.state_root;
    // 1-3: the consent under which an automatic request acts.
    const local_model_policy::LocalModelPolicyStore store(state_root);
    // Stays empty for a manual request, and also when the policy's generation is not a string. It
    // ties the job to the consent that was in force when the request began.
    std::optional<std::string> generation;
    if (automatic) {
      const Json policy = store.status();
      if (policy.at("automatic_protection") != Json(true))
        refuse("local_model_automation_disabled");
      if (policy.at("generation").is_string()) generation = policy.at("generation").as_string();
    }
    // 4-6: the queue, running organization work and downloads in flight.
    if (options.jobs == nullptr) refuse("automatic_model_reclaim_unavailable");
    const jobs::JobRepository& jobs = *options.jobs;
    // A running full scan or network protection blocks a reclaim just as another reclaim does,
    // under the same code.
    if (has_active_job(
            jobs, {"local_models_reclaim", "local_models_full_scan", "network_model_protect"})) {
      refuse("automatic_model_reclaim_already_running");
    }
    if (download_in_progress(options.razod_client.get())) refuse("storage_work_in_progress");

    // 7-10: a discovery of this moment.
    const Json discovery = cache->base_discovery(true);
    // Consent is read again because it may have been withdrawn while the discovery ran.
    if (automatic && !automation_enabled(state_root)) refuse("local_model_automation_disabled");
    if (discovery.at("action").at("can_start") != Json(true)) {
      throw ReclaimBlocked{discovery.at("action")};
    }
    // Measured once and used for both retry checks, so the second can differ from the first
    // through the job history but not through disk space.
    const std::int64_t free_bytes = int_value(discovery.at("disk").at("free_bytes"));
    if (automatic) check_retry_blocker(jobs, free_bytes);

    // 11: LM Studio.
    const lmstudio_service::LMStudioRoots roots = lmstudio_service::lmstudio_roots(state_root);
    const Json lmstudio =
        lmstudio::inventory_lmstudio({.cli = sources.lmstudio_cli,
                                      .models_root = roots.models,
                                      .discover_families = true,
                                      .gguf_family_discovery = gguf_family_candidates});
    const Json& cli = lmstudio.at("cli");
    // Being available is not enough: an installed CLI that reported an error also counts as not
    // ready.
    const bool lmstudio_ready = cli.at("available") == Json(true) && cli.at("error").is_null();
    const Json protected_inventory = lmstudio_service::protected_family_inventory(roots.families);
    JsonArray protected_families;
    for (const Json& family : protected_inventory.at("families").as_array()) {
      if (family.is_object()) protected_families.push_back(family);
    }
    // Runs whether or not LM Studio is ready. An error raised here, such as the one for an
    // unreadable retirement journal, is not caught in this handler and ends the request.
    JsonArray candidates =
        reconcile_protection_plans(lmstudio_protection_plans(lmstudio), protected_families, roots);
    JsonArray lmstudio_plans;
    // If LM Studio is not ready its candidates are dropped, and the reclaim may still go ahead
    // with the other runtimes.
    if (lmstudio_ready) {
      for (Json& plan : candidates) {
        plan.as_object().insert_or_assign("compact", Json(true));
        lmstudio_plans.push_back(std::move(plan));
      }
    }
    sort_by_priority(lmstudio_plans);

    // 12: Ollama, when it answers.
    std::optional<Json> ollama;
    // A VelloxError means Ollama is left out of this reclaim. Other exceptions pass through and
    // end the request.
    try {
      ollama = sources.ollama_server_inventory();
    } catch (const errors::VelloxError&) {
      ollama.reset();
    }
    JsonArray ollama_plans = ollama.has_value() ? ollama_reclaim_families(*ollama) : JsonArray{};
    sort_by_priority(ollama_plans);

    // 13: ComfyUI, when it answers.
    bool comfyui_connected = false;
    // The probe alone is guarded. Once it has answered true, a failing inventory call below is not
    // treated as ComfyUI being absent.
    try {
      comfyui_connected = sources.comfyui_probe();
    } catch (const errors::VelloxError&) {
      comfyui_connected = false;
    }
    JsonArray diffusion_items;
    if (comfyui_connected) {
      for (Json& item : observed_diffusion_items(sources.comfyui_inventory())) {
        const Json& category = item.at("category");
        // Other categories are left out of the job. The test comes before the move because
        // category refers into item.
        if (category == Json("checkpoints") || category == Json("diffusers")) {
          diffusion_items.push_back(std::move(item));
        }
      }
    }
    // Stands before the Ollama preparation, so a request with nothing to reclaim neither starts
    // the helper nor changes the stored mode.
    if (lmstudio_plans.empty() && ollama_plans.empty() && diffusion_items.empty()) {
      refuse("automatic_model_reclaim_has_no_eligible_families");
    }
    // 15: Ollama families need the gateway helper ready and the compacting mode stored.
    if (!ollama_plans.empty()) prepare_ollama(options);

    // 16-17: the job's parameters and identity.
    std::int64_t total_bytes = 0;
    // Has to run before the plans are moved into the parameters below, after which these lists no
    // longer hold them.
    for (const JsonArray* plans : {&lmstudio_plans, &ollama_plans}) {
      for (const Json& plan : *plans) {
        for (const Json& member : plan.at("members").as_array()) {
          total_bytes = add_bytes(total_bytes, int_value(member.at("bytes")));
        }
      }
    }
    for (const Json& item : diffusion_items) {
      total_bytes = add_bytes(total_bytes, int_value(item.at("logical_bytes")));
    }
    JsonObject parameters{{"trigger", Json(automatic ? "automatic" : "manual")}};
    // Present in automatic jobs alone; an empty string stands for a policy without a generation.
    if (automatic) parameters.insert_or_assign("consent_generation", Json(generation.value_or("")));
    parameters.insert_or_assign("pipeline_version", Json(2));
    // Reading ollama here is sound because its plans can be non-empty only if the inventory
    // answered. The test on ollama_plans must precede the move two statements down.
    parameters.insert_or_assign(
        "base_url", ollama_plans.empty() ? Json(nullptr) : ollama->at("endpoint").at("base_url"));
    parameters.insert_or_assign("lmstudio_families", Json(std::move(lmstudio_plans)));
    parameters.insert_or_assign("ollama_families", Json(std::move(ollama_plans)));
    parameters.insert_or_assign("diffusion_items", Json(std::move(diffusion_items)));
    parameters.insert_or_assign("verification_policy",
                                Json("archive-restore-runtime-inference-journal-v1"));
    // The id is a digest of the parameters in canonical form, so equal work gives an equal id.
    // Trigger and consent generation are part of it, so a manual and an automatic request for the
    // same families differ.
    const std::string artifact_id =
        "local-models:" + format::sha256_bytes(format::canonical_json(Json(parameters)));

    // 18-19: the last checks of an automatic request.
    if (automatic) {
      // Planning took time, so the job history and the consent are looked at once more before
      // anything is queued.
      check_retry_blocker(jobs, free_bytes);
      if (!automation_enabled(state_root)) refuse("local_model_automation_disabled");
    }

    // 20: one reclaim at a time: the queue itself refuses a second active reclaim job, whatever
    // key it comes with.
    jobs::EnqueueRequest request;
    request.operation = "local_models_reclaim";
    request.artifact_id = artifact_id;
    request.idempotency_key = call.params.text("Idempotency-Key");
    request.parameters = std::move(parameters);
    request.total_bytes = total_bytes;
    request.exclusive_operation = true;
    try {
      // The guard lives until the return below has finished, so it is held across the enqueue. A
      // manual request needs no consent and leaves it empty.
      std::optional<local_model_policy::LocalModelPolicyStore::Guard> guard;
      if (automatic) guard.emplace(store.commit_guard(generation));
      return jobs.enqueue(request).job;
    } catch (const local_model_policy::LocalModelConsentRevoked&) {
      refuse_nested(409, "local_model_automation_disabled");
    } catch (const jobs::JobConflictError& conflict) {
      // The two conflicts share one exception type and are told apart by its message. If the
      // queue's wording changes, this text has to change with it, or a running reclaim would be
      // reported as an idempotency conflict.
      if (std::string_view(conflict.what()) == "operation already has an active job") {
        refuse_nested(409, "automatic_model_reclaim_already_running");
      }
      refuse_nested(409, "idempotency_conflict");
    } catch (const std::invalid_argument&) {
      refuse_nested(422, "invalid_job");
    }
  };
  // Catches the blocked case alone; HttpError passes through with its own status and code.
  route.respond = [handle](base::http::Call& call) -> base::http::Response {
    try {
      return base::http::Response::json(handle(call), 202);
    } catch (const ReclaimBlocked& blocked) {
      JsonObject body{{"detail", Json("automatic_model_reclaim_blocked")}};
      // The three lists are always in the answer, as empty arrays where the action lacks them, so
      // a client can read them without testing for presence.
      for (const char* key : {"blockers", "notices", "waiting_components"}) {
        const Json* value = blocked.action.find(key);
        body.insert_or_assign(key, value != nullptr ? *value : Json::array());
      }
      return base::http::Response::json(Json(std::move(body)), 409);
    }
  };
  return route;
}

}  // namespace vellox::console::local_models::detail
