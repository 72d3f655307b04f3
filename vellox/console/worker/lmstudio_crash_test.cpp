// LM Studio protection and retirement stopped at every file-system call that changes the disk,
// each stop followed by a restarted worker that puts the interrupted job back in the queue and
// runs it, then settles the retirement journals: the models root always ends holding the
// originals as they were, or without the retired one while its committed journal proves the
// archive that holds it. A model is never lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using testing::enqueue_job;

// Runs `work` in a child of its own: the harness forks for every stop, and its parent must not
// have started the packers' and verifiers' worker threads by then.
bool in_child(const std::function<bool()>& work) {
  base::testing::shed_freed_memory();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // An exception has to end as a failed exit status here: if it unwound further, the child would
    // carry on running the parent's tests. Leaving through _exit also skips the exit handlers and
    // stream flushing inherited from the parent.
    bool ok = false;
    try {
      ok = work();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // True only if this very child was reaped, ended by itself and returned 0, so a child killed by
  // a signal counts as failed.
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sets up the folders and the restart step that the three tests share. The members initialize in
// declaration order and build on each other: the scratch folder comes first, workspace lies in it,
// models and state lie in workspace, and the environment needs models. The packed archive lies
// outside workspace, so that it is not part of what a scenario sets up and interrupts.
class LMStudioCrash : public ::testing::Test {
 protected:
  // Returns its argument so that a member initializer can create the folder and use the path in
  // one expression.
  static fs::path made(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }
  base::testing::TempDir scratch;
  fs::path workspace = made(fs::canonical(scratch.path()) / "ws");
  fs::path models = workspace / "models";
  fs::path state = workspace / "state";
  fs::path packed = fs::canonical(scratch.path()) / "packed.gguffamily.vellox";
  base::testing::ScopedEnvironment env{{{"VELLOX_LMSTUDIO_MODELS", models.string()},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt}}};

  testing::LMStudioFamily family_in(const fs::path& root) {
    return testing::write_lmstudio_family(root);
  }
  // The service's managed folders, made by an earlier start: the stops probe the job's own steps.
  void managed_folders() {
    for (const char* name : {"gguf-families", "model-cache", "retirement-receipts"}) {
      fs::create_directories(state / name);
    }
  }
  // The name "tiny" decides the archive's file name, which the tests expect as
  // tiny.gguffamily.vellox.
  JsonObject protect_parameters(const testing::LMStudioFamily& family) {
    return JsonObject{{"name", Json("tiny")},
                      {"parent", Json("q8_0")},
                      {"members", testing::family_members(family)}};
  }
  // The restarted service's worker: interrupted jobs back in the queue, every queued job run,
  // then a recovery pass over the journals. True when all of them completed.
  bool restart_and_settle(const std::string& job_id) {
    database::Database db(state / "console.db");
    JobWorker worker(db, workspace / "catalog", testing::lmstudio_options());
    // Has to come before the run_one loop, which would otherwise find the queue without the
    // interrupted job.
    worker.recover_interrupted();
    const jobs::JobRepository repo(db);
    // Queued after the interrupted job has been put back. The process id makes the name differ
    // from one forked child to the next.
    const std::string recovery = enqueue_job(repo, "lmstudio_recover_retirements",
                                             "recover-" + std::to_string(::getpid()), JsonObject{});
    // Runs until run_one reports that it found nothing more to do.
    while (worker.run_one()) {
    }
    // An empty queue does not prove success, since a failed job leaves it too, so both statuses
    // are read back. Both jobs must exist, as the lookups are dereferenced unchecked.
    return repo.get(job_id)->at("status") == Json("completed") &&
           repo.get(recovery)->at("status") == Json("completed");
  }
  static void expect_clean(const base::testing::CrashOutcome& outcome) {
    for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
    // Guards against a scenario that passes only because it hardly reached any stop: at least five
    // are required.
    EXPECT_GT(outcome.points, 4u);
  }
};

TEST_F(LMStudioCrash, AStoppedProtectionLeavesTheOriginalsAndARestartFinishesTheArchive) {
  // Captured by reference: the setup step assigns it, and the operation and recovery steps read it
  // afterwards.
  std::string job_id;
  const fs::path archive = state / "gguf-families" / "tiny.gguffamily.vellox";
  // The root is the models folder alone, so the old and new states compared at the end describe
  // the originals, not the database or the archive written under state.
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = models,
      .setup =
          [&] {
            const testing::LMStudioFamily family = family_in(models);
            managed_folders();
            database::Database db(state / "console.db");
            job_id = enqueue_job(jobs::JobRepository(db), "lmstudio_protect", "protect",
                                 protect_parameters(family));
          },
      .operation =
          [&] {
            database::Database db(state / "console.db");
            JobWorker worker(db, workspace / "catalog", testing::lmstudio_options());
            worker.run_one();
            // Turns a job that ended in any other status into an exception, so that a failed run
            // is not taken for a finished operation.
            if (jobs::JobRepository(db).get(job_id)->at("status") != Json("completed")) {
              throw std::runtime_error("protection failed");
            }
          },
      .recover =
          [&] {
            const bool settled = in_child([&] {
              // The archive is verified only after both jobs have completed. This happens inside
              // the child because verification may start worker threads, which the forking parent
              // must not have.
              return restart_and_settle(job_id) &&
                     gguf_family::verify_gguf_family(archive).at("valid").as_bool();
            });
            if (!settled) throw std::runtime_error("the restarted worker did not finish");
          },
      .stop_at = base::FsOperation::Change,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  expect_clean(outcome);
  EXPECT_EQ(outcome.old_state, outcome.new_state);  // protection never touches the originals
}

TEST_F(LMStudioCrash, AStoppedReclaimKeepsTheOriginalsAndARestartFinishesIt) {
  std::string job_id;
  const fs::path archive = state / "gguf-families" / "tiny.gguffamily.vellox";
  // Unlike the other two scenarios, this one names its crash model: it covers process death only.
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = models,
      .setup =
          [&] {
            const testing::LMStudioFamily family = family_in(models);
            managed_folders();
            database::Database db(state / "console.db");
            JsonObject tiny = protect_parameters(family);
            // Added on top of the shared protection parameters, which do not set it.
            tiny.insert_or_assign("compact", Json(false));
            job_id = enqueue_job(
                jobs::JobRepository(db), "local_models_reclaim", "reclaim",
                JsonObject{
                    {"trigger", Json("manual")},
                    {"pipeline_version", Json(2)},
                    {"verification_policy", Json("archive-restore-runtime-inference-journal-v1")},
                    {"lmstudio_families", Json(base::JsonArray{Json(std::move(tiny))})}});
          },
      .operation =
          [&] {
            database::Database db(state / "console.db");
            JobWorker worker(db, workspace / "catalog", testing::lmstudio_options());
            worker.run_one();
            if (jobs::JobRepository(db).get(job_id)->at("status") != Json("completed")) {
              throw std::runtime_error("reclaim failed");
            }
          },
      .recover =
          [&] {
            // The same demand as for protection: the reclaim and the recovery pass complete, and
            // the family archive verifies, whichever step was interrupted.
            const bool settled = in_child([&] {
              return restart_and_settle(job_id) &&
                     gguf_family::verify_gguf_family(archive).at("valid").as_bool();
            });
            if (!settled) throw std::runtime_error("the restarted worker did not finish");
          },
      .stop_at = base::FsOperation::Change,
      .models = {base::testing::CrashModel::ProcessDeath},
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  expect_clean(outcome);
  // With compact set to false, a completed reclaim must leave the models root exactly as it found
  // it.
  EXPECT_EQ(outcome.old_state, outcome.new_state);
}

TEST_F(LMStudioCrash, AStoppedRetirementEndsWithTheOriginalOrItsProvenArchive) {
  // Packs the family once, ahead of the scenario, and in a child so that the packer's threads
  // never exist in the parent that forks for the stops.
  ASSERT_TRUE(in_child([&] {
    base::testing::TempDir source;
    const testing::LMStudioFamily family = family_in(source.path());
    gguf_family::pack_gguf_family({{"q8_0", family.parent}, {"q5_0", family.child}}, packed,
                                  "q8_0");
    return true;
  }));
  std::string job_id;
  // Assigned by the setup step and read in the recovery step, where the forked child inherits its
  // value.
  fs::path child;
  std::string child_sha256;
  {
    base::testing::TempDir source;
    // The family is written a second time just to hash its child. This relies on the fixture
    // producing the same bytes every time, because the digest is later matched against the file
    // that was retired from the models root.
    child_sha256 = base::sha256_file_hex(family_in(source.path()).child);
  }
  const fs::path archive = state / "gguf-families" / "tiny.gguffamily.vellox";
  const fs::path receipts = state / "retirement-receipts";
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = models,
      .setup =
          [&] {
            const testing::LMStudioFamily family = family_in(models);
            child = family.child;
            // The receipts folder is left to the job: it must be durable before a journal in it.
            fs::create_directories(archive.parent_path());
            // A copy of the ready archive gives the job the state that protection would have left,
            // without packing in the parent process.
            fs::copy_file(packed, archive);
            database::Database db(state / "console.db");
            job_id = enqueue_job(jobs::JobRepository(db), "lmstudio_retire", "retire",
                                 testing::retire_parameters(family.child, "q5_0"));
          },
      .operation =
          [&] {
            database::Database db(state / "console.db");
            JobWorker worker(db, workspace / "catalog", testing::lmstudio_options());
            worker.run_one();
            if (jobs::JobRepository(db).get(job_id)->at("status") != Json("completed")) {
              throw std::runtime_error("retirement failed");
            }
          },
      .recover =
          [&] {
            const bool settled = in_child([&] {
              // The original is examined only after the restarted worker has settled, as its
              // presence or absence means nothing while a job is still interrupted.
              if (!restart_and_settle(job_id)) return false;
              // Looks at the name itself without following a link.
              if (fs::exists(fs::symlink_status(child))) return true;
              // Gone: a committed journal must prove the archive that holds it.
              return retirement::find_completed_retirement(receipts, {.source = child,
                                                                      .archive = archive,
                                                                      .label = "q5_0",
                                                                      .sha256 = child_sha256,
                                                                      .approved_roots = {models}})
                  .has_value();
            });
            if (!settled) throw std::runtime_error("the restarted worker did not settle");
          },
      .stop_at = base::FsOperation::Change,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  expect_clean(outcome);
  // The recovery step accepts an original that is still present, so a retirement that did nothing
  // could pass every stop. These two checks rule that out: the file is there before the operation
  // and gone after a complete one.
  EXPECT_EQ(outcome.new_state.count("tiny-org/tiny-GGUF/q5_0.gguf"), 0u);
  EXPECT_EQ(outcome.old_state.count("tiny-org/tiny-GGUF/q5_0.gguf"), 1u);
}

}  // namespace
}  // namespace vellox::console::worker
