#include "vellox-razod-agent/src/stores/network_reserve_store/network_reserve_store.hpp"

namespace vellox_razod_agent::network_reserve_store {

using base::Json;
using base::JsonObject;

std::string_view code(NetworkReserveStoreError error) noexcept {
  using E = NetworkReserveStoreError;
  switch (error) {
    case E::UnsafeRoot:
      return "network_reserve_store_unsafe_root";
    case E::Database:
      return "network_reserve_store_database";
    case E::InvalidState:
      return "network_reserve_store_invalid_state";
    case E::InvalidPlacement:
      return "network_reserve_store_invalid_placement";
    case E::MissingAsset:
      return "network_reserve_store_missing_asset";
    case E::DuplicateAsset:
      return "network_reserve_store_duplicate_asset";
    case E::AssetMismatch:
      return "network_reserve_store_asset_mismatch";
    case E::Replay:
      return "network_reserve_store_replay";
    case E::Unavailable:
      return "network_reserve_store_unavailable";
    case E::DiskPressure:
      return "network_reserve_store_disk_pressure";
    case E::Io:
      return "network_reserve_store_io";
    case E::Admission:
      return "network_reserve_store_admission";
    case E::Broker:
      return "network_reserve_store_broker";
  }
  return "network_reserve_store_unavailable";
}

NetworkReserveStoreFailure::NetworkReserveStoreFailure(NetworkReserveStoreError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

Json NetworkReserveCounters::to_json() const {
  JsonObject object;
  object.insert_or_assign("placements_accepted", placements_accepted);
  object.insert_or_assign("placements_rejected", placements_rejected);
  object.insert_or_assign("bytes_admitted", bytes_admitted);
  object.insert_or_assign("bytes_evicted", bytes_evicted);
  object.insert_or_assign("bytes_served", bytes_served);
  return Json(std::move(object));
}

Json NetworkReserveStoreSnapshot::to_json() const {
  JsonObject object;
  object.insert_or_assign("format", "vellox-network-reserve-status");
  object.insert_or_assign("version", 1);
  object.insert_or_assign("enabled", enabled);
  object.insert_or_assign("maximum_bytes", maximum_bytes);
  object.insert_or_assign("payload_capacity_bytes", payload_capacity_bytes);
  object.insert_or_assign("used_bytes", used_bytes);
  object.insert_or_assign("object_count", object_count);
  object.insert_or_assign("counters", counters.to_json());
  return Json(std::move(object));
}

ReserveResult<NetworkReserveStore> NetworkReserveStore::disabled(
    const NetworkReserveConfig& config) {
  if (config.payload_capacity_bytes == 0 || config.payload_capacity_bytes > MAXIMUM_BYTES) {
    return NetworkReserveStoreError::InvalidState;
  }
  // An in-memory database without schema: nothing of it ever reaches the disk.
  try {
    return NetworkReserveStore(config, base::sqlite::Connection::open(std::string(":memory:")));
  } catch (const std::exception&) {
    return NetworkReserveStoreError::Database;
  }
}

NetworkReserveStoreSnapshot NetworkReserveStore::snapshot() const {
  return NetworkReserveStoreSnapshot{.enabled = config_.enabled && available_,
                                     .maximum_bytes = MAXIMUM_BYTES,
                                     .payload_capacity_bytes = config_.payload_capacity_bytes,
                                     .used_bytes = available_ ? used_bytes_ : 0,
                                     .object_count = available_ ? object_count_ : 0,
                                     .counters = counters_};
}

ReserveResult<NetworkReserveStoreSnapshot> NetworkReserveStore::maintain_pressure() {
  if (!available_) return NetworkReserveStoreError::Unavailable;
  return snapshot();
}

ReserveResult<std::string> NetworkReserveStore::read_exact_transport_for(
    const CoverageRelayObjectRequest&, bool, const CoverageRelayAdmission* admission) {
  if (admission && !admission->currently_permitted()) return NetworkReserveStoreError::Unavailable;
  // Only an available store holds objects, and this build opens none.
  return NetworkReserveStoreError::Unavailable;
}

ReserveResult<NetworkReserveStoreSnapshot> NetworkReserveStore::admit_with_custody(
    const CoverageRelaySeedJob&, std::string_view, std::string_view bytes, bool, std::uint64_t,
    const CoverageRelayAdmission* admission) {
  if (admission && (!admission->currently_permitted() || bytes.empty() ||
                    bytes.size() > coverage_relay::MAXIMUM_OBJECT_BYTES)) {
    return NetworkReserveStoreError::Unavailable;
  }
  if (!available_) return NetworkReserveStoreError::Unavailable;
  return NetworkReserveStoreError::Unavailable;
}

}  // namespace vellox_razod_agent::network_reserve_store
