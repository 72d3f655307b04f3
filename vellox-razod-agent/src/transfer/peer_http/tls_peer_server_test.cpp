/*
 * Runs the TLS peer server for real, in the test process on loopback, and checks it from outside
 * through a TLS client. A fixture builds a model, an in-memory source, a clock and then the
 * server; tickets come last, since they name the endpoint and its port is known only after the
 * bind. Source addresses 127.0.0.x play different clients, because connections are counted per
 * address. The limits on time are checked against the steady clock, so those tests take real
 * seconds, and one certificate is shared by the servers and the clients of the whole run.
 */
#include "vellox-razod-agent/src/transfer/peer_http/tls_peer_server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/tls_client.hpp"
#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"

namespace vellox_razod_agent::peer_http {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using base::testing::ConnectOptions;
using base::testing::TestTlsClient;
using base::testing::TlsHttpResponse;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MIB = 1048576;

// Made on the first call and kept for the life of the process, so the references handed out stay
// valid and the client is given the same certificate bytes that the server presents.
const base::SelfSignedCertificate& certificate() {
  static const base::SelfSignedCertificate made = base::make_self_signed_certificate("127.0.0.1");
  return made;
}

// A setup that binds as it stands, so a test that wants a refusal changes one thing in it. Without
// a memory lease the server takes its default of 4 workers, the number the shedding tests count
// on.
PublicModelServerSetup setup_for(std::shared_ptr<MemorySource> source, const ServedModel& model,
                                 std::shared_ptr<TestClock> clock) {
  return PublicModelServerSetup{.source = std::move(source),
                                .plan = model.plan,
                                .ticket_keys = test_ticket_keys(),
                                .address = "127.0.0.1",
                                .certificate_der = certificate().certificate_der,
                                .private_key_der = certificate().private_key_der,
                                .memory = std::nullopt,
                                .ticket_issuer = TICKET_ISSUER,
                                .clock = std::move(clock)};
}

// The member order matters: the initializers run from top to bottom, so the model must exist
// before the source and the server that are built from it. Destruction runs the other way, which
// stops the server while its source, clock and model are still alive. By default payload(0) is 3
// MiB + 7 bytes and payload(1) is 100 bytes.
struct Running {
  ServedModel model;
  std::shared_ptr<MemorySource> source = std::make_shared<MemorySource>(model);
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  TlsPeerServer server = TlsPeerServer::bind_public_model(setup_for(source, model, clock));

  explicit Running(std::vector<std::uint64_t> payloads = {3 * MIB + 7, 100})
      : model(make_served_model(std::move(payloads))) {}

