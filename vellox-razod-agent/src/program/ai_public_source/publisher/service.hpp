// The public model peer's built-in settings, with which start-up runs it as one of the owner's
// services.
#pragma once

#include "vellox-razod-agent/src/program/ai_public_source/publisher/public_model_peer.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"

namespace vellox_razod_agent::ai_public_source::publisher {

// The built-in settings: the coordination server of `origin` over HTTPS with the system's trust
// store, its host as the issuer of every ticket, this machine's own announce address.
PublicModelPeerSettings public_model_peer_settings(const huggingface_http::OriginSettings& origin);

}  // namespace vellox_razod_agent::ai_public_source::publisher
