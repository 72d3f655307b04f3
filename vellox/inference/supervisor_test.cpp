/*
 * Drives a job supervisor end to end against a fake worker program, checking what callers see when
 * jobs succeed, fail, are cancelled, queue up or outlive their process. A test builds a supervisor
 * on a temporary state folder, submits a request under an idempotency key, then either reads the
 * event stream or polls snapshots until the state is terminal. Expected results are compared with
 * the public snapshot, the database row and the receipt file, which share one root folder. The
 * fake worker's behaviour is a JSON document, so a test picks a fault by setting a member instead
 * of by timing. Order matters in several tests: a job must be seen in prefill or active before the
 * next step depends on it.
 */
#include "vellox/inference/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/engine_pack.hpp"
#include "vellox/inference/testing/model_fixture.hpp"
#include "vellox/inference/testing/worker_fixture.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::inference::supervisor {
namespace {

using base::Json;
using base::JsonObject;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lets a test write a worker behaviour as a braced list of name and value pairs; an empty list
// gives an empty object, which asks for no special behaviour.
Json config(std::initializer_list<std::pair<std::string, Json>> members) {
  return Json(JsonObject(members));
}

// Builds the JSON array that the fake worker's "tokens" member takes. The split is kept as given,
// so "Hel", "lo" and " there" stay three separate tokens.
Json tokens(std::initializer_list<const char*> texts) {
  base::JsonArray out;
  for (const char* text : texts) out.emplace_back(text);
  return Json(std::move(out));
}

// A state folder with one registered GGUF model, the test engine pack and a job store.
class SupervisorTest : public ::testing::Test {
 protected:
  // The root is resolved to its real path first, so paths built here can be compared exactly with
  // paths that the supervisor stores. The model and the pack are then created below it.
  SupervisorTest() : root_(base::real_path_strict(dir_.path())) {
    registration_ = testing::tiny_registered_model(root_);
    pack_ = testing::TestEnginePack::create(root_, testing::fake_worker_program());
  }

  const std::string& model_id() const { return registration_.capsule.capsule_id; }
  // Builds a new database object on the same path at each call. The supervisor under test and the
  // assertions therefore meet in one file, and a second supervisor in the same test finds the jobs
  // of the first.
  database::InferenceDatabase store() const {
    return database::InferenceDatabase(root_ / "inference" / "runtime-v0.db");
  }

  // The worker comes from the certified test pack, behaving as `behaviour` says.
  std::unique_ptr<VelloxRuntimeSupervisor> make(const Json& behaviour = Json::object()) {
    // The behaviour belongs to the pack, not to the supervisor. Setting it again later changes the
    // workers that an existing supervisor starts afterwards, which the test of a worker dying on
    // cancel relies on.
    pack_.set_behaviour(behaviour);
    // Shared ownership lets the factory lambda keep the opened pack for as long as the supervisor
    // holds the factory, long after this function has returned.
    auto pack = std::make_shared<engine_pack::CertifiedEnginePack>(
        engine_pack::CertifiedEnginePack::open(pack_.root, pack_.manifest));
    return std::make_unique<VelloxRuntimeSupervisor>(SupervisorOptions{
        .database = store(), .capsules = {{model_id(), registration_}}, .worker_factory = [pack] {
          return pack->worker_factory();
        }});
  }

  // Calls with the same text give equal requests. The replay check needs that: the same key with
  // an equal request returns the earlier job, while a changed text under that key is a conflict.
  contracts::CreateLocalInferenceRequestV1 request(const std::string& text = "Say hello") const {
    contracts::CreateLocalInferenceRequestV1 out;
    out.model_id = model_id();
    out.text = text;
    out.intent = {.surface = "model_lab",
                  .pack_id = "writing.basic-1",
                  .pack_version = 3,
                  .mode = "benchmark",
                  .trial_profile = "reproducible"};
    return out;
  }

  static std::string job_of(const Json& snapshot) { return snapshot.at("job_id").as_string(); }

