// The service's background job worker: one thread claims the oldest waiting console job, runs the
// handler of its operation (or finishes a publication the job had recorded before a restart) and
// brings the job to completed with its receipt, cancelled, or failed with a public failure record.
//
// All job state lives in the job repository; the worker holds only the stores it was built with.
// Members whose names mirror a private helper of the job model are public so that the console and
// the tests can reach them; the service itself only constructs the worker and runs `run_forever`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/progress.hpp"
#include "base/stop_event.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/imports.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/library/smart_offload_coordinator.hpp"

namespace vellox::planning {
class PlannerClient;
}
namespace vellox::lmstudio {
class LMSClient;
}
namespace vellox::ollama_runtime_database {
class OllamaRuntimeDatabase;
}
namespace vellox::ollama_hydration {
class OllamaHydrationManager;
}
namespace vellox::console::selections {
class NativeSelectionStore;
}
namespace vellox::console::storage_budget {
struct StorageBudget;
}

namespace vellox::diffusion_runtime {
class DiffusionRuntimeManager;
}

namespace vellox::console::worker {

// A job's cancellation was requested. Not a service error: the run step ends the job cancelled.
class JobCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "job cancelled"; }
};

// The service is stopping and the job gave way between two steps of its work. Deliberately no
// std::exception: it passes the run step's failure handling, so the job stays active and the next
// start's recovery runs it again.
struct WorkerStopping {};

// What the work of a job yields, run or resumed: the result object, the final progress figure and
// the private result file or folder (only export, restore and tensor extraction have one).
struct JobOutcome {
  base::Json result = base::Json::object();
  std::int64_t progress_bytes = 0;
  std::optional<std::filesystem::path> private_result_path = std::nullopt;
};

class JobWorker;
struct PackingControls;

// How smart offload obtains a protected archive of a Hugging Face artifact: (record, output).
using HuggingFaceArchiveProvider =
    std::function<void(const base::Json& record, const std::filesystem::path& output)>;

// What the local import asks of the archive creation executor: pack `inputs` into `output`.
struct LocalArchiveRequest {
  std::vector<std::filesystem::path> inputs;
  std::filesystem::path output;
  std::shared_ptr<planning::PlannerClient> planner;
  std::string profile = "balanced";
  std::string kind = "auto";
  bool overwrite = false;
  std::function<void(std::int64_t processed_bytes)> progress_callback;
  std::function<void()> check_cancelled;  // may be called from the packer's own threads
};
// Returns the creation summary ("kind", "raw_bytes", "stored_payload_bytes", "archive_bytes").
using LocalArchiveWriter = std::function<base::Json(const LocalArchiveRequest& request)>;

// What the Hugging Face import asks of the repository archiver: the repository at an immutable
// commit, downloaded anonymously (`token` false), packed into `output` and verified.
struct HuggingFaceArchiveRequest {
  std::string source;
  std::filesystem::path output;
  std::shared_ptr<planning::PlannerClient> planner;
  std::string revision;
  std::string profile = "balanced";
  bool overwrite = false;
  bool token = false;
  std::function<void(std::int64_t processed_bytes)> progress_callback;
  std::function<void()> check_cancelled;
};
// Returns the creation summary with "huggingface", "symlinks_dereferenced" and "verified".
using HuggingFaceArchiveWriter =
    std::function<base::Json(const HuggingFaceArchiveRequest& request)>;

// ---- What the LM Studio jobs ask of tools that come with modules of their own
// --------------------- Each is a plain function the composition root wires; one left unwired
// refuses its work with the error of the missing tool, never with a made-up answer.

// The MLX family packer: members (label, model folder) into the new archive `output`; returns its
// summary with "raw_family_bytes". Unwired: VelloxError "MLX family packing is unavailable".
struct MlxFamilyPackRequest {
  std::vector<std::pair<std::string, std::filesystem::path>> members = {};
  std::filesystem::path output = {};
  std::string parent_label = {};
  std::shared_ptr<planning::PlannerClient> planner = {};
  base::Progress progress = {};
  base::Cancel cancel = {};
};
using MlxFamilyPacker = std::function<base::Json(const MlxFamilyPackRequest& request)>;

