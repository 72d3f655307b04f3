// The public model peer as one of the owner's services: it serves the newest shareable download
// of the model store under this node's network signing key and announces it to the coordination
// server.
#pragma once

#include "vellox-razod-agent/src/ai_public_source/publisher/public_model_peer.hpp"
#include "vellox-razod-agent/src/run.hpp"

namespace vellox_razod_agent::ai_public_source::publisher {

// The built-in settings: the coordination server of `origin` over HTTPS with the system's trust
// store, its host as the issuer of every ticket, this machine's own announce address.
PublicModelPeerSettings public_model_peer_settings(const huggingface_http::OriginSettings& origin);

// Starts the peer over the context's model store, the worker's inventory, the network signing key
// and the trusted ticket keys, with the context's sharing check. A peer that cannot start answers
// its source error's code.
ServiceStart start_public_model_peer_service(ServiceContext& context,
                                             PublicModelPeerSettings settings);

}  // namespace vellox_razod_agent::ai_public_source::publisher
