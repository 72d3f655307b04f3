// The network model protection job: one materialized model protected by the network model
// archive, its stages and progress passed on to the job, its receipt the job's result.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/controls.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/network/network_model_archive.hpp"

namespace vellox::console::worker {
namespace {

// Least time between two progress writes to the job. The first figure and the one that reaches the
// job's total do not wait for it.
inline constexpr double PROTECTION_PROGRESS_SECONDS = 0.5;

// The product of two non-negative 64-bit values can need up to 126 bits, so the scaling is done in
// 128. `__extension__` keeps pedantic builds from warning about the type.
__extension__ typedef unsigned __int128 Wide;

}  // namespace

namespace detail {

// Computes `job_total * done / total`, rounding halves to the even number: 3 * 1 / 2 is 1.5 and
// gives 2, and 5 * 1 / 2 is 2.5 and also gives 2.
std::int64_t scaled_job_progress(std::int64_t job_total, std::int64_t done, std::int64_t total) {
  // A total of zero or less counts as 1, which avoids a division by zero. `done` is then held
  // between 0 and that total, so 5 of 0 becomes 1 of 1, the full job.
  const auto bounded = static_cast<Wide>(std::max<std::int64_t>(total, 1));
  const auto clamped = static_cast<Wide>(
      std::min<std::int64_t>(std::max<std::int64_t>(done, 0), std::max<std::int64_t>(total, 1)));
  const auto product = static_cast<Wide>(std::max<std::int64_t>(job_total, 0)) * clamped;
  const Wide quotient = product / bounded;
  const Wide remainder = product % bounded;
  // Below 2^53 the nearest double of the quotient keeps its fraction, and the exact rule gives
  // what rounding that double gives.
  if (quotient < (static_cast<Wide>(1) << 53)) {
    const bool up = 2 * remainder > bounded || (2 * remainder == bounded && (quotient & 1) != 0);
    return static_cast<std::int64_t>(quotient + (up ? 1 : 0));
  }
  // From 2^53 on, a double has no fractional part, so the conversion to double does the rounding
  // and `nearbyint` leaves the value as it is.
  const long double exact = static_cast<long double>(quotient) +
                            static_cast<long double>(remainder) / static_cast<long double>(bounded);
  return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(exact)));
}

}  // namespace detail

JobOutcome JobWorker::network_model_protect(const base::Json& job) {
  return network_model_protect(job, monotonic_seconds);
}

// The clock is a parameter so that a caller can control the time the progress limit sees. Both
// refusals come before the first `advance`, so a refused job keeps its stage.
JobOutcome JobWorker::network_model_protect(const base::Json& job,
                                            const std::function<double()>& clock) {
  const base::Json& parameters = job.at("parameters");
  const base::Json* plan = parameters.is_object() ? parameters.find("origin_plan_id") : nullptr;
  if (!parameters.is_object() || parameters.as_object().size() != 1 || plan == nullptr ||
      !plan->is_string() || !network_model_archive::matches_digest_64(plan->as_string_view())) {
    throw std::invalid_argument("network model protection parameters are malformed");
  }
  if (planner_ == nullptr) {
    throw errors::VelloxError("network model protection requires protected planning");
  }
  const std::string id = job.at("id").as_string();
  const std::int64_t job_total = job.at("total_bytes").to_int64().value_or(0);
  const std::filesystem::path model_root =
      network_model_archive::network_model_root(database_.path());
  std::string current_stage = "verifying";
  jobs_.advance(id, current_stage, 0);
  // No scaled figure is negative, so -1 marks that nothing has been reported and lets the first
  // figure through.
  std::int64_t last_reported = -1;
  double last_reported_at = 0.0;
  const local_executor::PlannerClientPlanner planner(*planner_);
  base::Json receipt = network_model_archive::protect_network_model(
      model_root, plan->as_string(), planner,
      {.progress =
           [&](std::uint64_t done, std::uint64_t total) {
             // Values above the signed maximum are capped, since a plain cast would turn them
             // negative and they would count as no progress.
             const auto clip = [](std::uint64_t v) {
               return static_cast<std::int64_t>(
                   std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
             };
             const std::int64_t scaled =
                 detail::scaled_job_progress(job_total, clip(done), clip(total));
             const double now = clock();
             // A repeated figure is dropped first, even at the end. After that, only a figure
             // below the job's total has to wait for the time limit.
             if (scaled == last_reported) return;
             if (last_reported >= 0 && scaled < job_total &&
                 now - last_reported_at < PROTECTION_PROGRESS_SECONDS) {
               return;
             }
             jobs_.advance(id, current_stage, scaled);
             last_reported = scaled;
             last_reported_at = now;
           },
       .cancel = [this, &id] { check_cancelled(id); },
       .stage =
           [&](const std::string& value) {
             // The stage is kept for later progress writes and also written at once, so a short
             // stage is not lost to the time limit.
             current_stage = value;
             jobs_.advance(id, value);
           }});
  return {.result = std::move(receipt), .progress_bytes = job_total, .private_result_path = {}};
}

}  // namespace vellox::console::worker
