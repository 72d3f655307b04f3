/*
 * Runs the real election, file lock and state store in a temporary directory, with only the
 * machine figures fixed. The tests open a startup, reopen it, swap the root's parent for a
 * symbolic link, block the store, and watch the lock follow the custody record. Tests that need a
 * boot identity are skipped where the system gives none.
 */
#include "vellox-razod-agent/src/resources/common_runtime_startup/common_runtime_startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"

namespace vellox_razod_agent::common_runtime_startup {
namespace {

namespace fs = std::filesystem;
namespace sro = shared_runtime_owner;
using resource_preferences::CommonResourcePreferencesError;

// Keeps activation independent of the load, memory and graphics hardware of the machine that runs
// the tests.
StartupSeams fixed() { return {.owner = common_compute_resources::testing::fixed_seams()}; }

// Tells whether some other descriptor holds the root's lock, by trying to take it without waiting.
bool lock_is_held(const fs::path& root) {
  // flock belongs to the open file description, so this separate open conflicts with the owner's
  // lock even inside one process. If the attempt succeeds instead, closing the descriptor gives
  // the lock back.
  const int fd = ::open((root / "owner.lock").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

class CommonRuntimeStartupTest : public ::testing::Test {
 protected:
  // Canonical, so that no link in the temporary path itself can upset custody. The extra "outer"
  // level gives the tests a parent they can rename and replace while the root stays whole.
  CommonRuntimeStartupTest() : root_(fs::canonical(dir_.path()) / "outer" / "shared") {}

  // Unwraps two nested variants: the election may fail, or succeed without making this caller the
  // owner. Either case yields null.
  std::shared_ptr<sro::SharedRuntimeOwner> elect() {
    auto result = sro::elect_shared_runtime(root_, std::string(64, 'a'), 2);
    auto* election = std::get_if<sro::SharedRuntimeElection>(&result);
    if (election == nullptr) return nullptr;
    auto* owner = std::get_if<std::shared_ptr<sro::SharedRuntimeOwner>>(election);
    return owner != nullptr ? *owner : nullptr;
  }

  base::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(CommonRuntimeStartupTest, OpenActivatesTheResourceOwnerOverTheCommonAgentState) {
  if (!native_boot_identity::NativeBootIdentity::current()) GTEST_SKIP() << "no boot identity";
  std::string first_epoch;
  {
    // The elected handle is passed as a temporary, so nothing outside the startup keeps it.
    // Leaving this block releases the root, which lets the second election below win it.
    auto opened = CommonRuntimeStartup::open(elect(), 1'800'000'000, fixed());
    ASSERT_TRUE(std::holds_alternative<CommonRuntimeStartup>(opened))
        << debug_name(std::get<CommonRuntimeStartupError>(opened));
    auto& startup = std::get<CommonRuntimeStartup>(opened);
    EXPECT_TRUE(fs::is_regular_file(root_ / "state-v1" / "common-agent-state.sqlite"));
    first_epoch = startup.owner_epoch();
    EXPECT_TRUE(sro::valid_token(first_epoch));  // 64 lower-case hexadecimal digits
    EXPECT_TRUE(startup.custody()->revalidate());
    CommonResourcePreferencesError error{};
    EXPECT_TRUE(startup.resource_owner().resource_preferences(error));
    EXPECT_FALSE(startup.store().verify_resource_owner(first_epoch));
  }
  auto again = CommonRuntimeStartup::open(elect(), 1'800'000'100, fixed());
  ASSERT_TRUE(std::holds_alternative<CommonRuntimeStartup>(again));
  // Same root and same process, yet the epoch differs: each opening makes its own.
  EXPECT_NE(std::get<CommonRuntimeStartup>(again).owner_epoch(), first_epoch);
}

TEST_F(CommonRuntimeStartupTest, ALostSharedRootStopsOpenAndEveryLaterOperation) {
  if (!native_boot_identity::NativeBootIdentity::current()) GTEST_SKIP() << "no boot identity";
  auto opened = CommonRuntimeStartup::open(elect(), 1'800'000'000, fixed());
  ASSERT_TRUE(std::holds_alternative<CommonRuntimeStartup>(opened));
  // Taken while custody still holds, to show that a handle given out earlier stops working too.
  const auto resource_owner = std::get<CommonRuntimeStartup>(opened).resource_owner();
  const fs::path outer = root_.parent_path();
  // After the rename and the link, the old path still leads to the same files. Custody must
  // therefore notice the changed path, as merely finding the files there would prove nothing.
  fs::rename(outer, outer.string() + ".moved");
  fs::create_directory_symlink(outer.string() + ".moved", outer);
  EXPECT_FALSE(std::get<CommonRuntimeStartup>(opened).custody()->revalidate());
  CommonResourcePreferencesError error{};
  auto copy = resource_owner;
  EXPECT_FALSE(copy.resource_preferences(error));

  // A fresh owner whose root is replaced before open never reaches the state store.
  root_ = fs::canonical(dir_.path()) / "second" / "shared";
  // A different root, so this election does not compete with the owner that the first startup
  // still holds.
  auto owner = elect();
  ASSERT_TRUE(owner);
  fs::rename(root_.parent_path(), root_.parent_path().string() + ".moved");
  fs::create_directory_symlink(root_.parent_path().string() + ".moved", root_.parent_path());
  const auto refused = CommonRuntimeStartup::open(owner, 1'800'000'000, fixed());
  ASSERT_TRUE(std::holds_alternative<CommonRuntimeStartupError>(refused));
  EXPECT_EQ(std::get<CommonRuntimeStartupError>(refused),
            CommonRuntimeStartupError::NativeIdentity);
  // The path now runs through the link into the moved directory, so this also shows that nothing
  // was created there.
  EXPECT_FALSE(fs::exists(root_ / "state-v1"));
}

TEST_F(CommonRuntimeStartupTest, AStoreThatCannotOpenIsAStateFailureAndLeavesNothing) {
  if (!native_boot_identity::NativeBootIdentity::current()) GTEST_SKIP() << "no boot identity";
  auto owner = elect();
  ASSERT_TRUE(owner);
  // Made after the election, so the owner itself is valid and the refusal comes from activation. A
  // state directory with this entry but no database makes the store fail to open.
  fs::create_directories(root_ / "state-v1" / "native-pool");
  const auto refused = CommonRuntimeStartup::open(owner, 1'800'000'000, fixed());
  ASSERT_TRUE(std::holds_alternative<CommonRuntimeStartupError>(refused));
  EXPECT_EQ(display_text(std::get<CommonRuntimeStartupError>(refused)),
            "common_runtime_startup_state_unavailable");
  // The refused opening must not leave a new database behind.
  EXPECT_FALSE(fs::exists(root_ / "state-v1" / "common-agent-state.sqlite"));
}

TEST_F(CommonRuntimeStartupTest, CustodyBindsOneBootAndKeepsTheOwnerAlive) {
  const auto boot = native_boot_identity::NativeBootIdentity::current();
  if (!boot) GTEST_SKIP() << "no boot identity";
  native_process_scope::NativeScopeError error{};
  const auto scope = native_process_scope::NativeProcessScope::capture_current_process(error);
  ASSERT_TRUE(scope);
  auto owner = elect();
  ASSERT_TRUE(owner);
  // The scope and owner are the same as in the record below; only the boot text changes, so the
  // boot comparison decides. The temporary record takes a copy of the handle and drops it at the
  // end of the statement.
  EXPECT_FALSE(CommonRuntimeCustody(*scope, std::string(64, '0'), owner).revalidate());
  // Moving owner in, rather than copying it, is what makes the lock checks below meaningful.
  auto custody = std::make_shared<CommonRuntimeCustody>(*scope, boot->sha256, std::move(owner));
  EXPECT_TRUE(custody->revalidate());
  // The record's handle is now the owner's last one: the lock stays held until it goes.
  EXPECT_TRUE(lock_is_held(root_));
  custody.reset();
  EXPECT_FALSE(lock_is_held(root_));
}

TEST(CommonRuntimeStartupErrors, DisplayCodes) {
  EXPECT_EQ(display_text(CommonRuntimeStartupError::NativeIdentity),
            "common_runtime_startup_native_identity_unavailable");
  EXPECT_EQ(display_text(CommonRuntimeStartupError::Recovery),
            "common_runtime_startup_recovery_unconfirmed");
  EXPECT_EQ(debug_name(CommonRuntimeStartupError::Recovery), "Recovery");
}

}  // namespace
}  // namespace vellox_razod_agent::common_runtime_startup
