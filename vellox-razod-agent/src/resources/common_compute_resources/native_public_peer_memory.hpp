// The memory the agent reserves for serving public models: a lease on the owner's account with
// the number of threads it was reserved for, and a stop mark that whoever withdraws the
// reservation sets and every holder reads before going on. Copies share the lease and the mark;
// the lease's reservation is released when the last copy lets go of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::common_compute_resources {

struct NativePublicPeerMemory {
  std::shared_ptr<CommonComputeMemoryLease> lease;
  std::uint32_t threads = 0;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  bool stopped() const noexcept { return !stop || stop->load(); }
};

}  // namespace vellox_razod_agent::common_compute_resources
