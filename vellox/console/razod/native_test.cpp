/*
 * Drives the native inference exchange of the loopback client against a fake agent that answers
 * with raw bytes and records what it was sent. The fixture registers the client for the AI
 * product, and each test sets the agent's next answer before it opens a stream or cancels one. The
 * tests follow a call from its admission checks through the request on the wire to the events, the
 * refusals and the cancel acknowledgement. The recorded request and the request count show what
 * was sent, or that nothing was.
 */
#include "vellox/console/razod/native.hpp"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "vellox/archive/format.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/testing/authority_documents.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::JsonObject;
using inference::common_native::NativeInferenceCall;
using inference::common_native::NativeInferenceConflict;
using inference::common_native::NativeInferenceStream;
using testing::FakeAgent;
using testing::RawReply;
using testing::SeenRequest;

// The call is built with JOB, yet its cancel request is expected to name REQUEST: the same 32
// characters, grouped 8-4-4-4-12 with hyphens. Change the two together.
const std::string JOB(32, 'f');
const std::string REQUEST = "ffffffff-ffff-ffff-ffff-ffffffffffff";
// Stops after a complete header line and before the blank one, so a case can append more headers.
// Adding only "\r\n" gives a 200 answer with no declared length.
const std::string NDJSON_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n";

// The document is loaded with the digest of the very text just prepared, so the two agree whatever
// the test document contains.
inference::authority::InferenceAuthorityV1 test_authority() {
  const std::string raw =
      inference::authority::prepare_inference_authority(inference::testing::authority_document());
  return inference::authority::load_inference_authority(raw, format::sha256_bytes(raw));
}

// The profile comes from the same authority that the call carries, and at(0) throws if the
// selector has none.
NativeInferenceCall test_call() {
  const auto authority = test_authority();
  return NativeInferenceCall(authority, authority.selector().profiles().at(0), std::nullopt, JOB,
                             "Hello");
}

// Events are joined by plain string addition in the tests, and no separator is added here. Callers
// number them from 1.
std::string event(std::int64_t sequence, const std::string& kind, Json payload = Json::object()) {
  return format::canonical_json(Json(JsonObject{{"format", Json("vellox-native-inference-event")},
                                                {"version", Json(1)},
                                                {"request_id", Json(REQUEST)},
                                                {"sequence", Json(sequence)},
                                                {"event", Json(kind)},
                                                {"payload", std::move(payload)}}));
}

// The constructor body runs after the members are built, so every test starts with a client that
// is already registered and holds the member session. Tests that need another state register again
// or build their own client.
class NativeAdmission : public ::testing::Test {
 protected:
  NativeAdmission() {
    client_.configure_product_registration(testing::registration(), testing::MEMBER);
  }
  // Calls the client directly, not through RazodNativeAgent. The value form of any_cast throws if
  // the client returns another type, which fails the test.
  std::shared_ptr<NativeInferenceStream> open() {
    return std::any_cast<std::shared_ptr<NativeInferenceStream>>(
        client_.open_native_inference(std::any(call_)));
  }

  // Must stay declared before client_, which takes its endpoint from it during construction. The
  // reverse order of destruction also means the agent outlives the client.
  FakeAgent agent_;
  LoopbackRazodAgentClient client_{agent_.endpoint(), testing::TOKEN};
  const NativeInferenceCall call_ = test_call();
};

TEST_F(NativeAdmission, SendsTheApprovedRequestAndStreamsItsEvents) {
  // The stream is two consecutive events, the last of which is an error with a code. It is
  // expected to arrive as an ordinary event and not as an exception.
  const std::string body =
      event(1, "prefill") + event(2, "error", Json(JsonObject{{"code", Json("cancelled")}}));
  agent_.answer([&](const SeenRequest&) {
    return RawReply{.bytes = NDJSON_HEAD + "Content-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body};
  });
  const auto stream = open();
  const SeenRequest seen = agent_.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/razod/v2/inference/run");
  // Compares the whole list, so an extra, missing or reordered header fails the test, even one
  // whose value is not checked below.
  EXPECT_EQ(seen.header_names(),
            (std::vector<std::string>{"Host", "Accept-Encoding", "Accept", "Content-Type",
                                      "X-Vellox-Razod-Session", "X-Vellox-Product",
                                      "X-Vellox-Member-Session", "Content-Length"}));
  EXPECT_EQ(seen.header("accept"), "application/x-ndjson");
  EXPECT_EQ(seen.header("accept-encoding"), "identity");
  EXPECT_EQ(seen.header("x-vellox-product"), "ai");
  EXPECT_EQ(seen.header("x-vellox-razod-session"), testing::TOKEN);
  EXPECT_EQ(seen.header("x-vellox-member-session"), testing::MEMBER);
  EXPECT_EQ(seen.body, format::canonical_json(call_.document()));

  std::vector<std::string> kinds;
  // Reads until next() returns empty. Only then is closed() checked, because the stream has to be
  // drained first.
  auto events = stream->events();
  while (auto next = events.next()) kinds.push_back(next->kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"prefill", "error"}));
  EXPECT_TRUE(stream->closed());
}