  std::string authority() const { return "127.0.0.1:" + std::to_string(server.port()); }
  // The ticket covers all the model's transport ids and is bound to this server's endpoint and
  // revision. The quota is 1 GiB unless a test wants it to run out.
  std::string ticket(std::uint64_t quota = 1ull << 30) const {
    return ticket_authorization(TicketSpec{.endpoint = server.endpoint(),
                                           .revision_id = model.plan.revision_id,
                                           .transport_ids = all_ids(model),
                                           .byte_quota = quota});
  }
  // `from` is the local address the client connects from, which decides whose share of connections
  // it uses up. Throws std::runtime_error when the server closes the connection before the
  // handshake is done; the shedding tests rely on that.
  std::unique_ptr<TestTlsClient> client(std::string from = "127.0.0.1", int receive_buffer = 0) {
    return std::make_unique<TestTlsClient>(
        "127.0.0.1", server.port(), &certificate().certificate_der, "http/1.1",
        ConnectOptions{
            .timeout_ms = 15000, .source_address = from, .receive_buffer = receive_buffer});
  }
  // Puts Host and Authorization ahead of `more`, so a request carries two fields before a test
  // adds its own; the count matters where the limit of 32 is tested.
  std::vector<std::pair<std::string, std::string>> headers(
      const std::string& authorization,
      std::vector<std::pair<std::string, std::string>> more = {}) {
    more.insert(more.begin(), {{"Host", authority()}, {"Authorization", authorization}});
    return more;
  }
  TlsHttpResponse health(TestTlsClient& client) {
    return client.exchange("GET", "/razod/v1/health", headers(ticket()));
  }
};

std::string object_path(const transport::TransportAsset& asset) {
  return std::string(OBJECTS_PREFIX) + asset.transport_id;
}

// Returns the kind of failure a bind ends with. A bind that succeeds fails the test; its server is
// a temporary, stopped at the end of its own statement, and the ServerAborted returned then is a
// kind no case expects. An exception of another type passes through, so a source's own error must
// reach the caller as a PeerHttpFailure.
PeerHttpError bind_error(PublicModelServerSetup setup) {
  try {
    TlsPeerServer::bind_public_model(std::move(setup));
  } catch (const PeerHttpFailure& failure) {
    return failure.code();
  }
  ADD_FAILURE() << "bound";
  return PeerHttpError::ServerAborted;
}

TEST(TlsPeerServer, BindRefusesBadSetups) {
  const ServedModel model = make_served_model({100});
  auto clock = std::make_shared<TestClock>();
  // Each case gets its own source, so a change made to one does not reach the next case or the two
  // servers bound at the end.
  const auto fresh = [&] { return std::make_shared<MemorySource>(model); };
  struct Case {
    const char* name;
    std::function<void(PublicModelServerSetup&)> change;
    PeerHttpError expected;
  };
  // 1024 payloads of one byte give a plan of 2049 assets, one more than MAX_PUBLIC_PLAN_ASSETS.
  // The count is asserted before the cases run, as a smaller plan would no longer test the bound.
  static const ServedModel too_many =
      make_served_model(std::vector<std::uint64_t>(1024, 1), 10, false);
  const std::vector<Case> cases = {
      {"0.0.0.0", [](auto& s) { s.address = "0.0.0.0"; }, PeerHttpError::InvalidSetup},
      {"link-local", [](auto& s) { s.address = "169.254.1.1"; }, PeerHttpError::InvalidSetup},
      {"multicast", [](auto& s) { s.address = "239.1.1.1"; }, PeerHttpError::InvalidSetup},
      {"broadcast", [](auto& s) { s.address = "255.255.255.255"; }, PeerHttpError::InvalidSetup},
      {"not IPv4", [](auto& s) { s.address = "localhost"; }, PeerHttpError::InvalidSetup},
      {"empty certificate", [](auto& s) { s.certificate_der.clear(); },
       PeerHttpError::InvalidSetup},
      {"key of 65,537 bytes", [](auto& s) { s.private_key_der.resize(65537); },
       PeerHttpError::InvalidSetup},
      {"plan that does not validate", [](auto& s) { s.plan.revision_id = h("x"); },
       PeerHttpError::InvalidSetup},
      {"2049 assets",
       [&](auto& s) {
         // Plan and source are replaced together so that they still agree with each other;
         // otherwise the bind could be refused for a mismatch and the number of assets would go
         // untested.
         s.plan = too_many.plan;
         auto source = std::make_shared<MemorySource>(too_many);
         s.source = source;
       },
       PeerHttpError::InvalidSetup},
      {"source of another revision",
       [&](auto& s) {
         auto source = fresh();
         source->capabilities_revision_ = h("other");
         s.source = source;
       },
       PeerHttpError::InvalidSetup},
      {"source of another class",
       [&](auto& s) {
         auto source = fresh();
         source->source_class_ = state::SourceClass::Relay;
         s.source = source;
       },
       PeerHttpError::InvalidSetup},
      {"failing source",
       [&](auto& s) {
         auto source = fresh();
         source->fail_with = source::SourceError::Closed;
         s.source = source;
       },
       PeerHttpError::InvalidSetup},
      {"no ticket keys", [](auto& s) { s.ticket_keys.clear(); }, PeerHttpError::InvalidSetup},
      {"address not on this machine", [](auto& s) { s.address = "192.0.2.1"; },
       PeerHttpError::IoFailure},
      {"key of another certificate",
       [](auto& s) {
         s.private_key_der = base::make_self_signed_certificate("127.0.0.1").private_key_der;
       },
       PeerHttpError::IoFailure},
  };
  ASSERT_EQ(too_many.plan.assets.size(), 2049u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicModelServerSetup setup = setup_for(fresh(), model, clock);
    c.change(setup);
    EXPECT_EQ(bind_error(std::move(setup)), c.expected);
  }

  // Two servers on one address: two ports, two endpoints; stopping twice is fine.
  TlsPeerServer first = TlsPeerServer::bind_public_model(setup_for(fresh(), model, clock));
  TlsPeerServer second = TlsPeerServer::bind_public_model(setup_for(fresh(), model, clock));
  EXPECT_NE(first.port(), second.port());
  EXPECT_EQ(first.endpoint(), "https://127.0.0.1:" + std::to_string(first.port()));
  EXPECT_EQ(first.certificate_sha256(), certificate().certificate_sha256);
  EXPECT_EQ(first.workers(), DEFAULT_PEER_WORKERS);
  first.stop();
  first.stop();
}

// All requests share one connection, so each answer must end exactly where its framing says: a
// stray or missing byte would spoil the next one. The request without a ticket comes last, since
// such a refusal may end the connection.
TEST(TlsPeerServer, ServesEveryRouteOnOneKeptAliveConnection) {
  Running running;
  auto client = running.client();
  EXPECT_EQ(client->alpn(), "http/1.1");
  const std::string ticket = running.ticket();

  const TlsHttpResponse health = running.health(*client);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"format\":\"vellox-peer-health\",\"revision_id\":\"" +
                             running.model.plan.revision_id + "\",\"version\":1}\n");

