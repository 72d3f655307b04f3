/*
 * Checks how the console application is assembled: which routes it registers and in what order,
 * what state it builds from options and environment, and which settings stop it from starting.
 * Most tests let AppHarness build an application and then either send it HTTP calls or inspect its
 * context and state; the two tests of register_console_routes work on a bare App instead. Tests
 * that need files or variables in place first create the harness with start set to false, prepare
 * its scratch folder, and then call start(). The route tests share one expected table, against
 * which registrations are compared by position.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/library/model_residency.hpp"
#include "vellox/network/common_compute_preferences.hpp"
#include "vellox/network/mutual_compute.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::app {
namespace {

using testing::AppHarness;
using testing::AppHarnessOptions;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
namespace fs = std::filesystem;

// The console's route table: handler name, method, path and success status, in registration order.
struct Row {
  const char* handler;
  const char* method;
  const char* path;
  int status;
};
// Built once, on first use, and handed out by reference. Positions count from 0 and matter as much
// as the contents: row 6, for example, is update_common_resource_preferences, and moving a row
// changes what the order tests expect.
const std::vector<Row>& route_table() {
  static const std::vector<Row> rows = {
      {"health", "GET", "/api/v1/health", 200},
      {"razod_status", "GET", "/api/v1/razod/status", 200},
      {"razod_downloads", "GET", "/api/v1/razod/downloads", 200},
      {"razod_contribution", "GET", "/api/v1/razod/contribution", 200},
      {"community_compute_policy", "GET", "/api/v1/community-compute/policy", 200},
      {"common_resource_preferences", "GET", "/api/v1/community-compute/resource-preferences", 200},
      {"update_common_resource_preferences", "POST",
       "/api/v1/community-compute/resource-preferences", 200},
      {"common_compute_contribution_preferences", "GET",
       "/api/v1/community-compute/contribution-preferences", 200},
      {"update_common_compute_contribution_preferences", "POST",
       "/api/v1/community-compute/contribution-preferences", 200},
      {"compute_provider_policy", "GET", "/api/v1/k2k-compute/provider/policy", 200},
      {"register_compute_provider", "POST", "/api/v1/k2k-compute/provider/enrollments", 201},
      {"transition_compute_provider", "POST",
       "/api/v1/k2k-compute/provider/enrollments/transitions", 200},
      {"compute_provider_status", "GET", "/api/v1/k2k-compute/provider/enrollments/{enrollment_id}",
       200},
      {"start_archive_compute_session", "POST", "/api/v1/community-compute/archive/sessions", 201},
      {"start_model_compute_session", "POST", "/api/v1/community-compute/model/sessions", 201},
      {"community_compute_session", "GET", "/api/v1/community-compute/sessions/{session_id}", 200},
      {"preview_smart_offload", "POST", "/api/v1/smart-offload/previews", 200},
      {"authorize_k2k_smart_offload", "POST", "/api/v1/smart-offload/k2k/authorizations", 200},
      {"managed_model_admissions", "GET", "/api/v1/network/models/admissions", 200},
      {"create_managed_model_admission", "POST", "/api/v1/network/models/admissions", 202},
      {"start_razod_download", "POST", "/api/v1/razod/downloads", 202},
      {"cancel_razod_download", "POST", "/api/v1/razod/downloads/{download_id}/cancel", 202},
      {"resume_razod_download", "POST", "/api/v1/razod/downloads/{download_id}/resume", 202},
      {"dismiss_razod_download", "POST", "/api/v1/razod/downloads/{download_id}/dismiss", 200},
      {"overview", "GET", "/api/v1/overview", 200},
      {"storage", "GET", "/api/v1/storage", 200},
      {"apply_smart_offload", "POST", "/api/v1/smart-offload/apply", 202},
      {"league_discovery", "GET", "/api/v1/league/discovery", 200},
      {"league_metrics", "POST", "/api/v1/league/metrics", 200},
      {"families", "GET", "/api/v1/families", 200},
      {"family", "GET", "/api/v1/families/{family_id}", 200},
      {"family_residency", "GET", "/api/v1/families/{family_id}/residency", 200},
      {"set_family_residency", "POST", "/api/v1/families/{family_id}/residency", 200},
      {"graph", "GET", "/api/v1/families/{family_id}/graph", 200},
      {"opencode_integration", "GET", "/api/v1/integrations/opencode", 200},
      {"activate_in_opencode", "POST", "/api/v1/integrations/opencode/activate", 202},
      {"delete_family", "DELETE", "/api/v1/families/{family_id}", 202},
      {"artifact", "GET", "/api/v1/artifacts/{artifact_id}", 200},
      {"files", "GET", "/api/v1/artifacts/{artifact_id}/files", 200},
      {"tensors", "GET", "/api/v1/artifacts/{artifact_id}/tensors", 200},
      {"list_jobs", "GET", "/api/v1/jobs", 200},
      {"clear_job_activity", "DELETE", "/api/v1/jobs", 200},
      {"get_job", "GET", "/api/v1/jobs/{job_id}", 200},
      {"job_events", "GET", "/api/v1/jobs/{job_id}/events", 200},
      {"receipt", "GET", "/api/v1/receipts/{receipt_id}", 200},
      {"verify_artifact", "POST", "/api/v1/artifacts/{artifact_id}/verify", 202},
      {"restore_artifact", "POST", "/api/v1/artifacts/{artifact_id}/restore", 202},
      {"export_artifact", "POST", "/api/v1/artifacts/{artifact_id}/export", 202},
      {"extract_artifact_tensor", "POST", "/api/v1/artifacts/{artifact_id}/extract-tensor", 202},
      {"analyze_import", "POST", "/api/v1/imports/analyze", 202},
      {"create_sample_family", "POST", "/api/v1/samples/model-family", 202},
      {"create_public_model_family", "POST", "/api/v1/samples/public-model-family", 202},
      {"register_native_folder", "POST", "/api/v1/native/folder-selections", 200},
      {"native_shutdown", "POST", "/api/v1/native/shutdown", 202},
      {"browser_league_enrollment", "GET", "/api/v1/league/enrollment", 200},
      {"submit_feedback", "POST", "/api/v1/feedback", 202},
      {"native_league_enrollment", "GET", "/api/v1/native/league-enrollment", 200},
      {"mark_league_enrollment", "POST", "/api/v1/native/league-enrollment", 200},
      {"revoke_native_league_enrollment", "DELETE", "/api/v1/native/league-enrollment", 200},
      {"commit_import", "POST", "/api/v1/imports", 202},
      {"cancel_job", "POST", "/api/v1/jobs/{job_id}/cancel", 200},
      {"pause_job", "POST", "/api/v1/jobs/{job_id}/pause", 200},
      {"resume_job", "POST", "/api/v1/jobs/{job_id}/resume", 200},
      {"rollback_job", "POST", "/api/v1/jobs/{job_id}/rollback", 202},
      {"unarchive_all_status", "GET", "/api/v1/local-models/unarchive-all", 200},
      {"unarchive_all", "POST", "/api/v1/local-models/unarchive-all", 202},
      {"download_result", "GET", "/api/v1/jobs/{job_id}/download", 200},
  };
  return rows;
}

// Turns a table row into a declaration that can be registered. The handler name goes last into
// route(), after the status, and comes back as the route's summary, which is what the order tests
// compare.
base::http::Route probe_route(const Row& row) {
  base::http::Route declared = route(row.method, row.path, row.status, row.handler);
  // A trivial handler is enough, because the tests using these routes look at registration and
  // send no requests to them.
  declared.json = [](base::http::Call&) { return base::Json(nullptr); };
  return declared;
}

template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(CreateApp, ServesTheApiDescriptionWithoutASession) {
  AppHarness harness;
  // The last argument leaves the session out of the call. Where it is not given, as in the probe
  // calls further down, the session is sent.
  const testing::HttpAnswer answer = harness.call("GET", "/openapi.json", "", {}, false);
  ASSERT_EQ(answer.status, 200);
  const base::Json doc = answer.json();
  EXPECT_EQ(doc.at("info").at("title").as_string(), "Vellox AI API");
  EXPECT_EQ(doc.at("info").at("version").as_string(), "0.1.0");
  EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
  // Values nobody could guess are named where the API is described.
  EXPECT_THAT(answer.body, HasSubstr("X-Vellox-Native: brqfki-kjngcw-p5"));
  // The raw string keeps the backslashes on purpose: the body is searched as JSON text, where the
  // quotes around the phrase are still escaped.
  EXPECT_THAT(answer.body, HasSubstr(R"(The phrase \"delete family\")"));
  const testing::HttpAnswer docs = harness.call("GET", "/api/docs", "", {}, false);
  EXPECT_EQ(docs.status, 200);
  EXPECT_THAT(docs.header("content-type"), HasSubstr("text/html"));
}

TEST(RouteTable, RegistersDeclaredRoutesInTableOrderWhateverTheDeclarationOrder) {
  // Pins the table's size, since the count of 34 expected below depends on it. A row added to the
  // table changes both numbers.
  ASSERT_EQ(route_table().size(), 67u);
  AppContext context;
  // Empty paths keep the description and its docs page from being registered, so index 0 of the
  // router is the first console route and not "/openapi.json".
  base::http::App app({.openapi_path = "", .docs_path = ""});
  RouteSet routes;
  // Every other row, so that missing declarations are passed over.
  for (std::size_t i = route_table().size(); i-- > 0;) {
    // The loop counts down from 66 to 0, so declarations are added in the reverse of table order,
    // and the even test keeps rows 0, 2, 4 and so on up to 66.
    if (i % 2 == 0) routes[route_table()[i].handler] = probe_route(route_table()[i]);
  }
  register_console_routes(context, app, std::move(routes));
  const std::vector<base::http::Route>& registered = app.router().routes();
  // The even indexes from 0 to 66 make 34 routes. The assertion also keeps the loop below from
  // reading past the table, as 2 * 33 is 66, the last row.
  ASSERT_EQ(registered.size(), 34u);
  for (std::size_t i = 0; i < registered.size(); ++i) {
    // With the odd rows passed over, route i must come from row 2 * i: route 3, for example, is
    // row 6.
    EXPECT_EQ(registered[i].summary, route_table()[2 * i].handler);
  }
}

TEST(RouteTable, RefusesANameOutsideTheTableOrUnderAnotherName) {
  {
    AppContext context;
    base::http::App app({.openapi_path = "", .docs_path = ""});
    RouteSet routes;
    routes["health"] = probe_route(route_table()[0]);
    // This declaration agrees with its own key, so the sole reason to refuse it is that the table
    // has no such name. The error must quote the name to help find the misspelling.
    routes["helth"] = probe_route({"helth", "GET", "/api/v1/helth", 200});
    EXPECT_THAT([&] { register_console_routes(context, app, std::move(routes)); },
                ThrowsMessage<std::logic_error>(HasSubstr("helth")));
    // A valid "health" declaration sits in the same set, so an empty router shows that the whole
    // set is checked before the first route is added.
    EXPECT_TRUE(app.router().routes().empty());  // nothing half registered
  }
  {
    AppContext context;
    base::http::App app({.openapi_path = "", .docs_path = ""});
    RouteSet routes;
    // Both names exist in the table, but the key says "health" while the declaration is for
    // another row. Knowing the key is therefore not enough; the declaration has to match it.
    routes["health"] = probe_route(route_table()[1]);  // razod_status's declaration
    EXPECT_THROW(register_console_routes(context, app, std::move(routes)), std::logic_error);
  }
}

// Whatever the topics of this build declare: each registered route is a table row with the
// row's method, path and status, in table order, and the front end comes last.
TEST(RouteTable, TheAssembledApplicationFollowsTheTable) {
  // Asking for the UI adds the front end's catch-all route, which this test expects in last place.
  // A catch-all placed earlier could take requests meant for the routes after it.
  AppHarness harness({.ui = true});
  const std::vector<base::http::Route>& registered = harness.app().http().router().routes();
  // The three are the description, the docs page and the front end, which are the routes outside
  // both the table and the included list.
  ASSERT_GE(registered.size(), 3u);
  EXPECT_EQ(registered[0].path, "/openapi.json");
  EXPECT_EQ(registered[1].path, "/api/docs");
  // The included routers come after the console's own table, in their own order.
  const std::vector<std::string> included = {
      "local_models", "reclaim_local_models", "full_scan_local_models", "local_model_roots",
      "add_local_model_root", "enable_local_model_automation", "disable_local_model_automation",
      "network_model_search", "network_model_variants",
      // Model discovery and the LM Studio integration.
      "model_discovery", "integration", "scan", "analyze", "protect", "cache_status", "activate",
      "register", "load", "unload", "verify_inference", "evict", "delete_model", "retire",
      "recover",
      // The ComfyUI integration.
      "integration", "scan", "acquire", "load", "release", "evict", "recover",
      // The Ollama integration.
      "integration", "update_policy", "scan", "models", "registrations", "hydrations", "analyze",
      "protect", "validate", "compact", "recover", "register", "delete_registration", "hydrate",
      "load", "verify_inference", "unload", "release_hydration", "pin",
      // The Model Lab.
      "catalog", "recent_runs", "execute_run", "clear_runs"};
  ASSERT_GE(registered.size(), 3u + included.size());
  // Counted from the back, because the number of table routes in the middle is left open; the 1
  // stands for the front end. With all 67 rows and the 54 included names there are 2 + 67 + 54 + 1
  // = 124 routes, so this is 124 - 1 - 54 = 69. The assertion above keeps the unsigned subtraction
  // from wrapping.
  const std::size_t first_included = registered.size() - 1 - included.size();
  for (std::size_t i = 0; i < included.size(); ++i) {
    // Compared by position rather than looked up, since names such as "integration", "scan" and
    // "load" occur in more than one included router.
    EXPECT_EQ(registered[first_included + i].summary, included[i]);
  }
  // First table row that may still match. It moves forward only, which is what turns the name
  // search below into a check of order.
  std::size_t next_row = 0;
  for (std::size_t i = 2; i < first_included; ++i) {
    const base::http::Route& declared = registered[i];
    SCOPED_TRACE(declared.summary);
    // The search starts behind the previous match and skips rows without a registered route. A
    // route that is out of order or registered twice finds no row left and runs to the end of the
    // table.
    std::size_t row = next_row;
    while (row < route_table().size() && route_table()[row].handler != declared.summary) ++row;
    // Has to be a fatal assertion, because the checks after it index the table with this row.
    ASSERT_LT(row, route_table().size()) << "out of table order or not in the table";
    EXPECT_EQ(declared.method, route_table()[row].method);
    EXPECT_EQ(declared.path, route_table()[row].path);
    EXPECT_EQ(declared.status, route_table()[row].status);
    EXPECT_TRUE(declared.in_schema);
    next_row = row + 1;
  }
  const base::http::Route& frontend = registered.back();
  EXPECT_EQ(frontend.method, "GET");
  EXPECT_EQ(frontend.path, "/{requested_path:path}");
  EXPECT_FALSE(frontend.in_schema);

  const base::Json doc = harness.call("GET", "/openapi.json", "", {}, false).json();
  // Routes with in_schema off must be served without being described, which covers the front end
  // here and the description's own route below.
  EXPECT_EQ(doc.at("paths").find("/{requested_path}"), nullptr);
  EXPECT_EQ(doc.at("paths").find("/openapi.json"), nullptr);
  for (const auto& member : doc.at("paths").as_object()) {
    EXPECT_TRUE(member.key.starts_with("/api/v1/")) << member.key;
  }
}

TEST(RouteTable, AnswersUnknownPathsAndMethodsWithTheirReason) {
  AppHarness harness;
  // Sent with a session so that the request gets as far as the router. Without one, a path under
  // "/api/v1/" would be answered with 401 and the 404 would not show.
  const testing::HttpAnswer missing = harness.call("GET", "/api/v1/no/such/route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  const testing::HttpAnswer outside = harness.call("GET", "/index.html", "", {}, false);
  EXPECT_EQ(outside.status, 404);  // no UI folder: no front end
  EXPECT_EQ(outside.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(harness.call("GET", "/", "", {}, false).status, 404);
  // The path exists, but for GET, so the answer names the method as the problem and is 405 rather
  // than 404.
  const testing::HttpAnswer wrong = harness.call("POST", "/openapi.json", "", {}, false);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
}

TEST(RouteTable, RefusesUndeclaredParametersBeforeTheHandler) {
  // Declared before the harness so that it outlives it: the handler holds a reference and writes
  // to it while the harness serves.
  bool ran = false;
  // The hook adds the probe route before any request is served, so the router is not changed while
  // it is in use.
  AppHarness harness({.before_serve = [&](ConsoleApp& app) {
    base::http::Route declared = route("POST", "/api/v1/probe/{item}", 202, "probe");
    // The length bounds and the pattern describe the same range: one letter or digit plus 15 to
    // 199 further characters gives 16 to 200.
    declared.params = {base::http::header_param(
        "Idempotency-Key", base::model::text().min_length(16).max_length(200).pattern(
                               "^[A-Za-z0-9][A-Za-z0-9._:-]{15,199}$"))};
    declared.json = [&](base::http::Call&) {
      ran = true;
      return base::Json(nullptr);
    };
    app.http().router().add(declared);
  }});
  const testing::HttpAnswer refused =
      harness.call("POST", "/api/v1/probe/x", "", {{"Idempotency-Key", "short"}});
  EXPECT_EQ(refused.status, 422);
  const base::Json detail = refused.json().at("detail");
  ASSERT_TRUE(detail.is_array());
  // "short" has five characters and so breaks both the minimum length and the pattern, yet one
  // parameter yields one entry.
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_FALSE(ran);
  // Exactly 16 characters, the shortest key allowed. The 202 is the status declared on the probe,
  // which shows that the refusal came from the value and not from the route.
  EXPECT_EQ(
      harness.call("POST", "/api/v1/probe/x", "", {{"Idempotency-Key", "0123456789abcdef"}}).status,
      202);
  EXPECT_TRUE(ran);
}

TEST(CreateApp, AnswersFromMemoryWhileEveryPoolThreadWaits) {
  std::promise<void> release;
  // Shared, because eight handlers wait on the same result and a plain future can be waited for
  // through one owner only. A single set_value() then frees all of them.
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  AppHarness harness({.before_serve = [&](ConsoleApp& app) {
    app.http().router().add({.method = "GET",
                             .path = "/api/v1/probe/wait",
                             .json = [&waiting, released](base::http::Call&) {
                               // Counted before the wait, so that a count of 8 means eight pool
                               // threads have entered the probe and none can leave before the
                               // release.
                               ++waiting;
                               released.wait();
                               return base::Json("done");
                             }});
  }});
  // The harness's pool has eight threads: all of them wait in the probe.
  std::vector<std::future<testing::HttpAnswer>> stuck;
  for (int i = 0; i < 8; ++i) {
    // Each call blocks until its answer arrives, so it needs a thread of its own on the client's
    // side.
    stuck.push_back(
        std::async(std::launch::async, [&] { return harness.call("GET", "/api/v1/probe/wait"); }));
  }
  if (!base::testing::eventually([&] { return waiting.load() >= 8; })) {
    // The release must come before FAIL() leaves the test. The futures from std::async join their
    // threads when destroyed, and those threads would otherwise wait for answers that cannot come.
    release.set_value();
    for (auto& s : stuck) s.wait();
    FAIL() << waiting.load() << " of 8 pool threads waited in the probe";
  }
  struct Case {
    const char* method;
    const char* target;
    base::http_client::Headers headers;
    bool session;
    long status;
  };
  // A mix of answers that must not need a pool thread: fixed content, the session refusal, a
  // preflight and an unknown path.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/health", {}, true, 200},
      {"GET", "/api/v1/community-compute/policy", {}, true, 200},
      {"GET", "/api/v1/k2k-compute/provider/policy", {}, true, 200},
      {"GET", "/api/v1/health", {}, false, 401},  // the session layer's own refusal
      {"OPTIONS",
       "/api/v1/jobs",
       {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "GET"}},
       false,
       200},  // a CORS preflight
      {"GET", "/api/v1/no-such-route", {}, true, 404},
  };
  bool released_early = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Run on its own thread so that the wait can be given a limit. Capturing the case by reference
    // is sound because get() finishes the call within the same pass of the loop.
    auto answer = std::async(std::launch::async, [&] {
      return harness.call(c.method, c.target, "", c.headers, c.session);
    });
    // Not a measure of speed: a request that went to the pool would wait for the release.
    const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "answered on the pool";
    // A case that timed out is waiting for a pool thread, so the probes are released to let get()
    // below return. The flag is needed because a second set_value() on the same promise throws.
    if (!answered && !released_early) {
      release.set_value();
      released_early = true;
    }
    EXPECT_EQ(answer.get().status, c.status);
  }
  if (!released_early) release.set_value();
  for (auto& s : stuck) EXPECT_EQ(s.get().status, 200);
}

TEST(CreateApp, ServesAUiFolderGivenWithTheHomeFolder) {
  fs::path home;
  // The option holds a literal "~/ui". Starting is put off because the home folder lies in the
  // harness's scratch folder, which is known only after the harness has been built.
  AppHarness harness(
      {.configure = [&](CreateAppOptions& options) { options.ui_root = fs::path("~") / "ui"; },
       .start = false});
  home = harness.scratch() / "home";
  fs::create_directories(home / "ui");
  base::testing::write_file(home / "ui" / "index.html", "<html></html>");
  // Must be in place before start(), which is when "~" is replaced by the value of HOME.
  testing::ScopedEnvironment environment({{"HOME", home.string()}});
  harness.start();
  // Compared in canonical form, since the application stores the resolved path and a temporary
  // folder may itself be reached through a link.
  EXPECT_EQ(harness.context().frontend, fs::canonical(home / "ui"));
  EXPECT_EQ(harness.context().index, fs::canonical(home / "ui") / "index.html");
  const base::http::Headers& headers = harness.context().security_headers;
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(*headers.find("X-Frame-Options"), "DENY");
  EXPECT_EQ(*headers.find("Content-Security-Policy"),
            "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' "
            "'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self'");
  EXPECT_EQ(*headers.find("Permissions-Policy"),
            "camera=(), microphone=(), geolocation=(), payment=(), usb=(), serial=()");
  // Files outside "/api/v1/" need no session and get the hardening headers.
  const testing::HttpAnswer page = harness.call("GET", "/index.html", "", {}, false);
  // Leaves the exact status open on purpose: the point is that the session layer does not refuse
  // the page.
  EXPECT_NE(page.status, 401);
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  // API paths still need it, and never fall through to the front end.
  EXPECT_EQ(harness.call("GET", "/api/v1/health", "", {}, false).status, 401);
}

TEST(CreateApp, FillsItsStateFromTheGivenStores) {
  AppHarness harness;
  AppContext& context = harness.context();
  AppState& state = harness.state();
  EXPECT_EQ(state.catalog, harness.catalog());
  EXPECT_EQ(context.catalog, harness.catalog());
  EXPECT_EQ(state.database.path(), fs::canonical(harness.database()));
  EXPECT_EQ(state.sync_result().status, "metadata_validated");
  // A fresh state folder has nothing to clean up, so the count is 0; the test with stale entries
  // further down expects 1.
  EXPECT_EQ(state.orphan_family_cleanup, base::Json(base::JsonObject{{"removed", 0}}));
  EXPECT_EQ(state.network_model_protection_jobs(), base::Json::array());
  // Resolved once, because the paths below are derived from the canonical folder and would differ
  // from an unresolved spelling.
  const fs::path state_folder = fs::canonical(harness.state_folder());
  EXPECT_EQ(state.managed_model_roots, model_family_service::model_family_roots(state_folder));
  EXPECT_EQ(state.materialization_cache->root(), state.managed_model_roots.cache);
  EXPECT_EQ(state.managed_network_models, state_folder / "razod" / "agent-state.models");
  EXPECT_EQ(state.ollama_database->path(), state_folder / "ollama" / "runtime.db");
  EXPECT_NO_THROW(state.ollama_database->require_current_schema());
  EXPECT_EQ(state.selections->ttl_seconds(), selections::DEFAULT_TTL_SECONDS);
  EXPECT_EQ(state.common_compute_preferences->path().parent_path(), state_folder);
  EXPECT_FALSE(state.league_roots.has_value());
  EXPECT_FALSE(state.native_shutdown());
  EXPECT_EQ(context.residency->path(), state_folder / "model-residency.json");
  // This folder lies directly under the harness's root, unlike its neighbours, which are inside
  // the state folder.
  EXPECT_EQ(context.download_residency->root(),
            fs::canonical(harness.root()) / "model-download-residency");
  EXPECT_EQ(context.download_dismissals->root(), state_folder / "razod-download-dismissals");
  EXPECT_EQ(context.session_token, testing::SESSION_TOKEN);
  EXPECT_FALSE(context.frontend.has_value());
  // No agent given: the placeholder, which offers no contribution reader.
  EXPECT_NE(dynamic_cast<razod::UnavailableRazodAgentClient*>(state.razod.get()), nullptr);
  EXPECT_FALSE(context.configure_contribution_reader);
  // The compute services are built even without an agent. Its absence shows up when a service is
  // used, as the status call below demonstrates by throwing.
  ASSERT_NE(state.archive_compute, nullptr);
  ASSERT_NE(state.model_compute, nullptr);
  EXPECT_THROW(state.archive_compute->status(std::string(64, 'a')),
               razod::RazodAgentUnavailableError);
}

TEST(CreateApp, KeepsTheGivenAgentAndGivesItTheContributionReader) {
  auto client =
      std::make_shared<razod::LoopbackRazodAgentClient>("http://127.0.0.1:9", std::string(64, 'b'));
  AppHarness harness({.razod_client = client});
  // Compares pointers: the application has to keep the very object it was given, not a copy or a
  // wrapper.
  EXPECT_EQ(harness.state().razod, client);
  EXPECT_TRUE(harness.context().configure_contribution_reader);
}

TEST(CreateApp, ReadsTheSelectionLifetimeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t ttl;
  };
  // Unset and unreadable values both give the default of 21600 seconds, or six hours. Readable
  // ones are held between 300 and 86400, so "10" is raised to 300, "1000000" is lowered to 86400
  // and "3600" passes unchanged.
  for (const Case& c : std::vector<Case>{{std::nullopt, 21600},
                                         {"not a number", 21600},
                                         {"10", 300},
                                         {"3600", 3600},
                                         {"1000000", 86400}}) {
    SCOPED_TRACE(c.value.value_or("unset"));
    AppHarness harness({.environment = {{"VELLOX_SELECTION_TTL_SECONDS", c.value}}});
    EXPECT_EQ(harness.state().selections->ttl_seconds(), c.ttl);
  }
}

TEST(CreateApp, TakesItsPathsFromTheEnvironmentWhenNoneAreGiven) {
  // Never started; it supplies the scratch folder and, at the end, a set of options with explicit
  // paths.
  AppHarness harness({.start = false});
  const fs::path catalog = harness.scratch() / "other-catalog";
  const fs::path database = harness.scratch() / "db" / "console.db";
  // The catalog is initialised up front, whereas the database and its "db" folder are left for
  // create_app to make.
  vellox::lifecycle::catalog_init(catalog);
  testing::ScopedEnvironment environment(
      {{"VELLOX_CATALOG", catalog.string()}, {"VELLOX_CONSOLE_DB", database.string()}});
  std::unique_ptr<ConsoleApp> app = create_app({});
  EXPECT_EQ(app->state().catalog, catalog);
  EXPECT_EQ(app->state().database.path(), fs::weakly_canonical(database));
  EXPECT_TRUE(fs::exists(database));
  EXPECT_FALSE(app->context().session_token.has_value());
  // Given paths win over the environment.
  std::unique_ptr<ConsoleApp> given = create_app(harness.app_options());
  EXPECT_EQ(given->state().catalog, harness.catalog());
}

TEST(CreateApp, RequiresAGivenOllamaDatabaseToBeCurrent) {
  std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> ollama;
  // The hook captures the pointer by reference and reads it at start(), so it can be filled in
  // after construction, once the scratch folder is known.
  AppHarness harness(
      {.configure = [&](CreateAppOptions& options) { options.ollama_database = ollama; },
       .start = false});
  ollama = std::make_shared<ollama_runtime_database::OllamaRuntimeDatabase>(harness.scratch() /
                                                                            "runtime.db");
  // The database object exists but has not been migrated. One that is passed in is checked and
  // refused, not migrated on the caller's behalf.
  EXPECT_THAT([&] { harness.start(); },
              ThrowsMessage<errors::VelloxError>("Ollama runtime database is unavailable"));
  ollama->migrate();
  // The same harness can be started again after a failed start, and the hook now passes on the
  // migrated database.
  harness.start();
  EXPECT_EQ(harness.state().ollama_database, ollama);
  // With a database supplied, the default one under the state folder must not be created as well.
  EXPECT_FALSE(fs::exists(harness.state_folder() / "ollama"));
}

TEST(CreateApp, RemovesStaleFamilyWorkEntriesAtStartUp) {
  AppHarness harness({.start = false});
  const fs::path families =
      model_family_service::model_family_roots(harness.state_folder()).families;
  const fs::path stale = families / ".old.packing";
  const fs::path fresh = families / ".new.tmp";
  base::testing::write_file(stale, "x");
  base::testing::write_file(fresh, "x");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Set after the file is written, because writing would bring the time back to now. Age is what
  // separates the two entries: one is an hour old, the other has just been made.
  fs::last_write_time(stale, old_time);
  harness.start();
  EXPECT_EQ(harness.state().orphan_family_cleanup, base::Json(base::JsonObject{{"removed", 1}}));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST(CreateApp, RefusesMalformedSessionTokensAfterOpeningItsStores) {
  // Each token breaks the format in its own way: one character short, one too many, an uppercase
  // letter at the right length, a letter beyond "f", and a trailing newline or space. The newline
  // case catches a pattern whose end anchor also matches before a final line break.
  for (const std::string& token :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
        std::string(64, 'g'), std::string(64, 'a') + "\n", std::string(63, 'a') + " ",
        std::string()}) {
    SCOPED_TRACE(token);
    AppHarness harness(
        {.configure = [&](CreateAppOptions& options) { options.session_token = token; },
         .start = false});
    EXPECT_THAT([&] { harness.start(); },
                ThrowsMessage<std::invalid_argument>(
                    "desktop session token must contain 64 lowercase hex characters"));
    // The start-up work was done before the refusal and is not undone.
    EXPECT_TRUE(fs::exists(harness.database()));
    EXPECT_TRUE(fs::exists(harness.state_folder() / "ollama" / "runtime.db"));
  }
}

TEST(CreateApp, RefusesUnsafeUiFolders) {
  struct Case {
    const char* name;
    // Builds the folder layout inside the scratch folder it is given and returns the path to use
    // as the UI root.
    std::function<fs::path(const fs::path&)> make;
    const char* message;
  };
  // Two messages, because the root itself is checked separately from its index: the first three
  // cases fail on the root, the last three on the index.
  const char* const unsafe = "desktop UI root is unavailable or unsafe";
  const char* const no_index = "desktop UI root does not contain index.html";
  for (const Case& c : std::vector<Case>{
           {"missing", [](const fs::path& d) { return d / "none"; }, unsafe},
           {"a file",
            [](const fs::path& d) {
              base::testing::write_file(d / "file", "x");
              return d / "file";
            },
            unsafe},
           {"a link to a folder",
            [](const fs::path& d) {
              fs::create_directories(d / "real");
              // The target is a complete UI folder, so the link is the only thing left to object
              // to.
              base::testing::write_file(d / "real" / "index.html", "x");
              fs::create_directory_symlink(d / "real", d / "link");
              return d / "link";
            },
            unsafe},
           {"no index",
            [](const fs::path& d) {
              fs::create_directories(d / "ui");
              return d / "ui";
            },
            no_index},
           {"index is a folder",
            [](const fs::path& d) {
              // The name exists but belongs to a folder, so testing for existence alone would not
              // be enough.
              fs::create_directories(d / "ui" / "index.html");
              return d / "ui";
            },
            no_index},
           {"index is a link",
            [](const fs::path& d) {
              fs::create_directories(d / "ui");
              // The link leads to a regular file outside the UI folder. It is refused even though
              // following it would find a readable page.
              base::testing::write_file(d / "page.html", "x");
              fs::create_symlink(d / "page.html", d / "ui" / "index.html");
              return d / "ui";
            },
            no_index},
       }) {
    SCOPED_TRACE(c.name);
    fs::path ui;
    AppHarness harness(
        {.configure = [&](CreateAppOptions& options) { options.ui_root = ui; }, .start = false});
    // Has to run between construction and start(): it needs the scratch folder, and the hook reads
    // the path when the application is created.
    ui = c.make(harness.scratch());
    EXPECT_THAT([&] { harness.start(); }, ThrowsMessage<std::invalid_argument>(c.message));
  }
}

}  // namespace
}  // namespace vellox::console::app
