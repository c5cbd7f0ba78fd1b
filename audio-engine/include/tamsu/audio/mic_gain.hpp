// The decision step of the live microphone auto-gain: it watches the
// captured microphone samples and says when the source's input volume
// should come down (the signal clips) or go back up (it has been clean for
// a long time). It only decides; the live pipeline applies the volume.
//
//   MicGainController gain(start_volume, start_volume);
//   for each frame: if (auto volume = gain.observe(frame, elapsed_ms)) set_source_volume(*volume);
//
// Down by 20 % per step, at most once per 3 s, never below 0.2; up by 12 %
// after 30 s without clipping, at most once per 30 s, never above the
// ceiling. Times are milliseconds on the caller's monotonic clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tamsu::audio {

class MicGainController {
 public:
  // |sample| at or above this is near full scale (−32768 included).
  static constexpr int kNearFullScale = 32440;
  static constexpr std::uint64_t kWindowMs = 1500;
  static constexpr std::uint64_t kLowerIntervalMs = 3000;
  // Clean for longer than this before a raise.
  static constexpr std::uint64_t kCleanMs = 29'999;
  // A window clips when more than this share of its samples is near full scale.
  static constexpr float kClipRatio = 0.01f;
  static constexpr float kFloor = 0.2f;

  // Both usually the source's starting volume (1.0 = 100 %).
  MicGainController(float gain, float ceiling) : gain_(gain), ceiling_(ceiling) {}

  // Counts the frame into the current window and, once the window is at
  // least 1.5 s old, judges it. A returned gain is already the
  // controller's own; the caller applies it to the source.
  std::optional<float> observe(std::span<const std::int16_t> samples, std::uint64_t now_ms);

  float gain() const { return gain_; }
  float ceiling() const { return ceiling_; }

 private:
  std::optional<std::uint64_t> window_start_;
  std::optional<std::uint64_t> last_change_;
  std::optional<std::uint64_t> clean_since_;
  std::uint64_t clipped_ = 0;
  std::uint64_t total_ = 0;
  float gain_;
  float ceiling_;
};

}  // namespace tamsu::audio
