/*
 * Starts a child program as the leader of its own process group and later ends everything that
 * descends from it. A spawn returns an object only once the child is seen to lead its group and to
 * have a start time; that pid and start time then pick out the scope's live processes. Ending
 * looks at the leader without reaping it, signals, and polls. The leader is reaped last, because
 * its zombie keeps the pid, and with it the group id, from being reused.
 */
#include "vellox-razod-agent/src/resources/common_compute_process_custody/common_compute_process_custody.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/kernel_identity.hpp"

namespace vellox_razod_agent::common_compute_process_custody {
namespace {

namespace nps = native_process_scope;
using Clock = std::chrono::steady_clock;

constexpr auto POLL = std::chrono::milliseconds(10);
constexpr auto DEADLINE = std::chrono::seconds(5);

void touch(const Enclosure& enclosure) {
  // Only taken and released: what it encloses is not this module's.
  const std::lock_guard held(*enclosure);
}

// SIGKILL through a descriptor of the process, sent only while it is still the process that was
// listed: a pid reused since then is left alone.
void kill_listed(const base::process::ProcessEntry& entry) {
  // The descriptor is opened before the start time is read. If the ticks then match the listed
  // ones, the descriptor is pinned to that same process, even if the pid is freed and reused
  // before the signal.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
  if (fd < 0) return;  // gone already
  const platform::kernel_identity::ProcessLife life =
      platform::kernel_identity::process_life(entry.pid);
  if (life.start_ticks == entry.start_ticks &&
      life.state != platform::kernel_identity::ProcessLife::State::Absent) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  }
  ::close(fd);
}

}  // namespace

std::optional<bool> NativeScope::quiescent(pid_t group) {
  if (group < 2) return std::nullopt;
  const auto table = base::process::process_table();
  if (!table) return std::nullopt;
  for (const base::process::ProcessEntry& entry : *table) {
    // Zombies must not count: an unreaped leader stays in its own group and would keep it busy
    // until reaped.
    if (entry.group == group && !entry.zombie) return false;
  }
  return true;
}

std::optional<bool> NativeScope::quiescent(pid_t group, std::uint64_t leader_start_ticks) {
  if (group < 2) return std::nullopt;
  const auto live = nps::live_scope_processes(group, leader_start_ticks);
  if (!live) return std::nullopt;
  return live->empty();
}

std::unique_ptr<OwnedRunnerProcess> OwnedRunnerProcess::spawn(const RunnerCommand& command,
                                                              OwnedProcessError& error) {
  return spawn_with_enclosure(command, nullptr, error);
}

std::unique_ptr<OwnedRunnerProcess> OwnedRunnerProcess::spawn_with_enclosure(
    const RunnerCommand& command, const Enclosure& enclosure, OwnedProcessError& error) {
  if (enclosure) {
    // Blocks for as long as another thread holds the lock, although the call is refused either
    // way.
    touch(enclosure);
    error = OwnedProcessError::Failed;
    return nullptr;
  }
  base::process::SpawnOptions options;
  options.argv.push_back(command.program().string());
  options.argv.insert(options.argv.end(), command.arguments().begin(), command.arguments().end());
  options.environment = command.environment();
  options.stdin_spec = {.kind = base::process::Stream::Pipe};
  options.stdout_spec = {.kind = base::process::Stream::Pipe};
  options.stderr_spec = {.kind = base::process::Stream::Null};
  options.new_process_group = true;
  std::optional<base::process::Child> child;
  try {
    child.emplace(base::process::Child::spawn(options));
  } catch (const std::system_error&) {
    error = OwnedProcessError::StartFailed;
    return nullptr;
  }
  const pid_t pid = child->pid();
  // The start time tells the scope's later descendants from older processes; a zombie keeps it.
  const platform::kernel_identity::ProcessLife life = platform::kernel_identity::process_life(pid);
  // Later calls signal the negative pid and look up descendants by start time, so a child that
  // does not lead its group, or has no start time, cannot be handed out.
  if (pid > 0 && ::getpgid(pid) == pid && life.start_ticks != 0) {
    return std::unique_ptr<OwnedRunnerProcess>(
        new OwnedRunnerProcess(std::move(*child), life.start_ticks, nullptr));
  }
  // Not contained: killed and given a bounded time to end.
  if (::kill(pid, SIGKILL) == 0) {
    const auto deadline = Clock::now() + DEADLINE;
    try {
      while (!child->poll() && Clock::now() < deadline) std::this_thread::sleep_for(POLL);
    } catch (const std::system_error&) {
    }
  } else {
    // The signal failed, so nothing says the child will end soon: one look, no waiting.
    try {
      child->poll();
    } catch (const std::system_error&) {
    }
  }
  child->stdin_pipe().reset();
  child->stdout_pipe().reset();
  if (!child->exited()) child->release();  // never a blocking wait here
  error = OwnedProcessError::Failed;
  return nullptr;
}

