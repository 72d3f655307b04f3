// The console application end to end, on real files and the real database: an archive added by
// the catalog's own add is read through the artifact routes, its jobs are started through their
// routes, run by a real job worker on a thread, followed on the event stream to their receipts,
// and their results downloaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/stop_event.hpp"
#include "base/testing/files.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/app_artifact_fixture.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using testing::AppHarness;
using testing::HttpAnswer;

// Headers for a request that starts a job. Distinct requests in a test use distinct values, so
// none is taken for a repeat of another.
base::http_client::Headers key(const std::string& value) { return {{"Idempotency-Key", value}}; }

// One message of the stream: id and name come from the framing lines, record from the JSON on the
// data line. The parser checks that the record repeats the same id and name.
struct StreamEvent {
  std::int64_t id = 0;
  std::string name;
  Json record;
};

// Parses an event stream body; every message must be an event message of the exact framing.
std::vector<StreamEvent> parse_events(const std::string& body) {
  std::vector<StreamEvent> events;
  std::size_t at = 0;
  while (at < body.size()) {
    // A blank line ends each message. Without one there is no next start to move to, so the loop
    // stops instead of skipping ahead.
    const std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated message";
      break;
    }
    const std::string message = body.substr(at, end - at);
    // Moved on before either continue below, so a skipped message can't be read again forever.
    at = end + 2;
    if (message == ": keepalive") continue;
    // The leading newline in both patterns makes a field name match only at the start of a line,
    // not inside the data.
    const std::size_t event_line = message.find("\nevent: ");
    const std::size_t data_line = message.find("\ndata: ");
    if (message.rfind("id: ", 0) != 0 || event_line == std::string::npos ||
        data_line == std::string::npos) {
      ADD_FAILURE() << "not an event message: " << message;
      continue;
    }
    StreamEvent event;
    // The offsets are the lengths of the markers: 4 for "id: ", 8 for the event marker and 7 for
    // the data marker, newlines included. In "id: 7\nevent: queued\ndata: {}" the markers stand at
    // 5 and 19, which gives id 7, a name of 19 - 5 - 8 = 6 characters and data from 26 on.
    event.id = std::stoll(message.substr(4, event_line - 4));
    event.name = message.substr(event_line + 8, data_line - event_line - 8);
    event.record = base::parse_json(message.substr(data_line + 7));
    // Writing the parsed record again must give the same text, which pins the stream to the form
    // write_json produces.
    EXPECT_EQ(base::write_json(event.record), message.substr(data_line + 7));
    EXPECT_EQ(event.record.at("sequence"), Json(event.id));
    EXPECT_EQ(event.record.at("event"), Json(event.name));
    events.push_back(std::move(event));
  }
  return events;
}

// Gives each test a started application and a worker thread that takes jobs from the same
// database. The thread uses job_worker and stop through this object, so it has to end before
// either is destroyed.
class EndToEndTest : public ::testing::Test {
 protected:
  // Left unstarted so that SetUp can put an archive into the catalog first.
  AppHarness app{{.start = false}};
  std::string artifact_id;
  std::unique_ptr<worker::JobWorker> job_worker;
  base::StopEvent stop;
  std::jthread worker_thread;

  void SetUp() override {
    artifact_id = testing::add_tensor_artifact(app.catalog(), app.scratch(), "quickstart");
    app.start();
    // Built after start, from the application's own database and catalog, so jobs queued through
    // the routes are the ones this worker sees.
    job_worker = std::make_unique<worker::JobWorker>(app.state().database, app.catalog());
    worker_thread = std::jthread([this] {
      // The short poll interval keeps the wait between queueing a job and its start small.
      job_worker->run_forever(
          {.poll_interval = std::chrono::duration<double>(0.05), .stop_event = &stop});
    });
  }

  void TearDown() override {
    // run_forever watches this event and not the stop token of the jthread, so a join without
    // setting it would wait forever.
    stop.set();
    // The thread is not joinable if SetUp failed before creating it.
    if (worker_thread.joinable()) worker_thread.join();
  }

  // Starts the job through its route, follows its event stream to the end and answers the job
  // record, checking the stream's order and its last event.
  Json run(const std::string& verb, const std::string& body = "") {
    // The key is built from the verb, "/verify" giving "e2e/verify", so the different verbs of one
    // test don't share a key. Running the same verb twice would send the same key again.
    const HttpAnswer queued =
        app.call("POST", "/api/v1/artifacts/" + artifact_id + verb, body, key("e2e" + verb));
    EXPECT_EQ(queued.status, 202) << queued.body;
    const std::string id = queued.json().at("id").as_string();
    // The answer holds the whole body, so this call returns once the stream has ended. The job
    // record read further down therefore already shows the outcome.
    const HttpAnswer stream = app.call("GET", "/api/v1/jobs/" + id + "/events");
    EXPECT_EQ(stream.status, 200);
    const std::vector<StreamEvent> events = parse_events(stream.body);
    EXPECT_FALSE(events.empty());
    // Strictly rising ids rule out both reordered and repeated events.
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1].id, events[i].id);
    // An ASSERT can't be used in a function that returns a value, so this check keeps front and
    // back away from an empty list.
    if (!events.empty()) {
      EXPECT_EQ(events.front().record.at("data").at("status"), Json("queued"));
      EXPECT_EQ(events.back().name, "completed") << stream.body;
    }
    const HttpAnswer job = app.call("GET", "/api/v1/jobs/" + id);
    EXPECT_EQ(job.status, 200);
    return job.json();
  }

  // Fetches the receipt the job names, checks that both give the same hash and returns the result
  // part. The job must already have a receipt, so callers assert the completed status first.
  Json receipt_result(const Json& job) {
    const HttpAnswer receipt =
        app.call("GET", "/api/v1/receipts/" + job.at("receipt").at("id").as_string());
    EXPECT_EQ(receipt.status, 200) << receipt.body;
    const Json document = receipt.json();
    EXPECT_EQ(document.at("sha256"), job.at("receipt").at("sha256"));
    EXPECT_EQ(document.at("format"), Json("vellox-console-receipt"));
    return document.at("result");
  }
};

