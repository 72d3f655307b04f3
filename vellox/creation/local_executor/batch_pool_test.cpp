/*
 * Exercises the grouped pool through callbacks that record their calls and throw where a case asks
 * for it. In the first two tests a unit sleeps for its cost in milliseconds, so the costs steer
 * both the order units are picked in and the order they finish in. The records are compared only
 * after the run has returned or thrown, when its workers have been joined.
 */
#include "vellox/creation/local_executor/batch_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testing::ElementsAre;
using vellox::local_executor::detail::run_grouped;

using Costs = std::vector<std::vector<std::uint64_t>>;
using Unit = std::pair<std::size_t, std::size_t>;

TEST(RunGrouped, StartsTheCostliestUnitsFirstAndHandsGroupsBackInOrder) {
  // Units sleep in proportion to their cost, so that on several threads the cheap ones finish
  // first; the groups still come back in order, each with its results in unit order.
  const Costs costs{{1, 30, 2}, {40}, {}, {3, 3}};
  for (const std::size_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    std::mutex mutex;
    std::vector<Unit> started;
    std::vector<std::size_t> group_starts;
    std::set<std::thread::id> workers;
    std::vector<std::pair<std::size_t, std::vector<std::string>>> consumed;
    run_grouped<std::string>(
        costs, threads, "test-pool",
        [&](std::size_t group) {
          // Group 2 has no units, so its start runs on the calling thread while workers may still
          // be recording theirs.
          std::lock_guard lock(mutex);
          group_starts.push_back(group);
        },
        [&](std::size_t group, std::size_t unit) {
          {
            std::lock_guard lock(mutex);
            started.emplace_back(group, unit);
            workers.insert(std::this_thread::get_id());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(costs[group][unit]));
          return std::to_string(group) + "." + std::to_string(unit);
        },
        [&](std::size_t group, std::vector<std::string>&& results) {
          // Needs no lock: results are handed over on the calling thread, which alone touches this
          // vector.
          consumed.emplace_back(group, std::move(results));
        });
    EXPECT_THAT(consumed, ElementsAre(std::pair{0u, std::vector<std::string>{"0.0", "0.1", "0.2"}},
                                      std::pair{1u, std::vector<std::string>{"1.0"}},
                                      std::pair{2u, std::vector<std::string>{}},
                                      std::pair{3u, std::vector<std::string>{"3.0", "3.1"}}));
    // Every group started once; a group without units on the calling thread in its turn.
    EXPECT_EQ(std::multiset<std::size_t>(group_starts.begin(), group_starts.end()),
              (std::multiset<std::size_t>{0, 1, 2, 3}));
    // With 8 threads asked for, the 4 groups cap the pool at 4. This is only an upper bound, since
    // one worker may take several units before another gets any.
    EXPECT_LE(workers.size(), std::min<std::size_t>(threads, costs.size()));
    // Only a single worker makes the recorded order exact: costs 40, 30, 3, 3, 2, 1, with the tie
    // in group 3 kept in unit order. Several workers pick in that order too, but may reach the
    // recording lock in another.
    if (threads == 1) {
      EXPECT_THAT(started, ElementsAre(Unit{1, 0}, Unit{0, 1}, Unit{3, 0}, Unit{3, 1}, Unit{0, 2},
                                       Unit{0, 0}));
    }
  }
}

TEST(RunGrouped, FailsAsRunningEachGroupsUnitsInTurnWould) {
  struct Case {
    const char* name;
    Costs costs;
    std::set<Unit> failing;
    std::set<std::size_t> failing_starts;
    std::size_t consume_fails_at;
    std::string error;
    // Groups handed to the consume callback, including one whose callback then throws.
    std::vector<std::size_t> consumed;
  };
  // Lies beyond every group index used below, so the consume callback does not throw in those
  // cases.
  const std::size_t never = 99;
  // In the first case a single thread runs unit 2 (cost 50) before unit 0 (cost 5). Both fail, and
  // "1.0" is still reported because errors are scanned by unit index. In the second, unit 1 of
  // group 1 fails as well, but the start's error is checked first.
  for (const Case& c : std::vector<Case>{
           // Unit 2 of group 1 fails at once, unit 0 later: unit 0's failure is the one told.
           {"first failing unit", {{1}, {5, 1, 50}, {1}}, {{1, 0}, {1, 2}}, {}, never, "1.0", {0}},
           {"failed start", {{1}, {1, 1}}, {{1, 1}}, {1}, never, "start 1", {0}},
           {"start of an empty group", {{1}, {}, {1}}, {}, {1}, never, "start 1", {0}},
           {"consume", {{1}, {1}, {1}}, {}, {}, 1, "consume 1", {0, 1}},
       }) {
    SCOPED_TRACE(c.name);
    for (const std::size_t threads : {1u, 8u}) {
      std::vector<std::size_t> consumed;
      try {
        run_grouped<int>(
            c.costs, threads, "test-pool",
            [&](std::size_t group) {
              // A throw here does not keep the group's units from running; the pool stores it and
              // rethrows it at the group's turn.
              if (c.failing_starts.contains(group)) {
                throw std::runtime_error("start " + std::to_string(group));
              }
            },
            [&](std::size_t group, std::size_t unit) {
              std::this_thread::sleep_for(std::chrono::milliseconds(c.costs[group][unit]));
              if (c.failing.contains({group, unit})) {
                throw std::runtime_error(std::to_string(group) + "." + std::to_string(unit));
              }
              return 0;
            },
            [&](std::size_t group, std::vector<int>&&) {
              // Recorded before the throw, which is why the last case expects {0, 1}.
              consumed.push_back(group);
              if (group == c.consume_fails_at) {
                throw std::runtime_error("consume " + std::to_string(group));
              }
            });
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), c.error);
      }
      EXPECT_EQ(consumed, c.consumed);
    }
  }
}

TEST(RunGrouped, StartsNoUnitOfALaterGroupOnceAGroupHasFailed) {
  // One thread, costs in group order: group 0 fails before any unit of group 1 could start.
  std::vector<Unit> started;
  EXPECT_THROW(run_grouped<int>(
                   Costs{{9, 8}, {7}, {6}}, 1, "test-pool", [](std::size_t) {},
                   [&](std::size_t group, std::size_t unit) {
                     // Unlocked because the single worker is the only writer and is joined before
                     // the vector is read.
                     started.emplace_back(group, unit);
                     if (group == 0 && unit == 0) throw std::runtime_error("0.0");
                     return 0;
                   },
                   [](std::size_t, std::vector<int>&&) {}),
               std::runtime_error);
  // Unit 1 of group 0 still runs after unit 0 failed, as only groups after the failed one are
  // skipped; an earlier unit could still decide which error is reported.
  EXPECT_THAT(started, ElementsAre(Unit{0, 0}, Unit{0, 1}));
}

}  // namespace
