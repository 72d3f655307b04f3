/*
 * Runs small jobs through run_synchronous_actor_with_guard and checks the thread they ran on, the
 * answer a caller gets, and when the guard is let go. Facts about a thread are gathered inside the
 * job and compared on the test's thread, which can read them without locks because the call
 * returns only after the join. Failure is provoked in two ways, by a job that throws and by a
 * stack size no thread can have, and both must end in the same Unavailable answer.
 */
#include "vellox-razod-agent/src/control/ipc/synchronous_actor.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace vellox_razod_agent::ipc {
namespace {

using common_compute_requester_service::CommonComputeRequesterError;

struct ActorFacts {
  std::string name;
  std::size_t stack = 0;
  std::thread::id id;
};

// Describes the calling thread, so it has to be called from inside the job.
ActorFacts observe() {
  ActorFacts facts;
  // Linux thread names take at most 15 bytes plus the terminating zero, and pthread_getname_np
  // refuses a smaller buffer.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  facts.name = name;
  pthread_attr_t attributes;
  ::pthread_getattr_np(::pthread_self(), &attributes);
  ::pthread_attr_getstacksize(&attributes, &facts.stack);
  ::pthread_attr_destroy(&attributes);
  facts.id = std::this_thread::get_id();
  return facts;
}

// The size a freshly initialised attribute object carries, which is what a job without a stack
// request should get.
std::size_t default_stack() {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  std::size_t stack = 0;
  ::pthread_attr_getstacksize(&attributes, &stack);
  ::pthread_attr_destroy(&attributes);
  return stack;
}

TEST(SynchronousActor, EachJobRunsOnANamedThreadWithTheStackItAskedFor) {
  struct Case {
    std::optional<std::size_t> stack;
    std::size_t expected;
  } cases[] = {{std::nullopt, default_stack()},
               {REQUESTER_ACTOR_STACK_BYTES, REQUESTER_ACTOR_STACK_BYTES}};
  for (const Case& c : cases) {
    const auto result =
        run_synchronous_actor_with_guard<ActorFacts>(c.stack, nullptr, [] { return observe(); });
    ASSERT_TRUE(std::holds_alternative<ActorFacts>(result));
    const ActorFacts& facts = std::get<ActorFacts>(result);
    EXPECT_EQ(facts.name, "vx-requester-ac");
#ifndef __SANITIZE_ADDRESS__
    // The address sanitizer's thread interception reports stacks of its own choosing.
    EXPECT_EQ(facts.stack, c.expected);
#else
    (void)c.expected;
#endif
    // Shows that the job was not simply run inline on the caller's thread.
    EXPECT_NE(facts.id, std::this_thread::get_id());
  }
}

TEST(SynchronousActor, AFailedJobIsUnavailableAndItsGuardOutlivesTheThread) {
  std::atomic<bool> thread_ended{false};
  std::atomic<bool> released_after_end{false};
  std::atomic<bool> released{false};
  // The deleter runs at the moment of release and notes whether the thread had ended by then;
  // checking afterwards could not tell the order.
  std::shared_ptr<void> guard(new int(0), [&](void* p) {
    released_after_end = thread_ended.load();
    released = true;
    delete static_cast<int*>(p);
  });
  // A weak pointer lets the job look at the guard without keeping it alive itself. It must be
  // taken before the guard is moved away.
  std::weak_ptr<void> watch = guard;
  const auto result =
      run_synchronous_actor_with_guard<int>(std::nullopt, std::move(guard), [&]() -> int {
        // The job's thread ends right after the throw; the guard must still be held here.
        EXPECT_FALSE(watch.expired());
        struct EndMark {
          std::atomic<bool>& ended;
          ~EndMark() { ended = true; }
        };
        // Destroyed at thread exit, after the throw has been caught, so thread_ended turns true
        // only as the thread finishes. Release before the join could leave released_after_end
        // false.
        thread_local EndMark mark{thread_ended};
        (void)mark;
        throw std::runtime_error("job failed");
      });
  ASSERT_TRUE(std::holds_alternative<CommonComputeRequesterError>(result));
  EXPECT_EQ(std::get<CommonComputeRequesterError>(result),
            CommonComputeRequesterError::Unavailable);
  EXPECT_TRUE(released);
  EXPECT_TRUE(released_after_end);
}

TEST(SynchronousActor, AThreadThatCannotStartIsUnavailable) {
  // A stack below the system's minimum cannot be given to a thread.
  const auto result =
      run_synchronous_actor_with_guard<int>(std::size_t{1}, nullptr, [] { return 1; });
  ASSERT_TRUE(std::holds_alternative<CommonComputeRequesterError>(result));
  EXPECT_EQ(std::get<CommonComputeRequesterError>(result),
            CommonComputeRequesterError::Unavailable);
  // The same kind of job with the default stack succeeds, so the failure above comes from the
  // one-byte stack.
  EXPECT_EQ(
      std::get<int>(run_synchronous_actor_with_guard<int>(std::nullopt, nullptr, [] { return 7; })),
      7);
}

}  // namespace
}  // namespace vellox_razod_agent::ipc
