/*
 * Drives the job repository through cancel, pause, publication and checkpoint calls, and checks
 * what each one leaves behind. The tests enqueue jobs, put them into a wanted state through
 * fixture helpers, raw SQL or earlier repository calls, and then make the call under test.
 * Outcomes are read back from the public job document, the stored row, the checkpoint and the
 * ordered event list, so a call that should do nothing is also caught by an extra event. Order
 * inside a test matters: enqueueing writes the first "status" event, and later steps build on the
 * state that earlier ones left.
 */
#include "vellox/console/testing/jobs_test_support.hpp"

namespace vellox::console::jobs::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// --- Cancel -------------------------------------------------------------------------------------

TEST_F(JobsTest, CancelDecisionsByStatusAndPendingPublication) {
  // One row per cancel decision. `expected_status` is compared with both status and stage, and
  // `new_events` lists just the events that the cancel itself adds.
  struct Case {
    const char* name;
    std::string operation;
    std::string status;
    std::string checkpoint;
    std::string expected_status;
    std::vector<std::string> new_events;
  };
  // A checkpoint without a publication or rollback progress, so nothing in it holds back the
  // immediate cancel of a waiting job.
  const std::string plain = R"({"rollback_actions":[]})";
  // Waiting jobs (queued or retrying) are cancelled at once unless the checkpoint has the member
  // belonging to their operation. Its presence decides, not its content: `{}` and null both keep
  // the job retrying with a mere request. An `output_publication` on a verify job belongs to
  // another operation and is ignored, so that job is cancelled.
  for (const Case& c : std::vector<Case>{
           {"queued", "verify", "queued", plain, "cancelled", {"cancelled"}},
           {"retrying without publication",
            "export",
            "retrying",
            plain,
            "cancelled",
            {"cancelled"}},
           {"retrying import with publication",
            "import_local",
            "retrying",
            R"({"catalog_publication":{}})",
            "retrying",
            {"cancel_requested"}},
           {"retrying restore with publication",
            "restore",
            "retrying",
            R"({"output_publication":null})",
            "retrying",
            {"cancel_requested"}},
           {"retrying rollback with progress",
            "local_models_rollback",
            "retrying",
            R"({"rollback_progress":{}})",
            "retrying",
            {"cancel_requested"}},
           {"publication of another face",
            "verify",
            "queued",
            R"({"output_publication":{}})",
            "cancelled",
            {"cancelled"}},
           {"active", "verify", "packing", plain, "packing", {"cancel_requested"}},
           {"completed", "verify", "completed", plain, "completed", {}},
       }) {
    SCOPED_TRACE(c.name);
    const std::string id = enqueue(c.operation, c.name);
    set_status(id, c.status);
    set_checkpoint(id, c.checkpoint);
    // Counted after the setup, so events written by enqueueing are not taken for events of the
    // cancel.
    const std::size_t before = repo.events(id).size();
    const Json job = *repo.request_cancel(id);
    EXPECT_EQ(*job.find("status"), Json(c.expected_status));
    EXPECT_EQ(*job.find("stage"), Json(c.expected_status));
    // The full list is read again and the first `before` entries are skipped. With one earlier
    // event the loop starts at index 1.
    const std::vector<Json> events = repo.events(id, 0);
    std::vector<std::string> added;
    for (std::size_t i = before; i < events.size(); ++i) {
      added.push_back(events[i].find("event")->as_string());
    }
    EXPECT_EQ(added, c.new_events);
    // An immediate cancel ends the job: the flag is set, the finish time is filled in and the
    // event reports stage and status together.
    if (c.expected_status == "cancelled") {
      EXPECT_TRUE(job.find("cancel_requested")->as_bool());
      EXPECT_TRUE(job.find("finished_at")->is_string());
      EXPECT_EQ(compact_json(*events.back().find("data")),
                R"({"stage":"cancelled","status":"cancelled"})");
    } else if (!c.new_events.empty()) {
      // Here the cancel is recorded but the job goes on, so the finish time must stay null. The
      // event carries the status the job keeps, for example `{"status":"packing"}` for the active
      // row.
      EXPECT_TRUE(job.find("cancel_requested")->as_bool());
      EXPECT_TRUE(job.find("finished_at")->is_null());
      EXPECT_EQ(compact_json(*events.back().find("data")), R"({"status":")" + c.status + "\"}");
    } else {
      // A completed job keeps its outcome, and even the flag stays false, so a late cancel leaves
      // no trace.
      EXPECT_FALSE(job.find("cancel_requested")->as_bool());
    }
  }
  // An unknown id yields an empty optional here, whereas `mark_cancelled` throws for one.
  EXPECT_FALSE(repo.request_cancel("nobody").has_value());
  // Pausing is kept in separate fields while the status stays as it was, so "paused" as a status
  // value is refused instead of being treated as active or finished.
  const std::string odd = enqueue("verify", "odd");
  set_status(odd, "paused");
  EXPECT_THAT(
      [&] { repo.request_cancel(odd); },
      ThrowsMessage<std::invalid_argument>(StrEq("job state is outside the product contract")));
  // The decision for an export depends on its checkpoint, so unreadable text surfaces as the
  // parser's own error and the job must still be queued afterwards.
  const std::string broken = enqueue("export", "broken");
  set_checkpoint(broken, "{oops");
  EXPECT_THROW(repo.request_cancel(broken), base::JsonParseError);
  EXPECT_EQ(job_row(broken).text("status"), "queued");
}

