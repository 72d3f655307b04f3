// The local model library routes on the real console application over loopback HTTP, with real
// discovery on an empty machine (a home folder of the test's own), a real job queue and the real
// policy file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/library/local_model_policy.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::local_models {
namespace {

namespace fs = std::filesystem;
using app::testing::AppHarness;
using app::testing::AppHarnessOptions;
using app::testing::HttpAnswer;
using base::Json;

// Each test gets its own home folder and console application. The home folder is declared first
// because the harness reads its path while being constructed. The model variables are unset so
// that models on the developer's machine cannot enter the discovery.
class LocalModelsRoutes : public ::testing::Test {
 protected:
  base::testing::TempDir home;
  AppHarness harness{AppHarnessOptions{.environment = {{"HOME", home.path().string()},
                                                       {"VELLOX_LMSTUDIO_MODELS", std::nullopt},
                                                       {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                                       {"VELLOX_MODEL_CACHE", std::nullopt},
                                                       {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt},
                                                       {"VELLOX_RAZOD_MODEL_ROOT", std::nullopt}}}};

  // A status other than 200 is recorded as a failure with the body shown, and the body is still
  // parsed.
  Json listing() {
    const HttpAnswer answer = harness.call("GET", "/api/v1/local-models");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  // Puts the job straight into the queue, past the routes and their checks, so a test can create
  // active work that a route would refuse. Returns the job id for cancelling it later.
  std::string queue(const std::string& operation, const std::string& key) {
    return app::testing::queue_job(harness, operation, "local-models", key).at("id").as_string();
  }
  // Keeps the order of the document, since the order of blockers is part of what the tests check.
  static std::vector<std::string> blocker_codes(const Json& document) {
    std::vector<std::string> codes;
    for (const Json& blocker : document.at("action").at("blockers").as_array()) {
      codes.push_back(blocker.at("code").as_string());
    }
    return codes;
  }
};

// Lists twice with a change of consent in between, to tell the live parts of the answer from the
// cached ones.
TEST_F(LocalModelsRoutes, ListingAnswersTheDocumentWithTheLiveConsent) {
  const Json first = listing();
  // Pins the order of the top-level keys as well as their names.
  EXPECT_THAT(
      app::testing::keys_of(first),
      ::testing::ElementsAre("format", "version", "automatic", "read_only", "automation", "disk",
                             "totals", "runtimes", "models", "full_scan", "families",
                             "protected_families", "action", "residency", "rejected"));
  EXPECT_EQ(first.at("format").as_string(), "vellox-local-model-discovery");
  EXPECT_EQ(first.at("automation").at("enabled"), Json(false));
  EXPECT_TRUE(first.at("automation").at("retry_blocker").is_null());
  EXPECT_EQ(first.at("full_scan").at("running"), Json(false));
  // The first listing also leaves a discovery snapshot in the state folder.
  EXPECT_TRUE(fs::is_regular_file(harness.state_folder() / std::string(detail::SNAPSHOT_NAME)));

  // Consent changes show at once, though the document comes from the cache.
  local_model_policy::LocalModelPolicyStore(harness.state_folder())
      .set_automatic_protection(Json(true));
  const Json second = listing();
  EXPECT_EQ(second.at("automation").at("enabled"), Json(true));
  EXPECT_TRUE(second.at("automation").at("enabled_at").is_string());
  EXPECT_EQ(second.at("totals"), first.at("totals"));  // savings added to each copy only

  // The session layer covers these routes like every console route.
  EXPECT_EQ(harness.call("GET", "/api/v1/local-models", "", {}, false).status, 401);
}

// Queues each set of jobs, looks at the listing and cancels them again, so one application serves
// all the cases.
TEST_F(LocalModelsRoutes, ActiveJobsHoldTheOrganizationBack) {
  // The codes are those expected at the head of the blocker list, in order.
  struct Case {
    std::vector<std::string> operations;
    std::vector<std::string> codes;
    bool full_scan_running;
  };
  // A rollback holds nothing back. Protecting a network model gives the same code as a reclaim.
  // With a reclaim and a full scan together, the scan's code comes first because it is put in
  // front last.
  const std::vector<Case> cases = {
      {{"local_models_rollback"}, {}, false},
      {{"network_model_protect"}, {"automatic_model_protection_running"}, false},
      {{"local_models_reclaim", "local_models_full_scan"},
       {"full_model_scan_running", "automatic_model_protection_running"},
       true},
  };
  // Runs on across the cases so that no idempotency key is used twice; a repeated key could find
  // an earlier, cancelled job.
  int key = 0;
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const std::string& operation : c.operations) {
      ids.push_back(queue(operation, "key-" + std::to_string(++key)));
    }
    const Json document = listing();
    std::vector<std::string> codes = blocker_codes(document);
    // Discovery can have blockers of its own behind those of the jobs, so the list is cut to the
    // expected length: with two codes expected, the first two are compared.
    codes.resize(std::min(codes.size(), c.codes.size()));
    EXPECT_EQ(codes, c.codes) << c.operations.front();
    if (!c.codes.empty()) {
      EXPECT_EQ(document.at("action").at("can_start"), Json(false));
      EXPECT_TRUE(document.at("action").at("blockers").as_array().front().at("runtime").is_null());
    }
    EXPECT_EQ(document.at("full_scan").at("running"), Json(c.full_scan_running));
    // The cancelled jobs no longer count as active, which leaves the next case a clean start.
    for (const std::string& id : ids) harness.state().jobs->request_cancel(id);
  }
}

// The job is claimed and then failed with an error other than missing storage, so the listing has
// to ask for a manual retry and not wait for space.
TEST_F(LocalModelsRoutes, FailedReclaimAsksForAManualRetry) {
  const std::string id = queue("local_models_reclaim", "reclaim");
  harness.state().jobs->claim_next();
  harness.state().jobs->fail(id, "operation_failed");
  const Json retry = listing().at("automation").at("retry_blocker");
  EXPECT_EQ(retry.at("code").as_string(), "automatic_model_reclaim_requires_manual_retry");
  EXPECT_EQ(retry.at("source_job_id").as_string(), id);
  // It says how: a manual request.
  EXPECT_EQ(
      base::write_json(retry.at("retry")),
      R"({"method":"POST","path":"/api/v1/local-models/reclaim","body":{"automatic":false}})");
}

// The first listing fills the cache, and then the policy file is broken. The request still fails
// because the policy is read every time, and the client sees a fixed code with no parsing details.
TEST_F(LocalModelsRoutes, DamagedPolicyRefusesTheListing) {
  listing();  // a good cache does not help
  base::testing::write_file(harness.state_folder() / "local-model-policy.json", "{not json");
  const HttpAnswer answer = harness.call("GET", "/api/v1/local-models");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"detail":"local_model_discovery_failed"})");
}

