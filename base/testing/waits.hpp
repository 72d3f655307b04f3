// Waiting in a test for a step that another thread or process takes. A loaded machine can take
// seconds to get a thread scheduled, so a test waits for the step itself, with a bound generous
// enough that only a real fault reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace base::testing {

inline constexpr std::chrono::seconds STEP_BOUND{30};

// Polls `condition` until it holds or `bound` passes; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = STEP_BOUND) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True when the kernel lists a process waiting for an flock on the file with inode `inode`.
inline bool flock_waiter_on(std::uint64_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string needle = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// True once process `pid` has ended: gone, or a zombie whose files the kernel has already closed.
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state follows the command name, which is in parentheses and may itself hold them.
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

}  // namespace base::testing
