/*
 * Exercises the HTTP client against live servers on loopback: one scripted by a handler in each
 * test for plain HTTP, and an openssl child process for TLS. The handlers record the request or
 * choose a reply by its target, so a test can compare both ends of an exchange. Delays and body
 * sizes in the replies are set against the limits in the requests, which makes each time-out or
 * cut happen for a known reason.
 */
#include "base/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/process.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"

namespace base::http_client {
namespace {

using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackHttpServer;
using namespace std::chrono_literals;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(HttpClient, SendsTheRequestAndReadsTheWholeAnswer) {
  HttpRequestSeen seen;
  LoopbackHttpServer server([&](const HttpRequestSeen& r) {
    // Copies the request out, so that the test can compare what arrived once perform has returned.
    seen = r;
    return HttpReply{.status = 201, .headers = {{"X-Answer", "yes"}}, .body = "made"};
  });
  const Response response = perform({.method = "POST",
                                     .url = server.url("/a?b=c"),
                                     .headers = {{"Authorization", "Bearer s"}},
                                     .body = Bytes{'{', '}'}});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(text(response.body), "made");
  EXPECT_EQ(response.header("x-answer"), "yes");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a?b=c");
  EXPECT_EQ(seen.headers["authorization"], "Bearer s");
  EXPECT_EQ(seen.body, "{}");
  // The value would add a header line of its own; prepare throws before anything is sent.
  EXPECT_THROW(perform({.url = server.url(), .headers = {{"X", "a\r\nInjected: 1"}}}),
               std::invalid_argument);
  EXPECT_THROW(perform({.url = "file:///etc/passwd"}), std::invalid_argument);
}

TEST(HttpClient, ConnectToReachesAnotherAddressUnderTheUrlsHost) {
  HttpRequestSeen seen;
  LoopbackHttpServer server([&](const HttpRequestSeen& r) {
    seen = r;
    return HttpReply{.body = "here"};
  });
  // The .invalid domain is reserved and does not resolve, so an answer shows that connect_to was
  // used.
  const Response response = perform({.url = "http://service.invalid/x",
                                     .connect_to = {{.host = "service.invalid",
                                                     .port = 80,
                                                     .to_host = "127.0.0.1",
                                                     .to_port = server.port()}}});
  EXPECT_EQ(text(response.body), "here");
  // Still the URL's host, and without a port because 80 is the default for http.
  EXPECT_EQ(seen.headers["host"], "service.invalid");
  // The colon in the host would shift the fields of libcurl's entry.
  EXPECT_THROW(
      perform({.url = "http://service.invalid/x",
               .connect_to = {{.host = "a:b", .port = 80, .to_host = "127.0.0.1", .to_port = 1}}}),
      std::invalid_argument);
}

TEST(HttpClient, StreamsARequestBodyAndShowsTheHeadBeforeTheBody) {
  HttpRequestSeen seen;
  LoopbackHttpServer server([&](const HttpRequestSeen& r) {
    seen = r;
    // The status reports whether all 300000 bytes arrived.
    return HttpReply{.status = r.body.size() == 300000 ? 200 : 400,
                     .headers = {{"Content-Type", "application/x-test"}},
                     .body = "taken"};
  });
  // The source is asked for no more than the announced size, in pieces it chooses.
  std::string sent(300000, '\0');
  // The pattern repeats every 26 bytes and 7000 leaves a remainder of 6, so two swapped 7000-byte
  // pieces would show in the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::size_t offset = 0, calls = 0;
  // Heads and body pieces go into one list, so that their order can be checked.
  std::vector<std::string> order;
  const Response response = perform(
      {.method = "PUT",
       .url = server.url("/up"),
       .body_source =
           [&](std::span<std::uint8_t> out) {
             ++calls;
             // Takes the smallest of the span, 7000 and the bytes left, so a piece may be shorter
             // than the span offered.
             const std::size_t n = std::min<std::size_t>({out.size(), 7000, sent.size() - offset});
             std::memcpy(out.data(), sent.data() + offset, n);
             offset += n;
             return n;
           },
       .body_size = sent.size(),
       .on_body = [&](ByteView piece) { order.push_back("body " + std::to_string(piece.size())); },
       .on_head =
           [&](long status, const Headers& headers) {
             order.push_back("head " + std::to_string(status) + " " +
                             (headers.empty() ? "" : headers.back().first));
           }});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, sent);
  // This length comes from body_size, as a source cannot tell its own.
  EXPECT_EQ(seen.headers["content-length"], "300000");
  // At 7000 bytes or fewer a call, 300000 bytes take at least 43 calls.
  EXPECT_GT(calls, 40u);
  ASSERT_GE(order.size(), 2u);
  EXPECT_THAT(order.front(), ::testing::StartsWith("head 200"));
  EXPECT_EQ(order.back(), "body 5");