  const auto& small = running.model.payload(1);
  // Asks for one id the plan has and one it lacks; the presence list answers in the order of the
  // request, hence [true,false].
  const std::string probe = "{\"format\":\"vellox-peer-probe\",\"revision_id\":\"" +
                            running.model.plan.revision_id + "\",\"transport_ids\":[\"" +
                            small.transport_id + "\",\"" + h("absent") + "\"],\"version\":1}\n";
  const TlsHttpResponse probed =
      client->exchange("POST", "/razod/v1/probe",
                       running.headers(ticket, {{"Content-Type", "application/json"}}), probe);
  EXPECT_EQ(probed.status, 200);
  EXPECT_NE(probed.body.find("\"presence\":[true,false]"), std::string::npos) << probed.body;

  const TlsHttpResponse head =
      client->exchange("HEAD", object_path(small), running.headers(ticket));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "100");
  EXPECT_EQ(head.header("etag"), "\"" + small.sha256 + "\"");

  const std::string& data = running.model.content.at(small.transport_id);
  // Both ends of an HTTP byte range are inclusive, so 10-19 is ten bytes, the same as substr(10,
  // 10).
  const TlsHttpResponse range = client->exchange(
      "GET", object_path(small), running.headers(ticket, {{"Range", "bytes=10-19"}}));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header("content-range"), "bytes 10-19/100");
  EXPECT_EQ(range.body, data.substr(10, 10));

  const auto& big = running.model.payload(0);
  // One range from 1 MiB to the end of the big asset. Here `end` is exclusive, so total_bytes is
  // 3145735 - 1048576 = 2097159. The answer repeats the encoded header and then carries those
  // bytes.
  k2k::K2kSuperframe frame{.revision_id = running.model.plan.revision_id,
                           .sequence = 0,
                           .ranges = {{.transport_id = big.transport_id,
                                       .sha256 = big.sha256,
                                       .ordinal = big.ordinal,
                                       .asset_bytes = big.bytes,
                                       .start = MIB,
                                       .end = big.bytes}},
                           .total_bytes = big.bytes - MIB};
  const std::string header = base::to_string(k2k::encode_superframe_header(frame));
  const TlsHttpResponse superframe = client->exchange(
      "POST", std::string(SUPERFRAMES_PATH),
      running.headers(ticket, {{"Content-Type", std::string(SUPERFRAME_MEDIA_TYPE)}}), header);
  EXPECT_EQ(superframe.status, 200);
  EXPECT_EQ(superframe.header("x-k2k-header-sha256"), base::sha256_hex(base::as_bytes(header)));
  ASSERT_TRUE(superframe.complete);
  EXPECT_TRUE(superframe.body == header + running.model.content.at(big.transport_id).substr(MIB));

  // The whole big asset, and an error answer, on the same connection still.
  const TlsHttpResponse whole = client->exchange("GET", object_path(big), running.headers(ticket));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.complete && whole.body == running.model.content.at(big.transport_id));
  // Only Host is sent; the missing Authorization field is what earns the 401.
  const TlsHttpResponse refused =
      client->exchange("GET", object_path(big), {{"Host", running.authority()}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"unauthorized\"}\n");
}

