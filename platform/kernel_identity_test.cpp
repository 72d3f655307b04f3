/*
 * Runs the kernel lookups against real processes: this one, forked children and a socket pair
 * whose two ends it holds itself. The children are stopped at known points, by a pause, a pipe or
 * an unreaped exit, so that the state under test lasts long enough to be seen.
 */
#include "platform/kernel_identity.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/testing/processes.hpp"

namespace platform::kernel_identity {
namespace {

// Works in another process because it changes environment variables and the pid they must name.
// The exit codes 2 to 5 tell which check failed.
TEST(SocketActivation, TakesTheNamedInheritedDescriptorsOfThisProcessOnly) {
  EXPECT_TRUE(base::testing::in_other_process([] {
    ::setenv("LISTEN_FDS", "3", 1);
    ::setenv("LISTEN_FDNAMES", "other:PolicyReadback:PolicyReadback", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    // The wanted name stands second and third in the list, so descriptors 3 + 1 and 3 + 2 are
    // expected.
    const ActivatedSockets named = activate_sockets("PolicyReadback");
    if (named.error != 0 || named.descriptors != std::vector<int>{4, 5}) std::_Exit(2);
    if (activate_sockets("missing").error != ENOENT) std::_Exit(3);
    ::setenv("LISTEN_PID", std::to_string(::getppid()).c_str(), 1);  // meant for another
    if (activate_sockets("PolicyReadback").error != ESRCH) std::_Exit(4);
    ::unsetenv("LISTEN_PID");
    if (activate_sockets("PolicyReadback").error != ESRCH) std::_Exit(5);
  }));
}

TEST(MemoryStatusControl, AnswersCommandEightAndRefusesTheRest) {
  const MemoryStatusControl control = resolve_memory_status_control("memorystatus_control");
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(resolve_memory_status_control("other"), nullptr);
  MemoryLimitProperties properties;
  errno = 0;
  EXPECT_EQ(control(MEMORYSTATUS_CMD_GET_MEMLIMIT_PROPERTIES, ::getpid(), 0, &properties,
                    sizeof properties),
            0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(control(7, ::getpid(), 0, &properties, sizeof properties), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(control(MEMORYSTATUS_CMD_GET_MEMLIMIT_PROPERTIES, ::getpid(), 0, &properties, 8), -1);
  EXPECT_EQ(errno, EINVAL);
  // Pid 4194309 lies above the 2^22 ceiling for pids, so no process can have it and the call must
  // report ESRCH.
  EXPECT_EQ(control(MEMORYSTATUS_CMD_GET_MEMLIMIT_PROPERTIES, (1 << 22) + 5, 0, &properties,
                    sizeof properties),
            -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(PeerIdentity, TokenAndTaskNameNameThePeerProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // This process created both ends, so the peer's credentials are its own and can be compared with
  // getpid() and its relatives.
  const std::optional<AuditToken> token = peer_audit_token(pair[0]);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->pid(), ::getpid());
  EXPECT_EQ(token->euid(), ::geteuid());
  EXPECT_EQ(token->ruid(), ::getuid());
  const std::optional<UniqueIdentity> identity = unique_identity(::getpid());
  ASSERT_TRUE(identity);
  EXPECT_EQ(token->pid_version(), identity->version);
  // Masks out the low 22 bits, where unique_identity() puts the pid.
  EXPECT_EQ(identity->unique & ((1u << 22) - 1), static_cast<std::uint64_t>(::getpid()));
  ::close(pair[0]);
  ::close(pair[1]);

  base::testing::shed_freed_memory();
  const pid_t child = ::fork();
  // The child waits for a signal, so it is certain to be alive when the right is acquired and
  // first read.
  if (child == 0) {
    ::pause();
    std::_Exit(0);
  }
  std::optional<TaskNameRight> right = acquire_task_name(child);
  ASSERT_TRUE(right);
  EXPECT_EQ(task_name_pid(*right), child);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(task_name_pid(*right), std::nullopt);  // its process has ended
}

TEST(PeerIdentity, TheTaskExecutableFollowsItsProcessThroughExec) {
  // The pipe holds the child before its exec until the parent has compared the executable of the
  // plain fork.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  base::testing::shed_freed_memory();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char byte;
    // Blocks until the parent writes its byte. If the parent closes the pipe or dies first, read
    // gives 0 and the child leaves.
    if (::read(go[0], &byte, 1) != 1) std::_Exit(1);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(go[0]);
  const std::optional<TaskNameRight> right = acquire_task_name(child);
  ASSERT_TRUE(right);
  const auto identity_of = [](const char* path) {
    struct stat status {};
    EXPECT_EQ(::stat(path, &status), 0);
    return base::FileIdentity{.device = status.st_dev, .inode = status.st_ino};
  };
  EXPECT_EQ(task_executable(*right), identity_of("/proc/self/exe"));  // the fork runs this program
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  const base::FileIdentity sleep = identity_of("/bin/sleep");
  // The exec happens some time after the write, so the result is polled for up to 500 * 10 ms,
  // about five seconds.
  for (int i = 0; i < 500 && task_executable(*right) != sleep; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(task_executable(*right), sleep);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(task_executable(*right), std::nullopt);
  ::close(go[1]);
}

TEST(BootSession, IsAUuidOfThisBoot) {
  const std::optional<BootSession> session = boot_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->platform, "linux");
  // 32 hex digits and 4 hyphens; a line feed left at the end would make it 37.
  EXPECT_EQ(session->uuid.size(), 36u);
  EXPECT_EQ(boot_session()->uuid, session->uuid);
}

TEST(ProcessLife, TellsRunningExitedAndReapedProcessesApart) {
  const ProcessLife self = process_life(::getpid());
  EXPECT_EQ(self.state, ProcessLife::State::Running);
  EXPECT_EQ(self.group, ::getpgrp());
  EXPECT_EQ(self.start_ticks, unique_identity(::getpid())->start_ticks);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, which keeps it a zombie for the next
  // check.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process_life(child).state, ProcessLife::State::Zombie);
  int status = 0;
  ::waitpid(child, &status, 0);
  // waitpid has reaped the child, so its /proc folder is gone.
  EXPECT_EQ(process_life(child).state, ProcessLife::State::Absent);
  // Pid 0 is refused before /proc is consulted, hence Unreadable and not Absent.
  EXPECT_EQ(process_life(0).state, ProcessLife::State::Unreadable);
}

}  // namespace
}  // namespace platform::kernel_identity
