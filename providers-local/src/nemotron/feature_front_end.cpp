/*
 * Turns a stream of audio samples into log-mel feature frames and groups them into overlapping
 * windows. Pushed samples are pre-emphasized into a buffer, complete frames are transformed and
 * queued, and the queue is drained one window at a time. Positions count from the start of the
 * padded stream, so the buffer's start and the number of finished frames together tell which
 * samples are still needed. Because that state carries over, the sizes of the pushed chunks do not
 * affect the frames.
 */
#include "tamsu/providers-local/feature_front_end.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>

#include "tamsu/audio/fft_planner.hpp"

namespace tamsu::providers_local {
namespace {

constexpr std::size_t kFftLength = 512;
// A real transform of 512 points has 257 distinct bins, from 0 Hz up to half the sample rate.
constexpr std::size_t kBins = kFftLength / 2 + 1;
// Zeros put ahead of the stream, half a transform long, so the first frame is centred on the first
// sample.
constexpr std::size_t kPadding = 256;
constexpr std::size_t kHannLength = 400;
// Centres the 400-point window in the 512-point frame, with 56 points on either side; the reach is
// then 456.
constexpr std::size_t kHannOffset = (kFftLength - kHannLength) / 2;
// The frame's last windowed sample sits this far past its start.
constexpr std::uint64_t kFrameReach = kHannOffset + kHannLength;
constexpr float kPreEmphasis = 0.97F;
// Keeps the logarithm finite when a filter's energy is 0.
constexpr float kLogGuard = 5.9604645e-8F;      // 2^-24
constexpr double kTopMel = 45.245640471924965;  // 8000 Hz on the Slaney scale

// Linear up to mel 15 and exponential above; both branches give 1000 Hz there, so the scale has no
// jump.
double slaney_mel_to_hz(double mel) {
  if (mel < 15.0) {
    return mel * 200.0 / 3.0;
  }
  return 1000.0 * std::exp((mel - 15.0) * 0.06875177742094912);
}

}  // namespace

// Owns the plan and the two arrays it was made for. The plan keeps their addresses, so copying is
// ruled out.
struct FeatureFrontEnd::Fft {
  Fft() {
    input = fftwf_alloc_real(kFftLength);
    output = fftwf_alloc_complex(kBins);
    // FFTW's planner is not thread-safe, so making and destroying plans needs the shared lock;
    // executing a plan does not.
    auto planning = audio::lock_fft_planner();
    plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftLength), input, output, FFTW_ESTIMATE);
  }
  ~Fft() {
    {
      auto planning = audio::lock_fft_planner();
      fftwf_destroy_plan(plan);
    }
    fftwf_free(input);
    fftwf_free(output);
  }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  float* input = nullptr;
  fftwf_complex* output = nullptr;
  fftwf_plan plan = nullptr;
};

FeatureFrontEnd::FeatureFrontEnd() : fft_(std::make_unique<Fft>()), buffer_(kPadding, 0.0F) {
  for (std::size_t k = 0; k < kHannLength; ++k) {
    const float phase = 6.2831855F * static_cast<float>(k) / static_cast<float>(kHannLength - 1);
    window_[kHannOffset + k] = 0.5F - 0.5F * std::cos(phase);
  }

  // Two more edges than filters: filter m rises from edge m to edge m + 1 and falls to edge m + 2,
  // so neighbours overlap.
  std::array<double, kMelBins + 2> edges{};
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edges[i] =
        slaney_mel_to_hz(static_cast<double>(i) * kTopMel / static_cast<double>(kMelBins + 1));
  }
  filters_.resize(kMelBins);
  for (std::size_t m = 0; m < kMelBins; ++m) {
    const double lower = edges[m];
    const double centre = edges[m + 1];
    const double upper = edges[m + 2];
    std::vector<float> weights(kBins, 0.0F);
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      const double frequency = static_cast<double>(k) * 16000.0 / static_cast<double>(kFftLength);
      const double rise = (frequency - lower) / (centre - lower);
      const double fall = (upper - frequency) / (upper - centre);
      // The factor 2 / (upper - lower) gives each triangle an area of 1, so wide filters do not
      // weigh more.
      const double weight = std::max(0.0, std::min(rise, fall)) * 2.0 / (upper - lower);
      weights[k] = static_cast<float>(weight);
      if (weights[k] > 0.0F) {
        if (!first) {
          first = k;
        }
        last = k;
      }
    }
    // Stores just the stretch of bins with weight. A filter that no bin falls into stays empty and
    // yields the logarithm of the guard.
    if (first) {
      filters_[m].first_bin = *first;
      filters_[m].weights.assign(weights.begin() + static_cast<std::ptrdiff_t>(*first),
                                 weights.begin() + static_cast<std::ptrdiff_t>(last + 1));
    }
  }
}

