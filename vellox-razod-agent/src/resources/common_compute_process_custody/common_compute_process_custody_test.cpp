/*
 * Runs real programs through the spawn and the end of an owned process and checks the outcome
 * against the kernel's own view of pids, groups and sessions. Several scripts print the pids of
 * what they start, so a test can follow those processes after the leader is gone. A `read line` in
 * a script holds the leader until the test writes a newline, which fixes the order of events
 * without sleeping. The last test runs the same course with a resource claim bound to the scope.
 */
#include "vellox-razod-agent/src/resources/common_compute_process_custody/common_compute_process_custody.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"

namespace vellox_razod_agent::common_compute_process_custody {
namespace {

namespace nps = native_process_scope;
using namespace std::chrono_literals;

// The agent is the child subreaper of what it starts, as its start-up makes it.
class OwnedProcess : public ::testing::Test {
 protected:
  // The setting belongs to the whole process, so once per suite is enough. Without it orphaned
  // grandchildren would be reparented elsewhere, and this process could not reap them.
  static void SetUpTestSuite() { ASSERT_TRUE(base::process::become_child_subreaper()); }
};

// Reads one byte at a time so that nothing after the newline is consumed: a second call gets the
// next line whole. End of file also ends the line.
std::string read_line(base::UniqueFd& fd) {
  std::string line;
  char c = 0;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Blocks until every holder of the pipe's write end has closed it, so it suits only runners that
// finish their output by themselves.
std::string read_all(base::UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

RunnerCommand shell(const std::string& script) {
  RunnerCommand command("/bin/sh");
  command.arg("-c").arg(script);
  return command;
}

std::unique_ptr<OwnedRunnerProcess> start(const RunnerCommand& command) {
  OwnedProcessError error{};
  auto process = OwnedRunnerProcess::spawn(command, error);
  EXPECT_TRUE(process);
  return process;
}

// A live process, not a zombie.
bool alive(pid_t pid) {
  const auto table = base::process::process_table();
  // An unreadable table counts as alive, so a check that a process is dead cannot pass without
  // evidence.
  if (!table) return true;
  for (const base::process::ProcessEntry& entry : *table) {
    if (entry.pid == pid) return !entry.zombie;
  }
  return false;
}
// Stricter than a process not being alive: signal 0 still reaches a zombie, so ESRCH shows that
// the process was reaped as well.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool root_has_exited(OwnedRunnerProcess& process) {
  // Both false and none keep the polling going; only a definite exit ends it.
  return base::testing::eventually([&] { return process.root_exited() == std::optional(true); });
}

// Lets a runner waiting on its standard input go on.
void release(OwnedRunnerProcess& process) {
  ASSERT_EQ(::write(process.stdin_pipe().get(), "\n", 1), 1);
}

// A runner that starts a grandchild which leaves the runner's group and session (a double fork,
// then setsid) and prints the grandchild's pid.
const std::string ESCAPING = "( /usr/bin/setsid /bin/sh -c 'echo $$; exec /bin/sleep 30' & ); ";

TEST_F(OwnedProcess, TheCommandHasAnEmptyEnvironmentAndNoStandardError) {
  RunnerCommand env("/usr/bin/env");
  env.env("ONLY", "1");
  auto listed = start(env);
  ASSERT_TRUE(listed);
  // A single line of output shows that nothing of the test's own environment was passed on.
  EXPECT_EQ(read_all(listed->stdout_pipe()), "ONLY=1\n");
  RunnerCommand none("/usr/bin/env");
  auto empty = start(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_all(empty->stdout_pipe()), "");
  RunnerCommand error_link("/usr/bin/readlink");
  // The link is resolved by the program itself, so it names what the child has as standard error.
  error_link.arg("/proc/self/fd/2");
  auto link = start(error_link);
  ASSERT_TRUE(link);
  EXPECT_EQ(read_all(link->stdout_pipe()), "/dev/null\n");
  // Its standard input is the caller's pipe.
  auto cat = start(RunnerCommand("/bin/cat"));
  ASSERT_TRUE(cat);
  ASSERT_EQ(::write(cat->stdin_pipe().get(), "abc", 3), 3);
  // cat ends only at end of file, so without this close the read below would never return.
  cat->stdin_pipe().reset();
  EXPECT_EQ(read_all(cat->stdout_pipe()), "abc");
  // The end of its output is not its end (it closes standard output before it exits): the scope's
  // end kills whatever still runs, so wait for it to finish on its own first.
  ASSERT_TRUE(root_has_exited(*cat));
  OwnedProcessError error{};
  EXPECT_TRUE(cat->terminate_and_wait(error).value_or(base::process::ExitStatus{}).success());
}

TEST_F(OwnedProcess, AMissingProgramDoesNotStartAndAnEnclosureIsRefused) {
  OwnedProcessError error{};
  EXPECT_FALSE(OwnedRunnerProcess::spawn(RunnerCommand("/nonexistent/runner"), error));
  EXPECT_EQ(error, OwnedProcessError::StartFailed);
  const Enclosure enclosure = std::make_shared<std::mutex>();
  // Preset to the other value, so that the check below shows the refusal really wrote its own
  // error.
  error = OwnedProcessError::StartFailed;
  EXPECT_FALSE(OwnedRunnerProcess::spawn_with_enclosure(shell("exit 0"), enclosure, error));
  EXPECT_EQ(error, OwnedProcessError::Failed);
  EXPECT_TRUE(enclosure->try_lock());  // taken and given back
  // A mutex must not be destroyed while locked, and the try_lock above took it.
  enclosure->unlock();
}

TEST_F(OwnedProcess, TheLeaderLeadsItsGroupAndExitsWithoutBeingReapedUntilTheEnd) {
  auto process = start(shell("read line; exit 4"));
  ASSERT_TRUE(process);
  EXPECT_EQ(::getpgid(process->pid()), process->pid());
  // The script is still waiting in `read line`, so it cannot have exited yet.
  EXPECT_EQ(process->root_exited(), std::optional(false));
  const auto scope = process->resource_scope();
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->scope, nps::NativeScopeKind::PosixProcessGroup);
  EXPECT_EQ(process->resource_scope(), scope);
  ASSERT_EQ(::write(process->stdin_pipe().get(), "\n", 1), 1);
  ASSERT_TRUE(root_has_exited(*process));
  EXPECT_EQ(process->root_exited(), std::optional(true));
  EXPECT_FALSE(gone(process->pid()));  // still unreaped
  OwnedProcessError error{};
  const auto status = process->terminate_and_wait(error);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 4);
  EXPECT_TRUE(gone(process->pid()));
  EXPECT_EQ(process->root_exited(), std::optional(true));
  EXPECT_EQ(process->terminate_and_wait(error)->code, 4);  // no signal, no wait
  // The scope was captured before the reap and is still handed out after it.
  EXPECT_EQ(process->resource_scope(), scope);
}

TEST_F(OwnedProcess, AGroupMemberThatOutlivesItsLeaderKeepsTheGroupBusyUntilTheEnd) {
  // A shell run this way has no job control, so the background sleep stays in the leader's group.
  // `$!` is its pid, printed before the leader waits for its newline.
  auto process = start(shell("/bin/sleep 30 & echo $!; read line; exit 3"));
  ASSERT_TRUE(process);
  const pid_t member = static_cast<pid_t>(std::stol(read_line(process->stdout_pipe())));
  const auto scope = process->resource_scope();  // captured while the leader runs
  ASSERT_TRUE(scope);
  release(*process);
  ASSERT_TRUE(root_has_exited(*process));
  // The leader is a zombie by now and does not count; the sleep alone keeps the group busy.
  EXPECT_EQ(NativeScope::quiescent(process->process_group()), std::optional(false));
  nps::NativeScopeError scope_error{};
  const auto seen = nps::observe_quiescence(*scope, scope_error);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->quiescent);
  OwnedProcessError error{};
  const auto status = process->terminate_and_wait(error);
  ASSERT_TRUE(status);
  // The leader had already exited by itself, and a SIGKILL sent to a zombie does not change its
  // status, so the code is still 3.
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(alive(member));
  EXPECT_EQ(NativeScope::quiescent(process->process_group()), std::optional(true));
}

