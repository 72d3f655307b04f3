// Retiring a user's original model files once a protected archive is proven to restore them, and
// bringing them back. Every retirement is one transaction with one journal in the caller's receipts
// folder ("retirement-<id>.json"): the original is renamed aside to a hidden staging name beside
// it, proven again with the archive, and deleted at the commit point; any failure before that
// point puts it back. Journals left by a stopped process are settled by `recover_retirements`.
//
// Every operation runs on the caller's thread and takes no lock; exclusion against other writers
// of the model folders is the caller's guard. Refusals are errors::VelloxError, bytes or
// identities that no longer match are errors::IntegrityError, operating-system errors pass as
// std::system_error.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_file.hpp"

namespace vellox::retirement {

inline constexpr std::string_view JOURNAL_FORMAT = "vellox-original-retirement";
inline constexpr std::int64_t JOURNAL_VERSION = 1;
inline constexpr std::string_view TRANSACTION_ID = "[0-9a-f]{32}";
inline constexpr std::string_view DIGEST = "[0-9a-f]{64}";
inline constexpr std::string_view HUGGING_FACE_REPOSITORY =
    "[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}";
inline constexpr std::string_view HUGGING_FACE_COMMIT = "[0-9a-f]{40}";
inline constexpr std::string_view JOURNAL_STATES[] = {
    "prepared", "staged", "committing", "committed", "rolled_back", "recovered", "restored"};
// Journals are small documents: a larger file is refused unread.
inline constexpr std::uint64_t MAX_JOURNAL_BYTES = std::uint64_t{1} << 20;

// What a caller's guard holds around one rename of an original (or of a model folder). Calling
// the guard enters it; throwing there refuses the rename. Once the rename has run, `on_exit` is
// told its error (null when it succeeded) and `held` is released. `on_exit` may throw: its error
// then ends the retirement as any other would, and a rename that was done is rolled back.
struct GuardScope {
  std::shared_ptr<void> held = {};
  std::function<void(std::exception_ptr rename_error)> on_exit = {};
};
using RetirementGuard = std::function<GuardScope()>;

// Runs `rename` inside `guard` (no guard: inside nothing). Raises the error of entering the guard
// (nothing renamed), else that of leaving it, else the rename's own. `rename` records for itself
// that it moved the original, which then counts as moved even when leaving the guard fails.
void guarded_rename(const RetirementGuard& guard, const std::function<void()>& rename);

// One original of a batch.
struct OriginalRetirement {
  std::filesystem::path source;
  std::string label;
  std::string expected_sha256;
  std::string confirmation_sha256;
  std::optional<std::int64_t> expected_size = std::nullopt;
  bool loaded = false;
};

struct BatchOptions {
  // Public origin evidence ({"provider", "repository", "revision", "artifact_id",
  // "transport_revision_id"}): the originals can be downloaded again, and the batch is
  // "public-redownloadable". It then needs the archive digest the caller has verified; without
  // evidence ("exact-private") a digest is refused.
  std::optional<base::Json> recovery_origin = std::nullopt;
  std::optional<std::string> verified_archive_sha256 = std::nullopt;
  RetirementGuard retirement_guard = {};
  // Told {"transaction_id", "receipt"} of each journal right after it is written "prepared",
  // before any file moves. Throwing ends the call with nothing moved.
  std::function<void(const base::Json& notice)> on_prepared = {};
};

// Retires every original of `members` against one archive, each under its own journal; returns
// one result per member, in member order. Under "exact-private" every original, its staged copy
// and the archive are hashed and the archive must hold and verify every original. Under
// "public-redownloadable" nothing is hashed or inspected: each original is followed by its device
// and inode, the archive by its device, inode, size and modification time, and the journals
// record both with the evidence and the caller's archive digest. A failure after the first move
// puts back every moved original whose path is still free and marks its journal "rolled_back"
// before the error reaches the caller.
std::vector<base::Json> retire_originals(const std::vector<OriginalRetirement>& members,
                                         const std::filesystem::path& archive,
                                         const std::vector<std::filesystem::path>& approved_roots,
                                         const std::filesystem::path& receipts_directory,
                                         BatchOptions options = {});

struct SingleOptions {
  std::string expected_sha256;
  std::string confirmation_sha256;
  std::vector<std::filesystem::path> approved_roots;
  std::filesystem::path receipts_directory;
  bool loaded = false;
  RetirementGuard retirement_guard = {};
};

// Retires one original file held by `archive` under `label`. Returns {"transaction_id",
// "source", "archive", "label", "sha256", "freed_bytes", "freed_allocated_bytes", "receipt",
// "retired", "protected"}. A failure after the move and before the deletion moves the original
// back ("rolled_back"); a failure after the deletion leaves "committing" for recovery.
base::Json retire_original(const std::filesystem::path& source,
                           const std::filesystem::path& archive, const std::string& label,
                           const SingleOptions& options);

// Brings every unfinished journal of the folder to a final state from what is on disk: an intact
// staged copy is renamed back, an original that never moved is confirmed, a commit whose staged
// copy is gone is confirmed against the archive. Never deletes a file. Returns
// {"receipts_directory", "recovered": [{"transaction_id", "action", "source"}], "unchanged":
// [ids]}. Each journal is settled on its own: one that cannot be settled is left as it is and
// reported under "failed" (see `settle_each`) while the others are settled all the same. Invalid
// roots and a receipts folder that is unsafe are raised.
base::Json recover_retirements(const std::filesystem::path& receipts_directory,
                               const std::vector<std::filesystem::path>& approved_roots);

// Removes the half-written restores from the archive (the restorer's ".NAME.RANDOM.materializing"
// files of this user) that a stopped process left beside the original of any journal of the
// folder ("retirement-*.json") whose original lies under `approved_roots`. A journal that cannot
// be read, and a folder that cannot be listed, are passed over. Returns how many went.
std::size_t remove_interrupted_restores(const std::filesystem::path& receipts_directory,
                                        const std::vector<std::filesystem::path>& approved_roots);

struct CompletedRetirement {
  std::filesystem::path source;
  std::filesystem::path archive;
  std::string label;
  std::string sha256;
  std::vector<std::filesystem::path> approved_roots;
};

// The committed retirement of one original, proven again against its archive, shaped like a
// fresh retirement's result plus "recovered", "verification_policy" and "recovery_origin"; none
// when no committed journal matches. Writes nothing. A journal that cannot be read before the
// match fails the call: it may be the retirement asked for.
std::optional<base::Json> find_completed_retirement(const std::filesystem::path& receipts_directory,
                                                    const CompletedRetirement& request);

// Puts the original of the journal `receipt` back at its path, byte-exact, from its staged copy
// or from the archive, and marks the journal "restored". Returns {"transaction_id", "source",
// "sha256", "bytes", "restored", "reused", "receipt"}. Up to the archive proof nothing changes; a
// restore from the archive first makes the missing folders of the original's path again.
base::Json restore_committed_retirement(const std::filesystem::path& receipt,
                                        const std::vector<std::filesystem::path>& approved_roots);

// The custody query: the journals of `receipts_directory` (single files and model folders) that
// name `archive` and are in a state other than "rolled_back", "recovered" or "restored". While it
// is not empty the archive may hold the only copy of a model and nothing may delete it. A journal
// that cannot be read counts too (it may name the archive). A missing folder gives an empty list;
// a folder that cannot be listed throws.
std::vector<std::filesystem::path> active_retirements_for(
    const std::filesystem::path& receipts_directory, const std::filesystem::path& archive);
// The same query for everything a removal of `path` would take: the journals whose archive is
// `path` itself or lies below it (compared with links resolved, component by component).
std::vector<std::filesystem::path> active_retirements_under(
    const std::filesystem::path& receipts_directory, const std::filesystem::path& path);

// ---- Journal files and proofs shared by both retirements ----
// The MLX folder retirement keeps its journals ("mlx-retirement-<id>.json") in the same receipts
// folders and writes and reads them, hashes files and checks roots with these same routines.

// The JSON document of a journal file: opened without following a final link and without
// blocking, a regular file, read to at most MAX_JOURNAL_BYTES and decoded as strict UTF-8.
// Throws base::JsonFileError, whose problem() tells a link or what is not a regular file, a
// missing file, a larger one, a failed read and what is not JSON.
base::Json read_journal_file(const std::filesystem::path& path);

// The same, nullopt for an entry that is a link or not a regular file, one that vanished, and
// one that is too large, unreadable or not JSON.
std::optional<base::Json> read_journal_bounded(const std::filesystem::path& path);

// Canonical JSON written whole: a private temporary beside `path` (its folder and missing parents
// created durably first), synced, renamed over `path`, the folder synced. A reader sees the old
// document or the new one; a failure leaves no temporary.
void write_journal_file(const std::filesystem::path& path, const base::Json& payload);

// The journal files directly in `receipts` whose names start with `prefix` and end in ".json",
// ascending by name; none when the folder is missing or cannot be listed.
std::vector<std::filesystem::path> journal_files(const std::filesystem::path& receipts,
                                                 std::string_view prefix);

// Settles each journal of `journals` with `settle`, which returns its "recovered" entry or null
// when the journal was already final. A journal that `settle` cannot settle (it throws) does not
// keep the others unresolved, nor every later retirement into the folder that the caller's
// recovery guards: it is reported in `summary["failed"]` as {"receipt", "error"} (the list is
// present only when something failed), and the next journal is settled.
void settle_each(const std::vector<std::filesystem::path>& journals, base::Json& summary,
                 const std::function<base::Json(const std::filesystem::path&)>& settle);

// Opens the folder and syncs it; a failed sync of an open folder is ignored (the rename it
// follows is done). Throws std::system_error when the folder cannot be opened.
void fsync_directory(const std::filesystem::path& path);
// Syncs a file's data through a read-only descriptor (links followed).
void fsync_file(const std::filesystem::path& path);

// Device, inode, size and both change times, from the status following links.
struct Signature {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modification_ns = 0, status_change_ns = 0;
  friend bool operator==(const Signature&, const Signature&) = default;
};
// Throws std::system_error (ENOENT for a missing path).
Signature signature_of(const std::filesystem::path& path);

// True when `path` lies strictly beneath one of `roots`, comparing whole components (a root
// itself is not beneath it). No access to the file system; callers pass resolved paths.
bool approved(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// 16 random bytes as 32 lower-case hexadecimal digits; whole seconds of the Unix epoch.
std::string new_transaction_id();
std::int64_t now_seconds();

}  // namespace vellox::retirement
