/*
 * Exercises the Ollama client from its text rules down to raw sockets: endpoint and digest
 * normalisation first, then whole exchanges against an in-process fake server, with hand-made
 * listeners where transport failures need them. Exchange tests set a reply, call the client, and
 * compare the result or the exact OllamaError text, so rewording a message in the client breaks
 * them. The fake's request log and connection count show what really went over the wire. That log
 * grows through a test and is read by position, so inserting a client call shifts the indexes
 * checked after it.
 */
#include "vellox/tools/ollama_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/sha256.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace vellox::ollama_client {
namespace {

using ::testing::ElementsAre;
using vellox::testing::FakeOllamaServer;

// Turns a refusal into a comparable string. Only OllamaError is caught; another exception, such as
// std::invalid_argument, escapes and fails the test. The marker returned at the end stands for
// success, and the tables below map an empty expectation to it.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const OllamaError& error) {
    return error.what();
  }
  return "(no OllamaError)";
}

TEST(OllamaEndpoint, NormalisesOriginsAndRefusesEverythingElse) {
  // Refusal for a wrong shape: another scheme or none, a path beyond a lone slash, a non-empty
  // query or fragment, or an "@" even with no user before it. A bare trailing "?" or "#" carries
  // nothing and is dropped.
  const std::string origin = "Ollama endpoint must be an HTTP origin without credentials or a path";
  const std::string loopback = "Ollama endpoint must resolve to the local loopback interface";
  struct Case {
    const char* input;
    std::string expected;  // the origin, or the refusal
  };
  const Case cases[] = {
      {"", "http://127.0.0.1:11434"},
      {"  HTTP://LocalHost:8080/ ", "http://127.0.0.1:8080"},
      {"http://localhost", "http://127.0.0.1:80"},
      {"https://localhost", "https://127.0.0.1:443"},
      {"http://127.0.0.1:0", "http://127.0.0.1:80"},
      {"http://[::1]", "http://[::1]:80"},
      {"http://[0:0:0:0:0:0:0:1]:5", "http://[0:0:0:0:0:0:0:1]:5"},
      {"http://127.0.0.2:1?", "http://127.0.0.2:1"},
      {"http://127.0.0.1:1#", "http://127.0.0.1:1"},
      {"   ", origin},
      {"http://127.0.0.1:1?a=b", origin},
      {"http://127.0.0.1:1#top", origin},
      {"http://127.0.0.1:1/api", origin},
      {"http://@127.0.0.1:1", origin},
      {"http://user:pw@127.0.0.1:1", origin},
      {"ftp://127.0.0.1", origin},
      {"127.0.0.1:11434", origin},
      {"http://localhost.:1", loopback},
      {"http://example.com", loopback},
      {"http://127.1", loopback},
      {"http://127.000.000.001", loopback},
      {"http://[::ffff:127.0.0.1]", loopback},
      {"http://10.0.0.1", loopback},
  };
  for (const Case& c : cases) {
    // Holds either the origin or the refusal text, so one column of the table serves both
    // outcomes.
    std::string got;
    try {
      got = normalize_ollama_url(c.input);
    } catch (const OllamaError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
  EXPECT_EQ(normalize_ollama_url(std::nullopt), "http://127.0.0.1:11434");
  // Without the loopback demand a remote host is accepted, yet it is still lower-cased and keeps
  // its port.
  EXPECT_EQ(normalize_ollama_url("http://Models.EXAMPLE:9", false), "http://models.example:9");
  // Rewriting localhost belongs to normalisation, not to the loopback check, so it happens with
  // the check off too.
  EXPECT_EQ(normalize_ollama_url("http://LOCALHOST", false), "http://127.0.0.1:80");
  // What the splitter itself refuses is no endpoint refusal.
  EXPECT_THROW(normalize_ollama_url("http://[::1"), std::invalid_argument);
  EXPECT_THROW(normalize_ollama_url("http://[nothost]"), std::invalid_argument);
  EXPECT_THROW(normalize_ollama_url("http://127.0.0.1:99999"), std::invalid_argument);
}

TEST(OllamaEndpoint, IdentityDigestsTheCanonicalOrigin) {
  // The digest covers the canonical JSON text including its final newline; leaving the newline out
  // would change every identity.
  EXPECT_EQ(endpoint_identity("http://127.0.0.1:11434"),
            base::sha256_hex(
                base::as_bytes("{\"kind\":\"ollama\",\"origin\":\"http://127.0.0.1:11434\"}\n")));
  // The address is normalised before hashing, so a trailing slash, localhost or an implied port 80
  // does not create a second identity.
  EXPECT_EQ(endpoint_identity("http://localhost:11434/"),
            endpoint_identity("http://127.0.0.1:11434"));
  EXPECT_EQ(endpoint_identity("http://127.0.0.1"), endpoint_identity("http://127.0.0.1:80"));
  // IPv6 text is kept as written, so two spellings of the same loopback address have different
  // identities.
  EXPECT_NE(endpoint_identity("http://[::1]"), endpoint_identity("http://[0:0:0:0:0:0:0:1]"));
  EXPECT_EQ(message_of([] { endpoint_identity("http://10.1.1.1"); }),
            "Ollama endpoint must resolve to the local loopback interface");
}

// The environment belongs to the whole process, so the test ends by unsetting the variable;
// otherwise later tests would see the last, refused address. Each change must show in the very
// next call, which rules out caching the value.
TEST(OllamaEndpoint, ConfiguredUrlIsReadOnEveryCall) {
  ::unsetenv("VELLOX_OLLAMA_URL");
  EXPECT_EQ(configured_ollama_url(), "http://127.0.0.1:11434");
  ::setenv("VELLOX_OLLAMA_URL", "", 1);
  EXPECT_EQ(configured_ollama_url(), "http://127.0.0.1:11434");
  ::setenv("VELLOX_OLLAMA_URL", "http://localhost:1234", 1);
  EXPECT_EQ(configured_ollama_url(), "http://127.0.0.1:1234");
  ::setenv("VELLOX_OLLAMA_URL", "http://192.168.1.4:11434", 1);
  EXPECT_EQ(message_of([] { configured_ollama_url(); }),
            "Ollama endpoint must resolve to the local loopback interface");
  ::unsetenv("VELLOX_OLLAMA_URL");
}

TEST(OllamaEndpoint, DigestsMustBeLowercaseSha256) {
  const std::string hex(64, 'a');
  EXPECT_EQ(normalized_digest(hex), "sha256:" + hex);
  EXPECT_EQ(normalized_digest("sha256:" + hex), "sha256:" + hex);
  // Each entry breaks one rule: upper-case digits, upper-case prefix, wrong separator, one digit
  // short, one too many, and a trailing newline, which is refused rather than trimmed.
  for (const std::string& bad : {std::string(64, 'A'), "SHA256:" + hex, "sha256-" + hex,
                                 std::string(63, 'a'), std::string(65, 'a'), hex + "\n"}) {
    EXPECT_EQ(message_of([&] { normalized_digest(bad); }),
              "Ollama blob digest must be a lowercase SHA-256")
        << bad;
  }
}

// GoogleTest builds a new fixture for each test, so the log, the connection count and any override
// start afresh.
class OllamaExchange : public ::testing::Test {
 protected:
  FakeOllamaServer server;
  // Must stay declared after the server: members are initialised in declaration order, and this
  // one needs the server's URL.
  OllamaClient client{server.url()};

  // Sends the same raw bytes for every request until replaced, status line and headers included,
  // which is what lets a test send malformed replies. The text is copied into the handler because
  // the handler outlives this call.
  void answer(std::string raw) {
    server.set_override([raw](const vellox::testing::LoggedRequest&) { return raw; });
  }
};

TEST_F(OllamaExchange, RequestHeadersBodyAndOrder) {
  EXPECT_EQ(client.version(), "0.6.2");
  // Returning nullopt leaves a request to the fake's own behaviour, so an override can replace a
  // single path.
  server.set_override(
      [](const vellox::testing::LoggedRequest& request) -> std::optional<std::string> {
        if (request.path == "/api/show") return FakeOllamaServer::reply(200, "{\"ok\":1}");
        return std::nullopt;
      });
  client.show("m", true);
  const auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/api/version");
  // A request without a payload carries neither Content-Type nor Content-Length. Header order is
  // checked as well as presence.
  EXPECT_THAT(log[0].header_names(), ElementsAre("Host", "Accept-Encoding", "Accept"));
  EXPECT_EQ(log[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(log[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_THAT(log[1].header_names(),
              ElementsAre("Host", "Accept-Encoding", "Accept", "Content-Type", "Content-Length"));
  // Payloads go out as canonical JSON with sorted keys and a final newline, and Content-Length
  // counts that newline: 28 characters plus 1 makes 29 here.
  EXPECT_EQ(log[1].body, "{\"model\":\"m\",\"verbose\":true}\n");
  EXPECT_EQ(log[1].header("Content-Length"), std::to_string(log[1].body.size()));
  EXPECT_EQ(server.connections(), 2u);  // one connection per call
}

TEST_F(OllamaExchange, StatusAndBodyRules) {
  struct Case {
    std::string raw;
    std::string expected;  // the refusal, or "" for success
  };
  // A server's error text is cut to 300 characters, so this one of 1000 arrives shortened.
  const std::string big_error = "{\"error\":\"" + std::string(1000, 'x') + "\"}";
  // Only 200 to 299 succeed, and a redirect is reported, not followed. Error text has its
  // whitespace runs collapsed and its ends trimmed; text that is blank or no string leaves the
  // bare status. Content type does not matter for JSON. A chunked body lacking its zero-size chunk
  // is a transport failure, while a reply with no length at all is read until the server closes.
  const Case cases[] = {
      {FakeOllamaServer::reply(200, "{}"), ""},
      {FakeOllamaServer::reply(299, "{}"), ""},
      {FakeOllamaServer::reply(199, "{}"), "Ollama API returned HTTP 199"},
      {FakeOllamaServer::reply(300, "{}"), "Ollama API returned HTTP 300"},
      {FakeOllamaServer::reply(301, "{}"), "Ollama API returned HTTP 301"},
      {FakeOllamaServer::reply(404, "{\"error\":\"  model  \\n not\\tfound \"}"),
       "Ollama API returned HTTP 404: model not found"},
      {FakeOllamaServer::reply(500, "boom", "text/plain"), "Ollama API returned HTTP 500"},
      {FakeOllamaServer::reply(500, "{\"error\":7}"), "Ollama API returned HTTP 500"},
      {FakeOllamaServer::reply(500, "{\"error\":{}}"), "Ollama API returned HTTP 500"},
      {FakeOllamaServer::reply(500, "{\"error\":\"  \"}"), "Ollama API returned HTTP 500"},
      {FakeOllamaServer::reply(400, big_error),
       "Ollama API returned HTTP 400: " + std::string(300, 'x')},
      {FakeOllamaServer::reply(200, "[1]"), "Ollama API returned an unexpected JSON value"},
      {FakeOllamaServer::reply(200, ""), "Ollama API returned malformed JSON"},
      {FakeOllamaServer::reply(200, "{\"a\":1}", "text/plain"), ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}",
       "Ollama is unavailable at the configured local endpoint"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"until\":\"close\"}", ""},
      {"garbage\r\n\r\n", "Ollama is unavailable at the configured local endpoint"},
      {"", "Ollama is unavailable at the configured local endpoint"},
  };
  for (const Case& c : cases) {
    answer(c.raw);
    // The raw reply is cut to 60 characters in the failure message to keep the long error case
    // readable.
    EXPECT_EQ(message_of([&] { client.request_json("GET", "/api/x"); }),
              c.expected.empty() ? "(no OllamaError)" : c.expected)
        << c.raw.substr(0, 60);
  }
}

TEST_F(OllamaExchange, ReplyBoundComesBeforeTheStatus) {
  answer(FakeOllamaServer::reply(200, std::string(10, 'a'), "application/x-thing"));
  // The limit is inclusive: 10 bytes pass a maximum of 10 and fail a maximum of 9.
  const RawReply exact = client.request_bytes("GET", "/x", std::nullopt, std::nullopt, 10);
  EXPECT_EQ(exact.body, std::string(10, 'a'));
  EXPECT_EQ(exact.content_type, "application/x-thing");
  EXPECT_EQ(message_of([&] { client.request_bytes("GET", "/x", std::nullopt, std::nullopt, 9); }),
            "Ollama API response exceeded the safety limit");
  // An oversized error reply is reported for its size, not as HTTP 500, because the bound is
  // applied first.
  answer(FakeOllamaServer::reply(500, std::string(10, 'a')));
  EXPECT_EQ(message_of([&] { client.request_bytes("GET", "/x", std::nullopt, std::nullopt, 9); }),
            "Ollama API response exceeded the safety limit");
  answer(FakeOllamaServer::reply(200, "x", ""));
  EXPECT_EQ(client.request_bytes("GET", "/x").content_type, "application/octet-stream");
}

TEST_F(OllamaExchange, UnsafePathsSendNothing) {
  // A path must start with a slash and hold no CR or LF, since a line break would end the request
  // line early and turn the rest into headers.
  for (const char* path : {"api/tags", "/api\n/tags", "/api\r"}) {
    EXPECT_EQ(message_of([&] { client.request_json("GET", path); }), "unsafe Ollama API path");
  }
  // No connection at all proves the path is checked before the socket is opened.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(OllamaTransport, UnreachableOrSilentServersAreUnavailable) {
  // A port nobody listens on: bind one, then close it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Passed in as the room available and overwritten with the length used.
  socklen_t size = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);
  ::close(probe);
  const OllamaClient closed("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(message_of([&] { closed.version(); }),
            "Ollama is unavailable at the configured local endpoint");

  // A server that accepts and never answers: the per-wait time-out ends the call.
  FakeOllamaServer silent;
  silent.set_override([](const vellox::testing::LoggedRequest&) -> std::optional<std::string> {
    // At 600 ms the answer comes well after the 200 ms wait, but before the overall deadline of 4
    // × 0.2 = 0.8 s, so it is the single wait that expires.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return std::string();
  });
  const OllamaClient impatient(silent.url(), {.timeout = 0.2});
  // Caught by hand because message_of keeps only the text, and the underlying cause must be
  // checked too.
  try {
    impatient.version();
    FAIL();
  } catch (const OllamaError& error) {
    EXPECT_STREQ(error.what(), "Ollama is unavailable at the configured local endpoint");
    EXPECT_TRUE(error.cause() != nullptr);
  }
}

TEST(OllamaTransport, ATricklingReplyMeetsTheOverallDeadline) {
  // A server sending one byte every 100 ms never lets a 0.3 s wait expire; the exchange deadline
  // still ends the call.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::thread trickle([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    // Promises 100 bytes while the loop sends at most 40, so the body cannot complete.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 40; ++i) {
      // Once the client gives up and closes, send fails and ends the loop; MSG_NOSIGNAL makes that
      // an error return instead of a SIGPIPE that would kill the test process.
      if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
  });
  const OllamaClient client("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                            {.timeout = 0.3});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { client.version(); }),
            "Ollama is unavailable at the configured local endpoint");
  // The deadline is 4 × 0.3 = 1.2 s, while the trickle lasts about 40 × 0.1 = 4 s. The 3 s bound
  // lies between them, leaving slack for a slow machine without accepting a wait for the whole
  // trickle.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The thread uses the listener, so it must finish before the socket is closed; a joinable
  // std::thread destroyed unjoined would also terminate the program.
  trickle.join();
  ::close(listener);
}

TEST_F(OllamaExchange, OperationsSendTheirDocuments) {
  server.set_override([](const vellox::testing::LoggedRequest&) {
    return std::optional<std::string>(FakeOllamaServer::reply(200, "{}"));
  });
  base::JsonObject recipe;
  recipe.insert_or_assign("stream", true);
  recipe.insert_or_assign("files", base::JsonObject{{"m.gguf", "sha256:00"}});
  client.create("x", recipe);
  client.generate("x", "hi");
  client.generate("x", "hi", false, base::Json("5m"), base::JsonObject{{"seed", 1}});
  client.unload("x");
  client.delete_model("x");
  // This call and the two invalid names below are refused before anything is sent, which is why
  // the log holds five requests and not eight.
  EXPECT_EQ(message_of([&] { client.generate("x", "hi", true); }),
            "use stream() for a streaming Ollama response");
  EXPECT_EQ(message_of([&] { client.show(""); }), "Ollama model name is invalid");
  EXPECT_EQ(message_of([&] { client.show(std::string(1025, 'm')); }),
            "Ollama model name is invalid");
  const auto log = server.log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].path, "/api/create");
  // The model name is merged into the recipe, whose own "stream" value is passed on unchanged.
  EXPECT_EQ(log[0].body,
            "{\"files\":{\"m.gguf\":\"sha256:00\"},\"model\":\"x\",\"stream\":true}\n");
  // Options that were not given are left out of the document, not sent as null.
  EXPECT_EQ(log[1].body, "{\"model\":\"x\",\"prompt\":\"hi\",\"stream\":false}\n");
  EXPECT_EQ(log[2].body,
            "{\"keep_alive\":\"5m\",\"model\":\"x\",\"options\":{\"seed\":1},\"prompt\":\"hi\","
            "\"stream\":false}\n");
  // Unloading is a generate request with an empty prompt and keep_alive 0.
  EXPECT_EQ(log[3].body, "{\"keep_alive\":0,\"model\":\"x\",\"prompt\":\"\",\"stream\":false}\n");
  EXPECT_EQ(log[4].method, "DELETE");
  EXPECT_EQ(log[4].path, "/api/delete");
  EXPECT_EQ(log[4].body, "{\"model\":\"x\"}\n");
}

