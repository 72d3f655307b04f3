// What the catalog's own files, the lifecycle operations over the same root and the tests share:
// the file primitives, references and their lock, objects, records, closures, export manifests,
// the working names of publications, the chunk cache and the content proofs. Not a contract:
// callers outside the catalog's area use catalog.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::catalog {

// The payload stream of a publication: hands every byte of the stored payload, in order and in
// pieces of at most 1 MiB, to the sink it is given.
using PayloadSink = std::function<void(base::ByteView)>;
using PayloadReader = std::function<void(const PayloadSink&)>;
// Runs on the copied payload (its path, still private) before it becomes visible, and throws to
// refuse it: the caller proves the bytes it copied, not the bytes it once verified.
using PayloadCheck = std::function<void(const std::filesystem::path& copied_payload)>;

namespace detail {

// True when `document` names `format` as a text and `version` as a number equal to it.
bool declares_format(const base::Json& document, std::string_view format, std::int64_t version);

// Throws the one failure of a manifest entry of the wrong shape.
[[noreturn]] void malformed_entry();

// ---- File primitives ----------------------------------------------------------------------------
base::Json read_json(const std::filesystem::path& path,
                     std::uint64_t maximum = 67108864);  // MAX_MANIFEST_SIZE
struct WriteOptions {
  bool overwrite = false;
};
void write_file(const std::filesystem::path& path, std::string_view payload,
                WriteOptions options = {});
void fsync_directory(const std::filesystem::path& path);

// ---- References ---------------------------------------------------------------------------------
std::filesystem::path refs_directory(const std::filesystem::path& root, bool create = false);
void validate_ref_name(const base::Json& name);
std::filesystem::path ref_path(const std::filesystem::path& root, const base::Json& name);
std::string ref_revision(std::string_view name, std::string_view artifact_id,
                         std::int64_t generation, const base::Json& previous_revision);
void validate_ref(const base::Json& reference);
base::Json read_ref(const std::filesystem::path& path);
// Name to document, in ascending order of the file names.
base::JsonObject refs(const std::filesystem::path& root);

// The catalog's one reference lock, held from construction until destruction. Blocks without a
// time limit; not re-entrant (a second RefLock of the same catalog in one thread waits forever).
class RefLock {
 public:
  explicit RefLock(const std::filesystem::path& root);
  RefLock(const RefLock&) = delete;
  RefLock& operator=(const RefLock&) = delete;
  ~RefLock();

 private:
  base::FileLock lock_;
};

// ---- Selectors and destinations -----------------------------------------------------------------
const base::Json& resolve_selector(const std::filesystem::path& root, const Records& records,
                                   std::string_view selector);
std::filesystem::path external_output(const std::filesystem::path& root,
                                      const std::filesystem::path& output);

// ---- Objects ------------------------------------------------------------------------------------
std::filesystem::path object_dir(const std::filesystem::path& root, std::string_view digest);
base::Json object_metadata(const std::filesystem::path& root, std::string_view digest);
// True when this call created the object folder.
bool publish_object(const std::filesystem::path& root, std::string_view digest,
                    const base::Json& metadata, const PayloadReader& source,
                    const PayloadCheck& check = {});
void restore_object_payload(const std::filesystem::path& root, std::string_view digest,
                            const base::Json& metadata, const PayloadReader& source,
                            const PayloadCheck& check = {});

// ---- Publications in flight ---------------------------------------------------------------------
// An add or a receive names each object it is about to publish or reuse in an intent file of the
// catalog's ".publishing" folder, which it keeps locked while it runs, so that a deleting
// collection spares the objects no record names yet. An intent file that no one holds locked is
// a dead publisher's: collections and new intents remove it. Not thread-safe.
class PublishingIntent {
 public:
  explicit PublishingIntent(std::filesystem::path root);
  PublishingIntent(const PublishingIntent&) = delete;
  PublishingIntent& operator=(const PublishingIntent&) = delete;
  ~PublishingIntent();  // removes the file (and the folder, once empty)
  // Records `digest` before the caller publishes or reuses the object. Throws std::system_error.
  void add(std::string_view digest);

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  base::UniqueFd fd_;
};
// The digests of every live intent. With `sweep`, the files of dead publishers are removed on the
// way. A collection calls it under the reference lock after it listed the objects: an object it
// listed was registered before it was published, so its live intent is read here. Throws
// IntegrityError for an intent file past its bound, std::system_error.
std::set<std::string> publishing_object_ids(const std::filesystem::path& root, bool sweep);

// ---- Artifact records ---------------------------------------------------------------------------
std::string compute_artifact_id(const base::Json& content, const base::Json& relationships);
void validate_record(const base::Json& record);
std::filesystem::path record_path(const std::filesystem::path& root, std::string_view artifact_id);
base::Json read_record(const std::filesystem::path& path);
Records records(const std::filesystem::path& root);
// The short final step of every publisher: under the reference lock, proves that every object the
// record's entries name (with their delta bases) and its base artifact's record are present, then
// writes the record file unless one is already there. Collections and removals decide under the
// same lock, so nothing a new record counts on can leave between this check and the write. True
// when this call wrote the file.
bool publish_record(const std::filesystem::path& root, const base::Json& record);
// The same for a caller that already holds the lock (the lock is not re-entrant).
bool write_record_locked(const RefLock& lock, const std::filesystem::path& root,
                         const base::Json& record);
const base::Json& select_record(const Records& records, std::string_view selector);
// Every reference must name an artifact of `records`; IntegrityError otherwise.
void check_references(const base::JsonObject& references, const Records& records);

// ---- Closures -----------------------------------------------------------------------------------
// Bases deepest first, the root last.
std::vector<base::Json> artifact_closure(const Records& records, std::string_view root_id);
// Digest to metadata, in the order the walk first reached each object.
base::JsonObject object_closure(const std::filesystem::path& root,
                                const std::set<std::string>& digests);
std::set<std::string> all_object_ids(const std::filesystem::path& root);

// ---- Export manifests ---------------------------------------------------------------------------
base::JsonArray merge_bundle_entries(const std::vector<base::Json>& records);
base::Json manifest_for_records(const std::filesystem::path& root,
                                const std::vector<base::Json>& records, std::string_view root_id);
base::Json manifest_for_chunks(const base::JsonObject& chunks);

// ---- Transient working names --------------------------------------------------------------------
// "." + `final_name` + "." + random part + ".tmp": a temporary of the atomic write.
bool is_write_temporary(std::string_view name, std::string_view final_name);
// "." + digest + "." + random part, the digest beginning with `prefix`: a publication's staging
// folder.
bool is_staging_name(std::string_view name, std::string_view prefix);

}  // namespace detail

