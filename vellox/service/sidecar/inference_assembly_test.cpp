/*
 * Builds the inference supervisor as the service does at start-up, over a temporary folder with a
 * fake worker pack, one small LM Studio model and an empty folder for network models. The tests
 * run jobs to their end, damage the pack's manifest, add models while the supervisor lives, and
 * pass an agent client to get the network shape. Supervisors in one test share the same store
 * under the state folder, and those that were started are closed before the next is built.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/fs.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/inference/supervisor.hpp"
#include "vellox/inference/testing/selection_fixture.hpp"
#include "vellox/inference/testing/worker_fixture.hpp"
#include "vellox/service/sidecar/sidecar.hpp"
#include "vellox/testing/fixtures.hpp"
#include "vellox/testing/network_models.hpp"

namespace {

using base::Json;
namespace fs = std::filesystem;
namespace inference = vellox::inference;

// A runtime folder with the test engine pack, an LM Studio models root with one model, and a
// console database path in a state folder.
class InferenceAssembly : public ::testing::Test {
 protected:
  // The environment variables point model discovery at the temporary folders, so models installed
  // on the machine do not change the counts. Parent folders are made before their children.
  InferenceAssembly()
      : root_(base::real_path_strict(dir_.path())),
        environment_({{"VELLOX_LMSTUDIO_MODELS", (root_ / "models").string()},
                      {"VELLOX_RAZOD_MODEL_ROOT", (root_ / "network-models").string()}}) {
    base::testing::make_dir(root_ / "runtime");
    base::testing::make_dir(root_ / "state");
    base::testing::make_dir(root_ / "models");
    base::testing::make_dir(root_ / "models" / "pub");
    base::testing::make_dir(root_ / "models" / "pub" / "tiny");
    base::testing::make_dir(root_ / "network-models");
    base::testing::write_file(root_ / "models" / "pub" / "tiny" / "tiny-Q8_0.gguf",
                              vellox::testing::gguf_model_file(
                                  {{"general.architecture", std::string("llama")},
                                   {"llama.context_length", std::uint32_t{4096}},
                                   {"tokenizer.chat_template", std::string("{{ messages }}")}},
                                  {{"w", 8, 32, base::Bytes(34, 3)}}));
    pack_ = inference::testing::TestEnginePack::create(root_ / "runtime",
                                                       inference::testing::fake_worker_program());
  }

  // Passes neither a selection source nor an agent, so this is the local shape. The explicit
  // runtime folder keeps it from looking beside the test executable.
  std::shared_ptr<inference::supervisor::VelloxRuntimeSupervisor> build() {
    return sidecar::build_inference_supervisor(root_ / "state" / "console.db", root_ / "runtime");
  }
  fs::path manifest() const { return pack_.root / "engine-pack.json"; }

  // The order of declaration matters: root_ is computed from dir_ and environment_ from root_, and
  // members are initialized in this order.
  base::testing::TempDir dir_;
  fs::path root_;
  base::testing::ScopedEnvironment environment_;
  inference::testing::TestEnginePack pack_;
};

TEST_F(InferenceAssembly, ThePackBesideTheServiceRunsJobsOnTheModelsOfLmStudio) {
  const auto supervisor = build();
  supervisor->start();
  EXPECT_EQ(supervisor->status().at("state"), Json("ready"));
  const Json models = supervisor->public_models();
  // The one model is the tiny file from the fixture; the network folder is still empty.
  ASSERT_EQ(models.at("count"), Json(1));
  inference::contracts::CreateLocalInferenceRequestV1 request;
  // The id is taken from the public list because the service assigns it; the test cannot name it
  // beforehand.
  request.model_id = models.at("models").at(0).at("id").as_string();
  request.text = "Say hello";
  request.intent = {.surface = "model_lab",
                    .pack_id = "writing.basic-1",
                    .pack_version = 3,
                    .mode = "benchmark",
                    .trial_profile = "explore"};
  const std::string job = supervisor->submit(request, Json("start-up")).at("job_id").as_string();
  Json result;
  // Waits for any terminal state, not just success, so a failed job shows up at once in the state
  // check below and not as a timeout. `result` keeps the last snapshot for the checks that follow.
  ASSERT_TRUE(base::testing::eventually([&] {
    result = supervisor->public_snapshot(job);
    return inference::contracts::TERMINAL_STATES.contains(result.at("state").as_string());
  }));
  EXPECT_EQ(result.at("state"), Json("completed"));
  EXPECT_EQ(result.at("output").at("text"), Json("Hello, world"));
  // The receipt lies beside the job store, in a file named after the job.
  EXPECT_TRUE(fs::exists(root_ / "state" / "inference" / "receipts" / (job + ".json")));
  supervisor->close();
}

TEST_F(InferenceAssembly, ASelectionSourceResolvesTasksToTheModelsFoundAtStartUp) {
  inference::contracts::CreateTaskInferenceRequestV1 task;
  task.text = "Say hello";
  task.intent = {.surface = "model_lab",
                 .pack_id = "writing.basic-1",
                 .pack_version = 3,
                 .mode = "benchmark",
                 .trial_profile = "reproducible"};
  task.family = "writing";
  task.language = "en";
  // Without a source no task is resolved.
  {
    const auto unresolved = build();
    unresolved->start();
    EXPECT_THROW(unresolved->submit(task, Json("no-source")),
                 inference::supervisor::InferenceRuntimeUnavailableError);
    unresolved->close();
  }

  // Uses the same registry call as the service, so the capsule id and registration match what the
  // supervisor will find by itself.
  const auto found =
      inference::capsules::TextCapsuleRegistry::from_lmstudio(root_ / "models").registrations();
  ASSERT_EQ(found.size(), 1u);
  // The authority is built from this capsule and from the worker spec of the pack on disk, the
  // same two things the supervisor loads. It is declared before the supervisor and so outlives it.
  const inference::testing::LocalSelectionAuthority authority(
      found[0].second,
      inference::engine_pack::CertifiedEnginePack::open(pack_.root, pack_.manifest)
          .worker_factory()
          ->spec(),
      {.context_tokens = 512,
       .output_tokens = 256,
       .output_reserve_band = "interactive-medium-v0",
       .placement_profile = "cpu-v0"});
  const auto supervisor = sidecar::build_inference_supervisor(
      root_ / "state" / "console.db", root_ / "runtime", authority.source());
  supervisor->start();
  const Json accepted = supervisor->submit(task, Json("with-source"));
  const std::string job = accepted.at("job_id").as_string();
  Json result;
  ASSERT_TRUE(base::testing::eventually([&] {
    result = supervisor->public_snapshot(job);
    return inference::contracts::TERMINAL_STATES.contains(result.at("state").as_string());
  }));
  EXPECT_EQ(result.at("state"), Json("completed")) << base::write_json(result);
  // The task named no model, so the stored id shows that the source's choice was the one that ran.
  EXPECT_EQ(supervisor->database().get_job(job).capsule_id, found[0].first);
  supervisor->close();
}

TEST_F(InferenceAssembly, AManifestThatCannotBeTrustedLeavesTheServiceWithoutAWorker) {
  // Kept from before the first change, because the cases below start from this text or overwrite
  // it.
  const std::string good = base::testing::read_file(manifest());
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"absent", [&] { fs::remove(manifest()); }},
      {"a link",
       [&] {
         // The linked file holds the valid manifest, so being a link is the only reason left to
         // refuse it.
         base::testing::write_file(root_ / "elsewhere.json", good);
         fs::remove(manifest());
         base::testing::make_symlink(root_ / "elsewhere.json", manifest());
       }},
      {"empty", [&] { base::testing::write_file(manifest(), ""); }},
      {"over 64 KiB",
       [&] {
         // Spaces after the JSON do not change its meaning; the file is 65537 bytes, one over the
         // limit, and is refused for its size alone.
         base::testing::write_file(manifest(), good + std::string(65537 - good.size(), ' '));
       }},
      {"a key repeated deep inside",
       [&] {
         std::string text = good;
         // Turns the first "path" key into two, the added one with the value "x" and then the
         // original with its own value.
         text.replace(text.find("\"path\""), 6, "\"path\":\"x\",\"path\"");
         base::testing::write_file(manifest(), text);
       }},
      {"not UTF-8", [&] { base::testing::write_file(manifest(), "{\"a\":\"\xff\"}"); }},
      {"a changed worker",
       [&] { std::ofstream(pack_.root / "bin" / "vellox-worker", std::ios::app) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change has to come before build(), because the pack is opened and checked while the
    // supervisor is being built.
    c.change();
    const auto supervisor = build();
    EXPECT_EQ(supervisor->status().at("state"), Json("runtime_unavailable"));
    // Models are discovered independently of the pack, so the tiny model is still counted although
    // nothing can run it.
    EXPECT_EQ(supervisor->status().at("compatible_model_count"), Json(1));
    // Each case starts from a new pack, so one change cannot cause the refusal expected of the
    // next.
    fs::remove_all(pack_.root);
    pack_ = inference::testing::TestEnginePack::create(root_ / "runtime",
                                                       inference::testing::fake_worker_program());
  }
  // Exactly 64 KiB of manifest is still read.
  base::testing::write_file(manifest(), good + std::string(65536 - good.size(), ' '));
  EXPECT_EQ(build()->status().at("state"), Json("ready"));
}

TEST_F(InferenceAssembly, TheModelsTheAgentMaterializedJoinThoseOfLmStudio) {
  // The context length goes into the file, so the two network models differ in content and from
  // the fixture's model.
  const auto gguf = [](std::uint32_t context) {
    const base::Bytes bytes = vellox::testing::gguf_model_file(
        {{"general.architecture", std::string("llama")},
         {"llama.context_length", context},
         {"tokenizer.chat_template", std::string("{{ messages }}")}},
        {{"w", 8, 32, base::Bytes(34, 5)}});
    return std::string(bytes.begin(), bytes.end());
  };
  vellox::testing::write_network_model(root_ / "network-models",
                                       vellox::testing::network_plan_id(1),
                                       {{"small-Q8_0.gguf", gguf(2048)}});
  const auto supervisor = build();
  // One model from LM Studio and one from the network folder.
  EXPECT_EQ(supervisor->public_models().at("count"), Json(2));

  // A second network model appears at the supervisor's next refresh of its capsules.
  vellox::testing::write_network_model(root_ / "network-models",
                                       vellox::testing::network_plan_id(2),
                                       {{"other-Q8_0.gguf", gguf(1024)}});
  // The same supervisor reports the new model without being rebuilt, through the discovery
  // function it was given at start-up.
  EXPECT_EQ(supervisor->public_models().at("count"), Json(3));
}

}  // namespace

// With an agent client the service takes the network-native shape, even beside a valid pack and
// LM Studio models: no capsules, no worker, and a status that asks the network resolver (here an
// absent agent, so the network path is unavailable and serves no task).
TEST_F(InferenceAssembly, AnAgentClientGivesTheNetworkNativeShape) {
  auto agent = std::make_shared<vellox::console::razod::UnavailableRazodAgentClient>();
  // The empty braces are the selection source. They must stay empty, since a source would select
  // the local shape even with an agent.
  auto supervisor = sidecar::build_inference_supervisor(root_ / "state" / "console.db",
                                                        root_ / "runtime", {}, agent);
  supervisor->start();
  const Json status = supervisor->status();
  EXPECT_EQ(status.at("state"), Json("runtime_unavailable"));
  // The tiny model is on disk, yet none is counted, because this shape is built without capsules.
  EXPECT_EQ(status.at("compatible_model_count"), Json(0));
  // The list is present but empty; in the local shape at the end of this test the key is missing
  // altogether.
  EXPECT_EQ(status.at("automatic_tasks"), Json::array());
  EXPECT_EQ(supervisor->public_models().at("count"), Json(0));
  EXPECT_EQ(supervisor->database().path(), root_ / "state" / "inference" / "runtime-v0.db");
  // A local request is not what the network runs.
  inference::contracts::CreateLocalInferenceRequestV1 local{
      .model_id = std::string(64, 'a'),
      .text = "hello",
      .intent = {.surface = "model_lab",
                 .pack_id = "writing.basic-1",
                 .pack_version = 3,
                 .mode = "benchmark",
                 .trial_profile = "reproducible"}};
  // The text and intent are filled in as for a normal job, but this shape has no local worker to
  // give the request to.
  EXPECT_THROW(supervisor->submit(local, Json("key-1")),
               inference::supervisor::InferenceRuntimeUnavailableError);
  supervisor->close();

  // Without one, the local shape: its status has no task list at all.
  auto local_shape = build();
  local_shape->start();
  EXPECT_EQ(local_shape->status().find("automatic_tasks"), nullptr);
  local_shape->close();
}
