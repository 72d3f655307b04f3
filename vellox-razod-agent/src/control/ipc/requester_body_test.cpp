/*
 * Drives the requester route by sending raw requests to a test server and checking the status,
 * headers and body of the reply. A fake service replaces the real one: tests set what it returns
 * and read its counters to learn whether a request got past admission. Bodies are built with the
 * program's own canonical writer, so sizes can be worked out to the byte. Most tests end by
 * waiting until both places of the permit gate are free again, because an answer holds its permit
 * until the server has dropped it.
 */
#include "vellox-razod-agent/src/control/ipc/requester_body.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/ai_control_server.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::ipc::requester_body {
namespace {

namespace ccrs = common_compute_requester_service;
using Error = ccrs::CommonComputeRequesterError;
using base::Json;
using namespace std::chrono_literals;
using testing::error_body;

// A requester service that runs every command by `run`, after the allowance held.
class FakeRequester final : public ccrs::CommonComputeRequesterService {
 public:
  std::function<ccrs::Outcome(const ccrs::Request&)> run = [](const ccrs::Request& request) {
    return ccrs::Outcome(Json(base::JsonObject{{"operation", request.command.at("operation")}}));
  };
  // One counter per path, so a test can tell which entry was used. They are atomic because the
  // service runs on server threads while the test reads them.
  std::atomic<int> calls{0};
  std::atomic<int> collected_calls{0};

  ccrs::Outcome execute(const ccrs::CommonComputeRequesterContext&, ccrs::Request request,
                        const std::function<bool()>& permitted) override {
    ++collected_calls;
    if (!permitted()) return Error::Unauthorized;
    return run(request);
  }
  ccrs::Outcome execute_admitted_ai_shared(const ccrs::CommonComputeRequesterContext& context,
                                           ccrs::Request request,
                                           const std::function<bool()>& permitted,
                                           ccrs::OutputAllowance& allowance) override {
    // Counted before the allowance is asked, so a count of 0 means that the service was not
    // reached at all.
    ++calls;
    if (const auto refused = allowance.require(context, permitted)) return *refused;
    return run(request);
  }
  void expire_staging(std::uint64_t) override {}
  void stop() override {}
};

// Writes a request document in canonical form. The padding sits inside the command and only
// changes its size or characters; empty padding leaves the key out.
std::string request_body(std::string_view operation, std::string_view padding = "") {
  base::JsonObject command{{"operation", operation}};
  if (!padding.empty()) command.insert_or_assign("padding", padding);
  return common_compute_runtime::canonical_json(Json(base::JsonObject{
      {"format", "vellox-common-compute-requester-request"},
      {"version", 1},
      {"command", Json(std::move(command))},
  }));
}

class RequesterBodyTest : public ::testing::Test {
 protected:
  // Runs after both members are initialised, although fake_ is declared after server_. The server
  // state shares ownership, so the fake lives on while the server is torn down after it.
  RequesterBodyTest() { server_.state().requester = fake_; }

