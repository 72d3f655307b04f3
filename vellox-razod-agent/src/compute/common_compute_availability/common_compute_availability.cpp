/*
 * Decides whether shared compute may run at a given moment and converts the records behind that
 * decision to and from JSON. Reading checks only shape and integer width, so a record that was
 * read can still be invalid; the validate methods judge ranges and combinations, and permits and
 * active call them before anything else. A caller captures an observation and passes it to permits
 * with the current monotonic time soon afterwards, because timed modes refuse an old sample. No
 * state is shared between calls.
 */
#include "vellox-razod-agent/src/compute/common_compute_availability/common_compute_availability.hpp"

#include <time.h>

#include <array>

#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_availability {
namespace {

namespace detail = common_compute_runtime::detail;

// 365 days of 86400 seconds, the longest a substitution may last.
constexpr std::uint64_t SUBSTITUTION_LIMIT = 31536000;
// 2^53 - 1, the top of the range in which a double holds every integer exactly, so the timestamps
// survive JSON readers that store numbers as doubles.
constexpr std::uint64_t SAFE_LIMIT = 9007199254740991ULL;

// The policy's read method compares its input with these same texts, so writing and reading cannot
// drift apart. A mode added to the enum needs its own case here, or it would be written as
// "scheduled".
std::string_view mode_text(CommonComputeAvailabilityMode mode) {
  switch (mode) {
    case CommonComputeAvailabilityMode::Always:
      return "always";
    case CommonComputeAvailabilityMode::IdleOnly:
      return "idle-only";
    case CommonComputeAvailabilityMode::Scheduled:
      break;
  }
  return "scheduled";
}

// Reads at full width and compares before the cast, since a narrowing cast would wrap: weekday 256
// would become 0. On failure out keeps its old value.
template <class T>
bool read_narrow(const base::Json* value, T& out) {
  std::uint64_t wide = 0;
  if (!detail::read_u64(value, wide) || wide > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(wide);
  return true;
}

// Checks shape and width only. A weekday of 9 passes here and is refused later by the policy's
// validate. The indexes into f follow the order of KEYS, so the two must change together.
std::optional<CommonComputeWeeklyWindow> read_window(const base::Json& value) {
  static constexpr std::array<std::string_view, 3> KEYS = {"weekday", "start_minute", "end_minute"};
  const auto f = detail::RecordFields::open(value, KEYS);
  CommonComputeWeeklyWindow window;
  if (!f || !read_narrow((*f)[0], window.weekday) || !read_narrow((*f)[1], window.start_minute) ||
      !read_narrow((*f)[2], window.end_minute)) {
    return std::nullopt;
  }
  return window;
}

}  // namespace

CommonComputeAvailabilityObservation CommonComputeAvailabilityObservation::capture(
    bool /*sample_idle*/, bool sample_local_time) {
  // Taking the time before sampling means the measured age can only overstate how old the local
  // time is, not understate it.
  CommonComputeAvailabilityObservation observation{
      .captured_at = MonotonicClock::now(), .idle = std::nullopt, .local_time = std::nullopt};
  if (sample_local_time) {
    const time_t now = ::time(nullptr);
    tm local{};
    // If the clock or the conversion fails, local_time stays empty and a scheduled policy permits
    // nothing.
    if (now >= 0 && ::localtime_r(&now, &local) != nullptr && local.tm_hour >= 0 &&
        local.tm_hour < 24 && local.tm_min >= 0 && local.tm_min < 60 && local.tm_wday >= 0 &&
        local.tm_wday < 7) {
      // The C library counts Sunday as 0, while windows use 7 for it; the other days already
      // agree. 23:59 gives 23 * 60 + 59 = 1439, the highest minute.
      observation.local_time =
          LocalTime{.weekday = static_cast<std::uint8_t>(local.tm_wday == 0 ? 7 : local.tm_wday),
                    .minute = static_cast<std::uint16_t>(local.tm_hour * 60 + local.tm_min)};
    }
  }
  return observation;
}

// Each mode demands that the fields it does not use are empty or zero, so a policy cannot carry a
// setting that would have no effect.
bool CommonComputeAvailabilityPolicy::validate() const {
  switch (mode) {
    case CommonComputeAvailabilityMode::Always:
      return idle_after_seconds == 0 && weekly_windows.empty();
    case CommonComputeAvailabilityMode::IdleOnly:
      return idle_after_seconds >= 60 && idle_after_seconds <= 3600 && weekly_windows.empty();
    case CommonComputeAvailabilityMode::Scheduled:
      break;
  }
  if (idle_after_seconds != 0 || weekly_windows.empty() || weekly_windows.size() > 28) return false;
  for (std::size_t i = 0; i < weekly_windows.size(); ++i) {
    const CommonComputeWeeklyWindow& window = weekly_windows[i];
    // Minute 1440 is the midnight that ends the day, and a window cannot cross it. Monday 22:00 to
    // Tuesday 02:00 takes two windows: {1, 1320, 1440} and {2, 0, 120}.
    if (window.weekday < 1 || window.weekday > 7 || window.start_minute >= window.end_minute ||
        window.end_minute > 1440) {
      return false;
    }
    // Windows must be sorted and must not overlap. Comparing neighbours is enough because each
    // window also ends after it starts. {1, 0, 600} followed by {1, 600, 1200} passes, as the end
    // is exclusive; a first end of 601 fails.
    if (i > 0) {
      const CommonComputeWeeklyWindow& before = weekly_windows[i - 1];
      const bool later_day = before.weekday < window.weekday;
      const bool later_same_day =
          before.weekday == window.weekday && before.end_minute <= window.start_minute;
      if (!later_day && !later_same_day) return false;
    }
  }
  return true;
}

bool CommonComputeAvailabilityPolicy::permits(
    const CommonComputeAvailabilityObservation& observation, MonotonicClock::time_point now) const {
  if (!validate()) return false;
  // This mode uses no measurement, so it is settled before the age check and a stale observation
  // does not matter.
  if (mode == CommonComputeAvailabilityMode::Always) return true;
  // An age of exactly two seconds still counts. The first comparison refuses a sample taken after
  // now.
  if (now < observation.captured_at || now - observation.captured_at > std::chrono::seconds(2)) {
    return false;
  }
  if (mode == CommonComputeAvailabilityMode::IdleOnly) {
    // The cast drops fractions, so 59.9 seconds of idle time counts as 59 and does not meet a
    // threshold of 60.
    return observation.idle &&
           std::chrono::duration_cast<std::chrono::seconds>(*observation.idle).count() >=
               idle_after_seconds;
  }
  if (!observation.local_time) return false;
  for (const CommonComputeWeeklyWindow& window : weekly_windows) {
    if (window.weekday == observation.local_time->weekday &&
        window.start_minute <= observation.local_time->minute &&
        observation.local_time->minute < window.end_minute) {
      return true;
    }
  }
  return false;
}

base::Json CommonComputeAvailabilityPolicy::to_json() const {
  base::JsonArray windows;
  for (const CommonComputeWeeklyWindow& window : weekly_windows) {
    windows.push_back(base::JsonObject{{"weekday", window.weekday},
                                       {"start_minute", window.start_minute},
                                       {"end_minute", window.end_minute}});
  }
  return base::JsonObject{{"mode", mode_text(mode)},
                          {"idle_after_seconds", idle_after_seconds},
                          {"weekly_windows", std::move(windows)}};
}

// Does not call validate, so a result may still be a policy that permits nothing.
std::optional<CommonComputeAvailabilityPolicy> CommonComputeAvailabilityPolicy::read(
    const base::Json& value) {
  static constexpr std::array<std::string_view, 3> KEYS = {"mode", "idle_after_seconds",
                                                           "weekly_windows"};
  const auto f = detail::RecordFields::open(value, KEYS);
  CommonComputeAvailabilityPolicy policy;
  std::string mode;
  if (!f || !detail::read_text((*f)[0], mode) || !read_narrow((*f)[1], policy.idle_after_seconds)) {
    return std::nullopt;
  }
  bool known = false;
  for (const auto candidate :
       {CommonComputeAvailabilityMode::Always, CommonComputeAvailabilityMode::IdleOnly,
        CommonComputeAvailabilityMode::Scheduled}) {
    if (mode == mode_text(candidate)) {
      policy.mode = candidate;
      known = true;
    }
  }
  const base::Json* windows = (*f)[2];
  if (!known || windows == nullptr || !windows->is_array()) return std::nullopt;
  // One malformed window rejects the whole policy; skipping it would silently change the schedule.
  for (const base::Json& item : windows->as_array()) {
    const auto window = read_window(item);
    if (!window) return std::nullopt;
    policy.weekly_windows.push_back(*window);
  }
  return policy;
}

// The start is compared with the expiry before the subtraction, because the unsigned difference
// would otherwise wrap to a huge value.
bool CommonComputeTranslationSubstitution::validate() const {
  return format == "vellox-quarn-translation-substitution-v1" &&
         common_compute_runtime::is_digest_text(source_sha256) &&
         common_compute_runtime::is_digest_text(artifact_manifest_sha256) && started_unix != 0 &&
         expires_unix <= SAFE_LIMIT && started_unix < expires_unix &&
         expires_unix - started_unix <= SUBSTITUTION_LIMIT;
}

// The expiry second itself is already outside the period.
bool CommonComputeTranslationSubstitution::active(std::uint64_t now_unix) const {
  return validate() && started_unix <= now_unix && now_unix < expires_unix;
}

base::Json CommonComputeTranslationSubstitution::to_json() const {
  return base::JsonObject{{"format", format},
                          {"source_sha256", source_sha256},
                          {"artifact_manifest_sha256", artifact_manifest_sha256},
                          {"started_unix", started_unix},
                          {"expires_unix", expires_unix}};
}

// Accepts any texts and integers of the right shape; validate or active must still be called
// before the record is relied on.
std::optional<CommonComputeTranslationSubstitution> CommonComputeTranslationSubstitution::read(
    const base::Json& value) {
  static constexpr std::array<std::string_view, 5> KEYS = {
      "format", "source_sha256", "artifact_manifest_sha256", "started_unix", "expires_unix"};
  const auto f = detail::RecordFields::open(value, KEYS);
  CommonComputeTranslationSubstitution s;
  if (!f || !detail::read_text((*f)[0], s.format) || !detail::read_text((*f)[1], s.source_sha256) ||
      !detail::read_text((*f)[2], s.artifact_manifest_sha256) ||
      !detail::read_u64((*f)[3], s.started_unix) || !detail::read_u64((*f)[4], s.expires_unix)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace vellox_razod_agent::common_compute_availability