OwnedRunnerProcess::~OwnedRunnerProcess() {
  OwnedProcessError ignored{};
  (void)terminate_and_wait(ignored);
}

std::optional<native_process_scope::NativeProcessScope> OwnedRunnerProcess::resource_scope() {
  // Checked before `reaped_`, so a scope captured earlier is still returned after the end. A
  // failed capture leaves `scope_` empty and the next call tries again.
  if (scope_) return scope_;
  if (reaped_ || enclosure_) return std::nullopt;
  nps::NativeScopeError error{};
  scope_ = nps::NativeProcessScope::capture_owned(child_.pid(),
                                                  nps::NativeScopeKind::PosixProcessGroup, error);
  return scope_;
}

std::optional<bool> OwnedRunnerProcess::peek() {
  const pid_t pid = child_.pid();
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place for the later reap. With WNOHANG a child still running
    // gives success and a zero si_pid, which is why `info` starts zeroed.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (info.si_pid == 0) return false;
    if (info.si_pid == pid) return true;
    return std::nullopt;
  }
}

std::optional<bool> OwnedRunnerProcess::root_exited() {
  // Once reaped, the pid is no longer this child's and waitid would fail, so the stored status
  // answers instead.
  if (reaped_) return true;
  if (child_.pid() <= 0) return std::nullopt;
  return peek();
}

std::optional<bool> OwnedRunnerProcess::scope_quiescent() {
  return NativeScope::quiescent(process_group(), start_ticks_);
}

void OwnedRunnerProcess::kill_scope() {
  const auto live = nps::live_scope_processes(process_group(), start_ticks_);
  if (!live) return;
  for (const base::process::ProcessEntry& entry : *live) {
    if (entry.pid != child_.pid()) kill_listed(entry);
  }
}

std::optional<base::process::ExitStatus> OwnedRunnerProcess::terminate_and_wait(
    OwnedProcessError& error) {
  // Set up front so that each early return carries it. It stays set on success too: the returned
  // status tells the outcome, not `error`.
  error = OwnedProcessError::Failed;
  if (reaped_) return reaped_;
  if (enclosure_) {
    touch(enclosure_);
    return std::nullopt;
  }
  const pid_t pid = child_.pid();
  if (pid <= 0) return std::nullopt;
  std::optional<bool> exited = peek();
  if (!exited) return std::nullopt;
  bool signal = true;
  // A leader that exited with nothing left behind needs no signal. If it left, say, a sleeping
  // group member, the scope is not quiet and the signals go out.
  if (*exited) {
    const std::optional<bool> quiet = scope_quiescent();
    if (!quiet) return std::nullopt;
    signal = !*quiet;
  }
  if (signal) {
    // ESRCH only means the group has no process left to signal; processes that moved to other
    // groups are handled by the next call.
    if (::kill(-process_group(), SIGKILL) != 0 && errno != ESRCH) return std::nullopt;
    kill_scope();
    // A failed signal to the leader is accepted only if it has exited in the meantime.
    if (::kill(pid, SIGKILL) != 0) {
      exited = peek();
      if (!exited || !*exited) return std::nullopt;
    }
  }
  const auto deadline = Clock::now() + DEADLINE;
  while (Clock::now() < deadline) {
    exited = peek();
    if (!exited) return std::nullopt;
    if (*exited) {
      const std::optional<bool> quiet = scope_quiescent();
      if (!quiet) return std::nullopt;
      if (*quiet) {
        try {
          // The leader has already exited, so this does not block. The stored status makes later
          // calls return early, the destructor's included.
          reaped_ = child_.wait();
        } catch (const std::system_error&) {
          return std::nullopt;
        }
        // The scope's reparented processes, now zombies of this process, are collected too.
        base::process::reap_orphans();
        return reaped_;
      }
      // A process that left the group may still be starting others.
      kill_scope();
    }
    std::this_thread::sleep_for(POLL);
  }
  // Nothing is marked as reaped here, so a later call can try the whole end again.
  return std::nullopt;
}

bool OwnedRunnerProcess::terminate_and_wait() {
  OwnedProcessError error{};
  return terminate_and_wait(error).has_value();
}

}  // namespace vellox_razod_agent::common_compute_process_custody
