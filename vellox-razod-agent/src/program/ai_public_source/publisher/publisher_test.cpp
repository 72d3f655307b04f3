/*
 * Checks the address ranking, the announcement's contents and the bounded HTTP exchange. The
 * ranking is tested with hand-made interface lists and also through the real system calls, by
 * running this same test binary again inside a fresh network namespace. The HTTP tests use a
 * fixture that owns a fake HTTPS server: a reply is set, a client made by the fixture sends a
 * body, and the recorded request or the failure code is compared. One test points a client at a
 * loopback port without a server instead.
 */
#include "vellox-razod-agent/src/program/ai_public_source/publisher/publisher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::ai_public_source::publisher {
namespace {

namespace fake = huggingface_http::testing;

// Dereferences without a check, so it may only be given valid dotted text.
std::uint32_t at(std::string_view text) { return *parse_dotted(text); }

// Builds entries that pass the up and running checks, leaving only the addresses and the route to
// decide.
std::vector<InterfaceAddress> running(const std::vector<std::string>& addresses) {
  std::vector<InterfaceAddress> out;
  for (const std::string& address : addresses) out.push_back({at(address), true, true});
  return out;
}

TEST(PeerAddressChoice, RanksSharedSpaceThenTheRouteThenPrivateRanges) {
  struct Case {
    std::vector<std::string> addresses;
    std::optional<std::string> route;
    std::optional<std::string> chosen;
  };
  for (const Case& c : std::vector<Case>{
           {{"192.168.1.20", "100.100.1.1", "10.0.0.5"}, "192.168.1.20", "100.100.1.1"},
           {{"192.168.1.20", "10.0.0.5"}, "192.168.1.20", "192.168.1.20"},
           {{"192.168.1.20", "10.0.0.5"}, std::nullopt, "10.0.0.5"},
           {{"100.63.0.1", "10.0.0.5"}, std::nullopt, "10.0.0.5"},   // not shared space
           {{"100.128.0.1", "10.0.0.5"}, std::nullopt, "10.0.0.5"},  // nor this
           {{"172.15.0.1", "172.32.0.1", "203.0.113.9"}, std::nullopt, "172.15.0.1"},
           {{"172.15.0.1", "172.31.0.1"}, std::nullopt, "172.31.0.1"},  // private beats public
           {{"127.0.0.1", "169.254.3.4", "224.0.0.1", "0.0.0.0"}, std::nullopt, std::nullopt},
           {{"127.0.0.1"}, "127.0.0.1", std::nullopt},
       }) {
    SCOPED_TRACE(c.addresses.front());
    const std::optional<std::uint32_t> route =
        c.route ? std::optional<std::uint32_t>(at(*c.route)) : std::nullopt;
    const std::optional<std::uint32_t> chosen = choose_peer_ip(running(c.addresses), route);
    EXPECT_EQ(chosen ? std::optional<std::string>(dotted(*chosen)) : std::nullopt, c.chosen);
  }
  // An interface up but not running, or running but down, is never chosen; only 128 entries count.
  EXPECT_EQ(
      choose_peer_ip({{at("10.0.0.5"), true, false}, {at("10.0.0.6"), false, true}}, std::nullopt),
      std::nullopt);
  // 128 loopback entries use up the limit although none is eligible, so the valid address in place
  // 129 is not looked at.
  std::vector<InterfaceAddress> many(128, {at("127.0.0.1"), true, true});
  many.push_back({at("10.0.0.5"), true, true});
  EXPECT_EQ(choose_peer_ip(many, std::nullopt), std::nullopt);
}

TEST(PeerAddressChoice, AMachineWithOnlyLoopbackHasNoPeerAddress) {
  // Run in a fresh network namespace of its own (which has nothing but a loopback interface), and
  // again with a private address added there: the real interface walk sees exactly those.
  if (std::getenv("VELLOX_PEER_IP_CHILD") != nullptr) {
    // The child's branch: it prints the choice for the parent to read and returns before anything
    // is launched, so the test does not start itself endlessly.
    const std::optional<std::uint32_t> chosen = select_peer_ip();
    std::printf("chosen=%s\n", chosen ? dotted(*chosen).c_str() : "none");
    return;
  }
  // Runs the setup commands and then this test alone in a new user and network namespace, and
  // returns the text after the marker. Nothing comes back if the command fails or the marker is
  // absent.
  const auto run = [](const std::string& setup) -> std::optional<std::string> {
    base::process::CaptureOptions options;
    const std::string self = base::process::current_executable().string();
    options.argv = {
        "/usr/bin/unshare", "-rn", "/bin/sh", "-c",
        setup + "exec '" + self +
            "' --gtest_filter=PeerAddressChoice.AMachineWithOnlyLoopbackHasNoPeerAddress"};
    options.environment = base::process::current_environment();
    options.environment["VELLOX_PEER_IP_CHILD"] = "1";
    options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const base::process::CapturedRun result = base::process::run_captured(options);
    const std::size_t found = result.out.find("chosen=");
    if (!result.status.success() || found == std::string::npos) return std::nullopt;
    // The marker is 7 characters long: for "chosen=none" the line break lies 11 past found, and 11
    // - 7 leaves the 4 characters of "none".
    return result.out.substr(found + 7, result.out.find('\n', found) - found - 7);
  };
  const std::optional<std::string> bare = run("ip link set lo up; ");
  // A host can forbid new namespaces; that is a skip, not a failure.
  if (!bare) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(*bare, "none");
  // Both added addresses sit on the loopback interface beside 127.0.0.1. The loopback and
  // link-local ones are inadmissible, which leaves 10.77.0.9.
  EXPECT_EQ(run("ip link set lo up; ip addr add 10.77.0.9/8 dev lo; ip addr add 169.254.7.7/16 "
                "dev lo; "),
            "10.77.0.9");
}

TEST(Announcement, SortsTheTransportIdsAndLivesTwoMinutes) {
  model_store::testing::CatalogModel model = model_store::testing::catalog_model(
      {{"a.bin", std::string(10, 'a')}, {"b.bin", std::string(20, 'b')}});
  // Reversed so that the order in the document does not simply follow the order in which the model
  // was built.
  std::reverse(model.transport.assets.begin(), model.transport.assets.end());
  const base::Json document = announcement("https://10.0.0.5:4443", 1800000000, model.transport,
                                           std::string(64, 'p'), "Y2VydA==", std::string(64, 'c'));
  EXPECT_EQ(document.at("expires_unix").to_uint64(), 1800000120u);
  EXPECT_EQ(document.at("issued_unix").to_uint64(), 1800000000u);
  EXPECT_EQ(document.at("source_id").as_string(), "peer:" + std::string(64, 'p'));
  EXPECT_EQ(document.at("format").as_string(), "vellox-peer-availability");
  std::vector<std::string> ids;
  for (const base::Json& id : document.at("transport_ids").as_array())
    ids.push_back(id.as_string());
  EXPECT_EQ(ids.size(), model.transport.assets.size());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(document.at("tls"),
            base::Json(base::JsonObject{{"certificate_der_b64", base::Json("Y2VydA==")},
                                        {"certificate_sha256", base::Json(std::string(64, 'c'))}}));
  // Pins the number of top-level keys, so adding or dropping a field fails here.
  EXPECT_EQ(document.size(), 10u);
}

// The coordination server: HTTPS on loopback under a test authority.
class PublicPeerHttpTest : public ::testing::Test {
 protected:
  // Stores the shared TLS context in tls_ because Options holds only a plain pointer to it; the
  // returned client is usable while that context lives. connect_to leads connections for the
  // coordination host to the fake server.
  PublicPeerHttp client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const huggingface_http::OriginSettings settings = server_.settings();
    tls_ = settings.tls;
    PublicPeerHttp::Options options;
    options.base_url = std::string("https://") + fake::COORDINATION_HOST;
    options.tls = tls_.get();
    options.timeout = timeout;
    options.connect_to = settings.connect_to;
    return PublicPeerHttp(options);
  }
  void reply(fake::FakeReply answer) {
    // Captured by value, since the handler answers after this call has returned.
    server_.set_handler([answer](const fake::SeenRequest&) { return answer; });
  }
  // Turns an exchange into its failure code, where nothing means success. Exceptions of other
  // types pass through and fail the test.
  std::optional<SourceError> failure(const PublicPeerHttp& http, std::string_view body) {
    try {
      http.exchange(body);
    } catch (const SourceFailure& error) {
      return error.code();
    }
    return std::nullopt;
  }

