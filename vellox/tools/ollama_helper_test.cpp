/*
 * Exercises the gateway helper's life cycle against real directories, files and processes rather
 * than mocks. Tests of the state record and handshake use a hand-written record and an in-process
 * HTTP server, while launch tests run a gateway program copied into a temporary installation. A
 * launch there goes from the packaged file to a staged copy named by its digest, then to a process
 * that leaves a note per pid, from which the fixture counts launches. Fixture state is built anew
 * for each test, but launched helpers outlive the call that started them, so the fixture has to
 * kill them.
 */
#include "vellox/tools/ollama_helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace vellox::ollama_helper {
namespace {

namespace fs = std::filesystem;
using ollama_control::OllamaHelperConnection;
using vellox::testing::FakeOllamaServer;
using vellox::testing::LoggedRequest;

// Both values have the shape a valid record needs: 64 hexadecimal digits, which for the digest is
// the length of a SHA-256 in hex. Tests that want a rejection swap in something else.
const std::string TOKEN(64, 'e');
const std::string DIGEST(64, 'd');

// Turns an expected exception into its message, so one EXPECT_EQ checks both that the call threw
// and why. A call that returns normally yields "(no error)", which matches none of the expected
// messages and so fails the comparison.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(OllamaRuntimeRoot, IsPrivateAndRefusesLinks) {
  base::testing::TempDir temp;
  const fs::path state = temp.path() / "a" / "state";
  const fs::path runtime = ollama_runtime_root(state);
  EXPECT_EQ(runtime, base::real_path(state) / "ollama");
  EXPECT_EQ(base::testing::mode_of(state) & 0777, 0700u);
  EXPECT_EQ(base::testing::mode_of(runtime) & 0777, 0700u);
  ::chmod(state.c_str(), 0755);
  // Asking for a path is not a pure computation: the mode was loosened to 0755 just before, and
  // this call alone must bring it back to 0700, as the next check shows.
  EXPECT_EQ(helper_state_path(state), runtime / "helper.json");
  EXPECT_EQ(base::testing::mode_of(state) & 0777, 0700u);
  EXPECT_EQ(ollama_runtime_database_path(state), runtime / "runtime.db");

  // The link leads to a directory that passed every check above, so the refusal is about the link
  // itself and not about what it points to.
  fs::create_symlink(state, temp.path() / "linked");
  EXPECT_EQ(failure([&] { ollama_runtime_root(temp.path() / "linked"); }),
            "Ollama runtime state root is unsafe");
  fs::create_directories(temp.path() / "other");
  // Same idea one level down: the state root is a real directory and only its "ollama" entry is a
  // link. The different message tells which level was refused.
  fs::create_symlink(runtime, temp.path() / "other" / "ollama");
  EXPECT_EQ(failure([&] { ollama_runtime_root(temp.path() / "other"); }),
            "Ollama runtime state directory is unsafe");
}

