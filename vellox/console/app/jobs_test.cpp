// The job routes and the job event stream over real loopback HTTP, against `create_app` on a
// temporary catalog and a real console database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/paths.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/library/local_model_policy.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::AppHarness;
using testing::detail;
using testing::HttpAnswer;
using testing::key;

// A job record without its running clock, which moves between two reads.
Json without_clock(Json job) {
  // The job is taken by value, so the caller's record keeps its clock.
  job["active_seconds"] = nullptr;
  return job;
}

// Each test gets its own application with one model in the catalog. Tests talk to the routes over
// HTTP and play the worker by calling the repository directly.
class JobRoutesTest : public ::testing::Test {
 protected:
  // The start is held back so that `SetUp` can add the model to the catalog first.
  AppHarness app{{.start = false}};
  std::string artifact_id;

  void SetUp() override {
    artifact_id = vellox::testing::lifecycle::add_model(app.catalog(), app.scratch(), "alpha", 1);
    app.start();
  }

  // This is the repository the routes use, so changes made here show up in the next answer.
  const jobs::JobRepository& repo() { return *app.state().jobs; }

  // Queues through the repository and skips the artifact lookup of the artifact routes, so
  // subjects such as `local-models` need no catalog entry. An empty subject stands for the
  // fixture's model. Returns the job id.
  std::string queue(const std::string& operation, const std::string& idempotency_key,
                    const std::string& subject = "") {
    jobs::EnqueueRequest request;
    request.operation = operation;
    request.artifact_id = subject.empty() ? artifact_id : subject;
    request.idempotency_key = idempotency_key;
    return repo().enqueue(request).job.at("id").as_string();
  }

  // Claims the oldest queued job for the worker's side and checks it is `job_id`.
  void claim(const std::string& job_id) {
    // Takes whichever queued job is oldest, so a test must not leave an older one waiting. The
    // assertions leave only this helper, not the test that called it.
    const std::optional<Json> claimed = repo().claim_next();
    ASSERT_TRUE(claimed.has_value());
    ASSERT_EQ(claimed->at("id").as_string(), job_id);
  }

  // Completes `job_id` with `result` and, when given, a private result path.
  std::string complete(const std::string& job_id, const Json& result,
                       const std::optional<fs::path>& output = std::nullopt) {
    // Claims the job first, so it must be the oldest one queued. The id returned at the end is
    // that of the receipt, not of the job.
    claim(job_id);
    jobs::CompleteOptions options{.progress_bytes = 0};
    if (output) options.private_result_path = output->string();
    return repo().complete(job_id, result, options).at("id").as_string();
  }

  // Worked out by the same function as in the download route, so both mean the same folder.
  fs::path result_root() { return paths::result_root(app.state().database, app.catalog()); }
};

// ---- Listing, reading, clearing -----------------------------------------------------------------

TEST_F(JobRoutesTest, ListingFiltersByArtifactAndActivityNewestFirst) {
  HttpAnswer empty = app.call("GET", "/api/v1/jobs");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Compares the raw text, which also fixes the order of the keys.
  EXPECT_EQ(empty.body, R"({"count":0,"jobs":[]})");

  const std::string first = queue("verify", "k1");
  const std::string other = queue("verify", "k2", "another-artifact");
  const std::string cancelled = queue("verify", "k3");
  // A queued job is cancelled at once, so this one leaves the active list but stays in the full
  // one.
  repo().request_cancel(cancelled);

  // Collects the ids in the order of the answer and also checks that `count` matches their number.
  const auto ids = [](const HttpAnswer& answer) {
    std::vector<std::string> out;
    const Json listed = answer.json();
    for (const Json& job : listed.at("jobs").as_array()) out.push_back(job.at("id").as_string());
    EXPECT_EQ(listed.at("count"), Json(static_cast<std::int64_t>(out.size())));
    return out;
  };
  EXPECT_EQ(ids(app.call("GET", "/api/v1/jobs")),
            (std::vector<std::string>{cancelled, other, first}));
  // The two filters work together: the artifact filter drops `other`, the activity filter drops
  // `cancelled`, and `first` remains.
  EXPECT_EQ(ids(app.call("GET", "/api/v1/jobs?artifact_id=" + artifact_id + "&active=true")),
            (std::vector<std::string>{first}));
  EXPECT_EQ(ids(app.call("GET", "/api/v1/jobs?artifact_id=" + artifact_id)),
            (std::vector<std::string>{cancelled, first}));
  // The limit keeps the newest job, not the oldest.
  EXPECT_EQ(ids(app.call("GET", "/api/v1/jobs?limit=1")), (std::vector<std::string>{cancelled}));

  // The job record is the repository's, unchanged.
  const HttpAnswer one = app.call("GET", "/api/v1/jobs/" + first);
  ASSERT_EQ(one.status, 200);
  // The two records are read at different moments, so the running clock is blanked on both sides.
  EXPECT_EQ(without_clock(one.json()), without_clock(*repo().get(first)));
  // Pins the number of fields in the record; adding or removing one has to be reflected here.
  EXPECT_EQ(one.json().as_object().size(), 27u);
}

