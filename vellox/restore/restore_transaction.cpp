/*
 * Replaces a folder as a unit: new content is built in a staging folder inside a hidden sibling
 * root, then swapped in by renames. prepare() takes the lock, settles any earlier journal and
 * copies existing content into staging; the caller adds its files, and commit() rechecks the
 * destination, flushes staging and switches. Before each risky step the journal records the phase
 * and the device and inode of the old and new folders. recover() compares those with what is on
 * disk and either rolls back or finishes; prepare(), commit() and close() all rely on it.
 */
#include "vellox/restore/restore_transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::restore_transaction {
namespace {

using errors::UnsafePathError;
using errors::VelloxError;

constexpr std::uint64_t MAX_JOURNAL_BYTES = 16384;
constexpr std::size_t COPY_BUFFER_BYTES = 1 << 20;

bool is_regular_mode(std::uint32_t mode) { return S_ISREG(mode); }
bool is_directory_mode(std::uint32_t mode) { return S_ISDIR(mode); }

// "." is the inventory's name for the root itself. Appending it would make the normalized path end
// in a slash, and held_folder() would then miss the root's descriptor.
std::filesystem::path join(const std::filesystem::path& root, const std::string& relative) {
  return relative == "." ? root : root / relative;
}

// Counts path components below the root: "." is 0, "a" is 1 and "a/b" is 2.
std::size_t depth(const std::string& relative) {
  if (relative == ".") return 0;
  return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

// ---- The destination as the transaction names it
// -------------------------------------------------

std::string expand_user(const std::string& text) {
  const std::optional<std::filesystem::path> expanded = base::expand_user(text);
  if (!expanded) throw std::runtime_error("Could not determine home directory.");
  return expanded->string();
}

// Made absolute against the current folder; empty and "." components dropped, ".." kept.
std::vector<std::string> absolute_components(const std::string& text) {
  std::string absolute = text;
  // With /srv as the current folder, "out//x/./y" becomes srv, out, x, y. A ".." is kept because
  // removing it by text alone gives the wrong folder when the component before it is a link.
  if (absolute.empty() || absolute[0] != '/') {
    absolute = std::filesystem::current_path().string() + "/" + absolute;
  }
  std::vector<std::string> components;
  std::size_t start = 0;
  // The bound includes the size itself so that a trailing slash ends in one empty part, which is
  // dropped; the next start is past the end and stops the loop.
  while (start <= absolute.size()) {
    std::size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    const std::string part = absolute.substr(start, end - start);
    if (!part.empty() && part != ".") components.push_back(part);
    start = end + 1;
  }
  return components;
}

// ---- The journal
// ---------------------------------------------------------------------------------

base::Json identity_json(const std::optional<DirectoryIdentity>& identity) {
  // Null records that no folder existed, which recovery treats differently from a folder whose
  // identity has changed.
  if (!identity) return nullptr;
  return base::JsonArray{base::Json(static_cast<unsigned long long>(identity->device)),
                         base::Json(static_cast<unsigned long long>(identity->inode))};
}

// A journal identity: null, or two non-negative integers (never booleans). Values beyond 64 bits
// name no folder on this system and are refused with the rest.
bool parse_identity(const base::Json& value, std::optional<DirectoryIdentity>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_array() || value.size() != 2) return false;
  const std::optional<std::uint64_t> device =
      value.at(0).is_integer() ? value.at(0).to_uint64() : std::nullopt;
  const std::optional<std::uint64_t> inode =
      value.at(1).is_integer() ? value.at(1).to_uint64() : std::nullopt;
  if (!device || !inode) return false;
  out = DirectoryIdentity{*device, *inode};
  return true;
}

// In "preparing" the staging folder may exist but is not yet recorded; in "prepared" its identity
// is recorded; in "switching" none, one or both renames may have happened; in "committed" the new
// folder is in place and only cleanup remains.
bool is_phase(const std::string& phase) {
  return phase == "preparing" || phase == "prepared" || phase == "switching" ||
         phase == "committed";
}

// Looks at the name without following it, so a dangling link still counts as present.
bool exists_at(const std::filesystem::path& path) { return base::lstat_path(path).has_value(); }

// ---- Staging copy of an existing destination
// ------------------------------------------------------

[[noreturn]] void changed_during_staging() {
  throw VelloxError("restore destination changed during staging");
}

// Copies one regular file of the inventory. The source must still be that file, and no more bytes
// are copied than it held, so a file growing meanwhile cannot fill the disk.
void copy_staged_file(const std::filesystem::path& source, const std::filesystem::path& target,
                      const InventoryEntry& entry) {
  const base::ReadableFile in = base::open_read_only(source, base::Links::Refuse);
  const base::FileStatus& status = in.status;
  // Checked on the open descriptor, so the file that passes the check is the very one that is
  // read, even if the name is replaced meanwhile.
  if (!status.is_regular() || status.identity() != base::FileIdentity{entry.device, entry.inode}) {
    changed_during_staging();
  }
  // Fails if the target already exists, and keeps the copy private until its content is complete
  // and the source's mode is applied.
  base::UniqueFd out =
      base::open_file(target, O_WRONLY | O_CREAT | O_EXCL, base::PRIVATE_FILE_MODE);
  std::vector<std::uint8_t> buffer(COPY_BUFFER_BYTES);
  std::uint64_t copied = 0;
  for (;;) {
    const std::size_t got = base::read_some(in.fd.get(), buffer);
    if (got == 0) break;
    // `copied` never exceeds the recorded size, so the subtraction cannot wrap. With size 10 and 8
    // bytes copied, a read of 3 is more than the 2 left and is refused. A file that became shorter
    // passes here and is left to the second inventory comparison in prepare_locked().
    if (got > entry.size - copied) changed_during_staging();
    base::write_all(out.get(), base::ByteView(buffer.data(), got));
    copied += got;
  }
  // Applied after the last write, which would otherwise reset the modification time. The status
  // was read before the content, so the access time is the one from before the copy.
  base::set_permissions_fd(out.get(), status.mode);
  base::set_times_fd(out.get(), status.access_ns, status.modification_ns);
  out.close();
}

void copy_folder_attributes(const std::filesystem::path& source,
                            const std::filesystem::path& target) {
  const base::UniqueFd in = base::open_directory(source, /*follow=*/false);
  const base::FileStatus status = base::stat_fd(in.get());
  const base::UniqueFd out = base::open_directory(target, /*follow=*/false);
  base::set_permissions_fd(out.get(), status.mode);
  base::set_times_fd(out.get(), status.access_ns, status.modification_ns);
}

// Folders and regular files with content, permission bits and times; `stage` itself takes the
// destination's bits and times. Folder attributes are applied last, innermost first, so that
// creating their entries does not touch the copied times.
void copy_into_stage(const std::filesystem::path& destination, const std::filesystem::path& stage,
                     const TreeInventory& inventory) {
  // The inventory lists a folder before its contents, so each parent already exists in the stage
  // when its children are created.
  for (const auto& [relative, entry] : inventory.entries) {
    if (relative == ".") continue;
    if (is_directory_mode(entry.mode)) {
      base::make_directory(join(stage, relative), base::PRIVATE_DIRECTORY_MODE);
    } else {
      copy_staged_file(join(destination, relative), join(stage, relative), entry);
    }
  }
  // Walking the same list backwards reaches children before parents. It also keeps a folder
  // writable until it is filled: a source mode of 0555 applied at creation could block adding its
  // entries.
  for (auto it = inventory.entries.rbegin(); it != inventory.entries.rend(); ++it) {
    if (is_directory_mode(it->second.mode)) {
      copy_folder_attributes(join(destination, it->first), join(stage, it->first));
    }
  }
}

}  // namespace