// The grandchild left the group and the session: the group alone reads empty, the scope does not,
// and the end finds it, kills it and collects it.
TEST_F(OwnedProcess, ADescendantThatLeftTheGroupKeepsTheScopeBusyAndIsEndedWithIt) {
  // In the first round the leader exits and leaves the grandchild as an orphan; in the second the
  // leader becomes a sleep and lives until the end kills it.
  for (const bool leader_stays : {false, true}) {
    SCOPED_TRACE(leader_stays);
    auto process =
        start(shell(ESCAPING + (leader_stays ? "exec /bin/sleep 30" : "read line; exit 0")));
    ASSERT_TRUE(process);
    const pid_t escaped = static_cast<pid_t>(std::stol(read_line(process->stdout_pipe())));
    ASSERT_TRUE(base::testing::eventually([&] { return ::getsid(escaped) == escaped; }));
    const auto scope = process->resource_scope();
    ASSERT_TRUE(scope);
    if (!leader_stays) {
      release(*process);
      ASSERT_TRUE(root_has_exited(*process));
      // Waits until the orphan has this process as its parent, the state in which the scope has to
      // find it. An unreadable table counts as not there yet.
      ASSERT_TRUE(base::testing::eventually([&] {
        const auto table = base::process::process_table();
        for (const auto& entry : table.value_or(std::vector<base::process::ProcessEntry>{})) {
          if (entry.pid == escaped) return entry.parent == ::getpid();
        }
        return false;
      }));
      // Without a start time only group membership is looked at, so this form reports quiet while
      // the grandchild still runs.
      EXPECT_EQ(NativeScope::quiescent(process->process_group()), std::optional(true));
    }
    // The same group with the leader's start ticks, taken from the captured scope, also counts
    // descendants outside the group.
    EXPECT_EQ(NativeScope::quiescent(process->process_group(),
                                     std::get<nps::LinuxBirth>(scope->birth).ticks),
              std::optional(false));
    nps::NativeScopeError scope_error{};
    const auto seen = nps::observe_quiescence(*scope, scope_error);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->quiescent);
    OwnedProcessError error{};
    const auto status = process->terminate_and_wait(error);
    ASSERT_TRUE(status);
    EXPECT_TRUE(gone(escaped));  // killed and reaped
    EXPECT_TRUE(nps::observe_quiescence(*scope, scope_error).value_or(nps::Quiescence{}).quiescent);
  }
}

