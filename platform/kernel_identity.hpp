// What the native identity checks need of the kernel beyond the process table: the boot session,
// a process's unique identity and pid namespace, the credentials of a local-socket peer, a
// held reference to a process (the task name right), the memory-limit control call and the
// listening sockets handed over at start.
//
// On macOS these are the boot-session sysctl, libproc's unique-identifier information, the
// local-socket audit token, task name rights, memorystatus_control and launchd's socket
// activation. On Linux:
// - the boot session is /proc/sys/kernel/random/boot_id;
// - a process's unique identifier is its start time in clock ticks since boot shifted left by 22
//   bits with its pid in the low bits (pids stay below 2^22), and its pid version the start
//   time's low 32 bits folded with its high ones: a reused pid never starts in the same tick;
// - a socket peer's audit token is made of SO_PEERCRED (pid, effective uid and gid as the kernel
//   recorded them at connect) and the process's record: audit uid (loginuid), real uid and gid,
//   session id and pid version;
// - a task name right is a pidfd of the process, live while its process has not ended, and the
//   executable it runs is the file behind /proc/<pid>/exe;
// - memory limits come from the process's cgroup files (below);
// - socket activation follows the LISTEN_PID / LISTEN_FDS / LISTEN_FDNAMES convention: the
//   inherited descriptors 3, 4, ... named by the colon-separated names, for this very pid only.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"

namespace platform::kernel_identity {

struct BootSession {
  std::string platform;  // "linux" here, "macos" there
  std::string uuid;      // as the kernel gives it (unchecked)
};
std::optional<BootSession> boot_session();

struct UniqueIdentity {
  std::uint64_t unique = 0;
  std::uint32_t version = 0;
  std::uint64_t start_ticks = 0;
  friend bool operator==(const UniqueIdentity&, const UniqueIdentity&) = default;
};
// None when there is no such process or its record is unreadable.
std::optional<UniqueIdentity> unique_identity(pid_t pid);

// What the kernel's process table says of `pid` now: no such process, a process that has exited
// but is not yet reaped, a running one, or a record that cannot be read. Group and start time are
// set for the two that exist (start time in clock ticks since boot).
struct ProcessLife {
  enum class State : std::uint8_t { Absent, Zombie, Running, Unreadable };
  State state = State::Unreadable;
  pid_t group = 0;
  std::uint64_t start_ticks = 0;
};
ProcessLife process_life(pid_t pid);

// The inode of the process's pid namespace.
std::optional<std::uint64_t> pid_namespace(pid_t pid);

// The audit token's words in the kernel's order.
struct AuditToken {
  std::array<std::uint32_t, 8> words{};  // auid, euid, egid, ruid, rgid, pid, asid, pidversion
  std::uint32_t audit_uid() const { return words[0]; }
  std::uint32_t euid() const { return words[1]; }
  std::uint32_t ruid() const { return words[3]; }
  pid_t pid() const { return static_cast<pid_t>(words[5]); }
  std::uint32_t pid_version() const { return words[7]; }
  friend bool operator==(const AuditToken&, const AuditToken&) = default;
};
inline constexpr std::size_t AUDIT_TOKEN_BYTES = 32;
// The token of the peer of the connected local stream socket `fd`; none when it cannot be read.
std::optional<AuditToken> peer_audit_token(int fd);

// A held right naming a process.
struct TaskNameRight {
  base::UniqueFd handle;
  pid_t pid = 0;  // the pid it was acquired for
};
std::optional<TaskNameRight> acquire_task_name(pid_t pid);
// The pid the right still names while it is a live right, none once its process has ended or the
// right is unreadable.
std::optional<pid_t> task_name_pid(const TaskNameRight& right);
// The file identity of the executable that the process the right names runs now (it changes when
// the process execs another file); none once that process has ended or when it cannot be read.
// Read while the right is live, so it is that process's and never a later one's at its pid.
std::optional<base::FileIdentity> task_executable(const TaskNameRight& right);

// The memory-status control call: (command, pid, flags, buffer, buffer size) -> result, errno
// set on failure.
using MemoryStatusControl = int (*)(std::uint32_t command, std::int32_t pid, std::uint32_t flags,
                                    void* buffer, std::size_t size);
inline constexpr std::uint32_t MEMORYSTATUS_CMD_GET_MEMLIMIT_PROPERTIES = 8;
// The properties record command 8 fills: active limit and attributes, inactive limit and
// attributes. Here the active limit is the process's memory cgroup's hard limit and the inactive
// one its soft limit (v1: memory.limit_in_bytes and memory.soft_limit_in_bytes; unified
// hierarchy: memory.max and memory.high), in MiB rounded down, -1 for no limit; the attributes
// are 0.
struct MemoryLimitProperties {
  std::int32_t active = 0;
  std::uint32_t active_attr = 0;
  std::int32_t inactive = 0;
  std::uint32_t inactive_attr = 0;
};
static_assert(sizeof(MemoryLimitProperties) == 16);
// The control entry point looked up by name ("memorystatus_control") in the loaded images; none
// when the system has none. Here the call is this library's own, which answers command 8 from
// the cgroup files (ESRCH for no such process, EINVAL for another command or a buffer that is
// not 16 bytes, EIO when the files are unreadable).
MemoryStatusControl resolve_memory_status_control(std::string_view name);

// The listening sockets handed over at start under `name`, in order (negative entries as the
// system gave them); an errno value when the system hands over none for this process.
struct ActivatedSockets {
  int error = 0;
  std::vector<int> descriptors;
};
ActivatedSockets activate_sockets(std::string_view name);

}  // namespace platform::kernel_identity