TEST_F(NativeAdmission, RefusesEveryAnswerButAProperStream) {
  // The expected texts pair an error kind with its message, and "ok" stands for a call that did
  // not throw.
  const std::string headers_invalid = "Protocol: Common native response headers are invalid";
  const std::string unavailable = "Unavailable: Common native execution is unavailable";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"401", "HTTP/1.1 401 X\r\nContent-Length: 0\r\n\r\n",
       "Authorization: Common rejected the native member session"},
      {"403", "HTTP/1.1 403 X\r\nContent-Length: 2\r\n\r\n{}",
       "Authorization: Common rejected the native member session"},
      {"409", "HTTP/1.1 409 X\r\nContent-Length: 0\r\n\r\n",
       "Agent: Common native admission changed or is busy"},
      {"202",
       "HTTP/1.1 202 Accepted\r\nContent-Type: application/x-ndjson\r\n"
       "Cache-Control: no-store\r\nContent-Length: 1\r\n\r\n\n",
       unavailable},
      {"content type with a charset",
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson; charset=utf-8\r\n"
       "Cache-Control: no-store\r\n\r\n",
       headers_invalid},
      {"cache control twice", NDJSON_HEAD + "Cache-Control: no-store\r\n\r\n", headers_invalid},
      {"no cache control", "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n\r\n",
       headers_invalid},
      {"identity content encoding", NDJSON_HEAD + "Content-Encoding: identity\r\n\r\n",
       headers_invalid},
      {"capitalized chunked", NDJSON_HEAD + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       headers_invalid},
      {"length and chunked",
       NDJSON_HEAD + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       headers_invalid},
      {"zero length", NDJSON_HEAD + "Content-Length: 0\r\n\r\n", headers_invalid},
      {"length not a number", NDJSON_HEAD + "Content-Length: +5\r\n\r\nabcde", headers_invalid},
      {"bad status line", "HTTP/1.1 2000 OK\r\n\r\n",
       "Protocol: Common native response is malformed"},
      {"closed without an answer", "", unavailable},
      {"close-delimited with lowercase names",
       "HTTP/1.1 200 OK\r\ncontent-type: application/x-ndjson\r\ncache-control: no-store\r\n\r\n",
       "ok"},
  };
  // Several cases differ from a good answer in one detail. The 202 has the right headers but the
  // wrong status, "Chunked" fails on its capital letter, and "+5" is refused although five body
  // bytes follow. The last case shows the limits of this strictness: lowercase header names pass,
  // and so does an answer with neither a length nor chunking.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.answer([&](const SeenRequest&) { return RawReply{.bytes = c.bytes}; });
    EXPECT_EQ(testing::failure([&] { open(); }), c.expected);
  }
  // The last case left the agent giving a good answer, so the 409 has to be set again. The table
  // compared only text; this checks the exception type that callers can catch.
  agent_.answer([](const SeenRequest&) {
    return RawReply{.bytes = "HTTP/1.1 409 X\r\nContent-Length: 0\r\n\r\n"};
  });
  EXPECT_THROW(open(), NativeInferenceConflict);

  LoopbackRazodAgentClient down(testing::closed_endpoint(), testing::TOKEN);
  // Without this registration the call would fail for want of a member session and never try the
  // closed endpoint.
  down.configure_product_registration(testing::registration(), testing::MEMBER);
  EXPECT_EQ(testing::failure([&] { down.open_native_inference(std::any(call_)); }),
            "Unavailable: Common native execution is unavailable");
}

