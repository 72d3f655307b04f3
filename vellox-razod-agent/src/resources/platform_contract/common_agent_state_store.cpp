/*
 * Keeps the agent's shared state in one SQLite file: product leases, revoked authorities, used
 * nonces, durable mutation records and resource preferences. A store comes either from open, which
 * creates the file and brings its schema up to date, or from open_existing_resource_connection,
 * which creates and upgrades nothing and pins the file with a descriptor. The methods share that
 * one connection and run verify_custody before they touch the tables, so a pinned store stops
 * working once its path names another file. Callers pass the time in as Unix seconds, and database
 * exceptions come back as error values.
 */
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <system_error>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::platform_contract {
namespace {

using Kind = CommonAgentStateError::Kind;
using common_compute_runtime::is_digest_text;
using resource_preferences::CommonResourcePreferences;
using resource_preferences::CommonResourcePreferencesError;
using resource_preferences::CommonResourcePreferencesUpdate;

// Equals 2^53 - 1, the same bound the CHECK on the preferences generation uses. It lies far below
// INT64_MAX, so an expiry that passes it also fits SQLite's signed integer column.
constexpr std::uint64_t LEASE_LIMIT = 9007199254740991ULL;
// Counted in seconds, because it is compared with the difference of two Unix times. An envelope
// issued at 1000 may expire at 1900 at the latest.
constexpr std::uint64_t OPERATION_LIFETIME = 900;

// The version ladder; each step runs in its own write transaction.
constexpr std::array<std::string_view, 6> LADDER = {
    "BEGIN IMMEDIATE;\n"
    "CREATE TABLE common_agent_meta(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    " component_version TEXT NOT NULL, schema_version INTEGER NOT NULL);\n"
    "INSERT INTO common_agent_meta(singleton,component_version,schema_version) "
    "VALUES(1,'1.1.0',1);\n"
    "CREATE TABLE product_leases(namespace TEXT PRIMARY KEY CHECK(namespace IN ('ai','quarn')),"
    " adapter_version INTEGER NOT NULL, audience TEXT NOT NULL, authority_domain TEXT NOT NULL,"
    " session_sha256 TEXT NOT NULL, expires_unix INTEGER NOT NULL,"
    " generation INTEGER NOT NULL CHECK(generation > 0));\n"
    "CREATE TABLE authority_revocations(namespace TEXT NOT NULL CHECK(namespace IN ('ai','quarn')),"
    " authority_id TEXT NOT NULL, revision_id TEXT NOT NULL, revoked_unix INTEGER NOT NULL,"
    " PRIMARY KEY(namespace, authority_id, revision_id));\n"
    "CREATE TABLE replay_nonces(namespace TEXT NOT NULL CHECK(namespace IN ('ai','quarn')),"
    " authority_id TEXT NOT NULL, revision_id TEXT NOT NULL, nonce TEXT NOT NULL,"
    " expires_unix INTEGER NOT NULL, PRIMARY KEY(namespace, authority_id, revision_id, nonce));\n"
    "CREATE TABLE durable_mutations(namespace TEXT NOT NULL CHECK(namespace IN ('ai','quarn')),"
    " mutation_id TEXT NOT NULL, authority_id TEXT NOT NULL, value_sha256 TEXT NOT NULL,"
    " lifecycle TEXT NOT NULL CHECK(lifecycle IN"
    " ('PREPARED','COMMITTED','RECOVERY_REQUIRED','CANCELLED')),"
    " updated_unix INTEGER NOT NULL, PRIMARY KEY(namespace, mutation_id));\n"
    "PRAGMA user_version=1;\n"
    "COMMIT;",
    "BEGIN IMMEDIATE;\n"
    "CREATE TABLE physical_resource_owner(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    " epoch TEXT NOT NULL, boot_sha256 TEXT);\n"
    "CREATE TABLE physical_resource_claims(reservation_id TEXT PRIMARY KEY,"
    " request_json TEXT NOT NULL, owner_epoch TEXT NOT NULL, boot_sha256 TEXT,"
    " lifecycle TEXT NOT NULL CHECK(lifecycle IN"
    " ('RESERVED','STARTING','ACTIVE','RECOVERY_REQUIRED','RELEASED')),"
    " held_json TEXT NOT NULL, custody_sha256 TEXT, revision INTEGER NOT NULL CHECK(revision>0),"
    " updated_unix INTEGER NOT NULL CHECK(updated_unix>=0));\n"
    "UPDATE common_agent_meta SET schema_version=2 WHERE singleton=1;\n"
    "PRAGMA user_version=2;\n"
    "COMMIT;",
    "BEGIN IMMEDIATE;\n"
    "ALTER TABLE physical_resource_claims ADD COLUMN custody_json TEXT;\n"
    "CREATE UNIQUE INDEX physical_resource_native_scope_held\n"
    "         ON physical_resource_claims(custody_sha256)\n"
    "         WHERE custody_json IS NOT NULL AND lifecycle<>'RELEASED';\n"
    "UPDATE physical_resource_claims SET lifecycle='RECOVERY_REQUIRED',revision=revision+1"
    " WHERE lifecycle IN ('STARTING','ACTIVE');\n"
    "UPDATE common_agent_meta SET schema_version=3 WHERE singleton=1;\n"
    "PRAGMA user_version=3;\n"
    "COMMIT;",
    "BEGIN IMMEDIATE;\n"
    "CREATE TABLE common_resource_preferences(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    " generation INTEGER NOT NULL CHECK(generation>=0 AND generation<=9007199254740991),"
    " limits_json TEXT NOT NULL);\n"
    "INSERT INTO common_resource_preferences(singleton,generation,limits_json) VALUES(1,0,"
    "'{\"gpu_enabled\":true,\"maximum_cpu_threads\":null,\"maximum_ram_bytes\":null}' || "
    "char(10));\n"
    "UPDATE common_agent_meta SET schema_version=4 WHERE singleton=1;\n"
    "PRAGMA user_version=4;\n"
    "COMMIT;",
    "BEGIN IMMEDIATE;\n"
    "UPDATE common_agent_meta SET schema_version=5 WHERE singleton=1;\n"
    "PRAGMA user_version=5;\n"
    "COMMIT;",
    "BEGIN IMMEDIATE;\n"
    "DROP INDEX physical_resource_native_scope_held;\n"
    "CREATE UNIQUE INDEX physical_resource_native_scope_held\n"
    "         ON physical_resource_claims(custody_sha256)\n"
    "         WHERE custody_json IS NOT NULL AND lifecycle<>'RELEASED'\n"
    "         AND json_extract(request_json,'$.in_process_memory') IS NOT 1;\n"
    "UPDATE common_agent_meta SET schema_version=6 WHERE singleton=1;\n"
    "PRAGMA user_version=6;\n"
    "COMMIT;",
};