// The journalled retirement of one MLX model folder. Unwired: VelloxError "MLX retirement is
// unavailable".
struct MlxRetirementRequest {
  std::filesystem::path source = {};
  std::filesystem::path archive = {};
  std::string label = {};
  std::string expected_tree_sha256 = {};
  std::string confirmation_sha256 = {};
  std::vector<std::filesystem::path> approved_roots = {};
  std::filesystem::path receipts_directory = {};
  bool loaded = false;
  std::optional<std::filesystem::path> cross_quant_parent_source = {};
  std::optional<std::string> verified_archive_sha256 = {};
  std::optional<std::string> verified_restore_tree_sha256 = {};
  std::optional<std::int64_t> verified_restore_cycles = {};
  std::function<void(const base::Json& prepared)> on_prepared = {};
  retirement::RetirementGuard retirement_guard = {};
};
struct CompletedMlxRetirementRequest {
  std::filesystem::path source = {};
  std::filesystem::path archive = {};
  std::string label = {};
  std::string tree_sha256 = {};
  std::vector<std::filesystem::path> approved_roots = {};
};
struct MlxRetirementTools {
  std::function<base::Json(const MlxRetirementRequest& request)> retire = {};
  // {"receipts_directory", "recovered", "unchanged"} over the "mlx-retirement-*.json" journals.
  std::function<base::Json(const std::filesystem::path& receipts,
                           const std::vector<std::filesystem::path>& approved_roots)>
      recover = {};
  std::function<std::optional<base::Json>(const std::filesystem::path& receipts,
                                          const CompletedMlxRetirementRequest& request)>
      find_completed = {};
};
// The three over the MLX folder retirement library (`retire_mlx_directory`,
// `recover_mlx_retirements`, `find_completed_mlx_retirement`), as the service wires them.
MlxRetirementTools mlx_retirement_library_tools();

// One LM Studio family of a reclaim, protected and ready for its cold verification cycles and the
// retirement of its originals. The step appends to `runtime_cycles` and records every retirement
// through `record_retirement`; the reclaim then accounts the family.
struct LMStudioFamilyCompaction {
  base::Json job = {};
  base::Json family = {};  // its "codec" is the codec the archive really uses
  std::filesystem::path archive_path = {};
  bool archive_existed = false;
  base::Json protection = {};
  std::filesystem::path receipts = {};
  std::filesystem::path models = {};
  std::int64_t protected_bytes = 0;
  bool progressive_cross_quant = false;
  base::JsonArray ordered_members = {};
  std::optional<std::filesystem::path> cross_quant_parent_source = {};
  std::map<std::string, std::string> protected_tree_by_label = {};
  std::set<std::filesystem::path>* retired_sources = nullptr;
  base::JsonArray* runtime_cycles = nullptr;
  std::function<void(const base::Json& retirement)> record_retirement = {};
};
// Unset: the worker's own step, `JobWorker::lmstudio_compact_family`.
using LMStudioFamilyCompactor =
    std::function<void(JobWorker& worker, LMStudioFamilyCompaction& compaction)>;

// One cold-cycle proof of a protected member: restored once from its family archive into the
// materialization cache, registered with LM Studio, then per cycle loaded from cold, asked for one
// inference and unloaded, and finally evicted again.
struct LMStudioColdCycles {
  std::string archive_name = {};
  std::string family_name = {};  // names the LM Studio registration only
  std::string label = {};
  std::string model_format = {};  // "gguf" or "mlx"
  std::string codec = {};
  std::vector<std::int64_t> cycles = {};
  std::string api_base_url = {};
  std::int64_t progress_offset = 0;
  // The live parent folder an MLX cross-quant child is rebuilt from.
  std::optional<std::filesystem::path> parent_source = std::nullopt;
};

struct LMStudioTools {
  // The identity keys of every model instance LM Studio has loaded ("modelKey", "identifier",
  // "indexedModelIdentifier", "path"). Unwired: VelloxError "LM Studio CLI is not installed or
  // executable".
  std::function<std::set<std::string>()> loaded_keys = {};
  MlxFamilyPacker pack_mlx_family = {};
  MlxRetirementTools mlx_retirement = {};
  LMStudioFamilyCompactor compact_family = {};
};

// The callbacks one LM Studio step hands to long library work: `progress` (processed, total)
// writes the job's progress after an offset, scaled into a span when one is given, bounded by the
// job's total and throttled; `cancel` throws JobCancelled and blocks while the job is paused.
struct LMStudioCallbacks {
  std::function<void(std::int64_t processed, std::int64_t total)> progress;
  std::function<void()> cancel;
};

// A handler run in place of the built-in one for its operation, wherever the worker runs that
// operation (the console's tests use it to run a controllable job through the real run step).
using JobHandler = std::function<JobOutcome(JobWorker& worker, const base::Json& job)>;

