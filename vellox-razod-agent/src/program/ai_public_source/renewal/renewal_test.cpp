/*
 * Exercises public peer discovery and ticket renewal without a network exchange. The fixture
 * builds a small model, mints candidates with matching tickets and wraps them in a snapshot, which
 * its exchange callback hands back as the coordination server's reply. Time is the fixture's own
 * counter, so expiry is reached by assignment, not by waiting. Where a test needs to steer reads,
 * an in-memory source that can block takes the place of the TLS peer. A reply must be built after
 * the clock has been moved, because snapshot times are taken from the clock at that moment.
 */
#include "vellox-razod-agent/src/program/ai_public_source/renewal/renewal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::ai_public_source::renewal {
namespace {

using base::Json;
using discovery::DiscoveryCandidate;
using discovery::DiscoverySnapshot;
using origin_transfer::OriginAdapterError;
using origin_transfer::OriginAdapterFailure;
using peer_http::testing::TicketSpec;
using source::SourceError;
using source::SourceFailure;

const std::uint64_t NOW = peer_http::testing::ISSUED + 10;
// The stand-in for this node's Ed25519 network signing key.
const std::string NODE_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Turns an expected failure into a value: the error code if the body threw SourceFailure, nothing
// if it finished. Other exception types pass through, so they fail the calling test; on a reader
// thread they would end the process.
std::optional<SourceError> source_failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const SourceFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// A peer source that answers from memory and can hold its reads until released.
class HeldSource final : public source::Source {
 public:
  explicit HeldSource(std::string id) : id_(std::move(id)) {}
  std::string source_id() const override { return id_; }
  state::SourceClass source_class() const override { return state::SourceClass::Peer; }
  source::SourceCapabilities capabilities() override {
    return {id_, "", 128, true, true, true, state::SourceClass::Peer};
  }
  std::vector<bool> probe(std::string_view,
                          std::span<const transport::TransportAsset> assets) override {
    return std::vector<bool>(assets.size(), true);
  }
  source::SourceHead head(const transport::TransportAsset& asset) override {
    return {asset.transport_id, asset.sha256, asset.bytes};
  }
  std::uint64_t read_range(const transport::TransportAsset&, std::uint64_t start, std::uint64_t end,
                           std::string_view, source::ByteSink&) override {
    // The count goes up under the lock before the wait, so once wait_reading sees it the read is
    // registered and blocked if hold is on. The wait releases the lock, which lets several reads
    // be inside at once and lets hold and close get in.
    std::unique_lock lock(mutex_);
    ++reading_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_ || closed_; });
    --reading_;
    // Close wins over release: a read woken by both still reports Closed. Otherwise the result is
    // the length asked for, with nothing written to the sink, so a range of 0 to 3 gives 3.
    if (closed_) throw SourceFailure(SourceError::Closed);
    return end - start;
  }
  void cancel(std::string_view) override {}
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  // Waits for an exact count, not a minimum. Reads leaving do not notify, so use it to wait for
  // reads to gather and join the readers before counting afresh.
  void wait_reading(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reading_ == count; });
  }

 private:
  std::string id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool closed_ = false;
  int reading_ = 0;
};

class RenewalTest : public ::testing::Test {
 protected:
  RenewalTest()
      : model_(model_store::testing::catalog_model(
            {{"config.json", "{}"}, {"model.bin", std::string(500, 'm')}})),
        command_(state::PullCommand::huggingface("acme/model-a", "main", state::Mode::Auto,
                                                 state::Target::Model)),
        key_(base::hex_decode(NODE_SEED)),
        self_(peer_id(key_.public_key())),
        certificate_(base::make_self_signed_certificate("10.0.0.1")) {}

  // Gives "peer:" and 64 hex characters, 63 times 'a' and one digit, so n must be a single digit
  // for the id to keep its length.
  std::string peer_of(int n) const { return "peer:" + std::string(63, 'a') + std::to_string(n); }

