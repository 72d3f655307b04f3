/*
 * Builds the connection overrides of a development build from two environment variables. read
 * takes the certificate authority first and the address second, and throws on an unusable value
 * instead of falling back to the real hosts.
 */
#include "vellox-razod-agent/src/resources/development_reach/development_reach.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <stdexcept>

namespace vellox_razod_agent::development_reach {
namespace {

// A variable set to the empty string counts as unset. The value is copied because a later change
// to the environment may invalidate getenv's pointer.
std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  // Splits at the last colon, so "[::1]:8443" leaves "[::1]" as the address, which inet_pton
  // refuses as IPv4.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string ip(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  in_addr address{};
  if (::inet_pton(AF_INET, ip.c_str(), &address) != 1) return std::nullopt;
  // Only loopback: the override stands a local test server in, never another machine.
  if ((ntohl(address.s_addr) >> 24) != 127) return std::nullopt;
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "8443" grows as 8, 84, 844, 8443.
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return Address{ip, static_cast<std::uint16_t>(port)};
}

Reach read(bool development, const std::vector<std::string>& hosts) {
  Reach reach;
  if (!development) return reach;
  if (const std::optional<std::string> bundle = environment(CA_FILE_VARIABLE)) {
    auto tls = std::make_shared<base::TlsClientContext>();
    try {
      tls->add_trust_anchors(*bundle);
    } catch (const base::TlsError&) {
      throw std::invalid_argument("network certificate authority is unusable: " + *bundle);
    }
    reach.tls = std::move(tls);
  }
  if (const std::optional<std::string> text = environment(ADDRESS_VARIABLE)) {
    const std::optional<Address> address = parse_address(*text);
    if (!address) throw std::invalid_argument("network address is invalid: " + *text);
    // An empty host list adds no overrides, but a bad address has already thrown.
    for (const std::string& host : hosts) {
      reach.connect_to.push_back(
          {.host = host, .port = 443, .to_host = address->ip, .to_port = address->port});
    }
  }
  return reach;
}

}  // namespace vellox_razod_agent::development_reach