struct WorkerOptions {
  std::shared_ptr<planning::PlannerClient> planner = nullptr;
  HuggingFaceArchiveProvider huggingface_archive_provider = nullptr;
  // The local packer; none: archive creation with the worker's planner.
  LocalArchiveWriter local_archive_writer = nullptr;
  // The repository archiver; none: the Hugging Face archive writer with the worker's planner.
  HuggingFaceArchiveWriter huggingface_archive_writer = nullptr;
  // When none is given the worker opens "ollama/runtime.db" beside the console database and
  // migrates it; one given must already have the current schema.
  std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> ollama_database = nullptr;
  // The recovery sources of the smart-offload job; none: that source is not used.
  std::shared_ptr<const smart_offload_coordinator::ProtectedStorage> protected_storage = nullptr;
  std::shared_ptr<const smart_offload_coordinator::K2kStorage> k2k_storage = nullptr;
  // Which families live on the peer network; none: no family does.
  smart_offload_coordinator::K2kResidency k2k_residency = {};
  std::map<std::string, JobHandler> handlers = {};
  LMStudioTools lmstudio = {};
  // Told one line (no line feed) for every job that fails: its id, operation, code and reason.
  std::function<void(const std::string& line)> failure_log = {};
};

// A flag another thread sets to end `run_forever` between two run steps; its pauses wait on it.
using StopEvent = base::StopEvent;

struct RunOptions {
  std::chrono::duration<double> poll_interval = std::chrono::duration<double>(0.25);
  const StopEvent* stop_event = nullptr;  // none: run until the process ends
  // Pause after an error that escaped a run step (the database was unavailable, say) before the
  // loop tries again.
  std::chrono::duration<double> error_pause = std::chrono::duration<double>(1.0);
};

class JobWorker {
 public:
  // Sets up every field the handlers rely on; opens (or checks) the Ollama runtime database and
  // nothing else. Errors of that database propagate.
  JobWorker(database::Database database, const std::filesystem::path& catalog,
            WorkerOptions options = {});
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // ---- Fields, set at construction and never changed ------------------------------------------
  const database::Database& database() const noexcept { return database_; }
  const std::filesystem::path& catalog() const noexcept { return catalog_; }
  const jobs::JobRepository& jobs() const noexcept { return jobs_; }
  const std::filesystem::path& outputs() const noexcept { return outputs_; }
  const std::filesystem::path& work() const noexcept { return work_; }
  const selections::NativeSelectionStore& selections() const noexcept { return *selections_; }
  const imports::LocalImportLimits& import_limits() const noexcept { return import_limits_; }
  const std::shared_ptr<planning::PlannerClient>& planner() const noexcept { return planner_; }
  const HuggingFaceArchiveProvider& huggingface_archive_provider() const noexcept {
    return huggingface_archive_provider_;
  }
  // The worker's own provider: rebuilds the archive of a catalog artifact that came from the hub
  // (its recorded repository, pinned revision, root, profile, chunk size and kind) at `output`,
  // without an access token. Throws VelloxError "protected planner is unavailable" without a
  // planner and "Hugging Face recovery metadata is unavailable" for a record that lacks them;
  // the archive writer's errors and what `check_cancelled` throws pass unchanged.
  void create_huggingface_recovery_archive(const base::Json& record,
                                           const std::filesystem::path& output,
                                           const std::function<void()>& check_cancelled = {}) const;
  const std::shared_ptr<const smart_offload_coordinator::ProtectedStorage>& protected_storage()
      const noexcept {
    return protected_storage_;
  }
  const std::shared_ptr<const smart_offload_coordinator::K2kStorage>& k2k_storage() const noexcept {
    return k2k_storage_;
  }
  const ollama_runtime_database::OllamaRuntimeDatabase& ollama_database() const noexcept {
    return *ollama_database_;
  }
  bool has_ollama_database() const noexcept { return ollama_database_ != nullptr; }

