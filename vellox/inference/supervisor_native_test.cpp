// The supervisor in its network configuration: what it asks of the network resolver for its
// status and model list, and what it refuses before anything is queued.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/common_selection.hpp"
#include "vellox/inference/supervisor.hpp"
#include "vellox/inference/testing/authority_documents.hpp"
#include "vellox/inference/testing/native_stream_fixture.hpp"

namespace vellox::inference::supervisor {
namespace {

using base::Json;
using base::JsonObject;

// A network resolver whose three answers a test sets; each may throw instead.
class ScriptedResolver final : public NativeTaskResolver {
 public:
  // The callbacks are looked up on each call, so a test can replace one after the supervisor is
  // built and the next call gives the new answer. By default the network is ready, lists nothing
  // and refuses each task.
  std::function<bool()> on_ready = [] { return true; };
  std::function<Json()> on_models = [] { return Json::array(); };
  std::function<Json()> on_tasks = [] { return Json::array(); };
  // The return type is spelled out because the body just throws: a deduced void would not convert
  // to this std::function type.
  std::function<ResolvedTaskInference()> on_resolve = []() -> ResolvedTaskInference {
    throw InferenceTaskUnavailableError("no approved native recipe covers this task");
  };
  int resolutions = 0;

  ResolvedTaskInference operator()(const contracts::CreateTaskInferenceRequestV1&,
                                   const CapsuleMap&) override {
    // Counted before the callback runs, so a resolution that throws is counted too; the refusal
    // test relies on this for its total of 3.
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
    // If a job were queued after all, opening its run would throw here instead of handing out a
    // stream to wait on.
    throw common_native::RazodAgentUnavailableError("Common native inference is unavailable");
  }
};

// Id and name vary together: entry("a") is named "org/a". The other fields are fixed, so two
// entries in a list can be told apart and their order checked.
Json entry(const std::string& id) {
  return Json(JsonObject{{"id", Json(id)},
                         {"name", Json("org/" + id)},
                         {"input", Json("text")},
                         {"output", Json("text")},
                         {"trust_class", Json("local")}});
}

class NativeSupervisorTest : public ::testing::Test {
 protected:
  // Each call builds a new database object on the same path, so a test reads stored jobs through
  // its own object and not through the supervisor's.
  database::InferenceDatabase store() const {
    return database::InferenceDatabase(dir_.path() / "inference" / "runtime-v0.db");
  }
  // No worker factory is set, because the constructor refuses one beside a native client. The
  // supervisor is returned unstarted.
  std::unique_ptr<VelloxRuntimeSupervisor> make() {
    return std::make_unique<VelloxRuntimeSupervisor>(SupervisorOptions{
        .database = store(), .native_resolver = resolver_, .native_client = agent_});
  }
  // The request has the same content on each call, so the idempotency key is what makes one
  // submission differ from another.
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

  // Declared first and so destroyed last: the directory that holds the store outlives the other
  // members.
  base::testing::TempDir dir_;
  std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
  std::shared_ptr<NoAgent> agent_ = std::make_shared<NoAgent>();
};

// A native client needs a resolver and excludes a worker factory. Each case breaks one half of
// that rule, and both must give the same message from the constructor, before there is a
// supervisor to start.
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
  // Not const, because each case's options are moved into the constructor. A case can therefore be
  // used once.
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

// The supervisor must ask the resolver anew for each status and model list. The callbacks change
// while it runs, and the very next status has to show the change, so a remembered answer would
// fail here.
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
  // Two entries, "a" and "b", give a count of 2; the lists themselves are compared whole, so the
  // resolver's entries must come through unaltered.
  EXPECT_EQ(status.at("compatible_model_count"), Json(2));
  EXPECT_EQ(status.at("automatic_tasks"), resolver_->on_tasks());
  const Json models = supervisor->public_models();
  EXPECT_EQ(models.at("count"), Json(2));
  EXPECT_EQ(models.at("models"), resolver_->on_models());