TEST_F(JobsTest, WorkerFinalCancelKeepsAnOutcomeReachedMeanwhile) {
  // No second job exists yet when `claim_next` runs, so it can only take this one. The claim
  // writes the second "status" event and makes the job active, which turns the following cancels
  // into requests.
  const std::string id = enqueue("verify", "k");
  repo.claim_next();
  repo.request_cancel(id);
  repo.request_cancel(id);  // a second request repeats the flag and its event
  repo.mark_cancelled(id);
  EXPECT_THAT(event_types(id),
              ElementsAre("status", "status", "cancel_requested", "cancel_requested", "cancelled"));
  EXPECT_EQ(job_row(id).text("status"), "cancelled");
  // Completion comes first here, so the worker's late `mark_cancelled` must neither replace the
  // outcome nor add an event.
  const std::string done = enqueue("verify", "d");
  repo.complete(done, parse("{}"), {.progress_bytes = 0});
  repo.mark_cancelled(done);
  EXPECT_EQ(job_row(done).text("status"), "completed");
  EXPECT_THAT(event_types(done), ElementsAre("status", "completed"));
  EXPECT_THAT([&] { repo.mark_cancelled("nobody"); },
              ThrowsMessage<std::invalid_argument>(StrEq("job does not exist")));
}

// --- Pause and resume ---------------------------------------------------------------------------

TEST_F(JobsTest, PauseProtocol) {
  const std::string id = enqueue("local_models_reclaim", "k");  // a queued job may be paused
  // Pausing takes two steps: the request sets a flag and a time, and the job counts as paused only
  // after `acknowledge_pause`.
  Json job = *repo.request_pause(id);
  EXPECT_TRUE(job.find("pause_requested")->as_bool());
  EXPECT_FALSE(job.find("paused")->as_bool());
  // Kept to show that a repeated request does not move the time, and to compare with the event's
  // data further down.
  const std::string requested_at = job.find("pause_requested_at")->as_string();
  repo.request_pause(id);  // pending: nothing changes
  EXPECT_EQ(*doc(id).find("pause_requested_at"), Json(requested_at));
  EXPECT_TRUE(repo.control_state(id)->pause_requested);
  EXPECT_FALSE(repo.control_state(id)->paused);

  job = *repo.acknowledge_pause(id);
  EXPECT_TRUE(job.find("paused")->as_bool());
  const std::string paused_at = job_row(id).text("pause_acknowledged_at");
  // Once the pause is acknowledged, repeating either step keeps the first acknowledgement time. A
  // new time here would shorten the recorded pause.
  repo.acknowledge_pause(id);
  repo.request_pause(id);
  EXPECT_EQ(job_row(id).text("pause_acknowledged_at"), paused_at);
  EXPECT_TRUE(repo.control_state(id)->paused);
  // Index 0 is the "status" event from enqueueing, 1 the request and 2 the acknowledgement. Both
  // pause events repeat the time stored in the row, and the status is still "queued".
  const std::vector<Json> events = repo.events(id);
  EXPECT_EQ(compact_json(*events[1].find("data")),
            R"({"pause_requested_at":")" + requested_at + R"(","status":"queued"})");
  EXPECT_EQ(compact_json(*events[2].find("data")),
            R"({"paused_at":")" + paused_at + R"(","status":"queued"})");

  // Resuming clears the request time together with the flag, so the next pause starts from a clean
  // state.
  job = *repo.resume(id);
  EXPECT_FALSE(job.find("pause_requested")->as_bool());
  EXPECT_TRUE(job.find("pause_requested_at")->is_null());
  repo.resume(id);             // not paused: nothing
  repo.acknowledge_pause(id);  // withdrawn: nothing
  // Eight pause, acknowledge and resume calls have been made by now, but just three changed
  // something. The other five must not show up as events.
  EXPECT_THAT(event_types(id), ElementsAre("status", "pause_requested", "paused", "resumed"));

  // An unacknowledged pause is withdrawn with its own "resumed" event.
  repo.request_pause(id);
  repo.resume(id);
  EXPECT_THAT(event_types(id), ElementsAre("status", "pause_requested", "paused", "resumed",
                                           "pause_requested", "resumed"));

  // A cancel of a paused job clears the pause without a "resumed" event.
  repo.request_pause(id);
  repo.acknowledge_pause(id);
  // Moved out of "queued" first, because a queued job would be cancelled outright and the
  // request-only path would not be reached.
  set_status(id, "scanning");
  repo.request_cancel(id);
  const ControlState state = *repo.control_state(id);
  EXPECT_TRUE(state.cancel_requested);
  EXPECT_FALSE(state.pause_requested);
  EXPECT_FALSE(state.paused);
  // The last event is the cancel request itself, so no "resumed" was written after it.
  EXPECT_EQ(event_types(id).back(), "cancel_requested");
}

