// The machine's GPUs as resource governance sees them: which exist, the memory each offers to
// budgets, whether an amount can be placed on one, and whether they are quiet enough for
// background work. Enumeration is cached, attempted at most once a second, and an inventory more
// than 5 seconds old answers as if there were none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu_devices.hpp"

namespace vellox_razod_agent::native_gpu_inventory {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_DEVICES = 64;
inline constexpr std::uint32_t BUSY_OCCUPANCY = 26;
inline constexpr Clock::duration ENUMERATION_INTERVAL = std::chrono::seconds(1);
inline constexpr Clock::duration FRESHNESS = std::chrono::seconds(5);

// "metal-registry:" and the registry id in 16 lower-case hexadecimal digits.
std::string gpu_id(std::uint64_t registry_id);

struct DedicatedMemory {
  std::uint64_t capacity = 0;
  std::uint64_t placeable = 0;
};

struct NativeGpuDevice {
  std::string id;
  std::optional<DedicatedMemory> dedicated_memory;  // none for unified memory
  std::optional<std::uint32_t> occupancy;
  bool excluded = false;
  std::uint64_t registry_id = 0;
};

class NativeGpuInventory {
 public:
  NativeGpuInventory(std::map<std::string, NativeGpuDevice> devices, Clock::time_point captured_at)
      : devices_(std::move(devices)), captured_at_(captured_at) {}

  // Every query takes the current instant; an inventory older than FRESHNESS at `now` is stale.
  bool fresh(Clock::time_point now) const;
  const std::map<std::string, NativeGpuDevice>* devices(Clock::time_point now) const;
  // Each GPU's dedicated capacity, 0 for a unified-memory GPU.
  std::optional<std::map<std::string, std::uint64_t>> capacities(Clock::time_point now) const;
  // A unified-memory GPU takes only 0 bytes: its memory is claimed as RAM.
  bool can_load(const std::string& id, std::uint64_t bytes, Clock::time_point now) const;
  bool background_ready(bool check_occupancy, Clock::time_point now) const;
  Clock::time_point captured_at() const { return captured_at_; }

 private:
  std::map<std::string, NativeGpuDevice> devices_;
  Clock::time_point captured_at_;
};

// One per agent process, behind its owner's mutex.
class NativeGpuInventoryCache {
 public:
  using DeviceSource =
      std::function<std::optional<std::vector<platform::gpu_devices::GpuDevice>>()>;
  using Now = std::function<Clock::time_point()>;

  explicit NativeGpuInventoryCache(DeviceSource source = platform::gpu_devices::all_devices,
                                   Now now = Clock::now)
      : source_(std::move(source)), now_(std::move(now)) {}

  // The current inventory, shared, or none when there is none or it is stale.
  std::shared_ptr<const NativeGpuInventory> read();

 private:
  DeviceSource source_;
  Now now_;
  std::shared_ptr<const NativeGpuInventory> current_;
  std::optional<Clock::time_point> last_attempt_;
};

}  // namespace vellox_razod_agent::native_gpu_inventory
