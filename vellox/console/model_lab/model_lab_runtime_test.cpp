// The Model Lab over a real local inference supervisor: the runtime's models in the catalogue and
// finished runtime jobs recorded as runs, through the console application over loopback HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/model_lab/model_lab.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/database.hpp"
#include "vellox/inference/engine_pack.hpp"
#include "vellox/inference/supervisor.hpp"
#include "vellox/inference/testing/model_fixture.hpp"
#include "vellox/inference/testing/worker_fixture.hpp"

namespace vellox::console::model_lab {
namespace {

namespace fs = std::filesystem;
namespace supervisor = inference::supervisor;
using app::testing::AppHarness;
using app::testing::AppHarnessOptions;
using app::testing::HttpAnswer;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Runs a supervisor with a fake worker program and one tiny registered model behind the console
// application. A test calls serve() first, since the request helpers dereference harness_, then
// submits a job, waits for its end and records it. The application and the test share one
// supervisor, so HTTP answers can be compared with what the runtime itself reports.
class ModelLabRuntime : public ::testing::Test {
 protected:
  // root_ is built from dir_ and therefore depends on dir_ being declared before it. The model and
  // the engine pack are then created beneath that root.
  ModelLabRuntime() : root_(base::real_path_strict(dir_.path())) {
    registration_ = inference::testing::tiny_registered_model(root_);
    pack_ = inference::testing::TestEnginePack::create(root_,
                                                       inference::testing::fake_worker_program());
  }
  ~ModelLabRuntime() override {
    // The application holds the same supervisor, so it goes first and the runtime is closed only
    // after its user is gone. A test that stops before serve() leaves runtime_ null, hence the
    // check.
    harness_.reset();
    if (runtime_) runtime_->close();
  }

  // The order matters: the worker's behaviour is set before the engine pack is opened, and the
  // runtime is started before the application that receives it. Without a resolver argument the
  // supervisor gets an empty one, which is enough for jobs that name their model directly.
  void serve(const Json& behaviour, bool with_model = true,
             supervisor::AutomaticResolver resolver = {}) {
    pack_.set_behaviour(behaviour);
    // The worker factory captures this shared pointer by value, so the opened pack lives as long
    // as the supervisor keeps the factory, well past the end of this method.
    auto pack = std::make_shared<inference::engine_pack::CertifiedEnginePack>(
        inference::engine_pack::CertifiedEnginePack::open(pack_.root, pack_.manifest));
    supervisor::SupervisorOptions options{
        .database = inference::database::InferenceDatabase(root_ / "inference" / "runtime-v0.db"),
        .worker_factory = [pack] { return pack->worker_factory(); },
        .automatic_resolver = std::move(resolver)};
    // With with_model false the capsule map stays empty, although the tiny model has been created
    // on disk.
    if (with_model) options.capsules = {{model_id(), registration_}};
    runtime_ = std::make_shared<supervisor::VelloxRuntimeSupervisor>(std::move(options));
    runtime_->start();
    harness_ = std::make_unique<AppHarness>(AppHarnessOptions{
        .configure = [this](app::CreateAppOptions& options) { options.inference = runtime_; }});
  }

  const std::string& model_id() const { return registration_.capsule.capsule_id; }

