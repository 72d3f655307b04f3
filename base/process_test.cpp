/*
 * Runs real programs, mostly /bin/sh scripts, through Child::spawn and run_captured, and checks
 * what a parent can observe: bytes on pipes, exit codes, ending signals and errno values. Scripts
 * signal their progress through pipes, files or the process table, so the tests wait for a state
 * instead of guessing how long it takes. The last tests make the test process a child subreaper, a
 * setting that stays with the process once it is made. They then check that reaping orphans never
 * takes a status that belongs to a started child's owner.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"

namespace base::process {
namespace {

using namespace std::chrono_literals;

// Returns once every copy of the write end is closed, so a descendant that inherited the stream
// delays the end as much as the child does. A read error ends the loop like the end of the stream.
std::string read_all(UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// PATH is the only variable given, so that scripts can call programs by bare name. The streams
// keep their default, the null device, until a test changes them.
SpawnOptions shell(const std::string& script) {
  return {.argv = {"/bin/sh", "-c", script}, .environment = {{"PATH", "/usr/bin:/bin"}}};
}

TEST(Process, PipesCarryDataAndTheEnvironmentIsExactlyTheOneGiven) {
  SpawnOptions options = shell("env | sort; cat");
  options.environment["ONLY"] = "this";
  options.stdin_spec = {.kind = Stream::Pipe};
  options.stdout_spec = {.kind = Stream::Pipe};
  Child child = Child::spawn(options);
  write_to_pipe(child.stdin_pipe().get(),
                ByteView(reinterpret_cast<const std::uint8_t*>("hi\n"), 3));
  // cat ends only at the end of its input. With this end left open, cat would keep its output open
  // too and read_all would never return.
  child.stdin_pipe().reset();
  const std::string out = read_all(child.stdout_pipe());
  EXPECT_TRUE(child.wait().success());
  // sh adds PWD (and may add SHLVL, _) itself; nothing of this process's own environment leaks.
  EXPECT_THAT(out, ::testing::HasSubstr("ONLY=this\n"));
  // The env pipeline finishes before cat starts, so the echoed input must come last.
  EXPECT_THAT(out, ::testing::EndsWith("hi\n"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("HOME=")));
}

TEST(Process, NoOtherDescriptorReachesTheChild) {
  base::testing::TempDir dir;
  const int inherited = ::open(dir.path().c_str(), O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(inherited, 0);
  const UniqueFd keep(inherited);
  // A descriptor keeps its number across a fork, so the child looks for that same number in its
  // own table: exit 3 when it is there, 0 when it is not.
  const std::string probe = "/proc/self/fd/" + std::to_string(inherited);
  Child child = Child::spawn(shell("[ -e " + probe + " ] && exit 3; exit 0"));
  EXPECT_EQ(child.wait().code, 0);

  // A descriptor given as a stream is the child's, and only as that stream.
  const UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  SpawnOptions options = shell("echo written");
  options.stdout_spec = {.kind = Stream::Descriptor, .fd = out.get()};
  // The temporary Child lives until the end of the full expression, so it is waited for before its
  // destructor runs, and the file is complete when it is read below.
  EXPECT_TRUE(Child::spawn(options).wait().success());
  EXPECT_EQ(*base::read_file_bounded(dir / "out", 100),
            (Bytes{'w', 'r', 'i', 't', 't', 'e', 'n', '\n'}));
}

TEST(Process, StartFailuresCarryTheirErrno) {
  try {
    // The failure must come out of spawn itself; FAIL is reached only when spawn returns.
    Child::spawn({.argv = {"/nonexistent/program"}});
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  try {
    // The program exists here, so ENOENT can only be about the working directory.
    Child::spawn({.argv = {"/bin/true"}, .working_directory = "/nonexistent"});
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(Process, StopTerminatesThenKills) {
  struct Case {
    const char* name;
    const char* script;
    int signal;
  };
  // With exec, sleep takes over the shell's pid, so SIGTERM reaches it directly and no second
  // process is left behind.
  for (const Case& c : std::vector<Case>{
           {"ends on terminate", "exec sleep 30", SIGTERM},
           {"ignores terminate", "trap '' TERM; echo ready; while :; do sleep 0.05; done", SIGKILL},
       }) {
    SCOPED_TRACE(c.name);
    SpawnOptions options = shell(c.script);
    options.stdout_spec = {.kind = Stream::Pipe};
    Child child = Child::spawn(options);
    if (c.signal == SIGKILL) {  // the trap must be set before the signal comes
      char byte;
      // Blocks until the script has printed, which it does only after setting its trap.
      ASSERT_EQ(::read(child.stdout_pipe().get(), &byte, 1), 1);
    }
    EXPECT_FALSE(child.wait_for(20ms));
    // The first script ends at the SIGTERM. The second ignores it, uses up the 200 ms and is ended
    // by SIGKILL.
    const ExitStatus status = child.stop(200ms, 3s);
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_FALSE(status.success());
  }
  Child done = Child::spawn(shell("exit 4"));
  ASSERT_TRUE(done.wait_for(60s));  // ends as soon as the child does
  EXPECT_EQ(done.stop().code, 4);   // an ended child is only reaped
}

TEST(Process, CapturedRunsKeepTheBoundPlusOneAndEndAtTheDeadline) {
  const CapturedRun run =
      run_captured({.argv = {"/bin/sh", "-c", "head -c 100000 /dev/zero; echo oops >&2; exit 3"},
                    .environment = {{"PATH", "/usr/bin:/bin"}},
                    .max_output_bytes = 1000});
  EXPECT_EQ(run.status.code, 3);
  EXPECT_EQ(run.out.size(), 1001u);  // the rest read and dropped: the child never blocked
  EXPECT_EQ(run.out_bytes, 100000u);
  EXPECT_EQ(run.err, "oops\n");
  EXPECT_EQ(run.err_bytes, 5u);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_captured({.argv = {"/bin/sh", "-c", "sleep 10"},
                             .deadline = std::chrono::steady_clock::now() + 200ms}),
               RunTimeout);
  // Well below the 10 seconds the script sleeps, so the run was cut short and not merely waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A child that closes its outputs early is still held to the deadline.
  EXPECT_THROW(run_captured({.argv = {"/bin/sh", "-c", "exec >&- 2>&-; sleep 10"},
                             .deadline = std::chrono::steady_clock::now() + 200ms}),
               RunTimeout);
  EXPECT_THROW(run_captured({.argv = {"/nonexistent/program"}}), std::system_error);
}

TEST(Process, WritingToAGoneReaderIsAnErrorNotASignal) {
  SpawnOptions options = shell("exit 0");
  options.stdin_spec = {.kind = Stream::Pipe};
  Child child = Child::spawn(options);
  // Once the child has ended, no reader is left. Without this wait the data could still land in
  // the pipe's buffer and the write might succeed.
  child.wait();
  const Bytes data(1 << 16, 'x');
  try {
    write_to_pipe(child.stdin_pipe().get(), data);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EPIPE);
  }
  // An unblocked SIGPIPE would already have ended the process. One that was blocked and left
  // pending would show here, and would strike as soon as it was unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, AnExecutableDescriptorRunsThatFileWhateverItsPathNowHolds) {
  testing::TempDir dir;
  const std::filesystem::path copy = dir.path() / "program";
  std::filesystem::copy_file("/bin/sh", copy);
  UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  ASSERT_TRUE(fd);
  // The path is replaced by something that cannot run; the verified descriptor still does.
  std::filesystem::remove(copy);
  // The old file was removed first, so this is a new inode and the descriptor still refers to the
  // copied shell. Overwriting in place would have changed the file behind the descriptor.
  testing::write_file(copy, "not a program", 0755);
  SpawnOptions options = shell("exit 7");
  options.argv[0] = copy.string();
  options.executable_fd = fd.get();
  Child child = Child::spawn(options);
  EXPECT_EQ(child.wait().code, 7);
}

TEST(Process, AChildStartedToDieWithItsParentDoesNotOutliveAKilledParent) {
  testing::TempDir dir;
  const std::filesystem::path pid_file = dir.path() / "grandchild.pid";
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The shell writes its own pid and exec keeps it, so the file names the sleeping process
    // itself.
    SpawnOptions options = shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    options.kill_with_parent = true;
    Child child = Child::spawn(options);
    // After this no destructor here can end the child, which leaves the parent-death signal as the
    // way it ends early.
    child.release();
    ::pause();
    ::_exit(0);
  }
  pid_t grandchild = 0;
  // Polls for up to 500 times 10 ms, about 5 seconds. A file that is missing or still empty leaves
  // the pid at 0.
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(pid_file) >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // The grandchild was started by another process, so its end is polled for instead of waited on.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(grandchild); }));
}

}  // namespace
}  // namespace base::process

TEST(Process, ThreadNamesLongerThanTheKernelKeepsAreCutNotDropped) {
  for (const std::string& name :
       {std::string("vellox-public-model-peer"), std::string("vx-short")}) {
    std::string seen;
    // A thread of its own keeps the test runner's name unchanged, and /proc/thread-self then
    // refers to the thread that was just named. The join makes `seen` safe to read.
    std::thread([&] {
      base::process::name_current_thread(name);
      seen = base::testing::read_file("/proc/thread-self/comm");
    }).join();
    // The 24-byte name comes back as its first 15 bytes and the 8-byte one whole; the kernel adds
    // the newline.
    EXPECT_EQ(seen, name.substr(0, 15) + "\n");
  }
}

namespace base::process {
namespace {

// True only for a process that has ended, is not reaped yet and has this process as its parent. An
// unreadable table or an unlisted pid gives false, so callers can simply poll.
bool our_zombie(pid_t pid) {
  const auto table = process_table();
  if (!table) return false;
  for (const ProcessEntry& entry : *table) {
    if (entry.pid == pid) return entry.parent == ::getpid() && entry.zombie;
  }
  return false;
}

// Signal 0 only tests for existence. A zombie still exists, so true means the process has been
// reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A child subreaper inherits orphans and reaps them; the children it started itself keep their
// statuses for their own waits, whichever thread reaps and whenever.
TEST(ChildSubreaper, OrphansAreReapedAndStartedChildrenKeepTheirStatuses) {
  ASSERT_TRUE(become_child_subreaper());
  // An orphan: the middle process leaves at once and its child becomes ours.
  Child maker = Child::spawn({.argv = {"/bin/sh", "-c", "( /bin/sleep 0.3 & echo $! ); exit 0"},
                              .stdout_spec = {.kind = Stream::Pipe}});
  // The background sleep holds the pipe too, so this returns only after the sleep has ended as
  // well, about 0.3 seconds later.
  const std::string printed = read_all(maker.stdout_pipe());
  const pid_t orphan = static_cast<pid_t>(std::stol(printed));
  EXPECT_EQ(maker.wait().code, 0);
  ASSERT_TRUE(testing::eventually([&] { return our_zombie(orphan); }));
  // A started child that has ended is a zombie of ours too, and not the reaper's.
  Child ended = Child::spawn({.argv = {"/bin/sh", "-c", "exit 7"}});
  // Looked up in the process table because poll() would reap the child and so spoil the check.
  ASSERT_TRUE(testing::eventually([&] { return our_zombie(ended.pid()); }));
  const auto table = process_table();
  ASSERT_TRUE(table);
  for (const ProcessEntry& entry : *table) {
    if (entry.pid == ended.pid()) {
      EXPECT_TRUE(known_child(entry.pid, entry.start_ticks));
    }
    if (entry.pid == orphan) {
      EXPECT_FALSE(known_child(entry.pid, entry.start_ticks));
    }
  }
  EXPECT_GE(reap_orphans(), 1u);
  EXPECT_TRUE(gone(orphan));
  EXPECT_TRUE(our_zombie(ended.pid()));
  EXPECT_EQ(ended.wait().code, 7);
  // A child given up stays its new owner's to reap.
  Child given = Child::spawn({.argv = {"/bin/sh", "-c", "exit 5"}});
  const pid_t pid = given.release();
  ASSERT_TRUE(testing::eventually([&] { return our_zombie(pid); }));
  // The released child is a zombie of this process at this point, yet it must not be counted or
  // reaped.
  EXPECT_EQ(reap_orphans(), 0u);
  int raw = 0;
  // Returns the pid only while the status is still there; after a reap by someone else it would
  // fail with ECHILD.
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_EQ(WEXITSTATUS(raw), 5);
}

TEST(ChildSubreaper, AReaperLoopBesideSpawnsAndWaitsTakesNoStatus) {
  ASSERT_TRUE(become_child_subreaper());
  std::atomic<bool> done{false};
  std::atomic<std::size_t> reaped{0};
  // Scans about every millisecond, so that reaping overlaps with spawns, running children and
  // unread statuses.
  std::thread reaper([&] {
    while (!done.load()) {
      reaped += reap_orphans();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<int> codes;
  for (int i = 0; i < 40; ++i) {
    // Every other child leaves an orphan behind as it ends.
    const std::string script = i % 2 == 0 ? "exit " + std::to_string(i % 100)
                                          : "( /bin/true & ); exit " + std::to_string(i % 100);
    Child child = Child::spawn({.argv = {"/bin/sh", "-c", script}});
    // Every third child is collected by polling and the others by a blocking wait, so both ways
    // compete with the reaper.
    if (i % 3 == 0) {
      while (!child.poll()) std::this_thread::sleep_for(1ms);
      codes.push_back(*child.status()->code);
    } else {
      codes.push_back(*child.wait().code);
    }
  }
  // The 20 odd values of i each leave one orphan, so the count must reach 20.
  ASSERT_TRUE(testing::eventually([&] { return reaped.load() >= 20; }));
  done = true;
  reaper.join();
  // Codes were stored in start order and i stays below 100, so entry 39 must be 39; a lost or
  // swapped status shows at its index.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(codes[static_cast<std::size_t>(i)], i % 100) << i;
}

}  // namespace
}  // namespace base::process
