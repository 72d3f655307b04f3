// Signed peer tickets: short-lived grants from the coordination server that let one node probe
// and read named transport assets of one revision from one serving peer, up to a byte quota. The
// agent never issues them; it decodes the bearer text, checks the exact canonical bytes, the
// strict Ed25519 signature under the ticket keyring, and then the payload's rules, binding and
// window. Pure functions; keyrings are immutable and may be read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::peer_ticket {

enum class PeerTicketError : std::uint8_t {
  TooLarge,
  InvalidJson,
  NonCanonical,
  InvalidSchema,
  InvalidBinding,
  InvalidTime,
  UnknownKey,
  InvalidSignature,
};
// "peer_ticket_too_large", ..., "peer_ticket_invalid_signature".
std::string_view code(PeerTicketError error) noexcept;
// The kind's name ("InvalidTime").
std::string_view debug_name(PeerTicketError error) noexcept;

// What the ticket operations throw; what() is the code.
class PeerTicketFailure : public std::runtime_error {
 public:
  explicit PeerTicketFailure(PeerTicketError error);
  PeerTicketError code() const noexcept { return code_; }

 private:
  PeerTicketError code_;
};

inline constexpr std::string_view PEER_TICKET_FORMAT = "vellox-peer-ticket";
inline constexpr std::string_view PEER_TICKET_PAYLOAD_FORMAT = "vellox-peer-ticket-payload";
inline constexpr std::uint64_t PEER_TICKET_VERSION = 1;
inline constexpr std::string_view PEER_TICKET_SIGNING_TAG = "VELLOX-PEER-TICKET-V1";
inline constexpr std::size_t MAX_PEER_TICKET_BYTES = 524288;
inline constexpr std::size_t MIN_CAPABILITY_CHARS = 128;
inline constexpr std::size_t MAX_CAPABILITY_CHARS = 1048576;
inline constexpr std::size_t MAX_TICKET_TRANSPORT_IDS = 4096;
inline constexpr std::uint64_t MAX_BYTE_QUOTA = 1099511627776;  // 2^40
inline constexpr std::uint64_t MAX_TICKET_LIFETIME = 300;
inline constexpr std::uint64_t TICKET_CLOCK_ALLOWANCE = 30;
inline constexpr std::size_t MAX_TICKET_KEYS = 16;

enum class PeerTicketAlgorithm : std::uint8_t { Ed25519 };
// In the order a holder's permission is searched by bisection.
enum class PeerTicketOperation : std::uint8_t { Probe, Read };
std::string_view json_text(PeerTicketAlgorithm value) noexcept;
std::string_view json_text(PeerTicketOperation value) noexcept;

struct PeerTicketPayload {
  std::string format;
  std::uint64_t version = 0;
  std::string ticket_id;
  std::string issuer;
  std::string source_id;
  std::string audience;
  std::string revision_id;
  std::string endpoint;
  std::vector<PeerTicketOperation> operations;
  std::vector<std::string> transport_ids;
  std::uint64_t byte_quota = 0;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  std::string nonce;

  friend bool operator==(const PeerTicketPayload&, const PeerTicketPayload&) = default;

  // The schema rules, then the binding to the serving peer's revision and endpoint, then the
  // window at `now`, then the ticket identity. Throws the first failing rule's PeerTicketFailure.
  void validate(std::uint64_t now, std::string_view expected_revision_id,
                std::string_view expected_endpoint) const;
  // The identity the payload should carry (the digest of the payload without "ticket_id").
  std::string computed_ticket_id() const;

  base::Json to_json() const;
  static std::optional<PeerTicketPayload> read(const base::Json& value);
};

struct PeerTicketEnvelope {
  std::string format;
  std::uint64_t version = 0;
  std::string key_id;
  PeerTicketAlgorithm algorithm = PeerTicketAlgorithm::Ed25519;
  PeerTicketPayload payload;
  std::string signature;

  friend bool operator==(const PeerTicketEnvelope&, const PeerTicketEnvelope&) = default;

  // The canonical document of the whole envelope; throws TooLarge or InvalidSchema.
  std::string canonical_bytes() const;
  // "VELLOX-PEER-TICKET-V1", one zero byte, then the canonical envelope without its signature.
  std::string signing_bytes() const;

  base::Json to_json() const;
  static std::optional<PeerTicketEnvelope> read(const base::Json& value);
};

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The keys that verify tickets, by key id; 1 to 16 of them.
class PeerTicketKeyring {
 public:
  // Throws InvalidSchema for no pairs, a bad or repeated key id, a 17th key or bytes that are no
  // curve point.
  static PeerTicketKeyring create(std::span<const std::pair<std::string, Ed25519PublicKey>> keys);

  const Ed25519PublicKey* find(std::string_view key_id) const { return keys_.find(key_id); }
  const std::map<std::string, Ed25519PublicKey, std::less<>>& keys() const { return keys_.keys(); }
  const transport::document::Keyring& ring() const { return keys_; }

 private:
  transport::document::Keyring keys_;
};

// The envelope bytes a bearer text carries: 128 to 1,048,576 characters of unpadded base64url
// that decode strictly to 1 to 524,288 bytes. Throws InvalidSchema or TooLarge.
base::Bytes decode_peer_ticket_capability(std::string_view text);

// Reads and verifies one ticket for the serving peer of `expected_revision_id` at
// `expected_endpoint`; throws the first failing step's PeerTicketFailure.
PeerTicketEnvelope parse_peer_ticket(std::string_view bytes, const PeerTicketKeyring& keyring,
                                     std::uint64_t now, std::string_view expected_revision_id,
                                     std::string_view expected_endpoint);

// The canonical document of any value under the ticket's bound; throws TooLarge or
// InvalidSchema.
std::string canonical_document(const base::Json& value);
std::string sha256_hex(std::string_view bytes);
bool is_identifier(std::string_view text, std::size_t max_bytes) noexcept;
bool strictly_ordered(std::span<const std::string> texts) noexcept;

}  // namespace vellox_razod_agent::peer_ticket
