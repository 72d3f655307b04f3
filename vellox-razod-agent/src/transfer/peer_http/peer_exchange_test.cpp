// The peer client against the agent's own public model server over TLS on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/tls_peer_server.hpp"

namespace vellox_razod_agent::peer_http {
namespace {

using source::SourceError;
using source::SourceFailure;
using transport::TransportAsset;
constexpr std::uint64_t MIB = 1048576;

// Collects what the client delivers in call order, so a test can compare or hash the joined bytes
// however the reads were split.
class StringSink final : public source::ByteSink {
 public:
  void write_all(base::ByteView bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::string text;
};

// One running server with what it was built from. Members are initialised in the order of their
// declaration, so the source, certificate and clock have to stay declared above the server that
// takes them. The model is held by reference and must outlive the node.
struct ServedNode {
  explicit ServedNode(const testing::ServedModel& served)
      : model(served),
        source(std::make_shared<testing::MemorySource>(served)),
        certificate(base::make_self_signed_certificate("127.0.0.1")),
        clock(std::make_shared<testing::TestClock>()),
        server(TlsPeerServer::bind_public_model({.source = source,
                                                 .plan = served.plan,
                                                 .ticket_keys = testing::test_ticket_keys(),
                                                 .address = "127.0.0.1",
                                                 .certificate_der = certificate.certificate_der,
                                                 .private_key_der = certificate.private_key_der,
                                                 .memory = std::nullopt,
                                                 .ticket_issuer = testing::TICKET_ISSUER,
                                                 .clock = clock})) {}

  // A client holding a ticket for every asset, up to `quota` bytes.
  std::shared_ptr<PeerHttpSource> client(std::uint64_t quota = 1ull << 30) const {
    // The ticket names this server's endpoint and this revision, so it is made per node and after
    // the server has been bound.
    const std::string bearer =
        testing::ticket_authorization({.endpoint = server.endpoint(),
                                       .revision_id = model.plan.revision_id,
                                       .transport_ids = testing::all_ids(model),
                                       .byte_quota = quota});
    // The client writes the "Bearer " scheme itself, so those seven characters are cut from the
    // authorization value. The server's own certificate and its digest are what the client pins.
    return PeerHttpSource::open_tls(server.endpoint(), bearer.substr(7),
                                    certificate.certificate_der, certificate.certificate_sha256,
                                    model.plan, "public-peer-1", state::SourceClass::Peer);
  }

  const testing::ServedModel& model;
  std::shared_ptr<testing::MemorySource> source;
  base::SelfSignedCertificate certificate;
  // Shared with the server, so a test can move the server's time while it runs.
  std::shared_ptr<testing::TestClock> clock;
  TlsPeerServer server;
};

TEST(PeerExchange, ProbesRangesAndSuperframesFromTheAgentsOwnServerArriveVerified) {
  // The first size is no multiple of a mebibyte and the last is far below one, so the reads also
  // meet uneven ends.
  const testing::ServedModel model = testing::make_served_model({3 * MIB + 5, 2 * MIB, 700});
  ServedNode node(model);
  const auto client = node.client();

  // One true per asset, in the order asked.
  EXPECT_EQ(client->probe(model.plan.revision_id, model.plan.assets),
            std::vector<bool>(model.plan.assets.size(), true));
  for (const TransportAsset& asset : model.plan.assets) {
    EXPECT_EQ(client->head(asset),
              (source::SourceHead{asset.transport_id, asset.sha256, asset.bytes}));
  }

  // The first payload in three ranged reads, the rest as one superframe.
  const TransportAsset& first =
      *std::find_if(model.plan.assets.begin(), model.plan.assets.end(),
                    [](const TransportAsset& asset) { return asset.bytes == 3 * MIB + 5; });
  StringSink pieces;
  std::uint64_t at = 0;
  // With 3145733 bytes in the asset the reads cover [0, 1), [1, 1048577) and [1048577, 3145733).
  // They meet without gap or overlap, and the second starts off any even boundary.
  for (const std::uint64_t length : {std::uint64_t{1}, MIB, first.bytes - MIB - 1}) {
    EXPECT_EQ(client->read_range(first, at, at + length, "range-" + std::to_string(at), pieces),
              length);
    at += length;
  }
  // The digest over the joined pieces proves content and order at once.
  EXPECT_EQ(base::sha256_hex(base::as_bytes(pieces.text)), first.sha256);

  k2k::K2kSuperframe frame{.revision_id = model.plan.revision_id, .sequence = 0, .ranges = {}};
  std::string expected;
  for (const TransportAsset& asset : model.plan.assets) {
    if (asset.transport_id == first.transport_id) continue;
    // Whole assets from start 0, since the client takes superframe ranges that run to the end of
    // their asset.
    frame.ranges.push_back({.transport_id = asset.transport_id,
                            .sha256 = asset.sha256,
                            .ordinal = asset.ordinal,
                            .asset_bytes = asset.bytes,
                            .start = 0,
                            .end = asset.bytes});
    // The client holds the length of the answer against this sum, so it has to grow with each
    // range. The expected text is joined in the same order as the ranges.
    frame.total_bytes += asset.bytes;
    expected += model.content.at(asset.transport_id);
  }
  StringSink payload;
  EXPECT_EQ(client->read_superframe(frame, "frame-0", payload), frame.total_bytes);
  // Equality also shows that the echoed superframe header was taken off before the sink saw any
  // bytes.
  EXPECT_EQ(payload.text, expected);
}

TEST(PeerExchange, TheServersRefusalsReachTheClientAsSourceErrors) {
  const testing::ServedModel model = testing::make_served_model({2 * MIB});
  ServedNode node(model);
  const TransportAsset& payload = model.payload();
  // Gives the error code of a refused call, or nullopt if the call went through. Other exceptions
  // pass on and fail the test.
  auto failure_of = [](auto&& call) -> std::optional<SourceError> {
    try {
      call();
      return std::nullopt;
    } catch (const SourceFailure& e) {
      return e.code();
    }
  };
  StringSink sink;
  // A ticket's quota covers 100 bytes: 60 and 40 pass, the next byte is refused.
  const auto client = node.client(100);
  // The same client is used for all three reads, because the quota belongs to its ticket. The HEAD
  // request before the first read takes nothing from it, or the second read would not fit.
  EXPECT_EQ(client->read_range(payload, 0, 60, "a", sink), 60u);
  EXPECT_EQ(client->read_range(payload, 60, 100, "b", sink), 40u);
  EXPECT_EQ(failure_of([&] { client->read_range(payload, 100, 101, "c", sink); }),
            SourceError::Invalid);
  // The refused read added nothing to the sink.
  EXPECT_EQ(sink.text, model.content.at(payload.transport_id).substr(0, 100));

  // An expired ticket is refused like any unauthorized request.
  node.clock->now += 1000;
  // A fresh client has no remembered head, so this call has to reach the server.
  EXPECT_EQ(failure_of([&] { node.client()->head(payload); }), SourceError::Invalid);
  // Put the time back, so that the next refusal comes from the source and not from the ticket.
  node.clock->now -= 1000;

  // A source that has lost the asset.
  node.source->fail_with = SourceError::Missing;
  EXPECT_EQ(failure_of([&] { node.client()->head(payload); }), SourceError::Missing);
}

}  // namespace
}  // namespace vellox_razod_agent::peer_http
