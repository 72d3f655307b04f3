/*
 * Reads, checks and writes the files around a move of the state database to schema 6 and back:
 * receipts, a backup and the database itself. BoundRead records a file's status at open and
 * compares it again around each full read; LockedDatabase adds a SQLite read transaction and a
 * fingerprint, and receipts are parsed from the bytes of such a read. Writes pass from create_file
 * to publish, so a receipt gets its final name only once its data is synced. Failures come back as
 * an Outcome or through the error reference, which is left alone on success.
 */
#include "vellox-razod-agent/src/resources/platform_state_rollout/platform_state_rollout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <stdexcept>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/claim_rows.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"

namespace vellox_razod_agent::platform_state_rollout {
namespace {

using E = PlatformStateRolloutError;
namespace detail = common_compute_runtime::detail;

// Bounds the memory a read needs, whatever the size of the file.
constexpr std::size_t CHUNK = 65536;

// The mask keeps the set-id and sticky bits, so the mode must be exactly 0600: 04600 and 0400 both
// fail. A second hard link is refused because the file could then be changed through another name.
bool private_file(const base::FileStatus& status) {
  return status.is_regular() && (status.mode & 07777) == 0600 && status.link_count == 1 &&
         status.owner == ::geteuid();
}

// Looks at the name itself without following it, so a symbolic link fails as not regular. A
// missing file gives the same UnsafePath as one with the wrong mode.
Outcome private_file_at(const std::filesystem::path& path) {
  try {
    const auto status = base::lstat_path(path);
    if (!status || !private_file(*status)) return E::UnsafePath;
  } catch (const std::exception&) {
    return E::UnsafePath;
  }
  return std::nullopt;
}

// A bare file name has an empty parent and is refused, as is a relative path, since its meaning
// would depend on the working directory. Whatever error the directory check gives is reported as
// UnsafePath.
Outcome private_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !parent.is_absolute()) return E::UnsafePath;
  if (platform_contract::ensure_private_directory(parent)) return E::UnsafePath;
  return std::nullopt;
}

bool optional_fingerprint(const base::Json* value, std::optional<PlatformStateFingerprint>& out) {
  return detail::read_optional(value, out, [](const base::Json* item, PlatformStateFingerprint& f) {
    return detail::read_record(item, f);
  });
}

// Reads at full width first, so that 4294967296 is refused rather than cut down to 0. The output
// is untouched on failure.
bool read_u32(const base::Json* value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!detail::read_u64(value, wide) || wide > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

// A missing fingerprint is written as null, so its key is present in the receipt either way.
base::Json fingerprint_json(const std::optional<PlatformStateFingerprint>& fingerprint) {
  return fingerprint ? fingerprint->to_json() : base::Json(nullptr);
}

// Gathers the text in memory, which the size limit keeps to 8192 bytes, and parses it only after
// stream has confirmed that the file did not change during the read. This settles the shape of the
// receipt only; valid() is left to the caller, as in verify_backup.
template <class Receipt>
std::optional<Receipt> read_receipt(const std::filesystem::path& path,
                                    PlatformStateRolloutError& error) {
  std::optional<BoundRead> file = BoundRead::open(path, MAX_RECEIPT_BYTES, error);
  if (!file) return std::nullopt;
  std::string text;
  if (!file->stream(
          [&](base::ByteView chunk) {
            text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return true;
          },
          error)) {
    return std::nullopt;
  }
  try {
    std::optional<Receipt> receipt = Receipt::read(base::parse_json(text));
    if (!receipt) error = E::InvalidState;
    return receipt;
  } catch (const std::exception&) {
    error = E::InvalidState;
    return std::nullopt;
  }
}

// The first column of the first row; throws when there is none.
base::sqlite::Value single(base::sqlite::Connection& connection, std::string_view sql) {
  const std::optional<base::sqlite::Row> row = connection.query_one(sql);
  if (!row || row->size() == 0) throw std::runtime_error("no row");
  return (*row)[0];
}

}  // namespace

std::string_view display_text(PlatformStateRolloutError error) {
  // Indexed by the enum's value, so the entries must keep its order: ConfirmationRequired is 6 and
  // picks the seventh text. A new error needs an entry at the same place here and in debug_name,
  // and a larger array size.
  static constexpr std::array<std::string_view, 9> TEXTS = {
      "platform_state_rollout_unsafe_path",
      "platform_state_rollout_storage",
      "platform_state_rollout_invalid_state",
      "platform_state_rollout_incomplete",
      "platform_state_rollout_no_backup",
      "platform_state_rollout_hash_mismatch",
      "platform_state_rollout_discard_confirmation_required",
      "platform_state_rollout_active_state",
      "platform_state_rollout_rolled_back"};
  return TEXTS[static_cast<std::size_t>(error)];
}

