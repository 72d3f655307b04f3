// The ComfyUI jobs and the reclaim's ComfyUI phase through the real worker, a real job queue, a
// real ComfyUI tree and catalog, and a fake ComfyUI on loopback; then the rollback job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/testing/comfyui_fixture.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using jobs::testing::JobsTest;
using testing::enqueue_job;

constexpr const char* POLICY = "archive-restore-runtime-inference-journal-v1";

// Each test drives the worker through the job queue and reads the outcome back from the
// repository, while tree.manager() opens the same state beside it to prepare or inspect
// registrations.
class ComfyUIJobs : public JobsTest {
 protected:
  // An initializer instead of SetUp work, because the tree has no default path to start from. It
  // can use `dir` since the base class is built before this member. The state folder is moved to
  // the database's folder, where the worker's manager looks; otherwise the test and the worker
  // would see different registries.
  vellox::testing::ComfyUITree tree = [this] {
    vellox::testing::ComfyUITree made{fs::canonical(dir.path()) / "machine"};
    made.state = fs::canonical(dir.path());  // the folder of the console database
    return made;
  }();
  vellox::testing::FakeComfyUI comfy;
  std::unique_ptr<base::testing::ScopedEnvironment> env;
  void SetUp() override {
    base::testing::make_dir(tree.top);
    tree.build();
    // Needs the fake server's address, so `comfy` must exist first. As `env` is declared after it,
    // `env` is also destroyed before it.
    env = tree.environment(comfy.url());
    // The storage budget reads the disk's free space; these jobs must not depend on the machine.
    base::set_free_space_override(
        [](const fs::path&) -> std::optional<std::uint64_t> { return std::uint64_t{1} << 40; });
  }
  void TearDown() override { base::clear_fs_faults(); }
  // Passes no planner, so protection that needs one cannot run inside the worker; one test below
  // depends on that.
  JobWorker worker() { return JobWorker(db, tree.catalog); }
  // Runs one job to its end and returns its final record. The counter gives each call its own key
  // ("k1", "k2" and so on), so evicting the same model twice makes two separate jobs. run_one() is
  // also true for a job that failed, so the caller must look at the status.
  Json run(JobWorker& w, const std::string& operation, JsonObject parameters) {
    const std::string id = enqueue_job(repo, operation, "k" + std::to_string(++made), parameters);
    EXPECT_TRUE(w.run_one());
    return *repo.get(id);
  }
  // The result is stored with the receipt, not in the job record, so this suits completed jobs;
  // for failed ones use message_of.
  Json result_of(const Json& job) {
    return repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  std::string message_of(const Json& job) {
    return job.at("error_detail").at("message").as_string();
  }
  int made = 0;
};

// One registration goes through the whole life of a lease, and each job depends on the one before
// it. The malformed requests come last.
TEST_F(ComfyUIJobs, EachJobDrivesOneManagerOperation) {
  // Protected through the tree's own manager, since the acquire job takes the id of an existing
  // registration.
  const std::string id = tree.manager()
                             .protect(tree.item(tree.checkpoints / "portrait.safetensors"))
                             .at("id")
                             .as_string();
  JobWorker w = worker();
  const Json acquired = run(w, "comfyui_acquire", {{"registration_id", Json(id)}});
  ASSERT_EQ(acquired.at("status"), Json("completed")) << base::write_json(acquired);
  // Load and release must both present this lease, which was made by the acquire job.
  const Json lease = result_of(acquired).at("lease");
  const std::string runtime_name = result_of(acquired).at("runtime_name").as_string();
  const Json workflow = JobWorker::comfyui_validation_workflow("checkpoints", runtime_name, 1);
  const Json loaded = run(
      w, "comfyui_load", {{"registration_id", Json(id)}, {"lease", lease}, {"workflow", workflow}});
  ASSERT_EQ(loaded.at("status"), Json("completed")) << base::write_json(loaded);
  EXPECT_EQ(result_of(loaded).at("verified"), Json(true));
  // The workflow has to arrive in ComfyUI exactly as the job's parameters gave it.
  EXPECT_EQ(comfy.prompts().back().at("prompt"), workflow);
  // The lease is still held, so the manager refuses. The same request succeeds below once the
  // lease is released.
  const Json busy = run(w, "comfyui_evict", {{"registration_id", Json(id)}});
  EXPECT_EQ(message_of(busy), "loaded or acquired ComfyUI models cannot be evicted");
  const Json released =
      run(w, "comfyui_release", {{"registration_id", Json(id)}, {"lease", lease}});
  EXPECT_EQ(result_of(released).at("evictable"), Json(true));
  const Json evicted = run(w, "comfyui_evict", {{"registration_id", Json(id)}});
  EXPECT_EQ(result_of(evicted).at("evicted"), Json(true));
  const Json recovered = run(w, "comfyui_recover", {});
  EXPECT_EQ(result_of(recovered).at("verified"), Json(true));

  // Each entry breaks one rule: 32 digits instead of 64 for an id, upper case, 64 digits instead
  // of 32 for a lease, a workflow that is no object, a lease that is no string, an unwanted
  // parameter. The last id is well formed but unknown, so it passes the worker's check and the
  // manager refuses it.
  const std::vector<std::pair<std::pair<std::string, JsonObject>, std::string>> refused = {
      {{"comfyui_acquire", {{"registration_id", Json(std::string(32, 'a'))}}},
       "ComfyUI registration parameters are malformed"},
      {{"comfyui_evict", {{"registration_id", Json(std::string(64, 'A'))}}},
       "ComfyUI registration parameters are malformed"},
      {{"comfyui_load",
        {{"registration_id", Json(id)},
         {"lease", Json(std::string(64, 'a'))},
         {"workflow", workflow}}},
       "ComfyUI load parameters are malformed"},
      {{"comfyui_load", {{"registration_id", Json(id)}, {"lease", lease}, {"workflow", Json("x")}}},
       "ComfyUI load parameters are malformed"},
      {{"comfyui_release", {{"registration_id", Json(id)}, {"lease", Json(1)}}},
       "ComfyUI release parameters are malformed"},
      {{"comfyui_recover", {{"force", Json(false)}}}, "ComfyUI recovery parameters are malformed"},
      {{"comfyui_acquire", {{"registration_id", Json(std::string(64, 'e'))}}},
       "ComfyUI registration is unavailable"},
  };
  for (const auto& [call, message] : refused) {
    const Json job = run(w, call.first, call.second);
    EXPECT_EQ(job.at("status"), Json("failed"));
    EXPECT_EQ(message_of(job), message) << call.first;
  }
}

TEST_F(ComfyUIJobs, ValidationWorkflowFixesEveryField) {
  const Json workflow =
      JobWorker::comfyui_validation_workflow("checkpoints", "model.safetensors", 2);
  // Compared as text, so field names, number types and the final newline of the canonical form are
  // all pinned.
  EXPECT_EQ(format::canonical_json(workflow.at("4")),
            R"({"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"model.safetensors"}})"
            "\n");
  // The seed is the cycle number 2 given above. "cfg" must stay 1.0 while "steps" stays 1: the
  // first is a real number, the second an integer.
  EXPECT_EQ(format::canonical_json(workflow.at("3")),
            R"({"class_type":"KSampler","inputs":{"cfg":1.0,"denoise":1.0,"latent_image":["5",0],)"
            R"("model":["4",0],"negative":["7",0],"positive":["6",0],"sampler_name":"euler",)"
            R"("scheduler":"normal","seed":2,"steps":1}})"
            "\n");
  // The other loader takes the name under a different key, "model_path".
  EXPECT_EQ(
      JobWorker::comfyui_validation_workflow("diffusers", "vellox/x/b", 1).at("4").at("inputs"),
      Json(JsonObject{{"model_path", Json("vellox/x/b")}}));
  std::vector<std::string> nodes;
  for (const auto& member : workflow.as_object()) nodes.emplace_back(member.key);
  EXPECT_THAT(nodes, ::testing::ElementsAre("3", "4", "5", "6", "7", "8", "9"));
  // A LoRA is no complete model, so no workflow is built for it.
  EXPECT_THROW(JobWorker::comfyui_validation_workflow("loras", "x", 1), errors::VelloxError);
}

