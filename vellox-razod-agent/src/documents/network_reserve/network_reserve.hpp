// The network reserve's placement documents and its budget. A placement is a signed request of
// the network that the node keep replicas of transport objects; the budget is the in-memory
// account of what the reserve holds and decides what to admit and what to evict. Both are pure:
// the reserve store carries their decisions out on disk.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace vellox_razod_agent::network_reserve {

inline constexpr std::uint64_t MAXIMUM_DOCUMENT_BYTES = 2097152;
inline constexpr std::uint64_t MAXIMUM_PLACEMENT_BYTES = 104857600;

enum class NetworkReservePlacementError : std::uint8_t {
  TooLarge,
  Malformed,
  NotCanonical,
  Invalid,
  Mismatch,
  OutsideWindow,
  UnknownKey,
  BadSignature,
};

template <class T>
using PlacementResult = std::variant<T, NetworkReservePlacementError>;

struct NetworkReserveAsset {
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string transport_id;
  friend bool operator==(const NetworkReserveAsset&, const NetworkReserveAsset&) = default;
};

struct NetworkReservePlacementPayload {
  std::vector<NetworkReserveAsset> assets;
  std::string audience;
  std::string demand_signal_id;
  std::uint64_t desired_replicas = 0;
  std::uint64_t expires_unix = 0;
  std::string format;
  std::uint64_t healthy_replicas = 0;
  std::uint64_t issued_unix = 0;
  std::string issuer;
  std::string nonce;
  std::string placement_id;
  std::string policy_id;
  std::string product_namespace;
  std::string purpose;  // "adaptive-replica"
  std::uint64_t retain_until_unix = 0;
  std::string revision_id;
  std::uint64_t version = 0;

  base::Json to_json() const;
  std::optional<NetworkReservePlacementError> validate(std::string_view expected_audience,
                                                       std::string_view expected_namespace,
                                                       std::string_view expected_policy_id,
                                                       std::string_view expected_revision_id,
                                                       std::uint64_t now_unix) const;
  // The digest the payload's `placement_id` must equal: SHA-256 of the canonical payload without
  // it.
  PlacementResult<std::string> placement_digest() const;
  friend bool operator==(const NetworkReservePlacementPayload&,
                         const NetworkReservePlacementPayload&) = default;
};

struct NetworkReservePlacementEnvelope {
  std::string algorithm;  // "ed25519"
  std::string format;
  std::string key_id;
  NetworkReservePlacementPayload payload;
  std::string signature;
  std::uint64_t version = 0;

  base::Json to_json(bool with_signature = true) const;
  PlacementResult<std::string> canonical_bytes() const;
  // "VELLOX-NETWORK-RESERVE-PLACEMENT-V1", a zero byte, the canonical envelope without signature.
  PlacementResult<std::string> signing_bytes() const;
  friend bool operator==(const NetworkReservePlacementEnvelope&,
                         const NetworkReservePlacementEnvelope&) = default;
};

// Key id to the 32-byte Ed25519 public key.
using TrustedPlacementKeys = std::map<std::string, std::array<std::uint8_t, 32>, std::less<>>;

// Compact, members sorted by byte order, minimal escapes, unsigned integers only, one final line
// feed; TooLarge past 2 MiB, Invalid for a value that has no canonical form.
PlacementResult<std::string> canonical_document(const base::Json& value);

PlacementResult<NetworkReservePlacementEnvelope> parse_network_reserve_placement(
    std::string_view document, const TrustedPlacementKeys& keys, std::string_view expected_audience,
    std::string_view expected_namespace, std::string_view expected_policy_id,
    std::string_view expected_revision_id, std::uint64_t now_unix);

// SHA-256 of namespace, 0x00, policy id, 0x00, transport id, in lowercase hexadecimal.
std::string network_reserve_entry_id(std::string_view product_namespace, std::string_view policy_id,
                                     std::string_view transport_id);
bool is_identifier(std::string_view text, std::size_t maximum);
bool is_lower_hex(std::string_view text, std::size_t length);
bool strictly_ordered(const std::vector<std::string>& texts);
// Exactly `asset.bytes` bytes whose SHA-256 is `asset.sha256` (the length is compared first).
bool verify_network_reserve_asset(const NetworkReserveAsset& asset, std::string_view bytes);

// ---- The budget
// ----------------------------------------------------------------------------------

struct NetworkReserveConfig {
  std::uint64_t payload_capacity_bytes = 100663296;
  std::uint64_t minimum_free_bytes = 0;
  bool enabled = true;
  // The limits the Parts give start-up; the store's product configuration adds its floor.
  static NetworkReserveConfig product() { return {}; }
};

struct NetworkReserveEntry {
  std::string entry_id;
  std::string placement_id;
  std::string audience;
  std::string product_namespace;
  std::string policy_id;
  std::string revision_id;
  std::string demand_signal_id;
  std::string transport_id;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t replica_shortfall = 0;
  std::uint64_t retain_until_unix = 0;
  std::uint64_t last_accessed_unix = 0;
  bool validate() const;
  friend bool operator==(const NetworkReserveEntry&, const NetworkReserveEntry&) = default;
};

struct NetworkReserveAdmissionPlan {
  std::vector<std::string> evicted_entry_ids;
  std::vector<NetworkReserveEntry> new_entries;
  std::vector<NetworkReserveEntry> renewed_entries;
  std::uint64_t projected_used_bytes = 0;
};

struct NetworkReservePressurePlan {
  std::vector<std::string> entry_ids;
  std::uint64_t bytes = 0;
  bool sufficient = false;
};

enum class NetworkReserveBudgetError : std::uint8_t {
  Disabled,
  InvalidCapacity,
  InvalidState,
  DiskPressure,
  CapacityExceeded,
  Overflow,
};

template <class T>
using BudgetResult = std::variant<T, NetworkReserveBudgetError>;

class NetworkReserveBudget {
 public:
  static BudgetResult<NetworkReserveBudget> make(const NetworkReserveConfig& config,
                                                 std::vector<NetworkReserveEntry> entries,
                                                 const std::vector<std::string>& leave_out = {});

  BudgetResult<NetworkReserveAdmissionPlan> plan_admission(
      const NetworkReservePlacementEnvelope& placement, std::uint64_t available_bytes,
      std::uint64_t now_unix) const;
  std::optional<NetworkReserveBudgetError> apply_admission(NetworkReserveAdmissionPlan plan);
  BudgetResult<NetworkReservePressurePlan> plan_reclaim_bytes(std::uint64_t bytes) const;
  std::optional<NetworkReserveBudgetError> apply_pressure(const NetworkReservePressurePlan& plan);
  std::optional<NetworkReserveBudgetError> touch(std::string_view entry_id, std::uint64_t now_unix);

  const std::map<std::string, NetworkReserveEntry, std::less<>>& entries() const noexcept {
    return entries_;
  }
  std::uint64_t used_bytes() const noexcept { return used_bytes_; }
  const NetworkReserveConfig& config() const noexcept { return config_; }

 private:
  std::map<std::string, NetworkReserveEntry, std::less<>> entries_;
  std::uint64_t used_bytes_ = 0;
  NetworkReserveConfig config_;
};

}  // namespace vellox_razod_agent::network_reserve