  // A resolver that cannot answer shows the network path as unavailable, never as an error.
  struct Case {
    const char* name;
    // The cases run in order on one supervisor and each arrange step adds to what earlier ones
    // left behind. The first two still have the two models set above, hence their count of 2.
    std::function<void()> arrange;
    // What is expected when answers fail: a plain "not ready" keeps both models and tasks, a
    // throwing ready() keeps the models but drops the tasks, and a throwing models() leaves
    // neither.
    std::int64_t model_count;
    bool tasks_listed;
  } cases[] = {
      {"not ready", [&] { resolver_->on_ready = [] { return false; }; }, 2, true},
      {"ready fails",
       [&] { resolver_->on_ready = []() -> bool { throw std::runtime_error("agent down"); }; }, 2,
       false},
      {"models fail",
       [&] {
         // Undoes the throwing ready() of the case before, so that the failing model list is the
         // one cause of the unavailable state.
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
    // on_tasks still answers in each case, so an empty list here means the supervisor withheld the
    // tasks, not that the resolver had none.
    EXPECT_EQ(status.at("automatic_tasks"), c.tasks_listed ? resolver_->on_tasks() : Json::array());
  }
  // on_models still throws from the last case: the public list turns that into an empty one
  // instead of passing the exception on.
  EXPECT_EQ(supervisor->public_models().at("count"), Json(0));
  supervisor->close();
}

// Four submissions, four refusals: a local request, a refusal by the resolver, an unexpected
// resolver failure and a resolution with no way to run. None may leave a job in the store.
TEST_F(NativeSupervisorTest, RefusesWhatTheNetworkCannotRunBeforeAnyJobExists) {
  auto supervisor = make();
  contracts::CreateLocalInferenceRequestV1 local{
      .model_id = std::string(64, 'a'), .text = "hello", .intent = task().intent};
  try {
    // Refused on the kind of request alone: the resolver is not asked, which the count of 3 at the
    // end confirms.
    supervisor->submit(local, Json("key-local"));
    ADD_FAILURE() << "accepted";
  } catch (const InferenceRuntimeUnavailableError& error) {
    EXPECT_EQ(std::string(error.what()), "Common native execution requires task intent");
  }
  // The resolver's own refusals reach the caller unchanged; anything else is the authority
  // being unavailable.
  EXPECT_THROW(supervisor->submit(task(), Json("key-task")), InferenceTaskUnavailableError);
  // Not one of the supervisor's own error types, so submit must replace it with a general message;
  // the text "agent down" must not reach the caller.
  resolver_->on_resolve = []() -> ResolvedTaskInference { throw std::runtime_error("agent down"); };
  try {
    supervisor->submit(task(), Json("key-task-2"));
    ADD_FAILURE() << "accepted";
  } catch (const InferenceTaskUnavailableError&) {
    // This type derives from the one handled below, so it is caught first. With the base handler
    // alone, a resolver refusal and a translated failure would have the same catch.
    ADD_FAILURE() << "passed through";
  } catch (const InferenceRuntimeUnavailableError& error) {
    EXPECT_EQ(std::string(error.what()), "automatic inference authority is unavailable");
  }
  // A resolution that is neither network nor local is refused as well.
  resolver_->on_resolve = [] {
    // Neither the network preparation nor the local approval (admission check and plan) is filled
    // in, so there is no path this job could run on.
    return ResolvedTaskInference{.request = {.model_id = std::string(64, 'a'),
                                             .text = task().text,
                                             .intent = task().intent}};
  };
  EXPECT_THROW(supervisor->submit(task(), Json("key-task-3")), InferenceRuntimeUnavailableError);
  // One resolution for each of the three task submissions. Their keys differ, so none could be
  // answered as a repeat of an earlier one.
  EXPECT_EQ(resolver_->resolutions, 3);
  // A refused submission must not claim its idempotency key.
  for (const char* key : {"key-local", "key-task", "key-task-2", "key-task-3"}) {
    EXPECT_FALSE(store().get_job_by_idempotency_key(key).has_value()) << key;
  }
  supervisor->close();
}

// ---- Network jobs run through a fake agent over loopback ----

using testing::completion;
using testing::line;

// An agent client holding the test authority; each admission answers with the event stream
// `script` writes for the request, over a real loopback connection, or fails as `refuse` says.
class LoopbackAgent final : public common_native::NativeAgent {
 public:
  // The digest given to the loader is computed from the same text it loads, so the two agree
  // whatever the test document contains.
  LoopbackAgent() {
    const std::string raw =
        authority::prepare_inference_authority(inference::testing::authority_document());
    authority_ =
        authority::load_inference_authority(raw, format::sha256_bytes(raw)).with_request_version(2);
  }
  std::optional<authority::InferenceAuthorityV1> inference_authority() override {
    // Evaluated on each call, so clearing the flag takes the authority away from whoever asks
    // next, including for jobs already queued.
    return served ? authority_ : std::nullopt;
  }
  Json downloads() override { return Json::object(); }
  std::shared_ptr<common_native::NativeInferenceStream> open_native_inference(
      const common_native::NativeInferenceCall& call) override {
    // Counted before a refusal can throw, so the number covers attempts and not just opened
    // streams.
    ++admissions;
    if (refuse) refuse();
    // The whole script is written up front for this call, because each event line carries the
    // request id. Assigning the new peer destroys the one from the previous run, which fits a
    // supervisor that runs one job at a time.
    peer_ = std::make_unique<testing::NativeAgentPeer>(script(call.request_id()), hold);
    return std::make_shared<common_native::NativeInferenceStream>(peer_->connect(), call, [this] {
      // The callback counts the cancel and reports success but sends nothing to the peer, so no
      // terminal event follows from it. It captures this agent, which must outlive the stream.
      ++cancels;
      return true;
    });
  }

  bool served = true;
  // Must be set before a job is admitted, unless refuse throws first: calling an empty
  // std::function throws.
  std::function<std::string(const std::string&)> script;
  std::function<void()> refuse;
  // Handed to the peer at admission, so a change affects later runs and not one already open.
  std::chrono::milliseconds hold = std::chrono::milliseconds(0);
  // Atomic because the supervisor's own thread runs the jobs while the test polls these counters
  // from its thread.
  std::atomic<int> admissions = 0;
  std::atomic<int> cancels = 0;

 private:
  std::optional<authority::InferenceAuthorityV1> authority_;
  // Kept as a member so that the far end of the connection lives on after open_native_inference
  // has returned.
  std::unique_ptr<testing::NativeAgentPeer> peer_;
};

// The lines of a run up to "generating", then `tail` (numbered on from 4).
std::string run_of(const std::string& request, const std::string& tail_kind, Json tail_payload) {
  // The numbering starts at 1 and has no gaps, since the reader takes a wrong number for a
  // malformed event: a run that opens with number 2 fails in a case below.
  return line(1, "loading", Json::object(), request) + line(2, "prefill", Json::object(), request) +
         line(3, "generating", Json::object(), request) +
         line(4, tail_kind, std::move(tail_payload), request);
}

// Here the real task resolver is used with the loopback agent. Resolver and supervisor share that
// one agent, so changing it in a test affects both resolving a task and running it.
class NetworkJobTest : public ::testing::Test {
 protected:
  database::InferenceDatabase store() const {
    return database::InferenceDatabase(dir_.path() / "inference" / "runtime-v0.db");
  }
  std::unique_ptr<VelloxRuntimeSupervisor> make() {
    return std::make_unique<VelloxRuntimeSupervisor>(SupervisorOptions{
        .database = store(),
        .native_resolver = std::make_shared<common_selection::CommonNativeTaskResolver>(agent_),
        .native_client = agent_});
  }
  static contracts::CreateTaskInferenceRequestV1 task() {
    return {.text = "Write a haiku",
            .intent = {.surface = "model_lab",
                       .pack_id = "writing.basic-1",
                       .pack_version = 3,
                       .mode = "benchmark",
                       .trial_profile = "reproducible"},
            .family = "writing",
            .language = "en",
            .model_id = std::nullopt};
  }
  // Polls the store, not the event stream, so it shows what was persisted. It returns the very
  // record whose state ended the wait.
  database::JobRecord wait_terminal(const std::string& job) {
    database::JobRecord record;
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros need a function that returns
    // void.
    EXPECT_TRUE(base::testing::eventually([&] {
      record = store().get_job(job);
      return contracts::TERMINAL_STATES.contains(record.state);
    }));
    return record;
  }
  // Call this once the job is terminal. The store row gives the path, and the receipt itself is
  // read from that file.
  Json receipt_of(const std::string& job) {
    const auto receipt = store().get_receipt(job);
    EXPECT_TRUE(receipt.has_value());
    return base::parse_json(base::testing::read_file(receipt->private_receipt_path));
  }

  base::testing::TempDir dir_;
  std::shared_ptr<LoopbackAgent> agent_ = std::make_shared<LoopbackAgent>();
};

TEST_F(NetworkJobTest, ATaskRunsOnTheNetworkToItsReceipt) {
  agent_->script = [](const std::string& request) {
    return line(1, "loading", Json::object(), request) +
           line(2, "prefill", Json::object(), request) +
           line(3, "generating", Json::object(), request) +
           line(4, "token", Json(JsonObject{{"text", Json("Hel")}}), request) +
           line(5, "token", Json(JsonObject{{"text", Json("lo")}}), request) +
           line(6, "complete", completion("Hello", 2), request);
  };
  auto supervisor = make();
  // start() is not called in these tests, so submit itself has to get the supervisor thread going.
  // It returns on acceptance, and the run is followed through the events.
  const Json accepted = supervisor->submit(task(), Json("key-1"));
  const std::string job = accepted.at("job_id").as_string();
  EventStream events = supervisor->subscribe(job);
  std::vector<std::string> seen;
  std::string text;
  // next() blocks until there is an event and gives nullopt after the terminal one, which ends the
  // loop. Snapshots and heartbeats match none of the checks and are skipped.
  while (std::optional<Json> event = events.next()) {
    const std::string type = event->at("type").as_string();
    if (type == "state") seen.push_back(event->at("data").at("state").as_string());
    if (type == "delta") text += event->at("data").at("text").as_string();
    if (type == "complete" || type == "error") seen.push_back(type);
  }
  // After the snapshot of the accepted job:
  EXPECT_EQ(seen, (std::vector<std::string>{"inspecting", "admitted", "loading", "prefill",
                                            "generating", "complete"}));
  // The deltas are joined, so the check does not depend on how the tokens "Hel" and "lo" were
  // grouped into events.
  EXPECT_EQ(text, "Hello");
  const database::JobRecord record = wait_terminal(job);
  EXPECT_EQ(record.state, "completed");
  EXPECT_EQ(record.output_text, "Hello");

  const Json receipt = receipt_of(job);
  EXPECT_EQ(receipt.at("model_display_name"), Json("vellox/test-model"));
  EXPECT_EQ(receipt.at("prompt_sha256"), Json(std::string(64, 'e')));
  const Json& placement = receipt.at("private").at("placement");
  EXPECT_EQ(placement.at("profile"), Json("common-native-v2"));
  EXPECT_EQ(placement.at("model_acquisition"), Json("k2k-on-demand"));
  EXPECT_EQ(placement.at("admission_owner"), Json("common"));
  EXPECT_EQ(placement.at("prompt_identity"), Json("rendered-worker-prompt"));
  EXPECT_EQ(placement.at("download_id"), Json(nullptr));
  // "Hello" is five ASCII characters, hence 5 bytes.
  EXPECT_EQ(placement.at("common_terminal").at("output_bytes"), Json(5));
  EXPECT_EQ(receipt.at("private").at("device_snapshot"),
            Json(JsonObject{{"authority", Json("common.resource-owner")},
                            {"observed_by_sidecar", Json(false)}}));
  // Recomputed from the test document instead of written out, so the expected digest follows any
  // change to that document.
  EXPECT_EQ(receipt.at("private").at("engine_pack_sha256"),
            Json(format::sha256_bytes(
                format::canonical_json(inference::testing::authority_engine_pack()))));
  // The 2 comes from the completion event, which was scripted with that token count.
  EXPECT_EQ(receipt.at("metrics").at("output_tokens"), Json(2));
  supervisor->close();
}

// Agent error codes, broken streams and refused admissions each map to a small public vocabulary.
// A refusal before a stream exists gives runtime_unavailable, while a stream that breaks off or is
// malformed gives generation_failed.
TEST_F(NetworkJobTest, EachWayARunFailsEndsWithItsPublicError) {
  const auto error_code = [](const char* code) {
    // Captures a pointer, which stays valid after this lambda returns because the codes passed in
    // are string literals.
    return [code](const std::string& request) {
      return run_of(request, "error", Json(JsonObject{{"code", Json(code)}}));
    };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> script;
    std::function<void()> refuse;
    bool served;
    std::string state;
    std::string error;
  } cases[] = {
      {"execution timeout",
       error_code("execution_timeout"),
       {},
       true,
       "failed",
       "generation_timed_out"},
      {"resources unavailable",
       error_code("resources_unavailable"),
       {},
       true,
       "failed",
       "insufficient_memory"},
      {"accelerator exhausted",
       error_code("accelerator_resource_exhausted"),
       {},
       true,
       "failed",
       "insufficient_memory"},
      {"execution failed", error_code("execution_failed"), {}, true, "failed", "generation_failed"},
      {"cancelled by the network", error_code("cancelled"), {}, true, "cancelled", "cancelled"},
      {"cancelled completion",
       [](const std::string& request) {
         // A terminal of kind "complete" is not always a success: with the stop reason "cancelled"
         // the job must end as cancelled. This run also skips loading and generating.
         return line(1, "prefill", Json::object(), request) +
                line(2, "complete", completion("", 0, "cancelled"), request);
       },
       {},
       true,
       "cancelled",
       "cancelled"},
      {"no terminal",
       [](const std::string& request) { return line(1, "loading", Json::object(), request); },
       {},
       true,
       "failed",
       "generation_failed"},
      {"malformed event",
       [](const std::string& request) { return line(2, "loading", Json::object(), request); },
       {},
       true,
       "failed",
       "generation_failed"},
      {"admission busy",
       {},
       [] {
         // Thrown before the script is used, which is why the script of this case can stay empty.
         throw common_native::NativeInferenceConflict("Common native admission changed or is busy");
       },
       true,
       "failed",
       "runtime_unavailable"},
      {"agent unreachable",
       {},
       [] {
         throw common_native::RazodAgentUnavailableError("Common native execution is unavailable");
       },
       true,
       "failed",
       "runtime_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent is shared by all cases, so script and refusal are both set each time; otherwise a
    // refusal would carry over into the next case.
    agent_->script = c.script;
    agent_->refuse = c.refuse;
    agent_->served = c.served;
    auto supervisor = make();
    // The store is shared as well. The case name makes the key unique, so no submission is
    // answered with an earlier case's job.
    const std::string job =
        supervisor->submit(task(), Json(std::string("key-") + c.name)).at("job_id").as_string();
    const database::JobRecord record = wait_terminal(job);
    EXPECT_EQ(record.state, c.state);
    EXPECT_EQ(record.public_error, c.error);
    // Failed and cancelled jobs get a receipt too, not just completed ones.
    EXPECT_TRUE(store().get_receipt(job).has_value());
    // Closed before the next round rewrites the agent's fields, so that this supervisor is no
    // longer using them.
    supervisor->close();
  }
}

TEST_F(NetworkJobTest, AnAuthorityThatChangedStopsTheRunBeforeTheAgentIsAsked) {
  // The first job holds the supervisor while the second waits in the queue, resolved under the
  // authority the agent then stops serving.
  agent_->script = [](const std::string& request) {
    return line(1, "loading", Json::object(), request);
  };
  // Long enough for the second job to be submitted and the authority withdrawn while the first run
  // is still open.
  agent_->hold = std::chrono::milliseconds(1000);
  auto supervisor = make();
  const std::string first = supervisor->submit(task(), Json("key-first")).at("job_id").as_string();
  // Waits for the first admission, so that withdrawing the authority cannot touch the first job.
  EXPECT_TRUE(base::testing::eventually([&] { return agent_->admissions.load() == 1; }));
  const std::string second =
      supervisor->submit(task(), Json("key-second")).at("job_id").as_string();
  // Comes after the second submit, because submit resolves the task and needs the authority for
  // it. What is tested is the new check when the job's turn comes.
  agent_->served = false;
  EXPECT_EQ(wait_terminal(first).public_error, "generation_failed");  // it ended without terminal
  const database::JobRecord record = wait_terminal(second);
  EXPECT_EQ(record.state, "failed");
  EXPECT_EQ(record.public_error, "runtime_unavailable");
  // The agent counts refused admissions too, so a count of 1 proves the second job was stopped
  // before the agent was called.
  EXPECT_EQ(agent_->admissions.load(), 1);
  supervisor->close();
}

TEST_F(NetworkJobTest, UnconfirmedCleanupStopsAdmissionAndCancelWorksWhileRunning) {
  // A run the agent holds open: the cancel reaches the agent through the stream.
  agent_->script = [](const std::string& request) {
    return line(1, "loading", Json::object(), request) +
           line(2, "prefill", Json::object(), request);
  };
  // Far longer than the 0.2 seconds given to close below, so shutdown cannot succeed by simply
  // waiting for the stream to end.
  agent_->hold = std::chrono::milliseconds(3000);
  auto supervisor = make();
  const std::string job = supervisor->submit(task(), Json("key-held")).at("job_id").as_string();
  // "prefill" is the last scripted event, so at this point the stream is open and the cancel has
  // something to act on.
  EXPECT_TRUE(base::testing::eventually([&] { return store().get_job(job).state == "prefill"; }));
  supervisor->cancel(job);
  EXPECT_TRUE(base::testing::eventually([&] { return agent_->cancels.load() == 1; }));
  // The agent never answers the cancel with a terminal: shutdown cuts the stream, and a run
  // already handed to the agent ends with its own failure.
  supervisor->close(0.2);
  const database::JobRecord held = wait_terminal(job);
  // Failed and not cancelled, even though a cancel was requested: the agent never confirmed it.
  EXPECT_EQ(held.state, "failed");
  EXPECT_EQ(held.public_error, "generation_failed");

  agent_->hold = std::chrono::milliseconds(0);
  agent_->script = [](const std::string& request) {
    return run_of(request, "error", Json(JsonObject{{"code", Json("cleanup_unconfirmed")}}));
  };
  // A closed supervisor cannot be started again, so a new one takes over the same store and agent.
  auto next = make();
  const std::string failed = next->submit(task(), Json("key-cleanup")).at("job_id").as_string();
  // Unlike "execution_failed", this code does not end as generation_failed: it says something
  // about the runtime and not just about this job.
  EXPECT_EQ(wait_terminal(failed).public_error, "runtime_unavailable");
  // Submitted as soon as the failure is visible in the store, so admission has to be shut by the
  // time the terminal state is committed.
  EXPECT_THROW(next->submit(task(), Json("key-after")), InferenceRuntimeUnavailableError);
  // The state is "stopping" although close() has not been called yet: the unconfirmed cleanup
  // alone brings it about.
  EXPECT_EQ(next->status().at("state"), Json("stopping"));
  next->close();
}

}  // namespace
}  // namespace vellox::inference::supervisor