// Looks at whole path components, so a name such as "a..b" passes while "/a/../b" does not.
// existing_directory needs this because its walk by parent_path only shortens the text and would
// not follow what ".." means on disk.
bool has_dot_components(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

// Demands the exact mode and not merely the absence of group and other bits. The mask 07777 keeps
// setuid, setgid and sticky in the comparison, so 01700 fails where 0700 is asked for.
bool private_mode(const base::FileStatus& status, std::uint32_t bits) {
  return status.owner == geteuid() && (status.mode & 07777) == bits;
}

// The leases table holds only this hash and not the session itself, so each lookup must hash the
// given session in the same way. The input is the characters of the session text, not the bytes
// that its hex digits would decode to.
std::string session_digest(std::string_view session) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(session.data()), session.size()));
}

// SQLite integers are signed 64-bit. An unsigned time above INT64_MAX has no faithful form there,
// so callers refuse it before they bind it.
bool fits_signed(std::uint64_t value) { return value <= static_cast<std::uint64_t>(INT64_MAX); }

// An absent row and a value of another type both give nullopt, which callers report as Storage,
// apart from a real version number such as 0.
std::optional<std::int64_t> integer_pragma(base::sqlite::Connection& connection,
                                           std::string_view pragma) {
  const auto row = connection.query_one(pragma);
  if (!row || !(*row)[0].is_integer()) return std::nullopt;
  return (*row)[0].integer();
}

std::optional<std::string> text_pragma(base::sqlite::Connection& connection,
                                       std::string_view pragma) {
  const auto row = connection.query_one(pragma);
  if (!row || !(*row)[0].is_text()) return std::nullopt;
  return (*row)[0].text();
}

// With implicit transactions off, a lone statement commits by itself. Work that spans several
// statements must send its own BEGIN and COMMIT, as authorize_operation and
// update_resource_preferences do.
base::sqlite::OpenOptions connection_options(bool create) {
  return base::sqlite::OpenOptions{.read_only = false,
                                   .create = create,
                                   .busy_timeout_ms = BUSY_TIMEOUT_MS,
                                   .implicit_transactions = false,
                                   .through_fs = true};
}

// Uses lstat so that a symbolic link is judged as a link and fails the regular-file test instead
// of being followed. A link count other than 1 is refused too, since a second hard link would let
// the same data be reached under another name. A missing file is Storage, while one of the wrong
// kind, owner or mode is UnsafePath.
std::optional<CommonAgentStateError> private_file_status(const std::filesystem::path& path) {
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(path);
  } catch (const std::exception&) {
    return Kind::Storage;
  }
  if (!status) return Kind::Storage;
  if (!status->is_regular() || status->link_count != 1 || !private_mode(*status, 0600)) {
    return Kind::UnsafePath;
  }
  return std::nullopt;
}

}  // namespace

// Creates the directory if needed, but only after the existing part of the path has been checked.
// Missing components are accepted at first because make_directories will add them. A directory
// that already exists with another owner or mode is refused and not repaired.
StateError ensure_private_directory(const std::filesystem::path& directory) {
  if (directory.empty()) return Kind::UnsafePath;
  for (const auto& part : directory) {
    if (part == "..") return Kind::UnsafePath;
  }
  try {
    // For "/a/b/c" this visits "/a/b/c", "/a/b", "/a" and "/", and ends there because the root is
    // its own parent. For the relative "a/b" it ends at "a", whose parent is empty. Since lstat
    // does not follow links, a symbolic link anywhere on the way counts as not a directory.
    for (std::filesystem::path at = directory;; at = at.parent_path()) {
      const std::optional<base::FileStatus> status = base::lstat_path(at);
      if (status && !status->is_directory()) return Kind::UnsafePath;
      if (at == at.parent_path() || at.parent_path().empty()) break;
    }
  } catch (const std::exception&) {
    return Kind::UnsafePath;
  }
  try {
    if (!base::lstat_path(directory)) base::make_directories(directory, 0700);
  } catch (const std::exception&) {
    return Kind::Storage;
  }
  // Looks again after the creation step, so the final test judges what is really on disk, whether
  // it was just made or was there before.
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(directory);
  } catch (const std::exception&) {
    return Kind::Storage;
  }
  if (!status) return Kind::Storage;
  if (!status->is_directory() || !private_mode(*status, 0700)) return Kind::UnsafePath;
  return std::nullopt;
}

