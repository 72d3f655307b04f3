// The read side of the Ollama integration and its switch: the integration document (policy,
// helper, protected families, a fresh inventory of Ollama and the runtime database's records),
// the lists of models, registrations and hydrations, and the policy update that starts or stops
// the gateway helper with the mode.
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "vellox/console/ollama_api/internal.hpp"
#include "vellox/console/ollama_api/ollama_api.hpp"
#include "vellox/creation/model_family.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_inventory.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace vellox::console::ollama_api {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::http::Call;

// The centre of this code is current_inventory, which reads the policy mode, the helper's status
// and the protected families, then tries Ollama and after it the store on disk. A scan that
// succeeds is completed with the repository's records; otherwise a fixed document stands in.
// Taking the inventory also writes: the endpoint is recorded, and its id selects the
// registrations. The integration, scan and models routes answer from that document, while
// registrations and hydrations read the repository without contacting Ollama. The policy update
// starts the helper before storing a gateway mode and stops it after storing a lower one.
constexpr std::string_view DEFAULT_GATEWAY = "http://127.0.0.1:17666";

// Takes the records by value so that each can be moved into its Json wrapper instead of copied.
JsonArray as_array(std::vector<JsonObject> records) {
  JsonArray out;
  out.reserve(records.size());
  for (JsonObject& record : records) out.push_back(Json(std::move(record)));
  return out;
}

JsonObject policy_document(const std::string& mode) {
  JsonArray modes;
  for (std::string_view name : ollama_repository::POLICY_MODES) modes.push_back(Json(name));
  return JsonObject{{"mode", Json(mode)}, {"available_modes", Json(std::move(modes))}};
}

// Copies the status and adds to it, so the helper's own fields stay visible. The status's
// "gateway" value is repeated under "path"; the default is used only when that key is absent, so a
// null value is passed on as null.
JsonObject gateway_document(const JsonObject& status) {
  JsonObject gateway = status;
  const Json* path = status.find("gateway");
  gateway.insert_or_assign("path", path != nullptr ? *path : Json(DEFAULT_GATEWAY));
  gateway.insert_or_assign("persistent_helper", Json(true));
  return gateway;
}

// A status without a "state" counts as not ready.
bool helper_ready(const JsonObject& status) {
  const Json* state = status.find("state");
  return state != nullptr && *state == Json("ready");
}

// The live inventory, else the one read from Ollama's store on disk; nothing when neither can be
// taken. Only service errors make a source count as absent; anything else ends the request.
std::optional<JsonObject> take_inventory() {
  // The client is built inside the try, so a service error from its construction leads to the
  // store on disk just as a failed scan does.
  try {
    const ollama_client::OllamaClient ollama = client();
    return ollama_inventory::scan_ollama(ollama, {.family_analysis = ollama_family_analysis});
  } catch (const errors::VelloxError&) {
  }
  // Read outside both try blocks, so an error raised here ends the request instead of passing for
  // an absent Ollama.
  const std::string base_url = ollama_client::configured_ollama_url();
  try {
    return ollama_inventory::scan_local_ollama_installation(
        base_url, {.family_analysis = ollama_family_analysis});
  } catch (const errors::VelloxError&) {
    return std::nullopt;
  }
}

JsonObject list_answer(const char* name, JsonArray items) {
  // The size is taken before the items are moved into the answer; two items give a count of 2.
  const std::size_t count = items.size();
  return JsonObject{{"count", Json(count)}, {name, Json(std::move(items))}};
}

}  // namespace

// Carries labels and paths over into the member type the analyser expects. Both kinds of scan call
// this while an inventory is being taken, so tensor hashing is switched off.
Json ollama_family_analysis(const std::vector<ollama_inventory::FamilyMember>& offered) {
  std::vector<model_family::FamilyMember> members;
  members.reserve(offered.size());
  for (const ollama_inventory::FamilyMember& member : offered) {
    members.push_back({.label = member.label, .paths = member.paths});
  }
  return model_family::analyze_gguf_families(members, {.hash_tensors = false});
}

