/*
 * Drives the inference cancel and run endpoints and the authority document endpoint with raw HTTP
 * requests over loopback, and compares status, exact reply body and, where it matters, the line on
 * standard error. A shared fixture owns the server and a fake authority; tests steer the outcome
 * by installing a fake service, swapping the authority or changing its flags before sending. The
 * body tests that use the server finish by waiting until both request permits are back, so a
 * leaked permit fails the test that caused it. The shape scan and the validation time are called
 * directly, with no request.
 */
#include "vellox-razod-agent/src/control/ipc/native_inference_body.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "vellox-razod-agent/src/control/ipc/authority_response.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/ai_control_server.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/fake_inference_authority.hpp"

namespace vellox_razod_agent::ipc::native_inference_body {
namespace {

namespace ir = inference_runtime;
using base::Json;
using namespace std::chrono_literals;
using testing::error_body;

// The fake authority is built with this same digest, so the run documents below name the installed
// authority and the served header can be compared with it.
const std::string AUTHORITY_SHA(64, 'd');
const std::string REQUEST_ID = "0123abcd-0123-4567-89ab-0123456789ab";

// A native inference service whose one request is active until cancelled.
class FakeService final : public ir::NativeInferenceService {
 public:
  bool has_active_request() override { return active; }
  bool is_finished() override { return false; }
  // Ignores the requester context and decides by id and the active flag alone. The id is recorded
  // before the decision, so a refused cancel also leaves its trace. A successful one clears the
  // flag, and repeating it would return false.
  std::optional<bool> cancel_owned(const ir::CommonComputeRequesterContext&,
                                   std::string_view request_id) override {
    cancelled_id = std::string(request_id);
    if (!active || request_id != owned_id) return false;
    active = false;
    return true;
  }
  // Always refuses, so no test here receives an event stream from this fake.
  std::variant<std::unique_ptr<ir::EventStream>, ir::SubmitRefusal> submit_admitted(
      const ir::NativeInferenceContext&, std::string_view, ir::NativeInferenceRequest,
      std::shared_ptr<ir::RunBudget>) override {
    return ir::SubmitRefusal::Resources;
  }
  // Atomic because the test sets it while the server, which runs beside the test thread, may read
  // it through the service. The plain string below is read only after the reply has arrived.
  std::atomic<bool> active{false};
  std::string owned_id = REQUEST_ID;
  std::string cancelled_id;
};

std::string cancel_body(std::string_view id = REQUEST_ID) {
  return control_canonical(Json(base::JsonObject{
      {"format", "vellox-native-inference-cancel"}, {"request_id", id}, {"version", 1}}));
}

// With a download the document is version 1 and carries download_id; without one it is version 2
// and the field is absent. The two forms meet different refusals at the execution context, 403
// without a download and 503 with one.
std::string run_body(std::optional<std::string> download = std::nullopt) {
  base::JsonObject request{{"format", "vellox-native-inference-request"},
                           {"version", download ? 1 : 2},
                           {"request_id", REQUEST_ID},
                           {"authority_sha256", AUTHORITY_SHA},
                           {"profile_sha256", std::string(64, 'e')},
                           {"text", "Hello"}};
  if (download) request.insert_or_assign("download_id", *download);
  return control_canonical(Json(std::move(request)));
}

class NativeInferenceBodyTest : public ::testing::Test {
 protected:
  // The members are already initialised when the constructor body runs, so the authority exists
  // here although it is declared after the server.
  NativeInferenceBodyTest() { attach(authority_); }