StateError validate_private_file(const std::filesystem::path& path) {
  return private_file_status(path);
}

// The strict counterpart of ensure_private_directory: it creates nothing, takes absolute paths
// only, and wants each ancestor to exist as a real directory. Only the last directory must be
// owned by this user with mode 0700; the ones above it, such as "/", may have other owners and
// modes.
StateError existing_directory(const std::filesystem::path& directory) {
  if (!directory.is_absolute() || has_dot_components(directory)) return Kind::UnsafePath;
  try {
    for (std::filesystem::path at = directory;; at = at.parent_path()) {
      const std::optional<base::FileStatus> status = base::lstat_path(at);
      if (!status || !status->is_directory()) return Kind::UnsafePath;
      if (at == at.parent_path()) break;
    }
    const std::optional<base::FileStatus> status = base::lstat_path(directory);
    if (!status || !private_mode(*status, 0700)) return Kind::UnsafePath;
  } catch (const std::exception&) {
    return Kind::UnsafePath;
  }
  return std::nullopt;
}

// Confirms that the path still leads to the file held open by the descriptor. The directory and
// the file's own attributes are checked first, then the two identities are compared.
StateError ExistingDatabase::verify() const {
  if (const auto error = existing_directory(path_.parent_path())) return error;
  if (const auto error = private_file_status(path_)) return error;
  try {
    const base::FileStatus pinned = base::stat_fd(fd_.get());
    const std::optional<base::FileStatus> named = base::lstat_path(path_);
    // If the file was replaced by a rename, the descriptor still refers to the old file while the
    // name gives the new one, so the identities differ. A link count of 0 means the pinned file
    // was unlinked, and 2 or more means it has gained another name.
    if (!named || named->identity() != pinned.identity() || pinned.link_count != 1) {
      return Kind::UnsafePath;
    }
  } catch (const std::exception&) {
    return Kind::UnsafePath;
  }
  return std::nullopt;
}

// ---- Opening
// -------------------------------------------------------------------------------------

std::unique_ptr<CommonAgentStateStore> CommonAgentStateStore::open(std::filesystem::path path,
                                                                   CommonAgentStateError& error) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent and a path ending in a slash has no file name; both are refused
  // before anything on disk is touched.
  if (parent.empty() || path.filename().empty()) {
    error = Kind::UnsafePath;
    return nullptr;
  }
  try {
    // An entry of any kind with this name beside the database blocks the opening, even a dangling
    // link, because lstat reports the link itself. The test runs before the directory and the file
    // are created, so a refused open leaves nothing new behind.
    if (base::lstat_path(parent / "native-pool")) {
      error = Kind::InvalidTransition;
      return nullptr;
    }
  } catch (const std::exception&) {
    error = Kind::UnsafePath;
    return nullptr;
  }
  if (const auto failure = ensure_private_directory(parent)) {
    error = *failure;
    return nullptr;
  }
  std::error_code exists_error;
  // exists also answers false when it fails, with the reason left in exists_error. The code then
  // tries to create the file, and O_EXCL makes that attempt fail with Storage if something already
  // has the name, including a dangling link.
  if (!std::filesystem::exists(path, exists_error)) {
    try {
      // The file is created here and not left to SQLite, so that it has mode 0600 from the start.
      base::UniqueFd fd = base::open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600);
      base::sync_fd(fd.get());
      // The umask can take bits away from the mode given to open_file. Setting the mode outright
      // makes it exactly 0600, which private_file_status below insists on.
      base::set_permissions_fd(fd.get(), 0600);
      fd.close();
    } catch (const std::exception&) {
      error = Kind::Storage;
      return nullptr;
    }
  }
  if (const auto failure = private_file_status(path)) {
    error = *failure;
    return nullptr;
  }
  try {
    base::sqlite::Connection connection =
        base::sqlite::Connection::open(path, connection_options(true));
    // A freshly created empty file reports version 0, so it takes the same way through the ladder
    // as an old database and needs no case of its own.
    const std::optional<std::int64_t> version = integer_pragma(connection, "PRAGMA user_version");
    if (!version) {
      error = Kind::Storage;
      return nullptr;
    }
    // Versions 0 to 6 go on: 6 is the top of the ladder and runs no step. The value is signed, so
    // a negative one is turned away as well before it can be used as an index.
    if (*version >= 7 || *version < 0) {
      error = Kind::FutureSchema;
      return nullptr;
    }
    if (const auto frozen = physical_resources::verify_ordinary_open_not_frozen(connection)) {
      error = *frozen == physical_resources::ResourceError::InvalidTransition
                  ? Kind::InvalidTransition
                  : Kind::Storage;
      return nullptr;
    }
    // EXTRA is FULL plus a flush of the folder once the journal is unlinked: in this journal mode
    // the unlink is the commit, and without that flush a power cut can bring the journal back
    // and roll a reported commit away.
    connection.execute_script(
        "PRAGMA journal_mode=DELETE; PRAGMA journal_size_limit=0; PRAGMA foreign_keys=ON; "
        "PRAGMA synchronous=EXTRA; PRAGMA temp_store=MEMORY;");
    // The stored version is the index of the next step. At version 4 the loop runs LADDER[4] and
    // LADDER[5], which set the version to 5 and then 6. Each step raises user_version in the same
    // transaction as its tables, so an interrupted upgrade resumes at the first step that did not
    // commit.
    for (std::size_t step = static_cast<std::size_t>(*version); step < LADDER.size(); ++step) {
      if (!physical_resources::execute_ordinary_schema_batch(connection, LADDER[step])) {
        // A failed step does not tell why it failed, so the freeze check is asked again: if it now
        // objects, the answer is InvalidTransition, otherwise the failure is an ordinary Storage
        // error.
        error = physical_resources::verify_ordinary_open_not_frozen(connection)
                    ? Kind::InvalidTransition
                    : Kind::Storage;
        return nullptr;
      }
    }
    // Runs on each open, also when the version was already 6 and the loop did nothing.
    if (!physical_resources::ensure_ordinary_active_claim_index(connection)) {
      error = Kind::Storage;
      return nullptr;
    }
    // Repeats the check made before the upgrade, so that a freeze which arrived while the steps
    // ran still stops the store from being handed out.
    if (physical_resources::verify_ordinary_open_not_frozen(connection)) {
      error = Kind::InvalidTransition;
      return nullptr;
    }
    // SQLite opened the file by its name after the first check, so the name is checked once more
    // before the store is returned.
    if (const auto failure = validate_private_file(path)) {
      error = *failure;
      return nullptr;
    }
    // The null pin marks a store without a held descriptor. verify_custody then has nothing to
    // compare and reports no error.
    return std::unique_ptr<CommonAgentStateStore>(
        new CommonAgentStateStore(std::move(path), std::move(connection), nullptr));
  } catch (const std::exception&) {
    error = Kind::Storage;
    return nullptr;
  }
}

