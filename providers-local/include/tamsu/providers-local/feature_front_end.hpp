// The log-mel front end that the streaming transducer and the streaming
// diarizer read instead of audio.
//
// 16 kHz mono samples, pushed in pieces of any length, become 128-bin
// log-mel frames every 10 ms; the frames leave as windows of 65 frames that
// advance by 56 (560 ms), each repeating the last 9 frames of the previous
// window as left context (zeros before the first):
//
//   FeatureFrontEnd front;
//   front.push_samples(samples);
//   while (auto window = front.next_window()) encode(*window);
//
// All state is kept between pushes, so one push of a stream or many small
// ones give the same windows. A new stream takes a new front end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tamsu::providers_local {

inline constexpr std::size_t kMelBins = 128;
inline constexpr std::size_t kWindowFrames = 65;
inline constexpr std::size_t kWindowAdvance = 56;
inline constexpr std::size_t kContextFrames = kWindowFrames - kWindowAdvance;
inline constexpr std::size_t kFrameShift = 160;
// The value of a mel filter over silence, or of one that covers no FFT bin:
// ln(2^-24), the log guard alone.
inline constexpr float kLogGuardValue = -16.635532F;

// One window: [1, 128, 65], batch, mel bin, frame; for each bin the 65
// frame values are contiguous.
using FeatureWindow = std::vector<float>;

class FeatureFrontEnd {
 public:
  FeatureFrontEnd();
  ~FeatureFrontEnd();
  FeatureFrontEnd(FeatureFrontEnd&&) noexcept;
  FeatureFrontEnd& operator=(FeatureFrontEnd&&) noexcept;
  FeatureFrontEnd(const FeatureFrontEnd&) = delete;
  FeatureFrontEnd& operator=(const FeatureFrontEnd&) = delete;

  // Samples scaled to [-1, 1]. Computes every frame that has become
  // complete: frame t needs real samples up to index 160t + 199.
  void push_samples(std::span<const float> samples);

  // The next window once 56 frames are queued.
  std::optional<FeatureWindow> next_window();

  std::uint64_t frames_done() const { return frames_done_; }

  struct Fft;

 private:
  void compute_frame();

  using Frame = std::array<float, kMelBins>;
  struct Filter {
    std::size_t first_bin = 0;
    std::vector<float> weights;
  };

  std::array<float, 512> window_{};
  std::vector<Filter> filters_;
  std::unique_ptr<Fft> fft_;
  bool seen_sample_ = false;
  float last_sample_ = 0.0F;
  // Pre-emphasised samples from stream position buffer_start_ on; positions
  // count the 256 padding zeros in front of the first real sample.
  std::vector<float> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::uint64_t frames_done_ = 0;
  std::deque<Frame> queue_;
  std::array<Frame, kContextFrames> context_{};
};

}  // namespace tamsu::providers_local
