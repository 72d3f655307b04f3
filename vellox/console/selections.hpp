// Folders chosen in the desktop application's native dialog, handed to the web UI as opaque,
// expiring tokens so that the UI never holds a file-system path.
//
// One private record file per selection in the folder "native-selections" beside the console
// database, named by the SHA-256 of the token (the token itself is never written anywhere), and,
// once an analysis job has bound the selection, a claim file holding that job's id. Several stores
// over the same folder (the console's and the worker's) cooperate through the file system alone:
// records appear whole under their final name (temporary file, fsync, rename), claims are created
// exclusively, and every deletion accepts a file that is already gone.
//
// Refusals are VelloxError with fixed messages; other failures of the file system propagate as
// std::system_error, which the console routes do not turn into client errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/console/database.hpp"

namespace vellox::console::selections {

inline constexpr std::string_view SELECTION_FORMAT = "vellox-native-selection";
inline constexpr std::int64_t SELECTION_VERSION = 1;
inline constexpr std::string_view TOKEN = "[0-9a-f]{64}";

inline constexpr std::int64_t DEFAULT_TTL_SECONDS = 21600;
inline constexpr std::int64_t MIN_TTL_SECONDS = 300;
inline constexpr std::int64_t MAX_TTL_SECONDS = 86400;
inline constexpr std::uint64_t MAX_RECORD_BYTES = 131072;
inline constexpr std::size_t MAX_FOLDER_CHARACTERS = 32768;

// The lifetime the console gives its store: VELLOX_SELECTION_TTL_SECONDS when it holds a decimal
// integer, else DEFAULT_TTL_SECONDS (the store clamps it).
std::int64_t selection_ttl_from_environment();

// `timestamp` (Unix seconds) as "YYYY-MM-DDTHH:MM:SSZ" in UTC. Throws std::out_of_range outside
// the years 1 to 9999.
std::string iso_utc(std::int64_t timestamp);

// Unix time in whole seconds; replaceable in tests.
using Clock = std::function<std::int64_t()>;
std::int64_t system_seconds();

class NativeSelectionStore {
 public:
  // `root` is "native-selections" in the database file's folder (that folder's links resolved
  // now); `ttl_seconds` is clamped to 300..86400. Nothing is created until first use.
  explicit NativeSelectionStore(const database::Database& database,
                                std::int64_t ttl_seconds = DEFAULT_TTL_SECONDS,
                                Clock clock = system_seconds);

  const std::filesystem::path& root() const noexcept { return root_; }
  std::int64_t ttl_seconds() const noexcept { return ttl_seconds_; }

  // Validates `folder` (absolute, not itself a link, an existing directory; "~" expanded, links
  // in its parents resolved), sweeps expired records, writes a new record and returns the public
  // selection document {"selection_token", "name", "expires_at"}. Refused with "native folder
  // selection is invalid" (empty, NUL, over 32768 characters) or "native folder selection is
  // unavailable".
  base::Json register_folder(const std::string& folder) const;
  // The public selection document of a live selection.
  base::Json public_selection(const std::string& token) const;
  // Binds the selection to `analysis_job_id` (32 lower-case hexadecimal digits) unless another job
  // holds it, and returns the folder, validated and resolved again.
  std::filesystem::path claim(const std::string& token, const std::string& analysis_job_id) const;
  // The folder of a selection that `analysis_job_id` holds.
  std::filesystem::path resolve(const std::string& token, const std::string& analysis_job_id) const;
  // Deletes the selection unless another claimer than `analysis_job_id` holds it; a selection that
  // cannot be looked up (gone, expired, malformed token or record) is left quietly.
  void revoke(const std::string& token,
              const std::optional<std::string>& analysis_job_id = std::nullopt) const;
  // Deletes every record that is expired, unreadable or without an integer expiry, with its claim
  // file; returns how many records it deleted.
  std::int64_t cleanup_expired() const;

 private:
  struct Paths {
    std::filesystem::path record;
    std::filesystem::path claim;
  };
  struct Entry {
    base::Json record;
    Paths paths;
  };

  const std::filesystem::path& ensure_root() const;
  Paths paths(const std::string& token) const;
  Entry read(const std::string& token) const;

  std::filesystem::path root_;
  std::int64_t ttl_seconds_;
  Clock clock_;
};

}  // namespace vellox::console::selections
