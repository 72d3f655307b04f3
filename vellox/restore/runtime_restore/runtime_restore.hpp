// The archive verification and restore runtime: the chunk cache every operation reads through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/byte_source.hpp"
#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/progress.hpp"
#include "base/zip.hpp"

namespace vellox::restore_transaction {
class RestoreDirectoryTransaction;
}  // namespace vellox::restore_transaction

namespace vellox::runtime_restore {

// Free space a restore keeps beyond what it writes.
inline constexpr std::uint64_t RESTORE_DISK_SAFETY_RESERVE = 268435456;

// ---- Worker threads ----------------------------------------------------------------------------
//
// Verification and the restores read, decode and check chunks ahead of the caller on the
// process-wide pool of worker threads (each worker reads the stored bytes of its own chunk), and
// hash each file on a thread of its own while the caller writes it (verification hashes several
// files side by side, each digest fed as its chunks are decoded and proving them in the same
// pass, unless there are fewer files than digests could run: the workers then prove them). The
// chunks of one operation stay
// within the chunk cache's budget, plus CHUNK_WINDOW_BYTES of chunks in flight (their stored,
// decoded and raw bytes, and a delta's base, counted also when it comes from the cache; one chunk
// more at most, and the stored bytes of the largest chunk read on the caller's thread), plus
// DIGEST_QUEUE_BYTES of written chunks waiting for their file's digest and the chunk each digest
// is hashing (in verification, where a file's digest also proves its chunks, as much again of
// chunks hashed whose proof the caller has not taken up yet), plus KEPT_BUFFER_BYTES of freed
// chunk buffers the workers keep to decode into. What
// the workers' threads free beyond that goes back to the system once per window of chunks, so
// that their heaps do not keep more (restore_bench reports the peak).
inline constexpr std::uint64_t CHUNK_WINDOW_BYTES = 134217728;
inline constexpr std::uint64_t DIGEST_QUEUE_BYTES = 33554432;
inline constexpr std::uint64_t KEPT_BUFFER_BYTES = 33554432;

// The pool's size for operations that start afterwards, process-wide: 0 (the default) is one
// worker per core; 1 decodes and proves every chunk on the caller's thread, except that a large
// file's digest runs beside it on a thread of its own, and in verification so does each file
// chunk's digest (while the caller decodes the next chunk).
// A process forked after the pool's threads started works on its own thread (it has none of them).
void set_worker_count(std::size_t workers);
// The pool's size the next operation gets (at least 1).
std::size_t worker_count();
// Runs `each` once on each of up to `threads` threads of the pool (at most worker_count(); the
// caller's thread always among them) and returns when every call has returned; the first
// exception a call throws passes to the caller then. For work that several threads share out among
// themselves, such as the catalog's verification.
void run_on_workers(std::size_t threads, const std::function<void()>& each);

// Chunk payloads decoded from archives so far by this process's operations, on any thread (a
// delta's base decoded on its way counts too): lets a test or a benchmark see that no chunk of a
// plan is decoded twice.
std::uint64_t decoded_chunk_count() noexcept;

// Where a chunk lies inside a file this operation has already written and finished.
struct ChunkLocation {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using ChunkLocations = std::unordered_map<std::string, ChunkLocation>;
using DigestSet = std::unordered_set<std::string>;

// A chunk's raw bytes, shared between the cache and its callers and never modified.
using ChunkBytes = std::shared_ptr<const base::Bytes>;

// The check of a chunk's digest left to the chunk's consumer (see get_unproven); internal.
struct ChunkProof;

struct RuntimeChunkCacheOptions {
  std::uint64_t maximum_bytes = 67108864;  // budget for the chunks held in memory
  // Shared with the caller, who sees every addition; null disables the source or the record.
  std::shared_ptr<ChunkLocations> resolved_locations{};
  std::shared_ptr<DigestSet> verified_digests{};
};

class HandOffs;

// The one source of chunk contents for one verification or restore: a least-recently-used memory,
// then files this operation has finished, then the archive (decoded, delta chunks rebuilt on their
// bases). Every chunk it hands out has been proved against its digest. One thread, one operation.
class RuntimeChunkCache {
 public:
  // A call not tied to a position of the plan.
  static constexpr std::size_t UNPLACED = SIZE_MAX;

