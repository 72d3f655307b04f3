/*
 * Tests the pause and cancel check and the throttled packing callbacks against a real job
 * repository. The direct check runs in real time with a short poll, while the packing callbacks
 * get a clock that the test moves by hand, so interval rules are tested without waiting. Results
 * are read from the job's stored events, which shows what was really written and not just what was
 * called.
 */
#include "vellox/console/worker/controls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/testing/waits.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using jobs::testing::JobsTest;

// A tenth of the default poll, so a paused job notices a resume or cancel within about 20 ms.
constexpr double FAST_POLL = 0.02;
// 32 of these are exactly PROGRESS_WRITE_BYTES, which the growth cases below rely on.
constexpr std::int64_t MIB = 1048576;

class WorkerControls : public JobsTest {
 protected:
  // A claimed, running job; reclaim jobs are among those the routes can pause.
  Json running(std::int64_t total_bytes = 0, const std::string& key = "k",
               const std::string& operation = "local_models_reclaim") {
    jobs::EnqueueRequest request = jobs::testing::make_request(operation, "artifact", key);
    request.total_bytes = total_bytes;
    repo.enqueue(request);
    // claim_next takes no id, so this is the new job as long as no earlier one is still queued.
    // Each test claims what it enqueues.
    std::optional<Json> job = repo.claim_next();
    if (!job) throw std::runtime_error("nothing claimed");
    return *job;
  }
  static std::string id_of(const Json& job) { return job.at("id").as_string(); }
  std::int64_t count_events(const std::string& id, const std::string& type) const {
    std::int64_t n = 0;
    for (const std::string& event : event_types(id)) n += event == type ? 1 : 0;
    return n;
  }
  // The progress figures written at the stage "packing", in order.
  std::vector<std::int64_t> packing_writes(const std::string& id,
                                           const std::string& stage = "packing") const {
    std::vector<std::int64_t> out;
    for (const Json& event : repo.events(id)) {
      const Json& data = event.at("data");
      // Status events that carry no stage or no progress figure are passed over, so the list holds
      // just real progress writes.
      if (event.at("event").as_string() == "status" && data.find("stage") != nullptr &&
          data.at("stage").as_string() == stage && data.find("progress_bytes") != nullptr) {
        out.push_back(*data.at("progress_bytes").to_int64());
      }
    }
    return out;
  }
};

TEST_F(WorkerControls, CancelWinsAndAMissingJobCountsAsCancelled) {
  const Json job = running();
  const std::string id = id_of(job);
  EXPECT_NO_THROW(detail::check_cancelled(repo, id, FAST_POLL));
  // An id that no job has: the missing control state must stop the work just as a cancel does.
  EXPECT_THROW(detail::check_cancelled(repo, "0123456789abcdef0123456789abcdef", FAST_POLL),
               JobCancelled);

  // A cancel and a pause together: cancelled at once, the pause never acknowledged.
  sql("UPDATE job SET pause_requested = 1, cancel_requested = 1 WHERE id = ?", {id});
  EXPECT_THROW(detail::check_cancelled(repo, id, FAST_POLL), JobCancelled);
  EXPECT_EQ(count_events(id, "paused"), 0);
}

// Both ways out of a pause are tried, each with a job and key of its own.
TEST_F(WorkerControls, APausedJobWaitsUntilResumedOrCancelled) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while paused" : "resumed");
    const Json job = running(0, cancel ? "cancel" : "resume");
    const std::string id = id_of(job);
    ASSERT_TRUE(repo.request_pause(id).has_value());
    std::atomic<bool> returned{false};
    std::atomic<bool> raised{false};
    // The check blocks for as long as the pause lasts, so it needs its own thread. JobCancelled is
    // caught inside it, because an exception that leaves a thread function ends the process.
    std::thread checker([&] {
      try {
        detail::check_cancelled(repo, id, FAST_POLL);
        returned = true;
      } catch (const JobCancelled&) {
        raised = true;
      }
    });
    // Held until the pause is acknowledged, then still held.
    EXPECT_TRUE(base::testing::eventually([&] { return repo.control_state(id)->paused; }));
    // 150 ms covers several polls of 20 ms, enough for a second acknowledgement to show up if the
    // loop made one.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(returned || raised);
    EXPECT_EQ(count_events(id, "paused"), 1);  // acknowledged once, however many passes
    if (cancel) {
      repo.request_cancel(id);
    } else {
      repo.resume(id);
    }
    // The flags are final only after the join, so they are compared below it.
    checker.join();
    EXPECT_EQ(returned.load(), !cancel);
    EXPECT_EQ(raised.load(), cancel);
  }
}