FeatureFrontEnd::~FeatureFrontEnd() = default;
FeatureFrontEnd::FeatureFrontEnd(FeatureFrontEnd&&) noexcept = default;
FeatureFrontEnd& FeatureFrontEnd::operator=(FeatureFrontEnd&&) noexcept = default;

void FeatureFrontEnd::push_samples(std::span<const float> samples) {
  if (samples.empty()) {
    return;
  }
  buffer_.reserve(buffer_.size() + samples.size());
  for (const float x : samples) {
    // Only the very first sample of the stream passes unchanged.
    buffer_.push_back(seen_sample_ ? x - kPreEmphasis * last_sample_ : x);
    seen_sample_ = true;
    // Keeps the raw sample, not the emphasized one, for the next difference, even across calls.
    last_sample_ = x;
  }
  // Thanks to the 256 padding zeros, the first frame is ready after 200 samples, as 256 + 200
  // reaches 456.
  while (buffer_start_ + buffer_.size() >= frames_done_ * kFrameShift + kFrameReach) {
    compute_frame();
  }
  // Frames overlap, so samples are dropped only up to the start of the next frame, after all ready
  // frames are done.
  const std::uint64_t keep_from = frames_done_ * kFrameShift;
  if (keep_from > buffer_start_) {
    const auto drop = static_cast<std::size_t>(
        std::min<std::uint64_t>(keep_from - buffer_start_, buffer_.size()));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    buffer_start_ += drop;
  }
}

void FeatureFrontEnd::compute_frame() {
  const std::uint64_t start = frames_done_ * kFrameShift;
  for (std::size_t j = 0; j < kFftLength; ++j) {
    const std::uint64_t position = start + j;
    float sample = 0.0F;
    // Positions not in the buffer read as 0; the frame's tail beyond the window may not have
    // arrived yet.
    if (position >= buffer_start_ && position - buffer_start_ < buffer_.size()) {
      sample = buffer_[static_cast<std::size_t>(position - buffer_start_)];
    }
    fft_->input[j] = sample * window_[j];
  }
  fftwf_execute(fft_->plan);
  std::array<float, kBins> power{};
  for (std::size_t k = 0; k < kBins; ++k) {
    const float re = fft_->output[k][0];
    const float im = fft_->output[k][1];
    power[k] = re * re + im * im;
  }
  Frame frame{};
  for (std::size_t m = 0; m < kMelBins; ++m) {
    const Filter& filter = filters_[m];
    float energy = 0.0F;
    for (std::size_t i = 0; i < filter.weights.size() && filter.first_bin + i < kBins; ++i) {
      energy += filter.weights[i] * power[filter.first_bin + i];
    }
    frame[m] = std::log(energy + kLogGuard);
  }
  queue_.push_back(frame);
  // Comes last, as the frame's start is derived from this count.
  ++frames_done_;
}

// Hands out at most one window, so call it until it returns nullopt; leftover frames stay queued.
// The frames after the context must not outnumber kWindowAdvance, or the queue would be read past
// its checked size.
std::optional<FeatureWindow> FeatureFrontEnd::next_window() {
  if (queue_.size() < kWindowAdvance) {
    return std::nullopt;
  }
  FeatureWindow window(kMelBins * kWindowFrames, 0.0F);
  for (std::size_t j = 0; j < kWindowFrames; ++j) {
    const Frame& frame = j < kContextFrames ? context_[j] : queue_[j - kContextFrames];
    for (std::size_t bin = 0; bin < kMelBins; ++bin) {
      // Each mel bin is a row, with time running along it.
      window[bin * kWindowFrames + j] = frame[bin];
    }
  }
  // Saves the last frames of this advance as the next window's context, which must happen before
  // they are erased.
  for (std::size_t j = 0; j < kContextFrames; ++j) {
    context_[j] = queue_[kWindowAdvance - kContextFrames + j];
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(kWindowAdvance));
  return window;
}

}  // namespace tamsu::providers_local
