#include "vellox-razod-agent/src/stores/network_reserve_store/network_reserve_store.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "base/json.hpp"

namespace vellox_razod_agent::network_reserve_store {
namespace {

using E = NetworkReserveStoreError;

TEST(DisabledReserve, ReportsItselfDisabledWithTheConfiguredCapacityInDocumentOrder) {
  auto made = NetworkReserveStore::disabled(NetworkReserveConfig::product());
  ASSERT_TRUE(std::holds_alternative<NetworkReserveStore>(made));
  const NetworkReserveStore& store = std::get<NetworkReserveStore>(made);
  EXPECT_FALSE(store.available());
  EXPECT_EQ(base::write_json(store.snapshot().to_json()),
            "{\"format\":\"vellox-network-reserve-status\",\"version\":1,\"enabled\":false,"
            "\"maximum_bytes\":104857600,\"payload_capacity_bytes\":100663296,\"used_bytes\":0,"
            "\"object_count\":0,\"counters\":{\"placements_accepted\":0,"
            "\"placements_rejected\":0,\"bytes_admitted\":0,\"bytes_evicted\":0,"
            "\"bytes_served\":0}}");
  // The configured capacity shows through even though nothing can be held.
  NetworkReserveConfig one_byte;
  one_byte.payload_capacity_bytes = 1;
  auto small = NetworkReserveStore::disabled(one_byte);
  ASSERT_TRUE(std::holds_alternative<NetworkReserveStore>(small));
  EXPECT_EQ(std::get<NetworkReserveStore>(small).snapshot().payload_capacity_bytes, 1u);
}

TEST(DisabledReserve, CapacityOutsideItsRangeCannotEvenMakeADisabledStore) {
  for (const std::uint64_t capacity : {std::uint64_t{0}, MAXIMUM_BYTES + 1}) {
    NetworkReserveConfig config;
    config.payload_capacity_bytes = capacity;
    auto made = NetworkReserveStore::disabled(config);
    ASSERT_TRUE(std::holds_alternative<E>(made)) << capacity;
    EXPECT_EQ(std::get<E>(made), E::InvalidState);
  }
  NetworkReserveConfig largest;
  largest.payload_capacity_bytes = MAXIMUM_BYTES;
  EXPECT_TRUE(std::holds_alternative<NetworkReserveStore>(NetworkReserveStore::disabled(largest)));
}

class Permitted final : public CoverageRelayAdmission {
 public:
  bool currently_permitted() const override { return true; }
  bool belongs_to_owner(
      const common_compute_resources::CommonComputeResourceOwner&) const override {
    return true;
  }
};

TEST(DisabledReserve, RefusesEveryUseAndCountsNothing) {
  NetworkReserveStore store =
      std::get<NetworkReserveStore>(NetworkReserveStore::disabled(NetworkReserveConfig::product()));
  const auto before = store.snapshot();
  auto pressure = store.maintain_pressure();
  ASSERT_TRUE(std::holds_alternative<E>(pressure));
  EXPECT_EQ(std::get<E>(pressure), E::Unavailable);
  CoverageRelayObjectRequest request;
  request.product_namespace = "quarn";
  request.bytes = 4;
  request.now_unix = 1000;
  const Permitted admission;
  for (const CoverageRelayAdmission* given :
       {static_cast<const CoverageRelayAdmission*>(nullptr),
        static_cast<const CoverageRelayAdmission*>(&admission)}) {
    auto read = store.read_exact_transport_for(request, false, given);
    ASSERT_TRUE(std::holds_alternative<E>(read));
    EXPECT_EQ(std::get<E>(read), E::Unavailable);
    auto admitted = store.admit_with_custody({}, "t", "abcd", true, 1000, given);
    ASSERT_TRUE(std::holds_alternative<E>(admitted));
    EXPECT_EQ(std::get<E>(admitted), E::Unavailable);
  }
  EXPECT_EQ(store.snapshot(), before);
}

TEST(DisabledReserve, ErrorTexts) {
  const std::pair<E, std::string_view> table[] = {
      {E::UnsafeRoot, "network_reserve_store_unsafe_root"},
      {E::Database, "network_reserve_store_database"},
      {E::InvalidState, "network_reserve_store_invalid_state"},
      {E::InvalidPlacement, "network_reserve_store_invalid_placement"},
      {E::MissingAsset, "network_reserve_store_missing_asset"},
      {E::DuplicateAsset, "network_reserve_store_duplicate_asset"},
      {E::AssetMismatch, "network_reserve_store_asset_mismatch"},
      {E::Replay, "network_reserve_store_replay"},
      {E::Unavailable, "network_reserve_store_unavailable"},
      {E::DiskPressure, "network_reserve_store_disk_pressure"},
      {E::Io, "network_reserve_store_io"},
  };
  for (const auto& [error, text] : table) {
    EXPECT_EQ(code(error), text);
    EXPECT_EQ(std::string(NetworkReserveStoreFailure(error).what()), text);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::network_reserve_store