TEST_F(NativeAdmission, NeedsTheAiMemberSessionAndAnApprovedCall) {
  // An empty value, a number and a string: none holds a NativeInferenceCall, so each must be
  // refused with the same message.
  for (const std::any& call : {std::any(), std::any(42), std::any(std::string("call"))}) {
    try {
      client_.open_native_inference(call);
      ADD_FAILURE() << "sent";
    } catch (const inference::contracts::InferenceContractError& error) {
      EXPECT_STREQ(error.what(), "native execution requires an internal approved call");
    }
  }
  // The member session is still supplied; only the product differs, and that alone must stop the
  // call.
  client_.configure_product_registration(testing::registration("quarn"), testing::MEMBER);
  EXPECT_EQ(testing::failure([&] { open(); }),
            "Authorization: current AI member session is unavailable");
  LoopbackRazodAgentClient unregistered(agent_.endpoint(), testing::TOKEN);
  EXPECT_EQ(testing::failure([&] { unregistered.open_native_inference(std::any(call_)); }),
            "Authorization: current AI member session is unavailable");
  // One count covers all the refusals above, since the unregistered client was given the same
  // endpoint: a request from either client would show here.
  EXPECT_EQ(agent_.count(), 0u);

  // The network path over the placeholder client: no authority, and opening fails as the
  // placeholder says.
  RazodNativeAgent absent(std::make_shared<UnavailableRazodAgentClient>());
  EXPECT_THROW(absent.inference_authority(), RazodAgentUnavailableError);
  EXPECT_THROW(absent.open_native_inference(call_), RazodAgentUnavailableError);
}

TEST_F(NativeAdmission, ACancelIsAcceptedOnlyWithItsExactAcknowledgement) {
  // The change is applied before serializing, so every variant is still canonical JSON and is
  // refused for its content, not its form. The cases also tell 1 from true in both directions.
  const auto acknowledgement = [](std::function<void(Json&)> change) {
    Json ack(JsonObject{{"accepted", Json(true)},
                        {"format", Json("vellox-native-inference-cancellation")},
                        {"request_id", Json(REQUEST)},
                        {"version", Json(1)}});
    change(ack);
    return format::canonical_json(ack);
  };
  const std::string refused = "Protocol: native cancellation was not acknowledged";
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  } cases[] = {
      {"exact", acknowledgement([](Json&) {}), "ok"},
      {"accepted 1", acknowledgement([](Json& a) { a["accepted"] = Json(1); }), refused},
      {"version true", acknowledgement([](Json& a) { a["version"] = Json(true); }), refused},
      {"another request", acknowledgement([](Json& a) { a["request_id"] = Json(JOB); }), refused},
      {"extra member", acknowledgement([](Json& a) { a["extra"] = Json(1); }), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.answer([](const SeenRequest&) { return RawReply{.bytes = NDJSON_HEAD + "\r\n"}; });
    const auto stream = open();
    // Set after open() and before cancel(), because one answer serves the run request and the
    // other the cancel request.
    agent_.answer([&](const SeenRequest&) { return testing::reply(200, c.reply); });
    // The inner check runs only if cancel() returns, as in the exact case. In the others it
    // throws, and the text of that error is compared.
    EXPECT_EQ(testing::failure([&] { EXPECT_TRUE(stream->cancel()); }), c.expected);
    const SeenRequest seen = agent_.last();
    EXPECT_EQ(seen.target, "/razod/v2/inference/cancel");
    EXPECT_EQ(seen.body, format::canonical_json(
                             Json(JsonObject{{"format", Json("vellox-native-inference-cancel")},
                                             {"version", Json(1)},
                                             {"request_id", Json(REQUEST)}})));
  }
  // Once the client no longer speaks for the AI product nothing is sent.
  agent_.answer([](const SeenRequest&) { return RawReply{.bytes = NDJSON_HEAD + "\r\n"}; });
  const auto stream = open();
  // Taken after open(), so the run request is already counted and only a cancel request could
  // raise the number.
  const std::size_t before = agent_.count();
  client_.configure_product_registration(testing::registration("quarn"), testing::MEMBER);
  // The stream was opened while the client was registered for "ai", so the product is looked at
  // again when cancelling. The result is a plain false, not an exception.
  EXPECT_FALSE(stream->cancel());
  EXPECT_EQ(agent_.count(), before);
}

}  // namespace
}  // namespace vellox::console::razod