  // Every event of the job from `after` until its stream ends.
  static std::vector<Json> follow(VelloxRuntimeSupervisor& supervisor, const std::string& job,
                                  std::int64_t after = 0) {
    // Reading stops at the first empty optional, so a stream that never ended would hang the test
    // here. For a job that is already terminal the stream holds a single snapshot.
    EventStream stream = supervisor.subscribe(job, after);
    std::vector<Json> events;
    while (std::optional<Json> event = stream.next()) events.push_back(std::move(*event));
    return events;
  }

  // Polls until the state is terminal. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value; after a timeout the last snapshot is still returned, and the
  // caller's own state checks then fail too.
  static Json wait_terminal(VelloxRuntimeSupervisor& supervisor, const std::string& job) {
    Json snapshot;
    EXPECT_TRUE(base::testing::eventually([&] {
      snapshot = supervisor.public_snapshot(job);
      return contracts::TERMINAL_STATES.contains(snapshot.at("state").as_string());
    }));
    return snapshot;
  }

  // Must stay the first member: root_ is initialised from it, and members are destroyed in reverse
  // order, so the folder is removed after the others are gone.
  base::testing::TempDir dir_;
  fs::path root_;
  capsules::RegisteredTextCapsule registration_;
  testing::TestEnginePack pack_;
};

TEST_F(SupervisorTest, AJobStreamsToItsReaderAndEndsWithAPrivateReceiptAndItsPublicResult) {
  // The delay of 20 ms between tokens gives the reader time to subscribe before text flows, so the
  // deltas alone should add up to the whole output.
  auto supervisor =
      make(config({{"tokens", tokens({"Hel", "lo", " there"})}, {"token_delay_ms", Json(20)}}));
  supervisor->start();
  const Json accepted = supervisor->submit(request(), Json("key-1"));
  EXPECT_EQ(accepted.at("format"), Json("vellox-local-inference-job"));
  EXPECT_EQ(accepted.at("model").at("name"), Json("Tiny"));
  const std::string job = job_of(accepted);
  const std::vector<Json> events = follow(*supervisor, job);

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().at("type"), Json("snapshot"));
  std::vector<std::string> states;
  std::string streamed;
  // State events and text deltas are interleaved in one stream, so they are gathered apart: states
  // in order, and text joined piece by piece.
  for (const Json& event : events) {
    if (event.at("type") == Json("state"))
      states.push_back(event.at("data").at("state").as_string());
    if (event.at("type") == Json("delta")) streamed += event.at("data").at("text").as_string();
  }
  EXPECT_EQ(streamed, "Hello there");
  // Each state follows the one before it; the reader may have joined after the first few.
  const std::vector<std::string> road = {"accepted", "inspecting", "admitted",
                                         "loading",  "prefill",    "generating"};
  ASSERT_FALSE(states.empty());
  // Finds where the reader joined and expects the rest of the road from there, with no gap or
  // repeat. If the first state event is "admitted", the list must be admitted, loading, prefill,
  // generating. An unknown state gives end() and stops the test before the range is built.
  const auto start = std::find(road.begin(), road.end(), states.front());
  ASSERT_NE(start, road.end());
  EXPECT_EQ(states, std::vector<std::string>(start, road.end()));
  const Json& last = events.back();
  EXPECT_EQ(last.at("type"), Json("complete"));
  EXPECT_EQ(last.at("data").at("state"), Json("completed"));
  EXPECT_EQ(last.at("data").at("output").at("text"), Json("Hello there"));
  EXPECT_EQ(last.at("data").at("public_error"), Json(nullptr));

  // The stored result is what every later reader gets, and the receipt binds it.
  EXPECT_EQ(supervisor->public_snapshot(job), last.at("data"));
  const std::optional<database::ReceiptRecord> receipt = store().get_receipt(job);
  ASSERT_TRUE(receipt);
  const fs::path file = root_ / "inference" / "receipts" / (job + ".json");
  EXPECT_EQ(fs::path(receipt->private_receipt_path), file);
  const std::string bytes = base::testing::read_file(file);
  // The hash is taken over the raw bytes of the file, not over the parsed document, so changing
  // even one space in the receipt would break the match.
  EXPECT_EQ(format::sha256_bytes(bytes), receipt->private_receipt_sha256);
  const Json document = base::parse_json(bytes);
  // Encoding the parsed receipt again must give the same bytes, which shows that the file is
  // stored in canonical form.
  EXPECT_EQ(format::canonical_json(document), bytes);
  EXPECT_EQ(document.at("private").at("stop_reason"), Json("end_of_turn"));
  EXPECT_EQ(document.at("private").at("placement").at("placement_profile"), Json("cpu-v0"));
  EXPECT_EQ(document.at("private").at("worker_sha256"), pack_.manifest.at("worker").at("sha256"));
  // One for each of the three configured tokens, not for the two words of the text.
  EXPECT_EQ(document.at("metrics").at("output_tokens"), Json(3));
  // Only the owner may read or write the receipt, and only the owner may enter its folder. The
  // mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(base::testing::mode_of(file) & 0777, 0600u);
  EXPECT_EQ(base::testing::mode_of(file.parent_path()) & 0777, 0700u);