// ---- File routines
// -------------------------------------------------------------------------------

bool operator==(const TreeInventory& a, const TreeInventory& b) {
  // Compares by path, not by position, since two listings of the same folder need not come in the
  // same order. With equal sizes and unique paths, finding each entry of `b` in `a` is enough.
  if (a.entries.size() != b.entries.size()) return false;
  // The keys are views into the strings of `a`, which outlives the map.
  std::unordered_map<std::string_view, const InventoryEntry*> by_path;
  by_path.reserve(a.entries.size());
  for (const auto& [relative, entry] : a.entries) by_path.emplace(relative, &entry);
  for (const auto& [relative, entry] : b.entries) {
    const auto found = by_path.find(relative);
    if (found == by_path.end() || !(*found->second == entry)) return false;
  }
  return true;
}

// Returns nothing when the path is absent and throws when it is something other than a folder. A
// link to a folder is refused too, because the link itself is examined.
std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) return std::nullopt;
  if (!status->is_directory())
    throw UnsafePathError("restore directory is not a regular directory");
  return status->identity();
}

namespace {

const base::UniqueFd* held_folder(const OpenFolders& open_folders,
                                  const std::filesystem::path& path) {
  if (open_folders.empty()) return nullptr;
  // Keys are stored in normalized form by open_staged_folder(), so the lookup has to normalize in
  // the same way.
  const auto found = open_folders.find(path.lexically_normal());
  return found == open_folders.end() ? nullptr : &found->second;
}

}  // namespace

