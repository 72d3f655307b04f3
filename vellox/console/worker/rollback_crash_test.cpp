// The rollback of a compacted LM Studio family stopped at every call that changes the disk or the
// database, each stop followed by a restarted worker that finishes it: the models root always
// ends holding every original as it was, bytes and modes, and the archive goes only after them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/internal.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::enqueue_job;

// Runs `work` in a child of its own: the harness forks for every stop, and its parent must not
// have started the verifiers' worker threads by then.
bool in_child(const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    bool ok = false;
    try {
      ok = work();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RollbackCrash : public ::testing::Test {
 protected:
  static fs::path made(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }
  base::testing::TempDir scratch;
  fs::path workspace = made(fs::canonical(scratch.path()) / "ws");
  fs::path models = workspace / "models";
  fs::path state = workspace / "state";
  fs::path archive = state / "gguf-families" / "tiny.gguffamily.vellox";
  fs::path receipts = state / "retirement-receipts";
  fs::path packed = fs::canonical(scratch.path()) / "packed.gguffamily.vellox";
  fs::path kept = fs::canonical(scratch.path()) / "reclaimed";
  base::testing::ScopedEnvironment env{{{"VELLOX_LMSTUDIO_MODELS", models.string()},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt}}};
  std::string reclaim_id;

  void SetUp() override {
    ASSERT_TRUE(in_child([&] {
      base::testing::TempDir source;
      const testing::LMStudioFamily family = testing::write_lmstudio_family(source.path());
      gguf_family::pack_gguf_family({{"q8_0", family.parent}, {"q5_0", family.child}}, packed,
                                    "q8_0");
      return true;
    }));
  }

  // What a compacting reclaim leaves: the family's archive, both originals retired into it under
  // committed journals, and a reclaim job holding the three actions in the order it recorded them.
  // Made once in a child (retiring verifies the archive on threads of its own) and kept aside;
  // `reclaimed` copies it into the emptied workspace for each stop.
  void make_reclaimed(const std::string& status) {
    const testing::LMStudioFamily family = testing::write_lmstudio_family(models);
    ::chmod(family.parent.c_str(), 0640);
    ::chmod(family.child.c_str(), 0444);
    for (const char* name : {"gguf-families", "model-cache", "retirement-receipts"}) {
      fs::create_directories(state / name);
    }
    fs::copy_file(packed, archive);
    const bool done = in_child([&] {
      const database::Database db(state / "console.db");
      const jobs::JobRepository repo(db);
      const std::string id = enqueue_job(repo, "local_models_reclaim", "reclaim", JsonObject{}, 99);
      JsonArray originals;
      std::vector<retirement::OriginalRetirement> batch;
      for (const auto& [label, path] : {std::pair{"q8_0", family.parent}, {"q5_0", family.child}}) {
        const std::string digest = base::sha256_file_hex(path);
        originals.push_back(JsonObject{
            {"source", Json(path.string())}, {"format", Json("gguf")}, {"sha256", Json(digest)}});
        batch.push_back({.source = path,
                         .label = label,
                         .expected_sha256 = digest,
                         .confirmation_sha256 = digest});
      }
      repo.append_rollback_action(
          id, JsonObject{{"id", Json("lmstudio-archive:" + archive.string())},
                         {"type", Json("lmstudio_archive")},
                         {"archive", Json(archive.string())},
                         {"archive_ownership", detail::archive_ownership(archive)},
                         {"original_sources", Json(std::move(originals))}});
      for (const Json& retired : retirement::retire_originals(batch, archive, {models}, receipts)) {
        repo.append_rollback_action(
            id, JsonObject{
                    {"id", Json("lmstudio-retirement:" + retired.at("transaction_id").as_string())},
                    {"type", Json("lmstudio_retirement")},
                    {"format", Json("gguf")},
                    {"receipt", retired.at("receipt")}});
      }
      jobs::detail::in_session(db, jobs::detail::Begin::Immediate, [&](jobs::detail::Conn& conn) {
        conn.exec("UPDATE job SET status = ?, stage = ? WHERE id = ?", {status, status, id});
      });
      // An earlier start of the service made the worker's own stores: the stops probe the
      // rollback, not their creation.
      const JobWorker worker(db, workspace / "catalog");
      return true;
    });
    if (!done) throw std::runtime_error("the reclaim could not be set up");
    {
      const database::Database db(state / "console.db");
      jobs::detail::in_session(db, jobs::detail::Begin::Deferred, [&](jobs::detail::Conn& conn) {
        reclaim_id = conn.query("SELECT id FROM job", {}).at(0).text("id");
      });
    }
    fs::copy(workspace, kept, fs::copy_options::recursive);
  }
  void reclaimed() {
    fs::copy(kept, workspace, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // A copy is a new file: the custody evidence is that of the archive the reclaim "created".
    const database::Database db(state / "console.db");
    Json checkpoint = jobs::JobRepository(db).checkpoint(reclaim_id);
    checkpoint.at("rollback_actions").at(0)["archive_ownership"] =
        detail::archive_ownership(archive);
    jobs::detail::in_session(db, jobs::detail::Begin::Immediate, [&](jobs::detail::Conn& conn) {
      conn.exec("UPDATE job SET checkpoint_json = ? WHERE id = ?",
                {base::write_json(checkpoint), reclaim_id});
    });
  }

  // The restarted service: interrupted jobs back in the queue and run; with `queue_rollback`, a
  // reclaim not yet rolled back gets the rollback the console would queue for it. True when the
  // reclaim ends rolled back with its archive gone.
  bool restart_and_finish(bool queue_rollback = true) {
    return in_child([&] {
      const database::Database db(state / "console.db");
      JobWorker worker(db, workspace / "catalog");
      worker.recover_interrupted();
      const jobs::JobRepository repo(db);
      while (worker.run_one()) {
      }
      const Json checkpoint = repo.checkpoint(reclaim_id);
      const Json* by = checkpoint.find("rolled_back_by");
      if ((by == nullptr || by->is_null()) && !queue_rollback) return false;
      if (by == nullptr || by->is_null()) {
        const std::string id =
            repo.enqueue({.operation = "local_models_rollback",
                          .artifact_id = "rollback:" + reclaim_id,
                          .idempotency_key = "restart-" + std::to_string(::getpid()),
                          .parameters = JsonObject{{"source_job_id", Json(reclaim_id)}}})
                .job.at("id")
                .as_string();
        while (worker.run_one()) {
        }
        if (repo.get(id)->at("status") != Json("completed")) return false;
      }
      return !fs::exists(fs::symlink_status(archive)) &&
             retirement::active_retirements_for(receipts, archive).empty();
    });
  }
  void expect_always_finished(const base::testing::CrashOutcome& outcome) const {
    for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
    RecordProperty("stops", std::to_string(outcome.points));
    EXPECT_GT(outcome.points, 10u);
    EXPECT_EQ(outcome.ended_old, 0u);  // every restart put the originals back
    EXPECT_EQ(outcome.new_state.count("tiny-org/tiny-GGUF/parent.gguf"), 1u);
    EXPECT_EQ(outcome.old_state.count("tiny-org/tiny-GGUF/parent.gguf"), 0u);
  }
};

TEST_F(RollbackCrash, AStoppedRollbackJobIsFinishedByTheRestartedWorker) {
  make_reclaimed("completed");
  std::string rollback_id;
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = models,
      .setup =
          [&] {
            reclaimed();
            const database::Database db(state / "console.db");
            rollback_id =
                jobs::JobRepository(db)
                    .enqueue({.operation = "local_models_rollback",
                              .artifact_id = "rollback:" + reclaim_id,
                              .idempotency_key = "rollback",
                              .parameters = JsonObject{{"source_job_id", Json(reclaim_id)}}})
                    .job.at("id")
                    .as_string();
          },
      .operation =
          [&] {
            const database::Database db(state / "console.db");
            JobWorker worker(db, workspace / "catalog");
            worker.run_one();
            if (jobs::JobRepository(db).get(rollback_id)->at("status") != Json("completed")) {
              throw std::runtime_error("rollback failed");
            }
          },
      .recover =
          [&] {
            if (!restart_and_finish()) {
              throw std::runtime_error("the restarted worker did not finish the rollback");
            }
          },
      .stop_at = base::FsOperation::Change,
      .models = {base::testing::CrashModel::ProcessDeath},
  };
  expect_always_finished(base::testing::run_crash_points(scenario));
}

TEST_F(RollbackCrash, AStoppedAutomaticRollbackIsFinishedByAQueuedOne) {
  make_reclaimed("verifying");
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = models,
      .setup = [&] { reclaimed(); },
      .operation =
          [&] {
            const database::Database db(state / "console.db");
            JobWorker worker(db, workspace / "catalog");
            const jobs::JobRepository repo(db);
            // The reclaim fails; the worker rolls it back at once.
            worker.fail_job(*repo.get(reclaim_id),
                            std::make_exception_ptr(errors::VelloxError("inference failed")));
            const Json checkpoint = repo.checkpoint(reclaim_id);
            const Json* by = checkpoint.find("rolled_back_by");
            if (by == nullptr || *by != Json(reclaim_id)) {
              throw std::runtime_error("the automatic rollback did not finish");
            }
          },
      .recover =
          [&] {
            if (!restart_and_finish()) {
              throw std::runtime_error("the queued rollback did not finish");
            }
          },
      .stop_at = base::FsOperation::Change,
      .models = {base::testing::CrashModel::ProcessDeath},
  };
  expect_always_finished(base::testing::run_crash_points(scenario));
}

