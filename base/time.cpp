#include "base/time.hpp"

#include <cstdint>
#include <cstdio>

namespace base {

std::string utc_timestamp(std::chrono::sys_time<std::chrono::microseconds> micros) {
  using namespace std::chrono;
  // Civil-calendar arithmetic rather than gmtime and strftime: it has no range limit of time_t and
  // pads every year to four digits.
  const sys_days day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{micros - day};
  const auto fraction = static_cast<long long>(time.subseconds().count());
  char text[64];
  int written = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", int{date.year()}, unsigned{date.month()},
      unsigned{date.day()}, static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  if (fraction != 0) {
    written += std::snprintf(text + written, sizeof text - static_cast<std::size_t>(written),
                             ".%06lld", fraction);
  }
  return std::string(text, static_cast<std::size_t>(written)) + "Z";
}

}  // namespace base
