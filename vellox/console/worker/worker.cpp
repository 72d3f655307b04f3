/*
 * Builds the job worker and drives its queue. The constructor settles the paths, fills in the
 * packers the caller left out and opens the Ollama database. `run_forever` then recovers
 * interrupted jobs once and calls `run_one` over and over; that claims a job, resumes a recorded
 * publication or executes the handler, and writes the job's end to the repository. Errors inside a
 * job become its cancelled or failed state, while those that escape the run step are kept for
 * `last_loop_error` and followed by a pause. Recovery has to succeed before the first job is
 * claimed.
 */
#include "vellox/console/worker/worker.hpp"

#include <algorithm>
#include <string_view>
#include <thread>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/paths.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/storage_budget.hpp"
#include "vellox/creation/local_huggingface.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/local_model_policy.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;

std::filesystem::path resolved_catalog(const std::filesystem::path& catalog) {
  // When the expansion yields nothing, the path is resolved as it was given.
  std::filesystem::path path = base::expand_user(catalog).value_or(catalog);
  return base::real_path(path);
}

// Returns a usable database or throws, never null, which is why the accessor may dereference it
// without a check.
std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> open_ollama_database(
    const database::Database& database,
    std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> given) {
  if (given != nullptr) {
    given->require_current_schema();
    return given;
  }
  auto opened = std::make_shared<ollama_runtime_database::OllamaRuntimeDatabase>(
      database.path().parent_path() / "ollama" / "runtime.db");
  opened->migrate();
  return opened;
}

bool is_output_publication_operation(std::string_view operation) {
  return operation == "restore" || operation == "export";
}

// The operations whose handler's own last check may come before a late cancel request: their
// work only reads, so a cancel that arrives after it still discards what it produced.
bool has_late_cancel_check(std::string_view operation) {
  return operation == "verify" || operation == "extract_tensor" || operation == "analyze_import" ||
         operation == "lmstudio_analyze" || operation == "ollama_analyze";
}

// A JSON null counts as absent, so `run_one` resumes a publication only when there is a real
// entry. The entry is returned as a copy because the checkpoint it lies in is local.
std::optional<Json> checkpoint_entry(const jobs::JobRepository& jobs, const std::string& job_id,
                                     std::string_view key) {
  const Json checkpoint = jobs.checkpoint(job_id);
  const Json* entry = checkpoint.as_object().find(key);
  if (entry == nullptr || entry->is_null()) return std::nullopt;
  return *entry;
}

void sleep_for(std::chrono::duration<double> pause) {
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(pause));
}

// Waits out the pause, ending it as soon as a stop is requested.
void pause_unless_stopped(std::chrono::duration<double> pause, const StopEvent* stop_event) {
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(pause);
  if (stop_event == nullptr) {
    std::this_thread::sleep_for(span);
  } else {
    stop_event->wait_for(span);
  }
}

}  // namespace

// `database_` and `catalog_` are declared first and so initialized first. The stores and paths
// after them read these members and not the parameters, since `database` has been moved from by
// then.
JobWorker::JobWorker(database::Database database, const std::filesystem::path& catalog,
                     WorkerOptions options)
    : database_(std::move(database)),
      catalog_(resolved_catalog(catalog)),
      jobs_(database_),
      outputs_(paths::result_root(database_, catalog_)),
      work_(paths::work_root(database_, catalog_)),
      selections_(std::make_shared<const selections::NativeSelectionStore>(database_)),
      import_limits_(imports::local_import_limits()),
      planner_(std::move(options.planner)),
      local_archive_writer_(std::move(options.local_archive_writer)),
      huggingface_archive_writer_(std::move(options.huggingface_archive_writer)),
      protected_storage_(std::move(options.protected_storage)),
      k2k_storage_(std::move(options.k2k_storage)),
      k2k_residency_(std::move(options.k2k_residency)),
      handlers_(std::move(options.handlers)),
      lmstudio_(std::move(options.lmstudio)),
      failure_log_(std::move(options.failure_log)) {
  // A provider from the caller wins; otherwise a planner is enough for the worker to build
  // archives itself. The test reads `planner_` because `options.planner` is already moved out.
  // With neither, the provider stays empty.
  if (options.huggingface_archive_provider) {
    huggingface_archive_provider_ = std::move(options.huggingface_archive_provider);
  } else if (planner_ != nullptr) {
    // Capturing `this` holds because the worker can be neither copied nor moved. This form has no
    // cancel check; `own_archive_provider_` tells `smart_offload_apply` to call the builder with
    // one.
    huggingface_archive_provider_ = [this](const Json& record,
                                           const std::filesystem::path& output) {
      create_huggingface_recovery_archive(record, output);
    };
    own_archive_provider_ = true;
  }
  // Imports pack through archive creation unless the caller hands in packers of its own, so
  // both packers are always set once the worker is built.
  if (!local_archive_writer_) {
    local_archive_writer_ = [](const LocalArchiveRequest& request) {
      // The planner comes from the request and not from the worker, so its absence shows only when
      // an archive is asked for and fails that job, not the construction.
      if (request.planner == nullptr) throw errors::VelloxError("protected planner is unavailable");
      const local_executor::PlannerClientPlanner planner(*request.planner);
      return local_executor::create_local_archive(
          request.inputs, request.output, planner,
          {.profile = request.profile,
           .kind = request.kind,
           .overwrite = request.overwrite,
           .progress_callback =
               [report = request.progress_callback](std::uint64_t processed) {
                 // The callback is optional, and calling an empty std::function would throw, so
                 // the count is dropped when nobody listens.
                 if (report) report(static_cast<std::int64_t>(processed));
               },
           .check_cancelled = request.check_cancelled});
    };
  }
  if (!huggingface_archive_writer_) {
    // The counterpart for repositories: same planner check and same progress adapter, with the
    // revision and token setting passed on from the request.
    huggingface_archive_writer_ = [](const HuggingFaceArchiveRequest& request) {
      if (request.planner == nullptr) throw errors::VelloxError("protected planner is unavailable");
      const local_executor::PlannerClientPlanner planner(*request.planner);
      return local_huggingface::create_huggingface_archive(
          request.source, request.output, planner,
          {.revision = request.revision,
           .profile = request.profile,
           .overwrite = request.overwrite,
           .token = request.token,
           .progress_callback =
               [report = request.progress_callback](std::uint64_t processed) {
                 if (report) report(static_cast<std::int64_t>(processed));
               },
           .check_cancelled = request.check_cancelled});
    };
  }
  ollama_database_ = open_ollama_database(database_, std::move(options.ollama_database));
}

