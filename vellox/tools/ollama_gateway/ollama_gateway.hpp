// The Ollama gateway helper `vellox-ollama-gateway`: a program of its own that the service starts
// in a session of its own. It fronts the local Ollama server on a fixed loopback port, forwarding
// Ollama's HTTP API (streamed answers as they come), serves a registered public model name through
// its hydrated cache model under a request lease of the runtime database and leaves a receipt of
// each generation it served so, and answers the service's control API (handshake, status,
// shutdown) on a port of its own, authenticated by the session token it read on standard input.
// While it serves, its state file names both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellox::ollama_gateway {

inline constexpr std::string_view READY_FORMAT = "vellox-ollama-helper-ready";
inline constexpr std::string_view STATUS_FORMAT = "vellox-ollama-helper-status";
// The largest request body forwarded; a blob upload beyond it is refused with 413.
inline constexpr std::size_t MAX_FORWARD_BODY = std::size_t{64} << 20;
// A request lease outlives a vanished gateway by at most this long; a live one renews it.
inline constexpr std::int64_t REQUEST_LEASE_SECONDS = 600;

struct GatewayOptions {
  std::filesystem::path database;    // runtime.db, at the current schema
  std::filesystem::path state_file;  // helper.json, written while serving
  std::uint16_t gateway_port = 0;
  std::filesystem::path source_path;
  std::string executable_sha256;
};

// The five options, each given once with its value; std::invalid_argument names what is wrong.
GatewayOptions parse_gateway_options(const std::vector<std::string>& arguments);
// The session token from what standard input held: 64 lowercase hexadecimal digits and a line
// feed; std::invalid_argument otherwise.
std::string read_session_token(std::string_view input);

// Serves until a shutdown request, SIGTERM or SIGINT, then removes the state file it wrote.
// `ollama_url` is the upstream origin (VELLOX_OLLAMA_URL, loopback only). Throws when it cannot
// start (a bad upstream, a database that is not at the current schema, a port in use); nothing is
// written then.
void run_gateway(const GatewayOptions& options, const std::string& session_token,
                 std::optional<std::string_view> ollama_url);

}  // namespace vellox::ollama_gateway
