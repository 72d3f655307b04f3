/*
 * Keeps a durable record of which attested removals and restores have begun and which are
 * finished, so that a finished attestation cannot be begun again. open checks the path and file,
 * then configure sets up or upgrades the database. A removal goes from begin (pending) to commit
 * (consumed), or is deleted by abort; a restore goes from begin_restore (restoring) to
 * commit_restore (restored) and needs a consumed removal of the same asset. Callers must verify
 * the attestation before begin or begin_restore, which look just at its claims and digest.
 */
#include "vellox-razod-agent/src/stores/coverage/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <limits>
#include <system_error>

#include "base/fs.hpp"

namespace vellox_razod_agent::coverage {
namespace {

namespace sql = base::sqlite;

// The unique index allows one row for an asset and generation, whatever its state, so begin has to
// clear an expired pending row before it can insert another for the same pair.
constexpr std::string_view SCHEMA = R"(
CREATE TABLE coverage_authorization (
  attestation_id TEXT PRIMARY KEY NOT NULL CHECK (length(attestation_id) = 64),
  asset_id TEXT NOT NULL CHECK (length(asset_id) = 64),
  coverage_generation INTEGER NOT NULL CHECK (coverage_generation > 0),
  canonical_sha256 TEXT NOT NULL CHECK (length(canonical_sha256) = 64),
  expires_unix INTEGER NOT NULL CHECK (expires_unix > 0),
  state TEXT NOT NULL CHECK (state IN ('pending', 'consumed')),
  created_unix INTEGER NOT NULL CHECK (created_unix >= 0),
  updated_unix INTEGER NOT NULL CHECK (updated_unix >= created_unix)
) STRICT;
CREATE UNIQUE INDEX coverage_asset_generation_unique
  ON coverage_authorization (asset_id, coverage_generation);
)";

// Separate from SCHEMA because both a new database and one at version 1 need it. It has no unique
// index on asset and generation, so different attestations of one generation can each record a
// restore.
constexpr std::string_view RESTORE_TABLE = R"(
CREATE TABLE coverage_restore (
  attestation_id TEXT PRIMARY KEY NOT NULL CHECK (length(attestation_id) = 64),
  asset_id TEXT NOT NULL CHECK (length(asset_id) = 64),
  coverage_generation INTEGER NOT NULL CHECK (coverage_generation > 0),
  canonical_sha256 TEXT NOT NULL CHECK (length(canonical_sha256) = 64),
  expires_unix INTEGER NOT NULL CHECK (expires_unix > 0),
  state TEXT NOT NULL CHECK (state IN ('restoring', 'restored')),
  created_unix INTEGER NOT NULL CHECK (created_unix >= 0),
  updated_unix INTEGER NOT NULL CHECK (updated_unix >= created_unix)
) STRICT;
)";

constexpr std::int64_t MAX_I64 = std::numeric_limits<std::int64_t>::max();

// SQLite integers are signed: 9223372036854775807 fits, while one more would be cast to a negative
// number and upset the comparisons in the queries.
bool fits(std::uint64_t value) { return value <= static_cast<std::uint64_t>(MAX_I64); }

// No permission bit may be set for group or others: 0600 passes, 0640 leaves 040 and fails.
bool private_to_me(const base::FileStatus& status) {
  return status.owner == ::geteuid() && (status.mode & 077) == 0;
}

// The envelope's canonical bytes and their digest.
CoverageResult<std::string> canonical_digest(const CoverageAttestationEnvelope& envelope) {
  CoverageResult<std::string> bytes = envelope.canonical_bytes();
  if (const auto* error = std::get_if<CoverageError>(&bytes)) return *error;
  return sha256_hex(std::get<std::string>(bytes));
}

// Runs a store operation: a SQLite failure is Storage, and whatever transaction it left open is
// rolled back.
template <class F>
auto guarded(sql::Connection& db, F&& body) -> decltype(body()) {
  try {
    // Only thrown failures are rolled back here; a body that returns an error inside a transaction
    // must roll back itself.
    return body();
  } catch (const std::exception&) {
    sql::rollback_quietly(db);
    return CoverageError::Storage;
  }
}

}  // namespace

