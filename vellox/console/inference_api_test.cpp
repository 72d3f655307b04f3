// The local inference routes on the real console application over loopback HTTP, with a real
// supervisor over a real job store, one registered GGUF model and the stand-in certified worker
// in the test engine pack.
#include "vellox/console/inference_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/inference/database.hpp"
#include "vellox/inference/engine_pack.hpp"
#include "vellox/inference/selection_consumer.hpp"
#include "vellox/inference/testing/model_fixture.hpp"
#include "vellox/inference/testing/selection_fixture.hpp"
#include "vellox/inference/testing/worker_fixture.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::console::inference_api {
namespace {

namespace fs = std::filesystem;
namespace supervisor = inference::supervisor;
using app::testing::AppHarness;
using app::testing::AppHarnessOptions;
using app::testing::HttpAnswer;
using base::Json;
using base::JsonObject;

// The id is optional so that a frame with no id line can be told from one whose id is empty.
struct Frame {
  std::optional<std::string> id;
  std::string event;
  Json data;
};

// The frames of a whole event-stream body, each checked for the exact line form.
std::vector<Frame> frames_of(const std::string& body) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at < body.size()) {
    // A frame ends at the first empty line. If the last one is cut short the test records a
    // failure and the loop stops, since there is no position to go on from.
    const std::size_t end = body.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << body.substr(at);
    if (end == std::string::npos) break;
    const std::string block = body.substr(at, end - at);
    // The event-stream format also allows carriage returns as line ends; the encoder is held to
    // line feeds alone.
    EXPECT_EQ(block.find('\r'), std::string::npos);
    Frame frame;
    std::size_t line_at = 0;
    // The comparison includes the end because the block's last line has no line feed of its own.
    // For a block of 8 characters with one line, line_end becomes 8 and line_at 9, which ends the
    // loop. An empty block still goes round once and is reported as an unexpected line.
    while (line_at <= block.size()) {
      std::size_t line_end = block.find('\n', line_at);
      if (line_end == std::string::npos) line_end = block.size();
      const std::string line = block.substr(line_at, line_end - line_at);
      // The prefixes include the space after the colon, so "id:3" would be a failure here although
      // the event-stream format allows it.
      if (line.starts_with("id: "))
        frame.id = line.substr(4);
      else if (line.starts_with("event: "))
        frame.event = line.substr(7);
      else if (line.starts_with("data: "))
        frame.data = base::parse_json(line.substr(6));
      else
        ADD_FAILURE() << "unexpected line " << line;
      line_at = line_end + 1;
    }
    out.push_back(std::move(frame));
    // Steps over both line feeds, to the first character of the next frame.
    at = end + 2;
  }
  return out;
}

// Sets up one registered model and one test engine pack on disk, then lets each test choose how
// the worker behaves. The constructor prepares files only; serve starts the supervisor and the
// console, and the request helpers need it to have run. Tests compare what HTTP answers with what
// the supervisor and the job store say directly.
class InferenceRoutes : public ::testing::Test {
 protected:
  // The root is the temporary folder with its links resolved, and both the model and the pack are
  // created beneath it.
  InferenceRoutes() : root_(base::real_path_strict(dir_.path())) {
    registration_ = inference::testing::tiny_registered_model(root_);
    pack_ = inference::testing::TestEnginePack::create(root_,
                                                       inference::testing::fake_worker_program());
  }
  // The console goes first because its routes call the supervisor, which is closed only once
  // nothing is being served. The pointer is null when a test never called serve.
  ~InferenceRoutes() override {
    harness_.reset();
    if (runtime_) runtime_->close();
  }

