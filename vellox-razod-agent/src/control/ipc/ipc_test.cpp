/*
 * Drives the control server over real sockets and checks the bytes it sends back. A fixture starts
 * a server on a free port over an agent with its own database in a temporary directory; helpers
 * write a raw request, read until the server closes the connection, and split the answer into
 * status, head and body. Tests compare those parts with exact error bodies or canonical JSON, and
 * look behind the server through the shared agent, its permit gates and the custody's byte count.
 * The agent's lock is shared with the serving threads, so a test must let go of it before sending
 * a request. A few tests call the dispatcher, the token functions or the download list writer
 * directly, without a socket.
 */
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/testing/socket_flood.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/core_control/core_control.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::ipc {
namespace {

namespace nr = network_runtime;
using namespace std::chrono_literals;

// Sixty-four lower-case hex digits, the shape parse_session_token accepts; it decodes to 32 bytes
// of 0xaa. Tests that need a wrong but well-formed token use the digit b instead.
const std::string TOKEN(64, 'a');

// Binds the client to `source` before connecting, so the server sees that address as its peer;
// this is how a test arrives from 127.0.0.2. The local port stays zero, which lets the kernel pick
// one. The checks are EXPECT, since ASSERT cannot be used in a function that returns a value. The
// caller owns the descriptor and must close it.
int connect_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  return fd;
}

// Loops because send may take part of the bytes. It gives up quietly on an error: the server may
// answer or close before it has read the whole request, and the test then judges the reply, not
// the sending. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
// SIGPIPE that would end the test process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads until the peer closes or the connection fails, which ends because a connection carries one
// request and is then closed. An empty result therefore means that the connection was closed
// unanswered, and the connection cap test relies on that.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// A status of 0 means that no complete response head arrived, as when the server closes a
// connection without an answer.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// The status is the three characters after the nine of "HTTP/1.1 ", so "HTTP/1.1 503" gives 503,
// and the 12-byte minimum makes sure all three are there. `head` keeps the status line and the
// fields without the blank line; `body` starts four bytes past the position found, after that
// blank line.
Reply parse_reply(const std::string& raw) {
  Reply reply;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}

// Gives each test its own agent and a running server without a custody. Tests that need other
// conditions call start() again or bind a new server over the same agent_.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(nullptr); }

  // Replaces the server and the agent together. The old server goes first, so nothing serves while
  // the new agent is built, and the raised generation number selects a fresh database directory:
  // state-1 for the first call, state-2 for the next. Sessions and downloads of the earlier agent
  // do not carry over, so a test reads its member session after its last call to start().
  void start(std::shared_ptr<ControlCustody> custody, bool with_common_state = false) {
    server_.reset();
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(
            dir_.path() / ("state-" + std::to_string(++generation_)) / "agent-state.db",
            std::nullopt)));
    // This primary registration makes quarn a live product from the beginning, with version 1.2.3
    // and build 7. Tests that register quarn again must therefore present the session that belongs
    // to it.
    const auto primary = nr::NetworkProductRegistration::primary(nr::NetworkProductNamespace::Quarn,
                                                                 "1.2.3", 7, "linux-x64");
    nr::SharedNetworkAgent shared =
        nr::SharedNetworkAgent::new_leased(std::move(downloads), primary, now());
    if (with_common_state) {
      platform_contract::CommonAgentStateError error(
          platform_contract::CommonAgentStateError::Kind::Storage);
      auto store = platform_contract::CommonAgentStateStore::open(
          dir_.path() / ("common-" + std::to_string(generation_)) / "common-agent-state.sqlite",
          error);
      // The call consumes the agent and returns the one with the store attached, hence the move
      // out and the assignment back to the same variable.
      shared = std::move(shared).with_common_state_store(std::move(store), now());
    }
    agent_ = std::make_shared<SharedAgent>(std::move(shared));
    // Port 0 takes any free port, so test processes can run side by side; the real number is read
    // back through port(). The test keeps its own reference to the agent, to read sessions and
    // change state behind the server's back.
    server_ = LoopbackIpcServer::bind_shared_on_port(agent_, TOKEN, 0, std::move(custody));
  }

  // Unix seconds from the system clock, the same unit in which the agent takes the time for its
  // registrations and stores.
  static std::uint64_t now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

  // The server accepts this exact text as its host, with the number and not the name localhost. It
  // depends on the port, so it has to be built after the bind and again after a restart.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string good_headers() const {
    return "Host: " + host() + "\r\nX-Vellox-Razod-Session: " + TOKEN + "\r\n";
  }

  // One connection for one request, because the server closes after its answer. A connection
  // closed unanswered comes back as status 0 and not as a test failure, so the caller has to check
  // the status.
  Reply exchange(const std::string& request, const char* source = "127.0.0.1") {
    const int fd = connect_from(source, server_->port());
    send_all(fd, request);
    Reply reply = parse_reply(read_all(fd));
    ::close(fd);
    return reply;
  }

  // Content type and length are added only for a body that is not empty. A test that wants to
  // announce a length without sending a body, or to use another content type, leaves `body` empty
  // and writes those lines into `extra`, which goes in before the blank line.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\n" + good_headers() + extra;
    if (!body.empty()) {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    return exchange(text + "\r\n" + body);
  }

  // The line feed at the end belongs to the canonical form; comparing the whole body also shows
  // that an error carries no member besides its code.
  static std::string error_body(std::string_view code) {
    return "{\"error\":\"" + std::string(code) + "\"}\n";
  }

  // Members are destroyed in reverse order, so the server goes first, then this reference to the
  // agent, and the directory with the open databases last. Keep that order when adding members.
  base::testing::TempDir dir_;
  int generation_ = 0;
  std::shared_ptr<SharedAgent> agent_;
  std::unique_ptr<LoopbackIpcServer> server_;
};