// Opens a database that must already exist, be private and have exactly the expected schema. The
// descriptor is taken before SQLite opens the path and verified both before and after, so a file
// swapped in between is noticed by the second check.
std::unique_ptr<CommonAgentStateStore> CommonAgentStateStore::open_existing_resource_connection(
    const std::filesystem::path& path, CommonAgentStateError& error) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) {
    error = Kind::UnsafePath;
    return nullptr;
  }
  if (const auto failure = existing_directory(parent)) {
    error = *failure;
    return nullptr;
  }
  if (const auto failure = private_file_status(path)) {
    error = *failure;
    return nullptr;
  }
  std::unique_ptr<ExistingDatabase> pinned;
  try {
    // The descriptor is never used to read the contents. Holding it keeps the file's identity from
    // being reused, so a later comparison with the path stays meaningful.
    pinned = std::make_unique<ExistingDatabase>(base::open_file(path, O_RDONLY), path);
  } catch (const std::exception&) {
    error = Kind::UnsafePath;
    return nullptr;
  }
  if (const auto failure = pinned->verify()) {
    error = *failure;
    return nullptr;
  }
  try {
    // Passes false for create, so a file that has vanished since the checks gives an error and not
    // a new, empty database.
    base::sqlite::Connection connection =
        base::sqlite::Connection::open(path, connection_options(false));
    const std::optional<std::int64_t> version = integer_pragma(connection, "PRAGMA user_version");
    if (!version) {
      error = Kind::Storage;
      return nullptr;
    }
    // A lower version gets FutureSchema here as well, unlike in open, which would upgrade it.
    if (*version != STATE_SCHEMA) {
      error = Kind::FutureSchema;
      return nullptr;
    }
    // The mode is only read, not set as in open. WAL mode is recorded in the database file, so a
    // file left in it is refused here. A missing or non-text answer also differs from "delete" and
    // is refused.
    if (text_pragma(connection, "PRAGMA journal_mode") != "delete") {
      error = Kind::Storage;
      return nullptr;
    }
    // These settings belong to the connection and are not stored in the file, so what an earlier
    // open did does not carry over.
    connection.execute_script(
        "PRAGMA foreign_keys=ON; PRAGMA synchronous=EXTRA; PRAGMA temp_store=MEMORY;");
    std::unique_ptr<CommonAgentStateStore> store(
        new CommonAgentStateStore(path, std::move(connection), std::move(pinned)));
    if (const auto failure = store->verify_custody()) {
      error = *failure;
      return nullptr;
    }
    return store;
  } catch (const std::exception&) {
    error = Kind::Storage;
    return nullptr;
  }
}

// Success for a store from open means only that there is no pin to check; the comparison happens
// just for pinned stores.
StateError CommonAgentStateStore::verify_custody() const {
  return pinned_ ? pinned_->verify() : std::nullopt;
}

StateError CommonAgentStateStore::verify_existing_resource_state() {
  if (!pinned_) return Kind::UnsafePath;
  if (const auto failure = pinned_->verify()) return failure;
  try {
    const auto version = integer_pragma(connection_, "PRAGMA user_version");
    if (!version) return Kind::Storage;
    if (*version != STATE_SCHEMA) return Kind::FutureSchema;
    if (text_pragma(connection_, "PRAGMA journal_mode") != "delete") return Kind::Storage;
  } catch (const std::exception&) {
    return Kind::Storage;
  }
  return verify_custody();
}

// ---- Leases
// --------------------------------------------------------------------------------------

