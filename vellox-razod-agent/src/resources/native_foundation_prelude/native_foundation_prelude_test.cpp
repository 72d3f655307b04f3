#include "vellox-razod-agent/src/resources/native_foundation_prelude/native_foundation_prelude.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/native_foundation_prelude/testing/running_program.hpp"

namespace vellox_razod_agent::native_foundation_prelude {
namespace {

TEST(NativeFoundationPrelude, EachCustodyItReliesOnMustStillHold) {
  base::testing::TempDir dir;
  EXPECT_TRUE(testing::in_capturing_process([&] {
    testing::RuntimeCustody runtime;
    const std::optional<NativeFoundationPrelude> prelude =
        NativeFoundationPrelude::capture(runtime, testing::running_program(dir.path()));
    ASSERT_TRUE(prelude);
    EXPECT_EQ(prelude->revalidate_custody(), std::nullopt);

    // Another process holding the prelude it inherited is not the process that captured it.
    const pid_t child = ::fork();
    if (child == 0) {
      ::_exit(prelude->revalidate_custody() == PreludeFailure::IdentityChanged ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The runtime's custody is checked first, whatever else holds.
    runtime.holds = false;
    EXPECT_EQ(prelude->revalidate_custody(), PreludeFailure::RuntimeCustodyLost);
  }));
}

}  // namespace
}  // namespace vellox_razod_agent::native_foundation_prelude