  // The same key and request replays the job; another request under it conflicts.
  EXPECT_EQ(supervisor->submit(request(), Json("key-1")), last.at("data"));
  EXPECT_THROW(supervisor->submit(request("other"), Json("key-1")),
               database::InferenceJobConflictError);
  // The worker stays for the next job.
  const std::string second = job_of(supervisor->submit(request("again"), Json("key-2")));
  EXPECT_EQ(wait_terminal(*supervisor, second).at("state"), Json("completed"));
  supervisor->close();
  EXPECT_EQ(supervisor->status().at("state"), Json("stopping"));
}

// Runs one job per fault and checks both the state and the error shown to callers. An incompatible
// model or too little memory ends as "rejected"; faults in the worker, the load or the generation
// end as "failed" with one shared public error.
TEST_F(SupervisorTest, EachFailureOfARunEndsTheJobWithItsPublicError) {
  struct Case {
    const char* name;
    Json behaviour;
    const char* state;
    const char* public_error;
  };
  // The crash count separates two moments: 0 frames ends the worker before its handshake, while 8
  // lets it get into the stream. The memory case offers 1 GiB free. The refused load has no
  // accelerator attempt to fall back from, so it fails at once.
  const std::vector<Case> cases = {
      {"worker crashes mid-stream", config({{"crash_after_frames", Json(8)}}), "failed",
       "generation_failed"},
      {"worker exits before its handshake", config({{"crash_after_frames", Json(0)}}), "failed",
       "generation_failed"},
      {"model incompatible", config({{"compatible", Json(false)}}), "rejected",
       "model_incompatible"},
      {"too little memory", config({{"memory_free_bytes", Json(std::int64_t{1} << 30)}}),
       "rejected", "insufficient_memory"},
      {"load refused on the CPU", config({{"load_error", Json("resource_exhausted")}}), "failed",
       "generation_failed"},
      {"generation refused", config({{"generate_error", Json("execution_timeout")}}), "failed",
       "generation_failed"},
      {"no usage evidence", config({{"no_usage", Json(true)}}), "failed", "generation_failed"},
  };
  // The supervisors in this loop share one store, so each case needs its own key, from failure-0
  // to failure-6. With a repeated key the equal request would replay the first case's job instead
  // of running.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto supervisor = make(c.behaviour);
    const std::string job =
        job_of(supervisor->submit(request(), Json("failure-" + std::to_string(n++))));
    const Json result = wait_terminal(*supervisor, job);
    EXPECT_EQ(result.at("state"), Json(c.state));
    EXPECT_EQ(result.at("public_error"), Json(c.public_error));
    EXPECT_EQ(result.at("format"), Json("vellox-local-inference-result"));
    // A job that fails or is rejected still leaves a receipt, just as a completed one does.
    EXPECT_TRUE(fs::exists(root_ / "inference" / "receipts" / (job + ".json")));
    supervisor->close();
  }
}

// A worker that stays silent past its startup limit gives "runtime_unavailable", unlike one that
// exits before its handshake, which gives "generation_failed". The factory builds the worker's
// spec itself so that it can shorten the limit to 0.3 seconds.
TEST_F(SupervisorTest, ASilentWorkerStartIsAnUnavailableRuntime) {
  const fs::path program = pack_.root / "bin" / "vellox-worker";
  VelloxRuntimeSupervisor supervisor(
      {.database = store(), .capsules = {{model_id(), registration_}}, .worker_factory = [program] {
         auto spec = testing::fake_worker_spec(program, config({{"silent_start", Json(true)}}));
         spec.startup_timeout_seconds = 0.3;
         return std::make_unique<worker_client::WorkerClient>(spec);
       }});
  const std::string job = job_of(supervisor.submit(request(), Json("silent")));
  const Json result = wait_terminal(supervisor, job);
  EXPECT_EQ(result.at("state"), Json("failed"));
  EXPECT_EQ(result.at("public_error"), Json("runtime_unavailable"));
}

