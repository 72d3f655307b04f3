// A joinable thread with a stack of a chosen size and a name (the kernel keeps 15 bytes of it),
// for pools whose threads must stay small whatever the process's default stack is.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace base {

class SizedThread {
 public:
  // Throws std::system_error when the thread cannot be made; `body` must not throw (what escapes
  // it ends the process, as with std::thread). A `stack_bytes` of 0 keeps the system's default
  // stack for new threads.
  static SizedThread start(std::size_t stack_bytes, std::string_view name,
                           std::function<void()> body);

  SizedThread() = default;
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  // Joins a thread still joinable.
  ~SizedThread();

  bool joinable() const noexcept { return started_; }
  void join();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace base