TEST(TlsPeerServer, RequestHeadsAreBounded) {
  Running running;
  // Two fields come from headers(), and the loop adds X-Filler-2 to X-Filler-31, which makes
  // exactly 32, the most a head may have. The field added later is the 33rd.
  std::vector<std::pair<std::string, std::string>> fields = running.headers(running.ticket());
  while (fields.size() < 32) fields.emplace_back("X-Filler-" + std::to_string(fields.size()), "1");
  {
    auto client = running.client();
    EXPECT_EQ(client->exchange("GET", "/razod/v1/health", fields).status, 200);
  }
  fields.emplace_back("X-One-Too-Many", "1");
  {
    auto client = running.client();
    const TlsHttpResponse refused = client->exchange("GET", "/razod/v1/health", fields);
    EXPECT_EQ(refused.status, 0);  // closed without an answer
  }
  {
    auto client = running.client();
    // 300,000 bytes in one field outgrow the 256 KiB (262,144 bytes) a connection buffers, before
    // the blank line that ends the head. The result of the write is not checked, because the
    // server may close while bytes are still being sent. Status 0 means that no answer came.
    std::string huge = "GET /razod/v1/health HTTP/1.1\r\nHost: " + running.authority() +
                       "\r\nX-Big: " + std::string(300000, 'a') + "\r\n\r\n";
    client->write(huge);
    EXPECT_EQ(client->read_response().status, 0);
  }
  auto client = running.client();
  EXPECT_EQ(running.health(*client).status, 200);  // the server goes on
}

TEST(TlsPeerServer, BodiesAreReadUpToTheirBoundWhateverTheirFraming) {
  Running running;
  // Builds a probe for `ids` made-up identities, none of them in the plan, so a correct answer is
  // a list of that many false values.
  const auto probe_of = [&](std::size_t ids) {
    std::string list;
    for (std::size_t i = 0; i < ids; ++i)
      list += (i ? ",\"" : "\"") + h("id" + std::to_string(i)) + "\"";
    return "{\"format\":\"vellox-peer-probe\",\"revision_id\":\"" + running.model.plan.revision_id +
           "\",\"transport_ids\":[" + list + "],\"version\":1}\n";
  };
  const auto headers = running.headers(running.ticket(), {{"Content-Type", "application/json"}});
  auto client = running.client();
  // 4096 identities: a body larger than any request head may be.
  const std::string largest = probe_of(4096);
  // Guards the point of the test: the body has to be larger than the 256 KiB request buffer, or it
  // would not show that a body may outgrow it.
  ASSERT_GT(largest.size(), 262144u);
  const TlsHttpResponse answered = client->exchange("POST", "/razod/v1/probe", headers, largest);
  EXPECT_EQ(answered.status, 200);
  std::string all_false;
  for (int i = 0; i < 4096; ++i) all_false += i ? ",false" : "false";
  EXPECT_NE(answered.body.find("\"presence\":[" + all_false + "]"), std::string::npos);
  // One identity too many, yet still below the 1 MiB body bound, so the refusal is a 400 for the
  // document and not a 413. The next request uses the same client, so this answer must leave the
  // connection open and in step.
  EXPECT_EQ(client->exchange("POST", "/razod/v1/probe", headers, probe_of(4097)).status, 400);

  // The same document in chunks, after a 100-continue.
  const std::string small = probe_of(2);
  std::string request = "POST /razod/v1/probe HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n";
  // Only the head goes out at first. The body waits for the interim 100, which the server has to
  // send before it blocks on reading the body.
  ASSERT_TRUE(client->write(request));
  EXPECT_EQ(client->read_response().status, 100);
  char size[16];
  // Chunk sizes are hexadecimal. The document is split ten bytes before its end: one of 300 bytes
  // would go as a chunk of 122 (290 bytes) and a chunk of a (10 bytes), followed by the empty
  // chunk that ends the body.
  std::snprintf(size, sizeof size, "%zx", small.size() - 10);
  ASSERT_TRUE(client->write(std::string(size) + "\r\n" + small.substr(0, small.size() - 10) +
                            "\r\na\r\n" + small.substr(small.size() - 10) + "\r\n0\r\n\r\n"));
  const TlsHttpResponse chunked = client->read_response();
  EXPECT_EQ(chunked.status, 200);
  EXPECT_NE(chunked.body.find("\"presence\":[false,false]"), std::string::npos);

  // Over 1 MiB: refused without being read, and the connection ends.
  const TlsHttpResponse refused =
      client->exchange("POST", "/razod/v1/probe", headers, std::string(1048577, ' '));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.header("connection"), "close");
}

