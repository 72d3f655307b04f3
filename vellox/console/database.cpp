/*
 * Opens and configures connections to the console's SQLite file and brings its schema up to date.
 * A Database holds only a resolved path; each session opens a fresh connection, and a write
 * connection also creates the folder and puts the file into WAL mode. Migration runs through such
 * a write session: it reads the applied version numbers, then runs each missing script in its own
 * transaction together with the row that records it. Waiting for locks is bounded by one 30 second
 * limit, both in SQLite's busy timeout and in the retry loop around the WAL switch.
 */
#include "vellox/console/database.hpp"

#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace vellox::console::database {

using base::sqlite::Connection;

// Deleting a workspace removes its families, their artifacts and edges, and the file and tensor
// entries below them through the cascades. The root, base and edge artifact ids carry no foreign
// key, so SQLite does not check them, and catalog_object stands apart from the chain.
// schema_migration is repeated here although migrate_schema creates it first; IF NOT EXISTS lets
// both coexist.
const std::string_view MIGRATION_V1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_migration (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workspace (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  catalog_path TEXT NOT NULL,
  source_provider TEXT NOT NULL,
  source_region TEXT,
  storage_provider TEXT NOT NULL,
  storage_region TEXT,
  processing_location TEXT NOT NULL,
  catalog_status TEXT NOT NULL,
  synced_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS family (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspace(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  root_artifact_id TEXT NOT NULL,
  logical_bytes INTEGER NOT NULL,
  physical_bytes INTEGER NOT NULL,
  savings_bytes INTEGER NOT NULL,
  artifact_count INTEGER NOT NULL,
  checkpoint_count INTEGER NOT NULL,
  adapter_count INTEGER NOT NULL,
  tensor_count INTEGER NOT NULL,
  status TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact (
  id TEXT PRIMARY KEY,
  family_id TEXT NOT NULL REFERENCES family(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  profile TEXT NOT NULL,
  logical_bytes INTEGER NOT NULL,
  physical_bytes INTEGER NOT NULL,
  incremental_bytes INTEGER NOT NULL,
  file_count INTEGER NOT NULL,
  tensor_count INTEGER NOT NULL,
  base_artifact_id TEXT,
  declared_base TEXT
);
CREATE TABLE IF NOT EXISTS family_edge (
  family_id TEXT NOT NULL REFERENCES family(id) ON DELETE CASCADE,
  source_artifact_id TEXT NOT NULL,
  target_artifact_id TEXT NOT NULL,
  relation TEXT NOT NULL,
  PRIMARY KEY (family_id, source_artifact_id, target_artifact_id, relation)
);
CREATE TABLE IF NOT EXISTS file_entry (
  artifact_id TEXT NOT NULL REFERENCES artifact(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  entry_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT,
  mode INTEGER NOT NULL,
  tensor_count INTEGER NOT NULL,
  PRIMARY KEY (artifact_id, path)
);
CREATE TABLE IF NOT EXISTS tensor_entry (
  artifact_id TEXT NOT NULL REFERENCES artifact(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL,
  name TEXT NOT NULL,
  dtype TEXT NOT NULL,
  shape_json TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (artifact_id, file_path, name)
);
CREATE TABLE IF NOT EXISTS catalog_object (
  digest TEXT PRIMARY KEY,
  raw_bytes INTEGER NOT NULL,
  stored_bytes INTEGER NOT NULL,
  codec TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS artifact_family_idx ON artifact(family_id);
CREATE INDEX IF NOT EXISTS file_artifact_idx ON file_entry(artifact_id, path);
CREATE INDEX IF NOT EXISTS tensor_artifact_idx ON tensor_entry(artifact_id, name);
)sql";

// An idempotency key is unique within a workspace, so a repeated request cannot insert a second
// job. The job table has no foreign key to workspace or artifact, so jobs outlive both, while
// events and the single receipt go with their job. AUTOINCREMENT keeps event sequence numbers from
// being reused after deletions.
const std::string_view MIGRATION_V2 = R"sql(
CREATE TABLE IF NOT EXISTS job (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  operation TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  status TEXT NOT NULL,
  stage TEXT NOT NULL,
  progress_bytes INTEGER NOT NULL DEFAULT 0,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  parameters_json TEXT NOT NULL,
  private_result_path TEXT,
  public_error TEXT,
  cancel_requested INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  UNIQUE (workspace_id, idempotency_key)
);
CREATE TABLE IF NOT EXISTS job_event (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES job(id) ON DELETE CASCADE,
  event_type TEXT NOT NULL,
  data_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS receipt (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL UNIQUE REFERENCES job(id) ON DELETE CASCADE,
  operation TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS job_status_idx ON job(status, created_at);
CREATE INDEX IF NOT EXISTS job_artifact_idx ON job(artifact_id, created_at);
CREATE INDEX IF NOT EXISTS job_event_job_idx ON job_event(job_id, sequence);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so from here on a script that runs twice fails. The
// version rows are what prevent that. The index names a new column and has to follow the ALTER.
const std::string_view MIGRATION_V3 = R"sql(
ALTER TABLE job ADD COLUMN activity_visible INTEGER NOT NULL DEFAULT 1;
ALTER TABLE job ADD COLUMN activity_cleared_at TEXT;
CREATE INDEX IF NOT EXISTS job_activity_idx ON job(activity_visible, status, created_at);
)sql";

// A NOT NULL column can only be added with a non-null default, which existing jobs then read. For
// the checkpoint that is a complete JSON object with an empty action list, so old rows still
// parse.
const std::string_view MIGRATION_V4 = R"sql(
ALTER TABLE job ADD COLUMN pause_requested INTEGER NOT NULL DEFAULT 0;
ALTER TABLE job ADD COLUMN pause_requested_at TEXT;
ALTER TABLE job ADD COLUMN checkpoint_json TEXT NOT NULL DEFAULT '{"rollback_actions":[]}';
)sql";

const std::string_view MIGRATION_V5 = R"sql(
ALTER TABLE job ADD COLUMN pause_acknowledged_at TEXT;
)sql";

// The CHECK allows only id 1, so the table holds at most one row.
const std::string_view MIGRATION_V6 = R"sql(
CREATE TABLE IF NOT EXISTS league_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enrolled_at TEXT NOT NULL
);
)sql";

const std::string_view MIGRATION_V7 = R"sql(
ALTER TABLE league_state ADD COLUMN period_id TEXT;
)sql";

// An existing enrollment reads as active with zero verified seconds after this script, and its new
// timestamps are null.
const std::string_view MIGRATION_V8 = R"sql(
ALTER TABLE league_state ADD COLUMN active INTEGER NOT NULL DEFAULT 1;
ALTER TABLE league_state ADD COLUMN revoked_at TEXT;
ALTER TABLE league_state ADD COLUMN winner_excluded_at TEXT;
ALTER TABLE league_state ADD COLUMN current_period_id TEXT;
ALTER TABLE league_state ADD COLUMN last_verified_entry_at TEXT;
ALTER TABLE league_state ADD COLUMN verified_network_seconds INTEGER NOT NULL DEFAULT 0;
)sql";

// Versions are applied in array order, so they have to ascend, since later scripts alter tables
// made by earlier ones. A new version needs an entry here, a larger array size in the header and a
// raised SCHEMA_VERSION.
const std::array<Migration, 8> MIGRATIONS = {{
    {1, MIGRATION_V1},
    {2, MIGRATION_V2},
    {3, MIGRATION_V3},
    {4, MIGRATION_V4},
    {5, MIGRATION_V5},
    {6, MIGRATION_V6},
    {7, MIGRATION_V7},
    {8, MIGRATION_V8},
}};

namespace {

constexpr int BUSY_TIMEOUT_MS = 30000;
constexpr int SQLITE_BUSY_CODE = 5;  // SQLite's primary result code for a busy file

// The path is made absolute once, at construction, so a later change of the working directory does
// not move the database.
std::filesystem::path resolve_location(const std::filesystem::path& given) {
  std::filesystem::path path = base::expand_user(given).value_or(given);
  path = std::filesystem::absolute(path);
  // Resolves the links of the part that exists and keeps the rest as given.
  return base::real_path(path);
}

std::set<std::int64_t> applied_versions(Connection& connection) {
  std::set<std::int64_t> versions;
  for (const auto& row : connection.query("SELECT version FROM schema_migration")) {
    versions.insert(row[0].integer());
  }
  return versions;
}

bool in_wal(Connection& connection) {
  const auto mode = connection.query_one("PRAGMA journal_mode");
  return mode && (*mode)[0].is_text() && base::ascii_lower((*mode)[0].text()) == "wal";
}

// The switch needs the file to itself, and SQLite reports a busy file at once instead of waiting
// through the busy timeout; two first starts at the same moment would fail. The switch is retried
// within the same 30 seconds, and a file that another connection switched meanwhile is done.
void switch_to_wal(Connection& connection) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  for (;;) {
    try {
      connection.execute("PRAGMA journal_mode = WAL");
      return;
    } catch (const base::sqlite::Error& e) {
      // Only a busy file is worth another try; other errors, and a busy file after the deadline,
      // go to the caller.
      if (e.code() != SQLITE_BUSY_CODE || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    try {
      if (in_wal(connection)) return;
    } catch (const base::sqlite::Error& e) {
      // The check itself may find the file busy, and then the loop simply tries the switch again.
      if (e.code() != SQLITE_BUSY_CODE) throw;
    }
  }
}

}  // namespace

Database::Database(const std::filesystem::path& path) : path_(resolve_location(path)) {}

Connection Database::connect() const {
  base::make_directories(path_.parent_path());
  Connection connection = Connection::open(
      path_,
      {.read_only = false, .create = true, .busy_timeout_ms = BUSY_TIMEOUT_MS, .through_fs = true});
  // SQLite keeps this setting per connection, and the ON DELETE CASCADE clauses have no effect
  // without it.
  connection.execute("PRAGMA foreign_keys = ON");
  connection.execute("PRAGMA busy_timeout = 30000");
  // WAL mode is stored in the file, so usually this is a read and the exclusive switch is avoided.
  if (!in_wal(connection)) switch_to_wal(connection);
  connection.execute("PRAGMA synchronous = NORMAL");
  return connection;
}

Connection Database::connect_read_only() const {
  // The path goes through a URI because mode=ro makes SQLite refuse a missing file instead of
  // creating it.
  Connection connection = Connection::open(
      base::sqlite::file_uri(path_, "?mode=ro"),
      {.read_only = true, .uri = true, .busy_timeout_ms = BUSY_TIMEOUT_MS, .through_fs = true});
  connection.execute("PRAGMA query_only = ON");
  connection.execute("PRAGMA busy_timeout = 30000");
  return connection;
}

void Database::migrate() const {
  // The first touch of the database at every start: a damaged file is named, not only described
  // ("file is not a database"), so that the user knows which one to repair or move away.
  try {
    migrate_schema();
  } catch (const base::sqlite::Error& error) {
    throw base::sqlite::Error(error.code(), error.extended_code(),
                              "console database " + path_.string() + ": " + error.what());
  }
}

void Database::migrate_schema() const {
  session([](Connection& connection) {
    // The version query below needs this table, which a new file does not have yet.
    connection.execute(
        "CREATE TABLE IF NOT EXISTS schema_migration (version INTEGER PRIMARY KEY, "
        "applied_at TEXT NOT NULL)");
    // This first read takes no write lock, so an up-to-date file passes through without opening a
    // migration transaction.
    std::set<std::int64_t> applied = applied_versions(connection);
    for (const Migration& migration : MIGRATIONS) {
      if (applied.contains(migration.version)) continue;
      base::sqlite::Transaction transaction(connection);
      // Another start may have applied it while this one waited for the lock.
      applied = applied_versions(connection);
      if (applied.contains(migration.version)) {
        // Nothing was changed here; the commit ends the transaction and releases the lock before
        // the next version.
        transaction.commit();
        continue;
      }
      // The script runs inside the open transaction, so if its fourth statement fails, the first
      // three are undone as well.
      connection.execute_statements(migration.script);
      connection.execute(
          "INSERT INTO schema_migration (version, applied_at) "
          "VALUES (?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
          {migration.version});
      transaction.commit();
      applied.insert(migration.version);
    }
  });
}

}  // namespace vellox::console::database
