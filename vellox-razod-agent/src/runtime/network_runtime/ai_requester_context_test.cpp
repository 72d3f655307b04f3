/*
 * Exercises the capture and recheck of an AI requester context against a shared agent with a state
 * store in a temporary directory. The fixture builds the agent, admits the AI product and writes
 * the matching lease row; its tests then capture a context, change the state or the context, and
 * look at what the next check answers. A capture depends on both the admitted session and the
 * lease row, so both have to be in place before it. The last two tests cover the clock and path
 * helpers without an agent.
 */
#include "vellox-razod-agent/src/runtime/network_runtime/ai_requester_context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/testing/agent_access.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::network_runtime::ai_requester_context {
namespace {

using physical_resources::CommonAgentProduct;
using Access = network_runtime::testing::SharedNetworkAgentAccess;
using Error = CommonComputeRequesterError;

CommonComputeProductAuthorization ai_authorization(
    std::string installation = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f") {
  auto authorization = network_runtime::testing::authorization(NetworkProductNamespace::Ai);
  authorization.installation_id = std::move(installation);
  return authorization;
}

// A quarn owner with its common agent state, and the AI product admitted with its lease row
// recorded in that state as its content claim would.
class AiRequesterTest : public ::testing::Test {
 public:
  // make runs in the initializer list and uses dir_, n_ and now_, which therefore have to stay
  // declared above agent_. admit needs the finished agent, so it waits for the body.
  AiRequesterTest() : agent_(make(true)) { session_ = admit(ai_authorization()); }

  // Each call raises n_ once and uses it for both directories, so the first agent gets s1 and
  // state1, the second s2 and state2. No agent sees rows left by an earlier one.
  SharedNetworkAgent make(bool with_store) {
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(
            dir_.path() / ("s" + std::to_string(++n_)) / "agent-state.db", std::nullopt)));
    SharedNetworkAgent agent =
        SharedNetworkAgent::new_leased(std::move(downloads),
                                       NetworkProductRegistration::primary(
                                           NetworkProductNamespace::Quarn, "1.2.3", 7, "linux-x64"),
                                       now_);
    if (!with_store) return agent;
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    auto store = CommonAgentStateStore::open(
        dir_.path() / ("state" + std::to_string(n_)) / "common-agent-state.sqlite", error);
    return std::move(agent).with_common_state_store(std::move(store), now_);
  }
  std::string admit(const CommonComputeProductAuthorization& authorization) {
    const std::string session = Access::admit_ai(agent_, authorization, now_);
    // The row has to end in the same second as the entry admit_ai made; a row ending at now_ + 61
    // is one of the refusal cases below.
    record_lease(session, now_ + 60);
    return session;
  }
  std::unique_ptr<CommonAgentStateStore> reader() {
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    return CommonAgentStateStore::open_existing_resource_connection(
        agent_.common_state_store()->path(), error);
  }
  // ASSERT_TRUE only compiles in a function returning void, so the check sits here and not in
  // admit, which returns the session.
  void record_lease(const std::string& session, std::uint64_t expires) {
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    ASSERT_TRUE(reader()->record_owner_lease(CommonAgentProduct::Ai, session, expires, error));
  }
  // Edits the lease row behind the store's back, checks included.
  void edit_lease(const std::string& sql) {
    auto store = reader();
    auto& connection = store->connection();
    // SQLite keeps this setting per connection, so only the connection opened here may write
    // values that a CHECK constraint would reject.
    connection.execute("PRAGMA ignore_check_constraints=ON");
    connection.execute(sql);
    // An edit left in an open transaction would be rolled back when this connection closes, and
    // the agent would never see it.
    if (connection.in_transaction()) connection.commit();
  }
  RequesterContextResult capture() { return agent_.capture_ai_requester_context(session_, now_); }
  // When the capture was refused, std::get throws after the failed expectation, so a test cannot
  // run on with an empty context.
  CommonComputeRequesterContext captured() {
    auto result = capture();
    EXPECT_TRUE(std::holds_alternative<CommonComputeRequesterContext>(result));
    return std::get<CommonComputeRequesterContext>(std::move(result));
  }

  base::testing::TempDir dir_;
  int n_ = 0;
  const std::uint64_t now_ = network_runtime::testing::unix_now();
  SharedNetworkAgent agent_;
  std::string session_;
};

