/*
 * Keeps a size-bounded reserve of objects on disk: one file per entry under root/objects, and
 * beside that folder an SQLite database with the entries, the counters and the ledger of consumed
 * placements. Opening checks owner and modes, loads the rows into budget_ and then squares rows
 * with files. Admission and reads decide from budget_, commit their rows in one transaction and
 * only then update budget_ and counters_. Helpers throw NetworkReserveStoreFailure, which guarded
 * turns into a result at the public edge. Metadata compaction may run VACUUM, so it has to come
 * before a transaction begins. Once available_ is false, admission, reads and maintenance are
 * refused.
 */
#include "vellox-razod-agent/src/stores/network_reserve_store/network_reserve_store.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::network_reserve_store {

using base::Json;
using base::JsonObject;
using network_reserve::NetworkReserveAdmissionPlan;
using network_reserve::NetworkReserveBudget;
using network_reserve::NetworkReserveBudgetError;
using network_reserve::NetworkReserveEntry;
using network_reserve::NetworkReservePlacementEnvelope;
using network_reserve::NetworkReservePressurePlan;
using E = NetworkReserveStoreError;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// SQLite integers are signed 64-bit, so this is the largest unsigned value that db can hand to a
// column.
constexpr std::uint64_t I64_MAX =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t GIB = 1073741824;
constexpr std::string_view DATABASE_NAME = "network-reserve.sqlite3";

[[noreturn]] void fail(E error) { throw NetworkReserveStoreFailure(error); }

// Checks the range before narrowing: a value above I64_MAX would turn negative in the column, and
// stored would refuse it on the next open.
std::int64_t db(std::uint64_t value) {
  if (value > I64_MAX) fail(E::InvalidState);
  return static_cast<std::int64_t>(value);
}

// The reverse of db. SQLite columns accept values of other types whatever their declaration says,
// so both the type and the sign are checked before a stored number is trusted as a size or time.
std::uint64_t stored(const base::sqlite::Value& value) {
  if (!value.is_integer() || value.integer() < 0) fail(E::InvalidState);
  return static_cast<std::uint64_t>(value.integer());
}

// Sums that decide limits use this one, because a wrapped total would look small and pass the
// check. The test subtracts from the maximum so that it cannot overflow itself.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  if (a > U64_MAX - b) fail(E::InvalidState);
  return a + b;
}

// Used for the counters in memory, which are raised after the database has committed: sticking at
// the maximum is better there than throwing halfway through an operation.
std::uint64_t saturating(std::uint64_t a, std::uint64_t b) {
  return a > U64_MAX - b ? U64_MAX : a + b;
}

E budget_error(NetworkReserveBudgetError error) {
  return error == NetworkReserveBudgetError::DiskPressure ? E::DiskPressure : E::InvalidPlacement;
}

// Compares all twelve mode bits, so a setuid or sticky bit is refused as well as a wider
// permission, and the owner must be the effective user of this process.
bool private_mode(const base::FileStatus& status, unsigned mode) {
  return (status.mode & 07777) == mode && status.owner == ::geteuid();
}

bool private_file(const base::FileStatus& status) {
  return status.is_regular() && private_mode(status, 0600);
}

// Looks at the path itself with lstat, so a symbolic link is reported as a link and not as its
// target. Empty means that nothing is there; a failed look becomes Io.
std::optional<base::FileStatus> examine(const std::filesystem::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error&) {
    fail(E::Io);
  }
}

// A directory that already exists is only judged, and one with another mode or owner gives
// UnsafeRoot instead of being corrected. Since examine does not follow links, a link to a
// directory is refused too.
void ensure_private_directory(const std::filesystem::path& path) {
  std::optional<base::FileStatus> status = examine(path);
  if (!status) {
    try {
      base::make_directory(path, 0700);
      // The mode passed at creation is reduced by the process umask, while the check below wants
      // exactly 0700, so it is set again.
      base::set_directory_permissions(path, 0700);
    } catch (const std::system_error&) {
      fail(E::Io);
    }
    status = examine(path);
    if (!status) fail(E::Io);
  }
  if (!status->is_directory() || !private_mode(*status, 0700)) fail(E::UnsafeRoot);
}

// Changes the mode through a descriptor and then looks at the path again, so success means that
// the name now leads to a regular 0600 file of this user.
void set_private_file_permissions(const std::filesystem::path& path) {
  try {
    // O_NONBLOCK keeps the open from waiting for a writer if the path turns out to be a FIFO.
    base::UniqueFd fd = base::open_file(path, O_RDONLY | O_NONBLOCK);
    base::set_permissions_fd(fd.get(), 0600);
  } catch (const std::system_error&) {
    fail(E::Io);
  }
  const std::optional<base::FileStatus> status = examine(path);
  if (!status) fail(E::Io);
  if (!private_file(*status)) fail(E::UnsafeRoot);
}

void sync_directory(const std::filesystem::path& path) {
  try {
    base::sync_directory(path);
  } catch (const std::system_error&) {
    fail(E::Io);
  }
}

// The result of the removal is dropped and only a thrown system error counts, which lets callers
// ask for the removal of a file they have already removed.
void remove_object_if_present(const std::filesystem::path& path) {
  try {
    (void)base::remove_file(path);
  } catch (const std::system_error&) {
    fail(E::Io);
  }
}

// Reads a private file whole (at most `limit` + 1 bytes), checking that the file opened is the
// entry examined before and after; nothing when the file is gone. Io for any other failure.
std::optional<std::string> private_read(const std::filesystem::path& path, std::uint64_t limit) {
  const std::optional<base::FileStatus> before = examine(path);
  if (!before) return std::nullopt;
  if (!private_file(*before)) fail(E::Io);
  std::string bytes;
  try {
    const base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
    if (!private_file(file.status) || file.status.identity() != before->identity()) fail(E::Io);
    // Asks for one byte more than the limit so that a file that has grown is not mistaken for one
    // of the right length: for an entry of 100 bytes the bound is 101.
    const std::optional<base::Bytes> read =
        base::read_fd_bounded(file.fd.get(), saturating(limit, 1));
    if (!read) {
      // Stands in for content that did not come back within the bound. With limit + 1 bytes its
      // length differs from the recorded one, so the caller treats the object as a mismatch and
      // not as missing.
      bytes.assign(static_cast<std::size_t>(limit) + 1, '\0');
    } else {
      bytes.assign(read->begin(), read->end());
    }
  } catch (const std::system_error& error) {
    // The file can disappear between the first look and the open; that is the same answer as not
    // finding it at all.
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    fail(E::Io);
  }
  // A second look catches a file that was replaced or had its mode changed while it was being
  // read; the bytes are discarded then.
  const std::optional<base::FileStatus> after = examine(path);
  if (!after || !private_file(*after) || after->identity() != before->identity()) fail(E::Io);
  return bytes;
}

