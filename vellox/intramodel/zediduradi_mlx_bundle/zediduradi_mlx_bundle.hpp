// Directory envelopes: one MLX or SafeTensors model folder kept in an archive of kind "generic",
// each file either verbatim under "model/" or as an intramodel payload under the payload root, and
// described by a manifest extension that binds every source file to its member and seals the whole
// tree. This header holds the format's names, its two contracts and the extension validators that
// the manifest check calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/progress.hpp"

namespace vellox::zediduradi_mlx_bundle {

// Manifest key, "format" and "method" of the MLX contract.
inline constexpr std::string_view EXTENSION = "zediduradi_mlx_archive";
inline constexpr std::string_view FORMAT = "vellox-intramodel-mlx-envelope";
inline constexpr std::string_view METHOD = "zediduradi-mlx-v1";
// The same for the SafeTensors contract.
inline constexpr std::string_view SAFETENSORS_EXTENSION = "zediduradi_safetensors_archive";
inline constexpr std::string_view SAFETENSORS_FORMAT = "vellox-intramodel-safetensors-envelope";
inline constexpr std::string_view SAFETENSORS_METHOD = "zediduradi-safetensors-v1";
inline constexpr std::int64_t VERSION = 1;
// Archive folder holding every stored member of the model folder.
inline constexpr std::string_view ARCHIVE_ROOT = "model";
// Folder under ARCHIVE_ROOT reserved for payload files; no source path may begin with it.
inline constexpr std::string_view PAYLOAD_ROOT = ".vellox-intramodel";
// Every payload member begins with this, which source paths can never produce.
inline constexpr std::string_view PAYLOAD_ENTRY_PREFIX = "model/.vellox-intramodel/";
static_assert(PAYLOAD_ENTRY_PREFIX.size() == ARCHIVE_ROOT.size() + PAYLOAD_ROOT.size() + 2 &&
              PAYLOAD_ENTRY_PREFIX.starts_with(ARCHIVE_ROOT) &&
              PAYLOAD_ENTRY_PREFIX[ARCHIVE_ROOT.size()] == '/' &&
              PAYLOAD_ENTRY_PREFIX.substr(ARCHIVE_ROOT.size() + 1, PAYLOAD_ROOT.size()) ==
                  PAYLOAD_ROOT &&
              PAYLOAD_ENTRY_PREFIX.ends_with('/'));
// Allowed labels, matched against the whole text.
inline constexpr std::string_view SAFE_LABEL = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";
// Form of every digest field, matched against the whole text.
inline constexpr std::string_view DIGEST = "[0-9a-f]{64}";

namespace detail {

// What tells the two kinds of directory envelope apart; every operation takes one of the two.
struct EnvelopeContract {
  std::string_view extension;     // manifest key of the extension object
  std::string_view format;        // required "format"
  std::string_view method;        // required "method"
  std::string_view model_format;  // "mlx" or "safetensors": which folder inspection packs
  std::string_view title;         // display name
};

inline constexpr EnvelopeContract MLX_CONTRACT = {EXTENSION, FORMAT, METHOD, "mlx", "MLX"};
inline constexpr EnvelopeContract SAFETENSORS_CONTRACT = {
    SAFETENSORS_EXTENSION, SAFETENSORS_FORMAT, SAFETENSORS_METHOD, "safetensors", "SafeTensors"};

// SHA-256 of a file's bytes, read in blocks of 8 MiB, as 64 lower-case hexadecimal digits. Throws
// std::system_error when the file cannot be opened or read.
std::string sha256(const std::filesystem::path& path);

}  // namespace detail

// A stored source path as a relative path. Throws the UnsafePathError of the member-path check for
// an unsafe or non-canonical path, and FormatError "MLX source path collides with reserved
// intramodel storage" when its first component is PAYLOAD_ROOT.
std::filesystem::path relative_member_path(std::string_view value);

// SHA-256 (64 lower-case hexadecimal digits) of the canonical JSON of `extension` without its
// top-level "contract_sha256" member. Throws std::invalid_argument when `extension` is not an
// object.
std::string directory_contract_sha256(const base::Json& extension);

// Checks an extension value (any JSON value; an absent member is passed as null) under `contract`
// against the manifest's already validated "entries" array. Returns normally when valid; otherwise
// throws FormatError with a fixed message (the same texts under both contracts) for the first
// failing check, or the UnsafePathError of the member-path check for a source path or payload
// member that breaks the member-path rules.
void validate_zediduradi_directory_extension(const base::Json& extension, const base::Json& entries,
                                             const detail::EnvelopeContract& contract);
void validate_zediduradi_mlx_extension(const base::Json& extension, const base::Json& entries);
void validate_zediduradi_safetensors_extension(const base::Json& extension,
                                               const base::Json& entries);

// ---- Reading, inspecting, verifying and restoring envelopes -------------------------------------

// File-name endings of the two kinds of envelope file; the name plays no part in reading one.
inline constexpr std::string_view ARCHIVE_EXTENSION = ".zediduradi-mlx.vellox";
inline constexpr std::string_view SAFETENSORS_ARCHIVE_EXTENSION = ".zediduradi-safetensors.vellox";

using Progress = base::Progress;  // (done, total), in bytes
using Cancel = base::Cancel;      // called at checkpoints; cancels by throwing

namespace detail {

// The manifest and the validated extension of the envelope at the resolved path `path`. Throws
// VelloxError "zediduradi MLX envelope is unreadable" (cause nested) for a file that cannot be
// opened or read as a ZIP container; the manifest's and the extension's errors pass unchanged.
std::pair<base::Json, base::Json> read(const std::filesystem::path& path,
                                       const EnvelopeContract& contract);

}  // namespace detail

struct InspectOptions {
  bool include_archive_sha256 = true;  // adds the whole envelope's digest to "transport"
};

// Describes the envelope at `path` ("~" expanded, links resolved; a missing file is the platform's
// not-found error) from its manifest alone: "archive", "archive_bytes", "codec", "format",
// "method", "model_format", "parent", "raw_family_bytes", "restore_workspace_bytes",
// "required_parents", "self_contained", "saving_vs_raw_fraction", "version", "members" (one
// member with its "file_details") and "transport". Writes nothing.
base::Json inspect_zediduradi_directory(const std::filesystem::path& path,
                                        const detail::EnvelopeContract& contract,
                                        InspectOptions options = {});
base::Json inspect_zediduradi_mlx_bundle(const std::filesystem::path& path,
                                         InspectOptions options = {});
base::Json inspect_zediduradi_safetensors_bundle(const std::filesystem::path& path,
                                                 InspectOptions options = {});

struct VerifyOptions {
  Progress progress{};  // one scale: the container pass, then each decoded shard's size
  Cancel cancel{};
};

// Proves the container chunk by chunk, then extracts and decodes every encoded shard, one at a
// time, in a private folder beside the envelope, and binds each to the envelope's payload and
// source descriptors. Returns the container verifier's summary followed by "codec",
// "model_format", "members", "restored_bytes", "restored_sha256", "semantically_verified_shards",
// with "valid" true; every failure throws (StorageSpaceError, IntegrityError, the errors of the
// inspection, the container check, the extraction and the decoder). The folder never outlives the
// call.
base::Json verify_zediduradi_directory(const std::filesystem::path& path,
                                       const detail::EnvelopeContract& contract,
                                       VerifyOptions options = {});
base::Json verify_zediduradi_mlx_bundle(const std::filesystem::path& path,
                                        VerifyOptions options = {});
base::Json verify_zediduradi_safetensors_bundle(const std::filesystem::path& path,
                                                VerifyOptions options = {});

struct RestoreOptions {
  Progress progress{};  // (done, outer bytes + logical bytes)
  Cancel cancel{};
};

// Rebuilds the folder of the envelope `archive`, which must carry `label`, in a private workspace
// beside `destination` (a new path strictly inside `trusted_root`), proves its tree digest byte for
// byte against the envelope and only then renames it onto `destination`. Returns {"archive",
// "destination", "files", "written_bytes", "tree_sha256", "verified" (true)}. On every failure the
// workspace is removed and `destination` does not appear.
base::Json restore_zediduradi_directory(const std::filesystem::path& archive,
                                        std::string_view label,
                                        const std::filesystem::path& destination,
                                        const std::filesystem::path& trusted_root,
                                        const detail::EnvelopeContract& contract,
                                        RestoreOptions options = {});
base::Json restore_zediduradi_mlx_bundle(const std::filesystem::path& archive,
                                         std::string_view label,
                                         const std::filesystem::path& destination,
                                         const std::filesystem::path& trusted_root,
                                         RestoreOptions options = {});
base::Json restore_zediduradi_safetensors_bundle(const std::filesystem::path& archive,
                                                 std::string_view label,
                                                 const std::filesystem::path& destination,
                                                 const std::filesystem::path& trusted_root,
                                                 RestoreOptions options = {});

}  // namespace vellox::zediduradi_mlx_bundle