// Follows one idempotency key through a scan's life: accepted, refused while the scan is active,
// and answered with the old job once it has ended. After that come a key owned by another
// operation, invalid keys and a competing reclaim.
TEST_F(LocalModelsRoutes, FullScanQueuesOneScanAtATime) {
  using app::testing::detail;
  using app::testing::key;
  const HttpAnswer queued = harness.call("POST", "/api/v1/local-models/full-scan", "", key("scan"));
  ASSERT_EQ(queued.status, 202) << queued.body;
  const Json job = queued.json();
  EXPECT_EQ(job.at("operation").as_string(), "local_models_full_scan");
  EXPECT_EQ(job.at("artifact_id").as_string(), "local-model-full-scan-v1");
  // Whether the job is new or was found again is not revealed in the answer.
  EXPECT_FALSE(job.as_object().contains("created"));
  const std::string id = job.at("id").as_string();

  // Its own key again while it runs is refused like any other scan request.
  const HttpAnswer again = harness.call("POST", "/api/v1/local-models/full-scan", "", key("scan"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "full_model_scan_already_running");
  EXPECT_EQ(listing().at("full_scan").at("running"), Json(true));

  // Ends the scan, so that the next request gets past the check for running work and reaches the
  // lookup by key.
  harness.state().jobs->request_cancel(id);
  const HttpAnswer finished =
      harness.call("POST", "/api/v1/local-models/full-scan", "", key("scan"));
  EXPECT_EQ(finished.status, 202);
  EXPECT_EQ(finished.json().at("id").as_string(), id);  // the finished job, no new scan

  // The key "rollback" now belongs to a job of another operation. That job is cancelled at once so
  // that the refusal below can come only from the key and not from active work.
  queue("local_models_rollback", "rollback");
  // Finds the rollback through the active jobs; the scan was cancelled above, so a limit of 1 is
  // enough.
  harness.state().jobs->request_cancel(
      harness.state()
          .jobs->list({.limit = 1, .artifact_id = std::nullopt, .active_only = true})
          .front()
          .at("id")
          .as_string());
  const HttpAnswer conflict =
      harness.call("POST", "/api/v1/local-models/full-scan", "", key("rollback"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(detail(conflict), "idempotency_conflict");

  // No key, an empty key and one of 201 characters are all refused as invalid input, before any
  // job is looked up.
  for (const auto& headers : {base::http_client::Headers{}, key(""), key(std::string(201, 'k'))}) {
    EXPECT_EQ(harness.call("POST", "/api/v1/local-models/full-scan", "", headers).status, 422);
  }
  // An active reclaim keeps a scan out as well, under the same code as an active scan.
  queue("local_models_reclaim", "reclaim");
  const HttpAnswer blocked = harness.call("POST", "/api/v1/local-models/full-scan", "", key("new"));
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(detail(blocked), "full_model_scan_already_running");
}

// Switches the consent off, on, on, off and on again, comparing the documents to see which
// timestamps move.
TEST_F(LocalModelsRoutes, AutomationSwitchesTheConsentAndAnswersItsDocument) {
  const auto post = [&](const char* target) {
    const HttpAnswer answer = harness.call("POST", target);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  };
  // Switching off a consent that was never given still records the time of the update, while
  // "enabled_at" stays null.
  const Json never = post("/api/v1/local-models/automation/disable");
  EXPECT_THAT(app::testing::keys_of(never),
              ::testing::ElementsAre("format", "version", "enabled", "enabled_at", "updated_at"));
  EXPECT_EQ(never.at("format").as_string(), "vellox-local-model-automation");
  EXPECT_EQ(never.at("enabled"), Json(false));
  EXPECT_TRUE(never.at("enabled_at").is_null());
  EXPECT_TRUE(never.at("updated_at").is_string());

  const Json enabled = post("/api/v1/local-models/automation/enable");
  EXPECT_EQ(enabled.at("enabled"), Json(true));
  // The whole document is compared, so even "updated_at" must stay the same when nothing changes.
  EXPECT_EQ(post("/api/v1/local-models/automation/enable"), enabled);  // nothing rewritten
  EXPECT_EQ(listing().at("automation").at("enabled"), Json(true));
  post("/api/v1/local-models/automation/disable");
  const Json again = post("/api/v1/local-models/automation/enable");
  // The time of the first consent survives switching off and on again.
  EXPECT_EQ(again.at("enabled_at"), enabled.at("enabled_at"));

  // The file is valid JSON but an array where an object is expected. The switch answers with a
  // code of its own, different from the listing's.
  base::testing::write_file(harness.state_folder() / "local-model-policy.json", "[]");
  const HttpAnswer damaged = harness.call("POST", "/api/v1/local-models/automation/enable");
  EXPECT_EQ(damaged.status, 409);
  EXPECT_EQ(damaged.body, R"({"detail":"local_model_policy_unavailable"})");
}

// Adds one folder, adds it again under another spelling, and then tries paths that must not be
// registered.
TEST_F(LocalModelsRoutes, ModelRootsAreListedAndEachFolderAddedOnce) {
  using app::testing::detail;
  const HttpAnswer empty = harness.call("GET", "/api/v1/local-models/roots");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // The empty registry has a fixed form, so the whole body is compared.
  EXPECT_EQ(empty.body, R"({"format":"vellox-local-model-roots","version":1,"roots":[]})");
  EXPECT_EQ(empty.header("content-type"), "application/json");

  // The answer holds the resolved path, so the expected one is resolved as well; a temporary
  // folder may lie behind a link.
  const fs::path comfy = fs::canonical(home.path()) / "ComfyUI";
  fs::create_directory(comfy);
  const HttpAnswer added =
      harness.call("POST", "/api/v1/local-models/roots?path=" + comfy.string());
  ASSERT_EQ(added.status, 201) << added.body;
  const Json root = added.json();
  EXPECT_THAT(app::testing::keys_of(root),
              ::testing::ElementsAre("id", "path", "runtime", "added_at", "changed"));
  EXPECT_EQ(root.at("path").as_string(), comfy.string());
  EXPECT_EQ(root.at("runtime").as_string(), "comfyui");
  EXPECT_EQ(root.at("changed"), Json(true));
  EXPECT_EQ(added.header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(fs::is_regular_file(harness.state_folder() / "model-roots.json"));

  // The same folder through the home folder's "~": the stored root, unchanged.
  const HttpAnswer again = harness.call("POST", "/api/v1/local-models/roots?path=~/ComfyUI");
  // Adding a known folder again still answers 201. Only "changed" tells the two cases apart, and
  // the id and the time of adding stay those of the first request.
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.json().at("changed"), Json(false));
  EXPECT_EQ(again.json().at("id"), root.at("id"));
  const Json listed = harness.call("GET", "/api/v1/local-models/roots").json();
  ASSERT_EQ(listed.at("roots").as_array().size(), 1u);
  EXPECT_EQ(listed.at("roots").as_array()[0].at("added_at"), root.at("added_at"));

  // The link points at the folder that is already registered and is refused all the same.
  fs::create_directory_symlink(comfy, home.path() / "linked");
  base::testing::write_file(home.path() / "file.safetensors", "x");
  // A link, a regular file, a missing folder and a path ending in an encoded null byte get the
  // same answer, so the client does not learn which check failed.
  for (const std::string& refused :
       {home.path().string() + "/linked", home.path().string() + "/file.safetensors",
        home.path().string() + "/missing", comfy.string() + "%00"}) {
    const HttpAnswer answer = harness.call("POST", "/api/v1/local-models/roots?path=" + refused);
    EXPECT_EQ(answer.status, 409) << refused;
    EXPECT_EQ(answer.body, R"({"detail":"local_model_root_unavailable"})");
  }
  // A missing or empty path is invalid input and gets 422, unlike a well-formed path to an
  // unusable folder, which gets 409.
  EXPECT_EQ(harness.call("POST", "/api/v1/local-models/roots").status, 422);
  EXPECT_EQ(harness.call("POST", "/api/v1/local-models/roots?path=").status, 422);
  EXPECT_EQ(harness.call("GET", "/api/v1/local-models/roots", "", {}, false).status, 401);

  // A damaged registry refuses additions and fails the listing as an unexpected error.
  base::testing::write_file(harness.state_folder() / "model-roots.json", "[]");
  const HttpAnswer damaged =
      harness.call("POST", "/api/v1/local-models/roots?path=" + comfy.string());
  EXPECT_EQ(damaged.status, 409);
  EXPECT_EQ(detail(damaged), "local_model_root_unavailable");
  EXPECT_EQ(harness.call("GET", "/api/v1/local-models/roots").status, 500);
}

// The status shows how far a request came: 422 means validation stopped it, 503 means it passed
// validation and then found no hub.
TEST_F(LocalModelsRoutes, NetworkSearchValidatesAndAnswersUnavailable) {
  base::testing::ScopedEnvironment hub;
  hub.set("HF_ENDPOINT", "http://127.0.0.1:1");  // no hub answers there
  struct Case {
    std::string target;
    long status;
  };
  const std::string long_query(201, 'q');
  // The cases sit on the edges of the ranges. A limit of 40 passes while 0 and 41 do not, 201
  // characters are too many for a query, and 2 or 194 characters do not fit a repository. A query
  // of three spaces passes validation, but an empty revision does not.
  const std::vector<Case> cases = {
      {"/api/v1/network/models/search?query=llama", 503},
      {"/api/v1/network/models/search?query=%20%20%20", 503},
      {"/api/v1/network/models/search?query=llama&limit=40", 503},
      {"/api/v1/network/models/search?query=llama&limit=0", 422},
      {"/api/v1/network/models/search?query=llama&limit=41", 422},
      {"/api/v1/network/models/search?query=" + long_query, 422},
      {"/api/v1/network/models/search", 422},
      {"/api/v1/network/models/variants?repository=org/model", 503},
      {"/api/v1/network/models/variants?repository=ab", 422},
      {"/api/v1/network/models/variants?repository=" + std::string(194, 'r'), 422},
      {"/api/v1/network/models/variants?repository=org/model&revision=", 422},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = harness.call("GET", c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << answer.body;
    // Searching and listing variants have separate failure codes, and the target decides which one
    // is expected.
    if (c.status == 503) {
      EXPECT_EQ(app::testing::detail(answer), c.target.find("search") != std::string::npos
                                                  ? "model_search_unavailable"
                                                  : "model_variants_unavailable");
    }
  }
}

// Without a job queue (never so in the console, which always has one): the listing has no retry
// state and the full scan cannot be queued.
TEST(LocalModelsRouterWithoutJobs, ListsWithoutJobStateAndRefusesTheScan) {
  base::testing::TempDir dir;
  base::testing::ScopedEnvironment env;
  env.set("HOME", dir.path().string());
  env.set("VELLOX_LMSTUDIO_MODELS", std::nullopt);
  base::http::App http;
  // Only the state folder is set, so the job repository stays null and the listing returns before
  // it adds anything about jobs.
  http.router().include("", build_local_models_router({.state_root = dir.path()}));
  // Calls the application directly, without a socket or a session. An HttpError comes out as an
  // exception here, so it is turned into a response with a "detail" field to compare like any
  // other. Both requests send the idempotency key, so the scan is not refused for lacking one.
  const auto handle = [&](const char* method, const char* path) {
    base::http::Request request;
    request.method = method;
    request.target = path;
    request.path = path;
    request.headers.set("Idempotency-Key", "scan");
    try {
      return http.handle(request);
    } catch (const base::http::HttpError& error) {
      return base::http::Response::json(Json(base::JsonObject{{"detail", error.detail()}}),
                                        error.status());
    }
  };
  const base::http::Response listed = handle("GET", "/api/v1/local-models");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The key must be missing altogether; a null would mean that the jobs were looked at and nothing
  // blocks.
  EXPECT_FALSE(
      base::parse_json(listed.body).at("automation").as_object().contains("retry_blocker"));
  const base::http::Response scan = handle("POST", "/api/v1/local-models/full-scan");
  EXPECT_EQ(scan.status, 409);
  EXPECT_EQ(scan.body, R"({"detail":"full_model_scan_unavailable"})");
}

// Goes through the refusals in which no reclaim job may be created: no consent, invalid input,
// nothing to organize and other active work.
TEST_F(LocalModelsRoutes, ReclaimIsRefusedBeforeItPlansWhenItCannotStart) {
  using app::testing::detail;
  using app::testing::key;
  const auto reclaim = [&](const std::string& body, const std::string& idempotency) {
    return harness.call("POST", "/api/v1/local-models/reclaim", body, key(idempotency));
  };
  // Consent was never given in this fresh state folder, so the automatic request is refused, while
  // the manual ones below get further.
  const HttpAnswer disabled = reclaim(R"({"automatic":true})", "a");
  EXPECT_EQ(disabled.status, 409);
  EXPECT_EQ(detail(disabled), "local_model_automation_disabled");
  // The text "yes" is not taken for a boolean. The next request has no idempotency key and is
  // invalid for that reason.
  EXPECT_EQ(reclaim(R"({"automatic":"yes"})", "a").status, 422);
  EXPECT_EQ(harness.call("POST", "/api/v1/local-models/reclaim").status, 422);

  // An empty machine has nothing to organize: no job is queued.
  const HttpAnswer empty = reclaim("", "b");
  EXPECT_EQ(empty.status, 409);
  // Either code is right here, depending on whether discovery reports a blocker of its own or
  // merely finds no families.
  EXPECT_THAT(detail(empty), ::testing::AnyOf("automatic_model_reclaim_blocked",
                                              "automatic_model_reclaim_has_no_eligible_families"));
  EXPECT_TRUE(harness.state().jobs->list().empty());

  // An active full scan stops a reclaim too, and the answer uses the reclaim's code for work
  // already running.
  queue("local_models_full_scan", "scan");
  const HttpAnswer running = reclaim("{}", "c");
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(detail(running), "automatic_model_reclaim_already_running");
}

// The reclaim with runtimes that have something to give back: a discovery that allows a start
// and a connected ComfyUI with two checkpoints and a LoRA. The route is served on a loopback port
// of its own, since the console application of this build has no runtime to plan from.
// The gateway helper's control as a reclaim sees it: ready, not ready, or failing to start.
class ScriptedHelper final : public ollama_control::OllamaEnsuringControlClient {
 public:
  std::string state = "ready";
  bool fails = false;
  // Counts the calls to ensure(), including those that throw, because it is raised before the
  // failure check.
  int ensured = 0;
  base::JsonObject ensure() override {
    ++ensured;
    if (fails) throw std::runtime_error("helper did not start");
    return status();
  }
  base::JsonObject status() override { return base::JsonObject{{"state", Json(state)}}; }
  base::JsonObject shutdown() override { return status(); }
};

// Serves just the reclaim route from a real server thread, with the discovery and the runtime
// inventories replaced by members that a test can change between requests. The handlers read those
// members through the fixture pointer, so change them only while no request is running, or from
// within the discovery hook.
class ReclaimWithModels : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  base::testing::ScopedEnvironment env;
  // Declared before the job repository, which is constructed from it.
  database::Database db{dir / "console.db"};
  std::shared_ptr<jobs::JobRepository> jobs = std::make_shared<jobs::JobRepository>(db);
  // The database has to be migrated before the route or a test reads the policy mode from it, so
  // this happens as the member is initialized.
  std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> ollama_db = [this] {
    auto created = std::make_shared<ollama_runtime_database::OllamaRuntimeDatabase>(dir / "ollama" /
                                                                                    "runtime.db");
    created->migrate();
    return created;
  }();
  std::shared_ptr<ScriptedHelper> helper = std::make_shared<ScriptedHelper>();
  // Held as JSON and not as bool so that a test can supply numbers or null.
  Json can_start = Json(true);
  Json blockers = Json::array();
  // Runs inside the reclaim's forced discovery: what another request does meanwhile.
  std::function<void()> during_discovery = [] {};
  // Starts out unavailable, so a plan holds ComfyUI items alone unless a test supplies Ollama
  // models.
  Json ollama = detail::unavailable_ollama_inventory();
  base::http::App http;

  // Seven of these fields go into a queued job. "protectable" and "state" merely decide whether
  // the item is picked.
  static Json item(const std::string& key, const std::string& category, std::int64_t bytes) {
    return Json(base::JsonObject{{"source_key", Json(key)},
                                 {"path", Json("/models/" + key)},
                                 {"category", Json(category)},
                                 {"category_root", Json("/models")},
                                 {"root_source", Json("comfyui")},
                                 {"runtime_name", Json(key)},
                                 {"logical_bytes", Json(bytes)},
                                 {"protectable", Json(true)},
                                 {"state", Json("observed")}});
  }

  // Builds everything the route needs first, then opens the port and starts the server thread
  // last, so no request can meet a half-built fixture.
  ReclaimWithModels() {
    env.set("HOME", dir.path().string());
    env.set("VELLOX_LMSTUDIO_MODELS", std::nullopt);
    // An agent that cannot answer counts as having no downloads in flight.
    const LocalModelsRouterOptions options{
        .state_root = dir.path(),
        .jobs = jobs,
        .ollama_database = ollama_db,
        .ollama_control = helper,
        .razod_client = std::make_shared<razod::UnavailableRazodAgentClient>()};
    // The discovery callback first runs the test's hook and then reports the current can_start and
    // blockers. The clock always reads 0, so cached data never ages with time in these tests.
    auto cache = std::make_shared<detail::DiscoveryCache>(
        dir / "snapshot.json", jobs,
        [this] {
          during_discovery();
          return Json(base::JsonObject{
              {"disk", base::JsonObject{{"free_bytes", Json(1000)}}},
              {"action", base::JsonObject{{"can_start", can_start}, {"blockers", blockers}}}});
        },
        [] { return 0.0; });
    // The default sources are kept except for the three replaced below, which spares the tests a
    // running ComfyUI or Ollama.
    detail::Sources sources = detail::default_sources(dir.path(), {});
    sources.comfyui_probe = [] { return true; };
    sources.ollama_server_inventory = [this] { return ollama; };
    // The checkpoint of 700 bytes and the diffusers item of 300 can be reclaimed. The LoRA of 5
    // bytes is there to be left out.
    sources.comfyui_inventory = [] {
      return Json(base::JsonObject{
          {"items", base::JsonArray{item("a", "checkpoints", 700), item("b", "loras", 5),
                                    item("c", "diffusers", 300)}}});
    };
    base::http::Router router;
    router.add(detail::reclaim_route(options, cache, std::move(sources)));
    http.router().include("", router);
    // The port is already listening before the server thread runs, so an early request waits in
    // the backlog instead of being refused.
    base::UniqueFd listener = base::http::listen_loopback();
    port = base::http::local_port(listener.get());
    // Signal handling stays off because the server shares its process with the test runner.
    server = std::make_unique<base::http::Server>(
        http, std::move(listener),
        base::http::ServerOptions{
            .threads = 4, .exit_grace = std::chrono::milliseconds(1000), .handle_signals = false});
    thread = std::jthread([this] { server->run(); });
  }
  ~ReclaimWithModels() override {
    // The server thread must have ended before the members are destroyed, because its handlers use
    // them. Joining without the exit request would wait forever.
    server->request_exit();
    thread.join();
  }

  std::unique_ptr<base::http::Server> server;
  std::jthread thread;
  std::uint16_t port = 0;

  // Sends an empty body without a content type, which the route takes as a manual request. The
  // idempotency key is always sent.
  HttpAnswer reclaim(const std::string& body, const std::string& idempotency) {
    base::http_client::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/local-models/reclaim";
    request.body.assign(body.begin(), body.end());
    request.timeout = std::chrono::seconds(60);
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Idempotency-Key", idempotency);
    return AppHarness::perform(request);
  }
  static std::string detail_of(const HttpAnswer& answer) { return app::testing::detail(answer); }
};

// Checks the stored plan first, then what happens to further requests while the job is active and
// after it has ended.
TEST_F(ReclaimWithModels, ManualRequestQueuesOneJobOfTheReclaimableItems) {
  const HttpAnswer queued = reclaim("", "first");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const Json job = base::parse_json(queued.body);
  // Reads the job back from the repository, so the checks apply to what was stored and not just to
  // what was answered.
  const Json stored = *jobs->get(job.at("id").as_string());
  EXPECT_EQ(stored.at("operation").as_string(), "local_models_reclaim");
  const Json parameters = stored.at("parameters");
  EXPECT_EQ(parameters.at("trigger").as_string(), "manual");
  EXPECT_FALSE(parameters.as_object().contains("consent_generation"));
  // Ollama is unavailable in this test, so there is no address to record.
  EXPECT_TRUE(parameters.at("base_url").is_null());
  EXPECT_EQ(parameters.at("pipeline_version"), Json(2));
  std::vector<std::string> kept;
  for (const Json& entry : parameters.at("diffusion_items").as_array()) {
    kept.push_back(entry.at("source_key").as_string());
    // An entry keeps the seven fields that describe the file and drops "state" and "protectable".
    EXPECT_EQ(entry.as_object().size(), 7u);
  }
  EXPECT_THAT(kept, ::testing::ElementsAre("a", "c"));
  // 700 for the checkpoint and 300 for the diffusers item make 1000; the LoRA's 5 bytes are not
  // counted.
  EXPECT_EQ(stored.at("total_bytes"), Json(1000));
  // The artifact id is a hash of the canonical parameters, so equal plans get equal ids and a
  // change in any parameter gives another.
  EXPECT_EQ(stored.at("artifact_id").as_string(),
            "local-models:" + format::sha256_bytes(format::canonical_json(parameters)));

  // One reclaim at a time, under its own key or another one.
  for (const char* key : {"first", "second"}) {
    const HttpAnswer again = reclaim("", key);
    EXPECT_EQ(again.status, 409) << key;
    EXPECT_EQ(detail_of(again), "automatic_model_reclaim_already_running");
  }
  // The queue itself keeps a second active reclaim out, so requests that pass the running-work
  // check together still queue one job.
  jobs::EnqueueRequest second;
  second.operation = "local_models_reclaim";
  second.artifact_id = stored.at("artifact_id").as_string();
  second.idempotency_key = "raced";
  // Asks the queue to refuse the job while another one of the same operation is active, whatever
  // its idempotency key.
  second.exclusive_operation = true;
  EXPECT_THROW(jobs->enqueue(second), jobs::JobConflictError);

  // After it ended, the same key and plan find the same job.
  jobs->request_cancel(job.at("id").as_string());
  // The cancelled job is returned as it is: a repeated key does not start the work again, and a
  // new attempt needs a new key.
  const HttpAnswer repeated = reclaim("", "first");
  EXPECT_EQ(repeated.status, 202);
  EXPECT_EQ(base::parse_json(repeated.body).at("id"), job.at("id"));
  const HttpAnswer other = reclaim(R"({"automatic":false})", "third");
  EXPECT_EQ(other.status, 202);  // a new job with the same plan
}

// An automatic job records which consent it was planned under, something the manual job above does
// not contain.
TEST_F(ReclaimWithModels, AutomaticRequestIsBoundToTheConsentGeneration) {
  const Json policy =
      local_model_policy::LocalModelPolicyStore(dir.path()).set_automatic_protection(Json(true));
  const HttpAnswer queued = reclaim(R"({"automatic":true})", "auto");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const Json parameters =
      jobs->get(base::parse_json(queued.body).at("id").as_string())->at("parameters");
  EXPECT_EQ(parameters.at("trigger").as_string(), "automatic");
  // The number comes from the policy document returned when the consent was given.
  EXPECT_EQ(parameters.at("consent_generation"), policy.at("generation"));
}

// Two requests under different keys that both pass the running-work check: the queue admits one
// reclaim job and the other request answers as if it had seen it running.
TEST_F(ReclaimWithModels, ARequestThatRacesAnotherReclaimIsRefusedAsAlreadyRunning) {
  // The hook runs after the request has passed its check for running work and before it queues its
  // own job, which is just where a competing request could slip in.
  during_discovery = [this] {
    jobs::EnqueueRequest other;
    other.operation = "local_models_reclaim";
    other.artifact_id = "local-models:other";
    other.idempotency_key = "other";
    other.exclusive_operation = true;
    jobs->enqueue(other);
  };
  const HttpAnswer raced = reclaim("", "mine");
  EXPECT_EQ(raced.status, 409);
  EXPECT_EQ(detail_of(raced), "automatic_model_reclaim_already_running");
  // The one job left is the competitor's; the refused request added nothing.
  EXPECT_EQ(jobs->list().size(), 1u);
}

// Consent withdrawn and given again while the request plans: automation is on at every read, but
// the guard sees another generation and nothing is queued.
TEST_F(ReclaimWithModels, RenewedConsentStopsARequestInFlight) {
  local_model_policy::LocalModelPolicyStore store(dir.path());
  store.set_automatic_protection(Json(true));
  // Reading "enabled" before and after would show true both times. Only the generation reveals
  // that the consent in between was another one.
  during_discovery = [&] {
    store.set_automatic_protection(Json(false));
    store.set_automatic_protection(Json(true));
  };
  const HttpAnswer refused = reclaim(R"({"automatic":true})", "auto");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(detail_of(refused), "local_model_automation_disabled");
  EXPECT_TRUE(jobs->list().empty());
  // A manual request takes no consent.
  store.set_automatic_protection(Json(false));
  // The hook is cleared because it would otherwise switch the consent on again during the manual
  // request.
  during_discovery = [] {};
  EXPECT_EQ(reclaim("", "manual").status, 202);
}

// Ollama families need the gateway helper ready: until it is, nothing is queued and Ollama's mode
// is left alone; once it is, the compacting mode is stored before the job is queued.
TEST_F(ReclaimWithModels, OllamaFamiliesNeedTheGatewayHelperReady) {
  // One eligible model and one family whose member has the same label "a": the two have to match
  // for the family to enter the plan.
  ollama = Json(base::JsonObject{
      {"endpoint", base::JsonObject{{"base_url", Json("http://127.0.0.1:11434")}}},
      {"models",
       base::JsonArray{base::JsonObject{{"label", Json("a")},
                                        {"name", Json("a:latest")},
                                        {"eligible", Json(true)},
                                        {"source", base::JsonObject{{"bytes", Json(10)}}}}}},
      {"family_candidates",
       base::JsonObject{{"families", base::JsonArray{base::JsonObject{
                                         {"id", Json("1")},
                                         {"architecture", Json("llama")},
                                         {"recommended_parent", Json()},
                                         {"members", base::JsonArray{base::JsonObject{
                                                         {"label", Json("a")}}}}}}}}}});
  // Makes sure the inventory really yields a family. Without one the helper would not be needed
  // and the refusals below would test nothing.
  ASSERT_EQ(ollama_reclaim_families(ollama).size(), 1u);
  const ollama_repository::OllamaRepository repository(*ollama_db);
  // Remembers the mode from before the requests, so the loop can show that a refusal leaves it
  // untouched.
  const std::string mode = repository.policy_mode();
  // The helper is first reachable but still starting, then fails to start at all. Both lead to the
  // same answer, no job and an unchanged mode.
  for (const auto& [state, fails] : {std::pair{"starting", false}, std::pair{"ready", true}}) {
    helper->state = state;
    helper->fails = fails;
    const HttpAnswer refused = reclaim("", "ollama");
    EXPECT_EQ(refused.status, 409) << state << fails;
    EXPECT_EQ(detail_of(refused), "ollama_helper_unavailable");
    EXPECT_TRUE(jobs->list().empty());
    EXPECT_EQ(repository.policy_mode(), mode);
  }

  helper->state = "ready";
  helper->fails = false;
  const HttpAnswer accepted = reclaim("", "ollama");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  // Acceptance has a lasting effect beyond the job: the stored policy mode is now the compacting
  // one.
  EXPECT_EQ(repository.policy_mode(), "compact");
  const Json parameters = accepted.json().at("parameters");
  // The address comes from the inventory's endpoint, so the job keeps the server it was planned
  // against.
  EXPECT_EQ(parameters.at("base_url"), Json("http://127.0.0.1:11434"));
  EXPECT_EQ(parameters.at("ollama_families").size(), 1u);
  // One call for each of the two refused requests and one for the accepted one; a refusal is not
  // remembered, and the next request asks the helper again.
  EXPECT_EQ(helper->ensured, 3);
}

// The number 1, false and null all count as not allowed, so a malformed discovery document cannot
// start a reclaim. The three requests can share one key because none of them leaves a job behind.
TEST_F(ReclaimWithModels, OnlyABooleanTrueCanStart) {
  for (const Json& value : {Json(1), Json(false), Json(nullptr)}) {
    can_start = value;
    const HttpAnswer refused = reclaim("", "k");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(detail_of(refused), "automatic_model_reclaim_blocked");
  }
  EXPECT_TRUE(jobs->list().empty());
}

// Checks that a refusal carries the reasons found by the discovery, so a client can show what to
// do without asking for the listing again.
TEST_F(ReclaimWithModels, ABlockedReclaimNamesWhatBlocksIt) {
  can_start = Json(false);
  blockers = base::JsonArray{Json(base::JsonObject{{"code", Json("lmstudio_runtime_required")},
                                                   {"runtime", Json("lmstudio")},
                                                   {"message", Json("Start LM Studio.")}})};
  const HttpAnswer refused = reclaim("", "blocked");
  EXPECT_EQ(refused.status, 409);
  const Json answer = refused.json();
  EXPECT_EQ(answer.at("detail"), Json("automatic_model_reclaim_blocked"));
  // The blockers reach the client unchanged, with code, runtime and message.
  EXPECT_EQ(answer.at("blockers"), blockers);
  // What the discovery did not say stays an empty list rather than a guess.
  EXPECT_EQ(answer.at("waiting_components"), Json::array());
}

}  // namespace
}  // namespace vellox::console::local_models