TEST_F(EndToEndTest, AnAddedArchiveIsReadVerifiedExportedRestoredAndItsTensorExtracted) {
  // The artifact as the catalog's add recorded it.
  const Json artifact = app.call("GET", "/api/v1/artifacts/" + artifact_id).json();
  // The expected size is summed from the fixture's own files plus the notes, so it follows the
  // fixture when that changes.
  std::int64_t logical = 0;
  for (const testing::FixtureFile& file : testing::tensor_fixture_files()) {
    logical += static_cast<std::int64_t>(testing::fixture_file_bytes(file).size());
  }
  logical += static_cast<std::int64_t>(testing::FIXTURE_NOTES.size());
  EXPECT_EQ(artifact.at("name"), Json("quickstart"));
  EXPECT_EQ(artifact.at("logical_bytes"), Json(logical));
  EXPECT_EQ(artifact.at("tensor_count"), Json(3));
  const Json files = app.call("GET", "/api/v1/artifacts/" + artifact_id + "/files").json();
  for (const Json& file : files.at("files").as_array()) {
    if (file.at("path") == Json("model/notes.txt")) {
      EXPECT_EQ(file.at("size"), Json(static_cast<std::int64_t>(testing::FIXTURE_NOTES.size())));
      EXPECT_EQ(file.at("sha256"), Json(testing::text_sha256(testing::FIXTURE_NOTES)));
    }
  }
  EXPECT_EQ(app.call("GET", "/api/v1/artifacts/" + artifact_id + "/tensors").json().at("count"),
            Json(3));

  // The same artifact in the overview, the family list and the family's graph.
  const Json overview = app.call("GET", "/api/v1/overview").json();
  EXPECT_EQ(overview.at("totals").at("artifacts"), Json(1));
  EXPECT_EQ(overview.at("totals").at("tensors"), Json(3));
  EXPECT_EQ(overview.at("totals").at("logical_bytes"), Json(logical));
  const Json family_id = artifact.at("family_id");
  bool listed_family = false;
  const Json families = app.call("GET", "/api/v1/families").json();
  for (const Json& family : families.at("families").as_array()) {
    listed_family = listed_family || family.at("id") == family_id;
  }
  EXPECT_TRUE(listed_family);
  const HttpAnswer graph = app.call("GET", "/api/v1/families/" + family_id.as_string() + "/graph");
  // Asserted rather than expected, because the body is parsed as a graph right below.
  ASSERT_EQ(graph.status, 200) << graph.body;
  ASSERT_EQ(graph.json().at("nodes").size(), 1u);
  EXPECT_EQ(graph.json().at("nodes").at(0).at("id"), Json(artifact_id));

  // Verify.
  const Json verified = run("/verify");
  ASSERT_EQ(verified.at("status"), Json("completed")) << base::write_json(verified);
  const Json verify_result = receipt_result(verified);
  EXPECT_EQ(verify_result.at("valid"), Json(true));
  EXPECT_EQ(verify_result.at("verified_artifacts"), Json(1));
  // Verifying leaves a receipt but no file to fetch.
  EXPECT_EQ(verified.at("download_available"), Json(false));

  // Export: the downloaded archive is a whole one that another catalog takes.
  const Json exported = run("/export");
  ASSERT_EQ(exported.at("status"), Json("completed")) << base::write_json(exported);
  ASSERT_EQ(exported.at("download_available"), Json(true));
  const Json export_result = receipt_result(exported);
  const HttpAnswer archive =
      app.call("GET", "/api/v1/jobs/" + exported.at("id").as_string() + "/download");
  ASSERT_EQ(archive.status, 200) << archive.body;
  EXPECT_EQ(archive.header("content-disposition"),
            "attachment; filename=\"" + export_result.at("filename").as_string() + "\"");
  // archive_bytes is the size of the packed file as sent, not the logical size of its contents.
  EXPECT_EQ(Json(static_cast<std::int64_t>(archive.body.size())),
            export_result.at("archive_bytes"));
  const fs::path downloaded = app.scratch() / "downloaded.vellox";
  base::testing::write_file(downloaded, archive.body);
  // The second catalog starts out in a folder of its own, so nothing from the first can help it.
  // Its verified_bytes has to match the logical size, which means every byte was unpacked and
  // counted.
  EXPECT_EQ(catalog::catalog_add(app.scratch() / "other-catalog", downloaded).at("verified_bytes"),
            Json(logical));

  // Restore: the files come back byte for byte; a restore is not downloadable.
  const Json restored = run("/restore");
  ASSERT_EQ(restored.at("status"), Json("completed")) << base::write_json(restored);
  // The destination is read from the job record and then compared with the one in the receipt, so
  // both have to name the same folder.
  const fs::path destination = restored.at("restore_destination").as_string();
  EXPECT_EQ(receipt_result(restored).at("destination_path"), Json(destination.string()));
  for (const testing::FixtureFile& file : testing::tensor_fixture_files()) {
    EXPECT_EQ(base::testing::read_file(destination / file.path), testing::fixture_file_bytes(file));
  }
  EXPECT_EQ(base::testing::read_file(destination / "model" / "notes.txt"), testing::FIXTURE_NOTES);
  const HttpAnswer no_download =
      app.call("GET", "/api/v1/jobs/" + restored.at("id").as_string() + "/download");
  // Conflict and not 404: the job exists and has completed, but it has no file to give.
  EXPECT_EQ(no_download.status, 409);
  EXPECT_EQ(no_download.body, R"({"detail":"download_not_available"})");

  // Extract one tensor of a named file.
  const Json extracted = run("/extract-tensor", R"({"name":"z","file":"model/b.safetensors"})");
  ASSERT_EQ(extracted.at("status"), Json("completed")) << base::write_json(extracted);
  const Json tensor_result = receipt_result(extracted);
  EXPECT_EQ(tensor_result.at("tensor"), Json("z"));
  // One dimension of 2 elements; with the 8 bytes downloaded below, that makes 4 bytes an element.
  EXPECT_EQ(tensor_result.at("shape"), Json(JsonArray{2}));
  const HttpAnswer tensor =
      app.call("GET", "/api/v1/jobs/" + extracted.at("id").as_string() + "/download");
  ASSERT_EQ(tensor.status, 200);
  // The body is the bare tensor data, with no file header around it.
  EXPECT_EQ(tensor.body, "zzzzzzzz");
  EXPECT_EQ(tensor.header("content-disposition"),
            "attachment; filename=\"" + tensor_result.at("filename").as_string() + "\"");

  // Every job is listed for the artifact, none of them active any more.
  const Json listed = app.call("GET", "/api/v1/jobs?artifact_id=" + artifact_id).json();
  // Verify, export, restore and extract: one job for each run call above.
  EXPECT_EQ(listed.at("count"), Json(4));
  EXPECT_EQ(app.call("GET", "/api/v1/jobs?active=true").json().at("count"), Json(0));
}

