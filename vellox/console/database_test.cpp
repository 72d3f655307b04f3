/*
 * Exercises the database handle against real files in temporary folders: path resolution,
 * connection settings, session commit and rollback, the read-only guard, and migration from new,
 * older, newer, damaged and contended files. Small helpers read a single number, the recorded
 * versions or a table's columns, and another helper builds a file that stops at a chosen version.
 * Most tests write through one session and check through another, so what they see has been
 * committed to the file.
 */
#include "vellox/console/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/testing/temp_dir.hpp"

namespace vellox::console::database {
namespace {

using base::sqlite::Connection;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::int64_t scalar(Connection& c, const std::string& sql) {
  return c.query_one(sql)->operator[](0).integer();
}

// Version is an INTEGER PRIMARY KEY and therefore the rowid itself, so the list comes out in
// numeric order, not in the order of application. An 8 recorded after a 9 is still listed before
// it.
std::vector<std::int64_t> versions(const Database& db) {
  return db.read_session([](Connection& c) {
    std::vector<std::int64_t> out;
    for (const auto& row : c.query("SELECT version FROM schema_migration ORDER BY rowid")) {
      out.push_back(row[0].integer());
    }
    return out;
  });
}

std::vector<std::string> columns(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row : c.query("PRAGMA table_info(" + table + ")")) {
    out.push_back(row["name"].text());
  }
  return out;
}

// Applies scripts 1..last by hand, as an older build left the file.
void migrate_up_to(const Database& db, int last) {
  // Needs a file without migrations, since nothing is skipped here. The applied_at value 'then'
  // marks these rows, so a test can tell them from rows that migrate() wrote with a real
  // timestamp.
  db.session([&](Connection& c) {
    for (const Migration& m : MIGRATIONS) {
      if (m.version > last) break;
      c.execute_script(m.script);
      c.execute("INSERT INTO schema_migration VALUES (?, 'then')", {m.version});
    }
  });
}

TEST(ConsoleDatabase, LocationIsAbsoluteAndConstructionTouchesNothing) {
  TempDir dir;
  const char* old_home = getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  // "~" is expanded from HOME, so the test points it at its own folder for the construction.
  setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(Database("~/x/console.db").path(),
            std::filesystem::canonical(dir.path()) / "x/console.db");
  setenv("HOME", saved.c_str(), 1);

  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const auto cwd = std::filesystem::current_path();
  // The relative path is resolved in the constructor. The working directory is already restored
  // when path() is checked, so resolving it later would give a different result.
  std::filesystem::current_path(dir.path());
  const Database relative("link/sub/console.db");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative.path(), std::filesystem::canonical(dir / "real") / "sub/console.db");
  // The link was followed and the missing part kept, yet the folder "sub" was not created.
  EXPECT_FALSE(std::filesystem::exists(dir / "real/sub"));
}

TEST(ConsoleDatabase, FirstWriteSessionCreatesFoldersAndSwitchesToWal) {
  TempDir dir;
  const Database db(dir / "a/b/console.db");
  db.session([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER)"); });
  ASSERT_TRUE(std::filesystem::is_regular_file(dir / "a/b/console.db"));
  // Opened without Database, so none of its settings apply. Seeing "wal" here proves that the mode
  // is stored in the file.
  Connection raw = Connection::open(dir / "a/b/console.db");
  EXPECT_EQ(raw.query_one("PRAGMA journal_mode")->operator[](0).text(), "wal");
  // These three settings belong to a connection, not to the file, so they are read inside a second
  // session that had to set them again.
  db.session([](Connection& c) {
    EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(c, "PRAGMA busy_timeout"), 30000);
    EXPECT_EQ(scalar(c, "PRAGMA synchronous"), 1);  // NORMAL
  });
}

