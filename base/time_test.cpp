/*
 * Pins the exact text of utc_timestamp for whole seconds, for fractions, and for dates before 1970
 * and at both ends of the four-digit years.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UtcTimestamp, WritesMicrosecondsOnlyWhenPresentAndAZone) {
  using namespace std::chrono;
  const sys_seconds whole = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(base::utc_timestamp(whole), "2026-01-02T03:04:05Z");
  EXPECT_EQ(base::utc_timestamp(whole + microseconds(70)), "2026-01-02T03:04:05.000070Z");
  // This is the microsecond count -1: rounding down lands on 31 December, where truncating toward
  // zero would give 1 January 1970 and a negative time of day.
  EXPECT_EQ(base::utc_timestamp(sys_days(year(1969) / 12 / 31) + hours(23) + minutes(59) +
                                seconds(59) + microseconds(999999)),
            "1969-12-31T23:59:59.999999Z");
  // Every year keeps four digits, at both ends of the calendar the stored texts can hold.
  EXPECT_EQ(base::utc_timestamp(sys_days(year(1) / 1 / 1)), "0001-01-01T00:00:00Z");
  EXPECT_EQ(base::utc_timestamp(sys_days(year(999) / 3 / 4) + seconds(1)), "0999-03-04T00:00:01Z");
  EXPECT_EQ(
      base::utc_timestamp(sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) + seconds(59)),
      "9999-12-31T23:59:59Z");
}

}  // namespace
