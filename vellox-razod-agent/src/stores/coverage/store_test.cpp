/*
 * Exercises the SQLite coverage store against real files in a private temporary folder. The tests
 * issue attestations with chosen generations and issue times, pass them through begin, commit,
 * abort and the restore calls, and check the exact error or outcome of each step. Time is passed
 * in as a plain number, so expiry is tested without waiting. The remaining tests cover the path
 * checks made on opening, the migration of an older schema, and a writer process killed while it
 * is beginning authorizations.
 */
#include "vellox-razod-agent/src/stores/coverage/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/coverage/testing/issuer.hpp"

namespace vellox_razod_agent::coverage {
namespace {

using E = CoverageError;
constexpr std::uint64_t NOW = 1'800'000'000;

using Store = std::unique_ptr<SqliteCoverageAuthorizationStore>;

// Reports a failed open as a test failure and returns null, so each caller that goes on to use the
// store asserts the pointer first.
Store open_store(const std::filesystem::path& path) {
  auto opened = SqliteCoverageAuthorizationStore::open(path);
  if (const auto* error = std::get_if<E>(&opened)) {
    ADD_FAILURE() << code(*error);
    return nullptr;
  }
  return std::move(std::get<Store>(opened));
}

// The issue time is a parameter so that a test can make a second, different document for the same
// generation, as attestation(5) and attestation(5, NOW - 20) are.
CoverageAttestationEnvelope attestation(std::uint64_t generation, std::uint64_t issued = NOW - 60,
                                        std::string asset = "asset") {
  return testing::issue({.content = "covered bytes",
                         .asset = std::move(asset),
                         .generation = generation,
                         .issued = issued});
}

// Empty means success with either outcome. Where the difference between Started and Resumed
// matters, the tests use std::get<BeginOutcome>, which throws on an error and so fails the test.
template <class T>
std::optional<E> failure(const CoverageResult<T>& result) {
  if (const auto* error = std::get_if<E>(&result)) return *error;
  return std::nullopt;
}

class CoverageStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "coverage-authorizations.sqlite"; }
  base::testing::TempDir dir_;
};