TEST_F(JobsTest, PauseAndResumeRefusals) {
  // Two grounds for refusal: the verify job is still queued and is refused for its operation,
  // since a queued `local_models_reclaim` accepts a pause, while the scan has already completed.
  const std::string verify = enqueue("verify", "v");
  const std::string scan = enqueue("local_models_full_scan", "s");
  repo.complete(scan, parse("{}"), {.progress_bytes = 0});
  for (const std::string& id : {verify, scan}) {
    EXPECT_THAT([&] { repo.request_pause(id); },
                ThrowsMessage<std::invalid_argument>(StrEq("job cannot be paused")));
    EXPECT_THAT([&] { repo.resume(id); },
                ThrowsMessage<std::invalid_argument>(StrEq("job cannot be resumed")));
  }
  // Unknown ids give an empty result from these four calls. The exceptions above are for jobs that
  // exist but cannot take the request.
  EXPECT_FALSE(repo.request_pause("nobody").has_value());
  EXPECT_FALSE(repo.resume("nobody").has_value());
  EXPECT_FALSE(repo.acknowledge_pause("nobody").has_value());
  EXPECT_FALSE(repo.control_state("nobody").has_value());
  // A terminal job's pending pause is never acknowledged.
  const std::string reclaim = enqueue("local_models_reclaim", "r");
  // The pause has to be requested before the failure, so that it is still pending when the job
  // becomes terminal.
  repo.request_pause(reclaim);
  repo.fail(reclaim);
  repo.acknowledge_pause(reclaim);
  EXPECT_TRUE(job_row(reclaim).is_null("pause_acknowledged_at"));
}

// --- Public view and active time ----------------------------------------------------------------

