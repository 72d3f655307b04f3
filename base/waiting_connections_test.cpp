#include "base/waiting_connections.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

struct Waiter : WaitingConnections::Entry {
  int id = 0;
};

// Evicts one entry and tells which (0: none).
int evict(WaitingConnections& list, const std::function<bool(const Waiter&)>& may = nullptr) {
  int taken = 0;
  const bool any = list.evict_oldest(
      [&](WaitingConnections::Entry& entry) { taken = static_cast<Waiter&>(entry).id; },
      may ? [&](const WaitingConnections::Entry&
                    entry) { return may(static_cast<const Waiter&>(entry)); }
          : std::function<bool(const WaitingConnections::Entry&)>());
  EXPECT_EQ(any, taken != 0);
  return taken;
}

// Oldest first; progress makes an entry the newest, a held one keeps its place untaken, the
// caller's rule skips others, and one that gave way stays so and is never listed again.
TEST(WaitingConnections, GivesWayOldestFirstAndRemembersWhoGaveWay) {
  WaitingConnections list;
  std::vector<Waiter> waiters(5);
  for (int i = 0; i < 5; ++i) {
    waiters[i].id = i + 1;
    list.add(waiters[i]);
  }
  list.touch(waiters[0]);              // order 2 3 4 5 1
  ASSERT_TRUE(list.hold(waiters[1]));  // 2 held
  EXPECT_EQ(evict(list), 3);           // 2 is skipped while held
  list.release(waiters[1]);
  EXPECT_EQ(evict(list, [](const Waiter& w) { return w.id != 2; }), 4);
  EXPECT_EQ(evict(list), 2);              // released, in its old place
  EXPECT_FALSE(list.remove(waiters[4]));  // 5 leaves on its own
  EXPECT_TRUE(list.remove(waiters[2]));   // 3 gave way: its connection must end
  EXPECT_TRUE(list.evicted(waiters[2]));
  EXPECT_FALSE(list.hold(waiters[2]));
  list.add(waiters[2]);  // never listed again
  EXPECT_EQ(evict(list), 1);
  EXPECT_EQ(evict(list), 0);
  list.add(waiters[4]);
  EXPECT_EQ(evict(list), 5);
}

}  // namespace
}  // namespace base
