// Moves the agent state of one legacy per-product folder, once, into the shared root's "state-v1".
// The legacy folders are only read: what is taken is copied into a staging folder that one rename
// switches into place, so a reader of "state-v1" never sees a partial copy. A receipt at the root,
// and its copy inside "state-v1", record which folder was taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellox_razod_agent::shared_runtime_migration {

enum class SharedRuntimeMigrationError : std::uint8_t {
  UnsafeRoot,
  UnsafeLegacy,
  CorruptJournal,
  Storage,
};
std::string_view display_text(SharedRuntimeMigrationError error);  // "shared_runtime_migration_..."
std::string_view debug_name(SharedRuntimeMigrationError error);

template <class T>
using MigrationResult = std::variant<T, SharedRuntimeMigrationError>;

inline constexpr std::string_view MIGRATION_RECEIPT = "migration-v1.json";
inline constexpr std::string_view MIGRATED_RECEIPT = "migration-source.json";
inline constexpr std::string_view STATE_DIRECTORY = "state-v1";
inline constexpr std::string_view STAGING_DIRECTORY = ".state-v1.migrating";
inline constexpr std::uint64_t MAX_SMALL_FILE_BYTES = 65536;
inline constexpr std::uint64_t MAX_TREE_FILES = 20000;
inline constexpr std::uint64_t MAX_TREE_BYTES = 167772160;

struct LegacyStateCandidate {
  std::filesystem::path path;
  std::string source_id;
};

struct SharedRuntimeMigrationReceipt {
  std::vector<std::string> conflict_source_ids;
  std::string donor_policy = "ai-product_then_ai-candidate_then_quarn-v1";
  std::string format = "vellox-common-k2k-migration";
  std::optional<std::string> identity_sha256;
  std::optional<std::string> source_id;
  std::string state = "preparing";
  std::uint64_t version = 1;

  std::string serialize() const;  // compact JSON and a line feed
  static std::optional<SharedRuntimeMigrationReceipt> parse(std::string_view text);
  // Fixed texts, known source ids, a well-formed digest and conflicts that are other AI sources.
  bool valid() const;
  friend bool operator==(const SharedRuntimeMigrationReceipt&,
                         const SharedRuntimeMigrationReceipt&) = default;
};

// "$HOME/Library/Application Support/Vellox/Common K2K/v1"; UnsafeRoot without a home.
MigrationResult<std::filesystem::path> canonical_shared_root();
// The three legacy folders under "$HOME/Library/Application Support", in donor order.
MigrationResult<std::vector<LegacyStateCandidate>> legacy_candidates_for_current_user();

// Performs or confirms the migration; the receipt in force, always "complete".
MigrationResult<SharedRuntimeMigrationReceipt> prepare_shared_runtime_state(
    const std::filesystem::path& shared_root, const std::vector<LegacyStateCandidate>& candidates);

}  // namespace vellox_razod_agent::shared_runtime_migration