// Walks the tree with an explicit stack instead of recursion. A missing root gives an empty
// inventory, whereas an existing empty folder gives one entry named ".".
TreeInventory directory_inventory(const std::filesystem::path& root,
                                  const OpenFolders& open_folders) {
  TreeInventory inventory;
  if (!directory_identity(root)) return inventory;
  std::vector<std::pair<std::filesystem::path, std::string>> stack{{root, "."}};
  while (!stack.empty()) {
    const auto [path, relative] = std::move(stack.back());
    stack.pop_back();
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    // An entry that vanishes between listing and examination is an error, not a gap, because a
    // partial inventory could not be used to detect changes.
    if (!status) base::throw_system_error(ENOENT, "lstat", path);
    if (!status->is_directory() && !status->is_regular()) {
      throw UnsafePathError("restore does not merge links or special files");
    }
    inventory.entries.push_back({relative,
                                 {status->device, status->inode, status->mode, status->size,
                                  status->modification_ns, status->status_change_ns}});
    if (status->is_directory()) {
      const base::UniqueFd* held = held_folder(open_folders, path);
      for (const std::string& name :
           held ? base::list_directory_fd(held->get()) : base::list_directory(path)) {
        // Children of the root are named "a" rather than "./a"; deeper ones become "a/b". These
        // names serve as keys when inventories are compared and are joined to the stage path when
        // copying.
        stack.emplace_back(path / name, relative == "." ? name : relative + "/" + name);
      }
    }
  }
  return inventory;
}

void sync_directory(const std::filesystem::path& path) { base::sync_directory(path); }

base::UniqueFd open_sync_file(const std::filesystem::path& path, FileIdentity identity) {
  base::UniqueFd fd = base::open_file(path, O_RDONLY);
  const base::FileStatus status = base::stat_fd(fd.get());
  // The inventory's device and inode must still match, so a name swapped for another file is
  // caught. A link count other than 1 means the file can also be reached under a second name, and
  // it is refused.
  if (status.identity() != identity || !status.is_regular() || status.link_count != 1) {
    fd.reset();
    throw UnsafePathError("staged file identity changed before synchronization");
  }
  return fd;
}

void sync_tree(const std::filesystem::path& root, const OpenFolders& open_folders) {
  const TreeInventory inventory = directory_inventory(root, open_folders);
  // File contents are flushed before the folders that name them.
  for (const auto& [relative, entry] : inventory.entries) {
    if (!is_regular_mode(entry.mode)) continue;
    base::UniqueFd fd = open_sync_file(join(root, relative), {entry.device, entry.inode});
    base::sync_fd(fd.get());
    fd.close();
  }
  // Deepest first, so every folder is flushed after its subfolders and the root last.
  std::vector<const std::pair<std::string, InventoryEntry>*> folders;
  for (const auto& item : inventory.entries) {
    if (is_directory_mode(item.second.mode)) folders.push_back(&item);
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto* a, const auto* b) { return depth(a->first) > depth(b->first); });
  for (const auto* folder : folders) {
    const std::filesystem::path path = join(root, folder->first);
    // Uses the descriptor the transaction already holds for this folder, and opens the folder by
    // path only when none is held.
    if (const base::UniqueFd* held = held_folder(open_folders, path)) {
      base::sync_fd(held->get());
    } else {
      sync_directory(path);
    }
  }
}