// Sends requests that break one or two rules of the gate; where two are broken, the expected code
// tells which check runs first.
TEST_F(ControlServerTest, GateRefusesInTableOrder) {
  const std::string host = this->host();
  const std::string token = "X-Vellox-Razod-Session: " + TOKEN + "\r\n";
  struct Case {
    const char* name;
    const char* source;
    std::string request;
    int status;
    const char* code;
  };
  // The wrong host with a wrong token must give 400 invalid_host, not 401, which places the host
  // check before the token check. Repeated host or token fields are refused even when both copies
  // are right, because a value counts only when its header occurs once. The last case is a request
  // in good order from another loopback address and must pass with 200.
  const std::vector<Case> cases = {
      {"foreign peer without token beats the token check", "127.0.0.1",
       "GET /razod/v2/status HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 401, "unauthorized"},
      {"wrong host and wrong token: host first", "127.0.0.1",
       "GET /razod/v2/status HTTP/1.1\r\nHost: localhost:1\r\nX-Vellox-Razod-Session: " +
           std::string(64, 'b') + "\r\n\r\n",
       400, "invalid_host"},
      {"localhost with the port", "127.0.0.1",
       "GET /razod/v2/status HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) +
           "\r\n" + token + "\r\n",
       400, "invalid_host"},
      {"host without the port", "127.0.0.1",
       "GET /razod/v2/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n", 400,
       "invalid_host"},
      {"host sent twice", "127.0.0.1",
       "GET /razod/v2/status HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n" + token +
           "\r\n",
       400, "invalid_host"},
      {"upper-case token", "127.0.0.1",
       "GET /razod/v2/status HTTP/1.1\r\nHost: " + host +
           "\r\nX-Vellox-Razod-Session: " + std::string(64, 'A') + "\r\n\r\n",
       401, "unauthorized"},
      {"token sent twice", "127.0.0.1",
       "GET /razod/v2/status HTTP/1.1\r\nHost: " + host + "\r\n" + token + token + "\r\n", 401,
       "unauthorized"},
      {"origin null", "127.0.0.1",
       "GET /razod/v2/status HTTP/1.1\r\nHost: " + host + "\r\n" + token + "Origin: null\r\n\r\n",
       403, "browser_origin_forbidden"},
      {"preflight", "127.0.0.1",
       "OPTIONS /razod/v2/status HTTP/1.1\r\nHost: " + host + "\r\n" + token +
           "Access-Control-Request-Method: POST\r\n\r\n",
       403, "browser_origin_forbidden"},
      {"absolute target", "127.0.0.1",
       "GET http://" + host + "/razod/v2/status HTTP/1.1\r\nHost: " + host + "\r\n" + token +
           "\r\n",
       400, "invalid_target"},
      {"a peer of 127.0.0.2 passes", "127.0.0.2",
       "GET /razod/v2/status HTTP/1.1\r\nHost: " + host + "\r\n" + token + "\r\n", 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = exchange(c.request, c.source);
    EXPECT_EQ(reply.status, c.status);
    // A null code marks the case that passes; its body is a status document that depends on the
    // agent, so just the status and the common headers are checked.
    if (c.code) {
      EXPECT_EQ(reply.body, error_body(c.code));
    }
    // The field names are searched in lower case exactly as the server writes them. Refusals and
    // documents alike must carry both headers.
    EXPECT_NE(reply.head.find("content-type: application/json"), std::string::npos);
    EXPECT_NE(reply.head.find("connection: close"), std::string::npos);
  }
}

TEST_F(ControlServerTest, IpvFourMappedPeerIsNotLoopback) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The test needs a host that offers IPv6 sockets; without them it stops here.
  ASSERT_GE(fd, 0);
  // The server listens on IPv4 only; a mapped-address peer never reaches it. What the gate sees
  // from such a peer is checked through the address test itself.
  ::close(fd);
  RequestHead head;
  // The peer field is a sockaddr_storage, large enough and suitably aligned for an address of
  // either family, so it can be filled in as an IPv6 address in place.
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&head.peer);
  v6->sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6->sin6_addr);
  // No parser runs here, so the head is given as parse_head would leave it: names in lower case,
  // and target and path both set. Host and token are right, which leaves the peer address as the
  // one reason for a refusal.
  head.method = "GET";
  head.target = head.path = "/razod/v2/status";
  head.headers = {{"host", host()}, {"x-vellox-razod-session", TOKEN}};
  // Announces no body and fails the test if it is collected while `readable` is false. That shows
  // a refusal by the gate comes before the body is touched.
  struct NoBody final : BodyReader {
    bool readable = false;
    BodyOutcome collect(std::size_t, std::chrono::steady_clock::time_point,
                        std::chrono::milliseconds, const std::function<bool()>&,
                        std::string&) override {
      if (!readable) ADD_FAILURE() << "the body was read";
      return BodyOutcome::Complete;
    }
    bool announces_no_body() const override { return true; }
  } body;
  const IpcResponse mapped = dispatch_request(server_->state(), head, body);
  EXPECT_EQ(mapped.status, 403);
  EXPECT_EQ(mapped.body, error_body("loopback_required"));
  ::inet_pton(AF_INET6, "::1", &v6->sin6_addr);
  // With the plain IPv6 loopback address the same head must get through. DELETE makes that
  // visible: 405 is an answer of the route and not one of the gate's refusals. Collecting the body
  // is allowed from here on, since the request is expected to go past the gate.
  head.method = "DELETE";
  body.readable = true;
  EXPECT_EQ(dispatch_request(server_->state(), head, body).status, 405);  // past the gate
}

TEST(SessionToken, ParsesOnlyLowerHex) {
  EXPECT_THROW(parse_session_token(std::string(64, 'A')), IpcFailure);
  EXPECT_THROW(parse_session_token(std::string(63, 'a')), IpcFailure);
  // Two digits make one byte, so 62 zeros fill bytes 0 to 30 and "ff" becomes byte 31, the last
  // one.
  const auto token = parse_session_token(std::string(62, '0') + "ff");
  EXPECT_EQ(token[31], 0xff);
  EXPECT_TRUE(token_matches(token, std::string(62, '0') + "ff"));
  // Upper-case digits denote the same bytes but are still no match; the presented text has to be
  // in the lower-case form as well.
  EXPECT_FALSE(token_matches(token, std::string(62, '0') + "FF"));
  // Here the difference is a single bit in the last byte, so a comparison that stopped early would
  // miss it.
  EXPECT_FALSE(token_matches(token, std::string(62, '0') + "fe"));
}

