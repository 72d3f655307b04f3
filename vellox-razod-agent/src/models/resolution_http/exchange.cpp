// The resolve exchange: which endpoints may be asked, the request document, and the rules by
// which the answer becomes the bytes of a resolution or an error.
#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/models/resolution_http/internal.hpp"

#ifndef VELLOX_RAZOD_COORDINATION_HOST
// The guard lets a build define another host; the scheme and the path stay fixed in built_in_text.
#define VELLOX_RAZOD_COORDINATION_HOST "coordination.vellox.ai"
#endif

namespace vellox_razod_agent::resolution_http {
namespace {

using E = ResolutionSourceError;

[[noreturn]] void fail(E error) { throw ResolutionSourceFailure(error); }

// The static string is built on the first call and lives until the program ends, which keeps the
// view returned by built_in_endpoint valid.
const std::string& built_in_text() {
  static const std::string text =
      std::string("https://") + VELLOX_RAZOD_COORDINATION_HOST + std::string(RESOLVE_PATH);
  return text;
}

bool loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    unsigned char address[16];
    if (inet_pton(AF_INET6, inner.c_str(), address) != 1) return false;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(address, one, sizeof address) == 0;
  }
  const std::string text(host);
  unsigned char address[4];
  if (inet_pton(AF_INET, text.c_str(), address) != 1) return false;
  // inet_pton writes network byte order, so index 0 is the first number of the dotted address.
  return address[0] == 127;
}

}  // namespace

std::string_view built_in_endpoint() noexcept { return built_in_text(); }

EndpointUrl parse_endpoint(std::string_view text) {
  const std::optional<base::http_client::Url> url = base::http_client::parse_url(text);
  if (!url) fail(E::InvalidResponse);
  EndpointUrl out;
  out.serialized = url->text;
  out.scheme = url->scheme;
  const std::size_t colon = text.find(':');
  out.hierarchical =
      colon != std::string_view::npos && colon + 1 < text.size() && text[colon + 1] == '/';
  out.user = url->user;
  out.password = url->password;
  out.host = url->host;
  out.port = url->port;
  out.path = url->path;
  out.query = url->query;
  out.fragment = url->fragment;
  return out;
}

// The flag picks one of two exclusive rules. With it set, the built-in https endpoint is refused
// too, because the loopback rule demands plain http; without it, the serialized URL must equal the
// built-in text exactly.
void validate_endpoint(const EndpointUrl& endpoint, bool allow_loopback) {
  if (!endpoint.hierarchical) fail(E::InvalidResponse);
  if (!endpoint.user.empty() || endpoint.password || endpoint.query || endpoint.fragment) {
    fail(E::InvalidResponse);
  }
  if (allow_loopback) {
    validate_loopback_endpoint(endpoint);
    return;
  }
  if (endpoint.serialized != built_in_text()) fail(E::InvalidResponse);
}

void validate_loopback_endpoint(const EndpointUrl& endpoint) {
  if (endpoint.scheme != "http") fail(E::InvalidResponse);
  // Repeated from validate_endpoint because this function can also be called on its own.
  if (!endpoint.user.empty() || endpoint.password || endpoint.query || endpoint.fragment) {
    fail(E::InvalidResponse);
  }
  if (endpoint.path != RESOLVE_PATH || endpoint.host.empty() || !loopback_host(endpoint.host)) {
    fail(E::InvalidResponse);
  }
  // A written port equal to the scheme's default is no explicit port.
  if (!endpoint.port || *endpoint.port == 80) fail(E::InvalidResponse);
}

std::string canonical_request_body(const state::PullCommand& command) {
  try {
    // Sorted keys and one closing newline fix the layout, so member order in the command's JSON
    // cannot change the bytes sent.
    std::string body = base::write_json(command.to_json(), {.sort_keys = true});
    body += '\n';
    return body;
  } catch (const std::exception&) {
    fail(E::InvalidResponse);
  }
}

// Returns nullopt for 200 alone, meaning the exchange may go on. Other success codes, such as 204,
// are InvalidResponse because no resolution comes with them.
std::optional<ResolutionSourceError> map_status(std::uint16_t status) noexcept {
  if (status == 200) return std::nullopt;
  if (status == 401 || status == 403) return E::PolicyDenied;
  if (status == 404 || status == 408 || status == 429) return E::Unavailable;
  // Has to stand before the 5xx range, which would otherwise turn it into Unavailable.
  if (status == 507) return E::StorageUnavailable;
  if (status >= 500 && status <= 599) return E::Unavailable;
  return E::InvalidResponse;
}

