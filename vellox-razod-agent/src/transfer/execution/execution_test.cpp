/*
 * Tests superframe planning and observed execution separately, first with fixed cases whose
 * outcome can be worked out by hand and then, for planning, with random rounds checked against
 * general rules. The execution tests share a harness that builds matching assignments and hands
 * the executor a recording stage function, so nothing is downloaded and labels, thread ids and
 * overlap can be counted. That state is written on worker threads under a mutex or as atomics, and
 * is read once the call has returned and its workers have been joined. The last test goes through
 * the public call instead, with a real staging store in a temporary directory.
 */
#include "vellox-razod-agent/src/transfer/execution/execution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/transfer/execution/testing/plans.hpp"
#include "vellox-razod-agent/src/transfer/execution/testing/sources.hpp"
#include "vellox-razod-agent/src/transfer/staging/testing/fake_source.hpp"

namespace vellox_razod_agent::execution {
namespace {

using state::SourceClass;
using testing::assign;
using testing::plan_of;
using testing::scripted;

// Equal to MIN_SUPERFRAME_BUDGET, so a budget of MiB is the lowest one the planner accepts.
constexpr std::uint64_t MiB = 1048576;

// The ids follow the index, so the source at index 2 is "source-2". The last argument makes each
// source usable for superframes, which the planner demands of every candidate.
std::vector<SourceHandle> k2k_sources(std::size_t count) {
  std::vector<SourceHandle> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(scripted("source-" + std::to_string(i), SourceClass::Peer, true));
  }
  return out;
}

// True only for an ExecutionFailure of exactly the InvalidInput kind. A call that returns, or one
// that fails as Incomplete or Agent, gives false. An exception of another type is not caught here
// and fails the calling test by itself.
template <class F>
bool invalid_input(F&& call) {
  try {
    call();
  } catch (const ExecutionFailure& failure) {
    return failure.error() == ExecutionError::invalid_input();
  }
  return false;
}

// Reduces frames to one list of asset ordinals per frame, so a single comparison checks the
// grouping, the order inside a frame and the order of the frames.
std::vector<std::vector<std::uint64_t>> ordinals(const std::vector<PlannedAdaptiveSuperframe>& f) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& frame : f) {
    out.emplace_back();
    for (const auto& range : frame.superframe.ranges) out.back().push_back(range.ordinal);
  }
  return out;
}

// ---- Planning ----------------------------------------------------------------------------------

TEST(SuperframePlanning, TheByteBudgetBoundsHowAssetsCombineNotASingleAsset) {
  // With one source common to all assets, only the byte budget can split frames here.
  const auto sources = k2k_sources(1);
  // Two 1 MiB assets, a 40 MiB asset, then a small one, under an 8 MiB budget.
  const auto plan = plan_of({MiB, MiB, 40 * MiB, 4096});
  std::vector<PlannedAssetAssignment> round;
  for (std::uint64_t i = 0; i < 4; ++i) round.push_back(assign(plan, i, 0));
  // Traced: 1 + 1 MiB fit in 8 MiB, adding 40 MiB would make 42, so the frame closes at {0, 1}.
  // Asset 2 exceeds the budget alone yet still gets a frame, and the 4096 bytes after it cannot
  // join, which leaves {3}.
  const auto frames = plan_adaptive_superframes(plan, round, sources, 8 * MiB);
  EXPECT_EQ(ordinals(frames), (std::vector<std::vector<std::uint64_t>>{{0, 1}, {2}, {3}}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].superframe.total_bytes, 40 * MiB);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& frame = frames[i];
    EXPECT_EQ(frame.superframe.sequence, i);
    EXPECT_EQ(frame.superframe.revision_id, plan.revision_id);
    EXPECT_EQ(frame.eligible_sources, std::vector<std::size_t>{0});
    EXPECT_TRUE(frame.failed_sources.empty());
    // The total is added up again from the plan, so total_bytes is checked against the assets and
    // not against the frame's own ranges.
    std::uint64_t sum = 0;
    for (const auto& range : frame.superframe.ranges) {
      const auto& asset = plan.assets[range.ordinal];
      EXPECT_EQ(range.transport_id, asset.transport_id);
      EXPECT_EQ(range.sha256, asset.sha256);
      EXPECT_EQ(range.asset_bytes, asset.bytes);
      // A range covers the whole asset, with an exclusive end: a 4096-byte asset gives start 0 and
      // end 4096.
      EXPECT_EQ(range.start, 0u);
      EXPECT_EQ(range.end, asset.bytes);
      sum += asset.bytes;
    }
    EXPECT_EQ(frame.superframe.total_bytes, sum);
  }
  // A 64 MiB asset forms a frame of its own whatever the budget.
  const auto big = plan_of({1, 64 * MiB, 1});
  // The budget is the largest allowed, 64 MiB. One byte plus 64 MiB is already one byte over it,
  // so neither small neighbour can share the big asset's frame.
  std::vector<PlannedAssetAssignment> big_round;
  for (std::uint64_t i = 0; i < 3; ++i) big_round.push_back(assign(big, i, 0));
  EXPECT_EQ(ordinals(plan_adaptive_superframes(big, big_round, sources, 64 * MiB)),
            (std::vector<std::vector<std::uint64_t>>{{0}, {1}, {2}}));
}

