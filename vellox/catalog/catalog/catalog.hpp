// The on-disk model catalog: a root folder with its marker, content-addressed objects with their
// metadata, artifact records named by their identity, and named references whose changes are
// serialised by one lock file. Every file effect goes through base/fs.
//
// Memory: the listings hold what they return. `records` keeps every record of the catalog;
// `all_object_ids` keeps one std::string of 64 characters per object in a std::set (about 130
// bytes per object with the node); `object_closure` keeps each reached object's metadata (a few
// hundred bytes per object). No listing reads payload bytes. Decoded object bytes are held by
// chunk caches of 64 MiB in all (the verification threads share one budget), whatever the size of
// the catalog; files and tensors are hashed as they stream past.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/progress.hpp"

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

// Record and reference listings: ordered members with constant-time lookup.
using Records = base::JsonObject;

// ---- Operations ---------------------------------------------------------------------------------

struct AddOptions {
  std::optional<std::string> name{};  // empty or absent: the archive's file name without extension
  std::optional<std::string> base{};  // selector of a checkpoint the artifact builds on
  std::optional<std::filesystem::path> base_catalog{};  // where `base` is resolved
  std::optional<base::Json> codec_relationship{};
};
// Verifies the archive, publishes its chunks as objects (proving each copy before it appears),
// proves the artifact from the stored objects and then writes its record.
base::Json catalog_add(const std::filesystem::path& catalog,
                       const std::filesystem::path& archive_path, const AddOptions& options = {});

// Proves an artifact with its base chain (a selector), or every artifact and every stored object
// (no selector). Returns the summary, whose "valid" is always true; raises on the first failure.
// `progress` gets (0, total) and then (bytes proved, total) after every file of the selection's
// artifacts, where total is their raw bytes; it may be called from a proving thread, one call at
// a time, while the caller waits.
base::Json catalog_verify(const std::filesystem::path& catalog,
                          const std::optional<std::string>& selector = std::nullopt,
                          const base::Progress& progress = {});

struct ExportOptions {
  bool include_dependencies = true;
  bool overwrite = false;
  bool verify_output = true;
  base::Cancel cancel{};
  // (done, total) in bytes of work: the stored bytes copied into the archive, then (with
  // `verify_output`) the raw bytes of the written archive proved; reported after every piece.
  base::Progress progress{};
};
// Writes the artifact (with its base chain) as an archive outside the catalog.
base::Json catalog_export(const std::filesystem::path& catalog, std::string_view selector,
                          const std::filesystem::path& output, const ExportOptions& options = {});
struct ExportManifestOptions {
  bool overwrite = false;
  bool verify_content = true;
};
// Writes the artifact's record, as canonical JSON, outside the catalog.
base::Json catalog_export_manifest(const std::filesystem::path& catalog, std::string_view selector,
                                   const std::filesystem::path& output,
                                   const ExportManifestOptions& options = {});

struct RestoreOptions {
  base::Progress progress{};  // (0, total) first, then after every file moved into place
  base::Cancel cancel{};      // before every entry below the root and every object fetched
};
// Restores the top-level folder `archive_root` of an artifact into the new folder `destination`,
// which appears complete and verified by one rename, or not at all.
base::Json catalog_restore_subtree(const std::filesystem::path& catalog, std::string_view selector,
                                   const std::filesystem::path& destination,
                                   std::string_view archive_root,
                                   const RestoreOptions& options = {});

struct ExtractOptions {
  std::optional<std::string> file{};  // a file entry's path, or a unique base name
  bool overwrite = false;
};
// Writes the bytes of one indexed tensor of an artifact, proven against its record, to `output`.
base::Json catalog_extract_tensor(const std::filesystem::path& catalog, std::string_view selector,
                                  std::string_view name, const std::filesystem::path& output,
                                  const ExtractOptions& options = {});

base::Json catalog_list(const std::filesystem::path& catalog);
base::Json catalog_ref_list(const std::filesystem::path& catalog);
base::Json catalog_ref_resolve(const std::filesystem::path& catalog, std::string_view name);
base::Json catalog_ref_lookup(const std::filesystem::path& catalog, std::string_view name);

// Creates a reference, or moves it when `expected_revision` is its current revision.
base::Json catalog_ref_set(const std::filesystem::path& catalog, std::string_view name,
                           std::string_view selector,
                           const std::optional<std::string>& expected_revision = std::nullopt);
base::Json catalog_ref_delete(
    const std::filesystem::path& catalog, std::string_view name, std::string_view expected_revision,
    const std::optional<base::Json>& expected_file_identity = std::nullopt);

}  // namespace vellox::catalog
