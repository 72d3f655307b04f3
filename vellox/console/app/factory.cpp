// Assembly of the console application: its stores and clients, the start-up reconciliations, the
// state record, the middleware chain, the route table and the front end.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/diffusion_api.hpp"
#include "vellox/console/indexer.hpp"
#include "vellox/console/inference_api.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/lmstudio_api/lmstudio_api.hpp"
#include "vellox/console/local_models/local_models.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/model_discovery/model_discovery.hpp"
#include "vellox/console/model_lab/model_lab.hpp"
#include "vellox/console/ollama_api/ollama_api.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/library/model_residency.hpp"
#include "vellox/network/common_compute_preferences.hpp"
#include "vellox/network/mutual_compute.hpp"
#include "vellox/network/network_model_archive.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;

// A relative path, so without options or variables the catalog and the database land below the
// current working directory.
const fs::path DEFAULT_STATE_FOLDER = ".vellox-local";

// Picks the first that is set: the option, then the environment variable, then the fallback. A
// variable that is set but empty counts as unset, so an empty VELLOX_CATALOG still gives
// .vellox-local/catalog.
fs::path from_environment(const fs::path& given, const char* variable, const fs::path& fallback) {
  if (!given.empty()) return given;
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return fs::path(value);
  return fallback;
}

// The Model Lab's text test packs and their versions: the only intents an inference request
// may name.
// The text packs of the Model Lab: the versions an inference job's intent may name.
inference::contracts::KnownPackVersions known_text_pack_versions() {
  inference::contracts::KnownPackVersions packs;
  for (auto& [id, versions] : model_lab::text_pack_versions())
    packs.emplace(id, std::move(versions));
  return packs;
}

fs::path expanded(const fs::path& path) {
  std::optional<fs::path> home = base::expand_user(path);
  // When the home folder can't be worked out, the path is used as it was given.
  return home.has_value() ? *home : path;
}

// The UI folder and its index file, both checked without following a final link.
std::pair<fs::path, fs::path> frontend_files(const fs::path& ui_root) {
  // One message for a missing folder, a link, a non-folder and a failed lookup, so the text
  // doesn't tell the caller which of them it was.
  const std::string unsafe = "desktop UI root is unavailable or unsafe";
  const fs::path root = expanded(ui_root);
  fs::path resolved;
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(root);
    // Checked before the path is resolved: real_path_strict would replace a link by its target,
    // and the link could no longer be seen.
    if (!status.has_value() || status->is_symlink() || !status->is_directory()) {
      throw std::invalid_argument(unsafe);
    }
    resolved = base::real_path_strict(root);
  } catch (const std::system_error&) {
    // File system errors are turned into invalid_argument, so a bad UI root reaches the caller of
    // create_app as one kind of exception.
    throw std::invalid_argument(unsafe);
  }
  const fs::path index = resolved / "index.html";
  std::optional<base::FileStatus> index_status;
  try {
    index_status = base::lstat_path(index);
  } catch (const std::system_error&) {
    // A failed lookup is treated like a missing file and ends in the same error below.
    index_status.reset();
  }
  if (!index_status.has_value() || index_status->is_symlink() || !index_status->is_regular()) {
    throw std::invalid_argument("desktop UI root does not contain index.html");
  }
  return {resolved, index};
}

base::http::Headers frontend_security_headers() {
  base::http::Headers headers;
  // Scripts have no directive of their own and fall back to default-src, so only scripts from the
  // same origin run and inline ones are refused. Inline styles and data: images are explicitly
  // allowed.
  headers.set("Content-Security-Policy",
              "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' "
              "'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'none'; "
              "frame-ancestors 'none'; form-action 'self'");
  headers.set("X-Content-Type-Options", "nosniff");
  // Says the same as frame-ancestors 'none', for browsers that don't know that directive.
  headers.set("X-Frame-Options", "DENY");
  headers.set("Referrer-Policy", "no-referrer");
  headers.set("Permissions-Policy",
              "camera=(), microphone=(), geolocation=(), payment=(), usb=(), serial=()");
  return headers;
}

}  // namespace

