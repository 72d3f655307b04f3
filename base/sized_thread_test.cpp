/*
 * Checks from inside the running threads what stack size and name they really got, then that
 * ownership moves cleanly and an impossible size throws. The probes write to locals of the test
 * captured by reference, so each result is read only after the thread has been joined.
 */
#include "base/sized_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace base {
namespace {

TEST(SizedThread, RunsItsBodyOnAStackOfTheAskedSizeUnderItsName) {
  std::size_t stack = 0;
  std::string name;
  SizedThread thread = SizedThread::start(2097152, "vellox-a-very-long-name", [&] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  EXPECT_TRUE(thread.joinable());
  thread.join();
  EXPECT_FALSE(thread.joinable());
  EXPECT_GE(stack, 2097152u);          // a cached stack of the C library may be larger
  EXPECT_EQ(name, "vellox-a-very-l");  // the kernel keeps 15 bytes

  // Moved threads are joined once, by their last owner.
  std::atomic<int> runs{0};
  {
    // The inner scope ends before the count is read, so the destructor of `second` has joined the
    // thread by then; `first` has nothing left to join.
    SizedThread first = SizedThread::start(1 << 20, "moved", [&] { ++runs; });
    SizedThread second = std::move(first);
    EXPECT_FALSE(first.joinable());
  }
  EXPECT_EQ(runs.load(), 1);
  // A stack below the system's minimum cannot be had.
  EXPECT_THROW(SizedThread::start(1, "tiny", [] {}), std::system_error);
}

TEST(SizedThread, AZeroSizeKeepsTheDefaultStackOfNewThreads) {
  // The launcher passed in must join its thread before it returns, because the probe writes to
  // `stack` in this frame.
  const auto stack_of = [](auto start) {
    std::size_t stack = 0;
    start([&] {
      pthread_attr_t attributes;
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
      }
    });
    return stack;
  };
  const std::size_t standard =
      stack_of([](std::function<void()> body) { std::thread(body).join(); });
  const std::size_t sized =
      stack_of([](std::function<void()> body) { SizedThread::start(0, "default", body).join(); });
  // Without this check, two failed probes would both report 0 and compare as equal.
  EXPECT_GT(standard, 0u);
  EXPECT_EQ(sized, standard);
}

}  // namespace
}  // namespace base
