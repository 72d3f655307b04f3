#include "base/time.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UtcTimestamp, WritesMicrosecondsOnlyWhenPresentAndAZone) {
  using namespace std::chrono;
  const sys_seconds whole = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(base::utc_timestamp(whole), "2026-01-02T03:04:05Z");
  EXPECT_EQ(base::utc_timestamp(whole + microseconds(70)), "2026-01-02T03:04:05.000070Z");
  EXPECT_EQ(base::utc_timestamp(sys_days(year(1969) / 12 / 31) + hours(23) + minutes(59) +
                                seconds(59) + microseconds(999999)),
            "1969-12-31T23:59:59.999999Z");
}

}  // namespace
