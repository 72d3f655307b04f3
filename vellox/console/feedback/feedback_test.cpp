// Feedback: the body bytes and headers, the device signer as a real child process in each of its
// ways to fail, the reading of the product service's answers over TLS, and the console route
// through the real loopback server with its session layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/feedback/feedback.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/console/testing/fake_product_service.hpp"

namespace vellox::console::feedback {
namespace {

namespace fs = std::filesystem;
using app::testing::AppHarness;
using app::testing::AppHarnessOptions;
using app::testing::HttpAnswer;
using base::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One recorded transport call. header() compares names exactly, case included, and returns the
// first match. An absent header gives an empty string, so a test cannot tell it from one sent
// empty.
struct Sent {
  std::string path;
  std::string body;
  HeaderList headers;
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
};

// The default transport stores each request in sent instead of using the network, while the signer
// still runs as a real script. dir is declared before signer because signer's initialiser writes
// its script into that directory.
struct FeedbackTest : ::testing::Test {
  base::testing::TempDir dir;
  fs::path signer = testing::signing_script(dir.path());
  std::vector<Sent> sent;
  // The signer path is copied when args() is called, so a test that reassigns signer must call
  // args() afterwards. The transport captures this, so the returned arguments must not outlive the
  // fixture.
  FeedbackArgs args(std::optional<Json> diagnostics = std::nullopt) {
    return {.reply_email = "me@example.org",
            .diagnostics = std::move(diagnostics),
            .executable = signer,
            .installation_id = testing::INSTALLATION_ID,
            .transport = [this](const std::string& path, const base::Bytes& body,
                                const HeaderList& headers) {
              // Body and headers arrive by reference, so they are copied to stay readable after
              // feedback() has returned.
              sent.push_back({path, std::string(body.begin(), body.end()), headers});
              return Json("not an object");
            }};
  }
};

TEST_F(FeedbackTest, SendsTheAsciiBodyItsDigestSignsAndTheHeaders) {
  // The 750 milliseconds show that the proof timestamp is cut to whole seconds: 1766880000750 must
  // become 1766880000, where rounding would give 1766880001.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1766880000750));
  FeedbackArgs plain = args();
  plain.now = now;
  // The replacement's answer is the result, object or not.
  EXPECT_EQ(feedback("Bonjour, ça marche \x7f \xF0\x9F\x98\x80 \"/\"\n", plain),
            Json("not an object"));
  // An assertion that stops the test, since the lines below index sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/feedback");
  EXPECT_EQ(sent[0].body,
            R"({"installation_id":")" + std::string(testing::INSTALLATION_ID) +
                R"(","message":"Bonjour, \u00e7a marche \u007f \ud83d\ude00 \"/\"\n",)"
                R"("reply_email":"me@example.org"})");
  // The digest must cover the exact bytes handed to the transport, escapes included, so it is
  // recomputed from the recorded body rather than from the message.
  EXPECT_EQ(sent[0].header("X-Vellox-Body-SHA256"), base::sha256_hex(base::as_bytes(sent[0].body)));
  EXPECT_EQ(sent[0].header("X-Vellox-Proof-Timestamp"), "1766880000");
  EXPECT_EQ(sent[0].header("X-Vellox-Proof-Nonce").size(), 43u);
  EXPECT_EQ(sent[0].header("X-Vellox-Proof-Signature"), testing::SIGNATURE);
  EXPECT_EQ(sent[0].header("User-Agent"), "VelloxLocal/2");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("X-Vellox-Product-Namespace"), "ai");

  // Diagnostics go last and keep the key order they were given, z before a and y before b. Sorting
  // the keys would change the signed bytes and break this check.
  feedback("a message", args(base::parse_json(R"({"z":1,"a":{"y":2,"b":3}})")));
  EXPECT_TRUE(sent[1].body.ends_with(
      R"("reply_email":"me@example.org","diagnostics":{"z":1,"a":{"y":2,"b":3}}})"));
  // An empty object is still sent as a key, unlike nullopt, which in the first request left the
  // body ending at reply_email.
  feedback("a message", args(Json::object()));
  EXPECT_TRUE(sent[2].body.ends_with(R"("diagnostics":{}})"));
}