std::optional<ProductLeaseSnapshot> CommonAgentStateStore::record_owner_lease(
    CommonAgentProduct product, std::string_view member_session, std::uint64_t expires_unix,
    CommonAgentStateError& error) {
  if (!is_digest_text(member_session)) {
    error = Kind::InvalidSession;
    return std::nullopt;
  }
  // The lower limit of 1 matters to the read at the end: an expiry of 0 could not be greater than
  // the smallest possible now, and the new lease would not be found.
  if (expires_unix < 1 || expires_unix > LEASE_LIMIT) {
    error = Kind::InvalidLease;
    return std::nullopt;
  }
  if (const auto failure = verify_custody()) {
    error = *failure;
    return std::nullopt;
  }
  const ProductAdapterContract contract = ProductAdapterContract::canonical(product);
  try {
    // The namespace is the primary key, so each product has at most one lease. A new owner
    // replaces the old one whether or not the old lease has expired, and the generation grows by
    // one: the first lease gets 1, the next 2. A holder can thus tell that its lease was replaced.
    connection_.execute(
        "INSERT INTO product_leases(namespace,adapter_version,audience,authority_domain,"
        "session_sha256,expires_unix,generation) VALUES(?1,?2,?3,?4,?5,?6,1) "
        "ON CONFLICT(namespace) DO UPDATE SET adapter_version=excluded.adapter_version,"
        "audience=excluded.audience,authority_domain=excluded.authority_domain,"
        "session_sha256=excluded.session_sha256,expires_unix=excluded.expires_unix,"
        "generation=generation+1",
        {physical_resources::product_text(product), contract.adapter_version, contract.audience,
         contract.authority_domain, session_digest(member_session), expires_unix});
  } catch (const std::exception&) {
    error = Kind::Storage;
    return std::nullopt;
  }
  StateError read_error;
  // Reads the row back through lease, which returns only unexpired ones, so it needs a now below
  // the expiry. An expiry of 5000 is read with 4100. An expiry of 500 is read with 0, because
  // subtracting 900 would wrap around.
  auto snapshot = lease(product, expires_unix < 900 ? 0 : expires_unix - 900, read_error);
  // No row and no read error means the lease was gone by the time it was read, which is reported
  // as Storage so that an empty answer always carries an error.
  if (!snapshot) error = read_error.value_or(Kind::Storage);
  return snapshot;
}

// An empty answer has two meanings: with error unset there is no live lease, with error set the
// read failed. The expiry is exclusive, so a lease that expires at 1000 is live at 999 and no
// longer at 1000.
std::optional<ProductLeaseSnapshot> CommonAgentStateStore::lease(CommonAgentProduct product,
                                                                 std::uint64_t now,
                                                                 StateError& error) {
  error.reset();
  if (!fits_signed(now)) {
    error = Kind::Clock;
    return std::nullopt;
  }
  if ((error = verify_custody())) return std::nullopt;
  try {
    const auto row = connection_.query_one(
        "SELECT adapter_version,audience,authority_domain,expires_unix,generation FROM "
        "product_leases WHERE namespace=?1 AND expires_unix>?2",
        {physical_resources::product_text(product), now});
    if (!row) return std::nullopt;
    const std::int64_t adapter = (*row)[0].integer();
    const std::int64_t expires = (*row)[3].integer();
    const std::int64_t generation = (*row)[4].integer();
    // A negative number would turn into a huge unsigned one in the casts below, so such a row is
    // treated as damaged.
    if (adapter < 0 || expires < 0 || generation < 0) {
      error = Kind::Storage;
      return std::nullopt;
    }
    // The adapter version, audience and domain are those stored when the lease was recorded, while
    // state_prefix is not in the table and comes from the current contract.
    return ProductLeaseSnapshot{
        .adapter_version = static_cast<std::uint64_t>(adapter),
        .audience = (*row)[1].text(),
        .authority_domain = (*row)[2].text(),
        .expires_unix = static_cast<std::uint64_t>(expires),
        .generation = static_cast<std::uint64_t>(generation),
        .product = product,
        .state_prefix = ProductAdapterContract::canonical(product).state_namespace};
  } catch (const std::exception&) {
    error = Kind::Storage;
    return std::nullopt;
  }
}

// A wrong session, an expired lease and no lease at all each give false; nullopt is kept for bad
// input and failed reads. The conditions are the same as in detach, so a session that is
// authorized at a given time can also detach at that time.
std::optional<bool> CommonAgentStateStore::session_authorized(CommonAgentProduct product,
                                                              std::string_view member_session,
                                                              std::uint64_t now,
                                                              CommonAgentStateError& error) {
  if (!is_digest_text(member_session)) {
    error = Kind::InvalidSession;
    return std::nullopt;
  }
  if (!fits_signed(now)) {
    error = Kind::Clock;
    return std::nullopt;
  }
  if (const auto failure = verify_custody()) {
    error = *failure;
    return std::nullopt;
  }
  try {
    const auto row = connection_.query_one(
        "SELECT EXISTS(SELECT 1 FROM product_leases WHERE namespace=?1 AND session_sha256=?2 AND "
        "expires_unix>?3)",
        {physical_resources::product_text(product), session_digest(member_session), now});
    return row && (*row)[0].is_integer() && (*row)[0].integer() != 0;
  } catch (const std::exception&) {
    error = Kind::Storage;
    return std::nullopt;
  }
}

// The ownership test is part of the DELETE itself, so no other writer can change the lease between
// the test and the removal.
StateError CommonAgentStateStore::detach(CommonAgentProduct product,
                                         std::string_view member_session, std::uint64_t now) {
  if (!is_digest_text(member_session)) return Kind::InvalidSession;
  if (!fits_signed(now)) return Kind::Clock;
  if (const auto failure = verify_custody()) return failure;
  try {
    const std::int64_t removed = connection_.execute(
        "DELETE FROM product_leases WHERE namespace=?1 AND session_sha256=?2 AND expires_unix>?3",
        {physical_resources::product_text(product), session_digest(member_session), now});
    // The primary key allows one match at most. Zero covers a foreign session, an expired lease
    // and a missing one, which the caller cannot tell apart.
    if (removed != 1) return Kind::Unauthorized;
  } catch (const std::exception&) {
    return Kind::Storage;
  }
  return std::nullopt;
}