TEST_F(ControlServerTest, RoutesAnswerTheirDocumentsAndErrors) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* code;  // null: a document
  };
  // Paths match byte for byte: a slash at the end, a capital letter or a percent-encoded letter
  // gives 404, while a known path with a wrong method gives 405. Download ids need 32 lower-case
  // hex digits, so 31 digits or capitals are 404 as well. The product bodies separate three
  // failures: "{" is not JSON, "{ }" is JSON but not canonical, and {"format":1} with its line
  // feed is canonical but no registration.
  const std::vector<Case> cases = {
      {"GET", "/razod/v2/status", "", 200, nullptr},
      {"GET", "/razod/v2/status/", "", 404, "not_found"},
      {"GET", "/razod/v2/Status", "", 404, "not_found"},
      {"GET", "/razod/v2/%73tatus", "", 404, "not_found"},
      {"GET", "/razod/v2/products", "", 404, "not_found"},
      {"DELETE", "/razod/v2/status", "", 405, "method_not_allowed"},
      {"GET", "/razod/v2/status", "x", 400, "unexpected_body"},
      {"GET", "/razod/v2/native-model", "x", 400, "unexpected_request_body"},
      {"GET", "/razod/v2/native-model", "", 409, "native_model_not_admitted"},
      {"GET", "/razod/v2/network", "", 200, nullptr},
      {"GET", "/razod/v2/downloads", "", 403, "content_namespace_forbidden"},
      {"GET", "/razod/v2/contribution", "", 503, "contribution_unavailable"},
      // Without the product and member headers the inference body classes refuse at the head.
      {"GET", "/razod/v2/inference/authority", "", 403, "inference_authority_unauthorized"},
      {"POST", "/razod/v2/inference/run", "", 400, "invalid_contract"},
      {"GET", "/razod/v2/smart-offload/previews/" + std::string(63, 'a'), "", 404, "not_found"},
      {"POST", "/razod/v2/downloads/" + std::string(32, 'A') + "/cancel", "", 404, "not_found"},
      {"POST", "/razod/v2/downloads/" + std::string(31, 'a') + "/cancel", "", 404, "not_found"},
      {"POST", "/razod/v2/downloads/" + std::string(32, 'a') + "/pause", "", 404, "not_found"},
      {"POST", "/razod/v2/downloads/" + std::string(32, 'a') + "/cancel", "", 403,
       "content_namespace_forbidden"},
      {"POST", "/razod/v2/products", "{\"format\":1}\n", 400, "invalid_product_registration"},
      {"POST", "/razod/v2/products", "{ }", 400, "noncanonical_json"},
      {"POST", "/razod/v2/products", "{", 400, "invalid_json"},
      {"POST", "/razod/v2/products/release",
       "{\"format\":\"x\",\"product\":\"fennet\",\"version\":1}\n", 409,
       "network_product_inactive"},
      {"POST", "/razod/v2/products/release",
       "{\"format\":\"x\",\"product\":\"quarn\",\"version\":1}\n", 400,
       "network_product_invalid_release"},
      // No AI member, no content binding authority: the coverage gate refuses.
      {"POST", "/razod/v2/k2k/coverage/authorizations", "{}\n", 403,
       "k2k_coverage_removal_unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply reply = request(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.code) {
      EXPECT_EQ(reply.body, error_body(c.code));
    } else {
      // The documents depend on the agent's state, so their form is checked and not their values.
      // Parsing and writing back must give the same bytes, which holds only for sorted members, no
      // extra spaces and a single line feed at the end.
      EXPECT_EQ(reply.body.back(), '\n');
      EXPECT_EQ(control_canonical(base::parse_json(reply.body)), reply.body);
    }
  }
  // A content type with a parameter is not JSON here.
  const Reply charset = request("POST", "/razod/v2/products", "",
                                "Content-Type: application/json; charset=utf-8\r\n"
                                "Content-Length: 3\r\n\r\n{}\n");
  // The extra text above brings its own blank line and the three-byte body, a pair of braces and a
  // line feed. The body argument stays empty, so the helper adds no second content type or length.
  EXPECT_EQ(charset.status, 415);
}

TEST_F(ControlServerTest, QuarnRegistrationIssuesSessionsThatRenewAndRelease) {
  // The members stand in key order with a line feed at the end, because a body in another form is
  // refused as noncanonical before its meaning is considered.
  const std::string registration =
      "{\"app_build\":3,\"app_version\":\"2.0.0\",\"format\":\"vellox-razod-product-registration\","
      "\"lease_seconds\":60,\"platform\":\"linux-x64\",\"product\":\"quarn\",\"version\":1}\n";
  // The owner's own quarn registration is live: another needs its session.
  EXPECT_EQ(request("POST", "/razod/v2/products", registration).body,
            error_body("network_product_unauthorized"));
  // A canonical body the typed reading would write back otherwise (a null optional member).
  EXPECT_EQ(
      request("POST", "/razod/v2/products",
              "{\"adapter_version\":null,\"app_build\":3,\"app_version\":\"2.0.0\",\"format\":"
              "\"vellox-razod-product-registration\",\"lease_seconds\":60,\"platform\":"
              "\"linux-x64\",\"product\":\"quarn\",\"version\":1}\n")
          .body,
      error_body("noncanonical_json"));
  // The guard from lock() is a temporary and lets go at the end of this statement. Held in a
  // variable, it would keep the mutex while the next request waits for it on a server thread, and
  // the test would hang.
  const std::string own = *agent_->lock().value()->own_member_session();
  const Reply first = request("POST", "/razod/v2/products", registration,
                              "X-Vellox-Member-Session: " + own + "\r\n");
  ASSERT_EQ(first.status, 200) << first.body;
  const base::Json receipt = base::parse_json(first.body);
  EXPECT_EQ(receipt.as_object().find("format")->as_string(), "vellox-razod-member-session");
  const std::string session = receipt.as_object().find("member_session")->as_string();
  EXPECT_TRUE(nr::valid_member_session(session));
  // One entry remains for quarn, and it shows build 3 and version 2.0.0 in place of the owner's 7
  // and 1.2.3: a registration with a valid session replaces the live one instead of adding a
  // second.
  EXPECT_EQ(base::write_json(*receipt.as_object().find("network")->as_object().find("products")),
            "[{\"app_build\":3,\"app_version\":\"2.0.0\",\"platform\":\"linux-x64\","
            "\"product\":\"quarn\"}]");
  // The new session renews; once it has been presented the owner's first one is void.
  const Reply renewed = request("POST", "/razod/v2/products", registration,
                                "X-Vellox-Member-Session: " + session + "\r\n");
  ASSERT_EQ(renewed.status, 200);
  // This newest session is the one the release below has to present.
  const std::string next =
      base::parse_json(renewed.body).as_object().find("member_session")->as_string();
  EXPECT_EQ(request("POST", "/razod/v2/products", registration,
                    "X-Vellox-Member-Session: " + own + "\r\n")
                .body,
            error_body("network_product_unauthorized"));
  // A release names its product in the body, while the right to release it comes from the member
  // session header.
  const std::string release =
      "{\"format\":\"vellox-razod-product-release\",\"product\":\"quarn\","
      "\"version\":1}\n";
  // Sixty-four capitals are not a valid session, so the answer is 403. The product must stay
  // registered, or the release with the right session that follows would not succeed.
  EXPECT_EQ(request("POST", "/razod/v2/products/release", release,
                    "X-Vellox-Member-Session: " + std::string(64, 'A') + "\r\n")
                .status,
            403);
  const Reply released = request("POST", "/razod/v2/products/release", release,
                                 "X-Vellox-Member-Session: " + next + "\r\n");
  ASSERT_EQ(released.status, 200);
  EXPECT_EQ(base::write_json(*base::parse_json(released.body)
                                  .as_object()
                                  .find("network")
                                  ->as_object()
                                  .find("products")),
            "[]");
  // With no product left a quarn registration needs no session again.
  EXPECT_EQ(request("POST", "/razod/v2/products", registration).status, 200);
}

