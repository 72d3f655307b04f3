// Switches a whole restored folder into its destination so that, whenever the process or the
// machine stops, the destination holds its old content or the complete new content, never a mix.
// Each phase is journalled beside the destination; a transaction cut short is undone (or finished,
// once "committed" is durable) by `close` or by the next `prepare` for the same destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace vellox::restore_transaction {

// Free space kept on the destination's file system beyond everything the restore writes.
inline constexpr std::uint64_t SAFETY_RESERVE = 268435456;

// (device, inode) of a folder or file.
using DirectoryIdentity = base::FileIdentity;
using FileIdentity = base::FileIdentity;

// The six values an inventory keeps per entry.
struct InventoryEntry {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t modification_ns = 0;
  std::int64_t status_change_ns = 0;
  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// Entries keyed by their path relative to the inventoried folder ("." for the folder itself), in
// walk order. Two inventories are equal when they hold the same keys with the same values.
struct TreeInventory {
  std::vector<std::pair<std::string, InventoryEntry>> entries;

  bool empty() const noexcept { return entries.empty(); }
  friend bool operator==(const TreeInventory& a, const TreeInventory& b);
};

// Identity of the folder at `path` (a final link is not followed); nullopt when nothing exists
// there. Anything but a plain folder throws errors::UnsafePathError.
std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& path);

// Folders opened before their mode was set, keyed by their path (lexically normal): walks list and
// flush them through these descriptors, since a mode without owner read forbids opening them again.
using OpenFolders = std::map<std::filesystem::path, base::UniqueFd>;

// Inventory of the tree at `root`; empty when nothing exists there. A link or special file below
// it throws errors::UnsafePathError. The walk keeps its own stack.
TreeInventory directory_inventory(const std::filesystem::path& root,
                                  const OpenFolders& open_folders = {});

// Flushes every regular file, then every folder deepest first, `root` last. Each file must still be
// the one the walk listed (same identity, regular, one link) or errors::UnsafePathError is thrown.
void sync_tree(const std::filesystem::path& root, const OpenFolders& open_folders = {});

// Opens `path` as a directory, flushes it and closes it. Errors propagate as std::system_error.
void sync_directory(const std::filesystem::path& path);

// Opens `path` read-only without following a final link and proves it is the regular, singly
// linked file `identity`; otherwise closes it and throws errors::UnsafePathError. The caller owns
// the returned descriptor.
base::UniqueFd open_sync_file(const std::filesystem::path& path, FileIdentity identity);

struct TransactionLimits {  // both required
  bool overwrite;
  std::int64_t expected_bytes;
};

class RestoreDirectoryTransaction {
 public:
  // Throws errors::VelloxError for a negative `expected_bytes`, errors::UnsafePathError for a
  // destination that is a link, the file-system root, has no usable last component or is not
  // UTF-8. Nothing on disk is touched.
  RestoreDirectoryTransaction(const std::filesystem::path& destination, TransactionLimits limits);
  RestoreDirectoryTransaction(const RestoreDirectoryTransaction&) = delete;
  RestoreDirectoryTransaction& operator=(const RestoreDirectoryTransaction&) = delete;
  // Releases a lock still held without undoing anything: the next `prepare` recovers. Callers
  // call `close`.
  ~RestoreDirectoryTransaction() = default;

  // Takes the destination's lock, settles an earlier transaction left by a crash, checks the
  // destination and the free space, creates and journals the staging folder, copies an existing
  // destination into it and returns it. Any failure after the lock is taken runs `close` first.
  std::filesystem::path prepare();
  // Opens a folder of the staged tree for the flush at commit and returns its descriptor, through
  // which the caller then sets the folder's mode (which may forbid opening it later). Opening the
  // same folder again returns the descriptor already held.
  int open_staged_folder(const std::filesystem::path& folder);
  // Makes the staged content durable and switches it into place; the old content and the journal
  // are gone on return.
  void commit();
  // Undoes an unfinished transaction (or finishes a committed one) and releases the lock. Always
  // called last; returns at once when no lock is held.
  void close();

  std::filesystem::path destination;
  std::filesystem::path root;
  std::filesystem::path stage;
  std::filesystem::path previous;
  std::filesystem::path journal;
  bool overwrite = false;
  std::uint64_t expected_bytes = 0;  // may be set after construction, before `prepare`
  base::UniqueFd descriptor;         // the lock file while the lock is held
  std::optional<base::Json> record;  // the last journal record written and not yet settled
  TreeInventory inventory;
  OpenFolders staged_folders;  // from open_staged_folder, until the commit has flushed them

 private:
  void prepare_locked();
  void write_journal(base::Json next_record);
  void recover();
};

namespace detail {
// One journal record as it is stored: sorted keys, ", " and ": " separators, ASCII only, one line
// feed at the end.
std::string journal_text(const base::Json& record);
}  // namespace detail

}  // namespace vellox::restore_transaction
