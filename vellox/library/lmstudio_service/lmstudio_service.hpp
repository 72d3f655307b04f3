// The folders the service manages beside LM Studio, the names of the family archives in them, the
// registry of family members the person deleted, and the listing of the protected families.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/library/materialization/materialization.hpp"

namespace vellox::lmstudio_service {

inline constexpr std::string_view DELETED_MEMBERS_REGISTRY = ".deleted-members.json";
inline constexpr std::string_view DELETED_MEMBERS_FORMAT = "vellox-deleted-lmstudio-members";
inline constexpr std::int64_t DELETED_MEMBERS_VERSION = 1;

inline constexpr std::string_view ARCHIVE_EXTENSION = ".gguffamily.vellox";
inline constexpr std::string_view ZEDIDURADI_ARCHIVE_EXTENSION = ".zediduradi.vellox";
inline constexpr std::string_view ZEDIDURADI_SAFETENSORS_ARCHIVE_EXTENSION =
    ".zediduradi-safetensors.vellox";
inline constexpr std::string_view MLX_ARCHIVE_EXTENSION = ".mlxfamily.vellox";
inline constexpr std::string_view MLX_CROSS_QUANT_ARCHIVE_EXTENSION = ".mlxcrossquant.vellox";
inline constexpr std::string_view ZEDIDURADI_MLX_ARCHIVE_EXTENSION = ".zediduradi-mlx.vellox";

// Whether `text` is a safe name as a whole: an ASCII letter or digit, then at most 127 ASCII
// letters, digits, ".", "_" or "-".
bool is_safe_name(std::string_view text) noexcept;

// The four roots: the first three resolved folders that exist, `models` resolved but untested.
struct LMStudioRoots {
  std::filesystem::path families;
  std::filesystem::path cache;
  std::filesystem::path receipts;
  std::filesystem::path models;
  friend bool operator==(const LMStudioRoots&, const LMStudioRoots&) = default;
};

// The managed folders of `state_root` (made when missing, in order) and LM Studio's models root.
// Throws errors::VelloxError "configured path is a symlink: <path>"; file-system errors pass.
LMStudioRoots lmstudio_roots(const std::filesystem::path& state_root);

// The archive file of family `name` in `family_root` for (format, codec); nothing is created.
// Throws errors::VelloxError "unsafe LM Studio family archive name", "unsupported LM Studio family
// format" or "LM Studio family archive escapes managed storage".
std::filesystem::path managed_archive_path(const std::string& name,
                                           const std::filesystem::path& family_root,
                                           const std::string& model_format = "gguf",
                                           const std::string& codec = "generic-v1");

// ---- Deleted members ----------------------------------------------------------------------------
// The registry binds an archive's deletions to its exact size and modification time, so that a
// rewritten archive forgets them. Only the job worker writes it, one writer at a time; readers
// see the old file or the new one.

// The labels recorded as deleted for `archive` that still apply. Throws errors::VelloxError for
// an unsafe, unreadable or malformed registry and "LM Studio family archive is unsafe"; the file
// system's error when a recorded archive has vanished.
std::set<std::string> deleted_lmstudio_member_labels(const std::filesystem::path& family_root,
                                                     const std::filesystem::path& archive);

// Records `label` for `archive` and returns the labels now recorded. Throws errors::VelloxError
// "deleted model label is unsafe" before touching anything, and the reading errors above; write
// failures are the file system's errors and leave the registry as it was.
std::set<std::string> record_deleted_lmstudio_member(const std::filesystem::path& family_root,
                                                     const std::filesystem::path& archive,
                                                     const std::string& label);

// Forgets the archive named `filename`; writes nothing when it had no record.
void clear_deleted_lmstudio_archive(const std::filesystem::path& family_root,
                                    const std::string& filename);

// ---- Protected families -------------------------------------------------------------------------

// {"families": [...], "rejected": [...]} over the archives of `family_root`, by file name, each
// opened by the reader of its kind (GGUF family, MLX family, MLX cross-quant and the intramodel
// envelopes). An archive whose reader fails with errors::VelloxError is a rejected entry {"name",
// "reason"}. Throws errors::VelloxError "configured GGUF family root is unavailable or unsafe" and
// the registry's errors. Writes nothing.
base::Json protected_family_inventory(const std::filesystem::path& family_root);

// The requested members' paths resolved and approved inside `models_root`, in request order.
// Throws errors::VelloxError with the refusal's message; nothing partial is returned. An MLX
// member is one model folder that its inspection finds complete ("MLX source is incomplete: "
// and the reason otherwise); the inspection's own errors pass unchanged.
std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> approved_member_paths(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& members,
    const std::filesystem::path& models_root, const std::string& model_format = "gguf");

// A materialization cache over `cache_root` with the budget of VELLOX_MODEL_CACHE_BUDGET (100 GiB
// when unset). Throws errors::VelloxError "materialization cache budget must be an integer" and
// the cache's own errors.
materialization::MaterializationCache materialization_cache(
    const std::filesystem::path& cache_root);

}  // namespace vellox::lmstudio_service
