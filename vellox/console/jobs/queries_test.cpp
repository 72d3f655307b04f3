/*
 * Checks the job queries by bringing jobs into a chosen state and comparing the ids, counts or
 * columns that come back. Jobs are created through the repository, then their times, statuses or
 * checkpoints are overwritten with direct SQL, since the ordinary calls give no control over them.
 * The order of these steps matters: an overwrite must follow the call that would set the same
 * column. Two tests use enough ids to need several batches, and the clearing test checks each
 * group of jobs by what remains of its row, events and receipt.
 */
#include "vellox/console/testing/jobs_test_support.hpp"

namespace vellox::console::jobs::testing {
namespace {

using ::testing::ElementsAre;

// Keeps the order of the listing, so one comparison of ids checks both which jobs were returned
// and how they were sorted.
std::vector<std::string> ids_of(const std::vector<Json>& jobs) {
  std::vector<std::string> out;
  for (const Json& job : jobs) out.push_back(job.find("id")->as_string());
  return out;
}

// --- Listing and summaries ----------------------------------------------------------------------

TEST_F(JobsTest, ListNewestFirstWithFilters) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // Every key is different, so each call creates a job of its own. Even and odd indexes split
    // them into two artifacts of 30 jobs each.
    ids.push_back(enqueue("verify", "k" + std::to_string(i), std::nullopt, i % 2 ? "odd" : "even"));
    char at[40];
    // The index becomes the minute, so times rise with the index and the expected listing is
    // simply the ids in reverse. Two digits of minutes allow for exactly these 60 jobs.
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:00.100000Z", i);
    sql("UPDATE job SET created_at = ? WHERE id = ?", {std::string(at), ids.back()});
  }
  // The default limit is 50, so the jobs at indexes 59 down to 10 are expected.
  std::vector<std::string> newest(ids.rbegin(), ids.rbegin() + 50);
  EXPECT_EQ(ids_of(repo.list()), newest);
  ListOptions none;
  // Zero asks for no rows; it does not mean unlimited.
  none.limit = 0;
  EXPECT_TRUE(repo.list(none).empty());
  ListOptions odd;
  odd.artifact_id = "odd";
  // A limit above the number of jobs makes the counts below depend on the filter alone.
  odd.limit = 100;
  EXPECT_EQ(repo.list(odd).size(), 30u);
  odd.artifact_id = "";
  EXPECT_EQ(repo.list(odd).size(), 60u);  // an empty filter filters nothing

  // Indexes 0 to 54 become failed, which leaves five active jobs in three statuses: one retrying,
  // one packing and three still queued.
  for (int i = 0; i < 55; ++i) repo.fail(ids[i]);
  set_status(ids[55], "retrying");
  set_status(ids[56], "packing");
  ListOptions active;
  active.active_only = true;
  // The per-status lists must be merged by time, or jobs would come out grouped by status.
  EXPECT_THAT(ids_of(repo.list(active)), ElementsAre(ids[59], ids[58], ids[57], ids[56], ids[55]));

  // Hides the two newest jobs, which must vanish from the recent list but not from the active
  // count.
  sql("UPDATE job SET activity_visible = 0 WHERE id IN (?, ?)", {ids[59], ids[58]});
  const Json summary = repo.summary();
  EXPECT_EQ(*summary.find("active"), Json(5));  // hidden jobs count
  EXPECT_EQ(summary.find("recent")->size(), 8u);
  // With indexes 59 and 58 hidden, 57 is the newest job left to show.
  EXPECT_EQ(*summary.find("recent")->at(0).find("id"), Json(ids[57]));
}