TEST(SuperframePlanning, FramesHoldAtMost256RangesAndOnlyAssetsWithACommonSource) {
  const auto sources = k2k_sources(4);
  // 257 assets of one byte add up to 257 bytes, far below the 1 MiB budget, so only the limit on
  // ranges can cause the split into 256 and 1.
  const auto many = plan_of(std::vector<std::uint64_t>(257, 1));
  std::vector<PlannedAssetAssignment> round;
  for (std::uint64_t i = 0; i < 257; ++i) round.push_back(assign(many, i, 0, {0, 1}));
  const auto frames = plan_adaptive_superframes(many, round, sources, MiB);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].superframe.ranges.size(), 256u);
  EXPECT_EQ(frames[1].superframe.ranges.size(), 1u);

  const auto plan = plan_of({10, 10, 10, 10, 10});
  // The common set shrinks as assets join: {1, 2} with {2, 3} leaves {2}, and {2} keeps it. Asset
  // 3 offers only {0}, which would empty the set, so a new frame starts; asset 4 with {3, 1}
  // shares nothing with {0} and starts another.
  const std::vector<PlannedAssetAssignment> mixed{
      assign(plan, 0, 1, {1, 2}), assign(plan, 1, 2, {2, 3}), assign(plan, 2, 2, {2}),
      assign(plan, 3, 0, {0}),  // shares no source with the frame before it
      assign(plan, 4, 1, {3, 1}),
  };
  const auto grouped = plan_adaptive_superframes(plan, mixed, sources, MiB);
  EXPECT_EQ(ordinals(grouped), (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {3}, {4}}));
  // Asset 0 was assigned to source 1, yet the frame may only go to source 2. Eligibility comes
  // from the shared candidates, not from the assigned source.
  EXPECT_EQ(grouped[0].eligible_sources, std::vector<std::size_t>{2});
  // The candidates were given as {3, 1}; the planner returns them in ascending order.
  EXPECT_EQ(grouped[2].eligible_sources, (std::vector<std::size_t>{1, 3}));
}