TEST_F(JobsTest, ActiveSecondsLessPausedIntervals) {
  const std::string id = enqueue("local_models_reclaim", "k");
  // Replaces the job's run and pause history, then reads the active time from the public document.
  // One job serves every call, so its old events are deleted first; otherwise pauses of earlier
  // cases would add up.
  auto active_with = [&](const char* started, const char* finished,
                         std::vector<std::pair<const char*, const char*>> pauses) {
    sql("DELETE FROM job_event WHERE job_id = ?", {id});
    // A null `finished` is bound as SQL NULL, which makes the job unfinished. Building a string
    // from the null pointer must be avoided, hence the conditional.
    sql("UPDATE job SET started_at = ?, finished_at = ? WHERE id = ?",
        {std::string(started), finished ? detail::SqlValue(std::string(finished)) : nullptr, id});
    for (auto [type, at] : pauses) {
      // The data is an empty object on purpose of the calculation: intervals are taken from the
      // event's type and `created_at`, not from times inside its data.
      sql("INSERT INTO job_event (job_id, event_type, data_json, created_at) VALUES (?, ?, '{}', "
          "?)",
          {id, std::string(type), std::string(at)});
    }
    return doc(id).find("active_seconds")->as_float();
  };
  // A run of 60 seconds, from which the paused intervals are taken. A pause from :05 to :35
  // removes 30 and leaves 30. In the case with a fraction, plain text order would put "10.500000Z"
  // before "10Z", because "." sorts before "Z", and the half-second pause would be lost.
  const char* start = "2026-01-01T10:00:00Z";
  const char* end = "2026-01-01T10:01:00Z";
  EXPECT_DOUBLE_EQ(
      active_with(start, end,
                  {{"paused", "2026-01-01T10:00:05Z"}, {"resumed", "2026-01-01T10:00:35Z"}}),
      30.0);
  // A second "paused" inside an open pause does not restart it: the interval still begins at :05
  // and removes 30 seconds. Starting again at :20 would remove 15 and give 45.
  EXPECT_DOUBLE_EQ(active_with(start, end,
                               {{"paused", "2026-01-01T10:00:05Z"},
                                {"paused", "2026-01-01T10:00:20Z"},
                                {"resumed", "2026-01-01T10:00:35Z"}}),
                   30.0);
  // A "resumed" without an open pause removes nothing.
  EXPECT_DOUBLE_EQ(active_with(start, end, {{"resumed", "2026-01-01T10:00:35Z"}}), 60.0);
  // A pause that is still open lasts until the finish: :45 to :60 removes 15 of 60 seconds.
  EXPECT_DOUBLE_EQ(active_with(start, end, {{"paused", "2026-01-01T10:00:45Z"}}), 45.0);
  // Events outside the run are clamped to it.
  EXPECT_DOUBLE_EQ(
      active_with(start, end,
                  {{"paused", "2026-01-01T09:00:00Z"}, {"resumed", "2026-01-01T11:00:00Z"}}),
      0.0);
  // With start and finish swapped the difference is -60 seconds, and the result is held at zero.
  EXPECT_DOUBLE_EQ(active_with(end, start, {}), 0.0);
  // Fractional times of one second are ordered by value.
  EXPECT_DOUBLE_EQ(
      active_with(start, end,
                  {{"paused", "2026-01-01T10:00:10Z"}, {"resumed", "2026-01-01T10:00:10.500000Z"}}),
      59.5);
  // Unfinished and paused: the active time stands still.
  const double still = active_with(start, nullptr, {{"paused", "2026-01-01T10:00:30Z"}});
  EXPECT_DOUBLE_EQ(still, 30.0);
  // Never claimed: the waiting time counts from creation.
  const std::string waiting = enqueue("verify", "w");
  // 1e8 seconds are a little over three years, a span that has passed since the start of 2020, so
  // the lower bound holds without fixing the clock.
  sql("UPDATE job SET created_at = '2020-01-01T00:00:00Z' WHERE id = ?", {waiting});
  EXPECT_GT(doc(waiting).find("active_seconds")->as_float(), 1e8);
}

TEST_F(JobsTest, PublicDocumentKeysAndDerivedMembers) {
  const std::string id = enqueue("export", "k", JsonObject{{"p", 1}});
  std::vector<std::string> keys;
  // Held in a variable because `as_object` refers into the document. Before C++23, a temporary in
  // the range expression would be destroyed before the loop body ran.
  const Json fresh = doc(id);
  for (const base::JsonMember& m : fresh.as_object()) keys.emplace_back(m.key);
  EXPECT_THAT(
      keys, ElementsAre("id", "workspace_id", "operation", "artifact_id", "status", "stage",
                        "progress_bytes", "total_bytes", "parameters", "error", "error_detail",
                        "smart_offload_result", "rollback_progress", "cancel_requested",
                        "pause_requested", "pause_requested_at", "active_seconds", "paused",
                        "rollback_available", "rolled_back", "attempts", "created_at", "started_at",
                        "finished_at", "receipt", "restore_destination", "download_available"));
  EXPECT_EQ(*doc(id).find("parameters"), parse(R"({"p":1})"));
  EXPECT_FALSE(doc(id).find("download_available")->as_bool());
  // A result path makes a completed export downloadable. The path is not shown as a restore
  // destination, which stays null for this operation.
  repo.complete(id, parse("{}"), {.progress_bytes = 0, .private_result_path = "/out/x.vellox"});
  EXPECT_TRUE(doc(id).find("download_available")->as_bool());
  EXPECT_TRUE(doc(id).find("restore_destination")->is_null());

  // The same `private_result_path` has the opposite effect on a restore: it is published as the
  // destination and offers no download.
  const std::string restore = enqueue("restore", "r");
  repo.complete(restore, parse("{}"), {.progress_bytes = 0, .private_result_path = "/out/r"});
  EXPECT_EQ(*doc(restore).find("restore_destination"), Json("/out/r"));
  EXPECT_FALSE(doc(restore).find("download_available")->as_bool());

  // Rollback becomes available with a non-empty action list and ends once `rolled_back_by` is
  // present, although the actions are still stored.
  const std::string reclaim = enqueue("local_models_reclaim", "rc");
  EXPECT_FALSE(doc(reclaim).find("rollback_available")->as_bool());
  set_checkpoint(reclaim, R"({"rollback_actions":[{"id":"a","type":"t"}]})");
  EXPECT_TRUE(doc(reclaim).find("rollback_available")->as_bool());
  set_checkpoint(reclaim, R"({"rollback_actions":[{"id":"a","type":"t"}],"rolled_back_by":"r"})");
  EXPECT_FALSE(doc(reclaim).find("rollback_available")->as_bool());
  EXPECT_TRUE(doc(reclaim).find("rolled_back")->as_bool());

  // Members of other operations stay null.
  set_checkpoint(id,
                 R"({"rollback_actions":[],"smart_offload":{"result":1},"rollback_progress":{}})");
  // The export's checkpoint holds both members, so null shows that the operation decides what is
  // published, not the checkpoint alone.
  EXPECT_TRUE(doc(id).find("smart_offload_result")->is_null());
  EXPECT_TRUE(doc(id).find("rollback_progress")->is_null());
  // Just the inner `result` is published; `initial_objects` stays in the checkpoint.
  const std::string offload = enqueue("smart_offload_apply", "o");
  set_checkpoint(
      offload,
      R"({"rollback_actions":[],"smart_offload":{"initial_objects":{},"result":{"x":1}}})");
  EXPECT_EQ(*doc(offload).find("smart_offload_result"), parse(R"({"x":1})"));
}