TEST_F(JobsTest, ListOrdersJobsOfOneSecondByValue) {
  // By text "...:05Z" sorts after "...:05.5Z"; by value it is the older one.
  const std::string whole = enqueue("verify", "whole");
  // The four jobs are created in an order unlike that of their times, so creation order cannot
  // pass for the right answer.
  const std::string half = enqueue("verify", "half");
  const std::string later = enqueue("verify", "later");
  const std::string earlier = enqueue("verify", "earlier");
  sql("UPDATE job SET created_at = '2026-01-01T00:00:05Z' WHERE id = ?", {whole});
  sql("UPDATE job SET created_at = '2026-01-01T00:00:05.500000Z' WHERE id = ?", {half});
  sql("UPDATE job SET created_at = '2026-01-01T00:00:06Z' WHERE id = ?", {later});
  sql("UPDATE job SET created_at = '2026-01-01T00:00:04.900000Z' WHERE id = ?", {earlier});
  EXPECT_THAT(ids_of(repo.list()), ElementsAre(later, half, whole, earlier));
  // Limits 1 to 3 place the cut before, inside and after the second that two jobs share. At limit
  // 2, text order alone would return the whole second instead of the newer half second.
  for (std::int64_t limit : {1, 2, 3}) {
    ListOptions options;
    options.limit = limit;
    const std::vector<std::string> all = {later, half, whole, earlier};
    EXPECT_EQ(ids_of(repo.list(options)),
              std::vector<std::string>(all.begin(), all.begin() + limit))
        << limit;
  }
  // Fewer jobs than the summary's limit of eight are all returned.
  EXPECT_TRUE(repo.summary().find("recent")->size() == 4u);
}

TEST_F(JobsTest, SummaryOfAnEmptyQueue) {
  // With no jobs, the count is 0 and the list is an empty array rather than null.
  EXPECT_EQ(repo.summary(), parse(R"({"active":0,"recent":[]})"));
}

TEST_F(JobsTest, RollbackQueries) {
  const std::string reclaim = enqueue("local_models_reclaim", "r1");
  // A negative total is stored to check that it is reported as 0.
  sql("UPDATE job SET total_bytes = -4 WHERE id = ?", {reclaim});
  const std::string empty = enqueue("local_models_reclaim", "r2");
  const std::string rolled = enqueue("local_models_reclaim", "r3");
  // Of the three reclaims, the first has two actions, the second is given none here and the third
  // is marked as rolled back, so only the first may be offered.
  set_checkpoint(reclaim, R"({"rollback_actions":[{"id":"a","type":"t"},{"id":"b","type":"t"}]})");
  set_checkpoint(rolled, R"({"rollback_actions":[{"id":"a","type":"t"}],"rolled_back_by":"x"})");
  // A failed reclaim must still be offered, since its actions can be undone.
  repo.fail(reclaim);
  ASSERT_EQ(repo.rollbackable_reclaims().size(), 1u);
  const RollbackableReclaim found = repo.rollbackable_reclaims().front();
  EXPECT_EQ(found.id, reclaim);
  EXPECT_EQ(found.status, "failed");
  EXPECT_EQ(found.total_bytes, 0);
  EXPECT_EQ(found.action_count, 2);

  EnqueueRequest request = make_request("local_models_rollback", "rollback:" + reclaim, "rb1");
  // The source id blocks the reclaim from being offered while this job is active; the bulk request
  // id places the job in a batch.
  request.parameters = JsonObject{{"source_job_id", reclaim}, {"bulk_request_id", "batch"}};
  const std::string rb = repo.enqueue(request).job.find("id")->as_string();
  EXPECT_TRUE(repo.rollbackable_reclaims().empty());  // a rollback of it is queued
  EXPECT_EQ(repo.active_local_model_rollback_count(), 1);
  request = make_request("local_models_rollback", "rollback:other", "rb2");
  // This rollback names no batch and a source that does not exist. It must count as active without
  // appearing in any batch.
  request.parameters = JsonObject{{"source_job_id", "other"}};
  const std::string unbatched = repo.enqueue(request).job.find("id")->as_string();
  // Retrying is an active status as well, so the count rises to two.
  set_status(unbatched, "retrying");
  EXPECT_EQ(repo.active_local_model_rollback_count(), 2);
  EXPECT_THAT(ids_of(repo.rollback_jobs_for_batch("batch")), ElementsAre(rb));
  EXPECT_TRUE(repo.rollback_jobs_for_batch("nothing").empty());
  repo.fail(rb);
  repo.fail(unbatched);
  EXPECT_EQ(repo.active_local_model_rollback_count(), 0);
  EXPECT_EQ(repo.rollbackable_reclaims().size(), 1u);  // finished without rolling back
  // The batch still lists its rollback after that job has failed.
  EXPECT_THAT(ids_of(repo.rollback_jobs_for_batch("batch")), ElementsAre(rb));
  (void)empty;
}

