#include "tamsu/common/clock.hpp"

#include <gtest/gtest.h>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/testing/fake_clock.hpp"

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

}  // namespace
}  // namespace tamsu::common