  // ---- Run loop and run step --------------------------------------------------------------------
  // Puts interrupted jobs back in the queue; returns how many. Then finishes the automatic
  // rollback of every failed reclaim that a stopped service left undone (see
  // `resume_automatic_rollbacks`) and removes the half-written restores a stopped process left
  // beside retired LM Studio originals and in the model cache.
  std::int64_t recover_interrupted();
  // Claims one job and ends it; false when none was waiting.
  bool run_one();
  // The worker thread's body: recovery once, then run steps until the stop event is set. An error
  // that escapes a run step is recorded and the loop goes on after `error_pause`.
  void run_forever(RunOptions options = {});
  // The stop event long jobs look at between their steps (run_forever watches its own); none:
  // they never give way.
  void watch_stop(const StopEvent* stop_event) noexcept { stop_event_.store(stop_event); }
  bool stopping() const noexcept {
    const StopEvent* stop_event = stop_event_.load();
    return stop_event != nullptr && stop_event->is_set();
  }
  // The last error that escaped a run step of `run_forever`, or null.
  std::exception_ptr last_loop_error() const;

  // ---- Dispatch ---------------------------------------------------------------------------------
  // Runs the handler of the job's "operation"; std::invalid_argument "unsupported job operation"
  // for a name outside the job model.
  JobOutcome execute(const base::Json& job);

  // ---- Failures ---------------------------------------------------------------------------------
  void fail_job(const base::Json& job, std::exception_ptr error);
  // The automatic rollback of the failed reclaim `id`, which ends failed again with its record.
  void run_automatic_rollback(const std::string& id, const std::string& code,
                              const base::Json& context);
  static std::string public_failure(std::exception_ptr error);
  static std::string failure_fingerprint(std::exception_ptr error);
  static base::Json safe_failure_support(std::exception_ptr error);
  static storage_budget::StorageBudget family_storage_budget(
      const std::filesystem::path& output_parent, std::int64_t estimated_archive_bytes,
      bool output_already_exists = false, std::int64_t verification_workspace_bytes = 0);

  // ---- Export, restore and tensor extraction ---------------------------------------------------
  JobOutcome export_(const base::Json& job);
  JobOutcome restore(const base::Json& job);
  JobOutcome extract_tensor(const base::Json& job);
  // Removes a restore job's intermediate archive with the temporaries an interrupted export of it
  // left, its then empty work folder, and the transaction folder of its staged output when that
  // holds nothing but its lock; quiet when there is nothing to remove or the removal fails.
  void remove_restore_archive(const base::Json& job) const;
  // Removes the archive temporaries that an earlier, interrupted attempt of this export or
  // restore job left (their names start with the name of the job's own output); quiet.
  void remove_stale_archive_temporaries(const base::Json& job) const;
  std::filesystem::path restore_archive_path(const std::string& job_id) const;

  // ---- Output publication (worker_publication.cpp) ---------------------------------------------
  std::pair<std::filesystem::path, std::filesystem::path> output_publication_paths(
      const base::Json& job) const;
  static std::string output_witness(const std::filesystem::path& root,
                                    const base::Cancel& cancel = nullptr, bool flush = false);
  JobOutcome publish_output(const base::Json& job, const base::Json& result,
                            std::int64_t progress_bytes);
  JobOutcome resume_output_publication(const base::Json& job, const base::Json& publication);

  // ---- Cancellation and progress controls (worker_controls.cpp) --------------------------------
  // Returns at once when nothing is requested, blocks while the job is paused, throws
  // JobCancelled when a cancel is requested or the job is gone.
  void check_cancelled(const std::string& job_id);

  // ---- Smart offload (worker/smart_offload.cpp) -------------------------------------------------
  // "smart_offload_apply": brings the job's families to its target through the coordinator, with
  // the job's progress, pause and cancel and its checkpoint; mirrors the catalog afterwards.
  JobOutcome smart_offload_apply(const base::Json& job);

  // ---- Catalog verification (worker_verify.cpp) ------------------------------------------------
  JobOutcome verify(const base::Json& job);

  // ---- Packing progress controls (worker_controls.cpp; PackingControls in worker_controls.hpp) --
  // The pair (report_progress, check_cancelled) for one packing step of `job`: progress written
  // at the stage "packing" at most every 32 MiB or second, cancellation checked at most every
  // 0.1 seconds and, once seen, raised again at once.
  PackingControls packing_controls(const base::Json& job, std::int64_t progress_offset = 0,
                                   std::string stage = "packing");

