// The short-lived worker pools of archive creation: results come back to the creating thread in
// the order the work was handed in, whatever order the workers finish in.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellox::local_executor::detail {

inline void start_named_threads(std::vector<std::jthread>& pool, std::size_t threads,
                                std::string_view thread_name, const std::function<void()>& body) {
  pool.reserve(threads);
  // Linux keeps 15 bytes of a thread's name.
  const std::string name = std::string(thread_name).substr(0, 15);
  for (std::size_t i = 0; i < threads; ++i) {
    pool.emplace_back(body);
    pthread_setname_np(pool.back().native_handle(), name.c_str());
  }
}

// Runs `work(i)` for every i below `count` on min(`max_threads`, count) threads and hands each
// result to `consume(i, result)` on the calling thread, strictly in index order, while later items
// still run. A bounded window keeps at most a few results waiting. The first failure in index order
// (of a work item or of `consume`) is rethrown once every running item has returned; items not yet
// started then never run.
template <class Result>
void run_ordered(std::size_t count, std::size_t max_threads, std::string_view thread_name,
                 const std::function<Result(std::size_t)>& work,
                 const std::function<void(std::size_t, Result&&)>& consume) {
  if (count == 0) return;
  const std::size_t threads = std::min(max_threads, count);
  const std::size_t window = 2 * threads;
  struct Slot {
    std::optional<Result> result;
    std::exception_ptr error;
    bool done = false;
  };
  std::vector<Slot> slots(count);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  std::size_t consumed = 0;
  bool stop = false;

  std::vector<std::jthread> pool;
  start_named_threads(pool, threads, thread_name, [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
        if (stop || next >= count) return;
        index = next++;
      }
      Slot outcome;
      try {
        outcome.result.emplace(work(index));
      } catch (...) {
        outcome.error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        slots[index].result = std::move(outcome.result);
        slots[index].error = outcome.error;
        slots[index].done = true;
      }
      changed.notify_all();
    }
  });
  const auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    pool.clear();  // joins: running items return first
  };
  try {
    for (std::size_t index = 0; index < count; ++index) {
      Result result;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return slots[index].done; });
        if (slots[index].error) std::rethrow_exception(slots[index].error);
        result = std::move(*slots[index].result);
        slots[index].result.reset();
      }
      consume(index, std::move(result));
      {
        std::lock_guard lock(mutex);
        consumed = index + 1;
      }
      changed.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// Work cut finer than its groups: group g (a target) is made of `costs[g].size()` units (its
// recipes), and unit u of it costs about `costs[g][u]`.
//
// Runs every unit on min(`max_threads`, number of groups) threads, the costliest first (ties in
// group, then unit order), so that a batch does not end on one long unit started late. The first
// unit of a group to start calls `start_group(g)` before its own work; a group without units is
// started on the calling thread when its turn comes. Each group's results, in unit order, go to
// `consume(g, results)` on the calling thread, strictly in group order, as soon as that group is
// done. A group fails with its start's failure, else with the failure of its first failing unit in
// unit order: what running its units one after the other would have reported. The first failure in
// group order (of a group or of `consume`) is rethrown once every running unit has returned; once a
// group has failed, no unit of a later group starts. Every result of the run may wait at once:
// callers bound the run by the size of what they hand in.
template <class Result>
void run_grouped(const std::vector<std::vector<std::uint64_t>>& costs, std::size_t max_threads,
                 std::string_view thread_name, const std::function<void(std::size_t)>& start_group,
                 const std::function<Result(std::size_t, std::size_t)>& work,
                 const std::function<void(std::size_t, std::vector<Result>&&)>& consume) {
  const std::size_t groups = costs.size();
  if (groups == 0) return;
  struct Unit {
    std::size_t group;
    std::size_t index;
    std::uint64_t cost;
  };
  std::vector<Unit> order;
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t u = 0; u < costs[g].size(); ++u) order.push_back({g, u, costs[g][u]});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Unit& a, const Unit& b) { return a.cost > b.cost; });
  struct Group {
    std::vector<std::optional<Result>> results;
    std::vector<std::exception_ptr> errors;
    std::exception_ptr start_error;
    std::size_t remaining = 0;
    bool started = false;
    bool start_done = false;
  };
  std::vector<Group> state(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    state[g].results.resize(costs[g].size());
    state[g].errors.resize(costs[g].size());
    state[g].remaining = costs[g].size();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  std::size_t failed = groups;  // the first group known to have failed
  bool stop = false;

  const auto run_start = [&](std::size_t g) {
    std::exception_ptr error;
    try {
      start_group(g);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex);
      state[g].start_error = error;
      state[g].start_done = true;
      if (error) failed = std::min(failed, g);
    }
    changed.notify_all();
  };

  std::vector<std::jthread> pool;
  const std::size_t threads = std::min(max_threads, groups);
  if (!order.empty()) {
    start_named_threads(pool, std::min(threads, order.size()), thread_name, [&] {
      for (;;) {
        Unit unit{};
        bool first = false;
        {
          std::lock_guard lock(mutex);
          while (next < order.size() && order[next].group > failed) ++next;
          if (stop || next >= order.size()) return;
          unit = order[next++];
          first = !state[unit.group].started;
          state[unit.group].started = true;
        }
        if (first) run_start(unit.group);
        std::optional<Result> result;
        std::exception_ptr error;
        try {
          result.emplace(work(unit.group, unit.index));
        } catch (...) {
          error = std::current_exception();
        }
        {
          std::lock_guard lock(mutex);
          Group& group = state[unit.group];
          group.results[unit.index] = std::move(result);
          group.errors[unit.index] = error;
          group.remaining -= 1;
          if (error) failed = std::min(failed, unit.group);
        }
        changed.notify_all();
      }
    });
  }
  const auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    pool.clear();  // joins: running units return first
  };
  try {
    for (std::size_t g = 0; g < groups; ++g) {
      if (costs[g].empty()) run_start(g);
      std::vector<Result> results;
      {
        std::unique_lock lock(mutex);
        Group& group = state[g];
        changed.wait(lock, [&] { return group.start_done && group.remaining == 0; });
        if (group.start_error) std::rethrow_exception(group.start_error);
        for (const std::exception_ptr& error : group.errors) {
          if (error) std::rethrow_exception(error);
        }
        results.reserve(group.results.size());
        for (std::optional<Result>& result : group.results) results.push_back(std::move(*result));
        group.results.clear();
      }
      consume(g, std::move(results));
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace vellox::local_executor::detail