TEST_F(OwnedProcess, ARunnerKilledMidRunIsEndedWithEverythingItStarted) {
  auto process = start(shell(ESCAPING + "/bin/sleep 30 & echo $!; exec /bin/sleep 30"));
  ASSERT_TRUE(process);
  // The two lines come in either order; the grandchild is the one that leads its own session.
  pid_t escaped = static_cast<pid_t>(std::stol(read_line(process->stdout_pipe())));
  pid_t member = static_cast<pid_t>(std::stol(read_line(process->stdout_pipe())));
  // setsid makes the grandchild the leader of a new group. With leader 100, member 103 and
  // grandchild 102, a `member` read as 102 has group 102 and is swapped, while 103 has group 100
  // and stays.
  if (::getpgid(member) == member) std::swap(escaped, member);
  ASSERT_EQ(::getpgid(member), process->process_group());
  ASSERT_EQ(::getsid(escaped), escaped);
  // Only the leader is hit here; the member and the grandchild live on and are left for the end to
  // find.
  ASSERT_EQ(::kill(process->pid(), SIGKILL), 0);
  ASSERT_TRUE(root_has_exited(*process));
  OwnedProcessError error{};
  const auto status = process->terminate_and_wait(error);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(alive(member));
  EXPECT_TRUE(gone(escaped));
}