// The process killed while the automatic rollback puts an original back from the archive, at the
// rename that would publish its restored copy: nobody queues a rollback after the restart, the
// start itself finishes the automatic one, the reclaim stays failed, and no half-written restore is
// left beside the originals.
TEST_F(RollbackCrash, AStoppedAutomaticRollbackIsFinishedByTheNextStart) {
  make_reclaimed("verifying");
  const fs::path folder = models / "tiny-org" / "tiny-GGUF";
  struct Stop {
    std::string name;
    base::FsOperation operation;
    std::uint64_t nth;
  };
  for (const Stop& stop :
       std::vector<Stop>{{"publishing the first original", base::FsOperation::Rename, 1},
                         {"publishing the second one", base::FsOperation::Rename, 2}}) {
    SCOPED_TRACE(stop.name);
    base::testing::clear_folder(workspace);
    reclaimed();
    ASSERT_FALSE(fs::exists(folder / "parent.gguf"));
    const bool killed = !in_child([&] {
      base::inject_fs_fault({.operation = stop.operation,
                             .nth = stop.nth,
                             .path_contains = ".materializing",
                             .error = 0,
                             .action = [](std::string_view) { ::_exit(3); },
                             .every = false});
      const database::Database db(state / "console.db");
      JobWorker worker(db, workspace / "catalog");
      const jobs::JobRepository repo(db);
      worker.fail_job(*repo.get(reclaim_id),
                      std::make_exception_ptr(errors::VelloxError("inference failed")));
      return true;
    });
    ASSERT_TRUE(killed) << "the rollback ended before the stop";
    bool half_written = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      half_written = half_written || entry.path().string().ends_with(".materializing");
    }
    EXPECT_TRUE(half_written);

    ASSERT_TRUE(restart_and_finish(/*queue_rollback=*/false));
    const database::Database db(state / "console.db");
    EXPECT_EQ(jobs::JobRepository(db).get(reclaim_id)->at("status"), Json("failed"));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(models)) {
      EXPECT_FALSE(entry.path().string().ends_with(".materializing")) << entry.path();
    }
    EXPECT_TRUE(fs::exists(folder / "parent.gguf"));
    EXPECT_TRUE(fs::exists(folder / "q5_0.gguf"));
  }
}

}  // namespace
}  // namespace vellox::console::worker