std::string_view debug_name(PlatformStateRolloutError error) {
  static constexpr std::array<std::string_view, 9> NAMES = {
      "UnsafePath",           "Storage",     "InvalidState",
      "Incomplete",           "NoBackup",    "HashMismatch",
      "ConfirmationRequired", "ActiveState", "RolledBack"};
  return NAMES[static_cast<std::size_t>(error)];
}

// ---- Records
// -------------------------------------------------------------------------------------

base::Json PlatformStateFingerprint::to_json() const {
  return base::JsonObject{{"schema", schema}, {"bytes", bytes}, {"sha256", sha256}};
}

std::optional<PlatformStateFingerprint> PlatformStateFingerprint::read(const base::Json& value) {
  static constexpr std::array<std::string_view, 3> KEYS = {"schema", "bytes", "sha256"};
  // The position of a key in KEYS is the index used below, so the two must change together. The
  // test of f comes first, which keeps the later terms from reading an empty result.
  const auto f = detail::RecordFields::open(value, KEYS);
  PlatformStateFingerprint fingerprint;
  if (!f || !detail::read_u64((*f)[0], fingerprint.schema) ||
      !detail::read_u64((*f)[1], fingerprint.bytes) ||
      !detail::read_text((*f)[2], fingerprint.sha256)) {
    return std::nullopt;
  }
  return fingerprint;
}

// The byte limit is the one LockedDatabase::open passes to BoundRead, so a database that opens is
// never refused here for its size. Exactly 1073741824 bytes passes and one more fails; 0 bytes
// fails.
bool valid_fingerprint(const PlatformStateFingerprint& fingerprint) {
  return fingerprint.schema >= 1 && fingerprint.schema <= 6 && fingerprint.bytes >= 1 &&
         fingerprint.bytes <= MAX_DATABASE_BYTES &&
         common_compute_runtime::is_digest_text(fingerprint.sha256);
}

base::Json PlatformStateRolloutReceipt::to_json() const {
  return base::JsonObject{{"format", format},
                          {"version", version},
                          {"target_schema", target_schema},
                          {"disposition", disposition},
                          {"source", fingerprint_json(source)},
                          {"backup", fingerprint_json(backup)}};
}

// Checks keys and types, not meaning: a receipt with an unknown disposition still reads and is
// refused by valid(). The two fingerprints may be absent, the other four fields may not.
std::optional<PlatformStateRolloutReceipt> PlatformStateRolloutReceipt::read(
    const base::Json& value) {
  static constexpr std::array<std::string_view, 6> KEYS = {
      "format", "version", "target_schema", "disposition", "source", "backup"};
  const auto f = detail::RecordFields::open(value, KEYS);
  PlatformStateRolloutReceipt r;
  if (!f || !detail::read_text((*f)[0], r.format) || !read_u32((*f)[1], r.version) ||
      !detail::read_u64((*f)[2], r.target_schema) || !detail::read_text((*f)[3], r.disposition) ||
      !optional_fingerprint((*f)[4], r.source) || !optional_fingerprint((*f)[5], r.backup)) {
    return std::nullopt;
  }
  return r;
}

bool PlatformStateRolloutReceipt::valid() const {
  if (format != "vellox-common-platform-state-rollout-v1" || version != 1 || target_schema != 6) {
    return false;
  }
  // No database stood there before, so there is nothing to fingerprint.
  if (disposition == "fresh") return !source && !backup;
  // The source already has the target schema, so a backup would contradict the disposition.
  if (disposition == "already-current") {
    return source && !backup && source->schema == 6 && valid_fingerprint(*source);
  }
  // Both fingerprints must be there and name the same schema, from 1 to 5: source 5 with backup 4
  // fails. Their sizes and digests are not compared with each other.
  if (disposition == "preserved") {
    return source && backup && source->schema == backup->schema && source->schema >= 1 &&
           source->schema <= 5 && valid_fingerprint(*source) && valid_fingerprint(*backup);
  }
  return false;
}