TEST_F(AiRequesterTest, ACaptureSnapshotsTheMemberAndStaysPermittedWhileNothingChanges) {
  const CommonComputeRequesterContext context = captured();
  ASSERT_TRUE(context.ai_permission);
  const AiRequesterPermission& permission = *context.ai_permission;
  EXPECT_EQ(context.authorization, ai_authorization());
  EXPECT_EQ(context.requester_root,
            *requester_root_for(agent_.common_state_store()->path().parent_path(),
                                NetworkProductNamespace::Ai, ai_authorization().installation_id));
  ASSERT_TRUE(context.resource_owner);
  EXPECT_EQ(context.resource_owner->owner_id(), *agent_.owner_identity());
  EXPECT_EQ(permission.owner_identity, *agent_.owner_identity());
  EXPECT_EQ(permission.lease.expires_unix, now_ + 60);
  EXPECT_EQ(permission.lease.product, CommonAgentProduct::Ai);
  EXPECT_EQ(permission.member_generation, agent_.member_generation().count);
  EXPECT_EQ(permission.captured_unix, now_);
  EXPECT_TRUE(policy_current(permission, agent_, context));
  // Checked twice because a passing check must not use the context up. One second later is still
  // inside the 60 second lease.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(agent_.ai_requester_context_permitted(session_, context, now_ + 1));
  }
  EXPECT_TRUE(agent_.ipc_common_compute_requester_context_permitted("ai", session_, context, now_));
  EXPECT_FALSE(
      agent_.ipc_common_compute_requester_context_permitted("quarn", session_, context, now_));
  // Two captures of one state are the same owner; the requester tracker follows quarn only.
  EXPECT_TRUE(CommonComputeRequesterContext::same_owner(context, captured()));
  const auto activity = agent_.ipc_common_compute_requester_activity("ai", session_, now_);
  EXPECT_EQ(std::get<common_compute_activity::CommonComputeActivityError>(activity),
            common_compute_activity::CommonComputeActivityError::Unavailable);
}