  // The swap happens under the agent's lock because the server is already running. The fixture
  // keeps its own pointer to the same fake, so a test can still change its flags after attaching.
  // Passing null installs a content authority with no inference authority inside it.
  void attach(std::shared_ptr<const testing::FakeInferenceAuthority> authority) {
    auto guard = server_.agent_->lock();
    (*guard)->with_content_binding_authority(
        std::make_shared<testing::FakeContentAuthority>(std::move(authority)));
  }
  // The reply and what was written to standard error meanwhile.
  std::pair<testing::RawReply, std::string> logged(const std::string& request) {
    ::testing::internal::CaptureStderr();
    // The capture ends as soon as the reply is complete, so a rejection line counts only if the
    // handler writes it before finishing the reply.
    testing::RawReply reply = server_.send(request);
    return {reply, ::testing::internal::GetCapturedStderr()};
  }
  void wait_released() {
    // The client can see the last byte before the server has dropped its permit, hence the
    // polling: at most 200 rounds of 5 ms, about one second, before the count is judged.
    for (int i = 0; i < 200 && server_.state().request_class.available() != 2; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(server_.state().request_class.available(), 2u);
  }

  testing::AiControlServer server_;
  std::shared_ptr<testing::FakeInferenceAuthority> authority_ =
      std::make_shared<testing::FakeInferenceAuthority>("{\"authority\":1}\n", AUTHORITY_SHA);
};

// Several cases send a head that announces a body and then nothing more. A server that waited for
// that body would stall until its read deadline and answer something else, so the expected code
// also proves the order of the checks.
TEST_F(NativeInferenceBodyTest, HeadRefusalsAnswerBeforeTheBodyIsRead) {
  auto service = std::make_shared<FakeService>();
  service->active = true;
  server_.state().native_inference = service;
  const std::string body = cancel_body();
  // Ends with the blank line that closes the head, so it has to come last among the headers.
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string ai =
      "X-Vellox-Product: ai\r\nX-Vellox-Member-Session: " + server_.member_ + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* code;
  };
  std::string upper = server_.member_;
  // Puts 'A' in place of the first letter from a to f, or of the first character when there is
  // none: 12c4 becomes 12A4.
  upper[upper.find_first_of("abcdef") == std::string::npos ? 0 : upper.find_first_of("abcdef")] =
      'A';
  const Case cases[] = {
      {"query string", server_.post(std::string(CANCEL_PATH) + "?a=1", body), 400,
       "invalid_contract"},
      {"charset",
       server_.head("POST", CANCEL_PATH,
                    "Content-Type: application/json; charset=utf-8\r\n" + ai + length),
       400, "invalid_contract"},
      {"not ai",
       server_.head("POST", CANCEL_PATH,
                    "Content-Type: application/json\r\nX-Vellox-Product: quarn\r\n"
                    "X-Vellox-Member-Session: " +
                        server_.member_ + "\r\n" + length),
       403, "unauthorized"},
      {"upper-case member session", server_.post(CANCEL_PATH, body, "", upper), 403,
       "unauthorized"},
      // A second run while one is active: busy before the body (never sent here) is read.
      {"run while one is active",
       server_.head("POST", RUN_PATH,
                    "Content-Type: application/json\r\n" + ai + "Content-Length: 10\r\n\r\n"),
       409, "inference_busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::RawReply reply = server_.send(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body(c.code));
  }
  wait_released();
}

TEST_F(NativeInferenceBodyTest, BodyReadRejectionsAreLoggedWithTheirStage) {
  // The opening bracket counts 1 and the loop adds 64 commas, which gives 65, one above the limit
  // of 64. Closing brackets are not counted, and the depth stays at 1, so only the count can
  // refuse it.
  std::string structural = "[";
  for (int i = 0; i < 64; ++i) structural += "0,";
  structural += "0]";
  // Nine opening brackets are far below the count limit but reach depth 9, one above the limit of
  // 8.
  const std::string nested = std::string(9, '[') + std::string(9, ']');
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
    const char* line;
  };
  // The oversized body is 1048576 + 1 spaces; having no structure at all, it can fail only on its
  // length. An empty expected line means the refusal came after the body was read and is not
  // logged.
  const Case cases[] = {
      {"65 structural bytes", structural, 400, "invalid_contract",
       "native_inference_input_rejected stage=body-read error=Invalid\n"},
      {"nine levels", nested, 400, "invalid_contract",
       "native_inference_input_rejected stage=body-read error=Invalid\n"},
      {"over 1 MiB", std::string(1048577, ' '), 400, "invalid_contract",
       "native_inference_input_rejected stage=body-read error=Invalid\n"},
      // The same bytes inside a string pass the scan; the cancel document is then refused.
      {"structure inside a string", "\"" + structural + nested + "\"", 400, "invalid_contract", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [reply, log] = logged(server_.post(CANCEL_PATH, c.body));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body(c.code));
    EXPECT_EQ(log, c.line);
  }
  wait_released();
}

// In the first two cases the brackets would exceed depth 8 if they were counted, so they pass only
// because the string is still open; in the second an escaped quote keeps it open. In the last two,
// eight opening brackets reach the limit exactly and are allowed, while nine are refused.
TEST_F(NativeInferenceBodyTest, TheShapeScanCountsOnlyOutsideStrings) {
  EXPECT_FALSE(shape_violation(R"({"a":"[[[[[[[[[[,,,,"})"));
  EXPECT_FALSE(shape_violation(R"({"a":"\"[[[[[[[[[["})"));
  EXPECT_TRUE(shape_violation(R"({"a":"\\"}[[[[[[[[[)"));  // the escaped backslash ends the string
  EXPECT_FALSE(shape_violation("]]]][[[[[[[[]]]]]]]]"));   // depth never goes below zero
  EXPECT_TRUE(shape_violation("[[[[[[[[[]]]]]]]]]"));
}

TEST_F(NativeInferenceBodyTest, CancelReachesOnlyTheCallersOwnRequest) {
  // No service has ever started.
  EXPECT_EQ(server_.send(server_.post(CANCEL_PATH, cancel_body())).body,
            error_body("request_not_found"));
  auto service = std::make_shared<FakeService>();
  service->active = true;
  server_.state().native_inference = service;
  // Well formed but different from the active id, so the document is accepted and the refusal
  // comes from the service's answer.
  const std::string other = "ffffffff-0123-4567-89ab-0123456789ab";
  EXPECT_EQ(server_.send(server_.post(CANCEL_PATH, cancel_body(other))).body,
            error_body("request_not_found"));
  // Must follow the foreign id: it is also the proof that the earlier attempt left the request
  // active.
  const testing::RawReply accepted = server_.send(server_.post(CANCEL_PATH, cancel_body()));
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(
      accepted.body,
      control_canonical(Json(base::JsonObject{{"accepted", true},
                                              {"format", "vellox-native-inference-cancellation"},
                                              {"request_id", REQUEST_ID},
                                              {"version", 1}})));
  EXPECT_EQ(service->cancelled_id, REQUEST_ID);
  // The request is no longer active here, so a document that got past parsing would answer
  // request_not_found. Seeing invalid_contract instead shows that the malformed id, the wrong
  // format name and the missing fields are refused earlier.
  for (const std::string& bad :
       {cancel_body("not-an-id"),
        control_canonical(Json(base::JsonObject{{"format", "vellox-native-inference-cancellation"},
                                                {"request_id", REQUEST_ID},
                                                {"version", 1}})),
        std::string("{\"format\": \"vellox-native-inference-cancel\"}")}) {
    EXPECT_EQ(server_.send(server_.post(CANCEL_PATH, bad)).body, error_body("invalid_contract"));
  }
  wait_released();
}

TEST_F(NativeInferenceBodyTest, RunsAreRefusedWhereTheirExecutionContextCannotBeBuilt) {
  // The SQL pool of this build permits no installed product inference, and no model store is
  // attached for a named download.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
    const char* line;
  };
  // The last case sends a cancel document to the run path. It fails as a document before any
  // execution context is built, which is why its expected log line is empty.
  const Case cases[] = {
      {"on demand", run_body(), 403, "unauthorized",
       "native_inference_input_rejected stage=execution-context error=Unauthorized\n"},
      {"a finished download", run_body(std::string(32, 'a')), 503, "inference_unavailable",
       "native_inference_input_rejected stage=execution-context error=Unavailable\n"},
      {"not a request", cancel_body(), 400, "invalid_contract", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [reply, log] = logged(server_.post(RUN_PATH, c.body));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body(c.code));
    EXPECT_EQ(log, c.line);
  }
  wait_released();
}

TEST_F(NativeInferenceBodyTest, OwnerCaptureFailsClosedWithoutAnAuthority) {
  // Replaces the authority attached by the constructor; the member session stays valid, so only
  // the owner capture can fail.
  attach(nullptr);
  const auto [reply, log] = logged(server_.post(CANCEL_PATH, cancel_body()));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, error_body("inference_unavailable"));
  EXPECT_EQ(log, "native_inference_input_rejected stage=owner-capture error=Unavailable\n");
  // A member session the agent never issued is not authorized.
  const auto [stranger, line] =
      logged(server_.post(CANCEL_PATH, cancel_body(), "", std::string(64, 'b')));
  // The authority is still absent, yet the answer is unauthorized and not unavailable, so an
  // unknown session is turned away before the authority is needed.
  EXPECT_EQ(stranger.body, error_body("unauthorized"));
  wait_released();
}

TEST_F(NativeInferenceBodyTest, AMemberReplacedWhileTheBodyArrivesIsRefusedAtTheNextTick) {
  const std::string request = server_.post(CANCEL_PATH, cancel_body());
  const int fd = testing::connect_loopback(server_.port());
  ::testing::internal::CaptureStderr();
  // Keeping back the last two bytes leaves the body incomplete, so the handler stays in its read
  // loop and keeps re-checking the owner.
  testing::send_bytes(fd, std::string_view(request).substr(0, request.size() - 2));
  // Longer than two 50 ms ticks, so the owner has time to pass some checks before it is replaced.
  std::this_thread::sleep_for(120ms);
  server_.admit();
  // The 5 second limit is well under the 30 second body deadline, so a reply in time comes from
  // the owner check and not from the deadline.
  const testing::RawReply reply = testing::parse_reply(testing::read_bytes(fd, SIZE_MAX, 5s));
  ::close(fd);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, error_body("unauthorized"));
  // Searches for the line instead of comparing the whole capture, so other output written
  // meanwhile does not fail the test.
  EXPECT_NE(log.find("native_inference_input_rejected stage=body-read error=Unauthorized\n"),
            std::string::npos)
      << log;
  wait_released();
}

TEST_F(NativeInferenceBodyTest, StalledBodiesEndAtTheDeadlineAndGiveTheirPermitsBack) {
  // A native body and a requester body, each half sent; both hold the two permits until their
  // 30-second deadline, then answer Unavailable and release them.
  const std::string native = server_.post(CANCEL_PATH, cancel_body());
  const std::string requester =
      server_.post("/razod/v2/compute/requester",
                   "{\"command\":{\"operation\":\"cancel\"},\"format\":"
                   "\"vellox-common-compute-requester-request\",\"version\":1}\n");
  const int first = testing::connect_loopback(server_.port());
  const int second = testing::connect_loopback(server_.port());
  testing::send_bytes(second, std::string_view(requester).substr(0, requester.size() - 5));
  std::this_thread::sleep_for(200ms);
  testing::send_bytes(first, std::string_view(native).substr(0, native.size() - 5));
  std::this_thread::sleep_for(500ms);
  // Both bodies are stalled by now, so each endpoint must have taken one of the two permits: they
  // share a single gate.
  EXPECT_EQ(server_.state().request_class.available(), 0u);
  // Taken after both bodies have begun, so less than 30 seconds remain for each. The deadlines run
  // side by side, and although the reads follow one another the total stays below 31 seconds;
  // handling the bodies in turn would take about 60.
  const auto begun = std::chrono::steady_clock::now();
  // The 40 second limit lies beyond the server's deadline, so the server ends the wait and not the
  // client.
  const testing::RawReply a = testing::parse_reply(testing::read_bytes(first, SIZE_MAX, 40s));
  const testing::RawReply b = testing::parse_reply(testing::read_bytes(second, SIZE_MAX, 40s));
  ::close(first);
  ::close(second);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 31s);
  // The same deadline is reported under a different code by each endpoint.
  EXPECT_EQ(a.body, error_body("inference_unavailable"));
  EXPECT_EQ(b.body, error_body("common_compute_requester_unavailable"));
  wait_released();
}

class AuthorityResponseTest : public NativeInferenceBodyTest {
 protected:
  // The extra text goes before the blank line that ends the head, so it must consist of whole
  // header lines, each with its own line ending.
  std::string get(std::string_view extra = "", std::optional<std::string> member = std::nullopt) {
    return server_.head(
        "GET", authority_response::PATH,
        "X-Vellox-Product: ai\r\nX-Vellox-Member-Session: " + member.value_or(server_.member_) +
            "\r\n" + std::string(extra) + "\r\n");
  }
};

TEST_F(AuthorityResponseTest, TheCurrentDocumentIsServedWithItsHeaders) {
  // A missing Content-Length and one of zero must be treated alike; only a non-zero length counts
  // as a body.
  for (const std::string& extra : {std::string(), std::string("Content-Length: 0\r\n")}) {
    const testing::RawReply reply = server_.send(get(extra));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, authority_->document());
    EXPECT_EQ(reply.header("content-length"), std::to_string(authority_->document().size()));
    EXPECT_EQ(reply.header("x-vellox-inference-authority-sha256"), AUTHORITY_SHA);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_FALSE(reply.header("x-vellox-inference-request-version"));  // no model store
  }
  // This endpoint has its own gate, separate from the permits that the body tests wait for.
  EXPECT_EQ(server_.state().authority_slots.available(), 2u);
}

TEST_F(AuthorityResponseTest, RefusalsAnswerTheirCodes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string request;
    int status;
    const char* code;
  };
  // The order matters, because what a case arranges is not undone: the last two cases disable the
  // response memory and then remove the authority, so a case added after them would no longer meet
  // a working one.
  const Case cases[] = {
      {"a body", [] {}, get("Content-Length: 1\r\n"), 400, "unexpected_body"},
      {"a query", [] {},
       server_.head("GET", std::string(authority_response::PATH) + "?x",
                    "X-Vellox-Product: ai\r\n\r\n"),
       404, "not_found"},
      {"not ai", [] {},
       server_.head("GET", authority_response::PATH, "X-Vellox-Product: quarn\r\n\r\n"), 403,
       "inference_authority_unauthorized"},
      {"unknown member", [] {}, get("", std::string(64, 'b')), 403,
       "inference_authority_unauthorized"},
      {"no response memory", [&] { authority_->memory_granted = false; }, get(), 503,
       "inference_authority_unavailable"},
      {"no authority", [&] { attach(nullptr); }, get(), 503, "inference_authority_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests were built together with the table, so this step changes only the server's
    // side, just before the send.
    c.arrange();
    const testing::RawReply reply = server_.send(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body(c.code));
  }
}

TEST_F(AuthorityResponseTest, ADocumentWithdrawnAfterTheHeadersNeverLeaves) {
  // The check before the headers asks twice; the one at the first poll finds it gone.
  authority_->valid_checks = 2;
  ::testing::internal::CaptureStderr();
  const testing::RawReply reply = server_.send(get());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The status and the full length have already gone out when the document is withdrawn, so the
  // refusal can no longer be a status. The client sees a body shorter than announced, here empty,
  // and the reason appears only on standard error.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-length"), std::to_string(authority_->document().size()));
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(log, "inference_authority_response_denied stage=current reason=snapshot_or_memory\n");
  EXPECT_EQ(server_.state().authority_slots.available(), 2u);
}

TEST(AuthorityValidationTime, NeverEarlierThanTheCaptureAdvancedByItsElapsedTime) {
  struct Case {
    std::uint64_t now, captured, elapsed, time;
    bool valid;
  };
  constexpr std::uint64_t MAX = UINT64_MAX;
  // The floor is the capture plus the elapsed time plus one: 5000 + 10 + 1 = 5011 wins over a
  // clock at 1400, while 1000 + 10 + 1 = 1011 loses to 2000. The invalid rows cover a sum that
  // overflows, one that lands exactly on the maximum, and one equal to 2 to the power 53, which is
  // already out of range.
  const Case cases[] = {
      {2000, 1000, 10, 2000, true},
      {5000 - 3600, 5000, 10, 5011, true},  // the wall clock set back an hour
      {5, MAX - 1, 1, 5, false},
      {5, MAX - 1, 0, MAX, false},
      {5, (std::uint64_t{1} << 53) - 1, 0, std::uint64_t{1} << 53, false},
  };
  for (const Case& c : cases) {
    const auto [time, valid] = authority_response::validation_unix(c.now, c.captured, c.elapsed);
    EXPECT_EQ(valid, c.valid);
    // The time has meaning only when the result is valid, so the values in the invalid rows are
    // not compared.
    if (c.valid) {
      EXPECT_EQ(time, c.time);
    }
  }
}

}  // namespace
}  // namespace vellox_razod_agent::ipc::native_inference_body
