// The discovery cache over a real job queue and real snapshot files, with a discovery that counts
// its runs (and can be held) and a clock the tests move.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/local_models/internal.hpp"

namespace vellox::console::local_models::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;

// Builds the snapshot file's text: a canonical JSON object of format, version and discovery. The
// defaults give a text the loader accepts, so a test spoils one part by passing just that
// argument.
std::string snapshot_text(const Json& discovery, const Json& version = Json(1),
                          const Json& format = Json(SNAPSHOT_FORMAT)) {
  return format::canonical_json(
      Json(JsonObject{{"format", format}, {"version", version}, {"discovery", discovery}}));
}

// The caches are locals of the test bodies, so they are destroyed before the fixture members their
// callbacks reach through `this`. Keep it that way: a background refresh may still use the gate,
// the counter and the clock.
class DiscoveryCacheTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  database::Database db{dir / "console.db"};
  std::shared_ptr<jobs::JobRepository> jobs = std::make_shared<jobs::JobRepository>(db);
  fs::path snapshot = dir / std::string(SNAPSHOT_NAME);

  std::atomic<double> now{1000.0};
  std::atomic<int> runs{0};
  std::atomic<bool> failing{false};
  // While `held`, a discovery waits until it is released.
  std::mutex gate_lock;
  // Serves both directions: a discovery announces its arrival on it and the test announces the
  // release. Both sides therefore use notify_all and wait on a predicate.
  std::condition_variable gate;
  bool held = false;
  int waiting = 0;

  // Each document carries the number of the run that made it, so a test can tell from the result
  // alone which discovery it was served.
  std::unique_ptr<DiscoveryCache> make_cache() {
    return std::make_unique<DiscoveryCache>(
        snapshot, jobs,
        [this] {
          {
            std::unique_lock lock(gate_lock);
            // Counted and announced before blocking, so wait_for_waiting can see a discovery that
            // is stuck at the gate.
            ++waiting;
            gate.notify_all();
            gate.wait(lock, [this] { return !held; });
            --waiting;
          }
          // Counted before the failure check, so a failed run uses up a number too.
          const int run = ++runs;
          if (failing) throw errors::VelloxError("discovery failed");
          return Json(JsonObject{{"run", Json(run)}, {"models", Json::array()}});
        },
        [this] { return now.load(); });
  }
  void hold() {
    std::lock_guard lock(gate_lock);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(gate_lock);
      held = false;
    }
    gate.notify_all();
  }
  // Call hold() first. With the gate open a discovery passes straight through, and its count may
  // be back down before this wait looks at it.
  void wait_for_waiting(int count) {
    std::unique_lock lock(gate_lock);
    gate.wait(lock, [&] { return waiting >= count; });
  }
  // A reclaim job that ended "failed": one more finished pair in the signature.
  void finish_reclaim(const std::string& key) {
    jobs::EnqueueRequest request;
    request.operation = "local_models_reclaim";
    request.artifact_id = "local-models";
    request.idempotency_key = key;
    jobs->enqueue(request);
    // Takes the job just queued as long as no other is waiting, so call this helper before
    // queueing other jobs.
    const Json claimed = *jobs->claim_next();
    jobs->fail(claimed.at("id").as_string());
  }
  static std::int64_t run_of(const Json& document) { return *document.at("run").to_int64(); }
};

TEST_F(DiscoveryCacheTest, SnapshotIsLoadedOnlyWhenItIsAUsableRegularFileWithinTheBound) {
  const Json discovery(JsonObject{{"run", Json(0)}});
  EXPECT_FALSE(load_discovery_snapshot(snapshot).has_value());  // missing

  base::testing::write_file(snapshot, snapshot_text(discovery));
  ASSERT_TRUE(load_discovery_snapshot(snapshot).has_value());
  EXPECT_EQ(*load_discovery_snapshot(snapshot), discovery);

  // The target is still a valid snapshot here, so the refusal comes from the path being a link.
  const fs::path link = dir / "linked.json";
  fs::create_symlink(snapshot, link);
  EXPECT_FALSE(load_discovery_snapshot(link).has_value());

  // One defect per text: wrong version, foreign format, a discovery that is an array, a root that
  // is an array, truncated JSON, and bytes that are not UTF-8.
  for (const std::string& text :
       {snapshot_text(discovery, Json(2)), snapshot_text(discovery, Json(1), Json("other")),
        snapshot_text(Json::array()), std::string("[]"), std::string("{\"format\":"),
        std::string("\xff\xfe")}) {
    base::testing::write_file(snapshot, text);
    EXPECT_FALSE(load_discovery_snapshot(snapshot).has_value()) << text;
  }

  // Exactly at the bound is read; one byte more is not.
  const std::string head = snapshot_text(Json(JsonObject{{"pad", Json("")}}));
  // The head already holds an empty pad and each 'x' is written as one byte, so the full text
  // comes to head.size() + (MAX_SNAPSHOT_BYTES - head.size()), exactly the bound.
  const std::string pad(MAX_SNAPSHOT_BYTES - head.size(), 'x');
  std::string at_bound = snapshot_text(Json(JsonObject{{"pad", Json(pad)}}));
  ASSERT_EQ(at_bound.size(), MAX_SNAPSHOT_BYTES);
  base::testing::write_file(snapshot, at_bound);
  EXPECT_TRUE(load_discovery_snapshot(snapshot).has_value());
  // A space before the closing brace leaves the JSON valid, so the size is the one thing that can
  // get it refused.
  at_bound.insert(at_bound.size() - 1, " ");
  base::testing::write_file(snapshot, at_bound);
  EXPECT_FALSE(load_discovery_snapshot(snapshot).has_value());
}

