/*
 * Pins the job-state rules and the progress fold, largely through tables of cases, down to the
 * exact exception messages. Several rows make two rules apply at once, so that swapping the order
 * of the checks in the policy turns a row red. Apart from the constructor test, the policy tests
 * share one const object and therefore do not depend on the order they run in.
 */
#include "vellox/desktop_core/jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vellox::desktop_core::jobs {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Built on the first call from a running test, when TERMINAL_STATUSES in the other source file
// already exists; a namespace-scope object here might be constructed before it.
const JobStatePolicy& repository_policy() {
  static const JobStatePolicy policy(
      {"queued", "retrying"},
      {"analyzing", "committing", "deleting", "evicting", "exporting", "extracting", "loading",
       "offloading", "packing", "registering", "restoring", "retiring", "scanning", "unloading",
       "verifying", "waiting_for_lmstudio"});
  return policy;
}

TEST(JobStatePolicy, ConstructionRefusesEmptyAndOverlappingSets) {
  struct Case {
    const char* name;
    StateSet queued;
    StateSet active;
    const char* message;
  };
  // A row sets just one fault unless it says otherwise, so the message shows which check fired.
  // Both refusals share one exception type, and only the text tells them apart.
  for (const Case& c : std::vector<Case>{
           {"empty queued", {}, {"packing"}, "job state policy is invalid"},
           {"empty active", {"queued"}, {}, "job state policy is invalid"},
           {"empty name", {"queued", ""}, {"packing"}, "job state policy is invalid"},
           // The invalid set is reported even when the other would also overlap.
           {"invalid before overlap", {}, {"failed"}, "job state policy is invalid"},
           {"shared member",
            {"queued"},
            {"queued", "packing"},
            "job state policy overlaps terminal or active states"},
           {"terminal in active",
            {"queued"},
            {"failed"},
            "job state policy overlaps terminal or active states"},
           {"terminal in queued",
            {"cancelled"},
            {"packing"},
            "job state policy overlaps terminal or active states"},
       }) {
    SCOPED_TRACE(c.name);
    // The matcher calls the lambda itself, so the policy must be constructed inside it; built
    // outside, the exception would escape before the matcher could look at it.
    EXPECT_THAT([&] { JobStatePolicy(c.queued, c.active); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
  }
}

TEST(JobStatePolicy, RepositoryInstanceKnowsTwentyOneStates) {
  const JobStatePolicy& policy = repository_policy();
  // 2 queued + 16 active + 3 terminal = 21, a sum that holds only while the groups are disjoint. A
  // state added to the shared policy changes this figure and one of the next two.
  EXPECT_EQ(policy.states().size(), 21u);
  EXPECT_EQ(policy.queued().size(), 2u);
  EXPECT_EQ(policy.active().size(), 16u);
  for (const std::string& terminal : TERMINAL_STATUSES)
    EXPECT_TRUE(policy.states().contains(terminal));
}

TEST(JobStatePolicy, WorkerUpdates) {
  const JobStatePolicy& policy = repository_policy();
  // A terminal current state refuses without looking at the proposal.
  EXPECT_FALSE(policy.worker_update_allowed("completed", "nonsense"));
  // A step back to a queued state and a jump straight to an end are both accepted: the policy
  // checks names and whether the job has ended, not which transition makes sense.
  EXPECT_TRUE(policy.worker_update_allowed("packing", "queued"));
  EXPECT_TRUE(policy.worker_update_allowed("queued", "completed"));
  // With a live current state, an unknown name on either side throws, and the empty name counts as
  // unknown. The "nonsense" above went unnoticed only because "completed" had already settled the
  // answer.
  for (auto [current, proposed] : std::vector<std::pair<const char*, const char*>>{
           {"paused", "packing"}, {"packing", "paused"}, {"", "packing"}}) {
    SCOPED_TRACE(std::string(current) + " -> " + proposed);
    EXPECT_THAT(
        [&] { policy.worker_update_allowed(current, proposed); },
        ThrowsMessage<std::invalid_argument>(StrEq("job state is outside the product contract")));
  }
}

TEST(JobStatePolicy, CancellationDecisions) {
  const JobStatePolicy& policy = repository_policy();
  struct Case {
    const char* state;
    CancellationOptions options;
    Cancellation expected;
  };
  // The last row sets both options on a queued state: BLOCKED rather than REQUEST shows that
  // permission is tested before acknowledgement.
  for (const Case& c : std::vector<Case>{
           {"failed", {.allowed = false}, Cancellation::TERMINAL},  // terminal wins over blocked
           {"retrying", {}, Cancellation::CANCEL},
           {"retrying", {.requires_acknowledgement = true}, Cancellation::REQUEST},
           {"packing", {}, Cancellation::REQUEST},
           {"packing", {.allowed = false}, Cancellation::BLOCKED},
           {"queued", {.allowed = false, .requires_acknowledgement = true}, Cancellation::BLOCKED},
       }) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(policy.cancellation(c.state, c.options), c.expected);
  }
  EXPECT_EQ(cancellation_value(Cancellation::TERMINAL), "terminal");
  EXPECT_EQ(cancellation_value(Cancellation::BLOCKED), "blocked");
  EXPECT_EQ(cancellation_value(Cancellation::CANCEL), "cancel");
  EXPECT_EQ(cancellation_value(Cancellation::REQUEST), "request");
  EXPECT_THROW(policy.cancellation("paused"), std::invalid_argument);
}

TEST(JobStatePolicy, Interrupted) {
  const JobStatePolicy& policy = repository_policy();
  EXPECT_TRUE(policy.interrupted("packing"));
  EXPECT_FALSE(policy.interrupted("queued"));
  EXPECT_TRUE(policy.interrupted("queued", {.include_queued = true}));
  // The option adds the queued group and nothing else, so an ended job stays uninterrupted.
  EXPECT_FALSE(policy.interrupted("failed", {.include_queued = true}));
  EXPECT_THROW(policy.interrupted("paused"), std::invalid_argument);
}

TEST(MonotonicProgress, KeepsTheLargerAndRefusesOutOfRange) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(monotonic_progress(10, 5), 10);
  EXPECT_EQ(monotonic_progress(10, 20), 20);
  EXPECT_EQ(monotonic_progress(0, -5), 0);
  EXPECT_EQ(monotonic_progress(5, 5, 5), 5);
  // The top of the range is itself a legal value: the bounds are compared strictly and nothing is
  // added, so nothing can overflow.
  EXPECT_EQ(monotonic_progress(MAX, 0), MAX);
  struct Case {
    std::int64_t previous, reported, maximum;
  };
  // In turn: a report above the maximum, a negative stored value, a stored value above the
  // maximum, and a negative maximum.
  for (const Case& c : std::vector<Case>{{5, 6, 5}, {-1, 0, MAX}, {6, 0, 5}, {0, 0, -1}}) {
    SCOPED_TRACE(std::to_string(c.previous) + "," + std::to_string(c.reported));
    EXPECT_THAT([&] { monotonic_progress(c.previous, c.reported, c.maximum); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("job progress is outside the storage contract")));
  }
}

}  // namespace
}  // namespace vellox::desktop_core::jobs
