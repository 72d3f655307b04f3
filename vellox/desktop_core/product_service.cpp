/*
 * Works out where the product service is reached and prepares, proves and sends POSTs to it. A
 * proven request starts with InstallationProof::create on the body; signer_parameters feeds the
 * signer, headers carries the resulting signature, and post_bytes sends the lot. The body given to
 * post_bytes must be byte for byte the one that was hashed. post_bytes takes its URL and
 * connect_to as given, so checking the endpoint and applying the settings are up to the caller.
 */
#include "vellox/desktop_core/product_service.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace vellox::desktop_core::product_service {
namespace {

namespace http = base::http_client;

// Rounds up so that a tiny positive time-out does not become zero: 0.0004 s is 0.4 ms and yields 1
// ms.
std::chrono::milliseconds to_milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

std::optional<std::string> environment(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A DNS name of letters, digits and hyphens in dot-separated labels of 1 to 63 characters (an
// IPv4 address is one too): nothing that could add a port, a user or a path to a URL.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the last character so that the final label goes through the same check as
  // those ended by a dot.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // The zero test must stay first: for a leading dot, i is 0 and host[i - 1] would lie outside
      // the text. "a..b" fails on the empty label, "a-.b" on the hyphen before the dot.
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++label;
  }
  return true;
}

}  // namespace

// Passing false leaves the development variables unread, so a malformed address there cannot make
// this throw.
std::string product_service_host() { return product_service_settings(false).host; }

bool is_product_service_endpoint(std::string_view url, std::string_view host,
                                 std::string_view path) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos ||
      base::ascii_lower(url.substr(0, scheme_end)) != "https") {
    return false;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  // The npos case is handled apart because substr throws when its start lies beyond the end.
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // No user information and no port at all: the authority is the host alone.
  if (authority.find_first_of("@:[]") != std::string_view::npos) return false;
  if (base::ascii_lower(authority) != base::ascii_lower(host)) return false;
  // The fragment is cut before the query is sought, since a "?" after "#" belongs to the fragment.
  // For "/v1?#" the "#" at 4 is last and is cut, then the "?" at 3 is last and is cut, leaving
  // "/v1" to compare.
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos && fragment + 1 != rest.size()) return false;
  rest = rest.substr(0, fragment);
  const std::size_t query = rest.find('?');
  if (query != std::string_view::npos && query + 1 != rest.size()) return false;
  return rest.substr(0, query) == path;
}

ProductServiceSettings product_service_settings(bool development) {
  ProductServiceSettings settings;
  const std::optional<std::string> host = environment(PRODUCT_SERVICE_HOST_VARIABLE);
  // Lower-cased before the check, which accepts no capitals.
  settings.host = host ? base::ascii_lower(*host) : std::string(DEFAULT_PRODUCT_SERVICE_HOST);
  if (!is_host_name(settings.host)) {
    throw std::invalid_argument("product service host is invalid: " + settings.host);
  }
  if (!development) return settings;
  if (const std::optional<std::string> bundle = environment(PRODUCT_SERVICE_CA_FILE_VARIABLE)) {
    settings.root_bundle = std::filesystem::path(*bundle);
  }
  if (const std::optional<std::string> address = environment(PRODUCT_SERVICE_ADDRESS_VARIABLE)) {
    const std::size_t colon = address->rfind(':');
    in_addr ip{};
    std::uint32_t port = 0;
    const std::string ip_text = address->substr(0, colon == std::string::npos ? 0 : colon);
    const std::string port_text = colon == std::string::npos ? "" : address->substr(colon + 1);
    bool valid = ::inet_pton(AF_INET, ip_text.c_str(), &ip) == 1 && !port_text.empty() &&
                 port_text.size() <= 5;
    // At most five digits count, so the port cannot pass 99999 and fits its type before the range
    // check. Once `valid` is false it stays false.
    for (const char c : port_text) {
      valid = valid && c >= '0' && c <= '9';
      if (valid) port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!valid || port == 0 || port > 65535) {
      throw std::invalid_argument("product service address is invalid: " + *address);
    }
    settings.connect_to.push_back({.host = settings.host,
                                   .port = 443,
                                   .to_host = ip_text,
                                   .to_port = static_cast<std::uint16_t>(port)});
  }
  return settings;
}

