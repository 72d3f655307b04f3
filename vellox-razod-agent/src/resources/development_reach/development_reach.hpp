// Where a development build reaches the coordination server and the model hub: a test stands one
// loopback server in for their hosts, with its own certificate authority. Every client of those
// hosts takes its reach from here; a product build always reaches the real hosts with the shipped
// trust.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/tls.hpp"

namespace vellox_razod_agent::development_reach {

// "IPV4:PORT" on loopback: port 443 of every host given is reached there instead.
inline constexpr std::string_view ADDRESS_VARIABLE = "VELLOX_RAZOD_NETWORK_ADDRESS";
// A PEM file of authorities trusted beside the shipped ones for those hosts.
inline constexpr std::string_view CA_FILE_VARIABLE = "VELLOX_RAZOD_NETWORK_CA_FILE";

// What a client sets on its requests; empty (the real hosts, the shipped trust) unless overridden.
struct Reach {
  std::shared_ptr<const base::TlsClientContext> tls = nullptr;
  std::vector<base::http_client::ConnectTo> connect_to = {};

  bool overridden() const noexcept { return tls != nullptr || !connect_to.empty(); }
};

// The address of ADDRESS_VARIABLE's form: a loopback IPv4 address and a port from 1 to 65535.
struct Address {
  std::string ip;
  std::uint16_t port = 0;
};
// Nothing for any other text.
std::optional<Address> parse_address(std::string_view text);

// The reach for `hosts` from the environment, read afresh. Only when `development` is true (a
// build given none of the maker's keys) are the two variables read; otherwise, and when neither
// is set, the reach is empty. Throws std::invalid_argument "network address is invalid: <value>"
// or "network certificate authority is unusable: <path>".
Reach read(bool development, const std::vector<std::string>& hosts);

}  // namespace vellox_razod_agent::development_reach
