#include "tamsu/denoise/speech_enhancer.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "tamsu/audio/fft_planner.hpp"

namespace tamsu::denoise {
namespace {

// The framing both enhancers share: the settings' rate, hop and FFT size,
// no lookahead.
class FramedEnhancer : public SpeechEnhancer {
 public:
  explicit FramedEnhancer(const SpectralSettings& settings) : settings_(settings) {}

  std::uint32_t sample_rate() const override { return settings_.sample_rate; }
  std::size_t hop() const override { return settings_.hop; }
  std::size_t fft_size() const override { return settings_.fft_size; }
  std::size_t lookahead() const override { return 0; }

 protected:
  std::expected<void, std::string> check_hop(std::span<const float> noisy,
                                             std::span<float> enhanced) const {
    if (noisy.size() == settings_.hop && enhanced.size() == settings_.hop) return {};
    return std::unexpected("a hop must hold " + std::to_string(settings_.hop) + " samples");
  }

  SpectralSettings settings_;
};

// Passes the signal through, delayed as an enhancer of this framing delays
// it.
class IdentityEnhancer : public FramedEnhancer {
 public:
  explicit IdentityEnhancer(const SpectralSettings& settings)
      : FramedEnhancer(settings),
        delay_(settings.fft_size > settings.hop ? settings.fft_size - settings.hop : 0, 0.0f) {}

  std::expected<void, std::string> process_hop(std::span<const float> noisy,
                                               std::span<float> enhanced) override {
    if (auto checked = check_hop(noisy, enhanced); !checked) return checked;
    delay_.insert(delay_.end(), noisy.begin(), noisy.end());
    std::copy_n(delay_.begin(), settings_.hop, enhanced.begin());
    delay_.erase(delay_.begin(), delay_.begin() + static_cast<std::ptrdiff_t>(settings_.hop));
    return {};
  }

 private:
  std::vector<float> delay_;
};

// Spectral gating with Wiener gains. Each hop completes one frame of the
// last fft_size samples, windowed by a square-root Hann window before the
// transform and again after it, so that half-overlapping frames add up to
// the signal when every gain is 1. Noise is tracked per bin as the floor
// of the smoothed power (it falls at once and rises slowly), the a-priori
// signal-to-noise ratio is smoothed over frames (decision-directed), which
// keeps the residual noise from turning into musical tones.
class SpectralEnhancer : public FramedEnhancer {
 public:
  explicit SpectralEnhancer(const SpectralSettings& settings)
      : FramedEnhancer(settings),
        bins_(settings.fft_size / 2 + 1),
        window_(settings.fft_size),
        frame_(settings.fft_size, 0.0f),
        overlap_(settings.hop, 0.0f),
        smoothed_(bins_, 0.0f),
        noise_(bins_, 1e-12f),
        gain_(bins_, 1.0f),
        last_snr_post_(bins_, 1.0f),
        floor_(std::pow(10.0f, -settings.attenuation_limit_db / 20.0f)) {
    for (std::size_t n = 0; n < settings.fft_size; ++n) {
      const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) /
                                               static_cast<double>(settings.fft_size));
      window_[n] = static_cast<float>(std::sqrt(hann));
    }
    // Noise may rise by 3 dB a second.
    const double hops_per_second =
        static_cast<double>(settings.sample_rate) / static_cast<double>(settings.hop);
    noise_rise_ = static_cast<float>(std::pow(10.0, 0.3 / hops_per_second));
  }

  ~SpectralEnhancer() override {
    auto planning = audio::lock_fft_planner();
    fftwf_destroy_plan(forward_);
    fftwf_destroy_plan(backward_);
    fftwf_free(time_);
    fftwf_free(spectrum_);
  }

  bool make_plans() {
    auto planning = audio::lock_fft_planner();
    time_ = fftwf_alloc_real(settings_.fft_size);
    spectrum_ = fftwf_alloc_complex(bins_);
    if (time_ == nullptr || spectrum_ == nullptr) return false;
    const int n = static_cast<int>(settings_.fft_size);
    forward_ = fftwf_plan_dft_r2c_1d(n, time_, spectrum_, FFTW_ESTIMATE);
    backward_ = fftwf_plan_dft_c2r_1d(n, spectrum_, time_, FFTW_ESTIMATE);
    return forward_ != nullptr && backward_ != nullptr;
  }

  std::expected<void, std::string> process_hop(std::span<const float> noisy,
                                               std::span<float> enhanced) override {
    const std::size_t hop = settings_.hop;
    const std::size_t size = settings_.fft_size;
    if (auto checked = check_hop(noisy, enhanced); !checked) return checked;
    std::copy(frame_.begin() + static_cast<std::ptrdiff_t>(hop), frame_.end(), frame_.begin());
    std::copy(noisy.begin(), noisy.end(), frame_.end() - static_cast<std::ptrdiff_t>(hop));
    for (std::size_t n = 0; n < size; ++n) time_[n] = frame_[n] * window_[n];
    fftwf_execute(forward_);

    estimate_gains();
    for (std::size_t k = 0; k < bins_; ++k) {
      spectrum_[k][0] *= gain_[k];
      spectrum_[k][1] *= gain_[k];
    }
    fftwf_execute(backward_);
    const float scale = 1.0f / static_cast<float>(size);
    for (std::size_t n = 0; n < size; ++n) time_[n] *= window_[n] * scale;
    for (std::size_t n = 0; n < hop; ++n) enhanced[n] = overlap_[n] + time_[n];
    std::copy(time_ + hop, time_ + size, overlap_.begin());
    return {};
  }

