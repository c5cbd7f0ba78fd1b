// Rate limits for warnings that a loop may hit many times a second. The
// caller asks before it logs; a limiter either says "stay silent" (and counts
// the repeat) or hands back how many repeats it held back, which the message
// then reports. Not thread safe: each limiter belongs to one loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tamsu/common/clock.hpp"

namespace tamsu::log {

// 30 s of 16 kHz microphone audio.
inline constexpr std::uint64_t kMicWarningIntervalSamples = 480000;

// Limited by a position that only grows, such as microphone samples, so the
// rate follows the audio rather than the wall clock.
// Use: if (auto n = limiter.admit(pos)) TAMSU_WARN(t, "...{}", similar_suppressed_suffix(*n));
class PositionRateLimiter {
 public:
  explicit PositionRateLimiter(std::uint64_t interval = kMicWarningIntervalSamples);

  // Nothing while less than `interval` lies between `position` and the last
  // admitted warning (a position before it counts as less); otherwise the
  // number of repeats held back since, and the count starts again.
  std::optional<std::uint64_t> admit(std::uint64_t position);

 private:
  std::uint64_t interval_;
  std::optional<std::uint64_t> last_;
  std::uint64_t suppressed_ = 0;
};

// " ({n} similar suppressed)" when n > 0, else "".
std::string similar_suppressed_suffix(std::uint64_t suppressed);

// Limited by monotonic time, 60 s by default.
// Use: if (auto n = limiter.admit()) TAMSU_WARN(t, "...: {} ({} more since the last warning)", e,
// *n);
class TimeRateLimiter {
 public:
  explicit TimeRateLimiter(const common::Clock& clock,
                           std::chrono::nanoseconds interval = std::chrono::seconds(60));

  std::optional<std::uint64_t> admit();

 private:
  const common::Clock& clock_;
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace tamsu::log
