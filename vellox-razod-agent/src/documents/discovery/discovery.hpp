// The discovery snapshot: a short-lived list of peers that may serve the assets of one transport
// revision, each with its source identity and class, its endpoint, the bearer capability to
// present and, for a TLS peer, the exact certificate to trust. Its one reader accepts only the
// canonical bytes of a valid snapshot of the expected revision inside its window. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"

namespace vellox_razod_agent::discovery {

enum class DiscoveryError : std::uint8_t { Invalid, RevisionMismatch, Expired, Source };
// "discovery_invalid", "discovery_revision_mismatch", "discovery_expired",
// "discovery_source_invalid".
std::string_view code(DiscoveryError error) noexcept;

// What the discovery operations throw; what() is the code.
class DiscoveryFailure : public std::runtime_error {
 public:
  explicit DiscoveryFailure(DiscoveryError error);
  DiscoveryError code() const noexcept { return code_; }

 private:
  DiscoveryError code_;
};

inline constexpr std::string_view DISCOVERY_SNAPSHOT_FORMAT = "vellox-discovery-snapshot";
inline constexpr std::uint64_t DISCOVERY_SNAPSHOT_VERSION = 1;
inline constexpr std::size_t MAX_DISCOVERY_SNAPSHOT_BYTES = 1048576;
inline constexpr std::size_t MAX_DISCOVERY_CANDIDATES = 64;
inline constexpr std::uint64_t MAX_SNAPSHOT_LIFETIME = 600;
inline constexpr std::size_t MAX_CERTIFICATE_BYTES = 65536;

struct DiscoveryTls {
  std::string certificate_der_b64;
  std::string certificate_sha256;

  friend bool operator==(const DiscoveryTls&, const DiscoveryTls&) = default;
  base::Json to_json() const;
  static std::optional<DiscoveryTls> read(const base::Json& value);
};

struct DiscoveryCandidate {
  std::string source_id;
  state::SourceClass source_class = state::SourceClass::Peer;
  std::string endpoint;
  std::string capability;
  std::optional<DiscoveryTls> tls;

  friend bool operator==(const DiscoveryCandidate&, const DiscoveryCandidate&) = default;
  base::Json to_json() const;  // "tls" left out when absent
  static std::optional<DiscoveryCandidate> read(const base::Json& value);
};

struct DiscoverySnapshot {
  std::string format;
  std::uint64_t version = 0;
  std::string revision_id;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  std::vector<DiscoveryCandidate> candidates;

  friend bool operator==(const DiscoverySnapshot&, const DiscoverySnapshot&) = default;
  // Throws Invalid when the bytes would pass the bound.
  std::string canonical_bytes() const;
  base::Json to_json() const;
  static std::optional<DiscoverySnapshot> read(const base::Json& value);
};

// The only reader: the snapshot of `expected_revision_id` valid at `now` (seconds since 1970),
// its candidates in document order; else the first failing check's DiscoveryFailure.
DiscoverySnapshot parse_discovery_snapshot(std::string_view bytes,
                                           std::string_view expected_revision_id,
                                           std::uint64_t now);

// The canonical bytes of any value under the snapshot's bound; throws Invalid.
std::string canonical_document(const base::Json& value);
// 1 to 200 bytes, the first an ASCII letter or digit, each a letter, digit, "-", ".", ":", "_".
bool is_identifier(std::string_view text) noexcept;
// 64 lower-case hexadecimal digits, or a text the peer ticket capability decoder accepts.
bool is_bearer_capability(std::string_view text);
// Plain HTTP only on 127.0.0.1; with TLS, a canonical certificate of 1 to 65,536 bytes whose
// digest is given, on an https endpoint.
bool valid_candidate_transport(const DiscoveryCandidate& candidate);

}  // namespace vellox_razod_agent::discovery