TEST(SuperframePlanning, AssignmentsOutOfOrderAreSortedAndEveryAssetIsCoveredOnce) {
  // A constant seed makes the engine yield the same numbers on every run, so a failing round can
  // be reproduced.
  std::mt19937 random(7);
  const auto sources = k2k_sources(5);
  for (int round_number = 0; round_number < 40; ++round_number) {
    std::vector<std::uint64_t> sizes;
    const int count = 1 + static_cast<int>(random() % 60);
    // Sizes run from 1 byte to 3 MiB while the budget starts at 1 MiB, so some rounds can hold
    // assets larger than their whole budget.
    for (int i = 0; i < count; ++i) sizes.push_back(1 + random() % (3 * MiB));
    const auto plan = plan_of(sizes);
    std::vector<PlannedAssetAssignment> round;
    for (int i = 0; i < count; ++i) {
      std::vector<std::size_t> candidates;
      for (std::size_t s = 0; s < 5; ++s) {
        if (random() % 2 == 0) candidates.push_back(s);
      }
      // Each source is drawn with even odds, so now and then none is. One is then forced, because
      // the next line takes a remainder by the number of candidates and would divide by zero.
      if (candidates.empty()) candidates.push_back(random() % 5);
      round.push_back(assign(plan, i, candidates[random() % candidates.size()], candidates));
    }
    // Assignments are built in ordinal order, so without the shuffle the planner's sorting would
    // go untested.
    std::shuffle(round.begin(), round.end(), random);
    const std::uint64_t budget = MiB + random() % (8 * MiB);
    const auto frames = plan_adaptive_superframes(plan, round, sources, budget);
    std::vector<std::uint64_t> seen;
    for (const auto& frame : frames) {
      ASSERT_FALSE(frame.eligible_sources.empty());
      ASSERT_LE(frame.superframe.ranges.size(), 256u);
      // The budget binds only frames of two or more ranges; a frame with one range may exceed it.
      ASSERT_TRUE(frame.superframe.ranges.size() == 1 || frame.superframe.total_bytes <= budget);
      for (const auto& range : frame.superframe.ranges) {
        seen.push_back(range.ordinal);
        // Every eligible source is among this asset's candidates.
        const auto own = std::find_if(round.begin(), round.end(), [&](const auto& a) {
                           return a.ordinal == range.ordinal;
                         })->candidates;
        for (const std::size_t source : frame.eligible_sources) {
          EXPECT_NE(std::find(own.begin(), own.end(), source), own.end());
        }
      }
    }
    // The frames' ordinals are compared without being sorted first, so a gap, a repeat or a wrong
    // order between frames would each make the lists differ.
    std::vector<std::uint64_t> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    ASSERT_EQ(seen, expected);  // every asset exactly once, in ascending order
  }
}