  // The pack, version and profile given here at submission are what a later recording body is
  // compared with. The defaults of body() name the same pack and profile, so the two agree unless
  // a test changes one of them.
  static Json intent(const char* profile = "reproducible") {
    return Json(JsonObject{{"surface", Json("model_lab")},
                           {"pack_id", Json("writing-scene")},
                           {"pack_version", Json(1)},
                           {"mode", Json("guided")},
                           {"trial_profile", Json(profile)}});
  }
  std::string submit(const Json& body, const std::string& key) {
    base::http_client::Request request =
        harness_->request("POST", "/api/v1/inference/jobs", base::write_json(body));
    request.headers.emplace_back("Idempotency-Key", key);
    const HttpAnswer answer = AppHarness::perform(request);
    // ASSERT macros return without a value and cannot be used in a helper that returns one, so an
    // unexpected status is reported here and the helper carries on.
    EXPECT_EQ(answer.status, 202) << answer.body;
    return answer.json().at("job_id").as_string();
  }
  // Names the model at the top level and sends no task, so the matching recording body must not
  // carry a task either.
  std::string submit_local(const std::string& text, const std::string& key) {
    return submit(
        Json(JsonObject{{"model_id", Json(model_id())},
                        {"input", Json(JsonObject{{"kind", Json("text")}, {"text", Json(text)}})},
                        {"intent", intent()}}),
        key);
  }
  // The wait ends at whichever terminal state comes first, and after a timeout the last snapshot
  // is returned as it is. Callers therefore still have to check for "completed" themselves.
  Json wait_terminal(const std::string& job) {
    Json snapshot;
    EXPECT_TRUE(base::testing::eventually([&] {
      snapshot = harness_->call("GET", "/api/v1/inference/jobs/" + job).json();
      return inference::contracts::TERMINAL_STATES.contains(snapshot.at("state").as_string());
    }));
    return snapshot;
  }
  // With its defaults and the submitted prompt, this body matches a job made by submit_local().
  // The refusal cases start from it and change one thing at a time.
  Json body(const std::string& prompt, const char* profile = "reproducible",
            const char* pack = "writing-scene") const {
    return Json(JsonObject{{"pack_id", Json(pack)},
                           {"model", Json(model_id())},
                           {"prompt", Json(prompt)},
                           {"profile", Json(profile)}});
  }
  // Hands back the answer without checking it, because the tests expect refusals from this route
  // as well as 201.
  HttpAnswer record(const std::string& job, const Json& request) {
    return harness_->call("POST", "/api/v1/model-lab/runs/vellox/" + job,
                          base::write_json(request));
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives
  // everything that keeps files in it.
  base::testing::TempDir dir_;
  fs::path root_;
  inference::capsules::RegisteredTextCapsule registration_;
  inference::testing::TestEnginePack pack_;
  std::shared_ptr<supervisor::VelloxRuntimeSupervisor> runtime_;
  std::unique_ptr<AppHarness> harness_;
};

Json tokens(std::initializer_list<const char*> texts) {
  JsonArray out;
  for (const char* text : texts) out.emplace_back(text);
  return Json(std::move(out));
}

TEST_F(ModelLabRuntime, AFinishedJobIsRecordedOnceAsTheRunItsBodyDescribes) {
  // The worker emits the text in two pieces, and the recorded output has to be the joined "Hello".
  serve(Json(JsonObject{{"tokens", tokens({"Hel", "lo"})}}));
  const Json catalog = harness_->call("GET", "/api/v1/model-lab/catalog").json();
  const Json& runtime_entry = catalog.at("runners").at(1);
  EXPECT_EQ(runtime_entry.at("id"), Json("vellox.generate"));
  EXPECT_EQ(runtime_entry.at("state"), Json("ready"));
  EXPECT_EQ(runtime_entry.at("detail"),
            Json("1 compatible model ready for automatic local inference."));
  EXPECT_EQ(runtime_entry.at("available"), Json(true));
  EXPECT_EQ(catalog.at("runners").at(0).at("detail"),
            Json("Vellox Runtime is the primary route. Ollama remains available only when "
                 "selected explicitly."));
  const Json& listed = catalog.at("models").at(0);
  EXPECT_EQ(listed.at("id"), Json(model_id()));
  EXPECT_EQ(listed.at("name"), Json("Tiny"));
  EXPECT_EQ(listed.at("runner"), Json("vellox.generate"));
  EXPECT_EQ(listed.at("role"), Json("primary"));

  const std::string job = submit_local("Say hello", "lab-1");
  const Json finished = wait_terminal(job);
  ASSERT_EQ(finished.at("state"), Json("completed")) << base::write_json(finished);

  const HttpAnswer first = record(job, body("Say hello"));
  ASSERT_EQ(first.status, 201) << first.body;
  const Json run = first.json();
  const Json& metrics = finished.at("metrics");
  // The creation time is read from the job's own database record, because the run must carry the
  // time the job was created and not the time it was recorded.
  const inference::database::JobRecord stored = runtime_->database().get_job(job);
  // Timings differ from one execution to the next, so the metrics are copied from the finished
  // job's snapshot instead of being written as constants. The job's total time fills both
  // wall_time_ms and runtime_total_ms, while the load time and the prompt token rate are expected
  // as null.
  const Json expected(JsonObject{
      {"id", Json(job)},
      {"created_at", Json(stored.created_at)},
      {"pack", Json(JsonObject{{"id", Json("writing-scene")},
                               {"version", Json(1)},
                               {"capability", Json("writing")},
                               {"title", Json("Write a scene with a distinct voice")},
                               {"mode", Json("guided")}})},
      {"model", Json(JsonObject{{"id", Json(model_id())},
                                {"name", Json("Tiny")},
                                {"runner", Json("vellox.generate")},
                                {"role", Json("primary")},
                                {"digest", Json(nullptr)},
                                {"size_bytes", Json(nullptr)},
                                {"modified_at", Json(nullptr)},
                                {"family", Json(nullptr)},
                                {"parameter_size", Json(nullptr)},
                                {"quantization", Json(nullptr)}})},
      {"profile", Json("reproducible")},
      {"generation", Json(JsonObject{{"runner", Json("vellox.generate")}})},
      {"prompt", Json("Say hello")},
      {"prompt_sha256", Json(format::sha256_bytes(std::string_view("Say hello")))},
      {"output", Json(JsonObject{
                     {"kind", Json("text")}, {"text", Json("Hello")}, {"truncated", Json(false)}})},
      {"metrics",
       Json(JsonObject{{"wall_time_ms", metrics.at("total_time_ms")},
                       {"runtime_total_ms", metrics.at("total_time_ms")},
                       {"load_time_ms", Json(nullptr)},
                       {"prompt_tokens", metrics.at("prompt_tokens")},
                       {"output_tokens", metrics.at("output_tokens")},
                       {"prompt_tokens_per_second", Json(nullptr)},
                       {"output_tokens_per_second", metrics.at("output_tokens_per_second")}})},
      {"quality_score", Json(nullptr)},
  });
  // Comparing the whole object also catches a member that is added or lost. There are eleven
  // members here, with no "task", since the job was submitted without one.
  EXPECT_EQ(run, expected);
  EXPECT_TRUE(stored.created_at.ends_with("Z")) << stored.created_at;

  // Recording again replaces the earlier record: one run of this job, now the newest.
  EXPECT_EQ(record(job, body("Say hello")).status, 201);
  const Json history = harness_->call("GET", "/api/v1/model-lab/runs").json();
  EXPECT_EQ(history.at("count"), Json(1));
  EXPECT_EQ(history.at("runs").at(0), expected);

  // Every refusal stores nothing and names its reason; the pack checks come before the store.
  Json other_model = body("Say hello");
  // Only the model differs from the submitted job, so the mismatch can come from nothing else.
  other_model.as_object().insert_or_assign("model", Json(std::string(64, 'f')));
  Json with_task = body("Say hello");
  with_task.as_object().insert_or_assign(
      "task", Json(JsonObject{{"family", Json("writing")}, {"language", Json("en")}}));
  // An empty task object still counts as a task: the job has none, so this body is refused just
  // like the one with a filled task.
  Json empty_task = body("Say hello");
  empty_task.as_object().insert_or_assign("task", Json::object());
  struct Case {
    std::string job;
    Json body;
    long status;
    const char* detail;
  };
  // No job has this id. The first two cases use it and still get the pack errors; if the job were
  // looked up first, they would answer model_lab_vellox_job_not_found instead.
  const std::string absent(32, 'a');
  // The id of capital letters is answered as an unknown job, not as an invalid request. The prompt
  // with one trailing space shows that prompts are compared exactly, without trimming. The pack
  // "conversation-brief" gets past the pack checks and fails only because the job was submitted
  // for "writing-scene".
  const std::vector<Case> cases = {
      {absent, body("Say hello", "reproducible", "no-such-pack"), 404, "model_lab_pack_not_found"},
      {absent, body("Say hello", "reproducible", "image-spatial-brief"), 409,
       "model_lab_runner_unavailable"},
      {absent, body("Say hello"), 404, "model_lab_vellox_job_not_found"},
      {std::string(32, 'A'), body("Say hello"), 404, "model_lab_vellox_job_not_found"},
      {job, other_model, 409, "model_lab_vellox_run_mismatch"},
      {job, body("Say hello "), 409, "model_lab_vellox_run_mismatch"},
      {job, body("Say hello", "explore"), 409, "model_lab_vellox_run_mismatch"},
      {job, body("Say hello", "reproducible", "conversation-brief"), 409,
       "model_lab_vellox_run_mismatch"},
      {job, with_task, 409, "model_lab_vellox_run_mismatch"},
      {job, empty_task, 409, "model_lab_vellox_run_mismatch"},
  };
  // Several cases share a status, so the detail text is compared too, and the request body is
  // printed to show which case failed.
  for (const Case& c : cases) {
    const HttpAnswer answer = record(c.job, c.body);
    EXPECT_EQ(answer.status, c.status) << base::write_json(c.body) << " " << answer.body;
    EXPECT_EQ(answer.json(), Json(JsonObject{{"detail", Json(c.detail)}}))
        << base::write_json(c.body);
  }
  EXPECT_EQ(harness_->call("GET", "/api/v1/model-lab/runs").json().at("runs").at(0), expected);
  // A task given as a list or a text is not a valid body at all.
  Json listed_task = body("Say hello");
  // The wrong JSON type is refused with 422 before any comparison with the job, unlike the empty
  // object above, which is a valid body that merely does not match and gets 409.
  listed_task.as_object().insert_or_assign("task", Json::array());
  EXPECT_EQ(record(job, listed_task).status, 422);
}

TEST_F(ModelLabRuntime, ATaskRunCarriesItsTaskAndAnUnfinishedJobWaitsForItsEnd) {
  JsonArray many;
  // Forty tokens with a delay of 25 ms each keep the job generating for about one second. That is
  // the window in which the early recording below must arrive; with far fewer tokens the job could
  // already be complete and the request would be accepted.
  for (int i = 0; i < 40; ++i) many.emplace_back("tok ");
  // The task names its model; the resolver runs it on that model as it was asked.
  serve(Json(JsonObject{{"tokens", Json(std::move(many))}, {"token_delay_ms", Json(25)}}), true,
        [](const inference::contracts::CreateTaskInferenceRequestV1& task,
           const supervisor::CapsuleMap&) {
          // The resolver dereferences the task's optional model_id, so a task submitted in this
          // test must name a model. The admission check accepts whatever it is given, which keeps
          // admission out of what is tested here.
          return supervisor::ResolvedTaskInference{
              .request = {.model_id = *task.model_id, .text = task.text, .intent = task.intent},
              .admission_check = [](const auto&, const auto&, const auto&, const auto&,
                                    const auto&) { return true; }};
        });
  // One value serves the submission, the recording body and the final comparison, so the task
  // cannot drift apart between them.
  const Json task(JsonObject{
      {"family", Json("writing")}, {"language", Json("en")}, {"model_id", Json(model_id())}});
  // Unlike submit_local(), this request has no model_id at the top level; the model is named only
  // inside the task.
  const std::string job = submit(
      Json(JsonObject{
          {"input", Json(JsonObject{{"kind", Json("text")}, {"text", Json("Write a line")}})},
          {"intent", intent()},
          {"task", task}}),
      "lab-task");
  // The recording body still names the model at the top level, and the task is added beside it.
  Json request = body("Write a line");
  request.as_object().insert_or_assign("task", task);

  // Still generating: the body matches, but the run is not finished yet.
  const HttpAnswer early = record(job, request);
  // This refusal and the mismatch below share status 409, so only the detail tells them apart.
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(early.json(), Json(JsonObject{{"detail", Json("model_lab_vellox_run_not_completed")}}));
  // A plain local body for a task job is a different request.
  EXPECT_EQ(record(job, body("Write a line")).json(),
            Json(JsonObject{{"detail", Json("model_lab_vellox_run_mismatch")}}));

  ASSERT_EQ(wait_terminal(job).at("state"), Json("completed"));
  // The very request that was refused earlier is sent again, which shows that the early refusal
  // did not spoil the job for later recording.
  const HttpAnswer recorded = record(job, request);
  ASSERT_EQ(recorded.status, 201) << recorded.body;
  EXPECT_EQ(recorded.json().at("task"), task);
  std::vector<std::string> keys;
  // The run is held in a local variable so that its members stay alive throughout the loop,
  // whatever json() returns.
  const Json run = recorded.json();
  for (const auto& member : run.as_object()) keys.emplace_back(member.key);
  // The eleven members of a run without a task plus "task" make twelve, and the new one must come
  // last.
  EXPECT_EQ(keys.size(), 12u);
  EXPECT_EQ(keys.back(), "task");
}

// Needs neither fixture nor server, because a null supervisor is itself the case: no model
// records, and an entry compared as a whole, so an extra member such as "automatic_tasks" would
// fail it.
TEST(ModelLabRuntimeInventory, TheRuntimeEntryFollowsTheSupervisorsStatus) {
  const auto [none, unconnected] = runtime_inventory(nullptr);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(
      unconnected,
      base::parse_json(R"({"id":"vellox.generate","label":"Vellox Runtime",)"
                       R"("available":false,"state":"unavailable",)"
                       R"("detail":"Vellox Runtime is not connected in this app session."})"));
}

TEST_F(ModelLabRuntime, ARuntimeWithoutACompatibleModelIsListedAsEmpty) {
  // No job is submitted in this test, so the worker needs no behaviour.
  serve(Json::object(), /*with_model=*/false);
  const Json catalog = harness_->call("GET", "/api/v1/model-lab/catalog").json();
  const Json& entry = catalog.at("runners").at(1);
  const Json status = runtime_->status();
  // Checked as a precondition: the entry's "empty" state is only meaningful if the supervisor
  // really reports no_compatible_model.
  ASSERT_EQ(status.at("state"), Json("no_compatible_model")) << base::write_json(status);
  EXPECT_EQ(entry.at("available"), Json(false));
  EXPECT_EQ(entry.at("state"), Json("empty"));
  EXPECT_EQ(entry.at("detail"),
            Json("Vellox Runtime is ready, but no compatible text model is associated yet."));
  // The status may or may not contain "automatic_tasks", and the entry has to follow it either
  // way: the same value when present, no such member when absent.
  if (const Json* tasks = status.find("automatic_tasks")) {
    EXPECT_EQ(entry.at("automatic_tasks"), *tasks);
  } else {
    EXPECT_EQ(entry.find("automatic_tasks"), nullptr);
  }
  // The catalogue can also list models of other runners, so the test looks for the runtime's
  // runner instead of requiring an empty list.
  for (const Json& model : catalog.at("models").as_array()) {
    EXPECT_NE(model.at("runner"), Json("vellox.generate"));
  }

  // With a supervisor the recording route sits between the run and the clearing routes.
  const base::http::Router router =
      build_model_lab_router({.state_root = root_, .inference_supervisor = runtime_});
  std::vector<std::string> routes;
  for (const auto& route : router.routes()) routes.push_back(route.method + " " + route.path);
  EXPECT_EQ(routes,
            (std::vector<std::string>{"GET /api/v1/model-lab/catalog", "GET /api/v1/model-lab/runs",
                                      "POST /api/v1/model-lab/runs",
                                      "POST /api/v1/model-lab/runs/vellox/{job_id}",
                                      "DELETE /api/v1/model-lab/runs"}));
}

}  // namespace
}  // namespace vellox::console::model_lab