TEST_F(ControlServerTest, ComputeAuthorizationsRenewalsAndActivity) {
  const std::string own = *agent_->lock().value()->own_member_session();
  // Product and session go together: the session belongs to quarn, and a case below sends it under
  // another product name to be refused.
  const std::string headers = "X-Vellox-Product: quarn\r\nX-Vellox-Member-Session: " + own + "\r\n";
  const nr::CommonComputeProductAuthorization authorization =
      nr::testing::authorization(nr::NetworkProductNamespace::Quarn);
  // The same bytes serve for the case with the wrong caller and for the accepted request, so the
  // headers alone make the difference between 403 and 200.
  const std::string body = control_canonical(authorization.to_json());
  // Refusals: the parser's version rule, the document's own rules, the caller.
  base::Json version_two_with_policy = authorization.to_json();
  // An availability policy does not belong in a version 2 document, so the parser refuses it. Such
  // a failure answers with the code that begins with "invalid".
  version_two_with_policy["availability"] =
      common_compute_availability::CommonComputeAvailabilityPolicy{}.to_json();
  nr::CommonComputeProductAuthorization relative = authorization;
  // A bare file name instead of an absolute path still parses, but breaks the document's own
  // rules. That answers with the code that ends in "invalid", so the two codes tell parsing from
  // validation.
  relative.broker_executable = "signer";
  const struct {
    std::string body, headers;
    int status;
    const char* code;
  } refusals[] = {
      {control_canonical(version_two_with_policy), headers, 400,
       "invalid_common_compute_product_authorization"},
      {"{\"format\":1}\n", headers, 400, "invalid_common_compute_product_authorization"},
      {control_canonical(relative.to_json()), headers, 400,
       "common_compute_product_authorization_invalid"},
      {body, "X-Vellox-Product: ai\r\nX-Vellox-Member-Session: " + own + "\r\n", 403,
       "common_compute_product_unauthorized"},
  };
  for (const auto& refusal : refusals) {
    const Reply reply =
        request("POST", "/razod/v2/compute/product-authorizations", refusal.body, refusal.headers);
    EXPECT_EQ(reply.status, refusal.status);
    EXPECT_EQ(reply.body, error_body(refusal.code));
  }
  // Four refused authorizations must leave the activity unavailable; the accepted one below is
  // what makes this same request answer 200.
  EXPECT_EQ(request("GET", "/razod/v2/compute/provider-activity", "", headers).body,
            error_body("common_compute_activity_unavailable"));

  const Reply accepted = request("POST", "/razod/v2/compute/product-authorizations", body, headers);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The receipt is compared byte for byte, so a change to a member or to the order of the members
  // shows here.
  EXPECT_EQ(accepted.body,
            "{\"accepted\":true,\"format\":\"vellox-common-compute-product-authorization-"
            "receipt\",\"product\":\"quarn\",\"version\":2}\n");
  const Reply activity = request("GET", "/razod/v2/compute/provider-activity", "", headers);
  ASSERT_EQ(activity.status, 200) << activity.body;
  const base::Json snapshot = base::parse_json(activity.body);
  // An accepted authorization is enough for a snapshot, but its state is "unknown" and its
  // sequence null as long as no activity has been seen.
  EXPECT_EQ(snapshot.at("state").as_string(), "unknown");
  EXPECT_TRUE(snapshot.at("sequence").is_null());
  EXPECT_EQ(request("GET", "/razod/v2/compute/provider-activity", "x", headers).body,
            error_body("unexpected_request_body"));
  // This agent was started without a common state store, and the requester's activity stays
  // unavailable even with the authorization accepted. The later test that starts with a store gets
  // a document from the same route.
  EXPECT_EQ(request("GET", "/razod/v2/compute/requester-activity", "", headers).body,
            error_body("common_compute_activity_unavailable"));
  // Without the member session the answer is unauthorized and not unavailable, so the caller is
  // checked before the activity is looked for.
  EXPECT_EQ(
      request("GET", "/razod/v2/compute/requester-activity", "", "X-Vellox-Product: quarn\r\n")
          .body,
      error_body("common_compute_activity_unauthorized"));

  // A renewal names the stored registration exactly and carries the authorization.
  const nr::NetworkProductRegistration stored =
      agent_->lock().value()->registered().at(nr::NetworkProductNamespace::Quarn).registration;
  // Takes the registration from the agent itself, since the renewal has to repeat the stored one
  // exactly; values typed into the test could drift from those the fixture registers.
  const nr::NetworkProductRenewal renewal{.authorization = authorization,
                                          .format = "vellox-razod-product-renewal",
                                          .registration = stored,
                                          .version = 1};
  // A null audience means the same as none once read into the typed renewal, which would be
  // written back without it. The bytes then differ from those received, and the body is refused as
  // noncanonical.
  base::Json padded = renewal.to_json();
  padded["registration"]["audience"] = nullptr;
  EXPECT_EQ(request("POST", "/razod/v2/products/renew", control_canonical(padded), headers).body,
            error_body("noncanonical_json"));
  EXPECT_EQ(request("POST", "/razod/v2/products/renew", "{}\n", headers).body,
            error_body("invalid_product_renewal"));
  // The two refused renewals before this one must not have used up the session: the same headers
  // are still accepted here.
  const Reply renewed =
      request("POST", "/razod/v2/products/renew", control_canonical(renewal.to_json()), headers);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(base::parse_json(renewed.body).at("format").as_string(), "vellox-razod-member-session");
}

