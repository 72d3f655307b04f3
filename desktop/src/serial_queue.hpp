// One thread that runs work in the order it was posted, with timed work: what a serial dispatch
// queue is on macOS. Every controller of the desktop keeps its state on one such queue; the
// application's main queue is one too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellox_desktop {

class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();  // drops what has not run yet and joins the thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> work) {
    post_after(std::chrono::milliseconds(0), std::move(work));
  }
  void post_after(std::chrono::milliseconds delay, std::function<void()> work);
  // Runs `work` on the queue and waits for it; run inline when called from the queue itself.
  void sync(const std::function<void()>& work);
  bool on_queue() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }
  // No more work runs once this returns; pending work is dropped.
  void shut_down();

 private:
  // Shared with the thread, which may outlive the queue when the queue is shut down from its own
  // work.
  struct State {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::multimap<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>,
                  std::function<void()>>
        work;
    std::uint64_t sequence = 0;
    bool closed = false;
  };
  static void run(std::shared_ptr<State> state, std::string name, std::stop_token stop);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::jthread thread_;
};

}  // namespace vellox_desktop

namespace vellox_desktop {

// Work that blocks (a network exchange, a child program) on threads of its own, each joined: the
// finished ones as new work starts, the rest when this is destroyed.
class Background {
 public:
  Background() = default;
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void run(std::function<void()> work);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

}  // namespace vellox_desktop