  struct CachedChunk {
    std::string digest;
    ChunkBytes bytes;
    // Decoded by this cache into a buffer of its own, which it may reuse once it drops the chunk
    // and no one else holds it.
    bool recyclable = false;
  };

  explicit RuntimeChunkCache(RuntimeChunkCacheOptions options = {});
  ~RuntimeChunkCache();
  RuntimeChunkCache(const RuntimeChunkCache&) = delete;
  RuntimeChunkCache& operator=(const RuntimeChunkCache&) = delete;

  // Announces the digests that the next calls of get() from outside the cache will ask for, in
  // that order, so that worker threads decode and check them ahead of those calls (their stored
  // bytes are read here, on the caller's thread, in order). Results and errors stay exactly those
  // of the calls without a plan: a chunk that fails ahead is simply fetched again by its call.
  // While a plan holds, the memory drops first the chunks asked for again latest (or never), so
  // that a delta's base is not decoded twice. Replaces an earlier plan; with one worker only the
  // order is kept.
  // `archive`, `chunks` and the texts `digests` views must outlive the plan. `workers` caps the
  // pool's threads that decode ahead (0: all of them), for a caller that consumes the chunks no
  // faster than a few threads decode them. At the positions `defer_proofs` marks, the workers
  // only read and decode, and leave the chunk's digest to the caller of get_unproven (which
  // hashes the bytes anyway). Each chunk the workers finish is noted in `hand_offs` (may be null).
  // A caller that names the plan position of each call (get_unproven, get_at) may make its calls
  // in any order that keeps each of its streams in plan order: no position is then given up for
  // another, and each position it will not ask for is given up with skip_planned().
  void plan(const base::ZipReader& archive, const base::Json& chunks,
            std::vector<std::string_view> digests, std::size_t workers = 0,
            std::vector<bool> defer_proofs = {}, std::shared_ptr<HandOffs> hand_offs = nullptr);
  // Whether the call for plan position `position` would not wait for a worker (always, without
  // workers): its chunk is decoded, failed, or not for a worker to decode.
  bool planned_ready(std::size_t position);
  // Whether the workers have reached `position` (always, without workers): until they have, a
  // call for it decodes the chunk itself.
  bool planned_announced(std::size_t position) const;
  // The caller will not ask for plan position `position`.
  void skip_planned(std::size_t position);
  // Stops the workers of the current plan, if any.
  void end_plan() noexcept;

  // Records where each chunk of a finished file lies in it. `references` is the file entry's
  // array of chunk digests in file order, `chunks` the manifest's chunk table. The first location
  // recorded for a digest wins. Does nothing without a location table.
  void remember_file(const std::filesystem::path& path, const base::Json& references,
                     const base::Json& chunks);

  // The raw bytes of chunk `digest`. `stack` holds the delta chunks waiting for this one,
  // outermost first; callers outside the cache pass nothing. Throws errors::IntegrityError for
  // data that fails its checks (the readers' and decoders' errors pass through), std::out_of_range
  // for a digest missing from `chunks`, std::system_error when a finished file cannot be read.
  // A failed call inserts nothing.
  ChunkBytes get(const base::ZipReader& archive, std::string_view digest, const base::Json& chunks,
                 const std::vector<std::string>& stack = {});
  // get() for the chunk at plan position `position`.
  ChunkBytes get_at(const base::ZipReader& archive, std::size_t position, std::string_view digest,
                    const base::Json& chunks);
  // For a caller that only hashes the bytes: get(), except that with one worker (no chunks
  // decoded ahead) a chunk decoded here is handed out while its digest is still being checked on
  // a thread of its own, and the next such call decodes its chunk before it waits for that check.
  // Each call first settles the previous call's check (its failure thrown as get() would have
  // thrown it, with nothing inserted), then calls `between` (the caller's cancel check), and only
  // then reports a failure of its own chunk: the order of get() preceded by `between`. A caller
  // calls settle() before anything else that could fail or report.
  // With `proof`, a chunk a worker decoded ahead under a plan with deferred proofs is handed out
  // unproved and uninserted, *proof set to the check the caller makes (by hashing the bytes with
  // it through a DigestStream) and then takes to proven(); *proof is null otherwise.
  // `position` names the call's plan position (see plan()).
  ChunkBytes get_unproven(const base::ZipReader& archive, std::string_view digest,
                          const base::Json& chunks, const std::function<void()>& between,
                          std::shared_ptr<ChunkProof>* proof = nullptr,
                          std::size_t position = UNPLACED);
  // Takes up a check get_unproven() left to the caller, once settled: the memory gets the chunk
  // when it is proved; otherwise the chunk is fetched anew, without the plan, so that it fails
  // (or not) exactly as get() would have. Returns the proved bytes.
  ChunkBytes proven(const base::ZipReader& archive, const base::Json& chunks, ChunkProof& proof,
                    ChunkBytes bytes);
  // Settles the check left open by get_unproven(), if any.
  void settle();