TEST(OllamaHelperState, OnlyAnExactStateFileCounts) {
  base::testing::TempDir temp;
  const fs::path path = temp.path() / "helper.json";
  const OllamaHelperConnection record{.endpoint = "http://127.0.0.1:4000",
                                      .session_token = TOKEN,
                                      .pid = 42,
                                      .gateway_port = 17666,
                                      .executable_sha256 = DIGEST};
  const base::JsonObject good = record.document();
  base::testing::write_file(path, format::canonical_json(base::Json(good)));
  EXPECT_EQ(read_helper_state(path), record);
  // Each call starts from a fresh copy of the good document, so changes never add up and every
  // rejection is due to one key. A value sets or adds the key; nullopt removes it.
  auto variant = [&](const std::string& key, std::optional<base::Json> value) {
    base::JsonObject changed = good;
    if (value) {
      changed.insert_or_assign(key, *value);
    } else {
      changed.erase(key);
    }
    base::testing::write_file(path, format::canonical_json(base::Json(changed)));
    return read_helper_state(path);
  };
  EXPECT_EQ(variant("available", base::Json(1)), std::nullopt);
  EXPECT_EQ(variant("format", base::Json("other")), std::nullopt);
  EXPECT_EQ(variant("pid", base::Json(0)), std::nullopt);
  EXPECT_EQ(variant("pid", base::Json(4.5)), std::nullopt);
  EXPECT_EQ(variant("executable_sha256", base::Json("short")), std::nullopt);
  EXPECT_EQ(variant("extra", base::Json(1)), std::nullopt);
  EXPECT_EQ(variant("gateway_port", std::nullopt), std::nullopt);
  // Numbers are compared by value here: 1.0 counts as version 1 and the record is still accepted,
  // whereas the fractional pid 4.5 above is not.
  EXPECT_EQ(variant("version", base::Json(1.0)), record);
  // 4096 + 1 = 4097 bytes, the smallest size over the limit.
  base::testing::write_file(path, std::string(MAX_STATE_BYTES + 1, ' '));
  EXPECT_EQ(read_helper_state(path), std::nullopt);
  base::testing::write_file(temp.path() / "real.json", format::canonical_json(base::Json(good)));
  fs::remove(path);
  // The target holds the same bytes that were accepted at the start of the test, so only the link
  // can be the reason for the refusal.
  fs::create_symlink(temp.path() / "real.json", path);
  EXPECT_EQ(read_helper_state(path), std::nullopt);
  EXPECT_EQ(read_helper_state(temp.path() / "missing.json"), std::nullopt);
}

// A helper's control API, stopping when asked.
class StaleHelper : public ::testing::Test {
 protected:
  FakeOllamaServer helper;
  // Set by the request handler and read by the test body; being atomic, it and the pid below can
  // be shared whichever thread the handler runs on.
  std::atomic<bool> stopped{false};
  // Starts as this process's pid, the same one record() gives, so the handshake matches until a
  // test changes it.
  std::atomic<int> reported_pid{::getpid()};

  // Answers every path other than shutdown with a ready document that agrees with record(). The
  // flag is read at each request, so once a shutdown has been accepted all later requests go
  // unanswered, as with a helper that has exited.
  void SetUp() override {
    helper.set_override([this](const LoggedRequest& request) -> std::optional<std::string> {
      if (stopped) return std::string();  // gone: the connection closes unanswered
      if (request.path == "/control/v1/shutdown") {
        stopped = true;
        return FakeOllamaServer::reply(200, "{\"stopping\":true}");
      }
      return FakeOllamaServer::reply(
          200,
          R"({"format":"vellox-ollama-helper-ready","version":1,"protocol":1,"host":"127.0.0.1","control_port":)" +
              std::to_string(helper.port()) + R"(,"gateway_port":17666,"executable_sha256":")" +
              DIGEST + R"(","pid":)" + std::to_string(reported_pid.load()) +
              R"(,"runtime_schema":2})");
    });
  }
  // Names this test process as the helper, which gives the record a pid that is certain to be
  // alive for the whole test.
  OllamaHelperConnection record() const {
    return {.endpoint = helper.url(),
            .session_token = TOKEN,
            .pid = ::getpid(),
            .gateway_port = 17666,
            .executable_sha256 = DIGEST};
  }
};

// The first check is the full match; the others differ from it in one point each: no record,
// wanted digest, gateway port, token, and finally the pid the helper itself reports.
TEST_F(StaleHelper, VerifiesTheWantedHelperOnly) {
  EXPECT_EQ(verify_helper_connection(record(), DIGEST), record());
  EXPECT_EQ(verify_helper_connection(std::nullopt, DIGEST), std::nullopt);
  EXPECT_EQ(verify_helper_connection(record(), std::string(64, 'f')), std::nullopt);
  OllamaHelperConnection other_port = record();
  other_port.gateway_port = 17667;
  EXPECT_EQ(verify_helper_connection(other_port, DIGEST), std::nullopt);
  OllamaHelperConnection bad_token = record();
  bad_token.session_token = "nope";
  EXPECT_EQ(verify_helper_connection(bad_token, DIGEST), std::nullopt);
  reported_pid = 1;
  EXPECT_EQ(verify_helper_connection(record(), DIGEST), std::nullopt);
}

