// Child programs whose work the agent must account for and be able to stop completely: installed
// compute runners, the AI consumer, the resident inference engine, localize workers and the device
// signer's broker child. Each starts as the leader of a new process group; its process scope binds
// resource claims; its end kills the whole scope and reaps the leader within a bounded wait.
//
// A process may leave its group (setsid, setpgid, a double fork); with the agent set as child
// subreaper at start-up such a descendant is reparented to the agent, and the scope counts it
// (native_process_scope::live_scope_processes): a scope is quiescent only once none of its
// processes lives, and an end signals them too.
//
// Each owned process is used by one thread at a time. Waits poll every 10 ms; the only blocking
// wait is the final reap of a leader that has exited once its scope is quiescent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/process.hpp"
#include "vellox-razod-agent/src/resources/common_compute_process_custody/runner_command.hpp"
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"

namespace vellox_razod_agent::common_compute_process_custody {

// The program did not start (the system's error is dropped), or any other failure: the child does
// not lead its own group, an enclosure was passed, a wait or signal failed, the deadline passed,
// the scope is not quiescent.
enum class OwnedProcessError : std::uint8_t { StartFailed, Failed };

// The enclosure a caller may hand in for a native child; its lock is only taken and released.
using Enclosure = std::shared_ptr<std::mutex>;

struct NativeScope {
  // Whether no live process is left in the process group (zombies are not alive). None when the
  // process table cannot be read or the group id is below 2.
  static std::optional<bool> quiescent(pid_t group);
  // Whether nothing of the scope of the group led by a process started at `leader_start_ticks`
  // lives: no member of the group and no descendant of it, reparented ones included.
  static std::optional<bool> quiescent(pid_t group, std::uint64_t leader_start_ticks);
};

class OwnedRunnerProcess final : public native_process_scope::OwnedRunner {
 public:
  static std::unique_ptr<OwnedRunnerProcess> spawn(const RunnerCommand& command,
                                                   OwnedProcessError& error);
  // Refuses any enclosure without starting anything.
  static std::unique_ptr<OwnedRunnerProcess> spawn_with_enclosure(const RunnerCommand& command,
                                                                  const Enclosure& enclosure,
                                                                  OwnedProcessError& error);
  // Ends the scope once more (its outcome ignored) and closes the pipes still open; a scope that
  // did not end within that wait is left to the claim's recovery.
  ~OwnedRunnerProcess() override;
  OwnedRunnerProcess(const OwnedRunnerProcess&) = delete;
  OwnedRunnerProcess& operator=(const OwnedRunnerProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  pid_t process_group() const { return child_.pid(); }
  // The parent's ends of the child's standard input and output; the caller may take them.
  base::UniqueFd& stdin_pipe() { return child_.stdin_pipe(); }
  base::UniqueFd& stdout_pipe() { return child_.stdout_pipe(); }

  // The child's scope as the group it leads, captured once and then reused; none after the child
  // was reaped or with an enclosure.
  std::optional<native_process_scope::NativeProcessScope> resource_scope() override;
  // True once the leader has exited (never reaps); none on a failure.
  std::optional<bool> root_exited();
  // The leader's exit status once nothing of its scope lives; the same status again afterwards.
  // SIGKILL goes to the group, to every other live process of the scope and to the leader; fails
  // when the scope has not ended 5 seconds later, leaving the leader unreaped.
  std::optional<base::process::ExitStatus> terminate_and_wait(OwnedProcessError& error);
  bool terminate_and_wait() override;

 private:
  OwnedRunnerProcess(base::process::Child child, std::uint64_t start_ticks, Enclosure enclosure)
      : child_(std::move(child)), start_ticks_(start_ticks), enclosure_(std::move(enclosure)) {}
  std::optional<bool> peek();
  std::optional<bool> scope_quiescent();
  void kill_scope();

  base::process::Child child_;
  std::uint64_t start_ticks_ = 0;
  Enclosure enclosure_;
  std::optional<native_process_scope::NativeProcessScope> scope_;
  std::optional<base::process::ExitStatus> reaped_;
};

}  // namespace vellox_razod_agent::common_compute_process_custody
