// Child processes: spawn with pipes or given descriptors, no other descriptors passed on, a fixed
// environment, bounded waits, and a stop that asks to terminate before it kills.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"

namespace base::process {

// What a child's standard stream is connected to.
enum class Stream { Inherit, Null, Pipe, Descriptor };

struct StreamSpec {
  Stream kind = Stream::Null;
  int fd = -1;  // for Stream::Descriptor: duplicated into the child, still owned by the caller
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the executable's path (no search of PATH)
  // The child's whole environment; nothing else is passed on.
  std::map<std::string, std::string> environment = {};
  StreamSpec stdin_spec = {};
  StreamSpec stdout_spec = {};
  StreamSpec stderr_spec = {};
  std::optional<std::filesystem::path> working_directory = {};  // none: inherited
  // The child leads a new session and process group of its own, with no controlling terminal.
  bool new_session = false;
  // The child leads a new process group of its own, in the caller's session.
  bool new_process_group = false;
  // When set, the program run is the file open at this descriptor (execveat with AT_EMPTY_PATH)
  // and argv[0] is only the name the child sees: a file verified through the descriptor is the
  // very file that runs, whatever happens to its path meanwhile. Still owned by the caller.
  int executable_fd = -1;
  // The child is killed when the thread that started it ends (PR_SET_PDEATHSIG), so a helper
  // that talks only to this process never outlives it, not even a SIGKILL of it.
  bool kill_with_parent = false;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const noexcept { return code && *code == 0; }
};

// A child did not end within the time a stop allows it.
class StopTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Child {
 public:
  // Starts `options.argv` with descriptors 0..2 as asked and every other descriptor closed. A
  // failure to start (a missing executable included) throws std::system_error with its errno.
  static Child spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // a child still running is killed and reaped

  pid_t pid() const noexcept { return pid_; }
  // Gives the child up: the caller now reaps it, and the destructor leaves it alone.
  pid_t release() noexcept { return std::exchange(pid_, -1); }
  // The parent's ends of the pipes that were asked for (empty otherwise); callers may take them.
  UniqueFd& stdin_pipe() noexcept { return stdin_; }
  UniqueFd& stdout_pipe() noexcept { return stdout_; }
  UniqueFd& stderr_pipe() noexcept { return stderr_; }

  // The exit status once the child has ended; nullopt while it runs. Never blocks.
  std::optional<ExitStatus> poll();
  // Waits at most `timeout` for the child to end.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();
  bool exited() const noexcept { return status_.has_value(); }
  const std::optional<ExitStatus>& status() const noexcept { return status_; }

  // SIGTERM, then SIGKILL after `terminate_grace` when still running; throws StopTimeout when
  // the child has not ended `kill_grace` after the kill. A child that already ended is reaped.
  ExitStatus stop(std::chrono::milliseconds terminate_grace = std::chrono::seconds(2),
                  std::chrono::milliseconds kill_grace = std::chrono::seconds(3));
  void send_signal(int signal);  // a child that is gone is fine

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  void reaped(int raw);
  pid_t pid_ = -1;
  std::uint64_t start_ticks_ = 0;  // as the kernel recorded the start, to tell a reused pid
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// A run of a program to its end with both output streams captured (`run_captured`).
struct CaptureOptions {
  std::vector<std::string> argv;  // argv[0] is the executable's path (no search of PATH)
  std::map<std::string, std::string> environment = {};
  std::optional<std::filesystem::path> working_directory = {};
  // Each stream keeps at most this many bytes plus one, so that a caller can tell "over the
  // bound" from "at the bound"; the rest is read and dropped, so the child never blocks on a pipe.
  std::uint64_t max_output_bytes = 16u << 20;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct CapturedRun {
  ExitStatus status;
  std::string out;          // at most max_output_bytes + 1 bytes
  std::string err;          // likewise
  std::uint64_t out_bytes;  // how many bytes each stream carried in all
  std::uint64_t err_bytes;
};

// The deadline of a captured run passed; the child was killed and reaped.
class RunTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `options.argv` with standard input on the null device until the child has exited and
// closed both outputs. Throws std::system_error when it cannot start, RunTimeout when the deadline
// passes first. Blocks the calling thread; starts no thread.
CapturedRun run_captured(const CaptureOptions& options);

// One process of the kernel's process table (/proc): its parent, process group, session, whether
// it has ended and waits to be reaped (a zombie), and its start in clock ticks since boot.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  bool zombie = false;
  std::uint64_t start_ticks = 0;
};
// Every process the kernel lists now; none when the table cannot be read. Processes that end while
// it is read are left out.
std::optional<std::vector<ProcessEntry>> process_table();

// Makes this process the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER): a process
// that leaves its parent (a double fork, a daemon) becomes this process's child, not init's, so
// it can still be found and ended. False when the kernel refuses.
bool become_child_subreaper() noexcept;
// Whether `pid`, started at `start_ticks`, is a child that Child::spawn started and whose owner
// has not reaped it yet: its status belongs to that owner.
bool known_child(pid_t pid, std::uint64_t start_ticks);
// Reaps every ended child of this process that Child::spawn did not start: the orphans a child
// subreaper inherits. Never waits on a started child, so no owner's status is taken from it; a
// started child that was given up (`release`) stays its new owner's to reap. Returns how many were
// reaped.
std::size_t reap_orphans();

// The current process's environment as a map.
std::map<std::string, std::string> current_environment();
// The absolute path of the running executable.
std::filesystem::path current_executable();

// Names the calling thread for ps, top and debuggers. Linux keeps at most 15 bytes of a name, so
// a longer one is cut to its first 15 rather than silently left unset.
void name_current_thread(std::string_view name) noexcept;

// The process-wide worker thread pool (one per process, however many arenas share it): a child
// forked after it started has none of its threads, yet inherits a pool that believes it has them
// and would wait for them forever. Whoever first makes an arena of it calls note_pool_started();
// pool_usable() is then false in every child forked afterwards, which works on its own thread.
void note_pool_started();
bool pool_usable();

// Duplicates standard output for the caller's own use (close-on-exec) and points descriptors 1 and
// 2 at the null device, so that nothing else printed reaches the original output.
UniqueFd detach_standard_output();

// Pipes and event descriptors carry no stored data, so their I/O lives here rather than in
// base/fs, whose fault table and power-cut model are about files.
//
// One read(2) from a pipe: the bytes read, 0 at the end of the stream, nullopt when the read is
// simply to be tried again (EINTR, or EAGAIN on a non-blocking pipe). Any other failure is
// std::system_error with `what`.
std::optional<std::size_t> read_pipe(int fd, std::span<std::uint8_t> out,
                                     const std::string& what = "read");
// One write(2) to a pipe: the bytes written, nullopt when it is to be tried again (EINTR, EAGAIN).
// Any other failure is std::system_error with `what`.
std::optional<std::size_t> write_pipe(int fd, ByteView data, const std::string& what = "write");
// Adds one to an eventfd that wakes a poller. A failure is ignored: the counter is then already
// non-zero or the descriptor is gone, and either way the poller wakes or has nothing to wait for.
void signal_event(int fd) noexcept;

// Writes all of `data` to a pipe; a reader that has gone away gives std::system_error (EPIPE)
// instead of a SIGPIPE that would end the process.
void write_to_pipe(int fd, ByteView data);

}  // namespace base::process