// --- Artifact activity and savings --------------------------------------------------------------

TEST_F(JobsTest, LocalModelSavings) {
  // Each case gives the stored result and checkpoint, then the expected sums over everything, then
  // the expected sums with lmstudio left out.
  struct Case {
    std::string result;
    const char* checkpoint;
    std::int64_t saved, released, saved_excluding, released_excluding;
  };
  const char* plain = R"({"rollback_actions":[]})";
  // Without lmstudio, 7 bytes saved and 8 released remain. The string at the end shows that an
  // entry which is not an object is passed over.
  const char* families =
      R"([{"runtime":"lmstudio","net_space_saved_bytes":10,"physical_bytes_released":10},{"runtime":"ollama","net_space_saved_bytes":7,"physical_bytes_released":8},"junk"])";
  // The cases cover, in order: a plain result, verified as a number and as a string, a negative
  // figure, figures of the wrong type, a rollback mark that is an empty string and one that is a
  // number, and a result with families. The results without version 3 give 0 when lmstudio is left
  // out.
  for (const Case& c : std::vector<Case>{
           {R"({"verified":true,"net_space_saved_bytes":5,"physical_bytes_released":6})", plain, 5,
            6, 0, 0},
           {R"({"verified":1,"net_space_saved_bytes":5,"physical_bytes_released":6})", plain, 0, 0,
            0, 0},
           {R"({"verified":"true","net_space_saved_bytes":5})", plain, 0, 0, 0, 0},
           {R"({"verified":true,"net_space_saved_bytes":-5,"physical_bytes_released":100})", plain,
            0, 100, 0, 0},
           {R"({"verified":true,"net_space_saved_bytes":12.0,"physical_bytes_released":true})",
            plain, 0, 0, 0, 0},
           {R"({"verified":true,"net_space_saved_bytes":5})",
            R"({"rollback_actions":[],"rolled_back_by":""})", 0, 0, 0, 0},
           {R"({"verified":true,"net_space_saved_bytes":5})",
            R"({"rollback_actions":[],"rolled_back_by":3})", 5, 0, 0, 0},
           {(std::string(
                 R"({"verified":true,"version":3,"net_space_saved_bytes":100,"families":)") +
             families + "}"),
            plain, 100, 0, 7, 8},
       }) {
    SCOPED_TRACE(c.result);
    // Savings are summed over all reclaims in a database, so each case gets its own; in a shared
    // one, earlier cases would add to later ones.
    base::testing::TempDir fresh;
    JobRepository own(database::Database(fresh / "console.db"));
    EnqueueRequest request = make_request("local_models_reclaim", "a", "k");
    const std::string id = own.enqueue(request).job.find("id")->as_string();
    own.complete(id, parse(c.result), {.progress_bytes = 0});
    // The checkpoint is written after complete(), so completion cannot replace it, and through
    // this case's own database rather than the fixture's.
    detail::in_session(own.database(), detail::Begin::Deferred, [&](detail::Conn& conn) {
      conn.exec("UPDATE job SET checkpoint_json = ? WHERE id = ?", {std::string(c.checkpoint), id});
    });
    const LocalModelSavings all = own.local_model_savings();
    EXPECT_EQ(all.space_saved_bytes, c.saved);
    EXPECT_EQ(all.physical_bytes_released, c.released);
    const LocalModelSavings excluding = own.local_model_savings(true);
    EXPECT_EQ(excluding.space_saved_bytes, c.saved_excluding);
    EXPECT_EQ(excluding.physical_bytes_released, c.released_excluding);
  }
  // The fixture's repository holds no reclaim, so its sum stays at zero.
  EXPECT_EQ(repo.local_model_savings().space_saved_bytes, 0);
}

