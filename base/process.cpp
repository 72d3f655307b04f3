/*
 * Starts, watches and collects child processes on Linux, with helpers for pipes, signals, /proc
 * and thread names. Child::spawn builds everything before the fork, child_exec rewires descriptors
 * and execs, and an error pipe carries the child's errno back. Each started pid goes into a
 * registry shared under one mutex; Child::reaped removes it, and reap_orphans consults it so that
 * it collects only zombies no Child started. run_captured builds on this: it spawns, drains both
 * outputs until they close, then waits, all against one deadline.
 */
#include "base/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace base::process {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// At most one field is set: exit code 3 arrives as raw 0x0300 and sets code, death by SIGKILL
// arrives as raw 9 and sets signal. The waitpid calls here pass neither WUNTRACED nor WCONTINUED,
// so a stopped child is not reported as ended.
ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// The children Child::spawn started and no owner has reaped yet, by pid and start time. Held across
// each fork until the new pid is recorded, and across each reaping of orphans, so the reaper never
// sees a started child it does not know.
struct Started {
  std::mutex lock;
  // The value is the start time in ticks, which tells a child from a later one given the same pid;
  // lookups let 0 match any start time.
  std::map<pid_t, std::uint64_t> children;
};
Started& started() {
  static Started* const instance = new Started();  // never destroyed: children outlive statics
  return *instance;
}

// Returns false on an open or read error or once more than 8192 bytes have come in; out may then
// hold a partial text, so callers must check the result.
bool read_small_file(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  out.clear();
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > 8192) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// /proc/<pid>/stat: "pid (name) state ppid pgrp session ..."; the start time is its 22nd field.
std::optional<ProcessEntry> read_entry(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::string text;
  if (!read_small_file(path.c_str(), text)) return std::nullopt;
  // The name in parentheses may itself hold spaces and ')', so the split starts after the last
  // ')'. For "42 (a) b) S 1 42 42 ..." the first field is then "S". Field n of the file becomes
  // fields[n - 3]: the parent, 4th, is fields[1], and the start time, 22nd, is fields[19].
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const auto number = [](std::string_view field) -> std::optional<std::uint64_t> {
    // Nineteen digits is the longest length that cannot overflow 64 bits: 9999999999999999999 is
    // below 18446744073709551615. A minus sign is not a digit, so negative fields make the whole
    // entry unreadable.
    if (field.empty() || field.size() > 19 ||
        field.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::strtoull(std::string(field).c_str(), nullptr, 10);
  };
  const auto parent = number(fields[1]), group = number(fields[2]), session = number(fields[3]),
             start = number(fields[19]);
  if (!parent || !group || !session || !start) return std::nullopt;
  return ProcessEntry{.pid = pid,
                      .parent = static_cast<pid_t>(*parent),
                      .group = static_cast<pid_t>(*group),
                      .session = static_cast<pid_t>(*session),
                      .zombie = fields[0] == "Z" || fields[0] == "X",
                      .start_ticks = *start};
}

// Both ends get close-on-exec in the same call that creates them, so a program exec'd from another
// thread at that moment cannot inherit them.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child_exec(const SpawnOptions& options, char* const* argv, char* const* envp,
                             const int targets[3], int error_fd, pid_t parent) {
  if (options.kill_with_parent) {
    // A parent that died before the request took effect leaves this child to init already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  }
  // Move the error pipe out of the way of 0..2 first.
  if (error_fd <= 2) {
    const int moved = ::fcntl(error_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(127);
    error_fd = moved;
  }
  // The executable's descriptor goes far above the slots about to be overwritten.
  int executable_fd = -1;
  if (options.executable_fd >= 0) {
    // Any number from 16 up is clear of 0..2 and also of 3 and 4, where the error pipe and the
    // executable are placed below.
    executable_fd = ::fcntl(options.executable_fd, F_DUPFD_CLOEXEC, 16);
    if (executable_fd < 0) goto fail;
  }
  // Left without an initialiser because the goto above jumps over it, which C++ allows only for
  // such plain declarations.
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i] = targets[i];
    // Sources within 0..2 are moved up before any slot is written. With stdout taken from 2 and
    // stderr from 1, copying directly would overwrite 1 first and leave both streams on the old 2.
    if (sources[i] >= 0 && sources[i] <= 2 && sources[i] != i) {
      const int moved = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) goto fail;
      sources[i] = moved;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (sources[i] < 0) continue;  // inherited
    // A descriptor already in its slot needs its close-on-exec flag cleared by hand, since dup2
    // onto itself changes nothing; a real dup2 copy comes without the flag.
    if (sources[i] == i) {
      const int flags = ::fcntl(i, F_GETFD);
      if (flags < 0 || ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC) != 0) goto fail;
    } else if (::dup2(sources[i], i) < 0) {
      goto fail;
    }
  }
  {
    // Every descriptor above 2 except the error pipe goes away.
    const int keep = 3;
    // dup3 fails with EINVAL when both numbers are equal, hence the test. Packing the descriptors
    // to keep into 3 and 4 lets one close_range call drop all the rest.
    if (error_fd != keep) {
      if (::dup3(error_fd, keep, O_CLOEXEC) < 0) goto fail;
      error_fd = keep;
    }
    if (executable_fd >= 0) {
      if (::dup3(executable_fd, keep + 1, O_CLOEXEC) < 0) goto fail;
      executable_fd = keep + 1;
    }
    ::syscall(SYS_close_range, executable_fd >= 0 ? keep + 2 : keep + 1, ~0U, 0);
    // The signal mask survives fork and exec, so an empty one is set here; otherwise the program
    // would start with whatever the spawning thread had blocked.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // Exec resets caught signals but keeps ignored ones ignored, so a parent that ignores SIGPIPE
    // would pass that on.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // Comes before the exec, so a relative argv[0] passed to execve is resolved in the new
    // directory, not the caller's.
    if (options.working_directory && ::chdir(options.working_directory->c_str()) != 0) goto fail;
    if (options.new_session && ::setsid() < 0) goto fail;
    // setsid already makes the child leader of a new group, and setpgid on a session leader fails
    // with EPERM.
    if (options.new_process_group && !options.new_session && ::setpgid(0, 0) != 0) goto fail;
    if (executable_fd >= 0) {
      ::syscall(SYS_execveat, executable_fd, "", argv, envp, AT_EMPTY_PATH);
    } else {
      ::execve(argv[0], argv, envp);
    }
  }