base::Json PlatformStateRollbackReceipt::to_json() const {
  return base::JsonObject{{"format", format},
                          {"version", version},
                          {"discarded", discarded.to_json()},
                          {"restored", restored.to_json()},
                          {"completed", completed}};
}

// Unlike in the rollout receipt, both fingerprints are required, and so is the completed flag: a
// record without it reads as none.
std::optional<PlatformStateRollbackReceipt> PlatformStateRollbackReceipt::read(
    const base::Json& value) {
  static constexpr std::array<std::string_view, 5> KEYS = {"format", "version", "discarded",
                                                           "restored", "completed"};
  const auto f = detail::RecordFields::open(value, KEYS);
  PlatformStateRollbackReceipt r;
  if (!f || !detail::read_text((*f)[0], r.format) || !read_u32((*f)[1], r.version) ||
      !detail::read_record((*f)[2], r.discarded) || !detail::read_record((*f)[3], r.restored) ||
      !detail::read_bool((*f)[4], r.completed)) {
    return std::nullopt;
  }
  return r;
}

// ---- Bound reads
// ---------------------------------------------------------------------------------

std::optional<BoundRead> BoundRead::open(const std::filesystem::path& path,
                                         std::optional<std::uint64_t> limit,
                                         PlatformStateRolloutError& error) {
  // The directory and the name are checked before the open, so a symbolic link or a file of
  // another kind is turned away without being opened.
  if (const Outcome failure = private_parent(path)) {
    error = *failure;
    return std::nullopt;
  }
  if (const Outcome failure = private_file_at(path)) {
    error = *failure;
    return std::nullopt;
  }
  base::UniqueFd fd;
  try {
    fd = base::open_file(path, O_RDONLY);
  } catch (const std::exception&) {
    error = E::UnsafePath;
    return std::nullopt;
  }
  base::FileStatus status;
  try {
    // Taken from the descriptor, not the name, so that the record describes the file that will
    // really be read.
    status = base::stat_fd(fd.get());
  } catch (const std::exception&) {
    error = E::Storage;
    return std::nullopt;
  }
  // Refuses an oversized file before reading a byte of it. The limit itself is allowed: with 8192,
  // a file of 8192 bytes passes and one of 8193 does not.
  if (limit && status.size > *limit) {
    error = E::InvalidState;
    return std::nullopt;
  }
  BoundRead read(path, std::move(fd), status);
  // The name may have been pointed at another file between the first check and the open. Comparing
  // it with the descriptor's record catches that.
  if (const Outcome failure = read.verify()) {
    error = *failure;
    return std::nullopt;
  }
  return read;
}

Outcome BoundRead::compare(const base::FileStatus& seen) const {
  // Size and modification time come first because writing to a file also moves its status change
  // time. In this order an append is reported as changed content, and a change of status alone as
  // UnsafePath.
  if (seen.size != recorded_.size || seen.modification_ns != recorded_.modification_ns) {
    return E::HashMismatch;
  }
  if (seen.identity() != recorded_.identity() ||
      seen.status_change_ns != recorded_.status_change_ns) {
    return E::UnsafePath;
  }
  return std::nullopt;
}

// Checks both the name and the descriptor against the record: the name shows whether another file
// has taken its place, the descriptor whether the opened file has changed.
Outcome BoundRead::verify() const {
  std::optional<base::FileStatus> named;
  try {
    named = base::lstat_path(path_);
  } catch (const std::exception&) {
    return E::UnsafePath;
  }
  if (!named || !private_file(*named)) return E::UnsafePath;
  if (const Outcome failure = compare(*named)) return failure;
  try {
    return compare(base::stat_fd(fd_.get()));
  } catch (const std::exception&) {
    return E::Storage;
  }
}