TEST_F(JobsTest, ArtifactActivityAndPrivateResults) {
  // Empty lists are answered without a query.
  EXPECT_FALSE(repo.has_active_for_artifacts({}));
  EXPECT_TRUE(repo.private_results_for_artifacts({}).empty());
  const std::string a = enqueue("export", "a", std::nullopt, "fam-a");
  const std::string b = enqueue("export", "b", std::nullopt, "fam-b");
  // One active artifact among unknown ones is enough.
  EXPECT_TRUE(repo.has_active_for_artifacts({"fam-x", "fam-a"}));
  repo.complete(a, parse("{}"), {.progress_bytes = 0, .private_result_path = "/r/a"});
  repo.complete(b, parse("{}"), {.progress_bytes = 0, .private_result_path = "/r/b"});
  // Both jobs have completed, so neither artifact has active work any more.
  EXPECT_FALSE(repo.has_active_for_artifacts({"fam-a", "fam-b"}));
  // A hidden job put back by recovery still counts.
  sql("UPDATE job SET activity_visible = 0, status = 'retrying', stage = 'retrying' WHERE id = ?",
      {b});
  EXPECT_TRUE(repo.has_active_for_artifacts({"fam-b"}));

  // The artifacts are passed in reverse to show that results follow job ids, not the order of the
  // arguments.
  std::vector<PrivateResult> results = repo.private_results_for_artifacts({"fam-b", "fam-a"});
  ASSERT_EQ(results.size(), 2u);
  // Which of the two generated ids is smaller is not known beforehand, hence the minimum and
  // maximum.
  EXPECT_EQ(results[0].job_id, std::min(a, b));
  EXPECT_EQ(results[1].job_id, std::max(a, b));

  repo.clear_private_result(a);  // visible: the row stays
  EXPECT_TRUE(job_row(a).is_null("private_result_path"));
  repo.clear_private_result(b);  // hidden: the row, events and receipt go
  EXPECT_FALSE(repo.get(b).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job_event WHERE job_id = ?", {b}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM receipt WHERE job_id = ?", {b}), 0);
  // An id that matches no row changes nothing and raises no error.
  EXPECT_NO_THROW(repo.clear_private_result("nobody"));
}

TEST_F(JobsTest, LongIdListsStayBelowTheParameterLimit) {
  // More ids than SQLite binds in one statement.
  std::vector<std::string> artifacts;
  // SQLite's default limit is 32766 bound parameters per statement, so 33000 ids in a single
  // statement would fail.
  for (int i = 0; i < 33000; ++i) artifacts.push_back("art-" + std::to_string(i));
  // The job belongs to the last artifact, so it is found only if the final batch is queried as
  // well.
  const std::string last = enqueue("export", "last", std::nullopt, artifacts.back());
  repo.complete(last, parse("{}"), {.progress_bytes = 0, .private_result_path = "/r/last"});
  EXPECT_FALSE(repo.has_active_for_artifacts(artifacts));
  EXPECT_EQ(repo.private_results_for_artifacts(artifacts).size(), 1u);
  // A second job on the same artifact is still active, which turns the answer from false to true.
  enqueue("verify", "active", std::nullopt, artifacts.back());
  EXPECT_TRUE(repo.has_active_for_artifacts(artifacts));
}

// --- Clearing -----------------------------------------------------------------------------------

