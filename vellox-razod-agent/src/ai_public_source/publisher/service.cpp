/*
 * Derives the peer's settings from an origin and runs the public model peer as a StartedService.
 * The start gathers the signing key and the ticket keys into one identity, hands it to
 * PublicModelPeer::start and wraps the resulting peer, whose close() the service forwards. A
 * missing signing key or a SourceFailure comes back as a ServiceUnavailable value; other
 * exceptions pass to the caller.
 */
#include "vellox-razod-agent/src/ai_public_source/publisher/service.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vellox_razod_agent::ai_public_source::publisher {
namespace {

class PublicModelPeerService final : public StartedService {
 public:
  explicit PublicModelPeerService(std::unique_ptr<PublicModelPeer> peer) : peer_(std::move(peer)) {}
  void close() override { peer_->close(); }

 private:
  std::unique_ptr<PublicModelPeer> peer_;
};

}  // namespace

PublicModelPeerSettings public_model_peer_settings(const huggingface_http::OriginSettings& origin) {
  PublicModelPeerSettings settings;
  settings.http.base_url = "https://" + origin.coordination_host;
  // A raw pointer takes no share in ownership, so the object behind origin.tls must outlive these
  // settings' use.
  settings.http.tls = origin.tls.get();
  settings.http.connect_to = origin.connect_to;
  settings.ticket_issuer = origin.coordination_host;
  return settings;
}

ServiceStart start_public_model_peer_service(ServiceContext& context,
                                             PublicModelPeerSettings settings) {
  if (!context.network_signing_key)
    return ServiceUnavailable{std::string(source::code(SourceError::Invalid))};
  PublicPeerIdentity identity{*context.network_signing_key, {}};
  // Named so that the keyring lives through the loop over its keys.
  const peer_ticket::PeerTicketKeyring trusted = context.resolution_keyring.peer_ticket_keyring();
  for (const auto& [key_id, key] : trusted.keys()) {
    identity.trusted.emplace(key_id, key);
  }
  try {
    return std::make_unique<PublicModelPeerService>(PublicModelPeer::start(
        context.model_store, context.public_model_inventory, std::move(identity),
        context.model_peer_sharing, std::move(settings)));
  } catch (const SourceFailure& failure) {
    return ServiceUnavailable{std::string(source::code(failure.code()))};
  }
}

}  // namespace vellox_razod_agent::ai_public_source::publisher