TEST_F(ControlServerTest, QuarnPullsStartCacheDownloadsUnderDerivedKeys) {
  const std::string own = *agent_->lock().value()->own_member_session();
  const std::string quarn = "X-Vellox-Product: quarn\r\nX-Vellox-Member-Session: " + own + "\r\n";
  const std::string key = "Idempotency-Key: pull-runtime-0001\r\n";
  // The good body that most of the refusals below share. The digest has the full 64 digits, and
  // the family is one the agent accepts; the last refusal changes nothing but the family.
  const std::string pull =
      "{\"artifact_sha256\":\"" + std::string(64, 'a') +
      "\",\"family\":\"granite-frames-5307-kx42\",\"format\":\"vellox-quarn-runtime-pull-v1\"}\n";
  struct Refusal {
    std::string target, body, headers;
    int status;
    const char* code;
  };
  // Each entry departs from the good request in one point: the body, a key that is too short, no
  // key, no member session, or an unknown family. That way the expected code can be traced to one
  // rule.
  const std::vector<Refusal> refusals = {
      {"/razod/v2/quarn/runtimes", "{\"family\":1}\n", quarn + key, 400, "invalid_contract"},
      {"/razod/v2/quarn/runtimes", pull, quarn + "Idempotency-Key: short\r\n", 400,
       "invalid_idempotency_key"},
      {"/razod/v2/quarn/runtimes", pull, quarn, 400, "invalid_idempotency_key"},
      {"/razod/v2/quarn/runtimes", pull, key + "X-Vellox-Product: quarn\r\n", 403,
       "quarn_module_namespace_forbidden"},
      {"/razod/v2/quarn/runtimes",
       "{\"artifact_sha256\":\"" + std::string(64, 'a') +
           "\",\"family\":\"other-runtime\",\"format\":\"vellox-quarn-runtime-pull-v1\"}\n",
       quarn + key, 400, "invalid_command"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.body + refusal.headers);
    const Reply reply = request("POST", refusal.target, refusal.body, refusal.headers);
    EXPECT_EQ(reply.status, refusal.status);
    EXPECT_EQ(reply.body, error_body(refusal.code));
  }
  const Reply started = request("POST", "/razod/v2/quarn/runtimes", pull, quarn + key);
  // The answer is 202 because the pull has been started and not finished; the id in it is the
  // handle for the routes below.
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = base::parse_json(started.body).at("id").as_string();
  // The same client key again is the same download; the content list never shows it.
  const Reply again = request("POST", "/razod/v2/quarn/runtimes", pull, quarn + key);
  EXPECT_EQ(base::parse_json(again.body).at("id").as_string(), id);
  // Read from the agent and not over HTTP: two pulls with one client key have left a single
  // record.
  EXPECT_EQ(agent_->lock().value()->downloads().ipc_downloads().downloads.size(), 1u);
  const std::string item = "/razod/v2/quarn/runtimes/" + id;
  EXPECT_EQ(request("POST", item + "/status", "", quarn).status, 200);
  // The id exists, but as a runtime. Asked for as a module it must look unknown, which keeps the
  // two kinds of download apart.
  EXPECT_EQ(request("POST", "/razod/v2/quarn/modules/" + id + "/status", "", quarn).body,
            error_body("download_not_found"));
  // An action the route does not know, or none, answers not_found, which is a different code from
  // download_not_found for an id that is missing.
  EXPECT_EQ(request("POST", item + "/pause", "", quarn).body, error_body("not_found"));
  EXPECT_EQ(request("POST", item, "", quarn).body, error_body("not_found"));
  // The download has only been started, so there is nothing to materialize yet; the refusal is
  // about its state and not about the id or the caller.
  EXPECT_EQ(request("POST", item + "/materialize", "", quarn).body,
            error_body("invalid_transition"));
  // Cancelling comes last because it changes the record the checks above rely on.
  const Reply cancelled = request("POST", item + "/cancel", "", quarn);
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(base::parse_json(cancelled.body).at("id").as_string(), id);
}

TEST_F(ControlServerTest, PoisonedLockAnswersStateCorruptEverywhere) {
  // The poison flag is set directly, without an exception. The temporary guard frees the mutex at
  // the end of the statement, so the requests below do not wait; they find the agent unavailable.
  agent_->lock()->poison();
  // The path does not exist and would give 404 on a healthy agent. Answering 500 for three methods
  // shows that the poisoned lock is noticed before the route table is consulted.
  for (const char* method : {"GET", "DELETE", "POST"}) {
    const Reply reply = request(method, "/razod/v2/no-such-route");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, error_body("state_corrupt"));
  }
}

// The same fixture with a custody behind the server, so that requests pass through body permits
// and response reservations which the tests can count.
class ControlCustodyTest : public ControlServerTest {
 protected:
  void SetUp() override {
    // A budget of 2^30 bytes, one gibibyte, is far beyond these small answers. A refused request
    // then points to the permits or to a withdrawn permission and not to a lack of memory.
    custody_ = std::make_shared<ByteBudgetCustody>(std::size_t{1} << 30);
    start(custody_);
  }
  // The same object the server uses. Withdrawing permission here takes effect on the running
  // server, and the reserved byte count read here is the server's own.
  std::shared_ptr<ByteBudgetCustody> custody_;
};

TEST_F(ControlCustodyTest, ThirdConcurrentBodyIsRefusedUnread) {
  // Two clients announce bodies and stall: each holds a permit while its body is awaited.
  const std::string stalled = "POST /razod/v2/downloads HTTP/1.1\r\n" + good_headers() +
                              "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  // Both heads are complete and announce 100 bytes, but a single byte of body follows, so each
  // request sits in its body collection with a permit taken.
  const int first = connect_from("127.0.0.1", server_->port());
  const int second = connect_from("127.0.0.1", server_->port());
  send_all(first, stalled);
  send_all(second, stalled);
  // Waits until both server threads have taken their permits, at most 500 rounds of 5 ms or about
  // 2.5 seconds. Sending the third request earlier could let it take one of the two permits
  // itself.
  for (int i = 0; i < 500 && server_->state().control_bodies.available() > 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server_->state().control_bodies.available(), 0u);
  // The third announces a body it never sends; its empty 503 comes at once.
  const auto started = std::chrono::steady_clock::now();
  const Reply third = exchange("POST /razod/v2/downloads HTTP/1.1\r\n" + good_headers() +
                               "Content-Type: application/json\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A refusal for want of a permit has no error document and no content type, unlike the gate's
  // refusals, which carry JSON.
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, "");
  EXPECT_EQ(third.head.find("content-type"), std::string::npos);
  ::close(first);
  ::close(second);
  // The server threads notice the closed clients on their own, so the permits come back a little
  // later. Both must return, along with the reserved memory, or later requests would find fewer
  // free.
  for (int i = 0; i < 500 && server_->state().control_bodies.available() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server_->state().control_bodies.available(), 2u);
  EXPECT_EQ(custody_->reserved_bytes(), 0u);
}