JsonObject current_inventory(const RouterState& state) {
  // Mode and status are read once, up front, and used for whichever document is returned.
  const std::string mode = state.repository.policy_mode();
  const JsonObject status = helper_status(state);
  // Outside `execute`: a families folder that cannot be made is no service error of this route.
  const std::filesystem::path families =
      model_family_service::model_family_roots(state.state_root).families;
  // A service error here answers 409 before Ollama is contacted, so even the unavailable document
  // depends on this listing succeeding.
  Json protected_families =
      execute([&] { return model_family_service::protected_model_family_inventory(families); });

  std::optional<JsonObject> inventory = take_inventory();
  const auto& repository = state.repository;
  if (!inventory.has_value()) {
    // An absent Ollama is a normal answer, not an error, so the stored records still reach the
    // caller. The state must not read "connected", since select_models relies on that to refuse
    // jobs. Registrations are unfiltered because there is no endpoint id to filter by, and the
    // gateway capability still follows the helper, which is independent of the scan.
    return JsonObject{
        {"format", Json(INTEGRATION_FORMAT)},
        {"version", Json(INTEGRATION_VERSION)},
        {"policy", Json(policy_document(mode))},
        {"endpoint", Json(JsonObject{{"base_url", Json()},
                                     {"state", Json("unavailable")},
                                     {"version", Json()},
                                     {"loopback", Json(true)}})},
        {"capabilities", Json(JsonObject{{"inventory", Json(false)},
                                         {"gateway", Json(helper_ready(status))},
                                         {"native_remote_tags", Json(false)}})},
        {"models", Json::array()},
        {"running", Json::array()},
        {"family_candidates", Json()},
        {"errors", Json(JsonArray{Json(JsonObject{{"reason", Json("ollama_unavailable")}})})},
        {"totals", Json(JsonObject{{"models", Json(0)},
                                   {"running", Json(0)},
                                   {"eligible", Json(0)},
                                   {"source_bytes", Json(0)}})},
        {"registrations", Json(as_array(repository.registrations()))},
        {"hydrations", Json(as_array(repository.hydrations()))},
        {"compactions", Json(as_array(repository.compactions()))},
        {"protected_families", std::move(protected_families)},
        {"gateway", Json(gateway_document(status))},
    };
  }

  JsonObject& document = *inventory;
  Json& endpoint = document["endpoint"];
  const Json& version = base::member_or_null(endpoint, "version");
  // Records the endpoint that was just seen and gets back its stored record. A version that is not
  // a string is passed as no version, and capabilities that are not an object as an empty one. A
  // service error from the repository answers 409.
  const JsonObject recorded = execute([&] {
    const Json* capabilities = document.find("capabilities");
    return repository.observe_endpoint(
        endpoint.at("base_url").as_string(),
        version.is_string() ? std::optional<std::string_view>(version.as_string()) : std::nullopt,
        capabilities != nullptr && capabilities->is_object() ? capabilities->as_object()
                                                             : JsonObject{});
  });
  // The dereference relies on the record carrying a string "id". The copy serves both the
  // endpoint's document and the registrations filter.
  const std::string endpoint_id = recorded.find("id")->as_string();
  // From here on, whatever the scan placed under these keys is replaced, so format and version
  // describe the integration document and not the scan.
  document.insert_or_assign("format", Json(INTEGRATION_FORMAT));
  document.insert_or_assign("version", Json(INTEGRATION_VERSION));
  document.insert_or_assign("policy", Json(policy_document(mode)));
  endpoint.as_object().insert_or_assign("id", Json(endpoint_id));
  // Only the registrations are narrowed to this endpoint; hydrations and compactions are listed
  // without a filter.
  document.insert_or_assign("registrations", Json(as_array(repository.registrations(endpoint_id))));
  document.insert_or_assign("hydrations", Json(as_array(repository.hydrations())));
  document.insert_or_assign("compactions", Json(as_array(repository.compactions())));
  document.insert_or_assign("protected_families", std::move(protected_families));
  document.insert_or_assign("gateway", Json(gateway_document(status)));
  // document is a reference into the optional, so a plain return would copy the whole inventory.
  return std::move(document);
}

