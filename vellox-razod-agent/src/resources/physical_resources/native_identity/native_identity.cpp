/*
 * Records which process is at the other end of a local socket, or which socket file and folders a
 * path leads to, and later checks that nothing recorded has changed. Both classes work in two
 * steps: capture gathers the facts, refuses what breaks the ownership rules and runs the matching
 * check (observe or revalidate) once before handing out the record; a holder repeats that check
 * later. A failed capture answers nullopt and sets the caller's status. The remaining functions
 * turn statuses and I/O errors into fixed words for JSON records and write size-limited lines.
 */
#include "vellox-razod-agent/src/resources/physical_resources/native_identity/native_identity.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/sha256.hpp"
#include "platform/processes.hpp"

namespace vellox_razod_agent::physical_resources::native_identity {
namespace {

namespace kernel = platform::kernel_identity;

// Answered when a record that is needed for the decision cannot be read.
constexpr Status UNAVAILABLE = status_of(InfrastructureScopeError::Unavailable);
// Answered when a record was read but breaks a rule or differs, and also where a failed lookup
// itself counts as a difference: a task name that no longer resolves, or a path that revalidate
// cannot lstat.
constexpr Status CHANGED = status_of(InfrastructureScopeError::Changed);

base::Json token_json(const kernel::AuditToken& token) {
  base::JsonArray words;
  for (const std::uint32_t word : token.words) words.emplace_back(word);
  return base::Json(std::move(words));
}

// The kernel's unique-identifier record of a process. Linux gives no executable UUID (all zero);
// the parent's unique id and version come from the parent's own record (0 when unreadable).
base::Json unique_info_json(pid_t pid, const kernel::UniqueIdentity& identity) {
  // The parent is found through the process record, so a failed lookup at either step leaves only
  // the two parent fields at 0; the process's own values still come from the identity passed in.
  const std::optional<platform::processes::ProcessRecord> record =
      platform::processes::process_record(pid);
  const std::optional<kernel::UniqueIdentity> parent =
      record ? kernel::unique_identity(record->parent_pid) : std::nullopt;
  base::JsonArray uuid(16, base::Json(0));
  return base::JsonObject{
      {"uuid", base::Json(std::move(uuid))},
      {"unique", identity.unique},
      {"parent_unique", parent ? parent->unique : 0},
      {"version", identity.version},
      {"original_parent_version", parent ? parent->version : 0},
      {"reserved", base::JsonArray{base::Json(0), base::Json(0)}},
  };
}

}  // namespace

// Covers failures only: SAME (255) would land in the default and read "Changed", so test for SAME
// first.
std::string_view debug_name(Status error) {
  switch (error) {
    case 0:
      return "Unsupported";
    case 1:
      return "Unavailable";
    case 2:
      return "Unbounded";
    default:
      return "Changed";
  }
}

std::string_view validation_word(Status status) {
  switch (status) {
    // SAME needs its own case, because 255 would otherwise fall into the default and be reported
    // as "changed", the word for value 3.
    case SAME:
      return "same_original";
    case 0:
      return "unsupported";
    case 1:
      return "unavailable";
    case 2:
      return "unbounded";
    default:
      return "changed";
  }
}

base::Json operation_word(Status status) {
  if (status == SAME) return base::Json(nullptr);
  return base::Json(validation_word(status));
}

base::Json MemberBirth::to_json() const {
  return base::JsonObject{
      {"pid", pid},
      {"parent", parent},
      {"uid", uid},
      {"ruid", ruid},
      {"svuid", svuid},
      {"seconds", seconds},
      {"microseconds", microseconds},
      {"unique", unique},
      {"version", version},
  };
}

// Joins two separate kernel reads and answers nothing if either fails. The process could be
// replaced between them, which is why capture compares the unique id and version found here with
// the ones it read earlier.
std::optional<MemberBirth> read_member_birth(pid_t pid) {
  const std::optional<platform::processes::ProcessRecord> record =
      platform::processes::process_record(pid);
  const std::optional<kernel::UniqueIdentity> identity = kernel::unique_identity(pid);
  if (!record || !identity) return std::nullopt;
  return MemberBirth{.pid = record->pid,
                     .parent = record->parent_pid,
                     .uid = record->uid,
                     .ruid = record->real_uid,
                     .svuid = record->saved_uid,
                     .seconds = record->start_seconds,
                     .microseconds = record->start_microseconds,
                     .unique = identity->unique,
                     .version = identity->version};
}

std::optional<MacPolicyKernelPeer> MacPolicyKernelPeer::capture(int socket, bool member,
                                                                Status& error) {
  MacPolicyKernelPeer peer;
  peer.member = member;
  const std::optional<kernel::AuditToken> token = kernel::peer_audit_token(socket);
  if (!token) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  // The pid comes from the socket's token, not from anything the peer sent. A pid can be reused,
  // so the checks below tie it to one particular process.
  peer.token = *token;
  peer.pid = token->pid();
  if (peer.pid <= 0) {
    error = CHANGED;
    return std::nullopt;
  }
  const std::optional<kernel::UniqueIdentity> identity = kernel::unique_identity(peer.pid);
  if (!identity) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  // A unique id of zero identifies nothing, so later comparisons against it would be meaningless.
  if (identity->unique == 0) {
    error = CHANGED;
    return std::nullopt;
  }
  peer.unique = identity->unique;
  peer.version = identity->version;
  // The token's pid version must match the one just looked up by pid; a mismatch means the pid now
  // belongs to a different process state than the token describes. Differing effective and real
  // users are refused for members and the keeper alike.
  if (token->euid() != token->ruid() || identity->version != token->pid_version()) {
    error = CHANGED;
    return std::nullopt;
  }
  if (member) {
    peer.birth = read_member_birth(peer.pid);
    if (!peer.birth) {
      error = UNAVAILABLE;
      return std::nullopt;
    }
    const MemberBirth& birth = *peer.birth;
    // A member must be an ordinary user in all three ids. With an effective uid of 501 and a saved
    // uid of 0 the process could regain root, so it is refused as changed. The last two
    // comparisons prove that the birth record describes the same process as the identity read
    // above.
    if (token->euid() == 0 || token->euid() != birth.uid || token->euid() != birth.ruid ||
        token->euid() != birth.svuid || birth.version != peer.version ||
        birth.unique != peer.unique) {
      error = CHANGED;
      return std::nullopt;
    }
    peer.task_name = kernel::acquire_task_name(peer.pid);
    if (!peer.task_name) {
      error = UNAVAILABLE;
      return std::nullopt;
    }
    // The right was acquired by pid, so it is resolved back to a pid before it is kept. A right
    // that does not resolve is treated like one that names another process.
    const std::optional<pid_t> named = kernel::task_name_pid(*peer.task_name);
    if (!named || *named != peer.pid) {
      error = CHANGED;
      return std::nullopt;
    }
  } else if (peer.pid == 1 || token->euid() != 0) {
    // Without the member flag the peer has to run as root, and pid 1 is refused even though it
    // does.
    error = CHANGED;
    return std::nullopt;
  }
  // These describe the capturing side: the current boot and this process's own scope, not the
  // peer's. They tie the record to the place where it was made, so observe reports a change when
  // either one differs.
  const std::optional<NativeBootIdentity> boot = NativeBootIdentity::current();
  NativeScopeError scope_error{};
  const std::optional<NativeProcessScope> observer =
      NativeProcessScope::capture_current_process(scope_error);
  if (!boot || !observer) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  peer.boot_sha256 = boot->sha256;
  peer.observer = *observer;
  // Revalidate at once: a peer that changed while it was being read is not captured.
  const MacPolicyProvenance check = peer.observe(socket);
  if (check.status != SAME) {
    error = check.status;
    return std::nullopt;
  }
  return peer;
}

MacPolicyProvenance MacPolicyKernelPeer::observe(int socket) const {
  Status status = SAME;
  // Keeps the first failure, so the order of the checks below decides the result. If the token
  // cannot be read and the boot also differs, the status stays unavailable, not changed.
  const auto fail = [&status](Status why) {
    if (status == SAME) status = why;
  };
  const std::optional<kernel::UniqueIdentity> identity = kernel::unique_identity(pid);
  const std::optional<NativeBootIdentity> boot = NativeBootIdentity::current();
  NativeScopeError scope_error{};
  const std::optional<NativeProcessScope> observer_now =
      NativeProcessScope::capture_current_process(scope_error);
  const std::optional<kernel::AuditToken> token_now = kernel::peer_audit_token(socket);
  std::optional<MemberBirth> birth_now;
  base::Json task_check(nullptr);  // a root issuer holds no right to check
  // The reads above all run before any verdict, so the record can still show the values that were
  // obtained when another one failed.
  if (!identity || !boot || !observer_now || !token_now) fail(UNAVAILABLE);
  if (boot && boot->sha256 != boot_sha256) fail(CHANGED);
  if (observer_now && !(*observer_now == observer)) fail(CHANGED);
  if (token_now && !(*token_now == token)) fail(CHANGED);
  if (identity && (identity->unique != unique || identity->version != version)) fail(CHANGED);
  if (member) {
    birth_now = read_member_birth(pid);
    if (!birth_now) {
      fail(UNAVAILABLE);
    } else if (!birth || !(*birth_now == *birth)) {
      fail(CHANGED);
    }
    const std::optional<pid_t> named =
        task_name ? kernel::task_name_pid(*task_name) : std::optional<pid_t>();
    // A missing right, one that no longer resolves and one naming another pid all end in the else
    // branch.
    if (named && *named == pid) {
      task_check = "same_original";
    } else {
      task_check = "changed";
      fail(CHANGED);
    }
  }
  MacPolicyProvenance provenance;
  provenance.status = status;
  // Original and observed values stand side by side, with null for what could not be read. The
  // parent lookup behind observed_unique happens only now and cannot alter the status, which is
  // already settled.
  provenance.record = base::JsonObject{
      {"role", member ? "root_observes_member" : "member_observes_root"},
      {"original_pid", pid},
      {"original_unique", unique},
      {"original_version", version},
      {"original_audit_token", token_json(token)},
      {"original_audit_uid", token.euid()},
      {"original_audit_ruid", token.ruid()},
      {"original_member_birth", birth ? birth->to_json() : base::Json(nullptr)},
      {"original_local_task_name",
       task_name ? base::Json(base::JsonArray{base::Json(task_name->pid),
                                              base::Json(task_name->handle.get())})
                 : base::Json(nullptr)},
      {"original_boot_sha256", boot_sha256},
      {"original_observer", observer.to_json()},
      {"observed_boot_sha256", boot ? base::Json(boot->sha256) : base::Json(nullptr)},
      {"observed_observer", observer_now ? observer_now->to_json() : base::Json(nullptr)},
      {"observed_audit_token", token_now ? token_json(*token_now) : base::Json(nullptr)},
      {"observed_unique", identity ? unique_info_json(pid, *identity) : base::Json(nullptr)},
      {"observed_member_birth", birth_now ? birth_now->to_json() : base::Json(nullptr)},
      {"task_check", task_check},
      {"validation", validation_word(status)},
  };
  return provenance;
}

std::optional<RootSocketPath> RootSocketPath::capture(const std::string& socket_path,
                                                      Status& error) {
  RootSocketPath custody;
  custody.path_ = socket_path;
  // Walks from the socket's parent up to the root and checks each folder, since write access to
  // any one of them could allow the path below to be swapped. A relative path ends at an empty
  // folder name, which cannot be opened, and so answers unavailable.
  std::filesystem::path folder = std::filesystem::path(socket_path).parent_path();
  for (;;) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = UNAVAILABLE;
      return std::nullopt;
    }
    // Ownership of the descriptor moves into held at once, so the early returns below close it.
    // Kept folders stay open for the life of the custody, which keeps their inode numbers from
    // being reused and makes the later device and inode comparison meaningful.
    Folder held{.path = folder.string(), .fd = base::UniqueFd(fd), .status = {}};
    try {
      held.status = base::stat_fd(fd);
    } catch (const std::system_error&) {
      error = UNAVAILABLE;
      return std::nullopt;
    }
    // Group and other write bits must both be clear: 0755 passes, while 0775 leaves 020 and is
    // refused.
    if (!held.status.is_directory() || held.status.owner != 0 || (held.status.mode & 022) != 0) {
      error = CHANGED;
      return std::nullopt;
    }
    custody.folders_.push_back(std::move(held));
    if (folder == folder.root_path() || folder.empty()) break;
    folder = folder.parent_path();
  }
  struct stat status {};
  // lstat does not follow a symbolic link, so a link at this path fails the socket test below
  // instead of leading to its target.
  if (::lstat(socket_path.c_str(), &status) != 0) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  if (!S_ISSOCK(status.st_mode) || status.st_nlink != 1 || status.st_uid != 0) {
    error = CHANGED;
    return std::nullopt;
  }
  // Filled by hand from lstat. The access time stays 0 because revalidate does not compare it;
  // both other times are stored in nanoseconds, so 1 s and 5 ns become 1000000005.
  custody.socket_ = base::FileStatus{
      .device = static_cast<std::uint64_t>(status.st_dev),
      .inode = static_cast<std::uint64_t>(status.st_ino),
      .mode = status.st_mode,
      .size = static_cast<std::uint64_t>(status.st_size),
      .link_count = static_cast<std::uint64_t>(status.st_nlink),
      .owner = status.st_uid,
      .access_ns = 0,
      .modification_ns = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec,
      .status_change_ns = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec,
      .allocated_blocks = static_cast<std::uint64_t>(status.st_gid),  // the group, compared below
  };
  // Catches a folder or socket that was replaced while the walk was still going on.
  const Status again = custody.revalidate();
  if (again != SAME) {
    error = again;
    return std::nullopt;
  }
  return custody;
}

