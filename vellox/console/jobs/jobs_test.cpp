/*
 * Drives the job repository through enqueueing, claiming, progress, completion, failure, restart
 * recovery and event paging, and checks the time and JSON helpers it relies on. A test typically
 * enqueues a job, moves it on through the repository or forces its row into a chosen state with
 * SQL, and then compares the returned document, the stored row and the event list. The forced
 * states stand for what a crash, a hand edit or damaged data leaves behind. Several tests count
 * rows of a whole table, so each needs to start from an empty database. Refusals are matched on
 * exception type and exact message, which makes those messages part of the contract.
 */
#include "vellox/console/jobs/jobs.hpp"

#include "base/sha256.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"

namespace vellox::console::jobs::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// --- Module helpers -----------------------------------------------------------------------------

TEST(JobModel, TimeTextAndCompactJsonForms) {
  // The clock is sampled repeatedly because the length depends on the moment:
  // "2026-01-31T08:15:02Z" has 20 characters, and a point with six digits makes 27. The short form
  // turns up only when the microseconds are exactly zero, so both lengths must be accepted.
  for (int i = 0; i < 50; ++i) {
    const std::string now = utc_now_text();
    ASSERT_TRUE(now.size() == 20 || now.size() == 27) << now;
    // The first 19 characters reach up to the seconds, so adding "Z" gives the same time without
    // its fraction. Dividing both values by 1000000 must then give the same second, whichever form
    // was written.
    EXPECT_EQ(detail::parse_utc_micros(now) / 1000000,
              detail::parse_utc_micros(now.substr(0, 19) + "Z") / 1000000);
    if (now.size() == 27) {
      EXPECT_EQ(now[19], '.');
    }
    // Zero microseconds drop the fraction; a written fraction is never all zeros.
    EXPECT_EQ(now.find(".000000"), std::string::npos);
  }
  // Sorting reaches objects nested inside arrays, while the array's own elements keep their order:
  // 1 stays ahead of the object, whose "c" moves before "d".
  EXPECT_EQ(compact_json(parse(R"({"b": [1, {"d": 1, "c": 2}], "a": "é"})")),
            "{\"a\":\"é\",\"b\":[1,{\"c\":2,\"d\":1}]}");
}

// The counts pin the vocabularies, so adding or removing a status or an operation must be a
// deliberate change here too. The policy splits the 18 active statuses into 16 that are being
// worked on and 2 that are waiting.
TEST(JobModel, VocabulariesAndPolicy) {
  EXPECT_EQ(ACTIVE_STATUSES.size(), 18u);
  EXPECT_EQ(state_policy().active().size(), 16u);
  EXPECT_EQ(state_policy().queued().size(), 2u);
  EXPECT_EQ(OPERATIONS.size(), 42u);
  for (const std::string& op : CATALOG_PUBLICATION_OPERATIONS) EXPECT_TRUE(OPERATIONS.contains(op));
  // A status in both sets would make a finished job look like one still in progress, so the two
  // must stay disjoint.
  for (const std::string& s : TERMINAL_STATUSES) EXPECT_FALSE(ACTIVE_STATUSES.contains(s));
}

// The character '.' sorts below 'Z', which is why plain text comparison puts 08:15:02.5 ahead of
// 08:15:02. Ordering by created_at therefore has to go through a key made from the value, as the
// claim order test also shows.
TEST(JobModel, ValueOrderOfTimeTexts) {
  // Text order puts a whole second after its fractions; by value it comes first.
  EXPECT_LT(std::string("2026-01-31T08:15:02.5Z"), std::string("2026-01-31T08:15:02Z"));
  EXPECT_LT(detail::value_order_key("2026-01-31T08:15:02Z"),
            detail::value_order_key("2026-01-31T08:15:02.000001Z"));
  EXPECT_EQ(detail::parse_utc_micros("1970-01-01T00:00:01.5Z"), 1500000);
  // A zero offset is accepted as another spelling of "Z". One day is 86400 seconds, hence
  // 86400000000 microseconds.
  EXPECT_EQ(detail::parse_utc_micros("1970-01-02T00:00:00+00:00"), 86400000000LL);
  // In turn: empty text, a date without a time, month 13, no zone, a point without digits, and an
  // offset other than zero. Each is refused with an exception and not read as some nearby time.
  for (const char* bad : {"", "2026-01-31", "2026-13-01T00:00:00Z", "2026-01-31T08:15:02",
                          "2026-01-31T08:15:02.Z", "2026-01-31T08:15:02+01:00"}) {
    EXPECT_THROW(detail::parse_utc_micros(bad), std::invalid_argument) << bad;
  }
}

