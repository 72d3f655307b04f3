// The analysis and family deletion jobs end to end: started through the console routes on a real
// catalog and database, run by a real job worker on a thread, and read back through the routes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/json.hpp"
#include "base/stop_event.hpp"
#include "base/testing/files.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/testing/app_artifact_fixture.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/console/testing/import_fixtures.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::AppHarness;
using testing::HttpAnswer;

// Runs the whole path of a job in one process. A test fills the catalog if it needs to, calls
// start(), posts to a route, waits in finished() and reads the outcome with result_of(). The HTTP
// calls come from the test's thread while the worker takes jobs from the same database on its own,
// so outcomes are only read after the job has ended.
class ImportsEndToEnd : public ::testing::Test {
 protected:
  // Not started yet, so that a test can put artifacts into the catalog before the application
  // reads it.
  AppHarness app{{.start = false}};
  std::unique_ptr<worker::JobWorker> job_worker;
  // Declared before the thread, so it is destroyed after it. The running worker holds its address.
  base::StopEvent stop;
  std::jthread worker_thread;

  void start() {
    // Comes first, because the worker is built from the state of the started application.
    app.start();
    // The creation executor's packer is stood in for by the tests' own (its module comes apart).
    job_worker = std::make_unique<worker::JobWorker>(
        app.state().database, app.catalog(),
        worker::WorkerOptions{.planner = console::testing::opaque_planner(),
                              .local_archive_writer = console::testing::pack_for_test});
    worker_thread = std::jthread([this] {
      job_worker->run_forever(
          {.poll_interval = std::chrono::duration<double>(0.05), .stop_event = &stop});
    });
  }
  // Stops and joins the worker while the application and its database still exist. Setting the
  // event must precede the join, or the join would wait for a loop that has no reason to end. The
  // thread is not joinable if a test never called start().
  void TearDown() override {
    stop.set();
    if (worker_thread.joinable()) worker_thread.join();
  }

