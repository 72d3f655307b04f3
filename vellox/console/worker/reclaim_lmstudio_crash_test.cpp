// A reclaim that proves a GGUF family through LM Studio and retires its originals, stopped at the
// file-system calls that change the user's models or their retirement journals (every one), and
// at those of its proof's cache, its LM Studio registrations and its job database (a sample that
// still holds every kind of step in every order), each stop followed by a restarted worker that
// puts the interrupted job back in the queue and runs it again: the user's models end as they were
// or retired behind committed journals that prove the archive holding them, and every retry
// finishes the reclaim, whether its original survived the stop (in place, or at its staging name
// inside the retirement) or the stopped attempt had already retired it. A model is never lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"
#include "vellox/tools/testing/fake_lms.hpp"
#include "vellox/tools/testing/fake_lmstudio_server.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using testing::enqueue_job;

// Runs `work` in a child of its own: the harness forks for every stop, and its parent must not
// have started the packers' or the fake server's threads by then.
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

WorkerOptions lms_options() {
  WorkerOptions options;
  options.lmstudio.loaded_keys = [] {
    lmstudio::LMSClient client;
    return JobWorker::lmstudio_loaded_keys(client);
  };
  return options;
}

class ReclaimCrash : public ::testing::Test {
 protected:
  static fs::path made(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }
  base::testing::TempDir scratch;
  fs::path workspace = made(fs::canonical(scratch.path()) / "ws");
  fs::path models = workspace / "models";
  fs::path state = workspace / "state";
  fs::path lms_folder = workspace / "lms";
  fs::path archive = state / "gguf-families" / "tiny.gguffamily.vellox";
  // Named after the models' folder, so that one path text names every place a retirement
  // changes.
  fs::path receipts = workspace / "tiny-GGUF-receipts";
  fs::path packed = fs::canonical(scratch.path()) / "packed.gguffamily.vellox";
  fs::path verdict = fs::canonical(scratch.path()) / "verdict.txt";
  fs::path finished = fs::canonical(scratch.path()) / "finished.txt";  // a mark per finished retry
  base::testing::ScopedEnvironment env{{{"VELLOX_LMSTUDIO_MODELS", models.string()},
                                        {"VELLOX_LMS_BINARY", (lms_folder / "lms").string()},
                                        {"VELLOX_LMSTUDIO_API_BASE", std::nullopt},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_MODEL_CACHE_BUDGET", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", receipts.string()}}};
  std::string parent_sha256;

  static std::string marks(const fs::path& file) {
    return fs::exists(file) ? base::testing::read_file(file) : std::string();
  }
  // LM Studio for this process: its command line over the workspace's state, its REST server
  // running here.
  static std::unique_ptr<vellox::testing::FakeLMStudioServer> serve(const fs::path& folder) {
    auto server = std::make_unique<vellox::testing::FakeLMStudioServer>();
    // What the fake command line answers to "server status" (its object made the folder).
    base::testing::write_file(
        folder / "lms.state" / "server.json",
        base::write_json(JsonObject{{"running", Json(true)}, {"port", Json(server->port())}}));
    return server;
  }
  // The original is in place unchanged, or retired behind a committed journal proving the
  // archive that holds it.
  bool model_kept(const testing::LMStudioFamily& family) {
    if (fs::exists(fs::symlink_status(family.parent))) {
      return base::sha256_file_hex(family.parent) == parent_sha256;
    }
    return retirement::find_completed_retirement(receipts, {.source = family.parent,
                                                            .archive = archive,
                                                            .label = "q8_0",
                                                            .sha256 = parent_sha256,
                                                            .approved_roots = {models}})
        .has_value();
  }

  // Whether every retry must finish the reclaim: from the original at its path or at its staging
  // name (the retry settles the journals first), or, once the retirement deleted it, from the
  // committed journal that proves the archive holding it.
  bool retries_finish = false;
  bool original_survived = false;
  std::uint64_t stops_before_retirement = 0;
  std::uint64_t stops_with_original = 0;

  // The original at its path, or moved aside by an unfinished retirement.
  static bool survives(const fs::path& original) {
    if (fs::exists(fs::symlink_status(original))) return true;
    const std::string staged = "." + original.filename().string() + ".vellox-retiring-";
    for (const fs::directory_entry& entry : fs::directory_iterator(original.parent_path())) {
      if (entry.path().filename().string().starts_with(staged)) return true;
    }
    return false;
  }

  // Whatever a completed reclaim's proof made is gone again: no cached copy and no registration.
  std::string proof_leftovers() const {
    std::string found;
    // Not even the emptied folders of its registrations stay in the user's models folder.
    const fs::path registrations = models / "vellox";
    if (fs::exists(fs::symlink_status(registrations))) {
      found += "the proof's registration folders were left in LM Studio; ";
    }
    const fs::path registry = state / "model-cache" / "CACHE.json";
    if (fs::exists(registry) &&
        base::parse_json(base::testing::read_file(registry)).at("entries").size() != 0) {
      found += "the proof's cached copy was left behind; ";
    }
    return found;
  }

  // The reclaim of the family "tiny" stopped at the calls that `stop` picks, each stop followed by
  // a restarted worker that puts the job back and runs it again (with the recovery of
  // retirements). A finished retry must have retired the originals behind proven journals and
  // left nothing of its proof; with `retries_finish`, a retry whose original is still in place
  // must have finished.
  base::testing::CrashOutcome run_stopped_reclaims(
      const std::function<void(base::testing::CrashScenario&)>& stop) {
    EXPECT_TRUE(in_child([&] {
      base::testing::TempDir source;
      const testing::LMStudioFamily family = testing::write_lmstudio_family(source.path());
      gguf_family::pack_gguf_family({{"q8_0", family.parent}}, packed, "q8_0");
      return true;
    }));
    {
      base::testing::TempDir source;
      const testing::LMStudioFamily family = testing::write_lmstudio_family(source.path());
      parent_sha256 = base::sha256_file_hex(family.parent);
    }
    std::string job_id;
    testing::LMStudioFamily family;
    base::testing::CrashScenario scenario{
        .workspace = workspace,
        // The user's models; the proof's own registrations beside them come and go.
        .root = models / "tiny-org",
        .setup =
            [&] {
              family = testing::write_lmstudio_family(models);
              // An archive an earlier protection wrote: the stops probe the proof and retirement.
              fs::create_directories(archive.parent_path());
              fs::create_directories(state / "model-cache");
              fs::copy_file(packed, archive);
              fs::create_directories(lms_folder);
              vellox::testing::FakeLms(lms_folder)
                  .set_config(JsonObject{{"models_root", Json(models.string())}});
              database::Database db(state / "console.db");
              job_id = enqueue_job(
                  jobs::JobRepository(db), "local_models_reclaim", "reclaim",
                  JsonObject{
                      {"trigger", Json("manual")},
                      {"pipeline_version", Json(2)},
                      {"verification_policy", Json("archive-restore-runtime-inference-journal-v1")},
                      {"lmstudio_families",
                       Json(base::JsonArray{Json(JsonObject{
                           {"name", Json("tiny")},
                           {"parent", Json("q8_0")},
                           {"compact", Json(true)},
                           {"members", Json(base::JsonArray{Json(JsonObject{
                                           {"label", Json("q8_0")},
                                           {"paths", Json(base::JsonArray{Json(
                                                         family.parent.string())})}})})}})})}});
            },
        .operation =
            [&] {
              const auto server = serve(lms_folder);
              database::Database db(state / "console.db");
              JobWorker worker(db, workspace / "catalog", lms_options());
              worker.run_one();
              if (jobs::JobRepository(db).get(job_id)->at("status") != Json("completed")) {
                throw std::runtime_error(
                    "reclaim failed: " +
                    base::write_json(jobs::JobRepository(db).get(job_id)->at("error_detail")));
              }
            },
        .recover =
            [&] {
              const bool settled = in_child([&] {
                const auto server = serve(lms_folder);
                database::Database db(state / "console.db");
                JobWorker worker(db, workspace / "catalog", lms_options());
                worker.recover_interrupted();
                const jobs::JobRepository repo(db);
                enqueue_job(repo, "lmstudio_recover_retirements",
                            "recover-" + std::to_string(::getpid()), JsonObject{});
                while (worker.run_one()) {
                }
                const Json job = *repo.get(job_id);
                std::string reason;
                if (!model_kept(family)) reason = "the model was lost; ";
                if (!gguf_family::verify_gguf_family(archive).at("valid").as_bool()) {
                  reason += "the archive no longer verifies; ";
                }
                const bool completed = job.at("status") == Json("completed");
                if (completed) {
                  base::testing::write_file(finished, marks(finished) + "x");
                  if (fs::exists(fs::symlink_status(family.parent))) {
                    reason += "the reclaim reported success with the original in place; ";
                  }
                  reason += proof_leftovers();
                } else if (retries_finish) {
                  const Json* error = job.find("error");
                  reason += "the retry did not finish (" + job.at("status").as_string() + ": " +
                            (error != nullptr ? base::write_json(*error) : std::string()) + "); ";
                }
                base::testing::write_file(verdict, reason);
                return reason.empty();
              });
              if (!settled) {
                throw std::runtime_error("the restarted worker: " +
                                         (fs::exists(verdict) ? base::testing::read_file(verdict)
                                                              : std::string("died")));
              }
            },
        .stop_at = base::FsOperation::Change,
        .after_stop =
            [&](std::uint64_t) {
              if (!fs::exists(receipts) || fs::is_empty(receipts)) ++stops_before_retirement;
              original_survived = survives(family.parent);
              if (original_survived) ++stops_with_original;
            },
        .models = {base::testing::CrashModel::ProcessDeath},
    };
    stop(scenario);
    return base::testing::run_crash_points(scenario);
  }
};

