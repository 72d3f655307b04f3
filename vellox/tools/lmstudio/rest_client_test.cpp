/*
 * Runs the client against a fake HTTP server and compares requests, results and error messages.
 * Where the reply matters, set_answer installs it before verify_inference is called, and bodies()
 * tells afterwards what was sent. Replies come from fixed, which ignores the request, or from
 * reply_with, which takes the nonce out of it, or from a lambda of the test. Expected errors pass
 * through failure_of, which turns an exception into a message and a flag for a nested cause, so
 * that tables of cases can compare them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"
#include "vellox/tools/testing/fake_lmstudio_server.hpp"

namespace vellox::lmstudio {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::ScopedEnvironment;
using errors::VelloxError;
using ::testing::ElementsAre;
using testing::FakeLMStudioServer;

const char* const PROMPT =
    "This is a deterministic local health check. Reply with exactly this token and nothing else: ";

struct Failure {
  std::string message;
  bool nested = false;
};
// Returns the message of a VelloxError as it is. Other exceptions get a prefix and a call without
// one gives "no failure", so neither can match an expected client message.
template <class Action>
Failure failure_of(Action&& action) {
  try {
    action();
  } catch (const VelloxError& error) {
    Failure out{error.what(), false};
    // Throws the cause if there is one, which the catch turns into a flag.
    try {
      std::rethrow_if_nested(error);
    } catch (...) {
      out.nested = true;
    }
    return out;
  } catch (const std::exception& error) {
    return {std::string("unexpected exception: ") + error.what(), false};
  }
  return {"no failure", false};
}

// An answer of fixed bytes and status.
FakeLMStudioServer::Answer fixed(std::string body, int status = 200) {
  return [body = std::move(body), status](const Json&) {
    return base::http::Response::text(body, status, "application/json");
  };
}

// An answer built from the request's nonce by `make`.
FakeLMStudioServer::Answer reply_with(std::function<Json(const std::string& nonce)> make) {
  return [make = std::move(make)](const Json& request) {
    // The nonce holds no space, so it is what follows the last space of the prompt: an input
    // ending in "else: abcd" gives abcd.
    const std::string input(request.at("input").as_string_view());
    return base::http::Response::json(make(input.substr(input.rfind(' ') + 1)));
  };
}

TEST(LMStudioRESTClient, ChoosesAndChecksItsBase) {
  ScopedEnvironment env({{"VELLOX_LMSTUDIO_API_BASE", std::nullopt}});
  EXPECT_EQ(LMStudioRESTClient().base_url(), "http://127.0.0.1:1234");
  EXPECT_EQ(LMStudioRESTClient("https://host:9///").base_url(), "https://host:9");
  EXPECT_EQ(LMStudioRESTClient().timeout_seconds(), 120.0);
  env.set("VELLOX_LMSTUDIO_API_BASE", "http://127.0.0.1:4000/");
  EXPECT_EQ(LMStudioRESTClient().base_url(), "http://127.0.0.1:4000");
  EXPECT_EQ(LMStudioRESTClient("").base_url(), "http://127.0.0.1:4000");
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> variable;
    double timeout;
    const char* message;
  };
  // The third case supplies no argument, so the empty variable itself becomes the base and is
  // refused. The fourth breaks both rules: its slashes are stripped to nothing and the URL error
  // comes out ahead of the timeout error.
  for (const Case& c : std::vector<Case>{
           {"HTTP://127.0.0.1:1234", std::nullopt, 1,
            "LM Studio API base URL must use HTTP or HTTPS"},
           {"ftp://host", std::nullopt, 1, "LM Studio API base URL must use HTTP or HTTPS"},
           {std::nullopt, "", 1, "LM Studio API base URL must use HTTP or HTTPS"},
           {"///", std::nullopt, 0, "LM Studio API base URL must use HTTP or HTTPS"},
           {"http://h", std::nullopt, 0, "LM Studio API timeout must be positive"},
           {"http://h", std::nullopt, -1, "LM Studio API timeout must be positive"},
       }) {
    SCOPED_TRACE(c.base.value_or("(none)"));
    ScopedEnvironment variable({{"VELLOX_LMSTUDIO_API_BASE", c.variable}});
    EXPECT_EQ(failure_of([&] { LMStudioRESTClient(c.base, c.timeout); }).message, c.message);
  }
}

TEST(LMStudioRESTClient, VerifiesAnEchoAndSendsTheCanonicalRequest) {
  FakeLMStudioServer server;
  const LMStudioRESTClient client(server.base_url() + "/");
  const Json result = client.verify_inference("pub/repo/m", {.nonce = "vx.Nonce_1-a"});
  const std::vector<std::string> bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Compared byte for byte: sorted keys, no spaces between members and a closing newline. The call
  // gives no output limit, so 16 is the default of VerifyOptions.
  EXPECT_EQ(bodies[0], std::string(R"({"input":")") + PROMPT +
                           R"(vx.Nonce_1-a","max_output_tokens":16,"model":"pub/repo/m",)"
                           R"("store":false,"stream":false,"temperature":0})"
                           "\n");
  EXPECT_EQ(server.content_types().at(0), "application/json");
  std::vector<std::string> members;
  for (const auto& member : result.as_object()) members.emplace_back(member.key);
  EXPECT_THAT(members, ElementsAre("model", "model_instance_id", "nonce", "nonce_echoed",
                                   "response_sha256", "response_characters", "stats", "verified",
                                   "verification_mode", "verified_unix_seconds", "seconds"));
  EXPECT_EQ(result.at("model"), Json("pub/repo/m"));
  EXPECT_EQ(result.at("model_instance_id"), Json("pub/repo/m"));
  EXPECT_EQ(result.at("nonce_echoed"), Json(true));
  // The fake's reply text is the bare nonce, 12 bytes of ASCII, so its hash and its character
  // count are known in advance.
  EXPECT_EQ(result.at("response_sha256"),
            Json(base::sha256_hex(
                base::ByteView(reinterpret_cast<const std::uint8_t*>("vx.Nonce_1-a"), 12))));
  EXPECT_EQ(result.at("response_characters"), Json(12));
  // The fake's statistics in its order; response_id is no statistic.
  EXPECT_EQ(write_json(result.at("stats")),
            R"({"input_tokens":24,"total_output_tokens":6,"reasoning_output_tokens":0,)"
            R"("tokens_per_second":41.5,"time_to_first_token_seconds":0.12})");
  EXPECT_EQ(result.at("verified"), Json(true));
  EXPECT_EQ(result.at("verification_mode"), Json("nonce-echo"));
  // A floor in Unix seconds: a time counted from process start would fall far below it.
  EXPECT_GT(result.at("verified_unix_seconds").to_int64().value_or(0), 1700000000);
  EXPECT_GE(result.at("seconds").as_float(), 0.0);

  SCOPED_TRACE("no nonce, or an empty one: a fresh one is made");
  const std::string first = client.verify_inference("m").at("nonce").as_string();
  const std::string second = client.verify_inference("m", {.nonce = ""}).at("nonce").as_string();
  for (const std::string& nonce : {first, second}) {
    EXPECT_EQ(nonce.substr(0, 3), "VX-");
    EXPECT_TRUE(base::is_lower_hex(nonce.substr(3), 16)) << nonce;
  }
  EXPECT_NE(first, second);
}

// Cases that break two rules pin the order of the checks: an empty model with limit 0 reports the
// model, and nonce "ab" with limit 0 reports the limit. Other cases sit on both sides of the upper
// bounds: 1024 and 1025 characters, 128 and 129 tokens, 128 and 129 nonce bytes.
TEST(LMStudioRESTClient, RefusesBadInputInOrderBeforeAnyRequest) {
  FakeLMStudioServer server;
  const LMStudioRESTClient client(server.base_url());
  struct Case {
    std::string model;
    VerifyOptions options;
    const char* message;  // nullptr: accepted
  };
  const std::string model_message = "LM Studio inference requires a model identifier";
  for (const Case& c : std::vector<Case>{
           {"", {.max_output_tokens = 0}, "LM Studio inference requires a model identifier"},
           {std::string(1025, 'm'), {}, "LM Studio inference requires a model identifier"},
           {std::string(1024, 'm'), {}, nullptr},
           {"\xC3\xA9" + std::string(1023, 'm'), {}, nullptr},  // characters, not bytes
           {"m",
            {.nonce = "ab", .max_output_tokens = 0},
            "LM Studio verification output limit is invalid"},
           {"m", {.max_output_tokens = 129}, "LM Studio verification output limit is invalid"},
           {"m", {.max_output_tokens = 1}, nullptr},
           {"m", {.max_output_tokens = 128}, nullptr},
           {"m", {.nonce = "abc"}, "LM Studio verification nonce is invalid"},
           {"m", {.nonce = "ab cd"}, "LM Studio verification nonce is invalid"},
           {"m", {.nonce = "ab/cd"}, "LM Studio verification nonce is invalid"},
           {"m", {.nonce = std::string(129, 'n')}, "LM Studio verification nonce is invalid"},
           {"m", {.nonce = std::string(128, 'n')}, nullptr},
       }) {
    SCOPED_TRACE(c.model.substr(0, 8) + " " + std::to_string(c.options.max_output_tokens));
    // Counting requests shows that a refusal happens before sending and that an accepted call
    // sends exactly one.
    const std::size_t before = server.bodies().size();
    if (c.message == nullptr) {
      EXPECT_EQ(client.verify_inference(c.model, c.options).at("verified"), Json(true));
      EXPECT_EQ(server.bodies().size(), before + 1);
    } else {
      EXPECT_EQ(failure_of([&] { client.verify_inference(c.model, c.options); }).message,
                c.message);
      EXPECT_EQ(server.bodies().size(), before);
    }
  }
}

TEST(LMStudioRESTClient, AcceptsAnEchoOrAGenerationBoundToTheModel) {
  FakeLMStudioServer server;
  const LMStudioRESTClient client(server.base_url());
  struct Case {
    std::string name;
    std::function<Json(const std::string&)> reply;
    const char* mode;  // nullptr: the bound check fails
  };
  const auto parse = [](const std::string& text) { return base::parse_json(text); };
  // Builds a reply without the nonce, so it can pass by the model-bound check alone. Its arguments
  // are JSON source, which is why a string value brings its own quotes.
  const auto bound = [&](const std::string& stats, const std::string& instance = "\"m\"",
                         const std::string& text = "\"hello\"") {
    // Copies its captures: the returned function is stored in the table and called after `bound`
    // has returned, when references to the parameters would dangle.
    return [=](const std::string&) {
      return parse(R"({"model_instance_id": )" + instance + R"(, "output": [{"content": )" + text +
                   R"(}], "stats": )" + stats + "}");
    };
  };
  // Near misses change one condition at a time: a zero or boolean count, an instance that differs
  // in case, blank text. In the case with an id in an output item, 5 is no string, 7 is no map,
  // the second item has no id and the number 1 is passed over, so modelInstanceId supplies m. When
  // output is a map its text is still read, but instance_of looks in lists alone and finds no
  // instance.
  for (const Case& c : std::vector<Case>{
           {"nonce in choices, message, content",
            [&](const std::string& nonce) {
              return parse(R"({"choices": [{"message": {"content": "ok )" + nonce + R"("}}]})");
            },
            "nonce-echo"},
           {"bound: output_tokens", bound(R"({"output_tokens": 5})"),
            "model-instance-bound-generation"},
           {"bound: total_output_tokens when output_tokens is 0",
            bound(R"({"output_tokens": 0, "total_output_tokens": 7})"),
            "model-instance-bound-generation"},
           {"bound: a real count", bound(R"({"output_tokens": 0.5})"),
            "model-instance-bound-generation"},
           {"counts of 0", bound(R"({"output_tokens": 0, "total_output_tokens": 0})"), nullptr},
           {"counts that are booleans",
            bound(R"({"output_tokens": true, "total_output_tokens": true})"), nullptr},
           {"stats that are no map", bound(R"([5])"), nullptr},
           {"instance differing in case", bound(R"({"output_tokens": 5})", "\"M\""), nullptr},
           {"blank text", bound(R"({"output_tokens": 5})", "\"m\"", "\" \\n\\t\""), nullptr},
           {"instance from an output item when the top one is no text",
            [&](const std::string&) {
              return parse(R"({"model_instance_id": 5, "output": [7, {"content": "hi"},)"
                           R"( {"model_instance_id": 1, "modelInstanceId": "m"}],)"
                           R"( "stats": {"output_tokens": 2}})");
            },
            "model-instance-bound-generation"},
           {"an output map holds no items",
            [&](const std::string&) {
              return parse(R"({"output": {"content": "hi", "model_instance_id": "m"},)"
                           R"( "stats": {"output_tokens": 2}})");
            },
            nullptr},
           {"output that is a number holds no items",
            [&](const std::string&) {
              return parse(R"({"output": 3, "stats": {"output_tokens": 2}})");
            },
            nullptr},
       }) {
    SCOPED_TRACE(c.name);
    server.set_answer(reply_with(c.reply));
    if (c.mode == nullptr) {
      EXPECT_EQ(failure_of([&] { client.verify_inference("m"); }).message,
                "LM Studio generated a response but failed the bound inference check");
    } else {
      EXPECT_EQ(client.verify_inference("m").at("verification_mode"), Json(c.mode));
    }
  }

  SCOPED_TRACE("statistics: numbers of the table only, negative ones kept, booleans dropped");
  // The reply echoes the nonce, so it passes although it names no instance. Of its statistics, a
  // boolean and a string are no numbers and cost is not in the table, which leaves two.
  server.set_answer(reply_with([&](const std::string& nonce) {
    return parse(R"({"output": ")" + nonce +
                 R"(", "stats": {"output_tokens": true, "input_tokens": -3, "cost": 1,)"
                 R"( "tokens_per_second": "fast", "total_output_tokens": 2}})");
  }));
  const Json result = client.verify_inference("m");
  EXPECT_EQ(write_json(result.at("stats")), R"({"input_tokens":-3,"total_output_tokens":2})");
  EXPECT_EQ(result.at("model_instance_id"), Json());
}

TEST(LMStudioRESTClient, CollectsReplyTextWithinItsBounds) {
  const auto text = [](const std::string& reply) {
    return LMStudioRESTClient::response_text(base::parse_json(reply));
  };
  EXPECT_EQ(text(R"({"output": [{"content": "a", "text": "b"}, "c"], "choices": ["d"]})"),
            "a\nb\nc\nd");
  // Map keys in their fixed order, whatever the reply's order; other keys ignored.
  EXPECT_EQ(text(R"({"output": {"choices": "e", "text": "t", "other": "x", "content": "c"}})"),
            "c\nt\ne");
  EXPECT_EQ(text(R"({"output": [1, true, null], "message": "top level is not read"})"), "");
  std::string depth8 = "\"deep\"";
  // The value of output is level 0, so eight brackets put the string at level 8, the deepest one
  // read. The extra pair in the second check moves it to level 9, where it is dropped.
  for (int i = 0; i < 8; ++i) depth8 = "[" + depth8 + "]";
  EXPECT_EQ(text(R"({"output": )" + depth8 + "}"), "deep");
  EXPECT_EQ(text(R"({"output": [)" + depth8 + "]}"), "");
  std::string many = R"({"output": [)";
  // Items 0 to 1499, of which collect() reads the first 1000, so the last line is 999.
  for (int i = 0; i < 1500; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  const std::string collected = text(many + "]}");
  // The newline in the suffix excludes a longer number that ends in 999.
  EXPECT_TRUE(collected.ends_with("\n999")) << collected.substr(collected.size() - 20);
}

TEST(LMStudioRESTClient, ReportsFailedRepliesAsItSays) {
  FakeLMStudioServer server;
  const LMStudioRESTClient client(server.base_url(), 5);
  ScopedEnvironment env({{"VELLOX_RELEASE_SMOKE_DIAGNOSTICS", std::nullopt}});
  const std::string unavailable =
      "LM Studio local inference API is unavailable; start the server and retry";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::optional<std::string> diagnostics;
    std::string message;
    bool nested;
  };
  // Collapsing turns the start into "first line ", 11 characters, so 289 of the 400 x remain
  // within the limit of 300.
  const std::string long_error = "  first\n\n line \t" + std::string(400, 'x');
  // `nested` follows from where the error is raised: a bad status and unparsable JSON wrap a
  // cause, whereas a list and a repeated key are refused directly. In the last case C3 opens a
  // two-byte character that the closing quote cuts short.
  for (const Case& c : std::vector<Case>{
           {"error status, switch off", "", 500, std::nullopt, unavailable, true},
           {"error status, switch not exactly 1", "", 500, "yes", unavailable, true},
           {"empty error body", "", 500, "1",
            "LM Studio local inference API returned HTTP 500: ", true},
           {"excerpt collapsed and cut to 300 characters", long_error, 404, "1",
            "LM Studio local inference API returned HTTP 404: first line " + std::string(289, 'x'),
            true},
           {"invalid UTF-8 in the excerpt", "bad \xFF", 503, "1",
            "LM Studio local inference API returned HTTP 503: bad \xEF\xBF\xBD", true},
           {"a list", "[]", 200, std::nullopt, "LM Studio API returned an invalid response", false},
           {"a repeated key", R"({"output": [{"content": 1, "content": 2}]})", 200, std::nullopt,
            "LM Studio JSON repeats key 'content'", false},
           {"not JSON", "{", 200, std::nullopt, "LM Studio API returned invalid JSON", true},
           {"not UTF-8", "{\"output\": \"\xC3\"}", 200, std::nullopt,
            "LM Studio API returned invalid JSON", true},
       }) {
    SCOPED_TRACE(c.name);
    // Set per case, because the client reads the variable when a reply fails, not at construction.
    ScopedEnvironment diagnostics({{"VELLOX_RELEASE_SMOKE_DIAGNOSTICS", c.diagnostics}});
    server.set_answer(fixed(c.body, c.status));
    const Failure failure = failure_of([&] { client.verify_inference("m"); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.nested, c.nested);
  }

  SCOPED_TRACE("a reply of exactly the bound passes, one byte more fails");
  // The prefix is in `body` already and 2 bytes are left for the closing quote and brace, so the
  // result has exactly `size` bytes. A `size` below that sum would wrap the unsigned subtraction.
  const auto sized = [](std::size_t size) {
    std::string body = R"({"output": "nonce-abcd", "pad": ")";
    body += std::string(size - body.size() - 2, 'p');
    body += "\"}";
    return body;
  };
  server.set_answer(fixed(sized(MAX_CLI_OUTPUT)));
  // The text nonce-abcd passes as an echo because the nonce is searched for, not compared with the
  // whole text.
  EXPECT_EQ(client.verify_inference("m", {.nonce = "abcd"}).at("nonce_echoed"), Json(true));
  server.set_answer(fixed(sized(MAX_CLI_OUTPUT + 1)));
  EXPECT_EQ(failure_of([&] { client.verify_inference("m", {.nonce = "abcd"}); }).message,
            "LM Studio API response exceeds the safety limit");
}

// The request and its nonce stay where the user pointed: a redirect is an answer, not a hop.
TEST(LMStudioRESTClient, NeverFollowsARedirect) {
  // Would give a valid echo, so a client that followed the redirect would succeed and be noticed.
  // It is declared before `server`, whose answer refers to it, and so is destroyed after it.
  FakeLMStudioServer elsewhere;
  elsewhere.set_answer(reply_with([](const std::string& nonce) {
    return Json(JsonObject{{"output", Json(nonce)}});
  }));
  FakeLMStudioServer server;
  // With the switch at 1 the message would carry the status and not the general text.
  ScopedEnvironment env({{"VELLOX_RELEASE_SMOKE_DIAGNOSTICS", std::nullopt}});
  // 307 and 308 keep the method and body, so following one would send the nonce on to the other
  // server.
  for (const int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    server.set_answer([&elsewhere, status](const Json&) {
      base::http::Response moved = base::http::Response::text("", status);
      moved.headers.set("Location", elsewhere.base_url() + "/api/v1/chat");
      return moved;
    });
    const LMStudioRESTClient client(server.base_url(), 5);
    EXPECT_EQ(failure_of([&] { client.verify_inference("m"); }).message,
              "LM Studio local inference API is unavailable; start the server and retry");
  }
  EXPECT_TRUE(elsewhere.bodies().empty());
}

TEST(LMStudioRESTClient, NoServerIsUnavailable) {
  // The inner block ends the fake's life before the client is made, so its port should have no
  // listener and connecting should fail.
  std::uint16_t port = 0;
  {
    FakeLMStudioServer gone;
    port = gone.port();
  }
  const LMStudioRESTClient client("http://127.0.0.1:" + std::to_string(port), 2);
  const Failure failure = failure_of([&] { client.verify_inference("m"); });
  EXPECT_EQ(failure.message,
            "LM Studio local inference API is unavailable; start the server and retry");
  EXPECT_TRUE(failure.nested);
}

}  // namespace
}  // namespace vellox::lmstudio