  // Starts the supervisor (the worker behaving as `behaviour` says) and the console over it.
  void serve(const Json& behaviour = Json::object(), supervisor::AutomaticResolver resolver = {}) {
    // Written before the supervisor starts, so that the worker it launches already finds its
    // instructions.
    pack_.set_behaviour(behaviour);
    // Held by a shared pointer because the worker_factory closure below keeps using the pack after
    // serve has returned.
    auto pack = std::make_shared<inference::engine_pack::CertifiedEnginePack>(
        inference::engine_pack::CertifiedEnginePack::open(pack_.root, pack_.manifest));
    runtime_ = std::make_shared<supervisor::VelloxRuntimeSupervisor>(
        supervisor::SupervisorOptions{.database = store(),
                                      .capsules = {{model_id(), registration_}},
                                      .worker_factory = [pack] { return pack->worker_factory(); },
                                      .automatic_resolver = std::move(resolver)});
    // Started before the console exists, so the first request already meets a running supervisor.
    runtime_->start();
    // The console gets the same supervisor object that the fixture keeps, which lets a test close
    // it under a live console or compare answers with its direct results.
    harness_ = std::make_unique<AppHarness>(AppHarnessOptions{
        .configure = [this](app::CreateAppOptions& options) { options.inference = runtime_; }});
  }

  const std::string& model_id() const { return registration_.capsule.capsule_id; }
  // Opens the supervisor's own database file by path on each call, so a test can read jobs and
  // receipts without going through HTTP.
  inference::database::InferenceDatabase store() const {
    return inference::database::InferenceDatabase(root_ / "inference" / "runtime-v0.db");
  }

  // A request that names its model. The text can be varied to make a different request under the
  // same key, and the pack to name one that the contract refuses here.
  std::string local_body(const std::string& text = "Say hello",
                         const std::string& pack = "writing-scene") const {
    return base::write_json(
        Json(JsonObject{{"model_id", Json(model_id())},
                        {"input", Json(JsonObject{{"kind", Json("text")}, {"text", Json(text)}})},
                        {"intent", Json(JsonObject{{"surface", Json("model_lab")},
                                                   {"pack_id", Json(pack)},
                                                   {"pack_version", Json(1)},
                                                   {"mode", Json("guided")},
                                                   {"trial_profile", Json("reproducible")}})}}));
  }
  // The same request with the model taken out and a task put in, so that the automatic resolver
  // has to choose the model.
  std::string task_body() const {
    Json body = base::parse_json(local_body());
    body.as_object().erase("model_id");
    body.as_object().insert_or_assign(
        "task", Json(JsonObject{{"family", Json("writing")}, {"language", Json("en")}}));
    return base::write_json(body);
  }

  HttpAnswer submit(const std::string& key, const std::string& body,
                    const std::string& content_type = "application/json") const {
    base::http_client::Request request = harness_->request("POST", "/api/v1/inference/jobs", body);
    // Drops the content type the harness may have put in, so that the request carries exactly the
    // one given, or none at all when the argument is empty.
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    request.headers.emplace_back("Idempotency-Key", key);
    return AppHarness::perform(request);
  }
  HttpAnswer get(const std::string& target) const {
    return harness_->call("GET", "/api/v1/inference" + target);
  }

  // Compares the whole body, so a refusal that carried more than its code would fail, and also
  // requires that it may not be cached.
  static void expect_refusal(const HttpAnswer& answer, long status, const std::string& code) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(answer.json(), Json(JsonObject{{"detail", Json(code)}})) << answer.body;
    EXPECT_EQ(answer.header("cache-control"), "no-store");
  }

  // Polls the job over HTTP until its state is a terminal one and returns the last document read.
  // On a timeout the test is marked as failed but goes on, with a document that may still show a
  // running state.
  Json wait_terminal(const std::string& job) {
    Json snapshot;
    EXPECT_TRUE(base::testing::eventually([&] {
      snapshot = get("/jobs/" + job).json();
      return inference::contracts::TERMINAL_STATES.contains(snapshot.at("state").as_string());
    }));
    return snapshot;
  }

  // The order of the members matters: the root is derived from this folder, and as the first
  // member it is removed last, after the console and the supervisor that use files inside it.
  base::testing::TempDir dir_;
  fs::path root_;
  inference::capsules::RegisteredTextCapsule registration_;
  inference::testing::TestEnginePack pack_;
  std::shared_ptr<supervisor::VelloxRuntimeSupervisor> runtime_;
  std::unique_ptr<AppHarness> harness_;
};

Json tokens(std::initializer_list<const char*> texts) {
  base::JsonArray out;
  for (const char* text : texts) out.emplace_back(text);
  return Json(std::move(out));
}

