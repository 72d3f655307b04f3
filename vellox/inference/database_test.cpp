/*
 * Runs the job store against a real SQLite file in a temporary folder, from migration and
 * idempotent creation through state changes, output, receipts and pruning to a writer killed in
 * mid-work. The fixture migrates a fresh database for each test, and its helpers create jobs, walk
 * them through states and count rows on separate connections, so checks see only committed data.
 * Refusals are compared by exact message, usually followed by a read showing that the stored job
 * did not change. Jobs have to be walked through the state machine in order, because a skipped
 * state is itself refused. The last test forks a writer process and checks the invariants that tie
 * jobs to receipts after recovery.
 */
#include "vellox/inference/database.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/sqlite.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox::inference::database {
namespace {

using base::Json;
using contracts::InferenceContractError;

// Three well-formed digests that differ from one another, so swapping one for another passes the
// format checks and still counts as a different request.
const std::string kRequest(64, 'a');
const std::string kCapsule(64, 'b');
const std::string kPrint(64, 'c');

// Turns a call's outcome into text: the exception's message, or a marker no refusal uses when the
// call returns. The marker makes an unexpected success show up as a plain mismatch. The
// exception's type is lost here, so tests that care about it use EXPECT_THROW as well.
template <class F>
std::string failure_of(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<accepted>";
}

// Pads a non-negative number with zeros to the 32 characters a job id needs; 77 becomes thirty
// zeros and "77". Decimal digits are valid lowercase hexadecimal, and the equal width makes text
// order match number order, which the pruning test relies on for ties.
std::string job_id(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

class InferenceStore : public ::testing::Test {
 protected:
  InferenceStore() : db_(dir_.path() / "inference" / "runtime-v0.db") { db_.migrate(); }

  // The digests are the same for every job made here, so the key and n tell jobs apart. A test
  // that creates several jobs must pass a different n for each, as the default would reuse id 1.
  JobRecord create(const std::string& key, int n = 1, std::optional<std::string> now = {}) {
    return db_
        .create_job({.idempotency_key = key,
                     .request_sha256 = kRequest,
                     .capsule_id = kCapsule,
                     .capsule_fingerprint = kPrint,
                     .job_id = job_id(n),
                     .now = std::move(now)})
        .first;
  }

  // Passes no details, so it suits only steps that need no public error; "failed", for example,
  // has to go through transition directly. A refused step throws and ends the walk there.
  void walk(const std::string& id, std::initializer_list<const char*> states) {
    for (const char* state : states) db_.transition(id, state);
  }

  // The row is dereferenced without a check, so the SQL must yield at least one row with an
  // integer first, as an ungrouped count(*) does.
  std::int64_t count(const std::string& sql) {
    return db_.session(
        [&](base::sqlite::Connection& c) { return c.query_one(sql)->operator[](0).integer(); });
  }

  // Declared before db_ because members are built in this order: the constructor takes the
  // database path from dir_. Destruction runs the other way round, so the folder outlives the
  // store.
  base::testing::TempDir dir_;
  InferenceDatabase db_;
};

TEST_F(InferenceStore, FileModesSchemaAndMigrationVersions) {
  const auto folder = dir_.path() / "inference";
  // The mask drops the file type bits and leaves the permission bits.
  EXPECT_EQ(base::testing::mode_of(folder) & 0777, 0700u);
  ::chmod(folder.c_str(), 0755);
  // The folder was just loosened to 0755; opening a connection must bring it back to 0700, not
  // only the first creation.
  db_.connect().close();
  EXPECT_EQ(base::testing::mode_of(folder) & 0777, 0700u);
  EXPECT_EQ(base::testing::mode_of(db_.path()) & 0777, 0600u);
  // Four tables and two indexes make 6.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'index') AND "
                  "name IN ('schema_migration', 'inference_job', 'inference_state_event', "
                  "'inference_receipt', 'inference_job_state_idx', "
                  "'inference_state_event_job_idx')"),
            6);
  // Migrating again must find version 1 recorded and add no second row.
  db_.migrate();
  EXPECT_EQ(count("SELECT count(*) FROM schema_migration"), 1);
  EXPECT_EQ(db_.session([](base::sqlite::Connection& c) {
    return c.query_one("PRAGMA journal_mode")->operator[](0).text();
  }),
            "wal");
  // Version 2 is above SCHEMA_VERSION, which stands in for a database written by a newer runtime;
  // migrate must refuse it.
  db_.session([](base::sqlite::Connection& c) {
    c.execute("INSERT INTO schema_migration VALUES (2, 'x')");
  });
  EXPECT_EQ(failure_of([&] { db_.migrate(); }),
            "inference database schema is newer than this runtime");
  // Midnight has no fraction of a second, yet the six fractional digits must still be written. A
  // shorter text would break the rule that text order is time order.
  EXPECT_EQ(utc_text(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}).size(), 27u);
}

