/*
 * Exercises scopes both as documents and against real processes. Fixed scopes built by hand pin
 * the exact bytes, the validation rules and the reader's refusals, while forked children held on
 * pipes let the tests choose when a process or a group member exits. Most observations go through
 * seen(), which folds result and error into one value and checks the proof. The last tests end
 * runners through terminate_owned_scope and check the domain identity that control-group scopes
 * carry.
 */
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"

namespace vellox_razod_agent::native_process_scope {
namespace {

using native_infrastructure_scope::NativeInfrastructureDomainIdentity;

// Two different digests, so that a mix-up of boot and namespace would show in the expected bytes.
const std::string HEX_A(64, 'a');
const std::string HEX_B(64, 'b');

// A valid scope with made-up numbers that tests copy and change; it is not tied to a process that
// runs.
NativeProcessScope linux_scope() {
  NativeProcessScope scope;
  scope.pid = 4242;
  scope.birth = LinuxBirth{.ticks = 77};
  scope.boot_sha256 = HEX_A;
  scope.pid_namespace = HEX_B;
  return scope;
}

// Inode 1 is deliberate, as zero is refused, while device 0 is accepted.
NativeInfrastructureDomainIdentity domain() {
  return {.path = "/sys/fs/cgroup/vellox", .device = 0, .inode = 1, .namespace_sha256 = HEX_A};
}

// A failed capture is recorded as a test failure, and the default scope returned then lets the
// caller go on without throwing.
NativeProcessScope current() {
  NativeScopeError error{};
  const std::optional<NativeProcessScope> scope =
      NativeProcessScope::capture_current_process(error);
  EXPECT_TRUE(scope) << debug_name(error);
  return scope.value_or(NativeProcessScope{});
}

// A forked child that runs `body` and then exits 0.
pid_t spawn(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it does not return into the test framework or flush output
  // buffers copied from the parent.
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Waits until the child has exited, leaving it unreaped.
void wait_exited(pid_t pid) {
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// A pipe a child blocks on until the parent closes its end.
struct Gate {
  int fds[2] = {-1, -1};
  Gate() { EXPECT_EQ(::pipe(fds), 0); }
  // The child first closes its inherited copy of the write end; as long as it held one, its own
  // read would not see the end of the pipe.
  void wait_in_child() {
    ::close(fds[1]);
    char byte;
    // No byte is ever written to a gate: read returns 0 once the last write end is closed, and
    // that ends the wait.
    while (::read(fds[0], &byte, 1) > 0) {
    }
  }
  void open() {
    if (fds[1] >= 0) ::close(fds[1]);
    // Marks the end as closed, so that the destructor's call to open() does not close a descriptor
    // number that may have been reused.
    fds[1] = -1;
  }
  // Opening here too releases a waiting child when a test returns early from a failed assertion.
  ~Gate() {
    open();
    ::close(fds[0]);
  }
};

enum class Seen { Quiescent, Live, Unavailable, Invalid };
// Besides classifying the answer, it checks that a quiescent one carries the scope's own digest.
Seen seen(const NativeProcessScope& scope) {
  NativeScopeError error{};
  const std::optional<Quiescence> result = observe_quiescence(scope, error);
  if (!result) return error == NativeScopeError::Invalid ? Seen::Invalid : Seen::Unavailable;
  if (!result->quiescent) return Seen::Live;
  EXPECT_EQ(result->sha256, scope.sha256(error).value_or(""));
  return Seen::Quiescent;
}

TEST(NativeProcessScope, CapturesThisProcessAsOneStableCanonicalForm) {
  const NativeProcessScope first = current();
  NativeScopeError error{};
  const std::optional<std::string> bytes = first.canonical_bytes(error);
  ASSERT_TRUE(bytes);
  // A second capture must give the same bytes, since a digest that drifted while the process runs
  // could not identify it.
  EXPECT_EQ(current().canonical_bytes(error), bytes);
  const auto boot = native_boot_identity::NativeBootIdentity::current();
  ASSERT_TRUE(boot);
  // The expected text is put together by hand to fix member order, the compact form and the final
  // line feed independently of the writer.
  const std::string expected =
      "{\"format\":\"vellox-native-process-scope-v1\",\"version\":1,\"pid\":" +
      std::to_string(::getpid()) +
      ",\"scope\":\"process\",\"birth\":{\"kind\":\"linux\",\"ticks\":" +
      std::to_string(std::get<LinuxBirth>(first.birth).ticks) + "},\"boot_sha256\":\"" +
      boot->sha256 + "\",\"pid_namespace\":\"" + pid_namespace_digest(::getpid()).value() + "\"}\n";
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(first.sha256(error), common_compute_runtime::sha256_hex(*bytes));
  EXPECT_EQ(seen(first), Seen::Live);
}

TEST(NativeProcessScope, WritesAbsentMembersAsNullAndLeavesOutAnAbsentDomain) {
  NativeProcessScope scope;
  scope.pid = 1;
  // The largest microseconds value allowed; this scope also shows that pid 1 is valid for a single
  // process.
  scope.birth = MacosBirth{.seconds = 1700000000, .microseconds = 999999};
  NativeScopeError error{};
  EXPECT_EQ(scope.canonical_bytes(error),
            "{\"format\":\"vellox-native-process-scope-v1\",\"version\":1,\"pid\":1,\"scope\":"
            "\"process\",\"birth\":{\"kind\":\"macos\",\"seconds\":1700000000,\"microseconds\":"
            "999999},\"boot_sha256\":null,\"pid_namespace\":null}\n");

  // A control-group scope needs a boot digest and a domain to be valid. The domain comes last, and
  // its digest is written under the key "namespace".
  NativeProcessScope group = linux_scope();
  group.scope = NativeScopeKind::LinuxCgroup;
  group.infrastructure_domain = domain();
  EXPECT_EQ(group.canonical_bytes(error),
            "{\"format\":\"vellox-native-process-scope-v1\",\"version\":1,\"pid\":4242,\"scope\":"
            "\"linux_cgroup\",\"birth\":{\"kind\":\"linux\",\"ticks\":77},\"boot_sha256\":\"" +
                HEX_A + "\",\"pid_namespace\":\"" + HEX_B +
                "\",\"infrastructure_domain\":{\"path\":\"/sys/fs/cgroup/vellox\",\"device\":0,"
                "\"inode\":1,\"namespace\":\"" +
                HEX_A + "\"}}\n");
}

TEST(NativeProcessScope, ValidationRefusesEveryBrokenRule) {
  // Each entry changes a fresh copy of linux_scope(). Where a change would break a second rule as
  // a side effect, the entry repairs that one, so that the refusal comes from the rule it names.
  const std::vector<std::pair<std::string, std::function<void(NativeProcessScope&)>>> broken = {
      {"zero ticks", [](auto& s) { s.birth = LinuxBirth{.ticks = 0}; }},
      {"linux without namespace", [](auto& s) { s.pid_namespace.reset(); }},
      {"upper-case namespace", [](auto& s) { s.pid_namespace = std::string(64, 'A'); }},
      {"short namespace", [](auto& s) { s.pid_namespace = std::string(63, 'a'); }},
      {"linux windows job", [](auto& s) { s.scope = NativeScopeKind::WindowsJob; }},
      {"macos zero seconds",
       [](auto& s) {
         // A macOS birth may not carry a namespace, so it is removed to leave the zero seconds as
         // the sole fault.
         s.birth = MacosBirth{.seconds = 0, .microseconds = 0};
         s.pid_namespace.reset();
       }},
      {"macos microseconds",
       [](auto& s) {
         s.birth = MacosBirth{.seconds = 1, .microseconds = 1000000};
         s.pid_namespace.reset();
       }},
      {"macos with namespace", [](auto& s) { s.birth = MacosBirth{.seconds = 1}; }},
      {"macos cgroup",
       [](auto& s) {
         s.birth = MacosBirth{.seconds = 1};
         s.pid_namespace.reset();
         s.scope = NativeScopeKind::LinuxCgroup;
         // With a domain supplied, the kind and domain agree, and it is the macOS birth that rules
         // out a control group.
         s.infrastructure_domain = domain();
       }},
      {"windows group",
       [](auto& s) {
         s.birth = WindowsBirth{.filetime = 5};
         s.pid_namespace.reset();
         s.scope = NativeScopeKind::PosixProcessGroup;
       }},
      {"format", [](auto& s) { s.format = "vellox-native-process-scope-v2"; }},
      {"version", [](auto& s) { s.version = 2; }},
      {"pid 0", [](auto& s) { s.pid = 0; }},
      {"group of pid 1",
       [](auto& s) {
         s.pid = 1;
         s.scope = NativeScopeKind::PosixProcessGroup;
       }},
      {"upper-case boot", [](auto& s) { s.boot_sha256 = "A" + std::string(63, 'a'); }},
      {"cgroup without domain", [](auto& s) { s.scope = NativeScopeKind::LinuxCgroup; }},
      {"process with domain", [](auto& s) { s.infrastructure_domain = domain(); }},
      {"cgroup without boot",
       [](auto& s) {
         s.scope = NativeScopeKind::LinuxCgroup;
         s.infrastructure_domain = domain();
         s.boot_sha256.reset();
       }},
      {"cgroup with a bad domain",
       [](auto& s) {
         s.scope = NativeScopeKind::LinuxCgroup;
         s.infrastructure_domain = domain();
         s.infrastructure_domain->inode = 0;
       }},
  };
  // If the starting scope were itself invalid, every case below would pass for the wrong reason.
  ASSERT_TRUE(linux_scope().valid());
  for (const auto& [name, change] : broken) {
    NativeProcessScope scope = linux_scope();
    change(scope);
    EXPECT_FALSE(scope.valid()) << name;
    // Starts from the other error, so the check below proves that the call set it.
    NativeScopeError error = NativeScopeError::Unavailable;
    EXPECT_FALSE(scope.canonical_bytes(error)) << name;
    EXPECT_EQ(error, NativeScopeError::Invalid) << name;
    EXPECT_EQ(seen(scope), Seen::Invalid) << name;
  }
  NativeProcessScope pid_one = linux_scope();
  pid_one.pid = 1;
  EXPECT_TRUE(pid_one.valid());
}

// Reading is looser than validation: order, spaces and even the format text are free, but the set
// of members and their types are not.
TEST(NativeProcessScope, ReaderTakesAnyOrderAndRefusesWhatTheFormDoesNotHave) {
  const NativeProcessScope scope = linux_scope();
  NativeScopeError error{};
  const std::string bytes = scope.canonical_bytes(error).value();
  EXPECT_EQ(NativeProcessScope::read(bytes), scope);
  const std::string shuffled =
      " { \"pid_namespace\" : \"" + HEX_B +
      "\", \"birth\": {\"ticks\":77,\"kind\":\"linux\"}, \"scope\":\"process\", \"pid\":4242,"
      "\"version\":1,\"boot_sha256\":\"" +
      HEX_A + "\",\"format\":\"vellox-native-process-scope-v1\"}";
  const std::optional<NativeProcessScope> reordered = NativeProcessScope::read(shuffled);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->canonical_bytes(error), bytes);
  // The format "x" and a Linux birth without a namespace would both fail valid(), yet the reader
  // accepts them; nulls become absent values.
  const std::optional<NativeProcessScope> nulls = NativeProcessScope::read(
      "{\"format\":\"x\",\"version\":1,\"pid\":1,\"scope\":\"process\",\"birth\":{\"kind\":"
      "\"linux\",\"ticks\":1},\"boot_sha256\":null,\"pid_namespace\":null,"
      "\"infrastructure_domain\":null}");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->boot_sha256 || nulls->pid_namespace || nulls->infrastructure_domain);

  const std::string head = "{\"format\":\"f\",\"version\":1,\"pid\":1,";
  // The cases run from an unknown, a missing and a repeated member, through an unknown kind and
  // wrong or extra birth members, to ticks that are negative, fractional or 2^64, one above the
  // largest 64-bit value. Then come a pid of 2^32, a boot digest that is a number, and a domain
  // with a member missing or one too many.
  for (const std::string& bad : {
           head + "\"scope\":\"process\",\"birth\":{\"kind\":\"linux\",\"ticks\":1},\"extra\":1}",
           head + "\"scope\":\"process\"}",
           head + "\"scope\":\"process\",\"scope\":\"process\",\"birth\":{\"kind\":\"linux\","
                  "\"ticks\":1}}",
           head + "\"scope\":\"thread\",\"birth\":{\"kind\":\"linux\",\"ticks\":1}}",
           head + "\"scope\":\"process\",\"birth\":{\"kind\":\"bsd\",\"ticks\":1}}",
           head + "\"scope\":\"process\",\"birth\":{\"kind\":\"linux\",\"seconds\":1}}",
           head + "\"scope\":\"process\",\"birth\":{\"kind\":\"linux\",\"ticks\":1,\"x\":2}}",
           head + "\"scope\":\"process\",\"birth\":{\"kind\":\"linux\",\"ticks\":-1}}",
           head + "\"scope\":\"process\",\"birth\":{\"kind\":\"linux\",\"ticks\":1.5}}",
           head + "\"scope\":\"process\",\"birth\":{\"kind\":\"linux\",\"ticks\":"
                  "18446744073709551616}}",
           std::string("{\"format\":\"f\",\"version\":1,\"pid\":4294967296,\"scope\":\"process\","
                       "\"birth\":{\"kind\":\"linux\",\"ticks\":1}}"),
           head + "\"scope\":\"process\",\"birth\":{\"kind\":\"linux\",\"ticks\":1},"
                  "\"boot_sha256\":7}",
           head + "\"scope\":\"linux_cgroup\",\"birth\":{\"kind\":\"linux\",\"ticks\":1},"
                  "\"infrastructure_domain\":{\"path\":\"/sys/fs/cgroup/a\",\"device\":1,"
                  "\"inode\":2}}",
           head + "\"scope\":\"linux_cgroup\",\"birth\":{\"kind\":\"linux\",\"ticks\":1},"
                  "\"infrastructure_domain\":{\"path\":\"/sys/fs/cgroup/a\",\"device\":1,"
                  "\"inode\":2,\"namespace\":\"n\",\"more\":0}}",
       }) {
    EXPECT_FALSE(NativeProcessScope::read(bad)) << bad;
  }
}

TEST(NativeProcessScope, AChildIsLiveThenQuiescentOnceItExitsEvenUnreaped) {
  Gate gate;
  const pid_t child = spawn([&] { gate.wait_in_child(); });
  NativeScopeError error{};
  const std::optional<NativeProcessScope> scope =
      NativeProcessScope::capture_owned(child, NativeScopeKind::Process, error);
  ASSERT_TRUE(scope) << debug_name(error);
  EXPECT_EQ(seen(*scope), Seen::Live);

  // The same pid started at another tick is a different process.
  NativeProcessScope reused = *scope;
  // One tick off means the running process is taken for a later user of the pid, so the recorded
  // one counts as ended.
  std::get<LinuxBirth>(reused.birth).ticks += 1;
  EXPECT_EQ(seen(reused), Seen::Quiescent);
  // A scope of another boot has ended, whatever runs under its pid now.
  NativeProcessScope other_boot = *scope;
  // The child is still running, but a boot digest that differs from the current one settles the
  // answer before its pid is looked up.
  other_boot.boot_sha256 = HEX_A;
  EXPECT_EQ(seen(other_boot), Seen::Quiescent);
  // Without a recorded boot there is no reboot test.
  NativeProcessScope no_boot = *scope;
  // The start tick still matches, so the child is seen as live without the boot digest.
  no_boot.boot_sha256.reset();
  EXPECT_EQ(seen(no_boot), Seen::Live);

  gate.open();
  // Waits without reaping, so that the next checks meet a zombie rather than a free pid.
  wait_exited(child);
  EXPECT_EQ(seen(*scope), Seen::Quiescent);  // a zombie
  // An exited child still has a record in the kernel but is no longer Running, so it cannot be
  // captured.
  EXPECT_FALSE(NativeProcessScope::capture_owned(child, NativeScopeKind::Process, error));
  EXPECT_EQ(error, NativeScopeError::Unavailable);
  reap(child);
  EXPECT_EQ(seen(*scope), Seen::Quiescent);
}

// The leader forks a member into its own group and exits first, which separates the end of the
// leader from the end of the group.
TEST(NativeProcessScope, AGroupScopeEndsOnlyWhenItsLastMemberHasGone) {
  Gate gate;
  Gate leader_gate;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The leader starts a member of its group that outlives it.
  const pid_t leader = spawn([&] {
    ::setpgid(0, 0);
    if (spawn([&] {
          // The member inherited the write end of the leader's gate. Unless it closes that copy,
          // the leader would stay blocked after the parent opens the gate.
          leader_gate.open();
          gate.wait_in_child();
        }) > 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "x", 1);
      leader_gate.wait_in_child();
    }
  });
  ::close(ready[1]);
  char byte;
  // The byte is sent after setpgid and the second fork, so once it arrives the group exists and
  // has both its processes.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  NativeScopeError error{};
  const std::optional<NativeProcessScope> group =
      NativeProcessScope::capture_owned(leader, NativeScopeKind::PosixProcessGroup, error);
  ASSERT_TRUE(group) << debug_name(error);
  EXPECT_EQ(group->scope, NativeScopeKind::PosixProcessGroup);
  EXPECT_EQ(process_group_absent(leader, error), false);