TEST_F(ControlCustodyTest, BodyRulesAndLimits) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string extra;
    int status;
    const char* code;
  };
  // The limits are tested at their edge: 8193 bytes for a download are too large, while 8192 pass
  // the limit and then fail as JSON, being just spaces. For the model start 4097 bytes are too
  // many. A content length of 0 counts as no body. With a custody in place, a request that is not
  // a known control path gets 503, where the plain server answers 404 or 405.
  const std::vector<Case> cases = {
      {"GET", "/razod/v2/status", "", "Content-Length: 0\r\n", 200, nullptr},
      {"GET", "/razod/v2/status", "", "Content-Length: 1\r\n", 400, "unexpected_body"},
      {"GET", "/razod/v2/status", "", "Transfer-Encoding: chunked\r\n", 400, "unexpected_body"},
      {"GET", "/razod/v2/status?", "", "", 404, "not_found"},
      {"PUT", "/razod/v2/status", "", "", 503, "native_control_path_unqualified"},
      {"POST", "/razod/v2/downloads/xyz/cancel", "", "", 503, "native_control_path_unqualified"},
      {"POST", "/razod/v2/downloads", std::string(8193, ' '), "", 413, "request_too_large"},
      {"POST", "/razod/v2/native-model/start", std::string(4097, ' '), "", 413,
       "request_too_large"},
      {"POST", "/razod/v2/downloads", std::string(8192, ' '), "Idempotency-Key: k\r\n", 400,
       "invalid_json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.extra);
    const Reply reply = request(c.method, c.target, c.body, c.extra);
    EXPECT_EQ(reply.status, c.status);
    if (c.code) {
      EXPECT_EQ(reply.body, error_body(c.code));
    }
  }
  // Successful, refused and oversized requests have gone through by now, and none may have kept a
  // permit or a reservation.
  EXPECT_EQ(server_->state().control_bodies.available(), 2u);
  EXPECT_EQ(custody_->reserved_bytes(), 0u);
  // Without product inference the product routes are not control paths.
  custody_ = std::make_shared<ByteBudgetCustody>(std::size_t{1} << 30, false);
  // The custody is handed over at the bind, so a different one needs a new server.
  start(custody_);
  EXPECT_EQ(request("POST", "/razod/v2/products", "{}\n").body,
            error_body("native_control_path_unqualified"));
  // A refused reservation holds nothing and answers the empty 503.
  custody_->withdraw(true);
  // No restart is needed here: the server holds the same custody object, and the withdrawal
  // applies to the next reservation it asks for.
  const Reply refused = request("GET", "/razod/v2/status");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "");
}

// The download runtime's control custody, read once as the server binds: it must agree with the
// resource owner, and a custody the native core does not back gives no response memory.
TEST_F(ControlServerTest, TheRuntimesControlCustodyIsReadAtBindAndChecked) {
  // Reports a control custody (or fails) instead of the plain repository's none.
  struct Reporting final : IpcAgent {
    // Apart from the custody question, the calls below are passed on to this ordinary
    // implementation, so the server sees normal downloads.
    PlainDownloads plain;
    // Runs when the custody is asked for. It may return a handle, return none or throw, and so
    // stands for three kinds of runtime.
    std::function<std::optional<repository::ControlCustodyHandle>()> custody;
    explicit Reporting(std::unique_ptr<state::Agent> agent) : plain(std::move(agent)) {}
    state::AgentStatus ipc_status() override { return plain.ipc_status(); }
    state::DownloadList ipc_downloads() override { return plain.ipc_downloads(); }
    state::DownloadRecord ipc_start_download(const state::PullCommand& command,
                                             std::string_view key) override {
      return plain.ipc_start_download(command, key);
    }
    state::DownloadRecord ipc_cancel_download(std::string_view id) override {
      return plain.ipc_cancel_download(id);
    }
    state::DownloadRecord ipc_resume_download(std::string_view id) override {
      return plain.ipc_resume_download(id);
    }
    state::DownloadRecord ipc_discard_download(std::string_view id) override {
      return plain.ipc_discard_download(id);
    }
    std::optional<repository::ControlCustodyHandle> ipc_control_custody() override {
      return custody();
    }
    origin::OriginPlan ipc_verified_materialized_model_plan_admitted(
        std::string_view id, const repository::Admission& admission) override {
      return plain.ipc_verified_materialized_model_plan_admitted(id, admission);
    }
  };
  common_compute_resources::ActivationFailure failure;
  std::optional<common_compute_resources::ActivatedCommonState> activated =
      common_compute_resources::activate_common_state(
          dir_.path() / "owner", common_compute_resources::testing::fixed_seams(), nullptr,
          std::nullopt, failure);
  // The control custody below is built from the activated owner, so there is no point in going on
  // without one.
  ASSERT_TRUE(activated);
  const auto control =
      std::make_shared<common_compute_resources::core_control::NativeCoreControlCustody>(
          activated->owner);
  // Repeats the fixture's start() with a downloads object that reports a custody, and passes none
  // to the server, which must then ask the agent for it.
  const auto bind = [&](std::function<std::optional<repository::ControlCustodyHandle>()> custody,
                        bool with_common_state) {
    auto downloads =
        std::make_shared<Reporting>(std::make_unique<state::Agent>(state::Agent::with_repository(
            state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
            state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
            repository::SqliteStateRepository::open_selected(
                dir_.path() / ("state-" + std::to_string(++generation_)) / "agent-state.db",
                std::nullopt))));
    // Has to be set before the agent is built and the server bound: calling an empty std::function
    // throws, which would look like a failing read.
    downloads->custody = std::move(custody);
    const auto primary = nr::NetworkProductRegistration::primary(nr::NetworkProductNamespace::Quarn,
                                                                 "1.2.3", 7, "linux-x64");
    nr::SharedNetworkAgent shared = nr::SharedNetworkAgent::new_leased(downloads, primary, now());
    if (with_common_state) {
      platform_contract::CommonAgentStateError error(
          platform_contract::CommonAgentStateError::Kind::Storage);
      auto store = platform_contract::CommonAgentStateStore::open(
          dir_.path() / ("common-" + std::to_string(generation_)) / "common-agent-state.sqlite",
          error);
      shared = std::move(shared).with_common_state_store(std::move(store), now());
    }
    agent_ = std::make_shared<SharedAgent>(std::move(shared));
    // The previous server goes before the new bind. If that bind throws, server_ stays empty, so a
    // test may touch it only after a bind that succeeded.
    server_.reset();
    server_ = LoopbackIpcServer::bind_shared_on_port(agent_, TOKEN, 0);
  };
  // Turns the outcome into a value: nothing when the bind succeeded, otherwise the error. An
  // exception of another type still escapes and fails the test. The parameter is generic because
  // the three custody functions below have different closure types.
  const auto bind_error = [&](auto custody, bool with_common_state) -> std::optional<IpcError> {
    try {
      bind(custody, with_common_state);
      return std::nullopt;
    } catch (const IpcFailure& failure) {
      return failure.error();
    }
  };
  const auto reported = [&] { return std::optional<repository::ControlCustodyHandle>(control); };
  const auto none = [] { return std::optional<repository::ControlCustodyHandle>(); };
  const auto failing = []() -> std::optional<repository::ControlCustodyHandle> {
    state::fail(state::AgentError::RepositoryStorage);
  };
  // An owner that selects no native authority admits no custody; a failing read stops the bind.
  EXPECT_EQ(bind_error(reported, true), IpcError::BindFailed);
  // No common state is attached here, so there is no disagreement with an owner; the failing read
  // alone has to stop the bind.
  EXPECT_EQ(bind_error(failing, false), IpcError::BindFailed);
  // An owner together with a runtime that reports no custody is consistent, so the server binds
  // and runs without one.
  EXPECT_EQ(bind_error(none, true), std::nullopt);
  EXPECT_EQ(server_->state().custody, nullptr);
  // Without an owner to check it against, the custody is taken as it is, and the control gate
  // behind it grants no response memory: bodies are refused before they are read.
  ASSERT_EQ(bind_error(reported, false), std::nullopt);
  ASSERT_NE(server_->state().custody, nullptr);
  // The custody is present but grants nothing, neither response memory nor product inference. The
  // request below shows what a client then gets.
  EXPECT_EQ(server_->state().custody->allocate_response(1024), nullptr);
  EXPECT_FALSE(server_->state().custody->product_inference_permitted());
  const Reply refused =
      request("POST", "/razod/v2/downloads", R"({"format":"vellox-razod-pull-request"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "");
}

TEST_F(ControlCustodyTest, ClientLeavingBeforeTheEndOfItsResponseReleasesItsPermit) {
  // Each client reads one byte of its answer and leaves; what the answer held comes back.
  for (int round = 0; round < 3; ++round) {
    // Three rounds against two body permits: if leaving early kept a permit, the count checked at
    // the end would fall short.
    const int fd = connect_from("127.0.0.1", server_->port());
    // The kernel raises this to its own minimum. A small receive buffer makes it likelier that the
    // server still has bytes to write when the client goes.
    int small = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd, "GET /razod/v2/status HTTP/1.1\r\n" + good_headers() + "\r\n");
    char byte;
    // One byte proves that the response has begun. Closing with the rest unread makes the kernel
    // reset the connection, so the server may meet a failed write instead of an orderly end.
    ASSERT_EQ(::recv(fd, &byte, 1, 0), 1);
    ::close(fd);
  }
  // Up to 1000 rounds of 10 ms, ten seconds, which is as long as the server's default write
  // time-out. Permits and memory are awaited together, as they may come back at different moments.
  for (int i = 0; i < 1000 && (server_->state().control_bodies.available() < 2 ||
                               custody_->reserved_bytes() != 0);
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->state().control_bodies.available(), 2u);
  EXPECT_EQ(custody_->reserved_bytes(), 0u);
}

