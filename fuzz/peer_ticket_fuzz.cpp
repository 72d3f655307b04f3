// Feeds signed peer tickets to their readers. The first byte chooses:
//   0  the bearer text a request carries: decode_peer_ticket_capability, whose accepted text is
//      exactly the unpadded base64url of its 1 to 524,288 bytes, which then go on as in 1;
//   1  the ticket bytes: parse_peer_ticket under the test key for the sample plan's serving peer
//      at the sample moment; an accepted ticket is exactly its canonical bytes and reads again to
//      the same envelope;
//   2  a payload document, signed here with the test key, so that mutants get past the signature
//      to the payload's rules, binding and window: a ticket the writer writes and signs is never
//      refused as non-canonical, badly signed or of an unknown key.
// Only PeerTicketFailure may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fuzz/network_samples.hpp"

namespace {

namespace pt = vellox_razod_agent::peer_ticket;
namespace samples = fuzz::network_samples;

void check(bool condition) {
  if (!condition) std::abort();
}

void parse_ticket(std::string_view bytes) {
  pt::PeerTicketEnvelope envelope;
  try {
    envelope = pt::parse_peer_ticket(bytes, samples::ticket_keyring(), samples::NOW,
                                     samples::transport_plan().revision_id, samples::ENDPOINT);
  } catch (const pt::PeerTicketFailure&) {
    return;
  }
  check(envelope.canonical_bytes() == bytes);
  check(pt::parse_peer_ticket(envelope.canonical_bytes(), samples::ticket_keyring(), samples::NOW,
                              samples::transport_plan().revision_id,
                              samples::ENDPOINT) == envelope);
}

void bearer_text(std::string_view text) {
  base::Bytes bytes;
  try {
    bytes = pt::decode_peer_ticket_capability(text);
  } catch (const pt::PeerTicketFailure& failure) {
    check(failure.code() == pt::PeerTicketError::InvalidSchema ||
          failure.code() == pt::PeerTicketError::TooLarge);
    return;
  }
  check(!bytes.empty() && bytes.size() <= pt::MAX_PEER_TICKET_BYTES);
  check(base::base64url_encode(bytes) == text);
  parse_ticket(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void signed_payload(std::string_view text) {
  std::optional<pt::PeerTicketPayload> payload;
  try {
    payload = pt::PeerTicketPayload::read(base::parse_json(text));
  } catch (const std::exception&) {
    return;  // not JSON: nothing to sign
  }
  if (!payload) return;
  std::string bytes;
  try {
    bytes = samples::signed_ticket(*payload).canonical_bytes();
  } catch (const pt::PeerTicketFailure&) {
    return;  // nothing the writer can write
  }
  try {
    parse_ticket(bytes);
    pt::parse_peer_ticket(bytes, samples::ticket_keyring(), samples::NOW,
                          samples::transport_plan().revision_id, samples::ENDPOINT);
  } catch (const pt::PeerTicketFailure& failure) {
    check(failure.code() != pt::PeerTicketError::NonCanonical &&
          failure.code() != pt::PeerTicketError::InvalidSignature &&
          failure.code() != pt::PeerTicketError::UnknownKey &&
          failure.code() != pt::PeerTicketError::InvalidJson);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      bearer_text(rest);
      break;
    case 1:
      parse_ticket(rest);
      break;
    default:
      signed_payload(rest);
      break;
  }
  return 0;
}