TEST_F(JobsTest, ClearingSortsFinishedJobsIntoThreeClasses) {
  // These two rollbacks are not cases themselves. The reclaims below name them in rolled_back_by,
  // one completed and one failed.
  const std::string completed_rollback = enqueue("local_models_rollback", "crb");
  repo.complete(completed_rollback, parse("{}"), {.progress_bytes = 0});
  const std::string failed_rollback = enqueue("local_models_rollback", "frb");
  repo.fail(failed_rollback);
  sql("UPDATE job SET created_at = '2000-01-01T00:00:00Z', finished_at = NULL WHERE id IN (?, ?)",
      {completed_rollback, failed_rollback});
  // Hidden jobs are not candidates for clearing, so the count of cleared jobs equals the number of
  // cases. The lookup for a reclaim's rollback ignores visibility and still finds them.
  sql("UPDATE job SET activity_visible = 0 WHERE id IN (?, ?)",
      {completed_rollback, failed_rollback});

  // DELETED means the row goes, OUTPUT that an emptied row stays for its private result, and
  // STATEFUL that the row stays with its checkpoint.
  enum Class { DELETED, OUTPUT, STATEFUL };
  struct Case {
    const char* name;
    std::string operation;
    std::string status;
    std::string checkpoint;
    bool private_result;
    Class expected;
  };
  // A fragment without braces, so that a case can add a rolled_back_by mark before closing the
  // object.
  const std::string actions = R"("rollback_actions":[{"id":"a","type":"t"}])";
  // Neighbouring cases mostly differ in one condition, such as whether the rolling-back job
  // completed, failed or is gone. A checkpoint that cannot be decoded protects nothing: the
  // private result alone then decides whether the row stays.
  const std::vector<Case> cases = {
      {"completed export with output", "export", "completed", R"({"rollback_actions":[]})", true,
       OUTPUT},
      {"completed export without", "export", "completed", R"({"rollback_actions":[]})", false,
       DELETED},
      {"cancelled restore with null publication", "restore", "cancelled",
       R"({"rollback_actions":[],"output_publication":null})", false, STATEFUL},
      {"failed restore without publication", "restore", "failed", R"({"rollback_actions":[]})",
       false, DELETED},
      {"reclaim not rolled back", "local_models_reclaim", "completed", "{" + actions + "}", false,
       STATEFUL},
      {"reclaim rolled back by completed job", "local_models_reclaim", "completed",
       "{" + actions + R"(,"rolled_back_by":")" + completed_rollback + "\"}", false, DELETED},
      {"reclaim rolled back by failed job", "local_models_reclaim", "completed",
       "{" + actions + R"(,"rolled_back_by":")" + failed_rollback + "\"}", false, STATEFUL},
      {"reclaim rolled back by a gone job", "local_models_reclaim", "completed",
       "{" + actions + R"(,"rolled_back_by":"gone"})", false, DELETED},
      {"reclaim without actions", "local_models_reclaim", "completed", R"({"rollback_actions":[]})",
       false, DELETED},
      {"failed rollback with progress", "local_models_rollback", "failed",
       R"({"rollback_actions":[],"rollback_progress":{}})", false, STATEFUL},
      {"completed import retaining staging", "import_local", "completed",
       R"({"rollback_actions":[],"catalog_publication":{"staging_retained":true}})", false,
       STATEFUL},
      {"completed import not retaining", "import_local", "completed",
       R"({"rollback_actions":[],"catalog_publication":{"staging_retained":false}})", false,
       DELETED},
      {"failed import with publication", "import_local", "failed",
       R"({"rollback_actions":[],"catalog_publication":{}})", false, STATEFUL},
      {"undecodable checkpoint with output", "export", "failed", "{oops", true, OUTPUT},
      {"undecodable checkpoint", "export", "failed", "{oops", false, DELETED},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The parameters are not empty, so their replacement with {} can be seen afterwards.
    ids.push_back(enqueue(c.operation, "k" + std::to_string(i), JsonObject{{"p", 1}}));
    // Every case is completed first, even those that later read failed or cancelled. That gives
    // each one a finish time and a receipt, which the checks on stateful rows rely on.
    repo.complete(ids.back(), parse("{}"),
                  {.progress_bytes = 5,
                   .private_result_path =
                       c.private_result ? std::optional<std::string>("/r/x") : std::nullopt});
    // The numbers are all different from zero, so a column that was reset can be told from one
    // that was kept.
    sql("UPDATE job SET status = ?, stage = ?, checkpoint_json = ?, cancel_requested = 1, "
        "attempts = 3, total_bytes = 9 WHERE id = ?",
        {c.status, c.status, c.checkpoint, ids.back()});
  }
  const std::string running = enqueue("verify", "running");
  const std::string hidden_retrying = enqueue("import_local", "hidden");
  // Hidden but unfinished: it must be neither cleared nor missed in the count of active jobs.
  sql("UPDATE job SET activity_visible = 0, status = 'retrying' WHERE id = ?", {hidden_retrying});

  const ActivityClearing answer = repo.clear_activity();
  EXPECT_EQ(answer.cleared_jobs, static_cast<std::int64_t>(cases.size()));
  // The two are the completed export and the failed export with the undecodable checkpoint.
  EXPECT_EQ(answer.retained_outputs, 2);
  EXPECT_EQ(answer.active_jobs, 2);  // the running job and the hidden retrying one

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& id = ids[i];
    // Events are removed for every group, whether or not the row survives.
    EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job_event WHERE job_id = ?", {id}), 0);
    if (c.expected == DELETED) {
      EXPECT_FALSE(repo.get(id).has_value());
      continue;
    }
    const Row row = job_row(id);
    EXPECT_EQ(row.integer("activity_visible"), 0);
    EXPECT_EQ(row.text("idempotency_key"), "cleared:" + id);
    EXPECT_EQ(row.text("parameters_json"), "{}");
    // The status survives in both remaining groups, so the rows still read as finished.
    EXPECT_EQ(row.text("status"), c.status);
    EXPECT_TRUE(row.is_null("pause_requested_at"));
    const std::int64_t receipts =
        count("SELECT COUNT(*) AS count FROM receipt WHERE job_id = ?", {id});
    if (c.expected == OUTPUT) {
      EXPECT_EQ(row.text("checkpoint_json"), R"({"rollback_actions":[]})");
      // Both columns receive the same clearing time, so the original creation time is gone.
      EXPECT_EQ(row.text("created_at"), row.text("activity_cleared_at"));
      EXPECT_EQ(row.integer("progress_bytes"), 0);
      EXPECT_EQ(row.integer("attempts"), 0);
      EXPECT_EQ(row.integer("cancel_requested"), 0);
      EXPECT_TRUE(row.is_null("finished_at"));
      EXPECT_EQ(row.text("private_result_path"), "/r/x");
      EXPECT_EQ(receipts, 0);
    } else {
      // The checkpoint must come back exactly as stored, because later work on the job may depend
      // on it.
      EXPECT_EQ(row.text("checkpoint_json"), c.checkpoint);
      EXPECT_EQ(row.integer("progress_bytes"), 5);
      EXPECT_EQ(row.integer("attempts"), 3);
      EXPECT_EQ(row.integer("total_bytes"), 9);
      EXPECT_FALSE(row.is_null("finished_at"));
      // Every case had its cancel request set to 1, and only a rollback keeps it.
      EXPECT_EQ(row.integer("cancel_requested"), c.operation == "local_models_rollback" ? 1 : 0);
      EXPECT_EQ(receipts, 1);
    }
  }
  // The surviving rows are hidden now, so a second clearing finds no candidates.
  EXPECT_EQ(repo.clear_activity().cleared_jobs, 0);
  EXPECT_EQ(job_row(running).text("status"), "queued");
}

