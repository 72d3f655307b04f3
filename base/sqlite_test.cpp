/*
 * Exercises the SQLite wrapper against real database files, each test working in its own temporary
 * folder. Values go in through bound parameters and come back through rows read by name or
 * position. Transaction behaviour is mostly judged from a second connection to the same file,
 * since the connection that made a change also sees its own uncommitted rows. Failures are checked
 * by exception type and, for SQLite errors, by result code.
 */
#include "base/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/testing/temp_dir.hpp"

namespace base::sqlite {
namespace {

using base::testing::TempDir;

// COUNT(*) yields one row even for an empty table, so the result is dereferenced unchecked. The
// table name is concatenated because SQL cannot bind identifiers.
std::int64_t count(Connection& c, const std::string& table) {
  return c.query_one("SELECT COUNT(*) FROM " + table)->operator[](0).integer();
}

TEST(Sqlite, RowsByNameAndPositionWithEveryType) {
  TempDir dir;
  Connection c = Connection::open(dir / "a.db");
  c.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
  // The empty optional is stored as NULL, which the is_null check below relies on.
  c.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
            {Value(std::int64_t{-5}), Value(2.5), Value("h\xC3\xA9"), Value(Bytes{0, 1, 2}),
             Value(std::optional<std::string>())});
  c.commit();
  const auto row = c.query_one("SELECT * FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["i"].integer(), -5);
  EXPECT_EQ((*row)[1].real(), 2.5);
  EXPECT_EQ((*row)["s"].text(), "h\xC3\xA9");
  EXPECT_EQ((*row)["b"].blob(), (Bytes{0, 1, 2}));
  EXPECT_TRUE((*row)["n"].is_null());
  EXPECT_THROW((void)(*row)["missing"], std::out_of_range);
  EXPECT_THROW((void)(*row)["s"].integer(), std::invalid_argument);
  EXPECT_FALSE(c.query_one("SELECT * FROM t WHERE i = 7"));
  // 2^63 is one more than the largest signed 64-bit integer, the widest that SQLite stores.
  EXPECT_THROW(Value(std::uint64_t{1} << 63), std::out_of_range);
  // One placeholder with no values is rejected as a bad argument.
  EXPECT_THROW(c.execute("INSERT INTO t (i) VALUES (?)", {}), std::invalid_argument);
}

TEST(Sqlite, DataChangesOpenATransactionThatLastsUntilCommit) {
  TempDir dir;
  Connection writer = Connection::open(dir / "a.db");
  // In WAL mode the reader below can query the last committed state while this writer's
  // transaction is still open.
  writer.execute("PRAGMA journal_mode = WAL");
  writer.execute("CREATE TABLE t (x INTEGER)");
  EXPECT_FALSE(writer.in_transaction());  // a schema statement takes effect on its own

  for (const char* sql : {"INSERT INTO t VALUES (1)", "  -- note\n /* c */ update t SET x = 2",
                          "REPLACE INTO t VALUES (3)", "DELETE FROM t WHERE x = 9"}) {
    SCOPED_TRACE(sql);
    writer.execute(sql);
    EXPECT_TRUE(writer.in_transaction());
  }
  Connection reader = Connection::open(dir / "a.db", {.read_only = true});
  EXPECT_EQ(count(reader, "t"), 0);  // nothing visible before the commit
  writer.commit();
  EXPECT_FALSE(writer.in_transaction());
  // The row 1 became 2, REPLACE added 3 and the DELETE matched nothing, which leaves two rows.
  EXPECT_EQ(count(reader, "t"), 2);

  writer.execute("INSERT INTO t VALUES (4)");
  writer.rollback();
  EXPECT_EQ(count(reader, "t"), 2);
  writer.commit();  // nothing open: no effect and no error
  writer.rollback();

  writer.execute("SELECT * FROM t");
  EXPECT_FALSE(writer.in_transaction());
}

TEST(Sqlite, ScriptsCommitFirstAndRunStatementsOnTheirOwn) {
  TempDir dir;
  Connection c = Connection::open(dir / "a.db");
  c.execute("CREATE TABLE t (x INTEGER)");
  c.execute("INSERT INTO t VALUES (1)");
  // The semicolon inside the quoted text must not end the statement.
  c.execute_script("CREATE TABLE u (y TEXT); INSERT INTO u VALUES ('a;b'); INSERT INTO t VALUES (2);");
  EXPECT_FALSE(c.in_transaction());
  Connection other = Connection::open(dir / "a.db");
  // Row 1 was still pending when the script began; the script committed it before adding row 2.
  EXPECT_EQ(count(other, "t"), 2);
  EXPECT_EQ(other.query_one("SELECT y FROM u")->operator[](0).text(), "a;b");
  // A failing statement stops the script; the earlier ones stay.
  EXPECT_THROW(c.execute_script("INSERT INTO t VALUES (3); INSERT INTO nope VALUES (1)"), Error);
  EXPECT_EQ(count(other, "t"), 3);
}

TEST(Sqlite, ImmediateTransactionHoldsTheWriteLockAndRollsBackWhenDropped) {
  TempDir dir;
  Connection a = Connection::open(dir / "a.db");
  a.execute("PRAGMA journal_mode = WAL");
  a.execute("CREATE TABLE t (x INTEGER)");
  // The short timeout makes the blocked BEGIN below give up quickly with SQLITE_BUSY.
  Connection b = Connection::open(dir / "a.db", {.busy_timeout_ms = 50});
  {
    Transaction tx(a);
    a.execute("INSERT INTO t VALUES (1)");
    try {
      Transaction other(b);
      FAIL() << "second writer got the lock";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), SQLITE_BUSY);
    }
  }
  // The first scope ended without a commit, so its insert was undone.
  EXPECT_EQ(count(b, "t"), 0);
  {
    Transaction tx(a);
    a.execute("INSERT INTO t VALUES (1)");
    tx.commit();
  }
  EXPECT_EQ(count(b, "t"), 1);
}

TEST(Sqlite, ConstraintAndReadOnlyFailuresCarryTheirCodes) {
  TempDir dir;
  {
    Connection c = Connection::open(dir / "a.db");
    c.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)");
    c.execute("INSERT INTO t VALUES (1)");
    try {
      c.execute("INSERT INTO t VALUES (1)");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
      EXPECT_THAT(e.what(), ::testing::HasSubstr("UNIQUE"));
    }
    // The failed insert did not end the transaction, so row 1 still needs this commit to be
    // counted below.
    c.commit();
  }
  Connection ro = Connection::open(file_uri(dir / "a.db", "?mode=ro"), {.read_only = true, .uri = true});
  EXPECT_EQ(count(ro, "t"), 1);
  try {
    ro.execute("INSERT INTO t VALUES (2)");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_READONLY);
  }
  EXPECT_THROW(Connection::open(dir / "missing.db", {.read_only = true}), Error);
  // The failed read-only open must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  EXPECT_THROW(Connection::open(dir / "missing.db", {.create = false}), Error);
}

TEST(Sqlite, FileUriEncodesEveryUnsafeByte) {
  // Slashes stay as separators, while an unencoded ? or # would end the path early; the query
  // suffix is appended unchanged.
  EXPECT_EQ(file_uri("/a b/c?d#e%f/x_y.z-~", "?mode=ro"),
            "file:///a%20b/c%3Fd%23e%25f/x_y.z-~?mode=ro");
  // The accented letter is two UTF-8 bytes, each encoded separately.
  EXPECT_EQ(file_uri("/caf\xC3\xA9", ""), "file:///caf%C3%A9");
}

}  // namespace
}  // namespace base::sqlite
