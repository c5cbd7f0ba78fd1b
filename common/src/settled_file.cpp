#include "tamsu/common/settled_file.hpp"

#include <chrono>

namespace tamsu::common {

std::int64_t settle_clock_ns(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch())
      .count();
}

bool file_time_settled(std::int64_t mtime_ns, std::int64_t looked_at_ns) {
  const std::int64_t wait =
      mtime_ns % 1'000'000'000 == 0 ? kSettledAfterWholeSecondsNs : kSettledAfterNs;
  return mtime_ns <= looked_at_ns - wait;
}

}  // namespace tamsu::common