  // A head refused by the caller ends the transfer before any byte of the body is taken.
  bool body_seen = false;
  // on_write stores the exception and finish rethrows it, so it arrives with its own type instead
  // of as an Error.
  EXPECT_THROW(perform({.url = server.url("/x"),
                        .on_body = [&](ByteView) { body_seen = true; },
                        .on_head = [](long, const Headers&) { throw std::domain_error("no"); }}),
               std::domain_error);
  EXPECT_FALSE(body_seen);
  // A source that ends before the announced size fails the transfer.
  EXPECT_THROW(perform({.method = "PUT",
                        .url = server.url("/up"),
                        .body_source = [](std::span<std::uint8_t>) { return std::size_t{0}; },
                        .body_size = 10}),
               std::runtime_error);
}

TEST(HttpClient, BoundsTimeAndSizeAndStopsOnCancel) {
  LoopbackHttpServer server([](const HttpRequestSeen& r) {
    // Targets other than these two get 1000 bytes, the size that the limits below are set against.
    if (r.target == "/slow") return HttpReply{.body = "late", .delay = 500ms};
    if (r.target == "/moved") return HttpReply{.status = 302, .headers = {{"Location", "/big"}}};
    return HttpReply{.body = std::string(1000, 'x')};
  });
  struct Case {
    const char* name;
    Request request;
    Error::Kind kind;
  };
  // 999 is one byte short of the 1000-byte body, and the check after the loop shows that 1000
  // passes. The slow answer takes 500 ms against a time-out of 100 ms, and port 1 is expected to
  // have no listener.
  for (Case& c : std::vector<Case>{
           {"over the body limit",
            {.url = server.url("/big"), .max_body_bytes = 999},
            Error::Kind::TooLarge},
           {"slow answer", {.url = server.url("/slow"), .timeout = 100ms}, Error::Kind::Timeout},
           {"nobody listening", {.url = "http://127.0.0.1:1/"}, Error::Kind::Connect},
       }) {
    SCOPED_TRACE(c.name);
    try {
      perform(c.request);
      // Reached when perform returns normally; it records a failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
  EXPECT_EQ(perform({.url = server.url("/big"), .max_body_bytes = 1000}).body.size(), 1000u);

  // Redirects only when asked; a streamed body keeps the bound and leaves Response::body empty.
  EXPECT_EQ(perform({.url = server.url("/moved")}).status, 302);
  std::size_t streamed = 0;
  const Response followed = perform({.url = server.url("/moved"),
                                     .follow_redirects = true,
                                     .on_body = [&](ByteView piece) { streamed += piece.size(); }});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(streamed, 1000u);
  EXPECT_TRUE(followed.body.empty());
  EXPECT_THAT(followed.effective_url, ::testing::EndsWith("/big"));

  // Not derived from std::exception, so the test also covers the catch-all handler in on_progress.
  struct Stop {};
  EXPECT_THROW(perform({.url = server.url("/slow"), .cancel = [] { throw Stop{}; }}), Stop);
}

// A stall bound fails a quiet transfer without bounding a long one; a truncating read keeps the
// first bytes and the status instead of failing.
TEST(HttpClient, StallTimeoutAndTruncatedBodies) {
  LoopbackHttpServer server([](const HttpRequestSeen& r) {
    // Silent for 2500 ms, which is longer than the one second that a 300 ms stall bound is rounded
    // up to.
    if (r.target == "/quiet") return HttpReply{.status = 500, .body = "late", .delay = 2500ms};
    return HttpReply{.status = 503, .body = std::string(1000, 'x')};
  });
  try {
    // With the total limit off, the Timeout has to come from the stall check.
    perform({.url = server.url("/quiet"), .timeout = 0ms, .stall_timeout = 300ms});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Timeout) << e.what();
  }
  // The cut stops libcurl with a write error, yet the 503 and the first 10 bytes come back as a
  // normal response.
  const Response cut =
      perform({.url = server.url("/big"), .max_body_bytes = 10, .truncate_body = true});
  EXPECT_EQ(cut.status, 503);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(text(cut.body), std::string(10, 'x'));
  // A body exactly at the limit is not cut, so the flag stays false.
  const Response whole =
      perform({.url = server.url("/big"), .max_body_bytes = 1000, .truncate_body = true});
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.body.size(), 1000u);
}

// A real TLS server (the openssl tool) with a throwaway self-signed certificate for 127.0.0.1:
// trusted through the given context it answers; without that anchor the peer is refused.
TEST(HttpClient, HttpsVerifiesThePeerAgainstTheContext) {
  // Declared first and so destroyed last, after the children that were given paths inside it.
  base::testing::TempDir dir;
  const auto env = base::process::current_environment();
  // The address is an IP subjectAltName because the host check compares that for a numeric host.
  // The -nodes option leaves the key unencrypted, so the server can load it without a passphrase.
  base::process::Child make = base::process::Child::spawn(
      {.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (dir / "key.pem").string(),
                "-out", (dir / "cert.pem").string()},
       .environment = env});
  // The key and certificate must be written before the server is started with them.
  ASSERT_TRUE(make.wait().success());
  // The server takes a free port itself and names it once it listens ("ACCEPT host:port"), so
  // that neither a port taken by another test nor a slow start can be mistaken for a refusal.
  base::process::Child server = base::process::Child::spawn(
      {.argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(), "-www"},
       .environment = env,
       .stdin_spec = {.kind = base::process::Stream::Pipe},
       .stdout_spec = {.kind = base::process::Stream::Pipe}});
  std::string port;
  while (port.empty()) {
    const std::optional<std::string> line =
        base::testing::read_line(server.stdout_pipe().get(), 120s);
    // Ends the test when no line comes, instead of looping on an empty port.
    ASSERT_TRUE(line) << "the TLS server did not start";
    if (line->starts_with("ACCEPT ")) port = line->substr(line->rfind(':') + 1);
  }
  // Drops a trailing line break: for "40123\r" the last other character is at 4, so erasing starts
  // at 5. Without one, nothing is removed.
  port.erase(port.find_last_not_of("\r\n") + 1);
  const std::string url = "https://127.0.0.1:" + port + "/";
  TlsClientContext trusting;
  // A self-signed certificate is its own issuer, so it serves as the trust anchor itself.
  trusting.add_trust_anchors(dir / "cert.pem");
  const Response response = perform({.url = url, .tls = &trusting});
  EXPECT_EQ(response.status, 200);
  // Server and URL are the same as before; the missing anchor is the one difference, so the
  // refusal comes from verification.
  const TlsClientContext plain;
  try {
    perform({.url = url, .tls = &plain});
    ADD_FAILURE() << "untrusted peer accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Tls) << e.what();
  }
  server.stop(200ms, 2s);
}

