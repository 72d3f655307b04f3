// MLX family archives: ordinary archives whose manifest carries a family contract under
// "lmstudio_family" and holds every member model folder in a top-level folder of its own. The
// contract, the inspection of an archive, its verification and the restore of one member, each
// checked against the member's protected identity. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/progress.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"

namespace vellox::mlx_family {

inline constexpr std::string_view ARCHIVE_EXTENSION = ".mlxfamily.vellox";
inline constexpr std::string_view FAMILY_FORMAT = "vellox-lmstudio-family";
inline constexpr std::int64_t FAMILY_VERSION = 1;
inline constexpr std::string_view FAMILY_MANIFEST_KEY = "lmstudio_family";
inline constexpr std::size_t MAX_FAMILY_MEMBERS = 10000;

using ProgressCallback = base::Progress;
using CancelCallback = base::Cancel;

// The contract of labelled bundles, in their order; checks nothing (the packer does).
base::Json build_mlx_family_contract(
    const std::vector<std::pair<std::string, lmstudio_models::ModelBundle>>& bundles,
    const std::string& parent_label);

// Returns `extension` (nullptr when the manifest has none) when it is a valid contract for the
// manifest's "entries"; otherwise throws errors::FormatError with the first failing rule.
const base::Json* validate_mlx_family_contract(const base::Json* extension,
                                               const base::Json& entries);

// The whole manifest of the archive at `path` once the container and the contract are valid.
// Throws errors::VelloxError "cannot read MLX family archive: <path>" (cause nested) for a file
// that cannot be read or is no ZIP archive; the manifest reader's and validator's errors pass.
base::Json read_mlx_family_manifest(const std::filesystem::path& path);

// The directory and file records of one folder in pre-order, each folder's own files first and
// sibling folders by name; records whose folder is not listed are left out.
std::pair<std::vector<base::Json>, std::vector<base::Json>> order_tree_entries(
    const std::vector<base::Json>& directories, const std::vector<base::Json>& files);

// The summary of an archive: its members with their file accounts and tree digests, and its
// size figures. Reads the manifest only; throws errors::FormatError "MLX family member accounting
// is inconsistent" and the errors of read_mlx_family_manifest.
base::Json inspect_mlx_family(const std::filesystem::path& path);

struct PackOptions {
  std::string profile = "balanced";
  std::uint64_t chunk_size = local_executor::DEFAULT_CHUNK_SIZE;
  bool overwrite = false;
  ProgressCallback progress{};  // (bytes done, sum of the members' file sizes)
  CancelCallback cancel{};
  // Required; without one the pack fails with errors::VelloxError "VX-PROTECTED-PLANNER-REQUIRED"
  // once every member has been inspected.
  const local_executor::ArchivePlanner* planner = nullptr;
};

// Packs the model folders `members` (label, folder), in that order, into the family archive
// `output` with `parent_label` as the parent, then verifies the new archive as a family. Returns
// the creation summary with "format", "version", "model_format", "parent", "raw_family_bytes",
// "saving_vs_raw_fraction" and "verified" merged in. Before anything is written it throws
// errors::VelloxError "MLX family requires unique safe labels and a valid parent", "MLX family
// packing does not follow symbolic links", "MLX member '<label>' is incomplete: <reason>", "MLX
// family members require unique directory names", "MLX family members are not structurally
// compatible" or "VX-PROTECTED-PLANNER-REQUIRED", or the folder inspection's errors. The
// creation's and the verification's errors pass unchanged; an archive that fails the
// verification stays at `output`. Runs on the caller's thread (with the creation's own pools).
base::Json pack_mlx_family(
    const std::vector<std::pair<std::string, std::filesystem::path>>& members,
    const std::filesystem::path& output, const std::string& parent_label, PackOptions options = {});

struct FamilyOptions {
  ProgressCallback progress{};
  CancelCallback cancel{};
};

// Inspects the family, then verifies every chunk and file digest of the archive; returns the
// verification summary with "format", "model_format", "members" and "valid" merged in.
base::Json verify_mlx_family(const std::filesystem::path& path, FamilyOptions options = {});

// Restores the member `label` into the new folder `output` and checks the restored folder against
// the member's protected identity. Throws errors::VelloxError "MLX family contains no member
// <label>" (nothing written), the subtree restore's errors, and errors::IntegrityError "restored
// MLX model is incomplete" or "restored MLX model does not match its protected member" (the
// restored folder then stays at `output` for the caller to judge).
base::Json restore_mlx_member(const std::filesystem::path& path, const std::string& label,
                              const std::filesystem::path& output, FamilyOptions options = {});

}  // namespace vellox::mlx_family