// Runs `body` in one deferred transaction; SQL failures roll back and become Database.
template <class Body>
void transaction(base::sqlite::Connection& connection, Body body) {
  try {
    connection.execute_statements("BEGIN");
    body();
    connection.commit();
  } catch (const NetworkReserveStoreFailure&) {
    // A failure raised inside the body keeps its own code, so a body can call fail with
    // InvalidState and the caller sees that and not Database.
    base::sqlite::rollback_quietly(connection);
    throw;
  } catch (const std::exception&) {
    base::sqlite::rollback_quietly(connection);
    fail(E::Database);
  }
}

// Turns the exceptions of the inner helpers into the error side of the result. Running out of
// memory is passed on as an exception, and any other standard exception without a store code is
// reported as Io.
template <class T, class Body>
ReserveResult<T> guarded(Body body) {
  try {
    return body();
  } catch (const NetworkReserveStoreFailure& failure) {
    return failure.error();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return E::Io;
  }
}

// Each statement creates its table only when absent, so the script runs on every open. The CHECK
// on singleton limits the meta and counters tables to one row, and the primary key of the ledger
// stops a placement from being recorded twice.
constexpr std::string_view SCHEMA = R"(
CREATE TABLE IF NOT EXISTS network_reserve_meta (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  schema_version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS network_reserve_entry (
  entry_id TEXT PRIMARY KEY,
  placement_id TEXT NOT NULL,
  audience TEXT NOT NULL,
  product_namespace TEXT NOT NULL,
  policy_id TEXT NOT NULL,
  revision_id TEXT NOT NULL,
  demand_signal_id TEXT NOT NULL,
  transport_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  replica_shortfall INTEGER NOT NULL,
  retain_until_unix INTEGER NOT NULL,
  last_accessed_unix INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS network_reserve_counters (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  placements_accepted INTEGER NOT NULL,
  placements_rejected INTEGER NOT NULL,
  bytes_admitted INTEGER NOT NULL,
  bytes_evicted INTEGER NOT NULL,
  bytes_served INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS network_reserve_placement_ledger (
  placement_id TEXT PRIMARY KEY,
  expires_unix INTEGER NOT NULL,
  consumed_unix INTEGER NOT NULL);
)";

bool lower_hex_64(std::string_view text) { return network_reserve::is_lower_hex(text, 64); }

}  // namespace

// Two percent of the volume, but at least 1 GiB. A 100 GiB volume keeps 2 GiB free, while a 10 GiB
// volume would give about 0.2 GiB and is raised to 1 GiB; the two rules meet at 50 GiB.
std::uint64_t reserve_floor_bytes(std::uint64_t volume_bytes) {
  return std::max(GIB, volume_bytes / 50);
}

NetworkReserveConfig product_reserve_config(std::uint64_t volume_bytes) {
  NetworkReserveConfig config = NetworkReserveConfig::product();
  config.minimum_free_bytes = reserve_floor_bytes(volume_bytes);
  return config;
}

ReserveResult<std::uint64_t> SystemAvailableSpace::available_space(
    const std::filesystem::path& path) const {
  try {
    return base::free_space(path);
  } catch (const std::system_error&) {
    return E::Io;
  }
}

// The switch has no default, so a compiler can warn when a new error lacks its text. The return
// after it serves a value outside the enumeration.
std::string_view code(NetworkReserveStoreError error) noexcept {
  using E = NetworkReserveStoreError;
  switch (error) {
    case E::UnsafeRoot:
      return "network_reserve_store_unsafe_root";
    case E::Database:
      return "network_reserve_store_database";
    case E::InvalidState:
      return "network_reserve_store_invalid_state";
    case E::InvalidPlacement:
      return "network_reserve_store_invalid_placement";
    case E::MissingAsset:
      return "network_reserve_store_missing_asset";
    case E::DuplicateAsset:
      return "network_reserve_store_duplicate_asset";
    case E::AssetMismatch:
      return "network_reserve_store_asset_mismatch";
    case E::Replay:
      return "network_reserve_store_replay";
    case E::Unavailable:
      return "network_reserve_store_unavailable";
    case E::DiskPressure:
      return "network_reserve_store_disk_pressure";
    case E::Io:
      return "network_reserve_store_io";
    case E::Admission:
      return "network_reserve_store_admission";
    case E::Broker:
      return "network_reserve_store_broker";
  }
  return "network_reserve_store_unavailable";
}

// The text of the exception is the same string that code gives, so a log of what() and a reported
// code agree.
NetworkReserveStoreFailure::NetworkReserveStoreFailure(NetworkReserveStoreError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

Json NetworkReserveCounters::to_json() const {
  JsonObject object;
  object.insert_or_assign("placements_accepted", placements_accepted);
  object.insert_or_assign("placements_rejected", placements_rejected);
  object.insert_or_assign("bytes_admitted", bytes_admitted);
  object.insert_or_assign("bytes_evicted", bytes_evicted);
  object.insert_or_assign("bytes_served", bytes_served);
  return Json(std::move(object));
}

Json NetworkReserveStoreSnapshot::to_json() const {
  JsonObject object;
  object.insert_or_assign("format", "vellox-network-reserve-status");
  object.insert_or_assign("version", 1);
  object.insert_or_assign("enabled", enabled);
  object.insert_or_assign("maximum_bytes", maximum_bytes);
  object.insert_or_assign("payload_capacity_bytes", payload_capacity_bytes);
  object.insert_or_assign("used_bytes", used_bytes);
  object.insert_or_assign("object_count", object_count);
  object.insert_or_assign("counters", counters.to_json());
  return Json(std::move(object));
}

// Builds a store that has a valid budget and probe but no root, objects folder or tables. It does
// not set available_, which only opening on disk does, so snapshot can still be asked for the
// limits.
ReserveResult<NetworkReserveStore> NetworkReserveStore::disabled(
    const NetworkReserveConfig& config) {
  if (config.payload_capacity_bytes == 0 || config.payload_capacity_bytes > MAXIMUM_BYTES) {
    return NetworkReserveStoreError::InvalidState;
  }
  auto budget = NetworkReserveBudget::make(config, {});
  if (!std::holds_alternative<NetworkReserveBudget>(budget)) return E::InvalidState;
  // An in-memory database without schema: nothing of it ever reaches the disk.
  try {
    NetworkReserveStore store(config, base::sqlite::Connection::open(std::string(":memory:")),
                              std::get<NetworkReserveBudget>(std::move(budget)));
    store.probe_ = std::make_shared<SystemAvailableSpace>();
    return store;
  } catch (const std::exception&) {
    return NetworkReserveStoreError::Database;
  }
}

ReserveResult<NetworkReserveStore> NetworkReserveStore::open(std::filesystem::path root,
                                                             const NetworkReserveConfig& config) {
  return open_with_space_probe(std::move(root), config, std::make_shared<SystemAvailableSpace>());
}

// The order matters: folders and database file are checked before SQLite touches them, sizes are
// measured before anything is written, and rows are checked in SQL before they are loaded. Only
// then is the budget built from them and compared with the files. A failure at any step throws out
// of the lambda, and the caller gets an error and no store.
ReserveResult<NetworkReserveStore> NetworkReserveStore::open_with_space_probe(
    std::filesystem::path root, const NetworkReserveConfig& config,
    std::shared_ptr<const AvailableSpaceProbe> probe) {
  return guarded<NetworkReserveStore>([&]() -> NetworkReserveStore {
    if (!probe) fail(E::InvalidState);
    const std::filesystem::path objects = root / "objects";
    const std::filesystem::path database = root / DATABASE_NAME;
    ensure_private_directory(root);
    ensure_private_directory(objects);
    const auto check_database = [&] {
      const std::optional<base::FileStatus> status = examine(database);
      if (!status) fail(E::Io);
      if (!private_file(*status)) fail(E::UnsafeRoot);
    };
    if (!examine(database)) {
      try {
        // Creating the file here, and not leaving it to SQLite, gives it mode 0600 from the start.
        // O_EXCL makes the call fail with Io if something appeared at the path after the look
        // above.
        base::UniqueFd fd = base::open_file(database, O_RDWR | O_CREAT | O_EXCL, 0600);
        base::sync_fd(fd.get());
      } catch (const std::system_error&) {
        fail(E::Io);
      }
      // Syncing the folder makes the new name itself durable; syncing the file alone does not
      // cover its directory entry.
      sync_directory(root);
    }
    check_database();
    // An empty budget tests the configuration before the database is opened and fills the store
    // until the real entries are loaded.
    auto empty = NetworkReserveBudget::make(config, {});
    if (!std::holds_alternative<NetworkReserveBudget>(empty)) fail(E::InvalidState);
    std::optional<base::sqlite::Connection> connection;
    try {
      // Implicit transactions are off because transaction issues its own BEGIN. Another connection
      // holding the lock is waited for up to five seconds.
      connection = base::sqlite::Connection::open(
          database, {.busy_timeout_ms = 5000, .implicit_transactions = false, .through_fs = true});
    } catch (const std::exception&) {
      fail(E::Database);
    }
    NetworkReserveStore store(config, std::move(*connection),
                              std::get<NetworkReserveBudget>(std::move(empty)));
    store.root_ = root;
    store.objects_ = objects;
    store.probe_ = std::move(probe);
    // Looks again now that SQLite has opened the path, in case the file was swapped or its mode
    // changed between the first check and the open.
    check_database();
    const PhysicalFootprint measured = store.physical_footprint();
    if (measured.metadata_bytes < measured.file_overhead_bytes ||
        measured.file_overhead_bytes +
                2 * (measured.metadata_bytes - measured.file_overhead_bytes) >
            MAXIMUM_METADATA_PEAK_BYTES) {
      fail(E::InvalidState);
    }
    store.footprint_ = measured;
    set_private_file_permissions(database);
    base::sqlite::Connection& c = store.connection_;
    try {
      c.query_one("PRAGMA journal_mode=DELETE");
      c.query_one("PRAGMA journal_size_limit=0");
      c.execute_statements(
          "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
          "PRAGMA temp_store=MEMORY;");
    } catch (const std::exception&) {
      fail(E::Database);
    }
    transaction(c, [&] {
      c.execute_statements(SCHEMA);
      const auto version =
          c.query_one("SELECT schema_version FROM network_reserve_meta WHERE singleton = 1");
      // A new database is stamped 2, and version 1 is raised to 2 by changing the number alone,
      // since the schema script has already added whatever tables were absent. Any other version
      // is refused and the transaction rolls back, leaving the file as it was.
      if (!version) {
        c.execute("INSERT INTO network_reserve_meta(singleton, schema_version) VALUES(1, ?1)", {2});
      } else if ((*version)[0] == base::sqlite::Value(1)) {
        c.execute("UPDATE network_reserve_meta SET schema_version = ?1 WHERE singleton = 1", {2});
      } else if (!((*version)[0] == base::sqlite::Value(2))) {
        fail(E::InvalidState);
      }
      // Creates the single counters row on first use and leaves existing totals untouched
      // afterwards.
      c.execute(
          "INSERT INTO network_reserve_counters VALUES (1, 0, 0, 0, 0, 0) "
          "ON CONFLICT(singleton) DO NOTHING");
    });
    std::vector<NetworkReserveEntry> entries;
    try {
      const auto counters = c.query_one(
          "SELECT placements_accepted, placements_rejected, bytes_admitted, bytes_evicted, "
          "bytes_served FROM network_reserve_counters WHERE singleton = 1");
      if (!counters) fail(E::Database);
      store.counters_ = {stored((*counters)[0]), stored((*counters)[1]), stored((*counters)[2]),
                         stored((*counters)[3]), stored((*counters)[4])};
      // Checks the rows inside SQLite so that oversized or wrongly typed values are never copied
      // into memory. The cast to BLOB makes length count bytes instead of characters, and COALESCE
      // covers the empty table, where SUM gives NULL. The second column is the number of bad rows,
      // and a single one refuses the whole store.
      const auto shape = c.query_one(
          "SELECT COUNT(*), COALESCE(SUM(CASE WHEN "
          "typeof(entry_id) <> 'text' OR length(CAST(entry_id AS BLOB)) <> 64 OR "
          "typeof(placement_id) <> 'text' OR length(CAST(placement_id AS BLOB)) <> 64 OR "
          "typeof(audience) <> 'text' OR length(CAST(audience AS BLOB)) <> 64 OR "
          "typeof(policy_id) <> 'text' OR length(CAST(policy_id AS BLOB)) <> 64 OR "
          "typeof(revision_id) <> 'text' OR length(CAST(revision_id AS BLOB)) <> 64 OR "
          "typeof(demand_signal_id) <> 'text' OR length(CAST(demand_signal_id AS BLOB)) <> 64 OR "
          "typeof(transport_id) <> 'text' OR length(CAST(transport_id AS BLOB)) <> 64 OR "
          "typeof(sha256) <> 'text' OR length(CAST(sha256 AS BLOB)) <> 64 OR "
          "typeof(product_namespace) <> 'text' OR "
          "length(CAST(product_namespace AS BLOB)) > 200 THEN 1 ELSE 0 END), 0) "
          "FROM network_reserve_entry");
      if (!shape || stored((*shape)[0]) > MAXIMUM_ENTRIES || stored((*shape)[1]) != 0) {
        fail(E::InvalidState);
      }
      for (const base::sqlite::Row& row :
           c.query("SELECT entry_id, placement_id, audience, product_namespace, policy_id, "
                   "revision_id, demand_signal_id, transport_id, sha256, bytes, replica_shortfall, "
                   "retain_until_unix, last_accessed_unix FROM network_reserve_entry "
                   "ORDER BY entry_id")) {
        entries.push_back({row[0].text(), row[1].text(), row[2].text(), row[3].text(),
                           row[4].text(), row[5].text(), row[6].text(), row[7].text(),
                           row[8].text(), stored(row[9]), stored(row[10]), stored(row[11]),
                           stored(row[12])});
      }
    } catch (const NetworkReserveStoreFailure&) {
      throw;
    } catch (const std::exception&) {
      fail(E::Database);
    }
    // The budget applies its own rules to the loaded entries, so rows that passed the SQL check
    // can still be refused here as InvalidState.
    auto budget = NetworkReserveBudget::make(config, std::move(entries));
    if (!std::holds_alternative<NetworkReserveBudget>(budget)) fail(E::InvalidState);
    store.budget_ = std::get<NetworkReserveBudget>(std::move(budget));
    store.available_ = true;
    // Files are compared with rows first, so that the size check after it does not evict good
    // entries to make room for strays.
    store.reconcile();
    store.restore_physical_invariants();
    return store;
  });
}

std::filesystem::path NetworkReserveStore::object_path(std::string_view entry_id) const {
  return objects_ / std::string(entry_id);
}

// Measures from the file system each time instead of keeping a running sum. Allocated blocks are
// counted, not file lengths, as those are what the disk gives up. Folders and files in the root
// are metadata, files under objects are payload. It also enforces the private modes: a folder that
// is gone is created again, but a file or folder with the wrong owner, type or mode gives
// UnsafeRoot.
PhysicalFootprint NetworkReserveStore::physical_footprint() const {
  ensure_private_directory(root_);
  ensure_private_directory(objects_);
  const auto blocks = [](const std::filesystem::path& path) {
    const std::optional<base::FileStatus> status = examine(path);
    if (!status) fail(E::Io);
    // Blocks are 512 bytes, or 2^9, so 2^55 of them would be 2^64 bytes and wrap to zero.
    if (status->allocated_blocks >= (std::uint64_t{1} << 55)) fail(E::InvalidState);
    return status->allocated_blocks * 512;
  };
  std::uint64_t metadata = add(blocks(root_), blocks(objects_));
  std::uint64_t payload = 0;
  std::uint64_t files = 0;
  const auto count = [&](const std::filesystem::path& folder, bool is_root, std::uint64_t& into) {
    std::vector<std::string> names;
    try {
      names = base::list_directory(folder);
    } catch (const std::system_error&) {
      fail(E::Io);
    }
    for (const std::string& name : names) {
      // The objects folder had its own blocks added above and its content is counted separately;
      // as a directory it would also fail the private file test.
      if (is_root && name == "objects") continue;
      const std::optional<base::FileStatus> status = examine(folder / name);
      if (!status) continue;  // gone between the listing and the look
      if (!private_file(*status)) fail(E::UnsafeRoot);
      if (status->allocated_blocks >= (std::uint64_t{1} << 55)) fail(E::InvalidState);
      into = add(into, status->allocated_blocks * 512);
      ++files;
    }
  };
  count(root_, true, metadata);
  count(objects_, false, payload);
  PhysicalFootprint footprint;
  // Every file counted adds 2048 bytes on top of a base of 8192, whichever folder it is in. A
  // database with three objects makes four files, so the overhead is 8192 + 8192 = 16384. It is
  // part of metadata_bytes, which is why later code subtracts it again to get the blocks alone.
  footprint.file_overhead_bytes = add(8192, 2048 * files);
  footprint.metadata_bytes = add(metadata, footprint.file_overhead_bytes);
  footprint.payload_bytes = payload;
  footprint.total_bytes = add(footprint.metadata_bytes, payload);
  return footprint;
}

void NetworkReserveStore::refresh_footprint() { footprint_ = physical_footprint(); }

namespace {
// Projects the metadata with its block part counted twice and the per-file overhead once. With an
// overhead of 16384 and metadata of 116384, the blocks are 100000 and the peak is 216384. The
// division guards the doubling, and metadata below its own overhead is treated as a broken
// measurement.
std::uint64_t metadata_peak(const PhysicalFootprint& f) {
  if (f.metadata_bytes < f.file_overhead_bytes) fail(E::InvalidState);
  const std::uint64_t extra = f.metadata_bytes - f.file_overhead_bytes;
  if (extra > (U64_MAX - f.file_overhead_bytes) / 2) fail(E::InvalidState);
  return f.file_overhead_bytes + 2 * extra;
}
// Total, payload and metadata each have a cap, and all three must hold: payload and metadata may
// both fit while their sum does not.
bool within_limits(const PhysicalFootprint& f) {
  return f.total_bytes == f.payload_bytes + f.metadata_bytes && f.total_bytes <= MAXIMUM_BYTES &&
         f.payload_bytes <= MAXIMUM_PAYLOAD_BYTES && f.metadata_bytes <= MAXIMUM_METADATA_BYTES;
}
}  // namespace

// Leaves footprint_ freshly measured and the projected peak within its limit, or throws. Call it
// before opening a transaction, because SQLite refuses VACUUM inside one.
void NetworkReserveStore::compact_metadata_if_needed() {
  refresh_footprint();
  if (footprint_.metadata_bytes > MAXIMUM_METADATA_BYTES ||
      footprint_.metadata_bytes < footprint_.file_overhead_bytes) {
    fail(E::InvalidState);
  }
  std::uint64_t peak = metadata_peak(footprint_);
  if (peak > MAXIMUM_METADATA_PEAK_BYTES) {
    // Beyond this size there is no attempt to compact, because the projected peak would itself
    // break the metadata limit.
    if (peak > MAXIMUM_METADATA_BYTES) fail(E::DiskPressure);
    try {
      connection_.execute_script("VACUUM; PRAGMA optimize;");
    } catch (const std::exception&) {
      fail(E::Database);
    }
    // The store demands exactly 0600 on the database, so the mode is set and checked again after
    // the rewrite, before the next measurement looks at it.
    set_private_file_permissions(root_ / DATABASE_NAME);
    refresh_footprint();
    peak = metadata_peak(footprint_);
  }
  if (peak > MAXIMUM_METADATA_PEAK_BYTES) fail(E::DiskPressure);
}

// Brings the store back under its limits by compacting metadata first and evicting entries only if
// that is not enough. The last measurement is what counts, since a plan works with entry sizes
// while the limits apply to allocated blocks.
void NetworkReserveStore::restore_physical_invariants() {
  refresh_footprint();
  if (footprint_.metadata_bytes > MAXIMUM_METADATA_BYTES) fail(E::InvalidState);
  compact_metadata_if_needed();
  if (within_limits(footprint_)) return;
  const std::uint64_t over_total =
      footprint_.total_bytes > MAXIMUM_BYTES ? footprint_.total_bytes - MAXIMUM_BYTES : 0;
  const std::uint64_t over_payload = footprint_.payload_bytes > MAXIMUM_PAYLOAD_BYTES
                                         ? footprint_.payload_bytes - MAXIMUM_PAYLOAD_BYTES
                                         : 0;
  // Removing payload lowers both sums at once, so the larger excess covers the smaller: 10 MiB
  // over in total and 4 MiB over in payload asks for 10 MiB, not 14.
  auto plan = budget_.plan_reclaim_bytes(std::max(over_total, over_payload));
  if (const auto* error = std::get_if<NetworkReserveBudgetError>(&plan)) fail(budget_error(*error));
  apply_pressure_plan(std::get<NetworkReservePressurePlan>(plan));
  refresh_footprint();
  if (!within_limits(footprint_)) fail(E::InvalidState);
}

// Takes amounts to add, not new totals, and changes only the database row; the caller raises
// counters_ once its transaction has committed. It opens no transaction, so inside one it commits
// or rolls back with the other statements.
void NetworkReserveStore::increment_counters(std::uint64_t accepted, std::uint64_t rejected,
                                             std::uint64_t admitted, std::uint64_t evicted,
                                             std::uint64_t served) {
  // Converted outside the try block so that a value out of range is reported as InvalidState and
  // not as Database.
  const std::int64_t values[] = {db(accepted), db(rejected), db(admitted), db(evicted), db(served)};
  try {
    connection_.execute(
        "UPDATE network_reserve_counters SET placements_accepted = placements_accepted + ?1, "
        "placements_rejected = placements_rejected + ?2, bytes_admitted = bytes_admitted + ?3, "
        "bytes_evicted = bytes_evicted + ?4, bytes_served = bytes_served + ?5 WHERE singleton = 1",
        {values[0], values[1], values[2], values[3], values[4]});
  } catch (const std::exception&) {
    fail(E::Database);
  }
}

// One sync after the loop covers all removals in the folder.
void NetworkReserveStore::remove_objects(const std::vector<std::string>& entry_ids) {
  for (const std::string& id : entry_ids) remove_object_if_present(object_path(id));
  sync_directory(objects_);
}

// Rows go first, then the budget, then the files. If the process stops after the commit, files
// without rows remain, and reconcile deletes those on the next open. The eviction count is
// committed together with the rows, so the two cannot disagree on disk.
void NetworkReserveStore::apply_pressure_plan(const NetworkReservePressurePlan& plan) {
  compact_metadata_if_needed();
  transaction(connection_, [&] {
    for (const std::string& id : plan.entry_ids) {
      connection_.execute("DELETE FROM network_reserve_entry WHERE entry_id = ?1", {id});
    }
    increment_counters(0, 0, 0, plan.bytes, 0);
  });
  if (const auto error = budget_.apply_pressure(plan)) fail(budget_error(*error));
  counters_.bytes_evicted = saturating(counters_.bytes_evicted, plan.bytes);
  remove_objects(plan.entry_ids);
  refresh_footprint();
}

// Makes rows and files match in both directions: an entry whose file is missing, replaced by a
// link, open to other users or of the wrong content is dropped, and a file without an entry is
// deleted. These drops do not add to bytes_evicted.
void NetworkReserveStore::reconcile() {
  std::vector<std::string> dropped;
  const auto remove = [&](const std::filesystem::path& path) { remove_object_if_present(path); };
  for (const auto& [id, entry] : budget_.entries()) {
    const std::filesystem::path file = object_path(id);
    const std::optional<base::FileStatus> status = examine(file);
    if (!status) {
      dropped.push_back(id);
    } else if (status->is_symlink()) {
      // Removes the link itself; its target is not touched.
      remove(file);
      dropped.push_back(id);
    } else if (status->is_regular() && (status->mode & 077) != 0) {
      remove(file);
      dropped.push_back(id);
    } else if (status->is_regular()) {
      std::optional<std::string> bytes;
      try {
        bytes = private_read(file, entry.bytes);
      } catch (const NetworkReserveStoreFailure&) {
        // A file of another owner or mode is refused by the footprint; any other failure reads.
        fail(E::Io);
      }
      if (!bytes) {
        dropped.push_back(id);
      } else if (!network_reserve::verify_network_reserve_asset(
                     {entry.bytes, entry.sha256, entry.transport_id}, *bytes)) {
        remove(file);
        dropped.push_back(id);
      }
    } else {
      // A directory, socket or other special file under an entry's name is not deleted but stops
      // the opening.
      fail(E::UnsafeRoot);
    }
  }
  std::vector<std::string> names;
  try {
    names = base::list_directory(objects_);
  } catch (const std::system_error&) {
    fail(E::Io);
  }
  // What remains in the listing without an entry is left over, including the dotted temporary
  // files of a write that did not finish. Regular files and links are removed; anything else stops
  // the opening.
  for (const std::string& name : names) {
    const bool held = budget_.entries().contains(name) &&
                      std::find(dropped.begin(), dropped.end(), name) == dropped.end();
    if (held) continue;
    if (budget_.entries().contains(name)) continue;  // dropped above, its file already gone
    const std::optional<base::FileStatus> status = examine(objects_ / name);
    if (!status) continue;
    if (!status->is_regular() && !status->is_symlink()) fail(E::UnsafeRoot);
    remove(objects_ / name);
  }
  if (!names.empty()) sync_directory(objects_);
  if (dropped.empty()) return;
  // Has to precede the transaction below, as it may run VACUUM.
  compact_metadata_if_needed();
  transaction(connection_, [&] {
    for (const std::string& id : dropped) {
      connection_.execute("DELETE FROM network_reserve_entry WHERE entry_id = ?1", {id});
    }
  });
  // The budget is built anew from the full list together with the dropped ids, after their rows
  // are gone, so memory changes only once the database has.
  std::vector<NetworkReserveEntry> entries;
  for (const auto& [id, entry] : budget_.entries()) entries.push_back(entry);
  auto rebuilt = NetworkReserveBudget::make(config_, std::move(entries), dropped);
  if (!std::holds_alternative<NetworkReserveBudget>(rebuilt)) fail(E::InvalidState);
  budget_ = std::get<NetworkReserveBudget>(std::move(rebuilt));
}

// While the store is unavailable the usage figures read zero and enabled is false, whatever the
// configuration says; the counters are still reported as they stand in memory.
NetworkReserveStoreSnapshot NetworkReserveStore::snapshot() const {
  return NetworkReserveStoreSnapshot{
      .enabled = config_.enabled && available_,
      .maximum_bytes = MAXIMUM_BYTES,
      .payload_capacity_bytes = config_.payload_capacity_bytes,
      .used_bytes = available_ ? budget_.used_bytes() : 0,
      .object_count = available_ ? static_cast<std::uint64_t>(budget_.entries().size()) : 0,
      .counters = counters_};
}

std::uint64_t NetworkReserveStore::available_bytes() const {
  auto space = probe_->available_space(root_);
  if (const auto* error = std::get_if<E>(&space)) fail(*error);
  return std::get<std::uint64_t>(space);
}

// Rounds a size up to whole allocation units, as a file takes them on disk. With units of 4096
// bytes, 10000 bytes need 2 full units and a part, so 3 units or 12288 bytes; zero bytes need
// none. Dividing first avoids the overflow that adding unit - 1 could cause near the maximum.
std::uint64_t NetworkReserveStore::allocated_payload_write_peak(std::uint64_t bytes) const {
  struct statvfs fs {};
  if (::statvfs(root_.c_str(), &fs) != 0) fail(E::Io);
  // f_frsize is the unit that statvfs counts blocks in; f_bsize is the fallback for a file system
  // that leaves it zero.
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  if (unit == 0) fail(E::Io);
  const std::uint64_t units = bytes / unit + (bytes % unit != 0 ? 1 : 0);
  if (units > U64_MAX / unit) fail(E::InvalidState);
  return units * unit;
}

// Predicts the footprint with all new entries written, before the first byte is. Two entries of
// 10000 bytes on 4096-byte units add 24576 to the payload and 4096 to the overhead. Exceeding a
// limit is DiskPressure, which the caller meets before any file needs to be undone.
void NetworkReserveStore::ensure_admission_peak(const std::vector<NetworkReserveEntry>& entries) {
  compact_metadata_if_needed();
  const PhysicalFootprint f = physical_footprint();
  footprint_ = f;
  std::uint64_t peak_payload = 0;
  for (const NetworkReserveEntry& entry : entries) {
    peak_payload = add(peak_payload, allocated_payload_write_peak(entry.bytes));
  }
  const std::uint64_t projected_payload = add(f.payload_bytes, peak_payload);
  // Uses the same 2048 per file as physical_footprint; the two have to change together or the
  // prediction will not match the measurement.
  const std::uint64_t projected_overhead = add(f.file_overhead_bytes, 2048 * entries.size());
  if (f.metadata_bytes < f.file_overhead_bytes) fail(E::InvalidState);
  const std::uint64_t extra = f.metadata_bytes - f.file_overhead_bytes;
  if (extra > U64_MAX / 2) fail(E::InvalidState);
  const std::uint64_t peak = add(projected_overhead, 2 * extra);
  if (peak > U64_MAX - 262144) fail(E::InvalidState);
  if (peak > MAXIMUM_METADATA_PEAK_BYTES || projected_payload > MAXIMUM_PAYLOAD_BYTES) {
    fail(E::DiskPressure);
  }
}

// Answers whether the ledger holds the placement, after clearing rows that have expired. The
// boundary matches admit: at now == expires_unix the row is deleted here, and admit has by then
// already turned the placement down, so the row is no longer needed.
bool NetworkReserveStore::placement_was_consumed(std::string_view placement_id, std::uint64_t now) {
  compact_metadata_if_needed();
  bool consumed = false;
  std::uint64_t rows = 0;
  const std::int64_t at = db(now);
  transaction(connection_, [&] {
    connection_.execute("DELETE FROM network_reserve_placement_ledger WHERE expires_unix <= ?1",
                        {at});
    consumed = connection_
                   .query_one(
                       "SELECT 1 FROM network_reserve_placement_ledger WHERE "
                       "placement_id = ?1",
                       {std::string(placement_id)})
                   .has_value();
    rows = stored(
        (*connection_.query_one("SELECT COUNT(*) FROM network_reserve_placement_ledger"))[0]);
  });
  // Checked after the transaction so that the clearing is committed even when the answer is a
  // refusal. A full ledger turns new placements away instead of forgetting unexpired ones, which
  // could then be admitted again.
  if (consumed) return true;
  if (rows >= MAXIMUM_LEDGER_ROWS) fail(E::DiskPressure);
  return false;
}

// Puts the bytes under the entry's final name only when they are complete and synced. The caller
// has already checked them against the asset, so they are not verified again on this path.
void NetworkReserveStore::write_object(const NetworkReserveEntry& entry, std::string_view bytes) {
  const std::filesystem::path file = object_path(entry.entry_id);
  const std::optional<base::FileStatus> status = examine(file);
  // A file already under this name is kept if its content matches the entry, and nothing is
  // written. Content that differs is refused with AssetMismatch, not overwritten.
  if (status) {
    if (!status->is_regular()) fail(E::UnsafeRoot);
    if (!private_mode(*status, 0600)) fail(E::UnsafeRoot);
    const std::optional<std::string> held = private_read(file, entry.bytes);
    if (!held) fail(E::Io);
    if (!network_reserve::verify_network_reserve_asset(
            {entry.bytes, entry.sha256, entry.transport_id}, *held)) {
      fail(E::AssetMismatch);
    }
    return;
  }
  // Lies in the same folder as the target, so the rename stays within one file system and replaces
  // the name in one step. The leading dot and the process id keep it from matching an entry id.
  const std::filesystem::path temporary =
      objects_ / ("." + entry.entry_id + "." + std::to_string(::getpid()) + ".tmp");
  try {
    base::UniqueFd fd = base::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    base::write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // The content must reach the disk before the rename, or a power loss could leave the final
    // name pointing at an incomplete file.
    base::sync_fd(fd.get());
    fd.close();
    base::rename_path(temporary, file);
  } catch (const std::system_error&) {
    fail(E::Io);
  }
  // The umask may have narrowed the mode given at creation, and later reads insist on exactly
  // 0600.
  set_private_file_permissions(file);
  sync_directory(objects_);
}

// Frees entries when the volume runs low, then enforces the store's own limits. With a floor of 1
// GiB and 0.75 GiB free, it plans to reclaim 0.25 GiB.
ReserveResult<NetworkReserveStoreSnapshot> NetworkReserveStore::maintain_pressure() {
  if (!available_) return NetworkReserveStoreError::Unavailable;
  auto result = guarded<NetworkReserveStoreSnapshot>([&] {
    const std::uint64_t available = available_bytes();
    if (available < config_.minimum_free_bytes) {
      auto plan = budget_.plan_reclaim_bytes(config_.minimum_free_bytes - available);
      if (const auto* error = std::get_if<NetworkReserveBudgetError>(&plan)) {
        fail(budget_error(*error));
      }
      apply_pressure_plan(std::get<NetworkReservePressurePlan>(plan));
    }
    restore_physical_invariants();
    return snapshot();
  });
  // A failure here takes the store out of service; only opening it again sets available_ back to
  // true.
  if (std::holds_alternative<E>(result)) available_ = false;
  return result;
}

// Drops a single entry whose file is gone or damaged, in the same order as apply_pressure_plan:
// row and counter, budget, then file. The size is counted as evicted. The file may be gone
// already, which the removal tolerates.
void NetworkReserveStore::quarantine_entry(const std::string& entry_id, std::uint64_t bytes) {
  compact_metadata_if_needed();
  transaction(connection_, [&] {
    connection_.execute("DELETE FROM network_reserve_entry WHERE entry_id = ?1", {entry_id});
    increment_counters(0, 0, 0, bytes, 0);
  });
  if (const auto error = budget_.apply_pressure({{entry_id}, bytes, false})) {
    fail(budget_error(*error));
  }
  counters_.bytes_evicted = saturating(counters_.bytes_evicted, bytes);
  remove_object_if_present(object_path(entry_id));
  refresh_footprint();
}

namespace {
// A null admission means that the caller is not working under relay limits, so nothing is checked.
void require_work(const CoverageRelayAdmission* admission) {
  if (admission && !admission->currently_permitted()) fail(E::Unavailable);
}
}  // namespace

// Returns an entry's bytes only after checking them against the recorded size and hash. With
// verify set the read refreshes the access time but adds nothing to bytes_served; the content
// check is the same either way.
std::string NetworkReserveStore::read_for(const std::string& entry_id, std::uint64_t now,
                                          bool verify, const CoverageRelayAdmission* admission) {
  require_work(admission);
  if (!available_) fail(E::Unavailable);
  const auto held = budget_.entries().find(entry_id);
  if (held == budget_.entries().end()) fail(E::MissingAsset);
  // A copy, not a reference: quarantine_entry removes the entry from the budget while its values
  // are still in use here.
  const NetworkReserveEntry entry = held->second;
  if (admission && (entry.bytes < 1 || entry.bytes > coverage_relay::MAXIMUM_OBJECT_BYTES ||
                    !admission->currently_permitted())) {
    fail(E::Unavailable);
  }
  const std::filesystem::path file = object_path(entry_id);
  const std::optional<base::FileStatus> status = examine(file);
  // Only a regular 0600 file is read. All else, including a missing file, goes to the handling at
  // the end of the method.
  if (status && status->is_regular() && private_mode(*status, 0600)) {
    compact_metadata_if_needed();
    const std::optional<std::string> bytes = private_read(file, entry.bytes);
    if (!bytes) {
      quarantine_entry(entry_id, entry.bytes);
      fail(E::MissingAsset);
    }
    if (!network_reserve::verify_network_reserve_asset(
            {entry.bytes, entry.sha256, entry.transport_id}, *bytes)) {
      quarantine_entry(entry_id, entry.bytes);
      fail(E::AssetMismatch);
    }
    // Permission can end while the file is being read, so it is asked again before the access is
    // recorded and the bytes are handed over.
    require_work(admission);
    const std::uint64_t served = verify ? 0 : entry.bytes;
    const std::int64_t at = db(now);
    transaction(connection_, [&] {
      connection_.execute(
          "UPDATE network_reserve_entry SET last_accessed_unix = ?2 WHERE entry_id = ?1",
          {entry_id, at});
      if (!verify) increment_counters(0, 0, 0, 0, served);
    });
    if (budget_.touch(entry_id, now)) fail(E::InvalidPlacement);
    counters_.bytes_served = saturating(counters_.bytes_served, served);
    // May evict entries, even this one; the bytes to return are already in memory.
    restore_physical_invariants();
    return *bytes;
  }
  // Looks once more without throwing, so that a failed look takes the store out of service below
  // and does not leave as a plain Io error.
  const std::optional<base::FileStatus> again = [&]() -> std::optional<base::FileStatus> {
    try {
      return base::lstat_path(file);
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }();
  // A link affects just this entry: it is removed, the entry is dropped and the store stays in
  // service, although the read itself fails.
  if (again && again->is_symlink()) {
    remove_object_if_present(file);
    quarantine_entry(entry_id, entry.bytes);
    fail(E::UnsafeRoot);
  }
  // The file is missing, or has a type, mode or owner the store does not give its files. That puts
  // the whole folder in doubt, so the store stops serving.
  available_ = false;
  fail(E::UnsafeRoot);
}

// Finds an entry by its full description instead of its id, by walking all entries. Namespace,
// placement, revision, transport, hash and size must all be equal. A malformed request gives
// AssetMismatch, a well-formed one without a match MissingAsset.
ReserveResult<std::string> NetworkReserveStore::read_exact_transport_for(
    const CoverageRelayObjectRequest& request, bool verify,
    const CoverageRelayAdmission* admission) {
  return guarded<std::string>([&] {
    require_work(admission);
    // A store switched off answers every operation alike, whatever it is asked.
    if (!available_) fail(E::Unavailable);
    if ((request.product_namespace != "ai" && request.product_namespace != "quarn") ||
        !lower_hex_64(request.asset_id) || !lower_hex_64(request.placement_id) ||
        !lower_hex_64(request.revision_id) || !lower_hex_64(request.transport_id) ||
        !lower_hex_64(request.sha256) || request.bytes < 1 ||
        request.bytes > coverage_relay::MAXIMUM_OBJECT_BYTES) {
      fail(E::AssetMismatch);
    }
    for (const auto& [id, entry] : budget_.entries()) {
      if (entry.product_namespace == request.product_namespace &&
          entry.placement_id == request.placement_id && entry.revision_id == request.revision_id &&
          entry.transport_id == request.transport_id && entry.sha256 == request.sha256 &&
          entry.bytes == request.bytes && entry.retain_until_unix > request.now_unix) {
        // Copied because the key lives in the budget, and read_for may erase it while still using
        // the id.
        const std::string entry_id = id;
        return read_for(entry_id, request.now_unix, verify, admission);
      }
    }
    fail(E::MissingAsset);
  });
}

// Checks the supplied objects, makes room, writes the files and last commits the rows. Until that
// commit the new files belong to no entry, so an interruption leaves strays that reconcile
// removes. Evictions are committed earlier and are not undone if the admission fails afterwards.
NetworkReserveStoreSnapshot NetworkReserveStore::admit(
    const NetworkReservePlacementEnvelope& placement, const std::vector<SuppliedObject>& supplied,
    std::uint64_t now, const CoverageRelayAdmission* admission) {
  const network_reserve::NetworkReservePlacementPayload& p = placement.payload;
  if (!available_) fail(E::Unavailable);
  if (now >= p.expires_unix) fail(E::InvalidPlacement);
  // Holds views into supplied, not copies, so the caller's bytes must stay alive for the whole
  // call.
  std::map<std::string, std::string_view, std::less<>> objects;
  for (const SuppliedObject& object : supplied) {
    if (!objects.emplace(object.transport_id, object.bytes).second) fail(E::DuplicateAsset);
  }
  // A different count in either direction is refused, so an object that the placement does not
  // list is not silently ignored.
  if (objects.size() != p.assets.size()) fail(E::MissingAsset);
  for (const network_reserve::NetworkReserveAsset& asset : p.assets) {
    const auto found = objects.find(asset.transport_id);
    if (found == objects.end()) fail(E::MissingAsset);
    if (!network_reserve::verify_network_reserve_asset(asset, found->second)) {
      fail(E::AssetMismatch);
    }
  }
  // Brings the store under its limits first, so that the plan below starts from a measured and
  // valid state.
  restore_physical_invariants();
  if (placement_was_consumed(p.placement_id, now)) fail(E::Replay);
  // Reads the free space anew at each call, since the second plan has to see what the eviction
  // released.
  const auto plan_now = [&] {
    auto planned = budget_.plan_admission(placement, available_bytes(), now);
    if (const auto* error = std::get_if<NetworkReserveBudgetError>(&planned)) {
      fail(budget_error(*error));
    }
    return std::get<NetworkReserveAdmissionPlan>(std::move(planned));
  };
  NetworkReserveAdmissionPlan plan = plan_now();
  if (!plan.evicted_entry_ids.empty()) {
    // An id that the budget no longer holds adds nothing to the sum, so only bytes actually given
    // up are counted as evicted.
    std::uint64_t bytes = 0;
    for (const std::string& id : plan.evicted_entry_ids) {
      if (const auto held = budget_.entries().find(id); held != budget_.entries().end()) {
        bytes = add(bytes, held->second.bytes);
      }
    }
    apply_pressure_plan({plan.evicted_entry_ids, bytes, true});
    base::fs_point("network-reserve-admission-evicted");
    // The first plan described the state before the eviction. The new one must need no further
    // eviction; if it does, the call stops instead of looping.
    plan = plan_now();
    if (!plan.evicted_entry_ids.empty()) fail(E::InvalidState);
  }
  if (budget_.entries().size() + plan.new_entries.size() > MAXIMUM_ENTRIES) fail(E::DiskPressure);
  std::uint64_t admitted = 0;
  for (const NetworkReserveEntry& entry : plan.new_entries) admitted = add(admitted, entry.bytes);
  ensure_admission_peak(plan.new_entries);
  std::vector<std::string> written;
  // Undoes the files of this call that are listed in written. No rows exist for them yet, so the
  // database needs no change.
  const auto clean_up = [&] {
    remove_objects(written);
    refresh_footprint();
  };
  for (std::size_t i = 0; i < plan.new_entries.size(); ++i) {
    const NetworkReserveEntry& entry = plan.new_entries[i];
    require_work(admission);
    const auto found = objects.find(entry.transport_id);
    if (found == objects.end()) fail(E::MissingAsset);
    // Counts this object and those still to come, so a batch is stopped before it starts what it
    // cannot finish. Three objects of one 4096-byte unit need 3 * (4096 + 2048) = 18432 bytes at
    // first and 12288 once the first is written.
    std::uint64_t need = 0;
    for (std::size_t j = i; j < plan.new_entries.size(); ++j) {
      const auto later = objects.find(plan.new_entries[j].transport_id);
      if (later == objects.end()) fail(E::MissingAsset);
      need = add(need, add(allocated_payload_write_peak(later->second.size()), 2048));
    }
    if (available_bytes() < add(config_.minimum_free_bytes, need)) {
      clean_up();
      fail(E::DiskPressure);
    }
    try {
      write_object(entry, found->second);
    } catch (const NetworkReserveStoreFailure&) {
      clean_up();
      throw;
    }
    written.push_back(entry.entry_id);
    // Other programs use the volume too, so the floor is tested again after the write and not only
    // predicted before it.
    if (available_bytes() < config_.minimum_free_bytes) {
      clean_up();
      fail(E::DiskPressure);
    }
    refresh_footprint();
    if (!within_limits(footprint_)) {
      clean_up();
      fail(E::DiskPressure);
    }
  }
  base::fs_point("network-reserve-admission-written");
  try {
    // The last point at which lost permission can still stop the admission; the files are then
    // removed like after any store failure in this block.
    require_work(admission);
    compact_metadata_if_needed();
    // Ledger row, entries and counters commit together, so a placement counts as consumed exactly
    // when its entries are recorded. If it fails, the placement can be presented again.
    transaction(connection_, [&] {
      connection_.execute(
          "INSERT INTO network_reserve_placement_ledger (placement_id, expires_unix, "
          "consumed_unix) VALUES (?1, ?2, ?3)",
          {p.placement_id, db(p.expires_unix), db(now)});
      for (const auto* list : {&plan.new_entries, &plan.renewed_entries}) {
        for (const NetworkReserveEntry& e : *list) {
          connection_.execute(
              "INSERT INTO network_reserve_entry (entry_id, placement_id, audience, "
              "product_namespace, policy_id, revision_id, demand_signal_id, transport_id, sha256, "
              "bytes, replica_shortfall, retain_until_unix, last_accessed_unix) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
              "ON CONFLICT(entry_id) DO UPDATE SET placement_id = excluded.placement_id, "
              "revision_id = excluded.revision_id, demand_signal_id = excluded.demand_signal_id, "
              "replica_shortfall = excluded.replica_shortfall, "
              "retain_until_unix = excluded.retain_until_unix, "
              "last_accessed_unix = excluded.last_accessed_unix",
              {e.entry_id, e.placement_id, e.audience, e.product_namespace, e.policy_id,
               e.revision_id, e.demand_signal_id, e.transport_id, e.sha256, db(e.bytes),
               db(e.replica_shortfall), db(e.retain_until_unix), db(e.last_accessed_unix)});
        }
      }
      // The sum covers new entries only; renewed ones brought no new bytes.
      increment_counters(1, 0, admitted, 0, 0);
    });
  } catch (const NetworkReserveStoreFailure&) {
    clean_up();
    throw;
  }
  // Memory follows the disk here. The plan is moved away, so nothing after this line may use it.
  if (const auto error = budget_.apply_admission(std::move(plan))) fail(budget_error(*error));
  counters_.placements_accepted = saturating(counters_.placements_accepted, 1);
  counters_.bytes_admitted = saturating(counters_.bytes_admitted, admitted);
  restore_physical_invariants();
  return snapshot();
}

// Adds the relay's size and permission limits in front of admit and counts refusals after it.
// Calls turned away by the relay checks return before the counting and do not raise
// placements_rejected.
ReserveResult<NetworkReserveStoreSnapshot> NetworkReserveStore::admit_with_custody(
    const NetworkReservePlacementEnvelope& placement, const std::vector<SuppliedObject>& supplied,
    std::uint64_t now, const CoverageRelayAdmission* admission) {
  if (admission) {
    if (!admission->currently_permitted()) return E::Unavailable;
    std::uint64_t total = 0;
    for (const SuppliedObject& object : supplied) {
      if (object.bytes.size() > U64_MAX - total) return E::InvalidState;
      total += object.bytes.size();
    }
    if (total < 1 || total > coverage_relay::MAXIMUM_OBJECT_BYTES ||
        !admission->currently_permitted()) {
      return E::Unavailable;
    }
  }
  auto result = guarded<NetworkReserveStoreSnapshot>(
      [&] { return admit(placement, supplied, now, admission); });
  // The refusal is always counted in memory, but written to the database only while the store is
  // in service.
  if (std::holds_alternative<E>(result)) {
    counters_.placements_rejected = saturating(counters_.placements_rejected, 1);
    if (available_) {
      try {
        compact_metadata_if_needed();
        increment_counters(0, 1, 0, 0, 0);
      } catch (const std::exception&) {
        // If even the counter cannot be saved, the database is not usable and the store goes out
        // of service. The caller still receives the original error.
        available_ = false;
      }
    }
  }
  return result;
}

// Wraps the single object of a seed job for the overload above. The list refers to the caller's
// bytes without copying them, which is enough because it is used only during the call.
ReserveResult<NetworkReserveStoreSnapshot> NetworkReserveStore::admit_with_custody(
    const CoverageRelaySeedJob& job, std::string_view transport_id, std::string_view bytes, bool,
    std::uint64_t now, const CoverageRelayAdmission* admission) {
  const std::vector<SuppliedObject> supplied{{std::string(transport_id), bytes}};
  if (!job.placement) {
    // Nothing signed to admit: refused like any placement the reserve cannot take.
    if (admission && (!admission->currently_permitted() || bytes.empty() ||
                      bytes.size() > coverage_relay::MAXIMUM_OBJECT_BYTES)) {
      return E::Unavailable;
    }
    counters_.placements_rejected = saturating(counters_.placements_rejected, 1);
    return available_ ? E::InvalidPlacement : E::Unavailable;
  }
  return admit_with_custody(*job.placement, supplied, now, admission);
}

}  // namespace vellox_razod_agent::network_reserve_store