TEST_F(InferenceRoutes, ASubmittedJobRunsStreamsItsEventsAndLeavesItsReceipt) {
  // The delay leaves time to open the stream while the job is still running. Three tokens at 20 ms
  // take about 60 ms; a job that had already ended would give a single snapshot and no deltas.
  serve(
      Json(JsonObject{{"tokens", tokens({"Hel", "lo", " there"})}, {"token_delay_ms", Json(20)}}));
  const HttpAnswer accepted = submit("key-1", local_body());
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.header("cache-control"), "no-store");
  EXPECT_EQ(accepted.json().at("format"), Json("vellox-local-inference-job"));
  EXPECT_EQ(accepted.json().at("model").at("name"), Json("Tiny"));
  const std::string job = accepted.json().at("job_id").as_string();

  // The call returns when the server ends the stream, so the body holds all frames up to the final
  // one.
  const HttpAnswer stream = get("/jobs/" + job + "/events");
  ASSERT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  EXPECT_EQ(stream.header("cache-control"), "no-store");
  EXPECT_EQ(stream.header("x-accel-buffering"), "no");
  const std::vector<Frame> frames = frames_of(stream.body);
  // At least a snapshot, one delta and the completion. The exact number is left open because
  // heartbeats may come in between.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().event, "snapshot");
  // The pieces are joined before they are compared, so the test does not depend on how tokens are
  // grouped into deltas.
  std::string streamed;
  for (const Frame& frame : frames) {
    if (frame.event == "heartbeat") {
      // A heartbeat has a null sequence, so it must come without an id; the other frames are
      // numbered.
      EXPECT_FALSE(frame.id);
      continue;
    }
    EXPECT_TRUE(frame.id) << frame.event;
    if (frame.event == "delta") streamed += frame.data.at("text").as_string();
  }
  EXPECT_EQ(streamed, "Hello there");
  EXPECT_EQ(frames.back().event, "complete");
  // The final frame carries the full job document. The later reads, the replay and the
  // cancellation are all compared with this value.
  const Json result = frames.back().data;
  EXPECT_EQ(result.at("state"), Json("completed"));
  EXPECT_EQ(result.at("output").at("text"), Json("Hello there"));

  // The stored result is every later reader's answer, and the receipt binds it.
  const HttpAnswer read = get("/jobs/" + job);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.header("cache-control"), "no-store");
  EXPECT_EQ(read.json(), result);
  const std::optional<inference::database::ReceiptRecord> receipt = store().get_receipt(job);
  ASSERT_TRUE(receipt);
  // Hashes the receipt file on disk and compares it with the digest in the store, so a change to
  // either one would show.
  EXPECT_EQ(format::sha256_bytes(base::testing::read_file(receipt->private_receipt_path)),
            receipt->private_receipt_sha256);

  // A finished job's stream is its snapshot alone, numbered with the newest event or `after`.
  const std::vector<Frame> again = frames_of(get("/jobs/" + job + "/events").body);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].event, "snapshot");
  // The snapshot has the number of the last event, so a client that resumes from it misses nothing
  // and sees nothing twice.
  EXPECT_EQ(again[0].id, frames.back().id);
  EXPECT_EQ(again[0].data, result);
  const std::vector<Frame> later = frames_of(get("/jobs/" + job + "/events?after=100000").body);
  ASSERT_EQ(later.size(), 1u);
  // The number asked for lies far beyond the newest event and is kept, so the client's position
  // does not move back.
  EXPECT_EQ(later[0].id, "100000");

  // A replay answers like the first submission; another request under the key conflicts.
  const HttpAnswer replay = submit("key-1", local_body());
  // Still 202, although the job has ended: the answer is the finished job's document and no second
  // job is started.
  EXPECT_EQ(replay.status, 202);
  EXPECT_EQ(replay.json(), result);
  // The key is the same but the text differs, so the supervisor must not hand back the earlier
  // job.
  expect_refusal(submit("key-1", local_body("other")), 409, "idempotency_conflict");

  // Cancelling a finished job changes nothing.
  const HttpAnswer cancel = harness_->call("POST", "/api/v1/inference/jobs/" + job + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.header("cache-control"), "no-store");
  // The document is unchanged, so the state is still completed and not cancelled.
  EXPECT_EQ(cancel.json(), result);

  const HttpAnswer status = get("/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("cache-control"), "no-store");
  // The route is expected to pass the supervisor's document on unaltered, so it is compared with a
  // direct call.
  EXPECT_EQ(status.json(), runtime_->status());
  const HttpAnswer models = get("/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.json(), runtime_->public_models());
}

TEST_F(InferenceRoutes, ARunningJobIsCancelledOverHttp) {
  base::JsonArray many;
  // 400 tokens at 25 ms make about ten seconds of output, long enough for the cancellation to
  // arrive in the middle of it.
  for (int i = 0; i < 400; ++i) many.emplace_back("tok ");
  serve(Json(JsonObject{{"tokens", Json(std::move(many))}, {"token_delay_ms", Json(25)}}));
  const std::string job = submit("key-c", local_body()).json().at("job_id").as_string();
  // Waits until tokens are being produced; cancelling sooner could reach a job that is still
  // queued or loading, which is another path.
  ASSERT_TRUE(base::testing::eventually(
      [&] { return get("/jobs/" + job).json().at("state") == Json("generating"); }));
  const HttpAnswer cancel = harness_->call("POST", "/api/v1/inference/jobs/" + job + "/cancel");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  // The answer to the cancel request is checked for its status alone, because the job may still be
  // winding down; its final state is awaited here.
  const Json ended = wait_terminal(job);
  EXPECT_EQ(ended.at("state"), Json("cancelled"));
  EXPECT_EQ(ended.at("public_error"), Json("cancelled"));
}

TEST_F(InferenceRoutes, TheCreateBodyIsJudgedByTypeThenSizeBeforeItIsParsed) {
  serve();
  // One submission with the answer it should get; a null detail marks a body that must be
  // accepted.
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    long status;
    const char* detail;  // null: accepted
  };
  const std::string valid = local_body();
  // The contract refuses the text long before the body bound, so these reach the parser.
  const std::string at_bound(inference::contracts::MAX_HTTP_BODY_BYTES, ' ');
  // One byte more than the bound, to pin the limit from both sides: at the bound the body is
  // parsed and fails as 422, one byte later it is refused as 413.
  const std::string over_bound(inference::contracts::MAX_HTTP_BODY_BYTES + 1, ' ');
  // The rows fix the order of the checks. An oversized body of the wrong type must answer 415 and
  // not 413, which shows that the type is judged first. "application/json-seq" must fail although
  // it begins with the right name, because the media type is compared as a whole.
  const std::vector<Case> cases = {
      {"charset parameter", "application/json; charset=utf-8", valid, 202, nullptr},
      {"capitals", "APPLICATION/JSON", valid, 202, nullptr},
      {"missing type", "", valid, 415, "inference_json_required"},
      {"json-like type", "text/json", valid, 415, "inference_json_required"},
      {"prefix only", "application/json-seq", valid, 415, "inference_json_required"},
      {"wrong type, too large", "text/plain", over_bound, 415, "inference_json_required"},
      {"empty", "application/json", "", 422, "invalid_inference_request"},
      {"exactly the bound", "application/json", at_bound, 422, "invalid_inference_request"},
      {"one byte over", "application/json", over_bound, 413, "input_too_large"},
      {"not JSON", "application/json", "{", 422, "invalid_inference_request"},
      {"unknown pack", "application/json", local_body("x", "image-product-editorial"), 422,
       "invalid_inference_request"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own key, body-0, body-1 and so on. With a shared key the second valid
    // body would be answered as a replay of the first and would prove nothing about its content
    // type.
    const HttpAnswer answer = submit("body-" + std::to_string(n++), c.body, c.content_type);
    if (c.detail == nullptr) {
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_EQ(answer.json().at("format"), Json("vellox-local-inference-job"));
    } else {
      expect_refusal(answer, c.status, c.detail);
    }
  }

  // The key is checked by the route before the body: missing, empty or longer than 200.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(std::string(201, 'k'))}) {
    // Built by hand because submit always sends a key, and one of the cases has to leave the
    // header out.
    base::http_client::Request request = harness_->request("POST", "/api/v1/inference/jobs", valid);
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
    // The wrong type is deliberate. If the body were judged first the answer would be 415, so the
    // 422 below shows that the key is checked earlier.
    request.headers.emplace_back("Content-Type", "text/plain");
    if (key) request.headers.emplace_back("Idempotency-Key", *key);
    const HttpAnswer answer = AppHarness::perform(request);
    EXPECT_EQ(answer.status, 422) << answer.body;
    // The detail is only required to differ from the content type's code, since the wording of the
    // route's own parameter errors is not fixed here.
    EXPECT_NE(answer.json().at("detail"), Json("inference_json_required"));
  }
  // A key the route accepts but the supervisor refuses is an invalid request.
  expect_refusal(submit(std::string(100, 'k') + "\t" + std::string(99, 'k'), valid), 422,
                 "invalid_inference_request");
  // The key is 198 letters and one accented letter of two bytes, 200 bytes in all, so its length
  // passes the route. The tab case above is 100 + 1 + 99 = 200 characters for the same reason;
  // what is refused is the content.
  expect_refusal(submit(std::string(198, 'k') + "\xC3\xA9", valid), 422,
                 "invalid_inference_request");
}

