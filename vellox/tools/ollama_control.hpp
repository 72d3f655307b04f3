// The service's side of the control protocol of the Ollama gateway helper: the record of one
// running helper (the content of its state file), and the clients through which the service asks
// a helper for its status or to stop. Every reply is bounded and checked before use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::ollama_control {

inline constexpr std::string_view CONTROL_FORMAT = "vellox-ollama-control";
inline constexpr int CONTROL_VERSION = 1;
inline constexpr int HELPER_PROTOCOL = 1;
inline constexpr std::string_view CONTROL_HEADER = "X-Vellox-Ollama-Control";
inline constexpr std::size_t MAX_CONTROL_BYTES = 65536;

// A helper that is not there or did not answer as the protocol says.
class OllamaControlError : public errors::VelloxError {
 public:
  using errors::VelloxError::VelloxError;
};

struct OllamaHelperConnection {
  std::string endpoint;  // "http://127.0.0.1:<control port>"
  std::string session_token;
  std::int64_t pid = 0;
  std::int64_t gateway_port = 0;
  std::string executable_sha256;
  std::int64_t protocol = HELPER_PROTOCOL;

  friend bool operator==(const OllamaHelperConnection&, const OllamaHelperConnection&) = default;
  // The state file's document: "available", "endpoint", "executable_sha256", "format",
  // "gateway_port", "pid", "protocol", "session_token", "version".
  base::JsonObject document() const;
};

bool is_session_token(std::string_view value);

class OllamaControlClient {
 public:
  virtual ~OllamaControlClient() = default;
  virtual base::JsonObject status() = 0;
  virtual base::JsonObject shutdown() = 0;
};

// A control client that can also start the helper, or adopt the running one, and returns its
// status once it is ready. Callers that may start the helper ask for this interface.
class OllamaEnsuringControlClient : public OllamaControlClient {
 public:
  virtual base::JsonObject ensure() = 0;
};

// What the service reports while no helper runs.
class UnavailableOllamaControlClient final : public OllamaControlClient {
 public:
  static base::JsonObject unavailable_status();
  base::JsonObject status() override { return unavailable_status(); }
  base::JsonObject shutdown() override;
};

struct HelperEndpoint {
  std::string host;
  int port = 0;
  std::string origin;
};
// Only "http://127.0.0.1:<1024..65535>" passes; anything else throws std::invalid_argument.
HelperEndpoint parse_helper_endpoint(std::string_view value);

class LoopbackOllamaControlClient final : public OllamaControlClient {
 public:
  // Throws std::invalid_argument for a bad endpoint, token or time-out; connects to nothing.
  LoopbackOllamaControlClient(std::string_view endpoint, std::string_view session_token,
                              double timeout = 2.0);

  const std::string& endpoint() const noexcept { return endpoint_.origin; }
  int port() const noexcept { return endpoint_.port; }

  base::JsonObject handshake();
  base::JsonObject status() override;
  base::JsonObject shutdown() override;
  base::JsonObject request(std::string_view method, std::string_view path,
                           const std::optional<base::JsonObject>& payload = std::nullopt);

 private:
  HelperEndpoint endpoint_;
  std::string session_token_;
  double timeout_;
};

}  // namespace vellox::ollama_control
