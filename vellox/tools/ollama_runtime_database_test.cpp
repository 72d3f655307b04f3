/*
 * Exercises the database class on real files in temporary directories: migration from several
 * starting states, refusals, connection settings, foreign key actions and rollback. The helpers
 * open files with Connection::open directly, so they can prepare and inspect a file without going
 * through the class under test. The fixture creates no database; a test that needs the schema
 * calls migrate() first, and the others use the file's absence or write their own.
 */
#include "vellox/tools/ollama_runtime_database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::ollama_runtime_database {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using errors::VelloxError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Fails with the database error if the file has no schema_migration table, so it suits only files
// that were migrated or prepared by record_versions().
std::vector<std::int64_t> recorded_versions(const fs::path& file) {
  Connection connection = Connection::open(file);
  std::vector<std::int64_t> out;
  for (const auto& row :
       connection.query("SELECT version FROM schema_migration ORDER BY version")) {
    out.push_back(row[0].integer());
  }
  return out;
}

// Gives entries such as "table runtime_setting". The name filter drops SQLite's own objects, such
// as the automatic indexes behind UNIQUE and text primary keys, which would otherwise clutter the
// expected set.
std::set<std::string> schema_objects(const fs::path& file) {
  Connection connection = Connection::open(file);
  std::set<std::string> out;
  for (const auto& row : connection.query(
           "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
    out.insert(row[0].text());
  }
  return out;
}

// A file with exactly these versions recorded and nothing else.
void record_versions(const fs::path& file, const std::vector<int>& versions) {
  Connection connection = Connection::open(file);
  connection.execute(
      "CREATE TABLE schema_migration (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
  for (const int version : versions) {
    connection.execute("INSERT INTO schema_migration VALUES (?, 'then')", {version});
  }
  // The inserts open a transaction, so without this commit the rows would be lost when the
  // connection closes.
  connection.commit();
}

// Members are built in declaration order, each from the one before, and destroyed in reverse, so
// the directory outlives the database object. The "ollama" folder is left for connect() to create.
class OllamaRuntimeDatabaseTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  fs::path file = dir / "ollama" / "runtime.db";
  OllamaRuntimeDatabase db{file};
};

TEST_F(OllamaRuntimeDatabaseTest, MigratesAnAbsentFileToTheCurrentSchema) {
  // The stored path has its links resolved, so it is compared with the canonical form; the
  // temporary directory may itself lie behind a link.
  EXPECT_EQ(db.path(), fs::weakly_canonical(file));
  db.migrate();
  struct stat folder {};
  ASSERT_EQ(::stat((dir / "ollama").c_str(), &folder), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(recorded_versions(file), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(
      schema_objects(file),
      (std::set<std::string>{
          "table schema_migration", "table runtime_endpoint", "table runtime_recipe",
          "table runtime_registration", "table runtime_hydration", "table runtime_request_lease",
          "table runtime_inference_receipt", "table runtime_compaction_journal",
          "table runtime_setting", "table runtime_operation_lease",
          "index runtime_registration_endpoint_idx", "index runtime_hydration_state_idx",
          "index runtime_request_lease_registration_idx", "index runtime_receipt_registration_idx",
          "index runtime_compaction_state_idx", "index runtime_operation_lease_expiry_idx"}));
  db.require_current_schema();

  // A second run applies and records nothing.
  const std::string applied_first =
      Connection::open(file)
          .query_one("SELECT group_concat(applied_at) FROM schema_migration")
          ->
          operator[](0)
          .text();
  // The joined timestamps were read before this call, so rewriting either row would show up as a
  // changed time.
  db.migrate();
  EXPECT_EQ(Connection::open(file)
                .query_one("SELECT group_concat(applied_at) FROM schema_migration")
                ->
                operator[](0)
                .text(),
            applied_first);
  // Asked through session() so that the connection is one that connect() has configured.
  EXPECT_EQ(db.session([](Connection& c) {
    return c.query_one("PRAGMA journal_mode")->operator[](0).text();
  }),
            "wal");
}

TEST_F(OllamaRuntimeDatabaseTest, MigratesEachRecordedStateOrRefusesIt) {
  // The versions in "after" are checked whether the migration succeeds or fails, so a refusal must
  // also leave the recorded rows as they were.
  struct Case {
    const char* name;
    std::vector<int> recorded;
    const char* failure;  // nullptr: migrates
    std::vector<std::int64_t> after;
  };
  for (const Case& c : std::vector<Case>{
           {"only version 1", {1}, nullptr, {1, 2}},
           {"only version 2: version 1's statements run again", {2}, nullptr, {1, 2}},
           {"a newer file",
            {1, 2, 3},
            "Ollama runtime database was created by a newer Vellox",
            {1, 2, 3}},
           {"an unknown older version",
            {0, 1, 2},
            "Ollama runtime database schema does not match this helper",
            {0, 1, 2}},
       }) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps versions recorded by one from reaching the next.
    base::testing::TempDir case_dir;
    const fs::path case_file = case_dir / "runtime.db";
    record_versions(case_file, c.recorded);
    const OllamaRuntimeDatabase case_db(case_file);
    if (c.failure == nullptr) {
      case_db.migrate();
    } else {
      // The two refusals come from different places. {1, 2, 3} is stopped inside the transaction
      // because 3 is above 2; {0, 1, 2} has nothing left to apply, commits, and then fails the
      // exact comparison.
      EXPECT_THAT([&] { case_db.migrate(); }, ThrowsMessage<VelloxError>(StrEq(c.failure)));
    }
    EXPECT_EQ(recorded_versions(case_file), c.after);
    if (std::string(c.name) == "a newer file") {
      // Refused before anything was applied: no table of the integration exists.
      EXPECT_EQ(schema_objects(case_file), std::set<std::string>{"table schema_migration"});
    }
  }
}

TEST_F(OllamaRuntimeDatabaseTest, RequiresExactlyTheCurrentVersions) {
  EXPECT_THAT([&] { db.require_current_schema(); },
              ThrowsMessage<VelloxError>(StrEq("Ollama runtime database is unavailable")));
  EXPECT_TRUE(dir.empty());  // nothing created

  fs::create_directories(dir / "ollama");
  // SQLite accepts a zero-length file as an empty database, so opening works and the failure comes
  // from the missing version table.
  base::testing::write_file(file, "");
  // A try block is used because the nested exception has to be examined as well as the message.
  try {
    db.require_current_schema();
    ADD_FAILURE() << "an empty file passed";
  } catch (const VelloxError& error) {
    EXPECT_STREQ(error.what(), "Ollama runtime database schema is unavailable");
    // rethrow_if_nested() does nothing when no exception is nested, so this also fails if the
    // database error was not attached.
    EXPECT_THROW(std::rethrow_if_nested(error), base::sqlite::Error);
  }

  base::testing::TempDir other;
  // An older file is refused here, not upgraded; only migrate() applies scripts.
  record_versions(other / "runtime.db", {1});
  EXPECT_THAT([&] { OllamaRuntimeDatabase(other / "runtime.db").require_current_schema(); },
              ThrowsMessage<VelloxError>(
                  StrEq("Ollama runtime database schema does not match this helper")));
}

TEST_F(OllamaRuntimeDatabaseTest, ConnectionsEnforceForeignKeysAndNameColumns) {
  db.migrate();
  db.session([](Connection& c) {
    // Parents are inserted before the rows that refer to them, because foreign keys are enforced
    // at each statement: endpoint and recipe, then registration, then the rows that hang from it.
    c.execute(
        "INSERT INTO runtime_endpoint VALUES ('e', 'ollama', 'http://127.0.0.1:11434', 'i', NULL, "
        "'{}', 'ready', NULL)");
    c.execute("INSERT INTO runtime_recipe VALUES ('r', 'ollama', 'f', 1, '{}', NULL, 't')");
    c.execute(
        "INSERT INTO runtime_registration VALUES ('g', 'e', '/a', 'h', 'fam', 'm', 'ms', 'r', "
        "'pub', 'virtual', 'ready', 1, NULL, 't', 't')");
    // Columns are named here so that pinned can be left out and take its default of 0.
    c.execute(
        "INSERT INTO runtime_hydration (id, registration_id, internal_name, weight_digests_json, "
        "bytes, state, last_used_at, created_at) VALUES ('h', 'g', 'n', '[]', 5, 'ready', 't', "
        "'t')");
    c.execute(
        "INSERT INTO runtime_inference_receipt VALUES ('x', 'g', 'h', NULL, 'n', 's', 3, '{}', "
        "'t')");
    c.execute(
        "INSERT INTO runtime_compaction_journal VALUES ('j', 'e', 'g', 'pub', 'open', '{}', 't', "
        "'t')");
  });
  // A recipe in use cannot go.
  EXPECT_THROW(db.session([](Connection& c) { c.execute("DELETE FROM runtime_recipe"); }),
               base::sqlite::Error);
  // Commits in a session of its own, so the checks below read the result through a new connection.
  db.session([](Connection& c) { c.execute("DELETE FROM runtime_registration WHERE id = 'g'"); });
  db.session([](Connection& c) {
    EXPECT_EQ(c.query_one("SELECT count(*) AS n FROM runtime_hydration")->operator[]("n").integer(),
              0);
    EXPECT_EQ(c.query_one("SELECT count(*) AS n FROM runtime_inference_receipt")
                  ->
                  operator[]("n")
                  .integer(),
              0);
    const auto journal = c.query_one("SELECT registration_id FROM runtime_compaction_journal");
    // Stops the block before an empty result is dereferenced. The journal row has to remain, with
    // only its registration reference cleared, while the hydration and the receipt are gone.
    ASSERT_TRUE(journal.has_value());
    EXPECT_TRUE((*journal)["registration_id"].is_null());
    EXPECT_EQ(c.query_one("PRAGMA synchronous")->operator[](0).integer(), 2);  // FULL
  });
  // A failing block leaves nothing behind.
  EXPECT_THROW(db.session([](Connection& c) {
    c.execute("INSERT INTO runtime_setting VALUES ('k', 'v', 't')");
    // An exception unrelated to the database, to show that session() rolls back on any failure and
    // lets the original type through.
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  // A count of 0 on a fresh connection proves that the insert was undone and not just hidden.
  EXPECT_EQ(db.session([](Connection& c) {
    return c.query_one("SELECT count(*) FROM runtime_setting")->operator[](0).integer();
  }),
            0);
}

TEST(OllamaRuntimeTimestamps, AreUtcWithMicrosecondsOrNone) {
  const std::string now = utc_now();
  // With a fraction the text has 27 characters, as in "2026-01-31T08:15:02.104233Z"; at a whole
  // second the seven characters from the point on are missing, leaving 20. Asserting the size
  // first keeps the index below in range.
  ASSERT_TRUE(now.size() == 27 || now.size() == 20) << now;
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace vellox::ollama_runtime_database
