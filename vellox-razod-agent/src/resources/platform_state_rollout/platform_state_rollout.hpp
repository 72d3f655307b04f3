// The file primitives of the platform state's schema-6 rollout and rollback: a bounded read of one
// private file that proves, before and after each use, that its path still names the same
// unchanged file; a read-only, fingerprinted view of a state database held still by a read
// transaction; the rollout and rollback receipts and their crash-safe writing; and the small file
// operations they are built from. Single-threaded use on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace vellox_razod_agent::platform_state_rollout {

enum class PlatformStateRolloutError : std::uint8_t {
  UnsafePath,
  Storage,
  InvalidState,
  Incomplete,
  NoBackup,
  HashMismatch,
  ConfirmationRequired,
  ActiveState,
  RolledBack,
};
std::string_view display_text(PlatformStateRolloutError error);  // "platform_state_rollout_..."
std::string_view debug_name(PlatformStateRolloutError error);

using Outcome = std::optional<PlatformStateRolloutError>;  // none is success

inline constexpr std::uint64_t MAX_DATABASE_BYTES = 1073741824ULL;
inline constexpr std::uint64_t MAX_RECEIPT_BYTES = 8192;
inline constexpr std::string_view ROLLOUT_DIRECTORY = "rollout-schema6";
inline constexpr std::string_view ROLLOUT_RECEIPT = "preservation.json";
inline constexpr std::string_view ROLLBACK_RECEIPT = "rollback.json";
inline constexpr std::string_view BACKUP_DATABASE = "before-schema6.sqlite";
inline constexpr std::string_view DISCARDED_DATABASE = "discarded-schema6.sqlite";

struct PlatformStateFingerprint {
  std::uint64_t schema = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  base::Json to_json() const;
  static std::optional<PlatformStateFingerprint> read(const base::Json& value);
  friend bool operator==(const PlatformStateFingerprint&,
                         const PlatformStateFingerprint&) = default;
};
// Schema 1 to 6, 1 to 2^30 bytes, a digest of 64 lower-case hexadecimal digits.
bool valid_fingerprint(const PlatformStateFingerprint& fingerprint);

struct PlatformStateRolloutReceipt {
  std::string format = "vellox-common-platform-state-rollout-v1";
  std::uint32_t version = 1;
  std::uint64_t target_schema = 6;
  std::string disposition;  // "fresh", "already-current" or "preserved"
  std::optional<PlatformStateFingerprint> source;
  std::optional<PlatformStateFingerprint> backup;
  base::Json to_json() const;
  static std::optional<PlatformStateRolloutReceipt> read(const base::Json& value);
  // The format, the disposition's fingerprints and every fingerprint valid.
  bool valid() const;
  friend bool operator==(const PlatformStateRolloutReceipt&,
                         const PlatformStateRolloutReceipt&) = default;
};

struct PlatformStateRollbackReceipt {
  std::string format = "vellox-common-platform-state-rollback-v1";
  std::uint32_t version = 1;
  PlatformStateFingerprint discarded;
  PlatformStateFingerprint restored;
  bool completed = false;
  base::Json to_json() const;
  static std::optional<PlatformStateRollbackReceipt> read(const base::Json& value);
  friend bool operator==(const PlatformStateRollbackReceipt&,
                         const PlatformStateRollbackReceipt&) = default;
};

// An open read-only handle on one private file of bounded size.
class BoundRead {
 public:
  static std::optional<BoundRead> open(const std::filesystem::path& path,
                                       std::optional<std::uint64_t> limit,
                                       PlatformStateRolloutError& error);
  // The path is still the private file opened, unchanged.
  Outcome verify() const;
  // Reads the whole file into `sink` (which may be empty) and answers its SHA-256.
  std::optional<std::string> stream(const std::function<bool(base::ByteView)>& sink,
                                    PlatformStateRolloutError& error) const;
  std::uint64_t size() const { return recorded_.size; }
  const std::filesystem::path& path() const { return path_; }

 private:
  BoundRead(std::filesystem::path path, base::UniqueFd fd, base::FileStatus recorded)
      : path_(std::move(path)), fd_(std::move(fd)), recorded_(recorded) {}
  Outcome compare(const base::FileStatus& seen) const;

  std::filesystem::path path_;
  base::UniqueFd fd_;
  base::FileStatus recorded_;
};

// A verified database held still by a read transaction on a query-only connection.
class LockedDatabase {
 public:
  static std::optional<LockedDatabase> open(const std::filesystem::path& path,
                                            PlatformStateRolloutError& error);
  PlatformStateFingerprint fingerprint() const { return fingerprint_; }
  // No side files and the same digest as when opened.
  Outcome verify();
  // ActiveState while a claim is held or a mutation unfinished.
  Outcome require_inactive();

 private:
  LockedDatabase(BoundRead read, base::sqlite::Connection connection,
                 PlatformStateFingerprint fingerprint)
      : read_(std::move(read)),
        connection_(std::move(connection)),
        fingerprint_(std::move(fingerprint)) {}

  BoundRead read_;
  base::sqlite::Connection connection_;
  PlatformStateFingerprint fingerprint_;
};

// ActiveState when a "-journal", "-wal" or "-shm" file stands beside the database.
Outcome no_sidecars(const std::filesystem::path& database);
std::optional<bool> exists(const std::filesystem::path& path, PlatformStateRolloutError& error);
// A new private file (0600) in a private directory; UnsafePath when it exists.
std::optional<base::UniqueFd> create_file(const std::filesystem::path& path,
                                          PlatformStateRolloutError& error);
// Moves a fully written file into place beside itself and syncs the directory.
Outcome publish(base::UniqueFd file, const std::filesystem::path& temporary,
                const std::filesystem::path& final_path, bool replace);

// Compact JSON and a line feed, written to "<name>.json.pending" and published in its place.
Outcome write_receipt(const std::filesystem::path& path, const base::Json& receipt, bool replace);
std::optional<PlatformStateRolloutReceipt> read_rollout_receipt(const std::filesystem::path& path,
                                                                PlatformStateRolloutError& error);
std::optional<PlatformStateRollbackReceipt> read_rollback_receipt(const std::filesystem::path& path,
                                                                  PlatformStateRolloutError& error);
// The rollout receipt's validity against the backup file beside it.
Outcome verify_backup(const std::filesystem::path& rollout_directory,
                      const PlatformStateRolloutReceipt& receipt);
// The schema of a preserved live database: user_version 1 to 6, equal to its meta row, in
// rollback-journal mode, with no side files.
std::optional<std::uint64_t> preserved_live_schema(const std::filesystem::path& database,
                                                   PlatformStateRolloutError& error);

}  // namespace vellox_razod_agent::platform_state_rollout
