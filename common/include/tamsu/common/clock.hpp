// Time as components see it. Every component that stamps, waits, times out
// or retries takes a Clock (and a Sleeper) so that tests can move time by
// hand instead of waiting for it (tamsu/testing/fake_clock.hpp).
#pragma once

#include <chrono>
#include <functional>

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

// The system's clocks and the machine's time zone, read afresh at each
// offset (TZ, or /etc/localtime when it is unset), so that local times
// follow a change of zone while the process runs. Lives for the whole
// process.
const Clock& real_clock();

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// Blocks the calling thread. Lives for the whole process.
Sleeper& real_sleeper();

// Sleeps `total` on `sleeper` in steps of at most `step`, asking `stop`
// before each step and at the end: true when the whole wait passed, false
// as soon as `stop` says so (what remains of the wait is not slept).
bool sleep_unless(Sleeper& sleeper, std::chrono::nanoseconds total, std::chrono::nanoseconds step,
                  const std::function<bool()>& stop);

}  // namespace tamsu::common