// ---- Operation authority
// -------------------------------------------------------------------------

std::optional<ProductOperationAuthorizationReceipt> CommonAgentStateStore::authorize_operation(
    const ProductOperationAuthorizationRequest& request, std::uint64_t now,
    CommonAgentStateError& error) {
  if (request.format != "vellox-common-agent-operation-request" || request.version != 1) {
    error = CommonAgentStateError::contract(CommonAgentContractError::InvalidOperation);
    return std::nullopt;
  }
  const ProductAuthorityBinding& binding = request.authority;
  // The authority is checked before the envelope because the envelope is then measured against it,
  // field by field.
  if (!binding.validate(now)) {
    error = CommonAgentStateError::contract(CommonAgentContractError::InvalidAuthority);
    return std::nullopt;
  }
  const ProductOperationEnvelope& envelope = request.operation;
  const ProductAdapterContract contract = ProductAdapterContract::canonical(binding.product);
  // An expiry at or before the issue time gives 0, which avoids unsigned wrap-around. That 0
  // passes the lifetime limit, but such an envelope still fails, since no now can be at or after
  // the issue time and also before the expiry.
  const std::uint64_t envelope_life = envelope.expires_unix > envelope.issued_unix
                                          ? envelope.expires_unix - envelope.issued_unix
                                          : 0;
  // The envelope must repeat the authority's identity and lie inside its time window. With an
  // authority valid from 1000 to 5000, an envelope issued at 1200 may expire at 2100 and is
  // accepted from 1200 to 2099. An expiry of 2101 makes its life 901 and it is refused.
  const bool envelope_sound =
      envelope.format == "vellox-common-agent-operation" && envelope.version == 1 &&
      envelope.product == binding.product && envelope.adapter_version == binding.adapter_version &&
      envelope.audience == binding.audience &&
      envelope.authority_domain == binding.authority_domain &&
      envelope.authority_id == binding.authority_id &&
      envelope.revision_id == binding.revision_id && contract.permits(envelope.operation_schema) &&
      is_digest_text(envelope.nonce) && binding.issued_unix <= envelope.issued_unix &&
      envelope.issued_unix <= now && now < envelope.expires_unix &&
      envelope.expires_unix <= binding.expires_unix && envelope_life <= OPERATION_LIFETIME;
  if (!envelope_sound) {
    error = CommonAgentStateError::contract(CommonAgentContractError::InvalidOperation);
    return std::nullopt;
  }
  if (const auto failure = verify_custody()) {
    error = *failure;
    return std::nullopt;
  }
  if (!fits_signed(now) || !fits_signed(envelope.expires_unix)) {
    error = Kind::Clock;
    return std::nullopt;
  }
  const std::string_view product = physical_resources::product_text(binding.product);
  try {
    connection_.execute("BEGIN");
    // A nonce may go once its envelope has expired, because the time test above already refuses
    // that envelope: both treat now equal to the expiry as too late. As the first write of the
    // transaction it also takes the write lock, so no other connection can add a revocation
    // between the check below and the nonce insert.
    connection_.execute("DELETE FROM replay_nonces WHERE expires_unix<=?1", {now});
    const auto revoked = connection_.query_one(
        "SELECT 1 FROM authority_revocations WHERE namespace=?1 AND authority_id=?2 AND "
        "revision_id=?3",
        {product, binding.authority_id, binding.revision_id});
    // The rollback also brings back the expired nonces just deleted; the next accepted operation
    // removes them.
    if (revoked) {
      base::sqlite::rollback_quietly(connection_);
      error = Kind::Revoked;
      return std::nullopt;
    }
    // The primary key over namespace, authority, revision and nonce does the replay test. A
    // repeated nonce inserts nothing, so the count is 0, while the same nonce under another
    // revision is a new row.
    const std::int64_t inserted = connection_.execute(
        "INSERT OR IGNORE INTO replay_nonces(namespace,authority_id,revision_id,nonce,"
        "expires_unix) VALUES(?1,?2,?3,?4,?5)",
        {product, envelope.authority_id, envelope.revision_id, envelope.nonce,
         envelope.expires_unix});
    if (inserted == 0) {
      base::sqlite::rollback_quietly(connection_);
      error = Kind::Replay;
      return std::nullopt;
    }
    // The receipt is built only after this commit, so an operation is not reported as accepted
    // unless its nonce has been stored.
    connection_.execute("COMMIT");
  } catch (const std::exception&) {
    base::sqlite::rollback_quietly(connection_);
    error = Kind::Storage;
    return std::nullopt;
  }
  return ProductOperationAuthorizationReceipt{.accepted_unix = now,
                                              .authority_id = binding.authority_id,
                                              .nonce = envelope.nonce,
                                              .product = binding.product,
                                              .revision_id = binding.revision_id};
}

