// The network reserve: replica objects the node holds for the network, one private file each
// under the reserve root, with their records, consumed placements and counters in a small SQLite
// database. The budget decides what to hold and evict; the store carries that out on disk and
// keeps the root inside its physical limits. The disabled form holds nothing and refuses every
// use; start-up falls back to it whenever the reserve cannot open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/documents/network_reserve/network_reserve.hpp"
#include "vellox-razod-agent/src/resources/coverage_relay/coverage_relay.hpp"

namespace vellox_razod_agent::network_reserve_store {

using coverage_relay::CoverageRelayAdmission;
using coverage_relay::CoverageRelayObjectRequest;
using coverage_relay::CoverageRelaySeedJob;

inline constexpr std::uint64_t MAXIMUM_BYTES = 104857600;
inline constexpr std::uint64_t PAYLOAD_CAPACITY_BYTES = 100663296;

using network_reserve::NetworkReserveConfig;

// The configuration start-up opens the reserve with: 96 MiB of payload and, so that the reserve
// never lends the last free bytes of the user's volume, a free-space floor of the larger of 1 GiB
// and 2% of the volume of `volume_bytes`.
NetworkReserveConfig product_reserve_config(std::uint64_t volume_bytes);
// The floor of `product_reserve_config`.
std::uint64_t reserve_floor_bytes(std::uint64_t volume_bytes);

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

// How free space is measured: the bytes available to the agent's user on the volume of a path.
class AvailableSpaceProbe {
 public:
  virtual ~AvailableSpaceProbe() = default;
  virtual ReserveResult<std::uint64_t> available_space(const std::filesystem::path& path) const = 0;
};

// statvfs through base/fs: available blocks times the fragment size; a failing call gives Io.
class SystemAvailableSpace final : public AvailableSpaceProbe {
 public:
  ReserveResult<std::uint64_t> available_space(const std::filesystem::path& path) const override;
};

struct PhysicalFootprint {
  std::uint64_t total_bytes = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t metadata_bytes = 0;
  std::uint64_t file_overhead_bytes = 0;
};

inline constexpr std::uint64_t MAXIMUM_PAYLOAD_BYTES = 100663296;
inline constexpr std::uint64_t MAXIMUM_METADATA_BYTES = 4194304;
inline constexpr std::uint64_t MAXIMUM_METADATA_PEAK_BYTES = 3932160;
inline constexpr std::uint64_t MAXIMUM_ENTRIES = 1024;
inline constexpr std::uint64_t MAXIMUM_LEDGER_ROWS = 4096;

// One object supplied with a placement: its transport id and bytes.
struct SuppliedObject {
  std::string transport_id;
  std::string_view bytes;
};

// One per reserve; not shared between threads: every call comes under the shared agent's lock.
class NetworkReserveStore {
 public:
  // A store that holds nothing and refuses every use. `payload_capacity_bytes` must be 1 to
  // 104857600 (else InvalidState); an in-memory database that cannot open gives Database.
  static ReserveResult<NetworkReserveStore> disabled(const NetworkReserveConfig& config);
  // Opens (creating when missing) the reserve under `root`, reconciles its object files with its
  // rows and restores its physical limits.
  static ReserveResult<NetworkReserveStore> open(std::filesystem::path root,
                                                 const NetworkReserveConfig& config);
  static ReserveResult<NetworkReserveStore> open_with_space_probe(
      std::filesystem::path root, const NetworkReserveConfig& config,
      std::shared_ptr<const AvailableSpaceProbe> probe);

  NetworkReserveStore(NetworkReserveStore&&) noexcept = default;
  NetworkReserveStore& operator=(NetworkReserveStore&&) noexcept = default;

  // Never fails and changes nothing.
  NetworkReserveStoreSnapshot snapshot() const;
  bool available() const noexcept { return available_; }
  const NetworkReserveConfig& config() const noexcept { return config_; }
  const PhysicalFootprint& footprint() const noexcept { return footprint_; }
  const std::filesystem::path& root() const noexcept { return root_; }
  const network_reserve::NetworkReserveBudget& budget() const noexcept { return budget_; }

  // Keeps the reserve inside its free-space floor and physical limits; Unavailable when the
  // store is switched off. Any later failure switches it off for good.
  ReserveResult<NetworkReserveStoreSnapshot> maintain_pressure();
  // A held object's exact bytes for a relay; `verify` reads for the agent itself (not counted as
  // served).
  ReserveResult<std::string> read_exact_transport_for(const CoverageRelayObjectRequest& request,
                                                      bool verify,
                                                      const CoverageRelayAdmission* admission);
  ReserveResult<std::string> read_exact_transport(const CoverageRelayObjectRequest& request) {
    return read_exact_transport_for(request, false, nullptr);
  }
  // Takes in an accepted placement with the bytes of its objects: refuses a replay, makes room,
  // writes the objects durably and records them; the status after it.
  ReserveResult<NetworkReserveStoreSnapshot> admit_with_custody(
      const network_reserve::NetworkReservePlacementEnvelope& placement,
      const std::vector<SuppliedObject>& supplied, std::uint64_t now,
      const CoverageRelayAdmission* admission);
  // A relay seed's single object under the placement it came with (none: InvalidPlacement).
  ReserveResult<NetworkReserveStoreSnapshot> admit_with_custody(
      const CoverageRelaySeedJob& job, std::string_view transport_id, std::string_view bytes,
      bool owned, std::uint64_t now, const CoverageRelayAdmission* admission);

 private:
  NetworkReserveStore(NetworkReserveConfig config, base::sqlite::Connection connection,
                      network_reserve::NetworkReserveBudget budget)
      : config_(config), connection_(std::move(connection)), budget_(std::move(budget)) {}

  // The steps below throw NetworkReserveStoreFailure.
  PhysicalFootprint physical_footprint() const;
  void refresh_footprint();
  void compact_metadata_if_needed();
  void restore_physical_invariants();
  void apply_pressure_plan(const network_reserve::NetworkReservePressurePlan& plan);
  void reconcile();
  void remove_objects(const std::vector<std::string>& entry_ids);
  void increment_counters(std::uint64_t accepted, std::uint64_t rejected, std::uint64_t admitted,
                          std::uint64_t evicted, std::uint64_t served);
  std::uint64_t available_bytes() const;
  std::uint64_t allocated_payload_write_peak(std::uint64_t bytes) const;
  void ensure_admission_peak(const std::vector<network_reserve::NetworkReserveEntry>& entries);
  bool placement_was_consumed(std::string_view placement_id, std::uint64_t now);
  void write_object(const network_reserve::NetworkReserveEntry& entry, std::string_view bytes);
  void quarantine_entry(const std::string& entry_id, std::uint64_t bytes);
  std::string read_for(const std::string& entry_id, std::uint64_t now, bool verify,
                       const CoverageRelayAdmission* admission);
  NetworkReserveStoreSnapshot admit(
      const network_reserve::NetworkReservePlacementEnvelope& placement,
      const std::vector<SuppliedObject>& supplied, std::uint64_t now,
      const CoverageRelayAdmission* admission);
  std::filesystem::path object_path(std::string_view entry_id) const;

  NetworkReserveConfig config_;
  base::sqlite::Connection connection_;
  network_reserve::NetworkReserveBudget budget_;
  std::filesystem::path root_;
  std::filesystem::path objects_;
  std::shared_ptr<const AvailableSpaceProbe> probe_;
  NetworkReserveCounters counters_;
  PhysicalFootprint footprint_;
  bool available_ = false;
};

}  // namespace vellox_razod_agent::network_reserve_store
