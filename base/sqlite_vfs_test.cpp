#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/temp_dir.hpp"

namespace base::sqlite {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

Connection open_seam(const fs::path& path, const char* journal_mode = "WAL",
                     const char* synchronous = "FULL") {
  Connection c = Connection::open(path, {.busy_timeout_ms = 0, .through_fs = true});
  c.execute(std::string("PRAGMA journal_mode = ") + journal_mode);
  c.execute(std::string("PRAGMA synchronous = ") + synchronous);
  return c;
}

std::int64_t rows(const fs::path& path) {
  Connection c = Connection::open(path);
  if (c.query_one("PRAGMA integrity_check")->operator[](0).text() != "ok") return -1;
  return c.query_one("SELECT COUNT(*) FROM t")->operator[](0).integer();
}

void create_table(const fs::path& path) {
  Connection c = Connection::open(path);
  c.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
}

// Enough rows to spill pages of the table and its journal.
void insert_rows(Connection& c, int count) {
  c.execute("BEGIN IMMEDIATE");
  for (int i = 0; i < count; ++i)
    c.execute("INSERT INTO t (v) VALUES (?)", {std::string(300, 'v')});
  c.commit();
}

class SqliteSeam : public ::testing::Test {
 protected:
  void TearDown() override { clear_fs_faults(); }
  TempDir dir;
  fs::path db = dir / "t.db";
};

TEST_F(SqliteSeam, ConnectionsShareTheLogAndKeepTheirLocksWhenAnotherCloses) {
  create_table(db);
  Connection writer = open_seam(db);
  Connection reader = open_seam(db);
  insert_rows(writer, 3);
  EXPECT_EQ(reader.query_one("SELECT COUNT(*) FROM t")->operator[](0).integer(), 3);
  writer.execute("BEGIN IMMEDIATE");
  // A third open of the same file that goes away must not take the writer's lock with it (POSIX
  // record locks go with any close of the file in the process).
  open_seam(db).close();
  EXPECT_THAT([&] { reader.execute("BEGIN IMMEDIATE"); },
              ::testing::Throws<Error>(::testing::Property(&Error::code, SQLITE_BUSY)));
  writer.rollback();
  reader.execute("BEGIN IMMEDIATE");
  reader.rollback();
  // The seam's files are SQLite's usual ones: another layer reads them.
  EXPECT_EQ(rows(db), 3);
  EXPECT_TRUE(fs::exists(dir / "t.db-wal"));
}

TEST_F(SqliteSeam, TheFaultTableReachesTheDatabaseItsJournalAndItsLog) {
  struct Case {
    const char* journal_mode;
    FsOperation operation;
    const char* path;
    int error;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {"WAL", FsOperation::Write, "t.db-wal", ENOSPC, SQLITE_FULL},
           {"WAL", FsOperation::Fsync, "t.db-wal", EIO, SQLITE_IOERR},
           {"DELETE", FsOperation::Write, "t.db-journal", EIO, SQLITE_IOERR},
           {"DELETE", FsOperation::Fsync, "t.db", EIO, SQLITE_IOERR},
           {"DELETE", FsOperation::Remove, "t.db-journal", EIO, SQLITE_IOERR},
       }) {
    SCOPED_TRACE(std::string(c.journal_mode) + " " + c.path);
    fs::remove_all(dir.path() / "t.db");
    fs::remove(dir.path() / "t.db-wal");
    fs::remove(dir.path() / "t.db-shm");
    create_table(db);
    {
      Connection conn = open_seam(db, c.journal_mode);
      insert_rows(conn, 2);
      inject_fs_fault({.operation = c.operation, .path_contains = c.path, .error = c.error});
      EXPECT_THAT([&] { insert_rows(conn, 50); },
                  ::testing::Throws<Error>(::testing::Property(&Error::code, c.code)));
      clear_fs_faults();
      conn.rollback();
    }
    // A failed commit never leaves half a transaction (a failed sync or removal may come after
    // the commit's last write, and so keep it).
    const std::int64_t got = rows(db);
    EXPECT_TRUE(got == 2 || (c.operation != FsOperation::Write && got == 52)) << got;
  }
}

