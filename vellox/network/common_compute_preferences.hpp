// The owner's decision whether this installation lends spare compute to the shared network, and
// when: the availability policy, the immutable preferences record with the owner actions that
// change it, and the store that keeps the record in one owner-only file beside the console
// database and turns it into the contribution authorization the agent client sends.
//
// Every failure of this module is a CommonComputePreferencesError whose whole message is its code;
// callers tell failures apart by comparing the message with the constants below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::common_compute_preferences {

inline constexpr std::string_view FORMAT = "vellox-ai-common-compute-contribution-preferences";
inline constexpr std::string_view FILENAME = "ai-common-compute-contribution-v1.json";
inline constexpr std::uint64_t MAX_BYTES = 4096;
inline constexpr std::int64_t MAX_GENERATION = 9007199254740991;
inline constexpr std::string_view AVAILABILITIES[] = {"always", "idle-only", "scheduled"};
bool is_availability(std::string_view mode) noexcept;

inline constexpr std::string_view INVALID = "common_compute_preferences_invalid";
inline constexpr std::string_view TRANSITION_INVALID =
    "common_compute_preferences_transition_invalid";
inline constexpr std::string_view UNSAFE = "common_compute_preferences_unsafe";
inline constexpr std::string_view CHANGED = "common_compute_preferences_changed";
inline constexpr std::string_view LOCK_UNSAFE = "common_compute_preferences_lock_unsafe";
inline constexpr std::string_view LOCK_CHANGED = "common_compute_preferences_lock_changed";
inline constexpr std::string_view STALE = "common_compute_preferences_stale";
inline constexpr std::string_view GENERATION_EXHAUSTED =
    "common_compute_preferences_generation_exhausted";
inline constexpr std::string_view WRITE_UNVERIFIED = "common_compute_preferences_write_unverified";

class CommonComputePreferencesError : public errors::VelloxError {
 public:
  explicit CommonComputePreferencesError(std::string_view code)
      : errors::VelloxError(std::string(code)) {}
};

// One window of a week, within one day: 1 <= weekday <= 7, 0 <= start < end <= 1440.
struct WeeklyWindow {
  std::int64_t weekday = 0;
  std::int64_t start_minute = 0;
  std::int64_t end_minute = 0;
  friend bool operator==(const WeeklyWindow&, const WeeklyWindow&) = default;
};
using WeeklyWindows = std::vector<WeeklyWindow>;

// Checks an availability policy {"mode", "idle_after_seconds", "weekly_windows"} (any JSON value)
// and returns a new policy object with the windows rebuilt. Throws INVALID.
base::Json validate_common_compute_availability(const base::Json& value);

namespace detail {
// At most 28 windows, each after the one before. Throws INVALID.
WeeklyWindows parse_weekly_windows(const base::Json& value);
// The windows as JSON objects {"weekday", "start_minute", "end_minute"}; checks nothing.
base::Json weekly_window_documents(const WeeklyWindows& windows);
}  // namespace detail

// Settings an owner action may change; absent ones keep the record's own.
struct TransitionSettings {
  std::optional<std::int64_t> idle_after_seconds = std::nullopt;
  std::optional<base::Json> weekly_windows = std::nullopt;  // a window list as JSON
};

// The stored preferences: an immutable value (every change makes a new record).
struct CommonComputeContributionPreferences {
  bool opted_in = false;
  bool paused = false;
  bool revoked = false;
  std::string availability = "idle-only";
  std::string local_priority = "local-first";
  std::int64_t idle_after_seconds = 300;
  WeeklyWindows weekly_windows;

  friend bool operator==(const CommonComputeContributionPreferences&,
                         const CommonComputeContributionPreferences&) = default;

  // The seven-member "preferences" object.
  base::Json document() const;
  // The availability policy in force: the threshold only for "idle-only", the windows only for
  // "scheduled". Throws INVALID (a "scheduled" record without windows).
  base::Json policy() const;
  // The record after the owner action "opt-in", "pause", "resume", "revoke" or "configure" with
  // `availability` and `settings`. Throws INVALID for bad settings (checked before the action) and
  // TRANSITION_INVALID for an action the state does not allow.
  CommonComputeContributionPreferences transition(std::string_view action,
                                                  std::string_view availability,
                                                  const TransitionSettings& settings = {}) const;
};

struct UpdateOptions {
  // Refused as STALE when no longer current.
  std::optional<std::int64_t> expected_generation = std::nullopt;
  TransitionSettings settings = {};
};

// The preferences file of one state root. All methods may be called from any thread; within one
// process they are serialised by the store's lock, and updates across processes by a lock file
// beside the preferences file.
class CommonComputePreferencesStore {
 public:
  // `state_root` (a leading "~" expanded, made absolute, links resolved) holds the file; nothing is
  // created yet. `shutdown_requested` answers whether the service is stopping (never, if empty).
  explicit CommonComputePreferencesStore(const std::filesystem::path& state_root,
                                         std::function<bool()> shutdown_requested = {});
  CommonComputePreferencesStore(const CommonComputePreferencesStore&) = delete;
  CommonComputePreferencesStore& operator=(const CommonComputePreferencesStore&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path lock_path() const;

  // A file trusted as the owner's own: regular, one link, owned by the effective user, nothing
  // granted to group or others.
  static bool safe(const base::FileStatus& status) noexcept;

  // The stored (generation, record): (0, defaults) when there is no file. Throws UNSAFE, CHANGED,
  // INVALID, or the operating system's error of a refused open or a failed status query.
  std::pair<std::int64_t, CommonComputeContributionPreferences> read();
  // The status document: the file's shape at schema 2 for what `read` found.
  base::Json status();

  // Applies one owner action to the stored record and stores the result as the next generation,
  // written atomically and read back. Returns the status after the write (the current status when
  // the action changes nothing). Throws INVALID, LOCK_UNSAFE, LOCK_CHANGED, STALE,
  // GENERATION_EXHAUSTED, WRITE_UNVERIFIED, the read's and the transition's errors and the
  // operating system's file errors.
  base::Json update(std::string_view action, std::string_view availability,
                    const UpdateOptions& options = {});

  // {"contribution_enabled", "availability"}, or nothing when the service is stopping or the
  // preferences cannot be read or give no valid policy.
  std::optional<base::Json> contribution_authorization();
  // True only while contributing with availability "always" and not stopping; false on any
  // failure to read.
  bool contribution_enabled();

 private:
  std::filesystem::path path_;
  std::recursive_mutex lock_;
  std::function<bool()> shutdown_requested_;
};

}  // namespace vellox::common_compute_preferences
