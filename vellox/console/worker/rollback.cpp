// The local-model rollback: binds to one reclaim job, waits until it has stopped, and undoes its
// recorded actions newest first. Every step is kept in the reclaim job's checkpoint before it
// changes anything, so a rollback stopped anywhere carries on where it was.
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "vellox/archive/format.hpp"
#include "vellox/console/indexer.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/model_family_service.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

constexpr std::chrono::milliseconds SOURCE_POLL{200};

const Json* member(const Json& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

bool is_job_id(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view text = value->as_string_view();
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_terminal(const Json& job) {
  const Json* status = member(job, "status");
  if (status == nullptr || !status->is_string()) return false;
  const std::string_view text = status->as_string_view();
  return text == "completed" || text == "failed" || text == "cancelled";
}

Json reclaim_job(const jobs::JobRepository& jobs, const std::string& id) {
  std::optional<Json> job = jobs.get(id);
  const Json* operation = job ? member(*job, "operation") : nullptr;
  if (operation == nullptr || !operation->is_string() ||
      operation->as_string_view() != "local_models_reclaim") {
    throw std::invalid_argument("automatic local model rollback source is unavailable");
  }
  return std::move(*job);
}

std::set<std::string> completed_ids(const Json& checkpoint) {
  std::set<std::string> done;
  if (const Json* listed = member(checkpoint, "completed_rollback_actions");
      listed != nullptr && listed->is_array()) {
    for (const Json& id : listed->as_array()) {
      if (id.is_string()) done.insert(id.as_string());
    }
  }
  return done;
}

}  // namespace

JobOutcome JobWorker::local_models_rollback(const Json& job) {
  const std::string job_id = job.at("id").as_string();

  // Bound to one reclaim job: a summary already written names it.
  const Json own = jobs_.checkpoint(job_id);
  const Json* summary = member(own, "rollback_progress");
  const Json* saved_source = summary != nullptr ? member(*summary, "source_job_id") : nullptr;
  if (saved_source != nullptr && saved_source->is_null()) saved_source = nullptr;
  const Json* parameters = member(job, "parameters");
  const Json* parameter = parameters != nullptr ? member(*parameters, "source_job_id") : nullptr;
  const Json* source = parameter != nullptr ? parameter : saved_source;
  const auto malformed = [] {
    return std::invalid_argument("automatic local model rollback parameters are malformed");
  };
  if (!is_job_id(source)) throw malformed();
  const std::string source_job_id = source->as_string();
  if (saved_source != nullptr && *saved_source != *source) throw malformed();
  const Json* operation = member(job, "operation");
  if (operation != nullptr && operation->is_string() &&
      operation->as_string_view() == "local_models_rollback") {
    const Json* artifact = member(job, "artifact_id");
    if (artifact == nullptr || !artifact->is_string() ||
        artifact->as_string() != "rollback:" + source_job_id) {
      throw malformed();
    }
  }

  // Nothing is touched before the reclaim job has stopped.
  Json source_job = reclaim_job(jobs_, source_job_id);
  while (!is_terminal(source_job)) {
    check_cancelled(job_id);
    std::this_thread::sleep_for(SOURCE_POLL);
    source_job = reclaim_job(jobs_, source_job_id);
  }

  const Json checkpoint = jobs_.checkpoint(source_job_id);
  jobs_.refresh_rollback_summary(source_job_id, job_id);
  const Json* listed = member(checkpoint, "rollback_actions");
  const JsonArray actions =
      listed != nullptr && listed->is_array() ? listed->as_array() : JsonArray{};
  std::set<std::string> completed = completed_ids(checkpoint);
  const Json* stored_progress = member(checkpoint, "rollback_action_progress");
  const Json action_progress =
      stored_progress != nullptr && stored_progress->is_object() ? *stored_progress : JsonObject{};

  JsonArray results;
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
    if (!it->is_object()) continue;
    const Json* id = it->find("id");
    if (id == nullptr || !id->is_string() || !completed.contains(id->as_string())) continue;
    const Json* progress = action_progress.find(id->as_string());
    const Json* result = progress != nullptr ? member(*progress, "result") : nullptr;
    const Json* type = it->find("type");
    results.push_back(JsonObject{
        {"action_id", *id},
        {"type", type != nullptr ? *type : Json()},
        {"result",
         result != nullptr ? *result : Json(JsonObject{{"completed_in_earlier_version", true}})}});
  }

  const std::filesystem::path state_root = database_.path().parent_path();
  detail::RollbackRun run{
      .source_job_id = source_job_id,
      .job_id = job_id,
      .lmstudio = lmstudio_service::lmstudio_roots(state_root),
      .model_families = model_family_service::model_family_roots(state_root).families,
  };
  jobs_.advance(job_id, "restoring");

  for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
    const Json& action = *it;
    if (!action.is_object()) {
      throw std::invalid_argument("automatic local model rollback action is malformed");
    }
    const Json* id = action.find("id");
    if (id == nullptr || !id->is_string() || completed.contains(id->as_string())) continue;
    const std::string action_id = id->as_string();
    const Json* type = action.find("type");
    Json progress;
    if (const Json* earlier = action_progress.find(action_id); earlier != nullptr) {
      // Carried on without a cancellation check: its undo has already begun.
      progress = *earlier;
    } else {
      check_cancelled(job_id);
      progress = JsonObject{{"action_sha256", format::sha256_bytes(format::canonical_json(action))},
                            {"registrations", JsonObject{}}};
    }
    // Also for stored progress: the repository proves the action unchanged before any undo.
    jobs_.record_rollback_action_progress(source_job_id, job_id, action_id, progress);
    const Json result = detail::undo_rollback_action(*this, action, progress, run);
    jobs_.mark_rollback_action_completed(source_job_id, action_id,
                                         {.result = result, .rollback_job_id = job_id});
    completed.insert(action_id);
    results.push_back(JsonObject{
        {"action_id", *id}, {"type", type != nullptr ? *type : Json()}, {"result", result}});
  }

  indexer::sync_catalog(database_, catalog_);
  jobs_.mark_rolled_back(source_job_id, job_id);
  const Json* total = member(source_job, "total_bytes");
  const std::int64_t total_bytes = total != nullptr ? detail::integer_of(*total) : 0;
  return {.result = JsonObject{{"format", Json("vellox-local-model-rollback-result")},
                               {"version", Json(1)},
                               {"source_job_id", Json(source_job_id)},
                               {"actions", Json(std::move(results))},
                               {"restored", Json(true)},
                               {"automation_paused", Json(true)},
                               {"verified", Json(true)}},
          .progress_bytes = total_bytes,
          .private_result_path = std::nullopt};
}

