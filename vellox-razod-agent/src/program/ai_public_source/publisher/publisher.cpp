/*
 * Picks the IPv4 address a peer announces, builds the announcement as JSON, and posts a request
 * body while bounding what comes back. The address choice has two halves: select_peer_ip gathers
 * interface and route addresses from the system, and choose_peer_ip ranks whatever lists it is
 * given without system calls. Addresses stay in host byte order between these functions and are
 * converted where they meet socket structures. The exchange keeps nothing between calls; it
 * reports transport and status trouble as Io, and a request or streamed body over its limit as
 * Invalid.
 */
#include "vellox-razod-agent/src/program/ai_public_source/publisher/publisher.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/fs.hpp"

namespace vellox_razod_agent::ai_public_source::publisher {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Bounds the walk over getifaddrs entries of every family as well as the list given to
// choose_peer_ip, so an entry that is skipped still uses up a place.
constexpr std::size_t MAX_INTERFACE_ENTRIES = 128;
constexpr std::size_t MAX_REQUEST_BYTES = 262144;
// Any globally routed address serves: connecting a datagram socket only selects a route.
constexpr std::uint32_t ROUTE_PROBE_ADDRESS = (8u << 24) | (8u << 16) | (8u << 8) | 8u;

bool in(std::uint32_t address, std::uint32_t network, int prefix) noexcept {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Asks the kernel which local address it would send from: after the connect, getsockname returns
// the source address picked for that route. A failure, such as having no route, yields nothing,
// and the ranking then goes on without class 1.
std::optional<std::uint32_t> route_address() {
  const base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(443);
  target.sin_addr.s_addr = htonl(ROUTE_PROBE_ADDRESS);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.ss_family != AF_INET) {
    return std::nullopt;
  }
  return ntohl(reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr);
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::size_t seen = 0;
  for (const ifaddrs* entry = list; entry != nullptr && seen < MAX_INTERFACE_ENTRIES;
       entry = entry->ifa_next, ++seen) {
    // Entries may carry no address at all, and other families such as IPv6 have a different
    // layout, so both are passed over before the cast.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress address;
    address.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    address.up = (entry->ifa_flags & IFF_UP) != 0;
    address.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// inet_pton needs a terminated string, hence the copy. Writing the result out again and comparing
// it accepts one spelling per address, and also refuses text with an embedded null byte, which
// inet_pton would read only up to that byte.
std::optional<std::uint32_t> parse_dotted(std::string_view text) {
  in_addr parsed{};
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
  const std::uint32_t address = ntohl(parsed.s_addr);
  if (dotted(address) != text) return std::nullopt;
  return address;
}

// The upper bound leaves out multicast and the reserved range above it.
bool admissible_peer_address(std::uint32_t address) noexcept {
  const std::uint32_t first = address >> 24;
  return first >= 1 && first <= 223 && first != 127 && !in(address, ip(169, 254, 0, 0), 16);
}

// The order of the tests matters: a route address inside 100.64/10 is class 0, and a private route
// address is class 1 rather than 2.
int peer_address_class(std::uint32_t address, std::optional<std::uint32_t> route) noexcept {
  if (in(address, ip(100, 64, 0, 0), 10)) return 0;
  if (route && address == *route) return 1;
  if (in(address, ip(10, 0, 0, 0), 8) || in(address, ip(172, 16, 0, 0), 12) ||
      in(address, ip(192, 168, 0, 0), 16)) {
    return 2;
  }
  return 3;
}

std::optional<std::uint32_t> choose_peer_ip(const std::vector<InterfaceAddress>& interfaces,
                                            std::optional<std::uint32_t> route) {
  std::optional<std::tuple<int, std::uint32_t>> best;
  const std::size_t count = std::min(interfaces.size(), MAX_INTERFACE_ENTRIES);
  for (std::size_t i = 0; i < count; ++i) {
    const InterfaceAddress& entry = interfaces[i];
    if (!entry.up || !entry.running || !admissible_peer_address(entry.address)) continue;
    const std::tuple<int, std::uint32_t> key{peer_address_class(entry.address, route),
                                             entry.address};
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  return std::get<1>(*best);
}

std::optional<std::uint32_t> select_peer_ip() {
  return choose_peer_ip(interface_addresses(), route_address());
}

Json announcement(std::string_view endpoint, std::uint64_t now,
                  const transport::TransportPlan& plan, std::string_view peer_id,
                  std::string_view certificate_der_b64, std::string_view certificate_sha256) {
  std::vector<std::string> ids;
  for (const transport::TransportAsset& asset : plan.assets) ids.push_back(asset.transport_id);
  // Makes the list independent of the plan's asset order; duplicates would stay.
  std::sort(ids.begin(), ids.end());
  JsonArray transport_ids;
  for (std::string& id : ids) transport_ids.emplace_back(std::move(id));
  // Stops at the largest value instead of wrapping, which would put the expiry in the past.
  const std::uint64_t expires =
      now > std::numeric_limits<std::uint64_t>::max() - ANNOUNCEMENT_LIFETIME
          ? std::numeric_limits<std::uint64_t>::max()
          : now + ANNOUNCEMENT_LIFETIME;
  return Json(JsonObject{
      {"endpoint", Json(std::string(endpoint))},
      {"expires_unix", Json(expires)},
      {"format", Json(std::string(PEER_AVAILABILITY_FORMAT))},
      {"issued_unix", Json(now)},
      {"revision_id", Json(plan.revision_id)},
      {"source_class", Json("peer")},
      {"source_id", Json("peer:" + std::string(peer_id))},
      {"tls", Json(JsonObject{{"certificate_der_b64", Json(std::string(certificate_der_b64))},
                              {"certificate_sha256", Json(std::string(certificate_sha256))}})},
      {"transport_ids", Json(std::move(transport_ids))},
      {"version", Json(1)},
  });
}

// options_.tls is a plain pointer, so the context behind it has to outlive this object.
PublicPeerHttp::PublicPeerHttp(Options options) : options_(std::move(options)) {}

base::Bytes PublicPeerHttp::exchange(std::string_view body, std::string_view operation) const {
  if (body.size() > MAX_REQUEST_BYTES) throw SourceFailure(SourceError::Invalid);
  base::http_client::Request request;
  request.method = "POST";
  request.url = options_.base_url + std::string(PUBLIC_PEERS_PATH) + std::string(operation);
  request.headers = {{"Content-Type", std::string(PUBLIC_PEER_MEDIA_TYPE)},
                     {"Accept", "application/json"}};
  request.body.assign(body.begin(), body.end());
  request.connect_timeout = options_.connect_timeout;
  request.timeout = options_.timeout;
  // A redirect comes back as its 3xx status and fails the status check, so the body goes to no
  // other host.
  request.follow_redirects = false;
  request.tls = options_.tls;
  request.connect_to = options_.connect_to;
  // The declared length is judged before the body: Io above the bound; a body that grows past it
  // while streaming is Invalid.
  request.max_body_bytes = MAX_PUBLIC_PEER_RESPONSE_BYTES;
  base::Bytes collected;
  bool oversized = false;
  struct Refused {};
  // A response without Content-Length passes here and is held to the limit by on_body alone.
  request.on_head = [](long status, const base::http_client::Headers& headers) {
    if (status != 200) throw SourceFailure(SourceError::Io);
    for (const auto& [name, value] : headers) {
      // The size test is needed because strncasecmp looks at 14 characters only and would take a
      // longer name with the same start.
      if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
      try {
        if (std::stoull(value) > MAX_PUBLIC_PEER_RESPONSE_BYTES) {
          throw SourceFailure(SourceError::Io);
        }
      } catch (const SourceFailure&) {
        // Keeps the verdict above out of the catch-all, which is there for values stoull cannot
        // parse or hold.
        throw;
      } catch (...) {
        throw SourceFailure(SourceError::Io);
      }
    }
  };
  request.on_body = [&](base::ByteView piece) {
    if (collected.size() + piece.size() > MAX_PUBLIC_PEER_RESPONSE_BYTES) {
      // Set before the throw, so the result is still Invalid if the exception surfaces from the
      // client as an error of another type.
      oversized = true;
      throw Refused{};
    }
    collected.insert(collected.end(), piece.begin(), piece.end());
  };
  try {
    const base::http_client::Response response = base::http_client::perform(request);
    if (response.status != 200) throw SourceFailure(SourceError::Io);
  } catch (const SourceFailure&) {
    throw;
  } catch (const Refused&) {
    throw SourceFailure(SourceError::Invalid);
  } catch (const base::http_client::Error& error) {
    if (oversized || error.kind() == base::http_client::Error::Kind::TooLarge) {
      throw SourceFailure(SourceError::Invalid);
    }
    throw SourceFailure(SourceError::Io);
  } catch (...) {
    throw SourceFailure(oversized ? SourceError::Invalid : SourceError::Io);
  }
  return collected;
}

}  // namespace vellox_razod_agent::ai_public_source::publisher