base::http::Route integration_route(const State& state) {
  base::http::Route route = declare("GET", "", 200, "integration");
  route.json = [state](Call&) { return Json(current_inventory(*state)); };
  return route;
}

// Does the same work as the GET integration route, which also scans afresh on each call.
base::http::Route scan_route(const State& state) {
  base::http::Route route = declare("POST", "/scan", 200, "scan");
  route.json = [state](Call&) { return Json(current_inventory(*state)); };
  return route;
}

base::http::Route models_route(const State& state) {
  base::http::Route route = declare("GET", "/models", 200, "models");
  route.json = [state](Call&) {
    // Held as a non-const local so that the model list can be moved out of it.
    JsonObject document = current_inventory(*state);
    Json* models = document.find("models");
    // A missing or malformed list becomes an empty one with count 0.
    JsonArray items =
        models != nullptr && models->is_array() ? std::move(models->as_array()) : JsonArray{};
    return Json(list_answer("models", std::move(items)));
  };
  return route;
}

base::http::Route registrations_route(const State& state) {
  base::http::Route route = declare("GET", "/registrations", 200, "registrations");
  route.json = [state](Call&) {
    // No endpoint id is passed, so this can list registrations that a connected integration
    // document, limited to its own endpoint, leaves out.
    return Json(list_answer("registrations", as_array(state->repository.registrations())));
  };
  return route;
}

base::http::Route hydrations_route(const State& state) {
  base::http::Route route = declare("GET", "/hydrations", 200, "hydrations");
  route.json = [state](Call&) {
    return Json(list_answer("hydrations", as_array(state->repository.hydrations())));
  };
  return route;
}

base::http::Route update_policy_route(const State& state) {
  base::http::Route route = declare("PUT", "/policy", 200, "update_policy");
  route.body = base::http::BodyKind::Model;
  route.model = &policy_request();
  route.json = [state](Call& call) {
    const std::string& mode = call.body->text("mode");
    // Must be read before the new mode is stored, because the shutdown decision below compares the
    // two.
    const std::string previous = state->repository.policy_mode();
    // Starting comes before storing, so when the helper cannot be started the request is refused
    // and the previous mode stays in force.
    if (in_gateway_range(mode)) {
      // Only a client that can start the helper is asked to; any other stores the mode as it is,
      // and the gated routes then wait for a helper that reports ready.
      if (auto* ensuring =
              dynamic_cast<ollama_control::OllamaEnsuringControlClient*>(state->helper.get())) {
        try {
          ensuring->ensure();
        } catch (const std::system_error&) {
          // std::system_error derives from std::runtime_error, so it needs its own handler ahead
          // of the next one; otherwise a system failure would be reported as an unavailable
          // helper.
          throw;
        } catch (const std::runtime_error&) {
          refuse_with_cause(409, "ollama_helper_unavailable");
        }
      }
    }
    const std::string stored = state->repository.set_policy_mode(mode);
    // Only leaving the gateway range stops the helper: "gateway" to "disabled" shuts it down,
    // while "compact" to "gateway" leaves it running.
    if (in_gateway_range(previous) && !in_gateway_range(stored)) {
      try {
        state->helper->shutdown();
      } catch (const std::system_error&) {
        // Same handler order as above: system errors still end the request, although the new mode
        // is already stored by then.
        throw;
      } catch (const std::runtime_error&) {
        // The mode is stored; a helper that will not stop does not undo that.
      }
    }
    // The status is read after any start or stop, so the answer shows the helper as the change
    // left it. A control failure at this point appears as the unavailable document and does not
    // fail the request.
    return Json(JsonObject{{"mode", Json(stored)}, {"helper", Json(helper_status(*state))}});
  };
  return route;
}

}  // namespace vellox::console::ollama_api
