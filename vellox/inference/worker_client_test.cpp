/*
 * Drives WorkerClient against a real child process, the fake worker program, whose behaviour is
 * set by JSON members such as a crash after n frames or an ignored cancel. A normal run goes
 * start, probe, inspect, load, generate on one client, with callbacks gathering states and text
 * into a Turn. Faults are then judged by the exception type, message or code that comes out, and
 * by whether the child process is really gone afterwards. The last test stays mostly on the spec
 * itself, breaking one rule at a time and finally swapping the executable under a client that was
 * already built.
 */
#include "vellox/inference/worker_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/inference/testing/worker_fixture.hpp"

namespace vellox::inference::worker_client {
namespace {

using base::Json;
using base::JsonObject;
using namespace std::chrono_literals;

// Lets a case spell its behaviour as key and value pairs; an empty object, the default of spec(),
// leaves the fake worker at its normal behaviour.
Json config(std::initializer_list<std::pair<std::string, Json>> members) {
  return Json(JsonObject(members));
}

const Json PLAN = Json(JsonObject{{"profile", Json("auto-text-v0")},
                                  {"context_tokens", Json(512)},
                                  {"output_tokens", Json(64)},
                                  {"output_reserve_band", Json("instant-short-v0")},
                                  {"placement_profile", Json("cpu-v0")}});

// Collects what the callbacks report. It lives outside run_turn, so what arrived before an
// exception is still there for the caller.
struct Turn {
  std::vector<std::string> states;
  std::string text;
};

// One whole job as the supervisor runs it: start, probe, inspect, load, generate.
GenerationResult run_turn(
    WorkerClient& client, Turn& turn, const CancelRequested& cancelled = [] { return false; }) {
  client.start();
  client.probe(7);
  client.inspect(7, Json(JsonObject{{"capsule_id", Json("x")}}));
  // load and generate share this callback, so the states of both phases land in one list in order
  // of arrival: "loading" first, then "prefill" and "generating".
  const auto on_state = [&](const std::string& state) { turn.states.push_back(state); };
  client.load(7, {"/models/a.gguf"}, PLAN, on_state);
  // The whole turn uses request id 7; a cancel() from another thread has to name the same id to
  // reach this generation.
  return client.generate(
      7, Json::object(), Json::object(), on_state,
      [&](const std::string& delta) { turn.text += delta; }, cancelled);
}

class WorkerClientTest : public ::testing::Test {
 protected:
  WorkerSpec spec(const Json& behaviour = Json::object()) const {
    return testing::fake_worker_spec(testing::fake_worker_program(), behaviour);
  }
  // Needs a client that has launched its worker, since pid() must still give the number after
  // teardown. The client's own confirmation is checked first, then the process itself is polled,
  // so a client that merely believes its child ended does not pass.
  static void expect_gone(WorkerClient& client) {
    const std::optional<pid_t> pid = client.pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(client.process_exit_confirmed());
    EXPECT_TRUE(base::testing::eventually([&] { return base::testing::process_ended(*pid); }));
  }
};

TEST_F(WorkerClientTest, AWholeTurnStreamsItsTextAndAnOrderlyCloseLeavesNoChild) {
  // Three tokens become three deltas, joined in order: "Hé" + "llo" + " wörld" gives "Héllo wörld"
  // and an output count of 3.
  WorkerClient client(
      spec(config({{"tokens", Json(base::JsonArray{Json("Hé"), Json("llo"), Json(" wörld")})}})));
  Turn turn;
  const GenerationResult result = run_turn(client, turn);
  EXPECT_EQ(turn.text, "Héllo wörld");
  EXPECT_EQ(turn.states, (std::vector<std::string>{"loading", "prefill", "generating"}));
  EXPECT_EQ(result.stop_reason, "end_of_turn");
  EXPECT_EQ(result.output_tokens, 3);
  EXPECT_EQ(result.prompt_tokens, 7);
  EXPECT_EQ(result.rendered_prompt_sha256, std::string(64, 'a'));
  EXPECT_TRUE(client.alive());
  // A second start hands back the same handshake without a second launch.
  const pid_t first = *client.pid();
  EXPECT_EQ(client.start(), client.ready());
  EXPECT_EQ(*client.pid(), first);
  EXPECT_EQ(client.ready().at("limits").at("control_bytes"), Json(1048576));
  client.close();
  EXPECT_FALSE(client.alive());
  expect_gone(client);
  // A client is good for one launch. After close() a further start() throws instead of handing
  // back the old handshake or launching again.
  EXPECT_THROW(client.start(), WorkerUnavailableError);
}

TEST_F(WorkerClientTest, AWorkerThatDiesAfterAnyFrameEndsTheTurnAsACrashWithNoChildLeft) {
  // Frames of a turn: READY, PROBE_RESULT, INSPECT_RESULT, STATE, ACK, STATE, STATE, three
  // TOKEN_DELTA, USAGE; the last one, COMPLETE, would finish the turn.
  for (int written = 0; written <= 11; ++written) {
    // With 0 the worker ends before READY and start() fails; with 5 load has its ACK and generate
    // fails; with 11 just COMPLETE is lacking. At 12 the turn would finish, so the loop stops at
    // 11.
    SCOPED_TRACE(written);
    WorkerClient client(spec(config({{"crash_after_frames", Json(written)}})));
    Turn turn;
    try {
      run_turn(client, turn);
      ADD_FAILURE() << "the turn completed";
    } catch (const WorkerCrashedError& error) {
      // Seen on the output (its end), on the process, or on the next request's pipe.
      const std::string message = error.what();
      // Which message appears depends on timing: the end of the output, the exit of the process
      // and the failing write of the next request race each other. The exception type is the same
      // for all four.
      EXPECT_TRUE(message == "worker closed its output stream" ||
                  message == "worker exited without a complete response" ||
                  message == "worker control pipe failed" ||
                  message == "worker process is not running")
          << message;
    }
    // Polled before abort(), so that the worker's own exit is what turns alive() false, not a
    // termination by the client.
    EXPECT_TRUE(base::testing::eventually([&] { return !client.alive(); }));
    client.abort();
    expect_gone(client);
  }
}

TEST_F(WorkerClientTest, HandshakeFaultsAreRefusedAndTheWorkerEnded) {
  struct Case {
    Json behaviour;
    std::string message;
  };
  // Two kinds of refusal: a well-formed READY whose contents do not match the spec or this launch,
  // and output that cannot be accepted as a frame at all.
  const std::vector<Case> cases = {
      {config({{"wrong_nonce", Json(true)}}), "worker identity does not match its engine pack"},
      {config({{"worker_sha256", Json(std::string(64, 'c'))}}),
       "worker identity does not match its engine pack"},
      {config({{"upstream_revision", Json(std::string(40, 'd'))}}),
       "worker identity does not match its engine pack"},
      {config({{"skip_sequence", Json(true)}}), "worker emitted an invalid frame"},
      {config({{"garbage_stdout", Json(true)}}), "worker emitted an invalid frame"},
      {config({{"backend_classes", Json(base::JsonArray{Json("metal")})}}),
       "worker identity does not match its engine pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    WorkerClient client(spec(c.behaviour));
    try {
      client.start();
      ADD_FAILURE() << "started";
    } catch (const WorkerClientError& error) {
      // The expected message is a std::string, so this compares text; two char pointers would be
      // compared by address.
      EXPECT_EQ(error.what(), c.message);
    }
    // Neither close() nor abort() was called: a failed start() has to end the worker and collect
    // its exit by itself.
    expect_gone(client);
    EXPECT_THROW(client.start(), WorkerUnavailableError);
  }
  // The reader's own refusal is kept as the cause.
  WorkerClient client(spec(config({{"skip_sequence", Json(true)}})));
  try {
    client.start();
  } catch (const WorkerClientError& error) {
    try {
      std::rethrow_exception(error.cause());
    } catch (const protocol::InferenceProtocolError& cause) {
      // The worker's first frame carries sequence 1 where the count begins at 0. The protocol
      // error is rethrown from the stored exception_ptr, so its type and text survive the wrapping
      // in a client error.
      EXPECT_STREQ(cause.what(), "unexpected frame sequence 1; expected 0");
    }
  }
}

TEST_F(WorkerClientTest, ASilentWorkerTimesOutItsStartAndOneIgnoringTerminationIsKilled) {
  WorkerSpec silent = spec(config({{"silent_start", Json(true)}, {"ignore_sigterm", Json(true)}}));
  // Short enough to keep the test quick, and well under the 750 ms checked below: passing that
  // bound takes at least 450 ms more than the startup wait, which is the time granted after
  // SIGTERM.
  silent.startup_timeout_seconds = 0.3;
  WorkerClient client(silent);
  const auto began = std::chrono::steady_clock::now();
  // FrameWaitTimeout does not derive from WorkerClientError, so a caller that catches just the
  // client errors would miss a start that timed out.
  EXPECT_THROW(client.start(), FrameWaitTimeout);
  // SIGTERM was ignored: the kill followed one grace later.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 750ms);
  expect_gone(client);
}

TEST_F(WorkerClientTest, AConsumerThatStopsTakingFramesEndsTheWorkerInsteadOfBuffering) {
  // 2000 frames are far more than the 256 that MAX_PENDING_FRAMES lets wait in the queue, so a
  // stalled consumer must run into the bound.
  WorkerClient client(spec(config({{"flood_frames", Json(2000)}})));
  Turn turn;
  bool slept = false;
  client.start();
  // Loading works here without a probe, because this spec names no physical device; a bound worker
  // has to be probed first.
  client.load(7, {"/m"}, PLAN, [](const std::string&) {});
  EXPECT_THROW(client.generate(
                   7, Json::object(), Json::object(),
                   [&](const std::string&) {
                     // The stall sits in the state callback and happens once, on the first state,
                     // so later states do not lengthen the test.
                     if (!slept) std::this_thread::sleep_for(1500ms);
                     slept = true;
                   },
                   [](const std::string&) {}, [] { return false; }),
               WorkerClientError);
  client.abort();
  expect_gone(client);
}

TEST_F(WorkerClientTest, CancellationInEachPhaseOfATurn) {
  struct Case {
    const char* name;
    Json behaviour;
    std::chrono::milliseconds cancel_after;
    std::string outcome;  // the worker's code, or the timeout
  };
  // The cancel times must fall inside the phase meant: 300 ms into a 3000 ms prefill, or 450 ms
  // into a stream of ten tokens spaced 300 ms apart. The first three end with the worker's own
  // "cancelled" code; the last worker never reacts, so the client has to give up by its grace
  // period.
  const std::vector<Case> cases = {
      // Cancelled while the worker is silent in prefill: its early ACK must not end the turn.
      {"prefill", config({{"prefill_delay_ms", Json(3000)}}), 300ms, "cancelled"},
      {"generating",
       config({{"token_delay_ms", Json(300)}, {"tokens", Json(base::JsonArray(10, Json("t")))}}),
       450ms, "cancelled"},
      {"without acknowledgement",
       config({{"prefill_delay_ms", Json(3000)}, {"ack_cancel", Json(false)}}), 300ms, "cancelled"},
      {"ignored", config({{"prefill_delay_ms", Json(5000)}, {"ignore_cancel", Json(true)}}), 200ms,
       "grace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerClient client(spec(c.behaviour));
    std::atomic<bool> requested = false;
    Turn turn;
    // The delay counts from here, before the launch, so it also covers the handshake and the load.
    std::thread canceller([&] {
      std::this_thread::sleep_for(c.cancel_after);
      // Set before the cancel is sent, so that whatever the worker answers meets a generate that
      // can already see the cancellation was requested.
      requested = true;
      client.cancel(7);
    });
    // Stays empty if the turn completes, which matches none of the expected outcomes.
    std::string outcome;
    try {
      run_turn(client, turn, [&] { return requested.load(); });
    } catch (const WorkerCancellationTimedOutError&) {
      outcome = "grace";
    } catch (const WorkerRejectedError& error) {
      outcome = error.code();
    }
    // The thread holds references to client and requested, so it must have ended before either is
    // destroyed at the end of the iteration.
    canceller.join();
    EXPECT_EQ(outcome, c.outcome);
    client.abort();
    expect_gone(client);
  }
}

TEST_F(WorkerClientTest, WatchdogLoadRefusalAndAnAckOfTheWrongOperation) {
  WorkerSpec slow = spec(config({{"prefill_delay_ms", Json(2000)}}));
  // The worker is silent for 2 s in prefill, five times this limit, so the watchdog fires long
  // before the first token.
  slow.operation_timeout_seconds = 0.4;
  WorkerClient silent(slow);
  Turn turn;
  try {
    run_turn(silent, turn);
    ADD_FAILURE();
  } catch (const WorkerTimedOutError& error) {
    // WorkerCancellationTimedOutError derives from the caught type; the message shows that this
    // was the watchdog and not an expired cancellation grace.
    EXPECT_STREQ(error.what(), "worker made no progress before the watchdog timeout");
  }
  silent.abort();

  WorkerClient refusing(spec(config({{"load_error", Json("resource_exhausted")}})));
  refusing.start();
  try {
    refusing.load(3, {"/m"}, PLAN, [](const std::string&) {});
    ADD_FAILURE();
  } catch (const WorkerRejectedError& error) {
    EXPECT_EQ(error.code(), "resource_exhausted");
    EXPECT_STREQ(error.what(), "worker rejected the private inference operation");
  }
  // The worker lives on: the caller decides.
  EXPECT_TRUE(refusing.alive());
  refusing.close();
  expect_gone(refusing);
}

TEST_F(WorkerClientTest, ABoundWorkerMustConfirmItsDeviceBeforeItMayLoad) {
  const std::string id = "metal-registry:00000000000000a1";
  // The bound flag is passed as Json and not as bool, so that a case can supply the text "true",
  // which must not count as a confirmation.
  const auto gpu = [](const std::string& identifier, const Json& bound) {
    return Json(JsonObject{{"class", Json("integrated-gpu")},
                           {"physical_resource_id", Json(identifier)},
                           {"physical_resource_bound", bound}});
  };
  // A probe confirms the binding when the expected identifier appears once, with a boolean true,
  // and no other device claims to be bound. The last case fails although one of its two entries is
  // correct, because the identifier is ambiguous.
  const struct {
    const char* name;
    base::JsonArray devices;
    bool confirms;
  } cases[] = {
      {"the bound device", {gpu(id, Json(true))}, true},
      {"beside an entry that is no object", {Json("x"), gpu(id, Json(true))}, true},
      {"a second device reporting itself bound",
       {gpu(id, Json(true)), gpu("metal-registry:00000000000000b2", Json(true))},
       false},
      {"bound given as text", {gpu(id, Json("true"))}, false},
      {"the identifier twice", {gpu(id, Json(true)), gpu(id, Json(false))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerSpec bound =
        spec(config({{"devices", Json(c.devices)},
                     {"backend_classes", Json(base::JsonArray{Json("metal"), Json("cpu")})},
                     {"operations", Json(base::JsonArray{Json("physical-device-binding-v1")})}}));
    bound.expected_backend_class = "metal";
    bound.physical_gpu_id = id;
    // The launch environment must repeat the identifier of the spec; validation refuses a spec
    // where the two differ.
    bound.environment["VELLOX_PHYSICAL_GPU_ID"] = id;
    WorkerClient client(bound);
    client.start();
    // Refused before the probe, yet the client stays usable: the same client probes and then loads
    // just below.
    EXPECT_THROW(client.load(2, {"/m"}, PLAN, [](const std::string&) {}), WorkerClientError);
    if (c.confirms) {
      client.probe(2);
      EXPECT_NO_THROW(client.load(2, {"/m"}, PLAN, [](const std::string&) {}));
    } else {
      try {
        client.probe(2);
        ADD_FAILURE();
      } catch (const WorkerClientError& error) {
        EXPECT_STREQ(error.what(), "worker probe does not confirm its physical binding");
      }
    }
    client.close();
  }
  // Without the binding operation in its handshake, a bound worker is refused outright.
  WorkerSpec undeclared =
      spec(config({{"backend_classes", Json(base::JsonArray{Json("metal"), Json("cpu")})}}));
  undeclared.expected_backend_class = "metal";
  undeclared.physical_gpu_id = id;
  undeclared.environment["VELLOX_PHYSICAL_GPU_ID"] = id;
  // The spec is valid in itself, so construction succeeds; the refusal can come only from start(),
  // once the handshake shows which operations the worker declares.
  WorkerClient client(undeclared);
  EXPECT_THROW(client.start(), WorkerClientError);
}

TEST_F(WorkerClientTest, TheStandardErrorTailIsBoundedAndKeptAfterExit) {
  WorkerClient client(spec(config({{"stderr_bytes", Json(200000)}})));
  client.start();
  // close() joins the pipe threads, so the tail read next is final and no drain is still adding to
  // it.
  client.close();
  const std::string tail = client.diagnostics();
  // Of the 200000 bytes written, between 61441 and 65536 must remain: the upper bound limits
  // memory, the lower one shows that the tail is not cut far shorter than allowed.
  EXPECT_LE(tail.size(), MAX_STDERR_BYTES);
  EXPECT_GT(tail.size(), MAX_STDERR_BYTES - 4096);
}

TEST_F(WorkerClientTest, TheSpecRefusesAnExecutableThatIsNotTheCertifiedOne) {
  // Works on a private copy of the program, because the end of the test replaces the file.
  base::testing::TempDir dir;
  const std::filesystem::path copy = dir.path() / "worker";
  std::filesystem::copy_file(testing::fake_worker_program(), copy);
  WorkerSpec good = testing::fake_worker_spec(copy);
  // The unchanged spec must pass, so that each failure below comes from the one change its case
  // makes.
  EXPECT_NO_THROW(good.validate());
  struct Case {
    std::function<void(WorkerSpec&)> change;
    std::string message;
  };
  // Format and match are separate checks: 64 times 'A' has the right length but is refused as a
  // digest, while 64 times 'e' is well formed and fails against the file's hash. The string with
  // an embedded NUL is given its length, 3, since building it from the pointer alone would stop
  // after "x".
  const std::vector<Case> cases = {
      {[](WorkerSpec& s) { s.command = {}; }, "worker command is invalid"},
      {[](WorkerSpec& s) { s.command = {"relative/worker"}; },
       "worker executable must use an absolute path"},
      {[&](WorkerSpec& s) { s.command = {(dir.path() / "missing").string()}; },
       "worker executable is unavailable"},
      {[&](WorkerSpec& s) { s.command = {dir.path().string()}; }, "worker executable is unsafe"},
      {[](WorkerSpec& s) { s.worker_sha256 = std::string(64, 'A'); }, "worker digest is invalid"},
      {[](WorkerSpec& s) { s.upstream_revision = "abc"; }, "upstream revision is invalid"},
      {[](WorkerSpec& s) { s.worker_sha256 = std::string(64, 'e'); },
       "worker digest does not match executable identity"},
      {[](WorkerSpec& s) { s.adapter_version = std::string(129, 'a'); },
       "adapter version is invalid"},
      {[](WorkerSpec& s) { s.expected_backend_class = "vulkan"; },
       "expected worker backend is invalid"},
      {[](WorkerSpec& s) { s.physical_gpu_id = "metal-registry:0000000000000001"; },
       "physical worker device binding is invalid"},
      {[](WorkerSpec& s) { s.environment["VELLOX_PHYSICAL_GPU_ID"] = "x"; },
       "physical worker launch binding differs from its spec"},
      {[](WorkerSpec& s) {
         s.expected_backend_class = "cuda";
         s.physical_gpu_id = "nvidia-uuid:gpu-12345678-1234-1234-1234-123456789abc";
         // Set correctly, so that validation gets past the general binding check and reaches the
         // CUDA variable, where the identifier with its "nvidia-uuid:" prefix is refused.
         s.environment["VELLOX_PHYSICAL_GPU_ID"] = *s.physical_gpu_id;
         s.environment["CUDA_VISIBLE_DEVICES"] = *s.physical_gpu_id;
       },
       "CUDA visibility differs from the physical binding"},
      {[](WorkerSpec& s) { s.environment["A"] = std::string("x\0y", 3); },
       "worker environment is invalid"},
      {[](WorkerSpec& s) { s.shutdown_grace_seconds = 0; }, "worker timeout is invalid"},
  };
  for (const Case& c : cases) {
    WorkerSpec changed = good;
    c.change(changed);
    try {
      changed.validate();
      ADD_FAILURE() << c.message;
    } catch (const WorkerUnavailableError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // A file swapped in after the client was made is caught by the start's own check.
  WorkerClient client(good);
  std::filesystem::remove(copy);
  // Written with mode 0755, so that the new file is still an executable and its digest is what
  // gives it away.
  base::testing::write_file(copy, "#!/bin/sh\necho swapped\n", 0755);
  try {
    client.start();
    ADD_FAILURE();
  } catch (const WorkerUnavailableError& error) {
    EXPECT_STREQ(error.what(), "worker digest does not match executable identity");
  }
  // No pid means the swapped file was never launched: the digest check comes before the process is
  // created.
  EXPECT_FALSE(client.pid());
}

}  // namespace
}  // namespace vellox::inference::worker_client
