#include "desktop/src/serial_queue.hpp"

#include <future>

#include "base/process.hpp"

namespace vellox_desktop {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

SerialQueue::~SerialQueue() { shut_down(); }

void SerialQueue::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    work_.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, sequence_++),
                  std::move(work));
  }
  wake_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (on_queue()) {
    work();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    work_.emplace(std::make_pair(std::chrono::steady_clock::time_point::min(), sequence_++), [&] {
      work();
      done.set_value();
    });
  }
  wake_.notify_all();
  finished.wait();
}

void SerialQueue::shut_down() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    work_.clear();
  }
  if (thread_.joinable() && !on_queue()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
}

void SerialQueue::run(std::stop_token stop) {
  base::process::name_current_thread(name_);
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (work_.empty()) {
      wake_.wait(lock, stop, [&] { return !work_.empty(); });
      continue;
    }
    const auto due = work_.begin()->first.first;
    if (due > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, stop, due,
                       [&] { return !work_.empty() && work_.begin()->first.first != due; });
      continue;
    }
    std::function<void()> work = std::move(work_.begin()->second);
    work_.erase(work_.begin());
    lock.unlock();
    work();
    lock.lock();
  }
}

Background::~Background() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = std::move(tasks_);
  }
  tasks.clear();
}

void Background::run(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](const Task& task) { return task.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([work = std::move(work), done] {
                      work();
                      done->store(true);
                    }),
                    done});
}

}  // namespace vellox_desktop