CoverageResult<std::unique_ptr<SqliteCoverageAuthorizationStore>>
SqliteCoverageAuthorizationStore::open(const std::filesystem::path& path) {
  // The root path is its own parent and so is refused along with relative and empty paths.
  if (path.empty() || !path.is_absolute() || !path.has_parent_path() ||
      path.parent_path() == path) {
    return CoverageError::UnsafePath;
  }
  try {
    // lstat does not follow links, so a symbolic link in the parent's place is not a directory and
    // is refused.
    const std::optional<base::FileStatus> parent = base::lstat_path(path.parent_path());
    if (!parent || !parent->is_directory() || !private_to_me(*parent)) {
      return CoverageError::UnsafePath;
    }
    const std::optional<base::FileStatus> file = base::lstat_path(path);
    if (file) {
      // A link count above 1 means that the same file has another name, possibly outside the
      // private directory.
      if (!file->is_regular() || !private_to_me(*file) || file->link_count != 1) {
        return CoverageError::UnsafePath;
      }
    } else {
      // Creating the file here sets its mode before SQLite writes to it. O_EXCL makes the call
      // fail if something, even a link, has appeared at the path since the lstat. SQLite treats
      // the empty file as a new database with user_version 0.
      base::open_file(path, O_CREAT | O_EXCL | O_WRONLY, base::PRIVATE_FILE_MODE);
    }
  } catch (const std::system_error&) {
    return CoverageError::UnsafePath;
  }
  std::optional<sql::Connection> db;
  try {
    db.emplace(sql::Connection::open(
        path, sql::OpenOptions{.busy_timeout_ms = 5000, .implicit_transactions = false}));
  } catch (const std::exception&) {
    return CoverageError::Storage;
  }
  std::unique_ptr<SqliteCoverageAuthorizationStore> store(
      new SqliteCoverageAuthorizationStore(path, std::move(*db)));
  if (const auto error = store->configure()) return *error;
  return store;
}

std::optional<CoverageError> SqliteCoverageAuthorizationStore::configure() {
  try {
    db_.set_busy_timeout(5000);
    // synchronous = FULL syncs the log at each commit, so that a recorded state change outlasts a
    // power loss; secure_delete overwrites deleted content with zeros.
    db_.execute_script(
        "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; PRAGMA trusted_schema = OFF; "
        "PRAGMA secure_delete = ON;");
    db_.query_one("PRAGMA journal_mode = WAL");
    const std::int64_t version = db_.query_one("PRAGMA user_version")->operator[](0).integer();
    // 0 is a new file, 1 lacks expires_unix and the restore table, and 2 is current. A higher
    // number means a schema this code does not know.
    if (version > 2) return CoverageError::Corrupt;
    if (version == 0 || version == 1) {
      // Tables and version number change in one transaction; if it is interrupted, the old version
      // stands and the next open repeats the step.
      db_.execute("BEGIN IMMEDIATE");
      if (version == 0) {
        db_.execute_statements(SCHEMA);
      } else {
        // Rows from version 1 get expiry 0, which later queries treat as expired: a pending one
        // can neither be committed nor hold its generation, while a consumed one still holds it.
        // That default is why this check allows 0 and SCHEMA's does not.
        db_.execute_statements(
            "ALTER TABLE coverage_authorization ADD COLUMN expires_unix INTEGER NOT NULL "
            "DEFAULT 0 CHECK (expires_unix >= 0);");
      }
      db_.execute_statements(RESTORE_TABLE);
      db_.execute_statements("PRAGMA user_version = 2;");
      db_.execute("COMMIT");
    }
  } catch (const std::exception&) {
    sql::rollback_quietly(db_);
    return CoverageError::Storage;
  }
  // Comes last because the statements above can bring -wal and -shm into being.
  return harden_sidecars();
}

std::optional<CoverageError> SqliteCoverageAuthorizationStore::harden_sidecars() {
  for (const char* suffix : {"-wal", "-shm"}) {
    // The suffix is added to the full file name: a.sqlite gives a.sqlite-wal.
    std::filesystem::path sidecar = path_;
    sidecar += suffix;
    try {
      const std::optional<base::FileStatus> status = base::lstat_path(sidecar);
      if (!status) continue;
      const base::UniqueFd fd = base::open_file(sidecar, O_RDONLY);
      base::set_permissions_fd(fd.get(), base::PRIVATE_FILE_MODE);
    } catch (const std::system_error&) {
      return CoverageError::Storage;
    }
  }
  return std::nullopt;
}