TEST_F(StaleHelper, StopsAStaleHelperOrSaysWhyNot) {
  // The endpoint now answers with pid 1 while the record names this process. A shutdown sent there
  // could stop something other than the recorded helper, so the call must refuse before asking,
  // which the untouched flag confirms.
  reported_pid = 1;
  EXPECT_EQ(failure([&] { stop_stale_helper(record()); }),
            "Ollama helper state points to another live process");
  EXPECT_FALSE(stopped);
  reported_pid = ::getpid();
  // Succeeds although the recorded pid, this very process, goes on running. The helper is
  // therefore asked through its control API and counts as gone once it stops answering; a killing
  // signal to the recorded pid would end the test run.
  stop_stale_helper(record());
  EXPECT_TRUE(stopped);
  // Unreachable now: blocked while the recorded process lives, fine once it is gone.
  EXPECT_EQ(failure([&] { stop_stale_helper(record()); }),
            "The previous Ollama helper could not be stopped before migration");
  const pid_t child = ::fork();
  // _exit leaves at once without running the exit handlers and flushing the buffers that the child
  // inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Same dead endpoint as in the blocked call; only the pid differs. The child has been reaped, so
  // the number no longer names a process and there is nothing left to wait for.
  OllamaHelperConnection dead = record();
  dead.pid = child;
  EXPECT_NO_THROW(stop_stale_helper(dead));
}