// The key carries outer spaces on purpose: they are accepted and belong to the key, while a tab is
// refused below.
TEST_F(InferenceStore, CreateJobIsIdempotentAndRefusesConflicts) {
  const auto [job, created] = db_.create_job({.idempotency_key = " key 1 ",
                                              .request_sha256 = kRequest,
                                              .capsule_id = kCapsule,
                                              .capsule_fingerprint = kPrint,
                                              .now = "2026-01-01T00:00:00.000000Z"});
  EXPECT_TRUE(created);
  EXPECT_TRUE(contracts::matches_job_id_pattern(job.id));
  EXPECT_EQ(job.state, "accepted");
  EXPECT_EQ(job.created_at, "2026-01-01T00:00:00.000000Z");
  EXPECT_EQ(job.updated_at, job.created_at);
  EXPECT_FALSE(job.cancel_requested || job.output_truncated || job.public_error ||
               job.final_public_result || job.finished_at);
  EXPECT_EQ(job.to_json().size(), 14u);

  // The job moves on before the replay, so the replay can be seen to return the current state and
  // not the one at creation.
  db_.transition(job.id, "inspecting");
  // The key and digests match, so the other job id and time are ignored and the existing job comes
  // back.
  const auto [replay, replay_created] = db_.create_job({.idempotency_key = " key 1 ",
                                                        .request_sha256 = kRequest,
                                                        .capsule_id = kCapsule,
                                                        .capsule_fingerprint = kPrint,
                                                        .job_id = job_id(9),
                                                        .now = "other"});
  EXPECT_FALSE(replay_created);
  EXPECT_EQ(replay.id, job.id);
  EXPECT_EQ(replay.state, "inspecting");
  // One event from creation and one from "inspecting"; the replay adds none.
  EXPECT_EQ(db_.state_events(job.id).size(), 2u);

  const std::string conflict = "idempotency key is already bound to a different inference request";
  // Each triple changes exactly one of the three digests, which shows that each of them alone is
  // enough to cause a conflict.
  for (auto [request, capsule, print] :
       {std::tuple{kPrint, kCapsule, kPrint}, std::tuple{kRequest, kPrint, kPrint},
        std::tuple{kRequest, kCapsule, kCapsule}}) {
    EXPECT_EQ(failure_of([&] {
                db_.create_job({.idempotency_key = " key 1 ",
                                .request_sha256 = request,
                                .capsule_id = capsule,
                                .capsule_fingerprint = print});
              }),
              conflict);
  }
  struct Case {
    CreateJob job;
    std::string expected;
  };
  // The third case has two bad digests and reports capsule_id, so that one is checked before the
  // fingerprint. The last case reuses a bound key with its matching request and is still refused,
  // so the job id is validated even where a replay would ignore it.
  const Case refusals[] = {
      {{"tab\t", kRequest, kCapsule, kPrint}, "Idempotency-Key contains unsupported whitespace"},
      {{"k", "A", kCapsule, kPrint}, "request_sha256 must be a lowercase SHA-256 digest"},
      {{"k", kRequest, "x", "y"}, "capsule_id must be a lowercase SHA-256 digest"},
      {{"k", kRequest, kCapsule, "y"}, "capsule_fingerprint must be a lowercase SHA-256 digest"},
      {{" key 1 ", kRequest, kCapsule, kPrint, std::string(32, 'A')},
       "job_id must be 32 lowercase hexadecimal characters"},
  };
  for (const Case& c : refusals) EXPECT_EQ(failure_of([&] { db_.create_job(c.job); }), c.expected);
  // Neither the conflicts nor the refusals left a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM inference_job"), 1);

  EXPECT_EQ(failure_of([&] { db_.get_job(job_id(77)); }),
            "local inference job '00000000000000000000000000000077' does not exist");
  EXPECT_THROW(db_.get_job(job_id(77)), InferenceJobNotFoundError);
  EXPECT_EQ(db_.get_job_by_idempotency_key("missing"), std::nullopt);
  EXPECT_EQ(db_.get_job_by_idempotency_key(" key 1 ")->id, job.id);

  // Unreadable stored results are the store's own failure, on every read.
  for (auto [stored, expected] :
       {std::pair{"[]", "stored final public result is not a JSON object"},
        std::pair{"{", "stored final public result is not valid JSON"}}) {
    // "[]" parses but is not an object, while "{" does not parse at all. The update needs no WHERE
    // because the table holds a single job at this point.
    db_.session([&](base::sqlite::Connection& c) {
      c.execute("UPDATE inference_job SET final_public_result_json = ?", {stored});
    });
    EXPECT_EQ(failure_of([&] { db_.get_job(job.id); }), expected);
  }
}