  // Builds a candidate that discovery accepts, unless `change` spoils it. The change reaches only
  // the ticket, after the candidate's own id and endpoint are set; a caller that wants the two to
  // agree must edit the returned candidate as well, or the mismatch could be what gets rejected.
  DiscoveryCandidate candidate(int n, const std::function<void(TicketSpec&)>& change = {}) const {
    DiscoveryCandidate out;
    out.source_id = peer_of(n);
    out.source_class = state::SourceClass::Peer;
    out.endpoint = "https://10.0.0." + std::to_string(n) + ":4443";
    TicketSpec spec;
    spec.endpoint = out.endpoint;
    spec.revision_id = model_.transport.revision_id;
    for (const auto& asset : model_.transport.assets)
      spec.transport_ids.push_back(asset.transport_id);
    // Exactly three times the physical size is the highest quota accepted; the rejection table
    // uses one byte more.
    spec.byte_quota = model_.transport.totals.physical_bytes * 3;
    // Counted from the fixed start time, not the moving clock: with the default lifetime the
    // ticket ends at NOW + 295. Tests that advance the clock have to pass a fresh issue time
    // through `change`.
    spec.issued_unix = NOW - 5;
    spec.lifetime = lifetime;
    spec.source_id = out.source_id;
    spec.audience = self_;
    if (change) change(spec);
    out.capability = peer_http::testing::ticket_authorization(spec).substr(7);  // "Bearer "
    out.tls = discovery::DiscoveryTls{base::base64_encode(certificate_.certificate_der),
                                      certificate_.certificate_sha256};
    return out;
  }
  std::string snapshot(std::vector<DiscoveryCandidate> candidates) const {
    DiscoverySnapshot document;
    document.format = discovery::DISCOVERY_SNAPSHOT_FORMAT;
    document.version = 1;
    document.revision_id = model_.transport.revision_id;
    document.issued_unix = now;
    // The snapshot lives 60 seconds, far less than the default ticket, which lets a test tell
    // whose expiry a fetched peer reports.
    document.expires_unix = now + 60;
    document.candidates = std::move(candidates);
    return document.canonical_bytes();
  }

  // A discovery whose exchange answers `reply` (or throws `refuse`), on the test clock; held
  // sources stand in for the peers when `held` is set.
  std::shared_ptr<Discovery> discovery(bool held = false) {
    // The callbacks capture the fixture and read its fields when called, so changing the reply,
    // the refusal or the time also affects a Discovery built earlier. That Discovery must not be
    // used after the fixture is gone.
    DiscoverySettings settings;
    settings.issuer = peer_http::testing::TICKET_ISSUER;
    settings.clock = [this] { return std::optional<std::uint64_t>(now.load()); };
    if (held) {
      settings.open = [this](const DiscoveryCandidate& c, const base::Bytes&,
                             const transport::TransportPlan&) {
        auto source = std::make_shared<HeldSource>(c.source_id);
        opened.push_back(source);
        return source;
      };
    }
    std::vector<std::pair<std::string, peer_ticket::Ed25519PublicKey>> keys;
    for (const auto& [id, key] : peer_http::testing::test_ticket_keys()) keys.emplace_back(id, key);
    return std::make_shared<Discovery>(
        command_, model_.transport, model_.origin,
        [this](std::string_view action, std::string_view body) {
          // Recorded before the refusal is checked, so a refused exchange counts as well. A set
          // refusal takes precedence over the reply.
          exchanges.emplace_back(action, body);
          if (refuse) throw OriginAdapterFailure(*refuse);
          return reply;
        },
        key_, peer_ticket::PeerTicketKeyring::create(keys), settings);
  }

  model_store::testing::CatalogModel model_;
  state::PullCommand command_;
  // Must stay declared before `self_`, whose initializer derives the node's peer id from this key;
  // members are initialized in declaration order.
  SigningKey key_;
  std::string self_;
  base::SelfSignedCertificate certificate_;
  std::atomic<std::uint64_t> now{NOW};
  std::uint64_t lifetime = 300;
  std::string reply;
  std::optional<OriginAdapterError> refuse;
  std::vector<std::pair<std::string, std::string>> exchanges;
  // One entry for each source the held opener made, in opening order; shared ownership keeps them
  // reachable after a peer has moved on to a newer one.
  std::vector<std::shared_ptr<HeldSource>> opened;
};

