/*
 * Drives both limiters through their pass and hold limits and checks the counts they hand back.
 * Two tests log through `TAMSU_WARN` and read the records from a `Capture`; the time test moves a
 * fake clock by hand, so it doesn't wait.
 */
#include "tamsu/logging/rate_limit.hpp"

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::log {
namespace {

using namespace std::chrono_literals;

TEST(PositionRateLimiter, OneWarningPer30sOfAudioThenReportsTheSuppressed) {
  Capture capture;
  // With the default interval, passes fall at positions 0, 480000 and 960000. Each gap is 3000
  // steps of 160, so 2999 are held in between; the holds after 960000 never reach a record.
  PositionRateLimiter limiter;
  // An underrun every 10 ms frame (160 samples) for 65 s of audio.
  for (std::uint64_t pos = 0; pos <= 65 * 16000; pos += 160) {
    if (auto n = limiter.admit(pos)) {
      TAMSU_WARN("tamsu::live", "live path: system reference underrun{}",
                 similar_suppressed_suffix(*n));
    }
  }
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "live path: system reference underrun");
  EXPECT_EQ(records[1].message, "live path: system reference underrun (2999 similar suppressed)");
  EXPECT_EQ(records[2].message, "live path: system reference underrun (2999 similar suppressed)");
}

TEST(PositionRateLimiter, BoundaryAndBackwardPositions) {
  PositionRateLimiter limiter(100);
  EXPECT_EQ(limiter.admit(1000), 0u);
  EXPECT_EQ(limiter.admit(1099), std::nullopt);
  EXPECT_EQ(limiter.admit(5), std::nullopt);  // behind the last warning: still held back
  // 1100 - 1000 equals the interval, which passes; the two held are 1099 and 5.
  EXPECT_EQ(limiter.admit(1100), 2u);
  EXPECT_EQ(limiter.admit(1300), 0u);
  EXPECT_EQ(similar_suppressed_suffix(0), "");
}

TEST(TimeRateLimiter, OnePer60sWithTheCountIncludingZero) {
  common::FakeClock clock;
  TimeRateLimiter limiter(clock);
  Capture capture;
  auto attempt = [&] {
    if (auto n = limiter.admit()) {
      TAMSU_WARN("tamsu::live", "live AEC mic: write: {} ({} more since the last warning)",
                 "disk full", *n);
    }
  };
  attempt();
  for (int i = 0; i < 5; ++i) {
    clock.advance(10s);
    attempt();  // 10 s .. 50 s: held back
  }
  // The five holds above and the one at 59.999 s make the 6 in the second record.
  clock.advance(9999ms);
  attempt();  // 59.999 s: held back
  clock.advance(1ms);
  attempt();  // 60 s: through

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "live AEC mic: write: disk full (0 more since the last warning)");
  EXPECT_EQ(records[1].message, "live AEC mic: write: disk full (6 more since the last warning)");
}

}  // namespace
}  // namespace tamsu::log
