/*
 * Drives the preservation of an older platform state and its rollback against real database files
 * and a real lock below a temporary directory. A test puts a state at a chosen schema number,
 * elects an owner on the root, prepares the rollout and, where needed, rolls back, judging the
 * outcome by receipts, error codes and the SHA-256 of the files on disk. Three tests fork a child
 * that kills itself at an injected file system fault, after which the parent elects its own owner
 * and looks at what was left. The rollback command is run both in this process and as the real
 * agent program.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/rollback_command.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"

namespace vellox_razod_agent::shared_runtime_owner {
namespace {

namespace fs = std::filesystem;
namespace psr = platform_state_rollout;
using E = psr::PlatformStateRolloutError;

// Hashes the main database file alone, so pages still waiting in a journal beside it do not show.
// A file that cannot be opened yields the hash of empty input instead of an error.
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class PlatformStateTest : public ::testing::Test {
 protected:
  // The temporary directory is made canonical because the election opens each ancestor of the root
  // without following links, and a linked temporary directory would be refused. The "shared"
  // directory itself is left for the code under test to create.
  PlatformStateTest()
      : root_(fs::canonical(dir_.path()) / "shared"),
        live_(root_ / "state-v1" / "common-agent-state.sqlite"),
        rollout_(root_ / "state-v1" / "rollout-schema6") {}

  // Gives null both on an election error and when the result is a member, so a test needs one
  // assertion to know it holds the root. The token is 64 lowercase hex digits, as valid_token
  // demands.
  std::shared_ptr<SharedRuntimeOwner> elect() {
    auto result = elect_shared_runtime(root_, std::string(64, 'a'), 2);
    auto* election = std::get_if<SharedRuntimeElection>(&result);
    if (election == nullptr) return nullptr;
    auto* owner = std::get_if<std::shared_ptr<SharedRuntimeOwner>>(election);
    return owner != nullptr ? *owner : nullptr;
  }

  // A database as an older build left it: the current tables at an earlier schema number.
  void make_state(int schema) {
    {
      platform_contract::CommonAgentStateError error(
          platform_contract::CommonAgentStateError::Kind::Storage);
      // The opened store is a temporary and is gone before set_schema opens its own connection to
      // the same file.
      ASSERT_TRUE(platform_contract::CommonAgentStateStore::open(live_, error));
    }
    set_schema(schema);
  }
  // The schema number is kept twice, in SQLite's user_version and in the singleton meta row, and
  // both are set so that they agree. Raising 5 to 6 this way plays the part of an upgrade.
  void set_schema(int schema) {
    auto connection = base::sqlite::Connection::open(live_);
    connection.execute_script("PRAGMA user_version=" + std::to_string(schema) +
                              "; UPDATE common_agent_meta SET schema_version=" +
                              std::to_string(schema) + " WHERE singleton=1;");
  }

  // Must stay declared before the paths: members are initialised in declaration order, root_ reads
  // dir_, and live_ and rollout_ read root_.
  base::testing::TempDir dir_;
  fs::path root_;
  fs::path live_;
  fs::path rollout_;
};

// A gtest ASSERT needs a void function, so an error is recorded as a non-fatal failure and a
// default T returned; the calling test runs on and may report further mismatches.
template <class T>
T value_of(const std::variant<T, E>& result) {
  if (const auto* error = std::get_if<E>(&result)) {
    ADD_FAILURE() << psr::debug_name(*error);
    return T{};
  }
  return std::get<T>(result);
}

// None on success, so comparing it with an expected code fails the test cleanly when the operation
// unexpectedly worked.
template <class T>
std::optional<E> error_of(const std::variant<T, E>& result) {
  if (const auto* error = std::get_if<E>(&result)) return *error;
  return std::nullopt;
}

TEST_F(PlatformStateTest, AnEmptyRootIsRecordedFreshOnceAndACurrentStateAsAlreadyCurrent) {
  auto owner = elect();
  ASSERT_TRUE(owner);
  const auto first = value_of(owner->prepare_platform_state_rollout());
  EXPECT_EQ(first.disposition, "fresh");
  EXPECT_FALSE(first.source);
  // An equal receipt alone could also come from writing the file anew; the unchanged modification
  // time shows that the second call left it alone.
  const auto written = fs::last_write_time(rollout_ / "preservation.json");
  EXPECT_EQ(value_of(owner->prepare_platform_state_rollout()), first);
  EXPECT_EQ(fs::last_write_time(rollout_ / "preservation.json"), written);

  // Without its receipt the rollout is classified again by the same owner, this time finding a
  // schema 6 database where there was none before.
  fs::remove(rollout_ / "preservation.json");
  make_state(6);
  const auto current = value_of(owner->prepare_platform_state_rollout());
  EXPECT_EQ(current.disposition, "already-current");
  ASSERT_TRUE(current.source);
  EXPECT_EQ(current.source->sha256, file_sha256(live_));
  EXPECT_FALSE(fs::exists(rollout_ / "before-schema6.sqlite"));
}

TEST_F(PlatformStateTest, AnOlderStateIsPreservedThenRolledBackAndNoOwnerStartsAgain) {
  make_state(5);
  const std::string before = file_sha256(live_);
  auto owner = elect();
  ASSERT_TRUE(owner);
  const auto receipt = value_of(owner->prepare_platform_state_rollout());
  ASSERT_EQ(receipt.disposition, "preserved");
  ASSERT_TRUE(receipt.backup);
  EXPECT_EQ(receipt.backup->schema, 5u);
  EXPECT_EQ(receipt.backup->sha256, file_sha256(rollout_ / "before-schema6.sqlite"));
  EXPECT_EQ(file_sha256(live_), before);  // preserving never writes the live state

  // The current build then brings the state to schema 6.
  set_schema(6);
  // The stored receipt wins over a fresh look at the database. Classifying again would now find
  // schema 6 and report "already-current", losing the reference to the schema 5 backup.
  EXPECT_EQ(value_of(owner->prepare_platform_state_rollout()), receipt);
  const std::string current = file_sha256(live_);
  const std::string backup = receipt.backup->sha256;

  // Both hashes are right here, so the missing confirmation is the sole reason for the refusal.
  // The refusals below must change nothing either, because the real rollback afterwards uses the
  // same two hashes.
  EXPECT_EQ(error_of(owner->rollback_platform_state(current, backup, false)),
            E::ConfirmationRequired);
  std::string upper = current;
  // Whatever digit stood first, an uppercase letter cannot match, since hashes are compared in
  // their lowercase spelling. The next two calls get one of the two hashes wrong in turn.
  upper[0] = 'A';
  EXPECT_EQ(error_of(owner->rollback_platform_state(upper, backup, true)), E::HashMismatch);
  EXPECT_EQ(error_of(owner->rollback_platform_state(backup, backup, true)), E::HashMismatch);
  EXPECT_EQ(error_of(owner->rollback_platform_state(current, current, true)), E::HashMismatch);

  const auto rolled = value_of(owner->rollback_platform_state(current, backup, true));
  EXPECT_TRUE(rolled.completed);
  EXPECT_EQ(rolled.discarded.sha256, current);
  EXPECT_EQ(rolled.restored, *receipt.backup);
  EXPECT_EQ(file_sha256(live_), backup);
  // The replaced schema 6 state is kept as a copy, so the rollback takes it out of use without
  // destroying it.
  EXPECT_EQ(file_sha256(rollout_ / "discarded-schema6.sqlite"), current);
  EXPECT_FALSE(fs::exists(root_ / "state-v1" / "common-agent-state.rollback-pending.sqlite"));
  // Again: the completed receipt once more, nothing changed.
  EXPECT_EQ(value_of(owner->rollback_platform_state(current, backup, true)), rolled);
  EXPECT_EQ(error_of(owner->prepare_platform_state_rollout()), E::RolledBack);
}

TEST_F(PlatformStateTest, APublishedRendezvousOrALeftoverBackupStopsTheRollout) {
  auto owner = elect();
  ASSERT_TRUE(owner);
  ASSERT_TRUE(std::holds_alternative<SharedRuntimeRendezvous>(owner->publish(5555, 2)));
  EXPECT_EQ(owner->require_offline_platform_state(), E::ActiveState);
  EXPECT_EQ(error_of(owner->prepare_platform_state_rollout()), E::ActiveState);
  // The hashes are well formed but belong to no state, which shows that the published rendezvous
  // is reported ahead of any hash mismatch.
  EXPECT_EQ(
      error_of(owner->rollback_platform_state(std::string(64, 'a'), std::string(64, 'b'), true)),
      E::ActiveState);
  // Released in its own statement on purpose: `owner = elect()` would run the election while the
  // old owner still held the lock, and elect() would return null. The destructor also withdraws
  // the rendezvous that blocked the calls above.
  owner.reset();

  owner = elect();
  ASSERT_TRUE(owner);
  fs::create_directories(rollout_);
  // create_directories leaves modes that depend on the umask; they are made private so that the
  // leftover backup is what the rollout stumbles over.
  fs::permissions(root_ / "state-v1", fs::perms(0700));
  fs::permissions(rollout_, fs::perms(0700));
  // A backup without preservation.json is how an interrupted copy looks, so even an empty file is
  // enough to get Incomplete.
  std::ofstream(rollout_ / "before-schema6.sqlite") << "";
  fs::permissions(rollout_ / "before-schema6.sqlite", fs::perms(0600));
  EXPECT_EQ(error_of(owner->prepare_platform_state_rollout()), E::Incomplete);
}

TEST_F(PlatformStateTest, AStartKilledDuringThePreservationCopyNeverPassesAsPreserved) {
  make_state(5);
  const std::string before = file_sha256(live_);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves by SIGKILL or by _exit, so neither way runs the fixture's destructor and
  // removes the directory the parent still needs. Exit code 3 means the fault did not fire, which
  // the parent notices because the child was not ended by a signal.
  if (pid == 0) {
    // Injected after the fork, the fault exists in the child's memory alone and the parent's own
    // election runs undisturbed.
    base::inject_fs_fault({.operation = base::FsOperation::Point,
                           .path_contains = "platform-state-backup-step",
                           .action = [](std::string_view) { ::kill(::getpid(), SIGKILL); }});
    auto owner = elect();
    if (owner) (void)owner->prepare_platform_state_rollout();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(fs::exists(rollout_ / "preservation.json"));
  EXPECT_EQ(file_sha256(live_), before);
  // The lock died with the process; the next owner finds the copy unfinished, every time.
  auto owner = elect();
  ASSERT_TRUE(owner);
  EXPECT_EQ(error_of(owner->prepare_platform_state_rollout()), E::Incomplete);
  EXPECT_EQ(error_of(owner->prepare_platform_state_rollout()), E::Incomplete);
}

TEST_F(PlatformStateTest, AWriteKilledAfterItsJournalIsRolledBackAtTheNextStart) {
  make_state(6);
  {
    // Scoped so that the lock is free before the fork. An owner alive at that point would also
    // hand its lock descriptor to the child, and the lock would outlast the parent's copy.
    auto owner = elect();
    ASSERT_TRUE(owner);
    ASSERT_EQ(value_of(owner->prepare_platform_state_rollout()).disposition, "already-current");
  }
  const std::string before = file_sha256(live_);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Dies at the first page written into the database itself, its journal already synced.
    base::inject_fs_fault({.operation = base::FsOperation::Write,
                           .path_contains = "common-agent-state.sqlite",
                           .action =
                               [](std::string_view path) {
                                 // The path filter also matches
                                 // "common-agent-state.sqlite-journal", which is written first.
                                 // The suffix test lets those writes pass, and `every` keeps the
                                 // fault armed until the database file's own turn comes.
                                 if (path.ends_with(".sqlite")) ::kill(::getpid(), SIGKILL);
                               },
                           .every = true});
    // Sends SQLite's file access through the base file layer, where the injected fault can see it.
    auto connection = base::sqlite::Connection::open(live_, {.through_fs = true});
    connection.execute_script(
        "PRAGMA journal_mode=DELETE; BEGIN; UPDATE common_agent_meta SET "
        "schema_version=schema_version WHERE singleton=1; PRAGMA "
        "user_version=6; CREATE TABLE scratch(x); COMMIT;");
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
  // The leftover journal proves that the child died in mid-commit; without it the recovery below
  // would have nothing to undo.
  ASSERT_TRUE(fs::exists(live_.string() + "-journal"));

  auto owner = elect();
  ASSERT_TRUE(owner);
  const auto receipt = value_of(owner->prepare_platform_state_rollout());
  EXPECT_EQ(receipt.disposition, "already-current");
  EXPECT_FALSE(fs::exists(live_.string() + "-journal"));
  // Equal bytes show that the interrupted transaction was undone, not finished: neither the
  // scratch table nor a partly written page remains.
  EXPECT_EQ(file_sha256(live_), before);
}

TEST_F(PlatformStateTest, ARollbackKilledBeforeItsRenameKeepsBothStatesAndStaysIncomplete) {
  make_state(5);
  {
    // The owner has to be gone before the fork, or the child would be elected a member and the
    // rollback would not be reached.
    auto owner = elect();
    ASSERT_TRUE(owner);
    ASSERT_EQ(value_of(owner->prepare_platform_state_rollout()).disposition, "preserved");
  }
  set_schema(6);
  const std::string current = file_sha256(live_);
  const std::string backup = file_sha256(rollout_ / "before-schema6.sqlite");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Strikes at the rename of the pending copy, the step that would put the backup in the live
    // state's place.
    base::inject_fs_fault({.operation = base::FsOperation::Rename,
                           .path_contains = "rollback-pending",
                           .action = [](std::string_view) { ::kill(::getpid(), SIGKILL); }});
    auto owner = elect();
    if (owner) (void)owner->rollback_platform_state(current, backup, true);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(file_sha256(live_), current);
  EXPECT_EQ(file_sha256(rollout_ / "before-schema6.sqlite"), backup);
  // The copy of the discarded state is already complete before the rename, so at this point both
  // states can still be found by their hashes.
  EXPECT_EQ(file_sha256(rollout_ / "discarded-schema6.sqlite"), current);
  auto owner = elect();
  ASSERT_TRUE(owner);
  EXPECT_EQ(error_of(owner->rollback_platform_state(current, backup, true)), E::Incomplete);
  // A begun rollback also keeps every later start away.
  EXPECT_EQ(error_of(owner->prepare_platform_state_rollout()), E::RolledBack);
}

TEST(PlatformStateRollbackCommand, RefusesMalformedArgumentsWithItsMessages) {
  const std::string hash(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first case lacks the flag, the second has the right count but the wrong word, and the
  // others spoil the root or a hash. These arguments are refused before any election, so nothing
  // is created under /tmp/x.
  const std::vector<Case> cases = {
      {{"--rollback-platform-state-v6", "/tmp/x", hash, hash},
       "rollback requires root, exact current/backup SHA-256 and --discard-post-backup-state"},
      {{"--rollback-platform-state-v6", "/tmp/x", hash, hash, "--discard"},
       "rollback requires root, exact current/backup SHA-256 and --discard-post-backup-state"},
      {{"--rollback-platform-state-v6", "relative", hash, hash, "--discard-post-backup-state"},
       "rollback requires an absolute private shared root"},
      {{"--rollback-platform-state-v6", "/tmp/../x", hash, hash, "--discard-post-backup-state"},
       "rollback requires an absolute private shared root"},
      {{"--rollback-platform-state-v6", "/tmp/x", std::string(64, 'A'), hash,
        "--discard-post-backup-state"},
       "invalid rollback hash"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"agent"};
    for (const auto& arg : c.args) argv.push_back(arg.c_str());
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    // open_memstream sets the text pointer and size when the stream is flushed or closed, hence
    // the fclose calls before the comparisons; the buffers then belong to the caller and are freed
    // below.
    std::FILE* out = ::open_memstream(&out_text, &out_size);
    std::FILE* err = ::open_memstream(&err_text, &err_size);
    EXPECT_EQ(run_platform_state_rollback(static_cast<int>(argv.size()), argv.data(), out, err), 1);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(std::string(out_text, out_size), "");
    EXPECT_EQ(std::string(err_text, err_size),
              "Vellox Zirad Arado could not start: " + c.message + "\n");
    std::free(out_text);
    std::free(err_text);
  }
  // Other arguments yield no status at all, which tells the caller to carry on with a normal
  // start.
  const char* other[] = {"agent", "--port", "1"};
  EXPECT_EQ(run_platform_state_rollback(3, other), std::nullopt);
}

TEST_F(PlatformStateTest, TheAgentsRollbackCommandRestoresTheBackupAndPrintsItsReceipt) {
  make_state(5);
  {
    auto owner = elect();
    ASSERT_TRUE(owner);
    ASSERT_EQ(value_of(owner->prepare_platform_state_rollout()).disposition, "preserved");
  }
  set_schema(6);
  const std::string current = file_sha256(live_);
  const std::string backup = file_sha256(rollout_ / "before-schema6.sqlite");
  const auto run = base::process::run_captured(
      {.argv = {VELLOX_AGENT_PROGRAM, "--rollback-platform-state-v6", root_.string(), current,
                backup, "--discard-post-backup-state"}});
  EXPECT_TRUE(run.status.success()) << run.err;
  EXPECT_EQ(run.err, "");
  // The byte counts are read from the files after the run: the discarded copy for schema 6, and
  // the live file, which now is the backup, for schema 5.
  EXPECT_EQ(run.out,
            "{\"format\":\"vellox-common-platform-state-rollback-v1\",\"version\":1,"
            "\"discarded\":{\"schema\":6,\"bytes\":" +
                std::to_string(fs::file_size(rollout_ / "discarded-schema6.sqlite")) +
                ",\"sha256\":\"" + current +
                "\"},\"restored\":{\"schema\":5,\"bytes\":" + std::to_string(fs::file_size(live_)) +
                ",\"sha256\":\"" + backup + "\"},\"completed\":true}\n");
  EXPECT_EQ(file_sha256(live_), backup);

  // While an owner holds the root the command is a member and refuses.
  auto owner = elect();
  ASSERT_TRUE(owner);
  ASSERT_TRUE(std::holds_alternative<SharedRuntimeRendezvous>(owner->publish(5556, 2)));
  const auto refused = base::process::run_captured(
      {.argv = {VELLOX_AGENT_PROGRAM, "--rollback-platform-state-v6", root_.string(), current,
                backup, "--discard-post-backup-state"}});
  EXPECT_EQ(refused.status.code, 1);
  // The agent is another build than this test program: its election refuses our rendezvous.
  EXPECT_EQ(refused.err, "Vellox Zirad Arado could not start: shared_runtime_invalid_rendezvous\n");
}

}  // namespace
}  // namespace vellox_razod_agent::shared_runtime_owner