TEST_F(SupervisorTest, CancellationEndsAQueuedAndARunningJobAsCancelled) {
  // The first job sits in a silent prefill; the second waits behind it.
  auto supervisor = make(config({{"prefill_delay_ms", Json(20000)}}));
  // The prefill state must be seen before the second job is submitted. From then on the worker is
  // held for up to 20 seconds, so the second job is sure to wait.
  const std::string running = job_of(supervisor->submit(request("one"), Json("c-1")));
  ASSERT_TRUE(base::testing::eventually(
      [&] { return supervisor->public_snapshot(running).at("state") == Json("prefill"); }));
  const std::string queued = job_of(supervisor->submit(request("two"), Json("c-2")));
  EXPECT_EQ(supervisor->status().at("queued"), Json(1));

  // The waiting job is cancelled first, while the running one still blocks it, so it cannot have
  // started. Both calls answer "cancelling"; the final state has to be waited for.
  EXPECT_EQ(supervisor->cancel(queued).at("state"), Json("cancelling"));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(supervisor->cancel(running).at("state"), Json("cancelling"));
  const Json first = wait_terminal(*supervisor, running);
  // Far below the 20 second prefill, so the job can only pass by being interrupted, not by running
  // to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(first.at("state"), Json("cancelled"));
  EXPECT_EQ(first.at("public_error"), Json("cancelled"));
  const Json second = wait_terminal(*supervisor, queued);
  EXPECT_EQ(second.at("state"), Json("cancelled"));
  const Json receipt = base::parse_json(
      base::testing::read_file(root_ / "inference" / "receipts" / (queued + ".json")));
  // A job that never reached the worker still gets a receipt, and its stop reason tells it apart
  // from one that was stopped while running.
  EXPECT_EQ(receipt.at("private").at("stop_reason"), Json("cancelled_before_start"));
  // A terminal job is left as it is.
  EXPECT_EQ(supervisor->cancel(running), first);
}

TEST_F(SupervisorTest, AWorkerThatDiesOnItsCancelStillEndsTheJobCancelled) {
  auto supervisor =
      make(config({{"prefill_delay_ms", Json(20000)}, {"crash_on_cancel", Json(true)}}));
  const std::string job = job_of(supervisor->submit(request(), Json("dies")));
  ASSERT_TRUE(base::testing::eventually(
      [&] { return supervisor->public_snapshot(job).at("state") == Json("prefill"); }));
  EXPECT_EQ(supervisor->cancel(job).at("state"), Json("cancelling"));
  // A second cancel finds the worker gone; neither reaches the caller as an error.
  EXPECT_NO_THROW(supervisor->cancel(job));
  // The cancel outranks the crash: a worker that dies without a cancel request ends its job as
  // "failed" with "generation_failed".
  const Json result = wait_terminal(*supervisor, job);
  EXPECT_EQ(result.at("state"), Json("cancelled"));
  EXPECT_EQ(result.at("public_error"), Json("cancelled"));
  // The next job gets a new worker.
  pack_.set_behaviour(Json::object());
  const std::string next = job_of(supervisor->submit(request("next"), Json("after")));
  EXPECT_EQ(wait_terminal(*supervisor, next).at("state"), Json("completed"));
}

