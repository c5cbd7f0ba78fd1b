// For tests: a clock that stands still until the test moves it, and a
// sleeper that returns at once and moves that clock on, so code that waits,
// times out or retries runs in no time and can be asserted.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "tamsu/common/clock.hpp"

namespace tamsu::common {

// Thread safe, so a test may advance it while the code under test reads it
// from another thread.
class FakeClock : public Clock {
 public:
  // Starts at 2026-03-14T09:12:03Z, UTC offset 0.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point wall);

  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  std::chrono::seconds utc_offset(std::chrono::system_clock::time_point at) const override;

  // Moves wall and monotonic time forward together.
  void advance(std::chrono::nanoseconds by);
  // Sets wall time alone, as when the user changes the system clock.
  void set_wall(std::chrono::system_clock::time_point wall);
  void set_utc_offset(std::chrono::seconds offset);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point monotonic_;
  std::chrono::seconds offset_{0};
};

// Records the requested duration and moves the fake clock on by it, so code
// that sleeps and then reads the clock sees the time pass.
class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock);
  void sleep_for(std::chrono::nanoseconds duration) override;
  std::vector<std::chrono::nanoseconds> requested() const;

 private:
  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> requested_;
};

}  // namespace tamsu::common
