// The signed public-peer request: this node's Ed25519 identity wraps one "announce", "discover" or
// "withdraw" request about a public download for the coordination server's public-peers endpoint.
// Discovery and the public model peer's announcements both send it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/stores/network_observability/network_observability.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"
#include "vellox-razod-agent/src/transfer/source/transfer_errors.hpp"

namespace vellox_razod_agent::ai_public_source {

inline constexpr std::string_view PUBLIC_PEER_REQUEST_FORMAT = "vellox-ai-public-peer-request";
inline constexpr std::string_view PUBLIC_PEER_SIGNING_CONTEXT = "NQPCQW-EX-RTSQPX-RFWUIRVWD-I8";
inline constexpr std::size_t MAX_PUBLIC_PEER_REQUEST_BYTES = 262144;
inline constexpr std::uint64_t PUBLIC_PEER_REQUEST_LIFETIME = 120;

// This node's Ed25519 network signing key (its file belongs to the node's network identity).
using SigningKey = network_observability::NetworkSigningKey;

// The peer id of a node: the lowercase hexadecimal SHA-256 of its 32-byte public key.
std::string peer_id(const peer_ticket::Ed25519PublicKey& public_key);
// Each byte as two lowercase hexadecimal digits.
std::string nonce_text(base::ByteView nonce);

// A bad pull, plan, operation or time, or an oversized document (the adapter's "Invalid").
class PublicPeerRequestInvalid : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The canonical bytes of the signed request; throws PublicPeerRequestInvalid.
std::string public_peer_request(const state::PullCommand& command,
                                const transport::TransportPlan& plan,
                                const origin::OriginPlan& origin_plan, const SigningKey& key,
                                std::string_view operation,
                                const std::optional<base::Json>& announcement,
                                std::uint64_t issued_unix, std::span<const std::uint8_t, 16> nonce);

// The bytes a request's signature covers: the context text, one zero byte, then the canonical
// envelope without "signature".
std::string public_peer_signed_bytes(const base::Json& unsigned_envelope);

// The source error an origin adapter's error becomes ("Unauthorized" is Invalid, "Storage" Io).
source::SourceError source_error(origin_transfer::OriginAdapterError error) noexcept;

// The AI public relay of the coordination server as a transfer source: the small files of a plan
// through one relay adapter, which serves them by transport id. Closing it closes the adapter.
class AiPublicRelaySource final : public source::Source {
 public:
  inline static constexpr std::uint64_t MAX_PROBE_ASSETS = 3;

  AiPublicRelaySource(std::string source_id, transport::TransportPlan plan,
                      std::shared_ptr<origin_transfer::OriginAdapter> adapter);

  // The origin file the relay serves an asset of the plan as; SourceFailure(Invalid) for an
  // asset not in the plan or a plan without artifacts.
  origin::OriginFile file(const transport::TransportAsset& asset) const;

  std::string source_id() const override;
  state::SourceClass source_class() const override;
  source::SourceCapabilities capabilities() override;
  std::vector<bool> probe(std::string_view revision_id,
                          std::span<const transport::TransportAsset> assets) override;
  source::SourceHead head(const transport::TransportAsset& asset) override;
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           source::ByteSink& sink) override;
  void cancel(std::string_view request_id) override;
  void close() override;

 private:
  std::string source_id_;
  transport::TransportPlan plan_;
  std::shared_ptr<origin_transfer::OriginAdapter> adapter_;
};

}  // namespace vellox_razod_agent::ai_public_source