// Records the revocation without asking whether the authority was ever seen, so one can be revoked
// before its first use. Repeating the request succeeds and adds no row: the table keeps the time
// of the first call, while the receipt carries the now of this one.
std::optional<ProductAuthorityRevocationReceipt> CommonAgentStateStore::revoke_authority(
    const ProductAuthorityRevocationRequest& request, std::uint64_t now,
    CommonAgentStateError& error) {
  if (request.format != "vellox-common-agent-revocation-request" || request.version != 1 ||
      !valid_identifier(request.authority_id) || !valid_identifier(request.revision_id)) {
    error = Kind::InvalidRecord;
    return std::nullopt;
  }
  if (!fits_signed(now)) {
    error = Kind::Clock;
    return std::nullopt;
  }
  if (const auto failure = verify_custody()) {
    error = *failure;
    return std::nullopt;
  }
  try {
    connection_.execute(
        "INSERT OR IGNORE INTO authority_revocations(namespace,authority_id,revision_id,"
        "revoked_unix) VALUES(?1,?2,?3,?4)",
        {physical_resources::product_text(request.product), request.authority_id,
         request.revision_id, now});
  } catch (const std::exception&) {
    error = Kind::Storage;
    return std::nullopt;
  }
  return ProductAuthorityRevocationReceipt{.authority_id = request.authority_id,
                                           .product = request.product,
                                           .revision_id = request.revision_id,
                                           .revoked_unix = now};
}

// ---- Durable mutations
// ---------------------------------------------------------------------------

std::optional<DurableMutationRecord> CommonAgentStateStore::mutation(CommonAgentProduct product,
                                                                     std::string_view mutation_id,
                                                                     StateError& error) {
  // As in lease, an empty answer with error unset means that there is no such record. Clearing it
  // first keeps an old error in the caller's variable from being read as a failure.
  error.reset();
  if ((error = verify_custody())) return std::nullopt;
  try {
    const auto row = connection_.query_one(
        "SELECT authority_id,value_sha256,lifecycle,updated_unix FROM durable_mutations WHERE "
        "namespace=?1 AND mutation_id=?2",
        {physical_resources::product_text(product), mutation_id});
    if (!row) return std::nullopt;
    const auto lifecycle = mutation_lifecycle_from_text((*row)[2].text());
    const std::int64_t updated = (*row)[3].integer();
    // Text that does not map to a known lifecycle, or a negative time, marks the row as damaged;
    // it is not passed on as a record.
    if (!lifecycle || updated < 0) {
      error = Kind::Storage;
      return std::nullopt;
    }
    return DurableMutationRecord{.authority_id = (*row)[0].text(),
                                 .lifecycle = *lifecycle,
                                 .mutation_id = std::string(mutation_id),
                                 .product = product,
                                 .updated_unix = static_cast<std::uint64_t>(updated),
                                 .value_sha256 = (*row)[1].text()};
  } catch (const std::exception&) {
    error = Kind::Storage;
    return std::nullopt;
  }
}

// Safe to repeat: the same id with the same authority and value returns the stored record in
// whatever lifecycle it has reached, so a late retry may get a COMMITTED one back. The same id
// with another authority or value is a Conflict, and the stored row stays as it was.
std::optional<DurableMutationRecord> CommonAgentStateStore::prepare_durable_mutation(
    const DurableMutationPrepareRequest& request, std::uint64_t now, CommonAgentStateError& error) {
  if (request.format != "vellox-common-agent-mutation-prepare" || request.version != 1 ||
      !valid_identifier(request.mutation_id) || !valid_identifier(request.authority_id) ||
      !is_digest_text(request.value_sha256)) {
    error = Kind::InvalidRecord;
    return std::nullopt;
  }
  StateError read_error;
  if (auto existing = mutation(request.product, request.mutation_id, read_error)) {
    if (existing->authority_id == request.authority_id &&
        existing->value_sha256 == request.value_sha256) {
      return existing;
    }
    error = Kind::Conflict;
    return std::nullopt;
  }
  // Only here is it clear whether the empty lookup meant a missing record or a failed read.
  // Without this test a failed read would go on to the insert.
  if (read_error) {
    error = *read_error;
    return std::nullopt;
  }
  if (!fits_signed(now)) {
    error = Kind::Clock;
    return std::nullopt;
  }
  try {
    // If another connection stores the same id after the lookup above, the primary key refuses
    // this insert and the call ends in Storage; the other row is not overwritten.
    connection_.execute(
        "INSERT INTO durable_mutations(namespace,mutation_id,authority_id,value_sha256,lifecycle,"
        "updated_unix) VALUES(?1,?2,?3,?4,'PREPARED',?5)",
        {physical_resources::product_text(request.product), request.mutation_id,
         request.authority_id, request.value_sha256, now});
  } catch (const std::exception&) {
    error = Kind::Storage;
    return std::nullopt;
  }
  // Returns the row as stored and not a copy of the request, so the caller sees the lifecycle and
  // time that later calls will see.
  auto stored = mutation(request.product, request.mutation_id, read_error);
  if (!stored) error = read_error.value_or(Kind::Storage);
  return stored;
}