  // ---- Import analysis (worker/imports.cpp) -----------------------------------------------------
  // "analyze_import": the analysis document of a Hugging Face repository or of a claimed folder
  // selection, the latter with its staging plan under "plan" "staging". A failure after the claim
  // revokes the selection.
  JobOutcome analyze_import(const base::Json& job);
  // The space packing and publishing `logical_bytes` will take beside what the work and catalog
  // roots offer (both created when missing). VelloxError "selected local folder exceeds available
  // staging capacity" when it does not fit.
  base::Json staging_plan(std::int64_t logical_bytes) const;
  // "import_local": commits a completed local analysis. Re-reads the folder and refuses it if it
  // changed, packs it into the job's work folder, stages it in the job's staging catalog and
  // publishes it under its stable reference "models/<slug>" (adapters: "models/<base>/<slug>").
  // The selection is revoked once the folder was read again, whatever happens after.
  JobOutcome import_local(const base::Json& job);
  // "import_sample": the synthetic sample family, written, packed, staged and published; when the
  // catalog already holds its reference, the family found there with "created" false.
  JobOutcome import_sample(const base::Json& job);
  // "import_huggingface": commits a completed Hugging Face analysis: the repository at the commit
  // the analysis resolved, downloaded anonymously, packed, staged and published under its stable
  // reference.
  JobOutcome import_huggingface(const base::Json& job);
  // "import_public_demo": the public demo family, fetched from the hub at its pinned revisions,
  // packed, staged and published with its provenance; or the family already there.
  JobOutcome import_public_demo(const base::Json& job);

  // ---- Catalog publication of imports (worker/catalog_publication.cpp) -------------------------
  // Witnesses and flushes the staging catalog `incoming`, admits the publication document into the
  // job's checkpoint (waiting out a pause; JobCancelled before admission) and then publishes it.
  JobOutcome publish_import(const base::Json& job, const std::filesystem::path& incoming,
                            const std::vector<std::string>& artifact_ids,
                            const base::JsonObject& references, const base::Json& summary,
                            std::int64_t progress_bytes);
  // Removes the job's work folder and staging catalog unless a publication was admitted.
  void cleanup_unadmitted_import(const base::Json& job, const std::filesystem::path& job_work,
                                 const std::filesystem::path& incoming);
  // Finishes an admitted publication; repeatable, and a repeat returns the same result. Failures
  // are IntegrityError (besides those of the catalog and the job queue); what the catalog received
  // stays, and so do the document and, unless received, the staging catalog.
  JobOutcome resume_catalog_publication(const base::Json& job, const base::Json& publication);
  // "vellox-local-sample-result" / "vellox-public-demo-result" of the family holding the artifact,
  // after a re-index; the progress is the family's logical bytes.
  JobOutcome sample_result(const std::string& artifact_id, bool created,
                           std::int64_t published_objects = 0, std::int64_t reused_objects = 0);
  JobOutcome public_demo_result(const std::string& artifact_id, bool created,
                                const std::optional<base::Json>& sources = std::nullopt,
                                std::int64_t published_objects = 0,
                                std::int64_t reused_objects = 0);

  // ---- Family deletion (worker/families.cpp) --------------------------------------------------
  // "delete_family": references, the root with its dependents, unreachable objects and the
  // family's private outputs, then a re-index; "vellox-delete-result".
  JobOutcome delete_family(const base::Json& job);

  // ---- Whole-disk scan (worker/scans.cpp) -------------------------------------------------------
  // "local_models_full_scan": scans all user storage, progress at most every 0.5 seconds of
  // `clock`, and publishes the document beside the console database.
  JobOutcome local_models_full_scan(const base::Json& job);
  JobOutcome local_models_full_scan(const base::Json& job, const std::function<double()>& clock);

  // ---- Network model protection (worker/network_protection.cpp) ------------------------------
  // "network_model_protect": protects the network-materialized model named by the parameters'
  // "origin_plan_id" with the worker's planner, its stages passed on and its progress scaled to
  // the job's total (at most every 0.5 seconds of `clock`, the first figure and the total always),
  // and returns its receipt. std::invalid_argument "network model protection parameters are
  // malformed" and VelloxError "network model protection requires protected planning" before any
  // stage changes; the protection's errors unchanged.
  JobOutcome network_model_protect(const base::Json& job);
  JobOutcome network_model_protect(const base::Json& job, const std::function<double()>& clock);