  std::uint64_t maximum_bytes() const noexcept { return maximum_bytes_; }
  std::uint64_t current_bytes() const noexcept { return current_bytes_; }
  // The memory, least recently used first.
  const std::list<CachedChunk>& values() const noexcept { return values_; }
  const std::shared_ptr<ChunkLocations>& resolved_locations() const noexcept {
    return resolved_locations_;
  }
  const std::shared_ptr<DigestSet>& verified_digests() const noexcept { return verified_digests_; }

 private:
  class Prefetch;
  class ProofThread;

  struct PendingProof {
    std::string digest;
    ChunkBytes bytes;
    bool recyclable = false;
  };
  // get() without settling first. With `deferred`, a chunk decoded here is returned unproven and
  // uninserted, and described in *deferred.
  // With `unproven`, a chunk a worker decoded without proving it is returned as it is, its check
  // in *unproven; without, such a chunk is decoded again here. `planned` false leaves the plan
  // alone (a chunk fetched anew out of its order).
  ChunkBytes fetch(const base::ZipReader& archive, const std::string& digest,
                   const base::Json& chunks, const std::vector<std::string>& stack,
                   PendingProof* deferred, std::shared_ptr<ChunkProof>* unproven = nullptr,
                   bool planned = true, std::size_t position = UNPLACED);

  // The bytes at the recorded location of `digest`, not yet checked against it.
  std::optional<base::Bytes> read_resolved(const std::string& digest,
                                           std::int64_t expected_size) const;
  std::optional<base::Bytes> resolved(const std::string& digest, std::int64_t expected_size) const;
  void insert(const std::string& digest, ChunkBytes bytes, bool recyclable = false);
  // What get() does with a chunk proved elsewhere: the memory's copy when it holds one.
  ChunkBytes adopt(const std::string& digest, ChunkBytes bytes);