 private:
  void estimate_gains() {
    // Smoothing of the power that the noise floor follows.
    constexpr float kPowerSmoothing = 0.7f;
    // Weight of the previous frame's clean-speech estimate in the a-priori SNR.
    constexpr float kDecisionDirected = 0.98f;
    // Frames of the start whose power seeds the noise estimate.
    constexpr std::uint64_t kSeedFrames = 10;
    // The floor of a fluctuating power lies below its mean; this brings
    // the estimate back up to the noise's level.
    constexpr float kFloorBias = 2.0f;
    // Below this a frame is digital silence (a microphone muted or not yet
    // delivering; a single sample one step above zero gives far more). It
    // holds no noise to learn from, and nor do the two frames after it,
    // which hold the resampler's ringing ahead of the sound that follows
    // and then that sound's first few samples: the noise tracker keeps what
    // it had through them, since a floor pulled down to nothing would need
    // half a minute to climb back.
    constexpr double kSilentFramePower = 1e-10;
    constexpr std::uint32_t kFramesAfterSilence = 2;

    double frame_power = 0;
    for (std::size_t k = 0; k < bins_; ++k) {
      frame_power += spectrum_[k][0] * spectrum_[k][0] + spectrum_[k][1] * spectrum_[k][1];
    }
    const bool silent = frame_power < kSilentFramePower;
    const bool learn = !silent && sound_frames_ >= kFramesAfterSilence;
    sound_frames_ = silent ? 0 : std::min(sound_frames_ + 1, kFramesAfterSilence);

    double signal_power = 0;
    double noise_power = 0;
    for (std::size_t k = 0; k < bins_; ++k) {
      const float power = spectrum_[k][0] * spectrum_[k][0] + spectrum_[k][1] * spectrum_[k][1];
      if (learn) {
        smoothed_[k] =
            frames_ == 0 ? power : kPowerSmoothing * smoothed_[k] + (1 - kPowerSmoothing) * power;
        if (frames_ < kSeedFrames) {
          noise_[k] = frames_ == 0 ? smoothed_[k] : std::min(noise_[k], smoothed_[k]);
          noise_[k] = std::max(noise_[k], 1e-12f);
        } else if (smoothed_[k] < noise_[k]) {
          noise_[k] = std::max(smoothed_[k], 1e-12f);
        } else {
          noise_[k] *= noise_rise_;
        }
      }
      const float snr_post = power / (kFloorBias * noise_[k]);
      const float prior = kDecisionDirected * gain_[k] * gain_[k] * last_snr_post_[k] +
                          (1 - kDecisionDirected) * std::max(snr_post - 1.0f, 0.0f);
      gain_[k] = std::max(prior / (1.0f + prior), floor_);
      last_snr_post_[k] = snr_post;
      signal_power += power;
      noise_power += kFloorBias * noise_[k];
    }
    const double snr_db =
        10 * std::log10(std::max(signal_power, 1e-30) / std::max(noise_power, 1e-30));
    if (snr_db < settings_.min_snr_db) std::fill(gain_.begin(), gain_.end(), floor_);
    if (snr_db > settings_.max_snr_db) std::fill(gain_.begin(), gain_.end(), 1.0f);
    if (learn) ++frames_;
  }

  std::size_t bins_;
  std::vector<float> window_;
  std::vector<float> frame_;
  std::vector<float> overlap_;
  std::vector<float> smoothed_;
  std::vector<float> noise_;
  std::vector<float> gain_;
  std::vector<float> last_snr_post_;
  float floor_;
  float noise_rise_ = 1.0f;
  // Frames the noise tracker has learned from.
  std::uint64_t frames_ = 0;
  // Frames with sound since the last silent one, up to the two that are
  // not learned from; the start counts as after sound.
  std::uint32_t sound_frames_ = 2;
  float* time_ = nullptr;
  fftwf_complex* spectrum_ = nullptr;
  fftwf_plan forward_ = nullptr;
  fftwf_plan backward_ = nullptr;
};

bool valid_framing(const SpectralSettings& settings) {
  return settings.hop > 0 && settings.fft_size == 2 * settings.hop && settings.sample_rate > 0;
}

}  // namespace

std::unique_ptr<SpeechEnhancer> make_identity_enhancer(const SpectralSettings& settings) {
  return std::make_unique<IdentityEnhancer>(settings);
}

std::expected<std::unique_ptr<SpeechEnhancer>, std::string> make_spectral_enhancer(
    const SpectralSettings& settings) {
  if (!valid_framing(settings)) {
    return std::unexpected("the FFT size must be twice a non-zero hop");
  }
  auto enhancer = std::make_unique<SpectralEnhancer>(settings);
  if (!enhancer->make_plans()) return std::unexpected("cannot plan the FFT");
  return enhancer;
}

}  // namespace tamsu::denoise