TEST_F(JobsTest, FailureDetailIsNormalised) {
  const std::string id = enqueue("verify", "k");
  // `failure` is the stored object and `detail` the exact text expected for it in the public
  // document.
  struct Case {
    const char* failure;
    const char* detail;
  };
  // A `*_free_bytes` member is derived from the `*_bytes` form or else the short form, taking the
  // first that is an integer: "x" is passed over for 7, while true and 2.0 yield nothing. Negative
  // amounts become 0, so -3 gives 0. A member already present wins, even as null. `failure_stage`
  // is kept if it is a string and otherwise taken from `stage`, so 3 becomes "b" in its old
  // position; new members go to the end.
  for (
      const Case& c : std::vector<Case>{
          {R"({"required_bytes":5})", R"({"required_bytes":5,"required_free_bytes":5})"},
          {R"({"required":-3})", R"({"required":-3,"required_free_bytes":0})"},
          {R"({"required_bytes":true,"required":2.0})",
           R"({"required_bytes":true,"required":2.0})"},
          {R"({"required_free_bytes":null,"required_bytes":4})",
           R"({"required_free_bytes":null,"required_bytes":4})"},
          {R"({"available_bytes":"x","available":7,"missing_bytes":1})",
           R"({"available_bytes":"x","available":7,"missing_bytes":1,"available_free_bytes":7,"missing_free_bytes":1})"},
          {R"({"stage":"verifying"})", R"({"stage":"verifying","failure_stage":"verifying"})"},
          {R"({"failure_stage":"a","stage":"b"})", R"({"failure_stage":"a","stage":"b"})"},
          {R"({"failure_stage":3,"stage":"b"})", R"({"failure_stage":"b","stage":"b"})"},
      }) {
    SCOPED_TRACE(c.failure);
    // Each row overwrites the same job's checkpoint, so no row sees another's failure. Inserting
    // the raw text keeps its member order and number forms, such as 2.0.
    set_checkpoint(id, std::string(R"({"rollback_actions":[],"failure":)") + c.failure + "}");
    const Json detail = *doc(id).find("error_detail");
    EXPECT_EQ(base::write_json(detail), c.detail);  // member order as well as values
  }
  // A failure that is not an object has no members to normalise, so the public detail is null.
  set_checkpoint(id, R"({"rollback_actions":[],"failure":[1]})");
  EXPECT_TRUE(doc(id).find("error_detail")->is_null());
}

// --- Publication admission and checkpoints ------------------------------------------------------

Json output_publication(const std::string& operation = "restore",
                        const std::string& artifact = "artifact") {
  // The default artifact id matches the jobs enqueued here; with "other" the record is refused as
  // belonging to another job. The operation must likewise equal the job's own, so export tests
  // pass it explicitly.
  return Json(JsonObject{{"version", 1},
                         {"operation", operation},
                         {"artifact_id", artifact},
                         {"witness", std::string(64, 'b')},
                         {"result", JsonObject{{"path", "x"}}},
                         {"progress_bytes", 10}});
}

