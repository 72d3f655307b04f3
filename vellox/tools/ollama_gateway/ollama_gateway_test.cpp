// The real helper program, started as the service starts it (options, token on standard input),
// on a gateway port of its own and in front of the loopback fake of Ollama.
#include "vellox/tools/ollama_gateway/ollama_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_helper.hpp"
#include "vellox/tools/ollama_recipe.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace vellox::ollama_gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using base::JsonObject;
using ollama_control::LoopbackOllamaControlClient;
using ollama_control::OllamaControlError;
using vellox::testing::FakeOllamaServer;

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Also 64 lowercase hexadecimal digits, so besides standing for the executable's hash it serves as
// a well-formed token that is not the right one.
const std::string DIGEST(64, 'c');

using base::testing::unused_port;

// A member the record must have.
const Json& field(const JsonObject& record, std::string_view key) {
  // Throws instead of returning null, so a missing member fails the test with its name. The
  // reference points into the record: where the record is a temporary, the result must be used
  // within the same expression.
  const Json* value = record.find(key);
  if (value == nullptr) throw std::runtime_error("no member " + std::string(key));
  return *value;
}

std::string body_of(const base::http_client::Response& response) {
  return std::string(base::as_chars(response.body));
}

// One runtime root with its database at the current schema, and the helper started on it.
class Gateway {
 public:
  // The directory has to exist before the repository is opened in it, which is why the repository
  // is an optional filled here and not a plain member. One test also needs to drop it again.
  Gateway() {
    fs::create_directories(runtime());
    repository.emplace(database, true);
  }