TEST_F(JobRoutesTest, QueryBoundsAreRefusedBeforeTheHandler) {
  struct Case {
    std::string query;
    long status;
  };
  // Covers both sides of each bound: 0 and 201 are refused, 1 and 200 pass. Text that is not a
  // number or a boolean is refused too.
  const Case cases[] = {{"limit=0", 422},    {"limit=201", 422}, {"limit=1", 200},
                        {"limit=200", 200},  {"limit=ten", 422}, {"active=maybe", 422},
                        {"active=true", 200}};
  for (const Case& c : cases) {
    EXPECT_EQ(app.call("GET", "/api/v1/jobs?" + c.query).status, c.status) << c.query;
  }
  // The job exists, so a refusal below can only come from the value of `after`.
  const std::string id = queue("verify", "k");
  EXPECT_EQ(app.call("GET", "/api/v1/jobs/" + id + "/events?after=-1").status, 422);
  EXPECT_EQ(app.call("GET", "/api/v1/jobs/" + id + "/events?after=x").status, 422);
}

TEST_F(JobRoutesTest, UnknownJobsAndReceiptsAnswerTheirCodes) {
  const std::string missing = std::string(32, 'a');
  struct Case {
    std::string method, target, code;
  };
  // The rollback route is left out of the table because it needs a key header; it follows after
  // the loop.
  const Case cases[] = {{"GET", "/api/v1/jobs/" + missing, "job_not_found"},
                        {"GET", "/api/v1/jobs/" + missing + "/events", "job_not_found"},
                        {"POST", "/api/v1/jobs/" + missing + "/cancel", "job_not_found"},
                        {"POST", "/api/v1/jobs/" + missing + "/pause", "job_not_found"},
                        {"POST", "/api/v1/jobs/" + missing + "/resume", "job_not_found"},
                        {"GET", "/api/v1/jobs/" + missing + "/download", "job_not_found"},
                        {"GET", "/api/v1/receipts/" + missing, "receipt_not_found"}};
  for (const Case& c : cases) {
    const HttpAnswer answer = app.call(c.method, c.target);
    EXPECT_EQ(answer.status, 404) << c.target;
    EXPECT_EQ(answer.body, R"({"detail":")" + c.code + R"("})") << c.target;
  }
  // The key is sent so that the request gets past the header check and reaches the job lookup.
  const HttpAnswer rollback =
      app.call("POST", "/api/v1/jobs/" + missing + "/rollback", "", key("r"));
  EXPECT_EQ(rollback.status, 404);
  EXPECT_EQ(detail(rollback), "job_not_found");
}

