/*
 * Decides from the latest reclaim job whether automatic organization has to wait, and returns null
 * when it does not. A job that stopped for lack of space blocks until enough space is free; other
 * failures and cancellations block until someone retries by hand. The job list is taken to be
 * newest first, so the first match is the latest attempt and older failures no longer count.
 */
#include <algorithm>

#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/local_models/local_models.hpp"

namespace vellox::console::local_models {

using base::Json;
using base::JsonObject;

Json reclaim_retry_blocker(const jobs::JobRepository& jobs, std::int64_t current_free_bytes) {
  const std::vector<Json> listed =
      jobs.list({.limit = 100, .artifact_id = std::nullopt, .active_only = false});
  // The search sees at most 100 jobs of all operations together, so a reclaim pushed beyond them
  // counts as none.
  const auto latest = std::find_if(listed.begin(), listed.end(), [](const Json& job) {
    return job.at("operation") == Json("local_models_reclaim");
  });
  if (latest == listed.end()) return nullptr;
  const Json& status = latest->at("status");
  if (status != Json("cancelled") && status != Json("failed")) return nullptr;
  const Json& detail = detail::field(*latest, "error_detail");
  const Json& required = detail::field(detail, "required_free_bytes");
  // A requirement that is not an integer, such as true, falls through to the manual retry below.
  if (detail::field(*latest, "error") == Json("storage_unavailable") && detail.is_object() &&
      required.is_integer()) {
    const std::int64_t need = detail::int_value(required);
    // With 700 bytes needed, 700 free clears the block and 400 free reports 300 missing. A
    // negative reading of -50 is shown as 0 available but still counts in full, giving 750
    // missing.
    if (current_free_bytes >= need) return nullptr;
    return JsonObject{
        {"code", Json("automatic_model_reclaim_waiting_for_space")},
        {"message", Json("Automatic organization is waiting for the exact free-space requirement "
                         "recorded by the preserved job.")},
        {"required_free_bytes", required},
        {"available_free_bytes", Json(std::max<std::int64_t>(current_free_bytes, 0))},
        {"missing_free_bytes", Json(std::max<std::int64_t>(need - current_free_bytes, 0))},
        {"source_job_id", latest->at("id")}};
  }
  return JsonObject{{"code", Json("automatic_model_reclaim_requires_manual_retry")},
                    {"message", Json("The latest organization attempt stopped for a non-storage "
                                     "reason; review its diagnostic and retry explicitly.")},
                    {"source_job_id", latest->at("id")},
                    {"retry", JsonObject{{"method", Json("POST")},
                                         {"path", Json("/api/v1/local-models/reclaim")},
                                         {"body", JsonObject{{"automatic", Json(false)}}}}}};
}

}  // namespace vellox::console::local_models
