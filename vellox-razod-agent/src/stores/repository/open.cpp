// Preparing the database file, opening the connection, its settings and the schema migrations.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/stores/repository/native_memory.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::repository {
namespace {

// The base table: one row per download, with JSON documents stored as blobs beside their hashes.
// IF NOT EXISTS lets this step run on a file that already has the table but still reports
// user_version 0. The index holds id after created_at, so rows created at the same instant still
// have a fixed order.
constexpr std::string_view MIGRATION_1 = R"sql(CREATE TABLE IF NOT EXISTS download_state (
    id TEXT PRIMARY KEY NOT NULL
        CHECK(length(id) = 32 AND id NOT GLOB '*[^0-9a-f]*'),
    idempotency_key TEXT NOT NULL UNIQUE
        CHECK(length(idempotency_key) BETWEEN 1 AND 200),
    command_json BLOB NOT NULL,
    command_sha256 TEXT NOT NULL
        CHECK(length(command_sha256) = 64),
    record_json BLOB NOT NULL,
    record_sha256 TEXT NOT NULL
        CHECK(length(record_sha256) = 64),
    resolution_json BLOB,
    resolution_sha256 TEXT,
    generation INTEGER NOT NULL DEFAULT 0 CHECK(generation >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK(
        (resolution_json IS NULL AND resolution_sha256 IS NULL)
        OR
        (resolution_json IS NOT NULL AND length(resolution_sha256) = 64)
    )
) STRICT;

CREATE INDEX IF NOT EXISTS download_state_created_idx
ON download_state(created_at, id);
)sql";

// Adds per-asset progress whose state must agree with its byte count. With 100 bytes expected,
// pending means 0, partial means 1 to 99, and the other states need all 100. A verified row must
// carry verified_at and no other state may. Deleting a download removes these rows only while
// foreign_keys is ON, which SETTINGS sees to.
constexpr std::string_view MIGRATION_2 =
    R"sql(ALTER TABLE download_state ADD COLUMN transport_plan_json BLOB;
ALTER TABLE download_state ADD COLUMN transport_plan_sha256 TEXT;

CREATE TABLE asset_progress (
    download_id TEXT NOT NULL
        REFERENCES download_state(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL CHECK(ordinal >= 0),
    kind TEXT NOT NULL
        CHECK(kind IN ('artifact-manifest', 'object-metadata', 'object-payload')),
    transport_id TEXT NOT NULL CHECK(length(transport_id) = 64),
    path TEXT NOT NULL CHECK(length(path) BETWEEN 1 AND 512),
    expected_bytes INTEGER NOT NULL CHECK(expected_bytes >= 0),
    expected_sha256 TEXT NOT NULL CHECK(length(expected_sha256) = 64),
    completed_bytes INTEGER NOT NULL DEFAULT 0 CHECK(completed_bytes >= 0),
    state TEXT NOT NULL
        CHECK(state IN (
            'pending', 'partial', 'complete_unverified', 'verified', 'quarantined'
        )),
    selected_source TEXT,
    attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts >= 0),
    verified_at TEXT,
    generation INTEGER NOT NULL DEFAULT 0 CHECK(generation >= 0),
    PRIMARY KEY(download_id, ordinal),
    UNIQUE(download_id, transport_id),
    UNIQUE(download_id, path),
    CHECK(completed_bytes <= expected_bytes),
    CHECK(selected_source IS NULL OR length(selected_source) BETWEEN 1 AND 200),
    CHECK(
        (state = 'pending' AND completed_bytes = 0)
        OR (state = 'partial' AND completed_bytes > 0 AND completed_bytes < expected_bytes)
        OR (state IN ('complete_unverified', 'verified', 'quarantined')
            AND completed_bytes = expected_bytes)
    ),
    CHECK(
        (state = 'verified' AND verified_at IS NOT NULL)
        OR (state != 'verified' AND verified_at IS NULL)
    )
) STRICT;

CREATE INDEX asset_progress_state_idx
ON asset_progress(download_id, state, ordinal);
)sql";

