// The network reserve: replica objects the node holds for the network, with their records and
// counters. This build has the disabled form only: a store that holds nothing, reports itself
// disabled and refuses every use, which start-up falls back to whenever the reserve cannot open.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/resources/coverage_relay/coverage_relay.hpp"

namespace vellox_razod_agent::network_reserve_store {

using coverage_relay::CoverageRelayAdmission;
using coverage_relay::CoverageRelayObjectRequest;
using coverage_relay::CoverageRelaySeedJob;

inline constexpr std::uint64_t MAXIMUM_BYTES = 104857600;
inline constexpr std::uint64_t PAYLOAD_CAPACITY_BYTES = 100663296;

struct NetworkReserveConfig {
  std::uint64_t payload_capacity_bytes = PAYLOAD_CAPACITY_BYTES;
  std::uint64_t minimum_free_bytes = 0;
  bool enabled = true;
  // The configuration start-up opens the reserve with.
  static NetworkReserveConfig product() { return {}; }
};

enum class NetworkReserveStoreError : std::uint8_t {
  UnsafeRoot,
  Database,
  InvalidState,
  InvalidPlacement,
  MissingAsset,
  DuplicateAsset,
  AssetMismatch,
  Replay,
  Unavailable,
  DiskPressure,
  Io,
  Admission,
  Broker,
};
// "network_reserve_store_unsafe_root", ...: the text each kind displays, also its code.
std::string_view code(NetworkReserveStoreError error) noexcept;

class NetworkReserveStoreFailure : public std::runtime_error {
 public:
  explicit NetworkReserveStoreFailure(NetworkReserveStoreError error);
  NetworkReserveStoreError error() const noexcept { return error_; }

 private:
  NetworkReserveStoreError error_;
};

struct NetworkReserveCounters {
  std::uint64_t placements_accepted = 0;
  std::uint64_t placements_rejected = 0;
  std::uint64_t bytes_admitted = 0;
  std::uint64_t bytes_evicted = 0;
  std::uint64_t bytes_served = 0;
  base::Json to_json() const;
  friend bool operator==(const NetworkReserveCounters&, const NetworkReserveCounters&) = default;
};

// The "vellox-network-reserve-status" document.
struct NetworkReserveStoreSnapshot {
  bool enabled = false;
  std::uint64_t maximum_bytes = MAXIMUM_BYTES;
  std::uint64_t payload_capacity_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t object_count = 0;
  NetworkReserveCounters counters;
  // Members in the document's order: format, version, enabled, maximum_bytes,
  // payload_capacity_bytes, used_bytes, object_count, counters.
  base::Json to_json() const;
  friend bool operator==(const NetworkReserveStoreSnapshot&,
                         const NetworkReserveStoreSnapshot&) = default;
};

template <class T>
using ReserveResult = std::variant<T, NetworkReserveStoreError>;

// One per reserve; not shared between threads: every call comes under the shared agent's lock.
class NetworkReserveStore {
 public:
  // A store that holds nothing and refuses every use. `payload_capacity_bytes` must be 1 to
  // 104857600 (else InvalidState); an in-memory database that cannot open gives Database.
  static ReserveResult<NetworkReserveStore> disabled(const NetworkReserveConfig& config);

  NetworkReserveStore(NetworkReserveStore&&) noexcept = default;
  NetworkReserveStore& operator=(NetworkReserveStore&&) noexcept = default;

  // Never fails and changes nothing.
  NetworkReserveStoreSnapshot snapshot() const;
  bool available() const noexcept { return available_; }
  const NetworkReserveConfig& config() const noexcept { return config_; }

  // Keeps the reserve inside its free-space floor and physical limits; Unavailable when the
  // store is switched off.
  ReserveResult<NetworkReserveStoreSnapshot> maintain_pressure();
  // A held object's exact bytes for a relay; `verify` reads for the agent itself (not counted as
  // served).
  ReserveResult<std::string> read_exact_transport_for(const CoverageRelayObjectRequest& request,
                                                      bool verify,
                                                      const CoverageRelayAdmission* admission);
  // Admits and records the objects of a placement (a relay seed's single object); the status
  // after it.
  ReserveResult<NetworkReserveStoreSnapshot> admit_with_custody(
      const CoverageRelaySeedJob& job, std::string_view transport_id, std::string_view bytes,
      bool owned, std::uint64_t now, const CoverageRelayAdmission* admission);

 private:
  NetworkReserveStore(NetworkReserveConfig config, base::sqlite::Connection connection)
      : config_(config), connection_(std::move(connection)) {}

  NetworkReserveConfig config_;
  base::sqlite::Connection connection_;
  NetworkReserveCounters counters_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t object_count_ = 0;
  bool available_ = false;
};

}  // namespace vellox_razod_agent::network_reserve_store
