/*
 * Turns microphone samples into gain steps by measuring, window by window, what share of them sits
 * near full scale. Too large a share lowers the gain towards the floor, and a long clean run
 * raises it towards the ceiling. A value comes back only when the gain changed.
 */
#include "tamsu/audio/mic_gain.hpp"

#include <algorithm>

namespace tamsu::audio {
namespace {

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::optional<float> MicGainController::observe(std::span<const std::int16_t> samples,
                                                std::uint64_t now_ms) {
  for (std::int16_t s : samples) {
    if (s >= kNearFullScale || s <= -kNearFullScale) ++clipped_;
  }
  total_ += samples.size();
  if (!window_start_) {
    window_start_ = now_ms;
    return std::nullopt;
  }
  if (total_ == 0 || since(now_ms, *window_start_) < kWindowMs) return std::nullopt;

  const float ratio = static_cast<float>(clipped_) / static_cast<float>(total_);
  clipped_ = 0;
  total_ = 0;
  window_start_ = now_ms;
  // A raise sets last_change_ too, so lowering waits out the interval after either kind of step.
  const bool may_lower = !last_change_ || since(now_ms, *last_change_) >= kLowerIntervalMs;

  if (ratio > kClipRatio) {
    clean_since_.reset();
    if (!may_lower || gain_ <= kFloor) return std::nullopt;
    const float lowered = std::max(0.8f * gain_, kFloor);
    // The negated comparison also stops a NaN gain here, unchanged.
    if (!(lowered < gain_)) return std::nullopt;
    gain_ = lowered;
    last_change_ = now_ms;
    return gain_;
  }
  if (!clean_since_) {
    clean_since_ = now_ms;
    return std::nullopt;
  }
  if (since(now_ms, *clean_since_) <= kCleanMs || !(ceiling_ > gain_)) return std::nullopt;
  const float raised = std::min(1.12f * gain_, ceiling_);
  if (!(raised > gain_)) return std::nullopt;
  gain_ = raised;
  last_change_ = now_ms;
  clean_since_ = now_ms;
  return gain_;
}

}  // namespace tamsu::audio
