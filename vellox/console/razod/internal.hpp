// Shared by the loopback client's sources and tests: the transport of one exchange and the checks
// every route uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/model.hpp"

namespace vellox::console::razod::detail {

// Time-out of the exchanges that admit a native requester, in seconds.
inline constexpr double NATIVE_ADMISSION_RESPONSE_SECONDS = 31;

struct ExchangeRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string method;
  std::string target;
  base::http_client::Headers headers;  // besides "Host", "Accept-Encoding" and "Content-Length"
  std::string payload;                 // empty: none
  double timeout_seconds = 5;          // connecting and every send and receive
  std::uint64_t max_body_bytes = 0;
  bool truncate_body = false;  // keep the first max_body_bytes instead of AgentBodyTooLarge
};

struct AgentExchange {
  long status = 0;
  base::http_client::Headers headers;  // in order, names as sent
  std::string body;
  bool truncated = false;
};

// The body passed `max_body_bytes`; the caller names the bound in its own message.
struct AgentBodyTooLarge {};

// One request on a fresh connection, closed before this returns. A transport failure is
// RazodAgentUnavailableError "Zirad Arado is unavailable", a reply that is not HTTP
// RazodAgentProtocolError "Zirad Arado returned an invalid HTTP response" (the failure nested in
// both); a body over the bound throws AgentBodyTooLarge.
AgentExchange exchange(const ExchangeRequest& request);

// RazodAgentProtocolError "Common response is noncanonical" unless the reply has no repeated
// header name, no transfer or content encoding, the JSON content type exactly and the body's
// exact length.
void check_canonical_head(const AgentExchange& reply);

bool full_match_hex(std::string_view text, std::size_t length);
bool is_idempotency_key(std::string_view key);

}  // namespace vellox::console::razod::detail
