// The service's reading side of the models that the network agent materializes under its network
// model root: the root itself, each model's manifest "vellox-model.json", the proof that a model
// folder holds exactly its manifest's files, the protection receipt "vellox-archive.json" beside
// them, and the list of models that still need protection. The agent writes these folders; the
// service reads them straight from disk and adds only its receipt, its archive and its
// retirement journals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vellox::local_executor {
class ArchivePlanner;
}

namespace vellox::network_model_archive {

inline constexpr std::string_view MODEL_MANIFEST = "vellox-model.json";
inline constexpr std::string_view ARCHIVE_RECEIPT = "vellox-archive.json";
inline constexpr std::string_view RECEIPT_FORMAT = "vellox-network-model-protection";
inline constexpr std::int64_t RECEIPT_VERSION = 1;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 33554432;
inline constexpr std::uint64_t MAX_RECEIPT_BYTES = 1048576;
inline constexpr std::string_view MANIFEST_FORMAT = "vellox-materialized-model";
// Whole-text patterns; upper-case hexadecimal never matches.
inline constexpr std::string_view DIGEST_64 = "[0-9a-f]{64}";
inline constexpr std::string_view DIGEST_40 = "[0-9a-f]{40}";
inline constexpr std::string_view SAFE_LABEL = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";
// Files are hashed in blocks of this size, so memory stays bounded whatever the file.
inline constexpr std::size_t HASH_BLOCK_BYTES = 8388608;

bool matches_digest_64(std::string_view text) noexcept;
bool matches_digest_40(std::string_view text) noexcept;
bool matches_safe_label(std::string_view text) noexcept;
// True when `value` is a JSON number (never a boolean) equal to `expected`: 1 and 1.0 both equal 1.
bool number_equals(const base::Json* value, std::int64_t expected) noexcept;

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
using Cancel = std::function<void()>;  // throws to stop the running operation
using Stage = std::function<void(const std::string& stage)>;

// One file of a materialized model, as its manifest lists it (the ordinal is its position).
struct ModelFile {
  std::string artifact_id;
  std::string path;  // canonical relative POSIX text inside the artifact folder
  std::int64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

struct MaterializedModel {
  std::filesystem::path entry;           // the resolved root joined with the origin plan id
  std::filesystem::path artifacts_root;  // entry / "artifacts"
  std::string origin_plan_id;
  std::string repository;
  std::string resolved_commit;
  std::string transport_revision_id;
  std::vector<ModelFile> files;
  std::int64_t logical_bytes = 0;  // sum of the files' bytes
  friend bool operator==(const MaterializedModel&, const MaterializedModel&) = default;
};

// A materialized model whose files all lie in one artifact folder.
struct NetworkModel : MaterializedModel {
  std::filesystem::path source;  // artifacts_root / artifact_id
  std::string artifact_id;
  friend bool operator==(const NetworkModel&, const NetworkModel&) = default;
};

// A file that stays in the model folder beside the archive.
struct RetainedFile {
  std::string path;
  std::int64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const RetainedFile&, const RetainedFile&) = default;
};
// {"path", "bytes", "sha256"}: the form in which a retained file is stored.
base::Json to_json(const RetainedFile& file);

// ---- Root, documents and manifests ------------------------------------------------------------

// The default root: "VELLOX_RAZOD_MODEL_ROOT" when set (even empty), else the resolved folder of
// the console database joined with "razod/agent-state.models"; a leading "~" expanded. Nothing on
// disk is tested.
std::filesystem::path network_model_root(const std::filesystem::path& database_path);

// The root resolved to an absolute path without links. Throws errors::VelloxError when the root
// itself is a symbolic link or is no folder; a missing root throws the file system's not-found
// error (std::filesystem::filesystem_error).
std::filesystem::path resolve_model_root(const std::filesystem::path& value);

// The JSON object stored at `path` (a regular file of 1 to `maximum` bytes, status read without
// following a link; the last of repeated keys wins). Throws errors::VelloxError "network model
// metadata is unsafe", "... is unreadable" (the cause nested) or "... is malformed"; a missing
// file throws std::system_error (ENOENT) and other status failures their own system error.
base::Json read_json(const std::filesystem::path& path, std::uint64_t maximum);

// Lower-case hexadecimal SHA-256 of the file (a link is followed), read in 8 MiB blocks.
std::string file_sha256(const std::filesystem::path& path);

// Replaces `path` with the canonical JSON of `payload` through an exclusive owner-only temporary
// file beside it, synced, renamed into place and its folder synced, so that a receipt that lets
// weights go survives a power cut. Leaves the old file or the complete new one, and no temporary
// file, whether it returns or throws.
void write_json_atomic(const std::filesystem::path& path, const base::Json& payload);

// Calls `callback` with `value` when there is one; its errors propagate.
void report_stage(const Stage& callback, const std::string& value);

// The validated manifest of the model `origin_plan_id` under `model_root`. Only reads. Throws
// errors::VelloxError for an invalid id, an unsafe root or entry and a malformed or inconsistent
// manifest; errors::UnsafePathError for an unsafe file path; std::system_error for a missing root
// or manifest.
MaterializedModel load_materialized_model_manifest(const std::filesystem::path& model_root,
                                                   const std::string& origin_plan_id);
// The same for a model whose files all name one artifact ("network model manifest accounting is
// inconsistent" otherwise).
NetworkModel load_network_model_manifest(const std::filesystem::path& model_root,
                                         const std::string& origin_plan_id);

// ---- Source verification ----------------------------------------------------------------------

// Proves that `model.source` holds exactly the manifest's files (no file more or less, no link,
// no special file, every size and SHA-256 as listed) and returns its directory manifest, whose
// logical bytes equal the model's. Throws errors::VelloxError for an unsafe tree or entry,
// errors::IntegrityError for contents that disagree; file-system errors propagate. Only reads.
base::Json verify_network_model_source(const NetworkModel& model);

// The files of `model.source` other than `excluded` (relative POSIX paths), checked against the
// manifest as above (excluded files are only checked not to be links or special files), in
// manifest order with their byte total. Throws as verify_network_model_source does.
std::pair<std::vector<RetainedFile>, std::int64_t> auxiliary_file_closure(
    const NetworkModel& model, const std::set<std::string>& excluded);

// ---- Protection receipt -----------------------------------------------------------------------

// The receipt of the model folder `entry` (a leading "~" expanded, not resolved) as read, or
// nullopt when it or the folder does not exist. Throws errors::VelloxError for an unsafe,
// unreadable or malformed receipt and for a prepared or protected receipt whose archive is not the
// regular file of the recorded size directly inside the folder's resolved path.
std::optional<base::Json> load_network_archive_receipt(const std::filesystem::path& entry);

// "format", "version", "origin_plan_id", "repository", "resolved_commit",
// "transport_revision_id", "logical_bytes".
base::Json receipt_base(const MaterializedModel& model);

struct ProtectedReceiptArgs {
  std::filesystem::path archive;
  std::string tree_sha256;
  std::string codec;
  std::string model_format;
  std::int64_t freed_bytes = 0;
};
// The protected receipt of `model` for a verified archive: its size (one status call, a link
// followed) serves as "archive"."bytes" and "physical_bytes". Checks nothing.
base::Json protected_receipt(const MaterializedModel& model, const ProtectedReceiptArgs& args);

// ---- Candidates -------------------------------------------------------------------------------

// The models under `model_root` whose receipt is absent or "prepared", in listing order. A missing,
// linked or unreadable root gives an empty list; a model folder that fails to load is left out.
std::vector<NetworkModel> network_model_candidates(const std::filesystem::path& model_root);

// ---- Protection -------------------------------------------------------------------------------

struct ProtectOptions {
  Progress progress{};  // handed to the packers and verifiers; once (L, L) at the very end
  Cancel cancel{};      // handed to the packers and verifiers
  Stage stage{};        // "verifying", "packing", "verifying", "retiring", "committing"
};

// Protects the model `origin_plan_id` under `model_root`: its weights are packed through
// `planner` into an intramodel archive in the model folder, bound to the manifest and verified,
// the prepared receipt and the archive made durable, the weights retired through the journals of
// ".vellox-retirements", and the protected receipt written and returned. A model the codec cannot
// shrink, or whose layout it does not take, keeps its files under a "retained" receipt. A run
// after any stop resumes from the folder; a protected or retained model is returned with "reused"
// true. Throws errors::VelloxError and errors::IntegrityError with the messages of the model
// folder's checks, and the failures of the loaders, packers, verifiers and retirement unchanged.
base::Json protect_network_model(const std::filesystem::path& model_root,
                                 const std::string& origin_plan_id,
                                 const local_executor::ArchivePlanner& planner,
                                 const ProtectOptions& options = {});

}  // namespace vellox::network_model_archive