namespace detail {

// Decoded objects of one piece of work, proven against their digests and held within a budget
// of decoded bytes (least recently used evicted first).
class CatalogChunkCache {
 public:
  explicit CatalogChunkCache(std::filesystem::path root, std::uint64_t maximum_bytes = 67108864);

  // The decoded bytes of `digest`; `chunks` holds its metadata and that of every base it needs.
  // The reference stays valid until the next call.
  const base::Bytes& get(std::string_view digest, const base::JsonObject& chunks);

  std::uint64_t current_bytes() const noexcept { return current_bytes_; }
  std::size_t held() const noexcept { return values_.size(); }
  bool holds(std::string_view digest) const { return index_.count(std::string(digest)) != 0; }

  // Objects whose folder exists below `overlay` (laid out like a catalog) are read from there
  // instead: a staged transport is proven before anything of it enters the catalog.
  void read_first_from(std::filesystem::path overlay) { overlay_ = std::move(overlay); }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const base::Bytes>>;
  std::shared_ptr<const base::Bytes> produce(const std::string& digest,
                                             const base::JsonObject& chunks,
                                             std::vector<std::string>& stack);

  std::filesystem::path root_;
  std::optional<std::filesystem::path> overlay_;
  std::uint64_t maximum_bytes_;
  std::uint64_t current_bytes_ = 0;
  std::list<Entry> values_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::shared_ptr<const base::Bytes> last_;  // keeps the returned bytes alive after eviction
};

struct ContentCounts {
  std::uint64_t verified_bytes = 0;
  std::uint64_t verified_tensors = 0;
};
// Proves every object of `chunks` (several threads; the first failure as in their order).
void prove_objects(const std::filesystem::path& root, const base::JsonObject& chunks);
// `proved`, when given, gets the size of every file entry once it is proved; it may run on any
// of the proving threads, one call at a time.
ContentCounts verify_manifest_content(const std::filesystem::path& root, const base::Json& manifest,
                                      const base::Cancel& cancel = {},
                                      const std::function<void(std::uint64_t bytes)>& proved = {});

// Proves the copied payload of chunk `digest` of `archive`: it decodes (on its base, taken from the
// archive and proven there) to bytes with that digest. IntegrityError "archive payload for chunk
// <digest> changed during <during>" otherwise.
void check_copied_chunk(const std::filesystem::path& copied, const std::string& digest,
                        const base::Json& metadata, const base::ZipReader& archive,
                        const base::Json& chunks, runtime_restore::RuntimeChunkCache& bases,
                        std::string_view during);

// What an adapter archive declares about its base model and settings; empty for anything else.
base::Json adapter_relationship(const base::ZipReader& archive, const base::Json& manifest);

// Device, inode, mode, links, times and SHA-256 of a reference's file.
base::Json ref_file_identity(const std::filesystem::path& root, std::string_view name);

}  // namespace detail

}  // namespace vellox::catalog
