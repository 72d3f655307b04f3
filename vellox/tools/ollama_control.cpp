#include "vellox/tools/ollama_control.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "vellox/archive/format.hpp"
#include "vellox/tools/ollama_client.hpp"

namespace vellox::ollama_control {

namespace {

// Shared by the client without a helper and by transport failures in request(), so callers see the
// same text in both cases.
const char* const UNAVAILABLE = "Ollama helper is unavailable";

// Compares by value, so a JSON 1.0 matches 1. A missing field or a Boolean is a mismatch, not an
// error, which lets handshake() and status() chain these checks on raw find() results.
bool equals_integer(const base::Json* value, std::int64_t expected) {
  if (value == nullptr || value->is_bool() || !value->is_number()) return false;
  if (value->is_integer()) return value->to_int64() == expected;
  return value->as_float() == static_cast<double>(expected);
}

bool is_integer(const base::Json* value) { return value != nullptr && value->is_integer(); }

bool text_is(const base::Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

}  // namespace

// Upper-case hex is refused, so a token has a single spelling and can be compared byte for byte.
bool is_session_token(std::string_view value) {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Keys go in alphabetically because the object is written in insertion order; moving a line
// changes the bytes of the written document.
base::JsonObject OllamaHelperConnection::document() const {
  base::JsonObject document;
  document.insert_or_assign("available", true);
  document.insert_or_assign("endpoint", endpoint);
  document.insert_or_assign("executable_sha256", executable_sha256);
  document.insert_or_assign("format", CONTROL_FORMAT);
  document.insert_or_assign("gateway_port", gateway_port);
  document.insert_or_assign("pid", pid);
  document.insert_or_assign("protocol", protocol);
  document.insert_or_assign("session_token", session_token);
  document.insert_or_assign("version", CONTROL_VERSION);
  return document;
}

// Builds a new object on each call, so a caller may alter its copy without affecting later
// reports. The state "unavailable" is a local answer: LoopbackOllamaControlClient::status()
// refuses it from a real helper.
base::JsonObject UnavailableOllamaControlClient::unavailable_status() {
  base::JsonObject document;
  document.insert_or_assign("available", false);
  document.insert_or_assign("format", "vellox-ollama-helper-status");
  document.insert_or_assign("version", 1);
  document.insert_or_assign("state", "unavailable");
  document.insert_or_assign("persistent", true);
  document.insert_or_assign("gateway", "http://127.0.0.1:17666");
  return document;
}

base::JsonObject UnavailableOllamaControlClient::shutdown() {
  throw OllamaControlError(UNAVAILABLE);
}

HelperEndpoint parse_helper_endpoint(std::string_view value) {
  // The origin rules are the Ollama endpoint's; the helper's are stricter on top of them.
  const std::string lowered = [&] {
    std::string text(value);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }();
  if (!lowered.starts_with("http://"))
    throw std::invalid_argument("Ollama helper endpoint must be an HTTP loopback origin");
  std::string rest = lowered.substr(7);
  if (rest.ends_with("/")) rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@") != std::string::npos) {
    throw std::invalid_argument("Ollama helper endpoint must be an HTTP loopback origin");
  }
  std::string host;
  std::string port;
  if (rest.starts_with("[")) {
    // For "[::1]:2000" the bracket closes at index 4, giving the host "::1" and, from index 6, the
    // port "2000". The brackets keep the colons of an IPv6 address apart from the one before the
    // port.
    const std::size_t close = rest.find(']');
    if (close == std::string::npos)
      throw std::invalid_argument("Ollama helper endpoint must be an HTTP loopback origin");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':')
        throw std::invalid_argument("Ollama helper endpoint must be an HTTP loopback origin");
      port = rest.substr(close + 2);
    }
  } else {
    // Without a colon the whole text becomes the host and the port stays empty, which the port
    // check refuses. With two colons the second lands in the port and fails the digit test.
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (host.empty())
    throw std::invalid_argument("Ollama helper endpoint must be an HTTP loopback origin");
  in_addr v4{};
  in6_addr v6{};
  const bool literal =
      ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (!literal) {
    throw std::invalid_argument("Ollama helper endpoint must use a literal loopback address");
  }
  if (host != "127.0.0.1") throw std::invalid_argument("Ollama helper endpoint must use 127.0.0.1");
  // At most five digits reach std::stoi, so the largest value is 99999 and the conversion can
  // neither overflow nor throw.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("Ollama helper endpoint has an invalid port");
  }
  const int number = std::stoi(port);
  if (number < 1024 || number > 65535)
    throw std::invalid_argument("Ollama helper endpoint has an invalid port");
  return {"127.0.0.1", number, "http://127.0.0.1:" + std::to_string(number)};
}

