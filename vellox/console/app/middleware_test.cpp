#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/socket_flood.hpp"
#include "base/testing/waits.hpp"
#include "vellox/console/testing/app_test_support.hpp"

namespace vellox::console::app {
namespace {

using testing::AppHarness;
using testing::AppHarnessOptions;
using testing::HttpAnswer;
using testing::SESSION_TOKEN;

// Probe routes standing in for the console's own, so these layers are checked without depending
// on what any handler answers: one under "/api/v1/", one under the inference prefix that sets its
// own caching and sniffing headers, one that fails outright.
void add_probes(ConsoleApp& app) {
  base::http::Route probe;
  probe.method = "GET";
  probe.path = "/api/v1/probe";
  probe.json = [](base::http::Call&) { return base::Json(base::JsonObject{{"ok", true}}); };
  app.http().router().add(probe);
  base::http::Route inference;
  inference.method = "GET";
  inference.path = "/api/v1/inference/status";
  inference.json = [](base::http::Call& call) {
    call.headers.set("Cache-Control", "max-age=3600");
    call.headers.set("X-Content-Type-Options", "sniff");
    return base::Json(base::JsonObject{{"ok", true}});
  };
  app.http().router().add(inference);
  base::http::Route failing;
  failing.method = "GET";
  failing.path = "/api/v1/failing";
  failing.json = [](base::http::Call&) -> base::Json { throw std::runtime_error("boom"); };
  app.http().router().add(failing);
}

AppHarnessOptions with_probes(bool session = true) {
  return {.session = session, .before_serve = add_probes};
}

void expect_session_refusal(const HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, R"({"detail":"desktop_session_required"})");
  EXPECT_EQ(answer.header("cache-control"), "no-store");
  EXPECT_THAT(answer.header("content-type"), ::testing::HasSubstr("application/json"));
  EXPECT_FALSE(answer.has_header("x-content-type-options"));
  EXPECT_FALSE(answer.has_header("referrer-policy"));
}

TEST(SessionLayer, RefusesEveryOtherSessionValue) {
  AppHarness harness(with_probes());
  struct Case {
    const char* name;
    std::string header;  // the raw header line, or empty for none
  };
  std::string last_differs = SESSION_TOKEN;
  last_differs.back() = 'e';
  std::string upper = SESSION_TOKEN;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Case& c : std::vector<Case>{
           {"missing", ""},
           {"empty", "X-Vellox-Session: \r\n"},
           {"last character differs", "X-Vellox-Session: " + last_differs + "\r\n"},
           {"upper case", "X-Vellox-Session: " + upper + "\r\n"},
           {"one character more", "X-Vellox-Session: " + SESSION_TOKEN + "0\r\n"},
           {"one character less", "X-Vellox-Session: " + SESSION_TOKEN.substr(1) + "\r\n"},
           {"another header name", "X-Vellox-Sessions: " + SESSION_TOKEN + "\r\n"},
           // Only the first of repeated fields counts.
           {"wrong value first",
            "X-Vellox-Session: nope\r\nX-Vellox-Session: " + SESSION_TOKEN + "\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = harness.raw("GET /api/v1/probe HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                          c.header + "Connection: close\r\n\r\n");
    expect_session_refusal(answer);
  }
  // The same refusal for every method, whether a route exists or not.
  for (const char* method : {"POST", "DELETE", "OPTIONS", "PUT"}) {
    SCOPED_TRACE(method);
    expect_session_refusal(harness.call(method, "/api/v1/probe", "", {}, false));
  }
  expect_session_refusal(harness.call("GET", "/api/v1/no/such/route", "", {}, false));
}

// HTTP drops blanks around a field value before any layer sees it, so a value with a trailing
// blank can only reach the layer from inside the process; it is refused there like any other.
TEST(SessionLayer, RefusesATokenWithABlankWhenOneReachesIt) {
  AppHarness harness(with_probes());
  for (const std::string& value :
       {SESSION_TOKEN + " ", " " + SESSION_TOKEN, SESSION_TOKEN + "\t"}) {
    base::http::Request request;
    request.method = "GET";
    request.target = request.path = "/api/v1/probe";
    request.headers.set("X-Vellox-Session", value);
    EXPECT_EQ(harness.app().http().handle(request).status, 401);
  }
  base::http::Request request;
  request.method = "GET";
  request.target = request.path = "/api/v1/probe";
  request.headers.set("X-Vellox-Session", SESSION_TOKEN);
  EXPECT_EQ(harness.app().http().handle(request).status, 200);
}

TEST(SessionLayer, PassesTheTokenAndHardensEveryAnswer) {
  AppHarness harness(with_probes());
  const HttpAnswer ok = harness.call("GET", "/api/v1/probe");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(ok.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(ok.header("referrer-policy"), "no-referrer");
  EXPECT_FALSE(ok.has_header("cache-control"));
  // The header name in lower case is the same header.
  const HttpAnswer lower = harness.raw(
      "GET /api/v1/probe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "x-vellox-session: " +
      SESSION_TOKEN + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(lower.status, 200);
  // A route's own value is replaced, and error answers get the headers too.
  const HttpAnswer inference = harness.call("GET", "/api/v1/inference/status");
  EXPECT_EQ(inference.status, 200);
  EXPECT_EQ(inference.header("x-content-type-options"), "nosniff");
  const HttpAnswer missing = harness.call("GET", "/api/v1/no/such/route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(missing.header("referrer-policy"), "no-referrer");
  // Outside "/api/v1/" no token is needed and the headers are still set.
  for (const char* path : {"/openapi.json", "/api/docs", "/api/v1", "/api/v1x/probe"}) {
    SCOPED_TRACE(path);
    const HttpAnswer outside = harness.call("GET", path, "", {}, false);
    EXPECT_NE(outside.status, 401);
    EXPECT_EQ(outside.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(outside.header("referrer-policy"), "no-referrer");
  }
  // A failure no route turned into an answer is a bare 500.
  const HttpAnswer failing = harness.call("GET", "/api/v1/failing");
  EXPECT_EQ(failing.status, 500);
  EXPECT_FALSE(failing.has_header("x-content-type-options"));
}

TEST(SessionLayer, SeesThePathDecodedOnceLikeTheRouter) {
  AppHarness harness(with_probes());
  // Encoded spellings of the prefix are the prefix: refused without the token ...
  for (const char* target : {"/api%2Fv1/probe", "/%61pi/v1/probe", "/api/v1%2Fprobe",
                             "/%61%70%69/%76%31/probe", "/api/v1/probe?x=1"}) {
    SCOPED_TRACE(target);
    expect_session_refusal(harness.raw_get(target, false));
    // ... and routed to the same route with it.
    const HttpAnswer with = harness.raw_get(target, true);
    EXPECT_EQ(with.status, 200);
    EXPECT_EQ(with.body, R"({"ok":true})");
  }
  // Forms that are not the prefix reach no API route at all, with or without the token.
  for (const char* target :
       {"//api/v1/probe", "/./api/v1/probe", "/x/../api/v1/probe", "/api/v1/probe%00",
        "/API/v1/probe", "/api//v1/probe", "/api%252Fv1/probe"}) {
    SCOPED_TRACE(target);
    const HttpAnswer without = harness.raw_get(target, false);
    EXPECT_NE(without.status, 200);
    EXPECT_NE(without.body, R"({"ok":true})");
  }
}

// A peer without the token cannot keep a connection: after any answer to it the server closes.
TEST(SessionLayer, EndsTheConnectionOfEveryRequestWithoutTheSession) {
  AppHarness harness(with_probes());
  for (const char* head :
       {"GET /api/v1/probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /api/v1/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
        "GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /api/v1/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vellox-Session: nope\r\n\r\n"}) {
    SCOPED_TRACE(head);
    // `raw` reads until the server closes: it returns only because the server did.
    const HttpAnswer answer = harness.raw(head);
    EXPECT_NE(answer.status, 0);
    EXPECT_EQ(answer.header("connection"), "close");
  }
  for (const bool with_token : {false, true}) {
    for (const char* path : {"/api/v1/probe", "/openapi.json"}) {
      SCOPED_TRACE(std::string(path) + (with_token ? " with the token" : ""));
      base::http::Request request;
      request.method = "GET";
      request.target = request.path = path;
      if (with_token) request.headers.set("X-Vellox-Session", SESSION_TOKEN);
      EXPECT_EQ(harness.app().http().handle(request).close_connection, !with_token);
    }
  }
}

// A head without the session is refused as soon as it is in, its body never read: the same answer,
// to the byte, that a request without a body gets, and the connection ends.
TEST(SessionLayer, RefusesAHeadWithoutTheSessionBeforeItsBody) {
  AppHarness harness(with_probes());
  for (const char* origin : {"", "Origin: http://127.0.0.1:5173\r\n"}) {
    SCOPED_TRACE(origin);
    const std::string head = std::string("Host: 127.0.0.1\r\n") + origin;
    const HttpAnswer expected = harness.raw("GET /api/v1/probe HTTP/1.1\r\n" + head + "\r\n");
    expect_session_refusal(expected);
    // `raw` reads until the server closes: it returns only because the server did.
    const HttpAnswer refused = harness.raw("POST /api/v1/probe HTTP/1.1\r\n" + head +
                                           "Content-Type: application/json\r\n"
                                           "Content-Length: 1000\r\n\r\n");
    EXPECT_EQ(refused.status, expected.status);
    EXPECT_EQ(refused.headers, expected.headers);
    EXPECT_EQ(refused.body, expected.body);
  }
  // With the session the body is read and the route answers.
  EXPECT_EQ(harness.call("POST", "/api/v1/probe", "{}").status, 405);
}

// 1,100 sockets from another process, each with a complete head without the session that
// announces a body it never sends: they are refused from their heads, and requests with the
// session are served meanwhile.
TEST(SessionLayer, HeadsWithoutTheSessionCannotHoldTheConnections) {
  constexpr std::size_t SOCKETS = 1100;
  base::testing::SocketFlood flood(SOCKETS,
                                   "POST /api/v1/probe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Length: 1000\r\n\r\n",
                                   /*renew=*/false);  // forked before the server's threads
  AppHarness harness(with_probes());
  ASSERT_TRUE(flood.start(harness.port()));
  int served = 0;
  for (int i = 0; i < 60; ++i) {
    base::http_client::Request request = harness.request("GET", "/api/v1/probe");
    request.timeout = std::chrono::seconds(10);
    try {
      const HttpAnswer answer = AppHarness::perform(request);
      if (answer.status == 200 && answer.body == R"({"ok":true})") ++served;
    } catch (const std::exception&) {
      // a connection the server closed: not served
    }
  }
  EXPECT_GE(served, 58);
  // Answered, not left waiting for their bodies (a few gave way before their answer).
  EXPECT_TRUE(base::testing::eventually([&] { return flood.counts().answered.load() >= 1000; }));
}

TEST(SessionLayer, IsAbsentWithoutAToken) {
  AppHarness harness(with_probes(false));
  const HttpAnswer ok = harness.call("GET", "/api/v1/probe", "", {}, false);
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.has_header("x-content-type-options"));
  EXPECT_FALSE(ok.has_header("referrer-policy"));
  const HttpAnswer inference = harness.call("GET", "/api/v1/inference/status", "", {}, false);
  EXPECT_EQ(inference.status, 200);
  EXPECT_EQ(inference.header("cache-control"), "no-store");
  // The route's own sniffing header stays: nothing replaces it.
  EXPECT_EQ(inference.header("x-content-type-options"), "sniff");
}

TEST(InferenceCaching, MarksOnlyInferenceAnswers) {
  AppHarness harness(with_probes());
  const HttpAnswer inference = harness.call("GET", "/api/v1/inference/status");
  EXPECT_EQ(inference.status, 200);
  EXPECT_EQ(inference.header("cache-control"), "no-store");  // replaces "max-age=3600"
  const HttpAnswer refused = harness.call("GET", "/api/v1/inference/status", "", {}, false);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("cache-control"), "no-store");
  const HttpAnswer unknown = harness.call("GET", "/api/v1/inference/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.header("cache-control"), "no-store");
  EXPECT_FALSE(harness.call("GET", "/api/v1/probe").has_header("cache-control"));
  EXPECT_FALSE(harness.call("GET", "/api/v1/inference").has_header("cache-control"));
}

const char* const ALLOWED_METHODS = "GET, POST, DELETE";
const char* const ALLOWED_HEADERS =
    "Accept, Accept-Language, Content-Language, Content-Type, Idempotency-Key";

TEST(Cors, AnswersPreflightsItself) {
  AppHarness harness(with_probes());
  struct Case {
    const char* name;
    base::http_client::Headers headers;
    long status;
    std::string body;
  };
  const std::string local = "http://localhost:5173";
  const std::string loopback = "http://127.0.0.1:5173";
  for (const Case& c : std::vector<Case>{
           {"localhost, POST, content-type",
            {{"Origin", local},
             {"Access-Control-Request-Method", "POST"},
             {"Access-Control-Request-Headers", "content-type"}},
            200,
            "OK"},
           {"loopback, DELETE, every allowed header",
            {{"Origin", loopback},
             {"Access-Control-Request-Method", "DELETE"},
             {"Access-Control-Request-Headers",
              " Accept ,ACCEPT-LANGUAGE, content-language,Content-Type, idempotency-key"}},
            200,
            "OK"},
           {"the session header",
            {{"Origin", local},
             {"Access-Control-Request-Method", "GET"},
             {"Access-Control-Request-Headers", "content-type, x-vellox-session"}},
            400,
            "Disallowed CORS headers"},
           {"the native bridge header",
            {{"Origin", local},
             {"Access-Control-Request-Method", "POST"},
             {"Access-Control-Request-Headers", "X-Vellox-Native"}},
            400,
            "Disallowed CORS headers"},
           {"another port",
            {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "GET"}},
            400,
            "Disallowed CORS origin"},
           {"another scheme",
            {{"Origin", "https://localhost:5173"}, {"Access-Control-Request-Method", "GET"}},
            400,
            "Disallowed CORS origin"},
           {"a trailing slash",
            {{"Origin", local + "/"}, {"Access-Control-Request-Method", "GET"}},
            400,
            "Disallowed CORS origin"},
           {"another method",
            {{"Origin", local}, {"Access-Control-Request-Method", "PUT"}},
            400,
            "Disallowed CORS method"},
           {"a method in lower case",
            {{"Origin", local}, {"Access-Control-Request-Method", "get"}},
            400,
            "Disallowed CORS method"},
           {"private network, whatever its value",
            {{"Origin", local},
             {"Access-Control-Request-Method", "GET"},
             {"Access-Control-Request-Private-Network", "false"}},
            400,
            "Disallowed CORS private-network"},
           {"every check failing",
            {{"Origin", "http://evil.example"},
             {"Access-Control-Request-Method", "PATCH"},
             {"Access-Control-Request-Headers", "x-vellox-session"},
             {"Access-Control-Request-Private-Network", "true"}},
            400,
            "Disallowed CORS origin, method, headers, private-network"},
       }) {
    SCOPED_TRACE(c.name);
    // No session header: a preflight never reaches the session check.
    const HttpAnswer answer = harness.call("OPTIONS", "/api/v1/probe", "", c.headers, false);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_THAT(answer.header("content-type"), ::testing::HasSubstr("text/plain"));
    EXPECT_FALSE(answer.has_header("access-control-allow-credentials"));
    if (c.status == 200) {
      EXPECT_EQ(answer.header("access-control-allow-origin"), c.headers.front().second);
      EXPECT_EQ(answer.header("vary"), "Origin");
      EXPECT_EQ(answer.header("access-control-allow-methods"), ALLOWED_METHODS);
      EXPECT_EQ(answer.header("access-control-allow-headers"), ALLOWED_HEADERS);
      EXPECT_EQ(answer.header("access-control-max-age"), "600");
    }
  }
}

TEST(Cors, MarksAnswersToAllowedOriginsOnly) {
  AppHarness harness(with_probes());
  // The session refusal carries the origin, so the development page can read it.
  const HttpAnswer refused =
      harness.call("POST", "/api/v1/probe", "", {{"Origin", "http://127.0.0.1:5173"}}, false);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"detail":"desktop_session_required"})");
  EXPECT_EQ(refused.header("access-control-allow-origin"), "http://127.0.0.1:5173");
  EXPECT_THAT(refused.header("vary"), ::testing::HasSubstr("Origin"));
  EXPECT_FALSE(refused.has_header("access-control-allow-credentials"));

  const HttpAnswer ok =
      harness.call("GET", "/api/v1/probe", "", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("access-control-allow-origin"), "http://localhost:5173");

  const HttpAnswer foreign =
      harness.call("GET", "/api/v1/probe", "", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.has_header("access-control-allow-origin"));
  EXPECT_FALSE(foreign.has_header("vary"));

  // An OPTIONS request that is no preflight is an ordinary request: it needs the session.
  const HttpAnswer options =
      harness.call("OPTIONS", "/api/v1/probe", "", {{"Origin", "http://localhost:5173"}}, false);
  EXPECT_EQ(options.status, 401);
}

}  // namespace
}  // namespace vellox::console::app
