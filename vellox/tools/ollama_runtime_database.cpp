/*
 * Opens and configures connections to one SQLite file and brings its schema up to date from SQL
 * scripts held in the code. connect() prepares the folder and the connection; session() in the
 * header wraps it with commit or rollback, and both migrate() and require_current_schema() run
 * their SQL that way. The schema_migration table links the two: migrate() adds a row for each
 * script it runs, and require_current_schema() compares those rows with the versions the code
 * expects. The object holds nothing but the path, so each call works on a connection of its own.
 */
#include "vellox/tools/ollama_runtime_database.hpp"

#include <exception>
#include <set>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::ollama_runtime_database {

// migrate() cuts this text at every ";", so no literal or SQL comment in it may hold one. Deleting
// an endpoint removes its registrations, and with them their hydrations, request leases and
// receipts. A recipe cannot be deleted while a registration refers to it, and a journal row
// outlives its registration with registration_id set to NULL.
const std::string_view MIGRATION_V1 = R"sql(
CREATE TABLE IF NOT EXISTS runtime_endpoint (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    base_url TEXT NOT NULL,
    identity_sha256 TEXT NOT NULL,
    version TEXT,
    capabilities_json TEXT NOT NULL,
    state TEXT NOT NULL,
    last_seen_at TEXT,
    UNIQUE(kind, identity_sha256)
);
CREATE TABLE IF NOT EXISTS runtime_recipe (
    sha256 TEXT PRIMARY KEY,
    runtime_kind TEXT NOT NULL,
    format TEXT NOT NULL,
    version INTEGER NOT NULL,
    payload_json TEXT NOT NULL,
    observed_runtime_version TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runtime_registration (
    id TEXT PRIMARY KEY,
    endpoint_id TEXT NOT NULL REFERENCES runtime_endpoint(id) ON DELETE CASCADE,
    archive_path TEXT NOT NULL,
    archive_sha256 TEXT NOT NULL,
    family_name TEXT NOT NULL,
    member_label TEXT NOT NULL,
    member_sha256 TEXT NOT NULL,
    recipe_sha256 TEXT NOT NULL REFERENCES runtime_recipe(sha256),
    public_name TEXT NOT NULL,
    registration_mode TEXT NOT NULL,
    state TEXT NOT NULL,
    managed INTEGER NOT NULL,
    original_tag_digest TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(endpoint_id, public_name)
);
CREATE TABLE IF NOT EXISTS runtime_hydration (
    id TEXT PRIMARY KEY,
    registration_id TEXT NOT NULL REFERENCES runtime_registration(id) ON DELETE CASCADE,
    internal_name TEXT NOT NULL,
    model_digest TEXT,
    weight_digests_json TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    state TEXT NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    last_used_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(registration_id)
);
CREATE TABLE IF NOT EXISTS runtime_request_lease (
    id TEXT PRIMARY KEY,
    registration_id TEXT NOT NULL REFERENCES runtime_registration(id) ON DELETE CASCADE,
    owner_pid INTEGER NOT NULL,
    request_token_sha256 TEXT NOT NULL,
    acquired_at TEXT NOT NULL,
    heartbeat_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runtime_inference_receipt (
    id TEXT PRIMARY KEY,
    registration_id TEXT NOT NULL REFERENCES runtime_registration(id) ON DELETE CASCADE,
    hydration_id TEXT REFERENCES runtime_hydration(id) ON DELETE SET NULL,
    model_digest TEXT,
    request_nonce_sha256 TEXT NOT NULL,
    response_sha256 TEXT NOT NULL,
    response_characters INTEGER NOT NULL,
    stats_json TEXT NOT NULL,
    verified_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runtime_compaction_journal (
    id TEXT PRIMARY KEY,
    endpoint_id TEXT NOT NULL REFERENCES runtime_endpoint(id) ON DELETE CASCADE,
    registration_id TEXT REFERENCES runtime_registration(id) ON DELETE SET NULL,
    public_name TEXT NOT NULL,
    state TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runtime_setting (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS runtime_registration_endpoint_idx
    ON runtime_registration(endpoint_id, state, public_name);
CREATE INDEX IF NOT EXISTS runtime_hydration_state_idx
    ON runtime_hydration(state, last_used_at);
CREATE INDEX IF NOT EXISTS runtime_request_lease_registration_idx
    ON runtime_request_lease(registration_id, expires_at);
CREATE INDEX IF NOT EXISTS runtime_receipt_registration_idx
    ON runtime_inference_receipt(registration_id, verified_at);
CREATE INDEX IF NOT EXISTS runtime_compaction_state_idx
    ON runtime_compaction_journal(state, updated_at);
)sql";

// With resource as the primary key there is at most one row for a resource, whereas
// runtime_request_lease lets one registration have several.
const std::string_view MIGRATION_V2 = R"sql(
CREATE TABLE IF NOT EXISTS runtime_operation_lease (
    resource TEXT PRIMARY KEY,
    owner_pid INTEGER NOT NULL,
    lease_token_sha256 TEXT NOT NULL,
    acquired_at TEXT NOT NULL,
    heartbeat_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS runtime_operation_lease_expiry_idx
    ON runtime_operation_lease(expires_at);
)sql";

// Applied in array order. A new entry also needs OLLAMA_RUNTIME_SCHEMA_VERSION raised: with a
// third entry and the constant still at 2, migrate() would record 1, 2 and 3 and then fail its own
// final check.
const std::array<Migration, 2> MIGRATIONS = {{{1, MIGRATION_V1}, {2, MIGRATION_V2}}};

namespace {

using base::sqlite::Connection;
using errors::VelloxError;

constexpr int BUSY_TIMEOUT_MS = 30000;

// Throws the database error when the table does not exist; require_current_schema() relies on
// that.
std::set<std::int64_t> applied_versions(Connection& connection) {
  std::set<std::int64_t> versions;
  for (const auto& row :
       connection.query("SELECT version FROM schema_migration ORDER BY version")) {
    versions.insert(row[0].integer());
  }
  return versions;
}

// Also true for empty text.
bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::string utc_now() { return base::utc_now_timestamp(); }

OllamaRuntimeDatabase::OllamaRuntimeDatabase(const std::filesystem::path& path)
    : path_(base::real_path(base::expand_user(path).value_or(path))) {}

Connection OllamaRuntimeDatabase::connect() const {
  // Ancestors are made separately so that the private mode goes to the last folder alone. For
  // "/a/b/runtime.db" the folder is "/a/b" and "/a" is made first; for a file directly under the
  // root there is nothing above to make.
  const std::filesystem::path folder = path_.parent_path();
  if (folder.has_parent_path() && folder != folder.root_path()) {
    base::make_directories(folder.parent_path());
  }
  // Owner only: the integration's state names the user's models and archives.
  base::make_directory_if_missing(folder, base::PRIVATE_DIRECTORY_MODE);
  Connection connection = Connection::open(
      path_,
      {.read_only = false, .create = true, .busy_timeout_ms = BUSY_TIMEOUT_MS, .through_fs = true});
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
  // set here, before any work begins. Without it the ON DELETE rules would do nothing.
  connection.execute("PRAGMA foreign_keys = ON");
  connection.execute("PRAGMA journal_mode = WAL");
  // In WAL mode FULL syncs the log at every commit, so a committed change survives a power loss.
  connection.execute("PRAGMA synchronous = FULL");
  connection.execute("PRAGMA busy_timeout = 30000");
  return connection;
}

void OllamaRuntimeDatabase::migrate() const {
  session([](Connection& connection) {
    // The check and every pending migration under the write lock, as one transaction: two
    // processes migrating at once run one after the other.
    connection.execute("BEGIN EXCLUSIVE");
    // Lets the version query below work on a brand-new file, where it then finds no rows.
    connection.execute(
        "CREATE TABLE IF NOT EXISTS schema_migration ("
        "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
    const std::set<std::int64_t> applied = applied_versions(connection);
    // The set is sorted, so its last element is the highest version; the empty check keeps
    // rbegin() from being dereferenced on a new file. A low unknown version such as 0 passes here
    // and is caught by the final check.
    if (!applied.empty() && *applied.rbegin() > OLLAMA_RUNTIME_SCHEMA_VERSION) {
      throw VelloxError("Ollama runtime database was created by a newer Vellox");
    }
    for (const Migration& migration : MIGRATIONS) {
      // Tests each number, not just the highest: a file with only version 2 still gets version 1.
      if (applied.contains(migration.version)) continue;
      std::string_view rest = migration.script;
      while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view piece = rest.substr(0, end);
        if (!only_white_space(piece)) connection.execute(piece);
        // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
        // forever. A script ending in ";" and a newline leaves just that newline as its last
        // piece, which is skipped as white space.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      connection.execute("INSERT INTO schema_migration(version, applied_at) VALUES (?, ?)",
                         {migration.version, utc_now()});
    }
  });
  // Runs after the session has committed, because its separate connection could not see
  // uncommitted version rows.
  require_current_schema();
}

void OllamaRuntimeDatabase::require_current_schema() const {
  // Must come before session(), since connect() would create the missing file. The path itself is
  // not followed if it has become a link since construction; a link is not a regular file and is
  // refused.
  const std::optional<base::FileStatus> status = base::lstat_path(path_);
  if (!status || !status->is_regular()) {
    throw VelloxError("Ollama runtime database is unavailable");
  }
  const std::set<std::int64_t> applied = session([](Connection& connection) {
    try {
      return applied_versions(connection);
    } catch (const base::sqlite::Error&) {
      std::throw_with_nested(VelloxError("Ollama runtime database schema is unavailable"));
    }
  });
  std::set<std::int64_t> expected;
  for (int version = 1; version <= OLLAMA_RUNTIME_SCHEMA_VERSION; ++version) {
    expected.insert(version);
  }
  // Whole sets are compared, so a gap fails as an extra version does: {1} and {0, 1, 2} both
  // differ from {1, 2}.
  if (applied != expected) {
    throw VelloxError("Ollama runtime database schema does not match this helper");
  }
}

}  // namespace vellox::ollama_runtime_database
