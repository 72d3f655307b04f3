// What the network document targets and their seed maker share: the tests' sample transfer
// documents, the test resolution key that signs them (the keyring a target trusts), the moment
// they are valid at and the serving peer a ticket names.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/base64.hpp"

#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"

namespace fuzz::network_samples {

namespace resolution = vellox_razod_agent::resolution;
namespace peer_ticket = vellox_razod_agent::peer_ticket;

inline constexpr std::uint64_t NOW = resolution::testing::ISSUED;
inline constexpr std::string_view ENDPOINT = "https://127.0.0.1:8443";

inline const resolution::ResolutionKeyring& keyring() {
  static const resolution::ResolutionKeyring ring = resolution::testing::test_keyring();
  return ring;
}

inline const peer_ticket::PeerTicketKeyring& ticket_keyring() {
  static const peer_ticket::PeerTicketKeyring ring = keyring().peer_ticket_keyring();
  return ring;
}

inline const vellox_razod_agent::transport::TransportPlan& transport_plan() {
  static const vellox_razod_agent::transport::TransportPlan plan =
      resolution::testing::sample_transport_plan();
  return plan;
}

// The envelope of `payload` signed with the test key.
inline peer_ticket::PeerTicketEnvelope signed_ticket(peer_ticket::PeerTicketPayload payload) {
  peer_ticket::PeerTicketEnvelope envelope;
  envelope.format = peer_ticket::PEER_TICKET_FORMAT;
  envelope.version = peer_ticket::PEER_TICKET_VERSION;
  envelope.key_id = resolution::testing::TEST_KEY_ID;
  envelope.payload = std::move(payload);
  envelope.signature = base::base64url_encode(
      resolution::testing::test_key().sign(base::as_bytes(envelope.signing_bytes())));
  return envelope;
}

// A ticket of the sample plan for the serving peer at ENDPOINT, valid at NOW.
inline peer_ticket::PeerTicketPayload sample_ticket_payload() {
  peer_ticket::PeerTicketPayload payload;
  payload.format = peer_ticket::PEER_TICKET_PAYLOAD_FORMAT;
  payload.version = peer_ticket::PEER_TICKET_VERSION;
  payload.issuer = "vellox-coordinator";
  payload.source_id = "peer-a";
  payload.audience = "node-b";
  payload.revision_id = transport_plan().revision_id;
  payload.endpoint = ENDPOINT;
  payload.operations = {peer_ticket::PeerTicketOperation::Probe,
                        peer_ticket::PeerTicketOperation::Read};
  for (const auto& asset : transport_plan().assets)
    payload.transport_ids.push_back(asset.transport_id);
  std::sort(payload.transport_ids.begin(), payload.transport_ids.end());
  payload.byte_quota = 1ull << 30;
  payload.issued_unix = NOW;
  payload.expires_unix = NOW + 300;
  payload.nonce = resolution::testing::h("nonce").substr(0, 32);
  payload.ticket_id = payload.computed_ticket_id();
  return payload;
}

}  // namespace fuzz::network_samples