// ---- The transaction
// -----------------------------------------------------------------------------

RestoreDirectoryTransaction::RestoreDirectoryTransaction(const std::filesystem::path& given,
                                                         TransactionLimits limits) {
  // Refused before the value is cast to unsigned below, where -1 would become a huge byte count.
  if (limits.expected_bytes < 0) throw VelloxError("invalid restore transaction limits");
  const std::vector<std::string> components = absolute_components(expand_user(given.string()));
  std::string absolute;
  for (const std::string& component : components) absolute += "/" + component;
  // For "/" there are no components; this gives the link check a valid path, and the empty list is
  // then refused as a destination.
  if (absolute.empty()) absolute = "/";
  const std::optional<base::FileStatus> status = [&]() -> std::optional<base::FileStatus> {
    try {
      return base::lstat_path(absolute);
    } catch (const std::system_error&) {
      return std::nullopt;  // an unreadable path is not a link; later steps report the error
    }
  }();
  // A last component of ".." would name a folder other than the one the transaction sits in; a
  // name that is not UTF-8 could not be written into the journal and read back.
  if ((status && status->is_symlink()) || components.empty() || components.back() == ".." ||
      !base::is_valid_utf8(absolute)) {
    throw UnsafePathError("unsafe restore destination");
  }
  std::filesystem::path parent("/");
  for (std::size_t i = 0; i + 1 < components.size(); ++i) parent /= components[i];
  const std::string& name = components.back();
  // Links and ".." are resolved in the parent only. The last name is kept as given, having been
  // checked above not to be a link.
  destination = base::real_path(parent) / name;
  // The working root sits beside the destination, normally on the same filesystem, which rename
  // needs. For /srv/out it is /srv/.out.vellox-restore.
  root = destination.parent_path() / ("." + name + ".vellox-restore");
  stage = root / "staged";
  previous = root / "previous";
  journal = root / "journal.json";
  overwrite = limits.overwrite;
  expected_bytes = static_cast<std::uint64_t>(limits.expected_bytes);
}

// Returns the staging folder for the caller to fill. The transaction then holds the lock until
// close(), including after a successful commit().
std::filesystem::path RestoreDirectoryTransaction::prepare() {
  if (descriptor) throw VelloxError("restore transaction is already prepared");
  base::make_directories(destination.parent_path());
  base::make_directory_if_missing(root, base::PRIVATE_DIRECTORY_MODE);
  if (!directory_identity(root)) base::throw_system_error(ENOENT, "lstat", root);
  const std::optional<base::FileStatus> root_status = base::lstat_path(root);
  if (!root_status) base::throw_system_error(ENOENT, "lstat", root);
  // The mask picks the group and other bits: 0700 gives 0 and passes, while 0750 leaves 050 and is
  // refused. An existing root is accepted, so the check matters for one left by an earlier run.
  if (root_status->owner != ::geteuid() || (root_status->mode & 077) != 0) {
    throw UnsafePathError("restore transaction root must be owner-only");
  }

  try {
    // Taken before the journal is read, so that recovery cannot run against a transaction still
    // active in another process. It does not wait: a held lock is reported at once.
    descriptor = base::lock_private_file(root / "lock", /*wait=*/false);
  } catch (const base::PrivateLockError& error) {
    if (error.problem() == base::PrivateLockError::Problem::Busy) {
      try {
        // Rethrowing the inner error makes it the one being handled, so throw_with_nested attaches
        // it as the cause instead of the lock wrapper.
        std::rethrow_if_nested(error);  // the flock failure is the cause to report
      } catch (const std::system_error&) {
        std::throw_with_nested(
            VelloxError("restore destination already has an active transaction"));
      }
    }
    throw UnsafePathError("unsafe restore lock");
  } catch (const std::system_error& error) {
    // ELOOP is how opening reports a link where none is allowed; other system errors pass through
    // unchanged.
    if (error.code().value() == ELOOP) throw UnsafePathError("unsafe restore lock");
    throw;
  }

  // From here on a failure undoes what this transaction journalled and releases the lock; a failure
  // of that undo is reported in place of the first one.
  try {
    prepare_locked();
  } catch (...) {
    close();
    throw;
  }
  return stage;
}

