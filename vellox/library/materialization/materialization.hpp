// The materialization cache: model files restored from protected archives into folders the service
// owns, under a byte budget, recorded in one registry document ("CACHE.json") in the cache root.
// Operations that change the registry hold the cache lock (".cache-lock") for their whole run;
// reports take no lock and rely on the registry being replaced by one rename.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/progress.hpp"

namespace vellox::lmstudio {
class LMSClient;
}  // namespace vellox::lmstudio

namespace vellox::materialization {

inline constexpr std::string_view CACHE_FORMAT = "vellox-materialization-cache";
inline constexpr std::int64_t CACHE_VERSION = 3;
inline constexpr std::string_view REGISTRY_NAME = "CACHE.json";
inline constexpr std::string_view LOCK_NAME = ".cache-lock";
inline constexpr std::int64_t DEFAULT_BUDGET_BYTES = 107374182400;  // 100 GiB
inline constexpr std::array<std::string_view, 3> SAFE_STRATEGIES = {"hard-link", "symbolic-link",
                                                                    "copy"};
inline constexpr std::int64_t STALE_EXTRACTION_SECONDS = 3600;

// The cache root used when a caller names none: $VELLOX_MODEL_CACHE when set and not empty, else
// ~/Library/Caches/Vellox/model-cache; "~" expanded, made absolute, links of the existing part
// resolved. Creates nothing.
std::filesystem::path default_cache_root();

namespace detail {

// Digest of a file list: canonical JSON of {"files": [{"filename","kind","sha256","size"}...]} in
// list order; "path" does not take part.
std::string tree_sha256(const base::JsonArray& files);

// A stored relative path when `value` is text that is a safe canonical relative POSIX path.
std::optional<std::filesystem::path> safe_relative_path(const base::Json& value);

// The entry id of an archive digest and a member label.
std::string entry_id(std::string_view archive_sha256, std::string_view label);

// A new registry document without entries.
base::Json empty_registry();

// The names under which LM Studio lists the models of `models` (their text "modelKey",
// "identifier", "indexedModelIdentifier" and "path", empty texts and other values skipped),
// distinct and sorted by code point. Entries that are not objects add nothing.
std::vector<std::string> model_identifiers(const base::JsonArray& models);

}  // namespace detail

struct MaterializeOptions {
  base::Progress progress{};  // handed to the restorers that take one
  base::Cancel cancel{};      // the same; its exception passes unchanged
  // A folder holding the parent model of a cross-quant archive; other kinds ignore it.
  std::optional<std::filesystem::path> parent_source{};
};

struct RegisterOptions {
  std::string strategy = "symbolic-link";  // one of SAFE_STRATEGIES
  // The command line to use; none: a new client, made when first needed.
  lmstudio::LMSClient* client = nullptr;
  // LM Studio's models root; none: lmstudio::default_models_root's choice.
  std::optional<std::filesystem::path> models_root{};
  bool dry_run = false;
  base::Progress progress{};  // MLX folders: bytes staged
  base::Cancel cancel{};      // MLX folders: between files and during the index wait
  // Called once when the wait for LM Studio's index begins (not on a dry run).
  std::function<void()> waiting{};
};

class MaterializationCache {
 public:
  // The held cache lock; released when the object goes away.
  class Lock {
   public:
    explicit Lock(base::UniqueFd fd) : fd_(std::move(fd)) {}
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) noexcept = default;

   private:
    base::UniqueFd fd_;  // closing the open file releases the advisory lock
  };

  // Checks and creates the root (`root` nullopt: default_cache_root()). Throws VelloxError for a
  // root that is a symbolic link ("materialization cache root cannot be a symlink"), a budget of 0
  // or less ("materialization cache budget must be positive"; nothing created) and a root that is
  // not a real folder once created ("materialization cache root is unsafe"); a failed creation is
  // the operating system's error. Reads no registry and takes no lock.
  explicit MaterializationCache(std::optional<std::filesystem::path> root = std::nullopt,
                                std::int64_t budget_bytes = DEFAULT_BUDGET_BYTES);

