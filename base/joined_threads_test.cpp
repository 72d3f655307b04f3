#include "base/joined_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace base {
namespace {

// Set by a thread-local object's destructor, which runs in the thread's exit after its body.
std::atomic<int> exits{0};
struct CountsExit {
  ~CountsExit() { ++exits; }
};
thread_local CountsExit counts_exit;

TEST(JoinedThreads, JoinsEveryThreadThroughItsExitAndReapsTheFinishedAsNewOnesStart) {
  exits = 0;
  {
    JoinedThreads<int> threads;
    // Finished threads do not pile up: each start joins those whose body returned.
    for (int i = 0; i < 20; ++i) {
      std::promise<void> ran;
      std::future<void> done = ran.get_future();
      threads.start(i, [&ran] {
        (void)&counts_exit;
        ran.set_value();
      });
      done.wait();
      // The body returned; the flag follows it at once.
      while (!threads.entries().back().finished.load()) std::this_thread::yield();
      EXPECT_EQ(threads.size(), 1u);
    }
    threads.reap();
    EXPECT_EQ(threads.size(), 0u);
    EXPECT_EQ(exits.load(), 20);

    // join_all waits for the running ones, exits included; their data stays beside them.
    std::atomic<bool> release{false};
    for (int i = 0; i < 3; ++i) {
      threads.start(100 + i, [&release] {
        (void)&counts_exit;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    threads.reap();
    ASSERT_EQ(threads.size(), 3u);
    int sum = 0;
    for (auto& entry : threads.entries()) sum += entry.data;
    EXPECT_EQ(sum, 303);
    release = true;
    threads.join_all();
    EXPECT_EQ(threads.size(), 0u);
    EXPECT_EQ(exits.load(), 23);

    // The destructor joins what is left.
    threads.start(0, [] { (void)&counts_exit; });
  }
  EXPECT_EQ(exits.load(), 24);
}

}  // namespace
}  // namespace base