TEST_F(ComfyUIJobs, ReclaimRetiresACheckpointAndTheRollbackBringsItBack) {
  const fs::path source = tree.checkpoints / "portrait.safetensors";
  // Kept in memory, because the reclaim removes the file and the rollback must restore the same
  // bytes.
  const std::string original = base::testing::read_file(source);
  const Json item = tree.item(source);
  // The worker has no planner here: the registration a earlier protection left is reused.
  const std::string id = tree.manager().protect(item).at("id").as_string();
  JobWorker w = worker();
  JsonObject diffusion_item;
  // Copies just the fields a reclaim request carries, with the values the catalog item gave.
  for (const char* key : {"source_key", "path", "category", "category_root", "root_source",
                          "runtime_name", "logical_bytes"}) {
    diffusion_item.insert_or_assign(key, item.at(key));
  }
  const std::string reclaim =
      enqueue_job(repo, "local_models_reclaim", "reclaim",
                  {{"trigger", Json("manual")},
                   {"pipeline_version", Json(2)},
                   {"verification_policy", Json(POLICY)},
                   {"diffusion_items", Json(JsonArray{Json(diffusion_item)})}},
                  1000000);
  // The whole reclaim, both cold cycles included, runs within this single call.
  ASSERT_TRUE(w.run_one());
  const Json job = *repo.get(reclaim);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  EXPECT_FALSE(fs::exists(source));
  const Json result = result_of(job);
  const Json& family = result.at("families").as_array().at(0);
  EXPECT_EQ(family.at("runtime"), Json("comfyui"));
  // The id made above must come back, which shows that the existing registration was used and no
  // second one was made.
  EXPECT_EQ(family.at("registrations"), Json(JsonArray{Json(id)}));
  const JsonArray& cycles = family.at("compaction").at("cold_cycles").as_array();
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(cycles[1].at("runtime_verified"), Json(true));
  // Two validation workflows reached ComfyUI, seeded with their cycle numbers.
  const std::vector<Json> prompts = comfy.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1].at("prompt").at("3").at("inputs").at("seed"), Json(2));
  // The rollback finds what to undo in the reclaim's checkpoint, so this must be there before the
  // rollback job runs.
  const Json actions = repo.checkpoint(reclaim).at("rollback_actions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions.as_array()[0].at("remove_protection"), Json(false));  // it existed before

  const std::string rollback =
      enqueue_job(repo, "local_models_rollback", "rollback", {{"source_job_id", Json(reclaim)}});
  // The rollback's artifact id names the job it undoes.
  sql("UPDATE job SET artifact_id = ? WHERE id = ?", {"rollback:" + reclaim, rollback});
  ASSERT_TRUE(w.run_one());
  const Json undone = *repo.get(rollback);
  ASSERT_EQ(undone.at("status"), Json("completed")) << base::write_json(undone);
  EXPECT_EQ(base::testing::read_file(source), original);
  // The registration itself outlives the rollback, in line with "remove_protection" being false,
  // and again records that the source is in place.
  EXPECT_EQ(tree.manager(false).registry().at("registrations").at(id).at("source_retained"),
            Json(true));
}

