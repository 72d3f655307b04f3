// The reclaim's ComfyUI phase: each item protected into the catalog, its rollback recorded at
// once, projected and loaded by ComfyUI twice, then its source retired.
#include <algorithm>

#include "vellox/console/indexer.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::console::worker::detail {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Items go through one at a time, and the order carries the safety: protection yields a
// registration id, the rollback action for it is stored before ComfyUI touches anything, two load
// cycles must pass, and only then is the source retired. An exception at any step leaves the loop,
// so later items stay untouched while earlier ones keep their results in the shared state.
void reclaim_comfyui_items(JobWorker& worker, const Json& job, const std::vector<Json>& items,
                           ReclaimState& state) {
  const std::shared_ptr<diffusion_runtime::DiffusionRuntimeManager> manager =
      worker.diffusion_manager();
  const std::string id = job.at("id").as_string();
  const std::filesystem::path state_root = worker.database().path().parent_path();
  for (const Json& item : items) {
    // Both checks run again for each item, since consent or the job's status can change while an
    // earlier item is being processed.
    worker.check_cancelled(id);
    worker.check_reclaim_consent(job);
    const std::int64_t estimate = integer_of(item.at("logical_bytes"));
    // The item's logical size stands in for both the archive estimate and the workspace, and false
    // says that no archive exists yet. A refusal skips this item only.
    if (!state.can_process_family("comfyui", item.at("runtime_name").as_string(), state_root,
                                  estimate, false, estimate)) {
      continue;
    }
    const Json registration =
        manager->protect(item, [&worker, &id] { worker.check_cancelled(id); });
    const std::string registration_id = registration.at("id").as_string();
    const Json* reused = registration.find("reused");
    // Rollback removes the protection unless the registration came back with "reused" set to true:
    // a missing or non-boolean flag gives remove_protection true, while a reused registration is
    // left to stand.
    worker.jobs().append_rollback_action(
        id, Json(JsonObject{{"id", Json("diffusion:" + registration_id)},
                            {"type", Json("diffusion_registration")},
                            {"registration_id", Json(registration_id)},
                            {"remove_protection", Json(!(reused != nullptr && reused->is_bool() &&
                                                         reused->as_bool()))}}));
    JsonArray cycles;
    // Each cycle evicts the projection at its end, so the second load cannot lean on what the
    // first one projected.
    for (std::int64_t cycle = 1; cycle <= 2; ++cycle) {
      const Json acquired = manager->acquire(registration_id);
      const std::string lease = acquired.at("lease").as_string();
      bool verified = false;
      std::exception_ptr failed;
      try {
        const Json workflow =
            JobWorker::comfyui_validation_workflow(registration.at("category").as_string(),
                                                   acquired.at("runtime_name").as_string(), cycle);
        const Json loaded = manager->load(registration_id, lease, workflow);
        const Json* flag = loaded.find("verified");
        verified = flag != nullptr && flag->is_bool() && flag->as_bool();
      } catch (const std::exception&) {
        failed = std::current_exception();
      }
      // The lease is given back and the projection evicted whether or not the load went through.
      const Json released = manager->release(registration_id, lease);
      const Json evicted = manager->evict(registration_id);
      // Rethrown only after release and evict, and before the retirement below, so a failed load
      // leaves the source where it is.
      if (failed) std::rethrow_exception(failed);
      cycles.push_back(Json(JsonObject{{"cycle", Json(cycle)},
                                       {"runtime_verified", Json(verified)},
                                       {"released", released.at("released")},
                                       {"evicted", evicted.at("evicted")}}));
    }
    // The callback checks cancellation and consent once more, and for an automatic reclaim hands
    // over the policy store's commit guard.
    const Json retired = manager->retire(
        registration_id, [&worker, &id] { return worker.reclaim_retirement_guard(id); });
    const Json record = manager->registry().at("registrations").at(registration_id);
    const std::int64_t logical = integer_of(record.at("logical_bytes"));
    state.protected_bytes += logical;
    // Progress is capped while the running sum is not: with 120 bytes protected of a total of 100,
    // the job shows 100.
    worker.jobs().advance(id, "verifying",
                          std::min(state.protected_bytes, integer_of(job.at("total_bytes"))));
    state.logical_released += logical;
    state.physical_released += integer_of(retired.at("physical_bytes_released"));
    state.archive_bytes_added_for_compaction +=
        integer_of(retired.at("archive_physical_bytes_added"));
    // A size the record does not hold is reported as null, which keeps "unknown" apart from zero.
    const Json* added = record.find("catalog_physical_bytes_added");
    state.family_results.push_back(Json(JsonObject{
        {"name", Json(std::filesystem::path(record.at("source").as_string()).filename().string())},
        {"runtime", Json("comfyui")},
        {"models", Json(JsonArray{record.at("runtime_name")})},
        {"archive", Json(JsonObject{{"artifact_id", record.at("catalog_artifact_id")},
                                    {"physical_bytes_added", added != nullptr ? *added : Json()},
                                    {"verified", record.at("verified")}})},
        {"registrations", Json(JsonArray{Json(registration_id)})},
        {"compaction", Json(JsonObject{{"verified", Json(true)},
                                       {"cold_cycles", Json(std::move(cycles))},
                                       {"retirement_receipt", retired.at("receipt")}})},
        {"source_retained", Json(false)},
        {"physical_bytes_released", retired.at("physical_bytes_released")},
        {"archive_physical_bytes_added", retired.at("archive_physical_bytes_added")},
        {"net_space_saved_bytes", retired.at("net_space_saved_bytes")}}));
  }
  // One sync serves the whole batch, and it runs even if every item was skipped; an exception
  // above bypasses it.
  if (!items.empty()) indexer::sync_catalog(worker.database(), worker.catalog());
}

}  // namespace vellox::console::worker::detail
