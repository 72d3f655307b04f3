/*
 * Exercises the inventory and its cache over a scripted device list and a clock moved by hand, so
 * that interval and freshness limits are met from both sides by exact amounts. Cases that need
 * dedicated memory, occupancy or exclusion build the inventory directly. The last case uses the
 * real platform source and the steady clock instead of the script.
 */
#include "vellox-razod-agent/src/resources/native_gpu_inventory/native_gpu_inventory.hpp"

#include <gtest/gtest.h>

namespace vellox_razod_agent::native_gpu_inventory {
namespace {

using platform::gpu_devices::GpuDevice;
using namespace std::chrono_literals;

// A cache over a scripted device list and a clock the test moves.
struct Rig {
  std::optional<std::vector<GpuDevice>> listed = std::vector<GpuDevice>{{0xabc, true}};
  Clock::time_point now = Clock::time_point(100s);
  int enumerations = 0;
  // Both lambdas capture this, so a Rig must stay where it was built: in a copy, the cache would
  // go on reading the original's list and clock.
  NativeGpuInventoryCache cache{[this] {
                                  ++enumerations;
                                  return listed;
                                },
                                [this] { return now; }};
};

TEST(NativeGpuInventory, OneUnifiedGpuOffersNoDedicatedMemory) {
  Rig rig;
  const auto inventory = rig.cache.read();
  ASSERT_TRUE(inventory);
  const std::string id = "metal-registry:0000000000000abc";
  EXPECT_EQ(gpu_id(0xabc), id);
  EXPECT_EQ(inventory->capacities(rig.now), (std::map<std::string, std::uint64_t>{{id, 0}}));
  EXPECT_TRUE(inventory->can_load(id, 0, rig.now));
  EXPECT_FALSE(inventory->can_load(id, 1, rig.now));
  // One digit away from the listed id, so it is unknown, and even zero bytes are refused.
  EXPECT_FALSE(inventory->can_load("metal-registry:0000000000000abd", 0, rig.now));
  EXPECT_TRUE(inventory->background_ready(true, rig.now));
  EXPECT_TRUE(inventory->background_ready(false, rig.now));
  ASSERT_TRUE(inventory->devices(rig.now));
  EXPECT_EQ(inventory->devices(rig.now)->at(id).registry_id, 0xabcu);
}

TEST(NativeGpuInventory, EnumeratesAtMostOnceASecondAndHandsOutNothingStale) {
  Rig rig;
  const auto first = rig.cache.read();
  // 1 ms short of the interval, so the same pointer comes back and the source is not called again.
  rig.now += 999ms;
  EXPECT_EQ(rig.cache.read(), first);
  EXPECT_EQ(rig.enumerations, 1);
  // Exactly 5 seconds old is still fresh; a moment more is not.
  const Clock::time_point captured = first->captured_at();
  EXPECT_TRUE(first->devices(captured + 5s));
  EXPECT_FALSE(first->devices(captured + 5s + 1ns));
  EXPECT_FALSE(first->capacities(captured + 5s + 1ns));
  EXPECT_FALSE(first->can_load("metal-registry:0000000000000abc", 0, captured + 5s + 1ns));
  EXPECT_FALSE(first->background_ready(false, captured + 5s + 1ns));
  // The cached inventory is now too old, but the interval has passed as well, so this read
  // enumerates again and returns a new inventory instead of none.
  rig.now = captured + 5s + 1ns;
  const auto second = rig.cache.read();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(rig.enumerations, 2);
  EXPECT_TRUE(first->fresh(captured));  // a held inventory stays usable as it was
}

TEST(NativeGpuInventory, AFailedEnumerationLeavesNoInventoryForASecond) {
  // Each list is refused for a reason of its own. The 65 identical devices are turned away by
  // their number, before their shared id or lack of unified memory is looked at.
  const std::vector<std::pair<std::string, std::optional<std::vector<GpuDevice>>>> failures = {
      {"a zero registry id", std::vector<GpuDevice>{{1, true}, {0, true}}},
      {"a repeated id", std::vector<GpuDevice>{{7, true}, {7, true}}},
      {"65 devices", std::vector<GpuDevice>(65, GpuDevice{1, false})},
      {"60 unified and 5 dedicated",
       [] {
         // Only the 60 unified devices would be kept, which is within the limit of 64, so this
         // list fails only if the count is taken before the others are skipped.
         std::vector<GpuDevice> devices;
         for (std::uint64_t i = 1; i <= 60; ++i) devices.push_back({i, true});
         for (std::uint64_t i = 61; i <= 65; ++i) devices.push_back({i, false});
         return devices;
       }()},
      {"no device list", std::nullopt},
  };
  for (const auto& [name, listed] : failures) {
    Rig rig;
    rig.listed = listed;
    EXPECT_FALSE(rig.cache.read()) << name;
    rig.listed = std::vector<GpuDevice>{{2, true}};
    // The source would now succeed, but 500 ms after the failed attempt it is not asked; the next
    // step reaches 1000 ms and it is.
    rig.now += 500ms;
    EXPECT_FALSE(rig.cache.read()) << name;
    rig.now += 500ms;
    EXPECT_TRUE(rig.cache.read()) << name;
  }
  // A GPU without unified memory is skipped without spoiling the list, which leaves only the one
  // with registry id 4.
  Rig dedicated;
  dedicated.listed = std::vector<GpuDevice>{{3, false}, {4, true}};
  const auto inventory = dedicated.cache.read();
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->devices(dedicated.now)->size(), 1u);
}

TEST(NativeGpuInventory, BackgroundWorkWaitsForExcludedOrBusyGpus) {
  const Clock::time_point at = Clock::time_point(10s);
  // The cache leaves dedicated memory and occupancy empty and excluded false, so these
  // combinations can only be reached through the constructor.
  const auto with = [&](std::optional<std::uint32_t> occupancy, bool excluded) {
    NativeGpuDevice device{.id = "g",
                           .dedicated_memory = DedicatedMemory{.capacity = 8, .placeable = 4},
                           .occupancy = occupancy,
                           .excluded = excluded,
                           .registry_id = 1};
    return NativeGpuInventory({{"g", device}}, at);
  };
  EXPECT_TRUE(with(25, false).background_ready(true, at));
  EXPECT_FALSE(with(26, false).background_ready(true, at));
  EXPECT_TRUE(with(26, false).background_ready(false, at));
  EXPECT_FALSE(with(std::nullopt, true).background_ready(false, at));
  EXPECT_TRUE(NativeGpuInventory({}, at).background_ready(true, at));
  const NativeGpuInventory dedicated = with(std::nullopt, false);
  // Placement is judged by placeable, which is 4, and not by the capacity of 8 that capacities()
  // reports.
  EXPECT_TRUE(dedicated.can_load("g", 4, at));
  EXPECT_FALSE(dedicated.can_load("g", 5, at));
  EXPECT_EQ(dedicated.capacities(at)->at("g"), 8u);
}

TEST(NativeGpuInventory, ThisMachineListsNoMetalGpus) {
  NativeGpuInventoryCache cache;
  const auto inventory = cache.read();
  // The enumeration has to succeed with an empty list; a failed one would give a null pointer and
  // stop the test here.
  ASSERT_TRUE(inventory);
  EXPECT_TRUE(inventory->capacities(Clock::now())->empty());
}

}  // namespace
}  // namespace vellox_razod_agent::native_gpu_inventory