TEST_F(OwnedProcess, ARunnerThatIgnoresTerminationIsKilled) {
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM too. The `ready`
  // line shows that the trap is set before the test sends the signal.
  auto process = start(shell("trap '' TERM; echo ready; exec /bin/sleep 30"));
  ASSERT_TRUE(process);
  EXPECT_EQ(read_line(process->stdout_pipe()), "ready");
  ASSERT_EQ(::kill(process->pid(), SIGTERM), 0);
  // Gives a wrongly delivered SIGTERM time to take effect before the leader is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(process->root_exited(), std::optional(false));
  const auto began = std::chrono::steady_clock::now();
  OwnedProcessError error{};
  const auto status = process->terminate_and_wait(error);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(OwnedProcess, DroppingTheProcessEndsItsScope) {
  pid_t escaped = 0;
  pid_t leader = 0;
  {
    // Nothing ends this process explicitly: leaving the block runs the destructor, which kills and
    // reaps the scope.
    auto process = start(shell(ESCAPING + "exec /bin/sleep 30"));
    ASSERT_TRUE(process);
    escaped = static_cast<pid_t>(std::stol(read_line(process->stdout_pipe())));
    leader = process->pid();
  }
  // Checked without polling, since the destructor returns only after its wait.
  EXPECT_TRUE(gone(escaped));
  EXPECT_TRUE(gone(leader));
}

// The claim of a runner whose grandchild escaped its group is released only once nothing of its
// scope lives.
TEST_F(OwnedProcess, TheClaimIsReleasedOnlyWhenNothingOfTheScopeLives) {
  namespace ccr = common_compute_resources;
  base::testing::TempDir dir;
  ccr::ActivationFailure failure{};
  auto state = ccr::activate_common_state(dir.path(), ccr::testing::fixed_seams(), nullptr,
                                          std::nullopt, failure);
  ASSERT_TRUE(state);
  physical_resources::ResourceError resource_error{};
  auto claim = state->owner.reserve_resident_with_identity(
      ccr::CommonAgentProduct::Quarn, std::string(64, 'c'), std::nullopt,
      {.cpu_threads = 4, .ram_bytes = ccr::testing::GIB, .gpu_id = std::nullopt, .gpu_bytes = 0},
      false, resource_error);
  ASSERT_TRUE(claim) << physical_resources::debug_name(resource_error);
  // The claim is told of the spawn before the runner starts and is bound once the scope is known.
  // A false result is the good one for these calls, as for `finish` below.
  ASSERT_FALSE(claim->begin_spawn());
  auto process = start(shell(ESCAPING + "read line; exit 0"));
  ASSERT_TRUE(process);
  const pid_t escaped = static_cast<pid_t>(std::stol(read_line(process->stdout_pipe())));
  const auto scope = process->resource_scope();
  ASSERT_TRUE(scope);
  ASSERT_FALSE(claim->bind(*scope));
  release(*process);
  ASSERT_TRUE(root_has_exited(*process));
  // The leader is gone and its group empty, yet the grandchild lives: no proof, no release.
  nps::NativeScopeError scope_error{};
  const auto seen = nps::observe_quiescence(*scope, scope_error);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->quiescent);
  // The refusal does not use up the claim: the same object finishes further down, once the scope
  // has ended.
  EXPECT_EQ(claim->finish(), physical_resources::ResourceError::RecoveryRequired);
  const auto proof = nps::terminate_owned_scope(*process, scope_error);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(gone(escaped));
  // The proof from ending the scope has to be on the claim before `finish` is tried again.
  claim->set_release_custody_sha256(*proof);
  EXPECT_FALSE(claim->finish());
  // Read back from the store, so the release is checked as recorded and not only as the claim
  // reports it.
  const auto row =
      state->store->physical_resource_claim(claim->stored().request.reservation_id, resource_error);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->lifecycle, physical_resources::ResourceLifecycle::Released);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_process_custody
