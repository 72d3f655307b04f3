/*
 * Chooses the sources a pull may use. A hub pull that fits the relay gets a relay source plus the
 * public peers that a signed discovery returns; other pulls get the lab graph. The node's id and
 * signing identity are bound separately and copied under a lock by each build, so they must be
 * bound before the build that should use them. One adapter carries both the relay traffic and the
 * discovery exchange. A failed discovery costs only the peers, while a failed adapter fails the
 * build.
 */
#include "vellox-razod-agent/src/program/ai_public_source/source_graph.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "vellox-razod-agent/src/program/ai_public_source/renewal/renewal.hpp"

namespace vellox_razod_agent::ai_public_source {
namespace {

using discovery::DiscoveryError;
using discovery::DiscoveryFailure;

// Upper-case digits are refused, so an id has one spelling and plain string comparison is enough
// to tell two ids apart.
bool lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A clock before 1970 gives 0; casting the negative count to unsigned would give a huge time
// instead.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

discovery::SourceGraph lab_graph(const state::PullCommand& command,
                                 const transport::TransportPlan& plan,
                                 const origin::OriginPlan& origin_plan) {
  return discovery::build_lab_source_graph(plan, origin_plan, std::nullopt, {},
                                           command.mode == state::Mode::Direct, unix_now());
}

}  // namespace

AiPublicSourceGraph::AiPublicSourceGraph(huggingface_http::OriginSettings settings)
    : settings_(std::move(settings)) {}

// Binding the same id again is harmless, a different one throws and leaves the first in place.
void AiPublicSourceGraph::bind_local_peer(std::string_view peer_id) {
  if (!lower_hex64(peer_id)) throw DiscoveryFailure(DiscoveryError::Source);
  const std::unique_lock guard(lock_);
  if (local_peer_ && *local_peer_ != peer_id) throw DiscoveryFailure(DiscoveryError::Source);
  local_peer_ = std::string(peer_id);
}

void AiPublicSourceGraph::bind_public_peer_identity(const SigningKey& key,
                                                    peer_ticket::PeerTicketKeyring trusted) {
  // Runs before the lock is taken because it locks the same non-recursive mutex. If the node is
  // already bound to another id this throws and no identity is stored.
  bind_local_peer(peer_id(key.public_key()));
  const std::unique_lock guard(lock_);
  // Even the same key is refused the second time, unlike a repeated peer id.
  if (identity_) throw DiscoveryFailure(DiscoveryError::Source);
  identity_.emplace(key, std::move(trusted));
}

discovery::SourceGraph AiPublicSourceGraph::build(const state::PullCommand& command,
                                                  const transport::TransportPlan& plan,
                                                  const origin::OriginPlan& origin_plan) {
  // Copies, so a binding made while this build runs affects later builds only.
  std::optional<std::string> local;
  std::optional<std::pair<SigningKey, peer_ticket::PeerTicketKeyring>> identity;
  {
    const std::shared_lock guard(lock_);
    local = local_peer_;
    if (identity_) identity.emplace(identity_->first, identity_->second);
  }
  bool relayed = command.mode == state::Mode::Auto && command.source.provider == "huggingface" &&
                 !plan.objects.empty() && local.has_value();
  for (const transport::TransportAsset& asset : plan.assets) {
    // One unfit asset sends the whole pull to the lab graph: 8388608 bytes still fits, 8388609 or
    // an empty asset does not.
    relayed = relayed && asset.bytes >= 1 && asset.bytes <= MAX_RELAYED_ASSET_BYTES;
  }
  if (!relayed) return lab_graph(command, plan, origin_plan);

  std::shared_ptr<huggingface_http::HuggingFaceHttpAdapter> adapter;
  try {
    adapter = huggingface_http::HuggingFaceHttpAdapter::ai_public_relay(settings_, command, plan,
                                                                        origin_plan, *local);
  } catch (...) {
    // There is no fallback to the lab graph here; whatever the adapter threw is reported as
    // Source.
    throw DiscoveryFailure(DiscoveryError::Source);
  }

  // Discovery runs outside the bindings' lock.
  std::vector<discovery::SourceHandle> peers;
  if (identity) {
    renewal::DiscoverySettings discovery_settings;
    discovery_settings.issuer = settings_.coordination_host;
    // Shared by all peers of this build, which keep it, and through the callback the adapter,
    // alive for later renewals.
    auto shared = std::make_shared<renewal::Discovery>(
        command, plan, origin_plan,
        [adapter](std::string_view action, std::string_view body) {
          return adapter->public_peer_exchange(action, body);
        },
        identity->first, identity->second, std::move(discovery_settings));
    try {
      for (renewal::FetchedPeer& fetched : shared->fetch()) {
        // Read before the move below, which empties the fetched source pointer.
        const std::string id = fetched.source->source_id();
        peers.push_back(std::make_shared<renewal::RenewingPeer>(id, shared, std::move(fetched)));
      }
    } catch (const source::SourceFailure& failure) {
      std::fprintf(stderr, "public_model_discovery_failed error=%s\n",
                   std::string(source::code(failure.code())).c_str());
    }
    std::fprintf(stderr, "public_model_discovery candidates=%zu\n", peers.size());
  }

  auto relay =
      std::make_shared<AiPublicRelaySource>("ai-public-relay:" + plan.revision_id, plan, adapter);
  discovery::SourceGraph graph = discovery::ai_public_relay_graph(plan, origin_plan, relay);
  // Also reached with an empty peer list, when no identity is bound or discovery failed.
  return std::move(graph).with_public_peers(std::move(peers));
}

ProductTransportSourceGraph::ProductTransportSourceGraph(huggingface_http::OriginSettings settings)
    : ai_(std::move(settings)) {}

discovery::SourceGraph ProductTransportSourceGraph::build(const state::PullCommand& command,
                                                          const transport::TransportPlan& plan,
                                                          const origin::OriginPlan& origin_plan) {
  // The provider alone decides here; the AI graph can still settle on the lab graph for a hub
  // pull.
  if (command.source.provider == "huggingface") return ai_.build(command, plan, origin_plan);
  return lab_graph(command, plan, origin_plan);
}

void ProductTransportSourceGraph::bind_local_peer(std::string_view peer_id) {
  ai_.bind_local_peer(peer_id);
}

// Bindings matter to hub pulls only, since the lab graph is built without them.
void ProductTransportSourceGraph::bind_public_peer_identity(
    const SigningKey& key, peer_ticket::PeerTicketKeyring trusted) {
  ai_.bind_public_peer_identity(key, std::move(trusted));
}

}  // namespace vellox_razod_agent::ai_public_source