  fs::path runtime() const { return temp.path() / "ollama"; }
  fs::path state_file() const { return runtime() / "helper.json"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Starts a helper without keeping it, so a test can run a second one beside `helper`. The port
  // and the paths are read at the time of the call, and changes made before it take effect.
  base::process::Child spawn(const std::string& input, const std::string& ollama_url) {
    base::process::Child child = base::process::Child::spawn(
        {.argv = {VELLOX_OLLAMA_GATEWAY, "--database", database.path().string(), "--state-file",
                  state_file().string(), "--gateway-port", std::to_string(port), "--source-path",
                  VELLOX_OLLAMA_GATEWAY, "--executable-sha256", DIGEST},
         .environment = {{"PATH", "/usr/bin:/bin"}, {"VELLOX_OLLAMA_URL", ollama_url}},
         .stdin_spec = {.kind = base::process::Stream::Pipe},
         .stderr_spec = {.kind = base::process::Stream::Pipe}});
    base::process::write_to_pipe(child.stdin_pipe().get(), base::as_bytes(input));
    // Closing the write end gives the helper an end of file right after the token; with the pipe
    // left open, a read to the end would not return.
    child.stdin_pipe().reset();
    return child;
  }
  // Started and recorded in its state file.
  ollama_control::OllamaHelperConnection start(const std::string& ollama_url) {
    helper.emplace(spawn(TOKEN + "\n", ollama_url));
    std::optional<ollama_control::OllamaHelperConnection> record;
    // Waits for the record or for the helper's exit, whichever comes first, so a helper that fails
    // at once does not use up the whole wait.
    EXPECT_TRUE(base::testing::eventually([&] {
      record = ollama_helper::read_helper_state(state_file());
      return record.has_value() || helper->poll().has_value();
    }));
    if (!record) {
      ADD_FAILURE() << "the helper did not record itself: "
                    << base::testing::detail::read_all(helper->stderr_pipe().get(), "stderr");
      // The failure is already noted here. The empty record lets the caller's comparison of
      // process ids stop the test, since this function returns a value and cannot use ASSERT
      // itself.
      return {};
    }
    return *record;
  }

  // Declared first because the database path below is built from it. Members are destroyed in
  // reverse order, so the helper object goes before the directory it was working in.
  base::testing::TempDir temp;
  ollama_runtime_database::OllamaRuntimeDatabase database{runtime() / "runtime.db"};
  std::optional<ollama_repository::OllamaRepository> repository;
  // Open to change before `spawn()`: one test puts in a port that is already taken.
  std::uint16_t port = unused_port();
  std::optional<base::process::Child> helper;
};

base::http_client::Response call(const std::string& url, base::http_client::Headers headers = {},
                                 const std::string& method = "GET", const std::string& body = "") {
  return base::http_client::perform({.method = method,
                                     .url = url,
                                     .headers = std::move(headers),
                                     .body = base::Bytes(body.begin(), body.end()),
                                     .timeout = 10s});
}

// Lines of a streamed answer: the first comes while the fake still holds back the final one.
std::vector<Json> stream_generation(FakeOllamaServer& ollama, const std::string& origin,
                                    const std::string& model, const std::string& prompt) {
  // The hold is set before the request goes out; set later, the fake could have finished the
  // answer already and the test would prove nothing about streaming.
  ollama.hold_streams(true);
  ollama_client::StreamReply reply = ollama_client::OllamaClient(origin).stream(
      "/api/generate", {{"model", Json(model)}, {"prompt", Json(prompt)}, {"stream", Json(true)}});
  EXPECT_EQ(reply.content_type, "application/x-ndjson");
  std::string received;
  std::vector<Json> lines;
  // A chunk need not match a line: it may hold several or end in the middle of one. Whole lines
  // are parsed and the rest stays in `received` for the next chunk.
  auto take_lines = [&] {
    for (std::size_t end; (end = received.find('\n')) != std::string::npos;) {
      lines.push_back(base::parse_json(received.substr(0, end)));
      received.erase(0, end + 1);
    }
  };
  // Stops at the first whole line. A null block means the answer ended without one, which the
  // expectation after the loop reports.
  while (lines.empty()) {
    const auto block = reply.chunks.next();
    if (!block) break;
    received += *block;
    take_lines();
  }
  EXPECT_FALSE(lines.empty()) << "nothing came through before the answer's end";
  if (!lines.empty()) {
    EXPECT_EQ(lines.front().at("done"), Json(false));
  }
  // Ollama is still at the answer (or about to hold its end back): a gateway that waited for
  // the whole answer would deliver only once the hold was over.
  EXPECT_TRUE(base::testing::eventually([&] { return ollama.streams_waiting() == 1; }, 5s))
      << "the answer came only once Ollama had finished it";
  // The hold has to be lifted before the rest is read, as the loop below runs to the end of the
  // answer and the fake would not send it.
  ollama.hold_streams(false);
  while (const auto block = reply.chunks.next()) {
    received += *block;
    take_lines();
  }
  return lines;
}

// Every line must have a "response" member, the final one included.
std::string joined_text(const std::vector<Json>& lines) {
  std::string text;
  for (const Json& line : lines) text += line.at("response").as_string();
  return text;
}

TEST(OllamaGateway, RecordsItselfAnswersTheControlApiWithItsTokenAndEndsOnShutdown) {
  FakeOllamaServer ollama;
  Gateway gateway;
  const auto record = gateway.start(ollama.url());
  // An assertion and not an expectation: after a failed start the record is empty, and the rest of
  // the test would talk to no helper.
  ASSERT_EQ(record.pid, gateway.helper->pid());
  EXPECT_EQ(record.session_token, TOKEN);
  EXPECT_EQ(record.gateway_port, gateway.port);
  EXPECT_EQ(record.executable_sha256, DIGEST);
  // Compared as parsed JSON, so the test fixes the members and their values but not the way they
  // are written.
  EXPECT_EQ(base::parse_json(base::testing::read_file(gateway.state_file())),
            Json(record.document()));

  LoopbackOllamaControlClient control(record.endpoint, TOKEN);
  const JsonObject handshake = control.handshake();
  EXPECT_EQ(*handshake.find("pid"), Json(static_cast<std::int64_t>(record.pid)));
  EXPECT_EQ(*handshake.find("gateway_port"), Json(static_cast<std::int64_t>(gateway.port)));
  EXPECT_EQ(*handshake.find("executable_sha256"), Json(DIGEST));
  EXPECT_EQ(*handshake.find("runtime_schema"), Json(2));
  const JsonObject status = control.status();
  EXPECT_EQ(*status.find("state"), Json("ready"));
  EXPECT_EQ(*status.find("gateway"), Json(gateway.origin()));

  // Every control request must carry the launch's own token.
  struct Refused {
    const char* why;
    base::http_client::Headers headers;
  };
  std::string upper = TOKEN;
  upper[0] = 'A';
  upper[10] = 'A';
  for (const Refused& refused :
       {Refused{"no token", {}}, Refused{"another token", {{"X-Vellox-Ollama-Control", DIGEST}}},
        Refused{"the token in capitals", {{"X-Vellox-Ollama-Control", upper}}},
        Refused{"a prefix of it", {{"X-Vellox-Ollama-Control", TOKEN.substr(0, 63)}}}}) {
    SCOPED_TRACE(refused.why);
    for (const char* path : {"/control/v1/handshake", "/control/v1/status"}) {
      EXPECT_EQ(call(record.endpoint + path, refused.headers).status, 401);
    }
    // Shutdown is tried without the right token as well. Had one of these requests been obeyed,
    // the state file would be gone and the proper shutdown further down would find no helper.
    EXPECT_EQ(
        call(record.endpoint + "/control/v1/shutdown", refused.headers, "POST", "{}\n").status,
        401);
  }
  try {
    // The same refusal seen through the service's own client, which turns the status into an error
    // with a fixed message.
    LoopbackOllamaControlClient(record.endpoint, DIGEST).handshake();
    ADD_FAILURE() << "a handshake with another token was answered";
  } catch (const OllamaControlError& error) {
    EXPECT_STREQ(error.what(), "Ollama helper returned HTTP 401");
  }
  EXPECT_TRUE(fs::exists(gateway.state_file()));

  EXPECT_EQ(control.shutdown(), (JsonObject{{"status", Json("stopping")}}));
  // Waiting for the exit comes before looking at the file, because the helper answers the shutdown
  // request first and removes its record at the end of its run.
  const auto ended = gateway.helper->wait_for(8s);
  ASSERT_TRUE(ended) << "the helper did not stop";
  EXPECT_TRUE(ended->success());
  EXPECT_FALSE(fs::exists(gateway.state_file()));
  // With the process gone nothing listens on the control port, and the client reports that as its
  // own error type too.
  EXPECT_THROW(control.handshake(), OllamaControlError);
}

// The service stops a stale helper and launches the next one on the same gateway port at once.
TEST(OllamaGateway, AStoppedHelperHasFreedItsGatewayPortOnceItStopsAnswering) {
  FakeOllamaServer ollama;
  Gateway gateway;
  const auto record = gateway.start(ollama.url());
  ASSERT_EQ(record.pid, gateway.helper->pid());
  // No pause and no wait for the process follows this call. The next helper is started while the
  // first may still be finishing, which is the moment the test is about.
  ollama_helper::stop_stale_helper(record);
  base::process::Child next = gateway.spawn(TOKEN + "\n", ollama.url());
  ASSERT_TRUE(base::testing::eventually([&] {
    // The process id is compared because the first helper's record may still be in the file. Its
    // presence alone would not show that the second one is serving.
    const auto now = ollama_helper::read_helper_state(gateway.state_file());
    return (now && now->pid == next.pid()) || next.poll().has_value();
  }));
  // A helper that could not bind its port would have exited, and the wait above ends on that as
  // well, so the exit has to be ruled out here.
  EXPECT_FALSE(next.poll().has_value()) << "the next helper found the port still taken";
  EXPECT_TRUE(gateway.helper->wait_for(8s));
  ollama_helper::stop_stale_helper(*ollama_helper::read_helper_state(gateway.state_file()));
  EXPECT_TRUE(next.wait_for(8s));
}

TEST(OllamaGateway, ForwardsListingShowAndAStreamedGenerationAndRefusesForeignHosts) {
  FakeOllamaServer ollama;
  ollama.add_model("llama3:8b", {{"modelfile", Json("FROM llama3")},
                                 {"details", Json(JsonObject{{"family", Json("llama")}})}});
  Gateway gateway;
  gateway.start(ollama.url());
  const ollama_client::OllamaClient client(gateway.origin());

  const base::JsonArray tags = client.tags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].at("name"), Json("llama3:8b"));
  EXPECT_EQ(client.show("llama3:8b").find("details")->at("family"), Json("llama"));
  // A refusal by Ollama has to arrive with its status and text intact, as the client builds this
  // message from both.
  try {
    client.show("absent:1");
    ADD_FAILURE() << "Ollama's refusal did not come through";
  } catch (const ollama_client::OllamaError& error) {
    EXPECT_STREQ(error.what(), "Ollama API returned HTTP 404: model 'absent:1' not found");
  }

  const std::vector<Json> lines =
      stream_generation(ollama, gateway.origin(), "llama3:8b", "one two three");
  // Checked before `back()` is used below, which is undefined on an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(joined_text(lines), "one two three");
  EXPECT_EQ(lines.back().at("done"), Json(true));
  const auto log = ollama.log();
  ASSERT_FALSE(log.empty());
  // Nothing is registered in this database, so the name has to reach Ollama unchanged.
  EXPECT_EQ(base::parse_json(log.back().body).at("model"), Json("llama3:8b"));

  // A page whose name was rebound to 127.0.0.1 never reaches Ollama.
  const std::size_t seen = ollama.log().size();
  for (const char* host :
       {"attacker.example", "attacker.example:11434", "10.0.0.1", "127.0.0.1.example"}) {
    SCOPED_TRACE(host);
    const auto refused = call(gateway.origin() + "/api/tags", {{"Host", host}});
    EXPECT_EQ(refused.status, 403);
  }
  // The count has not moved, so the refusals came from the gateway itself and nothing was sent on.
  EXPECT_EQ(ollama.log().size(), seen);
  // The port in the header is not compared with the gateway's own, so "localhost:1" passes, and
  // any address of the form 127.x.y.z will do.
  for (const char* host : {"localhost:1", "127.0.0.1", "[::1]:17666", "127.1.2.3"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(call(gateway.origin() + "/api/tags", {{"Host", host}}).status, 200);
  }

  // The signal has to lead to the same end as a shutdown request: exit status zero and no state
  // file left behind.
  gateway.helper->send_signal(SIGTERM);
  const auto ended = gateway.helper->wait_for(8s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  EXPECT_FALSE(fs::exists(gateway.state_file()));
}

TEST(OllamaGateway, ServesARegisteredNameThroughItsHydrationUnderALeaseAndLeavesAReceipt) {
  FakeOllamaServer ollama;
  Gateway gateway;
  // The test's own view of the database file the helper works on, through which it can see the
  // lease and the receipt from outside.
  const auto& repository = *gateway.repository;
  // Registered under the fake's URL because the helper finds its endpoint by the upstream URL it
  // was given. Under another URL the public name would not be resolved.
  const std::string endpoint_id =
      repository.observe_endpoint(ollama.url(), "0.6.2", {})["id"].as_string();
  const JsonObject recipe = ollama_recipe::recipe_from_show("family:q4", {}, "0.6.2",
                                                            {.filename = std::string("m.gguf")});
  // Registers one more member of the same archive and returns its id. The label and the public
  // name differ between calls, the rest is shared.
  auto registered = [&](const std::string& name) {
    return field(repository.register_member({.endpoint_id = endpoint_id,
                                             .archive_path = "/archives/family.vellox",
                                             .archive_sha256 = std::string(64, 'a'),
                                             .family_name = "family",
                                             .member_label = name,
                                             .member_sha256 = std::string(64, 'b'),
                                             .recipe = recipe,
                                             .public_name = name}),
                 "id")
        .as_string();
  };
  const std::string served = registered("family:q4");
  const std::string internal = "vellox-cache/" + served + ":abcdefabcdef";
  repository.upsert_hydration({.registration_id = served,
                               .internal_name = internal,
                               .model_digest = std::string("sha256:") + std::string(64, 'd'),
                               .weight_digests = {"sha256:" + std::string(64, 'b')},
                               .bytes_count = 5});
  const std::string archived = registered("family:q8");  // no hydration: not in Ollama now
  // The fake knows the cache model and not the public name, so an answer to a request for
  // "family:q4" is possible only if the gateway replaced the name.
  ollama.add_model(internal, {});
  gateway.start(ollama.url());

  // Holding the stream keeps the request running, which gives the test time to look at the lease;
  // an answer already finished would have ended it.
  ollama.hold_streams(true);
  ollama_client::StreamReply reply = ollama_client::OllamaClient(gateway.origin())
                                         .stream("/api/generate", {{"model", Json("family:q4")},
                                                                   {"prompt", Json("alpha béta")},
                                                                   {"stream", Json(true)}});
  ASSERT_TRUE(reply.chunks.next().has_value());
  EXPECT_TRUE(base::testing::eventually([&] { return ollama.streams_waiting() == 1; }, 5s));
  // While the answer runs, the hydration is in use and cannot be released.
  EXPECT_EQ(field(*repository.hydration_for_registration(served), "active_requests"), Json(1));
  // The release is tried through the repository and must be refused while the request counts as
  // active. The checks after the answer still find the same hydration.
  EXPECT_FALSE(repository.delete_hydration(served));
  const auto sent = ollama.log().back();
  EXPECT_EQ(base::parse_json(sent.body).at("model"), Json(internal));
  ollama.hold_streams(false);
  // Reads to the very end. The relay settles before it announces the end, so the count and the
  // receipt can be checked right after the loop without waiting.
  while (reply.chunks.next()) {
  }
  EXPECT_EQ(field(*repository.hydration_for_registration(served), "active_requests"), Json(0));
  const auto receipt = repository.latest_inference(served);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(field(*receipt, "hydration_id"),
            field(*repository.hydration_for_registration(served), "id"));
  EXPECT_EQ(field(*receipt, "model_digest"), Json("sha256:" + std::string(64, 'd')));
  // Hashed from what the fake received, which has the cache model's name in it, and not from what
  // the client sent.
  EXPECT_EQ(field(*receipt, "request_nonce_sha256"),
            Json(base::sha256_hex(base::as_bytes(sent.body))));
  EXPECT_EQ(field(*receipt, "response_sha256"),
            Json(base::sha256_hex(base::as_bytes(std::string("alpha béta")))));
  // Characters and not bytes: 5 for "alpha", 1 for the space and 4 for "béta" make 10, while the
  // UTF-8 text is 11 bytes long.
  EXPECT_EQ(field(*receipt, "response_characters"), Json(10));
  EXPECT_EQ(field(*receipt, "stats").at("source"), Json("gateway"));
  EXPECT_EQ(field(*receipt, "stats").at("eval_count"), Json(7));

  // A name without a ready hydration, and one nobody registered, go to Ollama as they are.
  for (const std::string name : {"family:q8", "stranger:1"}) {
    SCOPED_TRACE(name);
    const auto answer =
        call(gateway.origin() + "/api/generate", {{"Content-Type", "application/json"}}, "POST",
             R"({"model":")" + name + R"(","prompt":"x","stream":false})");
    // The fake has neither model, so the 404 is its own answer, and the log shows that it was
    // asked for the public name.
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(base::parse_json(ollama.log().back().body).at("model"), Json(name));
  }
  EXPECT_FALSE(repository.latest_inference(archived));
}

TEST(OllamaGateway, WithoutOllamaItAnswers502AndReportsItselfDegraded) {
  Gateway gateway;
  // The helper starts all the same: an upstream that does not answer is found out per request and
  // in the status, not at the start.
  const auto record = gateway.start("http://127.0.0.1:" + std::to_string(unused_port()));
  EXPECT_EQ(*LoopbackOllamaControlClient(record.endpoint, TOKEN).status().find("state"),
            Json("degraded"));
  const auto answer = call(gateway.origin() + "/api/tags");
  // The transfer ends without ever having had a head, which the gateway answers itself.
  EXPECT_EQ(answer.status, 502);
  EXPECT_THAT(body_of(answer), ::testing::HasSubstr("Ollama is unavailable"));
}

TEST(OllamaGateway, DoesNotStartWithoutItsTokenItsPortOrACurrentDatabase) {
  FakeOllamaServer ollama;
  struct Case {
    const char* why;
    int code;
  };
  // Code 2 stands for input the helper cannot accept as a token, code 1 for a start that fails
  // later on. Each case gets a fresh root, so no state file can be left from the one before.
  for (const Case& c :
       {Case{"a short token", 2}, Case{"no line feed", 2}, Case{"a taken port", 1},
        Case{"a database never migrated", 1}, Case{"an upstream that is not loopback", 1}}) {
    SCOPED_TRACE(c.why);
    Gateway gateway;
    std::string input = TOKEN + "\n";
    std::string url = ollama.url();
    const std::string why = c.why;
    // Lives to the end of the case, because the port is taken only while this descriptor is open.
    std::optional<base::UniqueFd> holder;
    if (why == "a short token") input = TOKEN.substr(1) + "\n";
    // 64 characters instead of 65: the digits are right, but without the line feed the token might
    // have been cut off.
    if (why == "no line feed") input = TOKEN;
    if (why == "a taken port") {
      holder.emplace(base::http::listen_loopback());
      gateway.port = base::http::local_port(holder->get());
    }
    if (why == "a database never migrated") {
      // The repository is let go before its file is removed from under it. The helper then meets a
      // path without a database at the current schema.
      gateway.repository.reset();
      fs::remove(gateway.database.path());
    }
    if (why == "an upstream that is not loopback") url = "http://192.0.2.1:11434";
    base::process::Child child = gateway.spawn(input, url);
    const auto ended = child.wait_for(20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, c.code);
    // The record is written after both listeners are open, so a start that fails earlier must
    // leave none.
    EXPECT_FALSE(fs::exists(gateway.state_file()));
  }
}

TEST(OllamaGateway, ReadsItsOptionsStrictly) {
  const std::vector<std::string> good = {
      "--database", "/r/runtime.db", "--state-file", "/r/helper.json",      "--gateway-port",
      "17666",      "--source-path", "/opt/gw",      "--executable-sha256", DIGEST};
  const GatewayOptions options = parse_gateway_options(good);
  EXPECT_EQ(options.gateway_port, 17666);
  EXPECT_EQ(options.state_file, "/r/helper.json");
  // Replaces one argument of the good list by its position: 0 is the first option's name, 5 the
  // port and 9 the hash.
  auto with = [&](std::size_t at, std::string value) {
    std::vector<std::string> changed = good;
    changed[at] = std::move(value);
    return changed;
  };
  std::vector<std::string> repeated = good;
  repeated.insert(repeated.end(), {"--gateway-port", "17667"});
  // 0 and 65536 lie just outside the range of ports. "+17666" would pass a plain number conversion
  // and is refused for its sign. Cutting one argument leaves an option without its value, cutting
  // two leaves out the option altogether.
  for (const auto& arguments :
       {with(5, "0"), with(5, "65536"), with(5, "+17666"), with(5, "port"),
        with(9, std::string(64, 'C')), with(9, std::string(63, 'c')), with(0, "--data"),
        std::vector<std::string>(good.begin(), good.end() - 1),
        std::vector<std::string>(good.begin(), good.end() - 2), repeated}) {
    EXPECT_THROW(parse_gateway_options(arguments), std::invalid_argument);
  }
  EXPECT_EQ(read_session_token(TOKEN + "\n"), TOKEN);
  // A missing line feed, one too many, capital digits and an empty line: the input has to be
  // exactly 64 lowercase digits and one line feed, and nothing is trimmed to make it fit.
  for (const std::string& input :
       std::vector<std::string>{TOKEN, TOKEN + "\n\n", std::string(64, 'E') + "\n", "\n"}) {
    EXPECT_THROW(read_session_token(input), std::invalid_argument);
  }
}

}  // namespace
}  // namespace vellox::ollama_gateway
