// The public model peer's outside edges: the choice of the IPv4 address under which it serves and
// announces, the announcement document, and the HTTPS exchange of one signed request with the
// coordination server's public-peers endpoint.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/tls.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/source/transfer_errors.hpp"

namespace vellox_razod_agent::ai_public_source::publisher {

inline constexpr std::string_view PUBLIC_PEERS_PATH = "/v1/ai/public-peers/";
inline constexpr std::string_view PUBLIC_PEER_MEDIA_TYPE =
    "application/vnd.vellox.ai-public-peer-v1+json";
inline constexpr std::size_t MAX_PUBLIC_PEER_RESPONSE_BYTES = 1048576;
inline constexpr std::string_view PEER_AVAILABILITY_FORMAT = "vellox-peer-availability";
inline constexpr std::uint64_t ANNOUNCEMENT_LIFETIME = 120;

using source::SourceError;
using source::SourceFailure;

// One IPv4 interface address as the address choice sees it (host byte order).
struct InterfaceAddress {
  std::uint32_t address = 0;
  bool up = false;
  bool running = false;
};

// "a.b.c.d"; and its reading, nothing for anything else.
std::string dotted(std::uint32_t address);
std::optional<std::uint32_t> parse_dotted(std::string_view text);

// Whether an address may be announced: first octet 1 to 223, not 127/8, not 169.254/16.
bool admissible_peer_address(std::uint32_t address) noexcept;
// The class of a candidate: 0 for 100.64/10, 1 for the route address, 2 for the private ranges,
// 3 for the rest.
int peer_address_class(std::uint32_t address, std::optional<std::uint32_t> route) noexcept;
// The choice among the first 128 entries: admissible addresses of interfaces up and running, the
// best by (class, address).
std::optional<std::uint32_t> choose_peer_ip(const std::vector<InterfaceAddress>& interfaces,
                                            std::optional<std::uint32_t> route);
// This machine's choice: its interfaces (getifaddrs) and its route address (a connected UDP
// socket; nothing is sent).
std::optional<std::uint32_t> select_peer_ip();

// The announcement of a served plan; `transport_ids` come out sorted.
base::Json announcement(std::string_view endpoint, std::uint64_t now,
                        const transport::TransportPlan& plan, std::string_view peer_id,
                        std::string_view certificate_der_b64, std::string_view certificate_sha256);

// The announcement client: POST to `base_url` + PUBLIC_PEERS_PATH + operation, 5 s to connect,
// 10 s in all, no redirects. Throws SourceFailure.
class PublicPeerHttp {
 public:
  struct Options {
    std::string base_url;                         // an https origin (a setting)
    const base::TlsClientContext* tls = nullptr;  // none: the system's trust store
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // Where the server's host is reached instead (a test server on loopback).
    std::vector<base::http_client::ConnectTo> connect_to = {};
  };
  explicit PublicPeerHttp(Options options);
  // The response body (at most 1 MiB). A body of more than 262,144 bytes is never sent.
  base::Bytes exchange(std::string_view body, std::string_view operation = "announce") const;

 private:
  Options options_;
};

}  // namespace vellox_razod_agent::ai_public_source::publisher