TEST_F(JobsTest, RetentionCutoffComparesTimesByValue) {
  const std::string old_job = enqueue("verify", "old");
  const std::string just_after = enqueue("verify", "after");
  const std::string never_finished = enqueue("verify", "never");
  const std::string exact = enqueue("verify", "exact");
  // Failing the jobs gives them a terminal status; the times are overwritten afterwards to set
  // each one against the cutoff.
  for (const std::string& id : {old_job, just_after, never_finished, exact}) repo.fail(id);
  // One microsecond before the cutoff, so it is cleared.
  sql("UPDATE job SET finished_at = '2026-01-31T08:14:59.999999Z' WHERE id = ?", {old_job});
  // After the cutoff by value, although its text sorts before "...:00Z".
  sql("UPDATE job SET finished_at = '2026-01-31T08:15:00.000001Z' WHERE id = ?", {just_after});
  // Without a finish time the creation time decides, here a minute before the cutoff.
  sql("UPDATE job SET finished_at = NULL, created_at = '2026-01-31T08:14:00Z' WHERE id = ?",
      {never_finished});
  // Equal to the cutoff, which is not older and therefore stays.
  sql("UPDATE job SET finished_at = '2026-01-31T08:15:00Z' WHERE id = ?", {exact});
  const ActivityClearing answer = repo.clear_activity_before("2026-01-31T08:15:00Z");
  // The two are the job one microsecond early and the one judged by its creation time.
  EXPECT_EQ(answer.cleared_jobs, 2);
  EXPECT_FALSE(repo.get(old_job).has_value());
  EXPECT_FALSE(repo.get(never_finished).has_value());
  EXPECT_TRUE(repo.get(just_after, false).has_value());
  EXPECT_TRUE(repo.get(exact, false).has_value());
  // The 90-day sweep keeps recent activity.
  sql("UPDATE job SET finished_at = ?", {utc_now_text()});
  EXPECT_EQ(repo.clear_expired_activity().cleared_jobs, 0);
  // A fraction of a single digit must compare correctly too; this job is decades old and the only
  // one the sweep may take.
  sql("UPDATE job SET finished_at = '2001-01-01T00:00:00.5Z' WHERE id = ?", {exact});
  EXPECT_EQ(repo.clear_expired_activity().cleared_jobs, 1);
}