  // ---- LM Studio jobs (worker/lmstudio_*.cpp)
  // ---------------------------------------------------- The (label, paths) pairs of a family
  // request's "members", in order, paths as given. std::invalid_argument "LM Studio model members
  // are malformed", "LM Studio model member is malformed" or "LM Studio model labels must be
  // unique".
  static std::vector<std::pair<std::string, std::vector<std::string>>> lmstudio_members(
      const base::Json& parameters);
  LMStudioCallbacks lmstudio_callbacks(const base::Json& job, std::string stage,
                                       std::int64_t progress_offset = 0,
                                       std::optional<std::int64_t> progress_span = std::nullopt,
                                       std::function<double()> clock = nullptr);
  // "lmstudio_analyze": the GGUF family analysis or the MLX family discovery of the members.
  JobOutcome lmstudio_analyze(const base::Json& job);
  // "lmstudio_protect": packs the family into its managed archive, or proves the archive an
  // interrupted run already wrote. Writes nothing but that archive.
  JobOutcome lmstudio_protect(const base::Json& job,
                              std::optional<std::int64_t> progress_offset = std::nullopt,
                              const std::optional<std::filesystem::path>& parent_source = {});
  // "lmstudio_retire": retires one original (a GGUF file or an MLX folder) through its journal,
  // or, on a retry, answers with the retirement an earlier attempt committed.
  JobOutcome lmstudio_retire(const base::Json& job);
  // "lmstudio_recover_retirements": settles every unfinished GGUF, then MLX, retirement journal.
  JobOutcome lmstudio_recover_retirements(const base::Json& job);

  // ---- ComfyUI (worker/comfyui.cpp) -------------------------------------------------------------
  // A new runtime manager for the state folder, the catalog and the worker's planner.
  std::shared_ptr<diffusion_runtime::DiffusionRuntimeManager> diffusion_manager() const;
  // "registration_id" of 64 lower-case hexadecimal digits; std::invalid_argument "ComfyUI
  // registration parameters are malformed" otherwise.
  static std::string diffusion_registration(const base::Json& parameters);
  // The smallest workflow that proves a load: one 64 x 64 step of "green cube", decoded and
  // previewed, the loader bound to the model. VelloxError "automatic ComfyUI retirement requires
  // a complete loadable model" for a category other than "diffusers" and "checkpoints".
  static base::Json comfyui_validation_workflow(std::string_view category,
                                                std::string_view runtime_name, std::int64_t cycle);
  JobOutcome comfyui_acquire(const base::Json& job);
  JobOutcome comfyui_load(const base::Json& job);
  JobOutcome comfyui_release(const base::Json& job);
  JobOutcome comfyui_evict(const base::Json& job);
  JobOutcome comfyui_recover(const base::Json& job);
  // Settles every unfinished GGUF, then MLX, retirement journal in `receipts` (the recovery
  // document of the GGUF journals, with the MLX one under "mlx"; the journals of either kind that
  // could not be settled are listed under "failed", {"receipt", "error"}). Throws what the
  // recoveries throw, and "MLX retirement is unavailable" when MLX journals exist without the
  // MLX tools.
  base::Json settle_lmstudio_retirements(const std::filesystem::path& receipts,
                                         const std::vector<std::filesystem::path>& approved) const;
  const LMStudioTools& lmstudio_tools() const noexcept { return lmstudio_; }
  // The loaded model keys through the wired LM Studio tool.
  std::set<std::string> lmstudio_loaded_keys() const;

  // ---- LM Studio serving jobs (worker/lmstudio_serving.cpp) ------------------------------------
  // The identity keys ("modelKey", "identifier", "indexedModelIdentifier", "path", texts as
  // listed) of every loaded instance, from one listing of `client`; its errors pass.
  static std::set<std::string> lmstudio_loaded_keys(lmstudio::LMSClient& client);
  // Runs `block` with the base URL of LM Studio's local server ("http://127.0.0.1:<port>"),
  // starting the server on 127.0.0.1:1234 when it was not running and stopping it after the block
  // (however the block ends) only then. A failed start stops a half-started server before its
  // error passes; an error of the final stop replaces the block's outcome.
  static void lmstudio_inference_server(
      const std::function<void(const std::string& base_url)>& block);
  // "lmstudio_register": registers a cached entry with LM Studio through the cache; with
  // `progress_offset` (a step of a larger job) the job's progress stays at that offset.
  JobOutcome lmstudio_register(const base::Json& job,
                               std::optional<std::int64_t> progress_offset = std::nullopt);
  // "lmstudio_activate": restores a member from its managed archive into the cache and, with a
  // "user_repo", registers it and insists that LM Studio lists it as ready. Nothing is undone on
  // a later failure: a repeat reuses the intact entry.
  JobOutcome lmstudio_activate(const base::Json& job,
                               std::optional<std::int64_t> progress_offset = std::nullopt,
                               const std::optional<std::filesystem::path>& parent_source = {});
  // "lmstudio_load", "lmstudio_unload" (the unload must be confirmed by a fresh listing) and
  // "lmstudio_verify_inference" (evidence stored on a cache entry when one is named).
  JobOutcome lmstudio_load(const base::Json& job);
  JobOutcome lmstudio_unload(const base::Json& job);
  JobOutcome lmstudio_verify_inference(const base::Json& job,
                                       const std::optional<std::string>& api_base_url = {});
  // "lmstudio_evict": removes one cached entry after proving its archive unchanged, unloading its
  // loaded instances first only when the job allows it; a retried job whose entry is gone
  // completes as already evicted.
  JobOutcome lmstudio_evict(const base::Json& job);

