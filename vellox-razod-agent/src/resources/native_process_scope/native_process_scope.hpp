// A native process scope names one process, or the process group it leads, on one boot of the
// machine: its pid, the kernel's record of when it started, what the scope covers and the boot's
// digest. The digest of its canonical bytes is the custody identity of physical-resource claims;
// a held claim is released after a crash only once its scope is proved quiescent.
//
// The document form covers macOS, Linux and Windows processes. This build runs on Linux: it
// captures and observes "linux" births (start time in clock ticks since boot, the pid namespace
// named by the SHA-256 of its "pid:[inode]" link text, liveness from the kernel's process table)
// and reports `Unavailable` when asked to observe the other forms, which it still reads, writes
// and validates. A scope of another boot has ended whatever its form.
//
// Plain data and synchronous calls without shared state; any thread may use them. Nothing here
// throws but std::bad_alloc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "vellox-razod-agent/src/documents/native_infrastructure_scope/native_infrastructure_scope.hpp"

namespace vellox_razod_agent::native_process_scope {

enum class NativeScopeError : std::uint8_t { Invalid, Unavailable };
std::string_view debug_name(NativeScopeError error);  // "Invalid", "Unavailable"

enum class NativeScopeKind : std::uint8_t {
  Process = 0,
  PosixProcessGroup = 1,
  WindowsJob = 2,
  LinuxCgroup = 3,
};
// "process", "posix_process_group", "windows_job", "linux_cgroup".
std::string_view kind_text(NativeScopeKind kind);

struct MacosBirth {
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;
  friend bool operator==(const MacosBirth&, const MacosBirth&) = default;
};
struct LinuxBirth {
  std::uint64_t ticks = 0;
  friend bool operator==(const LinuxBirth&, const LinuxBirth&) = default;
};
struct WindowsBirth {
  std::uint64_t filetime = 0;
  friend bool operator==(const WindowsBirth&, const WindowsBirth&) = default;
};
using ProcessBirth = std::variant<MacosBirth, LinuxBirth, WindowsBirth>;

inline constexpr std::string_view SCOPE_FORMAT = "vellox-native-process-scope-v1";

struct NativeProcessScope {
  std::string format = std::string(SCOPE_FORMAT);
  std::uint64_t version = 1;
  std::uint32_t pid = 0;
  NativeScopeKind scope = NativeScopeKind::Process;
  ProcessBirth birth;
  std::optional<std::string> boot_sha256;
  std::optional<std::string> pid_namespace;
  std::optional<native_infrastructure_scope::NativeInfrastructureDomainIdentity>
      infrastructure_domain;

  // The calling process, kind "process". Unavailable when the kernel's record cannot be read or
  // is inconsistent; Invalid when what it gives does not validate.
  static std::optional<NativeProcessScope> capture_current_process(NativeScopeError& error);
  // A child the caller spawned, as "process" or, when `kind` is PosixProcessGroup, as the group
  // it must lead (Unavailable when it does not). Invalid for a pid below 1 or another kind; a
  // child that has already exited (a zombie) is Unavailable.
  static std::optional<NativeProcessScope> capture_owned(pid_t child, NativeScopeKind kind,
                                                         NativeScopeError& error);

  // Whether the scope keeps every rule of the form (a failure is Invalid).
  bool valid() const;
  // Compact JSON with members in field order, null for an absent boot digest or namespace, no
  // member for an absent domain, and one line feed. None with `error` Invalid for an invalid
  // scope.
  std::optional<std::string> canonical_bytes(NativeScopeError& error) const;
  // Lower-case hexadecimal SHA-256 of the canonical bytes.
  std::optional<std::string> sha256(NativeScopeError& error) const;

  // The same object as a member of a larger document (not validated).
  base::Json to_json() const;
  // The readers only parse: they refuse unknown, repeated or missing members, unknown kinds and
  // numbers outside their type, and do not validate.
  static std::optional<NativeProcessScope> from_json(const base::Json& value);
  static std::optional<NativeProcessScope> read(std::string_view text);

  friend bool operator==(const NativeProcessScope&, const NativeProcessScope&) = default;
};

// The pid namespace of `pid` in the form a scope records it.
std::optional<std::string> pid_namespace_digest(pid_t pid);

struct Quiescence {
  bool quiescent = false;
  std::string sha256;  // the scope's digest, as proof, when quiescent
};
// Whether the recorded scope has provably ended; a process group only once no process of it lives
// (live_scope_processes). Invalid for an invalid scope; Unavailable when
// the kernel cannot be asked, answers inconsistently, or the scope's form cannot be observed here.
std::optional<Quiescence> observe_quiescence(const NativeProcessScope& scope,
                                             NativeScopeError& error);

// True when no process of the group exists, false when one does. Invalid for a group below 2;
// Unavailable when the probe fails otherwise than with "no such process".
std::optional<bool> process_group_absent(std::int32_t group, NativeScopeError& error);

// The processes of a process-group scope that still live (zombies are not alive): the members of
// the group, the descendants of its leader by parent chain whatever group they moved to, and the
// descendants that left both and were reparented to this process as their child subreaper: its
// children that Child::spawn did not start and that started no earlier than the leader, with
// their own descendants. None when the process table cannot be read. An orphan cannot name the
// scope it left, so one that started after the leaders of several scopes counts for each of them.
std::optional<std::vector<base::process::ProcessEntry>> live_scope_processes(
    pid_t group, std::uint64_t leader_start_ticks);

// An owned runner child as the compute provider holds one: its scope, captured once and kept, and
// an end that kills its process group and the child, waits a bounded time for both to be gone and
// reaps the child.
class OwnedRunner {
 public:
  virtual ~OwnedRunner() = default;
  virtual std::optional<NativeProcessScope> resource_scope() = 0;
  // True once the child and every member of its group are gone.
  virtual bool terminate_and_wait() = 0;
};

// Ends an owned runner and gives its scope's digest as proof that it has ended. Unavailable when
// the scope cannot be had or the end is not proved; a control-group scope must also be observed
// quiescent (its observation's errors pass through).
std::optional<std::string> terminate_owned_scope(OwnedRunner& runner, NativeScopeError& error);

}  // namespace vellox_razod_agent::native_process_scope
