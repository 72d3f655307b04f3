/*
 * Tests the control client against a fake HTTP server in the same process, and the endpoint, token
 * and document rules without one. Expected failures run through failure(), which turns an
 * exception into text so that its type and message are compared in one step. The FakeHelper
 * fixture pairs a server with a client aimed at it; a test sets the next reply with answer(),
 * calls the client, then looks at the result or at the server's request log.
 */
#include "vellox/tools/ollama_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace vellox::ollama_control {
namespace {

using vellox::testing::FakeOllamaServer;
using vellox::testing::LoggedRequest;

// The letter matters: 'e' is a valid lower-case hex digit, and its upper-case form serves below as
// the refused token.
const std::string TOKEN(64, 'e');

// The prefix tells a protocol failure from a bad argument. Other exception types are not caught
// and fail the test that made the call.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const OllamaControlError& error) {
    return std::string("control: ") + error.what();
  } catch (const std::invalid_argument& error) {
    return std::string("argument: ") + error.what();
  }
  return "(no error)";
}

TEST(OllamaControl, EndpointsTokensAndTimeOutsAreChecked) {
  // One input covers three normalisations: scheme case, a leading zero in the port and a trailing
  // slash.
  EXPECT_EQ(parse_helper_endpoint("HTTP://127.0.0.1:01024/").origin, "http://127.0.0.1:1024");
  struct Case {
    const char* endpoint;
    const char* message;
  };
  // Rows follow the order of the checks in parse_helper_endpoint(), so each message also shows how
  // far its input got. Ports 1023 and 65536 sit just outside the accepted range.
  const Case cases[] = {
      {"https://127.0.0.1:2000", "Ollama helper endpoint must be an HTTP loopback origin"},
      {"http://u@127.0.0.1:2000", "Ollama helper endpoint must be an HTTP loopback origin"},
      {"http://127.0.0.1:2000/x", "Ollama helper endpoint must be an HTTP loopback origin"},
      {"http://127.0.0.1:2000?q", "Ollama helper endpoint must be an HTTP loopback origin"},
      {"http://localhost:2000", "Ollama helper endpoint must use a literal loopback address"},
      {"http://127.1:2000", "Ollama helper endpoint must use a literal loopback address"},
      {"http://127.0.0.2:2000", "Ollama helper endpoint must use 127.0.0.1"},
      {"http://[::1]:2000", "Ollama helper endpoint must use 127.0.0.1"},
      {"http://127.0.0.1", "Ollama helper endpoint has an invalid port"},
      {"http://127.0.0.1:1023", "Ollama helper endpoint has an invalid port"},
      {"http://127.0.0.1:65536", "Ollama helper endpoint has an invalid port"},
      {"http://127.0.0.1:x", "Ollama helper endpoint has an invalid port"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { parse_helper_endpoint(c.endpoint); }),
              std::string("argument: ") + c.message)
        << c.endpoint;
  }
  EXPECT_EQ(
      failure([] { LoopbackOllamaControlClient("http://127.0.0.1:2000", std::string(64, 'E')); }),
      "argument: Ollama helper token must contain 64 lowercase hex characters");
  EXPECT_EQ(failure([] { LoopbackOllamaControlClient("http://127.0.0.1:2000", TOKEN, 0); }),
            "argument: Ollama helper timeout must be positive");
}

TEST(OllamaControl, DocumentsAndTheUnavailableClient) {
  const OllamaHelperConnection connection{.endpoint = "http://127.0.0.1:4000",
                                          .session_token = TOKEN,
                                          .pid = 42,
                                          .gateway_port = 17666,
                                          .executable_sha256 = std::string(64, 'a')};
  // Compares the exact text, so a change in key order fails here as well as a change in a value.
  EXPECT_EQ(
      base::write_json(base::Json(connection.document())),
      R"({"available":true,"endpoint":"http://127.0.0.1:4000","executable_sha256":")" +
          std::string(64, 'a') +
          R"(","format":"vellox-ollama-control","gateway_port":17666,"pid":42,"protocol":1,"session_token":")" +
          TOKEN + R"(","version":1})");
  UnavailableOllamaControlClient unavailable;
  base::JsonObject first = unavailable.status();
  // Alters the first report to show that the second one, compared in full below, does not share
  // its data.
  first.insert_or_assign("state", "changed");
  EXPECT_EQ(
      base::write_json(base::Json(unavailable.status())),
      R"({"available":false,"format":"vellox-ollama-helper-status","version":1,"state":"unavailable",)"
      R"("persistent":true,"gateway":"http://127.0.0.1:17666"})");
  EXPECT_EQ(failure([&] { unavailable.shutdown(); }), "control: Ollama helper is unavailable");
}