namespace detail {

namespace {

// What a callback of the transfer throws to end the exchange with a result of ours.
struct ExchangeEnd {
  ResolutionSourceError error;
};

bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, and
    // so below 0x20, or above 0x7e.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

// Prepares the request; step moves it forward. The callbacks capture this, so the object must stay
// at its address while the transfer lives, and the registration and the flag must outlive it.
Exchange::Exchange(const ClientSettings& client, const EndpointUrl& endpoint, std::string body,
                   RegistrationReceiver& registration, const std::atomic<bool>* cancelled)
    : registration_(registration), cancelled_(cancelled), endpoint_text_(endpoint.serialized) {
  base::http_client::Request request;
  request.method = "POST";
  request.url = endpoint.serialized;
  request.headers = {{"Content-Type", std::string(REQUEST_CONTENT_TYPE)},
                     {"Accept", std::string(RESOLUTION_CONTENT_TYPE)},
                     {"User-Agent", std::string(USER_AGENT)}};
  request.body = base::Bytes(body.begin(), body.end());
  request.connect_timeout = client.connect_timeout;
  request.timeout = client.timeout;
  request.follow_redirects = false;
  request.max_body_bytes = MAX_RESOLUTION_BYTES;
  request.tls = client.tls;
  request.connect_to = client.connect_to;
  request.on_head = [this](long status, const base::http_client::Headers& headers) {
    on_head(status, headers);
  };
  // Lets a registration change end the transfer in the middle of a slice. The caller's flag is not
  // read here; step looks at it between slices.
  request.cancel = [this] {
    if (registration_.changed()) throw ExchangeEnd{E::Cancelled};
  };
  transfer_.emplace(std::move(request));
}

void Exchange::on_head(long status, const base::http_client::Headers& headers) {
  if (registration_.changed()) throw ExchangeEnd{E::Cancelled};
  if (status >= 300 && status <= 399) throw ExchangeEnd{E::InvalidResponse};
  // The range is tested before narrowing: 65736 would wrap to 200 in sixteen bits and pass as
  // success.
  const auto mapped = status < 0 || status > 65535 ? std::optional<E>(E::InvalidResponse)
                                                   : map_status(static_cast<std::uint16_t>(status));
  if (mapped) throw ExchangeEnd{*mapped};
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;
  for (const auto& [name, value] : headers) {
    // The first header of each name counts; later duplicates are ignored.
    if (base::http::iequals(name, "Content-Type") && !content_type) content_type = value;
    if (base::http::iequals(name, "Content-Length") && !content_length) content_length = value;
  }
  // The match is exact, so the right type followed by a charset parameter is refused.
  if (!content_type || !visible_ascii(*content_type) || *content_type != RESOLUTION_CONTENT_TYPE) {
    throw ExchangeEnd{E::InvalidResponse};
  }
  if (content_length) {
    std::uint64_t length = 0;
    const char* first = content_length->data();
    const char* last = first + content_length->size();
    const auto [end, error] = std::from_chars(first, last, length);
    // An early refusal for a declared length over the limit, before the body is read. A value that
    // does not parse as a whole number is passed over here, leaving max_body_bytes to bound the
    // body.
    if (error == std::errc() && end == last && length > MAX_RESOLUTION_BYTES) {
      throw ExchangeEnd{E::InvalidResponse};
    }
  }
}

// Returns nullopt when the budget runs out with the request still in flight, so the caller may
// call again. After a body or an exception the transfer is gone and step must not be called again.
std::optional<std::string> Exchange::step(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    // The caller's flag and the registration are looked at before the request every time, so a
    // cancellation already present wins over an answer ready at the same moment.
    if (cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire)) {
      finish();
      fail(E::Cancelled);
    }
    if (registration_.changed()) {
      finish();
      fail(E::Cancelled);
    }
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto slice = std::min(left, CANCEL_POLL);
    std::optional<base::http_client::Response> response;
    try {
      // Raised to at least one millisecond, so a zero or spent budget still gives the transfer one
      // turn before the deadline test below.
      response = transfer_->step(std::max(slice, std::chrono::milliseconds(1)));
    } catch (const ExchangeEnd& end) {
      finish();
      fail(end.error);
    } catch (const base::http_client::Error& error) {
      finish();
      fail(error.kind() == base::http_client::Error::Kind::TooLarge ? E::InvalidResponse
                                                                    : E::Unavailable);
    } catch (const std::exception&) {
      finish();
      fail(E::Unavailable);
    }
    if (response) {
      finish();
      // The answer must come from the very URL that was validated.
      if (response->effective_url != endpoint_text_) fail(E::InvalidResponse);
      if (response->body.empty()) fail(E::InvalidResponse);
      // Both cancellations are looked at again because either may have arrived during the slice
      // that completed the answer; the body is then discarded.
      if (cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire)) fail(E::Cancelled);
      if (registration_.changed()) fail(E::Cancelled);
      return std::string(response->body.begin(), response->body.end());
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

// Called from step and not from the callbacks, which throw ExchangeEnd instead, so the transfer is
// never destroyed while its own code is running.
void Exchange::finish() { transfer_.reset(); }

std::string run_exchange(const ClientSettings& client, const EndpointUrl& endpoint,
                         std::string body, RegistrationReceiver& registration,
                         const std::atomic<bool>* cancelled) {
  Exchange exchange(client, endpoint, std::move(body), registration, cancelled);
  for (;;) {
    // The budget sets only how often this loop turns. Cancellation is noticed inside step at the
    // shorter of the remaining time and CANCEL_POLL, and a silent server is ended by the client's
    // timeouts.
    if (std::optional<std::string> bytes = exchange.step(std::chrono::milliseconds(1000))) {
      return std::move(*bytes);
    }
  }
}

}  // namespace detail

}  // namespace vellox_razod_agent::resolution_http