TEST_F(RenewalTest, AFetchSendsASignedDiscoverAndOpensEveryAcceptedPeer) {
  reply = snapshot({candidate(1), candidate(2), candidate(3), candidate(4)});
  const std::vector<FetchedPeer> peers = discovery()->fetch();
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_EQ(peers[0].source->source_id(), peer_of(1));
  // The expiry comes from the ticket, NOW + 295, and not from the snapshot, which ends at NOW +
  // 60.
  EXPECT_EQ(peers[0].expires_unix, NOW - 5 + 300);
  EXPECT_EQ(peers[3].source->source_class(), state::SourceClass::Peer);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].first, "discover");
  const Json request = base::parse_json(exchanges[0].second);
  EXPECT_EQ(request.at("payload").at("operation").as_string(), "discover");
  EXPECT_TRUE(request.at("payload").at("announcement").is_null());
  EXPECT_EQ(request.at("payload").at("peer_subject").as_string(), self_);
  Json unsigned_request = request;
  // The signature cannot cover itself, so it is removed from a copy before the signed bytes are
  // rebuilt and checked against the node's public key.
  unsigned_request.as_object().erase("signature");
  const std::string signed_bytes = public_peer_signed_bytes(unsigned_request);
  EXPECT_TRUE(base::crypto::ed25519_verify_strict(
      key_.public_key(), base::as_bytes(std::string_view(signed_bytes)),
      base::base64url_decode(request.at("signature").as_string())));
}

TEST_F(RenewalTest, OneBadCandidateFailsTheWholeFetch) {
  const std::uint64_t physical = model_.transport.totals.physical_bytes;
  const auto with_endpoint = [&](const std::string& endpoint) {
    // The endpoint is changed in both ticket and candidate, so the address itself is what decides
    // the case. The accepted "private" row uses the same helper and shows that the rewriting does
    // no harm.
    DiscoveryCandidate c = candidate(1, [&](TicketSpec& s) { s.endpoint = endpoint; });
    c.endpoint = endpoint;
    return c;
  };
  struct Case {
    std::string name;
    std::vector<DiscoveryCandidate> candidates;
    bool accepted;
  };
  // Names this node as the peer, again in both places, so the pair is consistent and only the
  // self-reference is wrong.
  DiscoveryCandidate self = candidate(2, [&](TicketSpec& s) { s.source_id = "peer:" + self_; });
  self.source_id = "peer:" + self_;
  DiscoveryCandidate no_tls = candidate(2);
  no_tls.tls.reset();
  for (const Case& c : std::vector<Case>{
           {"five", {candidate(1), candidate(2), candidate(3), candidate(4), candidate(5)}, false},
           {"self", {candidate(1), self}, false},
           {"loopback", {with_endpoint("https://127.0.0.1:4443")}, false},
           {"port zero", {with_endpoint("https://10.0.0.1:0")}, false},
           {"link-local", {with_endpoint("https://169.254.3.4:4443")}, false},
           {"multicast", {with_endpoint("https://224.0.0.1:4443")}, false},
           {"private", {with_endpoint("https://10.0.0.1:4443")}, true},
           {"no tls", {candidate(1), no_tls}, false},
           {"quota over",
            {candidate(1, [&](TicketSpec& s) { s.byte_quota = physical * 3 + 1; })},
            false},
           {"issuer", {candidate(1, [](TicketSpec& s) { s.issuer = "elsewhere.test"; })}, false},
           {"audience",
            {candidate(1, [](TicketSpec& s) { s.audience = std::string(64, 'f'); })},
            false},
           {"short ticket", {candidate(1, [](TicketSpec& s) { s.lifetime = 60; })}, false},
           {"foreign id",
            {candidate(1, [](TicketSpec& s) { s.transport_ids.push_back(std::string(64, '9')); })},
            false},
       }) {
    SCOPED_TRACE(c.name);
    // Each row gets a new Discovery. Rows with two candidates pair a good one with a bad one: the
    // good one must not be returned alone.
    reply = snapshot(c.candidates);
    EXPECT_EQ(source_failure([&] { discovery()->fetch(); }),
              c.accepted ? std::nullopt : std::optional(SourceError::Missing));
  }
  reply = "not a snapshot";
  EXPECT_EQ(source_failure([&] { discovery()->fetch(); }), SourceError::Missing);
  refuse = OriginAdapterError::Io;
  EXPECT_EQ(source_failure([&] { discovery()->fetch(); }), SourceError::Missing);
}

