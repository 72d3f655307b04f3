// The console application: the request models its routes validate bodies with, and the helpers
// behind the storage view and the family lists (disk usage, stale temporaries of the family folder,
// family summary records and their savings).
//
// Request models are declarations of base/model. Every model is open (undeclared keys are dropped)
// unless its comment says closed (an undeclared key refuses the body). Values are never converted
// between JSON types: a number where a text is declared, or "true" where a boolean is, is refused.
// A body that fails is refused with every field failure, or, once every field passed, with the
// message of the first model-level rule that fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/indexer.hpp"
#include "vellox/console/league.hpp"
#include "vellox/desktop_core/product_service.hpp"
#include "vellox/library/model_family_service.hpp"

#include "vellox/library/smart_offload_coordinator.hpp"

namespace vellox::console::jobs {
class JobRepository;
}
namespace vellox::console::selections {
class NativeSelectionStore;
}
namespace vellox::console::razod {
class RazodAgentClient;
}
namespace vellox::materialization {
class MaterializationCache;
}
namespace vellox::ollama_runtime_database {
class OllamaRuntimeDatabase;
}
namespace vellox::ollama_control {
class OllamaControlClient;
}
namespace vellox::common_compute_preferences {
class CommonComputePreferencesStore;
}
namespace vellox::console::managed_model_admission {
class ManagedModelAdmissionClient;
class ManagedModelAdmissionManager;
}  // namespace vellox::console::managed_model_admission
namespace vellox::console::k2k_coverage {
class K2kCoverageClient;
}
namespace vellox::inference::supervisor {
class VelloxRuntimeSupervisor;
}
namespace vellox::mutual_compute {
class AiArchiveComputeAdapter;
class AiModelComputeAdapter;
class ComputeAgent;
}  // namespace vellox::mutual_compute