// Also reached by falling through when exec returns, which it does only on failure. errno is saved
// first, then sent as one int for spawn to throw.
fail:
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

// Returns once the child has exec'd, or throws std::system_error with the child's errno. The
// environment is exactly options.environment; nothing of the caller's own is added.
Child Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("spawn needs an executable");
  // All strings and pointer arrays are made before the fork, as the child must not allocate.
  // env_text is complete before envp points into it, because growing the vector could move its
  // strings.
  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env_text) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  UniqueFd null_fd;
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  int targets[3] = {-1, -1, -1};
  const StreamSpec* specs[3] = {&options.stdin_spec, &options.stdout_spec, &options.stderr_spec};
  for (int i = 0; i < 3; ++i) {
    switch (specs[i]->kind) {
      case Stream::Inherit:
        targets[i] = -1;
        break;
      case Stream::Null:
        if (!null_fd) {
          null_fd = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd) throw_errno(errno, "open /dev/null");
        }
        targets[i] = null_fd.get();
        break;
      case Stream::Pipe: {
        int fds[2];
        make_pipe(fds);
        // The child reads its stdin and writes the other two, so the ends swap roles for i == 0.
        if (i == 0) {
          child_ends[i].reset(fds[0]);
          parent_ends[i].reset(fds[1]);
        } else {
          child_ends[i].reset(fds[1]);
          parent_ends[i].reset(fds[0]);
        }
        targets[i] = child_ends[i].get();
        break;
      }
      case Stream::Descriptor:
        // A negative target means "inherit" to child_exec, so a bad descriptor has to be refused
        // here or it would silently do that.
        if (specs[i]->fd < 0) throw std::invalid_argument("spawn needs a descriptor");
        targets[i] = specs[i]->fd;
        break;
    }
  }
  int error_pipe[2];
  make_pipe(error_pipe);
  UniqueFd error_read(error_pipe[0]);
  UniqueFd error_write(error_pipe[1]);

  // Taken before the fork, so the child can compare it with getppid() and notice that its parent
  // has already died.
  const pid_t parent = ::getpid();
  Started& known = started();
  std::unique_lock registry(known.lock);
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno, "fork");
  if (pid == 0) child_exec(options, argv.data(), envp.data(), targets, error_write.get(), parent);
  Child child(pid);
  // Until it is reaped the child's record stays, ended or not.
  if (const auto entry = read_entry(pid)) child.start_ticks_ = entry->start_ticks;
  // Replaces any stale entry an earlier child with the same pid left behind.
  known.children.insert_or_assign(pid, child.start_ticks_);
  registry.unlock();
  // The parent's copy of the write end must go first, or the read below would never see end of
  // file. A successful exec closes the child's copy and gives 0 bytes; a failed one gives a whole
  // int.
  error_write.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    // Collects the failed child. The registry must be unlocked by now, because wait() ends in
    // reaped(), which takes the same mutex.
    child.wait();
    throw_errno(child_error, "spawn " + options.argv[0]);
  }
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