// Builds the application in order of dependence: paths and stores, start-up reconciliations,
// clients, middleware, then routes. Later steps read what earlier ones put into the context, so
// moving one up can hand it a null pointer. Invalid options throw and no application is returned,
// but the token and the UI root are checked only after the stores were opened and reconciled.
std::unique_ptr<ConsoleApp> create_app(CreateAppOptions options) {
  auto context = std::make_unique<AppContext>();
  AppContext& c = *context;
  AppState& state = c.state;

  // Paths and the stores under the state folder (the database's folder).
  const fs::path catalog =
      from_environment(options.catalog_path, "VELLOX_CATALOG", DEFAULT_STATE_FOLDER / "catalog");
  state.database = database::Database(from_environment(options.database_path, "VELLOX_CONSOLE_DB",
                                                       DEFAULT_STATE_FOLDER / "console.db"));
  // Everything kept under the state folder follows the database, not the catalog: with the
  // database at /data/console.db, the residency file is /data/model-residency.json wherever the
  // catalog is.
  const fs::path state_folder = state.database.path().parent_path();
  c.catalog = catalog;
  state.catalog = catalog;

  // The application migrates the database it opens itself. One handed in by the caller is only
  // checked, and must already have the current schema.
  std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> ollama = options.ollama_database;
  if (ollama == nullptr) {
    ollama = std::make_shared<ollama_runtime_database::OllamaRuntimeDatabase>(
        state_folder / "ollama" / "runtime.db");
    ollama->migrate();
  } else {
    ollama->require_current_schema();
  }

  // The start-up index; its signature is taken afterwards, so the index reflects the catalog as
  // it was when the signature was read or earlier, never a newer state.
  state.set_sync_result(indexer::sync_catalog(state.database, catalog));
  c.repository = std::make_shared<repository::ConsoleRepository>(state.database, state_folder);
  c.residency =
      std::make_shared<model_residency::ModelResidencyStore>(state_folder / "model-residency.json");
  // This store lies beside the catalog and not in the state folder. The path is expanded and
  // resolved before its parent is taken, so a catalog reached through a link uses the parent of
  // the real folder.
  c.download_residency = std::make_shared<model_residency::ModelDownloadResidencyStore>(
      base::real_path(expanded(catalog)).parent_path() / "model-download-residency");
  c.download_dismissals = std::make_shared<model_residency::RazodDownloadDismissalStore>(
      state_folder / "razod-download-dismissals");
  c.indexed_catalog_signature = catalog_signature(catalog);

  // Needed before the clean-up of family temporaries below, which asks the repository for active
  // jobs and removes nothing while there is one.
  state.jobs = std::make_shared<jobs::JobRepository>(state.database);
  state.jobs->clear_expired_activity();
  state.managed_model_roots = model_family_service::model_family_roots(state_folder);
  state.managed_network_models = network_model_archive::network_model_root(state.database.path());
  state.orphan_family_cleanup =
      cleanup_stale_family_temporaries(state.managed_model_roots.families, *state.jobs);

  state.selections = std::make_shared<selections::NativeSelectionStore>(
      state.database, selections::selection_ttl_from_environment());
  state.selections->cleanup_expired();

  state.materialization_cache =
      std::make_shared<materialization::MaterializationCache>(state.managed_model_roots.cache);
  // Gets the whole context, in which state.jobs would still be null had this run before the job
  // repository was made.
  state.set_network_model_protection_jobs(reconcile_network_model_archives(c));
  state.ollama_database = ollama;
  state.league_roots = options.league_roots;
  state.feedback_signer = options.feedback_signer;
  state.feedback_installation_id = options.feedback_installation_id;
  state.feedback_reach = options.feedback_reach;
  state.k2k_coverage = options.k2k_coverage_reader;
  state.protected_storage = options.protected_storage;
  state.k2k_storage = options.k2k_storage;
  // Never left null: the substitute client takes the place of a missing one, so the dereference
  // for compute_agent below is valid without a check.
  state.razod = options.razod_client != nullptr
                    ? options.razod_client
                    : std::make_shared<razod::UnavailableRazodAgentClient>();
  state.common_compute_preferences =
      options.common_compute_preferences != nullptr
          ? options.common_compute_preferences
          : std::make_shared<common_compute_preferences::CommonComputePreferencesStore>(
                state_folder);

  // Only the loopback client asks the preferences store whether contribution is authorized.
  if (auto* loopback = dynamic_cast<razod::LoopbackRazodAgentClient*>(state.razod.get())) {
    // The callback holds its own shared pointer to the preferences store, which therefore lives at
    // least as long as the callback. Having no authorization is passed on as JSON null, not as an
    // error.
    loopback->configure_common_compute_contribution_reader(
        [preferences = state.common_compute_preferences]() -> base::Json {
          std::optional<base::Json> authorization = preferences->contribution_authorization();
          return authorization.has_value() ? std::move(*authorization) : base::Json(nullptr);
        });
    c.configure_contribution_reader = true;
  }

  state.inference = options.inference;

  // The order is fixed: the agent is built over the client and both adapters over the agent, each
  // by dereferencing the pointer set before it.
  state.compute_agent =
      std::make_shared<mutual_compute::ComputeAgentOf<razod::RazodAgentClient>>(*state.razod);
  state.archive_compute =
      std::make_shared<mutual_compute::AiArchiveComputeAdapter>(*state.compute_agent);
  state.model_compute =
      std::make_shared<mutual_compute::AiModelComputeAdapter>(*state.compute_agent);

  // Admissions exist only with a client: a store beside the database and a manager over both.
  if (options.managed_model_admission_client != nullptr) {
    state.managed_model_admissions =
        std::make_shared<managed_model_admission::ManagedModelAdmissionManager>(
            options.managed_model_admission_client,
            std::make_shared<managed_model_admission::ManagedModelAdmissionStore>(
                state_folder / managed_model_admission::STORE_FILE_NAME),
            managed_model_download_starter(c));
  }

  // Having no token is allowed and leaves the session check out altogether. A token that is given
  // must fit exactly: 63 digits or a capital letter stop the start.
  if (options.session_token.has_value() && !base::is_lower_hex(*options.session_token, 64)) {
    throw std::invalid_argument("desktop session token must contain 64 lowercase hex characters");
  }
  c.session_token = options.session_token;

  // Only the pointer moves, not the AppContext behind it, so the references c and state stay
  // usable for the rest of this function. The local context is empty from here on.
  auto app = std::make_unique<ConsoleApp>(std::move(context));
  base::http::App& http = app->http();
  // Registered inner first: the chain runs CORS, then no-caching, then the session check. All
  // three answer from memory, so they keep the routes that do too on the event loops.
  if (c.session_token.has_value()) {
    // The token check is registered twice on purpose: as middleware in the chain, and below as a
    // refusal that acts before the body arrives.
    http.use(authenticate_desktop_session(*c.session_token), /*blocks=*/false);
    // A peer without the session is refused before its body is read.
    http.refuse_before_body(desktop_session_refusal(*c.session_token));
  }
  http.use(prevent_inference_caching(), /*blocks=*/false);
  http.use(base::http::cors(console_cors_options()), /*blocks=*/false);

  // Comes before the routes, since register_console_routes gets the context and has to find these
  // fields filled in. Without a UI root they keep their defaults.
  if (options.ui_root.has_value()) {
    auto [frontend, index] = frontend_files(*options.ui_root);
    c.frontend = std::move(frontend);
    c.index = std::move(index);
    c.security_headers = frontend_security_headers();
  }

  // The routes are only collected here; they reach the server together with the included routers
  // in the single call at the end. Each add function gets the context, so the state has to be
  // complete by now.
  RouteSet routes;
  add_agent_routes(c, routes);
  add_job_routes(c, routes);
  add_artifact_routes(c, routes);
  add_import_routes(c, routes);
  add_storage_routes(c, routes);
  add_league_routes(c, routes);
  add_opencode_routes(c, routes);
  add_native_routes(c, routes);
  add_managed_model_admission_routes(c, routes);
  add_k2k_coverage_routes(c, routes);
  add_feedback_routes(c, routes);
  std::vector<base::http::Router> included;
  // Shares the job repository, Ollama database and client with the state above, so jobs queued by
  // this router land in the same queue as those of the other routes.
  included.push_back(
      local_models::build_local_models_router({.state_root = state_folder,
                                               .catalog_path = catalog,
                                               .jobs = state.jobs,
                                               .ollama_database = ollama,
                                               .ollama_control = options.ollama_control,
                                               .razod_client = state.razod}));
  included.push_back(model_discovery::build_model_discovery_router());
  included.push_back(lmstudio_api::build_lmstudio_router(state_folder, state.jobs));
  included.push_back(diffusion_api::build_diffusion_router(state_folder, catalog, state.jobs));
  included.push_back(ollama_api::build_ollama_router({.state_root = state_folder,
                                                      .database = ollama,
                                                      .jobs = state.jobs,
                                                      .control = options.ollama_control}));
  // Without an inference supervisor its router is left out entirely, whereas the Model Lab router
  // below is always built and then gets a null supervisor.
  if (state.inference != nullptr) {
    included.push_back(
        inference_api::build_inference_router(state.inference, known_text_pack_versions()));
  }
  included.push_back(model_lab::build_model_lab_router(
      {.state_root = state_folder, .inference_supervisor = state.inference}));
  // Takes over the collected routes, so nothing may be added to the set after this call.
  register_console_routes(c, http, std::move(routes), included);
  return app;
}

}  // namespace vellox::console::app