TEST_F(OllamaExchange, ReplyShapesAreChecked) {
  struct Case {
    std::string path;
    std::string body;
    std::string expected;
  };
  // A version must be a non-empty string of at most 128 characters. Model lists must be arrays of
  // objects: [{}] passes without its fields being checked, ["x"] does not, and unknown fields
  // beside "models" are ignored.
  const Case cases[] = {
      {"/api/version", "{\"version\":\"" + std::string(128, '1') + "\"}", ""},
      {"/api/version", "{\"version\":\"" + std::string(129, '1') + "\"}",
       "Ollama version response is malformed"},
      {"/api/version", "{\"version\":\"\"}", "Ollama version response is malformed"},
      {"/api/version", "{\"version\":1}", "Ollama version response is malformed"},
      {"/api/version", "{}", "Ollama version response is malformed"},
      {"/api/tags", "{\"models\":[],\"other\":1}", ""},
      {"/api/tags", "{\"models\":[\"x\"]}", "Ollama tags response is malformed"},
      {"/api/tags", "{\"models\":{}}", "Ollama tags response is malformed"},
      {"/api/ps", "{\"models\":[{}]}", ""},
      {"/api/ps", "{}", "Ollama running-model response is malformed"},
  };
  for (const Case& c : cases) {
    answer(FakeOllamaServer::reply(200, c.body));
    const std::string got = message_of([&] {
      // The reply is the same for any path, so the path column only selects the method whose check
      // is under test.
      if (c.path == "/api/version") client.version();
      if (c.path == "/api/tags") client.tags();
      if (c.path == "/api/ps") client.running();
    });
    EXPECT_EQ(got, c.expected.empty() ? "(no OllamaError)" : c.expected) << c.path << c.body;
  }
}