TEST_F(JobsTest, ConstructionCreatesTablesAndIsRepeatable) {
  const std::string id = enqueue("verify", "k");
  JobRepository again(db);  // over an up-to-date file: changes nothing
  EXPECT_TRUE(again.get(id).has_value());
  // Deleting a job takes its events and receipt with it.
  repo.complete(id, parse("{}"), {.progress_bytes = 0});
  // The row is deleted directly in SQL, so it is the schema that has to remove the dependent rows.
  // This was the only job, so both tables must end up empty.
  sql("DELETE FROM job WHERE id = ?", {id});
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job_event"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM receipt"), 0);
}

// --- Enqueue ------------------------------------------------------------------------------------

TEST_F(JobsTest, EnqueueRefusesBadOperationAndKeyBeforeTouchingTheDatabase) {
  struct Case {
    std::string operation;
    std::string key;
    const char* message;
  };
  // 200 two-byte characters make 400 bytes. Their acceptance below shows that the key limit of 200
  // counts characters and not bytes.
  std::string multibyte;
  for (int i = 0; i < 200; ++i) multibyte += "é";
  for (const Case& c : std::vector<Case>{
           {"nonsense", "", "unsupported job operation"},  // the operation is checked first
           {"verify", "", "invalid idempotency key"},
           {"verify", std::string(201, 'k'), "invalid idempotency key"},
       }) {
    SCOPED_TRACE(c.message);
    EnqueueRequest request = make_request(c.operation, "a", c.key);
    EXPECT_THAT([&] { repo.enqueue(request); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
  }
  // Zero rows after the refusals proves that none of them left a partly created job behind.
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job"), 0);
  // Exactly 200 characters is still valid; the refused case above has 201.
  EXPECT_NO_THROW(enqueue("verify", std::string(200, 'k')));
  EXPECT_NO_THROW(enqueue("verify", multibyte));
}

TEST_F(JobsTest, EnqueueCreatesAQueuedJobWithOneStatusEvent) {
  // The parameters are given with "b" before "a" and the total is negative, so the stored row
  // shows both the key sorting and the raising of -5 to 0.
  EnqueueRequest request{.operation = "export",
                         .artifact_id = "art",
                         .idempotency_key = "k",
                         .parameters = JsonObject{{"b", 1}, {"a", "x"}},
                         .total_bytes = -5};
  const EnqueueResult result = repo.enqueue(request);
  EXPECT_TRUE(result.created);
  const Json& job = result.job;
  const std::string id = job.find("id")->as_string();
  // The id is a random UUID in hexadecimal without hyphens: 32 digits, with the version digit 4 at
  // index 12 and a variant digit of 8, 9, a or b at index 16.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  EXPECT_EQ(*job.find("status"), Json("queued"));
  EXPECT_EQ(*job.find("total_bytes"), Json(0));
  EXPECT_EQ(job_row(id).text("parameters_json"), R"({"a":"x","b":1})");
  // A new job already carries an empty list of rollback actions, so its checkpoint is an object
  // from the start.
  EXPECT_EQ(job_row(id).text("checkpoint_json"), R"({"rollback_actions":[]})");
  const std::vector<Json> events = repo.events(id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].find("event"), Json("status"));
  EXPECT_EQ(compact_json(*events[0].find("data")),
            R"({"progress_bytes":0,"stage":"queued","status":"queued"})");
}

// A repeated key is compared on operation, subject and parameters. The parameters are compared as
// values, so key order does not matter, while a changed, added or missing member is a conflict.
TEST_F(JobsTest, IdempotentRepeatsAndConflicts) {
  EnqueueRequest first{.operation = "export",
                       .artifact_id = "art",
                       .idempotency_key = "k",
                       .parameters = JsonObject{{"a", 1}, {"b", 2}},
                       .total_bytes = 10};
  const std::string id = repo.enqueue(first).job.find("id")->as_string();
  struct Case {
    const char* name;
    EnqueueRequest request;
    bool conflict;
  };
  // Works on a copy of the first request, so each case differs from it in one respect only and a
  // failure points at that respect.
  auto variant = [&](auto change) {
    EnqueueRequest r = first;
    change(r);
    return r;
  };
  for (const Case& c : std::vector<Case>{
           {"same request, other key order", variant([](EnqueueRequest& r) {
              r.parameters = JsonObject{{"b", 2}, {"a", 1}};
            }),
            false},
           {"other total bytes", variant([](EnqueueRequest& r) { r.total_bytes = 99; }), false},
           {"changed value", variant([](EnqueueRequest& r) { (*r.parameters)["a"] = 5; }), true},
           {"added key", variant([](EnqueueRequest& r) { (*r.parameters)["c"] = 0; }), true},
           {"missing key", variant([](EnqueueRequest& r) { r.parameters->erase("b"); }), true},
           {"other operation", variant([](EnqueueRequest& r) { r.operation = "restore"; }), true},
           {"other subject", variant([](EnqueueRequest& r) { r.artifact_id = "other"; }), true},
       }) {
    SCOPED_TRACE(c.name);
    if (c.conflict) {
      EXPECT_THAT([&] { repo.enqueue(c.request); },
                  ThrowsMessage<JobConflictError>(
                      StrEq("idempotency key was already used for another job")));
    } else {
      const EnqueueResult again = repo.enqueue(c.request);
      EXPECT_FALSE(again.created);
      EXPECT_EQ(*again.job.find("id"), Json(id));
      // The total is not part of the comparison, and a repeat does not update it: the request with
      // 99 still gets the stored 10.
      EXPECT_EQ(*again.job.find("total_bytes"), Json(10));
    }
  }
  // A finished job is returned unchanged; another workspace is another job.
  repo.fail(id);
  // The key stays bound to its job after a failure. Sending the same request again neither
  // restarts the job nor adds an event; a retry needs a new key.
  EXPECT_FALSE(repo.enqueue(first).created);
  EXPECT_EQ(repo.events(id).size(), 2u);  // "status" and "failed" only
  EXPECT_TRUE(repo.enqueue(variant([](EnqueueRequest& r) { r.workspace_id = "w2"; })).created);
  // Absent and empty parameters are one request.
  EnqueueRequest bare = make_request("verify", "a", "bare");
  // Enqueued without parameters first, then with an empty object under the same key. Both must
  // compare equal, or the second call would be a conflict.
  repo.enqueue(bare);
  bare.parameters = JsonObject{};
  EXPECT_FALSE(repo.enqueue(bare).created);
}

TEST_F(JobsTest, ExclusiveOperationsAndOneActiveRollbackPerSubject) {
  EnqueueRequest apply = make_request("smart_offload_apply", "smart-offload", "a1");
  apply.exclusive_operation = true;
  const std::string first = repo.enqueue(apply).job.find("id")->as_string();
  // Exclusivity covers waiting jobs as well as running ones, so a queued, a retrying and a working
  // status are each tried.
  for (const char* status : {"queued", "retrying", "offloading"}) {
    set_status(first, status);
    EnqueueRequest other = apply;
    other.idempotency_key = std::string("a2-") + status;
    // A different subject does not help: an exclusive request is refused while any job of the same
    // operation is active, whatever artifact it names.
    other.artifact_id = "another subject";
    EXPECT_THAT([&] { repo.enqueue(other); },
                ThrowsMessage<JobConflictError>(StrEq("operation already has an active job")))
        << status;
    // The idempotency lookup comes before the exclusivity check. Otherwise a client repeating its
    // own request would be refused because of the very job it had created.
    EXPECT_FALSE(repo.enqueue(apply).created);
  }
  // A terminal status ends the exclusivity, so a request with a fresh key is accepted.
  set_status(first, "completed");
  apply.idempotency_key = "a3";
  EXPECT_TRUE(repo.enqueue(apply).created);

  EnqueueRequest rollback{.operation = "local_models_rollback",
                          .artifact_id = "rollback:src",
                          .idempotency_key = "r1",
                          .parameters = JsonObject{{"source_job_id", "src"}}};
  const std::string r1 = repo.enqueue(rollback).job.find("id")->as_string();
  EnqueueRequest second = rollback;
  second.idempotency_key = "r2";
  // Both the key and the parameters differ from the first rollback, so the idempotency check
  // cannot match them. The active job is found by its subject, "rollback:src", and returned in
  // place of a conflict.
  second.parameters = JsonObject{{"source_job_id", "src"}, {"bulk_request_id", "b"}};
  const EnqueueResult dup = repo.enqueue(second);
  EXPECT_FALSE(dup.created);
  EXPECT_EQ(*dup.job.find("id"), Json(r1));
  // The second key is not recorded anywhere. Once the first rollback has failed, the same request
  // therefore creates a job of its own.
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job WHERE idempotency_key = 'r2'"), 0);
  repo.fail(r1);
  EXPECT_TRUE(repo.enqueue(second).created);
}

TEST_F(JobsTest, ClearedJobFreesItsKeyAndStaysReadableById) {
  const std::string id = enqueue("export", "k");
  repo.complete(id, parse("{}"), {.progress_bytes = 0, .private_result_path = "/r/out"});
  repo.clear_activity();
  // Clearing keeps the row and rewrites its key to "cleared:" and the job's id. That frees "k" for
  // a new job, and the id keeps the rewritten keys distinct.
  EXPECT_EQ(job_row(id).text("idempotency_key"), "cleared:" + id);
  EXPECT_NE(enqueue("export", "k"), id);
  EXPECT_TRUE(repo.get(id).has_value());
  // With include_cleared false the job is treated as absent, although a plain lookup by id still
  // finds it.
  EXPECT_FALSE(repo.get(id, false).has_value());
}

// --- Claim, progress, completion, failure -------------------------------------------------------

TEST_F(JobsTest, ClaimOrderAndAttempts) {
  EXPECT_FALSE(repo.claim_next().has_value());
  const std::string b = enqueue("verify", "b");
  const std::string a = enqueue("verify", "a");
  const std::string c = enqueue("verify", "c");
  const std::string d = enqueue("verify", "d");
  // Same second: the whole-second text is the earliest by value although it sorts last by text.
  sql("UPDATE job SET created_at = '2026-01-01T00:00:00.500000Z' WHERE id IN (?, ?)", {a, b});
  // The start order becomes c at 0 s, a and b together at 0.5 s, and d at 1 s. Sorting by text
  // would put a and b ahead of c, because '.' sorts before 'Z'.
  sql("UPDATE job SET created_at = '2026-01-01T00:00:00Z' WHERE id = ?", {c});
  sql("UPDATE job SET created_at = '2026-01-01T00:00:01Z' WHERE id = ?", {d});
  std::vector<std::string> order;
  // Nothing is completed between the claims, so a claim does not wait for earlier jobs to finish.
  // The loop ends when no queued job is left.
  while (std::optional<Json> job = repo.claim_next()) {
    order.push_back(job->find("id")->as_string());
    EXPECT_EQ(*job->find("status"), Json("analyzing"));
    EXPECT_TRUE(job->find("parameters")->is_object());
    // The claimed document carries the decoded parameters under "parameters"; the raw column name
    // must not leak into it.
    EXPECT_EQ(job->find("parameters_json"), nullptr);
  }
  // Jobs created at the same time are claimed in the order of their ids. The ids are random, hence
  // min and max and not the order of enqueueing.
  EXPECT_THAT(order, ElementsAre(c, std::min(a, b), std::max(a, b), d));

  // A job put back as retrying keeps its place, its first start and counts the second claim.
  const std::string started = job_row(c).text("started_at");
  // The other three are finished first, so that c is the only interrupted job and recovery must
  // report exactly 1.
  for (const std::string& done : {a, b, d}) repo.complete(done, parse("{}"), {.progress_bytes = 0});
  set_status(c, "packing");
  const std::string later = enqueue("verify", "later");
  EXPECT_EQ(repo.recover_interrupted(), 1);
  const Json again = *repo.claim_next();
  // The retrying job kept its old created_at, so it goes ahead of the job enqueued after it.
  // Recovery does not send it to the back of the queue.
  EXPECT_EQ(*again.find("id"), Json(c));
  EXPECT_EQ(*again.find("attempts"), Json(2));
  EXPECT_EQ(*again.find("started_at"), Json(started));
  EXPECT_EQ(*repo.claim_next()->find("id"), Json(later));
}

TEST_F(JobsTest, AdvanceKeepsProgressMonotonicAndRefusesBadStages) {
  const std::string id = enqueue("verify", "k");
  repo.claim_next();
  repo.advance(id, "packing", 100);
  // A report of 40 after 100 must not move progress backwards: the event below and the row both
  // stay at 100, while the stage still changes.
  repo.advance(id, "verifying", 40);
  repo.advance(id, "verifying");
  std::vector<Json> events = repo.events(id);
  // Index 2 is the first advance, since enqueueing and claiming wrote events 0 and 1.
  EXPECT_EQ(compact_json(*events[2].find("data")),
            R"({"progress_bytes":100,"stage":"packing","status":"packing"})");
  EXPECT_EQ(compact_json(*events[3].find("data")),
            R"({"progress_bytes":100,"stage":"verifying","status":"verifying"})");
  // An advance without a byte count leaves the member out of its event and does not touch the
  // stored progress.
  EXPECT_EQ(compact_json(*events[4].find("data")), R"({"stage":"verifying","status":"verifying"})");
  EXPECT_EQ(job_row(id).integer("progress_bytes"), 100);

  struct Case {
    std::string job;
    std::string stage;
    std::optional<std::int64_t> progress;
    // Null means that the call must succeed.
    const char* message;
  };
  // Inserted directly because its status, "paused", is one the policy does not know. It shows that
  // advance checks the stored status as well as the requested stage. The known but inactive stages
  // "queued" and "completed" are refused with a different message.
  sql("INSERT INTO job (id, workspace_id, idempotency_key, operation, artifact_id, status, stage, "
      "parameters_json, created_at) VALUES ('odd', 'local', 'odd', 'verify', 'a', 'paused', "
      "'paused', '{}', '2026-01-01T00:00:00Z')");
  for (const Case& c : std::vector<Case>{
           {"missing", "packing", std::nullopt, "job does not exist"},
           {id, "queued", std::nullopt, "worker progress stage is not active"},
           {id, "completed", std::nullopt, "worker progress stage is not active"},
           {id, "paused", std::nullopt, "job state is outside the product contract"},
           {"odd", "packing", std::nullopt, "job state is outside the product contract"},
           {id, "packing", -1, nullptr},  // a smaller report is no error
       }) {
    SCOPED_TRACE(c.stage);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(repo.advance(c.job, c.stage, c.progress));
    } else {
      EXPECT_THAT([&] { repo.advance(c.job, c.stage, c.progress); },
                  ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    }
  }
  EXPECT_THAT(
      [&] { repo.complete(id, parse("{}"), {}); },
      ThrowsMessage<std::invalid_argument>(StrEq("job progress is outside the storage contract")));
  // A cancelled job ignores the worker.
  repo.request_cancel(id);
  repo.mark_cancelled(id);
  const std::size_t before = repo.events(id).size();
  // The stage is invalid too, yet nothing is thrown: the terminal status is looked at before the
  // stage. A worker that has not yet noticed the cancellation can thus finish its calls without an
  // error, an event or a change of status.
  EXPECT_NO_THROW(repo.advance(id, "nonsense", 5));
  EXPECT_NO_THROW(repo.fail(id));
  EXPECT_EQ(repo.events(id).size(), before);
  EXPECT_EQ(job_row(id).text("status"), "cancelled");
}

TEST_F(JobsTest, CompletionWritesOneHashedReceipt) {
  const std::string id = enqueue("export", "k");  // still queued: completes directly
  const Json result = parse(R"({"z": {"b": 1, "a": "ünï"}, "count": 3})");
  const Json receipt =
      repo.complete(id, result, {.progress_bytes = 7, .private_result_path = "/o"});
  std::vector<std::string> keys;
  for (const base::JsonMember& m : receipt.as_object()) keys.emplace_back(m.key);
  // "id" and "sha256" come first, followed by the payload's own members in sorted order.
  EXPECT_THAT(keys, ElementsAre("id", "sha256", "artifact_id", "completed_at", "format", "job_id",
                                "operation", "result", "version"));
  const Row stored = rows("SELECT * FROM receipt WHERE job_id = ?", {id}).front();
  const std::string payload = stored.text("payload_json");
  EXPECT_NE(payload.find("\"ünï\""), std::string::npos);               // unescaped UTF-8
  EXPECT_NE(payload.find(R"({"a":"ünï","b":1})"), std::string::npos);  // nested keys sorted
  // The digest covers the stored payload plus one newline, which the stored text itself does not
  // contain. Anyone recomputing it must add that newline, and any change to the JSON form changes
  // the receipt ids.
  EXPECT_EQ(stored.text("id"), format::sha256_bytes(payload + "\n"));
  EXPECT_EQ(stored.text("sha256"), stored.text("id"));
  EXPECT_EQ(*receipt.find("id"), Json(stored.text("id")));
  const Row job = job_row(id);
  // The job's finish time, the receipt row's creation time and the payload's "completed_at" are
  // one value. Reading the clock separately for each could make them differ by microseconds.
  EXPECT_EQ(job.text("finished_at"), stored.text("created_at"));
  EXPECT_EQ(*receipt.find("completed_at"), Json(stored.text("created_at")));
  EXPECT_EQ(job.text("status"), "completed");
  EXPECT_EQ(job.text("stage"), "completed");

  // A repeat returns the first receipt whatever it is given, and writes nothing.
  const Json again = repo.complete(id, parse(R"({"other": 1})"), {.progress_bytes = 99});
  EXPECT_EQ(again, receipt);
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM receipt"), 1);
  EXPECT_THAT(event_types(id), ElementsAre("status", "completed"));
  EXPECT_EQ(job_row(id).text("private_result_path"), "/o");

  // Same result at the same time for another job still gives another id.
  const std::string other = enqueue("export", "k2");
  // The payload includes the job id, so equal results of two jobs cannot share a digest.
  EXPECT_NE(*repo.complete(other, result, {.progress_bytes = 7}).find("id"), *receipt.find("id"));
  EXPECT_EQ(*doc(id).find("receipt"),
            Json(JsonObject{{"id", stored.text("id")}, {"sha256", stored.text("id")}}));
  // An id that matches no receipt gives an empty result and not an exception.
  EXPECT_FALSE(repo.receipt(stored.text("id").substr(0, 63) + "X").has_value());
  EXPECT_FALSE(repo.private_result_path(other).has_value());
  EXPECT_EQ(repo.private_result_path(id), "/o");
}

TEST_F(JobsTest, CompletionRefusals) {
  const std::string failed = enqueue("verify", "f");
  repo.fail(failed);
  EXPECT_THAT(
      [&] { repo.complete(failed, parse("{}"), {.progress_bytes = 0}); },
      ThrowsMessage<JobConflictError>(StrEq("terminal job cannot publish a completion receipt")));
  const std::string big = enqueue("verify", "b");
  EXPECT_THAT(
      [&] {
        // The largest 64-bit value is still within the storage contract. The second call finds the
        // job completed and returns its receipt, so its smaller count is neither compared nor
        // stored.
        repo.complete(big, parse("{}"),
                      {.progress_bytes = std::numeric_limits<std::int64_t>::max()});
        repo.complete(big, parse("{}"), {.progress_bytes = 1});
      },
      ::testing::Not(::testing::Throws<std::exception>()));
  const std::string lost = enqueue("verify", "l");
  repo.complete(lost, parse("{}"), {.progress_bytes = 0});
  // With the receipt gone, a repeat cannot return what was first published. It is refused as a
  // conflict, and no new receipt is made up for a job that has already finished.
  sql("DELETE FROM receipt WHERE job_id = ?", {lost});
  EXPECT_THAT([&] { repo.complete(lost, parse("{}"), {.progress_bytes = 0}); },
              ThrowsMessage<JobConflictError>(StrEq("completed job has no durable receipt")));
  EXPECT_THAT([&] { repo.complete("none", parse("{}"), {.progress_bytes = 0}); },
              ThrowsMessage<std::invalid_argument>(StrEq("job does not exist")));
  const std::string negative = enqueue("verify", "n");
  // The stored progress is checked too: the call passes a valid 0, but the row holds -1.
  sql("UPDATE job SET progress_bytes = -1 WHERE id = ?", {negative});
  EXPECT_THAT(
      [&] { repo.complete(negative, parse("{}"), {.progress_bytes = 0}); },
      ThrowsMessage<std::invalid_argument>(StrEq("job progress is outside the storage contract")));
  // The refusal leaves no trace: the job is still queued and has no receipt, so status and receipt
  // change together or not at all.
  EXPECT_EQ(job_row(negative).text("status"), "queued");
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM receipt WHERE job_id = ?", {negative}), 0);
}

TEST_F(JobsTest, FailureKeepsTheCheckpointAndTheFirstError) {
  const std::string id = enqueue("verify", "k");
  set_checkpoint(id, R"({"rollback_actions":[{"id":"x","type":"t"}],"other":1})");
  // The context is stored under "failure" beside the existing members. The rollback actions must
  // survive, since they are what a later rollback has to work from.
  repo.fail(id, "storage_unavailable", parse(R"({"code": "storage_unavailable", "stage": "x"})"));
  const Row row = job_row(id);
  EXPECT_EQ(row.text("public_error"), "storage_unavailable");
  EXPECT_EQ(
      row.text("checkpoint_json"),
      R"({"failure":{"code":"storage_unavailable","stage":"x"},"other":1,"rollback_actions":[{"id":"x","type":"t"}]})");
  // The job is already failed, so the first error stands and no second event is written.
  repo.fail(id, "operation_failed");
  EXPECT_EQ(job_row(id).text("public_error"), "storage_unavailable");
  EXPECT_THAT(event_types(id), ElementsAre("status", "failed"));
  EXPECT_EQ(compact_json(*repo.events(id)[1].find("data")),
            R"({"error":"storage_unavailable","stage":"failed","status":"failed"})");

  const std::string plain = enqueue("verify", "p");
  repo.fail(plain);
  EXPECT_EQ(job_row(plain).text("public_error"), "operation_failed");
  const std::string odd = enqueue("verify", "o");
  // A checkpoint that is not an object has no place for the failure context. The call throws and
  // the job keeps its status of queued.
  set_checkpoint(odd, "[]");
  EXPECT_THAT([&] { repo.fail(odd, "operation_failed", parse("{}")); },
              ThrowsMessage<std::invalid_argument>(StrEq("job checkpoint is malformed")));
  EXPECT_EQ(job_row(odd).text("status"), "queued");
  const std::string done = enqueue("verify", "d");
  repo.complete(done, parse("{}"), {.progress_bytes = 0});
  // Failing a completed job does nothing: the receipt has been published, so neither the status
  // nor the error column may change.
  repo.fail(done, "x");
  EXPECT_EQ(job_row(done).text("status"), "completed");
  EXPECT_TRUE(job_row(done).is_null("public_error"));
}

// Jobs interrupted in an active stage are put back whatever their checkpoint holds. A failed one
// is put back only if its checkpoint has a complete publication record for the same operation and
// artifact, its error is not an identity conflict, and no cancel was requested. Other jobs keep
// their status.
TEST_F(JobsTest, RestartRecoveryPutsBackExactlyTheResumableJobs) {
  const std::string witness(64, 'a');
  const std::string good_output =
      R"({"rollback_actions":[],"output_publication":{"version":1,"operation":"export","artifact_id":"artifact","witness":")" +
      witness + R"(","result":{},"progress_bytes":0}})";
  // A catalog record as the worker writes it, or without one of its members.
  const auto catalog_record = [&](const std::string& without = "") {
    // The witness digest also serves as the artifact id, its manifest digest and the target of the
    // reference, so the record is consistent in itself. Erasing one member then breaks exactly one
    // requirement.
    Json record = parse(
        R"({"version":1,"operation":"import_local","job_artifact_id":"artifact","incoming_witness":")" +
        witness + R"(","artifact_ids":[")" + witness + R"("],"manifests":{")" + witness + R"(":")" +
        witness + R"("},"objects":1,"references":{"model":")" + witness +
        R"("},"summary":{},"progress_bytes":0})");
    if (!without.empty()) record.as_object().erase(without);
    return R"({"rollback_actions":[],"catalog_publication":)" + compact_json(record) + "}";
  };
  const std::string good_catalog = catalog_record();
  struct Case {
    const char* name;
    std::string operation;
    std::string status;
    std::string checkpoint;
    // Empty leaves the column as enqueueing set it.
    std::string public_error;
    bool recovered;
    bool cancel_requested = false;
  };
  // An output record without one of its members, as a hand edit or an older build may leave it.
  auto output_without = [&](const std::string& member) {
    Json record =
        parse(R"({"version":1,"operation":"export","artifact_id":"artifact","witness":")" +
              witness + R"(","result":{},"progress_bytes":0})");
    record.as_object().erase(member);
    return R"({"rollback_actions":[],"output_publication":)" + compact_json(record) + "}";
  };
  const std::vector<Case> cases = {
      {"committing", "export", "committing", R"({"rollback_actions":[]})", "", true},
      {"active stage", "verify", "packing", R"({"rollback_actions":[]})", "", true},
      {"queued stays", "verify", "queued", R"({"rollback_actions":[]})", "", false},
      {"completed stays", "export", "completed", good_output, "", false},
      {"failed export with publication", "export", "failed", good_output, "operation_failed", true},
      {"failed export without", "export", "failed", R"({"rollback_actions":[]})", "x", false},
      {"failed import with publication", "import_local", "failed", good_catalog, "x", true},
      {"failed import, record not an object", "import_local", "failed",
       R"({"catalog_publication":[1]})", "x", false},
      {"failed verify", "verify", "failed", good_output, "x", false},
      {"undecodable checkpoint", "export", "failed", "{not json", "x", false},
      // A record the worker cannot finish would fail again at every start.
      {"malformed publication record", "export", "failed",
       R"({"rollback_actions":[],"output_publication":{"version":1}})", "x", false},
      {"publication for another artifact", "export", "failed",
       R"({"rollback_actions":[],"output_publication":{"version":1,"operation":"export","artifact_id":"other","witness":")" +
           witness + R"(","result":{},"progress_bytes":0}})",
       "x", false},
      {"publication identity conflict", "export", "failed", good_output,
       "archive_verification_failed", false},
      {"output record without witness", "export", "failed", output_without("witness"), "x", false},
      {"output record without result", "export", "failed", output_without("result"), "x", false},
      {"output record without artifact", "export", "failed", output_without("artifact_id"), "x",
       false},
      {"output record without progress", "export", "failed", output_without("progress_bytes"), "x",
       false},
      {"catalog record without witness", "import_local", "failed",
       R"({"rollback_actions":[],"catalog_publication":{"version":1,"operation":"import_local","job_artifact_id":"artifact","progress_bytes":0}})",
       "x", false},
      // Nor one the worker's resume would refuse.
      {"catalog record without artifact ids", "import_local", "failed",
       catalog_record("artifact_ids"), "x", false},
      {"catalog record without manifests", "import_local", "failed", catalog_record("manifests"),
       "x", false},
      {"catalog record without references", "import_local", "failed", catalog_record("references"),
       "x", false},
      {"catalog record without summary", "import_local", "failed", catalog_record("summary"), "x",
       false},
      // A cancel request made before the failure is honoured: the publication is not resumed.
      {"cancelled export with publication", "export", "failed", good_output, "operation_failed",
       false, true},
      {"cancelled import with publication", "import_local", "failed", good_catalog, "x", false,
       true},
      {"cancel requested while committing", "export", "committing", good_output, "", true, true},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ids.push_back(enqueue(c.operation, "k" + std::to_string(i)));
    set_status(ids.back(), c.status);
    set_checkpoint(ids.back(), c.checkpoint);
    // The error matters to the decision: the same valid export record is resumed after
    // "operation_failed" but not after "archive_verification_failed".
    if (!c.public_error.empty()) {
      sql("UPDATE job SET public_error = ? WHERE id = ?", {c.public_error, ids.back()});
    }
    if (c.cancel_requested) sql("UPDATE job SET cancel_requested = 1 WHERE id = ?", {ids.back()});
  }
  std::int64_t expected = 0;
  // Each true adds one. Five cases are recovered: the three in an active stage and the failed
  // export and import with valid records.
  for (const Case& c : cases) expected += c.recovered;
  EXPECT_EQ(repo.recover_interrupted(), expected);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Row row = job_row(ids[i]);
    // A job that is not put back must keep its exact status, which guards against recovery
    // changing more than it reports.
    EXPECT_EQ(row.text("status"), cases[i].recovered ? "retrying" : cases[i].status);
    EXPECT_EQ(row.text("stage"), row.text("status"));
    if (cases[i].recovered) {
      EXPECT_EQ(compact_json(*repo.events(ids[i]).back().find("data")),
                R"({"stage":"retrying","status":"retrying"})");
    }
  }
  // Recovered jobs are now retrying, which counts as waiting, and the others are refused again.
  // Running recovery twice therefore changes nothing further.
  EXPECT_EQ(repo.recover_interrupted(), 0);
}