void RestoreDirectoryTransaction::prepare_locked() {
  const std::filesystem::path pending = root / "journal.next";
  if (const auto status = base::lstat_path(pending)) {
    if (status->is_symlink()) throw UnsafePathError("unsafe restore pending journal");
    base::remove_file(pending);  // a journal write cut short by a crash
  }
  // Must run before the destination is examined, because rolling back an earlier transaction can
  // change which folder stands there.
  recover();

  const std::optional<DirectoryIdentity> old = directory_identity(destination);
  // An existing but empty destination is accepted without overwrite.
  if (old && !overwrite && !base::list_directory(destination).empty()) {
    throw VelloxError("restore destination is not empty; pass overwrite=True");
  }
  inventory = directory_inventory(destination);

  // The existing bytes count because the destination is copied into the staging folder.
  std::uint64_t required = 0;
  // Once an addition overflows, the flag stays set and the requirement becomes the largest value.
  // A wrapped sum would look small and let the space check pass.
  bool saturated = false;
  for (const auto& [relative, entry] : inventory.entries) {
    if (is_regular_mode(entry.mode))
      saturated |= base::add_overflows(required, entry.size, required);
  }
  saturated |= base::add_overflows(required, expected_bytes, required);
  saturated |= base::add_overflows(required, SAFETY_RESERVE, required);
  if (saturated) required = std::numeric_limits<std::uint64_t>::max();
  errors::require_free_space(destination.parent_path(), required);

  const std::string destination_text = destination.string();
  // Written before the staging folder is made. A crash right after its creation then leaves an
  // empty folder that recover() can explain and remove.
  write_journal(base::JsonObject{{"version", 1},
                                 {"destination", destination_text},
                                 {"phase", "preparing"},
                                 {"old", identity_json(old)},
                                 {"new", nullptr}});
  base::make_directory(stage, base::PRIVATE_DIRECTORY_MODE);
  const std::optional<DirectoryIdentity> staged = directory_identity(stage);
  if (!staged) base::throw_system_error(ENOENT, "lstat", stage);
  // The new identity is recorded before anything is copied in, since recover() deletes a staging
  // folder with content only when its identity is in the journal.
  write_journal(base::JsonObject{{"version", 1},
                                 {"destination", destination_text},
                                 {"phase", "prepared"},
                                 {"old", identity_json(old)},
                                 {"new", identity_json(staged)}});
  if (old) {
    copy_into_stage(destination, stage, inventory);
    // Compares against the inventory taken before the copy, so a change made while copying fails
    // the preparation instead of leaving a mixed copy.
    if (!(directory_inventory(destination) == inventory)) changed_during_staging();
  }
}

// Opens a staged folder once and reuses its descriptor. The transaction owns it: callers must not
// close the returned number, which is valid only until commit() or close() clears the map.
int RestoreDirectoryTransaction::open_staged_folder(const std::filesystem::path& folder) {
  const std::filesystem::path key = folder.lexically_normal();
  auto found = staged_folders.find(key);
  if (found == staged_folders.end()) {
    found = staged_folders.emplace(key, base::open_directory(folder, /*follow=*/false)).first;
  }
  return found->second.get();
}

