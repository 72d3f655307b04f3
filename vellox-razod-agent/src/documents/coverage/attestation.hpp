// The coverage attestation: a signed statement of the coordination server that enough verified
// peer placements hold one revision of one object for its local copy to be removed. Its canonical
// text, the keyring of trusted keys, the verifier with its checks in order, and the placement
// fetcher's interface through which an attested object comes back.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/coverage/coverage.hpp"

namespace vellox_razod_agent::coverage {

template <class T>
using CoverageResult = std::variant<T, CoverageError>;

inline constexpr std::size_t MAX_COVERAGE_TEXT_BYTES = 32768;
inline constexpr std::string_view ATTESTATION_FORMAT = "vellox-k2k-coverage-attestation";
inline constexpr std::string_view CLAIMS_FORMAT = "vellox-k2k-coverage-claims";
inline constexpr std::string_view ATTESTATION_DOMAIN = "VELLOX-K2K-COVERAGE-ATTESTATION-V1";
inline constexpr std::string_view PRODUCTION_COVERAGE_KEY_ID = "vx-coverage-prod-ed25519-2026-08";

// The coordination server's host name, which is also the issuer of its attestations: a setting
// of the build.
std::string_view default_coordination_host() noexcept;

// Compact JSON, members sorted by key bytes, minimal escapes, one final newline; TooLarge above
// 32768 bytes and InvalidSchema for a value with no form here (a float).
CoverageResult<std::string> canonical_value(const base::Json& value);
std::string sha256_hex(std::string_view bytes);
bool is_identifier(std::string_view text, std::size_t max_length);
bool is_hex64(std::string_view text) noexcept;

class CoverageKeyring {
 public:
  // One to eight (key id, 32-byte key) pairs, ids unique identifiers of at most 100 bytes, keys
  // curve points; anything else InvalidSchema.
  static CoverageResult<CoverageKeyring> create(
      const std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>>& keys);
  const std::array<std::uint8_t, 32>* find(std::string_view key_id) const;

 private:
  std::map<std::string, std::array<std::uint8_t, 32>, std::less<>> keys_;
};

struct CoverageAttestationPlacement {
  std::string placement_id;
  std::string peer_subject;
  std::string installation_subject;
  std::string lease_id;
  std::string receipt_id;
  std::string restore_probe_id;
  std::uint64_t verified_unix = 0;
  std::uint64_t expires_unix = 0;
};

struct CoverageClaims {
  std::string format;
  std::uint64_t schema = 0;
  std::string attestation_id;
  std::string issuer;
  std::string product_namespace;
  std::string account_subject;
  std::string asset_id;
  std::string revision_id;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t coverage_generation = 0;
  std::uint64_t minimum_verified_placements = 0;
  std::vector<CoverageAttestationPlacement> placements;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  bool authorizes_local_removal = false;

  base::Json to_json() const;
};

struct CoverageAttestationEnvelope {
  std::string algorithm;
  std::string format;
  std::uint64_t schema = 0;
  std::string key_id;
  CoverageClaims payload;
  std::string signature;

  base::Json to_json() const;
  base::Json unsigned_json() const;
  // The domain tag, a zero byte and the canonical text of the envelope without its signature.
  CoverageResult<std::string> signing_bytes() const;
  CoverageResult<std::string> canonical_bytes() const;
};

struct CoverageExpectation {
  std::string product_namespace;
  std::string account_subject;
  std::string asset_id;
  std::string revision_id;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t minimum_verified_placements = 0;

  base::Json to_json() const;
};

// Typed readers of the parsed forms: exactly the listed members, each of its type, else
// InvalidSchema.
CoverageResult<CoverageAttestationEnvelope> read_envelope(const base::Json& value);
CoverageResult<CoverageExpectation> read_expectation(const base::Json& value);

// The verifier: size, JSON, canonical form, shape, constants, key, signature, claims; the first
// failure in that order. `issuer` is the coordination server's host name.
CoverageResult<CoverageAttestationEnvelope> parse_coverage_attestation(
    std::string_view document, const CoverageKeyring& keyring, std::string_view issuer,
    std::uint64_t now_unix, const CoverageExpectation& expectation);
std::optional<CoverageError> validate_claims(const CoverageClaims& claims, std::string_view issuer,
                                             std::uint64_t now_unix,
                                             const CoverageExpectation& expectation);

// The one failure of the placement fetcher: "k2k_coverage_fetch_unavailable".
enum class CoverageFetchError : std::uint8_t { Unavailable };
std::string_view code(CoverageFetchError error) noexcept;

// The bytes of one fetched object. Bytes fetched without a custody carry no memory lease.
struct CoverageBytes {
  std::string bytes;
  std::uint64_t admitted_bytes = 0;
};

// Brings the bytes of one attested placement back through the coordination server.
class CoveragePlacementFetcher {
 public:
  virtual ~CoveragePlacementFetcher() = default;
  virtual std::variant<CoverageBytes, CoverageFetchError> fetch_owned(
      const CoverageAttestationEnvelope& envelope, std::string_view placement_id) = 0;
};

}  // namespace vellox_razod_agent::coverage