void set_header(HeaderList& headers, std::string name, std::string value) {
  const std::string lower = base::ascii_lower(name);
  // Removes each match, not just the first: setting "a" in a, B, A leaves B, a.
  std::erase_if(headers, [&](const auto& h) { return base::ascii_lower(h.first) == lower; });
  headers.emplace_back(std::move(name), std::move(value));
}

HeaderList product_service_headers() {
  return {
      {"X-Vellox-Product-Namespace", "ai"},
      {"X-Vellox-Product-Audience", "vellox-ai"},
      {"X-Vellox-Component-Version", "1.0.0"},
  };
}

InstallationProof InstallationProof::create(
    base::ByteView body, std::optional<std::chrono::system_clock::time_point> now) {
  const auto when = now.value_or(std::chrono::system_clock::now());
  // Whole seconds, the fraction cut off (floor, so an instant before the epoch cannot round up).
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return {.body_sha256 = base::sha256_hex(body),
          .timestamp = std::to_string(seconds),
          .nonce = base::base64url_encode(base::crypto::random_bytes(32))};
}

HeaderList InstallationProof::signer_parameters(std::string_view path,
                                                std::string_view installation_id) const {
  return {
      {"method", "POST"},
      {"path", std::string(path)},
      {"body_sha256", body_sha256},
      {"timestamp", timestamp},
      {"nonce", nonce},
      {"installation_id", std::string(installation_id)},
  };
}

// Call this on the same proof that supplied signer_parameters: another one has its own nonce, and
// the signature would not belong to the values sent.
HeaderList InstallationProof::headers(std::string_view signature) const {
  return {
      {"X-Vellox-Body-SHA256", body_sha256},
      {"X-Vellox-Proof-Timestamp", timestamp},
      {"X-Vellox-Proof-Nonce", nonce},
      {"X-Vellox-Proof-Signature", std::string(signature)},
  };
}

PostResult post_bytes(const std::string& url, base::ByteView body, const HeaderList& headers,
                      const PostOptions& options) {
  if (options.max_response_bytes < 1) {
    throw std::invalid_argument("Product Service response bound is invalid");
  }
  // Zero would mean no time-out at all: a caller must name one.
  if (!(options.timeout_seconds > 0) || !std::isfinite(options.timeout_seconds)) {
    // The negated comparison also catches NaN, for which "greater than zero" is false; infinity
    // needs the separate test.
    throw std::invalid_argument("Product Service timeout is invalid");
  }
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body.assign(body.begin(), body.end());
  request.connect_timeout = to_milliseconds(options.timeout_seconds);
  request.stall_timeout = to_milliseconds(options.timeout_seconds);
  request.timeout = POST_DEADLINE;
  // The default bound of 65536 asks for 65537 bytes. The cast comes before the addition, so the
  // largest signed bound does not overflow.
  request.max_body_bytes = static_cast<std::uint64_t>(options.max_response_bytes) + 1;
  request.truncate_body = true;  // an answer past the bound shows as one byte more, unread beyond
  request.follow_redirects = false;
  request.tls = options.tls_context;
  request.connect_to = options.connect_to;
  try {
    http::Response response = http::perform(request);
    return {.status = response.status,
            .body = std::move(response.body),
            .headers = std::move(response.headers)};
  } catch (const std::invalid_argument&) {
    // Has to precede the catch-all, which would otherwise report a refused argument as an
    // unreachable service.
    throw;
  } catch (...) {
    // Captures the exception now being handled as the cause, so it must run inside the handler.
    std::throw_with_nested(ProductServiceTransportError());
  }
}

}  // namespace vellox::desktop_core::product_service
