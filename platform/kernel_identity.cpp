/*
 * Reads a process's identity, life and memory limits from /proc and the cgroup files, describes
 * socket peers and holds on to processes through pidfds. Small parsers in the unnamed namespace
 * turn kernel text into numbers and give none when the text does not fit. stat_fields_of() serves
 * both unique_identity() and process_life(), so their start times agree, and peer_audit_token()
 * takes its pid version from unique_identity(). Since pids are reused, a lasting reference starts
 * with acquire_task_name(); task_name_pid() and task_executable() then tell whether that process
 * is still there.
 */
#include "platform/kernel_identity.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/proc_text.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::kernel_identity {
namespace {

using proc::read_text;

// Trims blanks around the text and then requires the number to fill the rest: " 42\n" gives 42,
// while "42x", an empty text or a value too large for Number gives none.
template <class Number>
std::optional<Number> number_in(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first word after "Name:" on a line of a /proc status-like text.
std::optional<std::string_view> field(std::string_view text, std::string_view name) {
  std::optional<std::string_view> value = proc::status_value(text, name);
  if (!value) return std::nullopt;
  while (!value->empty() && (value->front() == ' ' || value->front() == '\t')) {
    value->remove_prefix(1);
  }
  // On a "Uid:" line the first word is the real uid, the one peer_audit_token() wants. Without a
  // later blank the whole rest is the word.
  return value->substr(0, value->find_first_of(" \t"));
}

struct StatFields {
  char state = 0;
  pid_t group = 0;
  std::uint64_t start_ticks = 0;
};

// The state (field 3), process group (field 5) and start time (field 22) of /proc/<pid>/stat.
std::optional<StatFields> stat_fields_of(const std::string& text) {
  // Field 2 is the command name in parentheses, which may itself contain spaces and ')'. Counting
  // from the last ')' keeps a name such as "a) b" from shifting the later fields.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  StatFields fields;
  // Two fields, the pid and the name, are already behind, so the first word found below becomes
  // field 3.
  int index = 2;
  std::size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < rest.size() && rest[at] != ' ' && rest[at] != '\n') ++at;
    if (at == start) break;
    const std::string_view word = rest.substr(start, at - start);
    ++index;
    if (index == 3) {
      if (word.size() != 1) return std::nullopt;
      fields.state = word[0];
    } else if (index == 5) {
      const std::optional<pid_t> group = number_in<pid_t>(word);
      if (!group) return std::nullopt;
      fields.group = *group;
    } else if (index == 22) {
      const std::optional<std::uint64_t> ticks = number_in<std::uint64_t>(word);
      if (!ticks) return std::nullopt;
      fields.start_ticks = *ticks;
      // The sole successful exit: a text that ends before field 22 gives none instead of a
      // half-filled record.
      return fields;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> start_ticks_of(pid_t pid) {
  const std::optional<std::string> stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const std::optional<StatFields> fields = stat_fields_of(*stat);
  if (!fields) return std::nullopt;
  return fields->start_ticks;
}

// Returns -1 so that a control call can set errno and fail in one return statement.
int set_errno(int value) {
  errno = value;
  return -1;
}

// A limit file's value in MiB rounded down; -1 for no limit ("max", or v1's page-rounded
// "unlimited" near 2^63).
std::optional<std::int32_t> limit_in_mib(const std::string& path) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return std::nullopt;
  std::string_view value(*text);
  while (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  if (value == "max") return -1;
  const std::optional<std::uint64_t> bytes = number_in<std::uint64_t>(value);
  if (!bytes) return std::nullopt;
  // v1 writes "unlimited" as 2^63 rounded down to a page, for example 9223372036854771712 with
  // 4096-byte pages, which is above this 2^62 threshold.
  if (*bytes >= (std::uint64_t{1} << 62)) return -1;
  // Shifting by 20 divides by 1048576 and drops the rest: 1572864 bytes become 1 MiB, and a limit
  // below 1 MiB becomes 0. Results beyond the signed 32-bit range are held at its maximum so they
  // cannot turn negative and read as "no limit".
  const std::uint64_t mib = *bytes >> 20;
  return mib > 0x7fffffffu ? std::int32_t{0x7fffffff} : static_cast<std::int32_t>(mib);
}

// The cgroup path of the line of `/proc/<pid>/cgroup` whose controllers are `controllers`
// ("" for the unified hierarchy's "0::" line).
std::optional<std::string> cgroup_path(const std::string& table, std::string_view controllers) {
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string_view line(table.data() + at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':');
    // A line reads "id:controllers:path"; one without two colons is skipped. The path may contain
    // further colons, so the search stops at the second.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view names = line.substr(first + 1, second - first - 1);
    bool match = names == controllers;
    // Compares whole comma-separated names: in "cpu,memory" the first pass takes "cpu" and the
    // second, from 4 to 10, takes "memory". An empty `controllers` must equal the full field, so
    // it skips this loop.
    for (std::size_t from = 0; !match && !controllers.empty() && from <= names.size();) {
      const std::size_t comma = std::min(names.find(',', from), names.size());
      match = names.substr(from, comma - from) == controllers;
      from = comma + 1;
    }
    if (!match) continue;
    std::string path(line.substr(second + 1));
    // The path is appended to a folder under /sys/fs/cgroup, so a relative one, or one that climbs
    // out through "/..", is refused.
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string::npos) {
      return std::nullopt;
    }
    // The root becomes an empty string, which appends without a doubled slash and lets the caller
    // recognise the root with empty().
    return path == "/" ? std::string() : path;
  }
  return std::nullopt;
}

// The cgroup stand-in of the memory-status control call.
int cgroup_memory_status_control(std::uint32_t command, std::int32_t pid, std::uint32_t,
                                 void* buffer, std::size_t size) {
  if (command != MEMORYSTATUS_CMD_GET_MEMLIMIT_PROPERTIES || buffer == nullptr ||
      size != sizeof(MemoryLimitProperties)) {
    return set_errno(EINVAL);
  }
  if (pid <= 0) return set_errno(ESRCH);
  const std::optional<std::string> table = read_text("/proc/" + std::to_string(pid) + "/cgroup");
  if (!table) return set_errno(ESRCH);
  std::optional<std::int32_t> active;
  std::optional<std::int32_t> inactive;
  // The memory controller of a v1 hierarchy when there is one, else the unified hierarchy (whose
  // root cgroup has no limit files: no limit).
  if (const std::optional<std::string> v1 = cgroup_path(*table, "memory")) {
    const std::string folder = "/sys/fs/cgroup/memory" + *v1;
    active = limit_in_mib(folder + "/memory.limit_in_bytes");
    inactive = limit_in_mib(folder + "/memory.soft_limit_in_bytes");
  } else if (const std::optional<std::string> v2 = cgroup_path(*table, "")) {
    const std::string folder = "/sys/fs/cgroup" + *v2;
    // The hard limit. An empty path is the root cgroup, answered with -1 without looking for a
    // file.
    active = v2->empty() ? std::optional<std::int32_t>(-1) : limit_in_mib(folder + "/memory.max");
    inactive =
        v2->empty() ? std::optional<std::int32_t>(-1) : limit_in_mib(folder + "/memory.high");
  }
  // Reached when neither hierarchy lists the process or when a limit file could not be read. A v1
  // memory line with unreadable files does not fall back to the unified hierarchy.
  if (!active || !inactive) return set_errno(EIO);
  MemoryLimitProperties properties;
  properties.active = *active;
  properties.inactive = *inactive;
  // Copied bytewise because the caller's buffer is untyped and need not be aligned for the struct.
  std::memcpy(buffer, &properties, sizeof properties);
  return 0;
}

}  // namespace