TEST(TlsPeerServer, ShedsConnectionsPastItsWorkersAndPerClient) {
  Running running;
  std::vector<std::unique_ptr<TestTlsClient>> held;
  // Four addresses with one connection each fill the four workers. The health request proves that
  // each connection has really been given a worker, not merely been accepted by the kernel.
  for (int i = 2; i <= 5; ++i) {
    held.push_back(running.client("127.0.0." + std::to_string(i)));
    EXPECT_EQ(running.health(*held.back()).status, 200);
  }
  const auto started = Clock::now();
  EXPECT_THROW(running.client("127.0.0.6"), std::runtime_error);  // closed before any handshake
  // The refusal must come at once. A connection that was queued instead would wait for a worker or
  // for a time limit.
  EXPECT_LT(Clock::now() - started, 2s);
  held.erase(held.begin());
  std::this_thread::sleep_for(400ms);  // the server reaps the closed connection
  auto next = running.client("127.0.0.6");
  EXPECT_EQ(running.health(*next).status, 200);
  // The pause after the clients are dropped lets the server count its workers as free again; the
  // per-address checks below start from zero held.
  held.clear();
  next.reset();
  std::this_thread::sleep_for(400ms);

  // At most two from one address, the second only while half the workers stay free for others.
  auto a = running.client("127.0.0.7");
  // With one of four held, this second connection leaves 4 - 1 - 1 = 2 workers, which is half, so
  // it is admitted. A third is over MAX_CONNECTIONS_PER_CLIENT whatever is free.
  auto b = running.client("127.0.0.7");
  EXPECT_EQ(running.health(*b).status, 200);
  EXPECT_THROW(running.client("127.0.0.7"), std::runtime_error);
  auto other = running.client("127.0.0.8");
  EXPECT_EQ(running.health(*other).status, 200);
  EXPECT_THROW(running.client("127.0.0.8"), std::runtime_error);  // it would leave one free
  auto last = running.client("127.0.0.9");
  EXPECT_EQ(running.health(*last).status, 200);
  struct Case {
    std::uint32_t held, from_client, workers;
    bool admitted;
  };
  // The rows sit on both sides of each limit. With 8 workers a second connection passes at 3 held
  // (8 - 3 - 1 = 4, half of 8) and fails at 4 held (3 left). A single worker still takes a first
  // connection.
  for (const Case& c : std::vector<Case>{{0, 0, 4, true},
                                         {1, 1, 4, true},
                                         {2, 1, 4, false},
                                         {3, 0, 4, true},
                                         {4, 0, 4, false},
                                         {1, 2, 8, false},
                                         {3, 1, 8, true},
                                         {4, 1, 8, false},
                                         {0, 0, 1, true},
                                         {1, 1, 2, false}}) {
    EXPECT_EQ(client_may_take_worker(c.held, c.from_client, c.workers), c.admitted)
        << c.held << " " << c.from_client << " " << c.workers;
  }
}