void RestoreDirectoryTransaction::commit() {
  const base::Json* phase = record ? record->find("phase") : nullptr;
  if (!descriptor || phase == nullptr || !phase->is_string() || phase->as_string() != "prepared") {
    throw VelloxError("restore transaction is not prepared");
  }
  // Catches changes made to the destination while the caller was filling the stage; they would
  // otherwise be lost in the swap.
  if (!(directory_inventory(destination) == inventory)) {
    throw VelloxError("restore destination changed before commit");
  }
  // The staged content must be on disk before the journal announces the switch, or a crash could
  // leave the destination pointing at incomplete files.
  sync_tree(stage, staged_folders);
  staged_folders.clear();

  base::Json switching = *record;
  switching["phase"] = "switching";
  const bool had_old = !switching["old"].is_null();
  // Recorded before the first rename, so a crash at a later point finds a journal that allows for
  // moved folders.
  write_journal(switching);
  const std::filesystem::path parent = destination.parent_path();
  if (had_old) {
    // The old folder is parked, not deleted, so it can be put back. Until the next rename the
    // destination does not exist. Both parent folders are flushed because the move changes each of
    // them.
    base::rename_path(destination, previous);
    sync_directory(parent);
    sync_directory(root);
  }
  base::rename_path(stage, destination);
  sync_directory(parent);
  sync_directory(root);

  base::Json committed = *record;
  committed["phase"] = "committed";
  // The turning point: with this phase on disk recover() moves forward and deletes the parked
  // folder, whereas before it the old folder is restored.
  write_journal(committed);
  recover();
}

// Undoes an unfinished transaction and releases the lock. After a successful commit() the record
// is empty, so only the lock is released, and a repeated call does nothing more. If the undo fails
// the lock is still released and the error passed on.
void RestoreDirectoryTransaction::close() {
  staged_folders.clear();
  if (!descriptor) return;
  if (record) {
    try {
      recover();
    } catch (...) {
      descriptor.reset();
      throw;
    }
  }
  descriptor.reset();
}

// Writes and flushes a temporary file, renames it over the journal and flushes the folder, so a
// reader finds either the earlier journal or the complete new one.
void RestoreDirectoryTransaction::write_journal(base::Json next_record) {
  const std::filesystem::path temporary = root / "journal.next";
  base::UniqueFd fd =
      base::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, base::PRIVATE_FILE_MODE);
  try {
    base::write_all(fd.get(), base::as_bytes(detail::journal_text(next_record)));
    base::sync_fd(fd.get());
    fd.close();
    base::rename_path(temporary, journal);
    sync_directory(root);
  } catch (...) {
    try {
      base::remove_file(temporary);
    } catch (...) {
      // The write's own failure is the one to report.
    }
    throw;
  }
  if (exists_at(temporary)) base::remove_file(temporary);
  // Set only after the write has succeeded; close() takes a non-empty record as the sign that
  // there is something to recover.
  record = std::move(next_record);
}