JobWorker::~JobWorker() = default;

// All the metadata is checked before the archive writer is called, so an incomplete record fails
// without any download.
void JobWorker::create_huggingface_recovery_archive(
    const Json& record, const std::filesystem::path& output,
    const std::function<void()>& check_cancelled) const {
  if (planner_ == nullptr) throw errors::VelloxError("protected planner is unavailable");
  // A missing level gives null, and a lookup in null gives null again. Without "recovery", for
  // example, `provenance` and `source` are null as well, and the one condition below catches every
  // gap.
  const auto member = [](const Json* value, std::string_view key) -> const Json* {
    return value != nullptr && value->is_object() ? value->find(key) : nullptr;
  };
  const Json* recovery = member(member(&record, "relationships"), "recovery");
  const Json* provenance = member(recovery, "provenance");
  const Json* source = member(provenance, "source");
  const Json* content = member(&record, "content");
  const auto text = [&](const Json* holder, std::string_view key) {
    const Json* value = member(holder, key);
    return value != nullptr && value->is_string();
  };
  const Json* type = member(source, "type");
  const Json* chunk_size = member(content, "chunk_size");
  // The null tests stand before each dereference and must stay there. The source type has to be
  // "hub", and a chunk size that does not fit an unsigned integer, such as -1, is refused.
  if (source == nullptr || !source->is_object() || provenance == nullptr ||
      !provenance->is_object() || type == nullptr || !type->is_string() ||
      type->as_string_view() != "hub" || !text(source, "identifier") || !text(source, "revision") ||
      !text(provenance, "root") || content == nullptr || !content->is_object() ||
      !text(content, "profile") || chunk_size == nullptr || !chunk_size->is_integer() ||
      !chunk_size->to_uint64() || !text(content, "kind")) {
    throw errors::VelloxError("Hugging Face recovery metadata is unavailable");
  }
  const local_executor::PlannerClientPlanner planner(*planner_);
  local_huggingface::create_huggingface_archive(source->at("identifier").as_string(), output,
                                                planner,
                                                {.revision = source->at("revision").as_string(),
                                                 .archive_root = provenance->at("root").as_string(),
                                                 .profile = content->at("profile").as_string(),
                                                 .chunk_size = *chunk_size->to_uint64(),
                                                 .kind = content->at("kind").as_string(),
                                                 .token = false,
                                                 .check_cancelled = check_cancelled});
}

std::int64_t JobWorker::recover_interrupted() {
  // Outside the try blocks on purpose: an error here reaches `run_forever`, which tries the
  // recovery again. The count is fixed before the follow-up work and does not depend on how that
  // goes.
  const std::int64_t count = jobs_.recover_interrupted();
  // The service serves on while these run: an error of theirs stays for the next start, and
  // health names what is still away.
  try {
    resume_automatic_rollbacks();
  } catch (const std::exception&) {
  }
  // A block of its own, so that a failed rollback does not keep the half-written restores from
  // being removed.
  try {
    const lmstudio_service::LMStudioRoots roots =
        lmstudio_service::lmstudio_roots(database_.path().parent_path());
    retirement::remove_interrupted_restores(roots.receipts, {roots.models});
    lmstudio_service::materialization_cache(roots.cache).remove_interrupted_materializations();
  } catch (const std::exception&) {
  }
  return count;
}

