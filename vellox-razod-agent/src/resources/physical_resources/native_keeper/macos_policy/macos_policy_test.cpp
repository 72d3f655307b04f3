// The keeper runs as a real child process (the test keeper program, installed in a folder of the
// test's) on a real listening socket that it inherits; the member is an unprivileged child of the
// test speaking the socket exchange.
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/macos_policy/macos_policy.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/kernel_identity.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opened in binary, so a digest taken over the result covers the file's exact bytes. A file that
// cannot be opened gives an empty string rather than an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder whose chain up to "/" is not writable by others (unlike /tmp): beside the test
// program when that chain is, else in this user's home folder.
class InstallFolder {
 public:
  const fs::path& path() const { return folder_.path(); }

 private:
  base::testing::TempDir folder_ = base::testing::TempDir::closed_to_others();
};

// Owns the keeper process and the pipe it reports on. The destructor kills and reaps it, so a test
// that leaves early on a failed ASSERT leaves no process behind and no descriptor open.
struct Keeper {
  pid_t pid = -1;
  int errors = -1;  // the read end of its standard error
  ~Keeper() {
    // The guard covers both the initial -1 and a keeper already reaped. It must stay, because
    // kill(-1, ...) signals every process the caller may signal and kill(0, ...) its whole group.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      // The wait has no time limit. It ends because SIGKILL went out first, even when the keeper
      // is still serving.
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (errors >= 0) ::close(errors);
  }
  // Takes the next line off the keeper's standard error, its line feed included, as the
  // comparisons with "...unavailable\n" show. The result is empty when no line came in time.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) const {
    return base::testing::read_line(errors, timeout);
  }
  // Each call consumes one line, so a test has to read records in the order the keeper writes
  // them. An empty result means no line came; callers assert on it before they look inside.
  std::optional<base::Json> record(std::chrono::milliseconds timeout = 5s) const {
    const std::optional<std::string> text = line(timeout);
    if (!text) return std::nullopt;
    return base::parse_json(*text);
  }
  // The exit status once it ended by itself.
  int wait_status() {
    // Blocks until the keeper ends, so call it once the keeper's last line has been read or when
    // it is known to be stopping.
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // Forgets the reaped process, so that the destructor cannot signal a pid the kernel may have
    // handed to another process by then.
    pid = -1;
    // Death by a signal maps to 128 plus its number, so SIGKILL gives 128 + 9 = 137 and cannot
    // pass for the exit status 1 that the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// The defaults describe a keeper that starts and serves. Each field that a test changes breaks one
// start-up condition, so the failure reported can be put down to that condition.
struct KeeperSetup {
  fs::path program = VELLOX_KEEPER_TEST_CHILD;
  std::vector<std::string> arguments;
  std::vector<std::string> extra_environment;
  // When false, the signatures table is written with no entries, so the program's digest is not
  // found in it.
  bool signed_program = true;
  // How many listening sockets the keeper inherits, from descriptor 3 up. With 0, nothing is bound
  // at the socket path at all.
  int listeners = 1;
  // The inherited socket is bound to other-0.sock, while a different socket's file sits at the
  // path the keeper is told to serve.
  bool bind_elsewhere = false;
  bool unprivileged = false;
};

// Builds a setup in one expression, so that a row in a table of cases states just its difference
// from the defaults.
template <class Change>
KeeperSetup setup_where(Change change) {
  KeeperSetup setup;
  change(setup);
  return setup;
}

// Each test has a folder of its own with the socket and the signatures table. start() fills that
// folder and launches the keeper, and run_member() then talks to it over the socket path.
class KeeperTest : public ::testing::Test {
 protected:
  fs::path socket_path() const { return folder_.path() / "ai.vellox.native-policy-v1.sock"; }

  // The caller owns the returned descriptor. Closing it leaves the socket's file in place, which
  // start() uses to occupy the path with a socket that is not the activated one. The file is
  // opened to all users because connecting needs write permission on it and members run
  // unprivileged.
  int listen_on(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above, so copying at most sizeof - 1 bytes leaves a terminating null.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::chmod(path.c_str(), 0666);
    return fd;
  }

  // Prepares everything on disk and the listening sockets first, then forks. It returns without
  // waiting for the keeper to be ready, and a test may still connect at once: the sockets already
  // listen, so the connection queues until the keeper accepts it.
  Keeper start(const KeeperSetup& setup = {}) {
    // Taken from the program file at each start, so the table matches whatever the build last
    // produced.
    const std::string digest = base::sha256_hex([&] {
      const std::string bytes = read_all(setup.program);
      return base::Bytes(bytes.begin(), bytes.end());
    }());
    const fs::path table = folder_.path() / "code-signatures.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the keeper can read it.
    std::ofstream(table) << (setup.signed_program
                                 ? "{\"signatures\": [{\"sha256\": \"" + digest +
                                       "\", \"identifier\": \"ai.vellox.native-policy-keeper\"}]}"
                                 : std::string("{\"signatures\": []}"));
    std::vector<int> sockets;
    for (int i = 0; i < setup.listeners; ++i) {
      // Just the first listener gets the served path, and not when bind_elsewhere is set. With two
      // listeners the second is bound to other-1.sock.
      sockets.push_back(listen_on(setup.bind_elsewhere || i > 0
                                      ? folder_.path() / ("other-" + std::to_string(i) + ".sock")
                                      : socket_path()));
    }
    // The path itself holds another socket: the activated one must be bound to it.
    if (setup.bind_elsewhere) ::close(listen_on(socket_path()));
    int pipe_fds[2];
    // Both ends close on exec, while the copy made onto standard error in the child stays open.
    // The keeper then holds the write end through its standard error alone, and the reader sees
    // end of file when the keeper ends.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Built from nothing instead of copied from the test's environment. A loader variable set for
    // the test itself would otherwise reach the keeper, and even an empty LD_PRELOAD stops its
    // start-up, as the start-up failure test shows.
    std::vector<std::string> environment = {
        "VELLOX_TEST_KEEPER_EXECUTABLE=" + setup.program.string(),
        "VELLOX_TEST_KEEPER_SOCKET=" + socket_path().string(),
        "VELLOX_TEST_KEEPER_SIGNATURES=" + table.string(),
        "LISTEN_FDS=" + std::to_string(sockets.size()),
        "LISTEN_FDNAMES=PolicyReadback:PolicyReadback",
        "PATH=/usr/bin:/bin",
    };
    // Has to be passed on by hand, as the keeper's environment holds nothing but what is listed
    // here.
    if (const char* options = std::getenv("ASAN_OPTIONS")) {
      environment.push_back(std::string("ASAN_OPTIONS=") + options);
    }
    for (const std::string& entry : setup.extra_environment) environment.push_back(entry);
    std::vector<std::string> argv_text = {setup.program.string()};
    for (const std::string& argument : setup.arguments) argv_text.push_back(argument);
    base::testing::shed_freed_memory();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], STDERR_FILENO);
      // The inherited listeners at 3, 4, ...: above every descriptor in use first.
      std::vector<int> high;
      // Copying straight to 3, 4, ... could overwrite a listener still waiting for its own turn.
      // Copies at 100 and above are out of reach of the second loop's targets.
      for (const int fd : sockets) high.push_back(::fcntl(fd, F_DUPFD, 100));
      for (std::size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
      // The value must be the keeper's own pid, which is known only after the fork. execve keeps
      // the pid, so the child's pid here is the keeper's.
      environment.push_back("LISTEN_PID=" + std::to_string(::getpid()));
      std::vector<char*> env;
      // The pointers refer to the strings' own storage, hence the loop by reference, and they are
      // taken after the last push_back: a vector that grew later could move its strings and leave
      // the pointers dangling.
      for (std::string& entry : environment) env.push_back(entry.data());
      env.push_back(nullptr);
      std::vector<char*> argv;
      for (std::string& argument : argv_text) argv.push_back(argument.data());
      argv.push_back(nullptr);
      // The order matters: groups, then group, then user. Once the user is changed, the process no
      // longer has the right to change the other two.
      if (setup.unprivileged &&
          (::setgroups(0, nullptr) != 0 || ::setgid(base::testing::UNPRIVILEGED_USER) != 0 ||
           ::setuid(base::testing::UNPRIVILEGED_USER) != 0)) {
        // _Exit skips destructors and stream buffers. This child is a copy of the test, and a
        // normal exit could clean up or flush what belongs to the parent. The codes 126 and 127
        // differ from the keeper's own 1, so a failed launch is told apart from a refusal to
        // start.
        std::_Exit(126);
      }
      ::execve(argv[0], argv.data(), env.data());
      std::_Exit(127);
    }
    // The parent keeps neither the listeners nor the pipe's write end. With the listeners open
    // here, connections would still queue after the keeper's death; with the write end open,
    // reading its errors would never reach end of file.
    for (const int fd : sockets) ::close(fd);
    ::close(pipe_fds[1]);
    Keeper keeper;
    keeper.pid = pid;
    keeper.errors = pipe_fds[0];
    return keeper;
  }

  // socket_path() and start() derive their paths from this folder at each call, so a test can swap
  // in a fresh folder and start another keeper.
  InstallFolder folder_;
};