// The source is left with pid -1, so its destructor neither kills nor waits for the process that
// now belongs to the new object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      start_ticks_(other.start_ticks_),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

// A child still running when its owner goes is killed and reaped, blocking until it has ended; one
// with a recorded status is left alone, as its pid may have been reused.
Child::~Child() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) reaped(raw);
}

void Child::reaped(int raw) {
  status_ = decode(raw);
  Started& known = started();
  const std::lock_guard registry(known.lock);
  // Only this child's entry: its pid may already name a newer child.
  const auto found = known.children.find(pid_);
  if (found != known.children.end() && found->second == start_ticks_) known.children.erase(found);
}

// waitpid gives 0 while the child runs, leaving status_ empty. Once set, status_ answers later
// calls, since a child can be reaped only once.
std::optional<ExitStatus> Child::poll() {
  if (status_) return status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw_errno(errno, "waitpid");
  if (got == pid_) reaped(raw);
  return status_;
}

// Polls at least once, even with a zero timeout. The pauses double from 200 microseconds through
// 400, 800, 1600 and 3200, then stay at 5000, and are cut short at the deadline.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  while (!poll()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  return status_;
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw_errno(errno, "waitpid");
  reaped(raw);
  return *status_;
}

void Child::send_signal(int signal) {
  // After reaping, the pid may name an unrelated process, so nothing is sent. An unreaped child
  // still holds its pid.
  if (status_) return;
  if (::kill(pid_, signal) != 0 && errno != ESRCH) throw_errno(errno, "kill");
}

// Both graces may be used up in turn. On StopTimeout the child is still unreaped, and the
// destructor will kill and wait for it again.
ExitStatus Child::stop(std::chrono::milliseconds terminate_grace,
                       std::chrono::milliseconds kill_grace) {
  if (poll()) return *status_;
  send_signal(SIGTERM);
  if (wait_for(terminate_grace)) return *status_;
  send_signal(SIGKILL);
  if (wait_for(kill_grace)) return *status_;
  throw StopTimeout("child process " + std::to_string(pid_) + " did not stop");
}

std::optional<std::vector<ProcessEntry>> process_table() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<ProcessEntry> table;
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string_view name(item->d_name);
    // The largest pid_t, 2147483647, has 10 digits; longer names cannot be pids, and 10-digit
    // values above it are dropped after conversion.
    if (name.empty() || name.size() > 10 ||
        name.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const long pid = std::strtol(item->d_name, nullptr, 10);
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
    // A process that ended and was reaped meanwhile is simply gone.
    if (auto entry = read_entry(static_cast<pid_t>(pid))) table.push_back(*entry);
  }
  ::closedir(dir);
  if (!ok) return std::nullopt;
  return table;
}