TEST_F(FeedbackTest, EveryWayTheSignerFails) {
  const fs::path log = dir.path() / "environment.txt";
  // Output followed by a newline is fine, and the child is started with PATH alone (read from
  // what it was started with: the shell adds variables of its own).
  signer = testing::signer_script(dir.path(), "env-ok",
                                  "tr '\\0' '\\n' < /proc/$$/environ > '" + log.string() +
                                      "'; printf '%s\\n' '{\"signature\":\"sig\",\"other\":1}'");
  // args() is called after signer was replaced, so this run uses the env-ok script. Its extra
  // "other" key must not stop the signature from being accepted.
  feedback("a message", args());
  EXPECT_EQ(base::testing::read_file(log), "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
  EXPECT_EQ(sent.back().header("X-Vellox-Proof-Signature"), "sig");

  // Mode 0644 has no execute bit, so this script cannot be started although its content is valid.
  const fs::path plain_file = dir.path() / "not-executable";
  base::testing::write_file(plain_file, "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    fs::path program;
    const char* message;
  };
  // The first three programs cannot be started at all. The next exits with 1, and its stderr text
  // does not appear in the error. Output must be an ASCII JSON object: the "accent" case prints
  // valid JSON holding the two UTF-8 bytes of an accented letter and is refused. A signature that
  // is empty, absent or a number has its own message. In "slow", exec turns the shell itself into
  // the sleep, so no grandchild is left behind.
  const std::vector<Case> cases = {
      {dir.path() / "missing", "installation proof signer is unavailable"},
      {dir.path(), "installation proof signer is unavailable"},
      {plain_file, "installation proof signer is unavailable"},
      {testing::signer_script(dir.path(), "refuse",
                              "echo 'device signer rejected request' >&2; exit 1"),
       "installation proof signer rejected the request"},
      {testing::signer_script(dir.path(), "array", "echo '[1]'"),
       "installation proof signer returned invalid output"},
      {testing::signer_script(dir.path(), "accent", "printf '{\"signature\":\"\\303\\251\"}'"),
       "installation proof signer returned invalid output"},
      {testing::signer_script(dir.path(), "garbage", "echo 'not json'"),
       "installation proof signer returned invalid output"},
      {testing::signer_script(dir.path(), "empty", "echo '{\"signature\":\"\"}'"),
       "installation proof signature is unavailable"},
      {testing::signer_script(dir.path(), "none", "echo '{\"format\":\"x\"}'"),
       "installation proof signature is unavailable"},
      {testing::signer_script(dir.path(), "number", "echo '{\"signature\":5}'"),
       "installation proof signature is unavailable"},
      {testing::signer_script(dir.path(), "slow", "exec sleep 30"),
       "installation proof signer failed"},
  };
  // The successful run above has already recorded a request, so the test compares counts instead
  // of expecting an empty list.
  const std::size_t before = sent.size();
  for (const Case& c : cases) {
    FeedbackArgs a = args();
    a.executable = c.program;
    // Short enough that the 30 second sleep runs into it.
    a.signer_timeout = std::chrono::milliseconds(500);
    const auto started = std::chrono::steady_clock::now();
    // The matcher needs a callable, hence the lambda. StrEq compares the whole message, so added
    // detail such as a path would fail.
    EXPECT_THAT([&] { feedback("a message", a); }, ThrowsMessage<FeedbackError>(StrEq(c.message)))
        << c.program;
    // Far above the 500 ms timeout, to allow for a slow machine, yet below the 30 seconds that
    // waiting for the sleeping child would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  EXPECT_EQ(sent.size(), before);  // nothing was sent
}

// Calls the status and body mapping directly, with no signer or connection.
TEST(FeedbackErrors, TheServicesRefusalsAsText) {
  struct Case {
    long status;
    std::string body;
    const char* text;
  };
  // A known error code decides before the status does: 429 with feedback_replayed is not reported
  // as rate limiting. Any other 429 here is, whether its body is empty, has an unknown code or has
  // a number as code. Bodies that are HTML or an array fall back to the general refusal instead of
  // raising a parse error.
  const std::vector<Case> cases = {
      {429, R"({"error":"feedback_replayed"})", "this feedback message was already received"},
      {429, R"({"error":"slow_down"})", "the product service is temporarily rate limited"},
      {429, "", "the product service is temporarily rate limited"},
      {401, R"({"error":"invalid_installation_proof"})",
       "this installation could not prove its identity"},
      {500, "<html>oops</html>", "the product service refused the request"},
      {400, R"({"error":5})", "the product service refused the request"},
      {429, R"({"error":5})", "the product service is temporarily rate limited"},
      {400, "[\"feedback_replayed\"]", "the product service refused the request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_error_message(c.status, base::as_bytes(c.body)), c.text) << c.body;
  }
}

TEST_F(FeedbackTest, ReadsTheProductServicesAnswersOverTls) {
  testing::FakeProductService service(dir.path());
  FeedbackArgs live = args();
  // args() installs the recording transport; clearing it makes feedback() open a real connection,
  // which reach directs to the fake service.
  live.transport = {};
  live.reach = service.reach();
  EXPECT_EQ(feedback("a message", live),
            base::parse_json(R"({"status":"received","feedback_id":"fb-1"})"));
  const auto seen = service.requests().at(0);
  EXPECT_EQ(seen.path, "/v1/feedback");
  EXPECT_EQ(*seen.header("User-Agent"), "VelloxLocal/2");
  EXPECT_EQ(*seen.header("X-Vellox-Body-SHA256"), base::sha256_hex(base::as_bytes(seen.body)));

  const std::string object = R"({"a":")";
  // Builds a valid object of exactly size bytes. The opening takes 6 bytes and the closing 2, so
  // sized(65536) holds 65528 x characters. A size below 8 would wrap the unsigned subtraction.
  const auto sized = [&](std::size_t size) {
    return object + std::string(size - object.size() - 2, 'x') + "\"}";
  };
  struct Case {
    int status;
    std::string body;
    const char* message;  // nullptr: accepted
  };
  // 65536 bytes is the largest accepted answer and one byte more is refused. A repeated key is
  // tolerated, but an empty body, an array or a stray 0xFF byte is not. The empty body counts as
  // invalid only with a success status; with 503 the status decides the text.
  const std::vector<Case> cases = {
      {200, sized(65536), nullptr},
      {201, R"({"a":1,"a":2})", nullptr},
      {200, sized(65537), "the product service returned an oversized response"},
      {200, "", "the product service returned an invalid response"},
      {200, "[]", "the product service returned an invalid response"},
      {200, "{\"a\":\"\xFF\"}", "the product service returned an invalid response"},
      {429, R"({"error":"feedback_replayed"})", "this feedback message was already received"},
      {401, R"({"error":"invalid_installation_proof"})",
       "this installation could not prove its identity"},
      {503, "", "the product service refused the request"},
  };
  for (const Case& c : cases) {
    // Replaces the fake's reply for this round; the signer and the TLS request still run in full
    // for each case.
    service.override = [&](const vellox::testing::FakePlannerRequest&) {
      return std::optional(vellox::testing::FakePlannerReply{
          .status = c.status, .content_type = "application/json", .body = c.body});
    };
    if (c.message == nullptr) {
      EXPECT_NO_THROW(feedback("a message", live)) << c.status;
    } else {
      EXPECT_THAT([&] { feedback("a message", live); },
                  ThrowsMessage<FeedbackError>(StrEq(c.message)))
          << c.status << " " << c.body.size();
    }
  }
  // Redirects only this copy of the settings to port 1, where the test expects no listener, so the
  // connection itself fails.
  live.reach.connect_to[0].to_port = 1;
  EXPECT_THAT([&] { feedback("a message", live); },
              ThrowsMessage<FeedbackError>(StrEq("the product service is unreachable")));
}

TEST(FeedbackRoute, ChecksConsentSignsAndPassesTheAnswerThrough) {
  base::testing::TempDir dir;
  testing::FakeProductService service(dir.path());
  const fs::path signer = testing::signing_script(dir.path());
  // The route answers 503 unless both the signer and the installation identity are set, so both
  // are given here along with the fake service's address.
  AppHarness harness(AppHarnessOptions{.configure = [&](app::CreateAppOptions& options) {
    options.feedback_signer = signer;
    options.feedback_installation_id = testing::INSTALLATION_ID;
    options.feedback_reach = service.reach();
  }});
  const auto post = [&](const std::string& body) {
    return harness.call("POST", "/api/v1/feedback", body);
  };

  // Leading and trailing spaces must be gone from both fields before the body is signed and
  // forwarded. Without include_diagnostics no diagnostics key may appear.
  const HttpAnswer sent =
      post(R"({"message":"  The restore works well.  ","reply_email":" me@example.org "})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  EXPECT_EQ(sent.json(), base::parse_json(R"({"status":"received","feedback_id":"fb-1"})"));
  EXPECT_EQ(service.requests().back().body,
            R"({"installation_id":")" + std::string(testing::INSTALLATION_ID) +
                R"(","message":"The restore works well.","reply_email":"me@example.org"})");

  // A newline and a tab inside the message are allowed, unlike the control characters refused
  // further down.
  ASSERT_EQ(post(R"({"message":"Line one\n\tline two","reply_email":"a@b.co",)"
                 R"("include_diagnostics":true,"app_version":"1.2.3+4","app_build":42,)"
                 R"("platform":"vellox-linux"})")
                .status,
            202);
  // The client never sends local_api_schema; the route adds it from database::SCHEMA_VERSION. The
  // 8 is written out here, so a schema change must update this line too.
  EXPECT_EQ(base::parse_json(service.requests().back().body).at("diagnostics"),
            base::parse_json(R"({"app_version":"1.2.3+4","app_build":42,"platform":"vellox-linux",)"
                             R"("local_api_schema":8})"));

  // Each body breaks one rule. "short" is 12 characters as sent but 5 once trimmed. App details
  // without consent are refused, and so is consent without them, even when only app_build is
  // absent. An unknown key is refused as well.
  const std::size_t forwarded = service.requests().size();
  for (
      const std::string& body : {
          std::string(R"({"message":"   short    ","reply_email":"a@b.co"})"),
          std::string(R"({"message":"has a nul \u0000 inside","reply_email":"a@b.co"})"),
          std::string(R"({"message":"has an escape \u001b inside","reply_email":"a@b.co"})"),
          std::string(R"({"message":"a long enough message","reply_email":"nobody"})"),
          std::string(
              R"({"message":"a long enough message","reply_email":"a@b.co","app_version":"1"})"),
          std::string(
              R"({"message":"a long enough message","reply_email":"a@b.co","include_diagnostics":true})"),
          std::string(R"({"message":"a long enough message","reply_email":"a@b.co",)"
                      R"("include_diagnostics":true,"app_version":"1","platform":"vellox-linux"})"),
          std::string(R"({"message":"a long enough message","reply_email":"a@b.co","extra":1})"),
      }) {
    EXPECT_EQ(post(body).status, 422) << body;
  }
  // Validation has to finish before anything is sent on, so the service's request count must not
  // have moved.
  EXPECT_EQ(service.requests().size(), forwarded);

  service.override = [](const vellox::testing::FakePlannerRequest&) {
    return std::optional(
        vellox::testing::FakePlannerReply{.status = 429,
                                          .content_type = "application/json",
                                          .body = R"({"error":"feedback_replayed"})"});
  };
  // The service's own 429 must not reach the browser as such: the route turns each FeedbackError
  // into a 502 whose detail is the error text.
  const HttpAnswer replayed =
      post(R"({"message":"The restore works well.","reply_email":"a@b.co"})");
  EXPECT_EQ(replayed.status, 502);
  EXPECT_EQ(replayed.json(),
            base::parse_json(R"({"detail":"this feedback message was already received"})"));
  // This body breaks the same rules as those above, yet the answer is 401 and not 422, so the
  // session is checked before the body.
  EXPECT_EQ(harness
                .call("POST", "/api/v1/feedback", R"({"message":"x","reply_email":"y"})", {},
                      /*with_session=*/false)
                .status,
            401);
}

// With default options there is no signer, so even a well-formed message gets 503.
TEST(FeedbackRoute, WithoutADeviceSigner) {
  AppHarness harness;
  const HttpAnswer answer =
      harness.call("POST", "/api/v1/feedback",
                   R"({"message":"The restore works well.","reply_email":"a@b.co"})");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.json(), base::parse_json(R"({"detail":"feedback_unavailable"})"));
}

}  // namespace
}  // namespace vellox::console::feedback
