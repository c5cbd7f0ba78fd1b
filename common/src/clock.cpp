#include "tamsu/common/clock.hpp"

#include <algorithm>
#include <ctime>
#include <thread>

#include "tamsu/common/unix_now.hpp"

namespace tamsu::common {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::seconds utc_offset(std::chrono::system_clock::time_point at) const override {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    // localtime_r keeps the zone the process last loaded: read it afresh,
    // so that after a change of the machine's zone (a trip, the settings)
    // local times are those of the zone it is in now.
    ::tzset();
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::chrono::seconds(0);
    return std::chrono::seconds(local.tm_gmtoff);
  }
};

class RealSleeper : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

CivilTime local_civil_now(const Clock& clock) {
  auto wall = clock.wall_now();
  return civil_time(unix_millis(wall), clock.utc_offset(wall).count());
}

std::uint64_t unix_now_ms(const Clock& clock) {
  const std::int64_t ms = unix_millis(clock.wall_now());
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_now_secs(const Clock& clock) { return unix_now_ms(clock) / 1000; }

const Clock& real_clock() {
  static const RealClock* clock =
      new RealClock();  // never destroyed: threads may read it during exit
  return *clock;
}

Sleeper& real_sleeper() {
  static RealSleeper* sleeper = new RealSleeper();
  return *sleeper;
}

bool sleep_unless(Sleeper& sleeper, std::chrono::nanoseconds total, std::chrono::nanoseconds step,
                  const std::function<bool()>& stop) {
  for (std::chrono::nanoseconds left = total; left > std::chrono::nanoseconds::zero();
       left -= step) {
    if (stop()) return false;
    sleeper.sleep_for(std::min(left, step));
  }
  return !stop();
}

}  // namespace tamsu::common