std::optional<BootSession> boot_session() {
  std::optional<std::string> text = read_text("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return BootSession{.platform = "linux", .uuid = *text};
}

std::optional<UniqueIdentity> unique_identity(pid_t pid) {
  // The pid must fit the 22 low bits of the unique value; a larger one would spill into the start
  // time.
  if (pid <= 0 || pid >= (1 << 22)) return std::nullopt;
  const std::optional<std::uint64_t> ticks = start_ticks_of(pid);
  // Ticks below 2^42 keep all their bits when shifted left by 22, since 42 + 22 = 64.
  if (!ticks || *ticks >= (std::uint64_t{1} << 42)) return std::nullopt;
  // With 1000 ticks and pid 5, unique is 1000 * 4194304 + 5 = 4194304005 and version is 1000. With
  // 2^32 + 7 ticks, version is 7 xor 1 = 6.
  return UniqueIdentity{
      .unique = (*ticks << 22) | static_cast<std::uint64_t>(pid),
      .version = static_cast<std::uint32_t>(*ticks ^ (*ticks >> 32)),
      .start_ticks = *ticks,
  };
}

// Takes state, group and start time from a single read of the stat file, so the three describe the
// same process at the same moment.
ProcessLife process_life(pid_t pid) {
  ProcessLife life;
  if (pid <= 0) {
    life.state = ProcessLife::State::Unreadable;
    return life;
  }
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::optional<std::string> stat = read_text(folder + "/stat");
  if (!stat) {
    // A process that has been reaped leaves no folder; anything else is a reading failure.
    struct stat status {};
    // errno is looked at only after stat has failed, and ENOENT alone means the process is gone. A
    // folder that exists although its stat file could not be read counts as Unreadable.
    const bool absent = ::stat(folder.c_str(), &status) != 0 && errno == ENOENT;
    life.state = absent ? ProcessLife::State::Absent : ProcessLife::State::Unreadable;
    return life;
  }
  const std::optional<StatFields> fields = stat_fields_of(*stat);
  if (!fields) {
    life.state = ProcessLife::State::Unreadable;
    return life;
  }
  // Z is a zombie and X a dead process. Other letters, sleeping and stopped ones included, count
  // as Running.
  life.state = fields->state == 'Z' || fields->state == 'X' ? ProcessLife::State::Zombie
                                                            : ProcessLife::State::Running;
  life.group = fields->group;
  life.start_ticks = fields->start_ticks;
  return life;
}

std::optional<std::uint64_t> pid_namespace(pid_t pid) {
  struct stat status {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  // stat follows the link to the namespace itself, so processes in the same pid namespace get the
  // same inode number.
  return static_cast<std::uint64_t>(status.st_ino);
}

// Combines what the kernel recorded for the socket with what /proc says of that pid now. The
// effective ids come from the socket, the real ids from the process's record; a peer whose record
// can no longer be read gives no token.
std::optional<AuditToken> peer_audit_token(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0) {
    return std::nullopt;
  }
  const std::string folder = "/proc/" + std::to_string(credentials.pid);
  const std::optional<std::string> status = read_text(folder + "/status");
  const std::optional<UniqueIdentity> identity = unique_identity(credentials.pid);
  if (!status || !identity) return std::nullopt;
  const std::optional<std::string_view> ruid = field(*status, "Uid");
  const std::optional<std::string_view> rgid = field(*status, "Gid");
  if (!ruid || !rgid) return std::nullopt;
  const auto real_uid = number_in<std::uint32_t>(*ruid);
  const auto real_gid = number_in<std::uint32_t>(*rgid);
  // loginuid and sessionid may be missing (no audit support): the "unset" value.
  const std::optional<std::string> login = read_text(folder + "/loginuid");
  const std::optional<std::string> session = read_text(folder + "/sessionid");
  const std::uint32_t audit_uid =
      login ? number_in<std::uint32_t>(*login).value_or(0xffffffffu) : 0xffffffffu;
  const std::uint32_t session_id =
      session ? number_in<std::uint32_t>(*session).value_or(0xffffffffu) : 0xffffffffu;
  if (!real_uid || !real_gid) return std::nullopt;
  AuditToken token;
  // The order is fixed: AuditToken's accessors pick words by index, such as 1 for the effective
  // uid, 5 for the pid and 7 for the pid version.
  token.words = {audit_uid,  credentials.uid,  credentials.gid,
                 *real_uid,  *real_gid,        static_cast<std::uint32_t>(credentials.pid),
                 session_id, identity->version};
  return token;
}

std::optional<TaskNameRight> acquire_task_name(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // A pidfd refers to the process and not to its number, so it does not pass to a later process
  // that gets the same pid.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::nullopt;
  // Owned before the next call can fail, so that the early return closes the descriptor.
  base::UniqueFd handle(static_cast<int>(fd));
  if (::fcntl(handle.get(), F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  return TaskNameRight{.handle = std::move(handle), .pid = pid};
}

std::optional<pid_t> task_name_pid(const TaskNameRight& right) {
  if (!right.handle) return std::nullopt;
  // The kernel shows a pidfd's process on the "Pid:" line of its fdinfo entry, so liveness can be
  // read without sending a signal.
  const std::optional<std::string> info =
      read_text("/proc/self/fdinfo/" + std::to_string(right.handle.get()));
  if (!info) return std::nullopt;
  const std::optional<std::string_view> pid = field(*info, "Pid");
  if (!pid) return std::nullopt;
  const std::optional<pid_t> value = number_in<pid_t>(*pid);
  if (!value || *value <= 0) return std::nullopt;  // -1 once the process has ended
  return value;
}

// Takes the file's identity first and checks the right second. In the reverse order the process
// could end between the two steps and its pid could go to another one.
std::optional<base::FileIdentity> task_executable(const TaskNameRight& right) {
  if (!right.handle || right.pid <= 0) return std::nullopt;
  struct stat status {};
  if (::stat(("/proc/" + std::to_string(right.pid) + "/exe").c_str(), &status) != 0) {
    return std::nullopt;
  }
  // Still live after the look: no other process can have taken the pid meanwhile.
  if (task_name_pid(right) != right.pid) return std::nullopt;
  return base::FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                            .inode = static_cast<std::uint64_t>(status.st_ino)};
}

MemoryStatusControl resolve_memory_status_control(std::string_view name) {
  if (name != "memorystatus_control") return nullptr;
  return &cgroup_memory_status_control;
}

ActivatedSockets activate_sockets(std::string_view name) {
  const char* listen_pid = std::getenv("LISTEN_PID");
  const char* listen_fds = std::getenv("LISTEN_FDS");
  const char* listen_names = std::getenv("LISTEN_FDNAMES");
  if (listen_pid == nullptr || listen_fds == nullptr || listen_names == nullptr) {
    return {.error = ESRCH, .descriptors = {}};
  }
  const std::optional<pid_t> owner = number_in<pid_t>(listen_pid);
  const std::optional<int> count = number_in<int>(listen_fds);
  // Environment variables are inherited by child processes, so the pid tells whether the handover
  // was meant for this one. A count outside 0 to 1024 is treated like no handover.
  if (!owner || *owner != ::getpid() || !count || *count < 0 || *count > 1024) {
    return {.error = ESRCH, .descriptors = {}};
  }
  ActivatedSockets sockets;
  std::string_view names(listen_names);
  // Walks names and descriptors in step, starting at descriptor 3. For "other:a:a" with a count of
  // 3, asking for "a" gives 4 and 5. If the names run out early, the remaining entries are empty.
  for (int i = 0; i < *count; ++i) {
    const std::size_t colon = names.find(':');
    const std::string_view entry = names.substr(0, colon);
    names = colon == std::string_view::npos ? std::string_view() : names.substr(colon + 1);
    if (entry == name) sockets.descriptors.push_back(3 + i);
  }
  // ENOENT says that sockets may have been handed over but none under this name; ESRCH above says
  // there was no valid handover for this process.
  if (sockets.descriptors.empty()) sockets.error = ENOENT;
  return sockets;
}

}  // namespace platform::kernel_identity