TEST_F(InferenceStore, TransitionsAndTheirRefusals) {
  const JobRecord job = create("k");
  struct Case {
    const char* target;
    Transition details;
    std::string expected;
  };
  // A valid object, so the first case below is refused for carrying a result at all, not for the
  // result's shape.
  const Json result = base::JsonObject{{"state", "failed"}};
  walk(job.id, {"inspecting", "admitted", "loading"});
  // From "loading", "prefill" is the legal next step, so its two refusals come from the details
  // alone. "generating" is a known state but skips "prefill", whereas "nope" is no state at all;
  // the two get different messages.
  const Case cases[] = {
      {"prefill",
       {.final_public_result = result},
       "non-terminal transitions cannot contain final result data"},
      {"prefill",
       {.public_error = "queue_full"},
       "non-terminal transitions cannot contain final result data"},
      {"completed",
       {.public_error = "queue_full"},
       "a completed job cannot contain a public error"},
      {"failed", {}, "terminal state failed requires a public error"},
      {"failed", {.public_error = "bogus"}, "public_error is not a stable public error code"},
      {"generating", {}, "invalid inference transition: loading -> generating"},
      {"nope", {}, "state is not part of the inference state machine"},
      {"failed",
       {.public_error = "generation_failed", .final_public_result = Json(3)},
       "final_public_result must be an object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { db_.transition(job.id, c.target, c.details); }), c.expected)
        << c.target;
  }
  // None of the refusals moved the job, so the walk can continue from "loading".
  EXPECT_EQ(db_.get_job(job.id).state, "loading");
  walk(job.id, {"prefill", "generating"});
  // The given time is stored as it stands, which lets a test use a readable marker instead of a
  // timestamp.
  const JobRecord done = db_.transition(job.id, "completed", {.now = "t-done"});
  EXPECT_EQ(done.finished_at, "t-done");
  EXPECT_EQ(done.final_public_result, std::nullopt);
  // The same state again changes nothing, whatever comes with it.
  EXPECT_EQ(db_.transition(job.id, "completed", {.final_public_result = Json(3), .now = "later"}),
            done);
  EXPECT_EQ(failure_of([&] { db_.transition(job.id, "failed", {.public_error = "cancelled"}); }),
            "terminal state 'completed' cannot transition");

  const auto events = db_.state_events(job.id);
  // "accepted" from creation plus six successful steps make 7; the refused and repeated
  // transitions recorded nothing.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].previous_state, std::nullopt);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].previous_state, events[i - 1].state);
    EXPECT_GT(events[i].sequence, events[i - 1].sequence);
  }
  // The bound is exclusive: asking after the last sequence gives nothing, and asking after
  // events[4], "prefill", leaves "generating" and "completed".
  EXPECT_TRUE(db_.state_events(job.id, events.back().sequence).empty());
  EXPECT_EQ(db_.state_events(job.id, events[4].sequence).size(), 2u);
  EXPECT_EQ(failure_of([&] { db_.state_events(job.id, -1); }),
            "after must be a non-negative integer");
  // An unknown job is an error here, which keeps it distinct from a known job with no later
  // events.
  EXPECT_THROW(db_.state_events(job_id(55)), InferenceJobNotFoundError);
}