TEST_F(AiRequesterTest, CaptureRefusals) {
  struct Case {
    const char* name;
    std::function<void(AiRequesterTest&)> edit;
    Error error;
  };
  const std::vector<Case> cases = {
      {"lease row of generation 0",
       [](AiRequesterTest& t) {
         t.edit_lease("UPDATE product_leases SET generation=0 WHERE namespace='ai'");
       },
       Error::Unauthorized},
      {"expiry stored as text",
       [](AiRequesterTest& t) {
         // The trailing x keeps the value text: a column with integer affinity would turn a purely
         // numeric string back into an integer, and the row would be valid again.
         t.edit_lease("UPDATE product_leases SET expires_unix='" + std::to_string(t.now_ + 60) +
                      "x' WHERE namespace='ai'");
       },
       Error::Unauthorized},
      {"lease ending other than the entry",
       [](AiRequesterTest& t) { t.record_lease(t.session_, t.now_ + 61); }, Error::Unauthorized},
      {"lease of another session",
       [](AiRequesterTest& t) { t.record_lease(std::string(64, 'e'), t.now_ + 60); },
       Error::Unauthorized},
      {"no lease row",
       [](AiRequesterTest& t) { t.edit_lease("DELETE FROM product_leases WHERE namespace='ai'"); },
       Error::Unauthorized},
      {"authorization removed",
       [](AiRequesterTest& t) { t.session_ = Access::admit_ai(t.agent_, std::nullopt, t.now_); },
       Error::Unauthorized},
      {"no common state store",
       [](AiRequesterTest& t) {
         t.agent_ = t.make(false);
         // Calls admit_ai directly because the fixture's admit would also write a lease row
         // through a store this agent does not have.
         t.session_ = Access::admit_ai(t.agent_, ai_authorization(), t.now_);
       },
       Error::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Agent and session are replaced together, so an edit made by one case cannot reach the next.
    agent_ = make(true);
    session_ = admit(ai_authorization());
    // The capture has to succeed before the edit; otherwise the refusal below would not show that
    // the edit caused it.
    ASSERT_TRUE(std::holds_alternative<CommonComputeRequesterContext>(capture()));
    c.edit(*this);
    const auto result = capture();
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    EXPECT_EQ(std::get<Error>(result), c.error);
  }
  // The route's product rules.
  EXPECT_EQ(std::get<Error>(agent_.ipc_common_compute_requester_context("ai", std::nullopt, now_)),
            Error::Unauthorized);
  // agent_ is still the storeless one from the last case, yet the answer is Unauthorized and not
  // Unavailable, so the request is turned down before the missing store counts.
  EXPECT_EQ(std::get<Error>(agent_.capture_ai_requester_context(session_, MAX_UNIX + 1)),
            Error::Unauthorized);
}

TEST_F(AiRequesterTest, AFailedRecheckClosesEveryCopyForGood) {
  const CommonComputeRequesterContext context = captured();
  const CommonComputeRequesterContext copy = context;
  // A context whose requester directory is quarn's never matches the AI permission.
  CommonComputeRequesterContext quarn_root = context;
  // The installation id stays the same, so the product is the only difference between the two
  // directories.
  quarn_root.requester_root =
      *requester_root_for(agent_.common_state_store()->path().parent_path(),
                          NetworkProductNamespace::Quarn, ai_authorization().installation_id);
  EXPECT_FALSE(matches_context(*context.ai_permission, quarn_root));
  // matches_context above only compares. This check through the agent is the one that closes the
  // latch.
  EXPECT_FALSE(agent_.ai_requester_context_permitted(session_, quarn_root, now_));
  // The latch is shared: the untouched copies are closed too, and stay closed.
  EXPECT_FALSE(agent_.ai_requester_context_permitted(session_, context, now_));
  EXPECT_FALSE(agent_.ai_requester_context_permitted(session_, copy, now_));
  EXPECT_FALSE(CommonComputeRequesterContext::same_owner(context, captured()));
  // A renewed lease row (its generation moves) fails the next check of a fresh capture.
  const CommonComputeRequesterContext fresh = captured();
  // The new capture passes although the earlier one is closed: a latch belongs to one capture and
  // its copies, not to the session.
  EXPECT_TRUE(agent_.ai_requester_context_permitted(session_, fresh, now_));
  record_lease(session_, now_ + 60);
  EXPECT_FALSE(agent_.ai_requester_context_permitted(session_, fresh, now_));
  // The session itself is still good; a new capture picks up the renewed row and passes.
  EXPECT_TRUE(agent_.ai_requester_context_permitted(session_, captured(), now_));
}

TEST_F(AiRequesterTest, AnotherAuthorizationAdvancesTheFencesAndAnEqualOneDoesNot) {
  const CommonComputeRequesterContext before = captured();
  const std::uint64_t generation = agent_.member_generation().count;
  session_ = admit(ai_authorization());  // the same authorization again
  EXPECT_EQ(agent_.member_generation().count, generation);
  const CommonComputeRequesterContext same = captured();
  // The older permission is paired with the later context, which works because the second
  // admission left every compared value equal.
  EXPECT_TRUE(policy_current(*before.ai_permission, agent_, same));
  EXPECT_TRUE(same_policy(*before.ai_permission, *same.ai_permission));

  session_ = admit(ai_authorization("4f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"));
  EXPECT_EQ(agent_.member_generation().count, generation + 1);
  // The context still matches its own permission, so the fence decides: the agent now counts
  // generation + 1 while the permission holds generation.
  EXPECT_FALSE(policy_current(*before.ai_permission, agent_, before));
  const CommonComputeRequesterContext after = captured();
  EXPECT_TRUE(policy_current(*after.ai_permission, agent_, after));
  EXPECT_FALSE(same_allocation_owner(*before.ai_permission, *after.ai_permission));
  EXPECT_TRUE(same_allocation_owner(*after.ai_permission, *after.ai_permission));
  EXPECT_FALSE(agent_.ai_requester_context_permitted(session_, before, now_));
}

TEST(AiRequesterPermission, TheClockNeverRunsBackAndStopsBelowTwoToThe53) {
  AiRequesterPermission permission;
  // Captured 10 seconds ago at unix time 1000, so the steady clock puts the present at 1010 or
  // later. The caller's 5 lies before that and is ignored.
  permission.captured_at = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  permission.captured_unix = 1000;
  const auto advanced = current_time(permission, 5);
  ASSERT_TRUE(advanced);
  EXPECT_GE(*advanced, 1010u);
  // A caller's time ahead of the steady estimate wins: 5000 against about 1010.
  EXPECT_EQ(current_time(permission, 5000), 5000u);
  // Adding the 10 elapsed seconds gives 2^53 + 5, past the limit, so there is no time to report.
  permission.captured_unix = (std::uint64_t{1} << 53) - 5;
  EXPECT_EQ(current_time(permission, 0), std::nullopt);
  // Here the sum would wrap around to 6. It has to come back as no time at all, not as a very
  // early one.
  permission.captured_unix = UINT64_MAX - 3;
  EXPECT_EQ(current_time(permission, 0), std::nullopt);
}

// Doubled slashes, dot components and a trailing slash do not count, but an absolute path differs
// from a relative one. matches_context and policy_current rely on this for the requester and state
// directories.
TEST(AiRequesterPermission, PathsCompareByComponent) {
  EXPECT_TRUE(same_path("/a//b/./c", "/a/b/c"));
  EXPECT_TRUE(same_path("/a/b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/c"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
}

}  // namespace
}  // namespace vellox_razod_agent::network_runtime::ai_requester_context