  leader_gate.open();
  wait_exited(leader);
  // The same pid and birth seen as a single process have ended while the group has not, so it is
  // the scope kind that decides.
  NativeProcessScope alone = *group;
  alone.scope = NativeScopeKind::Process;
  EXPECT_EQ(seen(alone), Seen::Quiescent);
  EXPECT_EQ(seen(*group), Seen::Live);  // its member still runs
  reap(leader);
  // Reaping the leader removes its pid from the process table, yet the group id stays in use as
  // long as the member is in it.
  EXPECT_EQ(seen(*group), Seen::Live);

  gate.open();
  // The member is not a child of this process and cannot be waited for here, so the group is
  // polled, for 500 rounds of 10 ms or about five seconds at most.
  for (int i = 0; i < 500 && process_group_absent(leader, error) == false; ++i) {
    ::usleep(10000);
  }
  EXPECT_EQ(seen(*group), Seen::Quiescent);
}

TEST(NativeProcessScope, AGroupCaptureNeedsTheChildToLeadItsGroup) {
  Gate gate;
  // This child does not call setpgid and stays in the test's group, so its group id differs from
  // its pid.
  const pid_t child = spawn([&] { gate.wait_in_child(); });
  NativeScopeError error{};
  EXPECT_FALSE(NativeProcessScope::capture_owned(child, NativeScopeKind::PosixProcessGroup, error));
  EXPECT_EQ(error, NativeScopeError::Unavailable);
  // These kinds are refused before the process is looked at, hence Invalid although the child is
  // running.
  for (const NativeScopeKind kind : {NativeScopeKind::WindowsJob, NativeScopeKind::LinuxCgroup}) {
    error = NativeScopeError::Unavailable;
    EXPECT_FALSE(NativeProcessScope::capture_owned(child, kind, error));
    EXPECT_EQ(error, NativeScopeError::Invalid);
  }
  error = NativeScopeError::Unavailable;
  EXPECT_FALSE(NativeProcessScope::capture_owned(0, NativeScopeKind::Process, error));
  EXPECT_EQ(error, NativeScopeError::Invalid);
  gate.open();
  reap(child);
}

// The scopes are all valid, so Unavailable comes from the observation. The first two stop at their
// birth type, the third at its kind, and the last at the namespace comparison, because its boot is
// the current one.
TEST(NativeProcessScope, FormsThisBuildCannotObserveAreUnavailable) {
  NativeProcessScope macos;
  macos.pid = static_cast<std::uint32_t>(::getpid());
  macos.birth = MacosBirth{.seconds = 1};
  NativeProcessScope windows = macos;
  windows.birth = WindowsBirth{.filetime = 1};
  // Starts from a real capture because a control-group scope without a boot digest would be
  // Invalid instead.
  NativeProcessScope cgroup = current();
  cgroup.scope = NativeScopeKind::LinuxCgroup;
  cgroup.infrastructure_domain = domain();
  NativeProcessScope other_namespace = current();
  other_namespace.pid_namespace = HEX_B;
  for (const NativeProcessScope& scope : {macos, windows, cgroup, other_namespace}) {
    EXPECT_EQ(seen(scope), Seen::Unavailable) << scope.to_json().as_object().size();
  }
  NativeScopeError error{};
  for (const std::int32_t group : {-5, 0, 1}) {
    error = NativeScopeError::Unavailable;
    EXPECT_FALSE(process_group_absent(group, error));
    EXPECT_EQ(error, NativeScopeError::Invalid);
  }
}

// A runner child that leads its own group, ended as the compute provider ends its runners: the
// whole group killed, the child reaped, then polled until the group is gone.
class GroupRunner : public OwnedRunner {
 public:
  GroupRunner() {
    // Child and parent both call setpgid, so the group exists whichever of them runs first.
    child_ = spawn([] {
      ::setpgid(0, 0);
      ::pause();
    });
    ::setpgid(child_, child_);
    NativeScopeError error{};
    // Tries for about one second at most, 500 times 2 ms, and keeps the first scope that succeeds.
    for (int i = 0; i < 500 && !scope_; ++i) {
      scope_ = NativeProcessScope::capture_owned(child_, NativeScopeKind::PosixProcessGroup, error);
      if (!scope_) ::usleep(2000);
    }
  }
  ~GroupRunner() override {
    // After reaping, the pid may belong to something else, and signalling that group again could
    // hit unrelated processes.
    if (!reaped_) {
      ::kill(-child_, SIGKILL);
      reap(child_);
    }
  }
  std::optional<NativeProcessScope> resource_scope() override {
    return fail_scope ? std::nullopt : scope_;
  }
  bool terminate_and_wait() override {
    // Returns before any signal is sent, which leaves the child for the destructor to kill and
    // reap.
    if (fail_end) return false;
    ::kill(-child_, SIGKILL);
    // The child must be reaped before polling, since a zombie would keep its group in existence
    // and the loop would run out.
    reap(child_);
    reaped_ = true;
    NativeScopeError error{};
    for (int i = 0; i < 500; ++i) {
      if (process_group_absent(child_, error).value_or(false)) return true;
      ::usleep(10000);
    }
    return false;
  }
  pid_t child() const { return child_; }
  bool fail_scope = false;
  bool fail_end = false;