// A commit is kept across a power cut only when its level of synchronous syncs it.
TEST_F(SqliteSeam, APowerCutKeepsWhatTheCommitSynced) {
  struct Case {
    const char* journal_mode;
    const char* synchronous;
    std::int64_t after_cut;
  };
  for (const Case& c : std::vector<Case>{
           {"WAL", "FULL", 12},
           {"WAL", "NORMAL", 2},  // the log reaches the disk at a checkpoint only
           {"WAL", "OFF", 2},
           // A deleted journal is the commit, and FULL does not sync its folder: a cut right after
           // brings the journal back and rolls the transaction back, whole.
           {"DELETE", "FULL", 2},
           {"DELETE", "EXTRA", 12},
       }) {
    SCOPED_TRACE(std::string(c.journal_mode) + " " + c.synchronous);
    for (const char* name : {"t.db", "t.db-wal", "t.db-shm", "t.db-journal"}) {
      fs::remove(dir.path() / name);
    }
    create_table(db);
    {
      Connection conn = open_seam(db, c.journal_mode, c.synchronous);
      insert_rows(conn, 2);
      conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::string failure;
    const auto end = base::testing::detail::run_child(
        [&] {
          // Left open: closing the last connection would checkpoint the log.
          auto* conn = new Connection(open_seam(db, c.journal_mode, c.synchronous));
          insert_rows(*conn, 10);
        },
        0, failure, FsOperation::Any,
        dir.path().parent_path() / (".keep." + dir.path().filename().string()));
    ASSERT_EQ(end, base::testing::detail::ChildEnd::Stopped) << failure;
    EXPECT_EQ(rows(db), c.after_cut);
  }
}

// A stop at every call of a transaction, as a killed process and as a power cut: the database
// opens intact with the old rows or the new ones.
TEST_F(SqliteSeam, EveryStopOfATransactionLeavesTheOldOrTheNewRows) {
  for (const char* journal_mode : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal_mode);
    for (const bool power_cut : {false, true}) {
      std::uint64_t old_rows = 0;
      std::uint64_t new_rows = 0;
      for (std::uint64_t point = 1;; ++point) {
        ASSERT_LT(point, 2000u);
        for (const char* name : {"t.db", "t.db-wal", "t.db-shm", "t.db-journal"}) {
          fs::remove(dir.path() / name);
        }
        create_table(db);
        {
          Connection conn = open_seam(db, journal_mode);
          insert_rows(conn, 2);
        }
        const fs::path keep =
            power_cut ? dir.path().parent_path() / (".keep." + dir.path().filename().string())
                      : fs::path();
        std::string failure;
        const auto end = base::testing::detail::run_child(
            [&] {
              Connection conn = open_seam(db, journal_mode);
              insert_rows(conn, 20);
              conn.close();
            },
            point, failure, FsOperation::Any, keep);
        if (!keep.empty()) fs::remove_all(keep);
        ASSERT_NE(end, base::testing::detail::ChildEnd::Failed) << failure;
        if (end == base::testing::detail::ChildEnd::Completed) {
          EXPECT_EQ(rows(db), 22);
          break;
        }
        const std::int64_t got = rows(db);
        if (got == 2) {
          ++old_rows;
        } else if (got == 22) {
          ++new_rows;
        } else {
          ADD_FAILURE() << "stop at call " << point << (power_cut ? " (power cut)" : "") << " left "
                        << got << " rows";
        }
      }
      EXPECT_GT(old_rows, 5u);
      // The last call of a transaction in a rollback journal is the journal's removal, so only
      // the log has stops after its commit (closing checkpoints it).
      if (std::string(journal_mode) == "WAL") {
        EXPECT_GT(new_rows, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace base::sqlite
