/*
 * Computes log mel filterbank features from audio samples, one row of kMelBins values per frame.
 * Each frame is freed of its mean, pre-emphasised, windowed, zero-padded and transformed, and its
 * power spectrum is then weighted by triangular filters. After the last frame, each mel bin has
 * its mean over time subtracted, so the values depend on the whole input and cannot be worked out
 * frame by frame. Window, filters and FFT plan are built anew for each call; only the FFT planner
 * lock is shared.
 */
#include "tamsu/voiceprints/fbank.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "tamsu/audio/fft_planner.hpp"

namespace tamsu::voiceprints {
namespace {

constexpr std::size_t kFftLength = 512;
// A real transform of 512 points has 257 distinct bins, 0 to 256.
constexpr std::size_t kBins = kFftLength / 2 + 1;
constexpr float kPreEmphasis = 0.97F;
constexpr float kWindowPower = 0.85F;
// Keeps the logarithm finite when a filter collects no energy.
constexpr float kLogFloor = 1.1920929e-7F;
constexpr float kLowMel = 31.748642F;
constexpr float kHighMel = 2840.0378F;
// (2840.0378 - 31.748642) / 34.67024 is 81 steps, the span of 80 half-overlapping triangles.
// Another number of mel bins needs another spacing.
constexpr float kMelSpacing = 34.67024F;
// 16000 Hz divided by the 512 points of the transform; it must change along with either.
constexpr float kBinHz = 31.25F;

float mel(float hz) { return 1127.0F * std::log(1.0F + hz / 700.0F); }

std::array<float, kFbankFrameLength> povey_window() {
  std::array<float, kFbankFrameLength> window{};
  const float step = 6.2831855F / static_cast<float>(kFbankFrameLength - 1);
  for (std::size_t i = 0; i < kFbankFrameLength; ++i) {
    // Dividing by the length minus one brings the cosine back to 1 at the last sample, so both
    // ends fade to about 0. The value is not negative, as std::pow needs with a fractional
    // exponent.
    const float hann = 0.5F - 0.5F * std::cos(step * static_cast<float>(i));
    window[i] = std::pow(hann, kWindowPower);
  }
  return window;
}

// Triangles in the mel domain, both outer edges excluded; the top bin sits
// exactly on the highest edge.
std::vector<std::array<float, kBins>> mel_filters() {
  std::array<float, kBins> bin_mel{};
  for (std::size_t k = 0; k < kBins; ++k) bin_mel[k] = mel(static_cast<float>(k) * kBinHz);
  // Bin 256 is 256 * 31.25 = 8000 Hz. Taking its mel value from the constant keeps the rounding of
  // the logarithm out of the top edge.
  bin_mel[kBins - 1] = kHighMel;
  std::vector<std::array<float, kBins>> filters(kMelBins);
  for (std::size_t j = 0; j < kMelBins; ++j) {
    // Each triangle starts one spacing after the previous one and is two wide, so one falls
    // exactly where the next rises.
    const float left = kLowMel + static_cast<float>(j) * kMelSpacing;
    const float centre = left + kMelSpacing;
    const float right = left + 2.0F * kMelSpacing;
    for (std::size_t k = 0; k < kBins; ++k) {
      const float m = bin_mel[k];
      float weight = 0.0F;
      if (m > left && m <= centre) {
        weight = (m - left) / (centre - left);
      } else if (m > centre && m < right) {
        weight = (right - m) / (right - centre);
      }
      filters[j][k] = weight;
    }
  }
  return filters;
}

// One real-to-complex plan and its buffers for one call. Plans are made and
// destroyed under the process-wide planner lock; running one needs none.
class Fft {
 public:
  Fft() {
    // The buffers come first because an FFTW plan is tied to the addresses it was made with.
    input_ = fftwf_alloc_real(kFftLength);
    output_ = fftwf_alloc_complex(kBins);
    auto planning = audio::lock_fft_planner();
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftLength), input_, output_, FFTW_ESTIMATE);
  }
  ~Fft() {
    {
      auto planning = audio::lock_fft_planner();
      fftwf_destroy_plan(plan_);
    }
    fftwf_free(input_);
    fftwf_free(output_);
  }
  // A copy would destroy the same plan and buffers a second time.
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  float* input() { return input_; }
  // The power spectrum of what input() holds, bins 0 … 256.
  void power(std::array<float, kBins>& out) {
    fftwf_execute(plan_);
    for (std::size_t k = 0; k < kBins; ++k) {
      out[k] = output_[k][0] * output_[k][0] + output_[k][1] * output_[k][1];
    }
  }

 private:
  float* input_ = nullptr;
  fftwf_complex* output_ = nullptr;
  fftwf_plan plan_ = nullptr;
};

}  // namespace

FbankMatrix compute_fbank(std::span<const float> samples) {
  FbankMatrix out;
  // Also protects the next line, where the unsigned subtraction would wrap around for short input.
  if (samples.size() < kFbankFrameLength) return out;
  // 559 samples give 159 / 160 + 1 = 1 frame and 560 give 2; samples after the last full frame are
  // ignored.
  out.frames = (samples.size() - kFbankFrameLength) / kFbankFrameShift + 1;
  out.values.assign(out.frames * kMelBins, 0.0F);

  const auto window = povey_window();
  const auto filters = mel_filters();
  Fft fft;
  std::array<float, kFbankFrameLength> frame{};
  std::array<float, kBins> power{};
  for (std::size_t t = 0; t < out.frames; ++t) {
    const float* start = samples.data() + t * kFbankFrameShift;
    std::copy(start, start + kFbankFrameLength, frame.begin());
    float sum = 0.0F;
    for (float x : frame) sum += x;
    const float mean = sum / static_cast<float>(kFbankFrameLength);
    for (float& x : frame) x -= mean;
    // Runs from the end so that frame[i - 1] still holds its original value when it is used.
    // Stopping at 1 also keeps the unsigned index from wrapping.
    for (std::size_t i = kFbankFrameLength - 1; i >= 1; --i)
      frame[i] -= kPreEmphasis * frame[i - 1];
    // The first sample has no predecessor and stands in for its own, which leaves 0.03 of it.
    frame[0] -= kPreEmphasis * frame[0];

    float* input = fft.input();
    for (std::size_t i = 0; i < kFbankFrameLength; ++i) input[i] = frame[i] * window[i];
    // fftwf_alloc_real does not clear its memory, so the part after the frame has to be zeroed.
    std::fill(input + kFbankFrameLength, input + kFftLength, 0.0F);
    fft.power(power);

    float* row = out.values.data() + t * kMelBins;
    for (std::size_t j = 0; j < kMelBins; ++j) {
      float energy = 0.0F;
      for (std::size_t k = 0; k < kBins; ++k) energy += filters[j][k] * power[k];
      row[j] = std::log(std::max(energy, kLogFloor));
    }
  }

  // The column sums are kept in doubles: a sum of identical floats is then
  // exact, so a bin that never changes (silence, a steady tone) centres to
  // exactly 0 rather than to rounding noise.
  for (std::size_t j = 0; j < kMelBins; ++j) {
    double column = 0.0;
    for (std::size_t t = 0; t < out.frames; ++t) column += out.values[t * kMelBins + j];
    const auto mean = static_cast<float>(column / static_cast<double>(out.frames));
    for (std::size_t t = 0; t < out.frames; ++t) out.values[t * kMelBins + j] -= mean;
  }
  return out;
}

}  // namespace tamsu::voiceprints