 private:
  pid_t child_ = -1;
  std::optional<NativeProcessScope> scope_;
  bool reaped_ = false;
};

TEST(NativeProcessScope, EndingAnOwnedRunnerProvesItsScopeHasEnded) {
  GroupRunner runner;
  // Taken before the end, so the proof can be compared with the digest of the scope as it was
  // while the child ran.
  const std::optional<NativeProcessScope> scope = runner.resource_scope();
  ASSERT_TRUE(scope);
  NativeScopeError error{};
  const std::optional<std::string> proof = terminate_owned_scope(runner, error);
  ASSERT_TRUE(proof) << debug_name(error);
  EXPECT_EQ(*proof, scope->sha256(error));
  EXPECT_EQ(seen(*scope), Seen::Quiescent);
  EXPECT_EQ(process_group_absent(runner.child(), error), true);

  // First the scope is missing while the end would work, then the other way round; either one
  // alone must withhold the proof.
  for (const bool scope_fails : {true, false}) {
    GroupRunner failing;
    failing.fail_scope = scope_fails;
    failing.fail_end = !scope_fails;
    error = NativeScopeError::Invalid;
    EXPECT_FALSE(terminate_owned_scope(failing, error));
    EXPECT_EQ(error, NativeScopeError::Unavailable);
  }
}

TEST(NativeProcessScope, AControlGroupRunnerMustAlsoBeSeenQuiescent) {
  // A runner that reports its end but whose control-group scope this build cannot observe.
  struct CgroupRunner : OwnedRunner {
    std::optional<NativeProcessScope> resource_scope() override {
      NativeScopeError error{};
      std::optional<NativeProcessScope> scope = NativeProcessScope::capture_current_process(error);
      // The captured boot digest together with the added domain keeps this scope valid, so the
      // refusal comes from observing it and not from validation.
      scope->scope = NativeScopeKind::LinuxCgroup;
      scope->infrastructure_domain = domain();
      return scope;
    }
    // Claims success without ending anything, which shows that the claim alone gives no proof for
    // a control group.
    bool terminate_and_wait() override { return true; }
  } runner;
  NativeScopeError error{};
  EXPECT_FALSE(terminate_owned_scope(runner, error));
  EXPECT_EQ(error, NativeScopeError::Unavailable);
}

TEST(NativeInfrastructureDomain, ValidatesPathsBelowTheControlGroupRoot) {
  // Empty and "." components are tolerated, ".." is refused even where the result would stay below
  // the root, and "cgroupx" shows that a shared prefix is not enough. The prefix "/sys/fs/cgroup/"
  // has 15 characters, so the last two paths are 4097 and 4096 long, on either side of the limit.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/sys/fs/cgroup/a", true},
      {"/sys/fs/cgroup/a/", true},
      {"//sys/fs/./cgroup//a/b", true},
      {"/sys/fs/cgroup", false},
      {"/sys/fs/cgroup/", false},
      {"/sys/fs/cgroupx/a", false},
      {"/sys/fs/cgroup/a/../b", false},
      {"sys/fs/cgroup/a", false},
      {"/sys/fs/cgroup/" + std::string(4097 - 15, 'a'), false},
      {"/sys/fs/cgroup/" + std::string(4096 - 15, 'a'), true},
  };
  for (const auto& [path, sound] : paths) {
    NativeInfrastructureDomainIdentity identity = domain();
    identity.path = path;
    // validate() returns an error or nothing, so its negation is true for a sound path.
    EXPECT_EQ(!identity.validate(), sound) << path;
  }
  NativeInfrastructureDomainIdentity zero_inode = domain();
  zero_inode.inode = 0;
  NativeInfrastructureDomainIdentity bad_namespace = domain();
  bad_namespace.namespace_sha256 = std::string(64, 'F');
  for (const auto& identity : {zero_inode, bad_namespace}) {
    EXPECT_EQ(identity.validate(),
              native_infrastructure_scope::InfrastructureScopeError::Unavailable);
  }
  NativeInfrastructureDomainIdentity trailing = domain();
  // Equality ignores a trailing slash in the path, but a different device makes another domain.
  trailing.path += "/";
  EXPECT_EQ(trailing, domain());
  trailing.device = 9;
  EXPECT_NE(trailing, domain());
  EXPECT_EQ(NativeInfrastructureDomainIdentity::from_json(domain().to_json()), domain());
}

}  // namespace
}  // namespace vellox_razod_agent::native_process_scope