// Orphaned descendants are then reparented to this process, which makes them candidates for
// reap_orphans.
bool become_child_subreaper() noexcept { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

bool known_child(pid_t pid, std::uint64_t start_ticks) {
  Started& known = started();
  const std::lock_guard registry(known.lock);
  const auto found = known.children.find(pid);
  return found != known.children.end() && (found->second == start_ticks || found->second == 0);
}

// Returns how many zombies it collected. Children in the registry are skipped: reaping one here
// would take the exit status its Child is still to fetch with waitpid.
std::size_t reap_orphans() {
  // The table is read without the lock, so spawns never wait for a scan; each candidate is looked
  // at again under it, where every started child is already known.
  const std::optional<std::vector<ProcessEntry>> table = process_table();
  if (!table) return 0;
  const pid_t self = ::getpid();
  std::map<pid_t, std::uint64_t> children;
  std::vector<pid_t> ended;
  for (const ProcessEntry& entry : *table) {
    if (entry.parent != self) continue;
    children.emplace(entry.pid, entry.start_ticks);
    if (entry.zombie) ended.push_back(entry.pid);
  }
  Started& known = started();
  const std::lock_guard registry(known.lock);
  const auto is_known = [&](pid_t pid, std::uint64_t ticks) {
    const auto found = known.children.find(pid);
    return found != known.children.end() && (found->second == ticks || found->second == 0);
  };
  std::size_t count = 0;
  for (const pid_t pid : ended) {
    // Read again because since the scan the zombie may have been reaped and its pid given to a
    // newly spawned child.
    const std::optional<ProcessEntry> entry = read_entry(pid);
    if (!entry || entry->parent != self || !entry->zombie || is_known(pid, entry->start_ticks)) {
      continue;
    }
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid) ++count;
  }
  // Entries of children given up and reaped by their new owner go; a child that is listed, or
  // cannot be read, keeps its entry.
  for (auto it = known.children.begin(); it != known.children.end();) {
    const auto child = children.find(it->first);
    bool kept = child != children.end() && (it->second == 0 || child->second == it->second);
    if (!kept) {
      const std::string path = "/proc/" + std::to_string(it->first);
      // A child spawned after the scan is missing from it, so a fresh look decides before its
      // entry is dropped. If the record cannot be read, only a missing /proc directory counts as
      // gone.
      if (const auto again = read_entry(it->first)) {
        kept = again->parent == self && (it->second == 0 || again->start_ticks == it->second);
      } else {
        kept = ::access(path.c_str(), F_OK) == 0 || errno != ENOENT;
      }
    }
    it = kept ? std::next(it) : known.children.erase(it);
  }
  return count;
}

// Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries with no name or no '=' are
// skipped, and the first of duplicate names wins.
std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

namespace {
std::atomic<pid_t> pool_owner{0};  // the process that started the pool's threads
}  // namespace

// Only the first call takes effect, as the exchange succeeds only from 0.
void note_pool_started() {
  pid_t none = 0;
  pool_owner.compare_exchange_strong(none, ::getpid());
}

// Threads do not survive a fork: if process 100 started the pool, its forked child 101 gets false.
// Before any start it is true everywhere.
bool pool_usable() {
  const pid_t owner = pool_owner.load();
  return owner == 0 || owner == ::getpid();
}

std::filesystem::path current_executable() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

// The real output is duplicated to 3 or above before 1 and 2 are pointed at /dev/null, so later
// stray prints cannot mix into the returned channel.
UniqueFd detach_standard_output() {
  UniqueFd channel(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  if (!channel) throw_errno(errno, "duplicate standard output");
  const UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd) throw_errno(errno, "open /dev/null");
  if (::dup2(null_fd.get(), 1) < 0 || ::dup2(null_fd.get(), 2) < 0) {
    throw_errno(errno, "redirect standard streams");
  }
  return channel;
}

// An empty optional means try again later; 0 means end of file when out is not empty.
std::optional<std::size_t> read_pipe(int fd, std::span<std::uint8_t> out, const std::string& what) {
  const ssize_t got = ::read(fd, out.data(), out.size());
  if (got >= 0) return static_cast<std::size_t>(got);
  if (errno == EINTR || errno == EAGAIN) return std::nullopt;
  throw_errno(errno, what);
}

// May write only part of data, so the caller has to advance by the returned count. SIGPIPE is not
// held back here as it is in write_to_pipe.
std::optional<std::size_t> write_pipe(int fd, ByteView data, const std::string& what) {
  const ssize_t put = ::write(fd, data.data(), data.size());
  if (put >= 0) return static_cast<std::size_t>(put);
  if (errno == EINTR || errno == EAGAIN) return std::nullopt;
  throw_errno(errno, what);
}

void signal_event(int fd) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
}

// Writes all of data or throws, possibly after part has gone out. A full non-blocking pipe also
// throws, with EAGAIN.
void write_to_pipe(int fd, ByteView data) {
  // SIGPIPE is blocked on this thread for the write and a pending one is discarded, so a reader
  // that went away shows as EPIPE only.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending before the write is not ours to discard, so it is remembered and left in
  // place.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int error = 0;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) {
      error = EPIPE;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == EPIPE && !was_pending) {
    // The zero timeout returns at once if nothing is pending. This must precede restoring the
    // mask, or the signal would be delivered then.
    const timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) throw_errno(error, "write to pipe");
}

