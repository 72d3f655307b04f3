// The whole-disk scan job with the real worker, database and a generated tree as all user storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/environment.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/full_scan/full_scan.hpp"
#include "vellox/library/testing/scan_fixtures.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using jobs::testing::JobsTest;

// The fixture points the scan at a small generated tree through the environment, so no test walks
// the real disk. The tests either let `run_one` take a queued job or claim it themselves and call
// the scan directly.
class ScanJob : public JobsTest {
 protected:
  // Outside the state folder (the database's), which no scan looks into.
  base::testing::TempDir elsewhere;
  // Canonical, because a test compares the reported root with this text and a temporary folder may
  // be reached through a link. The order of these members matters: `disk` needs `elsewhere`, and
  // `env` needs `disk`.
  fs::path disk = fs::canonical(elsewhere.path()) / "disk";
  base::testing::ScopedEnvironment env{{{"VELLOX_FULL_SCAN_ROOTS", disk.string()}}};

  void SetUp() override {
    // Three files with the same bytes in separate folders; the progress test relies on their equal
    // sizes.
    for (const char* file : {"a/one.gguf", "b/two.gguf", "c/three.gguf"}) {
      full_scan::testing::put(disk / file, full_scan::testing::gguf_bytes());
    }
  }
  // Claims the job as the worker would, so that a test can call the scan itself and see its
  // exceptions or pass its own clock.
  Json claimed(const std::optional<JsonObject>& parameters, const std::string& key = "scan") {
    enqueue("local_models_full_scan", key, parameters, "local-models");
    return *repo.claim_next();
  }
  std::vector<std::int64_t> scanning_progress(const std::string& id) const {
    std::vector<std::int64_t> out;
    for (const Json& event : repo.events(id)) {
      const Json* data = event.find("data");
      const Json* bytes = data == nullptr ? nullptr : data->find("progress_bytes");
      // Events of the scanning stage that carry no byte count, such as the walk's folder and file
      // figures, are left out.
      if (data != nullptr && data->find("stage") != nullptr &&
          data->at("stage") == Json("scanning") && bytes != nullptr) {
        out.push_back(bytes->to_int64().value_or(-1));
      }
    }
    return out;
  }
};

