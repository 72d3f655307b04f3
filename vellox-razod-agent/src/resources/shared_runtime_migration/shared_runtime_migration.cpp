/*
 * Moves the state of at most one legacy folder into the shared root by building a staging folder
 * and renaming it into place. The rename is the commit point: once the state folder exists, later
 * calls check the receipt inside it, refresh the copy in the root and ignore the legacy folders.
 * Before that, prepare ranks the folders that hold state, records the choice, rebuilds staging
 * from nothing and copies into it. Helpers report failure by throwing MigrationFailure, which
 * prepare_shared_runtime_state turns into a result. Legacy files must be private to the current
 * user, or the migration stops.
 */
#include "vellox-razod-agent/src/resources/shared_runtime_migration/shared_runtime_migration.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"

namespace vellox_razod_agent::shared_runtime_migration {
namespace {

namespace fs = std::filesystem;
using Error = SharedRuntimeMigrationError;

// Does not derive from std::exception, so the catch blocks for std::exception in the helpers let
// it through. A fail inside such a try block therefore keeps its own error code.
struct MigrationFailure {
  Error error;
};
[[noreturn]] void fail(Error error) { throw MigrationFailure{error}; }

constexpr std::string_view KEY_FILE = "network-observability-ed25519";
constexpr std::string_view RESERVE = "network-reserve";
constexpr std::string_view RESERVE_DATABASE = "network-reserve.sqlite3";
// The order is the preference: rank_of returns the index, and choose_donor takes the lowest. The
// loop bound in rank_of must match the number of entries.
constexpr std::string_view SOURCES[] = {"ai-product-v1", "ai-candidate-v1", "quarn-product-v1"};

// Returns -1 for an unknown id, which prepare and valid use as their membership test.
int rank_of(std::string_view source) {
  for (int i = 0; i < 3; ++i) {
    if (SOURCES[i] == source) return i;
  }
  return -1;
}

// Follows links, so a dangling link counts as absent, as does a path that cannot be examined.
// Callers pair it with an lstat check, so a link to something real is noticed here and then
// refused there.
bool exists_following(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Describes a link itself and not its target, which is what lets the two private checks below turn
// links away. A failed lstat gives nullopt, and those checks treat that as not private.
std::optional<base::FileStatus> lstat_quiet(const fs::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The permission bits must equal the private mode exactly; a stricter mode fails just as a looser
// one does.
bool private_directory(const std::optional<base::FileStatus>& status) {
  return status && status->is_directory() &&
         (status->mode & base::PERMISSION_BITS) == base::PRIVATE_DIRECTORY_MODE &&
         status->owner == ::geteuid();
}

bool private_file(const std::optional<base::FileStatus>& status) {
  return status && status->is_regular() &&
         (status->mode & base::PERMISSION_BITS) == base::PRIVATE_FILE_MODE &&
         status->owner == ::geteuid();
}

// Applies the type, owner, mode and size rules first, then refuses links again at open, since the
// path may have changed in between. The read is bounded too, because the file can grow after its
// size was taken. Each failure is reported as the caller's error.
base::Bytes read_private(const fs::path& path, std::uint64_t limit, Error error) {
  const auto status = lstat_quiet(path);
  if (!private_file(status) || status->size > limit) fail(error);
  try {
    const base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
    auto bytes = base::read_fd_bounded(file.fd.get(), limit);
    if (!bytes) fail(error);
    return std::move(*bytes);
  } catch (const std::exception&) {
    fail(error);
  }
}

void write_private_new(const fs::path& path, base::ByteView bytes) {
  try {
    // O_EXCL makes an existing name an error, so this never overwrites. The umask can clear bits
    // of the mode given here, so the mode is set again on the descriptor below.
    base::UniqueFd fd = base::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    base::write_all(fd.get(), bytes);
    base::sync_fd(fd.get());
    base::set_permissions_fd(fd.get(), base::PRIVATE_FILE_MODE);
    fd.close();
  } catch (const std::exception&) {
    fail(Error::Storage);
  }
  if (!private_file(lstat_quiet(path))) fail(Error::Storage);
}

void create_private_directory(const fs::path& path) {
  try {
    base::make_directory(path, base::PRIVATE_DIRECTORY_MODE);
    base::set_directory_permissions(path, base::PRIVATE_DIRECTORY_MODE);
  } catch (const std::exception&) {
    fail(Error::Storage);
  }
  if (!private_directory(lstat_quiet(path))) fail(Error::Storage);
}

void sync_dir(const fs::path& path) {
  try {
    base::sync_directory(path);
  } catch (const std::exception&) {
    fail(Error::Storage);
  }
}

// Copies through SQLite's backup interface and not as a plain file, so transactions that are
// committed but still in the write-ahead log are included. An unfit source is UnsafeLegacy;
// failures after that check are Storage.
void backup_sqlite(const fs::path& source, const fs::path& destination) {
  if (!private_file(lstat_quiet(source))) fail(Error::UnsafeLegacy);
  std::optional<base::sqlite::Connection> from;
  std::optional<base::sqlite::Connection> to;
  try {
    from = base::sqlite::Connection::open(source, {.read_only = true});
    to = base::sqlite::Connection::open(destination, {.through_fs = true});
  } catch (const std::exception&) {
    fail(Error::Storage);
  }
  sqlite3_backup* backup = sqlite3_backup_init(to->handle(), "main", from->handle(), "main");
  if (backup == nullptr) fail(Error::Storage);
  int step = SQLITE_OK;
  while (true) {
    base::fs_point("shared-runtime-migration-backup-step");
    // Copies up to 100 pages a step. SQLITE_OK means that more remain, so a database of 250 pages
    // gives OK, OK and then DONE. Busy and locked are retried, and other codes end the loop.
    step = sqlite3_backup_step(backup, 100);
    if (step != SQLITE_OK && step != SQLITE_BUSY && step != SQLITE_LOCKED) break;
    // The owner holds the shared root's lock and the legacy folders are only read: nothing waits
    // for these pages, so the copy pauses only while the legacy database is busy.
    if (step != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Finish must run whatever the last step returned, since it releases the backup handle, and it
  // must come before either connection closes. The copy counts only if the last step said DONE and
  // finish reports no error.
  const int finished = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finished != SQLITE_OK) fail(Error::Storage);
  // Closes the destination so that SQLite is finished with the file before its mode is set and
  // checked.
  to.reset();
  try {
    base::UniqueFd fd = base::open_file(destination, O_RDONLY);
    base::set_permissions_fd(fd.get(), base::PRIVATE_FILE_MODE);
  } catch (const std::exception&) {
    fail(Error::Storage);
  }
  if (!private_file(lstat_quiet(destination))) fail(Error::Storage);
}

// Running totals for one whole tree, passed by reference through the recursion so that the limits
// cover all levels together.
struct Counters {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Expects the destination folder to exist already; the recursion creates each subfolder before it
// descends.
void copy_private_tree(const fs::path& source, const fs::path& destination, Counters& counters) {
  if (!private_directory(lstat_quiet(source))) fail(Error::UnsafeLegacy);
  std::vector<std::string> names;
  try {
    names = base::list_directory(source);
  } catch (const std::exception&) {
    fail(Error::Storage);
  }
  // Makes the order of copying, and so the first failure met, independent of how the file system
  // lists names.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The reserve database is copied by backup_sqlite, which takes in its log, so the log and
    // shared-memory files are not carried over. This goes by name alone and applies at every
    // depth.
    if (name == RESERVE_DATABASE || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    const auto status = lstat_quiet(source / name);
    if (!status) fail(Error::UnsafeLegacy);
    if (status->is_directory()) {
      create_private_directory(destination / name);
      copy_private_tree(source / name, destination / name, counters);
    } else if (status->is_regular()) {
      // Both totals stop at UINT64_MAX instead of wrapping, since a wrapped sum would look small
      // and pass the limits. With 10 bytes counted, a size of UINT64_MAX - 5 exceeds UINT64_MAX -
      // 10 and sets the total to the maximum.
      counters.files = counters.files == UINT64_MAX ? UINT64_MAX : counters.files + 1;
      counters.bytes =
          status->size > UINT64_MAX - counters.bytes ? UINT64_MAX : counters.bytes + status->size;
      if (counters.files > MAX_TREE_FILES || counters.bytes > MAX_TREE_BYTES) {
        fail(Error::UnsafeLegacy);
      }
      // The limit is the size just counted, so a file that has grown since then is refused and
      // cannot exceed the total.
      const base::Bytes bytes = read_private(source / name, status->size, Error::UnsafeLegacy);
      write_private_new(destination / name, bytes);
    } else {
      // A link, socket or other special entry stops the migration; it is not skipped.
      fail(Error::UnsafeLegacy);
    }
  }
}

// Each item is optional, and an absent one is passed over. Small files are copied as bytes, while
// the databases go through backup_sqlite.
void copy_donor_state(const fs::path& donor, const fs::path& staging) {
  for (const std::string_view name :
       {KEY_FILE, std::string_view("network-observability-state.json"),
        std::string_view("telemetry-preference.json")}) {
    if (!exists_following(donor / name)) continue;
    write_private_new(staging / name,
                      read_private(donor / name, MAX_SMALL_FILE_BYTES, Error::UnsafeLegacy));
  }
  for (const std::string_view name :
       {std::string_view("agent-state.db"), std::string_view("agent-state.contribution.sqlite")}) {
    if (exists_following(donor / name)) backup_sqlite(donor / name, staging / name);
  }
  if (!exists_following(donor / RESERVE)) return;
  create_private_directory(staging / RESERVE);
  Counters counters;
  copy_private_tree(donor / RESERVE, staging / RESERVE, counters);
  if (exists_following(donor / RESERVE / RESERVE_DATABASE)) {
    try {
      base::remove_file(staging / RESERVE / RESERVE_DATABASE);
    } catch (const std::exception&) {
      fail(Error::Storage);
    }
    backup_sqlite(donor / RESERVE / RESERVE_DATABASE, staging / RESERVE / RESERVE_DATABASE);
  }
}

// Writes the full receipt under a temporary name and renames it over the target, so a reader finds
// either the old receipt or the new one, never a part of one.
void write_receipt_atomic(const fs::path& directory, std::string_view name,
                          const SharedRuntimeMigrationReceipt& receipt) {
  const std::string bytes = receipt.serialize();
  std::uint64_t nonce = 0;
  try {
    // Shifts eight random bytes into one 64-bit number, first byte highest: 0x01 followed by 0x02
    // becomes 0x0102.
    for (const std::uint8_t byte : base::crypto::random_bytes(8)) nonce = (nonce << 8) | byte;
  } catch (const std::exception&) {
    fail(Error::Storage);
  }
  const fs::path temporary =
      directory / ("." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                   std::to_string(nonce) + ".tmp");
  // write_private_new refuses an existing name, so a leftover has to go first, and only if it is a
  // private file of small size.
  if (const auto leftover = lstat_quiet(temporary)) {
    if (!private_file(leftover) || leftover->size > MAX_SMALL_FILE_BYTES) fail(Error::UnsafeRoot);
    try {
      base::remove_file(temporary);
    } catch (const std::exception&) {
      fail(Error::Storage);
    }
  }
  write_private_new(
      temporary, base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const fs::path target = directory / name;
  // A rename would replace whatever file or link stands here, so a target that is not a small
  // private file is refused first.
  if (const auto existing = lstat_quiet(target)) {
    if (!private_file(existing) || existing->size > MAX_SMALL_FILE_BYTES) fail(Error::UnsafeRoot);
  }
  try {
    base::rename_path(temporary, target);
  } catch (const std::exception&) {
    fail(Error::Storage);
  }
  // Makes the rename itself durable; syncing the file covers its contents but not its directory
  // entry.
  sync_dir(directory);
}

// One legacy folder that was found. identity_sha256 is the hash of its 32-byte key file, or empty
// when it has none.
struct Donor {
  fs::path path;
  std::string source_id;
  std::optional<std::string> identity_sha256;
  bool holds_state = false;
};

// Takes the list by value because it filters and sorts it, while prepare still needs its own copy
// to find the path. If no folder holds state, the receipt comes back without a source.
SharedRuntimeMigrationReceipt choose_donor(std::vector<Donor> donors) {
  std::erase_if(donors, [](const Donor& donor) { return !donor.holds_state; });
  // Stable, so two folders with the same source id keep the candidates' order. The path search in
  // prepare relies on this when it takes the first match.
  std::stable_sort(donors.begin(), donors.end(), [](const Donor& a, const Donor& b) {
    return rank_of(a.source_id) < rank_of(b.source_id);
  });
  SharedRuntimeMigrationReceipt receipt;
  if (donors.empty()) return receipt;
  const Donor& chosen = donors.front();
  receipt.source_id = chosen.source_id;
  receipt.identity_sha256 = chosen.identity_sha256;
  // Conflicts are recorded only between the two ai- sources and do not stop the migration. If
  // ai-product-v1 is chosen and ai-candidate-v1 has another key hash, ai-candidate-v1 is listed;
  // equal hashes, or no key in either, list nothing. A key in just one of them counts as a
  // difference.
  if (chosen.source_id.starts_with("ai-")) {
    for (std::size_t i = 1; i < donors.size(); ++i) {
      if (donors[i].source_id.starts_with("ai-") &&
          donors[i].identity_sha256 != chosen.identity_sha256) {
        receipt.conflict_source_ids.push_back(donors[i].source_id);
      }
    }
    std::sort(receipt.conflict_source_ids.begin(), receipt.conflict_source_ids.end());
  }
  return receipt;
}

bool lower_hex_64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The order of steps is what makes an interrupted run repeatable: until the rename the state
// folder does not exist and the next call starts over, and after it the next call takes the early
// branch.
SharedRuntimeMigrationReceipt prepare(const fs::path& root,
                                      const std::vector<LegacyStateCandidate>& candidates) {
  if (!private_directory(lstat_quiet(root))) fail(Error::UnsafeRoot);
  const fs::path state = root / STATE_DIRECTORY;
  if (exists_following(state)) {
    if (!private_directory(lstat_quiet(state))) fail(Error::UnsafeRoot);
    // The receipt inside the state folder decides, not the one in the root. If it cannot be read,
    // is invalid or is not complete, the call fails; it does not migrate again over existing
    // state.
    const base::Bytes bytes =
        read_private(state / MIGRATED_RECEIPT, MAX_SMALL_FILE_BYTES, Error::CorruptJournal);
    const auto receipt = SharedRuntimeMigrationReceipt::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!receipt || !receipt->valid() || receipt->state != "complete") {
      fail(Error::CorruptJournal);
    }
    // A run stopped between the rename and its last write leaves an older receipt in the root, and
    // this brings it up to date.
    write_receipt_atomic(root, MIGRATION_RECEIPT, *receipt);
    return *receipt;
  }

  std::vector<Donor> donors;
  for (const LegacyStateCandidate& candidate : candidates) {
    // Tested before the path, so an unknown id fails even when its folder does not exist.
    if (rank_of(candidate.source_id) < 0) fail(Error::UnsafeLegacy);
    if (!exists_following(candidate.path)) continue;
    if (!private_directory(lstat_quiet(candidate.path))) fail(Error::UnsafeLegacy);
    Donor donor;
    donor.path = candidate.path;
    donor.source_id = candidate.source_id;
    if (exists_following(candidate.path / KEY_FILE)) {
      const base::Bytes key = read_private(candidate.path / KEY_FILE, 32, Error::UnsafeLegacy);
      // The read limit already refuses more than 32 bytes; this refuses fewer, such as 31.
      if (key.size() != 32) fail(Error::UnsafeLegacy);
      donor.identity_sha256 = base::sha256_hex(key);
    }
    // One of these names is enough to make the folder a donor. telemetry-preference.json is copied
    // from a donor but does not make one by itself.
    for (const std::string_view name :
         {std::string_view("agent-state.db"), std::string_view("agent-state.contribution.sqlite"),
          KEY_FILE, std::string_view("network-observability-state.json"), RESERVE}) {
      donor.holds_state = donor.holds_state || exists_following(candidate.path / name);
    }
    donors.push_back(std::move(donor));
  }
  std::optional<fs::path> chosen_path;
  SharedRuntimeMigrationReceipt receipt = choose_donor(donors);
  // The receipt carries only the source id, so the path is looked up again under the same
  // holds_state rule that choose_donor applied.
  for (const Donor& donor : donors) {
    if (receipt.source_id && donor.source_id == *receipt.source_id && donor.holds_state) {
      chosen_path = donor.path;
      break;
    }
  }
  // Records the choice in the root before anything is copied.
  write_receipt_atomic(root, MIGRATION_RECEIPT, receipt);

  const fs::path staging = root / STAGING_DIRECTORY;
  // Staging left by an interrupted run is removed whole and never resumed, but only after it
  // proves to be a private folder.
  if (const auto found = lstat_quiet(staging)) {
    if (!private_directory(found)) fail(Error::UnsafeRoot);
    try {
      base::remove_tree(staging);
    } catch (const std::exception&) {
      fail(Error::Storage);
    }
  } else if (exists_following(staging)) {
    fail(Error::UnsafeRoot);
  }
  create_private_directory(staging);
  // Without a donor the state folder will hold just the receipt. That still completes the
  // migration, so legacy folders that appear later are not taken up.
  if (chosen_path) copy_donor_state(*chosen_path, staging);
  // Set and written inside staging before the rename, so the state folder appears with its
  // complete receipt already in place.
  receipt.state = "complete";
  const std::string bytes = receipt.serialize();
  write_private_new(
      staging / MIGRATED_RECEIPT,
      base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  sync_dir(staging);
  base::fs_point("shared-runtime-migration-rename");
  try {
    base::rename_path(staging, state);
  } catch (const std::exception&) {
    fail(Error::Storage);
  }
  // Makes the rename durable before the root's receipt is marked complete.
  sync_dir(root);
  write_receipt_atomic(root, MIGRATION_RECEIPT, receipt);
  return receipt;
}

// An empty HOME counts as unset, since joining onto it would give a path relative to the working
// directory.
std::optional<fs::path> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::string_view display_text(SharedRuntimeMigrationError error) {
  switch (error) {
    case Error::UnsafeRoot:
      return "shared_runtime_migration_unsafe_root";
    case Error::UnsafeLegacy:
      return "shared_runtime_migration_unsafe_legacy";
    case Error::CorruptJournal:
      return "shared_runtime_migration_corrupt_journal";
    case Error::Storage:
      return "shared_runtime_migration_storage";
  }
  return "shared_runtime_migration_storage";
}

std::string_view debug_name(SharedRuntimeMigrationError error) {
  switch (error) {
    case Error::UnsafeRoot:
      return "UnsafeRoot";
    case Error::UnsafeLegacy:
      return "UnsafeLegacy";
    case Error::CorruptJournal:
      return "CorruptJournal";
    case Error::Storage:
      return "Storage";
  }
  return "Storage";
}

// Absent values are written as null, so all seven keys appear each time, and the text ends with a
// line feed.
std::string SharedRuntimeMigrationReceipt::serialize() const {
  base::Json object = base::Json::object();
  base::Json conflicts = base::Json::array();
  for (const std::string& id : conflict_source_ids) conflicts.as_array().push_back(id);
  object["conflict_source_ids"] = std::move(conflicts);
  object["donor_policy"] = donor_policy;
  object["format"] = format;
  object["identity_sha256"] = identity_sha256 ? base::Json(*identity_sha256) : base::Json();
  object["source_id"] = source_id ? base::Json(*source_id) : base::Json();
  object["state"] = state;
  object["version"] = static_cast<unsigned long long>(version);
  return base::write_json(object) + "\n";
}

// Checks keys and types only and refuses unknown keys; callers need valid to judge the values.
std::optional<SharedRuntimeMigrationReceipt> SharedRuntimeMigrationReceipt::parse(
    std::string_view text) {
  base::Json value;
  try {
    value = base::parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& member : value.as_object().members()) {
    static constexpr std::string_view KEYS[] = {
        "conflict_source_ids", "donor_policy", "format", "identity_sha256",
        "source_id",           "state",        "version"};
    if (std::find(std::begin(KEYS), std::end(KEYS), member.key) == std::end(KEYS)) {
      return std::nullopt;
    }
  }
  SharedRuntimeMigrationReceipt out;
  const base::Json* conflicts = value.find("conflict_source_ids");
  if (conflicts == nullptr || !conflicts->is_array()) return std::nullopt;
  out.conflict_source_ids.clear();
  for (const base::Json& id : conflicts->as_array()) {
    if (!id.is_string()) return std::nullopt;
    out.conflict_source_ids.push_back(id.as_string());
  }
  const auto text_of = [&value](std::string_view key, std::string& into) {
    const base::Json* member = value.find(key);
    if (member == nullptr || !member->is_string()) return false;
    into = member->as_string();
    return true;
  };
  // A missing key and a null both mean no value; only a value that is neither null nor a string
  // fails.
  const auto nullable = [&value](std::string_view key, std::optional<std::string>& into) {
    const base::Json* member = value.find(key);
    if (member == nullptr || member->is_null()) return true;
    if (!member->is_string()) return false;
    into = member->as_string();
    return true;
  };
  const base::Json* version = value.find("version");
  if (!text_of("donor_policy", out.donor_policy) || !text_of("format", out.format) ||
      !text_of("state", out.state) || !nullable("identity_sha256", out.identity_sha256) ||
      !nullable("source_id", out.source_id) || version == nullptr || !version->to_uint64()) {
    return std::nullopt;
  }
  out.version = *version->to_uint64();
  return out;
}

// Accepts both states, so prepare tests for complete itself.
bool SharedRuntimeMigrationReceipt::valid() const {
  if (format != "vellox-common-k2k-migration" || version != 1 ||
      donor_policy != "ai-product_then_ai-candidate_then_quarn-v1" ||
      (state != "complete" && state != "preparing")) {
    return false;
  }
  if (source_id && rank_of(*source_id) < 0) return false;
  if (identity_sha256 && !lower_hex_64(*identity_sha256)) return false;
  // A conflict can name only an ai- source, and never the chosen one.
  for (const std::string& id : conflict_source_ids) {
    if ((id != "ai-product-v1" && id != "ai-candidate-v1") || (source_id && id == *source_id)) {
      return false;
    }
  }
  return true;
}

// Only builds the path. prepare requires the folder to exist already and to be private.
MigrationResult<fs::path> canonical_shared_root() {
  const auto user_home = home();
  if (!user_home) return Error::UnsafeRoot;
  return *user_home / "Library/Application Support/Vellox/Common K2K/v1";
}

// The order here does not decide the choice, since donors are ranked by id, and folders that do
// not exist are passed over. Each id must appear in SOURCES or prepare fails.
MigrationResult<std::vector<LegacyStateCandidate>> legacy_candidates_for_current_user() {
  const auto user_home = home();
  if (!user_home) return Error::UnsafeRoot;
  const fs::path support = *user_home / "Library/Application Support";
  return std::vector<LegacyStateCandidate>{
      {support / "ai.vellox.local/razod", "ai-product-v1"},
      {support / "vellox.common.k2k", "ai-candidate-v1"},
      {support / "Vellox/razod", "quarn-product-v1"},
  };
}

// The boundary where MigrationFailure becomes a returned error. Other exception types that escape
// prepare are not caught here.
MigrationResult<SharedRuntimeMigrationReceipt> prepare_shared_runtime_state(
    const fs::path& shared_root, const std::vector<LegacyStateCandidate>& candidates) {
  try {
    return prepare(shared_root, candidates);
  } catch (const MigrationFailure& failure) {
    return failure.error;
  }
}

}  // namespace vellox_razod_agent::shared_runtime_migration
