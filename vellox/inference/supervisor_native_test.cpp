// The supervisor in its network configuration: what it asks of the network resolver for its
// status and model list, and what it refuses before anything is queued.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "vellox/inference/supervisor.hpp"

namespace vellox::inference::supervisor {
namespace {

using base::Json;
using base::JsonObject;

// A network resolver whose three answers a test sets; each may throw instead.
class ScriptedResolver final : public NativeTaskResolver {
 public:
  std::function<bool()> on_ready = [] { return true; };
  std::function<Json()> on_models = [] { return Json::array(); };
  std::function<Json()> on_tasks = [] { return Json::array(); };
  std::function<ResolvedTaskInference()> on_resolve = []() -> ResolvedTaskInference {
    throw InferenceTaskUnavailableError("no approved native recipe covers this task");
  };
  int resolutions = 0;

  ResolvedTaskInference operator()(const contracts::CreateTaskInferenceRequestV1&,
                                   const CapsuleMap&) override {
    ++resolutions;
    return on_resolve();
  }
  bool ready() override { return on_ready(); }
  Json models() override { return on_models(); }
  Json available_tasks() override { return on_tasks(); }
};

// Never reached by these tests: nothing they submit is queued.
class NoAgent final : public common_native::NativeAgent {
 public:
  std::optional<authority::InferenceAuthorityV1> inference_authority() override {
    return std::nullopt;
  }
  Json downloads() override { return Json::object(); }
  std::shared_ptr<common_native::NativeInferenceStream> open_native_inference(
      const common_native::NativeInferenceCall&) override {
    throw common_native::RazodAgentUnavailableError("Common native inference is unavailable");
  }
};

Json entry(const std::string& id) {
  return Json(JsonObject{{"id", Json(id)},
                         {"name", Json("org/" + id)},
                         {"input", Json("text")},
                         {"output", Json("text")},
                         {"trust_class", Json("local")}});
}

class NativeSupervisorTest : public ::testing::Test {
 protected:
  database::InferenceDatabase store() const {
    return database::InferenceDatabase(dir_.path() / "inference" / "runtime-v0.db");
  }
  std::unique_ptr<VelloxRuntimeSupervisor> make() {
    return std::make_unique<VelloxRuntimeSupervisor>(SupervisorOptions{
        .database = store(), .native_resolver = resolver_, .native_client = agent_});
  }
  static contracts::CreateTaskInferenceRequestV1 task() {
    return {.text = "Summarize this",
            .intent = {.surface = "model_lab",
                       .pack_id = "writing.basic-1",
                       .pack_version = 3,
                       .mode = "benchmark",
                       .trial_profile = "reproducible"},
            .family = "writing",
            .language = "en",
            .model_id = std::nullopt};
  }

  base::testing::TempDir dir_;
  std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
  std::shared_ptr<NoAgent> agent_ = std::make_shared<NoAgent>();
};

TEST_F(NativeSupervisorTest, RefusesANetworkConfigurationWithoutExclusiveCustody) {
  const std::string message = "Common native execution needs its resolver and exclusive custody";
  struct Case {
    const char* name;
    SupervisorOptions options;
  } cases[] = {
      {"no resolver", {.database = store(), .native_client = agent_}},
      {"a worker beside it",
       {.database = store(),
        .worker_factory = [] { return std::unique_ptr<worker_client::WorkerClient>(); },
        .native_resolver = resolver_,
        .native_client = agent_}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      VelloxRuntimeSupervisor supervisor(std::move(c.options));
      ADD_FAILURE() << "accepted";
    } catch (const contracts::InferenceContractError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST_F(NativeSupervisorTest, StatusAndModelsComeFromTheNetworkResolver) {
  resolver_->on_models = [] { return Json(base::JsonArray{entry("a"), entry("b")}); };
  resolver_->on_tasks = [] {
    return Json(
        base::JsonArray{Json(JsonObject{{"family", Json("writing")}, {"language", Json("en")}})});
  };
  auto supervisor = make();
  supervisor->start();
  Json status = supervisor->status();
  EXPECT_EQ(status.at("state"), Json("ready"));
  EXPECT_EQ(status.at("available"), Json(true));
  EXPECT_EQ(status.at("compatible_model_count"), Json(2));
  EXPECT_EQ(status.at("automatic_tasks"), resolver_->on_tasks());
  const Json models = supervisor->public_models();
  EXPECT_EQ(models.at("count"), Json(2));
  EXPECT_EQ(models.at("models"), resolver_->on_models());

  // A resolver that cannot answer shows the network path as unavailable, never as an error.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::int64_t model_count;
    bool tasks_listed;
  } cases[] = {
      {"not ready", [&] { resolver_->on_ready = [] { return false; }; }, 2, true},
      {"ready fails",
       [&] { resolver_->on_ready = []() -> bool { throw std::runtime_error("agent down"); }; }, 2,
       false},
      {"models fail",
       [&] {
         resolver_->on_ready = [] { return true; };
         resolver_->on_models = []() -> Json { throw std::runtime_error("agent down"); };
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    status = supervisor->status();
    EXPECT_EQ(status.at("state"), Json("runtime_unavailable"));
    EXPECT_EQ(status.at("available"), Json(false));
    EXPECT_EQ(status.at("compatible_model_count"), Json(c.model_count));
    EXPECT_EQ(status.at("automatic_tasks"), c.tasks_listed ? resolver_->on_tasks() : Json::array());
  }
  EXPECT_EQ(supervisor->public_models().at("count"), Json(0));
  supervisor->close();
}

TEST_F(NativeSupervisorTest, RefusesWhatTheNetworkCannotRunBeforeAnyJobExists) {
  auto supervisor = make();
  contracts::CreateLocalInferenceRequestV1 local{
      .model_id = std::string(64, 'a'), .text = "hello", .intent = task().intent};
  try {
    supervisor->submit(local, Json("key-local"));
    ADD_FAILURE() << "accepted";
  } catch (const InferenceRuntimeUnavailableError& error) {
    EXPECT_EQ(std::string(error.what()), "Common native execution requires task intent");
  }
  // The resolver's own refusals reach the caller unchanged; anything else is the authority
  // being unavailable.
  EXPECT_THROW(supervisor->submit(task(), Json("key-task")), InferenceTaskUnavailableError);
  resolver_->on_resolve = []() -> ResolvedTaskInference { throw std::runtime_error("agent down"); };
  try {
    supervisor->submit(task(), Json("key-task-2"));
    ADD_FAILURE() << "accepted";
  } catch (const InferenceTaskUnavailableError&) {
    ADD_FAILURE() << "passed through";
  } catch (const InferenceRuntimeUnavailableError& error) {
    EXPECT_EQ(std::string(error.what()), "automatic inference authority is unavailable");
  }
  // A resolution that is neither network nor local is refused as well.
  resolver_->on_resolve = [] {
    return ResolvedTaskInference{.request = {.model_id = std::string(64, 'a'),
                                             .text = task().text,
                                             .intent = task().intent}};
  };
  EXPECT_THROW(supervisor->submit(task(), Json("key-task-3")), InferenceRuntimeUnavailableError);
  EXPECT_EQ(resolver_->resolutions, 3);
  for (const char* key : {"key-local", "key-task", "key-task-2", "key-task-3"}) {
    EXPECT_FALSE(store().get_job_by_idempotency_key(key).has_value()) << key;
  }
  supervisor->close();
}

}  // namespace
}  // namespace vellox::inference::supervisor