TEST_F(ScanJob, ScansAllUserStoragePublishesTheDocumentAndReturnsIt) {
  const std::string id = enqueue("local_models_full_scan", "scan",
                                 JsonObject{{"scope", "all-user-storage"}}, "local-models");
  JobWorker worker(db, dir.path() / "catalog");
  ASSERT_TRUE(worker.run_one());
  const Json job = *repo.get(id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  EXPECT_EQ(result.at("format"), Json("vellox-full-model-scan"));
  EXPECT_EQ(result.at("roots"), Json(base::JsonArray{disk.string()}));
  EXPECT_EQ(result.at("totals").at("candidates"), Json(3));
  // The outcome carries the final total, so this holds even when the throttle dropped the last
  // report during the scan.
  EXPECT_EQ(job.at("progress_bytes"), result.at("totals").at("physical_bytes"));
  const Json stored = full_scan::FullScanStore(db.path().parent_path()).status();
  EXPECT_EQ(stored, result);
}

TEST_F(ScanJob, MalformedParametersChangeNothing) {
  JobWorker worker(db, dir.path() / "catalog");
  int n = 0;
  // The parameters must equal the expected object as a whole: an extra member, a missing scope, a
  // null and a different letter case are each refused.
  for (const Json& parameters :
       {Json(JsonObject{{"scope", "all-user-storage"}, {"roots", Json::array()}}),
        Json(Json::object()), Json(JsonObject{{"scope", Json()}}),
        Json(JsonObject{{"scope", "ALL-USER-STORAGE"}})}) {
    const Json job = claimed(parameters.as_object(), "bad" + std::to_string(n++));
    EXPECT_THAT([&] { worker.local_models_full_scan(job); },
                ::testing::ThrowsMessage<std::invalid_argument>(
                    "full model scan parameters are malformed"));
    // The check comes before the job is moved to scanning, so the stage stays as it was when
    // claimed.
    EXPECT_EQ(repo.get(job.at("id").as_string())->at("stage"), job.at("stage"));
  }
}

TEST_F(ScanJob, ProgressIsWrittenAtMostTwiceASecondAndNeverUnchanged) {
  const Json job = claimed(JsonObject{{"scope", "all-user-storage"}});
  JobWorker worker(db, dir.path() / "catalog");
  // One reading for each progress call. The first report at 0.0 is written, the one at 0.1 is
  // dropped as less than 0.5 seconds later, and the one at 0.6 is written. Any further call also
  // reads 0.6.
  const std::vector<double> times{0.0, 0.1, 0.6};
  std::size_t call = 0;
  const JobOutcome outcome = worker.local_models_full_scan(
      job, [&] { return times.at(std::min(call++, times.size() - 1)); });
  // The three files are equal, so a third of the total is what the first report shows. The second
  // file appears only within the last figure.
  const std::int64_t each = outcome.progress_bytes / 3;
  EXPECT_EQ(scanning_progress(job.at("id").as_string()),
            (std::vector<std::int64_t>{each, 3 * each}));
}

TEST_F(ScanJob, ACancelledScanStoresNothing) {
  const Json job = claimed(JsonObject{{"scope", "all-user-storage"}});
  // Requested before the scan starts, so a cancellation check throws before the document is
  // published.
  repo.request_cancel(job.at("id").as_string());
  JobWorker worker(db, dir.path() / "catalog");
  EXPECT_THROW(worker.local_models_full_scan(job), JobCancelled);
  EXPECT_FALSE(fs::exists(dir.path() / std::string(full_scan::FULL_SCAN_NAME)));
}

TEST_F(ScanJob, TheWalkShowsTheFoldersAndFilesItHasSeen) {
  // Folders with nothing a scan takes: without the walk's own figures the job would show no
  // movement at all while it goes through them.
  for (int i = 0; i < 3; ++i) {
    full_scan::testing::put(disk / ("notes" + std::to_string(i)) / "readme.txt", "text");
  }
  const Json job = claimed(JsonObject{{"scope", "all-user-storage"}});
  JobWorker worker(db, dir.path() / "catalog");
  worker.local_models_full_scan(job);
  std::optional<Json> walked;
  for (const Json& event : repo.events(job.at("id").as_string())) {
    // Keeps the last event that carries the walk's figures.
    if (event.at("data").find("folders_seen") != nullptr) walked = event.at("data");
  }
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->at("stage"), Json("scanning"));
  // Only a lower bound: these reports are throttled on the real clock, so how far the walk had
  // come at the last one depends on the machine's speed.
  EXPECT_GE(walked->at("folders_seen").to_int64().value_or(0), 1);
  EXPECT_NE(walked->find("files_seen"), nullptr);
}

TEST_F(ScanJob, AStoppingServiceEndsTheScanBetweenFoldersAndTheNextStartRunsItAgain) {
  const std::string id = enqueue("local_models_full_scan", "scan",
                                 JsonObject{{"scope", "all-user-storage"}}, "local-models");
  base::StopEvent stop;
  // Set before the worker runs, so the scan's first control call already throws.
  stop.set();
  {
    // The inner scope destroys the stopped worker before the next one is made, as a restart would.
    JobWorker worker(db, dir.path() / "catalog");
    worker.watch_stop(&stop);
    EXPECT_THROW(worker.run_one(), WorkerStopping);
  }
  // Neither failed nor stored: still at work, as a stopped service leaves it.
  EXPECT_EQ(repo.get(id)->at("status"), Json("scanning"));
  EXPECT_FALSE(fs::exists(dir.path() / std::string(full_scan::FULL_SCAN_NAME)));
  JobWorker next(db, dir.path() / "catalog");
  // The interrupted job has to be recovered first; only then can `run_one` pick it up again and
  // complete it.
  EXPECT_EQ(next.recover_interrupted(), 1);
  ASSERT_TRUE(next.run_one());
  EXPECT_EQ(repo.get(id)->at("status"), Json("completed"));
}

}  // namespace
}  // namespace vellox::console::worker