namespace vellox::console::app {

// ---- Request models ---------------------------------------------------------------------------

// Integer fields that carry bytes, generations or times are bounded by 2^53 - 1.
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

// The kinds of stored artifacts, in this order; the `kind` query parameter of the family listing
// takes one of them.
enum class ArtifactKind { checkpoint, adapter, activations, generic };
const std::vector<std::string>& artifact_kinds();  // "checkpoint", "adapter", ...
// The enumeration field of those names (refuses any other value like a field failure).
base::model::Field artifact_kind();

// The family-deletion route compares the request's confirmation, trimmed and case-folded, with it.
inline constexpr std::string_view DELETE_FAMILY_CONFIRMATION = "delete family";

// {name, file}: one tensor of a stored artifact.
const base::model::Model& extract_tensor_request();
// {provider, repository, revision, selection_token}, with the rule `validate_source`:
// "Hugging Face analysis requires only repository metadata" / "local analysis requires only a
// native selection token".
const base::model::Model& analyze_import_request();
// {path}: a folder the user picked in the desktop application.
const base::model::Model& native_folder_selection_request();
// {confirm_name, reclaim_outputs}.
const base::model::Model& delete_family_request();
// {analysis_job_id, name, base_artifact_id, confirm_base_mismatch}.
const base::model::Model& commit_import_request();

// {challenge_id, selection_tokens}.
const base::model::Model& league_metrics_request();
// Closed; every key optional and null by default.
const base::model::Model& league_enrollment_request();
// Closed. Its rule `_validate_privacy_scope` trims `message` and `reply_email` in place and refuses
// with "invalid feedback message", "invalid reply email", "diagnostic consent does not match
// diagnostic fields" or "invalid diagnostic context".
const base::model::Model& feedback_submission_request();

// {provider, repository, revision, mode, target, residency, selection_mode, selection_path}, with
// the rule `validate_residency`: "K2K residency requires a model download" / "File selection
// requires a safe repository path" / "Only file selection accepts a repository path".
const base::model::Model& razod_download_request();
// {desired}.
const base::model::Model& model_residency_request();
// Closed: {target_percent, target_bytes}.
const base::model::Model& smart_offload_apply_request();
// Closed: {family_id, version_id, provider_id}.
const base::model::Model& open_code_activate_request();

// ---- Disk usage and stale temporaries ----------------------------------------------------------

// Apparent bytes of the regular files at and under `path`. Links count 0 and are never followed
// (also when `path` is one); devices, FIFOs and sockets count 0; a missing path counts 0, and so
// does an entry that vanishes before its status is read. A failed status read or a failed listing
// (a folder removed while it is walked included) throws std::system_error.
std::int64_t path_disk_usage(const std::filesystem::path& path);

// The bytes under all of `paths`, each folder counted once: paths are expanded ("~"), made absolute
// and resolved as far as they exist, and one that equals or lies inside another is left out.
std::int64_t combined_disk_usage(const std::vector<std::filesystem::path>& paths);

// Whether a direct child of the family folder named `name` is a working entry of a family archive
// being packed: hidden and ending in ".packing" or ".tmp".
bool is_family_working_entry(std::string_view name);

// Bytes of the working entries directly inside `family_root` (taken as given). A missing folder
// gives 0; another listing failure throws std::system_error.
std::int64_t family_working_bytes(const std::filesystem::path& family_root);

inline constexpr std::int64_t DEFAULT_STALE_TEMPORARY_AGE_SECONDS = 300;

// Removes working entries of `family_root` not modified for `minimum_age_seconds` (a negative age
// acts as 0), each first renamed to a random ".vellox-cleanup-<16 hex>" name inside the folder and
// then deleted (a folder with its whole tree; links are removed, not followed). Does nothing while
// `jobs` reports an active job, or when the folder cannot be resolved or listed. An entry whose
// status read, rename or removal fails is skipped (a half-removed one keeps its quarantine name,
// which no later scan treats as working). Returns {"removed": count}. Errors of the job summary
// propagate.
base::Json cleanup_stale_family_temporaries(
    const std::filesystem::path& family_root, const jobs::JobRepository& jobs,
    std::int64_t minimum_age_seconds = DEFAULT_STALE_TEMPORARY_AGE_SECONDS);

// ---- Family summaries and savings -------------------------------------------------------------

// (logical - physical, percentage of logical rounded to two decimals, halves to even on the exact
// binary value); the percentage is 0.0 when `logical_bytes` is 0. Negative savings are kept.
std::pair<std::int64_t, double> family_savings(std::int64_t logical_bytes,
                                               std::int64_t physical_bytes);

struct FamilySummaryArgs {
  base::Json identity;  // a small JSON object that identifies the family, whatever its sizes
  std::string name;
  std::int64_t logical_bytes = 0;
  std::int64_t physical_bytes = 0;
  std::int64_t artifact_count = 0;
  std::int64_t tensor_count = 0;
  std::string management;  // "runtime_archive" or "network_model"
  bool savings_measured = false;
};

// The family summary record: "id" (SHA-256 of the identity's canonical JSON), "workspace_id",
// "name", "root_artifact_id", "logical_bytes", "physical_bytes", "savings_bytes",
// "savings_percent", "savings_measured", "artifact_count", "checkpoint_count", "adapter_count",
// "tensor_count", "status", "management", "href", in this order.
base::Json family_summary_record(const FamilySummaryArgs& args);

// A count read from an outside document as an integer: integers as they are, fractional numbers
// cut toward zero, booleans as 0 or 1, texts holding a decimal integer parsed. Anything else, and
// values outside int64, throw std::invalid_argument.
std::int64_t integer_value(const base::Json& value);

// {"families", "logical_bytes", "physical_bytes", "savings_bytes", "savings_percent"} over the
// records whose "savings_measured" is not exactly false; byte counts are read with integer_value
// (missing as 0, negative raised to 0). A count that is not an integer, or totals beyond int64,
// throw std::invalid_argument.
base::Json family_savings_totals(const std::vector<base::Json>& families);

// The durable storage figure of the overview and storage pages: family_savings_totals over the
// records whose "savings_measured" is exactly true. Catalog family summaries carry no such key, so
// only managed archives and network models whose stored size is proven count; the catalog's own
// totals are the overview's "totals".
base::Json durable_storage_summary(const std::vector<base::Json>& families);

// ---- The application ---------------------------------------------------------------------------

// What `create_app` is given. Empty paths and absent values take the defaults the factory
// describes.
struct CreateAppOptions {
  // Empty: "VELLOX_CATALOG", else ".vellox-local/catalog". Used unchanged.
  std::filesystem::path catalog_path{};
  // Empty: "VELLOX_CONSOLE_DB", else ".vellox-local/console.db". The Database resolves it.
  std::filesystem::path database_path{};
  std::optional<std::string> session_token{};               // absent: no session layer
  std::optional<std::filesystem::path> ui_root{};           // absent: no front-end route
  std::shared_ptr<razod::RazodAgentClient> razod_client{};  // absent: the unavailable client
  // Given: the local inference routes under "/api/v1/inference" run on it (the caller starts
  // and closes it); absent: those routes do not exist.
  std::shared_ptr<inference::supervisor::VelloxRuntimeSupervisor> inference{};
  // Absent: "ollama/runtime.db" in the state folder, migrated; given: must have its current schema.
  std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> ollama_database{};
  // The Ollama gateway helper's control client; absent: the unavailable client.
  std::shared_ptr<ollama_control::OllamaControlClient> ollama_control{};
  std::optional<std::vector<league::ModelRoot>> league_roots{};
  std::optional<std::filesystem::path> feedback_signer{};
  std::optional<std::string> feedback_installation_id{};
  // Where feedback reaches the product service (the defaults, or a test's stand-in).
  desktop_core::product_service::ProductServiceReach feedback_reach{};
  // Absent: a store on the state folder.
  std::shared_ptr<common_compute_preferences::CommonComputePreferencesStore>
      common_compute_preferences{};
  std::shared_ptr<const k2k_coverage::K2kCoverageClient> k2k_coverage_reader{};
  // The custody and K2K handles of smart offload, the ones the job worker holds too; absent: none.
  std::shared_ptr<const smart_offload_coordinator::ProtectedStorage> protected_storage{};
  std::shared_ptr<const smart_offload_coordinator::K2kStorage> k2k_storage{};
  // Given: an admission store beside the database and a manager over both.
  std::shared_ptr<const managed_model_admission::ManagedModelAdmissionClient>
      managed_model_admission_client{};
};

// The application's state record, filled once by `create_app`. Route handlers, the job worker and
// the service's threads read it from many threads at once. Three fields are replaced while the
// service runs; they are read and written only through the accessors below, under `mutex`.
struct AppState {
  // A placeholder until create_app opens the real one (an empty path cannot be resolved).
  database::Database database{std::filesystem::path{"/"}};
  std::filesystem::path catalog;  // unresolved, as the factory was given it
  std::shared_ptr<jobs::JobRepository> jobs;
  base::Json orphan_family_cleanup;  // {"removed": count}
  model_family_service::ModelFamilyRoots managed_model_roots;
  std::shared_ptr<materialization::MaterializationCache> materialization_cache;
  std::filesystem::path managed_network_models;
  std::shared_ptr<selections::NativeSelectionStore> selections;
  std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> ollama_database;
  std::optional<std::vector<league::ModelRoot>> league_roots;
  std::optional<std::filesystem::path> feedback_signer;
  std::optional<std::string> feedback_installation_id;
  desktop_core::product_service::ProductServiceReach feedback_reach;
  std::shared_ptr<const k2k_coverage::K2kCoverageClient> k2k_coverage;  // none without a client
  // None without an admission client; then no admission poller runs either.
  std::shared_ptr<managed_model_admission::ManagedModelAdmissionManager> managed_model_admissions;
  std::shared_ptr<razod::RazodAgentClient> razod;
  std::shared_ptr<common_compute_preferences::CommonComputePreferencesStore>
      common_compute_preferences;
  std::shared_ptr<mutual_compute::ComputeAgent> compute_agent;  // forwards to `razod`
  std::shared_ptr<mutual_compute::AiArchiveComputeAdapter> archive_compute;
  std::shared_ptr<mutual_compute::AiModelComputeAdapter> model_compute;
  std::shared_ptr<inference::supervisor::VelloxRuntimeSupervisor> inference;  // none: no routes
  // The recovery sources of smart offload: custody when the installation has a custody client
  // and account; K2K when both a coverage client and the agent client are there.
  std::shared_ptr<const smart_offload_coordinator::ProtectedStorage> protected_storage;
  std::shared_ptr<const smart_offload_coordinator::K2kStorage> k2k_storage;

