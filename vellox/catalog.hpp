// The on-disk model catalog: a root folder with its marker, content-addressed objects with their
// metadata, artifact records named by their identity, and named references whose changes are
// serialised by one lock file. Every file effect goes through base/fs.
//
// Memory: the listings hold what they return. `records` keeps every record of the catalog;
// `all_object_ids` keeps one std::string of 64 characters per object in a std::set (about 130
// bytes per object with the node); `object_closure` keeps each reached object's metadata (a few
// hundred bytes per object). No listing reads payload bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace vellox::catalog {

inline constexpr std::string_view CATALOG_MARKER = "CATALOG.json";
inline constexpr std::string_view CATALOG_FORMAT = "vellox-catalog";
inline constexpr std::int64_t CATALOG_VERSION = 1;
inline constexpr std::string_view CATALOG_REF_FORMAT = "vellox-ref";
inline constexpr std::int64_t CATALOG_REF_VERSION = 1;
inline constexpr std::string_view CATALOG_ARTIFACT_FORMAT = "vellox-catalog-artifact";
inline constexpr std::string_view REF_SEGMENT = "[a-z0-9](?:[a-z0-9._-]{0,62}[a-z0-9])?";
inline constexpr std::size_t MAX_REF_SEGMENTS = 8;
inline constexpr std::size_t MAX_REF_LENGTH = 255;
inline constexpr std::size_t MAX_RELATION_DEPTH = 32;
inline constexpr std::uint64_t MAX_ADAPTER_CONFIG = 1048576;

// Caps of the catalog's own small documents.
inline constexpr std::uint64_t MAX_REF_BYTES = 65536;
inline constexpr std::uint64_t MAX_METADATA_BYTES = 65536;

struct RootOptions {
  bool create = false;
};

// The root as an absolute path with the links of its existing part resolved; with `create`, an
// empty catalog is made (or a partial one completed) first.
std::filesystem::path catalog_root(const std::filesystem::path& path, RootOptions options = {});

// The payload stream of a publication: fills the span and returns how many bytes it gave, 0 at the
// end of the stream.
using PayloadReader = std::function<std::size_t(std::span<std::uint8_t>)>;

// Record and reference listings: ordered members with constant-time lookup.
using Records = base::JsonObject;

namespace detail {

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
  base::UniqueFd fd_;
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
                    const base::Json& metadata, const PayloadReader& source);
void restore_object_payload(const std::filesystem::path& root, std::string_view digest,
                            const base::Json& metadata, const PayloadReader& source);

// ---- Artifact records ---------------------------------------------------------------------------
std::string compute_artifact_id(const base::Json& content, const base::Json& relationships);
void validate_record(const base::Json& record);
std::filesystem::path record_path(const std::filesystem::path& root, std::string_view artifact_id);
base::Json read_record(const std::filesystem::path& path);
Records records(const std::filesystem::path& root);
const base::Json& select_record(const Records& records, std::string_view selector);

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

}  // namespace vellox::catalog