TEST_F(InferenceStore, CancelAndRecovery) {
  const JobRecord first = create("a", 1, "2026-01-01T00:00:01.000000Z");
  // Created after the first job but given an earlier time, so ordering by id and ordering by
  // creation time give different results in the recovery check.
  const JobRecord second = create("b", 2, "2026-01-01T00:00:00.000000Z");
  const JobRecord third = create("c", 3, "2026-01-01T00:00:02.000000Z");
  const JobRecord cancelling = db_.request_cancel(first.id);
  EXPECT_EQ(cancelling.state, "cancelling");
  EXPECT_TRUE(cancelling.cancel_requested);
  // The repeat is called without a time, so a second write would show up in updated_at and break
  // this equality.
  EXPECT_EQ(db_.request_cancel(first.id), cancelling);
  EXPECT_EQ(db_.state_events(first.id).size(), 2u);
  // Reaches "cancelled" through plain transitions, which do not set the cancel flag. The later
  // request finds a terminal job and must leave the flag unset.
  walk(third.id, {"cancelling"});
  db_.transition(third.id, "cancelled", {.public_error = "cancelled"});
  EXPECT_FALSE(db_.request_cancel(third.id).cancel_requested);

  // Second comes before first because its creation time is one second earlier. Third is already
  // terminal and is not touched.
  EXPECT_EQ(db_.recover_interrupted(), (std::vector<std::string>{second.id, first.id}));
  for (const auto& id : {first.id, second.id}) {
    const JobRecord job = db_.get_job(id);
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.public_error, "runtime_restarted");
  }
  // Recovery changes the state but keeps the record that a cancel had been asked for.
  EXPECT_TRUE(db_.get_job(first.id).cancel_requested);
  EXPECT_TRUE(db_.recover_interrupted().empty());
}

TEST_F(InferenceStore, OutputIsBoundedInCodePoints) {
  const JobRecord job = create("k");
  // The job is still "accepted", so valid text is refused because of the state.
  EXPECT_EQ(failure_of([&] { db_.append_output(job.id, "x"); }),
            "output can only be appended while generating");
  EXPECT_THROW(db_.append_output(job.id, "x"), InferenceOutputStateError);
  // The job is still not generating, yet these report the text as the problem, so the delta is
  // checked before the state. The explicit length 3 keeps the NUL inside the string, and the last
  // value is a UTF-8 encoded surrogate, which is not valid Unicode.
  for (auto [delta, expected] :
       {std::pair{std::string(), "output delta must be non-empty text without NUL"},
        std::pair{std::string("a\0b", 3), "output delta must be non-empty text without NUL"},
        std::pair{std::string("\xED\xA0\x80"), "output delta must contain valid Unicode"}}) {
    EXPECT_EQ(failure_of([&] { db_.append_output(job.id, delta); }), expected);
  }
  walk(job.id, {"inspecting", "admitted", "loading", "prefill", "generating"});
  // 199999 two-byte characters are 399998 bytes, so a bound counted in bytes would already have
  // cut this text.
  std::string two_byte;
  for (int i = 0; i < 199999; ++i) two_byte += "\xC3\xA9";
  JobRecord record = db_.append_output(job.id, two_byte);
  EXPECT_FALSE(record.output_truncated);
  record = db_.append_output(job.id, "x");
  EXPECT_FALSE(record.output_truncated);  // exactly the bound
  // The text holds 200000 characters, so nothing of this delta fits. The flag is set and
  // updated_at moves although the text stays the same.
  record = db_.append_output(job.id, "\xF0\x9F\x98\x80yz", "t2");
  EXPECT_TRUE(record.output_truncated);
  EXPECT_EQ(record.output_text, two_byte + "x");
  EXPECT_EQ(record.updated_at, "t2");
  // Appending after truncation is not an error: the text is dropped and the flag stays set.
  record = db_.append_output(job.id, "more");
  EXPECT_TRUE(record.output_truncated);
  EXPECT_EQ(record.output_text.size(), two_byte.size() + 1);
  // Creation and five steps make 6; appending output records no state event.
  EXPECT_EQ(db_.state_events(job.id).size(), 6u);
}

