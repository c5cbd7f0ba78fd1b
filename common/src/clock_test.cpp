#include "tamsu/common/clock.hpp"

#include <gtest/gtest.h>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/scoped_time_zone.hpp"

namespace tamsu::common {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceMovesBothTimesAndSetWallOnlyWall) {
  FakeClock clock;
  auto wall = clock.wall_now();
  auto mono = clock.monotonic_now();
  EXPECT_EQ(unix_seconds(wall), 1773479523);

  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_now() - wall, 1500ms);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);

  clock.set_wall(wall - 1h);  // the user sets the clock back
  EXPECT_EQ(clock.wall_now(), wall - 1h);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
}

TEST(FakeClock, UnixNowIsWholeUnitsAndZeroBefore1970) {
  FakeClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(1999ms));
  EXPECT_EQ(unix_now_ms(clock), 1999u);
  EXPECT_EQ(unix_now_secs(clock), 1u);
  clock.set_wall(std::chrono::system_clock::time_point(-1ms));
  EXPECT_EQ(unix_now_ms(clock), 0u);
  EXPECT_EQ(unix_now_secs(clock), 0u);
}

TEST(FakeClock, LocalTimeFollowsTheOffset) {
  FakeClock clock;
  clock.set_utc_offset(-10h);
  CivilTime t = local_civil_now(clock);
  EXPECT_EQ(t.day, 13);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 12);
}

TEST(FakeSleeper, RecordsAndAdvancesTheClock) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  auto start = clock.monotonic_now();
  sleeper.sleep_for(250ms);
  sleeper.sleep_for(2s);
  sleeper.sleep_for(0ms);
  EXPECT_EQ(clock.monotonic_now() - start, 2250ms);
  std::vector<std::chrono::nanoseconds> expected = {250ms, 2s, 0ms};
  EXPECT_EQ(sleeper.requested(), expected);
}

TEST(RealClock, OffsetIsThatOfTheCLibrary) {
  auto now = real_clock().wall_now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ASSERT_NE(::localtime_r(&t, &local), nullptr);
  EXPECT_EQ(real_clock().utc_offset(now).count(), local.tm_gmtoff);
  auto mono = real_clock().monotonic_now();
  EXPECT_LE(mono, std::chrono::steady_clock::now());
}

// The machine's zone changed since the process last read it: local times
// (a recording's default title, the log's) are those of the zone it is in
// now.
TEST(RealClock, LocalTimeReadsTheZoneTheMachineIsInNow) {
  tamsu::testing::ScopedTimeZone zone("XKT-14");
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'781'096'400));
  // Read once in UTC+14, as the process would have before the change.
  EXPECT_EQ(real_clock().utc_offset(at), 14h);
  ::setenv("TZ", "XWT12", 1);
  EXPECT_EQ(real_clock().utc_offset(at), -12h);
  // And so the local time now: twelve hours behind UTC (read between two
  // readings of UTC in the same hour).
  const CivilTime before = civil_time(unix_millis(real_clock().wall_now()), 0);
  const CivilTime now = local_civil_now(real_clock());
  const CivilTime after = civil_time(unix_millis(real_clock().wall_now()), 0);
  if (before.hour == after.hour) {
    EXPECT_EQ((now.hour + 12) % 24, after.hour);
  }
}

}  // namespace
}  // namespace tamsu::common