  // Declared before the server because the server's initialiser uses its path; it is also
  // destroyed after the server.
  base::testing::TempDir dir_;
  fake::FakeOrigin server_{dir_.path()};
  std::shared_ptr<const base::TlsClientContext> tls_;
};

TEST_F(PublicPeerHttpTest, PostsTheBodyToTheAnnounceEndpointWithItsMediaTypes) {
  reply({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{\"ok\":1}"});
  const base::Bytes answer = client().exchange("{\"request\":1}\n");
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "{\"ok\":1}");
  const std::vector<fake::SeenRequest> seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/ai/public-peers/announce");
  EXPECT_EQ(seen[0].host, fake::COORDINATION_HOST);
  EXPECT_EQ(seen[0].header("content-type"), "application/vnd.vellox.ai-public-peer-v1+json");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("accept-encoding"), std::nullopt);
  EXPECT_EQ(seen[0].body, "{\"request\":1}\n");
}

TEST_F(PublicPeerHttpTest, OnlyA200WithinTheBoundsIsAnAnswer) {
  // Shorter than the 3 s delay of the "hang" case, so that case ends in a timeout.
  const PublicPeerHttp http = client(std::chrono::milliseconds(700));
  struct Case {
    std::string name;
    fake::FakeReply reply;
    std::optional<SourceError> failure;
  };
  // The "exact" case holds 1048576 bytes and passes because the limit is inclusive; one byte more
  // is refused on the declared length, hence Io and not Invalid. 201 and 204 fail although they
  // are success statuses.
  for (const Case& c : std::vector<Case>{
           {"exact", {.body = std::string(MAX_PUBLIC_PEER_RESPONSE_BYTES, 'x')}, std::nullopt},
           {"declared-over",
            {.body = std::string(MAX_PUBLIC_PEER_RESPONSE_BYTES + 1, 'x')},
            SourceError::Io},
           {"201", {.status = 201}, SourceError::Io},
           {"204", {.status = 204}, SourceError::Io},
           {"500", {.status = 500, .body = "{}"}, SourceError::Io},
           {"redirect",
            {.status = 302, .headers = {{"Location", "https://coordination.test/x"}}},
            SourceError::Io},
           {"hang", {.head_delay = std::chrono::seconds(3)}, SourceError::Io},
       }) {
    SCOPED_TRACE(c.name);
    reply(c.reply);
    EXPECT_EQ(failure(http, "{}\n"), c.failure);
  }
  // Empties the record of the cases above, so that the emptiness check speaks for the oversized
  // request alone.
  server_.clear_requests();
  EXPECT_EQ(failure(http, std::string(262145, ' ')), SourceError::Invalid);
  EXPECT_TRUE(server_.requests().empty());  // never sent
  // The body sent next has exactly the 262144 bytes allowed, one fewer than the refused one.
  reply({});
  EXPECT_EQ(failure(http, std::string(262144, ' ')), std::nullopt);
}

TEST_F(PublicPeerHttpTest, AnUnreachableServerIsAnIoFailure) {
  PublicPeerHttp::Options options;
  // Nothing is expected to listen on this port, so the connection itself fails and no reply is
  // judged.
  options.base_url = "https://127.0.0.1:1";
  EXPECT_EQ(failure(PublicPeerHttp(options), "{}\n"), SourceError::Io);
}

}  // namespace
}  // namespace vellox_razod_agent::ai_public_source::publisher
