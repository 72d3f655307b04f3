/*
 * Turns the platform's device list into an inventory keyed by GPU id, and answers placement and
 * background-work questions from it. The cache replaces its inventory whole and hands it out as a
 * shared pointer to const, so a caller keeps the one it holds after a replacement. Queries judge
 * freshness by the instant they are given, not by a clock of their own.
 */
#include "vellox-razod-agent/src/resources/native_gpu_inventory/native_gpu_inventory.hpp"

#include <algorithm>
#include <cstdio>

namespace vellox_razod_agent::native_gpu_inventory {

std::string gpu_id(std::uint64_t registry_id) {
  // Sixteen digits and the terminating null: 0xabc becomes 0000000000000abc.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(registry_id));
  return "metal-registry:" + std::string(digits);
}

bool NativeGpuInventory::fresh(Clock::time_point now) const {
  // An instant before the capture is no age at all.
  return now <= captured_at_ || now - captured_at_ <= FRESHNESS;
}

const std::map<std::string, NativeGpuDevice>* NativeGpuInventory::devices(
    Clock::time_point now) const {
  return fresh(now) ? &devices_ : nullptr;
}

std::optional<std::map<std::string, std::uint64_t>> NativeGpuInventory::capacities(
    Clock::time_point now) const {
  if (!fresh(now)) return std::nullopt;
  std::map<std::string, std::uint64_t> capacity;
  for (const auto& [id, device] : devices_) {
    capacity.emplace(id, device.dedicated_memory ? device.dedicated_memory->capacity : 0);
  }
  return capacity;
}

bool NativeGpuInventory::can_load(const std::string& id, std::uint64_t bytes,
                                  Clock::time_point now) const {
  if (!fresh(now)) return false;
  const auto device = devices_.find(id);
  if (device == devices_.end()) return false;
  if (device->second.dedicated_memory) return bytes <= device->second.dedicated_memory->placeable;
  return bytes == 0;
}

bool NativeGpuInventory::background_ready(bool check_occupancy, Clock::time_point now) const {
  if (!fresh(now)) return false;
  // With no GPUs the answer is true, because none_of holds over an empty map. An unknown occupancy
  // does not count as busy; 25 passes and 26 blocks.
  return std::none_of(devices_.begin(), devices_.end(), [&](const auto& entry) {
    const NativeGpuDevice& device = entry.second;
    return device.excluded ||
           (check_occupancy && device.occupancy && *device.occupancy >= BUSY_OCCUPANCY);
  });
}

std::shared_ptr<const NativeGpuInventory> NativeGpuInventoryCache::read() {
  const Clock::time_point now = now_();
  if (!last_attempt_ || now < *last_attempt_ || now - *last_attempt_ >= ENUMERATION_INTERVAL) {
    // Recorded before the enumeration, so a failed attempt uses up the interval too: a read 500 ms
    // later does not ask the source again.
    last_attempt_ = now;
    // Taken before the source runs, so the time spent enumerating counts towards the inventory's
    // age.
    const Clock::time_point captured_at = now_();
    // Dropped before the outcome is known: a failed enumeration leaves no inventory, even if the
    // previous one was still fresh.
    current_.reset();
    const auto listed = source_();
    // The limit covers the whole list, including devices skipped below: 60 unified and 5 others
    // make 65 and are refused.
    if (listed && listed->size() <= MAX_DEVICES) {
      std::map<std::string, NativeGpuDevice> devices;
      bool sound = true;
      for (const platform::gpu_devices::GpuDevice& device : *listed) {
        if (device.registry_id == 0) {
          sound = false;
          break;
        }
        // Memory of its own is not described by this enumeration: such a GPU is left out.
        if (!device.unified_memory) continue;
        NativeGpuDevice entry{.id = gpu_id(device.registry_id),
                              .dedicated_memory = std::nullopt,
                              .occupancy = std::nullopt,
                              .excluded = false,
                              .registry_id = device.registry_id};
        // A repeated registry id gives the same key, and it discards the whole list rather than
        // one entry.
        if (!devices.emplace(entry.id, entry).second) {
          sound = false;
          break;
        }
      }
      if (sound) {
        current_ = std::make_shared<const NativeGpuInventory>(std::move(devices), captured_at);
      }
    }
  }
  if (!current_) return nullptr;
  const Clock::time_point latest = std::max(now, *last_attempt_);
  return current_->fresh(latest) ? current_ : nullptr;
}

}  // namespace vellox_razod_agent::native_gpu_inventory
