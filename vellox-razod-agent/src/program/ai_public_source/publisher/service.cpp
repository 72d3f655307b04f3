/*
 * Derives the peer's settings from the origin's, with one coordination host as both server address
 * and ticket issuer.
 */
#include "vellox-razod-agent/src/program/ai_public_source/publisher/service.hpp"

#include <string>

namespace vellox_razod_agent::ai_public_source::publisher {

PublicModelPeerSettings public_model_peer_settings(const huggingface_http::OriginSettings& origin) {
  PublicModelPeerSettings settings;
  settings.http.base_url = "https://" + origin.coordination_host;
  // Borrowed, not shared: the context must outlive these settings.
  settings.http.tls = origin.tls.get();
  settings.http.connect_to = origin.connect_to;
  settings.ticket_issuer = origin.coordination_host;
  return settings;
}

}  // namespace vellox_razod_agent::ai_public_source::publisher