std::optional<DurableMutationRecord> CommonAgentStateStore::transition_durable_mutation(
    const DurableMutationTransitionRequest& request, std::uint64_t now,
    CommonAgentStateError& error) {
  if (request.format != "vellox-common-agent-mutation-transition" || request.version != 1) {
    error = Kind::InvalidRecord;
    return std::nullopt;
  }
  StateError read_error;
  std::optional<DurableMutationRecord> current =
      mutation(request.product, request.mutation_id, read_error);
  // Without a read error the record simply does not exist, hence NotFound as the default.
  if (!current) {
    error = read_error.value_or(Kind::NotFound);
    return std::nullopt;
  }
  // Asking for the present lifecycle succeeds without a write and leaves updated_unix alone. It
  // comes before the rule check, so a repeated request is not judged as a transition from a state
  // to itself.
  if (current->lifecycle == request.lifecycle) return current;
  if (!mutation_transition_allowed(current->lifecycle, request.lifecycle)) {
    error = Kind::InvalidTransition;
    return std::nullopt;
  }
  if (!fits_signed(now)) {
    error = Kind::Clock;
    return std::nullopt;
  }
  try {
    connection_.execute(
        "UPDATE durable_mutations SET lifecycle=?1,updated_unix=?2 WHERE namespace=?3 AND "
        "mutation_id=?4",
        {lifecycle_text(request.lifecycle), now, physical_resources::product_text(request.product),
         request.mutation_id});
  } catch (const std::exception&) {
    error = Kind::Storage;
    return std::nullopt;
  }
  auto stored = mutation(request.product, request.mutation_id, read_error);
  if (!stored) error = read_error.value_or(Kind::Storage);
  return stored;
}

// Marks the mutations still in PREPARED, for all products at once since there is no namespace
// condition, and returns how many rows changed. A second call right after it returns 0. The
// records are kept, and transition_durable_mutation decides where they can go from there.
std::optional<std::uint64_t> CommonAgentStateStore::recover_incomplete_mutations(
    std::uint64_t now, CommonAgentStateError& error) {
  if (!fits_signed(now)) {
    error = Kind::Clock;
    return std::nullopt;
  }
  if (const auto failure = verify_custody()) {
    error = *failure;
    return std::nullopt;
  }
  try {
    return static_cast<std::uint64_t>(connection_.execute(
        "UPDATE durable_mutations SET lifecycle='RECOVERY_REQUIRED',updated_unix=?1 WHERE "
        "lifecycle='PREPARED'",
        {now}));
  } catch (const std::exception&) {
    error = Kind::Storage;
    return std::nullopt;
  }
}

// ---- Preferences
// ---------------------------------------------------------------------------------

std::optional<CommonResourcePreferences> CommonAgentStateStore::resource_preferences(
    CommonResourcePreferencesError& error) {
  // Set in advance so that each empty answer below already has its reason. It stays set on success
  // too, so callers must judge by the returned value and not by the error.
  error = CommonResourcePreferencesError::Unavailable;
  if (verify_custody()) return std::nullopt;
  return resource_preferences::read_preferences(connection_);
}

// Compares the generation before it writes. Suppose 4 is expected. A stored 4 with other limits is
// updated and becomes 5, and a stored 4 with equal limits is returned unchanged. A stored 5 with
// equal limits counts as this same update already done. Anything else is a GenerationConflict.
std::optional<CommonResourcePreferences> CommonAgentStateStore::update_resource_preferences(
    const CommonResourcePreferencesUpdate& update, CommonResourcePreferencesError& error) {
  if (!update.validate()) {
    error = CommonResourcePreferencesError::Invalid;
    return std::nullopt;
  }
  error = CommonResourcePreferencesError::Unavailable;
  if (verify_custody()) return std::nullopt;
  try {
    // IMMEDIATE takes the write lock before the generation is read. Two updates that expect the
    // same generation therefore run one after the other, and the second sees the first one's
    // result.
    connection_.execute("BEGIN IMMEDIATE");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Ends the transaction on every path that goes through it: an answer is committed, an empty one
  // is rolled back. If the commit throws, control falls through to the rollback and the caller
  // gets no answer, so a change is not reported unless it was committed.
  const auto finish = [&](std::optional<CommonResourcePreferences> answer) {
    if (answer) {
      try {
        connection_.execute("COMMIT");
        return answer;
      } catch (const std::exception&) {
      }
    }
    base::sqlite::rollback_quietly(connection_);
    return std::optional<CommonResourcePreferences>();
  };
  // Asked inside the transaction, so the check and the write that depends on it see the same state
  // of the database.
  if (physical_resources::verify_ordinary_open_not_frozen(connection_)) return finish(std::nullopt);
  const std::optional<CommonResourcePreferences> current =
      resource_preferences::read_preferences(connection_);
  if (!current) return finish(std::nullopt);
  if (current->generation == update.expected_generation) {
    if (current->limits == update.limits) return finish(current);
    try {
      // The table's CHECK limits the generation to 9007199254740991. A step beyond that makes the
      // statement throw, and the update ends as Unavailable with the old row intact.
      connection_.execute(
          "UPDATE common_resource_preferences SET generation=?1,limits_json=?2 WHERE singleton=1",
          {update.expected_generation + 1,
           resource_preferences::canonical_limits_text(update.limits)});
    } catch (const std::exception&) {
      return finish(std::nullopt);
    }
    // Reads the new row before the commit. If it cannot be read back as valid preferences, finish
    // rolls the write back.
    return finish(resource_preferences::read_preferences(connection_));
  }
  // Covers a caller that repeats an update whose answer it did not receive: it still expects 4,
  // the row is at 5 and holds the limits it asked for, so it gets the stored row and no conflict.
  if (current->generation == update.expected_generation + 1 && current->limits == update.limits) {
    return finish(current);
  }
  // Does not go through finish, because the transaction has nothing to commit and the preset
  // Unavailable must give way to GenerationConflict, which tells the caller to read the current
  // generation first.
  base::sqlite::rollback_quietly(connection_);
  error = CommonResourcePreferencesError::GenerationConflict;
  return std::nullopt;
}

}  // namespace vellox_razod_agent::platform_contract