TEST(SuperframePlanning, BrokenArgumentsAndAssignmentsPlanNothing) {
  const auto plan = plan_of({100, 200});
  auto sources = k2k_sources(3);
  sources.push_back(scripted("plain", SourceClass::Peer, false));  // index 3: no superframes
  // The valid starting point of every case below: asset 0 on source 0 and asset 1, of 200 bytes,
  // on source 1.
  const auto good = std::vector<PlannedAssetAssignment>{assign(plan, 0, 0), assign(plan, 1, 1)};
  // These two calls show that both ends of the budget range are accepted, and that the unused
  // source at index 3 does no harm while no assignment names it as a candidate.
  EXPECT_NO_THROW(plan_adaptive_superframes(plan, good, sources, MiB));
  EXPECT_NO_THROW(plan_adaptive_superframes(plan, good, sources, 64 * MiB));
  struct Case {
    const char* name;
    std::function<void(std::vector<PlannedAssetAssignment>&, std::uint64_t&)> change;
  };
  // Most cases alter the second assignment and leave the first one valid, so the refusal also
  // shows that a single bad assignment stops the whole plan. The numbers sit just past a limit:
  // 201 for a 200-byte asset, ordinal 2 in a plan of two.
  const Case cases[] = {
      {"budget below 1 MiB", [](auto&, auto& budget) { budget = MiB - 1; }},
      {"budget above 64 MiB", [](auto&, auto& budget) { budget = 64 * MiB + 1; }},
      {"no assignment", [](auto& round, auto&) { round.clear(); }},
      {"the same asset twice", [&](auto& round, auto&) { round[1] = assign(plan, 0, 1); }},
      {"asset index out of range", [](auto& round, auto&) { round[1].ordinal = 2; }},
      {"another transport id",
       [&](auto& round, auto&) { round[1].transport_id = plan.assets[0].transport_id; }},
      {"a first byte beyond the asset", [](auto& round, auto&) { round[1].resume_offset = 201; }},
      {"bytes not to the end", [](auto& round, auto&) { round[1].bytes = 199; }},
      {"a candidate twice",
       [](auto& round, auto&) {
         // Source 1 is still among the candidates, so the repeated 1 is the only broken rule.
         round[1].candidates = {1, 2, 1};
       }},
      {"assigned source not a candidate", [](auto& round, auto&) { round[1].candidates = {2}; }},
      {"a candidate without superframes",
       [](auto& round, auto&) {
         // Index 3 exists, but it is the source created without superframe support.
         round[1].candidates = {1, 3};
       }},
      {"a candidate out of range",
       [](auto& round, auto&) {
         // Four sources have indices 0 to 3, so 4 is the first index out of range.
         round[1].candidates = {1, 4};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from its own copy, so a change made by one case cannot carry over to the
    // next.
    auto round = good;
    std::uint64_t budget = MiB;
    c.change(round, budget);
    EXPECT_TRUE(invalid_input([&] { plan_adaptive_superframes(plan, round, sources, budget); }));
  }
  EXPECT_TRUE(invalid_input([&] { plan_adaptive_superframes(plan, good, {}, MiB); }));
}

// Works on a hand-made frame with no ranges, because both methods depend only on the two source
// lists.
TEST(SuperframePlanning, FailedSourcesAreTriedAgainOnceAllEligibleSourcesFailed) {
  PlannedAdaptiveSuperframe frame;
  frame.eligible_sources = {1, 4};
  frame.record_failed_source(4);
  EXPECT_FALSE(frame.can_dispatch_to(4));
  EXPECT_TRUE(frame.can_dispatch_to(1));
  frame.record_failed_source(4);  // twice is once
  EXPECT_EQ(frame.failed_sources, std::vector<std::size_t>{4});
  // Source 4 has already failed, so with source 1 every eligible source has. The list is then
  // emptied instead of being left full, which is what makes both sources open to dispatch again.
  frame.record_failed_source(1);
  EXPECT_TRUE(frame.failed_sources.empty());
  EXPECT_TRUE(frame.can_dispatch_to(1));
  EXPECT_TRUE(frame.can_dispatch_to(4));
  // Source 2 was never eligible, so it stays refused even when no failure is recorded.
  EXPECT_FALSE(frame.can_dispatch_to(2));
  EXPECT_TRUE(invalid_input([&] { frame.record_failed_source(2); }));
  // The refused call must leave the frame as it was, with no trace of source 2.
  EXPECT_TRUE(frame.failed_sources.empty());
}

// ---- Observed execution ------------------------------------------------------------------------

struct Harness {
  // Asset i has (i + 1) * 10 bytes, so asset 1 has 20; the offset cases further down rely on that
  // size.
  transport::TransportPlan plan = plan_of({10, 20, 30, 40, 50, 60, 70, 80});
  // Tests address these by index: 0 is the origin, 1 the only peer and 2 the organization seed.
  std::vector<SourceHandle> sources{scripted("origin-a", SourceClass::Origin),
                                    scripted("peer-b", SourceClass::Peer),
                                    scripted("seed-c", SourceClass::OrganizationSeed)};
  // Guards labels and threads, which several workers write at once. Tests read them without the
  // lock, after the call has joined its workers.
  std::mutex mutex;
  std::vector<std::string> labels;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};

  // Copies the id and class from the source itself, because the executor refuses an assignment
  // whose id or class differs from those of the source at its index.
  PlannedAssetAssignment on(std::uint64_t index, std::size_t source) {
    return assign(plan, index, source, {source}, sources[source]->source_id(),
                  sources[source]->source_class());
  }
  std::vector<PlannedAssetAssignment> all_on(std::size_t source) {
    std::vector<PlannedAssetAssignment> out;
    for (std::uint64_t i = 0; i < plan.assets.size(); ++i) out.push_back(on(i, source));
    return out;
  }
  // Stages by recording; a source id in `failing` fails every asset with its SourceError.
  detail::StageAsset stager(std::set<std::string> failing = {},
                            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    // The set and the pause are captured by value and outlive this call, but the harness is
    // captured by pointer and must outlive the returned function.
    return [this, failing, pause](const transport::TransportAsset& asset, std::uint64_t first,
                                  source::Source& source, const std::string& label) {
      const int now = ++running;
      int seen = most_running.load();
      // Raises the maximum without a lock. When another worker changes it first, the exchange
      // fails and reloads seen, and the loop ends once the stored value is at least now.
      while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
      }
      {
        // Recording comes before the failure check, so labels counts every attempt, including
        // those that fail.
        std::lock_guard lock(mutex);
        labels.push_back(label);
        threads.insert(std::this_thread::get_id());
      }
      // Sleeps outside the lock; holding it would make the stages run one after another and hide
      // their overlap.
      std::this_thread::sleep_for(pause);
      --running;
      if (failing.contains(source.source_id())) {
        throw staging::StagingFailure(staging::StagingError::source(source::SourceError::Stalled));
      }
      // Reports the bytes from the offset to the end as downloaded: an offset of 5 in a 20-byte
      // asset gives 15.
      return staging::StagedAsset{.transport_id = asset.transport_id,
                                  .path = asset.path,
                                  .sha256 = asset.sha256,
                                  .bytes = asset.bytes,
                                  .resume_offset = first,
                                  .downloaded_bytes = asset.bytes - first,
                                  .reused_bytes = 0};
    };
  }
  // Calls the inner function with a permission check that always agrees, so these tests need no
  // staging store.
  ExecutionBatch run(const std::vector<PlannedAssetAssignment>& round, std::size_t workers,
                     const detail::StageAsset& stage, const ExecutionObserver& observer,
                     bool exclude_peers = false) {
    return detail::execute_with(
        plan, round, sources, "0123456789abcdef0123456789abcdef", exclude_peers, workers,
        [](std::size_t) { return true; }, stage, observer);
  }
};

