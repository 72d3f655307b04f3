// A one-shot flag that any thread may set, test or wait on with a time-out; a wait ends at once
// when the flag is set, so a loop that waits on it between rounds stops promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class StopEvent {
 public:
  void set() {
    {
      const std::lock_guard guard(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    const std::lock_guard guard(mutex_);
    return set_;
  }
  // True when the flag is set (before or during the wait), false when the time ran out.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace base
