// The local-model rollback through the real worker: a compacted LM Studio family put back byte
// for byte with its modes and its archive removed, the automatic rollback of a failed reclaim, a
// run stopped halfway carried on from its progress, an archive another reclaim still needs kept,
// and the refusals of the frame and of each undo procedure.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/fs.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using jobs::testing::JobsTest;
using testing::enqueue_job;

constexpr const char* POLICY = "archive-restore-runtime-inference-journal-v1";

// Reads the mode without following a link, so a link would report its own bits. The lookup result
// is dereferenced unchecked, so the path must exist.
unsigned mode_of(const fs::path& path) {
  return base::lstat_path(path)->mode & base::PERMISSION_BITS;
}

// Runs the call and gives back the text of its exception. A call that throws nothing yields "no
// error", which matches none of the expected messages, so an accepted rollback shows up as a
// failed comparison.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Fixture for driving reclaims and their rollbacks on a small model family. Members are
// initialised in declaration order and build on each other: the temporary folder, the models path
// in it, the environment naming that path, then the family written there. Keep that order when
// adding members.
class Rollback : public JobsTest {
 protected:
  // A fatal assertion can leave a test while a fault is still injected. Clearing here keeps it
  // from reaching the next test.
  void TearDown() override { base::clear_fs_faults(); }

  base::testing::TempDir elsewhere;
  // The tests compare paths as text, so links in the temporary path are resolved first. The models
  // folder does not exist yet and canonical needs an existing path, hence the name is appended
  // afterwards.
  fs::path models = fs::canonical(elsewhere.path()) / "models";
  base::testing::ScopedEnvironment env{{{"VELLOX_LMSTUDIO_MODELS", models.string()},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt}}};
  testing::LMStudioFamily family = testing::write_lmstudio_family(models);
  fs::path families = fs::canonical(dir.path()) / "gguf-families";
  // The file name follows from the family name "tiny" in reclaim_parameters. Change one and the
  // other must follow.
  fs::path archive = families / "tiny.gguffamily.vellox";
  // The originals as the user had them: bytes and permissions.
  std::map<fs::path, std::pair<std::string, unsigned>> originals;

  void SetUp() override {
    ::chmod(family.parent.c_str(), 0640);
    ::chmod(family.child.c_str(), 0444);
    // Recorded after the chmod calls above, so the expected modes are 0640 and 0444. A rollback
    // that wrote the right bytes with default permissions would still fail.
    for (const fs::path& path : {family.parent, family.child}) {
      originals[path] = {base::testing::read_file(path), mode_of(path)};
    }
  }
  // Compares the parent and child on disk with what SetUp recorded. The ASSERT leaves just this
  // helper at the first missing file; the calling test goes on.
  void expect_originals_back() const {
    for (const auto& [path, was] : originals) {
      SCOPED_TRACE(path.string());
      ASSERT_TRUE(base::lstat_path(path));
      EXPECT_EQ(base::testing::read_file(path), was.first);
      EXPECT_EQ(mode_of(path), was.second);
    }
  }

  // Options whose compaction step is the test helper that retires the GGUF sources. Tests that
  // need originals to disappear, or an archive made by a real reclaim, build their worker with
  // these.
  static WorkerOptions compacting() {
    WorkerOptions options;
    options.lmstudio.compact_family = testing::retire_gguf_sources;
    return options;
  }
  // Parameters for one family. With compact true the originals are retired into the archive; with
  // false the archive is made and the originals stay where they are.
  JsonObject reclaim_parameters(bool compact) const {
    return JsonObject{{"trigger", Json("manual")},
                      {"pipeline_version", Json(2)},
                      {"verification_policy", Json(POLICY)},
                      {"lmstudio_families",
                       Json(JsonArray{JsonObject{{"name", Json("tiny")},
                                                 {"parent", Json("q8_0")},
                                                 {"compact", Json(compact)},
                                                 {"members", testing::family_members(family)}}})}};
  }
  // Queues a reclaim, runs it and returns its job id. It runs a single job, so nothing else should
  // be waiting in the queue. The 4321 is the job's byte size, which the first test finds again as
  // the progress of the rollback. Two reclaims in one test pass different keys.
  std::string reclaim(JobWorker& worker, bool compact, const std::string& key = "reclaim") {
    const std::string id =
        enqueue_job(repo, "local_models_reclaim", key, reclaim_parameters(compact), 4321);
    EXPECT_TRUE(worker.run_one());
    EXPECT_EQ(repo.get(id)->at("status"), Json("completed"));
    return id;
  }
  // The last argument is the artifact id and has to name the same reclaim as source_job_id; the
  // handler refuses a job where the two disagree.
  std::string enqueue_rollback(const std::string& source, const std::string& key = "rollback") {
    return enqueue("local_models_rollback", key, JsonObject{{"source_job_id", Json(source)}},
                   "rollback:" + source);
  }
  // Runs the next job, the rollback; returns its record.
  Json run(JobWorker& worker, const std::string& id) {
    EXPECT_TRUE(worker.run_one());
    return *repo.get(id);
  }
  // Follows the receipt id in the job record to the stored result. The job must already carry a
  // receipt, so callers assert completion first.
  Json result_of(const Json& job) {
    return repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // A finished reclaim job whose checkpoint holds `actions` (and `extra` members).
  std::string reclaim_with(JsonArray actions, JsonObject extra = {}) {
    // Nothing is run for this reclaim: its checkpoint and status are written directly, which lets
    // a test hand the handler entries that a real reclaim would not record. The counter keeps the
    // keys distinct.
    const std::string id =
        enqueue_job(repo, "local_models_reclaim", "made-" + std::to_string(++made), JsonObject{});
    // The actions are put in last, so they replace a rollback_actions member that `extra` might
    // bring.
    extra.insert_or_assign("rollback_actions", Json(std::move(actions)));
    set_checkpoint(id, base::write_json(Json(std::move(extra))));
    set_status(id, "completed");
    return id;
  }
  // The claimed rollback job of a made reclaim, for calling the handler directly.
  Json claimed_rollback(const std::string& source) {
    const std::string id = enqueue_rollback(source, "claimed-" + std::to_string(++made));
    // Other queued jobs may come out first, such as the verify job in the frame test. They are
    // claimed and dropped until the wanted one appears, and an empty queue throws instead of
    // looping forever.
    for (;;) {
      const std::optional<Json> claimed = repo.claim_next();
      if (!claimed) throw std::runtime_error("the rollback job was not claimed");
      if (claimed->at("id") == Json(id)) return *claimed;
    }
  }
  // Shared by reclaim_with and claimed_rollback, so a reclaim and its rollback also get different
  // numbers.
  int made = 0;
};