TEST_F(RenewalTest, APeerRenewsOnlyWithinFifteenSecondsOfItsTicketsEnd) {
  reply = snapshot({candidate(1)});
  const std::shared_ptr<Discovery> shared = discovery(true);
  RenewingPeer peer(peer_of(1), shared, shared->fetch().front());
  const std::uint64_t expiry = NOW - 5 + lifetime;
  // Drops the record of the initial fetch, so what follows counts renewals only.
  exchanges.clear();
  // 16 seconds remain, one more than the margin, so the current source is returned without an
  // exchange.
  now = expiry - 16;
  const std::shared_ptr<source::Source> first = peer.peer();
  EXPECT_TRUE(exchanges.empty());
  // Tickets are minted for the current time of the renewal.
  now = expiry - 15;
  // Issued at NOW + 279, the new ticket ends at NOW + 579. The default issue time would give one
  // with just 15 seconds left.
  reply = snapshot({candidate(1, [&](TicketSpec& s) { s.issued_unix = now - 1; })});
  const std::shared_ptr<source::Source> renewed = peer.peer();
  EXPECT_EQ(exchanges.size(), 1u);
  // `first` still owns the old source, so its address cannot have been reused and differing
  // pointers prove a new one.
  EXPECT_NE(renewed.get(), first.get());

  // Only other peers, or none fresh: Missing, and the old source stays for the next try.
  now = now - 1 + lifetime - 15;
  // The clock stands at NOW + 564, 15 seconds before the renewed ticket ends, so renewal is due.
  // The reply is valid but names another peer, and a renewing peer does not switch to a different
  // id.
  reply = snapshot({candidate(2, [&](TicketSpec& s) { s.issued_unix = now - 1; })});
  EXPECT_EQ(source_failure([&] { peer.peer(); }), SourceError::Missing);
  refuse = OriginAdapterError::Io;
  const std::vector<transport::TransportAsset> assets(model_.transport.assets.begin(),
                                                      model_.transport.assets.begin() + 2);
  // Unreachable while a renewal is due: the peer holds nothing, it does not fail.
  EXPECT_EQ(peer.probe(model_.transport.revision_id, assets), std::vector<bool>(2, false));
  EXPECT_EQ(source_failure([&] { peer.head(assets[0]); }), SourceError::Missing);
}

TEST_F(RenewalTest, AtMostFourReadsRunAtOnceAndCloseEndsThem) {
  reply = snapshot({candidate(1)});
  const std::shared_ptr<Discovery> shared = discovery(true);
  RenewingPeer peer(peer_of(1), shared, shared->fetch().front());
  EXPECT_EQ(peer.source_class(), state::SourceClass::Peer);
  EXPECT_TRUE(peer.supports_k2k_superframes());
  EXPECT_EQ(peer.source_id(), peer_of(1));
  // The initial ticket has 295 seconds left and the clock stays put, so no renewal replaces this
  // source during the test.
  HeldSource& held = *opened.front();
  held.hold(true);
  const transport::TransportAsset& asset = model_.transport.assets.front();
  std::vector<std::thread> readers;
  std::vector<std::optional<SourceError>> results(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      source::CallbackSink sink([](base::ByteView) {});
      results[i] =
          source_failure([&] { peer.read_range(asset, 0, 1, "read-" + std::to_string(i), sink); });
    });
  }
  // All four slots must be taken before the fifth read is tried. That read has to fail at once: it
  // runs on the thread that later releases the others, so waiting for a slot would hang the test.
  held.wait_reading(4);
  source::CallbackSink sink([](base::ByteView) {});
  EXPECT_EQ(source_failure([&] { peer.read_range(asset, 0, 1, "read-4", sink); }),
            SourceError::Stalled);
  held.hold(false);
  for (std::thread& reader : readers) reader.join();
  for (const auto& result : results) EXPECT_EQ(result, std::nullopt);
  // The id refused earlier works now, which shows that finished reads give back their slots.
  EXPECT_EQ(peer.read_range(asset, 0, 3, "read-4", sink), 3u);

  held.hold(true);
  std::optional<SourceError> cut;
  std::thread reader(
      [&] { cut = source_failure([&] { peer.read_range(asset, 0, 1, "r", sink); }); });
  // Closing before the read is blocked in the source would test only the entry check, not the
  // cutting of a running read.
  held.wait_reading(1);
  peer.close();
  reader.join();
  // The held source throws Closed only once its own close was called, so closing the peer must
  // reach the source in use. `cut` is read after the join, when the thread can no longer write it.
  EXPECT_EQ(cut, SourceError::Closed);
  EXPECT_EQ(source_failure([&] { peer.read_range(asset, 0, 1, "after", sink); }),
            SourceError::Closed);
}

}  // namespace
}  // namespace vellox_razod_agent::ai_public_source::renewal
