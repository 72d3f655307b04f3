/*
 * Captures, validates, serialises and observes the identity of a process or process group.
 * Capturing reads the kernel's record of a pid and yields a scope that already passes valid(); a
 * scope read from JSON is merely parsed, and is validated when its bytes, its digest or an
 * observation is asked for. Observation rules out another boot and another pid namespace before it
 * trusts a pid lookup, and for a group goes on to search the process table. The scope's digest
 * serves as the proof of its end, so the written form must stay stable to the byte.
 */
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>

#include "platform/kernel_identity.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"

namespace vellox_razod_agent::native_process_scope {
namespace {

using common_compute_runtime::members_of;
using common_compute_runtime::optional_text;

namespace kernel = platform::kernel_identity;
using native_infrastructure_scope::NativeInfrastructureDomainIdentity;

// The reader finds a kind by comparing its text with these entries, so a kind missing here could
// be written but not read back.
constexpr NativeScopeKind KINDS[] = {NativeScopeKind::Process, NativeScopeKind::PosixProcessGroup,
                                     NativeScopeKind::WindowsJob, NativeScopeKind::LinuxCgroup};

bool is_hex64(const std::optional<std::string>& text) {
  return text && common_compute_runtime::is_digest_text(*text);
}

// These members go into the digested bytes in the order given here, so reordering or renaming one
// changes the digest of every scope with that birth.
base::Json birth_json(const ProcessBirth& birth) {
  if (const auto* macos = std::get_if<MacosBirth>(&birth)) {
    return base::JsonObject{
        {"kind", "macos"}, {"seconds", macos->seconds}, {"microseconds", macos->microseconds}};
  }
  if (const auto* linux_birth = std::get_if<LinuxBirth>(&birth)) {
    return base::JsonObject{{"kind", "linux"}, {"ticks", linux_birth->ticks}};
  }
  return base::JsonObject{{"kind", "windows"},
                          {"filetime", std::get<WindowsBirth>(birth).filetime}};
}

// A missing member and one that is no unsigned 64-bit number both give none, which spares callers
// a separate null test.
std::optional<std::uint64_t> whole(const base::Json* value) {
  return value ? value->to_uint64() : std::nullopt;
}

// Takes the members of all three forms at once, then lets each branch refuse those of the others.
// {"kind":"linux","ticks":77} gives a LinuxBirth of 77; the same object with "seconds" added gives
// none, as does one without "ticks".
std::optional<ProcessBirth> birth_from_json(const base::Json& value) {
  const base::Json* kind = nullptr;
  const base::Json* seconds = nullptr;
  const base::Json* microseconds = nullptr;
  const base::Json* ticks = nullptr;
  const base::Json* filetime = nullptr;
  if (!members_of(value, {"kind", "seconds", "microseconds", "ticks", "filetime"},
                  {&kind, &seconds, &microseconds, &ticks, &filetime}) ||
      !kind || !kind->is_string()) {
    return std::nullopt;
  }
  const std::string_view name = kind->as_string_view();
  if (name == "macos" && !ticks && !filetime) {
    const auto s = whole(seconds), us = whole(microseconds);
    if (s && us) return MacosBirth{.seconds = *s, .microseconds = *us};
  } else if (name == "linux" && !seconds && !microseconds && !filetime) {
    if (const auto t = whole(ticks)) return LinuxBirth{.ticks = *t};
  } else if (name == "windows" && !seconds && !microseconds && !ticks) {
    if (const auto f = whole(filetime)) return WindowsBirth{.filetime = *f};
  }
  return std::nullopt;
}

// Shared by both public captures. It reads the process record, then the namespace, then the record
// again, and builds a scope only when both records agree.
std::optional<NativeProcessScope> capture(pid_t pid, NativeScopeKind kind,
                                          NativeScopeError& error) {
  if (pid <= 0) {
    error = NativeScopeError::Invalid;
    return std::nullopt;
  }
  // Windows jobs and control groups can be read and validated as documents but not captured.
  if (kind != NativeScopeKind::Process && kind != NativeScopeKind::PosixProcessGroup) {
    error = NativeScopeError::Invalid;
    return std::nullopt;
  }
  const kernel::ProcessLife life = kernel::process_life(pid);
  std::optional<std::string> space = pid_namespace_digest(pid);
  // The process must still be the same one once its namespace has been read.
  const kernel::ProcessLife again = kernel::process_life(pid);
  // If the pid was reused between the two reads, the start ticks differ, and the scope would
  // otherwise pair one process's birth with another's namespace. A start tick of zero counts as no
  // usable record, and a zombie fails the Running test.
  if (life.state != kernel::ProcessLife::State::Running || life.start_ticks == 0 || !space ||
      again.state != life.state || again.start_ticks != life.start_ticks) {
    error = NativeScopeError::Unavailable;
    return std::nullopt;
  }
  // A group scope stores just the leader's pid, and observation later uses that number as the
  // group id, so the two must be equal.
  if (kind == NativeScopeKind::PosixProcessGroup && life.group != pid) {
    error = NativeScopeError::Unavailable;
    return std::nullopt;
  }
  NativeProcessScope scope;
  scope.pid = static_cast<std::uint32_t>(pid);
  scope.scope = kind;
  scope.birth = LinuxBirth{.ticks = life.start_ticks};
  // An unreadable boot identity does not fail the capture: the digest stays absent, and
  // observation then goes without its reboot test.
  if (const auto boot = native_boot_identity::NativeBootIdentity::current()) {
    scope.boot_sha256 = boot->sha256;
  }
  scope.pid_namespace = std::move(space);
  // Catches what the kernel can report but the form forbids, such as a group led by pid 1.
  if (!scope.valid()) {
    error = NativeScopeError::Invalid;
    return std::nullopt;
  }
  return scope;
}

}  // namespace

std::string_view debug_name(NativeScopeError error) {
  return error == NativeScopeError::Invalid ? "Invalid" : "Unavailable";
}

// These texts are part of the digested bytes and are what from_json matches, so changing one
// alters digests and makes stored documents unreadable. The last kind leaves the switch so that
// every path returns a text.
std::string_view kind_text(NativeScopeKind kind) {
  switch (kind) {
    case NativeScopeKind::Process:
      return "process";
    case NativeScopeKind::PosixProcessGroup:
      return "posix_process_group";
    case NativeScopeKind::WindowsJob:
      return "windows_job";
    case NativeScopeKind::LinuxCgroup:
      break;
  }
  return "linux_cgroup";
}

// Hashes the link text without a line feed: inode 5 is hashed as "pid:[5]". Capture and
// observation both use this function, so their results can be compared directly.
std::optional<std::string> pid_namespace_digest(pid_t pid) {
  const std::optional<std::uint64_t> inode = kernel::pid_namespace(pid);
  if (!inode) return std::nullopt;
  return common_compute_runtime::sha256_hex("pid:[" + std::to_string(*inode) + "]");
}

std::optional<NativeProcessScope> NativeProcessScope::capture_current_process(
    NativeScopeError& error) {
  return capture(::getpid(), NativeScopeKind::Process, error);
}

std::optional<NativeProcessScope> NativeProcessScope::capture_owned(pid_t child,
                                                                    NativeScopeKind kind,
                                                                    NativeScopeError& error) {
  return capture(child, kind, error);
}

// Checks the rules that depend on the birth's platform first, then those common to all forms. It
// looks only at the stored values and does not ask the kernel whether the process exists.
bool NativeProcessScope::valid() const {
  if (const auto* macos = std::get_if<MacosBirth>(&birth)) {
    // Microseconds are the part below one second: 999999 passes, 1000000 would be another whole
    // second.
    if (macos->seconds == 0 || macos->microseconds > 999999) return false;
    if (scope != NativeScopeKind::Process && scope != NativeScopeKind::PosixProcessGroup) {
      return false;
    }
    if (pid_namespace) return false;
  } else if (const auto* linux_birth = std::get_if<LinuxBirth>(&birth)) {
    if (linux_birth->ticks == 0 || scope == NativeScopeKind::WindowsJob) return false;
    if (!is_hex64(pid_namespace)) return false;
  } else {
    if (std::get<WindowsBirth>(birth).filetime == 0) return false;
    if (scope != NativeScopeKind::Process && scope != NativeScopeKind::WindowsJob) return false;
    if (pid_namespace) return false;
  }
  if (format != SCOPE_FORMAT || version != 1) return false;
  // Pid 1 is fine for a single process but not for a group, because kill() takes -1 as every
  // process it may signal, not as group 1.
  if (pid < 1 || (scope == NativeScopeKind::PosixProcessGroup && pid == 1)) return false;
  if (boot_sha256 && !is_hex64(boot_sha256)) return false;
  // The domain must be present for a control group and absent for the other kinds; comparing the
  // two booleans covers both directions.
  if ((scope == NativeScopeKind::LinuxCgroup) != infrastructure_domain.has_value()) return false;
  if (scope == NativeScopeKind::LinuxCgroup && !boot_sha256) return false;
  // validate() returns an error when it refuses, so a value here means a bad domain.
  if (infrastructure_domain && infrastructure_domain->validate()) return false;
  return true;
}

base::Json NativeProcessScope::to_json() const {
  base::JsonObject object{
      {"format", format},
      {"version", version},
      {"pid", pid},
      {"scope", kind_text(scope)},
      {"birth", birth_json(birth)},
      {"boot_sha256", boot_sha256 ? base::Json(*boot_sha256) : base::Json(nullptr)},
      {"pid_namespace", pid_namespace ? base::Json(*pid_namespace) : base::Json(nullptr)},
  };
  // An absent domain leaves no member at all, unlike the boot digest and namespace, which are
  // written as null. Writing null here would change the digest of scopes without a domain.
  if (infrastructure_domain) {
    object.insert_or_assign("infrastructure_domain", infrastructure_domain->to_json());
  }
  return object;
}

std::optional<std::string> NativeProcessScope::canonical_bytes(NativeScopeError& error) const {
  if (!valid()) {
    error = NativeScopeError::Invalid;
    return std::nullopt;
  }
  // A value the JSON writer refuses is reported as Invalid instead of letting its exception reach
  // the caller.
  try {
    std::string text = base::write_json(to_json());
    text += '\n';
    return text;
  } catch (const std::invalid_argument&) {
    error = NativeScopeError::Invalid;
    return std::nullopt;
  }
}

// The hash covers the final line feed that canonical_bytes appends, so hashing the bare JSON text
// gives another digest.
std::optional<std::string> NativeProcessScope::sha256(NativeScopeError& error) const {
  const std::optional<std::string> bytes = canonical_bytes(error);
  if (!bytes) return std::nullopt;
  return common_compute_runtime::sha256_hex(*bytes);
}

// Requires format, version, pid, scope and birth, and fills the scope without calling valid(). A
// foreign format text or a Linux birth without a namespace is therefore accepted here and refused
// later, when bytes or an observation are asked for.
std::optional<NativeProcessScope> NativeProcessScope::from_json(const base::Json& value) {
  const base::Json* format = nullptr;
  const base::Json* version = nullptr;
  const base::Json* pid = nullptr;
  const base::Json* kind = nullptr;
  const base::Json* birth = nullptr;
  const base::Json* boot = nullptr;
  const base::Json* space = nullptr;
  const base::Json* domain = nullptr;
  if (!members_of(value,
                  {"format", "version", "pid", "scope", "birth", "boot_sha256", "pid_namespace",
                   "infrastructure_domain"},
                  {&format, &version, &pid, &kind, &birth, &boot, &space, &domain}) ||
      !format || !version || !pid || !kind || !birth || !format->is_string() ||
      !kind->is_string()) {
    return std::nullopt;
  }
  NativeProcessScope scope;
  scope.format = format->as_string();
  const std::optional<std::uint64_t> version_number = version->to_uint64();
  const std::optional<std::uint64_t> pid_number = pid->to_uint64();
  // The range test must precede the cast below: 4294967296 would otherwise wrap to pid 0.
  if (!version_number || !pid_number || *pid_number > UINT32_MAX) return std::nullopt;
  scope.version = *version_number;
  scope.pid = static_cast<std::uint32_t>(*pid_number);
  bool known = false;
  for (const NativeScopeKind candidate : KINDS) {
    if (kind->as_string_view() == kind_text(candidate)) {
      scope.scope = candidate;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  std::optional<ProcessBirth> parsed_birth = birth_from_json(*birth);
  if (!parsed_birth) return std::nullopt;
  scope.birth = *parsed_birth;
  bool ok = true;
  scope.boot_sha256 = optional_text(boot, ok);
  scope.pid_namespace = optional_text(space, ok);
  if (!ok) return std::nullopt;
  // A missing domain and a null one both leave it absent; one that is present but cannot be parsed
  // fails the whole read.
  if (domain && !domain->is_null()) {
    scope.infrastructure_domain = NativeInfrastructureDomainIdentity::from_json(*domain);
    if (!scope.infrastructure_domain) return std::nullopt;
  }
  return scope;
}

std::optional<NativeProcessScope> NativeProcessScope::read(std::string_view text) {
  try {
    return from_json(base::parse_json(text));
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
}

// Narrows down step by step: form, boot, namespace, leader, then group. A result without
// quiescence means the scope still lives; none means that nothing could be proved, which a caller
// must not take for an end.
std::optional<Quiescence> observe_quiescence(const NativeProcessScope& scope,
                                             NativeScopeError& error) {
  if (!scope.valid()) {
    error = NativeScopeError::Invalid;
    return std::nullopt;
  }
  const auto* birth = std::get_if<LinuxBirth>(&scope.birth);
  // Control groups are never captured here, and processes of another pid namespace cannot be
  // looked up by pid from this one.
  if (!birth || scope.scope == NativeScopeKind::LinuxCgroup) {
    error = NativeScopeError::Unavailable;
    return std::nullopt;
  }
  // Builds the proof of an end. The digest can itself fail, in which case sha256 has already set
  // the error.
  const auto ended = [&]() -> std::optional<Quiescence> {
    std::optional<std::string> digest = scope.sha256(error);
    if (!digest) return std::nullopt;
    return Quiescence{.quiescent = true, .sha256 = std::move(*digest)};
  };
  const std::optional<native_boot_identity::NativeBootIdentity> boot =
      native_boot_identity::NativeBootIdentity::current();
  // Needs both digests, and comes before the namespace and pid lookups because after a reboot
  // those describe other processes. Without a recorded boot the start tick alone has to tell
  // processes apart.
  if (scope.boot_sha256 && boot && boot->sha256 != *scope.boot_sha256) return ended();
  // A valid Linux scope holds a namespace digest, so when this process's own namespace cannot be
  // read, the none returned here is unequal and ends as Unavailable.
  if (pid_namespace_digest(::getpid()) != scope.pid_namespace) {
    error = NativeScopeError::Unavailable;
    return std::nullopt;
  }
  const kernel::ProcessLife life = kernel::process_life(static_cast<pid_t>(scope.pid));
  // Absent, zombie and a running process with another start tick all leave the switch: the
  // recorded process itself has ended, but for a group its members must still be checked.
  switch (life.state) {
    case kernel::ProcessLife::State::Unreadable:
      error = NativeScopeError::Unavailable;
      return std::nullopt;
    case kernel::ProcessLife::State::Running:
      if (life.start_ticks == 0) {
        error = NativeScopeError::Unavailable;
        return std::nullopt;
      }
      // The same pid started at another tick is another process: the recorded one is gone.
      if (life.start_ticks == birth->ticks) return Quiescence{};
      break;
    case kernel::ProcessLife::State::Absent:
    case kernel::ProcessLife::State::Zombie:
      break;
  }
  if (scope.scope == NativeScopeKind::PosixProcessGroup) {
    const std::optional<bool> absent =
        process_group_absent(static_cast<std::int32_t>(scope.pid), error);
    if (!absent) return std::nullopt;
    if (!*absent) return Quiescence{};
    // An empty group is not enough, since a descendant may have moved to a group of its own. The
    // table search finds those as well.
    const auto left = live_scope_processes(static_cast<pid_t>(scope.pid), birth->ticks);
    if (!left) {
      error = NativeScopeError::Unavailable;
      return std::nullopt;
    }
    if (!left->empty()) return Quiescence{};
  }
  return ended();
}

// Probes with signal 0, which tests for existence without delivering anything.
std::optional<bool> process_group_absent(std::int32_t group, NativeScopeError& error) {
  // Smaller values would change the meaning of the negated argument: 0 addresses the caller's own
  // group, 1 becomes -1 for every process, and -5 becomes the single process 5.
  if (group < 2) {
    error = NativeScopeError::Invalid;
    return std::nullopt;
  }
  // A member that has exited but is not yet reaped still makes the probe succeed. A refusal for
  // lack of permission is neither answer and ends as Unavailable.
  if (::kill(-group, 0) == 0) return false;
  if (errno == ESRCH) return true;
  error = NativeScopeError::Unavailable;
  return std::nullopt;
}

// Works on one snapshot of the process table: picks the starting set, extends it through parent
// links, then drops the zombies.
std::optional<std::vector<base::process::ProcessEntry>> live_scope_processes(
    pid_t group, std::uint64_t leader_start_ticks) {
  const auto table = base::process::process_table();
  if (!table) return std::nullopt;
  const pid_t self = ::getpid();
  std::set<pid_t> in_scope;
  for (const base::process::ProcessEntry& entry : *table) {
    // The second test keeps a leader that moved to another group; comparing its start tick avoids
    // taking a later process with the same pid for it.
    if (entry.group == group || (entry.pid == group && entry.start_ticks == leader_start_ticks)) {
      // An orphan adopted by this process has lost its link to the leader. It is recognised as a
      // child of ours that known_child does not know and that started no earlier than the leader.
      in_scope.insert(entry.pid);
    } else if (entry.parent == self && entry.start_ticks >= leader_start_ticks &&
               !base::process::known_child(entry.pid, entry.start_ticks)) {
      in_scope.insert(entry.pid);
    }
  }
  // Descendants by parent chain; a child never starts before its parent.
  for (bool grew = true; grew;) {
    // The table need not list parents first, so passes repeat until one adds nothing. With A in
    // the set and rows C (child of B), then B (child of A), the first pass adds B, the second C,
    // and the third ends the loop.
    grew = false;
    for (const base::process::ProcessEntry& entry : *table) {
      // The start tick keeps out processes older than the leader, which cannot descend from it.
      if (entry.start_ticks >= leader_start_ticks && !in_scope.contains(entry.pid) &&
          in_scope.contains(entry.parent)) {
        in_scope.insert(entry.pid);
        grew = true;
      }
    }
  }
  std::vector<base::process::ProcessEntry> live;
  for (const base::process::ProcessEntry& entry : *table) {
    if (!entry.zombie && in_scope.contains(entry.pid)) live.push_back(entry);
  }
  return live;
}

std::optional<std::string> terminate_owned_scope(OwnedRunner& runner, NativeScopeError& error) {
  const std::optional<NativeProcessScope> scope = runner.resource_scope();
  // The scope is fetched before the end because a process that is gone can no longer be captured.
  // Without a scope the runner is not asked to end.
  if (!scope || !runner.terminate_and_wait()) {
    error = NativeScopeError::Unavailable;
    return std::nullopt;
  }
  // For a control group the runner's word is not enough, so the scope must also be observed
  // quiescent, and the digest comes from that observation.
  if (scope->scope == NativeScopeKind::LinuxCgroup) {
    const std::optional<Quiescence> seen = observe_quiescence(*scope, error);
    if (!seen) return std::nullopt;
    if (!seen->quiescent) {
      error = NativeScopeError::Unavailable;
      return std::nullopt;
    }
    return seen->sha256;
  }
  // The end was proved by the runner itself.
  return scope->sha256(error);
}

}  // namespace vellox_razod_agent::native_process_scope
