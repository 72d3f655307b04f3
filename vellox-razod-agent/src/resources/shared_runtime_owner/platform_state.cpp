// The owner's platform state rollout and rollback, built from the rollout module's primitives.
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/claim_rows.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"

namespace vellox_razod_agent::shared_runtime_owner {
namespace {

namespace psr = platform_state_rollout;
using E = psr::PlatformStateRolloutError;
using psr::LockedDatabase;
using psr::Outcome;
using psr::PlatformStateRollbackReceipt;
using psr::PlatformStateRolloutReceipt;

constexpr std::string_view STATE_DIRECTORY = "state-v1";
constexpr std::string_view LIVE_DATABASE = "common-agent-state.sqlite";
constexpr std::string_view PENDING_RESTORE = "common-agent-state.rollback-pending.sqlite";
constexpr std::string_view NATIVE_POOL = "native-pool";
// A negative cache_size is counted in KiB, so the page cache is held to about 2 MiB. query_only
// makes SQLite refuse statements that would change the database.
constexpr std::string_view READ_ONLY_PRAGMAS =
    "PRAGMA cache_size=-2048; PRAGMA mmap_size=0; PRAGMA query_only=ON;";
constexpr std::array<std::uint8_t, 8> JOURNAL_MAGIC = {0xd9, 0xd5, 0x05, 0xf9,
                                                       0x20, 0xa1, 0x63, 0xd7};
constexpr auto BACKUP_DEADLINE = std::chrono::seconds(30);

struct Paths {
  std::filesystem::path state;
  std::filesystem::path rollout;
  std::filesystem::path live;
  std::filesystem::path path(std::string_view name) const { return rollout / name; }
};

// Only joins names and touches no disk, so it can run before any of these paths is known to exist.
Paths paths_of(const std::filesystem::path& root) {
  Paths paths;
  paths.state = root / STATE_DIRECTORY;
  paths.rollout = paths.state / psr::ROLLOUT_DIRECTORY;
  paths.live = paths.state / LIVE_DATABASE;
  return paths;
}

// Whether `path` exists; none with `error` set when its status cannot be read.
std::optional<bool> present(const std::filesystem::path& path, E& error) {
  // Callers have to test the two levels in turn: an empty optional is a failure described by
  // `error`, while a contained false simply means that nothing is there.
  return psr::exists(path, error);
}

// Syncs before closing, so a write that fails late is reported as Storage and not lost. After
// success the descriptor is closed, and the file can be opened again by path.
Outcome finish(base::UniqueFd& fd) {
  try {
    base::sync_fd(fd.get());
    fd.close();
  } catch (const std::exception&) {
    return E::Storage;
  }
  return std::nullopt;
}

// Streams a verified file into a new private file, answering its digest.
std::optional<std::string> copy_into(const psr::BoundRead& source, base::UniqueFd& target,
                                     E& error) {
  // Write errors are caught inside the callback, and this flag carries them out. Returning false
  // ends the stream, and the flag then turns the result into Storage, so a failed write is not
  // mistaken for a fault in the source.
  bool written = true;
  auto digest = source.stream(
      [&](base::ByteView chunk) {
        try {
          base::write_all(target.get(), chunk);
        } catch (const std::exception&) {
          written = false;
        }
        return written;
      },
      error);
  if (!written) {
    error = E::Storage;
    return std::nullopt;
  }
  return digest;
}

// The digest covers the bytes read from `from`. Nothing is compared here, so the caller has to
// check it against the hash it expects before using the target.
std::optional<std::string> stream_file(const std::filesystem::path& from, base::UniqueFd& target,
                                       E& error) {
  auto source = psr::BoundRead::open(from, std::nullopt, error);
  if (!source) return std::nullopt;
  return copy_into(*source, target, error);
}

// Copies the live database into the new backup file with SQLite's online backup.
Outcome online_backup(const std::filesystem::path& live, const std::filesystem::path& copy) {
  // Both connections are declared outside the try block because the backup handle uses them until
  // sqlite3_backup_finish; closing either one earlier would break the copy.
  std::optional<base::sqlite::Connection> target;
  std::optional<base::sqlite::Connection> source;
  try {
    // With create off, the file must already exist. The caller makes it through create_file first,
    // so SQLite fills that file and does not create one of its own.
    target = base::sqlite::Connection::open(copy, {.create = false, .through_fs = true});
    target->execute_statements(
        "PRAGMA journal_mode=DELETE; PRAGMA cache_size=-2048; PRAGMA mmap_size=0; "
        "PRAGMA synchronous=FULL;");
    source = base::sqlite::Connection::open(
        live, {.read_only = true, .busy_timeout_ms = 0, .through_fs = true});
  } catch (const std::exception&) {
    return E::Storage;
  }
  sqlite3_backup* backup = sqlite3_backup_init(target->handle(), "main", source->handle(), "main");
  if (backup == nullptr) return E::Storage;
  const auto deadline = std::chrono::steady_clock::now() + BACKUP_DEADLINE;
  // Incomplete is the answer if the deadline passes while pages remain, since every other way out
  // of the loop sets its own outcome.
  Outcome outcome = E::Incomplete;
  while (std::chrono::steady_clock::now() < deadline) {
    base::fs_point("platform-state-backup-step");
    // Copies at most 128 pages per round, so the deadline is checked between rounds. A database of
    // 1000 pages takes seven full rounds, 896 pages, and an eighth that copies the last 104 and
    // answers SQLITE_DONE.
    const int step = sqlite3_backup_step(backup, 128);
    if (step == SQLITE_OK) continue;
    if (step == SQLITE_DONE) {
      // The source was opened with no busy timeout, so a lock held by someone else shows up at
      // once and becomes ActiveState in the next branch without a retry.
      outcome = std::nullopt;
    } else if (step == SQLITE_BUSY || step == SQLITE_LOCKED) {
      outcome = E::ActiveState;
    } else {
      outcome = E::Storage;
    }
    break;
  }
  // Finish runs after every outcome because it releases the backup handle. Its own error counts
  // only when the copy had succeeded, so an earlier and more precise outcome is kept.
  if (sqlite3_backup_finish(backup) != SQLITE_OK && !outcome) outcome = E::Storage;
  return outcome;
}

// Brings back a live schema-6 database left with a hot rollback journal by an interrupted write.
Outcome recover_preserved_current_journal(const Paths& paths) {
  E error{};
  const std::filesystem::path live = paths.live;
  // A write-ahead log or its shared memory file points to a database in another journal mode or
  // still in use. Neither is handled here, so both end as ActiveState before the journal is looked
  // at.
  for (const char* side : {"-wal", "-shm"}) {
    const auto found = present(live.string() + side, error);
    if (!found) return error;
    if (*found) return E::ActiveState;
  }
  const std::filesystem::path journal = live.string() + "-journal";
  const auto hot = present(journal, error);
  if (!hot) return error;
  // Without a journal there is nothing to recover, and the database is left unopened.
  if (!*hot) return std::nullopt;
  const auto pool = present(paths.state / NATIVE_POOL, error);
  if (!pool) return error;
  if (*pool) return E::InvalidState;

  // SQLite's file header is 100 bytes long. The schema number is the big-endian user_version at
  // offset 60, so 00 00 00 06 reads as 6. Offsets 18 and 19 are the write and read versions, where
  // 1 means a rollback journal and 2 a write-ahead log.
  std::array<std::uint8_t, 100> header{};
  {
    auto database = psr::BoundRead::open(live, std::nullopt, error);
    if (!database) return error;
    try {
      const base::ReadableFile file = base::open_read_only(live, base::Links::Refuse);
      if (!base::read_exact_at(file.fd.get(), header, 0)) return E::InvalidState;
    } catch (const std::exception&) {
      return E::InvalidState;
    }
    static constexpr std::string_view MAGIC("SQLite format 3\0", 16);
    const std::uint32_t user_version = (std::uint32_t{header[60]} << 24) |
                                       (std::uint32_t{header[61]} << 16) |
                                       (std::uint32_t{header[62]} << 8) | header[63];
    if (std::string_view(reinterpret_cast<const char*>(header.data()), 16) != MAGIC ||
        user_version != 6 || header[18] != 1 || header[19] != 1) {
      return E::ActiveState;
    }
    // The header was read through a second open of the same path, so the bound file is verified
    // once more before those bytes are relied on.
    if (const auto changed = database->verify()) return changed;
  }
  if (platform_contract::validate_private_file(journal)) return E::UnsafePath;
  try {
    const base::ReadableFile file = base::open_read_only(journal, base::Links::Refuse);
    base::FileStatus status;
    // The inner try keeps a failed status call apart as Storage; a failure to open or read the
    // journal is caught by the outer handler and becomes UnsafePath.
    try {
      status = base::stat_fd(file.fd.get());
    } catch (const std::exception&) {
      return E::Storage;
    }
    std::array<std::uint8_t, 12> start{};
    // Checks run from cheap to specific: more than 512 bytes, then the first eight bytes, then the
    // big-endian page count in bytes 8 to 11. OR-ing those four bytes gives zero only for a count
    // of zero, so 00 00 01 00 passes and 00 00 00 00 ends as ActiveState.
    if (status.size <= 512 || !base::read_exact_at(file.fd.get(), start, 0) ||
        !std::equal(JOURNAL_MAGIC.begin(), JOURNAL_MAGIC.end(), start.begin()) ||
        (start[8] | start[9] | start[10] | start[11]) == 0) {
      return E::ActiveState;
    }
  } catch (const std::exception&) {
    return E::UnsafePath;
  }
  {
    // SQLite itself plays a hot journal back when a database is opened and read, which is why the
    // store is opened here and the journal is not parsed. The block ends before the sidecar check
    // below, so the connection is closed by then.
    platform_contract::CommonAgentStateError store_error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    auto store = platform_contract::CommonAgentStateStore::open_existing_resource_connection(
        live, store_error);
    if (!store) {
      using Kind = platform_contract::CommonAgentStateError::Kind;
      if (store_error.kind() == Kind::UnsafePath) return E::UnsafePath;
      if (store_error.kind() == Kind::FutureSchema) return E::InvalidState;
      return E::ActiveState;
    }
    try {
      store->connection().set_busy_timeout(0);
      // Set once the store is open, so the two checks that follow cannot change the recovered
      // data.
      store->connection().execute_statements(READ_ONLY_PRAGMAS);
    } catch (const std::exception&) {
      return E::Storage;
    }
    if (physical_resources::verify_ordinary_open_not_frozen(store->connection()) ||
        store->verify_existing_resource_state()) {
      return E::InvalidState;
    }
  }
  // Success requires the journal to be gone as well; one that is still there after the store has
  // closed is reported.
  return psr::no_sidecars(live);
}

}  // namespace

// Both the rollout and the rollback call this before anything else. An entry at the rendezvous
// path is enough to count as a running owner, whatever that entry is, so the answer is
// ActiveState.
Outcome SharedRuntimeOwner::require_offline_platform_state() const {
  if (!verify_retained_custody()) return E::UnsafePath;
  if (ensure_private_root(root_)) return E::UnsafePath;
  try {
    if (base::lstat_path(root_ / OWNER_RENDEZVOUS)) return E::ActiveState;
  } catch (const std::exception&) {
    return E::UnsafePath;
  }
  return std::nullopt;
}

// The rollout is decided once and its receipt is written last. A later call finds the receipt,
// checks the backup and the live database against it and returns it unchanged. A call without a
// receipt picks "fresh", "already-current" or "preserved" from the live database. After a rollback
// has begun, the call refuses.
std::variant<PlatformStateRolloutReceipt, E> SharedRuntimeOwner::prepare_platform_state_rollout() {
  if (const auto error = require_offline_platform_state()) return *error;
  const Paths paths = paths_of(root_);
  if (platform_contract::ensure_private_directory(paths.state) ||
      platform_contract::ensure_private_directory(paths.rollout)) {
    return E::UnsafePath;
  }
  E error{};
  const auto rolled_back = present(paths.path(psr::ROLLBACK_RECEIPT), error);
  if (!rolled_back) return error;
  // The receipt's presence decides, not its completed flag, so a rollback that was started but not
  // finished blocks a new rollout too.
  if (*rolled_back) return E::RolledBack;
  const std::filesystem::path receipt_path = paths.path(psr::ROLLOUT_RECEIPT);
  const auto decided = present(receipt_path, error);
  if (!decided) return error;

  if (*decided) {
    auto receipt = psr::read_rollout_receipt(receipt_path, error);
    if (!receipt) return error;
    if (const auto invalid = psr::verify_backup(paths.rollout, *receipt)) return *invalid;
    const auto live = present(paths.live, error);
    if (!live) return error;
    if (*live) {
      // Recovery comes before the schema is read, because a hot journal means the file may hold
      // half of an interrupted write.
      if (const auto failed = recover_preserved_current_journal(paths)) return *failed;
      const auto schema = psr::preserved_live_schema(paths.live, error);
      if (!schema) return error;
      // The live schema may have moved forward since the receipt but not back: with a source of 5,
      // a live 5 or 6 passes and a 4 is InvalidState.
      if (receipt->source && *schema < receipt->source->schema) return E::InvalidState;
    } else if (receipt->disposition != "fresh") {
      // A missing live database is normal only for "fresh", where there was none to begin with.
      // With the other dispositions one existed when the receipt was written.
      return E::Incomplete;
    }
    if (const auto sides = psr::no_sidecars(paths.live)) return *sides;
    return *receipt;
  }

  if (const auto sides = psr::no_sidecars(paths.live)) return *sides;
  // No receipt exists at this point, so either file comes from a run that stopped before deciding.
  // It is neither reused nor overwritten, and the call answers Incomplete.
  for (const std::string_view leftover :
       {psr::BACKUP_DATABASE, std::string_view("preservation.json.pending")}) {
    const auto found = present(paths.path(leftover), error);
    if (!found) return error;
    if (*found) return E::Incomplete;
  }
  PlatformStateRolloutReceipt receipt;
  receipt.disposition = "fresh";
  const auto live_present = present(paths.live, error);
  if (!live_present) return error;
  if (*live_present) {
    auto live = LockedDatabase::open(paths.live, error);
    if (!live) return error;
    receipt.source = live->fingerprint();
    // Schema 6 is the current layout, so nothing has to be preserved and the receipt names a
    // source without a backup. A later rollback then answers NoBackup.
    if (live->fingerprint().schema == 6) {
      receipt.disposition = "already-current";
    } else {
      const std::filesystem::path backup_path = paths.path(psr::BACKUP_DATABASE);
      auto created = psr::create_file(backup_path, error);
      if (!created) return error;
      // The new file is synced and closed while still empty, because the online backup opens it
      // again by path.
      if (const auto failed = finish(*created)) return *failed;
      if (const auto failed = online_backup(paths.live, backup_path)) return *failed;
      // The source is verified after the copy, so a change made during the backup is noticed
      // before the receipt vouches for it.
      if (const auto changed = live->verify()) return *changed;
      auto backup = LockedDatabase::open(backup_path, error);
      if (!backup) return error;
      // Only the schemas are compared. An online backup need not be byte-identical to its source,
      // so the receipt records the copy's own fingerprint, and a rollback has to name that hash.
      if (backup->fingerprint().schema != live->fingerprint().schema) return E::InvalidState;
      receipt.backup = backup->fingerprint();
      receipt.disposition = "preserved";
      try {
        // Makes the backup's directory entry durable before the receipt refers to it; otherwise a
        // crash could leave a receipt naming a file that is gone.
        base::sync_directory(paths.rollout);
      } catch (const std::exception&) {
        return E::Storage;
      }
    }
  }
  if (const auto failed = psr::write_receipt(receipt_path, receipt.to_json(), false)) {
    return *failed;
  }
  return receipt;
}

// Puts the preserved backup back as the live database and keeps the discarded one as a file. The
// caller names both by hash and confirms the loss with `discard`. The receipt is written twice,
// before the swap with completed false and after it with true, so a repeated call can tell how far
// an earlier one got.
std::variant<PlatformStateRollbackReceipt, E> SharedRuntimeOwner::rollback_platform_state(
    std::string_view current, std::string_view backup_sha256, bool discard) {
  if (const auto error = require_offline_platform_state()) return *error;
  if (!discard) return E::ConfirmationRequired;
  if (!valid_token(current) || !valid_token(backup_sha256)) return E::HashMismatch;
  const Paths paths = paths_of(root_);
  E error{};
  auto receipt = psr::read_rollout_receipt(paths.path(psr::ROLLOUT_RECEIPT), error);
  if (!receipt) return error;
  if (const auto invalid = psr::verify_backup(paths.rollout, *receipt)) return *invalid;
  if (!receipt->backup) return E::NoBackup;
  // Copied out of the receipt because it is the yardstick for the backup, the pending file and the
  // database that is live at the end.
  const psr::PlatformStateFingerprint restored = *receipt->backup;
  if (restored.sha256 != backup_sha256) return E::HashMismatch;
  auto live = LockedDatabase::open(paths.live, error);
  if (!live) return error;

  const std::filesystem::path rollback_path = paths.path(psr::ROLLBACK_RECEIPT);
  const std::filesystem::path discarded_path = paths.path(psr::DISCARDED_DATABASE);
  const auto begun = present(rollback_path, error);
  if (!begun) return error;
  if (*begun) {
    auto earlier = psr::read_rollback_receipt(rollback_path, error);
    if (!earlier) return error;
    // A repeated call must name the same two databases as the one that began, so a receipt from a
    // different pair of hashes is HashMismatch and is not continued.
    if (earlier->format != "vellox-common-platform-state-rollback-v1" || earlier->version != 1 ||
        !psr::valid_fingerprint(earlier->discarded) || earlier->discarded.schema != 6 ||
        earlier->discarded.sha256 != current || earlier->restored != restored) {
      return E::HashMismatch;
    }
    auto discarded = LockedDatabase::open(discarded_path, error);
    if (!discarded) return error;
    if (discarded->fingerprint() != earlier->discarded) return E::HashMismatch;
    // The swap is judged by the live file itself. If it already equals the backup, only the flag
    // can be missing and is set below; if the earlier run stopped before the swap, the answer is
    // Incomplete.
    if (live->fingerprint() != restored) return E::Incomplete;
    if (!earlier->completed) {
      earlier->completed = true;
      if (const auto failed = psr::write_receipt(rollback_path, earlier->to_json(), true)) {
        return *failed;
      }
    }
    return *earlier;
  }

  const psr::PlatformStateFingerprint live_print = live->fingerprint();
  if (live_print.schema != 6 || live_print.sha256 != current) return E::HashMismatch;
  if (const auto active = live->require_inactive()) return *active;
  {
    auto created = psr::create_file(discarded_path, error);
    if (!created) return error;
    const auto digest = stream_file(paths.live, *created, error);
    if (!digest) return error;
    // The digest belongs to the bytes just copied, so the kept file is tied to the hash the caller
    // named. It is then synced, reopened and compared by its whole fingerprint before anything
    // live is touched.
    if (*digest != current) return E::HashMismatch;
    if (const auto failed = finish(*created)) return *failed;
    auto discarded = LockedDatabase::open(discarded_path, error);
    if (!discarded) return error;
    if (discarded->fingerprint() != live_print) return E::HashMismatch;
  }
  PlatformStateRollbackReceipt rollback;
  rollback.discarded = live_print;
  rollback.restored = restored;
  rollback.completed = false;
  // From here on the rollback counts as begun. The discarded copy is finished by now, so the
  // receipt does not refer to a file that is still being written.
  if (const auto failed = psr::write_receipt(rollback_path, rollback.to_json(), false)) {
    return *failed;
  }
  const std::filesystem::path pending = paths.state / PENDING_RESTORE;
  // This descriptor stays open across the checks below and is handed to publish, so the file that
  // was filled is the one put in place.
  auto created = psr::create_file(pending, error);
  if (!created) return error;
  {
    const auto digest = stream_file(paths.path(psr::BACKUP_DATABASE), *created, error);
    if (!digest) return error;
    if (*digest != backup_sha256) return E::HashMismatch;
  }
  {
    auto backup = LockedDatabase::open(paths.path(psr::BACKUP_DATABASE), error);
    if (!backup) return error;
    if (backup->fingerprint() != restored) return E::HashMismatch;
    if (const auto changed = backup->verify()) return *changed;
  }
  if (const auto changed = live->verify()) return *changed;
  // The lock on the old database is held through its last verification and given up only here,
  // directly before the file is replaced.
  live.reset();
  if (const auto failed = psr::publish(std::move(*created), pending, paths.live, true)) {
    return *failed;
  }
  auto now_live = LockedDatabase::open(paths.live, error);
  if (!now_live) return error;
  // The result is read back from the live path, so completed is set only after the restored
  // database has been seen there.
  if (now_live->fingerprint() != restored) return E::HashMismatch;
  now_live.reset();
  rollback.completed = true;
  if (const auto failed = psr::write_receipt(rollback_path, rollback.to_json(), true)) {
    return *failed;
  }
  return rollback;
}

}  // namespace vellox_razod_agent::shared_runtime_owner
