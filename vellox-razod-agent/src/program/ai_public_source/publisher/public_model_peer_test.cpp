/*
 * Runs the real peer thread against a model held in a temporary model store and a fake
 * coordination server on loopback. The fixture stores the model first and then offers the same
 * plans through a fixed inventory, so the publisher indexes files that exist. Tests steer the peer
 * through the atomic sharing and status members and watch it through the requests the fake server
 * has recorded and through captured stderr. Since the peer works on its own thread, the tests poll
 * for results, and they close the peer before reading its stderr.
 */
#include "vellox-razod-agent/src/program/ai_public_source/publisher/public_model_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::ai_public_source::publisher {
namespace {

namespace fs = std::filesystem;
namespace fake = huggingface_http::testing;
using base::Json;

const std::string DOWNLOAD(32, 'a');
// The stand-in for this node's Ed25519 network signing key.
const std::string NODE_SEED = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// The generation never changes, so it cannot bring an attempt forward. The first attempt comes in
// the first pass, because the due time starts at 0, and the next one 30 seconds later.
class FixedInventory final : public PublicModelInventory {
 public:
  explicit FixedInventory(state::PublicModelOffer offer) : offer_(std::move(offer)) {}
  std::optional<std::string> generation() override { return "generation-1"; }
  std::optional<state::PublicModelOffer> candidate(const PublicModelPeerRead&) override {
    if (!offered) return std::nullopt;
    return offer_;
  }
  std::atomic<bool> offered{true};

 private:
  state::PublicModelOffer offer_;
};

// A materialized model in a real model store, and the coordination server on loopback.
class PublicModelPeerTest : public ::testing::Test {
 protected:
  PublicModelPeerTest()
      : model_(model_store::testing::catalog_model(
            {{"config.json", "{\"layers\":2}"},
             {"model.safetensors", model_store::testing::pattern(70000, 5)}})) {
    const fs::path root = dir_.path() / "models";
    base::make_directory(root, 0700);
    // The staged copy has to be on disk before prepare, which takes the model's files from that
    // directory.
    model_store::testing::DirectoryOriginFiles::write(dir_.path() / "staged", model_);
    store_ = model_store::ModelStore::open(root);
    store_
        ->prepare(DOWNLOAD, model_.origin,
                  model_store::testing::DirectoryOriginFiles(dir_.path() / "staged"), nullptr)
        ->commit();
    // The offer carries the transport and origin plans of the very model just committed, so
    // indexing finds matching files.
    inventory_ = std::make_shared<FixedInventory>(state::PublicModelOffer{
        state::PullCommand::huggingface("acme/model-a", "main", state::Mode::Auto,
                                        state::Target::Model),
        model_.transport, model_.origin});
    server_.set_handler([this](const fake::SeenRequest&) {
      fake::FakeReply reply;
      // Read anew for each request, so a test can choose the coordination server's answer by
      // setting status.
      reply.status = status.load();
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = "{}";
      return reply;
    });
  }

  std::unique_ptr<PublicModelPeer> start(std::function<std::optional<std::uint32_t>()> address) {
    const huggingface_http::OriginSettings origin = server_.settings();
    // The settings take only a raw pointer to the TLS context. Keeping the shared pointer in the
    // fixture keeps the context alive for as long as the peer may use it.
    tls_ = origin.tls;
    PublicModelPeerSettings settings;
    settings.http.base_url = std::string("https://") + fake::COORDINATION_HOST;
    settings.http.tls = tls_.get();
    settings.http.connect_to = origin.connect_to;
    settings.ticket_issuer = peer_http::testing::TICKET_ISSUER;
    settings.address = std::move(address);
    // A short tick lets the loop notice a change of sharing within about 50 ms instead of the
    // default second.
    settings.tick = std::chrono::milliseconds(50);
    // The sharing callback captures the fixture, so a peer must be closed or destroyed before the
    // fixture is. The tests hold it in a local variable, which ensures this.
    return PublicModelPeer::start(
        store_, inventory_,
        {SigningKey(base::hex_decode(NODE_SEED)), peer_http::testing::test_ticket_keys()},
        [this] { return sharing.load(); }, settings);
  }
  // Keeps only requests to the announce target, so other traffic to the fake server cannot satisfy
  // or break a test.
  std::vector<fake::SeenRequest> announcements() const {
    std::vector<fake::SeenRequest> out;
    for (const fake::SeenRequest& request : server_.requests()) {
      if (request.target == "/v1/ai/public-peers/announce") out.push_back(request);
    }
    return out;
  }