TEST_F(DiscoveryCacheTest, RefreshWritesAPrivateCanonicalSnapshotAndLeavesNoTemporary) {
  auto cache = make_cache();
  EXPECT_FALSE(cache->has_document());
  const Json first = cache->base_discovery();
  EXPECT_EQ(run_of(first), 1);
  // Compares bytes, not parsed values, so member order and spacing of the written snapshot are
  // checked as well.
  EXPECT_EQ(base::testing::read_file(snapshot), snapshot_text(first));
  struct stat info {};
  ASSERT_EQ(::stat(snapshot.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".tmp") ++entries;
  }
  EXPECT_EQ(entries, 0);

  // A restarted cache starts from the snapshot and serves it at once, renewing it behind.
  cache.reset();
  // The run counter belongs to the fixture and goes on across the restart: the snapshot holds run
  // 1 and the renewal becomes run 2.
  auto restarted = make_cache();
  EXPECT_TRUE(restarted->has_document());
  EXPECT_EQ(run_of(restarted->base_discovery()), 1);
  restarted->wait_for_background_refresh();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(run_of(restarted->base_discovery()), 2);
}

TEST_F(DiscoveryCacheTest, FreshCopiesAreServedAndStaleOnesStartOneBackgroundRefresh) {
  auto cache = make_cache();
  Json first = cache->base_discovery();
  first.as_object().insert_or_assign("run", Json(99));  // the caller's own copy
  // The clock goes from 1000.0 to 1002.0, both exact as doubles, so the age is precisely the limit
  // and no rounding decides the case.
  now = now + 2.0;                                      // exactly 2.0 seconds: still fresh
  EXPECT_EQ(run_of(cache->base_discovery()), 1);
  EXPECT_EQ(runs, 1);

  // Closed before the stale call, otherwise the background refresh could finish before the next
  // check and serve run 2.
  hold();
  now = now + 0.001;
  EXPECT_EQ(run_of(cache->base_discovery()), 1);  // answered at once
  wait_for_waiting(1);
  EXPECT_EQ(run_of(cache->base_discovery()), 1);  // joins the running refresh, starts none
  release();
  cache->wait_for_background_refresh();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(run_of(cache->base_discovery()), 2);
}

TEST_F(DiscoveryCacheTest, ConcurrentCallersOnAnEmptyCacheShareOneDiscovery) {
  auto cache = make_cache();
  hold();
  auto a = std::async(std::launch::async, [&] { return cache->base_discovery(); });
  wait_for_waiting(1);
  auto b = std::async(std::launch::async, [&] { return cache->base_discovery(); });
  // Gives the second caller time to join. If it comes late it finds a fresh document of run 1, so
  // a slow machine cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release();
  Json first = a.get();
  const Json second = b.get();
  EXPECT_EQ(runs, 1);
  first.as_object().insert_or_assign("run", Json(7));
  EXPECT_EQ(run_of(second), 1);  // independent copies

  // Every caller waiting on the same failed refresh gets its error, and nothing is cached.
  auto empty = std::make_unique<DiscoveryCache>(
      dir / "other" / std::string(SNAPSHOT_NAME), jobs,
      []() -> Json { throw errors::VelloxError("discovery failed"); }, [] { return 0.0; });
  // This cache has its own failing discovery and a snapshot path where nothing was written, so
  // there is no older document to fall back on.
  EXPECT_THROW(empty->base_discovery(), errors::VelloxError);
  EXPECT_FALSE(empty->has_document());
}