TEST(OllamaHelperProcess, AliveUntilEndedAndReaped) {
  EXPECT_TRUE(process_is_alive(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(process_is_alive(child));
  ::kill(child, SIGKILL);
  // SIGKILL takes effect some time after kill returns, so the check is repeated for up to 200 x 10
  // ms = 2 s. No waitpid is needed here: the check itself reaps an ended child of this process.
  for (int i = 0; i < 200 && process_is_alive(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_is_alive(child));
}

// A helper killed outright whose parent never reaps it (an orphan where process 1 does not reap)
// stays a zombie: it has ended and holds nothing, so it must not block the next start.
TEST(OllamaHelperProcess, AZombieOfAnotherParentHasEnded) {
  // The shell starts a short-lived background child, prints its pid and then becomes sleep through
  // exec. The process keeps its pid and its child, but sleep never waits for children, so the
  // child stays a zombie while the 30 seconds last.
  base::process::Child parent = base::process::Child::spawn(
      {.argv = {"/bin/sh", "-c", "/bin/true & echo $!; exec /bin/sleep 30"},
       .stdout_spec = {.kind = base::process::Stream::Pipe}});
  const auto line = base::testing::read_line(parent.stdout_pipe().get(), std::chrono::seconds(30));
  ASSERT_TRUE(line);
  const pid_t zombie = std::stoi(*line);
  ASSERT_TRUE(base::testing::eventually([&] { return base::testing::process_ended(zombie); }));
  // Signal 0 still succeeds on a zombie. That confirms the setup, and also shows why a bare
  // kill(pid, 0) could not tell an ended process from a running one.
  ASSERT_EQ(::kill(zombie, 0), 0) << "not a zombie: its parent reaped it";
  EXPECT_FALSE(process_is_alive(zombie));
  EXPECT_TRUE(process_is_alive(parent.pid()));
}

TEST(OllamaHelperLaunchLock, OneHolderAtATime) {
  base::testing::TempDir temp;
  const fs::path lock_path = temp.path() / "helper-launch.lock";
  {
    // The inner block bounds the lock's life: its destructor has run by the time the file's
    // absence is checked below.
    const HelperLaunchLock lock(temp.path());
    EXPECT_EQ(base::testing::read_file(lock_path),
              "{\"pid\":" + std::to_string(::getpid()) + "}\n");
    EXPECT_EQ(base::testing::mode_of(lock_path) & 0777, 0600u);
    // While held its time keeps moving, so no waiter ever sees it as abandoned.
    const auto before = base::lstat_path(lock_path)->modification_ns;
    // Longer than the 2 s refresh interval, so at least one refresh falls within the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    EXPECT_GT(base::lstat_path(lock_path)->modification_ns, before);
  }
  EXPECT_FALSE(fs::exists(lock_path));

  // A lock left behind 16 s ago is taken at once.
  base::testing::write_file(lock_path, "{\"pid\":1}\n");
  // The file names pid 1, which is a running process, yet nobody holds an flock on it. Being able
  // to take that flock is what marks the file as abandoned; the pid written inside does not
  // protect it.
  struct timeval old[2] = {{::time(nullptr) - 16, 0}, {::time(nullptr) - 16, 0}};
  ::utimes(lock_path.c_str(), old);
  const auto start = std::chrono::steady_clock::now();
  {
    const HelperLaunchLock lock(temp.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Someone replaced our file: on release theirs stays.
    fs::remove(lock_path);
    base::testing::write_file(lock_path, "{\"pid\":2}\n");
  }
  EXPECT_EQ(base::testing::read_file(lock_path), "{\"pid\":2}\n");
  fs::remove(lock_path);
}

// Holder and waiter can share one process because an flock belongs to the open file, not to the
// process: the second lock opens the file anew and conflicts with the first.
TEST(OllamaHelperLaunchLock, AWaiterGivesUpAfterEightSeconds) {
  base::testing::TempDir temp;
  const HelperLaunchLock held(temp.path());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] { HelperLaunchLock second(temp.path()); }),
            "Ollama helper launch is already in progress");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(OllamaHelperExecutable, FoundBesideTheServiceAndHashedOnce) {
  base::testing::TempDir temp;
  EXPECT_EQ(resolve_helper_executable_in(temp.path()), std::nullopt);
  const fs::path helper = temp.path() / "vellox-ollama-gateway";
  base::testing::write_file(helper, "#!/bin/sh\n", 0755);
  const auto found = resolve_helper_executable_in(temp.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sha256, base::sha256_hex(base::as_bytes("#!/bin/sh\n")));
  base::testing::write_file(helper, "#!/bin/sh\nexit 0\n", 0755);  // a new file: hashed again
  // The content grows from 10 to 17 bytes, so a remembered digest is out of date by size alone,
  // even if both writes carried the same time.
  EXPECT_EQ(resolve_helper_executable_in(temp.path())->sha256,
            base::sha256_hex(base::as_bytes("#!/bin/sh\nexit 0\n")));
}

TEST(OllamaRuntimePreparation, MigratesWhenNoHelperHoldsTheDatabase) {
  base::testing::TempDir temp;
  const fs::path state = temp.path() / "state";
  const fs::path runtime = ollama_runtime_root(state);
  // A state file left by a helper that is gone: it is dropped and the database migrated.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const OllamaHelperConnection gone{.endpoint = "http://127.0.0.1:1999",
                                    .session_token = TOKEN,
                                    .pid = child,
                                    .gateway_port = 17666,
                                    .executable_sha256 = DIGEST};
  base::testing::write_file(runtime / "helper.json",
                            format::canonical_json(base::Json(gone.document())));
  // Without a directory argument the helper is looked for beside the running test executable. The
  // recorded process has been reaped, so its record must not block the migration.
  const PreparedRuntime prepared = prepare_ollama_runtime(state);
  EXPECT_EQ(prepared.helper, std::nullopt);
  EXPECT_FALSE(fs::exists(runtime / "helper.json"));
  EXPECT_FALSE(fs::exists(runtime / "helper-launch.lock"));
  EXPECT_NO_THROW(prepared.database.require_current_schema());
  EXPECT_EQ(prepared.database.path(), runtime / "runtime.db");
}

// The packaged helper beside a stand-in service executable, launched for real, and the launch
// notes it leaves beside its state file.
class LaunchedHelper : public ::testing::Test {
 protected:
  // Declared first because the paths below are initialised from it; it is also destroyed last,
  // after TearDown has killed the helpers that use the directory.
  base::testing::TempDir temp;
  fs::path install = temp.path() / "install";
  fs::path state = temp.path() / "state";
  // Filled in by SetUp, since computing it also creates the directories.
  fs::path runtime;

  void SetUp() override {
    fs::create_directories(install);
    fs::copy_file(VELLOX_FAKE_OLLAMA_GATEWAY, packaged());
    runtime = ollama_runtime_root(state);
  }
  // Helpers run in sessions of their own and would survive the test, so each pid that left a note
  // is killed while the notes can still be read.
  void TearDown() override {
    for (const pid_t pid : launched()) ::kill(pid, SIGKILL);
  }
  fs::path packaged() const { return install / "vellox-ollama-gateway"; }
  // Hashes the file on every call, so the result follows a changed installation. A test that needs
  // the earlier digest must save it first.
  std::string digest() const { return base::sha256_file_hex(packaged()); }
  // Takes the pids from the names of the launch notes: "launch." has 7 characters, so
  // "launch.1234" gives 1234. The lock file "helper-launch.lock" does not start that way and is
  // skipped.
  std::vector<pid_t> launched() const {
    std::vector<pid_t> pids;
    if (!fs::exists(runtime)) return pids;
    for (const auto& entry : fs::directory_iterator(runtime)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("launch.")) pids.push_back(std::stoi(name.substr(7)));
    }
    return pids;
  }
  std::vector<std::string> note(pid_t pid) const {
    std::istringstream lines(base::testing::read_file(runtime / ("launch." + std::to_string(pid))));
    std::vector<std::string> result;
    for (std::string line; std::getline(lines, line);) result.push_back(line);
    return result;
  }
  // Gives up quietly after 10 s; callers that depend on the process being gone have to check it
  // afterwards.
  static void wait_until_gone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_is_alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(LaunchedHelper, StartsAStagedCopyWithOnlyWhatTheContractPasses) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::unsetenv("VELLOX_OLLAMA_URL");
  ::setenv("LD_LIBRARY_PATH", "relative::/opt/lib", 1);
  ::setenv("VELLOX_SECRET_OF_THE_SERVICE", "x", 1);
  // The environment set above is what the helper must not simply inherit: the relative and empty
  // entries of the library path are dropped, the service's own variable is withheld, and the unset
  // URL is replaced by the default local address.
  const OllamaHelperConnection helper = ensure_ollama_helper(state, install);
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("VELLOX_SECRET_OF_THE_SERVICE");
  const fs::path staged = runtime / "bin" / digest() / "vellox-ollama-gateway";
  EXPECT_EQ(base::testing::mode_of(staged) & 0777, 0700u);
  EXPECT_EQ(base::testing::mode_of(runtime / "bin") & 0777, 0700u);
  EXPECT_EQ(base::testing::mode_of(staged.parent_path()) & 0777, 0700u);
  EXPECT_EQ(helper.executable_sha256, digest());
  EXPECT_EQ(launched(), std::vector<pid_t>{static_cast<pid_t>(helper.pid)});
  // The match ignores order but is complete, so an additional argument or environment variable
  // fails it just as a missing one does.
  EXPECT_THAT(
      note(helper.pid),
      ::testing::UnorderedElementsAre(
          "arg " + staged.string(), "arg --database", "arg " + (runtime / "runtime.db").string(),
          "arg --state-file", "arg " + (runtime / "helper.json").string(), "arg --gateway-port",
          "arg 17666", "arg --source-path", "arg " + packaged().string(), "arg --executable-sha256",
          "arg " + digest(), "env PATH=/usr/bin:/bin", "env LD_LIBRARY_PATH=/opt/lib",
          "env VELLOX_OLLAMA_URL=http://127.0.0.1:11434", "stdin 65"));
  // Its own session and process group: signals to ours do not reach it.
  EXPECT_EQ(::getsid(helper.pid), helper.pid);
  EXPECT_EQ(::getpgid(helper.pid), helper.pid);
  EXPECT_FALSE(fs::exists(runtime / "helper-launch.lock"));

  // A ready helper is returned as it is: nothing more is launched.
  EXPECT_EQ(ensure_ollama_helper(state, install), helper);
  EXPECT_EQ(launched().size(), 1u);
}