TEST_F(CoverageStoreTest, OpensOnlyAPrivateFileInAPrivateFolder) {
  {
    // The inner scope closes the store before its file is inspected and copied.
    Store store = open_store(path());
    ASSERT_TRUE(store);
  }
  struct stat status {};
  ASSERT_EQ(::stat(path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(open_store(path()));  // opening again changes nothing

  const std::filesystem::path other = dir_.path() / "other.sqlite";
  std::filesystem::copy_file(path(), other);
  // The arrange functions run one at a time in the loop below and share the file "other", so the
  // order of the cases matters.
  const struct {
    const char* name;
    std::function<std::filesystem::path()> arrange;
  } cases[] = {
      {"a relative path", [] { return std::filesystem::path("coverage.sqlite"); }},
      {"a file others may read",
       [&] {
         std::filesystem::permissions(other, std::filesystem::perms(0644));
         return other;
       }},
      {"a symbolic link",
       [&] {
         // Undoes the 0644 of the case before, which leaves the link as the only reason for
         // refusal.
         std::filesystem::permissions(other, std::filesystem::perms(0600));
         const auto link = dir_.path() / "link.sqlite";
         std::filesystem::create_symlink(other, link);
         return link;
       }},
      {"a second hard link",
       [&] {
         // Both names now share one inode with a link count of 2. The mode is still 0600, so the
         // count alone must cause the refusal.
         const auto twin = dir_.path() / "twin.sqlite";
         std::filesystem::create_hard_link(other, twin);
         return twin;
       }},
      {"a folder others may enter",
       [&] {
         const auto open_folder = dir_.path() / "open";
         std::filesystem::create_directory(open_folder);
         // The mode is set explicitly because the one given by create_directory depends on the
         // umask. No database exists in this folder: the folder itself is what must be refused.
         std::filesystem::permissions(open_folder, std::filesystem::perms(0755));
         return open_folder / "coverage.sqlite";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(SqliteCoverageAuthorizationStore::open(c.arrange())), E::UnsafePath);
  }
}

TEST_F(CoverageStoreTest, ANewerSchemaIsCorruptAndAVersionOneDatabaseIsMigrated) {
  {
    // Builds the old layout through a plain connection, bypassing the store. The scope closes that
    // connection before the store opens the file, and the chmod after it gives the file the
    // private mode that the store demands.
    base::sqlite::Connection db = base::sqlite::Connection::open(path());
    db.execute_script(
        "CREATE TABLE coverage_authorization (attestation_id TEXT PRIMARY KEY NOT NULL, asset_id "
        "TEXT NOT NULL, coverage_generation INTEGER NOT NULL, canonical_sha256 TEXT NOT NULL, "
        "state TEXT NOT NULL, created_unix INTEGER NOT NULL, updated_unix INTEGER NOT NULL) "
        "STRICT; PRAGMA user_version = 1;");
    const auto old = attestation(1);
    // The row is pending at generation 1 and carries the identifier that attestation(1) is issued
    // with, so the commit below can address it by issuing the same attestation again.
    db.execute("INSERT INTO coverage_authorization VALUES (?, ?, 1, ?, 'pending', 1, 1)",
               {old.payload.attestation_id, old.payload.asset_id, testing::hex64('d')});
  }
  ::chmod(path().c_str(), 0600);
  {
    Store store = open_store(path());
    ASSERT_TRUE(store);
    // A version 1 row has no expiry: it can no longer be committed.
    EXPECT_EQ(store->commit(attestation(1).payload.attestation_id, NOW), E::Replay);
    // The migrated row does not block later work: generation 2 is above its 1.
    EXPECT_FALSE(failure(store->begin(attestation(2), NOW)));
  }
  // The temporary connection closes at the end of this statement, so the store then opens a file
  // already marked as version 3.
  base::sqlite::Connection::open(path()).execute_script("PRAGMA user_version = 3;");
  EXPECT_EQ(failure(SqliteCoverageAuthorizationStore::open(path())), E::Corrupt);
}

TEST_F(CoverageStoreTest, AuthorizationsMoveForwardOnceEach) {
  Store store = open_store(path());
  ASSERT_TRUE(store);
  const auto five = attestation(5);
  const std::string& id = five.payload.attestation_id;
  EXPECT_EQ(std::get<BeginOutcome>(store->begin(five, NOW)), BeginOutcome::Started);
  EXPECT_EQ(std::get<BeginOutcome>(store->begin(five, NOW)), BeginOutcome::Resumed);
  // Another document under the same identifier.
  CoverageAttestationEnvelope forged = five;
  // Picks a letter that is sure to differ: 'A' becomes 'B' and anything else becomes 'A'. The
  // identifier stays the same, so a match on it alone must not count as a resumed begin.
  forged.signature[0] = forged.signature[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(failure(store->begin(forged, NOW)), E::Replay);
  // A restore needs a committed removal.
  EXPECT_EQ(failure(store->begin_restore(attestation(5, NOW - 30), NOW)), E::Unauthorized);
  EXPECT_EQ(store->commit(id, NOW), std::nullopt);
  // Repeating a commit succeeds, so a caller that lost the first reply can ask again. Once
  // committed, the same attestation can be neither begun nor aborted.
  EXPECT_EQ(store->commit(id, NOW), std::nullopt);  // a repeated commit
  EXPECT_EQ(failure(store->begin(five, NOW)), E::Replay);
  EXPECT_EQ(store->abort(id), E::Replay);
  // A fresh document does not help either: generation 5 is consumed, so both another 5 and the
  // lower 4 are refused.
  EXPECT_EQ(failure(store->begin(attestation(5, NOW - 20), NOW)), E::Replay);
  EXPECT_EQ(failure(store->begin(attestation(4), NOW)), E::Replay);
  EXPECT_EQ(store->commit(testing::hex64('F'), NOW), E::InvalidSchema);
  // Restores: generation 4 is below the consumed 5; 5 is admitted once.
  EXPECT_EQ(failure(store->begin_restore(attestation(4, NOW - 10), NOW)), E::Unauthorized);
  const auto restore = attestation(5, NOW - 10);
  EXPECT_EQ(std::get<BeginOutcome>(store->begin_restore(restore, NOW)), BeginOutcome::Started);
  EXPECT_EQ(std::get<BeginOutcome>(store->begin_restore(restore, NOW)), BeginOutcome::Resumed);
  EXPECT_EQ(store->commit_restore(restore.payload.attestation_id, NOW), std::nullopt);
  // Unlike commit above, a second commit_restore is answered with Replay.
  EXPECT_EQ(store->commit_restore(restore.payload.attestation_id, NOW), E::Replay);
  EXPECT_EQ(failure(store->begin_restore(restore, NOW)), E::Replay);
  // An abort ends a pending authorization once.
  const auto eight = attestation(8);
  // Generations may skip numbers: 8 is accepted straight after 5.
  ASSERT_FALSE(failure(store->begin(eight, NOW)));
  EXPECT_EQ(store->abort(eight.payload.attestation_id), std::nullopt);
  EXPECT_EQ(store->abort(eight.payload.attestation_id), E::Replay);
}

// A removal whose commit came too late (a long removal, a crash, a lost reply) must not lock the
// asset out: the expired row stays uncommittable, and a fresh attestation of the same generation
// is authorized, committed and then restored.
TEST_F(CoverageStoreTest, AnExpiredPendingAuthorizationGivesWayToAFreshAttestation) {
  Store store = open_store(path());
  ASSERT_TRUE(store);
  const auto first = attestation(3, NOW - 60);
  ASSERT_FALSE(failure(store->begin(first, NOW)));
  // Five seconds past the expiry of the first attestation. With expiry E, the late commit comes at
  // E + 5 and the fresh attestation is issued at E - 5, so only the first has run out.
  const std::uint64_t later = first.payload.expires_unix + 5;
  EXPECT_EQ(store->commit(first.payload.attestation_id, later), E::Replay);
  const auto fresh = attestation(3, later - 10);
  EXPECT_EQ(std::get<BeginOutcome>(store->begin(fresh, later)), BeginOutcome::Started);
  EXPECT_EQ(store->commit(fresh.payload.attestation_id, later), std::nullopt);
  // The commit of the fresh attestation does not revive the expired one, although both carry
  // generation 3.
  EXPECT_EQ(store->commit(first.payload.attestation_id, later), E::Replay);
  EXPECT_FALSE(failure(store->begin_restore(attestation(3, later), later + 1)));
  // A pending row that has not expired still holds its generation.
  const auto pending = attestation(4, later);
  ASSERT_FALSE(failure(store->begin(pending, later + 1)));
  EXPECT_EQ(failure(store->begin(attestation(4, later + 1), later + 2)), E::Replay);
}

// The writer dies at any point of its begins: the store opens with every begin it finished and
// nothing of the one it was inside.
TEST_F(CoverageStoreTest, AKilledWriterLeavesTheStateBeforeItsLastTransaction) {
  // Creates the database before the fork. The temporary store is closed again at once, because an
  // SQLite connection must not be carried into a child process.
  ASSERT_TRUE(open_store(path()));
  int lines[2];
  ASSERT_EQ(::pipe(lines), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(lines[0]);
    // The child opens its own connection and leaves only through _exit, so it never runs the test
    // framework's or the parent's cleanup.
    auto opened = SqliteCoverageAuthorizationStore::open(path());
    if (!std::holds_alternative<Store>(opened)) ::_exit(2);
    Store store = std::move(std::get<Store>(opened));
    for (std::uint64_t generation = 1; generation < 100000; ++generation) {
      if (failure(store->begin(attestation(generation), NOW))) ::_exit(3);
      // The byte is sent only after begin has returned, so the parent never counts an
      // authorization that was not finished.
      if (::write(lines[1], "x", 1) != 1) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(lines[1]);
  char buffer[64];
  std::size_t finished = 0;
  while (finished < 40) {
    const ssize_t n = ::read(lines[0], buffer, sizeof buffer);
    // A result of 0 means that the child ended early. It can be seen only because the parent
    // closed its own write end; otherwise this read would block forever.
    ASSERT_GT(n, 0);
    finished += static_cast<std::size_t>(n);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (::read(lines[0], buffer, sizeof buffer) > 0) ++finished;
  ::close(lines[0]);
  Store store = open_store(path());
  ASSERT_TRUE(store);
  // A second connection looks at the tables directly, since the store offers no call that lists
  // its rows.
  base::sqlite::Connection db = base::sqlite::Connection::open(path());
  EXPECT_EQ(db.query_one("PRAGMA integrity_check")->operator[](0).text(), "ok");
  const std::int64_t rows =
      db.query_one("SELECT count(*) FROM coverage_authorization WHERE state = 'pending'")
          ->
          operator[](0)
          .integer();
  EXPECT_GE(rows, 40);
  // The child began generations 1, 2, 3 and so on, so the row count equals the highest generation
  // only if none is missing. With 57 rows the maximum must be 57; a lost row would leave the count
  // below it.
  EXPECT_EQ(rows, db.query_one("SELECT max(coverage_generation) FROM coverage_authorization")
                      ->
                      operator[](0)
                      .integer());
  // The store goes on from there.
  EXPECT_FALSE(failure(store->begin(attestation(static_cast<std::uint64_t>(rows) + 1), NOW)));
}

}  // namespace
}  // namespace vellox_razod_agent::coverage