// Unlike the checkpoint above, this file has no registration to reuse, so the reclaim would first
// have to protect it and needs a planner for that.
TEST_F(ComfyUIJobs, ReclaimWithoutAPlannerFailsBeforeAnythingMoves) {
  const fs::path source = tree.loras / "style.safetensors";
  const Json item = tree.item(source);
  JsonObject diffusion_item;
  for (const char* key : {"source_key", "path", "category", "category_root", "root_source",
                          "runtime_name", "logical_bytes"}) {
    diffusion_item.insert_or_assign(key, item.at(key));
  }
  JobWorker w = worker();
  const std::string reclaim =
      enqueue_job(repo, "local_models_reclaim", "reclaim",
                  {{"trigger", Json("manual")},
                   {"pipeline_version", Json(2)},
                   {"verification_policy", Json(POLICY)},
                   {"diffusion_items", Json(JsonArray{Json(diffusion_item)})}});
  ASSERT_TRUE(w.run_one());
  const Json job = *repo.get(reclaim);
  EXPECT_EQ(job.at("status"), Json("failed"));
  EXPECT_EQ(message_of(job), "protected planner is unavailable for ComfyUI archival");
  // The failure has to come before the source is touched.
  EXPECT_TRUE(fs::exists(source));
}

}  // namespace
}  // namespace vellox::console::worker