TEST_F(JobsTest, ClearingManyJobsInOneTransaction) {
  // More candidates than SQLite binds in one statement: cleared in batches, all or nothing.
  detail::in_session(db, detail::Begin::Immediate, [&](detail::Conn& conn) {
    for (int i = 0; i < 33000; ++i) {
      const std::string id = "job" + std::to_string(i);
      // The id also serves as the idempotency key, which keeps the keys distinct. Every third job
      // has a private result: 11000 of the 33000.
      conn.exec(
          "INSERT INTO job (id, workspace_id, idempotency_key, operation, artifact_id, status, "
          "stage, parameters_json, created_at, finished_at, private_result_path) VALUES (?, "
          "'local', ?, 'export', 'a', 'completed', 'completed', '{}', '2020-01-01T00:00:00Z', "
          "'2020-01-01T00:00:01Z', ?)",
          {id, id, i % 3 == 0 ? detail::SqlValue(std::string("/r/") + id) : nullptr});
      conn.exec(
          "INSERT INTO job_event (job_id, event_type, data_json, created_at) VALUES (?, "
          "'status', '{}', '2020-01-01T00:00:00Z')",
          {id});
    }
  });
  const ActivityClearing answer = repo.clear_activity();
  EXPECT_EQ(answer.cleared_jobs, 33000);
  EXPECT_EQ(answer.retained_outputs, 11000);
  // The 22000 jobs without an output are deleted; the 11000 with one remain as hidden rows.
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job"), 11000);
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job_event"), 0);
}

}  // namespace
}  // namespace vellox::console::jobs::testing