// Existing rows get active_closure 'transport': SQLite accepts a NOT NULL column on an existing
// table only with a non-null default. Progress follows the same state rules as asset_progress, but
// uniqueness covers the artifact and path together, so one artifact may appear at several paths.
constexpr std::string_view MIGRATION_3 =
    R"sql(ALTER TABLE download_state ADD COLUMN origin_plan_json BLOB;
ALTER TABLE download_state ADD COLUMN origin_plan_sha256 TEXT;
ALTER TABLE download_state ADD COLUMN active_closure TEXT NOT NULL DEFAULT 'transport'
    CHECK(active_closure IN ('transport', 'origin'));

CREATE TABLE origin_file_progress (
    download_id TEXT NOT NULL
        REFERENCES download_state(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL CHECK(ordinal >= 0),
    artifact_id TEXT NOT NULL CHECK(length(artifact_id) = 64),
    path TEXT NOT NULL CHECK(length(path) BETWEEN 1 AND 512),
    origin_path TEXT NOT NULL CHECK(length(origin_path) BETWEEN 1 AND 512),
    expected_bytes INTEGER NOT NULL CHECK(expected_bytes >= 0),
    expected_sha256 TEXT NOT NULL CHECK(length(expected_sha256) = 64),
    xet_file_id TEXT,
    completed_bytes INTEGER NOT NULL DEFAULT 0 CHECK(completed_bytes >= 0),
    state TEXT NOT NULL
        CHECK(state IN (
            'pending', 'partial', 'complete_unverified', 'verified', 'quarantined'
        )),
    selected_adapter TEXT,
    attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts >= 0),
    verified_at TEXT,
    generation INTEGER NOT NULL DEFAULT 0 CHECK(generation >= 0),
    PRIMARY KEY(download_id, ordinal),
    UNIQUE(download_id, artifact_id, path),
    CHECK(completed_bytes <= expected_bytes),
    CHECK(xet_file_id IS NULL OR length(xet_file_id) = 64),
    CHECK(selected_adapter IS NULL OR length(selected_adapter) BETWEEN 1 AND 200),
    CHECK(
        (state = 'pending' AND completed_bytes = 0)
        OR (state = 'partial' AND completed_bytes > 0 AND completed_bytes < expected_bytes)
        OR (state IN ('complete_unverified', 'verified', 'quarantined')
            AND completed_bytes = expected_bytes)
    ),
    CHECK(
        (state = 'verified' AND verified_at IS NOT NULL)
        OR (state != 'verified' AND verified_at IS NULL)
    )
) STRICT;

CREATE INDEX origin_file_progress_state_idx
ON origin_file_progress(download_id, state, ordinal);
)sql";

// Both columns are nullable, so rows written before this step simply hold NULL in them.
constexpr std::string_view MIGRATION_4 =
    R"sql(ALTER TABLE download_state ADD COLUMN signed_resolution_json BLOB;
ALTER TABLE download_state ADD COLUMN signed_resolution_sha256 TEXT;
)sql";

// Entry n - 1 takes a database from version n - 1 to n. New steps go at the end: a database
// already past a step never runs it again, so editing an old entry would leave existing files with
// a different schema. SCHEMA_VERSION must not exceed the array's length, as the loop indexes it
// without a bounds check.
constexpr std::array<std::string_view, 4> MIGRATIONS{MIGRATION_1, MIGRATION_2, MIGRATION_3,
                                                     MIGRATION_4};

// These hold per connection, so they are applied at every open. SQLite ignores a change to
// foreign_keys inside a transaction, so they have to run before the migrations begin theirs.
constexpr std::string_view SETTINGS = R"sql(
                PRAGMA foreign_keys = ON;
                PRAGMA synchronous = FULL;
                PRAGMA trusted_schema = OFF;
                PRAGMA secure_delete = ON;
)sql";