TEST_F(SupervisorTest, ABoundedQueueRefusesTheFifthWaitingJobAndShutdownCancelsEveryJob) {
  auto supervisor = make(config({{"prefill_delay_ms", Json(20000)}}));
  const std::string running = job_of(supervisor->submit(request("0"), Json("q-0")));
  // Waits until the first job has left the queue. If it still counted as waiting, one of the four
  // submissions below could be refused too early.
  ASSERT_TRUE(
      base::testing::eventually([&] { return supervisor->status().at("active") == Json(true); }));
  std::vector<std::string> waiting;
  for (int i = 1; i <= 4; ++i) {
    waiting.push_back(
        job_of(supervisor->submit(request(std::to_string(i)), Json("q-" + std::to_string(i)))));
  }
  // One job is active and four wait, q-1 to q-4, so q-5 is one too many. The refusal comes before
  // anything is stored, which leaves the key unused.
  EXPECT_THROW(supervisor->submit(request("5"), Json("q-5")), InferenceQueueFullError);
  EXPECT_FALSE(store().get_job_by_idempotency_key("q-5"));
  const auto began = std::chrono::steady_clock::now();
  supervisor->close();
  // Closing must break into the 20 second prefill as well as clear the queue. The snapshots below
  // are read directly, without polling, because the jobs are already terminal when close()
  // returns.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 7s);
  for (const std::string& job : waiting) {
    EXPECT_EQ(supervisor->public_snapshot(job).at("state"), Json("cancelled"));
  }
  EXPECT_EQ(supervisor->public_snapshot(running).at("state"), Json("cancelled"));
  EXPECT_THROW(supervisor->submit(request("late"), Json("late")), InferenceRuntimeUnavailableError);
}

TEST_F(SupervisorTest, AReceiptThatCannotBeWrittenFailsTheJobInTheStoreAndTheNextJobRuns) {
  auto supervisor = make();
  base::testing::make_dir(root_ / "inference");
  // A plain file takes the name of the receipts folder, so no receipt can be created beneath it,
  // whatever user runs the test.
  base::testing::write_file(root_ / "inference" / "receipts", "not a folder");
  const std::string job = job_of(supervisor->submit(request(), Json("r-1")));
  const Json failed = wait_terminal(*supervisor, job);
  EXPECT_EQ(failed.at("state"), Json("failed"));
  EXPECT_EQ(failed.at("public_error"), Json("runtime_unavailable"));
  // With the name free again the same supervisor can write receipts, so one failed write must not
  // have stopped it from taking jobs.
  fs::remove(root_ / "inference" / "receipts");
  const std::string next = job_of(supervisor->submit(request(), Json("r-2")));
  EXPECT_EQ(wait_terminal(*supervisor, next).at("state"), Json("completed"));
  EXPECT_EQ(supervisor->status().at("state"), Json("ready"));
}

TEST_F(SupervisorTest, AnAcceleratorOutOfMemoryRetriesOnceOnTheCpuWithAFreshWorker) {
  const fs::path program = pack_.root / "bin" / "vellox-worker";
  // Free memory varies by device while the total stays at 32 GiB. The shifts start from a 64-bit
  // value because 32 << 30 does not fit in a 32-bit int.
  const auto device = [](const char* kind, std::int64_t free) {
    return Json(JsonObject{{"class", Json(kind)},
                           {"memory_free_bytes", Json(free)},
                           {"memory_total_bytes", Json(std::int64_t{32} << 30)}});
  };
  // The GPU shows more free memory than the CPU, 30 GiB against 24, and loading fails anywhere but
  // on the CPU. The first attempt therefore goes to the accelerator and fails, and the second can
  // succeed.
  const Json behaviour =
      config({{"backend_classes", Json(base::JsonArray{Json("cpu"), Json("cuda")})},
              {"devices", Json(base::JsonArray{device("cpu", std::int64_t{24} << 30),
                                               device("gpu", std::int64_t{30} << 30)})},
              {"load_error_unless_cpu", Json(true)}});
  // Declared before the supervisor, like the program path and the behaviour, because the factory
  // holds references to them and they must outlive it.
  int workers = 0;
  VelloxRuntimeSupervisor supervisor(
      {.database = store(), .capsules = {{model_id(), registration_}}, .worker_factory = [&] {
         ++workers;
         return std::make_unique<worker_client::WorkerClient>(
             testing::fake_worker_spec(program, behaviour));
       }});
  const std::string job = job_of(supervisor.submit(request(), Json("fallback")));
  const Json result = wait_terminal(supervisor, job);
  EXPECT_EQ(result.at("state"), Json("completed"));
  EXPECT_EQ(result.at("fallback"), Json(true));
  // One worker for the accelerator attempt and one for the CPU retry. A count of 1 would mean the
  // failed worker was reused, and 3 would mean another retry.
  EXPECT_EQ(workers, 2);
  const Json receipt = base::parse_json(
      base::testing::read_file(root_ / "inference" / "receipts" / (job + ".json")));
  EXPECT_EQ(receipt.at("fallback").at("cause"), Json("accelerator_resource_pressure"));
  EXPECT_EQ(receipt.at("private").at("placement").at("placement_profile"), Json("cpu-v0"));
}