  testing::RawReply post(std::string_view body, std::string_view extra = "") {
    return server_.send(server_.post(PATH, body, extra));
  }
  // The client can have the whole reply before the server drops the response that holds the
  // permit, so the gate is polled for about a second, 200 times 5 ms.
  void wait_released() {
    for (int i = 0; i < 200 && server_.state().request_class.available() != 2; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(server_.state().request_class.available(), 2u);
  }

  testing::AiControlServer server_;
  std::shared_ptr<FakeRequester> fake_ = std::make_shared<FakeRequester>();
};

TEST_F(RequesterBodyTest, ACommandRunsOnTheActorAndItsSealedResultStreamsBack) {
  // The 200 KiB blob makes the packet longer than three 64 KiB pieces, 196608 bytes, so four must
  // join up without loss.
  const Json result(base::JsonObject{{"job_id", std::string(64, 'c')},
                                     {"blob", std::string(200 * 1024, 'x')},
                                     {"state", "receiving"}});
  std::string seen_operation;
  std::string thread_name;
  fake_->run = [&](const ccrs::Request& request) {
    seen_operation = request.command.at("operation").as_string();
    // Linux limits a thread name to 15 characters and a terminator; the name expected below is
    // exactly that long.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_name = name;
    return ccrs::Outcome(result);
  };
  const testing::RawReply reply = post(request_body("advance"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string expected = common_compute_runtime::canonical_json(result);
  EXPECT_EQ(reply.body, expected);
  EXPECT_EQ(reply.header("content-length"), std::to_string(expected.size()));
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_EQ(seen_operation, "advance");
  EXPECT_EQ(thread_name, "vx-requester-ac");
  wait_released();
}

TEST_F(RequesterBodyTest, HeadRefusalsAnswerBeforeAnythingIsHeldOrRead) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* code;
  };
  const std::string body = request_body("cancel");
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string member = "X-Vellox-Member-Session: " + server_.member_ + "\r\n";
  // The 63-character session fails on its size and the 64-character one on the agent's lookup,
  // though both answer 403. The last case announces 1048577 bytes, one over the limit, and sends
  // none, so the refusal cannot depend on reading them.
  const Case cases[] = {
      {"query string", server_.post(std::string(PATH) + "?x=1", body), 400,
       "common_compute_requester_invalid"},
      {"charset",
       server_.head("POST", PATH,
                    "Content-Type: application/json; charset=utf-8\r\n"
                    "X-Vellox-Product: ai\r\n" +
                        member + length + "\r\n") +
           body,
       400, "common_compute_requester_invalid"},
      {"two products, one ai", server_.post(PATH, body, "X-Vellox-Product: quarn\r\n"), 400,
       "common_compute_requester_invalid"},
      {"no member session",
       server_.head(
           "POST", PATH,
           "Content-Type: application/json\r\nX-Vellox-Product: ai\r\n" + length + "\r\n") +
           body,
       403, "common_compute_requester_unauthorized"},
      {"short member session", server_.post(PATH, body, "", std::string(63, 'b')), 403,
       "common_compute_requester_unauthorized"},
      {"unknown member session", server_.post(PATH, body, "", std::string(64, 'b')), 403,
       "common_compute_requester_unauthorized"},
      {"body over 1 MiB",
       server_.head("POST", PATH,
                    "Content-Type: application/json\r\nX-Vellox-Product: ai\r\n" + member +
                        "Content-Length: 1048577\r\n\r\n"),
       400, "common_compute_requester_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::RawReply reply = server_.send(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body(c.code));
  }
  EXPECT_EQ(fake_->calls, 0);
  wait_released();
}

TEST_F(RequesterBodyTest, AThirdExchangeIsBusyWithoutItsBodyBeingRead) {
  // Both places are taken by the test itself, which also holds them to its end; hence no wait for
  // their release.
  auto first = server_.state().request_class.try_take();
  auto second = server_.state().request_class.try_take();
  // Only the head arrives: a server that waited for the body would never answer.
  const std::string head = server_.head("POST", PATH,
                                        "Content-Type: application/json\r\nX-Vellox-Product: ai\r\n"
                                        "X-Vellox-Member-Session: " +
                                            server_.member_ + "\r\nContent-Length: 100\r\n\r\n");
  const testing::RawReply reply = server_.send(head);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, error_body("common_compute_requester_busy"));
  EXPECT_EQ(fake_->calls, 0);
}

TEST_F(RequesterBodyTest, BodyBoundsAndTheStructuralCount) {
  // A body of exactly 1 MiB reaches the service.
  const std::string skeleton = request_body("advance", "p");
  // The skeleton already has one padding byte, which the + 1 gives back: a skeleton of 120 bytes
  // would need 1048457, making 119 + 1048457 = 1048576.
  const std::string full = request_body("advance", std::string(1048576 - skeleton.size() + 1, 'p'));
  ASSERT_EQ(full.size(), 1048576u);
  EXPECT_EQ(post(full).status, 200);
  EXPECT_EQ(fake_->calls, 1);
  // 4097 structural bytes outside strings are refused before the parser; inside a string they
  // do not count.
  std::string many = R"({"command":{"operation":"advance","x":[)";
  // Seven structural bytes precede the zeros, so the count passes 4096 at the 4090th comma added
  // here.
  for (int i = 0; i < 4096; ++i) many += "0,";
  many += R"(0]},"format":"vellox-common-compute-requester-request","version":1})"
          "\n";
  EXPECT_EQ(post(many).body, error_body("common_compute_requester_invalid"));
  EXPECT_EQ(fake_->calls, 1);
  EXPECT_EQ(post(request_body("advance", std::string(5000, ','))).status, 200);
  EXPECT_EQ(fake_->calls, 2);
  // Not a request document: a wrong format, an unknown operation, a body that is not canonical.
  for (const std::string& bad : {
           std::string(R"({"command":{"operation":"advance"},"format":"other","version":1})"
                       "\n"),
           request_body("launch"),
           std::string(R"({"format":"vellox-common-compute-requester-request", "version":1})"),
       }) {
    EXPECT_EQ(post(bad).body, error_body("common_compute_requester_invalid"));
  }
  EXPECT_EQ(fake_->calls, 2);
  wait_released();
}

TEST_F(RequesterBodyTest, TheResultIsSealedOnlyWithinItsBounds) {
  struct Case {
    const char* name;
    Json result;
    int status;
  };
  // The empty array ends up inside 64 others, at depth 64 counted from a root at 0; one more
  // wrapping puts it at 65.
  Json deep = Json(base::JsonArray{});
  for (int i = 0; i < 64; ++i) deep = Json(base::JsonArray{deep});
  Json deeper = Json(base::JsonArray{deep});
  // With the array that holds them, the 4096 zeros make 4097 values, one more than the walk
  // admits.
  base::JsonArray values;
  for (int i = 0; i < 4096; ++i) values.emplace_back(0);
  // A string of 1048573 letters writes 1048575 bytes and a newline, exactly 1048576. The 524287
  // newlines cost two bytes each, so 1048574 and the quotes already reach 1048576 before the final
  // newline, one byte too many.
  const Case cases[] = {
      // A string of n bytes writes n + 2, plus the newline.
      {"1048575 bytes and the newline", Json(std::string(1048573, 'a')), 200},
      {"one byte longer", Json(std::string(1048574, 'a')), 400},
      {"escapes counted", Json(std::string(524287, '\n')), 400},
      {"depth 64", deep, 200},
      {"depth 65", deeper, 400},
      {"4096 values", Json(values), 400},
      {"negative number", Json(base::JsonObject{{"n", -1}}), 400},
      {"fraction", Json(base::JsonObject{{"n", 0.5}}), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->run = [&](const ccrs::Request&) { return ccrs::Outcome(c.result); };
    const testing::RawReply reply = post(request_body("advance"));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, common_compute_runtime::canonical_json(c.result));
    } else {
      EXPECT_EQ(reply.body, error_body("common_compute_requester_invalid"));
    }
  }
  // The quotes around the text cost 2, the control byte 6, the inner quote and the backslash 2
  // each: 12.
  EXPECT_EQ(length::predict(Json(std::string("\x01\"\\", 3))), 2u + 6 + 2 + 2);
  wait_released();
}

TEST_F(RequesterBodyTest, ServiceErrorsAnswerTheirCodesAndReleaseTheClaim) {
  struct Case {
    Error error;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {Error::Invalid, 400, "common_compute_requester_invalid"},
      {Error::Unauthorized, 403, "common_compute_requester_unauthorized"},
      {Error::Busy, 429, "common_compute_requester_busy"},
      {Error::Conflict, 409, "common_compute_requester_conflict"},
      {Error::Unavailable, 503, "common_compute_requester_unavailable"},
      {Error::Cancelled, 409, "common_compute_requester_cancelled"},
  };
  for (const Case& c : cases) {
    // The error passes back through the actor as the job's own refusal, so each status and code
    // comes from the same mapping the other refusals use.
    fake_->run = [&](const ccrs::Request&) { return ccrs::Outcome(c.error); };
    const testing::RawReply reply = post(request_body("seal"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body(c.code));
  }
  // A job that throws is the actor's failure: Unavailable.
  fake_->run = [](const ccrs::Request&) -> ccrs::Outcome { throw std::runtime_error("job"); };
  EXPECT_EQ(post(request_body("seal")).body, error_body("common_compute_requester_unavailable"));
  // The product's own service refuses every command.
  server_.state().requester = std::make_shared<ccrs::UnavailableRequesterService>();
  EXPECT_EQ(post(request_body("cancel")).body, error_body("common_compute_requester_unavailable"));
  wait_released();
}

TEST_F(RequesterBodyTest, AMemberReplacedWhileTheBodyArrivesIsRefusedAtTheNextTick) {
  const std::string body = request_body("advance");
  const int fd = testing::connect_loopback(server_.port());
  const std::string request = server_.post(PATH, body);
  // Everything but the last byte, then a new member session voids the one in use.
  testing::send_bytes(fd, std::string_view(request).substr(0, request.size() - 1));
  // Long enough for the server to have admitted the request and be waiting in collection, over two
  // of its 50 ms intervals; a sooner swap could be refused at the first lookup and leave the
  // re-check untested.
  std::this_thread::sleep_for(120ms);
  server_.admit();
  const testing::RawReply reply = testing::parse_reply(testing::read_bytes(fd, SIZE_MAX, 5s));
  ::close(fd);
  // 403 rather than 503 shows that the loss of permission ended the read, not a deadline or a
  // closed connection.
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, error_body("common_compute_requester_unauthorized"));
  EXPECT_EQ(fake_->calls, 0);
  wait_released();
}

TEST_F(RequesterBodyTest, APermissionWithdrawnMidStreamClosesTheConnectionShortOfItsLength) {
  // Once the result is sealed, the clock fails from the second read of the connection's thread:
  // the first 64 KiB leave, the next piece finds the permission gone.
  std::atomic<bool> armed{false};
  std::atomic<std::thread::id> actor{};
  // Counts clock reads outside the actor. dispatch makes none between the job's end and the first
  // piece, so read 1 belongs to that piece and read 2 to the next.
  std::atomic<int> after{0};
  server_.state().clock = [&]() -> std::optional<std::uint64_t> {
    // The actor is exempt because it still asks for permission while sealing, after the fake has
    // armed the clock.
    if (armed && std::this_thread::get_id() != actor.load() && ++after >= 2) return std::nullopt;
    return network_runtime::testing::unix_now();
  };
  fake_->run = [&](const ccrs::Request&) {
    actor = std::this_thread::get_id();
    armed = true;
    return ccrs::Outcome(Json(std::string(200 * 1024, 'z')));
  };
  const testing::RawReply reply = post(request_body("result_read"));
  EXPECT_EQ(reply.status, 200);
  // 204800 letters, two quotes and the newline were announced, although only the first piece
  // arrives; the status had already been sent and cannot change.
  EXPECT_EQ(reply.header("content-length"), std::to_string(200 * 1024 + 3));
  EXPECT_EQ(reply.body.size(), 65536u);
  wait_released();
}

TEST_F(RequesterBodyTest, TheCollectedPathServesOtherProducts) {
  // Without native control custody the route collects the body and asks the requester context
  // of the product named; quarn without an authorization is not a requester.
  const std::string body = request_body("advance");
  // This request names no member session either; the collected path hands that gap to the agent
  // instead of refusing it itself.
  const std::string quarn =
      server_.head("POST", PATH,
                   "Content-Type: application/json\r\nX-Vellox-Product: quarn\r\n"
                   "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n") +
      body;
  EXPECT_EQ(server_.send(quarn).body, error_body("common_compute_requester_unauthorized"));
  // Without a product header the route is not the AI one, and the media type is tested before the
  // body is parsed, so the answer is 415 even for a valid body.
  const std::string text =
      server_.head("POST", PATH,
                   "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n") +
      body;
  const testing::RawReply wrong_type = server_.send(text);
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(wrong_type.body, error_body("unsupported_media_type"));
  EXPECT_EQ(fake_->collected_calls, 0);
}

}  // namespace
}  // namespace vellox_razod_agent::ipc::requester_body