// A failed rollback is resumed only if its source still exists, has not been rolled back by
// another job, and has no other active rollback.
TEST_F(JobsTest, RecoveryOfFailedRollbacksChecksTheirSource) {
  const std::string source = enqueue("local_models_reclaim", "src");
  auto rollback = [&](const std::string& key) {
    const std::string id = enqueue("local_models_rollback", key,
                                   JsonObject{{"source_job_id", source}}, "rollback:" + source);
    set_checkpoint(
        id, R"({"rollback_actions":[],"rollback_progress":{"source_job_id":")" + source + R"("}})");
    // Setting the failure here, before the next call, is essential. While the first rollback was
    // active, enqueueing the second for the same subject would return the first job's id.
    set_status(id, "failed");
    return id;
  };
  const std::string first = rollback("r1");
  const std::string second = rollback("r2");
  // Of two failed rollbacks of one source, only one is put back.
  EXPECT_EQ(repo.recover_interrupted(), 1);
  // Which of the two is chosen is left open; the sum only demands that exactly one is retrying.
  const int retrying = (job_row(first).text("status") == "retrying") +
                       (job_row(second).text("status") == "retrying");
  EXPECT_EQ(retrying, 1);
  set_status(first, "failed");
  set_status(second, "failed");
  set_checkpoint(source, R"({"rollback_actions":[],"rolled_back_by":"someone else"})");
  EXPECT_EQ(repo.recover_interrupted(), 0);
  // The source already names the second job as the one that rolled it back, so that job may return
  // to finish its own work. The first is set to cancelled so that it cannot compete.
  set_checkpoint(source, R"({"rollback_actions":[],"rolled_back_by":")" + second + R"("})");
  set_status(first, "cancelled");
  EXPECT_EQ(repo.recover_interrupted(), 1);
  EXPECT_EQ(job_row(second).text("status"), "retrying");
  set_status(second, "failed");
  // Without its source a rollback has nothing to check itself against, so it stays failed.
  sql("DELETE FROM job WHERE id = ?", {source});
  EXPECT_EQ(repo.recover_interrupted(), 0);
}

TEST_F(JobsTest, EventsPageByTwoHundred) {
  const std::string id = enqueue("verify", "k");
  // 249 advances and the event written by enqueueing make 250 events: one full page of 200 and a
  // rest of 50.
  for (int i = 0; i < 249; ++i) repo.advance(id, "packing", i);
  const std::vector<Json> first = repo.events(id);
  ASSERT_EQ(first.size(), 200u);
  // A negative position reads from the beginning, just like the default of 0.
  EXPECT_EQ(repo.events(id, -5), first);
  const std::int64_t last = *first.back().find("sequence")->to_int64();
  EXPECT_EQ(repo.events(id, last).size(), 50u);
  // The sequence numbers run without gaps here, so 50 past the end of the first page is the last
  // event and nothing follows it.
  EXPECT_TRUE(repo.events(id, last + 50).empty());
  // An unknown job gives an empty list and not an error, so a caller cannot tell it from a job
  // without further events.
  EXPECT_TRUE(repo.events("nobody").empty());
}

}  // namespace
}  // namespace vellox::console::jobs::testing