TEST_F(DiscoveryCacheTest, AFinishedReclaimMakesTheNextCallWaitForANewDiscovery) {
  auto cache = make_cache();
  EXPECT_EQ(run_of(cache->base_discovery()), 1);
  finish_reclaim("first");
  // The clock has not moved since run 1, so the changed job signature alone forces this run.
  EXPECT_EQ(run_of(cache->base_discovery()), 2);  // waited, though the cache is fresh
  EXPECT_EQ(run_of(cache->base_discovery()), 2);  // the new signature is stored

  // Newer jobs of other operations push the finished one out of the 20 newest: changed again.
  for (int i = 0; i < 20; ++i) {
    // Distinct keys make 20 separate jobs. They stay queued, so they add nothing finished to the
    // signature.
    jobs::EnqueueRequest request;
    request.operation = "export";
    request.artifact_id = "artifact";
    request.idempotency_key = "export-" + std::to_string(i);
    jobs->enqueue(request);
  }
  // The signature went from one finished job to empty. Any difference triggers a new discovery,
  // not just an added job.
  EXPECT_EQ(run_of(cache->base_discovery()), 3);
  EXPECT_TRUE(terminal_inventory_signature(jobs.get()).empty());
  EXPECT_TRUE(terminal_inventory_signature(nullptr).empty());
}

TEST_F(DiscoveryCacheTest, SnapshotWithAFinishedJobStandingIsNotServed) {
  finish_reclaim("done");
  // Run 0 marks the snapshot's document. The discovery counter starts at 1, so the result shows
  // which of the two was served.
  base::testing::write_file(snapshot, snapshot_text(Json(JsonObject{{"run", Json(0)}})));
  auto cache = make_cache();
  EXPECT_EQ(run_of(cache->base_discovery()), 1);
}

TEST_F(DiscoveryCacheTest, ForceWaitsBehindTheBackgroundRefreshAndRunsItsOwn) {
  auto cache = make_cache();
  cache->base_discovery();
  hold();
  now = now + 5.0;
  cache->base_discovery();  // starts the background refresh, which waits at the gate
  wait_for_waiting(1);
  // Needs its own thread, because the forced call blocks until the gate opens below.
  auto forced = std::async(std::launch::async, [&] { return cache->base_discovery(true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A zero wait merely polls: timeout means the forced call has not returned. The background
  // refresh is run 2 and the forced one run 3.
  EXPECT_EQ(forced.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release();
  EXPECT_EQ(run_of(forced.get()), 3);
  cache->wait_for_background_refresh();
  EXPECT_EQ(runs, 3);
}

TEST_F(DiscoveryCacheTest, FailedBackgroundRefreshKeepsServingTheStaleDocument) {
  auto cache = make_cache();
  cache->base_discovery();
  failing = true;
  now = now + 3.0;
  EXPECT_EQ(run_of(cache->base_discovery()), 1);
  cache->wait_for_background_refresh();
  // The failure left the document stale, so this call starts run 3, which fails as well.
  EXPECT_EQ(run_of(cache->base_discovery()), 1);  // and another refresh was started
  cache->wait_for_background_refresh();
  EXPECT_EQ(runs, 3);
  // A forced caller gets the error that background refreshes keep to themselves. This is run 4, so
  // the successful one below is run 5.
  EXPECT_THROW(cache->base_discovery(true), errors::VelloxError);
  failing = false;
  EXPECT_EQ(run_of(cache->base_discovery(true)), 5);
}

TEST_F(DiscoveryCacheTest, AnUnwritableSnapshotFolderStillRefreshes) {
  // A file where the folder should be: the write fails with the file system's error.
  base::testing::write_file(dir / "blocked", "");
  auto cache = std::make_unique<DiscoveryCache>(
      dir / "blocked" / std::string(SNAPSHOT_NAME), jobs,
      [] {
        return Json(JsonObject{{"run", Json(1)}});
      },
      [] { return 0.0; });
  EXPECT_EQ(run_of(cache->base_discovery()), 1);
  EXPECT_TRUE(cache->has_document());
  // Called directly, the write does throw. The cache above met the same obstacle and still
  // returned and kept its document.
  EXPECT_THROW(persist_discovery_snapshot(dir / "blocked" / "x.json", Json::object()),
               std::system_error);
}

}  // namespace
}  // namespace vellox::console::local_models::detail