TEST_F(LaunchedHelper, TwoRacingProcessesStartOneHelper) {
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  std::vector<pid_t> racers;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Stays -1 when the launch throws, so a failed racer still sends an answer and the parent
      // can tell it from a pid.
      std::int64_t pid = -1;
      try {
        pid = ensure_ollama_helper(state, install).pid;
      } catch (...) {
      }
      // Eight bytes are far below the size up to which a pipe write is atomic, so the answers of
      // the two racers cannot interleave.
      [[maybe_unused]] const auto written = ::write(pipes[1], &pid, sizeof pid);
      ::_exit(0);
    }
    racers.push_back(child);
  }
  ::close(pipes[1]);
  std::set<std::int64_t> answers;
  for (int i = 0; i < 2; ++i) {
    std::int64_t pid = 0;
    ASSERT_EQ(::read(pipes[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    answers.insert(pid);
  }
  ::close(pipes[0]);
  for (const pid_t racer : racers) ::waitpid(racer, nullptr, 0);
  // Equal pids collapse into one set element, so size 1 means both racers got the same helper. Two
  // failures would also collapse, to -1, which is why the next check asks for a positive pid.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_GT(*answers.begin(), 0);
  EXPECT_EQ(launched(), std::vector<pid_t>{static_cast<pid_t>(*answers.begin())});
}

TEST_F(LaunchedHelper, AStaleHelperIsStoppedAndReplaced) {
  const OllamaHelperConnection first = ensure_ollama_helper(state, install);
  const std::string old_digest = digest();
  // An update of the installation: the helper of the old digest is stopped, a new one started.
  {
    // The packaged file can be opened for writing while the helper runs because the running
    // program is the staged copy; Linux refuses to open a program being executed for writing.
    std::ofstream append(packaged(), std::ios::app | std::ios::binary);
    append << "update";
  }
  const OllamaHelperConnection second = ensure_ollama_helper(state, install);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(second.executable_sha256, digest());
  wait_until_gone(first.pid);
  EXPECT_FALSE(process_is_alive(first.pid));
  // Staged copies live in directories named by digest, so the new one sits beside the old one and
  // does not overwrite it.
  EXPECT_TRUE(fs::exists(runtime / "bin" / old_digest / "vellox-ollama-gateway"));
  EXPECT_TRUE(fs::exists(runtime / "bin" / digest() / "vellox-ollama-gateway"));

  // A helper killed without cleaning up leaves a record of a dead process: replaced too.
  ::kill(second.pid, SIGKILL);
  wait_until_gone(second.pid);
  // Makes sure the next launch really meets a well-formed record of a dead process and not just an
  // absent file.
  ASSERT_TRUE(read_helper_state(runtime / "helper.json"));
  const OllamaHelperConnection third = ensure_ollama_helper(state, install);
  EXPECT_NE(third.pid, second.pid);
  EXPECT_TRUE(process_is_alive(third.pid));
  EXPECT_EQ(launched().size(), 3u);
}

TEST_F(LaunchedHelper, AHelperThatNeverBecomesReadyFailsAndFreesTheLock) {
  // Read by the launched program: in this mode it starts and leaves its note, but never becomes
  // ready.
  base::testing::write_file(runtime / "fake-gateway.mode", "silent");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] { ensure_ollama_helper(state, install); }),
            "Ollama helper did not become ready");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The lock has to be released on the error path as well, or the next launch would find it still
  // held.
  EXPECT_FALSE(fs::exists(runtime / "helper-launch.lock"));
  ASSERT_EQ(launched().size(), 1u);
  EXPECT_TRUE(process_is_alive(launched()[0]));  // left running; its record decides next time
}

