// What the MLX retirement's own files and tests share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"
#include "vellox/library/protected_archives.hpp"

namespace vellox::mlx_retirement::detail {

namespace fs = std::filesystem;
using retirement::Signature;

// ---- Proofs ----
fs::path expand(const fs::path& path);  // a leading "~" expanded
// The file's digest with the signature after the read; IntegrityError "protected MLX family
// changed while it was being verified" when the signature changed while it was read.
std::pair<std::string, Signature> stable_file_sha256(const fs::path& path);
// Resolved, existing folders that are not links themselves, in order; never empty.
std::vector<fs::path> approved_roots(const std::vector<fs::path>& values);
// A best effort: a folder that cannot be opened or synced is passed over.
void flush_directory(const fs::path& path);
base::Json verify_protected_archive(const protected_archives::ArchiveKinds& kinds,
                                    const fs::path& archive);
// Returns when the archive (whole, unless its kind's restore is the proof) and the member
// `label` restored beside the source in `parent`, or the child rebuilt against
// `cross_quant_parent_source`, have the source manifest's tree digest.
void verify_protected_restore(const protected_archives::ArchiveKinds& kinds,
                              const base::Json& source_manifest, const fs::path& archive,
                              const std::string& label, const fs::path& parent,
                              const std::optional<fs::path>& cross_quant_parent_source);
// The scratch copy of a proof by restore: this prefix and a random part of lower-case hex.
inline constexpr std::string_view VERIFICATION_PREFIX = ".vellox-mlx-retirement-verification-";
inline constexpr std::size_t VERIFICATION_RANDOM_BYTES = 12;
// How many folder levels below an approved root a sweep looks for such copies.
inline constexpr std::size_t VERIFICATION_SWEEP_DEPTH = 8;
bool is_verification_copy_name(std::string_view name);
// Removes the scratch copies that a stopped proof left directly in `folder`: entries of exactly
// that name that are real folders (a link is left alone), and none while a proof is running in
// that folder. Best effort: what cannot be listed or removed stays for a later call. Returns the
// names of the other real subfolders.
std::vector<std::string> remove_verification_copies(const fs::path& folder);
// The same in `root` and in every real folder below it, down to VERIFICATION_SWEEP_DEPTH levels.
void remove_verification_copies_below(const fs::path& root);
// Writes the member `label` as the new folder `output`.
void restore_protected_member(const protected_archives::ArchiveKinds& kinds,
                              const fs::path& archive, const std::string& label,
                              const fs::path& output);

// ---- Journal ----
std::string staging_path_name(const fs::path& source, std::string_view transaction_id);
std::string restoring_path_name(const fs::path& source, std::string_view transaction_id);
// Refuses a link on the path or any existing ancestor; returns it absolute and canonical.
fs::path safe_journal_path(const fs::path& path);
base::Json read_mlx_retirement_journal(const fs::path& path);
std::pair<fs::path, fs::path> journal_source_and_staging(const base::Json& journal,
                                                         const std::vector<fs::path>& roots);
// At or beneath, by whole components.
bool at_or_beneath(const fs::path& path, const fs::path& folder);
void write_journal(const fs::path& path, base::Json& journal, bool touch = true);
bool exists_no_follow(const fs::path& path);
bool is_folder(const fs::path& path);  // a real folder, not a link to one

// ---- Rollback ----
bool restore_original(const protected_archives::ArchiveKinds& kinds, const fs::path& journal_path,
                      base::Json& journal, const std::vector<fs::path>& roots,
                      std::string_view state);

// ---- The operations over a chosen table of archive kinds ----
base::Json retire_mlx_directory(const protected_archives::ArchiveKinds& kinds,
                                const fs::path& source, const fs::path& archive,
                                const std::string& label, const RetireOptions& options);
base::Json recover_mlx_retirements(const protected_archives::ArchiveKinds& kinds,
                                   const fs::path& receipts_directory,
                                   const std::vector<fs::path>& approved_roots);
std::optional<base::Json> find_completed_mlx_retirement(
    const protected_archives::ArchiveKinds& kinds, const fs::path& receipts_directory,
    const fs::path& source, const fs::path& archive, const std::string& label,
    const std::string& tree_sha256, const std::vector<fs::path>& approved_roots);
base::Json restore_committed_mlx_retirement(const protected_archives::ArchiveKinds& kinds,
                                            const fs::path& receipt,
                                            const std::vector<fs::path>& approved_roots);

}  // namespace vellox::mlx_retirement::detail
