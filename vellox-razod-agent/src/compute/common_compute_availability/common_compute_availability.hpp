// When a product lets this machine contribute shared compute: always, after the person has left it
// idle for a while, or inside weekly windows of local time; and the quarn translation substitution,
// a bounded period during which contribution counts as enabled. The records, their validity, a
// point-in-time sample of the machine and the decision. Plain values; nothing here fails loudly:
// an invalid policy or a missing measurement permits nothing.
//
// The person's idle time comes from the desktop's input-event counter, which this build has no
// reader for: it is never known here, so idle-only contribution is never permitted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vellox_razod_agent::common_compute_availability {

using MonotonicClock = std::chrono::steady_clock;

enum class CommonComputeAvailabilityMode : std::uint8_t { Always, IdleOnly, Scheduled };

struct CommonComputeWeeklyWindow {
  std::uint8_t weekday = 0;  // 1 Monday to 7 Sunday, local time
  std::uint16_t start_minute = 0;
  std::uint16_t end_minute = 0;
  friend bool operator==(const CommonComputeWeeklyWindow&,
                         const CommonComputeWeeklyWindow&) = default;
};

struct CommonComputeAvailabilityObservation {
  MonotonicClock::time_point captured_at;
  std::optional<std::chrono::nanoseconds> idle;
  struct LocalTime {
    std::uint8_t weekday = 0;  // 1 Monday to 7 Sunday
    std::uint16_t minute = 0;  // hour * 60 + minute
  };
  std::optional<LocalTime> local_time;

  // The monotonic clock first, then what is asked for and can be read.
  static CommonComputeAvailabilityObservation capture(bool sample_idle, bool sample_local_time);
};

struct CommonComputeAvailabilityPolicy {
  CommonComputeAvailabilityMode mode = CommonComputeAvailabilityMode::Always;
  std::uint16_t idle_after_seconds = 0;
  std::vector<CommonComputeWeeklyWindow> weekly_windows;

  bool validate() const;
  bool permits(const CommonComputeAvailabilityObservation& observation,
               MonotonicClock::time_point now) const;
  base::Json to_json() const;
  // An object by name or an array of the three values.
  static std::optional<CommonComputeAvailabilityPolicy> read(const base::Json& value);
  friend bool operator==(const CommonComputeAvailabilityPolicy&,
                         const CommonComputeAvailabilityPolicy&) = default;
};

struct CommonComputeTranslationSubstitution {
  std::string format;
  std::string source_sha256;
  std::string artifact_manifest_sha256;
  std::uint64_t started_unix = 0;
  std::uint64_t expires_unix = 0;

  bool validate() const;
  // Valid and started_unix <= now < expires_unix.
  bool active(std::uint64_t now_unix) const;
  base::Json to_json() const;
  static std::optional<CommonComputeTranslationSubstitution> read(const base::Json& value);
  friend bool operator==(const CommonComputeTranslationSubstitution&,
                         const CommonComputeTranslationSubstitution&) = default;
};

}  // namespace vellox_razod_agent::common_compute_availability
