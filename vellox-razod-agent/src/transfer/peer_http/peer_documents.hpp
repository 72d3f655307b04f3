// The small JSON documents both ends of the peer API exchange: the probe request and its answer,
// and the health answer. They travel in canonical form only (compact, members in ascending byte
// order of their keys, one line feed at the end, at most 1 MiB in all), and the one reader takes
// nothing else: every member required, no other member, no member twice. The reader checks the
// members' JSON types; what their values must be is for the side that reads them. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vellox_razod_agent::peer_http {

inline constexpr std::size_t MAX_PEER_DOCUMENT_BYTES = 1048576;  // line feed included
inline constexpr std::string_view PROBE_REQUEST_FORMAT = "vellox-peer-probe";
inline constexpr std::string_view PROBE_RESPONSE_FORMAT = "vellox-peer-probe-response";
inline constexpr std::string_view HEALTH_RESPONSE_FORMAT = "vellox-peer-health";
inline constexpr std::uint64_t PEER_DOCUMENT_VERSION = 1;

struct ProbeRequest {
  std::string format{PROBE_REQUEST_FORMAT};
  std::uint64_t version = PEER_DOCUMENT_VERSION;
  std::string revision_id;
  std::vector<std::string> transport_ids;  // in the asker's order

  friend bool operator==(const ProbeRequest&, const ProbeRequest&) = default;
  base::Json to_json() const;
  static std::optional<ProbeRequest> read(const base::Json& value);
};

struct ProbeResponse {
  std::string format{PROBE_RESPONSE_FORMAT};
  std::uint64_t version = PEER_DOCUMENT_VERSION;
  std::string revision_id;
  std::vector<bool> presence;  // one per asked transport id, in the same order

  friend bool operator==(const ProbeResponse&, const ProbeResponse&) = default;
  base::Json to_json() const;
  static std::optional<ProbeResponse> read(const base::Json& value);
};

struct HealthResponse {
  std::string format{HEALTH_RESPONSE_FORMAT};
  std::uint64_t version = PEER_DOCUMENT_VERSION;
  std::string revision_id;

  friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
  base::Json to_json() const;
  static std::optional<HealthResponse> read(const base::Json& value);
};

// The canonical bytes of a value; nothing when the text before the line feed would reach
// MAX_PEER_DOCUMENT_BYTES or the value cannot be written (a text that is not UTF-8).
std::optional<std::string> canonical_document(const base::Json& value);
std::optional<std::string> canonical_document(const ProbeRequest& document);
std::optional<std::string> canonical_document(const ProbeResponse& document);
std::optional<std::string> canonical_document(const HealthResponse& document);

// The typed document of received bytes that are exactly its canonical form; nothing otherwise.
std::optional<ProbeRequest> parse_probe_request(std::string_view bytes);
std::optional<ProbeResponse> parse_probe_response(std::string_view bytes);
std::optional<HealthResponse> parse_health_response(std::string_view bytes);

}  // namespace vellox_razod_agent::peer_http
