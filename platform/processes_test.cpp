#include "platform/processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process.hpp"

namespace platform::processes {
namespace {

TEST(Processes, RecordAndPathOfARunningProcess) {
  const std::optional<ProcessRecord> own = process_record(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->pid, ::getpid());
  EXPECT_EQ(own->parent_pid, ::getppid());
  EXPECT_EQ(own->uid, ::geteuid());
  EXPECT_EQ(own->real_uid, ::getuid());
  EXPECT_EQ(own->saved_uid, ::geteuid());
  EXPECT_EQ(process_record(::getpid()), own);  // the start time reads the same every time
  EXPECT_EQ(process_path(::getpid()), base::process::current_executable().string());

  const std::optional<ProcessRecord> parent = process_record(::getppid());
  ASSERT_TRUE(parent);
  EXPECT_LE(parent->start_seconds * 1000000 + parent->start_microseconds,
            own->start_seconds * 1000000 + own->start_microseconds);

  for (const pid_t missing : {0, -1, 0x3fffffff}) {
    EXPECT_EQ(process_record(missing), std::nullopt) << missing;
    EXPECT_EQ(process_path(missing), std::nullopt) << missing;
  }
}

}  // namespace
}  // namespace platform::processes