// Follows a full cycle: the reclaim archives the family and retires both originals, the rollback
// restores them and deletes the archive. The result, both checkpoints and a repeated call are then
// compared with each other.
TEST_F(Rollback, PutsACompactedFamilyBackWithItsModesAndRemovesTheArchive) {
  JobWorker worker(db, dir / "catalog", compacting());
  const std::string source = reclaim(worker, true);
  // Shows that the reclaim really took the original away. Without this, finding the originals
  // later would prove nothing about the rollback.
  ASSERT_FALSE(base::lstat_path(family.parent));
  ASSERT_TRUE(base::lstat_path(archive));

  const std::string id = enqueue_rollback(source);
  const Json job = run(worker, id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  expect_originals_back();
  EXPECT_FALSE(base::lstat_path(archive));
  // The files alone are not enough. A retirement still listed as active would count the archive as
  // holding an original, which is what blocks its removal in the test with two reclaims.
  EXPECT_TRUE(retirement::active_retirements_for(dir / "retirement-receipts", archive).empty());

  const Json result = result_of(job);
  EXPECT_EQ(result.at("format"), Json("vellox-local-model-rollback-result"));
  EXPECT_EQ(result.at("version"), Json(1));
  EXPECT_EQ(result.at("source_job_id"), Json(source));
  EXPECT_EQ(result.at("restored"), Json(true));
  EXPECT_EQ(result.at("automation_paused"), Json(true));
  EXPECT_EQ(result.at("verified"), Json(true));
  EXPECT_EQ(job.at("progress_bytes"), Json(4321));
  // Newest first: the two retirements, then the archive that protected them.
  const JsonArray& actions = result.at("actions").as_array();
  // The reclaim recorded the archive first and the retirements after it, and undoing runs
  // backwards: child, parent, archive. The archive has to go last because the originals are
  // restored out of it.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].at("type"), Json("lmstudio_retirement"));
  EXPECT_EQ(actions[0].at("result").at("source"), Json(family.child.string()));
  EXPECT_EQ(actions[1].at("result").at("source"), Json(family.parent.string()));
  EXPECT_EQ(actions[2].at("type"), Json("lmstudio_archive"));
  EXPECT_EQ(actions[2].at("result"),
            Json(JsonObject{{"archive", Json(archive.string())}, {"removed", Json(true)}}));

  // Two checkpoints are kept. The source reclaim stores which rollback undid it and the finished
  // actions; the rollback job stores its own progress, naming the source and the count, here 3.
  const Json checkpoint = repo.checkpoint(source);
  EXPECT_EQ(checkpoint.at("rolled_back_by"), Json(id));
  EXPECT_EQ(checkpoint.at("completed_rollback_actions").size(), 3u);
  const Json own = repo.checkpoint(id).at("rollback_progress");
  EXPECT_EQ(own.at("source_job_id"), Json(source));
  EXPECT_EQ(own.at("completed_actions"), Json(3));

  // Run again, everything is reported from what was stored and nothing is touched.
  const JobOutcome again = worker.local_models_rollback(*repo.get(id));
  // The handler is called directly with the finished job's record. The archive is already gone, so
  // equal actions can only come from the stored results.
  EXPECT_EQ(again.result.at("actions"), result.at("actions"));
}

// A member restored on demand from the family archive into the materialization cache leaves with
// the archive: nothing could prove or remake that copy once its archive is gone.
TEST_F(Rollback, RemovingTheArchiveEvictsTheCopiesRestoredFromIt) {
  JobWorker worker(db, dir / "catalog", compacting());
  const std::string source = reclaim(worker, true);
  // Opened on the cache folder derived from the same root the worker uses, so the entries made
  // here are those the rollback finds.
  const materialization::MaterializationCache cache =
      lmstudio_service::materialization_cache(lmstudio_service::lmstudio_roots(dir.path()).cache);
  const Json copy = cache.materialize(archive, "q5_0");
  const fs::path copied(copy.at("path").as_string());
  ASSERT_TRUE(base::lstat_path(copied));
  // A copy of another archive stays.
  const fs::path other = families / "other.gguffamily.vellox";
  // This archive has the same bytes under another name. An eviction that went by content instead
  // of by archive would take the second copy too, and the checks at the end would fail.
  fs::copy_file(archive, other);
  const Json kept = cache.materialize(other, "q8_0");

  const Json job = run(worker, enqueue_rollback(source));
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  expect_originals_back();
  EXPECT_FALSE(base::lstat_path(archive));
  // Both the cache entry and the file are checked, since either could be left behind without the
  // other.
  EXPECT_FALSE(cache.entry_summary(copy.at("id").as_string()));
  EXPECT_FALSE(base::lstat_path(copied));
  EXPECT_TRUE(cache.entry_summary(kept.at("id").as_string()));
  EXPECT_TRUE(base::lstat_path(kept.at("path").as_string()));
}

TEST_F(Rollback, AFailedReclaimIsRolledBackAtOnceAndStaysFailed) {
  WorkerOptions options;
  // The originals are retired first and the error is thrown after that, so the failure comes at a
  // point where there is something to undo.
  options.lmstudio.compact_family = [](JobWorker& worker, LMStudioFamilyCompaction& step) {
    testing::retire_gguf_sources(worker, step);
    throw errors::VelloxError("inference check failed");
  };
  JobWorker worker(db, dir / "catalog", std::move(options));
  const std::string id =
      enqueue_job(repo, "local_models_reclaim", "reclaim", reclaim_parameters(true));
  // One run covers both the failed reclaim and its rollback; no separate rollback job is queued.
  ASSERT_TRUE(worker.run_one());
  const Json job = *repo.get(id);
  // A successful rollback does not turn the reclaim into a success: the job still reports the
  // failure that caused it.
  EXPECT_EQ(job.at("status"), Json("failed"));
  expect_originals_back();
  EXPECT_FALSE(base::lstat_path(archive));
  // The reclaim rolled itself back: the console may not queue another rollback of it.
  const Json checkpoint = repo.checkpoint(id);
  // Source and rollback are the same job here, so the job names itself and both kinds of mark sit
  // in one checkpoint.
  EXPECT_EQ(checkpoint.at("rolled_back_by"), Json(id));
  EXPECT_EQ(checkpoint.at("rollback_progress").at("source_completed"), Json(true));
}

TEST_F(Rollback, AStoppedRunCarriesOnFromItsRecordedProgress) {
  JobWorker worker(db, dir / "catalog", compacting());
  const std::string source = reclaim(worker, true);
  // The archive goes, then the run stops before its folder is synced.
  base::inject_fs_fault({.operation = base::FsOperation::Fsync,
                         .path_contains = families.filename().string(),
                         .error = EIO});
  // The fault matches paths containing "gguf-families". The two retirements restore into the
  // models folder and finish, so the run breaks in the third action, after the archive was
  // deleted.
  const std::string first = enqueue_rollback(source, "first");
  EXPECT_EQ(run(worker, first).at("status"), Json("failed"));
  // Must be cleared before the second run, which would otherwise hit the same error.
  base::clear_fs_faults();
  // The archive is gone although its action does not count as completed: two of three are listed.
  // The next run therefore has to cope with a missing file.
  EXPECT_FALSE(base::lstat_path(archive));
  Json checkpoint = repo.checkpoint(source);
  EXPECT_EQ(checkpoint.at("completed_rollback_actions").size(), 2u);
  EXPECT_EQ(checkpoint.find("rolled_back_by"), nullptr);
  const std::string archive_action = "lmstudio-archive:" + archive.string();
  const Json& progress = checkpoint.at("rollback_action_progress").at(archive_action);
  // Before deleting, the rollback records the ownership data of the archive it is about to remove.
  // An archive missing without such a record is reported as removed false, as the action loop test
  // shows; with it, the second run reports removed true.
  EXPECT_EQ(progress.at("archive_removal_admitted"),
            checkpoint.at("rollback_actions").at(0).at("archive_ownership"));

  // The action in progress is carried on even with a cancel request; it is the last one, so the
  // run completes.
  const std::string second = enqueue_rollback(source, "second");
  // Claimed by hand instead of through run_one, so that the cancel request can be placed between
  // the claim and the work.
  const Json claimed = *repo.claim_next();
  ASSERT_EQ(claimed.at("id"), Json(second));
  repo.request_cancel(second);
  const JobOutcome outcome = worker.local_models_rollback(claimed);
  const JsonArray& actions = outcome.result.at("actions").as_array();
  ASSERT_EQ(actions.size(), 3u);
  // Those of the earlier run first, from their stored results, then the one finished now.
  EXPECT_EQ(actions[0].at("result").at("source"), Json(family.child.string()));
  EXPECT_EQ(actions[2].at("action_id"), Json(archive_action));
  // True even though the file was already gone when this run began, because the deletion belongs
  // to the same recorded action.
  EXPECT_EQ(actions[2].at("result").at("removed"), Json(true));
  expect_originals_back();
  EXPECT_EQ(repo.checkpoint(source).at("rolled_back_by"), Json(second));
}

// Two reclaims share one archive: the first made it, the second retired its originals into it. The
// test tries the rollbacks in the wrong order, then in the right one.
TEST_F(Rollback, AnArchiveAnotherReclaimRetiredIntoStaysUntilThatOneIsRolledBack) {
  JobWorker worker(db, dir / "catalog", compacting());
  const std::string protect_only = reclaim(worker, false, "first");
  // A second copy of the same family, compacted into the archive the first reclaim made.
  const testing::LMStudioFamily copy = testing::write_lmstudio_family(models / "copy");
  Json parameters = reclaim_parameters(true);
  // Just the members change. The family name stays "tiny", so this reclaim arrives at the archive
  // that already exists.
  parameters.at("lmstudio_families").at(0)["members"] = testing::family_members(copy);
  const std::string compacted =
      enqueue_job(repo, "local_models_reclaim", "second", parameters.as_object());
  ASSERT_TRUE(worker.run_one());
  ASSERT_EQ(repo.get(compacted)->at("status"), Json("completed"));
  ASSERT_FALSE(base::lstat_path(copy.child));
  // Two retirements and no archive entry, since this reclaim did not create the archive. That is
  // why its rollback later leaves the file in place.
  ASSERT_EQ(repo.checkpoint(compacted).at("rollback_actions").size(), 2u);  // no archive of its own

  // The first reclaim's originals are all in place, yet its archive now holds the only copy of
  // the second one's.
  const std::string first = enqueue_rollback(protect_only, "first-rollback");
  EXPECT_EQ(run(worker, first).at("status"), Json("failed"));
  // Called a second time, directly, to read the exception text. The refusal repeats because the
  // archive is still held.
  EXPECT_EQ(message_of([&] { worker.local_models_rollback(*repo.get(first)); }),
            "LM Studio rollback archive still holds retired originals");
  ASSERT_TRUE(base::lstat_path(archive));
  // The refused rollback must not mark the reclaim as undone, or the later attempt would have
  // nothing left to do.
  EXPECT_EQ(repo.checkpoint(protect_only).find("rolled_back_by"), nullptr);

  const std::string second = enqueue_rollback(compacted, "second-rollback");
  ASSERT_EQ(run(worker, second).at("status"), Json("completed"));
  // Both families come from the same fixture writer, so the bytes recorded for the first child
  // serve as the expected bytes of the copy.
  EXPECT_EQ(base::testing::read_file(copy.child), originals.at(family.child).first);
  EXPECT_TRUE(base::lstat_path(archive));  // not the second reclaim's to remove
  // With the second reclaim's retirements undone nothing holds the archive any more, so a new
  // rollback job for the first reclaim succeeds where the earlier one failed.
  const std::string again = enqueue_rollback(protect_only, "first-again");
  ASSERT_EQ(run(worker, again).at("status"), Json("completed"));
  EXPECT_FALSE(base::lstat_path(archive));
  expect_originals_back();
}

TEST_F(Rollback, TheFrameRefusesWhatItCannotBindAndWaitsForARunningReclaim) {
  JobWorker worker(db, dir / "catalog");
  const std::string source = reclaim_with(JsonArray{});
  const std::string malformed = "automatic local model rollback parameters are malformed";
  const std::string unavailable = "automatic local model rollback source is unavailable";
  const std::string other = reclaim_with(JsonArray{});
  const std::string bound = enqueue_rollback(source, "bound");
  // Ties the job `bound` to `source` in its stored summary. The row "summary naming another
  // reclaim" relies on this: its parameters and artifact both name `other` and agree, so the
  // summary is what contradicts them.
  repo.refresh_rollback_summary(source, bound);
  const std::string not_reclaim = enqueue_job(repo, "verify", "verify", JsonObject{});
  struct Case {
    const char* name;
    Json job;
    std::string message;
  };
  // Builds a bare job record. Operation and artifact are added on request; a record without them
  // is accepted, as the reclaim without actions below shows, so the other rows reach the check
  // they are meant for.
  const auto job_of = [](const std::string& id, Json source_id,
                         std::optional<std::string> artifact = std::nullopt) {
    JsonObject job{{"id", Json(id)}, {"parameters", JsonObject{{"source_job_id", source_id}}}};
    if (artifact) {
      job.insert_or_assign("operation", Json("local_models_rollback"));
      job.insert_or_assign("artifact_id", Json(*artifact));
    }
    return Json(std::move(job));
  };
  const std::string upper = [&] {
    std::string text = source;
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // The first four rows fail on the form or binding of the request. The last two carry a
  // well-formed id and fail on the lookup: 32 times "a" names no job, and the verify job exists
  // but is of the wrong kind.
  const std::vector<Case> cases = {
      {"source id a number", job_of(source, Json(7)), malformed},
      {"source id in capitals", job_of(source, Json(upper)), malformed},
      {"artifact of another reclaim", job_of(bound, Json(source), "rollback:" + other), malformed},
      {"summary naming another reclaim", job_of(bound, Json(other), "rollback:" + other),
       malformed},
      {"no such job", job_of(source, Json(std::string(32, 'a'))), unavailable},
      {"not a reclaim", job_of(source, Json(not_reclaim)), unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // message_of would not do here, because the exception type counts too. The invalid_argument
    // handler has to come first, since std::exception would catch it as well.
    try {
      worker.local_models_rollback(c.job);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "another error: " << error.what();
    }
  }

  // A reclaim without actions is simply marked rolled back.
  const JobOutcome empty = worker.local_models_rollback(job_of(bound, Json(source)));
  EXPECT_EQ(empty.result.at("actions"), Json(JsonArray{}));
  EXPECT_EQ(repo.checkpoint(source).at("rolled_back_by"), Json(bound));

  // A rollback of a reclaim that is still running waits; cancelled meanwhile, it ends touching
  // nothing.
  const std::string running = reclaim_with(JsonArray{
      JsonObject{{"id", Json("lmstudio-archive:x")}, {"type", Json("lmstudio_archive")}}});
  // Set back to running after reclaim_with marked it completed. Nothing in this test will ever
  // finish it, so the cancel request below is what ends the wait.
  set_status(running, "running");
  const Json waiting = claimed_rollback(running);
  repo.request_cancel(waiting.at("id").as_string());
  EXPECT_THROW(worker.local_models_rollback(waiting), JobCancelled);
  // No progress entry means that the action was not even started.
  EXPECT_EQ(repo.checkpoint(running).find("rollback_action_progress"), nullptr);
}

TEST_F(Rollback, TheActionLoopSkipsStopsAndRefusesByTheRecordedEntries) {
  JobWorker worker(db, dir / "catalog");
  // No reclaim runs in this test, so this archive was never created. Undoing the entry succeeds
  // and reports removed false, which makes it a harmless action for the cases below.
  const Json archive_gone = JsonObject{{"id", Json("lmstudio-archive:gone")},
                                       {"type", Json("lmstudio_archive")},
                                       {"archive", Json(archive.string())}};
  // An entry that is no mapping stops the loop when reached; the newer ones are undone by then,
  // and an id that is not text is passed over.
  std::string id =
      reclaim_with(JsonArray{Json("not an action"), archive_gone,
                             JsonObject{{"id", Json(5)}, {"type", Json("lmstudio_archive")}}});
  // Traced from the end of the list: the entry with id 5 is passed over, "lmstudio-archive:gone"
  // is undone and recorded, then the plain string throws. What was finished before the error stays
  // in the checkpoint.
  EXPECT_EQ(message_of([&] { worker.local_models_rollback(claimed_rollback(id)); }),
            "automatic local model rollback action is malformed");
  Json checkpoint = repo.checkpoint(id);
  EXPECT_EQ(checkpoint.at("completed_rollback_actions"),
            Json(JsonArray{Json("lmstudio-archive:gone")}));
  EXPECT_EQ(checkpoint.at("rollback_action_progress").at("lmstudio-archive:gone").at("result"),
            Json(JsonObject{{"archive", Json(archive.string())}, {"removed", Json(false)}}));

  // An unknown kind is refused after its progress is recorded.
  id = reclaim_with(JsonArray{JsonObject{{"id", Json("x")}, {"type", Json("something")}}});
  EXPECT_EQ(message_of([&] { worker.local_models_rollback(claimed_rollback(id)); }),
            "automatic local model rollback action is unsupported");
  EXPECT_NE(repo.checkpoint(id).at("rollback_action_progress").find("x"), nullptr);

  // An action changed after its progress was recorded is refused before its undo.
  const Json original = archive_gone;
  // The progress holds the SHA-256 of the original entry's canonical JSON, while the listed entry
  // keeps the same id but names another archive. The digests differ, so the handler refuses
  // instead of applying old progress to a different action.
  Json changed = original;
  changed["archive"] = (families / "other.gguffamily.vellox").string();
  id = reclaim_with(
      JsonArray{changed},
      JsonObject{{"rollback_action_progress",
                  JsonObject{{"lmstudio-archive:gone",
                              JsonObject{{"action_sha256",
                                          format::sha256_bytes(format::canonical_json(original))},
                                         {"registrations", JsonObject{}}}}}}});
  EXPECT_EQ(message_of([&] { worker.local_models_rollback(claimed_rollback(id)); }),
            "rollback action identity changed");

  // Completed in an earlier version, without a stored result.
  id = reclaim_with(
      JsonArray{archive_gone},
      JsonObject{{"completed_rollback_actions", JsonArray{Json("lmstudio-archive:gone")}}});
  // The id is listed as completed but has no progress entry, so the undo is not run again and a
  // marker takes the place of the result.
  EXPECT_EQ(
      worker.local_models_rollback(claimed_rollback(id)).result.at("actions"),
      Json(JsonArray{JsonObject{{"action_id", Json("lmstudio-archive:gone")},
                                {"type", Json("lmstudio_archive")},
                                {"result", JsonObject{{"completed_in_earlier_version", true}}}}}));

  // A new action is not started once cancellation was requested.
  id = reclaim_with(JsonArray{archive_gone});
  // Unlike the interrupted archive removal in the earlier test, this action has no recorded
  // progress, so the cancel request wins.
  const Json cancelled = claimed_rollback(id);
  repo.request_cancel(cancelled.at("id").as_string());
  EXPECT_THROW(worker.local_models_rollback(cancelled), JobCancelled);
  EXPECT_EQ(repo.checkpoint(id).find("rollback_action_progress"), nullptr);
}

// Feeds the handler damaged actions one by one. Each must fail with its own message, leave the
// archive unchanged and complete nothing.
TEST_F(Rollback, EachUndoProcedureRefusesWhatItCannotProve) {
  JobWorker worker(db, dir / "catalog", compacting());
  // Compact is false, so the archive exists while both originals stay in place. The action
  // recorded for it is a valid one, and rows derived from it differ in a single member that
  // explains the refusal.
  const std::string source = reclaim(worker, false);
  const Json recorded = repo.checkpoint(source).at("rollback_actions").at(0);
  fs::create_directories(families);
  // Takes the action by value, so `recorded` itself stays intact for the following rows.
  const auto with = [](Json action, const std::string& key, Json value) {
    action[key] = std::move(value);
    return action;
  };
  // Moves the first original to another path and leaves the rest of its record alone. The local
  // `originals` hides the fixture member of the same name inside this lambda.
  const auto with_source = [&](const Json& action, const fs::path& path) {
    Json originals = action.at("original_sources");
    originals.at(0)["source"] = path.string();
    return with(action, "original_sources", originals);
  };
  fs::create_directories(families / "folder.vellox");
  // The links lead to the genuine archive and the genuine parent, so these rows are refused for
  // being links and not for what they point to.
  base::testing::make_symlink(archive, families / "link.vellox");
  base::testing::make_symlink(family.parent, models / "parent-link.gguf");
  // The file has to exist, so that its location is the reason for the refusal and not its absence.
  base::testing::write_file(elsewhere.path() / "outside.gguf", "x");
  struct Case {
    const char* name;
    Json action;
    std::string message;
  };
  // Rows differ in how far they get. "Original changed" names an existing file in the right folder
  // whose bytes do not match the record. The last Ollama row has a non-empty list without repeats
  // and creates nothing outside it, so it passes the form checks and fails on the missing
  // registration.
  const std::vector<Case> cases = {
      {"retirement without a receipt",
       JsonObject{{"id", Json("r")}, {"type", Json("lmstudio_retirement")}, {"format", "gguf"}},
       "LM Studio rollback action is malformed"},
      {"retirement of another format",
       JsonObject{{"id", Json("r")},
                  {"type", Json("lmstudio_retirement")},
                  {"format", "safetensors"},
                  {"receipt", "/r.json"}},
       "LM Studio rollback action is malformed"},
      {"archive a link", with(recorded, "archive", Json((families / "link.vellox").string())),
       "LM Studio rollback archive is a symlink"},
      {"archive empty", with(recorded, "archive", Json("")),
       "LM Studio rollback archive escapes its root"},
      {"archive outside its folder",
       with(recorded, "archive", Json((elsewhere.path() / "outside.gguf").string())),
       "LM Studio rollback archive escapes its root"},
      {"archive a folder", with(recorded, "archive", Json((families / "folder.vellox").string())),
       "LM Studio rollback archive is unsafe"},
      {"no ownership", with(recorded, "archive_ownership", Json()),
       "LM Studio rollback lacks original custody evidence"},
      {"no originals", with(recorded, "original_sources", Json(JsonArray{})),
       "LM Studio rollback lacks original custody evidence"},
      {"original a link", with_source(recorded, models / "parent-link.gguf"),
       "LM Studio rollback original is a symlink"},
      {"original outside the models folder",
       with_source(recorded, elsewhere.path() / "outside.gguf"),
       "LM Studio rollback original escapes its root"},
      {"original the models folder", with_source(recorded, models),
       "LM Studio rollback original escapes its root"},
      {"original missing", with_source(recorded, models / "missing.gguf"),
       "No such file or directory"},
      {"original changed", with_source(recorded, family.child),
       "LM Studio rollback original is not fully restored"},
      {"archive replaced",
       with(recorded, "archive_ownership",
            with(recorded.at("archive_ownership"), "sha256", Json(std::string(64, '0')))),
       "LM Studio rollback archive custody changed"},
      {"ComfyUI without a registration",
       JsonObject{{"id", Json("d")}, {"type", Json("diffusion_registration")}},
       "ComfyUI rollback action is malformed"},
      {"ComfyUI",
       JsonObject{{"id", Json("d")},
                  {"type", Json("diffusion_registration")},
                  {"registration_id", Json("reg")},
                  {"remove_protection", Json(true)}},
       "ComfyUI rollback registration is unavailable"},
      {"Ollama without registrations",
       JsonObject{{"id", Json("o")},
                  {"type", Json("ollama_compaction")},
                  {"registration_ids", Json(JsonArray{})},
                  {"created_registration_ids", Json(JsonArray{})}},
       "Ollama rollback action is malformed"},
      {"Ollama with a repeated registration",
       JsonObject{{"id", Json("o")},
                  {"type", Json("ollama_compaction")},
                  {"registration_ids", Json(JsonArray{Json("a"), Json("a")})},
                  {"created_registration_ids", Json(JsonArray{})}},
       "Ollama rollback action is malformed"},
      {"Ollama creating an unknown registration",
       JsonObject{{"id", Json("o")},
                  {"type", Json("ollama_compaction")},
                  {"registration_ids", Json(JsonArray{Json("a")})},
                  {"created_registration_ids", Json(JsonArray{Json("b")})}},
       "Ollama rollback action is malformed"},
      {"Ollama without the registration or its checkpoint",
       JsonObject{{"id", Json("o")},
                  {"type", Json("ollama_compaction")},
                  {"registration_ids", Json(JsonArray{Json("a")})},
                  {"created_registration_ids", Json(JsonArray{Json("a")})},
                  {"archive_created", Json(false)}},
       "Ollama rollback registration is unavailable"},
  };
  const std::string archive_sha256 = base::sha256_file_hex(archive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reclaim for each row keeps the progress recorded by one row from influencing the
    // next.
    const std::string id = reclaim_with(JsonArray{c.action});
    // Matched as a part of the text because the missing original produces a system error, whose
    // message may hold more than the expected words.
    EXPECT_THAT(message_of([&] { worker.local_models_rollback(claimed_rollback(id)); }),
                ::testing::HasSubstr(c.message));
    EXPECT_EQ(base::sha256_file_hex(archive), archive_sha256);  // the archive stays
    // The list is absent altogether, not merely empty: a refused action must never count as done.
    EXPECT_EQ(repo.checkpoint(id).find("completed_rollback_actions"), nullptr);
  }
  expect_originals_back();
}

}  // namespace
}  // namespace vellox::console::worker
