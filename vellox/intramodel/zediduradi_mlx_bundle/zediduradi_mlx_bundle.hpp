// Directory envelopes: packing, reading, inspecting, verifying and restoring the MLX or SafeTensors
// model folders that the envelope contract describes (its names, contracts and validators sit with
// the archive format, since the manifest check calls them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/progress.hpp"
#include "vellox/archive/zediduradi_mlx_contract.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"

namespace vellox::zediduradi_mlx_bundle {

// File-name endings of the two kinds of envelope file; the name plays no part in reading one.
inline constexpr std::string_view ARCHIVE_EXTENSION = ".zediduradi-mlx.vellox";
inline constexpr std::string_view SAFETENSORS_ARCHIVE_EXTENSION = ".zediduradi-safetensors.vellox";

using Progress = base::Progress;  // (done, total), in bytes
using Cancel = base::Cancel;      // called at checkpoints; cancels by throwing
// The refusal of a folder that intramodel packing does not make smaller enough.
using zediduradi_bundle::MINIMUM_SAVING_BYTES;
using zediduradi_bundle::ZediduradiNotBeneficial;

namespace detail {

// The manifest and the validated extension of the envelope at the resolved path `path`. Throws
// VelloxError "zediduradi MLX envelope is unreadable" (cause nested) for a file that cannot be
// opened or read as a ZIP container; the manifest's and the extension's errors pass unchanged.
std::pair<base::Json, base::Json> read(const std::filesystem::path& path,
                                       const EnvelopeContract& contract);

// The per-file progress adapter of a pack: a report (done, total) of the packer of the file that
// starts at `offset` becomes (offset + min(max(done, 0), max(total, 1)), `total_bytes`), so that a
// late report never runs into the files after it. Does nothing without `progress`.
zediduradi_bundle::detail::ChildProgress file_progress(const Progress& progress,
                                                       std::uint64_t offset,
                                                       std::uint64_t total_bytes);

}  // namespace detail

struct PackOptions {
  Progress progress{};  // (bytes done, the folder's logical bytes)
  Cancel cancel{};      // before each file, inside each shard's packer and in archive creation
};

// Packs the model folder `source` into the new directory envelope `output` under `contract`:
// every file of the folder manifest in order, each ".safetensors" file (any case) as an
// intramodel payload under the payload root when it saves MINIMUM_SAVING_BYTES, every other file
// (and a shard that saves too little or that the payload writer refuses as malformed) verbatim
// under "model/"; archive creation ("fast", kind "generic") writes the container, which must save
// MINIMUM_SAVING_BYTES against the folder, and the finished envelope is inspected. Returns the
// creation summary with "archive_bytes", "raw_family_bytes", "saving_vs_raw_fraction", "codec",
// "model_format", "encoded_files", "pack_seconds" and "verified" (true). Throws VelloxError with a
// fixed message ("zediduradi MLX label is unsafe", "... source cannot be a symbolic link", "...
// output cannot be a symbolic link", "... output already exists: <path>", "... output directory is
// unsafe") before a workspace exists, ZediduradiNotBeneficial, IntegrityError "zediduradi MLX
// payload does not bind its source", and the errors of the folder manifest, the member-path check,
// the payload stage, archive creation and the inspection unchanged. The private ".packing"
// workspace beside the output never outlives the call; after a failure nothing this call wrote
// stays at `output` (parent folders it created stay). Runs on the caller's thread.
//
// The folder must pass model discovery's completeness check first (VelloxError "zediduradi MLX
// source is incomplete: <reason>"); it is then taken as the folder manifest walks it (no links,
// regular files only).
base::Json pack_zediduradi_directory(const std::filesystem::path& source,
                                     const std::filesystem::path& output, std::string_view label,
                                     const local_executor::ArchivePlanner& planner,
                                     const detail::EnvelopeContract& contract,
                                     PackOptions options = {});
base::Json pack_zediduradi_mlx_bundle(const std::filesystem::path& source,
                                      const std::filesystem::path& output, std::string_view label,
                                      const local_executor::ArchivePlanner& planner,
                                      PackOptions options = {});
base::Json pack_zediduradi_safetensors_bundle(const std::filesystem::path& source,
                                              const std::filesystem::path& output,
                                              std::string_view label,
                                              const local_executor::ArchivePlanner& planner,
                                              PackOptions options = {});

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
