// A speech enhancer: takes noisy speech a hop at a time at its own sample
// rate and gives back as many enhanced samples, delayed by its framing
// (fft_size − hop + lookahead × hop samples). The chunk denoiser runs one
// per call.
//
// No speech-enhancement model or runtime can be had here, so the product
// uses a classical enhancer: STFT spectral gating with Wiener gains, framed
// like the model it stands in for (48 kHz, FFT 960, hop 480, no lookahead).
// The identity enhancer has the same framing and delay and changes nothing,
// so tests can check the denoiser's plumbing sample for sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace tamsu::denoise {

class SpeechEnhancer {
 public:
  virtual ~SpeechEnhancer() = default;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::size_t hop() const = 0;
  virtual std::size_t fft_size() const = 0;
  // In hops.
  virtual std::size_t lookahead() const = 0;
  // `noisy` and `enhanced` hold hop() samples each. The error is the
  // enhancer's own text.
  [[nodiscard]] virtual std::expected<void, std::string> process_hop(std::span<const float> noisy,
                                                                     std::span<float> enhanced) = 0;
};

// The settings of the classical enhancer.
struct SpectralSettings {
  std::uint32_t sample_rate = 48000;
  std::size_t fft_size = 960;
  std::size_t hop = 480;
  // The deepest cut of a bin, in dB.
  float attenuation_limit_db = 100.0f;
  // A frame whose signal-to-noise ratio lies below the lower threshold is
  // taken as noise alone (every bin at the limit); above the upper one it
  // passes untouched.
  float min_snr_db = -10.0f;
  float max_snr_db = 30.0f;
};

// Both give hop-sized frames at the settings' rate; the fft size must be
// twice the hop (half-overlapping square-root Hann windows).
std::unique_ptr<SpeechEnhancer> make_identity_enhancer(const SpectralSettings& settings = {});
[[nodiscard]] std::expected<std::unique_ptr<SpeechEnhancer>, std::string> make_spectral_enhancer(
    const SpectralSettings& settings = {});

}  // namespace tamsu::denoise