// Reads by explicit offset and keeps no position between calls, so it can be repeated on one
// handle. The sink gets its chunks before the final check, so a caller must throw away what it
// collected when no digest comes back.
std::optional<std::string> BoundRead::stream(const std::function<bool(base::ByteView)>& sink,
                                             PlatformStateRolloutError& error) const {
  if (const Outcome failure = verify()) {
    error = *failure;
    return std::nullopt;
  }
  base::Sha256 digest;
  std::vector<std::uint8_t> buffer(CHUNK);
  std::uint64_t offset = 0;
  try {
    while (offset < recorded_.size) {
      // A file of 100000 bytes is read as 65536 and then 34464. An empty file skips the loop and
      // gives the digest of no bytes.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, recorded_.size - offset));
      const std::size_t got = base::read_at(fd_.get(), std::span(buffer.data(), want), offset);
      // Fewer bytes than recorded means that the file shrank after the check above.
      if (got != want) {
        error = E::HashMismatch;
        return std::nullopt;
      }
      const base::ByteView chunk(buffer.data(), got);
      if (sink && !sink(chunk)) {
        error = E::Storage;
        return std::nullopt;
      }
      digest.update(chunk);
      offset += got;
    }
    std::uint8_t extra = 0;
    // One byte past the recorded end must not exist; if it does, the file grew during the read.
    if (base::read_at(fd_.get(), std::span(&extra, 1), offset) != 0) {
      error = E::HashMismatch;
      return std::nullopt;
    }
  } catch (const std::exception&) {
    error = E::Storage;
    return std::nullopt;
  }
  // Catches a change made while the loop ran, such as an overwrite of the same length, which only
  // the times reveal.
  if (const Outcome failure = verify()) {
    error = *failure;
    return std::nullopt;
  }
  return digest.finish_hex();
}

// ---- Locked databases
// ----------------------------------------------------------------------------

std::optional<LockedDatabase> LockedDatabase::open(const std::filesystem::path& path,
                                                   PlatformStateRolloutError& error) {
  // Must come before the hash is taken: with a journal or write-ahead log beside it, the main
  // file's bytes alone may not be the committed state.
  if (const Outcome failure = no_sidecars(path)) {
    error = *failure;
    return std::nullopt;
  }
  std::optional<BoundRead> read = BoundRead::open(path, MAX_DATABASE_BYTES, error);
  if (!read) return std::nullopt;
  std::optional<base::sqlite::Connection> connection;
  try {
    connection.emplace(base::sqlite::Connection::open(path, {.read_only = true,
                                                             .busy_timeout_ms = 0,
                                                             .implicit_transactions = false,
                                                             .through_fs = true}));
    // BEGIN takes no lock by itself; the first read below does, and the lock then stays for as
    // long as the transaction is open. The cache is held to 2048 KiB and memory mapping is off, so
    // a large database does not fill memory.
    connection->execute_statements(
        "PRAGMA cache_size=-2048; PRAGMA mmap_size=0; PRAGMA query_only=ON; BEGIN;");
  } catch (const std::exception&) {
    error = E::Storage;
    return std::nullopt;
  }
  std::int64_t user_version = 0, meta_version = 0;
  std::string journal, check;
  try {
    // The version is kept twice, in the file header and in the meta row. A missing table or row
    // throws and becomes InvalidState.
    user_version = single(*connection, "PRAGMA user_version").integer();
    meta_version =
        single(*connection, "SELECT schema_version FROM common_agent_meta WHERE singleton=1")
            .integer();
    journal = single(*connection, "PRAGMA journal_mode").text();
    check = single(*connection, "PRAGMA quick_check(1)").text();
  } catch (const std::exception&) {
    error = E::InvalidState;
    return std::nullopt;
  }
  // Both versions must agree, so a header of 5 over a meta row of 6 is refused. Only the "delete"
  // journal mode passes, as a database in write-ahead mode may keep commits outside its main file.
  // quick_check answers "ok" when it finds no damage.
  if (user_version < 1 || user_version > 6 || user_version != meta_version || journal != "delete" ||
      check != "ok" || physical_resources::verify_ordinary_open_not_frozen(*connection)) {
    error = E::InvalidState;
    return std::nullopt;
  }
  // Hashed while the read transaction is open, so no other SQLite connection can commit between
  // the checks above and the digest.
  const std::optional<std::string> digest = read->stream(nullptr, error);
  if (!digest) return std::nullopt;
  // A writer may have started between the first look and the lock, so the side files are looked
  // for again.
  if (const Outcome failure = no_sidecars(path)) {
    error = *failure;
    return std::nullopt;
  }
  PlatformStateFingerprint fingerprint{
      .schema = static_cast<std::uint64_t>(user_version), .bytes = read->size(), .sha256 = *digest};
  return LockedDatabase(std::move(*read), std::move(*connection), std::move(fingerprint));
}