TEST(ConsoleDatabase, WriteSessionCommitsAtTheEndOrRollsBackAndRethrows) {
  TempDir dir;
  const Database db(dir / "console.db");
  db.session([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER)"); });
  // A type of its own shows that the block's exception arrives unchanged and is not wrapped in a
  // database error.
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(db.session([](Connection& c) {
    c.execute("INSERT INTO t VALUES (1)");
    c.execute("INSERT INTO t VALUES (2)");
    throw Boom("block failed");
  }),
               Boom);
  // Neither of the two inserts before the throw remains, so the count is 0 and not 1 or 2.
  EXPECT_EQ(db.read_session([](Connection& c) { return scalar(c, "SELECT COUNT(*) FROM t"); }), 0);

  // A block may begin its transaction itself; the session still commits it, and the 3 is what the
  // next block's reader finds.
  db.session([](Connection& c) {
    c.execute("BEGIN IMMEDIATE");
    c.execute("INSERT INTO t VALUES (3)");
  });
  // Readers see all of a session or nothing of it.
  db.session([&](Connection& c) {
    c.execute("DELETE FROM t");
    c.execute("INSERT INTO t VALUES (4)");
    // The inner reader has its own connection and sees the last committed state, 3, while the
    // outer session has already deleted it and inserted 4. In WAL mode the open write transaction
    // does not block that read.
    EXPECT_EQ(db.read_session([](Connection& r) { return scalar(r, "SELECT MAX(x) FROM t"); }), 3);
  });
  EXPECT_EQ(db.read_session([](Connection& c) { return scalar(c, "SELECT MAX(x) FROM t"); }), 4);
}

TEST(ConsoleDatabase, ReadSessionNeverCreatesOrWrites) {
  TempDir dir;
  // The folder exists but the file does not. The read must fail, and the empty folder afterwards
  // shows that no database was left behind.
  EXPECT_THROW(Database(dir / "missing.db").read_session([](Connection&) {}), base::sqlite::Error);
  EXPECT_TRUE(dir.empty());

  // These names have a special meaning in a URI, which is how the read-only connection opens the
  // file: "?" starts the query, "#" the fragment, and "%41" decodes to "A". Without escaping, the
  // reader would look for another file than the one the write session made.
  for (const char* name : {"with space.db", "what?.db", "hash#.db", "pct%41.db"}) {
    SCOPED_TRACE(name);
    const Database db(dir / name);
    db.session([](Connection& c) {
      c.execute("CREATE TABLE t (x INTEGER)");
      c.execute("INSERT INTO t VALUES (7)");
    });
    db.read_session([](Connection& c) {
      EXPECT_EQ(scalar(c, "SELECT x FROM t"), 7);
      EXPECT_EQ(scalar(c, "PRAGMA query_only"), 1);
      EXPECT_THROW(c.execute("INSERT INTO t VALUES (8)"), base::sqlite::Error);
    });
  }
}

TEST(ConsoleDatabase, MigrateCreatesTheExactSchemaOnce) {
  TempDir dir;
  const Database db(dir / "console.db");
  db.migrate();
  // The second call must find every version recorded. If it ran version 3 again, adding an
  // existing column would fail.
  db.migrate();
  EXPECT_THAT(versions(db), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  db.read_session([](Connection& c) {
    struct Case {
      std::string table;
      std::vector<std::string> columns;
    };
    // The expected columns include those from later versions at the end of their table: job gains
    // six after finished_at from versions 3 to 5, and league_state gains seven after enrolled_at
    // from versions 7 and 8.
    for (const Case& t : std::vector<Case>{
             {"schema_migration", {"version", "applied_at"}},
             {"workspace",
              {"id", "name", "catalog_path", "source_provider", "source_region", "storage_provider",
               "storage_region", "processing_location", "catalog_status", "synced_at"}},
             {"family",
              {"id", "workspace_id", "name", "root_artifact_id", "logical_bytes", "physical_bytes",
               "savings_bytes", "artifact_count", "checkpoint_count", "adapter_count",
               "tensor_count", "status"}},
             {"artifact",
              {"id", "family_id", "name", "kind", "profile", "logical_bytes", "physical_bytes",
               "incremental_bytes", "file_count", "tensor_count", "base_artifact_id",
               "declared_base"}},
             {"family_edge", {"family_id", "source_artifact_id", "target_artifact_id", "relation"}},
             {"file_entry",
              {"artifact_id", "path", "entry_type", "size", "sha256", "mode", "tensor_count"}},
             {"tensor_entry",
              {"artifact_id", "file_path", "name", "dtype", "shape_json", "bytes", "sha256"}},
             {"catalog_object", {"digest", "raw_bytes", "stored_bytes", "codec"}},
             {"job",
              {"id",
               "workspace_id",
               "idempotency_key",
               "operation",
               "artifact_id",
               "status",
               "stage",
               "progress_bytes",
               "total_bytes",
               "parameters_json",
               "private_result_path",
               "public_error",
               "cancel_requested",
               "attempts",
               "created_at",
               "started_at",
               "finished_at",
               "activity_visible",
               "activity_cleared_at",
               "pause_requested",
               "pause_requested_at",
               "checkpoint_json",
               "pause_acknowledged_at"}},
             {"job_event", {"sequence", "job_id", "event_type", "data_json", "created_at"}},
             {"receipt",
              {"id", "job_id", "operation", "artifact_id", "payload_json", "sha256", "created_at"}},
             {"league_state",
              {"id", "enrolled_at", "period_id", "active", "revoked_at", "winner_excluded_at",
               "current_period_id", "last_verified_entry_at", "verified_network_seconds"}},
         }) {
      SCOPED_TRACE(t.table);
      EXPECT_THAT(columns(c, t.table), ElementsAreArray(t.columns));
    }
    std::vector<std::string> indexes;
    // SQLite makes its own indexes for primary keys and UNIQUE constraints under names that begin
    // with sqlite_. They are left out so that only the indexes named in the scripts are compared.
    for (const auto& row :
         c.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                 "ORDER BY name")) {
      indexes.push_back(row[0].text());
    }
    EXPECT_THAT(indexes, ElementsAre("artifact_family_idx", "file_artifact_idx", "job_activity_idx",
                                     "job_artifact_idx", "job_event_job_idx", "job_status_idx",
                                     "tensor_artifact_idx"));
    const std::string applied =
        c.query_one("SELECT applied_at FROM schema_migration")->operator[](0).text();
    // Ten characters of date, the T, twelve of time with milliseconds and the Z make 24.
    EXPECT_EQ(applied.size(), 24u);
    EXPECT_EQ(applied[10], 'T');
    EXPECT_EQ(applied.back(), 'Z');
  });
}

TEST(ConsoleDatabase, SchemaEnforcesCascadesAndConstraints) {
  TempDir dir;
  const Database db(dir / "console.db");
  db.migrate();
  // Parents are inserted before their children because the foreign keys are checked at each
  // statement. The two job events take sequence numbers 1 and 2, which the check on reuse below
  // depends on.
  db.session([](Connection& c) {
    c.execute("INSERT INTO workspace VALUES ('w','n','/c','p',NULL,'s',NULL,'l','ok','t')");
    c.execute("INSERT INTO family VALUES ('f','w','n','a',0,0,0,1,1,0,0,'ok')");
    c.execute("INSERT INTO artifact VALUES ('a','f','n','checkpoint','store',0,0,0,1,1,NULL,NULL)");
    c.execute("INSERT INTO family_edge VALUES ('f','a','a','self')");
    c.execute("INSERT INTO file_entry VALUES ('a','x','file',1,NULL,420,1)");
    c.execute("INSERT INTO tensor_entry VALUES ('a','x','t','F32','[1]',4,'d')");
    c.execute(
        "INSERT INTO job (id, workspace_id, idempotency_key, operation, artifact_id, status, stage,"
        " parameters_json, created_at) VALUES ('j','w','k','op','a','queued','s','{}','t')");
    c.execute(
        "INSERT INTO job_event (job_id, event_type, data_json, created_at) VALUES "
        "('j','e','{}','t')");
    c.execute(
        "INSERT INTO job_event (job_id, event_type, data_json, created_at) VALUES "
        "('j','e','{}','t')");
    c.execute("INSERT INTO receipt VALUES ('r','j','op','a','{}','d','t')");
  });
  struct Refused {
    const char* name;
    const char* sql;
  };
  // Each statement breaks one rule: the UNIQUE job_id of receipt, the key pair of workspace and
  // idempotency key, the CHECK on the league row, and the foreign key from artifact to family.
  // Each runs in a session of its own, so one refusal does not affect the next.
  for (const Refused& r : std::vector<Refused>{
           {"second receipt", "INSERT INTO receipt VALUES ('r2','j','op','a','{}','d','t')"},
           {"same idempotency key",
            "INSERT INTO job (id, workspace_id, idempotency_key, operation, artifact_id, status,"
            " stage, parameters_json, created_at) VALUES ('j2','w','k','op','a','q','s','{}','t')"},
           {"league row other than 1",
            "INSERT INTO league_state (id, enrolled_at) VALUES (2, 't')"},
           {"artifact of no family",
            "INSERT INTO artifact VALUES ('b','nope','n','k','p',0,0,0,0,0,NULL,NULL)"},
       }) {
    SCOPED_TRACE(r.name);
    EXPECT_THROW(db.session([&](Connection& c) { c.execute(r.sql); }), base::sqlite::Error);
  }
  db.session([](Connection& c) {
    // This clears the catalog tables through the cascades but leaves the job, which has no foreign
    // key to the workspace. The event inserted below can therefore still refer to job 'j'.
    c.execute("DELETE FROM workspace");
    // With the table empty, a plain rowid would start again at 1. AUTOINCREMENT remembers the 2
    // already used and hands out 3.
    c.execute("DELETE FROM job_event");
    c.execute(
        "INSERT INTO job_event (job_id, event_type, data_json, created_at) VALUES "
        "('j','e','{}','t')");
    EXPECT_EQ(c.last_insert_rowid(), 3);  // sequence numbers are never reused
    // The event just inserted and the receipt are expected to go with their job.
    c.execute("DELETE FROM job");
  });
  db.read_session([](Connection& c) {
    for (const char* table : {"family", "artifact", "family_edge", "file_entry", "tensor_entry",
                              "job_event", "receipt"}) {
      // Each of these tables held a row earlier in the test, so a zero count shows that the
      // deletion reached it.
      SCOPED_TRACE(table);
      EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM ") + table), 0);
    }
  });
}

TEST(ConsoleDatabase, OlderFilesRunOnlyTheMissingVersions) {
  TempDir dir;
  {  // stopped at version 2 with a job: later columns read their defaults
    const Database db(dir / "v2.db");
    migrate_up_to(db, 2);
    // The job is written while its table still has the version 2 columns, so the values read after
    // the migration can only come from the column defaults.
    db.session([](Connection& c) {
      c.execute(
          "INSERT INTO job (id, workspace_id, idempotency_key, operation, artifact_id, status,"
          " stage, parameters_json, created_at) VALUES "
          "('j','w','k','op','a','queued','s','{}','t')");
    });
    db.migrate();
    db.read_session([](Connection& c) {
      const auto job = c.query_one("SELECT * FROM job");
      EXPECT_EQ((*job)["activity_visible"].integer(), 1);
      EXPECT_EQ((*job)["pause_requested"].integer(), 0);
      EXPECT_EQ((*job)["checkpoint_json"].text(), R"({"rollback_actions":[]})");
    });
  }
  {  // stopped at version 5: only 6..8 run (a rerun of 3 would fail on its existing column)
    const Database db(dir / "v5.db");
    migrate_up_to(db, 5);
    db.migrate();
    EXPECT_THAT(versions(db), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    db.read_session([](Connection& c) {
      // The old marker is still there, so the recorded version was neither run again nor
      // rewritten.
      EXPECT_EQ(c.query_one("SELECT applied_at FROM schema_migration WHERE version = 5")
                    ->
                    operator[](0)
                    .text(),
                "then");
    });
  }
  {  // stopped at version 6 with an enrollment
    const Database db(dir / "v6.db");
    migrate_up_to(db, 6);
    // The two positional values match the table only at version 6, before version 7 adds a third
    // column.
    db.session([](Connection& c) { c.execute("INSERT INTO league_state VALUES (1, 't')"); });
    db.migrate();
    db.read_session([](Connection& c) {
      const auto row = c.query_one("SELECT active, verified_network_seconds FROM league_state");
      EXPECT_EQ((*row)[0].integer(), 1);
      EXPECT_EQ((*row)[1].integer(), 0);
    });
  }
  {  // a newer build's version 9 stays; the missing 8 below it is filled
    const Database db(dir / "v9.db");
    migrate_up_to(db, 8);
    // Removing the row and the six columns of version 8 takes the file back to version 7, so the
    // script can add them again. The row for 9 stands for a version that this code does not know.
    db.session([](Connection& c) {
      c.execute("DELETE FROM schema_migration WHERE version = 8");
      c.execute("ALTER TABLE league_state DROP COLUMN verified_network_seconds");
      c.execute("ALTER TABLE league_state DROP COLUMN last_verified_entry_at");
      c.execute("ALTER TABLE league_state DROP COLUMN current_period_id");
      c.execute("ALTER TABLE league_state DROP COLUMN winner_excluded_at");
      c.execute("ALTER TABLE league_state DROP COLUMN revoked_at");
      c.execute("ALTER TABLE league_state DROP COLUMN active");
      c.execute("INSERT INTO schema_migration VALUES (9, 'later')");
    });
    db.migrate();
    // A check of the highest version alone would see 9 and skip the gap; comparing each number
    // fills in 8.
    EXPECT_THAT(versions(db), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9));
    db.read_session([](Connection& c) {
      EXPECT_EQ(c.query_one("SELECT applied_at FROM schema_migration WHERE version = 9")
                    ->
                    operator[](0)
                    .text(),
                "later");
      // Two columns from version 6, one from version 7 and six from version 8.
      EXPECT_EQ(columns(c, "league_state").size(), 9u);
    });
  }
}

TEST(ConsoleDatabase, AFailedScriptLeavesNothingOfItsVersion) {
  TempDir dir;
  const Database db(dir / "console.db");
  migrate_up_to(db, 7);
  // A column that version 8 adds already exists: the script fails on its fourth statement.
  db.session([](Connection& c) {
    // current_period_id comes fourth in the version 8 script, after active, revoked_at and
    // winner_excluded_at, so three additions succeed before the failure.
    c.execute("ALTER TABLE league_state ADD COLUMN current_period_id TEXT");
  });
  EXPECT_THROW(db.migrate(), base::sqlite::Error);
  db.read_session([](Connection& c) {
    // Four columns are the three of version 7 and the one added by hand above.
    EXPECT_EQ(columns(c, "league_state").size(), 4u);  // the first three additions were undone
    EXPECT_EQ(scalar(c, "SELECT MAX(version) FROM schema_migration"), 7);
  });
  db.session(
      [](Connection& c) { c.execute("ALTER TABLE league_state DROP COLUMN current_period_id"); });
  // With the obstacle gone the same file migrates to the end, so the failed attempt left nothing
  // in the way of a second one.
  db.migrate();
  EXPECT_THAT(versions(db), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

TEST(ConsoleDatabase, ADamagedFileIsNamedInTheError) {
  TempDir dir;
  const std::filesystem::path path = dir / "console.db";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // The content has no SQLite header, so the file opens but fails as soon as a statement reads
    // it. The block around this closes the file before migrate() touches it.
    const std::string junk(8192, 'x');
    std::fwrite(junk.data(), 1, junk.size(), file);
    std::fclose(file);
  }
  const Database db(path);
  try {
    db.migrate();
    FAIL() << "a damaged file migrated";
  } catch (const base::sqlite::Error& error) {
    EXPECT_EQ(error.code(), 26);  // SQLITE_NOTADB, kept for callers that branch on it
    // The path in the message is the resolved one from db.path(), which can differ from the path
    // given when the temporary folder lies behind a link.
    EXPECT_EQ(std::string(error.what()),
              "console database " + db.path().string() + ": file is not a database");
  }
}

TEST(ConsoleDatabase, ConcurrentFirstStartsBothSucceed) {
  // Whether the threads really collide depends on timing, so the race is run three times, each on
  // a new file.
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const Database db(dir / "console.db");
    // One slot for each of the four threads. Each thread writes only its own element, so no lock
    // is needed.
    std::vector<std::exception_ptr> errors(4);
    {
      // The jthreads join when this inner block ends, so the errors and versions are read only
      // after all of them have finished.
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < errors.size(); ++i) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        threads.emplace_back([&, i] {
          try {
            // Each thread makes its own handle and starts with a missing file, so the creation,
            // the WAL switch and the migrations all compete. An exception leaving the thread
            // function would end the process, so it is stored and reported later.
            Database(dir / "console.db").migrate();
          } catch (...) {
            errors[i] = std::current_exception();
          }
        });
      }
    }
    for (const auto& e : errors) {
      if (!e) continue;
      try {
        // Rethrowing is the way to get at the message of a stored exception, so a failure names
        // its cause.
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        ADD_FAILURE() << failure.what();
      }
    }
    // Each version appears once and in full even though four starts tried to apply it.
    EXPECT_THAT(versions(db), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  }
}

}  // namespace
}  // namespace vellox::console::database
