/*
 * Runs the graph builders on scripted sources and sample plans with a fixed clock, checking source
 * order, recorded outcome and error code. The lab tests go through the real peer clients, yet no
 * server is started, so they rely on a client opening without a listener on its port. The helpers
 * build valid inputs, and most failing cases then spoil one property of them. Graphs are consumed
 * by the methods that take them over, so the tests copy a graph they need again.
 */
#include "vellox-razod-agent/src/transfer/discovery/source_graph.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"
#include "vellox-razod-agent/src/transfer/execution/testing/sources.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::discovery {
namespace {

using execution::testing::scripted;
using execution::testing::ScriptedSource;
using state::SourceClass;

// The clock passed to the builder. A default snapshot runs from 100 seconds before it to 100
// after: 1800000000 to 1800000200.
constexpr std::uint64_t NOW = 1800000100;
// One capability shared by all the snapshot candidates: 64 characters, each a c.
const std::string CAPABILITY(64, 'c');

// The two plans travel as a pair because every builder validates the origin plan against the
// transport plan; mixing members of two pairs would fail there.
struct Plans {
  transport::TransportPlan transport;
  origin::OriginPlan origin;
};

// A hub pull's plans (no objects).
Plans hub_plans() {
  auto [transport, origin] = state::testing::test_plans(state::testing::hub_command());
  return {std::move(transport), std::move(origin)};
}

// Plans with one object, as the AI public relay serves.
Plans object_plans() {
  // The origin plan is derived from this transport plan, so the transport plan has to be made
  // first.
  auto transport = resolution::testing::sample_transport_plan();
  auto origin = resolution::testing::sample_origin_plan(transport);
  return {std::move(transport), std::move(origin)};
}

// Gives the source a report for the plan's revision, which it needs to pass the capability check.
// The concrete type is returned so that a test can still alter the report.
std::shared_ptr<ScriptedSource> accepted(const std::string& id, SourceClass source_class,
                                         const transport::TransportPlan& plan,
                                         bool superframes = false) {
  auto source = scripted(id, source_class, superframes);
  source->accept_for(plan.revision_id);
  return source;
}

// Produces the canonical text the parser expects, so a test that wants a refusal has to change the
// times, the candidates or the text itself.
std::string snapshot_of(const transport::TransportPlan& plan,
                        std::vector<DiscoveryCandidate> candidates,
                        std::uint64_t issued = NOW - 100, std::uint64_t expires = NOW + 100) {
  return DiscoverySnapshot{.format = std::string(DISCOVERY_SNAPSHOT_FORMAT),
                           .version = DISCOVERY_SNAPSHOT_VERSION,
                           .revision_id = plan.revision_id,
                           .issued_unix = issued,
                           .expires_unix = expires,
                           .candidates = std::move(candidates)}
      .canonical_bytes();
}

// Leaving tls empty is what sends the candidate to the loopback opener rather than the TLS one.
DiscoveryCandidate loopback_peer(const std::string& id, std::uint16_t port) {
  return {.source_id = id,
          .source_class = SourceClass::Peer,
          .endpoint = "http://127.0.0.1:" + std::to_string(port),
          .capability = CAPABILITY,
          .tls = std::nullopt};
}

// Reduces a list of handles to ids, so one comparison checks both membership and order.
std::vector<std::string> ids(const std::vector<SourceHandle>& sources) {
  std::vector<std::string> out;
  for (const auto& source : sources) out.push_back(source->source_id());
  return out;
}

// Gives nullopt when the call does not throw, which then differs from any expected code. Only
// DiscoveryFailure is caught; another exception escapes and fails the test.
template <class F>
std::optional<DiscoveryError> error_of(F&& call) {
  try {
    call();
  } catch (const DiscoveryFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// Neither the peer ids nor the seed ids are in alphabetical order, so a builder that sorted them
// would fail here.
TEST(LabSourceGraph, SnapshotPeersComeFirstThenTheSeedsInTheirOrder) {
  const Plans plans = hub_plans();
  const std::string snapshot =
      snapshot_of(plans.transport, {loopback_peer("peer-b", 4001), loopback_peer("peer-a", 4002)});
  std::vector<SourceHandle> seeds{
      accepted("seed-3", SourceClass::ManagedSeed, plans.transport),
      accepted("seed-1", SourceClass::OrganizationSeed, plans.transport),
      accepted("seed-2", SourceClass::ManagedSeed, plans.transport)};
  // The vector is copied into the by-value parameter, and the copies share the same source
  // objects.
  SourceGraph graph =
      build_lab_source_graph(plans.transport, plans.origin, snapshot, seeds, false, NOW);
  EXPECT_EQ(ids(graph.sources),
            (std::vector<std::string>{"peer-b", "peer-a", "seed-3", "seed-1", "seed-2"}));
  // 2 is the number of peers contributed, not the 5 sources in the list.
  EXPECT_EQ(graph.outcome, DiscoveryOutcome(OutcomeAccepted{2}));
  EXPECT_EQ(graph.sources[0]->source_class(), SourceClass::Peer);
  EXPECT_EQ(graph.origin_plan, plans.origin);
  // Comes last because it empties the graph, after which the checks above could no longer read it.
  const auto sources = std::move(graph).into_sources();
  EXPECT_EQ(sources.size(), 5u);
}

TEST(LabSourceGraph, ARefusedSnapshotFallsBackToTheSeedsAndSaysWhy) {
  const Plans plans = hub_plans();
  // A real certificate is needed: the TLS candidate carries its base64 DER form together with the
  // matching digest.
  const auto tls_cert = base::make_self_signed_certificate("127.0.0.1");
  DiscoveryCandidate tls_peer{.source_id = "peer-tls",
                              .source_class = SourceClass::Peer,
                              .endpoint = "https://127.0.0.1:4443",
                              .capability = CAPABILITY,
                              .tls = DiscoveryTls{base::base64_encode(tls_cert.certificate_der),
                                                  tls_cert.certificate_sha256}};
  // Each case gives the snapshot and the direct flag, then the outcome and the source ids expected
  // from them.
  struct Case {
    std::string name;
    std::optional<std::string> snapshot;
    bool direct;
    DiscoveryOutcome outcome;
    std::vector<std::string> ids;
  };
  // The expired case ends exactly at NOW, so the end time itself no longer counts as valid. One
  // added space is enough to make the text not canonical. In the unopenable case the port is
  // written 04002: the expected code is Source, not Invalid, so the snapshot parses and the opener
  // refuses, and peer-a, opened just before, must be gone from the result. An empty candidate list
  // is accepted with a count of 0, which differs from having no snapshot.
  const Case cases[] = {
      {"direct pull",
       snapshot_of(plans.transport, {loopback_peer("peer-a", 4001)}),
       true,
       OutcomeDirect{},
       {"seed-1"}},
      {"no snapshot", std::nullopt, false, OutcomeNoSnapshot{}, {"seed-1"}},
      {"expired",
       snapshot_of(plans.transport, {}, NOW - 600, NOW),
       false,
       OutcomeRejected{DiscoveryError::Expired},
       {"seed-1"}},
      {"not canonical",
       snapshot_of(plans.transport, {}) + " ",
       false,
       OutcomeRejected{DiscoveryError::Invalid},
       {"seed-1"}},
      {"a peer with a seed's id",
       snapshot_of(plans.transport, {loopback_peer("seed-1", 4001)}),
       false,
       OutcomeRejected{DiscoveryError::Invalid},
       {"seed-1"}},
      {"a peer that cannot be opened",
       snapshot_of(plans.transport, {loopback_peer("peer-a", 4001),
                                     {.source_id = "peer-b",
                                      .source_class = SourceClass::Peer,
                                      .endpoint = "http://127.0.0.1:04002",
                                      .capability = CAPABILITY,
                                      .tls = std::nullopt}}),
       false,
       OutcomeRejected{DiscoveryError::Source},
       {"seed-1"}},
      {"a pinned TLS peer",
       snapshot_of(plans.transport, {tls_peer}),
       false,
       OutcomeAccepted{1},
       {"peer-tls", "seed-1"}},
      {"empty", snapshot_of(plans.transport, {}), false, OutcomeAccepted{0}, {"seed-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SourceHandle> seeds{
        accepted("seed-1", SourceClass::OrganizationSeed, plans.transport)};
    // The view points into the case's own string, which lives until the loop ends; a missing
    // snapshot stays nullopt rather than becoming an empty view.
    std::optional<std::string_view> snapshot;
    if (c.snapshot) snapshot = *c.snapshot;
    const SourceGraph graph =
        build_lab_source_graph(plans.transport, plans.origin, snapshot, seeds, c.direct, NOW);
    // Each case checks the reason as well as the list, since most of them end with the same single
    // seed.
    EXPECT_EQ(graph.outcome, c.outcome);
    EXPECT_EQ(ids(graph.sources), c.ids);
  }
  // With neither seeds nor a snapshot the result is an empty graph, not an error.
  const SourceGraph bare =
      build_lab_source_graph(plans.transport, plans.origin, std::nullopt, {}, false, NOW);
  EXPECT_TRUE(bare.sources.empty());
  EXPECT_EQ(bare.outcome, DiscoveryOutcome(OutcomeNoSnapshot{}));
}

// Unlike a refused snapshot, these inputs throw, because there is nothing acceptable to fall back
// to.
TEST(LabSourceGraph, UnacceptableSeedsOrPlansFailTheGraph) {
  const Plans plans = hub_plans();
  // Its report is complete but made for another revision than the plan's, so only the revision
  // comparison can refuse it.
  const auto wrong_revision = scripted("seed-x", SourceClass::ManagedSeed);
  wrong_revision->accept_for(std::string(64, '0'));
  // Never given accept_for, so it has no report to offer.
  const auto no_report = scripted("seed-y", SourceClass::ManagedSeed);
  // Starts as an acceptable source and loses a single flag, which shows that the probe flag is
  // required on its own.
  const auto no_probe = accepted("seed-z", SourceClass::ManagedSeed, plans.transport);
  no_probe->report->supports_probe = false;
  const auto huge_limit = accepted("seed-w", SourceClass::ManagedSeed, plans.transport);
  // One above the highest limit allowed, 4096.
  huge_limit->report->max_probe_assets = 4097;
  struct Case {
    const char* name;
    std::vector<SourceHandle> seeds;
  };
  const Case cases[] = {
      {"a peer as seed", {accepted("peer-1", SourceClass::Peer, plans.transport)}},
      {"two seeds with one id",
       {accepted("seed-1", SourceClass::ManagedSeed, plans.transport),
        accepted("seed-1", SourceClass::OrganizationSeed, plans.transport)}},
      {"a report for another revision", {wrong_revision}},
      {"no report", {no_report}},
      {"a capability missing", {no_probe}},
      {"a limit above 4096", {huge_limit}},
      {"an id that is no identifier",
       {accepted("-seed", SourceClass::ManagedSeed, plans.transport)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot is absent, so the Source error can only come from the seed checks. The case is
    // const, so the builder gets a copy of its seeds and the handles it releases on failure are
    // that copy's.
    EXPECT_EQ(error_of([&] {
                build_lab_source_graph(plans.transport, plans.origin, std::nullopt, c.seeds, false,
                                       NOW);
              }),
              DiscoveryError::Source);
  }
  // Only the revision named by the origin plan is changed, and no seeds are passed, so the failure
  // comes from the plan check and carries Invalid instead of Source.
  auto broken = plans.origin;
  broken.transport_revision_id = std::string(64, '1');
  EXPECT_EQ(error_of([&] {
              build_lab_source_graph(plans.transport, broken, std::nullopt, {}, false, NOW);
            }),
            DiscoveryError::Invalid);
}

// Builds one relay graph, then tries refused relays and refused peers, and last extends the graph
// for real.
TEST(RelayGraphs, TheRelayMustFitThePlansAndPublicPeersGoInFront) {
  const Plans objects = object_plans();
  const Plans hub = hub_plans();
  // Built for the object plan's revision; the handle is copied into the graph and used again below
  // for the module check.
  const auto relay = accepted("relay-1", SourceClass::Relay, objects.transport);
  SourceGraph graph = ai_public_relay_graph(objects.transport, objects.origin, relay);
  EXPECT_EQ(graph.outcome, DiscoveryOutcome(OutcomeAccepted{1}));
  // A transport plan without objects, or a relay of another class, is refused.
  EXPECT_EQ(error_of([&] {
              ai_public_relay_graph(hub.transport, hub.origin,
                                    accepted("relay-1", SourceClass::Relay, hub.transport));
            }),
            DiscoveryError::Source);
  EXPECT_EQ(error_of([&] {
              ai_public_relay_graph(objects.transport, objects.origin,
                                    accepted("relay-1", SourceClass::Peer, objects.transport));
            }),
            DiscoveryError::Source);
  // A hub plan is no quarn module.
  EXPECT_EQ(error_of([&] { module_relay_graph(objects.transport, objects.origin, relay); }),
            DiscoveryError::Source);

  // The defaults describe an acceptable peer, so each refused case needs to state only what is
  // wrong with it.
  const auto peer = [&](const std::string& id, SourceClass c = SourceClass::Peer,
                        bool superframes = true) -> SourceHandle {
    return accepted(id, c, objects.transport, superframes);
  };
  struct Case {
    const char* name;
    std::vector<SourceHandle> peers;
  };
  // Each row breaks one rule: five peers exceed the limit of 4, and an id may clash with the relay
  // already in the graph or with another new peer. Lan is a class of its own and does not pass for
  // Peer.
  const Case refused[] = {
      {"five peers", {peer("p1"), peer("p2"), peer("p3"), peer("p4"), peer("p5")}},
      {"a peer with the relay's id", {peer("relay-1")}},
      {"two peers with one id", {peer("p1"), peer("p1")}},
      {"a lan peer", {peer("p1", SourceClass::Lan)}},
      {"a peer without superframes", {peer("p1", SourceClass::Peer, false)}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // with_public_peers takes its graph over even when it throws, so each case works on a copy and
    // the original stays usable.
    SourceGraph copy{graph.sources, graph.origin_plan, graph.outcome};
    EXPECT_EQ(error_of([&] { std::move(copy).with_public_peers(c.peers); }),
              DiscoveryError::Invalid);
  }
  // An empty peer list is allowed; the outcome is still recomputed from the sources, here the
  // relay alone.
  SourceGraph same{graph.sources, graph.origin_plan, graph.outcome};
  EXPECT_EQ(std::move(same).with_public_peers({}).outcome, DiscoveryOutcome(OutcomeAccepted{1}));
  // The last use of graph, so it may be moved. Two peers ahead of one relay give three sources and
  // a count of 3.
  SourceGraph enlarged = std::move(graph).with_public_peers({peer("p1"), peer("p2")});
  EXPECT_EQ(ids(enlarged.sources), (std::vector<std::string>{"p1", "p2", "relay-1"}));
  EXPECT_EQ(enlarged.outcome, DiscoveryOutcome(OutcomeAccepted{3}));
  // Public peers join hub graphs only.
  SourceGraph module_like{{}, hub.origin, OutcomeNoSnapshot{}};
  // The provider is the only thing changed and the peer is acceptable, so the provider rule alone
  // causes the refusal.
  module_like.origin_plan.provider = origin::OriginProvider::QuarnModule;
  EXPECT_EQ(error_of([&] { std::move(module_like).with_public_peers({peer("p1")}); }),
            DiscoveryError::Invalid);
}

}  // namespace
}  // namespace vellox_razod_agent::discovery
