/*
 * Checks the relay source against a table-driven adapter, then the graph's choice of source
 * against a fake HTTP origin. The first test feeds one source a plan whose heads all match, then
 * spoils the table step by step, so the order of its expectations matters. The graph tests cover
 * binding an identity, which pulls get a relay source, and what a relayed read looks like on the
 * wire. Expected errors are captured as values through source_error, so that the exact code can be
 * compared.
 */
#include "vellox-razod-agent/src/models/module_source/module_source.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"

namespace vellox_razod_agent::module_source {
namespace {

using origin_transfer::OriginAdapterError;
using origin_transfer::OriginAdapterFailure;
using resolution::testing::quarn_payload;
using resolution::testing::QuarnKind;
using source::SourceError;

// Passes the identity format check as 64 lower-case hex digits; the tests use a run of 'c'
// wherever a different peer is needed.
const std::string PEER(64, 'b');

// Returns the code of a SourceFailure, or nullopt when f ends normally, so an expectation fails if
// nothing was thrown. Other exception types are not caught and fail the test by escaping.
template <typename F>
std::optional<SourceError> source_error(F&& f) {
  try {
    f();
  } catch (const source::SourceFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// Answers heads from a table by origin path; a missing entry is Missing.
class TableAdapter final : public origin_transfer::OriginAdapter {
 public:
  std::map<std::string, origin_transfer::OriginFileHead> heads;
  std::map<std::string, OriginAdapterError> errors;
  bool closed = false;
  std::string_view adapter_id() const override { return "vellox:module-peer-relay"; }
  origin_transfer::OriginAdapterCapabilities capabilities() override {
    // Makes closing visible to the source, which calls this even though it ignores the answer.
    if (closed) throw OriginAdapterFailure(OriginAdapterError::Closed);
    return {"vellox:module-peer-relay", "quarn/harbor-lantern-1", std::string(64, 'a'), true, true};
  }
  origin_transfer::OriginFileHead head(const origin::OriginFile& file) override {
    // Errors are looked up before heads, so a test can put a failure on an asset whether or not
    // its head is still in the table.
    if (const auto e = errors.find(file.origin_path); e != errors.end()) {
      throw OriginAdapterFailure(e->second);
    }
    const auto found = heads.find(file.origin_path);
    if (found == heads.end()) throw OriginAdapterFailure(OriginAdapterError::Missing);
    return found->second;
  }
  std::uint64_t read_range(const origin::OriginFile&, std::uint64_t, std::uint64_t,
                           std::string_view, origin_transfer::ByteWriter&) override {
    // Storage has no source error of the same name, which makes it a useful probe of the mapping
    // to Io.
    throw OriginAdapterFailure(OriginAdapterError::Storage);
  }
  void cancel(std::string_view) override {}
  void close() override { closed = true; }
};

TEST(ModuleRelaySourceTest, MapsAdapterErrorsAndChecksHeadsAgainstThePlan) {
  const auto payload = quarn_payload(QuarnKind::SharedModule);
  const transport::TransportPlan& plan = payload.transport;
  auto adapter = std::make_shared<TableAdapter>();
  for (const auto& asset : plan.assets) {
    // The table is keyed by transport_id because the source passes that as the origin path. Bytes
    // and hash are copied from the plan, so at first each head passes the comparison.
    adapter->heads[asset.transport_id] = {asset.transport_id, asset.sha256, std::nullopt,
                                          asset.bytes};
  }
  ModuleRelaySource relay("quarn-module-relay:" + payload.origin.resolved_commit, plan, adapter);
  EXPECT_EQ(relay.source_class(), state::SourceClass::Relay);
  const source::SourceCapabilities capabilities = relay.capabilities();
  EXPECT_EQ(capabilities.max_probe_assets, 3u);
  EXPECT_EQ(capabilities.revision_id, plan.revision_id);
  EXPECT_EQ(capabilities.source_id, relay.source_id());

  const origin::OriginFile file = relay.file(plan.assets[2]);
  EXPECT_EQ(file.origin_path, plan.assets[2].transport_id);
  EXPECT_EQ(file.artifact_id, plan.artifacts[0].id);
  EXPECT_EQ(relay.probe(plan.revision_id, plan.assets), (std::vector<bool>{true, true, true}));

  std::vector<transport::TransportAsset> four(plan.assets.begin(), plan.assets.end());
  // A repeated asset is valid on its own, so the Invalid below can come only from the count of
  // four.
  four.push_back(plan.assets[0]);
  EXPECT_EQ(source_error([&] { relay.probe(plan.revision_id, four); }), SourceError::Invalid);
  EXPECT_EQ(source_error([&] { relay.probe(std::string(64, 'f'), plan.assets); }),
            SourceError::Invalid);

  // With its head gone, the second asset answers Missing, which the probe reports as false instead
  // of throwing.
  adapter->heads.erase(plan.assets[1].transport_id);
  EXPECT_EQ(relay.probe(plan.revision_id, std::span(plan.assets).first(2)),
            (std::vector<bool>{true, false}));
  // Unauthorized maps to Invalid, which is not among the errors a probe takes as absence, so the
  // whole call throws although the first asset was found.
  adapter->errors[plan.assets[1].transport_id] = OriginAdapterError::Unauthorized;
  EXPECT_EQ(source_error([&] { relay.probe(plan.revision_id, plan.assets); }),
            SourceError::Invalid);
  // One byte more than planned is enough for Integrity. This comes after the probes because it
  // would make them throw at the first asset.
  adapter->heads[plan.assets[0].transport_id].bytes += 1;
  EXPECT_EQ(source_error([&] { relay.head(plan.assets[0]); }), SourceError::Integrity);

  transport::TransportAsset moved = plan.assets[2];
  // Changing only the ordinal makes the asset foreign to the plan, so the call fails before it
  // reaches the adapter, whose table still has this transport_id.
  moved.ordinal = 7;
  EXPECT_EQ(source_error([&] { relay.head(moved); }), SourceError::Invalid);
  source::CallbackSink sink([](base::ByteView) {});
  EXPECT_EQ(source_error([&] { relay.read_range(plan.assets[2], 0, 10, "r", sink); }),
            SourceError::Io);  // Storage reads as Io
  EXPECT_FALSE(relay.supports_k2k_superframes());
  relay.close();
  EXPECT_EQ(source_error([&] { relay.capabilities(); }), SourceError::Closed);
}

TEST(QuarnModuleSourceGraphTest, BindsOnePeerIdentity) {
  QuarnModuleSourceGraph graph{huggingface_http::OriginSettings{}};
  std::string upper = PEER;
  // A single upper-case digit must be refused. The refused value is not stored, otherwise binding
  // PEER next would fail as a different identity.
  upper[3] = 'B';
  EXPECT_THROW(graph.bind_local_peer(upper), discovery::DiscoveryFailure);
  graph.bind_local_peer(PEER);
  graph.bind_local_peer(PEER);
  // Well formed this time, so the refusal comes from the comparison with the identity already
  // bound.
  EXPECT_THROW(graph.bind_local_peer(std::string(64, 'c')), discovery::DiscoveryFailure);
}

TEST(QuarnModuleSourceGraphTest, OnlyAutomaticSharedModulesGoThroughTheRelay) {
  base::testing::TempDir dir;
  huggingface_http::testing::FakeOrigin coordination(dir.path());
  QuarnModuleSourceGraph graph(coordination.settings());
  auto shared = quarn_payload(QuarnKind::SharedModule);
  state::PullCommand automatic = shared.request;
  automatic.mode = state::Mode::Auto;

  // Without a bound identity an automatic pull has no snapshot to go on.
  auto unbound = graph.build(automatic, shared.transport, shared.origin);
  EXPECT_TRUE(unbound.sources.empty());
  EXPECT_TRUE(std::holds_alternative<discovery::OutcomeNoSnapshot>(unbound.outcome));

  graph.bind_local_peer(PEER);
  // The same arguments as the unbound build above; the identity alone turns an empty graph into
  // one with a single source.
  auto relayed = graph.build(automatic, shared.transport, shared.origin);
  ASSERT_EQ(relayed.sources.size(), 1u);
  EXPECT_EQ(relayed.sources[0]->source_id(), "quarn-module-relay:" + shared.origin.resolved_commit);
  EXPECT_EQ(std::get<discovery::OutcomeAccepted>(relayed.outcome).count, 1u);

  // A direct module pull, the legacy layout and the runtime all go to their origin.
  auto direct = graph.build(shared.request, shared.transport, shared.origin);
  EXPECT_TRUE(direct.sources.empty());
  EXPECT_TRUE(std::holds_alternative<discovery::OutcomeDirect>(direct.outcome));
  const auto legacy = quarn_payload(QuarnKind::LegacyModule);
  state::PullCommand legacy_auto = legacy.request;
  legacy_auto.mode = state::Mode::Auto;
  EXPECT_TRUE(graph.build(legacy_auto, legacy.transport, legacy.origin).sources.empty());
  const auto runtime = quarn_payload(QuarnKind::Runtime);
  const auto runtime_graph = graph.build(runtime.request, runtime.transport, runtime.origin);
  EXPECT_TRUE(runtime_graph.sources.empty());
  EXPECT_TRUE(std::holds_alternative<discovery::OutcomeDirect>(runtime_graph.outcome));

  // The relay source reads through the coordination server, never asking for this node.
  const transport::TransportAsset& payload_asset = shared.transport.assets[2];
  // The length has to equal the planned size, because the HEAD reply reports it and the source
  // compares it with the plan.
  const std::string bytes(payload_asset.bytes, 'z');
  coordination.set_handler([&](const huggingface_http::testing::SeenRequest& request) {
    huggingface_http::testing::FakeReply reply;
    reply.headers = {{"X-Vellox-K2K-Peer", std::string(64, 'c')},
                     {"X-Vellox-Source", "peer-relay"},
                     {"ETag", "\"" + payload_asset.sha256 + "\""}};
    if (request.method == "HEAD") {
      // A HEAD reply carries no body, so the size is given explicitly.
      reply.content_length = bytes.size();
    } else {
      reply.status = 206;
      // Content-Range counts its last byte inclusively while read_range takes an exclusive end, so
      // the range 0 to 10 is answered as 0-9 and yields ten bytes.
      reply.headers.emplace_back("Content-Range", "bytes 0-9/" + std::to_string(bytes.size()));
      reply.body = bytes.substr(0, 10);
    }
    return reply;
  });
  EXPECT_EQ(relayed.sources[0]->head(payload_asset).bytes, payload_asset.bytes);
  std::string got;
  source::CallbackSink sink([&](base::ByteView data) { got.append(base::as_chars(data)); });
  EXPECT_EQ(relayed.sources[0]->read_range(payload_asset, 0, 10, "relay-read", sink), 10u);
  EXPECT_EQ(got, bytes.substr(0, 10));
  // The last request is the ranged read, since the head check ran before it. Its exclude header
  // must name this node's own identity, not the 'c' peer that the reply claims.
  const auto seen = coordination.requests().back();
  EXPECT_EQ(seen.target, "/v1/quarn/modules/harbor-lantern-1/" + shared.origin.resolved_commit +
                             "/assets/" + payload_asset.transport_id);
  EXPECT_EQ(seen.header("x-vellox-exclude-peer"), PEER);
}

}  // namespace
}  // namespace vellox_razod_agent::module_source