// A catalog publication document as the worker writes it for one staged artifact.
Json catalog_publication() {
  // One digest-shaped id appears in `artifact_ids`, as a key of `manifests` and as a target in
  // `references`. Admission checks that these agree, so changing one place alone makes the record
  // malformed. `job_artifact_id` is the job's own artifact and need not be a digest.
  const std::string artifact(64, 'a');
  return Json(JsonObject{{"version", 1},
                         {"operation", "import_local"},
                         {"job_artifact_id", "artifact"},
                         {"incoming_witness", std::string(64, 'c')},
                         {"artifact_ids", JsonArray{artifact}},
                         {"manifests", JsonObject{{artifact, std::string(64, 'd')}}},
                         {"objects", 2},
                         {"references", JsonObject{{"model", artifact}}},
                         {"summary", JsonObject{{"type", "single"}}},
                         {"progress_bytes", 0}});
}

TEST_F(JobsTest, OutputPublicationAdmission) {
  const std::string id = enqueue("restore", "k");
  repo.claim_next();
  const Json publication = output_publication();
  // Admission does three things together: it moves the job to "committing", stores the record in
  // the checkpoint unchanged and adds an event with empty data.
  EXPECT_TRUE(repo.admit_output_publication(id, publication));
  EXPECT_EQ(job_row(id).text("status"), "committing");
  EXPECT_EQ(*repo.checkpoint(id).find("output_publication"), publication);
  const std::vector<Json> events = repo.events(id);
  EXPECT_EQ(*events.back().find("event"), Json("output_publication_admitted"));
  EXPECT_EQ(compact_json(*events.back().find("data")), "{}");

  // An equal mapping in another key order is admitted again without a write, whatever happened.
  Json reordered(JsonObject{});
  // Objects keep insertion order, so copying the members from last to first gives a different text
  // with equal content.
  const auto& members = publication.as_object().members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) reordered[it->key] = it->value;
  // Either step would make a first admission fail or return false. The equal record must still be
  // accepted, so it is compared with the stored one before the job's state is looked at.
  repo.request_cancel(id);
  repo.fail(id);
  const std::size_t before = repo.events(id).size();
  EXPECT_TRUE(repo.admit_output_publication(id, reordered));
  EXPECT_EQ(repo.events(id).size(), before);
  // One changed value makes it a different publication. The message is about identity although the
  // job has already failed, which again shows that the comparison comes first.
  Json changed = publication;
  changed["progress_bytes"] = 11;
  EXPECT_THAT([&] { repo.admit_output_publication(id, changed); },
              ThrowsMessage<std::invalid_argument>(StrEq("publication identity changed")));
  EXPECT_EQ(*repo.checkpoint(id).find("output_publication"), publication);
}