class FakeHelper : public ::testing::Test {
 protected:
  FakeOllamaServer helper;
  // Must stay below the server member: members are initialised in declaration order, and this one
  // needs the server's URL.
  LoopbackOllamaControlClient client{helper.url(), TOKEN, 0.5};

  void answer(int status, std::string body) {
    // Captures by copy because the handler runs during a later request, after the arguments of
    // answer() are gone.
    helper.set_override([status, body](const LoggedRequest&) {
      return std::optional(FakeOllamaServer::reply(status, body));
    });
  }
  // The port is a parameter so that a test can claim a wrong one. The hash "x" passes because the
  // client checks its type, not its form, and "extra" stands for a field the client does not know.
  std::string handshake_body(int control_port) {
    return R"({"format":"vellox-ollama-helper-ready","version":1,"protocol":1,"host":"127.0.0.1","control_port":)" +
           std::to_string(control_port) +
           R"(,"gateway_port":17666,"executable_sha256":"x","pid":7,"runtime_schema":2,"extra":true})";
  }
};

TEST_F(FakeHelper, RequestsCarryTheTokenAndRepliesAreChecked) {
  answer(200, handshake_body(helper.port()));
  EXPECT_EQ(client.handshake().find("extra")->as_bool(), true);
  // One port off is enough to fail: the rest of the document is the one accepted just before.
  answer(200, handshake_body(helper.port() + 1));
  EXPECT_EQ(failure([&] { client.handshake(); }), "control: Ollama helper handshake is invalid");
  answer(200, R"({"format":"vellox-ollama-helper-status","version":1,"state":"degraded","x":1})");
  EXPECT_EQ(client.status().find("x")->to_int64(), 1);
  answer(200, R"({"format":"vellox-ollama-helper-status","version":1,"state":"unavailable"})");
  EXPECT_EQ(failure([&] { client.status(); }), "control: Ollama helper status is invalid");
  answer(200, R"({"stopping":true})");
  EXPECT_EQ(client.shutdown().find("stopping")->as_bool(), true);
  // Taken before the table below sends more requests, so the first entry is the handshake and the
  // last one the shutdown.
  const auto log = helper.log();
  EXPECT_THAT(log[0].header_names(), ::testing::ElementsAre("Host", "Accept-Encoding", "Accept",
                                                            "X-Vellox-Ollama-Control"));
  EXPECT_EQ(log[0].header("X-Vellox-Ollama-Control"), TOKEN);
  EXPECT_EQ(log.back().method, "POST");
  EXPECT_EQ(log.back().path, "/control/v1/shutdown");
  // The canonical form ends in a newline, so an empty payload travels as 3 bytes.
  EXPECT_EQ(log.back().body, "{}\n");
  EXPECT_THAT(log.back().header_names(),
              ::testing::ElementsAre("Host", "Accept-Encoding", "Accept", "X-Vellox-Ollama-Control",
                                     "Content-Type", "Content-Length"));

  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // The 500 row carries 65537 bytes and expects the size message, which pins the order of the two
  // checks. The last row is 65534 spaces plus "{}", exactly 65536 bytes, and must pass.
  const Case cases[] = {
      {503, "{}", "control: Ollama helper returned HTTP 503"},
      {500, std::string(MAX_CONTROL_BYTES + 1, ' '),
       "control: Ollama helper response exceeded its limit"},
      {200, "", "control: Ollama helper returned invalid JSON"},
      {200, "[]", "control: Ollama helper returned an invalid document"},
      {200, std::string(MAX_CONTROL_BYTES - 2, ' ') + "{}", "(no error)"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(failure([&] { client.shutdown(); }), c.message) << c.status;
  }
  // Refused as an argument error before a connection is opened.
  EXPECT_EQ(failure([&] { client.request("GET", "/other"); }),
            "argument: unsafe Ollama helper control path");
}

TEST(OllamaControl, AHelperThatIsGoneIsUnavailable) {
  int port = 0;
  {
    // The server lives just long enough to yield a port number; once the scope ends nothing of
    // this test listens there, and the client's transport error must become the "unavailable"
    // message.
    FakeOllamaServer gone;
    port = gone.port();
  }
  LoopbackOllamaControlClient client("http://127.0.0.1:" + std::to_string(port), TOKEN, 0.5);
  EXPECT_EQ(failure([&] { client.status(); }), "control: Ollama helper is unavailable");
}

}  // namespace
}  // namespace vellox::ollama_control