// What a member saw: every byte it received, in order, and its own identity.
struct MemberView {
  // The reads of all steps run together here, so tests cut it by offset: the greeting at 0, the
  // first reply at 8, the second at 56.
  std::string received;
  // Read by the member about itself, so it can be compared with what the keeper's reply says about
  // the process at the other end.
  std::uint64_t unique = 0;
  std::uint32_t version = 0;
};

// One step of a member's script: bytes to send, a pause, or a read of `expect` bytes.
struct Step {
  // Within a step the order is fixed: send, then pause, then read. An empty text sends nothing.
  std::string send;
  std::chrono::milliseconds pause{0};
  // The number of bytes to wait for. An end of stream, an error or the receive time limit ends the
  // read early, and the script goes on with its next step.
  std::size_t read = 0;
};

// Runs the script as an unprivileged member process, then closes its end and stays alive for a
// moment. `abandoned` connections are opened and closed unused first, as by a member that gave up
// waiting for its greeting.
MemberView run_member(const fs::path& socket, const std::vector<Step>& script, int abandoned = 0) {
  base::testing::TempDir scratch;
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const bool ok = base::testing::run_unprivileged(scratch.path(), [&] {
    ::close(pipe_fds[0]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // These come before the member's real connection, so they stand ahead of it in the listen
    // queue, already closed when the keeper reaches them.
    for (int i = 0; i < abandoned; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
      ::close(fd);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    const auto identity = platform::kernel_identity::unique_identity(::getpid());
    if (!identity) return false;
    // Raw bytes in the machine's own layout. The parent runs on the same machine and copies them
    // back with memcpy from the same offsets, 0 and 8.
    std::string out(reinterpret_cast<const char*>(&identity->unique), 8);
    out.append(reinterpret_cast<const char*>(&identity->version), 4);
    // Must outlast the keeper's deadline for a silent member. If the member gave up first, it
    // would close its end and the keeper would record "eof" where the "nothing sent" case expects
    // "deadline".
    timeval limit{.tv_sec = 6, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (const Step& step : script) {
      // With MSG_NOSIGNAL, sending to a keeper that has hung up is an error here and not a
      // SIGPIPE, which would kill the member before it could report what it saw.
      if (!step.send.empty() && ::send(fd, step.send.data(), step.send.size(), MSG_NOSIGNAL) < 0) {
        break;
      }
      std::this_thread::sleep_for(step.pause);
      std::size_t left = step.read;
      while (left > 0) {
        char buffer[64];
        // Never asks for more than the step still wants, so bytes beyond this step stay in the
        // socket for the next one. The loop is needed because a 48-byte reply may arrive in
        // pieces.
        const ssize_t got = ::recv(fd, buffer, std::min(left, sizeof buffer), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        left -= static_cast<std::size_t>(got);
      }
    }
    ::close(fd);
    // Alive a little longer: the keeper reports a peer that is gone as changed, not as ended, and
    // on a loaded machine it may take a while to look.
    std::this_thread::sleep_for(1000ms);
    return ::write(pipe_fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
  });
  ::close(pipe_fds[1]);
  std::string all;
  char buffer[512];
  // Ends at end of file, which comes because the parent closed its own write end just before.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    all.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  EXPECT_TRUE(ok);
  MemberView view;
  // Fewer than 12 bytes means the child stopped before its report. The view then stays empty and
  // zero, and the check of `ok` above has already failed the test.
  if (all.size() >= 12) {
    std::memcpy(&view.unique, all.data(), 8);
    std::memcpy(&view.version, all.data() + 8, 4);
    view.received = all.substr(12);
  }
  return view;
}

// The length is given because the eighth byte is a null. Built from the literal alone, the string
// would stop at seven bytes and match no greeting or request.
const std::string HELLO_TEXT("VXMP01H\0", 8);
const std::string REQUEST_TEXT("VXMP01R\0", 8);

// The record must have a "facts" member, as the result of find() is used unchecked. Start-up
// failure records carry their stage and error at the top level and are read without this function.
const base::Json& facts(const base::Json& record) { return *record.as_object().find("facts"); }
// An absent key, a null and a value that is not a string all give "". A check against a non-empty
// text then fails in the ordinary way, and a check against "" also passes for a null.
std::string text_of(const base::Json& object, std::string_view key) {
  const base::Json* value = object.as_object().find(key);
  return value != nullptr && value->kind() == base::JsonKind::String ? value->as_string() : "";
}

// Reads 4 bytes in the machine's byte order. memcpy is used because the offset need not be
// aligned, and at + 4 must not pass the end: word_at(reply, 44) reads the last word of a 48-byte
// reply.
std::uint32_t word_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// One connection may ask twice. The first request arrives in two parts, 3 bytes and then 5 after a
// pause, which the keeper must join before it answers.
TEST_F(KeeperTest, AnswersTwoQueriesAboutTheMemberItselfThenRefusesAThird) {
  Keeper keeper = start();
  const MemberView member =
      run_member(socket_path(), {{.send = "", .pause = 0ms, .read = 8},
                                 {.send = REQUEST_TEXT.substr(0, 3), .pause = 100ms, .read = 0},
                                 {.send = REQUEST_TEXT.substr(3), .pause = 0ms, .read = 48},
                                 {.send = REQUEST_TEXT, .pause = 0ms, .read = 48},
                                 {.send = REQUEST_TEXT, .pause = 0ms, .read = 1}});
  // Exactly 8 + 48 + 48 = 104 bytes. The last step waits for one more byte, so any answer to the
  // third request would make this 105.
  ASSERT_EQ(member.received.size(), 8u + 48 + 48);
  EXPECT_EQ(member.received.substr(0, 8), HELLO_TEXT);
  // The two replies follow the greeting back to back, at 8 and at 8 + 48 = 56.
  for (const std::size_t at : {std::size_t{8}, std::size_t{56}}) {
    const std::string reply = member.received.substr(at, 48);
    EXPECT_EQ(reply.substr(0, 8), std::string("VXMP01A\0", 8));
    EXPECT_EQ(word_at(reply, 8), 0u);   // return code
    EXPECT_EQ(word_at(reply, 12), 0u);  // errno
    // The identity takes bytes 32 to 39, the version 40 to 43, and the last four bytes stay zero.
    // Matching the member's own values shows the reply is about the process that asked.
    std::uint64_t unique = 0;
    std::memcpy(&unique, reply.data() + 32, 8);
    EXPECT_EQ(unique, member.unique);
    EXPECT_EQ(word_at(reply, 40), member.version);
    EXPECT_EQ(word_at(reply, 44), 0u);
  }
  // The member has ended by now, but its records wait in the pipe: one for each answered query, in
  // the order asked.
  for (int query = 0; query < 2; ++query) {
    const std::optional<base::Json> record = keeper.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(text_of(*record, "event"), "native_macos_policy_observation");
    EXPECT_EQ(text_of(facts(*record), "stage"), "GET8");
    EXPECT_EQ(text_of(facts(*record), "outcome"), "native_snapshot_only");
    EXPECT_EQ(text_of(facts(*record), "frame_origin"), "prepared_actual_reply_not_yet_sent");
    EXPECT_EQ(text_of(facts(*record), "side"), "root_issuer");
    EXPECT_EQ(text_of(facts(*record), "full_domain"), "Unbounded");
    const base::Json& before = *facts(*record).as_object().find("before");
    EXPECT_EQ(text_of(before, "validation"), "same_original");
    EXPECT_EQ(text_of(*before.as_object().find("member"), "role"), "root_observes_member");
  }
  // The refused third request leaves a record too, at the reading stage, so its refusal can be
  // told from a connection that merely closed.
  const std::optional<base::Json> last = keeper.record();
  ASSERT_TRUE(last);
  EXPECT_EQ(text_of(facts(*last), "stage"), "read_request");
  EXPECT_EQ(text_of(facts(*last), "outcome"), "control_query_budget_exhausted");
}

// All cases run against one keeper. A connection that goes wrong must end alone, since the next
// case connects to the same process.
TEST_F(KeeperTest, ReportsBadMissingAndEndedRequestsAndKeepsServing) {
  Keeper keeper = start();
  struct Case {
    std::string name;
    std::vector<Step> script;
    std::string outcome;
    const char* operation_error;  // null for none
    const char* kind;             // transport failure kind, null for none
  };
  // Seven correct bytes and then 1 in place of the null. The length is a full 8, so the request is
  // refused for its content and not for being short.
  const std::string bad_end = REQUEST_TEXT.substr(0, 7) + "\x01";
  for (const Case& c : std::vector<Case>{
           {"non-zero eighth byte",
            {{.send = "", .pause = 0ms, .read = 8}, {.send = bad_end, .pause = 0ms, .read = 1}},
            "protocol_error",
            "changed",
            nullptr},
           {"nothing sent",
            {{.send = "", .pause = 0ms, .read = 8}, {.send = "", .pause = 0ms, .read = 1}},
            "transport_error_or_peer_eof",
            "unavailable",
            "deadline"},
           {"closed after the hello",
            {{.send = "", .pause = 0ms, .read = 8}},
            "transport_error_or_peer_eof",
            nullptr,
            "eof"},
       }) {
    SCOPED_TRACE(c.name);
    const MemberView member = run_member(socket_path(), c.script);
    // The scripts that send a bad request or nothing at all also wait for one more byte, so a
    // stray reply would show up here as extra text.
    EXPECT_EQ(member.received, HELLO_TEXT);  // no reply
    const std::optional<base::Json> record = keeper.record();
    ASSERT_TRUE(record);
    const base::Json& f = facts(*record);
    EXPECT_EQ(text_of(f, "stage"), "read_request");
    EXPECT_EQ(text_of(f, "outcome"), c.outcome);
    // The key must be present even when there was no error: it then holds a null, which the branch
    // below checks. The same goes for "transport_error".
    const base::Json& operation = *f.as_object().find("operation_error");
    if (c.operation_error) {
      EXPECT_EQ(operation.as_string(), c.operation_error);
    } else {
      EXPECT_TRUE(operation.is_null());
    }
    const base::Json& transport = *f.as_object().find("transport_error");
    if (c.kind) {
      EXPECT_EQ(text_of(transport, "kind"), c.kind);
      EXPECT_EQ(text_of(transport, "stage"), "read_request");
    } else {
      EXPECT_TRUE(transport.is_null());
    }
  }
}

// A peer that queues connections and sends nothing on them holds the keeper for one exchange at
// most: the rest are closed unanswered as soon as the keeper sees them, and a member that
// connects after them is answered well within its wait, instead of after every one of them. The
// member gave up on one connection first: a connection closed by its peer holds no place.
TEST_F(KeeperTest, APeerThatQueuesConnectionsHoldsTheKeeperForOneExchangeAtMost) {
  Keeper keeper = start();
  constexpr int QUEUED = 8;  // as many as the listen queue takes
  int ready[2], release[2], report[2];
  // `ready` tells the test that all connections are queued, `release` lets the peer count, and
  // `report` carries the count back. This order puts the member behind the whole queue and has the
  // peer count only after the member was served.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(report), 0);
  base::testing::shed_freed_memory();
  const pid_t peer = ::fork();
  if (peer == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(base::testing::UNPRIVILEGED_USER) != 0 ||
        ::setuid(base::testing::UNPRIVILEGED_USER) != 0) {
      std::_Exit(1);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    std::vector<int> connections;
    for (int i = 0; i < QUEUED; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // Each failing step in this child has an exit code of its own, 1 to 5, and the final status
      // check prints the wait status when it fails.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(2);
      connections.push_back(fd);
    }
    if (::write(ready[1], "r", 1) != 1) std::_Exit(3);
    char byte;
    // Holds all connections open until the member has had its answer. If the test process goes
    // away, the read returns 0 and the peer ends instead of lingering.
    if (::read(release[0], &byte, 1) != 1) std::_Exit(4);
    int unanswered = 0;  // closed by the keeper without a hello
    for (const int fd : connections) {
      // A result of 0 is a close with no byte before it. A greeted connection still has the
      // greeting waiting and returns 1, and one that is open and silent returns -1, so neither of
      // these is counted.
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++unanswered;
    }
    std::_Exit(::write(report[1], &unanswered, sizeof unanswered) == sizeof unanswered ? 0 : 5);
  }
  ::close(ready[1]);
  ::close(release[0]);
  ::close(report[1]);
  char byte = 0;
  // If the peer fails before it is ready, its end of the pipe closes, the read returns 0 and the
  // assertion fails instead of waiting forever. This relies on the parent having closed its own
  // write end.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  const MemberView member = run_member(
      socket_path(),
      {{.send = "", .pause = 0ms, .read = 8}, {.send = REQUEST_TEXT, .pause = 0ms, .read = 48}}, 1);
  EXPECT_EQ(member.received.substr(0, 8), HELLO_TEXT);
  EXPECT_EQ(member.received.size(), 8u + 48);

  ASSERT_EQ(::write(release[1], "g", 1), 1);
  int unanswered = -1;
  EXPECT_EQ(::read(report[0], &unanswered, sizeof unanswered),
            static_cast<ssize_t>(sizeof unanswered));
  int status = 0;
  ASSERT_EQ(::waitpid(peer, &status, 0), peer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(unanswered, QUEUED - 1);  // the first one was greeted and ran out its deadline
  for (const int fd : {ready[0], release[1], report[0]}) ::close(fd);
}

// Connects to `socket` as `user` and runs one member exchange (hello, request, reply) within the
// member's 2 s budget; true when the reply came in time. Runs in a child process of its own.
bool exchange_within_budget(const fs::path& socket, uid_t user) {
  base::testing::shed_freed_memory();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) std::_Exit(9);
    // Started before the connect, so that time spent in a full listen queue counts against the
    // budget.
    const auto started = std::chrono::steady_clock::now();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A full listen queue holds a connect up to the send time limit.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(1);
    // Returns fewer bytes than asked on end of stream, an error or the time limit. The callers
    // notice by comparing the content or the size.
    const auto read_exactly = [&](std::size_t size) {
      std::string got;
      char buffer[64];
      while (got.size() < size) {
        const ssize_t n = ::recv(fd, buffer, std::min(size - got.size(), sizeof buffer), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      return got;
    };
    if (read_exactly(8) != HELLO_TEXT) std::_Exit(2);
    if (::send(fd, REQUEST_TEXT.data(), REQUEST_TEXT.size(), MSG_NOSIGNAL) != 8) std::_Exit(3);
    const std::string reply = read_exactly(48);
    // The socket limits bound each call by 2 s separately, so several slow calls could add up to
    // more. The clock decides whether the whole exchange fitted.
    const bool in_time = std::chrono::steady_clock::now() - started < 2s;
    std::_Exit(reply.size() == 48 && reply.starts_with(std::string("VXMP01A\0", 8)) && in_time ? 0
                                                                                               : 4);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Connections are served at once and bounded per user: 70 processes of another user, each taking
// its greeting, sending nothing and reconnecting as soon as it is cut, leave members' exchanges
// within their budget.
TEST_F(KeeperTest, SeventyIdlePeersOfAnotherUserLeaveMembersWithinTheirBudget) {
  Keeper keeper = start();
  // Every cut connection is reported: the records are read as they come.
  std::thread records([fd = keeper.errors] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  // Nothing is ever written to this pipe. Closing the write end wakes all 70 processes at once,
  // which works because each of them closes its own copy of that end first.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::vector<pid_t> attackers;
  base::testing::shed_freed_memory();
  for (int i = 0; i < 70; ++i) {
    const pid_t attacker = ::fork();
    if (attacker == 0) {
      ::close(stop[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(base::testing::UNPRIVILEGED_USER) != 0 ||
          ::setuid(base::testing::UNPRIVILEGED_USER) != 0) {
        std::_Exit(1);
      }
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
      for (;;) {
        pollfd ended{.fd = stop[0], .events = POLLIN, .revents = 0};
        // A look without waiting, once per round: any event on the pipe, a hang-up included, means
        // stop.
        if (::poll(&ended, 1, 0) != 0) std::_Exit(0);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        timeval limit{.tv_sec = 1, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          char buffer[64];
          std::size_t received = 0;
          // Takes the greeting, then sits in recv until the keeper cuts the connection or the 1 s
          // limit passes. That is the idle peer this test is about.
          for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            received += static_cast<std::size_t>(n);
          }
          // Waiting on the stop pipe instead of sleeping lets the end of the test interrupt the 20
          // ms.
          if (received == 0) ::poll(&ended, 1, 20);  // shed: a moment before the next
        }
        ::close(fd);
      }
    }
    attackers.push_back(attacker);
  }
  ::close(stop[0]);
  // Gives the peers time to take their places, so that the first measured exchange already meets
  // the full load.
  std::this_thread::sleep_for(1s);
  // A user other than the idle peers'. The bound is per user, so a member with their user id would
  // share their allowance and the test would measure something else.
  constexpr uid_t MEMBER_USER = base::testing::UNPRIVILEGED_USER - 1;
  int within = 0;
  constexpr int EXCHANGES = 40;
  for (int i = 0; i < EXCHANGES; ++i) {
    if (exchange_within_budget(socket_path(), MEMBER_USER)) ++within;
    std::this_thread::sleep_for(50ms);
  }
  ::close(stop[1]);
  for (const pid_t attacker : attackers) {
    int status = 0;
    ::waitpid(attacker, &status, 0);
  }
  ::kill(keeper.pid, SIGKILL);
  ::waitpid(keeper.pid, nullptr, 0);
  // The keeper was killed and reaped by hand above, because join() below waits for the end of file
  // that its death brings. Clearing the pid keeps the destructor from signalling it again.
  keeper.pid = -1;
  records.join();
  // At least 95 percent in whole numbers: 40 * 95 = 3800, so 38 exchanges must be in time and two
  // may miss.
  EXPECT_GE(within * 100, EXCHANGES * 95) << within << " of " << EXCHANGES;
}

// The test process connects itself, without dropping its user, and so appears to the keeper as
// root.
TEST_F(KeeperTest, RefusesARootMemberWithARecord) {
  Keeper keeper = start();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::optional<base::Json> record = keeper.record();
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without a hello
  ::close(fd);
  ASSERT_TRUE(record);
  const base::Json& f = facts(*record);
  EXPECT_EQ(text_of(f, "stage"), "authenticate_member");
  EXPECT_EQ(text_of(f, "outcome"), "capture_context_error");
  EXPECT_EQ(text_of(f, "frame_origin"), "no_frame");
  // No context was captured before the refusal, so "before" is null. "after" still shows the
  // keeper's own side as unchanged, which puts the fault on the member alone.
  EXPECT_TRUE(f.as_object().find("before")->is_null());
  const base::Json& after = *f.as_object().find("after");
  EXPECT_TRUE(after.as_object().find("member")->is_null());
  EXPECT_EQ(text_of(after, "validation"), "changed");
  EXPECT_EQ(text_of(*after.as_object().find("root_issuer"), "validation"), "same_original");
  EXPECT_EQ(text_of(f, "operation_error"), "changed");
}

TEST_F(KeeperTest, StopsWhenItsSocketPathIsReplaced) {
  Keeper keeper = start();
  // A served connection shows the keeper is past its start-up checks.
  run_member(socket_path(), {{.send = "", .pause = 0ms, .read = 8}});
  // Takes the record of that first connection off the pipe, so that it is not mistaken for one
  // written after the path was replaced.
  ASSERT_TRUE(keeper.record());
  // A rename moves the name and not the socket, so the keeper still listens on it and can be
  // reached through moved.sock, while an unrelated socket takes over the served path.
  fs::rename(socket_path(), folder_.path() / "moved.sock");
  const int stand_in = listen_on(socket_path());
  run_member(folder_.path() / "moved.sock", {{.send = "", .pause = 0ms, .read = 8}});
  std::optional<base::Json> line;
  // Records of connections may come before the failure record, so up to three lines are read in
  // search of it.
  for (int i = 0; i < 3; ++i) {
    line = keeper.record();
    if (!line || text_of(*line, "event") == "native_macos_policy_startup_failure") break;
  }
  ::close(stand_in);
  ASSERT_TRUE(line);
  EXPECT_EQ(text_of(*line, "stage"), "socket_path_revalidate");
  EXPECT_EQ(text_of(*line, "error"), "Changed");
  // An exchange still in flight is cut as the keeper stops, and may report that first.
  std::optional<std::string> last = keeper.line();
  if (last && last->starts_with("{")) last = keeper.line();
  EXPECT_EQ(last, "native_macos_policy_keeper_unavailable\n");
  EXPECT_EQ(keeper.wait_status(), 1);
}

TEST_F(KeeperTest, StartUpFailuresNameTheirStage) {
  struct Case {
    std::string name;
    KeeperSetup setup;
    // A failure can be reported at more than one stage: the unsigned program first names the
    // signature check and then the capture that depended on it.
    std::vector<std::pair<std::string, std::string>> lines;  // (stage, error) in order
  };
  // The socket cases show the order of the checks. With no listener nothing exists at the path and
  // its capture fails as "Unavailable"; with a socket bound elsewhere the path capture passes, and
  // the comparison with the activated socket then fails as "Changed".
  for (const Case& c : std::vector<Case>{
           {"installed elsewhere",
            setup_where([](KeeperSetup& s) { s.program = VELLOX_KEEPER_PROGRAM; }),
            {{"issuer_capture", "Unavailable"}}},
           {"not root",
            setup_where([](KeeperSetup& s) { s.unprivileged = true; }),
            {{"issuer_capture", "Unavailable"}}},
           {"loader variable set",
            setup_where([](KeeperSetup& s) { s.extra_environment = {"LD_PRELOAD="}; }),
            {{"issuer_capture", "Unavailable"}}},
           {"unsigned program",
            setup_where([](KeeperSetup& s) { s.signed_program = false; }),
            {{"dynamic_code_signature", "UnsafeImage"}, {"issuer_capture", "Unavailable"}}},
           {"two sockets",
            setup_where([](KeeperSetup& s) { s.listeners = 2; }),
            {{"launchd_socket_activation", "Unavailable"}}},
           {"no socket at the path",
            setup_where([](KeeperSetup& s) { s.listeners = 0; }),
            {{"socket_path_capture", "Unavailable"}}},
           {"socket bound elsewhere",
            setup_where([](KeeperSetup& s) { s.bind_elsewhere = true; }),
            {{"launchd_socket_activation", "Changed"}}},
       }) {
    SCOPED_TRACE(c.name);
    InstallFolder fresh;
    // Each case needs an empty folder: the previous one still holds its socket files, and binding
    // to a name that exists fails. The old folder leaves with `fresh` at the end of the round,
    // after the keeper declared below it.
    std::swap(folder_, fresh);
    Keeper keeper = start(c.setup);
    for (const auto& [stage, error] : c.lines) {
      const std::optional<base::Json> line = keeper.record();
      ASSERT_TRUE(line);
      EXPECT_EQ(text_of(*line, "event"), "native_macos_policy_startup_failure");
      EXPECT_EQ(text_of(*line, "stage"), stage);
      EXPECT_EQ(text_of(*line, "error"), error);
      // The keeper's pid is the one fork returned, since execve does not change it.
      EXPECT_EQ(line->as_object().find("pid")->to_int64(), std::optional<std::int64_t>(keeper.pid));
    }
    EXPECT_EQ(keeper.line(), "native_macos_policy_keeper_unavailable\n");
    EXPECT_EQ(keeper.wait_status(), 1);
  }
}

TEST_F(KeeperTest, AnArgumentStopsItWithOnlyTheUnavailableLine) {
  Keeper keeper = start(setup_where([](KeeperSetup& s) { s.arguments = {"--serve"}; }));
  EXPECT_EQ(keeper.line(), "native_macos_policy_keeper_unavailable\n");
  // Waits up to a second for a second line. None may come, neither a start-up record nor a repeat.
  EXPECT_EQ(keeper.line(1s), std::nullopt);
  EXPECT_EQ(keeper.wait_status(), 1);
}

// Plugged into RootIssuer::control in the test below. It fills the output and still fails, so any
// byte of 0x5a in the reply would show that the buffer of a failed call leaked into it.
int refusing_control(std::uint32_t, std::int32_t, std::uint32_t, void* buffer, std::size_t size) {
  std::memset(buffer, 0x5a, size);  // whatever the kernel left there is not sent
  errno = EPERM;
  return -1;
}

// The query step in a child of the test (its loaded-image state is its own) against an
// unprivileged member, with a control call that fails.
TEST(KeeperQuery, AFailedControlCallStillAnswersWithZeroedProperties) {
  InstallFolder folder;
  const bool ok = base::testing::in_other_process([&] {
    // Each step has its own exit code, so a failure inside the child process can be traced to the
    // step that caused it.
    const auto exit_unless = [](bool condition, int code) {
      if (!condition) std::_Exit(code);
    };
    // The digest is that of the running test program itself, since it is this process that is
    // captured as the keeper program here.
    const std::string bytes = read_all(fs::read_symlink("/proc/self/exe"));
    const fs::path table = folder.path() / "code-signatures.json";
    std::ofstream(table) << "{\"signatures\": [{\"sha256\": \""
                         << base::sha256_hex(base::Bytes(bytes.begin(), bytes.end()))
                         << "\", \"identifier\": \"ai.vellox.native-policy-keeper\"}]}";
    namespace program = native_running_program::macos;
    program::ProgramError error{};
    std::optional<program::Program> running = program::Program::capture_observed(
        {.signatures_table = table.string()}, [](std::string_view, std::string_view) {}, error);
    exit_unless(running.has_value(), 2);
    native_identity::NativeScopeError scope_error{};
    const auto scope = native_identity::NativeProcessScope::capture_current_process(scope_error);
    const auto boot = native_identity::NativeBootIdentity::current();
    exit_unless(scope && boot, 3);
    const RootIssuer issuer{.scope = *scope,
                            .program = std::move(*running),
                            .boot_sha256 = boot->sha256,
                            .control = &refusing_control};
    exit_unless(issuer.revalidate() == SAME, 4);
    const fs::path path = folder.path() / "q.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    exit_unless(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, 6);
    exit_unless(::listen(listener, 1) == 0, 7);
    ::chmod(path.c_str(), 0666);
    // Keeps the member alive and connected while it is being examined. The member closes its own
    // copy of the write end, so its read returns as soon as this process closes the other one or
    // exits.
    int release[2];
    exit_unless(::pipe(release) == 0, 8);
    const pid_t member = ::fork();
    if (member == 0) {
      ::close(release[1]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(1);
      char byte;
      [[maybe_unused]] const ssize_t ignored = ::read(release[0], &byte, 1);  // until released
      std::_Exit(0);
    }
    ::close(release[0]);
    // A member that cannot connect must fail the test, not leave it waiting.
    pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
    exit_unless(::poll(&waiting, 1, 30000) == 1, 9);
    const int connection = ::accept(listener, nullptr, nullptr);
    exit_unless(connection >= 0, 9);
    native_identity::Status capture_error = SAME;
    const auto peer =
        native_identity::MacPolicyKernelPeer::capture(connection, true, capture_error);
    exit_unless(peer.has_value(), 10);
    int records[2];
    exit_unless(::pipe(records) == 0, 11);
    // read_peer writes its record to standard error, so that is pointed at a pipe for the call and
    // put back afterwards. The record is read later, so it has to fit in the pipe's buffer.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(records[1], STDERR_FILENO);
    // The budget must drop from 2 to 1 although the control call fails: a failed query is spent
    // too. observation_failed starts as true, so finding it false shows that read_peer set it.
    int budget = 2;
    bool observation_failed = true;
    native_identity::Status query_error = SAME;
    const std::optional<QueryResult> query =
        issuer.read_peer(connection, *peer, budget, observation_failed, query_error);
    ::dup2(saved, STDERR_FILENO);
    ::close(records[1]);
    ::close(release[1]);
    ::waitpid(member, nullptr, 0);
    const std::optional<std::string> line = base::testing::read_line(records[0], 2s);
    exit_unless(query && !observation_failed && budget == 1, 12);
    exit_unless(query->return_code == -1 && query->error_number == EPERM && !query->succeeded, 13);
    const auto reply = build_reply(*query, peer->unique, peer->version);
    // Bytes 16 to 31 are the four property words. They must be zero even though the failing call
    // left 0x5a in its buffer.
    exit_unless(std::all_of(reply.begin() + 16, reply.begin() + 32, [](auto b) { return b == 0; }),
                14);
    exit_unless(line.has_value(), 15);
    const base::Json record = base::parse_json(*line);
    const base::Json& f = facts(record);
    exit_unless(text_of(f, "stage") == "GET8" && text_of(f, "outcome") == "native_error", 16);
    const base::Json& call = *f.as_object().find("native_call");
    exit_unless(call.as_object().find("properties")->is_null(), 17);
    exit_unless(call.as_object().find("errno")->to_int64() == EPERM, 18);
    // A control call that fails is a result to report, with its errno, and not an error of the
    // keeper's own operation. A full 48-byte frame is recorded all the same.
    exit_unless(f.as_object().find("operation_error")->is_null(), 19);
    exit_unless(f.as_object().find("frame")->as_object().find("received")->to_int64() == 48, 20);
  });
  EXPECT_TRUE(ok);
}

// ---- The agent's side: its native-foundation mode run as an unprivileged process --------------

struct AgentRun {
  int status = -1;
  // Holds just the lines that ended in a line feed. An unfinished last line is not parsed and
  // shows in `output` alone.
  std::vector<base::Json> records;  // standard output, one record a line
  std::string output;
  std::string errors;
};

// Reads to end of file and closes the descriptor, so the caller must not use it again. The caller
// must have closed its own copy of the write end first, or this never returns.
std::string drain(int fd) {
  std::string all;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    all.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return all;
}

// Runs the agent to its end and collects its status and both outputs. The arguments are taken by
// value because the program's name is inserted in front of them.
AgentRun run_agent(const fs::path& socket, std::vector<std::string> arguments,
                   std::string program = VELLOX_AGENT_TEST_CHILD) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  std::vector<std::string> environment = {"VELLOX_TEST_KEEPER_SOCKET=" + socket.string(),
                                          "PATH=/usr/bin:/bin"};
  if (const char* options = std::getenv("ASAN_OPTIONS")) {
    environment.push_back(std::string("ASAN_OPTIONS=") + options);
  }
  arguments.insert(arguments.begin(), program);
  base::testing::shed_freed_memory();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> env;
    for (std::string& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::setgroups(0, nullptr) != 0 || ::setgid(base::testing::UNPRIVILEGED_USER) != 0 ||
        ::setuid(base::testing::UNPRIVILEGED_USER) != 0) {
      std::_Exit(126);
    }
    ::execve(argv[0], argv.data(), env.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  AgentRun run;
  // Both pipes are drained at the same time. Read one after the other, an agent that filled its
  // error pipe would block while the test still waited for the end of its output.
  std::thread errors_reader([&] { run.errors = drain(err[0]); });
  run.output = drain(out[0]);
  errors_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::size_t at = 0;
  // Cuts at each line feed: "a\nb" gives one record, a, and the rest is left alone.
  while (at < run.output.size()) {
    const std::size_t end = run.output.find('\n', at);
    if (end == std::string::npos) break;
    run.records.push_back(base::parse_json(run.output.substr(at, end - at)));
    at = end + 1;
  }
  return run;
}

// The mode ends with this line and status 1 even when the exchange succeeds, as the tests below
// show. The records, and not the exit status, tell how the exchange went.
const std::string SCOPE_FAILURE =
    "Vellox Zirad Arado could not start: native_foundation_entry_Scope\n";

// An absent key gives a shared null, so a nested look-up needs no pointer checks. A test for null
// therefore does not prove that the key was there.
const base::Json& member_of(const base::Json& object, std::string_view key) {
  static const base::Json null;
  const base::Json* value = object.as_object().find(key);
  return value ? *value : null;
}

// Both real programs talk to each other here, so it shows that the two sides agree on the frames,
// which the tests with a scripted keeper cannot.
TEST_F(KeeperTest, TheAgentReadsItsPolicyBackFromTheBuiltKeeper) {
  Keeper keeper = start();
  const AgentRun run = run_agent(socket_path(), {"--native-foundation-control", "/opt/vellox/x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, SCOPE_FAILURE);
  ASSERT_FALSE(run.records.empty()) << run.output;
  const base::Json& first = facts(run.records[0]);
  EXPECT_EQ(text_of(run.records[0], "event"), "native_macos_policy_observation");
  EXPECT_EQ(text_of(first, "format"), "vellox-native-macos-policy-observation-v1");
  EXPECT_EQ(text_of(first, "side"), "member");
  EXPECT_EQ(text_of(first, "stage"), "read_frame");
  EXPECT_EQ(text_of(first, "frame_origin"), "received_on_original_transport");
  EXPECT_EQ(member_of(member_of(first, "frame"), "received").to_uint64(), 48u);
  EXPECT_EQ(write_json(member_of(first, "request_prefix")), "{\"bytes\":[],\"received\":0}");
  EXPECT_TRUE(member_of(first, "transport_error").is_null());
  // The first reply has nothing earlier to be compared with, hence null. The second record, if
  // there is one, holds the result of the comparison.
  EXPECT_TRUE(member_of(first, "matches_retained_policy").is_null());
  EXPECT_EQ(text_of(first, "full_domain"), "Unbounded");
  for (const std::string_view side : {"before", "after"}) {
    const base::Json& endpoint = member_of(first, side);
    EXPECT_EQ(text_of(endpoint, "validation"), "same_original") << side;
    EXPECT_EQ(text_of(endpoint, "socket_path"), "same_original") << side;
    EXPECT_EQ(text_of(member_of(endpoint, "member"), "role"), "current_member");
    EXPECT_EQ(text_of(member_of(endpoint, "issuer"), "role"), "member_observes_root");
    EXPECT_TRUE(member_of(endpoint, "root_issuer").is_null());
    const base::Json& mine = member_of(endpoint, "member");
    EXPECT_EQ(text_of(mine, "task_check"), "same_original");
    EXPECT_EQ(member_of(mine, "original_local_task_name").as_array().size(), 2u);
    EXPECT_TRUE(member_of(mine, "observed_unique").is_null());
    const base::Json& keeper_seen = member_of(endpoint, "issuer");
    EXPECT_TRUE(member_of(keeper_seen, "task_check").is_null());
    EXPECT_TRUE(member_of(keeper_seen, "original_local_task_name").is_null());
    const base::Json& unique = member_of(keeper_seen, "observed_unique");
    ASSERT_TRUE(unique.is_object());
    // The identity seen at each look must equal the one kept from the start, or the keeper's
    // process was exchanged in between.
    EXPECT_EQ(write_json(member_of(keeper_seen, "original_unique")),
              write_json(member_of(unique, "unique")));
    EXPECT_EQ(member_of(unique, "uuid").as_array().size(), 16u);
    EXPECT_EQ(member_of(unique, "reserved").as_array().size(), 2u);
  }
  // What follows depends on the limits this machine's control group gives the agent.
  const base::Json& call = member_of(first, "native_call");
  ASSERT_TRUE(call.is_object());
  const base::Json& properties = member_of(call, "properties");
  ASSERT_TRUE(properties.is_object());
  // Rebuilt from the record so that bounded() itself decides which outcome to expect, instead of a
  // second copy of its rule.
  const Properties read{
      .active = static_cast<std::int32_t>(*member_of(properties, "active").to_int64()),
      .active_attr = static_cast<std::uint32_t>(*member_of(properties, "active_attr").to_int64()),
      .inactive = static_cast<std::int32_t>(*member_of(properties, "inactive").to_int64()),
      .inactive_attr =
          static_cast<std::uint32_t>(*member_of(properties, "inactive_attr").to_int64())};
  // With bounded limits the agent asks a second time and compares, which gives two records. With
  // unbounded ones it stops after the first.
  if (bounded(read)) {
    ASSERT_EQ(run.records.size(), 2u);
    EXPECT_EQ(text_of(first, "outcome"), "configured_snapshot_only");
    EXPECT_TRUE(member_of(first, "operation_error").is_null());
    EXPECT_EQ(member_of(facts(run.records[1]), "matches_retained_policy").as_bool(), true);
    EXPECT_EQ(text_of(facts(run.records[1]), "outcome"), "configured_snapshot_only");
  } else {
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(text_of(first, "outcome"), "policy_unbounded");
    EXPECT_EQ(text_of(first, "operation_error"), "unbounded");
  }
  // The first line with its line feed, which counts towards the allowance.
  for (const std::string& line : {run.output.substr(0, run.output.find('\n') + 1)}) {
    EXPECT_LE(line.size(), OBSERVATION_ALLOWANCE);
  }
}

// A keeper stand-in on a socket of the test's: it greets, then plays one script per connection.
class FakeKeeper {
 public:
  using Script = std::function<void(int connection, std::uint64_t unique, std::uint32_t version)>;
  // The socket listens before the constructor returns, so an agent started next can connect even
  // if the thread has not reached accept. One connection is served, and sending the greeting is
  // left to the script.
  FakeKeeper(const fs::path& path, Script script) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::chmod(path.c_str(), 0666);
    server_ = std::thread([this, script] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      // The connecting process's pid leads to its identity, so a script can build a reply that
      // fits the agent, or one that is wrong in a chosen field. An identity that cannot be read is
      // passed as zeros.
      ucred peer{};
      socklen_t size = sizeof peer;
      ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size);
      const auto identity = platform::kernel_identity::unique_identity(peer.pid);
      script(connection, identity ? identity->unique : 0, identity ? identity->version : 0);
      ::close(connection);
    });
  }
  ~FakeKeeper() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above wakes a thread still waiting in accept when no agent ever connected;
    // closing the descriptor alone would not do so. The descriptor is closed after the join, when
    // the thread no longer uses it.
    server_.join();
    ::close(listener_);
  }

 private:
  fs::path path_;
  int listener_ = -1;
  std::thread server_;
};

// The result is ignored on purpose: the agent may have hung up already, and MSG_NOSIGNAL keeps
// that from killing the test.
void send_text(int fd, std::string_view text) {
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}
// Takes the 8 bytes of one request without looking at them, so that the reply follows the request
// as the exchange demands. Returns early if the agent has gone.
void read_request(int fd) {
  char request[8];
  std::size_t have = 0;
  while (have < sizeof request) {
    const ssize_t got = ::recv(fd, request + have, sizeof request - have, 0);
    if (got <= 0) return;
    have += static_cast<std::size_t>(got);
  }
}
std::string reply_text(const std::array<std::uint8_t, REPLY_BYTES>& reply) {
  return std::string(reinterpret_cast<const char*>(reply.data()), reply.size());
}
// A reply the agent accepts. The faulty cases start from it and change one thing, so the outcome
// can be put down to that change.
QueryResult bounded_answer() {
  return QueryResult{
      .succeeded = true,
      .properties = {.active = 2048, .active_attr = 1, .inactive = 2048, .inactive_attr = 1},
      .return_code = 0,
      .error_number = 0};
}

TEST(AgentPolicyReadback, EachKeeperFaultIsRecordedWithItsOutcome) {
  struct Case {
    std::string name;
    FakeKeeper::Script script;
    std::string stage;
    std::string outcome;
    // Empty means a null in the record, as text_of() gives "" for it.
    std::string operation_error;
    std::string transport_kind;  // empty: none
    // Two when the first reply is accepted and a second query follows. The other expectations
    // apply to the last record.
    std::size_t records = 1;
  };
  // The cases are built before any folder exists, so the script that needs the path captures this
  // pointer by reference; the loop sets it for each round.
  const fs::path* current_socket = nullptr;
  const std::vector<Case> cases = {
      {"two equal bounded replies, the greeting a byte at a time",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         // Spread over about 160 ms, 8 bytes at 20 ms each, so the agent has to put the greeting
         // together from pieces.
         for (const char c : HELLO_TEXT) {
           send_text(fd, std::string(1, c));
           std::this_thread::sleep_for(20ms);
         }
         for (int i = 0; i < 2; ++i) {
           read_request(fd);
           send_text(fd, reply_text(build_reply(bounded_answer(), unique, version)));
         }
       },
       "read_frame", "configured_snapshot_only", "", "", 2},
      {"a second reply that differs",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         send_text(fd, HELLO_TEXT);
         read_request(fd);
         send_text(fd, reply_text(build_reply(bounded_answer(), unique, version)));
         QueryResult other = bounded_answer();
         // 4096 is as well-formed as the 2048 of the first reply. The difference between the two
         // is the fault, hence "policy_changed" and not "policy_unbounded".
         other.properties.active = other.properties.inactive = 4096;
         read_request(fd);
         send_text(fd, reply_text(build_reply(other, unique, version)));
       },
       "read_frame", "policy_changed", "changed", "", 2},
      {"a wrong greeting", [](int fd, std::uint64_t, std::uint32_t) { send_text(fd, "VXMP01HX"); },
       "issuer_greeting", "capture_context_error", "changed", ""},
      {"no greeting",
       [](int fd, std::uint64_t, std::uint32_t) {
         // Holds the connection open beyond the agent's wait. Returning at once would close it and
         // show the agent an end of stream instead of silence.
         std::this_thread::sleep_for(2500ms);
         (void)fd;
       },
       "issuer_greeting", "capture_context_error", "unavailable", ""},
      {"a reply cut short by the keeper's end",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         send_text(fd, HELLO_TEXT);
         read_request(fd);
         send_text(fd, reply_text(build_reply(bounded_answer(), unique, version)).substr(0, 20));
       },
       "read_frame", "transport_error", "unavailable", "eof"},
      {"a keeper process killed in the middle of its reply",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         // Built before the fork: in a child forked from a process with several threads,
         // allocating memory may hang on a lock that another thread held.
         const std::string part =
             reply_text(build_reply(bounded_answer(), unique, version)).substr(0, 20);
         const pid_t keeper = ::fork();
         if (keeper == 0) {
           send_text(fd, HELLO_TEXT);
           read_request(fd);
           send_text(fd, part);
           ::raise(SIGKILL);
         }
         ::waitpid(keeper, nullptr, 0);
       },
       "read_frame", "transport_error", "unavailable", "eof"},
      {"a reply that stalls past the deadline",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         send_text(fd, HELLO_TEXT);
         read_request(fd);
         // One byte short of the 48, with the connection kept open, so the agent meets a stall and
         // not an end of stream.
         send_text(fd, reply_text(build_reply(bounded_answer(), unique, version)).substr(0, 47));
         std::this_thread::sleep_for(2500ms);
       },
       // The read timeout set to the time left ends the wait.
       "read_frame", "transport_error", "unavailable", "would_block"},
      {"a reply for another process",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         send_text(fd, HELLO_TEXT);
         read_request(fd);
         send_text(fd, reply_text(build_reply(bounded_answer(), unique + 1, version)));
       },
       "read_frame", "protocol_error", "changed", ""},
      {"a reply of another pid version",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         send_text(fd, HELLO_TEXT);
         read_request(fd);
         send_text(fd, reply_text(build_reply(bounded_answer(), unique, version + 1)));
       },
       "read_frame", "protocol_error", "changed", ""},
      {"reserved bytes set",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         send_text(fd, HELLO_TEXT);
         read_request(fd);
         auto reply = build_reply(bounded_answer(), unique, version);
         // The last of the four bytes from 44 to 47 that a proper reply leaves at zero.
         reply[47] = 1;
         send_text(fd, reply_text(reply));
       },
       "read_frame", "protocol_error", "changed", ""},
      {"a failed native call",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         send_text(fd, HELLO_TEXT);
         read_request(fd);
         // The frame itself is correct, so neither a transport nor a protocol fault is recorded:
         // the agent passes on the failure that the reply reports.
         QueryResult failed = bounded_answer();
         failed.succeeded = false;
         failed.return_code = -1;
         failed.error_number = 3;
         send_text(fd, reply_text(build_reply(failed, unique, version)));
       },
       "read_frame", "reported_native_error", "unavailable", ""},
      {"an unbounded policy",
       [](int fd, std::uint64_t unique, std::uint32_t version) {
         send_text(fd, HELLO_TEXT);
         read_request(fd);
         QueryResult open = bounded_answer();
         // One limit of -1 is enough to make the policy unbounded, though the other is still 2048.
         open.properties.inactive = -1;
         send_text(fd, reply_text(build_reply(open, unique, version)));
       },
       "read_frame", "policy_unbounded", "unbounded", ""},
      {"the socket replaced after the connection",
       [&current_socket](int fd, std::uint64_t, std::uint32_t) {
         // The new socket is bound under another name and then renamed over the served path, so
         // the path is never empty. The greeting goes out after that, so the change is already in
         // place when the agent goes on.
         const fs::path fresh = current_socket->parent_path() / "fresh.sock";
         const int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, fresh.c_str(), sizeof address.sun_path - 1);
         ::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address);
         ::rename(fresh.c_str(), current_socket->c_str());
         send_text(fd, HELLO_TEXT);
         std::this_thread::sleep_for(300ms);
         ::close(other);
       },
       "capture_context", "context_error", "changed", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    InstallFolder folder;
    const fs::path socket = folder.path() / "keeper.sock";
    current_socket = &socket;
    AgentRun run;
    {
      // The inner scope ends the scripted keeper, and waits for its thread, before the checks
      // below and before the folder is removed.
      FakeKeeper keeper(socket, test.script);
      run = run_agent(socket, {"--recover-native-foundation", "/a//b/./c"});
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, SCOPE_FAILURE);
    ASSERT_EQ(run.records.size(), test.records) << run.output;
    const base::Json& last = facts(run.records.back());
    EXPECT_EQ(text_of(last, "side"), "member");
    EXPECT_EQ(text_of(last, "stage"), test.stage);
    EXPECT_EQ(text_of(last, "outcome"), test.outcome);
    EXPECT_EQ(text_of(last, "operation_error"), test.operation_error);
    const base::Json& transport = member_of(last, "transport_error");
    EXPECT_EQ(transport.is_null() ? "" : text_of(transport, "kind"), test.transport_kind);
    if (test.transport_kind == "eof") {
      // The 20 bytes that did arrive are kept in the record, but no result is read from them, as
      // the null "native_call" shows.
      EXPECT_EQ(member_of(member_of(last, "frame"), "received").to_uint64(), 20u);
      EXPECT_EQ(member_of(member_of(last, "frame"), "bytes").as_array().size(), 20u);
      EXPECT_TRUE(member_of(last, "native_call").is_null());
    }
    if (test.outcome == "protocol_error") {
      EXPECT_TRUE(member_of(last, "native_call").is_null());
    }
  }
}