TEST_F(InferenceRoutes, SupervisorRefusalsAndUnknownJobsMapToTheirCodes) {
  // The resolver throws on every call, so the mapping of this one exception can be tested without
  // setting up a selection.
  serve({},
        [](const inference::contracts::CreateTaskInferenceRequestV1&,
           const supervisor::CapsuleMap&) -> supervisor::ResolvedTaskInference {
          throw supervisor::InferenceTaskUnavailableError("no approved profile serves the task");
        });
  Json unknown = base::parse_json(local_body());
  // An id that no registered capsule has. The answer is 409 and not 422, so the contract accepts
  // its form and the supervisor is what refuses it.
  unknown.as_object().insert_or_assign("model_id", Json(std::string(64, 'e')));
  expect_refusal(submit("m", base::write_json(unknown)), 409, "model_unavailable");
  expect_refusal(submit("t", task_body()), 422, "task_not_supported");

  const std::string missing = std::string(32, 'a');
  // One character short, one too long, the wrong letter case, and lastly a well-formed id of no
  // existing job. All four must read the same, so a client cannot tell a malformed id from an
  // unknown one.
  for (const std::string& id :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'), missing}) {
    SCOPED_TRACE(id);
    expect_refusal(get("/jobs/" + id), 404, "inference_job_not_found");
    // Must be a plain 404 answer and not a stream that opens and then ends at once, which is why
    // the route looks the job up before it starts streaming.
    expect_refusal(get("/jobs/" + id + "/events"), 404, "inference_job_not_found");
    expect_refusal(harness_->call("POST", "/api/v1/inference/jobs/" + id + "/cancel"), 404,
                   "inference_job_not_found");
  }
  // The job does not exist either, so 422 in place of 404 shows that the parameter is checked
  // before the lookup.
  EXPECT_EQ(get("/jobs/" + missing + "/events?after=-1").status, 422);
}