  // Declared first because server_ is initialized from its path; it is therefore also destroyed
  // last.
  base::testing::TempDir dir_;
  fake::FakeOrigin server_{dir_.path()};
  std::shared_ptr<const base::TlsClientContext> tls_;
  model_store::testing::CatalogModel model_;
  std::shared_ptr<model_store::ModelStore> store_;
  std::shared_ptr<FixedInventory> inventory_;
  // Atomic because the test thread writes it while the peer's thread reads it on each pass and
  // during indexing.
  std::atomic<bool> sharing{true};
  std::atomic<int> status{200};
};

TEST_F(PublicModelPeerTest, AnnouncesAServerThatOtherPeersCanRead) {
  // Two agents on one host: the announce address is overridden to loopback here.
  const std::unique_ptr<PublicModelPeer> peer = start([] { return parse_dotted("127.0.0.1"); });
  ASSERT_TRUE(base::testing::eventually([&] { return !announcements().empty(); }));
  const fake::SeenRequest request = announcements().front();
  EXPECT_EQ(request.header("content-type"), "application/vnd.vellox.ai-public-peer-v1+json");
  const Json body = base::parse_json(request.body);
  const Json& payload = body.at("payload");
  EXPECT_EQ(payload.at("operation").as_string(), "announce");
  const Json& announced = payload.at("announcement");
  // The announced lifetime of 120 seconds spans four announce intervals of 30, so one missed
  // announcement does not make the server lapse.
  EXPECT_EQ(announced.at("expires_unix").to_uint64(),
            *announced.at("issued_unix").to_uint64() + 120);
  const SigningKey key(base::hex_decode(NODE_SEED));
  const std::string peer_source = "peer:" + peer_id(key.public_key());
  EXPECT_EQ(announced.at("source_id").as_string(), peer_source);
  const std::string endpoint = announced.at("endpoint").as_string();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The port is left open, as it is not known in advance.
  EXPECT_EQ(endpoint.rfind("https://127.0.0.1:", 0), 0u);

  // Another node reads from the announced server with the pinned certificate and a ticket.
  const base::Bytes der =
      base::base64_decode(announced.at("tls").at("certificate_der_b64").as_string());
  // The ticket names the announced endpoint and source together with the model's revision and
  // assets, so it describes exactly what this server offers.
  peer_http::testing::TicketSpec spec;
  spec.endpoint = endpoint;
  spec.revision_id = model_.transport.revision_id;
  for (const auto& asset : model_.transport.assets)
    spec.transport_ids.push_back(asset.transport_id);
  spec.source_id = peer_source;
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // Dated one second back so that the ticket is not issued in the future from the server's point
  // of view.
  spec.issued_unix = now - 1;
  // The reader gets its certificate, hash and source id from the announcement alone, which shows
  // that the announcement is enough to reach the server. substr(7) drops the seven-character
  // prefix in front of the ticket.
  const auto reader = peer_http::PeerHttpSource::open_tls(
      endpoint, peer_http::testing::ticket_authorization(spec).substr(7), der,
      announced.at("tls").at("certificate_sha256").as_string(), model_.transport, peer_source,
      state::SourceClass::Peer);
  // The publisher itself probes only the first asset, so the last one is read here, in full, and
  // compared byte for byte.
  const transport::TransportAsset& asset = model_.transport.assets.back();
  std::string got;
  source::CallbackSink sink([&](base::ByteView bytes) { got.append(bytes.begin(), bytes.end()); });
  EXPECT_EQ(reader->read_range(asset, 0, asset.bytes, "read-1", sink), asset.bytes);
  EXPECT_EQ(got, model_.asset_bytes.at(asset.transport_id));
  reader->close();

  // Sharing off: the server is withdrawn within a tick, and nothing more is announced.
  sharing = false;
  // A read that still succeeds returns false and is tried again; a SourceFailure from opening or
  // reading ends the wait.
  ASSERT_TRUE(base::testing::eventually([&] {
    try {
      const auto again = peer_http::PeerHttpSource::open_tls(
          endpoint, peer_http::testing::ticket_authorization(spec).substr(7), der,
          announced.at("tls").at("certificate_sha256").as_string(), model_.transport, peer_source,
          state::SourceClass::Peer);
      std::string ignored;
      source::CallbackSink drop([&](base::ByteView) {});
      // Asking for one byte makes the check depend on data being served, not merely on a reader
      // being opened.
      again->read_range(asset, 0, 1, "read-2", drop);
      return false;
    } catch (const source::SourceFailure&) {
      return true;
    }
  }));
  peer->close();
}

TEST_F(PublicModelPeerTest, FailuresAreReportedAndNothingIsAnnouncedWithoutAnAddress) {
  ::testing::internal::CaptureStderr();
  {
    // Without an address publish throws Missing before it indexes or binds anything, so there is
    // no server to announce.
    const std::unique_ptr<PublicModelPeer> peer = start([] { return std::nullopt; });
    // Long enough for several ticks of 50 ms, though only the first pass makes an attempt because
    // the next is due 30 seconds later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // close joins the thread, so everything it printed has been written when the captured text is
    // read.
    peer->close();
  }
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("public_model_peer_unavailable source_missing"),
      std::string::npos);
  EXPECT_TRUE(announcements().empty());

  // With 204 the request reaches the server, but the exchange does not count as a success and is
  // reported as source_io.
  status = 204;
  ::testing::internal::CaptureStderr();
  {
    const std::unique_ptr<PublicModelPeer> peer = start([] { return parse_dotted("127.0.0.1"); });
    ASSERT_TRUE(base::testing::eventually([&] { return !announcements().empty(); }));
    // The request may be recorded before the peer has handled the reply. Joining here lets the
    // attempt finish and print its message before stderr is examined.
    peer->close();
  }
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("public_model_peer_unavailable source_io"),
      std::string::npos);
}

}  // namespace
}  // namespace vellox_razod_agent::ai_public_source::publisher