TEST_F(SupervisorTest, TaskRequestsRunWhatTheResolverChoseAndItsAdmissionCheckDecides) {
  // The resolver and its admission check read these two variables by reference, so the test can
  // steer later jobs without a new supervisor. They change only after the previous job has ended.
  bool admit = true;
  std::string chosen_text = "Write a line";
  VelloxRuntimeSupervisor supervisor(
      {.database = store(),
       .capsules = {{model_id(), registration_}},
       .worker_factory =
           [program = pack_.root / "bin" / "vellox-worker"] {
             return std::make_unique<worker_client::WorkerClient>(
                 testing::fake_worker_spec(program));
           },
       .automatic_resolver =
           [&](const contracts::CreateTaskInferenceRequestV1& task, const CapsuleMap& capsules) {
             // Builds the local request from the task's intent and the first registered model, but
             // takes the text from chosen_text, so the test can make it differ from the task.
             contracts::CreateLocalInferenceRequestV1 local = request(chosen_text);
             local.intent = task.intent;
             local.model_id = capsules.front().first;
             return ResolvedTaskInference{
                 .request = local,
                 .admission_check = [&](const auto&, const Json& plan, const Json&, const Json&,
                                        const auto&) {
                   // Admission needs both the test's switch and a CPU plan, so the first job's
                   // success also shows that the check is given the real placement plan.
                   return admit && plan.at("placement_profile") == Json("cpu-v0");
                 }};
           }});
  contracts::CreateTaskInferenceRequestV1 task;
  task.text = "Write a line";
  task.intent = request().intent;
  task.family = "writing";
  task.language = "en";
  const std::string admitted = job_of(supervisor.submit(task, Json("t-1")));
  EXPECT_EQ(wait_terminal(supervisor, admitted).at("state"), Json("completed"));
  admit = false;
  // Both texts change together, so the resolver still returns the task's own input and only the
  // admission check refuses. The job is accepted by submit() and fails later, with a row in the
  // store.
  task.text = chosen_text = "Write another";
  const Json refused = wait_terminal(supervisor, job_of(supervisor.submit(task, Json("t-2"))));
  EXPECT_EQ(refused.at("state"), Json("failed"));
  EXPECT_EQ(refused.at("public_error"), Json("runtime_unavailable"));
  // A resolver that changes the input is not trusted.
  chosen_text = "something else";
  task.text = "Write a third";
  try {
    supervisor.submit(task, Json("t-3"));
    // Reached only if submit() did not throw. The try block is used instead of EXPECT_THROW
    // because the message is checked too. Unlike the refused admission, this error comes before a
    // job is stored.
    ADD_FAILURE();
  } catch (const InferenceRuntimeUnavailableError& error) {
    EXPECT_STREQ(error.what(), "automatic inference authority is unavailable");
  }
  EXPECT_FALSE(store().get_job_by_idempotency_key("t-3"));
}