  const std::filesystem::path& root() const noexcept { return root_; }
  std::int64_t budget_bytes() const noexcept { return budget_bytes_; }
  const std::filesystem::path& registry_path() const noexcept { return registry_path_; }

  // Reads, checks, upgrades (versions 1 and 2) and validates the registry; a root without one gives
  // the empty registry and writes nothing. Throws VelloxError with the registry's or the first
  // invalid entry's message. Takes no lock: a writer takes `locked()` first.
  base::Json load() const;
  // Returns when `record` is a valid entry under `entry_id`; else throws VelloxError. Changes
  // nothing; touches the disk only to resolve links.
  void validate_record(const base::Json& entry_id, const base::Json& record) const;

  // Takes the exclusive cache lock without waiting. Throws VelloxError "materialization cache is
  // busy" when another holder (any process, or another open in this one) has it, and the lock
  // file's own refusals.
  [[nodiscard]] Lock locked() const;
  // Readies `target` for a fresh restore: creates its parent, quarantines and deletes abandoned
  // ".extracting" staging folders beside it (real folders of this user, an hour old), and removes
  // whatever stands at the target. Runs inside the lock.
  void prepare_materialization_target(const std::filesystem::path& target) const;
  // Removes the restorers' half-written temporaries (".NAME.RANDOM.materializing" files and
  // folders of this user) from the root, its archive folders and their label folders: left by a
  // stopped process, nothing would ever use or remove them. Takes the lock, and does nothing when
  // another holder has it. Returns how many went.
  std::size_t remove_interrupted_materializations() const;
  // root / digest / label / filename, refused when an identity part is not a single component
  // ("unsafe materialization identity") or the path resolves outside the root ("materialization
  // target escapes the cache").
  std::filesystem::path target(std::string_view archive_digest, std::string_view label,
                               std::string_view filename) const;
  // root / digest / label, with the same refusals.
  std::filesystem::path bundle_target(std::string_view archive_digest,
                                      std::string_view label) const;

  // Whether a validated entry's files are still byte-exact (type, folder listing, sizes, then
  // digests; the first mismatch decides). Throws VelloxError "cannot hash materialization input:
  // <path>" for a file that cannot be read, and operating-system errors other than absence.
  static bool record_is_intact(const base::Json& record);
  // Whether every file of a validated entry is a regular file of its size with only real folders
  // between it and the root. Reads no contents and never throws for the state of the disk.
  bool record_files_present(const base::Json& record) const;

  // {"root", "entries" (the intact ones), "budget": {"bytes", "used_bytes", "available_bytes",
  // "over_budget", "policy"}} over a fresh load.
  base::Json status() const;
  // The same over a document given (which may hold unwritten changes); entries named in
  // `verified_entry_ids` count as intact without a check.
  base::Json status(const base::Json& registry,
                    const std::set<std::string>& verified_entry_ids = {}) const;
  // The intact entries whose recorded archive path resolves to the same path as `archive`.
  base::JsonArray verified_entries_for_archive(const std::filesystem::path& archive) const;
  // {"entries": count, "bytes": sum} of the entries whose files are present. Fails only when the
  // registry cannot be loaded.
  base::Json summary() const;
  // A copy of one entry's record, or nullopt for an unknown id. Checks no files.
  std::optional<base::Json> entry_summary(std::string_view entry_id) const;

  // Restores the member `label` of `archive` into the cache, or reuses the entry when its files
  // are still byte-exact, and returns the entry's record with "reused" and "budget". The archive
  // kind follows its file name (the protected-archive kind table). Inspection and hashing of the
  // archive run before the lock is taken; the registry read, the target's preparation, the
  // restore and the registry write run under it. Throws VelloxError "model family archive is
  // unsafe: <path>", "model family contains no member <quoted label>", and whatever the
  // inspector, the target functions, the lock, the registry and the restorer throw (cancel's
  // exception included); the registry is then unchanged. The budget is reported, not enforced
  // (cross-quant restores excepted: they refuse beyond the budget left).
  base::Json materialize(const std::filesystem::path& archive, const std::string& label,
                         MaterializeOptions options = {}) const;