// A request without a ticket is refused from its head, before its body is read, and its
// connection ends; a whole request has one deadline. So clients without tickets, slow ones from
// two addresses, hold no worker for long and never all of them: a ticket holder is served.
TEST(TlsPeerServer, SlowClientsWithoutATicketLeaveTheTicketHolderServed) {
  Running running;
  // Announces a body of 100 bytes and stops before the blank line, so that a caller can add an
  // Authorization field or end the head without one.
  const std::string probe_head = "POST /razod/v1/probe HTTP/1.1\r\nHost: " + running.authority() +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n";
  {
    // Refused with no byte of the body sent, and closed.
    auto client = running.client("127.0.0.9");
    ASSERT_TRUE(client->write(probe_head + "\r\n"));
    const TlsHttpResponse refused = client->read_response();
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("connection"), "close");
    EXPECT_TRUE(client->read_some().empty());
  }
  {
    // A ticket holder's body must all arrive within the request's one deadline, however steadily
    // its bytes come.
    auto client = running.client("127.0.0.10");
    ASSERT_TRUE(client->write(probe_head + "Authorization: " + running.ticket() + "\r\n\r\n"));
    // At one byte a second the 100 bytes would need 100 s, so only the request's deadline can end
    // the loop early. A failed write is how the cut shows, and it may come a write later than the
    // cut itself. The 14 s bound stops the loop if there is no cut, and the 12 s check then fails.
    const auto started = Clock::now();
    while (Clock::now() - started < 14s && client->write(" ")) std::this_thread::sleep_for(1s);
    EXPECT_LT(Clock::now() - started, 12s);
  }

  std::atomic<bool> done{false};
  // Sleeps in steps of 100 ms so that `done` ends a long pause quickly. A length is rounded up to
  // whole steps: 50 ms sleeps 100 ms.
  const auto pause = [&](std::chrono::milliseconds length) {
    for (auto slept = 0ms; slept < length && !done; slept += 100ms) {
      std::this_thread::sleep_for(100ms);
    }
  };
  // Each attacker reconnects as soon as it is shed or cut: a body of one byte every 3 s, or a
  // request without a ticket every 3 s.
  const auto attack = [&](std::string from, bool trickle_body) {
    while (!done) {
      std::unique_ptr<TestTlsClient> client;
      try {
        client = running.client(from);
      } catch (const std::runtime_error&) {
        pause(50ms);
        continue;
      }
      if (trickle_body) {
        if (!client->write(probe_head + "\r\n")) continue;
        while (!done && client->write("x")) pause(3s);
      } else {
        const std::string request =
            "GET /razod/v1/health HTTP/1.1\r\nHost: " + running.authority() + "\r\n\r\n";
        while (!done && client->write(request)) pause(3s);
      }
    }
  };
  // Four threads from two addresses compete for four workers but can hold at most three: once
  // three are held, a further connection from either address would be its second, and 4 - 3 - 1 =
  // 0 is below 2. That leaves one worker for the first connection of 127.0.0.3.
  std::vector<std::thread> attackers;
  for (const std::string from : {"127.0.0.1", "127.0.0.2"}) {
    attackers.emplace_back(attack, from, true);
    attackers.emplace_back(attack, from, false);
  }
  std::this_thread::sleep_for(1s);
  int served = 0;
  // Fifteen new connections, started 2 s apart, so they sample about 30 s of the contest. One that
  // is shed or cut counts as not served, and the check below tolerates a single miss.
  for (int i = 0; i < 15; ++i) {
    const auto started = Clock::now();
    try {
      auto client = running.client("127.0.0.3");
      if (running.health(*client).status == 200) ++served;
    } catch (const std::runtime_error&) {
    }
    std::this_thread::sleep_until(started + 2s);
  }
  // Must be set before the joins, since the threads loop until they see it. Nothing between their
  // start and this point may return early: destroying a joinable std::thread ends the process.
  done = true;
  for (std::thread& attacker : attackers) attacker.join();
  EXPECT_GE(served, 14);
}

