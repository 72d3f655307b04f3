// The whole-disk model scan job: the scan of all user storage with the job's pause and cancel,
// its bytes found so far as progress, and the finished document stored for the console.
#include <stdexcept>

#include "vellox/console/worker/controls.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/full_scan/full_scan.hpp"

namespace vellox::console::worker {

inline constexpr double SCAN_PROGRESS_SECONDS = 0.5;

JobOutcome JobWorker::local_models_full_scan(const base::Json& job) {
  return local_models_full_scan(job, monotonic_seconds);
}

JobOutcome JobWorker::local_models_full_scan(const base::Json& job,
                                             const std::function<double()>& clock) {
  if (job.at("parameters") != base::Json(base::JsonObject{{"scope", "all-user-storage"}})) {
    throw std::invalid_argument("full model scan parameters are malformed");
  }
  const std::string id = job.at("id").as_string();
  const std::filesystem::path state = database_.path().parent_path();
  jobs_.advance(id, "scanning");
  std::int64_t last_reported = -1;
  double last_reported_at = 0.0;
  const auto progress = [&](std::int64_t discovered_bytes, std::int64_t) {
    const double now = clock();
    if (discovered_bytes == last_reported) return;
    if (last_reported >= 0 && now - last_reported_at < SCAN_PROGRESS_SECONDS) return;
    jobs_.advance(id, "scanning", discovered_bytes);
    last_reported = discovered_bytes;
    last_reported_at = now;
  };
  // Folders and files looked at, so that a walk through folders without models shows it is
  // moving; throttled like the bytes, on the real clock.
  double walk_reported_at = -SCAN_PROGRESS_SECONDS;
  const auto walk_progress = [&](std::uint64_t folders, std::uint64_t files) {
    const double now = monotonic_seconds();
    if (now - walk_reported_at < SCAN_PROGRESS_SECONDS) return;
    jobs_.advance(id, "scanning", std::nullopt,
                  base::JsonObject{{"folders_seen", static_cast<std::int64_t>(folders)},
                                   {"files_seen", static_cast<std::int64_t>(files)}});
    walk_reported_at = now;
  };
  const auto control = [this, &id] {
    // The service is stopping: the scan ends between two folders and the job is left to the
    // next start, which runs it again, instead of holding the stop for the rest of the walk.
    if (stopping()) throw WorkerStopping();
    check_cancelled(id);
  };
  base::Json document = full_scan::scan_models(
      state, {.control = control, .progress = progress, .walk_progress = walk_progress});
  check_cancelled(id);
  full_scan::FullScanStore(state).publish(document);
  const std::int64_t physical = document.at("totals").at("physical_bytes").to_int64().value_or(0);
  return {.result = std::move(document), .progress_bytes = physical, .private_result_path = {}};
}

}  // namespace vellox::console::worker