  // "lmstudio_delete_model": deletes one member of a protected family from managed storage after
  // checking what the user confirmed: its materializations are evicted (unloaded first), the
  // member is recorded as deleted, the archive goes with the last active member (never while a
  // retirement holds its only copy), and the OpenCode entries added for it are removed. A run
  // that stopped after moving the archive into quarantine is finished by the next run.
  JobOutcome lmstudio_delete_model(const base::Json& job);

  // ---- OpenCode (worker/opencode.cpp) -----------------------------------------------------------
  // "opencode_activate": activates a member in LM Studio, adds LM Studio's model key to the chosen
  // OpenCode provider and records the association (managed exactly when the configuration was
  // edited). Nothing done is undone on a later failure; a repeat reuses it.
  JobOutcome opencode_activate(const base::Json& job);

  // ---- Ollama jobs (worker/ollama*.cpp) ---------------------------------------------------------
  // ("base_url", "models") of an Ollama job; std::invalid_argument "Ollama job parameters are
  // malformed". With `require_names` the list must be non-empty and free of repeats.
  static std::pair<std::string, std::vector<std::string>> ollama_parameters(
      const base::Json& parameters, bool require_names = false);
  // The one protected archive of family `name` under any of `codecs` (repeats ignored): (path,
  // codec), or nothing. VelloxError "protected Ollama family is a symbolic link", "... is not a
  // regular file", "multiple protected Ollama family archives exist".
  static std::optional<std::pair<std::filesystem::path, std::string>> existing_ollama_archive(
      const std::string& name, const std::filesystem::path& family_root,
      const std::vector<std::string>& codecs);
  static std::string ollama_archive_sha256(const std::filesystem::path& path);
  // "registration_id" of 32 lower-case hexadecimal digits; std::invalid_argument "Ollama
  // registration identity is malformed".
  static std::string ollama_registration_id(const base::Json& parameters);
  // A hydration manager over the worker's Ollama runtime database, cancelled with `job`.
  std::unique_ptr<ollama_hydration::OllamaHydrationManager> ollama_manager(
      const base::Json* job = nullptr);
  JobOutcome ollama_analyze(const base::Json& job);
  JobOutcome ollama_protect(const base::Json& job);
  JobOutcome ollama_register(const base::Json& job);
  JobOutcome ollama_hydrate(const base::Json& job);
  JobOutcome ollama_load(const base::Json& job);
  JobOutcome ollama_verify_inference(const base::Json& job);
  JobOutcome ollama_unload(const base::Json& job);
  JobOutcome ollama_release_hydration(const base::Json& job);
  JobOutcome ollama_compact_inventory(const base::Json& job);
  JobOutcome ollama_recover_compactions(const base::Json& job);

  // ---- Local-model reclaim (worker/reclaim*.cpp) ------------------------------------------------
  // Nothing for a "manual" job; an "automatic" one needs the consent generation it was created
  // under. Throws LocalModelConsentRevoked.
  void check_reclaim_consent(const base::Json& job) const;
  // The guard held around one retirement commit of the job (see the reclaim's own rules); throws
  // JobCancelled, LocalModelConsentRevoked and the policy store's errors on entry.
  retirement::GuardScope reclaim_retirement_guard(const std::string& job_id);
  // The proof records of the cold cycles, one per cycle in plan order ("cycle", "entry_id",
  // "model_key", "inference_sha256", "evicted", "archive_preserved", "materialization_reused", and
  // for MLX "archive_sha256" and "tree_sha256"). Every step runs as a step of `job`, its stages
  // and progress landing there. Throws VelloxError "automatic LM Studio cold-cycle plan is
  // invalid" before anything happens; a failed activation or registration leaves the restored
  // entry for a retry to reuse; a failed cycle is raised (eviction failure nested as its cause)
  // after its instance was unloaded, the entry evicted and the job set back to "verifying".
  // IntegrityError "MLX cold-cycle proof is incomplete" / "automatic LM Studio cold-cycle proof
  // is incomplete" come after the eviction.
  base::JsonArray lmstudio_managed_cold_cycles(const base::Json& job,
                                               const LMStudioColdCycles& request);
  // The reclaim's step for one protected compact family: every member proven by its cold cycles,
  // then the family's originals retired, each against the digest its archive vouches for and
  // under the job's retirement guard, each recorded for rollback before it moves. Any refusal
  // throws; what was retired stays retired with its journal and rollback action.
  void lmstudio_compact_family(LMStudioFamilyCompaction& compaction);
  // "local_models_reclaim": protects, proves and retires the chosen families.
  JobOutcome local_models_reclaim(const base::Json& job);

