// The owner's services this build has: the background transfer worker and the public model peer,
// each bound into start-up over the context start-up hands it.
#include <memory>
#include <string>
#include <utility>

#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/models/catalog_publisher/catalog_publisher.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/models/resolution_http/resolution_http.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/publisher/public_model_peer.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/publisher/service.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/source_graph.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/run.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent {
namespace {

namespace publisher = ai_public_source::publisher;

// Starts the background transfer worker and the public model peer from a shared ServiceContext and
// wraps each in a StartedService whose close stops it. The worker takes over the agent's download
// state and leaves an inventory reader in the context, which the peer then uses, so the worker has
// to start first. A worker that cannot start ends start-up with a StartupError, while a missing
// signing key or a source failure makes the peer merely unavailable.
class BackgroundService final : public StartedService {
 public:
  explicit BackgroundService(std::shared_ptr<background::BackgroundOriginAgent> agent)
      : agent_(std::move(agent)) {}
  void close() override { agent_->shutdown(); }

 private:
  // Shared with the network agent, which uses the same object for its downloads, so closing this
  // service shuts down the worker behind them too.
  std::shared_ptr<background::BackgroundOriginAgent> agent_;
};

// Sole owner of the running peer; close passes straight through to it.
class PublicModelPeerService final : public StartedService {
 public:
  explicit PublicModelPeerService(std::unique_ptr<publisher::PublicModelPeer> peer)
      : peer_(std::move(peer)) {}
  void close() override { peer_->close(); }

 private:
  std::unique_ptr<publisher::PublicModelPeer> peer_;
};

}  // namespace