void RestoreDirectoryTransaction::recover() {
  const std::optional<base::FileStatus> journal_status = base::lstat_path(journal);
  if (journal_status && journal_status->is_symlink()) {
    throw UnsafePathError("unsafe restore transaction journal");
  }
  if (!journal_status) {
    // Without a journal nothing shows where these folders came from, so they are left untouched
    // for a person to examine. With neither present there is nothing to do.
    if (exists_at(stage) || exists_at(previous)) {
      throw VelloxError("restore transaction requires inspection: " + root.string());
    }
    return;
  }

  // Read bounded and without blocking: only a regular file of at most 16 KiB is a journal.
  const base::UniqueFd fd = base::open_file(journal, O_RDONLY | O_NONBLOCK);
  const base::FileStatus status = base::stat_fd(fd.get());
  if (!status.is_regular()) throw UnsafePathError("unsafe restore transaction journal");
  if (status.size > MAX_JOURNAL_BYTES) throw VelloxError("invalid restore transaction journal");
  // The size is limited again while reading, since the file may grow after its status was taken.
  const std::optional<base::Bytes> bytes = base::read_fd_bounded(fd.get(), MAX_JOURNAL_BYTES);
  if (!bytes) throw VelloxError("invalid restore transaction journal");

  base::Json value;
  try {
    try {
      value = base::parse_json(base::as_chars(*bytes),
                               {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject,
                                .allow_nonfinite = true,
                                .max_bytes = MAX_JOURNAL_BYTES});
    } catch (const base::JsonParseError& error) {
      if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
        throw std::invalid_argument("duplicate journal field");
      }
      throw;
    }
  } catch (...) {
    std::throw_with_nested(VelloxError("invalid restore transaction journal"));
  }

  const auto invalid = [] { return VelloxError("invalid restore transaction journal"); };
  if (!value.is_object()) throw invalid();
  // Exactly five members, together with the five lookups below, rules out unknown fields as well
  // as missing ones.
  if (value.size() != 5) throw invalid();
  for (const char* key : {"version", "phase", "destination", "old", "new"}) {
    if (value.find(key) == nullptr) throw invalid();
  }
  const base::Json& version = *value.find("version");
  if (!version.is_integer() || version.to_int64() != 1) throw invalid();
  const base::Json& named = *value.find("destination");
  // Ties the journal to this destination, so one found under a root that was moved or copied
  // elsewhere is not acted on.
  if (!named.is_string() || named.as_string() != destination.string()) throw invalid();
  const base::Json& phase_value = *value.find("phase");
  if (!phase_value.is_string() || !is_phase(phase_value.as_string())) throw invalid();
  const std::string phase = phase_value.as_string();
  std::optional<DirectoryIdentity> old_identity;
  std::optional<DirectoryIdentity> new_identity;
  if (!parse_identity(*value.find("old"), old_identity) ||
      !parse_identity(*value.find("new"), new_identity)) {
    throw invalid();
  }
  // From "prepared" onward the new identity is present, and the rollback comparisons below depend
  // on that: an absent destination can never equal it.
  if (!new_identity && phase != "preparing") throw invalid();

  const std::optional<DirectoryIdentity> current = directory_identity(destination);
  const std::optional<DirectoryIdentity> parked = directory_identity(previous);
  std::optional<DirectoryIdentity> staged = directory_identity(stage);

  if (phase == "preparing") {
    if (current != old_identity || new_identity || parked) {
      throw VelloxError("restore preparation identity changed");
    }
    if (staged) {
      // No identity was recorded for this folder yet, so it is removed only while empty.
      if (!base::list_directory(stage).empty()) {
        throw VelloxError("unbound restore staging requires inspection");
      }
      base::remove_empty_directory(stage);
    }
  } else if (phase == "committed") {
    // The parked folder may already be gone, because an earlier run can have deleted it and
    // stopped before removing the journal.
    if (current != new_identity || staged || (parked && parked != old_identity)) {
      throw VelloxError("committed restore directory identity changed");
    }
    if (parked) base::remove_tree(previous);
  } else {
    // Handles "prepared" and "switching" by restoring the old state. Say old is inode 10 and new
    // is 20. If 10 is parked and 20 is at the destination, both renames happened and both are
    // reversed. If 10 is parked and the destination is missing, only the first happened and 10
    // moves back. If 10 is still at the destination, only the stage is removed.
    if (parked) {
      if (parked != old_identity || !old_identity || (current && current != new_identity)) {
        throw VelloxError("restore rollback identity changed");
      }
      if (current == new_identity) {
        if (staged) throw VelloxError("restore staging identity changed");
        base::rename_path(destination, stage);
        staged = new_identity;
      }
      base::rename_path(previous, destination);
    } else if (current == new_identity && !old_identity) {
      if (staged) throw VelloxError("restore staging identity changed");
      base::rename_path(destination, stage);
      staged = new_identity;
    } else if (current != old_identity) {
      throw VelloxError("restore destination changed during rollback");
    }
    if (staged) {
      // The tree is deleted only when it is the folder named in the journal.
      if (staged != new_identity) throw VelloxError("restore staging identity changed");
      base::remove_tree(stage);
    }
  }

  // The restored or committed state is flushed before the journal goes. In the reverse order a
  // crash could lose a rename together with the record needed to repair it.
  sync_directory(destination.parent_path());
  base::remove_file(journal);
  sync_directory(root);
  record.reset();
}

namespace detail {

std::string journal_text(const base::Json& record) {
  // Sorted keys, ASCII only, spaced separators: the journal's established byte form.
  std::string text =
      base::write_json(record, {.sort_keys = true, .ascii_only = true, .spaced = true});
  // The newline is part of the stored form. A record begins like {"destination": "/srv/out",
  // "new": null, with keys in alphabetical order.
  text.push_back('\n');
  return text;
}

}  // namespace detail

}  // namespace vellox::restore_transaction