// The byte length of a text or blob, as SQLite 3.43's built-in gives it; the installed library
// may predate it and the size queries of the control documents need it.
void octet_length_function(sqlite3_context* context, int, sqlite3_value** arguments) {
  switch (sqlite3_value_type(arguments[0])) {
    case SQLITE_NULL:
      // NULL stays NULL rather than becoming 0, so a query that adds up sizes must coalesce absent
      // documents.
      sqlite3_result_null(context);
      return;
    case SQLITE_BLOB:
      sqlite3_result_int64(context, sqlite3_value_bytes(arguments[0]));
      return;
    default:
      // Numbers count as the bytes of their text, as the built-in does.
      sqlite3_value_text(arguments[0]);
      // The text conversion has to come first, because the byte count refers to the value's
      // current form. The number 1234 gives 4, and a single é gives 2, where length() would give
      // 1.
      sqlite3_result_int64(context, sqlite3_value_bytes(arguments[0]));
  }
}

void register_octet_length(base::sqlite::Connection& connection) {
  // SQLite encodes 3.43.0 as 3 x 1,000,000 + 43 x 1,000 + 0. From that version on the built-in is
  // used and nothing is registered.
  if (sqlite3_libversion_number() >= 3043000) return;
  // INNOCUOUS keeps the function usable from schema objects even with trusted_schema OFF. It is a
  // scalar function, so the step and final callbacks are null.
  const int rc = sqlite3_create_function_v2(
      connection.handle(), "octet_length", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
      nullptr, octet_length_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(RepositoryError::Storage);
}

// The installed programme's stores keep a rollback journal: their custody refuses a write-ahead
// log beside the database.
bool installed_programme(const RepositoryCustody* custody) {
  // With no custody the answer is false, which selects the write-ahead log.
  if (!custody) return false;
  const std::optional<bool> installed = custody->installed_programme();
  // An empty answer means the custody could not tell. Opening stops here, since guessing could
  // create a log file that the custody refuses.
  if (!installed) fail(RepositoryError::UnsafePath);
  return *installed;
}

// Brings an open connection to the current schema: custody check, settings, journal mode, version
// check, then one transaction per missing step. SQLite errors surface as Storage, custody refusals
// as UnsafePath and a database that is too new as FutureSchema.
void configure_and_migrate(base::sqlite::Connection& connection, const RepositoryCustody* custody) {
  if (custody && !custody->revalidate_repository()) fail(RepositoryError::UnsafePath);
  std::int64_t version = 0;
  try {
    // Set first, so that the statements after it wait up to five seconds for another connection's
    // lock instead of failing at once.
    connection.set_busy_timeout(5000);
    connection.execute_statements(SETTINGS);
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
  // Asked between the two try blocks, so neither handler can turn its UnsafePath into Storage.
  const bool rollback_journal = installed_programme(custody);
  try {
    connection.query_one(rollback_journal ? "PRAGMA journal_mode=DELETE;"
                                          : "PRAGMA journal_mode=WAL;");
    // A newly created database reports 0, which makes every migration run.
    version = connection.query_one("PRAGMA user_version")->operator[](0).integer();
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
  // Checked before the loop, which would otherwise just do nothing and let this code work on
  // tables it does not know.
  if (version > SCHEMA_VERSION) fail(RepositoryError::FutureSchema);
  // Resumes after the last finished step: a database at version 2 starts with step 3, which is
  // MIGRATIONS[2].
  for (std::int64_t step = version + 1; step <= SCHEMA_VERSION; ++step) {
    try {
      // Takes the write lock at the start, so a competing writer shows up here and not halfway
      // through a step.
      connection.execute_statements("BEGIN IMMEDIATE");
      connection.execute_statements(MIGRATIONS[static_cast<std::size_t>(step - 1)]);
      connection.execute_statements("PRAGMA user_version = " + std::to_string(step));
      connection.execute_statements("COMMIT");
    } catch (const std::exception&) {
      // Undoes only the current step. Those committed earlier stay, and the next open carries on
      // from there.
      base::sqlite::rollback_quietly(connection);
      fail(RepositoryError::Storage);
    }
  }
}

}  // namespace

// Makes sure a private database file exists and returns its resolved path. Parent directories and
// an empty file are created when absent, while an existing file is only checked.
std::filesystem::path prepare_database_path(const std::filesystem::path& path) {
  if (path.empty()) fail(RepositoryError::UnsafePath);
  try {
    // Looks at the link itself, because the stat call below follows links and would describe the
    // target.
    const std::optional<base::FileStatus> link = base::lstat_path(path);
    if (link && link->is_symlink()) fail(RepositoryError::UnsafePath);
  } catch (const std::system_error&) {
  }
  struct stat followed {};
  // Any permission for group or others is refused: 0644 & 077 leaves 044, while 0600 leaves 0. A
  // file that does not exist yet makes stat fail and passes on to creation.
  if (::stat(path.c_str(), &followed) == 0 && (followed.st_mode & 077) != 0) {
    fail(RepositoryError::UnsafePath);
  }
  // A bare file name has an empty parent path, which stands for the current directory.
  const std::filesystem::path parent =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  try {
    base::make_directories(parent);
    if (::stat(path.c_str(), &followed) != 0) {
      // Creating the file here, not in SQLite, fixes its mode from the start. O_EXCL makes the
      // call fail if something has appeared at the path since the stat. SQLite treats the
      // resulting zero-byte file as a new database.
      base::UniqueFd created =
          base::open_file(path, O_WRONLY | O_CREAT | O_EXCL, base::PRIVATE_FILE_MODE);
      created.close();
    }
    return base::real_path_strict(path);
  } catch (const RepositoryFailure&) {
    throw;
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
}

SqliteStateRepository::SqliteStateRepository(std::filesystem::path path,
                                             base::sqlite::Connection connection,
                                             std::shared_ptr<const RepositoryCustody> custody)
    : path_(std::move(path)),
      connection_(std::move(connection)),
      custody_(std::move(custody)),
      memory_(std::make_shared<native_memory::NativeRepositoryMemory>()) {}

// Prepares the file, opens it and migrates it, in that order. The repository object is built
// before configuration, so if a later step throws, its destructor cleans up the connection.
SqliteStateRepository SqliteStateRepository::open_selected(
    const std::filesystem::path& path, std::shared_ptr<const RepositoryCustody> custody) {
  const std::filesystem::path canonical = prepare_database_path(path);
  // The lambda lets the connection be initialised from a return value while open errors still
  // become Storage. Implicit transactions are off because the migrations issue their own BEGIN and
  // COMMIT.
  base::sqlite::Connection connection = [&] {
    try {
      return base::sqlite::Connection::open(
          canonical, {.create = true, .uri = true, .implicit_transactions = false});
    } catch (const std::exception&) {
      fail(RepositoryError::Storage);
    }
  }();
  SqliteStateRepository repository(canonical, std::move(connection), std::move(custody));
  // The custody parameter has been moved from by now, so the pointer must come from the
  // repository.
  const RepositoryCustody* held = repository.custody_.get();
  // Runs before any SQL is executed on the connection, and only for an installed programme's
  // custody.
  if (installed_programme(held) && !held->configure_connection(repository.connection_)) {
    fail(RepositoryError::UnsafePath);
  }
  register_octet_length(repository.connection_);
  configure_and_migrate(repository.connection_, held);
  // Checks the custody again after the migrations, so a change during opening stops the repository
  // from being handed out.
  repository.revalidate_or(RepositoryError::UnsafePath);
  return repository;
}

SqliteStateRepository SqliteStateRepository::open_native(
    const std::filesystem::path& path, std::shared_ptr<const RepositoryCustody> custody) {
  // Custody is mandatory here. It must agree before open_selected runs, because that call may
  // already create directories and the file.
  if (!custody || !custody->before_open_repository(path)) fail(RepositoryError::UnsafePath);
  SqliteStateRepository repository = open_selected(path, custody);
  // Asks again now that the database is open, as the first answer only covered the state before
  // it.
  if (!repository.custody_->before_open_repository(path)) fail(RepositoryError::UnsafePath);
  return repository;
}

// Does nothing without custody. The caller chooses the error, so a lost custody can be reported in
// the terms of the operation under way.
void SqliteStateRepository::revalidate_or(RepositoryError error) {
  if (custody_ && !custody_->revalidate_repository()) fail(error);
}

}  // namespace vellox_razod_agent::repository
