// UTC time stamps as stored documents and databases write them.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>

namespace base {

// ISO 8601 in UTC: "2026-01-02T03:04:05.000070Z", the microsecond fraction left out when it is
// zero and the zone written as "Z".
// Microseconds reach every year from 1 to 9999, which the clock's own nanoseconds do not.
std::string utc_timestamp(std::chrono::sys_time<std::chrono::microseconds> when);
template <class Duration>
requires(!std::is_same_v<Duration, std::chrono::microseconds>) std::string
    utc_timestamp(std::chrono::sys_time<Duration> when) {
  return utc_timestamp(std::chrono::floor<std::chrono::microseconds>(when));
}
inline std::string utc_now_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace base
