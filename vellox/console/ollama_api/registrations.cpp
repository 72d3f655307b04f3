// Compaction with its exact per-registration confirmations, recovery of interrupted compactions,
// and the routes of one registration: register, delete, hydrate, load, verify by inference,
// unload, release and pin. Deleting and pinning answer at once; everything else is queued.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "vellox/console/ollama_api/internal.hpp"
#include "vellox/console/ollama_api/ollama_api.hpp"
#include "vellox/library/ollama_hydration.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace vellox::console::ollama_api {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::member_or_null;
using base::http::Call;

// Holds the registration's hydration lease for as long as it lives: a hydration, release or
// compaction of the same registration runs under the same lease, in this process or another.
class HydrationLease {
 public:
  // One attempt and no waiting: when the lease cannot be had, the token stays empty and the object
  // exists without holding anything. The 60 seconds are not renewed here, so work done under the
  // lease has to be short.
  HydrationLease(const ollama_repository::OllamaRepository& repository,
                 const std::string& registration_id)
      : repository_(repository),
        resource_(std::string(ollama_hydration::LEASE_PREFIX) + registration_id),
        token_(repository.acquire_operation(resource_, /*ttl_seconds=*/60)) {}
  // Gives back just the lease this object obtained; without a token it must not touch the row,
  // which belongs to another holder. The catch is needed because an exception leaving a destructor
  // ends the process.
  ~HydrationLease() {
    if (!token_.has_value()) return;
    try {
      repository_.release_operation(resource_, *token_);
    } catch (const std::exception&) {
      // An expired lease is released already; the row goes with the next acquisition.
    }
  }
  // A copy would carry the same token and release the lease while the other object still relies on
  // it.
  HydrationLease(const HydrationLease&) = delete;
  HydrationLease& operator=(const HydrationLease&) = delete;

  // Callers must ask this before changing the registration, since construction does not report a
  // busy lease by itself.
  bool held() const noexcept { return token_.has_value(); }

 private:
  // A reference, so the repository must outlive the lease. In the delete route it sits in the
  // router state, which the handler's captured pointer keeps alive.
  const ollama_repository::OllamaRepository& repository_;
  // Must stay declared before token_: members are initialised in declaration order, and acquiring
  // the token reads this name.
  std::string resource_;
  std::optional<std::string> token_;
};

// The key must match the path parameter declared in registration_route and the braces in the route
// paths.
std::string registration_id(const Call& call) { return call.params.text("registration_id"); }

// An absent key reads as one shared null, so a comparison with a missing value comes out unequal
// instead of throwing. The reference points into the record and is valid only as long as the
// record is.
const Json& member(const JsonObject& record, std::string_view key) {
  static const Json null;
  const Json* found = record.find(key);
  return found != nullptr ? *found : null;
}

// Common form of the routes below one registration. Routes that queue a job pass keyed and so
// declare the idempotency header; delete and pin answer at once and go without it.
base::http::Route registration_route(std::string method, std::string_view path, int status,
                                     std::string handler, bool keyed) {
  base::http::Route route = declare(std::move(method), path, status, std::move(handler));
  route.params = {base::http::path_param("registration_id")};
  if (keyed) route.params.push_back(idempotency_key_header());
  return route;
}

// Queues `operation` for an existing registration with {"registration_id", then `extra`}.
Json registration_job(const RouterState& state, const std::string& operation, const Call& call,
                      JsonObject extra = {}) {
  // The existence check holds for the moment of queueing only; it turns an unknown id into a 404
  // now rather than a job that has nothing to work on.
  const std::string id = registration_id(call);
  if (!state.repository.registration(id).has_value()) refuse(404, "registration_not_found");
  JsonObject parameters{{"registration_id", Json(id)}};
  // An extra member with the key "registration_id" would replace the checked id, so callers must
  // not pass one. Releasing a hydration, for example, yields {"registration_id": id, "force":
  // false}.
  for (const auto& member : extra) parameters.insert_or_assign(member.key, member.value);
  return enqueue(state, operation, std::move(parameters), call.params.text(IDEMPOTENCY_KEY));
}

// Size of the recipe's source, or 0 when the recipe, its source or the byte count is missing, is
// not an integer or does not fit 64 bits. An unknown size therefore lowers the job's total but
// never refuses the job.
std::int64_t source_bytes(const std::optional<JsonObject>& recipe) {
  if (!recipe.has_value()) return 0;
  const Json* source = recipe->find("source");
  // Both branches end in a temporary, and binding it to the const reference keeps it alive until
  // the return.
  const Json& bytes = source != nullptr ? member_or_null(*source, "bytes") : Json();
  return bytes.is_integer() ? bytes.to_int64().value_or(0) : 0;
}