TEST_F(InferenceStore, ReceiptsCommitWithTheirTerminalState) {
  const JobRecord job = create("k");
  walk(job.id, {"inspecting", "admitted", "loading", "prefill", "generating"});
  const Json completed = base::JsonObject{{"state", "completed"}, {"text", "é"}};
  const std::string digest(64, 'd');
  // Without terminal_state the commit does not move the job, so the job has to be terminal
  // already.
  EXPECT_EQ(failure_of([&] {
              db_.commit_receipt(job.id, {.public_result = completed,
                                          .private_receipt_path = "r.json",
                                          .private_receipt_sha256 = digest});
            }),
            "a receipt can only be committed for a terminal job");
  struct Case {
    CommitReceipt receipt;
    std::string expected;
  };
  // Values follow the field order of CommitReceipt: result, path, digest, terminal state, public
  // error. The empty object has no "state" to compare, which counts as a mismatch.
  const Case refusals[] = {
      {{completed, "r", "D"}, "private_receipt_sha256 must be a lowercase SHA-256 digest"},
      {{Json(1), "r", digest}, "public_result must be an object"},
      {{completed, "r", digest, "failed", "cancelled"},
       "receipt terminal state must match the public result"},
      {{Json::object(), "r", digest, "completed"},
       "receipt terminal state must match the public result"},
      {{completed, "r", digest, std::nullopt, "cancelled"},
       "public_error requires an atomic terminal transition"},
      {{completed, "r", digest, "completed", "cancelled"},
       "a completed job cannot contain a public error"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(failure_of([&] { db_.commit_receipt(job.id, c.receipt); }), c.expected);
  }
  // A refused commit must leave neither a receipt nor a new state behind.
  EXPECT_EQ(db_.get_receipt(job.id), std::nullopt);
  EXPECT_EQ(db_.get_job(job.id).state, "generating");

  // Moves the job from "generating" to "completed" and stores the receipt in one transaction. The
  // relative path is there to show that an absolute one is stored.
  db_.commit_receipt(job.id, {.public_result = completed,
                              .private_receipt_path = "relative/r.json",
                              .private_receipt_sha256 = digest,
                              .terminal_state = "completed",
                              .now = "t1"});
  const JobRecord done = db_.get_job(job.id);
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.final_public_result, completed);
  const auto receipt = db_.get_receipt(job.id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->public_result, completed);
  EXPECT_TRUE(std::filesystem::path(receipt->private_receipt_path).is_absolute());
  // Compares the stored text itself, so the job and its receipt must hold the same serialised
  // result, including the non-ASCII character.
  EXPECT_EQ(count("SELECT count(*) FROM inference_job WHERE final_public_result_json = "
                  "(SELECT public_result_json FROM inference_receipt)"),
            1);
  // Again: the row is replaced, no new event.
  db_.commit_receipt(job.id, {.public_result = completed,
                              .private_receipt_path = "/x/r2.json",
                              .private_receipt_sha256 = digest,
                              .terminal_state = "completed",
                              .now = "t2"});
  EXPECT_EQ(db_.get_receipt(job.id)->created_at, "t2");
  EXPECT_EQ(db_.get_receipt(job.id)->private_receipt_path, "/x/r2.json");
  EXPECT_EQ(count("SELECT count(*) FROM inference_receipt"), 1);
  EXPECT_EQ(db_.state_events(job.id).size(), 7u);
  const Json failed = base::JsonObject{{"state", "failed"}};
  // The transition is refused, so the receipt must not be replaced either; the check below still
  // finds the previous path.
  EXPECT_EQ(failure_of([&] {
              db_.commit_receipt(job.id, {.public_result = failed,
                                          .private_receipt_path = "r",
                                          .private_receipt_sha256 = digest,
                                          .terminal_state = "failed",
                                          .public_error = "generation_failed"});
            }),
            "terminal state 'completed' cannot transition");
  EXPECT_EQ(db_.get_receipt(job.id)->private_receipt_path, "/x/r2.json");
}

