// The connections of a server that wait on their client (for a request head, a body, the close
// after a refusal) and so may give way to a newer connection when the server is at its cap: idle
// or stalled sockets then cannot keep the clients that do send requests out.
#pragma once

#include <functional>
#include <mutex>

namespace base {

// Oldest first. Thread-safe. An entry lives with its connection, which takes it out of the list
// before it goes away.
class WaitingConnections {
 public:
  class Entry {
    friend class WaitingConnections;
    Entry* older_ = nullptr;
    Entry* newer_ = nullptr;
    bool listed_ = false;
    bool held_ = false;     // keeps its place but is not taken
    bool evicted_ = false;  // for good: a connection that gave way ends
  };

  WaitingConnections() = default;
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  // Lists the entry as the newest; nothing when it is listed already or gave way.
  void add(Entry& entry);
  // A listed entry whose client made progress becomes the newest.
  void touch(Entry& entry);
  // Takes the entry out of the list; true when it gave way (its connection must end).
  bool remove(Entry& entry);
  // While its connection takes in what its client sent, a listed entry keeps its place but cannot
  // be taken. False when it gave way already.
  bool hold(Entry& entry);
  void release(Entry& entry);
  bool evicted(const Entry& entry) const;
  // Takes the oldest entry out (the oldest for which `may_give_way` holds, when given), marks it
  // as having given way and runs `evict` on it with the list locked, so that its connection cannot
  // go away meanwhile (neither function may call back into the list). False when none is listed.
  bool evict_oldest(const std::function<void(Entry&)>& evict,
                    const std::function<bool(const Entry&)>& may_give_way = nullptr);

 private:
  void unlink(Entry& entry);  // with mutex_ held
  mutable std::mutex mutex_;
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
};

}  // namespace base
