// A durable mutation's transition killed at every step it takes on the database, and cut off by a
// power loss there: the store opens again with the mutation as it was or as the transition left
// it, never anything between, and a transition reported done survives the cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"

namespace vellox_razod_agent::platform_contract {
namespace {

namespace fs = std::filesystem;
using Kind = CommonAgentStateError::Kind;

// Whole Unix seconds. The two times differ by 60 so that the updated time in the observed line
// also tells the old state from the new one, 1800000000 against 1800000060.
constexpr std::uint64_t PREPARED_AT = 1'800'000'000;
constexpr std::uint64_t COMMITTED_AT = PREPARED_AT + 60;

// Throws instead of asserting, because a gtest ASSERT can only be used in a function that returns
// void.
std::unique_ptr<CommonAgentStateStore> open_store(const fs::path& path) {
  CommonAgentStateError error(Kind::Storage);
  auto store = CommonAgentStateStore::open(path, error);
  if (!store) throw std::runtime_error("the store did not open: " + error.debug_name());
  return store;
}

// What the store says of the mutation, as one line.
std::string observed(CommonAgentStateStore& store) {
  StateError error;
  const auto record = store.mutation(physical_resources::CommonAgentProduct::Quarn, "m-1", error);
  if (error) throw std::runtime_error("the mutation did not read: " + error->debug_name());
  if (!record) throw std::runtime_error("the mutation is gone");
  // Lifecycle, time, authority and digest go into one line so that a half-applied change matches
  // neither state: "COMMITTED 1800000000 ..." is neither the old line nor the new one.
  return std::string(lifecycle_text(record->lifecycle)) + " " +
         std::to_string(record->updated_unix) + " " + record->authority_id + " " +
         record->value_sha256 + "\n";
}

TEST(DurableMutationCrash, ATransitionKilledAnywhereLeavesTheStoreAtTheOldOrTheNewState) {
  base::testing::TempDir dir;
  const fs::path workspace = dir.path() / "workspace";
  const fs::path database = workspace / "state-v1" / "common-agent-state.sqlite";
  // The tree the harness compares holds what the reopened store reports.
  const fs::path seen = workspace / "seen";
  fs::create_directories(workspace);
  // Opens the store afresh, so the line comes from what is on disk and not from the connection
  // that made the change. The temporary store is closed once the line has been written.
  const auto write_seen = [&] {
    base::testing::write_file(seen / "mutation", observed(*open_store(database)));
  };
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = seen,
      .setup =
          [&] {
            auto store = open_store(database);
            CommonAgentStateError error(Kind::Storage);
            // A failed assertion leaves only this lambda, so the rest of the setup is then
            // skipped.
            ASSERT_TRUE(store->prepare_durable_mutation(
                {.authority_id = "auth-1",
                 .format = "vellox-common-agent-mutation-prepare",
                 .mutation_id = "m-1",
                 .product = physical_resources::CommonAgentProduct::Quarn,
                 .value_sha256 = std::string(64, 'c'),
                 .version = 1},
                PREPARED_AT, error));
            // Closes the first store before write_seen opens the database a second time.
            store.reset();
            fs::create_directories(seen);
            write_seen();
          },
      .operation =
          [&] {
            auto store = open_store(database);
            CommonAgentStateError error(Kind::Storage);
            const auto record = store->transition_durable_mutation(
                {.format = "vellox-common-agent-mutation-transition",
                 .lifecycle = DurableMutationLifecycle::Committed,
                 .mutation_id = "m-1",
                 .product = physical_resources::CommonAgentProduct::Quarn,
                 .version = 1},
                COMMITTED_AT, error);
            // A refused transition must not look like a finished one, so it ends the operation by
            // throwing before the report is written.
            if (!record) throw std::runtime_error("the transition failed: " + error.debug_name());
            store.reset();
            write_seen();
          },
      .recover = write_seen,
      .stop_at = base::FsOperation::Change,
      .durable_on_return = true,
      .stop_path_contains = "common-agent-state",
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  // The report left after the last run must show the new time, with authority and digest as they
  // were prepared.
  EXPECT_EQ(base::testing::read_file(seen / "mutation"),
            "COMMITTED " + std::to_string(COMMITTED_AT) + " auth-1 " + std::string(64, 'c') + "\n");
  // Without these counts the test could pass emptily: a path filter that matched nothing would
  // give no stop points and so no failures. Both the old and the new end state must have been
  // reached.
  EXPECT_GT(outcome.points, 3u);
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
  EXPECT_GT(outcome.power_cut_old, 0u);
}

}  // namespace
}  // namespace vellox_razod_agent::platform_contract