// Reads and hashes the whole file again, so its cost grows with the database. It uses the
// descriptor from open, with the read transaction still held.
Outcome LockedDatabase::verify() {
  if (const Outcome failure = no_sidecars(read_.path())) return failure;
  PlatformStateRolloutError error{};
  const std::optional<std::string> digest = read_.stream(nullptr, error);
  if (!digest) return error;
  // The size needs no test of its own, because stream has already compared it with the record.
  if (*digest != fingerprint_.sha256) return E::HashMismatch;
  return std::nullopt;
}

Outcome LockedDatabase::require_inactive() {
  try {
    // Gives one row holding 0 or 1. A single claim that is not RELEASED, or one mutation still
    // PREPARED, makes it 1. The query runs in the transaction the fingerprint was taken under, so
    // both describe the same state.
    const auto row = connection_.query_one(
        "SELECT EXISTS(SELECT 1 FROM physical_resource_claims WHERE lifecycle<>'RELEASED')\n"
        "OR EXISTS(SELECT 1 FROM durable_mutations WHERE lifecycle NOT IN "
        "('COMMITTED','CANCELLED'))");
    if (!row) return E::InvalidState;
    return (*row)[0].integer() != 0 ? Outcome(E::ActiveState) : std::nullopt;
  } catch (const std::exception&) {
    return E::InvalidState;
  }
}

// ---- Files
// ---------------------------------------------------------------------------------------

Outcome no_sidecars(const std::filesystem::path& database) {
  // The suffix is added to the full file name, as SQLite does: "a.sqlite" becomes "a.sqlite-wal".
  // Presence alone counts, so an empty side file is refused too.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    try {
      if (base::lstat_path(database.string() + suffix)) return E::ActiveState;
    } catch (const std::exception&) {
      return E::UnsafePath;
    }
  }
  return std::nullopt;
}

// Has three answers: true, false, or none with the error set, so test the optional before its
// value. A dangling symbolic link counts as present.
std::optional<bool> exists(const std::filesystem::path& path, PlatformStateRolloutError& error) {
  try {
    return base::lstat_path(path).has_value();
  } catch (const std::exception&) {
    error = E::UnsafePath;
    return std::nullopt;
  }
}

std::optional<base::UniqueFd> create_file(const std::filesystem::path& path,
                                          PlatformStateRolloutError& error) {
  if (private_parent(path)) {
    error = E::UnsafePath;
    return std::nullopt;
  }
  try {
    // O_EXCL refuses a name that is already taken, even by a symbolic link. The umask can still
    // clear bits of 0600; publish checks the final mode exactly.
    return base::open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  } catch (const std::exception&) {
    error = E::UnsafePath;
    return std::nullopt;
  }
}

// The order is the point: sync the data, confirm the name, rename, sync the directory. The
// descriptor is owned here and closed on every return. A failure before the rename leaves the
// temporary file where it is.
Outcome publish(base::UniqueFd file, const std::filesystem::path& temporary,
                const std::filesystem::path& final_path, bool replace) {
  const std::filesystem::path parent = temporary.parent_path();
  const std::filesystem::path final_parent = final_path.parent_path();
  // Both names must share a directory, so that the rename stays in one file system and the single
  // directory sync covers it. The parents are compared by component, without resolving links.
  if (parent.empty() || final_parent.empty() ||
      !std::equal(parent.begin(), parent.end(), final_parent.begin(), final_parent.end())) {
    return E::UnsafePath;
  }
  PlatformStateRolloutError error{};
  const std::optional<bool> present = exists(final_path, error);
  if (!present) return error;
  if (*present) {
    // A file that already stands is kept unless the caller asked to replace it, and then it must
    // itself be a private file.
    if (!replace) return E::Incomplete;
    if (private_file_at(final_path)) return E::UnsafePath;
  }
  try {
    // If the rename came first, a crash could leave the final name on a file whose data never
    // reached the disk.
    base::sync_fd(file.get());
  } catch (const std::exception&) {
    return E::Storage;
  }
  try {
    // The rename works by name, so the name must still lead to the file just synced, or another
    // file would be moved into place.
    const auto named = base::lstat_path(temporary);
    if (!named || !private_file(*named) ||
        named->identity() != base::stat_fd(file.get()).identity()) {
      return E::UnsafePath;
    }
  } catch (const std::exception&) {
    return E::UnsafePath;
  }
  try {
    base::rename_path(temporary, final_path);
    // Makes the rename itself last through a power loss. If this sync fails the result is Storage
    // although the new name may already stand, so that error does not mean nothing changed.
    base::sync_directory(final_path.parent_path());
  } catch (const std::exception&) {
    return E::Storage;
  }
  return std::nullopt;
}