CoverageResult<BeginOutcome> SqliteCoverageAuthorizationStore::begin(
    const CoverageAttestationEnvelope& envelope, std::uint64_t now) {
  const CoverageClaims& claims = envelope.payload;
  // The second of expiry is already too late: with expires_unix 1000, 999 passes and 1000 is
  // refused.
  if (!claims.authorizes_local_removal || now >= claims.expires_unix) {
    return CoverageError::Unauthorized;
  }
  CoverageResult<std::string> digest = canonical_digest(envelope);
  if (const auto* error = std::get_if<CoverageError>(&digest)) return *error;
  const std::string& hash = std::get<std::string>(digest);
  return guarded(db_, [&]() -> CoverageResult<BeginOutcome> {
    // Takes the write lock before reading, so no other writer can change the rows between the
    // checks below and the insert.
    db_.execute("BEGIN IMMEDIATE");
    const std::optional<sql::Row> row = db_.query_one(
        "SELECT canonical_sha256, state FROM coverage_authorization WHERE attestation_id = ?",
        {claims.attestation_id});
    if (row) {
      // The same id with other content, or one already consumed, is a replay; a pending row with
      // the same digest is an interrupted removal that may go on.
      if ((*row)[0].text() != hash || (*row)[1].text() == "consumed") {
        sql::rollback_quietly(db_);
        return CoverageError::Replay;
      }
      db_.execute("COMMIT");
      return BeginOutcome::Resumed;
    }
    if (!fits(claims.coverage_generation) || !fits(claims.expires_unix) || !fits(now)) {
      sql::rollback_quietly(db_);
      return CoverageError::Storage;
    }
    const auto generation = static_cast<std::int64_t>(claims.coverage_generation);
    const auto at = static_cast<std::int64_t>(now);
    // A pending authorization past its expiry can never be committed, so it no longer holds the
    // asset's generation: otherwise a removal interrupted after its payload went would lock the
    // asset out of every later attestation of that generation, and its restore with it.
    const std::optional<sql::Row> newest = db_.query_one(
        "SELECT max(coverage_generation) FROM coverage_authorization WHERE asset_id = ? AND "
        "(state = 'consumed' OR expires_unix > ?)",
        {claims.asset_id, at});
    // Over no rows max() gives one row holding NULL, which passes. Otherwise the generation must
    // be higher: with 5 on record, 5 and 4 are refused and 6 goes on.
    if (newest && !(*newest)[0].is_null() && (*newest)[0].integer() >= generation) {
      sql::rollback_quietly(db_);
      return CoverageError::Replay;
    }
    // An expired pending row no longer blocks the check above but still occupies the unique index,
    // so without this the insert would fail and surface as Storage.
    db_.execute(
        "DELETE FROM coverage_authorization WHERE asset_id = ? AND coverage_generation = ? AND "
        "state = 'pending' AND expires_unix <= ?",
        {claims.asset_id, generation, at});
    db_.execute(
        "INSERT INTO coverage_authorization (attestation_id, asset_id, coverage_generation, "
        "canonical_sha256, expires_unix, state, created_unix, updated_unix) "
        "VALUES (?, ?, ?, ?, ?, 'pending', ?, ?)",
        {claims.attestation_id, claims.asset_id, generation, hash,
         static_cast<std::int64_t>(claims.expires_unix), at, at});
    db_.execute("COMMIT");
    return BeginOutcome::Started;
  });
}

std::optional<CoverageError> SqliteCoverageAuthorizationStore::commit(
    std::string_view attestation_id, std::uint64_t now) {
  if (!is_hex64(attestation_id)) return CoverageError::InvalidSchema;
  if (!fits(now)) return CoverageError::Storage;
  const CoverageResult<bool> done = guarded(db_, [&]() -> CoverageResult<bool> {
    const auto at = static_cast<std::int64_t>(now);
    // One UPDATE does the test and the change together, so no explicit transaction is needed and
    // two commits cannot both consume the row.
    if (db_.execute("UPDATE coverage_authorization SET state = 'consumed', updated_unix = ? "
                    "WHERE attestation_id = ? AND state = 'pending' AND expires_unix > ?",
                    {at, attestation_id, at}) == 1) {
      return true;
    }
    // No row changed. An id already consumed still counts as success, even after expiry, so a
    // caller that lost its receipt can repeat the commit; an unknown or expired pending id becomes
    // Replay.
    const std::optional<sql::Row> row = db_.query_one(
        "SELECT state FROM coverage_authorization WHERE attestation_id = ?", {attestation_id});
    return row && (*row)[0].text() == "consumed";
  });
  if (const auto* error = std::get_if<CoverageError>(&done)) return *error;
  if (!std::get<bool>(done)) return CoverageError::Replay;
  return std::nullopt;
}