TEST(HttpClient, ASteppedTransferReturnsBetweenSlicesUntilTheAnswerIsComplete) {
  LoopbackHttpServer server([](const HttpRequestSeen& r) {
    // Echoes the request body in a header, so that checking the answer also shows that the body
    // was sent.
    return HttpReply{
        .status = 201, .headers = {{"X-Seen", r.body}}, .body = "done", .delay = 300ms};
  });
  Request request;
  request.method = "POST";
  request.url = server.url("/slow");
  request.body = Bytes{'h', 'i'};
  // The transfer takes the request over, because its parts are used until the last step.
  SteppedTransfer transfer(std::move(request));
  // A delay of 300 ms in slices of 20 ms gives about 15 empty steps; asking for 5 leaves room for
  // a slow machine.
  int empty_steps = 0;
  std::optional<Response> response;
  const auto started = std::chrono::steady_clock::now();
  while (!(response = transfer.step(20ms))) ++empty_steps;
  // Each slice returned on time while the server waited.
  EXPECT_GE(empty_steps, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->header("x-seen"), "hi");
  EXPECT_EQ(text(response->body), "done");

  // A transfer dropped mid-way abandons its request; a failure is thrown from the step.
  {
    Request slow;
    slow.url = server.url("/slow");
    SteppedTransfer abandoned(std::move(slow));
    // 1 ms is far below the server's 300 ms delay, so nothing is returned, and the destructor runs
    // with the request still under way.
    EXPECT_EQ(abandoned.step(1ms), std::nullopt);
  }
  Request refused;
  refused.url = "http://127.0.0.1:1/";
  SteppedTransfer failing(std::move(refused));
  // Loops because a refused connection need not show in the first slice; the exception ends the
  // loop.
  EXPECT_THROW(
      {
        while (!failing.step(50ms)) {
        }
      },
      Error);
}

TEST(HttpClient, UrlsAreTakenApartAsTheClientReadsThem) {
  // Has all the parts at once, so that one mixed up with its neighbour would show.
  const auto url = parse_url("http://user:pw@127.0.0.1:8080/a/b?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->user, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");
  const auto plain = parse_url("https://example.org/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "https://example.org/x");
  // The default of 443 is not filled in.
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->query, std::nullopt);
  EXPECT_TRUE(plain->user.empty());
  // The brackets stay, so that host and port can be joined again without ambiguity.
  EXPECT_EQ(parse_url("http://[::1]:9/")->host, "[::1]");
  // Has no scheme, and the parser does not assume one.
  EXPECT_EQ(parse_url("not a url"), std::nullopt);
}

}  // namespace
}  // namespace base::http_client
