// GGUF family archives: several GGUF quantizations of one model (or multi-file bundles of them
// with their auxiliary files) in one stored ZIP. Every distinct byte range is one zlib object
// named by the SHA-256 of its raw bytes; a Q5_0/Q5_1 child tensor whose parent namesake is a Q8_0
// tensor of the same shape is stored as the XOR of its bytes with a prediction from the parent.
//
// Errors: argument errors and an existing output are VelloxError; malformed documents and files
// FormatError; sources that change while read and data that fails a size or digest check
// IntegrityError. Operating-system and ZIP-container failures of the public reading operations
// become VelloxError("cannot <operation>: <archive path>") with the failure nested as its cause.
// Everything runs on the caller's thread except the predictor batches of a rebuild (a pool of the
// process-wide thread arena) and the shard files of a bundle restore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"

namespace vellox::gguf_family {

inline constexpr std::string_view FORMAT_NAME = "vellox-gguf-family";
inline constexpr std::int64_t FORMAT_VERSION = 1;
inline constexpr std::int64_t BUNDLE_FORMAT_VERSION = 2;
inline constexpr std::int64_t SUPPORTED_FORMAT_VERSIONS[] = {FORMAT_VERSION, BUNDLE_FORMAT_VERSION};
inline constexpr std::string_view MANIFEST_NAME = "GGUF_FAMILY.json";
inline constexpr std::string_view OBJECT_PREFIX = "objects/";
inline constexpr std::string_view ARCHIVE_EXTENSION = ".gguffamily.vellox";
inline constexpr std::string_view PREDICTOR = "gguf-quant-predict-xor-v1";
inline constexpr std::uint64_t DEFAULT_IO_CHUNK = 1048576;
inline constexpr std::uint64_t DEFAULT_PREDICT_FLOAT_BYTES = 1048576;
inline constexpr std::uint64_t MAX_PREDICTOR_RESTORE_WORKERS = 32;
inline constexpr std::uint64_t MAX_OBJECTS = 2000000;
inline constexpr std::uint64_t MAX_MEMBERS = 10000;
inline constexpr std::uint64_t MAX_BUNDLE_FILES = 100000;
inline constexpr std::string_view DIGEST = "[0-9a-f]{64}";
inline constexpr std::string_view LABEL = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";

// max(1, min(8, processor count)), fixed when the program starts.
extern const std::uint64_t DEFAULT_PREDICTOR_RESTORE_WORKERS;

// Whole-text matches of DIGEST and LABEL.
bool is_digest(std::string_view text) noexcept;
bool is_label(std::string_view text) noexcept;

// "objects/" + digest; checks nothing.
std::string object_member_name(std::string_view digest);

// ---- Writing ------------------------------------------------------------------------------------

struct PackOptions {
  bool overwrite = false;
  int compression_level = 1;
  std::uint64_t io_chunk_size = DEFAULT_IO_CHUNK;
  std::uint64_t max_float_bytes = DEFAULT_PREDICT_FLOAT_BYTES;
};

// Packs single-file members (label, GGUF path) into a plain family archive at `output`, verified
// before it is renamed into place (the archive and its folder are synced). Returns the summary:
// "archive", the nine totals, "archive_bytes", "saving_vs_raw_fraction", "seconds", "verified".
// Nothing but the output's folder is left behind by a failure; an existing output changes only
// through the final rename.
base::Json pack_gguf_family(
    const std::vector<std::pair<std::string, std::filesystem::path>>& members,
    const std::filesystem::path& output, const std::string& parent_label, PackOptions options = {});

struct BundleMember {
  std::string label;
  std::vector<std::filesystem::path> paths;
};

// Packs members of one or more GGUF files, with optional auxiliary files per label, into a bundle
// family archive; as pack_gguf_family otherwise (thirteen totals in the summary).
base::Json pack_gguf_bundle_family(const std::vector<BundleMember>& members,
                                   const std::filesystem::path& output,
                                   const std::string& parent_label,
                                   const std::vector<BundleMember>& auxiliaries = {},
                                   PackOptions options = {});

// ---- Reading ------------------------------------------------------------------------------------

// Reads, strictly decodes and validates the manifest of an open archive and checks the archive's
// member set against it. Throws FormatError; ZIP-reader errors pass unchanged.
base::Json read_family_manifest(const base::ZipReader& archive);

// The acceptance test of a decoded manifest (both forms); throws FormatError at the first fault.
void validate_manifest(const base::Json& manifest);
void validate_gguf_bundle_family_manifest(const base::Json& manifest);

// The member of that label (the manifest's own entry); VelloxError "GGUF family contains no
// member <quoted label>" unless exactly one matches.
const base::Json& find_family_member(const base::Json& manifest, std::string_view label);

// The member's file entries: the member itself in a plain family, its "files" in a bundle family.
std::vector<const base::Json*> family_member_files(const base::Json& manifest,
                                                   const base::Json& member);

// The predictor thread count: "VELLOX_GGUF_RESTORE_WORKERS" when set (1 to min(32, processors)),
// else DEFAULT_PREDICTOR_RESTORE_WORKERS. Throws VelloxError for a bad setting.
std::uint64_t predictor_restore_workers();

// Receives rebuilt bytes in file order.
using ByteSink = std::function<void(base::ByteView)>;

struct MemberFileOptions {
  std::uint64_t chunk_size = DEFAULT_IO_CHUNK;
  std::optional<std::string> logical_label = {};
  std::optional<std::uint64_t> predictor_workers = {};
};

// Rebuilds one member file (an entry of family_member_files) into `destination` (or only counts
// and hashes it when empty) and returns (bytes, SHA-256). The bytes reach the destination before
// the digest is proven: treat them as valid only when the call returns.
std::pair<std::uint64_t, std::string> restore_family_member_file(const base::ZipReader& archive,
                                                                 const base::Json& manifest,
                                                                 const base::Json& member,
                                                                 const ByteSink& destination,
                                                                 MemberFileOptions options = {});

// Format, version, parent, the totals, "archive_bytes" and one summary per member; reads no object.
base::Json inspect_gguf_family(const std::filesystem::path& path);

// Rebuilds every file of every member without writing; returns "archive", "valid", "members",
// "files", "verified_bytes", "verified_objects", "seconds".
base::Json verify_gguf_family(const std::filesystem::path& path);

// Streams a single-file member into `destination`; `cancel` (when set) runs after the archive is
// opened, before every block and after the last, and stops the stream by throwing.
base::Json stream_gguf_member(const std::filesystem::path& path, const std::string& label,
                              const ByteSink& destination,
                              const std::function<void()>& cancel = {});

// Restores a single-file member into a new file at `output` (mode 0600) through a hidden synced
// temporary that is renamed into place; the folder is synced after the rename. Without
// `overwrite` an existing output fails with VelloxError.
base::Json restore_gguf_member(const std::filesystem::path& path, const std::string& label,
                               const std::filesystem::path& output, bool overwrite = false);

// Restores every file of a member into a new folder (mode 0700) published by one rename; an
// existing folder is replaced (with `overwrite`) through a backup that is put back if publishing
// fails. A target that is or becomes a symbolic link is refused.
base::Json restore_gguf_bundle(const std::filesystem::path& path, const std::string& label,
                               const std::filesystem::path& output_directory,
                               bool overwrite = false);

}  // namespace vellox::gguf_family
