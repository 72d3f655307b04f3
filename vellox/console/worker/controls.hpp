// How long work of a job notices pause and cancel requests, and how packing work reports its
// progress without flooding the job queue. JobWorker binds these to its own repository.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "base/progress.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace vellox::console::worker {

inline constexpr double PAUSE_POLL_SECONDS = 0.2;
inline constexpr double CANCEL_CHECK_INTERVAL_SECONDS = 0.1;
inline constexpr std::int64_t PROGRESS_WRITE_BYTES = 33554432;
inline constexpr double PROGRESS_WRITE_SECONDS = 1.0;

// The pair of callbacks of one packing step. `report_progress` takes the running total of bytes
// the step processed; `check_cancelled` throws JobCancelled and may block while the job is paused.
// Both keep the state they share for as long as either lives.
struct PackingControls {
  std::function<void(std::int64_t processed_bytes)> report_progress;
  std::function<void()> check_cancelled;
};

// Maps a step's (done, total) onto the share [from, to] of the job's own bytes (its "total_bytes",
// the artifact's logical size) and reports it through `controls`, which must outlive the
// callback. A job of unknown size (total 0) reports nothing.
base::Progress step_progress(const PackingControls& controls, const base::Json& job,
                             double from = 0.0, double to = 1.0);

// A monotonic clock in seconds.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

namespace detail {

// The network model protection job's progress figure: round(job_total × min(max(done, 0),
// max(total, 1)) ÷ max(total, 1)), the product exact, ties going to the even integer.
std::int64_t scaled_job_progress(std::int64_t job_total, std::int64_t done, std::int64_t total);

// The cancellation check: JobCancelled when the job is gone or a cancel is requested (a cancel
// wins over a pause); while a pause is requested it acknowledges it once and re-reads the flags
// every `poll_seconds`, without a time limit.
void check_cancelled(const jobs::JobRepository& jobs, const std::string& job_id,
                     double poll_seconds = PAUSE_POLL_SECONDS);

// The pair over any cancellation check and clock. The job's "total_bytes" is read once; a missing
// or non-integer value throws (std::out_of_range, std::invalid_argument). A total of 0 means the
// size is unknown: progress is then not capped and written by the byte and time rules alone.
// Progress is written under `stage`, the stage the job is in while the step runs.
PackingControls packing_controls(const jobs::JobRepository& jobs, const base::Json& job,
                                 std::int64_t progress_offset,
                                 std::function<void(const std::string& job_id)> check,
                                 MonotonicClock clock = monotonic_seconds,
                                 std::string stage = "packing");

}  // namespace detail

}  // namespace vellox::console::worker