// Gathers sources, staging and publishing into the options first and touches the agent's downloads
// last, so a refusal during the gathering leaves the download state where it was.
std::unique_ptr<StartedService> start_background_service(ServiceContext& context) {
  background::StartOptions options;
  // Origin downloads stage under staging_root, while transport plans use a second store under
  // catalog_staging_root further down.
  options.origin_staging = std::make_shared<origin_transfer::OriginStagingStore>(
      origin_transfer::OriginStagingStore::open(context.staging_root));
  std::shared_ptr<background::HuggingFaceOriginAdapterFactory> factory;
  // The AI owner opens both through its resource owner; the quarn owner the direct way.
  if (context.resource_owner != nullptr &&
      context.options.product == network_runtime::NetworkProductNamespace::Ai) {
    common_compute_resources::CommonComputeResourceOwner owner = *context.resource_owner;
    options.resolution_source =
        resolution_http::open_core_resolution_source(owner, context.network_reach);
    try {
      factory =
          background::open_core_origin_adapters(owner, origin_settings(context.network_reach));
    } catch (const origin_transfer::OriginAdapterFailure& failure) {
      throw StartupError(std::string(origin_transfer::code(failure.error())));
    }
  } else {
    auto source = resolution_http::HttpsResolutionSource::create();
    // Set before the source is moved into the options, where it is held as the resolution source.
    source->set_reach(context.network_reach);
    options.resolution_source = std::move(source);
    factory = std::make_shared<background::HuggingFaceOriginAdapterFactory>(
        origin_settings(context.network_reach));
  }
  // The peers' tickets are signed with the product's resolution keys; only a native factory's
  // public transfer reads them.
  try {
    // Both ways of building the factory meet here, so the keyring is set once for either, before
    // the factory is handed over.
    factory->set_peer_ticket_keyring(std::make_shared<const peer_ticket::PeerTicketKeyring>(
        context.resolution_keyring.peer_ticket_keyring()));
  } catch (const peer_ticket::PeerTicketFailure& failure) {
    throw StartupError(failure.what());
  }
  options.origin_factory = std::move(factory);
  options.materializer = context.model_store;
  if (!options.materializer) throw StartupError("model store unavailable");
  background::TransportWorker transport;
  transport.staging = std::make_shared<staging::StagingStore>(
      staging::StagingStore::open(context.catalog_staging_root));
  transport.settings.workers = 4;
  // Transport plans come from peers and relays, narrowed by the node's contribution standing,
  // and are published into the service's catalog by its publish mode. Without a publisher (the
  // program not a plain file) every download takes its origin plan. Completed downloads are
  // settled into the ledger, those stored from before at the worker's start.
  if (!context.contribution) throw StartupError("contribution store unavailable");
  // One controller over one ledger serves both the worker's options and the source graph provider,
  // so settled downloads and the narrowing of plans draw on the same record.
  auto contribution =
      std::make_shared<background::LedgerContributionController>(context.contribution);
  options.contribution = contribution;
  // Without a source graph no provider is set.
  if (context.source_graph) {
    transport.provider = std::make_shared<background::ContributionSourceGraphProvider>(
        context.source_graph, contribution);
  }
  // The AI product publishes only through the program its content binding staged and bound.
  if (context.ai_catalog_publisher) {
    transport.publisher = context.ai_catalog_publisher;
  } else {
    try {
      transport.publisher = std::make_shared<catalog_publisher::CatalogReceivePublisher>(
          catalog_publisher::CatalogReceivePublisher::open_with_arguments(
              context.options.catalog_publisher, {}, context.options.catalog));
    } catch (const transport_publication::TransportPublicationFailure&) {
      // Failing to open the publisher does not stop start-up. The provider set above is dropped
      // with it, since plans it supplied would have nothing to publish them.
      transport.provider.reset();
    }
  }
  options.transport = std::move(transport);

  // The guard is held until the function returns, so no one else who takes this lock sees the
  // downloads between the release of their state and their replacement.
  auto guard = context.agent->lock();
  if (!guard) throw StartupError("download state unavailable");
  // Only plain downloads can give up their state machine; any other kind is refused before
  // anything is taken.
  auto* plain = dynamic_cast<ipc::PlainDownloads*>(&(*guard)->downloads());
  if (plain == nullptr) throw StartupError("download state unavailable");
  // From here the state has left the plain downloads and belongs to this function, then to the
  // worker it starts.
  std::unique_ptr<state::Agent> machine = plain->release();
  std::shared_ptr<background::BackgroundOriginAgent> agent;
  try {
    agent =
        background::BackgroundOriginAgent::start_internal(std::move(*machine), std::move(options));
  } catch (const state::AgentFailure& failure) {
    throw StartupError(failure.what());
  }
  (*guard)->replace_downloads(agent);
  // Reads from the worker's agent, which now holds the state. The peer service picks this reader
  // up from the context.
  context.public_model_inventory =
      std::make_shared<publisher::PublicModelInventoryReader>(agent->shared_agent());
  return std::make_unique<BackgroundService>(std::move(agent));
}

// Reports a missing signing key or a SourceFailure as ServiceUnavailable with its code, so the
// caller can carry on without a peer.
ServiceStart start_public_model_peer_service(
    ServiceContext& context, ai_public_source::publisher::PublicModelPeerSettings settings) {
  if (!context.network_signing_key)
    return ServiceUnavailable{std::string(source::code(source::SourceError::Invalid))};
  publisher::PublicPeerIdentity identity{*context.network_signing_key, {}};
  const peer_ticket::PeerTicketKeyring trusted = context.resolution_keyring.peer_ticket_keyring();
  // Gives the peer the same ticket keys that the worker's origin factory received, by key id.
  for (const auto& [key_id, key] : trusted.keys()) {
    identity.trusted.emplace(key_id, key);
  }
  try {
    return std::make_unique<PublicModelPeerService>(publisher::PublicModelPeer::start(
        context.model_store, context.public_model_inventory, std::move(identity),
        context.model_peer_sharing, std::move(settings)));
  } catch (const source::SourceFailure& failure) {
    return ServiceUnavailable{std::string(source::code(failure.code()))};
  }
}

StartupServices StartupServices::built_in() {
  StartupServices services;
  services.background_worker = start_background_service;
  // The settings depend on the context's network reach, so they are worked out when the service
  // starts and not when this table is built.
  services.public_model_peer = [](ServiceContext& context) {
    return start_public_model_peer_service(
        context, publisher::public_model_peer_settings(origin_settings(context.network_reach)));
  };
  return services;
}

}  // namespace vellox_razod_agent
