/*
 * Exercises the Ollama integration routes over HTTP: what each refuses, what it answers and which
 * job it queues. The tests build an application through a fixture, put models, registrations or
 * hydrations in place, send requests and compare the status, error code and JSON. A changing
 * request passes its checks in a fixed order: request validation, policy mode, helper readiness
 * for gateway and compact routes, then Ollama or the stored records. A route that answers 202 has
 * only stored a job, so these tests check the job's parameters and size; one test near the end
 * runs a worker over the queue. Fixtures are built afresh in each test, so no records carry over
 * from one to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/ollama_api/ollama_api.hpp"
#include "vellox/console/ollama_api/testing/ollama_routes_fixture.hpp"
#include "vellox/console/testing/managed_family_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/tools/ollama_helper.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::ollama_api {
namespace {

namespace fs = std::filesystem;
using app::testing::detail;
using app::testing::keys_of;
using base::Json;
using ::testing::ElementsAre;
using testing::Helper;
using testing::OllamaRoutes;

// Used wherever a well-formed id must miss: a request that names it gets past validation and the
// gate, and then ends in 404 registration_not_found.
const std::string ID(32, 'c');  // a registration id no test stores

// One row of the gate table. `mode` is the lowest policy mode that opens the route, so higher
// modes open it too, and `keyed` says whether the test sends an idempotency key with the request.
struct GatedRoute {
  std::string method;
  std::string path;
  std::string body;
  bool keyed;
  std::string mode;
};

// The bodies have to be valid, because validation answers before the gate: a malformed one would
// give 422 and the gate would never be reached. A new route that is closed by policy needs a row
// here to be covered by the gate test.
std::vector<GatedRoute> gated_routes() {
  // The compact body must carry a confirmation for the same id it lists, with the exact operation
  // text from COMPACTION_OPERATION. The name and digest can be arbitrary, since the lookup of the
  // id fails before they are compared.
  const std::string confirm = R"({"registration_ids":[")" + ID +
                              R"("],"confirmations":[{"registration_id":")" + ID +
                              R"(","public_name":"p","original_tag_digest":"d","operation":")" +
                              std::string(COMPACTION_OPERATION) + R"("}]})";
  return {
      {"POST", "/analyze", R"({"models":["a:1"]})", true, "inventory"},
      {"POST", "/protect", R"({"models":["a:1"],"name":"fam","parent_model":"a:1"})", true,
       "protect"},
      {"POST", "/compact", confirm, true, "compact"},
      {"POST", "/recover", "", true, "compact"},
      {"POST", "/registrations",
       R"({"family":"fam","member":"q4","source_model":"a:1","public_name":"p"})", true, "gateway"},
      {"DELETE", "/registrations/" + ID, "", false, "gateway"},
      {"POST", "/registrations/" + ID + "/hydrate", "", true, "gateway"},
      {"POST", "/registrations/" + ID + "/load", "", true, "gateway"},
      {"POST", "/registrations/" + ID + "/verify-inference", "{}", true, "gateway"},
      {"POST", "/registrations/" + ID + "/unload", "", true, "gateway"},
      {"DELETE", "/registrations/" + ID + "/hydration", "", true, "gateway"},
      {"POST", "/registrations/" + ID + "/pin", "{}", false, "gateway"},
  };
}

// Turns a mode into its position, so that "opens from this mode upward" becomes a number
// comparison: protect is 2 and compact is 4. A mode outside the list gets 5, above all the real
// ones, so a misspelt mode in the table would be expected to stay closed in every mode.
int rank(const std::string& mode) {
  const std::vector<std::string> modes = {"disabled", "inventory", "protect", "gateway", "compact"};
  return static_cast<int>(std::find(modes.begin(), modes.end(), mode) - modes.begin());
}

// What a request that passed the gate meets next, with nothing stored and Ollama not running.
std::string after_gate(const GatedRoute& route) {
  // Analysis, protection and registering need a running Ollama, so they stop at 409 here.
  // Registering is picked out by path because its mode, gateway, is shared with routes that do not
  // need the server.
  if (route.mode == "inventory" || route.mode == "protect" || route.path == "/registrations") {
    return "409 ollama_unavailable";
  }
  // Recovery names no registration, so with nothing stored there is nothing to look up and the job
  // is queued. The remaining routes name ID and end in 404.
  if (route.path == "/recover") return "202";
  return "404 registration_not_found";
}

// Folds an answer into one comparable string. A success gives the bare status, such as "202", and
// an error adds its detail, such as "403 ollama_inventory_disabled", so one comparison covers both
// the status and the reason.
std::string answer_of(const app::testing::HttpAnswer& answer) {
  std::string out = std::to_string(answer.status);
  if (answer.status >= 400) out += " " + detail(answer);
  return out;
}

// Runs the full product of helper settings, policy modes and gated routes, and works out the
// expected answer from the table instead of listing every combination.
TEST(OllamaRouteGate, EveryChangingRouteNeedsItsModeAndTheGatewayRangeAReadyHelper) {
  struct Setting {
    Helper helper;
    std::string helper_state;  // what the stand-in reports; empty: as it starts
  };
  // Of the four settings only the second gives a ready helper. The third has a helper that reports
  // "degraded", which must count the same as having none.
  for (const Setting& setting : {Setting{Helper::none, ""}, Setting{Helper::managed, ""},
                                 Setting{Helper::managed, "degraded"}, Setting{Helper::gone, ""}}) {
    // Ollama is kept off so that a request which gets through the gate meets a predictable
    // refusal, the one after_gate() gives.
    OllamaRoutes routes({.helper = setting.helper, .ollama_running = false});
    bool ready = false;
    if (setting.helper == Helper::managed) {
      routes.repository().set_policy_mode("gateway");
      static_cast<ollama_helper::ManagedOllamaControlClient&>(*routes.control).ensure();
      if (!setting.helper_state.empty()) routes.set_helper_state(setting.helper_state);
      // An override of the reported state always means "not ready" in this table. A setting that
      // overrides it with a ready state would need this line changed.
      ready = setting.helper_state.empty();
    }
    for (const char* mode : {"disabled", "inventory", "protect", "gateway", "compact"}) {
      routes.set_mode(mode);
      // Numbering restarts for each mode, and the mode in the key keeps keys distinct: "gateway-0"
      // and "compact-0" are separate requests. A repeated key would replay or conflict with the
      // job of an earlier pass. Rows without a key use up no number, so after registering takes 4,
      // hydrate takes 5.
      int key = 0;
      for (const GatedRoute& route : gated_routes()) {
        SCOPED_TRACE(std::to_string(static_cast<int>(setting.helper)) + setting.helper_state + " " +
                     mode + " " + route.method + " " + route.path);
        std::string expected;
        // The mode is checked before the helper. In protect (2), a compact route (4) answers 403
        // ollama_compact_disabled even when no helper is ready either.
        if (rank(mode) < rank(route.mode)) {
          expected = "403 ollama_" + route.mode + "_disabled";
        } else if (rank(route.mode) >= rank("gateway") && !ready) {
          // Applies to routes of mode gateway and compact once the policy admits them. Inventory
          // and protect routes skip this check, so they work without a helper.
          expected = "409 ollama_helper_unavailable";
        } else {
          // Mode and helper are both satisfied, so whatever comes back now is from the route's own
          // work.
          expected = after_gate(route);
        }
        const auto answer = routes.call(
            route.method, route.path, route.body,
            route.keyed
                ? std::optional<std::string>(std::string(mode) + "-" + std::to_string(key++))
                : std::nullopt);
        EXPECT_EQ(answer_of(answer), expected);
      }
    }
  }
}

// Fixes the order of the first two checks: a bad request gets 422 even in a mode that would refuse
// a good one with 403.
TEST(OllamaRouteGate, ValidationComesBeforeTheGate) {
  OllamaRoutes routes;
  // Disabled: a valid request is refused by the gate, an invalid one by validation.
  const auto refused = routes.call("POST", "/analyze", R"({"models":["a"]})", "k");
  EXPECT_EQ(answer_of(refused), "403 ollama_inventory_disabled");
  // The refusal names the policy call that opens the route.
  EXPECT_EQ(refused.header("x-vellox-expected"),
            R"(PUT /api/v1/integrations/ollama/policy {"mode":"inventory"})");
  // An empty model list breaks validation, so the answer is 422 although the policy is still
  // disabled.
  const auto invalid = routes.call("POST", "/analyze", R"({"models":[]})", "k");
  EXPECT_EQ(invalid.status, 422);
  // The same valid body without a key. The 422 points at the header rather than the body, which
  // tells a client what to add.
  const auto keyless = routes.call("POST", "/analyze", R"({"models":["a"]})");
  ASSERT_EQ(keyless.status, 422);
  EXPECT_EQ(base::write_json(keyless.json().at("detail").at(0).at("loc")),
            R"(["header","Idempotency-Key"])");
  // The key may be up to 200 characters long. At 200 the request gets through validation and meets
  // the gate's 403; at 201 validation refuses it.
  EXPECT_EQ(routes.call("POST", "/analyze", R"({"models":["a"]})", std::string(200, 'k')).status,
            403);
  EXPECT_EQ(routes.call("POST", "/analyze", R"({"models":["a"]})", std::string(201, 'k')).status,
            422);
  // A route whose body has only optional members still needs one.
  routes.set_mode("gateway");
  // Pin is called with no body at all, unlike the "{}" other tests send. The error location is the
  // body as a whole, not one of its members.
  const auto bodiless = routes.call("POST", "/registrations/" + ID + "/pin");
  ASSERT_EQ(bodiless.status, 422);
  EXPECT_EQ(base::write_json(bodiless.json().at("detail").at(0).at("loc")), R"(["body"])");
  // Duplicates are caught by a rule over the whole list, and its message reaches the client
  // exactly as written, with no prefix.
  const auto rule = routes.call("POST", "/analyze", R"({"models":["a","a"]})", "k");
  EXPECT_EQ(base::write_json(rule.json().at("detail").at(0).at("msg")),
            R"("models must be unique")");
}

// Covers the integration document while Ollama answers, and the narrower list routes that show
// parts of the same data.
TEST(OllamaRouteIntegration, TheLiveInventoryRecordsItsEndpointAndItsRegistrations) {
  OllamaRoutes routes;
  routes.add_model("alpha:1", 64);
  const std::string own = routes.add_registration("alpha")["id"].as_string();
  // A registration of another endpoint is not this endpoint's.
  const auto repository = routes.repository();
  // Observing a second base URL gives a second endpoint with its own id. A registration stored
  // under it lets the test tell "this endpoint's" from "every endpoint's".
  const std::string other_endpoint =
      repository.observe_endpoint("http://127.0.0.1:1", "0.6.2", {})["id"].as_string();
  base::JsonObject recipe = ollama_recipe::recipe_from_show("beta", {}, "0.6.2", {});
  // Stored straight through the repository, because the fixture's helper ties its registrations to
  // the endpoint under test.
  repository.register_member({.endpoint_id = other_endpoint,
                              .archive_path = "/a",
                              .archive_sha256 = std::string(64, 'a'),
                              .family_name = "f",
                              .member_label = "q4",
                              .member_sha256 = std::string(64, 'b'),
                              .recipe = recipe,
                              .public_name = "beta"});

  const auto answer = routes.call("GET", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json document = answer.json();
  // ElementsAre checks order as well as presence, so moving a member in the document breaks this
  // test just as removing one does.
  EXPECT_THAT(keys_of(document),
              ElementsAre("format", "version", "endpoint", "capabilities", "models", "running",
                          "family_candidates", "errors", "totals", "policy", "registrations",
                          "hydrations", "compactions", "protected_families", "gateway"));
  EXPECT_EQ(document.at("format"), Json("vellox-ollama-integration"));
  EXPECT_EQ(document.at("version"), Json(2));
  const Json& endpoint = document.at("endpoint");
  EXPECT_THAT(keys_of(endpoint), ElementsAre("base_url", "state", "version", "loopback", "id"));
  EXPECT_EQ(endpoint.at("state"), Json("connected"));
  // Registering alpha again is a way to read the endpoint id from the stored record. It cannot
  // disturb the checks on `document`, which was fetched before, and it leaves a single alpha
  // registration, as the count further down shows.
  EXPECT_EQ(endpoint.at("id"), routes.add_registration("alpha")["endpoint_id"]);
  EXPECT_EQ(endpoint.at("id").as_string().size(), 32u);
  // Two registrations are stored by the time of the request, but the one for beta belongs to the
  // other endpoint and is left out.
  ASSERT_EQ(document.at("registrations").size(), 1u);
  EXPECT_EQ(document.at("registrations").at(0).at("id"), Json(own));
  EXPECT_EQ(document.at("models").at(0).at("eligible"), Json(true));
  // The whole policy is compared as text, so the default mode and the order of the available modes
  // are both fixed. That order is the one rank() relies on.
  EXPECT_EQ(
      base::write_json(document.at("policy")),
      R"({"mode":"disabled","available_modes":["disabled","inventory","protect","gateway","compact"]})");
  // With no helper running, the status still names the address where the gateway would be. Only
  // `available` and `state` say that it is not there.
  EXPECT_EQ(base::write_json(document.at("gateway")),
            R"({"available":false,"format":"vellox-ollama-helper-status","version":1,)"
            R"("state":"unavailable","persistent":true,"gateway":"http://127.0.0.1:17666",)"
            R"("path":"http://127.0.0.1:17666","persistent_helper":true})");
  EXPECT_THAT(keys_of(document.at("protected_families")), ElementsAre("families", "rejected"));
  // The same endpoint again, and POST "/scan" answers the same document.
  const Json scanned = routes.call("POST", "/scan").json();
  // Scanning must find the known endpoint again instead of creating another, otherwise the
  // registrations tied to the old id would drop out of the document.
  EXPECT_EQ(scanned.at("endpoint").at("id"), endpoint.at("id"));
  EXPECT_EQ(scanned.at("models"), document.at("models"));

  const Json models = routes.call("GET", "/models").json();
  EXPECT_THAT(keys_of(models), ElementsAre("count", "models"));
  EXPECT_EQ(models.at("count"), Json(1));
  const Json registrations = routes.call("GET", "/registrations").json();
  EXPECT_THAT(keys_of(registrations), ElementsAre("count", "registrations"));
  // Alpha and beta make 2. The integration document showed 1 because it filters by endpoint, and
  // this route does not.
  EXPECT_EQ(registrations.at("count"), Json(2));  // every endpoint's
  // The record is stored with an archive path, but the route keeps that server path out of its
  // answer.
  EXPECT_EQ(registrations.at("registrations").at(0).find("archive_path"), nullptr);
  routes.add_hydration(own);
  const Json hydrations = routes.call("GET", "/hydrations").json();
  EXPECT_THAT(keys_of(hydrations), ElementsAre("count", "hydrations"));
  EXPECT_EQ(hydrations.at("count"), Json(1));
  EXPECT_EQ(hydrations.at("hydrations").at(0).at("registration_id"), Json(own));
}

// Two fallbacks when Ollama does not answer. With no store on disk the document takes a fixed
// "unavailable" shape; with a store it describes an installed but stopped Ollama.
TEST(OllamaRouteIntegration, WithoutTheServerTheStoreOnDiskOrTheUnavailableShapeAnswers) {
  {
    OllamaRoutes routes({.helper = Helper::managed, .ollama_running = false});
    routes.add_registration("anywhere");
    const Json document = routes.call("GET", "").json();
    // Same members as the live document but in another order: here `policy` comes third, before
    // `endpoint`. The endpoint also has no `id`, as the next check shows.
    EXPECT_THAT(keys_of(document),
                ElementsAre("format", "version", "policy", "endpoint", "capabilities", "models",
                            "running", "family_candidates", "errors", "totals", "registrations",
                            "hydrations", "compactions", "protected_families", "gateway"));
    EXPECT_EQ(base::write_json(document.at("endpoint")),
              R"({"base_url":null,"state":"unavailable","version":null,"loopback":true})");
    EXPECT_EQ(base::write_json(document.at("capabilities")),
              R"({"inventory":false,"gateway":false,"native_remote_tags":false})");
    EXPECT_EQ(base::write_json(document.at("errors")), R"([{"reason":"ollama_unavailable"}])");
    EXPECT_EQ(base::write_json(document.at("totals")),
              R"({"models":0,"running":0,"eligible":0,"source_bytes":0})");
    // With no endpoint id to filter by, the document lists all stored registrations, so they stay
    // visible while the server is away.
    EXPECT_EQ(document.at("registrations").size(), 1u);  // of every endpoint
    EXPECT_EQ(routes.call("GET", "/models").body, R"({"count":0,"models":[]})");
    // With a ready helper the gateway capability is there.
    static_cast<ollama_helper::ManagedOllamaControlClient&>(*routes.control).ensure();
    // The helper's readiness is read on each request, so the same fixture now reports the gateway
    // although Ollama itself is still stopped.
    const Json ready = routes.call("GET", "").json();
    EXPECT_EQ(ready.at("capabilities").at("gateway"), Json(true));
    EXPECT_EQ(ready.at("gateway").at("state"), Json("ready"));
    EXPECT_EQ(ready.at("gateway").at("path"), Json("http://127.0.0.1:17666"));
    EXPECT_EQ(ready.at("gateway").at("persistent_helper"), Json(true));
  }
  {
    OllamaRoutes routes({.ollama_running = false});
    // An empty manifests directory is enough for the store to be recognised. No model has to be in
    // it.
    fs::create_directories(routes.store() / "manifests");
    const Json document = routes.call("GET", "").json();
    EXPECT_EQ(document.at("endpoint").at("state"), Json("installed"));
    EXPECT_TRUE(document.at("endpoint").at("version").is_null());
    // Unlike the unavailable shape, an installed store has an endpoint id. The version stays null
    // because only a running server can report it.
    EXPECT_EQ(document.at("endpoint").at("id").as_string().size(), 32u);
    EXPECT_EQ(document.at("errors").at(0).at("reason"), Json("ollama_not_running"));
    // Only Ollama itself answering lets analysis be queued.
    routes.set_mode("inventory");
    // The mode is open, so this 409 comes from the live-server check: a store found on disk does
    // not stand in for a running server.
    EXPECT_EQ(answer_of(routes.call("POST", "/analyze", R"({"models":["a:1"]})", "k")),
              "409 ollama_unavailable");
  }
}

// Walks the policy up and down through one fixture. The helper must run exactly while the mode is
// gateway or compact, and the order of the calls matters because each step starts from the mode
// the last one left.
TEST(OllamaRoutePolicy, TheModeStartsAndStopsTheHelper) {
  OllamaRoutes routes({.helper = Helper::managed});
  auto put = [&](const std::string& mode) {
    return routes.call("PUT", "/policy", R"({"mode":")" + mode + "\"}");
  };
  const auto inventory = put("inventory");
  ASSERT_EQ(inventory.status, 200) << inventory.body;
  EXPECT_THAT(keys_of(inventory.json()), ElementsAre("mode", "helper"));
  EXPECT_EQ(inventory.json().at("helper").at("state"), Json("unavailable"));  // not started
  // The status alone could hide a started helper, so the test also looks for the file it leaves in
  // the runtime directory. The same file must be gone again after leaving the gateway range.
  EXPECT_FALSE(fs::exists(routes.runtime() / "helper.json"));

  const auto gateway = put("gateway");
  ASSERT_EQ(gateway.status, 200) << gateway.body;
  EXPECT_EQ(gateway.json().at("mode"), Json("gateway"));
  EXPECT_EQ(gateway.json().at("helper").at("state"), Json("ready"));
  // Kept to prove identity later: moving from gateway to compact must return this same pid, since
  // a restart would show a different one.
  const Json pid = gateway.json().at("helper").at("pid");
  // Into compact the helper is ensured again (the same one) and not stopped.
  const auto compact = put("compact");
  EXPECT_EQ(compact.json().at("helper").at("pid"), pid);
  EXPECT_EQ(routes.call("GET", "").json().at("policy").at("mode"), Json("compact"));
  // Out of the gateway range it is stopped.
  const auto protect = put("protect");
  ASSERT_EQ(protect.status, 200);
  EXPECT_EQ(protect.json().at("mode"), Json("protect"));
  EXPECT_EQ(protect.json().at("helper").at("state"), Json("unavailable"));
  EXPECT_FALSE(fs::exists(routes.runtime() / "helper.json"));
  // An unknown mode is refused by validation, so it reaches neither the stored policy nor the
  // helper.
  EXPECT_EQ(put("off").status, 422);
}

// Two ways of having no helper, with opposite results: a start that was tried and failed refuses
// the change, while a client that has no means of starting one lets it through.
TEST(OllamaRoutePolicy, AHelperThatCannotStartKeepsThePreviousMode) {
  {
    OllamaRoutes routes({.helper = Helper::without_program});
    routes.set_mode("protect");
    EXPECT_EQ(answer_of(routes.call("PUT", "/policy", R"({"mode":"gateway"})")),
              "409 ollama_helper_unavailable");
    // Reads the mode back through another route, which shows that the refused change was not
    // stored before the helper failed.
    EXPECT_EQ(routes.call("GET", "").json().at("policy").at("mode"), Json("protect"));
  }
  {
    // A client that cannot start a helper stores the mode; the gated routes then wait for one.
    OllamaRoutes routes({.helper = Helper::gone});
    routes.set_mode("compact");
    const auto answer = routes.call("PUT", "/policy", R"({"mode":"gateway"})");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json().at("helper").at("state"), Json("unavailable"));
    // Recovery needs compact (4) and the policy is now gateway (3), so the mode check answers
    // first. Getting this error instead of the helper's also proves that the new mode was stored.
    EXPECT_EQ(answer_of(routes.call("POST", "/recover", "", "k")), "403 ollama_compact_disabled");
    // Leaving the range asks the gone helper to stop; its failure does not undo the change.
    EXPECT_EQ(routes.call("PUT", "/policy", R"({"mode":"disabled"})").status, 200);
    EXPECT_EQ(routes.repository().policy_mode(), "disabled");
  }
}

// Follows requests into the queue: what a job records, how keys replay, and how the number of
// models picks the codec.
TEST(OllamaRouteJobs, AnalyzeAndProtectQueueTheEligibleModelsWithTheirSizes) {
  OllamaRoutes routes;
  // add_model() returns the model's size in bytes, which the job's total is later compared with.
  // The two sizes are given differently so that a total built from one model alone would not
  // match.
  const std::uint64_t a = routes.add_model("a:1", 64);
  const std::uint64_t b = routes.add_model("b:1", 128);
  // Its modelfile names the model itself instead of a file, so there is no source to read and the
  // model is not eligible.
  routes.ollama.add_model("plain:1", {{"modelfile", "FROM plain:1"}});  // no readable source
  routes.set_mode("protect");

  const auto analyzed = routes.call("POST", "/analyze", R"({"models":["b:1","a:1"]})", "an-1");
  ASSERT_EQ(analyzed.status, 202) << analyzed.body;
  const Json job = analyzed.json();
  EXPECT_EQ(job.at("operation"), Json("ollama_analyze"));
  EXPECT_EQ(job.at("status"), Json("queued"));
  const std::string url = routes.ollama.url();
  // The base URL of the server is added by the route, and the models keep the order of the
  // request, b before a, rather than being sorted.
  EXPECT_EQ(job.at("parameters"),
            base::parse_json(R"({"base_url":")" + url + R"(","models":["b:1","a:1"]})"));
  EXPECT_EQ(job.at("artifact_id"), Json(job_subject(job.at("parameters"))));
  EXPECT_EQ(job.at("total_bytes"), Json(a + b));
  // The same request again is the same job; another body under the key is refused.
  EXPECT_EQ(routes.call("POST", "/analyze", R"({"models":["b:1","a:1"]})", "an-1").json().at("id"),
            job.at("id"));
  EXPECT_EQ(answer_of(routes.call("POST", "/analyze", R"({"models":["a:1"]})", "an-1")),
            "409 idempotency_conflict");
  // One ineligible model refuses the whole request, so the eligible a:1 is not queued alone. An
  // unknown model, checked next, gets the same code as an ineligible one.
  EXPECT_EQ(answer_of(routes.call("POST", "/analyze", R"({"models":["a:1","plain:1"]})", "an-2")),
            "409 ollama_model_not_eligible");
  EXPECT_EQ(answer_of(routes.call("POST", "/analyze", R"({"models":["absent:1"]})", "an-3")),
            "409 ollama_model_not_eligible");

  const auto one = routes.call("POST", "/protect",
                               R"({"models":["a:1"],"name":"solo","parent_model":"a:1"})", "p-1");
  ASSERT_EQ(one.status, 202) << one.body;
  // The request names no codec. For a single model the route fills in "zediduradi-v1" and allows
  // falling back; the pair below gets "generic-v1" with no fallback. Which archive names block a
  // request follows from this choice.
  EXPECT_EQ(
      one.json().at("parameters"),
      base::parse_json(
          R"({"base_url":")" + url +
          R"(","models":["a:1"],"name":"solo","parent_model":"a:1","codec":"zediduradi-v1","allow_codec_fallback":true})"));
  EXPECT_EQ(one.json().at("total_bytes"), Json(a));
  const auto two = routes.call(
      "POST", "/protect", R"({"models":["a:1","b:1"],"name":"pair","parent_model":"b:1"})", "p-2");
  ASSERT_EQ(two.status, 202) << two.body;
  EXPECT_EQ(two.json().at("parameters").at("codec"), Json("generic-v1"));
  EXPECT_EQ(two.json().at("parameters").at("allow_codec_fallback"), Json(false));
  // Three jobs: an-1, p-1 and p-2. The replay of an-1 and the refused requests have added none.
  EXPECT_EQ(routes.jobs().size(), 3u);
}

// The check goes by file name alone: the archives hold just "x" and still block, so a damaged
// archive is not overwritten by a new one.
TEST(OllamaRouteJobs, AnExistingArchiveOfTheFamilyBlocksProtection) {
  OllamaRoutes routes;
  routes.add_model("a:1");
  routes.add_model("b:1");
  routes.set_mode("protect");
  const fs::path families = routes.families();
  base::testing::write_file(families / "generic.gguffamily.vellox", "x");
  base::testing::write_file(families / "intra.zediduradi.vellox", "x");
  // The link's target does not exist, so a plain existence test that follows links would report
  // the name as free. It must count as taken.
  fs::create_symlink(families / "nowhere", families / "dangling.gguffamily.vellox");
  struct Case {
    std::string models;
    std::string name;
    std::string expected;
  };
  int key = 0;
  // The pair may use "intra" because two models are packed only in the generic form, and the file
  // there has the other suffix. It is still refused "generic", where that very name is taken.
  for (const Case& c : std::vector<Case>{
           // One model may fall back to the generic form, so that one blocks it too.
           {R"(["a:1"])", "generic", "409 model_family_already_exists"},
           {R"(["a:1"])", "intra", "409 model_family_already_exists"},
           {R"(["a:1"])", "dangling", "409 model_family_already_exists"},
           {R"(["a:1","b:1"])", "generic", "409 model_family_already_exists"},
           {R"(["a:1","b:1"])", "intra", "202"},
       }) {
    const auto answer = routes.call(
        "POST", "/protect",
        R"({"models":)" + c.models + R"(,"name":")" + c.name + R"(","parent_model":"a:1"})",
        "k" + std::to_string(key++));
    EXPECT_EQ(answer_of(answer), c.expected) << c.models << " " << c.name;
  }
}

// Covers the way from a family name to exactly one regular archive file, and what the route
// answers when that fails or the archive is bad.
TEST(OllamaRouteValidate, VerifiesTheOneArchiveOfTheFamily) {
  OllamaRoutes routes;  // policy "disabled": validation needs none
  const fs::path families = routes.families();
  app::testing::pack_managed_gguf_family(routes.app->scratch() / "work", families, "Tiny");
  // No idempotency key is passed, since validation answers at once with 200 and queues no job.
  auto validate = [&](const std::string& body) { return routes.call("POST", "/validate", body); };

  const auto whole = validate(R"({"family":"Tiny"})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_THAT(keys_of(whole.json()), ElementsAre("verified", "verification", "family"));
  EXPECT_EQ(whole.json().at("verified"), Json(true));
  // Only the member names of the verification are compared, while the family is compared in full
  // with what the library returns for the same file.
  EXPECT_EQ(
      keys_of(whole.json().at("verification")),
      keys_of(model_family_service::verify_gguf_model_family(families / "Tiny.gguffamily.vellox")));
  EXPECT_EQ(
      whole.json().at("family"),
      model_family_service::inspect_gguf_model_family(families / "Tiny.gguffamily.vellox").second);
  EXPECT_EQ(validate(R"({"family":"Tiny","member":"q5_0"})").status, 200);
  // Member labels are matched exactly: "q5_0" is found and "Q5_0" is not.
  EXPECT_EQ(answer_of(validate(R"({"family":"Tiny","member":"Q5_0"})")),
            "404 model_member_not_found");
  EXPECT_EQ(answer_of(validate(R"({"family":"Absent"})")), "404 model_family_not_found");

  // Four ways for a name not to resolve to one plain file: both archive forms present, a link to a
  // good archive, a dangling link, and a directory with an archive's name. All are answered as
  // ambiguous, even where only one entry exists.
  fs::copy_file(families / "Tiny.gguffamily.vellox", families / "Both.gguffamily.vellox");
  base::testing::write_file(families / "Both.zediduradi.vellox", "x");
  fs::create_symlink(families / "Tiny.gguffamily.vellox", families / "Linked.gguffamily.vellox");
  fs::create_symlink(families / "nowhere", families / "Dangling.zediduradi.vellox");
  fs::create_directories(families / "Folder.gguffamily.vellox");
  for (const char* name : {"Both", "Linked", "Dangling", "Folder"}) {
    EXPECT_EQ(answer_of(validate(std::string(R"({"family":")") + name + "\"}")),
              "409 model_family_ambiguous")
        << name;
  }
  // A damaged archive answers its verifier's message, whatever member is asked for.
  base::testing::write_file(families / "Broken.gguffamily.vellox", "not an archive");
  // Verification fails before the member is looked up, so this gives 409 and not 404
  // model_member_not_found. The text is only checked for being non-empty because it comes from the
  // verifier.
  const auto broken = validate(R"({"family":"Broken","member":"q5_0"})");
  EXPECT_EQ(broken.status, 409);
  EXPECT_FALSE(detail(broken).empty());
}

// Compaction goes ahead only if each confirmation repeats the stored name, tag digest and
// operation. The refusals come first, so that the queue can be checked as empty before the one
// good request.
TEST(OllamaRouteCompact, QueuesOnlyConfirmationsThatStillMatch) {
  OllamaRoutes routes({.helper = Helper::managed});
  routes.set_mode("compact");
  static_cast<ollama_helper::ManagedOllamaControlClient&>(*routes.control).ensure();
  // The arguments are the public name, the size in bytes and the original tag digest. Where the
  // digest is left out the fixture stores "sha256:tag", which is what the matching confirmations
  // below repeat.
  const std::string first = routes.add_registration("First", 4000)["id"].as_string();
  const std::string second = routes.add_registration("Second", 2000)["id"].as_string();
  const std::string untagged =
      routes.add_registration("Untagged", 10, std::nullopt)["id"].as_string();
  const std::string unsized =
      routes.add_registration("Unsized", std::nullopt, "sha256:u")["id"].as_string();
  auto confirmation = [](const std::string& id, const std::string& name,
                         const std::string& digest) {
    return R"({"registration_id":")" + id + R"(","public_name":")" + name +
           R"(","original_tag_digest":")" + digest + R"(","operation":")" +
           std::string(COMPACTION_OPERATION) + R"("})";
  };
  // Takes ids and confirmations separately so that a test can list them in different orders or let
  // them disagree. A comma is put before every element but the first, so ids x and y become
  // "x","y".
  auto compact = [&](const std::vector<std::string>& ids,
                     const std::vector<std::string>& confirmations, const std::string& key) {
    std::string body = R"({"registration_ids":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) body += (i ? ",\"" : "\"") + ids[i] + "\"";
    body += R"(],"confirmations":[)";
    for (std::size_t i = 0; i < confirmations.size(); ++i)
      body += (i ? "," : "") + confirmations[i];
    return routes.call("POST", "/compact", body + "]}", key);
  };
  // A missing registration is found before a stale confirmation.
  EXPECT_EQ(answer_of(compact(
                {first, ID},
                {confirmation(first, "first", "sha256:tag"), confirmation(ID, "x", "y")}, "c-1")),
            "404 registration_not_found");
  // "first" against the stored "First": names are compared with their case, so this confirmation
  // is stale.
  EXPECT_EQ(answer_of(compact({first}, {confirmation(first, "first", "sha256:tag")}, "c-2")),
            "409 ollama_compaction_confirmation_changed");
  EXPECT_EQ(answer_of(compact({first}, {confirmation(first, "First", "sha256:other")}, "c-3")),
            "409 ollama_compaction_confirmation_changed");
  // A registration without a tag digest cannot be confirmed at all. The text "null" must not be
  // taken for the absent value.
  EXPECT_EQ(answer_of(compact({untagged}, {confirmation(untagged, "Untagged", "null")}, "c-4")),
            "409 ollama_compaction_confirmation_changed");
  EXPECT_TRUE(routes.jobs().empty());

  // The confirmations are in another order than the ids, so they have to be matched by
  // registration id and not by position. The queued job keeps the order of the ids.
  const auto queued = compact(
      {second, first, unsized},
      {confirmation(first, "First", "sha256:tag"), confirmation(unsized, "Unsized", "sha256:u"),
       confirmation(second, "Second", "sha256:tag")},
      "c-5");
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(queued.json().at("operation"), Json("ollama_compact_inventory"));
  EXPECT_EQ(queued.json().at("parameters"),
            base::parse_json(R"({"registration_ids":[")" + second + R"(",")" + first + R"(",")" +
                             unsized + R"("]})"));
  // 4000 from First plus 2000 from Second. Unsized has no known size and adds 0 rather than
  // blocking the job or making the total unknown.
  EXPECT_EQ(queued.json().at("total_bytes"), Json(6000));
}

// Compact is the mode used here because recovery needs it, and the gateway routes in the table
// stay open in it too.
TEST(OllamaRouteRegistrations, EachRouteQueuesItsJobForAStoredRegistration) {
  OllamaRoutes routes({.helper = Helper::managed});
  routes.set_mode("compact");
  static_cast<ollama_helper::ManagedOllamaControlClient&>(*routes.control).ensure();
  const std::string id = routes.add_registration("Model")["id"].as_string();
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string operation;
    std::string parameters;
  };
  // Left without its closing brace on purpose, so each case can close it directly or add its
  // further members first.
  const std::string rid = R"({"registration_id":")" + id + "\"";
  int key = 0;
  // The expected parameters show the defaults the routes write out: an omitted nonce is stored as
  // null and releasing a hydration stores force as false. The position of a row sets its key, and
  // the replay check further down depends on that.
  for (const Case& c : std::vector<Case>{
           {"POST", "/recover", "", "ollama_recover_compactions", "{}"},
           {"POST", "/registrations/" + id + "/hydrate", "", "ollama_hydrate", rid + "}"},
           {"POST", "/registrations/" + id + "/load", "", "ollama_load", rid + "}"},
           {"POST", "/registrations/" + id + "/unload", "", "ollama_unload", rid + "}"},
           {"POST", "/registrations/" + id + "/verify-inference", "{}", "ollama_verify_inference",
            rid + R"(,"nonce":null})"},
           {"POST", "/registrations/" + id + "/verify-inference", R"({"nonce":"n0nce"})",
            "ollama_verify_inference", rid + R"(,"nonce":"n0nce"})"},
           {"DELETE", "/registrations/" + id + "/hydration", "", "ollama_release_hydration",
            rid + R"(,"force":false})"},
       }) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto answer = routes.call(c.method, c.path, c.body, "r-" + std::to_string(key++));
    ASSERT_EQ(answer.status, 202) << answer.body;
    EXPECT_EQ(answer.json().at("operation"), Json(c.operation));
    EXPECT_EQ(answer.json().at("parameters"), base::parse_json(c.parameters));
    EXPECT_EQ(answer.json().at("total_bytes"), Json(0));
  }
  // "abc" is refused where "n0nce" was accepted above, so the nonce is validated before a job is
  // made.
  EXPECT_EQ(
      routes.call("POST", "/registrations/" + id + "/verify-inference", R"({"nonce":"abc"})", "r-x")
          .status,
      422);
  // A key is one request: the same route and registration replays, anything else conflicts.
  EXPECT_EQ(routes.call("POST", "/registrations/" + id + "/load", "", "r-2").json().at("id"),
            routes.call("POST", "/registrations/" + id + "/load", "", "r-2").json().at("id"));
  EXPECT_EQ(answer_of(routes.call("POST", "/registrations/" + id + "/unload", "", "r-2")),
            "409 idempotency_conflict");
  // One job for each row of the table. The refused nonce, the replays and the conflict have stored
  // nothing more.
  EXPECT_EQ(routes.jobs().size(), 7u);
}

// The counterpart of the gate test, where the same request got 409 with Ollama stopped. The test
// adds neither the family nor the model it names, so a 202 shows they are not looked up when the
// job is queued.
TEST(OllamaRouteRegistrations, RegisterNeedsTheLiveServer) {
  OllamaRoutes routes({.helper = Helper::managed});
  routes.set_mode("gateway");
  static_cast<ollama_helper::ManagedOllamaControlClient&>(*routes.control).ensure();
  const std::string body =
      R"({"family":"fam","member":"q4","source_model":"a:1","public_name":"Public"})";
  const auto queued = routes.call("POST", "/registrations", body, "reg-1");
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(queued.json().at("operation"), Json("ollama_register"));
  EXPECT_EQ(queued.json().at("parameters"),
            base::parse_json(
                R"({"base_url":")" + routes.ollama.url() +
                R"(","family":"fam","member":"q4","source_model":"a:1","public_name":"Public"})"));
}

// Deleting and pinning answer directly with 200 instead of queueing a job. The registration must
// survive each refusal, so the test checks the record after them.
TEST(OllamaRouteRegistrations, DeletingAndPinningChangeOnlyTheRecords) {
  OllamaRoutes routes({.helper = Helper::managed});
  routes.set_mode("gateway");
  static_cast<ollama_helper::ManagedOllamaControlClient&>(*routes.control).ensure();
  const std::string bare = routes.add_registration("Bare")["id"].as_string();
  const std::string hydrated = routes.add_registration("Hydrated")["id"].as_string();
  routes.add_hydration(hydrated);

  // A hydrated registration cannot be deleted until its hydration is released, otherwise the
  // hydration would be left pointing at a record that is gone.
  EXPECT_EQ(answer_of(routes.call("DELETE", "/registrations/" + hydrated)),
            "409 release_hydration_first");
  EXPECT_TRUE(routes.repository().registration(hydrated).has_value());
  EXPECT_EQ(answer_of(routes.call("DELETE", "/registrations/" + ID)), "404 registration_not_found");

  // While a hydration of the registration holds its lease, the registration stays.
  const auto repository = routes.repository();
  // Takes the lease by the same name the delete route uses, "hydrate:" plus the id, to stand for a
  // hydration in progress. Changing that name on one side only would let a delete run in the
  // middle of a hydration.
  const auto token = repository.acquire_operation("hydrate:" + bare, 60);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(answer_of(routes.call("DELETE", "/registrations/" + bare)), "409 registration_busy");
  EXPECT_TRUE(repository.registration(bare).has_value());
  // Must come before the next delete, which would otherwise be refused as busy again. The token
  // shows that the caller is the holder.
  repository.release_operation("hydrate:" + bare, *token);

  const auto deleted = routes.call("DELETE", "/registrations/" + bare);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // Only the record goes; the answer tells the client that the archive behind it was kept.
  EXPECT_EQ(deleted.body, R"({"id":")" + bare + R"(","deleted":true,"archive_preserved":true})");
  EXPECT_FALSE(repository.registration(bare).has_value());
  // The delete let go of the lease it took.
  const auto again = repository.acquire_operation("hydrate:" + bare, 60);
  EXPECT_TRUE(again.has_value());

  const auto pinned = routes.call("POST", "/registrations/" + hydrated + "/pin", "{}");
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  // The answer is the hydration's record, not the registration's: `registration_id` is a member
  // beside its own `id`.
  EXPECT_THAT(
      keys_of(pinned.json()),
      ElementsAre("id", "registration_id", "internal_name", "model_digest", "weight_digests",
                  "bytes", "state", "pinned", "active_requests", "last_used_at", "created_at"));
  // The body was "{}", so leaving `pinned` out means true. Unpinning has to be asked for with an
  // explicit false, as the next request does.
  EXPECT_EQ(pinned.json().at("pinned"), Json(true));
  EXPECT_EQ(routes.call("POST", "/registrations/" + hydrated + "/pin", R"({"pinned":false})")
                .json()
                .at("pinned"),
            Json(false));
  const std::string unhydrated = routes.add_registration("Unhydrated")["id"].as_string();
  // The pin is kept on the hydration, so a registration that exists but has none gives 409 rather
  // than 404.
  EXPECT_EQ(answer_of(routes.call("POST", "/registrations/" + unhydrated + "/pin", "{}")),
            "409 hydration_not_found");
  EXPECT_TRUE(routes.jobs().empty());
}

// Pins down the full list of routes with their success statuses, in the order they are registered.
// Adding, moving or dropping a route has to be matched here.
TEST(OllamaRouteAssembly, TheRouterServesItsTableUnderThePrefix) {
  OllamaRoutes routes;
  std::vector<std::string> table;
  for (const base::http::Route& route : routes.app->app().http().router().routes()) {
    // The application's router also holds routes from other parts of the console, and those are
    // skipped.
    if (!route.path.starts_with(PREFIX)) continue;
    table.push_back(route.method + " " + route.path.substr(PREFIX.size()) + " " +
                    std::to_string(route.status));
  }
  // The first entry has two spaces because the route's path is the prefix itself, which leaves an
  // empty string between method and status.
  EXPECT_THAT(table,
              ElementsAre("GET  200", "PUT /policy 200", "POST /scan 200", "GET /models 200",
                          "GET /registrations 200", "GET /hydrations 200", "POST /analyze 202",
                          "POST /protect 202", "POST /validate 200", "POST /compact 202",
                          "POST /recover 202", "POST /registrations 202",
                          "DELETE /registrations/{registration_id} 200",
                          "POST /registrations/{registration_id}/hydrate 202",
                          "POST /registrations/{registration_id}/load 202",
                          "POST /registrations/{registration_id}/verify-inference 202",
                          "POST /registrations/{registration_id}/unload 202",
                          "DELETE /registrations/{registration_id}/hydration 202",
                          "POST /registrations/{registration_id}/pin 200"));
  // The prefix itself answers, without a trailing slash.
  EXPECT_EQ(routes.call("GET", "").status, 200);
  // Sent through the application with the full path, since routes.call() adds the prefix itself.
  EXPECT_EQ(routes.app->call("GET", "/api/v1/integrations/ollama/").status, 404);
}

// Joins both halves: the jobs are queued over HTTP and then run by a real worker, which shows that
// the parameters the routes store are ones the worker can read.
TEST(OllamaRouteAssembly, TheWorkerRunsWhatTheRoutesQueue) {
  OllamaRoutes routes({.helper = Helper::managed});
  routes.set_mode("compact");
  static_cast<ollama_helper::ManagedOllamaControlClient&>(*routes.control).ensure();
  const std::string id = routes.add_registration("Model")["id"].as_string();
  const auto recover = routes.call("POST", "/recover", "", "w-1");
  ASSERT_EQ(recover.status, 202) << recover.body;
  const auto verify =
      routes.call("POST", "/registrations/" + id + "/verify-inference", "{}", "w-2");
  ASSERT_EQ(verify.status, 202) << verify.body;
  // The worker has to share the application's job database, catalog and Ollama runtime database,
  // otherwise it would not see the queued jobs or the registration they name.
  worker::JobWorker job_worker(routes.app->state().database, routes.app->catalog(),
                               {.ollama_database = routes.app->state().ollama_database});
  // Each call runs one job and returns true if it did, so two calls are needed for the two jobs. A
  // failing job still counts as run, as the verify job shows.
  ASSERT_TRUE(job_worker.run_one());
  ASSERT_TRUE(job_worker.run_one());
  const auto job = [&](const app::testing::HttpAnswer& queued) {
    return *routes.app->state().jobs->get(queued.json().at("id").as_string());
  };
  // Nothing to recover; the registration has no hydration to verify, which the job reports
  // in the manager's words rather than as malformed parameters.
  EXPECT_EQ(job(recover).at("status"), Json("completed")) << base::write_json(job(recover));
  EXPECT_EQ(job(verify).at("status"), Json("failed"));
  // A failed status alone would also fit a job whose parameters could not be read, so the record
  // is searched to rule that case out.
  EXPECT_EQ(base::write_json(job(verify)).find("malformed"), std::string::npos)
      << base::write_json(job(verify));
}

// Checks that a runtime database whose schema version does not fit is refused at start, instead of
// being used by the routes later.
TEST(OllamaRouteAssembly, ARuntimeDatabaseAtAnotherSchemaStopsTheApplication) {
  base::testing::TempDir temp;
  const auto database =
      std::make_shared<ollama_runtime_database::OllamaRuntimeDatabase>(temp.path() / "runtime.db");
  database->migrate();
  {
    base::sqlite::Connection connection = database->connect();
    // The database is migrated fully and then loses the record of version 2, so the tables are in
    // place but the recorded version is no longer the expected one.
    connection.execute("DELETE FROM schema_migration WHERE version = 2");
    connection.commit();
  }
  app::testing::AppHarnessOptions options = app::testing::plain_options();
  // Starting is put off so that the exception is thrown inside EXPECT_THROW below and not while
  // the harness is being built.
  options.start = false;
  // The shared pointer is captured by value, which keeps the database alive for as long as the
  // options hold this function.
  options.configure = [database](app::CreateAppOptions& create) {
    create.ollama_database = database;
  };
  app::testing::AppHarness harness(std::move(options));
  EXPECT_THROW(harness.start(), errors::VelloxError);
}

}  // namespace
}  // namespace vellox::console::ollama_api
