// Tests only: one agent node in a process of its own, as the owner's start-up assembles it, over
// the test servers of its test: its background worker (resolution from the private loopback
// endpoint, the hub over HTTPS under the test authority, transport through the AI public source
// graph under this node's network signing key, publication by the service's catalog mode when a
// catalog is given) and its public model peer, which shares every finished public download.
// Arguments: the node's folder, the authority's certificate file, the port every test host is
// reached on, the resolve endpoint, the service program, the catalog folder ("-" for none) and
// the pull's target ("model" or "cache"). It prints "peer <id>", asks for the one pull, prints
// "done <status> <error> peer_bytes=<n> adaptive_rounds=<n>" once it ended and then, for a model,
// keeps sharing until its standard input closes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "vellox-razod-agent/src/models/catalog_publisher/catalog_publisher.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/models/resolution_http/resolution_http.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/publisher/public_model_peer.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/publisher/service.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/source_graph.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/testing/two_agents.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/run.hpp"
#include "vellox-razod-agent/src/stores/network_observability/network_observability.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace {

using namespace vellox_razod_agent;
namespace fs = std::filesystem;
namespace two = ai_public_source::testing;

// The contribution store of network membership is not built; this node stands well.
class Healthy final : public background::ContributionController {
 public:
  void settle_completed_download_from_record(const state::DownloadRecord&) override {}
  background::ContributionSnapshot snapshot(std::uint64_t) override {
    return {background::ContributionLevel::Healthy};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  const fs::path root = argv[1];
  const bool model = std::string(argv[7]) == "model";
  try {
    const huggingface_http::OriginSettings origin =
        two::test_host_settings(argv[2], static_cast<std::uint16_t>(std::stoul(argv[3])));
    const fs::path db = root / "agent-state.db";
    // Tickets are signed with the test coordination key.
    const std::map<std::string, peer_ticket::Ed25519PublicKey> ticket_keys =
        peer_http::testing::test_ticket_keys();
    const std::vector<std::pair<std::string, peer_ticket::Ed25519PublicKey>> pairs(
        ticket_keys.begin(), ticket_keys.end());
    const peer_ticket::PeerTicketKeyring tickets = peer_ticket::PeerTicketKeyring::create(pairs);

    // This node's identity, bound into its source graph.
    const network_observability::NetworkSigningKey key =
        network_observability::load_or_create_network_signing_key(
            root / network_observability::SIGNING_KEY_FILE);
    const std::string peer_id = ai_public_source::peer_id(key.public_key());
    auto graph = std::make_shared<ai_public_source::ProductTransportSourceGraph>(origin);
    graph->bind_local_peer(peer_id);
    graph->bind_public_peer_identity(key, tickets);

    background::StartOptions options;
    options.resolution_source =
        resolution_http::HttpsResolutionSource::build(argv[4], true, nullptr);
    options.origin_factory = std::make_shared<background::HuggingFaceOriginAdapterFactory>(origin);
    options.origin_staging = std::make_shared<origin_transfer::OriginStagingStore>(
        origin_transfer::OriginStagingStore::open(ensure_staging_root(db)));
    const std::shared_ptr<model_store::ModelStore> store =
        model_store::ModelStore::open(ensure_model_root(db));
    options.materializer = store;
    background::TransportWorker transport;
    // The service takes over staged transfers from its catalog's ".incoming" folder only.
    const bool catalog = std::string(argv[6]) != "-";
    transport.staging = std::make_shared<staging::StagingStore>(staging::StagingStore::open(
        ensure_catalog_staging_root(catalog ? fs::path(argv[6]) : root / "catalog-staging")));
    transport.settings.workers = 4;
    auto adaptive_rounds = std::make_shared<std::atomic<std::uint64_t>>(0);
    transport.settings.observer = [adaptive_rounds](const background::AdaptiveRoundReport&) {
      ++*adaptive_rounds;
    };
    transport.provider = std::make_shared<background::ContributionSourceGraphProvider>(
        graph, std::make_shared<Healthy>());
    if (catalog) {
      transport.publisher = std::make_shared<catalog_publisher::CatalogReceivePublisher>(
          catalog_publisher::CatalogReceivePublisher::open_with_arguments(argv[5], {}, argv[6]));
    }
    options.transport = std::move(transport);
    state::Agent machine = state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(0),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(db, std::nullopt));
    const auto agent =
        background::BackgroundOriginAgent::start_internal(std::move(machine), std::move(options));

    // The public model peer, sharing whatever may be shared.
    const ai_public_source::publisher::PublicPeerIdentity identity{key, ticket_keys};
    ai_public_source::publisher::PublicModelPeerSettings settings =
        ai_public_source::publisher::public_model_peer_settings(origin);
    settings.tick = std::chrono::milliseconds(200);
    const auto peer = ai_public_source::publisher::PublicModelPeer::start(
        store,
        std::make_shared<ai_public_source::publisher::PublicModelInventoryReader>(
            agent->shared_agent()),
        identity, [] { return true; }, settings);
    std::printf("peer %s\n", peer_id.c_str());
    std::fflush(stdout);

    const std::string id =
        agent
            ->ipc_start_download(
                two::model_pull(model ? state::Target::Model : state::Target::Cache), "two-agents")
            .id;
    state::DownloadRecord record;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const auto& listed : agent->ipc_downloads().downloads) {
        if (listed.id == id) record = listed;
      }
    } while (!state::is_terminal(record.status));
    std::printf("done %s %s peer_bytes=%llu adaptive_rounds=%llu\n",
                std::string(state::json_text(record.status)).c_str(),
                record.error ? std::string(state::json_text(*record.error)).c_str() : "-",
                static_cast<unsigned long long>(record.sources.peer_bytes),
                static_cast<unsigned long long>(adaptive_rounds->load()));
    std::fflush(stdout);
    if (model) {
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {
      }
    }
    peer->close();
    agent->shutdown();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "agent child: %s\n", error.what());
    return 1;
  }
}