// True means a job was taken, whether it completed, failed or was cancelled. Errors from the claim
// itself, or from writing a cancelled or failed end, are not caught here and pass to the caller.
bool JobWorker::run_one() {
  const std::optional<Json> claimed = jobs_.claim_next();
  if (!claimed) return false;
  const Json& job = *claimed;
  const std::string id = job.at("id").as_string();
  const std::string operation = job.at("operation").as_string();
  try {
    // A recorded publication means that an earlier run had already produced its output, so the
    // handler is not run again. The lookups stand inside the try block, which makes an unreadable
    // checkpoint fail this job instead of escaping.
    std::optional<Json> output_publication;
    if (is_output_publication_operation(operation)) {
      output_publication = checkpoint_entry(jobs_, id, "output_publication");
    }
    std::optional<Json> catalog_publication;
    if (jobs::CATALOG_PUBLICATION_OPERATIONS.contains(operation)) {
      catalog_publication = checkpoint_entry(jobs_, id, "catalog_publication");
    }
    JobOutcome outcome;
    // Neither resume branch checks for a cancel first; that check belongs to the branch that
    // starts the work.
    if (catalog_publication) {
      outcome = resume_catalog_publication(job, *catalog_publication);
    } else if (output_publication) {
      outcome = resume_output_publication(job, *output_publication);
      // The cleanup follows the resumed publication, so an error in the publication leaves the
      // files where they are.
      if (operation == "restore") {
        remove_restore_archive(job);
      } else {
        remove_stale_archive_temporaries(job);
      }
    } else {
      // A rollback undoes earlier work; a cancel request must never leave that half done.
      if (operation != "local_models_rollback") check_cancelled(id);
      outcome = execute(job);
    }
    // The last point at which these jobs can still end cancelled; after it the stage is
    // "committing" and the result is stored.
    if (has_late_cancel_check(operation)) check_cancelled(id);
    jobs_.advance(id, "committing", outcome.progress_bytes);
    std::optional<std::string> private_result_path;
    if (outcome.private_result_path) private_result_path = outcome.private_result_path->string();
    jobs_.complete(id, outcome.result,
                   {.progress_bytes = outcome.progress_bytes,
                    .private_result_path = std::move(private_result_path)});
    return true;
  } catch (const JobCancelled&) {
    jobs_.mark_cancelled(id);
    return true;
  } catch (const local_model_policy::LocalModelConsentRevoked&) {
    jobs_.mark_cancelled(id);
    return true;
  } catch (const std::exception&) {
    fail_job(job, std::current_exception());
    return true;
  }
}

void JobWorker::run_forever(RunOptions options) {
  // A floor of 50 ms keeps a zero or negative interval from turning the idle loop into a busy one;
  // the default of 0.25 seconds is unaffected.
  const auto idle_pause = std::max(options.poll_interval, std::chrono::duration<double>(0.05));
  const StopEvent* stop_event = options.stop_event;
  // Without an event of its own the loop leaves alone whatever was set through `watch_stop`
  // before.
  if (stop_event != nullptr) watch_stop(stop_event);
  bool recovered = false;
  // The mutex is needed because `last_loop_error` may be called from another thread. Only the
  // newest error is kept.
  const auto record = [this](std::exception_ptr error) {
    const std::lock_guard lock(loop_error_mutex_);
    last_loop_error_ = std::move(error);
  };
  const auto recover = [&] {
    try {
      recover_interrupted();
      // Set only after the call returned, so an exception leaves the flag false and the loop
      // repeats the recovery.
      recovered = true;
    } catch (...) {
      record(std::current_exception());
    }
  };
  recover();
  while (stop_event == nullptr || !stop_event->is_set()) {
    // No job is claimed while recovery is outstanding. The stop event is looked at again after the
    // pause, so that a stop during it does not start another attempt.
    if (!recovered) {
      pause_unless_stopped(options.error_pause, stop_event);
      if (stop_event != nullptr && stop_event->is_set()) return;
      recover();
      continue;
    }
    bool claimed = false;
    try {
      claimed = run_one();
    } catch (...) {
      // The job stays active until the next start's recovery; the queue goes on.
      record(std::current_exception());
      pause_unless_stopped(options.error_pause, stop_event);
      continue;
    }
    // Pauses only when the queue was empty; after a finished job the next one is claimed at once.
    if (!claimed) sleep_for(idle_pause);
  }
}

// The returned pointer shares ownership of the exception, so it stays valid when a later error
// replaces the stored one.
std::exception_ptr JobWorker::last_loop_error() const {
  const std::lock_guard lock(loop_error_mutex_);
  return last_loop_error_;
}

}  // namespace vellox::console::worker
