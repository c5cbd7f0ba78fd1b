// Time as components see it. Every component that stamps, waits, times out
// or retries takes a Clock (and a Sleeper) so that tests can move time by
// hand instead of waiting for it.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "tamsu/common/time.hpp"

namespace tamsu::common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: may jump when the system clock is set.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Never goes back; for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Offset of the local time zone from UTC at `at` (east positive).
  virtual std::chrono::seconds utc_offset(std::chrono::system_clock::time_point at) const = 0;
};

// Local calendar time of the clock's current wall time.
CivilTime local_civil_now(const Clock& clock);

// The system's clocks and the process's time zone. Lives for the whole process.
const Clock& real_clock();

// A clock that stands still until a test moves it. Thread safe, so a test
// may advance it while the code under test reads it from another thread.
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

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// Blocks the calling thread. Lives for the whole process.
Sleeper& real_sleeper();

// Returns at once, records the requested duration and moves the fake clock
// on by it, so code that sleeps and then reads the clock sees the time pass.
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
