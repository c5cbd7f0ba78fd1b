#include "tamsu/common/clock.hpp"

#include <ctime>
#include <thread>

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

const Clock& real_clock() {
  static const RealClock* clock =
      new RealClock();  // never destroyed: threads may read it during exit
  return *clock;
}

Sleeper& real_sleeper() {
  static RealSleeper* sleeper = new RealSleeper();
  return *sleeper;
}

}  // namespace tamsu::common