TEST_F(InferenceStore, PruneKeepsTheNewestAndTheYoungAndTakesReceiptFiles) {
  using namespace std::chrono;
  // A fixed moment instead of the clock, so that the age limit can be tested to the microsecond.
  const sys_time<microseconds> now = sys_days{year{2026} / 3 / 10} + hours{12};
  const auto at = [&](auto ago) { return utc_text(now - ago); };
  // Passes no time, so finishing uses the real clock. The one-microsecond difference between the
  // first two jobs therefore lies only in their creation times.
  const auto finish = [&](const std::string& id) {
    walk(id, {"cancelling"});
    db_.transition(id, "cancelled", {.public_error = "cancelled"});
  };
  // Exactly at the cutoff survives, a microsecond older does not.
  const JobRecord edge = create("edge", 1, at(days{7}));
  const JobRecord old = create("old", 2, at(days{7} + microseconds{1}));
  // Far older than the limit but never finished, so pruning must leave it alone.
  const JobRecord running = create("running", 3, at(days{30}));
  finish(edge.id);
  finish(old.id);
  const auto receipts = db_.path().parent_path() / "receipts";
  base::testing::make_dir(receipts, 0700);
  const auto receipt_file = receipts / (old.id + ".json");
  base::testing::write_file(receipt_file, "{}\n");
  // The job is already "cancelled", so no terminal_state is needed. The path is the job's own file
  // in the receipts folder, the one form that pruning may delete.
  db_.commit_receipt(old.id, {.public_result = base::JsonObject{{"state", "cancelled"}},
                              .private_receipt_path = receipt_file,
                              .private_receipt_sha256 = std::string(64, 'e')});
  // This temporary file's job survives the prune but is no longer running, so the file still goes.
  // The next one belongs to an unfinished job and must stay.
  const auto stale = receipts / ("." + edge.id + ".0123456789abcdef.tmp");
  const auto live = receipts / ("." + running.id + ".0123456789abcdef.tmp");
  const auto outsider = receipts / "notes.txt";
  for (const auto& file : {stale, live, outsider}) base::testing::write_file(file, "x");

  // Only the old job goes, although far fewer than the default 100 jobs exist: being among the
  // newest does not protect a job past the age limit.
  EXPECT_EQ(db_.prune_terminal({.now = now}), 1u);
  EXPECT_THROW(db_.get_job(old.id), InferenceJobNotFoundError);
  EXPECT_EQ(count("SELECT count(*) FROM inference_receipt"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM inference_state_event WHERE job_id = '" + old.id + "'"), 0);
  EXPECT_FALSE(std::filesystem::exists(receipt_file));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(outsider));
  EXPECT_EQ(db_.get_job(edge.id).state, "cancelled");

  // Of jobs with equal times at the edge of keep_newest, the greater id is kept.
  const JobRecord a = create("a", 10, at(minutes{1}));
  const JobRecord b = create("b", 11, at(minutes{1}));
  finish(a.id);
  finish(b.id);
  // The terminal jobs are edge, a and b, and one may stay. a and b are equally old, so b stays for
  // its greater id; the running job takes up no place.
  EXPECT_EQ(db_.prune_terminal({.keep_newest = 1, .now = now}), 2u);  // edge and a
  EXPECT_EQ(db_.get_job(b.id).state, "cancelled");
  EXPECT_EQ(db_.get_job(running.id).state, "accepted");
  // Zero keeps no terminal job, so b goes even though it is only a minute old.
  EXPECT_EQ(db_.prune_terminal({.keep_newest = 0, .now = now}), 1u);
  EXPECT_EQ(failure_of([&] { db_.prune_terminal({.keep_newest = -1}); }),
            "keep_newest must be a non-negative integer");
}

TEST_F(InferenceStore, PruneLeavesAReceiptPathOutsideItsFolder) {
  const JobRecord job = create("k");
  walk(job.id, {"cancelling"});
  // The file name is the expected one but the folder is not, so the location alone must protect
  // it.
  const auto elsewhere = dir_.path() / (job.id + ".json");
  base::testing::write_file(elsewhere, "{}");
  db_.commit_receipt(job.id, {.public_result = base::JsonObject{{"state", "cancelled"}},
                              .private_receipt_path = elsewhere,
                              .private_receipt_sha256 = std::string(64, 'e'),
                              .terminal_state = "cancelled",
                              .public_error = "cancelled"});
  // The job is deleted while the file its receipt names stays.
  EXPECT_EQ(db_.prune_terminal({.keep_newest = 0}), 1u);
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

// A writer killed at any moment leaves only whole transactions: after recovery every job is
// terminal, and no receipt row exists for a job that is not.
TEST_F(InferenceStore, KilledWriterLeavesOnlyWholeTransactions) {
  for (int round = 0; round < 6; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    base::testing::shed_freed_memory();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // The child must leave through _Exit or the kill. Returning would let it carry on with the
      // test and run the destructors of its copy of the fixture, whose folder the parent still
      // uses.
      try {
        InferenceDatabase store(db_.path());
        for (int n = 0;; ++n) {
          // The round is part of the key because the database lives on between rounds. A repeated
          // key would replay a finished job, whose next transition would be refused.
          const std::string key = "r" + std::to_string(round) + "-" + std::to_string(n);
          const JobRecord job = store
                                    .create_job({.idempotency_key = key,
                                                 .request_sha256 = kRequest,
                                                 .capsule_id = kCapsule,
                                                 .capsule_fingerprint = kPrint})
                                    .first;
          for (const char* state : {"inspecting", "admitted", "loading", "prefill", "generating"}) {
            store.transition(job.id, state);
          }
          for (int d = 0; d < 5; ++d) store.append_output(job.id, "token ");
          store.commit_receipt(job.id, {.public_result = base::JsonObject{{"state", "completed"}},
                                        .private_receipt_path = "/tmp/r.json",
                                        .private_receipt_sha256 = kPrint,
                                        .terminal_state = "completed"});
          // Written only after the receipt commit has returned, so a byte in the pipe stands for a
          // whole stored job.
          if (::write(pipe_fds[1], "j", 1) != 1) std::_Exit(2);
        }
      } catch (...) {
        std::_Exit(1);
      }
    }
    ::close(pipe_fds[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child exits early this read returns 0 and
    // fails instead of waiting for ever.
    ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);  // at least one whole job
    // Waits 3, 10, 17, 24, 31 and 38 ms over the six rounds, so the kill lands at different points
    // of the writer's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the writer is really gone before the database is opened again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    // An exit by itself, with code 1 or 2, means a store call or the pipe write failed, and the
    // round would prove nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

    InferenceDatabase reopened(db_.path());
    reopened.migrate();
    for (const std::string& id : reopened.recover_interrupted()) {
      EXPECT_EQ(reopened.get_job(id).public_error, "runtime_restarted");
    }
    EXPECT_EQ(count("SELECT count(*) FROM inference_job WHERE state NOT IN "
                    "('completed', 'failed', 'cancelled', 'rejected')"),
              0);
    // IS NOT also counts rows whose public_error is NULL; with != the comparison would yield NULL
    // and such rows would be missed.
    EXPECT_EQ(count("SELECT count(*) FROM inference_job WHERE state = 'failed' AND "
                    "public_error IS NOT 'runtime_restarted'"),
              0);
    // The writer commits receipts only together with "completed", so a receipt on a job in another
    // state would mean half a transaction was kept.
    EXPECT_EQ(count("SELECT count(*) FROM inference_receipt r JOIN inference_job j "
                    "ON j.id = r.job_id WHERE j.state != 'completed'"),
              0);
    // The opposite direction: a completed job must have both its final result and its receipt.
    EXPECT_EQ(count("SELECT count(*) FROM inference_job WHERE state = 'completed' AND "
                    "(final_public_result_json IS NULL OR id NOT IN "
                    "(SELECT job_id FROM inference_receipt))"),
              0);
  }
  // Makes sure the checks above did not pass merely because the tables were empty.
  EXPECT_GT(count("SELECT count(*) FROM inference_receipt"), 0);
}

}  // namespace
}  // namespace vellox::inference::database
