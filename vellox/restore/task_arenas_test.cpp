/*
 * Checks that the same two counts give back one arena, that a change in either count gives
 * another, and that an arena runs the work handed to it.
 */
#include "vellox/restore/task_arenas.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace vellox::task_arenas {
namespace {

TEST(TaskArenas, OneArenaPerCountOfThreadsAndReservedSlotsKeptAcrossCalls) {
  tbb::task_arena& two = shared_arena(2, 0);
  EXPECT_EQ(&shared_arena(2, 0), &two);
  EXPECT_NE(&shared_arena(2, 1), &two);
  EXPECT_NE(&shared_arena(3, 0), &two);
  EXPECT_EQ(two.max_concurrency(), 2);
  std::atomic<int> ran{0};
  shared_arena(2, 1).execute([&] { ++ran; });
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace vellox::task_arenas