TEST_F(JobRoutesTest, ClearingHidesFinishedJobsAndAnswersTheCounts) {
  const std::string finished = queue("verify", "done");
  // The helper returns the receipt's id, which the receipt route is asked for below.
  const std::string receipt_id = complete(finished, Json(JsonObject{{"valid", true}}));
  // Queued only after the first job has completed and left waiting, so it is the one active job
  // when the activity is cleared.
  const std::string waiting = queue("verify", "waiting");

  const HttpAnswer read = app.call("GET", "/api/v1/receipts/" + receipt_id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.json(), *repo().receipt(receipt_id));
  EXPECT_EQ(read.json().at("result"), Json(JsonObject{{"valid", true}}));

  const HttpAnswer cleared = app.call("DELETE", "/api/v1/jobs");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // One job has finished and is cleared, one still waits and is counted as active. No output is
  // retained, as the finished job was completed without a result path.
  EXPECT_EQ(cleared.body,
            R"({"status":"cleared","retention_days":90,"cleared_jobs":1,"retained_outputs":0,)"
            R"("active_jobs":1})");
  // Reading the job and opening its stream both start with `visible_job`, so a cleared job is
  // absent for both.
  EXPECT_EQ(detail(app.call("GET", "/api/v1/jobs/" + finished)), "job_not_found");
  EXPECT_EQ(detail(app.call("GET", "/api/v1/jobs/" + finished + "/events")), "job_not_found");
  EXPECT_EQ(app.call("GET", "/api/v1/jobs/" + waiting).status, 200);
  EXPECT_EQ(app.call("GET", "/api/v1/jobs").json().at("count"), Json(1));
}

// ---- Controls -----------------------------------------------------------------------------------

TEST_F(JobRoutesTest, CancelPauseAndResumeFollowTheRepository) {
  // A queued job is cancelled at once; a finished one is answered unchanged.
  const std::string queued = queue("verify", "queued");
  const HttpAnswer cancelled = app.call("POST", "/api/v1/jobs/" + queued + "/cancel");
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.json().at("status"), Json("cancelled"));
  // The list holds one cancelled and one completed job. The lambda runs while the list is built,
  // after `queued` has been cancelled; otherwise `complete` would claim that older job instead of
  // `done`.
  for (const std::string& finished : {queued, [&] {
                                        const std::string done = queue("verify", "done");
                                        complete(done, Json::object());
                                        return done;
                                      }()}) {
    const Json before = *repo().get(finished);
    const HttpAnswer again = app.call("POST", "/api/v1/jobs/" + finished + "/cancel");
    EXPECT_EQ(again.status, 200);
    // Compares the whole record with the clock left in, so a repeated cancel must not change a
    // finished job's active time either.
    EXPECT_EQ(again.json(), before);
  }

  // A running job is marked for the worker.
  const std::string running = queue("verify", "running");
  // Claiming moves the job out of the queue, so the cancel below can only set a flag that the
  // worker has to notice.
  claim(running);
  const Json marked = app.call("POST", "/api/v1/jobs/" + running + "/cancel").json();
  // The status stays as the claim left it; only `cancel_requested` changes.
  EXPECT_EQ(marked.at("status"), Json("analyzing"));
  EXPECT_EQ(marked.at("cancel_requested"), Json(true));

  // Only scans and reclaims pause.
  const std::string verify = queue("verify", "verify");
  const HttpAnswer refused_pause = app.call("POST", "/api/v1/jobs/" + verify + "/pause");
  EXPECT_EQ(refused_pause.status, 409);
  EXPECT_EQ(detail(refused_pause), "job_not_pauseable");
  const HttpAnswer refused_resume = app.call("POST", "/api/v1/jobs/" + verify + "/resume");
  EXPECT_EQ(refused_resume.status, 409);
  EXPECT_EQ(detail(refused_resume), "job_not_resumable");

  // This scan is never claimed, so the pause and the resume are both seen on a job that is still
  // queued.
  const std::string scan = queue("local_models_full_scan", "scan", "local-models");
  const HttpAnswer paused = app.call("POST", "/api/v1/jobs/" + scan + "/pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.json().at("pause_requested"), Json(true));
  const HttpAnswer resumed = app.call("POST", "/api/v1/jobs/" + scan + "/resume");
  ASSERT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.json().at("pause_requested"), Json(false));
}

