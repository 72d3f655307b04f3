// What the gateway's own files and tests share: the state both servers read, and the two route
// sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/tools/ollama_gateway/ollama_gateway.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace vellox::ollama_gateway {

struct GatewayState {
  GatewayOptions options;
  std::string session_token;
  std::string ollama_url;  // the normalised upstream origin
  ollama_repository::OllamaRepository repository;
  std::uint16_t control_port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> forwarding{0};  // requests in flight to Ollama
  std::function<void()> request_stop = {};  // ends both servers; safe from any thread
};

// Whether a Host header names this machine's loopback interface ("127.x.y.z", "localhost",
// "[::1]", with or without a port). Anything else may be a page whose name was rebound to
// 127.0.0.1, and is refused before it reaches Ollama.
bool loopback_host(std::string_view host);

// The public model name of a request body that Ollama serves a model for, when it names one.
std::optional<std::string> requested_model(std::string_view path, const base::Json& body);

// Text of one answer line of a generation ("response" of /api/generate, "message.content" of
// /api/chat); empty for anything else.
std::string answer_text(std::string_view path, const base::Json& line);

// The receipt statistics of a generation's final line.
base::JsonObject receipt_stats(std::string_view path, const base::Json& final_line);

void add_gateway_routes(base::http::App& app, GatewayState& state);
void add_control_routes(base::http::App& app, GatewayState& state);

}  // namespace vellox::ollama_gateway
