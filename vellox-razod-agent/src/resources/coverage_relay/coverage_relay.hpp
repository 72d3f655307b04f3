// What the shared agent speaks with the coverage relay worker: the relay's object requests and
// seed jobs, its admission of owned work and its errors. The relay worker itself is not part of
// this build; the local coverage authorizer is in coverage/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vellox-razod-agent/src/documents/network_reserve/network_reserve.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::coverage_relay {

enum class CoverageRelayError : std::uint8_t {
  Invalid,
  Replay,
  CrossIdentity,
  Missing,
  DigestMismatch,
  Unavailable,
  UnknownKey,
  Signature,
  Expired,
  SizeMismatch,
  Storage,
};
// "k2k_relay_invalid", "k2k_relay_replay", "k2k_relay_cross_identity", "k2k_relay_object_missing",
// "k2k_relay_digest_mismatch", "k2k_relay_unavailable", "k2k_relay_unknown_key",
// "k2k_relay_signature", "k2k_relay_expired", "k2k_relay_size_mismatch", "k2k_relay_storage".
std::string_view code(CoverageRelayError error) noexcept;

template <class T>
using RelayResult = std::variant<T, CoverageRelayError>;

inline constexpr std::uint64_t MAXIMUM_OBJECT_BYTES = 67108864;

// One object a relay names: its product, identifying fields, digest, byte length and the time
// (Unix seconds) the relay asks at.
struct CoverageRelayObjectRequest {
  std::string product_namespace;
  std::string asset_id;
  std::string placement_id;
  std::string revision_id;
  std::string transport_id;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t now_unix = 0;
};

// One object of a relay seed.
struct CoverageRelaySeedObject {
  std::string transport_id;
  std::string sha256;
  std::uint64_t bytes = 0;
};

// The single-object placement a relay seed comes with.
struct CoverageRelaySeedJob {
  std::string placement_id;
  std::string revision_id;
  std::string product_namespace;
  std::uint64_t expires_unix = 0;
  std::vector<CoverageRelaySeedObject> objects;
  // The signed placement itself, as the relay worker accepted it.
  std::shared_ptr<const network_reserve::NetworkReservePlacementEnvelope> placement;
};

// The owned form of a relay's work: permitted while not cancelled, its memory lease holds and its
// custody revalidates.
class CoverageRelayAdmission {
 public:
  virtual ~CoverageRelayAdmission() = default;
  virtual bool currently_permitted() const = 0;
  // Made for the same owner identity and epoch, and still permitted.
  virtual bool belongs_to_owner(
      const common_compute_resources::CommonComputeResourceOwner& owner) const = 0;
  // Unavailable unless `bytes` is 1 to 67108864 and the admission is still permitted.
  RelayResult<std::monostate> require_object(std::uint64_t bytes) const {
    if (bytes == 0 || bytes > MAXIMUM_OBJECT_BYTES || !currently_permitted()) {
      return CoverageRelayError::Unavailable;
    }
    return std::monostate{};
  }
};

// Object bytes bound to the admission they were read under.
struct CoverageRelayObjectBytes {
  std::string bytes;
  std::shared_ptr<const CoverageRelayAdmission> admission;
  // Unavailable when the admission no longer permits the object.
  static RelayResult<CoverageRelayObjectBytes> native(
      std::string bytes, std::shared_ptr<const CoverageRelayAdmission> admission);
};

}  // namespace vellox_razod_agent::coverage_relay
