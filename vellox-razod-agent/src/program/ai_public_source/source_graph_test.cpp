/*
 * Checks which sources a pull is offered as identities are bound to the source graph, and that
 * conflicting bindings are refused. The fixture runs a loopback server whose discovery answer is
 * built from the same model, key and certificate the tests use, so the graph's requests and the
 * server's replies agree. A test binds a peer id first and the signing identity second, then
 * builds graphs and compares their source ids in order. The status the server gives to discovery
 * is a fixture field that a test can change between builds.
 */
#include "vellox-razod-agent/src/program/ai_public_source/source_graph.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::ai_public_source {
namespace {

namespace fake = huggingface_http::testing;
using discovery::DiscoveryFailure;

// The stand-in for this node's Ed25519 network signing key.
const std::string NODE_SEED = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";

peer_ticket::PeerTicketKeyring trusted() {
  std::vector<std::pair<std::string, peer_ticket::Ed25519PublicKey>> keys;
  for (const auto& [id, key] : peer_http::testing::test_ticket_keys()) keys.emplace_back(id, key);
  return peer_ticket::PeerTicketKeyring::create(keys);
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The coordination server on loopback: its discover answer names one public peer, with a ticket
// signed by the test key for this node.
class SourceGraphTest : public ::testing::Test {
 protected:
  SourceGraphTest()
      : model_(model_store::testing::catalog_model(
            {{"config.json", "{}"}, {"model.bin", std::string(700, 'm')}})),
        command_(state::PullCommand::huggingface("acme/model-a", "main", state::Mode::Auto,
                                                 state::Target::Model)),
        key_(base::hex_decode(NODE_SEED)) {
    // Installed in the constructor body, when all members are initialised, because the handler
    // reaches the model, key and certificate through `this`.
    server_.set_handler([this](const fake::SeenRequest& request) {
      fake::FakeReply reply;
      // The chosen status applies to discovery alone: with 500 set, a discover request gets 500
      // while any other path still gets 404.
      if (request.target != "/v1/ai/public-peers/discover" || discover_status != 200) {
        reply.status = request.target == "/v1/ai/public-peers/discover" ? discover_status : 404;
        return reply;
      }
      reply.headers = {{"Content-Type", "application/json"}};
      // Built anew for each request, so its issue and expiry times follow the current clock.
      reply.body = snapshot();
      return reply;
    });
  }

  std::string snapshot() const {
    const std::uint64_t now = unix_now();
    discovery::DiscoveryCandidate candidate;
    candidate.source_id = "peer:" + std::string(64, 'b');
    candidate.source_class = state::SourceClass::Peer;
    candidate.endpoint = "https://10.0.0.7:4443";
    peer_http::testing::TicketSpec spec;
    spec.endpoint = candidate.endpoint;
    // The ticket repeats the candidate's endpoint and source id and the plan's revision and
    // transport ids, so ticket, candidate and snapshot describe the same peer and content.
    spec.revision_id = model_.transport.revision_id;
    for (const auto& asset : model_.transport.assets)
      spec.transport_ids.push_back(asset.transport_id);
    spec.byte_quota = model_.transport.totals.physical_bytes;
    // One second back, so the issue time is already past when the ticket is checked within the
    // same second.
    spec.issued_unix = now - 1;
    // Longer than the 61 seconds between the snapshot's issue at now - 1 and its expiry at now +
    // 60.
    spec.lifetime = 300;
    spec.issuer = fake::COORDINATION_HOST;
    spec.source_id = candidate.source_id;
    // The audience is derived from the fixture's key, the same way the tests derive the id they
    // bind.
    spec.audience = peer_id(key_.public_key());
    // Drops the first seven characters of the authorization value; the capability carries only
    // what follows them.
    candidate.capability = peer_http::testing::ticket_authorization(spec).substr(7);
    candidate.tls = discovery::DiscoveryTls{base::base64_encode(certificate_.certificate_der),
                                            certificate_.certificate_sha256};
    discovery::DiscoverySnapshot document;
    document.format = discovery::DISCOVERY_SNAPSHOT_FORMAT;
    document.version = 1;
    document.revision_id = model_.transport.revision_id;
    document.issued_unix = now - 1;
    document.expires_unix = now + 60;
    document.candidates = {candidate};
    return document.canonical_bytes();
  }

  // Keeps the graph's order, so comparing the result checks which source comes first as well as
  // which are present.
  std::vector<std::string> ids(const discovery::SourceGraph& graph) const {
    std::vector<std::string> out;
    for (const auto& source : graph.sources) out.push_back(source->source_id());
    return out;
  }
  // Counts by path alone, so a discovery answered with an error counts too.
  std::size_t discover_requests() const {
    std::size_t count = 0;
    for (const fake::SeenRequest& request : server_.requests()) {
      if (request.target == "/v1/ai/public-peers/discover") ++count;
    }
    return count;
  }

  // Declared before the server, which is constructed from this folder's path.
  base::testing::TempDir dir_;
  fake::FakeOrigin server_{dir_.path()};
  model_store::testing::CatalogModel model_;
  state::PullCommand command_;
  SigningKey key_;
  base::SelfSignedCertificate certificate_ = base::make_self_signed_certificate("10.0.0.7");
  int discover_status = 200;
};

TEST_F(SourceGraphTest, PublicPeersComeAheadOfTheRelayOnceTheIdentityIsBound) {
  ProductTransportSourceGraph graphs(server_.settings());
  const std::string relay = "ai-public-relay:" + model_.transport.revision_id;

  // Nothing bound: the lab graph, without the relay.
  EXPECT_TRUE(graphs.build(command_, model_.transport, model_.origin).sources.empty());

  graphs.bind_local_peer(peer_id(key_.public_key()));
  EXPECT_EQ(ids(graphs.build(command_, model_.transport, model_.origin)),
            std::vector<std::string>{relay});
  // A peer id alone adds the relay but sends no discovery request; that takes the signing identity
  // bound next.
  EXPECT_EQ(discover_requests(), 0u);

  graphs.bind_public_peer_identity(key_, trusted());
  const discovery::SourceGraph graph = graphs.build(command_, model_.transport, model_.origin);
  EXPECT_EQ(ids(graph), (std::vector<std::string>{"peer:" + std::string(64, 'b'), relay}));
  EXPECT_EQ(graph.sources.front()->source_class(), state::SourceClass::Peer);
  EXPECT_TRUE(graph.sources.front()->supports_k2k_superframes());
  EXPECT_EQ(graph.sources.back()->source_class(), state::SourceClass::Relay);
  // The two earlier builds sent none, so this one request belongs to the build just made.
  EXPECT_EQ(discover_requests(), 1u);

  // A discovery that fails leaves the relay.
  discover_status = 500;
  EXPECT_EQ(ids(graphs.build(command_, model_.transport, model_.origin)),
            std::vector<std::string>{relay});

  // A direct pull never gets the relay nor peers.
  state::PullCommand direct = command_;
  // Only the mode differs from the earlier pulls and both bindings are still in place, so the
  // empty graph comes from the mode alone.
  direct.mode = state::Mode::Direct;
  EXPECT_TRUE(graphs.build(direct, model_.transport, model_.origin).sources.empty());
}

TEST_F(SourceGraphTest, TheBindingsAreMadeOnce) {
  AiPublicSourceGraph graph(server_.settings());
  const std::string id = peer_id(key_.public_key());
  graph.bind_local_peer(id);
  // Binding the same id again is accepted; only a different one is refused.
  graph.bind_local_peer(id);
  try {
    graph.bind_local_peer(std::string(64, 'c'));
    // Reached only when the conflicting id was accepted without an exception.
    ADD_FAILURE();
  } catch (const DiscoveryFailure& failure) {
    EXPECT_STREQ(failure.what(), "discovery_source_invalid");
  }
  EXPECT_THROW(graph.bind_local_peer("not-an-id"), DiscoveryFailure);
  graph.bind_public_peer_identity(key_, trusted());
  // Unlike the peer id, the signing identity is refused a second time even with the same key.
  EXPECT_THROW(graph.bind_public_peer_identity(key_, trusted()), DiscoveryFailure);
  // Another node's key does not match the bound peer id.
  AiPublicSourceGraph other(server_.settings());
  other.bind_local_peer(std::string(64, 'c'));
  EXPECT_THROW(other.bind_public_peer_identity(key_, trusted()), DiscoveryFailure);
}

}  // namespace
}  // namespace vellox_razod_agent::ai_public_source