TEST_F(JobRoutesTest, RollbackCancelsARunningReclaimAndQueuesOneRollback) {
  const std::string reclaim = queue("local_models_reclaim", "reclaim", "local-models");
  // A claimed reclaim is not terminal, which sends the rollback through its cancel step.
  claim(reclaim);
  // Automatic protection is on before, so the route's switch-off is seen.
  local_model_policy::LocalModelPolicyStore policy(app.state_folder());
  // Uses the same state folder as the route, so the setting is shared through the stored policy.
  policy.set_automatic_protection(Json(true));

  // Refused for the missing header before the handler runs, so it neither cancels the reclaim nor
  // queues a rollback.
  EXPECT_EQ(app.call("POST", "/api/v1/jobs/" + reclaim + "/rollback").status, 422);  // no key
  const HttpAnswer first = app.call("POST", "/api/v1/jobs/" + reclaim + "/rollback", "", key("a"));
  ASSERT_EQ(first.status, 202) << first.body;
  const Json rollback = first.json();
  EXPECT_EQ(rollback.at("operation"), Json("local_models_rollback"));
  EXPECT_EQ(rollback.at("artifact_id"), Json("rollback:" + reclaim));
  // The reclaim's id is carried in the parameters as well as in the subject, and nothing else is
  // passed along.
  EXPECT_EQ(rollback.at("parameters"), Json(JsonObject{{"source_job_id", reclaim}}));
  EXPECT_EQ(rollback.at("status"), Json("queued"));
  // The reclaim is held by a worker, so it is marked for cancelling and not ended at once.
  EXPECT_EQ(repo().get(reclaim)->at("cancel_requested"), Json(true));
  EXPECT_EQ(policy.status().at("automatic_protection"), Json(false));

  // While it is active, a new key answers the same rollback job; the first key with another
  // request is a conflict.
  const HttpAnswer repeated =
      app.call("POST", "/api/v1/jobs/" + reclaim + "/rollback", "", key("b"));
  EXPECT_EQ(repeated.status, 202);
  EXPECT_EQ(repeated.json().at("id"), rollback.at("id"));
  // Key `a` already belongs to the rollback of `reclaim`. Used for `other`, it comes with a
  // different subject and source job, which is the conflict.
  const std::string other = queue("local_models_reclaim", "other", "local-models");
  const HttpAnswer conflict = app.call("POST", "/api/v1/jobs/" + other + "/rollback", "", key("a"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(detail(conflict), "idempotency_conflict");

  // Once the rollback has recorded itself, any request is refused.
  repo().mark_rolled_back(reclaim, rollback.at("id").as_string());
  const HttpAnswer done = app.call("POST", "/api/v1/jobs/" + reclaim + "/rollback", "", key("c"));
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(detail(done), "job_already_rolled_back");

  // An export fails the operation check, which comes before the cancel step, so the kind of job
  // alone decides here.
  const std::string exported = queue("export", "export");
  const HttpAnswer wrong = app.call("POST", "/api/v1/jobs/" + exported + "/rollback", "", key("d"));
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(detail(wrong), "job_not_rollbackable");
}

// ---- Downloads ----------------------------------------------------------------------------------

TEST_F(JobRoutesTest, ADownloadServesOnlyTheRegularResultFileInsideTheResultFolder) {
  const fs::path outputs = result_root();
  // The test writes its result files itself, so the folder has to exist before the first one.
  fs::create_directories(outputs / "exports");
  // Writes a file, then queues and completes an export that points to it. The name doubles as the
  // idempotency key, so each call needs a new one. The job is finished before the next is queued,
  // which keeps it the oldest when it is claimed.
  const auto finished_export = [&](const std::string& name, const Json& result) {
    const fs::path file = outputs / "exports" / (name + ".vellox");
    base::testing::write_file(file, "archive of " + name);
    const std::string id = queue("export", name);
    complete(id, result, file);
    return std::pair{id, file};
  };

  const auto [named, named_file] =
      finished_export("named", Json(JsonObject{{"filename", "model ü.vellox"}}));
  const HttpAnswer served = app.call("GET", "/api/v1/jobs/" + named + "/download");
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, "archive of named");
  // The name is not plain ASCII, so it is sent percent-encoded: the space becomes `%20` and the
  // two UTF-8 bytes of `ü` become `%C3%BC`.
  EXPECT_EQ(served.header("content-disposition"),
            "attachment; filename*=utf-8''model%20%C3%BC.vellox");

  // Without a "filename" (or with an empty one), the file's own name.
  const auto [plain, plain_file] = finished_export("plain", Json(JsonObject{{"filename", ""}}));
  const HttpAnswer own = app.call("GET", "/api/v1/jobs/" + plain + "/download");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.header("content-disposition"), "attachment; filename=\"plain.vellox\"");

  // A result file that was deleted, replaced by a link, replaced by a folder, or moved outside
  // the result folder (its stored path a link out of it, or a folder link on the way).
  const fs::path outside = app.scratch() / "outside.vellox";
  base::testing::write_file(outside, "secret");
  const auto [deleted, deleted_file] = finished_export("deleted", Json::object());
  // The files are changed only after completion, so each job keeps the path that was valid when it
  // finished.
  fs::remove(deleted_file);
  const auto [linked, linked_file] = finished_export("linked", Json::object());
  fs::remove(linked_file);
  // The link leads to a good result inside the folder, so the containment check would pass; the
  // link itself is the reason for the refusal.
  base::testing::make_symlink(named_file, linked_file);
  const auto [folder, folder_file] = finished_export("folder", Json::object());
  fs::remove(folder_file);
  // A folder is no link and lies inside the root, so it gets as far as the check for a regular
  // file.
  fs::create_directories(folder_file);
  const auto [escaped, escaped_file] = finished_export("escaped", Json::object());
  fs::remove(escaped_file);
  // Leads out of the folder, but the stored path is itself a link, so the link check refuses it
  // before containment is looked at.
  base::testing::make_symlink(outside, escaped_file);
  fs::create_directories(app.scratch() / "away");
  base::testing::write_file(app.scratch() / "away" / "moved.vellox", "secret");
  // Only the parent folder is a link. The last component of the stored path is a regular file, so
  // the refusal has to come from where the resolved path lies.
  base::testing::make_symlink(app.scratch() / "away", outputs / "away");
  const std::string moved = queue("export", "moved");
  complete(moved, Json::object(), outputs / "away" / "moved.vellox");
  // Restores are never downloadable, even with a stored result.
  const std::string restore = queue("restore", "restore");
  // The file is one that was just served for another job, so the refusal depends on the job and
  // not on the file.
  complete(restore, Json::object(), named_file);
  // Nor is an export that has no result file.
  const std::string bare = queue("export", "bare");
  complete(bare, Json::object());

  for (const std::string& id : {deleted, linked, folder, escaped, moved, restore, bare}) {
    // Seven different reasons must give the same status and body.
    const HttpAnswer refused = app.call("GET", "/api/v1/jobs/" + id + "/download");
    EXPECT_EQ(refused.status, 409) << repo().get(id)->at("operation").as_string();
    EXPECT_EQ(refused.body, R"({"detail":"download_not_available"})");
  }
  // A running export has nothing to hand out yet.
  const std::string running = queue("export", "running");
  EXPECT_EQ(detail(app.call("GET", "/api/v1/jobs/" + running + "/download")),
            "download_not_available");
}