Status RootSocketPath::revalidate() const {
  // Folders are compared by identity, owner and write bits only. Their times and exact mode may
  // differ, so adding another file to a folder or going from 0755 to 0700 is accepted.
  for (const Folder& folder : folders_) {
    struct stat now {};
    if (::lstat(folder.path.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || now.st_uid != 0 ||
        (now.st_mode & 022) != 0 ||
        static_cast<std::uint64_t>(now.st_dev) != folder.status.device ||
        static_cast<std::uint64_t>(now.st_ino) != folder.status.inode) {
      return CHANGED;
    }
  }
  struct stat now {};
  // The socket must match exactly. The status-change time also exposes a mode that was altered and
  // then put back. A socket that has disappeared is a change here, though capture calls it
  // unavailable.
  if (::lstat(path_.c_str(), &now) != 0 || !S_ISSOCK(now.st_mode) ||
      static_cast<std::uint64_t>(now.st_dev) != socket_.device ||
      static_cast<std::uint64_t>(now.st_ino) != socket_.inode || now.st_uid != socket_.owner ||
      static_cast<std::uint64_t>(now.st_gid) != socket_.allocated_blocks ||
      now.st_mode != socket_.mode || static_cast<std::uint64_t>(now.st_size) != socket_.size ||
      static_cast<std::uint64_t>(now.st_nlink) != socket_.link_count ||
      now.st_mtim.tv_sec * 1000000000LL + now.st_mtim.tv_nsec != socket_.modification_ns ||
      now.st_ctim.tv_sec * 1000000000LL + now.st_ctim.tv_nsec != socket_.status_change_ns) {
    return CHANGED;
  }
  return SAME;
}

TransportFailure TransportFailure::io(std::string_view stage, const std::error_code& error) {
  TransportFailure failure{.stage = std::string(stage), .error_number = std::nullopt, .kind = {}};
  // Only these two categories carry errno values; for an error from another category the number
  // stays null in the record.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    failure.error_number = error.value();
  }
  switch (error.value()) {
    case ECONNRESET:
      failure.kind = "connection_reset";
      break;
    case EPIPE:
      failure.kind = "broken_pipe";
      break;
    // On Linux EWOULDBLOCK has the same value, so this case covers both names.
    case EAGAIN:
      failure.kind = "would_block";
      break;
    case ETIMEDOUT:
      failure.kind = "timed_out";
      break;
    case EINTR:
      failure.kind = "interrupted";
      break;
    default:
      failure.kind = "io_error";
  }
  return failure;
}

base::Json TransportFailure::to_json() const {
  return base::JsonObject{
      {"stage", stage},
      {"errno", error_number ? base::Json(*error_number) : base::Json(nullptr)},
      {"kind", kind},
  };
}

void write_bounded_line(int fd, std::string_view text, std::size_t allowance) {
  const auto bytes = [](std::string_view piece) {
    return base::ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  };
  // Text of exactly the allowance passes and takes one byte more with its newline. For 20000 bytes
  // and an allowance of 16384, the first 16384 are written before the throw, so a reader can tell
  // the cut record by its missing newline.
  if (text.size() > allowance) {
    base::write_all(fd, bytes(text.substr(0, allowance)));
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "native_policy_observation_bound");
  }
  // Text and newline are joined first so that they go out in one write_all call.
  std::string line(text);
  line += '\n';
  base::write_all(fd, bytes(line));
}

}  // namespace vellox_razod_agent::physical_resources::native_identity
