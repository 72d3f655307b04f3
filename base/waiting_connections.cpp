/*
 * Keeps an intrusive doubly linked list, oldest to newest, whose links and flags live in the
 * entries, so listing one allocates nothing. Every public method takes the one mutex, and unlink
 * relies on its caller holding it. Eviction sets a flag that nothing here clears, so add refuses
 * that entry from then on.
 */
#include "base/waiting_connections.hpp"

namespace base {

void WaitingConnections::add(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.listed_ || entry.evicted_) return;
  entry.listed_ = true;
  entry.older_ = newest_;
  entry.newer_ = nullptr;
  (newest_ ? newest_->newer_ : oldest_) = &entry;
  newest_ = &entry;
}

void WaitingConnections::touch(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.listed_ || newest_ == &entry) return;
  unlink(entry);
  entry.listed_ = true;
  entry.older_ = newest_;
  // newest_ cannot be null: the entry was listed and not the newest, so another one remains after
  // the unlink.
  newest_->newer_ = &entry;
  newest_ = &entry;
}

bool WaitingConnections::remove(Entry& entry) {
  std::lock_guard lock(mutex_);
  // unlink clears listed_, so removing twice does no harm.
  if (entry.listed_) unlink(entry);
  return entry.evicted_;
}

bool WaitingConnections::hold(Entry& entry) {
  std::lock_guard lock(mutex_);
  entry.held_ = true;
  return !entry.evicted_;
}

void WaitingConnections::release(Entry& entry) {
  std::lock_guard lock(mutex_);
  entry.held_ = false;
}

bool WaitingConnections::evicted(const Entry& entry) const {
  std::lock_guard lock(mutex_);
  return entry.evicted_;
}

bool WaitingConnections::evict_oldest(const std::function<void(Entry&)>& evict,
                                      const std::function<bool(const Entry&)>& may_give_way) {
  std::lock_guard lock(mutex_);
  Entry* oldest = oldest_;
  while (oldest != nullptr && (oldest->held_ || (may_give_way && !may_give_way(*oldest)))) {
    oldest = oldest->newer_;
  }
  if (oldest == nullptr) return false;
  unlink(*oldest);
  oldest->evicted_ = true;
  evict(*oldest);
  return true;
}

void WaitingConnections::unlink(Entry& entry) {
  (entry.older_ ? entry.older_->newer_ : oldest_) = entry.newer_;
  (entry.newer_ ? entry.newer_->older_ : newest_) = entry.older_;
  entry.older_ = entry.newer_ = nullptr;
  entry.listed_ = false;
}

}  // namespace base