void JobWorker::resume_automatic_rollbacks() {
  // Every failed reclaim's automatic rollback, started or not when the service stopped: until it
  // ends, its retired originals are away from LM Studio with nothing under way to bring them back.
  for (const jobs::RollbackableReclaim& reclaim : jobs_.rollbackable_reclaims()) {
    const Json checkpoint = jobs_.checkpoint(reclaim.id);
    const Json* failure = member(checkpoint, "failure");
    const Json* code = failure != nullptr ? member(*failure, "code") : nullptr;
    if (code == nullptr || !code->is_string() || code->as_string_view() == "storage_unavailable") {
      continue;
    }
    if (reclaim.status != "failed") {
      // The automatic rollback moves its failed reclaim to "restoring" while it works: stopped
      // there, the restart put the reclaim back in the queue, which must not run it again. Its
      // own rollback summary tells it apart from a reclaim that was interrupted itself.
      const Json* summary = member(checkpoint, "rollback_progress");
      const Json* source = summary != nullptr ? member(*summary, "source_job_id") : nullptr;
      if (source == nullptr || *source != Json(reclaim.id)) continue;
      jobs_.fail(reclaim.id, code->as_string(), *failure);
    }
    run_automatic_rollback(reclaim.id, code->as_string(), *failure);
  }
}

}  // namespace vellox::console::worker