// A clock the test moves by hand, and a check that counts its reads.
struct Harness {
  // Far above the 0.1 s interval, so the first check reads although the last check time starts at
  // 0.
  double now = 100.0;
  std::atomic<int> reads{0};
  // The callbacks point back to this harness and to the repository, so both must outlive the
  // controls made from them.
  std::function<void(const std::string&)> check_of(const jobs::JobRepository& repo) {
    return [this, &repo](const std::string& id) {
      ++reads;
      detail::check_cancelled(repo, id, FAST_POLL);
    };
  }
  MonotonicClock clock() {
    return [this] { return now; };
  }
};

TEST_F(WorkerControls, PackingCancelChecksAreThrottledAndStickOnceSeen) {
  const Json job = running(1000);
  const std::string id = id_of(job);
  Harness h;
  const PackingControls controls =
      detail::packing_controls(repo, job, 0, h.check_of(repo), h.clock());
  controls.check_cancelled();  // the first check always reads
  EXPECT_EQ(h.reads, 1);
  repo.request_cancel(id);
  h.now += 0.0625;             // binary fractions keep the clock's sums exact
  controls.check_cancelled();  // within 0.1 s: not read, although a cancel waits
  EXPECT_EQ(h.reads, 1);
  // Now 0.125 s after the first read, past the 0.1 s interval, so the waiting cancel is found.
  h.now += 0.0625;
  EXPECT_THROW(controls.check_cancelled(), JobCancelled);
  EXPECT_EQ(h.reads, 2);
  // Even with the interval long over, the remembered cancellation is raised without a new read.
  h.now += 10;
  EXPECT_THROW(controls.check_cancelled(), JobCancelled);
  // The expectation sits inside the thread, so the exception is caught there and does not end the
  // process.
  std::thread other([&] { EXPECT_THROW(controls.check_cancelled(), JobCancelled); });
  other.join();
  EXPECT_EQ(h.reads, 2);  // raised again without reading, on any thread

  // A new pair starts afresh and reads again.
  const PackingControls fresh = detail::packing_controls(repo, job, 0, h.check_of(repo), h.clock());
  EXPECT_THROW(fresh.check_cancelled(), JobCancelled);
  EXPECT_EQ(h.reads, 3);
}

