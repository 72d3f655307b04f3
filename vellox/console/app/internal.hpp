// What the console application's topic files share: the context every handler captures, the
// named route declarations each topic contributes, and the inner operations that several
// topics call. Not for use outside vellox/console/app_*.cpp and their tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"

namespace vellox::console::repository {
class ConsoleRepository;
}
namespace vellox::model_residency {
class ModelResidencyStore;
class ModelDownloadResidencyStore;
class RazodDownloadDismissalStore;
}  // namespace vellox::model_residency

namespace vellox::console::app {

// (name, size, modification time in nanoseconds) of each artifact record file, sorted by name.
using CatalogSignature = std::vector<std::tuple<std::string, std::uint64_t, std::int64_t>>;

// The state record and the factory-scope values. Created once by `create_app`, never moved (the
// handlers hold a reference), and alive as long as the application.
struct AppContext {
  AppState state;

  // Factory-scope values, shared by the handlers that need them.
  database::Database& database = state.database;
  std::filesystem::path catalog;  // the catalog path, unresolved
  std::shared_ptr<repository::ConsoleRepository> repository;
  std::shared_ptr<model_residency::ModelResidencyStore> residency;
  std::shared_ptr<model_residency::ModelDownloadResidencyStore> download_residency;
  std::shared_ptr<model_residency::RazodDownloadDismissalStore> download_dismissals;
  std::mutex catalog_refresh_lock;  // not reentrant; guards `indexed_catalog_signature`
  CatalogSignature indexed_catalog_signature;
  std::optional<std::string> session_token;
  // Whether the razod client took the contribution reader (it always does in this build's
  // clients when it offers the operation).
  bool configure_contribution_reader = false;
  // Front end: the resolved UI folder, its index file and the header set sent with every file.
  std::optional<std::filesystem::path> frontend;
  std::optional<std::filesystem::path> index;
  base::http::Headers security_headers;

  // ---- Native shutdown timers (app_native.cpp) ----
  // One thread per accepted shutdown request, started by the route and joined here when the
  // application goes away (declared last, so joined before anything else is destroyed).
  struct ShutdownTimer {
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it ends
    std::jthread thread;
  };
  std::mutex shutdown_timers_lock;
  std::vector<ShutdownTimer> shutdown_timers;

  AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
};

// ---- Routes by handler name ---------------------------------------------------------------------

// Each topic file declares its routes under the handler names of the console's route table; the
// table (app_routes.cpp) registers them in its own order. A handler whose collaborator is not
// part of this build is simply not declared, and the table passes over it.
using RouteSet = std::map<std::string, base::http::Route, std::less<>>;

// The route declaration of one table row: method, path, success status and summary (the
// handler's name). The topic adds parameters, body and handler.
base::http::Route route(std::string method, std::string path, int status, std::string handler);

// The LM Studio originals failed reclaims left away (local_models::originals_away); empty when
// they cannot be looked at, so that health and the overview still answer.
base::JsonArray originals_away(AppContext& context);

void add_agent_routes(AppContext& context, RouteSet& routes);     // health, razod, compute, ...
void add_job_routes(AppContext& context, RouteSet& routes);       // jobs, events, receipts
void add_artifact_routes(AppContext& context, RouteSet& routes);  // artifacts and their jobs
void add_import_routes(AppContext& context, RouteSet& routes);    // imports, samples, unarchive
void add_storage_routes(AppContext& context, RouteSet& routes);   // overview, storage, families
void add_league_routes(AppContext& context, RouteSet& routes);    // league
void add_opencode_routes(AppContext& context, RouteSet& routes);  // OpenCode
void add_native_routes(AppContext& context, RouteSet& routes);    // the native bridge
// Beside the application: managed_model_admission/routes.cpp, k2k_coverage/routes.cpp and
// feedback/routes.cpp.
void add_managed_model_admission_routes(AppContext& context, RouteSet& routes);
void add_k2k_coverage_routes(AppContext& context, RouteSet& routes);
void add_feedback_routes(AppContext& context, RouteSet& routes);
// What the admission manager calls to start the network download of a ready admission: a pull
// of the record's repository, revision and selection as a model download under the given key,
// then the record's residency wish for that download. Catches nothing.
managed_model_admission::ManagedAdmissionDownloadStarter managed_model_download_starter(
    AppContext& context);
// The "Idempotency-Key" header of an admission request: 16 to 200 characters.
base::http::Param admission_key_header();
// The front-end catch-all, registered after everything else; only with a UI folder.
base::http::Route frontend_route(AppContext& context);

// Registers every declared route of `routes` in the table's order, then the included routers in
// their order, then the front end.
void register_console_routes(AppContext& context, base::http::App& app, RouteSet routes,
                             const std::vector<base::http::Router>& included = {});

// ---- Middleware (app_middleware.cpp) ---------------------------------------------------------

// The session layer: requests under "/api/v1/" need "X-Vellox-Session" equal to `session_token`
// (else 401 {"detail": "desktop_session_required"}); answers that pass get the two browser
// hardening headers.
base::http::Middleware authenticate_desktop_session(std::string session_token);
// Whether that layer refuses a request from its head alone: given to the server, which then
// answers such a request without reading its body.
std::function<bool(const base::http::Request&)> desktop_session_refusal(std::string session_token);
// Marks every answer under "/api/v1/inference/" "Cache-Control: no-store".
base::http::Middleware prevent_inference_caching();
// The CORS settings of the development front end.
base::http::CorsOptions console_cors_options();

// ---- Inner operations shared by the topics
// --------------------------------------------------------

// Catalog index freshness (app_refresh.cpp).
CatalogSignature catalog_signature(const std::filesystem::path& catalog);
void reconcile_download_residency(AppContext& context);
void refresh_catalog_index(AppContext& context);
// Queues the missing network-model protection jobs; the list of their job records.
base::Json reconcile_network_model_archives(AppContext& context);

// Job routes (app_jobs.cpp): queues one job of a catalog artifact and answers its record, the
// job the key already names for the same request. Throws HttpError 404 "artifact_not_found"
// (nothing queued), 409 "idempotency_conflict" for the key of another request, 422 "invalid_job"
// for any other refusal of the job repository. The caller answers 202.
struct EnqueueArgs {
  std::string operation;
  std::string artifact_id;
  std::string idempotency_key;
  base::Json parameters = base::Json::object();  // null counts as an empty object
  // Absent: the artifact's logical bytes.
  std::optional<std::int64_t> total_bytes{};
};
base::Json enqueue(AppContext& context, const EnqueueArgs& args);

// The native bridge (app_native.cpp): throws HttpError 403 "native_bridge_required" unless
// `marker` is exactly the bridge's marker and the request has neither "origin" nor
// "sec-fetch-site".
void require_native_bridge(const std::string* marker, const base::http::Request& request);
// The marker's declaration on a native route: header "X-Vellox-Native", optional (absent: null),
// and the check above with the value a call received for it.
base::http::Param native_bridge_header();
void require_native_bridge(const base::http::Call& call);

// League (app_league.cpp).
std::vector<league::ModelRoot> automatic_league_roots(AppContext& context);
base::Json league_enrollment_state(AppContext& context);

// Storage (app_storage.cpp).
base::Json restored_copies_summary(AppContext& context);

// Razod agent failures as the routes answer them: unavailable 503 "razod_agent_unavailable",
// protocol 502 "razod_agent_protocol_error", any other agent error 502 "razod_agent_error"
// (app_agent.cpp). Other exceptions pass unchanged.
[[noreturn]] void raise_razod_http_error(std::exception_ptr error);

// Inside a catch block: answers {"detail": code} with `status`, the caught failure attached as
// the cause (app_agent.cpp).
[[noreturn]] void refuse_nested(int status, const char* code);

}  // namespace vellox::console::app
