/*
 * Pins how the loopback client is built, what it puts on the wire and how it reports each kind of
 * reply or failure. Many tests are tables that pair an input with the text failure() must return:
 * "ok", or an error kind with its message. The fake agent answers with a built reply or with raw
 * bytes, which allows answers that are not valid HTTP. Comparing the agent's request count before
 * and after a call separates refusals made before sending from those caused by the reply. Where an
 * error wraps a cause, the nested exception is checked as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/model.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using testing::closed_endpoint;
using ::testing::ElementsAre;
using testing::failure;
using testing::FakeAgent;
using testing::MEMBER;
using testing::RawReply;
using testing::registration;
using testing::reply;
using testing::SeenRequest;
using testing::TOKEN;

TEST(LoopbackClient, ConstructionAcceptsOnlyAnExplicitLoopbackOrigin) {
  // Two messages are kept apart so that a case with several faults also shows which check runs
  // first.
  const std::string origin =
      "Argument: Zirad Arado endpoint must be an explicit 127.0.0.1 HTTP origin";
  const std::string port = "Argument: Zirad Arado endpoint has an invalid port";
  struct Case {
    std::string endpoint;
    std::string expected;
  };
  // The scheme may be in capitals and one final slash is allowed. A missing or empty port counts
  // as a bad origin, while a port that is present but unreadable or out of range, such as 70000
  // above 65535, counts as a bad port. "+80" and "8o" would pass a lenient number parser that
  // takes a sign or stops at the first letter.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:9000", "ok"},
           {"http://127.0.0.1:9000/", "ok"},
           {"HTTP://127.0.0.1:9000", "ok"},
           {"http://localhost:9000", origin},
           {"https://127.0.0.1:9000", origin},
           {"http://127.0.0.1", origin},
           {"http://127.0.0.1:", origin},
           {"http://127.0.0.1:9000/api", origin},
           {"http://127.0.0.1:9000?a=1", origin},
           {"http://127.0.0.1:9000#top", origin},
           {"http://user@127.0.0.1:9000", origin},
           {"http://@127.0.0.1:9000", origin},
           {"http://:secret@127.0.0.1:9000", origin},
           {"http://127.0.0.2:9000", origin},
           {"http://127.0.0.1:70000", port},
           {"https://localhost:70000/api", port},  // the port is read first
           {"http://127.0.0.1:+80", port},
           {"http://127.0.0.1:8o", port},
       }) {
    SCOPED_TRACE(c.endpoint);
    // The client is a temporary that is built and dropped at once. No agent is started in this
    // test, so the "ok" cases also show that construction does not need one.
    EXPECT_EQ(failure([&] { LoopbackRazodAgentClient(c.endpoint, TOKEN); }), c.expected);
  }

  const std::string token =
      "Argument: Zirad Arado session token must contain 64 lowercase hex characters";
  // One character short, one too long, and two of the right length whose last character is an
  // upper-case letter or a line break.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "A", std::string(63, 'a') + "\n"}) {
    EXPECT_EQ(failure([&] { LoopbackRazodAgentClient("http://127.0.0.1:9000", bad); }), token);
  }
  // NaN compares false with every number, so a check written as `timeout <= 0` would let it
  // through; the test requires that it is refused.
  for (const double timeout : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(failure([&] {
                LoopbackRazodAgentClient("http://127.0.0.1:9000", TOKEN, {.timeout = timeout});
              }),
              "Argument: Zirad Arado timeout must be positive");
  }

  // The final slash of the endpoint must not survive as a base path, or it would end up in front
  // of the route paths. The other values are the defaults of a client built without options.
  const LoopbackRazodAgentClient client("http://127.0.0.1:9000/", TOKEN);
  EXPECT_EQ(client.timeout(), 5.0);
  EXPECT_FALSE(client.native_requester_only());
  EXPECT_EQ(client.host(), "127.0.0.1");
  EXPECT_EQ(client.port(), 9000);
  EXPECT_EQ(client.base_path(), "");
  EXPECT_FALSE(client.product_registration());
  EXPECT_FALSE(client.member_session());
}

TEST(LoopbackClient, SendsExactlyTheSessionProductAndBodyHeaders) {
  FakeAgent agent([](const SeenRequest&) { return testing::json_reply(Json::object()); });
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);

  // Without a registration: the session header only, no body headers on a GET.
  client.request("GET", "/razod/v2/status");
  SeenRequest seen = agent.last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/razod/v2/status");
  // ElementsAre fixes the order and allows nothing extra, so a header that an HTTP library adds by
  // itself, such as User-Agent, would fail here.
  EXPECT_THAT(seen.headers,
              ElementsAre(std::pair<std::string, std::string>(
                              "Host", "127.0.0.1:" + std::to_string(agent.port())),
                          std::pair<std::string, std::string>("Accept", "application/json"),
                          std::pair<std::string, std::string>("X-Vellox-Razod-Session", TOKEN),
                          std::pair<std::string, std::string>("Accept-Encoding", "identity")));

  // A POST body goes out in canonical form: keys sorted, no spaces, UTF-8, one final newline.
  client.configure_product_registration(registration(), MEMBER);
  client.request(
      "POST", "/razod/v2/downloads",
      {.body = parse_json(R"({"z":1,"a":{"é":[true,null]}})"), .idempotency_key = "pull:1"});
  seen = agent.last();
  EXPECT_EQ(seen.body, "{\"a\":{\"é\":[true,null]},\"z\":1}\n");
  // Compared with the GET above, the registration adds the product and member headers, and the
  // body, key and method account for the rest.
  EXPECT_THAT(seen.header_names(),
              ElementsAre("Host", "Accept", "X-Vellox-Razod-Session", "X-Vellox-Product",
                          "X-Vellox-Member-Session", "Content-Type", "Idempotency-Key",
                          "Accept-Encoding", "Content-Length"));
  EXPECT_EQ(seen.header("X-Vellox-Product"), "ai");
  EXPECT_EQ(seen.header("X-Vellox-Member-Session"), MEMBER);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Idempotency-Key"), "pull:1");
  // The length counts bytes, not characters. "é" takes two bytes in UTF-8, so this body of 30
  // characters has a length of 31.
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));

  // A POST without payload: a zero length and no content type; the member session left out on
  // request keeps the product header.
  client.request("POST", "/razod/v2/content-bindings", {.include_member_session = false});
  seen = agent.last();
  EXPECT_EQ(seen.body, "");
  // Leaving out the member session is a choice for this one request; the session configured above
  // stays on the client.
  EXPECT_THAT(seen.header_names(),
              ElementsAre("Host", "Accept", "X-Vellox-Razod-Session", "X-Vellox-Product",
                          "Accept-Encoding", "Content-Length"));
  EXPECT_EQ(seen.header("Content-Length"), "0");

  // A body larger than the HTTP client's handshake threshold still goes out without "Expect".
  client.request("POST", "/razod/v2/x",
                 {.body = Json(base::JsonObject{{"a", std::string(5000, 'x')}})});
  EXPECT_FALSE(agent.last().header("Expect"));
  // The 9 bytes are the frame around the 5000 letters: 6 for {"a":" in front, 2 for the closing
  // quote and brace, and 1 for the final newline.
  EXPECT_EQ(agent.last().body.size(), 5000u + 9u);
}

TEST(LoopbackClient, RefusesUnsafeIdempotencyKeysBeforeSending) {
  FakeAgent agent([](const SeenRequest&) { return testing::json_reply(Json::object()); });
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  const std::string refused = "Argument: Razod idempotency key contains unsafe characters";
  struct Case {
    std::string key;
    std::string expected;
  };
  // A key has 1 to 200 characters, starts with a letter or digit, and may go on with dots,
  // underscores, colons and hyphens. The empty key is refused and not read as "no key", so an
  // unset option and an empty one differ.
  for (const Case& c : std::vector<Case>{
           {"a", "ok"},
           {"A0._:-z", "ok"},
           {std::string(200, 'k'), "ok"},
           {std::string(201, 'k'), refused},
           {"", refused},
           {"-a", refused},
           {".a", refused},
           {"a b", refused},
           {"a\n", refused},
           {"a/b", refused},
       }) {
    SCOPED_TRACE(c.key);
    const std::size_t before = agent.count();
    EXPECT_EQ(
        failure([&] { client.request("POST", "/razod/v2/downloads", {.idempotency_key = c.key}); }),
        c.expected);
    // An accepted key raises the count by exactly one and a refused key leaves it alone, so the
    // refusal comes before the request.
    EXPECT_EQ(agent.count(), before + (c.expected == "ok" ? 1 : 0));
  }
}

TEST(LoopbackClient, MapsEveryWayTheAgentFails) {
  // JSON allows leading spaces, so this padding keeps a body parsable. With "1" added it is
  // exactly at the bound and parses as 1; with "12" it is one byte over and would still parse, so
  // the size alone explains the refusal.
  const std::string big(MAX_AGENT_RESPONSE_BYTES - 1, ' ');
  struct Case {
    std::string name;
    RawReply answer;
    std::string path;
    std::string expected;
  };
  // The preferences path is the one on which the table expects a 409 to become a conflict; on the
  // status path it is an ordinary agent error.
  const std::string prefs = "/razod/v2/resources/preferences";
  const std::string status = "/razod/v2/status";
  // The order of checks shows in the mixed cases. An oversized body wins over status 500, and a
  // 403 is reported as such although its body is not JSON. A connection closed with no bytes means
  // unavailable, while garbage or a body of 2 bytes announced as 10 is a protocol error.
  for (const Case& c : std::vector<Case>{
           {"201 with JSON", reply(201, "{\"a\":1}"), status, "ok"},
           {"body exactly at the bound", reply(200, big + "1"), status, "ok"},
           {"body one byte over", reply(200, big + "12"), status,
            "Protocol: Zirad Arado response exceeds its limit"},
           {"over the bound with an error status", reply(500, big + "12"), status,
            "Protocol: Zirad Arado response exceeds its limit"},
           {"not JSON", reply(200, "{nope"), status, "Protocol: Zirad Arado returned invalid JSON"},
           {"not UTF-8", reply(200, "\"\xff\""), status,
            "Protocol: Zirad Arado returned invalid JSON"},
           {"204 without body", reply(204, ""), status,
            "Protocol: Zirad Arado returned invalid JSON"},
           {"not HTTP",
            {.bytes = "garbage\r\n\r\n"},
            status,
            "Protocol: Zirad Arado returned an invalid HTTP response"},
           {"body cut short",
            {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"},
            status,
            "Protocol: Zirad Arado returned an invalid HTTP response"},
           {"closed without an answer",
            {.bytes = ""},
            status,
            "Unavailable: Zirad Arado is unavailable"},
           {"409 on preferences", reply(409, "{}"), prefs,
            "Conflict: common_resource_preferences_generation_conflict"},
           {"409 elsewhere", reply(409, "{}"), status, "Agent: Zirad Arado returned HTTP 409"},
           {"401", reply(401, "{}"), status, "Agent: Zirad Arado returned HTTP 401"},
           {"302 is not followed", reply(302, "{}", {"Location: /elsewhere"}), status,
            "Agent: Zirad Arado returned HTTP 302"},
           {"403", reply(403, "not even json"), status,
            "Authorization: Zirad Arado rejected the member session"},
           {"502", reply(502, "{}"), status, "Unavailable: Zirad Arado is unavailable"},
           {"503", reply(503, "{}"), status, "Unavailable: Zirad Arado is unavailable"},
           {"504", reply(504, "{}"), status, "Unavailable: Zirad Arado is unavailable"},
           {"500", reply(500, "{}"), status, "Agent: Zirad Arado returned HTTP 500"},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh agent and client for each case keep a broken connection from affecting the next one.
    // The handler refers to `c`, which outlives both.
    FakeAgent agent([&](const SeenRequest&) { return c.answer; });
    LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
    EXPECT_EQ(failure([&] { client.request("GET", c.path); }), c.expected);
  }

  // Building the client succeeds; the failure shows up only when a request is made, with the same
  // text as for a 502, 503 or 504.
  LoopbackRazodAgentClient down(closed_endpoint(), TOKEN);
  EXPECT_EQ(failure([&] { down.request("GET", status); }),
            "Unavailable: Zirad Arado is unavailable");
  // The check above has already shown that this call fails, so no branch for success is needed
  // here. rethrow_if_nested() does nothing without a nested exception, so EXPECT_THROW also fails
  // if the cause gets lost.
  try {
    down.request("GET", status);
  } catch (const RazodAgentUnavailableError& e) {
    // The transport failure stays attached as the cause.
    EXPECT_THROW(std::rethrow_if_nested(e), base::http_client::Error);
  }
}

TEST(LoopbackClient, TimesOutASilentAgentButWaitsLongerForNativeAdmission) {
  // The delay of 2.5 seconds is far above the 0.2 second time-out used below, so a client can get
  // this answer only by waiting longer than it was told to.
  FakeAgent agent([](const SeenRequest&) {
    RawReply r = testing::json_reply(Json::object());
    r.delay = std::chrono::milliseconds(2500);
    return r;
  });
  // Uses the same admission route as the native client below, so the different outcome comes from
  // the mode and not from the route.
  LoopbackRazodAgentClient plain(agent.endpoint(), TOKEN, {.timeout = 0.2});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] { plain.request("POST", "/razod/v2/products/renew"); }),
            "Unavailable: Zirad Arado is unavailable");
  // The limit lies below the 2500 ms delay, which proves that the client gave up before the answer
  // was due.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));

  // Native requester mode: the admission routes get the long admission time-out, others do not.
  LoopbackRazodAgentClient native(agent.endpoint(), TOKEN,
                                  {.timeout = 0.2, .native_requester_only = true});
  // Waits out the full delay and succeeds, although the time-out option is 0.2 here too. The
  // status request after it falls back to that short value.
  EXPECT_EQ(failure([&] { native.request("POST", "/razod/v2/products/renew"); }), "ok");
  EXPECT_EQ(failure([&] { native.request("GET", "/razod/v2/status"); }),
            "Unavailable: Zirad Arado is unavailable");
}

TEST(LoopbackClient, HoldsCanonicalRepliesToTheirExactForm) {
  struct Case {
    std::string name;
    RawReply answer;
    bool canonical_ok;  // a plain exchange accepts every one of these
  };
  // The body must match its own canonical encoding byte for byte: a repeated key parses, but would
  // be written back differently. The head is just as strict, with a bare media type, a
  // Content-Length, no content encoding and no repeated header. "Date" and "date" count as one
  // name, since header names ignore case.
  for (const Case& c : std::vector<Case>{
           {"canonical", reply(200, "{\"a\":1,\"b\":[]}\n"), true},
           {"charset parameter", reply(200, "{\"a\":1}\n", {}, "application/json; charset=utf-8"),
            false},
           {"no final newline", reply(200, "{\"a\":1}"), false},
           {"unsorted keys", reply(200, "{\"b\":1,\"a\":1}\n"), false},
           {"a space", reply(200, "{\"a\": 1}\n"), false},
           {"repeated key", reply(200, "{\"a\":0,\"a\":1}\n"), false},
           {"two Date headers", reply(200, "{\"a\":1}\n", {"Date: x", "date: y"}), false},
           {"content encoding", reply(200, "{\"a\":1}\n", {"Content-Encoding: identity"}), false},
           {"chunked",
            {.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n8\r\n{\"a\":1}\n\r\n0\r\n\r\n"},
            false},
           {"no length",
            {.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
                      "close\r\n\r\n{\"a\":1}\n"},
            false},
       }) {
    SCOPED_TRACE(c.name);
    FakeAgent agent([&](const SeenRequest&) { return c.answer; });
    LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
    // The same answer is first fetched without the flag and must pass, so the refusal that follows
    // is due to the canonical rule alone.
    EXPECT_EQ(failure([&] { client.request("GET", "/razod/v2/x"); }), "ok");
    EXPECT_EQ(failure([&] { client.request("GET", "/razod/v2/x", {.canonical_response = true}); }),
              c.canonical_ok ? "ok" : "Protocol: Common response is noncanonical");
  }
  // A canonical head with a body that is not JSON reports the JSON failure.
  FakeAgent agent([](const SeenRequest&) { return reply(200, "nope"); });
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  EXPECT_EQ(failure([&] { client.request("GET", "/razod/v2/x", {.canonical_response = true}); }),
            "Protocol: Zirad Arado returned invalid JSON");
}

TEST(LoopbackClient, ChecksTheSpecialReplyKindsBeforeSending) {
  // Answers everything with 201, which an ordinary request accepts. A requester reply needs 200,
  // so the one case that gets past the checks before sending fails on its status.
  FakeAgent agent([](const SeenRequest&) { return testing::json_reply(Json::object(), 201); });
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  // A valid envelope around a valid profile query. The variants below differ from it in one place
  // each, so a refusal has a single cause.
  const Json profile_envelope = parse_json(
      R"({"format":"vellox-common-compute-requester-request","version":1,"command":)"
      R"({"operation":"inference_execution_profile","job_id":"123e4567-e89b-42d3-a456-426614174000",)"
      R"("workload_kind":"inference.text","target_platform":"linux-x86_64"}})");
  // "version" and "extra" change the envelope; any other name is set in the command inside it. The
  // name is a plain key, not a path. It is wrapped in a string_view because comparing two C
  // strings with == would compare their addresses.
  const auto with = [&](const char* pointer, Json value) {
    Json body = profile_envelope;
    if (std::string_view(pointer) == "version") {
      body["version"] = std::move(value);
    } else if (std::string_view(pointer) == "extra") {
      body["extra"] = std::move(value);
    } else {
      body["command"][pointer] = std::move(value);
    }
    return body;
  };
  const std::string bad_profile = "Argument: invalid requester profile request";
  const std::string path(COMMON_REQUESTER_PATH);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    AgentRequest options;
    std::string expected;
  };
  // Each special reply kind is tied to its method, path and companion options, and two kinds
  // cannot be combined. A version of true is refused although it resembles 1. With job_id "nope"
  // the envelope itself is fine and the query model objects, hence the bare "Validation" kind.
  for (const Case& c : std::vector<Case>{
           {"control on another path",
            "POST",
            "/razod/v2/inference/run",
            {.canonical_response = true, .native_inference_control_response = true},
            "Argument: invalid native inference control request"},
           {"control without canonical form",
            "POST",
            "/razod/v2/inference/cancel",
            {.native_inference_control_response = true},
            "Argument: invalid native inference control request"},
           {"control and requester kinds at once",
            "POST",
            "/razod/v2/inference/cancel",
            {.canonical_response = true,
            .requester_profile_response = true,
            .native_inference_control_response = true},
            "Argument: invalid native inference control request"},
           {"command and profile kinds at once",
            "POST",
            path,
            {.body = profile_envelope,
            .requester_profile_response = true,
            .requester_command_response = true},
            "Argument: invalid requester command request"},
           {"command on a GET",
            "GET",
            path,
            {.requester_command_response = true},
            "Argument: invalid requester command request"},
           {"profile on another path",
            "POST",
            "/razod/v2/status",
            {.body = profile_envelope, .requester_profile_response = true},
            bad_profile},
           {"profile with a boolean version",
            "POST",
            path,
            {.body = with("version", true), .requester_profile_response = true},
            bad_profile},
           {"profile with an extra envelope key",
            "POST",
            path,
            {.body = with("extra", 1), .requester_profile_response = true},
            bad_profile},
           {"profile with an extra command key",
            "POST",
            path,
            {.body = with("more", 1), .requester_profile_response = true},
            bad_profile},
           {"profile with another operation",
            "POST",
            path,
            {.body = with("operation", "begin"), .requester_profile_response = true},
            bad_profile},
           {"profile query that breaks its model",
            "POST",
            path,
            {.body = with("job_id", "nope"), .requester_profile_response = true},
            "Validation"},
           // A success status other than 200 is no requester answer.
           {"profile answered with 201",
            "POST",
            path,
            {.body = profile_envelope, .requester_profile_response = true},
            "Protocol: Common requester response is unavailable"},
       }) {
    SCOPED_TRACE(c.name);
    const std::size_t before = agent.count();
    EXPECT_EQ(failure([&] { client.request(c.method, c.path, c.options); }), c.expected);
    // The expected text also says whether a request was sent: "Protocol" marks a failure on the
    // reply, the others come earlier. A new case has to fit that convention or the count will not
    // match.
    EXPECT_EQ(agent.count(), before + (c.expected.starts_with("Protocol") ? 1 : 0));
  }
}

TEST(LoopbackClient, BoundsARequesterProfileReplyMoreTightly) {
  // The envelope must be a valid one, because a profile request is checked before it is sent and
  // would otherwise never reach the size limit.
  const Json envelope = parse_json(
      R"({"format":"vellox-common-compute-requester-request","version":1,"command":)"
      R"({"operation":"inference_execution_profile","job_id":"123e4567-e89b-42d3-a456-426614174000",)"
      R"("workload_kind":"inference.text","target_platform":"linux-x86_64"}})");
  // A canonical string document of exactly `size` bytes.
  const auto document = [](std::size_t size) { return "\"" + std::string(size - 3, 'x') + "\"\n"; };
  // The document is size - 3 letters plus two quotes and a newline, which gives exactly `size`
  // bytes. It is also canonical, so the form cannot be what fails; at one byte over the limit only
  // the size is left as the reason.
  for (const auto& [size, expected] : std::vector<std::pair<std::size_t, std::string>>{
           {MAX_REQUESTER_PROFILE_RESPONSE_BYTES, "ok"},
           {MAX_REQUESTER_PROFILE_RESPONSE_BYTES + 1,
            "Protocol: Zirad Arado response exceeds its limit"},
       }) {
    // The init-capture gives the lambda an ordinary variable of its own, as not every compiler
    // lets a lambda capture a structured binding directly.
    FakeAgent agent([&, size = size](const SeenRequest&) { return reply(200, document(size)); });
    LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
    EXPECT_EQ(failure([&] {
                client.request("POST", std::string(COMMON_REQUESTER_PATH),
                               {.body = envelope, .requester_profile_response = true});
              }),
              expected);
  }
}

TEST(LoopbackClient, LetsTheLockHolderMakeRequests) {
  FakeAgent agent([](const SeenRequest&) { return testing::json_reply(Json::object()); });
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  // The thread that holds the lock makes the request itself. If request() takes the same lock, it
  // must be one that its holder can take again, or this test would hang.
  std::lock_guard lock(client.request_lock());
  EXPECT_EQ(client.request("GET", "/razod/v2/status"), Json::object());
}

TEST(LoopbackClient, ValidateTurnsAModelFailureIntoAProtocolError) {
  // Extra keys are ignored by this model, so "x" in the first document is no fault and the value
  // of "n" comes through.
  const base::model::Model model =
      base::model::Model("Sample", base::model::Extra::Ignore).field("n", base::model::integer());
  EXPECT_EQ(LoopbackRazodAgentClient::validate(model, parse_json(R"({"n":1,"x":2})")).integer("n"),
            1);
  try {
    // A boolean is no integer for the model, even though C++ would convert true to 1.
    LoopbackRazodAgentClient::validate(model, parse_json(R"({"n":true})"));
    // Reached only if nothing was thrown; without it, a validate() that accepted the boolean would
    // pass unnoticed.
    ADD_FAILURE() << "accepted a boolean";
  } catch (const RazodAgentProtocolError& e) {
    EXPECT_STREQ(e.what(), "Zirad Arado returned an invalid protocol document");
    // The message is general, so the model's own error is kept nested inside for anyone who needs
    // the detail.
    EXPECT_THROW(std::rethrow_if_nested(e), base::model::ValidationError);
  }
}

TEST(LoopbackClient, ProductRegistrationNeedsAWellFormedMemberSession) {
  // No agent runs in this test: configuring a registration only changes the state of the client
  // and sends nothing.
  LoopbackRazodAgentClient client("http://127.0.0.1:9000", TOKEN);
  client.configure_product_registration(registration(), MEMBER);
  const std::string refused =
      "Argument: Razod member session must contain 64 lowercase hex characters";
  // The refused calls bring a different product, "quarn", along with the bad session. If the
  // client stored the product before checking the session, the check for "ai" below would notice.
  for (const std::string& bad :
       {std::string(63, 'c'), std::string(65, 'c'), std::string(63, 'c') + "C"}) {
    EXPECT_EQ(failure([&] { client.configure_product_registration(registration("quarn"), bad); }),
              refused);
  }
  EXPECT_EQ(client.member_session(), MEMBER);  // the earlier state stays
  EXPECT_EQ(client.product_registration()->text("product"), "ai");

  // Native requester mode takes the AI namespace only, before looking at the member session.
  LoopbackRazodAgentClient native("http://127.0.0.1:9000", TOKEN, {.native_requester_only = true});
  // Both arguments are wrong here, and the namespace message shows which one is examined first.
  EXPECT_EQ(failure([&] { native.configure_product_registration(registration("quarn"), "bad"); }),
            "Argument: Native requester transport requires the AI namespace");
  EXPECT_EQ(failure([&] { native.configure_product_registration(registration("ai"), MEMBER); }),
            "ok");
}

}  // namespace
}  // namespace vellox::console::razod
