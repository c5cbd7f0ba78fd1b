/*
 * Supplies the live tracks with their times, peaks and gains. `level_gain` moves an envelope
 * towards each block's level and derives the amplification from it, with the caller keeping the
 * state between blocks. `LevelHistory` holds one peak per 100 ms behind a mutex, so a stage can
 * push while another thread asks whether a segment had speech energy.
 */
#include <algorithm>
#include <cmath>

#include "stages.hpp"

namespace tamsu::live {

std::uint64_t ms_since(const common::Clock& clock, std::chrono::steady_clock::time_point start) {
  const auto now = clock.monotonic_now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Never returns 0, because the health stamps use 0 for "never set".
std::uint64_t stamp_ms(const common::Clock& clock, std::chrono::steady_clock::time_point start) {
  const std::uint64_t t = ms_since(clock, start);
  return t == 0 ? 1 : t;
}

std::int64_t unix_ms(const common::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::uint16_t block_peak(std::span<const std::int16_t> samples) {
  int peak = 0;
  for (std::int16_t s : samples) peak = std::max(peak, s == -32768 ? 32767 : std::abs(int{s}));
  return static_cast<std::uint16_t>(peak);
}

// The envelope rises ten times faster than it falls, and levels up to 0.002 leave it alone, so
// pauses do not raise the gain. From 0.01, a level of 0.05 moves it to 0.03, which gives 0.15 /
// 0.03 = 5.
float level_gain(LevelState& state, float level) {
  if (level > 0.002f) {
    const float rate = level > state.envelope ? 0.5f : 0.05f;
    state.envelope += (level - state.envelope) * rate;
  }
  const float g = std::clamp(0.15f / std::max(state.envelope, 0.002f), 1.0f, 8.0f);
  if (state.envelope < state.floor || level < state.floor || g <= 1.0f) return 1.0f;
  return g;
}

bool agc_report_due(LevelState& state) {
  if (state.position_ms < state.next_report_ms) return false;
  state.next_report_ms = state.position_ms + 5000;
  return true;
}

void LevelHistory::push(std::uint64_t position_ms, float peak) {
  const std::uint64_t bucket = (position_ms / 100) * 100;
  std::lock_guard lock(mutex_);
  if (!buckets_.empty() && buckets_.back().start_ms == bucket) {
    if (!std::isnan(peak)) buckets_.back().peak = std::max(buckets_.back().peak, peak);
    return;
  }
  buckets_.push_back({bucket, peak});
  if (buckets_.size() > kLevelHistoryBuckets) buckets_.pop_front();
}

std::deque<LevelBucket> LevelHistory::snapshot() const {
  std::lock_guard lock(mutex_);
  return buckets_;
}

bool LevelHistory::lacks_speech_energy(std::uint32_t start_ms, std::uint32_t end_ms) const {
  std::lock_guard lock(mutex_);
  // A history that starts after the segment cannot prove it quiet, so the answer is false.
  if (buckets_.empty() || buckets_.front().start_ms > start_ms) return false;
  int loud = 0;
  for (const LevelBucket& b : buckets_) {
    if (b.start_ms <= end_ms && b.start_ms + 100 > start_ms && b.peak >= 0.0125f) ++loud;
  }
  return loud < 3;
}

}  // namespace tamsu::live
