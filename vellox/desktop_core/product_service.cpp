#include "vellox/desktop_core/product_service.hpp"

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

std::chrono::milliseconds to_milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string product_service_host() {
  const char* value = std::getenv(PRODUCT_SERVICE_HOST_VARIABLE);
  if (value != nullptr && is_host_name(value)) return base::ascii_lower(value);
  return std::string(DEFAULT_PRODUCT_SERVICE_HOST);
}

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
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // No user information and no port at all: the authority is the host alone.
  if (authority.find_first_of("@:[]") != std::string_view::npos) return false;
  if (base::ascii_lower(authority) != base::ascii_lower(host)) return false;
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos && fragment + 1 != rest.size()) return false;
  rest = rest.substr(0, fragment);
  const std::size_t query = rest.find('?');
  if (query != std::string_view::npos && query + 1 != rest.size()) return false;
  return rest.substr(0, query) == path;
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
    throw;
  } catch (...) {
    std::throw_with_nested(ProductServiceTransportError());
  }
}

}  // namespace vellox::desktop_core::product_service
