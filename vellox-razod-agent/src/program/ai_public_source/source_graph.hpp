// The product's transport source graphs: a pull from the hub gets the AI public source graph,
// which for a small public model puts up to four public peers (found by signed discovery and kept
// fresh while used) ahead of the coordination server's AI public relay; every other pull, and a
// hub pull the relay does not serve, gets the lab graph without extra sources.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/ai_public_source.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/transfer/discovery/source_graph.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"

namespace vellox_razod_agent::ai_public_source {

// The largest asset the relay carries.
inline constexpr std::uint64_t MAX_RELAYED_ASSET_BYTES = 8388608;

class AiPublicSourceGraph {
 public:
  // The relay and the public-peers exchange go to `settings`' coordination host, whose name is
  // also the issuer every accepted peer ticket carries.
  explicit AiPublicSourceGraph(huggingface_http::OriginSettings settings);

  // Throws discovery::DiscoveryFailure.
  discovery::SourceGraph build(const state::PullCommand& command,
                               const transport::TransportPlan& plan,
                               const origin::OriginPlan& origin_plan);
  // This node's peer id (64 lower-case hex); binding another one later is Source.
  void bind_local_peer(std::string_view peer_id);
  // The node's signing key and the trusted ticket keys, once; Source for a second identity.
  void bind_public_peer_identity(const SigningKey& key, peer_ticket::PeerTicketKeyring trusted);

 private:
  huggingface_http::OriginSettings settings_;
  mutable std::shared_mutex lock_;
  std::optional<std::string> local_peer_;
  std::optional<std::pair<SigningKey, peer_ticket::PeerTicketKeyring>> identity_;
};

class ProductTransportSourceGraph final : public background::TransportSourceGraphProvider {
 public:
  explicit ProductTransportSourceGraph(huggingface_http::OriginSettings settings);

  // Hub pulls to the AI graph; the rest to the lab graph without a snapshot.
  discovery::SourceGraph build(const state::PullCommand& command,
                               const transport::TransportPlan& plan,
                               const origin::OriginPlan& origin_plan) override;
  void bind_local_peer(std::string_view peer_id);
  void bind_public_peer_identity(const SigningKey& key, peer_ticket::PeerTicketKeyring trusted);

 private:
  AiPublicSourceGraph ai_;
};

}  // namespace vellox_razod_agent::ai_public_source
