/*
 * Runs the network model protection job against a fake planner, first in ordinary use and then
 * with the process stopped or the power cut at many points. The ordinary tests write a model
 * folder, enqueue a job and let a worker run it, then compare the job's record with the receipt in
 * the model's folder. The crash test repeats this with a new planner and a new worker at each
 * start, so only what is on disk carries over. The last test checks the rounding of the progress
 * figures alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/worker/controls.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/network/network_model_archive.hpp"
#include "vellox/testing/fake_planner.hpp"
#include "vellox/testing/fixtures.hpp"
#include "vellox/testing/network_models.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonObject;
using jobs::testing::JobsTest;
namespace fs = std::filesystem;

// Builds a GGUF file with one tensor of 60000 floats. The values repeat every 13 entries, since 7
// and 13 share no factor: 0, 0.875, 0.125 and so on, up to 1.5. Such regular data leaves the codec
// plenty to compress.
std::string repeating_gguf() {
  base::Bytes data(60000 * 4);
  for (std::size_t i = 0; i < 60000; ++i) {
    const float value = static_cast<float>((i * 7) % 13) * 0.125f;
    // The float is copied byte by byte because the buffer is plain bytes; writing through a cast
    // float pointer would break the aliasing rules.
    std::memcpy(data.data() + 4 * i, &value, 4);
  }
  const base::Bytes file = vellox::testing::gguf_file({{"w", 0, 60000, data}});
  return std::string(file.begin(), file.end());
}

// Returns the same text for any proof, so the tests need no installation key. The fields to be
// signed are ignored.
class Signer : public planning::InstallationProofSigner {
 public:
  std::string sign(const planning::ProofFields&) const override { return std::string(86, 'S'); }
};

// The fake planner, the model root and the environment are members, so they outlive the workers
// built inside a test. The root is set through the environment before any worker runs, because the
// job looks it up while running.
class NetworkProtectionJob : public JobsTest {
 protected:
  static constexpr char HOST[] = "planner.vellox.test";
  vellox::testing::FakePlanner server{dir.path(), HOST};
  fs::path root = dir / "network-models";
  base::testing::ScopedEnvironment env{{{"VELLOX_RAZOD_MODEL_ROOT", root.string()}}};

  // Builds a client that trusts only the fake server's keys and its certificate authority. The
  // host name stays the planner's own, so the TLS check runs against it, while `connect_to` sends
  // the connection to the local port of the fake server.
  std::shared_ptr<planning::PlannerClient> planner() {
    planning::PlannerKeyTable keys;
    for (const auto& [id, key] : server.key_table()) keys.emplace(id, key);
    return std::make_shared<planning::PlannerClient>(
        planning::PlannerCredential{.installation_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                    .installation_id_hash = std::string(64, 'a'),
                                    .signer = std::make_shared<Signer>()},
        planning::PlannerClientOptions{
            .endpoint = std::string("https://") + HOST + "/v3/plans",
            .timeout_seconds = 5,
            .public_keys = keys,
            .product_service_host = HOST,
            .root_bundle = server.ca_file(),
            .connect_to = {
                {.host = HOST, .port = 443, .to_host = "127.0.0.1", .to_port = server.port()}}});
  }
  Json job_of(const std::string& id) { return *repo.get(id); }
  Json result_of(const std::string& id) {
    return repo.receipt(job_of(id).at("receipt").at("id").as_string())->at("result");
  }
  // Lists the stages in the order of the job's events. Events without a stage are skipped and
  // repeats in a row are folded, because progress writes name the current stage again: verifying,
  // verifying, packing, verifying becomes verifying, packing, verifying.
  std::vector<std::string> stages_of(const std::string& id) {
    std::vector<std::string> out;
    for (const Json& event : repo.events(id)) {
      const Json* data = event.find("data");
      const Json* stage = data != nullptr ? data->find("stage") : nullptr;
      if (stage != nullptr && stage->is_string()) {
        if (out.empty() || out.back() != stage->as_string()) out.push_back(stage->as_string());
      }
    }
    return out;
  }
};

// Follows one model from its files to the protected state, then asks again with a new job and
// expects the stored receipt back.
TEST_F(NetworkProtectionJob, AMaterializedModelIsProtectedThroughItsJob) {
  const std::string plan = vellox::testing::network_plan_id(3);
  const std::string weights = repeating_gguf();
  vellox::testing::write_network_model(root, plan, {{"model.gguf", weights}, {"notes.txt", "n"}});
  jobs::EnqueueRequest request;
  request.operation = "network_model_protect";
  request.artifact_id = plan;
  request.idempotency_key = "protect-" + plan;
  request.parameters = JsonObject{{"origin_plan_id", Json(plan)}};
  // The weights plus one byte for `notes.txt`, whose whole content is "n".
  request.total_bytes = static_cast<std::int64_t>(weights.size() + 1);
  const std::string id = repo.enqueue(request).job.find("id")->as_string();

  JobWorker worker(db, dir / "catalog", {.planner = planner()});
  ASSERT_TRUE(worker.run_one());
  const Json job = job_of(id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(id);
  EXPECT_EQ(result.at("format"), Json("vellox-network-model-protection"));
  EXPECT_EQ(result.at("state"), Json("protected"));
  EXPECT_EQ(result.at("codec"), Json("zediduradi-v1"));
  // The job's result has to be the very receipt stored in the model's folder, so that the console
  // and the disk cannot disagree about the protection.
  EXPECT_EQ(result, *network_model_archive::load_network_archive_receipt(root / plan));
  // The original weights must be gone once the job has completed. Without this check, a job that
  // packed the archive but left the original in place would pass.
  EXPECT_FALSE(fs::exists(root / plan / "artifacts" / std::string(64, 'a') / "model.gguf"));
  // The protection's stages in their order, each written to the job as it began.
  const std::vector<std::string> stages = stages_of(id);
  // "verifying" stands here twice on purpose: once for the check of the sources, where the job
  // starts, and once after the packing.
  const std::vector<std::string> expected = {"verifying", "packing", "verifying", "retiring",
                                             "committing"};
  // The search only moves forward. Each match continues just after the last, so the second
  // "verifying" must come after "packing", while further stages in between are allowed.
  auto at = stages.begin();
  for (const std::string& stage : expected) {
    at = std::find(at, stages.end(), stage);
    ASSERT_NE(at, stages.end()) << stage << " in " << ::testing::PrintToString(stages);
    ++at;
  }
  EXPECT_EQ(job.at("progress_bytes"), Json(request.total_bytes));
  // The fake planner must have been asked; otherwise the archive would have been made without the
  // protected planning this job requires.
  EXPECT_FALSE(server.requests().empty());

  // The same model again: the receipt is reused.
  request.idempotency_key = "again-" + plan;
  // A changed idempotency key makes this a new job for the same model, so the reuse comes from the
  // receipt in the folder and not from the job queue.
  const std::string again = repo.enqueue(request).job.find("id")->as_string();
  ASSERT_TRUE(worker.run_one());
  EXPECT_EQ(result_of(again).at("reused"), Json(true));
}

// Bad parameters and an absent planner give different kinds of error, and neither may move the job
// to a stage.
TEST_F(NetworkProtectionJob, BadParametersAndAMissingPlannerFailBeforeAnyStage) {
  const std::string plan = vellox::testing::network_plan_id(4);
  std::string upper = plan;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This job is never run. It only gives the direct calls a real id, so that a stage written by
  // mistake would show up in the repository.
  const std::string id = enqueue("network_model_protect", "bad");
  const Json before = job_of(id).at("stage");
  // A hand-made job with just the three fields the handler reads: the id, the parameters and the
  // total.
  const auto job = [&](const Json& parameters) {
    return Json(JsonObject{{"id", Json(id)}, {"parameters", parameters}, {"total_bytes", Json(0)}});
  };
  // The kind of exception is put in front of its message, so a single string comparison checks
  // both.
  const auto message_of = [&](JobWorker& worker, const Json& parameters) -> std::string {
    try {
      worker.network_model_protect(job(parameters));
    } catch (const errors::VelloxError& error) {
      return std::string("VelloxError: ") + error.what();
    } catch (const std::invalid_argument& error) {
      return std::string("invalid_argument: ") + error.what();
    }
    return "no error";
  };
  // This worker does have a planner, so each refusal below must come from the parameters. They
  // cover upper case, one character too few and one too many, a number, null, no key at all, and a
  // good id with an extra key.
  JobWorker with(db, dir / "catalog", {.planner = planner()});
  for (const Json& parameters :
       {Json(JsonObject{{"origin_plan_id", Json(upper)}}),
        Json(JsonObject{{"origin_plan_id", Json(plan.substr(1))}}),
        Json(JsonObject{{"origin_plan_id", Json(plan + "a")}}),
        Json(JsonObject{{"origin_plan_id", Json(7)}}),
        Json(JsonObject{{"origin_plan_id", Json(nullptr)}}), Json(JsonObject{}),
        Json(JsonObject{{"origin_plan_id", Json(plan)}, {"extra", Json(true)}})}) {
    EXPECT_EQ(message_of(with, parameters),
              "invalid_argument: network model protection parameters are malformed")
        << base::write_json(parameters);
  }
  // The parameters are valid this time, so the lack of a planner is the only thing left to refuse.
  JobWorker without(db, dir / "catalog");
  EXPECT_EQ(message_of(without, Json(JsonObject{{"origin_plan_id", Json(plan)}})),
            "VelloxError: network model protection requires protected planning");
  // A handler that got past its checks would have moved the stage to "verifying" first, so an
  // unchanged stage shows that every call stopped before that.
  EXPECT_EQ(job_of(id).at("stage"), before);
}

// A service stopped anywhere in a protection job, by process death or power cut, at its file
// system and database calls alike: the next start puts the job back in the queue and its run
// finishes the protection; the weights never go without a durable archive under its receipt.
TEST(NetworkProtectionJobCrash, EveryStopOfTheJobEndsProtectedAfterTheNextStart) {
  base::testing::TempDir dir;
  // The workspace is a subfolder, so the fake planner's own files, which go directly into `dir`,
  // stay outside the tree handed to the crash run.
  const fs::path workspace = dir / "w";
  base::testing::make_dir(workspace);
  const fs::path root = workspace / "network-models";
  const fs::path database_path = workspace / "state" / "console.db";
  base::testing::ScopedEnvironment env{{{"VELLOX_RAZOD_MODEL_ROOT", root.string()}}};
  const std::string plan = vellox::testing::network_plan_id(5);
  const fs::path artifact = root / plan / "artifacts" / std::string(64, 'a');
  const std::string weights = repeating_gguf();
  // Runs the worker once, as a service start would: recovery first, then one job; the planner
  // lives in the running process only.
  const auto start = [&] {
    // The server and the client are made anew on every start. A start after a crash is a new
    // process and cannot use a connection or a port from the last one.
    vellox::testing::FakePlanner server(dir.path(), "planner.vellox.test");
    planning::PlannerKeyTable keys;
    for (const auto& [id, key] : server.key_table()) keys.emplace(id, key);
    auto planner = std::make_shared<planning::PlannerClient>(
        planning::PlannerCredential{.installation_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                    .installation_id_hash = std::string(64, 'a'),
                                    .signer = std::make_shared<Signer>()},
        planning::PlannerClientOptions{.endpoint = "https://planner.vellox.test/v3/plans",
                                       .timeout_seconds = 5,
                                       .public_keys = keys,
                                       .product_service_host = "planner.vellox.test",
                                       .root_bundle = server.ca_file(),
                                       .connect_to = {{.host = "planner.vellox.test",
                                                       .port = 443,
                                                       .to_host = "127.0.0.1",
                                                       .to_port = server.port()}}});
    JobWorker worker(database::Database(database_path), workspace / "catalog",
                     {.planner = planner});
    // The order matters: a job that was running at the stop is still marked as claimed, and
    // `run_one` would not find it until the recovery has put it back in the queue.
    worker.recover_interrupted();
    worker.run_one();
  };
  // Opens the database afresh, so it sees what was stored and not some worker's memory. The first
  // entry is the right one because the setup enqueues a single job.
  const auto job_status = [&] {
    const jobs::JobRepository repo{database::Database(database_path)};
    return repo.list({}).at(0).at("status").as_string();
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
      .workspace = workspace,
      .root = root / plan / "artifacts",
      .setup =
          [&] {
            // The setup only writes the model and enqueues its job. The worker's first run belongs
            // to the operation being interrupted, so the stops can fall anywhere in the handling
            // of the job.
            vellox::testing::write_network_model(root, plan,
                                                 {{"model.gguf", weights}, {"notes.txt", "n"}});
            const jobs::JobRepository repo{database::Database(database_path)};
            jobs::EnqueueRequest request;
            request.operation = "network_model_protect";
            request.artifact_id = plan;
            request.idempotency_key = "protect";
            request.parameters = JsonObject{{"origin_plan_id", Json(plan)}};
            request.total_bytes = static_cast<std::int64_t>(weights.size() + 1);
            repo.enqueue(request);
          },
      .operation = start,
      .recover = start,
      .after_recovery =
          [&](std::uint64_t point) {
            // Holds after every stop once the service has started again: the job is completed, the
            // receipt says protected, and the original weights are gone.
            SCOPED_TRACE(point);
            EXPECT_EQ(job_status(), "completed");
            const auto receipt = network_model_archive::load_network_archive_receipt(root / plan);
            ASSERT_TRUE(receipt);
            EXPECT_EQ(receipt->at("state"), Json("protected"));
            EXPECT_FALSE(fs::exists(artifact / "model.gguf"));
          },
      .stop_at = base::FsOperation::Fsync,
      .after_stop =
          [&](std::uint64_t point) {
            // Looks at the disk before any recovery. Either the weights are still there in full,
            // or a receipt can be loaded that vouches for the archive. A partly removed or altered
            // file counts as gone.
            if (fs::exists(artifact / "model.gguf") &&
                base::testing::read_file(artifact / "model.gguf") == weights) {
              return;
            }
            EXPECT_TRUE(network_model_archive::load_network_archive_receipt(root / plan)) << point;
          },
      .after_power_cut =
          [&](std::uint64_t point) {
            if (fs::exists(artifact / "model.gguf") &&
                base::testing::read_file(artifact / "model.gguf") == weights) {
              return;
            }
            std::optional<Json> receipt;
            // A power cut could leave a half-written receipt that fails to load. Catching that
            // here reports it with its crash point instead of ending the whole run.
            EXPECT_NO_THROW(receipt =
                                network_model_archive::load_network_archive_receipt(root / plan))
                << point;
            EXPECT_TRUE(receipt) << point;
          },
      // The syncs are where what a step wrote becomes durable: a stop before each of them, on the
      // database and on the model folder's receipt, archive and journals, leaves every state
      // the job can leave there, at a cost the suite can afford.
      .stop_paths_containing = {"console.db", "vellox-archive.json", ".vellox-retirements",
                                "model.zediduradi.vellox"},
      .stop_stride = 3,
      .setup_and_recovery_in_child = true,
  });
  // The message shows the first failure. The condition is needed because the message is built from
  // the list, and an empty list has no first entry.
  EXPECT_TRUE(outcome.failures.empty()) << (outcome.failures.empty() ? "" : outcome.failures[0]);
  // Without a lower limit, a run that matched no file and stopped nowhere would pass with nothing
  // tested.
  EXPECT_GT(outcome.points, 5u);
  EXPECT_GT(outcome.power_cuts, 5u);
}

TEST(NetworkProtectionProgress, FiguresAreScaledToTheJobTotalWithTiesToEven) {
  struct Case {
    std::int64_t job_total, done, total, scaled;
  };
  // The rows cover a plain ratio, a total of zero that counts as done, a negative `done`, and an
  // empty job. Then 1.5, 2.5 and 3.5 give 2, 2 and 4, each going to the even neighbour. In the
  // last row the product 3 * 2^62 does not fit in 64 signed bits, and the result 3 * 2^60 takes
  // the path through double.
  for (const Case& c : std::vector<Case>{{1000, 250, 1000, 250},
                                         {1000, 5, 0, 1000},
                                         {1000, -3, 10, 0},
                                         {0, 7, 10, 0},
                                         {3, 1, 2, 2},
                                         {5, 1, 2, 2},
                                         {7, 1, 2, 4},
                                         {std::int64_t{1} << 62, 3, 4, (std::int64_t{3} << 60)}}) {
    EXPECT_EQ(detail::scaled_job_progress(c.job_total, c.done, c.total), c.scaled)
        << c.job_total << " " << c.done << "/" << c.total;
  }
}

}  // namespace
}  // namespace vellox::console::worker
