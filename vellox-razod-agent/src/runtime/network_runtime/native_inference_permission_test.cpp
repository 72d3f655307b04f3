/*
 * Exercises a captured permission against a real agent and its common state store: the fixture
 * admits an AI member, captures a requester context and then a permission, and polls it while
 * tests change what lies beneath. Changes go either through the agent, as a new admission or a
 * re-registration does, or straight into the lease table through a second connection. The stage
 * line on standard error is compared exactly, so a test shows which check refused and not merely
 * that one did. Time, hexadecimal text and policy equality are tested on the same fixture.
 */
#include "vellox-razod-agent/src/runtime/network_runtime/native_inference_permission.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/testing/ai_member.hpp"

namespace vellox_razod_agent::network_runtime::native_inference_permission {
namespace {

using Permission = std::shared_ptr<NativeInferencePermission>;

// The members at the end are built in declaration order and each needs the ones before it: the
// agent lives in the directory and starts at `now_`, and `admit()` uses both. Destruction runs
// backwards, so the agent goes before its directory.
class NativeInferencePermissionTest : public ::testing::Test {
 public:
  // A permission captured for the fixture's member.
  Permission captured() {
    auto context = agent_.capture_ai_requester_context(member_, now_);
    EXPECT_TRUE(std::holds_alternative<CommonComputeRequesterContext>(context));
    auto permission =
        capture(agent_, std::get<CommonComputeRequesterContext>(std::move(context)), member_, now_);
    EXPECT_TRUE(std::holds_alternative<Permission>(permission));
    return std::get<Permission>(std::move(permission));
  }
  // A fresh member session (the previous one is void), its lease row recorded.
  std::string admit() { return testing::admit_ai_member(agent_, now_); }
  std::optional<Error> poll(NativeInferencePermission& permission) {
    return permission.poll(agent_, now_);
  }
  // Edits the member's lease row behind the store's back, checks included.
  void edit_lease(const std::string& sql) {
    // The error object needs a starting kind because the open call takes it by reference.
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    const std::filesystem::path path = agent_.common_state_store()->path();
    auto store =
        platform_contract::CommonAgentStateStore::open_existing_resource_connection(path, error);
    auto& connection = store->connection();
    // Lets an edit write a row that the table's own CHECK constraints would refuse; the setting
    // belongs to this connection, not to the agent's.
    connection.execute("PRAGMA ignore_check_constraints=ON");
    connection.execute(sql);
    // An edit left in an open transaction would be invisible to the agent's connection, so the
    // next poll would still see the old row.
    if (connection.in_transaction()) connection.commit();
  }

  base::testing::TempDir dir_;
  const std::uint64_t now_ = testing::unix_now();
  SharedNetworkAgent agent_ = testing::agent_with_common_state(dir_.path(), now_);
  std::string member_ = admit();
};

TEST_F(NativeInferencePermissionTest, APollAcceptsTheSameLeaseAgainAndAChangedOneClosesForGood) {
  struct Case {
    const char* name;
    std::function<void(NativeInferencePermissionTest&)> change;
    const char* line;
  };
  const Case cases[] = {
      {"a higher generation with the same member session",
       [](NativeInferencePermissionTest& t) {
         // The session digest in the row stays the same while the generation rises, a pair that no
         // real renewal yields, as `admit()` brings a new session with its next generation.
         t.edit_lease("UPDATE product_leases SET generation=generation+1 WHERE namespace='ai'");
       },
       "native_inference_permission_failed stage=lease_sequence error=Cancelled\n"},
      {"the row gone",
       [](NativeInferencePermissionTest& t) {
         t.edit_lease("DELETE FROM product_leases WHERE namespace='ai'");
       },
       "native_inference_permission_failed stage=member_projection error=Cancelled\n"},
      {"a re-registration that drops the compute authorization",
       [](NativeInferencePermissionTest& t) {
         testing::SharedNetworkAgentAccess::admit_ai(t.agent_, std::nullopt, t.now_);
       },
       "native_inference_permission_failed stage=current_policy error=Cancelled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before this one left the row edited, deleted or without authorization, so each case
    // starts from a new admission and a new permission.
    member_ = admit();
    const Permission permission = captured();
    EXPECT_FALSE(poll(*permission));
    EXPECT_FALSE(poll(*permission));
    c.change(*this);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(poll(*permission), Error::Cancelled);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_TRUE(permission->closed());
    // Closed for good: the next poll fails at once, without a word.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(poll(*permission), Error::Cancelled);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(NativeInferencePermissionTest, ARenewedMemberSessionWithAHigherGenerationIsAccepted) {
  const Permission permission = captured();
  EXPECT_FALSE(poll(*permission));
  member_ = admit();  // a new session, its lease row at the next generation
  EXPECT_FALSE(poll(*permission));
  EXPECT_FALSE(permission->closed());
}

TEST_F(NativeInferencePermissionTest, TimeNeverGoesBackAndStopsBelowTwoToTheFiftyThird) {
  const Permission permission = captured();
  const std::uint64_t far = now_ + 100000;
  // The floor lies far beyond the clock and becomes the answer; the second call then asks with a
  // lower floor and must still get the higher value.
  EXPECT_EQ(std::get<std::uint64_t>(permission->time(far)), far);
  EXPECT_EQ(std::get<std::uint64_t>(permission->time(now_)), far);
  // Without a floor the time is one second past the capture advanced by the monotonic clock.
  const Permission fresh = captured();
  EXPECT_EQ(std::get<std::uint64_t>(fresh->time(0)), now_ + 1);
  // The value is 2^53 - 2. One second of ageing gives 2^53 - 1, and the extra second added to a
  // time without a floor gives 2^53, which is already refused.
  fresh->set_captured_unix_for_test(9007199254740990);
  fresh->age_for_test(std::chrono::seconds(1));
  EXPECT_EQ(std::get<Error>(fresh->time(0)), Error::Cancelled);
}

TEST_F(NativeInferencePermissionTest, MemberHexAndAContextWithoutPermission) {
  EXPECT_EQ(member_hex({}), std::string(64, '0'));
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0xa5;
  bytes[31] = 0x0f;
  EXPECT_EQ(member_hex(bytes), "a5" + std::string(60, '0') + "0f");
  ::testing::internal::CaptureStderr();
  // A null permission is refused before the agent looks at anything the permission would hold.
  EXPECT_FALSE(agent_.ipc_native_inference_permitted({}, now_, nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "native_inference_permission_rejected stage=missing_permission\n");
}

TEST_F(NativeInferencePermissionTest, SamePolicyHoldsOnlyBetweenOpenCapturesOfOneRegistration) {
  const Permission a = captured();
  const Permission b = captured();
  EXPECT_TRUE(same_policy(*a, *b));
  // Closing one side is enough to end the equality, though both captures still hold equal
  // registrations.
  b->close();
  EXPECT_FALSE(same_policy(*a, *b));
}

}  // namespace
}  // namespace vellox_razod_agent::network_runtime::native_inference_permission