// A failure after the pending file is created leaves it behind, and later calls then end in
// UnsafePath until it is removed, even with replace set.
Outcome write_receipt(const std::filesystem::path& path, const base::Json& receipt, bool replace) {
  std::string text;
  try {
    text = base::write_json(receipt) + "\n";
  } catch (const std::exception&) {
    return E::InvalidState;
  }
  // Counts the line feed and stops one byte short of what the reader takes: the longest receipt
  // written is 8191 bytes.
  if (text.size() >= MAX_RECEIPT_BYTES) return E::InvalidState;
  const std::filesystem::path pending = path.string() + ".pending";
  PlatformStateRolloutError error{};
  std::optional<base::UniqueFd> file = create_file(pending, error);
  if (!file) return error;
  try {
    base::write_all(file->get(), base::as_bytes(text));
  } catch (const std::exception&) {
    return E::Storage;
  }
  return publish(std::move(*file), pending, path, replace);
}

std::optional<PlatformStateRolloutReceipt> read_rollout_receipt(const std::filesystem::path& path,
                                                                PlatformStateRolloutError& error) {
  return read_receipt<PlatformStateRolloutReceipt>(path, error);
}

std::optional<PlatformStateRollbackReceipt> read_rollback_receipt(
    const std::filesystem::path& path, PlatformStateRolloutError& error) {
  return read_receipt<PlatformStateRollbackReceipt>(path, error);
}

Outcome verify_backup(const std::filesystem::path& rollout_directory,
                      const PlatformStateRolloutReceipt& receipt) {
  // Comes first because a valid "preserved" receipt is sure to hold a backup fingerprint, which is
  // dereferenced below.
  if (!receipt.valid()) return E::InvalidState;
  const std::filesystem::path backup = rollout_directory / BACKUP_DATABASE;
  PlatformStateRolloutError error{};
  const std::optional<bool> present = exists(backup, error);
  if (!present) return error;
  // The other dispositions promise that there is no backup, so a file found there contradicts the
  // receipt.
  if (receipt.disposition != "preserved") {
    return *present ? Outcome(E::Incomplete) : std::nullopt;
  }
  if (!*present) return E::NoBackup;
  std::optional<LockedDatabase> database = LockedDatabase::open(backup, error);
  if (!database) return error;
  // Compares schema, size and digest together. The lock ends on return, so the answer holds for
  // this moment only.
  if (database->fingerprint() != *receipt.backup) return E::HashMismatch;
  return std::nullopt;
}

// Does less than LockedDatabase::open: it sets no size limit and runs neither the quick check nor
// the hash, so its cost does not grow with the file. Nothing stays locked after it returns.
std::optional<std::uint64_t> preserved_live_schema(const std::filesystem::path& database,
                                                   PlatformStateRolloutError& error) {
  if (const Outcome failure = no_sidecars(database)) {
    error = *failure;
    return std::nullopt;
  }
  // Opened for its checks of path, owner and mode; the contents are read through SQLite instead.
  std::optional<BoundRead> read = BoundRead::open(database, std::nullopt, error);
  if (!read) return std::nullopt;
  try {
    // A failed open falls under the same handler as a failed query, so it gives InvalidState here,
    // where LockedDatabase::open gives Storage.
    auto connection = base::sqlite::Connection::open(database, {.read_only = true,
                                                                .busy_timeout_ms = 0,
                                                                .implicit_transactions = false,
                                                                .through_fs = true});
    connection.execute_statements(
        "PRAGMA cache_size=-2048; PRAGMA mmap_size=0; PRAGMA query_only=ON; BEGIN;");
    const std::int64_t user_version = single(connection, "PRAGMA user_version").integer();
    const std::int64_t meta =
        single(connection, "SELECT schema_version FROM common_agent_meta WHERE singleton=1")
            .integer();
    const std::string journal = single(connection, "PRAGMA journal_mode").text();
    if (user_version < 1 || user_version > 6 || user_version != meta || journal != "delete") {
      error = E::InvalidState;
      return std::nullopt;
    }
    if (const Outcome failure = no_sidecars(database)) {
      error = *failure;
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(user_version);
  } catch (const std::exception&) {
    error = E::InvalidState;
    return std::nullopt;
  }
}

}  // namespace vellox_razod_agent::platform_state_rollout