// Builds the routes whose job needs nothing but the registration id. The mode is checked before
// the id, so a call below gateway mode gets the 403 even for an unknown registration.
base::http::Route job_route(const State& state, std::string method, std::string_view path,
                            std::string handler, std::string operation) {
  base::http::Route route = registration_route(std::move(method), path, 202, std::move(handler),
                                               /*keyed=*/true);
  // The closure owns a share of the state and its own operation name, because it runs long after
  // this function has returned.
  route.json = [state, operation = std::move(operation)](Call& call) {
    require_mode(*state, "gateway");
    return registration_job(*state, operation, call);
  };
  return route;
}

}  // namespace

// All or nothing: every id must exist and every confirmation must match before the one job for the
// whole list is queued. A single failure refuses the request with nothing queued.
base::http::Route compact_route(const State& state) {
  base::http::Route route = declare("POST", "/compact", 202, "compact");
  route.params = {idempotency_key_header()};
  route.body = base::http::BodyKind::Model;
  route.model = &compact_request();
  route.json = [state](Call& call) {
    require_mode(*state, "compact");
    const JsonArray& ids = call.body->list("registration_ids");
    std::vector<std::optional<JsonObject>> registrations;
    registrations.reserve(ids.size());
    for (const Json& id : ids)
      registrations.push_back(state->repository.registration(id.as_string()));
    // After this loop every optional holds a record, which lets the loops below dereference them
    // without asking again.
    for (const auto& registration : registrations) {
      if (!registration.has_value()) refuse(404, "registration_not_found");
    }
    // Indexes the confirmations by id, since they may come in another order than the ids. The map
    // holds pointers, so the request body must stay unchanged until the comparison is done.
    std::map<std::string, const Json*, std::less<>> confirmations;
    for (const Json& confirmation : call.body->list("confirmations")) {
      confirmations[confirmation.at("registration_id").as_string()] = &confirmation;
    }
    // The user confirms the very tag the job deletes: the name and digest they were shown must
    // still be the registration's.
    for (const auto& registration : registrations) {
      // The lookup relies on the request model's rule that confirmed and requested ids are the
      // same set; without that rule at() could throw here.
      const Json& confirmation = *confirmations.at(member(*registration, "id").as_string());
      // If the user confirmed digest "d1" and the registration now says "d2", the whole request is
      // refused. A registration lacking either value reads as null, which differs from any
      // confirmed text, so it is refused too.
      if (confirmation.at("public_name") != member(*registration, "public_name") ||
          confirmation.at("original_tag_digest") != member(*registration, "original_tag_digest")) {
        refuse(409, "ollama_compaction_confirmation_changed");
      }
    }
    // Adds up the source sizes for the job's total. Sources of 4 and 6 bytes plus a registration
    // without a recipe give 10, and all three are still compacted.
    std::int64_t total_bytes = 0;
    for (const auto& registration : registrations) {
      const Json& recipe_sha256 = member(*registration, "recipe_sha256");
      if (!recipe_sha256.is_string()) continue;
      total_bytes += source_bytes(state->repository.recipe(recipe_sha256.as_string()));
    }
    // Only the ids go into the parameters, in the order of the request; the confirmations have
    // done their work by now.
    return enqueue(*state, "ollama_compact_inventory", JsonObject{{"registration_ids", Json(ids)}},
                   call.params.text(IDEMPOTENCY_KEY), total_bytes);
  };
  return route;
}

// Takes no body and names no registration. The parameters are always the empty object, so every
// recovery job has the same subject.
base::http::Route recover_route(const State& state) {
  base::http::Route route = declare("POST", "/recover", 202, "recover");
  route.params = {idempotency_key_header()};
  route.json = [state](Call& call) {
    require_mode(*state, "compact");
    return enqueue(*state, "ollama_recover_compactions", JsonObject{},
                   call.params.text(IDEMPOTENCY_KEY));
  };
  return route;
}

// There is no registration to look up yet, so the check made before queueing is whether Ollama
// answers. The request model has checked just the form of the names.
base::http::Route register_route(const State& state) {
  base::http::Route route = declare("POST", "/registrations", 202, "register");
  route.params = {idempotency_key_header()};
  route.body = base::http::BodyKind::Model;
  route.model = &registration_request();
  route.json = [state](Call& call) {
    require_mode(*state, "gateway");
    const Json inventory(current_inventory(*state));
    const Json& endpoint = member_or_null(inventory, "endpoint");
    // A missing endpoint or state reads as null, which is not "connected" and so is refused as
    // well.
    if (member_or_null(endpoint, "state") != Json("connected")) refuse(409, "ollama_unavailable");
    const base::model::Record& body = *call.body;
    // The address seen in this inventory travels with the job and counts towards its subject: the
    // same body sent against another Ollama address gives a different subject.
    return enqueue(*state, "ollama_register",
                   JsonObject{{"base_url", member_or_null(endpoint, "base_url")},
                              {"family", Json(body.text("family"))},
                              {"member", Json(body.text("member"))},
                              {"source_model", Json(body.text("source_model"))},
                              {"public_name", Json(body.text("public_name"))}},
                   call.params.text(IDEMPOTENCY_KEY));
  };
  return route;
}

