// What the retirement module's own files and tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/library/protected_archives.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::retirement::detail {

namespace fs = std::filesystem;

// ---- Paths ----
fs::path expand(const fs::path& path);        // a leading "~" expanded
fs::path resolve(const fs::path& path);       // absolute, links followed, missing parts allowed
bool is_link(const fs::path& path);           // the last component itself
bool exists_following(const fs::path& path);  // a dangling link counts as absent
bool is_regular_not_link(const fs::path& path);
bool exists_no_follow(const fs::path& path);  // anything there, a dangling link too
std::string staging_name(const fs::path& source, std::string_view transaction_id);
bool staging_rule_holds(const fs::path& source, const fs::path& staging,
                        std::string_view transaction_id);

// ---- Journal ----
bool is_transaction_id(std::string_view text);
bool is_digest(std::string_view text);
bool is_final_state(std::string_view state);
base::Json read_journal(const fs::path& path);
bool is_public(const base::Json& journal);

// ---- Hashing bound to one file state ----
// SHA-256 of a file (links followed); VelloxError "cannot hash retirement input: " + path on an
// operating-system error. The file's signature taken through the hashing descriptor before the
// first and after the last read must agree, else IntegrityError `changed_message`.
std::string sha256_of(const fs::path& path);
std::string sha256_unchanged(const fs::path& path, const Signature& expected,
                             std::string_view changed_message);

// ---- Guards ----
std::vector<fs::path> resolve_approved_roots(const std::vector<fs::path>& roots);
std::optional<base::Json> validate_recovery_origin(const std::optional<base::Json>& value);

// ---- Protected archive checks ----
struct RequestedOriginal {
  std::string label, filename, sha256;
  std::uint64_t size = 0;
};
void require_protected_member(const protected_archives::ArchiveKinds& kinds,
                              const fs::path& archive, const RequestedOriginal& original);
void require_protected_members(const protected_archives::ArchiveKinds& kinds,
                               const fs::path& archive,
                               const std::vector<RequestedOriginal>& originals);

bool source_identity_matches(const fs::path& path, const base::Json& journal);
bool archive_identity_matches(const fs::path& path, const base::Json& journal);

// Journal files of a folder whose names match "<prefix>*.json", sorted by name.
std::vector<std::string> journal_names(const fs::path& folder, std::string_view prefix);

// ---- The operations over a chosen table of archive kinds ----
std::vector<base::Json> retire_originals(const protected_archives::ArchiveKinds& kinds,
                                         const std::vector<OriginalRetirement>& members,
                                         const fs::path& archive,
                                         const std::vector<fs::path>& approved_roots,
                                         const fs::path& receipts_directory,
                                         BatchOptions options = {});
base::Json retire_original(const protected_archives::ArchiveKinds& kinds, const fs::path& source,
                           const fs::path& archive, const std::string& label,
                           const SingleOptions& options);
base::Json recover_retirements(const protected_archives::ArchiveKinds& kinds,
                               const fs::path& receipts_directory,
                               const std::vector<fs::path>& approved_roots);
std::optional<base::Json> find_completed_retirement(const protected_archives::ArchiveKinds& kinds,
                                                    const fs::path& receipts_directory,
                                                    const CompletedRetirement& request);
base::Json restore_committed_retirement(const protected_archives::ArchiveKinds& kinds,
                                        const fs::path& receipt,
                                        const std::vector<fs::path>& approved_roots);

}  // namespace vellox::retirement::detail