TEST_F(LaunchedHelper, NoPackagedHelperMeansUnavailableNotAFailure) {
  fs::remove(packaged());
  ManagedOllamaControlClient client(state, install);
  // The two calls treat the same situation differently: status reports it as an ordinary answer,
  // while ensure, which promises a helper, throws.
  EXPECT_EQ(client.status(), ollama_control::UnavailableOllamaControlClient::unavailable_status());
  EXPECT_EQ(failure([&] { client.ensure(); }), "Ollama helper is unavailable");
  EXPECT_TRUE(launched().empty());
}

TEST_F(LaunchedHelper, TheManagedClientFindsStartsReportsAndStops) {
  ManagedOllamaControlClient client(state, install);
  const auto unavailable = ollama_control::UnavailableOllamaControlClient::unavailable_status();
  EXPECT_EQ(client.status(), unavailable);
  EXPECT_TRUE(launched().empty());  // status starts nothing
  const base::JsonObject ready = client.ensure();
  EXPECT_EQ(ready.find("state")->as_string(), "ready");
  const pid_t pid = static_cast<pid_t>(ready.find("pid")->to_int64().value());
  // Another client of the same root discovers the running helper.
  ManagedOllamaControlClient other(temp.path() / "." / "state", install);
  // The path was given as "<temp>/./state"; the client keeps the resolved form, so different
  // spellings of one directory lead to the same record.
  EXPECT_EQ(other.state_root(), base::real_path(state));
  EXPECT_EQ(other.status().find("pid")->to_int64(), pid);

  base::JsonObject stopped;
  stopped.insert_or_assign("status", "stopped");
  EXPECT_EQ(other.shutdown(), stopped);
  EXPECT_FALSE(fs::exists(runtime / "helper.json"));
  wait_until_gone(pid);
  EXPECT_FALSE(process_is_alive(pid));
  // The first client's cached helper is gone: unavailable, then discovered afresh (nothing).
  EXPECT_EQ(client.status(), unavailable);
  EXPECT_EQ(client.status(), unavailable);
  // Stopping twice gives the same answer as stopping once, so a caller need not know whether a
  // helper is running.
  EXPECT_EQ(client.shutdown(), stopped);  // no record: nothing to contact
  EXPECT_EQ(launched().size(), 1u);
}

