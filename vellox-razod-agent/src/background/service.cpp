#include "vellox-razod-agent/src/background/service.hpp"

#include "vellox-razod-agent/src/ai_public_source/publisher/public_model_peer.hpp"
#include "vellox-razod-agent/src/ai_public_source/source_graph.hpp"
#include "vellox-razod-agent/src/background/background.hpp"
#include "vellox-razod-agent/src/catalog_publisher/catalog_publisher.hpp"
#include "vellox-razod-agent/src/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/ipc/ipc.hpp"
#include "vellox-razod-agent/src/model_store/model_store.hpp"
#include "vellox-razod-agent/src/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/resolution_http/resolution_http.hpp"
#include "vellox-razod-agent/src/staging/staging.hpp"

namespace vellox_razod_agent::background {
namespace {

class BackgroundService final : public StartedService {
 public:
  explicit BackgroundService(std::shared_ptr<BackgroundOriginAgent> agent)
      : agent_(std::move(agent)) {}
  void close() override { agent_->shutdown(); }

 private:
  std::shared_ptr<BackgroundOriginAgent> agent_;
};

}  // namespace

std::unique_ptr<StartedService> start_background_service(ServiceContext& context) {
  StartOptions options;
  options.origin_staging = std::make_shared<origin_transfer::OriginStagingStore>(
      origin_transfer::OriginStagingStore::open(context.staging_root));
  std::shared_ptr<HuggingFaceOriginAdapterFactory> factory;
  // The AI owner opens both through its resource owner; the quarn owner the direct way.
  if (context.resource_owner != nullptr &&
      context.options.product == network_runtime::NetworkProductNamespace::Ai) {
    common_compute_resources::CommonComputeResourceOwner owner = *context.resource_owner;
    options.resolution_source = resolution_http::open_core_resolution_source(owner);
    try {
      factory = open_core_origin_adapters(owner, huggingface_http::OriginSettings{});
    } catch (const origin_transfer::OriginAdapterFailure& failure) {
      throw StartupError(std::string(origin_transfer::code(failure.error())));
    }
  } else {
    options.resolution_source = resolution_http::HttpsResolutionSource::create();
    factory = std::make_shared<HuggingFaceOriginAdapterFactory>(huggingface_http::OriginSettings{});
  }
  // The peers' tickets are signed with the product's resolution keys; only a native factory's
  // public transfer reads them.
  try {
    factory->set_peer_ticket_keyring(std::make_shared<const peer_ticket::PeerTicketKeyring>(
        context.resolution_keyring.peer_ticket_keyring()));
  } catch (const peer_ticket::PeerTicketFailure& failure) {
    throw StartupError(failure.what());
  }
  options.origin_factory = std::move(factory);
  options.materializer = context.model_store;
  if (!options.materializer) throw StartupError("model store unavailable");
  TransportWorker transport;
  transport.staging = std::make_shared<staging::StagingStore>(
      staging::StagingStore::open(context.catalog_staging_root));
  transport.settings.workers = 4;
  // Transport plans come from peers and relays, narrowed by the node's contribution standing,
  // and are published into the service's catalog by its publish mode. Without a publisher (the
  // program not a plain file) every download takes its origin plan; so it does while the
  // contribution store, which this build lacks, refuses its snapshot.
  if (context.source_graph) {
    transport.provider = std::make_shared<ContributionSourceGraphProvider>(
        context.source_graph, std::make_shared<UnavailableContributionController>());
  }
  try {
    transport.publisher = std::make_shared<catalog_publisher::CatalogReceivePublisher>(
        catalog_publisher::CatalogReceivePublisher::open_with_arguments(
            context.options.catalog_publisher, {}, context.options.catalog));
  } catch (const transport_publication::TransportPublicationFailure&) {
    transport.provider.reset();
  }
  options.transport = std::move(transport);

  auto guard = context.agent->lock();
  if (!guard) throw StartupError("download state unavailable");
  auto* plain = dynamic_cast<ipc::PlainDownloads*>(&(*guard)->downloads());
  if (plain == nullptr) throw StartupError("download state unavailable");
  std::unique_ptr<state::Agent> machine = plain->release();
  std::shared_ptr<BackgroundOriginAgent> agent;
  try {
    agent = BackgroundOriginAgent::start_internal(std::move(*machine), std::move(options));
  } catch (const state::AgentFailure& failure) {
    throw StartupError(failure.what());
  }
  (*guard)->replace_downloads(agent);
  context.public_model_inventory =
      std::make_shared<ai_public_source::publisher::PublicModelInventoryReader>(
          agent->shared_agent());
  return std::make_unique<BackgroundService>(std::move(agent));
}

}  // namespace vellox_razod_agent::background
