// The threads a server starts, one per connection, each joined by its owner: finished ones are
// joined as new ones start, so the set stays bounded by how many may run at once, and join_all
// joins the rest. A thread's exit (where libraries free their per-thread state) is then over
// before the owner stops, and no thread outlives it.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <thread>
#include <utility>
#include <variant>

namespace base {

// `Data` is what the owner keeps beside each thread (a socket to cut, a client to count). Used by
// one thread at a time (the owner's serving thread, then whoever joins it); only the threads'
// finishing crosses threads.
template <typename Data = std::monostate>
class JoinedThreads {
 public:
  struct Entry {
    Data data;
    std::atomic<bool> finished{false};
    std::thread thread;
  };

  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() { join_all(); }

  // Joins the threads whose body has returned.
  void reap() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->finished.load()) {
        it->thread.join();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reaps, then runs `body()` on a new thread beside `data`. Throws std::system_error when no
  // thread can be made; nothing is kept then. What escapes `body` ends the process.
  template <typename Body>
  Entry& start(Data data, Body body) {
    reap();
    Entry& entry = entries_.emplace_back();
    entry.data = std::move(data);
    try {
      entry.thread = std::thread([&entry, body = std::move(body)]() mutable {
        body();
        entry.finished.store(true);
      });
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    return entry;
  }

  // The threads not yet joined, finished or not.
  std::list<Entry>& entries() noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }

  // Joins every thread; the caller has made each body return (a socket shut down, a stop set).
  void join_all() {
    for (Entry& entry : entries_) {
      if (entry.thread.joinable()) entry.thread.join();
    }
    entries_.clear();
  }

 private:
  std::list<Entry> entries_;
};

}  // namespace base
