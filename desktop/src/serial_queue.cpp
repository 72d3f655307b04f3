/*
 * Runs posted work one item at a time on a single thread, in order of due time, and runs blocking
 * work on separate threads. Posting puts an item into a map shared with the thread and wakes it;
 * the loop sleeps until the first item is due, takes it out and runs it unlocked. Once the queue
 * is shut down, posts are ignored and sync() returns without running its work.
 */
#include "desktop/src/serial_queue.hpp"

#include <future>

#include "base/process.hpp"

namespace vellox_desktop {

SerialQueue::SerialQueue(std::string name) {
  thread_ = std::jthread(
      [state = state_, name = std::move(name)](std::stop_token stop) { run(state, name, stop); });
}

SerialQueue::~SerialQueue() { shut_down(); }

void SerialQueue::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    // The sequence number breaks ties, so two items due at the same instant run in the order they
    // were posted.
    state_->work.emplace(
        std::make_pair(std::chrono::steady_clock::now() + delay, state_->sequence++),
        std::move(work));
  }
  state_->wake.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (on_queue()) {
    work();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    // The earliest possible time puts this ahead of all posted work, even work already due.
    // Capturing by reference works because the caller waits here.
    state_->work.emplace(
        std::make_pair(std::chrono::steady_clock::time_point::min(), state_->sequence++), [&] {
          work();
          done.set_value();
        });
  }
  state_->wake.notify_all();
  finished.wait();
}

void SerialQueue::shut_down() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->work.clear();
  }
  if (!thread_.joinable()) return;
  thread_.request_stop();
  state_->wake.notify_all();
  // Shut down from its own work (the last owner of a controller let go there): the thread ends
  // when that work returns, touching only the state it shares.
  if (on_queue()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::run(std::shared_ptr<State> state, std::string name, std::stop_token stop) {
  base::process::name_current_thread(name);
  std::unique_lock lock(state->mutex);
  while (!stop.stop_requested()) {
    if (state->work.empty()) {
      state->wake.wait(lock, stop, [&] { return !state->work.empty(); });
      continue;
    }
    const auto due = state->work.begin()->first.first;
    if (due > std::chrono::steady_clock::now()) {
      // Wakes early when the first due time changes: with an item due in 5 s, one posted for 1 s
      // from now restarts the loop.
      state->wake.wait_until(lock, stop, due, [&] {
        return !state->work.empty() && state->work.begin()->first.first != due;
      });
      continue;
    }
    std::function<void()> work = std::move(state->work.begin()->second);
    state->work.erase(state->work.begin());
    // Unlocked so that the work itself can post to this queue.
    lock.unlock();
    work();
    work = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

Background::~Background() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    // Taken out first so that the joins happen without mutex_ held.
    tasks = std::move(tasks_);
  }
  for (Task& task : tasks) {
    // The work that dropped the last owner ends by itself; every other thread is joined.
    if (task.thread.get_id() == std::this_thread::get_id()) task.thread.detach();
  }
  tasks.clear();
}

void Background::run(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Erasing a finished task joins its thread, which is brief because setting done is its last
  // step.
  std::erase_if(tasks_, [](const Task& task) { return task.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([work = std::move(work), done] {
                      work();
                      done->store(true);
                    }),
                    done});
}

}  // namespace vellox_desktop
