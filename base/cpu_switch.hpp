// The switch between a kernel's faster way, which needs something of the CPU, and its portable way.
#pragma once

#include <atomic>

namespace base {

// On while the CPU has what the faster way needs (told at construction) and no Off of this switch
// is alive, so that tests reach the portable way on any CPU. A kernel keeps one, made on first use.
class CpuSwitch {
 public:
  explicit CpuSwitch(bool cpu_has) noexcept : cpu_has_(cpu_has) {}
  CpuSwitch(const CpuSwitch&) = delete;
  CpuSwitch& operator=(const CpuSwitch&) = delete;

  bool on() const noexcept { return cpu_has_ && !off_.load(std::memory_order_relaxed); }

  // While alive, the switch is off; it is back as it was when this ends.
  class Off {
   public:
    explicit Off(CpuSwitch& target) noexcept
        : target_(target), previous_(target.off_.exchange(true)) {}
    ~Off() { target_.off_.store(previous_); }
    Off(const Off&) = delete;
    Off& operator=(const Off&) = delete;

   private:
    CpuSwitch& target_;
    bool previous_;
  };

 private:
  const bool cpu_has_;
  std::atomic<bool> off_{false};
};

}  // namespace base