  // Frees one entry: its symbolic-link LM Studio registrations and its files go, the archive
  // stays. Refuses (VelloxError, nothing changed) an unknown id, a registered entry without a
  // loaded set or with an unverified mapping, an entry LM Studio has loaded (its model key or an
  // identifier in `loaded_model_keys`), a target that is missing or unsafe and a registration
  // that escapes its models root or changed; IntegrityError when the entry's files changed. The
  // target is renamed to a quarantine name beside it before the registry drops the record, and
  // deleted after: a stop in between is undone by the next locked operation, which puts a
  // quarantined target back while its record exists and deletes it otherwise. Returns {"id",
  // "path", "freed_bytes", "freed_allocated_bytes", "evicted", "archive_preserved",
  // "removed_lmstudio_registrations"}.
  base::Json evict(
      std::string_view entry_id,
      const std::optional<std::set<std::string>>& loaded_model_keys = std::nullopt) const;

  // Registers an entry with LM Studio under `user_repo` ("publisher/repository"): GGUF files are
  // imported through the command line (auxiliary files linked or copied beside them), an MLX
  // folder is staged as a hidden folder of registrations, checked and published by one rename,
  // then LM Studio's list is watched for up to 10 seconds for models under the repository folder.
  // An entry already registered with the same settings is checked and, while "pending-refresh",
  // refreshed from one listing. Returns {"id", "path", "lmstudio" (LM Studio's report),
  // "registration" (the stored state; null after a dry run), "reused"}. Throws VelloxError
  // "unknown materialization: <id>", IntegrityError "materialization changed before LM Studio
  // import", VelloxError "LM Studio registration settings are invalid", the reuse path's
  // refusals, the client's errors, and the MLX registration's; the registry is written only as
  // the last step. A published MLX folder is removed again when a later step fails, so no folder
  // of ours is left without a record. The callbacks run under the cache lock.
  base::Json register_lmstudio(std::string_view entry_id, const std::string& user_repo,
                               RegisterOptions options = {}) const;
  // Whether the entry carries an LM Studio registration state. Under the lock; VelloxError
  // "unknown materialization: <id>".
  bool has_lmstudio_registration(std::string_view entry_id) const;

  // Whether `registration` still maps the cached file of the file record `file` by `strategy`:
  // a symbolic link resolving exactly to it; a hard link (links followed) to the same inode; any
  // other strategy a regular file of its size and SHA-256 (the hash's VelloxError passes).
  static bool registration_is_intact(const base::Json& file,
                                     const std::filesystem::path& registration,
                                     std::string_view strategy);
  // Creates `registration` for the file record `file` by `strategy` (any but "symbolic-link" and
  // "hard-link" copies, with the source's permission bits and times), its folders first. Throws
  // VelloxError "LM Studio auxiliary registration already exists: <path>" for anything there,
  // a dangling link included, and the file system's errors.
  static void create_auxiliary_registration(const base::Json& file,
                                            const std::filesystem::path& registration,
                                            std::string_view strategy);

  // Stores the evidence of a passed inference check (eight members of `result`) as the entry's
  // "last_inference" and returns it. Throws VelloxError "unknown materialization: <id>",
  // IntegrityError "materialization changed before inference verification", VelloxError
  // "inference verification requires an LM Studio registration" and "inference verification
  // evidence is malformed", in that order; the registry is then unchanged.
  base::Json record_inference(std::string_view entry_id, const base::Json& result) const;

 private:
  std::filesystem::path root_;
  std::int64_t budget_bytes_ = 0;
  std::filesystem::path registry_path_;
};

}  // namespace vellox::materialization
