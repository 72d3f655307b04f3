// Cross-quant archives of MLX models: one affine quantization of a model (the child) stored as
// zigzag corrections of codes predicted from a higher-bit quantization (the parent), scales XORed
// against rescaled parent scales, reused parent tensors and files, and the raw rest, each as a
// content-addressed zlib payload described by a digest-bound manifest. This header holds the
// packing half: the encoder, the manifest checks and the one definition of a predicted code.
// Everything runs on the caller's thread; callbacks are called from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"

namespace vellox::mlx_cross_quant {

inline constexpr std::string_view FORMAT = "vellox-mlx-cross-quant-family";
inline constexpr std::int64_t VERSION = 2;
inline constexpr std::string_view BENCHMARK_FORMAT = "vellox-mlx-cross-quant-benchmark-bundle";
inline constexpr std::string_view MANIFEST_NAME = "MLX_CROSS_QUANT.json";
inline constexpr std::string_view PARENT_ARCHIVE_NAME = "parent.vellox";
inline constexpr std::string_view ARCHIVE_EXTENSION = ".mlxcrossquant.vellox";
inline constexpr std::string_view JOURNAL_FORMAT = "vellox-mlx-cross-quant-restore";
inline constexpr std::int64_t JOURNAL_VERSION = 1;
inline constexpr std::uint64_t STREAM_BLOCK_SIZE = 1048576;
inline constexpr std::uint64_t JOURNAL_CHECKPOINT_BYTES = 8388608;
inline constexpr std::uint64_t JOURNAL_CHECKPOINT_UNITS = 1024;
inline constexpr std::uint64_t RECONSTRUCTION_BATCH_BYTES = 8388608;
inline constexpr std::uint64_t RECONSTRUCTION_MAX_ROWS = 4096;
inline constexpr std::uint64_t SCRATCH_ALLOWANCE = 67108864;
inline constexpr std::uint64_t DISK_SAFETY_RESERVE = 268435456;
// The longest tensor row a manifest may declare: a restore holds rows in memory.
inline constexpr std::uint64_t MAX_ROW_BYTES = 67108864;

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Throws the caller's own error to stop the work; the error passes unchanged.
using Cancel = std::function<void()>;

// The inputs of one prediction: `batch_rows` consecutive rows of the parent weight (packed
// words) and of the four metadata tensors ("BF16" or "F16", one value per group).
struct PredictionInputs {
  base::ByteView parent_weight;
  base::ByteView parent_scale;
  base::ByteView parent_bias;
  base::ByteView child_scale;
  base::ByteView child_bias;
  unsigned parent_bits = 0;
  unsigned child_bits = 0;
  std::uint64_t values_per_row = 0;
  std::uint64_t groups_per_row = 0;
  std::uint64_t group_size = 0;
  std::string parent_scale_dtype;
  std::string parent_bias_dtype;
  std::string child_scale_dtype;
  std::string child_bias_dtype;
  std::uint64_t batch_rows = 1;
};

// The predicted child codes, batch_rows x groups_per_row x group_size in row-major order, each in
// 0 .. 2^child_bits - 1: rint(((q * ps + pb) - cb) / cs) with every step one binary32 operation
// rounded to nearest even, NaN -> 0, +inf -> the largest code, -inf -> 0, then clamped. Every
// engine that rebuilds a child must give exactly these codes. Throws errors::VelloxError for a
// metadata dtype other than "BF16" or "F16", errors::IntegrityError for a weight buffer too short,
// std::invalid_argument for metadata buffers of the wrong length. Pure; any thread.
std::vector<std::int16_t> predict_affine_codes(const PredictionInputs& inputs);

struct BuildOptions {
  std::string child_label;
  std::string parent_label;
  Cancel cancel;
  Progress progress;
};

// Encodes the child folder against the parent folder into `bundle_root` (created, one level; it
// must not exist): "payloads/<sha256>.zlib" files and the manifest "MLX_CROSS_QUANT.json",
// written last, atomically and durably. Returns the manifest. Throws errors::VelloxError for
// inputs refused (unreadable or non-affine quantization, a child without fewer bits, unequal
// group sizes, unsafe folders, no pairable tensors, a correction beyond a signed byte),
// errors::IntegrityError when a folder changes during the pack, std::system_error when
// `bundle_root` cannot be created or a folder's entry cannot be read, std::invalid_argument (the
// folder manifest's) for a name in either folder that is not valid UTF-8; on failure what was
// written stays in `bundle_root` for the caller to remove.
base::Json build_cross_quant_child(const std::filesystem::path& child_root,
                                   const std::filesystem::path& parent_root,
                                   const base::Json& parent_archive_contract,
                                   const std::filesystem::path& bundle_root, BuildOptions options);

// Returns `manifest` when it is a valid cross-quant manifest (format, both digests, member
// sections, parent archive, payload table, every file and tensor contract); throws
// errors::FormatError, errors::IntegrityError (digests) or errors::UnsafePathError (file paths)
// at the first fault.
const base::Json& validate_cross_quant_manifest(const base::Json& manifest);

// The member names a valid archive holds: the manifest, the parent archive, then every payload
// in code-point order.
std::vector<std::string> expected_archive_entries(const base::Json& manifest);

// Reads, parses and validates the manifest member of an open archive and requires that the ZIP
// holds exactly the declared members, all stored. Throws errors::FormatError and the errors of
// validate_cross_quant_manifest; ZIP-level failures pass unchanged.
base::Json read_archive_manifest(const base::ZipReader& archive);

// ---- Restoring ----------------------------------------------------------------------------------

struct MemberRestoreOptions {
  std::optional<std::uint64_t> budget_bytes;
  // Free bytes of a folder, in place of the file system's figure (tests, budgets).
  std::function<std::uint64_t(const std::filesystem::path& folder)> available_bytes;
  Progress progress;
  Cancel cancel;
  // The parent quantization in a folder of its own, used in place of the embedded parent when
  // the child is restored.
  std::optional<std::filesystem::path> parent_source;
};

// Restores the member `label` (the child, or the parent) of the archive at `path` into
// `destination`, which must not exist, through a work folder beside it that a failed or cancelled
// call leaves for the next call with the same arguments to resume. Returns the result record with
// "seconds" and "materialization_telemetry". Throws errors::VelloxError "MLX cross-quant
// destination already exists" (before reading anything), "MLX cross-quant archive has no member
// '<label>'", errors::IntegrityError when the parent folder or a restored file is not byte-exact,
// errors::StorageSpaceError, and the reader's errors; `cancel`'s own error passes unchanged.
base::Json restore_mlx_cross_quant_member(const std::filesystem::path& path,
                                          const std::string& label,
                                          const std::filesystem::path& destination,
                                          MemberRestoreOptions options = {});

// The same for a child kept as a residual directory (the manifest file and its payload files)
// beside its parent folder; `catalog_identity` (64 lowercase hexadecimal digits, else
// errors::VelloxError "MLX residual catalog identity is invalid") stands for the archive digest.
base::Json restore_mlx_cross_quant_residual_member(
    const std::filesystem::path& residual, const std::filesystem::path& parent,
    const std::filesystem::path& destination, const std::string& catalog_identity,
    MemberRestoreOptions options = {},
    std::optional<std::string> verified_parent_tree_sha256 = std::nullopt);

// What the archive at `path` holds, from its validated manifest alone: the summary with both
// members and their files, and "archive_sha256" of the whole file when asked. Throws the
// archive reader's errors. Only reads.
base::Json inspect_mlx_cross_quant(const std::filesystem::path& path,
                                   bool include_archive_sha256 = true);

// ---- Verifying and packing ----------------------------------------------------------------------

struct VerifyOptions {
  std::optional<std::filesystem::path> parent_source;  // checked before and after, used in place
  std::function<std::uint64_t(const std::filesystem::path& folder)> available_bytes;
  Progress progress;
  Cancel cancel;
};
// Proves the archive at `path` by the embedded parent archive, every payload and a complete
// trial restore of the child whose files are deleted after their proofs, in an owner-only folder
// ".mlx-cross-quant-verify-<random>" beside the archive (removed on every way out). A named
// parent folder must not be a link, must exist, and must match the archived parent before and
// after the rebuild, which then reads it in place of the embedded parent. Returns "archive",
// "format", "version", "valid" (true), "contract_sha256", "payloads",
// "verified_payload_raw_bytes", "parent" (the embedded archive's verification summary), "child"
// (the rebuild's result record) and "seconds". Every failure throws: errors::IntegrityError
// "external MLX parent directory is not byte-exact", "verified MLX child directory is not
// byte-exact", "external MLX parent directory changed during verification", and the errors of
// the archive, the parent check, the payloads and the rebuild unchanged (a missing parent folder
// as std::system_error).
base::Json verify_mlx_cross_quant(const std::filesystem::path& path, VerifyOptions options = {});

struct PackOptions {
  std::string profile = "balanced";
  std::uint64_t chunk_size = 4194304;
  Progress progress;
  Cancel cancel;
  // Required; without one the pack fails with errors::VelloxError "VX-PROTECTED-PLANNER-REQUIRED".
  const local_executor::ArchivePlanner* planner = nullptr;
  std::function<std::uint64_t(const std::filesystem::path& folder)> available_bytes;
};
// Packs `child` against `parent` into a new archive `output` (ending in ARCHIVE_EXTENSION, not
// existing): the parent archived whole, the child encoded, both in one stored ZIP built in a
// hidden ".packing" folder beside `output`, verified by a trial restore and then renamed into
// place durably. The work folder goes on every exit; on failure nothing is left at `output`.
base::Json pack_mlx_cross_quant(const std::filesystem::path& child,
                                const std::filesystem::path& parent,
                                const std::filesystem::path& output, const std::string& child_label,
                                const std::string& parent_label, PackOptions options = {});

}  // namespace vellox::mlx_cross_quant