TEST(TlsPeerServer, IdleAndSlowPeersAreCut) {
  // The body must be far larger than what the socket buffers on both sides take in, or the server
  // could finish writing to a reader that has stopped and would never stall.
  Running running({12 * MIB, 100});
  const auto& big = running.model.payload(0);
  const std::string ticket = running.ticket(big.bytes);  // exactly one whole read

  // A peer that never finishes its handshake, and one that never sends a head.
  auto silent = std::async(std::launch::async, [&] {
    const int fd = base::testing::connect_tcp("127.0.0.1", running.server.port(),
                                              {.timeout_ms = 15000, .source_address = "127.0.0.2"});
    const auto started = Clock::now();
    const bool closed = base::testing::closed_by_peer(fd);
    ::close(fd);
    return std::pair(closed, Clock::now() - started);
  });
  auto headless = std::async(std::launch::async, [&] {
    auto client = running.client("127.0.0.3");
    const auto started = Clock::now();
    const bool closed = client->read_some().empty();
    return std::pair(closed, Clock::now() - started);
  });

  // A head that trickles in, one byte every 400 ms: 5 s for the whole head, not per byte.
  auto trickle = std::async(std::launch::async, [&] {
    auto client = running.client("127.0.0.6");
    // The head is over 100 bytes long, so at 400 ms a byte it would take more than 40 s. Around a
    // dozen bytes have been sent when the 5 s are over; a limit that began again with each byte
    // would never cut it.
    const std::string head = "GET /razod/v1/health HTTP/1.1\r\nHost: " + running.authority() +
                             "\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
    const auto started = Clock::now();
    for (const char c : head) {
      if (!client->write(std::string(1, c))) break;
      std::this_thread::sleep_for(400ms);
      if (Clock::now() - started > 12s) break;
    }
    const bool closed = client->read_response().status == 0;
    return std::pair(closed, Clock::now() - started);
  });

  // A reader that stops reading: its body makes no progress and the connection is cut.
  auto slow = running.client("127.0.0.4", 4096);
  ASSERT_TRUE(slow->write("GET " + object_path(big) + " HTTP/1.1\r\nHost: " + running.authority() +
                          "\r\nAuthorization: " + ticket + "\r\n\r\n"));
  // Longer than the 10 s a body write may go without progress, so the connection is already cut
  // when reading resumes. The loop below then drains what was still buffered, up to the end of the
  // stream.
  std::this_thread::sleep_for(12s);
  std::string received;
  for (std::string more; !(more = slow->read_some()).empty();) received += more;
  EXPECT_LT(received.size(), big.bytes);

  // get() waits for each task. The lower bound shows that the 5 s limit was not cut short, with
  // half a second of slack because the client starts its clock later than the server; the upper
  // bound allows for a loaded machine.
  for (auto* result : {&silent, &headless, &trickle}) {
    const auto [closed, waited] = result->get();
    EXPECT_TRUE(closed);
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 9s);
  }
  // The bytes that never reached the peer were given back to the ticket, whose quota was the
  // whole asset: that many bytes read again.
  auto again = running.client("127.0.0.5");
  // `received` also counts the response head, so the range asks for slightly less than the body
  // bytes that did not arrive. If 1,000,000 of the 12,582,912 had come in, it would be
  // bytes=0-11582911. Without the refund the used-up quota could not cover it.
  const std::string rest = "bytes=0-" + std::to_string(big.bytes - received.size() - 1);
  const TlsHttpResponse refunded =
      again->exchange("GET", object_path(big), running.headers(ticket, {{"Range", rest}}));
  EXPECT_EQ(refunded.status, 206);
  EXPECT_TRUE(refunded.complete);
}

TEST(TlsPeerServer, AcceptErrorsAndBrokenConnectionsLeaveItServing) {
  Running running;
  // A source that breaks in the middle of a body ends that connection only.
  running.source->throw_after = 65536;
  {
    auto client = running.client();
    // The status is already sent when the source fails, so it stays 200, and the client can see
    // the failure only from a body shorter than announced.
    const TlsHttpResponse cut = client->exchange("GET", object_path(running.model.payload(0)),
                                                 running.headers(running.ticket()));
    EXPECT_EQ(cut.status, 200);
    EXPECT_FALSE(cut.complete);
  }
  running.source->throw_after.reset();

  // No descriptor left for the server's accept for a while. The client's thread exists before
  // the limit drops, and nothing on this side needs a new descriptor until it is restored.
  const int fd = base::testing::tcp_socket({.timeout_ms = 15000});
  ASSERT_GE(fd, 0);
  std::atomic<bool> go{false};
  std::atomic<Clock::rep> shaken{0};
  std::unique_ptr<TestTlsClient> client;
  std::thread handshake([&] {
    while (!go.load()) std::this_thread::sleep_for(1ms);
    client = std::make_unique<TestTlsClient>(fd, &certificate().certificate_der);
    shaken = Clock::now().time_since_epoch().count();
  });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, and closing it frees it again. RLIMIT_NOFILE is one more
  // than the highest number allowed: if 0 to 11 are in use, dup gives 12, and a limit of 12
  // refuses the next descriptor while the open ones go on working.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Connecting succeeds although the server cannot accept, since the kernel completes TCP
  // connections for a listening socket on its own. Only the TLS handshake has to wait for the
  // accept.
  const bool connected = base::testing::connect_socket(fd, "127.0.0.1", running.server.port());
  go = true;
  std::this_thread::sleep_for(600ms);
  // Taken before the limit is raised, so a handshake that needed the restored limit is certain to
  // finish later than this moment.
  const auto restored = Clock::now().time_since_epoch().count();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The join also makes the `client` written by that thread visible here.
  handshake.join();
  ASSERT_TRUE(connected);
  EXPECT_GT(shaken.load(), restored);  // accepted only once descriptors were there again
  EXPECT_EQ(running.health(*client).status, 200);
}