// ---- The event stream ---------------------------------------------------------------------------

std::vector<std::string> messages_of(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) {
      // Text without a closing blank line is reported as a failure and left out. The function
      // returns a value, so it cannot use an `ASSERT` macro here.
      ADD_FAILURE() << "unterminated message: " << body.substr(at);
      break;
    }
    out.push_back(body.substr(at, end - at));
    // Steps over the two line breaks to the start of the next message.
    at = end + 2;
  }
  return out;
}

// Builds the message apart from the route's own code. The closing blank line is left out to match
// `messages_of`, so comparisons with a raw body add it.
std::string expected_message(const Json& event) {
  return "id: " + event.at("sequence").integer_text() +
         "\nevent: " + event.at("event").as_string() + "\ndata: " + base::write_json(event);
}

TEST_F(JobRoutesTest, AFinishedJobsStreamReplaysItsEventsAndEnds) {
  const std::string id = queue("verify", "failing");
  claim(id);
  repo().fail(id, "échec_public");  // non-ASCII text goes out as itself
  const std::vector<Json> events = repo().events(id);
  // One event each for queueing, claiming and failing.
  ASSERT_EQ(events.size(), 3u);

  const HttpAnswer all = app.call("GET", "/api/v1/jobs/" + id + "/events");
  ASSERT_EQ(all.status, 200);
  // Checks only the start of the header, so a character set may follow.
  EXPECT_EQ(all.header("content-type").rfind("text/event-stream", 0), 0u);
  EXPECT_EQ(all.header("cache-control"), "no-cache");
  EXPECT_EQ(all.header("x-accel-buffering"), "no");
  std::string expected;
  for (const Json& event : events) expected += expected_message(event) + "\n\n";
  // The first poll sends the three events; the second finds nothing new on a terminal job and ends
  // the stream. The body therefore holds no keepalive.
  EXPECT_EQ(all.body, expected);
  EXPECT_NE(all.body.find(R"("error":"échec_public")"), std::string::npos);

  // Only what follows `after`; after the last event, nothing at all.
  const std::string middle = events[1].at("sequence").integer_text();
  // `after` is exclusive: given the second event's number, only the third is sent.
  EXPECT_EQ(app.call("GET", "/api/v1/jobs/" + id + "/events?after=" + middle).body,
            expected_message(events[2]) + "\n\n");
  const std::string last = events[2].at("sequence").integer_text();
  const HttpAnswer none = app.call("GET", "/api/v1/jobs/" + id + "/events?after=" + last);
  EXPECT_EQ(none.status, 200);
  // The first poll already finds nothing new and a terminal job, so the stream ends with status
  // 200 and no bytes.
  EXPECT_EQ(none.body, "");
}