TEST_F(EndToEndTest, AFailedReclaimIsRolledBackThroughItsRoute) {
  // No route of this build queues a reclaim; one queued without its families fails, and the
  // rollback the route queues for it completes with nothing to undo.
  jobs::EnqueueRequest reclaim_request;
  reclaim_request.operation = "local_models_reclaim";
  reclaim_request.parameters = base::JsonObject{{"trigger", base::Json("manual")}};
  reclaim_request.artifact_id = "local-models";
  reclaim_request.idempotency_key = "reclaim";
  // Queued straight on the repository; the worker thread picks it up as it does a job from a
  // route.
  const std::string reclaim = app.state().jobs->enqueue(reclaim_request).job.at("id").as_string();
  const std::vector<StreamEvent> reclaim_events =
      parse_events(app.call("GET", "/api/v1/jobs/" + reclaim + "/events").body);
  // Asserted because back on an empty list is undefined.
  ASSERT_FALSE(reclaim_events.empty());
  EXPECT_EQ(reclaim_events.back().name, "failed");

  const HttpAnswer queued =
      app.call("POST", "/api/v1/jobs/" + reclaim + "/rollback", "", key("rollback"));
  ASSERT_EQ(queued.status, 202) << queued.body;
  // A rollback is a job of its own, with its own id, event stream and receipt.
  const std::string rollback = queued.json().at("id").as_string();
  const std::vector<StreamEvent> events =
      parse_events(app.call("GET", "/api/v1/jobs/" + rollback + "/events").body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "completed");
  const Json job = app.call("GET", "/api/v1/jobs/" + rollback).json();
  EXPECT_EQ(job.at("status"), Json("completed"));
  EXPECT_FALSE(job.at("receipt").is_null());
  // The mark sits on the original job, not on the rollback job. The request after this uses a new
  // key, so its 409 comes from this state and not from a repeated key.
  EXPECT_EQ(app.call("GET", "/api/v1/jobs/" + reclaim).json().at("rolled_back"), Json(true));
  // Rolled back once: the route refuses a second rollback.
  EXPECT_EQ(app.call("POST", "/api/v1/jobs/" + reclaim + "/rollback", "", key("again")).status,
            409);
}

}  // namespace
}  // namespace vellox::console::app