TEST_F(InferenceRoutes, TaskRequestsWithoutAnAutomaticSelectionAreAnUnavailableRuntime) {
  // Started with an empty resolver, so the supervisor has no means of choosing a model for a task.
  serve();
  expect_refusal(submit("t", task_body()), 503, "runtime_unavailable");
  // Once closed, the supervisor refuses even a request that names its model. The fixture's
  // destructor closes it again, so close has to allow a second call.
  runtime_->close();
  expect_refusal(submit("l", local_body()), 503, "runtime_unavailable");
}

// What the local task selection approves here: the registered model, 512 tokens of context and the
// interactive band, on the CPU of the test pack's worker.
inference::testing::LocalSelectionAuthority local_authority(
    const inference::capsules::RegisteredTextCapsule& registration,
    const inference::testing::TestEnginePack& pack) {
  // Opens the pack separately, just to read the identity of its worker; the approval is tied to
  // that identity.
  const inference::engine_pack::CertifiedEnginePack opened =
      inference::engine_pack::CertifiedEnginePack::open(pack.root, pack.manifest);
  return inference::testing::LocalSelectionAuthority(
      registration, opened.worker_factory()->spec(),
      {.context_tokens = 512,
       .output_tokens = 256,
       .output_reserve_band = "interactive-medium-v0",
       .placement_profile = "cpu-v0"});
}