TEST_F(JobsTest, AdmissionRefusals) {
  // `prepare` runs on the job after it is enqueued, and `catalog` selects which of the two
  // admission calls receives the record.
  struct Case {
    const char* name;
    std::string operation;
    std::function<void(const std::string&)> prepare;
    bool catalog;
    Json publication;
    std::optional<const char*> message;  // none: refused with false
  };
  const Json catalog = catalog_publication();
  // Both helpers take the record by value and return the altered copy, so the shared `catalog`
  // stays valid for later rows and for the final check.
  auto with = [](Json record, const char* member, Json value) {
    record[member] = std::move(value);
    return record;
  };
  auto nothing = [](const std::string&) {};
  auto without = [](Json record, const char* member) {
    record.as_object().erase(member);
    return record;
  };
  // A pending cancel or pause is an ordinary refusal and returns false; a terminal job, a wrong
  // operation or a malformed record throws. The first row sets its flag by SQL because
  // `request_cancel` would cancel a queued job outright. The third row does exactly that: the job
  // is then both terminal and flagged, and the flag is decisive, giving false instead of the
  // terminal error.
  for (const Case& c : std::vector<Case>{
           {"cancel requested", "export",
            [&](const std::string& id) {
              sql("UPDATE job SET cancel_requested = 1 WHERE id = ?", {id});
            },
            false, output_publication("export"), std::nullopt},
           {"pause requested", "export",
            [&](const std::string& id) {
              sql("UPDATE job SET pause_requested = 1 WHERE id = ?", {id});
            },
            false, output_publication("export"), std::nullopt},
           {"cancelled and flagged", "export",
            [&](const std::string& id) { repo.request_cancel(id); }, false,
            output_publication("export"), std::nullopt},
           {"failed", "export", [&](const std::string& id) { repo.fail(id); }, false,
            output_publication("export"), "publication job is already terminal"},
           {"output face on an import", "import_local", nothing, false, output_publication(),
            "publication job is unavailable"},
           {"catalog face on an export", "export", nothing, true, catalog,
            "publication job is unavailable"},
           {"malformed output record", "export", nothing, false, Json(JsonObject{{"version", 1}}),
            "output publication checkpoint is malformed"},
           {"record of another job", "export", nothing, false,
            output_publication("export", "other"), "output publication checkpoint is malformed"},
           {"malformed catalog record", "import_local", nothing, true,
            Json(JsonObject{{"version", 2}}), "catalog publication checkpoint is malformed"},
           {"output record without witness", "export", nothing, false,
            without(output_publication("export"), "witness"),
            "output publication checkpoint is malformed"},
           {"output record without result", "export", nothing, false,
            without(output_publication("export"), "result"),
            "output publication checkpoint is malformed"},
           {"output record without artifact", "export", nothing, false,
            without(output_publication("export"), "artifact_id"),
            "output publication checkpoint is malformed"},
           {"output record without progress", "export", nothing, false,
            without(output_publication("export"), "progress_bytes"),
            "output publication checkpoint is malformed"},
           {"output record without operation", "export", nothing, false,
            without(output_publication("export"), "operation"),
            "output publication checkpoint is malformed"},
           {"catalog record without witness", "import_local", nothing, true,
            without(catalog, "incoming_witness"), "catalog publication checkpoint is malformed"},
           {"catalog record without artifact", "import_local", nothing, true,
            without(catalog, "job_artifact_id"), "catalog publication checkpoint is malformed"},
           // What the worker needs to resume the publication after a restart.
           {"catalog record without artifact ids", "import_local", nothing, true,
            without(catalog, "artifact_ids"), "catalog publication checkpoint is malformed"},
           {"catalog record without manifests", "import_local", nothing, true,
            without(catalog, "manifests"), "catalog publication checkpoint is malformed"},
           {"catalog record without objects", "import_local", nothing, true,
            without(catalog, "objects"), "catalog publication checkpoint is malformed"},
           {"catalog record without references", "import_local", nothing, true,
            without(catalog, "references"), "catalog publication checkpoint is malformed"},
           {"catalog record without summary", "import_local", nothing, true,
            without(catalog, "summary"), "catalog publication checkpoint is malformed"},
           {"catalog artifact without its manifest", "import_local", nothing, true,
            with(catalog, "manifests", JsonObject{{std::string(64, 'e'), std::string(64, 'd')}}),
            "catalog publication checkpoint is malformed"},
           {"catalog reference to an artifact not staged", "import_local", nothing, true,
            with(catalog, "references", JsonObject{{"model", std::string(64, 'e')}}),
            "catalog publication checkpoint is malformed"},
           {"catalog artifact id that is no digest", "import_local", nothing, true,
            with(catalog, "artifact_ids", JsonArray{"artifact"}),
            "catalog publication checkpoint is malformed"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string id = enqueue(c.operation, c.name);
    c.prepare(id);
    // Taken after `prepare`, whose own events and changes must not count as effects of the
    // admission.
    const std::string checkpoint_before = job_row(id).text("checkpoint_json");
    const std::size_t events_before = repo.events(id).size();
    auto admit = [&] {
      return c.catalog ? repo.admit_catalog_publication(id, c.publication)
                       : repo.admit_output_publication(id, c.publication);
    };
    // Tests whether a message is present, not its text; a row without one expects false and no
    // exception.
    if (c.message) {
      EXPECT_THAT(admit, ThrowsMessage<std::invalid_argument>(StrEq(*c.message)));
    } else {
      EXPECT_FALSE(admit());
    }
    // Both kinds of refusal must leave the checkpoint text and the event list exactly as they
    // were.
    EXPECT_EQ(job_row(id).text("checkpoint_json"), checkpoint_before);
    EXPECT_EQ(repo.events(id).size(), events_before);
  }
  EXPECT_THAT([&] { repo.admit_output_publication("nobody", output_publication()); },
              ThrowsMessage<std::invalid_argument>(StrEq("publication job is unavailable")));
  // The unaltered catalog record is admitted, so the catalog refusals above come from the one
  // change made in each row.
  const std::string import = enqueue("import_local", "ok");
  EXPECT_TRUE(repo.admit_catalog_publication(import, catalog));
}

TEST_F(JobsTest, CatalogPublicationProgressAndSmartOffloadRecord) {
  const std::string id = enqueue("import_local", "k");
  EXPECT_THAT(
      [&] { repo.record_catalog_publication_progress(id, {}); },
      ThrowsMessage<std::invalid_argument>(StrEq("catalog publication has not been admitted")));
  EXPECT_THAT(
      [&] { repo.record_catalog_publication_progress("nobody", {}); },
      ThrowsMessage<std::invalid_argument>(StrEq("catalog publication job is unavailable")));
  Json publication = catalog_publication();
  ASSERT_TRUE(repo.admit_catalog_publication(id, publication));
  // The two members follow different rules: `received` keeps its first value, so n stays 1, while
  // `staging_retained` takes the latest and goes from false to true.
  repo.record_catalog_publication_progress(
      id, {.received = parse(R"({"n":1})"), .staging_retained = false});
  repo.record_catalog_publication_progress(
      id, {.received = parse(R"({"n":2})"), .staging_retained = true});
  const Json stored = *repo.checkpoint(id).find("catalog_publication");
  EXPECT_EQ(*stored.find("received"), parse(R"({"n":1})"));
  EXPECT_EQ(*stored.find("staging_retained"), Json(true));
  // Recorded progress becomes part of the stored record, so the record first admitted no longer
  // equals it. Repeating the admission works with the record as read back from the checkpoint.
  EXPECT_THAT([&] { repo.admit_catalog_publication(id, publication); },
              ThrowsMessage<std::invalid_argument>(StrEq("publication identity changed")));
  EXPECT_TRUE(repo.admit_catalog_publication(id, stored));

  // The record must have exactly these two members, with an object for `initial_objects`; `result`
  // may be null but not absent. The shape is checked before the job is looked up, so "nobody"
  // still gets the shape error.
  for (const char* bad : {R"({"initial_objects":{},"result":null,"extra":1})",
                          R"({"initial_objects":{}})", R"({"initial_objects":[],"result":null})"}) {
    EXPECT_THAT([&] { repo.record_smart_offload_checkpoint("nobody", parse(bad)); },
                ThrowsMessage<std::invalid_argument>(StrEq("invalid Smart Offload checkpoint")))
        << bad;
  }
  EXPECT_THAT(
      [&] {
        repo.record_smart_offload_checkpoint(id, parse(R"({"initial_objects":{},"result":null})"));
      },
      ThrowsMessage<std::invalid_argument>(StrEq("Smart Offload job is unavailable")));
  // The result goes from null to a value and stays there: the third call passes null again and
  // must not erase `{"done":1}`. This lets the same starting record be written repeatedly.
  const std::string offload = enqueue("smart_offload_apply", "o");
  repo.record_smart_offload_checkpoint(offload,
                                       parse(R"({"initial_objects":{"a":1},"result":null})"));
  repo.record_smart_offload_checkpoint(offload,
                                       parse(R"({"initial_objects":{"a":1},"result":{"done":1}})"));
  repo.record_smart_offload_checkpoint(offload,
                                       parse(R"({"initial_objects":{"a":1},"result":null})"));
  EXPECT_EQ(*repo.checkpoint(offload).find("smart_offload"),
            parse(R"({"initial_objects":{"a":1},"result":{"done":1}})"));
  // `initial_objects` identifies the checkpoint, so another value for "a" is refused instead of
  // replacing the stored one.
  EXPECT_THAT(
      [&] {
        repo.record_smart_offload_checkpoint(offload,
                                             parse(R"({"initial_objects":{"a":2},"result":null})"));
      },
      ThrowsMessage<std::invalid_argument>(StrEq("Smart Offload checkpoint identity changed")));
}

TEST_F(JobsTest, CheckpointReads) {
  const std::string id = enqueue("verify", "k");
  // A new job already has a valid checkpoint with an empty action list, so callers need no special
  // case for a job that has not run.
  EXPECT_EQ(repo.checkpoint(id), parse(R"({"rollback_actions":[]})"));
  // Wrong outer type, missing list, list of the wrong type and unreadable text all end in the same
  // error. `request_cancel` differs here, letting the parser's error through.
  for (const char* bad : {"[]", R"({"x":1})", R"({"rollback_actions":{}})", "{nope"}) {
    set_checkpoint(id, bad);
    EXPECT_THAT([&] { repo.checkpoint(id); },
                ThrowsMessage<std::invalid_argument>(StrEq("job checkpoint is malformed")))
        << bad;
  }
  EXPECT_THAT([&] { repo.checkpoint("nobody"); },
              ThrowsMessage<std::invalid_argument>(StrEq("job does not exist")));
}

}  // namespace
}  // namespace vellox::console::jobs::testing