TEST(ObservedExecution, EveryAssignmentGetsOneOutcomeSortedByAssetIndex) {
  Harness h;
  std::vector<PlannedAssetAssignment> round;
  // Hands out assets from 7 down to 0, alternating sources: i = 0 puts asset 7 on the origin and i
  // = 1 puts asset 6 on the peer. Odd assets therefore succeed, even ones fail, and the results
  // need real sorting.
  for (std::uint64_t i = 0; i < 8; ++i) round.push_back(h.on(7 - i, i % 2 == 0 ? 0 : 1));
  std::vector<std::uint64_t> observed;
  const auto batch = h.run(round, 4, h.stager({"peer-b"}), [&](const ExecutedAsset& asset) {
    // No lock is needed, because the observer runs on the calling thread only.
    observed.push_back(asset.asset_index);
  });
  std::vector<std::uint64_t> executed;
  for (const auto& e : batch.executed) {
    executed.push_back(e.asset_index);
    EXPECT_EQ(e.source_id, "origin-a");  // odd assets
    EXPECT_EQ(e.source_class, SourceClass::Origin);
    EXPECT_EQ(e.staged.transport_id, h.plan.assets[e.asset_index].transport_id);
  }
  std::vector<std::uint64_t> failed;
  for (const auto& f : batch.failures) {
    failed.push_back(f.asset_index);
    EXPECT_EQ(f.source_id, "peer-b");  // even assets
    EXPECT_EQ(f.error, staging::StagingError::source(source::SourceError::Stalled));
  }
  EXPECT_EQ(executed, (std::vector<std::uint64_t>{1, 3, 5, 7}));
  EXPECT_EQ(failed, (std::vector<std::uint64_t>{0, 2, 4, 6}));
  // The observer saw each staged asset once (in arrival order) and no failure.
  std::sort(observed.begin(), observed.end());
  EXPECT_EQ(observed, executed);
  EXPECT_LE(h.most_running.load(), 4);
}

TEST(ObservedExecution, WorkersNeverOutnumberAssignmentsAndLabelsNameAssetAndSource) {
  Harness h;
  // Eight workers are requested for one assignment, so the smaller number, one, is started.
  h.run({h.on(3, 0)}, 8, h.stager(), [](const ExecutedAsset&) {});
  EXPECT_EQ(h.threads.size(), 1u);
  EXPECT_EQ(h.labels, std::vector<std::string>{"0123456789abcdef0123456789abcdef:3:0"});

  Harness wide;
  // The 50 ms pause keeps the early workers busy while the rest start. Without it, one worker
  // could finish and take a second asset, and fewer than eight threads would be seen.
  wide.run(wide.all_on(2), 32, wide.stager({}, std::chrono::milliseconds(50)),
           [](const ExecutedAsset&) {});
  EXPECT_EQ(wide.threads.size(), 8u);  // eight assignments, eight workers, all at once
  EXPECT_EQ(wide.most_running.load(), 8);
}

