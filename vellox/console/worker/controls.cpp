/*
 * Lets long work of a job stop for pause and cancel requests and write its progress at a bounded
 * rate. A packing step gets two callbacks over one shared state: one turns byte counts into
 * occasional repository writes, the other reads the control flags at most about ten times a second
 * and remembers a cancellation. The cancel callback may be called from several threads, whereas
 * progress belongs to a single thread. The repository is held by pointer and must outlive the
 * callbacks.
 */
#include "vellox/console/worker/controls.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

// A boolean counts as 1 or 0. An integer that does not fit in 64 bits falls through to the same
// error as a string.
std::int64_t total_of(const base::Json& job) {
  const base::Json& total = job.at("total_bytes");
  if (total.is_integer()) {
    if (const auto exact = total.to_int64()) return *exact;
  }
  if (total.is_bool()) return total.as_bool() ? 1 : 0;
  throw std::invalid_argument("job total_bytes is not an integer");
}

struct PackingState {
  const jobs::JobRepository* jobs = nullptr;
  std::string job_id;
  std::string stage;
  std::int64_t progress_offset = 0;
  bool total_known = false;
  std::int64_t total_bytes = 0;
  std::function<void(const std::string&)> check;
  MonotonicClock clock;

  // Written only by report_progress, which runs on the worker thread alone.
  std::int64_t last_reported = 0;
  double last_reported_at = 0.0;

  // Read without the lock on the fast path, so atomics; a stale read only sends the caller on to
  // the locked path or lets it skip one check.
  std::mutex cancel_check_lock;
  // Starts at 0.0 and not at the time of creation, so the first check reads the repository at once
  // on any clock that already stands at 0.1 s or more.
  std::atomic<double> last_cancel_check_at{0.0};
  std::atomic<bool> cancellation_seen{false};
};

// With an offset of 50 MiB, 31 MiB processed gives 81 MiB, a growth of 31 MiB that is not yet
// written unless a second has passed; 32 MiB processed gives 82 MiB and is written.
void report(PackingState& state, std::int64_t processed_bytes) {
  std::int64_t progress = 0;
  if (__builtin_add_overflow(state.progress_offset, processed_bytes, &progress)) {
    throw std::overflow_error("progress exceeds 64 bits");
  }
  // The figure does not go back when a step reports less than before. The cap comes second and
  // cannot undo this, as the total is at least the offset.
  progress = std::max(progress, state.last_reported);
  if (state.total_known) progress = std::min(progress, state.total_bytes);
  const double now = state.clock();
  // A known total makes each call at the total write, so the final figure is not held back by the
  // throttle.
  const bool due = (state.total_known && progress >= state.total_bytes) ||
                   progress - state.last_reported >= PROGRESS_WRITE_BYTES ||
                   now - state.last_reported_at >= PROGRESS_WRITE_SECONDS;
  if (!due) return;
  state.jobs->advance(state.job_id, state.stage, progress);
  // Only after the write: a failed write is tried again by the next call.
  state.last_reported = progress;
  state.last_reported_at = now;
}

void check(PackingState& state) {
  if (state.cancellation_seen.load()) throw JobCancelled();
  if (state.clock() - state.last_cancel_check_at.load() < CANCEL_CHECK_INTERVAL_SECONDS) return;
  // Of several threads arriving together only the first reads the repository; while it waits
  // out a pause, the others wait here, so the whole step stops.
  const std::lock_guard<std::mutex> hold(state.cancel_check_lock);
  // Both conditions are tested again, because another thread may have seen a cancel or finished a
  // read while this one waited for the lock.
  if (state.cancellation_seen.load()) throw JobCancelled();
  const double now = state.clock();
  if (now - state.last_cancel_check_at.load() < CANCEL_CHECK_INTERVAL_SECONDS) return;
  // Stored before the check, so a check that fails also uses up its interval and is not repeated
  // at once.
  state.last_cancel_check_at.store(now);
  try {
    state.check(state.job_id);
  } catch (const JobCancelled&) {
    // Just the cancellation sticks. Other errors pass through, and a call after the interval tries
    // again.
    state.cancellation_seen.store(true);
    throw;
  }
}

}  // namespace

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace detail {

void check_cancelled(const jobs::JobRepository& jobs, const std::string& job_id,
                     double poll_seconds) {
  for (;;) {
    const std::optional<jobs::ControlState> state = jobs.control_state(job_id);
    // Tested before the pause, so a cancel also ends a job that is waiting in this loop.
    if (!state || state->cancel_requested) throw JobCancelled();
    if (!state->pause_requested) return;
    // Later passes read `paused` as set and skip this, so the pause is acknowledged once.
    if (!state->paused) jobs.acknowledge_pause(job_id);
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_seconds));
  }
}

PackingControls packing_controls(const jobs::JobRepository& jobs, const base::Json& job,
                                 std::int64_t progress_offset,
                                 std::function<void(const std::string& job_id)> check_job,
                                 MonotonicClock clock, std::string stage) {
  const std::int64_t job_total = total_of(job);
  auto state = std::make_shared<PackingState>();
  state->jobs = &jobs;
  state->job_id = job.at("id").as_string();
  state->stage = std::move(stage);
  state->progress_offset = progress_offset;
  state->total_known = job_total > 0;
  // Raised to the offset if needed: a total of 1 MiB with an offset of 2 MiB gives 2 MiB, so the
  // cap cannot pull progress below its starting point.
  state->total_bytes = std::max(job_total, progress_offset);
  state->check = std::move(check_job);
  state->clock = std::move(clock);
  // The offset is the baseline, so earlier work does not count as growth.
  state->last_reported = progress_offset;
  state->last_reported_at = state->clock();
  return {
      .report_progress = [state](std::int64_t processed_bytes) { report(*state, processed_bytes); },
      .check_cancelled = [state] { check(*state); },
  };
}

}  // namespace detail

// For a job of 1000 bytes and the share 0.5 to 1.0, 1 of 4 done reports 1000 × (0.5 + 0.5 × 0.25)
// = 625. The controls add their own progress offset to this. A `done` beyond `total` counts as
// `total`.
base::Progress step_progress(const PackingControls& controls, const base::Json& job, double from,
                             double to) {
  const std::optional<std::int64_t> job_total = job.at("total_bytes").to_int64();
  const long double scale = job_total && *job_total > 0 ? static_cast<long double>(*job_total) : 0;
  return [&controls, scale, from, to](std::uint64_t done, std::uint64_t total) {
    if (scale == 0 || total == 0) return;
    const long double share = static_cast<long double>(std::min(done, total)) / total;
    controls.report_progress(static_cast<std::int64_t>(scale * (from + (to - from) * share)));
  };
}

void JobWorker::check_cancelled(const std::string& job_id) {
  detail::check_cancelled(jobs(), job_id);
}

// The check holds `this`, so the controls must not outlive the worker.
PackingControls JobWorker::packing_controls(const base::Json& job, std::int64_t progress_offset,
                                            std::string stage) {
  return detail::packing_controls(
      jobs(), job, progress_offset, [this](const std::string& job_id) { check_cancelled(job_id); },
      monotonic_seconds, std::move(stage));
}

}  // namespace vellox::console::worker
