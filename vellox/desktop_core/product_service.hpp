// What every request to the maker's product service carries: the product identification headers
// and the installation proof, with the bounded POST that the product-service clients build on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/http_client.hpp"
#include "base/raise_site.hpp"
#include "base/tls.hpp"

namespace vellox::desktop_core::product_service {

// Header name and value pairs in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The product service's host name, shared by every product-service client. A setting: this is
// its default.
inline constexpr std::string_view DEFAULT_PRODUCT_SERVICE_HOST = "services.vellox.ai";

// The product-service host every client uses: the host of product_service_settings, read afresh
// on each call (the clients read it once, when they are built). Throws as those settings do.
std::string product_service_host();

// Whether `url` names exactly `path` on `host` over HTTPS: scheme "https" and host in any letter
// case, no port (not even 443), no user information (not even an empty one), the path exactly as
// given (no trailing "/"), and an empty query and fragment (a bare "?" or "#" passes).
bool is_product_service_endpoint(std::string_view url, std::string_view host,
                                 std::string_view path);

// Where a client reaches the product service: the setting's host and the shipped trust, unless a
// test stands a loopback service in for it (its host, its certificate authority, its port).
struct ProductServiceReach {
  std::optional<std::string> host = std::nullopt;  // absent: product_service_host()
  std::optional<std::filesystem::path> root_bundle = std::nullopt;  // extra trust anchors
  std::vector<base::http_client::ConnectTo> connect_to = {};
};

// Where the product service is reached, as the service's settings say.
struct ProductServiceSettings {
  std::string host;  // a lower-case DNS name or IPv4 address
  // Development settings only: another certificate authority trusted beside the shipped ones,
  // and the address the host is really reached at.
  std::optional<std::filesystem::path> root_bundle = std::nullopt;
  std::vector<base::http_client::ConnectTo> connect_to = {};
};

// The environment variables of those settings.
inline constexpr std::string_view PRODUCT_SERVICE_HOST_VARIABLE = "VELLOX_PRODUCT_SERVICE_HOST";
inline constexpr std::string_view PRODUCT_SERVICE_CA_FILE_VARIABLE =
    "VELLOX_PRODUCT_SERVICE_CA_FILE";
inline constexpr std::string_view PRODUCT_SERVICE_ADDRESS_VARIABLE =
    "VELLOX_PRODUCT_SERVICE_ADDRESS";

// The settings from the environment, read afresh: the host of VELLOX_PRODUCT_SERVICE_HOST (unset
// or empty: DEFAULT_PRODUCT_SERVICE_HOST), lower-cased. Only when `development` is true (a build
// that trusts the development planner key) are VELLOX_PRODUCT_SERVICE_CA_FILE (a PEM file of
// authorities) and VELLOX_PRODUCT_SERVICE_ADDRESS ("IPV4:PORT", where the host's port 443 is
// really reached) read; otherwise they are ignored. Throws std::invalid_argument "product service
// host is invalid: <value>" or "product service address is invalid: <value>".
ProductServiceSettings product_service_settings(bool development);

// The default bound of a response body read by post_bytes.
inline constexpr std::uint64_t MAX_RESPONSE_BYTES = 65536;

// A new list of the three product identification headers, namespace, audience and component
// version, in that order. The caller owns it and may change it.
HeaderList product_service_headers();

// Puts `name: value` at the end of `headers` in place of any header of the same name (compared
// without regard to letter case): a later header replaces an earlier one.
void set_header(HeaderList& headers, std::string name, std::string value);

// The per-request parts of an installation proof. An immutable value.
struct InstallationProof {
  std::string body_sha256;  // 64 lowercase hexadecimal digits of the exact body bytes
  std::string timestamp;    // whole seconds since the epoch, fraction cut off
  std::string nonce;        // 32 fresh random bytes, unpadded URL-safe base64 (43 characters)

  // A proof of `body` at `now` (absent: the current time), with a fresh nonce. Never fails for a
  // body; throws std::runtime_error only when the system's random source fails.
  static InstallationProof create(base::ByteView body,
                                  std::optional<std::chrono::system_clock::time_point> now = {});

  // The six named arguments of the signer, in order: method ("POST"), path, body_sha256,
  // timestamp, nonce, installation_id.
  HeaderList signer_parameters(std::string_view path, std::string_view installation_id) const;

  // The four proof headers, in order; the signature goes in unchanged.
  HeaderList headers(std::string_view signature) const;

  friend bool operator==(const InstallationProof&, const InstallationProof&) = default;
};

// The product service could not be reached: message "Product Service is unreachable", the
// transport's failure nested as the cause.
class ProductServiceTransportError : public std::runtime_error, public base::RaiseSite {
 public:
  explicit ProductServiceTransportError(
      std::source_location where = std::source_location::current())
      : std::runtime_error("Product Service is unreachable"), base::RaiseSite(where) {}
};

struct PostOptions {
  double timeout_seconds = 0;  // required: connecting, and each stretch without a byte
  const base::TlsClientContext* tls_context = nullptr;  // none: the default verifying context
  std::int64_t max_response_bytes = static_cast<std::int64_t>(MAX_RESPONSE_BYTES);
  // Where the host of the URL is really reached (tests point it at a loopback server).
  std::vector<base::http_client::ConnectTo> connect_to = {};
};

struct PostResult {
  long status = 0;
  base::Bytes body;  // at most max_response_bytes + 1 bytes: one more means the answer was larger
  base::http_client::Headers headers = {};  // of the answer, names as sent
};

// Deadline of one whole exchange, beside the per-read time-out, so that a server that trickles
// its answer cannot hold the caller for long.
inline constexpr std::chrono::seconds POST_DEADLINE{180};

// One HTTPS POST of `body` to `url` with `headers`: no proxy, redirects never followed (a 3xx is
// returned like any status), any status returned with its body read to the bound plus one byte.
// Throws std::invalid_argument "Product Service response bound is invalid" for a bound below 1
// (and "Product Service timeout is invalid" for a time-out that is not above zero) before
// anything is sent, and ProductServiceTransportError (cause nested) when the transport
// fails. Blocks the calling thread; safe from any thread.
PostResult post_bytes(const std::string& url, base::ByteView body, const HeaderList& headers,
                      const PostOptions& options);

}  // namespace vellox::desktop_core::product_service