TEST(ObservedExecution, OutcomesReachTheObserverInArrivalOrderAndReturnSorted) {
  Harness h;
  // Each asset waits for the one before it in the order 7, 2, 5.
  std::mutex mutex;
  std::condition_variable turn;
  // The order in which stages may finish; it differs from the order in which the assignments are
  // queued, 2, 5, 7.
  std::vector<std::uint64_t> order{7, 2, 5};
  std::size_t next = 0;
  std::vector<std::uint64_t> observed;
  const detail::StageAsset stage = [&](const transport::TransportAsset& asset, std::uint64_t,
                                       source::Source&, const std::string&) {
    std::unique_lock lock(mutex);
    // An asset finishes only once the outcomes of those before it were observed.
    turn.wait(lock, [&] { return order[next] == asset.ordinal && observed.size() == next; });
    ++next;
    staging::StagedAsset staged;
    staged.transport_id = asset.transport_id;
    staged.bytes = asset.bytes;
    return staged;
  };
  const auto batch =
      h.run({h.on(2, 0), h.on(5, 0), h.on(7, 0)}, 3, stage, [&](const ExecutedAsset& a) {
        std::lock_guard lock(mutex);
        observed.push_back(a.asset_index);
        // Wakes every waiting stage, since only one of them has its turn and a single wake-up
        // could reach the wrong one.
        turn.notify_all();
      });
  EXPECT_EQ(observed, (std::vector<std::uint64_t>{7, 2, 5}));
  ASSERT_EQ(batch.executed.size(), 3u);
  EXPECT_EQ(batch.executed[0].asset_index, 2u);
  EXPECT_EQ(batch.executed[1].asset_index, 5u);
  EXPECT_EQ(batch.executed[2].asset_index, 7u);
}

TEST(ObservedExecution, AnObserverErrorStopsTheCallAndIsReturnedUnchanged) {
  Harness h;
  int calls = 0;
  try {
    // The pause in each stage gives the stop request time to reach the two workers before they
    // have taken all eight assignments.
    h.run(h.all_on(0), 2, h.stager({}, std::chrono::milliseconds(5)), [&](const ExecutedAsset&) {
      ++calls;
      throw ExecutionFailure(ExecutionError::from_agent(state::AgentError::DownloadNotFound));
    });
    ADD_FAILURE() << "the observer's error was lost";
  } catch (const ExecutionFailure& failure) {
    EXPECT_EQ(failure.error(), ExecutionError::from_agent(state::AgentError::DownloadNotFound));
    // The exception's text is the agent error's own code, without an execution prefix.
    EXPECT_EQ(std::string(failure.what()), "download_not_found");
  }
  // Outcomes that arrive after the error are still received, but no longer shown to the observer.
  EXPECT_EQ(calls, 1);
  // The workers stopped taking assignments soon after: not every asset was staged.
  EXPECT_LT(h.labels.size(), 8u);
}