TEST_F(OllamaExchange, BlobPresenceProbe) {
  const std::string digest = server.add_blob("weights");
  EXPECT_TRUE(client.has_blob(digest));
  EXPECT_FALSE(client.has_blob(std::string(64, '0')));
  const auto log = server.log();
  EXPECT_EQ(log[1].method, "HEAD");
  // The bare digest gains its "sha256:" prefix before it goes into the path.
  EXPECT_EQ(log[1].path, "/api/blobs/sha256:" + std::string(64, '0'));
  EXPECT_THAT(log[1].header_names(), ElementsAre("Host", "Accept-Encoding"));
  EXPECT_EQ(message_of([&] { client.has_blob(std::string(64, 'A')); }),
            "Ollama blob digest must be a lowercase SHA-256");
  // Even 204, a success status, is an error here: an unexpected answer must not be read as either
  // present or absent.
  for (int status : {500, 204}) {
    answer(FakeOllamaServer::reply(status, "", ""));
    EXPECT_EQ(message_of([&] { client.has_blob(digest); }),
              "Ollama API returned HTTP " + std::to_string(status));
  }
}

TEST_F(OllamaExchange, UploadStreamsExactlyTheDeclaredBytes) {
  const std::string content = "GGUF and some weights";
  const std::string digest = "sha256:" + base::sha256_hex(base::as_bytes(content));
  int calls = 0;
  const base::JsonObject result =
      client.upload_blob(digest, content.size(), [&](ConnectionWriter& writer) {
        ++calls;
        // The 21 bytes go out as 4, 0 and 17; an empty block is allowed and does not disturb the
        // count.
        writer.write(content.substr(0, 4));
        writer.write("");
        writer.write(content.substr(4));
        return base::Json(base::JsonObject{{"source", "archive"}});
      });
  // Unlike request bodies, this report is compared unsorted and without a final newline.
  EXPECT_EQ(base::write_json(base::Json(result)),
            "{\"digest\":\"" + digest + "\",\"bytes\":" + std::to_string(content.size()) +
                ",\"uploaded\":true,\"reused\":false,\"producer\":{\"source\":\"archive\"}}");
  EXPECT_EQ(server.blob(digest), content);
  const auto log = server.log();
  // The first request is the presence probe and the second the upload, so the upload is entry 1.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].method, "POST");
  // The upload head leaves out Accept-Encoding, unlike the other requests.
  EXPECT_THAT(log[1].header_names(),
              ElementsAre("Host", "Content-Type", "Content-Length", "Accept"));
  EXPECT_EQ(log[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(log[1].header("Content-Length"), std::to_string(content.size()));

  // Present already: the producer is never called.
  const base::JsonObject reused = client.upload_blob(digest, 99, [&](ConnectionWriter&) {
    ++calls;
    return base::Json();
  });
  // The byte count repeats the caller's 99, not the 21 bytes the server holds, because a reused
  // blob is not measured.
  EXPECT_EQ(base::write_json(base::Json(reused)),
            "{\"digest\":\"" + digest + "\",\"bytes\":99,\"uploaded\":false,\"reused\":true}");
  EXPECT_EQ(calls, 1);

  // An empty blob the server lacks: Content-Length 0, the producer runs, writes nothing.
  const std::string empty = "sha256:" + base::sha256_hex(base::as_bytes(""));
  const base::JsonObject nothing =
      client.upload_blob(empty, 0, [](ConnectionWriter&) { return base::Json(); });
  // A null report from the producer becomes an empty object, so the "producer" key is present
  // after any upload.
  EXPECT_EQ(nothing.find("producer")->as_object().size(), 0u);
  EXPECT_EQ(server.log().back().header("Content-Length"), "0");

  // The length is refused although the server already holds this digest, so the check comes before
  // the reuse shortcut.
  EXPECT_EQ(message_of([&] { client.upload_blob(digest, -1, {}); }),
            "Ollama blob length cannot be negative");
}

TEST_F(OllamaExchange, UploadRefusesTooManyOrTooFewBytes) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  // After 3 of 4 bytes a block of 2 would make 5, so the writer rejects the whole block instead of
  // sending the part that fits.
  EXPECT_EQ(message_of([&] {
              client.upload_blob(digest, 4, [](ConnectionWriter& writer) {
                writer.write("abc");
                writer.write("de");  // one byte too many: nothing of it is sent
                return base::Json();
              });
            }),
            "restored member exceeded its declared size");
  EXPECT_EQ(message_of([&] {
              client.upload_blob(digest, 4, [](ConnectionWriter& writer) {
                writer.write("abc");
                return base::Json();
              });
            }),
            "restored member did not match its declared size");
  // Wait for the fake to log both aborted uploads.
  for (int i = 0; i < 100 && server.log().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait above expects four entries, a probe and a POST for each attempt; probes are skipped
  // in this count.
  int uploads = 0;
  for (const auto& request : server.log()) {
    if (request.method != "POST") continue;
    ++uploads;
    // Both requests end short of their declared 4 bytes, so the server never sees a complete blob.
    EXPECT_FALSE(request.complete);
    EXPECT_EQ(request.body, "abc");
  }
  EXPECT_EQ(uploads, 2);

  // A refused upload: the status is reported before the reply's size.
  server.set_override(
      [](const vellox::testing::LoggedRequest& request) -> std::optional<std::string> {
        // The probe is left to the fake, which lacks this blob, so the client goes on to the POST
        // that is refused.
        if (request.method != "POST") return std::nullopt;
        return FakeOllamaServer::reply(400, "{\"error\":\"digest mismatch\"}");
      });
  EXPECT_EQ(message_of([&] {
              client.upload_blob(digest, 1, [](ConnectionWriter& writer) {
                writer.write("z");
                return base::Json();
              });
            }),
            "Ollama API returned HTTP 400: digest mismatch");
}

TEST_F(OllamaExchange, StreamHandsOverRawBlocks) {
  answer(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\n{\"a\":1\r\n5\r\n}\n{}\n\r\n0\r\n\r\n");
  base::JsonObject payload;
  payload.insert_or_assign("model", "m");
  // Blocks of at most 4 bytes follow neither the 6 and 5 byte chunks nor the JSON lines, so a
  // caller must join them before splitting records.
  StreamReply reply = client.stream("/api/chat", payload, std::nullopt, 4);
  // The reply names no content type, so the streaming default is reported.
  EXPECT_EQ(reply.content_type, "application/x-ndjson");
  std::string body;
  while (auto block = reply.chunks.next()) {
    EXPECT_LE(block->size(), 4u);
    body += *block;
  }
  EXPECT_EQ(body, "{\"a\":1}\n{}\n");
  EXPECT_THAT(server.log()[0].header_names(),
              ElementsAre("Host", "Accept-Encoding", "Accept", "Content-Type", "Content-Length"));
  EXPECT_EQ(server.log()[0].header("Accept"), "application/x-ndjson, application/json");

  answer(FakeOllamaServer::reply(200, "", "application/json"));
  StreamReply empty = client.stream("/api/chat", payload);
  EXPECT_EQ(empty.content_type, "application/json");
  // An empty body ends at the first call; no empty block is handed out.
  EXPECT_FALSE(empty.chunks.next());

  answer(FakeOllamaServer::reply(404, "{\"error\":\"no such model\"}"));
  // A bad status is thrown by stream() itself, with the server's error text, before the caller
  // gets a stream to read.
  EXPECT_EQ(message_of([&] { client.stream("/api/chat", payload); }),
            "Ollama API returned HTTP 404: no such model");

  answer("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"partial\"");
  // Only 10 of the promised 50 bytes arrive. The head is good, so this call succeeds and the
  // failure appears later, from next().
  StreamReply cut = client.stream("/api/chat", payload);
  EXPECT_EQ(message_of([&] {
              while (cut.chunks.next()) {
              }
            }),
            "Ollama streaming response was interrupted");
}

TEST_F(OllamaExchange, LongOperationsGetLongerTimeLimits) {
  // A server that waits 0.5 s before answering: a client with a 0.2 s wait still gets its create
  // and generate answers, while a plain call times out.
  server.set_override([](const vellox::testing::LoggedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::optional<std::string>(FakeOllamaServer::reply(200, "{}"));
  });
  const OllamaClient quick(server.url(), {.timeout = 0.2});
  EXPECT_NO_THROW(quick.create("m", {}));
  EXPECT_NO_THROW(quick.generate("m", "p"));
  // Had tags waited for the answer, "{}" would have given the malformed-tags message, so this text
  // shows that the 0.2 s wait ran out.
  EXPECT_EQ(message_of([&] { quick.tags(); }),
            "Ollama is unavailable at the configured local endpoint");
}

}  // namespace
}  // namespace vellox::ollama_client