CapturedRun run_captured(const CaptureOptions& options) {
  using Clock = std::chrono::steady_clock;
  Child child = Child::spawn({.argv = options.argv,
                              .environment = options.environment,
                              .stdin_spec = {.kind = Stream::Null},
                              .stdout_spec = {.kind = Stream::Pipe},
                              .stderr_spec = {.kind = Stream::Pipe},
                              .working_directory = options.working_directory});
  CapturedRun run{.status = {}, .out = {}, .err = {}, .out_bytes = 0, .err_bytes = 0};
  // One byte beyond the limit is kept so that a cut output can be recognised: with a limit of 10
  // and 25 bytes written, out holds 11 and out_bytes says 25. The test keeps the sum from wrapping
  // to 0.
  const std::uint64_t keep = options.max_output_bytes == std::numeric_limits<std::uint64_t>::max()
                                 ? options.max_output_bytes
                                 : options.max_output_bytes + 1;
  const int fds[2] = {child.stdout_pipe().get(), child.stderr_pipe().get()};
  std::string* sinks[2] = {&run.out, &run.err};
  std::uint64_t* counts[2] = {&run.out_bytes, &run.err_bytes};
  bool open[2] = {true, true};
  const auto left = [&] {
    const auto now = Clock::now();
    if (now >= options.deadline) return std::chrono::milliseconds(0);
    // Rounded up, so that a wait never ends just short of the deadline and spins.
    return std::chrono::ceil<std::chrono::milliseconds>(options.deadline - now);
  };
  const auto timed_out = [&]() -> CapturedRun {
    // With no grace, SIGTERM is followed by a single poll and then SIGKILL. The return type exists
    // only so callers can write return; this always throws.
    child.stop(std::chrono::milliseconds(0));
    throw RunTimeout("the program did not finish in time");
  };
  char block[65536];
  while (open[0] || open[1]) {
    const auto wait = left();
    if (wait.count() == 0) return timed_out();
    pollfd polled[2];
    int which[2];
    nfds_t count = 0;
    for (int k = 0; k < 2; ++k) {
      // A stream at end of file would make poll return immediately each time, so it is left out.
      if (!open[k]) continue;
      polled[count] = {.fd = fds[k], .events = POLLIN, .revents = 0};
      which[count++] = k;
    }
    const int ready =
        ::poll(polled, count, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    for (nfds_t p = 0; p < count; ++p) {
      // A hang-up without data counts too: the read then returns 0 and closes the stream.
      if (polled[p].revents == 0) continue;
      const int k = which[p];
      const std::optional<std::size_t> got =
          read_pipe(fds[k], std::span(reinterpret_cast<std::uint8_t*>(block), sizeof block));
      if (!got) continue;
      if (*got == 0) {
        open[k] = false;
        continue;
      }
      const auto size = static_cast<std::uint64_t>(*got);
      *counts[k] = size > std::numeric_limits<std::uint64_t>::max() - *counts[k]
                       ? std::numeric_limits<std::uint64_t>::max()
                       : *counts[k] + size;
      // Output past the limit is still read and counted, just not stored, so the child does not
      // block on a full pipe.
      if (sinks[k]->size() < keep) {
        const std::uint64_t room = keep - sinks[k]->size();
        sinks[k]->append(block, static_cast<std::size_t>(std::min(room, size)));
      }
    }
  }
  // Both outputs closed; the deadline still holds for a child that closed them early.
  for (;;) {
    const auto wait = std::min(left(), std::chrono::milliseconds(1000));
    // Even at the deadline this polls once, so a child that has already ended yields its status,
    // not a timeout.
    if (const auto ended = child.wait_for(wait)) {
      run.status = *ended;
      return run;
    }
    if (left().count() == 0) return timed_out();
  }
}

void name_current_thread(std::string_view name) noexcept {
  // Linux allows 16 bytes including the terminator and rejects longer names, so
  // "background-worker-1" becomes "background-work".
  char cut[16] = {};
  name.copy(cut, std::min<std::size_t>(name.size(), sizeof cut - 1));
  ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace base::process