  // ---- Local-model rollback (worker/rollback*.cpp) ---------------------------------------------
  // "local_models_rollback", and the automatic rollback of a failed reclaim (a job document of
  // only "id" and "parameters" {"source_job_id"}, both the reclaim's id): waits for the reclaim
  // job to stop, then undoes its recorded actions newest first, each one's progress kept in the
  // reclaim job's checkpoint before it changes anything, and marks the reclaim rolled back.
  // Completed actions are skipped, an unfinished one carried on. An error leaves everything done
  // so far recorded for the next run; std::invalid_argument for bad parameters, a missing
  // reclaim or a malformed action; JobCancelled only between actions. ComfyUI registrations and
  // Ollama compactions are undone through their runtimes' checkpoints.
  JobOutcome local_models_rollback(const base::Json& job);
  // The automatic rollback of each failed reclaim that is due one (actions recorded, not rolled
  // back, no rollback job of its own waiting, not failed for want of storage), run as a failed
  // reclaim runs it; one that fails again stays for the next start and the user's rollback.
  void resume_automatic_rollbacks();

 private:
  struct FamilySource {
    std::string name;
    std::string kind;
    std::filesystem::path path;
    std::string reference;
  };
  struct FamilyRules {
    std::string archive_prefix;
    std::size_t members = 0;
    const char* kind_changed = nullptr;  // none: the packed kind is not compared
    const char* relationship_invalid = nullptr;
    const char* incomplete = nullptr;
  };
  struct StagedFamily {
    std::vector<std::string> artifact_ids;
    base::JsonObject references;
    std::string checkpoint;
    std::int64_t progress = 0;
  };
  // The job's work folder and staging catalog, emptied; std::invalid_argument `unsafe` when
  // either would lie outside its root.
  std::pair<std::filesystem::path, std::filesystem::path> fresh_family_staging(
      const std::string& id, const char* unsafe);
  // Packs each source (checkpoint first) and adds it to the staging catalog, the adapters on the
  // staged checkpoint.
  StagedFamily stage_family(const base::Json& job, const std::filesystem::path& job_work,
                            const std::filesystem::path& incoming,
                            const std::vector<FamilySource>& sources, const FamilyRules& rules);
  JobOutcome family_result(const std::string& artifact_id, bool created,
                           const std::optional<base::Json>& public_sources,
                           std::int64_t published_objects, std::int64_t reused_objects);

  database::Database database_;
  std::filesystem::path catalog_;
  jobs::JobRepository jobs_;
  std::filesystem::path outputs_;
  std::filesystem::path work_;
  std::shared_ptr<const selections::NativeSelectionStore> selections_;
  imports::LocalImportLimits import_limits_;
  std::shared_ptr<planning::PlannerClient> planner_;
  LocalArchiveWriter local_archive_writer_;
  HuggingFaceArchiveWriter huggingface_archive_writer_;
  HuggingFaceArchiveProvider huggingface_archive_provider_;
  std::shared_ptr<const smart_offload_coordinator::ProtectedStorage> protected_storage_;
  std::shared_ptr<const smart_offload_coordinator::K2kStorage> k2k_storage_;
  smart_offload_coordinator::K2kResidency k2k_residency_;
  bool own_archive_provider_ = false;  // the recovery-archive builder of this worker
  std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> ollama_database_;
  std::map<std::string, JobHandler> handlers_;
  LMStudioTools lmstudio_;
  std::function<void(const std::string& line)> failure_log_;
  std::atomic<const StopEvent*> stop_event_{nullptr};
  mutable std::mutex loop_error_mutex_;
  std::exception_ptr last_loop_error_;
};

}  // namespace vellox::console::worker