TEST(ObservedExecution, BrokenAssignmentsStartNoWorker) {
  Harness h;
  // Uses the origin and the organization seed and no peer, so this round stays valid when peers
  // are excluded.
  const auto good = std::vector<PlannedAssetAssignment>{h.on(0, 0), h.on(1, 2)};
  struct Case {
    const char* name;
    std::function<void(std::vector<PlannedAssetAssignment>&, std::size_t&, bool&)> change;
    bool invalid;
  };
  // Pairs each limit with the value just past it: 32 workers pass and 33 do not, and an offset of
  // 21 lies one byte beyond the 20-byte asset. The accepted cases guard against checks that refuse
  // too much.
  const Case cases[] = {
      {"as given", [](auto&, auto&, auto&) {}, false},
      {"32 workers", [](auto&, auto& workers, auto&) { workers = 32; }, false},
      {"no worker", [](auto&, auto& workers, auto&) { workers = 0; }, true},
      {"33 workers", [](auto&, auto& workers, auto&) { workers = 33; }, true},
      {"no assignment", [](auto& round, auto&, auto&) { round.clear(); }, true},
      {"the same asset twice", [&](auto& round, auto&, auto&) { round[1] = h.on(0, 2); }, true},
      {"source out of range", [](auto& round, auto&, auto&) { round[1].source_index = 3; }, true},
      {"another source id", [](auto& round, auto&, auto&) { round[1].source_id = "x"; }, true},
      {"another class",
       [](auto& round, auto&, auto&) { round[1].source_class = SourceClass::ManagedSeed; }, true},
      {"first byte beyond the asset",
       [](auto& round, auto&, auto&) { round[1].resume_offset = 21; }, true},
      {"a resumed asset",
       [](auto& round, auto&, auto&) {
         // An offset of 5 and a length of 15 reach exactly the asset's 20 bytes. Both fields must
         // change together, or the length check would refuse the assignment.
         round[1].resume_offset = 5;
         round[1].bytes = 15;
       },
       false},
      {"peer excluded",
       [&](auto& round, auto&, auto& exclude) {
         // Source 1 is the only peer, and using it is valid until the flag is set as well.
         round[1] = h.on(1, 1);
         exclude = true;
       },
       true},
      {"origin and seed while peers are excluded",
       [](auto&, auto&, auto& exclude) { exclude = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case, so an empty label list proves that this case staged nothing.
    Harness fresh;
    auto round = good;
    std::size_t workers = 2;
    bool exclude = false;
    c.change(round, workers, exclude);
    const bool refused = invalid_input([&] {
      fresh.run(
          round, workers, fresh.stager(), [](const ExecutedAsset&) {}, exclude);
    });
    EXPECT_EQ(refused, c.invalid);
    if (c.invalid) {
      EXPECT_TRUE(fresh.labels.empty());
    }
  }
  // A store that does not permit transport workers refuses before anything runs.
  EXPECT_TRUE(invalid_input([&] {
    // The round itself is valid, so the refusal can only come from the permission check.
    detail::execute_with(
        h.plan, good, h.sources, "0123456789abcdef0123456789abcdef", false, 2,
        [](std::size_t) { return false; }, h.stager(), [](const ExecutedAsset&) {});
  }));
  EXPECT_TRUE(h.labels.empty());
}

TEST(ObservedExecution, AssetsLandVerifiedInTheStagingStoreAndAFailingSourceFailsOnlyItsOwn) {
  base::testing::TempDir dir;
  staging::StagingStore store = staging::StagingStore::open(dir.path());
  std::vector<std::string> contents;
  // Every asset has its own length, 100000 to 103885 bytes, and its own letter, so content stored
  // under the wrong asset would show up in the comparison.
  for (int i = 0; i < 6; ++i) contents.push_back(std::string(100000 + i * 777, char('a' + i)));
  const auto plan = testing::plan_of_contents(contents);
  std::map<std::string, std::string> bytes;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    bytes[plan.assets[i].transport_id] = contents[i];
  }
  auto good = std::make_shared<staging::testing::FakeSource>(bytes);
  // Both sources can serve the same contents; they differ only in the failure set up on the next
  // line.
  auto failing = std::make_shared<staging::testing::FakeSource>(bytes);
  failing->fail_after = 1000;
  const std::vector<SourceHandle> sources{good, failing};
  std::vector<PlannedAssetAssignment> round;
  for (std::uint64_t i = 0; i < 6; ++i) {
    // Only asset 4 goes to the failing source. The candidates are left empty, because execution
    // does not read them. Both sources carry the same id and class, so the failed asset is told
    // apart by its index.
    round.push_back(assign(plan, i, i == 4 ? 1 : 0, {}, "fake-source", SourceClass::Peer));
  }
  const std::string session = "00112233445566778899aabbccddeeff";
  std::vector<std::uint64_t> observed;
  const ExecutionBatch batch = execute_asset_assignments_observed(
      plan, round, sources, store, session, false, 3, nullptr,
      [&](const ExecutedAsset& asset) { observed.push_back(asset.asset_index); });
  ASSERT_EQ(batch.executed.size(), 5u);
  ASSERT_EQ(batch.failures.size(), 1u);
  EXPECT_EQ(batch.failures[0].asset_index, 4u);
  EXPECT_EQ(batch.failures[0].error.source_error(), source::SourceError::Stalled);
  EXPECT_EQ(observed.size(), 5u);
  for (const ExecutedAsset& executed : batch.executed) {
    const auto& asset = plan.assets[executed.asset_index];
    EXPECT_EQ(executed.staged.sha256, asset.sha256);
    // Reads the file back from the store, so the check covers what is on disk and not only what
    // the result claims.
    EXPECT_EQ(base::testing::read_file(store.verified_path(session, asset)),
              contents[executed.asset_index]);
  }
  // Peer sources are refused when peers are excluded; no file is touched.
  EXPECT_TRUE(invalid_input([&] {
    // The same round that just ran is refused once the flag is true, since all its assignments are
    // of the Peer class.
    execute_asset_assignments_observed(plan, round, sources, store, session, true, 3, nullptr,
                                       [](const ExecutedAsset&) {});
  }));
}

}  // namespace
}  // namespace vellox_razod_agent::execution