  std::uint64_t maximum_bytes_;
  std::uint64_t current_bytes_ = 0;
  std::list<CachedChunk> values_;
  std::unordered_map<std::string, std::list<CachedChunk>::iterator> index_;
  std::shared_ptr<ChunkLocations> resolved_locations_;
  std::shared_ptr<DigestSet> verified_digests_;
  std::unique_ptr<Prefetch> prefetch_;
  // The stored bytes of the chunk get() reads on the caller's thread, reused from chunk to chunk.
  base::Bytes payload_buffer_;
  // The buffer of the last recyclable chunk dropped, for the next decode to write over.
  base::Bytes spare_buffer_;
  // The chunk get_unproven() handed out before its check finished, and the thread checking it.
  std::optional<PendingProof> pending_;
  std::unique_ptr<ProofThread> proof_thread_;
  // The current plan's order: where each chunk is asked for next, directly or as a delta's base,
  // so that the memory keeps the chunks asked for again soonest rather than the newest.
  std::vector<std::string_view> planned_;
  std::size_t planned_next_ = 0;
  std::unordered_map<std::string_view, std::vector<std::size_t>> planned_uses_;
  std::size_t next_use(const std::string& digest) const;
};

// ---- Verification and restores --------------------------------------------------------------
//
// Everything below runs on the caller's thread, which also receives the progress and cancel calls,
// and reads every chunk through one RuntimeChunkCache of its own. The entry points translate only
// operating-system errors (std::system_error) and container errors (base::ZipError) raised while
// the archive is open, into errors::VelloxError "<what>: <archive>" with the caught error nested;
// every other error passes through unchanged, the cancel callable's own included.

// Progress reports (done bytes, total bytes); the cancel callable runs at the cancellation points
// and throws to stop the operation.
using base::Cancel;
using base::Progress;

struct VerifyOptions {
  Progress progress{};  // (0, total raw bytes) first, then after every verified file
  Cancel cancel{};      // before every entry and every chunk read
};

// Proves without writing anything that the archive at `path` ("~" expanded, made absolute, links
// resolved) restores byte for byte: every file, every tensor of a tensor index, every activation
// block and the activation payload stream against their sizes and digests, then every declared
// chunk no file reached. Returns {"archive", "valid" (true), "files", "unique_chunks",
// "verified_bytes", "verified_tensors", "verified_activation_blocks", "seconds"}. Throws
// errors::IntegrityError for data that fails a check, the manifest's and the cache's errors, and
// VelloxError "cannot verify Vellox: <path>" for an archive that cannot be opened or read.
base::Json verify_archive(const std::filesystem::path& path, VerifyOptions options = {});

// What the entry points over a byte source take besides it.
struct StreamOptions {
  std::string archive_label = "<embedded>";  // names the archive in the result and in errors
  Progress progress{};
  Cancel cancel{};
};

// verify_archive for a complete archive container held in `source` (for example one embedded in
// another file, as a FileRegionSource), with `archive_label` in place of the path: in the summary
// and in VelloxError "cannot verify Vellox: <label>". The source is only read, never closed.
base::Json verify_archive_stream(const base::ByteSource& source, StreamOptions options = {});

namespace detail {
// The verifier over an archive already open; `archive_label` names it in the summary. Translates
// nothing.
base::Json verify_open_archive(const base::ZipReader& archive, const std::string& archive_label,
                               const VerifyOptions& options);
}  // namespace detail

// `destination` joined with the components of the archive path `archive_path` (not resolved); "."
// is `destination` itself. Throws errors::UnsafePathError for a path validate_member_path refuses,
// "archive path escapes extraction root: <archive_path>" when the resolved target lies outside the
// resolved destination, and "symlink in extraction path: <path>" when an existing folder on the
// way below `destination` is a symbolic link. The last component is not tested for a link.
std::filesystem::path safe_output_path(const std::filesystem::path& destination,
                                       std::string_view archive_path);

struct EntryFileOptions {
  std::string temporary_suffix;                        // ".extracting" or ".tmp"
  Cancel cancel{};                                     // before every chunk
  std::function<void()> started{};                     // once, after the temporary file exists
  std::function<void(std::uint64_t)> chunk_written{};  // after every chunk, with its length
  bool remember = false;  // record the finished file with the cache as a source of delta bases
};

// Writes the file entry `entry` (a manifest entry object) to `target`, whose parent folder exists:
// chunk by chunk into an owner-only temporary file beside it ("." + name + "." + random + suffix),
// hashed on the way, synced, compared with the entry's size and SHA-256 (errors::IntegrityError
// "file <path> fails SHA-256 verification"), given the entry's permission bits (never set-id or
// sticky bits) and renamed onto `target`, replacing what is there. The temporary name is gone on
// every way out. Returns the bytes written.
std::uint64_t write_entry_file(const base::ZipReader& archive, const base::Json& chunks,
                               const base::Json& entry, const std::filesystem::path& target,
                               RuntimeChunkCache& cache, const EntryFileOptions& options);

// (folder, mode) pairs in the order the folders were made.
using DirectoryModes = std::vector<std::pair<std::filesystem::path, std::uint64_t>>;

// Gives each folder its recorded mode (its permission, set-group-id and sticky bits), deepest first
// and folders of equal depth in the order given, so that a mode forbidding writes or searches
// cannot stop the others. Folders are opened without following a final link. With a `transaction`,
// each folder is opened through it and stays open for the flush at commit (see
// RestoreDirectoryTransaction::open_staged_folder).
void apply_directory_modes(DirectoryModes directory_modes,
                           restore_transaction::RestoreDirectoryTransaction* transaction = nullptr);

struct RestoreOptions {
  Progress progress{};
  Cancel cancel{};
};

// Restores the file entry `archive_member` of the archive at `path` into the new file
// `destination` ("~" expanded in both). Refuses, before anything is written: an unsafe member path
// (errors::UnsafePathError, "." included, checked before the archive is opened), an archive path
// that is itself a symbolic link, a destination that exists ("archive member destination already
// exists"), a member that is not exactly one file entry, and free space below the entry's size plus
// RESTORE_DISK_SAFETY_RESERVE (errors::StorageSpaceError). The destination's missing parent folders
// are made first and stay. The file appears at `destination` only complete and verified; nothing
// else is left on failure. `progress` gets (0, size), then (bytes so far, size) after every chunk.
// A missing archive is the platform's not-found error; open and I/O failures become "cannot restore
// Vellox member: <path>". Returns {"archive", "archive_member", "destination", "written_bytes",
// "sha256", "verified", "seconds"}.
base::Json restore_archive_member(const std::filesystem::path& path,
                                  const std::filesystem::path& destination,
                                  std::string_view archive_member, RestoreOptions options = {});

// Restores the top-level folder `archive_root` of the archive at `path` (a symbolic link is
// followed) and everything below it as the new folder `destination`. The tree is built in an
// owner-only staging folder beside the destination and renamed onto it at the very end; on any
// failure the staging folder is removed and the destination never appears. `progress` gets
// (0, total) and then (bytes so far, total) after every chunk; `cancel` runs before every entry
// but the root, every chunk and the final rename. Refuses an `archive_root` of other than one
// component, a destination that exists, a root that is not exactly one directory entry, paths that
// would name the same file where names ignore case and normalization, and too little free space.
// Open and I/O failures become "cannot restore Vellox subtree: <path>". Returns {"archive",
// "archive_root", "destination", "files", "written_bytes", "verified", "seconds"}.
base::Json restore_archive_subtree(const std::filesystem::path& path,
                                   const std::filesystem::path& destination,
                                   std::string_view archive_root, RestoreOptions options = {});

// restore_archive_subtree for a complete archive container held in `source`, with
// `archive_label` in place of the archive path: in the result and in VelloxError "cannot restore
// Vellox subtree: <label>". The source is only read, never closed.
base::Json restore_archive_subtree_stream(const base::ByteSource& source,
                                          const std::filesystem::path& destination,
                                          std::string_view archive_root,
                                          StreamOptions options = {});

struct OpenSubtreeOptions {
  std::string archive_label;  // names the archive in the result
  Progress progress{};
  Cancel cancel{};
};

// The subtree restore over an archive already open, `root_path` validated and of one component.
// Translates nothing.
base::Json restore_open_archive_subtree(const base::ZipReader& archive,
                                        const std::filesystem::path& destination,
                                        const std::filesystem::path& root_path,
                                        const OpenSubtreeOptions& options);

struct ArchiveRestoreOptions {
  bool overwrite = false;  // restore over a non-empty destination, replacing files it names
  Cancel cancel{};         // before preparing, before every chunk and before the commit
  // (0, total file bytes) once the transaction is prepared, then (bytes written, total) after
  // every chunk, so that a large restore shows how far it is.
  Progress progress{};
};

// Restores every entry of the archive at `path` into `destination` through a journalled restore
// directory transaction: the destination keeps its former state until the complete, verified tree
// is committed, and is left as it was on any failure before the commit. Refuses paths that would
// name the same file where names ignore case and normalization, in overwrite mode too. Errors of
// the transaction pass through; open and I/O failures become "cannot restore Vellox: <path>".
// Returns {"archive", "destination", "files", "written_bytes", "verified", "seconds"}.
base::Json restore_archive(const std::filesystem::path& path,
                           const std::filesystem::path& destination,
                           ArchiveRestoreOptions options = {});

}  // namespace vellox::runtime_restore
