// UTC time stamps as stored documents and databases write them.
#pragma once

#include <chrono>
#include <string>

namespace base {

// ISO 8601 in UTC: "2026-01-02T03:04:05.000070Z", the microsecond fraction left out when it is
// zero and the zone written as "Z".
std::string utc_timestamp(std::chrono::system_clock::time_point when);
inline std::string utc_now_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace base
