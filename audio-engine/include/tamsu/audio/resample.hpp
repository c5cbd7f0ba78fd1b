// Sample-rate conversion, on libsoxr. `FrameResampler` turns decoded audio
// of any rate and channel count into the recorder's frames (16 kHz mono
// 16-bit, 320 samples); imported files go through it before they become a
// session track. `resample_signal` converts a whole float signal held in
// memory (the denoiser's trip to its model's rate and back).
//
//   FrameResampler resampler(44100, 2);
//   for each decoded block: append(resampler.push(block));
//   append(resampler.finish());
//   // resampler.output_length() samples are audio; the last frame's tail is zeros
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tamsu::audio {

inline constexpr std::uint32_t kFrameRate = 16000;
inline constexpr std::size_t kFrameLength = 320;
using Frame = std::array<std::int16_t, kFrameLength>;

// A float sample as 16 bits: NaN 0; at or beyond ±1.0 ±32767 (never
// −32768); otherwise x × 32767 rounded half away from zero.
std::int16_t float_to_i16(float x);

class FrameResampler {
 public:
  // A rate of 0 is taken as 1 and 0 channels as 1. At 16000 Hz the samples
  // pass through unconverted.
  FrameResampler(std::uint32_t input_rate, std::uint16_t channels);
  ~FrameResampler();
  FrameResampler(FrameResampler&&) noexcept;
  FrameResampler& operator=(FrameResampler&&) noexcept;

  // Interleaved samples (several channels are mixed to their mean, a
  // trailing partial group over the samples it has); returns every frame
  // they complete. Work happens in chunks of 1024 input frames, so at most
  // 1023 input and 319 output samples wait between calls.
  std::vector<Frame> push(std::span<const float> samples);
  // Converts what is left, drains the converter and returns the remaining
  // frames, the last one padded with zeros. The resampler is spent.
  std::vector<Frame> finish();
  // How many of the samples handed out are audio: round(n × 16000 / rate)
  // for n mono input samples (n itself when passing through). Callers that
  // keep a track trim the padding to this.
  std::uint64_t output_length() const;

 private:
  void convert(std::span<const float> input, bool last);
  void cut_frames(std::vector<Frame>& frames);

  struct Converter;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::unique_ptr<Converter> converter_;  // none when passing through
  std::vector<float> input_;              // mono, not yet converted
  std::vector<std::int16_t> output_;      // converted, not yet framed
  std::uint64_t input_total_ = 0;         // mono samples pushed
  std::uint64_t output_total_ = 0;        // samples put into output_
};

// A whole signal from one rate to another, with the converter's delay
// compensated and its tail drained: about n × to / from samples. The error
// is the converter's text (a rate of 0, no memory). `room_after` more
// samples fit in the vector without moving it, for a caller that pads it.
[[nodiscard]] std::expected<std::vector<float>, std::string> resample_signal(
    std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate,
    std::size_t room_after = 0);

}  // namespace tamsu::audio