// A launcher killed at any point of its work leaves nothing that holds up the next one: a lock
// it held goes with it, and the next launch ends with one ready helper.
TEST_F(LaunchedHelper, ALauncherKilledAtAnyStepLeavesNoLockBehind) {
  // The delays are close together at first and wider later, to catch the launcher at different
  // steps of its work, from hardly started to possibly finished.
  for (const int delay_ms : {0, 1, 3, 6, 10, 20, 40, 80, 150, 220, 300, 450}) {
    SCOPED_TRACE(delay_ms);
    // Must come before the directory is removed, because the pids are read from the notes inside
    // it.
    for (const pid_t pid : launched()) ::kill(pid, SIGKILL);
    fs::remove_all(state);
    runtime = ollama_runtime_root(state);
    const pid_t launcher = ::fork();
    if (launcher == 0) {
      try {
        ensure_ollama_helper(state, install);
      } catch (...) {
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(launcher, SIGKILL);
    ::waitpid(launcher, nullptr, 0);
    // SIGKILL runs no destructor, so only the kernel can free the lock. An flock lasts until every
    // descriptor of its open file is closed; a helper that had inherited the descriptor would keep
    // it held after the launcher's death, and this bound would fail.
    const auto start = std::chrono::steady_clock::now();
    { const HelperLaunchLock lock(runtime); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    const OllamaHelperConnection helper = ensure_ollama_helper(state, install);
    EXPECT_TRUE(verify_helper_connection(read_helper_state(runtime / "helper.json"), digest()));
    EXPECT_TRUE(process_is_alive(helper.pid));
    EXPECT_FALSE(fs::exists(runtime / "helper-launch.lock"));
  }
}

// One unsafe layout: arrange plants a link into `elsewhere` at some level of the staging path, and
// error is the exact message expected for that level.
struct StagingCase {
  const char* name;
  std::function<void(const fs::path& bin, const std::string& digest, const fs::path& elsewhere)>
      arrange;
  const char* error;
};

TEST(OllamaHelperStaging, RefusesLinksAndChangedBytesAndWritesNothingThroughThem) {
  const std::string content = "#!/bin/sh\nexit 0\n";
  const std::string digest = base::sha256_hex(base::as_bytes(content));
  const std::vector<StagingCase> cases = {
      {"bin is a link",
       [](const fs::path& bin, const std::string&, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, bin);
       },
       "Ollama helper binary directory is unsafe"},
      {"version is a link",
       [](const fs::path& bin, const std::string& d, const fs::path& elsewhere) {
         fs::create_directories(bin);
         fs::create_directory_symlink(elsewhere, bin / d);
       },
       "Ollama helper version directory is unsafe"},
      {"copy is a link",
       [](const fs::path& bin, const std::string& d, const fs::path& elsewhere) {
         fs::create_directories(bin / d);
         // The link dangles, since "target" does not exist. A write that followed it would create
         // the file, which the check that `elsewhere` is empty would notice.
         fs::create_symlink(elsewhere / "target", bin / d / "vellox-ollama-gateway");
       },
       "Ollama helper runtime executable is unsafe"},
  };
  for (const StagingCase& test : cases) {
    SCOPED_TRACE(test.name);
    base::testing::TempDir temp;
    const fs::path runtime = temp.path() / "runtime";
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(runtime);
    fs::create_directories(elsewhere);
    // The source is intact and matches the digest, so the planted link is the only possible cause
    // of the failure.
    base::testing::write_file(temp.path() / "source", content, 0755);
    test.arrange(runtime / "bin", digest, elsewhere);
    EXPECT_EQ(failure([&] { stage_helper_executable(runtime, temp.path() / "source", digest); }),
              test.error);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }

  base::testing::TempDir temp;
  const fs::path source = temp.path() / "source";
  base::testing::write_file(source, content, 0755);
  const fs::path target = temp.path() / "bin" / digest / "vellox-ollama-gateway";
  // Bytes that do not hash to the expected digest never take the copy's place.
  EXPECT_EQ(failure([&] { stage_helper_executable(temp.path(), source, std::string(64, 'a')); }),
            "Ollama helper staging identity changed");
  // The digest's directory has been created but must hold nothing, neither a copy nor a temporary
  // file.
  EXPECT_TRUE(fs::is_empty(temp.path() / "bin" / std::string(64, 'a')));

  EXPECT_EQ(stage_helper_executable(temp.path(), source, digest), target);
  EXPECT_EQ(base::testing::read_file(target), content);
  // A matching copy is reused untouched, its mode included.
  ::chmod(target.c_str(), 0500);
  EXPECT_EQ(stage_helper_executable(temp.path(), source, digest), target);
  // Mode 0500 serves as a marker: a freshly staged copy has 0700, so finding 0500 shows that the
  // file was not written again.
  EXPECT_EQ(base::testing::mode_of(target) & 0777, 0500u);
  // Other content under that name is replaced.
  ::chmod(target.c_str(), 0700);
  base::testing::write_file(target, "damaged", 0700);
  stage_helper_executable(temp.path(), source, digest);
  EXPECT_EQ(base::testing::read_file(target), content);
  // A temporary left by an earlier run of this process fails one attempt and is cleaned away.
  base::testing::write_file(target, "damaged", 0700);
  // The temporary name contains the pid, so a leftover collides only with a process that has the
  // same number; the test recreates that by using its own.
  const fs::path leftover =
      target.parent_path() / (".vellox-ollama-gateway." + std::to_string(::getpid()) + ".tmp");
  base::testing::write_file(leftover, "left", 0600);
  EXPECT_THAT(failure([&] { stage_helper_executable(temp.path(), source, digest); }),
              ::testing::HasSubstr("File exists"));
  EXPECT_FALSE(fs::exists(leftover));
  // The failed attempt leaves the old content in place: the copy changes only when a complete new
  // one replaces it. With the leftover gone, the retry below succeeds.
  EXPECT_EQ(base::testing::read_file(target), "damaged");
  stage_helper_executable(temp.path(), source, digest);
  EXPECT_EQ(base::testing::read_file(target), content);
}

}  // namespace
}  // namespace vellox::ollama_helper
