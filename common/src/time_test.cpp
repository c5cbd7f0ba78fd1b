#include "tamsu/common/time.hpp"

#include <ctime>

#include <gtest/gtest.h>

namespace tamsu::common {
namespace {

TEST(CivilTime, MatchesTheCLibraryAcrossEras) {
  // Leap days, century rules, the epoch, and times before it.
  const std::int64_t seconds[] = {0,          -1,         951782400,   951868799,
                                  4107542399, 1773479523, -2208988800, 68169600};
  for (std::int64_t s : seconds) {
    std::time_t t = static_cast<std::time_t>(s);
    std::tm utc{};
    ASSERT_NE(::gmtime_r(&t, &utc), nullptr);
    CivilTime c = civil_time(s * 1000 + 250);
    EXPECT_EQ(c.year, utc.tm_year + 1900) << s;
    EXPECT_EQ(c.month, utc.tm_mon + 1) << s;
    EXPECT_EQ(c.day, utc.tm_mday) << s;
    EXPECT_EQ(c.hour, utc.tm_hour) << s;
    EXPECT_EQ(c.minute, utc.tm_min) << s;
    EXPECT_EQ(c.second, utc.tm_sec) << s;
    EXPECT_EQ(c.millisecond, 250) << s;
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), s >= 0 ? s / 86400 : (s - 86399) / 86400)
        << s;
  }
}

TEST(CivilTime, OffsetMovesTheDate) {
  // 2026-03-14T23:30:00Z is already the 15th two hours east.
  std::int64_t ms = (days_from_civil(2026, 3, 14) * 86400 + 23 * 3600 + 30 * 60) * 1000;
  CivilTime east = civil_time(ms, 2 * 3600);
  EXPECT_EQ(east.day, 15);
  EXPECT_EQ(east.hour, 1);
  CivilTime west = civil_time(ms, -(23 * 3600 + 45 * 60));
  EXPECT_EQ(west.day, 13);
  EXPECT_EQ(west.hour, 23);
  EXPECT_EQ(west.minute, 45);
}

TEST(UnixTime, NowAgreesInSecondsAndMillis) {
  std::int64_t s = unix_seconds_now();
  std::int64_t ms = unix_millis_now();
  EXPECT_GT(s, 1'700'000'000);
  EXPECT_LE(s, ms / 1000);
  EXPECT_LE(ms / 1000 - s, 1);
  EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))), -1);
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))), -1);
}

}  // namespace
}  // namespace tamsu::common