TEST_F(ControlServerTest, SlowHeadsGiveWayAtTheCapAndExcessConnectionsAreClosed) {
  // Only the server is replaced; the agent stays. Two connections, a 300 ms head time-out and a
  // 1024-byte head make each limit reachable within a short test.
  server_.reset();
  server_ = LoopbackIpcServer::bind_shared_on_port(
      agent_, TOKEN, 0, nullptr,
      {.head_timeout = 300ms, .max_head_bytes = 1024, .max_connections = 2});
  // Two slow heads hold every connection slot; a request takes the place of the older one, which
  // is closed unanswered at once.
  const int first = connect_from("127.0.0.1", server_->port());
  const int second = connect_from("127.0.0.1", server_->port());
  send_all(first, "GET /razod/v2/status HTTP/1.1\r\n");
  // The pauses give the two connections a certain order: the first is already waiting when the
  // second arrives, so the first is the one that must give way.
  std::this_thread::sleep_for(50ms);
  send_all(second, "GET /razod/v2/status HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange("GET /razod/v2/status HTTP/1.1\r\n" + good_headers() + "\r\n").status, 200);
  // The empty reply tells giving way from timing out, since a head that runs into its deadline is
  // answered with 400, as the second one is below.
  EXPECT_EQ(read_all(first), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  // The other slow head is refused at its deadline and frees its slot.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(parse_reply(read_all(second)).status, 400);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ::close(first);
  ::close(second);
  // Two requests past their heads, their bodies not yet in, hold both slots: nothing gives way,
  // and a third connection is closed unanswered.
  std::vector<int> stalled;
  // Their heads are complete, so these two no longer count as waiting for one and cannot be
  // displaced, although they are just as idle while their 100 bytes are awaited.
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(connect_from("127.0.0.1", server_->port()));
    send_all(stalled.back(), "POST /razod/v2/status HTTP/1.1\r\n" + good_headers() +
                                 "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n");
  }
  // Gives the server time to read both heads. Until it has, the next connection could still push
  // one of them out.
  std::this_thread::sleep_for(100ms);
  // Status 0 is how the helper reports a connection closed without a response.
  EXPECT_EQ(exchange("GET /razod/v2/status HTTP/1.1\r\n" + good_headers() + "\r\n").status, 0);
  for (const int fd : stalled) ::close(fd);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exchange("GET /razod/v2/status HTTP/1.1\r\n" + good_headers() + "\r\n").status, 200);
  // A head beyond its bound is refused.
  const Reply large = exchange("GET /razod/v2/status HTTP/1.1\r\n" + good_headers() +
                               "X-Padding: " + std::string(2000, 'p') + "\r\n\r\n");
  // The padding alone is 2000 bytes, well over the 1024 this server was given.
  EXPECT_EQ(large.status, 400);
}

// Sixty-four idle sockets from another process, each renewed as soon as the server closes it (at
// its head time-out, or when it gives way), hold the control API at its cap: requests still get
// in, each in the place of the socket that has waited longest.
TEST_F(ControlServerTest, RenewedIdleSocketsAtTheCapLeaveRoomForRequests) {
  server_.reset();  // the flood forks while no server thread runs
  // Sixty-four sockets equal the default connection cap, so the flood by itself can fill the
  // server.
  base::testing::SocketFlood flood(64, "", /*renew=*/true);
  server_ =
      LoopbackIpcServer::bind_shared_on_port(agent_, TOKEN, 0, nullptr, {.head_timeout = 300ms});
  // The flood process exists before the server does, but the port is known only after the bind, so
  // connecting is a separate step.
  ASSERT_TRUE(flood.start(server_->port()));
  int served = 0;
  // Forty rounds with 25 ms pauses last at least a second, longer than three head time-outs of 300
  // ms, so sockets are renewed while requests come in.
  for (int i = 0; i < 40; ++i) {
    if (exchange("GET /razod/v2/status HTTP/1.1\r\n" + good_headers() + "\r\n").status == 200) {
      ++served;
    }
    std::this_thread::sleep_for(25ms);  // across several rounds of time-outs and renewals
  }
  // Allows two misses in forty, so the test asks for requests to get in reliably, not without
  // exception.
  EXPECT_GE(served, 38);
  EXPECT_GT(flood.counts().connected.load(), 64u);  // the flood did renew its sockets
}

TEST_F(ControlServerTest, CloseEndsStalledConnections) {
  const int fd = connect_from("127.0.0.1", server_->port());
  send_all(fd, "GET /razod/v2/status HTTP/1.1\r\n");
  const auto started = std::chrono::steady_clock::now();
  server_->close();
  // The default head time-out is five seconds. Finishing within three means that close() ended the
  // stalled connection itself instead of waiting for its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ::close(fd);
}