std::optional<CoverageError> SqliteCoverageAuthorizationStore::abort(
    std::string_view attestation_id) {
  if (!is_hex64(attestation_id)) return CoverageError::InvalidSchema;
  const CoverageResult<bool> done = guarded(db_, [&]() -> CoverageResult<bool> {
    // Deleting frees both the id and the generation, so the same attestation can begin again while
    // it is valid. A consumed row is left alone and reported as Replay.
    return db_.execute(
               "DELETE FROM coverage_authorization WHERE attestation_id = ? AND state = 'pending'",
               {attestation_id}) == 1;
  });
  if (const auto* error = std::get_if<CoverageError>(&done)) return *error;
  if (!std::get<bool>(done)) return CoverageError::Replay;
  return std::nullopt;
}

CoverageResult<BeginOutcome> SqliteCoverageAuthorizationStore::begin_restore(
    const CoverageAttestationEnvelope& envelope, std::uint64_t now) {
  const CoverageClaims& claims = envelope.payload;
  if (!claims.authorizes_local_removal || now >= claims.expires_unix) {
    return CoverageError::Unauthorized;
  }
  CoverageResult<std::string> digest = canonical_digest(envelope);
  if (const auto* error = std::get_if<CoverageError>(&digest)) return *error;
  const std::string& hash = std::get<std::string>(digest);
  return guarded(db_, [&]() -> CoverageResult<BeginOutcome> {
    db_.execute("BEGIN IMMEDIATE");
    // Must come before the cast in the comparison below, which would otherwise see a negative
    // generation.
    if (!fits(claims.coverage_generation)) {
      sql::rollback_quietly(db_);
      return CoverageError::Storage;
    }
    const std::optional<sql::Row> consumed = db_.query_one(
        "SELECT max(coverage_generation) FROM coverage_authorization WHERE asset_id = ? AND "
        "state = 'consumed'",
        {claims.asset_id});
    // A pending removal is not enough. The attestation must also be at least as new as the last
    // consumed removal: after generation 5, 5 and 6 are accepted and 4 is Unauthorized.
    if (!consumed || (*consumed)[0].is_null() ||
        (*consumed)[0].integer() > static_cast<std::int64_t>(claims.coverage_generation)) {
      sql::rollback_quietly(db_);
      return CoverageError::Unauthorized;
    }
    const std::optional<sql::Row> row = db_.query_one(
        "SELECT canonical_sha256, state FROM coverage_restore WHERE attestation_id = ?",
        {claims.attestation_id});
    if (row) {
      // Once restored, an attestation cannot open the same restore again; another restore needs a
      // new one.
      if ((*row)[0].text() != hash || (*row)[1].text() == "restored") {
        sql::rollback_quietly(db_);
        return CoverageError::Replay;
      }
      db_.execute("COMMIT");
      return BeginOutcome::Resumed;
    }
    if (!fits(claims.expires_unix) || !fits(now)) {
      sql::rollback_quietly(db_);
      return CoverageError::Storage;
    }
    const auto at = static_cast<std::int64_t>(now);
    db_.execute(
        "INSERT INTO coverage_restore (attestation_id, asset_id, coverage_generation, "
        "canonical_sha256, expires_unix, state, created_unix, updated_unix) "
        "VALUES (?, ?, ?, ?, ?, 'restoring', ?, ?)",
        {claims.attestation_id, claims.asset_id,
         static_cast<std::int64_t>(claims.coverage_generation), hash,
         static_cast<std::int64_t>(claims.expires_unix), at, at});
    db_.execute("COMMIT");
    return BeginOutcome::Started;
  });
}

std::optional<CoverageError> SqliteCoverageAuthorizationStore::commit_restore(
    std::string_view attestation_id, std::uint64_t now) {
  if (!is_hex64(attestation_id)) return CoverageError::InvalidSchema;
  if (!fits(now)) return CoverageError::Storage;
  const CoverageResult<bool> done = guarded(db_, [&]() -> CoverageResult<bool> {
    const auto at = static_cast<std::int64_t>(now);
    // A second call changes no row and so gets Replay. The consumed removal is left in place, so
    // removing the asset again takes a higher generation.
    return db_.execute(
               "UPDATE coverage_restore SET state = 'restored', updated_unix = ? "
               "WHERE attestation_id = ? AND state = 'restoring' AND expires_unix > ?",
               {at, attestation_id, at}) == 1;
  });
  if (const auto* error = std::get_if<CoverageError>(&done)) return *error;
  if (!std::get<bool>(done)) return CoverageError::Replay;
  return std::nullopt;
}

}  // namespace vellox_razod_agent::coverage
