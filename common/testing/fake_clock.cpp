/*
 * Provides time that moves only when told to, and a sleeper that advances that clock instead of
 * waiting. Wall and monotonic time move together through advance, while set_wall shifts the wall
 * alone, as when a system clock is corrected.
 */
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::common {
namespace {

// 2026-03-14T09:12:03Z: a fixed, recognisable start for fake time.
constexpr std::chrono::seconds kFakeStart{1773479523};

}  // namespace

FakeClock::FakeClock() : FakeClock(std::chrono::system_clock::time_point(kFakeStart)) {}

// Monotonic time starts well away from zero so that code treating a
// default time_point as "never" does not mistake the start for it.
FakeClock::FakeClock(std::chrono::system_clock::time_point wall)
    : wall_(wall), monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

// The time asked about is ignored: one offset holds for all times until it is set again.
std::chrono::seconds FakeClock::utc_offset(std::chrono::system_clock::time_point) const {
  std::lock_guard lock(mutex_);
  return offset_;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  // Both times change under one lock, so a reader never sees a half-finished step.
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

void FakeClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void FakeClock::set_utc_offset(std::chrono::seconds offset) {
  std::lock_guard lock(mutex_);
  offset_ = offset;
}

FakeSleeper::FakeSleeper(FakeClock& clock) : clock_(clock) {}

// Each request is recorded, even zero or negative ones, but only a positive one moves the clock.
// The sleeper's own lock is released before the clock takes its lock, so the two are never held
// together here.
void FakeSleeper::sleep_for(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    requested_.push_back(duration);
  }
  if (duration > std::chrono::nanoseconds::zero()) clock_.advance(duration);
}

std::vector<std::chrono::nanoseconds> FakeSleeper::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace tamsu::common