// The threads of this process named `name` (a new thread inherits its creator's name, so the
// server's connection threads bear its serving thread's).
static int threads_named(std::string_view name) {
  // Counts entries of the process's task directory, where Linux lists one per live thread.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end between the listing and this read. Its file then fails to open or yields no
    // line, and it is not counted.
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST_F(ControlServerTest, NoThreadOfTheServerOutlivesClose) {
  // These connections are over before close() is called; their threads must be gone afterwards
  // just like those of the stalled ones.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(request("GET", "/razod/v2/status").status, 200);
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(connect_from("127.0.0.1", server_->port()));
    send_all(stalled.back(), "GET /razod/v2/status HTTP/1.1\r\n");
  }
  // Lets the server accept the three connections and start their threads before they are counted.
  std::this_thread::sleep_for(100ms);
  // The serving thread and the three stalled (the kernel keeps 15 bytes of the name).
  EXPECT_GE(threads_named("vellox-razod-ip"), 4);
  // The clients keep their ends open during the call, so close() has to end the connections from
  // the server's side before it can join their threads.
  server_->close();
  // The full name has 16 characters and the kernel keeps 15, so the last letter is missing here.
  // With the whole name the count would be zero even while threads run.
  EXPECT_EQ(threads_named("vellox-razod-ip"), 0);
  for (const int fd : stalled) ::close(fd);
}

TEST_F(ControlServerTest, AQuarnMemberWithItsStoreSeesItsRequesterActivityAndParticipant) {
  // Starts again with a common state store, as the requester's activity needs one. The session is
  // read after this call because the agent is a new one.
  start(nullptr, true);
  const std::string own = *agent_->lock().value()->own_member_session();
  const std::string headers = "X-Vellox-Product: quarn\r\nX-Vellox-Member-Session: " + own + "\r\n";
  // Without the product's authorization the member has no requester context.
  EXPECT_EQ(request("GET", "/razod/v2/compute/requester-activity", "", headers).body,
            error_body("common_compute_activity_unauthorized"));
  const auto authorization = nr::testing::authorization(nr::NetworkProductNamespace::Quarn);
  // Stores the authorization directly on the agent; the HTTP route for it has its own test. The
  // guard lives for this one statement, so the next request can take the lock.
  agent_->lock().value()->ipc_authorize_common_compute(authorization, "quarn", own, now());
  const Reply activity = request("GET", "/razod/v2/compute/requester-activity", "", headers);
  ASSERT_EQ(activity.status, 200) << activity.body;
  const base::Json snapshot = base::parse_json(activity.body);
  EXPECT_EQ(snapshot.at("format").as_string(), "vellox-common-compute-requester-activity");
  // The digest ties the snapshot to the very authorization stored above, so a client can tell
  // which one the activity belongs to.
  EXPECT_EQ(snapshot.at("authorization_sha256").as_string(),
            *nr::authorization_sha256(authorization));
  EXPECT_EQ(snapshot.at("phase").as_string(), "unknown");
  // The session is right but belongs to quarn; under another product name it must not open the
  // activity.
  EXPECT_EQ(request("GET", "/razod/v2/compute/requester-activity", "",
                    "X-Vellox-Product: ai\r\nX-Vellox-Member-Session: " + own + "\r\n")
                .body,
            error_body("common_compute_activity_unauthorized"));

  // The participant is unavailable until bound, then answered as bound.
  EXPECT_EQ(request("GET", "/razod/v2/quarn/participant", "", headers).body,
            error_body("quarn_participant_unavailable"));
  // Changes the agent while the server runs. The next request sees it without a restart, because
  // both work on the same shared agent.
  agent_->lock().value()->bind_quarn_k2k_participant(std::string(64, 'c'), "macos-arm64");
  const Reply participant = request("GET", "/razod/v2/quarn/participant", "", headers);
  ASSERT_EQ(participant.status, 200) << participant.body;
  EXPECT_EQ(participant.body, "{\"format\":\"vellox-quarn-k2k-participant\",\"peer_subject\":\"" +
                                  std::string(64, 'c') +
                                  "\",\"platform_arch\":\"macos-arm64\",\"schema\":1}\n");
}

}  // namespace
}  // namespace vellox_razod_agent::ipc

namespace vellox_razod_agent::ipc {
namespace {

// The download list is written record by record: the same bytes as its canonical form while it
// fits, nothing once a record passes the thread's limit or the whole passes its 8 MiB bound.
TEST(DownloadsDocument, RecordByRecordWithinTheBound) {
  // Uses a real agent for its records, without a server: the writer needs just the list and the
  // document limit of this thread.
  base::testing::TempDir dir;
  state::Agent agent = state::Agent::with_repository(
      state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
      state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
      repository::SqliteStateRepository::open_selected(dir.path() / "agent-state.db",
                                                       std::nullopt));
  state::DownloadList list = agent.downloads();
  EXPECT_EQ(downloads_document(list),
            "{\"downloads\":[],\"format\":\"vellox-razod-download-list\",\"version\":2}\n");
  // Each download gets its own key, such as key-a-0000000000. A shared key would name one download
  // again, and the list would have fewer than three entries.
  for (const char name : {'a', 'b', 'c'}) {
    agent.ipc_start_download(state::testing::hub_command(std::string("o/") + name),
                             std::string("key-") + name + "-0000000000");
  }
  list = agent.downloads();
  ASSERT_EQ(list.downloads.size(), 3u);
  // The list is assembled piece by piece, so it is compared with the text written in one go; a
  // wrong comma or member order would show here.
  EXPECT_EQ(downloads_document(list), control_canonical(list.to_json()));
  {
    // A record longer than the limit in force refuses the whole list.
    ScopedDocumentLimit small(64);
    // The records are longer than 64 bytes, so the first one already fails and no partial list is
    // returned. The end of the block puts the earlier limit back.
    EXPECT_EQ(downloads_document(list), std::nullopt);
  }
  // Many records, each within the limit, past the list's own bound.
  const std::size_t record_bytes = control_canonical(list.downloads.front().to_json()).size();
  state::DownloadList many;
  // One record more than fits. With records of 400 bytes, 8388608 / 400 is 20971, and 20972 of
  // them take 8388800 bytes, which is over the bound. The measured size includes a line feed,
  // which roughly stands for the comma between records in the list.
  many.downloads.assign(DOWNLOAD_LIST_BOUND / record_bytes + 1, list.downloads.front());
  // One record fits easily into 16384 bytes, but the whole list is far longer. The limit therefore
  // must not be the reason for the refusal here, nor stop the half-size list below.
  ScopedDocumentLimit control(16384);
  EXPECT_EQ(downloads_document(many), std::nullopt);
  many.downloads.resize(DOWNLOAD_LIST_BOUND / record_bytes / 2);
  // About half the bound, some four million bytes, is written in full although the thread's limit
  // is 16384: the limit applies to a record and the bound to the list.
  EXPECT_EQ(downloads_document(many), control_canonical(many.to_json()));
}

}  // namespace
}  // namespace vellox_razod_agent::ipc
