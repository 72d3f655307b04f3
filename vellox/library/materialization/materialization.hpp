// The materialization cache: model files restored from protected archives into folders the service
// owns, under a byte budget, recorded in one registry document ("CACHE.json") in the cache root.
// Operations that change the registry hold the cache lock (".cache-lock") for their whole run;
// reports take no lock and rely on the registry being replaced by one rename.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/json.hpp"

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

// SHA-256 of a file's bytes (links followed), streamed in `chunk_size` blocks. Throws VelloxError
// "cannot hash materialization input: <path>" with the operating-system error nested.
std::string sha256(const std::filesystem::path& path, std::size_t chunk_size = 1048576);

// Replaces `path` by the canonical JSON of `payload`: an exclusive owner-only temporary file
// ".<name>.<random>.tmp" beside it, written, synced, renamed over `path` (a link there is replaced,
// not followed). The folder is not synced. The temporary name never survives a failure; the
// operating-system error passes unchanged and the previous file stays.
void write_json_atomic(const std::filesystem::path& path, const base::Json& payload);

// Digest of a file list: canonical JSON of {"files": [{"filename","kind","sha256","size"}...]} in
// list order; "path" does not take part.
std::string tree_sha256(const base::JsonArray& files);

// A stored relative path when `value` is text that is a safe canonical relative POSIX path.
std::optional<std::filesystem::path> safe_relative_path(const base::Json& value);

// The entry id of an archive digest and a member label.
std::string entry_id(std::string_view archive_sha256, std::string_view label);

// A new registry document without entries.
base::Json empty_registry();

}  // namespace detail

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

 private:
  std::filesystem::path root_;
  std::int64_t budget_bytes_ = 0;
  std::filesystem::path registry_path_;
};

}  // namespace vellox::materialization