TEST_F(InferenceRoutes, ATaskNamingNoModelIsResolvedToACapsuleRunsStreamsAndLeavesItsReceipt) {
  // Built from the same model and the same pack that serve uses, so the approval matches what will
  // really run. It stays in scope until the test ends, as the resolver is made from its source.
  const inference::testing::LocalSelectionAuthority authority =
      local_authority(registration_, pack_);
  serve(Json(JsonObject{{"tokens", tokens({"Hel", "lo", " there"})}, {"token_delay_ms", Json(20)}}),
        inference::selection_consumer::LocalTaskInferenceResolver(authority.source()));
  const HttpAnswer accepted = submit("task-1", task_body());
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  // The request named no model, so this name can only come from the resolver's choice.
  EXPECT_EQ(accepted.json().at("model").at("name"), Json("Tiny"));
  const std::string job = accepted.json().at("job_id").as_string();

  const std::vector<Frame> frames = frames_of(get("/jobs/" + job + "/events").body);
  ASSERT_FALSE(frames.empty());
  std::string streamed;
  for (const Frame& frame : frames) {
    // Heartbeats and state frames are passed over; only the text of the deltas is joined.
    if (frame.event == "delta") streamed += frame.data.at("text").as_string();
  }
  EXPECT_EQ(streamed, "Hello there");
  EXPECT_EQ(frames.back().event, "complete");
  EXPECT_EQ(frames.back().data.at("state"), Json("completed"));
  EXPECT_EQ(frames.back().data.at("output").at("text"), Json("Hello there"));

  // The job ran the registered capsule on the approved plan, and its receipt says so.
  EXPECT_EQ(store().get_job(job).capsule_id, model_id());
  const std::optional<inference::database::ReceiptRecord> receipt = store().get_receipt(job);
  ASSERT_TRUE(receipt);
  const std::string receipt_text = base::testing::read_file(receipt->private_receipt_path);
  // The digest is checked before the text is parsed, so the fields below are read from the very
  // bytes that the store vouches for.
  EXPECT_EQ(format::sha256_bytes(receipt_text), receipt->private_receipt_sha256);
  const Json document = base::parse_json(receipt_text);
  EXPECT_EQ(document.at("capsule_id"), Json(model_id()));
  // Apart from the profile, the values are those given to local_authority, 512 and 256 tokens
  // among them. This shows that the approved plan reached the job's receipt and was not replaced
  // by defaults.
  EXPECT_EQ(
      document.at("private").at("placement"),
      base::parse_json(R"({"context_tokens":512,"output_reserve_band":"interactive-medium-v0",)"
                       R"("output_tokens":256,"placement_profile":"cpu-v0",)"
                       R"("profile":"auto-text-v0"})"));
  // A replay of the task answers with the same job.
  EXPECT_EQ(submit("task-1", task_body()).json().at("job_id"), Json(job));
}