// A failing database is not a cancel: the error reaches the caller, and a later check must ask
// again.
TEST_F(WorkerControls, OtherCheckFailuresPassWithoutMarkingTheCancellation) {
  const Json job = running(1000);
  double now = 5.0;
  int calls = 0;
  const PackingControls controls = detail::packing_controls(
      repo, job, 0,
      [&](const std::string&) {
        ++calls;
        throw std::runtime_error("database is locked");
      },
      [&] { return now; });
  EXPECT_THROW(controls.check_cancelled(), std::runtime_error);
  controls.check_cancelled();  // the failed check still moved the interval
  EXPECT_EQ(calls, 1);
  // Past the interval again, so the check runs a second time. Had the first error been taken for a
  // cancel, JobCancelled would come here instead.
  now += 0.125;
  EXPECT_THROW(controls.check_cancelled(), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

// Each case runs on a fresh job. A step first moves the clock and then reports, and `writes` lists
// the figures that must reach the repository.
TEST_F(WorkerControls, ProgressIsWrittenByGrowthTimeOrReachingTheTotal) {
  struct Step {
    double advance_seconds;
    std::int64_t processed;
  };
  struct Case {
    const char* name;
    std::int64_t total;
    std::int64_t offset;
    std::vector<Step> steps;
    std::vector<std::int64_t> writes;
  };
  const std::int64_t total = 100 * MIB;
  // The time case, traced: after 0.5 s nothing is written, at 1.0 s the first write comes, at 1.2
  // s only 0.2 s have passed since, and at 2.2 s the second write comes. In the case beyond the
  // total, 200 MiB is cut to 100 MiB, and the later count of 5 bytes is lifted back to that
  // figure, so all three calls write the total.
  for (const Case& c : std::vector<Case>{
           {"small steps within a second write nothing",
            total,
            0,
            {{0.1, MIB}, {0.1, 2 * MIB}, {0.1, 3 * MIB}},
            {}},
           {"32 MiB of growth writes at once",
            total,
            0,
            {{0.1, 32 * MIB - 1}, {0.1, 32 * MIB}, {0.1, 33 * MIB}},
            {32 * MIB}},
           {"a second without a write writes, even without growth",
            total,
            0,
            {{0.5, MIB}, {0.5, MIB}, {0.2, MIB}, {1.0, MIB}},
            {MIB, MIB}},
           {"a smaller count writes the previous figure",
            total,
            0,
            {{1.0, 40 * MIB}, {1.0, 10 * MIB}},
            {40 * MIB, 40 * MIB}},
           {"beyond the total writes the total, and every call at the total writes",
            total,
            0,
            {{0.1, 200 * MIB}, {0.01, 100 * MIB}, {0.01, 5}},
            {total, total, total}},
           {"the offset counts toward progress",
            total,
            50 * MIB,
            {{0.1, 31 * MIB}, {0.1, 32 * MIB}},
            {82 * MIB}},
           {"an offset above the total writes the offset on every call",
            MIB,
            2 * MIB,
            {{0.01, 0}, {0.01, 7}},
            {2 * MIB, 2 * MIB}},
           // An unknown total is no ceiling, and no reason to write on every call.
           {"an unknown total is throttled like any other",
            0,
            0,
            {{0.1, 0}, {0.1, 5}, {0.1, 40 * MIB}, {0.1, 41 * MIB}, {1.0, 41 * MIB}},
            {40 * MIB, 41 * MIB}},
       }) {
    SCOPED_TRACE(c.name);
    // The case name serves as the key, which keeps the jobs and their events apart.
    const Json job = running(c.total, c.name, "export");
    double now = 1000.0;
    const PackingControls controls = detail::packing_controls(
        repo, job, c.offset, [](const std::string&) {}, [&] { return now; });
    for (const Step& step : c.steps) {
      now += step.advance_seconds;
      controls.report_progress(step.processed);
    }
    EXPECT_EQ(packing_writes(id_of(job)), c.writes);
  }
}

// A restore or export reports under its own stage, by the same rules.
TEST_F(WorkerControls, ProgressCanBeWrittenUnderTheStepsOwnStage) {
  const Json job = running(100, "restoring", "restore");
  double now = 0.0;
  const PackingControls controls = detail::packing_controls(
      repo, job, 0, [](const std::string&) {}, [&] { return now; }, "restoring");
  now += 2.0;
  controls.report_progress(40);
  // The clock has not moved since the write of 40, but 100 is the job's total and is therefore
  // written at once.
  controls.report_progress(100);
  EXPECT_EQ(packing_writes(id_of(job), "restoring"), (std::vector<std::int64_t>{40, 100}));
  // Nothing may appear under the default stage as well.
  EXPECT_TRUE(packing_writes(id_of(job)).empty());
}

TEST_F(WorkerControls, AFailedProgressWriteIsTriedAgain) {
  const Json job = running(100);
  double now = 0.0;
  const PackingControls controls = detail::packing_controls(
      repo, job, 0, [](const std::string&) {}, [&] { return now; });
  // The events name the job by its id, so they go before the job row itself. With the row gone,
  // the next progress write must fail.
  sql("DELETE FROM job_event WHERE job_id = ?", {id_of(job)});
  sql("DELETE FROM job WHERE id = ?", {id_of(job)});
  // 100 equals the total, so a write is due although the clock stands still.
  EXPECT_THROW(controls.report_progress(100), std::invalid_argument);
  // Nothing was remembered: the same call at the same moment writes (and fails) again.
  EXPECT_THAT(
      [&] { controls.report_progress(100); },
      ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq("job does not exist")));
}

TEST_F(WorkerControls, AJobWithoutAnIntegerTotalHasNoControls) {
  Json job = running();
  job.as_object().erase("total_bytes");
  // The null check function is not reached: the total is read first, and the missing field throws
  // there.
  EXPECT_THROW(detail::packing_controls(repo, job, 0, nullptr), std::out_of_range);
  // The field is present now but holds text, which gives the other kind of error.
  job["total_bytes"] = "many";
  EXPECT_THROW(detail::packing_controls(repo, job, 0, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace vellox::console::worker