TEST(AgentPolicyReadback, CaptureFailuresBeforeAnExchangeNameTheirStage) {
  InstallFolder folder;
  // No keeper installed.
  AgentRun run = run_agent(folder.path() / "absent.sock", {"--native-foundation-control", "/x/y"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, SCOPE_FAILURE);
  ASSERT_EQ(run.records.size(), 1u) << run.output;
  const base::Json& missing = facts(run.records[0]);
  EXPECT_EQ(text_of(missing, "stage"), "socket_path");
  EXPECT_EQ(text_of(missing, "outcome"), "capture_context_error");
  EXPECT_EQ(text_of(missing, "operation_error"), "unavailable");
  EXPECT_EQ(text_of(member_of(missing, "after"), "socket_path"), "not_captured");
  EXPECT_EQ(text_of(member_of(member_of(missing, "after"), "member"), "role"), "current_member");

  // A socket nobody listens on.
  const fs::path dead = folder.path() / "dead.sock";
  {
    // Bound but never listening, then closed: the file stays on disk and passes the path check,
    // while a connection to it is refused. The failure therefore moves on from "socket_path" to
    // "connect".
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dead.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(dead.c_str(), 0666);
    ::close(fd);
  }
  run = run_agent(dead, {"--native-foundation-control", "/x/y"});
  ASSERT_EQ(run.records.size(), 1u) << run.output;
  EXPECT_EQ(text_of(facts(run.records[0]), "stage"), "connect");
  EXPECT_EQ(text_of(facts(run.records[0]), "outcome"), "transport_error");
  EXPECT_EQ(text_of(member_of(facts(run.records[0]), "after"), "socket_path"), "same_original");

  // A folder above the socket that others may write to.
  const fs::path open_folder = folder.path() / "open";
  // The mode is set by chmod afterwards because the umask cuts the one given at creation. No
  // socket is placed inside, yet the error is "changed" and not the "unavailable" of an absent
  // socket, so the folder's permissions are what is reported.
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  run = run_agent(open_folder / "keeper.sock", {"--native-foundation-control", "/x/y"});
  ASSERT_EQ(run.records.size(), 1u) << run.output;
  EXPECT_EQ(text_of(facts(run.records[0]), "stage"), "socket_path");
  EXPECT_EQ(text_of(facts(run.records[0]), "operation_error"), "changed");
}

TEST(AgentPolicyReadback, TheModeArgumentsAreCheckedBeforeAnythingElse) {
  InstallFolder folder;
  const fs::path socket = folder.path() / "absent.sock";
  // 1 + 4096 = 4097 characters, one more than is accepted. The path below has 1 + 4095 = 4096 and
  // passes.
  const std::string long_path = "/" + std::string(4096, 'a');
  const std::string limit_path = "/" + std::string(4095, 'a');
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--native-foundation-control"},
           {"--native-foundation-control", "relative/path"},
           {"--native-foundation-control", "/"},
           {"--native-foundation-control", "//./"},
           {"--native-foundation-control", "/a/../b"},
           {"--native-foundation-control", long_path},
           {"--recover-native-foundation", "/a", "/b"},
       }) {
    const AgentRun run = run_agent(socket, arguments);
    EXPECT_EQ(run.status, 1) << arguments.size();
    EXPECT_EQ(run.errors,
              "Vellox Zirad Arado could not start: native_foundation_entry_Arguments\n");
    // Nothing was observed: wrong arguments end the mode before it looks at the socket, or there
    // would be a record for the absent one.
    EXPECT_EQ(run.output, "");
  }
  // Accepted paths get as far as the absent socket, hence one record and the scope failure.
  for (const std::string& path : {std::string("/a/./b"), std::string("/a//b"), limit_path}) {
    const AgentRun run = run_agent(socket, {"--native-foundation-control", path});
    EXPECT_EQ(run.errors, SCOPE_FAILURE) << path.size();
    EXPECT_EQ(run.records.size(), 1u);
  }
  // Not a mode: the test program then returns at once, without a word.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"--native-foundation-control=/a"},
                                             {"--other", "--native-foundation-control", "/a"}}) {
    // The mode counts only as the first argument and apart from its path: neither the form with an
    // equals sign nor a mode in second place starts it.
    const AgentRun run = run_agent(socket, arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "");
  }
}