TEST_F(ReclaimCrash, AStoppedReclaimEndsWithTheOriginalsOrTheirProvenArchive) {
  const base::testing::CrashOutcome outcome =
      run_stopped_reclaims([&](base::testing::CrashScenario& scenario) {
        retries_finish = true;
        // The user's models and their journals: the proof before them changes only the cache
        // and its registrations, which the other test probes.
        scenario.stop_path_contains = "tiny-GGUF";
      });
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_GT(outcome.points, 10u);
  // Stops inside the retirement, before and after its original was deleted, are among them; the
  // complete run and every retry finished the reclaim.
  EXPECT_GT(stops_with_original, stops_before_retirement);
  EXPECT_GT(outcome.points, stops_with_original);
  EXPECT_GE(marks(finished).size(), outcome.points + 1);
  EXPECT_EQ(outcome.new_state.count("tiny-GGUF/parent.gguf"), 0u);
  EXPECT_EQ(outcome.old_state.count("tiny-GGUF/parent.gguf"), 1u);
}

// The proof's cache and registration steps and the job database's writes, too many to stop at
// each in a test: every kind of step on each, in every order, and a stride over the rest.
TEST_F(ReclaimCrash, AReclaimStoppedInItsProofOrItsDatabaseRetriesToTheEnd) {
  const base::testing::CrashOutcome outcome =
      run_stopped_reclaims([&](base::testing::CrashScenario& scenario) {
        retries_finish = true;
        scenario.stop_paths_containing = {(state / "model-cache").string(),
                                          (models / "vellox").string(),
                                          (state / "console.db").string()};
        scenario.stop_stride = 25;
      });
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_GT(outcome.points, 20u);
  EXPECT_GT(stops_before_retirement, 20u);
  // The complete run and every retry of a stop before the retirement finished the reclaim.
  EXPECT_GE(marks(finished).size(), stops_before_retirement + 1);
  EXPECT_GE(marks(finished).size(), stops_with_original + 1);
}

}  // namespace
}  // namespace vellox::console::worker