TEST_F(JobRoutesTest, ManyPendingEventsGoOutOnceInOrderOverSeveralPolls) {
  const std::string id = queue("verify", "busy");
  claim(id);
  // Each step raises the progress by one and stores one event, which builds up the long backlog.
  for (int i = 1; i <= 450; ++i) repo().advance(id, "verifying", i);
  repo().fail(id);
  const std::vector<Json> stored = [&] {
    std::vector<Json> all;
    // One read may return only part of the events, so the loop continues from the last sequence
    // number until a read comes back empty.
    for (std::int64_t after = 0;;) {
      const std::vector<Json> batch = repo().events(id, after);
      if (batch.empty()) return all;
      all.insert(all.end(), batch.begin(), batch.end());
      after = batch.back().at("sequence").to_int64().value();
    }
  }();
  // The 450 steps plus queueing, claiming and failing make 453.
  ASSERT_EQ(stored.size(), 453u);

  const std::vector<std::string> got =
      messages_of(app.call("GET", "/api/v1/jobs/" + id + "/events").body);
  // The sizes must agree before the loop below indexes both lists.
  ASSERT_EQ(got.size(), stored.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected_message(stored[i]));
}

TEST_F(JobRoutesTest, AStreamFollowsARunningJobUntilItsCompletionIsSent) {
  const std::string id = queue("verify", "live");
  std::optional<HttpAnswer> answer;
  // The call returns only when the stream ends, so it runs on its own thread. The thread is
  // declared after `answer` and joins when destroyed, so `answer` outlives it.
  std::jthread reader([&] { answer = app.call("GET", "/api/v1/jobs/" + id + "/events"); });
  // Longer than one poll interval of 250 ms, which gives the stream time to open and poll while
  // the job is still queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  claim(id);
  repo().advance(id, "verifying", 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  repo().complete(id, Json::object(), {.progress_bytes = 5});
  // After the join, `answer` can be read without a lock.
  reader.join();
  ASSERT_TRUE(answer.has_value());
  const std::vector<std::string> got = messages_of(answer->body);
  std::vector<std::string> expected;
  for (const Json& event : repo().events(id)) expected.push_back(expected_message(event));
  // A keepalive would appear here as an extra message, but the two pauses add up to only 700 ms,
  // far less than the 39 waits that come before the first one.
  EXPECT_EQ(got, expected);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("\nevent: completed\n"), std::string::npos);
}