TEST(TlsPeerServer, StopClosesTheSourceAndCutsRequestsInFlight) {
  Running running;
  running.source->hold_reads = true;
  auto client = running.client();
  ASSERT_TRUE(client->write("GET " + object_path(running.model.payload(1)) +
                            " HTTP/1.1\r\nHost: " + running.authority() +
                            "\r\nAuthorization: " + running.ticket() + "\r\n\r\n"));
  // Waits until a read is parked inside the source, so that stop meets a request really in flight.
  // stop has to join that connection's thread, so closing the source must wake the read or the 5 s
  // check fails.
  ASSERT_TRUE(running.source->wait_parked(1));
  const auto started = Clock::now();
  running.server.stop();  // success: nothing thrown
  EXPECT_LT(Clock::now() - started, 5s);
  // Exactly one close; the second stop at the end finds nothing left to do.
  EXPECT_EQ(running.source->closes.load(), 1);
  const TlsHttpResponse cut = client->read_response();
  EXPECT_FALSE(cut.complete);
  running.server.stop();
}

TEST(TlsPeerServer, TheMemoryLeaseSetsTheWorkersAndIsReleasedAtStop) {
  base::testing::TempDir dir;
  common_compute_resources::ActivationFailure failure;
  auto common = common_compute_resources::activate_common_state(
      dir.path(), common_compute_resources::testing::fixed_seams(), nullptr, std::nullopt, failure);
  ASSERT_TRUE(common);
  physical_resources::ResourceError error{};
  std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> lease =
      common->owner.reserve_in_process_memory(common_compute_resources::CommonAgentProduct::Ai,
                                              h("public-peer"), MIB, error);
  ASSERT_TRUE(lease);
  const ServedModel model = make_served_model({100});
  auto clock = std::make_shared<TestClock>();
  // Passes a copy of the lease, so use_count shows who still holds it. `threads` includes one that
  // is not a worker: 3 gives two workers, and 1 gives none and is refused.
  const auto with_memory = [&](std::uint32_t threads, bool stopped) {
    PublicModelServerSetup setup = setup_for(std::make_shared<MemorySource>(model), model, clock);
    setup.memory =
        common_compute_resources::NativePublicPeerMemory{.lease = lease, .threads = threads};
    setup.memory->stop->store(stopped);
    return setup;
  };
  EXPECT_EQ(bind_error(with_memory(1, false)), PeerHttpError::InvalidSetup);  // T = 0
  EXPECT_EQ(bind_error(with_memory(3, true)), PeerHttpError::InvalidSetup);
  // Back to the test's own reference: a refused bind must not keep the lease.
  EXPECT_EQ(lease.use_count(), 1);
  TlsPeerServer server = TlsPeerServer::bind_public_model(with_memory(3, false));
  EXPECT_EQ(server.workers(), 2u);
  EXPECT_GT(lease.use_count(), 1);
  server.stop();
  // `server` is still alive here, so it is stop itself, not the destructor, that gives the lease
  // back.
  EXPECT_EQ(lease.use_count(), 1);
}

}  // namespace
}  // namespace vellox_razod_agent::peer_http