TEST(AgentPolicyReadback, AReaderThatHasGoneEndsTheModeWithTheIoError) {
  InstallFolder folder;
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  ::close(out[0]);  // nobody reads standard output
  // The read end was closed before the fork, so no process holds one, and the agent's first write
  // to standard output fails.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (::setgroups(0, nullptr) != 0 || ::setgid(base::testing::UNPRIVILEGED_USER) != 0 ||
        ::setuid(base::testing::UNPRIVILEGED_USER) != 0) {
      std::_Exit(126);
    }
    // Named so that it lives until execve, since env points into it.
    const std::string socket = "VELLOX_TEST_KEEPER_SOCKET=" + (folder.path() / "x.sock").string();
    const char* argv[] = {VELLOX_AGENT_TEST_CHILD, "--native-foundation-control", "/a", nullptr};
    const char* env[] = {socket.c_str(), nullptr};
    ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(env));
    std::_Exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  const std::string errors = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit with 1 shows that the agent handled the failed write; death by SIGPIPE would not
  // count as an exit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(errors, "Vellox Zirad Arado could not start: native_foundation_entry_Io\n");
}

TEST(AgentPolicyReadback, TheProductProgramRunsTheModeAndRefusesToRunWithoutStartUp) {
  // The product's keeper path is fixed and absent here: the capture stops at the socket path.
  const AgentRun mode =
      run_agent("/unused", {"--native-foundation-control", "/a"}, VELLOX_AGENT_PROGRAM);
  EXPECT_EQ(mode.status, 1);
  EXPECT_EQ(mode.errors, SCOPE_FAILURE);
  ASSERT_EQ(mode.records.size(), 1u);
  EXPECT_EQ(text_of(facts(mode.records[0]), "stage"), "socket_path");
}