// Reads a streamed answer over a socket as it arrives, so that a test can act on what it has
// seen; `body()` decodes the chunked body once the server has closed the stream.
class StreamReader {
 public:
  // Connects, sends the request and only then starts the reading thread, so the thread never sees
  // an unset socket.
  StreamReader(std::uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // Address and port must be in network byte order.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
    // `Connection: close` makes the end of the stream visible as the end of the connection, which
    // is what sets `closed_`.
    const std::string head = "GET " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "X-Vellox-Session: " +
                             testing::SESSION_TOKEN + "\r\n\r\n";
    ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
    thread_ = std::jthread([this] {
      char buffer[4096];
      // Reads without holding the lock and takes it only to append, so a waiting test can look at
      // the data while the thread blocks in `recv`. A result of 0 or an error ends the loop.
      for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
        std::lock_guard lock(mutex_);
        data_.append(buffer, static_cast<std::size_t>(n));
        seen_.notify_all();
      }
      std::lock_guard lock(mutex_);
      // Set under the lock and announced, so that `body()` wakes up even when no more data
      // arrives.
      closed_ = true;
      seen_.notify_all();
    });
  }
  ~StreamReader() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes a blocked `recv` return, without which this join could hang on an open
    // stream. The socket is closed only after the thread has stopped using it.
    thread_.join();
    ::close(fd_);
  }

  // Waits until the raw bytes hold `text`; false after `limit`.
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so text that arrived earlier counts. It searches
    // everything received so far, so a match may span two reads.
    return seen_.wait_for(lock, limit, [&] { return data_.find(text) != std::string::npos; });
  }

  // The decoded body once the server closed the connection (empty when it did not within 30 s).
  std::string body() {
    std::unique_lock lock(mutex_);
    if (!seen_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_; })) return {};
    const std::size_t head_end = data_.find("\r\n\r\n");
    if (head_end == std::string::npos) return {};
    std::string body;
    // Each chunk is a size line, that many bytes and a line break. For `5`, `hello`, `0`, the size
    // line ends at offset 1 of the body, five bytes are copied from offset 3, and the next size
    // line is read at 1 + 2 + 5 + 2 = 10.
    for (std::size_t at = head_end + 4; at < data_.size();) {
      const std::size_t line_end = data_.find("\r\n", at);
      // Chunk sizes are hexadecimal, so `1f` means 31 bytes.
      const std::size_t size = std::stoul(data_.substr(at, line_end - at), nullptr, 16);
      // A chunk of size 0 marks the end of the body.
      if (size == 0) break;
      body += data_.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    return body;
  }

 private:
  int fd_ = -1;
  // Guards `data_` and `closed_`, which the reading thread writes and the test reads.
  std::mutex mutex_;
  std::condition_variable seen_;
  std::string data_;
  bool closed_ = false;
  // Declared last, so the members the thread uses already exist when it starts.
  std::jthread thread_;
};

TEST_F(JobRoutesTest, AQuietStreamSendsAKeepAliveOnItsFortiethPoll) {
  const std::string id = queue("verify", "quiet");
  // Taken before connecting, so the measured time cannot be shorter than the stream's own.
  const auto started = std::chrono::steady_clock::now();
  StreamReader stream(app.port(), "/api/v1/jobs/" + id + "/events");
  ASSERT_TRUE(stream.wait_for(": keepalive", std::chrono::seconds(30)));
  // Thirty-nine waits of a quarter second come before the fortieth poll.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9500));
  // The job was never claimed, so it is cancelled at once and the stream has a terminal job to end
  // on.
  repo().request_cancel(id);
  const std::string body = stream.body();
  const std::vector<Json> events = repo().events(id);
  ASSERT_EQ(events.size(), 2u);  // queued, cancelled
  // The keepalive sits between the two events because nothing else happened while the job waited.
  // A second one would be due only at the eightieth poll, about ten seconds later.
  EXPECT_EQ(body, expected_message(events[0]) + "\n\n: keepalive\n\n" +
                      expected_message(events[1]) + "\n\n");
}

}  // namespace
}  // namespace vellox::console::app