TEST_F(InferenceRoutes, ATaskThatNoApprovedExecutionAdmitsIsRefusedOrFailsBeforeTheTurn) {
  // An authority for another model: no local model binds.
  const fs::path other = root_ / "models" / "other-Q8_0.gguf";
  // A minimal model file with one tensor of 32 values. A Q8_0 block stores 32 values in 34 bytes,
  // a two-byte scale and one byte for each value, hence the length of the data.
  base::testing::write_file(other, vellox::testing::gguf_model_file(
                                       {{"general.architecture", std::string("llama")},
                                        {"llama.context_length", std::uint32_t{4096}},
                                        {"tokenizer.chat_template", std::string("{{ messages }}")}},
                                       {{"w", 8, 32, base::Bytes(34, 9)}}));
  // Registers the file properly, but serve offers the supervisor only the fixture's own capsule.
  // The approval is therefore valid in itself and merely has no local model to bind to.
  const inference::capsules::RegisteredTextCapsule elsewhere =
      inference::capsules::detail::register_bundle({other}, {.approved_root = root_ / "models",
                                                             .display_name = "Other",
                                                             .source_class = "lmstudio",
                                                             .source_identity = "pub/other"});
  // A resolver is present this time, so the answer is 409 for a missing model and not the 503
  // given when there is no resolver at all.
  serve({}, inference::selection_consumer::LocalTaskInferenceResolver(
                local_authority(elsewhere, pack_).source()));
  expect_refusal(submit("t-1", task_body()), 409, "model_unavailable");
  // Takes the first console and supervisor down in the destructor's order before serve is called
  // again, because the second supervisor opens the same database file.
  harness_.reset();
  runtime_->close();

  // Approved for another worker than the pack runs: resolved, but the admission before the turn
  // refuses it and no token is generated.
  const inference::engine_pack::CertifiedEnginePack opened =
      inference::engine_pack::CertifiedEnginePack::open(pack_.root, pack_.manifest);
  // A copy of the real worker's description in which only the digest is changed, so that nothing
  // else can be the cause of the refusal.
  inference::worker_client::WorkerSpec impostor = opened.worker_factory()->spec();
  impostor.worker_sha256 = std::string(64, '1');
  const inference::testing::LocalSelectionAuthority wrong_worker(
      registration_, impostor,
      {.context_tokens = 512,
       .output_tokens = 256,
       .output_reserve_band = "interactive-medium-v0",
       .placement_profile = "cpu-v0"});
  // The single token would appear as output if the turn were run in spite of the mismatch.
  serve(Json(JsonObject{{"tokens", tokens({"never"})}}),
        inference::selection_consumer::LocalTaskInferenceResolver(wrong_worker.source()));
  const HttpAnswer accepted = submit("t-2", task_body());
  // The submission itself succeeds, as the worker is compared only once the job is about to run.
  // The refusal must therefore be read from the job's document and not from the HTTP status.
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const Json result = wait_terminal(accepted.json().at("job_id").as_string());
  EXPECT_EQ(result.at("state"), Json("failed"));
  // The same code that a 503 answer carries, but here it is a field of a job that was accepted and
  // then failed.
  EXPECT_EQ(result.at("public_error"), Json("runtime_unavailable")) << base::write_json(result);
}

TEST(InferenceEventFrames, EachRecordIsOneFrameOfExactLines) {
  // A record and the exact text it must turn into.
  struct Case {
    Json record;
    std::string frame;
  };
  // The first and last records are numbered and the middle one has a null sequence. A sequence of
  // 0 still gets its id line, so it is null and not zero that leaves the line out. Empty data is
  // written as "{}", which keeps the data line in place.
  const std::vector<Case> cases = {
      {Json(JsonObject{{"sequence", Json(3)},
                       {"type", Json("state")},
                       {"data", Json(JsonObject{{"state", Json("cancelling")}})}}),
       "id: 3\nevent: state\ndata: {\"state\":\"cancelling\"}\n\n"},
      {Json(JsonObject{
           {"sequence", Json(nullptr)}, {"type", Json("heartbeat")}, {"data", Json::object()}}),
       "event: heartbeat\ndata: {}\n\n"},
      // Canonical JSON: sorted keys, no spaces, a line break only escaped.
      {Json(JsonObject{
           {"sequence", Json(0)},
           {"type", Json("delta")},
           {"data", Json(JsonObject{{"text", Json("a\nb")}, {"output_truncated", Json(false)}})}}),
       "id: 0\nevent: delta\ndata: {\"output_truncated\":false,\"text\":\"a\\nb\"}\n\n"},
  };
  // Compares the whole text, so the order of the lines and the closing empty line are checked as
  // well.
  for (const Case& c : cases) EXPECT_EQ(encode_sse_event(c.record), c.frame);
}

}  // namespace
}  // namespace vellox::console::inference_api