// The order matters: existence, then lease, then the hydration check, then the delete. A refusal
// at any step leaves the registration in place, and the lease is released on the way out.
base::http::Route delete_registration_route(const State& state) {
  base::http::Route route = registration_route("DELETE", "/registrations/{registration_id}", 200,
                                               "delete_registration", /*keyed=*/false);
  route.json = [state](Call& call) {
    require_mode(*state, "gateway");
    const std::string id = registration_id(call);
    const auto& repository = state->repository;
    // Only a stored registration's id is a valid lease name; without one there is nothing to
    // delete, and nothing a hydration could be making for it.
    if (!repository.registration(id).has_value()) refuse(404, "registration_not_found");
    // A hydration in progress has no record yet: its lease keeps the delete from leaving the
    // model it is creating in Ollama without a registration.
    const HydrationLease lease(repository, id);
    if (!lease.held()) refuse(409, "registration_busy");
    // Asked under the lease, so no hydration running under the same lease can add a record between
    // this answer and the delete.
    if (repository.hydration_for_registration(id).has_value()) {
      refuse(409, "release_hydration_first");
    }
    // Two deletes can both pass the first lookup. The one that gets the lease second finds the row
    // gone and answers 404 here.
    if (!repository.delete_registration(id)) refuse(404, "registration_not_found");
    return Json(
        JsonObject{{"id", Json(id)}, {"deleted", Json(true)}, {"archive_preserved", Json(true)}});
  };
  return route;
}

// Hydrate, load and unload differ in path and operation name alone; the gate, the lookup and the
// idempotency key come from job_route.
base::http::Route hydrate_route(const State& state) {
  return job_route(state, "POST", "/registrations/{registration_id}/hydrate", "hydrate",
                   "ollama_hydrate");
}

base::http::Route load_route(const State& state) {
  return job_route(state, "POST", "/registrations/{registration_id}/load", "load", "ollama_load");
}

base::http::Route unload_route(const State& state) {
  return job_route(state, "POST", "/registrations/{registration_id}/unload", "unload",
                   "ollama_unload");
}

// The nonce is always part of the parameters, as null when the caller sent none, so {} and
// {"nonce":null} produce the same job subject.
base::http::Route verify_inference_route(const State& state) {
  base::http::Route route =
      registration_route("POST", "/registrations/{registration_id}/verify-inference", 202,
                         "verify_inference", /*keyed=*/true);
  route.body = base::http::BodyKind::Model;
  route.model = &inference_verification_request();
  route.json = [state](Call& call) {
    require_mode(*state, "gateway");
    return registration_job(*state, "ollama_verify_inference", call,
                            JsonObject{{"nonce", call.body->get("nonce")}});
  };
  return route;
}

// The way forward after a delete was refused with "release_hydration_first": this removes the
// hydration and not the registration.
base::http::Route release_hydration_route(const State& state) {
  base::http::Route route =
      registration_route("DELETE", "/registrations/{registration_id}/hydration", 202,
                         "release_hydration", /*keyed=*/true);
  route.json = [state](Call& call) {
    require_mode(*state, "gateway");
    // Never forced: a pinned hydration must be unpinned first.
    return registration_job(*state, "ollama_release_hydration", call,
                            JsonObject{{"force", Json(false)}});
  };
  return route;
}

// An empty object pins, because pinned defaults to true; {"pinned":false} unpins.
base::http::Route pin_route(const State& state) {
  base::http::Route route = registration_route("POST", "/registrations/{registration_id}/pin", 200,
                                               "pin", /*keyed=*/false);
  route.body = base::http::BodyKind::Model;
  route.model = &pin_request();
  route.json = [state](Call& call) {
    require_mode(*state, "gateway");
    const std::string id = registration_id(call);
    // Looked up separately so that an unknown registration (404) can be told from a known one that
    // has no hydration to pin (409).
    if (!state->repository.registration(id).has_value()) refuse(404, "registration_not_found");
    std::optional<JsonObject> hydration = state->repository.pin(id, call.body->boolean("pinned"));
    if (!hydration.has_value()) refuse(409, "hydration_not_found");
    return Json(std::move(*hydration));
  };
  return route;
}

}  // namespace vellox::console::ollama_api