TEST_F(SupervisorTest, StatusAndModelDocuments) {
  // Without a worker factory the supervisor can still be built and lists its models, but it
  // reports itself unavailable and refuses jobs.
  VelloxRuntimeSupervisor without_worker(
      {.database = store(), .capsules = {{model_id(), registration_}}});
  EXPECT_EQ(without_worker.status(),
            Json(JsonObject{{"format", Json("vellox-local-inference-status")},
                            {"version", Json(0)},
                            {"trust_class", Json("local")},
                            {"available", Json(false)},
                            {"state", Json("runtime_unavailable")},
                            {"compatible_model_count", Json(1)},
                            {"active", Json(false)},
                            {"queued", Json(0)}}));
  EXPECT_THROW(without_worker.submit(request(), Json("none")), InferenceRuntimeUnavailableError);
  const Json models = without_worker.public_models();
  EXPECT_EQ(models.at("count"), Json(1));
  EXPECT_EQ(models.at("models").at(0).at("name"), Json("Tiny"));

  auto supervisor = make();
  supervisor->start();
  EXPECT_EQ(supervisor->status().at("state"), Json("ready"));
  EXPECT_EQ(supervisor->status().at("available"), Json(true));
  // Stopping admission is enough to turn the status to "stopping" and refuse new jobs; close() is
  // not needed for that.
  supervisor->stop_admission();
  EXPECT_EQ(supervisor->status().at("state"), Json("stopping"));
  EXPECT_THROW(supervisor->submit(request(), Json("stopped")), InferenceRuntimeUnavailableError);

  // The capsule itself is valid, but it is filed under "f00" instead of its own id. The
  // constructor refuses such a mismatch.
  capsules::RegisteredTextCapsule misfiled = registration_;
  EXPECT_THROW(VelloxRuntimeSupervisor({.database = store(), .capsules = {{"f00", misfiled}}}),
               contracts::InferenceContractError);
  auto other = make();
  EXPECT_THROW(other->submit(request(), Json(std::string(201, 'k'))),
               contracts::InferenceContractError);
  contracts::CreateLocalInferenceRequestV1 unknown = request();
  // The id is not registered, which gives the missing model error and not the contract error that
  // the overlong key of 201 characters gives.
  unknown.model_id = std::string(64, 'f');
  EXPECT_THROW(other->submit(unknown, Json("unknown")), InferenceModelUnavailableError);
}

TEST_F(SupervisorTest, AServiceKilledMidGenerationLeavesNoWorkerAndItsJobFailsOnRestart) {
  const fs::path pid_file = root_ / "worker.pid";
  const fs::path job_file = root_ / "job.id";
  // The service runs in a child process so that it can be killed outright. The fork comes before
  // this test builds a supervisor, so the child does not inherit one or its open store.
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    try {
      // Ten tokens at 400 ms apart take about four seconds, which leaves time to kill the service
      // after its first output and before its last.
      auto supervisor =
          make(config({{"pid_file", Json(pid_file.string())},
                       {"tokens", tokens({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})},
                       {"token_delay_ms", Json(400)}}));
      const std::string job = job_of(supervisor->submit(request(), Json("killed")));
      // Only this process touches the store while it runs; it says when output is stored.
      if (base::testing::eventually([&] {
            return !supervisor->public_snapshot(job).at("output").at("text").as_string().empty();
          })) {
        std::ofstream(job_file) << job << "\n";
      }
      ::pause();
    } catch (...) {
    }
    // Ends the child at once if setup fails. It must not return into the test runner, and _Exit
    // runs no destructors, so the temporary folder that the parent still uses is not removed.
    std::_Exit(1);
  }
  std::string job;
  pid_t worker = 0;
  ASSERT_TRUE(base::testing::eventually([&] {
    // Until the child has written a file, the read fails and leaves the job empty or the pid at 0,
    // so the loop tries again until both are known.
    std::ifstream(job_file) >> job;
    std::ifstream(pid_file) >> worker;
    return !job.empty() && worker > 0;
  }));
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
  // The worker was started by the service and is not a child of this process, so its end is polled
  // for instead of collected with waitpid. The service has already been reaped, so nothing else
  // holds the store when it is opened below.
  EXPECT_TRUE(base::testing::eventually([&] { return base::testing::process_ended(worker); }));

  auto supervisor = make();
  supervisor->start();
  // Read without polling: the job left behind is already settled when start() returns.
  const Json restarted = supervisor->public_snapshot(job);
  EXPECT_EQ(restarted.at("state"), Json("failed"));
  EXPECT_EQ(restarted.at("public_error"), Json("runtime_restarted"));
  // Unlike the failures of a live run, a job ended by a restart has no receipt, either in the
  // store or on disk.
  EXPECT_FALSE(store().get_receipt(job));
  EXPECT_FALSE(fs::exists(root_ / "inference" / "receipts" / (job + ".json")));
  // A reader that comes now is told at once.
  const std::vector<Json> events = follow(*supervisor, job);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().at("type"), Json("snapshot"));
}

}  // namespace
}  // namespace vellox::inference::supervisor