LoopbackOllamaControlClient::LoopbackOllamaControlClient(std::string_view endpoint,
                                                         std::string_view session_token,
                                                         double timeout)
    : endpoint_(parse_helper_endpoint(endpoint)), session_token_(session_token), timeout_(timeout) {
  if (!is_session_token(session_token)) {
    throw std::invalid_argument("Ollama helper token must contain 64 lowercase hex characters");
  }
  // Written as a negation so that NaN is refused along with zero and negative values.
  if (!(timeout > 0)) throw std::invalid_argument("Ollama helper timeout must be positive");
}

base::JsonObject LoopbackOllamaControlClient::request(
    std::string_view method, std::string_view path,
    const std::optional<base::JsonObject>& payload) {
  // A line break in the path would end the request line early and let the rest pass as headers.
  if (!path.starts_with("/control/v1/") || path.find_first_of("\r\n") != std::string_view::npos) {
    throw std::invalid_argument("unsafe Ollama helper control path");
  }
  std::optional<std::string> body;
  // An empty object still counts as a payload and is sent as a body; only an absent one leaves out
  // the body and its two headers.
  if (payload) body = format::canonical_json(base::Json(*payload));
  ollama_client::Headers headers{{"Accept", "application/json"},
                                 {std::string(CONTROL_HEADER), session_token_}};
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Content-Length", std::to_string(body->size()));
  }
  int status = 0;
  std::string reply;
  {
    // Adding 0.5 rounds to the nearest millisecond. With a time-out of 0.5 seconds the connection
    // gets 500 ms, and the deadline below gives the whole exchange 2000 ms.
    ollama_client::Connection connection(
        "http", endpoint_.host, static_cast<std::uint16_t>(endpoint_.port),
        std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ * 1000.0 + 0.5)));
    // A helper that trickles its answer still ends the call.
    connection.set_deadline(
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ * 4000.0 + 0.5)));
    try {
      connection.send_head(method, path, headers);
      if (body) connection.send(*body);
      status = connection.read_head();
      // Asks for one byte over the limit so that a reply of exactly 65536 bytes can be told from a
      // longer one.
      reply = connection.read_body(MAX_CONTROL_BYTES + 1);
    } catch (const ollama_client::TransportError&) {
      throw OllamaControlError(UNAVAILABLE);
    } catch (const std::system_error&) {
      throw OllamaControlError(UNAVAILABLE);
    }
  }
  // Size is judged before status, so an oversized error page is reported as too large and not by
  // its HTTP code.
  if (reply.size() > MAX_CONTROL_BYTES)
    throw OllamaControlError("Ollama helper response exceeded its limit");
  if (status < 200 || status > 299)
    throw OllamaControlError("Ollama helper returned HTTP " + std::to_string(status));
  base::Json parsed;
  try {
    parsed = base::parse_json(reply, base::JsonReadOptions::lenient());
  } catch (const base::JsonParseError&) {
    throw OllamaControlError("Ollama helper returned invalid JSON");
  }
  if (!parsed.is_object()) throw OllamaControlError("Ollama helper returned an invalid document");
  return std::move(parsed.as_object());
}

base::JsonObject LoopbackOllamaControlClient::handshake() {
  const base::JsonObject reply = request("GET", "/control/v1/handshake");
  // The control port must be the one this client dialled, which catches a reply describing another
  // helper. The gateway port, hash, pid and schema are checked for type alone, and unknown fields
  // pass through to the caller.
  const bool valid = text_is(reply.find("format"), "vellox-ollama-helper-ready") &&
                     equals_integer(reply.find("version"), 1) &&
                     equals_integer(reply.find("protocol"), HELPER_PROTOCOL) &&
                     text_is(reply.find("host"), "127.0.0.1") &&
                     equals_integer(reply.find("control_port"), endpoint_.port) &&
                     is_integer(reply.find("gateway_port")) &&
                     reply.find("executable_sha256") != nullptr &&
                     reply.find("executable_sha256")->is_string() &&
                     is_integer(reply.find("pid")) && is_integer(reply.find("runtime_schema"));
  if (!valid) throw OllamaControlError("Ollama helper handshake is invalid");
  return reply;
}

base::JsonObject LoopbackOllamaControlClient::status() {
  const base::JsonObject reply = request("GET", "/control/v1/status");
  const base::Json* state = reply.find("state");
  const bool valid = text_is(reply.find("format"), "vellox-ollama-helper-status") &&
                     equals_integer(reply.find("version"), 1) && state != nullptr &&
                     state->is_string() &&
                     (state->as_string() == "ready" || state->as_string() == "degraded" ||
                      state->as_string() == "stopping");
  if (!valid) throw OllamaControlError("Ollama helper status is invalid");
  return reply;
}

base::JsonObject LoopbackOllamaControlClient::shutdown() {
  // The empty object makes this a POST with a JSON body. The reply's fields are not checked, so
  // any JSON object with a 2xx status counts as accepted.
  return request("POST", "/control/v1/shutdown", base::JsonObject{});
}

}  // namespace vellox::ollama_control