  // The job record once the job has ended.
  Json finished(const std::string& id) {
    // Bounds the wait to 60 seconds. When it runs out the unfinished record is returned, so the
    // caller's check of the status fails and prints that record instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const Json job = app.call("GET", "/api/v1/jobs/" + id).json();
      const std::string status = job.at("status").as_string();
      if (status == "completed" || status == "failed" || status == "cancelled") return job;
      if (std::chrono::steady_clock::now() > deadline) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The job record only names its receipt, so the result takes a second request. Call it only for
  // a completed job, since it reads the receipt's id unconditionally.
  Json result_of(const Json& job) {
    return app.call("GET", "/api/v1/receipts/" + job.at("receipt").at("id").as_string())
        .json()
        .at("result");
  }
};

TEST_F(ImportsEndToEnd, AFolderChosenInTheNativeDialogIsAnalysedAndPlanned) {
  start();
  const fs::path folder = app.scratch() / "chosen";
  fs::create_directories(folder);
  base::testing::write_file(folder / "config.json", "{}");
  base::testing::write_file(folder / "model.safetensors", std::string(80, 'm'));
  // Registering the folder directly takes the place of the native dialog and yields the token a
  // client would send.
  const std::string token =
      app.state().selections->register_folder(folder.string()).at("selection_token").as_string();
  const HttpAnswer queued = app.call(
      "POST", "/api/v1/imports/analyze",
      base::write_json(Json(base::JsonObject{{"provider", "local"}, {"selection_token", token}})),
      {{"Idempotency-Key", "analyze-1"}});
  ASSERT_EQ(queued.status, 202) << queued.body;
  const Json job = finished(queued.json().at("id").as_string());
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json analysis = result_of(job);
  EXPECT_EQ(analysis.at("format"), Json("vellox-import-analysis"));
  EXPECT_EQ(analysis.at("source").at("provider"), Json("Local folder"));
  EXPECT_EQ(analysis.at("plan").at("staging").at("sufficient"), Json(true));
  // Asked for with the id of the analysis job, the token still leads to the folder, now that the
  // job has run.
  EXPECT_EQ(app.state().selections->resolve(token, job.at("id").as_string()),
            fs::canonical(folder));
}

TEST_F(ImportsEndToEnd, AnAnalysedFolderIsCommittedThroughItsRouteAndAgainWithoutDuplicates) {
  start();
  const fs::path folder = app.scratch() / "chosen";
  fs::create_directories(folder);
  base::testing::write_file(folder / "config.json", "{}");
  base::testing::write_file(folder / "model.gguf",
                            vellox::testing::gguf_file({{"w", 0, 4, base::Bytes(16, 2)}}));
  // Runs both steps of an import on the same folder. The round goes into both keys and each round
  // registers a new token, so the second one is real work and not an idempotent replay of the
  // first.
  const auto import = [&](const std::string& round) {
    const std::string token =
        app.state().selections->register_folder(folder.string()).at("selection_token").as_string();
    const HttpAnswer analysis = app.call(
        "POST", "/api/v1/imports/analyze",
        base::write_json(Json(base::JsonObject{{"provider", "local"}, {"selection_token", token}})),
        {{"Idempotency-Key", "analyze-" + round}});
    const Json analysed = finished(analysis.json().at("id").as_string());
    EXPECT_EQ(analysed.at("status"), Json("completed")) << base::write_json(analysed);
    const HttpAnswer committed = app.call(
        "POST", "/api/v1/imports",
        base::write_json(
            Json(base::JsonObject{{"analysis_job_id", analysed.at("id")}, {"name", "Tiny-Model"}})),
        {{"Idempotency-Key", "commit-" + round}});
    EXPECT_EQ(committed.status, 202) << committed.body;
    const Json job = finished(committed.json().at("id").as_string());
    EXPECT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
    return result_of(job);
  };
  const Json first = import("1");
  // The reference is the given name in lower case under "models/".
  EXPECT_EQ(first.at("reference"), Json("models/tiny-model"));
  EXPECT_GT(first.at("published_objects").to_int64().value_or(0), 0);
  const Json artifact =
      app.call("GET", "/api/v1/artifacts/" + first.at("artifact_id").as_string()).json();
  EXPECT_EQ(artifact.at("name"), Json("Tiny-Model"));
  // The same content again gives the same artifact, publishes no new object and leaves one
  // artifact in the catalog.
  const Json second = import("2");
  EXPECT_EQ(second.at("artifact_id"), first.at("artifact_id"));
  EXPECT_EQ(second.at("published_objects"), Json(0));
  EXPECT_EQ(catalog::catalog_list(app.catalog()).at("artifact_count"), Json(1));
}

TEST_F(ImportsEndToEnd, TheSampleFamilyComesInThroughItsRoute) {
  start();
  // Each call uses its own key, so the second one runs a second job instead of getting the first
  // one back.
  const auto create = [&](const std::string& key) {
    const HttpAnswer queued =
        app.call("POST", "/api/v1/samples/model-family", "", {{"Idempotency-Key", key}});
    EXPECT_EQ(queued.status, 202) << queued.body;
    const Json job = finished(queued.json().at("id").as_string());
    EXPECT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
    return result_of(job);
  };
  const Json created = create("sample-1");
  EXPECT_EQ(created.at("created"), Json(true));
  EXPECT_EQ(created.at("artifact_count"), Json(4));
  const HttpAnswer family =
      app.call("GET", "/api/v1/families/" + created.at("family_id").as_string());
  EXPECT_EQ(family.status, 200) << family.body;
  // The second job completes too, but finds the family present and creates nothing.
  EXPECT_EQ(create("sample-2").at("created"), Json(false));
}

TEST_F(ImportsEndToEnd, AFamilyDeletedThroughItsRouteIsGoneFromCatalogAndReadModel) {
  // Both artifacts are added before start(), so the application has them when it comes up.
  const std::string kept =
      console::testing::add_checkpoint(app.catalog(), app.scratch(), "kept", 4);
  const std::string doomed = testing::add_tensor_artifact(app.catalog(), app.scratch(), "doomed");
  // Ids depend on content. If the two were equal, there would be no second family to survive the
  // deletion.
  ASSERT_NE(kept, doomed);
  start();
  app.call("GET", "/api/v1/families");  // the route deletes what the last listing showed
  const HttpAnswer queued =
      app.call("DELETE", "/api/v1/families/" + doomed, R"({"confirm_name": "delete family"})",
               {{"Idempotency-Key", "delete-1"}});
  ASSERT_EQ(queued.status, 202) << queued.body;
  const Json job = finished(queued.json().at("id").as_string());
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  EXPECT_EQ(result.at("format"), Json("vellox-delete-result"));
  // Exactly one artifact goes, and the checks below look for the other through the routes and in
  // the catalog itself.
  EXPECT_EQ(result.at("removed_artifacts"), Json(1));
  EXPECT_EQ(app.call("GET", "/api/v1/families/" + doomed).status, 404);
  EXPECT_EQ(app.call("GET", "/api/v1/families/" + kept).status, 200);
  const Json listed = catalog::catalog_list(app.catalog());
  ASSERT_EQ(listed.at("artifact_count"), Json(1));
  EXPECT_EQ(listed.at("artifacts").at(0).at("id"), Json(kept));
  // Called outside an assertion, so an exception from it is what fails the test.
  catalog::catalog_verify(app.catalog());
}

}  // namespace
}  // namespace vellox::console::app
