#include "base/time.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace base {

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out = text;
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
    out += digits;
  }
  return out + "Z";
}

}  // namespace base