  indexer::CatalogIndexResult sync_result() const;
  void set_sync_result(indexer::CatalogIndexResult result);
  base::Json network_model_protection_jobs() const;  // a list of job records
  void set_network_model_protection_jobs(base::Json jobs);
  // The service's stop callback; empty until the caller sets it.
  std::function<void()> native_shutdown() const;
  void set_native_shutdown(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;
  indexer::CatalogIndexResult sync_result_;
  base::Json network_model_protection_jobs_ = base::Json::array();
  std::function<void()> native_shutdown_;
};

struct AppContext;  // the state and the values the handlers share (app_internal.hpp)

// The console HTTP application: its routes, middleware and state. Serve it with base::http::Server.
class ConsoleApp {
 public:
  explicit ConsoleApp(std::unique_ptr<AppContext> context);
  ~ConsoleApp();
  ConsoleApp(const ConsoleApp&) = delete;
  ConsoleApp& operator=(const ConsoleApp&) = delete;

  const base::http::App& http() const noexcept { return *http_; }
  base::http::App& http() noexcept { return *http_; }
  AppState& state() noexcept;
  const AppState& state() const noexcept;
  AppContext& context() noexcept { return *context_; }

 private:
  std::unique_ptr<AppContext> context_;
  std::unique_ptr<base::http::App> http_;
};

// Builds the console application: opens its stores, indexes the catalog, does the start-up
// reconciliations, installs the middleware and registers the routes. Opens no socket and starts
// no thread. Throws std::invalid_argument "desktop session token must contain 64 lowercase hex
// characters", "desktop UI root is unavailable or unsafe" or "desktop UI root does not contain
// index.html"; every failure of a store it opens passes through.
std::unique_ptr<ConsoleApp> create_app(CreateAppOptions options = {});

}  // namespace vellox::console::app
