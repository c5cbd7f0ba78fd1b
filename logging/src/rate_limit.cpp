/*
 * Lets one event through per interval, measured by stream position or by a monotonic clock, and
 * counts those held back. On a pass, both `admit` methods hand over that count and start it again
 * from zero, so a caller has one chance to report it.
 */
#include "tamsu/logging/rate_limit.hpp"

#include <fmt/format.h>

namespace tamsu::log {

PositionRateLimiter::PositionRateLimiter(std::uint64_t interval) : interval_(interval) {}

std::optional<std::uint64_t> PositionRateLimiter::admit(std::uint64_t position) {
  // Unsigned subtraction would wrap for a position behind `last_`, so that case is tested first.
  if (last_ && (position < *last_ || position - *last_ < interval_)) {
    ++suppressed_;
    return std::nullopt;
  }
  last_ = position;
  std::uint64_t held = suppressed_;
  suppressed_ = 0;
  return held;
}

std::string similar_suppressed_suffix(std::uint64_t suppressed) {
  if (suppressed == 0) return {};
  return fmt::format(" ({} similar suppressed)", suppressed);
}

TimeRateLimiter::TimeRateLimiter(const common::Clock& clock, std::chrono::nanoseconds interval)
    : clock_(clock), interval_(interval) {}

std::optional<std::uint64_t> TimeRateLimiter::admit() {
  auto now = clock_.monotonic_now();
  if (last_ && now - *last_ < interval_) {
    ++suppressed_;
    return std::nullopt;
  }
  last_ = now;
  std::uint64_t held = suppressed_;
  suppressed_ = 0;
  return held;
}

}  // namespace tamsu::log