TEST(AgentPolicyReadback, AnObservationLineIsBoundedWithItsLineFeed) {
  PolicyReadbackObservation record;
  record.side = "member";
  record.stage = "read_frame";
  record.operation_error = base::Json(nullptr);
  record.frame.bytes = {1, 2, 3};
  record.frame.received = 3;
  // The length of the line without padding, with 1 added for the line feed.
  const std::size_t empty_line = base::write_json(record.to_json()).size() + 1;
  // The largest line allowed and one byte more, so that a bound wrong by one fails on one side or
  // the other.
  for (const std::size_t line_bytes : {OBSERVATION_ALLOWANCE, OBSERVATION_ALLOWANCE + 1}) {
    PolicyReadbackObservation sized = record;
    // Each x takes one byte in the JSON text, so adding line_bytes - empty_line of them gives a
    // line of exactly line_bytes.
    sized.stage += std::string(line_bytes - empty_line, 'x');
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    // The pipe was enlarged above because the line is written in full before anyone reads it; a
    // smaller buffer could block the write forever.
    bool bounded_out = false;
    try {
      write_control(sized, fds[1]);
    } catch (const std::system_error& error) {
      // Another system error leaves this false, so a pipe that failed does not pass for a line
      // that was too long.
      bounded_out =
          std::string(error.what()).find("native_policy_observation_bound") != std::string::npos;
    }
    ::close(fds[1]);
    const std::string written = drain(fds[0]);
    if (line_bytes == OBSERVATION_ALLOWANCE) {
      EXPECT_FALSE(bounded_out);
      EXPECT_EQ(written.size(), OBSERVATION_ALLOWANCE);
      EXPECT_TRUE(written.ends_with("}}\n"));
      EXPECT_NE(written.find("\"bytes\":[1,2,3],\"received\":3"), std::string::npos);
    } else {
      EXPECT_TRUE(bounded_out);
      // A refused record leaves no finished line behind that a reader could take for a record.
      EXPECT_FALSE(written.ends_with("\n"));
    }
  }
}

TEST(KeeperReply, LaysOutTheRecordAndMasksPropertiesOfAFailedCall) {
  // The values are chosen to show the byte order: 3072 is 0x0C00 and appears as 0, 12, 0, 0, and
  // -1 as four bytes of 0xff.
  QueryResult ok{
      .succeeded = true,
      .properties = {.active = 3072, .active_attr = 1, .inactive = -1, .inactive_attr = 2},
      .return_code = 0,
      .error_number = 0};
  const auto reply = build_reply(ok, 0x1122334455667788ull, 0xabcdef01u);
  // Eight bytes of tag, then return code at 8, errno at 12, the four properties from 16, the
  // identity at 32, the version at 40 and zeros from 44. Numbers go lowest byte first, so the
  // version 0xabcdef01 reads 01 ef cd ab.
  const std::array<std::uint8_t, 48> expected = {
      'V',  'X',  'M',  'P',  '0',  '1',  'A',  0,    0,    0,    0,    0,    0, 0, 0, 0,
      0,    12,   0,    0,    1,    0,    0,    0,    0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0,
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x01, 0xef, 0xcd, 0xab, 0, 0, 0, 0};
  EXPECT_EQ(reply, expected);
  // The copy keeps its properties and even succeeded = true. The zeros expected below therefore
  // follow from the return code and error number, not from that flag.
  QueryResult failed = ok;
  failed.return_code = -1;
  failed.error_number = 3;
  const auto refused = build_reply(failed, 1, 2);
  // Bytes 8 to 31: -1 as four 0xff, the error number 3, then 16 zeros where the properties would
  // be.
  EXPECT_EQ(std::vector<std::uint8_t>(refused.begin() + 8, refused.begin() + 32),
            std::vector<std::uint8_t>({0xff, 0xff, 0xff, 0xff, 3, 0, 0, 0, 0, 0, 0, 0,
                                       0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy
